// Screen capture through the input/output object on a private Xvfb (with
// openbox where a window manager matters), with windows of known size and
// content made by the tests: the sources' sizes and pixels, monitors from
// RandR, the pointer, the resolution, every visual Xvfb offers, and the
// hostile cases: no display, windows that are gone or off the screen, and
// a connection that breaks in the middle of a capture.

#include <gtest/gtest.h>

#include "imaging/TIEBitmap.h"
#include "io/TImageIO.h"
#include "platform/IEScreenCapture.h"
#include "platform/x11/IEX11ScreenCapture.h"

#include "X11TestWindow.h"
#include "XProxy.h"
#include "X11Test.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>


#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace x11test;

namespace {

// Captured rows in a plain block, and how often the capture asked for room.
class TBlockTarget : public IIEScreenCaptureTarget
{
public:
    bool Allocate(int w, int h) override
    {
        ++Allocations;
        Width = w;
        Height = h;
        Pixels.assign(std::size_t(w) * std::size_t(h) * 3, 0);
        return true;
    }
    std::uint8_t* Row(int y) override { return Pixels.data() + std::size_t(y) * std::size_t(Width) * 3; }

    int Allocations = 0;
    int Width = 0, Height = 0;
    std::vector<std::uint8_t> Pixels;
};

// The pixels of Bitmap from (atX, atY), Width x Height of them, against the
// pattern from (fromX, fromY); reports where the first one differs.
::testing::AssertionResult ShowsPattern(TIEBitmap& b, int atX, int atY, int width, int height, int fromX = 0,
                                        int fromY = 0)
{
    if (atX < 0 || atY < 0 || atX + width > b.Width() || atY + height > b.Height())
        return ::testing::AssertionFailure() << "the area is not inside the " << b.Width() << " x " << b.Height()
                                             << " image";
    int wrong = 0;
    std::string first;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const TRGB got = b.Pixels_ie24RGB(atX + x, atY + y);
            const TRGB want = Pattern(fromX + x, fromY + y);
            if (got == want)
                continue;
            if (wrong++ == 0)
                first = "at " + std::to_string(atX + x) + "," + std::to_string(atY + y) + " got rgb " +
                        std::to_string(got.r) + "," + std::to_string(got.g) + "," + std::to_string(got.b) +
                        ", wanted " + std::to_string(want.r) + "," + std::to_string(want.g) + "," +
                        std::to_string(want.b);
        }
    }
    if (wrong == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << wrong << " pixels differ, first " << first;
}

// A buffer with content of its own, to show that a failed capture leaves it.
void FillKnown(TIEBitmap& b)
{
    b.Allocate(5, 4, ie24RGB);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            b.SetPixels_ie24RGB(x, y, TRGB{std::uint8_t(x * 40), std::uint8_t(y * 60), 7});
}

::testing::AssertionResult StillKnown(TIEBitmap& b)
{
    if (b.Width() != 5 || b.Height() != 4 || b.PixelFormat() != ie24RGB)
        return ::testing::AssertionFailure() << "the buffer is now " << b.Width() << " x " << b.Height();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            if (!(b.Pixels_ie24RGB(x, y) == TRGB{std::uint8_t(x * 40), std::uint8_t(y * 60), 7}))
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " changed";
    return ::testing::AssertionSuccess();
}

// A private server, a connection of the test's own to it, and the
// input/output object's captures going to it.
class TX11Capture : public ::testing::Test
{
protected:
    void Connect()
    {
        display = std::make_unique<TConnection>(server.Name());
        ASSERT_TRUE(*display) << "no connection to " << server.Name();
        capture = std::make_unique<TIEX11ScreenCapture>(server.Name());
        use = std::make_unique<TScopedIEScreenCapture>(*capture);
    }
    // The pattern window of the usual size at (x, y), shown.
    std::unique_ptr<TTestWindow> PatternWindow(int x, int y, bool managed, int w = 200, int h = 150)
    {
        Display* d = *display;
        auto win = std::make_unique<TTestWindow>(
            d, x, y, w, h, [d](int px, int py) { return TruePixel(DefaultVisual(d, 0), Pattern(px, py)); });
        EXPECT_TRUE(win->Show(managed)) << "the test window did not show";
        return win;
    }
    Display* D() const { return *display; }

