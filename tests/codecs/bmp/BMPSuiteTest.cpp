// BMP reader over the public BMP suite: good files against checksums of an
// independent decoder, questionable files each with the behaviour chosen for
// it, bad files and truncated good files without a crash.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "BMPTestUtil.h"

using namespace bmptest;

namespace {

#define REQUIRE_SUITE() DAPPLEMERE_REQUIRE_CORPUS(SuiteDir)

// Checksums of pictures shared by several files.
constexpr std::uint64_t kStd24 = 0x7cd8f819ae69b2af;  // the suite's truecolour picture
constexpr std::uint64_t kStd8 = 0x4598e7515a0f7954;   // its 252-colour version
constexpr std::uint64_t kRgb555 = 0xbc31eeaa1a6eba15; // 5-5-5, low bits 0

} // namespace

// Every good file against the checksum (see Checksum) of ImageMagick's
// rendering, made once with ImageMagick 6.9.11-60 Q16 from Debian 12 as
//   convert g/FILE -depth 8 rgb:FILE.rgb
// and hashed with 64-bit FNV-1a over the bytes. Those renderings equal the
// suite's reference pictures (html/*.png, read the same way) wherever the
// suite has one, but for the 16-bit files, where ImageMagick widens 5 and
// 6-bit channels by repeating their top bits and the reference rounds. Our
// decoding keeps the low bits of 16-bit channels 0 (white reads 248, not
// 255), so for those files the checksum is of ImageMagick's rendering with
// each byte cut to its channel's width (5-5-5 or 5-6-5), which the reference
// pictures give too when cut the same way.
TEST(BMPReader, GoodSuiteFiles)
{
    REQUIRE_SUITE();
    struct Case {
        const char* file;
        int width, height;
        TIEPixelFormat pf;
        std::uint64_t checksum;
    };
    const Case cases[] = {
        {"pal1.bmp", 127, 64, ie1g, 0x93cb10c47d28db4d},
        {"pal1wb.bmp", 127, 64, ie1g, 0x93cb10c47d28db4d},
        {"pal1bg.bmp", 127, 64, ie24RGB, 0xb7b540345a58dd65},
        {"pal4.bmp", 127, 64, ie24RGB, 0x7442826ad2154b09},
        {"pal4rle.bmp", 127, 64, ie24RGB, 0x7442826ad2154b09},
        {"pal4gs.bmp", 127, 64, ie24RGB, 0x84584472fec80434},
        {"pal8.bmp", 127, 64, ie24RGB, kStd8},
        {"pal8-0.bmp", 127, 64, ie24RGB, kStd8},
        {"pal8rle.bmp", 127, 64, ie24RGB, kStd8},
        {"pal8topdown.bmp", 127, 64, ie24RGB, kStd8},
        {"pal8os2.bmp", 127, 64, ie24RGB, kStd8},
        {"pal8v4.bmp", 127, 64, ie24RGB, kStd8},
        {"pal8v5.bmp", 127, 64, ie24RGB, kStd8},
        {"pal8nonsquare.bmp", 127, 32, ie24RGB, 0xb937ea06db3c196c},
        {"pal8gs.bmp", 127, 64, ie24RGB, 0x13c463af6d9a108f},
        {"pal8w124.bmp", 124, 61, ie24RGB, 0xb48c84d29e14ad3d},
        {"pal8w125.bmp", 125, 62, ie24RGB, 0xdc7be9a5fc79ab93},
        {"pal8w126.bmp", 126, 63, ie24RGB, 0x06c840bab970062d},
        {"rgb16.bmp", 127, 64, ie24RGB, kRgb555},
        {"rgb16bfdef.bmp", 127, 64, ie24RGB, kRgb555},
        {"rgb16-565.bmp", 127, 64, ie24RGB, 0x63a2d382fad091c9},
        {"rgb16-565pal.bmp", 127, 64, ie24RGB, 0x63a2d382fad091c9},
        {"rgb24.bmp", 127, 64, ie24RGB, kStd24},
        {"rgb24pal.bmp", 127, 64, ie24RGB, kStd24},
        {"rgb32.bmp", 127, 64, ie24RGB, kStd24},
        {"rgb32bf.bmp", 127, 64, ie24RGB, kStd24},
        {"rgb32bfdef.bmp", 127, 64, ie24RGB, kStd24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = ReadBytes(Slurp(SuiteDir / "g" / c.file));
        if (r->aborted) {
            ADD_FAILURE() << "aborted";
            continue;
        }
        EXPECT_EQ(r->bmp.Width(), c.width);
        EXPECT_EQ(r->bmp.Height(), c.height);
        EXPECT_EQ(r->params.Width(), c.width);
        EXPECT_EQ(r->params.Height(), c.height);
        EXPECT_EQ(r->bmp.PixelFormat(), c.pf);
        EXPECT_EQ(r->params.ImageCount(), 1);
        EXPECT_FALSE(r->mask) << "no good file has real transparency";
        EXPECT_EQ(Checksum(r->bmp), c.checksum) << std::hex << Checksum(r->bmp);
    }

    // Anchors a reader of this test can see: the picture's top-left corner is
    // red, and the coloured 1-bit palette (pal1bg) shows its own colours.
    auto rgb = ReadBytes(Slurp(SuiteDir / "g" / "rgb24.bmp"));
    EXPECT_EQ(rgb->bmp.Pixels_ie24RGB(0, 0), (TRGB{0, 0, 255}));
    auto bg = ReadBytes(Slurp(SuiteDir / "g" / "pal1bg.bmp"));
    const auto& cm = bg->params;
    ASSERT_EQ(cm.ColorMapCount(), 2);
    for (const TRGB& p : Pixels(bg->bmp))
        EXPECT_TRUE(p == cm.ColorMap()[0] || p == cm.ColorMap()[1]);
}

// Every questionable file: it loads as the suite's notes accept, or it is
// refused (unsupported variants abort rather than hand back garbage). Where
// the row names a reference picture its checksum equals that picture's; the
// other checksums are of our decoding, checked once against the suite's
// reference pictures on every opaque pixel to within the precision the
// file's masks hold (our channels keep their low bits 0). Mask checksums are
// of the alpha mask, 0 when none may be returned.
TEST(BMPReader, QuestionableSuiteFiles)
{
    REQUIRE_SUITE();
    struct Case {
        const char* file;
        bool loads;
        std::uint64_t checksum; // 0: not compared
        std::uint64_t mask;     // 0: no alpha mask
        const char* why;
    };
    const Case cases[] = {
        {"pal1huffmsb.bmp", false, 0, 0, "OS/2 Huffman compression: unsupported, refused"},
        {"pal1p1.bmp", true, 0xeae45a26ec6206e5, 0, "one palette entry: html/pal1p1.png"},
        {"pal2.bmp", false, 0, 0, "2 bits per pixel: unsupported, refused"},
        {"pal2color.bmp", false, 0, 0, "2 bits per pixel: unsupported, refused"},
        {"pal4rlecut.bmp", true, 0x6dc4d320c97c264d, 0, "skipped pixels black: html/pal4rlecut-b.png"},
        {"pal4rletrns.bmp", true, 0xbd97da6dbe846025, 0, "skipped pixels black: html/pal4rletrns-b.png"},
        {"pal8offs.bmp", true, kStd8, 0, "gap before the pixels: the pixel offset is followed"},
        {"pal8os2-hs.bmp", true, kStd8, 0, "hotspot in the reserved words: ignored"},
        {"pal8os2-sz.bmp", true, kStd8, 0, "file size of the headers only: the stream's length wins"},
        {"pal8os2sp.bmp", true, kStd8, 0, "short OS/2 palette: the pixel offset is followed"},
        {"pal8os2v2.bmp", true, kStd8, 0, "OS/2 2.x header"},
        {"pal8os2v2-16.bmp", true, kStd8, 0, "16-byte header read as the 40-byte layout, zero-filled"},
        {"pal8os2v2-sz.bmp", true, kStd8, 0, "OS/2 2.x, file size of the headers only"},
        {"pal8os2v2-40sz.bmp", true, kStd8, 0, "40-byte OS/2 2.x, file size of the headers only"},
        {"pal8oversizepal.bmp", true, kStd8, 0, "300 colours used: read as 256"},
        {"pal8rlecut.bmp", true, 0x7ef7b01dc4e39879, 0, "skipped pixels black: html/pal8rlecut-b.png"},
        {"pal8rletrns.bmp", true, 0x22d3c4ec645d68a8, 0, "skipped pixels black: html/pal8rletrns-b.png"},
        {"rgb16-231.bmp", true, 0xd8588f8f7e6a9f45, 0, "2-3-1 bits shifted, not scaled: darker, as html allows"},
        {"rgb16-3103.bmp", true, 0x2b9c96a5965fb952, 0, "3-10-3 bits: top 8 bits of green"},
        {"rgb16faketrns.bmp", true, kRgb555, 0, "16 bits never carry alpha: the set spare bits are ignored"},
        {"rgb24jpeg.bmp", false, 0, 0, "embedded JPEG: unsupported, refused"},
        {"rgb24png.bmp", false, 0, 0, "embedded PNG: unsupported, refused"},
        {"rgb24largepal.bmp", true, kStd24, 0, "300-entry palette of a truecolour file: skipped"},
        {"rgb24prof.bmp", true, kStd24, 0, "embedded profile: ignored"},
        {"rgb24lprof.bmp", true, kStd24, 0, "linked profile: ignored"},
        {"rgb24prof2.bmp", true, 0xfef51341aff66f91, 0, "profile not applied: red and green stay swapped"},
        {"rgb24rle24.bmp", false, 0, 0, "OS/2 RLE24: unsupported, refused"},
        {"rgb32-111110.bmp", true, 0xdc327cef254373d5, 0, "11-11-10 bits: top 8 bits of each"},
        {"rgb32-7187.bmp", true, 0xdb952730ccef6f1c, 0, "7-18-7 bits: 7-bit channels keep bit 0 clear"},
        {"rgb32-xbgr.bmp", true, kStd24, 0, "masks in the high bits"},
        {"rgb32fakealpha.bmp", true, kStd24, 0x2af1346b812fc9f7,
         "non-constant fourth bytes of a 40-byte 32-bit file are alpha: html's transparent rendering"},
        {"rgb32h52.bmp", true, kStd24, 0, "52-byte header: masks from its last 12 bytes"},
        {"rgba16-1924.bmp", true, 0xcaec5c5ec261e13d, 0, "16-bit alpha is not read"},
        {"rgba16-4444.bmp", true, 0xe38df9c42f59cd85, 0, "16-bit alpha is not read; same as ImageMagick"},
        {"rgba16-5551.bmp", true, kRgb555, 0, "16-bit alpha is not read"},
        {"rgba32-1.bmp", true, 0x6b079fe1d6ffeee9, 0x518f94c876019a2d, "alpha: html/rgba32.png"},
        {"rgba32-2.bmp", true, 0x6b079fe1d6ffeee9, 0x518f94c876019a2d, "channels in another order"},
        {"rgba32h56.bmp", true, 0x6b079fe1d6ffeee9, 0x518f94c876019a2d, "56-byte header with alpha mask"},
        {"rgba32-1010102.bmp", true, 0xcc60818b9a42300f, 0x2e46e69d5eb9e28b,
         "2-bit alpha stretched to the full range: 0, 85, 170, 255"},
        {"rgba32-61754.bmp", true, 0x2364f419cab750c9, 0x13c2e8768e20f030, "6-17-5 bits, 4-bit alpha stretched (x 17)"},
        {"rgba32-81284.bmp", true, 0x42b713b3e9b4bfa0, 0x13c2e8768e20f030, "8-12-8 bits, 4-bit alpha stretched (x 17)"},
        {"rgba32abf.bmp", false, 0, 0, "alpha bit fields (compression 6): unsupported, refused"},
        {"rgba64.bmp", false, 0, 0, "64 bits per pixel: above 32, refused"},
    };
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(SuiteDir / "q"))
        files += e.path().extension() == ".bmp";
    EXPECT_EQ(files, std::size(cases)) << "a questionable file without a row";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.why);
        const auto bytes = Slurp(SuiteDir / "q" / c.file);
        auto r = ReadBytes(bytes);
        if (!c.loads) {
            EXPECT_TRUE(r->aborted);
            EXPECT_TRUE(r->bmp.IsEmpty()) << "refused before allocating";
            EXPECT_FALSE(r->mask);
            // What the decoder lacks a header-only read still reports.
            auto head = ReadBytes(bytes, true);
            EXPECT_FALSE(head->aborted);
            EXPECT_EQ(head->params.Width(), 127);
            EXPECT_EQ(head->params.Height(), 64);
            continue;
        }
        if (r->aborted) {
            ADD_FAILURE() << "aborted";
            continue;
        }
        EXPECT_EQ(r->bmp.Width(), 127);
        EXPECT_EQ(r->bmp.Height(), 64);
        EXPECT_EQ(r->bmp.PixelFormat(), ie24RGB);
        EXPECT_EQ(Checksum(r->bmp), c.checksum) << std::hex << Checksum(r->bmp);
        EXPECT_EQ(bool(r->mask), c.mask != 0);
        if (r->mask && c.mask) {
            EXPECT_EQ(MaskChecksum(*r->mask), c.mask) << std::hex << MaskChecksum(*r->mask);
            // Every picture has opaque parts, whatever the alpha mask's width.
            int top = 0;
            for (int y = 0; y < r->mask->Height(); ++y)
                for (int x = 0; x < r->mask->Width(); ++x)
                    top = std::max(top, r->mask->GetPixel(x, y));
            EXPECT_EQ(top, 255);
        }
    }
}

