// Windows and OS/2 device-independent bitmaps: the header shared by the reader
// and the writer, and the two codec entry points.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/TStream.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEMask.h"
#include "imaging/TIOParams.h"
#include "io/IECodec.h"
#include "io/IEProgress.h"

// Why a bitmap could not be read or written; turned into the abort flag in
// one place.
enum class TBmpStatus : std::uint8_t { Ok, BadData, Unsupported, Truncated, TooLarge, Cancelled, OutOfMemory, WriteFailed };

// The file header and the info header of any of the known sizes, flattened.
struct TBmpHeader {
    static constexpr int FileHeaderSize = 14;
    // Pixels above this are refused before anything is allocated: a few bytes
    // of RLE can claim any size, and no real bitmap we load is larger.
    static constexpr std::int64_t MaxPixels = std::int64_t(1) << 26;

    // File header (or the stand-in when there is none).
    std::uint16_t Type = 0x4D42;
    std::uint32_t FileSize = 0;
    std::uint32_t PixelOffset = 0;

    // Info header.
    std::uint32_t InfoSize = 0;
    std::int32_t Width = 0;
    std::int64_t Height = 0; // positive; TopDown tells the order
    bool TopDown = false;
    std::uint16_t Planes = 1;
    std::uint16_t BitCount = 0;
    std::uint32_t Compression = 0;
    std::uint32_t ImageSize = 0;
    std::int32_t XPelsPerMeter = 0;
    std::int32_t YPelsPerMeter = 0;
    std::uint32_t ColorsUsed = 0;
    std::uint32_t ColorsImportant = 0;
    // Channel masks as given in the header (52, 56, 108 and 124-byte headers).
    std::uint32_t Masks[4] = {0, 0, 0, 0};

    // Parses the 14-byte file header.
    [[nodiscard]] TBmpStatus parseFileHeader(std::span<const std::uint8_t> Bytes);
    // Parses an info header; Bytes holds the first min(InfoSize, 124) bytes.
    [[nodiscard]] TBmpStatus parse(std::span<const std::uint8_t> Bytes);
    // Checks the parsed values against the format and our own limits.
    [[nodiscard]] TBmpStatus validate() const;

    TIOBMPVersion Version() const;
    bool IsCore() const { return InfoSize == 12; }
    // Bytes of the info header actually read (others are skipped).
    std::uint32_t ReadSize() const;
    // Row length in the file: bits padded to 32.
    std::int64_t Stride() const { return ((std::int64_t(Width) * BitCount + 31) / 32) * 4; }
};

void ReadBmpStream(TStream& Stream, TIEBitmap& Bitmap, std::int64_t BlockSize, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, bool NoFileHeader, bool ParamsOnly,
                   TProgressRec& Progress, TIOParams& Params);

void WriteBmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool HandleTransparency);

// The BMP codec as the dispatch sees it.
extern const TIECodec BmpCodec;
