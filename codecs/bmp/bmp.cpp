// BMP reader and writer.
//
// Variants read: bitmaps with or without the 14-byte file header and with
// any info header size: OS/2 1.x (12 bytes, 3-byte palette entries), the
// 40-byte Windows header, the 52 and 56-byte headers that add bit-field
// masks, OS/2 2.x (64 bytes, the extra fields ignored) and the version 4 and
// 5 headers (colour space ignored); other sizes are read as the 40-byte
// layout over a zero-filled area. Depths 1, 4, 8, 16, 24 and 32 bits;
// uncompressed, RLE8, RLE4 and bit fields.
//
// Header-only reads report every header that describes a bitmap, also the
// variants the pixel decoder lacks (2 and 64 bits, embedded JPEG or PNG,
// OS/2 Huffman and RLE24, alpha bit fields) and any size: they never look at
// the pixels. Full loads refuse those variants rather than leave them
// undecoded, so a caller never gets a buffer of garbage that claims to be an
// image; they also refuse images of more pixels than the global pixel limit
// (IEGlobalSettings().MaxImagePixels) and pixel data too short to fill the
// rows, both before anything is allocated.
//
// Tolerated: a wrong file size (the real stream length wins), palette counts
// above 256 (taken as the full palette), indices beyond the palette (they
// read the zeroed rest of a 256-entry table), a zero mask for one colour
// channel (that channel reads 0), RLE runs and deltas that leave the row or
// the image (clipped), RLE data that ends after the last row without the
// end-of-bitmap escape. Refused: bit fields whose colour masks are all zero
// or overlap, as no writer makes them and they hold no picture one could
// trust. A 32-bit file whose fourth bytes are all 0 or all 255 has no alpha:
// that is padding, not transparency, in the native ie32RGB read as in the
// 24-bit one.
//
// The writer stores 1, 4, 8 (uncompressed or RLE), 24 and 32 bits with the
// 12, 40 or 64-byte info header; newer versions are written as 40-byte
// headers, which every reader understands. It never changes the caller's
// buffer: conversions and the merge onto white work on rows or on a copy.
// An image that already fits the palette of its depth is written with its
// own colours; only one with more colours goes through the quantiser. A file
// of more than 4 GiB, whose sizes the header cannot hold, is refused.
//
// Partial-image policy: a read that fails before the pixels (bad or
// unsupported header, too large, data too short for an uncompressed image or
// for an RLE image to reach its last row even through deltas) leaves the
// buffer as it was and hands back no mask. An RLE image is allocated black
// (index 0 in the native ie8p read) before decoding; an uncompressed one is
// not cleared, as its rows cover every pixel. RLE data that ends early (the
// stream, or an escape cut short) stops the decode without failing: the rows
// decoded so far stay and the rest stay black, as for pixels a delta skips.
// A read cancelled from the progress event keeps the rows decoded so far
// (the others are undefined), sets the abort flag and hands back no mask.

#include "codecs/bmp/bmp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/CheckedMath.h"
#include "base/IEByteReader.h"
#include "base/IEStreamWindow.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/IEPixelOps.h"
#include "imaging/IEWriterHelpers.h"
#include "imaging/TIEQuantizer.h"

namespace {

// The one place a status becomes the abort flag.
void AbortIfFailed(TProgressRec& Progress, TBmpStatus Status)
{
    if (Status != TBmpStatus::Ok)
        IEProgressAbort(Progress);
}


int MaskShift(std::uint32_t m)
{
    return m ? __builtin_ctz(m) : 0;
}

// Length of the run of set bits starting at the lowest set bit.
int MaskWidth(std::uint32_t m)
{
    if (!m)
        return 0;
    std::uint32_t v = m >> MaskShift(m);
    int w = 0;
    while (v & 1) {
        ++w;
        v >>= 1;
    }
    return w;
}

// One channel of a bit-field pixel scaled to 8 bits. Used for 16 and 32 bits
// alike: for the usual 5-5-5 and 5-6-5 layouts it leaves the low bits 0, as
// the plain shift does, and it also copes with masks in any order.
//
// Alpha is the exception: a channel narrower than 8 bits is stretched to the
// full range, so that its largest value means opaque (255), not 128 for one
// bit or 240 for four, which would make an opaque picture see-through.
struct TChannel {
    std::uint32_t mask = 0;
    int shift = 0, down = 0, up = 0;
    std::uint32_t stretchMax = 0; // alpha narrower than 8 bits: its top value
    TChannel() = default;
    explicit TChannel(std::uint32_t m, bool IsAlpha = false) : mask(m), shift(MaskShift(m))
    {
        const int w = MaskWidth(m);
        down = std::max(0, w - 8);
        up = std::max(0, 8 - w);
        if (IsAlpha && w > 0 && w < 8)
            stretchMax = (1u << w) - 1;
    }
    std::uint8_t operator()(std::uint32_t px) const
    {
        if (!mask)
            return 0;
        const std::uint32_t raw = (px & mask) >> shift;
        if (stretchMax)
            return std::uint8_t((std::min(raw, stretchMax) * 255 + stretchMax / 2) / stretchMax);
        const std::uint64_t v = (std::uint64_t(raw) >> down) << up;
        return std::uint8_t(std::min<std::uint64_t>(v, 255));
    }
};

bool IsGreyMask(const std::uint32_t (&m)[4])
{
    return m[0] == 0xFFFFFFFF || m[1] == 0xFFFFFFFF || m[2] == 0xFFFFFFFF;
}

} // namespace

// --- the header -------------------------------------------------------------------------

std::uint32_t TBmpHeader::PeekInfoSize(std::span<const std::uint8_t> Bytes)
{
    TIEByteReader r(Bytes);
    const std::uint32_t v = r.u32le();
    return r.ok() ? v : 0;
}

std::uint32_t TBmpHeader::InfoReadSize(std::uint32_t InfoSize)
{
    switch (InfoSize) {
    case bmphCore: case bmphInfo: case bmphInfoV3: case bmphOS2V2: case bmphInfoV4: case bmphInfoV5:
        return InfoSize;
    default:
        return std::min<std::uint32_t>(InfoSize, bmphOS2V2);
    }
}

TIOBMPVersion TBmpHeader::Version() const
{
    switch (InfoSize) {
    case bmphCore: return ioBMP_BMOS2V1;
    case bmphInfo: return ioBMP_BM3;
    case bmphInfoV3: return ioBMP_V3;
    case bmphOS2V2: return ioBMP_BMOS2V2;
    case bmphInfoV4: return ioBMP_V4;
    case bmphInfoV5: return ioBMP_V5;
    default: return ioBMP_BM;
    }
}

std::optional<std::int64_t> TBmpHeader::Stride() const
{
    const auto bits = checked_mul(Width, BitCount);
    if (!bits)
        return std::nullopt;
    return (*bits + 31) / 32 * 4;
}

std::int64_t TBmpHeader::TablesEnd() const
{
    const std::int64_t entry = IsCore() ? 3 : 4;
    return (HasFileHeader ? std::int64_t(bmphFile) : 0) + std::int64_t(InfoSize) + TableMasks + PaletteCount * entry;
}

int TBmpHeader::BitsPerSample() const
{
    switch (BitCount) {
    case 1: case 2: case 4: case 8: return BitCount;
    case 16: return 5;
    case 64: return 16;
    default: return 8; // 24, 32, and the embedded JPEG or PNG (bit count 0)
    }
}

int TBmpHeader::SamplesPerPixel() const
{
    switch (BitCount) {
    case 1: case 2: case 4: case 8: return 1;
    case 32: case 64: return 4;
    default: return 3;
    }
}