    TXvfbServer server;
    std::unique_ptr<TConnection> display;
    std::unique_ptr<TIEX11ScreenCapture> capture;
    std::unique_ptr<TScopedIEScreenCapture> use;
};

#define START_X11(options)                                                                                      \
    X11_START(server, (options));                                                                                \
    ASSERT_NO_FATAL_FAILURE(Connect())

TEST_F(TX11Capture, ScreenGivesTheWholeScreenAsTheUserSeesIt)
{
    START_X11(TXvfbOptions(640, 480));
    const auto back = PatternWindow(37, 53, false);
    // A second window over part of the first: what is captured is what shows.
    auto front = std::make_unique<TTestWindow>(D(), 187, 153, 80, 60, [this](int, int) {
        return TruePixel(DefaultVisual(D(), 0), TRGB{200, 100, 50});
    });
    ASSERT_TRUE(front->Show(false));

    TImageIO io;
    const int widthBefore = io.Params().Width();
    ASSERT_TRUE(io.CaptureFromScreen(iecsScreen, -1, 0));
    TIEBitmap& b = *io.IEBitmap();
    EXPECT_EQ(b.Width(), 640);
    EXPECT_EQ(b.Height(), 480);
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(io.Params().BitsPerSample * io.Params().SamplesPerPixel, 24);
    EXPECT_EQ(io.Params().Width(), widthBefore) << "the capture writes no size into the record";
    EXPECT_FALSE(io.Aborting());
    EXPECT_TRUE(ShowsPattern(b, 37, 53, 150, 100));
    EXPECT_TRUE(ShowsPattern(b, 37, 153, 150, 50, 0, 100));
    EXPECT_EQ(b.Pixels_ie24RGB(187, 153), (TRGB{200, 100, 50}));
    EXPECT_EQ(b.Pixels_ie24RGB(236, 202), (TRGB{200, 100, 50}));

    // The client of the window behind shows the front window too.
    ASSERT_TRUE(io.CaptureFromScreen(iecsSpecifiedWindowClient, -1, std::uint32_t(back->Id)));
    EXPECT_EQ(b.Width(), 200);
    EXPECT_EQ(b.Height(), 150);
    EXPECT_TRUE(ShowsPattern(b, 0, 0, 150, 150));
    EXPECT_EQ(b.Pixels_ie24RGB(150, 100), (TRGB{200, 100, 50}));
}

TEST_F(TX11Capture, SharedMemoryAndPlainRequestsGiveTheSamePixels)
{
    START_X11(TXvfbOptions(333, 211));
    const auto win = PatternWindow(11, 7, false);
    TIEScreenCaptureRequest r;
    TBlockTarget shared, plain;
    r.SharedMemory = true;
    EXPECT_EQ(capture->Capture(r, shared).Code, iescCaptured);
    r.SharedMemory = false;
    EXPECT_EQ(capture->Capture(r, plain).Code, iescCaptured);
    EXPECT_EQ(shared.Width, 333);
    EXPECT_EQ(plain.Width, 333);
    EXPECT_TRUE(shared.Pixels == plain.Pixels);
    // The pattern's first pixel where the window is.
    const std::size_t at = (std::size_t(7) * 333 + 11) * 3;
    EXPECT_EQ(shared.Pixels[at + 2], Pattern(0, 0).r);
    EXPECT_EQ(shared.Pixels[at + 5], Pattern(1, 0).r);
}

// The window's geometry as the server and the window manager state it.
struct TGeometry {
    int ClientX, ClientY;                       // the client's inside on the screen
    int FrameX, FrameY, FrameWidth, FrameHeight; // the frame window, borders included
    std::vector<unsigned long> Extents;         // left, right, top, bottom
};

