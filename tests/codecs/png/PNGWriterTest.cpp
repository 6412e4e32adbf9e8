// The PNG writer: every kind of file it makes from every kind of buffer,
// read back by our reader and by libpng's simplified API; the header
// chunks, texts, filters and levels it writes; and how it fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PNGTestUtil.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/IEWriterHelpers.h"

using namespace pngtest;

namespace {

constexpr int W = 23, H = 17;

// Source pictures: a colour per pixel, NColors colours, two colours, or
// greys.
enum TKind { kNoise, kFew, kTwo, kBlackWhite, kGrey };

TRGB SourceColor(TKind Kind, int x, int y, int NColors = 200)
{
    switch (Kind) {
    case kNoise: return TRGB{std::uint8_t(Noise(x, y, 0, 8)), std::uint8_t(Noise(x, y, 1, 8)), std::uint8_t(Noise(x, y, 2, 8))};
    case kFew: {
        const int i = int(Noise(x, y, 0, 16)) % NColors;
        return TRGB{std::uint8_t(i * 31 + 200), std::uint8_t(i * 97 + 30), std::uint8_t(i * 53)};
    }
    case kTwo: return (x + y) % 3 ? TRGB{240, 20, 10} : TRGB{10, 200, 30};
    case kBlackWhite: return (x * y) % 5 ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    case kGrey: {
        const std::uint8_t g = std::uint8_t((x * 11 + y * 13) % 256);
        return TRGB{g, g, g};
    }
    }
    return {};
}

void Make24(TIEBitmap& b, TKind Kind, int NColors = 200)
{
    b.Allocate(W, H, ie24RGB);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            b.SetPixels_ie24RGB(x, y, SourceColor(Kind, x, y, NColors));
}

// Alpha with every value, or all opaque but one pixel.
void AddAlpha(TIEBitmap& b, bool Sparse = false)
{
    TIEBitmap* a = b.AlphaChannel();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            a->SetPixels_ie8(x, y, Sparse ? std::uint8_t(x == 3 && y == 4 ? 0 : 255) : std::uint8_t(Noise(x, y, 9, 8)));
}

void MakePalette(TIEBitmap& b, TRGB (*Entry)(int))
{
    b.Allocate(W, H, ie8p);
    for (int i = 0; i < 256; ++i)
        b.SetPalette(i, Entry(i));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            b.SetPixels_ie8(x, y, std::uint8_t(Noise(x, y, 0, 8)));
}

TRGB GreyEntry(int i) { return TRGB{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)}; }
TRGB InvertedGreyEntry(int i) { return GreyEntry(255 - i); }
TRGB ColourEntry(int i) { return TRGB{std::uint8_t(i * 7), std::uint8_t(255 - i), std::uint8_t(i * 3 + 1)}; }

std::unique_ptr<TReadResult> WriteAndRead(TIEBitmap& b, TIOParams& p, Bytes& Png, bool Native = false)
{
    const auto out = WriteBytes(b, p);
    EXPECT_TRUE(out);
    Png = out ? *out : Bytes{};
    return ReadBytes(Png, false, Native);
}

// The picture with its alpha made on or off at the palette threshold: what a
// palette file with one transparent entry can hold.
TPicture Thresholded(TPicture p)
{
    for (std::size_t i = 3; i < p.BGRA.size(); i += 4)
        p.BGRA[i] = p.BGRA[i] >= IEGlobalSettings().DefaultAlphaThreshold ? 255 : 0;
    return p;
}

// Compares two pictures where the first is opaque; transparent pixels of a
// palette file show the background entry, so only their alpha counts.
void ExpectSameVisible(const TPicture& got, const TPicture& want)
{
    ASSERT_EQ(got.Width, want.Width);
    ASSERT_EQ(got.Height, want.Height);
    for (std::size_t i = 0; i < want.BGRA.size(); i += 4) {
        ASSERT_EQ(got.BGRA[i + 3], want.BGRA[i + 3]) << "pixel " << i / 4;
        if (want.BGRA[i + 3] != 0) {
            ASSERT_TRUE(std::equal(got.BGRA.begin() + std::ptrdiff_t(i), got.BGRA.begin() + std::ptrdiff_t(i) + 3,
                                   want.BGRA.begin() + std::ptrdiff_t(i)))
                << "pixel " << i / 4;
        }
    }
}

} // namespace

