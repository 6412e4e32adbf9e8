// Decoded TIFF rows into buffer rows: every photometric interpretation and
// sample layout the reader takes, into the buffer format chosen for the
// page, with the alpha sample into the mask.
//
// A unit is one decoded row of a strip or tile, all samples of a pixel
// together (planar data is interleaved first), in the machine's byte order:
// one image row, or for subsampled YCbCr a row of blocks covering as many
// image rows as a block is high. Conversion writes only the columns and
// rows of the image the unit covers; a tile that reaches past the image's
// right or bottom edge is clipped.
#pragma once

#include <cstdint>
#include <vector>

#include "base/IETypes.h"

class TIEBitmap;
class TIEMask;

// What the colour samples of a unit are.
enum TTiffColour : std::uint8_t {
    tcolGrey,         // min-is-black
    tcolGreyInverted, // min-is-white
    tcolPalette,
    tcolRGB,
    tcolBGR,          // the JPEG decoder's output, already in buffer order
    tcolCMYK,         // ink amounts
    tcolYCbCr,        // one luma and two chroma samples a pixel
    tcolYCbCrBlocks,  // subsampled blocks
    tcolLab,          // CIE L*a*b*, a* and b* signed
    tcolICCLab,       // a* and b* offset by 128
};

struct TTiffUnitLayout {
    TTiffColour Colour = tcolGrey;
    int Samples = 1;       // samples a pixel
    int Bits = 8;          // bits a sample: 1 to 16, 24, 32 (or 64 for floating point)
    bool Float = false;
    bool Signed = false;
    int AlphaSample = -1;  // the sample that is alpha, or -1
    bool Associated = false; // the colour samples are premultiplied by alpha
    int BlockWidth = 1, BlockHeight = 1; // subsampled YCbCr
    // The colour map, 3 x 2^Bits values (red, green, blue), for palettes.
    std::vector<std::uint16_t> ColorMap;
    // YCbCr coding (TIFF 6.0 section 21).
    double Coefficients[3] = {0.299, 0.587, 0.114};
    double ReferenceBlackWhite[6] = {0, 255, 128, 255, 128, 255};
};

class TTiffRowConverter {
public:
    // Target: the buffer's pixel format; it must be one the layout can go
    // into (the reader chooses it so).
    TTiffRowConverter(const TTiffUnitLayout& Layout, TIEPixelFormat Target);

    // Converts a unit of Pixels pixels whose first pixel is at column X of
    // image row Y into the buffer (and alpha into Mask, when there is one).
    void Convert(const std::uint8_t* Unit, std::uint32_t Pixels, std::uint32_t X, int Y, TIEBitmap& Bitmap,
                 TIEMask* Mask);

    // The colour map as the record and an ie8p buffer hold it: values taken
    // as 8-bit when all are below 256, else their high bytes.
    static std::vector<TRGB> Palette(const std::vector<std::uint16_t>& ColorMap);

private:
    void Unpack(const std::uint8_t* Unit, std::uint32_t Pixels);
    void ToRgb(std::uint32_t Pixels, std::uint8_t* Dst, std::uint8_t* Alpha);
    std::uint8_t Level(std::uint32_t v) const;
    std::uint8_t AlphaLevel(std::uint32_t i) const;
    void YccToRgb(int Y, int Cb, int Cr, std::uint8_t* Dst) const;
    void Blocks(const std::uint8_t* Unit, std::uint32_t Pixels, std::uint32_t X, int Y, TIEBitmap& Bitmap);

    TTiffUnitLayout fL;
    TIEPixelFormat fTarget;
    std::vector<std::uint32_t> fInts;
    std::vector<float> fFloats;
    std::vector<TRGB> fPalette;
    std::uint8_t fLevels[256] = {}; // for samples of fewer than 8 bits
    int fY[256] = {}, fCrR[256] = {}, fCbB[256] = {}, fCbG[256] = {}, fCrG[256] = {}; // 16.16 fixed point
    std::vector<std::uint8_t> fBits; // one bilevel row, for the bit shifts of a tile
};
