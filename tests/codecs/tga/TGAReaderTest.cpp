// The TGA reader on small files spelled out here: every type and depth,
// colour maps, the origin bits, transparency, run-length packets across rows
// and past the image, the extension area, faults, truncation at every byte,
// cancellation and the limits checked before allocation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "TgaTestFiles.h"
#include "imaging/IEGlobalSettings.h"
#include "io/TImageIO.h"

using namespace pxtest;

namespace {

constexpr int W = 13, H = 5;

int Five(int v)
{
    return int(std::lround(v * 255.0 / 31));
}

// The test's colour map entries and pixels.
TRGB MapColour(int i)
{
    return TRGB{std::uint8_t(i * 3 + 1), std::uint8_t(255 - i), std::uint8_t(i * 7 + 100)};
}

int Index(int x, int y, int Colours)
{
    return (x * 5 + y * 3 + x / 3) % Colours;
}

// One variant: the bytes of pixel (x, y) in the file and the colour (RGBA)
// the reader is to give it.
struct TVariant {
    const char* name;
    int type, depth, mapSize, alphaBits;
    TIEPixelFormat pf;
    int bitsPerSample, samples;
    bool mask; // a mask is handed back
};

// The pixel data of a variant in the file's order (rows bottom-up unless
// the descriptor says top-down, columns right to left when it says so),
// packed as the depth says.
TBytes PixelRows(const TVariant& v, int Descriptor)
{
    TBytes rows;
    const int kind = v.type & 7;
    for (int r = 0; r < H; ++r) {
        const int y = Descriptor & 0x20 ? r : H - 1 - r;
        TBytes line;
        TBytes bits(std::size_t((W * v.depth + 7) / 8), 0);
        for (int c = 0; c < W; ++c) {
            const int x = Descriptor & 0x10 ? W - 1 - c : c;
            const TRGB col = SourceColor(x, y, kTrueColor);
            const std::uint8_t a = SourceAlpha(x, y);
            if (v.depth < 8) {
                const int i = Index(x, y, 1 << v.depth);
                const int bit = c * v.depth;
                bits[std::size_t(bit / 8)] |= std::uint8_t(i << (8 - v.depth - bit % 8));
                continue;
            }
            switch (v.depth) {
            case 8:
                line.push_back(std::uint8_t(kind == 1 ? Index(x, y, 256) : col.g));
                break;
            case 15: case 16: {
                if (kind == 3) {
                    line.insert(line.end(), {col.g, a});
                    break;
                }
                const int p = (col.r >> 3) << 10 | (col.g >> 3) << 5 | col.b >> 3 | ((x + y) % 3 ? 0x8000 : 0);
                line.insert(line.end(), {std::uint8_t(p), std::uint8_t(p >> 8)});
                break;
            }
            case 24: line.insert(line.end(), {col.b, col.g, col.r}); break;
            default: line.insert(line.end(), {col.b, col.g, col.r, a}); break;
            }
        }
        const TBytes& out = v.depth < 8 ? bits : line;
        rows.insert(rows.end(), out.begin(), out.end());
    }
    return rows;
}

TRgba ExpectedPicture(const TVariant& v)
{
    TRgba r;
    r.w = W;
    r.h = H;
    const int kind = v.type & 7;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const TRGB c = SourceColor(x, y, kTrueColor);
            std::uint8_t px[4] = {c.r, c.g, c.b, 255};
            if (kind == 1) {
                const int i = Index(x, y, 1 << std::min(8, v.depth));
                const TRGB m = MapColour(i);
                if (v.mapSize <= 16)
                    px[0] = std::uint8_t(Five(m.r >> 3)), px[1] = std::uint8_t(Five(m.g >> 3)),
                    px[2] = std::uint8_t(Five(m.b >> 3));
                else
                    px[0] = m.r, px[1] = m.g, px[2] = m.b;
                if (v.mapSize == 32)
                    px[3] = std::uint8_t(i * 9);
            } else if (kind == 3) {
                int g = c.g;
                if (v.depth == 1)
                    g = Index(x, y, 2) * 255;
                else if (v.depth == 4)
                    g = Index(x, y, 16) * 17;
                px[0] = px[1] = px[2] = std::uint8_t(g);
                if (v.depth == 16)
                    px[3] = SourceAlpha(x, y);
            } else if (v.depth <= 16) {
                px[0] = std::uint8_t(Five(c.r >> 3)), px[1] = std::uint8_t(Five(c.g >> 3)), px[2] = std::uint8_t(Five(c.b >> 3));
                if (v.depth == 16 && v.alphaBits)
                    px[3] = (x + y) % 3 ? 255 : 0;
            } else if (v.depth == 32) {
                px[3] = SourceAlpha(x, y);
            }
            r.px.insert(r.px.end(), px, px + 4);
        }
    return r;
}

