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
#include <random>

#include "base/IEErrors.h"
#include "base/TStream.h"
#include "codecs/bmp/bmp.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEMask.h"
#include "io/IEDetect.h"
#include "platform/TBitmap.h"

// --- the formats this object reads and writes itself ---------------------------------

namespace {

// One call of a reader, with the extras some formats take.
struct TReadCall {
    TStream& Stream;
    TIEBitmap& Bitmap;
    TIOParams& Params;
    TProgressRec& Progress;
    bool ParamsOnly;
    std::unique_ptr<TIEMask> Mask{}; // transparency handed back
    int ImageCount = 0;             // GIF and TIFF: images in the file
    std::int64_t BytesAvailable = 0; // PCX, and BMP header-only reads
};

struct TWriteCall {
    TStream& Stream;
    TIEBitmap& Bitmap;
    TIOParams& Params;
    TProgressRec& Progress;
};

void ReadBMP(TReadCall& c)
{
    // Loads do not know the block size; header-only reads pass the stream's
    // size and want no mask.
    ReadBmpStream(c.Stream, c.Bitmap, c.ParamsOnly ? c.BytesAvailable : 0, c.ParamsOnly, c.Mask, false,
                  c.ParamsOnly, c.Progress, c.Params);
}

void WriteBMP(TWriteCall& c)
{
    WriteBmpStream(c.Stream, c.Bitmap, c.Params, c.Progress, c.Params.BMP_HandleTransparency);
}

} // namespace

struct TImageIO::TFormatEntry {
    TIOFileType FileType;
    void (*Read)(TReadCall&);   // nullptr: the codec is not there yet
    void (*Write)(TWriteCall&); // nullptr: not there yet (or not writable)
    bool Writable;
    bool MaskToAlpha;
    // The writer takes only ie1g and ie24RGB buffers.
    bool Coerce;
    // The writer stores transparency and wants the alpha channel tidied.
    bool StoresTransparency;
    // Tag of the 12-byte stream header, or nullptr.
    const char* StreamTag;
};

const TImageIO::TFormatEntry* TImageIO::FindEntry(TIOFileType FileType)
{
    static const TFormatEntry entries[] = {
        {ioTIFF, nullptr, nullptr, true, true, false, false, "TIFF"},
        {ioGIF, nullptr, nullptr, true, false, false, false, nullptr},
        {ioJPEG, nullptr, nullptr, true, false, true, false, "JFIF"},
        {ioPCX, nullptr, nullptr, true, false, true, false, "PCX2"},
        {ioBMP, &ReadBMP, &WriteBMP, true, true, false, true, nullptr},
        {ioICO, nullptr, nullptr, true, true, true, false, nullptr},
        {ioCUR, nullptr, nullptr, false, true, false, false, nullptr},
        {ioPNG, nullptr, nullptr, true, false, false, true, nullptr},
        {ioTGA, nullptr, nullptr, true, true, true, false, nullptr},
        {ioPXM, nullptr, nullptr, true, false, true, false, nullptr},
        {ioWBMP, nullptr, nullptr, true, false, true, false, nullptr},
        {ioDCX, nullptr, nullptr, true, false, false, false, nullptr},
    };
    for (const TFormatEntry& e : entries)
        if (e.FileType == FileType)
            return &e;
    return nullptr;
}

// --- names -------------------------------------------------------------------------------

namespace {

std::string Upper(std::string s)
{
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
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || std::isspace(static_cast<unsigned char>(s[0])) || v < INT_MIN || v > INT_MAX)
        return Default;
    return int(v);
}

} // namespace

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
    if (FileName.rfind("\\\\?\\", 0) == 0 && !(FileName.size() > 5 && FileName[5] == ':'))
        return true;
    static const char* const archives[] = {".zip", ".zipx", ".epub", ".7z", ".bzip2", ".bz2", ".gzip",
                                           ".cab", ".rar",  ".tar",  ".iso", ".chm",  ".lzh"};
    std::size_t start = 0;
    while (start <= FileName.size()) {
        std::size_t end = FileName.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = FileName.size();
        const std::string seg = Upper(FileName.substr(start, end - start));
        for (const char* ext : archives) {
            const std::string e = Upper(ext);
            if (seg.size() > e.size() && seg.compare(seg.size() - e.size(), e.size(), e) == 0)
                return true;
        }
        start = end + 1;
    }
    return false;
}

