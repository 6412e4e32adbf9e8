#include "imaging/IEColorConv.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "imaging/IEGlobalSettings.h"

TRGB TColor2TRGB(TColor color)
{
    TColor c = ColorToRGB(color);
    return TRGB{std::uint8_t(c >> 16), std::uint8_t(c >> 8), std::uint8_t(c)};
}

TColor TRGB2TColor(TRGB rgb)
{
    return TColor(rgb.r) | (TColor(rgb.g) << 8) | (TColor(rgb.b) << 16);
}

std::uint8_t IEGrayLevel(int r, int g, int b)
{
    const TIEGlobalSettings& s = IEGlobalSettings();
    int v = (r * s.RedToGrayCoef + g * s.GreenToGrayCoef + b * s.BlueToGrayCoef) / 100;
    // Coefficients that do not sum to 100 could leave the byte range.
    return std::uint8_t(std::clamp(v, 0, 255));
}

std::uint8_t IEGrayLevel(TRGB rgb) { return IEGrayLevel(rgb.r, rgb.g, rgb.b); }

TRGB IECMYK2RGB(TCMYK p)
{
    return TRGB{std::uint8_t(p.y * p.k / 255), std::uint8_t(p.m * p.k / 255),
                std::uint8_t(p.c * p.k / 255)};
}

TCMYK IERGB2CMYK(TRGB p)
{
    int k = std::max({p.r, p.g, p.b});
    if (k == 0)
        return TCMYK{255, 255, 255, 0};
    return TCMYK{std::uint8_t(p.r * 255 / k), std::uint8_t(p.g * 255 / k),
                 std::uint8_t(p.b * 255 / k), std::uint8_t(k)};
}

namespace {

constexpr double kWhiteX = 0.95047, kWhiteY = 1.0, kWhiteZ = 1.08883;

double linearise(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double gammaEncode(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }
double labF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }
double labInvF(double f)
{
    double f3 = f * f * f;
    return f3 > 0.008856 ? f3 : (f - 16.0 / 116.0) / 7.787;
}

// Stores the low eight bits of a truncated value, as the Lab bytes require.
std::uint8_t lowByte(double v) { return std::uint8_t(static_cast<int>(v) & 0xFF); }

std::uint8_t toByte(double c)
{
    // NaN cannot arise from byte inputs, but clamp before converting anyway.
    double v = std::nearbyint(c * 255.0);
    if (!(v > 0))
        return 0;
    return v >= 255 ? 255 : std::uint8_t(v);
}

} // namespace

TCIELab IERGB2CIELab(TRGB p)
{
    // The linearised value of each of the 256 channel levels, computed once:
    // the same numbers as per pixel, without three pow calls a pixel.
    static const auto table = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; ++i)
            t[std::size_t(i)] = linearise(i / 255.0);
        return t;
    }();
    double r = table[p.r], g = table[p.g], b = table[p.b];
    double x = (0.412453 * r + 0.35758 * g + 0.180423 * b) / kWhiteX;
    double y = (0.212671 * r + 0.71516 * g + 0.072169 * b) / kWhiteY;
    double z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / kWhiteZ;
    double fx = labF(x), fy = labF(y), fz = labF(z);
    double L = y > 0.008856 ? 116.0 * fy - 16.0 : 903.3 * y;
    TCIELab out;
    out.l = lowByte(L * 2.55);
    out.a = std::int8_t(lowByte(500.0 * (fx - fy)));
    out.b = std::int8_t(lowByte(200.0 * (fy - fz)));
    return out;
}

TRGB IECIELab2RGB(TCIELab p)
{
    double L = p.l * 100.0 / 255.0;
    double fy = (L + 16.0) / 116.0;
    double fx = fy + p.a / 500.0;
    double fz = fy - p.b / 200.0;
    double x = labInvF(fx) * kWhiteX, y = labInvF(fy), z = labInvF(fz) * kWhiteZ;
    double r = 3.2406 * x - 1.5372 * y - 0.4986 * z;
    double g = -0.9689 * x + 1.8758 * y + 0.0415 * z;
    double b = 0.0557 * x - 0.2040 * y + 1.0570 * z;
    // Out-of-gamut values are negative or above 1; pow of a negative would be NaN.
    auto enc = [](double c) { return toByte(gammaEncode(std::clamp(c, 0.0, 1.0))); };
    return TRGB{enc(b), enc(g), enc(r)};
}
