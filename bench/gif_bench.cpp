// The GIF codec beside giflib on the same bytes, in the same run.
//
// Decode: one 8-bit frame (6000 x 4000, 24 megapixels, with
// DAPPLEMERE_BENCH_GIF_SIZE=6000x4000; default 600x400 for the smoke run),
// encoded once by giflib, decoded by our reader into an ie8p buffer (the
// indices, as giflib's DGifSlurp gives them) and into ie24RGB (the colours),
// and by DGifSlurp. Goal: our indices at least 1.5 times giflib's throughput.
//
// Encode: the same indices written by our encoder (the LZW alone, and the
// whole one-frame writer from an ie8p buffer) and by giflib's EGifPutLine
// into memory. Goal: within 2 of giflib.
//
// Compose: a 100-frame 640 x 480 animation (a full first frame, then moving
// rectangles with transparency, every disposal and some local tables),
// encoded by giflib; every frame composed in turn by our composer with its
// cache, as a viewer steps through them, beside DGifSlurp followed by a
// plain composition loop onto an RGBA screen that hands out a copy of each
// frame, as ours does.
//
// BM_Compose_Ours_ObjectPerFrame loads every frame through an object of its
// own, without cache, as the window's Open does today: frame k then composes
// k + 1 frames.
//
// DAPPLEMERE_BENCH_GIF names a GIF file to decode instead of the made one.
// The picture is made to compress like a dithered photograph: smooth
// shapes and a few levels of noise.

#include <benchmark/benchmark.h>

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/TStream.h"
#include "codecs/gif/GifCompose.h"
#include "codecs/gif/GifLzw.h"
#include "codecs/gif/gif.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIOParams.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

struct TSize {
    int W = 600, H = 400;
};

TSize DecodeSize()
{
    TSize s;
    if (const char* v = std::getenv("DAPPLEMERE_BENCH_GIF_SIZE"))
        std::sscanf(v, "%dx%d", &s.W, &s.H);
    return s;
}

std::uint32_t Hash(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    return x ^ (x >> 16);
}

// Indices that compress like a dithered photograph.
std::vector<std::uint8_t> PhotoIndices(int W, int H)
{
    std::vector<std::uint8_t> v(std::size_t(W) * std::size_t(H));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double s = 128 + 70 * std::sin(x / 211.0) * std::cos(y / 137.0) + 35 * std::sin((x + 2 * y) / 41.0);
            const int noise = int(Hash(std::uint32_t(y * W + x)) % 9) - 4;
            v[std::size_t(y) * std::size_t(W) + std::size_t(x)] = std::uint8_t(std::clamp(int(s) + noise, 0, 255));
        }
    return v;
}

ColorMapObject* Palette256()
{
    ColorMapObject* map = GifMakeMapObject(256, nullptr);
    for (int i = 0; i < 256; ++i)
        map->Colors[i] = {GifByteType(i), GifByteType((i * 3) & 255), GifByteType(255 - i)};
    return map;
}

int ToVector(GifFileType* f, const GifByteType* b, int n)
{
    auto* o = static_cast<TBytes*>(f->UserData);
    o->insert(o->end(), b, b + n);
    return n;
}

struct TInput {
    const TBytes* Bytes;
    std::size_t Pos = 0;
};

int FromVector(GifFileType* f, GifByteType* b, int n)
{
    auto* in = static_cast<TInput*>(f->UserData);
    const std::size_t k = std::min<std::size_t>(std::size_t(n), in->Bytes->size() - in->Pos);
    std::memcpy(b, in->Bytes->data() + in->Pos, k);
    in->Pos += k;
    return int(k);
}

TBytes GiflibEncode(const std::vector<std::uint8_t>& Indices, int W, int H)
{
    TBytes out;
    int err = 0;
    GifFileType* g = EGifOpen(&out, ToVector, &err);
    ColorMapObject* map = Palette256();
    EGifPutScreenDesc(g, W, H, 8, 0, map);
    EGifPutImageDesc(g, 0, 0, W, H, false, nullptr);
    for (int y = 0; y < H; ++y)
        EGifPutLine(g, const_cast<GifPixelType*>(Indices.data() + std::size_t(y) * std::size_t(W)), W);
    EGifCloseFile(g, &err);
    GifFreeMapObject(map);
    return out;
}