// Each buffer and depth the record can ask for, plain and interlaced: the
// colour type and depth of the file, and the same picture read back by our
// reader and by libpng.
TEST(PNGWriter, EveryFileKindRoundTrips)
{
    struct Case {
        const char* what;
        std::function<void(TIEBitmap&)> make;
        int bps, spp;
        int type, depth;
    } cases[] = {
        {"RGB", [](TIEBitmap& b) { Make24(b, kNoise); }, 8, 3, 2, 8},
        {"RGB with alpha", [](TIEBitmap& b) { Make24(b, kNoise); AddAlpha(b); }, 8, 3, 6, 8},
        {"RGB with an opaque alpha channel", [](TIEBitmap& b) { Make24(b, kNoise); b.AlphaChannel(); }, 8, 3, 2, 8},
        {"RGB asked at 32 bits", [](TIEBitmap& b) { Make24(b, kNoise); AddAlpha(b); }, 8, 4, 6, 8},
        {"grey buffer as RGB", [](TIEBitmap& b) { MakePalette(b, GreyEntry); b.SetPixelFormat(ie8g); }, 8, 3, 2, 8},
        {"palette buffer as RGB", [](TIEBitmap& b) { MakePalette(b, ColourEntry); }, 8, 3, 2, 8},
        {"ie8g", [](TIEBitmap& b) { MakePalette(b, GreyEntry); b.SetPixelFormat(ie8g); }, 8, 1, 0, 8},
        {"ie8p, identity grey palette", [](TIEBitmap& b) { MakePalette(b, GreyEntry); }, 8, 1, 0, 8},
        {"ie8p, other grey palette", [](TIEBitmap& b) { MakePalette(b, InvertedGreyEntry); }, 8, 1, 3, 8},
        {"ie8p, colour palette", [](TIEBitmap& b) { MakePalette(b, ColourEntry); }, 8, 1, 3, 8},
        {"ie24RGB of 200 colours", [](TIEBitmap& b) { Make24(b, kFew); }, 8, 1, 3, 8},
        {"ie24RGB grey", [](TIEBitmap& b) { Make24(b, kGrey); }, 8, 1, 0, 8},
        {"ie24RGB grey at 16 bits", [](TIEBitmap& b) { Make24(b, kGrey); }, 16, 1, 0, 16},
        {"ie8g at 16 bits", [](TIEBitmap& b) { MakePalette(b, GreyEntry); b.SetPixelFormat(ie8g); }, 16, 1, 0, 16},
        {"ie1g", [](TIEBitmap& b) { Make24(b, kBlackWhite); b.SetPixelFormat(ie1g); }, 1, 1, 0, 1},
        {"black and white ie24RGB at 1 bit", [](TIEBitmap& b) { Make24(b, kBlackWhite); }, 1, 1, 0, 1},
        {"two colours at 1 bit", [](TIEBitmap& b) { Make24(b, kTwo); }, 1, 1, 3, 1},
        {"ie24RGB of 200 colours asked at 4 bits", [](TIEBitmap& b) { Make24(b, kFew); }, 4, 1, 3, 8},
        {"ie48RGB", [](TIEBitmap& b) { Make24(b, kNoise); b.SetPixelFormat(ie48RGB); }, 16, 3, 2, 8},
        {"ie32RGB with its alpha", [](TIEBitmap& b) { Make24(b, kNoise); AddAlpha(b); b.SetPixelFormat(ie32RGB); }, 8, 3, 6, 8},
    };
    for (const Case& c : cases)
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (interlaced ? ", interlaced" : ""));
            TIEBitmap b;
            c.make(b);
            TIOParams p;
            p.BitsPerSample = c.bps;
            p.SamplesPerPixel = c.spp;
            p.PNG_Interlaced = interlaced;
            Bytes png;
            auto r = WriteAndRead(b, p, png);
            ASSERT_FALSE(r->aborted);
            const TIhdr h = Ihdr(png);
            EXPECT_EQ(h.ColorType, c.type);
            EXPECT_EQ(h.Depth, c.depth);
            EXPECT_EQ(h.Interlace, interlaced ? 1 : 0);
            // What the buffer shows, as 24 bits with its alpha.
            TIEBitmap shown;
            ASSERT_TRUE(IECopyAs24(b, shown));
            if (IEHasWritableAlpha(b)) {
                TIEBitmap* a = shown.AlphaChannel();
                for (int y = 0; y < H; ++y) {
                    std::ptrdiff_t step = 1;
                    const std::uint8_t* src = IEWritableAlphaRow(b, y, step);
                    for (int x = 0; x < W; ++x)
                        a->SetPixels_ie8(x, y, src[x * step]);
                }
            }
            const TPicture want = Picture(shown);
            EXPECT_EQ(Picture(r->bmp), want);
            if (!(h.Depth == 16 && interlaced)) { // libpng's own fault there
                const auto ref = ReferenceDecode(png);
                ASSERT_TRUE(ref);
                EXPECT_EQ(*ref, want);
            }
        }
}

