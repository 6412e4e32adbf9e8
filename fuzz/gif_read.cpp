// The GIF reader of one frame over arbitrary bytes. The last byte, when there
// is one, picks the options: bit 0 header only, bit 1 native pixel formats,
// bit 2 no alpha mask, bits 3-5 the frame index. Nothing here cancels, so
// every failure leaves the buffer as it was (empty) and hands back no mask;
// a header-only read allocates nothing; a success reads a frame that exists,
// gives a buffer of the size the record states (in the pixel format of its
// table), and a mask of that size only with transparency or missing data;
// and a header-only read of the same bytes agrees with the load.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "codecs/gif/gif.h"
#include "imaging/IEGlobalSettings.h"

namespace {

struct TRead {
    TIEBitmap bitmap;
    TIOParams params;
    std::unique_ptr<TIEMask> mask;
    int frames = 0;
    bool aborting = false;
};

void Read(const std::uint8_t* data, std::size_t size, std::uint8_t opt, bool paramsOnly, TRead& r)
{
    TIEMemStream stream(data, std::int64_t(size));
    r.params.NativePixelFormat = opt & 2;
    r.params.SetImageIndex((opt >> 3) & 7);
    TProgressRec progress;
    progress.Aborting = &r.aborting;
    TGifReadOptions options;
    options.ParamsOnly = paramsOnly;
    options.IgnoreAlpha = opt & 4;
    ReadGifStream(stream, r.bitmap, r.frames, r.mask, r.params, progress, options);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A few bytes of LZW may decode to millions of pixels; a lower limit
    // keeps every input fast without hiding a path.
    IEGlobalSettings().MaxImagePixels = std::int64_t(1) << 22;
    const std::uint8_t opt = size ? data[size - 1] : 0;
    const bool paramsOnly = opt & 1;
    TRead r;
    Read(data, size, opt, paramsOnly, r);

    if (paramsOnly && (!r.bitmap.IsEmpty() || r.mask))
        std::abort();
    if (r.aborting && (!r.bitmap.IsEmpty() || r.mask))
        std::abort();
    if (r.frames < 0 || std::int64_t(r.frames) > std::int64_t(size))
        std::abort();
    if (r.aborting)
        return 0;
    if (r.params.GIF_ImageIndex() >= r.frames || r.params.ImageCount() != r.frames)
        std::abort();
    if (!paramsOnly) {
        if (r.params.Width() <= 0 || r.params.Height() <= 0)
            std::abort();
        if (r.bitmap.Width() != r.params.Width() || r.bitmap.Height() != r.params.Height())
            std::abort();
        const TIEPixelFormat pf = r.bitmap.PixelFormat();
        if (pf != ie1g && pf != (r.params.NativePixelFormat ? ie8p : ie24RGB))
            std::abort();
        if (r.mask && ((opt & 4) || r.mask->Width() != r.bitmap.Width() || r.mask->Height() != r.bitmap.Height()))
            std::abort();
        TRead head;
        Read(data, size, opt, true, head);
        if (head.aborting || head.params.Width() != r.params.Width() || head.params.Height() != r.params.Height() ||
            head.params.BitsPerSample != r.params.BitsPerSample || head.frames != r.frames)
            std::abort();
    }
    return 0;
}
