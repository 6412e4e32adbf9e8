// Icon and cursor reader, and the icon writer that writes one image at
// several sizes.
//
// Read: icon (type 1) and cursor (type 2) directories of up to 65,535
// entries, whichever the reader was asked for (a cursor directory read as an
// icon gives no hot spot, an icon directory read as a cursor a hot spot of
// 0, 0); images stored as a bitmap without file header (a 40-byte info header
// or a longer Windows one, depths 1, 4, 8, 16 (5-5-5), 24 and 32 bits,
// uncompressed, a palette of ColorsUsed or 2^bits entries, the colour rows,
// then the 1-bit AND mask) or as a complete PNG stream (through the PNG
// codec, for icons and cursors alike); resources without directory
// (IsResource); an .ico that is really a bitmap file (through the BMP codec).
// The image's size is the bitmap header's (width, half the height), not the
// directory's, which cannot state more than 255 and is often wrong: the
// header is what lays out the rows.
//
// The directory is checked whole before anything is allocated: every entry
// must lie inside the stream, after the directory, and not be empty, or the
// read fails. An entry's byte count may understate its image (writers get it
// wrong): the image is read from its offset on as far as the stream goes,
// and the colour rows must all be there before the buffer is allocated. A
// missing or short AND mask leaves the image opaque. A 32-bit image uses its
// alpha bytes; only when they are all 0 (an old writer's padding) does the
// AND mask give the transparency, and without a mask the image is opaque.
// Pixels whose AND bit is set become ICO_Background (CUR_Background) in
// 1-bit, 4-bit and 8-bit images read as ie24RGB; in an ie1g image of black
// and white the background decides the bit (white: a transparent pixel is
// white and an inverting one black; otherwise the colour bits stay). The
// transparency is handed back as a mask unless it is fully opaque.
// NativePixelFormat keeps 1-bit images in ie1g and 4 and 8-bit ones in
// ie8p, for cursors too.
//
// Partial-image policy: a read that fails before the pixels (a bad
// directory or header, an index out of range, too large, colour rows that
// are not all there) leaves the buffer as it was and hands back no mask. A
// read cancelled from the progress event keeps the rows decoded so far (the
// others are undefined), sets the abort flag and hands back no mask.
//
// Write: see WriteIcoStream in ico.h and the shared pieces in IcoWriter.h.
// The images are resampled from the caller's buffer, never changed; a
// reduction by more than half goes through box-filtered halvings first, so
// that a small icon made from a large picture averages all its pixels
// instead of sampling a few.

#include "codecs/ico/ico.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "base/CheckedMath.h"
#include "base/IEByteReader.h"
#include "codecs/bmp/bmp.h"
#include "codecs/ico/IcoWriter.h"
#include "codecs/png/png.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/IEPixelOps.h"
#include "imaging/IEWriterHelpers.h"

namespace {

// The one place a status becomes the abort flag.
void AbortIfFailed(TProgressRec& Progress, TIcoStatus Status)
{
    if (Status != TIcoStatus::Ok)
        IEProgressAbort(Progress);
}


// Whether the flag a progress record points to is set: how a codec called
// from here (BMP, PNG) reports its failure.
bool Aborted(const TProgressRec& Progress)
{
    return Progress.Aborting && *Progress.Aborting;
}

bool IsPngSignature(std::span<const std::uint8_t> Bytes)
{
    return Bytes.size() >= 8 && std::memcmp(Bytes.data(), TPngHeader::Signature, 8) == 0;
}

} // namespace

// --- the directory --------------------------------------------------------------------------

int IcoBitsOfColorCount(unsigned Count)
{
    if (Count == 0)
        return 0;
    const int high = 31 - __builtin_clz(Count);
    return (Count & (Count - 1)) == 0 ? high : high + 1;
}

TIcoStatus TIcoHeader::parse(std::span<const std::uint8_t> Bytes)
{
    TIEByteReader r(Bytes);
    Reserved = r.u16le();
    Type = r.u16le();
    Count = r.u16le();
    return r.ok() ? TIcoStatus::Ok : TIcoStatus::Truncated;
}

TIcoStatus TIcoHeader::validate(std::int64_t StreamBytes) const
{
    if (Reserved != 0 || (Type != icoIcon && Type != icoCursor) || Count == 0)
        return TIcoStatus::BadData;
    return DirectoryEnd() <= StreamBytes ? TIcoStatus::Ok : TIcoStatus::Truncated;
}

void TIcoHeader::serialize(std::vector<std::uint8_t>& Out) const
{
    TIEByteWriter w(Out);
    w.u16le(Reserved);
    w.u16le(Type);
    w.u16le(Count);
}

int TIcoEntry::Bits() const
{
    return BitCount ? BitCount : IcoBitsOfColorCount(ColorCount);
}

