/*
 * Stores a selection as rows of bits or bytes and uses it to choose which pixels are copied from
 * one bitmap to another. AllocateBits or Assign supplies the storage; SetPixel and SetRect then
 * change values while keeping the box and fFull in step. Both only widen the box, and code that
 * writes through Scanline bypasses them, so SyncRect must follow such writes or a clearing that
 * should shrink the box. CopyIEBitmap visits only the box, which means selected pixels outside a
 * stale box are not copied.
 */
#include "imaging/TIEMask.h"

#include <algorithm>
#include <cstring>

#include "base/CheckedMath.h"
#include "imaging/IEMemoryBlock.h"
#include "imaging/IEPixelOps.h"
#include "imaging/TIEBitmap.h"

namespace {

// The bits of pixels first..last (inclusive, both within one byte) of a
// 1-bit row, most significant bit first.
std::uint8_t ByteBits(int first, int last)
{
    // The first mask drops the bits left of first and the second those right of last. For 10..13
    // they give 0x3F and 0xFC, together 0x3C: bits 2 to 5 counted from the left.
    return std::uint8_t((0xFFu >> (first & 7)) & (0xFFu << (7 - (last & 7))));
}

// The first pixel from x on (up to last + 1) whose bit differs from set,
// skipping whole bytes at a time.
int NextChange(const std::uint8_t* row, int x, int last, bool set)
{
    const std::uint8_t same = set ? 0xFF : 0x00;
    while (x <= last) {
        // A byte may be skipped only when x is at its start and all eight pixels lie within last.
        // With every bit set, x 3 and last 20, pixels 3..7 are tested singly, 8..15 as a byte and
        // 16..20 singly, giving 21.
        if ((x & 7) == 0 && x + 7 <= last && row[x >> 3] == same) {
            x += 8;
            continue;
        }
        if (IEGetBit(row, x) != set)
            return x;
        ++x;
    }
    return last + 1;
}

// c moved towards s by m / 255, rounded to the nearest: m 255 gives s
// exactly and 0 keeps c. The rule of every blend and merge of the library.
inline std::uint8_t Blend255(int c, int s, int m)
{
    // Adding 127 before the division does the rounding: c 0, s 1, m 128 gives (128 + 127) / 255 =
    // 1, where plain truncation would give 0.
    return std::uint8_t((s * m + c * (255 - m) + 127) / 255);
}

} // namespace

TIEMask::~TIEMask() { Free(); }

void TIEMask::Free()
{
    // fBits points into fBlock, so only the block is freed and both pointers are cleared together.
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
    // These values let GrowBox work without a special case for the first pixel: any x is below
    // INT_MAX and at least 0, so the first point becomes the whole box.
    fX1 = fY1 = EmptyBoxStart;
    fX2 = fY2 = 0;
    fFull = false;
}

