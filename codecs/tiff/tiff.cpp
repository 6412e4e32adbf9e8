// TIFF reader.
//
// Variants read: classic TIFF 6.0 and BigTIFF, "II" and "MM"; pages along
// the directory chain (TIFF_ImageIndex) and sub-images (TIFF_SubIndex, tag
// 330); strips and tiles, chunky and planar data; uncompressed, CCITT
// modified Huffman, T.4 1D and 2D, T.6, LZW (also the old LSB-first
// variant), PackBits, Deflate (8 and 32946, through zlib), JPEG (7, through
// libjpeg with the page's tables) and old-style JPEG (6: the interchange
// stream, or one assembled from the page's tables and strips); predictors 2
// and 3; fill order 2. Pixels: bilevel, grey of 1 to 16, 24 and 32 bits and
// floating point (16, 32 and 64 bits), palettes of 1 to 16 bits, RGB and
// CMYK of 8 and 16 bits (and the other integer and floating-point depths
// through a general path), YCbCr with any subsampling TIFF allows, CIE and
// ICC L*a*b*, and an alpha sample among the extra samples, premultiplied
// (made straight again) or not. The EXIF, GPS and interoperability
// directories go to the record's EXIF fields; XMP, IPTC, the ICC profile,
// Photoshop's resources and layer data, and imaging annotations are kept.
//
// Tolerated: a byte count of 0, missing or reaching past the end (the data
// runs to the next strip or the end of the stream; uncompressed strips are
// read for as many bytes as their rows need); strips whose data ends early
// or goes bad (decoded as far as it goes, the rest zero, or white for fax);
// strips whose data is not in the file at all (left zero), as long as some
// strip is; a rows-per-strip of 0 or beyond the height; LZW codes beyond the
// table (end the strip); directory chains that loop or point into the header
// (they end there). Refused: an unknown compression (TIFF_Compression says
// ioTIFF_UNKNOWN), BitsPerSample values that differ, a zero size, more
// pixels than IEGlobalSettings().MaxImagePixels, tiles far wider than the
// image, and layouts this reader lacks (planar data of fewer than 8 bits,
// YCbCr of other than 8 bits, lossless old-style JPEG) — all before
// anything is allocated. A page that is not in the file fails too, the
// record's ImageCount still giving the number of pages.
//
// Partial-image policy: a read that fails before the pixels leaves the
// buffer as it was and hands back no mask. Once the buffer is allocated the
// rows are written in order; a read cancelled from the progress event keeps
// the rows decoded so far (the others are undefined), sets the abort flag
// and hands back no mask.

#include "codecs/tiff/tiff.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "base/CheckedMath.h"
#include "codecs/jpeg/JpegStrip.h"
#include "codecs/metadata/IEExif.h"
#include "codecs/metadata/IEIptc.h"
#include "codecs/metadata/IEOrientation.h"
#include "codecs/metadata/IETiffDirectory.h"
#include "codecs/tiff/TiffDecoders.h"
#include "codecs/tiff/TiffRows.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/IEPixelOps.h"

namespace {

constexpr int MaxThumbnailSide = 1024;

// The one place a status becomes the abort flag.
void AbortIfFailed(TProgressRec& Progress, TTiffStatus Status)
{
    if (Status != TTiffStatus::Ok)
        IEProgressAbort(Progress);
}

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return b ? a / b + (a % b != 0) : 0; }

// --- rows of one strip or tile of one plane --------------------------------------------

// The source of one plane's rows in the chunk being decoded.
class TChunkRows {
public:
    virtual ~TChunkRows() = default;
    virtual std::uint8_t* Next(std::uint8_t* Scratch) = 0;
};

// Compressed data held in memory, through a decoder.
class TDecodedRows final : public TChunkRows {
public:
    explicit TDecodedRows(TTiffDecoder& d) : fDecoder(d) {}
    std::uint8_t* Next(std::uint8_t* Scratch) override { return fDecoder.NextRow(Scratch); }

private:
    TTiffDecoder& fDecoder;
};

// Uncompressed data read from the stream a block of rows at a time, so that
// a strip of any size needs no buffer of its own.
class TRawRows final : public TChunkRows {
public:
    void Begin(TStream* Stream, std::int64_t Pos, std::uint64_t Bytes, std::size_t RowBytes)
    {
        fStream = Stream;
        fPos = Pos;
        fLeft = Bytes;
        fRowBytes = RowBytes;
        fHave = fUsed = 0;
        const std::size_t rows = std::max<std::size_t>(1, BlockBytes / std::max<std::size_t>(RowBytes, 1));
        fBlock.resize(rows * RowBytes);
    }
    std::uint8_t* Next(std::uint8_t* Scratch) override
    {
        if (fHave - fUsed < fRowBytes) {
            fHave = fUsed = 0;
            const std::size_t want = std::size_t(std::min<std::uint64_t>(fLeft, fBlock.size()));
            if (want && fStream && fStream->Seek(fPos, soBeginning) == fPos) {
                const std::int64_t got = fStream->Read(fBlock.data(), std::int64_t(want));
                fHave = std::size_t(std::max<std::int64_t>(got, 0));
            }
            fPos += std::int64_t(fHave);
            fLeft -= fHave;
            if (fHave < fRowBytes) {
                // The data ends inside this row: what there is, then zeros.
                std::memcpy(Scratch, fBlock.data(), fHave);
                std::memset(Scratch + fHave, 0, fRowBytes - fHave);
                fHave = 0;
                fLeft = 0;
                return Scratch;
            }
        }
        std::uint8_t* row = fBlock.data() + fUsed;
        fUsed += fRowBytes;
        return row;
    }

private:
    static constexpr std::size_t BlockBytes = 256 * 1024;
    TStream* fStream = nullptr;
    std::int64_t fPos = 0;
    std::uint64_t fLeft = 0;
    std::size_t fRowBytes = 0;
    std::vector<std::uint8_t> fBlock;
    std::size_t fHave = 0, fUsed = 0;
};

