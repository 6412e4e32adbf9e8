// Windows icons and cursors: the directory and the bitmap header shared by
// the readers and the writers, the reader entry points, the icon writer that
// writes one image at several sizes, and the two codec descriptors. The
// writer of a list of images as one icon is in codecs/ico/IcoImages.h.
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

// Why an icon or cursor could not be read or written. It stays inside the
// codec and becomes the abort flag in one place.
enum class [[nodiscard]] TIcoStatus : std::uint8_t {
    Ok,
    BadData,     // the bytes contradict the format, or the directory lies
    Unsupported, // a valid variant this decoder lacks
    Truncated,   // the data ends before what the header promises
    TooLarge,    // beyond the pixel limit, or a file whose offsets 32 bits cannot hold
    Cancelled,   // the progress event asked to stop
    OutOfMemory,
    WriteFailed,
};

// The resource type of the directory header.
enum TIcoResourceType : std::uint16_t {
    icoIcon = 1,
    icoCursor = 2,
};

// The 6-byte directory header: reserved 0, the resource type, the number of
// entries.
struct TIcoHeader {
    static constexpr std::size_t Size = 6;
    // The count is 16 bits.
    static constexpr int MaxEntries = 65535;

    std::uint16_t Reserved = 0;
    std::uint16_t Type = icoIcon;
    std::uint16_t Count = 0;

    // Fewer than Size bytes: Truncated.
    TIcoStatus parse(std::span<const std::uint8_t> Bytes);
    // Reserved 0, an icon or cursor type, at least one entry, and a
    // directory that fits in StreamBytes (the bytes from the header's start).
    TIcoStatus validate(std::int64_t StreamBytes) const;
    void serialize(std::vector<std::uint8_t>& Out) const;
    // Bytes of the header and its entries.
    std::int64_t DirectoryEnd() const { return std::int64_t(Size) + std::int64_t(Count) * 16; }
};

// One 16-byte directory entry. In a cursor directory the planes and bit
// count fields hold the hot spot.
struct TIcoEntry {
    static constexpr std::size_t Size = 16;

    std::uint8_t Width = 0;  // 0 means 256 (or more: the bitmap says)
    std::uint8_t Height = 0;
    std::uint8_t ColorCount = 0; // 0 when 256 or more
    std::uint8_t Reserved = 0;
    std::uint16_t Planes = 0;   // cursor: hot spot x
    std::uint16_t BitCount = 0; // cursor: hot spot y
    std::uint32_t BytesInRes = 0;
    std::uint32_t ImageOffset = 0; // from the directory header's start

    int PixelWidth() const { return Width ? Width : 256; }
    int PixelHeight() const { return Height ? Height : 256; }
    // The entry's own idea of its depth (icons): the bit count, else the
    // bits its colour count implies, else 0.
    int Bits() const;

    // Fewer than Size bytes: Truncated.
    TIcoStatus parse(std::span<const std::uint8_t> Bytes);
    // The image lies inside the stream (StreamBytes from the header's start),
    // after the directory, and is not empty; a non-square entry with a
    // non-zero reserved byte is no entry.
    TIcoStatus validate(const TIcoHeader& Header, std::int64_t StreamBytes) const;
    void serialize(std::vector<std::uint8_t>& Out) const;

    // The directory's way of stating a side: itself below 256, else 0.
    static std::uint8_t SideByte(int Pixels) { return Pixels > 0 && Pixels < 256 ? std::uint8_t(Pixels) : 0; }
};

// The bits a colour count implies: k for 2^k colours, else the position of
// its highest set bit plus one (255 gives 8); 0 for none.
int IcoBitsOfColorCount(unsigned Count);

// The device-independent bitmap of an icon image, without file header: the
// info header (40 bytes or one of the longer Windows layouts, read as the
// 40-byte one), whose height counts the colour rows and the mask rows
// together, and the palette that follows it.
struct TIcoBitmapHeader {
    static constexpr std::uint32_t InfoSize40 = 40;
    // Bytes of the info header that are interpreted.
    static constexpr std::size_t ReadSize = 40;