TBmpStatus TBmpHeader::parse(std::span<const std::uint8_t> Head, std::span<const std::uint8_t> Tables, bool HasFile)
{
    TIEByteReader r(Head);
    HasFileHeader = HasFile;
    if (HasFile) {
        Type = r.u16le();
        FileSize = r.u32le();
        r.skip(4); // two reserved words (an OS/2 hotspot, say)
        PixelOffset = r.u32le();
        if (!r.ok())
            return TBmpStatus::Truncated;
        if (Type != Signature)
            return TBmpStatus::BadData;
    } else {
        Type = Signature;
        FileSize = 0;
        PixelOffset = 0;
    }
    InfoSize = r.u32le();
    if (!r.ok())
        return TBmpStatus::Truncated;
    // Below 16 bytes not even the bit count is there (12 is the OS/2 layout).
    if (InfoSize < 16 && InfoSize != bmphCore)
        return TBmpStatus::BadData;
    const auto info = r.bytes(InfoReadSize(InfoSize) - 4);
    if (!r.ok())
        return TBmpStatus::Truncated;
    // Every layout is read over a zero-filled area of the largest one, so a
    // shorter header leaves its missing fields 0.
    std::uint8_t area[MaxInfoRead] = {};
    std::memcpy(area, info.data(), info.size());
    TIEByteReader a(area);
    if (IsCore()) {
        Width = a.u16le();
        Height = a.u16le();
        TopDown = false;
        Planes = a.u16le();
        BitCount = a.u16le();
        Compression = bmpcRGB;
        ImageSize = 0;
        XPelsPerMeter = YPelsPerMeter = 0;
        ColorsUsed = ColorsImportant = 0;
    } else {
        Width = a.s32le();
        const std::int64_t h = a.s32le(); // widened: -INT_MIN must not overflow
        TopDown = h < 0;
        Height = h < 0 ? -h : h;
        Planes = a.u16le();
        BitCount = a.u16le();
        Compression = a.u32le();
        ImageSize = a.u32le();
        XPelsPerMeter = a.s32le();
        YPelsPerMeter = a.s32le();
        ColorsUsed = a.u32le();
        ColorsImportant = a.u32le();
    }
    const std::uint32_t headerMasks[4] = {a.u32le(), a.u32le(), a.u32le(), a.u32le()};

    // Masks. Bit fields with a header that holds them take them from there
    // (the 52-byte one stops before alpha); the 40-byte and other headers
    // are followed by the three colour masks and have no alpha mask.
    TIEByteReader t(Tables);
    AlphaMasked = true;
    TableMasks = 0;
    std::fill(std::begin(Masks), std::end(Masks), 0u);
    const bool bitFields = Compression == bmpcBitFields && (BitCount == 16 || BitCount == 32);
    if (bitFields) {
        if (InfoSize == bmphInfoV3 || InfoSize == bmphInfoV4 || InfoSize == bmphInfoV5) {
            std::copy(std::begin(headerMasks), std::end(headerMasks), Masks);
        } else if (InfoSize == bmphInfoV2) {
            std::copy(headerMasks, headerMasks + 3, Masks);
            AlphaMasked = false;
        } else {
            Masks[0] = t.u32le();
            Masks[1] = t.u32le();
            Masks[2] = t.u32le();
            TableMasks = bmphMasks;
            AlphaMasked = false;
            if (!t.ok())
                return TBmpStatus::Truncated;
        }
    } else if (BitCount == 16) {
        Masks[0] = 0x7C00, Masks[1] = 0x03E0, Masks[2] = 0x001F;
    } else if (BitCount == 32) {
        Masks[0] = 0xFF0000, Masks[1] = 0xFF00, Masks[2] = 0xFF, Masks[3] = 0xFF000000;
    }

    // Palette: 2^bits entries of 3 bytes after a core header; otherwise as
    // many 4-byte entries as the colours-used field says, where 0 and counts
    // above 256 mean 2^bits. Deeper images have none to read.
    std::fill(std::begin(Palette), std::end(Palette), TRGB{0, 0, 0});
    PaletteCount = 0;
    if (BitCount >= 1 && BitCount <= 8) {
        const int entry = IsCore() ? 3 : 4;
        const int count = IsCore() || ColorsUsed > 256 || ColorsUsed == 0 ? 1 << BitCount : int(ColorsUsed);
        const auto bytes = t.bytes(std::size_t(count * entry));
        if (!t.ok())
            return TBmpStatus::Truncated;
        for (int i = 0; i < count; ++i) {
            const std::uint8_t* e = bytes.data() + i * entry;
            Palette[i] = TRGB{e[0], e[1], e[2]};
        }
        PaletteCount = count;
    }
    return TBmpStatus::Ok;
}

TBmpStatus TBmpHeader::validateHeader() const
{
    if (Type != Signature)
        return TBmpStatus::BadData;
    if (InfoSize < 16 && InfoSize != bmphCore)
        return TBmpStatus::BadData;
    // A height of INT_MIN, made positive, has no int to hold it.
    if (Width < 0 || Height > INT32_MAX)
        return TBmpStatus::BadData;
    switch (BitCount) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: case 64:
        return TBmpStatus::Ok;
    case 0: // the depth is the embedded image's
        return Compression == bmpcJPEG || Compression == bmpcPNG ? TBmpStatus::Ok : TBmpStatus::BadData;
    default:
        return TBmpStatus::BadData;
    }
}

TBmpStatus TBmpHeader::validate(std::int64_t DataBytes, std::int64_t MaxPixels) const
{
    if (TBmpStatus st = validateHeader(); st != TBmpStatus::Ok)
        return st;
    switch (BitCount) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return TBmpStatus::Unsupported;
    }
    switch (Compression) {
    case bmpcRGB: break;
    case bmpcRLE8: if (BitCount != 8) return TBmpStatus::Unsupported; break;
    case bmpcRLE4: if (BitCount != 4) return TBmpStatus::Unsupported; break;
    case bmpcBitFields: if (BitCount != 16 && BitCount != 32) return TBmpStatus::Unsupported; break;
    default: return TBmpStatus::Unsupported;
    }
    if (Compression == bmpcBitFields) {
        // A 16-bit mask of all ones marks grey words, not a channel.
        const bool grey = BitCount == 16 && IsGreyMask(Masks);
        const std::uint32_t alpha = BitCount == 32 && AlphaMasked ? Masks[3] : 0;
        const std::uint32_t r = Masks[0], g = Masks[1], b = Masks[2];
        if (!grey && ((r | g | b) == 0 || (r & g) || (r & b) || (g & b) || (alpha & (r | g | b))))
            return TBmpStatus::BadData;
    }
    const auto pixels = checked_mul(Width, Height);
    if (!pixels || *pixels > MaxPixels)
        return TBmpStatus::TooLarge;
    if (IsRle()) {
        // RLE can skip at most 255 rows with one four-byte delta.
        const auto reach = checked_mul(DataBytes, 64);
        if (!reach || Height > *reach + 1)
            return TBmpStatus::Truncated;
    } else {
        const auto stride = Stride();
        const auto bytes = stride ? checked_mul(*stride, Height) : std::nullopt;
        if (!bytes)
            return TBmpStatus::TooLarge;
        if (*bytes > DataBytes)
            return TBmpStatus::Truncated;
    }
    return TBmpStatus::Ok;
}

