// BMP writer: write, read back with our reader, compare.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/bmp/bmp.h"

namespace {

// Odd width for row padding; runs and lone pixels for both RLE paths.
constexpr int W = 37, H = 9;

TRGB ColorAt(int x, int y, int ncolors)
{
    static const TRGB pal[16] = {{0, 0, 0}, {255, 255, 255}, {0, 0, 255}, {0, 255, 0}, {255, 0, 0},
                                 {0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {128, 128, 128}, {0, 0, 128},
                                 {0, 128, 0}, {128, 0, 0}, {64, 64, 64}, {32, 96, 160}, {200, 100, 50}, {10, 20, 30}};
    // Left part runs of 6 equal pixels, right part changes every pixel.
    const int k = x < 20 ? x / 6 + y : x * 7 + y * 3;
    return pal[k % ncolors];
}

void Fill24(TIEBitmap& b, int ncolors)
{
    b.Allocate(W, H, ie24RGB);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            b.SetPixels_ie24RGB(x, y, ColorAt(x, y, ncolors));
}

struct TWritten {
    std::vector<std::uint8_t> bytes;
    bool aborted = false;
};

TWritten Write(TIEBitmap& b, TIOParams& p, bool HandleTransparency = false)
{
    TMemoryStream s;
    TWritten w;
    TProgressRec prog;
    prog.Aborting = &w.aborted;
    WriteBmpStream(s, b, p, prog, HandleTransparency);
    w.bytes.assign(s.Memory(), s.Memory() + s.Size());
    return w;
}

struct TBack {
    bool aborted = false;
    TIEBitmap bmp;
    TIOParams params;
    std::unique_ptr<TIEMask> mask;
};

std::unique_ptr<TBack> ReadBack(const std::vector<std::uint8_t>& bytes)
{
    auto r = std::make_unique<TBack>();
    TIEMemStream s(bytes.data(), std::int64_t(bytes.size()));
    TProgressRec prog;
    prog.Aborting = &r->aborted;
    ReadBmpStream(s, r->bmp, r->params, prog, r->mask);
    return r;
}

TRGB Pixel24Of(TIEBitmap& b, int x, int y)
{
    return b.Pixels(x, y);
}

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return std::uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | std::uint32_t(b[at + 3]) << 24;
}

} // namespace