TEST(BMPReader, ParamsAndNativeFormats)
{
    REQUIRE_SUITE();
    auto v5 = ReadBytes(Slurp(SuiteDir / "g" / "pal8v5.bmp"), true);
    EXPECT_FALSE(v5->aborted);
    EXPECT_EQ(v5->params.BMP_Version, ioBMP_V5);
    EXPECT_EQ(v5->params.BitsPerSample, 8);
    EXPECT_EQ(v5->params.SamplesPerPixel, 1);
    EXPECT_EQ(v5->params.ColorMapCount(), 252);
    EXPECT_TRUE(v5->bmp.IsEmpty()) << "header-only read allocates nothing";

    auto os2 = ReadBytes(Slurp(SuiteDir / "g" / "pal8os2.bmp"), true);
    EXPECT_EQ(os2->params.BMP_Version, ioBMP_BMOS2V1);
    EXPECT_EQ(os2->params.ColorMapCount(), 256);

    auto rle = ReadBytes(Slurp(SuiteDir / "g" / "pal8rle.bmp"), true);
    EXPECT_EQ(rle->params.BMP_Compression, ioBMP_RLE);

    auto r16 = ReadBytes(Slurp(SuiteDir / "g" / "rgb16-565.bmp"), true);
    EXPECT_EQ(r16->params.BitsPerSample, 5);
    EXPECT_EQ(r16->params.SamplesPerPixel, 3);

    // Native 8-bit keeps the indices; their palette colours equal the 24-bit read.
    auto flat = ReadBytes(Slurp(SuiteDir / "g" / "pal8.bmp"));
    auto nat = ReadBytes(Slurp(SuiteDir / "g" / "pal8.bmp"), false, true);
    ASSERT_EQ(nat->bmp.PixelFormat(), ie8p);
    for (int y = 0; y < 64; y += 7)
        for (int x = 0; x < 127; x += 5)
            ASSERT_EQ(nat->bmp.Palette(nat->bmp.Scanline(y)[x]), flat->bmp.Pixels_ie24RGB(x, y));

    auto n32 = ReadBytes(Slurp(SuiteDir / "g" / "rgb32.bmp"), false, true);
    EXPECT_EQ(n32->bmp.PixelFormat(), ie32RGB);
    // A 40-byte header with bit fields has no alpha mask: no alpha-bearing format.
    auto bf = ReadBytes(Slurp(SuiteDir / "g" / "rgb32bf.bmp"), false, true);
    EXPECT_EQ(bf->bmp.PixelFormat(), ie24RGB);
}

