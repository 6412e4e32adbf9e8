// The processing object on a 12-megapixel photograph: the main window's two
// reductions (ConvertTo(256, ieOrdered) and ConvertTo(16, ieOrdered), both
// quantiser palette plus one mapping pass in place), error diffusion into a
// palette image (ConvertTo(256, ieDithering)), and one undo step of the whole
// image (SaveUndo + Undo) with the snapshot in a temporary file, as by
// default, and in memory. The same reductions of the photograph with a
// transparent border (a quarter of its pixels cannot be seen) time the way
// through an alpha channel, and flattening it onto white the converter's step
// before a reduction below 32 bits.
//
// The photograph is a binary PPM (P6, 8-bit) named by DAPPLEMERE_BENCH_PHOTO;
// run_proc_bench.sh makes one. Without it a synthetic 4256 x 2832 image with
// photo-like content stands in, and the program says so.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imaging/TIEBitmap.h"
#include "imaging/TImageProc.h"
#include "platform/IEColors.h"

namespace {

constexpr int kSynthWidth = 4256, kSynthHeight = 2832;

// Header fields of a P6 file: decimal numbers between whitespace and '#'
// comments, ended by one whitespace byte. Reads never pass the end.
class TPpmHeader {
public:
    explicit TPpmHeader(std::span<const std::uint8_t> bytes) : fBytes(bytes) {}

    bool Magic() { return Next() == 'P' && Next() == '6'; }
    std::optional<int> Number()
    {
        for (;;) {
            const int c = Peek();
            if (c == '#')
                while (Peek() != -1 && Next() != '\n') {
                }
            else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                ++fPos;
            else
                break;
        }
        int v = 0, digits = 0;
        while (Peek() >= '0' && Peek() <= '9') {
            v = v * 10 + (Next() - '0');
            if (++digits > 6)
                return std::nullopt;
        }
        return digits ? std::optional<int>(v) : std::nullopt;
    }
    bool EndOfHeader()
    {
        const int c = Next();
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    }
    std::size_t Position() const { return fPos; }

private:
    int Peek() const { return fPos < fBytes.size() ? fBytes[fPos] : -1; }
    int Next() { return fPos < fBytes.size() ? fBytes[fPos++] : -1; }

