// PCX reader and writer (ZSoft PCX File Format Technical Reference, version 5).
//
// Variants read: uncompressed and run-length data; every plane layout a
// palette index or a colour can come in: 1 bit in 1 to 4 planes (2, 4, 8 and
// 16 colours, each plane one bit of the index), 2 and 4 bits packed in one
// plane (CGA and EGA), 8 bits in one plane with the 256-colour palette after
// the data, 8 bits in 3 planes (red, green, blue lines) and in 4 planes (the
// fourth is alpha, as some writers store transparency). Other layouts (2 or
// 4 bits in several planes, 8 bits in 2) are refused as unsupported rather
// than left undecoded.
//
// Colours: 2 to 16-colour images take theirs from the header palette; a
// header palette of zeros (what version 3 files, "without palette", and
// many writers of 16 colours hold) stands for the standard EGA colours; a
// 2-bit image's four colours are its first four entries. A 1-bit image
// whose two header entries are black holds no palette either and is black
// and white; one with other colours is read in those colours. An 8-bit
// image takes the 256 colours after the data, found by their marker byte 769
// bytes before the end of the block; without it the image is grey levels.
//
// Tolerated: run-length runs that cross the end of a plane line or of a row
// (they go on in the next), runs of length 0, a run that reaches past the
// last row (the rest is dropped), data that ends within the padding of the
// last line (its pixels are all there), bytes per line that are odd, a
// palette followed by more bytes than the 769 it needs (found where the data
// ends). Refused before anything is allocated: bytes per line too short for
// the width, images over the global pixel limit, and data too short to hold
// the rows even at the best run-length packing.
//
// Partial-image policy: a read that fails before the pixels leaves the
// buffer as it was and hands back no mask. Data that ends before the last
// row, a palette cut short and a read cancelled from the progress event set
// the abort flag; the rows decoded so far stay and the others are black
// (after a palette cut short, every row is there in grey levels).
//
// The writer stores 1 bit (two colours, exact when the image has two), 4
// bits packed in one plane (16 colours), 8 bits with the 256-colour palette
// and 24 bits in three planes, run-length encoded or not. Depths the format
// has no layout for are written at the nearest one that keeps the picture
// (a record of 5 x 3 bits, as a 16-bit TGA leaves it, as 24 bits; 2 bits as
// 4; deeper grey as 8), never refused. The version byte is the record's when
// that version has a palette of the depth (2, 4 or 5), else 5. It never
// changes the caller's buffer; transparency is flattened onto white.

#include "codecs/pcx/pcx.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/IEByteReader.h"
#include "base/IEStreamWindow.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/IEWriterHelpers.h"
#include "imaging/TIEQuantizer.h"

bool PcxAbortIfFailed(TProgressRec& Progress, TPcxStatus Status)
{
    if (Status == TPcxStatus::Ok)
        return true;
    IEProgressAbort(Progress);
    return false;
}