TBytes MapBytes(int Entries, int Size)
{
    TBytes m;
    for (int i = 0; i < Entries; ++i) {
        const TRGB c = MapColour(i);
        if (Size <= 16) {
            const int p = (c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3;
            m.insert(m.end(), {std::uint8_t(p), std::uint8_t(p >> 8)});
        } else {
            m.insert(m.end(), {c.b, c.g, c.r});
            if (Size == 32)
                m.push_back(std::uint8_t(i * 9));
        }
    }
    return m;
}

// Run-length packets over the whole image, not row by row, so that packets
// cross rows: runs of equal pixels, raw packets between them.
TBytes Packets(const TBytes& Pixels, int Bpp)
{
    const std::size_t n = Pixels.size() / std::size_t(Bpp), b = std::size_t(Bpp);
    auto same = [&](std::size_t i, std::size_t j) { return std::equal(&Pixels[i * b], &Pixels[i * b] + b, &Pixels[j * b]); };
    TBytes o;
    for (std::size_t i = 0; i < n;) {
        std::size_t run = 1;
        while (run < 128 && i + run < n && same(i, i + run))
            ++run;
        if (run > 1) {
            o.push_back(std::uint8_t(0x80 | (run - 1)));
            o.insert(o.end(), &Pixels[i * b], &Pixels[i * b] + b);
        } else {
            std::size_t j = i + 1;
            while (j < n && j - i < 128 && !(j + 1 < n && same(j, j + 1)))
                ++j;
            o.push_back(std::uint8_t(j - i - 1));
            o.insert(o.end(), &Pixels[i * b], &Pixels[j * b]);
            run = j - i;
        }
        i += run;
    }
    return o;
}

// The file of a variant: rows bottom-up unless the descriptor says
// otherwise, mirrored for right to left.
TTgaFile VariantFile(const TVariant& v, int Descriptor = 0)
{
    TTgaFile f;
    f.Type = v.type;
    f.Width = W;
    f.Height = H;
    f.Depth = v.depth;
    f.Descriptor = Descriptor | v.alphaBits;
    if ((v.type & 7) == 1) {
        f.MapType = 1;
        f.MapLength = 1 << std::min(8, v.depth);
        f.MapEntrySize = v.mapSize;
        f.Map = MapBytes(f.MapLength, v.mapSize);
    }
    const TBytes data = PixelRows(v, Descriptor);
    f.Data = v.type >= 9 ? Packets(data, (v.depth + 7) / 8) : data;
    return f;
}

const TVariant kVariants[] = {
    {"mapped 8 bits, 24-bit map", 1, 8, 24, 0, ie24RGB, 8, 1, false},
    {"mapped 8 bits, 32-bit map", 1, 8, 32, 0, ie24RGB, 8, 1, true},
    {"mapped 8 bits, 15-bit map", 1, 8, 15, 0, ie24RGB, 8, 1, false},
    {"mapped 8 bits, 16-bit map", 1, 8, 16, 0, ie24RGB, 8, 1, false},
    {"mapped 4 bits", 1, 4, 24, 0, ie24RGB, 4, 1, false},
    {"mapped 1 bit", 1, 1, 24, 0, ie24RGB, 1, 1, false},
    {"true colour 15 bits", 2, 15, 0, 0, ie24RGB, 5, 3, false},
    {"true colour 16 bits", 2, 16, 0, 0, ie24RGB, 5, 3, false},
    {"true colour 16 bits, attribute bit", 2, 16, 0, 1, ie24RGB, 5, 3, true},
    {"true colour 24 bits", 2, 24, 0, 0, ie24RGB, 8, 3, false},
    {"true colour 32 bits", 2, 32, 0, 8, ie24RGB, 8, 4, true},
    {"true colour 32 bits, no alpha bits", 2, 32, 0, 0, ie24RGB, 8, 4, true},
    {"grey 8 bits", 3, 8, 0, 0, ie24RGB, 8, 1, false},
    {"grey 4 bits", 3, 4, 0, 0, ie24RGB, 4, 1, false},
    {"grey 1 bit", 3, 1, 0, 0, ie1g, 1, 1, false},
    {"grey and alpha", 3, 16, 0, 8, ie24RGB, 8, 2, true},
    {"RLE mapped 8 bits", 9, 8, 24, 0, ie24RGB, 8, 1, false},
    {"RLE true colour 16 bits", 10, 16, 0, 1, ie24RGB, 5, 3, true},
    {"RLE true colour 24 bits", 10, 24, 0, 0, ie24RGB, 8, 3, false},
    {"RLE true colour 32 bits", 10, 32, 0, 8, ie24RGB, 8, 4, true},
    {"RLE grey 8 bits", 11, 8, 0, 0, ie24RGB, 8, 1, false},
    {"RLE grey and alpha", 11, 16, 0, 8, ie24RGB, 8, 2, true},
};

} // namespace

