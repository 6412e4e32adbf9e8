// The icon and cursor reader over icons built here field by field: every
// depth with its AND mask, the background of transparent pixels, native
// pixel formats, 256-pixel entries, PNG images, hot spots, resources, and
// the faults: indices out of range, directories that lie, files cut at
// every byte, cancelled reads.

#include <gtest/gtest.h>

#include <string>

#include "IcoTestUtil.h"
#include "codecs/png/png.h"
#include "imaging/IEGlobalSettings.h"

using namespace icotest;

namespace {

constexpr TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};

bool AndAt(int x, int y) { return (x + y) % 3 == 0; }

// A 5 x 3 image at Bits (odd width: the 4-bit rows end in half a byte, the
// 1-bit and mask rows in padding), transparent where AndAt says.
TImageSpec Pattern(int Bits, bool BlackWhite = true)
{
    TImageSpec s;
    s.Width = 5;
    s.Height = 3;
    s.Bits = Bits;
    if (Bits == 1)
        s.Palette = BlackWhite ? std::vector<TRGB>{kBlack, kWhite} : std::vector<TRGB>{{10, 20, 200}, {200, 30, 40}};
    else if (Bits <= 8)
        for (int i = 0; i < (1 << Bits); ++i)
            s.Palette.push_back(TRGB{std::uint8_t(i * 7), std::uint8_t(255 - i), std::uint8_t(i * 13 + 5)});
    for (int y = 0; y < s.Height; ++y)
        for (int x = 0; x < s.Width; ++x) {
            s.And.push_back(AndAt(x, y));
            switch (Bits) {
            case 1: s.Pixels.push_back(std::uint8_t((x * 3 + y) % 2)); break;
            case 4: s.Pixels.push_back(std::uint8_t((x + 5 * y) % 16)); break;
            case 8: s.Pixels.push_back(std::uint8_t(x * 37 + y * 11)); break;
            case 16: {
                const unsigned v = ((x * 7) & 31) << 10 | ((y * 9) & 31) << 5 | ((x + y + 29) & 31);
                s.Pixels.insert(s.Pixels.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
                break;
            }
            default: {
                const TRGB c = Noise(x, y, Bits);
                s.Pixels.insert(s.Pixels.end(), {c.b, c.g, c.r});
                if (Bits == 32)
                    s.Pixels.push_back(std::uint8_t(40 * x + 60 * y + 1));
            }
            }
        }
    return s;
}

std::uint8_t Widen5(unsigned v) { return std::uint8_t(v << 3 | v >> 2); }

// What a pixel of Pattern(Bits) is, read without native formats, with
// transparent pixels of palette images showing Background.
TRGBA8 Expected(const TImageSpec& s, int x, int y, TRGB Background)
{
    const std::size_t i = std::size_t(y * s.Width + x);
    const bool clear = AndAt(x, y);
    TRGB c{};
    std::uint8_t a = clear ? 0 : 255;
    switch (s.Bits) {
    case 1: {
        const bool bw = s.Palette[0] == kBlack && s.Palette[1] == kWhite;
        c = s.Palette[s.Pixels[i]];
        if (clear && bw)
            // The screen, or the screen inverted, against the background.
            c = Background == kWhite ? (s.Pixels[i] ? kBlack : kWhite) : c;
        else if (clear)
            c = Background;
        break;
    }
    case 4:
    case 8:
        c = clear ? Background : s.Palette[s.Pixels[i]];
        break;
    case 16: {
        const unsigned v = unsigned(s.Pixels[2 * i] | s.Pixels[2 * i + 1] << 8);
        c = TRGB{Widen5(v & 31), Widen5((v >> 5) & 31), Widen5((v >> 10) & 31)};
        break;
    }
    default: {
        const std::size_t bpp = std::size_t(s.Bits / 8);
        c = TRGB{s.Pixels[i * bpp], s.Pixels[i * bpp + 1], s.Pixels[i * bpp + 2]};
        if (s.Bits == 32)
            a = s.Pixels[i * bpp + 3];
    }
    }
    return TRGBA8{c.r, c.g, c.b, a};
}

std::vector<TRGBA8> ExpectedPicture(const TImageSpec& s, TRGB Background)
{
    std::vector<TRGBA8> v;
    for (int y = 0; y < s.Height; ++y)
        for (int x = 0; x < s.Width; ++x)
            v.push_back(Expected(s, x, y, Background));
    return v;
}

// An icon of an RGBA PNG of W x H, written by our PNG codec.
Bytes PngOf(int W, int H)
{
    TIEBitmap b(W, H, ie24RGB);
    TIEBitmap* a = b.AlphaChannel();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            b.SetPixels_ie24RGB(x, y, Noise(x, y, 99));
            a->SetPixels_ie8(x, y, std::uint8_t(x * 9 + y));
        }
    TIOParams p;
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 4;
    TMemoryStream s;
    bool aborted = false;
    TProgressRec prog;
    prog.Aborting = &aborted;
    WritePngStream(s, b, p, prog);
    EXPECT_FALSE(aborted);
    Bytes out(std::size_t(s.Size()));
    s.SetPosition(0);
    s.ReadBuffer(out.data(), std::int64_t(out.size()));
    return out;
}

