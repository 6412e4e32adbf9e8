// PNG reader and writer, on libpng 1.6 and zlib.
//
// Read: every colour type at every depth the format allows (PNG, section
// 11.2.2): grey at 1, 2, 4, 8 and 16 bits, RGB, palette, grey with alpha and
// RGBA, interlaced or not, with tRNS for every type. Without
// NativePixelFormat an image becomes ie24RGB (16-bit samples stripped to
// their high byte, palettes and small greys expanded), with an alpha channel
// when the file has alpha or tRNS; a 1-bit grey image stays ie1g. With it,
// 8-bit palette images stay ie8p and 8 and 16-bit grey images ie8g and
// ie16g, their tRNS becoming the alpha channel. No gamma or colour
// correction is applied: gAMA, cHRM and sRGB are left to whoever shows the
// picture, and an iCCP profile goes to the record's input profile as it
// is. pHYs in pixels per metre gives the resolution (300 dpi without it);
// text chunks give PNG_TextKeys/PNG_TextValues (those before the image data)
// and PNG_Chunks (all of them); XMP and EXIF found in iTXt, tEXt, zTXt or
// eXIf are kept; bKGD gives PNG_Background.
//
// Before libpng sees the file the chunks are walked once on their own: the
// text, profile and EXIF chunks are read there, each on its own (a damaged
// one is skipped), and libpng is told to skip them, as it would allocate
// whatever length such a chunk claims. The signature and IHDR are parsed and
// checked here too. A load is refused before anything is allocated when the
// image has more pixels than the global limit
// (IEGlobalSettings().MaxImagePixels), or more image data than all the IDAT
// chunks could inflate to (deflate expands at most 1032 to 1): a few bytes
// cannot make the reader allocate gigabytes. Header-only reads report any
// valid header and look at no pixel.
//
// Tolerated, as libpng does by default: CRC errors in ancillary chunks (the
// chunk is dropped), palette indices beyond PLTE (black), extra compressed
// data after the image, and anything wrong after the last row (a missing
// IEND, a damaged chunk after the image data): the image is whole by then.
// Refused: a bad signature or IHDR, a CRC error in a critical chunk, image
// data that is damaged or ends early.
//
// libpng reports errors by longjmp. Each piece of libpng work runs in
// PngTry, whose frame holds nothing to destroy, called from member
// functions whose locals are plain data; everything with a destructor
// (buffers, the libpng structures themselves) belongs to the reader or
// writer object outside, which frees it on every way out. The callbacks
// catch every C++ exception before it could reach libpng.
//
// Partial-image policy: a read that fails before the pixels (bad header,
// too large, a libpng error in the chunks before the image data) leaves the
// buffer as it was. A read that fails or is cancelled in the rows keeps the
// rows decoded so far (the others are undefined) and sets the abort flag;
// a failure after the last row keeps the whole image and is no failure.
//
// The writer stores grey (1, 8 or 16 bits), palette (1 or 8 bits), RGB and
// RGBA images as BitsPerSample x SamplesPerPixel asks, with the alpha
// channel, pHYs, bKGD, the text pairs, the zlib level, filters and
// interlacing of the record. It never changes the caller's buffer: other
// pixel formats are read through a 24-bit copy. Palettes come from the
// buffer's own palette or the quantiser, with as many entries as are used;
// an image with transparency at one sample per pixel gets a palette whose
// entry 0 is PNG_Background and is the only transparent one. The file shows
// what the buffer shows: a palette buffer becomes a grey file only when
// every index it uses is its own grey level, two colours at 1 bit stay those
// colours (a grey file only for black and white), 16-bit grey keeps whole
// ie16g samples and widens 8-bit greys (v * 257, so that white stays white).
// Failures, libpng's errors included, are the abort flag; nothing is thrown.

#include "codecs/png/png.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/CheckedMath.h"
#include "base/IEByteReader.h"
#include "base/IEErrors.h"
#include "imaging/IEColorConv.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/IEWriterHelpers.h"
#include "imaging/TIEQuantizer.h"

