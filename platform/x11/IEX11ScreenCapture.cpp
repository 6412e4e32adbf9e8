// Screen capture on X11. One capture is one session: open a connection;
// find the area, read the colour map, the pointer and the resolution; read
// the area's rows from the root window a band at a time (in shared memory
// where the server offers it, else through the connection), converting each
// band into the target as it comes; draw the pointer; close the connection.
// Everything that can fail for a reason the server tells (no such window,
// an area off the screen, a request refused) fails before the target is
// asked for room; only a connection that breaks while the rows are coming
// leaves the target with what came, black below.
//
// The areas, in root-window coordinates:
// - the screen: the root window;
// - monitors: RandR 1.5's list (the active monitors, primary first as the
//   server orders them); without it the screen is the one monitor;
// - the active window: the root's _NET_ACTIVE_WINDOW (EWMH), else the
//   window with the input focus, taken up to the application's top-level
//   window (the one carrying WM_STATE, ICCCM 4.1.3.1);
// - a window's frame: the window grown by its _NET_FRAME_EXTENTS, else the
//   top-level window that holds it (the window manager's frame, or the
//   window itself without a window manager), borders included;
// - the frame's top: the frame without its side and bottom borders.
// A window that is not viewable (unmapped, minimised, on another desktop)
// has no pixels on the screen and is not captured.

#include "platform/x11/IEX11ScreenCapture.h"

#include "platform/x11/IEX11PixelFormat.h"
#include "platform/x11/IEX11Protocol.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// --- the session: one connection, its errors trapped ----------------------------------

class TX11Session;

// Xlib's error handlers are global to the process, and the shared segment
// below is one, so captures take turns.
std::mutex g_captureLock;
// The connection being captured from; its errors are ours, everything else
// goes to the handlers that were there before.
std::atomic<Display*> g_display{nullptr};
std::atomic<TX11Session*> g_session{nullptr};
std::atomic<XErrorHandler> g_previousError{nullptr};
std::atomic<XIOErrorHandler> g_previousIOError{nullptr};

class TX11Session
{
public:
    explicit TX11Session(const std::string& Name);
    ~TX11Session() { End(); }
    TX11Session(const TX11Session&) = delete;
    TX11Session& operator=(const TX11Session&) = delete;

    Display* Dpy() const { return fDisplay; }
    Window Root() const { return fRoot; }
    // Protocol errors so far; a request without a reply has failed when the
    // count grew by the time SyncedSince returns.
    unsigned Errors() const { return fErrors.load(); }
    bool Broken() const { return fBroken.load(); }
    // Waits until the server has handled every request sent; true when no
    // error came since Mark and the connection still stands.
    bool SyncedSince(unsigned Mark)
    {
        if (!Broken())
            XSync(fDisplay, False);
        return !Broken() && Errors() == Mark;
    }
    // An atom that exists on the server, or None (then no window has it).
    Atom ExistingAtom(const char* Name) const { return XInternAtom(fDisplay, Name, True); }
    // Closes the connection and gives the handlers back.
    void End();

    void NoteError() { ++fErrors; }
    void NoteBroken() { fBroken = true; }

private:
    Display* fDisplay = nullptr;
    Window fRoot = 0;
    std::atomic<unsigned> fErrors{0};
    std::atomic<bool> fBroken{false};
    bool fEnded = false;
};

int TrapError(Display* Dpy, XErrorEvent* Event)
{
    if (Dpy == g_display.load()) {
        if (TX11Session* s = g_session.load())
            s->NoteError();
        return 0;
    }
    const XErrorHandler previous = g_previousError.load();
    return previous ? previous(Dpy, Event) : 0;
}

// Called first when a connection breaks; Xlib then calls the connection's
// exit handler, which for ours returns instead of ending the process.
int TrapIOError(Display* Dpy)
{
    if (Dpy == g_display.load()) {
        if (TX11Session* s = g_session.load())
            s->NoteBroken();
        return 0;
    }
    const XIOErrorHandler previous = g_previousIOError.load();
    return previous ? previous(Dpy) : 0;
}

