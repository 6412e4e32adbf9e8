// The image buffer: a raster of one pixel format with an optional palette and
// an optional 8-bit alpha channel (itself a buffer). Rows are addressed by
// logical number, 0 being the top row; Origin only decides how the rows are
// ordered in storage. Where the pixels live is the storage's business
// (ObtainStorage / ReleaseStorage / PhysicalRow); callers only see rows.
//
// The alpha channel always has the image's width and height; every
// operation that changes the size says below what it does to the alpha
// channel. An image without pixels may keep an alpha buffer only when that
// has no pixels either.
//
// Failures. Storage that cannot be obtained (memory, fragments, disk) makes
// Allocate and everything built on it leave a 0 x 0 buffer and answer false
// where there is a result; nothing is thrown for it. A temporary file that
// fails while the image lives in it (a read or a write-back that does not
// complete: a full disk, a size limit, a descriptor gone bad) is a state the
// buffer cannot take: the row request or operation that meets it throws
// EIEException, and the file stays failed, so every later row request on it
// throws too, until the buffer is allocated again. A row address is never
// null for a row that exists, so no caller writes through a null row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>


#include "base/IETypes.h"
#include "imaging/TIEFileBuffer.h"
#include "platform/IEColors.h"
#include "platform/TBitmap.h"

class TIEBitmap;
class TIOParams;

// The minimal raster interface.
class TIEBaseBitmap {
public:
    virtual ~TIEBaseBitmap() = default;

    TIEDataAccess Access() const { return fAccess; }
    virtual void SetAccess(TIEDataAccess value) { fAccess = value; }

    virtual std::uint8_t* GetScanline(int Row) const = 0;
    virtual int GetBitCount() const = 0;
    virtual int GetHeight() const = 0;
    virtual int GetWidth() const = 0;
    virtual void SetWidth(int Value) = 0;
    virtual void SetHeight(int Value) = 0;
    virtual TIEPixelFormat GetPixelFormat() const = 0;
    virtual std::int64_t GetRowLen() const = 0;
    virtual TRGB* GetPaletteBuffer() = 0;
    virtual TRGB GetPalette(int index) const = 0;
    virtual void SetPalette(int index, TRGB Value) = 0;
    virtual int GetPaletteLength() const = 0;
    virtual int GetPaletteUsed() const = 0;
    virtual void SetPaletteUsed(int Value) = 0;
    virtual bool Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat,
                          double FillValue = -1, int Alpha = 255) = 0;
    virtual bool Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha = 255) = 0;
    virtual void Assign(TIEBaseBitmap& Source) = 0;
    virtual void AssignImage(TIEBaseBitmap& Source) = 0;
    virtual void CopyPaletteTo(TIEBaseBitmap& Dest) = 0;

protected:
    TIEDataAccess fAccess{iedRead, iedWrite};
};

class TIEBitmap : public TIEBaseBitmap {
public:
    // The fill value that means "white pixels, fully transparent alpha".
    static constexpr double FillTransparent = 536870911.0;
    // Messages of the storage failures that are thrown.
    static constexpr const char* StorageFailedMessage = "The temporary file of the image could not be read or written";
    static constexpr const char* RowMemoryMessage = "Not enough memory for a row of the image";
    static constexpr const char* AlphaMemoryMessage = "Not enough memory for the alpha channel";

    TIEBitmap();
    TIEBitmap(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat,
              double FillValue = -1, int Alpha = 255);
    TIEBitmap(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat, int FillValue,
              int Alpha = 255)
        : TIEBitmap(ImageWidth, ImageHeight, ImagePixelFormat, double(FillValue), Alpha)
    {
    }
    TIEBitmap(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha);
    explicit TIEBitmap(TIEBitmap& image);
    // Rect is inclusive on all sides.
    TIEBitmap(TIEBitmap& image, const TRect& Rect);
    ~TIEBitmap() override;

    TIEBitmap(const TIEBitmap&) = delete;
    TIEBitmap& operator=(const TIEBitmap&) = delete;