namespace {

// The one place a status becomes the abort flag.
void AbortIfFailed(TProgressRec& Progress, TPngStatus Status)
{
    if (Status != TPngStatus::Ok)
        IEProgressAbort(Progress);
}


std::uint32_t Crc(std::span<const std::uint8_t> Bytes, std::uint32_t Start = 0)
{
    uLong c = Start;
    // zlib takes at most 4 GiB a call; chunks are below 2 GiB.
    c = crc32(c, Bytes.data(), uInt(Bytes.size()));
    return std::uint32_t(c);
}

// Adam7 (PNG, section 8.2): first column and row, and their steps, per pass.
struct TPass {
    int x0, y0, dx, dy;
};
constexpr TPass Adam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

std::int64_t PassCount(std::int64_t Size, int Start, int StepBy)
{
    return Size > Start ? (Size - Start + StepBy - 1) / StepBy : 0;
}

// Whether pass p of an interlaced image stores pixels of row y.
bool RowInPass(std::int64_t Width, int y, int p)
{
    const TPass& a = Adam7[p];
    return y >= a.y0 && (y - a.y0) % a.dy == 0 && PassCount(Width, a.x0, a.dx) > 0;
}

// --- text ------------------------------------------------------------------------------

std::string Latin1ToUtf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            out.push_back(char(0xC0 | c >> 6));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Latin-1 of a UTF-8 text, when every character has one.
std::optional<std::string> Utf8ToLatin1(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(char(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size() &&
                   (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
            out.push_back(char((c & 0x03) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3F)));
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// A keyword as PNG allows it (section 11.3.4.2): 1 to 79 printable Latin-1
// characters, no leading, trailing or doubled space. libpng fails the whole
// write on any other, so such a pair is left out instead.
bool ValidKeyword(std::string_view k)
{
    if (k.empty() || k.size() > 79 || k.front() == ' ' || k.back() == ' ')
        return false;
    for (std::size_t i = 0; i < k.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(k[i]);
        if (!((c >= 32 && c <= 126) || c >= 161))
            return false;
        if (c == ' ' && i > 0 && k[i - 1] == ' ')
            return false;
    }
    return true;
}

// Inflates a zlib stream that must end within the data, giving at most Cap
// bytes; false for damaged data, an unfinished stream or more than Cap.
bool InflateCapped(std::span<const std::uint8_t> In, std::size_t Cap, std::vector<std::uint8_t>& Out)
{
    Out.clear();
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef*>(In.data());
    z.avail_in = uInt(In.size());
    std::uint8_t block[16384];
    int ret = Z_OK;
    while (ret == Z_OK) {
        z.next_out = block;
        z.avail_out = sizeof block;
        ret = inflate(&z, Z_NO_FLUSH);
        const std::size_t got = sizeof block - z.avail_out;
        if (Out.size() + got > Cap) {
            ret = Z_MEM_ERROR;
            break;
        }
        Out.insert(Out.end(), block, block + got);
        if (ret == Z_BUF_ERROR && z.avail_in == 0)
            break; // the data ends before the stream does
    }
    inflateEnd(&z);
    return ret == Z_STREAM_END;
}

// --- the chunk walk ---------------------------------------------------------------------

// What the walk over the chunks finds, apart from libpng.
struct TPngMetadata {
    std::int64_t IdatBytes = 0;
    // The text chunks before the image data, keyword and text, in UTF-8.
    TStringList Keys, Values;
    TStringList Chunks;
    std::optional<std::string> Xmp;
    std::optional<std::vector<std::uint8_t>> Exif;
    std::optional<std::vector<std::uint8_t>> Icc;
};

// Metadata chunks above this size are skipped, as are texts and profiles that
// inflate beyond the same size: no real text or profile comes near it.
constexpr std::uint32_t MaxMetadataChunk = 16u << 20;

std::uint32_t ChunkType(const char (&t)[5])
{
    return std::uint32_t(std::uint8_t(t[0])) << 24 | std::uint32_t(std::uint8_t(t[1])) << 16 |
           std::uint32_t(std::uint8_t(t[2])) << 8 | std::uint32_t(std::uint8_t(t[3]));
}

const std::uint32_t ctIDAT = ChunkType("IDAT"), ctIEND = ChunkType("IEND"), ctTEXT = ChunkType("tEXt"),
                    ctZTXT = ChunkType("zTXt"), ctITXT = ChunkType("iTXt"), ctICCP = ChunkType("iCCP"),
                    ctEXIF = ChunkType("eXIf");

// The profile of a text written in the raw-profile convention: a newline, the
// profile's name, a newline, its length in decimal, a newline, then that many
// bytes in hexadecimal over any number of lines.
bool DecodeRawProfile(std::string_view Text, std::string& Name, std::vector<std::uint8_t>& Bytes)
{
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < Text.size() && (Text[i] == '\n' || Text[i] == '\r' || Text[i] == ' ' || Text[i] == '\t'))
            ++i;
    };
    skipSpace();
    const std::size_t nameStart = i;
    while (i < Text.size() && Text[i] != '\n')
        ++i;
    Name.assign(Text.substr(nameStart, i - nameStart));
    while (!Name.empty() && (Name.back() == '\r' || Name.back() == ' '))
        Name.pop_back();
    skipSpace();
    std::uint64_t length = 0;
    bool digits = false;
    while (i < Text.size() && Text[i] >= '0' && Text[i] <= '9') {
        length = length * 10 + std::uint64_t(Text[i] - '0');
        if (length > Text.size())
            return false; // more bytes than the text could hold
        digits = true;
        ++i;
    }
    if (!digits)
        return false;
    Bytes.clear();
    Bytes.reserve(std::size_t(length));
    int high = -1;
    for (; i < Text.size() && Bytes.size() < length; ++i) {
        const char c = Text[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
            continue;
        else
            return false;
        if (high < 0) {
            high = v;
        } else {
            Bytes.push_back(std::uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return Bytes.size() == length;
}

// EXIF data of an eXIf chunk or a raw profile: an "Exif" header is skipped.
std::vector<std::uint8_t> ExifPayload(std::span<const std::uint8_t> b)
{
    if (b.size() >= 6 && std::memcmp(b.data(), "Exif", 4) == 0)
        b = b.subspan(6);
    return {b.begin(), b.end()};
}

// A text chunk's keyword and text (UTF-8), from tEXt, zTXt or iTXt data.
bool ParseTextChunk(std::uint32_t Type, std::span<const std::uint8_t> Data, std::string& Key, std::string& Text)
{
    const auto* p = reinterpret_cast<const char*>(Data.data());
    const std::string_view all(p, Data.size());
    const std::size_t nul = all.find('\0');
    if (nul == std::string_view::npos)
        return false;
    Key = Latin1ToUtf8(all.substr(0, nul));
    TIEByteReader r(Data.subspan(nul + 1));
    std::vector<std::uint8_t> inflated;
    if (Type == ctTEXT) {
        Text = Latin1ToUtf8(all.substr(nul + 1));
        return true;
    }
    if (Type == ctZTXT) {
        if (r.u8() != 0 || !r.ok()) // compression method 0 is deflate
            return false;
        if (!InflateCapped(Data.subspan(nul + 2), MaxMetadataChunk, inflated))
            return false;
        Text = Latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(inflated.data()), inflated.size()));
        return true;
    }
    // iTXt: compression flag and method, language tag, translated keyword.
    const std::uint8_t compressed = r.u8();
    const std::uint8_t method = r.u8();
    if (!r.ok() || compressed > 1 || (compressed && method != 0))
        return false;
    std::size_t at = nul + 3;
    for (int field = 0; field < 2; ++field) {
        const std::size_t end = all.find('\0', at);
        if (end == std::string_view::npos)
            return false;
        at = end + 1;
    }
    const auto rest = Data.subspan(at);
    if (compressed) {
        if (!InflateCapped(rest, MaxMetadataChunk, inflated))
            return false;
        Text.assign(reinterpret_cast<const char*>(inflated.data()), inflated.size());
    } else {
        Text.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
    }
    return true;
}

// Where a chunk is and what is wanted of it.
struct TChunkUse {
    bool BeforeImage = true;
    bool Metadata = true;
};

void TakeTextChunk(std::uint32_t Type, std::span<const std::uint8_t> Data, TChunkUse Use, TPngMetadata& Meta)
{
    std::string key, text;
    if (!ParseTextChunk(Type, Data, key, text))
        return;
    if (Use.BeforeImage) {
        Meta.Keys.push_back(key);
        Meta.Values.push_back(text);
    }
    if (!Use.Metadata)
        return;
    std::string name;
    std::vector<std::uint8_t> bytes;
    if (key == "Raw profile type exif" || key == "Raw profile type APP1") {
        if (!Meta.Exif && DecodeRawProfile(text, name, bytes) && (name == "exif" || name == "xmp"))
            Meta.Exif = ExifPayload(bytes);
    } else if (key == "XML:com.adobe.xmp") {
        if (!Meta.Xmp)
            Meta.Xmp = text;
    } else if (key == "Raw profile type xmp") {
        if (!Meta.Xmp && DecodeRawProfile(text, name, bytes))
            Meta.Xmp = std::string(bytes.begin(), bytes.end());
    } else if (!key.empty() && !text.empty()) {
        Meta.Chunks.push_back(key + "=" + text);
    }
}

void TakeChunk(std::uint32_t Type, std::span<const std::uint8_t> Data, TChunkUse Use, TPngMetadata& Meta)
{
    if (Type == ctTEXT || Type == ctZTXT || Type == ctITXT) {
        TakeTextChunk(Type, Data, Use, Meta);
    } else if (Type == ctEXIF) {
        if (!Meta.Exif)
            Meta.Exif = ExifPayload(Data);
    } else if (Type == ctICCP) {
        // Profile name, NUL, compression method 0, the deflated profile.
        const auto* p = reinterpret_cast<const char*>(Data.data());
        const std::size_t nul = std::string_view(p, Data.size()).find('\0');
        if (Meta.Icc || nul == std::string_view::npos || nul + 2 > Data.size() || Data[nul + 1] != 0)
            return;
        std::vector<std::uint8_t> profile;
        if (InflateCapped(Data.subspan(nul + 2), MaxMetadataChunk, profile) && !profile.empty())
            Meta.Icc = std::move(profile);
    }
}

// Walks the chunks of the PNG in [Start, End) of the stream, after its
// signature, up to IEND or the end; counts the IDAT bytes, reads the texts
// before them, and, when asked, the other metadata chunks; only chunks
// whose CRC holds count. The stream position is left anywhere.
TPngMetadata WalkChunks(TStream& s, std::int64_t Start, std::int64_t End, bool WantMetadata)
{
    TPngMetadata meta;
    bool beforeImage = true;
    std::int64_t pos = Start + 8;
    std::vector<std::uint8_t> data;
    while (pos <= End - 8) {
        std::uint8_t head[8];
        s.Seek(pos, soBeginning);
        if (!s.ReadBuffer(head, 8))
            break;
        TIEByteReader r(head);
        const std::uint32_t length = r.u32be();
        const std::uint32_t type = r.u32be();
        if (length > 0x7FFFFFFF)
            break;
        const std::int64_t dataStart = pos + 8;
        const std::int64_t present = std::min<std::int64_t>(length, End - dataStart);
        if (type == ctIDAT) {
            meta.IdatBytes += present;
            beforeImage = false;
        }
        const bool text = type == ctTEXT || type == ctZTXT || type == ctITXT;
        const bool wanted = (text && beforeImage) || (WantMetadata && (text || type == ctICCP || type == ctEXIF));
        if (wanted && length <= MaxMetadataChunk && present == length &&
            dataStart + length + 4 <= End) {
            try {
                data.resize(std::size_t(length) + 4);
                if (s.ReadBuffer(data.data(), std::int64_t(data.size()))) {
                    const auto body = std::span<const std::uint8_t>(data).first(length);
                    const std::uint32_t stored = TIEByteReader(std::span<const std::uint8_t>(data).subspan(length)).u32be();
                    if (Crc(body, Crc(std::span<const std::uint8_t>(head + 4, 4))) == stored)
                        TakeChunk(type, body, TChunkUse{beforeImage, WantMetadata}, meta);
                }
            } catch (const std::bad_alloc&) {
                // A chunk that cannot be held is skipped, like a damaged one.
            }
        }
        if (type == ctIEND)
            break;
        pos = dataStart + std::int64_t(length) + 4;
    }
    return meta;
}

// --- libpng's side ------------------------------------------------------------------------

// libpng's errors unwind to the PngTry that started the work; its benign
// errors (extra compressed data after the image among them) and warnings
// are let pass.
[[noreturn]] void OnPngError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// Runs one piece of libpng work; false when libpng reported an error. The
// frame holds nothing to destroy, and Phase must keep only plain data in its
// own frame while it calls libpng.
template <typename F>
bool PngTry(png_structp png, F& Phase)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    Phase();
    return true;
}

// The bytes of the PNG as libpng asks for them: read from the stream in
// blocks, never past the end of the image, counting what was handed out.
class TPngSource {
public:
    static constexpr std::size_t BlockSize = std::size_t(1) << 16;

    TPngSource(TStream& Stream, std::int64_t Length) : fStream(Stream), fLeft(Length), fBlock(BlockSize) {}

    std::int64_t Consumed() const { return fConsumed; }

    // Fills Out with Count bytes; false when the image has fewer left.
    bool Take(std::uint8_t* Out, std::size_t Count) noexcept
    {
        while (Count > 0) {
            if (fBegin == fEnd) {
                // Large requests with nothing buffered go straight through.
                if (Count >= BlockSize / 2 && std::cmp_less_equal(Count, fLeft))
                    return Direct(Out, Count);
                if (!Refill())
                    return false;
            }
            const std::size_t k = std::min(Count, fEnd - fBegin);
            std::memcpy(Out, fBlock.data() + fBegin, k);
            fBegin += k;
            Out += k;
            Count -= k;
            fConsumed += std::int64_t(k);
        }
        return true;
    }

private:
    bool Refill() noexcept
    {
        const std::int64_t want = std::min<std::int64_t>(std::int64_t(fBlock.size()), fLeft);
        if (want <= 0)
            return false;
        std::int64_t got = 0;
        try {
            got = fStream.Read(fBlock.data(), want);
        } catch (...) {
            return false;
        }
        if (got <= 0)
            return false;
        fBegin = 0;
        fEnd = std::size_t(got);
        fLeft -= got;
        return true;
    }
    bool Direct(std::uint8_t* Out, std::size_t Count) noexcept
    {
        bool ok = false;
        try {
            ok = fStream.ReadBuffer(Out, std::int64_t(Count));
        } catch (...) {
            ok = false;
        }
        if (!ok)
            return false;
        fLeft -= std::int64_t(Count);
        fConsumed += std::int64_t(Count);
        return true;
    }

    TStream& fStream;
    std::int64_t fLeft;
    std::vector<std::uint8_t> fBlock;
    std::size_t fBegin = 0, fEnd = 0;
    std::int64_t fConsumed = 0;
};

void ReadFromSource(png_structp png, png_bytep Data, std::size_t Count)
{
    auto* source = static_cast<TPngSource*>(png_get_io_ptr(png));
    if (!source->Take(Data, Count))
        png_error(png, "Read error");
}

} // namespace

// --- the header -------------------------------------------------------------------------

int TPngHeader::Channels() const
{
    switch (ColorType) {
    case pngcRGB: return 3;
    case pngcGreyAlpha: return 2;
    case pngcRGBA: return 4;
    default: return 1;
    }
}

int TPngHeader::SamplesPerPixel() const
{
    switch (ColorType) {
    case pngcRGB: return 3;
    case pngcGreyAlpha: return 2;
    case pngcRGBA: return 4;
    default: return 1; // grey, palette
    }
}

TPngStatus TPngHeader::parse(std::span<const std::uint8_t> Head)
{
    if (Head.size() < HeadSize)
        return TPngStatus::Truncated;
    if (std::memcmp(Head.data(), Signature, sizeof Signature) != 0)
        return TPngStatus::BadData;
    TIEByteReader r(Head.subspan(8));
    const std::uint32_t length = r.u32be();
    const std::uint32_t type = r.u32be();
    if (length != 13 || type != ChunkType("IHDR"))
        return TPngStatus::BadData;
    Width = r.u32be();
    Height = r.u32be();
    BitDepth = r.u8();
    ColorType = r.u8();
    Compression = r.u8();
    Filter = r.u8();
    Interlace = r.u8();
    const std::uint32_t crc = r.u32be();
    if (!r.ok())
        return TPngStatus::Truncated;
    if (Crc(Head.subspan(12, 4 + 13)) != crc)
        return TPngStatus::BadData;
    return TPngStatus::Ok;
}

TPngStatus TPngHeader::validateHeader() const
{
    if (Width == 0 || Height == 0 || Width > MaxDimension || Height > MaxDimension)
        return TPngStatus::BadData;
    bool depthOk = false;
    switch (ColorType) {
    case pngcGrey:
        depthOk = BitDepth == 1 || BitDepth == 2 || BitDepth == 4 || BitDepth == 8 || BitDepth == 16;
        break;
    case pngcPalette:
        depthOk = BitDepth == 1 || BitDepth == 2 || BitDepth == 4 || BitDepth == 8;
        break;
    case pngcRGB: case pngcGreyAlpha: case pngcRGBA:
        depthOk = BitDepth == 8 || BitDepth == 16;
        break;
    default:
        return TPngStatus::BadData;
    }
    if (!depthOk || Compression != 0 || Filter != 0 || Interlace > 1)
        return TPngStatus::BadData;
    return TPngStatus::Ok;
}

std::optional<std::int64_t> TPngHeader::RawDataBytes() const
{
    const std::int64_t bpp = BitsPerPixel();
    auto rowBytes = [&](std::int64_t w) -> std::optional<std::int64_t> {
        const auto bits = checked_mul(w, bpp);
        if (!bits)
            return std::nullopt;
        return 1 + (*bits + 7) / 8; // the filter byte and the pixels
    };
    if (!Interlaced()) {
        const auto row = rowBytes(Width);
        return row ? checked_mul(*row, Height) : std::nullopt;
    }
    std::int64_t total = 0;
    for (const TPass& p : Adam7) {
        const std::int64_t cols = PassCount(Width, p.x0, p.dx), rows = PassCount(Height, p.y0, p.dy);
        if (cols == 0 || rows == 0)
            continue;
        const auto row = rowBytes(cols);
        const auto bytes = row ? checked_mul(*row, rows) : std::nullopt;
        const auto sum = bytes ? checked_add(total, *bytes) : std::nullopt;
        if (!sum)
            return std::nullopt;
        total = *sum;
    }
    return total;
}

TPngStatus TPngHeader::validate(std::int64_t MaxPixels, std::int64_t IdatBytes) const
{
    if (TPngStatus st = validateHeader(); st != TPngStatus::Ok)
        return st;
    const auto pixels = checked_mul(Width, Height);
    if (!pixels || *pixels > MaxPixels)
        return TPngStatus::TooLarge;
    // Deflate turns a bit into at most 258 bytes, twice per byte of input at
    // best; the block headers make the real bound smaller still.
    const auto raw = RawDataBytes();
    const auto reach = checked_mul(IdatBytes, 1032);
    if (!raw || !reach || *raw > *reach + 1024)
        return IdatBytes == 0 ? TPngStatus::Truncated : TPngStatus::TooLarge;
    return TPngStatus::Ok;
}

// --- reading ------------------------------------------------------------------------------

namespace {

// How decoded rows reach the buffer.
enum TPngRowTarget : std::uint8_t {
    prtDirect,     // libpng writes the buffer row itself
    prtSplitAlpha, // blue, green, red, alpha rows split into the row and the alpha channel
};

class TPngReader {
public:
    TPngReader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               const TPngReadOptions& Options)
        : s(Stream), bmp(Bitmap), par(Params), prog(Progress), opt(Options)
    {
    }
    ~TPngReader()
    {
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
    TPngReader(const TPngReader&) = delete;
    TPngReader& operator=(const TPngReader&) = delete;

    TPngStatus Run();
    // Puts the stream after the last byte libpng took.
    void LeaveStream();

private:
    TPngStatus ReadHead();
    TPngStatus StartLibpng();
    void FillParams();
    TPngStatus Decode();
    TIEPixelFormat ChooseFormat() const;
    void AlphaFromTrns();

    // The pieces of libpng work, each run by PngTry: plain locals only.
    void PhaseInfo();
    void PhaseTransforms();
    void PhaseRows();
    void PhaseEnd();

    TStream& s;
    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    const TPngReadOptions& opt;
    TPngHeader h;
    TPngMetadata meta;
    std::int64_t start = 0, length = 0;
    std::unique_ptr<TPngSource> source;
    png_structp png = nullptr;
    png_infop info = nullptr;

    // What PhaseInfo found; the pointers are libpng's, valid until the end.
    png_color_16p background = nullptr;
    png_colorp palette = nullptr;
    int paletteCount = 0;
    png_bytep trnsAlpha = nullptr;
    int trnsCount = 0;
    png_color_16p trnsColor = nullptr;
    bool hasTrns = false;
    png_uint_32 xPixelsPerMetre = 0, yPixelsPerMetre = 0;

    // The decode.
    bool native = false;
    TPngRowTarget target = prtDirect;
    int passes = 1;
    std::size_t rowBytes = 0;
    std::vector<std::uint8_t> scratch;
    TIEBitmap* alpha = nullptr;
    bool allOpaque = true;
    TPngStatus rowStatus = TPngStatus::Ok;
};

// Signature and IHDR by our own parse, then the walk over the chunks.
TPngStatus TPngReader::ReadHead()
{
    start = s.Position();
    const std::int64_t rest = std::max<std::int64_t>(0, s.Size() - start);
    length = opt.BlockSize > 0 ? std::min(opt.BlockSize, rest) : rest;
    std::array<std::uint8_t, TPngHeader::HeadSize> head{};
    const std::int64_t got = std::min<std::int64_t>(length, std::int64_t(head.size()));
    if (!s.ReadBuffer(head.data(), got))
        return TPngStatus::Truncated;
    if (TPngStatus st = h.parse(std::span(head).first(std::size_t(got))); st != TPngStatus::Ok)
        return st;
    if (TPngStatus st = h.validateHeader(); st != TPngStatus::Ok)
        return st;
    meta = WalkChunks(s, start, start + length, par.GetMetaData);
    s.Seek(start, soBeginning);
    return TPngStatus::Ok;
}

void TPngReader::PhaseInfo()
{
    png_set_read_fn(png, source.get(), &ReadFromSource);
    // Our own checks bound the image; libpng's default limits would refuse
    // valid wide images the pixel limit allows.
    png_set_user_limits(png, TPngHeader::MaxDimension, TPngHeader::MaxDimension);
    png_set_chunk_malloc_max(png, MaxMetadataChunk);
    png_set_benign_errors(png, 1);
    // The chunks whose data libpng would buffer whole are skipped unread:
    // libpng 1.6 allocates the length a chunk claims before reading it, so
    // a few bytes claiming 2 GiB of text would get 2 GiB. The walk over the
    // chunks has read the texts, the profile and the EXIF already.
    static constexpr png_byte skipped[] = "tEXt\0zTXt\0iTXt\0iCCP\0eXIf\0sPLT\0pCAL\0sCAL";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, skipped, int(sizeof skipped / 5));
    png_read_info(png, info);
    if (!png_get_bKGD(png, info, &background))
        background = nullptr;
    if (!png_get_PLTE(png, info, &palette, &paletteCount))
        paletteCount = 0;
    hasTrns = png_get_tRNS(png, info, &trnsAlpha, &trnsCount, &trnsColor) != 0;
    xPixelsPerMetre = png_get_x_pixels_per_meter(png, info);
    yPixelsPerMetre = png_get_y_pixels_per_meter(png, info);
}

TPngStatus TPngReader::StartLibpng()
{
    source = std::make_unique<TPngSource>(s, length);
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &OnPngError, &OnPngWarning);
    if (!png)
        return TPngStatus::OutOfMemory;
    info = png_create_info_struct(png);
    if (!info)
        return TPngStatus::OutOfMemory;
    auto phase = [this] { PhaseInfo(); };
    if (!PngTry(png, phase))
        return TPngStatus::BadData;
    // libpng parsed the same bytes; anything else means the stream moved.
    png_uint_32 w = 0, hgt = 0;
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &hgt, &depth, &type, &interlace, nullptr, nullptr);
    if (w != h.Width || hgt != h.Height || depth != h.BitDepth || type != h.ColorType || interlace != h.Interlace)
        return TPngStatus::BadData;
    if (palette == nullptr)
        paletteCount = 0;
    paletteCount = std::clamp(paletteCount, 0, 256);
    if (!hasTrns) {
        trnsCount = 0;
        trnsAlpha = nullptr;
        trnsColor = nullptr;
    }
    trnsCount = std::clamp(trnsCount, 0, 256);
    return TPngStatus::Ok;
}

