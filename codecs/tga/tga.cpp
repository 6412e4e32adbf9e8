// TGA reader and writer (Truevision TGA file format, version
// 2.0, with its extension area and footer).
//
// Variants read: colour-mapped (types 1 and 9) with 1, 4 or 8-bit indices
// into a map of 15, 16, 24 or 32-bit entries; true colour (types 2 and 10)
// of 15, 16, 24 and 32 bits; grey (types 3 and 11) of 1, 4 and 8 bits, and of
// 16 bits as a grey level and an alpha byte; uncompressed and run-length
// encoded (8 bits and more); rows bottom-up or top-down, left to right or
// right to left. 4-bit pixels are two indices a byte, the left one in the
// high nibble. 15 and 16-bit colour channels are scaled to the full 8-bit
// range (31 reads 255).
//
// Transparency: the fourth byte of a 32-bit pixel, the alpha byte of a
// 16-bit grey pixel, the attribute bit of a 16-bit pixel when the descriptor
// counts one, and the fourth byte of 32-bit map entries. A mask that comes
// out all 0 is padding, not transparency, and is dropped; an all-opaque one
// is kept.
//
// The extension area gives author, date, job name, key colour, aspect ratio
// and gamma when the footer's signature says it is there and its offset
// lies inside the file; otherwise, as for a version 1 file, the record gets
// the defaults (no names, today, black, 1 and 2.2). An impossible date is
// ignored.
//
// Tolerated: run-length packets that cross rows (they go on in the next);
// a packet that reaches past the last pixel (clipped there, nothing is
// written outside the image); a colour map in a true-colour or grey image
// (skipped); colour-map fields of a file that says it has no map (ignored);
// the obsolete interleave bits. Refused: unknown types and depths, a
// colour-mapped image without map or whose map's first entry plus length
// exceeds the 256 indices of a byte, a zero width or height, run-length
// encoded pixels of less than a byte; before anything is allocated, images
// over the global pixel limit and data too short to hold them (for
// run-length data, even at 128 pixels a packet).
//
// Partial-image policy: a read that fails before the pixels leaves the
// buffer as it was and hands back no mask. Data that ends before the last
// pixel and a read cancelled from the progress event set the abort flag;
// the rows decoded so far stay, the others are black, and no mask is
// handed back.
//
// The writer stores 1 bit (grey, two colours reduced exactly to black and
// white), 4 and 8-bit colour maps (16 and 256 colours), 8-bit grey, 24 bits
// and 32 bits with the image's alpha, read from the buffer; 8 and 24 bits
// run-length encoded when asked. The alpha is kept at 32 bits unless the
// record asks for 8-bit red, green and blue alone, when the picture is
// flattened onto white as at the smaller depths. Rows go top row first.
// Every file gets the extension area (its size field 495, its attributes
// type 3 when the alpha is transparency, as version 2.0 readers check) and
// the footer; ratios that four decimals over 10000 cannot hold in 16 bits
// keep fewer decimals. 1 and 4-bit files are this reader's: most other
// programs read TGA pixels of 8 bits and more only. The caller's buffer is
// never changed.

#include "codecs/tga/tga.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/IEByteReader.h"
#include "base/IEStreamWindow.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/IEWriterHelpers.h"
#include "imaging/TIEQuantizer.h"

bool TgaAbortIfFailed(TProgressRec& Progress, TTgaStatus Status)
{
    if (Status == TTgaStatus::Ok)
        return true;
    IEProgressAbort(Progress);
    return false;
}

namespace {


// A 5-bit channel on the full 8-bit range: v * 255 / 31, rounded.
constexpr std::array<std::uint8_t, 32> MakeFive()
{
    std::array<std::uint8_t, 32> t{};
    for (int v = 0; v < 32; ++v)
        t[std::size_t(v)] = std::uint8_t((v * 255 + 15) / 31);
    return t;
}
constexpr std::array<std::uint8_t, 32> kFive = MakeFive();

// A 5-5-5 pixel (red in bits 10-14) as blue, green, red.
inline void Put555(std::uint32_t v, std::uint8_t* d)
{
    d[0] = kFive[v & 31];
    d[1] = kFive[(v >> 5) & 31];
    d[2] = kFive[(v >> 10) & 31];
}

constexpr TRGB kBlack{0, 0, 0};
constexpr TRGB kWhite{255, 255, 255};

// The text of a field of N bytes, up to its first NUL.
std::string Text(std::span<const std::uint8_t> b)
{
    const auto end = std::find(b.begin(), b.end(), std::uint8_t(0));
    return std::string(b.begin(), end);
}

// A ratio as the 16-bit numerator and denominator the file has room for:
// Trunc(v * 10000) over 10000 while that fits, else with fewer decimals.
// A ratio of 0 or less is "not given", 0 over 0.
void PutRatio(double v, std::uint16_t& Num, std::uint16_t& Den)
{
    Num = Den = 0;
    if (!(v > 0))
        return;
    double den = 10000;
    while (den > 1 && std::trunc(v * den) > 65535)
        den /= 10;
    const double num = std::min(65535.0, std::trunc(v * den));
    if (num < 1)
        return;
    Num = std::uint16_t(num);
    Den = std::uint16_t(den);
}

} // namespace

// --- dates ------------------------------------------------------------------------------

bool TgaEncodeDate(int Year, int Month, int Day, int Hour, int Minute, int Second, double& Value)
{
    using namespace std::chrono;
    const year_month_day ymd{year{Year}, month{unsigned(Month)}, day{unsigned(Day)}};
    if (Month < 1 || Day < 1 || !ymd.ok())
        return false;
    const double days = double((sys_days{ymd} - sys_days{year{1899} / December / 30}).count());
    const double t = (Hour * 3600.0 + Minute * 60.0 + Second) / 86400.0;
    Value = days >= 0 ? days + t : days - t;
    return true;
}

