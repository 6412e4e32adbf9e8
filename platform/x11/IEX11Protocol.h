// The few requests of the MIT-SHM, RandR and XFixes extensions that screen
// capture needs, sent through Xlib's own request and reply machinery.
//
// Not through libXext, libXrandr and libXfixes: their set-up on a new
// connection (libXext's records of the extensions a display has) frees a
// record it keeps linked when the connection breaks half-way, and every
// later connection of the process then trips over it. Xlib's core
// machinery survives a broken connection; these requests ride on it.
//
// Every call needs the display locked by no one else (the caller's thread
// owns the connection). A reply that is shorter or longer than its counts
// say, or larger than the limits below, is refused and its data skipped.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

// A new resource identifier of the connection.
XID IEX11NewId(Display* Dpy);

// The major opcode of an extension, through the core QueryExtension;
// 0 when the server has no such extension.
int IEX11ExtensionOpcode(Display* Dpy, const char* Name);

// The core GetImage request (Z format, all planes), its pixels read straight
// into Buffer: false unless the reply holds exactly Bytes of them (rows laid
// out as the server's images of that depth are).
bool IEX11GetImage(Display* Dpy, XID Drawable, int X, int Y, unsigned Width, unsigned Height,
                   std::uint8_t* Buffer, std::uint64_t Bytes);

// --- MIT-SHM ---------------------------------------------------------------------------
// Requests without a reply: an error arrives later, through the error handler.
void IEX11ShmAttach(Display* Dpy, int Opcode, XID Segment, int ShmId);
void IEX11ShmDetach(Display* Dpy, int Opcode, XID Segment);
// Fills the attached segment from offset 0 with a Z-format image of the
// area of Drawable; Size is the number of bytes the server wrote.
bool IEX11ShmGetImage(Display* Dpy, int Opcode, XID Drawable, int X, int Y, unsigned Width, unsigned Height,
                      XID Segment, std::uint32_t& Size);

// --- RandR -----------------------------------------------------------------------------
// Tells the server which version this client speaks and answers the
// server's.
bool IEX11RandRVersion(Display* Dpy, int Opcode, int& Major, int& Minor);

struct TIEX11Monitor {
    int X = 0, Y = 0, Width = 0, Height = 0;
    bool Primary = false;
};
// The active monitors of the screen of Root, in the server's order
// (RandR 1.5).
bool IEX11RandRMonitors(Display* Dpy, int Opcode, XID Root, std::vector<TIEX11Monitor>& Monitors);

// --- XFixes ----------------------------------------------------------------------------
bool IEX11XFixesVersion(Display* Dpy, int Opcode, int& Major);

struct TIEX11PointerImage {
    // The pointer's position on the screen and its hot spot in the image.
    int X = 0, Y = 0, HotX = 0, HotY = 0;
    int Width = 0, Height = 0;
    // Premultiplied ARGB, row after row.
    std::vector<std::uint32_t> Pixels;
};
// The pointer's current image (XFixes 1); needs IEX11XFixesVersion first.
bool IEX11XFixesPointerImage(Display* Dpy, int Opcode, TIEX11PointerImage& Image);