TIcoStatus TIcoEntry::parse(std::span<const std::uint8_t> Bytes)
{
    TIEByteReader r(Bytes);
    Width = r.u8();
    Height = r.u8();
    ColorCount = r.u8();
    Reserved = r.u8();
    Planes = r.u16le();
    BitCount = r.u16le();
    BytesInRes = r.u32le();
    ImageOffset = r.u32le();
    return r.ok() ? TIcoStatus::Ok : TIcoStatus::Truncated;
}

TIcoStatus TIcoEntry::validate(const TIcoHeader& Header, std::int64_t StreamBytes) const
{
    if (Reserved != 0 && Width != Height)
        return TIcoStatus::BadData;
    const std::int64_t off = ImageOffset, len = BytesInRes;
    if (len == 0 || off < Header.DirectoryEnd())
        return TIcoStatus::BadData;
    if (!(len <= StreamBytes && off <= StreamBytes - len))
        return TIcoStatus::Truncated;
    return TIcoStatus::Ok;
}

void TIcoEntry::serialize(std::vector<std::uint8_t>& Out) const
{
    TIEByteWriter w(Out);
    w.u8(Width);
    w.u8(Height);
    w.u8(ColorCount);
    w.u8(Reserved);
    w.u16le(Planes);
    w.u16le(BitCount);
    w.u32le(BytesInRes);
    w.u32le(ImageOffset);
}

// --- the bitmap header ---------------------------------------------------------------------

TIcoStatus TIcoBitmapHeader::parse(std::span<const std::uint8_t> Info, int FallbackBits)
{
    TIEByteReader r(Info);
    InfoSize = r.u32le();
    Width = r.s32le();
    Height = r.u32le();
    Planes = r.u16le();
    BitCount = r.u16le();
    Compression = r.u32le();
    ImageSize = r.u32le();
    XPelsPerMeter = r.s32le();
    YPelsPerMeter = r.s32le();
    ColorsUsed = r.u32le();
    ColorsImportant = r.u32le();
    if (!r.ok())
        return TIcoStatus::Truncated;
    // The OS/2 header and shorter ones have other fields in these places.
    if (InfoSize < InfoSize40)
        return InfoSize == 12 ? TIcoStatus::Unsupported : TIcoStatus::BadData;
    if (BitCount == 0)
        BitCount = std::uint16_t(std::clamp(FallbackBits, 0, 0xFFFF));
    // No depth anywhere: nothing says how the rows are laid out.
    if (BitCount == 0)
        return TIcoStatus::BadData;
    std::fill(std::begin(Palette), std::end(Palette), TRGB{0, 0, 0});
    PaletteCount = 0;
    return TIcoStatus::Ok;
}

int TIcoBitmapHeader::PaletteEntries() const
{
    if (BitCount > 8)
        return 0;
    const std::uint32_t full = 1u << BitCount;
    return ColorsUsed >= 1 && ColorsUsed <= full ? int(ColorsUsed) : int(full);
}

TIcoStatus TIcoBitmapHeader::parsePalette(std::span<const std::uint8_t> Bytes)
{
    const int n = PaletteEntries();
    TIEByteReader r(Bytes);
    const auto bytes = r.bytes(std::size_t(n) * 4);
    if (!r.ok())
        return TIcoStatus::Truncated;
    for (int i = 0; i < n; ++i)
        Palette[i] = TRGB{bytes[std::size_t(i) * 4], bytes[std::size_t(i) * 4 + 1], bytes[std::size_t(i) * 4 + 2]};
    PaletteCount = n;
    return TIcoStatus::Ok;
}

TIcoStatus TIcoBitmapHeader::validate(std::int64_t MaxPixels) const
{
    if (Width <= 0 || ImageHeight() <= 0)
        return TIcoStatus::BadData;
    switch (BitCount) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return TIcoStatus::Unsupported;
    }
    if (Compression != 0)
        return TIcoStatus::Unsupported;
    if (std::int64_t(Width) * ImageHeight() > MaxPixels)
        return TIcoStatus::TooLarge;
    return TIcoStatus::Ok;
}

void TIcoBitmapHeader::serialize(std::vector<std::uint8_t>& Out) const
{
    TIEByteWriter w(Out);
    w.u32le(InfoSize40);
    w.u32le(std::uint32_t(Width));
    w.u32le(Height);
    w.u16le(Planes);
    w.u16le(BitCount);
    w.u32le(Compression);
    w.u32le(ImageSize);
    w.u32le(std::uint32_t(XPelsPerMeter));
    w.u32le(std::uint32_t(YPelsPerMeter));
    w.u32le(ColorsUsed);
    w.u32le(ColorsImportant);
    for (int i = 0; i < PaletteCount; ++i) {
        w.u8(Palette[i].b);
        w.u8(Palette[i].g);
        w.u8(Palette[i].r);
        w.u8(0);
    }
}

// --- reading --------------------------------------------------------------------------------

namespace {

class TIcoReader {
public:
    TIcoReader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               const TIcoReadOptions& Options, bool Cursor)
        : s(Stream), bmp(Bitmap), par(Params), prog(Progress), opt(Options), cursor(Cursor)
    {
    }

