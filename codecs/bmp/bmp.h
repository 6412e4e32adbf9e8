// Windows and OS/2 device-independent bitmaps: the header shared by the reader
// and the writer, and the two codec entry points, which the icon codec also
// calls directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/TStream.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEMask.h"
#include "imaging/TIOParams.h"
#include "io/IECodec.h"
#include "io/IEProgress.h"

// Why a bitmap could not be read or written. It stays inside the codec and
// becomes the abort flag in one place (BmpAbortOn).
enum class [[nodiscard]] TBmpStatus : std::uint8_t {
    Ok,
    BadData,     // the bytes contradict the format
    Unsupported, // a valid variant this decoder lacks
    Truncated,   // the data ends before what the header promises
    TooLarge,    // beyond the pixel limit, or a file size BMP cannot state
    Cancelled,   // the progress event asked to stop
    OutOfMemory,
    WriteFailed,
};

// The compression field of the info header.
enum TBmpCompression : std::uint32_t {
    bmpcRGB = 0,       // uncompressed
    bmpcRLE8 = 1,
    bmpcRLE4 = 2,
    bmpcBitFields = 3, // masks; in an OS/2 2.x header with 1 bit: Huffman 1D
    bmpcJPEG = 4,      // embedded JPEG; in an OS/2 2.x header with 24 bits: RLE24
    bmpcPNG = 5,       // embedded PNG
    bmpcAlphaBitFields = 6,
};

// Sizes of the fixed parts of a bitmap file.
enum TBmpHeaderSize : std::uint32_t {
    bmphFile = 14,    // the file header
    bmphCore = 12,    // OS/2 1.x info header
    bmphInfo = 40,    // the Windows info header
    bmphInfoV2 = 52,  // plus red, green and blue masks
    bmphInfoV3 = 56,  // plus an alpha mask
    bmphOS2V2 = 64,   // OS/2 2.x
    bmphInfoV4 = 108, // plus colour space
    bmphInfoV5 = 124, // plus rendering intent and profile
    bmphMasks = 12,   // the three masks after a 40-byte header
};

// Everything before the pixels: the file header (or its stand-in), the info
// header of any size, the channel masks and the palette. The reader parses
// it from bytes and the writer serialises it; neither allocates.
struct TBmpHeader {
    // Bytes of the info header that any layout interprets: the version 5
    // header; an unknown size is read as its first 64 bytes (the rest skipped).
    static constexpr std::uint32_t MaxInfoRead = bmphInfoV5;
    // The masks and the largest palette that can follow the info header.
    static constexpr std::uint32_t MaxTables = bmphMasks + 256 * 4;
    static constexpr std::uint16_t Signature = 0x4D42; // "BM"

    // File header.
    bool HasFileHeader = true;
    std::uint16_t Type = Signature;
    std::uint32_t FileSize = 0;
    std::uint32_t PixelOffset = 0; // 0: the pixels follow the palette

    // Info header.
    std::uint32_t InfoSize = bmphInfo;
    std::int32_t Width = 0;
    std::int64_t Height = 0; // made positive; TopDown tells the row order
    bool TopDown = false;
    std::uint16_t Planes = 1;
    std::uint16_t BitCount = 0;
    std::uint32_t Compression = bmpcRGB;
    std::uint32_t ImageSize = 0;
    std::int32_t XPelsPerMeter = 0;
    std::int32_t YPelsPerMeter = 0;
    std::uint32_t ColorsUsed = 0;
    std::uint32_t ColorsImportant = 0;

    // Channel masks in effect (red, green, blue, alpha): those of the file,
    // or the defaults of its depth.
    std::uint32_t Masks[4] = {0, 0, 0, 0};
    // False when the fourth byte of a 32-bit pixel is not alpha (bit fields
    // with a header that has no alpha mask).
    bool AlphaMasked = true;
    // Bytes taken by the masks after the info header (0 or 12).
    std::uint32_t TableMasks = 0;

