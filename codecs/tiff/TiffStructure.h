// The structure of a TIFF file that the reader and the writer share: the
// tag numbers and field values they use (TIFF 6.0, with the JPEG and
// Deflate technical notes and BigTIFF), the file header, the walk along the
// chain of image file directories with loop protection, and the page: the
// tags of one directory as the decoder needs them, checked before anything
// is allocated.
//
// Offsets are counted from the first byte of the header (the base); every
// size comes from the file and is held to the bytes the stream really has.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "imaging/TIOParams.h"

class TStream;
class TIETiffDirectory;

// Why a TIFF could not be read. It stays inside the codec and becomes the
// abort flag in one place.
enum class [[nodiscard]] TTiffStatus : std::uint8_t {
    Ok,
    BadData,     // the bytes contradict the format
    Unsupported, // a valid variant this reader lacks
    Truncated,   // the data ends before what the header promises
    TooLarge,    // beyond the pixel limit, or sizes that overflow
    Cancelled,   // the progress event asked to stop
    OutOfMemory,
    NoPage,      // the page asked for is not in the file
};

// Tag numbers (TIFF 6.0 appendix A, the technical notes, EXIF 2.3).
enum TTiffTag : std::uint16_t {
    tiffNewSubfileType = 254,
    tiffImageWidth = 256,
    tiffImageLength = 257,
    tiffBitsPerSample = 258,
    tiffCompression = 259,
    tiffPhotometric = 262,
    tiffFillOrder = 266,
    tiffDocumentName = 269,
    tiffImageDescription = 270,
    tiffMake = 271,
    tiffModel = 272,
    tiffStripOffsets = 273,
    tiffOrientation = 274,
    tiffSamplesPerPixel = 277,
    tiffRowsPerStrip = 278,
    tiffStripByteCounts = 279,
    tiffXResolution = 282,
    tiffYResolution = 283,
    tiffPlanarConfig = 284,
    tiffPageName = 285,
    tiffXPosition = 286,
    tiffYPosition = 287,
    tiffT4Options = 292,
    tiffT6Options = 293,
    tiffResolutionUnit = 296,
    tiffPageNumber = 297,
    tiffTransferFunction = 301,
    tiffSoftware = 305,
    tiffDateTime = 306,
    tiffArtist = 315,
    tiffPredictor = 317,
    tiffWhitePoint = 318,
    tiffPrimaryChromaticities = 319,
    tiffColorMap = 320,
    tiffTileWidth = 322,
    tiffTileLength = 323,
    tiffTileOffsets = 324,
    tiffTileByteCounts = 325,
    tiffCleanFaxData = 327,
    tiffSubIFDs = 330,
    tiffInkSet = 332,
    tiffExtraSamples = 338,
    tiffSampleFormat = 339,
    tiffJPEGTables = 347,
    tiffJPEGProc = 512,
    tiffJPEGInterchangeFormat = 513,
    tiffJPEGInterchangeFormatLength = 514,
    tiffJPEGRestartInterval = 515,
    tiffJPEGLosslessPredictors = 517,
    tiffJPEGPointTransforms = 518,
    tiffJPEGQTables = 519,
    tiffJPEGDCTables = 520,
    tiffJPEGACTables = 521,
    tiffYCbCrCoefficients = 529,
    tiffYCbCrSubSampling = 530,
    tiffYCbCrPositioning = 531,
    tiffReferenceBlackWhite = 532,
    tiffXMP = 700,
    tiffRating = 18246,
    tiffImagingAnnotations = 32932,
    tiffCopyright = 33432,
    tiffIPTC = 33723,
    tiffPhotoshop = 34377,
    tiffExifIFD = 34665,
    tiffICCProfile = 34675,
    tiffGpsIFD = 34853,
    tiffImageSourceData = 37724,
    tiffInteropIFD = 40965,
};

