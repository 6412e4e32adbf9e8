// Screen capture from an X server through Xlib, with the MIT-SHM, RandR and
// XFixes extensions where the server has them.
//
// Every capture opens its own connection to the display and closes it at
// the end: nothing is kept between captures, so a server that restarted, a
// display that changed size or resolution, or monitors that were rearranged
// are seen as they are now. While the connection is open, X errors and a
// broken connection on it are caught and turn into a failed capture; the
// process never ends because of them (but see the note at XOpenDisplay in
// the source). Errors on other connections of the process still go to the
// handlers it had. Captures from several threads take turns.
//
// The pixels always come from the root window over the area (clipped to
// the screen), so overlapping windows show as the user sees them, and a
// window's own pixels are only those it shows on the screen. Windows of
// another depth than the screen (32-bit windows without a compositor) show
// what the server's image request gives for them.
#pragma once

#include "platform/IEScreenCapture.h"

#include <string>

class TIEX11ScreenCapture : public IIEScreenCapture
{
public:
    // DisplayName as for XOpenDisplay; empty: the DISPLAY variable's.
    explicit TIEX11ScreenCapture(std::string DisplayName = {});

    TIEScreenCaptureResult Capture(const TIEScreenCaptureRequest& Request,
                                   IIEScreenCaptureTarget& Target) override;

private:
    std::string fDisplayName;
};

// The process's capture on the display named by DISPLAY.
IIEScreenCapture& IEX11ScreenCapture();
