#include "imaging/TIEBitmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/CheckedMath.h"
#include "base/IEErrors.h"
#include "imaging/IEColorConv.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/IEMemoryBlock.h"
#include "imaging/IEPixelOps.h"
#include "imaging/TIOParams.h"
#include "platform/IESystemInfo.h"

namespace {

// Fill values arrive as doubles; NaN or huge values must not reach an integer
// conversion (undefined behaviour), so they are truncated into a safe range.
std::int64_t truncValue(double v)
{
    if (!(v == v))
        return 0;
    constexpr double lim = 4611686018427387904.0; // 2^62
    if (v >= lim)
        return std::int64_t(lim);
    if (v <= -lim)
        return -std::int64_t(lim);
    return std::int64_t(v);
}

// Bytes of pixel data in a row, without the alignment padding.
std::int64_t pixelBytes(int width, int bitCount) { return (std::int64_t(width) * bitCount + 7) / 8; }

// One pixel of a fill value, encoded in the format.
struct PixelPattern {
    std::uint8_t bytes[8] = {};
    int size = 0;     // bytes per pixel; 0 for ie1g
    bool bit = false; // the ie1g value
    bool full = false;
};

PixelPattern patternFromRGB(TIEPixelFormat pf, TRGB rgb, std::uint8_t alpha)
{
    PixelPattern p;
    p.size = IEBitsPerPixel[pf] / 8;
    bool white = rgb.r == 255 && rgb.g == 255 && rgb.b == 255;
    std::uint8_t grey = IEGrayLevel(rgb);
    switch (pf) {
    case ie1g:
        p.bit = rgb.r || rgb.g || rgb.b;
        p.full = p.bit;
        break;
    case ie8p:
    case ie8g:
        p.bytes[0] = grey;
        p.full = grey == 255;
        break;
    case ie16g: {
        std::uint16_t w = std::uint16_t(grey * 257);
        std::memcpy(p.bytes, &w, 2);
        p.full = w == 65535;
        break;
    }
    case ie32f: {
        float f = grey / 255.0f;
        std::memcpy(p.bytes, &f, 4);
        p.full = f >= 1.0f;
        break;
    }
    case ie24RGB:
        std::memcpy(p.bytes, &rgb, 3);
        p.full = white;
        break;
    case ieCMYK: {
        TCMYK c = IERGB2CMYK(rgb);
        std::memcpy(p.bytes, &c, 4);
        p.full = white;
        break;
    }
    case ie48RGB: {
        TRGB48 w{std::uint16_t(rgb.r * 257), std::uint16_t(rgb.g * 257), std::uint16_t(rgb.b * 257)};
        std::memcpy(p.bytes, &w, 6);
        p.full = white;
        break;
    }
    case ieCIELab: {
        TCIELab l = IERGB2CIELab(rgb);
        std::memcpy(p.bytes, &l, 3);
        p.full = white;
        break;
    }
    case ie32RGB: {
        TRGBA c{rgb.b, rgb.g, rgb.r, alpha};
        std::memcpy(p.bytes, &c, 4);
        p.full = white;
        break;
    }
    case ieNull:
        break;
    }
    return p;
}

// The pixel that Fill(Value) writes: a number for grey formats, a platform
// colour for colour formats.
PixelPattern patternFromValue(TIEPixelFormat pf, double value)
{
    std::int64_t v = truncValue(value);
    PixelPattern p;
    p.size = IEBitsPerPixel[pf] / 8;
    switch (pf) {
    case ie1g:
        p.bit = v != 0;
        p.full = p.bit;
        break;
    case ie8p:
    case ie8g:
        p.bytes[0] = std::uint8_t(v);
        p.full = v == 255;
        break;
    case ie16g: {
        std::uint16_t w = std::uint16_t(v);
        std::memcpy(p.bytes, &w, 2);
        p.full = v == 65535;
        break;
    }
    case ie32f: {
        float f = float(value);
        std::memcpy(p.bytes, &f, 4);
        p.full = value >= 1.0;
        break;
    }
    case ieNull:
        break;
    default:
        return patternFromRGB(pf, TColor2TRGB(TColor(std::uint64_t(v))), 255);
    }
    return p;
}

// Copies count pixels from src pixel sx to dst pixel dx within two rows.
void copyPixels(std::uint8_t* dst, int dx, const std::uint8_t* src, int sx, int count, int bitCount)
{
    if (count <= 0)
        return;
    if (bitCount >= 8) {
        int bpp = bitCount / 8;
        std::memmove(dst + std::int64_t(dx) * bpp, src + std::int64_t(sx) * bpp, std::size_t(count) * bpp);
        return;
    }
    for (int i = 0; i < count; ++i)
        IESetBit(dst, std::int64_t(dx) + i, IEGetBit(src, std::int64_t(sx) + i));
}

// Writes the pattern to pixels x1..x2 (inclusive) of a row.
void fillPixels(std::uint8_t* row, int x1, int x2, const PixelPattern& p, int bitCount)
{
    if (bitCount == 1) {
        for (int x = x1; x <= x2; ++x)
            IESetBit(row, x, p.bit);
        return;
    }
    std::uint8_t* d = row + std::int64_t(x1) * p.size;
    int n = x2 - x1 + 1;
    if (p.size == 1) {
        std::memset(d, p.bytes[0], std::size_t(n));
        return;
    }
    // Double the filled run each step: few calls, all of them wide copies.
    std::memcpy(d, p.bytes, std::size_t(p.size));
    std::size_t total = std::size_t(n) * p.size, done = std::size_t(p.size);
    while (done < total) {
        std::size_t chunk = std::min(done, total - done);
        std::memcpy(d + done, d, chunk);
        done += chunk;
    }
}

// Repeats a pixel over total bytes (a whole number of pixels). The pattern is
// laid out once over a period of 16 pixels, a whole number of 16-byte
// stores, and the run is written from it in wide stores, front to back.
void fillRun(std::uint8_t* d, std::size_t total, const PixelPattern& p)
{
    alignas(16) std::uint8_t period[16 * 8];
    const std::size_t size = std::size_t(p.size), periodBytes = 16 * size;
    for (std::size_t i = 0; i < periodBytes; i += size)
        std::memcpy(period + i, p.bytes, size);
    std::size_t done = 0;
    for (; done + periodBytes <= total; done += periodBytes)
        for (std::size_t k = 0; k < periodBytes; k += 16)
            std::memcpy(d + done + k, period + k, 16);
    std::memcpy(d + done, period, total - done);
}

} // namespace

std::int64_t IEDefaultMinFileSize()
{
    const TIEGlobalSettings& s = IEGlobalSettings();
    if (s.DefMinFileSize >= 0)
        return s.DefMinFileSize;
    std::int64_t mem = IETotalPhysicalMemory();
    if (mem <= 0)
        return 33554432;
    return std::int64_t(double(mem) / 1.1);
}

// ---------------------------------------------------------------- lifecycle

TIEBitmap::TIEBitmap()
{
    fMinFileSize = IEDefaultMinFileSize();
    fModified = false;
}

TIEBitmap::TIEBitmap(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat,
                     double FillValue, int Alpha)
    : TIEBitmap()
{
    Allocate(ImageWidth, ImageHeight, ImagePixelFormat, FillValue, Alpha);
    fModified = false;
}

TIEBitmap::TIEBitmap(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha) : TIEBitmap()
{
    Allocate(ImageWidth, ImageHeight, FillColor, Alpha);
    fModified = false;
}

TIEBitmap::TIEBitmap(TIEBitmap& image) : TIEBitmap()
{
    Assign(image);
    fModified = false;
}

TIEBitmap::TIEBitmap(TIEBitmap& image, const TRect& Rect) : TIEBitmap()
{
    TRect r{Rect.Left, Rect.Top, int(std::min<std::int64_t>(std::int64_t(Rect.Right) + 1, INT32_MAX)),
            int(std::min<std::int64_t>(std::int64_t(Rect.Bottom) + 1, INT32_MAX))};
    AssignRect(image, r, true);
    fModified = false;
}

TIEBitmap::~TIEBitmap() { FreeImage(true); }

TIOParams& TIEBitmap::ParamsEx()
{
    if (!fIOParams)
        fIOParams = std::make_unique<TIOParams>(this);
    return *fIOParams;
}

std::unique_ptr<TIEBitmap> TIEBitmap::CreateAsAlphaChannel(int ImageWidth, int ImageHeight,
                                                           TIELocation ImageLocation)
{
    auto a = std::make_unique<TIEBitmap>();
    a->fIsAlpha = true;
    a->fLocation = ImageLocation == ieTBitmap ? ieMemory : ImageLocation;
    a->Allocate(ImageWidth, ImageHeight, ie8g, 255);
    a->fModified = false;
    return a;
}

// ---------------------------------------------------------------- storage