// Bad files fail cleanly or load (partly), never touch memory they do not
// own (the sanitizers watch) and never fail by exception. A load that
// succeeds has the size the record states; a header-only read allocates
// nothing.
TEST(BMPReader, BadSuiteFilesNeverCrash)
{
    REQUIRE_SUITE();
    int n = 0;
    for (const auto& e : fs::directory_iterator(SuiteDir / "b")) {
        SCOPED_TRACE(e.path().filename().string());
        const auto bytes = Slurp(e.path());
        std::unique_ptr<TReadResult> full, head;
        ASSERT_NO_THROW(full = ReadBytes(bytes));
        ASSERT_NO_THROW(head = ReadBytes(bytes, true));
        if (!full->aborted) {
            EXPECT_FALSE(full->bmp.IsEmpty());
            EXPECT_EQ(full->bmp.Width(), full->params.Width());
            EXPECT_EQ(full->bmp.Height(), full->params.Height());
        }
        EXPECT_TRUE(head->bmp.IsEmpty());
        ++n;
    }
    EXPECT_GT(n, 0);
    // These have nothing one could show: refused, before allocating.
    for (const char* f : {"badbitcount.bmp", "badwidth.bmp", "reallybig.bmp", "shortfile.bmp"}) {
        SCOPED_TRACE(f);
        auto r = ReadBytes(Slurp(SuiteDir / "b" / f));
        EXPECT_TRUE(r->aborted);
        EXPECT_TRUE(r->bmp.IsEmpty());
    }
}

