// The icon and cursor files of the public suites: image-rs's load with the
// pixels of its reference PNGs, Pillow's with the checksums of ImageMagick's
// decoding of them (taken once, with transparent pixels' colours zeroed),
// the malformed ones fail, and every prefix of every file either fails or
// gives an image of the size it states.

#include <gtest/gtest.h>

#include <string>

#include "IcoTestUtil.h"
#include "codecs/png/png.h"
#include "imaging/IEGlobalSettings.h"

using namespace icotest;

namespace {

const fs::path ImageRs = testcorpus::Dir("image-rs-image") / "tests";
const fs::path Pillow = testcorpus::Dir("pillow-tests-images");

// A reference PNG as RGBA, through the PNG codec.
std::vector<TRGBA8> Reference(const fs::path& Png)
{
    const Bytes b = Slurp(Png);
    TReadResult r;
    TIEMemStream s(b.data(), std::int64_t(b.size()));
    TProgressRec prog;
    prog.Aborting = &r.aborted;
    ReadPngStream(s, r.bmp, r.params, prog);
    EXPECT_FALSE(r.aborted) << Png;
    return Picture(r);
}

} // namespace

// image-rs's icons against its references. image-rs shows an icon's
// largest, deepest image; the index says which that is here. The file with
// a wrong image length is smile.ico's first image with a byte count that
// understates it: read from its offset on, it is that image.
TEST(IcoCorpus, ImageRsReferences)
{
    DAPPLEMERE_REQUIRE_CORPUS(ImageRs);
    const struct {
        const char* file;
        int index;
        const char* reference;
        int width, height;
    } cases[] = {
        {"images/ico/images/bmp-24bpp-mask.ico", 0, "bmp-24bpp-mask.ico.png", 32, 32},
        {"images/ico/images/bmp-32bpp-alpha.ico", 0, "bmp-32bpp-alpha.ico.png", 32, 32},
        {"images/ico/images/lenient-bpp.ico", 0, "lenient-bpp.ico.png", 256, 256},
        {"images/ico/images/multiple_entries_with_different_bit_depth.ico", 5,
         "multiple_entries_with_different_bit_depth.ico.png", 48, 48},
        {"images/ico/images/png-32bpp-alpha.ico", 0, "png-32bpp-alpha.ico.png", 32, 32},
        {"images/ico/images/png_l8.ico", 0, "png_l8.ico.png", 32, 32},
        {"images/ico/images/png_rgb8.ico", 0, "png_rgb8.ico.png", 32, 32},
        {"images/ico/images/smile.ico", 0, "smile.ico.png", 32, 32},
        {"images/ico/images/two-entry-order-test.ico", 0, "two-entry-order-test.ico.png", 48, 48},
        {"bad/ico/Bad_smile-incorrect-image-length.ico", 0, "smile.ico.png", 32, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = ReadBytes(Slurp(ImageRs / c.file), TReadOptions{.Index = c.index});
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->bmp.Width(), c.width);
        EXPECT_EQ(r->bmp.Height(), c.height);
        EXPECT_EQ(Visible(Picture(*r)), Visible(Reference(ImageRs / "reference/ico/images" / c.reference)));
    }
}

// Pillow's icons and cursors, every image of them.
TEST(IcoCorpus, PillowFiles)
{
    DAPPLEMERE_REQUIRE_CORPUS(Pillow);
    const struct {
        const char* file;
        int index, width, height;
        std::uint64_t checksum;
    } cases[] = {
        {"black_and_white.ico", 0, 16, 16, 0xaeb7b4613494b515ull},
        {"hopper.ico", 0, 16, 16, 0xfe6f627b37d5d3adull},
        {"hopper_256x256.ico", 0, 256, 256, 0x91d401f4eaac5e9cull},
        {"hopper_draw.ico", 0, 16, 16, 0x6c91051533da7579ull},
        {"hopper_mask.ico", 0, 16, 16, 0x62d55f3ddd470784ull},
        // A directory entry that says 16 x 32 for a 16 x 16 image.
        {"hopper_unexpected.ico", 0, 16, 16, 0xfe6f627b37d5d3adull},
        {"pillow.ico", 0, 256, 256, 0x0ff9bdb3497eb412ull},
        {"pillow.ico", 1, 48, 48, 0x7bed40e77171056full},
        {"pillow.ico", 2, 32, 32, 0x98040d45ae7207b4ull},
        {"pillow.ico", 3, 24, 24, 0xf50bd1ede98129d7ull},
        {"pillow.ico", 4, 16, 16, 0x388385cac31be624ull},
        {"python.ico", 0, 16, 16, 0x17cd6205472fa274ull},
        {"python.ico", 1, 32, 32, 0x481da32092d5118full},
        {"python.ico", 2, 48, 48, 0x95d0afd162bf3a3bull},
        {"deerstalker.cur", 0, 32, 32, 0x9875786e12b45670ull},
        // A byte count of 8 for images of more than 80 bytes.
        {"mask_1.cur", 0, 1, 4, 0xf15f9c13ed3bbcb4ull},
        {"mask_L.cur", 0, 1, 4, 0xf15f9c13ed3bbcb4ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " image " + std::to_string(c.index));
        const bool cursor = fs::path(c.file).extension() == ".cur";
        auto r = ReadBytes(Slurp(Pillow / c.file), TReadOptions{.Cursor = cursor, .Index = c.index});
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->bmp.Width(), c.width);
        EXPECT_EQ(r->bmp.Height(), c.height);
        EXPECT_EQ(Checksum(Picture(*r)), c.checksum);
    }
    // Pillow's own rendering of the mask file.
    auto r = ReadBytes(Slurp(Pillow / "hopper_mask.ico"));
    EXPECT_EQ(Visible(Picture(*r)), Visible(Reference(Pillow / "hopper_mask.png")));
}

