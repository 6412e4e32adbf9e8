/*
 * Moves images between files, streams or memory and one pixel buffer, by finding the codec or
 * registered function of a format and running it with a progress record. Public loads and saves
 * settle the format, then the Dispatch methods choose between a built-in codec and a registered
 * function. The buffer is owned, a caller's TIEBitmap, a wrapper round a TBitmap, or the current
 * layer of a view; PrepareBuffer must run before its pixels are used, so that a wrapper is up to
 * date. fAborting is both the stop signal for a running codec and the result, cleared shortly
 * before the codec runs and read afterwards.
 */
#include "io/TImageIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/IEByteReader.h"
#include "base/IEErrors.h"
#include "base/TStream.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEMask.h"
#include "io/IECodec.h"
#include "io/IEDetect.h"
#include "io/IEFileSave.h"
#include "platform/TBitmap.h"

// --- names -------------------------------------------------------------------------------

namespace {

std::string Upper(std::string s)
{
    // The parameter is unsigned because std::toupper is undefined for negative values, which a
    // plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

bool StartsWithNoCase(const std::string& s, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    return s.size() >= n && Upper(s.substr(0, n)) == Upper(prefix);
}

// An integer as a whole string (optional sign), else Default.
int StrToIntDef(const std::string& s, int Default)
{
    if (s.empty())
        return Default;
    // strtol sets errno on overflow but does not clear it, so an old error would otherwise make a
    // good number look bad.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // The whole string must be the number: "5x" leaves *end at 'x', and " 5" is refused because
    // strtol would skip the blank. The INT limits matter where long has 64 bits: 3000000000 fits
    // there but not in an int.
    if (errno || *end || std::isspace(static_cast<unsigned char>(s[0])) || v < INT_MIN || v > INT_MAX)
        return Default;
    return int(v);
}

} // namespace

// Splits at the first "::". "a.tif::3" gives "a.tif" and 3, "a.tif::" and "a.tif::x" give 0, and a
// name without "::" gives -1. Callers store an index only when it is 0 or more, so -1 leaves the
// record's own index alone.
std::string IESplitImageIndex(const std::string& FileName, int& Index)
{
    const std::size_t p = FileName.find("::");
    if (p == std::string::npos) {
        Index = -1;
        return FileName;
    }
    Index = StrToIntDef(FileName.substr(p + 2), 0);
    return FileName.substr(0, p);
}

bool IEIsRemoteOrArchiveName(const std::string& FileName)
{
    if (StartsWithNoCase(FileName, "http://") || StartsWithNoCase(FileName, "https://") ||
        StartsWithNoCase(FileName, "ftp://") || StartsWithNoCase(FileName, "WPD:"))
        return true;
    // In "\\?\C:\x" the colon stands at index 5, so such a drive path passes as a local file;
    // other names with this prefix are turned away.
    if (FileName.rfind("\\\\?\\", 0) == 0 && !(FileName.size() > 5 && FileName[5] == ':'))
        return true;
    static const char* const archives[] = {".zip", ".zipx", ".epub", ".7z", ".bzip2", ".bz2", ".gzip",
                                           ".cab", ".rar",  ".tar",  ".iso", ".chm",  ".lzh"};
    // Each part of the path is tested, not just the last, so "a/b.zip/c.jpg" is recognised as a
    // name inside an archive. Both kinds of slash separate the parts.
    std::size_t start = 0;
    while (start <= FileName.size()) {
        std::size_t end = FileName.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = FileName.size();
        const std::string seg = Upper(FileName.substr(start, end - start));
        for (const char* ext : archives) {
            const std::string e = Upper(ext);
            // The part must be longer than the extension: a file called just ".zip" is not taken
            // for an archive.
            if (seg.size() > e.size() && seg.compare(seg.size() - e.size(), e.size(), e) == 0)
                return true;
        }
        // For the last part, end is the length of the name, so start moves one past it and the
        // loop ends.
        start = end + 1;
    }
    return false;
}

TIOFileType IEExtToSaveFormat(const std::string& FileName)
{
    const std::string ext = IEExtractFileExtLower(FileName);
    // The configured wildcard list is asked first, so an extension named there goes to ioOTHERWIC
    // even when the registry has a format of its own for it.
    const std::string& wic = IEGlobalSettings().WICFileTypes;
    if (!wic.empty() && IEExtInWildcards(ext, wic))
        return ioOTHERWIC;
    if (ext.size() < 2)
        return 0;
    // There is no PDF engine to write with.
    if (IEExtInWildcards(ext, "*.PDF;*.PDFA;*.EPDF"))
        return 0;
    if (const TIEFileFormatInfo* info = IEFileFormatGetInfo2(ext))
        return info->FileType;
    // Formats whose engines this platform lacks have no registry entry, but
    // their names still stand for them: such a save fails rather than
    // writing another format under that name.
    struct Row {
        const char* exts;
        TIOFileType type;
    };
    static const Row unregistered[] = {
        {"*.HDP;*.WDP;*.JXR", ioHDP},
        {"*.DDS", ioDDS},
        {"*.HEIC;*.HEIF;*.HEICS;*.AVCS;*.HEIFS;*.AVIF;*.AVIFS", ioHEIF},
        {"*.7Z;*.TAR;*.ZIP;*.ZIPX;*.BZIP2;*.BZ2;*.GZIP;*.CAB;*.RAR;*.EPUB;*.ISO;*.CHM;*.LZH", ioARCHIVE},
    };
    for (const Row& r : unregistered)
        if (IEExtInWildcards(ext, r.exts))
            return r.type;
    return 0;
}

// --- helpers ------------------------------------------------------------------------------

namespace {

// The reader's mask becomes the buffer's alpha channel.
void MaskToAlpha(TIEBitmap& Bitmap, const TIEMask& Mask)
{
    // A mask of another size cannot be matched to the pixels row by row; the buffer then keeps the
    // alpha it had.
    if (Bitmap.IsEmpty() || Mask.Width() != Bitmap.Width() || Mask.Height() != Bitmap.Height())
        return;
    TIEBitmap* alpha = Bitmap.AlphaChannel();
    if (!alpha)
        return;
    const int w = Bitmap.Width();
    for (int y = 0; y < Bitmap.Height(); ++y) {
        const std::uint8_t* src = Mask.Scanline(y);
        auto* dst = static_cast<std::uint8_t*>(alpha->Scanline(y));
        // An 8-bit mask already holds one alpha byte per pixel. Otherwise a row is read as packed
        // bits, highest bit first: pixel 10 is in byte 1 under 0x80 >> 2 = 0x20, and becomes 255
        // when set, 0 when clear.
        if (Mask.BitsPerPixel() == 8)
            std::memcpy(dst, src, std::size_t(w));
        else
            for (int x = 0; x < w; ++x)
                dst[x] = (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
    }
    alpha->SyncFull();
}

// Invisible pixels of a buffer with an alpha channel are made black and the
// channel is brought to the image's size, so that writers store tidy data.
void TidyAlpha(TIEBitmap& Bitmap)
{
    TIEBitmap* alpha = Bitmap.AlphaChannelOpt();
    if (!alpha)
        return;
    // The format and then the size are settled first, because the loop below reads one alpha byte
    // for each image pixel and would run off a smaller channel.
    if (alpha->PixelFormat() != ie8g)
        alpha->SetPixelFormat(ie8g);
    if (alpha->Width() != Bitmap.Width() || alpha->Height() != Bitmap.Height()) {
        auto resized = std::make_unique<TIEBitmap>();
        resized->ResampleFrom(*alpha, Bitmap.Width(), Bitmap.Height(), rfBicubic);
        Bitmap.ReplaceAlphaChannel(std::move(resized));
        // The channel fetched earlier has been replaced, so the pointer must be taken again before
        // it is used.
        alpha = Bitmap.AlphaChannelOpt();
    }
    alpha->SyncFull();
    // The blackening below counts three bytes to a pixel, so it is limited to 24-bit images; other
    // formats get only the tidied channel.
    if (Bitmap.PixelFormat() != ie24RGB)
        return;
    for (int y = 0; y < Bitmap.Height(); ++y) {
        auto* px = static_cast<std::uint8_t*>(Bitmap.Scanline(y));
        const auto* a = static_cast<const std::uint8_t*>(alpha->Scanline(y));
        for (int x = 0; x < Bitmap.Width(); ++x)
            if (a[x] == 0)
                std::memset(px + 3 * x, 0, 3);
    }
}

// Sets the flag and answers false: the common way out of a failed call.
bool MarkAborted(bool& Aborting)
{
    Aborting = true;
    return false;
}

} // namespace

// --- creation and attachment -------------------------------------------------------------

TIEIOView::~TIEIOView()
{
    // Each object detaches itself, which edits the list.
    while (!fAttachedIO.empty())
        fAttachedIO.back()->ViewDestroyed(this);
}

TImageIO::TImageIO()
{
    // The record must exist before TakeOwnedBuffer, which tells it which bitmap it belongs to. The
    // other constructors delegate to this one and so start from a complete object with an empty
    // buffer of its own.
    fParams = std::make_unique<TIOParams>(this);
    TakeOwnedBuffer();
}

// A null Bitmap leaves the object without any buffer, since SetIEBitmap drops the owned one. One
// must then be attached before a load, as TIEFolderImages does for each file.
TImageIO::TImageIO(TIEBitmap* Bitmap) : TImageIO()
{
    SetAttachedIEBitmap(Bitmap);
}

// With a null view, or one that shows many images, the attachment does nothing and the owned
// buffer stays in use.
TImageIO::TImageIO(TIEIOView* View) : TImageIO()
{
    SetAttachedImageView(View);
}

TImageIO::~TImageIO()
{
    WaitThreads(false);
    // Takes this object off the view's list; otherwise the view's destructor would later call
    // ViewDestroyed on an object that no longer exists.
    DetachView();
}

void TImageIO::TakeOwnedBuffer()
{
    // An owned buffer already in use is kept with its image. A caller that wants an empty one has
    // to reset fOwnedBitmap beforehand, as ViewDestroyed does.
    if (fOwnedBitmap && fIEBitmap == fOwnedBitmap.get())
        return;
    fOwnedBitmap = std::make_unique<TIEBitmap>();
    fIEBitmap = fOwnedBitmap.get();
    fParams->SetOwnerBitmap(fIEBitmap);
}

// Removes the link on both sides but leaves fIEBitmap alone. It may still point at the view's
// bitmap, so an object that lives on needs another buffer afterwards.
void TImageIO::DetachView()
{
    if (!fView)
        return;
    auto& list = fView->fAttachedIO;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    fView = nullptr;
}

void TImageIO::ViewDestroyed(TIEIOView* View)
{
    if (fView != View)
        return;
    // This shortens the list that the view's destructor is looping over, which is what brings that
    // loop to its end. The view's bitmap may vanish with it, so a fresh owned buffer takes its
    // place.
    DetachView();
    fIEBitmap = nullptr;
    fOwnedBitmap.reset();
    TakeOwnedBuffer();
}

void TImageIO::SetAttachedIEBitmap(TIEBitmap* Bitmap)
{
    // While a view is attached, a null bitmap is ignored rather than cutting the view off;
    // SetAttachedImageView(nullptr) is the call that does so.
    if (!Bitmap && fView)
        return;
    DetachView();
    fBitmap = nullptr;
    fBitmapWrapper.reset();
    SetIEBitmap(Bitmap);
}

void TImageIO::SetIEBitmap(TIEBitmap* Bitmap)
{
    // Beyond saving work, this protects the owned buffer: handing the object its own bitmap would
    // otherwise free it in the next line and keep a dangling pointer.
    if (Bitmap == fIEBitmap)
        return;
    fOwnedBitmap.reset();
    fIEBitmap = Bitmap;
    fParams->SetOwnerBitmap(Bitmap);
}

TIEBitmap* TImageIO::IEBitmap() const
{
    // The view is asked every time, because its current layer can change between calls and may
    // have no bitmap. fIEBitmap counts only without a view.
    return fView ? fView->IOBitmap() : fIEBitmap;
}

void TImageIO::SetAttachedImageView(TIEIOView* View)
{
    if (View == fView)
        return;
    if (View && View->IOIsMultiImage())
        return;
    if (!View) {
        DetachView();
        fIEBitmap = nullptr;
        fOwnedBitmap.reset();
        TakeOwnedBuffer();
        return;
    }
    // The bitmap is checked before anything is detached, so when this raises the object keeps its
    // earlier attachment.
    TIEBitmap* bmp = View->IOBitmap();
    if (!bmp)
        throw EIEException("IEBitmap invalid!");
    DetachView();
    fBitmap = nullptr;
    fBitmapWrapper.reset();
    SetIEBitmap(bmp);
    fView = View;
    // The back link lets the view tell this object when it goes away; DetachView removes it again.
    View->fAttachedIO.push_back(this);
}

void TImageIO::SetAttachedBitmap(TBitmap* Bitmap)
{
    DetachView();
    fBitmap = Bitmap;
    if (!Bitmap) {
        fBitmapWrapper.reset();
        if (!fIEBitmap)
            TakeOwnedBuffer();
        return;
    }
    if (Bitmap->PixelFormat() == pfDevice)
        Bitmap->SetPixelFormat(pf24bit);
    if (!fBitmapWrapper)
        fBitmapWrapper = std::make_unique<TIEBitmap>();
    // The wrapper belongs to this object, while the TBitmap stays the caller's. It has to outlive
    // the attachment, since PrepareBuffer returns to it for each read and save.
    fBitmapWrapper->EncapsulateTBitmap(Bitmap, true);
    SetIEBitmap(fBitmapWrapper.get());
}

// A bitmap that carries parameters of its own takes precedence over fParams. The answer can thus
// change with the attached buffer or current layer, so a reference should not be kept across such
// a change.
TIOParams& TImageIO::Params()
{
    TIEBitmap* bmp = IEBitmap();
    if (bmp && bmp->ParamsEnabled())
        return bmp->ParamsEx();
    return *fParams;
}

TColor TImageIO::Background() const
{
    return fView ? fView->IOBackground() : fBackground;
}

void TImageIO::SetBackground(TColor v)
{
    // The value is stored even when a view is attached, but Background() then answers with the
    // view's colour. With ChangeBackground off, the stored one shows only once the view is gone.
    fBackground = v;
    if (fView && ChangeBackground)
        fView->IOSetBackground(v);
}

// --- tasks and progress ------------------------------------------------------------------

void TImageIO::StartTask(TIETask Task)
{
    // Only tasks that move image data in or out are accepted; another value raises before
    // fProgressTask changes or the view hears of it.
    switch (Task) {
    case ietLoading:
    case ietSaving:
    case ietAcquisition:
    case ietOtherIO:
        break;
    default:
        throw EIEException("Invalid task");
    }
    fProgressTask = Task;
    if (fView)
        fView->IOWorkStarted(Task);
}

// Tells the view first, then reports 100 percent, then raises OnFinishWork; fProgressTask keeps
// the task until those handlers return. Refusals for want of a format call this without a
// StartTask, so a listener must cope with an end that had no start.
void TImageIO::FinishTask(int Code)
{
    if (fView)
        fView->IOWorkFinished(Code);
    InternalProgress(100);
    if (OnFinishWork)
        OnFinishWork(this);
    fProgressTask = ietUnknown;
}

void TImageIO::InternalProgress(int Percent)
{
    if (OnProgress)
        OnProgress(this, Percent);
}

// The record points at fAborting itself: a codec that calls IEProgressAbort fails the whole
// operation, and setting the object's flag stops the codec at its next step. It also captures
// this, so it must not outlive the object.
TProgressRec TImageIO::MakeProgress()
{
    TProgressRec p;
    p.Sender = this;
    p.fOnProgress = [this](void*, int Percent) { InternalProgress(Percent); };
    p.Aborting = &fAborting;
    return p;
}

TIEBitmap* TImageIO::CheckBuffer(bool Saving)
{
    // A view's background load may still be working on the bitmap, so it is awaited before the
    // bitmap is fetched. Only the branch without a view looks at Saving and refuses an empty
    // bitmap.
    if (fView) {
        fView->IOWaitForWork();
        TIEBitmap* bmp = fView->IOBitmap();
        if (!bmp)
            throw EIEException("Active layer does not contain a bitmap");
        return bmp;
    }
    TIEBitmap* bmp = IEBitmap();
    if (!bmp || (Saving && bmp->IsEmpty()))
        throw EIEException("Bitmap is not valid");
    return bmp;
}

TIEBitmap* TImageIO::PrepareBuffer()
{
    // Outside code may have changed the bitmap since it was wrapped.
    if (fBitmap && fBitmapWrapper) {
        if (fBitmap->PixelFormat() == pfDevice)
            fBitmap->SetPixelFormat(pf24bit);
        fBitmapWrapper->EncapsulateTBitmap(fBitmap, true);
    }
    // Callers should use this answer rather than a pointer taken before the wrapper was refreshed.
    return IEBitmap();
}

void TImageIO::Update()
{
    TIEBitmap* bmp = IEBitmap();
    if (fBitmap && bmp)
        bmp->RemoveAlphaChannel();
    if (fView)
        fView->IOUpdate();
    else if (fBitmap)
        fBitmap->SetModified(true);
}

void TImageIO::AdjustDPI()
{
    TIOParams& p = Params();
    TIEBitmap* bmp = IEBitmap();
    const int dx = p.DpiX(), dy = p.DpiY();
    if (!bmp || dx == dy || dx < 1 || dy < 1 || bmp->Width() <= 0 || bmp->Height() <= 0 || p.Width() <= 0 ||
        p.Height() <= 0)
        return;
    int nw = p.Width(), nh = p.Height();
    // The longer side stays and the other is stretched to the same resolution, keeping the printed
    // size. 200 x 100 pixels at 200 x 100 dpi give nh = 100 / 100 * 200 = 200, so the image
    // becomes 200 x 200 at 200 dpi. A square image takes the other branch and changes its width.
    if (p.Height() < p.Width()) {
        nh = int(std::trunc(double(p.Height()) / dy * dx));
        p.SetDpiY(dx);
    } else {
        nw = int(std::trunc(double(p.Width()) / dx * dy));
        p.SetDpiX(dy);
    }
    if (nw < 1 || nh < 1)
        return;
    // The resample writes into the buffer itself, so it needs a separate copy to read from. The
    // filtered way converts to 24 bits before the copy is made, so that source and target have the
    // same format.
    TIEBitmap src;
    if (FilteredAdjustDPI && bmp->PixelFormat() != ie24RGB)
        bmp->SetPixelFormat(ie24RGB);
    src.Assign(*bmp);
    bmp->ResampleFrom(src, nw, nh, FilteredAdjustDPI ? IEGlobalSettings().DefaultResampleFilter : rfNone);
    p.SetWidth(nw);
    p.SetHeight(nh);
}

void TImageIO::WaitThreads(bool AbortAll)
{
    for (;;) {
        std::lock_guard<std::mutex> lock(fThreadsLock);
        if (AbortAll)
            fAborting = true;
        // No worker is ever started: loads and saves run on the caller's thread.
        if (fThreadCount == 0)
            return;
    }
}

int TImageIO::ThreadsCount() const
{
    std::lock_guard<std::mutex> lock(fThreadsLock);
    return fThreadCount;
}

// --- loading -------------------------------------------------------------------------------

bool TImageIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown)
{
    // Failure is the starting state, so that leaving before a reader has run, by a return or an
    // exception, still shows as aborted.
    fAborting = true;
    int index = -1;
    const std::string name = IESplitImageIndex(FileName, index);
    if (index >= 0)
        Params().SetImageIndex(index);
    if (IEIsRemoteOrArchiveName(name)) {
        // No download, device or archive access on this platform.
        FinishTask(ieFinishNoFormat);
        return false;
    }
    // The extension is tried first and the content after it. A PNG named "a.jpg" is read as JPEG,
    // and once that fails it is detected as PNG and read again. An exception from the first
    // attempt goes to the caller, with no second try.
    const TIOFileType byName = IEExtractFileExtLower(name) == ".avi" ? ioAVI : IEExtToFileFormat(name);
    bool result = false;
    if (byName != ioUnknown)
        result = LoadFromFile(name, byName);
    TIOFileType byContent = ioUnknown;
    if (!result && bCheckUnknown) {
        byContent = FindFileFormat(name, 0);
        // A format that has just failed is not tried twice.
        if (byContent != ioUnknown && byContent != byName)
            result = LoadFromFile(name, byContent);
    }
    // True just when neither attempt was made. An attempt reports its own end, so this is the case
    // in which nobody else would tell the listeners.
    if (byName == ioUnknown && (!bCheckUnknown || byContent == ioUnknown))
        FinishTask(ieFinishNoFormat);
    return result;
}

bool TImageIO::LoadFromFile(const std::string& FileName, TIOFileType FileFormat)
{
    // Having neither buffer nor view is a plain false, whereas a view whose layer has no bitmap
    // goes on and makes CheckBuffer raise.
    if (!IEBitmap() && !fView)
        return false;
    int index = -1;
    const std::string name = IESplitImageIndex(FileName, index);
    if (index >= 0)
        Params().SetImageIndex(index);
    if (name.empty() || IEIsRemoteOrArchiveName(name)) {
        fAborting = true;
        FinishTask(ieFinishNoFormat);
        return false;
    }
    if (FileFormat == ioUnknown)
        FileFormat = FindFileFormat(name, 0);
    if (FileFormat == ioUnknown) {
        fAborting = true;
        FinishTask(ieFinishNoFormat);
        return false;
    }
    CheckBuffer(false);
    return DispatchFile(name, FileFormat);
}

bool TImageIO::DispatchFile(const std::string& FileName, TIOFileType FileType)
{
    if (FileType == ioAVI || FileType == ioWMV || FileType == ioMPEG) {
        // No video decoding here.
        fAborting = true;
        // The record still receives the video type, so a caller can see what the file was taken
        // for although nothing was decoded.
        Params().FileType = FileType;
        return false;
    }
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
    if (info && info->InternalFormat) {
        if (!info->Codec) {
            // One of the library's own formats that this build has no codec for.
            fAborting = true;
            FinishTask(ieFinishNoFormat);
            return false;
        }
        return LoadFormatFile(FileType, FileName);
    }
    if (info && info->ReadFunction) {
        TIOParams& p = Params();
        // The flag is set and the record cleared before the file is opened; should opening raise,
        // no name or type of an earlier image is left in the record.
        fAborting = true;
        p.ResetInfo({});
        p.Filename.clear();
        p.FileType = ioUnknown;
        TFileStream file(FileName, fmOpenRead);
        return ReadGeneric(*info, file, FileName);
    }
    fAborting = true;
    FinishTask(ieFinishNoFormat);
    return false;
}

void TImageIO::AfterRead(TIEBitmap& Bitmap, const std::string& FileName, TIOFileType FileType)
{
    // Order matters: the resolution is evened out before Update, so that a view repaints the final
    // pixels, and the modified mark is cleared last, so that changes made by the load itself do
    // not count as unsaved edits. A reader that aborted without raising comes through here too.
    if (AutoAdjustDPI)
        AdjustDPI();
    TIOParams& p = Params();
    p.Filename = FileName;
    p.FileType = FileType;
    Update();
    Bitmap.SetModified(false);
    if (fView)
        fView->IOClearModified();
}

bool TImageIO::ReadGeneric(const TIEFileFormatInfo& Info, TStream& Stream, const std::string& FileName)
{
    TIOParams& p = Params();
    TIEBitmap* bmp = PrepareBuffer();
    TProgressRec prog = MakeProgress();
    StartTask(ietLoading);
    try {
        fAborting = false;
        p.Filename = FileName;
        p.FileType = Info.FileType;
        // Without this, the transparency of the previous image would stay on a new one that has
        // none.
        bmp->RemoveAlphaChannel();
        Info.ReadFunction(Stream, *bmp, p, prog, false);
        AfterRead(*bmp, FileName, Info.FileType);
    } catch (...) {
        // The task is ended for an exception as well, so the view and the listeners hear of it
        // before the error goes on to the caller.
        FinishTask(ieFinishLoad);
        throw;
    }
    FinishTask(ieFinishLoad);
    return !fAborting;
}

bool TImageIO::LoadFromFileAuto(const std::string& FileName)
{
    int index = -1;
    const std::string name = IESplitImageIndex(FileName, index);
    // The index has to be stored here, because LoadFromFile is given the bare name and can no
    // longer see it.
    if (index >= 0)
        Params().SetImageIndex(index);
    const TIOFileType ft = IEIsRemoteOrArchiveName(name) ? ioUnknown : FindFileFormat(name, 2);
    return LoadFromFile(name, ft);
}

bool TImageIO::LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat)
{
    // Here ioUnknown is an error rather than a request to detect the format, which is what sets
    // this call apart from LoadFromFile.
    if (FileFormat == ioUnknown)
        return MarkAborted(fAborting);
    return LoadFromFile(FileName, FileFormat);
}