// JPEG data through libjpeg, a batch of rows at a time.
class TJpegRows final : public TChunkRows {
public:
    TJpegRows(TJpegStripDecoder& d, J_COLOR_SPACE In, J_COLOR_SPACE Out, int Components)
        : fDec(d), fIn(In), fOut(Out), fComponents(Components)
    {
    }
    // MaxWidth and MaxHeight: how large the chunk's image may be.
    void Begin(std::span<const std::uint8_t> Data, std::size_t RowBytes, std::uint32_t MaxWidth,
               std::uint32_t MaxHeight)
    {
        fRowBytes = RowBytes;
        fRows = fNext = 0;
        fOk = false;
        fLeftRows = 0;
        fDec.Finish();
        if (Data.empty() || fDec.ReadHeader(Data, fIn) != TJpegStatus::Ok)
            return;
        // A few pixels of MCU padding past the chunk are tolerated; more is
        // a header that does not belong to it.
        if (std::uint32_t(fDec.Width()) > MaxWidth + 64 || std::uint32_t(fDec.Height()) > MaxHeight + 64)
            return;
        if (fDec.Start(fOut) != TJpegStatus::Ok || fDec.OutputComponents() != fComponents)
            return;
        fWidthBytes = std::size_t(fDec.Width()) * std::size_t(fComponents);
        fStride = std::max(fWidthBytes, RowBytes);
        fBlock.assign(fStride * Batch, 0);
        fLeftRows = fDec.Height();
        fOk = true;
    }
    std::uint8_t* Next(std::uint8_t* Scratch) override
    {
        if (fNext == fRows && fOk && fLeftRows > 0) {
            std::uint8_t* rows[Batch];
            for (int k = 0; k < Batch; ++k)
                rows[k] = fBlock.data() + std::size_t(k) * fStride;
            fRows = fDec.ReadRows(rows, std::min(Batch, fLeftRows));
            fLeftRows -= fRows;
            fNext = 0;
            if (fRows == 0)
                fOk = false;
            // Columns the JPEG image lacks are zero.
            if (fWidthBytes < fRowBytes)
                for (int k = 0; k < fRows; ++k)
                    std::memset(rows[k] + fWidthBytes, 0, fRowBytes - fWidthBytes);
        }
        if (fNext < fRows)
            return fBlock.data() + std::size_t(fNext++) * fStride;
        std::memset(Scratch, 0, fRowBytes);
        return Scratch;
    }
    bool Ok() const { return fOk; }

private:
    static constexpr int Batch = 16;
    TJpegStripDecoder& fDec;
    J_COLOR_SPACE fIn, fOut;
    int fComponents;
    std::size_t fRowBytes = 0, fWidthBytes = 0, fStride = 0;
    std::vector<std::uint8_t> fBlock;
    int fRows = 0, fNext = 0, fLeftRows = 0;
    bool fOk = false;
};

// --- the reader ------------------------------------------------------------------------

class TTiffReader {
public:
    TTiffReader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                std::unique_ptr<TIEMask>& Mask, const TTiffReadOptions& Options)
        : s(Stream), bmp(Bitmap), par(Params), prog(Progress), mask(Mask), opt(Options)
    {
    }

    TTiffStatus Run(int& PageCount);

private:
    TTiffStatus ReadStructure(int& PageCount);
    void FillParams();
    TTiffStatus CheckLayout();
    void ChooseOutput();
    TTiffStatus Allocate();
    TTiffStatus DecodeChunks();
    TTiffStatus DecodeOldJpeg();
    void Finish();

    std::vector<std::uint8_t> AssembleOldJpeg();
    bool ReadAt(std::uint64_t Offset, std::uint64_t Bytes, std::vector<std::uint8_t>& Out);
    std::span<std::uint8_t> ReadChunk(std::uint64_t Offset, std::uint64_t Bytes, std::vector<std::uint8_t>& Buffer);
    std::uint64_t ChunkBytes(std::uint64_t Index, std::uint64_t RawBytes, bool Compressed) const;
    bool Step(std::int64_t Done);

    TStream& s;
    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    std::unique_ptr<TIEMask>& mask;
    const TTiffReadOptions& opt;

    std::int64_t base = 0;
    std::uint64_t size = 0;
    TTiffHeader header;
    TIETiffDirectory dir, exif, gps, interop;
    TTiffPage page;

    // The image decoded: its size, which tile alone (-1: all), its origin.
    int width = 0, height = 0;
    std::int64_t tileOnly = -1;
    // How the decoded samples are laid out, and the buffer they go into.
    TTiffUnitLayout layout;
    TIEPixelFormat format = ie24RGB;
    bool floatTemp = false; // ie32f decoded, then made ie24RGB
    bool hasAlpha = false;
    int colourSamples = 1;
    std::vector<std::uint64_t> sortedOffsets;
};

bool TTiffReader::Step(std::int64_t Done)
{
    return IEProgressUnits(prog, Done);
}

// Bytes bytes at Offset (held to the stream) into Buffer, which keeps its
// size from chunk to chunk (a chunk costs no clearing of memory it is about
// to overwrite); the bytes read.
std::span<std::uint8_t> TTiffReader::ReadChunk(std::uint64_t Offset, std::uint64_t Bytes, std::vector<std::uint8_t>& Buffer)
{
    if (Offset >= size)
        return {};
    Bytes = std::min(Bytes, size - Offset);
    try {
        if (Buffer.size() < Bytes)
            Buffer.resize(std::size_t(Bytes));
    } catch (const std::bad_alloc&) {
        return {};
    }
    const std::int64_t at = base + std::int64_t(Offset);
    if (s.Seek(at, soBeginning) != at)
        return {};
    const std::int64_t got = s.Read(Buffer.data(), std::int64_t(Bytes));
    return std::span(Buffer.data(), std::size_t(std::max<std::int64_t>(got, 0)));
}

// The same with Out holding just the bytes read; false when there are none.
bool TTiffReader::ReadAt(std::uint64_t Offset, std::uint64_t Bytes, std::vector<std::uint8_t>& Out)
{
    Out.resize(ReadChunk(Offset, Bytes, Out).size());
    return !Out.empty();
}

TTiffStatus TTiffReader::ReadStructure(int& PageCount)
{
    base = opt.TranslateBase ? s.Position() : 0;
    const std::int64_t total = s.Size();
    if (base < 0 || total < base)
        return TTiffStatus::Truncated;
    size = std::uint64_t(total - base);
    if (opt.TranslateBase && opt.BytesAvailable >= 0)
        size = std::min<std::uint64_t>(size, std::uint64_t(opt.BytesAvailable));

    if (opt.ProvidedHeader) {
        header = *opt.ProvidedHeader;
    } else {
        std::uint8_t head[TTiffHeader::BigSize] = {};
        const std::int64_t want = std::int64_t(std::min<std::uint64_t>(size, sizeof head));
        if (s.Seek(base, soBeginning) != base)
            return TTiffStatus::Truncated;
        const std::int64_t got = s.Read(head, want);
        if (TTiffStatus st = header.parse(std::span(head, std::size_t(std::max<std::int64_t>(got, 0))));
            st != TTiffStatus::Ok)
            return st;
    }
    if (TTiffStatus st = header.validate(size); st != TTiffStatus::Ok)
        return st;

    const int wanted = par.TIFF_ImageIndex();
    std::uint64_t at = 0;
    bool found = false;
    PageCount = IETiffWalkChain(s, base, size, header, [&](const TTiffChainLink& l, int i) {
        if (i == wanted) {
            at = l.Directory;
            found = true;
        }
        return true;
    });
    par.SetImageCount(PageCount);
    if (!found)
        return TTiffStatus::NoPage;
    if (!dir.Read(s, base, size, header.BigEndian, at, header.BigTiff))
        return TTiffStatus::BadData;

    if (par.TIFF_SubIndex >= 0) {
        const auto subs = dir.Integers(tiffSubIFDs, std::uint64_t(par.TIFF_SubIndex) + 1);
        if (subs.size() <= std::size_t(par.TIFF_SubIndex))
            return TTiffStatus::NoPage;
        TIETiffDirectory sub;
        if (!sub.Read(s, base, size, header.BigEndian, subs[std::size_t(par.TIFF_SubIndex)], header.BigTiff) ||
            sub.Empty())
            return TTiffStatus::BadData;
        std::swap(dir, sub);
    }
    // The EXIF directories are written in the file's own format.
    auto pointed = [&](const TIETiffDirectory& from, std::uint16_t tag, TIETiffDirectory& to) {
        if (auto off = from.Integer(tag); off && *off > 0)
            to.Read(s, base, size, header.BigEndian, std::uint64_t(*off), header.BigTiff);
    };
    pointed(dir, tiffExifIFD, exif);
    pointed(dir, tiffGpsIFD, gps);
    pointed(exif, tiffInteropIFD, interop);
    const TTiffStatus st = page.parse(dir);
    // Old-style JPEG pages that leave out SamplesPerPixel still hold three
    // components when their photometric interpretation says colour.
    if (page.IsOldJpeg() && page.SamplesPerPixel < 3 &&
        (page.Photometric == tiffpYCbCr || (page.Photometric == tiffpRGB && page.HasPhotometric)))
        page.SamplesPerPixel = 3;
    return st;
}

