// Screen grabbing as the input/output object asks for it, in terms that name
// no window system: which area of the screen, whether the pointer is drawn,
// and a target that receives the pixels as 24-bit rows. The implementation
// in use is the X11 one (platform/x11/) unless a TScopedIEScreenCapture has
// put in another, as tests do.
//
// Everything that can fail for a reason the display tells (no display, no
// such window or monitor, an area that is off the screen, a refused request)
// fails before the target is asked for room, and leaves it as it was. Only
// a connection that breaks while the rows are coming leaves the target with
// the rows that came and black below them; the capture fails then too.
#pragma once

#include <cstdint>

enum TIEScreenArea : std::uint8_t {
    // Everything the screen shows: all monitors.
    iesaScreen,
    // The primary monitor; the whole screen where monitors are unknown.
    iesaPrimaryMonitor,
    // The monitor numbered Window, in the order the display lists them.
    iesaMonitor,
    // A top-level window with the window manager's frame around it.
    iesaWindow,
    // The application's own window, without the frame.
    iesaWindowClient,
    // The frame's top (its title bar) and the window under it: the frame
    // without its side and bottom borders.
    iesaWindowTop,
};

struct TIEScreenCaptureRequest {
    TIEScreenArea Area = iesaScreen;
    // For the window areas: the window the user works in (the active one)
    // when set, else the window whose identifier is Window.
    bool Foreground = true;
    // A window identifier, or the monitor's number for iesaMonitor.
    std::uint32_t Window = 0;
    // Draws the pointer's current image where the pointer is.
    bool DrawCursor = false;
    // Off: the pixels travel through the connection even where the display
    // could hand them over in shared memory. The results are the same.
    bool SharedMemory = true;
};

// Where the captured pixels go.
class IIEScreenCaptureTarget
{
public:
    virtual ~IIEScreenCaptureTarget() = default;
    // Called once, with the capture's size, once the first rows have come
    // from the display. False: no room; the capture fails.
    virtual bool Allocate(int Width, int Height) = 0;
    // Row Y (0 is the top) of Width pixels, three bytes each, blue, green,
    // red. An address is good until the next call.
    virtual std::uint8_t* Row(int Y) = 0;
};

enum TIEScreenCaptureStatus : std::uint8_t {
    iescCaptured,
    // No display to connect to (none named, none running, or refused).
    iescNoDisplay,
    // No active window, no window with that identifier, or one that is not
    // shown on the screen.
    iescNoWindow,
    // No monitor with that number.
    iescNoMonitor,
    // The area does not touch the screen.
    iescOffScreen,
    // The display refused a request or the connection broke.
    iescFailed,
    // The pixels arrived in a form that cannot be read.
    iescUnsupported,
    // The target had no room.
    iescNoMemory,
};

struct TIEScreenCaptureResult {
    // Named so that it survives Xlib's macros (Xlib defines Status).
    TIEScreenCaptureStatus Code = iescFailed;
    // The screen's resolution in dots per inch.
    int DpiX = 96;
    int DpiY = 96;
    // The captured area in screen coordinates (the top-left of the screen
    // is 0, 0); its size is the size given to the target.
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
};

class IIEScreenCapture
{
public:
    virtual ~IIEScreenCapture() = default;
    virtual TIEScreenCaptureResult Capture(const TIEScreenCaptureRequest& Request,
                                           IIEScreenCaptureTarget& Target) = 0;
};

// The implementation in use: the innermost TScopedIEScreenCapture's, else
// the platform's own.
IIEScreenCapture& IEScreenCapture();

// Puts another implementation in use for its lifetime.
class TScopedIEScreenCapture
{
public:
    explicit TScopedIEScreenCapture(IIEScreenCapture& Capture);
    ~TScopedIEScreenCapture();
    TScopedIEScreenCapture(const TScopedIEScreenCapture&) = delete;
    TScopedIEScreenCapture& operator=(const TScopedIEScreenCapture&) = delete;

private:
    IIEScreenCapture* fPrevious;
};

// The screen's resolution from its size in pixels and millimetres; 96 where
// the size in millimetres is unknown or gives a resolution no screen has.
int IEScreenDpi(int Pixels, int Millimetres);
