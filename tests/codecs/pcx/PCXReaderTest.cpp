// The PCX reader on small files spelled out here: every plane layout and
// palette rule, run-length runs across line and row ends and past the image,
// the resolution and palette rules of the header, faults, truncation at
// every byte, cancellation and the limits checked before allocation.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PcxTestFiles.h"
#include "imaging/IEGlobalSettings.h"

using namespace pxtest;

namespace {

constexpr TRGB kRed{0, 0, 255}, kBlue{255, 0, 0}, kGreen{0, 255, 0}, kYellow{0, 255, 255};

// The 16 test colours: distinct, some bytes 192 or more.
TRGB Colour16(int i)
{
    return TRGB{std::uint8_t(i * 15 + 5), std::uint8_t(250 - i * 13), std::uint8_t(i * 37 % 256)};
}

int TestIndex(int x, int y, int Colours)
{
    return (x * 3 + y * 5 + x / 4) % Colours;
}

TRgba Expected(int W, int H, const std::vector<TRGB>& Pal, int Colours)
{
    TRgba r;
    r.w = W;
    r.h = H;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const TRGB c = Pal[std::size_t(TestIndex(x, y, Colours))];
            r.px.insert(r.px.end(), {c.r, c.g, c.b, 255});
        }
    return r;
}