void TBmpHeader::serialize(std::vector<std::uint8_t>& Out) const
{
    TIEByteWriter w(Out);
    w.u16le(Type);
    w.u32le(FileSize);
    w.u32le(0);
    w.u32le(PixelOffset);
    w.u32le(InfoSize);
    if (IsCore()) {
        w.u16le(std::uint32_t(Width));
        w.u16le(std::uint32_t(Height));
        w.u16le(Planes);
        w.u16le(BitCount);
    } else {
        w.u32le(std::uint32_t(Width));
        w.u32le(std::uint32_t(TopDown ? -Height : Height));
        w.u16le(Planes);
        w.u16le(BitCount);
        w.u32le(Compression);
        w.u32le(ImageSize);
        w.u32le(std::uint32_t(XPelsPerMeter));
        w.u32le(std::uint32_t(YPelsPerMeter));
        w.u32le(ColorsUsed);
        w.u32le(ColorsImportant);
        // The OS/2 2.x fields the reader ignores.
        w.zeros(InfoSize > bmphInfo ? InfoSize - bmphInfo : 0);
    }
    for (int i = 0; i < PaletteCount; ++i) {
        const TRGB& c = Palette[i];
        w.u8(c.b);
        w.u8(c.g);
        w.u8(c.r);
        if (!IsCore())
            w.u8(0);
    }
}

// --- reading ------------------------------------------------------------------------

namespace {

class TBmpReader {
public:
    TBmpReader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               const TBmpReadOptions& Options)
        : s(Stream), bmp(Bitmap), par(Params), prog(Progress), opt(Options)
    {
    }

    TBmpStatus Run(std::unique_ptr<TIEMask>& AlphaMask);

private:
    TBmpStatus ReadHeader();
    void FillParams();
    TIEPixelFormat ChooseFormat() const;
    TBmpStatus DecodeRows(std::unique_ptr<TIEMask>& AlphaMask);
    TBmpStatus DecodeRle(std::int64_t Length);
    // Buffer row of stored row r.
    int Row(std::int64_t r) const { return int(h.TopDown ? r : h.Height - 1 - r); }

    TStream& s;
    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    const TBmpReadOptions& opt;
    TBmpHeader h;
    TChannel ch[4]; // red, green, blue, alpha
    std::int64_t start = 0, size = 0;
};

// The header's bytes from the stream, then parse and the header's own check.
TBmpStatus TBmpReader::ReadHeader()
{
    start = s.Position();
    size = s.Size();
    const bool hasFile = !par.IsResource && !opt.NoFileHeader;
    std::array<std::uint8_t, bmphFile + TBmpHeader::MaxInfoRead> head{};
    const std::size_t fileBytes = hasFile ? std::size_t(bmphFile) : 0;
    if (!s.ReadBuffer(head.data(), std::int64_t(fileBytes + 4)))
        return TBmpStatus::Truncated;
    const std::uint32_t infoSize = TBmpHeader::PeekInfoSize(std::span(head).subspan(fileBytes));
    // An info header that reaches past the stream is no header at all.
    if (std::cmp_greater(infoSize, size - start - std::int64_t(fileBytes)))
        return TBmpStatus::BadData;
    const std::uint32_t readSize = std::max<std::uint32_t>(4, TBmpHeader::InfoReadSize(infoSize));
    if (!s.ReadBuffer(head.data() + fileBytes + 4, readSize - 4))
        return TBmpStatus::Truncated;
    if (infoSize > readSize)
        s.Seek(std::int64_t(infoSize - readSize), soCurrent);
    // The masks and palette that may follow, as far as the stream has them.
    std::array<std::uint8_t, TBmpHeader::MaxTables> tables{};
    const std::int64_t tableBytes =
        std::clamp<std::int64_t>(size - s.Position(), 0, std::int64_t(tables.size()));
    if (!s.ReadBuffer(tables.data(), tableBytes))
        return TBmpStatus::Truncated;
    if (TBmpStatus st = h.parse(std::span(head).first(fileBytes + readSize),
                                std::span(tables).first(std::size_t(tableBytes)), hasFile);
        st != TBmpStatus::Ok)
        return st;
    // Without a file header the bitmap runs to the end of the stream.
    if (!hasFile)
        h.FileSize = std::uint32_t(std::clamp<std::int64_t>(size - start, 0, UINT32_MAX));
    return h.validateHeader();
}

// Every field of the record a read sets, in one place.
void TBmpReader::FillParams()
{
    par.SetWidth(h.Width);
    par.SetHeight(int(h.Height));
    par.OriginalWidth = h.Width;
    par.OriginalHeight = int(h.Height);
    // The OS/2 1.x header has no resolution: 0 gives the default.
    par.UpdateDpi(h.XPelsPerMeter * 2.54 / 100, h.YPelsPerMeter * 2.54 / 100);
    par.BMP_Version = h.Version();
    if (h.PaletteCount > 0)
        par.InitColorMap(h.PaletteCount, h.Palette);
    par.SetImageCount(1);
    if (h.Compression == bmpcRGB || h.Compression == bmpcBitFields)
        par.BMP_Compression = ioBMP_UNCOMPRESSED;
    else if (h.Compression == bmpcRLE8 || h.Compression == bmpcRLE4)
        par.BMP_Compression = ioBMP_RLE;
    par.BitsPerSample = h.BitsPerSample();
    par.SamplesPerPixel = h.SamplesPerPixel();
}

TIEPixelFormat TBmpReader::ChooseFormat() const
{
    const bool native = par.NativePixelFormat;
    switch (h.BitCount) {
    case 1: {
        const bool two = h.PaletteCount == 2;
        const bool bw = two && h.Palette[0] == TRGB{0, 0, 0} && h.Palette[1] == TRGB{255, 255, 255};
        const bool wb = two && h.Palette[0] == TRGB{255, 255, 255} && h.Palette[1] == TRGB{0, 0, 0};
        return bw || wb || native ? ie1g : ie24RGB;
    }
    case 4: case 8:
        return native ? ie8p : ie24RGB;
    case 16:
        return native && h.Masks[0] == 0xFFFFFFFF && h.Masks[1] == 0xFFFFFFFF && h.Masks[2] == 0xFFFFFFFF
                   ? ie16g
                   : ie24RGB;
    case 32:
        return native && h.AlphaMasked ? ie32RGB : ie24RGB;
    default:
        return ie24RGB;
    }
}

TBmpStatus TBmpReader::Run(std::unique_ptr<TIEMask>& AlphaMask)
{
    par.FreeColorMap();
    if (TBmpStatus st = ReadHeader(); st != TBmpStatus::Ok)
        return st;
    FillParams();
    if (opt.ParamsOnly || h.Width == 0 || h.Height == 0)
        return TBmpStatus::Ok;

    // Where the pixels start, and how many bytes of them the file claims;
    // the real stream length wins over any length it claims.
    std::int64_t pixelStart = start + h.TablesEnd();
    if (h.PixelOffset != 0) {
        if (std::cmp_greater(h.PixelOffset, size - start))
            return TBmpStatus::Truncated;
        pixelStart = start + h.PixelOffset;
    }
    s.Seek(pixelStart, soBeginning);
    const std::int64_t remaining = std::max<std::int64_t>(0, size - pixelStart);
    std::int64_t block = opt.BlockSize;
    if (h.FileSize != 0 && block < 1)
        block = h.FileSize;
    std::int64_t dataLen = block > 0 ? block - (pixelStart - start) : std::int64_t(h.ImageSize);
    if (dataLen <= 0 || dataLen > remaining)
        dataLen = remaining;

    if (TBmpStatus st = h.validate(h.IsRle() ? dataLen : remaining, IEGlobalSettings().MaxImagePixels);
        st != TBmpStatus::Ok)
        return st;
    for (int i = 0; i < 4; ++i)
        ch[i] = TChannel(h.Masks[i], i == 3);

    // The one allocation of the pixels; validate bounded its size. RLE may
    // skip pixels, which stay black; uncompressed rows cover every pixel.
    const TIEPixelFormat pf = ChooseFormat();
    if (!bmp.Allocate(h.Width, int(h.Height), pf, h.IsRle() ? 0 : -1))
        return TBmpStatus::OutOfMemory;
    if (pf == ie8p) {
        for (int i = 0; i < 256; ++i)
            bmp.SetPalette(i, h.Palette[i]);
        bmp.SetPaletteUsed(h.BitCount == 4 ? 16 : 256);
    }
    prog.per1 = 100.0 / double(h.Height);
    return h.IsRle() ? DecodeRle(dataLen) : DecodeRows(AlphaMask);
}

