// LZW, PackBits and Deflate, and the predictors. The CCITT decoder has a
// file of its own (TiffCcitt.cpp).
#include "codecs/tiff/TiffDecoders.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// --- LZW ------------------------------------------------------------------------------
//
// Every string the table holds has been written out before, and a new entry
// is the previous string followed by the first byte of the current one,
// which comes right after it. So the output since the last clear code is
// kept (the history), and an entry is a position and a length in it: a code
// costs one copy of its string, and rows are whole blocks of the history.
// The history between two clear codes is at most 3838 strings of at most
// 4096 bytes (the table's size bounds both), so it stays below 16 MiB.
class TLzwDecoder final : public TTiffDecoder {
public:
    TLzwDecoder() : fHist(InitialHistory) { Roots(); }

    void Begin(std::span<const std::uint8_t> Data, std::size_t RowBytes) override
    {
        fIn = Data;
        fPos = 0;
        fBits = 0;
        fCount = 0;
        fRowBytes = RowBytes;
        fFailed = false;
        fDone = false;
        // The old variant starts with a clear code written LSB-first: 256 in
        // 9 bits is a byte 0 and a byte with its bit 0 set.
        fOld = Data.size() >= 2 && Data[0] == 0 && (Data[1] & 1);
        fOut = fLen = RootsEnd;
        ResetTable();
    }

    std::uint8_t* NextRow(std::uint8_t* Scratch) override
    {
        if (fLen - fOut < fRowBytes && !fDone)
            Decode(fRowBytes);
        const std::size_t have = std::min(fLen - fOut, fRowBytes);
        std::memcpy(Scratch, fHist.data() + fOut, have);
        if (have < fRowBytes) {
            std::memset(Scratch + have, 0, fRowBytes - have);
            fFailed = true;
        }
        fOut += have;
        return Scratch;
    }

private:
    static constexpr int ClearCode = 256;
    static constexpr int EndCode = 257;
    static constexpr int FirstFree = 258;
    static constexpr int TableSize = 4096;
    static constexpr std::size_t RootsEnd = 256; // the history starts after the 256 roots
    static constexpr std::size_t Slack = 16;     // bytes a short copy may write past its end
    static constexpr std::size_t InitialHistory = 1 << 16;

    void Roots()
    {
        for (int i = 0; i < 256; ++i)
            fHist[std::size_t(i)] = std::uint8_t(i);
    }

    void ResetTable()
    {
        for (int i = 0; i < 256; ++i) {
            fPosOf[i] = std::uint32_t(i);
            fLenOf[i] = 1;
        }
        fNext = FirstFree;
        fWidth = 9;
        fPrev = -1;
        // Bytes not handed out yet move down to the start; everything else
        // the old table pointed at is dropped.
        const std::size_t pending = fLen - fOut;
        if (fOut != RootsEnd) {
            std::memmove(fHist.data() + RootsEnd, fHist.data() + fOut, pending);
            fOut = RootsEnd;
            fLen = RootsEnd + pending;
        }
    }

    // The next code; false when the data has no whole code left.
    bool ReadCode(int& Code)
    {
        if (fCount < fWidth) {
            if (fOld) {
                while (fCount <= 56 && fPos < fIn.size()) {
                    fBits |= std::uint64_t(fIn[fPos++]) << fCount;
                    fCount += 8;
                }
            } else if (fPos + 8 <= fIn.size()) {
                std::uint64_t v = 0;
                for (int i = 0; i < 8; ++i)
                    v = v << 8 | fIn[fPos + std::size_t(i)];
                const int take = (64 - fCount) >> 3;
                fBits |= fCount ? (v >> fCount) : v;
                // Only the whole bytes that fitted are consumed; the bits
                // below them in fBits are re-read next time.
                fBits &= take * 8 + fCount >= 64 ? ~std::uint64_t(0) : ~(~std::uint64_t(0) >> (fCount + take * 8));
                fPos += std::size_t(take);
                fCount += take * 8;
            } else {
                while (fCount <= 56 && fPos < fIn.size()) {
                    fBits |= std::uint64_t(fIn[fPos++]) << (56 - fCount);
                    fCount += 8;
                }
            }
            if (fCount < fWidth)
                return false;
        }
        if (fOld) {
            Code = int(fBits & ((1u << fWidth) - 1));
            fBits >>= fWidth;
        } else {
            Code = int(fBits >> (64 - fWidth));
            fBits <<= fWidth;
        }
        fCount -= fWidth;
        return true;
    }

    // Room for Count more bytes (and the slack of a short copy).
    void Reserve(std::size_t Count)
    {
        if (fLen + Count + Slack > fHist.size())
            fHist.resize(std::max(fHist.size() * 2, fLen + Count + Slack));
    }

