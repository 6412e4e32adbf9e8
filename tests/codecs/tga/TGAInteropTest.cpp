// TGA files exchanged with independent implementations: netpbm (ppmtotga,
// pamtotga, tgatoppm) and ImageMagick (convert). What our writer makes they
// read with the same pixels, and what they write in each of their variants
// our reader loads with the same pixels. Skipped when the tools are missing.
//
// ImageMagick keeps a TGA's rows in the file's order and records the
// orientation beside them: it is read here with -auto-orient, and writes
// here with the orientation given (-orient), as it otherwise stores rows
// top first under a bottom-up descriptor.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TgaTestFiles.h"

using namespace pxtest;

namespace {

std::optional<TRgba> ReadNetpbmFile(const fs::path& p)
{
    return ParseNetpbm(Slurp(p));
}

void MakeGreySource(TIEBitmap& b)
{
    b.Allocate(37, 23, ie24RGB);
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x) {
            const auto g = std::uint8_t(x * 7 + y * 3);
            b.SetPixels_ie24RGB(x, y, TRGB{g, g, g});
        }
}

} // namespace

// Our writer at each depth the tools read (8 bits with a map or grey, 24
// and 32 bits), with and without run-length code: tgatoppm (its -alphaout
// for the alpha) and ImageMagick give back the source picture. Neither tool
// reads the 1 and 4-bit files the writer also makes (tgatoppm says "unknown
// pixel size"); our reader's tests cover those.
TEST(TGAInterop, NetpbmAndImageMagickReadOurFiles)
{
    PXTEST_REQUIRE_TOOLS("tgatoppm", "convert");
    TTempDir dir;
    struct Case {
        const char* name;
        int bits, samples, colours;
        bool alpha, grey;
    };
    const Case cases[] = {
        {"8 bits, colour map", 8, 1, 200, false, false},
        {"8 bits, grey", 8, 1, 0, false, true},
        {"24 bits", 8, 3, kTrueColor, false, false},
        {"32 bits", 8, 4, kTrueColor, true, false},
    };
    for (const Case& c : cases)
        for (bool rle : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (rle ? ", run-length" : ", uncompressed"));
            TIEBitmap src;
            if (c.grey)
                MakeGreySource(src);
            else
                MakeSource(src, c.colours, c.alpha);
            const TRgba want = ToRgba(src);
            TIOParams p;
            p.BitsPerSample = c.bits;
            p.SamplesPerPixel = c.samples;
            p.TGA_Compressed = rle;
            p.TGA_GrayLevel = c.grey;
            p.TGA_Descriptor = "ours";
            const fs::path ours = dir / "ours.tga";
            Spit(ours, WriteWith(TgaWriter, src, p));

            ASSERT_TRUE(RunCommand("tgatoppm -alphaout=" + Quoted(dir / "a.pgm") + " " + Quoted(ours) + " > " +
                                   Quoted(dir / "n.ppm")));
            auto n = ReadNetpbmFile(dir / "n.ppm");
            ASSERT_TRUE(n);
            if (c.alpha) {
                const auto a = ReadNetpbmFile(dir / "a.pgm");
                ASSERT_TRUE(a);
                for (std::size_t i = 3; i < n->px.size(); i += 4)
                    n->px[i] = a->px[i - 3];
            }
            EXPECT_EQ(*n, want) << "tgatoppm: " << n->FirstDifference(want);

            ASSERT_TRUE(RunCommand("convert " + Quoted(ours) + " -auto-orient -depth 8 " +
                                   Quoted("pam:" + (dir / "m.pam").string())));
            const auto m = ReadNetpbmFile(dir / "m.pam");
            ASSERT_TRUE(m);
            EXPECT_EQ(*m, want) << "convert: " << m->FirstDifference(want);
        }
}

