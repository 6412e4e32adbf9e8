// The PNG reader over arbitrary bytes. The last byte, when there is one,
// picks the options: bit 0 header only, bit 1 native pixel formats. Checks
// that a header-only read allocates nothing, that a successful read gives a
// buffer (and an alpha channel, if any) of the size the record states in a
// pixel format the record's depth allows, and that a header-only read of the
// same bytes agrees with a load: it succeeds whenever the load does, with
// the same size and depth. Nothing may throw.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codecs/png/png.h"
#include "imaging/IEGlobalSettings.h"

namespace {

struct TRead {
    TIEBitmap bitmap;
    TIOParams params;
    bool aborting = false;
};

void Read(const std::uint8_t* data, std::size_t size, std::uint8_t opt, bool paramsOnly, TRead& r)
{
    TIEMemStream stream(data, std::int64_t(size));
    r.params.NativePixelFormat = opt & 2;
    TProgressRec progress;
    progress.Aborting = &r.aborting;
    TPngReadOptions options;
    options.ParamsOnly = paramsOnly;
    ReadPngStream(stream, r.bitmap, r.params, progress, options);
}

bool FormatFits(const TRead& r)
{
    switch (r.bitmap.PixelFormat()) {
    case ie1g: return r.params.BitsPerSample == 1 && r.params.SamplesPerPixel == 1;
    case ie8p: return r.params.NativePixelFormat && r.params.ColorMapCount() > 0;
    case ie8g: return r.params.NativePixelFormat && r.params.BitsPerSample == 8;
    case ie16g: return r.params.NativePixelFormat && r.params.BitsPerSample == 16;
    case ie24RGB: return true;
    default: return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A few bytes of deflate can fill a million pixels; a lower limit keeps
    // every input fast without hiding a path.
    IEGlobalSettings().MaxImagePixels = std::int64_t(1) << 22;
    const std::uint8_t opt = size ? data[size - 1] : 0;
    const bool paramsOnly = opt & 1;
    TRead r;
    Read(data, size, opt, paramsOnly, r);

    if (paramsOnly && !r.bitmap.IsEmpty())
        std::abort();
    if (!r.aborting && !paramsOnly) {
        TIEBitmap& b = r.bitmap;
        if (b.Width() != r.params.Width() || b.Height() != r.params.Height() || !FormatFits(r))
            std::abort();
        const TIEBitmap* a = b.AlphaChannelOpt();
        if (a && (a->Width() != b.Width() || a->Height() != b.Height()))
            std::abort();
        TRead head;
        Read(data, size, opt, true, head);
        if (head.aborting || head.params.Width() != r.params.Width() || head.params.Height() != r.params.Height() ||
            head.params.BitsPerSample != r.params.BitsPerSample ||
            head.params.SamplesPerPixel != r.params.SamplesPerPixel)
            std::abort();
    }
    return 0;
}