// Compression values of tag 259.
enum TTiffCompressionValue : std::uint16_t {
    tiffcNone = 1,
    tiffcCcittRle = 2,
    tiffcCcittFax3 = 3,
    tiffcCcittFax4 = 4,
    tiffcLzw = 5,
    tiffcOldJpeg = 6,
    tiffcJpeg = 7,
    tiffcAdobeDeflate = 8,
    tiffcPackBits = 32773,
    tiffcDeflate = 32946,
};

// Photometric interpretation values of tag 262.
enum TTiffPhotometricValue : std::uint16_t {
    tiffpWhiteIsZero = 0,
    tiffpBlackIsZero = 1,
    tiffpRGB = 2,
    tiffpPalette = 3,
    tiffpMask = 4,
    tiffpSeparated = 5,
    tiffpYCbCr = 6,
    tiffpCIELab = 8,
    tiffpICCLab = 9,
};

// The record's compression and photometric fields from the tag values,
// and back (for the writer).
TIOTIFFCompression IETiffCompressionOf(std::uint16_t Compression, std::uint32_t T4Options);
TIOTIFFPhotometInterpret IETiffPhotometricOf(std::uint16_t Photometric);

// The 8 (classic) or 16 (BigTIFF) bytes at the start of a file.
struct TTiffHeader {
    static constexpr std::size_t ClassicSize = 8;
    static constexpr std::size_t BigSize = 16;

    bool BigEndian = false;
    bool BigTiff = false;
    std::uint16_t Version = 42; // 43 marks BigTIFF; anything else is read as classic
    std::uint64_t FirstIFD = 0;

    std::size_t Size() const { return BigTiff ? BigSize : ClassicSize; }
    // Where the first-directory offset is stored.
    std::uint64_t FirstIFDField() const { return BigTiff ? 8 : 4; }

    // From the first bytes of a file (up to 16; a classic header needs 8).
    TTiffStatus parse(std::span<const std::uint8_t> Bytes);
    // A first directory inside the file (Size bytes from the base), past the header.
    TTiffStatus validate(std::uint64_t FileSize) const;
    // Appends the header in its byte order.
    void serialize(std::vector<std::uint8_t>& Out) const;
};

// One directory of the chain, as the walk meets it.
struct TTiffChainLink {
    std::uint64_t Directory = 0; // the directory's offset
    std::uint64_t LinkField = 0; // where the offset that led here is stored
    std::uint64_t Entries = 0;   // its entry count
    std::uint64_t NextField = 0; // where its own next-directory offset is stored
};

// Walks the chain of directories from the header's first one; Visit is
// called for every page (a directory with entries; empty ones are stepped
// over) with its index, and may answer false to stop. The chain ends at a
// zero offset, an offset outside the file or inside the header, an offset
// already visited (a loop), or after MaxDirectories directories. Answers
// the number of pages visited.
inline constexpr std::uint64_t IETiffMaxDirectories = 1 << 20;
// How a walk ended: at a zero offset, one inside the header, one already
// visited (a loop), after the most directories, when Visit said stop — or
// at damage: an offset past the end of the file, or a directory the file
// does not hold whole.
enum class TTiffChainEnd : std::uint8_t { Zero, Header, Loop, Limit, Stopped, PastEnd, CutShort };
int IETiffWalkChain(TStream& Stream, std::int64_t Base, std::uint64_t Size, const TTiffHeader& Header,
                    const std::function<bool(const TTiffChainLink&, int)>& Visit, TTiffChainEnd* End = nullptr);
// The number of pages of a whole TIFF stream read from its position.
int IETiffCountPages(TStream& Stream);