void TrapIOExit(Display*, void* Session)
{
    static_cast<TX11Session*>(Session)->NoteBroken();
}

// Called with g_captureLock held.
TX11Session::TX11Session(const std::string& Name)
{
    g_session = this;
    g_previousError = XSetErrorHandler(TrapError);
    g_previousIOError = XSetIOErrorHandler(TrapIOError);
    // FIXME: a connection that breaks while XOpenDisplay itself is still
    // talking to the server ends the process: Xlib gives a new connection
    // its exit handler before the call returns, and only after that can it
    // be replaced.
    fDisplay = XOpenDisplay(Name.empty() ? nullptr : Name.c_str());
    if (fDisplay) {
        g_display = fDisplay;
        XSetIOErrorExitHandler(fDisplay, TrapIOExit, this);
        fRoot = DefaultRootWindow(fDisplay);
    }
}

void TX11Session::End()
{
    if (fEnded)
        return;
    fEnded = true;
    // Also a broken connection: Xlib then only frees what it holds.
    if (fDisplay)
        XCloseDisplay(fDisplay);
    fDisplay = nullptr;
    g_display = nullptr;
    g_session = nullptr;
    XSetIOErrorHandler(g_previousIOError.load());
    XSetErrorHandler(g_previousError.load());
}

struct TXFree {
    void operator()(void* p) const
    {
        if (p)
            XFree(p);
    }
};

// --- geometry ------------------------------------------------------------------------

struct TBox {
    std::int64_t X = 0, Y = 0, W = 0, H = 0;
    std::int64_t Right() const { return X + W; }
    std::int64_t Bottom() const { return Y + H; }
    bool Empty() const { return W <= 0 || H <= 0; }
};

TBox Intersect(const TBox& a, const TBox& b)
{
    const std::int64_t x = std::max(a.X, b.X), y = std::max(a.Y, b.Y);
    const std::int64_t r = std::min(a.Right(), b.Right()), btm = std::min(a.Bottom(), b.Bottom());
    return {x, y, std::max<std::int64_t>(r - x, 0), std::max<std::int64_t>(btm - y, 0)};
}

// --- windows -------------------------------------------------------------------------

// The 32-bit items of a property (Xlib hands them over as longs).
bool Property32(TX11Session& s, Window w, Atom property, Atom type, long count,
                std::vector<unsigned long>& items)
{
    if (property == None)
        return false;
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(s.Dpy(), w, property, 0, count, False, type, &actualType, &actualFormat,
                                      &n, &after, &data);
    const std::unique_ptr<unsigned char, TXFree> owner(data);
    if (rc != Success || actualType != type || actualFormat != 32 || !data)
        return false;
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + n);
    return true;
}

bool HasProperty(TX11Session& s, Window w, Atom property)
{
    if (property == None)
        return false;
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(s.Dpy(), w, property, 0, 0, False, AnyPropertyType, &actualType,
                                      &actualFormat, &n, &after, &data);
    const std::unique_ptr<unsigned char, TXFree> owner(data);
    return rc == Success && actualType != None;
}

bool ParentOf(TX11Session& s, Window w, Window& parent)
{
    Window root = None;
    Window* children = nullptr;
    unsigned n = 0;
    const int ok = XQueryTree(s.Dpy(), w, &root, &parent, &children, &n);
    const std::unique_ptr<Window, TXFree> owner(children);
    return ok != 0;
}

// Windows nest only so deep; a longer chain is a server not to be believed.
constexpr int kMaxDepth = 256;
// How many windows the search below a frame looks at.
constexpr int kMaxSearched = 4096;

// The first window at or below Top (breadth first) that carries WM_STATE:
// the application's window inside a window manager's frame.
Window ManagedBelow(TX11Session& s, Window top, Atom wmState)
{
    if (wmState == None)
        return None;
    std::deque<Window> queue{top};
    for (int searched = 0; !queue.empty() && searched < kMaxSearched; ++searched) {
        const Window w = queue.front();
        queue.pop_front();
        if (HasProperty(s, w, wmState))
            return w;
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned n = 0;
        const int ok = XQueryTree(s.Dpy(), w, &root, &parent, &children, &n);
        const std::unique_ptr<Window, TXFree> owner(children);
        if (ok && children)
            queue.insert(queue.end(), children, children + n);
    }
    return None;
}

