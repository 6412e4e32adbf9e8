// The TIFF reader over arbitrary bytes. The last byte, when there is one,
// picks the options: bit 0 header only, bit 1 native pixel formats, bits 2-3
// the page index, bit 4 no alpha, bit 5 orientation applied, bit 6 one tile
// (the first). Checks that a header-only read allocates nothing, that a
// failed read hands back no mask, that a load gives a buffer (and mask) of
// the size the record states and counts the pages as the page counter does,
// and that a header-only read of the same bytes agrees with the load. Then
// a 3 x 2 picture is inserted as that page: the insert fails and leaves the
// bytes as they were, or the file has one page more, the new page reads
// back exactly and the pages before it are still there. Nothing may throw.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codecs/tiff/tiff.h"
#include "imaging/IEGlobalSettings.h"

namespace {

struct TRead {
    TIEBitmap bitmap;
    TIOParams params;
    std::unique_ptr<TIEMask> mask;
    int pages = 0;
    bool aborting = false;
};

void Read(const std::uint8_t* data, std::size_t size, std::uint8_t opt, bool paramsOnly, TRead& r)
{
    TIEMemStream mem(data, std::int64_t(size));
    TIEBufferedReadStream stream(mem, 8192);
    r.params.NativePixelFormat = opt & 2;
    r.params.SetTIFF_ImageIndex((opt >> 2) & 3);
    r.params.TIFF_EnableAdjustOrientation = opt & 32;
    r.params.TIFF_GetTile = opt & 64 ? 0 : -1;
    TProgressRec progress;
    progress.Aborting = &r.aborting;
    TTiffReadOptions options;
    options.ParamsOnly = paramsOnly;
    options.IgnoreAlpha = paramsOnly || (opt & 16);
    ReadTiffStream(stream, r.bitmap, r.params, progress, r.mask, r.pages, options);
}

void CheckInsert(const std::uint8_t* data, std::size_t size, int index, int pages)
{
    TIEBitmap picture(3, 2, ie24RGB);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            picture.SetPixels_ie24RGB(x, y, TRGB{std::uint8_t(x * 80), std::uint8_t(y * 200), 7});
    TMemoryStream file;
    if (size)
        file.WriteBuffer(data, std::int64_t(size));
    file.SetPosition(0);
    TIOParams put;
    put.SetImageIndex(index);
    bool failed = false;
    TProgressRec progress;
    progress.Aborting = &failed;
    const int now = WriteTiffStream(file, TTiffWriteMode::Insert, picture, progress, put);
    if (failed) {
        if (now != 0 || file.Size() != std::int64_t(size) || (size && std::memcmp(file.Memory(), data, size) != 0))
            std::abort();
        return;
    }
    file.SetPosition(0);
    if (now != pages + 1 || IETiffCountPages(file) != now)
        std::abort();
    TRead back;
    const auto* bytes = static_cast<const std::uint8_t*>(file.Memory());
    back.params.SetTIFF_ImageIndex(std::min(index, pages));
    TIEMemStream mem(bytes, file.Size());
    TProgressRec backProgress;
    backProgress.Aborting = &back.aborting;
    ReadTiffStream(mem, back.bitmap, back.params, backProgress, back.mask, back.pages, TTiffReadOptions{});
    if (back.aborting || back.bitmap.Width() != 3 || back.bitmap.Height() != 2)
        std::abort();
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            if (!(back.bitmap.Pixels_ie24RGB(x, y) == picture.Pixels_ie24RGB(x, y)))
                std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A few bytes of LZW or Deflate can fill a million pixels; a lower
    // limit keeps every input fast without hiding a path.
    IEGlobalSettings().MaxImagePixels = std::int64_t(1) << 22;
    const std::uint8_t opt = size ? data[size - 1] : 0;
    const bool paramsOnly = opt & 1;
    TRead r;
    Read(data, size, opt, paramsOnly, r);

    if (paramsOnly && (!r.bitmap.IsEmpty() || r.mask))
        std::abort();
    if (r.aborting && r.mask)
        std::abort();
    TIEMemStream again(data, std::int64_t(size));
    if (r.pages != IETiffCountPages(again) || r.params.ImageCount() != r.pages)
        std::abort();
    CheckInsert(data, size, (opt >> 2) & 3, r.pages);
    if (r.aborting || paramsOnly)
        return 0;

    const TIEBitmap& b = r.bitmap;
    if (r.params.TIFF_ImageIndex() >= r.pages)
        std::abort();
    if (!b.IsEmpty() && (b.Width() != r.params.Width() || b.Height() != r.params.Height()))
        std::abort();
    if (r.mask && (r.mask->Width() != b.Width() || r.mask->Height() != b.Height()))
        std::abort();
    TRead head;
    Read(data, size, opt, true, head);
    // The orientation may have swapped the sides of the load.
    const bool turned = (opt & 32) && r.params.Width() != head.params.Width();
    if (head.aborting || head.params.BitsPerSample != r.params.BitsPerSample ||
        head.params.SamplesPerPixel != r.params.SamplesPerPixel ||
        (!turned && (head.params.Width() != r.params.Width() || head.params.Height() != r.params.Height())) ||
        (turned && (head.params.Width() != r.params.Height() || head.params.Height() != r.params.Width())))
        std::abort();
    return 0;
}