// Whether the buffer is still the 2 x 2 one a test put there.
void ExpectUntouched(TReadResult& r)
{
    EXPECT_EQ(r.bmp.Width(), 2);
    EXPECT_EQ(r.bmp.Height(), 2);
    EXPECT_EQ(r.bmp.PixelFormat(), ie8g);
    EXPECT_FALSE(r.mask);
}

// Reads with a 2 x 2 ie8g buffer in place, so that a test can tell that a
// failed read left it alone.
std::unique_ptr<TReadResult> ReadOver(const Bytes& b, TReadOptions o = {})
{
    auto r = std::make_unique<TReadResult>();
    r->bmp.Allocate(2, 2, ie8g);
    TIOParams& p = r->params;
    p.NativePixelFormat = o.Native;
    p.SetImageIndex(o.Index);
    TIEMemStream s(b.data(), std::int64_t(b.size()));
    TProgressRec prog;
    prog.Aborting = &r->aborted;
    TIcoReadOptions ro;
    ro.ParamsOnly = o.ParamsOnly;
    if (o.Cursor)
        ReadCurStream(s, r->bmp, p, prog, r->mask, ro);
    else
        ReadIcoStream(s, r->bmp, p, prog, r->mask, ro);
    return r;
}

} // namespace

// Every depth, on an odd width, with its AND mask: colours from the palette
// or the rows, transparency from the mask (at 32 bits from the alpha bytes,
// the mask then ignored), transparent palette pixels in the background
// colour, for white (the default) and black backgrounds.
TEST(IcoReader, EveryDepthWithItsMask)
{
    const struct {
        const char* what;
        int bits;
        bool blackWhite;
        TIEPixelFormat format;
        int bps, spp;
    } cases[] = {
        {"1 bit, black and white", 1, true, ie1g, 1, 1},
        {"1 bit, two colours", 1, false, ie24RGB, 1, 1},
        {"4 bits", 4, true, ie24RGB, 4, 1},
        {"8 bits", 8, true, ie24RGB, 8, 1},
        {"16 bits", 16, true, ie24RGB, 8, 3},
        {"24 bits", 24, true, ie24RGB, 8, 3},
        {"32 bits", 32, true, ie24RGB, 8, 4},
    };
    for (const auto& c : cases)
        for (TRGB bg : {kWhite, kBlack}) {
            SCOPED_TRACE(std::string(c.what) + (bg == kWhite ? ", white" : ", black"));
            const TImageSpec spec = Pattern(c.bits, c.blackWhite);
            TReadOptions o;
            o.Background = bg;
            auto r = ReadBytes(MakeIco({spec}), o);
            ASSERT_FALSE(r->aborted);
            EXPECT_EQ(r->bmp.PixelFormat(), c.format);
            EXPECT_EQ(r->params.Width(), 5);
            EXPECT_EQ(r->params.Height(), 3);
            EXPECT_EQ(r->params.BitsPerSample, c.bps);
            EXPECT_EQ(r->params.SamplesPerPixel, c.spp);
            EXPECT_EQ(r->params.ImageCount(), 1);
            EXPECT_EQ(r->params.ICO_Format, ieifICO);
            EXPECT_EQ(r->params.ColorMapCount(), c.bits <= 8 ? 1 << c.bits : 0);
            ASSERT_TRUE(r->mask);
            const std::vector<TRGBA8> got = Picture(*r), want = ExpectedPicture(spec, bg);
            // A transparent pixel's colour counts where the background
            // decides it; at 24 and 32 bits only the visible ones count.
            if (c.bits <= 8)
                EXPECT_EQ(got, want);
            else
                EXPECT_EQ(Visible(got), Visible(want));
        }
}