// The application window that Focus (a window with the input focus, or the
// active window) belongs to: up to the window with WM_STATE; where there is
// none, the top-level window, or the managed window inside it.
Window ApplicationWindowOf(TX11Session& s, Window focus)
{
    const Atom wmState = s.ExistingAtom("WM_STATE");
    Window w = focus;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (w == s.Root())
            return None;
        if (HasProperty(s, w, wmState))
            return w;
        Window parent = None;
        if (!ParentOf(s, w, parent))
            return None;
        if (parent == s.Root() || parent == None) {
            const Window inside = ManagedBelow(s, w, wmState);
            return inside != None ? inside : w;
        }
        w = parent;
    }
    return None;
}

bool Viewable(TX11Session& s, Window w)
{
    XWindowAttributes wa;
    return XGetWindowAttributes(s.Dpy(), w, &wa) && wa.map_state == IsViewable;
}

// The window the user works in: the active window the window manager
// names, else the one with the input focus.
Window ActiveWindow(TX11Session& s)
{
    std::vector<unsigned long> active;
    if (Property32(s, s.Root(), s.ExistingAtom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 1, active) && !active.empty() &&
        active[0] != None) {
        const Window w = ApplicationWindowOf(s, Window(active[0]));
        if (w != None && Viewable(s, w))
            return w;
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(s.Dpy(), &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == s.Root())
        return None;
    const Window w = ApplicationWindowOf(s, focus);
    return w != None && Viewable(s, w) ? w : None;
}

// The window a caller named: itself, or the managed window inside it when
// it is a window manager's frame.
Window NamedWindow(TX11Session& s, Window w)
{
    XWindowAttributes wa;
    if (w == None || !XGetWindowAttributes(s.Dpy(), w, &wa))
        return None;
    if (w == s.Root())
        return w;
    const Atom wmState = s.ExistingAtom("WM_STATE");
    if (HasProperty(s, w, wmState))
        return w;
    const Window inside = ManagedBelow(s, w, wmState);
    return inside != None ? inside : w;
}

struct TWindowBoxes {
    TBox Client, Frame, Top;
};

TIEScreenCaptureStatus WindowBoxes(TX11Session& s, Window w, TWindowBoxes& boxes)
{
    XWindowAttributes wa;
    if (!XGetWindowAttributes(s.Dpy(), w, &wa) || wa.map_state != IsViewable)
        return iescNoWindow;
    if (w == s.Root()) {
        boxes.Client = boxes.Frame = boxes.Top = {0, 0, wa.width, wa.height};
        return iescCaptured;
    }
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(s.Dpy(), w, s.Root(), 0, 0, &x, &y, &child))
        return iescNoWindow;
    const std::int64_t bw = std::max(wa.border_width, 0);
    boxes.Client = {x, y, wa.width, wa.height};
    const TBox outer{x - bw, y - bw, wa.width + 2 * bw, wa.height + 2 * bw};

    std::vector<unsigned long> extents;
    if (Property32(s, w, s.ExistingAtom("_NET_FRAME_EXTENTS"), XA_CARDINAL, 4, extents) && extents.size() == 4) {
        // Left, right, top, bottom; a frame wider than any screen is not one.
        const auto e = [&](int i) { return std::int64_t(std::min<unsigned long>(extents[i], 0xFFFF)); };
        boxes.Frame = {outer.X - e(0), outer.Y - e(2), outer.W + e(0) + e(1), outer.H + e(2) + e(3)};
    } else {
        Window top = w;
        for (int depth = 0;; ++depth) {
            Window parent = None;
            if (depth == kMaxDepth || !ParentOf(s, top, parent))
                return iescNoWindow;
            if (parent == s.Root() || parent == None)
                break;
            top = parent;
        }
        XWindowAttributes ta;
        if (top == w) {
            boxes.Frame = outer;
        } else if (XGetWindowAttributes(s.Dpy(), top, &ta)) {
            // A child of the root: its position is its border's corner.
            const std::int64_t tbw = std::max(ta.border_width, 0);
            boxes.Frame = {ta.x, ta.y, ta.width + 2 * tbw, ta.height + 2 * tbw};
        } else {
            return iescNoWindow;
        }
    }
    const std::int64_t top = std::min(boxes.Frame.Y, outer.Y);
    boxes.Top = {outer.X, top, outer.W, outer.Bottom() - top};
    return iescCaptured;
}