    // The palette: always 256 entries, those past PaletteCount black, so any
    // byte index reads a defined colour.
    TRGB Palette[256] = {};
    int PaletteCount = 0;

    // --- reading
    // The size field at the start of an info header (Bytes from there), or 0
    // when fewer than 4 bytes are given.
    static std::uint32_t PeekInfoSize(std::span<const std::uint8_t> Bytes);
    // Bytes of the info header that are interpreted for a given size field.
    static std::uint32_t InfoReadSize(std::uint32_t InfoSize);
    // Parses the header. Head holds the file header (when HasFile) and then
    // the first InfoReadSize(size) bytes of the info header; Tables holds the
    // bytes that follow the whole info header (masks and palette), as many
    // as there are, up to MaxTables.
    TBmpStatus parse(std::span<const std::uint8_t> Head, std::span<const std::uint8_t> Tables, bool HasFile);
    // Whether the header describes a bitmap at all: what a header-only read
    // needs. Variants the pixel decoder lacks and any size pass.
    TBmpStatus validateHeader() const;
    // Whether the pixels can be decoded: a variant the decoder has, within
    // MaxPixels, and with DataBytes (the bytes from the first pixel byte to
    // the end of the data) enough to fill the rows. Includes validateHeader.
    TBmpStatus validate(std::int64_t DataBytes, std::int64_t MaxPixels) const;

    // --- what the header means
    TIOBMPVersion Version() const;
    bool IsCore() const { return InfoSize == bmphCore; }
    bool IsRle() const { return (Compression == bmpcRLE8 && BitCount == 8) || (Compression == bmpcRLE4 && BitCount == 4); }
    // Row length in the file (bits padded to 32); nullopt when it overflows.
    std::optional<std::int64_t> Stride() const;
    // Bytes from the start of the bitmap to the end of the palette.
    std::int64_t TablesEnd() const;
    // BitsPerSample and SamplesPerPixel of the record for this header.
    int BitsPerSample() const;
    int SamplesPerPixel() const;

    // --- writing
    // The file header and InfoSize bytes of info header (12, 40 or 64: the
    // layouts the writer makes), appended to Out; then the palette's first
    // PaletteCount entries, 3 bytes each after a core header, else 4.
    void serialize(std::vector<std::uint8_t>& Out) const;
};

// What a read is asked for, beyond the codec contract's arguments.
struct TBmpReadOptions {
    // Bytes the bitmap occupies from the stream's position; 0: unknown.
    std::int64_t BlockSize = 0;
    // Produce no alpha mask.
    bool IgnoreAlpha = false;
    // The stream starts with the info header (also when Params.IsResource).
    bool NoFileHeader = false;
    // Fill the record only; no pixel is allocated or decoded.
    bool ParamsOnly = false;
};

// Reads one bitmap at the stream's position into Bitmap and Params; failure
// sets the abort flag of Progress. AlphaMask receives the transparency of a
// 32-bit file, when it has some and IgnoreAlpha is off.
void ReadBmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TBmpReadOptions& Options = {});

// Writes Bitmap as one bitmap with file header at the stream's position, at
// the depth Params asks for; the bitmap is never changed.
void WriteBmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool HandleTransparency);

// One row of palette indices as bitmaps store them (1, 4 or 8 bits a
// pixel, the first pixel in the high bits) into a row of Format: ie1g takes
// 1-bit rows as they are (inverted with Invert1), ie8p the indices of 4 and
// 8-bit rows, ie24RGB the colours of Palette, which has an entry for every
// index the depth can hold. Icons' images are bitmaps too and share it.
void BmpIndexedRow(const std::uint8_t* Src, int Bits, int Width, TIEPixelFormat Format, const TRGB* Palette,
                   bool Invert1, std::uint8_t* Dest);

// The BMP codec as the dispatch sees it.
extern const TIECodec BmpCodec;