TIOFileType IEExtToSaveFormat(const std::string& FileName)
{
    struct Row {
        const char* exts;
        TIOFileType type;
    };
    // First match wins. Formats that need engines this platform lacks
    // (PDF, the HEIF and WebP plug-ins) are left to the registry lookup.
    static const Row table[] = {
        {"*.JPEG;*.JPG;*.JPE;*.JIF;*.JFIF", ioJPEG},
        {"*.JP2", ioJP2},
        {"*.J2K;*.JPC;*.J2C", ioJ2K},
        {"*.PCX", ioPCX},
        {"*.DCX", ioDCX},
        {"*.GIF", ioGIF},
        {"*.TIFF;*.TIF;*.FAX;*.G3F;*.G3N", ioTIFF},
        {"*.PNG", ioPNG},
        {"*.BMP;*.DIB;*.RLE", ioBMP},
        {"*.TARGA;*.TGA;*.VDA;*.ICB;*.VST", ioTGA},
        {"*.PXM;*.PBM;*.PGM;*.PPM", ioPXM},
        {"*.ICO", ioICO},
        {"*.WBMP", ioWBMP},
        {"*.PS;*.EPS", ioPS},
        {"*.PDF;*.PDFA;*.EPDF", 0}, // no PDF engine
        {"*.PSD;*.PSB", ioPSD},
        {"*.HDP;*.WDP;*.JXR", ioHDP},
        {"*.DDS", ioDDS},
        {"*.HEIC;*.HEIF;*.HEICS;*.AVCS;*.HEIFS;*.AVIF;*.AVIFS", ioHEIF},
        {"*.7Z;*.TAR;*.ZIP;*.ZIPX;*.BZIP2;*.BZ2;*.GZIP;*.CAB;*.RAR;*.EPUB;*.ISO;*.CHM;*.LZH", ioARCHIVE},
        {"*.WEBP", ioWEBP},
        {"*.DICOM;*.DCM;*.DIC;*.V2", ioDICOM},
        {"*.ALL", ioALL},
        {"*.IEN;*.LYR", ioLYR},
        {"*.CUR", ioCUR},
        {"*.EMF", ioEMF},
        {"*.WMF", ioWMF},
        {"*.IEV", ioIEV},
        {"*.SVG", ioSVG},
        {"*.CRW;*.CR2;*.CR3;*.DNG;*.NEF;*.RAW;*.RAF;*.X3F;*.ORF;*.SRF;*.MRW;*.DCR;*.BAY;*.PEF;*.SR2;*.ARW;*.KDC;"
         "*.MEF;*.3FR;*.K25;*.ERF;*.CAM;*.CS1;*.DC2;*.DCS;*.FFF;*.MDC;*.MOS;*.NRW;*.PTX;*.PXN;*.RDC;*.RW2;*.RWL;"
         "*.IIQ;*.SRW",
         ioRAW},
    };
    const std::string ext = IEExtractFileExtLower(FileName);
    const std::string& wic = IEGlobalSettings().WICFileTypes;
    if (!wic.empty() && IEExtInWildcards(ext, wic))
        return ioOTHERWIC;
    for (const Row& r : table)
        if (IEExtInWildcards(ext, r.exts))
            return r.type;
    if (ext.size() < 2)
        return 0;
    const TIEFileFormatInfo* info = IEFileFormatGetInfo2(ext);
    return info ? info->FileType : 0;
}

// --- saving through a temporary file ---------------------------------------------------

