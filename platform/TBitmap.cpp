/*
 * Holds a bitmap's pixels in one block and rebuilds that block when the size or depth changes.
 * SetSize fills a new block beside the old one and swaps it in last, so a failed allocation
 * changes nothing. SetPixelFormat sets the old rows aside, lets SetSize allocate the new ones,
 * then reads each old pixel with PixelRGB and writes it in the new depth. A change of size,
 * format, colour table or palette ends in Touch, which raises the generation and sets Modified.
 */
#include "platform/TBitmap.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/CheckedMath.h"

// The six values are only stored, in the order Transform hands them out; no bitmap method here
// applies them to pixels.
void TCanvas::SetWorldTransform(double m11, double m12, double m21, double m22, double dx, double dy)
{
    const double t[6] = {m11, m12, m21, m22, dx, dy};
    std::copy(t, t + 6, fTransform);
}

int TBitmap::BitsOf(TPixelFormat pf)
{
    // pf15bit and pf16bit share one depth and one 5-5-5 layout, so switching between them converts
    // no pixels.
    switch (pf) {
    case pf1bit: return 1;
    case pf4bit: return 4;
    case pf8bit: return 8;
    case pf15bit:
    case pf16bit: return 16;
    case pf32bit: return 32;
    default: return 24; // device, 24 bits and custom formats are held as 24 bits
    }
}

int TBitmap::BitsPerPixel() const { return BitsOf(fPixelFormat); }

