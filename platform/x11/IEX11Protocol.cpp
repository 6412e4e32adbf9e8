// Requests as the extensions' protocol documents lay them out: "MIT-SHM
// Extension" version 1.2, "The X Resize and Rotate Extension" version 1.5
// (RRGetMonitors), "XFIXES Extension" version 1 (GetCursorImage).

#include "platform/x11/IEX11Protocol.h"

#include <X11/Xlibint.h>
#include <X11/extensions/randrproto.h>
#include <X11/extensions/shmproto.h>
#include <X11/extensions/xfixesproto.h>

#include <cstring>

namespace {

// Larger replies than these are not believed: more monitors than any
// desk holds, pointers larger than any screen shows.
constexpr std::uint64_t kMaxMonitorReplyBytes = 1 << 20;
// Checked for each side, so a pointer image takes at most 1024 * 1024 * 4 bytes, 4 MiB.
constexpr std::uint32_t kMaxPointerSide = 1024;

// Xlib sets this flag when the connection fails. It is asked after the reads because they hand
// back no usable result here: a read cut short would otherwise pass for data.
bool Broken(Display* dpy)
{
    return (dpy->flags & XlibDisplayIOError) != 0;
}

// The reply's extra data, refused (and skipped) when it is not what the
// counts say.
bool ReadExtra(Display* dpy, std::uint32_t words, std::uint64_t limit, std::vector<std::uint8_t>& bytes)
{
    // Widened before multiplying: in 32 bits, 0x40000000 words would come out as 0 bytes and pass
    // the limit.
    const std::uint64_t size = std::uint64_t(words) * 4;
    if (size > limit) {
        // The refused words must still leave the stream, or the next reply would be read from the
        // middle of this one.
        _XEatDataWords(dpy, words);
        return false;
    }
    bytes.resize(size);
    if (size)
        _XRead(dpy, reinterpret_cast<char*>(bytes.data()), long(size));
    return !Broken(dpy);
}

} // namespace

// The identifier names nothing on the server until a request such as IEX11ShmAttach uses it.
XID IEX11NewId(Display* Dpy)
{
    return XAllocID(Dpy);
}

int IEX11ExtensionOpcode(Display* Dpy, const char* Name)
{
    // Only the major opcode is kept. 0 can stand for "none" because extension opcodes start at
    // 128.
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(Dpy, Name, &opcode, &event, &error) && !Broken(Dpy) ? opcode : 0;
}

bool IEX11GetImage(Display* dpy, XID Drawable, int X, int Y, unsigned Width, unsigned Height,
                   std::uint8_t* Buffer, std::uint64_t Bytes)
{
    xGetImageReq* req;
    xGetImageReply rep;
    LockDisplay(dpy);
    GetReq(GetImage, req);
    req->drawable = CARD32(Drawable);
    // These fields are 16 bits wide on the wire: X and Y must lie in -32768..32767, Width and
    // Height in 0..65535.
    req->x = INT16(X);
    req->y = INT16(Y);
    req->width = CARD16(Width);
    req->height = CARD16(Height);
    req->planeMask = 0xFFFFFFFF;
    req->format = ZPixmap;
    // xFalse leaves the pixels in the stream, so the lock is held until one of the branches below
    // has taken exactly rep.length words. Bytes = 10, for example, needs a length of 3 words, and
    // _XReadPad drops the 2 bytes of padding.
    bool ok = _XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xFalse) != 0;
    if (ok) {
        // The pixels, padded to whole words.
        ok = rep.length == (Bytes + 3) / 4;
        if (ok)
            _XReadPad(dpy, reinterpret_cast<char*>(Buffer), long(Bytes));
        else
            _XEatDataWords(dpy, rep.length);
    }
    UnlockDisplay(dpy);
    // After the unlock, since in synchronous mode this does a round trip that takes the lock
    // itself.
    SyncHandle();
    return ok && !Broken(dpy);
}

// The request only enters Xlib's output buffer here. The caller notes its error count first and
// syncs afterwards to learn whether the server took the segment.
void IEX11ShmAttach(Display* dpy, int Opcode, XID Segment, int ShmId)
{
    xShmAttachReq* req;
    LockDisplay(dpy);
    GetReq(ShmAttach, req);
    // GetReq has put the minor code X_ShmAttach (1) here, which the server would read as the core
    // CreateWindow. Every extension request below replaces it in the same way.
    req->reqType = CARD8(Opcode);
    req->shmReqType = X_ShmAttach;
    req->shmseg = CARD32(Segment);
    req->shmid = CARD32(ShmId);
    // The server must be able to write, since IEX11ShmGetImage has it put the pixels into this
    // segment.
    req->readOnly = xFalse;
    UnlockDisplay(dpy);
    SyncHandle();
}

void IEX11ShmDetach(Display* dpy, int Opcode, XID Segment)
{
    xShmDetachReq* req;
    LockDisplay(dpy);
    GetReq(ShmDetach, req);
    req->reqType = CARD8(Opcode);
    req->shmReqType = X_ShmDetach;
    req->shmseg = CARD32(Segment);
    UnlockDisplay(dpy);
    SyncHandle();
}

