// Decoding and encoding a binary PPM ("P6") beside a plain memcpy() of its
// pixel bytes, in the same run.
//
// Decode: ReadPxmStream from the file's bytes in memory into a buffer of
// the image's size that is already there (goal: within 1.5 of the memcpy of
// the pixel bytes into memory that is already there), and into a fresh
// buffer each time, beside a memcpy into a fresh block (what any load pays
// for the pages of a new image). The 16-bit decode into ie48RGB is timed
// beside the memcpy of its own, twice as many, bytes.
//
// Encode: WritePxmStream of the ie24RGB buffer into memory that is already
// there, beside the memcpy into the same.
//
// The file is the one named by DAPPLEMERE_BENCH_PPM (a P6 of maximum 255),
// or else a picture this program makes at the size DAPPLEMERE_BENCH_PPM_SIZE
// gives ("6000x4000"; default 320x240, small enough for the smoke run).
// run_pnm_bench.sh makes the 6000 x 4000 file from a photograph, prints the
// ratios and times dapplemere-convert beside Netpbm's pnmtopnm.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codecs/pnm/pnm.h"

namespace {

// A stream that writes into a block it keeps between runs: the encode is
// timed without the growth of a memory stream.
class TFixedStream : public TStream {
public:
    explicit TFixedStream(std::size_t Capacity) : fData(Capacity) {}
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* Buffer, std::int64_t Count) override
    {
        const std::int64_t n = std::min<std::int64_t>(Count, std::int64_t(fData.size()) - fPos);
        std::memcpy(fData.data() + fPos, Buffer, std::size_t(n));
        fPos += n;
        return n;
    }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override
    {
        const std::int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? fPos : std::int64_t(fData.size());
        if (base + Offset < 0)
            return -1;
        fPos = base + Offset;
        return fPos;
    }
    std::int64_t Size() override { return std::int64_t(fData.size()); }

private:
    std::vector<std::uint8_t> fData;
    std::int64_t fPos = 0;
};

struct TFiles {
    std::vector<std::uint8_t> p6, p6wide;
    int w = 0, h = 0;
    std::int64_t pixelBytes = 0;
};

// The 16-bit file of the same picture: each byte v as the word v * 257.
std::vector<std::uint8_t> Widen(const std::vector<std::uint8_t>& p6, std::size_t headBytes, int w, int h)
{
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n65535\n";
    std::vector<std::uint8_t> out(head.begin(), head.end());
    out.reserve(out.size() + (p6.size() - headBytes) * 2);
    for (std::size_t i = headBytes; i < p6.size(); ++i)
        out.insert(out.end(), {p6[i], p6[i]});
    return out;
}

const TFiles& Files()
{
    static const TFiles files = [] {
        TFiles f;
        if (const char* path = std::getenv("DAPPLEMERE_BENCH_PPM")) {
            std::ifstream in(path, std::ios::binary);
            f.p6.assign(std::istreambuf_iterator<char>(in), {});
        } else {
            int w = 320, h = 240;
            if (const char* size = std::getenv("DAPPLEMERE_BENCH_PPM_SIZE"))
                std::sscanf(size, "%dx%d", &w, &h);
            const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
            f.p6.assign(head.begin(), head.end());
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    f.p6.insert(f.p6.end(), {std::uint8_t(x * 7 + y), std::uint8_t(x ^ y), std::uint8_t(y * 3)});
        }
        // The header as the reader sees it gives the size.
        TIEMemStream s(f.p6.data(), std::int64_t(f.p6.size()));
        TIEBitmap b;
        TIOParams p;
        bool aborting = false;
        TProgressRec prog;
        prog.Aborting = &aborting;
        ReadPxmStream(s, b, p, prog, true);
        if (aborting) {
            std::fprintf(stderr, "not a readable P6 file\n");
            std::exit(1);
        }
        f.w = p.Width();
        f.h = p.Height();
        f.pixelBytes = std::int64_t(f.w) * f.h * 3;
        f.p6wide = Widen(f.p6, f.p6.size() - std::size_t(f.pixelBytes), f.w, f.h);
        return f;
    }();
    return files;
}

void Decode(const std::vector<std::uint8_t>& File, TIEBitmap& B, bool Native)
{
    TIEMemStream s(File.data(), std::int64_t(File.size()));
    TIOParams p;
    p.NativePixelFormat = Native;
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    ReadPxmStream(s, B, p, prog, false);
    if (aborting)
        std::abort();
}

void SetBytes(benchmark::State& state, std::int64_t Bytes)
{
    state.SetBytesProcessed(state.iterations() * Bytes);
    state.counters["pixels"] = double(Files().w) * Files().h;
}

void BM_MemcpyPixels(benchmark::State& state)
{
    const TFiles& f = Files();
    const std::uint8_t* src = f.p6.data() + (f.p6.size() - std::size_t(f.pixelBytes));
    std::vector<std::uint8_t> dst(std::size_t(f.pixelBytes));
    for (auto _ : state) {
        std::memcpy(dst.data(), src, dst.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, f.pixelBytes);
}
BENCHMARK(BM_MemcpyPixels)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyPixelsFresh(benchmark::State& state)
{
    const TFiles& f = Files();
    const std::uint8_t* src = f.p6.data() + (f.p6.size() - std::size_t(f.pixelBytes));
    for (auto _ : state) {
        auto dst = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(f.pixelBytes));
        std::memcpy(dst.get(), src, std::size_t(f.pixelBytes));
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    SetBytes(state, f.pixelBytes);
}
BENCHMARK(BM_MemcpyPixelsFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeP6(benchmark::State& state)
{
    TIEBitmap b;
    Decode(Files().p6, b, false);
    for (auto _ : state) {
        Decode(Files().p6, b, false);
        benchmark::DoNotOptimize(b.Scanline(0));
    }
    SetBytes(state, Files().pixelBytes);
}
BENCHMARK(BM_DecodeP6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeP6Fresh(benchmark::State& state)
{
    for (auto _ : state) {
        TIEBitmap b;
        Decode(Files().p6, b, false);
        benchmark::DoNotOptimize(b.Scanline(0));
    }
    SetBytes(state, Files().pixelBytes);
}
BENCHMARK(BM_DecodeP6Fresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyPixels16(benchmark::State& state)
{
    const TFiles& f = Files();
    const std::size_t bytes = std::size_t(f.pixelBytes) * 2;
    const std::uint8_t* src = f.p6wide.data() + (f.p6wide.size() - bytes);
    std::vector<std::uint8_t> dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src, bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, std::int64_t(bytes));
}
BENCHMARK(BM_MemcpyPixels16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeP6Wide(benchmark::State& state)
{
    TIEBitmap b;
    Decode(Files().p6wide, b, true);
    for (auto _ : state) {
        Decode(Files().p6wide, b, true);
        benchmark::DoNotOptimize(b.Scanline(0));
    }
    SetBytes(state, Files().pixelBytes * 2);
}
BENCHMARK(BM_DecodeP6Wide)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeP6(benchmark::State& state)
{
    TIEBitmap b;
    Decode(Files().p6, b, false);
    TFixedStream out(Files().p6.size() + 64);
    for (auto _ : state) {
        out.Seek(0, soBeginning);
        TIOParams p;
        bool aborting = false;
        TProgressRec prog;
        prog.Aborting = &aborting;
        WritePxmStream(out, b, p, prog);
        if (aborting)
            std::abort();
    }
    SetBytes(state, Files().pixelBytes);
}
BENCHMARK(BM_EncodeP6)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