    TIcoStatus Run(std::unique_ptr<TIEMask>& AlphaMask);

private:
    TIcoStatus ReadDirectory(TIcoEntry& Entry);
    TIcoStatus ReadImage(const TIcoEntry& Entry, std::unique_ptr<TIEMask>& AlphaMask);
    TIcoStatus ReadPng(std::int64_t Region);
    void FillParams();
    TIEPixelFormat ChooseFormat() const;
    TIcoStatus Decode(std::int64_t Region, std::unique_ptr<TIEMask>& AlphaMask);
    TIcoStatus ApplyAndMask(const std::vector<std::uint8_t>& And, TIEMask* Mask, bool AllAlphaZero);
    TRGB Background() const { return cursor ? par.CUR_Background : par.ICO_Background; }

    TStream& s;
    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    const TIcoReadOptions& opt;
    const bool cursor;
    std::int64_t start = 0, bytes = 0; // the icon's first byte, and the bytes from there
    int count = 1;
    std::uint16_t fileType = icoIcon;
    bool resource = false;
    TIcoBitmapHeader h;
    int w = 0, ht = 0;
    bool invert1 = false;    // a 1-bit palette of white, then black
    bool blackWhite = false; // ie1g bits that are black and white, not the indices of other colours
};

TIcoStatus TIcoReader::ReadDirectory(TIcoEntry& Entry)
{
    std::array<std::uint8_t, TIcoHeader::Size> head{};
    if (!s.ReadBuffer(head.data(), std::int64_t(head.size())))
        return TIcoStatus::Truncated;
    TIcoHeader header;
    if (TIcoStatus st = header.parse(head); st != TIcoStatus::Ok)
        return st;
    if (TIcoStatus st = header.validate(bytes); st != TIcoStatus::Ok)
        return st;
    fileType = header.Type;
    count = header.Count;
    const int index = cursor ? par.CUR_ImageIndex() : par.ICO_ImageIndex();
    if (index < 0 || index >= count)
        return TIcoStatus::BadData;
    // validate checked that the whole directory is in the stream.
    std::vector<std::uint8_t> dir(std::size_t(count) * TIcoEntry::Size);
    if (!s.ReadBuffer(dir.data(), std::int64_t(dir.size())))
        return TIcoStatus::Truncated;
    std::vector<TIcoEntry> entries(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        TIcoEntry& e = entries[std::size_t(i)];
        if (TIcoStatus st = e.parse(std::span(dir).subspan(std::size_t(i) * TIcoEntry::Size, TIcoEntry::Size));
            st != TIcoStatus::Ok)
            return st;
        if (TIcoStatus st = e.validate(header, bytes); st != TIcoStatus::Ok)
            return st;
    }
    par.SetImageCount(count);
    if (!cursor) {
        // The record describes every image of the file; an entry without any
        // depth is taken as true colour.
        par.ICO_Sizes.Clear();
        par.ICO_BitCount.Clear();
        for (int i = count - 1; i >= 0; --i) {
            const TIcoEntry& e = entries[std::size_t(i)];
            par.ICO_Sizes[i] = TIOICOSize{e.PixelWidth(), e.PixelHeight()};
            const int bits = fileType == icoIcon ? e.Bits() : IcoBitsOfColorCount(e.ColorCount);
            par.ICO_BitCount[i] = bits ? bits : 24;
        }
    }
    Entry = entries[std::size_t(index)];
    return TIcoStatus::Ok;
}

TIcoStatus TIcoReader::Run(std::unique_ptr<TIEMask>& AlphaMask)
{
    start = s.Position();
    bytes = std::max<std::int64_t>(0, s.Size() - start);
    TIcoEntry entry;
    if (par.IsResource) {
        // No directory: the bitmap (after a cursor's hot spot) is the image.
        resource = true;
        fileType = cursor ? icoCursor : icoIcon;
        std::int64_t pre = 0;
        if (cursor) {
            std::uint8_t spot[4];
            if (!s.ReadBuffer(spot, 4))
                return TIcoStatus::Truncated;
            TIEByteReader r(spot);
            entry.Planes = r.u16le();
            entry.BitCount = r.u16le();
            pre = 4;
        }
        entry.ImageOffset = std::uint32_t(pre);
        entry.BytesInRes = std::uint32_t(std::min<std::int64_t>(bytes - pre, UINT32_MAX));
        par.SetImageIndex(0);
        par.SetImageCount(1);
    } else {
        std::uint8_t sig[2] = {};
        const bool two = s.ReadBuffer(sig, 2);
        s.Seek(start, soBeginning);
        if (!cursor && two && sig[0] == 'B' && sig[1] == 'M') {
            // A bitmap file under an icon's name; the BMP codec reports its
            // own failures.
            TBmpReadOptions o;
            o.BlockSize = bytes;
            o.IgnoreAlpha = opt.IgnoreAlpha;
            o.ParamsOnly = opt.ParamsOnly;
            ReadBmpStream(s, bmp, par, prog, AlphaMask, o);
            return TIcoStatus::Ok;
        }
        if (TIcoStatus st = ReadDirectory(entry); st != TIcoStatus::Ok)
            return st;
    }
    if (cursor) {
        const bool spot = fileType == icoCursor;
        par.CUR_XHotSpot = spot ? entry.Planes : 0;
        par.CUR_YHotSpot = spot ? entry.BitCount : 0;
    }
    return ReadImage(entry, AlphaMask);
}