namespace {

// A save writes into a new file beside the target and puts it in place only
// once the writer succeeded, so a failed save (a missing codec, a full disk,
// a cancel) never destroys the file that was there.
class TSafeFileSave {
public:
    explicit TSafeFileSave(const std::string& FileName) : fTarget(FileName)
    {
        // Replace what a symbolic link points to, not the link.
        if (char* real = ::realpath(FileName.c_str(), nullptr)) {
            fTarget = real;
            std::free(real);
        }
        struct stat st {};
        if (::stat(fTarget.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode))
                throw EInOutError("Cannot create file \"" + FileName + "\". Not a regular file");
            fMode = st.st_mode & 07777;
            fHadTarget = true;
        }
        std::random_device rd;
        for (int attempt = 0; attempt < 16 && fFd < 0; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".part-%08x", unsigned(rd()));
            fTemp = fTarget + suffix;
            fFd = ::open(fTemp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fFd < 0 && errno != EEXIST)
                break;
        }
        if (fFd < 0 && errno == EACCES && fHadTarget) {
            // A writable file in a folder we may not add to: written in
            // place, as a plain save would.
            fStream = std::make_unique<TFileStream>(fTarget, fmCreate);
            fInPlace = true;
            return;
        }
        if (fFd < 0)
            throw EInOutError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
        ::close(fFd);
        fStream = std::make_unique<TFileStream>(fTemp, fmOpenReadWrite);
    }
    ~TSafeFileSave()
    {
        fStream.reset();
        if (!fCommitted && !fInPlace)
            ::unlink(fTemp.c_str());
    }
    TSafeFileSave(const TSafeFileSave&) = delete;
    TSafeFileSave& operator=(const TSafeFileSave&) = delete;

    TStream& Stream() { return *fStream; }
    std::int64_t Size() { return fStream->Size(); }

    // Puts the new file in the target's place; false when that fails.
    bool Commit()
    {
        fStream.reset();
        if (fInPlace)
            return true;
        if (fHadTarget)
            ::chmod(fTemp.c_str(), fMode);
        else {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            ::chmod(fTemp.c_str(), 0666 & ~mask);
        }
        if (::rename(fTemp.c_str(), fTarget.c_str()) != 0)
            return false;
        fCommitted = true;
        return true;
    }

private:
    std::string fTarget, fTemp;
    std::unique_ptr<TFileStream> fStream;
    int fFd = -1;
    mode_t fMode = 0;
    bool fHadTarget = false;
    bool fCommitted = false;
    bool fInPlace = false;
};

void Put32LE(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

std::uint32_t Get32LE(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

TColor RGBToColor(TRGB c) { return TColor(c.r) | TColor(c.g) << 8 | TColor(c.b) << 16; }

TRGB ColorToTRGB(TColor c)
{
    const TColor v = ColorToRGB(c);
    return CreateRGB(std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16));
}

// The reader's mask becomes the buffer's alpha channel.
void MaskToAlpha(TIEBitmap& Bitmap, const TIEMask& Mask)
{
    if (Bitmap.IsEmpty() || Mask.Width() != Bitmap.Width() || Mask.Height() != Bitmap.Height())
        return;
    TIEBitmap* alpha = Bitmap.AlphaChannel();
    if (!alpha)
        return;
    const int w = Bitmap.Width();
    for (int y = 0; y < Bitmap.Height(); ++y) {
        const std::uint8_t* src = Mask.Scanline(y);
        auto* dst = static_cast<std::uint8_t*>(alpha->Scanline(y));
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
    if (alpha->PixelFormat() != ie8g)
        alpha->SetPixelFormat(ie8g);
    if (alpha->Width() != Bitmap.Width() || alpha->Height() != Bitmap.Height()) {
        auto resized = std::make_unique<TIEBitmap>();
        resized->ResampleFrom(*alpha, Bitmap.Width(), Bitmap.Height(), rfBicubic);
        Bitmap.ReplaceAlphaChannel(std::move(resized));
        alpha = Bitmap.AlphaChannelOpt();
    }
    alpha->SyncFull();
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
bool Fail(bool& Aborting)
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
    fParams = std::make_unique<TIOParams>(this);
    TakeOwnedBuffer();
}

TImageIO::TImageIO(TIEBitmap* Bitmap) : TImageIO()
{
    SetAttachedIEBitmap(Bitmap);
}

TImageIO::TImageIO(TIEIOView* View) : TImageIO()
{
    SetAttachedImageView(View);
}

TImageIO::~TImageIO()
{
    WaitThreads(false);
    DetachView();
    if (fOwnsBitmap)
        delete fIEBitmap;
}

void TImageIO::TakeOwnedBuffer()
{
    if (fOwnsBitmap && fIEBitmap)
        return;
    fIEBitmap = new TIEBitmap();
    fOwnsBitmap = true;
    fParams->SetOwnerBitmap(fIEBitmap);
}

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
    DetachView();
    fIEBitmap = nullptr;
    fOwnsBitmap = false;
    TakeOwnedBuffer();
}

void TImageIO::SetAttachedIEBitmap(TIEBitmap* Bitmap)
{
    if (!Bitmap && fView)
        return;
    DetachView();
    fBitmap = nullptr;
    fBitmapWrapper.reset();
    SetIEBitmap(Bitmap);
}

void TImageIO::SetIEBitmap(TIEBitmap* Bitmap)
{
    if (Bitmap == fIEBitmap)
        return;
    if (fOwnsBitmap)
        delete fIEBitmap;
    fIEBitmap = Bitmap;
    fOwnsBitmap = false;
    fParams->SetOwnerBitmap(Bitmap);
}

TIEBitmap* TImageIO::IEBitmap() const
{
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
        fOwnsBitmap = false;
        TakeOwnedBuffer();
        return;
    }
    TIEBitmap* bmp = View->IOBitmap();
    if (!bmp)
        throw EIEException("IEBitmap invalid!");
    DetachView();
    fBitmap = nullptr;
    fBitmapWrapper.reset();
    SetIEBitmap(bmp);
    fView = View;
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
    fBitmapWrapper->EncapsulateTBitmap(Bitmap, true);
    SetIEBitmap(fBitmapWrapper.get());
}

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
    fBackground = v;
    if (fView && ChangeBackground)
        fView->IOSetBackground(v);
}

