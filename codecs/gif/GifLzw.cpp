// LZW decoding and encoding for GIF image data.
//
// Decoding. Every string in the table is a string already written to the
// output: an entry made after code X and before code Y is X's string and
// Y's first index, and these lie side by side where X was written. So an
// entry is a place and a length in the output, and decoding a code is one
// copy of earlier output to the end (never overlapping: an entry is used at
// the earliest right after the string it extends). The literals' strings
// sit in a prefix before the output, so that a literal is such a copy too and
// the loop has one path for nearly every code. The quirks handled:
// - a code equal to the next free entry (the string of the previous code and
//   its own first index) is the one code that may refer to itself;
// - a table that is full without a clear code stops growing and decoding
//   goes on at 12 bits (the "deferred clear" that some encoders rely on);
// - a code beyond the next free entry, or a first code after a clear that is
//   not a literal, ends the frame there, keeping what was decoded;
// - data that ends without the end code ends the frame as well.

#include "codecs/gif/GifLzw.h"

#include <algorithm>
#include <cstring>

namespace {

inline std::uint64_t Load64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v; // little-endian hosts only, as everywhere in this library
}

} // namespace

void TGifLzwDecoder::Start(int MinCodeSize, const std::uint8_t* Data, std::size_t Size, std::uint8_t* Out,
                           std::size_t Capacity)
{
    fData = Data;
    fBitPos = 0;
    fBitEnd = std::uint64_t(Size) * 8;
    fPos = 0;
    fPrevLen = 0;
    fEnd = eNone;
    fBase = Out ? Out - OutputPrefix : nullptr;
    fCapacity = Capacity;
    if (MinCodeSize < 1 || MinCodeSize > MaxMinCodeSize || !Data || !Out) {
        fEnd = eBadCode;
        return;
    }
    fMinCodeSize = MinCodeSize;
    fClear = 1u << MinCodeSize;
    fWidth = MinCodeSize + 1;
    fNext = fClear + 2;
    for (std::uint32_t c = 0; c < fClear; ++c) {
        fBase[c] = c < 256 ? std::uint8_t(c) : 0;
        fStart[c] = c;
        fLen[c] = 1;
    }
}

template <bool Careful>
void TGifLzwDecoder::Run(std::size_t Limit)
{
    const std::size_t capacity = fCapacity;
    const std::uint8_t* const data = fData;
    std::uint8_t* const base = fBase;
    std::uint32_t* const starts = fStart;
    std::uint16_t* const lens = fLen;
    std::uint64_t bitPos = fBitPos;
    const std::uint64_t bitEnd = fBitEnd;
    int width = fWidth;
    const std::uint32_t clear = fClear;
    std::uint32_t next = fNext;
    std::uint32_t prevStart = fPrevStart, prevLen = fPrevLen;
    std::size_t pos = fPos;
    TEnd end = eNone;

    while (pos < Limit) {
        if (bitPos + std::uint64_t(width) > bitEnd) [[unlikely]] {
            end = eDataEnd;
            break;
        }
        const std::uint32_t code =
            std::uint32_t(Load64(data + (bitPos >> 3)) >> (bitPos & 7)) & ((1u << width) - 1);
        bitPos += std::uint64_t(width);

        if (code - clear <= 1) [[unlikely]] {
            if (code != clear) {
                end = eEndCode;
                break;
            }
            width = fMinCodeSize + 1;
            next = clear + 2;
            prevLen = 0;
            continue;
        }
        // Where this code's string goes, counted from the base. Away from the
        // end of the output (not Careful) every string fits in full.
        const std::size_t at = OutputPrefix + pos;
        std::uint32_t len;
        if (code < next) [[likely]] {
            // A literal, or an entry: a copy of earlier bytes either way.
            const std::uint32_t from = starts[code];
            len = lens[code];
            if (len <= 16 && at - from >= 16)
                std::memcpy(base + at, base + from, 16); // the slack takes what lies past the string
            else
                std::memcpy(base + at, base + from, Careful ? std::min<std::size_t>(len, capacity - pos) : len);
        } else if (code == next && prevLen && next < std::uint32_t(MaxCodes)) {
            // The previous string and its own first index.
            len = prevLen + 1;
            if (len <= 16 && at - prevStart >= 16)
                std::memcpy(base + at, base + prevStart, 16);
            else
                std::memcpy(base + at, base + prevStart,
                            Careful ? std::min<std::size_t>(prevLen, capacity - pos) : prevLen);
            if (!Careful || pos + prevLen < capacity)
                base[at + prevLen] = base[prevStart];
        } else {
            end = eBadCode;
            break;
        }

        if (prevLen && next < std::uint32_t(MaxCodes)) {
            starts[next] = prevStart;
            lens[next] = std::uint16_t(prevLen + 1);
            ++next;
        }
        // With a minimum code size of 1 the width grows after the first code
        // already, with no entry made.
        if (next == (1u << width) && width < MaxCodeWidth) [[unlikely]]
            ++width;
        prevStart = std::uint32_t(at);
        prevLen = len;
        if (Careful && len >= capacity - pos) {
            pos = capacity;
            end = eFull;
            break;
        }
        pos += len;
    }
    if (pos >= capacity && end == eNone)
        end = eFull;

    fBitPos = bitPos;
    fWidth = width;
    fNext = next;
    fPrevStart = prevStart;
    fPrevLen = prevLen;
    fPos = pos;
    fEnd = end;
}

