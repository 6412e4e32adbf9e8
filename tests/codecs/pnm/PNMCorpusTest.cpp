// PNM files of the public test collections: each loads with the pixels an
// independent decoder gives, and the malformed and fuzzing inputs never
// crash. The checksums were taken once from ImageMagick's raw output (for the
// image-rs bitmaps also that of their PNG references); the 8-bit loads of
// 16-bit files from Netpbm's `pamdepth 255`, since ImageMagick 6 does not
// round every level (64211 of 65535 comes out as 249, not 250). Plain and
// binary twins of the same picture have the same checksum.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "PNMTestUtil.h"
#include "imaging/IEGlobalSettings.h"

using namespace pnmtest;

namespace {

// The checksum of a load as ImageMagick's "gray:" or "rgb:" output of the same
// depth gives it: bitmaps as 0 and 255, grey maps one sample a pixel.
std::uint64_t LoadChecksum(TReadResult& r)
{
    const bool grey = r.params.SamplesPerPixel == 1;
    std::vector<std::uint32_t> s = Samples(r.bmp, grey && r.bmp.PixelFormat() == ie24RGB);
    if (r.bmp.PixelFormat() == ie1g)
        for (std::uint32_t& v : s)
            v *= 255;
    const bool wide = r.bmp.PixelFormat() == ie16g || r.bmp.PixelFormat() == ie48RGB;
    return SampleChecksum(s, wide);
}

} // namespace

