// TIFF files (TIFF 6.0 and BigTIFF, either byte order): the reader's and
// the writer's entry points, the page counter, and the codec descriptor.
// The file structure the reader shares with the writer is in
// TiffStructure.h, the strip and tile decoders and encoders in
// TiffDecoders.h and TiffEncoders.h.
#pragma once

#include <cstdint>
#include <memory>

#include "base/TStream.h"
#include "codecs/tiff/TiffStructure.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEMask.h"
#include "imaging/TIOParams.h"
#include "io/IECodec.h"
#include "io/IEProgress.h"

// What a read is asked for, beyond the codec contract's arguments.
struct TTiffReadOptions {
    // Fill the record only; no pixel is allocated or decoded.
    bool ParamsOnly = false;
    // Produce no alpha mask.
    bool IgnoreAlpha = false;
    // Offsets count from the stream's position at entry (a TIFF inside
    // other data); off, from the stream's start.
    bool TranslateBase = true;
    // The TIFF is an EXIF thumbnail: at most 1024 x 1024, the buffer
    // cleared first, and a page of no pixels is no failure.
    bool IsExifThumb = false;
    // Bytes of the TIFF from the stream's position; -1: up to its end.
    std::int64_t BytesAvailable = -1;
    // A header to use instead of the stream's first bytes.
    const TTiffHeader* ProvidedHeader = nullptr;
};

// Reads page Params.TIFF_ImageIndex() (and sub-image TIFF_SubIndex) at the
// stream's position into Bitmap and Params; failure sets the abort flag of
// Progress. PageCount receives the number of pages of the file (also when
// the page asked for is not among them); AlphaMask the transparency, when
// the page has an alpha sample and IgnoreAlpha is off.
void ReadTiffStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    std::unique_ptr<TIEMask>& AlphaMask, int& PageCount, const TTiffReadOptions& Options = {});

// How a page is written: as a new one-page file at the stream's position;
// inserted into the TIFF file that starts there as page TIFF_ImageIndex
// (past the last page: appended); or in place of that page.
enum class TTiffWriteMode : std::uint8_t { New, Insert, Replace };

// Writes Bitmap (any pixel format) as a little-endian TIFF page, bringing
// the record's BitsPerSample, SamplesPerPixel, TIFF_PhotometInterpret and
// TIFF_Compression to what is written. Answers the number of pages of the
// file; failure sets the abort flag and answers 0 (an insert or replace
// into anything but a little-endian classic TIFF fails before writing).
int WriteTiffStream(TStream& Stream, TTiffWriteMode Mode, TIEBitmap& Bitmap, TProgressRec& Progress,
                    TIOParams& Params);

// The TIFF codec as the dispatch sees it.
extern const TIECodec TiffCodec;
