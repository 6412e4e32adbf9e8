/*
 * Turns the raw bytes of a TIFF's header and directories into checked plain values, and walks the
 * chain of directories that makes up its pages. A header is parsed, then validated against the
 * stream size, and after that the walk follows each next-directory offset from it, handing the
 * pages to a callback. For a single page, parse copies the tags into fields and clamps or defaults
 * odd values, while validate, called afterwards, decides whether the result can be decoded. The
 * geometry methods work from those fields, so they mean nothing before parse has filled them, and
 * parse itself calls them midway to size the offset arrays.
 */
#include "codecs/tiff/TiffStructure.h"

#include <algorithm>
#include <unordered_set>

#include "base/CheckedMath.h"
#include "base/IEByteReader.h"
#include "base/TStream.h"
#include "codecs/metadata/IETiffDirectory.h"

namespace {

// Both IsOldJpeg and validate rely on this list: a value missing here is refused, or is taken for
// old-style JPEG when the page has an interchange offset. A new compression has to be added here
// as well as to the mapping below.
bool KnownCompression(std::uint16_t c)
{
    switch (c) {
    case tiffcNone: case tiffcCcittRle: case tiffcCcittFax3: case tiffcCcittFax4: case tiffcLzw:
    case tiffcOldJpeg: case tiffcJpeg: case tiffcAdobeDeflate: case tiffcPackBits: case tiffcDeflate:
        return true;
    default:
        return false;
    }
}

// Rounds up without forming a + b - 1, which could wrap: 1000 / 256 gives 3 and a remainder, so 4.
// A zero divisor gives 0, so a zero tile size from the file cannot cause a division fault.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return b ? a / b + (a % b != 0) : 0; }

} // namespace

// Bit 0 of the T4 options separates two-dimensional from one-dimensional Group 3 coding; the
// options have no effect on the other compressions.
TIOTIFFCompression IETiffCompressionOf(std::uint16_t Compression, std::uint32_t T4Options)
{
    switch (Compression) {
    case tiffcNone: return ioTIFF_UNCOMPRESSED;
    case tiffcCcittRle: return ioTIFF_CCITT1D;
    case tiffcCcittFax3: return (T4Options & 1) ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
    case tiffcCcittFax4: return ioTIFF_G4FAX;
    case tiffcLzw: return ioTIFF_LZW;
    case tiffcOldJpeg: return ioTIFF_OLDJPEG;
    case tiffcJpeg: return ioTIFF_JPEG;
    case tiffcAdobeDeflate: return ioTIFF_DEFLATE;
    case tiffcPackBits: return ioTIFF_PACKBITS;
    case tiffcDeflate: return ioTIFF_ZIP;
    default: return ioTIFF_UNKNOWN;
    }
}

// Zero and every value without a case of its own end up as white-is-zero.
TIOTIFFPhotometInterpret IETiffPhotometricOf(std::uint16_t Photometric)
{
    switch (Photometric) {
    case tiffpBlackIsZero: return ioTIFF_BLACKISZERO;
    case tiffpRGB: return ioTIFF_RGB;
    case tiffpPalette: return ioTIFF_RGBPALETTE;
    case tiffpMask: return ioTIFF_TRANSPMASK;
    case tiffpSeparated: return ioTIFF_CMYK;
    case tiffpYCbCr: return ioTIFF_YCBCR;
    // ICC L*a*b* is decoded as L*a*b*, so the record says so too.
    case tiffpCIELab: case tiffpICCLab: return ioTIFF_CIELAB;
    default: return ioTIFF_WHITEISZERO;
    }
}

// --- the header --------------------------------------------------------------------------