// The malformed files fail without allocating; the lenient ones load.
TEST(IcoCorpus, MalformedFiles)
{
    DAPPLEMERE_REQUIRE_CORPUS(ImageRs);
    DAPPLEMERE_REQUIRE_CORPUS(Pillow);
    const struct {
        fs::path file;
        bool cursor;
    } bad[] = {
        // An image of 4 GiB claimed, a PNG image cut short (twice), a
        // 65535 x 65535 bitmap in 176 bytes, a cursor without images.
        {ImageRs / "regression/ico/crash-981fee302fe0fc543ee48292cc3d6ace7e97e633.ico", false},
        {ImageRs / "regression/ico/oom-0d0085eb7f66ea55d9119206235cd29e089b9140.ico", false},
        {ImageRs / "regression/ico/oom-ff076e7064c13ec1f8e2c5bbbfb7a77a08db2361.ico", false},
        {Pillow / "decompression_bomb.ico", false},
        {Pillow / "no_cursors.cur", true},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.file.filename().string());
        auto r = ReadBytes(Slurp(b.file), TReadOptions{.Cursor = b.cursor});
        EXPECT_TRUE(r->aborted);
        EXPECT_TRUE(r->bmp.IsEmpty());
        EXPECT_FALSE(r->mask);
    }
    // Alpha bytes that disagree with the AND mask: the alpha counts. A mask
    // cut short after 32-bit data: the alpha (all opaque) counts too.
    auto r = ReadBytes(Slurp(ImageRs / "images/ico/images/bmp-32bpp-conflicting-and-mask.ico"));
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.Width(), 16);
    r = ReadBytes(Slurp(ImageRs / "images/ico/images/truncated_mask_32bpp.ico"));
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.Width(), 64);
    EXPECT_FALSE(r->mask);
}

// Every prefix of every file (of the large ones, every 97th), through the
// sanitizers: a read fails or gives an image of the size it states, with a
// mask of that size. Only files whose byte counts understate their images
// can load from a prefix at all.
TEST(IcoCorpus, PrefixesFailOrHoldTogether)
{
    DAPPLEMERE_REQUIRE_CORPUS(ImageRs);
    DAPPLEMERE_REQUIRE_CORPUS(Pillow);
    std::vector<fs::path> files;
    for (const fs::path& dir : {ImageRs / "images/ico/images", ImageRs / "bad/ico", Pillow})
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string ext = e.path().extension().string();
            if (ext == ".ico" || ext == ".cur")
                files.push_back(e.path());
        }
    ASSERT_GE(files.size(), 20u);
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.filename().string());
        const Bytes full = Slurp(f);
        const bool cursor = f.extension() == ".cur";
        const std::size_t step = full.size() > 30000 ? 97 : 1;
        int loaded = 0;
        for (std::size_t n = 0; n < full.size(); n += step) {
            auto r = ReadBytes(std::span(full).first(n), TReadOptions{.Cursor = cursor});
            if (r->aborted) {
                ASSERT_FALSE(r->mask) << n;
                continue;
            }
            ++loaded;
            ASSERT_EQ(r->bmp.Width(), r->params.Width()) << n;
            ASSERT_EQ(r->bmp.Height(), r->params.Height()) << n;
            if (r->mask) {
                ASSERT_EQ(r->mask->Width(), r->bmp.Width()) << n;
            }
        }
        const std::string name = f.filename().string();
        if (name != "mask_1.cur" && name != "mask_L.cur" && name != "Bad_smile-incorrect-image-length.ico") {
            EXPECT_EQ(loaded, 0);
        }
    }
}