// Every type and depth, in each of the four orders of rows and columns: the
// same picture, the pixel format, what the record says, and the mask.
TEST(TGAReader, DecodesEveryTypeAndDepthInEveryOrder)
{
    for (const TVariant& v : kVariants)
        for (int order : {0x00, 0x10, 0x20, 0x30}) {
            SCOPED_TRACE(std::string(v.name) + ", descriptor " + std::to_string(order));
            auto r = ReadWith(TgaReader, VariantFile(v, order).Build());
            ASSERT_FALSE(r->aborted);
            EXPECT_EQ(r->bmp.PixelFormat(), v.pf);
            const TRgba want = v.mask ? ExpectedPicture(v) : ExpectedPicture(v).Opaque();
            const TRgba got = ToRgba(r->bmp, r->mask.get());
            EXPECT_EQ(got, want) << got.FirstDifference(want);
            EXPECT_EQ(bool(r->mask), v.mask);
            EXPECT_EQ(r->params.BitsPerSample, v.bitsPerSample);
            EXPECT_EQ(r->params.SamplesPerPixel, v.samples);
            EXPECT_EQ(r->params.TGA_Compressed, v.type >= 9);
            EXPECT_EQ(r->params.TGA_GrayLevel, (v.type & 7) == 3);
            EXPECT_EQ(r->params.ColorMapCount(), (v.type & 7) == 1 ? 1 << std::min(8, v.depth) : 0);
            EXPECT_EQ(r->params.ImageCount(), 1);
            EXPECT_EQ(r->params.DpiX(), 300);
        }
}