bool TImageIO::LoadFromStream(TStream& Stream, TIOFileType FileFormat)
{
    if (FileFormat == ioUnknown) {
        // Detection reads from the stream, so the position is restored, and to where the caller
        // had it rather than to 0: an image may start in the middle of a stream.
        const std::int64_t pos = Stream.Position();
        FileFormat = FindStreamFormat(Stream);
        Stream.SetPosition(pos);
    }
    return DispatchStream(Stream, FileFormat);
}

bool TImageIO::LoadFromStreamFormat(TStream& Stream, TIOFileType FileFormat)
{
    if (FileFormat == ioUnknown)
        return MarkAborted(fAborting);
    return LoadFromStream(Stream, FileFormat);
}

// A refusal here only sets the flag and answers false; unlike in DispatchFile, the listeners get
// no FinishTask for it.
bool TImageIO::DispatchStream(TStream& Stream, TIOFileType FileType)
{
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
    if (!info)
        return MarkAborted(fAborting);
    if (info->InternalFormat) {
        if (!info->Codec)
            return MarkAborted(fAborting);
        return LoadFormatStream(FileType, Stream, std::string());
    }
    if (!info->ReadFunction)
        return MarkAborted(fAborting);
    CheckBuffer(false);
    // ReadGeneric does not reset the record, so each of its callers has to do it first.
    Params().ResetInfo({});
    return ReadGeneric(*info, Stream, std::string());
}