namespace {


// The standard 16 colours of the EGA, which a PCX without palette means.
constexpr std::uint8_t kEga[16][3] = {
    {0, 0, 0},    {0, 0, 170},   {0, 170, 0},   {0, 170, 170},   {170, 0, 0},    {170, 0, 170},
    {170, 85, 0}, {170, 170, 170}, {85, 85, 85}, {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
    {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255},
};

constexpr TRGB kBlack{0, 0, 0};
constexpr TRGB kWhite{255, 255, 255};

} // namespace

// --- the header -------------------------------------------------------------------------

TPcxStatus TPcxHeader::parse(std::span<const std::uint8_t, Size> Bytes)
{
    TIEByteReader r(Bytes);
    const std::uint8_t manufacturer = r.u8();
    Version = r.u8();
    Encoding = r.u8();
    BitsPerPixel = r.u8();
    XMin = r.u16le();
    YMin = r.u16le();
    XMax = r.u16le();
    YMax = r.u16le();
    HRes = r.u16le();
    VRes = r.u16le();
    for (TRGB& c : Palette16) {
        c.r = r.u8();
        c.g = r.u8();
        c.b = r.u8();
    }
    r.skip(1); // reserved
    Planes = r.u8();
    BytesPerLine = r.u16le();
    PaletteInfo = r.u16le();
    if (!r.ok())
        return TPcxStatus::Truncated;
    if (manufacturer != Manufacturer || Encoding > 1)
        return TPcxStatus::BadData;
    if (BitsPerPixel != 1 && BitsPerPixel != 2 && BitsPerPixel != 4 && BitsPerPixel != 8)
        return TPcxStatus::BadData;
    return TPcxStatus::Ok;
}

TPcxStatus TPcxHeader::validate() const
{
    if (Planes < 1 || Planes > 4 || XMax < XMin || YMax < YMin)
        return TPcxStatus::BadData;
    // Palette indices of up to 4 bits (in bit planes or packed), 8-bit
    // indices, and 8-bit colour planes.
    const bool indexed = (BitsPerPixel == 1 || Planes == 1) && (Depth() <= 4 || BitsPerPixel == 8);
    const bool colour = BitsPerPixel == 8 && Planes >= 3;
    if (!indexed && !colour)
        return TPcxStatus::Unsupported;
    if (BytesPerLine < UsedBytesPerLine())
        return TPcxStatus::BadData;
    return TPcxStatus::Ok;
}

void TPcxHeader::serialize(std::vector<std::uint8_t>& Out) const
{
    TIEByteWriter w(Out);
    w.u8(Manufacturer);
    w.u8(Version);
    w.u8(Encoding);
    w.u8(BitsPerPixel);
    w.u16le(XMin);
    w.u16le(YMin);
    w.u16le(XMax);
    w.u16le(YMax);
    w.u16le(HRes);
    w.u16le(VRes);
    for (const TRGB& c : Palette16) {
        w.u8(c.r);
        w.u8(c.g);
        w.u8(c.b);
    }
    w.u8(0);
    w.u8(Planes);
    w.u16le(BytesPerLine);
    w.u16le(PaletteInfo);
    w.zeros(Size - 70); // screen size and filler
}

// --- reading ------------------------------------------------------------------------

namespace {

// Run-length decoding over the whole image: a run left over at the end of
// one call goes on in the next, so runs may cross lines and rows.
class TPcxRleDecoder {
public:
    // Bytes a caller leaves writable after the n bytes it asks Decode for.
    static constexpr std::size_t Slack = 16;

    explicit TPcxRleDecoder(TIEStreamWindow& Input) : in(Input) {}

    // Decodes up to n bytes into Out, which has Slack bytes of room after
    // them; answers how many, fewer only when the data ends.
    std::size_t Decode(std::uint8_t* Out, std::size_t n)
    {
        std::size_t done = 0;
        if (fRunLeft) {
            const std::size_t k = std::min<std::size_t>(fRunLeft, n);
            std::memset(Out, fRunValue, k);
            fRunLeft -= k;
            done = k;
        }
        while (done < n) {
            done = DecodeFast(Out, done, n);
            if (done == n)
                break;
            // The end of the window or of the data, or a run that goes on
            // past n: one code at a time.
            if (!in.Need(2) && in.Available() == 0)
                break;
            const std::uint8_t* p = in.Data();
            if (p[0] < 0xC0) {
                Out[done++] = p[0];
                in.Advance(1);
                continue;
            }
            if (in.Available() < 2) // a count without its byte at the end of the data
                break;
            const std::size_t count = p[0] & 0x3F;
            const std::uint8_t v = p[1];
            in.Advance(2);
            const std::size_t put = std::min(count, n - done);
            std::memset(Out + done, v, put);
            done += put;
            fRunLeft = count - put;
            fRunValue = v;
        }
        return done;
    }

private:
    // Whole codes from the window while they fit before n, without a branch
    // on the kind of code: a literal is a run of 1 whose value is its own
    // byte, and every run is stored as 16 bytes (the room after n takes what
    // passes it), longer ones finished by memset.
    std::size_t DecodeFast(std::uint8_t* Out, std::size_t done, std::size_t n)
    {
        const std::uint8_t* p = in.Data();
        const std::uint8_t* const end = p + in.Available();
        std::uint8_t* o = Out + done;
        std::uint8_t* const stop = Out + n;
        while (end - p >= 2) {
            // Arithmetic, not a choice: a branch here is mispredicted on
            // every other code of a photograph.
            const std::size_t run = (p[0] >> 6) == 3;
            const std::size_t count = (std::size_t(p[0] & 0x3F) - 1) * run + 1;
            if (count > std::size_t(stop - o))
                break;
            Put(o, p[run], count);
            o += count;
            p += 1 + run;
        }
        in.Advance(std::size_t(p - in.Data()));
        return std::size_t(o - Out);
    }