TGeometry GeometryOf(Display* d, Window w)
{
    TGeometry g{};
    RootPosition(d, w, g.ClientX, g.ClientY);
    XWindowAttributes fa;
    XGetWindowAttributes(d, TopLevel(d, w), &fa);
    g.FrameX = fa.x;
    g.FrameY = fa.y;
    g.FrameWidth = fa.width + 2 * fa.border_width;
    g.FrameHeight = fa.height + 2 * fa.border_width;
    Window32(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL, g.Extents);
    return g;
}

TEST_F(TX11Capture, WindowSourcesGiveTheFrameTheClientAndTheTitleBarWithTheClient)
{
    START_X11(TXvfbOptions(640, 480).WithWindowManager());
    const auto win = PatternWindow(37, 53, true);
    const TGeometry g = GeometryOf(D(), win->Id);
    ASSERT_EQ(g.Extents.size(), 4u);
    ASSERT_NE(TopLevel(D(), win->Id), win->Id) << "openbox did not frame the window";
    // The frame window and the extents tell the same story.
    ASSERT_EQ(g.FrameWidth, int(200 + g.Extents[0] + g.Extents[1]));
    ASSERT_EQ(g.FrameHeight, int(150 + g.Extents[2] + g.Extents[3]));
    const int inX = g.ClientX - g.FrameX, inY = g.ClientY - g.FrameY;

    struct {
        const char* Name;
        TIECSSource Whole, Client, Top;
        Window Id;
    } const ways[] = {
        {"the active window", iecsForegroundWindow, iecsForegroundWindowClient, iecsForegroundWindow2, 0},
        {"the window by its id", iecsSpecifiedWindow, iecsSpecifiedWindowClient, iecsSpecifiedWindow2, win->Id},
        {"the frame by its id", iecsSpecifiedWindow, iecsSpecifiedWindowClient, iecsSpecifiedWindow2,
         TopLevel(D(), win->Id)},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.Name);
        TImageIO io;
        TIEBitmap& b = *io.IEBitmap();
        ASSERT_TRUE(io.CaptureFromScreen(way.Client, -1, std::uint32_t(way.Id)));
        EXPECT_EQ(b.Width(), 200);
        EXPECT_EQ(b.Height(), 150);
        EXPECT_TRUE(ShowsPattern(b, 0, 0, 200, 150));

        ASSERT_TRUE(io.CaptureFromScreen(way.Whole, -1, std::uint32_t(way.Id)));
        EXPECT_EQ(b.Width(), g.FrameWidth);
        EXPECT_EQ(b.Height(), g.FrameHeight);
        EXPECT_TRUE(ShowsPattern(b, inX, inY, 200, 150));

        ASSERT_TRUE(io.CaptureFromScreen(way.Top, -1, std::uint32_t(way.Id)));
        EXPECT_EQ(b.Width(), 200);
        EXPECT_EQ(b.Height(), 150 + inY);
        EXPECT_TRUE(ShowsPattern(b, 0, inY, 200, 150));
    }
}

TEST_F(TX11Capture, AWindowPartlyOffTheScreenGivesWhatShows)
{
    START_X11(TXvfbOptions(640, 480));
    const auto partly = PatternWindow(590, 400, false);
    TImageIO io;
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_TRUE(io.CaptureFromScreen(iecsSpecifiedWindowClient, -1, std::uint32_t(partly->Id)));
    EXPECT_EQ(b.Width(), 50);
    EXPECT_EQ(b.Height(), 80);
    EXPECT_TRUE(ShowsPattern(b, 0, 0, 50, 80));
}