// ppmtotga and pamtotga in each of their kinds (true colour, colour map of
// 24 and 16-bit entries, black and white, grey, with alpha; run-length and
// not) and ImageMagick's TGA (true colour, run-length, palette, grey, alpha,
// top-down and bottom-up): our reader gives the picture they were made of,
// at 5 bits a channel where the file holds 5 (pamtotga rounds to them).
TEST(TGAInterop, WeReadTheirFiles)
{
    PXTEST_REQUIRE_TOOLS("pamtotga", "convert");
    TTempDir dir;
    enum { kRgb, kRgba, kGrey };
    struct Case {
        const char* tool; // the command, with IN and OUT
        int colours;
        int source;
        bool fiveBits;
        int type, depth; // what the file is to hold
    };
    const Case cases[] = {
        {"ppmtotga IN > OUT", kTrueColor, kRgb, false, 10, 24},
        {"ppmtotga -norle IN > OUT", kTrueColor, kRgb, false, 2, 24},
        {"ppmtotga -cmap IN > OUT", 200, kRgb, false, 9, 8},
        {"ppmtotga -cmap -norle IN > OUT", 16, kRgb, false, 1, 8},
        {"pamtotga -cmap16 IN > OUT", 16, kRgb, true, 9, 8},
        {"ppmtotga -mono IN > OUT", kBlackWhite, kRgb, false, 11, 8},
        {"ppmtotga IN > OUT", 0, kGrey, false, 11, 8},
        {"ppmtotga -norle IN > OUT", 0, kGrey, false, 3, 8},
        {"pamtotga IN > OUT", kTrueColor, kRgba, false, 10, 32},
        {"pamtotga -norle IN > OUT", kTrueColor, kRgba, false, 2, 32},
        {"convert IN -orient TopLeft OUT", kTrueColor, kRgb, false, 2, 24},
        {"convert IN -orient TopLeft -compress RLE OUT", kTrueColor, kRgb, false, 10, 24},
        {"convert IN -flip -orient BottomLeft OUT", kTrueColor, kRgb, false, 2, 24},
        {"convert IN -orient TopLeft -type Palette OUT", 200, kRgb, false, 1, 8},
        {"convert IN -orient TopLeft -type Palette -compress RLE OUT", 200, kRgb, false, 9, 8},
        {"convert IN -orient TopLeft OUT", 0, kGrey, false, 3, 8},
        {"convert IN -orient TopLeft OUT", kTrueColor, kRgba, false, 2, 32},
        {"convert IN -orient TopLeft -compress RLE OUT", kTrueColor, kRgba, false, 10, 32},
    };
    TIEBitmap grey;
    MakeGreySource(grey);
    const TRgba greyPicture = ToRgba(grey);
    TBytes pgm;
    {
        const std::string head = "P5\n37 23\n255\n";
        pgm.assign(head.begin(), head.end());
        for (std::size_t i = 0; i < greyPicture.px.size(); i += 4)
            pgm.push_back(greyPicture.px[i]);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + ", " + std::to_string(c.colours) + " colours");
        const fs::path in = dir / (c.source == kRgba ? "in.pam" : c.source == kGrey ? "in.pgm" : "in.ppm");
        const fs::path out = dir / "theirs.tga";
        Spit(in, c.source == kGrey ? pgm : SourceNetpbm(c.colours, c.source == kRgba));
        std::string cmd = c.tool;
        cmd.replace(cmd.find("IN"), 2, Quoted(in));
        cmd.replace(cmd.find("OUT"), 3, Quoted(out));
        fs::remove(out);
        ASSERT_TRUE(RunCommand(cmd));
        const TBytes file = Slurp(out);
        ASSERT_GE(file.size(), 18u);
        EXPECT_EQ(file[2], c.type);
        EXPECT_EQ(file[16], c.depth);
        auto r = ReadWith(TgaReader, file);
        ASSERT_FALSE(r->aborted);
        TRgba want = c.source == kGrey ? greyPicture : SourceRgba(c.colours, c.source == kRgba);
        if (c.fiveBits)
            for (std::size_t i = 0; i < want.px.size(); ++i)
                if (i % 4 != 3)
                    want.px[i] = std::uint8_t(((want.px[i] * 31 + 127) / 255 * 255 + 15) / 31);
        const TRgba got = ToRgba(r->bmp, r->mask.get());
        EXPECT_EQ(got, want) << got.FirstDifference(want);
    }
}