TEST(PNMCorpus, FilesLoadWithTheirReferencePixels)
{
    DAPPLEMERE_REQUIRE_CORPUS(testcorpus::Dir("pillow-tests-images"));
    DAPPLEMERE_REQUIRE_CORPUS(testcorpus::Dir("image-rs-image"));
    DAPPLEMERE_REQUIRE_CORPUS(testcorpus::Dir("libtiff-test"));
    DAPPLEMERE_REQUIRE_CORPUS(testcorpus::Dir("libjpeg-turbo-testimages"));
    const struct {
        const char* file;
        int w, h, bps, spp;
        std::uint64_t sum8;  // the usual load
        std::uint64_t sum16; // with NativePixelFormat, for files of 16 bits
        const char* comment; // the first comment, if any
    } cases[] = {
        {"pillow-tests-images/16_bit_binary.pgm", 20, 100, 16, 1, 0x85de06dfb3909fed, 0xa968e34ae50946d5, ""},
        {"pillow-tests-images/hopper.pnm", 128, 128, 8, 3, 0xd9a3c4dd5d90fa06, 0, "Created by GIMP version 2.10.8 PNM plug-in"},
        // A byte of another character set in the comment, taken as Latin-1.
        {"pillow-tests-images/hopper.ppm", 128, 128, 8, 3, 0x80d825311911586d, 0,
         "File written by Adobe Photoshop\xC2\xA8 4.0"},
        {"pillow-tests-images/hopper_16bit.pgm", 128, 128, 16, 1, 0x1a24b335d57d778b, 0xe6112d423e4a9c6d, ""},
        {"pillow-tests-images/hopper_16bit_plain.pgm", 128, 128, 16, 1, 0x1a24b335d57d778b, 0xe6112d423e4a9c6d, ""},
        {"pillow-tests-images/hopper_1bit.pbm", 128, 128, 1, 1, 0x5c9fd9d62a063f8a, 0, ""},
        {"pillow-tests-images/hopper_1bit_plain.pbm", 128, 128, 1, 1, 0x5c9fd9d62a063f8a, 0, ""},
        {"pillow-tests-images/hopper_8bit.pgm", 128, 128, 8, 1, 0x1a24b335d57d778b, 0, ""},
        {"pillow-tests-images/hopper_8bit_plain.pgm", 128, 128, 8, 1, 0x1a24b335d57d778b, 0, ""},
        {"pillow-tests-images/hopper_8bit.ppm", 128, 128, 8, 3, 0x9fd5849cfd0b4536, 0, ""},
        {"pillow-tests-images/hopper_8bit_plain.ppm", 128, 128, 8, 3, 0x9fd5849cfd0b4536, 0, ""},
        {"pillow-tests-images/hopper_webp_bits.ppm", 128, 128, 8, 3, 0x6b14da995aad5f2e, 0, ""},
        {"pillow-tests-images/hopper_webp_write.ppm", 128, 128, 8, 3, 0x087fdf6680d25aa7, 0, ""},
        // Their PNG references hold the same pixels.
        {"image-rs-image/tests/images/pbm/images/issue-794.pbm", 10, 10, 1, 1, 0x45645f44d4728801, 0, ""},
        {"image-rs-image/tests/images/pbm/images/narrow.pbm", 1, 9, 1, 1, 0xae0993a31b37124c, 0, ""},
        {"libtiff-test/images/minisblack-1c-8b.pgm", 157, 151, 8, 1, 0xe5b25de2297f0bd4, 0, ""},
        {"libtiff-test/images/miniswhite-1c-1b.pbm", 157, 151, 1, 1, 0xb3de0c39b3b7467c, 0, ""},
        {"libtiff-test/images/rgb-3c-16b.ppm", 157, 151, 16, 3, 0x258cf59040da3226, 0x968ca1a9506cae41,
         "Created by GIMP version 2.10.14 PNM plug-in"},
        {"libtiff-test/images/rgb-3c-8b.ppm", 157, 151, 8, 3, 0x0b299ee566860693, 0, ""},
        {"libjpeg-turbo-testimages/testorig.ppm", 227, 149, 8, 3, 0x10c7541420f0160c, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes file = Slurp(testcorpus::Dir() / c.file);
        ASSERT_FALSE(file.empty());
        for (const bool native : {false, true}) {
            auto r = ReadBytes(file, {.Native = native});
            ASSERT_FALSE(r->aborted);
            EXPECT_EQ(r->params.Width(), c.w);
            EXPECT_EQ(r->params.Height(), c.h);
            EXPECT_EQ(r->params.BitsPerSample, c.bps);
            EXPECT_EQ(r->params.SamplesPerPixel, c.spp);
            EXPECT_EQ(r->params.ImageCount(), 1);
            EXPECT_EQ(r->params.PXM_Comments.empty() ? std::string() : r->params.PXM_Comments[0], c.comment);
            EXPECT_EQ(LoadChecksum(*r), native && c.bps == 16 ? c.sum16 : c.sum8) << std::hex << LoadChecksum(*r);
        }
    }
}

// Malformed files and a fuzzer's inputs: no crash, no sanitizer report; a
// load that succeeds gives the buffer the record describes, and agrees with
// a header-only read.
TEST(PNMCorpus, MalformedAndFuzzInputsNeverCrash)
{
    const fs::path fuzz = testcorpus::Dir("image-rs-image") / "fuzz-afl" / "in" / "pnm";
    DAPPLEMERE_REQUIRE_CORPUS(fuzz);
    DAPPLEMERE_REQUIRE_CORPUS(testcorpus::Dir("pillow-tests-images"));
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(fuzz))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 100u);
    // Refused: a height of 358888888863, and a PNG named .pbm.
    for (const char* bad : {"negative_size.ppm", "courB08.pbm"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(ReadBytes(Slurp(testcorpus::Dir("pillow-tests-images") / bad))->aborted);
    }

    TIEGlobalSettings& g = IEGlobalSettings();
    const std::int64_t saved = g.MaxImagePixels;
    g.MaxImagePixels = std::int64_t(1) << 24;
    int loaded = 0;
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.filename().string());
        const Bytes b = Slurp(f);
        for (const bool native : {false, true}) {
            const auto r = ReadBytes(b, {.Native = native});
            const auto head = ReadBytes(b, {.ParamsOnly = true, .Native = native});
            if (r->aborted)
                continue;
            ++loaded;
            EXPECT_EQ(r->bmp.Width(), r->params.Width());
            EXPECT_EQ(r->bmp.Height(), r->params.Height());
            EXPECT_FALSE(head->aborted);
            EXPECT_EQ(head->params.Width(), r->params.Width());
            EXPECT_EQ(head->params.ImageCount(), r->params.ImageCount());
        }
        TIEMemStream s(b.data(), std::int64_t(b.size()));
        EXPECT_GE(PxmStreamImageCount(s), 0);
    }
    g.MaxImagePixels = saved;
    EXPECT_GT(loaded, 0);
}
