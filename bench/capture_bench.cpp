// A full-screen capture through the input/output object (a connection of
// its own, the rows in shared memory, every pixel converted to 24 bits into
// the buffer) beside a plain XGetImage of the same area on a connection
// that is already open, on private Xvfb screens of 1920 x 1080 and
// 3840 x 2160. The goal: the capture within 1.3 times the plain XGetImage.
//
// XGetImage asks for a new block of memory each time, which here costs a
// page fault for every page; the least a plain image request can cost is
// shown beside it: the same request with its pixels read into one block
// used again and again. The server does half the work in its own process,
// so the times are wall-clock times.
//
// Xvfb must be installed; each screen size gets its own server, started
// when first needed and ended with the program.

#include <benchmark/benchmark.h>

#include "imaging/TIEBitmap.h"
#include "io/TImageIO.h"
#include "platform/IEScreenCapture.h"
#include "platform/x11/IEX11Protocol.h"
#include "platform/x11/IEX11ScreenCapture.h"
#include "tests/platform/x11/XvfbServer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The server for a screen size, or nullptr (with Why) when none starts.
x11test::TXvfbServer* Server(int width, int height, std::string& why)
{
    static std::map<std::pair<int, int>, std::unique_ptr<x11test::TXvfbServer>> servers;
    auto& server = servers[{width, height}];
    if (!server) {
        server = std::make_unique<x11test::TXvfbServer>();
        if (!server->Start(x11test::TXvfbOptions(width, height))) {
            why = "no Xvfb: " + server->Error();
            server.reset();
            return nullptr;
        }
        // Something other than one colour on the screen: stripes of every
        // level, drawn once on the root.
        if (Display* d = XOpenDisplay(server->Name().c_str())) {
            const Window root = DefaultRootWindow(d);
            GC gc = XCreateGC(d, root, 0, nullptr);
            for (int x = 0; x < width; x += 4) {
                XSetForeground(d, gc, (unsigned long)(x * 2654435761u) & 0xFFFFFF);
                XFillRectangle(d, root, gc, x, 0, 4, unsigned(height));
            }
            XFreeGC(d, gc);
            XCloseDisplay(d);
        }
    }
    return server.get();
}

// The buffer as the input/output object's capture fills it.
class TBitmapTarget : public IIEScreenCaptureTarget
{
public:
    explicit TBitmapTarget(TIEBitmap& b)
        : fBitmap(b)
    {
    }
    bool Allocate(int w, int h) override { return fBitmap.Allocate(w, h, ie24RGB); }
    std::uint8_t* Row(int y) override { return fBitmap.Scanline(y); }

private:
    TIEBitmap& fBitmap;
};

void SetBytes(benchmark::State& state)
{
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0) * state.range(1) * 4);
}

void BM_PlainXGetImage(benchmark::State& state)
{
    std::string why;
    x11test::TXvfbServer* server = Server(int(state.range(0)), int(state.range(1)), why);
    Display* d = server ? XOpenDisplay(server->Name().c_str()) : nullptr;
    if (!d) {
        state.SkipWithError(why.empty() ? "no connection" : why.c_str());
        return;
    }
    const Window root = DefaultRootWindow(d);
    for (auto _ : state) {
        XImage* image =
            XGetImage(d, root, 0, 0, unsigned(state.range(0)), unsigned(state.range(1)), AllPlanes, ZPixmap);
        if (!image) {
            state.SkipWithError("XGetImage failed");
            break;
        }
        benchmark::DoNotOptimize(image->data);
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    SetBytes(state);
}

void BM_PlainGetImageIntoOneBlock(benchmark::State& state)
{
    std::string why;
    x11test::TXvfbServer* server = Server(int(state.range(0)), int(state.range(1)), why);
    Display* d = server ? XOpenDisplay(server->Name().c_str()) : nullptr;
    if (!d) {
        state.SkipWithError(why.empty() ? "no connection" : why.c_str());
        return;
    }
    std::vector<std::uint8_t> block(std::size_t(state.range(0)) * std::size_t(state.range(1)) * 4);
    for (auto _ : state) {
        if (!IEX11GetImage(d, DefaultRootWindow(d), 0, 0, unsigned(state.range(0)), unsigned(state.range(1)),
                           block.data(), block.size())) {
            state.SkipWithError("GetImage failed");
            break;
        }
        benchmark::DoNotOptimize(block.data());
    }
    XCloseDisplay(d);
    SetBytes(state);
}

void BM_CaptureFromScreen(benchmark::State& state)
{
    std::string why;
    x11test::TXvfbServer* server = Server(int(state.range(0)), int(state.range(1)), why);
    if (!server) {
        state.SkipWithError(why.c_str());
        return;
    }
    TIEX11ScreenCapture capture(server->Name());
    TScopedIEScreenCapture use(capture);
    TImageIO io;
    for (auto _ : state) {
        if (!io.CaptureFromScreen(iecsScreen, -1, 0)) {
            state.SkipWithError("capture failed");
            break;
        }
        benchmark::DoNotOptimize(io.IEBitmap()->Scanline(0));
    }
    SetBytes(state);
}

// The same capture with the pixels coming through the connection, as on a
// display that offers no shared memory.
void BM_CaptureWithoutSharedMemory(benchmark::State& state)
{
    std::string why;
    x11test::TXvfbServer* server = Server(int(state.range(0)), int(state.range(1)), why);
    if (!server) {
        state.SkipWithError(why.c_str());
        return;
    }
    TIEX11ScreenCapture capture(server->Name());
    TIEBitmap bitmap;
    TBitmapTarget target(bitmap);
    TIEScreenCaptureRequest request;
    request.SharedMemory = false;
    for (auto _ : state) {
        if (capture.Capture(request, target).Code != iescCaptured) {
            state.SkipWithError("capture failed");
            break;
        }
        benchmark::DoNotOptimize(bitmap.Scanline(0));
    }
    SetBytes(state);
}

void Screens(benchmark::internal::Benchmark* b)
{
    b->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_PlainXGetImage)->Apply(Screens);
BENCHMARK(BM_PlainGetImageIntoOneBlock)->Apply(Screens);
BENCHMARK(BM_CaptureFromScreen)->Apply(Screens);
BENCHMARK(BM_CaptureWithoutSharedMemory)->Apply(Screens);

} // namespace