// --- tasks and progress ------------------------------------------------------------------

void TImageIO::StartTask(TIETask Task)
{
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
    if (p.Height() < p.Width()) {
        nh = int(std::trunc(double(p.Height()) / dy * dx));
        p.SetDpiY(dx);
    } else {
        nw = int(std::trunc(double(p.Width()) / dx * dy));
        p.SetDpiX(dy);
    }
    if (nw < 1 || nh < 1)
        return;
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
    const TIOFileType byName = IEExtractFileExtLower(name) == ".avi" ? ioAVI : IEExtToFileFormat(name);
    bool result = false;
    if (byName != ioUnknown)
        result = LoadFromFile(name, byName);
    TIOFileType byContent = ioUnknown;
    if (!result && bCheckUnknown) {
        byContent = FindFileFormat(name, 0);
        if (byContent != ioUnknown && byContent != byName)
            result = LoadFromFile(name, byContent);
    }
    if (byName == ioUnknown && (!bCheckUnknown || byContent == ioUnknown))
        FinishTask(ieFinishNoFormat);
    return result;
}

bool TImageIO::LoadFromFile(const std::string& FileName, TIOFileType FileFormat)
{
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
        Params().FileType = FileType;
        return false;
    }
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
    if (info && info->InternalFormat) {
        if (!FindEntry(FileType)) {
            // One of the library's own formats whose codec this build lacks.
            fAborting = true;
            FinishTask(ieFinishNoFormat);
            return false;
        }
        int count = 0;
        const bool ok = LoadFormatFile(FileType, FileName, &count);
        if (FileType == ioTIFF)
            return count >= 0 && ok;
        if (FileType == ioGIF)
            return count > 0 && ok;
        return ok;
    }
    if (info && info->ReadFunction) {
        TIOParams& p = Params();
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
        bmp->RemoveAlphaChannel();
        Info.ReadFunction(Stream, *bmp, p, prog, false);
        AfterRead(*bmp, FileName, Info.FileType);
    } catch (...) {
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
    if (index >= 0)
        Params().SetImageIndex(index);
    const TIOFileType ft = IEIsRemoteOrArchiveName(name) ? ioUnknown : FindFileFormat(name, 2);
    return LoadFromFile(name, ft);
}

bool TImageIO::LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat)
{
    if (FileFormat == ioUnknown)
        return Fail(fAborting);
    return LoadFromFile(FileName, FileFormat);
}

bool TImageIO::LoadFromStream(TStream& Stream, TIOFileType FileFormat)
{
    if (FileFormat == ioUnknown) {
        const std::int64_t pos = Stream.Position();
        FileFormat = FindStreamFormat(Stream);
        Stream.SetPosition(pos);
    }
    return DispatchStream(Stream, FileFormat);
}

bool TImageIO::LoadFromStreamFormat(TStream& Stream, TIOFileType FileFormat)
{
    if (FileFormat == ioUnknown)
        return Fail(fAborting);
    return LoadFromStream(Stream, FileFormat);
}

