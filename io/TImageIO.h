// The input/output object: moves images between one image buffer (its own,
// a caller's, a view's or one wrapping a device-independent bitmap) and files,
// streams or memory blocks. It picks the format (by name, by content, or as
// told), runs the matching reader or writer under one contract, keeps its
// parameter record in step, reports progress and failure, and refreshes the
// view it is attached to.
//
// Failure is reported through Aborting, never by exception, except for a
// missing buffer ("Bitmap is not valid", "Active layer does not contain a
// bitmap") and for files that cannot be opened or created (EInOutError),
// which reach the caller of a load or save. Header-only reads swallow those.
//
// Every call runs synchronously on the calling thread: there is no
// asynchronous mode here, so the worker list is always empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/IETypes.h"
#include "imaging/TIOParams.h"
#include "io/IECodec.h"
#include "io/IEFileFormats.h"
#include "io/IEProgress.h"
#include "io/TIEIOView.h"
#include "platform/IEColors.h"

class TBitmap;
class TIEBitmap;
class TIEMask;
class TStream;

enum TIEGIFFrameCaching : std::uint8_t { iefcNever, iefcAuto, iefcAlways, iefcAllFrames };

// What CaptureFromScreen copies: the whole screen (every monitor), the
// primary monitor, the active window with its frame, its own area without
// the frame (the client), the frame without its side and bottom borders,
// the same three for a window given by its identifier, or a monitor given
// by its number.
enum TIECSSource : std::uint8_t {
    iecsScreen,
    iecsPrimary,
    iecsForegroundWindow,
    iecsForegroundWindowClient,
    iecsForegroundWindow2,
    iecsSpecifiedWindow,
    iecsSpecifiedWindowClient,
    iecsSpecifiedWindow2,
    iecsSpecifiedMonitor,
};

// Finish codes handed to the view and used by the skeletons.
inline constexpr int ieFinishLoad = 1;
inline constexpr int ieFinishSave = 3;
inline constexpr int ieFinishParams = 7;
inline constexpr int ieFinishNoFormat = 8;

class TImageIO {
public:
    // A new empty buffer owned by the object.
    TImageIO();
    // Attached to a buffer that stays the caller's.
    explicit TImageIO(TIEBitmap* Bitmap);
    // Attached to a view (its buffer, its background, its refresh).
    explicit TImageIO(TIEIOView* View);
    virtual ~TImageIO();
    TImageIO(const TImageIO&) = delete;
    TImageIO& operator=(const TImageIO&) = delete;

    // --- attachment
    // A caller's buffer (not owned); forgets any view. nullptr is ignored
    // while a view is attached.
    TIEBitmap* AttachedIEBitmap() const { return fIEBitmap; }
    void SetAttachedIEBitmap(TIEBitmap* Bitmap);
    // The buffer in use: the view's current one when a view is attached.
    TIEBitmap* IEBitmap() const;
    // Swaps the buffer without touching the view.
    void SetIEBitmap(TIEBitmap* Bitmap);
    TIEIOView* AttachedImageView() const { return fView; }
    // nullptr gives the object a new buffer of its own; a view without a
    // buffer raises "IEBitmap invalid!"; multi-image views are ignored.
    void SetAttachedImageView(TIEIOView* View);
    // Loads and saves go through a buffer wrapping the bitmap's pixels
    // (a bitmap without depth is made 24-bit first). Not owned.
    TBitmap* AttachedBitmap() const { return fBitmap; }
    void SetAttachedBitmap(TBitmap* Bitmap);

    // The record in use: the buffer's own when it has one enabled, else the
    // object's.
    TIOParams& Params();
    bool Aborting() const { return fAborting; }
    void SetAborting(bool v) { fAborting = v; }
    bool NativePixelFormat() { return Params().NativePixelFormat; }
    void SetNativePixelFormat(bool v) { Params().NativePixelFormat = v; }