std::int64_t TIEBitmap::ComputeRowLen(int width, int bitCount, int alignment) const
{
    if (width <= 0 || bitCount <= 0)
        return 0;
    std::int64_t bits = std::int64_t(width) * bitCount;
    if (alignment == 32)
        return ((bits + 31) / 32) * 4;
    return ((bits + alignment - 1) / alignment) * (alignment / 8);
}

void TIEBitmap::SetupFormat(TIEPixelFormat pf)
{
    fPixelFormat = pf;
    fBitCount = IEBitsPerPixel[pf];
    fChannelCount = IEChannelsPerPixel[pf];
    fRowLen = ComputeRowLen(fWidth, fBitCount, fBitAlignment);
}

bool TIEBitmap::ObtainStorage(TIEBlock& spare)
{
    if (fWidth <= 0 || fHeight <= 0 || fPixelFormat == ieNull)
        return false;
    fResampled.reset();
    if (fPixelFormat == ie8p)
        fRGBPalette.resize(256, TRGB{0, 0, 0});
    SetupFormat(fPixelFormat);
    auto size = checked_mul(fRowLen, fHeight);
    if (!size || *size <= 0)
        return false;

    if (fLocation == ieFile && *size <= fMinFileSize)
        fLocation = ieMemory;
    else if (fLocation == ieMemory && *size > fMinFileSize)
        fLocation = ieFile;

    if (fLocation == ieFile) {
        if (fMemMap->AllocateFile(*size, "IMG", true)) {
            fFull = false;
            return true;
        }
        fLocation = ieMemory;
    }
    if (fLocation == ieMemory) {
        if (spare.block && spare.size == *size && spare.allocator == fMemoryAllocator) {
            fRealMemory = spare.block;
            spare.block = nullptr;
        } else {
            fRealMemory = IEAllocateBlock(*size, fMemoryAllocator);
        }
        if (fRealMemory) {
            fBlockSize = *size;
            fBlockAllocator = fMemoryAllocator;
            fMemory = IEAlignBlock(fRealMemory);
        } else if (!(IEGlobalSettings().AutoFragmentBitmap && ObtainFragments())) {
            if (!IEGlobalSettings().AutoLocateOnDisk)
                return false;
            fLocation = ieFile;
            if (!fMemMap->AllocateFile(*size, "IMG", true))
                return false;
        }
    } else if (fLocation == ieTBitmap) {
        if (!ObtainBitmapStorage())
            return false;
    }
    fFull = false;
    return true;
}

std::optional<TIEFragments> IEAllocateFragments(std::int64_t RowLen, int Height,
                                                const std::function<void*(std::int64_t)>& alloc,
                                                const std::function<void(void*)>& release)
{
    if (RowLen <= 0 || Height <= 0)
        return std::nullopt;
    for (int n = 4;; n *= 2) {
        int rows = int((std::int64_t(Height) + n - 1) / n);
        auto fragmentSize = checked_mul(RowLen, rows);
        if (!fragmentSize || (*fragmentSize < 10485760 && n > 4))
            return std::nullopt;
        TIEFragments f;
        f.RowsPerFragment = rows;
        int count = int((std::int64_t(Height) + rows - 1) / rows);
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            void* block = alloc(*fragmentSize);
            if (block)
                f.Blocks.push_back(block);
            else
                ok = false;
        }
        if (ok)
            return f;
        for (void* block : f.Blocks)
            release(block);
        if (std::int64_t(n) * 2 >= Height)
            return std::nullopt;
    }
}

bool TIEBitmap::ObtainFragments()
{
    // The fragments together must fit in memory like one block would.
    std::int64_t limit = IETotalPhysicalMemory();
    auto total = checked_mul(fRowLen, fHeight);
    if (!total || (limit > 0 && *total > limit))
        return false;
    auto f = IEAllocateFragments(
        fRowLen, fHeight, [](std::int64_t size) { return IEAllocateBlock(size, iemaSystem); },
        [](void* block) { IEFreeBlock(block, iemaSystem); });
    if (!f)
        return false;
    fFragmentBlocks = f->Blocks;
    fFragments.clear();
    for (void* block : fFragmentBlocks)
        fFragments.push_back(IEAlignBlock(block));
    fRowsPerFragment = f->RowsPerFragment;
    fFragmentsCount = int(fFragments.size());
    return true;
}

TPixelFormat IEPixelFormatToTBitmap(TIEPixelFormat pf)
{
    switch (pf) {
    case ie1g: return pf1bit;
    case ie8p:
    case ie8g:
    case ie16g: return pf8bit;
    case ie32RGB: return pf32bit;
    case ie32f: throw EIEException("ie32f pixel format not allowed when IEBitmap.Location=ieTBitmap");
    case ieCMYK: throw EIEException("ieCMYK pixel format not allowed when IEBitmap.Location=ieTBitmap");
    case ie48RGB: throw EIEException("ieRGB48 pixel format not allowed when IEBitmap.Location=ieTBitmap");
    case ieCIELab: throw EIEException("ieCIELab pixel format not allowed when IEBitmap.Location=ieTBitmap");
    default: return pf24bit;
    }
}


bool TIEBitmap::ObtainBitmapStorage()
{
    std::int64_t limit = IETotalPhysicalMemory();
    if (limit > 0 && limit < std::int64_t(fHeight) * fRowLen)
        return false;
    try {
        TPixelFormat pf = IEPixelFormatToTBitmap(fPixelFormat);
        if (fPixelFormat == ie16g)
            SetupFormat(ie8g);
        if (!fEncapsulatedFromTBitmap || !fBitmap) {
            fOwnedBitmap = std::make_unique<TBitmap>();
            fBitmap = fOwnedBitmap.get();
            fEncapsulatedFromTBitmap = false;
        }
        fBitmap->SetSize(1, 1);
        fBitmap->SetPixelFormat(pfDevice);
        fBitmap->SetPixelFormat(pf);
        if (!fBitmap->SetSize(fWidth, fHeight)) {
            DropBitmap();
            return false;
        }
        if (fPixelFormat == ie8g)
            fBitmap->SetColorTable(IEGreyRampPalette());
        fRowLen = fBitmap->RowLen();
        RebuildBitmapScanlines();
    } catch (const EIEException&) {
        DropBitmap();
        return false;
    }
    return true;
}

void TIEBitmap::DropBitmap()
{
    if (!fEncapsulatedFromTBitmap)
        fOwnedBitmap.reset();
    fBitmap = nullptr;
    fBitmapScanlines.clear();
    fBitmapGeneration = ~std::uint64_t(0);
}

void TIEBitmap::RebuildBitmapScanlines()
{
    fBitmapScanlines.clear();
    if (fBitmap)
        for (int y = 0; y < fBitmap->Height(); ++y)
            fBitmapScanlines.push_back(fBitmap->ScanLine(y));
    fBitmapGeneration = fBitmap ? fBitmap->Generation() : ~std::uint64_t(0);
}

void TIEBitmap::UnMapAllRows() const
{
    if (fWorkingMap) {
        fMemMap->UnMap(fWorkingMap);
        fWorkingMap = nullptr;
    }
    for (void* p : fScanlinesToUnMapPtr)
        fMemMap->UnMap(p);
    fScanlinesToUnMapPtr.clear();
    fScanlinesToUnMapRow.clear();
}

void TIEBitmap::ReleaseStorage()
{
    UnMapAllRows();
    fMemMap->DeAllocate();
    if (fRealMemory && !fEncapsulatedFromMemory)
        IEFreeBlock(fRealMemory, fBlockAllocator);
    fRealMemory = nullptr;
    fMemory = nullptr;
    if (!fEncapsulatedFromMemory)
        for (void* block : fFragmentBlocks)
            IEFreeBlock(block, iemaSystem);
    fFragmentBlocks.clear();
    fFragments.clear();
    fFragmentsCount = fRowsPerFragment = 0;
    DropBitmap();
}

bool TIEBitmap::HasStorage() const
{
    switch (fLocation) {
    case ieMemory: return fMemory || !fFragments.empty();
    case ieFile: return fMemMap->IsAllocated();
    case ieTBitmap: return fBitmap && !fBitmapScanlines.empty();
    }
    return false;
}

std::uint8_t* TIEBitmap::PhysicalRow(std::int64_t r) const
{
    if (!fFragments.empty())
        return fFragments[std::size_t(r / fRowsPerFragment)] + (r % fRowsPerFragment) * fRowLen;
    if (fLocation == ieTBitmap)
        return std::size_t(r) < fBitmapScanlines.size() ? fBitmapScanlines[std::size_t(r)] : nullptr;
    // A contiguous block holds the bottom row first.
    return fMemory + (std::int64_t(fHeight) - 1 - r) * fRowLen;
}