bool TImageIO::LoadFromBuffer(const void* Buffer, std::int64_t BufferSize, TIOFileType Format)
{
    if (!Buffer || BufferSize <= 0)
        return MarkAborted(fAborting);
    TIEMemStream stream(Buffer, BufferSize);
    return LoadFromStream(stream, Format);
}

bool TImageIO::LoadFormatFile(TIOFileType FileType, const std::string& FileName, int* Count)
{
    CheckBuffer(false);
    // Holds only until LoadFormatStream clears it: if the file cannot be opened, the object is
    // left as failed.
    fAborting = true;
    TFileStream file(FileName, fmOpenRead);
    return LoadFormatStream(FileType, file, FileName, Count);
}

// The common path of built-in reads: an optional framing header is read, buffering is laid over
// the source, the codec runs, and then mask, background and stream position are settled while the
// task is still open. Count, when given, receives the number of images the codec reports, even
// from a read that was aborted.
bool TImageIO::LoadFormatStream(TIOFileType FileType, TStream& Source, const std::string& FileName, int* Count)
{
    CheckBuffer(false);
    const TIECodec* codec = IEBuiltInCodec(FileType);
    fAborting = false;
    TProgressRec prog = MakeProgress();
    TIEBitmap* bmp = PrepareBuffer();
    if (Count)
        *Count = 0;
    if (!bmp) {
        FinishTask(ieFinishLoad);
        return !fAborting;
    }
    StartTask(ietLoading);
    try {
        TIOParams& p = Params();
        p.ResetInfo({});
        bmp->RemoveAlphaChannel();

        TStream* stream = &Source;
        std::int64_t available = Source.Size() - Source.Position();
        // Where the stream is to be left after a read framed by a header.
        std::int64_t endOfImage = -1;
        // An empty name stands for a stream. Framing headers are looked for only there, with
        // StreamHeaders set and a codec that defines one.
        const bool isFile = !FileName.empty();
        if (codec && codec->streamHeader && StreamHeaders && !isFile)
            ReadStreamHeader(*codec->streamHeader, Source, available, endOfImage);
        std::unique_ptr<TIEBufferedReadStream> buffered;
        if (codec && codec->buffered) {
            buffered = std::make_unique<TIEBufferedReadStream>(Source, 8192);
            stream = buffered.get();
        }
        if (codec && codec->takeBackground)
            codec->takeBackground(p, Background());

        TIEReadCall call{*stream, *bmp, p, prog, false};
        call.BytesAvailable = std::max<std::int64_t>(0, available);
        call.IO = this;
        call.FileName = FileName;
        // A codec may keep state from one read to the next. Consecutive reads by the same codec
        // share it, and it is dropped as soon as another codec takes over, which could not make
        // sense of it.
        if (codec != fCodecStateOwner) {
            fCodecState.reset();
            fCodecStateOwner = codec;
        }
        call.State = &fCodecState;
        // ReadStreamHeader may have refused the stream. The codec is then skipped, while the
        // closing steps below still run.
        if (!fAborting) {
            if (codec && codec->Read)
                codec->Read(call);
            else
                IEProgressAbort(prog);
        }
        if (Count)
            *Count = call.ImageCount;
        // Only a codec's Read can have filled call.Mask, so codec is not null once the first test
        // holds. An aborted read does not turn its partial mask into alpha.
        if (call.Mask && codec->maskToAlpha && !fAborting)
            MaskToAlpha(*bmp, *call.Mask);
        call.Mask.reset();
        TColor background = 0;
        if (codec && codec->giveBackground && codec->giveBackground(p, background))
            SetBackground(background);
        // The buffered reader is destroyed first, so that nothing it does to the source on its way
        // out can undo the position set next.
        buffered.reset();
        // A framed image ends where its header says, however many bytes the codec used, so that
        // the next image in the stream can be read from there.
        if (!fAborting && endOfImage >= 0)
            Source.SetPosition(endOfImage);

        AfterRead(*bmp, FileName, FileType);
    } catch (...) {
        FinishTask(ieFinishLoad);
        throw;
    }
    FinishTask(ieFinishLoad);
    return !fAborting;
}

