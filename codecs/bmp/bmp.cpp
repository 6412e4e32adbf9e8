// BMP reader and writer.
//
// Reads bitmaps with or without the 14-byte file header and with any info
// header size: OS/2 1.x (12 bytes, 3-byte palette entries), the 40-byte
// Windows header, the 52 and 56-byte headers that add bit-field masks, OS/2
// 2.x (64 bytes, the extra fields ignored) and the version 4 and 5 headers
// (colour space ignored). Depths 1, 4, 8, 16, 24 and 32 bits; uncompressed,
// RLE8, RLE4 and bit fields. Other compressions (embedded JPEG or PNG, OS/2
// Huffman) and other depths are refused rather than left undecoded, so a
// caller never gets a buffer of garbage that claims to be an image.
//
// Tolerated: a wrong file size (the real stream length wins), palette counts
// above 256 (taken as the full palette), indices beyond the palette (they read
// the zeroed rest of a 256-entry table), a zero mask for one colour channel
// (that channel reads 0), RLE runs and deltas that leave the row or the image
// (clipped), RLE data that ends after the last row without the end-of-bitmap
// escape. Refused: bit fields whose colour masks are all zero or overlap, as
// no writer makes them and they hold no picture one could trust.
//
// The writer stores 1, 4, 8 (uncompressed or RLE), 24 and 32 bits with the
// 12, 40 or 64-byte info header; newer versions are written as 40-byte
// headers, which every reader understands. It never changes the caller's
// buffer: conversions and the merge onto white happen on a copy.
//
// Partial-image policy: uncompressed pixel data shorter than the image is
// refused before anything is allocated (the buffer is left as it was), and so
// is RLE data too short to reach the last row even through deltas. An RLE
// image is allocated black before decoding; an uncompressed one is not
// cleared, as its rows cover every pixel. RLE data that ends early (the
// stream, or an escape cut short) stops the decode without failing: the rows
// decoded so far stay and the rest stay black, as for pixels a delta skips.
// A read cancelled from the progress event keeps the rows decoded so far
// (the others are undefined), sets the abort flag and hands back no alpha
// mask.

#include "codecs/bmp/bmp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "imaging/IEColorConv.h"
#include "imaging/TIEQuantizer.h"

namespace {

// Little-endian reads over a span with a sticky ok(): a read past the end
// answers 0 and clears ok().
class TByteReader {
public:
    explicit TByteReader(std::span<const std::uint8_t> b) : fBytes(b) {}
    bool ok() const { return fOk; }
    std::uint32_t u(int n)
    {
        if (!fOk || std::size_t(n) > fBytes.size() - fPos) {
            fOk = false;
            return 0;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= std::uint32_t(fBytes[fPos + std::size_t(i)]) << (8 * i);
        fPos += std::size_t(n);
        return v;
    }
    std::uint16_t u16() { return std::uint16_t(u(2)); }
    std::uint32_t u32() { return u(4); }
    std::int32_t s32() { return std::int32_t(u(4)); }

private:
    std::span<const std::uint8_t> fBytes;
    std::size_t fPos = 0;
    bool fOk = true;
};

void Put16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v)
{
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

// Length of the run of set bits starting at the lowest set bit.
int MaskShift(std::uint32_t m)
{
    return m ? __builtin_ctz(m) : 0;
}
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

void Fail(TProgressRec& Progress, TBmpStatus Status)
{
    if (Status != TBmpStatus::Ok)
        IEProgressAbort(Progress);
}

bool Step(TProgressRec& Progress, std::int64_t Done)
{
    return IEProgressStep(Progress, int(std::trunc(double(Done) * Progress.per1)));
}

} // namespace

// --- header -------------------------------------------------------------------------

TBmpStatus TBmpHeader::parseFileHeader(std::span<const std::uint8_t> Bytes)
{
    TByteReader r(Bytes);
    Type = r.u16();
    FileSize = r.u32();
    r.u32(); // two reserved words
    PixelOffset = r.u32();
    return r.ok() ? TBmpStatus::Ok : TBmpStatus::Truncated;
}

std::uint32_t TBmpHeader::ReadSize() const
{
    switch (InfoSize) {
    case 12: case 40: case 56: case 64: case 108: case 124:
        return InfoSize;
    default:
        return std::min<std::uint32_t>(InfoSize, 64);
    }
}

TIOBMPVersion TBmpHeader::Version() const
{
    switch (InfoSize) {
    case 12: return ioBMP_BMOS2V1;
    case 40: return ioBMP_BM3;
    case 56: return ioBMP_V3;
    case 64: return ioBMP_BMOS2V2;
    case 108: return ioBMP_V4;
    case 124: return ioBMP_V5;
    default: return ioBMP_BM;
    }
}

TBmpStatus TBmpHeader::parse(std::span<const std::uint8_t> Bytes)
{
    // Below 16 bytes not even the bit count is there (12 is the OS/2 layout).
    if (InfoSize < 16 && InfoSize != 12)
        return TBmpStatus::BadData;
    if (Bytes.size() < ReadSize())
        return TBmpStatus::Truncated;
    // Unknown sizes are read as the 40-byte layout over a zero-filled area.
    std::uint8_t area[124] = {};
    std::memcpy(area, Bytes.data(), std::min<std::size_t>(ReadSize(), sizeof area));
    TByteReader r(area);
    r.u32(); // the size, already known
    if (IsCore()) {
        Width = r.u16();
        Height = r.u16();
        TopDown = false;
        Planes = r.u16();
        BitCount = r.u16();
        return TBmpStatus::Ok;
    }
    Width = r.s32();
    const std::int64_t h = r.s32(); // widened: -INT_MIN must not overflow
    TopDown = h < 0;
    Height = h < 0 ? -h : h;
    Planes = r.u16();
    BitCount = r.u16();
    Compression = r.u32();
    ImageSize = r.u32();
    XPelsPerMeter = r.s32();
    YPelsPerMeter = r.s32();
    ColorsUsed = r.u32();
    ColorsImportant = r.u32();
    // The 52-byte header stops after the blue mask; the rest of the area is 0.
    if (InfoSize == 52 || InfoSize == 56 || InfoSize == 108 || InfoSize == 124)
        for (auto& m : Masks)
            m = r.u32();
    return TBmpStatus::Ok;
}

TBmpStatus TBmpHeader::validate() const
{
    if (Type != 0x4D42)
        return TBmpStatus::BadData;
    if (InfoSize < 16 && InfoSize != 12)
        return TBmpStatus::BadData;
    if (Width < 0 || Height > INT32_MAX)
        return TBmpStatus::BadData;
    if (BitCount > 32)
        return TBmpStatus::BadData;
    switch (BitCount) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return TBmpStatus::Unsupported;
    }
    switch (Compression) {
    case 0: break;
    case 1: if (BitCount != 8) return TBmpStatus::Unsupported; break;
    case 2: if (BitCount != 4) return TBmpStatus::Unsupported; break;
    case 3: if (BitCount != 16 && BitCount != 32) return TBmpStatus::Unsupported; break;
    default: return TBmpStatus::Unsupported;
    }
    if (std::int64_t(Width) * Height > MaxPixels)
        return TBmpStatus::TooLarge;
    return TBmpStatus::Ok;
}

