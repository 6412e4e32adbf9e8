// A device-independent bitmap standing in for the platform bitmap that the
// image buffer can keep its pixels in: 1, 4, 8, 16, 24 or 32 bits per pixel,
// rows top-down in one block (each row padded to 4 bytes), a colour table
// for the indexed depths, a logical palette, a Modified flag and a canvas
// that carries the orientation transform. Width, height and depth changes
// keep the content (converted where the depth changes).
#pragma once

#include <cstdint>
#include <vector>

#include "base/IETypes.h"

enum TPixelFormat : std::uint8_t {
    pfDevice = 0, // the "screen" format: held as 24 bits here
    pf1bit,
    pf4bit,
    pf8bit,
    pf15bit,
    pf16bit,
    pf24bit,
    pf32bit,
    pfCustom,
};

// The drawing surface of a bitmap, as far as the image buffer uses it: the
// world transform that maps drawing onto flipped rows.
class TCanvas {
public:
    bool AdvancedMode() const { return fAdvanced; }
    void SetAdvancedMode(bool v) { fAdvanced = v; }
    // m11, m12, m21, m22, dx, dy
    const double* Transform() const { return fTransform; }
    void SetWorldTransform(double m11, double m12, double m21, double m22, double dx, double dy);
    void ResetWorldTransform() { SetWorldTransform(1, 0, 0, 1, 0, 0); }

private:
    bool fAdvanced = false;
    double fTransform[6] = {1, 0, 0, 1, 0, 0};
};

class TBitmap {
public:
    TBitmap() = default;
    TBitmap(const TBitmap&) = default;
    TBitmap& operator=(const TBitmap&) = default;

    int Width() const { return fWidth; }
    int Height() const { return fHeight; }
    // Return false (and keep the old state) when the rows cannot be allocated.
    bool SetWidth(int v) { return SetSize(v, fHeight); }
    bool SetHeight(int v) { return SetSize(fWidth, v); }
    bool SetSize(int w, int h);
    TPixelFormat PixelFormat() const { return fPixelFormat; }
    bool SetPixelFormat(TPixelFormat pf);
    int BitsPerPixel() const;
    std::int64_t RowLen() const { return fRowLen; }
    bool Empty() const { return fWidth == 0 || fHeight == 0; }

    // Row 0 is the top row; nullptr outside the bitmap. The rows are one
    // block, RowLen bytes apart.
    std::uint8_t* ScanLine(int row)
    {
        return row < 0 || row >= fHeight ? nullptr : fBits.data() + std::int64_t(row) * fRowLen;
    }
    const std::uint8_t* ScanLine(int row) const { return const_cast<TBitmap*>(this)->ScanLine(row); }

    // The colour table of the indexed depths (2, 16 or 256 entries). Changes
    // go through the setters so that Generation follows them.
    const std::vector<TRGB>& ColorTable() const { return fColorTable; }
    void SetColorTable(const std::vector<TRGB>& table);
    void SetColorTableEntry(int index, TRGB c);
    const std::vector<TRGB>& LogicalPalette() const { return fPalette; }
    void SetLogicalPalette(const std::vector<TRGB>& palette);

    bool Modified() const { return fModified; }
    void SetModified(bool v) { fModified = v; }
    TCanvas& Canvas() { return fCanvas; }

    // Grows whenever size, depth or colour table change, so that a holder of
    // cached facts about the bitmap can tell cheaply whether they still hold.
    std::uint64_t Generation() const { return fGeneration; }

private:
    static int BitsOf(TPixelFormat pf);
    TRGB PixelRGB(const std::uint8_t* row, int x) const;
    void Touch() { ++fGeneration; fModified = true; }

    int fWidth = 0, fHeight = 0;
    TPixelFormat fPixelFormat = pfDevice;
    std::int64_t fRowLen = 0;
    std::vector<std::uint8_t> fBits;
    std::vector<TRGB> fColorTable;
    std::vector<TRGB> fPalette;
    bool fModified = false;
    TCanvas fCanvas;
    std::uint64_t fGeneration = 0;
};