void TgaDecodeDate(double Value, int& Year, int& Month, int& Day, int& Hour, int& Minute, int& Second)
{
    using namespace std::chrono;
    Year = Month = Day = Hour = Minute = Second = 0;
    // About 8000 years either way: anything beyond is no date.
    if (!std::isfinite(Value) || std::fabs(Value) > 3e6)
        return;
    const double days = std::trunc(Value);
    long long secs = std::llround(std::fabs(Value - days) * 86400.0);
    secs = std::clamp(secs, 0LL, 86399LL);
    const sys_days d = sys_days{year{1899} / December / 30} + std::chrono::days{static_cast<long long>(days)};
    const year_month_day ymd{d};
    Year = int(ymd.year());
    Month = int(unsigned(ymd.month()));
    Day = int(unsigned(ymd.day()));
    Hour = int(secs / 3600);
    Minute = int(secs / 60 % 60);
    Second = int(secs % 60);
}

namespace {

// Today at midnight, local time, as days since 30 December 1899.
double Today()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    double v = 0;
    TgaEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 0, 0, 0, v);
    return v;
}

} // namespace

// --- the header, extension area and footer ------------------------------------------------

TTgaStatus TTgaHeader::parse(std::span<const std::uint8_t, Size> Bytes)
{
    TIEByteReader r(Bytes);
    IdLength = r.u8();
    ColorMapType = r.u8();
    ImageType = r.u8();
    MapFirst = r.u16le();
    MapLength = r.u16le();
    MapEntrySize = r.u8();
    XOrigin = r.u16le();
    YOrigin = r.u16le();
    Width = r.u16le();
    Height = r.u16le();
    PixelDepth = r.u8();
    Descriptor = r.u8();
    return r.ok() ? TTgaStatus::Ok : TTgaStatus::Truncated;
}

std::int64_t TTgaHeader::MapBytes() const
{
    return ColorMapType == 1 ? std::int64_t(MapLength) * ((MapEntrySize + 7) / 8) : 0;
}

TTgaStatus TTgaHeader::validate() const
{
    if (ColorMapType > 1)
        return TTgaStatus::BadData;
    switch (ImageType) {
    case tgaColorMapped: case tgaTrueColor: case tgaGrey:
    case tgaRleColorMapped: case tgaRleTrueColor: case tgaRleGrey:
        break;
    case 32: case 33: // Huffman and quadtree compressed colour maps
        return TTgaStatus::Unsupported;
    default:
        return TTgaStatus::BadData;
    }
    if (Width == 0 || Height == 0)
        return TTgaStatus::BadData;
    const int d = PixelDepth;
    switch (Kind()) {
    case tgaColorMapped:
        if (ColorMapType != 1 || (d != 1 && d != 4 && d != 8))
            return d == 16 && ColorMapType == 1 ? TTgaStatus::Unsupported : TTgaStatus::BadData;
        if (MapEntrySize != 15 && MapEntrySize != 16 && MapEntrySize != 24 && MapEntrySize != 32)
            return TTgaStatus::BadData;
        if (int(MapFirst) + int(MapLength) > 256)
            return TTgaStatus::BadData;
        break;
    case tgaTrueColor:
        if (d != 15 && d != 16 && d != 24 && d != 32)
            return TTgaStatus::BadData;
        break;
    default:
        if (d != 1 && d != 4 && d != 8 && d != 16)
            return TTgaStatus::BadData;
        break;
    }
    // A packet repeats whole pixels; bits of a byte are no pixel of their own.
    if (IsRle() && d < 8)
        return TTgaStatus::Unsupported;
    return TTgaStatus::Ok;
}

void TTgaHeader::serialize(std::vector<std::uint8_t>& Out) const
{
    TIEByteWriter w(Out);
    w.u8(IdLength);
    w.u8(ColorMapType);
    w.u8(ImageType);
    w.u16le(MapFirst);
    w.u16le(MapLength);
    w.u8(MapEntrySize);
    w.u16le(XOrigin);
    w.u16le(YOrigin);
    w.u16le(Width);
    w.u16le(Height);
    w.u8(PixelDepth);
    w.u8(Descriptor);
}

void TTgaExtension::parse(std::span<const std::uint8_t, Size> Bytes)
{
    Author = Text(Bytes.subspan(2, 41));
    TIEByteReader r(Bytes);
    r.seek(367);
    Month = r.u16le();
    Day = r.u16le();
    Year = r.u16le();
    Hour = r.u16le();
    Minute = r.u16le();
    Second = r.u16le();
    JobName = Text(Bytes.subspan(379, 41));
    // The key colour is an A:R:G:B number, little-endian.
    r.seek(470);
    Key.b = r.u8();
    Key.g = r.u8();
    Key.r = r.u8();
    r.skip(1);
    AspectNum = r.u16le();
    AspectDen = r.u16le();
    GammaNum = r.u16le();
    GammaDen = r.u16le();
    r.seek(494);
    AttributesType = r.u8();
}

void TTgaExtension::serialize(std::vector<std::uint8_t>& Out) const
{
    const std::size_t at = Out.size();
    Out.resize(at + Size, 0);
    std::uint8_t* e = Out.data() + at;
    IEPutLE16(e, Size);
    std::memcpy(e + 2, Author.data(), std::min<std::size_t>(Author.size(), 40));
    const std::uint16_t date[6] = {Month, Day, Year, Hour, Minute, Second};
    for (int i = 0; i < 6; ++i)
        IEPutLE16(e + 367 + 2 * i, date[i]);
    std::memcpy(e + 379, JobName.data(), std::min<std::size_t>(JobName.size(), 40));
    e[470] = Key.b;
    e[471] = Key.g;
    e[472] = Key.r;
    IEPutLE16(e + 474, AspectNum);
    IEPutLE16(e + 476, AspectDen);
    IEPutLE16(e + 478, GammaNum);
    IEPutLE16(e + 480, GammaDen);
    e[494] = AttributesType;
}

bool TTgaFooter::parse(std::span<const std::uint8_t, Size> Bytes)
{
    if (std::memcmp(Bytes.data() + 8, Signature, sizeof Signature) != 0)
        return false;
    TIEByteReader r(Bytes);
    ExtensionOffset = r.u32le();
    DeveloperOffset = r.u32le();
    return true;
}

