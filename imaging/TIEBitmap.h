// The image buffer: a raster of one pixel format with an optional palette and
// an optional 8-bit alpha channel (itself a buffer). Rows are addressed by
// logical number, 0 being the top row; Origin only decides how the rows are
// ordered in storage. Where the pixels live is the storage's business
// (ObtainStorage / ReleaseStorage / PhysicalRow); callers only see rows.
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
    // alpha channel survives every conversion.
    void SetPixelFormat(TIEPixelFormat Value);
    // Fills this buffer (allocated in the target format at Source's size)
    // with Source's pixels converted; Source may be converted to ie24RGB on
    // the way. Nothing happens when the sizes differ.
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
    // Moves the image, palette and alpha channel to another location.
    void SetLocation(TIELocation Value);
    int FragmentsCount() const { return fFragmentsCount; }
    // The bitmap behind the bitmap location (the buffer moves there first).
    TBitmap* VclBitmap();
    TCanvas* Canvas();
    void AdjustCanvasOrientation();
    void UpdateFromTBitmap();
    // Wrap pixels that belong to the caller; they are never freed here and
    // must outlive the buffer.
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
    void FreeImage(bool freeAlpha);
    void Clear();
    void Resize(int NewWidth, int NewHeight, double BackgroundValue, int FillAlpha,
                TIEHAlign HorizAlign, TIEVAlign VertAlign);
    void Resize(int AddLeft, int AddTop, int AddRight, int AddBottom, double BackgroundValue,
                int FillAlpha);
    bool FullReallocate() const { return fFullReallocate; }
    void SetFullReallocate(bool v) { fFullReallocate = v; }

    // --- rows and pixels
    std::uint8_t* GetScanline(int Row) const override;
    std::uint8_t* Scanline(int Row) const { return GetScanline(Row); }
    // The logical row that comes k-th in address order. Loops whose rows do
    // not depend on each other should visit rows this way: with the default
    // bottom-left origin, walking rows 0..H-1 goes down through memory, which
    // is markedly slower than going up.
    int StorageRow(int k) const
    {
        bool reversed = (fLocation == ieMemory && fFragments.empty()) == (fOrigin == ieboBOTTOMLEFT);
        return reversed ? fHeight - 1 - k : k;
    }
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
    void Fill(double Value);
    void Fill(TRGBA Value);
    // Fills the inclusive rectangle, clipped to the image, with a value as for Fill.
    void FillRect(int x1, int y1, int x2, int y2, double Value);

    // --- copying
    void Assign(TIEBaseBitmap& Source) override;
    void AssignEx(TIEBaseBitmap& Source, bool AssignParams);
    void AssignImage(TIEBaseBitmap& Source) override;
    // SourceRect: Left/Top inclusive, Right/Bottom exclusive.
    void AssignRect(TIEBitmap& Source, const TRect& SourceRect, bool AssignParams);
    bool CopyFromMemory(const void* SrcBuffer, int SrcWidth, int SrcHeight,
                        TIEPixelFormat SrcPixelFormat, TIEBitmapOrigin SrcOrigin,
                        std::int64_t SrcRowLen);
    void SwitchTo(TIEBitmap& Target);
    void Swap(TIEBitmap& Target);

    // --- alpha channel
    TIEBitmap* AlphaChannel();
    TIEBitmap* AlphaChannelOpt() const { return fAlphaChannel.get(); }
    virtual TIEBitmap* GetAlphaChannel() { return AlphaChannel(); }
    virtual TIEBitmap* GetAlphaChannelOpt() const { return AlphaChannelOpt(); }
    bool HasAlphaChannel(bool Validate = false);
    bool SyncFull();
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
    // Resamples Source into this buffer at the given size (same format).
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
    bool ObtainStorage(TIEBlock& spare);
    void ReleaseStorage();
    std::uint8_t* PhysicalRow(std::int64_t r) const;
    bool HasStorage() const;
    bool ObtainFragments();
    bool ObtainBitmapStorage();
    void DropBitmap();
    void RebuildBitmapScanlines();
    void UnMapAllRows() const;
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
    bool Reshape(int NewWidth, int NewHeight, int NewAlignment);
    void SetSize(int NewWidth, int NewHeight);
    // The old image lands at (dx, dy) of a new canvas filled with the background.
    void ResizeCanvas(int NewWidth, int NewHeight, int dx, int dy, double BackgroundValue,
                      int FillAlpha);
    void FillRows(int x1, int y1, int x2, int y2, const void* pattern, bool wholeRows);
    void CopyRowsFrom(TIEBitmap& Source, int rows);
    void CopyAttributesFrom(TIEBitmap& Source);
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
    std::vector<std::uint8_t*> fBitmapScanlines;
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
