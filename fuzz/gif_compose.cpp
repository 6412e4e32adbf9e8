// Frame composition over arbitrary bytes: the frames of an animation loaded
// one after the other through a cache, as a viewer steps through them, and
// each again from the start without one. The last byte, when there is one,
// picks the options: bit 0 native pixel formats, bit 1 the all-frames mode,
// bits 2-4 the first frame. Checks that every load agrees with its abort
// flag, that a success gives a buffer of the size the record states with an
// alpha channel of the same size, that the cache changes nothing in the
// pictures, and that a failure leaves the buffer as it was and drops the
// cache.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codecs/gif/GifCompose.h"
#include "codecs/gif/gif.h"
#include "imaging/IEGlobalSettings.h"

namespace {

struct TLoad {
    TIEBitmap bitmap;
    TIOParams params;
    int frames = 0;
    bool aborting = false;
};

void Load(const std::uint8_t* data, std::size_t size, int index, bool native, std::unique_ptr<TIECodecState>* state,
          const TGifComposeOptions& options, TLoad& l)
{
    TIEMemStream stream(data, std::int64_t(size));
    l.params.NativePixelFormat = native;
    l.params.SetImageIndex(index);
    TProgressRec progress;
    progress.Aborting = &l.aborting;
    GifComposeFrame(stream, l.bitmap, l.frames, l.params, progress, state, options);
}

bool SameRows(TIEBitmap& a, TIEBitmap& b)
{
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat())
        return false;
    for (int y = 0; y < a.Height(); ++y)
        if (std::memcmp(a.Scanline(y), b.Scanline(y), std::size_t(a.RowLen())) != 0)
            return false;
    TIEBitmap* aa = a.AlphaChannelOpt();
    TIEBitmap* ba = b.AlphaChannelOpt();
    if (bool(aa) != bool(ba))
        return false;
    if (aa)
        for (int y = 0; y < a.Height(); ++y)
            if (std::memcmp(aa->Scanline(y), ba->Scanline(y), std::size_t(a.Width())) != 0)
                return false;
    return true;
}

void Check(const TLoad& l)
{
    if (l.aborting)
        return;
    TIEBitmap& b = const_cast<TIEBitmap&>(l.bitmap);
    if (b.Width() != l.params.Width() || b.Height() != l.params.Height() || b.IsEmpty())
        std::abort();
    if (TIEBitmap* a = b.AlphaChannelOpt(); a && (a->Width() != b.Width() || a->Height() != b.Height()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Screens of up to the pixel limit are composed several times per input;
    // a low limit keeps the fuzzer fast without hiding a path.
    IEGlobalSettings().MaxImagePixels = std::int64_t(1) << 18;
    const std::uint8_t opt = size ? data[size - 1] : 0;
    const bool native = opt & 1;
    TGifComposeOptions options;
    options.UseCache = true;
    options.AllFrames = opt & 2;
    options.Key = {"input.gif", std::int64_t(size), 0};
    std::unique_ptr<TIECodecState> state;
    const int first = (opt >> 2) & 7;
    for (int index = first; index < first + 4; ++index) {
        TLoad cached, fresh;
        Load(data, size, index, native, &state, options, cached);
        Load(data, size, index, native, nullptr, {}, fresh);
        Check(cached);
        Check(fresh);
        if (cached.aborting != fresh.aborting || cached.frames != fresh.frames)
            std::abort();
        if (cached.aborting) {
            if (!cached.bitmap.IsEmpty() || state)
                std::abort();
            continue;
        }
        if (!SameRows(cached.bitmap, fresh.bitmap))
            std::abort();
    }
    return 0;
}
