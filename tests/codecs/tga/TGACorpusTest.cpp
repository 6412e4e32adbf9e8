// The TGA reader over the public test files: the TrueVision conformance
// files and Pillow's against their reference pictures (decoded by libpng),
// the files without reference against checksums of an independent decoder,
// and the malformed files refused without a sanitizer report.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TgaTestFiles.h"

using namespace pxtest;

namespace {

const fs::path kImageRs = testcorpus::Dir("image-rs-image") / "tests";
const fs::path kPillow = testcorpus::Dir("pillow-tests-images");

std::unique_ptr<TRead> ReadFile(const fs::path& p)
{
    return ReadWith(TgaReader, Slurp(p));
}

// The reference picture with every channel cut to 5 bits and scaled back to
// the full range: what a 15 or 16-bit file of it holds.
TRgba FiveBits(TRgba r)
{
    for (std::size_t i = 0; i < r.px.size(); ++i)
        if (i % 4 != 3)
            r.px[i] = std::uint8_t(((r.px[i] >> 3) * 255 + 15) / 31);
    return r;
}

// The alpha of a picture alone, as a checksum of its bytes.
std::uint64_t AlphaChecksum(const TRgba& r)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 3; i < r.px.size(); i += 4) {
        h ^= r.px[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

} // namespace

// Each conformance file against its reference picture. Two files are read
// otherwise than their references show them, by design, and have their
// colours checked alone: b5-attrib's 16-bit pixels have attribute bits that
// say transparent for some of them, which the reference ignores and this
// reader takes as alpha (checked against the bits, as ImageMagick reads
// them); utc32's alpha bytes are all 0, padding that the reference shows as
// a wholly transparent picture and this reader drops. utc16 and ucm8 have
// no reference of their own: they hold utc24's picture, at 5 bits a channel
// for utc16.
TEST(TGACorpus, TrueVisionFilesMatchTheirReferences)
{
    DAPPLEMERE_REQUIRE_CORPUS(kImageRs);
    struct Case {
        const char* file;
        const char* reference;
        bool fiveBits;
        bool alpha; // compare the alpha too
    };
    const Case cases[] = {
        {"b5-attrib", "b5-attrib", false, false},     {"b5-cmap", "b5-cmap", false, true},
        {"b5-noattrib", "b5-noattrib", false, true},  {"b5-unused-cmap", "b5-unused-cmap", false, true},
        {"bottom_left", "bottom_left", false, true},  {"bottom_right", "bottom_right", false, true},
        {"top_left", "top_left", false, true},        {"top_right", "top_right", false, true},
        {"cbw8", "cbw8", false, true},                {"ubw8", "ubw8", false, true},
        {"ccm8", "utc24", false, true},               {"ucm8", "utc24", false, true},
        {"cmap_offset", "cmap_offset", false, true},  {"ctc24", "ctc24", false, true},
        {"utc24", "utc24", false, true},              {"utc32", "utc32", false, false},
        {"utc16", "utc24", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = ReadFile(kImageRs / "images/tga/testsuite" / (std::string(c.file) + ".tga"));
        ASSERT_FALSE(r->aborted);
        const auto ref = ReadPng(kImageRs / "reference/tga/testsuite" / (std::string(c.reference) + ".tga.png"));
        ASSERT_TRUE(ref);
        TRgba want = c.fiveBits ? FiveBits(*ref) : *ref;
        TRgba got = ToRgba(r->bmp, r->mask.get());
        if (!c.alpha) {
            want = want.Opaque();
            got = got.Opaque();
        }
        EXPECT_EQ(got, want) << got.FirstDifference(want);
    }
    // b5-attrib's alpha: the attribute bit of each pixel.
    const TBytes b5 = Slurp(kImageRs / "images/tga/testsuite/b5-attrib.tga");
    auto r = ReadWith(TgaReader, b5);
    ASSERT_TRUE(r->mask);
    auto u32 = ReadFile(kImageRs / "images/tga/testsuite/utc32.tga");
    EXPECT_FALSE(u32->mask);
    for (int i = 0; i < 16; ++i) {
        const int bit = b5[std::size_t(18 + 2 * i + 1)] >> 7;
        EXPECT_EQ(r->mask->GetPixel(i % 4, i / 4), bit ? 255 : 0) << i; // stored top row first
    }
}

// Pillow's files in each mode, orientation and compression against their
// references; the palette files with and without an origin, with a 16-bit
// map, and packets across rows.
TEST(TGACorpus, PillowFilesMatchTheirReferences)
{
    DAPPLEMERE_REQUIRE_CORPUS(kPillow);
    const fs::path common = kPillow / "tga/common";
    std::vector<std::pair<fs::path, fs::path>> cases;
    for (const char* mode : {"l", "la", "p", "rgb", "rgba"})
        for (const char* order : {"bl", "tl"})
            for (const char* comp : {"raw", "rle"})
                cases.emplace_back(common / ("200x32_" + std::string(mode) + "_" + order + "_" + comp + ".tga"),
                                   common / ("200x32_" + std::string(mode) + ".png"));
    for (const char* name : {"1x1_l_bl_raw", "1x1_l_bl_rle", "1x1_l_tl_raw", "1x1_l_tl_rle"})
        cases.emplace_back(common / (std::string(name) + ".tga"), common / "1x1_l.png");
    cases.emplace_back(kPillow / "200x32_p_bl_raw_origin.tga", common / "200x32_p.png");
    cases.emplace_back(kPillow / "p_16.tga", kPillow / "p_16.png");
    cases.emplace_back(kPillow / "cross_scan_line.tga", kPillow / "cross_scan_line.png");
    for (const auto& [file, reference] : cases) {
        SCOPED_TRACE(file.filename().string());
        auto r = ReadFile(file);
        ASSERT_FALSE(r->aborted);
        const auto ref = ReadPng(reference);
        ASSERT_TRUE(ref);
        const TRgba got = ToRgba(r->bmp, r->mask.get());
        EXPECT_EQ(got, *ref) << got.FirstDifference(*ref);
    }
}

// Files without a reference picture, against checksums of the red, green
// and blue bytes (see ChecksumRgb) of ImageMagick 6.9.11's rendering
// ("convert FILE -auto-orient -depth 8 rgb:-"), which netpbm's tgatoppm
// gives too where it reads the file. The three rgb32rle files hold the same
// packets with other origin bits: one picture, mirrored as the bits say.
TEST(TGACorpus, FilesWithoutReference)
{
    DAPPLEMERE_REQUIRE_CORPUS(kPillow);
    DAPPLEMERE_REQUIRE_CORPUS(kImageRs);
    struct Case {
        fs::path file;
        int w, h;
        std::uint64_t rgb;
    };
    const Case cases[] = {
        {kImageRs / "images/tga/encoding/black_white.tga", 1280, 720, 0xb02b78a309a66825},
        {kPillow / "tga_id_field.tga", 100, 100, 0x552142f90a80856b},
        {kPillow / "rgb32rle.tga", 199, 199, 0xb244d9e42208e109},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        auto r = ReadFile(c.file);
        ASSERT_FALSE(r->aborted);
        const TRgba got = ToRgba(r->bmp, r->mask.get());
        EXPECT_EQ(got.w, c.w);
        EXPECT_EQ(got.h, c.h);
        EXPECT_EQ(ChecksumRgb(got), c.rgb) << std::hex << ChecksumRgb(got);
    }
    auto plain = ReadFile(kPillow / "rgb32rle.tga");
    auto right = ReadFile(kPillow / "rgb32rle_bottom_right.tga");
    auto topRight = ReadFile(kPillow / "rgb32rle_top_right.tga");
    ASSERT_FALSE(plain->aborted || right->aborted || topRight->aborted);
    const TRgba p = ToRgba(plain->bmp, plain->mask.get());
    const TRgba r = ToRgba(right->bmp, right->mask.get());
    const TRgba t = ToRgba(topRight->bmp, topRight->mask.get());
    EXPECT_NE(AlphaChecksum(p), AlphaChecksum(p.Opaque()));
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            ASSERT_EQ(std::memcmp(r.At(x, y), p.At(p.w - 1 - x, y), 4), 0) << x << ", " << y;
            ASSERT_EQ(std::memcmp(t.At(x, y), p.At(p.w - 1 - x, p.h - 1 - y), 4), 0) << x << ", " << y;
        }

    // Pillow's 2-pixel 16-bit file with the attribute bit: transparent, then
    // opaque.
    auto a = ReadFile(kPillow / "rgba16.tga");
    ASSERT_FALSE(a->aborted);
    ASSERT_TRUE(a->mask);
    EXPECT_EQ(ToRgba(a->bmp, a->mask.get()).px, (TBytes{173, 0, 255, 0, 0, 255, 82, 255}));
}

// Malformed files: refused without a sanitizer report.
TEST(TGACorpus, MalformedFilesRefused)
{
    DAPPLEMERE_REQUIRE_CORPUS(kPillow);
    DAPPLEMERE_REQUIRE_CORPUS(kImageRs);
    std::vector<fs::path> files = {kPillow / "cross_scan_line_truncated.tga", kPillow / "p_8.tga"};
    for (const auto& e : fs::directory_iterator(kImageRs / "regression/tga"))
        files.push_back(e.path());
    ASSERT_GE(files.size(), 10u);
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.filename().string());
        EXPECT_TRUE(ReadFile(f)->aborted);
    }
}