// A 32-bit image whose alpha bytes are all 0 is an old writer's padding: the
// AND mask gives the transparency (here a border), and without a mask the
// image is opaque rather than invisible. A fully opaque result hands back
// no mask at all.
TEST(IcoReader, ThirtyTwoBitsWithoutAlphaTakeTheMask)
{
    TImageSpec s;
    s.Width = s.Height = 6;
    s.Bits = 32;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            const TRGB c = Noise(x, y, 5);
            s.Pixels.insert(s.Pixels.end(), {c.b, c.g, c.r, 0});
            s.And.push_back(x == 0 || y == 0 || x == 5 || y == 5);
        }
    auto r = ReadBytes(MakeIco({s}));
    ASSERT_FALSE(r->aborted);
    ASSERT_TRUE(r->mask);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(r->mask->GetPixel(x, y), s.And[std::size_t(y * 6 + x)] ? 0 : 255) << x << "," << y;

    s.WithMask = false;
    r = ReadBytes(MakeIco({s}));
    ASSERT_FALSE(r->aborted);
    EXPECT_FALSE(r->mask);
    EXPECT_EQ(r->bmp.Pixels_ie24RGB(3, 2), Noise(3, 2, 5));

    // Without a mask a 24-bit image is opaque too, and so is a palette one.
    for (int bits : {8, 24}) {
        TImageSpec p = Pattern(bits);
        p.WithMask = false;
        r = ReadBytes(MakeIco({p}));
        ASSERT_FALSE(r->aborted) << bits;
        EXPECT_FALSE(r->mask) << bits;
    }
}

// NativePixelFormat keeps palette images as they are stored: 1 bit in ie1g,
// 4 and 8 bits in ie8p with the file's palette; transparent pixels keep
// their index and are transparent in the mask.
TEST(IcoReader, NativePixelFormats)
{
    for (int bits : {1, 4, 8}) {
        SCOPED_TRACE(bits);
        const TImageSpec spec = Pattern(bits, false);
        TReadOptions o;
        o.Native = true;
        auto r = ReadBytes(MakeIco({spec}), o);
        ASSERT_FALSE(r->aborted);
        ASSERT_TRUE(r->mask);
        TIEBitmap& b = r->bmp;
        ASSERT_EQ(b.PixelFormat(), bits == 1 ? ie1g : ie8p);
        if (bits > 1) {
            EXPECT_EQ(b.PaletteUsed(), 1 << bits);
        }
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) {
                const int idx = spec.Pixels[std::size_t(y * 5 + x)];
                if (bits == 1) {
                    // Colour bits the background does not touch: it is white,
                    // but the palette is not black and white.
                    EXPECT_EQ(b.Pixels_ie1g(x, y), idx == 1) << x << "," << y;
                } else {
                    EXPECT_EQ(b.Pixels_ie8(x, y), idx) << x << "," << y;
                    EXPECT_EQ(b.Palette(idx), spec.Palette[std::size_t(idx)]);
                }
                EXPECT_EQ(r->mask->GetPixel(x, y), AndAt(x, y) ? 0 : 255);
            }
    }
}