std::uint8_t* TIEBitmap::GetScanline(int Row) const
{
    if (fLocation == ieTBitmap)
        SyncWithBitmap();
    std::int64_t r = fOrigin == ieboTOPLEFT ? std::int64_t(fHeight) - 1 - Row : Row;
    if (fLocation == ieFile) {
        // Only the latest row of a file-backed buffer is mapped: the one
        // before is written back (when writable) and its address dies.
        if (fWorkingMap)
            fMemMap->UnMap(fWorkingMap);
        fWorkingMap = fMemMap->Map(r * fRowLen, fRowLen, fAccess);
        return static_cast<std::uint8_t*>(fWorkingMap);
    }
    return PhysicalRow(r);
}

std::uint8_t* TIEBitmap::GetRow(int Row)
{
    if (fLocation != ieFile)
        return GetScanline(Row);
    std::int64_t r = fOrigin == ieboTOPLEFT ? std::int64_t(fHeight) - 1 - Row : Row;
    void* p = fMemMap->Map(r * fRowLen, fRowLen, fAccess);
    if (p) {
        fScanlinesToUnMapPtr.push_back(p);
        fScanlinesToUnMapRow.push_back(Row);
    }
    return static_cast<std::uint8_t*>(p);
}

void TIEBitmap::FreeRow(int Row)
{
    for (std::size_t i = 0; i < fScanlinesToUnMapRow.size(); ++i)
        if (fScanlinesToUnMapRow[i] == Row) {
            fMemMap->UnMap(fScanlinesToUnMapPtr[i]);
            fScanlinesToUnMapPtr.erase(fScanlinesToUnMapPtr.begin() + std::ptrdiff_t(i));
            fScanlinesToUnMapRow.erase(fScanlinesToUnMapRow.begin() + std::ptrdiff_t(i));
            return;
        }
}

std::uint8_t* TIEBitmap::GetSegment(int Row, int Col, int) const
{
    return GetScanline(Row) + std::int64_t(Col) * (fBitCount / 8);
}

std::uint8_t* TIEBitmap::Memory() const
{
    if (fLocation == ieTBitmap)
        return fBitmapScanlines.empty() ? nullptr : fBitmapScanlines.back();
    return fMemory;
}

// ---------------------------------------------------------------- bitmap location

void TIEBitmap::SyncWithBitmap() const
{
    // Outside code may change the bitmap directly; the buffer's fields follow
    // it. The generation number makes the common case (nothing changed) a
    // single comparison. The buffer is never a const object when it holds a
    // bitmap (only non-const calls put it there), so the cast is sound.
    if (fBitmap && (fBitmap->Generation() != fBitmapGeneration ||
                    (!fBitmapScanlines.empty() && fBitmapScanlines[0] != fBitmap->ScanLine(0))))
        const_cast<TIEBitmap*>(this)->UpdateFromTBitmap();
}

TIEPixelFormat TIEBitmap::DeriveBitmapFormat(bool greyIsGrey) const
{
    switch (fBitmap->BitsPerPixel()) {
    case 1: return ie1g;
    case 8: {
        if (greyIsGrey) {
            std::vector<TRGB> ramp = IEGreyRampPalette();
            if (fIsAlpha || fBitmap->ColorTable() == ramp)
                return ie8g;
        }
        return ie8p;
    }
    case 32: return ie32RGB;
    default: return ie24RGB;
    }
}

void TIEBitmap::UpdateFromTBitmap()
{
    if (!fBitmap)
        return;
    // Depths this buffer cannot describe (device, 4, 15 and 16 bits) become
    // 24 bits first, so that the fields always match the real rows.
    int bits = fBitmap->BitsPerPixel();
    if (fBitmap->PixelFormat() == pfDevice || (bits != 1 && bits != 8 && bits != 24 && bits != 32))
        fBitmap->SetPixelFormat(pf24bit);
    TIEPixelFormat pf = DeriveBitmapFormat(true);
    if (fBitmap->Width() != fWidth || fBitmap->Height() != fHeight || pf != fPixelFormat ||
        fBitmap->RowLen() != fRowLen) {
        fWidth = fBitmap->Width();
        fHeight = fBitmap->Height();
        fPixelFormat = pf;
        fBitCount = IEBitsPerPixel[pf];
        fChannelCount = IEChannelsPerPixel[pf];
        fRowLen = fBitmap->RowLen();
        fAlphaLocation = iaAlphaChannel;
        if (fAlphaChannel && (fAlphaChannel->fWidth != fWidth || fAlphaChannel->fHeight != fHeight)) {
            fAlphaChannel->SetFullReallocate(true);
            fAlphaChannel->Allocate(fWidth, fHeight, ie8g);
        }
    }
    RebuildBitmapScanlines();
    if (fPixelFormat == ie8p) {
        fRGBPalette = fBitmap->ColorTable();
        fRGBPalette.resize(256, TRGB{0, 0, 0});
    }
}

void TIEBitmap::PushPaletteToBitmap()
{
    if (fLocation != ieTBitmap || !fBitmap || fRGBPalette.empty() || fBitmap->BitsPerPixel() > 8)
        return;
    fBitmap->SetLogicalPalette(fRGBPalette);
    fBitmap->SetColorTable(fRGBPalette);
    RebuildBitmapScanlines();
    Changed();
}

void TIEBitmap::EncapsulateTBitmap(TBitmap* obj, bool DoFreeImage)
{
    if (DoFreeImage)
        FreeImage(true);
    if (!obj)
        return;
    if (obj == fBitmap && obj->Width() == fWidth && obj->Height() == fHeight) {
        int bits = obj->BitsPerPixel();
        if ((bits == 1 || bits == 8 || bits == 24 || bits == 32) && DeriveBitmapFormat(false) == fPixelFormat)
            return;
    }
    if (obj != fBitmap) {
        TBitmap* keep = fBitmap;
        fBitmap = nullptr;
        ReleaseStorage();
        fBitmap = keep;
        fOwnedBitmap.reset();
    }
    fBitmap = obj;
    // Depths the buffer cannot describe would leave the fields claiming rows
    // the bitmap does not have, so the bitmap is brought to 24 bits first.
    int bits = obj->BitsPerPixel();
    if (obj->PixelFormat() == pfDevice || (bits != 1 && bits != 8 && bits != 24 && bits != 32))
        obj->SetPixelFormat(pf24bit);
    fWidth = obj->Width();
    fHeight = obj->Height();
    TIEPixelFormat pf = DeriveBitmapFormat(false);
    if (pf == ie8p) {
        fRGBPalette = obj->ColorTable();
        fRGBPalette.resize(256, TRGB{0, 0, 0});
    }
    fPixelFormat = pf;
    fBitCount = IEBitsPerPixel[pf];
    fChannelCount = IEChannelsPerPixel[pf];
    fRowLen = obj->RowLen();
    fLocation = ieTBitmap;
    fEncapsulatedFromTBitmap = true;
    RebuildBitmapScanlines();
}

void TIEBitmap::EncapsulateMemory(void* mem, int bmpWidth, int bmpHeight, TIEPixelFormat bmpPixelFormat,
                                  bool DoFreeImage, TIEBitmapOrigin Origin)
{
    // Owned pixels are always released first: wrapping over them would lose
    // them. DoFreeImage decides whether the alpha channel goes too.
    if (DoFreeImage)
        FreeImage(true);
    if (!mem || bmpWidth <= 0 || bmpHeight <= 0 || bmpPixelFormat == ieNull ||
        bmpPixelFormat >= IEPixelFormatCount)
        return;
    ReleaseStorage();
    fWidth = bmpWidth;
    fHeight = bmpHeight;
    SetupFormat(bmpPixelFormat);
    fLocation = ieMemory;
    fEncapsulatedFromMemory = true;
    fRealMemory = mem;
    fMemory = static_cast<std::uint8_t*>(mem);
    fBlockSize = fRowLen * fHeight;
    fOrigin = Origin;
    if (bmpPixelFormat == ie8p)
        fRGBPalette.resize(256, TRGB{0, 0, 0});
}

void TIEBitmap::EncapsulateFragmentedMemory(int fragmentsCount, int rowsPerFragment, std::uint8_t* const* fragments,
                                            int bmpWidth, int bmpHeight, TIEPixelFormat bmpPixelFormat,
                                            bool DoFreeImage, TIEBitmapOrigin Origin)
{
    if (DoFreeImage)
        FreeImage(true);
    // The fragments must cover every row, or a row address would point
    // outside them.
    if (!fragments || fragmentsCount <= 0 || rowsPerFragment <= 0 || bmpWidth <= 0 || bmpHeight <= 0 ||
        bmpPixelFormat == ieNull || bmpPixelFormat >= IEPixelFormatCount ||
        std::int64_t(fragmentsCount) * rowsPerFragment < bmpHeight)
        return;
    ReleaseStorage();
    fWidth = bmpWidth;
    fHeight = bmpHeight;
    SetupFormat(bmpPixelFormat);
    fLocation = ieMemory;
    fEncapsulatedFromMemory = true;
    fFragments.assign(fragments, fragments + fragmentsCount);
    fFragmentsCount = fragmentsCount;
    fRowsPerFragment = rowsPerFragment;
    fOrigin = Origin;
    if (bmpPixelFormat == ie8p)
        fRGBPalette.resize(256, TRGB{0, 0, 0});
}