    // Count bytes v at o, as 16 (or memset for more).
    static void Put(std::uint8_t* o, std::uint8_t v, std::size_t Count)
    {
        const std::uint64_t eight = 0x0101010101010101ull * v;
        std::memcpy(o, &eight, 8);
        std::memcpy(o + 8, &eight, 8);
        if (Count > 16)
            std::memset(o + 16, v, Count - 16);
    }

    TIEStreamWindow& in;
    std::size_t fRunLeft = 0;
    std::uint8_t fRunValue = 0;
};

class TPcxReader {
public:
    TPcxReader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               const TPcxReadOptions& Options)
        : s(Stream), bmp(Bitmap), par(Params), prog(Progress), opt(Options)
    {
    }

    TPcxStatus Run(std::unique_ptr<TIEMask>& AlphaMask);

private:
    TPcxStatus ReadHeader();
    void ChoosePalette();
    void FillParams();
    TPcxStatus CheckData() const;
    TPcxStatus DecodeRows(TIEMask* Mask);
    TPcxStatus FindLatePalette(std::int64_t DataUsed);
    void ClearRows(int From);
    void PutRow(const std::uint8_t* Scan, int y, TIEMask* Mask);

    TStream& s;
    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    const TPcxReadOptions& opt;
    TPcxHeader h;
    std::int64_t start = 0, block = 0;
    std::int64_t dataEnd = 0; // from start: where the pixel data ends
    bool trailer = false;     // the 256-colour palette was found at the end
    TRGB pal[256] = {};       // any byte indexes a defined colour
    int palCount = 0;
    bool mono = false, invertMono = false; // an ie1g image, with 1 meaning black
};

TPcxStatus TPcxReader::ReadHeader()
{
    start = s.Position();
    const std::int64_t avail = std::max<std::int64_t>(0, s.Size() - start);
    block = opt.BlockSize > 0 ? std::min(opt.BlockSize, avail) : avail;
    std::array<std::uint8_t, TPcxHeader::Size> head{};
    if (block < std::int64_t(head.size()) || !s.ReadBuffer(head.data(), std::int64_t(head.size())))
        return TPcxStatus::Truncated;
    if (TPcxStatus st = h.parse(head); st != TPcxStatus::Ok)
        return st;
    if (TPcxStatus st = h.validate(); st != TPcxStatus::Ok)
        return st;
    dataEnd = block;
    if (h.HasTrailingPalette() && block >= std::int64_t(TPcxHeader::Size + TPcxHeader::TrailerSize)) {
        std::array<std::uint8_t, TPcxHeader::TrailerSize> t{};
        s.SetPosition(start + block - std::int64_t(t.size()));
        if (s.ReadBuffer(t.data(), std::int64_t(t.size())) && t[0] == TPcxHeader::PaletteMarker) {
            for (int i = 0; i < 256; ++i)
                pal[i] = TRGB{t[std::size_t(3 * i + 3)], t[std::size_t(3 * i + 2)], t[std::size_t(3 * i + 1)]};
            trailer = true;
            dataEnd = block - std::int64_t(t.size());
        }
        s.SetPosition(start + std::int64_t(TPcxHeader::Size));
    }
    ChoosePalette();
    return TPcxStatus::Ok;
}

void TPcxReader::ChoosePalette()
{
    const int depth = h.Depth();
    if (!h.IsIndexed()) {
        palCount = 0;
        return;
    }
    if (h.BitsPerPixel == 8) {
        palCount = 256;
        if (!trailer)
            for (int i = 0; i < 256; ++i)
                pal[i] = TRGB{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)};
        return;
    }
    palCount = 1 << depth;
    if (depth == 1) {
        const TRGB c0 = h.Palette16[0], c1 = h.Palette16[1];
        // Two black entries are no palette: black and white.
        const bool none = c0 == kBlack && c1 == kBlack;
        pal[0] = c0;
        pal[1] = none ? kWhite : c1;
        mono = (pal[0] == kBlack && pal[1] == kWhite) || (pal[0] == kWhite && pal[1] == kBlack);
        invertMono = pal[0] == kWhite;
        return;
    }
    const bool none = std::all_of(std::begin(h.Palette16), std::end(h.Palette16),
                                  [](const TRGB& c) { return c == kBlack; });
    for (int i = 0; i < 16; ++i)
        pal[i] = none ? TRGB{kEga[i][2], kEga[i][1], kEga[i][0]} : h.Palette16[i];
}

