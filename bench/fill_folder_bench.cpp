// Filling the image list from a folder of 500 images (480 small BMPs of
// mixed sizes and depths, and 20 photographs), set beside loading the same
// files one by one through one input/output object into buffers that are
// kept, which is the least any fill has to do. Goal: a fill within 1.1 of
// the plain loads.
//
// - BM_PlainLoads: LoadFromFile(name, true) of every file, in the order the
//   fill takes them, each into a new buffer kept to the end.
// - BM_FillFromDirectory: TIEImageListEx::FillFromDirectory through
//   IEFillFromDirectory (enumeration, order, tests, loads, entries).
// - BM_FillFromFolder, where the program links the window (the bench is
//   then one of the window's benchmarks): the Fill From Folder command from
//   the picker's answer to the end of the loop (the fixed 500 ms pause the
//   command makes after the loop is reported beside it, not in the time),
//   with the longest time the window went without taking its events
//   (max_event_gap_ms; goal: at most 100).
//
// The photographs are copies of the 24-bit BMP named by
// DAPPLEMERE_BENCH_PHOTO (run_fill_folder_bench.sh makes a 6000 x 4000 one
// from a photograph); without it a small synthetic one stands in, so that
// the smoke run stays short. DAPPLEMERE_BENCH_FILL_FILES and
// DAPPLEMERE_BENCH_FILL_PHOTOS change the counts. The folder is written into
// the temporary folder (TMPDIR) and removed at exit; its files are in the
// page cache, so the figures are of the code, not of the disk.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "imagelist/IEImageListEx.h"
#include "imaging/TIEBitmap.h"
#include "io/TIEDirContent.h"
#include "io/TIEFolderImages.h"
#include "io/TImageIO.h"

#ifdef QT_WIDGETS_LIB
#include <QApplication>
#include <QProgressBar>
#include <QTimer>
#include <QTreeWidget>

#include "app/uMain.h"
#include "widgets/IEDialogs.h"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// The folder of images, made once and removed at exit.
class TBenchFolder {
public:
    static TBenchFolder& Get()
    {
        static TBenchFolder folder;
        return folder;
    }
    ~TBenchFolder()
    {
        std::error_code ec;
        if (!fRoot.empty())
            fs::remove_all(fRoot, ec);
    }

    const std::string& Root() const { return fRoot; }
    const std::string& Dir() const { return fDir; }
    // The files in the order the fill takes them.
    const std::vector<std::string>& Files() const { return fFiles; }
    std::int64_t Bytes() const { return fBytes; }
    const std::string& Error() const { return fError; }

private:
    TBenchFolder()
    {
        std::string tmpl = (fs::temp_directory_path() / "fill_folder_bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            fError = "no temporary folder";
            return;
        }
        fRoot = tmpl;
        fDir = fRoot + "/images";
        fs::create_directories(fDir);

        const int total = std::max(1, EnvInt("DAPPLEMERE_BENCH_FILL_FILES", 500));
        const int photos = std::clamp(EnvInt("DAPPLEMERE_BENCH_FILL_PHOTOS", 20), 0, total);
        const std::string photo = PhotoBytes();
        if (photos > 0 && photo.empty())
            return;
        for (int i = 1; i <= photos; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/photo %d.bmp", i);
            std::ofstream(fDir + name, std::ios::binary) << photo;
        }
        for (int i = 0; i < total - photos; ++i)
            WriteSmall(i);

        TIEDirContent content(fDir + "/*.*", false);
        std::string name;
        while (content.GetItem(name, true, false, true)) {
            fFiles.push_back(fDir + "/" + name);
            fBytes += content.FileSizeBytes();
        }
        WarmUp();
    }

    // Loads everything once and lets it go, so that whichever benchmark runs
    // first finds the allocator as settled as the ones after it: the first
    // round of frees raises its thresholds, and later rounds reuse memory
    // the first had to fault in.
    void WarmUp()
    {
        std::vector<std::unique_ptr<TIEBitmap>> images;
        for (const std::string& file : fFiles) {
            auto image = std::make_unique<TIEBitmap>();
            TImageIO io(image.get());
            io.LoadFromFile(file, true);
            images.push_back(std::move(image));
        }
    }

    // The photograph's file, or a synthetic stand-in.
    std::string PhotoBytes()
    {
        std::string path;
        if (const char* given = std::getenv("DAPPLEMERE_BENCH_PHOTO"); given && *given) {
            path = given;
        } else {
            int w = 320, h = 240;
            if (const char* size = std::getenv("DAPPLEMERE_BENCH_PHOTO_SIZE"))
                std::sscanf(size, "%dx%d", &w, &h);
            path = fRoot + "/synthetic.bmp";
            TImageIO io;
            TIEBitmap& b = *io.IEBitmap();
            b.Allocate(w, h, ie24RGB);
            for (int y = 0; y < h; ++y) {
                std::uint8_t* row = b.Scanline(y);
                for (int i = 0; i < w * 3; ++i)
                    row[i] = std::uint8_t((i * 7 + y * 13) ^ (i / 3 * y >> 5));
            }
            io.SaveToFile(path, ioBMP);
        }
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() < 2 || bytes.compare(0, 2, "BM") != 0)
            fError = "the photograph is not a BMP: " + path;
        return bytes;
    }

    // Small images from 16 x 16 to 640 x 480 pixels: mostly 24-bit, every
    // third one with a palette of 256 colours, every seventh 32-bit.
    // FIXME: PNG files join the mix once a PNG writer exists.
    void WriteSmall(int i)
    {
        const int w = 16 + (i * 37) % 625;
        const int h = 16 + (i * 53) % 465;
        TImageIO io;
        TIEBitmap& b = *io.IEBitmap();
        b.Allocate(w, h, ie24RGB);
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = b.Scanline(y);
            for (int x = 0; x < w * 3; ++x)
                row[x] = std::uint8_t(x * (i + 3) + y * 5);
        }
        if (i % 3 == 0) {
            io.Params().BitsPerSample = 8;
            io.Params().SamplesPerPixel = 1;
        } else if (i % 7 == 0) {
            b.AlphaChannel()->Fill(200);
            io.Params().BitsPerSample = 8;
            io.Params().SamplesPerPixel = 4;
        }
        char name[32];
        std::snprintf(name, sizeof name, "/small %d.bmp", i + 1);
        io.SaveToFile(fDir + name, ioBMP);
    }

    std::string fRoot, fDir, fError;
    std::vector<std::string> fFiles;
    std::int64_t fBytes = 0;
};