TBmpStatus TBmpReader::DecodeRows(std::unique_ptr<TIEMask>& AlphaMask)
{
    const int w = h.Width;
    const std::int64_t stride = *h.Stride();
    const TIEPixelFormat pf = bmp.PixelFormat();
    // Rows come through a small buffer that stays in the cache, a few at a
    // time: the kernel's copy then never meets a page of the image that is
    // not there yet, whose fault costs far more inside a read than here.
    const std::int64_t chunkRows = std::clamp<std::int64_t>((256 << 10) / stride, 1, h.Height);
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(stride * chunkRows));
    std::unique_ptr<TIEMask> mask;
    const bool alphaWanted = h.BitCount == 32 && h.AlphaMasked && ch[3].mask && !opt.IgnoreAlpha;
    if (alphaWanted && pf == ie24RGB) {
        mask = std::make_unique<TIEMask>();
        if (!mask->AllocateBits(w, int(h.Height), 8))
            return TBmpStatus::OutOfMemory;
    }
    bool all0 = true, all255 = true;
    const bool invert1 = h.PaletteCount == 2 && h.Palette[0] == TRGB{255, 255, 255} && h.Palette[1] == TRGB{0, 0, 0};
    const bool grey16 = IsGreyMask(h.Masks);
    const TRGB* pal = h.Palette;

    for (std::int64_t r = 0; r < h.Height; ++r) {
        if (!IEProgressUnits(prog, r))
            return TBmpStatus::Cancelled;
        const std::int64_t inChunk = r % chunkRows;
        if (inChunk == 0) {
            const std::int64_t rows = std::min(chunkRows, h.Height - r);
            if (!s.ReadBuffer(chunk.data(), stride * rows))
                return TBmpStatus::Truncated;
        }
        const std::uint8_t* p = chunk.data() + inChunk * stride;
        std::uint8_t* d = bmp.Scanline(Row(r));
        switch (h.BitCount) {
        case 1:
        case 4:
        case 8:
            BmpIndexedRow(p, h.BitCount, w, pf, pal, invert1, d);
            break;
        case 16:
            for (int x = 0; x < w; ++x) {
                const std::uint32_t v = std::uint32_t(p[2 * x] | p[2 * x + 1] << 8);
                if (pf == ie16g) {
                    const std::uint16_t g = std::uint16_t(v);
                    std::memcpy(d + 2 * std::ptrdiff_t(x), &g, 2);
                } else if (grey16) {
                    const std::uint8_t g = std::uint8_t(v >> 8);
                    d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = g;
                } else {
                    d[3 * x] = ch[2](v);
                    d[3 * x + 1] = ch[1](v);
                    d[3 * x + 2] = ch[0](v);
                }
            }
            break;
        case 24:
            std::memcpy(d, p, std::size_t(w) * 3);
            break;
        case 32: {
            std::uint8_t* mrow = mask ? mask->Scanline(Row(r)) : nullptr;
            const int outStep = pf == ie32RGB ? 4 : 3;
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* q = p + 4 * std::ptrdiff_t(x);
                const std::uint32_t v = std::uint32_t(q[0] | q[1] << 8 | q[2] << 16) | std::uint32_t(q[3]) << 24;
                std::uint8_t* o = d + std::ptrdiff_t(x) * outStep;
                o[0] = ch[2](v);
                o[1] = ch[1](v);
                o[2] = ch[0](v);
                const std::uint8_t a = ch[3](v);
                all0 = all0 && a == 0;
                all255 = all255 && a == 255;
                if (pf == ie32RGB)
                    o[3] = a;
                else if (mrow)
                    mrow[x] = a;
            }
            break;
        }
        default:
            return TBmpStatus::Unsupported;
        }
    }
    if (h.BitCount != 32)
        return TBmpStatus::Ok;
    // A constant alpha of 0 or 255 is padding, not transparency.
    const bool transparency = alphaWanted && !all0 && !all255;
    if (pf == ie32RGB) {
        if (transparency) {
            bmp.SetAlphaLocation(iaRGBA);
            return TBmpStatus::Ok;
        }
        if (!all255) {
            for (int y = 0; y < bmp.Height(); ++y) {
                std::uint8_t* d = bmp.Scanline(y);
                for (int x = 0; x < w; ++x)
                    d[4 * std::ptrdiff_t(x) + 3] = 255;
            }
        }
        // A buffer used before may still say its alpha is in the pixels.
        if (bmp.AlphaLocation() == iaRGBA) {
            bmp.SetAlphaLocation(iaAlphaChannel);
            bmp.RemoveAlphaChannel();
        }
    } else if (mask && transparency) {
        mask->SyncRect();
        AlphaMask = std::move(mask);
    }
    return TBmpStatus::Ok;
}

TBmpStatus TBmpReader::DecodeRle(std::int64_t Length)
{
    TIEStreamWindow in(s, Length, 65536);
    const bool rle4 = h.Compression == bmpcRLE4;
    const bool native = bmp.PixelFormat() == ie8p;
    const std::int64_t w = h.Width;
    const int palCount = h.PaletteCount;
    const TRGB* pal = h.Palette;
    std::int64_t x = 0, r = 0;
    std::uint8_t* d = bmp.Scanline(Row(0));

    // Pixels beyond the row, or indices beyond the palette, are dropped.
    auto put = [&](int idx) {
        if (x < w && idx < palCount) {
            if (native)
                d[x] = std::uint8_t(idx);
            else
                std::memcpy(d + 3 * x, &pal[idx], 3);
        }
        ++x;
    };
    auto nextRows = [&](std::int64_t dy) {
        r += dy;
        if (r < h.Height)
            d = bmp.Scanline(Row(r));
    };

    if (!IEProgressUnits(prog, 0))
        return TBmpStatus::Cancelled;
    // Data that runs out before the last row ends the decode like an
    // end-of-bitmap escape: what was decoded stays.
    while (r < h.Height && in.Need(2)) {
        const int cnt = in.Data()[0], v = in.Data()[1];
        in.Advance(2);
        if (cnt > 0) {
            const int n = int(std::min<std::int64_t>(cnt, std::max<std::int64_t>(0, w - x)));
            if (!rle4 && native && v < palCount) {
                std::memset(d + x, v, std::size_t(n));
                x += n;
            } else {
                for (int k = 0; k < n; ++k)
                    put(rle4 ? ((k & 1) ? v & 15 : v >> 4) : v);
            }
            continue;
        }
        if (v == 0) { // end of line
            x = 0;
            nextRows(1);
            if (r < h.Height && !IEProgressUnits(prog, r))
                return TBmpStatus::Cancelled;
        } else if (v == 1) { // end of bitmap
            break;
        } else if (v == 2) { // delta
            if (!in.Need(2))
                break;
            x += in.Data()[0];
            const int dy = in.Data()[1];
            in.Advance(2);
            if (dy)
                nextRows(dy);
        } else { // literal run
            const std::size_t bytes = rle4 ? std::size_t(v + 1) / 2 : std::size_t(v);
            if (!in.Need(bytes))
                break;
            const std::uint8_t* q = in.Data();
            for (int k = 0; k < v; ++k)
                put(rle4 ? ((k & 1) ? q[k / 2] & 15 : q[k / 2] >> 4) : q[k]);
            in.Advance(bytes);
            in.Skip(bytes & 1);
        }
    }
    return TBmpStatus::Ok;
}

} // namespace

void ReadBmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TBmpReadOptions& Options)
{
    AlphaMask.reset();
    TBmpReader reader(Stream, Bitmap, Params, Progress, Options);
    const TBmpStatus st = reader.Run(AlphaMask);
    if (st != TBmpStatus::Ok)
        AlphaMask.reset();
    AbortIfFailed(Progress, st);
}

// --- writing ------------------------------------------------------------------------

namespace {

// The largest file whose sizes the header's 32-bit fields can state.
constexpr std::int64_t MaxFileBytes = std::int64_t(UINT32_MAX);

// Collects the output into blocks of about a megabyte: one system call per
// row would cost the kernel a partial-page write per row, and more than the
// rows' own copy. Large spans that need no copy go straight out. The first
// failure sticks: nothing is written after it.
class TBmpSink {
public:
    static constexpr std::size_t BlockSize = std::size_t(1) << 20;
    explicit TBmpSink(TStream& Stream) : s(Stream) { block.reserve(BlockSize); }

    TBmpStatus Status() const { return status; }
    std::int64_t Written() const { return written; }

    void Put(const void* p, std::size_t n)
    {
        if (n >= BlockSize)
            return PutDirect(p, n);
        if (!Count(n))
            return;
        if (block.size() + n > BlockSize)
            Flush();
        const auto* b = static_cast<const std::uint8_t*>(p);
        block.insert(block.end(), b, b + n);
    }
    // Writes a span as it is, after what is collected: for spans large
    // enough to be worth a system call of their own.
    void PutDirect(const void* p, std::size_t n)
    {
        if (!Count(n))
            return;
        Flush();
        Out(p, n);
    }
    // Writes out what is collected; the stream's position is then exact.
    void Flush()
    {
        if (!block.empty())
            Out(block.data(), block.size());
        block.clear();
    }

private:
    bool Count(std::size_t n)
    {
        if (status != TBmpStatus::Ok)
            return false;
        written += std::int64_t(n);
        if (written > MaxFileBytes)
            status = TBmpStatus::TooLarge;
        return status == TBmpStatus::Ok;
    }
    void Out(const void* p, std::size_t n)
    {
        if (status == TBmpStatus::Ok && !s.WriteBuffer(p, std::int64_t(n)))
            status = TBmpStatus::WriteFailed;
    }

    TStream& s;
    std::vector<std::uint8_t> block;
    std::int64_t written = 0;
    TBmpStatus status = TBmpStatus::Ok;
};

// Appends the run-length code of one row of indices (one a byte) to Out and
// answers the new end. RLE4 holds the index in both nibbles of a run.
std::uint8_t* RleRow(const std::uint8_t* px, int w, bool rle4, std::uint8_t* out)
{
    // Emits the literals px[from, to) in chunks of at most 255.
    auto literals = [&](int from, int to) {
        while (from < to) {
            const int n = std::min(255, to - from);
            const std::uint8_t* q = px + from;
            if (n == 1) {
                *out++ = 1;
                *out++ = std::uint8_t(rle4 ? q[0] << 4 : q[0]);
            } else if (n == 2 && rle4) {
                *out++ = 2;
                *out++ = std::uint8_t(q[0] << 4 | q[1]);
            } else if (n == 2) {
                *out++ = 1, *out++ = q[0], *out++ = 1, *out++ = q[1];
            } else {
                *out++ = 0;
                *out++ = std::uint8_t(n);
                std::size_t bytes = 0;
                if (rle4) {
                    for (int j = 0; j < n; j += 2, ++bytes)
                        *out++ = std::uint8_t(q[j] << 4 | (j + 1 < n ? q[j + 1] : 0));
                } else {
                    std::memcpy(out, q, std::size_t(n));
                    out += n;
                    bytes = std::size_t(n);
                }
                if (bytes & 1)
                    *out++ = 0;
            }
            from += n;
        }
    };
    int x = 0, lit = 0; // the pending literals are px[lit, x)
    while (x < w) {
        if (x + 1 < w && px[x] == px[x + 1]) {
            literals(lit, x);
            int n = 1;
            while (x + n < w && n < 255 && px[x + n] == px[x])
                ++n;
            *out++ = std::uint8_t(n);
            *out++ = std::uint8_t(rle4 ? px[x] * 17 : px[x]);
            x += n;
            lit = x;
        } else {
            ++x;
            if (x - lit > 255) {
                literals(lit, x);
                lit = x;
            }
        }
    }
    literals(lit, x);
    *out++ = 0;
    *out++ = 0;
    return out;
}

// Bytes RleRow may append for a row of w pixels: two a pixel (lone pairs in
// RLE8) and the end of line.
std::size_t RleRowBound(int w)
{
    return std::size_t(w) * 2 + 4;
}

// The distinct colours of a 24-bit image when they fit a palette, in order
// of first appearance, and the index of each. The index of a colour sits in
// a table over every 24-bit colour (32 MB of address space from calloc, so
// the system hands out zeroed pages only where they are touched): a pixel
// costs two loads, no hashing and no branch, and as an image that fits a
// palette has at most 256 colours, at most 256 pages of the table are ever
// touched.
class TExactColors {
public:
    TExactColors() = default;
    ~TExactColors() { std::free(fTable); }
    TExactColors(const TExactColors&) = delete;
    TExactColors& operator=(const TExactColors&) = delete;

    // Scans Source; false as soon as it has more than Max colours (or the
    // table cannot be had).
    bool Collect(const TIEBitmap& Source, int Max)
    {
        fTable = static_cast<std::uint16_t*>(std::calloc(std::size_t(1) << 24, sizeof(std::uint16_t)));
        if (!fTable)
            return false;
        const int w = Source.Width(), h = Source.Height();
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = Source.Scanline(y);
            for (int x = 0; x < w; ++x) {
                const std::uint32_t key =
                    x + 1 < w ? Key4(row + 3 * std::ptrdiff_t(x)) : Key(row + 3 * std::ptrdiff_t(x));
                if (fTable[key] != 0)
                    continue;
                if (int(fColors.size()) == Max)
                    return false;
                fColors.push_back(TRGB{std::uint8_t(key), std::uint8_t(key >> 8), std::uint8_t(key >> 16)});
                // Stored one up, so that 0 means a colour not seen.
                fTable[key] = std::uint16_t(fColors.size());
            }
        }
        return true;
    }
    const std::vector<TRGB>& Colors() const { return fColors; }
    // Indices of a row of collected colours into Out.
    void Indices(const std::uint8_t* row, int w, std::uint8_t* Out) const
    {
        for (int x = 0; x < w; ++x) {
            const std::uint32_t key =
                x + 1 < w ? Key4(row + 3 * std::ptrdiff_t(x)) : Key(row + 3 * std::ptrdiff_t(x));
            Out[x] = std::uint8_t(fTable[key] - 1);
        }
    }

private:
    // Blue, green and red of a pixel as one number.
    static std::uint32_t Key(const std::uint8_t* p) { return std::uint32_t(p[0] | p[1] << 8 | p[2] << 16); }
    // The same from one 4-byte load, for a pixel that is not the row's last.
    static std::uint32_t Key4(const std::uint8_t* p)
    {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v & 0xFFFFFF;
    }