bool TImageIO::DispatchStream(TStream& Stream, TIOFileType FileType)
{
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
    if (!info)
        return Fail(fAborting);
    if (info->InternalFormat) {
        if (!FindEntry(FileType))
            return Fail(fAborting);
        int count = 0;
        const bool ok = LoadFormatStream(FileType, Stream, std::string(), &count);
        if (FileType == ioTIFF)
            return count >= 0 && ok;
        if (FileType == ioGIF)
            return count > 0 && ok;
        return ok;
    }
    if (!info->ReadFunction)
        return Fail(fAborting);
    CheckBuffer(false);
    Params().ResetInfo({});
    return ReadGeneric(*info, Stream, std::string());
}

bool TImageIO::LoadFromBuffer(const void* Buffer, std::int64_t BufferSize, TIOFileType Format)
{
    if (!Buffer || BufferSize <= 0)
        return Fail(fAborting);
    TIEMemStream stream(Buffer, BufferSize);
    return LoadFromStream(stream, Format);
}

bool TImageIO::LoadFormatFile(TIOFileType FileType, const std::string& FileName, int* Count)
{
    CheckBuffer(false);
    fAborting = true;
    TFileStream file(FileName, fmOpenRead);
    return LoadFormatStream(FileType, file, FileName, Count);
}

