// The WBMP reader over arbitrary bytes. The last byte, when there is one,
// picks the options: bit 0 header only. Checks that a header-only read and a
// failed read allocate nothing (every failure is found before the buffer is
// touched), that a successful load gives an ie1g buffer of the size the
// record states, that a header-only read agrees with it, and that the image
// written back by our writer reads back to the same pixels.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codecs/wbmp/wbmp.h"
#include "imaging/IEGlobalSettings.h"

namespace {

struct TRead {
    TIEBitmap bitmap;
    TIOParams params;
    bool aborting = false;
};

void Read(TStream& Stream, bool ParamsOnly, TRead& r)
{
    TProgressRec progress;
    progress.Aborting = &r.aborting;
    ReadWbmpStream(Stream, r.bitmap, r.params, progress, ParamsOnly);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    IEGlobalSettings().MaxImagePixels = std::int64_t(1) << 22;
    const bool paramsOnly = size && (data[size - 1] & 1);
    TIEMemStream stream(data, std::int64_t(size));
    TRead r;
    Read(stream, paramsOnly, r);
    if ((paramsOnly || r.aborting) && !r.bitmap.IsEmpty())
        std::abort();
    if (r.aborting || paramsOnly)
        return 0;
    TIEBitmap& b = r.bitmap;
    if (b.PixelFormat() != ie1g || b.Width() != r.params.Width() || b.Height() != r.params.Height())
        std::abort();
    TIEMemStream again(data, std::int64_t(size));
    TRead head;
    Read(again, true, head);
    if (head.aborting || head.params.Width() != b.Width() || head.params.Height() != b.Height())
        std::abort();

    TMemoryStream out;
    bool failed = false;
    TProgressRec progress;
    progress.Aborting = &failed;
    WriteWbmpStream(out, b, r.params, progress);
    TIEMemStream written(out.Memory(), out.Size());
    TRead back;
    Read(written, false, back);
    if (failed || back.aborting || back.bitmap.Width() != b.Width() || back.bitmap.Height() != b.Height())
        std::abort();
    const std::size_t bytes = std::size_t((b.Width() + 7) / 8);
    for (int y = 0; y < b.Height(); ++y)
        if (std::memcmp(b.Scanline(y), back.bitmap.Scanline(y), bytes) != 0)
            std::abort();
    return 0;
}