// A map may start past index 0 and hold fewer than 256 entries: the other
// indices read the default table. A map in a true-colour image is skipped;
// the map fields of a file without map are not looked at.
TEST(TGAReader, ColourMaps)
{
    TTgaFile f;
    f.Type = 1;
    f.MapType = 1;
    f.MapFirst = 40;
    f.MapLength = 16;
    f.MapEntrySize = 24;
    f.Map = MapBytes(16, 24);
    f.Width = 3;
    f.Depth = 8;
    f.Data = {40, 55, 56}; // the first entry, the last, one past the map
    auto r = ReadWith(TgaReader, f.Build());
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.Pixels_ie24RGB(0, 0), MapColour(0));
    EXPECT_EQ(r->bmp.Pixels_ie24RGB(1, 0), MapColour(15));
    // Default entry i: red 28 + 32 * (i div 32), green 28 + 32 * ((i div 4) mod 8), blue 60 + 64 * (i mod 4).
    EXPECT_EQ(r->bmp.Pixels_ie24RGB(2, 0), (TRGB{60, 28 + 32 * 6, 28 + 32}));
    EXPECT_EQ(r->params.ColorMapCount(), 56);
    EXPECT_EQ(r->params.ColorMap()[40], MapColour(0));

    TTgaFile unused = VariantFile({"", 2, 24, 0, 0, ie24RGB, 8, 3, false});
    unused.MapType = 1;
    unused.MapLength = 300;
    unused.MapEntrySize = 32;
    unused.Map = TBytes(1200, 0xAB);
    auto u = ReadWith(TgaReader, unused.Build());
    ASSERT_FALSE(u->aborted);
    EXPECT_EQ(ToRgba(u->bmp), SourceRgba(kTrueColor, false, W, H));

    TTgaFile none = VariantFile({"", 2, 24, 0, 0, ie24RGB, 8, 3, false});
    none.MapLength = 5000;
    none.MapEntrySize = 200;
    auto n = ReadWith(TgaReader, none.Build());
    ASSERT_FALSE(n->aborted);
    EXPECT_EQ(ToRgba(n->bmp), SourceRgba(kTrueColor, false, W, H));
}

// Transparency that is all 0 is padding and goes; all 255 stays, as an
// opaque channel; IgnoreAlpha asks for none.
TEST(TGAReader, AlphaAllZeroIsDroppedAllOpaqueKept)
{
    for (int a : {0, 255}) {
        SCOPED_TRACE(a);
        TTgaFile f;
        f.Width = 2;
        f.Depth = 32;
        f.Descriptor = 8;
        f.Data = {1, 2, 3, std::uint8_t(a), 4, 5, 6, std::uint8_t(a)};
        auto r = ReadWith(TgaReader, f.Build());
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(bool(r->mask), a == 255);
        EXPECT_EQ(r->bmp.Pixels_ie24RGB(1, 0), (TRGB{4, 5, 6}));

        TImageIO io;
        const TBytes b = f.Build();
        ASSERT_TRUE(io.LoadFromBuffer(b.data(), std::int64_t(b.size()), ioTGA));
        EXPECT_EQ(io.IEBitmap()->HasAlphaChannel(), a == 255);
    }
    const TVariant v{"", 2, 32, 0, 8, ie24RGB, 8, 4, true};
    auto ignored = ReadWith(
        [](TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& prog, std::unique_ptr<TIEMask>& m) {
            TTgaReadOptions o;
            o.IgnoreAlpha = true;
            ReadTgaStream(s, b, p, prog, m, o);
        },
        VariantFile(v).Build());
    ASSERT_FALSE(ignored->aborted);
    EXPECT_FALSE(ignored->mask);
}

// Packets go on from one row into the next; a packet that reaches past the
// last pixel is cut there, whatever it says, and writes nothing outside.
TEST(TGAReader, PacketsCrossRowsAndAreClippedAtTheEnd)
{
    TTgaFile f;
    f.Type = 10;
    f.Width = 3;
    f.Height = 2;
    f.Descriptor = 0x20;
    f.Data = {
        0x83, 1, 2, 3,                 // 4 pixels: row 0 and the first of row 1
        0x01, 4, 5, 6, 7, 8, 9,        // raw 2: the rest of row 1
        0xFF, 9, 9, 9,                 // 128 more: past the end
        0x7F, 1, 1, 1,                 // a raw packet past the end, cut short too
    };
    auto r = ReadWith(TgaReader, f.Build());
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.Pixels_ie24RGB(2, 0), (TRGB{1, 2, 3}));
    EXPECT_EQ(r->bmp.Pixels_ie24RGB(0, 1), (TRGB{1, 2, 3}));
    EXPECT_EQ(r->bmp.Pixels_ie24RGB(2, 1), (TRGB{7, 8, 9}));

    // The last packet of the image, far too long.
    TTgaFile g;
    g.Type = 11;
    g.Width = 2;
    g.Height = 2;
    g.Depth = 8;
    g.Data = {0x81, 50, 0xFF, 60};
    auto s = ReadWith(TgaReader, g.Build());
    ASSERT_FALSE(s->aborted);
    EXPECT_EQ(s->bmp.Pixels_ie24RGB(1, 0), (TRGB{60, 60, 60}));
}