TTiffStatus TTiffHeader::parse(std::span<const std::uint8_t> Bytes)
{
    TIEByteReader r(Bytes);
    // The order mark is two equal bytes, so it reads the same in either byte order and can be
    // tested before the order is known.
    const std::uint16_t order = r.u16le();
    if (!r.ok())
        return TTiffStatus::Truncated;
    if (order != 0x4949 && order != 0x4D4D)
        return TTiffStatus::BadData;
    BigEndian = order == 0x4D4D;
    r.setBigEndian(BigEndian);
    Version = r.u16();
    BigTiff = Version == 43;
    if (BigTiff) {
        const std::uint16_t offsetSize = r.u16();
        r.skip(2); // reserved, 0
        FirstIFD = r.u64();
        // The read is checked before the offset size, so a header that ends early is reported as
        // truncated and not as bad data.
        if (!r.ok())
            return TTiffStatus::Truncated;
        if (offsetSize != 8)
            return TTiffStatus::BadData;
    } else {
        FirstIFD = r.u32();
        if (!r.ok())
            return TTiffStatus::Truncated;
    }
    return TTiffStatus::Ok;
}

TTiffStatus TTiffHeader::validate(std::uint64_t FileSize) const
{
    // The smallest offset accepted is the one right behind the header: 8 for a classic file, 16
    // for BigTIFF.
    if (FirstIFD == 0 || FirstIFD >= FileSize)
        return TTiffStatus::BadData;
    if (FirstIFD < Size())
        return TTiffStatus::BadData;
    return TTiffStatus::Ok;
}

// The magic number comes from BigTiff and not from Version. A classic header stores the low 32
// bits of FirstIFD, so the caller must keep the offset below 4 GB.
void TTiffHeader::serialize(std::vector<std::uint8_t>& Out) const
{
    // Emits the low bytes of v in file order: 42 in two bytes becomes 00 2A when big-endian and 2A
    // 00 when little-endian.
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            Out.push_back(std::uint8_t(v >> (8 * (BigEndian ? bytes - 1 - i : i))));
    };
    Out.push_back(BigEndian ? 'M' : 'I');
    Out.push_back(BigEndian ? 'M' : 'I');
    put(BigTiff ? 43 : 42, 2);
    if (BigTiff) {
        put(8, 2);
        put(0, 2);
        put(FirstIFD, 8);
    } else {
        put(FirstIFD, 4);
    }
}

// --- the chain of directories ---------------------------------------------------------

int IETiffWalkChain(TStream& Stream, std::int64_t Base, std::uint64_t Size, const TTiffHeader& Header,
                    const std::function<bool(const TTiffChainLink&, int)>& Visit, TTiffChainEnd* End)
{
    // Classic directories have a 2-byte count, 12-byte entries and a 4-byte next offset; BigTIFF
    // uses 8, 20 and 8.
    const std::uint64_t countBytes = Header.BigTiff ? 8 : 2;
    const std::uint64_t entryBytes = Header.BigTiff ? 20 : 12;
    const std::uint64_t nextBytes = Header.BigTiff ? 8 : 4;
    std::unordered_set<std::uint64_t> visited;
    TTiffChainLink link;
    link.Directory = Header.FirstIFD;
    link.LinkField = Header.FirstIFDField();
    int pages = 0;
    // Stands if the loop runs to its end without a break. Empty directories count towards that
    // limit although they get no page index.
    TTiffChainEnd end = TTiffChainEnd::Limit;
    for (std::uint64_t n = 0; n < IETiffMaxDirectories; ++n) {
        const std::uint64_t at = link.Directory;
        // The offset goes into the visited set after the range tests have passed, so a failed
        // insert can mean just one thing: a loop. The choice below repeats the tests in the same
        // order and leaves Loop as the remainder.
        if (at == 0 || at < Header.Size() || at >= Size || !visited.insert(at).second) {
            end = at == 0 ? TTiffChainEnd::Zero : at < Header.Size() ? TTiffChainEnd::Header
                                                : at >= Size        ? TTiffChainEnd::PastEnd
                                                                    : TTiffChainEnd::Loop;
            break;
        }
        std::uint8_t buf[8] = {};
        // The subtraction cannot wrap because at is below Size here. It also guarantees that at +
        // countBytes stays within Size further down.
        if (Size - at < countBytes || Stream.Seek(Base + std::int64_t(at), soBeginning) < 0 ||
            !Stream.ReadBuffer(buf, std::int64_t(countBytes))) {
            end = TTiffChainEnd::CutShort;
            break;
        }
        TIEByteReader r(std::span(buf, std::size_t(countBytes)), Header.BigEndian);
        link.Entries = Header.BigTiff ? r.u64() : r.u16();
        // The next-directory field, when the file holds it whole.
        std::uint64_t table = 0, next = 0;
        // Entries is an unchecked number from the file, up to 64 bits wide, hence the overflow
        // tests. A classic directory at 8 with 10 entries has its next field at 8 + 2 + 120 = 130,
        // and the file must be at least 134 bytes long.
        bool fits = !__builtin_mul_overflow(link.Entries, entryBytes, &table) &&
                    !__builtin_add_overflow(table, at + countBytes, &link.NextField) && link.NextField <= Size &&
                    Size - link.NextField >= nextBytes;
        if (fits) {
            std::uint8_t nb[8] = {};
            fits = Stream.Seek(Base + std::int64_t(link.NextField), soBeginning) >= 0 &&
                   Stream.ReadBuffer(nb, std::int64_t(nextBytes));
            TIEByteReader nr(std::span(nb, std::size_t(nextBytes)), Header.BigEndian);
            next = Header.BigTiff ? nr.u64() : nr.u32();
        }
        // Zero tells Visit that there is no usable next field. The page is still handed over
        // before the walk ends as cut short, so a damaged last directory can yield what it holds.
        if (!fits)
            link.NextField = 0;
        if (link.Entries > 0) {
            // The index is raised before the answer is looked at, so a page at which Visit stops
            // is included in the number returned.
            if (!Visit(link, pages++)) {
                end = TTiffChainEnd::Stopped;
                break;
            }
        }
        if (!fits) {
            end = TTiffChainEnd::CutShort;
            break;
        }
        link.LinkField = link.NextField;
        link.Directory = next;
    }
    if (End)
        *End = end;
    return pages;
}