TEST_F(TX11Capture, WindowsThatDoNotShowAreNotCaptured)
{
    START_X11(TXvfbOptions(640, 480));
    const auto offScreen = PatternWindow(700, 100, false);
    TTestWindow unmapped(D(), 10, 10, 30, 30, [](int, int) { return 0ul; });
    XSync(D(), False);
    auto gone = PatternWindow(10, 10, false);
    const Window goneId = gone->Id;
    gone.reset();

    struct {
        const char* Name;
        Window Id;
    } const windows[] = {
        {"off the screen", offScreen->Id}, {"never mapped", unmapped.Id}, {"destroyed", goneId},
        {"no window", 0},                  {"an id nobody has", 0x3FFFFFFF},
    };
    for (const auto& w : windows) {
        for (const TIECSSource source : {iecsSpecifiedWindow, iecsSpecifiedWindowClient, iecsSpecifiedWindow2}) {
            SCOPED_TRACE(std::string(w.Name) + ", source " + std::to_string(int(source)));
            TImageIO io;
            FillKnown(*io.IEBitmap());
            io.Params().SetDpi(123);
            EXPECT_FALSE(io.CaptureFromScreen(source, -1, std::uint32_t(w.Id)));
            EXPECT_TRUE(StillKnown(*io.IEBitmap()));
            EXPECT_EQ(io.Params().DpiX(), 123);
            EXPECT_TRUE(io.Aborting());
        }
    }
    // The connection survived all that: the next capture works.
    TImageIO io;
    EXPECT_TRUE(io.CaptureFromScreen(iecsScreen, -1, 0));
}

TEST_F(TX11Capture, WithoutWindowManagerTheInputFocusNamesTheWindow)
{
    START_X11(TXvfbOptions(640, 480));
    const auto win = PatternWindow(60, 40, false);
    // The focus sits in a window inside the application's, which shows the
    // application's background.
    XSetWindowAttributes a{};
    a.background_pixmap = ParentRelative;
    const Window inner =
        XCreateWindow(D(), win->Id, 20, 20, 50, 50, 0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixmap, &a);
    XMapWindow(D(), inner);
    XSetInputFocus(D(), inner, RevertToParent, CurrentTime);
    XSync(D(), False);

    TImageIO io;
    TIEBitmap& b = *io.IEBitmap();
    for (const TIECSSource source : {iecsForegroundWindow, iecsForegroundWindowClient, iecsForegroundWindow2}) {
        SCOPED_TRACE(int(source));
        ASSERT_TRUE(io.CaptureFromScreen(source, -1, 0));
        EXPECT_EQ(b.Width(), 200);
        EXPECT_EQ(b.Height(), 150);
        EXPECT_TRUE(ShowsPattern(b, 0, 0, 200, 150));
    }

    // No focus, no foreground window: nothing is captured, not even an
    // empty image.
    for (const Window focus : {Window(PointerRoot), Window(None)}) {
        XSetInputFocus(D(), focus, RevertToNone, CurrentTime);
        XSync(D(), False);
        for (const TIECSSource source : {iecsForegroundWindow, iecsForegroundWindowClient, iecsForegroundWindow2}) {
            SCOPED_TRACE(std::to_string(focus) + ", source " + std::to_string(int(source)));
            FillKnown(b);
            EXPECT_FALSE(io.CaptureFromScreen(source, -1, 0));
            EXPECT_TRUE(StillKnown(b));
        }
    }
}