// The extension area, when the footer points to it inside the file: names,
// date, key colour, aspect ratio and gamma; otherwise, and for an
// impossible date, the defaults.
TEST(TGAReader, ExtensionArea)
{
    TTgaFile f;
    f.Data = {1, 2, 3};
    f.Id = std::string("picture\0\0", 9);
    TTgaExtFields x;
    x.Author = "A. Painter";
    x.Job = "the job";
    x.Month = 7, x.Day = 14, x.Year = 1990, x.Hour = 13, x.Minute = 30, x.Second = 15;
    x.KeyR = 10, x.KeyG = 20, x.KeyB = 30;
    x.AspectNum = 3, x.AspectDen = 2, x.GammaNum = 18, x.GammaDen = 10;
    f.Ext = x;
    auto r = ReadWith(TgaReader, f.Build());
    ASSERT_FALSE(r->aborted);
    const TIOParams& p = r->params;
    EXPECT_EQ(p.TGA_Descriptor, "picture");
    EXPECT_EQ(p.TGA_Author, "A. Painter");
    EXPECT_EQ(p.TGA_ImageName, "the job");
    double date = 0;
    ASSERT_TRUE(TgaEncodeDate(1990, 7, 14, 13, 30, 15, date));
    EXPECT_DOUBLE_EQ(p.TGA_Date, date);
    EXPECT_NEAR(date, 33068 + (13 * 3600 + 30 * 60 + 15) / 86400.0, 1e-9); // days from 30 December 1899
    EXPECT_EQ(p.TGA_Background, (TRGB{30, 20, 10}));
    EXPECT_DOUBLE_EQ(p.TGA_AspectRatio, 1.5);
    EXPECT_DOUBLE_EQ(p.TGA_Gamma, 1.8);

    auto defaults = [](const TIOParams& q) {
        const std::time_t now = std::time(nullptr);
        std::tm t{};
        localtime_r(&now, &t);
        double today = 0;
        TgaEncodeDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, 0, 0, 0, today);
        EXPECT_TRUE(q.TGA_Author.empty());
        EXPECT_TRUE(q.TGA_ImageName.empty());
        EXPECT_NEAR(q.TGA_Date, today, 1.0);
        EXPECT_EQ(q.TGA_Background, (TRGB{0, 0, 0}));
        EXPECT_DOUBLE_EQ(q.TGA_AspectRatio, 1);
        EXPECT_DOUBLE_EQ(q.TGA_Gamma, 2.2);
    };
    TTgaFile plain;
    plain.Data = {1, 2, 3};
    defaults(ReadWith(TgaReader, plain.Build())->params);
    TTgaFile outside = f;
    outside.ExtOffset = 100000;
    auto o = ReadWith(TgaReader, outside.Build());
    ASSERT_FALSE(o->aborted);
    defaults(o->params);

    TTgaFile bad = f;
    bad.Ext->Month = 2, bad.Ext->Day = 30;
    auto b = ReadWith(TgaReader, bad.Build());
    EXPECT_EQ(b->params.TGA_Author, "A. Painter");
    EXPECT_GT(b->params.TGA_Date, date + 1000); // today, not 30 February
}