// --- monitors ------------------------------------------------------------------------

struct TMonitors {
    std::vector<TBox> List;
    std::size_t Primary = 0;
};

// RandR 1.5's active monitors; none where the server has no such list.
TMonitors Monitors(TX11Session& s)
{
    TMonitors result;
    const int opcode = IEX11ExtensionOpcode(s.Dpy(), "RANDR");
    int major = 0, minor = 0;
    if (!opcode || !IEX11RandRVersion(s.Dpy(), opcode, major, minor) || major < 1 || (major == 1 && minor < 5))
        return result;
    std::vector<TIEX11Monitor> monitors;
    if (!IEX11RandRMonitors(s.Dpy(), opcode, s.Root(), monitors))
        return result;
    bool primaryFound = false;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        result.List.push_back({monitors[i].X, monitors[i].Y, monitors[i].Width, monitors[i].Height});
        if (monitors[i].Primary && !primaryFound) {
            result.Primary = i;
            primaryFound = true;
        }
    }
    return result;
}

// --- the area ------------------------------------------------------------------------

TIEScreenCaptureStatus AreaOf(TX11Session& s, const TIEScreenCaptureRequest& r, const TBox& screen, TBox& area)
{
    switch (r.Area) {
    case iesaScreen:
        area = screen;
        return iescCaptured;
    case iesaPrimaryMonitor: {
        const TMonitors m = Monitors(s);
        area = m.List.empty() ? screen : m.List[m.Primary];
        return iescCaptured;
    }
    case iesaMonitor: {
        const TMonitors m = Monitors(s);
        if (m.List.empty()) {
            // Without a list the screen is monitor 0.
            if (r.Window != 0)
                return iescNoMonitor;
            area = screen;
            return iescCaptured;
        }
        if (r.Window >= m.List.size())
            return iescNoMonitor;
        area = m.List[r.Window];
        return iescCaptured;
    }
    case iesaWindow:
    case iesaWindowClient:
    case iesaWindowTop: {
        const Window w = r.Foreground ? ActiveWindow(s) : NamedWindow(s, Window(r.Window));
        if (w == None)
            return iescNoWindow;
        TWindowBoxes boxes;
        if (const TIEScreenCaptureStatus st = WindowBoxes(s, w, boxes); st != iescCaptured)
            return st;
        area = r.Area == iesaWindow ? boxes.Frame : r.Area == iesaWindowClient ? boxes.Client : boxes.Top;
        return iescCaptured;
    }
    }
    return iescNoWindow;
}

// --- pixels --------------------------------------------------------------------------

// About this much of the image comes in one request: small enough that the
// server maps a fresh segment quickly and the rows are still in the cache
// when they are converted, large enough that the requests' round trips do
// not count.
constexpr std::uint64_t kBandBytes = std::uint64_t(1) << 20;

// Reads the area's rows from the root window a band at a time: through a
// shared memory segment where the server takes one, else through the
// connection.
class TBandReader
{
public:
    TBandReader(TX11Session& s, const TBox& area, const XImage& shape)
        : fSession(s)
        , fArea(area)
        , fShape(shape)
    {
    }
    TBandReader(const TBandReader&) = delete;
    TBandReader& operator=(const TBandReader&) = delete;
    ~TBandReader() { Detach(); }

    // Rows in a band (the last one may have fewer).
    int BandRows() const { return fBandRows; }

    // Tries shared memory; without it the bands come through the connection.
    void Prepare(bool sharedMemory)
    {
        fBandRows = int(std::clamp<std::uint64_t>(kBandBytes / std::uint64_t(fShape.bytes_per_line), 1,
                                                  std::uint64_t(fArea.H)));
        if (sharedMemory)
            AttachSegment();
    }

