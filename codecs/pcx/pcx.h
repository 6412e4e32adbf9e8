// ZSoft PCX images: the 128-byte header shared by the reader and the writer,
// and the codec entry points, which the DCX codec also calls for its pages.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/TStream.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEMask.h"
#include "imaging/TIOParams.h"
#include "io/IECodec.h"
#include "io/IEProgress.h"

// Why a PCX image could not be read or written. It stays inside the codec
// and becomes the abort flag in one place (PcxAbortIfFailed).
enum class [[nodiscard]] TPcxStatus : std::uint8_t {
    Ok,
    BadData,     // the bytes contradict the format
    Unsupported, // a valid layout this decoder lacks
    Truncated,   // the data ends before the last row
    TooLarge,    // beyond the pixel limit, or a size the header cannot state
    Cancelled,   // the progress event asked to stop
    OutOfMemory,
    WriteFailed,
};

// The one place a status becomes the abort flag; answers whether it was Ok.
bool PcxAbortIfFailed(TProgressRec& Progress, TPcxStatus Status);

// The 128-byte header. The reader parses it from bytes and the writer
// serialises it; neither allocates.
struct TPcxHeader {
    static constexpr std::size_t Size = 128;
    static constexpr std::uint8_t Manufacturer = 10; // ZSoft
    // The 256-colour palette after the data: the byte 12, then 256 x RGB.
    static constexpr std::uint8_t PaletteMarker = 12;
    static constexpr std::size_t TrailerSize = 1 + 256 * 3;

    std::uint8_t Version = 5;
    std::uint8_t Encoding = 1; // 0 none, 1 run-length
    std::uint8_t BitsPerPixel = 8; // per plane
    std::uint16_t XMin = 0, YMin = 0, XMax = 0, YMax = 0;
    std::uint16_t HRes = 0, VRes = 0;
    TRGB Palette16[16] = {}; // as the buffer orders colours (blue, green, red)
    std::uint8_t Planes = 1;
    std::uint16_t BytesPerLine = 0; // of one plane
    std::uint16_t PaletteInfo = 1;

    // Parses the header; BadData for a manufacturer other than ZSoft's, an
    // unknown encoding or bits per pixel not 1, 2, 4 or 8.
    TPcxStatus parse(std::span<const std::uint8_t, Size> Bytes);
    // Whether the image can be decoded at all: a plane layout the reader has,
    // a right and bottom edge not before the left and top, and lines long
    // enough for the width. Sizes against the pixel limit are the reader's.
    TPcxStatus validate() const;
    // The 128 header bytes, appended to Out.
    void serialize(std::vector<std::uint8_t>& Out) const;

    int Width() const { return int(XMax) - int(XMin) + 1; }
    int Height() const { return int(YMax) - int(YMin) + 1; }
    // Bits of one pixel over all planes.
    int Depth() const { return BitsPerPixel * Planes; }
    // Palette index images: every layout but 8 bits in 3 or 4 planes.
    bool IsIndexed() const { return Planes == 1 || BitsPerPixel == 1; }
    // Bytes of one plane line that hold pixels; the rest of BytesPerLine is
    // padding.
    std::int64_t UsedBytesPerLine() const { return (std::int64_t(Width()) * BitsPerPixel + 7) / 8; }
    // Bytes of one decoded row, all planes.
    std::int64_t ScanBytes() const { return std::int64_t(BytesPerLine) * Planes; }
    // The 8-bit single-plane layout that ends with the 256-colour palette.
    bool HasTrailingPalette() const { return BitsPerPixel == 8 && Planes == 1; }
};

// What a read is asked for, beyond the codec contract's arguments.
struct TPcxReadOptions {
    // Bytes of the image from the stream's position; 0 or more than the
    // stream has: to the end of the stream.
    std::int64_t BlockSize = 0;
    // Fill the record only; no pixel is allocated or decoded.
    bool ParamsOnly = false;
};

// Reads one PCX image at the stream's position into Bitmap and Params;
// failure sets the abort flag of Progress. AlphaMask receives the fourth
// plane of a 32-bit image.
void ReadPcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TPcxReadOptions& Options = {});

// Writes Bitmap (any pixel format) as one PCX image at the stream's
// position, at the depth Params asks for; the bitmap is never changed.
// Failure sets the abort flag of Progress.
void WritePcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// The same two, answering why they failed instead of setting the abort flag:
// for the DCX codec, whose pages they are.
TPcxStatus PcxReadImage(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                        std::unique_ptr<TIEMask>& AlphaMask, const TPcxReadOptions& Options);
TPcxStatus PcxWriteImage(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// The run-length code of one plane line: Count values taken every Stride
// bytes from Values, then a 0 byte when Count is odd (lines are even). The
// codes are appended at Out, which has room for 2 * Count + 1 bytes; answers
// the new end.
std::uint8_t* PcxEncodeLine(const std::uint8_t* Values, std::ptrdiff_t Stride, int Count, std::uint8_t* Out);

// The PCX codec as the dispatch sees it.
extern const TIECodec PcxCodec;
