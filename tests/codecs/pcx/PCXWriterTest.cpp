// The PCX writer: each depth it offers read back with the same pixels, the
// header it makes, its run-length code, what it does with transparency and
// with depths the format has no layout for, and failures; the stream framing
// of the input/output object around it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PcxTestFiles.h"
#include "io/TImageIO.h"

using namespace pxtest;

namespace {

void SetDepth(TIOParams& p, int Bits, int Samples, bool Rle)
{
    p.BitsPerSample = Bits;
    p.SamplesPerPixel = Samples;
    p.PCX_Compression = Rle ? ioPCX_RLE : ioPCX_UNCOMPRESSED;
}

} // namespace

// Each depth, run-length encoded and not, from pictures that fit it: read
// back, the same pixels (a two-colour picture in its own two colours at 1
// bit); an ie1g buffer at every depth too.
TEST(PCXWriter, EveryDepthRoundTrips)
{
    struct Case {
        const char* name;
        int bits, samples, colours;
    };
    const Case cases[] = {
        {"1 bit, black and white", 1, 1, kBlackWhite}, {"1 bit, two colours", 1, 1, kTwoColors},
        {"1 bit, one colour", 1, 1, kOneColor},        {"4 bits", 4, 1, 16},
        {"8 bits", 8, 1, 256},                         {"24 bits", 8, 3, kTrueColor},
    };
    for (const Case& c : cases)
        for (bool rle : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (rle ? ", run-length" : ", uncompressed"));
            TIEBitmap src;
            MakeSource(src, c.colours);
            TIOParams p;
    SetDepth(p, c.bits, c.samples, rle);
            bool failed = true;
            const TBytes file = WriteWith(PcxWriter, src, p, &failed);
            ASSERT_FALSE(failed);
            EXPECT_EQ(file[2], rle ? 1 : 0);
            auto r = ReadWith(PcxReader, file);
            ASSERT_FALSE(r->aborted);
            const TRgba want = SourceRgba(c.colours), got = ToRgba(r->bmp);
            EXPECT_EQ(got, want) << got.FirstDifference(want);
            EXPECT_EQ(r->params.BitsPerSample * r->params.SamplesPerPixel, c.bits * c.samples);
        }
    TIEBitmap bw;
    MakeSource(bw, kBlackWhite);
    TIEBitmap one;
    one.Assign(bw);
    one.SetPixelFormat(ie1g);
    for (int depth : {1, 4, 8, 24}) {
        SCOPED_TRACE("ie1g at " + std::to_string(depth));
        TIOParams p;
    SetDepth(p, depth == 24 ? 8 : depth, depth == 24 ? 3 : 1, true);
        auto r = ReadWith(PcxReader, WriteWith(PcxWriter, one, p));
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(ToRgba(r->bmp), SourceRgba(kBlackWhite));
        EXPECT_EQ(r->bmp.PixelFormat(), depth == 1 ? ie1g : ie24RGB);
    }
}

// What the header says by depth: bits and planes, even lines, palette
// information 0 only for 24 bits, the 256 colours after the data only at 8
// bits; the resolution; the version.
TEST(PCXWriter, HeaderFieldsByDepth)
{
    struct Case {
        int bits, samples;
        int fileBits, planes, bpl, paletteInfo;
        bool trailer;
    };
    const Case cases[] = {
        {1, 1, 1, 1, 6, 1, false}, {4, 1, 4, 1, 20, 1, false}, {8, 1, 8, 1, 38, 1, true}, {8, 3, 8, 3, 38, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " x " + std::to_string(c.samples));
        TIEBitmap src;
        MakeSource(src, 16);
        TIOParams p;
    SetDepth(p, c.bits, c.samples, true);
        p.SetDpiX(150);
        p.SetDpiY(75);
        const TBytes f = WriteWith(PcxWriter, src, p);
        EXPECT_EQ(f[0], 10);
        EXPECT_EQ(f[1], 5);
        EXPECT_EQ(f[3], c.fileBits);
        EXPECT_EQ(U16At(f, 8), 36);  // xmax
        EXPECT_EQ(U16At(f, 10), 22); // ymax
        EXPECT_EQ(U16At(f, 12), 150);
        EXPECT_EQ(U16At(f, 14), 75);
        EXPECT_EQ(f[65], c.planes);
        EXPECT_EQ(U16At(f, 66), c.bpl);
        EXPECT_EQ(U16At(f, 68), c.paletteInfo);
        EXPECT_EQ(f.size() > 769 && f[f.size() - 769] == 12, c.trailer);
    }
    // Versions 2 and 4 hold a palette of 16: kept there; version 3 (no
    // palette) and the 8 and 24-bit depths are written as version 5.
    for (int v : {2, 3, 4}) {
        TIEBitmap src;
        MakeSource(src, 16);
        TIOParams p;
    SetDepth(p, 4, 1, true);
        p.PCX_Version = v;
        EXPECT_EQ(WriteWith(PcxWriter, src, p)[1], v == 3 ? 5 : v);
        TIOParams p24;
    SetDepth(p24, 8, 3, true);
        p24.PCX_Version = v;
        EXPECT_EQ(WriteWith(PcxWriter, src, p24)[1], 5);
    }
}