// The standard EGA colours, as the reader uses them for files without palette.
std::vector<TRGB> Ega()
{
    const int v[16][3] = {{0, 0, 0},      {0, 0, 170},    {0, 170, 0},    {0, 170, 170},  {170, 0, 0},    {170, 0, 170},
                          {170, 85, 0},   {170, 170, 170}, {85, 85, 85},   {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
                          {255, 85, 85},  {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};
    std::vector<TRGB> p;
    for (auto& c : v)
        p.push_back(TRGB{std::uint8_t(c[2]), std::uint8_t(c[1]), std::uint8_t(c[0])});
    return p;
}

// An index image of the layout, W x H, with Colours colours.
TPcxFile IndexFile(int Bits, int Planes, int Encoding, int W = 13, int H = 5)
{
    TPcxFile f;
    f.Bits = Bits;
    f.Planes = Planes;
    f.Encoding = Encoding;
    f.Width = W;
    f.Height = H;
    const int colours = 1 << std::min(8, Bits * Planes);
    for (int i = 0; i < 16; ++i)
        f.Palette16[std::size_t(i)] = Colour16(i);
    if (Bits == 8) {
        std::vector<TRGB> pal;
        for (int i = 0; i < 256; ++i)
            pal.push_back(TRGB{std::uint8_t(255 - i), std::uint8_t(i * 7), std::uint8_t(i)});
        f.Palette256 = pal;
    }
    f.Rows = PackIndices(W, H, Bits, Planes, f.Bpl(), [&](int x, int y) { return TestIndex(x, y, colours); });
    return f;
}

// A 24 or 32-bit image: plane lines of red, green, blue (and alpha).
TPcxFile ColourFile(int Planes, int Encoding, int W = 13, int H = 5)
{
    TPcxFile f;
    f.Bits = 8;
    f.Planes = Planes;
    f.Encoding = Encoding;
    f.Width = W;
    f.Height = H;
    const int bpl = f.Bpl();
    f.Rows.assign(std::size_t(H) * std::size_t(Planes) * std::size_t(bpl), 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const TRGB c = SourceColor(x, y, kTrueColor);
            const std::uint8_t v[4] = {c.r, c.g, c.b, SourceAlpha(x, y)};
            for (int k = 0; k < Planes; ++k)
                f.Rows[(std::size_t(y) * std::size_t(Planes) + std::size_t(k)) * std::size_t(bpl) + std::size_t(x)] = v[k];
        }
    return f;
}

} // namespace

// Every layout the reader has, run-length encoded and not: the pixels, the
// pixel format and what the record says of the file.
TEST(PCXReader, DecodesEveryLayout)
{
    struct Case {
        const char* name;
        int bits, planes;
        int bitsPerSample, samples, colourMap;
    };
    const Case cases[] = {
        {"2 colours", 1, 1, 1, 1, 2},     {"4 colours in bit planes", 1, 2, 2, 1, 4},
        {"8 colours", 1, 3, 3, 1, 8},     {"16 colours in bit planes", 1, 4, 4, 1, 16},
        {"CGA, 2 bits packed", 2, 1, 2, 1, 4}, {"4 bits packed", 4, 1, 4, 1, 16},
        {"256 colours", 8, 1, 8, 1, 256},
    };
    for (const Case& c : cases)
        for (int enc = 0; enc <= 1; ++enc) {
            SCOPED_TRACE(std::string(c.name) + (enc ? ", run-length" : ", uncompressed"));
            const TPcxFile f = IndexFile(c.bits, c.planes, enc);
            auto r = ReadWith(PcxReader, f.Build());
            ASSERT_FALSE(r->aborted);
            std::vector<TRGB> pal(f.Palette16.begin(), f.Palette16.end());
            if (c.bits == 8)
                pal = *f.Palette256;
            const TRgba want = Expected(f.Width, f.Height, pal, 1 << c.bitsPerSample);
            const TRgba got = ToRgba(r->bmp);
            EXPECT_EQ(got, want) << got.FirstDifference(want);
            EXPECT_EQ(r->params.BitsPerSample, c.bitsPerSample);
            EXPECT_EQ(r->params.SamplesPerPixel, c.samples);
            EXPECT_EQ(r->params.ColorMapCount(), c.colourMap);
            EXPECT_EQ(r->params.PCX_Compression, enc ? ioPCX_RLE : ioPCX_UNCOMPRESSED);
            EXPECT_EQ(r->params.ImageCount(), 1);
            EXPECT_EQ(r->bmp.PixelFormat(), ie24RGB);
            EXPECT_FALSE(r->mask);
        }
    for (int planes : {3, 4})
        for (int enc = 0; enc <= 1; ++enc) {
            SCOPED_TRACE(std::to_string(planes) + " colour planes" + (enc ? ", run-length" : ", uncompressed"));
            auto r = ReadWith(PcxReader, ColourFile(planes, enc).Build());
            ASSERT_FALSE(r->aborted);
            const TRgba want = SourceRgba(kTrueColor, planes == 4, 13, 5);
            const TRgba got = ToRgba(r->bmp, r->mask.get());
            EXPECT_EQ(got, want) << got.FirstDifference(want);
            EXPECT_EQ(r->params.BitsPerSample, 8);
            EXPECT_EQ(r->params.SamplesPerPixel, planes);
            EXPECT_EQ(r->params.ColorMapCount(), 0);
            EXPECT_EQ(bool(r->mask), planes == 4);
        }
}

// Which colours a file without real palette gets: black and white for two
// black entries, the EGA colours for a palette of zeros, grey levels for an
// 8-bit image without the palette at its end. Black-and-white images are
// ie1g, in either order of the two colours; other pairs keep their colours.
TEST(PCXReader, ColoursOfFilesWithoutPalette)
{
    struct Case {
        const char* name;
        int bits, planes;
        std::vector<TRGB> header; // entries of the header palette given
        bool trailer;
        std::vector<TRGB> expect; // the colours the indices get
        TIEPixelFormat pf;
    };
    std::vector<TRGB> grey;
    for (int i = 0; i < 256; ++i)
        grey.push_back(TRGB{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)});
    const TRGB black{0, 0, 0}, white{255, 255, 255};
    const Case cases[] = {
        {"1 bit, black and white", 1, 1, {black, white}, false, {black, white}, ie1g},
        {"1 bit, white and black", 1, 1, {white, black}, false, {white, black}, ie1g},
        {"1 bit, no palette", 1, 1, {}, false, {black, white}, ie1g},
        {"1 bit, two equal entries", 1, 1, {kRed, kRed}, false, {kRed, kRed}, ie24RGB},
        {"1 bit, red and blue", 1, 1, {kRed, kBlue}, false, {kRed, kBlue}, ie24RGB},
        {"16 colours, no palette", 1, 4, {}, false, Ega(), ie24RGB},
        {"4 colours, no palette", 2, 1, {}, false, Ega(), ie24RGB},
        {"4 colours, CGA entries", 2, 1, {kRed, kGreen, kBlue, kYellow}, false, {kRed, kGreen, kBlue, kYellow}, ie24RGB},
        {"256 colours, no trailer", 8, 1, {}, false, grey, ie24RGB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPcxFile f = IndexFile(c.bits, c.planes, 1);
        f.Palette16 = {};
        std::copy(c.header.begin(), c.header.end(), f.Palette16.begin());
        if (!c.trailer)
            f.Palette256.reset();
        auto r = ReadWith(PcxReader, f.Build());
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->bmp.PixelFormat(), c.pf);
        const TRgba want = Expected(f.Width, f.Height, c.expect, 1 << std::min(8, c.bits * c.planes));
        const TRgba got = ToRgba(r->bmp);
        EXPECT_EQ(got, want) << got.FirstDifference(want);
        ASSERT_EQ(r->params.ColorMapCount(), 1 << std::min(8, c.bits * c.planes));
        EXPECT_EQ(r->params.ColorMap()[1], c.expect[1]);
    }
}