void TPcxReader::FillParams()
{
    const int w = h.Width(), hgt = h.Height();
    par.SetWidth(w);
    par.SetHeight(hgt);
    par.OriginalWidth = w;
    par.OriginalHeight = hgt;
    // Fields equal to the size hold a screen size, not a resolution.
    if (h.HRes == w || h.VRes == hgt)
        par.UpdateDpi(dpiResetToDefault);
    else
        par.UpdateDpi(h.HRes, h.VRes);
    par.SetImageCount(1);
    par.PCX_Version = h.Version;
    par.PCX_Compression = h.Encoding ? ioPCX_RLE : ioPCX_UNCOMPRESSED;
    if (h.IsIndexed()) {
        par.BitsPerSample = h.Depth();
        par.SamplesPerPixel = 1;
        par.InitColorMap(palCount, pal);
    } else {
        par.BitsPerSample = 8;
        par.SamplesPerPixel = h.Planes;
        par.FreeColorMap();
    }
}

// The data must be able to hold every row: uncompressed, byte for byte; run
// length encoded, even if every two bytes were a run of 63. The padding of
// the last line may be missing.
TPcxStatus TPcxReader::CheckData() const
{
    const std::int64_t w = h.Width(), hgt = h.Height();
    if (w * hgt > IEGlobalSettings().MaxImagePixels)
        return TPcxStatus::TooLarge;
    const std::int64_t need = h.ScanBytes() * hgt - (h.BytesPerLine - h.UsedBytesPerLine());
    const std::int64_t data = std::max<std::int64_t>(0, dataEnd - std::int64_t(TPcxHeader::Size));
    const std::int64_t most = h.Encoding ? data / 2 * 63 + data % 2 : data;
    return most >= need ? TPcxStatus::Ok : TPcxStatus::Truncated;
}

TPcxStatus TPcxReader::Run(std::unique_ptr<TIEMask>& AlphaMask)
{
    par.FreeColorMap();
    if (TPcxStatus st = ReadHeader(); st != TPcxStatus::Ok)
        return st;
    FillParams();
    if (opt.ParamsOnly)
        return TPcxStatus::Ok;
    if (TPcxStatus st = CheckData(); st != TPcxStatus::Ok)
        return st;

    const int w = h.Width(), hgt = h.Height();
    std::unique_ptr<TIEMask> mask;
    if (h.Planes == 4 && h.BitsPerPixel == 8) {
        mask = std::make_unique<TIEMask>();
        if (!mask->AllocateBits(w, hgt, 8))
            return TPcxStatus::OutOfMemory;
    }
    // The one allocation of the pixels; CheckData bounded its size. Every
    // row is decoded, so nothing is cleared first.
    if (!bmp.Allocate(w, hgt, mono ? ie1g : ie24RGB))
        return TPcxStatus::OutOfMemory;
    prog.per1 = 100.0 / hgt;
    if (TPcxStatus st = DecodeRows(mask.get()); st != TPcxStatus::Ok)
        return st;
    if (mask) {
        mask->SyncRect();
        AlphaMask = std::move(mask);
    }
    return TPcxStatus::Ok;
}

void TPcxReader::ClearRows(int From)
{
    const std::size_t n = std::size_t(bmp.RowLen());
    for (int y = From; y < bmp.Height(); ++y)
        std::memset(bmp.Scanline(y), 0, n);
}