    static std::unique_ptr<TIEBitmap> CreateAsAlphaChannel(int ImageWidth, int ImageHeight,
                                                           TIELocation ImageLocation);

    // --- geometry and format
    int Width() const { return GetWidth(); }
    int Height() const { return GetHeight(); }
    // Keep the top-left part of the image and of the alpha channel; the
    // area added to either is zeros. Storage that cannot be had leaves the
    // buffer 0 x 0 without alpha channel.
    void SetWidth(int Value) override;
    void SetHeight(int Value) override;
    // In the bitmap location the fields follow the bitmap, which outside
    // code may change directly.
    int GetWidth() const override { return Sync().fWidth; }
    int GetHeight() const override { return Sync().fHeight; }
    int GetBitCount() const override { return Sync().fBitCount; }
    int BitCount() const { return Sync().fBitCount; }
    int ChannelCount() const { return Sync().fChannelCount; }
    TIEPixelFormat GetPixelFormat() const override { return Sync().fPixelFormat; }
    TIEPixelFormat PixelFormat() const { return Sync().fPixelFormat; }
    // Changing the format of an existing image converts its pixels; the
    // alpha channel survives every conversion. Storage that cannot be had
    // leaves the buffer 0 x 0 without alpha channel; a temporary file that
    // fails on the way puts the old image back and throws.
    void SetPixelFormat(TIEPixelFormat Value);
    // Fills this buffer (allocated in the target format at Source's size)
    // with Source's pixels converted, and Source's alpha channel copied when
    // it has one; Source may be converted to ie24RGB on the way. Nothing
    // happens when the sizes differ.
    void CopyAndConvertFormat(TIEBitmap& Source);
    // Whether the format is in AllowedFormats (an empty set allows all);
    // with AutoConvert, converts to the nearest allowed format.
    bool CheckFormat(TIEPixelFormats AllowedFormats, bool AutoConvert);
    std::int64_t GetRowLen() const override { return Sync().fRowLen; }
    std::int64_t RowLen() const { return Sync().fRowLen; }
    bool IsEmpty() const
    {
        const TIEBitmap& b = Sync();
        return b.fWidth == 0 || b.fHeight == 0 || b.fRowLen == 0 || b.fBitCount == 0;
    }
    int BitAlignment() const { return fBitAlignment; }
    void SetBitAlignment(int Value);
    TIEBitmapOrigin Origin() const { return fOrigin; }
    void SetOrigin(TIEBitmapOrigin Value);
    TIELocation Location() const { return fLocation; }
    // Moves the image, palette and alpha channel to another location. When
    // the new location cannot hold the image (no storage, a format the
    // bitmap location refuses) the image stays where it was; a temporary
    // file that fails during the move throws, the image staying too.
    void SetLocation(TIELocation Value);
    int FragmentsCount() const { return fFragmentsCount; }
    // The bitmap behind the bitmap location (the buffer moves there first);
    // none when the image cannot move there.
    TBitmap* VclBitmap();
    TCanvas* Canvas();
    void AdjustCanvasOrientation();
    void UpdateFromTBitmap();
    // Wrap pixels that belong to the caller; they are never freed here and
    // must outlive the buffer. An alpha channel kept (DoFreeImage false)
    // keeps its top-left part at the new size, as when the bitmap location
    // follows a bitmap resized from outside.
    void EncapsulateTBitmap(TBitmap* obj, bool DoFreeImage);
    void EncapsulateMemory(void* mem, int bmpWidth, int bmpHeight, TIEPixelFormat bmpPixelFormat,
                           bool DoFreeImage, TIEBitmapOrigin Origin = ieboBOTTOMLEFT);
    void EncapsulateFragmentedMemory(int fragmentsCount, int rowsPerFragment, std::uint8_t* const* fragments,
                                     int bmpWidth, int bmpHeight, TIEPixelFormat bmpPixelFormat,
                                     bool DoFreeImage, TIEBitmapOrigin Origin = ieboBOTTOMLEFT);
    // The temporary-file store (its file exists only in location ieFile).
    const TIEFileBuffer& FileBuffer() const { return *fMemMap; }
    TIEMemoryAllocator MemoryAllocator() const { return fMemoryAllocator; }
    void SetMemoryAllocator(TIEMemoryAllocator Value);
    std::int64_t MinFileSize() const { return fMinFileSize; }
    void SetMinFileSize(std::int64_t Value) { fMinFileSize = Value; }