// The tags of one page that the decoder needs, with TIFF's defaults.
struct TTiffPage {
    static constexpr int MaxExtraSamples = 10;

    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::uint16_t SamplesPerPixel = 1;
    std::uint16_t BitsPerSample = 1;
    bool BitsPerSampleDiffer = false;
    std::uint16_t Compression = tiffcNone;
    std::uint16_t Photometric = tiffpRGB;
    bool HasPhotometric = false;
    std::uint16_t PlanarConfig = 1;
    std::uint16_t FillOrder = 1;
    std::uint16_t Orientation = 1;
    std::uint16_t Predictor = 1;
    std::uint16_t SampleFormat = 1; // 1 unsigned, 2 signed, 3 floating point
    std::uint64_t RowsPerStrip = 0; // as stored; RowsPerChunk() applies the rules
    bool Tiled = false;
    std::uint32_t TileWidth = 0;
    std::uint32_t TileLength = 0;
    // The strips or tiles read: their offsets and byte counts (0 where the
    // count is missing).
    std::vector<std::uint64_t> Offsets;
    std::vector<std::uint64_t> ByteCounts;
    bool HasByteCounts = false;
    // 3 x 2^BitsPerSample values, red then green then blue; empty without one.
    std::vector<std::uint16_t> ColorMap;
    std::vector<std::uint16_t> TransferFunction;
    std::uint16_t ExtraSamplesCount = 0;
    std::uint16_t ExtraSamples[MaxExtraSamples] = {};
    std::uint16_t InkSet = 1;
    std::uint32_t T4Options = 0;
    std::uint32_t T6Options = 0;
    std::uint16_t YCbCrSubSampling[2] = {2, 2};
    double YCbCrCoefficients[3] = {0.299, 0.587, 0.114};
    double ReferenceBlackWhite[6] = {0, 255, 128, 255, 128, 255};
    bool HasReferenceBlackWhite = false;
    std::vector<std::uint8_t> JPEGTables;
    // Old-style JPEG: the process, the interchange stream and the tables'
    // offsets, one per component.
    std::uint16_t JPEGProc = 1;
    std::uint64_t JPEGInterchangeFormat = 0;
    std::uint64_t JPEGInterchangeFormatLength = 0;
    std::uint16_t JPEGRestartInterval = 0;
    std::vector<std::uint64_t> JPEGQTables, JPEGDCTables, JPEGACTables;

    // Reads the tags of Dir. The strip and tile arrays keep no more entries
    // than the page's layout calls for.
    TTiffStatus parse(const TIETiffDirectory& Dir);
    // Whether the pixels can be decoded by this reader: a layout it knows,
    // sizes within MaxPixels, chunk sizes that fit in memory.
    TTiffStatus validate(std::int64_t MaxPixels) const;

    // --- what the tags mean
    bool Planar() const { return PlanarConfig == 2 && SamplesPerPixel > 1; }
    int Planes() const { return Planar() ? SamplesPerPixel : 1; }
    int SamplesInPlane() const { return Planar() ? 1 : SamplesPerPixel; }
    // Width and height of one strip or tile.
    std::uint32_t ChunkWidth() const { return Tiled ? TileWidth : Width; }
    std::uint32_t RowsPerChunk() const;
    std::uint64_t ChunksAcross() const;
    std::uint64_t ChunksDown() const;
    std::uint64_t ChunksPerPlane() const { return ChunksAcross() * ChunksDown(); }
    std::uint64_t ChunkCount() const { return ChunksPerPlane() * std::uint64_t(Planes()); }
    // YCbCr data stored in blocks of subsampled chroma (not JPEG, which
    // upsamples itself).
    bool SubsampledYCbCr() const;
    // Image rows one unit of decoded data covers (a block row when
    // subsampled, else 1) and the bytes of that unit in one chunk and plane.
    int RowsPerUnit() const { return SubsampledYCbCr() ? YCbCrSubSampling[1] : 1; }
    std::uint64_t UnitBytes() const;
    bool IsCcitt() const
    {
        return Compression == tiffcCcittRle || Compression == tiffcCcittFax3 || Compression == tiffcCcittFax4;
    }
    // Old-style JPEG, which is decoded as one stream (not strip by strip).
    bool IsOldJpeg() const;
};