// 16 bits: ie16g samples whole, and 8-bit greys widened so that white is
// 65535; ie16g asked at 8 bits keeps the high bytes.
TEST(PNGWriter, SixteenBitGrey)
{
    TIEBitmap g16(W, H, ie16g);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            g16.SetPixels_ie16g(x, y, std::uint16_t(Noise(x, y, 0, 16)));
    TIOParams p;
    p.BitsPerSample = 16;
    p.SamplesPerPixel = 1;
    Bytes png;
    auto r = WriteAndRead(g16, p, png, true);
    ASSERT_FALSE(r->aborted);
    ASSERT_EQ(r->bmp.PixelFormat(), ie16g);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            ASSERT_EQ(r->bmp.Pixels_ie16g(x, y), g16.Pixels_ie16g(x, y));

    p.BitsPerSample = 8;
    r = WriteAndRead(g16, p, png, true);
    ASSERT_EQ(Ihdr(png).Depth, 8);
    ASSERT_EQ(r->bmp.PixelFormat(), ie8g);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            ASSERT_EQ(r->bmp.Pixels_ie8(x, y), g16.Pixels_ie16g(x, y) >> 8);

    TIEBitmap grey;
    Make24(grey, kGrey);
    grey.SetPixels_ie24RGB(0, 0, TRGB{255, 255, 255});
    p.BitsPerSample = 16;
    r = WriteAndRead(grey, p, png, true);
    ASSERT_EQ(r->bmp.PixelFormat(), ie16g);
    EXPECT_EQ(r->bmp.Pixels_ie16g(0, 0), 65535);
    EXPECT_EQ(r->bmp.Pixels_ie16g(5, 3), grey.Pixels_ie24RGB(5, 3).r * 257);
}