// --- reading ------------------------------------------------------------------------

namespace {

struct TBmpReader {
    TStream& s;
    TIEBitmap& bmp;
    TProgressRec& prog;
    TIOParams& par;
    TBmpReader(TStream& S, TIEBitmap& B, TProgressRec& P, TIOParams& Par) : s(S), bmp(B), prog(P), par(Par) {}
    TBmpHeader h;
    TRGB pal[256] = {};
    int palCount = 0;
    TChannel ch[4]; // red, green, blue, alpha
    bool maskedAlpha = true; // false when the 40-byte bit-fields rule drops alpha
    std::int64_t start = 0;
    std::int64_t size = 0;

    std::int64_t Remaining() { return std::max<std::int64_t>(0, size - s.Position()); }

    // Buffer row of stored row r.
    int Row(std::int64_t r) const { return int(h.TopDown ? r : h.Height - 1 - r); }

    TBmpStatus ReadHeaders(std::int64_t& BlockSize, bool NoFileHeader);
    TBmpStatus DecodeUncompressed(std::unique_ptr<TIEMask>& AlphaMask, bool IgnoreAlpha);
    TBmpStatus DecodeRle(std::int64_t Length);
};

TBmpStatus TBmpReader::ReadHeaders(std::int64_t& BlockSize, bool NoFileHeader)
{
    start = s.Position();
    size = s.Size();
    if (!par.IsResource && !NoFileHeader) {
        std::uint8_t fh[TBmpHeader::FileHeaderSize];
        if (!s.ReadBuffer(fh, sizeof fh))
            return TBmpStatus::Truncated;
        if (h.parseFileHeader(fh) != TBmpStatus::Ok)
            return TBmpStatus::Truncated;
    } else {
        h.FileSize = std::uint32_t(std::clamp<std::int64_t>(size - start, 0, UINT32_MAX));
    }
    if (h.FileSize != 0 && BlockSize < 1)
        BlockSize = h.FileSize;
    if (h.Type != 0x4D42)
        return TBmpStatus::BadData;

    std::uint8_t sz[4];
    if (!s.ReadBuffer(sz, 4))
        return TBmpStatus::Truncated;
    h.InfoSize = std::uint32_t(sz[0] | sz[1] << 8 | sz[2] << 16) | std::uint32_t(sz[3]) << 24;
    if (std::cmp_greater(h.InfoSize, size))
        return TBmpStatus::BadData;
    s.Seek(-4, soCurrent);

    par.FreeColorMap();
    std::vector<std::uint8_t> info(h.ReadSize());
    if (!s.ReadBuffer(info.data(), std::int64_t(info.size())))
        return TBmpStatus::Truncated;
    if (TBmpStatus st = h.parse(info); st != TBmpStatus::Ok)
        return st;
    if (h.InfoSize > h.ReadSize())
        s.Seek(std::int64_t(h.InfoSize - h.ReadSize()), soCurrent);
    par.BMP_Version = h.Version();
    if (TBmpStatus st = h.validate(); st != TBmpStatus::Ok)
        return st;

    par.SetWidth(h.Width);
    par.SetHeight(int(h.Height));
    par.OriginalWidth = h.Width;
    par.OriginalHeight = int(h.Height);
    par.UpdateDpi(h.XPelsPerMeter * 2.54 / 100, h.YPelsPerMeter * 2.54 / 100);

    // Masks.
    std::uint32_t m[4] = {0, 0, 0, 0};
    if (h.Compression == 3) {
        if (h.InfoSize == 56 || h.InfoSize == 108 || h.InfoSize == 124) {
            std::copy(std::begin(h.Masks), std::end(h.Masks), m);
        } else if (h.InfoSize == 52) {
            // The colour masks are the header's last 12 bytes, where the
            // 40-byte header would have them just after it; there is no alpha.
            std::copy(h.Masks, h.Masks + 3, m);
            maskedAlpha = false;
        } else {
            std::uint8_t b[12];
            if (!s.ReadBuffer(b, 12))
                return TBmpStatus::Truncated;
            TByteReader r(b);
            m[0] = r.u32();
            m[1] = r.u32();
            m[2] = r.u32();
            // These headers have no alpha mask: the fourth byte is not alpha.
            maskedAlpha = false;
        }
    } else if (h.BitCount == 16) {
        m[0] = 0x7C00; m[1] = 0x03E0; m[2] = 0x001F;
    } else if (h.BitCount == 32) {
        m[0] = 0xFF0000; m[1] = 0xFF00; m[2] = 0xFF; m[3] = 0xFF000000;
    }
    if (h.Compression == 3) {
        // A 16-bit mask of all ones marks grey words, not a channel.
        const bool grey = h.BitCount == 16 && (m[0] == 0xFFFFFFFF || m[1] == 0xFFFFFFFF || m[2] == 0xFFFFFFFF);
        const std::uint32_t alpha = h.BitCount == 32 && maskedAlpha ? m[3] : 0;
        if (!grey && ((m[0] | m[1] | m[2]) == 0 || (m[0] & m[1]) || (m[0] & m[2]) || (m[1] & m[2]) ||
                      (alpha & (m[0] | m[1] | m[2]))))
            return TBmpStatus::BadData;
    }
    for (int i = 0; i < 4; ++i)
        ch[i] = TChannel(m[i], i == 3);

    // Palette.
    if (h.BitCount <= 8) {
        const int entry = h.IsCore() ? 3 : 4;
        palCount = h.IsCore() || h.ColorsUsed > 256 || h.ColorsUsed == 0 ? 1 << h.BitCount
                                                                           : int(h.ColorsUsed);
        std::vector<std::uint8_t> b(std::size_t(palCount * entry));
        if (!s.ReadBuffer(b.data(), std::int64_t(b.size())))
            return TBmpStatus::Truncated;
        for (int i = 0; i < palCount; ++i)
            pal[i] = TRGB{b[std::size_t(i * entry)], b[std::size_t(i * entry + 1)], b[std::size_t(i * entry + 2)]};
        par.InitColorMap(palCount, pal);
    }

    par.SetImageCount(1);
    if (h.Compression == 0 || h.Compression == 3)
        par.BMP_Compression = ioBMP_UNCOMPRESSED;
    else
        par.BMP_Compression = ioBMP_RLE;
    return TBmpStatus::Ok;
}

TBmpStatus TBmpReader::DecodeUncompressed(std::unique_ptr<TIEMask>& AlphaMask, bool IgnoreAlpha)
{
    const int w = h.Width;
    const std::int64_t stride = h.Stride();
    std::vector<std::uint8_t> row(static_cast<std::size_t>(stride));
    const TIEPixelFormat pf = bmp.PixelFormat();
    std::unique_ptr<TIEMask> mask;
    bool all0 = true, all255 = true;
    if (h.BitCount == 32 && pf == ie24RGB && !IgnoreAlpha && maskedAlpha && ch[3].mask) {
        mask = std::make_unique<TIEMask>();
        if (!mask->AllocateBits(w, int(h.Height), 8))
            return TBmpStatus::OutOfMemory;
    }
    const bool invert1 = palCount == 2 && pal[0] == TRGB{255, 255, 255} && pal[1] == TRGB{0, 0, 0};

    for (std::int64_t r = 0; r < h.Height; ++r) {
        if (!Step(prog, r))
            return TBmpStatus::Cancelled;
        // Each row goes through a small buffer that stays in the cache: the
        // kernel's copy then never meets a page of the image that is not
        // there yet, whose fault costs far more inside a read than here.
        if (!s.ReadBuffer(row.data(), stride))
            return TBmpStatus::Truncated;
        std::uint8_t* d = bmp.Scanline(Row(r));
        const std::uint8_t* p = row.data();
        switch (h.BitCount) {
        case 1:
            if (pf == ie1g) {
                const std::size_t n = std::size_t(std::min<std::int64_t>(stride, bmp.RowLen()));
                for (std::size_t i = 0; i < n; ++i)
                    d[i] = invert1 ? std::uint8_t(~p[i]) : p[i];
            } else {
                auto* o = reinterpret_cast<TRGB*>(d);
                for (int x = 0; x < w; ++x)
                    o[x] = pal[(p[x >> 3] >> (7 - (x & 7))) & 1];
            }
            break;
        case 4:
            for (int x = 0; x < w; ++x) {
                const int idx = (p[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
                if (pf == ie8p)
                    d[x] = std::uint8_t(idx);
                else
                    reinterpret_cast<TRGB*>(d)[x] = pal[idx];
            }
            break;
        case 8:
            if (pf == ie8p)
                std::memcpy(d, p, std::size_t(w));
            else
                for (int x = 0; x < w; ++x)
                    reinterpret_cast<TRGB*>(d)[x] = pal[p[x]];
            break;
        case 16: {
            const bool grey = ch[0].mask == 0xFFFFFFFF || ch[1].mask == 0xFFFFFFFF || ch[2].mask == 0xFFFFFFFF;
            for (int x = 0; x < w; ++x) {
                const std::uint32_t v = std::uint32_t(p[2 * x] | p[2 * x + 1] << 8);
                if (pf == ie16g) {
                    reinterpret_cast<std::uint16_t*>(d)[x] = std::uint16_t(v);
                } else if (grey) {
                    const std::uint8_t g = std::uint8_t(v >> 8);
                    reinterpret_cast<TRGB*>(d)[x] = TRGB{g, g, g};
                } else {
                    reinterpret_cast<TRGB*>(d)[x] = TRGB{ch[2](v), ch[1](v), ch[0](v)};
                }
            }
            break;
        }
        case 24:
            std::memcpy(d, p, std::size_t(w) * 3);
            break;
        case 32: {
            std::uint8_t* mrow = mask ? mask->Scanline(Row(r)) : nullptr;
            for (int x = 0; x < w; ++x) {
                const std::uint32_t v = std::uint32_t(p[4 * x] | p[4 * x + 1] << 8 | p[4 * x + 2] << 16) |
                                        std::uint32_t(p[4 * x + 3]) << 24;
                const std::uint8_t a = ch[3](v);
                if (pf == ie32RGB) {
                    reinterpret_cast<TRGBA*>(d)[x] = TRGBA{ch[2](v), ch[1](v), ch[0](v), a};
                } else {
                    reinterpret_cast<TRGB*>(d)[x] = TRGB{ch[2](v), ch[1](v), ch[0](v)};
                    if (mrow) {
                        mrow[x] = a;
                        all0 = all0 && a == 0;
                        all255 = all255 && a == 255;
                    }
                }
            }
            break;
        }
        default:
            return TBmpStatus::Unsupported;
        }
    }
    // A constant alpha of 0 or 255 is padding, not transparency.
    if (mask && !all0 && !all255) {
        mask->SyncRect();
        AlphaMask = std::move(mask);
    }
    return TBmpStatus::Ok;
}

TBmpStatus TBmpReader::DecodeRle(std::int64_t Length)
{
    std::vector<std::uint8_t> data(static_cast<std::size_t>(Length));
    if (!s.ReadBuffer(data.data(), Length))
        return TBmpStatus::Truncated;
    const bool rle4 = h.Compression == 2;
    const bool native = bmp.PixelFormat() == ie8p;
    const int w = h.Width;
    std::int64_t x = 0, r = 0;
    std::size_t i = 0;
    const std::size_t n = data.size();
    std::uint8_t* d = h.Height > 0 ? bmp.Scanline(Row(0)) : nullptr;

    // Pixels beyond the row, or indices beyond the palette, are dropped.
    auto put = [&](int idx) {
        if (x < w && r < h.Height && idx < palCount) {
            if (native)
                d[x] = std::uint8_t(idx);
            else
                reinterpret_cast<TRGB*>(d)[x] = pal[idx];
        }
        ++x;
    };
    auto nextRows = [&](std::int64_t dy) {
        r += dy;
        if (r < h.Height)
            d = bmp.Scanline(Row(r));
    };

    if (!Step(prog, 0))
        return TBmpStatus::Cancelled;
    // Data that runs out before the last row ends the decode like an
    // end-of-bitmap escape: what was decoded stays.
    while (r < h.Height) {
        if (n - i < 2)
            break;
        const int cnt = data[i], v = data[i + 1];
        i += 2;
        if (cnt > 0) {
            for (int k = 0; k < cnt && x < w; ++k)
                put(rle4 ? ((k & 1) ? v & 15 : v >> 4) : v);
            continue;
        }
        if (v == 0) { // end of line
            x = 0;
            nextRows(1);
            if (r < h.Height && !Step(prog, r))
                return TBmpStatus::Cancelled;
        } else if (v == 1) { // end of bitmap
            break;
        } else if (v == 2) { // delta
            if (n - i < 2)
                break;
            x += data[i];
            const int dy = data[i + 1];
            i += 2;
            if (dy)
                nextRows(dy);
        } else { // literal run
            const std::size_t bytes = rle4 ? std::size_t(v + 1) / 2 : std::size_t(v);
            const std::size_t padded = bytes + (bytes & 1);
            if (n - i < bytes)
                break;
            for (int k = 0; k < v; ++k)
                put(rle4 ? ((k & 1) ? data[i + std::size_t(k / 2)] & 15 : data[i + std::size_t(k / 2)] >> 4)
                         : data[i + std::size_t(k)]);
            i += std::min(padded, n - i);
        }
    }
    return TBmpStatus::Ok;
}

} // namespace

void ReadBmpStream(TStream& Stream, TIEBitmap& Bitmap, std::int64_t BlockSize, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, bool NoFileHeader, bool ParamsOnly,
                   TProgressRec& Progress, TIOParams& Params)
{
    TBmpReader rd(Stream, Bitmap, Progress, Params);
    AlphaMask.reset();
    TBmpStatus st = rd.ReadHeaders(BlockSize, NoFileHeader);
    if (st != TBmpStatus::Ok)
        return Fail(Progress, st);
    const TBmpHeader& h = rd.h;

    if (h.PixelOffset != 0) {
        if (std::cmp_greater(h.PixelOffset, rd.size - rd.start))
            return Fail(Progress, TBmpStatus::Truncated);
        Stream.Seek(rd.start + h.PixelOffset, soBeginning);
    }
    std::int64_t dataLen = h.ImageSize;
    if (BlockSize > 0)
        dataLen = BlockSize - (Stream.Position() - rd.start);
    // The real stream length wins over any length the file claims.
    if (dataLen <= 0 || dataLen > rd.Remaining())
        dataLen = rd.Remaining();

    static constexpr int bps[33] = {0, 1, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 5,
                                    0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 8};
    Params.BitsPerSample = bps[h.BitCount];
    Params.SamplesPerPixel = h.BitCount == 16 || h.BitCount == 24 ? 3 : h.BitCount == 32 ? 4 : 1;
    if (ParamsOnly || h.Width == 0 || h.Height == 0)
        return;

    const bool native = Params.NativePixelFormat;
    TIEPixelFormat pf = ie24RGB;
    switch (h.BitCount) {
    case 1: {
        const bool bw = rd.palCount == 2 && rd.pal[0] == TRGB{0, 0, 0} && rd.pal[1] == TRGB{255, 255, 255};
        const bool wb = rd.palCount == 2 && rd.pal[0] == TRGB{255, 255, 255} && rd.pal[1] == TRGB{0, 0, 0};
        pf = bw || wb || native ? ie1g : ie24RGB;
        break;
    }
    case 4: case 8:
        pf = native ? ie8p : ie24RGB;
        break;
    case 16:
        pf = native && rd.ch[0].mask == 0xFFFFFFFF && rd.ch[1].mask == 0xFFFFFFFF &&
                     rd.ch[2].mask == 0xFFFFFFFF ? ie16g : ie24RGB;
        break;
    case 32:
        pf = native && rd.maskedAlpha ? ie32RGB : ie24RGB;
        break;
    default:
        break;
    }
    // Sizes are checked against the bytes that are really there before the
    // buffer is allocated: uncompressed rows need their full length, and RLE
    // can skip at most 255 rows with one four-byte delta.
    if (h.Compression == 1 || h.Compression == 2) {
        if (h.Height > dataLen * 64 + 1)
            return Fail(Progress, TBmpStatus::Truncated);
    } else if (h.Stride() * h.Height > rd.Remaining()) {
        return Fail(Progress, TBmpStatus::Truncated);
    }
    // RLE may skip pixels, which stay black; uncompressed rows cover every
    // pixel, so the buffer is not cleared first (a new block is zeroed anyway).
    const bool rleData = h.Compression == 1 || h.Compression == 2;
    if (!Bitmap.Allocate(h.Width, int(h.Height), pf, rleData ? 0 : -1))
        return Fail(Progress, TBmpStatus::OutOfMemory);
    if (pf == ie8p) {
        for (int i = 0; i < 256; ++i)
            Bitmap.SetPalette(i, rd.pal[i]);
        Bitmap.SetPaletteUsed(h.BitCount == 4 ? 16 : 256);
    }
    if (pf == ie32RGB)
        Bitmap.SetAlphaLocation(iaRGBA);
    Progress.per1 = 100.0 / double(h.Height);

    if (h.Compression == 1 || h.Compression == 2)
        st = rd.DecodeRle(dataLen);
    else
        st = rd.DecodeUncompressed(AlphaMask, IgnoreAlpha);
    if (st != TBmpStatus::Ok) {
        AlphaMask.reset();
        Fail(Progress, st);
    }
}

// --- writing ------------------------------------------------------------------------

namespace {

// Run-length encodes one row of indices (one per byte) and appends it.
void RleRow(const std::uint8_t* px, int w, bool rle4, std::vector<std::uint8_t>& out)
{
    std::vector<std::uint8_t> lit;
    auto flush = [&] {
        std::size_t k = 0;
        while (k < lit.size()) {
            const std::size_t n = std::min<std::size_t>(255, lit.size() - k);
            const std::uint8_t* q = lit.data() + k;
            if (n == 1) {
                out.insert(out.end(), {1, std::uint8_t(rle4 ? q[0] * 16 : q[0])});
            } else if (n == 2) {
                if (rle4)
                    out.insert(out.end(), {2, std::uint8_t(q[0] * 16 + q[1])});
                else
                    out.insert(out.end(), {1, q[0], 1, q[1]});
            } else {
                out.insert(out.end(), {0, std::uint8_t(n)});
                std::size_t bytes = 0;
                if (rle4) {
                    for (std::size_t j = 0; j < n; j += 2, ++bytes)
                        out.push_back(std::uint8_t(q[j] << 4 | (j + 1 < n ? q[j + 1] : 0)));
                } else {
                    out.insert(out.end(), q, q + n);
                    bytes = n;
                }
                if (bytes & 1)
                    out.push_back(0);
            }
            k += n;
        }
        lit.clear();
    };
    int x = 0;
    while (x < w) {
        if (x + 1 < w && px[x] == px[x + 1]) {
            flush();
            int n = 1;
            while (x + n < w && n < 255 && px[x + n] == px[x])
                ++n;
            out.insert(out.end(), {std::uint8_t(n), std::uint8_t(rle4 ? px[x] * 17 : px[x])});
            x += n;
        } else {
            lit.push_back(px[x++]);
            if (lit.size() > 255)
                flush();
        }
    }
    flush();
    out.insert(out.end(), {0, 0});
}

// Collects rows into blocks of about a megabyte: one system call per row
// would cost the kernel a partial-page write per row, and more than the rows'
// own copy.
struct TBmpWriter {
    static constexpr std::size_t BlockSize = std::size_t(1) << 20;
    TStream& s;
    TProgressRec& prog;
    bool failed = false;
    std::vector<std::uint8_t> block{};
    void Put(const void* p, std::size_t n)
    {
        if (failed)
            return;
        if (block.size() + n > BlockSize)
            Flush();
        if (n >= BlockSize) {
            failed = !s.WriteBuffer(p, std::int64_t(n));
            return;
        }
        const auto* b = static_cast<const std::uint8_t*>(p);
        block.insert(block.end(), b, b + n);
    }
    // Writes out what is collected; the stream's position is then exact.
    void Flush()
    {
        if (!failed && !block.empty() && !s.WriteBuffer(block.data(), std::int64_t(block.size())))
            failed = true;
        block.clear();
    }
};

// A copy of Source in ie24RGB, merged onto white when Merge says so.
std::unique_ptr<TIEBitmap> Copy24(TIEBitmap& Source, bool Merge)
{
    auto t = std::make_unique<TIEBitmap>();
    t->Assign(Source);
    TIEBitmap* alpha = Source.AlphaChannelOpt();
    t->RemoveAlphaChannel();
    if (t->PixelFormat() != ie24RGB)
        t->SetPixelFormat(ie24RGB);
    if (Merge && alpha && alpha->Width() == t->Width() && alpha->Height() == t->Height()) {
        for (int y = 0; y < t->Height(); ++y) {
            auto* d = reinterpret_cast<TRGB*>(t->Scanline(y));
            const std::uint8_t* a = alpha->Scanline(y);
            for (int x = 0; x < t->Width(); ++x) {
                auto mix = [&](std::uint8_t c) { return std::uint8_t((c * a[x] + 255 * (255 - a[x]) + 127) / 255); };
                d[x] = TRGB{mix(d[x].b), mix(d[x].g), mix(d[x].r)};
            }
        }
    }
    return t;
}

} // namespace

void WriteBmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool HandleTransparency)
{
    const int w = Bitmap.Width(), hgt = Bitmap.Height();
    if (w <= 0 || hgt <= 0 || (Params.BMP_Version == ioBMP_BMOS2V1 && (w > 0xFFFF || hgt > 0xFFFF)))
        return Fail(Progress, TBmpStatus::BadData);
    const bool hasAlpha = Bitmap.AlphaChannelOpt() != nullptr;
    // Without transparency handling the picture is flattened onto white.
    const bool merge = hasAlpha && !HandleTransparency;

    int bits = 24;
    if (Params.BitsPerSample == 1 || Params.BitsPerSample == 4)
        bits = Params.BitsPerSample;
    else if (Params.SamplesPerPixel == 1)
        bits = 8;
    else if (hasAlpha && !merge)
        bits = 32;

    const bool core = Params.BMP_Version == ioBMP_BMOS2V1;
    const bool rle = !core && Params.BMP_Compression == ioBMP_RLE && (bits == 4 || bits == 8);
    const std::uint32_t infoSize = core ? 12 : Params.BMP_Version == ioBMP_BMOS2V2 ? 64 : 40;
    const std::int64_t start = Stream.Position();
    TBmpWriter wr{Stream, Progress};

    std::uint8_t fh[14] = {'B', 'M'};
    std::uint8_t info[64] = {};
    Put32(info, infoSize);
    if (core) {
        Put16(info + 4, std::uint32_t(w));
        Put16(info + 6, std::uint32_t(hgt));
        Put16(info + 8, 1);
    } else {
        Put32(info + 4, std::uint32_t(w));
        Put32(info + 8, std::uint32_t(hgt));
        Put16(info + 12, 1);
        Put32(info + 16, rle ? (bits == 4 ? 2 : 1) : 0);
        Put32(info + 24, std::uint32_t(std::lround(Params.DpiX() / 2.54 * 100)));
        Put32(info + 28, std::uint32_t(std::lround(Params.DpiY() / 2.54 * 100)));
        if (bits <= 8) {
            Put32(info + 32, 1u << bits);
            Put32(info + 36, 1u << bits);
        }
    }
    wr.Put(fh, sizeof fh);
    wr.Put(info, infoSize);

    // The source rows in the form the chosen depth needs, and the palette.
    TIEBitmap* src = &Bitmap;
    std::unique_ptr<TIEBitmap> tmp;
    const TIEPixelFormat pf = Bitmap.PixelFormat();
    std::vector<TRGB> cmap;
    std::unique_ptr<TIEQuantizer> quant;
    bool direct = false; // rows are indices already
    if (bits == 4 || bits == 8) {
        const int ncol = 1 << bits;
        cmap.assign(std::size_t(ncol), TRGB{0, 0, 0});
        if (pf == ie8p) {
            for (int i = 0; i < ncol; ++i)
                cmap[std::size_t(i)] = Bitmap.Palette(i);
            direct = true;
        } else if (pf == ie8g && bits == 8) {
            for (int i = 0; i < ncol; ++i)
                cmap[std::size_t(i)] = TRGB{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)};
            direct = true;
        } else {
            tmp = Copy24(Bitmap, merge);
            src = tmp.get();
            quant = std::make_unique<TIEQuantizer>(*src, cmap.data(), ncol);
        }
    } else if (bits == 1) {
        cmap = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
        if (pf != ie1g) {
            tmp = Copy24(Bitmap, merge);
            // Exactly two colours keep their own colours, the darker first.
            TRGB c[2] = {};
            int found = 0;
            for (int y = 0; y < hgt && found <= 2; ++y) {
                auto* p = reinterpret_cast<const TRGB*>(tmp->Scanline(y));
                for (int x = 0; x < w && found <= 2; ++x)
                    if (!((found > 0 && p[x] == c[0]) || (found > 1 && p[x] == c[1]))) {
                        if (found < 2)
                            c[found] = p[x];
                        ++found;
                    }
            }
            if (found == 2) {
                if (IEGrayLevel(c[1]) < IEGrayLevel(c[0]))
                    std::swap(c[0], c[1]);
                cmap = {c[0], c[1]};
                auto one = std::make_unique<TIEBitmap>();
                if (!one->Allocate(w, hgt, ie1g, 0))
                    return Fail(Progress, TBmpStatus::OutOfMemory);
                for (int y = 0; y < hgt; ++y) {
                    auto* p = reinterpret_cast<const TRGB*>(tmp->Scanline(y));
                    for (int x = 0; x < w; ++x)
                        one->SetPixels_ie1g(x, y, !(p[x] == c[0]));
                }
                tmp = std::move(one);
            } else {
                tmp->SetPixelFormat(ie1g);
            }
            src = tmp.get();
        }
    } else if (pf != ie24RGB || merge) {
        tmp = Copy24(Bitmap, merge);
        src = tmp.get();
    }
    for (const TRGB& c : cmap) {
        const std::uint8_t e[4] = {c.b, c.g, c.r, 0};
        wr.Put(e, core ? 3 : 4);
    }
    wr.Flush();
    const std::int64_t pixelStart = Stream.Position();
    Params.InitColorMap(int(cmap.size()), cmap.empty() ? nullptr : cmap.data());