    // Appends the Len bytes at From (earlier in the history) to its end.
    void Emit(std::size_t From, std::size_t Len)
    {
        Reserve(Len + 1);
        std::uint8_t* dst = fHist.data() + fLen;
        const std::uint8_t* src = fHist.data() + From;
        // The source ends at or before the destination starts, so copying
        // eight bytes at a time reads only source bytes for the part that
        // matters; what lands past Len is overwritten by the next string.
        if (Len <= Slack) {
            std::uint64_t a, b;
            std::memcpy(&a, src, 8);
            std::memcpy(dst, &a, 8);
            if (Len > 8) {
                std::memcpy(&b, src + 8, 8);
                std::memcpy(dst + 8, &b, 8);
            }
        } else {
            std::memcpy(dst, src, Len);
        }
        fLen += Len;
    }

    void Decode(std::size_t Need)
    {
        while (fLen - fOut < Need) {
            int code;
            if (!ReadCode(code)) {
                fDone = true;
                return;
            }
            if (code == ClearCode) {
                ResetTable();
                continue;
            }
            if (code == EndCode) {
                fDone = true;
                return;
            }
            const std::size_t at = fLen;
            if (fPrev < 0) {
                // The first code after a clear is a root.
                if (code > 255) {
                    fDone = true;
                    return;
                }
                Reserve(1);
                fHist[fLen++] = std::uint8_t(code);
                fPrev = code;
                fPrevAt = at;
                fPrevLen = 1;
                continue;
            }
            std::size_t len;
            if (code < fNext) {
                len = fLenOf[code];
                Emit(fPosOf[code], len);
            } else if (code == fNext) {
                // The string being defined: the previous one and its first byte.
                len = fPrevLen + 1;
                Emit(fPrevAt, fPrevLen);
                fHist[fLen++] = fHist[fPrevAt];
            } else {
                fDone = true; // beyond the table
                return;
            }
            if (fNext < TableSize) {
                fPosOf[fNext] = std::uint32_t(fPrevAt);
                fLenOf[fNext] = std::uint16_t(fPrevLen + 1);
                ++fNext;
                if (fWidth < 12 && (fOld ? fNext >= (1 << fWidth) : fNext + 1 >= (1 << fWidth)))
                    ++fWidth;
            } else if (!fOld) {
                fDone = true; // the table would overflow
                return;
            }
            // The old variant, like GIF, goes on with a full table until
            // the encoder clears it.
            fPrev = code;
            fPrevAt = at;
            fPrevLen = len;
        }
    }

    std::span<const std::uint8_t> fIn;
    std::size_t fPos = 0;
    std::uint64_t fBits = 0;
    int fCount = 0;
    bool fOld = false;
    bool fDone = false;
    std::size_t fRowBytes = 0;

    std::vector<std::uint8_t> fHist;
    std::size_t fLen = RootsEnd; // bytes of the history
    std::size_t fOut = RootsEnd; // bytes of it handed out
    std::uint32_t fPosOf[TableSize] = {};
    std::uint16_t fLenOf[TableSize] = {};
    int fNext = FirstFree;
    int fWidth = 9;
    int fPrev = -1;
    std::size_t fPrevAt = 0, fPrevLen = 0;
};

// --- PackBits -----------------------------------------------------------------------

class TPackBitsDecoder final : public TTiffDecoder {
public:
    void Begin(std::span<const std::uint8_t> Data, std::size_t RowBytes) override
    {
        fIn = Data;
        fPos = 0;
        fRowBytes = RowBytes;
        fLiteral = fRepeat = 0;
        fFailed = false;
    }