    std::span<const std::uint8_t> fBytes;
    std::size_t fPos = 0;
};

bool LoadPpm(const std::string& path, TIEBitmap& out, std::string& error)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    TPpmHeader h(bytes);
    if (!h.Magic()) {
        error = path + " is not a binary PPM";
        return false;
    }
    const auto w = h.Number(), ht = h.Number(), maxval = h.Number();
    if (!w || !ht || !maxval || *w < 1 || *ht < 1 || *maxval != 255 || !h.EndOfHeader()) {
        error = path + ": only 8-bit P6 files are read";
        return false;
    }
    // Both sides are below 10^6, so the product cannot overflow.
    const std::uint64_t size = std::uint64_t(*w) * std::uint64_t(*ht) * 3;
    const std::size_t at = h.Position();
    if (at > bytes.size() || size > bytes.size() - at) {
        error = path + ": pixel data truncated";
        return false;
    }
    if (!out.Allocate(*w, *ht, ie24RGB)) {
        error = path + ": no memory for the image";
        return false;
    }
    const std::uint8_t* src = bytes.data() + at;
    for (int y = 0; y < *ht; ++y) {
        std::uint8_t* dst = out.Scanline(y);
        for (int x = 0; x < *w; ++x, src += 3, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
    }
    return true;
}

// Sky, hills and foliage-like texture with sensor noise: smooth areas, edges
// and a few hundred thousand distinct colours, like a landscape photograph.
void Synthesize(TIEBitmap& out)
{
    out.Allocate(kSynthWidth, kSynthHeight, ie24RGB);
    std::uint32_t seed = 12345;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return int(seed >> 28) - 8;
    };
    auto clamp = [](double v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (int y = 0; y < kSynthHeight; ++y) {
        std::uint8_t* p = out.Scanline(y);
        const double fy = double(y) / kSynthHeight;
        for (int x = 0; x < kSynthWidth; ++x, p += 3) {
            const double fx = double(x) / kSynthWidth;
            const double horizon = 0.45 + 0.08 * std::sin(fx * 9.0) + 0.03 * std::sin(fx * 37.0);
            double r, g, b;
            if (fy < horizon) {
                r = 90 + 120 * fy + 20 * fx;
                g = 140 + 80 * fy;
                b = 230 - 40 * fy;
            } else {
                const double t = std::sin(fx * 220.0 + std::sin(fy * 90.0) * 3.0) * std::cos(fy * 180.0);
                r = 60 + 50 * t + 40 * fy;
                g = 110 + 60 * t - 30 * fy;
                b = 40 + 25 * t;
            }
            p[0] = clamp(b + noise());
            p[1] = clamp(g + noise());
            p[2] = clamp(r + noise());
        }
    }
}

TIEBitmap& Photo()
{
    static const std::unique_ptr<TIEBitmap> photo = [] {
        auto b = std::make_unique<TIEBitmap>();
        const char* path = std::getenv("DAPPLEMERE_BENCH_PHOTO");
        std::string error;
        if (path && *path && LoadPpm(path, *b, error)) {
            std::printf("photograph: %s (%d x %d)\n", path, b->Width(), b->Height());
        } else {
            if (path && *path)
                std::printf("photograph not read: %s\n", error.c_str());
            std::printf("photograph: none (DAPPLEMERE_BENCH_PHOTO unset or unreadable); "
                        "using a synthetic %d x %d image\n",
                        kSynthWidth, kSynthHeight);
            Synthesize(*b);
        }
        std::fflush(stdout);
        return b;
    }();
    return *photo;
}

void BM_ConvertTo(benchmark::State& state, int colours, TIEDitherMethod method)
{
    TIEBitmap& photo = Photo();
    TIEBitmap work;
    TImageProc proc(&work);
    for (auto _ : state) {
        state.PauseTiming();
        work.Assign(photo);
        state.ResumeTiming();
        proc.ConvertTo(colours, method);
        benchmark::DoNotOptimize(work.Scanline(0));
    }
    state.counters["Mpx"] = double(photo.Width()) * photo.Height() / 1e6;
    state.SetItemsProcessed(state.iterations() * std::int64_t(photo.Width()) * photo.Height());
}

// The photograph with an alpha channel: a border an eighth of the size wide
// on every side fully transparent, a band inside it half transparent.
TIEBitmap& TransparentPhoto()
{
    static const std::unique_ptr<TIEBitmap> photo = [] {
        auto b = std::make_unique<TIEBitmap>();
        b->Assign(Photo());
        TIEBitmap* alpha = b->AlphaChannel();
        const int w = b->Width(), h = b->Height(), bx = w / 8, by = h / 8;
        for (int y = 0; y < h; ++y) {
            std::uint8_t* a = alpha->Scanline(y);
            for (int x = 0; x < w; ++x) {
                const bool outside = x < bx || x >= w - bx || y < by || y >= h - by;
                const bool band = x < 2 * bx || x >= w - 2 * bx || y < 2 * by || y >= h - 2 * by;
                a[x] = outside ? 0 : band ? 128 : 255;
            }
        }
        return b;
    }();
    return *photo;
}

void BM_ConvertToTransparent(benchmark::State& state, int colours, TIEDitherMethod method)
{
    TIEBitmap& photo = TransparentPhoto();
    TIEBitmap work;
    TImageProc proc(&work);
    for (auto _ : state) {
        state.PauseTiming();
        work.Assign(photo);
        state.ResumeTiming();
        proc.ConvertTo(colours, method);
        benchmark::DoNotOptimize(work.Scanline(0));
    }
    state.counters["Mpx"] = double(photo.Width()) * photo.Height() / 1e6;
    state.SetItemsProcessed(state.iterations() * std::int64_t(photo.Width()) * photo.Height());
}

void BM_FlattenOntoWhite(benchmark::State& state)
{
    TIEBitmap& photo = TransparentPhoto();
    TIEBitmap work;
    TImageProc proc(&work);
    for (auto _ : state) {
        state.PauseTiming();
        work.Assign(photo);
        state.ResumeTiming();
        proc.RemoveAlphaChannel(true, clWhite);
        benchmark::DoNotOptimize(work.Scanline(0));
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(photo.Width()) * photo.Height());
}

void BM_SaveUndoAndUndo(benchmark::State& state)
{
    const auto where = TIELocation(state.range(0));
    TIEBitmap& photo = Photo();
    TIEBitmap work;
    work.Assign(photo);
    TImageProc proc(&work);
    proc.SetUndoLimit(99);
    proc.SetUndoLocation(where);
    for (auto _ : state) {
        proc.SaveUndo("bench", ieuImage, false, 0, nullptr);
        proc.Undo(false);
        proc.ClearUndo();
    }
    state.SetBytesProcessed(state.iterations() * 2 * photo.RowLen() * photo.Height());
}

BENCHMARK_CAPTURE(BM_ConvertTo, 256_ieOrdered, 256, ieOrdered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertTo, 16_ieOrdered, 16, ieOrdered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertTo, 256_ieDithering, 256, ieDithering)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertToTransparent, 256_ieOrdered, 256, ieOrdered)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertToTransparent, 16_ieOrdered, 16, ieOrdered)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertToTransparent, 256_ieDithering, 256, ieDithering)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FlattenOntoWhite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveUndoAndUndo)
    ->ArgName("location")
    ->Arg(ieFile)
    ->Arg(ieMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
