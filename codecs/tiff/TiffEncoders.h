// The encoders of TIFF strip data for the writer, each on its own so that
// the tests can drive them: LZW (TIFF 6.0 section 13, MSB-first codes with
// the code width changing one code early, as every TIFF reader expects),
// PackBits (section 9), Deflate (Adobe's technical note, through zlib), and
// the CCITT codings of bilevel rows: modified Huffman, T.4 1D and 2D, T.6
// (sections 10 and 11); and horizontal differencing (section 14).
//
// An encoder is started for each strip, given the strip's rows one at a
// time and then ended; each call appends the bytes it has ready to Out,
// which the caller may write away and clear between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/tiff/TiffDecoders.h"

class TTiffEncoder {
public:
    virtual ~TTiffEncoder() = default;
    // Starts a strip of rows of RowBytes bytes.
    virtual void Begin(std::size_t RowBytes) = 0;
    // Codes one row (RowBytes bytes) onto the end of Out.
    virtual void Row(const std::uint8_t* Row, std::vector<std::uint8_t>& Out) = 0;
    // Ends the strip onto Out; false when the coder failed (zlib's memory).
    virtual bool End(std::vector<std::uint8_t>& Out) = 0;
};

// The rows as they are.
std::unique_ptr<TTiffEncoder> IETiffRawEncoder();
// One LZW stream a strip: a clear code first, a clear whenever the table
// is about to fill, the end code last.
std::unique_ptr<TTiffEncoder> IETiffLzwEncoder();
// Each row coded on its own: runs of 4 to 128 equal bytes as run packets,
// the other bytes as literal packets of up to 128.
std::unique_ptr<TTiffEncoder> IETiffPackBitsEncoder();
// One zlib stream (window 32 KiB) a strip at zlib level Level (1 to 9).
std::unique_ptr<TTiffEncoder> IETiffDeflateEncoder(int Level);
// Bilevel rows whose set bits are black (white-is-zero data, as fax data
// is), Options.Width pixels each: modified Huffman rows each starting on a
// byte; T.4 rows each after an EOL, two-dimensional (after the first row of
// the strip) when bit 0 of T4Options is set; T.6 rows against the row above
// and an end-of-facsimile-block at the end. Every strip starts against a
// white row. ReverseBits and WhiteIsOne are not used: the caller reverses
// the bytes for fill order 2.
std::unique_ptr<TTiffEncoder> IETiffCcittEncoder(const TTiffCcittOptions& Options);

// Horizontal differencing of one row of Pixels pixels of Samples 8-bit
// samples: each sample less the same sample of the pixel to its left.
void IETiffApplyPredictor2(const std::uint8_t* In, std::uint8_t* Out, std::size_t Pixels, int Samples);
