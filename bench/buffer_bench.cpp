// Image buffer throughput against the plain memory operation each one stands
// in for: filling against memset, copying against memcpy, and walking the rows
// through Scanline against walking them with base + y * rowlen. Every pair
// moves the same bytes, so the ratio of their real times is the buffer's
// overhead. run_buffer_bench.sh prints those ratios.
//
// Clearing and filling by shape: a 6000 x 4000 photograph, a 1 x 2^26 column
// and a 2^26 x 1 row of ie24RGB pixels, in each storage location (one memory
// block, fragments, a temporary file, the bitmap location). A fill costs in
// proportion to the bytes when each shape's ratio to the plain write of its
// bytes (memset, or pwrite for the file) stays near 1 whatever the number of
// rows. The same shapes are walked through Scanline down and up, against a
// plain walk in the same order.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/TIEBitmap.h"
#include "platform/IESystemInfo.h"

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

// --- clearing and filling by shape and location

struct Shape {
    const char* name;
    int w, h;
};
constexpr Shape kShapes[] = {{"6000x4000", 6000, 4000}, {"1x67108864", 1, 1 << 26}, {"67108864x1", 1 << 26, 1}};

enum Where { inMemory, inFragments, inFile, inBitmap };
constexpr const char* kWhereNames[] = {"memory", "fragments", "file", "bitmap"};

std::int64_t ShapeRowLen(const Shape& s) { return TIEBitmap(s.w, 1, ie24RGB).RowLen(); }

// A buffer of the shape in the location, its pixels faulted in. Fragments
// are the caller's (four of them, as the buffer makes when one block cannot
// be had), wrapped.
struct ShapedBuffer {
    TIEBitmap b;
    std::vector<PlainBlock> fragments;
    std::vector<std::uint8_t*> pointers;

    ShapedBuffer(const Shape& s, Where where)
    {
        if (where == inFragments) {
            const std::int64_t rowLen = ShapeRowLen(s);
            const int perFragment = (s.h + 3) / 4;
            for (int r = 0; r < s.h; r += perFragment) {
                fragments.push_back(MakePlainBlock(std::size_t(rowLen * perFragment), 0));
                pointers.push_back(fragments.back().get());
            }
            b.EncapsulateFragmentedMemory(int(pointers.size()), perFragment, pointers.data(), s.w, s.h, ie24RGB,
                                          true);
            return;
        }
        if (where == inFile)
            b.SetMinFileSize(0);
        b.SetLocation(where == inFile ? ieFile : where == inBitmap ? ieTBitmap : ieMemory);
        b.Allocate(s.w, s.h, ie24RGB, kFillColor);
    }
    bool Ready(Where where) const
    {
        return !b.IsEmpty() && (where == inFragments ? b.FragmentsCount() > 0
                                                     : b.Location() == (where == inFile     ? ieFile
                                                                        : where == inBitmap ? ieTBitmap
                                                                                            : ieMemory));
    }
};

void BM_FillShape(benchmark::State& state, Shape s, Where where)
{
    ShapedBuffer sb(s, where);
    if (!sb.Ready(where)) {
        state.SkipWithError("the buffer could not be made in that location");
        return;
    }
    for (auto _ : state) {
        sb.b.Fill(kFillColor);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * ImageBytes(sb.b));
}

// A fresh buffer each time: obtaining the storage, the fill, and the release.
void BM_AllocateFilledShape(benchmark::State& state, Shape s, Where where)
{
    for (auto _ : state) {
        TIEBitmap b;
        if (where == inFile)
            b.SetMinFileSize(0);
        b.SetLocation(where == inFile ? ieFile : where == inBitmap ? ieTBitmap : ieMemory);
        if (!b.Allocate(s.w, s.h, ie24RGB, kFillColor)) {
            state.SkipWithError("allocation failed");
            return;
        }
        // Not a row: in a file that would map (read) a whole row.
        benchmark::DoNotOptimize(&b);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * ShapeRowLen(s) * s.h);
}

