// Writing a six-size icon (256, 128, 64, 48, 32 and 16 pixels) from a
// photograph, beside ImageMagick's
//   convert photo -define icon:auto-resize=256,128,64,48,32,16 out.ico
// in the same run.
//
// Like with like: ImageMagick's command reads the photograph, resizes it six
// times and writes 32-bit bitmap images (the 256-pixel one as a PNG stream).
// BM_CommandOurs runs dapplemere-convert on the same photograph (a 24-bit
// BMP, which both read) with --icon-sizes 256:32,...,16:32, the same work as
// a whole command; BM_CommandImageMagick runs ImageMagick's. Both commands
// need DAPPLEMERE_BENCH_BMP (the photograph), DAPPLEMERE_BENCH_CONVERT (our
// program) and ImageMagick's convert at /usr/bin/convert, and are skipped
// without them. In-process, BM_WriteSixSizes times WriteIcoStream alone from
// the decoded photograph into memory already there: 32-bit bitmaps (0), PNG
// streams (1) and 8-bit palettes (2, the quantiser per size); BM_ReadIcon
// reads the six images of the bitmap icon back. Each write reports the
// icon's size as "bytes".
//
// The picture is DAPPLEMERE_BENCH_BMP when it names a bitmap, or else a
// synthetic 640 x 480 picture, small enough for the smoke run.

#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codecs/ico/ico.h"
#include "io/TImageIO.h"

namespace {

const std::vector<TIOICOSize> kSizes = {{256, 256}, {128, 128}, {64, 64}, {48, 48}, {32, 32}, {16, 16}};

std::string Env(const char* Name)
{
    const char* v = std::getenv(Name);
    return v ? v : "";
}

TIEBitmap& Photo()
{
    static TIEBitmap* photo = [] {
        auto* b = new TIEBitmap;
        const std::string path = Env("DAPPLEMERE_BENCH_BMP");
        if (!path.empty()) {
            TImageIO io(b);
            if (io.LoadFromFile(path, false) && b->PixelFormat() == ie24RGB)
                return b;
        }
        b->Allocate(640, 480, ie24RGB);
        for (int y = 0; y < 480; ++y) {
            std::uint8_t* row = b->Scanline(y);
            for (int x = 0; x < 640; ++x) {
                row[3 * x] = std::uint8_t(x);
                row[3 * x + 1] = std::uint8_t(y + (x >> 3));
                row[3 * x + 2] = std::uint8_t(x ^ y);
            }
        }
        return b;
    }();
    return *photo;
}

bool WriteIcon(TStream& s, TIOParams& params, int Bits)
{
    const std::vector<int> bits(kSizes.size(), Bits);
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    WriteIcoStream(s, Photo(), params, bits, kSizes, prog);
    return !aborting;
}

void BM_WriteSixSizes(benchmark::State& state)
{
    const int kind = int(state.range(0));
    TMemoryStream s;
    s.SetSize(std::int64_t(4) << 20);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        TIOParams params;
        params.ICO_Format = kind == 1 ? ieifPNG : ieifICO;
        s.SetPosition(0);
        if (!WriteIcon(s, params, kind == 2 ? 8 : 32))
            state.SkipWithError("the writer failed");
        bytes = s.Position();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_WriteSixSizes)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadIcon(benchmark::State& state)
{
    TMemoryStream s;
    TIOParams params;
    if (!WriteIcon(s, params, 32)) {
        state.SkipWithError("the writer failed");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < int(kSizes.size()); ++i) {
            TIEBitmap b;
            TIOParams p;
            p.SetImageIndex(i);
            std::unique_ptr<TIEMask> mask;
            bool aborting = false;
            TProgressRec prog;
            prog.Aborting = &aborting;
            s.SetPosition(0);
            ReadIcoStream(s, b, p, prog, mask);
            if (aborting)
                state.SkipWithError("the reader failed");
            benchmark::DoNotOptimize(b.Scanline(0));
        }
    }
}
BENCHMARK(BM_ReadIcon)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string Quoted(const std::string& s)
{
    return "'" + s + "'";
}

void RunCommand(benchmark::State& state, const std::string& Command, const std::string& Output)
{
    for (auto _ : state) {
        const int st = std::system((Command + " >/dev/null 2>&1").c_str());
        if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("the command failed");
            break;
        }
    }
    std::error_code ec;
    state.counters["bytes"] = double(std::filesystem::file_size(Output, ec));
}

std::string CommandOutput(const char* Name)
{
    return (std::filesystem::temp_directory_path() / (std::string("dapplemere-ico-bench-") + Name + ".ico")).string();
}

void BM_CommandOurs(benchmark::State& state)
{
    const std::string photo = Env("DAPPLEMERE_BENCH_BMP"), exe = Env("DAPPLEMERE_BENCH_CONVERT");
    if (photo.empty() || exe.empty()) {
        state.SkipWithError("set DAPPLEMERE_BENCH_BMP and DAPPLEMERE_BENCH_CONVERT");
        return;
    }
    const std::string out = CommandOutput("ours");
    RunCommand(state,
               Quoted(exe) + " --icon-sizes 256:32,128:32,64:32,48:32,32:32,16:32 " + Quoted(photo) + " " +
                   Quoted(out),
               out);
}
BENCHMARK(BM_CommandOurs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommandImageMagick(benchmark::State& state)
{
    const std::string photo = Env("DAPPLEMERE_BENCH_BMP");
    if (photo.empty() || !std::filesystem::exists("/usr/bin/convert")) {
        state.SkipWithError("set DAPPLEMERE_BENCH_BMP and install ImageMagick");
        return;
    }
    const std::string out = CommandOutput("imagemagick");
    RunCommand(state,
               "/usr/bin/convert " + Quoted(photo) + " -define icon:auto-resize=256,128,64,48,32,16 " + Quoted(out),
               out);
}
BENCHMARK(BM_CommandImageMagick)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
