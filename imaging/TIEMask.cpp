#include "imaging/TIEMask.h"

#include <algorithm>
#include <cstring>

#include "base/CheckedMath.h"
#include "imaging/IEMemoryBlock.h"

namespace {

// The bits of pixels first..last (inclusive, both within one byte) of a
// 1-bit row, most significant bit first.
std::uint8_t ByteBits(int first, int last)
{
    return std::uint8_t((0xFFu >> (first & 7)) & (0xFFu << (7 - (last & 7))));
}

} // namespace

TIEMask::~TIEMask() { Free(); }

void TIEMask::Free()
{
    IEFreeBlock(fBlock, iemaAuto);
    fBlock = nullptr;
    fBits = nullptr;
    fWidth = fHeight = 0;
    fBitsPerPixel = 1;
    fRowLen = 0;
    ResetBox();
}

void TIEMask::ResetBox()
{
    fX1 = fY1 = EmptyBoxStart;
    fX2 = fY2 = 0;
    fFull = false;
}

bool TIEMask::AllocateBits(int Width, int Height, int BitsPerPixel)
{
    Free();
    if (Width <= 0 || Height <= 0 || (BitsPerPixel != 1 && BitsPerPixel != 8))
        return false;
    auto bits = checked_mul(Width, BitsPerPixel);
    auto rowBits = bits ? checked_add(*bits, 31) : std::nullopt;
    if (!rowBits)
        return false;
    const std::int64_t rowLen = *rowBits / 32 * 4;
    auto total = checked_mul(rowLen, Height);
    if (!total)
        return false;
    // The block comes zero-filled; a refused size is simply a failure.
    void* block = IEAllocateBlock(*total, iemaAuto);
    if (!block)
        return false;
    fBlock = block;
    fBits = IEAlignBlock(block);
    fWidth = Width;
    fHeight = Height;
    fBitsPerPixel = BitsPerPixel;
    fRowLen = rowLen;
    return true;
}

bool TIEMask::Assign(const TIEMask& Source)
{
    if (&Source == this)
        return true;
    if (!Source.fBits) {
        Free();
        return true;
    }
    if (!AllocateBits(Source.fWidth, Source.fHeight, Source.fBitsPerPixel))
        return false;
    std::memcpy(fBits, Source.fBits, std::size_t(ByteSize()));
    fX1 = Source.fX1;
    fY1 = Source.fY1;
    fX2 = Source.fX2;
    fY2 = Source.fY2;
    fFull = Source.fFull;
    return true;
}

std::uint8_t* TIEMask::Scanline(int Row) const
{
    if (!fBits || Row < 0 || Row >= fHeight)
        return nullptr;
    return fBits + (std::int64_t(fHeight) - 1 - Row) * fRowLen;
}

int TIEMask::GetPixel(int x, int y) const
{
    const std::uint8_t* row = Scanline(y);
    if (!row || x < 0 || x >= fWidth)
        return 0;
    if (fBitsPerPixel == 1)
        return (row[x >> 3] & (0x80u >> (x & 7))) ? 255 : 0;
    return row[x];
}

void TIEMask::GrowBox(int x1, int y1, int x2, int y2)
{
    fX1 = std::min(fX1, x1);
    fY1 = std::min(fY1, y1);
    fX2 = std::max(fX2, x2);
    fY2 = std::max(fY2, y2);
}

void TIEMask::SetPixel(int x, int y, int v)
{
    std::uint8_t* row = Scanline(y);
    if (!row || x < 0 || x >= fWidth)
        return;
    const std::uint8_t value = std::uint8_t(std::clamp(v, 0, 255));
    if (fBitsPerPixel == 1) {
        const std::uint8_t bit = std::uint8_t(0x80u >> (x & 7));
        if (value)
            row[x >> 3] |= bit;
        else
            row[x >> 3] &= std::uint8_t(~bit);
    } else {
        row[x] = value;
    }
    const bool fullySelected = fBitsPerPixel == 1 ? value != 0 : value == 255;
    if (!fullySelected)
        fFull = false;
    if (value)
        GrowBox(x, y, x, y);
}

void TIEMask::SetRect(int x1, int y1, int x2, int y2, int v)
{
    if (!fBits)
        return;
    if (x1 > x2)
        std::swap(x1, x2);
    if (y1 > y2)
        std::swap(y1, y2);
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, fWidth - 1);
    y2 = std::min(y2, fHeight - 1);
    if (x1 > x2 || y1 > y2)
        return;

    const std::uint8_t value = std::uint8_t(std::clamp(v, 0, 255));
    for (int y = y1; y <= y2; ++y) {
        std::uint8_t* row = Scanline(y);
        if (fBitsPerPixel == 8) {
            std::memset(row + x1, value, std::size_t(x2 - x1 + 1));
            continue;
        }
        const int b1 = x1 >> 3, b2 = x2 >> 3;
        auto apply = [&](int byte, std::uint8_t bits) {
            row[byte] = value ? std::uint8_t(row[byte] | bits) : std::uint8_t(row[byte] & ~bits);
        };
        if (b1 == b2) {
            apply(b1, ByteBits(x1, x2));
            continue;
        }
        apply(b1, ByteBits(x1, 7));
        if (b2 > b1 + 1)
            std::memset(row + b1 + 1, value ? 0xFF : 0x00, std::size_t(b2 - b1 - 1));
        apply(b2, ByteBits(0, x2));
    }

    const bool fullySelected = fBitsPerPixel == 1 ? value != 0 : value == 255;
    if (!fullySelected)
        fFull = false;
    else if (x1 == 0 && y1 == 0 && x2 == fWidth - 1 && y2 == fHeight - 1)
        fFull = true;
    if (value)
        GrowBox(x1, y1, x2, y2);
}

void TIEMask::Empty()
{
    // Direct writes through Scanline may have set bits outside the box, so
    // every byte is cleared, not only the box.
    if (fBits)
        std::memset(fBits, 0, std::size_t(ByteSize()));
    ResetBox();
}

void TIEMask::SyncRect()
{
    ResetBox();
    if (!fBits)
        return;
    bool full = true;
    const int lastByte = (fWidth - 1) >> 3;
    const std::uint8_t lastBits = ByteBits(0, fWidth - 1);
    for (int y = 0; y < fHeight; ++y) {
        const std::uint8_t* row = Scanline(y);
        int first = -1, last = -1;
        if (fBitsPerPixel == 8) {
            for (int x = 0; x < fWidth; ++x) {
                if (row[x] != 255)
                    full = false;
                if (row[x]) {
                    if (first < 0)
                        first = x;
                    last = x;
                }
            }
        } else {
            // Padding bits past the width are not pixels.
            for (int b = 0; b <= lastByte; ++b) {
                const std::uint8_t bits = b == lastByte ? std::uint8_t(row[b] & lastBits) : row[b];
                if (bits != (b == lastByte ? lastBits : 0xFF))
                    full = false;
                if (!bits)
                    continue;
                if (first < 0)
                    first = b * 8 + __builtin_clz(unsigned(bits)) - 24;
                last = b * 8 + 7 - __builtin_ctz(unsigned(bits));
            }
        }
        if (first >= 0)
            GrowBox(first, y, last, y);
    }
    fFull = full;
}