TIcoStatus TIcoReader::ReadPng(std::int64_t Region)
{
    const int images = count;
    TPngReadOptions o;
    o.ParamsOnly = opt.ParamsOnly;
    o.BlockSize = Region;
    ReadPngStream(s, bmp, par, prog, o);
    // The PNG codec counts its own file.
    par.SetImageCount(images);
    if (!cursor)
        par.ICO_Format = ieifPNG;
    if (resource && !cursor) {
        par.ICO_Sizes[0] = TIOICOSize{par.Width(), par.Height()};
        par.ICO_BitCount[0] = par.BitsPerSample * par.SamplesPerPixel;
    }
    // A failure is on the abort flag already.
    return TIcoStatus::Ok;
}

TIcoStatus TIcoReader::ReadImage(const TIcoEntry& Entry, std::unique_ptr<TIEMask>& AlphaMask)
{
    const std::int64_t region = bytes - std::int64_t(Entry.ImageOffset);
    if (region <= 0)
        return TIcoStatus::Truncated;
    s.Seek(start + Entry.ImageOffset, soBeginning);
    std::array<std::uint8_t, TIcoBitmapHeader::ReadSize> info{};
    const std::int64_t got = std::max<std::int64_t>(0, s.Read(info.data(), std::min<std::int64_t>(region, info.size())));
    if (IsPngSignature(std::span(info).first(std::size_t(got)))) {
        s.Seek(start + Entry.ImageOffset, soBeginning);
        return ReadPng(region);
    }
    if (got < std::int64_t(info.size()))
        return TIcoStatus::Truncated;

    // The depth when the bitmap leaves it 0: the entry's (a cursor entry's
    // bit count field is its hot spot, so only its colour count counts).
    const int fallback = fileType == icoIcon ? Entry.Bits() : IcoBitsOfColorCount(Entry.ColorCount);
    if (TIcoStatus st = h.parse(info, fallback); st != TIcoStatus::Ok)
        return st;
    if (std::int64_t(h.InfoSize) > region)
        return TIcoStatus::Truncated;
    if (h.PaletteEntries() > 0) {
        std::array<std::uint8_t, 256 * 4> pal{};
        const std::size_t n = std::size_t(h.PaletteEntries()) * 4;
        s.Seek(start + Entry.ImageOffset + h.InfoSize, soBeginning);
        if (h.TablesEnd() > region || !s.ReadBuffer(pal.data(), std::int64_t(n)))
            return TIcoStatus::Truncated;
        if (TIcoStatus st = h.parsePalette(std::span(pal).first(n)); st != TIcoStatus::Ok)
            return st;
    }
    w = h.ImageWidth();
    ht = h.ImageHeight();
    if (w <= 0 || ht <= 0)
        return TIcoStatus::BadData;
    FillParams();
    if (opt.ParamsOnly)
        return TIcoStatus::Ok;

    if (TIcoStatus st = h.validate(IEGlobalSettings().MaxImagePixels); st != TIcoStatus::Ok)
        return st;
    s.Seek(start + Entry.ImageOffset + h.TablesEnd(), soBeginning);
    return Decode(region - h.TablesEnd(), AlphaMask);
}

// Every field of the record a bitmap image sets, in one place.
void TIcoReader::FillParams()
{
    par.SetWidth(w);
    par.SetHeight(ht);
    par.OriginalWidth = w;
    par.OriginalHeight = ht;
    par.UpdateDpi(h.XPelsPerMeter * 2.54 / 100, h.YPelsPerMeter * 2.54 / 100);
    par.BitsPerSample = h.BitsPerSample();
    par.SamplesPerPixel = h.SamplesPerPixel();
    par.FreeColorMap();
    if (h.PaletteCount > 0)
        par.InitColorMap(h.PaletteCount, h.Palette);
    if (!cursor) {
        par.ICO_Format = ieifICO;
        if (resource) {
            par.ICO_Sizes.Clear();
            par.ICO_BitCount.Clear();
            par.ICO_Sizes[0] = TIOICOSize{w, ht};
            par.ICO_BitCount[0] = h.BitCount;
        }
    }
}

TIEPixelFormat TIcoReader::ChooseFormat() const
{
    const bool native = par.NativePixelFormat;
    switch (h.BitCount) {
    case 1: {
        const TRGB black{0, 0, 0}, white{255, 255, 255};
        const bool bw = h.Palette[0] == black && h.Palette[1] == white;
        const bool wb = h.Palette[0] == white && h.Palette[1] == black;
        return bw || wb || native ? ie1g : ie24RGB;
    }
    case 4:
    case 8:
        return native ? ie8p : ie24RGB;
    default:
        return ie24RGB;
    }
}