void TTgaFooter::serialize(std::vector<std::uint8_t>& Out) const
{
    TIEByteWriter w(Out);
    w.u32le(ExtensionOffset);
    w.u32le(DeveloperOffset);
    w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(Signature), sizeof Signature));
}

// --- reading ------------------------------------------------------------------------

namespace {

// Run-length packets over the whole image: a packet left over at the end of
// a row goes on in the next.
class TTgaRleDecoder {
public:
    // Bytes after the pixels Decode is asked for that a caller may leave
    // writable, for the fast path to run to the end of a row.
    static constexpr std::size_t Slack = 128;

    TTgaRleDecoder(TIEStreamWindow& Input, int PixelBytes) : in(Input), bpp(std::size_t(PixelBytes)) {}

    // Decodes up to n pixels into Out, which has Room bytes writable after
    // them; answers how many, fewer only when the data ends.
    std::size_t Decode(std::uint8_t* Out, std::size_t n, std::size_t Room)
    {
        std::size_t done = 0;
        while (done < n) {
            if (fLeft == 0) {
                done = DecodeFast(Out, done, n, Room);
                if (done == n)
                    break;
                // The end of the window or of the data, or a packet that
                // goes on past n: one packet at a time.
                if (!in.Need(1))
                    break;
                const std::uint8_t h = in.Data()[0];
                in.Advance(1);
                fLeft = (h & 0x7F) + 1u;
                fRun = h & 0x80;
                if (fRun) {
                    if (!in.Need(bpp)) {
                        fLeft = 0;
                        break;
                    }
                    std::memcpy(fValue, in.Data(), bpp);
                    in.Advance(bpp);
                }
            }
            const std::size_t k = std::min(fLeft, n - done);
            std::uint8_t* d = Out + done * bpp;
            if (fRun) {
                Fill(d, fValue, k);
            } else {
                const std::size_t got = in.Copy(d, k * bpp);
                if (got < k * bpp) {
                    done += got / bpp;
                    fLeft = 0;
                    break;
                }
            }
            done += k;
            fLeft -= k;
        }
        return done;
    }

private:
    // Whole packets from the window while they fit before n, with stores of
    // fixed sizes that may pass the packet's end into the room after n (a
    // later packet or nothing writes there): a packet of a photograph is a
    // few pixels, and stores of its exact size cost mispredicted branches.
    std::size_t DecodeFast(std::uint8_t* Out, std::size_t done, std::size_t n, std::size_t Room)
    {
        const std::size_t longest = 1 + 128 * bpp;
        if (in.Available() < longest + 64)
            return done;
        const std::uint8_t* p = in.Data();
        // A whole packet and 64 bytes beyond it are there while p <= last.
        const std::uint8_t* const last = p + in.Available() - longest - 64;
        // A packet's stores end at most 128 pixels and 32 bytes after its
        // start: where that passes the room, the exact path takes over.
        const std::size_t limit = n * bpp + Room;
        while (done < n && p <= last && done * bpp + 128 * bpp + 32 <= limit) {
            const std::size_t h = p[0];
            const std::size_t k = (h & 0x7F) + 1;
            if (k > n - done)
                break;
            std::uint8_t* d = Out + done * bpp;
            if (h & 0x80) {
                FillWide(d, p + 1, k);
                p += 1 + bpp;
            } else {
                const std::size_t bytes = k * bpp;
                std::memcpy(d, p + 1, 32);
                for (std::size_t i = 32; i < bytes; i += 32)
                    std::memcpy(d + i, p + 1 + i, 32);
                p += 1 + bytes;
            }
            done += k;
        }
        in.Advance(std::size_t(p - in.Data()));
        return done;
    }

    // k copies of the pixel at v, in 8-byte stores that each hold whole
    // copies from its start, up to 24 bytes past the last copy.
    void FillWide(std::uint8_t* d, const std::uint8_t* v, std::size_t k) const
    {
        std::uint64_t w = 0;
        std::size_t step = 8; // bytes of whole copies in one store
        switch (bpp) {
        case 1: w = 0x0101010101010101ull * v[0]; break;
        case 2: w = 0x0001000100010001ull * std::uint64_t(v[0] | v[1] << 8); break;
        case 3: {
            const std::uint64_t px = std::uint64_t(v[0] | v[1] << 8 | v[2] << 16);
            w = px | px << 24 | px << 48;
            step = 6;
            break;
        }
        default: {
            std::uint32_t px;
            std::memcpy(&px, v, 4);
            w = std::uint64_t(px) * 0x0000000100000001ull;
            break;
        }
        }
        const std::size_t bytes = k * bpp;
        for (std::size_t i = 0; i < 4; ++i)
            std::memcpy(d + i * step, &w, 8);
        for (std::size_t i = 4 * step; i < bytes; i += step)
            std::memcpy(d + i, &w, 8);
    }

    // k copies of the pixel at v.
    void Fill(std::uint8_t* d, const std::uint8_t* v, std::size_t k) const
    {
        switch (bpp) {
        case 1:
            std::memset(d, v[0], k);
            break;
        case 3:
            for (std::size_t i = 0; i < k; ++i) {
                d[3 * i] = v[0];
                d[3 * i + 1] = v[1];
                d[3 * i + 2] = v[2];
            }
            break;
        case 4: {
            std::uint32_t w;
            std::memcpy(&w, v, 4);
            for (std::size_t i = 0; i < k; ++i)
                std::memcpy(d + 4 * i, &w, 4);
            break;
        }
        default:
            for (std::size_t i = 0; i < k; ++i)
                std::memcpy(d + bpp * i, v, bpp);
            break;
        }
    }