// A sample of BitDepth bits as 8 bits, the way expand and strip make them.
std::uint8_t SampleTo8(std::uint32_t v, int BitDepth)
{
    if (BitDepth == 16)
        return std::uint8_t(v >> 8);
    if (BitDepth == 8)
        return std::uint8_t(v);
    const std::uint32_t max = (1u << BitDepth) - 1;
    return std::uint8_t(std::min(v, max) * 255 / max);
}

// Every field of the record a read sets, in one place.
void TPngReader::FillParams()
{
    par.SetImageCount(1);
    par.SetWidth(int(h.Width));
    par.SetHeight(int(h.Height));
    par.OriginalWidth = int(h.Width);
    par.OriginalHeight = int(h.Height);
    par.BitsPerSample = h.BitsPerSample();
    par.SamplesPerPixel = h.SamplesPerPixel();
    // Pixels per metre; 0 (no pHYs, or another unit) gives the default.
    par.UpdateDpi(xPixelsPerMetre / 100.0 * 2.54, yPixelsPerMetre / 100.0 * 2.54);
    par.FreeColorMap();
    if (h.ColorType == pngcPalette && paletteCount > 0) {
        std::vector<TRGB> map(static_cast<std::size_t>(paletteCount));
        for (int i = 0; i < paletteCount; ++i)
            map[std::size_t(i)] = CreateRGB(palette[i].red, palette[i].green, palette[i].blue);
        par.InitColorMap(paletteCount, map.data());
    }
    par.PNG_Interlaced = h.Interlaced();

    // The texts before the image data, where libpng would report them.
    par.PNG_TextKeys = meta.Keys;
    par.PNG_TextValues = meta.Values;

    if (background) {
        // libpng gives palette images the entry's colour too; grey fills
        // all three. Samples are in the file's depth.
        const int depth = h.ColorType == pngcPalette ? 8 : h.BitDepth;
        if (h.ColorType == pngcPalette)
            par.PNG_Background = CreateRGB(background->red, background->green, background->blue);
        else if (h.ColorType == pngcGrey || h.ColorType == pngcGreyAlpha) {
            const std::uint8_t g = SampleTo8(background->gray, depth);
            par.PNG_Background = CreateRGB(g, g, g);
        } else {
            par.PNG_Background = CreateRGB(SampleTo8(background->red, depth), SampleTo8(background->green, depth),
                                           SampleTo8(background->blue, depth));
        }
    }

    if (meta.Xmp)
        par.XMP_Info = *meta.Xmp;
    if (meta.Icc)
        par.InputICCProfile().Raw = *meta.Icc;
    // FIXME: no EXIF parser exists yet to fill the EXIF fields from
    // meta.Exif; until one does, the record only says that there is EXIF.
    if (meta.Exif && !meta.Exif->empty())
        par.EXIF_HasEXIFData = true;
    par.PNG_Chunks = meta.Chunks;
}

