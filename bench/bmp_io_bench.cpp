// Loading and saving BMP files through the input/output object, set beside
// the plain system calls that move the same bytes.
//
// Loads: read() of the whole file into a fresh block (what any program pays
// to have the bytes at all; goal: a load within 1.5 of it), and the "again"
// pair into memory that is already there, which shows the copying and
// decoding alone.
//
// Saves, at 24 bits and, of the same picture reduced to 256 and 16 colours
// as the 8 and 4-bit commands leave it, at 8 and 4 bits: the plain write is
// the file work a save does, with the bytes of the same file: a new file
// beside the target, write(), close, rename over the target. Replacing a
// file that way makes the file system start writing the new one out, for
// the plain write as for the save; both are timed in real and CPU time.
// Goal: a save within 1.2 of its plain write. Each save also reports its
// peak memory: the resident set's high-water mark during one save over the
// resident set before it, as a multiple of the image's 24-bit pixels (1 is a
// save that needs no memory of its own).
//
// RLE bombs: a few bytes of RLE8 that declare a wide or a tall image whose
// pixels stay black, loaded beside a memset() of the same number of bytes
// into a fresh block: a decoder whose clearing costs in proportion to the
// bytes, not to the rows, stays near it.
//
// The file is the one named by DAPPLEMERE_BENCH_BMP, or else one this
// program writes into a temporary folder at the size DAPPLEMERE_BENCH_BMP_SIZE
// gives ("6000x4000"; default 320x240, small enough for the smoke run).
// DAPPLEMERE_BENCH_RLE_PIXELS sets the RLE bombs' pixel count (default
// 65536; run_bmp_io_bench.sh uses 2^26). Outputs go to the temporary folder
// (TMPDIR). run_bmp_io_bench.sh prints the ratios.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "imaging/TIEBitmap.h"
#include "imaging/TImageProc.h"
#include "io/TImageIO.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> Slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

bool Spit(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

// A bitmap of RLE8 codes that leave every pixel black: the wide one ends
// its only row at once, the tall one skips 255 rows per delta.
std::vector<std::uint8_t> RleBomb(std::int64_t pixels, bool tall)
{
    std::vector<std::uint8_t> codes;
    if (tall) {
        for (std::int64_t rows = 1; rows < pixels; rows += 255)
            codes.insert(codes.end(), {0, 2, 0, 255});
    }
    codes.insert(codes.end(), {0, 1});
    const auto w = std::uint32_t(tall ? 1 : pixels), h = std::uint32_t(tall ? pixels : 1);
    std::vector<std::uint8_t> b = {'B', 'M'};
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(std::uint8_t(v >> (8 * i)));
    };
    const std::uint32_t offset = 14 + 40 + 8;
    put32(offset + std::uint32_t(codes.size()));
    put32(0);
    put32(offset);
    put32(40), put32(w), put32(h);
    b.insert(b.end(), {1, 0, 8, 0});
    put32(1), put32(std::uint32_t(codes.size())), put32(2835), put32(2835), put32(2), put32(0);
    b.insert(b.end(), {0, 0, 0, 0, 255, 255, 255, 0});
    b.insert(b.end(), codes.begin(), codes.end());
    return b;
}

// The input file, the images the saves start from, the files they make and
// a folder for outputs, made once and removed at exit.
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
    std::string Output(const std::string& name) const { return (fDir / name).string(); }
    std::int64_t Bytes() const { return fBytes; }
    const std::string& Error() const { return fError; }

    // The picture as loaded (24 bits), or reduced to 256 or 16 colours in
    // 24-bit pixels, as the 8 and 4-bit commands leave it.
    TIEBitmap* Image(int bits)
    {
        auto& slot = fImages[bits];
        if (slot)
            return slot.get();
        slot = std::make_unique<TIEBitmap>();
        TImageIO io(slot.get());
        if (!io.LoadFromFile(fInput, true))
            return nullptr;
        if (bits != 24) {
            TImageProc proc(slot.get());
            proc.ConvertTo(1 << bits, ieOrdered);
        }
        return slot.get();
    }

    // The file our writer makes of Image(bits) at that depth.
    const std::string& Saved(int bits)
    {
        auto& path = fSaved[bits];
        if (!path.empty())
            return path;
        TIEBitmap* b = Image(bits);
        if (!b)
            return path;
        const std::string out = Output("depth" + std::to_string(bits) + ".bmp");
        if (SaveAt(*b, bits, out))
            path = out;
        return path;
    }

    static bool SaveAt(TIEBitmap& b, int bits, const std::string& out)
    {
        TImageIO io(&b);
        io.Params().BitsPerSample = bits == 24 ? 8 : bits;
        io.Params().SamplesPerPixel = bits == 24 ? 3 : 1;
        return io.SaveToFile(out, ioBMP);
    }

    const std::string& Bomb(bool tall)
    {
        std::string& path = tall ? fTall : fWide;
        if (path.empty()) {
            path = Output(tall ? "rle_tall.bmp" : "rle_wide.bmp");
            Spit(path, RleBomb(BombPixels(), tall));
        }
        return path;
    }
    std::int64_t BombPixels() const { return fBombPixels; }

