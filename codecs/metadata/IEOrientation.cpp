// Mirrors work in place, a pair of rows at a time. Quarter turns build the
// turned image in a second buffer, a band of destination rows at a time:
// each band reads every source row once, so the source is walked in row
// order whatever its storage (a file-backed buffer maps one row at a time).
#include "codecs/metadata/IEOrientation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/IEPixelOps.h"
#include "imaging/TIEBitmap.h"

namespace {

// Pixels of Bits bits (1, or a multiple of 8) within a row.
struct TPixels {
    int Bits;
    std::size_t Bytes() const { return std::size_t(Bits / 8); }
    void Copy(std::uint8_t* dst, std::int64_t dx, const std::uint8_t* src, std::int64_t sx) const
    {
        if (Bits == 1)
            IESetBit(dst, dx, IEGetBit(src, sx));
        else
            std::memcpy(dst + dx * std::int64_t(Bytes()), src + sx * std::int64_t(Bytes()), Bytes());
    }
    // dst (a separate row of w pixels) := src reversed.
    void Reverse(std::uint8_t* dst, const std::uint8_t* src, int w) const
    {
        for (int x = 0; x < w; ++x)
            Copy(dst, w - 1 - x, src, x);
    }
};

void Mirror(TIEBitmap& b, int Orientation, const TPixels& px)
{
    const int w = b.Width(), h = b.Height();
    const std::size_t len = std::size_t(b.RowLen());
    std::vector<std::uint8_t> top(len), bottom(len), tmp(len);
    if (Orientation == 2) {
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = b.Scanline(y);
            std::memcpy(tmp.data(), row, len);
            px.Reverse(row, tmp.data(), w);
        }
        return;
    }
    const bool reverse = Orientation == 3;
    // Rows are copied out before the other of the pair is asked for: the
    // address of a file-backed buffer's row lasts until the next request.
    for (int y = 0; y < h / 2; ++y) {
        const int z = h - 1 - y;
        std::memcpy(top.data(), b.Scanline(y), len);
        std::memcpy(bottom.data(), b.Scanline(z), len);
        if (reverse) {
            px.Reverse(tmp.data(), top.data(), w);
            std::swap(tmp, top);
            px.Reverse(tmp.data(), bottom.data(), w);
            std::swap(tmp, bottom);
        }
        std::memcpy(b.Scanline(z), top.data(), len);
        std::memcpy(b.Scanline(y), bottom.data(), len);
    }
    if (reverse && (h & 1)) {
        std::uint8_t* row = b.Scanline(h / 2);
        std::memcpy(tmp.data(), row, len);
        px.Reverse(row, tmp.data(), w);
    }
}

bool QuarterTurn(TIEBitmap& b, int Orientation, const TPixels& px)
{
    const int w = b.Width(), h = b.Height();
    TIEBitmap turned;
    if (!turned.Allocate(h, w, b.PixelFormat()))
        return false;
    for (int i = 0; i < b.PaletteLength(); ++i)
        turned.SetPalette(i, b.Palette(i));
    turned.SetPaletteUsed(b.PaletteUsed());

    // Destination pixel (x, y) of the turned image (h wide, w high) comes
    // from source pixel (sx, sy):
    //   5: (y, x)   6: (y, h-1-x)   7: (w-1-y, h-1-x)   8: (w-1-y, x)
    const bool fromRight = Orientation == 7 || Orientation == 8; // sx = w-1-y
    const bool fromBottom = Orientation == 6 || Orientation == 7; // sy = h-1-x
    constexpr int Band = 64;
    const std::size_t bandRow = (std::size_t(Band) * std::size_t(px.Bits) + 7) / 8;
    std::vector<std::uint8_t> band(bandRow * std::size_t(h));
    for (int y0 = 0; y0 < w; y0 += Band) {
        const int n = std::min(Band, w - y0);
        // band row sy, pixel k: source pixel (sx of destination row y0+k, sy).
        for (int sy = 0; sy < h; ++sy) {
            const std::uint8_t* src = b.Scanline(sy);
            std::uint8_t* dst = band.data() + std::size_t(sy) * bandRow;
            for (int k = 0; k < n; ++k)
                px.Copy(dst, k, src, fromRight ? w - 1 - (y0 + k) : y0 + k);
        }
        for (int k = 0; k < n; ++k) {
            std::uint8_t* out = turned.Scanline(y0 + k);
            for (int x = 0; x < h; ++x) {
                const int sy = fromBottom ? h - 1 - x : x;
                px.Copy(out, x, band.data() + std::size_t(sy) * bandRow, k);
            }
        }
    }
    // An ie32RGB image keeps its alpha in its pixels, which were turned along.
    const TIEAlphaLocation where = b.AlphaLocation();
    b.AssignImage(turned);
    if (where == iaRGBA)
        b.SetAlphaLocation(iaRGBA);
    return b.Width() == h && b.Height() == w;
}

} // namespace

bool IEApplyOrientation(TIEBitmap& Bitmap, int Orientation)
{
    if (Orientation < 2 || Orientation > 8 || Bitmap.IsEmpty())
        return true;
    const int bits = Bitmap.BitCount();
    if (bits != 1 && bits % 8 != 0)
        return false;
    const TPixels px{bits};
    // The alpha channel first: a failure then leaves the image as it was.
    TIEBitmap* alpha = Bitmap.IsAlpha() ? nullptr : Bitmap.AlphaChannelOpt();
    if (Orientation <= 4) {
        if (alpha)
            IEApplyOrientation(*alpha, Orientation);
        Mirror(Bitmap, Orientation, px);
        return true;
    }
    if (alpha && !IEApplyOrientation(*alpha, Orientation))
        return false;
    if (!QuarterTurn(Bitmap, Orientation, px)) {
        // Undo the alpha's turn: the inverse of 6 is 8 and of 8 is 6; 5 and
        // 7 are their own inverses.
        if (alpha)
            IEApplyOrientation(*alpha, Orientation == 6 ? 8 : Orientation == 8 ? 6 : Orientation);
        return false;
    }
    return true;
}
