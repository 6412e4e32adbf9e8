// A full read-and-write Scanline walk of a 6000 x 4000 ie24RGB image in each
// storage location: memory, temporary file and the bitmap location. The
// file location maps one row at a time, so its figure shows what a
// whole-image operation costs on a buffer that does not fit in memory.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "imaging/TIEBitmap.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

void BM_ScanlineReadWrite(benchmark::State& state)
{
    const auto where = static_cast<TIELocation>(state.range(0));
    TIEBitmap b;
    // order 0: rows 0..H-1 with the default bottom-left origin (a walk down
    // through memory); 1: the same walk with the top row stored first;
    // 2: rows in storage order (StorageRow), which is how row-independent
    // loops walk.
    const int order = int(state.range(1));
    b.SetOrigin(order == 1 ? ieboTOPLEFT : ieboBOTTOMLEFT);
    if (where == ieFile)
        b.SetMinFileSize(0);
    b.SetLocation(where);
    if (!b.Allocate(kWidth, kHeight, ie24RGB, 0x102030) || b.Location() != where) {
        state.SkipWithError("allocation in the location failed");
        return;
    }
    const std::int64_t bytes = std::int64_t(kWidth) * 3;
    for (auto _ : state) {
        for (int k = 0; k < kHeight; ++k) {
            std::uint8_t* row = b.Scanline(order == 2 ? b.StorageRow(k) : k);
            for (std::int64_t i = 0; i < bytes; ++i)
                row[i] = std::uint8_t(row[i] + 1);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes * kHeight);
}

BENCHMARK(BM_ScanlineReadWrite)
    ->ArgNames({"location", "order"})
    ->Args({ieMemory, 0})
    ->Args({ieMemory, 1})
    ->Args({ieMemory, 2})
    ->Args({ieFile, 0})
    ->Args({ieFile, 2})
    ->Args({ieTBitmap, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