TPcxStatus TPcxReader::DecodeRows(TIEMask* Mask)
{
    const int hgt = h.Height();
    const std::size_t scanBytes = std::size_t(h.ScanBytes());
    // Room after the row for the decoder's wide stores and a converter's
    // word reads.
    std::vector<std::uint8_t> scan(scanBytes + TPcxRleDecoder::Slack + 8, 0);
    const std::int64_t dataLen = dataEnd - std::int64_t(TPcxHeader::Size);
    TIEStreamWindow in(s, dataLen, std::size_t(1) << 18);
    TPcxRleDecoder rle(in);
    // The bytes of the last plane line that are padding, which may be missing.
    const std::size_t padding = std::size_t(h.BytesPerLine - h.UsedBytesPerLine());
    for (int y = 0; y < hgt; ++y) {
        if (!IEProgressUnits(prog, y)) {
            ClearRows(y);
            return TPcxStatus::Cancelled;
        }
        std::size_t got;
        if (h.Encoding) {
            got = rle.Decode(scan.data(), scanBytes);
        } else {
            got = 0;
            while (got < scanBytes && (in.Available() || in.Need(1))) {
                const std::size_t k = std::min(in.Available(), scanBytes - got);
                std::memcpy(scan.data() + got, in.Data(), k);
                in.Advance(k);
                got += k;
            }
        }
        if (got < scanBytes) {
            if (y + 1 < hgt || got + padding < scanBytes) {
                ClearRows(y);
                return TPcxStatus::Truncated;
            }
            std::memset(scan.data() + got, 0, scanBytes - got);
        }
        PutRow(scan.data(), y, Mask);
    }
    if (h.HasTrailingPalette() && !trailer)
        return FindLatePalette(in.Consumed());
    return TPcxStatus::Ok;
}

// An 8-bit image without the palette at the end of its block may still have
// one where its data ends, followed by other bytes: then its pixels, read as
// grey levels (each level its own index), take their colours from it. A
// marker there without the 768 bytes after it is a palette cut short.
TPcxStatus TPcxReader::FindLatePalette(std::int64_t DataUsed)
{
    const std::int64_t at = std::int64_t(TPcxHeader::Size) + DataUsed;
    if (at >= block)
        return TPcxStatus::Ok;
    std::array<std::uint8_t, TPcxHeader::TrailerSize> t{};
    s.SetPosition(start + at);
    const std::int64_t got = std::max<std::int64_t>(0, s.Read(t.data(), std::min<std::int64_t>(block - at, std::int64_t(t.size()))));
    if (got < 1 || t[0] != TPcxHeader::PaletteMarker)
        return TPcxStatus::Ok;
    if (got < std::int64_t(t.size()))
        return TPcxStatus::Truncated;
    for (int i = 0; i < 256; ++i)
        pal[i] = TRGB{t[std::size_t(3 * i + 3)], t[std::size_t(3 * i + 2)], t[std::size_t(3 * i + 1)]};
    const int w = bmp.Width();
    for (int y = 0; y < bmp.Height(); ++y) {
        std::uint8_t* d = bmp.Scanline(y);
        for (int x = 0; x < w; ++x)
            std::memcpy(d + 3 * std::ptrdiff_t(x), &pal[d[3 * std::ptrdiff_t(x)]], 3);
    }
    par.InitColorMap(256, pal);
    return TPcxStatus::Ok;
}

// Row y from its decoded planes.
void TPcxReader::PutRow(const std::uint8_t* Scan, int y, TIEMask* Mask)
{
    const int w = h.Width();
    const std::size_t bpl = h.BytesPerLine;
    std::uint8_t* d = bmp.Scanline(y);
    if (mono) {
        const std::size_t n = std::size_t(h.UsedBytesPerLine());
        if (invertMono)
            for (std::size_t i = 0; i < n; ++i)
                d[i] = std::uint8_t(~Scan[i]);
        else
            std::memcpy(d, Scan, n);
        return;
    }
    if (!h.IsIndexed()) {
        const std::uint8_t* r = Scan;
        const std::uint8_t* g = Scan + bpl;
        const std::uint8_t* b = Scan + 2 * bpl;
        for (int x = 0; x < w; ++x) {
            d[3 * x] = b[x];
            d[3 * x + 1] = g[x];
            d[3 * x + 2] = r[x];
        }
        if (Mask)
            std::memcpy(Mask->Scanline(y), Scan + 3 * bpl, std::size_t(w));
        return;
    }
    auto put = [&](int x, unsigned idx) { std::memcpy(d + 3 * std::ptrdiff_t(x), &pal[idx & 0xFF], 3); };
    switch (h.BitsPerPixel) {
    case 8:
        for (int x = 0; x < w; ++x)
            put(x, Scan[x]);
        break;
    case 4:
        for (int x = 0; x < w; ++x)
            put(x, (Scan[x >> 1] >> ((x & 1) ? 0 : 4)) & 15);
        break;
    case 2:
        for (int x = 0; x < w; ++x)
            put(x, (Scan[x >> 2] >> (6 - 2 * (x & 3))) & 3);
        break;
    default: // 1 bit in each plane; plane k holds bit k of the index
        for (int x = 0; x < w; ++x) {
            unsigned idx = 0;
            const int shift = 7 - (x & 7);
            for (int k = 0; k < h.Planes; ++k)
                idx |= unsigned((Scan[std::size_t(k) * bpl + std::size_t(x >> 3)] >> shift) & 1) << k;
            put(x, idx);
        }
        break;
    }
}

} // namespace