    std::uint16_t* fTable = nullptr;
    std::vector<TRGB> fColors;
};

// What the writer makes of the buffer and the record.
struct TBmpPlan {
    int bits = 24;
    bool core = false;
    bool rle = false;
    bool merge = false; // flatten the transparency onto white
};

TBmpPlan PlanWrite(const TIEBitmap& Bitmap, const TIOParams& Params, bool HandleTransparency)
{
    TBmpPlan p;
    const bool hasAlpha = IEHasWritableAlpha(Bitmap);
    // Without transparency handling the picture is flattened onto white.
    p.merge = hasAlpha && !HandleTransparency;
    if (Params.BitsPerSample == 1 || Params.BitsPerSample == 4)
        p.bits = Params.BitsPerSample;
    else if (Params.SamplesPerPixel == 1)
        p.bits = 8;
    else if (hasAlpha && !p.merge)
        p.bits = 32;
    p.core = Params.BMP_Version == ioBMP_BMOS2V1;
    p.rle = !p.core && Params.BMP_Compression == ioBMP_RLE && (p.bits == 4 || p.bits == 8);
    return p;
}

// The pixels in the form the file wants, row by row, and the palette.
class TBmpPixels {
public:
    TBmpPixels(TIEBitmap& Bitmap, const TBmpPlan& Plan) : fSource(Bitmap), fPlan(Plan) {}

    // Chooses where the rows come from and fills Palette (2^bits entries
    // at 1, 4 and 8 bits).
    TBmpStatus Prepare(std::vector<TRGB>& Palette);
    // Row y of the image as the file stores it: Stride bytes, padding 0.
    const std::uint8_t* FileRow(int y);
    // Row y as one palette index a byte (4 and 8 bits).
    const std::uint8_t* IndexRow(int y);
    // The buffer whose rows are the file's rows byte for byte, one block in
    // bottom-up order, when there is one: the rows can go out without a copy.
    const TIEBitmap* DirectRows() const { return fDirect; }

private:
    enum TIndexMode { imBytes, imTable, imBits, imExact, imQuantizer };
    TBmpStatus PrepareIndices(std::vector<TRGB>& Palette);
    // The 24-bit source of the rows: the buffer, or a copy when it is of
    // another format or is to be merged onto white.
    TBmpStatus Use24(bool CopyAlways = false);

    TIEBitmap& fSource;
    const TBmpPlan& fPlan;
    TIEBitmap* fRows = nullptr; // the buffer the rows are read from
    TIEBitmap fCopy;            // a converted or merged copy, when one is needed
    const TIEBitmap* fDirect = nullptr;
    bool fMergeRows = false;    // merge each 24-bit row onto white on the way
    TIndexMode fMode = imBytes;
    std::uint8_t fTable[256] = {};
    TExactColors fExact;
    std::unique_ptr<TIEQuantizer> fQuantizer;
    std::vector<std::uint8_t> fRow, fIdx, fRgb;
};

TBmpStatus TBmpPixels::Use24(bool CopyAlways)
{
    const bool merge = fPlan.merge;
    if (fSource.PixelFormat() == ie24RGB && !CopyAlways) {
        fRows = &fSource;
        fMergeRows = merge;
        return TBmpStatus::Ok;
    }
    const bool ok = merge ? IECopyMergedOntoBackground(fSource, fCopy, IEWhiteBackground) : IECopyAs24(fSource, fCopy);
    if (!ok)
        return TBmpStatus::OutOfMemory;
    fRows = &fCopy;
    return TBmpStatus::Ok;
}

// True when the rows of B lie in one block, bottom row first, with no
// padding: exactly the order and layout of an uncompressed file's rows.
bool RowsAreFileOrder(const TIEBitmap& B, std::int64_t Stride, std::int64_t RowBytes)
{
    if (B.Location() != ieMemory || !B.Memory() || B.RowLen() != Stride || RowBytes != Stride)
        return false;
    const int h = B.Height();
    return B.Scanline(h - 1) == B.Memory() && B.Scanline(0) == B.Memory() + (h - 1) * Stride;
}

TBmpStatus TBmpPixels::Prepare(std::vector<TRGB>& Palette)
{
    const int w = fSource.Width();
    const std::int64_t stride = (std::int64_t(w) * fPlan.bits + 31) / 32 * 4;
    fRow.assign(std::size_t(stride), 0);
    Palette.clear();
    const TIEPixelFormat pf = fSource.PixelFormat();
    switch (fPlan.bits) {
    case 1: {
        Palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
        if (pf == ie1g && !fPlan.merge) {
            fRows = &fSource;
            return TBmpStatus::Ok;
        }
        TIEBitmap* from = &fSource;
        if (fPlan.merge) {
            if (TBmpStatus st = Use24(true); st != TBmpStatus::Ok)
                return st;
            from = &fCopy;
        }
        TIEBitmap one;
        TRGB two[2];
        if (!IEReduceToBilevel(*from, one, two))
            return TBmpStatus::OutOfMemory;
        Palette = {two[0], two[1]};
        fCopy.Swap(one);
        fRows = &fCopy;
        return TBmpStatus::Ok;
    }
    case 4: case 8:
        return PrepareIndices(Palette);
    case 24:
        if (TBmpStatus st = Use24(); st != TBmpStatus::Ok)
            return st;
        if (!fMergeRows && RowsAreFileOrder(*fRows, stride, std::int64_t(w) * 3))
            fDirect = fRows;
        return TBmpStatus::Ok;
    default: // 32
        if (pf == ie32RGB && fSource.AlphaLocation() == iaRGBA) {
            fRows = &fSource;
            if (RowsAreFileOrder(fSource, stride, stride))
                fDirect = &fSource;
            return TBmpStatus::Ok;
        }
        if (pf != ie24RGB && pf != ie32RGB) {
            if (TBmpStatus st = Use24(); st != TBmpStatus::Ok)
                return st;
        } else {
            fRows = &fSource;
        }
        return TBmpStatus::Ok;
    }
}