void TTiffReader::FillParams()
{
    // Size: the page's, or one tile's.
    width = int(page.Width);
    height = int(page.Height);
    if (par.TIFF_GetTile >= 0 && page.Tiled && page.TileWidth && page.TileLength) {
        tileOnly = par.TIFF_GetTile;
        width = int(std::min<std::uint64_t>(page.TileWidth, INT32_MAX));
        height = int(std::min<std::uint64_t>(page.TileLength, INT32_MAX));
    }
    par.SetWidth(width);
    par.SetHeight(height);
    par.OriginalWidth = int(page.Width);
    par.OriginalHeight = int(page.Height);
    par.BitsPerSample = page.BitsPerSample;
    par.SamplesPerPixel = page.SamplesPerPixel;
    par.TIFF_Compression = IETiffCompressionOf(page.Compression, page.T4Options);
    if (page.IsOldJpeg())
        par.TIFF_Compression = ioTIFF_OLDJPEG;
    par.TIFF_PhotometInterpret = IETiffPhotometricOf(page.Photometric);
    par.TIFF_PlanarConf = page.PlanarConfig;
    par.TIFF_FillOrder = page.FillOrder;
    par.TIFF_NewSubfileType = int(std::min<std::int64_t>(dir.Integer(tiffNewSubfileType).value_or(0), INT32_MAX));
    par.TIFF_DocumentName = dir.Text(tiffDocumentName).value_or("");
    par.TIFF_ImageDescription = dir.Text(tiffImageDescription).value_or("");
    par.TIFF_PageName = dir.Text(tiffPageName).value_or("");
    par.TIFF_PageNumber = dir.Count(tiffPageNumber) >= 1 ? int(dir.Integer(tiffPageNumber, 0).value_or(-1)) : -1;
    par.TIFF_PageCount = dir.Count(tiffPageNumber) >= 2 ? int(dir.Integer(tiffPageNumber, 1).value_or(-1)) : -1;
    par.TIFF_BigTIFF = header.BigTiff;
    par.TIFF_ByteOrder = header.BigEndian ? ioBigEndian : ioLittleEndian;

    // EXIF: the page's own descriptive tags and the directories it points to.
    IEReadExifDirectories(dir, exif, gps, interop, par);
    par.EXIF_HasEXIFData = dir.Integer(tiffExifIFD).value_or(0) > 0;
    IENormalizeGps(par);
    par.SetTIFF_Orientation(page.Orientation);

    const double k = dir.Integer(tiffResolutionUnit).value_or(2) == 3 ? 2.54 : 1;
    const auto xr = dir.Number(tiffXResolution), yr = dir.Number(tiffYResolution);
    // A missing or unusable resolution becomes the default (below 2, in UpdateDpi).
    par.UpdateDpi(xr && *xr > 0 ? *xr * k : 0, yr && *yr > 0 ? *yr * k : 0);
    // The EXIF resolutions now mirror DpiX and DpiY, which are per inch.
    par.EXIF_ResolutionUnit = 2;
    auto position = [&](std::uint16_t tag) {
        const double v = dir.Number(tag).value_or(0) * k;
        return int(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
    };
    par.TIFF_XPos = position(tiffXPosition);
    par.TIFF_YPos = position(tiffYPosition);

    if (par.GetMetaData) {
        if (auto xmp = dir.Raw(tiffXMP); !xmp.empty())
            par.XMP_Info.assign(xmp.begin(), std::find(xmp.begin(), xmp.end(), std::uint8_t(0)));
        if (auto iptc = dir.Raw(tiffIPTC); !iptc.empty())
            par.IPTC_Info.Items = IEParseIptcRecords(iptc);
    }
    if (auto icc = dir.Raw(tiffICCProfile); !icc.empty())
        par.InputICCProfile().Raw.assign(icc.begin(), icc.end());
    if (auto ps = dir.Raw(tiffPhotoshop); !ps.empty())
        par.TIFF_PhotoshopImageResources.assign(ps.begin(), ps.end());
    if (auto src = dir.Raw(tiffImageSourceData); !src.empty()) {
        auto m = std::make_unique<TMemoryStream>();
        m->WriteBuffer(src.data(), std::int64_t(src.size()));
        m->SetPosition(0);
        par.SetTIFF_PhotoshopImageSourceData(std::move(m));
    }
    if (auto annot = dir.Raw(tiffImagingAnnotations); !annot.empty()) {
        par.ImagingAnnot.emplace();
        par.ImagingAnnot->Objects.emplace_back(annot.begin(), annot.end());
    }

    if (page.Photometric == tiffpPalette && !page.ColorMap.empty() && page.BitsPerSample <= 8) {
        const std::vector<TRGB> pal = TTiffRowConverter::Palette(page.ColorMap);
        par.InitColorMap(1 << page.BitsPerSample, pal.data());
    } else {
        par.FreeColorMap();
    }
}

// The layout of the decoded samples, the alpha sample, and what can be
// decoded at all.
TTiffStatus TTiffReader::CheckLayout()
{
    const int spp = page.SamplesPerPixel;
    const bool jpeg = page.Compression == tiffcJpeg || page.IsOldJpeg();
    std::uint16_t photometric = page.Photometric;
    // Fax data says nothing of its photometric interpretation but is read
    // as white-is-zero when the page claims RGB (the default).
    if (page.IsCcitt() && page.BitsPerSample == 1 && spp == 1 && photometric == tiffpRGB)
        photometric = tiffpWhiteIsZero;
    // One sample cannot be RGB: a colour map makes it a palette, else grey.
    if (photometric == tiffpRGB && spp < 3)
        photometric = page.ColorMap.empty() ? tiffpBlackIsZero : tiffpPalette;
    if (photometric == tiffpYCbCr && spp < 3)
        photometric = tiffpBlackIsZero;

    switch (photometric) {
    case tiffpWhiteIsZero: layout.Colour = tcolGreyInverted; colourSamples = 1; break;
    case tiffpBlackIsZero: case tiffpMask: layout.Colour = tcolGrey; colourSamples = 1; break;
    case tiffpPalette:
        if (page.ColorMap.empty() || page.BitsPerSample > 16 || page.SampleFormat == 3)
            return TTiffStatus::BadData;
        layout.Colour = tcolPalette;
        colourSamples = 1;
        break;
    case tiffpRGB: layout.Colour = tcolRGB; colourSamples = 3; break;
    case tiffpSeparated:
        if (spp < 4 || page.InkSet != 1)
            return TTiffStatus::Unsupported;
        layout.Colour = tcolCMYK;
        colourSamples = 4;
        break;
    case tiffpYCbCr:
        if (!jpeg && (page.BitsPerSample != 8 || page.SampleFormat == 3))
            return TTiffStatus::Unsupported;
        layout.Colour = page.SubsampledYCbCr() ? tcolYCbCrBlocks : tcolYCbCr;
        colourSamples = 3;
        break;
    case tiffpCIELab: case tiffpICCLab:
        layout.Colour = photometric == tiffpCIELab ? tcolLab : tcolICCLab;
        colourSamples = spp >= 3 ? 3 : 1;
        if (spp < 3)
            layout.Colour = tcolGrey;
        break;
    default:
        // Photometric values beyond TIFF 6.0 and its notes: read as
        // white-is-zero grey when there is one sample, refused otherwise.
        if (spp != 1)
            return TTiffStatus::Unsupported;
        layout.Colour = tcolGreyInverted;
        colourSamples = 1;
        break;
    }
    if (page.SampleFormat == 3 && page.BitsPerSample == 24)
        return TTiffStatus::Unsupported;
    if (page.Planar() && page.BitsPerSample % 8 != 0)
        return TTiffStatus::Unsupported;
    if (page.Predictor == 2 && !jpeg && !page.IsCcitt() && page.BitsPerSample != 8 && page.BitsPerSample != 16 &&
        page.BitsPerSample != 32 && page.BitsPerSample != 64)
        return TTiffStatus::Unsupported;
    if (page.Predictor == 3 && page.SampleFormat != 3 && !jpeg)
        return TTiffStatus::Unsupported;
    if (page.IsOldJpeg() && page.JPEGProc >= 2)
        return TTiffStatus::Unsupported;
    if (page.IsCcitt() && (page.BitsPerSample != 1 || spp != 1))
        return TTiffStatus::Unsupported;
    if (jpeg && (page.BitsPerSample != 8 || (page.Planar() && (photometric == tiffpYCbCr || page.IsOldJpeg()))))
        return TTiffStatus::Unsupported;

    // Alpha: the page's rules, and any page whose first extra sample says
    // it is alpha (associated or not).
    const std::uint16_t firstExtra = page.ExtraSamplesCount ? page.ExtraSamples[0] : 0;
    const bool extra = page.ExtraSamplesCount > 0;
    hasAlpha = !opt.IgnoreAlpha && !opt.ParamsOnly && colourSamples < spp &&
               ((spp == 4 && extra && firstExtra == 2) || (spp >= 4 && extra) ||
                (spp == 2 && page.BitsPerSample == 8) || (spp >= 2 && extra && firstExtra == 1) ||
                (spp == 4 && photometric == tiffpRGB) || (extra && (firstExtra == 1 || firstExtra == 2)));
    // Chunky JPEG data has no room for extra samples.
    const bool chunkyJpeg = jpeg && !page.Planar();
    if (chunkyJpeg)
        hasAlpha = false;

    layout.Samples = spp;
    layout.Bits = page.BitsPerSample;
    layout.Float = page.SampleFormat == 3;
    layout.Signed = page.SampleFormat == 2;
    layout.AlphaSample = hasAlpha ? colourSamples : -1;
    layout.Associated = hasAlpha && firstExtra == 1;
    layout.BlockWidth = page.YCbCrSubSampling[0];
    layout.BlockHeight = page.YCbCrSubSampling[1];
    layout.ColorMap = page.ColorMap;
    std::copy(std::begin(page.YCbCrCoefficients), std::end(page.YCbCrCoefficients), layout.Coefficients);
    std::copy(std::begin(page.ReferenceBlackWhite), std::end(page.ReferenceBlackWhite), layout.ReferenceBlackWhite);
    if (chunkyJpeg) {
        // libjpeg's rows: grey, CMYK, or (from YCbCr and RGB) blue, green,
        // red. Old-style JPEG YCbCr comes out as YCbCr, which the page's
        // ReferenceBlackWhite and coefficients turn into RGB: those files
        // often code Y from 16 to 235, which libjpeg's conversion would
        // leave washed out.
        layout.Bits = 8;
        layout.Float = layout.Signed = false;
        if (colourSamples == 3) {
            layout.Colour = page.IsOldJpeg() && photometric == tiffpYCbCr ? tcolYCbCr : tcolBGR;
            layout.Samples = 3;
        } else {
            layout.Samples = colourSamples;
        }
    }
    return TTiffStatus::Ok;
}

void TTiffReader::ChooseOutput()
{
    const bool native = par.NativePixelFormat;
    const int bps = layout.Bits;
    const bool grey = layout.Colour == tcolGrey || layout.Colour == tcolGreyInverted;
    format = ie24RGB;
    floatTemp = false;
    if (grey && bps == 1 && layout.Samples == 1 && !layout.Float) {
        format = ie1g;
    } else if (grey && layout.Float) {
        format = ie32f;
        floatTemp = !native;
    } else if (native) {
        if (layout.Colour == tcolPalette && bps == 8)
            format = ie8p;
        else if (grey && bps == 8 && !layout.Signed)
            format = ie8g;
        else if (grey && (bps == 16 || bps == 12) && !layout.Signed)
            format = ie16g;
        else if (layout.Colour == tcolCMYK && ((bps == 8 && layout.Samples >= 4) || (bps == 16 && layout.Samples == 4)) &&
                 !layout.Float && !layout.Signed)
            format = ieCMYK;
        else if (layout.Colour == tcolRGB && ((bps == 16 && !layout.Float && !layout.Signed) || (bps == 32 && layout.Float)))
            format = ie48RGB;
    }
}

TTiffStatus TTiffReader::Allocate()
{
    if (!bmp.Allocate(width, height, format))
        return TTiffStatus::OutOfMemory;
    // A buffer reused at the same size may carry the alpha of its last image.
    bmp.RemoveAlphaChannel();
    if (format == ie8p) {
        const std::vector<TRGB> pal = TTiffRowConverter::Palette(layout.ColorMap);
        for (int i = 0; i < 256; ++i)
            bmp.SetPalette(i, pal[std::size_t(i)]);
    }
    if (opt.IsExifThumb)
        bmp.Fill(0);
    if (hasAlpha) {
        auto m = std::make_unique<TIEMask>();
        if (!m->AllocateBits(width, height, 8))
            return TTiffStatus::OutOfMemory;
        for (int y = 0; y < height; ++y)
            std::memset(m->Scanline(y), 255, std::size_t(width));
        mask = std::move(m);
    }
    return TTiffStatus::Ok;
}

// The bytes of chunk Index to read: its byte count, or when that is missing
// the bytes up to the next chunk, held to the stream; uncompressed chunks
// at least the bytes their rows need, compressed ones no more than any
// coding of those rows could take.
std::uint64_t TTiffReader::ChunkBytes(std::uint64_t Index, std::uint64_t RawBytes, bool Compressed) const
{
    const std::uint64_t off = page.Offsets[std::size_t(Index)];
    const std::uint64_t left = size - off;
    std::uint64_t n = Index < page.ByteCounts.size() ? page.ByteCounts[std::size_t(Index)] : 0;
    if (n == 0) {
        const auto next = std::upper_bound(sortedOffsets.begin(), sortedOffsets.end(), off);
        n = next != sortedOffsets.end() ? *next - off : left;
    }
    n = std::min(n, left);
    if (!Compressed)
        return std::max(n, std::min(RawBytes, left));
    const std::uint64_t cap = RawBytes > (UINT64_MAX >> 5) ? UINT64_MAX : RawBytes * 16 + (1 << 20);
    return std::min(n, cap);
}

TTiffStatus TTiffReader::DecodeChunks()
{
    const int planes = page.Planes();
    const std::uint64_t across = page.ChunksAcross(), down = page.ChunksDown(), perPlane = across * down;
    const std::uint32_t chunkW = page.ChunkWidth(), chunkH = page.RowsPerChunk();
    const int unitRows = page.RowsPerUnit();
    const bool jpeg = page.Compression == tiffcJpeg;
    const bool raw = page.Compression == tiffcNone;
    const int sampleBytes = page.BitsPerSample / 8;
    const int planeSamples = page.SamplesInPlane();
    // One decoded unit of one plane, and a chunky unit of all planes.
    const std::size_t unitBytes = jpeg && !page.Planar() ? std::size_t(chunkW) * std::size_t(layout.Samples)
                                                         : std::size_t(page.UnitBytes());
    const std::size_t chunkyBytes = page.Planar() ? std::size_t(chunkW) * std::size_t(page.SamplesPerPixel) * std::size_t(sampleBytes) : 0;

    sortedOffsets = page.Offsets;
    std::sort(sortedOffsets.begin(), sortedOffsets.end());

    // Per plane: a decoder, the chunk's bytes, a scratch row.
    struct TPlane {
        std::unique_ptr<TTiffDecoder> decoder;
        std::unique_ptr<TJpegStripDecoder> jpeg;
        std::unique_ptr<TDecodedRows> decoded;
        TRawRows rawRows;
        std::unique_ptr<TJpegRows> jpegRows;
        TChunkRows* rows = nullptr;
        std::vector<std::uint8_t> data;
        std::vector<std::uint8_t> scratch;
        std::uint8_t* row = nullptr;
    };
    std::vector<TPlane> pl(static_cast<std::size_t>(planes));
    // JPEG: the colour space the data holds and the one the rows come out
    // in; planar data is one grey JPEG image a plane.
    J_COLOR_SPACE jin = JCS_GRAYSCALE, jout = JCS_GRAYSCALE;
    int jcomps = 1;
    if (jpeg && !page.Planar()) {
        jcomps = layout.Samples;
        if (jcomps == 3) {
            jin = page.Photometric == tiffpYCbCr ? JCS_YCbCr : JCS_RGB;
            jout = JCS_EXT_BGR;
        } else if (jcomps == 4) {
            jin = jout = JCS_CMYK;
        }
    }
    for (TPlane& p : pl) {
        p.scratch.assign(unitBytes + 16, 0);
        switch (page.Compression) {
        case tiffcNone: p.rows = &p.rawRows; break;
        case tiffcJpeg:
            p.jpeg = std::make_unique<TJpegStripDecoder>();
            if (!page.JPEGTables.empty())
                p.jpeg->LoadTables(page.JPEGTables);
            p.jpegRows = std::make_unique<TJpegRows>(*p.jpeg, jin, jout, jcomps);
            p.rows = p.jpegRows.get();
            break;
        default: {
            switch (page.Compression) {
            case tiffcLzw: p.decoder = IETiffLzwDecoder(); break;
            case tiffcPackBits: p.decoder = IETiffPackBitsDecoder(); break;
            case tiffcAdobeDeflate: case tiffcDeflate: p.decoder = IETiffDeflateDecoder(); break;
            default: {
                TTiffCcittOptions o;
                o.Mode = page.Compression == tiffcCcittRle ? tccModifiedHuffman
                         : page.Compression == tiffcCcittFax3 ? tccT4 : tccT6;
                o.Width = chunkW;
                o.T4Options = page.T4Options;
                o.ReverseBits = page.FillOrder == 2;
                // Rows come out as the buffer holds bilevel pixels: set bits white.
                o.WhiteIsOne = layout.Colour == tcolGreyInverted;
                p.decoder = IETiffCcittDecoder(o);
                break;
            }
            }
            p.decoded = std::make_unique<TDecodedRows>(*p.decoder);
            p.rows = p.decoded.get();
            break;
        }
        }
    }
    // Fax rows are already in the buffer's sense.
    if (page.IsCcitt())
        layout.Colour = tcolGrey;
    std::vector<std::uint8_t> chunky(chunkyBytes + 16, 0);
    std::vector<std::uint8_t> fpScratch;
    if (page.Predictor == 3)
        fpScratch.resize(unitBytes + 16);
    TTiffRowConverter conv(layout, format);

    // The chunks to decode: all, or the one tile asked for.
    std::uint64_t dFrom = 0, dTo = down, aFrom = 0, aTo = across;
    if (tileOnly >= 0) {
        if (std::uint64_t(tileOnly) >= perPlane)
            return TTiffStatus::NoPage;
        dFrom = std::uint64_t(tileOnly) / across;
        aFrom = std::uint64_t(tileOnly) % across;
        dTo = dFrom + 1;
        aTo = aFrom + 1;
    }
    // The floating-point predictor's byte planes hold the most significant
    // byte first in little-endian files and last in big-endian ones (as
    // libtiff writes them on the machines nearly every file comes from):
    // the planes are put together first, the bytes swapped after.
    const bool swap = header.BigEndian && sampleBytes >= 2 && !jpeg && page.Predictor != 3;
    const bool swapAfter = header.BigEndian && page.Predictor == 3 && !jpeg;
    // Fill order 2 reverses the bits of every byte of the data, whatever
    // the sample size; the fax decoder reads such bytes itself.
    const bool reverse = page.FillOrder == 2 && !page.IsCcitt();
    const bool predict2 = page.Predictor == 2 && !jpeg && !page.IsCcitt();
    const bool predict3 = page.Predictor == 3 && !jpeg;

    prog.per1 = 100.0 / height;
    std::int64_t present = 0;
    for (std::uint64_t d = dFrom; d < dTo; ++d) {
        const std::uint64_t chunkY = d * chunkH;
        const std::int64_t y0 = tileOnly >= 0 ? 0 : std::int64_t(chunkY);
        const std::uint32_t rowsHere =
            std::uint32_t(tileOnly >= 0 ? chunkH : std::min<std::uint64_t>(chunkH, page.Height - chunkY));
        const std::uint32_t units = std::uint32_t(CeilDiv(rowsHere, std::uint64_t(unitRows)));
        for (std::uint64_t a = aFrom; a < aTo; ++a) {
            const std::uint32_t x0 = tileOnly >= 0 ? 0 : std::uint32_t(a * chunkW);
            for (int p = 0; p < planes; ++p) {
                TPlane& P = pl[std::size_t(p)];
                const std::uint64_t index = std::uint64_t(p) * perPlane + d * across + a;
                const std::uint64_t rawBytes = std::uint64_t(units) * unitBytes;
                const bool have = index < page.Offsets.size() && page.Offsets[std::size_t(index)] != 0 &&
                                  page.Offsets[std::size_t(index)] < size;
                const std::uint64_t bytes = have ? ChunkBytes(index, rawBytes, !raw) : 0;
                present += have && bytes > 0;
                if (raw) {
                    P.rawRows.Begin(&s, base + std::int64_t(have ? page.Offsets[std::size_t(index)] : 0), bytes,
                                    unitBytes);
                    continue;
                }
                const std::span<std::uint8_t> data =
                    have ? ReadChunk(page.Offsets[std::size_t(index)], bytes, P.data) : std::span<std::uint8_t>();
                if (reverse)
                    IETiffReverseBits(data.data(), data.size());
                if (P.decoder) {
                    P.decoder->Begin(data, unitBytes);
                } else {
                    P.jpegRows->Begin(data, unitBytes, chunkW, tileOnly >= 0 || page.Tiled ? chunkH : rowsHere);
                }
            }
            for (std::uint32_t u = 0; u < units; ++u) {
                const std::int64_t y = y0 + std::int64_t(u) * unitRows;
                for (int p = 0; p < planes; ++p) {
                    TPlane& P = pl[std::size_t(p)];
                    std::uint8_t* r = P.rows->Next(P.scratch.data());
                    if (reverse && raw)
                        IETiffReverseBits(r, unitBytes);
                    if (swap)
                        IETiffSwapSamples(r, unitBytes / std::size_t(sampleBytes), sampleBytes);
                    if (predict2)
                        IETiffUndoPredictor2(r, chunkW, planeSamples, page.BitsPerSample);
                    else if (predict3)
                        IETiffUndoPredictor3(r, chunkW, planeSamples, sampleBytes, fpScratch.data());
                    if (swapAfter)
                        IETiffSwapSamples(r, unitBytes / std::size_t(sampleBytes), sampleBytes);
                    P.row = r;
                }
                const std::uint8_t* unit = pl[0].row;
                if (page.Planar()) {
                    // One sample from each plane, in turn.
                    const std::size_t sb = std::size_t(sampleBytes), spp = std::size_t(page.SamplesPerPixel);
                    for (std::size_t p = 0; p < spp; ++p) {
                        const std::uint8_t* src = pl[p].row;
                        std::uint8_t* dst = chunky.data() + p * sb;
                        if (sb == 1)
                            for (std::uint32_t x = 0; x < chunkW; ++x)
                                dst[std::size_t(x) * spp] = src[x];
                        else
                            for (std::uint32_t x = 0; x < chunkW; ++x)
                                std::memcpy(dst + std::size_t(x) * spp * sb, src + std::size_t(x) * sb, sb);
                    }
                    unit = chunky.data();
                }
                if (y < height)
                    conv.Convert(unit, chunkW, x0, int(y), bmp, mask.get());
                if (across == 1 || tileOnly >= 0) {
                    for (int k = 1; k <= unitRows; ++k)
                        if (!Step(std::min<std::int64_t>(y + k, height)))
                            return TTiffStatus::Cancelled;
                }
            }
        }
        if (across > 1 && tileOnly < 0) {
            for (std::uint32_t k = 1; k <= rowsHere; ++k)
                if (!Step(std::int64_t(chunkY) + k))
                    return TTiffStatus::Cancelled;
        }
    }
    // A page none of whose strips is in the file is no picture.
    return present > 0 ? TTiffStatus::Ok : TTiffStatus::Truncated;
}

// --- old-style JPEG ---------------------------------------------------------------------

// Where the scan starts in a JPEG stream: after SOI, marker segments are
// walked; the offset just past the SOS segment, or 0 when there is none.
std::size_t ScanStart(std::span<const std::uint8_t> j)
{
    if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8)
        return 0;
    std::size_t at = 2;
    while (at + 4 <= j.size()) {
        if (j[at] != 0xFF)
            return 0;
        const std::uint8_t m = j[at + 1];
        if (m == 0xFF) {
            ++at;
            continue;
        }
        const std::size_t len = std::size_t(j[at + 2]) << 8 | j[at + 3];
        if (m == 0xDA)
            return at + 2 + len <= j.size() ? at + 2 + len : 0;
        if (m == 0xD9 || len < 2)
            return 0;
        at += 2 + len;
    }
    return 0;
}