    // The rows from Row of the area (at most BandRows of them), laid out as
    // Shape says: Stride bytes apart. Null when the server gave none.
    const std::uint8_t* Read(int row, int rows, std::int64_t& stride)
    {
        if (fSegment) {
            std::uint32_t size = 0;
            const bool got = IEX11ShmGetImage(fSession.Dpy(), fOpcode, fSession.Root(), int(fArea.X),
                                              int(fArea.Y) + row, unsigned(fArea.W), unsigned(rows), fSegment, size);
            stride = fShape.bytes_per_line;
            if (got && size == std::uint64_t(stride) * std::uint64_t(rows) && !fSession.Broken())
                return static_cast<const std::uint8_t*>(fAddress);
            return nullptr;
        }
        // Straight into a block of our own, used for every band: no memory
        // is asked for, band after band.
        stride = fShape.bytes_per_line;
        const std::uint64_t bytes = std::uint64_t(stride) * std::uint64_t(rows);
        if (fPlain.size() < bytes)
            fPlain.resize(bytes);
        if (!IEX11GetImage(fSession.Dpy(), fSession.Root(), int(fArea.X), int(fArea.Y) + row, unsigned(fArea.W),
                           unsigned(rows), fPlain.data(), bytes))
            return nullptr;
        return fPlain.data();
    }

private:
    void AttachSegment()
    {
        Display* d = fSession.Dpy();
        fOpcode = IEX11ExtensionOpcode(d, "MIT-SHM");
        if (!fOpcode)
            return;
        const std::uint64_t bytes = std::uint64_t(fShape.bytes_per_line) * std::uint64_t(fBandRows);
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0)
            return;
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return;
        }
        fAddress = address;
        const XID segment = IEX11NewId(d);
        const unsigned mark = fSession.Errors();
        // A server on another machine, or one that may not map our memory,
        // refuses the segment; the bands then come through the connection.
        IEX11ShmAttach(d, fOpcode, segment, id);
        const bool attached = fSession.SyncedSince(mark);
        // Gone once both sides have let go, also should this process die.
        shmctl(id, IPC_RMID, nullptr);
        if (attached) {
            fSegment = segment;
        } else {
            shmdt(fAddress);
            fAddress = nullptr;
        }
    }

    void Detach()
    {
        if (fSegment && !fSession.Broken())
            IEX11ShmDetach(fSession.Dpy(), fOpcode, fSegment);
        if (fAddress)
            shmdt(fAddress);
        fSegment = 0;
        fAddress = nullptr;
    }

    TX11Session& fSession;
    TBox fArea;
    const XImage& fShape;
    int fBandRows = 1;
    int fOpcode = 0;
    XID fSegment = 0;
    void* fAddress = nullptr;
    std::vector<std::uint8_t> fPlain;
};

// The pad of a row in the server's images of this depth, in bits.
int ScanlinePad(Display* d, int depth)
{
    int n = 0, pad = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(d, &n);
    for (int i = 0; i < n; ++i)
        if (formats[i].depth == depth)
            pad = formats[i].scanline_pad;
    if (formats)
        XFree(formats);
    return pad == 8 || pad == 16 || pad == 32 ? pad : 0;
}

struct TXImageFree {
    void operator()(XImage* image) const
    {
        if (image)
            XDestroyImage(image);
    }
};

std::uint8_t Level8(unsigned short level16)
{
    return std::uint8_t((std::uint32_t(level16) * 255 + 32767) / 65535);
}

// The colours of pixel values 0 .. count-1 of a colour map.
bool QueryColors(TX11Session& s, Colormap map, const std::vector<unsigned long>& pixels, std::vector<XColor>& colors)
{
    colors.resize(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i)
        colors[i].pixel = pixels[i];
    // In pieces, each well inside the smallest request size a server has.
    constexpr std::size_t kPiece = 8192;
    const unsigned mark = s.Errors();
    for (std::size_t at = 0; at < colors.size(); at += kPiece)
        XQueryColors(s.Dpy(), map, colors.data() + at, int(std::min(kPiece, colors.size() - at)));
    return !s.Broken() && s.Errors() == mark;
}