// Every depth and encoding round-trips the picture exactly when it has no
// more colours than the depth holds.
TEST(BMPWriter, RoundTripEachDepth)
{
    struct Case {
        const char* what;
        int bps, spp, ncolors;
        TIOBMPCompression comp;
        TIOBMPVersion version;
        int fileBits, fileCompression, infoSize;
    };
    const Case cases[] = {
        {"24 bits", 8, 3, 16, ioBMP_UNCOMPRESSED, ioBMP_BM3, 24, 0, 40},
        {"8 bits", 8, 1, 16, ioBMP_UNCOMPRESSED, ioBMP_BM3, 8, 0, 40},
        {"8 bits RLE", 8, 1, 16, ioBMP_RLE, ioBMP_BM3, 8, 1, 40},
        {"4 bits", 4, 1, 16, ioBMP_UNCOMPRESSED, ioBMP_BM3, 4, 0, 40},
        {"4 bits RLE", 4, 1, 16, ioBMP_RLE, ioBMP_BM3, 4, 2, 40},
        {"1 bit, two colours", 1, 1, 2, ioBMP_UNCOMPRESSED, ioBMP_BM3, 1, 0, 40},
        {"version 5 as 40 bytes", 8, 3, 16, ioBMP_UNCOMPRESSED, ioBMP_V5, 24, 0, 40},
        {"OS/2 2.x", 8, 1, 16, ioBMP_RLE, ioBMP_BMOS2V2, 8, 1, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIEBitmap src;
        Fill24(src, c.ncolors);
        TIOParams p;
        p.BitsPerSample = c.bps;
        p.SamplesPerPixel = c.spp;
        p.BMP_Compression = c.comp;
        p.BMP_Version = c.version;
        const TWritten w = Write(src, p);
        ASSERT_FALSE(w.aborted);
        ASSERT_GT(w.bytes.size(), 54u);
        EXPECT_EQ(U32(w.bytes, 2), w.bytes.size()) << "file size";
        EXPECT_EQ(U32(w.bytes, 14), std::uint32_t(c.infoSize));
        EXPECT_EQ(w.bytes[28], c.fileBits);
        EXPECT_EQ(U32(w.bytes, 30), std::uint32_t(c.fileCompression));
        EXPECT_EQ(U32(w.bytes, 34), w.bytes.size() - U32(w.bytes, 10)) << "image size";
        if (c.fileCompression) {
            const std::size_t n = w.bytes.size();
            EXPECT_EQ(std::vector<std::uint8_t>(w.bytes.end() - 4, w.bytes.end()),
                      (std::vector<std::uint8_t>{0, 0, 0, 1}))
                << "last row's end of line, then end of bitmap " << n;
        }
        auto back = ReadBack(w.bytes);
        ASSERT_FALSE(back->aborted);
        ASSERT_EQ(back->bmp.Width(), W);
        ASSERT_EQ(back->bmp.Height(), H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const TRGB got = back->bmp.PixelFormat() == ie1g
                                     ? (back->bmp.Pixels_ie1g(x, y) ? TRGB{255, 255, 255} : TRGB{0, 0, 0})
                                     : back->bmp.Pixels_ie24RGB(x, y);
                ASSERT_EQ(got, src.Pixels_ie24RGB(x, y)) << x << "," << y;
            }
    }
}

TEST(BMPWriter, PaletteBuffersAndOneBitBuffers)
{
    // An ie8p buffer is written with its own palette and indices.
    TIEBitmap pal(W, H, ie8p);
    for (int i = 0; i < 256; ++i)
        pal.SetPalette(i, TRGB{std::uint8_t(i), std::uint8_t(255 - i), 7});
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            pal.Scanline(y)[x] = std::uint8_t(x * 5 + y);
    TIOParams p;
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 1;
    auto back = ReadBack(Write(pal, p).bytes);
    ASSERT_FALSE(back->aborted);
    EXPECT_EQ(back->bmp.Pixels_ie24RGB(3, 2), pal.Palette(3 * 5 + 2));
    EXPECT_EQ(p.ColorMapCount(), 256) << "the record keeps the palette written";

    // An ie1g buffer goes out unchanged.
    TIEBitmap one(W, H, ie1g);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            one.SetPixels_ie1g(x, y, (x + y) % 3 == 0);
    TIOParams p1;
    p1.BitsPerSample = 1;
    p1.SamplesPerPixel = 1;
    auto b1 = ReadBack(Write(one, p1).bytes);
    ASSERT_EQ(b1->bmp.PixelFormat(), ie1g);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            ASSERT_EQ(b1->bmp.Pixels_ie1g(x, y), one.Pixels_ie1g(x, y));

    // Two colours at one bit: the darker one is entry 0.
    TIEBitmap two(4, 1, ie24RGB);
    const TRGB light{200, 220, 240}, dark{10, 0, 90};
    for (int x = 0; x < 4; ++x)
        two.SetPixels_ie24RGB(x, 0, x == 0 ? light : dark);
    const auto w2 = Write(two, p1).bytes;
    EXPECT_EQ(w2[54], dark.b);
    EXPECT_EQ(w2[56], dark.r);
    EXPECT_EQ(w2[58], light.b);
}

TEST(BMPWriter, Os2CoreHeaderAndResolution)
{
    TIEBitmap src;
    Fill24(src, 16);
    TIOParams p;
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 1;
    p.BMP_Version = ioBMP_BMOS2V1;
    p.BMP_Compression = ioBMP_RLE; // ignored: the core header has no compression
    const auto w = Write(src, p).bytes;
    EXPECT_EQ(U32(w, 14), 12u);
    EXPECT_EQ(U32(w, 10), 14u + 12u + 256u * 3u) << "3-byte palette entries";
    auto back = ReadBack(w);
    ASSERT_FALSE(back->aborted);
    EXPECT_EQ(back->params.BMP_Version, ioBMP_BMOS2V1);
    EXPECT_EQ(back->bmp.Pixels_ie24RGB(30, 4), src.Pixels_ie24RGB(30, 4));

    TIOParams d;
    d.SetDpi(96);
    const auto w96 = Write(src, d).bytes;
    EXPECT_EQ(U32(w96, 38), 3780u);
    EXPECT_EQ(U32(w96, 42), 3780u);
    EXPECT_EQ(ReadBack(w96)->params.DpiX(), 96);
}

TEST(BMPWriter, AlphaChannel)
{
    TIEBitmap src;
    Fill24(src, 16);
    TIEBitmap* a = src.AlphaChannel();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            a->Scanline(y)[x] = std::uint8_t(x < 10 ? 0 : x * 6);

    // Kept: 32 bits with the alpha in the fourth byte, read back as a mask.
    TIOParams p;
    auto kept = ReadBack(Write(src, p, true).bytes);
    ASSERT_FALSE(kept->aborted);
    ASSERT_TRUE(kept->mask);
    EXPECT_EQ(kept->mask->GetPixel(20, 3), 120);
    EXPECT_EQ(kept->bmp.Pixels_ie24RGB(20, 3), src.Pixels_ie24RGB(20, 3));

    // Not handled: 24 bits, transparent parts white, the source keeps its alpha.
    TIOParams q;
    const auto w = Write(src, q, false).bytes;
    EXPECT_EQ(w[28], 24);
    auto flat = ReadBack(w);
    EXPECT_FALSE(flat->mask);
    EXPECT_EQ(flat->bmp.Pixels_ie24RGB(2, 2), (TRGB{255, 255, 255}));
    ASSERT_NE(src.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(src.AlphaChannelOpt()->Scanline(3)[20], 120);
    EXPECT_EQ(src.PixelFormat(), ie24RGB);
}

TEST(BMPWriter, CancelSetsAbort)
{
    TIEBitmap src;
    Fill24(src, 16);
    TIOParams p;
    TMemoryStream s;
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    int calls = 0;
    prog.fOnProgress = [&](void*, int) {
        if (++calls == 3)
            aborting = true;
    };
    WriteBmpStream(s, src, p, prog, false);
    EXPECT_TRUE(aborting);
    EXPECT_LT(s.Size(), 54 + W * 3 * H);
}

namespace {

// Every pixel of b as 24-bit colour, top row first, through the buffer's
// own conversion.
std::vector<TRGB> Colors(TIEBitmap& b)
{
    std::vector<TRGB> v;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            v.push_back(b.Pixels(x, y));
    return v;
}

void SetDepth(TIOParams& p, int bits)
{
    p.BitsPerSample = bits == 24 || bits == 32 ? 8 : bits;
    p.SamplesPerPixel = bits == 24 || bits == 32 ? 3 : 1;
}

// Discards what is written and remembers how much: for sizes no test can
// hold in memory.
class TCountingStream : public TStream {
public:
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void*, std::int64_t Count) override
    {
        fPos += Count;
        fSize = std::max(fSize, fPos);
        return Count;
    }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override
    {
        const std::int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? fPos : fSize;
        if (base + Offset < 0)
            return -1;
        fPos = base + Offset;
        return fPos;
    }
    std::int64_t Size() override { return fSize; }

private:
    std::int64_t fPos = 0, fSize = 0;
};

} // namespace

// Each pixel format at each palette depth and at 24 bits, from a picture of
// two colours, which every depth holds exactly: the file reads back as the
// buffer's own colours.
TEST(BMPWriter, EveryPixelFormatAtEveryDepth)
{
    const TIEPixelFormat formats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB};
    for (TIEPixelFormat pf : formats) {
        const bool grey = pf == ie1g || pf == ie8g || pf == ie16g || pf == ie32f;
        TIEBitmap src(W, H, ie24RGB);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                src.SetPixels_ie24RGB(x, y, (x / 4 + y) % 2 ? (grey ? TRGB{255, 255, 255} : TRGB{30, 200, 90})
                                                            : (grey ? TRGB{0, 0, 0} : TRGB{250, 10, 120}));
        src.SetPixelFormat(pf);
        ASSERT_EQ(src.PixelFormat(), pf);
        const std::vector<TRGB> want = Colors(src);
        for (int bits : {1, 4, 8, 24}) {
            SCOPED_TRACE("format " + std::to_string(int(pf)) + ", " + std::to_string(bits) + " bits");
            TIOParams p;
        SetDepth(p, bits);
            const TWritten w = Write(src, p);
            ASSERT_FALSE(w.aborted);
            EXPECT_EQ(w.bytes[28], bits);
            auto back = ReadBack(w.bytes);
            ASSERT_FALSE(back->aborted);
            EXPECT_TRUE(Colors(back->bmp) == want);
        }
        EXPECT_EQ(src.PixelFormat(), pf) << "the writer leaves the buffer as it was";
    }
}