void Marker(std::vector<std::uint8_t>& out, std::uint8_t m, std::span<const std::uint8_t> body)
{
    out.push_back(0xFF);
    out.push_back(m);
    const std::size_t len = body.size() + 2;
    out.push_back(std::uint8_t(len >> 8));
    out.push_back(std::uint8_t(len));
    out.insert(out.end(), body.begin(), body.end());
}

// The stream an old-style JPEG page is decoded from: the interchange stream
// when it holds a whole image; its header followed by the strips when it
// holds only the tables; or, without one, a header made of the page's
// table tags (TIFF 6.0 section 22) followed by the strips. Strips are coded
// each on its own (their bits end with the strip), so between them the
// stream gets restart markers, and a restart interval of a strip's MCUs.
std::vector<std::uint8_t> TTiffReader::AssembleOldJpeg()
{
    std::vector<std::uint8_t> out, buf;
    const std::uint64_t limit = size + (1 << 16);
    const int comps = page.Photometric == tiffpYCbCr || page.Photometric == tiffpRGB ? 3 : 1;
    const int mcuW = 8 * (comps == 3 ? std::clamp<int>(page.YCbCrSubSampling[0], 1, 4) : 1);
    const int mcuH = 8 * (comps == 3 ? std::clamp<int>(page.YCbCrSubSampling[1], 1, 4) : 1);

    // The strips whose data is in the file.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> strips;
    for (std::size_t i = 0; i < page.Offsets.size(); ++i) {
        const std::uint64_t off = page.Offsets[i];
        if (off == 0 || off >= size)
            continue;
        std::uint64_t n = i < page.ByteCounts.size() ? page.ByteCounts[i] : 0;
        if (n == 0 || n > size - off)
            n = size - off;
        strips.emplace_back(off, n);
    }
    // A restart after every strip, when strips end on MCU rows.
    std::uint64_t restart = 0;
    const std::uint32_t rows = page.RowsPerChunk();
    if (strips.size() > 1 && page.JPEGRestartInterval == 0 && !page.Tiled && rows % std::uint32_t(mcuH) == 0) {
        restart = CeilDiv(page.Width, std::uint64_t(mcuW)) * (rows / std::uint32_t(mcuH));
        if (restart > 0xFFFF)
            restart = 0;
    }
    auto dri = [&](std::uint64_t interval) {
        const std::uint8_t v[2] = {std::uint8_t(interval >> 8), std::uint8_t(interval)};
        Marker(out, 0xDD, v);
    };
    auto appendStrips = [&] {
        for (std::size_t i = 0; i < strips.size() && out.size() < limit; ++i) {
            if (!ReadAt(strips[i].first, std::min(strips[i].second, limit - out.size()), buf))
                continue;
            const bool marker = buf.size() >= 2 && buf[0] == 0xFF && (buf[1] & 0xF8) == 0xD0;
            if (restart && i > 0 && !marker) {
                out.push_back(0xFF);
                out.push_back(std::uint8_t(0xD0 + (i - 1) % 8));
            }
            out.insert(out.end(), buf.begin(), buf.end());
        }
        out.push_back(0xFF);
        out.push_back(0xD9);
    };

    if (page.JPEGInterchangeFormat && page.JPEGInterchangeFormat < size) {
        std::uint64_t n = page.JPEGInterchangeFormatLength;
        if (n == 0 || n > size - page.JPEGInterchangeFormat)
            n = size - page.JPEGInterchangeFormat;
        if (ReadAt(page.JPEGInterchangeFormat, n, out) && ScanStart(out) != 0)
            return out;
        if (out.size() >= 2 && out[0] == 0xFF && out[1] == 0xD8) {
            // Only the header: an EOI it may end with goes, the strips
            // (the first starting with the scan header) follow.
            if (out[out.size() - 2] == 0xFF && out.back() == 0xD9)
                out.resize(out.size() - 2);
            if (restart)
                dri(restart);
            appendStrips();
            return out;
        }
        out.clear();
    }

    // A header from the table tags.
    out = {0xFF, 0xD8};
    auto ids = [](const std::vector<std::uint64_t>& offsets, std::size_t c) {
        // Components sharing a table's offset share the table.
        for (std::size_t k = 0; k < c; ++k)
            if (offsets[k] == offsets[c])
                return k;
        return c;
    };
    const std::size_t n = std::size_t(comps);
    if (page.JPEGQTables.size() < n || page.JPEGDCTables.size() < n || page.JPEGACTables.size() < n)
        return {};
    for (std::size_t c = 0; c < n; ++c) {
        if (ids(page.JPEGQTables, c) != c)
            continue;
        if (!ReadAt(page.JPEGQTables[c], 64, buf) || buf.size() < 64)
            return {};
        std::vector<std::uint8_t> body = {std::uint8_t(c)};
        body.insert(body.end(), buf.begin(), buf.begin() + 64);
        Marker(out, 0xDB, body);
    }
    auto huffman = [&](const std::vector<std::uint64_t>& tables, int cls) {
        for (std::size_t c = 0; c < n; ++c) {
            if (ids(tables, c) != c)
                continue;
            if (!ReadAt(tables[c], 16 + 256, buf) || buf.size() < 16)
                return false;
            std::size_t values = 0;
            for (int k = 0; k < 16; ++k)
                values += buf[std::size_t(k)];
            if (values > 256 || buf.size() < 16 + values)
                return false;
            std::vector<std::uint8_t> body = {std::uint8_t(cls << 4 | int(c))};
            body.insert(body.end(), buf.begin(), buf.begin() + std::ptrdiff_t(16 + values));
            Marker(out, 0xC4, body);
        }
        return true;
    };
    if (!huffman(page.JPEGDCTables, 0) || !huffman(page.JPEGACTables, 1))
        return {};
    std::vector<std::uint8_t> sof = {8, std::uint8_t(page.Height >> 8), std::uint8_t(page.Height),
                                     std::uint8_t(page.Width >> 8), std::uint8_t(page.Width), std::uint8_t(comps)};
    for (std::size_t c = 0; c < n; ++c) {
        const int h = c == 0 ? mcuW / 8 : 1, v = c == 0 ? mcuH / 8 : 1;
        sof.insert(sof.end(), {std::uint8_t(c + 1), std::uint8_t(h << 4 | v), std::uint8_t(ids(page.JPEGQTables, c))});
    }
    Marker(out, 0xC0, sof);
    if (page.JPEGRestartInterval)
        dri(page.JPEGRestartInterval);
    else if (restart)
        dri(restart);
    std::vector<std::uint8_t> sos = {std::uint8_t(comps)};
    for (std::size_t c = 0; c < n; ++c) {
        sos.push_back(std::uint8_t(c + 1));
        sos.push_back(std::uint8_t(ids(page.JPEGDCTables, c) << 4 | ids(page.JPEGACTables, c)));
    }
    sos.insert(sos.end(), {0, 63, 0});
    Marker(out, 0xDA, sos);
    appendStrips();
    return out;
}