TIcoStatus TIcoReader::Decode(std::int64_t Region, std::unique_ptr<TIEMask>& AlphaMask)
{
    const std::int64_t stride = h.ColorStride(), maskStride = h.MaskStride();
    const auto colors = checked_mul(stride, ht), masks = checked_mul(maskStride, ht);
    if (!colors || !masks)
        return TIcoStatus::TooLarge;
    const std::int64_t colorBytes = *colors, maskBytes = *masks;
    if (colorBytes > Region)
        return TIcoStatus::Truncated;
    const bool maskThere = maskBytes <= Region - colorBytes;

    const TIEPixelFormat pf = ChooseFormat();
    if (!bmp.Allocate(w, ht, pf))
        return TIcoStatus::OutOfMemory;
    if (pf == ie8p) {
        for (int i = 0; i < 256; ++i)
            bmp.SetPalette(i, h.Palette[i]);
        bmp.SetPaletteUsed(1 << h.BitCount);
    }
    std::unique_ptr<TIEMask> mask;
    if (!opt.IgnoreAlpha) {
        mask = std::make_unique<TIEMask>();
        if (!mask->AllocateBits(w, ht, 8))
            return TIcoStatus::OutOfMemory;
        if (h.BitCount != 32)
            for (int y = 0; y < ht; ++y)
                std::memset(mask->Scanline(y), 255, std::size_t(w));
    }
    invert1 = pf == ie1g && h.Palette[0] == TRGB{255, 255, 255} && h.Palette[1] == TRGB{0, 0, 0};
    blackWhite = pf == ie1g && (invert1 || (h.Palette[0] == TRGB{0, 0, 0} && h.Palette[1] == TRGB{255, 255, 255}));
    const TRGB* pal = h.Palette;

    // Rows come through a small buffer a few at a time; memory stays small
    // however large the image.
    const std::int64_t chunkRows = std::clamp<std::int64_t>((256 << 10) / stride, 1, ht);
    std::vector<std::uint8_t> chunk(std::size_t(stride * chunkRows));
    prog.per1 = 100.0 / ht;
    bool allAlphaZero = true;
    for (int r = 0; r < ht; ++r) {
        if (!IEProgressUnits(prog, r))
            return TIcoStatus::Cancelled;
        const std::int64_t inChunk = r % chunkRows;
        if (inChunk == 0 && !s.ReadBuffer(chunk.data(), stride * std::min<std::int64_t>(chunkRows, ht - r)))
            return TIcoStatus::Truncated;
        const std::uint8_t* p = chunk.data() + inChunk * stride;
        const int y = ht - 1 - r;
        std::uint8_t* d = bmp.Scanline(y);
        switch (h.BitCount) {
        case 1:
        case 4:
        case 8:
            BmpIndexedRow(p, h.BitCount, w, pf, pal, invert1, d);
            break;
        case 16:
            // 5-5-5, each channel widened so that its top value is 255.
            for (int x = 0; x < w; ++x) {
                const unsigned v = unsigned(p[2 * x] | p[2 * x + 1] << 8);
                const unsigned c[3] = {v & 31, (v >> 5) & 31, (v >> 10) & 31};
                for (int k = 0; k < 3; ++k)
                    d[3 * x + k] = std::uint8_t(c[k] << 3 | c[k] >> 2);
            }
            break;
        case 24:
            std::memcpy(d, p, std::size_t(w) * 3);
            break;
        default: { // 32
            std::uint8_t* m = mask ? mask->Scanline(y) : nullptr;
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* q = p + 4 * std::ptrdiff_t(x);
                std::memcpy(d + 3 * std::ptrdiff_t(x), q, 3);
                allAlphaZero = allAlphaZero && q[3] == 0;
                if (m)
                    m[x] = q[3];
            }
            break;
        }
        }
    }

    // The AND mask: the colour of 1, 4 and 8-bit images, the transparency of
    // all but 32-bit images with alpha of their own.
    const bool use32Mask = h.BitCount == 32 && allAlphaZero;
    if (maskThere && (h.BitCount <= 8 || (mask && (h.BitCount != 32 || use32Mask)))) {
        std::vector<std::uint8_t> andMask(static_cast<std::size_t>(maskBytes));
        if (!s.ReadBuffer(andMask.data(), maskBytes))
            return TIcoStatus::Truncated;
        if (TIcoStatus st = ApplyAndMask(andMask, mask.get(), allAlphaZero); st != TIcoStatus::Ok)
            return st;
    } else if (mask && use32Mask) {
        // Alpha bytes all 0 and no mask: padding, not transparency.
        for (int y = 0; y < ht; ++y)
            std::memset(mask->Scanline(y), 255, std::size_t(w));
    }

    if (mask) {
        mask->SyncRect();
        if (!mask->Full())
            AlphaMask = std::move(mask);
    }
    return TIcoStatus::Ok;
}

