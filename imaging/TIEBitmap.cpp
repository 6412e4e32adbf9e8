#include "imaging/TIEBitmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whole-row fills write the pixel pattern with wide stores straight from a
// small cached copy of it, so a fill costs about what memset of the same
// bytes costs, whatever the shape; large fills bypass the cache, as memset
// does. (Copying a cached chunk on with memcpy was half as fast.)
constexpr std::size_t kStreamFrom = std::size_t(16) << 20;
// Temporary files are written in blocks of this size.
constexpr std::int64_t kFileChunk = 1048576;

// A pattern of period dividing Len (a multiple of 16), held for Len + 16
// bytes so that 16 bytes can be read from any phase below 16.
struct Pattern {
    static constexpr std::size_t kMax = 4096;
    alignas(16) std::uint8_t bytes[kMax + 16];
    std::size_t len = 0;
};

// Writes total bytes of the pattern at d, starting at its first byte.
void storePattern(std::uint8_t* d, std::size_t total, const Pattern& pat)
{
    const std::size_t len = pat.len;
#if defined(__SSE2__)
    const std::size_t head = std::min(total, std::size_t(-reinterpret_cast<std::uintptr_t>(d) & 15));
    std::memcpy(d, pat.bytes, head);
    // From here on d + i is aligned and pattern byte i is src[i - head]
    // modulo len.
    const std::uint8_t* src = pat.bytes + head;
    std::size_t i = head;
    if (total >= kStreamFrom) {
        for (; i + len <= total; i += len)
            for (std::size_t k = 0; k < len; k += 16)
                _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + k),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
        _mm_sfence();
    } else {
        for (; i + len <= total; i += len)
            for (std::size_t k = 0; k < len; k += 16)
                _mm_store_si128(reinterpret_cast<__m128i*>(d + i + k),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
    }
    std::memcpy(d + i, src, total - i);
#else
    for (std::size_t i = 0; i < total; i += len)
        std::memcpy(d + i, pat.bytes, std::min(len, total - i));
#endif
}

// Repeats a pixel over n bytes (the last pixel may be cut short).
void fillPixelRun(std::uint8_t* d, std::size_t n, const PixelPattern& p)
{
    // 768 bytes: a whole number of pixels of every size (1, 2, 3, 4, 6)
    // and of 16-byte stores.
    Pattern pat;
    pat.len = 768;
    const std::size_t size = std::size_t(p.size);
    for (std::size_t i = 0; i < pat.len + 16; ++i)
        pat.bytes[i] = p.bytes[i % size];
    storePattern(d, n, pat);
}

// How every whole row of a fill looks: the byte formats (and ie1g) are one
// byte repeated over the whole row, padding included; the others are the
// pixel repeated over the pixel bytes and zeros in the padding.
struct RowFill {
    const PixelPattern* pattern = nullptr;
    bool byteFill = false;
    std::uint8_t byte = 0;
    std::size_t rowLen = 0, pixelBytes = 0;

    bool AllZero() const
    {
        if (byteFill)
            return byte == 0;
        return std::all_of(pattern->bytes, pattern->bytes + pattern->size, [](std::uint8_t b) { return b == 0; });
    }
    // Writes rows whole rows at d, rowLen bytes apart.
    void Rows(std::uint8_t* d, std::int64_t rows) const
    {
        const std::size_t total = rowLen * std::size_t(rows);
        if (total == 0)
            return;
        if (byteFill) {
            std::memset(d, byte, total);
        } else if (pixelBytes == rowLen) {
            // Rows without padding: the block is one run of pixels.
            fillPixelRun(d, total, *pattern);
        } else if (const std::size_t period = rowLen * 16 / std::gcd(rowLen, std::size_t(16));
                   period <= Pattern::kMax) {
            // Narrow padded rows: the block repeats every few rows, which
            // make a whole number of 16-byte stores.
            Pattern pat;
            pat.len = period * std::max<std::size_t>(1, 768 / period);
            for (std::size_t i = 0; i < pat.len + 16; ++i) {
                const std::size_t at = i % rowLen;
                pat.bytes[i] = at < pixelBytes ? pattern->bytes[at % std::size_t(pattern->size)] : 0;
            }
            storePattern(d, total, pat);
        } else {
            // Wide padded rows: a run per row, which is long enough that
            // the call costs nothing beside it.
            for (std::int64_t r = 0; r < rows; ++r, d += rowLen) {
                fillPixelRun(d, pixelBytes, *pattern);
                std::memset(d + pixelBytes, 0, rowLen - pixelBytes);
            }
        }
    }
};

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
    return MakeAlpha(ImageWidth, ImageHeight, ImageLocation, 255);
}

