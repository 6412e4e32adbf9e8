// The DCX reader and page insertion over arbitrary bytes. The last byte,
// when there is one, picks the options: bit 0 header only, bits 1-3 the
// page index. Checks that a read leaves a buffer of the record's size (none
// for a header-only read), that a successful read names a page that is
// there and counts the pages as the page counter does; and that inserting
// a small picture into the bytes either fails and leaves them as they were,
// or makes a file of one page more whose new page reads back as the picture.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codecs/pcx/dcx.h"
#include "imaging/IEGlobalSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    IEGlobalSettings().MaxImagePixels = std::int64_t(1) << 22;
    const std::uint8_t opt = size ? data[size - 1] : 0;
    const bool paramsOnly = opt & 1;
    const int index = (opt >> 1) & 7;

    TIEBitmap bitmap;
    TIOParams params;
    params.SetImageIndex(index);
    std::unique_ptr<TIEMask> mask;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIEMemStream stream(data, std::int64_t(size));
    ReadDcxStream(stream, bitmap, params, progress, mask, paramsOnly);
    if (paramsOnly && !bitmap.IsEmpty())
        std::abort();
    if (!bitmap.IsEmpty() && (bitmap.Width() != params.Width() || bitmap.Height() != params.Height()))
        std::abort();
    TIEMemStream again(data, std::int64_t(size));
    const int pages = CountDcxPages(again);
    if (!aborting && (params.ImageIndex() < 0 || params.ImageIndex() >= params.ImageCount() ||
                      params.ImageCount() != pages))
        std::abort();

    // A 3 x 2 picture inserted as page `index`.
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
    TProgressRec putProgress;
    putProgress.Aborting = &failed;
    InsertDcxStream(file, picture, put, putProgress);
    if (failed) {
        if (file.Size() != std::int64_t(size) || (size && std::memcmp(file.Memory(), data, size) != 0))
            std::abort();
        return 0;
    }
    file.SetPosition(0);
    if (CountDcxPages(file) != pages + 1)
        std::abort();
    TIEBitmap back;
    TIOParams backParams;
    backParams.SetImageIndex(std::min(index, pages));
    std::unique_ptr<TIEMask> backMask;
    bool backFailed = false;
    TProgressRec backProgress;
    backProgress.Aborting = &backFailed;
    file.SetPosition(0);
    ReadDcxStream(file, back, backParams, backProgress, backMask, false);
    if (backFailed || back.Width() != 3 || back.Height() != 2)
        std::abort();
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            if (!(back.Pixels_ie24RGB(x, y) == picture.Pixels_ie24RGB(x, y)))
                std::abort();
    return 0;
}