// Runs go on from one plane line into the next and from one row into the
// next; a run that reaches past the last row is dropped there, runs of 0
// are nothing, and a value of 192 or more needs a run of its own.
TEST(PCXReader, RunsCrossLinesRowsAndTheEnd)
{
    // 24-bit, 3 x 2, lines of 4 bytes (3 pixels and padding).
    TPcxFile f;
    f.Planes = 3;
    f.Width = 3;
    f.Height = 2;
    f.Data = TBytes{
        0xC5, 10,             // red of row 0 (3), its padding, green's first
        0xC0, 99,             // a run of 0: nothing
        20, 0xC1, 200, 0,     // green: 20, 200, padding 0
        0xC4, 30,             // blue of row 0 and its padding
        0xCC, 0xF0,           // red, green and blue of row 1 with their padding: 0xF0
        0xFF, 0x55, 0xFF, 1,  // past the last row: dropped
    };
    auto r = ReadWith(PcxReader, f.Build());
    ASSERT_FALSE(r->aborted);
    TRgba want;
    want.w = 3;
    want.h = 2;
    want.px = {10, 10, 30, 255, 10, 20, 30, 255, 10, 200, 30, 255, 0xF0, 0xF0, 0xF0, 255, 0xF0, 0xF0, 0xF0, 255, 0xF0, 0xF0, 0xF0, 255};
    const TRgba got = ToRgba(r->bmp);
    EXPECT_EQ(got, want) << got.FirstDifference(want);
}

// Resolution fields that repeat the image's size are a screen size: the
// default resolution instead; 0 too; others are the resolution.
TEST(PCXReader, ResolutionFromTheHeader)
{
    struct Case {
        int hres, vres, dpiX, dpiY;
    };
    const Case cases[] = {{13, 5, 300, 300}, {13, 999, 300, 300}, {640, 5, 300, 300}, {0, 0, 300, 300}, {150, 200, 150, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hres) + " x " + std::to_string(c.vres));
        TPcxFile f = IndexFile(8, 1, 1);
        f.HRes = c.hres;
        f.VRes = c.vres;
        auto r = ReadWith(PcxReader, f.Build());
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->params.DpiX(), c.dpiX);
        EXPECT_EQ(r->params.DpiY(), c.dpiY);
    }
}

// The 256 colours are the last 769 bytes of the block the reader is given
// (a stream header's length, a DCX page), not of the stream; a palette
// followed by other bytes is found where the data ends; a marker there with
// a palette cut short is a failure, not grey.
TEST(PCXReader, PaletteAtTheEndOfTheBlock)
{
    const TPcxFile f = IndexFile(8, 1, 1);
    const TBytes file = f.Build();
    const TRgba want = Expected(f.Width, f.Height, *f.Palette256, 256);

    TBytes longer = file;
    longer.insert(longer.end(), 1000, 0xEE);
    TPcxReadOptions o;
    o.BlockSize = std::int64_t(file.size());
    auto inBlock = ReadWith(
        [&](TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& prog, std::unique_ptr<TIEMask>& m) {
            ReadPcxStream(s, b, p, prog, m, o);
        },
        longer);
    ASSERT_FALSE(inBlock->aborted);
    EXPECT_EQ(ToRgba(inBlock->bmp), want);
    EXPECT_EQ(inBlock->params.ColorMap()[255], (*f.Palette256)[255]);

    // Read to the end of the stream, the same file has junk after its
    // palette: found where the data ends all the same.
    auto late = ReadWith(PcxReader, longer);
    ASSERT_FALSE(late->aborted);
    EXPECT_EQ(ToRgba(late->bmp), want);
    EXPECT_EQ(late->params.ColorMap()[255], (*f.Palette256)[255]);

    const TBytes cut(file.begin(), file.end() - 100);
    EXPECT_TRUE(ReadWith(PcxReader, cut)->aborted);
}

