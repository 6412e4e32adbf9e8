// The PCX and DCX readers over Pillow's test files, which have no reference
// pictures: against checksums of netpbm's decoding, and the malformed files
// refused without a sanitizer report.

#include <gtest/gtest.h>

#include <string>

#include "PcxTestFiles.h"

using namespace pxtest;

namespace {

const fs::path kPillow = testcorpus::Dir("pillow-tests-images");

} // namespace

// Checksums (see ChecksumRgb) of the pictures netpbm's pcxtoppm (Debian 12)
// makes of the files; ImageMagick 6.9.11 agrees on odd_stride and
// p_4_planes, and gives pil184, a black-and-white file, with black and white
// swapped, as it does every 1-bit PCX.
TEST(PCXCorpus, PillowFilesMatchNetpbm)
{
    DAPPLEMERE_REQUIRE_CORPUS(kPillow);
    struct Case {
        const char* file;
        int w, h;
        TIEPixelFormat pf;
        std::uint64_t rgb;
    };
    const Case cases[] = {
        {"pil184.pcx", 447, 144, ie1g, 0xc179cbeac538cdc6},
        {"odd_stride.pcx", 371, 150, ie24RGB, 0x63b17ce546e8786d},
        {"p_4_planes.pcx", 1, 1, ie24RGB, 0xf921091be4163e9e},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = ReadWith(PcxReader, Slurp(kPillow / c.file));
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->bmp.PixelFormat(), c.pf);
        const TRgba got = ToRgba(r->bmp);
        EXPECT_EQ(got.w, c.w);
        EXPECT_EQ(got.h, c.h);
        EXPECT_EQ(ChecksumRgb(got), c.rgb) << std::hex << ChecksumRgb(got);
    }
}

// The one-page DCX, whose table has room for 1024 pages. Its page is not
// quite hopper.png's picture (another encoding of it): the checksum is of
// netpbm's decoding of the page (pcxtoppm on the bytes from its offset),
// which ImageMagick's of the file equals.
TEST(PCXCorpus, HopperDcx)
{
    DAPPLEMERE_REQUIRE_CORPUS(kPillow);
    const TBytes file = Slurp(kPillow / "hopper.dcx");
    auto r = ReadWith(DcxReader, file);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.ImageCount(), 1);
    const TRgba got = ToRgba(r->bmp);
    EXPECT_EQ(got.w, 128);
    EXPECT_EQ(got.h, 128);
    EXPECT_EQ(ChecksumRgb(got), 0x80d825311911586dull) << std::hex << ChecksumRgb(got);
    TIEMemStream s(file.data(), std::int64_t(file.size()));
    EXPECT_EQ(CountDcxPages(s), 1);
}

// Malformed files: lines shorter than the width (01r_00, which netpbm and
// ImageMagick refuse too, and the two overrun files), an unknown encoding.
TEST(PCXCorpus, MalformedFilesRefused)
{
    DAPPLEMERE_REQUIRE_CORPUS(kPillow);
    for (const char* f : {"01r_00.pcx", "pcx_overrun.bin", "pcx_overrun2.bin", "ossfuzz-4836216264589312.pcx"}) {
        SCOPED_TRACE(f);
        auto r = ReadWith(PcxReader, Slurp(kPillow / f));
        EXPECT_TRUE(r->aborted);
        EXPECT_TRUE(r->bmp.IsEmpty());
    }
}
