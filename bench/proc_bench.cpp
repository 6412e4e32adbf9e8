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

#include "bench/BenchPhoto.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TImageProc.h"
#include "platform/IEColors.h"

namespace {

using bench::Photo;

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