bool TIEMask::AllocateBits(int Width, int Height, int BitsPerPixel)
{
    // Freeing first means each failure below leaves the empty mask, with no old state to restore.
    Free();
    if (Width <= 0 || Height <= 0 || (BitsPerPixel != 1 && BitsPerPixel != 8))
        return false;
    auto bits = checked_mul(Width, BitsPerPixel);
    auto rowBits = bits ? checked_add(*bits, 31) : std::nullopt;
    if (!rowBits)
        return false;
    // Dividing before multiplying rounds up to whole 4-byte units: 33 pixels of 1 bit give (33 +
    // 31) / 32 * 4 = 8 bytes, and 10 pixels of 8 bits give 111 / 32 * 4 = 12.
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
    // Without this test AllocateBits would free the very bits that are about to be copied.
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
    // In a mask 5 rows high, row 0 starts at 4 * fRowLen and row 4 at offset 0. The 64-bit product
    // keeps tall masks from overflowing int.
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
    // Clamping comes before the zero test, so a negative v clears the pixel, in a 1-bit mask too.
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
    // A partly selected or cleared pixel disproves fFull at once. A fully selected one cannot
    // prove it, since the other pixels are not looked at, so the flag is then left alone.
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
    // Clamping relies on the corners being ordered already. A rectangle wholly outside the mask
    // ends up reversed and is dropped by the test below.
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
        // Within a single byte both ends must limit the same bit mask; treating it as two edge
        // bytes would also change pixels outside x1..x2.
        if (b1 == b2) {
            apply(b1, ByteBits(x1, x2));
            continue;
        }
        // For x1 5 and x2 18 the first byte takes 0x07, byte 1 is filled whole and byte 2 takes
        // 0xE0.
        apply(b1, ByteBits(x1, 7));
        if (b2 > b1 + 1)
            std::memset(row + b1 + 1, value ? 0xFF : 0x00, std::size_t(b2 - b1 - 1));
        apply(b2, ByteBits(0, x2));
    }

    const bool fullySelected = fBitsPerPixel == 1 ? value != 0 : value == 255;
    // Filling the whole mask is the one case here that proves fFull. A smaller full-strength
    // rectangle leaves the flag as it was, because it cannot make a full mask less full.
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
    // For a width of 10 the last byte is 1 and this is 0xC0, the two pixels it really holds.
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
                // Also needed for the counts below: the builtins are undefined for 0.
                if (!bits)
                    continue;
                // The count is over 32 bits, so a byte has 24 extra leading zeros. For b 2 and
                // bits 0x18, first is 16 + 27 - 24 = 19 and last is 16 + 7 - 3 = 20.
                if (first < 0)
                    first = b * 8 + __builtin_clz(unsigned(bits)) - 24;
                last = b * 8 + 7 - __builtin_ctz(unsigned(bits));
            }
        }
        if (first >= 0)
            GrowBox(first, y, last, y);
    }
    // Set last, as ResetBox cleared the flag and GrowBox does not touch it.
    fFull = full;
}

// Looks at the stored values, not at fFull. Since clearing pixels does not shrink the box, a
// rectangle with one edge cleared answers false until SyncRect has run.
bool TIEMask::BoxFullySelected() const
{
    if (!fBits || IsEmpty())
        return false;
    const int x1 = std::max(fX1, 0), x2 = std::min(fX2, fWidth - 1);
    const int y1 = std::max(fY1, 0), y2 = std::min(fY2, fHeight - 1);
    for (int y = y1; y <= y2; ++y) {
        const std::uint8_t* row = Scanline(y);
        if (fBitsPerPixel == 1) {
            // Finds the first pixel that is not set; a result past x2 means the row has none.
            if (NextChange(row, x1, x2, true) <= x2)
                return false;
        } else {
            for (int x = x1; x <= x2; ++x)
                if (row[x] != 255)
                    return false;
        }
    }
    return true;
}