    TIEStreamWindow& in;
    const std::size_t bpp;
    std::size_t fLeft = 0;
    bool fRun = false;
    std::uint8_t fValue[4] = {};
};

// How a row of file pixels becomes a row of the buffer.
enum TTgaConvert : std::uint8_t {
    tcBits,      // 1-bit grey, copied as the ie1g row
    tcIndex1,    // 1-bit indices through the table
    tcIndex4,    // 4-bit indices through the table
    tcIndex8,    // 8-bit indices (or grey levels) through the table
    tcGrey4,     // 4-bit grey levels
    tcGreyAlpha, // grey and alpha bytes
    tcRgb555,    // 15 and 16 bits
    tcBgr,       // 24 bits, as the buffer has them
    tcBgra,      // 32 bits
};

class TTgaReader {
public:
    TTgaReader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               const TTgaReadOptions& Options)
        : s(Stream), bmp(Bitmap), par(Params), prog(Progress), opt(Options)
    {
    }

    TTgaStatus Run(std::unique_ptr<TIEMask>& AlphaMask);

private:
    void ReadFooter();
    TTgaStatus ReadHeader();
    TTgaStatus ReadMap();
    void FillParams();
    TTgaStatus CheckData() const;
    TTgaStatus DecodeRows(TIEMask* Mask);
    TTgaStatus ReadDirect();
    void ConvertRow(const std::uint8_t* p, std::uint8_t* d, std::uint8_t* a);
    void Mirror(std::uint8_t* d, std::uint8_t* a) const;
    void ClearRows(std::int64_t FromStored);
    // Buffer row of stored row r.
    int Row(std::int64_t r) const { return int(h.TopDown() ? r : h.Height - 1 - r); }

    TStream& s;
    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    const TTgaReadOptions& opt;
    TTgaHeader h;
    std::int64_t start = 0, avail = 0, dataStart = 0;
    TRGB pal[256] = {};
    std::uint8_t palAlpha[256] = {};
    bool mapAlpha = false; // the map's entries carry alpha
    TTgaConvert convert = tcBgr;
    bool alpha = false;   // the pixels carry alpha
    std::uint8_t alphaSeen = 0; // every alpha value or-ed together
};

// The footer, and the extension area it points to, when both are there.
void TTgaReader::ReadFooter()
{
    par.TGA_Author.clear();
    par.TGA_ImageName.clear();
    par.TGA_Date = Today();
    par.TGA_Background = kBlack;
    par.TGA_AspectRatio = 1;
    par.TGA_Gamma = 2.2;
    const std::int64_t least = std::int64_t(TTgaHeader::Size + TTgaFooter::Size);
    if (avail < least)
        return;
    std::array<std::uint8_t, TTgaFooter::Size> f{};
    s.SetPosition(start + avail - std::int64_t(f.size()));
    TTgaFooter footer;
    if (!s.ReadBuffer(f.data(), std::int64_t(f.size())) || !footer.parse(f))
        return;
    const std::int64_t ext = footer.ExtensionOffset;
    if (ext < std::int64_t(TTgaHeader::Size) || ext + std::int64_t(TTgaExtension::Size) > avail - std::int64_t(f.size()))
        return;
    std::array<std::uint8_t, TTgaExtension::Size> e{};
    s.SetPosition(start + ext);
    if (!s.ReadBuffer(e.data(), std::int64_t(e.size())))
        return;
    TTgaExtension x;
    x.parse(e);
    par.TGA_Author = x.Author;
    par.TGA_ImageName = x.JobName;
    double date = 0;
    if (x.Month >= 1 && x.Month <= 12 && x.Day >= 1 && x.Day <= 31 && x.Year > 0 && x.Year < 2500 && x.Hour < 24 &&
        x.Minute < 60 && x.Second < 60 && TgaEncodeDate(x.Year, x.Month, x.Day, x.Hour, x.Minute, x.Second, date))
        par.TGA_Date = date;
    par.TGA_Background = x.Key;
    if (x.AspectNum && x.AspectDen)
        par.TGA_AspectRatio = double(x.AspectNum) / x.AspectDen;
    if (x.GammaNum && x.GammaDen)
        par.TGA_Gamma = double(x.GammaNum) / x.GammaDen;
}

TTgaStatus TTgaReader::ReadHeader()
{
    start = s.Position();
    avail = std::max<std::int64_t>(0, s.Size() - start);
    ReadFooter();
    s.SetPosition(start);
    std::array<std::uint8_t, TTgaHeader::Size> head{};
    if (avail < std::int64_t(head.size()) || !s.ReadBuffer(head.data(), std::int64_t(head.size())))
        return TTgaStatus::Truncated;
    if (TTgaStatus st = h.parse(head); st != TTgaStatus::Ok)
        return st;
    if (TTgaStatus st = h.validate(); st != TTgaStatus::Ok)
        return st;
    dataStart = std::int64_t(TTgaHeader::Size) + h.IdLength + h.MapBytes();
    if (dataStart > avail)
        return TTgaStatus::Truncated;
    std::string id(h.IdLength, '\0');
    if (!s.ReadBuffer(id.data(), h.IdLength))
        return TTgaStatus::Truncated;
    while (!id.empty() && id.back() == '\0')
        id.pop_back();
    par.TGA_Descriptor = std::move(id);
    return ReadMap();
}

// The table every index reads: defaults, replaced by the map's entries from
// its first index on.
TTgaStatus TTgaReader::ReadMap()
{
    for (int i = 0; i < 256; ++i) {
        pal[i] = TRGB{std::uint8_t(60 + 64 * (i % 4)), std::uint8_t(28 + 32 * ((i / 4) % 8)),
                      std::uint8_t(28 + 32 * (i / 32))};
        palAlpha[i] = 255;
    }
    if (h.Kind() != tgaColorMapped) {
        // A map in an image that does not use it is skipped.
        s.SetPosition(start + dataStart);
        if (h.Kind() == tgaGrey) {
            for (int i = 0; i < 256; ++i)
                pal[i] = TRGB{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)};
            if (h.PixelDepth == 1) {
                pal[0] = kBlack;
                pal[1] = kWhite;
            }
        }
        return TTgaStatus::Ok;
    }
    std::vector<std::uint8_t> map(std::size_t(h.MapBytes()));
    if (!s.ReadBuffer(map.data(), std::int64_t(map.size())))
        return TTgaStatus::Truncated;
    const int size = (h.MapEntrySize + 7) / 8;
    mapAlpha = h.MapEntrySize == 32;
    for (int i = 0; i < h.MapLength; ++i) {
        const std::uint8_t* e = map.data() + std::size_t(i) * std::size_t(size);
        TRGB& c = pal[h.MapFirst + i];
        if (size == 2) {
            Put555(std::uint32_t(e[0] | e[1] << 8), &c.b);
        } else {
            c = TRGB{e[0], e[1], e[2]};
            if (size == 4)
                palAlpha[h.MapFirst + i] = e[3];
        }
    }
    return TTgaStatus::Ok;
}