TIEPixelFormat TPngReader::ChooseFormat() const
{
    if (h.BitDepth == 1 && h.ColorType == pngcGrey)
        return ie1g;
    if (native) {
        if (h.ColorType == pngcPalette)
            return ie8p;
        return h.BitDepth == 16 ? ie16g : ie8g;
    }
    return ie24RGB;
}

void TPngReader::PhaseTransforms()
{
    if (native) {
        if (h.BitDepth == 16)
            png_set_swap(png); // ie16g holds little-endian samples
    } else if (!(h.BitDepth == 1 && h.ColorType == pngcGrey)) {
        // Palettes to RGB, small greys to 8 bits, tRNS to an alpha channel;
        // then 8 bits, RGB, and the buffer's byte order.
        png_set_expand(png);
        if (h.BitDepth == 16)
            png_set_strip_16(png);
        if (h.ColorType == pngcGrey || h.ColorType == pngcGreyAlpha)
            png_set_gray_to_rgb(png);
        png_set_bgr(png);
    }
    passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    rowBytes = png_get_rowbytes(png, info);
    target = png_get_channels(png, info) == 4 ? prtSplitAlpha : prtDirect;
}

void TPngReader::PhaseRows()
{
    const int w = int(h.Width), hgt = int(h.Height);
    std::uint8_t* const rgba = scratch.data();
    std::int64_t done = 0;
    for (int p = 0; p < passes; ++p) {
        for (int y = 0; y < hgt; ++y) {
            if (target == prtDirect) {
                png_read_row(png, bmp.Scanline(y), nullptr);
            } else if (passes > 1 && !RowInPass(w, y, p)) {
                png_read_row(png, rgba, nullptr); // libpng leaves the row alone
            } else {
                std::uint8_t* d = bmp.Scanline(y);
                std::uint8_t* a = alpha->Scanline(y);
                // Later passes fill in between the pixels of earlier ones.
                if (p > 0) {
                    for (int x = 0; x < w; ++x) {
                        std::memcpy(rgba + 4 * std::ptrdiff_t(x), d + 3 * std::ptrdiff_t(x), 3);
                        rgba[4 * std::ptrdiff_t(x) + 3] = a[x];
                    }
                }
                png_read_row(png, rgba, nullptr);
                d = bmp.Scanline(y);
                a = alpha->Scanline(y);
                std::uint8_t opaque = 255;
                for (int x = 0; x < w; ++x) {
                    const std::uint8_t* q = rgba + 4 * std::ptrdiff_t(x);
                    std::memcpy(d + 3 * std::ptrdiff_t(x), q, 3);
                    a[x] = q[3];
                    opaque &= q[3];
                }
                allOpaque = allOpaque && opaque == 255;
            }
            if (!IEProgressUnits(prog, ++done)) {
                rowStatus = TPngStatus::Cancelled;
                return;
            }
        }
    }
}

