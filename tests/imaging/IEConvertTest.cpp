// Pixel-format conversion: every pair of formats on a small image with known
// pixels, the grey, luminance, window, two-colour and colour-space rules, and
// CheckFormat.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "imaging/IEColorConv.h"
#include "imaging/TIEBitmap.h"

namespace {

// The pair test runs over this list squared, 10 x 10 = 100 conversions, including each format to
// itself. A format added here is painted by the default branch of MakeSource unless it gets a case
// of its own.
const TIEPixelFormat kFormats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB};

// ie1g is left out although it holds no colour: its pixels are only black or white, so the pair
// test handles it by separate conditions.
bool IsGreyFormat(TIEPixelFormat pf) { return pf == ie8g || pf == ie16g || pf == ie32f; }

// Colours that survive every colour format (Lab keeps its a and b bytes in
// range for these), and their grey levels.
const TRGB kColours[] = {CreateRGB(180, 120, 90), CreateRGB(60, 90, 120), CreateRGB(128, 128, 128),
                         CreateRGB(250, 240, 230), CreateRGB(0, 0, 0), CreateRGB(255, 255, 255)};
// Must equal the number of entries in kColours, because MakeSource indexes that array with x and
// with kCount - 1 - x.
constexpr int kCount = 6;

// A 6 x 2 source in the format: row 0 holds the colours, row 1 the same
// reversed. Grey formats get the grey levels, 1-bit images black and white.
std::unique_ptr<TIEBitmap> MakeSource(TIEPixelFormat pf)
{
    auto b = std::make_unique<TIEBitmap>(kCount, 2, pf);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < kCount; ++x) {
            TRGB c = kColours[y == 0 ? x : kCount - 1 - x];
            // With the coefficients 21, 71 and 8 the six colours give 130, 86, 128, 241, 0 and
            // 255. The first is (3780 + 8520 + 720) div 100.
            std::uint8_t g = IEGrayLevel(c);
            switch (pf) {
            case ie1g: b->SetPixels_ie1g(x, y, g >= 128); break;
            case ie8p:
                // Each pixel gets a palette entry of its own, 0 to 11, so a colour that occurs in
                // both rows is stored twice. The index must fit in a byte.
                b->SetPalette(x + y * kCount, c);
                b->SetPixels_ie8(x, y, std::uint8_t(x + y * kCount));
                break;
            case ie8g: b->SetPixels_ie8(x, y, g); break;
            // Multiplying by 257 repeats the byte in both halves of the word and spans the full
            // range: 0 stays 0, 128 becomes 32896 and 255 becomes 65535.
            case ie16g: b->SetPixels_ie16g(x, y, std::uint16_t(g * 257)); break;
            case ie32f: b->SetPixels_ie32f(x, y, g / 255.0f); break;
            case ie48RGB:
                b->SetPixels_ie48RGB(x, y, TRGB48{std::uint16_t(c.r * 257), std::uint16_t(c.g * 257),
                                                  std::uint16_t(c.b * 257)});
                break;
            default: b->SetPixels(x, y, c); break;
            }
        }
    return b;
}

