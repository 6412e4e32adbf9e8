// Truevision TGA images: the header, extension area and footer shared by the
// reader and the writer, and the codec entry points.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/TStream.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEMask.h"
#include "imaging/TIOParams.h"
#include "io/IECodec.h"
#include "io/IEProgress.h"

// Why a TGA image could not be read or written. It stays inside the codec
// and becomes the abort flag in one place (TgaAbortIfFailed).
enum class [[nodiscard]] TTgaStatus : std::uint8_t {
    Ok,
    BadData,     // the bytes contradict the format
    Unsupported, // a valid variant this decoder lacks
    Truncated,   // the data ends before the last pixel
    TooLarge,    // beyond the pixel limit, or a size the header cannot state
    Cancelled,   // the progress event asked to stop
    OutOfMemory,
    WriteFailed,
};

// The one place a status becomes the abort flag; answers whether it was Ok.
bool TgaAbortIfFailed(TProgressRec& Progress, TTgaStatus Status);

// The image types of the header.
enum TTgaImageType : std::uint8_t {
    tgaNoImage = 0,
    tgaColorMapped = 1,
    tgaTrueColor = 2,
    tgaGrey = 3,
    tgaRleColorMapped = 9,
    tgaRleTrueColor = 10,
    tgaRleGrey = 11,
};

// Bits of the image descriptor byte.
enum TTgaDescriptorBits : std::uint8_t {
    tgadAlphaBits = 0x0F,
    tgadRightToLeft = 0x10,
    tgadTopDown = 0x20,
};

// The 18-byte header.
struct TTgaHeader {
    static constexpr std::size_t Size = 18;

    std::uint8_t IdLength = 0;
    std::uint8_t ColorMapType = 0; // 0 none, 1 present
    std::uint8_t ImageType = tgaTrueColor;
    std::uint16_t MapFirst = 0;  // index of the map's first entry
    std::uint16_t MapLength = 0; // entries
    std::uint8_t MapEntrySize = 0; // bits
    std::uint16_t XOrigin = 0, YOrigin = 0;
    std::uint16_t Width = 0, Height = 0;
    std::uint8_t PixelDepth = 0;
    std::uint8_t Descriptor = 0;

    TTgaStatus parse(std::span<const std::uint8_t, Size> Bytes);
    // Whether the image can be decoded: a known type with a depth that type
    // can have, a colour map where the type needs one (whose first entry
    // plus length stays within the 256 indices of a byte), sizes above 0.
    // Sizes against the pixel limit and the data are the reader's.
    TTgaStatus validate() const;
    void serialize(std::vector<std::uint8_t>& Out) const;

    bool IsRle() const { return ImageType >= tgaRleColorMapped; }
    // 1 colour-mapped, 2 true colour, 3 grey.
    int Kind() const { return ImageType & 7; }
    int AlphaBits() const { return Descriptor & tgadAlphaBits; }
    bool TopDown() const { return Descriptor & tgadTopDown; }
    bool RightToLeft() const { return Descriptor & tgadRightToLeft; }
    // Bytes of one pixel in the data; 0 below 8 bits.
    int PixelBytes() const { return (PixelDepth + 7) / 8 * (PixelDepth >= 8); }
    // Bytes of one uncompressed row.
    std::int64_t RowBytes() const
    {
        return PixelDepth >= 8 ? std::int64_t(Width) * PixelBytes() : (std::int64_t(Width) * PixelDepth + 7) / 8;
    }
    // Bytes of the colour map in the file (none when ColorMapType is 0).
    std::int64_t MapBytes() const;
};

// The fields of the version 2 extension area that are read and written.
struct TTgaExtension {
    static constexpr std::size_t Size = 495;

    std::string Author;  // at most 40 characters
    std::string JobName; // at most 40 characters
    std::uint16_t Month = 0, Day = 0, Year = 0, Hour = 0, Minute = 0, Second = 0;
    TRGB Key = {};       // the key (background) colour
    std::uint16_t AspectNum = 0, AspectDen = 0;
    std::uint16_t GammaNum = 0, GammaDen = 0;
    std::uint8_t AttributesType = 0; // 3: the alpha is the image's transparency

    void parse(std::span<const std::uint8_t, Size> Bytes);
    void serialize(std::vector<std::uint8_t>& Out) const;
};

// The 26-byte footer of a version 2 file.
struct TTgaFooter {
    static constexpr std::size_t Size = 26;
    static constexpr char Signature[] = "TRUEVISION-XFILE."; // and its NUL

    std::uint32_t ExtensionOffset = 0; // from the image's first byte; 0: none
    std::uint32_t DeveloperOffset = 0;

    // False when the bytes do not end with the signature (a version 1 file).
    bool parse(std::span<const std::uint8_t, Size> Bytes);
    void serialize(std::vector<std::uint8_t>& Out) const;
};

// What a read is asked for, beyond the codec contract's arguments.
struct TTgaReadOptions {
    // Produce no alpha mask.
    bool IgnoreAlpha = false;
    // Fill the record only; no pixel is allocated or decoded.
    bool ParamsOnly = false;
};

// Reads the TGA image at the stream's position (it runs to the end of the
// stream, where the footer is) into Bitmap and Params; failure sets the
// abort flag of Progress. AlphaMask receives the image's transparency.
void ReadTgaStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TTgaReadOptions& Options = {});

// Writes Bitmap (any pixel format) as a TGA image at the stream's position,
// at the depth Params asks for, with the alpha of Bitmap at 32 bits; the
// bitmap is never changed. Failure sets the abort flag of Progress.
void WriteTgaStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// The run-length packets of Count pixels of PixelBytes bytes each: runs of
// 2 to 128 equal pixels, the other pixels in raw packets of up to 128 that
// end where a run begins. Out has room for Count * (PixelBytes + 1) bytes;
// answers the new end.
std::uint8_t* TgaEncodeRow(const std::uint8_t* Pixels, int Count, int PixelBytes, std::uint8_t* Out);

// Days since 30 December 1899 (the fraction the time of day, taken away
// from a negative day count) and back; false for a date that does not exist.
bool TgaEncodeDate(int Year, int Month, int Day, int Hour, int Minute, int Second, double& Value);
void TgaDecodeDate(double Value, int& Year, int& Month, int& Day, int& Hour, int& Minute, int& Second);

// The TGA codec as the dispatch sees it.
extern const TIECodec TgaCodec;