TIEScreenCaptureStatus PixelLayout(TX11Session& s, const XImage& image, const XWindowAttributes& root,
                                   TIEX11PixelLayout& layout)
{
    const Visual* v = root.visual;
    if (!v)
        return iescUnsupported;
    layout.BitsPerPixel = image.bits_per_pixel;
    layout.MostSignificantFirst =
        image.bits_per_pixel == 1 ? image.bitmap_bit_order == MSBFirst : image.byte_order == MSBFirst;
    switch (v->c_class) {
    case TrueColor:
        layout.RedMask = std::uint32_t(v->red_mask);
        layout.GreenMask = std::uint32_t(v->green_mask);
        layout.BlueMask = std::uint32_t(v->blue_mask);
        return iescCaptured;
    case DirectColor: {
        // Each channel's bits index the colour map separately.
        layout.RedMask = std::uint32_t(v->red_mask);
        layout.GreenMask = std::uint32_t(v->green_mask);
        layout.BlueMask = std::uint32_t(v->blue_mask);
        const auto count = [](unsigned long mask) {
            return mask ? (mask >> std::countr_zero(mask)) + 1 : 1ul;
        };
        const unsigned long n = std::max({count(v->red_mask), count(v->green_mask), count(v->blue_mask)});
        if (root.colormap == None || n > 65536)
            return iescUnsupported;
        std::vector<unsigned long> pixels(n);
        const auto place = [](unsigned long i, unsigned long mask) {
            return mask ? (i << std::countr_zero(mask)) & mask : 0ul;
        };
        for (unsigned long i = 0; i < n; ++i)
            pixels[i] = place(i, v->red_mask) | place(i, v->green_mask) | place(i, v->blue_mask);
        std::vector<XColor> colors;
        if (!QueryColors(s, root.colormap, pixels, colors))
            return iescFailed;
        const auto fill = [&](std::vector<std::uint8_t>& levels, unsigned long mask, unsigned short XColor::*c) {
            levels.resize(count(mask));
            for (std::size_t i = 0; i < levels.size(); ++i)
                levels[i] = Level8(colors[i].*c);
        };
        fill(layout.RedLevels, v->red_mask, &XColor::red);
        fill(layout.GreenLevels, v->green_mask, &XColor::green);
        fill(layout.BlueLevels, v->blue_mask, &XColor::blue);
        return iescCaptured;
    }
    default: {
        // PseudoColor, StaticColor, GrayScale, StaticGray: the colour map
        // says what each pixel value shows.
        const int entries = v->map_entries;
        if (root.colormap == None || entries <= 0 || entries > 65536)
            return iescUnsupported;
        std::vector<unsigned long> pixels(static_cast<std::size_t>(entries));
        for (int i = 0; i < entries; ++i)
            pixels[std::size_t(i)] = unsigned(i);
        std::vector<XColor> colors;
        if (!QueryColors(s, root.colormap, pixels, colors))
            return iescFailed;
        layout.Palette.resize(colors.size());
        for (std::size_t i = 0; i < colors.size(); ++i)
            layout.Palette[i] = TRGB{Level8(colors[i].blue), Level8(colors[i].green), Level8(colors[i].red)};
        return iescCaptured;
    }
    }
}

// --- the pointer ---------------------------------------------------------------------

// The pointer's image in premultiplied ARGB, placed in root coordinates.
struct TPointerImage {
    bool Valid = false;
    std::int64_t X = 0, Y = 0;
    int Width = 0, Height = 0;
    std::vector<std::uint32_t> Pixels;
};

// Drawn where the server cannot tell what the pointer looks like: an arrow
// with its hot spot at the tip. 'X' is black, 'o' white, blank clear.
constexpr const char* kArrow[] = {
    "X           ", "XX          ", "XoX         ", "XooX        ", "XoooX       ",
    "XooooX      ", "XoooooX     ", "XooooooX    ", "XoooooooX   ", "XooooooooX  ",
    "XoooooooooX ", "XooooooXXXXX", "XoooXooX    ", "XooXXooX    ", "XoX  XooX   ",
    "XX   XooX   ", "X     XooX  ", "      XooX  ", "       XX   ",
};

