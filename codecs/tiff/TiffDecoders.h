// The decoders of TIFF strip and tile data, each on its own so that the
// fuzz targets and the tests can drive them: LZW (TIFF 6.0 section 13, and
// the old LSB-first variant), PackBits (section 9), Deflate (Adobe's
// technical note, through zlib), CCITT modified Huffman, T.4 and T.6
// (sections 10 and 11), and the predictors (section 14, and Adobe's
// floating-point predictor).
//
// A decoder is started on the bytes of one strip or tile and then hands out
// its rows one at a time, each exactly RowBytes long; it never writes
// outside the row it is given and never reads outside the bytes it was
// started on. Data that ends early or goes bad ends the chunk: the row
// being decoded keeps what was decoded and is zero after it, and every
// later row is zero (white, for the fax decoders), so a damaged strip
// decodes as far as its data goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class TTiffDecoder {
public:
    virtual ~TTiffDecoder() = default;
    // Starts a chunk: Data (which must stay valid until the next Begin)
    // holds its bytes, and it has rows of RowBytes bytes.
    virtual void Begin(std::span<const std::uint8_t> Data, std::size_t RowBytes) = 0;
    // The next row: written into Scratch (RowBytes bytes), or held by the
    // decoder; either way RowBytes writable bytes that last until the next
    // call.
    virtual std::uint8_t* NextRow(std::uint8_t* Scratch) = 0;
    // Whether the data ended or went bad before the rows asked for so far
    // were whole.
    bool Failed() const { return fFailed; }

protected:
    bool fFailed = false;
};

// TIFF LZW: MSB-first codes from 9 to 12 bits, clear 256, end 257, the code
// width growing one code early. Data that starts with a byte 0 followed by
// a byte with bit 0 set is the old LSB-first variant, decoded as GIF data
// with 8-bit roots (the width grows at the table's powers of two, and a
// full table stays in use until a clear code). A code beyond the table, a
// first code after a clear that is not a root, or (in TIFF LZW) a table
// that would grow past 4096 entries ends the chunk.
std::unique_ptr<TTiffDecoder> IETiffLzwDecoder();
// PackBits runs, which may cross rows.
std::unique_ptr<TTiffDecoder> IETiffPackBitsDecoder();
// A zlib stream (window up to 32 KiB); damage ends the chunk.
std::unique_ptr<TTiffDecoder> IETiffDeflateDecoder();

// The three CCITT codings of bilevel rows.
enum TTiffCcittMode : std::uint8_t {
    tccModifiedHuffman, // compression 2: 1D rows, each starting on a byte
    tccT4,              // compression 3: 1D or (with T4Options bit 0) 2D rows, EOLs optional
    tccT6,              // compression 4: 2D rows against the row above
};
struct TTiffCcittOptions {
    TTiffCcittMode Mode = tccT6;
    std::uint32_t Width = 0;     // pixels of a row
    std::uint32_t T4Options = 0; // bit 0: 2D coding
    bool ReverseBits = false;    // FillOrder 2: the first bit is the lowest of a byte
    bool WhiteIsOne = false;     // white runs are set bits (black clear) instead of clear bits
};
std::unique_ptr<TTiffDecoder> IETiffCcittDecoder(const TTiffCcittOptions& Options);

// Horizontal differencing undone in place on one row of Pixels pixels of
// Samples interleaved samples of Bits bits (8, 16, 32 or 64), the samples in
// the machine's byte order.
void IETiffUndoPredictor2(std::uint8_t* Row, std::size_t Pixels, int Samples, int Bits);
// The floating-point predictor undone on one row: the byte planes summed and
// put back together; the samples come out in the machine's byte order.
// Scratch holds at least as many bytes as the row.
void IETiffUndoPredictor3(std::uint8_t* Row, std::size_t Pixels, int Samples, int Bytes, std::uint8_t* Scratch);
// Samples of Bytes bytes (2, 3, 4 or 8) from the other byte order, in place.
void IETiffSwapSamples(std::uint8_t* Row, std::size_t Count, int Bytes);
// The bits of every byte reversed (FillOrder 2), in place.
void IETiffReverseBits(std::uint8_t* Bytes, std::size_t Count);