int IETiffCountPages(TStream& Stream)
{
    // Offsets in the file count from where the stream stands now, so a TIFF embedded further into
    // a stream works too; the size is what remains from there.
    const std::int64_t base = Stream.Position();
    const std::int64_t size = Stream.Size() - base;
    if (base < 0 || size < 8)
        return 0;
    TIEBufferedReadStream s(Stream, 8192);
    std::uint8_t head[TTiffHeader::BigSize] = {};
    const std::int64_t got = s.Read(head, std::int64_t(sizeof head));
    TTiffHeader h;
    // A small classic file may give fewer than 16 bytes, so parse sees just those read. The
    // negative test must come first, before got is cast to an unsigned size.
    if (got < 0 || h.parse(std::span(head, std::size_t(got))) != TTiffStatus::Ok ||
        h.validate(std::uint64_t(size)) != TTiffStatus::Ok)
        return 0;
    return IETiffWalkChain(s, base, std::uint64_t(size), h, [](const TTiffChainLink&, int) { return true; });
}

// --- the page ---------------------------------------------------------------------------

namespace {

// A value that does not fit 16 bits gives the default instead of being cut down: 65537 would
// otherwise pass as 1.
std::uint16_t Short(const TIETiffDirectory& d, std::uint16_t tag, std::uint16_t def)
{
    const auto v = d.Integer(tag);
    return v && *v >= 0 && *v <= 0xFFFF ? std::uint16_t(*v) : def;
}

// Negative values count as missing, since a cast would turn them into huge sizes.
std::uint64_t Long(const TIETiffDirectory& d, std::uint16_t tag, std::uint64_t def)
{
    const auto v = d.Integer(tag);
    return v && *v >= 0 ? std::uint64_t(*v) : def;
}

} // namespace

