// The TGA writer: each depth it offers, with and without run-length code,
// read back with the same pixels; the header, extension area and footer it
// makes; its packets; transparency; failures; and saves through the
// input/output object.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TgaTestFiles.h"
#include "tests/codecs/pcx/PcxTestFiles.h"
#include "io/TImageIO.h"

using namespace pxtest;

namespace {

void SetDepth(TIOParams& p, int Bits, int Samples, bool Rle, bool Grey = false)
{
    p.BitsPerSample = Bits;
    p.SamplesPerPixel = Samples;
    p.TGA_Compressed = Rle;
    p.TGA_GrayLevel = Grey;
}

// Grey levels of the test picture, as an ie24RGB image.
void MakeGrey(TIEBitmap& b)
{
    b.Allocate(37, 23, ie24RGB);
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x) {
            const auto g = std::uint8_t(x * 7 + y * 3);
            b.SetPixels_ie24RGB(x, y, TRGB{g, g, g});
        }
}

} // namespace

// Each depth from a picture that fits it, asked with and without run-length
// code (which only 8 and 24 bits use): read back, the same pixels; the type
// and depth in the header say what was written.
TEST(TGAWriter, EveryDepthRoundTrips)
{
    struct Case {
        const char* name;
        int bits, samples, colours;
        bool alpha, grey;
        int type, depth; // without run-length code
    };
    const Case cases[] = {
        {"1 bit", 1, 1, kBlackWhite, false, false, 3, 1},   {"4 bits", 4, 1, 16, false, false, 1, 4},
        {"8 bits, colour map", 8, 1, 256, false, false, 1, 8}, {"8 bits, grey", 8, 1, 0, false, true, 3, 8},
        {"24 bits", 8, 3, kTrueColor, false, false, 2, 24}, {"32 bits", 8, 4, kTrueColor, true, false, 2, 32},
    };
    for (const Case& c : cases)
        for (bool rle : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (rle ? ", run-length asked" : ""));
            TIEBitmap src;
            if (c.grey)
                MakeGrey(src);
            else
                MakeSource(src, c.colours, c.alpha);
            const TRgba want = ToRgba(src);
            TIOParams p;
            SetDepth(p, c.bits, c.samples, rle, c.grey);
            bool failed = true;
            const TBytes f = WriteWith(TgaWriter, src, p, &failed);
            ASSERT_FALSE(failed);
            const bool packed = rle && (c.depth == 8 || c.depth == 24);
            EXPECT_EQ(f[2], c.type + (packed ? 8 : 0));
            EXPECT_EQ(f[16], c.depth);
            auto r = ReadWith(TgaReader, f);
            ASSERT_FALSE(r->aborted);
            const TRgba got = ToRgba(r->bmp, r->mask.get());
            EXPECT_EQ(got, want) << got.FirstDifference(want);
            EXPECT_EQ(r->params.TGA_GrayLevel, c.grey || c.depth == 1);
        }
}