// The size is the bitmap header's: an entry of 0 x 0 with a header of
// 256 x 512 is 256 x 256, listed as such; a directory that names another
// size than the header is overruled.
TEST(IcoReader, TheHeaderGivesTheSize)
{
    TImageSpec big;
    big.Width = big.Height = 256;
    big.Bits = 32;
    big.Pixels.assign(256 * 256 * 4, 200);
    TImageSpec wrong = Pattern(8);
    wrong.DirWidth = 16;
    wrong.DirHeight = 32;
    const Bytes ico = MakeIco({big, wrong});
    ASSERT_EQ(ico[6], 0);
    ASSERT_EQ(ico[7], 0);

    auto r = ReadBytes(ico);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.Width(), 256);
    EXPECT_EQ(r->bmp.Height(), 256);
    EXPECT_EQ(r->params.ICO_Sizes[0], (TIOICOSize{256, 256}));
    EXPECT_EQ(r->params.ICO_BitCount[0], 32);
    EXPECT_EQ(r->params.ICO_Sizes[1], (TIOICOSize{16, 32}));

    TReadOptions o;
    o.Index = 1;
    r = ReadBytes(ico, o);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.Width(), 5);
    EXPECT_EQ(r->bmp.Height(), 3);
}

// The palette is as long as ColorsUsed says (when it is at most 2^bits) and
// starts after the info header, whatever its length (here a version 5
// header); a header bit count of 0 takes the entry's.
TEST(IcoReader, PaletteLengthAndHeaderLayout)
{
    TImageSpec s = Pattern(8);
    s.Palette.resize(40);
    s.ColorsUsed = 40;
    for (std::uint8_t& p : s.Pixels)
        p %= 40;
    s.InfoSize = 124;
    s.HeaderBits = 0;
    auto r = ReadBytes(MakeIco({s}));
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.BitsPerSample, 8);
    EXPECT_EQ(r->params.ColorMapCount(), 40);
    EXPECT_EQ(Picture(*r), ExpectedPicture(s, kWhite));

    // No depth in the header, the entry or its colour count: unreadable.
    s.BitCount = 0;
    s.ColorCount = 0;
    r = ReadBytes(MakeIco({s}));
    EXPECT_TRUE(r->aborted);
}

// PNG images, in icons and cursors, go through the PNG codec: their own
// alpha, the directory's count and sizes, ICO_Format ieifPNG.
TEST(IcoReader, PngImages)
{
    TImageSpec bmpImage = Pattern(24);
    TImageSpec png;
    png.Width = png.Height = 32;
    png.Bits = 32;
    png.Png = PngOf(32, 32);
    png.Planes = 7; // a cursor's hot spot
    png.BitCount = 9;
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        TReadOptions o;
        o.Cursor = type == 2;
        o.Index = 1;
        auto r = ReadBytes(MakeIco({bmpImage, png}, type), o);
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->params.ImageCount(), 2);
        EXPECT_EQ(r->bmp.Width(), 32);
        ASSERT_NE(r->bmp.AlphaChannelOpt(), nullptr);
        EXPECT_EQ(r->bmp.AlphaChannelOpt()->Pixels_ie8(3, 4), 3 * 9 + 4);
        EXPECT_EQ(r->bmp.Pixels_ie24RGB(5, 6), Noise(5, 6, 99));
        if (type == 1) {
            EXPECT_EQ(r->params.ICO_Format, ieifPNG);
            EXPECT_EQ(r->params.ICO_Sizes[1], (TIOICOSize{32, 32}));
        } else {
            EXPECT_EQ(r->params.CUR_XHotSpot, 7);
            EXPECT_EQ(r->params.CUR_YHotSpot, 9);
        }
        o.ParamsOnly = true;
        r = ReadBytes(MakeIco({bmpImage, png}, type), o);
        ASSERT_FALSE(r->aborted);
        EXPECT_TRUE(r->bmp.IsEmpty());
        EXPECT_EQ(r->params.Width(), 32);
        EXPECT_EQ(r->params.SamplesPerPixel, 4);
    }
}

