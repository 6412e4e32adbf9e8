// Turns rows of pixels as an X server hands them over (any depth, byte
// order, channel masks or colour map) into rows of 24-bit blue-green-red
// pixels. Told in plain numbers, so it is tested without a server.
//
// Direct colour (TrueColor, DirectColor): each channel's bits are taken
// through its mask and scaled to 8 bits with rounding (5 bits: v * 255 / 31),
// or looked up in the channel's levels where the colour map gives them.
// Colour by index (PseudoColor, StaticColor, GrayScale, StaticGray): the
// pixel value indexes the palette; a value beyond it is black.
#pragma once

#include "base/IETypes.h"

#include <cstdint>
#include <vector>

struct TIEX11PixelLayout {
    // 1, 4, 8, 16, 24 or 32.
    int BitsPerPixel = 32;
    // The image's byte order: most significant byte first. For 4-bit pixels
    // it puts the first pixel in the high nibble; for 1-bit pixels it is the
    // bit order (the first pixel in the high bit).
    bool MostSignificantFirst = false;
    // Direct colour: where each channel sits in the pixel value.
    std::uint32_t RedMask = 0;
    std::uint32_t GreenMask = 0;
    std::uint32_t BlueMask = 0;
    // Direct colour through a colour map: the 8-bit level of each channel
    // value (index: the channel's bits shifted down). Empty: linear.
    std::vector<std::uint8_t> RedLevels;
    std::vector<std::uint8_t> GreenLevels;
    std::vector<std::uint8_t> BlueLevels;
    // Colour by index: the colour of each pixel value. Not empty: the masks
    // are not used.
    std::vector<TRGB> Palette;
};

class TIEX11PixelConverter
{
public:
    explicit TIEX11PixelConverter(const TIEX11PixelLayout& Layout);

    // False for a layout that cannot be read (an odd pixel size, masks
    // outside the pixel, direct colour without any mask).
    bool Valid() const { return fKind != kInvalid; }
    // Width pixels from Source to Width * 3 bytes at Dest.
    void ConvertRow(const std::uint8_t* Source, int Width, std::uint8_t* Dest) const;

private:
    enum TKind : std::uint8_t {
        kInvalid,
        kBGRX, // 32 bits, least significant byte first, 8-bit channels at 16, 8, 0
        kXRGB, // the same, most significant byte first
        kBGR,  // 24 bits, least significant byte first, 8-bit channels at 16, 8, 0
        kRGB,  // the same, most significant byte first
        kMasks,
        kIndexed,
    };
    struct TChannel {
        int Shift = 0;
        std::uint32_t Mask = 0;
        // One 8-bit level for every value of the channel after the shift.
        std::vector<std::uint8_t> Levels;
        std::uint8_t Level(std::uint32_t pixel) const
        {
            const std::uint32_t v = (pixel & Mask) >> Shift;
            return v < Levels.size() ? Levels[v] : Levels.back();
        }
    };
    std::uint32_t PixelAt(const std::uint8_t* row, int x) const;

    TKind fKind = kInvalid;
    int fBitsPerPixel = 0;
    bool fMSBFirst = false;
    TChannel fRed, fGreen, fBlue;
    std::vector<TRGB> fPalette;
};