void SetCounters(benchmark::State& state, const TBenchFolder& folder)
{
    state.counters["files"] = double(folder.Files().size());
    state.counters["MB"] = double(folder.Bytes()) / 1e6;
}

void BM_PlainLoads(benchmark::State& state)
{
    const TBenchFolder& folder = TBenchFolder::Get();
    if (!folder.Error().empty()) {
        state.SkipWithError(folder.Error().c_str());
        return;
    }
    TImageIO io(static_cast<TIEBitmap*>(nullptr));
    for (auto _ : state) {
        std::vector<std::unique_ptr<TIEBitmap>> images;
        images.reserve(folder.Files().size());
        for (const std::string& file : folder.Files()) {
            auto image = std::make_unique<TIEBitmap>();
            io.SetAttachedIEBitmap(image.get());
            io.LoadFromFile(file, true);
            images.push_back(std::move(image));
        }
        io.SetAttachedIEBitmap(nullptr);
        state.PauseTiming();
        images.clear();
        state.ResumeTiming();
    }
    SetCounters(state, folder);
}
BENCHMARK(BM_PlainLoads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FillFromDirectory(benchmark::State& state)
{
    const TBenchFolder& folder = TBenchFolder::Get();
    if (!folder.Error().empty()) {
        state.SkipWithError(folder.Error().c_str());
        return;
    }
    for (auto _ : state) {
        TIEImageListEx list;
        const TIEFillResult result = IEFillFromDirectory(list, folder.Dir());
        state.PauseTiming();
        if (result.Appended != int(folder.Files().size()))
            state.SkipWithError("the fill missed images");
        list.Clear();
        state.ResumeTiming();
    }
    SetCounters(state, folder);
}
BENCHMARK(BM_FillFromDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef QT_WIDGETS_LIB

// Answers the folder picker with the bench's folder and notes when.
class TAnswerDialogs : public IIEDialogs
{
public:
    std::string folder;
    Clock::time_point answered;

    TModalResult MessageBox(const std::string&, const std::string&, TMsgDlgType, TMsgDlgButtons) override
    {
        return mrOk;
    }
    bool ExecuteFileDialog(TIEFileDialog&, QWidget*) override { return false; }
    bool PickFolder(const TFolderPickerOptions&, std::string& result) override
    {
        result = folder;
        answered = Clock::now();
        return true;
    }
    void ErrorBeep() override {}
};

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

void BM_FillFromFolder(benchmark::State& state)
{
    const TBenchFolder& folder = TBenchFolder::Get();
    if (!folder.Error().empty()) {
        state.SkipWithError(folder.Error().c_str());
        return;
    }
    // The picker starts at the desktop, which must be there.
    const std::string home = folder.Root() + "/home";
    fs::create_directories(home + "/Desktop");
    qputenv("HOME", QByteArray::fromStdString(home));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home + "/.config"));

    TAnswerDialogs dialogs;
    dialogs.folder = folder.Dir();
    TScopedIEDialogs use(dialogs);
    TForm1 form;
    form.show();
    QApplication::processEvents();

    // The loop ends where the bar is set full.
    bool filling = false;
    Clock::time_point loopEnd;
    Clock::time_point lastTick;
    double maxGap = 0;
    QObject::connect(form.ProgressBar1, &QProgressBar::valueChanged, [&](int value) {
        if (filling && value == form.ProgressBar1->maximum()) {
            loopEnd = Clock::now();
            maxGap = std::max(maxGap, Ms(loopEnd - std::max(lastTick, dialogs.answered)));
            filling = false;
        }
    });
    // A timer fires only when the window takes its events: the longest gap
    // between two firings is the longest the window could not repaint.
    QTimer ticker;
    ticker.setInterval(2);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (!filling)
            return;
        const Clock::time_point now = Clock::now();
        maxGap = std::max(maxGap, Ms(now - std::max(lastTick, dialogs.answered)));
        lastTick = now;
    });
    ticker.start();

    double command = 0;
    int rows = 0;
    for (auto _ : state) {
        filling = true;
        lastTick = {};
        const Clock::time_point start = Clock::now();
        form.FillFromFolder2Click();
        const Clock::time_point end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(loopEnd - dialogs.answered).count());
        command = std::max(command, Ms(end - start));
        rows = form.ListView1->topLevelItemCount();
        // Emptied outside the timing: the plain loads free nothing either.
        form.FIEImageListEx->Clear();
        form.ListView1->clear();
    }
    SetCounters(state, folder);
    state.counters["rows"] = rows;
    state.counters["max_event_gap_ms"] = maxGap;
    state.counters["command_with_pause_ms"] = command;
}
// The "max" row gives the longest gap of all repetitions.
BENCHMARK(BM_FillFromFolder)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

#endif

} // namespace

#ifdef QT_WIDGETS_LIB
int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
#endif