// Fails on a width or height above 2^31 - 1 alone; other bad values are stored for validate to
// judge. The order matters: samples, planar layout, rows per strip and tile sizes must be set
// before ChunkCount is used for the offset arrays.
TTiffStatus TTiffPage::parse(const TIETiffDirectory& d)
{
    const std::uint64_t w = Long(d, tiffImageWidth, 0), h = Long(d, tiffImageLength, 0);
    if (w > 0x7FFFFFFF || h > 0x7FFFFFFF)
        return TTiffStatus::TooLarge;
    Width = std::uint32_t(w);
    Height = std::uint32_t(h);
    // At least 1, so that the sample count can be used as a limit and a factor below.
    SamplesPerPixel = std::max<std::uint16_t>(1, Short(d, tiffSamplesPerPixel, 1));
    const auto bps = d.Integers(tiffBitsPerSample, SamplesPerPixel);
    BitsPerSample = bps.empty() ? 1 : std::uint16_t(std::min<std::uint64_t>(bps[0], 0xFFFF));
    // With fewer depths stored than samples, the first one stands for the rest. An empty list
    // never reaches bps[0] in the lambda.
    BitsPerSampleDiffer = std::any_of(bps.begin(), bps.end(), [&](std::uint64_t b) { return b != bps[0]; });
    Compression = Short(d, tiffCompression, tiffcNone);
    HasPhotometric = d.Find(tiffPhotometric) != nullptr;
    Photometric = Short(d, tiffPhotometric, tiffpRGB);
    PlanarConfig = Short(d, tiffPlanarConfig, 1);
    FillOrder = Short(d, tiffFillOrder, 1);
    if (FillOrder != 1 && FillOrder != 2)
        FillOrder = 1;
    Orientation = Short(d, tiffOrientation, 1);
    Predictor = Short(d, tiffPredictor, 1);
    const auto sf = d.Integers(tiffSampleFormat, 1);
    SampleFormat = sf.empty() ? 1 : std::uint16_t(std::min<std::uint64_t>(sf[0], 0xFFFF));
    RowsPerStrip = Long(d, tiffRowsPerStrip, 0);
    InkSet = Short(d, tiffInkSet, 1);
    T4Options = std::uint32_t(std::min<std::uint64_t>(Long(d, tiffT4Options, 0), 0xFFFFFFFF));
    T6Options = std::uint32_t(std::min<std::uint64_t>(Long(d, tiffT6Options, 0), 0xFFFFFFFF));

    // Tiles when the page says so; a page with tile sizes but only strip
    // offsets is read as tiles from the strip arrays.
    Tiled = d.Find(tiffTileWidth) && d.Find(tiffTileLength) &&
            (d.Find(tiffTileOffsets) || d.Find(tiffStripOffsets));
    if (Tiled) {
        TileWidth = std::uint32_t(std::min<std::uint64_t>(Long(d, tiffTileWidth, 0), 0xFFFFFFFF));
        TileLength = std::uint32_t(std::min<std::uint64_t>(Long(d, tiffTileLength, 0), 0xFFFFFFFF));
    }
    // The byte counts follow the offsets' choice of tag, so entry i of both arrays describes the
    // same strip or tile.
    const std::uint16_t offTag = Tiled && d.Find(tiffTileOffsets) ? tiffTileOffsets : tiffStripOffsets;
    const std::uint16_t cntTag = offTag == tiffTileOffsets ? tiffTileByteCounts : tiffStripByteCounts;
    // No more entries than the layout calls for are kept: a count that the
    // file does not back cannot drive an allocation, and one it does is no
    // larger than the file.
    const std::uint64_t want = (Tiled && (TileWidth == 0 || TileLength == 0)) || Width == 0 || Height == 0
                                   ? 1
                                   : std::min<std::uint64_t>(ChunkCount(), UINT32_MAX);
    // A 1000 x 1000 page in 256 x 256 tiles wants 4 x 4 = 16 entries, or 48 with three separate
    // planes. Where a size is zero, one entry is asked for and validate refuses the page later.
    Offsets = d.Integers(offTag, want);
    ByteCounts = d.Integers(cntTag, want);
    HasByteCounts = !ByteCounts.empty();

    // 8 bits give 3 x 256 = 768 values and 16 bits 196608. Deeper samples give 0, which skips the
    // map and keeps the shift in range.
    const std::uint64_t colours = BitsPerSample <= 16 ? std::uint64_t(3) << BitsPerSample : 0;
    if (colours) {
        const auto cm = d.Integers(tiffColorMap, colours);
        ColorMap.assign(cm.begin(), cm.end());
        for (auto& v : ColorMap)
            v = std::uint16_t(std::min<std::uint64_t>(v, 0xFFFF));
        // A short map is filled up with zeros so that any sample value can index all three parts;
        // an empty one stays empty, meaning no map.
        if (ColorMap.size() < colours && !ColorMap.empty())
            ColorMap.resize(std::size_t(colours), 0);
    }
    const std::uint64_t tfCount = BitsPerSample <= 16 ? std::uint64_t(3) << BitsPerSample : 0;
    for (std::uint64_t v : d.Integers(tiffTransferFunction, tfCount))
        TransferFunction.push_back(std::uint16_t(std::min<std::uint64_t>(v, 0xFFFF)));

    const auto extra = d.Integers(tiffExtraSamples, MaxExtraSamples);
    // This is the count as stored, which can be larger than the MaxExtraSamples values kept in the
    // array.
    ExtraSamplesCount = std::uint16_t(std::min<std::uint64_t>(d.Count(tiffExtraSamples), 0xFFFF));
    for (std::size_t i = 0; i < extra.size(); ++i)
        ExtraSamples[i] = std::uint16_t(std::min<std::uint64_t>(extra[i], 0xFFFF));

    const auto sub = d.Integers(tiffYCbCrSubSampling, 2);
    // Both factors are taken or neither; otherwise the default of 2 x 2 stays.
    if (sub.size() == 2) {
        YCbCrSubSampling[0] = std::uint16_t(std::min<std::uint64_t>(sub[0], 0xFFFF));
        YCbCrSubSampling[1] = std::uint16_t(std::min<std::uint64_t>(sub[1], 0xFFFF));
    }
    for (int i = 0; i < 3; ++i)
        if (auto v = d.Number(tiffYCbCrCoefficients, std::uint64_t(i)))
            YCbCrCoefficients[i] = *v;
    // The six values are used when all are present, while a number that cannot be read keeps its
    // default.
    HasReferenceBlackWhite = d.Count(tiffReferenceBlackWhite) >= 6;
    for (int i = 0; i < 6 && HasReferenceBlackWhite; ++i)
        if (auto v = d.Number(tiffReferenceBlackWhite, std::uint64_t(i)))
            ReferenceBlackWhite[i] = *v;
    const auto tables = d.Raw(tiffJPEGTables);
    JPEGTables.assign(tables.begin(), tables.end());

    JPEGProc = Short(d, tiffJPEGProc, 1);
    JPEGInterchangeFormat = Long(d, tiffJPEGInterchangeFormat, 0);
    JPEGInterchangeFormatLength = Long(d, tiffJPEGInterchangeFormatLength, 0);
    JPEGRestartInterval = Short(d, tiffJPEGRestartInterval, 0);
    const std::uint64_t components = std::min<std::uint64_t>(SamplesPerPixel, 4);
    JPEGQTables = d.Integers(tiffJPEGQTables, components);
    JPEGDCTables = d.Integers(tiffJPEGDCTables, components);
    JPEGACTables = d.Integers(tiffJPEGACTables, components);
    return TTiffStatus::Ok;
}