// Reads a 12-byte frame header: a tag at the front and a little-endian length at offset 8. On
// success Available becomes the image's length and EndOfImage its end; on a mismatch, the format's
// OnMismatch decides whether to go on.
void TImageIO::ReadStreamHeader(const TIEStreamHeader& Header, TStream& Source, std::int64_t& Available,
                                std::int64_t& EndOfImage)
{
    const std::int64_t start = Source.Position();
    std::uint8_t hdr[12] = {};
    const bool got = Source.ReadBuffer(hdr, 12);
    // The array starts as zeros and strnlen stops after 5 bytes, so the tag is well defined even
    // when the stream was too short to fill it.
    const std::string tag(reinterpret_cast<const char*>(hdr), strnlen(reinterpret_cast<const char*>(hdr), 5));
    // The stated length is held to what the stream really has left.
    const std::int64_t length = std::min<std::int64_t>(TIEByteReader(hdr).at(8).u32le(),
                                                       std::max<std::int64_t>(0, Source.Size() - start - 12));
    // With start = 100, a stream of 1000 bytes and a stated length of 5000, only 1000 - 100 - 12 =
    // 888 bytes remain. The length becomes 888 and EndOfImage 1000, so the codec is never promised
    // bytes beyond the stream.
    if (got && tag == Header.Tag) {
        EndOfImage = start + 12 + length;
        Available = length;
        return;
    }
    switch (Header.OnMismatch) {
    case iestmReadWithoutHeader:
        // No header was there, so the bytes just read belong to the image and must be given back.
        // EndOfImage stays -1, and the stream is later left where the read ended.
        Source.SetPosition(start);
        return;
    case iestmShortHeader:
        // Three matching characters are enough for the short form, which takes 4 bytes and holds
        // no length. The image starts at start + 4 and may use all that remains.
        if (got && tag.compare(0, 3, std::string(Header.Tag).substr(0, 3)) == 0) {
            Source.SetPosition(start + 4);
            Available = Source.Size() - Source.Position();
            return;
        }
        break;
    case iestmFail:
        break;
    }
    // Reached by formats that insist on their header and by a short form that did not match.
    fAborting = true;
}