// The header: an ID of the descriptor text and a NUL, the origin, rows top
// row first, 8 alpha bits at 32 bits, a map of 2^bits 24-bit entries at 4
// and 8 bits; then the extension area (its size 495) and the footer.
TEST(TGAWriter, HeaderExtensionAndFooter)
{
    TIEBitmap src;
    MakeSource(src, 16, true);
    TIOParams p;
    SetDepth(p, 8, 4, false);
    p.TGA_Descriptor = "made here";
    p.TGA_XPos = 3;
    p.TGA_YPos = 70000;
    p.TGA_Author = std::string(50, 'a');
    p.TGA_ImageName = "job";
    ASSERT_TRUE(TgaEncodeDate(2021, 3, 4, 5, 6, 7, p.TGA_Date));
    p.TGA_Background = TRGB{30, 20, 10};
    p.TGA_AspectRatio = 1.5;
    p.TGA_Gamma = 2.2;
    const TBytes f = WriteWith(TgaWriter, src, p);
    EXPECT_EQ(f[0], 10);
    EXPECT_EQ(std::string(f.begin() + 18, f.begin() + 28), std::string("made here\0", 10));
    EXPECT_EQ(f[1], 0);
    EXPECT_EQ(U16At(f, 8), 3);
    EXPECT_EQ(U16At(f, 10), 0xFFFF);
    EXPECT_EQ(f[17], 0x28);
    // The footer points at the extension area.
    ASSERT_GE(f.size(), 26u + 495);
    EXPECT_EQ(std::string(f.end() - 18, f.end()), std::string("TRUEVISION-XFILE.\0", 18));
    const std::size_t ext = U32At(f, f.size() - 26);
    EXPECT_EQ(ext, f.size() - 26 - 495);
    EXPECT_EQ(U16At(f, ext), 495);
    EXPECT_EQ(U16At(f, ext + 474), 15000); // aspect 1.5
    EXPECT_EQ(U16At(f, ext + 476), 10000);
    EXPECT_EQ(U16At(f, ext + 478), 22000);
    EXPECT_EQ(f[ext + 494], 3); // the alpha is transparency

    auto r = ReadWith(TgaReader, f);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.TGA_Descriptor, "made here");
    EXPECT_EQ(r->params.TGA_Author, std::string(40, 'a'));
    EXPECT_EQ(r->params.TGA_ImageName, "job");
    EXPECT_DOUBLE_EQ(r->params.TGA_Date, p.TGA_Date);
    EXPECT_EQ(r->params.TGA_Background, (TRGB{30, 20, 10}));
    EXPECT_DOUBLE_EQ(r->params.TGA_AspectRatio, 1.5);
    EXPECT_DOUBLE_EQ(r->params.TGA_Gamma, 2.2);

    TIOParams p8;
    SetDepth(p8, 8, 1, false);
    const TBytes m = WriteWith(TgaWriter, src, p8);
    EXPECT_EQ(m[1], 1);
    EXPECT_EQ(U16At(m, 3), 0);
    EXPECT_EQ(U16At(m, 5), 256);
    EXPECT_EQ(m[7], 24);
    EXPECT_EQ(m[17], 0x20);
}