TIcoStatus TIcoReader::ApplyAndMask(const std::vector<std::uint8_t>& And, TIEMask* Mask, bool AllAlphaZero)
{
    const std::int64_t maskStride = h.MaskStride();
    const TIEPixelFormat pf = bmp.PixelFormat();
    const TRGB bg = Background();
    const bool bgWhite = bg == TRGB{255, 255, 255};
    for (int r = 0; r < ht; ++r) {
        const std::uint8_t* a = And.data() + r * maskStride;
        const int y = ht - 1 - r;
        std::uint8_t* d = bmp.Scanline(y);
        std::uint8_t* m = Mask ? Mask->Scanline(y) : nullptr;
        if (h.BitCount == 32) {
            // Only reached when every alpha byte was 0: the mask says it all.
            if (m && AllAlphaZero)
                for (int x = 0; x < w; ++x)
                    m[x] = IEGetBit(a, x) ? 0 : 255;
            continue;
        }
        for (int x = 0; x < w; ++x) {
            if (!IEGetBit(a, x))
                continue;
            if (m)
                m[x] = 0;
            if (h.BitCount > 8)
                continue;
            if (pf == ie1g && blackWhite) {
                // The stored colour bit: set for the screen inverted, clear
                // for the screen itself.
                const bool stored = IEGetBit(d, x) != invert1;
                IESetBit(d, x, bgWhite ? !stored : stored);
            } else if (pf == ie24RGB) {
                std::memcpy(d + 3 * std::ptrdiff_t(x), &bg, 3);
            }
        }
    }
    return TIcoStatus::Ok;
}

TIcoStatus RunReader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                     std::unique_ptr<TIEMask>& AlphaMask, const TIcoReadOptions& Options, bool Cursor)
{
    AlphaMask.reset();
    TIcoStatus st = TIcoStatus::Ok;
    try {
        TIcoReader reader(Stream, Bitmap, Params, Progress, Options, Cursor);
        st = reader.Run(AlphaMask);
    } catch (const std::bad_alloc&) {
        st = TIcoStatus::OutOfMemory;
    }
    if (st != TIcoStatus::Ok || Aborted(Progress))
        AlphaMask.reset();
    return st;
}

} // namespace

void ReadIcoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TIcoReadOptions& Options)
{
    AbortIfFailed(Progress, RunReader(Stream, Bitmap, Params, Progress, AlphaMask, Options, false));
}

void ReadCurStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TIcoReadOptions& Options)
{
    AbortIfFailed(Progress, RunReader(Stream, Bitmap, Params, Progress, AlphaMask, Options, true));
}

// --- writing -------------------------------------------------------------------------------

namespace {

// The source of the images an icon is made of, at any size: the source
// itself at its own size; smaller, from the smallest of its box-filtered
// halvings that is still at least the size asked for, resampled with the
// global filter; larger, resampled from the source. 1-bit sources take the
// nearest pixel, as their pixels cannot be mixed.
class TIcoScaler {
public:
    explicit TIcoScaler(TIEBitmap& Source) : fSource(Source) {}

    // The image at W x H, valid until the next call; nullptr when the
    // memory cannot be had.
    TIEBitmap* At(int W, int H);

private:
    // Level k + 1 from level k (the source for k = -1); false without memory.
    bool Halve(TIEBitmap& From, TIEBitmap& To);

    TIEBitmap& fSource;
    std::vector<std::unique_ptr<TIEBitmap>> fLevels;
    TIEBitmap fOut;
};

bool TIcoScaler::Halve(TIEBitmap& From, TIEBitmap& To)
{
    const int w = From.Width() / 2, h = From.Height() / 2;
    if (!To.Allocate(w, h, ie24RGB))
        return false;
    TIEBitmap* fromAlpha = IEWritableAlpha(From);
    TIEBitmap* toAlpha = nullptr;
    if (fromAlpha) {
        toAlpha = To.AlphaChannel();
        if (!toAlpha || toAlpha->Width() != w)
            return false;
    }
    // Two rows of a source at once: GetRow keeps both valid in every
    // storage location.
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* r0 = From.GetRow(2 * y);
        const std::uint8_t* r1 = From.GetRow(2 * y + 1);
        std::uint8_t* d = To.Scanline(y);
        if (!fromAlpha) {
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* a = r0 + 6 * std::ptrdiff_t(x);
                const std::uint8_t* b = r1 + 6 * std::ptrdiff_t(x);
                for (int c = 0; c < 3; ++c)
                    d[3 * x + c] = std::uint8_t((a[c] + a[c + 3] + b[c] + b[c + 3] + 2) >> 2);
            }
        } else {
            // Colours weighted by their alpha: an invisible pixel's colour
            // must not darken the edge of a visible one.
            const std::uint8_t* a0 = fromAlpha->GetRow(2 * y);
            const std::uint8_t* a1 = fromAlpha->GetRow(2 * y + 1);
            std::uint8_t* da = toAlpha->Scanline(y);
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* px[4] = {r0 + 6 * std::ptrdiff_t(x), r0 + 6 * std::ptrdiff_t(x) + 3,
                                             r1 + 6 * std::ptrdiff_t(x), r1 + 6 * std::ptrdiff_t(x) + 3};
                const int al[4] = {a0[2 * x], a0[2 * x + 1], a1[2 * x], a1[2 * x + 1]};
                const int sum = al[0] + al[1] + al[2] + al[3];
                for (int c = 0; c < 3; ++c) {
                    if (sum == 0) {
                        d[3 * x + c] = std::uint8_t((px[0][c] + px[1][c] + px[2][c] + px[3][c] + 2) >> 2);
                    } else {
                        const int v = px[0][c] * al[0] + px[1][c] * al[1] + px[2][c] * al[2] + px[3][c] * al[3];
                        d[3 * x + c] = std::uint8_t((v + sum / 2) / sum);
                    }
                }
                da[x] = std::uint8_t((sum + 2) >> 2);
            }
            fromAlpha->FreeRow(2 * y);
            fromAlpha->FreeRow(2 * y + 1);
        }
        From.FreeRow(2 * y);
        From.FreeRow(2 * y + 1);
    }
    if (toAlpha)
        toAlpha->SyncFull();
    return true;
}