// Each use below defines a file and a stream method for one fixed format. They go straight to the
// codec path, without detection and without splitting off a "::" index; the empty name marks the
// stream form.
#define IE_LOAD_ENTRY(Suffix, Type)                                                                    \
    bool TImageIO::LoadFromFile##Suffix(const std::string& FileName) { return LoadFormatFile(Type, FileName); } \
    bool TImageIO::LoadFromStream##Suffix(TStream& Stream) { return LoadFormatStream(Type, Stream, std::string()); }

IE_LOAD_ENTRY(Jpeg, ioJPEG)
IE_LOAD_ENTRY(PCX, ioPCX)
IE_LOAD_ENTRY(BMP, ioBMP)
IE_LOAD_ENTRY(ICO, ioICO)
IE_LOAD_ENTRY(CUR, ioCUR)
IE_LOAD_ENTRY(PNG, ioPNG)
IE_LOAD_ENTRY(TGA, ioTGA)
IE_LOAD_ENTRY(PXM, ioPXM)
IE_LOAD_ENTRY(WBMP, ioWBMP)
IE_LOAD_ENTRY(DCX, ioDCX)
#undef IE_LOAD_ENTRY

// TIFF and GIF answer the number of images instead of a flag; TIFF answers
// -1 for a failed load.
int TImageIO::LoadFromFileTIFF(const std::string& FileName)
{
    int count = 0;
    return LoadFormatFile(ioTIFF, FileName, &count) ? count : -1;
}