TTiffStatus TTiffReader::DecodeOldJpeg()
{
    if (page.Tiled && page.ChunksPerPlane() > 1)
        return TTiffStatus::Unsupported;
    const std::vector<std::uint8_t> stream = AssembleOldJpeg();
    if (stream.empty())
        return TTiffStatus::BadData;
    const int comps = layout.Samples;
    const J_COLOR_SPACE in = comps == 3 ? (layout.Colour == tcolYCbCr ? JCS_YCbCr : JCS_RGB) : JCS_GRAYSCALE;
    const J_COLOR_SPACE outSpace = comps == 3 ? (layout.Colour == tcolYCbCr ? JCS_YCbCr : JCS_EXT_BGR) : JCS_GRAYSCALE;
    TJpegStripDecoder dec;
    TJpegRows rows(dec, in, outSpace, comps);
    const std::size_t rowBytes = std::size_t(page.Width) * std::size_t(comps);
    rows.Begin(stream, rowBytes, page.Width, page.Height);
    if (!rows.Ok())
        return TTiffStatus::BadData;
    std::vector<std::uint8_t> scratch(rowBytes + 16);
    TTiffRowConverter conv(layout, format);
    prog.per1 = 100.0 / height;
    for (int y = 0; y < height; ++y) {
        conv.Convert(rows.Next(scratch.data()), page.Width, 0, y, bmp, nullptr);
        if (!Step(y + 1))
            return TTiffStatus::Cancelled;
    }
    return TTiffStatus::Ok;
}