// A cursor reads like an icon, with the hot spot of its entry, the cursor
// background and the icon's depth fields (32 bits as 8 x 4). An icon
// directory read as a cursor has its hot spot at 0, 0.
TEST(IcoReader, CursorsAndHotSpots)
{
    TImageSpec a = Pattern(4), b = Pattern(32);
    a.Planes = 3;
    a.BitCount = 1; // the hot spot, not a depth
    b.Planes = 11;
    b.BitCount = 12;
    const Bytes cur = MakeIco({a, b}, 2);
    TReadOptions o;
    o.Cursor = true;
    o.Background = TRGB{1, 2, 3};
    auto r = ReadBytes(cur, o);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.CUR_XHotSpot, 3);
    EXPECT_EQ(r->params.CUR_YHotSpot, 1);
    EXPECT_EQ(r->params.ImageCount(), 2);
    EXPECT_EQ(r->params.BitsPerSample, 4);
    EXPECT_EQ(Picture(*r), ExpectedPicture(a, TRGB{1, 2, 3}));

    o.Index = 1;
    r = ReadBytes(cur, o);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.CUR_XHotSpot, 11);
    EXPECT_EQ(r->params.CUR_YHotSpot, 12);
    EXPECT_EQ(r->params.BitsPerSample, 8);
    EXPECT_EQ(r->params.SamplesPerPixel, 4);

    r = ReadBytes(MakeIco({b}, 1), TReadOptions{.Cursor = true});
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.CUR_XHotSpot, 0);
    EXPECT_EQ(r->params.CUR_YHotSpot, 0);
}

// Resources have no directory: the bitmap comes first (for a cursor after a
// 4-byte hot spot). A .ico file that is a bitmap file loads as a bitmap.
TEST(IcoReader, ResourcesAndBitmapFiles)
{
    const TImageSpec s = Pattern(8);
    const Bytes image = ImageBytes(s);
    TReadOptions o;
    o.Resource = true;
    auto r = ReadBytes(image, o);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(Picture(*r), ExpectedPicture(s, kWhite));
    EXPECT_EQ(r->params.ICO_Sizes[0], (TIOICOSize{5, 3}));
    EXPECT_EQ(r->params.ImageIndex(), 0);

    Bytes cursor = {4, 0, 2, 0};
    cursor.insert(cursor.end(), image.begin(), image.end());
    o.Cursor = true;
    r = ReadBytes(cursor, o);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.CUR_XHotSpot, 4);
    EXPECT_EQ(r->params.CUR_YHotSpot, 2);
    EXPECT_EQ(Picture(*r), ExpectedPicture(s, kWhite));

    // A 2 x 1 24-bit bitmap file.
    Bytes bmpFile = {'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0};
    bmpFile.resize(54, 0);
    bmpFile.insert(bmpFile.end(), {1, 2, 3, 4, 5, 6, 0, 0});
    r = ReadBytes(bmpFile);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.Width(), 2);
    EXPECT_EQ(r->bmp.Pixels_ie24RGB(1, 0), (TRGB{4, 5, 6}));
}

// The record lists every image of the directory, past the 32 the lists
// once held: its size (0 read as 256) and its depth (the bit count, else
// the colour count's bits, else 24).
TEST(IcoReader, TheRecordListsEveryImage)
{
    std::vector<TImageSpec> images;
    for (int i = 0; i < 40; ++i) {
        TImageSpec s;
        s.Width = 1 + i;
        s.Height = 2 + i;
        s.Bits = 24;
        s.Pixels.assign(std::size_t(s.Width * s.Height * 3), std::uint8_t(i));
        s.BitCount = i % 3 == 0 ? 24 : 0;
        s.ColorCount = i % 3 == 1 ? 255 : 0;
        images.push_back(s);
    }
    TReadOptions o;
    o.Index = 39;
    auto r = ReadBytes(MakeIco(images), o);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.ImageCount(), 40);
    EXPECT_EQ(r->bmp.Width(), 40);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r->params.ICO_Sizes[i], (TIOICOSize{1 + i, 2 + i}));
        EXPECT_EQ(r->params.ICO_BitCount[i], i % 3 == 1 ? 8 : 24);
    }
    EXPECT_EQ(r->params.ICO_Sizes[40], (TIOICOSize{0, 0}));
}