TPcxStatus PcxReadImage(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                        std::unique_ptr<TIEMask>& AlphaMask, const TPcxReadOptions& Options)
{
    TPcxReader reader(Stream, Bitmap, Params, Progress, Options);
    return reader.Run(AlphaMask);
}

void ReadPcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TPcxReadOptions& Options)
{
    PcxAbortIfFailed(Progress, PcxReadImage(Stream, Bitmap, Params, Progress, AlphaMask, Options));
}

// --- writing ------------------------------------------------------------------------

std::uint8_t* PcxEncodeLine(const std::uint8_t* Values, std::ptrdiff_t Stride, int Count, std::uint8_t* Out)
{
    int i = 0;
    while (i < Count) {
        const std::uint8_t v = Values[i * Stride];
        int run = 1;
        while (run < 63 && i + run < Count && Values[(i + run) * Stride] == v)
            ++run;
        // A value that looks like a count needs a run of its own, also of 1.
        if (run > 1 || v >= 0xC0)
            *Out++ = std::uint8_t(0xC0 | run);
        *Out++ = v;
        i += run;
    }
    if (Count & 1)
        *Out++ = 0;
    return Out;
}

namespace {

// Collects the file's bytes and writes them out in blocks of about a megabyte.
class TPcxSink {
public:
    static constexpr std::size_t BlockSize = std::size_t(1) << 20;
    explicit TPcxSink(TStream& Stream) : s(Stream) { block.reserve(BlockSize + 4096); }