    std::uint8_t* NextRow(std::uint8_t* Scratch) override
    {
        std::size_t done = 0;
        // Whole packets while the row and the data both have room for the
        // largest: each copies a fixed 128 bytes (what lies past the packet
        // is overwritten by the next), without the checks of the general
        // loop below.
        if (fLiteral == 0 && fRepeat == 0) {
            while (fRowBytes - done > 128 && fIn.size() - fPos > 129) {
                const int n = std::int8_t(fIn[fPos]);
                if (n >= 0) {
                    std::memcpy(Scratch + done, fIn.data() + fPos + 1, 128);
                    fPos += std::size_t(n) + 2;
                    done += std::size_t(n) + 1;
                } else if (n != -128) {
                    std::memset(Scratch + done, fIn[fPos + 1], 128);
                    fPos += 2;
                    done += std::size_t(1 - n);
                } else {
                    ++fPos;
                }
            }
        }
        while (done < fRowBytes) {
            if (fLiteral) {
                const std::size_t n = std::min({fLiteral, fRowBytes - done, fIn.size() - fPos});
                if (n == 0)
                    break;
                std::memcpy(Scratch + done, fIn.data() + fPos, n);
                fPos += n;
                done += n;
                fLiteral -= n;
                continue;
            }
            if (fRepeat) {
                const std::size_t n = std::min(fRepeat, fRowBytes - done);
                std::memset(Scratch + done, fByte, n);
                done += n;
                fRepeat -= n;
                continue;
            }
            if (fPos >= fIn.size())
                break;
            const int n = std::int8_t(fIn[fPos++]);
            if (n >= 0) {
                fLiteral = std::size_t(n) + 1;
            } else if (n != -128) { // -128 is a no-op
                if (fPos >= fIn.size())
                    break;
                fByte = fIn[fPos++];
                fRepeat = std::size_t(1 - n);
            }
        }
        if (done < fRowBytes) {
            std::memset(Scratch + done, 0, fRowBytes - done);
            fFailed = true;
            fLiteral = fRepeat = 0;
            fPos = fIn.size();
        }
        return Scratch;
    }

private:
    std::span<const std::uint8_t> fIn;
    std::size_t fPos = 0;
    std::size_t fRowBytes = 0;
    std::size_t fLiteral = 0, fRepeat = 0;
    std::uint8_t fByte = 0;
};

// --- Deflate --------------------------------------------------------------------------
//
// zlib copies what each call produced into its window; inflating a block of
// rows per call rather than one row keeps that copy small beside the data.
class TDeflateDecoder final : public TTiffDecoder {
public:
    ~TDeflateDecoder() override
    {
        if (fInit)
            inflateEnd(&fZ);
    }

    void Begin(std::span<const std::uint8_t> Data, std::size_t RowBytes) override
    {
        fFailed = false;
        fEnd = false;
        fRowBytes = RowBytes;
        fHave = fUsed = 0;
        const std::size_t rows = std::max<std::size_t>(1, BlockBytes / std::max<std::size_t>(RowBytes, 1));
        fBlock.resize(rows * RowBytes);
        if (!fInit) {
            fZ = {};
            if (inflateInit(&fZ) != Z_OK) {
                fFailed = fEnd = true;
                return;
            }
            fInit = true;
        } else if (inflateReset(&fZ) != Z_OK) {
            fFailed = fEnd = true;
            return;
        }
        fZ.next_in = const_cast<Bytef*>(Data.data());
        fZ.avail_in = 0;
        fIn = Data;
        fConsumed = 0;
    }

    std::uint8_t* NextRow(std::uint8_t* Scratch) override
    {
        if (fHave - fUsed >= fRowBytes) {
            std::uint8_t* row = fBlock.data() + fUsed;
            fUsed += fRowBytes;
            return row;
        }
        // Whatever is left of the block goes to the front, then the block is filled.
        const std::size_t left = fHave - fUsed;
        if (left && fUsed)
            std::memmove(fBlock.data(), fBlock.data() + fUsed, left);
        fHave = left;
        fUsed = 0;
        while (!fEnd && fHave < fBlock.size()) {
            // zlib counts input in 32 bits: hand it the data in pieces.
            if (fZ.avail_in == 0) {
                const std::size_t n = std::min<std::size_t>(fIn.size() - fConsumed, 1u << 30);
                fZ.next_in = const_cast<Bytef*>(fIn.data() + fConsumed);
                fZ.avail_in = uInt(n);
                fConsumed += n;
            }
            fZ.next_out = fBlock.data() + fHave;
            fZ.avail_out = uInt(fBlock.size() - fHave);
            const int st = inflate(&fZ, Z_NO_FLUSH);
            const std::size_t got = (fBlock.size() - fHave) - fZ.avail_out;
            fHave += got;
            if (st == Z_STREAM_END || (st != Z_OK && st != Z_BUF_ERROR) ||
                (got == 0 && fZ.avail_in == 0 && fConsumed == fIn.size()) || (st == Z_BUF_ERROR && got == 0))
                fEnd = true;
        }
        std::uint8_t* row = fBlock.data();
        if (fHave < fRowBytes) {
            std::memcpy(Scratch, fBlock.data(), fHave);
            std::memset(Scratch + fHave, 0, fRowBytes - fHave);
            fHave = 0;
            fFailed = true;
            return Scratch;
        }
        fUsed = fRowBytes;
        return row;
    }

private:
    static constexpr std::size_t BlockBytes = 256 * 1024;
    z_stream fZ{};
    bool fInit = false;
    bool fEnd = false;
    std::span<const std::uint8_t> fIn;
    std::size_t fConsumed = 0;
    std::size_t fRowBytes = 0;
    std::vector<std::uint8_t> fBlock;
    std::size_t fHave = 0, fUsed = 0;
};

} // namespace