void TTgaReader::FillParams()
{
    par.SetWidth(h.Width);
    par.SetHeight(h.Height);
    par.OriginalWidth = h.Width;
    par.OriginalHeight = h.Height;
    par.UpdateDpi(dpiResetToDefault);
    par.SetImageCount(1);
    par.TGA_XPos = h.XOrigin;
    par.TGA_YPos = h.YOrigin;
    par.TGA_Compressed = h.IsRle();
    // Said of every file, so that a grey file read earlier does not make a
    // later colour one save as grey.
    par.TGA_GrayLevel = h.Kind() == tgaGrey;
    const int d = h.PixelDepth;
    if (h.Kind() == tgaColorMapped)
        par.InitColorMap(h.MapFirst + h.MapLength, pal);
    else
        par.FreeColorMap();
    if (d <= 8) {
        par.BitsPerSample = d;
        par.SamplesPerPixel = 1;
    } else if (h.Kind() == tgaGrey) {
        par.BitsPerSample = 8;
        par.SamplesPerPixel = 2;
    } else {
        par.BitsPerSample = d <= 16 ? 5 : 8;
        par.SamplesPerPixel = d == 32 ? 4 : 3;
    }
    switch (d) {
    case 1: convert = h.Kind() == tgaGrey ? tcBits : tcIndex1; break;
    case 4: convert = h.Kind() == tgaGrey ? tcGrey4 : tcIndex4; break;
    case 8: convert = tcIndex8; break;
    case 15: case 16: convert = h.Kind() == tgaGrey ? tcGreyAlpha : tcRgb555; break;
    case 24: convert = tcBgr; break;
    default: convert = tcBgra; break;
    }
    alpha = convert == tcBgra || (convert == tcGreyAlpha && h.AlphaBits() > 0) ||
            (convert == tcRgb555 && d == 16 && h.AlphaBits() > 0) ||
            (convert == tcIndex8 && mapAlpha) || ((convert == tcIndex1 || convert == tcIndex4) && mapAlpha);
}

// Enough data for every pixel: uncompressed, byte for byte; run-length
// encoded, even at 128 pixels in a packet.
TTgaStatus TTgaReader::CheckData() const
{
    const std::int64_t pixels = std::int64_t(h.Width) * h.Height;
    if (pixels > IEGlobalSettings().MaxImagePixels)
        return TTgaStatus::TooLarge;
    const std::int64_t data = avail - dataStart;
    const std::int64_t need =
        h.IsRle() ? (pixels + 127) / 128 * (1 + h.PixelBytes()) : h.RowBytes() * h.Height;
    return data >= need ? TTgaStatus::Ok : TTgaStatus::Truncated;
}

TTgaStatus TTgaReader::Run(std::unique_ptr<TIEMask>& AlphaMask)
{
    par.FreeColorMap();
    if (TTgaStatus st = ReadHeader(); st != TTgaStatus::Ok)
        return st;
    FillParams();
    if (opt.ParamsOnly)
        return TTgaStatus::Ok;
    if (TTgaStatus st = CheckData(); st != TTgaStatus::Ok)
        return st;
    std::unique_ptr<TIEMask> mask;
    if (alpha && !opt.IgnoreAlpha) {
        mask = std::make_unique<TIEMask>();
        if (!mask->AllocateBits(h.Width, h.Height, 8))
            return TTgaStatus::OutOfMemory;
    }
    // The one allocation of the pixels; CheckData bounded its size. Every
    // row is decoded, so nothing is cleared first.
    if (!bmp.Allocate(h.Width, h.Height, convert == tcBits ? ie1g : ie24RGB))
        return TTgaStatus::OutOfMemory;
    prog.per1 = 100.0 / h.Height;
    s.SetPosition(start + dataStart);
    if (TTgaStatus st = DecodeRows(mask.get()); st != TTgaStatus::Ok)
        return st;
    // All 0 is no transparency: padding of a 32-bit file.
    if (mask && alphaSeen != 0) {
        mask->SyncRect();
        AlphaMask = std::move(mask);
    }
    return TTgaStatus::Ok;
}

void TTgaReader::ClearRows(std::int64_t FromStored)
{
    const std::size_t n = std::size_t(bmp.RowLen());
    for (std::int64_t r = FromStored; r < h.Height; ++r)
        std::memset(bmp.Scanline(Row(r)), 0, n);
}

// Uncompressed 24-bit rows straight into the buffer: in one read per block
// of rows when the buffer's rows lie in memory in the file's order, else one
// read per row.
TTgaStatus TTgaReader::ReadDirect()
{
    const int hgt = h.Height;
    const std::int64_t rowBytes = h.RowBytes();
    std::int64_t span = 1;
    if (bmp.Location() == ieMemory && bmp.Memory() && bmp.RowLen() == rowBytes && hgt > 1) {
        const std::uint8_t* first = bmp.Scanline(Row(0));
        if (bmp.Scanline(Row(1)) == first + rowBytes)
            span = std::clamp<std::int64_t>((std::int64_t(1) << 20) / rowBytes, 1, hgt);
    }
    for (std::int64_t r = 0; r < hgt; r += span) {
        const std::int64_t n = std::min<std::int64_t>(span, hgt - r);
        for (std::int64_t k = 0; k < n; ++k)
            if (!IEProgressUnits(prog, r + k)) {
                ClearRows(r);
                return TTgaStatus::Cancelled;
            }
        if (!s.ReadBuffer(bmp.Scanline(Row(r)), rowBytes * n)) {
            ClearRows(r);
            return TTgaStatus::Truncated;
        }
    }
    return TTgaStatus::Ok;
}

