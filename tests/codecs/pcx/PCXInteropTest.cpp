// PCX files exchanged with independent implementations: netpbm (ppmtopcx,
// pcxtoppm) and ImageMagick (convert). What our writer makes they read with
// the same pixels, and what they write in each of their variants our reader
// loads with the same pixels. Skipped when the tools are missing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PcxTestFiles.h"

using namespace pxtest;

namespace {

std::optional<TRgba> ReadNetpbmFile(const fs::path& p)
{
    return ParseNetpbm(Slurp(p));
}

} // namespace

// Our writer at each depth, run-length encoded (pcxtoppm reads nothing
// else) and, for ImageMagick, uncompressed too: the tools give back the
// source picture. ImageMagick 6.9.11 reads every 1-bit PCX with black and
// white swapped (netpbm's own 1-bit files too), so the 1-bit files are
// checked with netpbm alone.
TEST(PCXInterop, NetpbmAndImageMagickReadOurFiles)
{
    PXTEST_REQUIRE_TOOLS("pcxtoppm", "convert");
    TTempDir dir;
    struct Case {
        const char* name;
        int bits, samples, colours;
    };
    const Case cases[] = {
        {"1 bit, black and white", 1, 1, kBlackWhite},
        {"1 bit, two colours", 1, 1, kTwoColors},
        {"4 bits", 4, 1, 16},
        {"8 bits", 8, 1, 200},
        {"24 bits", 8, 3, kTrueColor},
    };
    for (const Case& c : cases)
        for (bool rle : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (rle ? ", run-length" : ", uncompressed"));
            TIEBitmap src;
            MakeSource(src, c.colours);
            TIOParams p;
            p.BitsPerSample = c.bits;
            p.SamplesPerPixel = c.samples;
            p.PCX_Compression = rle ? ioPCX_RLE : ioPCX_UNCOMPRESSED;
            const fs::path ours = dir / "ours.pcx";
            Spit(ours, WriteWith(PcxWriter, src, p));
            const TRgba want = SourceRgba(c.colours);
            if (rle) {
                ASSERT_TRUE(RunCommand("pcxtoppm " + Quoted(ours) + " > " + Quoted(dir / "n.ppm")));
                const auto n = ReadNetpbmFile(dir / "n.ppm");
                ASSERT_TRUE(n);
                EXPECT_EQ(*n, want) << "pcxtoppm: " << n->FirstDifference(want);
            }
            if (c.bits == 1)
                continue;
            ASSERT_TRUE(RunCommand("convert " + Quoted(ours) + " -depth 8 " + Quoted("pam:" + (dir / "m.pam").string())));
            const auto m = ReadNetpbmFile(dir / "m.pam");
            ASSERT_TRUE(m);
            EXPECT_EQ(*m, want) << "convert: " << m->FirstDifference(want);
        }
}

// ppmtopcx in each of its layouts, and ImageMagick's PCX of true colour, of
// a palette, of an image with transparency (four planes) and uncompressed:
// our reader gives the picture they were made of.
TEST(PCXInterop, WeReadTheirFiles)
{
    PXTEST_REQUIRE_TOOLS("ppmtopcx", "convert");
    TTempDir dir;
    struct Case {
        const char* tool; // the command, with IN and OUT
        int colours;
        bool alpha;
        int bits, planes; // what the file is to hold
    };
    const Case cases[] = {
        {"ppmtopcx IN > OUT", kBlackWhite, false, 1, 1},
        {"ppmtopcx IN > OUT", 16, false, 1, 4},
        {"ppmtopcx -packed IN > OUT", 16, false, 4, 1},
        {"ppmtopcx -packed IN > OUT", 4, false, 2, 1},
        {"ppmtopcx -planes=2 IN > OUT", 4, false, 1, 2},
        {"ppmtopcx -planes=3 IN > OUT", 8, false, 1, 3},
        {"ppmtopcx IN > OUT", 200, false, 8, 1},
        {"ppmtopcx -8bit IN > OUT", 16, false, 8, 1},
        {"ppmtopcx IN > OUT", kTrueColor, false, 8, 3},
        {"ppmtopcx -24bit IN > OUT", 16, false, 8, 3},
        {"convert IN OUT", kTrueColor, false, 8, 3},
        {"convert IN -compress None OUT", kTrueColor, false, 8, 3},
        {"convert IN -type Palette OUT", 200, false, 8, 1},
        {"convert IN OUT", kTrueColor, true, 8, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + ", " + std::to_string(c.colours) + " colours");
        const fs::path in = dir / (c.alpha ? "in.pam" : "in.ppm"), out = dir / "theirs.pcx";
        Spit(in, SourceNetpbm(c.colours, c.alpha));
        std::string cmd = c.tool;
        cmd.replace(cmd.find("IN"), 2, Quoted(in));
        cmd.replace(cmd.find("OUT"), 3, Quoted(out));
        fs::remove(out);
        ASSERT_TRUE(RunCommand(cmd));
        const TBytes file = Slurp(out);
        ASSERT_GE(file.size(), 128u);
        EXPECT_EQ(file[3], c.bits);
        EXPECT_EQ(file[65], c.planes);
        auto r = ReadWith(PcxReader, file);
        ASSERT_FALSE(r->aborted);
        const TRgba want = SourceRgba(c.colours, c.alpha), got = ToRgba(r->bmp, r->mask.get());
        EXPECT_EQ(got, want) << got.FirstDifference(want);
    }
}