bool TImageIO::LoadFormatStream(TIOFileType FileType, TStream& Source, const std::string& FileName, int* Count)
{
    CheckBuffer(false);
    const TFormatEntry* entry = FindEntry(FileType);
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
        std::unique_ptr<TIEBufferedReadStream> buffered;
        std::int64_t available = Source.Size() - Source.Position();
        // Where the stream is to be left after a read framed by a header.
        std::int64_t endOfImage = -1;
        const bool isFile = !FileName.empty();
        if (entry && entry->StreamTag && StreamHeaders && !isFile) {
            const std::int64_t start = Source.Position();
            std::uint8_t hdr[12] = {};
            const bool got = Source.ReadBuffer(hdr, 12);
            const std::string tag(reinterpret_cast<const char*>(hdr), strnlen(reinterpret_cast<const char*>(hdr), 5));
            // The stated length is held to what the stream really has left.
            const std::int64_t length =
                std::min<std::int64_t>(Get32LE(hdr + 8), std::max<std::int64_t>(0, Source.Size() - start - 12));
            if (FileType == ioPCX) {
                if (!got || tag.compare(0, 3, "PCX") != 0) {
                    fAborting = true;
                } else if (tag == "PCX2") {
                    available = length;
                    endOfImage = start + 12 + length;
                } else {
                    // An older 4-byte header.
                    Source.SetPosition(start + 4);
                    available = Source.Size() - Source.Position();
                }
            } else if (got && tag == entry->StreamTag) {
                endOfImage = start + 12 + length;
                available = length;
            } else if (FileType == ioJPEG) {
                Source.SetPosition(start);
            } else {
                fAborting = true;
            }
        }
        if (FileType == ioTIFF) {
            buffered = std::make_unique<TIEBufferedReadStream>(Source, 8192);
            stream = buffered.get();
        }
        if (FileType == ioPNG)
            p.PNG_Background = ColorToTRGB(Background());

        TReadCall call{*stream, *bmp, p, prog, false};
        call.BytesAvailable = std::max<std::int64_t>(0, available);
        if (!fAborting) {
            if (entry && entry->Read)
                entry->Read(call);
            else
                IEProgressAbort(prog);
        }
        if (Count)
            *Count = fAborting && FileType == ioTIFF ? -1 : call.ImageCount;
        if (call.Mask && entry && entry->MaskToAlpha && !fAborting) {
            MaskToAlpha(*bmp, *call.Mask);
            if (FileType == ioBMP)
                p.BMP_HandleTransparency = true;
        }
        call.Mask.reset();
        if (FileType == ioTIFF && p.TIFF_Compression == ioTIFF_UNKNOWN)
            fAborting = true;
        if (FileType == ioGIF)
            SetBackground(RGBToColor(p.GIF_FlagTranspColor ? p.GIF_TranspColor : p.GIF_Background));
        if (FileType == ioPNG)
            SetBackground(RGBToColor(p.PNG_Background));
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

// TIFF and GIF answer the number of images instead of a flag.
#define IE_COUNT_ENTRY(Suffix, Type)                                                                    \
    int TImageIO::LoadFromFile##Suffix(const std::string& FileName)                                    \
    {                                                                                                  \
        int count = 0;                                                                                 \
        LoadFormatFile(Type, FileName, &count);                                                        \
        return count;                                                                                  \
    }                                                                                                  \
    int TImageIO::LoadFromStream##Suffix(TStream& Stream)                                              \
    {                                                                                                  \
        int count = 0;                                                                                 \
        LoadFormatStream(Type, Stream, std::string(), &count);                                         \
        return count;                                                                                  \
    }

IE_COUNT_ENTRY(TIFF, ioTIFF)
IE_COUNT_ENTRY(GIF, ioGIF)
#undef IE_COUNT_ENTRY

// --- header-only reads -----------------------------------------------------------------------

bool TImageIO::ParamsFromFile(const std::string& FileName, TIOFileType Format)
{
    if (IEIsRemoteOrArchiveName(FileName))
        Format = ioUnknown;
    else if (Format == ioUnknown)
        Format = FindFileFormat(FileName, 2);
    return ReadParams(Format, nullptr, FileName);
}

bool TImageIO::ParamsFromFile(const std::string& FileName, bool bUseExtension)
{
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
        return Fail(fAborting);
    TIEMemStream stream(Buffer, BufferSize);
    return ParamsFromStream(stream, Format);
}

bool TImageIO::ReadParams(TIOFileType FileType, TStream* Stream, const std::string& FileName)
{
    TIOParams& p = Params();
    if (FileType == ioUnknown) {
        p.FileType = ioUnknown;
        FinishTask(ieFinishNoFormat);
        return Fail(fAborting);
    }
    p.FileType = FileType;
    p.ResetInfo({});
    fAborting = true;
    TProgressRec prog;
    prog.Sender = this;
    prog.Aborting = &fAborting;
    bool result = false;
    try {
        std::unique_ptr<TFileStream> file;
        if (!Stream) {
            file = std::make_unique<TFileStream>(FileName, fmOpenRead);
            Stream = file.get();
        }
        TIEBufferedReadStream buffered(*Stream, 8192);
        fAborting = false;
        // The reader fills a scratch buffer: the image buffer is not touched.
        TIEBitmap scratch;
        TReadCall call{buffered, scratch, p, prog, true};
        call.BytesAvailable = std::max<std::int64_t>(0, Stream->Size() - Stream->Position());
        const TFormatEntry* entry = FindEntry(FileType);
        const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
        if (entry && entry->Read)
            entry->Read(call);
        else if (!entry && info && info->ReadFunction && !info->InternalFormat)
            info->ReadFunction(buffered, scratch, p, prog, true);
        else
            fAborting = true;
        result = !fAborting;
    } catch (...) {
        p.FileType = ioUnknown;
        result = false;
    }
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
    const TFormatEntry* entry = FindEntry(FileType);
    if (entry && entry->Writable)
        return SaveFormatFile(FileType, FileName);
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
    if (entry || !info || !info->WriteFunction || info->InternalFormat)
        return Fail(fAborting);
    return SaveGeneric(*info, FileName, nullptr);
}

bool TImageIO::SaveToStream(TStream& Stream, TIOFileType FileType)
{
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
    const TFormatEntry* entry = FindEntry(FileType);
    if (entry && entry->Writable)
        return SaveFormatStream(FileType, Stream, false);
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
    if (entry || !info || !info->WriteFunction || info->InternalFormat)
        return Fail(fAborting);
    return SaveGeneric(*info, std::string(), &Stream);
}

bool TImageIO::SaveGeneric(const TIEFileFormatInfo& Info, const std::string& FileName, TStream* Stream)
{
    TIEBitmap* bmp = CheckBuffer(true);
    fAborting = Stream == nullptr;
    TProgressRec prog = MakeProgress();
    bmp = PrepareBuffer();
    StartTask(ietSaving);
    try {
        TIOParams& p = Params();
        TIEBitmap coerced;
        TIEBitmap* src = bmp;
        if (bmp->PixelFormat() != ie1g && bmp->PixelFormat() != ie24RGB) {
            coerced.Assign(*bmp);
            coerced.SetPixelFormat(ie24RGB);
            src = &coerced;
        }
        if (IEGlobalSettings().AutoSetBitDepth)
            p.UpdateBitDepth(src->PixelFormat(), Info.FileType);
        p.FileType = Info.FileType;
        if (Stream) {
            Info.WriteFunction(*Stream, *src, p, prog);
        } else {
            TSafeFileSave out(FileName);
            fAborting = false;
            Info.WriteFunction(out.Stream(), *src, p, prog);
            if (out.Size() == 0)
                fAborting = true;
            if (!fAborting && !out.Commit())
                fAborting = true;
            if (!fAborting)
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
    TSafeFileSave out(FileName);
    SaveFormatStream(FileType, out.Stream(), true);
    if (!fAborting && !out.Commit())
        fAborting = true;
    // Named even after a failure, as after a failed load.
    Params().Filename = FileName;
    Params().FileType = FileType;
    return !fAborting;
}

bool TImageIO::SaveFormatStream(TIOFileType FileType, TStream& Stream, bool IsFile)
{
    TIEBitmap* bmp = CheckBuffer(true);
    const TFormatEntry* entry = FindEntry(FileType);
    fAborting = IsFile;
    TProgressRec prog = MakeProgress();
    bmp = PrepareBuffer();
    if (!bmp) {
        FinishTask(ieFinishSave);
        return false;
    }
    const bool tidy = entry && entry->StoresTransparency &&
                      (FileType != ioBMP || Params().BMP_HandleTransparency);
    if (tidy && bmp->AlphaChannelOpt() && IEGlobalSettings().AutoAlphaOptimizeOnSave)
        TidyAlpha(*bmp);
    StartTask(ietSaving);
    try {
        TIOParams& p = Params();
        // The writer gets a 24-bit copy; the image itself stays as it is.
        TIEBitmap coerced;
        TIEBitmap* src = bmp;
        const bool keep48 = FileType == ioPXM && IsFile && bmp->PixelFormat() == ie48RGB;
        if (entry && entry->Coerce && !keep48 && bmp->PixelFormat() != ie1g && bmp->PixelFormat() != ie24RGB) {
            coerced.Assign(*bmp);
            coerced.SetPixelFormat(ie24RGB);
            src = &coerced;
        }
        if (IEGlobalSettings().AutoSetBitDepth)
            p.UpdateBitDepth(src->PixelFormat(), FileType);

        const bool framed = entry && entry->StreamTag && StreamHeaders && !IsFile;
        std::int64_t headerPos = 0;
        if (IsFile) {
            fAborting = false;
        } else if (framed) {
            headerPos = Stream.Position();
            const std::uint8_t zero[12] = {};
            if (!Stream.WriteBuffer(zero, 12))
                fAborting = true;
        }
        if (!fAborting) {
            if (entry && entry->Write) {
                TWriteCall call{Stream, *src, p, prog};
                entry->Write(call);
            } else {
                IEProgressAbort(prog);
            }
        }
        if (framed && (FileType != ioPCX || !fAborting)) {
            const std::int64_t end = Stream.Position();
            std::uint8_t hdr[12] = {};
            std::memcpy(hdr, entry->StreamTag, std::strlen(entry->StreamTag));
            const std::int64_t length = end - headerPos - 12;
            Put32LE(hdr + 8, std::uint32_t(std::clamp<std::int64_t>(length, 0, UINT32_MAX)));
            Stream.SetPosition(headerPos);
            if (!Stream.WriteBuffer(hdr, 12))
                fAborting = true;
            Stream.SetPosition(end);
        }
    } catch (...) {
        FinishTask(ieFinishSave);
        throw;
    }
    FinishTask(ieFinishSave);
    return !fAborting;
}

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

// --- the record's own header-only reads ---------------------------------------------------------

namespace {

template <typename F>
bool ReadThroughTemporary(TIOParams& Record, F&& Call)
{
    TImageIO io;
    io.Params().Assign(Record);
    const bool result = Call(io);
    Record.Assign(io.Params());
    return result;
}

} // namespace

bool TIOParams::Read(const std::string& FileName, TIOFileType Format)
{
    return ReadThroughTemporary(*this, [&](TImageIO& io) { return io.ParamsFromFile(FileName, Format); });
}

bool TIOParams::Read(const std::string& FileName, bool bUseExtension)
{
    return ReadThroughTemporary(*this, [&](TImageIO& io) { return io.ParamsFromFile(FileName, bUseExtension); });
}

bool TIOParams::Read(TStream& Stream, TIOFileType Format)
{
    return ReadThroughTemporary(*this, [&](TImageIO& io) { return io.ParamsFromStream(Stream, Format); });
}

bool TIOParams::Read(const void* Buffer, std::int64_t BufferSize, TIOFileType Format)
{
    return ReadThroughTemporary(*this,
                                [&](TImageIO& io) { return io.ParamsFromBuffer(Buffer, BufferSize, Format); });
}