    // --- allocation
    // A reallocation starts without alpha channel; one is made only for
    // the transparent fill or an Alpha below 255. A fill or alpha channel
    // that cannot be had is reported like the pixels: false, 0 x 0. The fill
    // costs in proportion to the bytes in every location (and nothing when
    // fresh storage already holds zeros).
    bool Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat,
                  double FillValue = -1, int Alpha = 255) override;
    bool Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha = 255) override;
    // An integer fill value would otherwise be ambiguous between the two above
    // (the format converts to a colour number).
    bool Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat, int FillValue,
                  int Alpha = 255)
    {
        return Allocate(ImageWidth, ImageHeight, ImagePixelFormat, double(FillValue), Alpha);
    }
    // With freeAlpha false the alpha buffer is kept, without pixels like
    // the image.
    void FreeImage(bool freeAlpha);
    // Also removes the alpha channel.
    void Clear();
    // The alpha channel is placed like the image, its added area filled
    // with FillAlpha; the image and the alpha channel are built aside and
    // taken together, so a failure leaves the buffer 0 x 0 (storage) or as
    // it was (a temporary file that fails, thrown).
    void Resize(int NewWidth, int NewHeight, double BackgroundValue, int FillAlpha,
                TIEHAlign HorizAlign, TIEVAlign VertAlign);
    void Resize(int AddLeft, int AddTop, int AddRight, int AddBottom, double BackgroundValue,
                int FillAlpha);
    bool FullReallocate() const { return fFullReallocate; }
    void SetFullReallocate(bool v) { fFullReallocate = v; }

    // --- rows and pixels
    // For file storage the address is valid until the next row request.
    // A row of the temporary file that cannot be mapped (memory, a failed
    // file, a row outside the image) and a previous row that cannot be
    // written back throw instead of giving a null or stale row.
    std::uint8_t* GetScanline(int Row) const override;
    std::uint8_t* Scanline(int Row) const
    {
        // One memory block, the common case: the address without a call,
        // so that a walk over many short rows costs what its bytes cost.
        if (fLocation == ieMemory && fMemory)
            return fMemory + (fOrigin == ieboTOPLEFT ? std::int64_t(Row) : std::int64_t(fHeight) - 1 - Row) * fRowLen;
        // A bitmap nobody changed since the fields were taken from it.
        if (fLocation == ieTBitmap && fBitmap && fBitmapRow0 && fBitmap->Generation() == fBitmapGeneration &&
            fBitmap->ScanLine(0) == fBitmapRow0) {
            const std::int64_t r = fOrigin == ieboTOPLEFT ? std::int64_t(fHeight) - 1 - Row : Row;
            return r >= 0 && r < fBitmapRows ? fBitmapRow0 + r * fBitmapStride : nullptr;
        }
        return GetScanline(Row);
    }
    // The logical row that comes k-th in address order. Loops whose rows do
    // not depend on each other should visit rows this way: with the default
    // bottom-left origin, walking rows 0..H-1 goes down through memory, which
    // is markedly slower than going up.
    int StorageRow(int k) const
    {
        bool reversed = (fLocation == ieMemory && fFragments.empty()) == (fOrigin == ieboBOTTOMLEFT);
        return reversed ? fHeight - 1 - k : k;
    }
    // GetRow throws as Scanline does; FreeRow throws when the row cannot be
    // written back.
    std::uint8_t* GetRow(int Row);
    void FreeRow(int Row);
    std::uint8_t* GetSegment(int Row, int Col, int Width) const;
    // The start of the pixel block; in the bitmap location the address of the
    // last logical row; none for fragments and files.
    std::uint8_t* Memory() const;

    bool Pixels_ie1g(int x, int y) const;
    void SetPixels_ie1g(int x, int y, bool v);
    std::uint8_t Pixels_ie8(int x, int y) const;
    void SetPixels_ie8(int x, int y, std::uint8_t v);
    std::uint16_t Pixels_ie16g(int x, int y) const;
    void SetPixels_ie16g(int x, int y, std::uint16_t v);
    TRGB Pixels_ie24RGB(int x, int y) const;
    void SetPixels_ie24RGB(int x, int y, TRGB v);
    TRGBA Pixels_ie32RGB(int x, int y) const;
    void SetPixels_ie32RGB(int x, int y, TRGBA v);
    float Pixels_ie32f(int x, int y) const;
    void SetPixels_ie32f(int x, int y, float v);
    TCMYK Pixels_ieCMYK(int x, int y) const;
    void SetPixels_ieCMYK(int x, int y, TCMYK v);
    TCIELab Pixels_ieCIELab(int x, int y) const;
    void SetPixels_ieCIELab(int x, int y, TCIELab v);
    TRGB48 Pixels_ie48RGB(int x, int y) const;
    void SetPixels_ie48RGB(int x, int y, TRGB48 v);
    TRGB* PPixels_ie24RGB(int x, int y) const;
    TRGBA* PPixels_ie32RGB(int x, int y) const;
    TRGB48* PPixels_ie48RGB(int x, int y) const;

    // Generic access in 8-bit RGB, converting from and to the buffer's format.
    TRGB Pixels(int x, int y) const;
    void SetPixels(int x, int y, TRGB v);
    int Alpha(int x, int y);
    void SetAlpha(int x, int y, int v);

    // --- palette
    TRGB* GetPaletteBuffer() override { return fRGBPalette.empty() ? nullptr : fRGBPalette.data(); }
    TRGB* PaletteBuffer() { return GetPaletteBuffer(); }
    TRGB GetPalette(int index) const override;
    TRGB Palette(int index) const { return GetPalette(index); }
    void SetPalette(int index, TRGB Value) override;
    int GetPaletteLength() const override { return int(fRGBPalette.size()); }
    int PaletteLength() const { return GetPaletteLength(); }
    int GetPaletteUsed() const override { return fPaletteUsed; }
    int PaletteUsed() const { return fPaletteUsed; }
    void SetPaletteUsed(int Value) override { fPaletteUsed = Value; }
    void CopyPaletteTo(TIEBaseBitmap& Dest) override;
    bool IsPaletteNull() const;

    // --- fill
    // Whole-image fills cost in proportion to the bytes in every location
    // (one block, fragments, a temporary file, the bitmap). A temporary file
    // that cannot be written throws.
    void Fill(double Value);
    void Fill(TRGBA Value);
    // Fills the inclusive rectangle, clipped to the image, with a value as for Fill.
    void FillRect(int x1, int y1, int x2, int y2, double Value);

    // --- copying
    // A copy never leaves a half-copied image: storage that cannot be had
    // leaves this buffer 0 x 0 (as Allocate does), and a temporary file that
    // fails on either side leaves it 0 x 0 and throws EIEException.
    void Assign(TIEBaseBitmap& Source) override;
    // The alpha channel becomes a copy of the source's (none if it has none).
    void AssignEx(TIEBaseBitmap& Source, bool AssignParams);
    // This buffer's own alpha channel is kept, resampled to the new size
    // when the size changes (as saving would stretch it); none is taken
    // from the source.
    void AssignImage(TIEBaseBitmap& Source) override;
    // SourceRect: Left/Top inclusive, Right/Bottom exclusive. The alpha
    // channel becomes that rectangle of the source's (none if it has none).
    void AssignRect(TIEBitmap& Source, const TRect& SourceRect, bool AssignParams);
    // Starts without alpha channel (an Allocate). A temporary file that
    // fails gives false and a 0 x 0 buffer.
    bool CopyFromMemory(const void* SrcBuffer, int SrcWidth, int SrcHeight,
                        TIEPixelFormat SrcPixelFormat, TIEBitmapOrigin SrcOrigin,
                        std::int64_t SrcRowLen);
    // The alpha channel goes with the image.
    void SwitchTo(TIEBitmap& Target);
    void Swap(TIEBitmap& Target);

    // --- alpha channel
    // Made (opaque) when missing; brought to the image's size first if a
    // caller resized the alpha buffer itself. Throws EIEException when the
    // image has pixels and no storage can be had for its alpha channel.
    TIEBitmap* AlphaChannel();
    // None also when the alpha channel does not have the image's size
    // (which only a caller resizing the alpha buffer itself can bring about).
    TIEBitmap* AlphaChannelOpt() const;
    virtual TIEBitmap* GetAlphaChannel() { return AlphaChannel(); }
    virtual TIEBitmap* GetAlphaChannelOpt() const { return AlphaChannelOpt(); }
    bool HasAlphaChannel(bool Validate = false);
    bool SyncFull();
    // Refuses (EIEException "Invalid size", the current alpha channel kept)
    // a buffer of another width or height than the image; none removes the
    // alpha channel. The adopted buffer becomes ie8g.
    void ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> Value);
    std::unique_ptr<TIEBitmap> DetachAlphaChannel(bool CreateIfNotExists);
    void RemoveAlphaChannel();
    bool IsAlpha() const { return fIsAlpha; }
    TIEAlphaLocation AlphaLocation() const;
    void SetAlphaLocation(TIEAlphaLocation Value);
    bool Full() const { return fFull; }
    void SetFull(bool v) { fFull = v; }

    // --- change notification
    void Changed();
    bool Modified() const { return fModified; }
    void SetModified(bool Value);
    bool Modified_UpdateLayer() const { return fModified_UpdateLayer; }
    void SetModified_UpdateLayer(bool v) { fModified_UpdateLayer = v; }
    std::function<void(TIEBitmap*)> OnChanged;

    // --- queries
    bool IsGrayScale(int Tolerance = 0) const;
    bool IsAllBlack() const;
    bool IsBlank() const;
    TIEBitmap* GetAtSize(int aWidth, int aHeight, TIEPixelFormat aPixelFormat, bool Recreate,
                         bool ApplyFilter);
    // Resamples Source into this buffer at the given size (same format),
    // its alpha channel with it. Storage that cannot be had leaves this
    // buffer 0 x 0; a temporary file that fails leaves it 0 x 0 and throws.
    void ResampleFrom(TIEBitmap& Source, int NewWidth, int NewHeight, TResampleFilter Filter);

    // --- descriptive attributes copied along with the image
    TIEDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
    void SetDefaultDitherMethod(TIEDitherMethod v) { fDefaultDitherMethod = v; }
    double BlackValue() const { return fBlackValue; }
    void SetBlackValue(double v) { fBlackValue = v; }
    double WhiteValue() const { return fWhiteValue; }
    void SetWhiteValue(double v) { fWhiteValue = v; }
    const std::string& Filename() const { return fFilename; }
    void SetFilename(const std::string& v) { fFilename = v; }
    int FileType() const { return fFileType; }
    void SetFileType(int v) { fFileType = v; }
    // The parameter record attached to this buffer, made on first use.
    // AssignEx copies the source's record into it when asked to.
    TIOParams& ParamsEx();
    bool HasParams() const { return bool(fIOParams); }
    // With it on, an input/output object working on this buffer uses the
    // buffer's record instead of its own.
    bool ParamsEnabled() const { return fParamsEnabled; }
    void SetParamsEnabled(bool v) { fParamsEnabled = v; }
    // The view that owns this buffer, if any (not owned).
    void* Owner() const { return fOwner; }
    void SetOwner(void* v) { fOwner = v; }
    bool EncapsulatedFromMemory() const { return fEncapsulatedFromMemory; }
    void SetEncapsulatedFromMemory(bool v) { fEncapsulatedFromMemory = v; }
    bool EncapsulatedFromTBitmap() const { return fEncapsulatedFromTBitmap; }
    void SetEncapsulatedFromTBitmap(bool v) { fEncapsulatedFromTBitmap = v; }