std::unique_ptr<TTiffDecoder> IETiffLzwDecoder() { return std::make_unique<TLzwDecoder>(); }
std::unique_ptr<TTiffDecoder> IETiffPackBitsDecoder() { return std::make_unique<TPackBitsDecoder>(); }
std::unique_ptr<TTiffDecoder> IETiffDeflateDecoder() { return std::make_unique<TDeflateDecoder>(); }

// --- predictors and byte order ------------------------------------------------------------

namespace {

template <typename T>
void Accumulate(std::uint8_t* Row, std::size_t Pixels, int Samples)
{
    const std::size_t n = Pixels * std::size_t(Samples);
    const std::size_t s = std::size_t(Samples);
    if (n <= s)
        return;
    if constexpr (sizeof(T) == 1) {
        // The common case of 8-bit RGB gets its own loop, which keeps the
        // three running sums in registers.
        if (Samples == 3) {
            std::uint8_t r = Row[0], g = Row[1], b = Row[2];
            for (std::size_t i = 3; i + 2 < n; i += 3) {
                r = std::uint8_t(r + Row[i]);
                g = std::uint8_t(g + Row[i + 1]);
                b = std::uint8_t(b + Row[i + 2]);
                Row[i] = r;
                Row[i + 1] = g;
                Row[i + 2] = b;
            }
            return;
        }
        for (std::size_t i = s; i < n; ++i)
            Row[i] = std::uint8_t(Row[i] + Row[i - s]);
    } else {
        for (std::size_t i = s; i < n; ++i) {
            T a, b;
            std::memcpy(&a, Row + (i - s) * sizeof(T), sizeof(T));
            std::memcpy(&b, Row + i * sizeof(T), sizeof(T));
            b = T(a + b);
            std::memcpy(Row + i * sizeof(T), &b, sizeof(T));
        }
    }
}

} // namespace

void IETiffUndoPredictor2(std::uint8_t* Row, std::size_t Pixels, int Samples, int Bits)
{
    switch (Bits) {
    case 8: Accumulate<std::uint8_t>(Row, Pixels, Samples); break;
    case 16: Accumulate<std::uint16_t>(Row, Pixels, Samples); break;
    case 32: Accumulate<std::uint32_t>(Row, Pixels, Samples); break;
    case 64: Accumulate<std::uint64_t>(Row, Pixels, Samples); break;
    default: break;
    }
}

void IETiffUndoPredictor3(std::uint8_t* Row, std::size_t Pixels, int Samples, int Bytes, std::uint8_t* Scratch)
{
    const std::size_t count = Pixels * std::size_t(Samples);
    const std::size_t total = count * std::size_t(Bytes);
    // The bytes were differenced as one row of bytes, Samples apart.
    for (std::size_t i = std::size_t(Samples); i < total; ++i)
        Row[i] = std::uint8_t(Row[i] + Row[i - std::size_t(Samples)]);
    // Byte plane k holds byte k of every sample, the most significant first.
    std::memcpy(Scratch, Row, total);
    for (std::size_t i = 0; i < count; ++i)
        for (int k = 0; k < Bytes; ++k)
            Row[i * std::size_t(Bytes) + std::size_t(Bytes - 1 - k)] = Scratch[std::size_t(k) * count + i];
}

void IETiffSwapSamples(std::uint8_t* Row, std::size_t Count, int Bytes)
{
    switch (Bytes) {
    case 2:
        for (std::size_t i = 0; i < Count; ++i)
            std::swap(Row[2 * i], Row[2 * i + 1]);
        break;
    case 3:
        for (std::size_t i = 0; i < Count; ++i)
            std::swap(Row[3 * i], Row[3 * i + 2]);
        break;
    case 4:
        for (std::size_t i = 0; i < Count; ++i) {
            std::uint32_t v;
            std::memcpy(&v, Row + 4 * i, 4);
            v = __builtin_bswap32(v);
            std::memcpy(Row + 4 * i, &v, 4);
        }
        break;
    case 8:
        for (std::size_t i = 0; i < Count; ++i) {
            std::uint64_t v;
            std::memcpy(&v, Row + 8 * i, 8);
            v = __builtin_bswap64(v);
            std::memcpy(Row + 8 * i, &v, 8);
        }
        break;
    default:
        break;
    }
}

void IETiffReverseBits(std::uint8_t* Bytes, std::size_t Count)
{
    static const auto table = [] {
        std::array<std::uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b))
                    r |= 0x80 >> b;
            t[std::size_t(i)] = std::uint8_t(r);
        }
        return t;
    }();
    for (std::size_t i = 0; i < Count; ++i)
        Bytes[i] = table[Bytes[i]];
}