int TImageIO::LoadFromStreamTIFF(TStream& Stream)
{
    int count = 0;
    return LoadFormatStream(ioTIFF, Stream, std::string(), &count) ? count : -1;
}

int TImageIO::LoadFromFileGIF(const std::string& FileName)
{
    int count = 0;
    // The success flag is not looked at: after a failed load the count is whatever the codec had
    // reported, and Aborting() tells whether the read went through.
    LoadFormatFile(ioGIF, FileName, &count);
    return count;
}

int TImageIO::LoadFromStreamGIF(TStream& Stream)
{
    int count = 0;
    LoadFormatStream(ioGIF, Stream, std::string(), &count);
    return count;
}

// --- header-only reads -----------------------------------------------------------------------

bool TImageIO::ParamsFromFile(const std::string& FileName, TIOFileType Format)
{
    // A remote or archive name overrides even a format the caller gave, so ReadParams refuses it
    // without trying to open anything.
    if (IEIsRemoteOrArchiveName(FileName))
        Format = ioUnknown;
    else if (Format == ioUnknown)
        Format = FindFileFormat(FileName, 2);
    return ReadParams(Format, nullptr, FileName);
}

bool TImageIO::ParamsFromFile(const std::string& FileName, bool bUseExtension)
{
    // An extension that names no format yields ioUnknown, and the other overload then detects the
    // format after all.
    return ParamsFromFile(FileName, bUseExtension ? IEExtToFileFormat(FileName) : ioUnknown);
}

bool TImageIO::ParamsFromStream(TStream& Stream, TIOFileType Format)
{
    if (Format == ioUnknown) {
        const std::int64_t pos = Stream.Position();
        Format = FindStreamFormat(Stream);
        Stream.SetPosition(pos);
    }
    return ReadParams(Format, &Stream, std::string());
}

bool TImageIO::ParamsFromBuffer(const void* Buffer, std::int64_t BufferSize, TIOFileType Format)
{
    if (!Buffer || BufferSize <= 0)
        return MarkAborted(fAborting);
    TIEMemStream stream(Buffer, BufferSize);
    return ParamsFromStream(stream, Format);
}

bool TImageIO::ReadParams(TIOFileType FileType, TStream* Stream, const std::string& FileName)
{
    TIOParams& p = Params();
    if (FileType == ioUnknown) {
        p.FileType = ioUnknown;
        FinishTask(ieFinishNoFormat);
        return MarkAborted(fAborting);
    }
    p.FileType = FileType;
    p.ResetInfo({});
    fAborting = true;
    // No progress event is put in this record, so a header read reports no steps; the abort flag
    // is still connected.
    TProgressRec prog;
    prog.Sender = this;
    prog.Aborting = &fAborting;
    bool result = false;
    try {
        // Declared ahead of the buffered reader, so that it is destroyed after it: the reader must
        // not outlast the file it reads from.
        std::unique_ptr<TFileStream> file;
        if (!Stream) {
            file = std::make_unique<TFileStream>(FileName, fmOpenRead);
            Stream = file.get();
        }
        TIEBufferedReadStream buffered(*Stream, 8192);
        fAborting = false;
        // The reader fills a scratch buffer: the image buffer is not touched.
        TIEBitmap scratch;
        // The closing true marks a parameters-only read, where the loads pass false. A codec
        // without a ReadHeader gets it through its normal Read and has to act on it there.
        TIEReadCall call{buffered, scratch, p, prog, true};
        call.BytesAvailable = std::max<std::int64_t>(0, Stream->Size() - Stream->Position());
        call.IO = this;
        call.FileName = FileName;
        const TIECodec* codec = IEBuiltInCodec(FileType);
        const TIEReadHook header = codec ? (codec->ReadHeader ? codec->ReadHeader : codec->Read) : nullptr;
        const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
        if (header)
            header(call);
        else if (!codec && info && info->ReadFunction && !info->InternalFormat)
            info->ReadFunction(buffered, scratch, p, prog, true);
        else
            fAborting = true;
        result = !fAborting;
    } catch (...) {
        // Unlike a load, a header read turns every exception into a false answer.
        p.FileType = ioUnknown;
        result = false;
    }
    // The flag may still be clear when an exception came after the reader had started. Setting
    // everything here makes the type, the flag and the answer agree on failure.
    if (fAborting || !result) {
        p.FileType = ioUnknown;
        result = false;
        fAborting = true;
    }
    if (!FileName.empty())
        p.Filename = FileName;
    p.UpdateDpi(dpiCheckValidity);
    FinishTask(ieFinishParams);
    return result;
}

// --- saving ----------------------------------------------------------------------------------

bool TImageIO::SaveToFile(const std::string& FileName, TIOFileType ImageFormat)
{
    if (FileName.empty())
        return false;
    // The format comes from the argument, else the extension, else the record, else JPEG. An image
    // loaded from a PNG and saved as "copy" has no extension to go by and is written as PNG again.
    TIOFileType ft = ImageFormat;
    if (ft < 1)
        ft = IEExtToSaveFormat(FileName);
    if (ft == ioUnknown)
        ft = Params().FileType;
    if (ft == ioUnknown)
        ft = ioJPEG;
    CheckBuffer(true);
    return DispatchSaveFile(FileName, ft);
}

bool TImageIO::DispatchSaveFile(const std::string& FileName, TIOFileType FileType)
{
    // Built-in codecs are asked first. A format marked internal that has none is refused below,
    // even if its entry names a write function.
    if (IEBuiltInCodec(FileType))
        return SaveFormatFile(FileType, FileName);
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
    if (!info || !info->WriteFunction || info->InternalFormat)
        return MarkAborted(fAborting);
    return SaveGeneric(*info, FileName, nullptr);
}