TBmpStatus TBmpPixels::PrepareIndices(std::vector<TRGB>& Palette)
{
    const int ncol = 1 << fPlan.bits;
    const int w = fSource.Width(), h = fSource.Height();
    const TIEPixelFormat pf = fSource.PixelFormat();
    fIdx.assign(std::size_t(w), 0);
    Palette.assign(std::size_t(ncol), TRGB{0, 0, 0});
    fRows = &fSource;
    if (!fPlan.merge && (pf == ie8p || pf == ie8g)) {
        // Which byte values occur: the image fits as it is when they all
        // index the palette; otherwise its colours may still fit.
        bool used[256] = {};
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = fSource.Scanline(y);
            for (int x = 0; x < w; ++x)
                used[row[x]] = true;
        }
        auto colour = [&](int v) {
            return pf == ie8p ? fSource.Palette(v) : TRGB{std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)};
        };
        if (std::find(used + ncol, used + 256, true) == used + 256) {
            for (int i = 0; i < ncol; ++i)
                Palette[std::size_t(i)] = colour(i);
            fMode = imBytes;
            return TBmpStatus::Ok;
        }
        std::vector<TRGB> found;
        bool fits = true;
        for (int v = 0; v < 256 && fits; ++v) {
            if (!used[v])
                continue;
            const TRGB c = colour(v);
            auto at = std::find(found.begin(), found.end(), c);
            if (at == found.end()) {
                fits = int(found.size()) < ncol;
                at = found.insert(found.end(), c);
            }
            fTable[v] = std::uint8_t(at - found.begin());
        }
        if (fits) {
            std::copy(found.begin(), found.end(), Palette.begin());
            fMode = imTable;
            return TBmpStatus::Ok;
        }
        if (pf == ie8g) {
            // An even grey ramp, as the quantiser makes for grey images,
            // straight from the bytes.
            for (int i = 0; i < ncol; ++i) {
                const auto v = std::uint8_t(std::trunc(i * (255.0 / (ncol - 1)) + 0.5));
                Palette[std::size_t(i)] = TRGB{v, v, v};
            }
            for (int v = 0; v < 256; ++v)
                fTable[v] = std::uint8_t(v * ncol / 256);
            fMode = imTable;
            return TBmpStatus::Ok;
        }
    }
    if (pf == ie1g && !fPlan.merge) {
        Palette[0] = TRGB{0, 0, 0};
        Palette[1] = TRGB{255, 255, 255};
        fMode = imBits;
        return TBmpStatus::Ok;
    }
    // Colours: from the buffer itself when it is 24-bit and opaque, else
    // from a converted (or merged) copy.
    if (TBmpStatus st = Use24(pf != ie24RGB || fPlan.merge); st != TBmpStatus::Ok)
        return st;
    fRgb.assign(std::size_t(w) * 3, 0);
    if (fExact.Collect(*fRows, ncol)) {
        std::copy(fExact.Colors().begin(), fExact.Colors().end(), Palette.begin());
        fMode = imExact;
        return TBmpStatus::Ok;
    }
    fQuantizer = std::make_unique<TIEQuantizer>(*fRows, Palette.data(), ncol);
    fMode = imQuantizer;
    return TBmpStatus::Ok;
}

const std::uint8_t* TBmpPixels::IndexRow(int y)
{
    const int w = fSource.Width();
    const std::uint8_t* p = fRows->Scanline(y);
    std::uint8_t* idx = fIdx.data();
    switch (fMode) {
    case imBytes:
        return p;
    case imTable:
        for (int x = 0; x < w; ++x)
            idx[x] = fTable[p[x]];
        break;
    case imBits:
        for (int x = 0; x < w; ++x)
            idx[x] = (p[x >> 3] >> (7 - (x & 7))) & 1;
        break;
    case imExact:
        fExact.Indices(p, w, idx);
        break;
    case imQuantizer:
        for (int x = 0; x < w; ++x)
            idx[x] = std::uint8_t(std::clamp(fQuantizer->RGBIndex(IELoadPixel<TRGB>(p, x)), 0, 255));
        break;
    }
    return idx;
}

const std::uint8_t* TBmpPixels::FileRow(int y)
{
    const int w = fSource.Width();
    std::uint8_t* row = fRow.data();
    switch (fPlan.bits) {
    case 1: {
        const std::uint8_t* p = fRows->Scanline(y);
        std::memcpy(row, p, std::min(fRow.size(), std::size_t(fRows->RowLen())));
        // Bits past the width are padding.
        if (w % 8)
            row[w / 8] &= std::uint8_t(0xFF00 >> (w % 8));
        std::fill(row + (w + 7) / 8, row + fRow.size(), 0);
        return row;
    }
    case 4: {
        const std::uint8_t* idx = IndexRow(y);
        // Two pixels a byte, the left one in the high nibble; the padding
        // after them stays 0.
        int x = 0;
        for (; x + 1 < w; x += 2)
            row[x / 2] = std::uint8_t((idx[x] & 15) << 4 | (idx[x + 1] & 15));
        if (x < w)
            row[x / 2] = std::uint8_t((idx[x] & 15) << 4);
        return row;
    }
    case 8:
        std::memcpy(row, IndexRow(y), std::size_t(w));
        return row;
    case 24: {
        std::memcpy(row, fRows->Scanline(y), std::size_t(w) * 3);
        if (fMergeRows) {
            std::ptrdiff_t step = 1;
            if (const std::uint8_t* a = IEWritableAlphaRow(fSource, y, step))
                IEMergeRowOntoBackground(row, a, step, w, IEWhiteBackground);
        }
        return row;
    }
    default: { // 32
        if (fRows == &fSource && fSource.PixelFormat() == ie32RGB && fSource.AlphaLocation() == iaRGBA)
            return fSource.Scanline(y);
        const std::uint8_t* p = fRows->Scanline(y);
        const int in = fRows->PixelFormat() == ie32RGB ? 4 : 3;
        for (int x = 0; x < w; ++x) {
            std::memcpy(row + 4 * std::ptrdiff_t(x), p + in * std::ptrdiff_t(x), 3);
            row[4 * x + 3] = 255;
        }
        std::ptrdiff_t step = 1;
        if (const std::uint8_t* a = IEWritableAlphaRow(fSource, y, step))
            for (int x = 0; x < w; ++x)
                row[4 * x + 3] = a[x * step];
        return row;
    }
    }
}

class TBmpWriter {
public:
    TBmpWriter(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool HandleTransparency)
        : s(Stream), bmp(Bitmap), par(Params), prog(Progress), plan(PlanWrite(Bitmap, Params, HandleTransparency)),
          sink(Stream)
    {
    }

    TBmpStatus Run();

private:
    TBmpStatus Check() const;
    void FillHeader(const std::vector<TRGB>& Palette);
    TBmpStatus WriteRows(TBmpPixels& Pixels);
    TBmpStatus Finish(std::int64_t PixelStart);

    TStream& s;
    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    const TBmpPlan plan;
    TBmpSink sink;
    TBmpHeader h;
    std::int64_t start = 0;
};

// Sizes the header cannot state are refused before anything is written.
TBmpStatus TBmpWriter::Check() const
{
    const int w = bmp.Width(), hgt = bmp.Height();
    if (w <= 0 || hgt <= 0)
        return TBmpStatus::BadData;
    if (plan.core && (w > 0xFFFF || hgt > 0xFFFF))
        return TBmpStatus::TooLarge;
    // Uncompressed, the size is known now; RLE is checked as it is written.
    const std::int64_t info = plan.core ? bmphCore : par.BMP_Version == ioBMP_BMOS2V2 ? bmphOS2V2 : bmphInfo;
    const std::int64_t palette = plan.bits <= 8 ? (std::int64_t(1) << plan.bits) * (plan.core ? 3 : 4) : 0;
    const auto stride = checked_mul(w, plan.bits);
    const auto pixels = stride ? checked_mul((*stride + 31) / 32 * 4, hgt) : std::nullopt;
    const auto total = pixels ? checked_add(*pixels, bmphFile + info + palette) : std::nullopt;
    if (!total || (!plan.rle && *total > MaxFileBytes))
        return TBmpStatus::TooLarge;
    return TBmpStatus::Ok;
}

