// The icon reader over arbitrary bytes. The last byte, when there is one,
// picks the options: bit 0 header only, bit 1 native pixel formats, bits 2
// and 3 the image index, bit 4 a resource (no directory). Checks that a
// header-only read allocates nothing, that a failed read hands back no mask,
// that a successful read gives a buffer (of an icon, never an empty one) of
// the size the record states with a mask of that size, that the record
// lists as many images as it counts, and that a header-only read of the
// same bytes agrees with a load: it succeeds whenever the load does, with
// the same size and depth.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "codecs/ico/ico.h"
#include "imaging/IEGlobalSettings.h"

namespace {

struct TRead {
    TIEBitmap bitmap;
    TIOParams params;
    std::unique_ptr<TIEMask> mask;
    bool aborting = false;
};

void Read(const std::uint8_t* data, std::size_t size, std::uint8_t opt, bool paramsOnly, TRead& r)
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
    ReadIcoStream(stream, r.bitmap, r.params, progress, r.mask, options);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A few bytes may claim up to the pixel limit; a lower limit keeps every
    // input fast without hiding a path.
    IEGlobalSettings().MaxImagePixels = std::int64_t(1) << 22;
    const std::uint8_t opt = size ? data[size - 1] : 0;
    const bool paramsOnly = opt & 1;
    TRead r;
    Read(data, size, opt, paramsOnly, r);

    if (paramsOnly && (!r.bitmap.IsEmpty() || r.mask))
        std::abort();
    if (r.aborting && r.mask)
        std::abort();
    // A bitmap file is the BMP codec's, which loads a bitmap of no width or
    // height as an empty buffer.
    const bool bitmapFile = size >= 2 && data[0] == 'B' && data[1] == 'M' && !(opt & 16);
    if (!r.aborting && !paramsOnly && (!bitmapFile || !r.bitmap.IsEmpty()) &&
        (r.bitmap.IsEmpty() || r.bitmap.Width() != r.params.Width() || r.bitmap.Height() != r.params.Height()))
        std::abort();
    if (r.mask && (r.mask->Width() != r.bitmap.Width() || r.mask->Height() != r.bitmap.Height()))
        std::abort();
    // A directory's images are all listed (a bitmap file gives no list).
    if (!r.aborting && !(opt & 16) && r.params.ICO_Sizes.Count() != 0 &&
        r.params.ICO_Sizes.Count() != r.params.ImageCount())
        std::abort();

    if (!paramsOnly && !r.aborting) {
        TRead head;
        Read(data, size, opt, true, head);
        if (head.aborting || head.params.Width() != r.params.Width() || head.params.Height() != r.params.Height() ||
            head.params.BitsPerSample != r.params.BitsPerSample ||
            head.params.SamplesPerPixel != r.params.SamplesPerPixel)
            std::abort();
    }
    return 0;
}