bool TImageIO::SaveToStream(TStream& Stream, TIOFileType FileType)
{
    // As in SaveToFile, but there is no name to take an extension from: the record's type comes
    // next, then JPEG.
    TIOFileType ft = FileType;
    if (ft == ioUnknown)
        ft = Params().FileType;
    if (ft == ioUnknown)
        ft = ioJPEG;
    CheckBuffer(true);
    return DispatchSaveStream(Stream, ft);
}

bool TImageIO::DispatchSaveStream(TStream& Stream, TIOFileType FileType)
{
    if (IEBuiltInCodec(FileType))
        return SaveFormatStream(FileType, Stream, false);
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
    if (!info || !info->WriteFunction || info->InternalFormat)
        return MarkAborted(fAborting);
    return SaveGeneric(*info, std::string(), &Stream);
}

bool TImageIO::SaveGeneric(const TIEFileFormatInfo& Info, const std::string& FileName, TStream* Stream)
{
    TIEBitmap* bmp = CheckBuffer(true);
    // A file save counts as failed until its target has been accepted, while a caller's stream is
    // ready at once.
    fAborting = Stream == nullptr;
    TProgressRec prog = MakeProgress();
    bmp = PrepareBuffer();
    StartTask(ietSaving);
    try {
        TIOParams& p = Params();
        TIEBitmap coerced;
        TIEBitmap* src = bmp;
        // Registered writers receive 1-bit or 24-bit images only. Other formats are converted in a
        // copy, so the image in memory keeps its depth.
        if (bmp->PixelFormat() != ie1g && bmp->PixelFormat() != ie24RGB) {
            coerced.Assign(*bmp);
            coerced.SetPixelFormat(ie24RGB);
            src = &coerced;
        }
        // The format of src is passed, not that of the buffer, because the record must describe
        // the pixels that are really written.
        if (IEGlobalSettings().AutoSetBitDepth)
            p.UpdateBitDepth(src->PixelFormat(), Info.FileType);
        p.FileType = Info.FileType;
        if (Stream) {
            Info.WriteFunction(*Stream, *src, p, prog);
        } else {
            // The target is touched only by the commit: a failed or empty
            // output leaves no file and spares an existing one.
            TIEFileSave out(FileName);
            fAborting = false;
            Info.WriteFunction(out.Stream(), *src, p, prog);
            if (out.Size() == 0)
                fAborting = true;
            if (!fAborting && !out.Commit())
                fAborting = true;
            // Named even after a failure, as by the library's own writers.
            p.Filename = FileName;
        }
    } catch (...) {
        FinishTask(ieFinishSave);
        throw;
    }
    FinishTask(ieFinishSave);
    return !fAborting;
}

bool TImageIO::SaveFormatFile(TIOFileType FileType, const std::string& FileName)
{
    CheckBuffer(true);
    fAborting = true;
    // The writer encodes the whole file before the target is touched; a
    // target that may not be written is refused here (EInOutError).
    TIEFileSave out(FileName);
    // The answer is not needed, as fAborting carries the same news. The end of the task is
    // reported from inside this call, before Commit puts the bytes in place.
    SaveFormatStream(FileType, out.Stream(), true);
    if (!fAborting && !out.Commit())
        fAborting = true;
    // Named even after a failure, as after a failed load.
    Params().Filename = FileName;
    Params().FileType = FileType;
    return !fAborting;
}

// The common path of built-in saves. IsFile tells that Stream belongs to a TIEFileSave: the save
// then starts as failed, writes no framing header and may keep deep pixels if the codec allows it.
bool TImageIO::SaveFormatStream(TIOFileType FileType, TStream& Stream, bool IsFile)
{
    TIEBitmap* bmp = CheckBuffer(true);
    const TIECodec* codec = IEBuiltInCodec(FileType);
    fAborting = IsFile;
    TProgressRec prog = MakeProgress();
    bmp = PrepareBuffer();
    if (!bmp) {
        FinishTask(ieFinishSave);
        return false;
    }
    const bool tidy = codec && codec->storesTransparency && codec->storesTransparency(Params());
    // This works on the buffer itself, not on the copy made below, so with the global option set,
    // a save in a format that stores transparency changes fully transparent pixels of the image in
    // memory.
    if (tidy && bmp->AlphaChannelOpt() && IEGlobalSettings().AutoAlphaOptimizeOnSave)
        TidyAlpha(*bmp);
    StartTask(ietSaving);
    try {
        TIOParams& p = Params();
        // The writer gets a 24-bit copy; the image itself stays as it is.
        TIEBitmap coerced;
        TIEBitmap* src = bmp;
        // Images of 48-bit colour or 16-bit grey keep their depth only on the way to a file; the
        // same codec writing to a caller's stream gets the 24-bit copy if it needs 24-bit input.
        const bool keep48 = codec && codec->keepsDeepInFiles && IsFile &&
                            (bmp->PixelFormat() == ie48RGB || bmp->PixelFormat() == ie16g);
        if (codec && codec->needs24BitInput && !keep48 && bmp->PixelFormat() != ie1g &&
            bmp->PixelFormat() != ie24RGB) {
            coerced.Assign(*bmp);
            coerced.SetPixelFormat(ie24RGB);
            src = &coerced;
        }
        if (IEGlobalSettings().AutoSetBitDepth)
            p.UpdateBitDepth(src->PixelFormat(), FileType);

        const TIEStreamHeader* header = codec && StreamHeaders && !IsFile ? codec->streamHeader : nullptr;
        std::int64_t headerPos = 0;
        if (IsFile) {
            fAborting = false;
        } else if (header) {
            // The length is unknown until the writer is done, so 12 zero bytes hold the place. The
            // position is remembered because the stream may already contain other data.
            headerPos = Stream.Position();
            const std::uint8_t zero[12] = {};
            if (!Stream.WriteBuffer(zero, 12))
                fAborting = true;
        }
        if (!fAborting) {
            if (codec && codec->Write) {
                TIEWriteCall call{Stream, *src, p, prog};
                codec->Write(call);
            } else {
                IEProgressAbort(prog);
            }
        }
        // Fills in the placeholder. With headerPos = 100 and end = 612 the length is 612 - 100 -
        // 12 = 500. The tag takes at most the first 8 bytes, as the length sits at offset 8, and
        // is held to what 32 bits can store. Some formats want the header even after a failure.
        if (header && (header->WriteAfterFailure || !fAborting)) {
            const std::int64_t end = Stream.Position();
            std::uint8_t hdr[12] = {};
            std::memcpy(hdr, header->Tag, std::min<std::size_t>(std::strlen(header->Tag), 8));
            const std::int64_t length = end - headerPos - 12;
            IEPutLE32(hdr + 8, std::uint32_t(std::clamp<std::int64_t>(length, 0, UINT32_MAX)));
            Stream.SetPosition(headerPos);
            if (!Stream.WriteBuffer(hdr, 12))
                fAborting = true;
            // Back to the end, so that whatever is written next follows the image instead of
            // overwriting it.
            Stream.SetPosition(end);
        }
    } catch (...) {
        FinishTask(ieFinishSave);
        throw;
    }
    FinishTask(ieFinishSave);
    return !fAborting;
}