TBitmap* TIEBitmap::VclBitmap()
{
    SetLocation(ieTBitmap);
    AdjustCanvasOrientation();
    if (!fBitmap) {
        fOwnedBitmap = std::make_unique<TBitmap>();
        fBitmap = fOwnedBitmap.get();
        RebuildBitmapScanlines();
    }
    return fBitmap;
}

TCanvas* TIEBitmap::Canvas()
{
    if (fLocation == ieMemory || fLocation == ieFile) {
        if (fPixelFormat == ieNull)
            fPixelFormat = ie24RGB;
        SetLocation(ieTBitmap);
        if (!fBitmap) {
            fOwnedBitmap = std::make_unique<TBitmap>();
            fBitmap = fOwnedBitmap.get();
            RebuildBitmapScanlines();
        }
    }
    AdjustCanvasOrientation();
    return fBitmap ? &fBitmap->Canvas() : nullptr;
}

void TIEBitmap::AdjustCanvasOrientation()
{
    if (fBitmap) {
        TCanvas& c = fBitmap->Canvas();
        if (fOrigin == ieboTOPLEFT) {
            c.SetAdvancedMode(true);
            c.SetWorldTransform(1, 0, 0, -1, 0, fHeight - 1);
        } else {
            c.ResetWorldTransform();
        }
    }
    Changed();
}

void TIEBitmap::SetLocation(TIELocation Value)
{
    if (Value == fLocation)
        return;
    if (!HasStorage()) {
        fLocation = Value;
        return;
    }
    fFullReallocate = true;
    // The image moves aside; this buffer keeps its alpha channel, events and
    // attributes, gets storage in the new place and takes the rows back.
    TIEBitmap tmp;
    tmp.SwapStorage(*this);
    fOrigin = tmp.fOrigin;
    fBitAlignment = tmp.fBitAlignment;
    fLocation = Value;
    std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);
    bool ok = Allocate(tmp.fWidth, tmp.fHeight, tmp.fPixelFormat);
    if (ok && fLocation == tmp.fLocation) {
        // The size rules sent the image back where it was: keep it as it is.
        FreeImage(false);
        SwapStorage(tmp);
    } else if (ok) {
        if (tmp.fPixelFormat == ie16g && fPixelFormat == ie8g) {
            // The bitmap location holds 16-bit grey as 8-bit grey: the high bytes.
            for (int y = 0; y < fHeight; ++y) {
                const std::uint8_t* s = tmp.Scanline(y);
                std::uint8_t* d = Scanline(y);
                for (int x = 0; x < fWidth; ++x)
                    d[x] = s[std::int64_t(x) * 2 + 1];
            }
        } else {
            CopyRowsFrom(tmp, fHeight);
        }
        if (!tmp.fRGBPalette.empty()) {
            fRGBPalette = tmp.fRGBPalette;
            PushPaletteToBitmap();
        }
    }
    if (ok)
        fAlphaChannel = std::move(alpha);
    Changed();
}

// ---------------------------------------------------------------- allocation

bool TIEBitmap::Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat,
                         double FillValue, int Alpha)
{
    // A value outside the enumeration (a cast from file data) indexes no table.
    if (ImagePixelFormat >= IEPixelFormatCount)
        ImagePixelFormat = ieNull;
    if (!fFullReallocate && ImageWidth == fWidth && ImageHeight == fHeight &&
        ImagePixelFormat == fPixelFormat && FillValue == -1 && Alpha == 255 && HasStorage()) {
        Changed();
        return true;
    }
    // An owned memory block of exactly the needed size is reused instead of
    // being returned and requested again: copies into a buffer of the same
    // size then cost no page faults. Its old content counts as undefined. A
    // block that will not fit is freed first, so two never coexist.
    TIEBlock spare;
    auto needed = checked_mul(ComputeRowLen(ImageWidth, IEBitsPerPixel[ImagePixelFormat],
                                            fBitAlignment),
                              std::max(ImageHeight, 0));
    if (fRealMemory && !fEncapsulatedFromMemory && fLocation == ieMemory && needed &&
        *needed == fBlockSize) {
        spare = TIEBlock{fRealMemory, fBlockSize, fBlockAllocator};
        fRealMemory = nullptr;
        fMemory = nullptr;
    }
    // A wrapped bitmap stays: its pixels belong to its owner, who gets it
    // back resized.
    TBitmap* wrapped = fEncapsulatedFromTBitmap ? fBitmap : nullptr;
    FreeImage(true);
    if (wrapped) {
        fBitmap = wrapped;
        fEncapsulatedFromTBitmap = true;
    }
    fWidth = ImageWidth;
    fHeight = ImageHeight;
    fPixelFormat = ImagePixelFormat;
    bool ok = ObtainStorage(spare);
    if (spare.block)
        IEFreeBlock(spare.block, spare.allocator);
    if (!ok) {
        ReleaseStorage();
        fWidth = fHeight = 0;
        fRowLen = 0;
        fRGBPalette.clear();
    }
    fFullReallocate = false;
    if (ok) {
        if (FillValue == FillTransparent) {
            Fill(16777215);
            if (!fIsAlpha)
                AlphaChannel()->Fill(0);
        } else if (FillValue != -1) {
            Fill(FillValue);
        }
        if (Alpha < 255 && !fIsAlpha)
            AlphaChannel()->Fill(Alpha);
    }
    Changed();
    return ok;
}

bool TIEBitmap::Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha)
{
    return Allocate(ImageWidth, ImageHeight, ie24RGB, double(FillColor), Alpha);
}

void TIEBitmap::FreeImage(bool freeAlpha)
{
    ReleaseStorage();
    fRGBPalette.clear();
    fResampled.reset();
    if (freeAlpha)
        fAlphaChannel.reset();
    fWidth = fHeight = 0;
    fBitCount = fChannelCount = 0;
    fRowLen = 0;
    fEncapsulatedFromMemory = fEncapsulatedFromTBitmap = false;
}

void TIEBitmap::Clear()
{
    if (HasStorage())
        FreeImage(true);
    fWidth = fHeight = 0;
    Changed();
}

void TIEBitmap::SetMemoryAllocator(TIEMemoryAllocator Value)
{
    FreeImage(true);
    fMemoryAllocator = Value;
}

// Rebuilds the storage at a new size or alignment, keeping the overlapping
// top-left part of the rows and the palette; the alpha channel is left alone.
// On failure the buffer is left 0 x 0.
bool TIEBitmap::Reshape(int NewWidth, int NewHeight, int NewAlignment)
{
    TIEBitmap tmp;
    tmp.fLocation = fLocation;
    tmp.fMemoryAllocator = fMemoryAllocator;
    tmp.fBitAlignment = NewAlignment;
    tmp.fOrigin = fOrigin;
    tmp.fMinFileSize = fMinFileSize;
    if (!tmp.Allocate(NewWidth, NewHeight, fPixelFormat)) {
        FreeImage(true);
        return false;
    }
    int rows = std::min(fHeight, NewHeight);
    std::size_t bytes = std::size_t(std::min(fRowLen, tmp.fRowLen));
    for (int y = 0; y < rows; ++y)
        std::memcpy(tmp.Scanline(y), Scanline(y), bytes);
    tmp.fRGBPalette = fRGBPalette;
    SwapStorage(tmp);
    fFull = false;
    return true;
}

void TIEBitmap::SetSize(int NewWidth, int NewHeight)
{
    if (NewWidth == fWidth && NewHeight == fHeight)
        return;
    // A negative size has no meaning; it is taken as 0.
    NewWidth = std::max(NewWidth, 0);
    NewHeight = std::max(NewHeight, 0);
    if (fAlphaChannel)
        fAlphaChannel->SetSize(NewWidth, NewHeight);
    if (fLocation == ieTBitmap) {
        // The bitmap keeps its content when resized; the fields follow it.
        if (!fBitmap) {
            fOwnedBitmap = std::make_unique<TBitmap>();
            fBitmap = fOwnedBitmap.get();
            try {
                fBitmap->SetPixelFormat(fPixelFormat == ieNull ? pfDevice : IEPixelFormatToTBitmap(fPixelFormat));
            } catch (const EIEException&) {
                fBitmap->SetPixelFormat(pf24bit);
            }
        }
        TIEPixelFormat keep = fPixelFormat;
        fBitmap->SetSize(NewWidth, NewHeight);
        if (keep == ie8g && fBitmap->BitsPerPixel() == 8)
            fBitmap->SetColorTable(IEGreyRampPalette());
        UpdateFromTBitmap();
    } else if (HasStorage())
        Reshape(NewWidth, NewHeight, fBitAlignment);
    else {
        fWidth = NewWidth;
        fHeight = NewHeight;
    }
    Changed();
}

void TIEBitmap::SetWidth(int Value) { SetSize(Value, fHeight); }

void TIEBitmap::SetHeight(int Value) { SetSize(fWidth, Value); }

