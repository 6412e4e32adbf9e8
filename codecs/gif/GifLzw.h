// The variable-length LZW code of GIF image data (GIF89a,
// section 22 and appendix F): codes packed least significant bit first, a
// clear code and an end code after the literals, at most 4096 codes of at
// most 12 bits.
//
// The decoder writes into one linear block of indices and keeps, for every
// table entry, where its string was written before and how long it is: a code
// is then one copy from earlier output instead of a walk along a prefix
// chain. The encoder finds strings with an open-addressing hash table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class TGifLzwDecoder {
public:
    static constexpr int MaxCodes = 4096;
    static constexpr int MaxCodeWidth = 12;
    // The largest minimum code size accepted: its clear code (2048) still
    // leaves room in the table.
    static constexpr int MaxMinCodeSize = 11;
    // Bytes past the output's capacity that a decode may write (and that the
    // caller must therefore provide): short strings are copied in blocks.
    static constexpr std::size_t OutputSlack = 16;
    // Bytes before the output that the decoder takes for the strings of the
    // literal codes, so that every code is a copy from the same block.
    static constexpr std::size_t OutputPrefix = 2048;
    // Zero bytes that must follow the data: codes are read eight bytes at a time.
    static constexpr std::size_t InputPadding = 8;

    // Why decoding stopped, once it has.
    enum TEnd : std::uint8_t {
        eNone,     // still running
        eEndCode,  // the end code
        eDataEnd,  // no whole code left in the data
        eBadCode,  // a code beyond the next free entry: the frame ends there
        eFull,     // the output is full
    };

    // Starts a frame: MinCodeSize from 1 to MaxMinCodeSize (anything else
    // ends at once with eBadCode). Data must be followed by InputPadding
    // readable zero bytes; Out holds Capacity indices, with OutputPrefix
    // bytes before it and OutputSlack after it that the decoder may use.
    // Both must outlive the decoding. Literal codes above 255 (minimum code
    // sizes 9 to 11, which no colour table reaches) give index 0.
    void Start(int MinCodeSize, const std::uint8_t* Data, std::size_t Size, std::uint8_t* Out,
               std::size_t Capacity);
    // Decodes until Written() reaches Target (at most the capacity), the
    // output is full or the data ends; answers Written().
    std::size_t Decode(std::size_t Target);

    std::size_t Written() const { return fPos; }
    TEnd End() const { return fEnd; }
    bool Finished() const { return fEnd != eNone; }

private:
    // Decodes codes while Written() is below Limit; Careful clips every
    // copy to the output (its last 4097 bytes).
    template <bool Careful>
    void Run(std::size_t Limit);

    const std::uint8_t* fData = nullptr;
    std::uint8_t* fBase = nullptr; // OutputPrefix bytes before the output
    std::size_t fCapacity = 0;
    std::uint64_t fBitPos = 0;
    std::uint64_t fBitEnd = 0;
    int fMinCodeSize = 0;
    int fWidth = 0;
    std::uint32_t fClear = 0;
    std::uint32_t fNext = 0;
    // The string of the previous code: where it was written (from fBase)
    // and its length (0: none, right after a clear code).
    std::uint32_t fPrevStart = 0;
    std::uint32_t fPrevLen = 0;
    std::size_t fPos = 0;
    TEnd fEnd = eNone;
    // Entry e's string is the fLen[e] bytes from fBase[fStart[e]]; a literal
    // code's is its byte in the prefix.
    std::uint32_t fStart[MaxCodes] = {};
    std::uint16_t fLen[MaxCodes] = {};
};

// The most indices that Bytes bytes of LZW data at minimum code size
// MinCodeSize can decode to: every code takes at least MinCodeSize + 1 bits,
// and the k-th code after a clear code yields at most k indices (each entry
// is one longer than an older one), at most the longest entry once the table
// is full. A frame larger than that cannot be filled by its data.
std::int64_t GifLzwMaxOutput(std::int64_t Bytes, int MinCodeSize);

// Appends the LZW data of a frame to Out: the minimum code size byte, then
// sub-blocks of at most 255 bytes, then the 0-length block.
class TGifLzwEncoder {
public:
    // MinCodeSize 2 to 8; indices must be below 2^MinCodeSize.
    TGifLzwEncoder(int MinCodeSize, std::vector<std::uint8_t>& Out);
    void Put(const std::uint8_t* Indices, std::size_t Count);
    // The last string, the end code and the terminator.
    void Finish();

private:
    static constexpr int HashSize = 5003; // a prime above 4096 entries, as in compress(1)
    void Emit(std::uint32_t Code);
    void ClearTable();
    void FlushPacket();

    std::vector<std::uint8_t>& fOut;
    int fMinCodeSize;
    int fWidth;
    std::uint32_t fClear, fNextCode;
    std::int32_t fPrefix = -1; // the string being extended, -1 before the first index
    std::uint64_t fBits = 0;
    int fBitCount = 0;
    std::uint8_t fPacket[255];
    int fPacketLen = 0;
    // Key (prefix << 8 | index) + 1, 0 for a free slot; and the entry's code.
    std::uint32_t fKeys[HashSize];
    std::uint16_t fCodes[HashSize];
};