    const std::int64_t stride = ((std::int64_t(w) * bits + 31) / 32) * 4;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(stride));
    std::vector<std::uint8_t> idx(static_cast<std::size_t>(w));
    std::vector<std::uint8_t> rl;
    rl.reserve(std::size_t(w) * 2 + 2);
    TIEBitmap* alpha = bits == 32 ? Bitmap.AlphaChannelOpt() : nullptr;
    Progress.per1 = 100.0 / hgt;
    for (int r = 0; r < hgt && !wr.failed; ++r) {
        if (!Step(Progress, r))
            return Fail(Progress, TBmpStatus::Cancelled);
        const int y = hgt - 1 - r;
        const std::uint8_t* p = src->Scanline(y);
        std::fill(row.begin(), row.end(), 0);
        if (bits == 4 || bits == 8) {
            for (int x = 0; x < w; ++x)
                idx[std::size_t(x)] = direct ? std::uint8_t(bits == 4 ? p[x] & 15 : p[x])
                                             : std::uint8_t(quant->RGBIndex(reinterpret_cast<const TRGB*>(p)[x]));
            if (rle) {
                rl.clear();
                RleRow(idx.data(), w, bits == 4, rl);
                wr.Put(rl.data(), rl.size());
                continue;
            }
            if (bits == 8)
                std::memcpy(row.data(), idx.data(), idx.size());
            else
                for (int x = 0; x < w; ++x)
                    row[std::size_t(x / 2)] |= std::uint8_t(idx[std::size_t(x)] << ((x & 1) ? 0 : 4));
        } else if (bits == 1) {
            std::memcpy(row.data(), p, std::size_t(std::min<std::int64_t>(stride, src->RowLen())));
            // Bits past the width are padding.
            if (w % 8)
                row[std::size_t(w / 8)] &= std::uint8_t(0xFF00 >> (w % 8));
        } else if (bits == 24) {
            std::memcpy(row.data(), p, std::size_t(w) * 3);
        } else {
            const auto* q = reinterpret_cast<const TRGB*>(p);
            const std::uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
            for (int x = 0; x < w; ++x) {
                std::uint8_t* o = row.data() + 4 * x;
                o[0] = q[x].b;
                o[1] = q[x].g;
                o[2] = q[x].r;
                o[3] = a ? a[x] : 255;
            }
        }
        wr.Put(row.data(), row.size());
    }
    if (rle) {
        const std::uint8_t eob[2] = {0, 1};
        wr.Put(eob, 2);
    }
    wr.Flush();
    if (wr.failed)
        return Fail(Progress, TBmpStatus::WriteFailed);

    const std::int64_t end = Stream.Position();
    Put32(fh + 2, std::uint32_t(end - start));
    Put32(fh + 10, std::uint32_t(pixelStart - start));
    if (core) {
        Put16(info + 10, std::uint32_t(bits));
    } else {
        Put16(info + 14, std::uint32_t(bits));
        Put32(info + 20, std::uint32_t(end - pixelStart));
    }
    Stream.Seek(start, soBeginning);
    wr.Put(fh, sizeof fh);
    wr.Put(info, infoSize);
    wr.Flush();
    Stream.Seek(end, soBeginning);
    if (wr.failed)
        Fail(Progress, TBmpStatus::WriteFailed);
}

// --- the codec's hooks ----------------------------------------------------------------

namespace {

void ReadBmp(TIEReadCall& c)
{
    // Loads do not know the block size; header-only reads pass the stream's
    // size and want no mask.
    ReadBmpStream(c.Stream, c.Bitmap, c.ParamsOnly ? c.BytesAvailable : 0, c.ParamsOnly, c.Mask, false,
                  c.ParamsOnly, c.Progress, c.Params);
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

const TIECodec BmpCodec = {
    .FileType = ioBMP,
    .Name = "BMP",
    .Read = &ReadBmp,
    .Write = &WriteBmp,
    .maskToAlpha = true,
    .storesTransparency = &BmpStoresTransparency,
};