void TIEBitmap::SetBitAlignment(int Value)
{
    // Rows are whole bytes; an alignment that is not a positive multiple of
    // 8 bits would give a zero or fractional row length.
    if (Value <= 0 || Value % 8 != 0)
        return;
    if (HasStorage() && fLocation == ieMemory && Value != fBitAlignment)
        Reshape(fWidth, fHeight, Value);
    fBitAlignment = Value;
    Changed();
}

void TIEBitmap::SetOrigin(TIEBitmapOrigin Value)
{
    if (Value == fOrigin)
        return;
    if (HasStorage() && fHeight > 1) {
        // Swapping logical rows y and H-1-y flips the storage just the same;
        // GetRow keeps both rows valid at once in every location.
        std::vector<std::uint8_t> tmp(static_cast<std::size_t>(fRowLen));
        for (int top = 0, bottom = fHeight - 1; top < bottom; ++top, --bottom) {
            std::uint8_t* a = GetRow(top);
            std::uint8_t* b = GetRow(bottom);
            if (a && b) {
                std::memcpy(tmp.data(), a, tmp.size());
                std::memcpy(a, b, tmp.size());
                std::memcpy(b, tmp.data(), tmp.size());
            }
            FreeRow(top);
            FreeRow(bottom);
        }
    }
    fOrigin = Value;
    if (fAlphaChannel)
        fAlphaChannel->SetOrigin(Value);
    Changed();
}

// ---------------------------------------------------------------- canvas resize

void TIEBitmap::ResizeCanvas(int NewWidth, int NewHeight, int dx, int dy, double BackgroundValue,
                             int FillAlpha)
{
    if (BackgroundValue == FillTransparent) {
        FillAlpha = 0;
        BackgroundValue = 16777215;
    }
    bool grows = NewWidth > fWidth || NewHeight > fHeight || dx > 0 || dy > 0;
    if (grows && FillAlpha < 255 && !fIsAlpha)
        AlphaChannel();
    if (fAlphaChannel) {
        bool wasFull = fAlphaChannel->fFull;
        fAlphaChannel->ResizeCanvas(NewWidth, NewHeight, dx, dy, FillAlpha, 255);
        fAlphaChannel->fFull = wasFull && !(grows && FillAlpha < 255);
    }

    TIEBitmap tmp;
    tmp.fLocation = fLocation;
    tmp.fMemoryAllocator = fMemoryAllocator;
    tmp.fBitAlignment = fBitAlignment;
    tmp.fOrigin = fOrigin;
    tmp.fMinFileSize = fMinFileSize;
    if (!tmp.Allocate(NewWidth, NewHeight, fPixelFormat)) {
        FreeImage(true);
        Changed();
        return;
    }
    tmp.Fill(BackgroundValue);
    // Source columns [sx0, sx0 + n) land at [sx0 + dx, ...).
    int sx0 = std::max(0, -dx);
    int n = std::min(fWidth, NewWidth - dx) - sx0;
    for (int y = 0; y < fHeight; ++y) {
        int ty = y + dy;
        if (ty < 0 || ty >= NewHeight)
            continue;
        copyPixels(tmp.Scanline(ty), sx0 + dx, Scanline(y), sx0, n, fBitCount);
    }
    tmp.fRGBPalette = fRGBPalette;
    SwapStorage(tmp);
    fFull = false;
    Changed();
}

void TIEBitmap::Resize(int NewWidth, int NewHeight, double BackgroundValue, int FillAlpha,
                       TIEHAlign HorizAlign, TIEVAlign VertAlign)
{
    if (NewWidth < 0 || NewHeight < 0)
        throw EIEException("Invalid size");
    if (NewWidth == fWidth && NewHeight == fHeight)
        return;
    auto offset = [](int oldSize, int newSize, int align) {
        switch (align) {
        case 1: return (newSize - oldSize) / 2; // integer division rounds toward zero
        case 2: return newSize - oldSize;
        default: return 0;
        }
    };
    if (!HasStorage()) {
        if (fPixelFormat != ieNull)
            Allocate(NewWidth, NewHeight, fPixelFormat, BackgroundValue, FillAlpha);
        return;
    }
    ResizeCanvas(NewWidth, NewHeight, offset(fWidth, NewWidth, HorizAlign),
                 offset(fHeight, NewHeight, VertAlign), BackgroundValue, FillAlpha);
}

void TIEBitmap::Resize(int AddLeft, int AddTop, int AddRight, int AddBottom, double BackgroundValue,
                       int FillAlpha)
{
    std::int64_t nw = std::int64_t(fWidth) + AddLeft + AddRight;
    std::int64_t nh = std::int64_t(fHeight) + AddTop + AddBottom;
    if (nw < 0 || nh < 0 || nw > INT32_MAX || nh > INT32_MAX)
        throw EIEException("Invalid size");
    if (nw == fWidth && nh == fHeight && AddLeft == 0 && AddTop == 0)
        return;
    if (!HasStorage() || -std::int64_t(AddLeft) >= fWidth || -std::int64_t(AddTop) >= fHeight) {
        if (fPixelFormat == ieNull)
            return;
        FreeImage(true);
        fFullReallocate = true;
        Allocate(int(nw), int(nh), fPixelFormat, BackgroundValue, FillAlpha);
        return;
    }
    ResizeCanvas(int(nw), int(nh), AddLeft, AddTop, BackgroundValue, FillAlpha);
}

// ---------------------------------------------------------------- pixels

bool TIEBitmap::Pixels_ie1g(int x, int y) const { return IEGetBit(Scanline(y), x); }

void TIEBitmap::SetPixels_ie1g(int x, int y, bool v)
{
    IESetBit(Scanline(y), x, v);
    if (!v)
        fFull = false;
}

std::uint8_t TIEBitmap::Pixels_ie8(int x, int y) const { return Scanline(y)[x]; }

void TIEBitmap::SetPixels_ie8(int x, int y, std::uint8_t v)
{
    Scanline(y)[x] = v;
    if (v != 255)
        fFull = false;
}

std::uint16_t TIEBitmap::Pixels_ie16g(int x, int y) const { return IELoadPixel<std::uint16_t>(Scanline(y), x); }

void TIEBitmap::SetPixels_ie16g(int x, int y, std::uint16_t v)
{
    IEStorePixel(Scanline(y), x, v);
    if (v != 65535)
        fFull = false;
}

TRGB TIEBitmap::Pixels_ie24RGB(int x, int y) const { return IELoadPixel<TRGB>(Scanline(y), x); }

void TIEBitmap::SetPixels_ie24RGB(int x, int y, TRGB v)
{
    IEStorePixel(Scanline(y), x, v);
    if (!(v.r == 255 && v.g == 255 && v.b == 255))
        fFull = false;
}

TRGBA TIEBitmap::Pixels_ie32RGB(int x, int y) const { return IELoadPixel<TRGBA>(Scanline(y), x); }

void TIEBitmap::SetPixels_ie32RGB(int x, int y, TRGBA v)
{
    IEStorePixel(Scanline(y), x, v);
    if (!(v.r == 255 && v.g == 255 && v.b == 255))
        fFull = false;
}

float TIEBitmap::Pixels_ie32f(int x, int y) const { return IELoadPixel<float>(Scanline(y), x); }

void TIEBitmap::SetPixels_ie32f(int x, int y, float v)
{
    IEStorePixel(Scanline(y), x, v);
    if (!(v >= 1.0f))
        fFull = false;
}

TCMYK TIEBitmap::Pixels_ieCMYK(int x, int y) const { return IELoadPixel<TCMYK>(Scanline(y), x); }

void TIEBitmap::SetPixels_ieCMYK(int x, int y, TCMYK v) { IEStorePixel(Scanline(y), x, v); }

TCIELab TIEBitmap::Pixels_ieCIELab(int x, int y) const { return IELoadPixel<TCIELab>(Scanline(y), x); }

void TIEBitmap::SetPixels_ieCIELab(int x, int y, TCIELab v) { IEStorePixel(Scanline(y), x, v); }

TRGB48 TIEBitmap::Pixels_ie48RGB(int x, int y) const { return IELoadPixel<TRGB48>(Scanline(y), x); }

void TIEBitmap::SetPixels_ie48RGB(int x, int y, TRGB48 v)
{
    IEStorePixel(Scanline(y), x, v);
    if (!(v.r == 65535 && v.g == 65535 && v.b == 65535))
        fFull = false;
}

TRGB* TIEBitmap::PPixels_ie24RGB(int x, int y) const
{
    return reinterpret_cast<TRGB*>(Scanline(y) + std::int64_t(x) * 3);
}

TRGBA* TIEBitmap::PPixels_ie32RGB(int x, int y) const
{
    return reinterpret_cast<TRGBA*>(Scanline(y) + std::int64_t(x) * 4);
}

TRGB48* TIEBitmap::PPixels_ie48RGB(int x, int y) const
{
    return reinterpret_cast<TRGB48*>(Scanline(y) + std::int64_t(x) * 6);
}