void TBmpWriter::FillHeader(const std::vector<TRGB>& Palette)
{
    h.InfoSize = plan.core ? bmphCore : par.BMP_Version == ioBMP_BMOS2V2 ? bmphOS2V2 : bmphInfo;
    h.Width = bmp.Width();
    h.Height = bmp.Height();
    h.TopDown = false;
    h.Planes = 1;
    h.Compression = plan.rle ? (plan.bits == 4 ? bmpcRLE4 : bmpcRLE8) : bmpcRGB;
    if (!plan.core) {
        h.XPelsPerMeter = std::int32_t(std::lround(par.DpiX() / 2.54 * 100));
        h.YPelsPerMeter = std::int32_t(std::lround(par.DpiY() / 2.54 * 100));
    }
    h.ColorsUsed = h.ColorsImportant = plan.bits <= 8 ? 1u << plan.bits : 0;
    h.PaletteCount = int(Palette.size());
    std::copy(Palette.begin(), Palette.end(), h.Palette);
    // Provisional until the data is written: no sizes and no bit count, so
    // that a file cut short by a failure does not pass for a whole bitmap.
    h.FileSize = 0;
    h.PixelOffset = 0;
    h.ImageSize = 0;
    h.BitCount = 0;
}

TBmpStatus TBmpWriter::WriteRows(TBmpPixels& Pixels)
{
    const int w = bmp.Width(), hgt = bmp.Height();
    prog.per1 = 100.0 / hgt;
    if (const TIEBitmap* direct = Pixels.DirectRows()) {
        // Consecutive file rows are consecutive in memory: they go out in
        // spans of about a megabyte, without a copy.
        const std::int64_t stride = direct->RowLen();
        const int span = int(std::clamp<std::int64_t>(std::int64_t(TBmpSink::BlockSize) / stride, 1, hgt));
        for (int r = 0; r < hgt; r += span) {
            const int n = std::min(span, hgt - r);
            for (int k = 0; k < n; ++k)
                if (!IEProgressUnits(prog, r + k))
                    return TBmpStatus::Cancelled;
            // File rows r .. r+n-1 are buffer rows hgt-1-r up to hgt-r-n,
            // which lie in that order from the address of the first.
            sink.PutDirect(direct->Scanline(hgt - 1 - r), std::size_t(stride) * std::size_t(n));
            if (sink.Status() != TBmpStatus::Ok)
                return sink.Status();
        }
        return TBmpStatus::Ok;
    }
    std::vector<std::uint8_t> rle(plan.rle ? RleRowBound(w) : 0);
    for (int r = 0; r < hgt; ++r) {
        if (!IEProgressUnits(prog, r))
            return TBmpStatus::Cancelled;
        const int y = hgt - 1 - r;
        if (plan.rle) {
            const std::uint8_t* end = RleRow(Pixels.IndexRow(y), w, plan.bits == 4, rle.data());
            sink.Put(rle.data(), std::size_t(end - rle.data()));
        } else {
            const std::uint8_t* row = Pixels.FileRow(y);
            sink.Put(row, std::size_t((std::int64_t(w) * plan.bits + 31) / 32 * 4));
        }
        if (sink.Status() != TBmpStatus::Ok)
            return sink.Status();
    }
    if (plan.rle) {
        const std::uint8_t eob[2] = {0, 1};
        sink.Put(eob, 2);
    }
    return sink.Status();
}

// The headers again, now with the sizes and the bit count.
TBmpStatus TBmpWriter::Finish(std::int64_t PixelStart)
{
    sink.Flush();
    if (sink.Status() != TBmpStatus::Ok)
        return sink.Status();
    const std::int64_t end = start + sink.Written();
    h.FileSize = std::uint32_t(end - start);
    h.PixelOffset = std::uint32_t(PixelStart - start);
    h.BitCount = std::uint16_t(plan.bits);
    h.ImageSize = std::uint32_t(end - PixelStart);
    std::vector<std::uint8_t> head;
    h.serialize(head);
    s.Seek(start, soBeginning);
    const bool ok = s.WriteBuffer(head.data(), std::int64_t(head.size()));
    s.Seek(end, soBeginning);
    return ok ? TBmpStatus::Ok : TBmpStatus::WriteFailed;
}

TBmpStatus TBmpWriter::Run()
{
    if (TBmpStatus st = Check(); st != TBmpStatus::Ok)
        return st;
    TBmpPixels pixels(bmp, plan);
    std::vector<TRGB> palette;
    if (TBmpStatus st = pixels.Prepare(palette); st != TBmpStatus::Ok)
        return st;
    start = s.Position();
    FillHeader(palette);
    std::vector<std::uint8_t> head;
    h.serialize(head);
    sink.Put(head.data(), head.size());
    const std::int64_t pixelStart = start + std::int64_t(head.size());
    par.InitColorMap(int(palette.size()), palette.empty() ? nullptr : palette.data());
    if (TBmpStatus st = WriteRows(pixels); st != TBmpStatus::Ok) {
        sink.Flush();
        return st;
    }
    return Finish(pixelStart);
}

} // namespace

void WriteBmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool HandleTransparency)
{
    TBmpWriter writer(Stream, Bitmap, Params, Progress, HandleTransparency);
    AbortIfFailed(Progress, writer.Run());
}

// --- the codec's hooks ----------------------------------------------------------------

namespace {

void ReadBmp(TIEReadCall& c)
{
    // Loads do not know the block size; header-only reads pass the stream's
    // size and want no mask.
    TBmpReadOptions o;
    o.BlockSize = c.ParamsOnly ? c.BytesAvailable : 0;
    o.IgnoreAlpha = c.ParamsOnly;
    o.ParamsOnly = c.ParamsOnly;
    ReadBmpStream(c.Stream, c.Bitmap, c.Params, c.Progress, c.Mask, o);
    // A mask handed back means the file's alpha is the image's transparency.
    if (c.Mask)
        c.Params.BMP_HandleTransparency = true;
}

void WriteBmp(TIEWriteCall& c)
{
    WriteBmpStream(c.Stream, c.Bitmap, c.Params, c.Progress, c.Params.BMP_HandleTransparency);
}

bool BmpStoresTransparency(const TIOParams& Params) { return Params.BMP_HandleTransparency; }

} // namespace

void BmpIndexedRow(const std::uint8_t* Src, int Bits, int Width, TIEPixelFormat Format, const TRGB* Palette,
                   bool Invert1, std::uint8_t* Dest)
{
    switch (Bits) {
    case 1:
        if (Format == ie1g) {
            const std::size_t n = std::size_t((std::int64_t(Width) + 7) / 8);
            for (std::size_t i = 0; i < n; ++i)
                Dest[i] = Invert1 ? std::uint8_t(~Src[i]) : Src[i];
        } else {
            for (int x = 0; x < Width; ++x)
                std::memcpy(Dest + 3 * std::ptrdiff_t(x), &Palette[(Src[x >> 3] >> (7 - (x & 7))) & 1], 3);
        }
        break;
    case 4:
        for (int x = 0; x < Width; ++x) {
            const int idx = (Src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
            if (Format == ie8p)
                Dest[x] = std::uint8_t(idx);
            else
                std::memcpy(Dest + 3 * std::ptrdiff_t(x), &Palette[idx], 3);
        }
        break;
    default: // 8
        if (Format == ie8p)
            std::memcpy(Dest, Src, std::size_t(Width));
        else
            for (int x = 0; x < Width; ++x)
                std::memcpy(Dest + 3 * std::ptrdiff_t(x), &Palette[Src[x]], 3);
        break;
    }
}

const TIECodec BmpCodec = {
    .FileType = ioBMP,
    .Name = "BMP",
    .Read = &ReadBmp,
    .Write = &WriteBmp,
    .maskToAlpha = true,
    .storesTransparency = &BmpStoresTransparency,
};