void TPngReader::PhaseEnd()
{
    png_read_end(png, nullptr);
}

// The tRNS of the layouts libpng does not turn into alpha here: 1-bit grey,
// and the native palette and grey reads.
void TPngReader::AlphaFromTrns()
{
    const int w = bmp.Width(), hgt = bmp.Height();
    const TIEPixelFormat pf = bmp.PixelFormat();
    std::uint8_t table[256];
    std::fill(std::begin(table), std::end(table), std::uint8_t(255));
    if (pf == ie8p) {
        for (int i = 0; i < trnsCount; ++i)
            table[i] = trnsAlpha[i];
    } else if (trnsColor && (pf == ie8g || pf == ie1g) && trnsColor->gray < 256) {
        table[trnsColor->gray] = 0;
    }
    const std::uint16_t grey16 = trnsColor ? trnsColor->gray : 0;
    std::uint8_t opaque = 255;
    for (int y = 0; y < hgt; ++y) {
        const std::uint8_t* row = bmp.Scanline(y);
        std::uint8_t* a = alpha->Scanline(y);
        switch (pf) {
        case ie1g:
            for (int x = 0; x < w; ++x)
                a[x] = table[(row[x >> 3] >> (7 - (x & 7))) & 1];
            break;
        case ie16g:
            for (int x = 0; x < w; ++x) {
                std::uint16_t v;
                std::memcpy(&v, row + 2 * std::ptrdiff_t(x), 2);
                a[x] = trnsColor && v == grey16 ? 0 : 255;
            }
            break;
        default:
            for (int x = 0; x < w; ++x)
                a[x] = table[row[x]];
            break;
        }
        for (int x = 0; x < w; ++x)
            opaque &= a[x];
    }
    allOpaque = opaque == 255;
}

TPngStatus TPngReader::Decode()
{
    if (TPngStatus st = h.validate(IEGlobalSettings().MaxImagePixels, meta.IdatBytes); st != TPngStatus::Ok)
        return st;
    native = par.NativePixelFormat && (h.BitDepth == 8 || h.BitDepth == 16) &&
             (h.ColorType == pngcPalette || h.ColorType == pngcGrey);
    auto transforms = [this] { PhaseTransforms(); };
    if (!PngTry(png, transforms))
        return TPngStatus::BadData;
    const TIEPixelFormat pf = ChooseFormat();
    // Alpha from libpng (the split rows) or from tRNS afterwards.
    const bool trnsAfter = hasTrns && (pf == ie1g || (native && (pf == ie8p || pf == ie8g || pf == ie16g)));
    const bool withAlpha = target == prtSplitAlpha || trnsAfter;
    if (withAlpha && bmp.IsAlpha())
        throw EIEException("Cannot load PNG into alpha channel");

    const int w = int(h.Width), hgt = int(h.Height);
    if (target == prtSplitAlpha) {
        if (rowBytes != std::size_t(w) * 4)
            return TPngStatus::BadData;
        scratch.assign(rowBytes, 0);
    }
    // The one allocation of the pixels; validate bounded its size.
    if (!bmp.Allocate(w, hgt, pf))
        return TPngStatus::OutOfMemory;
    if (target == prtDirect && std::cmp_greater(rowBytes, bmp.RowLen()))
        return TPngStatus::BadData;
    if (pf == ie8p) {
        for (int i = 0; i < 256; ++i)
            bmp.SetPalette(i, i < paletteCount ? CreateRGB(palette[i].red, palette[i].green, palette[i].blue)
                                               : TRGB{0, 0, 0});
        bmp.SetPaletteUsed(256);
    }
    bmp.RemoveAlphaChannel();
    if (withAlpha) {
        alpha = bmp.AlphaChannel();
        if (!alpha || alpha->Width() != w || alpha->Height() != hgt)
            return TPngStatus::OutOfMemory;
    }

    prog.per1 = 100.0 / (double(hgt) * passes);
    auto rows = [this] { PhaseRows(); };
    if (!PngTry(png, rows))
        return TPngStatus::BadData;
    if (rowStatus != TPngStatus::Ok)
        return rowStatus;
    // Every row is in: what goes wrong from here on leaves the image whole.
    auto end = [this] { PhaseEnd(); };
    (void)PngTry(png, end);
    if (trnsAfter) {
        AlphaFromTrns();
    } else if (alpha && passes > 1) {
        // The rows of earlier passes held other pixels' bytes when split.
        std::uint8_t opaque = 255;
        for (int y = 0; y < hgt; ++y) {
            const std::uint8_t* a = alpha->Scanline(y);
            for (int x = 0; x < w; ++x)
                opaque &= a[x];
        }
        allOpaque = opaque == 255;
    }
    if (alpha)
        alpha->SetFull(allOpaque);
    return TPngStatus::Ok;
}

TPngStatus TPngReader::Run()
{
    if (TPngStatus st = ReadHead(); st != TPngStatus::Ok)
        return st;
    if (TPngStatus st = StartLibpng(); st != TPngStatus::Ok)
        return st;
    FillParams();
    if (opt.ParamsOnly)
        return TPngStatus::Ok;
    return Decode();
}

void TPngReader::LeaveStream()
{
    if (source)
        s.Seek(start + source->Consumed(), soBeginning);
}

} // namespace

void ReadPngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   const TPngReadOptions& Options)
{
    TPngStatus st = TPngStatus::Ok;
    try {
        TPngReader reader(Stream, Bitmap, Params, Progress, Options);
        st = reader.Run();
        reader.LeaveStream();
    } catch (const std::bad_alloc&) {
        st = TPngStatus::OutOfMemory;
    }
    AbortIfFailed(Progress, st);
}

// --- writing ------------------------------------------------------------------------------

namespace {

// libpng's output, collected into blocks of a megabyte: libpng writes each
// chunk as several small pieces (length, type, data, CRC), and a stream call
// for each would cost more than the copy. Nothing here allocates once made,
// as it runs inside libpng's callbacks. The first failure sticks.
class TPngSink {
public:
    static constexpr std::size_t BlockSize = std::size_t(1) << 20;

