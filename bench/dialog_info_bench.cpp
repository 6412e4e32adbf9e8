// What selecting a file in the open or save dialog costs: the information
// lines (header read by content, frame count, file size) of a large file of
// each format, as the dialogs' selection handler reads them on the
// user-interface thread. Each benchmark also times, in the same run, a plain
// read() of the file's first 8 KiB and of the whole file, and reports its
// own time as ratios to them: "x_8k" near 1 means the header read costs
// what touching the file costs at all; "x_whole" near 1 means the handler
// reads the whole file.
//
// The files are written once into a temporary folder: one picture of
// DAPPLEMERE_BENCH_INFO_SIZE (WxH, default 640x480, small so that the smoke
// run stays short) in every format that can be written, an animation of
// DAPPLEMERE_BENCH_INFO_FRAMES frames (default 20), a DCX and a PNM file of
// as many pages and an icon of as many 256 x 256 images.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/uMain.h"
#include "codecs/ico/IcoImages.h"
#include "io/TImageIO.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void Paint(TIEBitmap& b, int w, int h, int seed)
{
    b.Allocate(w, h, ie24RGB);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = b.Scanline(y);
        for (int i = 0; i < w * 3; ++i)
            row[i] = std::uint8_t((i * 7 + y * 13 + seed * 29) ^ (i * y >> 7));
    }
}

class TFiles {
public:
    TFiles()
    {
        char tmpl[] = "/tmp/dapplemere-info-bench-XXXXXX";
        fDir = ::mkdtemp(tmpl);
        int w = 640, h = 480, frames = 20;
        if (const char* size = std::getenv("DAPPLEMERE_BENCH_INFO_SIZE"))
            std::sscanf(size, "%dx%d", &w, &h);
        if (const char* n = std::getenv("DAPPLEMERE_BENCH_INFO_FRAMES"))
            frames = std::max(2, std::atoi(n));

        TImageIO io;
        Paint(*io.IEBitmap(), w, h, 0);
        for (const char* ext : {"bmp", "png", "jpg", "pcx", "tga", "ppm", "wbmp"})
            Save(io, ext, ext);
        io.Params().BitsPerSample = 8;
        io.Params().SamplesPerPixel = 1;
        Save(io, "gif", "gif");

        // Many frames and pages: what a count has to walk.
        TIEBitmap frame, icon;
        Paint(icon, 256, 256, 1);
        std::vector<TIOParams> iconRecords(static_cast<std::size_t>(frames));
        std::vector<TIcoImage> icons;
        const std::string anim = Path("animation.gif"), dcx = Path("pages.dcx"), pnm = Path("pages.ppm");
        std::ofstream pnmOut(pnm, std::ios::binary);
        for (int i = 0; i < frames; ++i) {
            Paint(frame, 320, 240, i);
            TImageIO f(&frame);
            f.Params().SetImageIndex(i);
            f.Params().BitsPerSample = 8;
            f.Params().SamplesPerPixel = 1;
            f.InsertToFileGIF(anim);
            f.Params().SamplesPerPixel = 3;
            f.InsertToFileDCX(dcx);
            const std::string one = Path("one.ppm");
            f.SaveToFile(one, -1);
            pnmOut << std::ifstream(one, std::ios::binary).rdbuf();
            icons.push_back({&icon, &iconRecords[std::size_t(i)]});
        }
        pnmOut.close();
        fFiles["animation.gif"] = anim;
        fFiles["pages.dcx"] = dcx;
        fFiles["pages.ppm"] = pnm;
        const std::string ico = Path("icons.ico");
        WriteIcoImages(ico, icons);
        fFiles["icons.ico"] = ico;
    }
    ~TFiles() { fs::remove_all(fDir); }

    const std::map<std::string, std::string>& Files() const { return fFiles; }

private:
    std::string Path(const std::string& name) const { return fDir + "/" + name; }
    void Save(TImageIO& io, const std::string& key, const char* ext)
    {
        const std::string path = Path(std::string("picture.") + ext);
        io.SaveToFile(path, -1);
        fFiles[key] = path;
    }

    std::string fDir;
    std::map<std::string, std::string> fFiles;
};

TFiles& Files()
{
    static TFiles files;
    return files;
}

// Seconds of a plain read() of the file's first Limit bytes (all when
// Limit is 0), the best of a few runs.
double PlainRead(const std::string& path, std::size_t Limit)
{
    std::vector<char> block(1 << 20);
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        const int fd = ::open(path.c_str(), O_RDONLY);
        std::size_t total = 0;
        for (;;) {
            const std::size_t want = Limit ? std::min(block.size(), Limit - total) : block.size();
            if (want == 0)
                break;
            const ssize_t got = ::read(fd, block.data(), want);
            if (got <= 0)
                break;
            total += std::size_t(got);
        }
        ::close(fd);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void BM_InformationLines(benchmark::State& state, const std::string& key)
{
    const std::string& path = Files().Files().at(key);
    double spent = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(FileInformationLines(path));
        spent += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double each = spent / double(state.iterations());
    state.counters["MB"] = double(fs::file_size(path)) / 1e6;
    state.counters["x_8k"] = each / PlainRead(path, 8192);
    state.counters["x_whole"] = each / PlainRead(path, 0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    for (const auto& [key, path] : Files().Files())
        benchmark::RegisterBenchmark(("BM_InformationLines/" + key).c_str(), BM_InformationLines, key)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
