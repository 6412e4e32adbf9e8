// Decoding and encoding a photograph as raw TGA, run-length TGA and 24-bit
// PCX, beside a plain memcpy() of the picture's pixel bytes in the same run.
//
// Decodes read the file from memory into the same buffer each time (its
// block is reused, as when the window loads another image of the size), so
// the memcpy() baseline copies into a block that is already there too.
// Goals: raw TGA within 1.5 of the memcpy(), run-length TGA and PCX within 4.
// Encodes write into a memory stream whose block is kept from one run to
// the next; they are measured, without a goal.
//
// The picture is the BMP named by DAPPLEMERE_BENCH_BMP, or else a synthetic
// one at the size DAPPLEMERE_BENCH_SIZE gives ("6000x4000"; default 320x240,
// small enough for the smoke run). run_pcx_tga_bench.sh makes the 6000 x
// 4000 photograph, runs this and prints the ratios, and times netpbm's
// decoders against dapplemere-convert as whole commands.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/pcx/pcx.h"
#include "codecs/tga/tga.h"
#include "imaging/TIEBitmap.h"
#include "io/TImageIO.h"

namespace {

enum TFormat { kRawTga, kRleTga, kPcx, kFormats };
const char* const kNames[kFormats] = {"raw_tga", "rle_tga", "pcx24"};

// The picture, its encodings, and an error when there is none.
struct TInputs {
    TIEBitmap picture;
    std::vector<std::uint8_t> files[kFormats];
    std::string error;

    static TInputs& Get()
    {
        static TInputs in;
        return in;
    }

private:
    TInputs()
    {
        if (const char* path = std::getenv("DAPPLEMERE_BENCH_BMP")) {
            TImageIO io(&picture);
            if (!io.LoadFromFile(path, true) || picture.PixelFormat() != ie24RGB) {
                error = std::string("cannot load a 24-bit picture from ") + path;
                return;
            }
        } else {
            int w = 320, h = 240;
            if (const char* size = std::getenv("DAPPLEMERE_BENCH_SIZE"))
                std::sscanf(size, "%dx%d", &w, &h);
            picture.Allocate(w, h, ie24RGB);
            for (int y = 0; y < h; ++y) {
                std::uint8_t* row = picture.Scanline(y);
                for (int x = 0; x < w; ++x) {
                    row[3 * x] = std::uint8_t(x * 255 / w + (x * y) % 7);
                    row[3 * x + 1] = std::uint8_t(y * 255 / h);
                    row[3 * x + 2] = std::uint8_t((x + y) * 3 + x % 5);
                }
            }
        }
        for (int f = 0; f < kFormats; ++f) {
            TMemoryStream s;
            TIOParams p;
            p.BitsPerSample = 8;
            p.SamplesPerPixel = 3;
            p.TGA_Compressed = f == kRleTga;
            p.PCX_Compression = ioPCX_RLE;
            bool aborted = false;
            TProgressRec prog;
            prog.Aborting = &aborted;
            if (f == kPcx)
                WritePcxStream(s, picture, p, prog);
            else
                WriteTgaStream(s, picture, p, prog);
            if (aborted) {
                error = std::string("cannot encode ") + kNames[f];
                return;
            }
            files[f].assign(s.Memory(), s.Memory() + s.Size());
        }
    }
};

std::int64_t PixelBytes(const TIEBitmap& b)
{
    return std::int64_t(b.Width()) * b.Height() * 3;
}

void BM_Memcpy(benchmark::State& state)
{
    TInputs& in = TInputs::Get();
    if (!in.error.empty()) {
        state.SkipWithError(in.error.c_str());
        return;
    }
    const std::size_t n = std::size_t(PixelBytes(in.picture));
    std::vector<std::uint8_t> from(n, 1), to(n, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}

void BM_Decode(benchmark::State& state)
{
    TInputs& in = TInputs::Get();
    if (!in.error.empty()) {
        state.SkipWithError(in.error.c_str());
        return;
    }
    const auto f = TFormat(state.range(0));
    const std::vector<std::uint8_t>& file = in.files[f];
    TIEBitmap out;
    for (auto _ : state) {
        TIEMemStream s(file.data(), std::int64_t(file.size()));
        TIOParams p;
        bool aborted = false;
        TProgressRec prog;
        prog.Aborting = &aborted;
        std::unique_ptr<TIEMask> mask;
        if (f == kPcx)
            ReadPcxStream(s, out, p, prog, mask);
        else
            ReadTgaStream(s, out, p, prog, mask);
        if (aborted) {
            state.SkipWithError("the decode failed");
            return;
        }
        benchmark::DoNotOptimize(out.Scanline(0));
    }
    // The first row of the decoded picture against the source's.
    if (std::memcmp(out.Scanline(0), in.picture.Scanline(0), std::size_t(in.picture.Width()) * 3) != 0)
        state.SkipWithError("the decoded picture differs");
    state.SetLabel(kNames[f]);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * PixelBytes(in.picture));
    state.counters["file_MB"] = double(file.size()) / 1e6;
}

void BM_Encode(benchmark::State& state)
{
    TInputs& in = TInputs::Get();
    if (!in.error.empty()) {
        state.SkipWithError(in.error.c_str());
        return;
    }
    const auto f = TFormat(state.range(0));
    TMemoryStream s;
    s.SetSize(std::int64_t(in.files[f].size()) + (1 << 20));
    for (auto _ : state) {
        s.SetPosition(0);
        TIOParams p;
        p.BitsPerSample = 8;
        p.SamplesPerPixel = 3;
        p.TGA_Compressed = f == kRleTga;
        bool aborted = false;
        TProgressRec prog;
        prog.Aborting = &aborted;
        if (f == kPcx)
            WritePcxStream(s, in.picture, p, prog);
        else
            WriteTgaStream(s, in.picture, p, prog);
        if (aborted) {
            state.SkipWithError("the encode failed");
            return;
        }
        benchmark::DoNotOptimize(s.Memory());
    }
    state.SetLabel(kNames[f]);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * PixelBytes(in.picture));
}

} // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->DenseRange(0, kFormats - 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encode)->DenseRange(0, kFormats - 1)->Unit(benchmark::kMillisecond)->UseRealTime();