TRGB TBitmap::PixelRGB(const std::uint8_t* row, int x) const
{
    // An index past the table reads as black instead of running off the vector.
    auto entry = [this](unsigned i) { return i < fColorTable.size() ? fColorTable[i] : TRGB{0, 0, 0}; };
    switch (BitsPerPixel()) {
    // The leftmost pixel sits in the highest bit: x = 10 is bit 5 of byte 1.
    case 1: return entry((row[x >> 3] >> (7 - (x & 7))) & 1);
    case 4: return entry((row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15);
    case 8: return entry(row[x]);
    case 16: {
        // 5-5-5 layout, blue in the low bits.
        std::uint16_t v;
        std::memcpy(&v, row + std::int64_t(x) * 2, 2);
        // Widens 5 bits to 8 by repeating the top three below, so that 31 gives 255 and not 248;
        // 16 gives 132.
        auto c = [](unsigned b) { return std::uint8_t((b << 3) | (b >> 2)); };
        return TRGB{c(v & 31), c((v >> 5) & 31), c((v >> 10) & 31)};
    }
    case 32: {
        const std::uint8_t* p = row + std::int64_t(x) * 4;
        return TRGB{p[0], p[1], p[2]};
    }
    default: {
        const std::uint8_t* p = row + std::int64_t(x) * 3;
        return TRGB{p[0], p[1], p[2]};
    }
    }
}

bool TBitmap::SetSize(int w, int h)
{
    w = std::max(w, 0);
    h = std::max(h, 0);
    // An unchanged size skips Touch, so Generation and Modified stay as they were.
    if (w == fWidth && h == fHeight)
        return true;
    int bits = BitsPerPixel();
    // Rounds the row up to whole 32-bit words: 5 pixels of 24 bits are 15 bytes and take 16. The
    // width is widened first so that width times depth cannot overflow an int.
    std::int64_t rowLen = ((std::int64_t(w) * bits + 31) / 32) * 4;
    auto total = checked_mul(rowLen, h);
    if (!total)
        return false;
    std::vector<std::uint8_t> fresh;
    try {
        // The zero fill matters beyond new areas: SetPixelFormat relies on it when it writes 1-bit
        // pixels by setting bits only.
        fresh.assign(std::size_t(*total), 0);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    // Keep the top-left part that both sizes share: pixel bytes only, so
    // that a row grown again shows no remains from beyond the old width.
    // With the width unchanged the shared rows are one block, copied at
    // once: a tall, narrow bitmap costs no call per row.
    const int rows = std::min(h, fHeight);
    if (w == fWidth) {
        if (rows > 0)
            std::memcpy(fresh.data(), fBits.data(), std::size_t(rowLen) * std::size_t(rows));
    } else {
        std::size_t keep = std::size_t((std::int64_t(std::min(w, fWidth)) * bits + 7) / 8);
        for (int y = 0; y < rows; ++y)
            std::memcpy(fresh.data() + std::int64_t(y) * rowLen, fBits.data() + std::int64_t(y) * fRowLen, keep);
    }
    fBits.swap(fresh);
    fWidth = w;
    fHeight = h;
    fRowLen = rowLen;
    Touch();
    return true;
}

bool TBitmap::SetPixelFormat(TPixelFormat pf)
{
    if (pf == fPixelFormat)
        return true;
    const int oldBits = BitsPerPixel(), newBits = BitsOf(pf);
    // The old rows are needed only when the depth changes, and then they
    // move aside rather than being copied.
    TBitmap old;
    old.fWidth = fWidth;
    old.fHeight = fHeight;
    old.fPixelFormat = fPixelFormat;
    old.fRowLen = fRowLen;
    // The old table goes along because old.PixelRGB needs it after the new depth has replaced the
    // bitmap's own.
    old.fColorTable = fColorTable;
    const TPixelFormat oldFormat = fPixelFormat;
    // Has to come before SetSize, which takes the depth of the new rows from fPixelFormat.
    fPixelFormat = pf;
    int w = fWidth, h = fHeight;
    if (newBits != oldBits) {
        old.fBits.swap(fBits);
        // With a size of 0 by 0, SetSize neither returns early as unchanged nor copies rows of the
        // old depth into the new block.
        fWidth = fHeight = 0;
        fRowLen = 0;
        if (!SetSize(w, h)) {
            // Puts back everything changed so far; the colour table has not been touched yet at
            // this point.
            fBits.swap(old.fBits);
            fWidth = w;
            fHeight = h;
            fRowLen = old.fRowLen;
            fPixelFormat = oldFormat;
            return false;
        }
    }
    if (newBits <= 8) {
        // A new indexed depth starts with a grey ramp unless it keeps a
        // table of the right length.
        std::size_t entries = std::size_t(1) << newBits;
        if (fColorTable.size() != entries) {
            std::vector<TRGB> ramp(entries);
            for (std::size_t i = 0; i < entries; ++i) {
                // Spreads the entries evenly from black to white: 16 entries step by 17 (0, 17, 34
                // up to 255), 2 entries are 0 and 255.
                auto v = std::uint8_t(i * 255 / (entries - 1));
                ramp[i] = TRGB{v, v, v};
            }
            fColorTable = ramp;
        }
    } else {
        fColorTable.clear();
    }
    if (newBits != oldBits) {
        // Convert the content through RGB; indexed targets take the nearest
        // colour-table entry.
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* s = old.ScanLine(y);
            std::uint8_t* d = ScanLine(y);
            for (int x = 0; x < w; ++x) {
                TRGB c = old.PixelRGB(s, x);
                if (newBits <= 8) {
                    unsigned best = 0;
                    // Larger than any possible distance (3 * 255 * 255 = 195075), so the first
                    // entry is always taken as a start.
                    int bestDist = 1 << 30;
                    for (std::size_t i = 0; i < fColorTable.size(); ++i) {
                        const TRGB& e = fColorTable[i];
                        int dist = (e.r - c.r) * (e.r - c.r) + (e.g - c.g) * (e.g - c.g) + (e.b - c.b) * (e.b - c.b);
                        // On a tie the lower index stays. With the two-entry ramp, grey 127 goes
                        // to entry 0 and grey 128 to entry 1.
                        if (dist < bestDist) {
                            bestDist = dist;
                            best = unsigned(i);
                        }
                    }
                    // Pixels narrower than a byte share it with neighbours: the 4-bit case
                    // replaces one nibble and keeps the other, even x in the high one.
                    if (newBits == 8)
                        d[x] = std::uint8_t(best);
                    else if (newBits == 4)
                        d[x >> 1] = std::uint8_t((x & 1) ? (d[x >> 1] & 0xF0) | best : (d[x >> 1] & 0x0F) | (best << 4));
                    else if (best)
                        d[x >> 3] |= std::uint8_t(0x80u >> (x & 7));
                } else if (newBits == 16) {
                    // Drops the low three bits of each channel: 200 is stored as 25 and reads back
                    // as 206.
                    std::uint16_t v = std::uint16_t(((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3));
                    std::memcpy(d + std::int64_t(x) * 2, &v, 2);
                } else {
                    std::uint8_t* p = d + std::int64_t(x) * (newBits / 8);
                    p[0] = c.b;
                    p[1] = c.g;
                    p[2] = c.r;
                    if (newBits == 32)
                        p[3] = 0;
                }
            }
        }
    }
    Touch();
    return true;
}

void TBitmap::SetColorTable(const std::vector<TRGB>& table)
{
    if (BitsPerPixel() > 8)
        return;
    std::size_t entries = std::size_t(1) << BitsPerPixel();
    // A short table is filled up with black and a long one cut, so the table has an entry for each
    // value a pixel can hold.
    std::vector<TRGB> t(entries, TRGB{0, 0, 0});
    std::copy_n(table.begin(), std::min(entries, table.size()), t.begin());
    fColorTable = t;
    Touch();
}

void TBitmap::SetColorTableEntry(int index, TRGB c)
{
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    if (index < 0 || std::size_t(index) >= fColorTable.size())
        return;
    fColorTable[std::size_t(index)] = c;
    Touch();
}

// Kept apart from the colour table: PixelRGB and the depth conversion do not consult it.
void TBitmap::SetLogicalPalette(const std::vector<TRGB>& palette)
{
    fPalette = palette;
    Touch();
}