// An index outside the directory fails, for icons and cursors alike, and
// leaves the buffer alone.
TEST(IcoReader, IndexOutOfRangeFails)
{
    const Bytes ico = MakeIco({Pattern(8), Pattern(24), Pattern(32)});
    const Bytes cur = MakeIco({Pattern(8), Pattern(24), Pattern(32)}, 2);
    for (int index : {3, 5, -1})
        for (bool cursor : {false, true}) {
            SCOPED_TRACE(std::to_string(index) + (cursor ? " cursor" : " icon"));
            auto r = ReadOver(cursor ? cur : ico, TReadOptions{.Cursor = cursor, .Index = index});
            EXPECT_TRUE(r->aborted);
            ExpectUntouched(*r);
        }
}

// A directory that lies fails as a whole before anything is allocated,
// also when the lie is in an entry that was not asked for; header-only
// reads fail alike. An entry that understates its byte count is no lie
// that matters: the image is read from its offset on.
TEST(IcoReader, DirectoryLiesFail)
{
    const Bytes good = MakeIco({Pattern(8), Pattern(32)});
    const std::size_t e0 = 6, e1 = 22;
    const std::uint32_t size1 = Get(good, e1 + 8, 4), off1 = Get(good, e1 + 12, 4);
    const struct {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        int bytes;
    } lies[] = {
        {"reserved word not 0", 0, 1, 2},
        {"type 3", 2, 3, 2},
        {"no entries", 4, 0, 2},
        {"more entries than the file has room for", 4, 5000, 2},
        {"offset past the end", e1 + 12, std::uint32_t(good.size()) + 1, 4},
        {"size past the end", e1 + 8, size1 + 1, 4},
        {"size and offset wrapping around", e1 + 8, 0xFFFFFFFFu - off1 + 2, 4},
        {"size of 0", e0 + 8, 0, 4},
        {"offset inside the directory", e0 + 12, 30, 4},
        {"offset 0", e1 + 12, 0, 4},
        {"non-square with a reserved byte", e1 + 1, 9, 1},
    };
    for (const auto& l : lies)
        for (bool headerOnly : {false, true}) {
            SCOPED_TRACE(std::string(l.what) + (headerOnly ? ", header only" : ""));
            Bytes b = good;
            if (std::string(l.what) == "non-square with a reserved byte")
                b[e1 + 3] = 1;
            Put(b, l.at, l.value, l.bytes);
            auto r = ReadOver(b, TReadOptions{.ParamsOnly = headerOnly});
            EXPECT_TRUE(r->aborted);
            ExpectUntouched(*r);
        }

    Bytes understated = good;
    Put(understated, e0 + 8, 8, 4);
    auto r = ReadBytes(understated);
    EXPECT_FALSE(r->aborted);
    EXPECT_EQ(Picture(*r), ExpectedPicture(Pattern(8), kWhite));
}

// Pixel limits and bitmap headers that cannot be decoded fail before the
// buffer is allocated; a header-only read still describes what the header
// says.
TEST(IcoReader, HeadersThatCannotBeDecodedFail)
{
    const struct {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        int bytes;
        bool headerOnlyOk;
    } faults[] = {
        {"compressed", 16, 1, 4, true},
        {"2 bits", 14, 2, 2, true},
        {"OS/2 header", 0, 12, 4, false},
        {"header size past the data", 0, 100000, 4, false},
        {"negative width", 4, 0xFFFFFFFBu, 4, false},
        {"negative height", 8, 0xFFFFFFFAu, 4, true},
        {"height of one row (no image rows)", 8, 1, 4, false},
        {"more rows than the data", 8, 400, 4, true},
    };
    const Bytes good = MakeIco({Pattern(8)});
    const std::size_t bmp = Get(good, 18, 4);
    for (const auto& f : faults)
        for (bool headerOnly : {false, true}) {
            SCOPED_TRACE(std::string(f.what) + (headerOnly ? ", header only" : ""));
            Bytes b = good;
            Put(b, bmp + f.at, f.value, f.bytes);
            auto r = ReadOver(b, TReadOptions{.ParamsOnly = headerOnly});
            EXPECT_EQ(r->aborted, !(headerOnly && f.headerOnlyOk));
            ExpectUntouched(*r);
        }

    // More pixels than the global limit.
    const std::int64_t limit = IEGlobalSettings().MaxImagePixels;
    IEGlobalSettings().MaxImagePixels = 14;
    auto r = ReadOver(good);
    IEGlobalSettings().MaxImagePixels = limit;
    EXPECT_TRUE(r->aborted);
    ExpectUntouched(*r);
}