// The largest difference of the three channels. The bytes are promoted to int before the
// subtraction, so 10 - 250 is -240 and not a wrapped byte.
int Distance(TRGB a, TRGB b)
{
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

TEST(IEConvertTest, EveryPairOfFormatsKeepsTheImage)
{
    for (TIEPixelFormat from : kFormats)
        for (TIEPixelFormat to : kFormats) {
            SCOPED_TRACE(::testing::Message() << "from " << int(from) << " to " << int(to));
            auto src = MakeSource(from);
            // SetPixelFormat converts in place, so a second, untouched source is needed to compare
            // with. Reading it back in its own format keeps what that format already lost, such as
            // colour in ie8g, from counting as a conversion error.
            auto reference = MakeSource(from);
            // One marked alpha pixel away from the corners shows that the alpha channel outlives
            // each conversion, also the one to the same format.
            src->AlphaChannel()->SetPixels_ie8(2, 1, 77);
            src->SetPixelFormat(to);
            ASSERT_EQ(src->PixelFormat(), to);
            ASSERT_EQ(src->Width(), kCount);
            ASSERT_EQ(src->Height(), 2);
            ASSERT_NE(src->AlphaChannelOpt(), nullptr);
            EXPECT_EQ(src->AlphaChannelOpt()->Pixels_ie8(2, 1), 77);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < kCount; ++x) {
                    TRGB was = reference->Pixels(x, y), now = src->Pixels(x, y);
                    TRGB want = was;
                    int tolerance = 0;
                    if (to == ie1g) {
                        // Either two-colour rule keeps black and white apart on
                        // this image, whose average grey is near the middle.
                        std::uint8_t g = IEGrayLevel(was);
                        // Greys 130, 86 and 128 are skipped, as the two-colour rule decides them;
                        // 241, 0 and 255 are checked and must come out white, black and white.
                        if (g > 40 && g < 215)
                            continue;
                        std::uint8_t v = g >= 128 ? 255 : 0;
                        want = TRGB{v, v, v};
                    } else if (IsGreyFormat(to) && !IsGreyFormat(from) && from != ie1g) {
                        std::uint8_t g = IEGrayLevel(was);
                        want = TRGB{g, g, g};
                        tolerance = 1;
                    }
                    // The limits below only ever widen the tolerance, so a pair that meets several
                    // conditions gets the largest: Lab to ie32f is allowed 4, not 3.
                    if (to == ieCMYK || from == ieCMYK)
                        tolerance = std::max(tolerance, 2);
                    if (to == ieCIELab || from == ieCIELab)
                        tolerance = std::max(tolerance, 3);
                    // 16-bit and float grey come from fixed luminance weights,
                    // not the grey coefficients.
                    if ((to == ie16g || to == ie32f) && !IsGreyFormat(from) && from != ie1g)
                        tolerance = std::max(tolerance, 4);
                    EXPECT_LE(Distance(now, want), tolerance)
                        << "x=" << x << " y=" << y << " got " << int(now.r) << "," << int(now.g) << ","
                        << int(now.b) << " want " << int(want.r) << "," << int(want.g) << "," << int(want.b);
                }
        }
}

TEST(IEConvertTest, RedBecomesTheDocumentedGreyLevels)
{
    // A new red pixel for each target, so that no result has passed through an earlier conversion.
    auto convert = [](TIEPixelFormat to) {
        auto b = std::make_unique<TIEBitmap>(1, 1, ie24RGB);
        b->SetPixels_ie24RGB(0, 0, CreateRGB(255, 0, 0));
        b->SetPixelFormat(to);
        return b;
    };
    EXPECT_EQ(convert(ie8g)->Pixels_ie8(0, 0), 53);
    // About 0.212 of 65535, and not 53 x 257 = 13621: the 16-bit level is computed from the colour
    // itself, not widened from the 8-bit grey.
    EXPECT_EQ(convert(ie16g)->Pixels_ie16g(0, 0), 13893);
    EXPECT_FLOAT_EQ(convert(ie32f)->Pixels_ie32f(0, 0), 0.2126f);

    TIEBitmap w(1, 1, ie24RGB);
    w.SetPixels_ie24RGB(0, 0, CreateRGB(12, 34, 56));
    w.SetPixelFormat(ie48RGB);
    EXPECT_EQ(w.Pixels_ie48RGB(0, 0), (TRGB48{3084, 8738, 14392}));
    // Both bytes of 3084 (0x0C0C) are 12, so this tells the red word from the blue one, not the
    // byte order inside a word.
    const std::uint8_t* row = w.Scanline(0);
    EXPECT_EQ(row[0] | (row[1] << 8), 3084); // red word first
}

TEST(IEConvertTest, TwoColourRules)
{
    // A uniform colour equals its own average: all white under the threshold.
    TIEBitmap uniform(16, 16, ie24RGB, double(0x404040));
    // Grey 64 is below the middle, so a fixed threshold of 128 would turn the whole image black.
    // Equal to the average counts as white.
    uniform.SetPixelFormat(ie1g);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_TRUE(uniform.Pixels_ie1g(x, y));

    // Ordered: (0, 0) has threshold 0, so it is white from grey 4 on, and a
    // mid grey shows the matrix.
    for (int grey : {3, 4, 128}) {
        TIEBitmap b(8, 8, ie24RGB, double(grey | grey << 8 | grey << 16));
        b.SetDefaultDitherMethod(ieOrdered);
        b.SetPixelFormat(ie1g);
        // The cases fit v = grey / 4 with white where the matrix entry is below v: 3 gives 0 and 0
        // < 0 fails, while 4 gives 1 and 0 < 1 holds.
        EXPECT_EQ(b.Pixels_ie1g(0, 0), grey >= 4) << grey;
        if (grey == 128) {
            int white = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    white += b.Pixels_ie1g(x, y);
            EXPECT_EQ(white, 32); // v = 32: the 32 matrix entries below it
            EXPECT_TRUE(b.Pixels_ie1g(0, 0));
            EXPECT_FALSE(b.Pixels_ie1g(0, 1)); // D = 32 is not below 32
        }
    }

    // Error diffusion keeps the average: a 25 % grey gives about a quarter white.
    TIEBitmap quarter(64, 64, ie8g, 64);
    quarter.SetDefaultDitherMethod(ieDithering);
    quarter.SetPixelFormat(ie1g);
    int white = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            white += quarter.Pixels_ie1g(x, y);
    // 1024 white pixels, give or take 81. The exact share of level 64 is 64 / 255 of 4096, about
    // 1028.
    EXPECT_NEAR(white, 64 * 64 / 4, 64 * 64 / 50);
}