std::unique_ptr<TIEBitmap> TIEBitmap::MakeAlpha(int ImageWidth, int ImageHeight, TIELocation ImageLocation,
                                                int FillValue)
{
    auto a = std::make_unique<TIEBitmap>();
    a->fIsAlpha = true;
    a->fLocation = ImageLocation == ieTBitmap ? ieMemory : ImageLocation;
    // -1 is a fill value here (the byte 255 that does not count as full),
    // not Allocate's "no fill".
    if (a->Allocate(ImageWidth, ImageHeight, ie8g, double(FillValue)) && FillValue == -1)
        a->Fill(-1);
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

bool TIEBitmap::ObtainStorage(TIEBlock& spare, bool& zeroed)
{
    zeroed = false;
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

    // Every fresh store reads as zeros (new blocks, fragments and files
    // alike); only a reused block or a wrapped bitmap keeps old bytes.
    if (fLocation == ieFile) {
        if (fMemMap->AllocateFile(*size, "IMG", true)) {
            fFull = false;
            zeroed = true;
            return true;
        }
        fLocation = ieMemory;
    }
    if (fLocation == ieMemory) {
        zeroed = true;
        if (spare.block && spare.size == *size && spare.allocator == fMemoryAllocator) {
            fRealMemory = spare.block;
            spare.block = nullptr;
            zeroed = false;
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
        zeroed = !fEncapsulatedFromTBitmap;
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
    fBitmapRow0 = nullptr;
    fBitmapRows = 0;
    fBitmapGeneration = ~std::uint64_t(0);
}

void TIEBitmap::RebuildBitmapScanlines()
{
    // The bitmap keeps its rows top-down in one block, so the cache is the
    // first row and the distance between rows: a tall image needs no table
    // of row addresses (which for a one-pixel-wide image would be twice as
    // large as its pixels).
    fBitmapRow0 = fBitmap ? fBitmap->ScanLine(0) : nullptr;
    fBitmapRows = fBitmapRow0 ? fBitmap->Height() : 0;
    fBitmapStride = fBitmap ? fBitmap->RowLen() : 0;
    fBitmapGeneration = fBitmap ? fBitmap->Generation() : ~std::uint64_t(0);
}

void TIEBitmap::FlushRows() const
{
    bool ok = true;
    if (fWorkingMap) {
        ok = fMemMap->UnMap(fWorkingMap);
        fWorkingMap = nullptr;
    }
    for (void* p : fScanlinesToUnMapPtr)
        ok = fMemMap->UnMap(p) && ok;
    fScanlinesToUnMapPtr.clear();
    fScanlinesToUnMapRow.clear();
    if (!ok)
        throw EIEException(StorageFailedMessage);
}

void TIEBitmap::DiscardRows() const
{
    fMemMap->DiscardAll();
    fWorkingMap = nullptr;
    fScanlinesToUnMapPtr.clear();
    fScanlinesToUnMapRow.clear();
}

void TIEBitmap::ReleaseStorage()
{
    DiscardRows();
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
    case ieTBitmap: return fBitmap && fBitmapRows > 0;
    }
    return false;
}

std::uint8_t* TIEBitmap::PhysicalRow(std::int64_t r) const
{
    if (!fFragments.empty())
        return fFragments[std::size_t(r / fRowsPerFragment)] + (r % fRowsPerFragment) * fRowLen;
    if (fLocation == ieTBitmap)
        return r >= 0 && r < fBitmapRows ? fBitmapRow0 + r * fBitmapStride : nullptr;
    // A contiguous block holds the bottom row first.
    return fMemory + (std::int64_t(fHeight) - 1 - r) * fRowLen;
}

void* TIEBitmap::MapFileRow(std::int64_t r) const
{
    if (r < 0 || r >= fHeight)
        throw ERangeError();
    void* p = fMemMap->Map(r * fRowLen, fRowLen, fAccess);
    if (!p)
        throw EIEException(fMemMap->Failed() || !fMemMap->IsAllocated() ? StorageFailedMessage : RowMemoryMessage);
    return p;
}

std::uint8_t* TIEBitmap::GetScanline(int Row) const
{
    if (fLocation == ieTBitmap)
        SyncWithBitmap();
    std::int64_t r = fOrigin == ieboTOPLEFT ? std::int64_t(fHeight) - 1 - Row : Row;
    if (fLocation == ieFile) {
        // Only the latest row of a file-backed buffer is mapped: the one
        // before is written back (when writable) and its address dies. A
        // write-back that fails loses that row, so it is reported here
        // rather than left for the caller to find in a wrong image.
        if (fWorkingMap) {
            void* previous = fWorkingMap;
            fWorkingMap = nullptr;
            if (!fMemMap->UnMap(previous))
                throw EIEException(StorageFailedMessage);
        }
        fWorkingMap = MapFileRow(r);
        return static_cast<std::uint8_t*>(fWorkingMap);
    }
    return PhysicalRow(r);
}

std::uint8_t* TIEBitmap::GetRow(int Row)
{
    if (fLocation != ieFile)
        return GetScanline(Row);
    std::int64_t r = fOrigin == ieboTOPLEFT ? std::int64_t(fHeight) - 1 - Row : Row;
    void* p = MapFileRow(r);
    try {
        fScanlinesToUnMapPtr.push_back(p);
        fScanlinesToUnMapRow.push_back(Row);
    } catch (const std::bad_alloc&) {
        if (fScanlinesToUnMapPtr.size() > fScanlinesToUnMapRow.size())
            fScanlinesToUnMapPtr.pop_back();
        fMemMap->UnMap(p);
        throw EIEException(RowMemoryMessage);
    }
    return static_cast<std::uint8_t*>(p);
}

void TIEBitmap::FreeRow(int Row)
{
    for (std::size_t i = 0; i < fScanlinesToUnMapRow.size(); ++i)
        if (fScanlinesToUnMapRow[i] == Row) {
            void* p = fScanlinesToUnMapPtr[i];
            fScanlinesToUnMapPtr.erase(fScanlinesToUnMapPtr.begin() + std::ptrdiff_t(i));
            fScanlinesToUnMapRow.erase(fScanlinesToUnMapRow.begin() + std::ptrdiff_t(i));
            if (!fMemMap->UnMap(p))
                throw EIEException(StorageFailedMessage);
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
        return fBitmapRows > 0 ? fBitmapRow0 + std::int64_t(fBitmapRows - 1) * fBitmapStride : nullptr;
    return fMemory;
}

// ---------------------------------------------------------------- bitmap location

void TIEBitmap::SyncWithBitmap() const
{
    // Outside code may change the bitmap directly; the buffer's fields follow
    // it. The generation number makes the common case (nothing changed) a
    // single comparison. The buffer is never a const object when it holds a
    // bitmap (only non-const calls put it there), so the cast is sound.
    if (fBitmap && (fBitmap->Generation() != fBitmapGeneration || fBitmapRow0 != fBitmap->ScanLine(0)))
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
    // A bitmap that could not be brought there (no memory for the
    // conversion) is described as having no pixels rather than wrongly.
    bits = fBitmap->BitsPerPixel();
    const bool describable = bits == 1 || bits == 8 || bits == 24 || bits == 32;
    TIEPixelFormat pf = DeriveBitmapFormat(true);
    bool resized = false;
    if (!describable) {
        resized = fWidth != 0 || fHeight != 0;
        fWidth = fHeight = 0;
        fBitCount = fChannelCount = 0;
        fRowLen = 0;
    } else if (fBitmap->Width() != fWidth || fBitmap->Height() != fHeight || pf != fPixelFormat ||
               fBitmap->RowLen() != fRowLen) {
        resized = fBitmap->Width() != fWidth || fBitmap->Height() != fHeight;
        fWidth = fBitmap->Width();
        fHeight = fBitmap->Height();
        fPixelFormat = pf;
        fBitCount = IEBitsPerPixel[pf];
        fChannelCount = IEChannelsPerPixel[pf];
        fRowLen = fBitmap->RowLen();
        fAlphaLocation = iaAlphaChannel;
    }
    RebuildBitmapScanlines();
    if (fPixelFormat == ie8p) {
        fRGBPalette = fBitmap->ColorTable();
        fRGBPalette.resize(256, TRGB{0, 0, 0});
    }
    // The bitmap keeps its top-left part when resized, and so does the alpha
    // channel. This runs inside the size getters, which must not throw: an
    // alpha channel that cannot follow is dropped.
    if (resized) {
        try {
            FitAlpha(false);
        } catch (const EIEException&) {
        }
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
    bits = obj->BitsPerPixel();
    if (bits != 1 && bits != 8 && bits != 24 && bits != 32) {
        // No memory to bring it to 24 bits: nothing to wrap.
        fBitmap = nullptr;
        fWidth = fHeight = 0;
        fRowLen = 0;
        FitAlpha(false);
        return;
    }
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
    FitAlpha(false);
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
    FitAlpha(false);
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
    FitAlpha(false);
}

TBitmap* TIEBitmap::VclBitmap()
{
    SetLocation(ieTBitmap);
    // A format the bitmap cannot hold keeps the image where it was.
    if (fLocation != ieTBitmap)
        return nullptr;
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
        if (fLocation != ieTBitmap)
            return nullptr;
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
    // When the new place cannot be had (no memory, a format the bitmap
    // location refuses) or the copy fails, the image goes back where it was
    // rather than being lost.
    TIEBitmap tmp;
    tmp.SwapStorage(*this);
    const bool full = fFull;
    fOrigin = tmp.fOrigin;
    fBitAlignment = tmp.fBitAlignment;
    fLocation = Value;
    std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);
    auto restore = [&] {
        FreeImage(false);
        SwapStorage(tmp);
        fAlphaChannel = std::move(alpha);
        fFull = full;
    };
    bool ok = false, moved = false;
    try {
        ok = Allocate(tmp.fWidth, tmp.fHeight, tmp.fPixelFormat);
        moved = ok && fLocation != tmp.fLocation;
        if (moved) {
            if (tmp.fPixelFormat == ie16g && fPixelFormat == ie8g) {
                // The bitmap location holds 16-bit grey as 8-bit grey: the high bytes.
                for (int y = 0; y < fHeight; ++y) {
                    const std::uint8_t* s = tmp.Scanline(y);
                    std::uint8_t* d = Scanline(y);
                    for (int x = 0; x < fWidth; ++x)
                        d[x] = s[std::int64_t(x) * 2 + 1];
                }
            } else {
                CopyRowsFrom(tmp);
            }
            if (!tmp.fRGBPalette.empty()) {
                fRGBPalette = tmp.fRGBPalette;
                PushPaletteToBitmap();
            }
            FlushRows();
        }
    } catch (...) {
        restore();
        throw;
    }
    // The size rules may also send the image back where it was: then it is
    // kept as it is.
    if (!moved) {
        restore();
    } else {
        fAlphaChannel = std::move(alpha);
        fFull = full;
    }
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
    bool zeroed = false;
    bool ok = ObtainStorage(spare, zeroed);
    if (spare.block)
        IEFreeBlock(spare.block, spare.allocator);
    fFullReallocate = false;
    if (ok) {
        // A fill that fails (a temporary file that cannot be written) or an
        // alpha channel that cannot be had is storage that cannot be
        // obtained, like the pixels themselves.
        try {
            fFillingFresh = zeroed;
            if (FillValue == FillTransparent)
                Fill(16777215);
            else if (FillValue != -1)
                Fill(FillValue);
            fFillingFresh = false;
            // The transparent fill makes the alpha channel 0, which an
            // explicit Alpha below 255 then overrides.
            const int alphaFill = Alpha < 255 ? Alpha : FillValue == FillTransparent ? 0 : 255;
            if (alphaFill < 255 && !fIsAlpha && !EnsureAlpha(alphaFill))
                ok = false;
        } catch (const EIEException&) {
            ok = false;
        }
        fFillingFresh = false;
    }
    if (!ok) {
        FreeImage(true);
        fWidth = fHeight = 0;
        fRowLen = 0;
        fRGBPalette.clear();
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
    // A kept alpha channel loses its pixels too: it has the image's size.
    if (freeAlpha)
        fAlphaChannel.reset();
    else if (fAlphaChannel)
        fAlphaChannel->FreeImage(true);
    fWidth = fHeight = 0;
    fBitCount = fChannelCount = 0;
    fRowLen = 0;
    fEncapsulatedFromMemory = fEncapsulatedFromTBitmap = false;
}

void TIEBitmap::Clear()
{
    // Without pixels there is nothing to free, and a bitmap handed out by
    // VclBitmap stays valid.
    if (HasStorage())
        FreeImage(true);
    else
        fAlphaChannel.reset();
    fWidth = fHeight = 0;
    Changed();
}

void TIEBitmap::SetMemoryAllocator(TIEMemoryAllocator Value)
{
    FreeImage(true);
    fMemoryAllocator = Value;
}

// Builds in tmp the storage at a new size or alignment, holding the
// overlapping top-left part of the rows and the palette; this buffer is not
// changed. False when the storage cannot be obtained.
bool TIEBitmap::ReshapeInto(TIEBitmap& tmp, int NewWidth, int NewHeight, int NewAlignment)
{
    tmp.fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
    tmp.fMemoryAllocator = fMemoryAllocator;
    tmp.fBitAlignment = NewAlignment;
    tmp.fOrigin = fOrigin;
    tmp.fMinFileSize = fMinFileSize;
    if (!tmp.Allocate(NewWidth, NewHeight, fPixelFormat))
        return false;
    const int rows = std::min(fHeight, NewHeight);
    const std::size_t bytes = std::size_t(std::min(fRowLen, tmp.fRowLen));
    for (int y = 0; y < rows; ++y)
        std::memcpy(tmp.Scanline(y), Scanline(y), bytes);
    tmp.FlushRows();
    tmp.fRGBPalette = fRGBPalette;
    return true;
}

void TIEBitmap::SetSize(int NewWidth, int NewHeight)
{
    if (NewWidth == fWidth && NewHeight == fHeight)
        return;
    // A negative size has no meaning; it is taken as 0.
    NewWidth = std::max(NewWidth, 0);
    NewHeight = std::max(NewHeight, 0);
    if (fLocation == ieTBitmap) {
        // The bitmap keeps its content when resized; the fields follow it,
        // and the alpha channel follows the fields.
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
        if (!fBitmap->SetSize(NewWidth, NewHeight)) {
            FreeImage(true);
            Changed();
            return;
        }
        if (keep == ie8g && fBitmap->BitsPerPixel() == 8)
            fBitmap->SetColorTable(IEGreyRampPalette());
        UpdateFromTBitmap();
    } else if (HasStorage()) {
        // The new image is built aside, then the alpha channel is resized,
        // and only then are the new rows taken: a failure on the way leaves
        // the two of the same size.
        TIEBitmap tmp;
        if (!ReshapeInto(tmp, NewWidth, NewHeight, fBitAlignment)) {
            FreeImage(true);
            Changed();
            return;
        }
        if (fAlphaChannel) {
            fAlphaChannel->SetSize(NewWidth, NewHeight);
            if (fAlphaChannel->fWidth != NewWidth || fAlphaChannel->fHeight != NewHeight) {
                FreeImage(true);
                Changed();
                return;
            }
        }
        SwapStorage(tmp);
        fFull = false;
    } else {
        fWidth = NewWidth;
        fHeight = NewHeight;
        if (fAlphaChannel)
            fAlphaChannel->SetSize(NewWidth, NewHeight);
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
    if (HasStorage() && fLocation == ieMemory && Value != fBitAlignment) {
        TIEBitmap tmp;
        if (ReshapeInto(tmp, fWidth, fHeight, Value)) {
            SwapStorage(tmp);
            fFull = false;
        } else {
            FreeImage(true);
        }
    }
    fBitAlignment = Value;
    Changed();
}

void TIEBitmap::SetOrigin(TIEBitmapOrigin Value)
{
    if (Value == fOrigin)
        return;
    if (HasStorage() && fHeight > 1) {
        if (fLocation == ieFile) {
            FlipFile();
        } else {
            // Swapping logical rows y and H-1-y flips the storage just the
            // same.
            std::vector<std::uint8_t> tmp(static_cast<std::size_t>(fRowLen));
            for (int top = 0, bottom = fHeight - 1; top < bottom; ++top, --bottom) {
                std::uint8_t* a = Scanline(top);
                std::uint8_t* b = Scanline(bottom);
                std::memcpy(tmp.data(), a, tmp.size());
                std::memcpy(a, b, tmp.size());
                std::memcpy(b, tmp.data(), tmp.size());
            }
        }
    }
    fOrigin = Value;
    if (fAlphaChannel)
        fAlphaChannel->SetOrigin(Value);
    Changed();
}

// Reverses the row order of the temporary file, a megabyte of rows from each
// end at a time.
void TIEBitmap::FlipFile()
{
    FlushRows();
    const std::int64_t half = fHeight / 2;
    const std::int64_t k = std::clamp<std::int64_t>(kFileChunk / fRowLen, 1, half);
    std::vector<std::uint8_t> top, bottom, row;
    try {
        top.resize(std::size_t(k * fRowLen));
        bottom.resize(top.size());
        row.resize(std::size_t(fRowLen));
    } catch (const std::bad_alloc&) {
        throw EIEException(RowMemoryMessage);
    }
    auto reverse = [&](std::vector<std::uint8_t>& b, std::int64_t n) {
        for (std::int64_t i = 0, j = n - 1; i < j; ++i, --j) {
            std::memcpy(row.data(), b.data() + i * fRowLen, row.size());
            std::memcpy(b.data() + i * fRowLen, b.data() + j * fRowLen, row.size());
            std::memcpy(b.data() + j * fRowLen, row.data(), row.size());
        }
    };
    for (std::int64_t a = 0; a < half; a += k) {
        const std::int64_t n = std::min(k, half - a), b = fHeight - a - n, bytes = n * fRowLen;
        if (!fMemMap->ReadAt(a * fRowLen, top.data(), bytes) || !fMemMap->ReadAt(b * fRowLen, bottom.data(), bytes))
            throw EIEException(StorageFailedMessage);
        reverse(top, n);
        reverse(bottom, n);
        if (!fMemMap->WriteAt(a * fRowLen, bottom.data(), bytes) || !fMemMap->WriteAt(b * fRowLen, top.data(), bytes))
            throw EIEException(StorageFailedMessage);
    }
}

// ---------------------------------------------------------------- canvas resize

// Builds in out a canvas of the new size filled with the background, with
// this image placed at (dx, dy); this buffer is not changed. False when the
// storage cannot be obtained.
bool TIEBitmap::BuildCanvas(TIEBitmap& out, int NewWidth, int NewHeight, int dx, int dy, double BackgroundValue)
{
    out.fLocation = fLocation;
    out.fMemoryAllocator = fMemoryAllocator;
    out.fBitAlignment = fBitAlignment;
    out.fOrigin = fOrigin;
    out.fMinFileSize = fMinFileSize;
    out.fIsAlpha = fIsAlpha;
    // -1 is a background colour here, not Allocate's "no fill".
    if (!out.Allocate(NewWidth, NewHeight, fPixelFormat, BackgroundValue == -1 ? 0.0 : BackgroundValue))
        return false;
    if (BackgroundValue == -1)
        out.Fill(-1);
    // Source columns [sx0, sx0 + n) land at [sx0 + dx, ...).
    int sx0 = std::max(0, -dx);
    int n = std::min(fWidth, NewWidth - dx) - sx0;
    for (int y = 0; y < fHeight; ++y) {
        int ty = y + dy;
        if (ty < 0 || ty >= NewHeight)
            continue;
        copyPixels(out.Scanline(ty), sx0 + dx, Scanline(y), sx0, n, fBitCount);
    }
    out.FlushRows();
    out.fRGBPalette = fRGBPalette;
    return true;
}

void TIEBitmap::ResizeCanvas(int NewWidth, int NewHeight, int dx, int dy, double BackgroundValue,
                             int FillAlpha)
{
    if (BackgroundValue == FillTransparent) {
        FillAlpha = 0;
        BackgroundValue = 16777215;
    }
    const bool grows = NewWidth > fWidth || NewHeight > fHeight || dx > 0 || dy > 0;
    // The image and its alpha channel are both built aside and taken
    // together, so that a failure leaves them of one size.
    auto fail = [&] {
        FreeImage(true);
        Changed();
    };
    TIEBitmap image;
    if (!BuildCanvas(image, NewWidth, NewHeight, dx, dy, BackgroundValue))
        return fail();
    std::unique_ptr<TIEBitmap> created;
    TIEBitmap* alpha = FittedAlpha();
    if (!alpha && grows && FillAlpha < 255 && !fIsAlpha) {
        created = MakeAlpha(fWidth, fHeight, fLocation, 255);
        created->fOrigin = fOrigin;
        if (created->fWidth != fWidth || created->fHeight != fHeight)
            return fail();
        alpha = created.get();
    }
    TIEBitmap alphaCanvas;
    if (alpha && !alpha->BuildCanvas(alphaCanvas, NewWidth, NewHeight, dx, dy, FillAlpha))
        return fail();
    const bool alphaWasFull = alpha && alpha->fFull;
    SwapStorage(image);
    fFull = false;
    if (created)
        fAlphaChannel = std::move(created);
    if (alpha) {
        fAlphaChannel->SwapStorage(alphaCanvas);
        fAlphaChannel->fFull = alphaWasFull && !(grows && FillAlpha < 255);
    }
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
    if (wholeRows) {
        FillWholeRows(y1, y2, patternPtr);
        return;
    }
    // A partial row is read first, or its other pixels would be lost in a
    // file-backed buffer.
    for (int y = y1; y <= y2; ++y)
        fillPixels(Scanline(y), x1, x2, p, fBitCount);
    if (fLocation == ieFile)
        FlushRows();
}

// Whole rows get the same bytes each, so the fill goes over the storage in
// address order and in long runs, never a call per row: a 1 x 2^26 image
// costs what a 2^26 x 1 one does.
void TIEBitmap::FillWholeRows(int y1, int y2, const void* patternPtr)
{
    const PixelPattern& p = *static_cast<const PixelPattern*>(patternPtr);
    RowFill f;
    f.pattern = &p;
    f.byteFill = fPixelFormat == ie1g || p.size == 1;
    f.byte = fPixelFormat == ie1g ? (p.bit ? 0xFF : 0x00) : p.bytes[0];
    f.rowLen = std::size_t(fRowLen);
    f.pixelBytes = std::size_t(pixelBytes(fWidth, fBitCount));
    if (fFillingFresh && f.AllZero())
        return; // fresh storage reads as zeros already
    // The physical rows r1..r2 that hold logical rows y1..y2.
    const std::int64_t r1 = fOrigin == ieboTOPLEFT ? std::int64_t(fHeight) - 1 - y2 : y1;
    const std::int64_t rows = std::int64_t(y2) - y1 + 1, r2 = r1 + rows - 1;
    if (rows <= 0)
        return;
    if (!fFragments.empty()) {
        for (std::int64_t r = r1; r <= r2;) {
            const std::int64_t off = r % fRowsPerFragment, n = std::min<std::int64_t>(fRowsPerFragment - off, r2 - r + 1);
            f.Rows(fFragments[std::size_t(r / fRowsPerFragment)] + off * fRowLen, n);
            r += n;
        }
    } else if (fLocation == ieMemory) {
        f.Rows(fMemory + (std::int64_t(fHeight) - 1 - r2) * fRowLen, rows);
    } else if (fLocation == ieTBitmap) {
        SyncWithBitmap();
        f.Rows(fBitmapRow0 + r1 * fBitmapStride, rows);
    } else {
        FillFileRows(r1, rows, &f);
    }
}

void TIEBitmap::FillFileRows(std::int64_t r1, std::int64_t rows, const void* rowFill)
{
    const RowFill& f = *static_cast<const RowFill*>(rowFill);
    // Rows still mapped would be written back over the fill later.
    FlushRows();
    std::vector<std::uint8_t> chunk, padding;
    bool ok = true;
    try {
        if (fRowLen <= kFileChunk) {
            // The rows' bytes repeat every row: a block of rows a little
            // longer than a write holds every phase of them, so each write
            // can cover whole pages of the file wherever rows begin.
            const std::int64_t begin = r1 * fRowLen, end = begin + rows * fRowLen;
            const std::int64_t k = kFileChunk / fRowLen + 2;
            chunk.resize(std::size_t(k * fRowLen));
            f.Rows(chunk.data(), k);
            for (std::int64_t at = begin; ok && at < end;) {
                const std::int64_t next = std::min(end, (at / kFileChunk + 1) * kFileChunk);
                ok = fMemMap->WriteAt(at, chunk.data() + (at - begin) % fRowLen, next - at);
                at = next;
            }
        } else {
            // Rows longer than a block: each row is its run of pixels, a
            // block at a time, and its padding.
            const std::int64_t pixelSize = f.byteFill ? 1 : f.pattern->size;
            const std::int64_t run = f.byteFill ? fRowLen : std::int64_t(f.pixelBytes);
            // A whole number of pixels and of pages per write.
            const std::int64_t unit = pixelSize * 4096, L = std::max<std::int64_t>(1, kFileChunk / unit) * unit;
            chunk.resize(std::size_t(L));
            if (f.byteFill)
                std::memset(chunk.data(), f.byte, chunk.size());
            else
                fillPixelRun(chunk.data(), chunk.size(), *f.pattern);
            padding.assign(std::size_t(fRowLen - run), 0);
            for (std::int64_t r = r1; ok && r < r1 + rows; ++r) {
                ok = fMemMap->WriteRepeated(r * fRowLen, run, chunk.data(), L);
                if (ok && !padding.empty())
                    ok = fMemMap->WriteAt(r * fRowLen + run, padding.data(), std::int64_t(padding.size()));
            }
        }
    } catch (const std::bad_alloc&) {
        throw EIEException(RowMemoryMessage);
    }
    if (!ok)
        throw EIEException(StorageFailedMessage);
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

namespace {

// Sets a buffer's access for the length of a copy.
class TAccessScope {
public:
    TAccessScope(TIEBaseBitmap& b, TIEDataAccess access) : fBitmap(b), fSaved(b.Access()) { b.SetAccess(access); }
    ~TAccessScope() { fBitmap.SetAccess(fSaved); }
    TAccessScope(const TAccessScope&) = delete;
    TAccessScope& operator=(const TAccessScope&) = delete;

private:
    TIEBaseBitmap& fBitmap;
    TIEDataAccess fSaved;
};

} // namespace

void TIEBitmap::CopyRowsFrom(TIEBitmap& Source)
{
    TAccessScope readOnly(Source, TIEDataAccess{iedRead}), writeOnly(*this, TIEDataAccess{iedWrite});
    const int rows = std::min(fHeight, Source.fHeight);
    const std::size_t bytes = std::size_t(std::min(fRowLen, Source.fRowLen));
    const bool sameLayout = fHeight == Source.fHeight && fRowLen == Source.fRowLen && fOrigin == Source.fOrigin;
    if (sameLayout && IsContiguous() && Source.IsContiguous()) {
        // Same layout on both sides: one copy of the whole block.
        std::memcpy(fMemory, Source.fMemory, std::size_t(fRowLen) * std::size_t(rows));
    } else if (sameLayout && fLocation == ieFile && Source.fLocation == ieFile) {
        // Two temporary files: copy the file, not row by row. A copy that
        // fails is reported, never left as a half-written image.
        Source.FlushRows();
        DiscardRows();
        if (!Source.fMemMap->CopyTo(*fMemMap, 0, fRowLen * rows))
            throw EIEException(StorageFailedMessage);
    } else if (fLocation == ieFile || Source.fLocation == ieFile) {
        CopyRowsStaged(Source);
    } else if (std::uint8_t *d, *s; StridedRows(d) && Source.StridedRows(s)) {
        // Both in one block (memory or bitmap): rows by address arithmetic,
        // and one copy when the two blocks also run the same way.
        const std::int64_t dstep = RowStep(), sstep = Source.RowStep();
        if (dstep == sstep && std::int64_t(bytes) == fRowLen) {
            const std::int64_t first = dstep > 0 ? 0 : rows - 1;
            std::memcpy(d + first * dstep, s + first * sstep, bytes * std::size_t(rows));
        } else if (bytes == 4) {
            // Narrow rows: a copy of known size is a move, not a call.
            for (int y = 0; y < rows; ++y, d += dstep, s += sstep)
                std::memcpy(d, s, 4);
        } else {
            for (int y = 0; y < rows; ++y, d += dstep, s += sstep)
                std::memcpy(d, s, bytes);
        }
    } else {
        // Logical rows, visited so that this buffer is written in address order.
        for (int k = 0; k < fHeight; ++k) {
            const int y = StorageRow(k);
            if (y < rows)
                std::memcpy(Scanline(y), Source.Scanline(y), bytes);
        }
    }
}

bool TIEBitmap::StridedRows(std::uint8_t*& row0) const
{
    if (!fFragments.empty() || fLocation == ieFile || !HasStorage() || fHeight <= 0)
        return false;
    row0 = Scanline(0);
    return row0 != nullptr;
}

std::int64_t TIEBitmap::RowStep() const
{
    // Logical row y + 1 lies one row above y in a bottom-up block, below it
    // in a top-down bitmap; the top-left origin reverses either.
    const bool down = (fLocation == ieTBitmap) == (fOrigin == ieboBOTTOMLEFT);
    return down ? fRowLen : -fRowLen;
}

// A copy into or out of a temporary file goes through blocks of about a
// megabyte of whole rows on the file's side, so it costs a few large reads
// and writes instead of a mapping per row.
void TIEBitmap::CopyRowsStaged(TIEBitmap& Source)
{
    const bool fromFile = Source.fLocation == ieFile, toFile = fLocation == ieFile;
    const int rows = std::min(fHeight, Source.fHeight);
    const std::size_t bytes = std::size_t(std::min(fRowLen, Source.fRowLen));
    if (fromFile)
        Source.FlushRows();
    if (toFile)
        DiscardRows();
    const std::int64_t k = std::clamp<std::int64_t>(kFileChunk / std::max(fRowLen, Source.fRowLen), 1, rows);
    std::vector<std::uint8_t> in, out;
    try {
        if (fromFile)
            in.resize(std::size_t(k * Source.fRowLen));
        // Zeroed once: the bytes past the copied part of each row stay zero.
        if (toFile)
            out.resize(std::size_t(k * fRowLen));
    } catch (const std::bad_alloc&) {
        throw EIEException(RowMemoryMessage);
    }
    // Logical rows y0 .. y0 + n - 1 are physical rows first .. first + n - 1
    // of a file, in one order or the other.
    auto first = [](const TIEBitmap& b, std::int64_t y0, std::int64_t n) {
        return b.fOrigin == ieboTOPLEFT ? b.fHeight - y0 - n : y0;
    };
    auto slot = [](const TIEBitmap& b, std::int64_t y, std::int64_t y0, std::int64_t n) {
        return b.fOrigin == ieboTOPLEFT ? y0 + n - 1 - y : y - y0;
    };
    for (std::int64_t y0 = 0; y0 < rows; y0 += k) {
        const std::int64_t n = std::min<std::int64_t>(k, rows - y0);
        if (fromFile &&
            !Source.fMemMap->ReadAt(first(Source, y0, n) * Source.fRowLen, in.data(), n * Source.fRowLen))
            throw EIEException(StorageFailedMessage);
        for (std::int64_t y = y0; y < y0 + n; ++y) {
            const std::uint8_t* s = fromFile ? in.data() + slot(Source, y, y0, n) * Source.fRowLen
                                             : Source.Scanline(int(y));
            std::uint8_t* d = toFile ? out.data() + slot(*this, y, y0, n) * fRowLen : Scanline(int(y));
            std::memcpy(d, s, bytes);
        }
        if (toFile && !fMemMap->WriteAt(first(*this, y0, n) * fRowLen, out.data(), n * fRowLen))
            throw EIEException(StorageFailedMessage);
    }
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

std::unique_ptr<TIEBitmap> TIEBitmap::CopyAlphaFrom(TIEBitmap& SourceAlpha) const
{
    auto a = std::make_unique<TIEBitmap>();
    a->fIsAlpha = true;
    a->fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
    a->AssignEx(SourceAlpha, false);
    if (a->fWidth != fWidth || a->fHeight != fHeight || a->IsEmpty())
        return nullptr;
    return a;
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
    // A copy that cannot be completed leaves this buffer empty: never a
    // half-copied image. Storage that cannot be had is silent, as for
    // Allocate; a temporary file that fails is thrown.
    try {
        if (ok && Source.HasStorage()) {
            fFull = Source.fFull;
            CopyRowsFrom(Source);
            if (fLocation == ieFile)
                FlushRows();
        }
        if (ok && !fIsAlpha) {
            if (TIEBitmap* sa = Source.FittedAlpha()) {
                fAlphaChannel = CopyAlphaFrom(*sa);
                ok = fAlphaChannel != nullptr;
            }
        }
    } catch (...) {
        FreeImage(true);
        Changed();
        throw;
    }
    if (!ok)
        FreeImage(true);
    else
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
    // The alpha channel stays this buffer's own; when the size changes it is
    // resampled to the new size.
    std::unique_ptr<TIEBitmap> keep = std::move(fAlphaChannel);
    fFullReallocate = true;
    fBitAlignment = Source.fBitAlignment;
    fOrigin = Source.fOrigin;
    bool ok = Allocate(Source.fWidth, Source.fHeight, Source.fPixelFormat);
    if (ok) {
        try {
            CopyRowsFrom(Source);
            if (fLocation == ieFile)
                FlushRows();
        } catch (...) {
            FreeImage(true);
            Changed();
            throw;
        }
        Source.CopyPaletteTo(*this);
        fAlphaChannel = std::move(keep);
    }
    fAlphaLocation = iaAlphaChannel;
    fFull = false;
    try {
        FitAlpha(true);
    } catch (...) {
        Changed();
        throw;
    }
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
    auto fail = [&] {
        FreeImage(true);
        Changed();
    };
    if (!ok)
        return fail();
    // Only the part of the rectangle inside the source is copied; the rest is
    // zeroed, so a rectangle reaching past the image never reads outside.
    int sx0 = std::max(SourceRect.Left, 0);
    int sy0 = std::max(SourceRect.Top, 0);
    int sx1 = int(std::min<std::int64_t>(SourceRect.Right, Source.fWidth));
    int sy1 = int(std::min<std::int64_t>(SourceRect.Bottom, Source.fHeight));
    const bool reachesOutside = sx0 != SourceRect.Left || sy0 != SourceRect.Top || sx1 != SourceRect.Right ||
                                sy1 != SourceRect.Bottom;
    auto copyRect = [&](TIEBitmap& dst, TIEBitmap& from) {
        if (!from.HasStorage())
            return;
        for (int y = sy0; y < sy1; ++y)
            copyPixels(dst.Scanline(y - SourceRect.Top), sx0 - SourceRect.Left, from.Scanline(y), sx0,
                       sx1 - sx0, from.fBitCount);
        dst.FlushRows();
    };
    try {
        if (reachesOutside) {
            PixelPattern zero;
            zero.size = std::max(1, fBitCount / 8);
            FillWholeRows(0, fHeight - 1, &zero);
        }
        copyRect(*this, Source);
        if (!fIsAlpha) {
            if (TIEBitmap* sa = Source.FittedAlpha()) {
                fAlphaChannel = MakeAlpha(int(w), int(h), fLocation, 0);
                if (fAlphaChannel->fWidth != w || fAlphaChannel->fHeight != h)
                    return fail();
                fAlphaChannel->fOrigin = fOrigin;
                copyRect(*fAlphaChannel, *sa);
                fAlphaChannel->fFull = false;
            } else {
                fAlphaChannel.reset();
            }
        }
    } catch (...) {
        fail();
        throw;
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
    // A temporary file that fails on the way is storage that could not be
    // had: the answer is false and the buffer empty.
    try {
        TAccessScope writeOnly(*this, TIEDataAccess{iedWrite});
        for (int y = 0; y < fHeight; ++y) {
            std::int64_t sr = SrcOrigin == ieboTOPLEFT ? y : std::int64_t(fHeight) - 1 - y;
            std::memcpy(Scanline(y), src + sr * SrcRowLen, bytes);
        }
        FlushRows();
    } catch (const EIEException&) {
        FreeImage(true);
        Changed();
        return false;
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
    std::swap(fBitmapRow0, o.fBitmapRow0);
    std::swap(fBitmapStride, o.fBitmapStride);
    std::swap(fBitmapRows, o.fBitmapRows);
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

bool TIEBitmap::AlphaFits() const
{
    const TIEBitmap* a = fAlphaChannel.get();
    if (!a)
        return true;
    const bool sameSize = a->Width() == Width() && a->Height() == Height();
    // An image without pixels may keep an alpha buffer without pixels; an
    // image with pixels needs an alpha with as many.
    if (IsEmpty())
        return a->IsEmpty() || sameSize;
    return sameSize && !a->IsEmpty() && a->HasStorage();
}

void TIEBitmap::FitAlpha(bool resample)
{
    if (AlphaFits())
        return;
    TIEBitmap* a = fAlphaChannel.get();
    if (IsEmpty()) {
        a->FreeImage(true);
        return;
    }
    try {
        if (resample && a->HasStorage() && !a->IsEmpty()) {
            // As saving does with such an alpha channel: stretched over the
            // image.
            TIEBitmap stretched;
            stretched.fLocation = a->fLocation == ieTBitmap ? ieMemory : a->fLocation;
            if (a->PixelFormat() != ie8g)
                a->SetPixelFormat(ie8g);
            stretched.ResampleFrom(*a, fWidth, fHeight, rfBicubic);
            a->FreeImage(true);
            if (stretched.fWidth == fWidth && stretched.fHeight == fHeight)
                a->SwapStorage(stretched);
        } else {
            a->SetSize(fWidth, fHeight);
        }
    } catch (...) {
        fAlphaChannel.reset();
        throw;
    }
    a->fFull = false;
    if (!AlphaFits())
        fAlphaChannel.reset();
}

TIEBitmap* TIEBitmap::FittedAlpha()
{
    FitAlpha(true);
    return fAlphaChannel.get();
}

TIEBitmap* TIEBitmap::AlphaChannelOpt() const { return AlphaFits() ? fAlphaChannel.get() : nullptr; }

TIEBitmap* TIEBitmap::EnsureAlpha(int FillValue)
{
    if (fIsAlpha)
        return nullptr;
    FitAlpha(true);
    if (!fAlphaChannel) {
        auto a = MakeAlpha(fWidth, fHeight, fLocation, FillValue);
        // The new channel is uniform whichever row order it uses.
        a->fOrigin = fOrigin;
        fAlphaChannel = std::move(a);
        if (!AlphaFits()) {
            fAlphaChannel.reset();
            return nullptr;
        }
    }
    return fAlphaChannel.get();
}

TIEBitmap* TIEBitmap::AlphaChannel()
{
    if (fIsAlpha)
        return nullptr;
    SetAlphaLocation(iaAlphaChannel);
    TIEBitmap* a = EnsureAlpha(255);
    if (!a)
        throw EIEException(AlphaMemoryMessage);
    return a;
}

bool TIEBitmap::HasAlphaChannel(bool Validate)
{
    FitAlpha(true);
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
    // An alpha buffer has no alpha channel of its own.
    if (fIsAlpha)
        return;
    if (Value) {
        // An alpha channel of another size would be read past its end by
        // whoever takes it for the image's.
        if (Value->Width() != Width() || Value->Height() != Height())
            throw EIEException("Invalid size");
        Value->fIsAlpha = true;
        Value->fAlphaChannel.reset();
        if (Value->Location() == ieTBitmap)
            Value->SetLocation(ieMemory);
        if (Value->PixelFormat() != ie8g)
            Value->SetPixelFormat(ie8g);
        if (Value->Width() != Width() || Value->Height() != Height())
            throw EIEException(AlphaMemoryMessage);
    }
    fAlphaChannel = std::move(Value);
    Changed();
}

std::unique_ptr<TIEBitmap> TIEBitmap::DetachAlphaChannel(bool CreateIfNotExists)
{
    if (CreateIfNotExists)
        AlphaChannel();
    else
        FitAlpha(true);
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
            // Every byte of the alpha channel is written here.
            if (!AlphaFits())
                fAlphaChannel.reset();
            if (!EnsureAlpha(255))
                throw EIEException(AlphaMemoryMessage);
            TIEBitmap& a = *fAlphaChannel;
            for (int y = 0; y < fHeight; ++y) {
                const std::uint8_t* s = Scanline(y);
                std::uint8_t* d = a.Scanline(y);
                for (int x = 0; x < fWidth; ++x)
                    d[x] = s[std::int64_t(x) * 4 + 3];
            }
            a.FlushRows();
            a.SyncFull();
        }
        fAlphaLocation = iaAlphaChannel;
        return;
    }
    if (fPixelFormat != ie32RGB)
        SetPixelFormat(ie32RGB);
    TIEBitmap* a = FittedAlpha();
    if (a && HasStorage() && fPixelFormat == ie32RGB && !a->SyncFull()) {
        for (int y = 0; y < fHeight; ++y) {
            std::uint8_t* d = Scanline(y);
            const std::uint8_t* s = a->Scanline(y);
            for (int x = 0; x < fWidth; ++x)
                d[std::int64_t(x) * 4 + 3] = s[x];
        }
        FlushRows();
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