    // The view's background when a view is attached (written there only with
    // ChangeBackground), else the object's own.
    TColor Background() const;
    void SetBackground(TColor v);
    bool ChangeBackground = false;
    // JPEG, PCX and TIFF streams carry a 12-byte header (tag and length).
    bool StreamHeaders = false;
    bool AutoAdjustDPI = false;
    bool FilteredAdjustDPI = false;
    TIEDitherMethod DefaultDitherMethod = ieThreshold;
    bool WicFastLoading = false;
    TIEGIFFrameCaching GIFFrameCaching = iefcAuto;
    // Kept for callers; loads run synchronously whatever it says.
    bool AsyncMode = false;

    TIETask ProgressTask() const { return fProgressTask; }
    // Percent 0..100 of the running load or save.
    std::function<void(TImageIO* Sender, int Percent)> OnProgress;
    std::function<void(TImageIO* Sender)> OnFinishWork;

    // --- loading; every call answers !Aborting() unless said otherwise.
    // Format from the name's extension; when that fails and bCheckUnknown is
    // set, from the content.
    virtual bool LoadFromFile(const std::string& FileName, bool bCheckUnknown);
    // As the given format; 0 detects it from the content. A name of the form
    // "file::N" loads image N of the file.
    virtual bool LoadFromFile(const std::string& FileName, TIOFileType FileFormat);
    // Content first, then the extension.
    bool LoadFromFileAuto(const std::string& FileName);
    // Fails for format 0 instead of detecting.
    virtual bool LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat);
    // From the stream's position; format 0 detects it from the content.
    virtual bool LoadFromStream(TStream& Stream, TIOFileType FileFormat = ioUnknown);
    virtual bool LoadFromStreamFormat(TStream& Stream, TIOFileType FileFormat);
    virtual bool LoadFromBuffer(const void* Buffer, std::int64_t BufferSize, TIOFileType Format = ioUnknown);

    // Header only: fill the record, leave the buffer alone.
    virtual bool ParamsFromFile(const std::string& FileName, TIOFileType Format);
    // Format by the extension when bUseExtension, else by name and content.
    virtual bool ParamsFromFile(const std::string& FileName, bool bUseExtension);
    virtual bool ParamsFromStream(TStream& Stream, TIOFileType Format = ioUnknown);
    virtual bool ParamsFromBuffer(const void* Buffer, std::int64_t BufferSize, TIOFileType Format = ioUnknown);

    // Per-format loads. TIFF answers the page count (-1 when aborting), GIF
    // the frame count; the others !Aborting().
    int LoadFromFileTIFF(const std::string& FileName);
    int LoadFromStreamTIFF(TStream& Stream);
    int LoadFromFileGIF(const std::string& FileName);
    int LoadFromStreamGIF(TStream& Stream);
    bool LoadFromFileJpeg(const std::string& FileName);
    bool LoadFromStreamJpeg(TStream& Stream);
    bool LoadFromFilePCX(const std::string& FileName);
    bool LoadFromStreamPCX(TStream& Stream);
    bool LoadFromFileBMP(const std::string& FileName);
    bool LoadFromStreamBMP(TStream& Stream);
    bool LoadFromFileICO(const std::string& FileName);
    bool LoadFromStreamICO(TStream& Stream);
    bool LoadFromFileCUR(const std::string& FileName);
    bool LoadFromStreamCUR(TStream& Stream);
    bool LoadFromFilePNG(const std::string& FileName);
    bool LoadFromStreamPNG(TStream& Stream);
    bool LoadFromFileTGA(const std::string& FileName);
    bool LoadFromStreamTGA(TStream& Stream);
    bool LoadFromFilePXM(const std::string& FileName);
    bool LoadFromStreamPXM(TStream& Stream);
    bool LoadFromFileWBMP(const std::string& FileName);
    bool LoadFromStreamWBMP(TStream& Stream);
    bool LoadFromFileDCX(const std::string& FileName);
    bool LoadFromStreamDCX(TStream& Stream);

    // --- saving; every call answers !Aborting().
    // ImageFormat below 1 takes the format from the name's extension, then
    // from the record's FileType, then JPEG. An empty name does nothing.
    virtual bool SaveToFile(const std::string& FileName, TIOFileType ImageFormat = -1);
    // 0 takes the record's FileType, then JPEG.
    virtual bool SaveToStream(TStream& Stream, TIOFileType FileType);

    bool SaveToFileTIFF(const std::string& FileName);
    bool SaveToStreamTIFF(TStream& Stream);
    bool SaveToFileGIF(const std::string& FileName);
    bool SaveToStreamGIF(TStream& Stream);
    bool SaveToFileJpeg(const std::string& FileName);
    bool SaveToStreamJpeg(TStream& Stream);
    bool SaveToFilePCX(const std::string& FileName);
    bool SaveToStreamPCX(TStream& Stream);
    bool SaveToFileBMP(const std::string& FileName);
    bool SaveToStreamBMP(TStream& Stream);
    bool SaveToFileICO(const std::string& FileName);
    bool SaveToStreamICO(TStream& Stream);
    bool SaveToFilePNG(const std::string& FileName);
    bool SaveToStreamPNG(TStream& Stream);
    bool SaveToFileTGA(const std::string& FileName);
    bool SaveToStreamTGA(TStream& Stream);
    bool SaveToFilePXM(const std::string& FileName);
    bool SaveToStreamPXM(TStream& Stream);
    bool SaveToFileWBMP(const std::string& FileName);
    bool SaveToStreamWBMP(TStream& Stream);
    bool SaveToFileDCX(const std::string& FileName);
    bool SaveToStreamDCX(TStream& Stream);

    // Inserting the image into an existing multi-image file as image
    // Params().ImageIndex, or replacing that image; every call answers
    // !Aborting(). A named file changes only when the whole new file was
    // made; a file that does not exist yet is made.
    bool InsertToFileTIFF(const std::string& FileName);
    bool InsertToStreamTIFF(TStream& Stream);
    bool ReplaceFileTIFF(const std::string& FileName);
    bool ReplaceStreamTIFF(TStream& Stream);
    bool InsertToFileGIF(const std::string& FileName);
    bool InsertToStreamGIF(TStream& Stream);
    bool ReplaceFileGIF(const std::string& FileName);
    bool ReplaceStreamGIF(TStream& Stream);
    bool InsertToFileDCX(const std::string& FileName);
    bool InsertToStreamDCX(TStream& Stream);

    // --- screen capture (io/TImageIOCapture.cpp)
    // Copies what the screen shows into the buffer: an ie24RGB image the
    // size of the area (the part of it on the screen), without alpha
    // channel, and the screen's resolution into DpiX and DpiY; the record's
    // other fields stay as they are. MouseCursor -1 draws no pointer, any
    // other value the pointer's current image where it is. Window is the
    // window identifier for the specified-window sources and the monitor's
    // number (from 0) for iecsSpecifiedMonitor. Answers whether an image
    // was captured; when not (no display, no such window or monitor, a
    // window that is not on the screen), the buffer and the record are as
    // they were, except after a connection to the display that broke in the
    // middle: then the buffer has the capture's size and the rows that came.
    // Aborting is the negation of the answer.
    bool CaptureFromScreen(TIECSSource Source = iecsScreen, int MouseCursor = -1, std::uint32_t Window = 0);

    // --- other
    // Refreshes the attached view (or marks an attached bitmap modified).
    void Update();
    // With AutoAdjustDPI: resamples the image so that both resolutions are
    // equal.
    void AdjustDPI();
    void WaitThreads(bool AbortAll = false);
    int ThreadsCount() const;
    bool AsyncRunning() const { return ThreadsCount() > 0; }

    // Called by a view that goes away while this object is attached to it.
    void ViewDestroyed(TIEIOView* View);