private:
    TBenchFiles()
    {
        std::string tmpl = (fs::temp_directory_path() / "bmp_io_bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            fError = "cannot make a temporary folder";
            return;
        }
        fDir = tmpl;
        if (const char* n = std::getenv("DAPPLEMERE_BENCH_RLE_PIXELS"); n && *n)
            fBombPixels = std::max<std::int64_t>(2, std::atoll(n));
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
        fInput = Output("in.bmp");
        if (!SaveAt(b, 24, fInput)) {
            fError = "cannot write " + fInput;
            return false;
        }
        return true;
    }

    fs::path fDir;
    std::string fInput;
    std::int64_t fBytes = 0;
    std::string fError;
    std::map<int, std::unique_ptr<TIEBitmap>> fImages;
    std::map<int, std::string> fSaved;
    std::string fWide, fTall;
    std::int64_t fBombPixels = 65536;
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

void Finish(benchmark::State& state, std::int64_t bytes)
{
    state.SetBytesProcessed(state.iterations() * bytes);
}

// The resident set of this process in bytes: now, or its high-water mark.
std::int64_t ResidentBytes(const char* field)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0)
            return std::atoll(line.c_str() + n + 1) * 1024;
    return -1;
}

// Bytes the high-water mark of the resident set rises over the resident set
// while Work runs; -1 where the system cannot say.
std::int64_t PeakExtraBytes(const std::function<void()>& Work)
{
    {
        // "5" resets the high-water mark to the current resident set.
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
        if (!reset)
            return -1;
    }
    const std::int64_t before = ResidentBytes("VmRSS:");
    Work();
    const std::int64_t peak = ResidentBytes("VmHWM:");
    return before < 0 || peak < 0 ? -1 : std::max<std::int64_t>(0, peak - before);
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
    Finish(state, TBenchFiles::Get().Bytes());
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
    Finish(state, TBenchFiles::Get().Bytes());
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
    Finish(state, TBenchFiles::Get().Bytes());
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
    Finish(state, TBenchFiles::Get().Bytes());
}
BENCHMARK(BM_LoadAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file work of a save, with the bytes our writer made at that depth: a
// new file beside the target, write, close, rename over the target.
void BM_PlainWrite(benchmark::State& state)
{
    if (!Ready(state))
        return;
    TBenchFiles& f = TBenchFiles::Get();
    const int bits = int(state.range(0));
    const std::string& saved = f.Saved(bits);
    if (saved.empty()) {
        state.SkipWithError("cannot make the file to write");
        return;
    }
    const std::vector<std::uint8_t> bytes = Slurp(saved);
    const std::string out = f.Output("plain" + std::to_string(bits) + ".bmp");
    const std::string part = out + ".part";
    Spit(out, bytes);
    for (auto _ : state) {
        const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        std::size_t put = 0;
        while (fd >= 0 && put < bytes.size()) {
            const ssize_t r = ::write(fd, bytes.data() + put, bytes.size() - put);
            if (r <= 0)
                break;
            put += std::size_t(r);
        }
        const bool closed = fd >= 0 && ::close(fd) == 0;
        if (put != bytes.size() || !closed || ::rename(part.c_str(), out.c_str()) != 0) {
            ::unlink(part.c_str());
            state.SkipWithError("short write");
            return;
        }
    }
    Finish(state, std::int64_t(bytes.size()));
}
BENCHMARK(BM_PlainWrite)->Arg(24)->Arg(8)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Saving the image at that depth, the format by the name, over the file of
// the last pass; the first save, outside the timing, gives the peak memory.
void BM_Save(benchmark::State& state)
{
    if (!Ready(state))
        return;
    TBenchFiles& f = TBenchFiles::Get();
    const int bits = int(state.range(0));
    TIEBitmap* image = f.Image(bits);
    if (!image) {
        state.SkipWithError("the load failed");
        return;
    }
    const std::string out = f.Output("saved" + std::to_string(bits) + ".bmp");
    bool ok = true;
    const std::int64_t extra = PeakExtraBytes([&] { ok = TBenchFiles::SaveAt(*image, bits, out); });
    if (!ok) {
        state.SkipWithError("the save failed");
        return;
    }
    for (auto _ : state) {
        if (!TBenchFiles::SaveAt(*image, bits, out)) {
            state.SkipWithError("the save failed");
            return;
        }
    }
    const double pixels = double(image->Width()) * image->Height() * 3;
    if (extra >= 0) {
        state.counters["peak_MB"] = double(extra) / 1e6;
        state.counters["peak_vs_pixels"] = 1 + double(extra) / pixels;
    }
    Finish(state, std::int64_t(fs::file_size(out)));
}
BENCHMARK(BM_Save)->Arg(24)->Arg(8)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    Finish(state, f.Bytes());
}
BENCHMARK(BM_LoadSave)->Unit(benchmark::kMillisecond)->UseRealTime();

// memset() of the bytes a 24-bit buffer of the bombs' size holds (rows of
// one pixel padded to 4 bytes for the tall one), into a fresh block.
void BM_PlainClear(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const std::int64_t pixels = TBenchFiles::Get().BombPixels();
    const std::size_t n = std::size_t(state.range(0) ? pixels * 4 : pixels * 3);
    for (auto _ : state) {
        auto block = std::make_unique_for_overwrite<std::uint8_t[]>(n);
        std::memset(block.get(), 0, n);
        benchmark::DoNotOptimize(block.get());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainClear)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Loading an RLE bomb: 0 the wide one, 1 the tall one.
void BM_LoadRleBomb(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const std::string& in = TBenchFiles::Get().Bomb(state.range(0) != 0);
    for (auto _ : state) {
        TImageIO io;
        if (!io.LoadFromFile(in, true)) {
            state.SkipWithError("the load failed");
            return;
        }
        benchmark::DoNotOptimize(io.IEBitmap()->Scanline(0));
    }
}
BENCHMARK(BM_LoadRleBomb)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