bool IEX11ShmGetImage(Display* dpy, int Opcode, XID Drawable, int X, int Y, unsigned Width, unsigned Height,
                      XID Segment, std::uint32_t& Size)
{
    xShmGetImageReq* req;
    xShmGetImageReply rep;
    LockDisplay(dpy);
    GetReq(ShmGetImage, req);
    req->reqType = CARD8(Opcode);
    req->shmReqType = X_ShmGetImage;
    req->drawable = CARD32(Drawable);
    req->x = INT16(X);
    req->y = INT16(Y);
    req->width = CARD16(Width);
    req->height = CARD16(Height);
    req->planeMask = 0xFFFFFFFF;
    req->format = ZPixmap;
    req->shmseg = CARD32(Segment);
    // Each call overwrites the previous image, so a band must be converted before the next one is
    // requested.
    req->offset = 0;
    // The pixels go to the segment and the reply is a bare header, so xTrue lets Xlib discard
    // anything behind it.
    const bool ok = _XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xTrue) != 0;
    UnlockDisplay(dpy);
    SyncHandle();
    if (ok)
        Size = rep.size;
    return ok && !Broken(dpy);
}

bool IEX11RandRVersion(Display* dpy, int Opcode, int& Major, int& Minor)
{
    xRRQueryVersionReq* req;
    xRRQueryVersionReply rep;
    LockDisplay(dpy);
    GetReq(RRQueryVersion, req);
    req->reqType = CARD8(Opcode);
    req->randrReqType = X_RRQueryVersion;
    req->majorVersion = 1;
    req->minorVersion = 5;
    const bool ok = _XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xTrue) != 0;
    UnlockDisplay(dpy);
    SyncHandle();
    // Without a reply, Major and Minor keep the caller's values.
    if (ok) {
        Major = int(rep.majorVersion);
        Minor = int(rep.minorVersion);
    }
    return ok && !Broken(dpy);
}

bool IEX11RandRMonitors(Display* dpy, int Opcode, XID Root, std::vector<TIEX11Monitor>& Monitors)
{
    xRRGetMonitorsReq* req;
    xRRGetMonitorsReply rep;
    std::vector<std::uint8_t> data;
    LockDisplay(dpy);
    GetReq(RRGetMonitors, req);
    req->reqType = CARD8(Opcode);
    req->randrReqType = X_RRGetMonitors;
    req->window = CARD32(Root);
    req->get_active = xTrue;
    bool ok = _XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xFalse) != 0;
    if (ok)
        ok = ReadExtra(dpy, rep.length, kMaxMonitorReplyBytes, data);
    UnlockDisplay(dpy);
    SyncHandle();
    if (!ok || Broken(dpy))
        return false;

    // Each monitor: its record, then its outputs, four bytes each.
    Monitors.clear();
    // Stays at or below data.size(), so the subtractions below cannot wrap. Two monitors with one
    // output each take 2 * (24 + 4) = 56 bytes, the second record starting at 28.
    std::size_t at = 0;
    for (CARD32 i = 0; i < rep.nmonitors; ++i) {
        // The count in the reply is not relied on: each round needs a whole record, so the data
        // bounds the loop. A false from here on leaves Monitors with the entries parsed so far.
        if (data.size() - at < sz_xRRMonitorInfo)
            return false;
        xRRMonitorInfo m;
        std::memcpy(&m, data.data() + at, sz_xRRMonitorInfo);
        at += sz_xRRMonitorInfo;
        if ((data.size() - at) / 4 < m.noutput)
            return false;
        at += std::size_t(m.noutput) * 4;
        Monitors.push_back({m.x, m.y, m.width, m.height, m.primary != 0});
    }
    return true;
}

bool IEX11XFixesVersion(Display* dpy, int Opcode, int& Major)
{
    xXFixesQueryVersionReq* req;
    xXFixesQueryVersionReply rep;
    LockDisplay(dpy);
    GetReq(XFixesQueryVersion, req);
    req->reqType = CARD8(Opcode);
    req->xfixesReqType = X_XFixesQueryVersion;
    req->majorVersion = 1;
    req->minorVersion = 0;
    const bool ok = _XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xTrue) != 0;
    UnlockDisplay(dpy);
    SyncHandle();
    // The minor version is dropped; callers decide by Major alone.
    if (ok)
        Major = int(rep.majorVersion);
    return ok && !Broken(dpy);
}

bool IEX11XFixesPointerImage(Display* dpy, int Opcode, TIEX11PointerImage& Image)
{
    xXFixesGetCursorImageReq* req;
    xXFixesGetCursorImageReply rep;
    std::vector<std::uint8_t> data;
    LockDisplay(dpy);
    GetReq(XFixesGetCursorImage, req);
    req->reqType = CARD8(Opcode);
    req->xfixesReqType = X_XFixesGetCursorImage;
    bool ok = _XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xFalse) != 0;
    if (ok) {
        // Widened first, as 65535 * 65535 does not fit the int that two 16-bit values multiply in.
        const std::uint64_t pixels = std::uint64_t(rep.width) * rep.height;
        // The image is exactly its pixels, one word each.
        ok = rep.width <= kMaxPointerSide && rep.height <= kMaxPointerSide && pixels == rep.length;
        // Either branch consumes the reply's words once. A 24 x 24 pointer has 576 words, read as
        // 2304 bytes.
        if (ok)
            ok = ReadExtra(dpy, rep.length, pixels * 4, data);
        else
            _XEatDataWords(dpy, rep.length);
    }
    UnlockDisplay(dpy);
    SyncHandle();
    if (!ok || Broken(dpy))
        return false;
    // Reached only with the complete image, so a failure leaves Image as it was. X and Y locate
    // the hot spot; the caller subtracts HotX and HotY to get the image's corner.
    Image.X = rep.x;
    Image.Y = rep.y;
    Image.HotX = rep.xhot;
    Image.HotY = rep.yhot;
    Image.Width = rep.width;
    Image.Height = rep.height;
    Image.Pixels.resize(data.size() / 4);
    if (!data.empty())
        std::memcpy(Image.Pixels.data(), data.data(), data.size());
    return true;
}