// Rows without padding go out straight from the buffer: the rows must still
// land bottom row first.
TEST(BMPWriter, RowsWithoutPadding)
{
    TIEBitmap rgb(8, 5, ie24RGB);
    TIEBitmap rgba(8, 5, ie32RGB);
    rgba.SetAlphaLocation(iaRGBA);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 8; ++x) {
            const auto v = std::uint8_t(x * 30 + y);
            rgb.SetPixels_ie24RGB(x, y, TRGB{v, std::uint8_t(y * 50), 7});
            rgba.SetPixels_ie32RGB(x, y, TRGBA{v, std::uint8_t(y * 50), 7, std::uint8_t(x < 4 ? 0 : 40 * y)});
        }
    TIOParams p24;
        SetDepth(p24, 24);
    auto back24 = ReadBack(Write(rgb, p24).bytes);
    ASSERT_FALSE(back24->aborted);
    EXPECT_TRUE(Colors(back24->bmp) == Colors(rgb));

    TIOParams p32;
        SetDepth(p32, 24);
    const TWritten w32 = Write(rgba, p32, true);
    EXPECT_EQ(w32.bytes[28], 32);
    auto back32 = ReadBack(w32.bytes);
    ASSERT_FALSE(back32->aborted);
    ASSERT_TRUE(back32->mask);
    EXPECT_TRUE(Colors(back32->bmp) == Colors(rgba));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(back32->mask->GetPixel(x, y), rgba.Pixels_ie32RGB(x, y).a) << x << "," << y;
}

