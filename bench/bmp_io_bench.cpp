// Loading and saving a 24-bit BMP file through the input/output object, set
// beside the plain system calls that move the same bytes: read() of the
// whole file into a fresh block, and write() of those bytes to a new file.
// The ratio load / plain read is what the object, the detection and the
// reader cost on top of getting the bytes at all (goal: within 1.5). Both
// pay for faulting in a fresh block of the image's size, which is most of
// the time at this size; the "again" pair, into memory that is already
// there, shows the copying and decoding alone.
//
// The file is the one named by DAPPLEMERE_BENCH_BMP, or else one this
// program writes into a temporary folder at the size DAPPLEMERE_BENCH_BMP_SIZE
// gives ("6000x4000"; default 320x240, small enough for the smoke run).
// Outputs go to the temporary folder (TMPDIR). run_bmp_io_bench.sh prints
// the ratios.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "imaging/TIEBitmap.h"
#include "io/TImageIO.h"

namespace {

namespace fs = std::filesystem;

// The input file and a folder for outputs, made once and removed at exit.
class TBenchFiles {
public:
    static TBenchFiles& Get()
    {
        static TBenchFiles files;
        return files;
    }
    ~TBenchFiles()
    {
        std::error_code ec;
        if (!fDir.empty())
            fs::remove_all(fDir, ec);
    }

    const std::string& Input() const { return fInput; }
    std::string Output(const char* name) const { return (fDir / name).string(); }
    std::int64_t Bytes() const { return fBytes; }
    const std::string& Error() const { return fError; }

private:
    TBenchFiles()
    {
        std::string tmpl = (fs::temp_directory_path() / "bmp_io_bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            fError = "cannot make a temporary folder";
            return;
        }
        fDir = tmpl;
        if (const char* given = std::getenv("DAPPLEMERE_BENCH_BMP"); given && *given)
            fInput = given;
        else if (!MakeInput())
            return;
        std::error_code ec;
        fBytes = std::int64_t(fs::file_size(fInput, ec));
        if (ec || fBytes <= 0)
            fError = "cannot read " + fInput;
    }

    bool MakeInput()
    {
        int w = 320, h = 240;
        if (const char* size = std::getenv("DAPPLEMERE_BENCH_BMP_SIZE"); size && *size) {
            if (std::sscanf(size, "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) {
                fError = std::string("DAPPLEMERE_BENCH_BMP_SIZE is not WIDTHxHEIGHT: ") + size;
                return false;
            }
        }
        TIEBitmap b;
        if (!b.Allocate(w, h, ie24RGB)) {
            fError = "cannot allocate the image";
            return false;
        }
        // Smooth gradients with some texture, so no row repeats another.
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = b.Scanline(y);
            for (int x = 0; x < w; ++x) {
                row[3 * x] = std::uint8_t(x * 255 / w);
                row[3 * x + 1] = std::uint8_t(y * 255 / h);
                row[3 * x + 2] = std::uint8_t((x ^ y) & 0xFF);
            }
        }
        TImageIO io(&b);
        io.Params().BitsPerSample = 8;
        io.Params().SamplesPerPixel = 3;
        fInput = Output("in.bmp");
        if (!io.SaveToFile(fInput, ioBMP)) {
            fError = "cannot write " + fInput;
            return false;
        }
        return true;
    }

    fs::path fDir;
    std::string fInput;
    std::int64_t fBytes = 0;
    std::string fError;
};

bool Ready(benchmark::State& state)
{
    const TBenchFiles& f = TBenchFiles::Get();
    if (!f.Error().empty()) {
        state.SkipWithError(f.Error().c_str());
        return false;
    }
    return true;
}

void Finish(benchmark::State& state)
{
    state.SetBytesProcessed(state.iterations() * TBenchFiles::Get().Bytes());
}

// Reads up to n bytes; answers how many came.
std::size_t ReadAll(int fd, std::uint8_t* dst, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, dst + got, n - got);
        if (r <= 0)
            break;
        got += std::size_t(r);
    }
    return got;
}

