// Per-pixel colour conversions shared by the buffer's generic pixel access and
// the pixel-format conversions: platform colours, grey levels, CMYK and CIE Lab.
#pragma once

#include <cstdint>

#include "base/IETypes.h"
#include "platform/IEColors.h"

// A platform colour (system colours resolved) as a pixel: red and blue swap.
TRGB TColor2TRGB(TColor color);
TColor TRGB2TColor(TRGB rgb);

// (R * RedToGrayCoef + G * GreenToGrayCoef + B * BlueToGrayCoef) div 100 with
// the coefficients of the global settings.
std::uint8_t IEGrayLevel(TRGB rgb);
std::uint8_t IEGrayLevel(int r, int g, int b);

// The plain formulas; the bytes hold the complements of ink amounts.
TRGB IECMYK2RGB(TCMYK cmyk);
TCMYK IERGB2CMYK(TRGB rgb);

// CIE L*a*b* with the D65 white point and sRGB primaries.
TCIELab IERGB2CIELab(TRGB rgb);
TRGB IECIELab2RGB(TCIELab lab);
