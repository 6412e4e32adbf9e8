// The JPEG reader over arbitrary bytes. The last byte, when there is one,
// picks the options: bit 0 header only, bit 1 native pixel formats, bits 2-3
// the scale (full, half, quarter, automatic into 50 x 50), bit 4 turn by the
// EXIF orientation, bit 5 ask for the thumbnail, bit 6 colour management.
// Checks that a header-only read allocates nothing; that a successful read
// gives a buffer of the size the record states, in the pixel format the
// file's colour space calls for; and that a header-only read of the same
// bytes agrees with a successful load on the file's size and colour space.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codecs/jpeg/jpeg.h"
#include "imaging/IEColorProfile.h"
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
    TIOParams& p = r.params;
    p.NativePixelFormat = opt & 2;
    static constexpr TIOJPEGScale scales[4] = {ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_AUTOCALC};
    p.JPEG_Scale = scales[(opt >> 2) & 3];
    p.LoadToWidth = p.LoadToHeight = 50;
    p.SetEnableAdjustOrientation(opt & 16);
    p.SetGetThumbnail(opt & 32);
    TProgressRec progress;
    progress.Aborting = &r.aborting;
    TJpegReadOptions o;
    o.ParamsOnly = paramsOnly;
    ReadJpegStream(stream, r.bitmap, p, progress, o);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A few bytes of JPEG may claim up to the pixel limit, which a load then
    // allocates and decodes; a lower limit keeps every input fast.
    IEGlobalSettings().MaxImagePixels = std::int64_t(1) << 22;
    const std::uint8_t opt = size ? data[size - 1] : 0;
    IEColorManagement().EnableCMS = opt & 64;
    const bool paramsOnly = opt & 1;
    const bool thumbnail = opt & 32;
    TRead r;
    Read(data, size, opt, paramsOnly, r);

    if (paramsOnly && !r.bitmap.IsEmpty())
        std::abort();
    if (r.aborting || paramsOnly || thumbnail)
        return 0;
    const TIOParams& p = r.params;
    if (r.bitmap.Width() != p.Width() || r.bitmap.Height() != p.Height() || r.bitmap.IsEmpty())
        std::abort();
    const TIEPixelFormat pf = r.bitmap.PixelFormat();
    const bool native = opt & 2;
    const TIEPixelFormat want = !native                              ? ie24RGB
                                : p.JPEG_ColorSpace == ioJPEG_GRAYLEV ? ie8g
                                : p.SamplesPerPixel == 4              ? ieCMYK
                                                                      : ie24RGB;
    if (pf != want)
        std::abort();

    TRead head;
    Read(data, size, opt, true, head);
    if (head.aborting || head.params.OriginalWidth != p.OriginalWidth ||
        head.params.OriginalHeight != p.OriginalHeight || head.params.SamplesPerPixel != p.SamplesPerPixel ||
        head.params.JPEG_ColorSpace != p.JPEG_ColorSpace)
        std::abort();
    return 0;
}
