// Wireless bitmaps (WBMP type 0, black and white): the header shared by the
// reader and the writer, and the codec entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/TStream.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIOParams.h"
#include "io/IECodec.h"
#include "io/IEProgress.h"

// Why a wireless bitmap could not be read or written. It stays inside the
// codec and becomes the abort flag in one place.
enum class [[nodiscard]] TWbmpStatus : std::uint8_t {
    Ok,
    BadData,     // the bytes contradict the format
    Unsupported, // another type, or extension headers
    Truncated,   // the data ends before what the header promises
    TooLarge,    // beyond the pixel limit
    Cancelled,   // the progress event asked to stop
    OutOfMemory,
    WriteFailed,
};

// The fields before the rows: the type, the fixed header byte, width and
// height; all but the fixed header are multi-byte integers.
struct TWbmpHeader {
    // Each integer takes at most this many bytes (28 bits); one that goes on
    // is refused rather than read for ever.
    static constexpr std::size_t MaxIntegerBytes = 4;
    static constexpr std::size_t MaxHeaderBytes = 3 * MaxIntegerBytes + 1;
    // The largest width or height read.
    static constexpr std::int64_t MaxSide = 10000000;

    std::uint32_t Type = 0;
    std::uint32_t FixHeader = 0;
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    // Bytes of the header: the rows start there.
    std::size_t Length = 0;

    // Bytes of a row: one bit a pixel, high bit first, padded to a byte.
    std::int64_t RowBytes() const { return (Width + 7) / 8; }
    std::optional<std::int64_t> RasterBytes() const;

    // Parses the header at the start of Bytes (up to MaxHeaderBytes of them).
    TWbmpStatus parse(std::span<const std::uint8_t> Bytes);
    // Whether it is a type 0 bitmap of a size from 1 to MaxSide each way.
    TWbmpStatus validate() const;
    // The header bytes, appended to Out.
    void serialize(std::vector<std::uint8_t>& Out) const;
};

// Reads the wireless bitmap at the stream's position into Bitmap and Params;
// failure sets the abort flag of Progress. The stream is left after it.
void ReadWbmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly);

// Writes Bitmap as a wireless bitmap at the stream's position, in black and
// white; the bitmap is never changed.
void WriteWbmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// The WBMP codec as the dispatch sees it.
extern const TIECodec WbmpCodec;