// Ratios too large for four decimals keep fewer, and nothing breaks: 10 is
// 10000 over 1000; 0 and below are "not given".
TEST(TGAWriter, RatiosThatDoNotFitFourDecimals)
{
    struct Case {
        double v;
        int num, den;
    };
    const Case cases[] = {{10, 10000, 1000}, {100000, 65535, 1}, {0.00001, 0, 0}, {0, 0, 0}, {-2, 0, 0}, {6.5, 65000, 10000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        TIEBitmap src(2, 2, ie24RGB);
        TIOParams p;
        p.TGA_AspectRatio = c.v;
        const TBytes f = WriteWith(TgaWriter, src, p);
        const std::size_t ext = U32At(f, f.size() - 26);
        EXPECT_EQ(U16At(f, ext + 474), c.num);
        EXPECT_EQ(U16At(f, ext + 476), c.den);
    }
}

// Packets of a row: runs of 2 to 128 equal pixels, raw packets of up to 128
// that end where two equal pixels begin.
TEST(TGAWriter, RunLengthPackets)
{
    std::vector<std::uint8_t> out(2000);
    auto code = [&](const TBytes& px, int bpp) {
        return TBytes(out.data(), TgaEncodeRow(px.data(), int(px.size()) / bpp, bpp, out.data()));
    };
    EXPECT_EQ(code({1, 2, 2, 3}, 1), (TBytes{0, 1, 0x81, 2, 0, 3}));
    EXPECT_EQ(code({5, 5}, 1), (TBytes{0x81, 5}));
    EXPECT_EQ(code({1, 2, 3}, 1), (TBytes{2, 1, 2, 3}));
    EXPECT_EQ(code(TBytes(300, 9), 1), (TBytes{0xFF, 9, 0xFF, 9, 0x80 | 43, 9}));
    TBytes distinct;
    for (int i = 0; i < 130; ++i)
        distinct.push_back(std::uint8_t(i));
    const TBytes c = code(distinct, 1);
    ASSERT_EQ(c.size(), 132u);
    EXPECT_EQ(c[0], 127);
    EXPECT_EQ(c[129], 1);
    EXPECT_EQ(code({1, 2, 3, 1, 2, 3, 4, 5, 6}, 3), (TBytes{0x81, 1, 2, 3, 0, 4, 5, 6}));
}

// Transparency: 32 bits keep it, from an alpha channel or from an ie32RGB
// buffer's fourth bytes; an image asked at 8-bit red, green and blue, or at
// a palette depth, is flattened onto white; the buffer never changes.
TEST(TGAWriter, TransparencyAt32BitsOnly)
{
    TIEBitmap src;
    MakeSource(src, kTrueColor, true);
    const TRgba before = ToRgba(src);
    TIOParams p24;
    SetDepth(p24, 8, 3, true);
    auto flat = ReadWith(TgaReader, WriteWith(TgaWriter, src, p24));
    ASSERT_FALSE(flat->aborted);
    EXPECT_FALSE(flat->mask);
    EXPECT_EQ(ToRgba(flat->bmp), OnWhite(before));
    EXPECT_EQ(ToRgba(src), before);

    // A 16-bit file read says 5 x 3: its transparency is kept at 32 bits.
    TIOParams p5;
    SetDepth(p5, 5, 3, true);
    const TBytes f5 = WriteWith(TgaWriter, src, p5);
    EXPECT_EQ(f5[16], 32);

    TIEBitmap rgba;
    rgba.Assign(src);
    rgba.SetPixelFormat(ie32RGB);
    TIOParams p32;
    SetDepth(p32, 8, 4, true);
    const TBytes f = WriteWith(TgaWriter, rgba, p32);
    EXPECT_EQ(f[2], 2); // uncompressed whatever was asked
    auto r = ReadWith(TgaReader, f);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(ToRgba(r->bmp, r->mask.get()), before);
    EXPECT_EQ(rgba.PixelFormat(), ie32RGB);

    TIOParams p8;
    SetDepth(p8, 8, 1, false);
    auto r8 = ReadWith(TgaReader, WriteWith(TgaWriter, src, p8));
    ASSERT_FALSE(r8->aborted);
    EXPECT_FALSE(r8->mask);

    // No alpha at all: 24 bits also when 32 are asked.
    TIEBitmap opaque;
    MakeSource(opaque, kTrueColor);
    EXPECT_EQ(WriteWith(TgaWriter, opaque, p32)[16], 24);
}

// Short writes, a cancel from the progress event and an image too large for
// the header's 16-bit sizes set Aborting.
TEST(TGAWriter, Failures)
{
    TIEBitmap src;
    MakeSource(src, kTrueColor);
    for (std::int64_t limit : {0, 17, 100, 2600}) {
        TShortStream s(limit);
        bool aborted = false;
        TProgressRec prog;
        prog.Aborting = &aborted;
        TIOParams p;
        WriteTgaStream(s, src, p, prog);
        EXPECT_TRUE(aborted) << limit;
    }
    TIOParams p;
    bool aborted = false;
    WriteWith(TgaWriter, src, p, &aborted, 5);
    EXPECT_TRUE(aborted);
    TIEBitmap wide(65536, 1, ie1g);
    TIOParams p1;
    SetDepth(p1, 1, 1, false);
    WriteWith(TgaWriter, wide, p1, &aborted);
    EXPECT_TRUE(aborted);
}

// Through the input/output object: a buffer with an alpha channel saved as
// .tga and opened again keeps its transparency (the dispatch's 24-bit copy
// carries the channel to the writer); an ie1g buffer is written as it is.
TEST(TGAWriter, SavedAndOpenedThroughTheInputOutputObject)
{
    TTempDir dir;
    const std::string name = (dir / "alpha.tga").string();
    TImageIO io;
    MakeSource(*io.IEBitmap(), kTrueColor, true);
    const TRgba want = ToRgba(*io.IEBitmap());
    io.IEBitmap()->SetPixelFormat(ie32RGB);
    io.Params().BitsPerSample = 8;
    io.Params().SamplesPerPixel = 4;
    ASSERT_TRUE(io.SaveToFile(name));
    EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie32RGB);
    TImageIO in;
    ASSERT_TRUE(in.LoadFromFile(name, true));
    EXPECT_EQ(ToRgba(*in.IEBitmap()), want);
    EXPECT_EQ(in.Params().SamplesPerPixel, 4);
    EXPECT_EQ(in.Params().FileType, ioTGA);

    TImageIO bw;
    MakeSource(*bw.IEBitmap(), kBlackWhite);
    bw.IEBitmap()->SetPixelFormat(ie1g);
    bw.Params().BitsPerSample = 1;
    bw.Params().SamplesPerPixel = 1;
    const std::string bwName = (dir / "bw.tga").string();
    ASSERT_TRUE(bw.SaveToFile(bwName));
    TImageIO bwIn;
    ASSERT_TRUE(bwIn.LoadFromFile(bwName, true));
    EXPECT_EQ(bwIn.IEBitmap()->PixelFormat(), ie1g);
    EXPECT_EQ(ToRgba(*bwIn.IEBitmap()), SourceRgba(kBlackWhite));
}
