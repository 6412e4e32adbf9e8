// Painting the image view: one full repaint of a 1280 x 800 view showing a
// 6000 x 4000 ie24RGB image, at 100 % (scrolled to the middle) and fitted.
// "Convert" runs invalidate the converted part first, as after every image
// change, so they time conversion and drawing; "Cached" runs repaint with the
// converted part kept, as for selection outline updates. The paint goes into
// a QImage through the widget's own paint path.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QScrollBar>

#include <cstdint>

#include "widgets/TImageView.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kViewWidth = 1280;
constexpr int kViewHeight = 800;

enum Mode { At100, AtFit };

// One view with the image for every run: filling 72 MB per run would swamp
// the short runs of the smoke test.
TImageView* gView = nullptr;
bool gLoaded = false;

bool LoadImage(TImageView& view)
{
    TIEBitmap& b = *view.IEBitmap();
    if (!b.Allocate(kWidth, kHeight, ie24RGB))
        return false;
    // Varied bytes, so no conversion step meets a uniform image.
    for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* row = b.Scanline(y);
        for (int i = 0; i < kWidth * 3; ++i)
            row[i] = std::uint8_t(i * 7 + y * 13);
    }
    view.resize(kViewWidth, kViewHeight);
    view.show();
    QApplication::processEvents();
    view.Update();
    return true;
}

void SetMode(TImageView& view, Mode mode)
{
    if (mode == AtFit) {
        view.Fit(false);
    } else {
        view.SetZoom(100);
        QApplication::processEvents(); // let the scroll bars settle
        view.horizontalScrollBar()->setValue(view.horizontalScrollBar()->maximum() / 2);
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum() / 2);
    }
    QApplication::processEvents();
}

void PaintBench(benchmark::State& state, Mode mode, bool convert)
{
    if (!gLoaded) {
        state.SkipWithError("the image buffer could not be allocated");
        return;
    }
    TImageView& view = *gView;
    SetMode(view, mode);
    QImage target(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    view.viewport()->render(&target); // warm up: pattern, first tile
    for (auto _ : state) {
        if (convert)
            view.Update();
        view.viewport()->render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
    state.counters["zoom%"] = view.Zoom();
    state.counters["viewport_px"] = double(view.viewport()->width()) * view.viewport()->height();
}

void BM_Paint100_Convert(benchmark::State& state) { PaintBench(state, At100, true); }
void BM_PaintFit_Convert(benchmark::State& state) { PaintBench(state, AtFit, true); }
void BM_Paint100_Cached(benchmark::State& state) { PaintBench(state, At100, false); }
void BM_PaintFit_Cached(benchmark::State& state) { PaintBench(state, AtFit, false); }

BENCHMARK(BM_Paint100_Convert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintFit_Convert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paint100_Cached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintFit_Cached)->Unit(benchmark::kMillisecond);

} // namespace

// The view needs a QApplication, so this program brings its own main().
int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    {
        TImageView view;
        gView = &view;
        gLoaded = LoadImage(view);
        benchmark::RunSpecifiedBenchmarks();
        gView = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