TRGB TIEBitmap::Pixels(int x, int y) const
{
    const std::uint8_t* row = HasStorage() ? Scanline(y) : nullptr;
    if (!row)
        return TRGB{0, 0, 0};
    switch (fPixelFormat) {
    case ie1g: {
        std::uint8_t v = IEGetBit(row, x) ? 255 : 0;
        return TRGB{v, v, v};
    }
    case ie8p: {
        std::uint8_t i = row[x];
        return i < fRGBPalette.size() ? fRGBPalette[i] : TRGB{0, 0, 0};
    }
    case ie8g:
        return TRGB{row[x], row[x], row[x]};
    case ie16g: {
        std::uint8_t v = std::uint8_t(IELoadPixel<std::uint16_t>(row, x) >> 8);
        return TRGB{v, v, v};
    }
    case ie24RGB:
        return IELoadPixel<TRGB>(row, x);
    case ie32f: {
        // Values outside 0..1 (and NaN) are clamped so the byte is defined.
        float f = IELoadPixel<float>(row, x);
        float s = f * 255.0f;
        std::uint8_t v = !(s > 0) ? 0 : s >= 255.0f ? 255 : std::uint8_t(s);
        return TRGB{v, v, v};
    }
    case ieCMYK:
        return IECMYK2RGB(IELoadPixel<TCMYK>(row, x));
    case ie48RGB: {
        TRGB48 w = IELoadPixel<TRGB48>(row, x);
        return TRGB{std::uint8_t(w.b >> 8), std::uint8_t(w.g >> 8), std::uint8_t(w.r >> 8)};
    }
    case ieCIELab:
        return IECIELab2RGB(IELoadPixel<TCIELab>(row, x));
    case ie32RGB: {
        TRGBA c = IELoadPixel<TRGBA>(row, x);
        return TRGB{c.b, c.g, c.r};
    }
    case ieNull:
        break;
    }
    return TRGB{0, 0, 0};
}

void TIEBitmap::SetPixels(int x, int y, TRGB v)
{
    if (fPixelFormat == ie8p || fPixelFormat == ieNull || !HasStorage())
        return;
    PixelPattern p = patternFromRGB(fPixelFormat, v, 255);
    std::uint8_t* row = Scanline(y);
    if (fPixelFormat == ie1g)
        IESetBit(row, x, p.bit);
    else
        std::memcpy(row + std::int64_t(x) * p.size, p.bytes, std::size_t(p.size));
    if (!p.full)
        fFull = false;
}

int TIEBitmap::Alpha(int x, int y)
{
    if (fIsAlpha)
        return Pixels_ie8(x, y);
    if (fAlphaLocation == iaRGBA && fPixelFormat == ie32RGB)
        return Scanline(y)[std::int64_t(x) * 4 + 3];
    return AlphaChannel()->Pixels_ie8(x, y);
}

void TIEBitmap::SetAlpha(int x, int y, int v)
{
    std::uint8_t b = std::uint8_t(v);
    if (fIsAlpha) {
        SetPixels_ie8(x, y, b);
    } else if (fAlphaLocation == iaRGBA && fPixelFormat == ie32RGB) {
        Scanline(y)[std::int64_t(x) * 4 + 3] = b;
        if (b != 255)
            fFull = false;
    } else {
        AlphaChannel()->SetPixels_ie8(x, y, b);
    }
    Changed();
}

// ---------------------------------------------------------------- palette

TRGB TIEBitmap::GetPalette(int index) const
{
    if (index < 0 || std::size_t(index) >= fRGBPalette.size())
        return TRGB{0, 0, 0};
    return fRGBPalette[std::size_t(index)];
}

void TIEBitmap::SetPalette(int index, TRGB Value)
{
    if (index < 0 || std::size_t(index) >= fRGBPalette.size())
        return;
    fRGBPalette[std::size_t(index)] = Value;
    PushPaletteToBitmap();
    Changed();
}

void TIEBitmap::CopyPaletteTo(TIEBaseBitmap& DestBase)
{
    auto* Dest = dynamic_cast<TIEBitmap*>(&DestBase);
    if (!Dest || Dest == this)
        return;
    Dest->fRGBPalette.clear();
    Dest->fPaletteUsed = 256;
    if (!fRGBPalette.empty()) {
        Dest->fRGBPalette = fRGBPalette;
        Dest->fPaletteUsed = fPaletteUsed;
        Dest->PushPaletteToBitmap();
    }
}

bool TIEBitmap::IsPaletteNull() const
{
    return std::all_of(fRGBPalette.begin(), fRGBPalette.end(),
                       [](TRGB c) { return c.r == 0 && c.g == 0 && c.b == 0; });
}

// ---------------------------------------------------------------- fill

void TIEBitmap::FillRows(int x1, int y1, int x2, int y2, const void* patternPtr, bool wholeRows)
{
    const PixelPattern& p = *static_cast<const PixelPattern*>(patternPtr);
    // Whole rows are written without being read; a partial row must be read
    // first or its other pixels would be lost in a file-backed buffer.
    TIEDataAccess saved = fAccess;
    if (wholeRows)
        SetAccess(TIEDataAccess{iedWrite});
    const bool byteFormat = fPixelFormat == ie1g || p.size == 1;
    const std::size_t n = std::size_t(pixelBytes(fWidth, fBitCount));
    if (wholeRows && IsContiguous()) {
        // Every row gets the same bytes, so the block is filled in address
        // order (walking rows downwards in memory is markedly slower), and
        // as one run where rows have no padding to skip.
        if (byteFormat) {
            // Byte formats are filled over the whole row, padding included.
            std::uint8_t byte = fPixelFormat == ie1g ? (p.bit ? 0xFF : 0x00) : p.bytes[0];
            std::memset(fMemory, byte, std::size_t(fRowLen) * std::size_t(fHeight));
        } else if (std::int64_t(n) == fRowLen) {
            fillRun(fMemory, n * std::size_t(fHeight), p);
        } else {
            for (int k = 0; k < fHeight; ++k)
                fillRun(fMemory + std::int64_t(k) * fRowLen, n, p);
        }
    } else if (wholeRows) {
        for (int y = y1; y <= y2; ++y) {
            if (byteFormat)
                std::memset(Scanline(y), fPixelFormat == ie1g ? (p.bit ? 0xFF : 0x00) : p.bytes[0],
                            std::size_t(fRowLen));
            else
                fillRun(Scanline(y), n, p);
        }
    } else {
        for (int y = y1; y <= y2; ++y)
            fillPixels(Scanline(y), x1, x2, p, fBitCount);
    }
    SetAccess(saved);
}

void TIEBitmap::Fill(double Value)
{
    if (!HasStorage() || IsEmpty())
        return;
    PixelPattern p = patternFromValue(fPixelFormat, Value);
    FillRows(0, 0, fWidth - 1, fHeight - 1, &p, true);
    fFull = p.full;
    Changed();
}

void TIEBitmap::Fill(TRGBA Value)
{
    if (!HasStorage() || IsEmpty())
        return;
    PixelPattern p;
    if (fPixelFormat == ie8p) {
        // A palette image has no colour of its own: use the nearest entry.
        int best = 0, bestDist = INT32_MAX;
        for (std::size_t i = 0; i < fRGBPalette.size(); ++i) {
            const TRGB& c = fRGBPalette[i];
            int d = (c.r - Value.r) * (c.r - Value.r) + (c.g - Value.g) * (c.g - Value.g) +
                    (c.b - Value.b) * (c.b - Value.b);
            if (d < bestDist) {
                bestDist = d;
                best = int(i);
            }
        }
        p.size = 1;
        p.bytes[0] = std::uint8_t(best);
    } else {
        p = patternFromRGB(fPixelFormat, TRGB{Value.b, Value.g, Value.r}, Value.a);
    }
    FillRows(0, 0, fWidth - 1, fHeight - 1, &p, true);
    fFull = p.full;
    Changed();
}

void TIEBitmap::FillRect(int x1, int y1, int x2, int y2, double Value)
{
    if (!HasStorage() || IsEmpty())
        return;
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, fWidth - 1);
    y2 = std::min(y2, fHeight - 1);
    if (x1 > x2 || y1 > y2)
        return;
    PixelPattern p = patternFromValue(fPixelFormat, Value);
    FillRows(x1, y1, x2, y2, &p, false);
    if (!p.full)
        fFull = false;
    Changed();
}

// ---------------------------------------------------------------- copying