TIEBitmap* TIcoScaler::At(int W, int H)
{
    if (W == fSource.Width() && H == fSource.Height())
        return &fSource;
    if (fSource.PixelFormat() != ie24RGB) {
        fOut.ResampleFrom(fSource, W, H, rfNone);
        return fOut.Width() == W && fOut.Height() == H ? &fOut : nullptr;
    }
    TIEBitmap* base = &fSource;
    for (std::size_t k = 0;; ++k) {
        if (base->Width() / 2 < W || base->Height() / 2 < H)
            break;
        if (k == fLevels.size()) {
            auto next = std::make_unique<TIEBitmap>();
            if (!Halve(*base, *next))
                return nullptr;
            fLevels.push_back(std::move(next));
        }
        base = fLevels[k].get();
    }
    if (base->Width() == W && base->Height() == H)
        return base;
    fOut.ResampleFrom(*base, W, H, IEGlobalSettings().DefaultResampleFilter);
    return fOut.Width() == W && fOut.Height() == H ? &fOut : nullptr;
}

// The depth of an entry from its ICO_BitCount value.
int EntryBits(int BitCount, const TIOParams& Params)
{
    switch (BitCount) {
    case 0: return IcoDepthOfRecord(Params.BitsPerSample, Params.SamplesPerPixel);
    case 1: case 4: case 8: case 32: return BitCount;
    default: return 24; // 24, 15 (counted as 24) and anything else
    }
}

class TIcoWriter {
public:
    TIcoWriter(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, std::span<const int> BitCounts,
               std::span<const TIOICOSize> Sizes, TProgressRec& Progress)
        : bmp(Bitmap), par(Params), bits(BitCounts), sizes(Sizes), prog(Progress), sink(Stream)
    {
    }

    TIcoStatus Run();

private:
    TIcoStatus WritePng(TIEBitmap& Image, int Bits, int& Written);

    TIEBitmap& bmp;
    TIOParams& par;
    std::span<const int> bits;
    std::span<const TIOICOSize> sizes;
    TProgressRec& prog;
    TIcoSink sink;
};

TIcoStatus TIcoWriter::WritePng(TIEBitmap& Image, int Bits, int& Written)
{
    sink.Flush();
    if (sink.Status() != TIcoStatus::Ok)
        return sink.Status();
    TIOParams png;
    png.Assign(par);
    IcoSetRecordDepth(png, Bits);
    bool failed = false;
    TProgressRec local;
    local.Aborting = &failed;
    WritePngStream(sink.Stream(), Image, png, local);
    sink.Resync();
    if (failed)
        return TIcoStatus::WriteFailed;
    // What the PNG codec could store of the depth asked for.
    Written = IcoDepthOfRecord(png.BitsPerSample, png.SamplesPerPixel);
    return sink.Status();
}