TEST_F(TX11Capture, MonitorsComeFromRandR)
{
    START_X11(TXvfbOptions(800, 480));
    // Two monitors side by side; the right one is primary. The left one
    // takes the screen's output, which replaces the server's own monitor.
    XRRScreenResources* res = XRRGetScreenResources(D(), display->Root());
    ASSERT_TRUE(res && res->noutput > 0);
    const RROutput output = res->outputs[0];
    XRRFreeScreenResources(res);
    const auto monitor = [&](const char* name, int x, bool primary, bool withOutput) {
        XRRMonitorInfo* m = XRRAllocateMonitor(D(), withOutput ? 1 : 0);
        m->name = XInternAtom(D(), name, False);
        m->x = x;
        m->y = 0;
        m->width = 400;
        m->height = 480;
        m->mwidth = 106;
        m->mheight = 127;
        m->primary = primary;
        m->automatic = False;
        if (withOutput)
            m->outputs[0] = output;
        XRRSetMonitor(D(), display->Root(), m);
        XRRFreeMonitors(m);
    };
    monitor("Left", 0, false, true);
    monitor("Right", 400, true, false);
    XSync(D(), False);
    int n = 0;
    XRRMonitorInfo* listed = XRRGetMonitors(D(), display->Root(), True, &n);
    ASSERT_EQ(n, 2) << "this Xvfb does not take a second monitor";
    const int firstX = listed[0].x, secondX = listed[1].x;
    XRRFreeMonitors(listed);

    // The window spans both monitors: its columns 0..99 on the left one,
    // 100..199 on the right one.
    const auto win = PatternWindow(300, 100, false);
    TImageIO io;
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_TRUE(io.CaptureFromScreen(iecsScreen, -1, 0));
    EXPECT_EQ(b.Width(), 800);
    ASSERT_TRUE(io.CaptureFromScreen(iecsPrimary, -1, 0));
    EXPECT_EQ(b.Width(), 400);
    EXPECT_EQ(b.Height(), 480);
    EXPECT_TRUE(ShowsPattern(b, 0, 100, 100, 150, 100, 0));

    for (const auto& [index, x] : {std::pair(0, firstX), std::pair(1, secondX)}) {
        SCOPED_TRACE(index);
        ASSERT_TRUE(io.CaptureFromScreen(iecsSpecifiedMonitor, -1, std::uint32_t(index)));
        EXPECT_EQ(b.Width(), 400);
        EXPECT_TRUE(x == 0 ? ShowsPattern(b, 300, 100, 100, 150) : ShowsPattern(b, 0, 100, 100, 150, 100, 0));
    }
    FillKnown(b);
    EXPECT_FALSE(io.CaptureFromScreen(iecsSpecifiedMonitor, -1, 2));
    EXPECT_TRUE(StillKnown(b));
}

TEST_F(TX11Capture, WithoutRandRTheScreenIsTheOneMonitor)
{
    START_X11(TXvfbOptions(640, 480).Without("RANDR"));
    TImageIO io;
    TIEBitmap& b = *io.IEBitmap();
    for (const auto& [source, index] : {std::pair(iecsPrimary, 0u), std::pair(iecsSpecifiedMonitor, 0u)}) {
        ASSERT_TRUE(io.CaptureFromScreen(source, -1, index));
        EXPECT_EQ(b.Width(), 640);
        EXPECT_EQ(b.Height(), 480);
    }
    EXPECT_FALSE(io.CaptureFromScreen(iecsSpecifiedMonitor, -1, 1));
}

// A 6 x 6 pointer of one colour with its hot spot at 2, 2, over Window.
void SquarePointer(Display* d, Window w, unsigned short red, unsigned short green, unsigned short blue)
{
    const Pixmap bits = XCreatePixmap(d, w, 6, 6, 1);
    GC gc = XCreateGC(d, bits, 0, nullptr);
    XSetForeground(d, gc, 1);
    XFillRectangle(d, bits, gc, 0, 0, 6, 6);
    XFreeGC(d, gc);
    XColor fg{}, bg{};
    fg.red = red;
    fg.green = green;
    fg.blue = blue;
    const Cursor c = XCreatePixmapCursor(d, bits, bits, &fg, &bg, 2, 2);
    XDefineCursor(d, w, c);
    XFreeCursor(d, c);
    XFreePixmap(d, bits);
}