// Defines the file and stream methods for one fixed format; neither looks at the extension, so the
// format is written under whatever name is given.
#define IE_SAVE_ENTRY(Suffix, Type)                                                                    \
    bool TImageIO::SaveToFile##Suffix(const std::string& FileName) { return SaveFormatFile(Type, FileName); } \
    bool TImageIO::SaveToStream##Suffix(TStream& Stream) { return SaveFormatStream(Type, Stream, false); }

IE_SAVE_ENTRY(TIFF, ioTIFF)
IE_SAVE_ENTRY(GIF, ioGIF)
IE_SAVE_ENTRY(Jpeg, ioJPEG)
IE_SAVE_ENTRY(PCX, ioPCX)
IE_SAVE_ENTRY(BMP, ioBMP)
IE_SAVE_ENTRY(ICO, ioICO)
IE_SAVE_ENTRY(PNG, ioPNG)
IE_SAVE_ENTRY(TGA, ioTGA)
IE_SAVE_ENTRY(PXM, ioPXM)
IE_SAVE_ENTRY(WBMP, ioWBMP)
IE_SAVE_ENTRY(DCX, ioDCX)
#undef IE_SAVE_ENTRY

// --- inserting and replacing images ----------------------------------------------------------

bool TImageIO::InsertFormatStream(TIOFileType FileType, TStream& Stream, bool Replace)
{
    // An insert needs a non-empty image just as a save does. The stream must hold the existing
    // file, since the codec's hook works on that content.
    CheckBuffer(true);
    const TIECodec* codec = IEBuiltInCodec(FileType);
    fAborting = false;
    TProgressRec prog = MakeProgress();
    TIEBitmap* bmp = PrepareBuffer();
    if (!bmp) {
        FinishTask(ieFinishSave);
        return false;
    }
    StartTask(ietSaving);
    try {
        TIOParams& p = Params();
        if (IEGlobalSettings().AutoSetBitDepth)
            p.UpdateBitDepth(bmp->PixelFormat(), FileType);
        // A codec may lack either hook, and the operation then aborts. The hook gets the buffer in
        // its own pixel format, without the 24-bit copy a save may make.
        const TIEWriteHook hook = codec ? (Replace ? codec->Replace : codec->Insert) : nullptr;
        if (hook) {
            TIEWriteCall call{Stream, *bmp, p, prog};
            hook(call);
        } else {
            IEProgressAbort(prog);
        }
    } catch (...) {
        FinishTask(ieFinishSave);
        throw;
    }
    FinishTask(ieFinishSave);
    return !fAborting;
}

bool TImageIO::InsertFormatFile(TIOFileType FileType, const std::string& FileName, bool Replace)
{
    CheckBuffer(true);
    fAborting = true;
    // The whole file is rewritten in memory and put in place like a save, so
    // an insert that fails half-way leaves the file as it was.
    TMemoryStream whole;
    std::error_code ec;
    // The form with an error code does not throw. A name that does not exist is no error: the
    // memory stream stays empty and the hook starts from nothing.
    if (std::filesystem::exists(FileName, ec)) {
        TFileStream existing(FileName, fmOpenRead);
        // A short read must stop here, or the rewritten file would lose the images that were not
        // read.
        if (whole.CopyFrom(existing, 0) != existing.Size())
            return MarkAborted(fAborting);
    }
    // Copying left the position at the end, and the hook has to start at the first byte.
    whole.SetPosition(0);
    TIEFileSave out(FileName);
    // InsertFormatStream clears the flag set above and leaves its own result there. When it fails,
    // Commit is not reached and the output is discarded with out.
    if (InsertFormatStream(FileType, whole, Replace)) {
        if (!out.Stream().WriteBuffer(whole.Memory(), whole.Size()) || !out.Commit())
            fAborting = true;
    }
    Params().Filename = FileName;
    Params().FileType = FileType;
    return !fAborting;
}

#define IE_INSERT_ENTRY(Suffix, Type)                                                                   \
    bool TImageIO::InsertToFile##Suffix(const std::string& FileName) { return InsertFormatFile(Type, FileName, false); } \
    bool TImageIO::InsertToStream##Suffix(TStream& Stream) { return InsertFormatStream(Type, Stream, false); }
// The same pair with Replace set, so that the codec's Replace hook runs instead of Insert.
#define IE_REPLACE_ENTRY(Suffix, Type)                                                                  \
    bool TImageIO::ReplaceFile##Suffix(const std::string& FileName) { return InsertFormatFile(Type, FileName, true); } \
    bool TImageIO::ReplaceStream##Suffix(TStream& Stream) { return InsertFormatStream(Type, Stream, true); }

IE_INSERT_ENTRY(TIFF, ioTIFF)
IE_INSERT_ENTRY(GIF, ioGIF)
IE_INSERT_ENTRY(DCX, ioDCX)
IE_REPLACE_ENTRY(TIFF, ioTIFF)
IE_REPLACE_ENTRY(GIF, ioGIF)
#undef IE_INSERT_ENTRY
#undef IE_REPLACE_ENTRY

// --- header-only reads into a record ---------------------------------------------------------

namespace {

template <typename F>
bool ReadThroughTemporary(TIOParams& Record, F&& Call)
{
    // A temporary object does the reading, so a caller needs only a record. The record is copied
    // in first, so that its settings reach the reader, and copied back even after a failure, so it
    // then shows the failed state. An exception would skip the copy back.
    TImageIO io;
    io.Params().Assign(Record);
    const bool result = Call(io);
    Record.Assign(io.Params());
    return result;
}

} // namespace

bool IEReadParams(TIOParams& Params, const std::string& FileName, TIOFileType Format)
{
    return ReadThroughTemporary(Params, [&](TImageIO& io) { return io.ParamsFromFile(FileName, Format); });
}

bool IEReadParams(TIOParams& Params, const std::string& FileName, bool bUseExtension)
{
    return ReadThroughTemporary(Params, [&](TImageIO& io) { return io.ParamsFromFile(FileName, bUseExtension); });
}

bool IEReadParams(TIOParams& Params, TStream& Stream, TIOFileType Format)
{
    return ReadThroughTemporary(Params, [&](TImageIO& io) { return io.ParamsFromStream(Stream, Format); });
}

bool IEReadParams(TIOParams& Params, const void* Buffer, std::int64_t BufferSize, TIOFileType Format)
{
    return ReadThroughTemporary(Params,
                                [&](TImageIO& io) { return io.ParamsFromBuffer(Buffer, BufferSize, Format); });
}