TIcoStatus TIcoWriter::Run()
{
    const std::size_t n = sizes.size();
    if (n == 0 || n > std::size_t(TIcoHeader::MaxEntries) || bits.size() != n || bmp.IsEmpty())
        return TIcoStatus::BadData;
    for (const TIOICOSize& sz : sizes) {
        if (sz.cx <= 0 || sz.cy <= 0)
            return TIcoStatus::BadData;
        if (std::int64_t(sz.cx) * sz.cy > IEGlobalSettings().MaxImagePixels)
            return TIcoStatus::TooLarge;
    }

    // The dispatch hands an ie32RGB image over as ie24RGB with its alpha,
    // whose record then says whether it is written at 32 bits.
    IcoFixDepth(bmp, par, false);
    par.FreeColorMap();
    // Other formats than these are resampled and written from a 24-bit copy
    // that keeps the alpha (the dispatch has made that copy already).
    TIEBitmap copy;
    TIEBitmap* source = &bmp;
    if (bmp.PixelFormat() != ie1g && bmp.PixelFormat() != ie24RGB) {
        copy.Assign(bmp);
        copy.SetPixelFormat(ie24RGB);
        if (copy.PixelFormat() != ie24RGB || copy.Width() != bmp.Width())
            return TIcoStatus::OutOfMemory;
        source = &copy;
    }
    TIcoScaler scaler(*source);

    const std::int64_t dirStart = sink.Position();
    IcoBeginDirectory(sink, int(n));
    prog.per1 = 100.0 / double(n);
    std::vector<TIcoEntry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!IEProgressUnits(prog, std::int64_t(i)))
            return TIcoStatus::Cancelled;
        TIEBitmap* image = scaler.At(sizes[i].cx, sizes[i].cy);
        if (!image)
            return TIcoStatus::OutOfMemory;
        int depth = EntryBits(bits[i], par);
        const std::int64_t offset = sink.Position() - dirStart;
        TIcoStatus st;
        if (par.ICO_Format == ieifPNG) {
            st = WritePng(*image, depth, depth);
        } else {
            TIcoBitmapPlan plan;
            plan.Bits = depth;
            plan.ReserveTransparentIndex = true;
            plan.DpiX = par.DpiX();
            plan.DpiY = par.DpiY();
            std::vector<TRGB> palette;
            st = IcoWriteBitmapImage(sink, *image, plan, palette);
            if (st == TIcoStatus::Ok && !palette.empty())
                par.InitColorMap(int(palette.size()), palette.data());
        }
        if (st != TIcoStatus::Ok)
            return st;
        entries.push_back(IcoDirectoryEntry(sizes[i].cx, sizes[i].cy, depth, offset,
                                            sink.Position() - dirStart - offset));
    }
    return IcoFinishDirectory(sink, dirStart, entries);
}

} // namespace

void WriteIcoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, std::span<const int> BitCounts,
                    std::span<const TIOICOSize> Sizes, TProgressRec& Progress)
{
    TIcoStatus st = TIcoStatus::Ok;
    try {
        TIcoWriter writer(Stream, Bitmap, Params, BitCounts, Sizes, Progress);
        st = writer.Run();
    } catch (const std::exception&) {
        // Whatever the conversions or the quantiser raise ends this save,
        // not the caller's work.
        st = TIcoStatus::OutOfMemory;
    }
    AbortIfFailed(Progress, st);
}

void IcoEntriesToWrite(const TIEBitmap& Bitmap, TIOParams& Params, std::vector<TIOICOSize>& Sizes,
                       std::vector<int>& BitCounts)
{
    Sizes.clear();
    BitCounts.clear();
    const TIOParams& p = Params;
    for (int i = 0; i < p.ICO_Sizes.Count() && p.ICO_Sizes[i].cx > 0; ++i) {
        // A size without height is square.
        const TIOICOSize s = p.ICO_Sizes[i];
        Sizes.push_back(TIOICOSize{s.cx, s.cy > 0 ? s.cy : s.cx});
        BitCounts.push_back(p.ICO_BitCount[i]);
    }
    if (Sizes.empty()) {
        // One image as the bitmap is, at the record's depth.
        Params.ICO_Sizes[0] = TIOICOSize{Bitmap.Width(), Bitmap.Height()};
        Params.ICO_BitCount[0] = 0;
        Sizes.push_back(Params.ICO_Sizes[0]);
        BitCounts.push_back(0);
    }
}

// --- the codec's hooks ----------------------------------------------------------------

namespace {

void ReadIco(TIEReadCall& c)
{
    // Header-only reads want no mask.
    TIcoReadOptions o;
    o.IgnoreAlpha = c.ParamsOnly;
    o.ParamsOnly = c.ParamsOnly;
    ReadIcoStream(c.Stream, c.Bitmap, c.Params, c.Progress, c.Mask, o);
}

void ReadCur(TIEReadCall& c)
{
    TIcoReadOptions o;
    o.IgnoreAlpha = c.ParamsOnly;
    o.ParamsOnly = c.ParamsOnly;
    ReadCurStream(c.Stream, c.Bitmap, c.Params, c.Progress, c.Mask, o);
}

void WriteIco(TIEWriteCall& c)
{
    std::vector<TIOICOSize> sizes;
    std::vector<int> bitCounts;
    IcoEntriesToWrite(c.Bitmap, c.Params, sizes, bitCounts);
    WriteIcoStream(c.Stream, c.Bitmap, c.Params, bitCounts, sizes, c.Progress);
}

} // namespace

const TIECodec IcoCodec = {
    .FileType = ioICO,
    .Name = "ICO",
    .Read = &ReadIco,
    .Write = &WriteIco,
    .needs24BitInput = true,
    .maskToAlpha = true,
};

const TIECodec CurCodec = {
    .FileType = ioCUR,
    .Name = "CUR",
    .Read = &ReadCur,
    .maskToAlpha = true,
};