// For a height of 1000 and 300 rows per strip this gives 300, hence four strips, the last covering
// 100 rows. The narrowing cast loses nothing, as the value is below Height by then.
std::uint32_t TTiffPage::RowsPerChunk() const
{
    if (Tiled)
        return TileLength;
    // 0 and 2^32 - 1 (and anything past the height) mean one strip.
    if (RowsPerStrip == 0 || RowsPerStrip >= Height)
        return Height;
    return std::uint32_t(RowsPerStrip);
}

std::uint64_t TTiffPage::ChunksAcross() const { return Tiled ? CeilDiv(Width, TileWidth) : 1; }

std::uint64_t TTiffPage::ChunksDown() const { return CeilDiv(Height, RowsPerChunk()); }

// A YCbCr page without the subsampling tag counts as subsampled, because the factors default to 2
// x 2.
bool TTiffPage::SubsampledYCbCr() const
{
    return Photometric == tiffpYCbCr && Compression != tiffcJpeg && !IsOldJpeg() && !Planar() &&
           SamplesPerPixel >= 3 && (YCbCrSubSampling[0] != 1 || YCbCrSubSampling[1] != 1);
}

std::uint64_t TTiffPage::UnitBytes() const
{
    const std::uint64_t w = ChunkWidth();
    if (SubsampledYCbCr()) {
        const std::uint64_t h = YCbCrSubSampling[0], v = YCbCrSubSampling[1];
        // A block holds h x v luma samples and one each of Cb and Cr. At 2 x 2 and 8 bits that is
        // 48 bits, so a width of 101 needs 51 blocks, or 306 bytes, for two image rows.
        const std::uint64_t block = (h * v + 2) * std::uint64_t(BitsPerSample);
        return (CeilDiv(w, h) * block + 7) / 8;
    }
    // Rows are padded to whole bytes: 10 bilevel pixels take 2 bytes.
    return (w * std::uint64_t(SamplesInPlane()) * BitsPerSample + 7) / 8;
}