TTgaStatus TTgaReader::DecodeRows(TIEMask* Mask)
{
    const int w = h.Width, hgt = h.Height;
    // 24-bit pixels in the buffer's order go straight into its rows.
    const bool direct = convert == tcBgr && !h.RightToLeft();
    if (direct && !h.IsRle())
        return ReadDirect();
    TIEStreamWindow in(s, avail - dataStart, std::size_t(1) << 18);
    TTgaRleDecoder rle(in, h.PixelBytes());
    const std::size_t rowBytes = std::size_t(h.RowBytes());
    // Other rows come through a buffer, with room after the row for the
    // decoder's wide stores.
    std::vector<std::uint8_t> row(direct ? 0 : rowBytes + TTgaRleDecoder::Slack);
    for (std::int64_t r = 0; r < hgt; ++r) {
        if (!IEProgressUnits(prog, r)) {
            ClearRows(r);
            return TTgaStatus::Cancelled;
        }
        const int y = Row(r);
        std::uint8_t* d = bmp.Scanline(y);
        std::uint8_t* p = direct ? d : row.data();
        const std::size_t room = direct ? 0 : TTgaRleDecoder::Slack;
        const bool whole =
            h.IsRle() ? rle.Decode(p, std::size_t(w), room) == std::size_t(w) : in.Copy(p, rowBytes) == rowBytes;
        if (!whole) {
            ClearRows(r);
            return TTgaStatus::Truncated;
        }
        std::uint8_t* a = Mask ? Mask->Scanline(y) : nullptr;
        if (!direct)
            ConvertRow(p, d, a);
        if (h.RightToLeft())
            Mirror(d, a);
    }
    return TTgaStatus::Ok;
}

void TTgaReader::ConvertRow(const std::uint8_t* p, std::uint8_t* d, std::uint8_t* a)
{
    const int w = h.Width;
    std::uint8_t seen = 0;
    auto index = [&](int x, unsigned i) {
        std::memcpy(d + 3 * std::ptrdiff_t(x), &pal[i], 3);
        if (a) {
            a[x] = palAlpha[i];
            seen |= palAlpha[i];
        }
    };
    switch (convert) {
    case tcBits:
        std::memcpy(d, p, std::size_t((w + 7) / 8));
        break;
    case tcIndex1:
        for (int x = 0; x < w; ++x)
            index(x, (p[x >> 3] >> (7 - (x & 7))) & 1);
        break;
    case tcIndex4:
        for (int x = 0; x < w; ++x)
            index(x, (p[x >> 1] >> ((x & 1) ? 0 : 4)) & 15);
        break;
    case tcIndex8:
        if (!a) {
            for (int x = 0; x < w; ++x)
                std::memcpy(d + 3 * std::ptrdiff_t(x), &pal[p[x]], 3);
        } else {
            for (int x = 0; x < w; ++x)
                index(x, p[x]);
        }
        break;
    case tcGrey4:
        for (int x = 0; x < w; ++x) {
            const auto v = std::uint8_t(((p[x >> 1] >> ((x & 1) ? 0 : 4)) & 15) * 17);
            d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = v;
        }
        break;
    case tcGreyAlpha:
        for (int x = 0; x < w; ++x) {
            const std::uint8_t v = p[2 * x];
            d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = v;
            if (a) {
                a[x] = p[2 * x + 1];
                seen |= a[x];
            }
        }
        break;
    case tcRgb555:
        for (int x = 0; x < w; ++x) {
            const std::uint32_t v = std::uint32_t(p[2 * x] | p[2 * x + 1] << 8);
            Put555(v, d + 3 * std::ptrdiff_t(x));
            if (a) {
                a[x] = v & 0x8000 ? 255 : 0;
                seen |= a[x];
            }
        }
        break;
    case tcBgr:
        std::memcpy(d, p, std::size_t(w) * 3);
        break;
    case tcBgra:
        for (int x = 0; x < w; ++x) {
            std::memcpy(d + 3 * std::ptrdiff_t(x), p + 4 * std::ptrdiff_t(x), 3);
            if (a) {
                a[x] = p[4 * x + 3];
                seen |= a[x];
            }
        }
        break;
    }
    alphaSeen |= seen;
}

// Reverses a row (and its alpha) left to right.
void TTgaReader::Mirror(std::uint8_t* d, std::uint8_t* a) const
{
    const int w = h.Width;
    if (convert == tcBits) {
        std::vector<std::uint8_t> bits(std::size_t((w + 7) / 8), 0);
        for (int x = 0; x < w; ++x) {
            const int from = w - 1 - x;
            if ((d[from >> 3] >> (7 - (from & 7))) & 1)
                bits[std::size_t(x >> 3)] |= std::uint8_t(0x80 >> (x & 7));
        }
        std::memcpy(d, bits.data(), bits.size());
        return;
    }
    for (int x = 0, z = w - 1; x < z; ++x, --z) {
        for (int c = 0; c < 3; ++c)
            std::swap(d[3 * x + c], d[3 * z + c]);
        if (a)
            std::swap(a[x], a[z]);
    }
}

} // namespace

void ReadTgaStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TTgaReadOptions& Options)
{
    TTgaReader reader(Stream, Bitmap, Params, Progress, Options);
    TgaAbortIfFailed(Progress, reader.Run(AlphaMask));
}

// --- writing ------------------------------------------------------------------------

std::uint8_t* TgaEncodeRow(const std::uint8_t* Pixels, int Count, int PixelBytes, std::uint8_t* Out)
{
    const std::size_t n = std::size_t(PixelBytes);
    auto same = [&](int i, int j) { return std::memcmp(Pixels + i * n, Pixels + j * n, n) == 0; };
    int i = 0;
    while (i < Count) {
        int run = 1;
        while (run < 128 && i + run < Count && same(i, i + run))
            ++run;
        if (run >= 2) {
            *Out++ = std::uint8_t(0x80 | (run - 1));
            std::memcpy(Out, Pixels + i * n, n);
            Out += n;
            i += run;
            continue;
        }
        // Raw: up to where two equal pixels begin a run.
        int j = i + 1;
        while (j < Count && j - i < 128 && !(j + 1 < Count && same(j, j + 1)))
            ++j;
        *Out++ = std::uint8_t(j - i - 1);
        std::memcpy(Out, Pixels + i * n, std::size_t(j - i) * n);
        Out += std::size_t(j - i) * n;
        i = j;
    }
    return Out;
}

