// Opening a large BMP through the window's Open command: the time from the
// open dialog's answer to the image painted in the view. The dialog is
// answered by the program itself; the view paints into the offscreen
// platform. The image size comes from DAPPLEMERE_BENCH_OPEN_SIZE (for example
// 6000x4000); the default is small so that the smoke run stays short.
//
// BM_OpenAnimation opens an animated GIF the same way, one row per composed
// frame: the GIF named by DAPPLEMERE_BENCH_OPEN_GIF, else one of
// DAPPLEMERE_BENCH_OPEN_FRAMES (default 20) small frames it writes. Its time
// includes the window's fixed half-second pause with the full progress bar.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "app/uMain.h"
#include "io/TImageIO.h"
#include "widgets/IEDialogs.h"
#include "widgets/TImageView.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers the open dialog with one file and notes when it did.
class TAnswerDialogs : public IIEDialogs
{
public:
    std::string file;
    Clock::time_point answered;

    TModalResult MessageBox(const std::string&, const std::string&, TMsgDlgType, TMsgDlgButtons) override
    {
        return mrOk;
    }
    bool ExecuteFileDialog(TIEFileDialog& dialog, QWidget*) override
    {
        dialog.SetFileName(file);
        answered = Clock::now();
        return true;
    }
    bool PickFolder(const TFolderPickerOptions&, std::string&) override { return false; }
    void ErrorBeep() override {}
};

std::string MakeBmp(int w, int h)
{
    TImageIO io;
    TIEBitmap& b = *io.IEBitmap();
    b.Allocate(w, h, ie24RGB);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = b.Scanline(y);
        for (int i = 0; i < w * 3; ++i)
            row[i] = std::uint8_t(i * 7 + y * 13);
    }
    const std::string path = "/tmp/dapplemere-open-bench-" + std::to_string(::getpid()) + ".bmp";
    io.SaveToFile(path, -1);
    return path;
}

// An animation of Frames 160 x 120 frames, each a moving 40 x 30 block
// drawn over the frames before it.
std::string MakeGif(int Frames)
{
    const std::string path = "/tmp/dapplemere-open-bench-" + std::to_string(::getpid()) + ".gif";
    std::remove(path.c_str());
    TIEBitmap frame;
    for (int i = 0; i < Frames; ++i) {
        const bool first = i == 0;
        frame.Allocate(first ? 160 : 40, first ? 120 : 30, ie24RGB);
        for (int y = 0; y < frame.Height(); ++y) {
            std::uint8_t* row = frame.Scanline(y);
            for (int x = 0; x < frame.Width() * 3; ++x)
                row[x] = std::uint8_t(x * 5 + y * 3 + i * 17);
        }
        TImageIO io(&frame);
        io.Params().SetImageIndex(i);
        io.Params().BitsPerSample = 8;
        io.Params().GIF_XPos = first ? 0 : (i * 7) % 120;
        io.Params().GIF_YPos = first ? 0 : (i * 5) % 90;
        io.Params().GIF_Action = ioGIF_DontRemove;
        io.InsertToFileGIF(path);
    }
    return path;
}

void BM_OpenToScreen(benchmark::State& state)
{
    int w = 640, h = 480;
    if (const char* size = std::getenv("DAPPLEMERE_BENCH_OPEN_SIZE"))
        std::sscanf(size, "%dx%d", &w, &h);
    TAnswerDialogs dialogs;
    dialogs.file = MakeBmp(w, h);
    TScopedIEDialogs use(dialogs);
    TForm1 form;
    form.show();
    QApplication::processEvents();
    for (auto _ : state) {
        form.Open2Click();
        // The image is on screen once the view has painted it.
        form.ImageView1->viewport()->repaint();
        const auto shown = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(shown - dialogs.answered).count());
    }
    state.counters["megapixels"] = double(w) * h / 1e6;
    std::remove(dialogs.file.c_str());
}
BENCHMARK(BM_OpenToScreen)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OpenAnimation(benchmark::State& state)
{
    TAnswerDialogs dialogs;
    const char* named = std::getenv("DAPPLEMERE_BENCH_OPEN_GIF");
    const char* frames = std::getenv("DAPPLEMERE_BENCH_OPEN_FRAMES");
    dialogs.file = named ? std::string(named) : MakeGif(frames ? std::max(2, std::atoi(frames)) : 20);
    TScopedIEDialogs use(dialogs);
    TForm1 form;
    form.show();
    QApplication::processEvents();
    for (auto _ : state) {
        form.Open2Click();
        form.ImageView1->viewport()->repaint();
        const auto shown = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(shown - dialogs.answered).count());
    }
    state.counters["frames"] = form.ListView1->topLevelItemCount();
    if (!named)
        std::remove(dialogs.file.c_str());
}
BENCHMARK(BM_OpenAnimation)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
