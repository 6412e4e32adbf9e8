// Resampling of a buffer to another size in the same pixel format: nearest
// pixel, bilinear ("fast linear") or Catmull-Rom bicubic. Palette indices and
// 1-bit pixels cannot be interpolated, so those formats always take the
// nearest pixel. Each output row is built from the few source rows its filter
// taps, fetched once per row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/TIEBitmap.h"

namespace {

enum class Chan { U8, S8, U16, F32 };

struct Layout {
    // Stays 0 for formats layoutOf does not list, which makes Resample fall back to rfNone.
    int count = 0;
    Chan kind[4] = {Chan::U8, Chan::U8, Chan::U8, Chan::U8};
    int size = 1; // bytes per channel
};

Layout layoutOf(TIEPixelFormat pf)
{
    Layout l;
    switch (pf) {
    case ie8g: l.count = 1; break;
    case ie24RGB: l.count = 3; break;
    case ie32RGB:
    case ieCMYK: l.count = 4; break;
    case ieCIELab:
        l.count = 3;
        // Channels 1 and 2 are signed: bytes 0x01 and 0xFF average to 0 as 1 and -1, but would
        // give 128 as unsigned values.
        l.kind[1] = l.kind[2] = Chan::S8;
        break;
    case ie16g:
        l.count = 1;
        l.kind[0] = Chan::U16;
        l.size = 2;
        break;
    case ie48RGB:
        l.count = 3;
        l.kind[0] = l.kind[1] = l.kind[2] = Chan::U16;
        l.size = 2;
        break;
    case ie32f:
        l.count = 1;
        l.kind[0] = Chan::F32;
        l.size = 4;
        break;
    default: break;
    }
    return l;
}

double load(const std::uint8_t* p, Chan k)
{
    switch (k) {
    case Chan::U8: return *p;
    case Chan::S8: return double(std::int8_t(*p));
    case Chan::U16: {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case Chan::F32: {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
    return 0;
}

void store(std::uint8_t* p, Chan k, double v)
{
    auto clampRound = [](double x, double lo, double hi) {
        // Written as !(x > lo) so that NaN also ends at lo. Bicubic weights can be negative, so v
        // may lie outside the range, and converting such a double to an integer type is undefined.
        if (!(x > lo))
            return lo;
        return x >= hi ? hi : std::nearbyint(x);
    };
    switch (k) {
    case Chan::U8: *p = std::uint8_t(clampRound(v, 0, 255)); break;
    case Chan::S8: *p = std::uint8_t(std::int8_t(clampRound(v, -128, 127))); break;
    case Chan::U16: {
        auto w = std::uint16_t(clampRound(v, 0, 65535));
        std::memcpy(p, &w, 2);
        break;
    }
    case Chan::F32: {
        auto f = float(v);
        std::memcpy(p, &f, 4);
        break;
    }
    }
}

// Filter taps of one axis: for each output coordinate, taps source indexes
// (clamped to the image) and their weights.
struct Taps {
    // Taps per output coordinate; those of coordinate i lie at i * n to i * n + n - 1 in both
    // vectors.
    int n = 0;
    std::vector<int> index;
    std::vector<double> weight;
};

// Weight of a source pixel at distance d. Halfway between two pixels the four taps weigh -0.0625,
// 0.5625, 0.5625 and -0.0625, which sum to 1, so flat areas keep their value.
double cubic(double d)
{
    // Catmull-Rom (a = -0.5).
    d = std::fabs(d);
    if (d < 1)
        return 1.5 * d * d * d - 2.5 * d * d + 1;
    if (d < 2)
        return -0.5 * d * d * d + 2.5 * d * d - 4 * d + 2;
    return 0;
}

Taps makeTaps(int srcSize, int dstSize, TResampleFilter filter)
{
    Taps t;
    t.n = filter == rfBicubic ? 4 : 2;
    t.index.resize(std::size_t(dstSize) * t.n);
    t.weight.resize(std::size_t(dstSize) * t.n);
    double scale = double(srcSize) / dstSize;
    for (int i = 0; i < dstSize; ++i) {
        // Maps pixel centres, not corners: reducing 4 pixels to 2 gives s = 0.5 and 2.5, so with
        // two taps each output blends two neighbours equally.
        double s = (i + 0.5) * scale - 0.5;
        // Enlarging 2 pixels to 4 gives s = -0.25 for i = 0; floor makes that base -1 and frac
        // 0.75, whereas truncation would give a negative frac.
        int base = int(std::floor(s));
        double frac = s - base;
        for (int k = 0; k < t.n; ++k) {
            int offset = filter == rfBicubic ? k - 1 : k;
            double w = filter == rfBicubic ? cubic(frac - offset) : (k == 0 ? 1 - frac : frac);
            // Taps past an edge repeat the edge pixel and keep their weight, so the weights still
            // sum to 1.
            t.index[std::size_t(i) * t.n + k] = std::clamp(base + offset, 0, srcSize - 1);
            t.weight[std::size_t(i) * t.n + k] = w;
        }
    }
    return t;
}

} // namespace

// Source must be another buffer: Allocate frees the pixels held here before any source row is
// read. A failed allocation is silent and leaves a size of 0 by 0, which callers have to check.
void TIEBitmap::ResampleFrom(TIEBitmap& Source, int NewWidth, int NewHeight, TResampleFilter Filter)
{
    TIEPixelFormat pf = Source.PixelFormat();
    // Without this, Allocate may return early and keep the present storage and alpha channel when
    // size and format already match.
    SetFullReallocate(true);
    if (!Allocate(NewWidth, NewHeight, pf) || Source.IsEmpty())
        return;
    // A resample that fails half-way (a temporary file that cannot be read
    // or written) leaves this buffer empty rather than half drawn.
    try {
        Resample(Source, NewWidth, NewHeight, Filter);
    } catch (...) {
        FreeImage(true);
        Changed();
        throw;
    }
    Changed();
}

// Expects this buffer to be allocated already at the new size in Source's format.
void TIEBitmap::Resample(TIEBitmap& Source, int NewWidth, int NewHeight, TResampleFilter Filter)
{
    TIEPixelFormat pf = Source.PixelFormat();
    Source.CopyPaletteTo(*this);
    const int sw = Source.Width(), sh = Source.Height();
    Layout layout = layoutOf(pf);
    if (layout.count == 0)
        Filter = rfNone;

    if (Filter == rfNone) {
        std::vector<int> sx(static_cast<std::size_t>(NewWidth));
        // 10 source columns onto 4 give 0, 2, 5 and 7; the 64-bit product cannot overflow, and the
        // result stays below sw.
        for (int x = 0; x < NewWidth; ++x)
            sx[std::size_t(x)] = int(std::int64_t(x) * sw / NewWidth);
        const int bpp = BitCount() / 8;
        for (int y = 0; y < NewHeight; ++y) {
            int sy = int(std::int64_t(y) * sh / NewHeight);
            const std::uint8_t* src = Source.GetRow(sy);
            std::uint8_t* dst = Scanline(y);
            if (BitCount() == 1) {
                for (int x = 0; x < NewWidth; ++x) {
                    int s = sx[std::size_t(x)];
                    // Clear bits are written too, since Allocate may hand back a reused block with
                    // old content.
                    std::uint8_t mask = std::uint8_t(0x80u >> (x & 7));
                    if (src[s >> 3] & (0x80u >> (s & 7)))
                        dst[x >> 3] |= mask;
                    else
                        dst[x >> 3] &= std::uint8_t(~mask);
                }
            } else {
                for (int x = 0; x < NewWidth; ++x)
                    std::memcpy(dst + std::int64_t(x) * bpp, src + std::int64_t(sx[std::size_t(x)]) * bpp,
                                std::size_t(bpp));
            }
            Source.FreeRow(sy);
        }
    } else {
        Taps tx = makeTaps(sw, NewWidth, Filter), ty = makeTaps(sh, NewHeight, Filter);
        const int pixelSize = layout.count * layout.size;
        std::vector<const std::uint8_t*> rows(std::size_t(ty.n));
        for (int y = 0; y < NewHeight; ++y) {
            // In a file-backed source GetRow keeps each tapped row mapped until FreeRow; Scanline
            // would unmap the previous row with each call.
            for (int k = 0; k < ty.n; ++k)
                rows[std::size_t(k)] = Source.GetRow(ty.index[std::size_t(y) * ty.n + k]);
            std::uint8_t* dst = Scanline(y);
            for (int x = 0; x < NewWidth; ++x) {
                for (int c = 0; c < layout.count; ++c) {
                    // The weight of each source pixel is the product of its row and column
                    // weights; the sum stays in double and is clamped and rounded just once, in
                    // store.
                    double acc = 0;
                    for (int ky = 0; ky < ty.n; ++ky) {
                        double wy = ty.weight[std::size_t(y) * ty.n + ky];
                        const std::uint8_t* row = rows[std::size_t(ky)];
                        for (int kx = 0; kx < tx.n; ++kx) {
                            std::int64_t s = tx.index[std::size_t(x) * tx.n + kx];
                            acc += wy * tx.weight[std::size_t(x) * tx.n + kx] *
                                   load(row + s * pixelSize + c * layout.size, layout.kind[c]);
                        }
                    }
                    store(dst + std::int64_t(x) * pixelSize + c * layout.size, layout.kind[c], acc);
                }
            }
            // Near an edge the same row can appear twice in the taps. FreeRow releases one mapping
            // per call, so every fetch is matched by a release.
            for (int k = 0; k < ty.n; ++k)
                Source.FreeRow(ty.index[std::size_t(y) * ty.n + k]);
        }
    }

    FlushRows();
    // The alpha channel is resampled with the image (from whatever size it
    // has); one that cannot be had leaves the whole buffer empty, as
    // storage that cannot be obtained does.
    if (!IsAlpha()) {
        if (TIEBitmap* a = Source.fAlphaChannel.get(); a && !a->IsEmpty()) {
            auto alpha = std::make_unique<TIEBitmap>();
            alpha->fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
            // Filter may have been changed to rfNone above, so the alpha of a palette or 1-bit
            // image takes the nearest pixel too.
            alpha->ResampleFrom(*a, NewWidth, NewHeight, Filter);
            // Storage that cannot be had is not reported by ResampleFrom, so the size tells;
            // ReplaceAlphaChannel would throw on a mismatch.
            if (alpha->Width() != NewWidth || alpha->Height() != NewHeight) {
                FreeImage(true);
                return;
            }
            ReplaceAlphaChannel(std::move(alpha));
        } else {
            RemoveAlphaChannel();
        }
    }
}