    explicit TPngSink(TStream& Stream) : fStream(Stream), fBlock(BlockSize) {}

    bool Failed() const { return fFailed; }

    bool Put(const std::uint8_t* p, std::size_t n) noexcept
    {
        if (fFailed)
            return false;
        if (fFill + n > fBlock.size() && !Flush())
            return false;
        if (n >= fBlock.size())
            return Out(p, n);
        std::memcpy(fBlock.data() + fFill, p, n);
        fFill += n;
        return true;
    }

    // Writes out what is collected.
    bool Flush() noexcept
    {
        if (fFill > 0 && !Out(fBlock.data(), fFill))
            return false;
        fFill = 0;
        return !fFailed;
    }

private:
    bool Out(const std::uint8_t* p, std::size_t n) noexcept
    {
        bool ok = false;
        try {
            ok = fStream.WriteBuffer(p, std::int64_t(n));
        } catch (...) {
            ok = false;
        }
        fFailed = fFailed || !ok;
        return ok;
    }

    TStream& fStream;
    std::vector<std::uint8_t> fBlock;
    std::size_t fFill = 0;
    bool fFailed = false;
};

void WriteToSink(png_structp png, png_bytep Data, std::size_t Count)
{
    auto* sink = static_cast<TPngSink*>(png_get_io_ptr(png));
    if (!sink->Put(Data, Count))
        png_error(png, "Write error");
}

void FlushSink(png_structp) {}

// How a row of the file is made from the source rows.
enum TPngRowSource : std::uint8_t {
    prsDirect,         // the source row as it is
    prsBGRA,           // colour and the alpha channel interleaved
    prsQuantized,      // ie24RGB through the quantiser
    prsQuantizedAlpha, // the same one up, index 0 where the pixel is transparent
    prsIndexedAlpha,   // one byte a pixel through a table, index 0 where transparent
    prsRedByte,        // grey ie24RGB as one byte a pixel
    prsHighByte,       // ie16g at 8 bits
    prsWiden,          // 8-bit grey at 16 bits, v * 257 so that white stays white
};

constexpr TRGB Black{0, 0, 0}, White{255, 255, 255};

int Distance2(TRGB a, TRGB b)
{
    const int r = a.r - b.r, g = a.g - b.g, bl = a.b - b.b;
    return r * r + g * g + bl * bl;
}

class TPngWriter {
public:
    TPngWriter(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
        : bmp(Bitmap), par(Params), prog(Progress), sink(Stream)
    {
    }
    ~TPngWriter()
    {
        if (png)
            png_destroy_write_struct(&png, info ? &info : nullptr);
    }
    TPngWriter(const TPngWriter&) = delete;
    TPngWriter& operator=(const TPngWriter&) = delete;

    TPngStatus Run();

private:
    TPngStatus Plan();
    TPngStatus PlanOneSample(bool Transparency);
    TPngStatus PlanTransparentPalette();
    bool Use24();
    bool HasTransparency() const;
    void PlanBackground(bool Transparency);
    void PlanText();
    // Row y of the file, for png_write_row; valid until the next call.
    const std::uint8_t* Row(int y);

    // The pieces of libpng work, each run by PngTry: plain locals only.
    void PhaseHeader();
    void PhaseRows();
    void PhaseEnd();

    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    TPngSink sink;
    png_structp png = nullptr;
    png_infop info = nullptr;

    TPngHeader h;
    TIEBitmap copy;          // a 24-bit or 1-bit copy, when the rows need one
    TIEBitmap indexed;       // a 1-bit picture as indices, beside its transparency
    TIEBitmap* src = nullptr; // where the rows come from
    TPngRowSource mode = prsDirect;
    bool bgr = false, swap16 = false;
    std::vector<png_color> plte;
    std::vector<png_byte> trns;
    png_color_16 bkgd{};
    std::unique_ptr<TIEQuantizer> quantizer;
    std::vector<TRGB> qmap;
    int qcount = 0;
    std::uint8_t remap[256] = {};
    int threshold = IEGlobalSettings().DefaultAlphaThreshold;
    std::vector<std::uint8_t> row;
    std::vector<std::string> keys, values;
    std::vector<png_text> texts;
    int passes = 1;
    TPngStatus rowStatus = TPngStatus::Ok;
};

namespace {

// Dest becomes an ie8p copy of the ie1g Source: index 0 for clear bits and
// 1 for set bits, with the two colours as its palette.
bool ExpandBilevel(TIEBitmap& Source, TIEBitmap& Dest, const TRGB (&Two)[2])
{
    const int w = Source.Width(), hgt = Source.Height();
    if (!Dest.Allocate(w, hgt, ie8p))
        return false;
    Dest.SetPalette(0, Two[0]);
    Dest.SetPalette(1, Two[1]);
    for (int y = 0; y < hgt; ++y) {
        const std::uint8_t* s = Source.Scanline(y);
        std::uint8_t* d = Dest.Scanline(y);
        for (int x = 0; x < w; ++x)
            d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
    }
    return true;
}

} // namespace

bool TPngWriter::Use24()
{
    if (bmp.PixelFormat() == ie24RGB) {
        src = &bmp;
        return true;
    }
    src = &copy;
    return IECopyAs24(bmp, copy);
}

// Transparency: an alpha channel a writer may read (or the alpha bytes of
// an ie32RGB buffer) with at least one pixel below 255.
bool TPngWriter::HasTransparency() const
{
    if (!IEHasWritableAlpha(bmp))
        return false;
    const int w = bmp.Width();
    for (int y = 0; y < bmp.Height(); ++y) {
        std::ptrdiff_t step = 1;
        const std::uint8_t* a = IEWritableAlphaRow(bmp, y, step);
        if (!a)
            return false;
        for (int x = 0; x < w; ++x)
            if (a[std::ptrdiff_t(x) * step] != 255)
                return true;
    }
    return false;
}

TPngStatus TPngWriter::Plan()
{
    const int w = bmp.Width(), hgt = bmp.Height();
    if (w <= 0 || hgt <= 0 || bmp.IsEmpty())
        return TPngStatus::BadData;
    // The depths a PNG of one sample can have here: no 2 or 4-bit files.
    if (par.BitsPerSample >= 9)
        par.BitsPerSample = 16;
    if (par.SamplesPerPixel == 1 && par.BitsPerSample != 1 && par.BitsPerSample != 8 && par.BitsPerSample != 16)
        par.BitsPerSample = 8;
    h.Width = std::uint32_t(w);
    h.Height = std::uint32_t(hgt);
    h.Interlace = par.PNG_Interlaced ? 1 : 0;

    const bool transparency = HasTransparency();
    TPngStatus st = TPngStatus::Ok;
    if (par.SamplesPerPixel != 1) {
        if (!Use24())
            return TPngStatus::OutOfMemory;
        h.ColorType = transparency ? pngcRGBA : pngcRGB;
        h.BitDepth = 8;
        mode = transparency ? prsBGRA : prsDirect;
        bgr = true;
    } else if (par.BitsPerSample == 1) {
        // One bit: the image's own two colours, as a grey file when they are
        // black and white and as a two-entry palette otherwise, so that the
        // file shows what the buffer does.
        TRGB two[2] = {Black, White};
        if (bmp.PixelFormat() == ie1g) {
            src = &bmp;
        } else {
            if (!IEReduceToBilevel(bmp, copy, two))
                return TPngStatus::OutOfMemory;
            src = &copy;
        }
        if (transparency) {
            // One bit has no room for a transparent entry (a transparent GIF
            // or icon read at 1 bit): the two colours go into a palette
            // beside it, rather than the transparency being lost.
            if (!ExpandBilevel(*src, indexed, two))
                return TPngStatus::OutOfMemory;
            src = &indexed;
            st = PlanTransparentPalette();
        } else {
            h.BitDepth = 1;
            mode = prsDirect;
            if (two[0] == Black && (two[1] == White || two[1] == Black)) {
                h.ColorType = pngcGrey;
            } else {
                h.ColorType = pngcPalette;
                for (const TRGB& c : two)
                    plte.push_back(png_color{c.r, c.g, c.b});
            }
        }
    } else {
        st = PlanOneSample(transparency);
    }
    if (st != TPngStatus::Ok)
        return st;
    if (TPngStatus v = h.validateHeader(); v != TPngStatus::Ok)
        return v;
    PlanBackground(!trns.empty());
    PlanText();
    const std::int64_t bytesPerPixel = h.ColorType == pngcRGBA ? 4 : h.BitDepth == 16 ? 2 : 1;
    row.assign(std::size_t(w) * std::size_t(bytesPerPixel), 0);
    return TPngStatus::Ok;
}

// One sample a pixel at 8 or 16 bits: grey, or a palette.
TPngStatus TPngWriter::PlanOneSample(bool Transparency)
{
    const TIEPixelFormat given = bmp.PixelFormat();
    const bool keep = given == ie8p || given == ie8g || given == ie24RGB || (given == ie16g && !Transparency);
    if (keep)
        src = &bmp;
    else if (!Use24())
        return TPngStatus::OutOfMemory;
    if (Transparency)
        return PlanTransparentPalette();

    const int bits = par.BitsPerSample;
    const TIEPixelFormat pf = src->PixelFormat();
    const int w = src->Width(), hgt = src->Height();
    h.ColorType = pngcGrey;
    h.BitDepth = std::uint8_t(bits);
    swap16 = bits == 16 && std::endian::native == std::endian::little;
    switch (pf) {
    case ie16g:
        mode = bits == 16 ? prsDirect : prsHighByte;
        return TPngStatus::Ok;
    case ie8g:
        mode = bits == 16 ? prsWiden : prsDirect;
        return TPngStatus::Ok;
    case ie8p: {
        // A grey file holds the indices as grey levels: only right when
        // every index the image uses is its own grey.
        int maxIndex = 0;
        for (int y = 0; y < hgt; ++y) {
            const std::uint8_t* r = src->Scanline(y);
            for (int x = 0; x < w; ++x)
                maxIndex = std::max<int>(maxIndex, r[x]);
        }
        bool identity = true;
        for (int i = 0; i <= maxIndex && identity; ++i) {
            const TRGB c = i < src->PaletteLength() ? src->Palette(i) : Black;
            identity = c == CreateRGB(std::uint8_t(i), std::uint8_t(i), std::uint8_t(i));
        }
        if (identity) {
            mode = bits == 16 ? prsWiden : prsDirect;
            return TPngStatus::Ok;
        }
        h.ColorType = pngcPalette;
        h.BitDepth = 8;
        swap16 = false;
        for (int i = 0; i <= maxIndex; ++i) {
            const TRGB c = i < src->PaletteLength() ? src->Palette(i) : Black;
            plte.push_back(png_color{c.r, c.g, c.b});
        }
        mode = prsDirect;
        return TPngStatus::Ok;
    }
    default: { // ie24RGB
        qmap.assign(256, Black);
        quantizer = std::make_unique<TIEQuantizer>(*src, qmap.data(), 256);
        if (quantizer->GrayScale()) {
            mode = bits == 16 ? prsWiden : prsRedByte;
            return TPngStatus::Ok;
        }
        h.ColorType = pngcPalette;
        h.BitDepth = 8;
        swap16 = false;
        qcount = std::clamp(quantizer->FoundColors(), 1, 256);
        for (int i = 0; i < qcount; ++i)
            plte.push_back(png_color{qmap[std::size_t(i)].r, qmap[std::size_t(i)].g, qmap[std::size_t(i)].b});
        mode = prsQuantized;
        return TPngStatus::Ok;
    }
    }
}

// A palette whose entry 0 is the background and the only transparent one;
// pixels whose alpha is below the threshold take it.
TPngStatus TPngWriter::PlanTransparentPalette()
{
    h.ColorType = pngcPalette;
    h.BitDepth = 8;
    const TRGB bg = par.PNG_Background;
    plte.push_back(png_color{bg.r, bg.g, bg.b});
    trns.push_back(0);
    const TIEPixelFormat pf = src->PixelFormat();
    const int w = src->Width(), hgt = src->Height();
    if (pf == ie24RGB && !src->IsGrayScale()) {
        qmap.assign(255, Black);
        quantizer = std::make_unique<TIEQuantizer>(*src, qmap.data(), 255);
        qcount = std::clamp(quantizer->FoundColors(), 1, 255);
        for (int i = 0; i < qcount; ++i)
            plte.push_back(png_color{qmap[std::size_t(i)].r, qmap[std::size_t(i)].g, qmap[std::size_t(i)].b});
        mode = prsQuantizedAlpha;
        return TPngStatus::Ok;
    }
    // One byte a pixel says the colour: a palette index, or a grey level
    // (of ie8g, or the red byte of a grey ie24RGB).
    auto colour = [&](int i) {
        if (pf == ie8p)
            return i < src->PaletteLength() ? src->Palette(i) : Black;
        return CreateRGB(std::uint8_t(i), std::uint8_t(i), std::uint8_t(i));
    };
    const int step = pf == ie24RGB ? 3 : 1, at = pf == ie24RGB ? 2 : 0;
    bool used[256] = {};
    for (int y = 0; y < hgt; ++y) {
        const std::uint8_t* r = src->Scanline(y);
        std::ptrdiff_t astep = 1;
        const std::uint8_t* a = IEWritableAlphaRow(bmp, y, astep);
        for (int x = 0; x < w; ++x)
            if (a[std::ptrdiff_t(x) * astep] >= threshold)
                used[r[std::ptrdiff_t(x) * step + at]] = true;
    }
    const int count = int(std::count(std::begin(used), std::end(used), true));
    if (count <= 255) {
        // Every colour the opaque pixels use keeps its own entry.
        for (int i = 0; i < 256; ++i) {
            if (!used[i])
                continue;
            remap[i] = std::uint8_t(plte.size());
            const TRGB c = colour(i);
            plte.push_back(png_color{c.r, c.g, c.b});
        }
    } else {
        // All 256 are used and one has to give way: entry 0's pixels take
        // the nearest of the others (the first on ties).
        int q = 1;
        for (int i = 1; i < 256; ++i)
            if (Distance2(colour(i), colour(0)) < Distance2(colour(q), colour(0)))
                q = i;
        for (int i = 1; i < 256; ++i) {
            remap[i] = std::uint8_t(i);
            const TRGB c = colour(i);
            plte.push_back(png_color{c.r, c.g, c.b});
        }
        remap[0] = std::uint8_t(q);
    }
    mode = prsIndexedAlpha;
    return TPngStatus::Ok;
}

void TPngWriter::PlanBackground(bool TransparentEntry)
{
    const TRGB b = par.PNG_Background;
    switch (h.ColorType) {
    case pngcGrey: {
        const int g = IEGrayLevel(b);
        bkgd.gray = png_uint_16(h.BitDepth == 1 ? (g >= 128 ? 1 : 0) : h.BitDepth == 16 ? g * 257 : g);
        break;
    }
    case pngcPalette: {
        if (TransparentEntry) {
            bkgd.index = 0;
            break;
        }
        std::size_t best = 0;
        for (std::size_t i = 1; i < plte.size(); ++i)
            if (Distance2(CreateRGB(plte[i].red, plte[i].green, plte[i].blue), b) <
                Distance2(CreateRGB(plte[best].red, plte[best].green, plte[best].blue), b))
                best = i;
        bkgd.index = png_byte(best);
        break;
    }
    default:
        bkgd.red = b.r;
        bkgd.green = b.g;
        bkgd.blue = b.b;
        break;
    }
}

// The text pairs: Latin-1 texts as tEXt, others as iTXt in UTF-8; a pair
// whose keyword PNG cannot hold is left out.
void TPngWriter::PlanText()
{
    const std::size_t n = std::min(par.PNG_TextKeys.size(), par.PNG_TextValues.size());
    std::vector<bool> international;
    for (std::size_t i = 0; i < n; ++i) {
        const auto key = Utf8ToLatin1(par.PNG_TextKeys[i]);
        if (!key || !ValidKeyword(*key))
            continue;
        const std::string& text = par.PNG_TextValues[i];
        const auto latin = Utf8ToLatin1(text);
        keys.push_back(*key);
        values.push_back(latin ? *latin : text);
        international.push_back(!latin);
    }
    // The pointers are taken once the strings no longer move.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        png_text t{};
        t.compression = international[i] ? PNG_ITXT_COMPRESSION_NONE : PNG_TEXT_COMPRESSION_NONE;
        t.key = keys[i].data();
        t.text = values[i].data();
        texts.push_back(t);
    }
}

const std::uint8_t* TPngWriter::Row(int y)
{
    const int w = int(h.Width);
    const std::uint8_t* r = src->Scanline(y);
    std::uint8_t* out = row.data();
    std::ptrdiff_t astep = 1;
    const std::uint8_t* a = nullptr;
    if (mode == prsBGRA || mode == prsQuantizedAlpha || mode == prsIndexedAlpha)
        a = IEWritableAlphaRow(bmp, y, astep);
    switch (mode) {
    case prsDirect:
        return r;
    case prsBGRA:
        for (int x = 0; x < w; ++x) {
            std::memcpy(out + 4 * std::ptrdiff_t(x), r + 3 * std::ptrdiff_t(x), 3);
            out[4 * std::ptrdiff_t(x) + 3] = a[std::ptrdiff_t(x) * astep];
        }
        break;
    case prsQuantized:
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = r + 3 * std::ptrdiff_t(x);
            out[x] = std::uint8_t(std::clamp(quantizer->RGBIndex(TRGB{p[0], p[1], p[2]}), 0, qcount - 1));
        }
        break;
    case prsQuantizedAlpha:
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = r + 3 * std::ptrdiff_t(x);
            out[x] = a[std::ptrdiff_t(x) * astep] < threshold
                         ? 0
                         : std::uint8_t(1 + std::clamp(quantizer->RGBIndex(TRGB{p[0], p[1], p[2]}), 0, qcount - 1));
        }
        break;
    case prsIndexedAlpha: {
        const int step = src->PixelFormat() == ie24RGB ? 3 : 1, at = step == 3 ? 2 : 0;
        for (int x = 0; x < w; ++x)
            out[x] = a[std::ptrdiff_t(x) * astep] < threshold ? 0 : remap[r[std::ptrdiff_t(x) * step + at]];
        break;
    }
    case prsRedByte:
        for (int x = 0; x < w; ++x)
            out[x] = r[3 * std::ptrdiff_t(x) + 2];
        break;
    case prsHighByte:
        for (int x = 0; x < w; ++x) {
            std::uint16_t v;
            std::memcpy(&v, r + 2 * std::ptrdiff_t(x), 2);
            out[x] = std::uint8_t(v >> 8);
        }
        break;
    case prsWiden: {
        const int step = src->PixelFormat() == ie24RGB ? 3 : 1, at = step == 3 ? 2 : 0;
        for (int x = 0; x < w; ++x) {
            const std::uint16_t v = std::uint16_t(r[std::ptrdiff_t(x) * step + at] * 257);
            std::memcpy(out + 2 * std::ptrdiff_t(x), &v, 2);
        }
        break;
    }
    }
    return out;
}