    TPcxStatus Status() const { return status; }
    void Put(const void* p, std::size_t n)
    {
        const auto* b = static_cast<const std::uint8_t*>(p);
        block.insert(block.end(), b, b + n);
        if (block.size() >= BlockSize)
            Flush();
    }
    void Flush()
    {
        if (status == TPcxStatus::Ok && !block.empty() && !s.WriteBuffer(block.data(), std::int64_t(block.size())))
            status = TPcxStatus::WriteFailed;
        block.clear();
    }

private:
    TStream& s;
    std::vector<std::uint8_t> block;
    TPcxStatus status = TPcxStatus::Ok;
};

class TPcxWriter {
public:
    TPcxWriter(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
        : bmp(Bitmap), par(Params), prog(Progress), sink(Stream)
    {
    }

    TPcxStatus Run();

private:
    int ChooseDepth() const;
    TPcxStatus Prepare();
    void FillHeader();
    TPcxStatus WriteRows();
    // Plane line k of row y, as the file stores it (BytesPerLine bytes).
    void Line(int y, std::uint8_t* Out);

    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    TPcxSink sink;
    TPcxHeader h;
    int depth = 24;
    TIEBitmap* rows = nullptr; // ie1g or ie24RGB rows to write
    TIEBitmap copy;            // a converted, merged or reduced copy, when one is needed
    bool mergeRows = false;    // flatten 24-bit rows onto white on the way
    std::vector<std::uint8_t> merged;
    TRGB palette[256] = {};
    std::unique_ptr<TIEQuantizer> quantizer;
};

// 1, 4, 8 or 24 bits from the record. Depths the format has no layout for
// are written at the nearest one that keeps the picture: up to 4 bits of
// index as 4, deeper indices as 8, any colour image as 24 bits.
int TPcxWriter::ChooseDepth() const
{
    const int spp = std::max(1, par.SamplesPerPixel);
    const int bits = par.BitsPerSample;
    if (bits == 1)
        return 1;
    if (spp == 1)
        return bits <= 4 ? 4 : 8;
    return 24;
}

TPcxStatus TPcxWriter::Prepare()
{
    const TIEPixelFormat pf = bmp.PixelFormat();
    const bool alpha = IEHasWritableAlpha(bmp);
    // The rows as ie1g or opaque ie24RGB: the buffer itself when it is so.
    rows = &bmp;
    if (alpha || (pf != ie1g && pf != ie24RGB)) {
        if (depth == 24 && pf == ie24RGB) {
            mergeRows = true;
            merged.resize(std::size_t(bmp.Width()) * 3);
        } else {
            if (!IECopyMergedOntoBackground(bmp, copy, IEWhiteBackground))
                return TPcxStatus::OutOfMemory;
            rows = &copy;
        }
    }
    if (depth == 1) {
        palette[0] = kBlack;
        palette[1] = kWhite;
        if (rows->PixelFormat() != ie1g) {
            TIEBitmap one;
            TRGB two[2];
            if (!IEReduceToBilevel(*rows, one, two))
                return TPcxStatus::OutOfMemory;
            palette[0] = two[0];
            palette[1] = two[1];
            copy.Swap(one);
            rows = &copy;
        }
        return TPcxStatus::Ok;
    }
    if (rows->PixelFormat() != ie24RGB) {
        TIEBitmap c24;
        if (!IECopyAs24(*rows, c24))
            return TPcxStatus::OutOfMemory;
        copy.Swap(c24);
        rows = &copy;
    }
    if (depth == 4 || depth == 8)
        quantizer = std::make_unique<TIEQuantizer>(*rows, palette, depth == 4 ? 16 : 256);
    return TPcxStatus::Ok;
}

void TPcxWriter::FillHeader()
{
    const int w = bmp.Width(), hgt = bmp.Height();
    // Versions 2, 4 and 5 carry a palette; 8 and 24 bits need version 5.
    const int v = par.PCX_Version;
    h.Version = std::uint8_t(depth <= 4 && (v == 2 || v == 4) ? v : 5);
    h.Encoding = par.PCX_Compression == ioPCX_RLE ? 1 : 0;
    h.BitsPerPixel = std::uint8_t(depth == 24 ? 8 : depth);
    h.Planes = depth == 24 ? 3 : 1;
    h.XMin = h.YMin = 0;
    h.XMax = std::uint16_t(w - 1);
    h.YMax = std::uint16_t(hgt - 1);
    h.HRes = std::uint16_t(std::clamp(par.DpiX(), 0, 0xFFFF));
    h.VRes = std::uint16_t(std::clamp(par.DpiY(), 0, 0xFFFF));
    const std::int64_t used = (std::int64_t(w) * h.BitsPerPixel + 7) / 8;
    h.BytesPerLine = std::uint16_t((used + 1) & ~std::int64_t(1));
    h.PaletteInfo = depth == 24 ? 0 : 1;
    if (depth <= 4)
        std::copy(palette, palette + 16, h.Palette16);
}

void TPcxWriter::Line(int y, std::uint8_t* Out)
{
    // Out holds the row of one plane or, for 24 bits, the three planes one
    // after the other; padding bytes stay 0.
    const int w = bmp.Width();
    const std::size_t bpl = h.BytesPerLine;
    const std::uint8_t* p = rows->Scanline(y);
    switch (depth) {
    case 1:
        std::memcpy(Out, p, std::size_t((w + 7) / 8));
        if (w % 8)
            Out[w / 8] &= std::uint8_t(0xFF00 >> (w % 8));
        break;
    case 4:
    case 8:
        for (int x = 0; x < w; ++x) {
            TRGB c;
            std::memcpy(&c, p + 3 * std::ptrdiff_t(x), 3);
            const auto idx = std::uint8_t(std::clamp(quantizer->RGBIndex(c), 0, 255));
            if (depth == 8)
                Out[x] = idx;
            else if (x & 1)
                Out[x >> 1] = std::uint8_t(Out[x >> 1] | (idx & 15));
            else
                Out[x >> 1] = std::uint8_t((idx & 15) << 4);
        }
        break;
    default: {
        if (mergeRows) {
            // Flattened onto white on the way, in a copy of the row.
            std::memcpy(merged.data(), p, std::size_t(w) * 3);
            std::ptrdiff_t step = 1;
            if (const std::uint8_t* a = IEWritableAlphaRow(bmp, y, step))
                IEMergeRowOntoBackground(merged.data(), a, step, w, IEWhiteBackground);
            p = merged.data();
        }
        std::uint8_t* r = Out;
        std::uint8_t* g = Out + bpl;
        std::uint8_t* b = Out + 2 * bpl;
        for (int x = 0; x < w; ++x) {
            b[x] = p[3 * x];
            g[x] = p[3 * x + 1];
            r[x] = p[3 * x + 2];
        }
        break;
    }
    }
}

TPcxStatus TPcxWriter::WriteRows()
{
    const int w = bmp.Width(), hgt = bmp.Height();
    const std::size_t bpl = h.BytesPerLine;
    const int planes = h.Planes;
    const int used = int((std::int64_t(w) * h.BitsPerPixel + 7) / 8);
    std::vector<std::uint8_t> line(bpl * std::size_t(planes), 0);
    std::vector<std::uint8_t> code(std::size_t(planes) * (2 * std::size_t(used) + 1));
    prog.per1 = 100.0 / hgt;
    for (int y = 0; y < hgt; ++y) {
        if (!IEProgressUnits(prog, y))
            return TPcxStatus::Cancelled;
        Line(y, line.data());
        if (h.Encoding) {
            std::uint8_t* end = code.data();
            for (int k = 0; k < planes; ++k)
                end = PcxEncodeLine(line.data() + std::size_t(k) * bpl, 1, used, end);
            sink.Put(code.data(), std::size_t(end - code.data()));
        } else {
            sink.Put(line.data(), line.size());
        }
        if (sink.Status() != TPcxStatus::Ok)
            return sink.Status();
    }
    if (depth == 8) {
        std::uint8_t t[TPcxHeader::TrailerSize];
        t[0] = TPcxHeader::PaletteMarker;
        for (int i = 0; i < 256; ++i) {
            t[3 * i + 1] = palette[i].r;
            t[3 * i + 2] = palette[i].g;
            t[3 * i + 3] = palette[i].b;
        }
        sink.Put(t, sizeof t);
    }
    sink.Flush();
    return sink.Status();
}

TPcxStatus TPcxWriter::Run()
{
    const int w = bmp.Width(), hgt = bmp.Height();
    if (w <= 0 || hgt <= 0)
        return TPcxStatus::BadData;
    depth = ChooseDepth();
    // The edges and the line length are 16-bit fields.
    const std::int64_t used = (std::int64_t(w) * (depth == 24 ? 8 : depth) + 7) / 8;
    if (w > 0x10000 || hgt > 0x10000 || ((used + 1) & ~std::int64_t(1)) > 0xFFFF)
        return TPcxStatus::TooLarge;
    if (TPcxStatus st = Prepare(); st != TPcxStatus::Ok)
        return st;
    FillHeader();
    std::vector<std::uint8_t> head;
    h.serialize(head);
    sink.Put(head.data(), head.size());
    if (depth <= 8)
        par.InitColorMap(depth == 8 ? 256 : 1 << depth, palette);
    else
        par.FreeColorMap();
    const TPcxStatus st = WriteRows();
    sink.Flush();
    return st;
}

} // namespace

TPcxStatus PcxWriteImage(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
{
    TPcxWriter writer(Stream, Bitmap, Params, Progress);
    return writer.Run();
}

void WritePcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
{
    PcxAbortIfFailed(Progress, PcxWriteImage(Stream, Bitmap, Params, Progress));
}

// --- the codec's hooks ----------------------------------------------------------------

namespace {

void ReadPcx(TIEReadCall& c)
{
    TPcxReadOptions o;
    o.BlockSize = c.BytesAvailable;
    o.ParamsOnly = c.ParamsOnly;
    ReadPcxStream(c.Stream, c.Bitmap, c.Params, c.Progress, c.Mask, o);
}

void WritePcx(TIEWriteCall& c)
{
    WritePcxStream(c.Stream, c.Bitmap, c.Params, c.Progress);
}

// Stream saves are framed as "PCX2" with the image's length; an older
// header of four bytes ("PCX" and a version) is still read. A failed write
// gets no header, so that nothing passes for an image.
constexpr TIEStreamHeader PcxStreamHeader{"PCX2", iestmShortHeader, false};

} // namespace

const TIECodec PcxCodec = {
    .FileType = ioPCX,
    .Name = "PCX",
    .Read = &ReadPcx,
    .Write = &WritePcx,
    .needs24BitInput = true,
    .maskToAlpha = true,
    .streamHeader = &PcxStreamHeader,
};