    std::uint32_t InfoSize = InfoSize40;
    std::int32_t Width = 0;
    std::uint32_t Height = 0; // colour rows plus mask rows (twice the image's height)
    std::uint16_t Planes = 1;
    std::uint16_t BitCount = 0;
    std::uint32_t Compression = 0;
    std::uint32_t ImageSize = 0;
    std::int32_t XPelsPerMeter = 0;
    std::int32_t YPelsPerMeter = 0;
    std::uint32_t ColorsUsed = 0;
    std::uint32_t ColorsImportant = 0;

    // Always 256 entries, those past PaletteCount black, so that any byte
    // index reads a defined colour.
    TRGB Palette[256] = {};
    int PaletteCount = 0;

    // Parses the first ReadSize bytes of the info header. The bit count used
    // from then on is the header's, or FallbackBits when the header says 0.
    TIcoStatus parse(std::span<const std::uint8_t> Info, int FallbackBits);
    // Entries of the palette that follows the info header: ColorsUsed when it
    // is 1 to 2^bits, else 2^bits; none above 8 bits.
    int PaletteEntries() const;
    // Reads PaletteEntries() entries of 4 bytes (blue, green, red, unused).
    TIcoStatus parsePalette(std::span<const std::uint8_t> Bytes);
    // A header the pixel decoder can take: a supported depth, no
    // compression, a positive size within MaxPixels.
    TIcoStatus validate(std::int64_t MaxPixels) const;

    int ImageWidth() const { return Width; }
    // Half the height field, taken as an unsigned number: a negative height
    // is no icon's.
    int ImageHeight() const { return int(std::min<std::uint32_t>(Height / 2, 0x7FFFFFFF)); }
    // Bytes of one colour row and one mask row, padded to 32 bits.
    std::int64_t ColorStride() const { return (std::int64_t(Width) * BitCount + 31) / 32 * 4; }
    std::int64_t MaskStride() const { return (std::int64_t(Width) + 31) / 32 * 4; }
    // Bytes from the start of the bitmap to its first colour row.
    std::int64_t TablesEnd() const { return std::int64_t(InfoSize) + std::int64_t(PaletteEntries()) * 4; }
    // BitsPerSample and SamplesPerPixel of the record for this header.
    int BitsPerSample() const { return BitCount <= 8 ? BitCount : 8; }
    int SamplesPerPixel() const { return BitCount <= 8 ? 1 : BitCount == 32 ? 4 : 3; }

    // The 40-byte info header and the first PaletteCount palette entries.
    void serialize(std::vector<std::uint8_t>& Out) const;
};

// What a read is asked for, beyond the codec contract's arguments.
struct TIcoReadOptions {
    // Produce no transparency mask.
    bool IgnoreAlpha = false;
    // Fill the record only; no pixel is allocated or decoded.
    bool ParamsOnly = false;
};

// Reads icon ICO_ImageIndex of the stream (from its position) into Bitmap and
// Params, and describes every image of the directory in ImageCount,
// ICO_Sizes and ICO_BitCount. A stream that starts with "BM" is read as a
// bitmap. Failure sets the abort flag of Progress. AlphaMask receives the
// transparency of a bitmap image when it has some and IgnoreAlpha is off; a
// PNG image brings its alpha channel in the buffer itself.
void ReadIcoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TIcoReadOptions& Options = {});

// Reads cursor CUR_ImageIndex, with its hot spot; otherwise as ReadIcoStream.
void ReadCurStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TIcoReadOptions& Options = {});

// Writes Bitmap as one icon whose image i is Bitmap resampled to Sizes[i], at
// the depth BitCounts[i] (0: the record's depth), as a bitmap or, with
// ICO_Format ieifPNG, as a PNG stream. Bitmap is never changed; the record's
// colour map receives the palette of the last palette image written.
// Sizes and BitCounts have the same length, 1 to 65,535.
void WriteIcoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, std::span<const int> BitCounts,
                    std::span<const TIOICOSize> Sizes, TProgressRec& Progress);

// The images a save of Params writes: the leading ICO_Sizes entries whose
// width is positive, with their ICO_BitCount entries; when there is none,
// entry 0 of both lists is first set to the bitmap's size and the record's
// depth, so that one image is written.
void IcoEntriesToWrite(const TIEBitmap& Bitmap, TIOParams& Params, std::vector<TIOICOSize>& Sizes,
                       std::vector<int>& BitCounts);

// The codecs as the dispatch sees them.
extern const TIECodec IcoCodec;
extern const TIECodec CurCodec;