void TIEMask::CopyIEBitmap(TIEBitmap& Dest, TIEBitmap& Source, bool DstOnlyMask, bool SrcOnlyMask,
                           bool UseAlphaChannel) const
{
    if (!fBits || IsEmpty() || Dest.IsEmpty() || Source.IsEmpty())
        return;
    if (&Dest == &Source) {
        // Rows of a buffer in a temporary file are valid one at a time; a
        // copy of the source keeps the two apart.
        TIEBitmap copy(Source);
        // The recursion goes one level deep, since copy is a different object from Dest.
        CopyIEBitmap(Dest, copy, DstOnlyMask, SrcOnlyMask, UseAlphaChannel);
        return;
    }
    // Pixel (x, y) of the box is read at (x - sx, y - sy) and written at
    // (x - dx, y - dy); the box is cut to where both exist.
    const int sx = SrcOnlyMask ? fX1 : 0, sy = SrcOnlyMask ? fY1 : 0;
    const int dx = DstOnlyMask ? fX1 : 0, dy = DstOnlyMask ? fY1 : 0;
    const int x1 = std::max({fX1, 0, sx, dx});
    const int y1 = std::max({fY1, 0, sy, dy});
    // The sums are 64-bit so that an offset plus a width cannot overflow; the minimum is at most
    // fWidth - 1 and fits int again. A box over columns 10..29 with a source 15 wide read at image
    // coordinates is cut to x2 14.
    const int x2 = std::min<std::int64_t>({fX2, fWidth - 1, std::int64_t(sx) + Source.Width() - 1,
                                           std::int64_t(dx) + Dest.Width() - 1});
    const int y2 = std::min<std::int64_t>({fY2, fHeight - 1, std::int64_t(sy) + Source.Height() - 1,
                                           std::int64_t(dy) + Dest.Height() - 1});
    if (x2 < x1 || y2 < y1)
        return;

    const TIEPixelFormat sf = Source.PixelFormat(), df = Dest.PixelFormat();
    const bool same = sf == df;
    const bool rgbInto32 = sf == ie24RGB && df == ie32RGB;
    const int sbpp = Source.BitCount() / 8, dbpp = Dest.BitCount() / 8;
    if (same && sf == ie8p)
        Source.CopyPaletteTo(Dest);

    // Other format pairs copy no colours here, but the alpha step further down still runs for
    // them.
    if (same || rgbInto32) {
        for (int y = y1; y <= y2; ++y) {
            const std::uint8_t* m = Scanline(y);
            const std::uint8_t* s = Source.Scanline(y - sy);
            std::uint8_t* d = Dest.Scanline(y - dy);
            if (fBitsPerPixel == 1) {
                // Walks the runs of set bits so that each can be copied in one go. For the bits
                // 00111001 from x 0 it yields x 2 with end 5, then x 7 with end 8.
                for (int x = NextChange(m, x1, x2, false); x <= x2; x = NextChange(m, x, x2, false)) {
                    const int end = NextChange(m, x, x2, true);
                    if (sf == ie1g) {
                        for (int i = x; i < end; ++i)
                            IESetBit(d, i - dx, IEGetBit(s, i - sx));
                    } else if (same) {
                        std::memcpy(d + std::int64_t(x - dx) * dbpp, s + std::int64_t(x - sx) * sbpp,
                                    std::size_t(end - x) * std::size_t(sbpp));
                    } else {
                        // The strides differ, so pixels go one by one; the fourth byte of each
                        // destination pixel keeps its value.
                        for (int i = x; i < end; ++i)
                            std::memcpy(d + std::int64_t(i - dx) * 4, s + std::int64_t(i - sx) * 3, 3);
                    }
                    x = end;
                }
                continue;
            }
            for (int x = x1; x <= x2; ++x) {
                const int v = m[x];
                if (v == 0)
                    continue;
                if (sf == ie24RGB || sf == ie32RGB) {
                    const std::uint8_t* sp = s + std::int64_t(x - sx) * sbpp;
                    std::uint8_t* dp = d + std::int64_t(x - dx) * dbpp;
                    // Three channels only: the fourth byte of an ie32RGB pixel is not blended.
                    for (int c = 0; c < 3; ++c)
                        dp[c] = Blend255(dp[c], sp[c], v);
                } else if (sf == ie8g) {
                    d[x - dx] = Blend255(d[x - dx], s[x - sx], v);
                } else if (sf == ie1g) {
                    IESetBit(d, x - dx, IEGetBit(s, x - sx));
                } else {
                    std::memcpy(d + std::int64_t(x - dx) * dbpp, s + std::int64_t(x - sx) * sbpp,
                                std::size_t(sbpp));
                }
            }
        }
    }

    if (!UseAlphaChannel || (!Source.AlphaChannelOpt() && !Dest.AlphaChannelOpt()))
        return;
    TIEBitmap* da = Dest.AlphaChannel();
    const TIEBitmap* sa = Source.AlphaChannelOpt();
    for (int y = y1; y <= y2; ++y) {
        const std::uint8_t* m = Scanline(y);
        const std::uint8_t* s = sa ? sa->Scanline(y - sy) : nullptr;
        std::uint8_t* d = da->Scanline(y - dy);
        for (int x = x1; x <= x2; ++x) {
            // With a source alpha of 200 and strength 128 the result is 128; with a source alpha
            // of 100 it is 100.
            const int from = s ? s[x - sx] : 255;
            const int v = fBitsPerPixel == 1 ? (IEGetBit(m, x) ? 255 : 0) : m[x];
            d[x - dx] = std::uint8_t(v == 0 ? 0 : std::min(from, v));
        }
    }
    // Values below 255 may have been written, so the channel can no longer be taken as fully
    // opaque.
    da->SetFull(false);
}
