// The TGA reader over arbitrary bytes. The last byte, when there is one,
// picks the options: bit 0 header only, bit 1 no alpha mask. Checks that a
// header-only read allocates nothing, that a buffer the read leaves (whole,
// or partly decoded before a failure) has the size the record states and a
// pixel format the reader makes, that a mask comes only with a successful
// read that asked for one, matches the buffer and is not all 0, and that a
// header-only read of the same bytes agrees with a load: it succeeds
// whenever the load does, with the same size and depth.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "codecs/tga/tga.h"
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
    TProgressRec progress;
    progress.Aborting = &r.aborting;
    TTgaReadOptions options;
    options.ParamsOnly = paramsOnly;
    options.IgnoreAlpha = opt & 2;
    ReadTgaStream(stream, r.bitmap, r.params, progress, r.mask, options);
}

bool AllZero(const TIEMask& m)
{
    for (int y = 0; y < m.Height(); ++y)
        for (int x = 0; x < m.Width(); ++x)
            if (m.GetPixel(x, y))
                return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    IEGlobalSettings().MaxImagePixels = std::int64_t(1) << 22;
    const std::uint8_t opt = size ? data[size - 1] : 0;
    const bool paramsOnly = opt & 1;
    TRead r;
    Read(data, size, opt, paramsOnly, r);

    if (paramsOnly && (!r.bitmap.IsEmpty() || r.mask))
        std::abort();
    if (!r.bitmap.IsEmpty()) {
        if (r.bitmap.Width() != r.params.Width() || r.bitmap.Height() != r.params.Height())
            std::abort();
        if (r.bitmap.PixelFormat() != ie1g && r.bitmap.PixelFormat() != ie24RGB)
            std::abort();
    }
    if (r.mask && (r.aborting || (opt & 2) || r.mask->Width() != r.bitmap.Width() ||
                   r.mask->Height() != r.bitmap.Height() || AllZero(*r.mask)))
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