private:
    void TakeOwnedBuffer();
    void DetachView();
    // The buffer a load or save works on; raises when there is none.
    TIEBitmap* CheckBuffer(bool Saving);
    TIEBitmap* PrepareBuffer();

    void StartTask(TIETask Task);
    void FinishTask(int Code);
    void InternalProgress(int Percent);
    TProgressRec MakeProgress();

    // The skeletons. Load/Save by name open the file and call the stream form.
    bool LoadFormatFile(TIOFileType FileType, const std::string& FileName, int* Count = nullptr);
    bool LoadFormatStream(TIOFileType FileType, TStream& Stream, const std::string& FileName,
                          int* Count = nullptr);
    bool SaveFormatFile(TIOFileType FileType, const std::string& FileName);
    bool SaveFormatStream(TIOFileType FileType, TStream& Stream, bool IsFile);
    bool InsertFormatFile(TIOFileType FileType, const std::string& FileName, bool Replace);
    bool InsertFormatStream(TIOFileType FileType, TStream& Stream, bool Replace);
    bool ReadParams(TIOFileType FileType, TStream* Stream, const std::string& FileName);
    // Reads a stream header before a framed load: Available and EndOfImage
    // follow its length; a header the codec does not accept sets Aborting.
    void ReadStreamHeader(const TIEStreamHeader& Header, TStream& Source, std::int64_t& Available,
                          std::int64_t& EndOfImage);
    // The steps after every read: resolution, file name and type, refresh.
    void AfterRead(TIEBitmap& Bitmap, const std::string& FileName, TIOFileType FileType);
    // A registered format read through its read hook.
    bool ReadGeneric(const TIEFileFormatInfo& Info, TStream& Stream, const std::string& FileName);
    bool SaveGeneric(const TIEFileFormatInfo& Info, const std::string& FileName, TStream* Stream);
    bool DispatchStream(TStream& Stream, TIOFileType FileType);
    bool DispatchFile(const std::string& FileName, TIOFileType FileType);
    bool DispatchSaveFile(const std::string& FileName, TIOFileType FileType);
    bool DispatchSaveStream(TStream& Stream, TIOFileType FileType);

    std::unique_ptr<TIOParams> fParams;
    TBitmap* fBitmap = nullptr;
    std::unique_ptr<TIEBitmap> fBitmapWrapper; // wraps fBitmap
    // The buffer in use; fOwnedBitmap holds it when it is the object's own.
    TIEBitmap* fIEBitmap = nullptr;
    std::unique_ptr<TIEBitmap> fOwnedBitmap;
    TIEIOView* fView = nullptr;
    TColor fBackground = 0;
    bool fAborting = false;
    TIETask fProgressTask = ietUnknown;
    // What the codec of the last read keeps between reads.
    std::unique_ptr<TIECodecState> fCodecState;
    const TIECodec* fCodecStateOwner = nullptr;
    mutable std::mutex fThreadsLock; // guards the (always empty) worker list
    int fThreadCount = 0;
};

// The file-name rule of every load: "name::N" is file "name", image N
// (0 when N is not a number); Index is -1 when there is no "::".
std::string IESplitImageIndex(const std::string& FileName, int& Index);
// Whether a name routes to one of the facilities this platform lacks (web
// addresses, portable devices, archive members).
bool IEIsRemoteOrArchiveName(const std::string& FileName);
// The save table: the format a name's extension stands for when saving, 0
// when none.
TIOFileType IEExtToSaveFormat(const std::string& FileName);

// Header-only reads into a record, through a temporary input/output object
// that starts from a copy of it (format 0: detect); the record receives what
// was read and the call answers what the matching ParamsFrom call answered.
bool IEReadParams(TIOParams& Params, const std::string& FileName, TIOFileType Format);
bool IEReadParams(TIOParams& Params, const std::string& FileName, bool bUseExtension);
bool IEReadParams(TIOParams& Params, TStream& Stream, TIOFileType Format);
bool IEReadParams(TIOParams& Params, const void* Buffer, std::int64_t BufferSize, TIOFileType Format);