// Everything a minimal program does to have the file's bytes: open, size,
// a fresh block (its pages faulted in by the read, as a load's are), read.
void BM_PlainRead(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const std::string& in = TBenchFiles::Get().Input();
    for (auto _ : state) {
        const int fd = ::open(in.c_str(), O_RDONLY);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            state.SkipWithError("cannot open the input");
            return;
        }
        const std::size_t n = std::size_t(st.st_size);
        auto block = std::make_unique_for_overwrite<std::uint8_t[]>(n);
        const std::size_t got = ReadAll(fd, block.get(), n);
        ::close(fd);
        if (got != n) {
            state.SkipWithError("short read");
            return;
        }
        benchmark::DoNotOptimize(block.get());
        benchmark::ClobberMemory();
    }
    Finish(state);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same read into a block kept from the previous pass, whose pages are
// already there: the bare copy out of the page cache.
void BM_PlainReadAgain(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const std::string& in = TBenchFiles::Get().Input();
    const std::size_t n = std::size_t(TBenchFiles::Get().Bytes());
    auto block = std::make_unique<std::uint8_t[]>(n);
    for (auto _ : state) {
        const int fd = ::open(in.c_str(), O_RDONLY);
        const std::size_t got = fd >= 0 ? ReadAll(fd, block.get(), n) : 0;
        if (fd >= 0)
            ::close(fd);
        if (got != n) {
            state.SkipWithError("short read");
            return;
        }
        benchmark::DoNotOptimize(block.get());
        benchmark::ClobberMemory();
    }
    Finish(state);
}
BENCHMARK(BM_PlainReadAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The load the converter does: a new object, the format by the name.
void BM_Load(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const std::string& in = TBenchFiles::Get().Input();
    for (auto _ : state) {
        TImageIO io;
        if (!io.LoadFromFile(in, true)) {
            state.SkipWithError("the load failed");
            return;
        }
        benchmark::DoNotOptimize(io.IEBitmap()->Scanline(0));
    }
    Finish(state);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime();

// Loading again into the same object, whose buffer already has the size.
void BM_LoadAgain(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const std::string& in = TBenchFiles::Get().Input();
    TImageIO io;
    for (auto _ : state) {
        if (!io.LoadFromFile(in, true)) {
            state.SkipWithError("the load failed");
            return;
        }
        benchmark::DoNotOptimize(io.IEBitmap()->Scanline(0));
    }
    Finish(state);
}
BENCHMARK(BM_LoadAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file's bytes written to a new file: create, write, close.
void BM_PlainWrite(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const TBenchFiles& f = TBenchFiles::Get();
    const std::string out = f.Output("plain.bmp");
    const std::size_t n = std::size_t(f.Bytes());
    auto block = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    {
        const int fd = ::open(f.Input().c_str(), O_RDONLY);
        const bool ok = fd >= 0 && ::read(fd, block.get(), n) == ssize_t(n);
        if (fd >= 0)
            ::close(fd);
        if (!ok) {
            state.SkipWithError("cannot read the input");
            return;
        }
    }
    for (auto _ : state) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::size_t put = 0;
        while (fd >= 0 && put < n) {
            const ssize_t r = ::write(fd, block.get() + put, n - put);
            if (r <= 0)
                break;
            put += std::size_t(r);
        }
        if (fd >= 0)
            ::close(fd);
        if (put != n) {
            state.SkipWithError("short write");
            return;
        }
    }
    Finish(state);
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Saving a loaded image as BMP, the format by the name.
void BM_Save(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const TBenchFiles& f = TBenchFiles::Get();
    const std::string out = f.Output("saved.bmp");
    TImageIO io;
    if (!io.LoadFromFile(f.Input(), true)) {
        state.SkipWithError("the load failed");
        return;
    }
    for (auto _ : state) {
        if (!io.SaveToFile(out, 0)) {
            state.SkipWithError("the save failed");
            return;
        }
    }
    Finish(state);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime();

// The converter's whole work in-process: load, then save.
void BM_LoadSave(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const TBenchFiles& f = TBenchFiles::Get();
    const std::string out = f.Output("converted.bmp");
    for (auto _ : state) {
        TImageIO io;
        if (!io.LoadFromFile(f.Input(), true) || !io.SaveToFile(out, 0)) {
            state.SkipWithError("the load or the save failed");
            return;
        }
    }
    Finish(state);
}
BENCHMARK(BM_LoadSave)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