TPointerImage ReadPointer(TX11Session& s)
{
    TPointerImage p;
    const int opcode = IEX11ExtensionOpcode(s.Dpy(), "XFIXES");
    int major = 0;
    if (opcode && IEX11XFixesVersion(s.Dpy(), opcode, major) && major >= 1) {
        TIEX11PointerImage image;
        if (IEX11XFixesPointerImage(s.Dpy(), opcode, image)) {
            p.Valid = true;
            p.X = std::int64_t(image.X) - image.HotX;
            p.Y = std::int64_t(image.Y) - image.HotY;
            p.Width = image.Width;
            p.Height = image.Height;
            p.Pixels = std::move(image.Pixels);
        }
        return p;
    }
    Window root = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(s.Dpy(), s.Root(), &root, &child, &rx, &ry, &wx, &wy, &mask) || root != s.Root())
        return p;
    p.Valid = true;
    p.X = rx;
    p.Y = ry;
    p.Width = int(std::strlen(kArrow[0]));
    p.Height = int(std::size(kArrow));
    for (const char* row : kArrow)
        for (int x = 0; x < p.Width; ++x)
            p.Pixels.push_back(row[x] == 'X' ? 0xFF000000u : row[x] == 'o' ? 0xFFFFFFFFu : 0u);
    return p;
}

// Blends the pointer over the captured rows (Area: where they are on the
// screen), one row at a time as the target hands them out.
void DrawPointer(const TPointerImage& p, const TBox& area, IIEScreenCaptureTarget& target)
{
    const TBox drawn = Intersect({p.X, p.Y, p.Width, p.Height}, area);
    for (std::int64_t y = drawn.Y; y < drawn.Bottom(); ++y) {
        std::uint8_t* row = target.Row(int(y - area.Y));
        if (!row)
            continue;
        for (std::int64_t x = drawn.X; x < drawn.Right(); ++x) {
            const std::uint32_t argb = p.Pixels[std::size_t((y - p.Y) * p.Width + (x - p.X))];
            const std::uint32_t a = argb >> 24;
            if (a == 0 && (argb & 0xFFFFFF) == 0)
                continue;
            std::uint8_t* d = row + (x - area.X) * 3;
            // Premultiplied: the pointer's colour plus what shows through.
            const auto over = [a](std::uint32_t src, std::uint8_t dst) {
                return std::uint8_t(std::min<std::uint32_t>(255, src + (dst * (255 - a) + 127) / 255));
            };
            d[0] = over(argb & 0xFF, d[0]);
            d[1] = over(argb >> 8 & 0xFF, d[1]);
            d[2] = over(argb >> 16 & 0xFF, d[2]);
        }
    }
}

// --- one capture ---------------------------------------------------------------------

// Everything but the pixels, read before the target is asked for room.
struct TScreenSetUp {
    TBox Area;
    XWindowAttributes Root{};
    // The layout of the server's images of the area's width (no pixels).
    std::unique_ptr<XImage, TXImageFree> Shape;
    TIEX11PixelLayout Layout;
    TPointerImage Pointer;
    int DpiX = 96, DpiY = 96;
};