int FilterFlags(TIOPNGFilter Filter)
{
    switch (Filter) {
    case ioPNG_FILTER_SUB: return PNG_FILTER_SUB;
    case ioPNG_FILTER_PAETH: return PNG_FILTER_PAETH;
    case ioPNG_FILTER_UP: return PNG_FILTER_UP;
    case ioPNG_FILTER_AVG: return PNG_FILTER_AVG;
    case ioPNG_FILTER_ALL: return PNG_ALL_FILTERS;
    default: return PNG_FILTER_NONE;
    }
}

png_uint_32 PixelsPerMetre(int Dpi)
{
    const double v = std::nearbyint(double(Dpi) * 100.0 / 2.54);
    return png_uint_32(std::clamp(v, 0.0, double(TPngHeader::MaxDimension)));
}

void TPngWriter::PhaseHeader()
{
    png_set_write_fn(png, &sink, &WriteToSink, &FlushSink);
    png_set_user_limits(png, TPngHeader::MaxDimension, TPngHeader::MaxDimension);
    png_set_IHDR(png, info, h.Width, h.Height, h.BitDepth, h.ColorType,
                 h.Interlaced() ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (!plte.empty())
        png_set_PLTE(png, info, plte.data(), int(plte.size()));
    if (!trns.empty())
        png_set_tRNS(png, info, trns.data(), int(trns.size()), nullptr);
    png_set_bKGD(png, info, &bkgd);
    png_set_pHYs(png, info, PixelsPerMetre(par.DpiX()), PixelsPerMetre(par.DpiY()), PNG_RESOLUTION_METER);
    if (!texts.empty())
        png_set_text(png, info, texts.data(), int(texts.size()));
    png_set_filter(png, PNG_FILTER_TYPE_BASE, FilterFlags(par.PNG_Filter));
    png_set_compression_level(png, std::clamp(par.PNG_Compression, 0, 9));
    png_write_info(png, info);
    if (bgr)
        png_set_bgr(png);
    if (swap16)
        png_set_swap(png);
    passes = png_set_interlace_handling(png);
}

void TPngWriter::PhaseRows()
{
    const int hgt = int(h.Height);
    std::int64_t done = 0;
    for (int p = 0; p < passes; ++p) {
        for (int y = 0; y < hgt; ++y) {
            png_write_row(png, Row(y));
            if (!IEProgressUnits(prog, ++done)) {
                rowStatus = TPngStatus::Cancelled;
                return;
            }
        }
    }
}

void TPngWriter::PhaseEnd()
{
    png_write_end(png, nullptr);
}

TPngStatus TPngWriter::Run()
{
    if (TPngStatus st = Plan(); st != TPngStatus::Ok)
        return st;
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &OnPngError, &OnPngWarning);
    if (!png)
        return TPngStatus::OutOfMemory;
    info = png_create_info_struct(png);
    if (!info)
        return TPngStatus::OutOfMemory;
    auto fail = [this] { return sink.Failed() ? TPngStatus::WriteFailed : TPngStatus::BadData; };
    auto header = [this] { PhaseHeader(); };
    if (!PngTry(png, header))
        return fail();
    prog.per1 = 100.0 / (double(h.Height) * passes);
    auto rows = [this] { PhaseRows(); };
    if (!PngTry(png, rows))
        return fail();
    if (rowStatus != TPngStatus::Ok) {
        (void)sink.Flush();
        return rowStatus;
    }
    auto end = [this] { PhaseEnd(); };
    if (!PngTry(png, end))
        return fail();
    return sink.Flush() ? TPngStatus::Ok : TPngStatus::WriteFailed;
}

} // namespace

void WritePngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
{
    TPngStatus st = TPngStatus::Ok;
    try {
        TPngWriter writer(Stream, Bitmap, Params, Progress);
        st = writer.Run();
    } catch (const std::exception&) {
        // Whatever the conversions or the quantiser raise ends this save,
        // not the caller's work.
        st = TPngStatus::OutOfMemory;
    }
    AbortIfFailed(Progress, st);
}

// --- the codec's hooks ----------------------------------------------------------------

namespace {

void ReadPng(TIEReadCall& c)
{
    TPngReadOptions o;
    o.ParamsOnly = c.ParamsOnly;
    o.BlockSize = c.BytesAvailable;
    ReadPngStream(c.Stream, c.Bitmap, c.Params, c.Progress, o);
}

void WritePng(TIEWriteCall& c)
{
    WritePngStream(c.Stream, c.Bitmap, c.Params, c.Progress);
}

TColor TRGBToColor(TRGB c)
{
    return TColor(c.r) | TColor(c.g) << 8 | TColor(c.b) << 16;
}

TRGB ColorToTRGB(TColor c)
{
    const TColor v = ColorToRGB(c);
    return CreateRGB(std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16));
}

} // namespace

// PNG stores transparency whatever the record says; the view's background
// goes in as PNG_Background and comes back as the file's bKGD, or unchanged.
const TIECodec PngCodec = {
    .FileType = ioPNG,
    .Name = "PNG",
    .Read = &ReadPng,
    .Write = &WritePng,
    .storesTransparency = [](const TIOParams&) { return true; },
    .takeBackground = [](TIOParams& p, TColor Background) { p.PNG_Background = ColorToTRGB(Background); },
    .giveBackground =
        [](const TIOParams& p, TColor& Background) {
            Background = TRGBToColor(p.PNG_Background);
            return true;
        },
};