TEST_F(TX11Capture, ThePointerIsDrawnOnlyWhenAsked)
{
    START_X11(TXvfbOptions(640, 480));
    const auto win = PatternWindow(100, 100, false);
    SquarePointer(D(), win->Id, 65535, 0, 0);
    XWarpPointer(D(), None, win->Id, 0, 0, 0, 0, 50, 40);
    XSync(D(), False);

    TImageIO io;
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_TRUE(io.CaptureFromScreen(iecsSpecifiedWindowClient, -1, std::uint32_t(win->Id)));
    EXPECT_TRUE(ShowsPattern(b, 0, 0, 200, 150)) << "no pointer with -1";

    for (const int cursor : {0, -2, 5}) {
        SCOPED_TRACE(cursor);
        ASSERT_TRUE(io.CaptureFromScreen(iecsSpecifiedWindowClient, cursor, std::uint32_t(win->Id)));
        for (int y = 38; y < 44; ++y)
            for (int x = 48; x < 54; ++x)
                ASSERT_EQ(b.Pixels_ie24RGB(x, y), (TRGB{0, 0, 255})) << x << "," << y;
        EXPECT_TRUE(ShowsPattern(b, 0, 0, 200, 38));
        EXPECT_TRUE(ShowsPattern(b, 0, 44, 200, 106, 0, 44));
        EXPECT_TRUE(ShowsPattern(b, 0, 38, 48, 6, 0, 38));
        EXPECT_TRUE(ShowsPattern(b, 54, 38, 146, 6, 54, 38));
    }
    // On the screen's capture the pointer is where it is on the screen.
    ASSERT_TRUE(io.CaptureFromScreen(iecsScreen, 0, 0));
    EXPECT_EQ(b.Pixels_ie24RGB(148, 138), (TRGB{0, 0, 255}));
    EXPECT_EQ(b.Pixels_ie24RGB(153, 143), (TRGB{0, 0, 255}));
    EXPECT_EQ(b.Pixels_ie24RGB(154, 144), Pattern(54, 44));
}

TEST_F(TX11Capture, WithoutXFixesAnArrowMarksThePointer)
{
    // Xvfb cannot run without XFixes, so a proxy in front of it denies
    // having the extension.
    START_X11(TXvfbOptions(640, 480));
    const auto win = PatternWindow(100, 100, false);
    XWarpPointer(D(), None, win->Id, 0, 0, 0, 0, 50, 40);
    XSync(D(), False);
    TXProxy proxy(server.Name());
    ASSERT_TRUE(proxy.Ready()) << "no free TCP port for the proxy";
    TIEX11ScreenCapture through(proxy.Name());
    TScopedIEScreenCapture scoped(through);

    TImageIO io;
    TIEBitmap& b = *io.IEBitmap();
    proxy.Serve(TXProxy::kUnlimited, "XFIXES");
    ASSERT_TRUE(io.CaptureFromScreen(iecsSpecifiedWindowClient, 0, std::uint32_t(win->Id)));
    proxy.Finish();
    // The tip at the pointer, black; white inside; clear beside it.
    EXPECT_EQ(b.Pixels_ie24RGB(50, 40), (TRGB{0, 0, 0}));
    EXPECT_EQ(b.Pixels_ie24RGB(51, 43), (TRGB{255, 255, 255}));
    EXPECT_EQ(b.Pixels_ie24RGB(58, 40), Pattern(58, 40));
    EXPECT_TRUE(ShowsPattern(b, 0, 0, 200, 40));
}

TEST_F(TX11Capture, TheResolutionIsTheScreens)
{
    // Xvfb works out the size in millimetres from the resolution it is given.
    for (const auto& [dpi, expected] :
         {std::pair(120, 120), std::pair(96, 96), std::pair(5000, 96), std::pair(1, 96)}) {
        SCOPED_TRACE(dpi);
        TXvfbServer own;
        X11_START(own, TXvfbOptions(640, 480).WithDpi(dpi));
        TIEX11ScreenCapture on(own.Name());
        TScopedIEScreenCapture scoped(on);
        TImageIO io;
        ASSERT_TRUE(io.CaptureFromScreen(iecsScreen, -1, 0));
        EXPECT_EQ(io.Params().DpiX(), expected);
        EXPECT_EQ(io.Params().DpiY(), expected);
    }
}

