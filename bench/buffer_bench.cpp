// Image buffer throughput against the plain memory operation each one stands
// in for: filling against memset, copying against memcpy, and walking the rows
// through Scanline against walking them with base + y * rowlen. Every pair
// moves the same bytes, so the ratio of their real times is the buffer's
// overhead. run_buffer_bench.sh prints those ratios.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "imaging/TIEBitmap.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
// An ie8g image this wide holds exactly as many bytes as the ie24RGB one.
constexpr int kGreyWidth = kWidth * 3;

// 24-bit colour given as a TColor (red in the low byte), so the fill has to
// lay down a 3-byte pattern rather than one repeated byte.
constexpr double kFillColor = double(0x123456);
constexpr double kFillGrey = 0x56;

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using PlainBlock = std::unique_ptr<std::uint8_t, FreeDeleter>;

// 64-byte aligned like the buffer's own pixel start, and touched once so no
// timed pass pays for first-touch page faults.
PlainBlock MakePlainBlock(std::size_t bytes, int value)
{
    std::size_t rounded = (bytes + 63) & ~std::size_t(63);
    PlainBlock block(static_cast<std::uint8_t*>(std::aligned_alloc(64, rounded)));
    if (!block)
        std::abort();
    std::memset(block.get(), value, rounded);
    return block;
}

std::int64_t ImageBytes(const TIEBitmap& b) { return b.RowLen() * b.Height(); }

// The plain baselines use the buffer's own row length, padding included, so
// they move exactly the bytes the buffer does.
std::int64_t ReferenceRowLen() { return TIEBitmap(kWidth, 1, ie24RGB).RowLen(); }

bool CheckAllocated(benchmark::State& state, const TIEBitmap& b)
{
    if (b.IsEmpty() || !b.Scanline(0)) {
        state.SkipWithError("the image buffer could not be allocated");
        return false;
    }
    return true;
}

// The walk's inner work. Kept out of line so both walks run the very same
// machine code per row and differ only in how they obtain the row pointer.
__attribute__((noinline)) std::uint64_t SumRow(const std::uint8_t* row, std::int64_t n)
{
    std::uint64_t sum = 0;
    for (std::int64_t i = 0; i < n; ++i)
        sum += row[i];
    return sum;
}

// --- fill

void BM_Fill(benchmark::State& state)
{
    TIEBitmap b(kWidth, kHeight, ie24RGB);
    if (!CheckAllocated(state, b))
        return;
    b.Fill(kFillColor); // fault the pages in outside the timed loop
    for (auto _ : state) {
        b.Fill(kFillColor);
        benchmark::DoNotOptimize(b.Scanline(0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * ImageBytes(b));
}

void BM_FillGrey(benchmark::State& state)
{
    TIEBitmap b(kGreyWidth, kHeight, ie8g);
    if (!CheckAllocated(state, b))
        return;
    b.Fill(kFillGrey);
    for (auto _ : state) {
        b.Fill(kFillGrey);
        benchmark::DoNotOptimize(b.Scanline(0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * ImageBytes(b));
}

// The reference for both fills: one memset of the 24-bit image's byte count.
void BM_Memset(benchmark::State& state)
{
    const std::int64_t bytes = ReferenceRowLen() * kHeight;
    PlainBlock block = MakePlainBlock(std::size_t(bytes), 0);
    for (auto _ : state) {
        std::memset(block.get(), 0x56, std::size_t(bytes));
        benchmark::DoNotOptimize(block.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

// --- copy

// Destination already at the source's size and format: the copy alone.
void BM_Assign(benchmark::State& state)
{
    TIEBitmap src(kWidth, kHeight, ie24RGB, kFillColor);
    TIEBitmap dst(kWidth, kHeight, ie24RGB, 0.0);
    if (!CheckAllocated(state, src) || !CheckAllocated(state, dst))
        return;
    dst.Assign(src);
    for (auto _ : state) {
        dst.Assign(src);
        benchmark::DoNotOptimize(dst.Scanline(0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * ImageBytes(src));
}

// Destination starts empty every time, so this also pays for obtaining the
// block, faulting its pages in and releasing it.
void BM_AssignFresh(benchmark::State& state)
{
    TIEBitmap src(kWidth, kHeight, ie24RGB, kFillColor);
    if (!CheckAllocated(state, src))
        return;
    for (auto _ : state) {
        TIEBitmap dst;
        dst.Assign(src);
        benchmark::DoNotOptimize(dst.Scanline(0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * ImageBytes(src));
}

void BM_Memcpy(benchmark::State& state)
{
    const std::int64_t bytes = ReferenceRowLen() * kHeight;
    PlainBlock src = MakePlainBlock(std::size_t(bytes), 0x34);
    PlainBlock dst = MakePlainBlock(std::size_t(bytes), 0);
    for (auto _ : state) {
        std::memcpy(dst.get(), src.get(), std::size_t(bytes));
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

// The plain counterpart of BM_AssignFresh: a new block each time, as large
// blocks come from the system and go back to it on free.
void BM_MemcpyFresh(benchmark::State& state)
{
    const std::int64_t bytes = ReferenceRowLen() * kHeight;
    PlainBlock src = MakePlainBlock(std::size_t(bytes), 0x34);
    for (auto _ : state) {
        PlainBlock dst(static_cast<std::uint8_t*>(std::malloc(std::size_t(bytes))));
        if (!dst)
            std::abort();
        std::memcpy(dst.get(), src.get(), std::size_t(bytes));
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

// --- row walk

void BM_ScanlineWalk(benchmark::State& state)
{
    TIEBitmap b(kWidth, kHeight, ie24RGB, kFillColor);
    if (!CheckAllocated(state, b))
        return;
    const std::int64_t rowLen = b.RowLen();
    const int height = b.Height();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (int y = 0; y < height; ++y)
            sum += SumRow(b.Scanline(y), rowLen);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * rowLen * height);
}

// Rows stored top row first, so logical and address order agree.
void BM_ScanlineWalkTopLeft(benchmark::State& state)
{
    TIEBitmap b(kWidth, kHeight, ie24RGB, kFillColor);
    if (!CheckAllocated(state, b))
        return;
    b.SetOrigin(ieboTOPLEFT);
    const std::int64_t rowLen = b.RowLen();
    const int height = b.Height();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (int y = 0; y < height; ++y)
            sum += SumRow(b.Scanline(y), rowLen);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * rowLen * height);
}

// bottomUp walks the rows from the highest address down, which is the order
// in which a default (bottom-left origin) buffer hands out rows 0, 1, ...
template <bool bottomUp>
void BM_PlainWalk(benchmark::State& state)
{
    const std::int64_t rowLen = ReferenceRowLen();
    const int height = kHeight;
    PlainBlock block = MakePlainBlock(std::size_t(rowLen * height), 0x34);
    const std::uint8_t* base = block.get();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (int y = 0; y < height; ++y) {
            const std::int64_t r = bottomUp ? height - 1 - y : y;
            sum += SumRow(base + r * rowLen, rowLen);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * rowLen * height);
}

} // namespace

BENCHMARK(BM_Fill)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FillGrey)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memset)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Assign)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssignFresh)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanlineWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanlineWalkTopLeft)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWalk<false>)->Name("BM_PlainWalk")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWalk<true>)
    ->Name("BM_PlainWalkBottomUp")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