// Header faults and layouts without decoder: Aborting, nothing allocated,
// for a load and a header-only read alike.
TEST(PCXReader, RefusesBadHeaders)
{
    struct Case {
        const char* name;
        std::function<void(TPcxFile&)> change;
    };
    const Case cases[] = {
        {"manufacturer not ZSoft", [](TPcxFile& f) { f.Manufacturer = 11; }},
        {"encoding 2", [](TPcxFile& f) { f.Encoding = 2; }},
        {"3 bits per pixel", [](TPcxFile& f) { f.Bits = 3; }},
        {"16 bits per pixel", [](TPcxFile& f) { f.Bits = 16; }},
        {"no plane", [](TPcxFile& f) { f.Planes = 0; }},
        {"5 planes", [](TPcxFile& f) { f.Planes = 5; }},
        {"2 bits in 2 planes", [](TPcxFile& f) { f.Bits = 2, f.Planes = 2; }},
        {"4 bits in 4 planes", [](TPcxFile& f) { f.Bits = 4, f.Planes = 4; }},
        {"8 bits in 2 planes", [](TPcxFile& f) { f.Planes = 2; }},
        {"lines shorter than the width", [](TPcxFile& f) { f.BytesPerLine = 12; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPcxFile f = IndexFile(8, 1, 1);
        c.change(f);
        const TBytes b = f.Build();
        auto r = ReadWith(PcxReader, b);
        EXPECT_TRUE(r->aborted);
        EXPECT_TRUE(r->bmp.IsEmpty());
        EXPECT_TRUE(ReadWith(PcxHeaderReader, b)->aborted);
    }
    // Right edge before the left one.
    TBytes b = IndexFile(8, 1, 1).Build();
    b[4] = 20;
    EXPECT_TRUE(ReadWith(PcxReader, b)->aborted);
    EXPECT_TRUE(ReadWith(PcxReader, TBytes(b.begin(), b.begin() + 100))->aborted);
}

// A header-only read fills the record, palette included, and allocates
// nothing.
TEST(PCXReader, HeaderOnlyFillsTheRecord)
{
    const TPcxFile f = IndexFile(8, 1, 1);
    auto r = ReadWith(PcxHeaderReader, f.Build());
    ASSERT_FALSE(r->aborted);
    EXPECT_TRUE(r->bmp.IsEmpty());
    EXPECT_EQ(r->params.Width(), 13);
    EXPECT_EQ(r->params.Height(), 5);
    EXPECT_EQ(r->params.OriginalWidth, 13);
    EXPECT_EQ(r->params.BitsPerSample, 8);
    EXPECT_EQ(r->params.SamplesPerPixel, 1);
    EXPECT_EQ(r->params.PCX_Version, 5);
    ASSERT_EQ(r->params.ColorMapCount(), 256);
    EXPECT_EQ(r->params.ColorMap()[7], (*f.Palette256)[7]);
}

// Sizes are checked before anything is allocated: the pixel limit, and data
// that could not fill the rows even at 63 bytes for every two.
TEST(PCXReader, LimitsBeforeAllocation)
{
    const std::int64_t saved = IEGlobalSettings().MaxImagePixels;
    IEGlobalSettings().MaxImagePixels = 13 * 5 - 1;
    auto limited = ReadWith(PcxReader, IndexFile(8, 1, 1).Build());
    IEGlobalSettings().MaxImagePixels = saved;
    EXPECT_TRUE(limited->aborted);
    EXPECT_TRUE(limited->bmp.IsEmpty());

    // 65535 x 16384 at 24 bits (just within the limit) from a few runs.
    TPcxFile bomb;
    bomb.Planes = 3;
    bomb.Width = 65535;
    bomb.Height = 16384;
    bomb.BytesPerLine = 65535;
    bomb.Data = TBytes(600, 0xFF);
    auto r = ReadWith(PcxReader, bomb.Build());
    EXPECT_TRUE(r->aborted);
    EXPECT_TRUE(r->bmp.IsEmpty());
}

// Every prefix of a file fails cleanly, but for those that lack only the
// padding of the last plane line (its pixels are all there), and, for an
// 8-bit file, the one that ends where the palette would begin (an image
// without palette: grey).
TEST(PCXReader, TruncatedAtEveryByte)
{
    struct Case {
        const char* name;
        TPcxFile file;
        std::size_t padding; // bytes of padding that end the data
    };
    TPcxFile mono = IndexFile(1, 4, 0, 17, 4); // lines of 4 bytes, 3 used: 1 byte of padding
    TPcxFile colour = ColourFile(3, 1, 13, 4); // lines of 14, 13 used: the padding a literal 0
    TPcxFile pal = IndexFile(8, 1, 1, 13, 4);
    const Case cases[] = {{"16 colours uncompressed", mono, 1}, {"24-bit", colour, 1}, {"256 colours", pal, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TBytes full = c.file.Build();
        const std::size_t dataEnd = full.size() - (c.file.Palette256 ? 769 : 0);
        for (std::size_t n = 0; n < full.size(); ++n) {
            auto r = ReadWith(PcxReader, std::span(full).first(n));
            const bool mayLoad = (n >= dataEnd - c.padding && n <= dataEnd);
            if (!mayLoad)
                EXPECT_TRUE(r->aborted) << "prefix of " << n << " bytes";
            else
                EXPECT_FALSE(r->aborted) << "prefix of " << n << " bytes";
        }
    }
}

// The progress event stops the read between rows: Aborting, one report per
// row before it, the rows not decoded black.
TEST(PCXReader, CancelledFromTheProgressEvent)
{
    const TPcxFile f = ColourFile(3, 1, 13, 10);
    auto r = ReadWith(PcxReader, f.Build(), 4);
    EXPECT_TRUE(r->aborted);
    EXPECT_EQ(r->steps, 5);
    ASSERT_EQ(r->bmp.Height(), 10);
    EXPECT_EQ(r->bmp.Pixels_ie24RGB(0, 3), SourceColor(0, 3, kTrueColor));
    EXPECT_EQ(r->bmp.Pixels_ie24RGB(0, 4), (TRGB{0, 0, 0}));

    auto whole = ReadWith(PcxReader, f.Build());
    EXPECT_EQ(whole->steps, 10);
}

// An image large enough for the decoder's fast path: runs up to 63 that
// cross plane lines and rows, counts of 0, values of 192 and more, and a
// last run past the end; read whole, the same pixels; cut at many places, a
// clean failure.
TEST(PCXReader, LargeRunLengthImage)
{
    TPcxFile f = ColourFile(3, 1, 301, 37);
    // Runs across the whole image rather than line by line.
    for (std::size_t i = 0; i < f.Rows.size(); ++i)
        if ((i / 150) % 2)
            f.Rows[i] = std::uint8_t(i / 150 * 7);
    TBytes data = PcxRle(f.Rows);
    data.insert(data.begin(), {0xC0, 0x55}); // a run of 0 first
    data.insert(data.end(), {0xFF, 1, 0xFF, 2});
    f.Data = data;
    const TBytes file = f.Build();
    auto r = ReadWith(PcxReader, file);
    ASSERT_FALSE(r->aborted);
    TRgba want;
    want.w = 301;
    want.h = 37;
    const std::size_t bpl = std::size_t(f.Bpl());
    for (int y = 0; y < 37; ++y)
        for (int x = 0; x < 301; ++x) {
            const std::uint8_t* line = f.Rows.data() + std::size_t(y) * 3 * bpl + std::size_t(x);
            want.px.insert(want.px.end(), {line[0], line[bpl], line[2 * bpl], 255});
        }
    const TRgba got = ToRgba(r->bmp);
    EXPECT_EQ(got, want) << got.FirstDifference(want);
    for (std::size_t n = 128; n + 4 + bpl < file.size(); n += 61)
        EXPECT_TRUE(ReadWith(PcxReader, std::span(file).first(n))->aborted) << n;
}
