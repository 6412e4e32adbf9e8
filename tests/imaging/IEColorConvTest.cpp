// Per-pixel colour conversions: platform colours, grey levels, the plain CMYK
// formulas and CIE Lab. Expected Lab bytes were worked out by hand from the
// sRGB / D65 formulas, independently of the code under test.
#include "imaging/IEColorConv.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "imaging/IEGlobalSettings.h"

namespace {

::testing::AssertionResult Near(TRGB actual, TRGB expected, int tolerance)
{
    if (std::abs(actual.r - expected.r) <= tolerance && std::abs(actual.g - expected.g) <= tolerance &&
        std::abs(actual.b - expected.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got (" << int(actual.r) << "," << int(actual.g) << "," << int(actual.b) << "), want ("
           << int(expected.r) << "," << int(expected.g) << "," << int(expected.b) << ") within "
           << tolerance;
}

TEST(IEColorConvTest, TColorAndTRGBSwapRedAndBlue)
{
    TRGB rgb = TColor2TRGB(0x00332211);
    EXPECT_EQ(rgb.r, 0x11);
    EXPECT_EQ(rgb.g, 0x22);
    EXPECT_EQ(rgb.b, 0x33);
    EXPECT_EQ(TRGB2TColor(rgb), 0x00332211u);
    EXPECT_EQ(TRGB2TColor(CreateRGB(255, 0, 0)), clRed);
    EXPECT_EQ(TColor2TRGB(clBlue), CreateRGB(0, 0, 255));
}

TEST(IEColorConvTest, SystemColoursAreResolvedBeforeTheSwap)
{
    // The highlight colour is not grey, so a swap forgotten on the resolved
    // value shows up.
    EXPECT_EQ(TColor2TRGB(clHighlight), CreateRGB(0, 120, 215));
    EXPECT_EQ(TColor2TRGB(clBtnFace), CreateRGB(240, 240, 240));
    EXPECT_EQ(TColor2TRGB(clWindow), CreateRGB(255, 255, 255));
    EXPECT_EQ(TColor2TRGB(clWindowText), CreateRGB(0, 0, 0));
}

TEST(IEColorConvTest, GrayLevelUsesTheGlobalCoefficients)
{
    EXPECT_EQ(IEGrayLevel(CreateRGB(100, 150, 200)), 143); // (2100 + 10650 + 1600) div 100
    EXPECT_EQ(IEGrayLevel(255, 255, 255), 255);

    TIEGlobalSettings& s = IEGlobalSettings();
    const int r = s.RedToGrayCoef, g = s.GreenToGrayCoef, b = s.BlueToGrayCoef;
    s.RedToGrayCoef = 30;
    s.GreenToGrayCoef = 59;
    s.BlueToGrayCoef = 11;
    int level = IEGrayLevel(100, 150, 200); // 14050 div 100
    s.RedToGrayCoef = r;
    s.GreenToGrayCoef = g;
    s.BlueToGrayCoef = b;
    EXPECT_EQ(level, 140);
}

TEST(IEColorConvTest, CMYKToRGBPlainFormula)
{
    struct Case {
        TCMYK cmyk;
        TRGB rgb;
    };
    const Case cases[] = {
        {{255, 255, 255, 255}, CreateRGB(255, 255, 255)},
        {{255, 128, 0, 255}, CreateRGB(255, 128, 0)},
        {{200, 100, 50, 128}, CreateRGB(100, 50, 25)}, // 25600/255, 12800/255, 6400/255 truncated
        {{255, 255, 255, 0}, CreateRGB(0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.cmyk.c) << "," << int(c.cmyk.m) << ","
                                          << int(c.cmyk.y) << "," << int(c.cmyk.k));
        EXPECT_EQ(IECMYK2RGB(c.cmyk), c.rgb);
    }
}

TEST(IEColorConvTest, RGBToCMYKPlainFormula)
{
    struct Case {
        TRGB rgb;
        TCMYK cmyk;
    };
    const Case cases[] = {
        {CreateRGB(0, 0, 0), {255, 255, 255, 0}},
        {CreateRGB(255, 255, 255), {255, 255, 255, 255}},
        {CreateRGB(255, 128, 0), {255, 128, 0, 255}},
        {CreateRGB(100, 50, 25), {255, 127, 63, 100}}, // 12750/100, 6375/100 truncated
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.rgb.r) << "," << int(c.rgb.g) << "," << int(c.rgb.b));
        EXPECT_EQ(IERGB2CMYK(c.rgb), c.cmyk);
    }
}

TEST(IEColorConvTest, RGBToLabKnownValues)
{
    struct Case {
        TRGB rgb;
        TCIELab lab;
    };
    const Case cases[] = {
        {CreateRGB(0, 0, 0), {0, 0, 0}},
        {CreateRGB(255, 0, 0), {135, 80, 67}},
        // b = -107.86 truncates toward zero.
        {CreateRGB(0, 0, 255), {82, 79, -107}},
        {CreateRGB(0, 255, 0), {223, -86, 83}},
        {CreateRGB(128, 128, 128), {136, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.rgb.r) << "," << int(c.rgb.g) << "," << int(c.rgb.b));
        TCIELab lab = IERGB2CIELab(c.rgb);
        EXPECT_EQ(int(lab.l), int(c.lab.l));
        EXPECT_EQ(int(lab.a), int(c.lab.a));
        EXPECT_EQ(int(lab.b), int(c.lab.b));
    }
}

TEST(IEColorConvTest, LabRoundTripStaysWithinTwoLevels)
{
    // Colours whose channels are either all moderate or saturated; a channel
    // near zero next to a bright one sits on the steep part of the sRGB curve,
    // where the truncated a/b bytes cannot promise two levels.
    const TRGB colours[] = {CreateRGB(255, 255, 255), CreateRGB(0, 0, 0),      CreateRGB(255, 0, 0),
                            CreateRGB(0, 255, 0),     CreateRGB(128, 128, 128), CreateRGB(90, 160, 200),
                            CreateRGB(200, 120, 40),  CreateRGB(180, 60, 90),  CreateRGB(10, 60, 20)};
    for (TRGB c : colours)
        EXPECT_TRUE(Near(IECIELab2RGB(IERGB2CIELab(c)), c, 2));
}

TEST(IEColorConvTest, LabToRGBClampsOutOfGamutValues)
{
    // Extreme a/b values lie outside sRGB: the linear blue of the first is
    // about 2.03 and its green negative; every channel must still be a byte.
    TRGB magenta = IECIELab2RGB(TCIELab{128, 127, -128});
    EXPECT_EQ(magenta.b, 255);
    EXPECT_EQ(magenta.g, 0);
    EXPECT_NEAR(magenta.r, 184, 1);
    TRGB dark = IECIELab2RGB(TCIELab{0, -128, 127});
    EXPECT_EQ(dark.r, 0);
    EXPECT_EQ(dark.b, 0);
}

} // namespace
