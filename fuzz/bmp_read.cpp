// The BMP reader over arbitrary bytes. The last byte, when there is one, picks
// the options: bit 0 header only, bit 1 native pixel formats, bit 2 no file
// header. Checks that a header-only read allocates nothing, that a failed
// read allocates nothing either (nothing here cancels, so every failure is
// found before the buffer is allocated), that a successful read gives a
// buffer of the size the record states, that a returned alpha mask matches
// it, that an ie32RGB buffer without alpha in its pixels is opaque, and that
// a header-only read of the same bytes agrees with a load: it succeeds
// whenever the load does, with the same size and depth.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "codecs/bmp/bmp.h"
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
    TProgressRec progress;
    progress.Aborting = &r.aborting;
    TBmpReadOptions options;
    options.ParamsOnly = paramsOnly;
    options.NoFileHeader = opt & 4;
    ReadBmpStream(stream, r.bitmap, r.params, progress, r.mask, options);
}

bool Opaque32(TIEBitmap& b)
{
    for (int y = 0; y < b.Height(); ++y) {
        const std::uint8_t* row = b.Scanline(y);
        for (int x = 0; x < b.Width(); ++x)
            if (row[4 * x + 3] != 255)
                return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A few bytes of RLE may claim up to the pixel limit, which a load then
    // allocates; a lower limit keeps every input fast without hiding a path.
    IEGlobalSettings().MaxImagePixels = std::int64_t(1) << 22;
    const std::uint8_t opt = size ? data[size - 1] : 0;
    const bool paramsOnly = opt & 1;
    TRead r;
    Read(data, size, opt, paramsOnly, r);

    if (paramsOnly && (!r.bitmap.IsEmpty() || r.mask))
        std::abort();
    if (r.aborting && (!r.bitmap.IsEmpty() || r.mask))
        std::abort();
    if (!r.aborting && !r.bitmap.IsEmpty() &&
        (r.bitmap.Width() != r.params.Width() || r.bitmap.Height() != r.params.Height()))
        std::abort();
    if (r.mask && (r.aborting || r.mask->Width() != r.bitmap.Width() || r.mask->Height() != r.bitmap.Height()))
        std::abort();
    if (!r.aborting && r.bitmap.PixelFormat() == ie32RGB && r.bitmap.AlphaLocation() != iaRGBA &&
        !Opaque32(r.bitmap))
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