// The run-length code of a line: runs of at most 63, a lone value of 192 or
// more as a run of 1, and a 0 after a line of an odd number of values.
TEST(PCXWriter, RunLengthCodeOfALine)
{
    std::uint8_t out[300];
    const std::uint8_t three[3] = {1, 2, 3};
    EXPECT_EQ(TBytes(out, PcxEncodeLine(three, 1, 3, out)), (TBytes{1, 2, 3, 0}));
    const std::vector<std::uint8_t> hundred(100, 7);
    EXPECT_EQ(TBytes(out, PcxEncodeLine(hundred.data(), 1, 100, out)), (TBytes{0xC0 | 63, 7, 0xC0 | 37, 7}));
    const std::uint8_t high[4] = {0xC0, 5, 0xFF, 0xFF};
    EXPECT_EQ(TBytes(out, PcxEncodeLine(high, 1, 4, out)), (TBytes{0xC1, 0xC0, 5, 0xC2, 0xFF}));
    // Every third byte of a row: one colour plane of blue, green, red pixels.
    const std::uint8_t bgr[9] = {1, 2, 9, 1, 2, 9, 4, 5, 9};
    EXPECT_EQ(TBytes(out, PcxEncodeLine(bgr + 2, 3, 3, out)), (TBytes{0xC3, 9, 0}));

    // In a file: a 3-pixel-wide 8-bit image has lines of 4 bytes, each line's
    // code followed by the 0.
    TIEBitmap src(3, 1, ie24RGB);
    src.SetPixels_ie24RGB(0, 0, TRGB{0, 0, 0});
    src.SetPixels_ie24RGB(1, 0, TRGB{255, 255, 255});
    src.SetPixels_ie24RGB(2, 0, TRGB{0, 0, 255});
    TIOParams p;
    SetDepth(p, 8, 1, true);
    const TBytes f = WriteWith(PcxWriter, src, p);
    EXPECT_EQ(U16At(f, 66), 4);
    ASSERT_EQ(f.size(), 128u + 4 + 769);
    EXPECT_EQ(f[131], 0);
}

// Transparency is flattened onto white, and the caller's buffer, its alpha
// channel included, stays as it was; any pixel format is taken (a DCX save
// gets no 24-bit copy from the dispatch).
TEST(PCXWriter, FlattensTransparencyAndKeepsTheBuffer)
{
    TIEBitmap src;
    MakeSource(src, kTrueColor, true);
    const TRgba before = ToRgba(src);
    TIOParams p;
    SetDepth(p, 8, 3, true);
    auto r = ReadWith(PcxReader, WriteWith(PcxWriter, src, p));
    ASSERT_FALSE(r->aborted);
    const TRgba want = OnWhite(SourceRgba(kTrueColor, true)), got = ToRgba(r->bmp);
    EXPECT_EQ(got, want) << got.FirstDifference(want);
    EXPECT_EQ(ToRgba(src), before);
    EXPECT_EQ(src.PixelFormat(), ie24RGB);

    TIEBitmap rgba;
    rgba.Assign(src);
    rgba.SetPixelFormat(ie32RGB);
    TIOParams p8;
    SetDepth(p8, 8, 1, true);
    auto r8 = ReadWith(PcxReader, WriteWith(PcxWriter, rgba, p8));
    ASSERT_FALSE(r8->aborted);
    EXPECT_EQ(r8->params.BitsPerSample, 8);
    EXPECT_EQ(rgba.PixelFormat(), ie32RGB);
}