TEST(IEConvertTest, GreyWindowStretchesAndIsResetAfterwards)
{
    TIEBitmap b(4, 1, ie8g);
    const std::uint8_t levels[] = {100, 150, 200, 201};
    for (int x = 0; x < 4; ++x)
        b.SetPixels_ie8(x, 0, levels[x]);
    b.SetBlackValue(100);
    b.SetWhiteValue(200);
    b.SetPixelFormat(ie24RGB);
    EXPECT_EQ(b.Pixels_ie24RGB(0, 0).r, 0);
    // (150 - 100) x 255 / 100 = 127.5, rounded up. Level 201 below would give 257 and must stop at
    // 255 instead of wrapping round.
    EXPECT_EQ(b.Pixels_ie24RGB(1, 0).r, 128);
    EXPECT_EQ(b.Pixels_ie24RGB(2, 0).r, 255);
    EXPECT_EQ(b.Pixels_ie24RGB(3, 0).r, 255);
    // The window described the old levels; kept, it would no longer fit the stretched pixels.
    EXPECT_EQ(b.BlackValue(), 0);
    EXPECT_EQ(b.WhiteValue(), 0);
}

TEST(IEConvertTest, OneBitToLabMatchesTheBlackAndWhiteColourImage)
{
    // Ten pixels cross a byte boundary of the 1-bit row, and the step of 3 sets pixels 0, 3, 6 and
    // 9, the last one in the second byte.
    TIEBitmap bits(10, 1, ie1g, 0);
    TIEBitmap rgb(10, 1, ie24RGB, 0);
    for (int x = 0; x < 10; x += 3) {
        bits.SetPixels_ie1g(x, 0, true);
        rgb.SetPixels_ie24RGB(x, 0, CreateRGB(255, 255, 255));
    }
    bits.SetPixelFormat(ieCIELab);
    rgb.SetPixelFormat(ieCIELab);
    for (int x = 0; x < 10; ++x)
        EXPECT_EQ(bits.Pixels_ieCIELab(x, 0), rgb.Pixels_ieCIELab(x, 0)) << x;
}