// One sample a pixel with transparency: a palette whose entry 0 is the
// background and the only transparent one. Pixels below the threshold take
// it; the others keep their colour, whatever buffer they came from.
TEST(PNGWriter, TransparencyAtOneSample)
{
    struct Case {
        const char* what;
        std::function<void(TIEBitmap&)> make;
        int bps;
        std::size_t plteEntries; // 0: not checked
    } cases[] = {
        {"ie24RGB of 200 colours", [](TIEBitmap& b) { Make24(b, kFew); }, 8, 0},
        {"ie24RGB of 20 colours at 16 bits", [](TIEBitmap& b) { Make24(b, kFew, 20); }, 16, 21},
        {"ie24RGB grey", [](TIEBitmap& b) { Make24(b, kGrey); }, 8, 0},
        {"ie8g", [](TIEBitmap& b) { MakePalette(b, GreyEntry); b.SetPixelFormat(ie8g); }, 8, 0},
        {"ie8p of 256 colours", [](TIEBitmap& b) { MakePalette(b, ColourEntry); }, 8, 0},
        {"ie16g", [](TIEBitmap& b) { MakePalette(b, GreyEntry); b.SetPixelFormat(ie8g); b.SetPixelFormat(ie16g); }, 16, 0},
        // One bit has no room for the transparent entry: the two colours
        // sit beside it in an 8-bit palette (a transparent GIF read at 1 bit).
        {"two colours at 1 bit", [](TIEBitmap& b) { Make24(b, kTwo); }, 1, 3},
        {"ie1g at 1 bit", [](TIEBitmap& b) { Make24(b, kBlackWhite); b.SetPixelFormat(ie1g); }, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIEBitmap b;
        c.make(b);
        AddAlpha(b);
        TIOParams p;
        p.BitsPerSample = c.bps;
        p.SamplesPerPixel = 1;
        p.PNG_Background = CreateRGB(1, 2, 3);
        Bytes png;
        auto r = WriteAndRead(b, p, png);
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(Ihdr(png).ColorType, 3);
        EXPECT_EQ(Ihdr(png).Depth, 8);
        const auto cs = Chunks(png);
        const TChunk* plte = FindChunk(cs, "PLTE");
        const TChunk* trns = FindChunk(cs, "tRNS");
        ASSERT_TRUE(plte && trns);
        EXPECT_EQ(trns->Data, Bytes{0});
        EXPECT_EQ(Bytes(plte->Data.begin(), plte->Data.begin() + 3), (Bytes{1, 2, 3}));
        if (c.plteEntries) {
            EXPECT_EQ(plte->Data.size(), 3 * c.plteEntries);
        }
        TIEBitmap shown;
        ASSERT_TRUE(IECopyAs24(b, shown));
        shown.ReplaceAlphaChannel(std::make_unique<TIEBitmap>(*b.AlphaChannel()));
        const TPicture want = Thresholded(Picture(shown));
        if (b.PixelFormat() == ie8p) {
            // All 256 entries are in use: entry 0's colour gives way to its
            // nearest, and every other pixel keeps its colour.
            const TPicture got = Picture(r->bmp);
            int moved = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const std::size_t i = std::size_t(y * W + x) * 4;
                    ASSERT_EQ(got.BGRA[i + 3], want.BGRA[i + 3]);
                    if (want.BGRA[i + 3] && !std::equal(&got.BGRA[i], &got.BGRA[i] + 3, &want.BGRA[i])) {
                        EXPECT_EQ(b.Pixels_ie8(x, y), 0);
                        ++moved;
                    }
                }
            EXPECT_LT(moved, 20);
        } else {
            ExpectSameVisible(Picture(r->bmp), want);
        }
        // bKGD names the transparent entry.
        const TChunk* bkgd = FindChunk(cs, "bKGD");
        ASSERT_TRUE(bkgd);
        EXPECT_EQ(bkgd->Data, Bytes{0});
        EXPECT_EQ(r->params.PNG_Background, CreateRGB(1, 2, 3));
    }
}

// The record's header values: pHYs from the resolution, bKGD from
// PNG_Background in the file's terms, and BitsPerSample normalised.
TEST(PNGWriter, HeaderChunks)
{
    TIEBitmap b;
    Make24(b, kNoise);
    TIOParams p;
    p.SetDpiX(72);
    p.SetDpiY(150);
    p.PNG_Background = CreateRGB(200, 100, 50);
    Bytes png;
    auto r = WriteAndRead(b, p, png);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.DpiX(), 72);
    EXPECT_EQ(r->params.DpiY(), 150);
    EXPECT_EQ(r->params.PNG_Background, CreateRGB(200, 100, 50));
    const auto cs = Chunks(png);
    ASSERT_TRUE(FindChunk(cs, "pHYs"));
    EXPECT_EQ(BE32(FindChunk(cs, "pHYs")->Data.data()), 2835u);

    // Grey: the background's grey level at the file's depth.
    TIEBitmap g;
    Make24(g, kGrey);
    p.SamplesPerPixel = 1;
    p.BitsPerSample = 16;
    p.PNG_Background = CreateRGB(255, 255, 255);
    ASSERT_TRUE(WriteBytes(g, p));
    const auto gc = Chunks(*WriteBytes(g, p));
    EXPECT_EQ(FindChunk(gc, "bKGD")->Data, (Bytes{0xFF, 0xFF}));

    // Palette without transparency: the nearest entry.
    TIEBitmap pal;
    MakePalette(pal, ColourEntry);
    p.BitsPerSample = 8;
    p.PNG_Background = ColourEntry(77);
    const auto pc = Chunks(*WriteBytes(pal, p));
    EXPECT_EQ(FindChunk(pc, "bKGD")->Data, Bytes{77});

    // Depths one sample cannot have become 8; 9 bits and more become 16.
    for (auto [asked, written] : {std::pair{2, 8}, {4, 8}, {12, 16}, {32, 16}}) {
        p.BitsPerSample = asked;
        ASSERT_TRUE(WriteBytes(g, p));
        EXPECT_EQ(p.BitsPerSample, written);
    }
}