// A buffer whose alpha channel has another size (AssignImage can leave one
// behind) is written from its own rows only: its alpha is ignored, with or
// without transparency handling, and never read past.
TEST(BMPWriter, AlphaChannelOfAnotherSizeIsIgnored)
{
    for (bool handle : {true, false}) {
        SCOPED_TRACE(handle ? "transparency handled" : "merged onto white");
        TIEBitmap src;
        Fill24(src, 16);
        // The buffer refuses an alpha of another size; only a caller that
        // resizes the alpha buffer itself can leave one behind.
        src.AlphaChannel()->Allocate(W / 3, H / 3, ie8g, 0.0);
        TIOParams p;
        SetDepth(p, 24);
        const TWritten w = Write(src, p, handle);
        ASSERT_FALSE(w.aborted);
        EXPECT_EQ(w.bytes[28], 24);
        auto back = ReadBack(w.bytes);
        ASSERT_FALSE(back->aborted);
        EXPECT_TRUE(Colors(back->bmp) == Colors(src));
    }
}

// Palette, grey and 1-bit buffers with alpha are flattened onto white like
// 24-bit ones when transparency is not handled.
TEST(BMPWriter, PaletteAndGreyBuffersWithAlphaAreMergedOntoWhite)
{
    struct Case {
        TIEPixelFormat pf;
        int bits;
    };
    for (const Case c : {Case{ie8p, 8}, Case{ie8p, 4}, Case{ie8g, 8}, Case{ie1g, 1}, Case{ie8p, 24}}) {
        SCOPED_TRACE("format " + std::to_string(int(c.pf)) + ", " + std::to_string(c.bits) + " bits");
        // Black with a white last column, so that every format keeps black.
        TIEBitmap src(W, H, ie24RGB);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                src.SetPixels_ie24RGB(x, y, x == W - 1 ? TRGB{255, 255, 255} : TRGB{0, 0, 0});
        src.SetPixelFormat(c.pf);
        ASSERT_EQ(src.Pixels(20, 2), (TRGB{0, 0, 0}));
        TIEBitmap* a = src.AlphaChannel();
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                a->Scanline(y)[x] = x < 10 ? 0 : 255;
        TIOParams p;
        SetDepth(p, c.bits);
        auto back = ReadBack(Write(src, p, false).bytes);
        ASSERT_FALSE(back->aborted);
        EXPECT_EQ(Pixel24Of(back->bmp, 3, 2), (TRGB{255, 255, 255})) << "transparent: white";
        EXPECT_EQ(Pixel24Of(back->bmp, 20, 2), (TRGB{0, 0, 0})) << "opaque: its own colour";
    }
}