// --- after the rows ---------------------------------------------------------------------

void TTiffReader::Finish()
{
    if (format == ie32f) {
        // Floating-point grey: stretched to 0..1 when asked for and its
        // values leave that range (values inside it are kept as they are).
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* row = bmp.Scanline(y);
            for (int x = 0; x < width; ++x) {
                const float v = IELoadPixel<float>(row, x);
                if (std::isfinite(v)) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
        }
        const bool stretch = par.TIFF_Normalize32fImages && lo <= hi && (lo < 0 || hi > 1);
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = bmp.Scanline(y);
            for (int x = 0; x < width; ++x) {
                float v = IELoadPixel<float>(row, x);
                if (!std::isfinite(v))
                    v = 0;
                else if (stretch)
                    v = hi > lo ? (v - lo) / (hi - lo) : 0;
                IEStorePixel(row, x, v);
            }
        }
        if (floatTemp)
            bmp.SetPixelFormat(ie24RGB);
    }
    if (par.TIFF_EnableAdjustOrientation) {
        const int o = par.TIFF_Orientation();
        if (o >= 2 && o <= 8) {
            // The mask turns with the image: it rides along as the alpha channel.
            if (mask) {
                auto a = std::make_unique<TIEBitmap>(width, height, ie8g);
                for (int y = 0; y < height; ++y)
                    std::memcpy(a->Scanline(y), mask->Scanline(y), std::size_t(width));
                bmp.ReplaceAlphaChannel(std::move(a));
            }
            if (IEApplyOrientation(bmp, o)) {
                par.SetTIFF_Orientation(1);
                par.SetWidth(bmp.Width());
                par.SetHeight(bmp.Height());
            }
            if (mask) {
                std::unique_ptr<TIEBitmap> a = bmp.DetachAlphaChannel(false);
                auto m = std::make_unique<TIEMask>();
                if (a && m->AllocateBits(a->Width(), a->Height(), 8)) {
                    for (int y = 0; y < a->Height(); ++y)
                        std::memcpy(m->Scanline(y), a->Scanline(y), std::size_t(a->Width()));
                    mask = std::move(m);
                } else {
                    mask.reset();
                }
            }
        }
    }
    if (mask)
        mask->SyncRect();
}