TIEScreenCaptureStatus SetUp(TX11Session& s, const TIEScreenCaptureRequest& r, TScreenSetUp& out)
{
    Display* d = s.Dpy();
    if (!XGetWindowAttributes(d, s.Root(), &out.Root))
        return iescFailed;
    const TBox screen{0, 0, out.Root.width, out.Root.height};
    TBox area;
    if (const TIEScreenCaptureStatus st = AreaOf(s, r, screen, area); st != iescCaptured)
        return s.Broken() ? iescFailed : st;
    out.Area = Intersect(area, screen);
    if (out.Area.Empty())
        return iescOffScreen;

    const int pad = ScanlinePad(d, out.Root.depth);
    if (!out.Root.visual || !pad)
        return iescUnsupported;
    out.Shape.reset(XCreateImage(d, out.Root.visual, unsigned(out.Root.depth), ZPixmap, 0, nullptr,
                                 unsigned(out.Area.W), 1, pad, 0));
    if (!out.Shape || out.Shape->bytes_per_line <= 0)
        return iescUnsupported;
    if (const TIEScreenCaptureStatus st = PixelLayout(s, *out.Shape, out.Root, out.Layout); st != iescCaptured)
        return st;
    if (r.DrawCursor)
        out.Pointer = ReadPointer(s);
    const Screen* sc = DefaultScreenOfDisplay(d);
    out.DpiX = IEScreenDpi(sc->width, sc->mwidth);
    out.DpiY = IEScreenDpi(sc->height, sc->mheight);
    return s.Broken() ? iescFailed : iescCaptured;
}

// Reads the rows band by band into the target. The first band is read
// before the target is asked for room, so a server that refuses the
// request leaves it alone; a connection that breaks after that leaves the
// rows read so far and black below them.
TIEScreenCaptureStatus ReadRows(TX11Session& s, const TIEScreenCaptureRequest& r, const TScreenSetUp& setUp,
                                IIEScreenCaptureTarget& target)
{
    const TIEX11PixelConverter converter(setUp.Layout);
    if (!converter.Valid())
        return iescUnsupported;
    const int width = int(setUp.Area.W), height = int(setUp.Area.H);
    TBandReader reader(s, setUp.Area, *setUp.Shape);
    reader.Prepare(r.SharedMemory);
    bool allocated = false;
    for (int row = 0; row < height; row += reader.BandRows()) {
        const int rows = std::min(reader.BandRows(), height - row);
        std::int64_t stride = 0;
        const std::uint8_t* band = reader.Read(row, rows, stride);
        if (!band) {
            if (!allocated)
                return iescFailed;
            for (int y = row; y < height; ++y)
                if (std::uint8_t* out = target.Row(y))
                    std::memset(out, 0, std::size_t(width) * 3);
            return iescFailed;
        }
        if (!allocated) {
            if (!target.Allocate(width, height))
                return iescNoMemory;
            allocated = true;
        }
        // Last row first: image buffers keep their rows bottom up, and
        // writing towards higher addresses is the faster way.
        for (int y = rows - 1; y >= 0; --y)
            if (std::uint8_t* out = target.Row(row + y))
                converter.ConvertRow(band + y * stride, width, out);
    }
    if (setUp.Pointer.Valid)
        DrawPointer(setUp.Pointer, setUp.Area, target);
    return iescCaptured;
}

} // namespace

TIEX11ScreenCapture::TIEX11ScreenCapture(std::string DisplayName)
    : fDisplayName(std::move(DisplayName))
{
}

TIEScreenCaptureResult TIEX11ScreenCapture::Capture(const TIEScreenCaptureRequest& Request,
                                                    IIEScreenCaptureTarget& Target)
{
    const std::lock_guard<std::mutex> lock(g_captureLock);
    TIEScreenCaptureResult result;
    TX11Session session(fDisplayName);
    if (!session.Dpy()) {
        result.Code = iescNoDisplay;
        return result;
    }
    TScreenSetUp setUp;
    result.Code = SetUp(session, Request, setUp);
    if (result.Code == iescCaptured)
        result.Code = ReadRows(session, Request, setUp, Target);
    // Once every row has come, a connection that breaks while it is closed
    // takes nothing away.
    if (session.Broken())
        result.Code = iescFailed;
    session.End();
    if (result.Code != iescCaptured)
        return result;
    result.DpiX = setUp.DpiX;
    result.DpiY = setUp.DpiY;
    result.Left = int(setUp.Area.X);
    result.Top = int(setUp.Area.Y);
    result.Width = int(setUp.Area.W);
    result.Height = int(setUp.Area.H);
    return result;
}

IIEScreenCapture& IEX11ScreenCapture()
{
    static TIEX11ScreenCapture capture;
    return capture;
}
