// What the icon and cursor fuzz targets share: one read over arbitrary bytes
// with the options the last byte picks (bit 0 header only, bit 1 native
// pixel formats, bits 2 and 3 the image index, bit 4 a resource without
// directory), and the checks both make of it. Each target adds the checks of
// its own kind of file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "codecs/ico/ico.h"
#include "imaging/IEGlobalSettings.h"

namespace icofuzz {

using TReadFunction = void (*)(TStream&, TIEBitmap&, TIOParams&, TProgressRec&, std::unique_ptr<TIEMask>&,
                               const TIcoReadOptions&);

struct TRead {
    TIEBitmap bitmap;
    TIOParams params;
    std::unique_ptr<TIEMask> mask;
    bool aborting = false;
};

inline void Read(TReadFunction Function, const std::uint8_t* data, std::size_t size, std::uint8_t opt,
                 bool paramsOnly, TRead& r)
{
    TIEMemStream stream(data, std::int64_t(size));
    r.params.NativePixelFormat = opt & 2;
    r.params.SetImageIndex((opt >> 2) & 3);
    r.params.IsResource = opt & 16;
    TProgressRec progress;
    progress.Aborting = &r.aborting;
    TIcoReadOptions options;
    options.ParamsOnly = paramsOnly;
    options.IgnoreAlpha = paramsOnly;
    Function(stream, r.bitmap, r.params, progress, r.mask, options);
}

// Reads the bytes with Function and checks that a header-only read
// allocates nothing, that a failed read hands back no mask, that a
// successful read gives a buffer (never an empty one, unless EmptyAllowed
// says the read may give one) of the size the record states with a mask of
// that size, and that a header-only read of the same bytes agrees with a
// load: it succeeds whenever the load does, with the same size and depth.
// R receives the load for the target's own checks.
template <typename TEmptyAllowed>
void Run(TRead& r, TReadFunction Function, const std::uint8_t* data, std::size_t size, TEmptyAllowed EmptyAllowed)
{
    // A few bytes may claim up to the pixel limit; a lower limit keeps every
    // input fast without hiding a path.
    IEGlobalSettings().MaxImagePixels = std::int64_t(1) << 22;
    const std::uint8_t opt = size ? data[size - 1] : 0;
    const bool paramsOnly = opt & 1;
    Read(Function, data, size, opt, paramsOnly, r);

    if (paramsOnly && (!r.bitmap.IsEmpty() || r.mask))
        std::abort();
    if (r.aborting && r.mask)
        std::abort();
    if (!r.aborting && !paramsOnly && (!EmptyAllowed(opt) || !r.bitmap.IsEmpty()) &&
        (r.bitmap.IsEmpty() || r.bitmap.Width() != r.params.Width() || r.bitmap.Height() != r.params.Height()))
        std::abort();
    if (r.mask && (r.mask->Width() != r.bitmap.Width() || r.mask->Height() != r.bitmap.Height()))
        std::abort();

    if (!paramsOnly && !r.aborting) {
        TRead head;
        Read(Function, data, size, opt, true, head);
        if (head.aborting || head.params.Width() != r.params.Width() || head.params.Height() != r.params.Height() ||
            head.params.BitsPerSample != r.params.BitsPerSample ||
            head.params.SamplesPerPixel != r.params.SamplesPerPixel)
            std::abort();
    }
}

} // namespace icofuzz