// Dates as days since 30 December 1899, the time of day the fraction, before
// that date counted back with the time taken away.
TEST(TGAReader, DatesAsDaysSince1899)
{
    double v = 0;
    ASSERT_TRUE(TgaEncodeDate(1899, 12, 30, 12, 0, 0, v));
    EXPECT_DOUBLE_EQ(v, 0.5);
    ASSERT_TRUE(TgaEncodeDate(1899, 12, 29, 6, 0, 0, v));
    EXPECT_DOUBLE_EQ(v, -1.25);
    EXPECT_FALSE(TgaEncodeDate(2001, 2, 29, 0, 0, 0, v));
    int y, mo, d, h, mi, s;
    TgaDecodeDate(-1.25, y, mo, d, h, mi, s);
    EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s}), (std::vector<int>{1899, 12, 29, 6, 0, 0}));
    ASSERT_TRUE(TgaEncodeDate(2024, 2, 29, 23, 59, 59, v));
    TgaDecodeDate(v, y, mo, d, h, mi, s);
    EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s}), (std::vector<int>{2024, 2, 29, 23, 59, 59}));
    TgaDecodeDate(std::nan(""), y, mo, d, h, mi, s);
    EXPECT_EQ(y, 0);
}

// Header faults and variants without decoder: Aborting, nothing allocated.
// A colour map whose first entry plus length passes index 255 is refused
// before anything is read of it.
TEST(TGAReader, RefusesBadHeaders)
{
    const TVariant mapped{"", 1, 8, 24, 0, ie24RGB, 8, 1, false};
    const TVariant rgb{"", 2, 24, 0, 0, ie24RGB, 8, 3, false};
    struct Case {
        const char* name;
        TVariant base;
        std::function<void(TTgaFile&)> change;
    };
    const Case cases[] = {
        {"no image data (type 0)", rgb, [](TTgaFile& f) { f.Type = 0; }},
        {"type 4", rgb, [](TTgaFile& f) { f.Type = 4; }},
        {"Huffman compressed (type 32)", rgb, [](TTgaFile& f) { f.Type = 32; }},
        {"colour map type 2", rgb, [](TTgaFile& f) { f.MapType = 2; }},
        {"width 0", rgb, [](TTgaFile& f) { f.Width = 0; }},
        {"height 0", rgb, [](TTgaFile& f) { f.Height = 0; }},
        {"12 bits true colour", rgb, [](TTgaFile& f) { f.Depth = 12; }},
        {"8 bits true colour", rgb, [](TTgaFile& f) { f.Depth = 8; }},
        {"mapped without map", mapped, [](TTgaFile& f) { f.MapType = 0; }},
        {"mapped 16-bit indices", mapped, [](TTgaFile& f) { f.Depth = 16; }},
        {"map of 8-bit entries", mapped, [](TTgaFile& f) { f.MapEntrySize = 8; }},
        {"map past index 255", mapped, [](TTgaFile& f) { f.MapFirst = 1; }},
        {"map far past index 255", mapped, [](TTgaFile& f) { f.MapFirst = 65000, f.MapLength = 1000; }},
        {"run-length 1-bit", {"", 11, 1, 0, 0, ie1g, 1, 1, false}, [](TTgaFile& f) { f.Type = 11; }},
        {"ID past the end", rgb, [](TTgaFile& f) { f.IdLength = 255, f.Data.resize(10); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTgaFile f = VariantFile(c.base);
        c.change(f);
        const TBytes b = f.Build();
        auto r = ReadWith(TgaReader, b);
        EXPECT_TRUE(r->aborted);
        EXPECT_TRUE(r->bmp.IsEmpty());
        EXPECT_TRUE(ReadWith(TgaHeaderReader, b)->aborted);
    }
    EXPECT_TRUE(ReadWith(TgaReader, TBytes(17, 0))->aborted);
}

// A header-only read fills the record and allocates nothing.
TEST(TGAReader, HeaderOnlyFillsTheRecord)
{
    TTgaFile f = VariantFile(kVariants[0]);
    f.XOrigin = 7;
    f.YOrigin = 9;
    auto r = ReadWith(TgaHeaderReader, f.Build());
    ASSERT_FALSE(r->aborted);
    EXPECT_TRUE(r->bmp.IsEmpty());
    EXPECT_EQ(r->params.Width(), W);
    EXPECT_EQ(r->params.Height(), H);
    EXPECT_EQ(r->params.OriginalHeight, H);
    EXPECT_EQ(r->params.TGA_XPos, 7);
    EXPECT_EQ(r->params.TGA_YPos, 9);
    EXPECT_EQ(r->params.ColorMapCount(), 256);
}

// A grey file read after a colour one, and a colour file after a grey one,
// say what they are: a record left saying grey would save the next colour
// image as grey.
TEST(TGAReader, GreyLevelSaidOfEveryFile)
{
    TIOParams p;
    const TVariant grey{"", 3, 8, 0, 0, ie24RGB, 8, 1, false}, rgb{"", 2, 24, 0, 0, ie24RGB, 8, 3, false};
    for (const TVariant* v : {&grey, &rgb, &grey}) {
        const TBytes b = VariantFile(*v).Build();
        TIEMemStream s(b.data(), std::int64_t(b.size()));
        TIEBitmap bmp;
        bool aborted = false;
        TProgressRec prog;
        prog.Aborting = &aborted;
        std::unique_ptr<TIEMask> m;
        ReadTgaStream(s, bmp, p, prog, m);
        ASSERT_FALSE(aborted);
        EXPECT_EQ(p.TGA_GrayLevel, v == &grey);
    }
}

// Sizes are checked before anything is allocated: the pixel limit, data
// short of an uncompressed image, and run-length data that could not fill
// the image even at 128 pixels a packet.
TEST(TGAReader, LimitsBeforeAllocation)
{
    const std::int64_t saved = IEGlobalSettings().MaxImagePixels;
    IEGlobalSettings().MaxImagePixels = W * H - 1;
    auto limited = ReadWith(TgaReader, VariantFile(kVariants[9]).Build());
    IEGlobalSettings().MaxImagePixels = saved;
    EXPECT_TRUE(limited->aborted);
    EXPECT_TRUE(limited->bmp.IsEmpty());

    TTgaFile bomb;
    bomb.Type = 10;
    bomb.Width = 65535;
    bomb.Height = 16000;
    bomb.Depth = 32;
    for (int i = 0; i < 100; ++i)
        bomb.Data.insert(bomb.Data.end(), {0xFF, 1, 2, 3, 4});
    auto r = ReadWith(TgaReader, bomb.Build());
    EXPECT_TRUE(r->aborted);
    EXPECT_TRUE(r->bmp.IsEmpty());
}

// Every prefix that cuts the pixels fails cleanly; one that keeps every
// pixel but cuts the extension area or the footer loads the whole picture,
// with the defaults of a file without extension.
TEST(TGAReader, TruncatedAtEveryByte)
{
    for (int k : {0, 9, 16, 19}) {
        const TVariant& v = kVariants[k];
        SCOPED_TRACE(v.name);
        TTgaFile f = VariantFile(v, 0x20);
        f.Id = "id";
        TTgaExtFields x;
        x.Author = "someone";
        f.Ext = x;
        const TBytes full = f.Build();
        const std::size_t pixelsEnd = 18 + f.Id.size() + f.Map.size() + f.Data.size();
        const TRgba want = v.mask ? ExpectedPicture(v) : ExpectedPicture(v).Opaque();
        for (std::size_t n = 0; n < full.size(); ++n) {
            auto r = ReadWith(TgaReader, std::span(full).first(n));
            if (n < pixelsEnd) {
                EXPECT_TRUE(r->aborted) << "prefix of " << n << " bytes";
                continue;
            }
            ASSERT_FALSE(r->aborted) << "prefix of " << n << " bytes";
            EXPECT_EQ(ToRgba(r->bmp, r->mask.get()), want) << "prefix of " << n << " bytes";
            EXPECT_TRUE(r->params.TGA_Author.empty());
        }
    }
}

// The progress event stops the read between rows: Aborting, one report per
// row before it, the rows not decoded black, no mask.
TEST(TGAReader, CancelledFromTheProgressEvent)
{
    const TVariant& v = kVariants[19]; // RLE 32 bits
    auto r = ReadWith(TgaReader, VariantFile(v, 0x20).Build(), 2);
    EXPECT_TRUE(r->aborted);
    EXPECT_EQ(r->steps, 3);
    EXPECT_FALSE(r->mask);
    ASSERT_EQ(r->bmp.Height(), H);
    EXPECT_EQ(r->bmp.Pixels_ie24RGB(3, 1), SourceColor(3, 1, kTrueColor));
    EXPECT_EQ(r->bmp.Pixels_ie24RGB(3, 2), (TRGB{0, 0, 0}));
    EXPECT_EQ(ReadWith(TgaReader, VariantFile(v).Build())->steps, H);
}

// Images large enough for the decoder's fast path, at each pixel size:
// packets across rows, runs from 1 to 128 pixels and raw packets of every
// length up to 128, a last packet far past the end; read whole, the same
// pixels; cut at many places, a clean failure.
TEST(TGAReader, LargeRunLengthImages)
{
    constexpr int BW = 301, BH = 37;
    // Runs of a length that changes along the image, some pixels alone.
    auto value = [](int i) {
        const int band = i / 97;
        return band % 3 == 0 ? i : band * 37;
    };
    for (int bpp : {1, 2, 3, 4}) {
        SCOPED_TRACE(std::to_string(bpp) + " bytes a pixel");
        TTgaFile f;
        f.Type = bpp == 1 ? 11 : 10;
        f.Depth = bpp == 2 ? 16 : bpp * 8;
        f.Width = BW;
        f.Height = BH;
        f.Descriptor = 0x20 | (bpp == 4 ? 8 : bpp == 2 ? 1 : 0);
        TBytes pixels;
        TRgba want;
        want.w = BW;
        want.h = BH;
        for (int i = 0; i < BW * BH; ++i) {
            const int v = value(i);
            const std::uint8_t a = std::uint8_t(v * 5 + 1), b = std::uint8_t(v), g = std::uint8_t(v * 3), r = std::uint8_t(v * 7);
            switch (bpp) {
            case 1:
                pixels.push_back(b);
                want.px.insert(want.px.end(), {b, b, b, 255});
                break;
            case 2: {
                const int p = (r >> 3) << 10 | (g >> 3) << 5 | b >> 3 | (v & 1) << 15;
                pixels.insert(pixels.end(), {std::uint8_t(p), std::uint8_t(p >> 8)});
                want.px.insert(want.px.end(), {std::uint8_t(Five(r >> 3)), std::uint8_t(Five(g >> 3)),
                                               std::uint8_t(Five(b >> 3)), std::uint8_t(v & 1 ? 255 : 0)});
                break;
            }
            case 3:
                pixels.insert(pixels.end(), {b, g, r});
                want.px.insert(want.px.end(), {r, g, b, 255});
                break;
            default:
                pixels.insert(pixels.end(), {b, g, r, a});
                want.px.insert(want.px.end(), {r, g, b, a});
                break;
            }
        }
        f.Data = Packets(pixels, bpp);
        // A run of 128 and a raw packet of 128 past the last pixel.
        f.Data.push_back(0xFF);
        f.Data.insert(f.Data.end(), std::size_t(bpp), 9);
        f.Data.push_back(0x7F);
        f.Data.insert(f.Data.end(), std::size_t(128 * bpp), 7);
        const TBytes file = f.Build();
        auto r = ReadWith(TgaReader, file);
        ASSERT_FALSE(r->aborted);
        const TRgba got = ToRgba(r->bmp, r->mask.get());
        EXPECT_EQ(got, want) << got.FirstDifference(want);

        const std::size_t pixelsEnd = 18 + Packets(pixels, bpp).size();
        for (std::size_t n = 18; n < pixelsEnd; n += 89)
            EXPECT_TRUE(ReadWith(TgaReader, std::span(file).first(n))->aborted) << n;
    }
}