// An unknown compression value is accepted as old-style JPEG if the page points to an interchange
// stream.
bool TTiffPage::IsOldJpeg() const
{
    return Compression == tiffcOldJpeg || (JPEGInterchangeFormat != 0 && !KnownCompression(Compression));
}

TTiffStatus TTiffPage::validate(std::int64_t MaxPixels) const
{
    if (Width == 0 || Height == 0)
        return TTiffStatus::BadData;
    if (BitsPerSampleDiffer)
        return TTiffStatus::BadData;
    // The product is checked for overflow before it is held against the caller's limit.
    const auto pixels = checked_mul(Width, Height);
    if (!pixels || *pixels > MaxPixels)
        return TTiffStatus::TooLarge;
    if (!KnownCompression(Compression) && !IsOldJpeg())
        return TTiffStatus::Unsupported;
    const bool isFloat = SampleFormat == 3;
    // Floating point may have 16, 24, 32 or 64 bits; integers 1 to 16, 24 or 32.
    if (isFloat ? (BitsPerSample != 16 && BitsPerSample != 24 && BitsPerSample != 32 && BitsPerSample != 64)
                : (BitsPerSample == 0 || (BitsPerSample > 16 && BitsPerSample != 24 && BitsPerSample != 32)))
        return TTiffStatus::Unsupported;
    if (SamplesPerPixel > 64)
        return TTiffStatus::Unsupported;
    if (Tiled) {
        if (TileWidth == 0 || TileLength == 0)
            return TTiffStatus::BadData;
        // A tile far wider than the image would have every row decoded at
        // its own width: what a conforming writer makes (the width
        // rounded up to 16) is allowed, and some slack beyond.
        const std::uint64_t roomy = (std::uint64_t(Width) + 15) / 16 * 16 * 2;
        // A width of 1000 rounds up to 1008 and allows tiles up to 2016 wide; for small images the
        // bound is 256.
        if (TileWidth > std::max<std::uint64_t>(roomy, 256))
            return TTiffStatus::TooLarge;
    }
    if (SubsampledYCbCr()) {
        const auto h = YCbCrSubSampling[0], v = YCbCrSubSampling[1];
        if ((h != 1 && h != 2 && h != 4) || (v != 1 && v != 2 && v != 4) || SamplesPerPixel != 3 ||
            BitsPerSample != 8)
            return TTiffStatus::Unsupported;
    }
    // The bytes of one decoded unit of a chunk, and of one chunky row, in 64
    // bits: a row buffer is allocated from them.
    const auto rowBits = checked_mul(checked_mul(ChunkWidth(), SamplesPerPixel).value_or(-1), BitsPerSample);
    if (!rowBits || *rowBits < 0 || *rowBits / 8 > (std::int64_t(1) << 31))
        return TTiffStatus::TooLarge;
    if (Offsets.empty())
        return TTiffStatus::BadData;
    return TTiffStatus::Ok;
}