TTiffStatus TTiffReader::Run(int& PageCount)
{
    PageCount = 0;
    if (TTiffStatus st = ReadStructure(PageCount); st != TTiffStatus::Ok)
        return st;
    FillParams();
    if (page.BitsPerSampleDiffer)
        return TTiffStatus::BadData;
    if ((page.Width == 0 || page.Height == 0) && !opt.IsExifThumb)
        return TTiffStatus::BadData;
    if (opt.IsExifThumb && (page.Width > MaxThumbnailSide || page.Height > MaxThumbnailSide))
        return TTiffStatus::TooLarge;
    if (opt.ParamsOnly)
        return TTiffStatus::Ok;
    if (par.TIFF_Compression == ioTIFF_UNKNOWN)
        return TTiffStatus::Unsupported;
    if (page.Width == 0 || page.Height == 0)
        return TTiffStatus::Ok; // an empty EXIF thumbnail
    if (TTiffStatus st = page.validate(IEGlobalSettings().MaxImagePixels); st != TTiffStatus::Ok)
        return st;
    if (TTiffStatus st = CheckLayout(); st != TTiffStatus::Ok)
        return st;
    if (tileOnly >= 0 && std::uint64_t(tileOnly) >= page.ChunksPerPlane())
        return TTiffStatus::NoPage;
    if (page.IsOldJpeg() && tileOnly >= 0)
        return TTiffStatus::Unsupported;
    ChooseOutput();
    if (TTiffStatus st = Allocate(); st != TTiffStatus::Ok)
        return st;
    const TTiffStatus st = page.IsOldJpeg() ? DecodeOldJpeg() : DecodeChunks();
    if (st != TTiffStatus::Ok) {
        mask.reset();
        return st;
    }
    Finish();
    return TTiffStatus::Ok;
}