TEST_F(TX11Capture, EveryDepthAndVisualXvfbOffersGivesTheColoursTheServerShows)
{
    // Sixteen colours in blocks; through the server's colour map or masks
    // they come out as the server says they show (XQueryColor), to the
    // nearest 8-bit level.
    const TRGB colours[16] = {{0, 0, 0},       {255, 255, 255}, {0, 0, 255},     {0, 255, 0},
                              {255, 0, 0},     {0, 255, 255},   {255, 0, 255},   {255, 255, 0},
                              {128, 128, 128}, {64, 32, 16},    {16, 200, 90},   {99, 1, 250},
                              {33, 66, 99},    {250, 128, 7},   {5, 5, 200},     {180, 181, 182}};
    struct {
        int Depth, VisualClass;
        const char* Name;
    } const screens[] = {
        {8, PseudoColor, "8-bit PseudoColor"},  {8, StaticColor, "8-bit StaticColor"},
        {8, GrayScale, "8-bit GrayScale"},      {8, StaticGray, "8-bit StaticGray"},
        {8, TrueColor, "8-bit TrueColor"},      {8, DirectColor, "8-bit DirectColor"},
        {15, TrueColor, "15-bit TrueColor"},    {16, TrueColor, "16-bit TrueColor"},
        {16, DirectColor, "16-bit DirectColor"}, {24, TrueColor, "24-bit TrueColor"},
        {24, DirectColor, "24-bit DirectColor"}, {30, TrueColor, "30-bit TrueColor"},
    };
    for (const auto& screen : screens) {
        SCOPED_TRACE(screen.Name);
        TXvfbServer own;
        X11_START(own, TXvfbOptions(320, 240).WithDepth(screen.Depth).WithVisualClass(screen.VisualClass));
        TConnection d(own.Name());
        ASSERT_TRUE(d);
        ASSERT_EQ(DefaultVisual((Display*)d, 0)->c_class, screen.VisualClass) << "Xvfb gave another visual";
        const Colormap map = DefaultColormap((Display*)d, 0);
        unsigned long pixels[16];
        TRGB shown[16];
        int allocated = 0;
        for (int i = 0; i < 16; ++i) {
            XColor c{};
            c.red = std::uint16_t(colours[i].r * 257);
            c.green = std::uint16_t(colours[i].g * 257);
            c.blue = std::uint16_t(colours[i].b * 257);
            // A small colour map runs out of cells (8-bit DirectColor has
            // eight a channel); such blocks show the map's pixel 0.
            if (XAllocColor(d, map, &c))
                ++allocated;
            else
                c.pixel = 0;
            pixels[i] = c.pixel;
            XQueryColor(d, map, &c);
            shown[i] = TRGB{std::uint8_t((c.blue * 255 + 32767) / 65535), std::uint8_t((c.green * 255 + 32767) / 65535),
                            std::uint8_t((c.red * 255 + 32767) / 65535)};
        }
        ASSERT_GE(allocated, 4);
        const auto block = [](int x, int y) { return (y / 12) * 4 + x / 16; };
        TTestWindow win(d, 20, 30, 64, 48, [&](int x, int y) { return pixels[block(x, y)]; });
        ASSERT_TRUE(win.Show(false));

        TIEX11ScreenCapture on(own.Name());
        TScopedIEScreenCapture scoped(on);
        TImageIO io;
        TIEBitmap& b = *io.IEBitmap();
        ASSERT_TRUE(io.CaptureFromScreen(iecsSpecifiedWindowClient, -1, std::uint32_t(win.Id)));
        ASSERT_EQ(b.Width(), 64);
        ASSERT_EQ(b.Height(), 48);
        EXPECT_EQ(b.PixelFormat(), ie24RGB);
        int wrong = 0;
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 64; ++x) {
                const TRGB got = b.Pixels_ie24RGB(x, y), want = shown[block(x, y)];
                const auto near = [](int a, int c) { return a - c <= 1 && c - a <= 1; };
                if (!near(got.r, want.r) || !near(got.g, want.g) || !near(got.b, want.b))
                    ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// Sets an environment variable (or removes it) for the scope.
class TScopedEnv
{
public:
    TScopedEnv(const char* name, const char* value)
        : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~TScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(X11CaptureWithoutDisplay, FailsAndLeavesTheBufferAlone)
{
    // As in a Wayland session without XWayland: no DISPLAY, or one where
    // nothing listens.
    for (const char* name : {static_cast<const char*>(nullptr), "", ":4711"}) {
        SCOPED_TRACE(name ? name : "(no DISPLAY)");
        const TScopedEnv env("DISPLAY", name);
        for (const TIECSSource source : {iecsScreen, iecsForegroundWindowClient, iecsPrimary}) {
            TImageIO io;
            FillKnown(*io.IEBitmap());
            io.Params().SetDpi(123);
            EXPECT_FALSE(io.CaptureFromScreen(source, 0, 0));
            EXPECT_TRUE(StillKnown(*io.IEBitmap()));
            EXPECT_EQ(io.Params().DpiX(), 123);
            EXPECT_TRUE(io.Aborting());
        }
        TBlockTarget target;
        EXPECT_EQ(IEScreenCapture().Capture({}, target).Code, iescNoDisplay);
        EXPECT_EQ(target.Allocations, 0);
    }
}

TEST_F(TX11Capture, AConnectionThatBreaksFailsTheCaptureAndNothingElse)
{
    // A screen of several bands, all of it the pattern: no row of it is black.
    START_X11(TXvfbOptions(1024, 768));
    const auto win = PatternWindow(0, 0, false, 1024, 768);
    TXProxy proxy(server.Name());
    ASSERT_TRUE(proxy.Ready()) << "no free TCP port for the proxy";

    // What opening alone costs: cuts are made after it, where the capture's
    // own connection handling is in charge (see the note in the capture).
    proxy.Serve(TXProxy::kUnlimited);
    Display* bare = XOpenDisplay(proxy.Name().c_str());
    ASSERT_TRUE(bare) << "no connection through the proxy";
    XCloseDisplay(bare);
    const long opening = proxy.Finish();

    TIEX11ScreenCapture through(proxy.Name());
    for (const bool shared : {false, true}) {
        TIEScreenCaptureRequest r;
        r.SharedMemory = shared;
        r.DrawCursor = true;
        TBlockTarget whole;
        proxy.Serve(TXProxy::kUnlimited);
        ASSERT_EQ(through.Capture(r, whole).Code, iescCaptured);
        const long total = proxy.Finish();
        ASSERT_GT(total, opening);

        // The last 32 bytes answer the closing of the connection, when
        // everything has come: a cut there takes nothing away.
        const long last = total - 32;
        std::vector<long> cuts = {opening, opening + 1, opening + 8, opening + 31, opening + 32, opening + 100};
        for (int i = 1; i < 16; ++i)
            cuts.push_back(opening + (last - opening) * i / 16);
        cuts.push_back(last - 1);
        int partial = 0;
        for (const long cut : cuts) {
            SCOPED_TRACE((shared ? "shared memory, cut after " : "plain, cut after ") + std::to_string(cut) +
                         " of " + std::to_string(total) + " bytes");
            TBlockTarget target;
            proxy.Serve(cut);
            EXPECT_EQ(through.Capture(r, target).Code, iescFailed);
            proxy.Finish();
            // Before the rows come, the target is not touched; once they
            // come, those that did not are black.
            if (cut <= opening + 100) {
                EXPECT_EQ(target.Allocations, 0);
            }
            if (target.Allocations > 0) {
                ++partial;
                const auto lastRow = target.Pixels.end() - std::ptrdiff_t(target.Width) * 3;
                EXPECT_TRUE(std::all_of(lastRow, target.Pixels.end(), [](std::uint8_t v) { return v == 0; }));
                EXPECT_EQ(target.Pixels[3 * 5 + 1], Pattern(5, 0).g);
            }
        }
        EXPECT_GT(partial, 0) << "no cut came between the bands";
    }
    // The process and its other connections go on.
    TImageIO io;
    EXPECT_TRUE(io.CaptureFromScreen(iecsScreen, -1, 0));
    EXPECT_EQ(io.IEBitmap()->Width(), 1024);
}

} // namespace
