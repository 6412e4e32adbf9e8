// The writers' shared pixel helpers: which alpha a writer may read, the
// merge onto a background colour and the exact two-colour reduction.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "imaging/IEWriterHelpers.h"
#include "imaging/TIEBitmap.h"

namespace {

// An odd width: the 1-bit rows have padding bits after the last pixel.
constexpr int W = 13, H = 3;

void Paint(TIEBitmap& b, const std::vector<TRGB>& colours)
{
    ASSERT_TRUE(b.Allocate(W, H, ie24RGB));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            b.SetPixels_ie24RGB(x, y, colours[std::size_t(x + y) % colours.size()]);
}

std::string Name(TRGB c)
{
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

} // namespace

TEST(IEWriterHelpers, ExactTwoColourReduction)
{
    const TRGB light{200, 220, 240}, dark{10, 0, 90}, red{0, 0, 230};
    struct Case {
        const char* what;
        std::vector<TRGB> colours; // in order of appearance
        TIEPixelFormat format;     // the source is converted to it first
        TRGB entry0, entry1;
    };
    const Case cases[] = {
        {"two colours, the lighter first", {light, dark}, ie24RGB, dark, light},
        {"two colours, the darker first", {dark, light}, ie24RGB, dark, light},
        {"one colour", {red}, ie24RGB, red, red},
        {"two colours in a palette buffer", {light, dark}, ie8p, dark, light},
        {"two colours with alpha in the pixels", {light, dark}, ie32RGB, dark, light},
        {"two greys", {TRGB{200, 200, 200}, TRGB{40, 40, 40}}, ie8g, TRGB{40, 40, 40}, TRGB{200, 200, 200}},
        {"two colours in 48 bits", {light, dark}, ie48RGB, dark, light},
        {"three colours: converted, black and white", {light, dark, red}, ie24RGB, TRGB{0, 0, 0}, TRGB{255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIEBitmap src;
        Paint(src, c.colours);
        if (c.format != ie24RGB)
            src.SetPixelFormat(c.format);
        TIEBitmap one;
        TRGB pal[2];
        ASSERT_TRUE(IEReduceToBilevel(src, one, pal));
        ASSERT_EQ(one.PixelFormat(), ie1g);
        ASSERT_EQ(one.Width(), W);
        ASSERT_EQ(one.Height(), H);
        EXPECT_EQ(pal[0], c.entry0) << Name(pal[0]);
        EXPECT_EQ(pal[1], c.entry1) << Name(pal[1]);
        if (c.colours.size() > 2)
            continue;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x)
                ASSERT_EQ(pal[one.Pixels_ie1g(x, y)], src.Pixels(x, y)) << x << "," << y;
            EXPECT_EQ(one.Scanline(y)[1] & 0x07, 0) << "padding bits clear";
        }
    }
}

TEST(IEWriterHelpers, EqualGreyLevelsKeepTheFirstColourSeen)
{
    // Same grey level (R x 21 + G x 71 + B x 8) div 100, different colours.
    const TRGB a{0, 100, 0}, b{0, 100, 1};
    TIEBitmap src;
    Paint(src, {b, a});
    TIEBitmap one;
    TRGB pal[2];
    ASSERT_TRUE(IEReduceToBilevel(src, one, pal));
    EXPECT_EQ(pal[0], b);
    EXPECT_EQ(pal[1], a);
}

TEST(IEWriterHelpers, MergeOntoBackground)
{
    TIEBitmap src(4, 1, ie24RGB);
    for (int x = 0; x < 4; ++x)
        src.SetPixels_ie24RGB(x, 0, TRGB{0, 100, 200});
    const std::uint8_t alpha[4] = {0, 255, 128, 51};
    TIEBitmap* a = src.AlphaChannel();
    for (int x = 0; x < 4; ++x)
        a->Scanline(0)[x] = alpha[x];

    TIEBitmap white;
    ASSERT_TRUE(IECopyMergedOntoBackground(src, white, IEWhiteBackground));
    EXPECT_EQ(white.PixelFormat(), ie24RGB);
    EXPECT_EQ(white.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(white.Pixels_ie24RGB(0, 0), (TRGB{255, 255, 255}));
    EXPECT_EQ(white.Pixels_ie24RGB(1, 0), (TRGB{0, 100, 200}));
    // (c x a + 255 x (255 - a) + 127) div 255
    EXPECT_EQ(white.Pixels_ie24RGB(2, 0), (TRGB{127, 177, 227}));
    EXPECT_EQ(white.Pixels_ie24RGB(3, 0), (TRGB{204, 224, 244}));

    TIEBitmap onBlue;
    ASSERT_TRUE(IECopyMergedOntoBackground(src, onBlue, TRGB{255, 0, 0}));
    EXPECT_EQ(onBlue.Pixels_ie24RGB(0, 0), (TRGB{255, 0, 0}));
    EXPECT_EQ(onBlue.Pixels_ie24RGB(2, 0), (TRGB{127, 50, 100}));
    EXPECT_EQ(src.AlphaChannelOpt()->Scanline(0)[2], 128) << "the source keeps its alpha";

    // The same from alpha kept in the fourth bytes of ie32RGB pixels.
    TIEBitmap rgba(4, 1, ie32RGB);
    rgba.SetAlphaLocation(iaRGBA);
    for (int x = 0; x < 4; ++x)
        rgba.SetPixels_ie32RGB(x, 0, TRGBA{0, 100, 200, alpha[x]});
    TIEBitmap flat;
    ASSERT_TRUE(IECopyMergedOntoBackground(rgba, flat, IEWhiteBackground));
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(flat.Pixels_ie24RGB(x, 0), white.Pixels_ie24RGB(x, 0)) << x;
}

// An alpha channel of another size is not the image's alpha: no writer
// reads it, and the copy is the picture as it is.
TEST(IEWriterHelpers, AlphaOfAnotherSizeIsNotWritable)
{
    TIEBitmap src(4, 2, ie24RGB, 0.0);
    // Only a caller resizing the alpha buffer itself can leave one of
    // another size: the buffer refuses such a replacement.
    src.AlphaChannel()->Allocate(2, 1, ie8g, 0.0);
    EXPECT_EQ(IEWritableAlpha(src), nullptr);
    EXPECT_FALSE(IEHasWritableAlpha(src));
    std::ptrdiff_t step = 0;
    EXPECT_EQ(IEWritableAlphaRow(src, 1, step), nullptr);
    TIEBitmap copy;
    ASSERT_TRUE(IECopyMergedOntoBackground(src, copy, IEWhiteBackground));
    EXPECT_EQ(copy.Pixels_ie24RGB(3, 1), (TRGB{0, 0, 0}));

    src.ReplaceAlphaChannel(std::make_unique<TIEBitmap>(4, 2, ie8g, 0.0));
    EXPECT_NE(IEWritableAlpha(src), nullptr);
    EXPECT_TRUE(IEHasWritableAlpha(src));
}