void BM_MemsetShape(benchmark::State& state, Shape s)
{
    const std::int64_t bytes = ShapeRowLen(s) * s.h;
    PlainBlock block = MakePlainBlock(std::size_t(bytes), 0);
    for (auto _ : state) {
        std::memset(block.get(), 0x56, std::size_t(bytes));
        benchmark::DoNotOptimize(block.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

// The plain counterpart of a fresh allocation with a fill: a new block, one
// memset, and the free.
void BM_MallocMemsetShape(benchmark::State& state, Shape s)
{
    const std::int64_t bytes = ShapeRowLen(s) * s.h;
    for (auto _ : state) {
        PlainBlock block(static_cast<std::uint8_t*>(std::malloc(std::size_t(bytes))));
        if (!block)
            std::abort();
        std::memset(block.get(), 0x56, std::size_t(bytes));
        benchmark::DoNotOptimize(block.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

// The plain counterpart of a fill in a temporary file: the same bytes
// written over an existing file with pwrite, a megabyte at a time.
void BM_FileWriteShape(benchmark::State& state, Shape s)
{
    const std::int64_t bytes = ShapeRowLen(s) * s.h, chunk = 1048576;
    // Sized and reserved as the buffer's own temporary files are.
    int fd = IECreateTempFile(IESystemTempFolder(), "bench");
    if (fd < 0 || ftruncate(fd, bytes) != 0 || posix_fallocate(fd, 0, bytes) != 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    std::vector<std::uint8_t> block(std::size_t(chunk), 0x56);
    for (auto _ : state)
        for (std::int64_t done = 0; done < bytes; done += chunk)
            if (pwrite(fd, block.data(), std::size_t(std::min(chunk, bytes - done)), done) < 0)
                std::abort();
    close(fd);
    state.SetBytesProcessed(state.iterations() * bytes);
}

// Every row touched through Scanline, top to bottom then bottom to top.
void BM_WalkShape(benchmark::State& state, Shape s, Where where)
{
    ShapedBuffer sb(s, where);
    if (!sb.Ready(where)) {
        state.SkipWithError("the buffer could not be made in that location");
        return;
    }
    TIEBitmap& b = sb.b;
    for (auto _ : state) {
        for (int y = 0; y < s.h; ++y)
            b.Scanline(y)[0] ^= 1;
        for (int y = s.h - 1; y >= 0; --y)
            b.Scanline(y)[0] ^= 1;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2 * std::int64_t(s.h));
}

void BM_PlainWalkShape(benchmark::State& state, Shape s)
{
    const std::int64_t rowLen = ShapeRowLen(s);
    PlainBlock block = MakePlainBlock(std::size_t(rowLen * s.h), 0x34);
    std::uint8_t* base = block.get();
    for (auto _ : state) {
        // Row y at the bottom-up address, as in a default buffer's block.
        for (int y = 0; y < s.h; ++y)
            base[(std::int64_t(s.h) - 1 - y) * rowLen] ^= 1;
        for (int y = s.h - 1; y >= 0; --y)
            base[(std::int64_t(s.h) - 1 - y) * rowLen] ^= 1;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2 * std::int64_t(s.h));
}

void RegisterShapeBenchmarks()
{
    for (const Shape& s : kShapes) {
        const std::string shape = s.name;
        for (Where where : {inMemory, inFragments, inFile, inBitmap}) {
            const std::string at = std::string("/") + kWhereNames[where];
            benchmark::RegisterBenchmark(("BM_FillShape/" + shape + at).c_str(), BM_FillShape, s, where)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            if (where != inFragments)
                benchmark::RegisterBenchmark(("BM_AllocateFilledShape/" + shape + at).c_str(),
                                             BM_AllocateFilledShape, s, where)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            // A file walk maps every row (two system calls each): for 2^26
            // rows that is minutes, and it is a cost of rows by design.
            if (where == inMemory || where == inBitmap)
                benchmark::RegisterBenchmark(("BM_WalkShape/" + shape + at).c_str(), BM_WalkShape, s, where)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
        }
        benchmark::RegisterBenchmark(("BM_MemsetShape/" + shape).c_str(), BM_MemsetShape, s)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_MallocMemsetShape/" + shape).c_str(), BM_MallocMemsetShape, s)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_FileWriteShape/" + shape).c_str(), BM_FileWriteShape, s)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_PlainWalkShape/" + shape).c_str(), BM_PlainWalkShape, s)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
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

int main(int argc, char** argv)
{
    RegisterShapeBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
