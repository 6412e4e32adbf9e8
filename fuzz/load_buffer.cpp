// The whole load path over arbitrary bytes: content detection, then the
// reader it picks, through the input/output object. The last byte, when
// there is one, picks the options: bit 0 header only, bit 1 native pixel
// formats, bits 2-3 the image index. Nothing may throw. A load that succeeds
// gives a known file type and a buffer of the size its record states (empty
// only when the record has a zero dimension); a header read never touches
// the buffer, and either answer agrees with the abort flag.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imaging/IEGlobalSettings.h"
#include "imaging/TIEBitmap.h"
#include "io/TImageIO.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A few bytes may claim a picture (or an animation's screen) up to the
    // pixel limit, which a load then allocates; a lower limit keeps every
    // input fast without hiding a path.
    IEGlobalSettings().MaxImagePixels = std::int64_t(1) << 22;
    const std::uint8_t opt = size ? data[size - 1] : 0;
    const bool paramsOnly = opt & 1;
    TImageIO io;
    io.Params().NativePixelFormat = opt & 2;
    io.Params().SetImageIndex((opt >> 2) & 3);

    const bool ok = paramsOnly ? io.ParamsFromBuffer(data, std::int64_t(size), ioUnknown)
                               : io.LoadFromBuffer(data, std::int64_t(size), ioUnknown);
    if (ok == io.Aborting())
        std::abort();
    TIEBitmap* bitmap = io.IEBitmap();
    if (!bitmap)
        std::abort();
    if (paramsOnly && !bitmap->IsEmpty())
        std::abort();
    if (ok) {
        const TIOParams& p = io.Params();
        if (p.FileType == ioUnknown)
            std::abort();
        // A header with a zero dimension loads as an empty image (the BMP
        // reader decodes nothing then); any other success fills the buffer.
        const bool claimsPixels = p.Width() > 0 && p.Height() > 0;
        if (!paramsOnly && (bitmap->IsEmpty() ? claimsPixels
                                              : bitmap->Width() != p.Width() || bitmap->Height() != p.Height()))
            std::abort();
    }
    return 0;
}