TEST(IEConvertTest, AlphaInTheFourthBytesBecomesTheAlphaChannel)
{
    TIEBitmap b(3, 1, ie32RGB);
    b.SetAlphaLocation(iaRGBA);
    b.SetPixels_ie32RGB(1, 0, TRGBA{1, 2, 3, 40});
    // ie24RGB has no fourth byte, so the 40 has to move to a separate channel or it would be lost.
    b.SetPixelFormat(ie24RGB);
    ASSERT_NE(b.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(b.AlphaChannelOpt()->Pixels_ie8(1, 0), 40);
    EXPECT_EQ(b.Pixels_ie24RGB(1, 0), (TRGB{1, 2, 3}));
}

TEST(IEConvertTest, FloatPixelsOutsideTheRangeAreClamped)
{
    TIEBitmap b(4, 1, ie32f);
    // NaN fails every ordered comparison, so a plain range check can let it through, and
    // converting it to an integer is undefined in C++. The expected level is 0.
    b.SetPixels_ie32f(0, 0, std::numeric_limits<float>::quiet_NaN());
    b.SetPixels_ie32f(1, 0, std::numeric_limits<float>::infinity());
    b.SetPixels_ie32f(2, 0, -5.0f);
    b.SetPixels_ie32f(3, 0, 7.0f);
    // Copied before the conversion below replaces the float pixels, so that the 1-bit path starts
    // from the same extreme values.
    TIEBitmap copy(b);
    b.SetPixelFormat(ie8g);
    EXPECT_EQ(b.Pixels_ie8(0, 0), 0);
    EXPECT_EQ(b.Pixels_ie8(1, 0), 255);
    EXPECT_EQ(b.Pixels_ie8(2, 0), 0);
    EXPECT_EQ(b.Pixels_ie8(3, 0), 255);
    copy.SetDefaultDitherMethod(ieOrdered);
    copy.SetPixelFormat(ie1g); // through the 8-bit levels: no trap, no wild index
    EXPECT_TRUE(copy.Pixels_ie1g(3, 0));
}

TEST(IEConvertTest, SettingTheCurrentFormatChangesNothing)
{
    TIEBitmap b(3, 3, ie24RGB, double(0x123456));
    b.SetModified(false);
    std::uint8_t* before = b.Scanline(0);
    b.SetPixelFormat(ie24RGB);
    EXPECT_FALSE(b.Modified());
    // An unchanged row address shows that the pixels were not rebuilt into a new buffer, which
    // equal pixel values alone would not tell.
    EXPECT_EQ(b.Scanline(0), before);
}

TEST(IEConvertTest, CheckFormatPrefersTheTableThenScansDownwards)
{
    TIEBitmap bits(2, 2, ie1g, 0);
    // With false as the second argument the call only reports whether the format is in the set;
    // with true it may convert. The next checks depend on this order, since the bitmap is ie24RGB
    // from the converting call on.
    EXPECT_FALSE(bits.CheckFormat(TIEPixelFormats{ie24RGB}, false));
    EXPECT_EQ(bits.PixelFormat(), ie1g);
    EXPECT_TRUE(bits.CheckFormat(TIEPixelFormats{ie24RGB}, true));
    EXPECT_EQ(bits.PixelFormat(), ie24RGB);
    // An empty set accepts the current format, even without leave to convert.
    EXPECT_TRUE(bits.CheckFormat(TIEPixelFormats{}, false));
    EXPECT_TRUE(bits.CheckFormat(TIEPixelFormats{ie24RGB, ie8g}, false));

    TIEBitmap rgba(2, 2, ie32RGB);
    EXPECT_TRUE(rgba.CheckFormat(TIEPixelFormats{ie8p, ie16g}, true));
    EXPECT_EQ(rgba.PixelFormat(), ie16g);

    TIEBitmap grey(2, 2, ie8g);
    EXPECT_TRUE(grey.CheckFormat(TIEPixelFormats{ie48RGB, ie24RGB}, true));
    EXPECT_EQ(grey.PixelFormat(), ie24RGB); // ie24RGB comes before ie48RGB for grey
}

TEST(IEConvertTest, BitmapLocationConvertsInPlaceOrMovesOut)
{
    TIEBitmap b;
    // Set before Allocate, so that the pixels are created in the bitmap location from the start.
    b.SetLocation(ieTBitmap);
    ASSERT_TRUE(b.Allocate(4, 2, ie8g, 90));
    b.SetPixelFormat(ie24RGB);
    EXPECT_EQ(b.Location(), ieTBitmap);
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(b.VclBitmap()->BitsPerPixel(), 24);
    EXPECT_EQ(b.Pixels_ie24RGB(3, 1), CreateRGB(90, 90, 90));

    b.SetPixelFormat(ieCMYK); // not held by the bitmap location
    EXPECT_EQ(b.Location(), ieMemory);
    EXPECT_EQ(b.PixelFormat(), ieCMYK);

    // A caller's bitmap receives the converted pixels.
    TBitmap owned;
    // Declared before w, and so destroyed after it: w works on this very object, as the address
    // check below shows.
    owned.SetPixelFormat(pf24bit);
    owned.SetSize(2, 2);
    TIEBitmap w;
    w.EncapsulateTBitmap(&owned, true);
    w.SetPixels_ie24RGB(1, 1, CreateRGB(255, 255, 255));
    w.SetPixelFormat(ie8g);
    EXPECT_EQ(w.VclBitmap(), &owned);
    EXPECT_EQ(owned.BitsPerPixel(), 8);
    EXPECT_EQ(w.PixelFormat(), ie8g);
    // At one byte per pixel this is pixel (1, 1), painted white above. In the 24-bit layout the
    // same byte belonged to pixel 0 of the row.
    EXPECT_EQ(owned.ScanLine(1)[1], 255);
}

} // namespace