// Prefixes of good files: uncompressed ones abort (their rows are missing);
// RLE ones abort while the cut is before the pixel data and afterwards load
// the rows that are there.
TEST(BMPReader, TruncatedSuiteFiles)
{
    REQUIRE_SUITE();
    for (const char* f : {"pal1.bmp", "pal4rle.bmp", "pal8rle.bmp", "pal8os2.bmp", "rgb16-565pal.bmp", "rgb32bf.bmp"}) {
        SCOPED_TRACE(f);
        const auto full = Slurp(SuiteDir / "g" / f);
        ASSERT_GT(full.size(), 100u);
        const bool rle = full[14] != 12 && (full[30] == 1 || full[30] == 2);
        const std::size_t pixelOffset = full[10] | full[11] << 8;
        for (std::size_t len = 0; len + 1 < full.size(); len += 1 + len / 8) {
            auto r = ReadBytes(std::span(full).first(len));
            if (!rle || len < pixelOffset) {
                ASSERT_TRUE(r->aborted) << "prefix " << len;
            } else if (!r->aborted) {
                ASSERT_EQ(r->bmp.Width(), 127) << "prefix " << len;
                ASSERT_EQ(r->bmp.Height(), 64) << "prefix " << len;
            }
        }
    }
}

TEST(BMPReader, CancelFromProgressStops)
{
    REQUIRE_SUITE();
    for (const char* f : {"pal8.bmp", "pal8rle.bmp"}) {
        SCOPED_TRACE(f);
        auto bytes = Slurp(SuiteDir / "g" / f);
        auto r = ReadBytes(bytes, false, false, 3);
        EXPECT_TRUE(r->aborted);
        // Rows after the cancel stay as allocated; the full read differs.
        auto full = ReadBytes(bytes);
        EXPECT_FALSE(Pixels(r->bmp) == Pixels(full->bmp));
    }
}