// Every proper prefix of an icon fails, whatever its images (palette,
// true colour, PNG), before anything is allocated: a cut file always leaves
// an entry pointing past its end.
TEST(IcoReader, TruncatedAtEveryByteFails)
{
    TImageSpec png;
    png.Width = png.Height = 6;
    png.Bits = 32;
    png.Png = PngOf(6, 6);
    for (int type : {1, 2}) {
        const Bytes full = MakeIco({Pattern(1), Pattern(4), Pattern(8), Pattern(24), Pattern(32), png}, type);
        for (int index : {0, 5})
            for (std::size_t n = 0; n < full.size(); ++n) {
                auto r = ReadBytes(std::span(full).first(n), TReadOptions{.Cursor = type == 2, .Index = index});
                ASSERT_TRUE(r->aborted) << "type " << type << ", image " << index << ", " << n << " bytes";
                ASSERT_TRUE(r->bmp.IsEmpty()) << n;
                ASSERT_FALSE(r->mask) << n;
            }
        EXPECT_FALSE(ReadBytes(full, TReadOptions{.Cursor = type == 2, .Index = 5})->aborted);
    }
}

// A read the progress event cancels stops between rows, fails and hands
// back no mask; the event is called once a row.
TEST(IcoReader, CancelledReadStops)
{
    TImageSpec s = Pattern(24);
    s.Height = 40;
    s.Pixels.resize(std::size_t(5 * 40 * 3), 7);
    s.And.resize(5 * 40, true);
    const Bytes ico = MakeIco({s});
    auto all = ReadBytes(ico);
    ASSERT_FALSE(all->aborted);
    EXPECT_EQ(all->steps, 40);

    auto r = ReadBytes(ico, TReadOptions{.CancelAt = 3});
    EXPECT_TRUE(r->aborted);
    EXPECT_EQ(r->steps, 4);
    EXPECT_FALSE(r->mask);
}

// A header-only read describes what a load finds and allocates nothing.
TEST(IcoReader, HeaderOnlyAgreesWithALoad)
{
    const Bytes ico = MakeIco({Pattern(1), Pattern(4), Pattern(8), Pattern(16), Pattern(24), Pattern(32)});
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        auto load = ReadBytes(ico, TReadOptions{.Index = i});
        auto head = ReadBytes(ico, TReadOptions{.ParamsOnly = true, .Index = i});
        ASSERT_FALSE(load->aborted);
        ASSERT_FALSE(head->aborted);
        EXPECT_TRUE(head->bmp.IsEmpty());
        EXPECT_FALSE(head->mask);
        EXPECT_EQ(head->params.Width(), load->params.Width());
        EXPECT_EQ(head->params.Height(), load->params.Height());
        EXPECT_EQ(head->params.BitsPerSample, load->params.BitsPerSample);
        EXPECT_EQ(head->params.SamplesPerPixel, load->params.SamplesPerPixel);
        EXPECT_EQ(head->params.ImageCount(), 6);
        EXPECT_EQ(head->params.DpiX(), load->params.DpiX());
        EXPECT_TRUE(head->params.ICO_Sizes == load->params.ICO_Sizes);
    }
}
