// Pixel preparation shared by the image writers: which alpha a writer may
// read, merging an image with alpha onto a background colour (white for the
// writers), and the exact two-colour reduction of the 1-bit writers.
//
// Everything here works on row addresses (Scanline), never through the
// per-pixel accessors, and never changes the source buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/IETypes.h"

class TIEBitmap;

inline constexpr TRGB IEWhiteBackground{255, 255, 255};

// The alpha channel of Bitmap when it has the image's size, else nullptr.
// A channel of another size cannot be trusted row for row (its rows end
// elsewhere, or there are fewer of them), so a writer ignores it.
TIEBitmap* IEWritableAlpha(const TIEBitmap& Bitmap);

// Whether a writer sees transparency in Bitmap: an alpha channel of the
// image's size, or an ie32RGB buffer whose fourth bytes are its alpha.
bool IEHasWritableAlpha(const TIEBitmap& Bitmap);

// The alpha of row y of Bitmap and the distance between its values: the
// channel's row (step 1) or the fourth bytes of an ie32RGB row (step 4);
// nullptr when Bitmap has no alpha a writer may read. Valid until the next
// row request on Bitmap or its channel.
const std::uint8_t* IEWritableAlphaRow(const TIEBitmap& Bitmap, int y, std::ptrdiff_t& Step);

// Merges Count pixels of 3 bytes (blue, green, red) onto Background, in
// place: c := (c * a + background * (255 - a) + 127) div 255, with a taken
// every AlphaStep bytes from Alpha.
void IEMergeRowOntoBackground(std::uint8_t* Pixels, const std::uint8_t* Alpha, std::ptrdiff_t AlphaStep, int Count,
                              TRGB Background);

// Dest becomes an ie24RGB copy of Source (any pixel format) without alpha
// channel. False when the memory cannot be had; Dest is then empty.
bool IECopyAs24(TIEBitmap& Source, TIEBitmap& Dest);

// The same copy, merged onto Background where Source has alpha a writer may
// read.
bool IECopyMergedOntoBackground(TIEBitmap& Source, TIEBitmap& Dest, TRGB Background);

// The distinct colours of Source, in order of first appearance, as far as
// the first two: answers 0 for an empty image, 1 or 2, or 3 for "more than
// two". Counts ie24RGB, ie32RGB (its colour bytes), ie8p, ie8g and ie1g
// buffers; any other format answers 3.
int IECountTwoColors(const TIEBitmap& Source, TRGB (&Colors)[2]);

// The exact two-colour reduction: Dest becomes an ie1g buffer at Source's
// size and Palette the colours of its clear and its set bits.
// - Two distinct colours: clear bits are the darker one (grey level by the
//   global coefficients; the first seen when both are as dark), set bits
//   the other.
// - One colour: every bit is clear and both entries are that colour, so
//   the picture keeps its colour whichever entry a reader takes.
// - Otherwise Source is converted to ie1g by the pixel-format conversion
//   and the entries are black and white.
// The colours of formats IECountTwoColors does not count are told from an
// ie24RGB copy, made for the purpose.
// False when the memory cannot be had; Dest is then empty.
bool IEReduceToBilevel(TIEBitmap& Source, TIEBitmap& Dest, TRGB (&Palette)[2]);
