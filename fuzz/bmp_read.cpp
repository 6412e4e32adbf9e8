// The BMP reader over arbitrary bytes. The last byte, when there is one, picks
// the options: bit 0 header only, bit 1 native pixel formats, bit 2 no file
// header. Checks that a header-only read allocates nothing, that a failed
// read allocates nothing either (nothing here cancels, so every failure is
// found before the buffer is allocated), that a successful read gives a
// buffer of the size the record states, and that a returned alpha mask
// matches it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "codecs/bmp/bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::uint8_t opt = size ? data[size - 1] : 0;
    const bool paramsOnly = opt & 1;
    TIEMemStream stream(data, std::int64_t(size));
    TIEBitmap bitmap;
    TIOParams params;
    params.NativePixelFormat = opt & 2;
    std::unique_ptr<TIEMask> mask;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TBmpReadOptions options;
    options.ParamsOnly = paramsOnly;
    options.NoFileHeader = opt & 4;
    ReadBmpStream(stream, bitmap, params, progress, mask, options);

    if (paramsOnly && (!bitmap.IsEmpty() || mask))
        std::abort();
    if (aborting && (!bitmap.IsEmpty() || mask))
        std::abort();
    if (!aborting && !bitmap.IsEmpty() &&
        (bitmap.Width() != params.Width() || bitmap.Height() != params.Height()))
        std::abort();
    if (mask && (aborting || mask->Width() != bitmap.Width() || mask->Height() != bitmap.Height()))
        std::abort();
    return 0;
}