std::size_t TGifLzwDecoder::Decode(std::size_t Target)
{
    Target = std::min(Target, fCapacity);
    // A string is at most one longer than the longest entry; short of that
    // much room the careful loop clips every copy to the output.
    constexpr std::size_t room = MaxCodes + 1;
    if (fEnd == eNone && fCapacity > room && fPos < std::min(Target, fCapacity - room))
        Run<false>(std::min(Target, fCapacity - room));
    if (fEnd == eNone && fPos < Target)
        Run<true>(Target);
    return fPos;
}

std::int64_t GifLzwMaxOutput(std::int64_t Bytes, int MinCodeSize)
{
    if (Bytes <= 0 || MinCodeSize < 1 || MinCodeSize > TGifLzwDecoder::MaxMinCodeSize)
        return 0;
    const std::int64_t codes = Bytes * 8 / (MinCodeSize + 1);
    // Entries one cycle can make, and the longest string one can hold.
    const std::int64_t entries = TGifLzwDecoder::MaxCodes - ((std::int64_t(1) << MinCodeSize) + 2);
    if (codes <= entries + 1)
        return codes * (codes + 1) / 2;
    const std::int64_t cycle = (entries + 1) * (entries + 2) / 2;
    const std::int64_t rest = codes - (entries + 1);
    // Past 2^62 it no longer matters: nothing that large is allocated.
    if (rest > (std::int64_t(1) << 62) / (entries + 2))
        return std::int64_t(1) << 62;
    return cycle + rest * (entries + 2);
}

// --- encoding ----------------------------------------------------------------------------

TGifLzwEncoder::TGifLzwEncoder(int MinCodeSize, std::vector<std::uint8_t>& Out)
    : fOut(Out), fMinCodeSize(std::clamp(MinCodeSize, 2, 8)), fWidth(fMinCodeSize + 1),
      fClear(1u << fMinCodeSize), fNextCode(fClear + 2)
{
    fOut.push_back(std::uint8_t(fMinCodeSize));
    ClearTable();
    // A clear code first, as decoders that start from an undefined table expect.
    Emit(fClear);
}

void TGifLzwEncoder::ClearTable()
{
    std::memset(fKeys, 0, sizeof fKeys);
    fNextCode = fClear + 2;
    fWidth = fMinCodeSize + 1;
}

void TGifLzwEncoder::FlushPacket()
{
    if (!fPacketLen)
        return;
    fOut.push_back(std::uint8_t(fPacketLen));
    fOut.insert(fOut.end(), fPacket, fPacket + fPacketLen);
    fPacketLen = 0;
}

void TGifLzwEncoder::Emit(std::uint32_t Code)
{
    fBits |= std::uint64_t(Code) << fBitCount;
    fBitCount += fWidth;
    while (fBitCount >= 8) {
        fPacket[fPacketLen++] = std::uint8_t(fBits);
        fBits >>= 8;
        fBitCount -= 8;
        if (fPacketLen == 255)
            FlushPacket();
    }
}

void TGifLzwEncoder::Put(const std::uint8_t* Indices, std::size_t Count)
{
    std::size_t i = 0;
    if (fPrefix < 0) {
        if (!Count)
            return;
        fPrefix = Indices[i++];
    }
    std::uint32_t prefix = std::uint32_t(fPrefix);
    for (; i < Count; ++i) {
        const std::uint32_t c = Indices[i];
        const std::uint32_t key = (prefix << 8 | c) + 1;
        int h = int((c << 4) ^ prefix);
        const int step = h == 0 ? 1 : HashSize - h;
        for (;;) {
            const std::uint32_t k = fKeys[h];
            if (k == key) {
                prefix = fCodes[h];
                goto found;
            }
            if (k == 0)
                break;
            h -= step;
            if (h < 0)
                h += HashSize;
        }
        // Not in the table: the prefix goes out and prefix + c becomes a code.
        Emit(prefix);
        if (fNextCode < std::uint32_t(TGifLzwDecoder::MaxCodes)) {
            // The width the decoder reads the next code with covers the entry
            // it makes for this one.
            if (fNextCode == (1u << fWidth))
                ++fWidth;
            fKeys[h] = key;
            fCodes[h] = std::uint16_t(fNextCode++);
        } else {
            Emit(fClear);
            ClearTable();
        }
        prefix = c;
    found:;
    }
    fPrefix = std::int32_t(prefix);
}

void TGifLzwEncoder::Finish()
{
    if (fPrefix >= 0) {
        Emit(std::uint32_t(fPrefix));
        // The decoder makes an entry for this code too, and may widen.
        if (fNextCode < std::uint32_t(TGifLzwDecoder::MaxCodes) && fNextCode == (1u << fWidth))
            ++fWidth;
    }
    Emit(fClear + 1);
    if (fBitCount > 0) {
        fPacket[fPacketLen++] = std::uint8_t(fBits);
        fBits = 0;
        fBitCount = 0;
    }
    FlushPacket();
    fOut.push_back(0);
    fPrefix = -1;
}