void TIEBitmap::CopyRowsFrom(TIEBitmap& Source, int rows)
{
    TIEDataAccess savedSrc = Source.fAccess, savedDst = fAccess;
    Source.SetAccess(TIEDataAccess{iedRead});
    SetAccess(TIEDataAccess{iedWrite});
    std::size_t bytes = std::size_t(std::min(fRowLen, Source.fRowLen));
    const bool sameLayout = rows == fHeight && rows == Source.fHeight && fRowLen == Source.fRowLen &&
                            fOrigin == Source.fOrigin;
    if (sameLayout && IsContiguous() && Source.IsContiguous()) {
        // Same layout on both sides: one copy of the whole block.
        std::memcpy(fMemory, Source.fMemory, std::size_t(fRowLen) * std::size_t(rows));
    } else if (sameLayout && fLocation == ieFile && Source.fLocation == ieFile) {
        // Two temporary files: copy the file, not row by row.
        UnMapAllRows();
        Source.UnMapAllRows();
        Source.fMemMap->CopyTo(*fMemMap, 0, fRowLen * rows);
    } else {
        // Logical rows, visited so that this buffer is written in address order.
        const bool upwards = fOrigin == ieboBOTTOMLEFT && IsContiguous();
        for (int i = 0; i < rows; ++i) {
            int y = upwards ? fHeight - 1 - i : i;
            if (y >= rows)
                continue;
            std::memcpy(Scanline(y), Source.Scanline(y), bytes);
        }
    }
    Source.SetAccess(savedSrc);
    SetAccess(savedDst);
}

void TIEBitmap::CopyAttributesFrom(TIEBitmap& Source)
{
    Source.CopyPaletteTo(*this);
    fDefaultDitherMethod = Source.fDefaultDitherMethod;
    fBlackValue = Source.fBlackValue;
    fWhiteValue = Source.fWhiteValue;
}

void TIEBitmap::Assign(TIEBaseBitmap& Source) { AssignEx(Source, true); }

void TIEBitmap::LeaveBitmapLocationFor(TIEPixelFormat pf)
{
    // The bitmap location holds five formats. A copy of any other format
    // moves the buffer to memory rather than mislabel the bitmap's rows.
    if (fLocation == ieTBitmap && pf != ie1g && pf != ie8p && pf != ie8g && pf != ie24RGB && pf != ie32RGB)
        SetLocation(ieMemory);
}

void TIEBitmap::AssignEx(TIEBaseBitmap& SourceBase, bool AssignParams)
{
    auto* src = dynamic_cast<TIEBitmap*>(&SourceBase);
    if (!src)
        throw EIEException("Cannot assign this object to an image");
    if (src == this)
        return;
    TIEBitmap& Source = *src;
    Source.Sync();
    if (fLocation == ieTBitmap) {
        if (Source.IsEmpty())
            return;
        LeaveBitmapLocationFor(Source.fPixelFormat);
    }
    fFullReallocate = true;
    fBitAlignment = Source.fBitAlignment;
    fOrigin = Source.fOrigin;
    fAlphaLocation = Source.fAlphaLocation;
    bool ok = Allocate(Source.fWidth, Source.fHeight, Source.fPixelFormat);
    if (ok && Source.HasStorage()) {
        fFull = Source.fFull;
        CopyRowsFrom(Source, fHeight);
    }
    if (!fIsAlpha) {
        if (Source.fAlphaChannel && ok) {
            auto a = std::make_unique<TIEBitmap>();
            a->fIsAlpha = true;
            a->fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
            a->AssignEx(*Source.fAlphaChannel, false);
            fAlphaChannel = std::move(a);
        } else {
            fAlphaChannel.reset();
        }
    }
    if (ok)
        CopyAttributesFrom(Source);
    if (AssignParams && Source.fIOParams)
        ParamsEx().Assign(*Source.fIOParams);
    Changed();
}

void TIEBitmap::AssignImage(TIEBaseBitmap& SourceBase)
{
    auto* src = dynamic_cast<TIEBitmap*>(&SourceBase);
    if (!src)
        throw EIEException("Cannot assign this object to an image");
    if (src == this || src->IsEmpty())
        return;
    TIEBitmap& Source = *src;
    Source.Sync();
    LeaveBitmapLocationFor(Source.fPixelFormat);
    // The alpha channel stays as it is, even when the size changes.
    std::unique_ptr<TIEBitmap> keep = std::move(fAlphaChannel);
    fFullReallocate = true;
    fBitAlignment = Source.fBitAlignment;
    fOrigin = Source.fOrigin;
    bool ok = Allocate(Source.fWidth, Source.fHeight, Source.fPixelFormat);
    if (ok) {
        CopyRowsFrom(Source, fHeight);
        Source.CopyPaletteTo(*this);
    }
    fAlphaChannel = std::move(keep);
    fAlphaLocation = iaAlphaChannel;
    fFull = false;
    Changed();
}

void TIEBitmap::AssignRect(TIEBitmap& Source, const TRect& SourceRect, bool AssignParams)
{
    std::int64_t w = std::int64_t(SourceRect.Right) - SourceRect.Left;
    std::int64_t h = std::int64_t(SourceRect.Bottom) - SourceRect.Top;
    if (w >= INT32_MAX || h >= INT32_MAX)
        return;
    if (&Source == this) {
        TIEBitmap copy(Source);
        AssignRect(copy, SourceRect, false);
        return;
    }
    fFullReallocate = true;
    fBitAlignment = Source.fBitAlignment;
    fOrigin = Source.fOrigin;
    bool ok = w > 0 && h > 0 && Allocate(int(w), int(h), Source.fPixelFormat);
    if (!ok) {
        FreeImage(true);
        Changed();
        return;
    }
    // Only the part of the rectangle inside the source is copied; the rest is
    // zeroed, so a rectangle reaching past the image never reads outside.
    int sx0 = std::max(SourceRect.Left, 0);
    int sy0 = std::max(SourceRect.Top, 0);
    int sx1 = int(std::min<std::int64_t>(SourceRect.Right, Source.fWidth));
    int sy1 = int(std::min<std::int64_t>(SourceRect.Bottom, Source.fHeight));
    if (sx0 != SourceRect.Left || sy0 != SourceRect.Top || sx1 != SourceRect.Right ||
        sy1 != SourceRect.Bottom)
        for (int y = 0; y < fHeight; ++y)
            std::memset(Scanline(y), 0, std::size_t(fRowLen));
    auto copyRect = [&](TIEBitmap& dst, TIEBitmap& from) {
        if (!from.HasStorage())
            return;
        for (int y = sy0; y < sy1; ++y)
            copyPixels(dst.Scanline(y - SourceRect.Top), sx0 - SourceRect.Left, from.Scanline(y), sx0,
                       sx1 - sx0, from.fBitCount);
    };
    copyRect(*this, Source);
    if (!fIsAlpha) {
        if (Source.fAlphaChannel) {
            fAlphaChannel = CreateAsAlphaChannel(int(w), int(h), fLocation);
            fAlphaChannel->Fill(0);
            copyRect(*fAlphaChannel, *Source.fAlphaChannel);
            fAlphaChannel->fFull = false;
        } else {
            fAlphaChannel.reset();
        }
    }
    CopyAttributesFrom(Source);
    if (AssignParams && Source.fIOParams)
        ParamsEx().Assign(*Source.fIOParams);
    Changed();
}

bool TIEBitmap::CopyFromMemory(const void* SrcBuffer, int SrcWidth, int SrcHeight,
                               TIEPixelFormat SrcPixelFormat, TIEBitmapOrigin SrcOrigin,
                               std::int64_t SrcRowLen)
{
    if (!SrcBuffer || SrcRowLen <= 0)
        return false;
    fFullReallocate = true;
    if (!Allocate(SrcWidth, SrcHeight, SrcPixelFormat))
        return false;
    std::size_t bytes = std::size_t(std::min(fRowLen, SrcRowLen));
    auto* src = static_cast<const std::uint8_t*>(SrcBuffer);
    for (int y = 0; y < fHeight; ++y) {
        std::int64_t sr = SrcOrigin == ieboTOPLEFT ? y : std::int64_t(fHeight) - 1 - y;
        std::memcpy(Scanline(y), src + sr * SrcRowLen, bytes);
    }
    Changed();
    return true;
}

void TIEBitmap::SwapStorage(TIEBitmap& o)
{
    std::swap(fMemory, o.fMemory);
    std::swap(fRealMemory, o.fRealMemory);
    std::swap(fBlockAllocator, o.fBlockAllocator);
    std::swap(fBlockSize, o.fBlockSize);
    std::swap(fMemMap, o.fMemMap);
    std::swap(fWorkingMap, o.fWorkingMap);
    std::swap(fScanlinesToUnMapPtr, o.fScanlinesToUnMapPtr);
    std::swap(fScanlinesToUnMapRow, o.fScanlinesToUnMapRow);
    std::swap(fBitmap, o.fBitmap);
    std::swap(fOwnedBitmap, o.fOwnedBitmap);
    std::swap(fBitmapScanlines, o.fBitmapScanlines);
    std::swap(fBitmapGeneration, o.fBitmapGeneration);
    std::swap(fFragments, o.fFragments);
    std::swap(fFragmentBlocks, o.fFragmentBlocks);
    std::swap(fFragmentsCount, o.fFragmentsCount);
    std::swap(fRowsPerFragment, o.fRowsPerFragment);
    std::swap(fWidth, o.fWidth);
    std::swap(fHeight, o.fHeight);
    std::swap(fBitCount, o.fBitCount);
    std::swap(fChannelCount, o.fChannelCount);
    std::swap(fRowLen, o.fRowLen);
    std::swap(fPixelFormat, o.fPixelFormat);
    std::swap(fLocation, o.fLocation);
    std::swap(fBitAlignment, o.fBitAlignment);
    std::swap(fOrigin, o.fOrigin);
    std::swap(fRGBPalette, o.fRGBPalette);
    std::swap(fEncapsulatedFromMemory, o.fEncapsulatedFromMemory);
    std::swap(fEncapsulatedFromTBitmap, o.fEncapsulatedFromTBitmap);
}

