// Windows of known size and content for the capture tests, made on the
// test's own X server: a connection, a top-level window showing a pattern
// (or blocks of colours) as its background, and waits until the server and
// the window manager have put it on the screen.
#pragma once

#include "base/IETypes.h"

// Before Xlib: its macros (None, Bool) would rename names of GoogleTest.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace x11test {

class TConnection
{
public:
    explicit TConnection(const std::string& name)
        : m_display(XOpenDisplay(name.c_str()))
    {
    }
    ~TConnection()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;
    operator Display*() const { return m_display; }
    Window Root() const { return DefaultRootWindow(m_display); }

private:
    Display* m_display;
};

// The pattern's colour at (x, y): distinct for every pixel of a window of up
// to 256 x 256, so an image shifted by a pixel anywhere does not match.
inline TRGB Pattern(int x, int y)
{
    return TRGB{std::uint8_t((x * 3 + y * 5) & 255), std::uint8_t(y & 255), std::uint8_t(x & 255)};
}

// The pixel value of an 8-bit colour in a TrueColor visual.
inline unsigned long TruePixel(const Visual* v, TRGB c)
{
    const auto place = [](unsigned long mask, std::uint8_t level) {
        if (!mask)
            return 0ul;
        const int shift = std::countr_zero(mask);
        const unsigned long top = mask >> shift;
        return ((level * top + 127) / 255) << shift;
    };
    return place(v->red_mask, c.r) | place(v->green_mask, c.g) | place(v->blue_mask, c.b);
}

// Polls until done() or the time is up.
inline bool WaitFor(const std::function<bool()>& done, int milliseconds = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline bool Window32(Display* d, Window w, const char* property, Atom type, std::vector<unsigned long>& out)
{
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 16, False, type, &actual, &format, &n,
                                      &after, &data);
    bool ok = rc == Success && actual == type && format == 32 && data;
    if (ok) {
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        out.assign(v, v + n);
    }
    if (data)
        XFree(data);
    return ok;
}

// Where a window's inside starts on the screen.
inline void RootPosition(Display* d, Window w, int& x, int& y)
{
    Window child = None;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
}

// The child of the root that holds W: the window manager's frame.
inline Window TopLevel(Display* d, Window w)
{
    for (;;) {
        Window root = None, parent = None, *children = nullptr;
        unsigned n = 0;
        XQueryTree(d, w, &root, &parent, &children, &n);
        if (children)
            XFree(children);
        if (parent == root || parent == None)
            return w;
        w = parent;
    }
}

// A top-level window whose background shows Colour(x, y), given as pixel
// values; the server paints it whenever the window shows, so the test does
// not need to answer expose events.
class TTestWindow
{
public:
    TTestWindow(Display* d, int x, int y, int width, int height,
                const std::function<unsigned long(int, int)>& pixel, Window parent = None)
        : m_display(d)
        , m_width(width)
        , m_height(height)
    {
        const int screen = DefaultScreen(d);
        Visual* visual = DefaultVisual(d, screen);
        const int depth = DefaultDepth(d, screen);
        const Window root = DefaultRootWindow(d);
        m_pixmap = XCreatePixmap(d, root, unsigned(width), unsigned(height), unsigned(depth));
        XImage* image = XCreateImage(d, visual, unsigned(depth), ZPixmap, 0, nullptr, unsigned(width),
                                     unsigned(height), 32, 0);
        image->data = static_cast<char*>(std::calloc(std::size_t(image->bytes_per_line) * height, 1));
        for (int yy = 0; yy < height; ++yy)
            for (int xx = 0; xx < width; ++xx)
                XPutPixel(image, xx, yy, pixel(xx, yy));
        GC gc = XCreateGC(d, m_pixmap, 0, nullptr);
        XPutImage(d, m_pixmap, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
        XFreeGC(d, gc);
        XDestroyImage(image);

        XSetWindowAttributes a{};
        a.background_pixmap = m_pixmap;
        a.border_pixel = BlackPixel(d, screen);
        a.event_mask = StructureNotifyMask;
        Id = XCreateWindow(d, parent == None ? root : parent, x, y, unsigned(width), unsigned(height), 0, depth,
                           InputOutput, visual, CWBackPixmap | CWBorderPixel | CWEventMask, &a);
        // Where the test puts it and no other size: the window manager is
        // asked not to place or resize it.
        XSizeHints hints{};
        hints.flags = USPosition | USSize | PPosition | PSize | PMinSize | PMaxSize;
        hints.x = x;
        hints.y = y;
        hints.width = hints.min_width = hints.max_width = width;
        hints.height = hints.min_height = hints.max_height = height;
        XSetWMNormalHints(d, Id, &hints);
        XStoreName(d, Id, "dapplemere capture test");
    }

    ~TTestWindow()
    {
        if (Id)
            XDestroyWindow(m_display, Id);
        XFreePixmap(m_display, m_pixmap);
        XSync(m_display, False);
    }
    TTestWindow(const TTestWindow&) = delete;
    TTestWindow& operator=(const TTestWindow&) = delete;

    // Maps the window and waits until it shows; with a window manager also
    // until it is framed and, when Active, the active window.
    bool Show(bool managed, bool active = true)
    {
        XMapWindow(m_display, Id);
        XSync(m_display, False);
        const bool shown = WaitFor([&] {
            XWindowAttributes wa;
            return XGetWindowAttributes(m_display, Id, &wa) && wa.map_state == IsViewable;
        });
        if (!shown || !managed)
            return shown;
        std::vector<unsigned long> v;
        const bool framed = WaitFor([&] { return Window32(m_display, Id, "_NET_FRAME_EXTENTS", XA_CARDINAL, v); });
        const bool isActive = !active || WaitFor([&] {
            return Window32(m_display, DefaultRootWindow(m_display), "_NET_ACTIVE_WINDOW", XA_WINDOW, v) &&
                   !v.empty() && v[0] == Id;
        });
        // The window manager may still move the frame once after framing it.
        XSync(m_display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return framed && isActive;
    }

    void Destroy()
    {
        XDestroyWindow(m_display, Id);
        XSync(m_display, False);
        Id = 0;
    }

    Window Id = 0;
    int Width() const { return m_width; }
    int Height() const { return m_height; }

private:
    Display* m_display;
    Pixmap m_pixmap = 0;
    int m_width, m_height;
};

} // namespace x11test
