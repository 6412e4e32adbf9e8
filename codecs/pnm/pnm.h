// Portable anymaps (PBM, PGM, PPM in their plain and binary forms, "P1" to
// "P6"): the header shared by the reader and the writer, the codec entry
// points and the image counter that lets the window open every image of a
// file that holds several.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/TStream.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIOParams.h"
#include "io/IECodec.h"
#include "io/IEProgress.h"

// Why an anymap could not be read or written. It stays inside the codec and
// becomes the abort flag in one place.
enum class [[nodiscard]] TPxmStatus : std::uint8_t {
    Ok,
    BadData,     // the bytes contradict the format
    Unsupported, // a maximum above 65535, a header longer than we read
    Truncated,   // the data ends before what the header promises
    TooLarge,    // beyond the pixel limit or the buffer's sizes
    NoImage,     // the image index asks for an image the file does not have
    Cancelled,   // the progress event asked to stop
    OutOfMemory,
    WriteFailed,
};

// Everything before the raster: the magic, the size, the maximum sample value
// and the comments between them. The reader parses it from bytes and the
// writer serialises it.
struct TPxmHeader {
    // A header (comments included) that does not end within this many bytes
    // is refused rather than read on for ever.
    static constexpr std::size_t MaxHeaderBytes = std::size_t(256) << 10;
    // Comment text kept per header; longer comments are read and dropped.
    static constexpr std::size_t MaxCommentBytes = std::size_t(64) << 10;
    static constexpr std::int64_t MaxSampleValue = 65535;

    int Magic = 6; // the digit of "P1" .. "P6"
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    std::int64_t MaxValue = 255; // 1 for bitmaps, which do not store it
    // The comment lines, trimmed, as UTF-8 (bytes that are not UTF-8 are
    // taken as Latin-1).
    TStringList Comments;
    // Bytes of the header: the raster starts there (after the one separator
    // that ends the last number).
    std::size_t Length = 0;

    bool Plain() const { return Magic <= 3; }
    bool Bilevel() const { return Magic == 1 || Magic == 4; }
    int Samples() const { return Magic % 3 == 0 ? 3 : 1; }
    // Two bytes a sample in a binary raster.
    bool Wide() const { return MaxValue > 255; }
    int BitsPerSample() const { return Bilevel() ? 1 : Wide() ? 16 : 8; }
    int SamplesPerPixel() const { return Samples(); }

    // Bytes of a binary raster; nullopt when the product overflows.
    std::optional<std::int64_t> RasterBytes() const;
    // The fewest bytes a plain raster of this size can take: one character a
    // bitmap pixel, a digit a sample and a separator between samples.
    std::optional<std::int64_t> MinPlainRasterBytes() const;

    // Parses the header at the start of Bytes. Truncated when the bytes end
    // before it does (more bytes may complete it).
    TPxmStatus parse(std::span<const std::uint8_t> Bytes);
    // Whether the numbers describe an image: positive sizes within the
    // buffer's range and a maximum from 1 to 65535.
    TPxmStatus validate() const;
    // The magic, the comment lines, then width, height and (except for
    // bitmaps) the maximum, ending in one line feed.
    void serialize(std::string& Out) const;
};

// What a write is asked for beyond the record.
struct TPxmWriteOptions {
    // The plain (ASCII) rasters "P1" to "P3" instead of "P4" to "P6".
    bool Plain = false;
};

// Reads image Params.ImageIndex() of the anymaps that start at the stream's
// position into Bitmap and Params; failure sets the abort flag of Progress.
// A load leaves the stream where the next image starts (after the white
// space that follows this one), so a read from there takes the next image.
void ReadPxmStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   bool ParamsOnly);

// Writes Bitmap as one anymap at the stream's position, at the depth Params
// asks for; the bitmap is never changed.
void WritePxmStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    const TPxmWriteOptions& Options = {});

// The number of images that start at the stream's position (each with a
// valid header; one whose raster is cut short counts and ends the count).
// The position is left where it was.
int PxmStreamImageCount(TStream& Stream);

// Dest becomes an ie1g copy of Source for the black-and-white formats (PBM
// and WBMP): transparency merged onto white; one colour all black or all
// white by its grey level; two colours the darker black; more colours by the
// pixel-format conversion. False when the memory cannot be had.
bool IEBlackWhiteCopy(TIEBitmap& Source, TIEBitmap& Dest);

// The PNM codec as the dispatch sees it.
extern const TIECodec PxmCodec;