void TIEBitmap::SwapState(TIEBitmap& o)
{
    SwapStorage(o);
    std::swap(fPaletteUsed, o.fPaletteUsed);
    std::swap(fAlphaChannel, o.fAlphaChannel);
    std::swap(fFilename, o.fFilename);
    std::swap(fFileType, o.fFileType);
    std::swap(fIsAlpha, o.fIsAlpha);
    std::swap(fFull, o.fFull);
    std::swap(fMinFileSize, o.fMinFileSize);
    std::swap(fDefaultDitherMethod, o.fDefaultDitherMethod);
    std::swap(fBlackValue, o.fBlackValue);
    std::swap(fWhiteValue, o.fWhiteValue);
    std::swap(fMemoryAllocator, o.fMemoryAllocator);
    std::swap(fFullReallocate, o.fFullReallocate);
    std::swap(fModified, o.fModified);
    std::swap(fAlphaLocation, o.fAlphaLocation);
    std::swap(fModified_UpdateLayer, o.fModified_UpdateLayer);
    std::swap(fResampled, o.fResampled);
    std::swap(OnChanged, o.OnChanged);
}

void TIEBitmap::SwitchTo(TIEBitmap& Target)
{
    if (&Target == this)
        return;
    TIELocation keep = fLocation;
    Target.FreeImage(true);
    Target.SwapState(*this);
    FreeImage(true);
    fLocation = keep;
}

void TIEBitmap::Swap(TIEBitmap& Target)
{
    if (&Target != this)
        SwapState(Target);
}

// ---------------------------------------------------------------- alpha channel

TIEBitmap* TIEBitmap::AlphaChannel()
{
    if (fIsAlpha)
        return nullptr;
    SetAlphaLocation(iaAlphaChannel);
    if (!fAlphaChannel) {
        fAlphaChannel = CreateAsAlphaChannel(fWidth, fHeight, fLocation);
        fAlphaChannel->fOrigin = fOrigin;
        // The new channel is all 255 whichever row order it uses.
    }
    return fAlphaChannel.get();
}

bool TIEBitmap::HasAlphaChannel(bool Validate)
{
    if (!fAlphaChannel)
        return false;
    if (Validate && fAlphaChannel->SyncFull()) {
        fAlphaChannel.reset();
        return false;
    }
    return true;
}

bool TIEBitmap::SyncFull()
{
    fFull = AllPixelBytesAre(255);
    return fFull;
}

void TIEBitmap::ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> Value)
{
    fAlphaChannel = std::move(Value);
    if (fAlphaChannel) {
        fAlphaChannel->fIsAlpha = true;
        fAlphaChannel->fAlphaChannel.reset();
    }
    Changed();
}

std::unique_ptr<TIEBitmap> TIEBitmap::DetachAlphaChannel(bool CreateIfNotExists)
{
    if (CreateIfNotExists)
        AlphaChannel();
    std::unique_ptr<TIEBitmap> a = std::move(fAlphaChannel);
    if (a)
        Changed();
    return a;
}

void TIEBitmap::RemoveAlphaChannel()
{
    if (!fAlphaChannel)
        return;
    fAlphaChannel.reset();
    Changed();
}

TIEAlphaLocation TIEBitmap::AlphaLocation() const
{
    if (fAlphaLocation == iaRGBA && fPixelFormat != ie32RGB)
        fAlphaLocation = iaAlphaChannel;
    return fAlphaLocation;
}

void TIEBitmap::SetAlphaLocation(TIEAlphaLocation Value)
{
    if (fIsAlpha)
        return;
    if (Value == iaAlphaChannel) {
        if (fAlphaLocation == iaRGBA && fPixelFormat == ie32RGB && HasStorage()) {
            if (!fAlphaChannel) {
                fAlphaChannel = CreateAsAlphaChannel(fWidth, fHeight, fLocation);
                fAlphaChannel->fOrigin = fOrigin;
            }
            for (int y = 0; y < fHeight; ++y) {
                const std::uint8_t* s = Scanline(y);
                std::uint8_t* d = fAlphaChannel->Scanline(y);
                for (int x = 0; x < fWidth; ++x)
                    d[x] = s[std::int64_t(x) * 4 + 3];
            }
            fAlphaChannel->SyncFull();
        }
        fAlphaLocation = iaAlphaChannel;
        return;
    }
    if (fPixelFormat != ie32RGB)
        SetPixelFormat(ie32RGB);
    if (fAlphaChannel && HasStorage() && !fAlphaChannel->SyncFull()) {
        for (int y = 0; y < fHeight; ++y) {
            std::uint8_t* d = Scanline(y);
            const std::uint8_t* s = fAlphaChannel->Scanline(y);
            for (int x = 0; x < fWidth; ++x)
                d[std::int64_t(x) * 4 + 3] = s[x];
        }
    }
    fAlphaLocation = iaRGBA;
}

// ---------------------------------------------------------------- notification

void TIEBitmap::Changed()
{
    fModified = true;
    fModified_UpdateLayer = true;
    if (OnChanged)
        OnChanged(this);
}

void TIEBitmap::SetModified(bool Value)
{
    if (Value)
        Changed();
    else
        fModified = false;
}

// ---------------------------------------------------------------- queries

bool TIEBitmap::IsGrayScale(int Tolerance) const
{
    auto grey = [Tolerance](int r, int g, int b) {
        return std::abs(r - b) <= Tolerance && std::abs(b - g) <= Tolerance;
    };
    switch (fPixelFormat) {
    case ie8p:
        return std::all_of(fRGBPalette.begin(), fRGBPalette.end(),
                           [&](TRGB c) { return grey(c.r, c.g, c.b); });
    case ie24RGB:
    case ie32RGB:
    case ie48RGB:
        break;
    default:
        return true;
    }
    if (!HasStorage())
        return true;
    for (int k = 0; k < fHeight; ++k) {
        const std::uint8_t* row = Scanline(StorageRow(k));
        for (int x = 0; x < fWidth; ++x) {
            bool ok;
            if (fPixelFormat == ie48RGB) {
                TRGB48 w = IELoadPixel<TRGB48>(row, x);
                ok = grey(w.r, w.g, w.b);
            } else {
                const std::uint8_t* p = row + std::int64_t(x) * (fBitCount / 8);
                ok = grey(p[2], p[1], p[0]);
            }
            if (!ok)
                return false;
        }
    }
    return true;
}

bool TIEBitmap::AllPixelBytesAre(std::uint8_t value) const
{
    if (!HasStorage())
        return true;
    // Rows padded to whole bytes, not to RowLen: the padding has no meaning.
    std::size_t n = std::size_t(pixelBytes(fWidth, fBitCount));
    for (int k = 0; k < fHeight; ++k) {
        const std::uint8_t* row = Scanline(StorageRow(k));
        for (std::size_t i = 0; i < n; ++i)
            if (row[i] != value)
                return false;
    }
    return true;
}

bool TIEBitmap::IsAllBlack() const { return AllPixelBytesAre(0); }

bool TIEBitmap::IsBlank() const { return !HasStorage() || AllPixelBytesAre(Scanline(0)[0]); }

TIEBitmap* TIEBitmap::GetAtSize(int aWidth, int aHeight, TIEPixelFormat aPixelFormat, bool Recreate,
                                bool ApplyFilter)
{
    TIEPixelFormat target = aPixelFormat == ieNull ? fPixelFormat : aPixelFormat;
    if (aWidth == fWidth && aHeight == fHeight && target == fPixelFormat)
        return this;
    bool matches = fResampled && fResampled->fWidth == aWidth && fResampled->fHeight == aHeight &&
                   fResampled->fPixelFormat == target;
    if (Recreate || !matches) {
        TIEBitmap converted(*this);
        converted.SetPixelFormat(target);
        TResampleFilter filter = !ApplyFilter ? rfNone : target == ie8g ? rfBicubic : rfFastLinear;
        auto copy = std::make_unique<TIEBitmap>();
        copy->fIsAlpha = fIsAlpha;
        copy->ResampleFrom(converted, aWidth, aHeight, filter);
        fResampled = std::move(copy);
    }
    return fResampled.get();
}
