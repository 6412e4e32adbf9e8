// Portable Network Graphics through libpng: the header shared by the reader
// and the writer, and the two codec entry points, which the icon codec also
// calls directly for the PNG images inside icon files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/TStream.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIOParams.h"
#include "io/IECodec.h"
#include "io/IEProgress.h"

// Why a PNG file could not be read or written. It stays inside the codec and
// becomes the abort flag in one place.
enum class [[nodiscard]] TPngStatus : std::uint8_t {
    Ok,
    BadData,     // the bytes contradict the format (libpng's errors among them)
    Unsupported, // a valid file this reader cannot hold
    Truncated,   // the data ends before what the header promises
    TooLarge,    // beyond the pixel limit, or more pixels than the data can hold
    Cancelled,   // the progress event asked to stop
    OutOfMemory,
    WriteFailed,
};

// The colour types of the image header.
enum TPngColorType : std::uint8_t {
    pngcGrey = 0,
    pngcRGB = 2,
    pngcPalette = 3,
    pngcGreyAlpha = 4,
    pngcRGBA = 6,
};

// The signature and the image header chunk (IHDR), which come first in every
// PNG file. The reader parses them from bytes before libpng sees the file;
// the writer checks what it is about to hand libpng with the same rules.
struct TPngHeader {
    static constexpr std::uint8_t Signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Signature, then IHDR: length, type, 13 bytes of data, CRC.
    static constexpr std::size_t HeadSize = 8 + 8 + 13 + 4;
    // The largest width or height the format allows (PNG, section 11.2.2).
    static constexpr std::uint32_t MaxDimension = 0x7FFFFFFF;

    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::uint8_t BitDepth = 8;
    std::uint8_t ColorType = pngcRGB;
    std::uint8_t Compression = 0;
    std::uint8_t Filter = 0;
    std::uint8_t Interlace = 0; // 0 none, 1 Adam7

    // Parses the first HeadSize bytes of a file (fewer: Truncated), checking
    // the signature, that the first chunk is a 13-byte IHDR, and its CRC.
    TPngStatus parse(std::span<const std::uint8_t> Head);
    // The format's own rules: sizes, and the depths each colour type allows.
    TPngStatus validateHeader() const;
    // Whether a full load may allocate the image: validateHeader, at most
    // MaxPixels pixels, and no more image data than the IdatBytes of
    // compressed data could inflate to.
    TPngStatus validate(std::int64_t MaxPixels, std::int64_t IdatBytes) const;

    int Channels() const;
    int BitsPerPixel() const { return Channels() * BitDepth; }
    bool Interlaced() const { return Interlace != 0; }
    // Bytes of filtered image data the header asks for, filter bytes
    // included, over all interlace passes; nullopt when it overflows.
    std::optional<std::int64_t> RawDataBytes() const;
    // BitsPerSample and SamplesPerPixel of the record for this header.
    int BitsPerSample() const { return ColorType == pngcPalette ? 8 : BitDepth; }
    int SamplesPerPixel() const;
};

// What a read is asked for, beyond the codec contract's arguments.
struct TPngReadOptions {
    // Fill the record only; no pixel is allocated or decoded.
    bool ParamsOnly = false;
    // Bytes of the PNG from the stream's position; 0: to the stream's end.
    std::int64_t BlockSize = 0;
};

// Reads one PNG at the stream's position into Bitmap (and its alpha channel)
// and Params; failure sets the abort flag of Progress. The stream is left
// after the last byte libpng read. A buffer that is itself an alpha channel
// cannot take an image with alpha: that raises EIEException.
void ReadPngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   const TPngReadOptions& Options = {});

// Writes Bitmap as one PNG at the stream's position as Params asks (grey,
// palette, RGB or RGBA); the bitmap is never changed, the record's
// BitsPerSample is normalised to what can be written. Failure, libpng's
// errors included, sets the abort flag; nothing is thrown.
void WritePngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// The alpha value from which a pixel counts as opaque when an image with
// transparency is written as a palette image.
// The PNG codec as the dispatch sees it.
extern const TIECodec PngCodec;
