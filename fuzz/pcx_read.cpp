// The PCX reader over arbitrary bytes. The last byte, when there is one,
// picks the options: bit 0 header only, bit 1 a block of half the bytes (as
// a stream header's length or a DCX page bounds it). Checks that a
// header-only read allocates nothing, that a buffer the read leaves (whole,
// or partly decoded before a failure) has the size the record states and a
// pixel format the reader makes, that a mask matches it and comes only with
// four colour planes, that the record's depth is one of the layouts read,
// and that a header-only read of the same bytes agrees with a load: it
// succeeds whenever the load does, with the same size and depth.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "codecs/pcx/pcx.h"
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
    TPcxReadOptions options;
    options.ParamsOnly = paramsOnly;
    options.BlockSize = opt & 2 ? std::int64_t(size / 2) : 0;
    ReadPcxStream(stream, r.bitmap, r.params, progress, r.mask, options);
}

bool DepthRead(const TIOParams& p)
{
    const int d = p.BitsPerSample * p.SamplesPerPixel;
    return (p.SamplesPerPixel == 1 && (d == 1 || d == 2 || d == 3 || d == 4 || d == 8)) ||
           (p.BitsPerSample == 8 && (p.SamplesPerPixel == 3 || p.SamplesPerPixel == 4));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A few bytes of run-length code may claim many pixels, which a load
    // then allocates; a lower limit keeps every input fast without hiding a
    // path.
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
    if (r.mask && (r.aborting || r.params.SamplesPerPixel != 4 || r.mask->Width() != r.bitmap.Width() ||
                   r.mask->Height() != r.bitmap.Height()))
        std::abort();
    if (!r.aborting && !DepthRead(r.params))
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