struct TPhoto {
    int W = 0, H = 0;
    std::vector<std::uint8_t> Indices;
    TBytes File;
};

const TPhoto& Photo()
{
    static const TPhoto p = [] {
        TPhoto p;
        if (const char* file = std::getenv("DAPPLEMERE_BENCH_GIF")) {
            std::ifstream f(file, std::ios::binary);
            p.File.assign(std::istreambuf_iterator<char>(f), {});
            p.W = p.File.size() > 10 ? p.File[6] | p.File[7] << 8 : 0;
            p.H = p.File.size() > 10 ? p.File[8] | p.File[9] << 8 : 0;
            return p;
        }
        const TSize s = DecodeSize();
        p.W = s.W;
        p.H = s.H;
        p.Indices = PhotoIndices(s.W, s.H);
        p.File = GiflibEncode(p.Indices, s.W, s.H);
        return p;
    }();
    return p;
}

void Report(benchmark::State& State, std::int64_t Pixels, std::int64_t FileBytes)
{
    State.SetItemsProcessed(State.iterations() * Pixels);
    State.counters["MPix/s"] = benchmark::Counter(double(Pixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    State.counters["file_MB"] = double(FileBytes) / 1e6;
}

// --- decoding ---------------------------------------------------------------------------------

void OursDecode(benchmark::State& State, bool Native)
{
    const TPhoto& p = Photo();
    for (auto _ : State) {
        TIEBitmap bmp;
        TIOParams params;
        params.NativePixelFormat = Native;
        std::unique_ptr<TIEMask> mask;
        int frames = 0;
        bool aborting = false;
        TProgressRec prog;
        prog.Aborting = &aborting;
        TIEMemStream s(p.File.data(), std::int64_t(p.File.size()));
        ReadGifStream(s, bmp, frames, mask, params, prog);
        if (aborting)
            State.SkipWithError("our reader failed");
        benchmark::DoNotOptimize(bmp.Scanline(0));
    }
    Report(State, std::int64_t(p.W) * p.H, std::int64_t(p.File.size()));
}

void BM_Decode_Ours_Indices(benchmark::State& State) { OursDecode(State, true); }
void BM_Decode_Ours_Colours(benchmark::State& State) { OursDecode(State, false); }

void BM_Decode_Giflib_DGifSlurp(benchmark::State& State)
{
    const TPhoto& p = Photo();
    for (auto _ : State) {
        TInput in{&p.File};
        int err = 0;
        GifFileType* g = DGifOpen(&in, FromVector, &err);
        if (!g || DGifSlurp(g) != GIF_OK)
            State.SkipWithError("giflib failed");
        benchmark::DoNotOptimize(g->SavedImages[0].RasterBits);
        DGifCloseFile(g, &err);
    }
    Report(State, std::int64_t(p.W) * p.H, std::int64_t(p.File.size()));
}

BENCHMARK(BM_Decode_Ours_Indices)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode_Ours_Colours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode_Giflib_DGifSlurp)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- encoding ---------------------------------------------------------------------------------

const TPhoto& EncodeInput()
{
    static const TPhoto p = [] {
        TPhoto p;
        const TSize s = DecodeSize();
        p.W = s.W;
        p.H = s.H;
        p.Indices = PhotoIndices(s.W, s.H);
        return p;
    }();
    return p;
}

void BM_Encode_Ours_Lzw(benchmark::State& State)
{
    const TPhoto& p = EncodeInput();
    std::size_t bytes = 0;
    for (auto _ : State) {
        TBytes out;
        out.reserve(p.Indices.size());
        TGifLzwEncoder enc(8, out);
        for (int y = 0; y < p.H; ++y)
            enc.Put(p.Indices.data() + std::size_t(y) * std::size_t(p.W), std::size_t(p.W));
        enc.Finish();
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    Report(State, std::int64_t(p.W) * p.H, std::int64_t(bytes));
}

void BM_Encode_Ours_Writer(benchmark::State& State)
{
    const TPhoto& p = EncodeInput();
    TIEBitmap src;
    src.Allocate(p.W, p.H, ie8p);
    for (int y = 0; y < p.H; ++y)
        std::memcpy(src.Scanline(y), p.Indices.data() + std::size_t(y) * std::size_t(p.W), std::size_t(p.W));
    for (int i = 0; i < 256; ++i)
        src.SetPalette(i, CreateRGB(std::uint8_t(i), std::uint8_t(i * 3), std::uint8_t(255 - i)));
    std::int64_t bytes = 0;
    for (auto _ : State) {
        TMemoryStream out;
        TIOParams params;
        bool aborting = false;
        TProgressRec prog;
        prog.Aborting = &aborting;
        WriteGifStream(out, src, params, prog);
        if (aborting)
            State.SkipWithError("our writer failed");
        bytes = out.Size();
    }
    Report(State, std::int64_t(p.W) * p.H, bytes);
}

void BM_Encode_Giflib_EGifPutLine(benchmark::State& State)
{
    const TPhoto& p = EncodeInput();
    std::size_t bytes = 0;
    for (auto _ : State) {
        const TBytes out = GiflibEncode(p.Indices, p.W, p.H);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    Report(State, std::int64_t(p.W) * p.H, std::int64_t(bytes));
}

BENCHMARK(BM_Encode_Ours_Lzw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encode_Ours_Writer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encode_Giflib_EGifPutLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- composing an animation ---------------------------------------------------------------------

constexpr int AnimW = 640, AnimH = 480, AnimFrames = 100;

const TBytes& Animation()
{
    static const TBytes file = [] {
        TBytes out;
        int err = 0;
        GifFileType* g = EGifOpen(&out, ToVector, &err);
        ColorMapObject* global = Palette256();
        EGifPutScreenDesc(g, AnimW, AnimH, 8, 0, global);
        ColorMapObject* local = GifMakeMapObject(256, nullptr);
        for (int i = 0; i < 256; ++i)
            local->Colors[i] = {GifByteType(255 - i), GifByteType(i), GifByteType((i * 5) & 255)};
        for (int f = 0; f < AnimFrames; ++f) {
            const bool full = f == 0 || f % 25 == 0;
            const int w = full ? AnimW : 200, h = full ? AnimH : 150;
            const int left = full ? 0 : (f * 37) % (AnimW - w), top = full ? 0 : (f * 23) % (AnimH - h);
            GraphicsControlBlock gcb{f % 4, false, 4, full ? NO_TRANSPARENT_COLOR : 0};
            GifByteType ext[4];
            EGifGCBToExtension(&gcb, ext);
            EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext);
            // giflib drops the previous frame's local table without freeing
            // it when the next frame has none.
            if (g->Image.ColorMap) {
                GifFreeMapObject(g->Image.ColorMap);
                g->Image.ColorMap = nullptr;
            }
            EGifPutImageDesc(g, left, top, w, h, false, f % 3 == 1 ? local : nullptr);
            std::vector<std::uint8_t> row(static_cast<std::size_t>(w));
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const double s = 128 + 90 * std::sin((x + f * 7) / 31.0) * std::cos((y - f * 3) / 23.0);
                    row[std::size_t(x)] = std::uint8_t(std::clamp(int(s) + int(Hash(std::uint32_t(f * 7919 + y * w + x)) % 5), 0, 255));
                    // Holes of the transparent index in the small frames.
                    if (!full && (x / 16 + y / 16) % 5 == 0)
                        row[std::size_t(x)] = 0;
                }
                EGifPutLine(g, row.data(), w);
            }
        }
        EGifCloseFile(g, &err);
        GifFreeMapObject(global);
        GifFreeMapObject(local);
        return out;
    }();
    return file;
}

void BM_Compose_Ours_Cached(benchmark::State& State)
{
    const TBytes& file = Animation();
    for (auto _ : State) {
        std::unique_ptr<TIECodecState> cache;
        TGifComposeOptions o;
        o.UseCache = true;
        o.Key = {"anim.gif", std::int64_t(file.size()), 1};
        for (int k = 0; k < AnimFrames; ++k) {
            TIEBitmap bmp;
            TIOParams params;
            params.SetImageIndex(k);
            int frames = 0;
            bool aborting = false;
            TProgressRec prog;
            prog.Aborting = &aborting;
            TIEMemStream s(file.data(), std::int64_t(file.size()));
            GifComposeFrame(s, bmp, frames, params, prog, &cache, o);
            if (aborting)
                State.SkipWithError("our composer failed");
            benchmark::DoNotOptimize(bmp.Scanline(0));
        }
    }
    Report(State, std::int64_t(AnimW) * AnimH * AnimFrames, std::int64_t(file.size()));
}

// Every frame loaded by an object of its own, without a cache (as the
// window's Open makes one object per frame): frame k composes k + 1 frames.
void BM_Compose_Ours_ObjectPerFrame(benchmark::State& State)
{
    const TBytes& file = Animation();
    for (auto _ : State) {
        for (int k = 0; k < AnimFrames; ++k) {
            TIEBitmap bmp;
            TIOParams params;
            params.SetImageIndex(k);
            int frames = 0;
            bool aborting = false;
            TProgressRec prog;
            prog.Aborting = &aborting;
            TIEMemStream s(file.data(), std::int64_t(file.size()));
            GifComposeFrame(s, bmp, frames, params, prog, nullptr, {});
            if (aborting)
                State.SkipWithError("our composer failed");
            benchmark::DoNotOptimize(bmp.Scanline(0));
        }
    }
    Report(State, std::int64_t(AnimW) * AnimH * AnimFrames, std::int64_t(file.size()));
}

// giflib's frames drawn by the loop every viewer on top of DGifSlurp has:
// the previous frame disposed of, the frame drawn through its table and
// transparent index, a copy of the screen handed out.
void BM_Compose_Giflib_DGifSlurp_Loop(benchmark::State& State)
{
    const TBytes& file = Animation();
    struct TPx {
        std::uint8_t r, g, b, a;
    };
    for (auto _ : State) {
        TInput in{&file};
        int err = 0;
        GifFileType* g = DGifOpen(&in, FromVector, &err);
        if (!g || DGifSlurp(g) != GIF_OK) {
            State.SkipWithError("giflib failed");
            break;
        }
        const int W = g->SWidth, H = g->SHeight;
        std::vector<TPx> screen(std::size_t(W) * std::size_t(H), TPx{0, 0, 0, 0}), saved, out;
        int prevDisposal = 0;
        GifImageDesc prev{};
        for (int i = 0; i < g->ImageCount; ++i) {
            const SavedImage& im = g->SavedImages[i];
            const GifImageDesc& d = im.ImageDesc;
            if (prevDisposal == DISPOSE_PREVIOUS && !saved.empty()) {
                screen = saved;
            } else if (prevDisposal == DISPOSE_BACKGROUND) {
                for (int y = prev.Top; y < std::min(H, prev.Top + prev.Height); ++y)
                    std::fill_n(screen.begin() + std::ptrdiff_t(y) * W + prev.Left,
                                std::max(0, std::min(prev.Width, W - prev.Left)), TPx{0, 0, 0, 0});
            }
            GraphicsControlBlock gcb{};
            DGifSavedExtensionToGCB(g, i, &gcb);
            if (gcb.DisposalMode == DISPOSE_PREVIOUS)
                saved = screen;
            const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
            for (int y = 0; y < d.Height && d.Top + y < H; ++y) {
                const GifByteType* src = im.RasterBits + std::size_t(y) * std::size_t(d.Width);
                TPx* dst = screen.data() + std::size_t(d.Top + y) * std::size_t(W) + std::size_t(d.Left);
                const int n = std::min(d.Width, W - d.Left);
                for (int x = 0; x < n; ++x) {
                    const int v = src[x];
                    if (v == gcb.TransparentColor)
                        continue;
                    const GifColorType c = v < map->ColorCount ? map->Colors[v] : GifColorType{0, 0, 0};
                    dst[x] = TPx{c.Red, c.Green, c.Blue, 255};
                }
            }
            out = screen;
            benchmark::DoNotOptimize(out.data());
            prevDisposal = gcb.DisposalMode;
            prev = d;
        }
        DGifCloseFile(g, &err);
    }
    Report(State, std::int64_t(AnimW) * AnimH * AnimFrames, std::int64_t(file.size()));
}

BENCHMARK(BM_Compose_Ours_Cached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Compose_Ours_ObjectPerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Compose_Giflib_DGifSlurp_Loop)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
