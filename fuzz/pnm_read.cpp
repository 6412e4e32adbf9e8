// The PNM reader over arbitrary bytes. The last byte, when there is one,
// picks the options: bit 0 header only, bit 1 native pixel formats, bits 2-3
// the image index, bit 4 plain rasters for the write-back. Checks that a
// header-only read allocates nothing; that a successful load gives a buffer
// of the size the record states, in the pixel format its depth calls for;
// that a header-only read of the same bytes agrees with it, image count
// included, and so does the image counter; and that the image written back
// by our writer at the depth it was read with reads back to the same pixels.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codecs/pnm/pnm.h"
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
    r.params.SetImageIndex((opt >> 2) & 3);
    TProgressRec progress;
    progress.Aborting = &r.aborting;
    ReadPxmStream(stream, r.bitmap, r.params, progress, paramsOnly);
}

bool SameRows(TIEBitmap& a, TIEBitmap& b)
{
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat())
        return false;
    const std::size_t bytes = std::size_t((std::int64_t(a.Width()) * IEBitsPerPixel[a.PixelFormat()] + 7) / 8);
    for (int y = 0; y < a.Height(); ++y)
        if (std::memcmp(a.Scanline(y), b.Scanline(y), bytes) != 0)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A few bytes of header may claim up to the pixel limit; a lower limit
    // keeps every input fast without hiding a path.
    IEGlobalSettings().MaxImagePixels = std::int64_t(1) << 20;
    const std::uint8_t opt = size ? data[size - 1] : 0;
    const bool paramsOnly = opt & 1;
    const int index = (opt >> 2) & 3;
    TRead r;
    Read(data, size, opt, paramsOnly, r);

    if (paramsOnly && !r.bitmap.IsEmpty())
        std::abort();
    if (r.aborting || paramsOnly)
        return 0;
    TIEBitmap& b = r.bitmap;
    const TIOParams& p = r.params;
    if (b.Width() != p.Width() || b.Height() != p.Height() || p.ImageCount() <= index)
        std::abort();
    const TIEPixelFormat want = p.BitsPerSample == 1                            ? ie1g
                                : p.BitsPerSample == 16 && (opt & 2) != 0 ? (p.SamplesPerPixel == 3 ? ie48RGB : ie16g)
                                                                            : ie24RGB;
    if (b.PixelFormat() != want)
        std::abort();

    TRead head;
    Read(data, size, opt, true, head);
    if (head.aborting || head.params.Width() != p.Width() || head.params.Height() != p.Height() ||
        head.params.BitsPerSample != p.BitsPerSample || head.params.SamplesPerPixel != p.SamplesPerPixel ||
        head.params.ImageCount() != p.ImageCount())
        std::abort();
    TIEMemStream stream(data, std::int64_t(size));
    if (PxmStreamImageCount(stream) != p.ImageCount())
        std::abort();

    TMemoryStream out;
    bool failed = false;
    TProgressRec progress;
    progress.Aborting = &failed;
    TIOParams wp;
    wp.BitsPerSample = p.BitsPerSample;
    wp.SamplesPerPixel = p.SamplesPerPixel;
    TPxmWriteOptions o;
    o.Plain = opt & 16;
    WritePxmStream(out, b, wp, progress, o);
    if (failed)
        std::abort();
    TRead back;
    back.params.NativePixelFormat = opt & 2;
    TIEMemStream again(out.Memory(), out.Size());
    TProgressRec backProgress;
    backProgress.Aborting = &back.aborting;
    ReadPxmStream(again, back.bitmap, back.params, backProgress, false);
    if (back.aborting || !SameRows(b, back.bitmap))
        std::abort();
    return 0;
}