// A 4-bit save of a palette buffer whose indices go past 15: the colours are
// reduced to 16, not the indices cut to their low nibble.
TEST(BMPWriter, FourBitSaveOfHighPaletteIndices)
{
    // Sixteen colours at indices 200..215: they fit exactly.
    TIEBitmap few(W, H, ie8p);
    for (int i = 0; i < 256; ++i)
        few.SetPalette(i, TRGB{std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 7)});
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            few.Scanline(y)[x] = std::uint8_t(200 + (x + y) % 16);
    TIOParams p;
        SetDepth(p, 4);
    auto back = ReadBack(Write(few, p).bytes);
    ASSERT_FALSE(back->aborted);
    EXPECT_TRUE(Colors(back->bmp) == Colors(few));

    // Thirty-two greys 0, 8, ... 248: quantised to 16, each pixel within one
    // step of the grey ramp of its own grey (the low nibble would put 248 at
    // 120).
    TIEBitmap many(W, H, ie8p);
    for (int i = 0; i < 32; ++i)
        many.SetPalette(i, TRGB{std::uint8_t(i * 8), std::uint8_t(i * 8), std::uint8_t(i * 8)});
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            many.Scanline(y)[x] = std::uint8_t((x + 3 * y) % 32);
    auto q = ReadBack(Write(many, p).bytes);
    ASSERT_FALSE(q->aborted);
    const auto got = Colors(q->bmp), want = Colors(many);
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::abs(int(got[i].g) - int(want[i].g)));
    EXPECT_LE(worst, 17);
}

// An image that already fits the palette keeps its colours exactly, grey
// levels off the even ramp included.
TEST(BMPWriter, ImageThatFitsThePaletteKeepsItsColours)
{
    for (int bits : {4, 8}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const int n = 1 << bits;
        TIEBitmap src(W, H, ie24RGB);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const auto v = std::uint8_t(((x * 5 + y) % n) * 7 % 251 + 3); // greys 3, 10, 17, ...
                src.SetPixels_ie24RGB(x, y, TRGB{v, v, v});
            }
        TIOParams p;
        SetDepth(p, bits);
        auto back = ReadBack(Write(src, p).bytes);
        ASSERT_FALSE(back->aborted);
        EXPECT_TRUE(Colors(back->bmp) == Colors(src));
    }
}

// One colour at one bit stays that colour.
TEST(BMPWriter, OneColourAtOneBit)
{
    TIEBitmap red(W, H, ie24RGB);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            red.SetPixels_ie24RGB(x, y, TRGB{20, 30, 220});
    TIOParams p;
        SetDepth(p, 1);
    const TWritten w = Write(red, p);
    ASSERT_FALSE(w.aborted);
    auto back = ReadBack(w.bytes);
    ASSERT_FALSE(back->aborted);
    EXPECT_TRUE(Colors(back->bmp) == Colors(red));
}

// A file whose sizes do not fit the header's 32-bit fields is refused before
// anything is written (here 40000 x 40000 at 24 bits, 4.8 GB).
TEST(BMPWriter, FileOver4GiBIsRefused)
{
    TIEBitmap big;
    ASSERT_TRUE(big.Allocate(40000, 40000, ie1g));
    TIOParams p;
        SetDepth(p, 24);
    TCountingStream s;
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    WriteBmpStream(s, big, p, prog, false);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(s.Size(), 0);
}