// --- the codec's hooks ----------------------------------------------------------------

void ReadTiff(TIEReadCall& c)
{
    TTiffReadOptions o;
    o.ParamsOnly = c.ParamsOnly;
    o.IgnoreAlpha = c.ParamsOnly;
    o.BytesAvailable = c.BytesAvailable;
    ReadTiffStream(c.Stream, c.Bitmap, c.Params, c.Progress, c.Mask, c.ImageCount, o);
}

void ReadTiffHeader(TIEReadCall& c)
{
    TTiffReadOptions o;
    o.ParamsOnly = true;
    o.IgnoreAlpha = true;
    o.BytesAvailable = c.BytesAvailable;
    std::unique_ptr<TIEMask> none;
    ReadTiffStream(c.Stream, c.Bitmap, c.Params, c.Progress, none, c.ImageCount, o);
}

int CountTiffFrames(TStream& Stream) { return IETiffCountPages(Stream); }

void WriteTiff(TIEWriteCall& c) { WriteTiffStream(c.Stream, TTiffWriteMode::New, c.Bitmap, c.Progress, c.Params); }
void InsertTiff(TIEWriteCall& c) { WriteTiffStream(c.Stream, TTiffWriteMode::Insert, c.Bitmap, c.Progress, c.Params); }
void ReplaceTiff(TIEWriteCall& c) { WriteTiffStream(c.Stream, TTiffWriteMode::Replace, c.Bitmap, c.Progress, c.Params); }

constexpr TIEStreamHeader TiffStreamHeader{"TIFF", iestmFail, true};

} // namespace

void ReadTiffStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    std::unique_ptr<TIEMask>& AlphaMask, int& PageCount, const TTiffReadOptions& Options)
{
    AlphaMask.reset();
    TTiffReader reader(Stream, Bitmap, Params, Progress, AlphaMask, Options);
    const TTiffStatus st = reader.Run(PageCount);
    if (st != TTiffStatus::Ok)
        AlphaMask.reset();
    AbortIfFailed(Progress, st);
}

const TIECodec TiffCodec = {
    .FileType = ioTIFF,
    .Name = "TIFF",
    .Read = &ReadTiff,
    .ReadHeader = &ReadTiffHeader,
    .Write = &WriteTiff,
    .CountFrames = &CountTiffFrames,
    .Insert = &InsertTiff,
    .Replace = &ReplaceTiff,
    .maskToAlpha = true,
    .buffered = true,
    .streamHeader = &TiffStreamHeader,
};