namespace {

// Collects the file's bytes and writes them out in blocks of about a megabyte.
class TTgaSink {
public:
    static constexpr std::size_t BlockSize = std::size_t(1) << 20;
    explicit TTgaSink(TStream& Stream) : s(Stream) { block.reserve(BlockSize + 4096); }

    TTgaStatus Status() const { return status; }
    std::int64_t Written() const { return written + std::int64_t(block.size()); }
    void Put(const void* p, std::size_t n)
    {
        if (n >= BlockSize) {
            Flush();
            Out(p, n);
            return;
        }
        const auto* b = static_cast<const std::uint8_t*>(p);
        block.insert(block.end(), b, b + n);
        if (block.size() >= BlockSize)
            Flush();
    }
    void Flush()
    {
        if (!block.empty())
            Out(block.data(), block.size());
        block.clear();
    }

private:
    void Out(const void* p, std::size_t n)
    {
        if (status == TTgaStatus::Ok && !s.WriteBuffer(p, std::int64_t(n)))
            status = TTgaStatus::WriteFailed;
        written += std::int64_t(n);
    }

    TStream& s;
    std::vector<std::uint8_t> block;
    std::int64_t written = 0;
    TTgaStatus status = TTgaStatus::Ok;
};

class TTgaWriter {
public:
    TTgaWriter(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
        : bmp(Bitmap), par(Params), prog(Progress), sink(Stream)
    {
    }

    TTgaStatus Run();

private:
    void ChooseDepth();
    TTgaStatus Prepare();
    void FillHeader();
    TTgaStatus WriteRows();
    // Row y as the file stores it, uncompressed.
    const std::uint8_t* FileRow(int y);
    void WriteTrailer();

    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    TTgaSink sink;
    TTgaHeader h;
    int depth = 24;
    bool grey = false, rle = false;
    bool merge = false;          // flatten onto white (24 bits and less)
    TIEBitmap* rows = nullptr;   // the ie1g or ie24RGB rows to write
    TIEBitmap copy;              // a converted, merged or reduced copy, when one is needed
    TRGB palette[256] = {};
    std::unique_ptr<TIEQuantizer> quantizer;
    std::vector<std::uint8_t> line, code;
};

// The depth from the record: 1, 4 or 8 bits for one sample, else 24 bits,
// or 32 when the image has transparency and the record does not ask for
// 8-bit red, green and blue alone.
void TTgaWriter::ChooseDepth()
{
    const int spp = std::max(1, par.SamplesPerPixel);
    const int bits = par.BitsPerSample;
    const bool alpha = IEHasWritableAlpha(bmp);
    if (spp == 1)
        depth = bits <= 1 ? 1 : bits <= 4 ? 4 : 8;
    else if (alpha && !(spp == 3 && bits == 8))
        depth = 32;
    else
        depth = 24;
    grey = depth == 8 && par.TGA_GrayLevel;
    rle = par.TGA_Compressed && (depth == 8 || depth == 24);
    merge = alpha && depth != 32;
}

TTgaStatus TTgaWriter::Prepare()
{
    const TIEPixelFormat pf = bmp.PixelFormat();
    rows = &bmp;
    if (merge || (pf != ie1g && pf != ie24RGB) || (pf == ie1g && depth != 1)) {
        const bool ok = merge ? IECopyMergedOntoBackground(bmp, copy, IEWhiteBackground) : IECopyAs24(bmp, copy);
        if (!ok)
            return TTgaStatus::OutOfMemory;
        rows = &copy;
    }
    if (depth == 1 && rows->PixelFormat() != ie1g) {
        TIEBitmap one;
        TRGB two[2];
        if (!IEReduceToBilevel(*rows, one, two))
            return TTgaStatus::OutOfMemory;
        copy.Swap(one);
        rows = &copy;
    }
    if ((depth == 4 || depth == 8) && !grey)
        quantizer = std::make_unique<TIEQuantizer>(*rows, palette, depth == 4 ? 16 : 256);
    return TTgaStatus::Ok;
}

void TTgaWriter::FillHeader()
{
    const std::size_t id = std::min<std::size_t>(par.TGA_Descriptor.size(), 254);
    h.IdLength = std::uint8_t(id + 1);
    const bool mapped = (depth == 4 || depth == 8) && !grey;
    h.ColorMapType = mapped ? 1 : 0;
    h.ImageType = depth == 1 || grey ? tgaGrey : mapped ? tgaColorMapped : tgaTrueColor;
    if (rle)
        h.ImageType = std::uint8_t(h.ImageType + 8);
    h.MapFirst = 0;
    h.MapLength = mapped ? std::uint16_t(1 << depth) : 0;
    h.MapEntrySize = mapped ? 24 : 0;
    h.XOrigin = std::uint16_t(std::clamp(par.TGA_XPos, 0, 0xFFFF));
    h.YOrigin = std::uint16_t(std::clamp(par.TGA_YPos, 0, 0xFFFF));
    h.Width = std::uint16_t(bmp.Width());
    h.Height = std::uint16_t(bmp.Height());
    h.PixelDepth = std::uint8_t(depth);
    h.Descriptor = std::uint8_t(tgadTopDown | (depth == 32 ? 8 : 0));
}

const std::uint8_t* TTgaWriter::FileRow(int y)
{
    const int w = bmp.Width();
    const std::uint8_t* p = rows->Scanline(y);
    std::uint8_t* o = line.data();
    switch (depth) {
    case 1:
        std::memcpy(o, p, std::size_t((w + 7) / 8));
        if (w % 8)
            o[w / 8] &= std::uint8_t(0xFF00 >> (w % 8));
        return o;
    case 4:
    case 8:
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* c = p + 3 * std::ptrdiff_t(x);
            std::uint8_t v;
            if (grey) {
                const TIEGlobalSettings& g = IEGlobalSettings();
                v = std::uint8_t((c[2] * g.RedToGrayCoef + c[1] * g.GreenToGrayCoef + c[0] * g.BlueToGrayCoef) / 100);
            } else {
                v = std::uint8_t(std::clamp(quantizer->RGBIndex(TRGB{c[0], c[1], c[2]}), 0, 255));
            }
            if (depth == 8)
                o[x] = v;
            else if (x & 1)
                o[x >> 1] = std::uint8_t(o[x >> 1] | (v & 15));
            else
                o[x >> 1] = std::uint8_t((v & 15) << 4);
        }
        return o;
    case 24:
        return p;
    default: {
        // Red, green, blue from the row, alpha from the channel (or the
        // fourth bytes of an ie32RGB buffer), fetched after the row.
        for (int x = 0; x < w; ++x) {
            std::memcpy(o + 4 * std::ptrdiff_t(x), p + 3 * std::ptrdiff_t(x), 3);
            o[4 * x + 3] = 255;
        }
        std::ptrdiff_t step = 1;
        if (const std::uint8_t* a = IEWritableAlphaRow(bmp, y, step))
            for (int x = 0; x < w; ++x)
                o[4 * x + 3] = a[x * step];
        return o;
    }
    }
}

TTgaStatus TTgaWriter::WriteRows()
{
    const int w = bmp.Width(), hgt = bmp.Height();
    const std::size_t rowBytes = std::size_t(h.RowBytes());
    line.assign(rowBytes + 8, 0);
    if (rle)
        code.assign(std::size_t(w) * std::size_t(h.PixelBytes() + 1), 0);
    prog.per1 = 100.0 / hgt;
    for (int y = 0; y < hgt; ++y) {
        if (!IEProgressUnits(prog, y))
            return TTgaStatus::Cancelled;
        const std::uint8_t* p = FileRow(y);
        if (rle) {
            const std::uint8_t* end = TgaEncodeRow(p, w, h.PixelBytes(), code.data());
            sink.Put(code.data(), std::size_t(end - code.data()));
        } else {
            sink.Put(p, rowBytes);
        }
        if (sink.Status() != TTgaStatus::Ok)
            return sink.Status();
    }
    return TTgaStatus::Ok;
}

void TTgaWriter::WriteTrailer()
{
    TTgaExtension x;
    x.Author = par.TGA_Author.substr(0, 40);
    x.JobName = par.TGA_ImageName.substr(0, 40);
    int y = 0, mo = 0, d = 0, hh = 0, mi = 0, ss = 0;
    TgaDecodeDate(par.TGA_Date, y, mo, d, hh, mi, ss);
    if (y > 0 && y < 2500) {
        x.Year = std::uint16_t(y);
        x.Month = std::uint16_t(mo);
        x.Day = std::uint16_t(d);
        x.Hour = std::uint16_t(hh);
        x.Minute = std::uint16_t(mi);
        x.Second = std::uint16_t(ss);
    }
    x.Key = par.TGA_Background;
    PutRatio(par.TGA_AspectRatio, x.AspectNum, x.AspectDen);
    PutRatio(par.TGA_Gamma, x.GammaNum, x.GammaDen);
    x.AttributesType = depth == 32 ? 3 : 0;
    TTgaFooter f;
    // An offset past 4 GiB cannot be stated: the file then has none.
    const std::int64_t at = sink.Written();
    std::vector<std::uint8_t> tail;
    if (at <= std::numeric_limits<std::uint32_t>::max()) {
        x.serialize(tail);
        f.ExtensionOffset = std::uint32_t(at);
    }
    f.serialize(tail);
    sink.Put(tail.data(), tail.size());
}

TTgaStatus TTgaWriter::Run()
{
    const int w = bmp.Width(), hgt = bmp.Height();
    if (w <= 0 || hgt <= 0)
        return TTgaStatus::BadData;
    if (w > 0xFFFF || hgt > 0xFFFF)
        return TTgaStatus::TooLarge;
    ChooseDepth();
    if (TTgaStatus st = Prepare(); st != TTgaStatus::Ok)
        return st;
    FillHeader();
    std::vector<std::uint8_t> head;
    h.serialize(head);
    head.insert(head.end(), par.TGA_Descriptor.begin(), par.TGA_Descriptor.begin() + (h.IdLength - 1));
    head.push_back(0);
    for (int i = 0; i < h.MapLength; ++i)
        head.insert(head.end(), {palette[i].b, palette[i].g, palette[i].r});
    sink.Put(head.data(), head.size());
    if (h.MapLength)
        par.InitColorMap(h.MapLength, palette);
    else
        par.FreeColorMap();
    if (TTgaStatus st = WriteRows(); st != TTgaStatus::Ok) {
        sink.Flush();
        return st;
    }
    WriteTrailer();
    sink.Flush();
    return sink.Status();
}

} // namespace

void WriteTgaStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
{
    TTgaWriter writer(Stream, Bitmap, Params, Progress);
    TgaAbortIfFailed(Progress, writer.Run());
}

// --- the codec's hooks ----------------------------------------------------------------

namespace {

void ReadTga(TIEReadCall& c)
{
    // Header-only reads want no mask.
    TTgaReadOptions o;
    o.IgnoreAlpha = c.ParamsOnly;
    o.ParamsOnly = c.ParamsOnly;
    ReadTgaStream(c.Stream, c.Bitmap, c.Params, c.Progress, c.Mask, o);
}

void WriteTga(TIEWriteCall& c)
{
    WriteTgaStream(c.Stream, c.Bitmap, c.Params, c.Progress);
}

} // namespace

// The writer reads the alpha channel from the buffer itself; the dispatch's
// 24-bit copy keeps it.
const TIECodec TgaCodec = {
    .FileType = ioTGA,
    .Name = "TGA",
    .Read = &ReadTga,
    .Write = &WriteTga,
    .needs24BitInput = true,
    .maskToAlpha = true,
};