namespace {

void RequireMissingCorpus()
{
    DAPPLEMERE_REQUIRE_CORPUS(testcorpus::Dir("no-such-suite-here"));
}

// The outcomes RequireMissingCorpus records, with DAPPLEMERE_SKIP_CORPUS
// set to Value (or unset).
std::vector<testing::TestPartResult> OutcomesWith(const char* Value)
{
    const char* old = std::getenv("DAPPLEMERE_SKIP_CORPUS");
    const std::string saved = old ? old : "";
    if (Value)
        ::setenv("DAPPLEMERE_SKIP_CORPUS", Value, 1);
    else
        ::unsetenv("DAPPLEMERE_SKIP_CORPUS");
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        RequireMissingCorpus();
    }
    if (old)
        ::setenv("DAPPLEMERE_SKIP_CORPUS", saved.c_str(), 1);
    else
        ::unsetenv("DAPPLEMERE_SKIP_CORPUS");
    std::vector<testing::TestPartResult> v;
    for (int i = 0; i < results.size(); ++i)
        v.push_back(results.GetTestPartResult(i));
    return v;
}

} // namespace

// A missing corpus folder fails the test that needs it, naming the folder,
// unless DAPPLEMERE_SKIP_CORPUS=1 asks for a skip.
TEST(TestCorpus, MissingFolderFailsUnlessSkipIsAsked)
{
    for (const char* value : {static_cast<const char*>(nullptr), "0", "1"}) {
        SCOPED_TRACE(value ? value : "unset");
        const auto outcomes = OutcomesWith(value);
        ASSERT_EQ(outcomes.size(), 1u);
        const bool skip = value && std::string(value) == "1";
        EXPECT_EQ(outcomes[0].type(),
                  skip ? testing::TestPartResult::kSkip : testing::TestPartResult::kFatalFailure);
        EXPECT_NE(std::string(outcomes[0].message()).find("no-such-suite-here"), std::string::npos)
            << outcomes[0].message();
    }
}