// Text pairs: as many as both lists have; Latin-1 texts as tEXt, others as
// iTXt; a keyword PNG cannot hold leaves its pair out rather than failing
// the save. Read back they are the same UTF-8 strings.
TEST(PNGWriter, TextPairs)
{
    TIEBitmap b;
    Make24(b, kNoise);
    TIOParams p;
    p.PNG_TextKeys = {"Title", "Author", "", "  spaced", "Comment", "Extra"};
    p.PNG_TextValues = {"Caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "no key", "bad key", "plain"};
    Bytes png;
    auto r = WriteAndRead(b, p, png);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.PNG_TextKeys, (TStringList{"Title", "Author", "Comment"}));
    EXPECT_EQ(r->params.PNG_TextValues, (TStringList{"Caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "plain"}));
    const auto cs = Chunks(png);
    EXPECT_EQ(std::count_if(cs.begin(), cs.end(), [](const TChunk& c) { return c.Type == "tEXt"; }), 2);
    EXPECT_EQ(std::count_if(cs.begin(), cs.end(), [](const TChunk& c) { return c.Type == "iTXt"; }), 1);
    // Stored Latin-1 in the file.
    EXPECT_EQ(FindChunk(cs, "tEXt")->Data, TextChunk("Title", "Caf\xE9"));
}

// Every filter choice and the zlib level: each file decodes to the same
// picture; the filter bytes of the rows are the ones asked for; a higher
// level makes a smaller file of a compressible picture.
TEST(PNGWriter, FiltersAndCompression)
{
    TIEBitmap b;
    Make24(b, kGrey);
    TIOParams p;
    const struct {
        TIOPNGFilter filter;
        int rowFilter; // -1: any
    } filters[] = {{ioPNG_FILTER_NONE, 0}, {ioPNG_FILTER_SUB, 1}, {ioPNG_FILTER_UP, 2},
                   {ioPNG_FILTER_AVG, 3},  {ioPNG_FILTER_PAETH, 4}, {ioPNG_FILTER_ALL, -1}};
    const TPicture want = Picture(b);
    for (const auto& f : filters) {
        p.PNG_Filter = f.filter;
        Bytes png;
        auto r = WriteAndRead(b, p, png);
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(Picture(r->bmp), want);
        Bytes z;
        for (const TChunk& c : Chunks(png))
            if (c.Type == "IDAT")
                z.insert(z.end(), c.Data.begin(), c.Data.end());
        Bytes raw(std::size_t(H) * (1 + W * 3));
        uLongf n = uLongf(raw.size());
        ASSERT_EQ(uncompress(raw.data(), &n, z.data(), uLong(z.size())), Z_OK);
        ASSERT_EQ(n, raw.size());
        // The first row has no row above: libpng may use SUB for UP there,
        // and NONE for AVG and PAETH's equivalents; the others follow the ask.
        for (int y = 1; y < H && f.rowFilter >= 0; ++y)
            EXPECT_EQ(raw[std::size_t(y) * (1 + W * 3)], f.rowFilter) << "row " << y;
    }
    TIEBitmap two;
    Make24(two, kTwo);
    p.PNG_Filter = ioPNG_FILTER_NONE;
    p.PNG_Compression = 0;
    const auto stored = WriteBytes(two, p);
    p.PNG_Compression = 9;
    const auto packed = WriteBytes(two, p);
    ASSERT_TRUE(stored && packed);
    EXPECT_GT(stored->size(), std::size_t(H) * (1 + W * 3));
    EXPECT_LT(packed->size(), stored->size() / 2);
    EXPECT_EQ(Picture(ReadBytes(*stored)->bmp), Picture(two));
}

namespace {

// A stream that takes Limit bytes and then refuses to write.
class TFullStream : public TStream {
public:
    explicit TFullStream(std::int64_t Limit) : fLimit(Limit) {}
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void*, std::int64_t Count) override
    {
        const std::int64_t n = std::max<std::int64_t>(0, std::min(Count, fLimit - fPos));
        fPos += n;
        return n;
    }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override
    {
        if (Origin == soBeginning)
            fPos = Offset;
        else if (Origin == soCurrent)
            fPos += Offset;
        return fPos;
    }

private:
    std::int64_t fLimit, fPos = 0;
};

} // namespace

// Failures are the abort flag, never an exception: an empty buffer, a
// stream that fills up (at once, or in the middle of the image data), a
// cancelled write.
TEST(PNGWriter, FailuresAbort)
{
    TIEBitmap empty;
    TIOParams p;
    EXPECT_FALSE(WriteBytes(empty, p));

    TIEBitmap b;
    Make24(b, kNoise);
    for (std::int64_t limit : {0, 20, 100, 1000}) {
        TFullStream s(limit);
        bool aborted = false;
        TProgressRec prog;
        prog.Aborting = &aborted;
        EXPECT_NO_THROW(WritePngStream(s, b, p, prog));
        EXPECT_TRUE(aborted) << limit;
    }

    for (bool interlaced : {false, true}) {
        p.PNG_Interlaced = interlaced;
        EXPECT_FALSE(WriteBytes(b, p, 5));
        EXPECT_TRUE(WriteBytes(b, p));
    }
}

// The writer leaves the caller's buffer as it was, alpha included.
TEST(PNGWriter, BufferUnchanged)
{
    TIEBitmap b;
    Make24(b, kFew);
    AddAlpha(b);
    const TPicture before = Picture(b);
    for (auto [bps, spp] : {std::pair{8, 3}, {8, 1}, {1, 1}, {16, 1}}) {
        TIOParams p;
        p.BitsPerSample = bps;
        p.SamplesPerPixel = spp;
        ASSERT_TRUE(WriteBytes(b, p));
        EXPECT_EQ(b.PixelFormat(), ie24RGB);
        EXPECT_EQ(Picture(b), before);
    }
}

// A palette image whose opaque pixels use all 256 entries, with
// transparency: one entry has to give way to the transparent one. Entry 0's
// pixels take the nearest other entry (the first on ties); all others keep
// their index's colour.
TEST(PNGWriter, FullPaletteWithTransparency)
{
    TIEBitmap b(256, 2, ie8p);
    for (int i = 0; i < 256; ++i)
        b.SetPalette(i, ColourEntry(i));
    b.SetPalette(200, ColourEntry(0)); // entry 0's twin, the nearest by far
    TIEBitmap* a = b.AlphaChannel();
    for (int x = 0; x < 256; ++x) {
        b.SetPixels_ie8(x, 0, std::uint8_t(x));
        b.SetPixels_ie8(x, 1, std::uint8_t(x));
        a->SetPixels_ie8(x, 1, 0);
    }
    TIOParams p;
    p.SamplesPerPixel = 1;
    auto r = ReadBytes(*WriteBytes(b, p));
    ASSERT_FALSE(r->aborted);
    TIEBitmap* ra = r->bmp.AlphaChannelOpt();
    ASSERT_TRUE(ra);
    for (int x = 0; x < 256; ++x) {
        EXPECT_EQ(r->bmp.Pixels_ie24RGB(x, 0), ColourEntry(x == 200 ? 0 : x)) << x;
        EXPECT_EQ(ra->Pixels_ie8(x, 0), 255);
        EXPECT_EQ(ra->Pixels_ie8(x, 1), 0);
    }
}

// More colours than a palette holds, at one sample a pixel (4 bits asked):
// an 8-bit palette of 256 colours from the quantiser, every pixel near its
// own colour.
TEST(PNGWriter, ManyColoursAtOneSample)
{
    TIEBitmap b(64, 48, ie24RGB);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            b.SetPixels_ie24RGB(x, y, TRGB{std::uint8_t(x * 4), std::uint8_t(y * 5), std::uint8_t((x + y) * 2)});
    TIOParams p;
    p.BitsPerSample = 4;
    p.SamplesPerPixel = 1;
    Bytes png;
    auto r = WriteAndRead(b, p, png);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(Ihdr(png).ColorType, 3);
    EXPECT_EQ(Ihdr(png).Depth, 8);
    EXPECT_EQ(FindChunk(Chunks(png), "PLTE")->Data.size(), 256u * 3);
    double error = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const TRGB a = b.Pixels_ie24RGB(x, y), c = r->bmp.Pixels_ie24RGB(x, y);
            error += std::abs(a.r - c.r) + std::abs(a.g - c.g) + std::abs(a.b - c.b);
        }
    EXPECT_LT(error / (64 * 48 * 3), 8.0);
}