// Depths the format has no layout for are written at the nearest one that
// keeps the picture, never refused: 5 x 3 (a 16-bit TGA read) as 24 bits, 2
// bits as 4, 16-bit grey as 8 bits, 4 samples as 3.
TEST(PCXWriter, OtherDepthsWrittenAtTheNearestLayout)
{
    struct Case {
        int bits, samples, fileBits, planes;
    };
    const Case cases[] = {{5, 3, 8, 3}, {2, 1, 4, 1}, {16, 1, 8, 1}, {8, 4, 8, 3}, {16, 3, 8, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " x " + std::to_string(c.samples));
        TIEBitmap src;
        MakeSource(src, 16);
        TIOParams p;
    SetDepth(p, c.bits, c.samples, true);
        bool failed = true;
        const TBytes f = WriteWith(PcxWriter, src, p, &failed);
        ASSERT_FALSE(failed);
        EXPECT_EQ(f[3], c.fileBits);
        EXPECT_EQ(f[65], c.planes);
        EXPECT_EQ(ToRgba(ReadWith(PcxReader, f)->bmp), SourceRgba(16));
    }
}

// A stream that takes fewer bytes than written, a cancel from the progress
// event and an image too wide for the header's fields all set Aborting.
TEST(PCXWriter, Failures)
{
    TIEBitmap src;
    MakeSource(src, kTrueColor);
    for (std::int64_t limit : {0, 100, 128, 500}) {
        TShortStream s(limit);
        bool aborted = false;
        TProgressRec prog;
        prog.Aborting = &aborted;
        TIOParams p;
    SetDepth(p, 8, 3, true);
        WritePcxStream(s, src, p, prog);
        EXPECT_TRUE(aborted) << limit;
    }
    TIOParams p;
    SetDepth(p, 8, 3, true);
    bool aborted = false;
    WriteWith(PcxWriter, src, p, &aborted, 3);
    EXPECT_TRUE(aborted);

    TIEBitmap wide(65535, 1, ie24RGB);
    TIOParams pw;
    SetDepth(pw, 8, 3, true);
    WriteWith(PcxWriter, wide, pw, &aborted);
    EXPECT_TRUE(aborted); // lines of 65536 bytes
    TIEBitmap wide1(65536, 1, ie1g);
    TIOParams p1;
    SetDepth(p1, 1, 1, true);
    WriteWith(PcxWriter, wide1, p1, &aborted);
    EXPECT_FALSE(aborted);
}

// Stream saves framed as "PCX2" with the image's length, read back through
// the frame; a failed save leaves no header; the older 4-byte header is read.
TEST(PCXWriter, StreamHeadersThroughTheInputOutputObject)
{
    TImageIO io;
    MakeSource(*io.IEBitmap(), 16);
    io.StreamHeaders = true;
    io.Params().BitsPerSample = 8;
    io.Params().SamplesPerPixel = 3;
    TMemoryStream s;
    const std::uint8_t before[3] = {1, 2, 3};
    s.WriteBuffer(before, 3);
    ASSERT_TRUE(io.SaveToStreamPCX(s));
    const TBytes all(s.Memory(), s.Memory() + s.Size());
    EXPECT_EQ(std::string(all.begin() + 3, all.begin() + 7), "PCX2");
    EXPECT_EQ(U32At(all, 11), all.size() - 15);
    s.WriteBuffer(before, 3); // something after the image

    TImageIO in;
    in.StreamHeaders = true;
    s.SetPosition(3);
    ASSERT_TRUE(in.LoadFromStreamPCX(s));
    EXPECT_EQ(ToRgba(*in.IEBitmap()), SourceRgba(16));
    EXPECT_EQ(s.Position(), std::int64_t(all.size()));

    // "PCX" and a version byte, then the image to the end of the stream.
    TBytes old = {'P', 'C', 'X', 1};
    old.insert(old.end(), all.begin() + 15, all.end());
    TIEMemStream olds(old.data(), std::int64_t(old.size()));
    TImageIO in2;
    in2.StreamHeaders = true;
    ASSERT_TRUE(in2.LoadFromStreamPCX(olds));
    EXPECT_EQ(ToRgba(*in2.IEBitmap()), SourceRgba(16));

    TShortStream tiny(200);
    EXPECT_FALSE(io.SaveToStreamPCX(tiny));
    const TBytes left(tiny.Memory(), tiny.Memory() + tiny.Size());
    EXPECT_NE(std::string(left.begin(), left.begin() + 4), "PCX2");
}