private:
    void SetupFormat(TIEPixelFormat pf);
    std::int64_t ComputeRowLen(int width, int bitCount, int alignment) const;
    // Storage: obtain pixels for the stored width, height and format; release
    // them; and the address of a row after the origin adjustment.
    struct TIEBlock {
        void* block = nullptr;
        std::int64_t size = 0;
        TIEMemoryAllocator allocator = iemaAuto;
    };
    // spare: a block the buffer held before; taken when it fits exactly.
    // zeroed: the storage obtained is known to read as zeros.
    bool ObtainStorage(TIEBlock& spare, bool& zeroed);
    void ReleaseStorage();
    std::uint8_t* PhysicalRow(std::int64_t r) const;
    // Maps physical row r of the temporary file with the buffer's access;
    // throws when it cannot.
    void* MapFileRow(std::int64_t r) const;
    bool HasStorage() const;
    bool ObtainFragments();
    bool ObtainBitmapStorage();
    void DropBitmap();
    void RebuildBitmapScanlines();
    // Writes back every row mapped from the temporary file and forgets the
    // mappings; throws when a write-back failed. DiscardRows forgets them
    // without writing (their content is about to go).
    void FlushRows() const;
    void DiscardRows() const;
    void SyncWithBitmap() const;
    const TIEBitmap& Sync() const
    {
        if (fLocation == ieTBitmap)
            SyncWithBitmap();
        return *this;
    }
    TIEPixelFormat DeriveBitmapFormat(bool greyIsGrey) const;
    void PushPaletteToBitmap();
    void LeaveBitmapLocationFor(TIEPixelFormat pf);
    void ConvertRows(TIEBitmap& Source);
    void ConvertToBlackWhite(TIEBitmap& Source);
    void QuantizeFrom(TIEBitmap& Source);
    void StoreIntoBitmap(TBitmap* bmp, TIEPixelFormat pf);
    // One block holding every row, RowLen bytes apart.
    bool IsContiguous() const { return fMemory && fLocation == ieMemory; }
    bool ReshapeInto(TIEBitmap& tmp, int NewWidth, int NewHeight, int NewAlignment);
    void SetSize(int NewWidth, int NewHeight);
    // The old image lands at (dx, dy) of a new canvas filled with the background.
    void ResizeCanvas(int NewWidth, int NewHeight, int dx, int dy, double BackgroundValue,
                      int FillAlpha);
    bool BuildCanvas(TIEBitmap& out, int NewWidth, int NewHeight, int dx, int dy, double BackgroundValue);
    void FlipFile();
    void Resample(TIEBitmap& Source, int NewWidth, int NewHeight, TResampleFilter Filter);
    void FillRows(int x1, int y1, int x2, int y2, const void* pattern, bool wholeRows);
    void FillWholeRows(int y1, int y2, const void* pattern);
    void FillFileRows(std::int64_t r1, std::int64_t rows, const void* rowFill);
    // Copies every row of Source (same height) into this buffer's storage;
    // throws EIEException when a temporary file fails on the way.
    void CopyRowsFrom(TIEBitmap& Source);
    void CopyRowsStaged(TIEBitmap& Source);
    // For storage in one block (memory or bitmap): the address of logical
    // row 0, and the distance from each logical row to the next.
    bool StridedRows(std::uint8_t*& row0) const;
    std::int64_t RowStep() const;
    void CopyAttributesFrom(TIEBitmap& Source);
    // A deep copy of an alpha buffer in this buffer's location; none when
    // its storage cannot be had.
    std::unique_ptr<TIEBitmap> CopyAlphaFrom(TIEBitmap& SourceAlpha) const;
    static std::unique_ptr<TIEBitmap> MakeAlpha(int ImageWidth, int ImageHeight, TIELocation ImageLocation,
                                                int FillValue);
    // Whether the alpha channel (if any) has the image's size.
    bool AlphaFits() const;
    // Brings an alpha channel of another size to the image's: resampled
    // over it, or cut and grown at the bottom and right; dropped when that
    // cannot be done (and then rethrown if it was a failure of its file).
    void FitAlpha(bool resample);
    TIEBitmap* FittedAlpha();
    // The alpha channel, made with FillValue when missing; none when it
    // cannot be had.
    TIEBitmap* EnsureAlpha(int FillValue);
    void SwapStorage(TIEBitmap& other);
    void SwapState(TIEBitmap& other);
    bool AllPixelBytesAre(std::uint8_t value) const;

    std::vector<TRGB> fRGBPalette;
    int fPaletteUsed = 256;
    std::unique_ptr<TIEBitmap> fAlphaChannel;
    std::uint8_t* fMemory = nullptr;
    void* fRealMemory = nullptr;
    TIEBitmapOrigin fOrigin = ieboBOTTOMLEFT;
    std::string fFilename;
    int fFileType = 0;
    int fWidth = 0, fHeight = 0;
    int fBitCount = 0, fChannelCount = 0;
    std::int64_t fRowLen = 0;
    TIEPixelFormat fPixelFormat = ieNull;
    bool fIsAlpha = false;
    TIELocation fLocation = ieFile;
    bool fFull = false;
    bool fEncapsulatedFromTBitmap = false, fEncapsulatedFromMemory = false;
    std::int64_t fMinFileSize = 0;
    TIEDitherMethod fDefaultDitherMethod = ieThreshold;
    double fBlackValue = 0, fWhiteValue = 0;
    int fBitAlignment = 32;
    TIEMemoryAllocator fMemoryAllocator = iemaAuto;
    TIEMemoryAllocator fBlockAllocator = iemaAuto; // allocator of the live block
    std::int64_t fBlockSize = 0;                   // pixel bytes of the live block
    bool fFullReallocate = true;
    bool fFillingFresh = false; // inside Allocate: the storage reads as zeros
    bool fModified = false;
    bool fParamsEnabled = false;
    void* fOwner = nullptr;
    mutable TIEAlphaLocation fAlphaLocation = iaAlphaChannel; // reset by the read outside ie32RGB
    bool fModified_UpdateLayer = false;
    std::unique_ptr<TIEBitmap> fResampled; // private copy kept by GetAtSize
    std::unique_ptr<TIOParams> fIOParams;  // attached record, made on demand

    std::unique_ptr<TIEFileBuffer> fMemMap = std::make_unique<TIEFileBuffer>();
    mutable void* fWorkingMap = nullptr; // the one row mapped for Scanline in a file
    mutable std::vector<void*> fScanlinesToUnMapPtr; // rows mapped by GetRow ...
    mutable std::vector<int> fScanlinesToUnMapRow;   // ... and their numbers
    TBitmap* fBitmap = nullptr;                      // pixel holder in ieTBitmap
    std::unique_ptr<TBitmap> fOwnedBitmap;           // set unless the bitmap is wrapped
    // The bitmap's rows are one top-down block: row r is at
    // fBitmapRow0 + r * fBitmapStride.
    std::uint8_t* fBitmapRow0 = nullptr;
    std::int64_t fBitmapStride = 0;
    int fBitmapRows = 0;
    std::uint64_t fBitmapGeneration = ~std::uint64_t(0);
    int fFragmentsCount = 0, fRowsPerFragment = 0;
    std::vector<std::uint8_t*> fFragments;
    std::vector<void*> fFragmentBlocks; // as allocated, for freeing
};

// Maps a buffer format to the bitmap depth that holds it; the four formats
// the bitmap location cannot hold raise EIEException.
TPixelFormat IEPixelFormatToTBitmap(TIEPixelFormat pf);

// Fragmented storage: Height rows of RowLen bytes in fragments of
// RowsPerFragment rows. Starts with 4 fragments and doubles the count after a
// failed allocation, giving up when fragments would drop below 10 MiB or the
// count reaches the height.
struct TIEFragments {
    int RowsPerFragment = 0;
    std::vector<void*> Blocks;
};
std::optional<TIEFragments> IEAllocateFragments(std::int64_t RowLen, int Height,
                                                const std::function<void*(std::int64_t)>& alloc,
                                                const std::function<void(void*)>& release);

// The minimum file size a new buffer starts with: the global setting when it
// is zero or positive, else the physical memory divided by 1.1 (32 MiB when
// that is unknown).
std::int64_t IEDefaultMinFileSize();
