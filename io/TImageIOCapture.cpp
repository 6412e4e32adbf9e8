// TImageIO::CaptureFromScreen: the input/output object's side of a screen
// capture. The platform's capture (platform/IEScreenCapture.h) finds the
// area and reads its pixels; this puts them into the object's buffer, the
// resolution into its record, and tells the attached view.
//
// A capture that fails leaves the record as it was, and the buffer too
// unless the connection to the display broke while the rows were coming
// (see platform/IEScreenCapture.h); it still ends the task it started, so
// that an attached view hears that the work is over.

#include "io/TImageIO.h"

#include "imaging/TIEBitmap.h"
#include "platform/IEScreenCapture.h"

namespace {

// The buffer as the platform's capture writes it: 24-bit rows, top first.
class TBufferTarget : public IIEScreenCaptureTarget
{
public:
    explicit TBufferTarget(TIEBitmap& Bitmap)
        : fBitmap(Bitmap)
    {
    }

    bool Allocate(int Width, int Height) override { return fBitmap.Allocate(Width, Height, ie24RGB); }
    std::uint8_t* Row(int Y) override { return fBitmap.Scanline(Y); }

private:
    TIEBitmap& fBitmap;
};

bool ToRequest(TIECSSource Source, int MouseCursor, std::uint32_t Window, TIEScreenCaptureRequest& r)
{
    r.DrawCursor = MouseCursor != -1;
    r.Window = Window;
    r.Foreground = Source == iecsForegroundWindow || Source == iecsForegroundWindowClient ||
                   Source == iecsForegroundWindow2;
    switch (Source) {
    case iecsScreen: r.Area = iesaScreen; return true;
    case iecsPrimary: r.Area = iesaPrimaryMonitor; return true;
    case iecsForegroundWindow:
    case iecsSpecifiedWindow: r.Area = iesaWindow; return true;
    case iecsForegroundWindowClient:
    case iecsSpecifiedWindowClient: r.Area = iesaWindowClient; return true;
    case iecsForegroundWindow2:
    case iecsSpecifiedWindow2: r.Area = iesaWindowTop; return true;
    case iecsSpecifiedMonitor: r.Area = iesaMonitor; return true;
    }
    // A value outside the enumeration names no area.
    return false;
}

} // namespace

bool TImageIO::CaptureFromScreen(TIECSSource Source, int MouseCursor, std::uint32_t Window)
{
    TIEBitmap* bmp = PrepareBuffer();
    TIEScreenCaptureRequest request;
    if (!bmp || !ToRequest(Source, MouseCursor, Window, request)) {
        fAborting = true;
        return false;
    }

    StartTask(ietOtherIO);
    // The task ends also when an exception leaves the capture.
    struct TTaskEnd {
        TImageIO* io;
        bool done = false;
        ~TTaskEnd()
        {
            if (!done) {
                try {
                    io->FinishTask(ieFinishParams);
                } catch (...) {
                }
            }
        }
    };
    TTaskEnd taskEnd{this};
    TBufferTarget target(*bmp);
    const TIEScreenCaptureResult result = IEScreenCapture().Capture(request, target);
    const bool captured = result.Code == iescCaptured;
    if (captured) {
        Params().SetDpiX(result.DpiX);
        Params().SetDpiY(result.DpiY);
        Update();
    }
    fAborting = !captured;
    taskEnd.done = true;
    FinishTask(ieFinishParams);
    return captured;
}
