// Portable anymap reader and writer (Netpbm's PBM, PGM and PPM formats).
//
// Variants read: "P1" to "P6", plain (ASCII) and binary, with a maximum
// sample value from 1 to 65535: one byte a binary sample up to 255, two bytes
// most significant first above. Comments ("#" to the end of the line) are
// taken anywhere in the header, also glued to a number ("255#x"), and skipped
// in plain rasters as Netpbm does; the header's comments go to PXM_Comments.
// A file may hold a sequence of images, as Netpbm defines the formats (white
// space between them allowed): Params.ImageIndex() picks one, ImageCount
// tells how many there are (header-only reads count them too: binary rasters
// are stepped over, plain ones scanned), and the window opens one row per
// image. A load leaves the stream where the next image starts.
//
// Samples are scaled to the buffer's range by the maximum, rounding to the
// nearest level (v * 255 / max, v * 65535 / max), for every magic alike: a
// pixmap with maximum 15 reads 15 as 255, as a greymap does. Grey maps load
// as grey ie24RGB and pixmaps as ie24RGB; above 8 bits NativePixelFormat
// keeps all 16 bits (ie16g, ie48RGB), plain rasters as well as binary ones.
// Bitmaps load as ie1g (a set bit is white; in the file 1 is black).
//
// Tolerated: sample values above the maximum (taken as the maximum), any
// bytes but "0" and "1" between the pixels of a plain bitmap, bytes after the
// last image that do not start another one. Refused: a maximum of 0 (there is
// nothing to scale by) or above 65535, sizes that are not positive numbers,
// anything but white space and comments between header numbers (so "-5" is
// not read as 5), bytes other than digits, white space and comments in a
// plain grey or colour raster, images beyond the pixel limit, and headers
// whose comments run on past TPxmHeader::MaxHeaderBytes.
//
// The writer makes "P4", "P5" or "P6" (or "P1" to "P3" when asked for plain
// rasters), chosen from BitsPerSample x SamplesPerPixel and the buffer: 1-bit
// settings or an ie1g buffer a bitmap, 8 x 1 and 16 x 1 a grey map with
// maximum 255 or 65535, 16 x 3 or an ie48RGB buffer a 16-bit pixmap, anything
// else an 8-bit pixmap. It never changes the caller's buffer; transparency is
// merged onto white.
//
// Partial-image policy: every failure found from the header (bad or
// unsupported values, too large, a binary raster shorter than the header
// says, a plain raster too short to hold as many samples) leaves the buffer
// as it was. A plain image is allocated black before decoding; when its
// raster ends early or holds junk the rows decoded so far stay, the rest stay
// black, and the read fails. A read cancelled from the progress event keeps
// the rows decoded so far (binary rows after them are undefined) and fails.

#include "codecs/pnm/pnm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/CheckedMath.h"
#include "imaging/IEColorConv.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/IEWriterHelpers.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The one place a status becomes the abort flag.
void AbortIfFailed(TProgressRec& Progress, TPxmStatus Status)
{
    if (Status != TPxmStatus::Ok)
        IEProgressAbort(Progress);
}


bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsLineEnd(int c) { return c == '\n' || c == '\r'; }

// Header numbers stop growing here: anything that large is refused anyway,
// however many digits follow.
constexpr std::int64_t SaturatedNumber = std::int64_t(1) << 32;
// Plain samples likewise, just above any maximum.
constexpr std::uint32_t SaturatedSample = 65536;

bool IsUtf8(std::span<const std::uint8_t> b)
{
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t c = b[i];
        std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
        if (n == 9 || (n == 1 && c < 0xC2) || n > b.size() - i - 1)
            return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((b[i + k] & 0xC0) != 0x80)
                return false;
        i += n + 1;
    }
    return true;
}

// A comment's text as the record keeps it: trimmed, and UTF-8. Older tools
// wrote Latin-1 (a "®" as one byte), which would not be valid UTF-8.
std::string CommentText(std::span<const std::uint8_t> b)
{
    while (!b.empty() && IsSpace(b.front()))
        b = b.subspan(1);
    while (!b.empty() && IsSpace(b.back()))
        b = b.first(b.size() - 1);
    if (IsUtf8(b))
        return std::string(b.begin(), b.end());
    std::string s;
    for (const std::uint8_t c : b) {
        if (c < 0x80) {
            s.push_back(char(c));
        } else {
            s.push_back(char(0xC0 | c >> 6));
            s.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return s;
}

} // namespace

// --- the header -------------------------------------------------------------------------

std::optional<std::int64_t> TPxmHeader::RasterBytes() const
{
    if (Bilevel())
        return checked_mul((Width + 7) / 8, Height);
    const auto samples = checked_mul(Width * Samples(), Height);
    return samples ? checked_mul(*samples, Wide() ? 2 : 1) : std::nullopt;
}

std::optional<std::int64_t> TPxmHeader::MinPlainRasterBytes() const
{
    const auto pixels = checked_mul(Width, Height);
    if (!pixels || Bilevel())
        return pixels;
    // The last sample may end the file without a separator.
    const auto samples = checked_mul(*pixels, Samples());
    const auto bytes = samples ? checked_mul(*samples, 2) : std::nullopt;
    return bytes ? std::optional<std::int64_t>(*bytes - 1) : std::nullopt;
}

TPxmStatus TPxmHeader::parse(std::span<const std::uint8_t> b)
{
    Comments.clear();
    Length = 0;
    std::size_t kept = 0;
    if (b.size() < 2)
        return b.empty() || b[0] == 'P' ? TPxmStatus::Truncated : TPxmStatus::BadData;
    if (b[0] != 'P' || b[1] < '1' || b[1] > '6')
        return TPxmStatus::BadData;
    Magic = b[1] - '0';

    // A comment from the "#" at i: its text is kept, and the answer is the
    // index of the byte that ends its line (b.size() when the bytes end first).
    auto comment = [&](std::size_t i) {
        std::size_t j = i + 1;
        while (j < b.size() && !IsLineEnd(b[j]))
            ++j;
        if (j < b.size()) {
            std::string text = CommentText(b.subspan(i + 1, j - i - 1));
            if (kept + text.size() <= MaxCommentBytes) {
                kept += text.size();
                Comments.push_back(std::move(text));
            }
        }
        return j;
    };

    const int wanted = Bilevel() ? 2 : 3;
    std::int64_t numbers[3] = {0, 0, 1};
    std::size_t i = 2;
    for (int n = 0; n < wanted;) {
        if (i >= b.size())
            return TPxmStatus::Truncated;
        const std::uint8_t c = b[i];
        if (IsSpace(c)) {
            ++i;
            continue;
        }
        if (c == '#') {
            i = comment(i);
            continue;
        }
        if (!IsDigit(c))
            return TPxmStatus::BadData;
        std::int64_t v = 0;
        while (i < b.size() && IsDigit(b[i])) {
            v = std::min(v * 10 + (b[i] - '0'), SaturatedNumber);
            ++i;
        }
        // Every number ends with one separator: white space, or a comment
        // whose line end then counts as that separator. After the last one
        // the raster starts.
        if (i >= b.size())
            return TPxmStatus::Truncated;
        if (b[i] == '#') {
            i = comment(i);
            if (i >= b.size())
                return TPxmStatus::Truncated;
        } else if (!IsSpace(b[i])) {
            return TPxmStatus::BadData;
        }
        ++i;
        numbers[n++] = v;
    }
    Width = numbers[0];
    Height = numbers[1];
    MaxValue = numbers[2];
    Length = i;
    return TPxmStatus::Ok;
}

TPxmStatus TPxmHeader::validate() const
{
    if (Magic < 1 || Magic > 6 || Width <= 0 || Height <= 0 || MaxValue <= 0)
        return TPxmStatus::BadData;
    if (Width > INT32_MAX || Height > INT32_MAX)
        return TPxmStatus::TooLarge;
    if (MaxValue > MaxSampleValue)
        return TPxmStatus::Unsupported;
    return TPxmStatus::Ok;
}

void TPxmHeader::serialize(std::string& Out) const
{
    Out += 'P';
    Out += char('0' + Magic);
    Out += '\n';
    // A line break inside a comment would end the comment and put its rest
    // in the header as data: each line becomes a comment of its own.
    for (const std::string& c : Comments) {
        std::size_t at = 0;
        do {
            std::size_t end = c.find_first_of("\r\n", at);
            if (end == std::string::npos)
                end = c.size();
            Out += "# ";
            Out.append(c, at, end - at);
            Out += '\n';
            at = end;
            if (at < c.size())
                at += c.compare(at, 2, "\r\n") == 0 ? 2 : 1;
        } while (at < c.size());
    }
    Out += std::to_string(Width);
    Out += ' ';
    Out += std::to_string(Height);
    if (!Bilevel()) {
        Out += ' ';
        Out += std::to_string(MaxValue);
    }
    Out += '\n';
}

// --- reading ------------------------------------------------------------------------

namespace {

// The bytes of the stream from a position on, through a buffer that stays in
// the cache: headers are parsed from it, plain rasters scanned in it and
// binary rows copied out of it, with one read of the stream per buffer.
class TPxmInput {
public:
    static constexpr std::size_t Capacity = TPxmHeader::MaxHeaderBytes;

    TPxmInput(TStream& Stream, std::int64_t Pos, std::int64_t End)
        : fStream(Stream), fNext(Pos), fEnd(std::max(Pos, End)),
          fCap(std::size_t(std::clamp<std::int64_t>(fEnd - Pos, 1, std::int64_t(Capacity)))),
          fBuf(std::make_unique<std::uint8_t[]>(fCap))
    {
    }

    // Makes min(n, what is left) bytes available at Data() and answers how
    // many that is; n is at most Capacity.
    std::size_t Fill(std::size_t n)
    {
        if (fLen - fPos >= n)
            return n;
        std::memmove(fBuf.get(), fBuf.get() + fPos, fLen - fPos);
        fLen -= fPos;
        fPos = 0;
        // What is asked for, and more the longer the reading goes on from one
        // place: a header after a skipped raster costs a small read, a raster
        // read through costs one read a buffer.
        const std::size_t more = std::max(n - fLen, fAhead);
        fAhead = std::min(fAhead * 2, fCap);
        const std::int64_t want = std::min({std::int64_t(fCap - fLen), std::int64_t(more), fEnd - fNext});
        if (want > 0) {
            fStream.Seek(fNext, soBeginning);
            const std::int64_t got = std::max<std::int64_t>(0, fStream.Read(fBuf.get() + fLen, want));
            fLen += std::size_t(got);
            fNext += got;
            // A short read ends the data: the stream knows its length better.
            if (got < want)
                fEnd = fNext;
        }
        return std::min(n, fLen - fPos);
    }
    const std::uint8_t* Data() const { return fBuf.get() + fPos; }
    // Bytes in the buffer from the position.
    std::size_t Available() const { return fLen - fPos; }
    void Advance(std::size_t n) { fPos += n; }
    int Peek()
    {
        if (fPos == fLen && Fill(1) == 0)
            return -1;
        return fBuf[fPos];
    }
    // Bytes left from the position, as far as the stream claims them.
    std::int64_t Left() const { return fEnd - Position(); }
    // Moves on n bytes (at most Left()).
    void Skip(std::int64_t n)
    {
        if (std::cmp_less_equal(n, fLen - fPos)) {
            fPos += std::size_t(n);
            return;
        }
        fNext = Position() + n;
        fPos = fLen = 0;
        fAhead = FirstRead;
    }
    std::int64_t Position() const { return fNext - std::int64_t(fLen - fPos); }

private:
    TStream& fStream;
    std::int64_t fNext; // stream position of the byte after the buffer's last
    std::int64_t fEnd;
    std::size_t fCap;
    std::unique_ptr<std::uint8_t[]> fBuf;
    std::size_t fPos = 0, fLen = 0;
    static constexpr std::size_t FirstRead = 4096;
    std::size_t fAhead = FirstRead;
};

// Plain rasters are scanned straight in the input's buffer, a state carried
// over from one buffer to the next: a sample or a comment may straddle them.

// Count samples of a plain grey or colour raster, each handed to Emit
// (saturated just above any maximum). White space and comments separate
// them; any other byte is bad data. The byte after the last sample is left.
template <class TEmit>
TPxmStatus ScanPlainSamples(TPxmInput& In, std::int64_t Count, TEmit&& Emit)
{
    std::int64_t got = 0;
    std::uint32_t v = 0;
    bool inNumber = false, inComment = false;
    while (got < Count) {
        if (In.Fill(1) == 0) {
            // A sample that runs to the end of the data is whole.
            if (inNumber) {
                Emit(v);
                ++got;
            }
            return got == Count ? TPxmStatus::Ok : TPxmStatus::Truncated;
        }
        const std::uint8_t* const begin = In.Data();
        const std::uint8_t* p = begin;
        const std::uint8_t* const end = begin + In.Available();
        for (; p < end; ++p) {
            const std::uint8_t c = *p;
            if (inComment) {
                inComment = !IsLineEnd(c);
            } else if (IsDigit(c)) {
                v = std::min(v * 10 + std::uint32_t(c - '0'), SaturatedSample);
                inNumber = true;
            } else {
                if (inNumber) {
                    Emit(v);
                    v = 0;
                    inNumber = false;
                    if (++got == Count)
                        break;
                }
                if (c == '#')
                    inComment = true;
                else if (!IsSpace(c))
                    return TPxmStatus::BadData;
            }
        }
        In.Advance(std::size_t(p - begin));
    }
    return TPxmStatus::Ok;
}

// Count pixels of a plain bitmap, each handed to Emit (1 is black): the
// characters "0" and "1"; comments are skipped, and so is any other byte.
template <class TEmit>
TPxmStatus ScanPlainBits(TPxmInput& In, std::int64_t Count, TEmit&& Emit)
{
    std::int64_t got = 0;
    bool inComment = false;
    while (got < Count) {
        if (In.Fill(1) == 0)
            return TPxmStatus::Truncated;
        const std::uint8_t* const begin = In.Data();
        const std::uint8_t* p = begin;
        const std::uint8_t* const end = begin + In.Available();
        for (; p < end && got < Count; ++p) {
            const std::uint8_t c = *p;
            if (inComment) {
                inComment = !IsLineEnd(c);
            } else if (c == '0' || c == '1') {
                Emit(c - '0');
                ++got;
            } else if (c == '#') {
                inComment = true;
            }
        }
        In.Advance(std::size_t(p - begin));
    }
    return TPxmStatus::Ok;
}

// Parses the header at the input's position and moves past it.
TPxmStatus ReadHeader(TPxmInput& In, TPxmHeader& H)
{
    std::size_t want = 4096;
    for (;;) {
        const std::size_t got = In.Fill(want);
        const TPxmStatus st = H.parse(std::span(In.Data(), got));
        if (st == TPxmStatus::Ok) {
            In.Advance(H.Length);
            return st;
        }
        // Fewer bytes than asked for: the stream has no more.
        if (st != TPxmStatus::Truncated || got < want)
            return st;
        if (want >= TPxmHeader::MaxHeaderBytes)
            return TPxmStatus::Unsupported;
        want = TPxmHeader::MaxHeaderBytes;
    }
}

// Moves past the raster of H, which starts at the input's position.
TPxmStatus SkipRaster(TPxmInput& In, const TPxmHeader& H)
{
    if (!H.Plain()) {
        const auto bytes = H.RasterBytes();
        if (!bytes || *bytes > In.Left()) {
            In.Skip(In.Left());
            return TPxmStatus::Truncated;
        }
        In.Skip(*bytes);
        return TPxmStatus::Ok;
    }
    // Each sample takes at least one byte, so the loop ends with the data
    // however large the header claims the image to be.
    const auto pixels = checked_mul(H.Width, H.Height);
    const auto samples = pixels ? checked_mul(*pixels, H.Bilevel() ? 1 : H.Samples()) : std::nullopt;
    const std::int64_t count = samples.value_or(INT64_MAX);
    return H.Bilevel() ? ScanPlainBits(In, count, [](int) {}) : ScanPlainSamples(In, count, [](std::uint32_t) {});
}

// After an image: white space, then true when another image starts.
bool NextImage(TPxmInput& In)
{
    while (IsSpace(In.Peek()))
        In.Advance(1);
    return In.Fill(2) == 2 && In.Data()[0] == 'P' && In.Data()[1] >= '1' && In.Data()[1] <= '6';
}

// The images from the input's position on (the first must start there).
int CountImages(TPxmInput& In, bool First)
{
    int n = 0;
    TPxmHeader h;
    while (n < INT32_MAX && (First || NextImage(In))) {
        First = false;
        if (ReadHeader(In, h) != TPxmStatus::Ok || h.validate() != TPxmStatus::Ok)
            break;
        ++n;
        if (SkipRaster(In, h) != TPxmStatus::Ok)
            break;
    }
    return n;
}

// --- samples to pixels

// How a sample becomes a buffer value: tables by sample value (256 or 65536
// entries, values above the maximum taken as the maximum), or none where the
// file's range is the buffer's.
struct TScale {
    std::vector<std::uint8_t> To8;
    std::vector<std::uint16_t> To16;
    // The buffer is far larger than the caches: rows are written past them.
    bool Stream = false;

    TScale(const TPxmHeader& H, bool Out16)
    {
        const std::int64_t max = H.MaxValue;
        const std::size_t n = H.Wide() ? 65536 : 256;
        auto level = [max](std::size_t v, std::int64_t full) {
            return (std::min<std::int64_t>(std::int64_t(v), max) * full + max / 2) / max;
        };
        if (Out16 && max != 65535) {
            To16.resize(n);
            for (std::size_t v = 0; v < n; ++v)
                To16[v] = std::uint16_t(level(v, 65535));
        } else if (!Out16 && max != 255) {
            To8.resize(n);
            for (std::size_t v = 0; v < n; ++v)
                To8[v] = std::uint8_t(level(v, 255));
        }
    }
};

// --- row kernels
//
// The byte moves of the common rows (red and blue swapped, a grey byte made
// three, 16-bit words turned round), 16 pixels a step with SSSE3 or SSE2
// where the processor has them. Each answers how many units it did; the
// plain loops of the callers do the rest of the row, and all of it elsewhere.

#if defined(__x86_64__)

bool HaveSsse3()
{
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
    return has;
}

// Byte selectors for PSHUFB: output block k (16 bytes) of 48 takes from
// input block i the bytes m[k][i] names (-128: none).
struct TShuffle {
    std::int8_t m[3][3][16];
};

// Red and blue of 16 three-byte pixels swapped.
constexpr TShuffle SwapShuffle()
{
    TShuffle t{};
    for (auto& out : t.m)
        for (auto& in : out)
            for (auto& v : in)
                v = -128;
    for (int o = 0; o < 48; ++o) {
        const int src = o / 3 * 3 + 2 - o % 3;
        t.m[o / 16][src / 16][o % 16] = std::int8_t(src % 16);
    }
    return t;
}

// 16 grey bytes, each made three.
constexpr TShuffle GreyShuffle()
{
    TShuffle t{};
    for (auto& out : t.m)
        for (auto& in : out)
            for (auto& v : in)
                v = -128;
    for (int o = 0; o < 48; ++o)
        t.m[o / 16][0][o % 16] = std::int8_t(o / 3);
    return t;
}

constexpr TShuffle kSwap = SwapShuffle();
constexpr TShuffle kGrey = GreyShuffle();

inline __m128i Load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load(const std::int8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Stream: the output goes past the caches (an image much larger than they
// are would only push out what is in them, and costs a read of every line
// it writes otherwise).
__attribute__((target("ssse3"))) std::size_t SwapRedBlueSsse3(const std::uint8_t* s, std::size_t n, std::uint8_t* d,
                                                              bool Stream)
{
    __m128i m[3][3];
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i)
            m[k][i] = Load(kSwap.m[k][i]);
    std::size_t x = 0;
    // Single pixels up to an aligned output, which streaming stores need.
    for (; Stream && x < n && (reinterpret_cast<std::uintptr_t>(d) & 15); ++x, s += 3, d += 3) {
        const std::uint8_t r = s[0], g = s[1], b = s[2];
        d[0] = b;
        d[1] = g;
        d[2] = r;
    }
    for (; x + 16 <= n; x += 16, s += 48, d += 48) {
        const __m128i a = Load(s), b = Load(s + 16), c = Load(s + 32);
        for (int k = 0; k < 3; ++k) {
            // The first block takes nothing from the third input, the last
            // nothing from the first.
            const __m128i o = k == 0   ? _mm_or_si128(_mm_shuffle_epi8(a, m[0][0]), _mm_shuffle_epi8(b, m[0][1]))
                              : k == 2 ? _mm_or_si128(_mm_shuffle_epi8(b, m[2][1]), _mm_shuffle_epi8(c, m[2][2]))
                                       : _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m[1][0]),
                                                                   _mm_shuffle_epi8(b, m[1][1])),
                                                      _mm_shuffle_epi8(c, m[1][2]));
            if (Stream)
                _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16 * k), o);
            else
                Store(d + 16 * k, o);
        }
    }
    if (Stream)
        _mm_sfence();
    return x;
}

__attribute__((target("ssse3"))) std::size_t GreyToThreeSsse3(const std::uint8_t* s, std::size_t n, std::uint8_t* d)
{
    const __m128i m0 = Load(kGrey.m[0][0]), m1 = Load(kGrey.m[1][0]), m2 = Load(kGrey.m[2][0]);
    std::size_t x = 0;
    for (; x + 16 <= n; x += 16, s += 16, d += 48) {
        const __m128i a = Load(s);
        Store(d, _mm_shuffle_epi8(a, m0));
        Store(d + 16, _mm_shuffle_epi8(a, m1));
        Store(d + 32, _mm_shuffle_epi8(a, m2));
    }
    return x;
}

// Three-byte pixels with red and blue swapped, at s and d; answers the
// pixels done.
std::size_t SwapRedBlueFast(const std::uint8_t* s, std::size_t n, std::uint8_t* d, bool Stream = false)
{
    return HaveSsse3() ? SwapRedBlueSsse3(s, n, d, Stream) : 0;
}

std::size_t GreyToThreeFast(const std::uint8_t* s, std::size_t n, std::uint8_t* d)
{
    return HaveSsse3() ? GreyToThreeSsse3(s, n, d) : 0;
}

// 16-bit words with their bytes swapped (SSE2 is part of x86-64). Stream
// as above; the output's words are aligned when its rows are.
std::size_t SwapWordsFast(const std::uint8_t* s, std::size_t n, std::uint8_t* d, bool Stream = false)
{
    std::size_t i = 0;
    if (reinterpret_cast<std::uintptr_t>(d) & 1)
        Stream = false;
    for (; Stream && i < n && (reinterpret_cast<std::uintptr_t>(d) & 15); ++i, s += 2, d += 2) {
        const std::uint16_t v = std::uint16_t(s[0] << 8 | s[1]);
        std::memcpy(d, &v, 2);
    }
    for (; i + 8 <= n; i += 8, s += 16, d += 16) {
        const __m128i v = Load(s);
        const __m128i o = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        if (Stream)
            _mm_stream_si128(reinterpret_cast<__m128i*>(d), o);
        else
            Store(d, o);
    }
    if (Stream)
        _mm_sfence();
    return i;
}

#else

std::size_t SwapRedBlueFast(const std::uint8_t*, std::size_t, std::uint8_t*, bool = false) { return 0; }
std::size_t GreyToThreeFast(const std::uint8_t*, std::size_t, std::uint8_t*) { return 0; }
std::size_t SwapWordsFast(const std::uint8_t*, std::size_t, std::uint8_t*, bool = false) { return 0; }

#endif

inline std::uint16_t BE16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline void Put16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// One conversion of Units file units (a byte of bits, a pixel of samples) at
// Src into the buffer row at Dst.
using TRowConvert = void (*)(const std::uint8_t* Src, std::size_t Units, std::uint8_t* Dst, const TScale& Scale);

void BitsToIe1g(const std::uint8_t* s, std::size_t n, std::uint8_t* d, const TScale&)
{
    for (std::size_t i = 0; i < n; ++i)
        d[i] = std::uint8_t(~s[i]);
}

void Rgb8To24(const std::uint8_t* s, std::size_t n, std::uint8_t* d, const TScale& sc)
{
    if (sc.To8.empty()) {
        const std::size_t done = SwapRedBlueFast(s, n, d, sc.Stream);
        s += 3 * done;
        d += 3 * done;
        for (std::size_t i = done; i < n; ++i, s += 3, d += 3) {
            const std::uint8_t r = s[0], g = s[1], b = s[2];
            d[0] = b;
            d[1] = g;
            d[2] = r;
        }
        return;
    }
    const std::uint8_t* t = sc.To8.data();
    for (std::size_t i = 0; i < n; ++i, s += 3, d += 3) {
        const std::uint8_t r = t[s[0]], g = t[s[1]], b = t[s[2]];
        d[0] = b;
        d[1] = g;
        d[2] = r;
    }
}

void Grey8To24(const std::uint8_t* s, std::size_t n, std::uint8_t* d, const TScale& sc)
{
    const std::uint8_t* t = sc.To8.empty() ? nullptr : sc.To8.data();
    const std::size_t done = t ? 0 : GreyToThreeFast(s, n, d);
    d += 3 * done;
    for (std::size_t i = done; i < n; ++i, d += 3) {
        const std::uint8_t v = t ? t[s[i]] : s[i];
        d[0] = d[1] = d[2] = v;
    }
}

void Grey16To16g(const std::uint8_t* s, std::size_t n, std::uint8_t* d, const TScale& sc)
{
    const std::uint16_t* t = sc.To16.empty() ? nullptr : sc.To16.data();
    const std::size_t done = t ? 0 : SwapWordsFast(s, n, d, sc.Stream);
    s += 2 * done;
    d += 2 * done;
    for (std::size_t i = done; i < n; ++i, s += 2, d += 2) {
        const std::uint16_t v = BE16(s);
        Put16(d, t ? t[v] : v);
    }
}

void Grey16To24(const std::uint8_t* s, std::size_t n, std::uint8_t* d, const TScale& sc)
{
    const std::uint8_t* t = sc.To8.data();
    for (std::size_t i = 0; i < n; ++i, s += 2, d += 3)
        d[0] = d[1] = d[2] = t[BE16(s)];
}

void Rgb16To48(const std::uint8_t* s, std::size_t n, std::uint8_t* d, const TScale& sc)
{
    const std::uint16_t* t = sc.To16.empty() ? nullptr : sc.To16.data();
    // TRGB48 holds red, green, blue in the machine's byte order.
    const std::size_t done = t ? 0 : SwapWordsFast(s, 3 * n, d, sc.Stream);
    s += 2 * done;
    d += 2 * done;
    for (std::size_t i = done; i < 3 * n; ++i, s += 2, d += 2) {
        const std::uint16_t v = BE16(s);
        Put16(d, t ? t[v] : v);
    }
}

void Rgb16To24(const std::uint8_t* s, std::size_t n, std::uint8_t* d, const TScale& sc)
{
    const std::uint8_t* t = sc.To8.data();
    for (std::size_t i = 0; i < n; ++i, s += 6, d += 3) {
        const std::uint8_t r = t[BE16(s)], g = t[BE16(s + 2)], b = t[BE16(s + 4)];
        d[0] = b;
        d[1] = g;
        d[2] = r;
    }
}

// Images of this many bytes and more are written past the caches.
constexpr std::int64_t StreamingBytes = std::int64_t(32) << 20;

class TPxmReader {
public:
    TPxmReader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool ParamsOnly)
        : s(Stream), bmp(Bitmap), par(Params), prog(Progress), paramsOnly(ParamsOnly)
    {
    }

    TPxmStatus Run(int& ImageCount);

private:
    TIEPixelFormat ChooseFormat() const;
    void FillParams(int ImageCount);
    TPxmStatus Decode(TPxmInput& In);
    // The next Units file units of the raster (plain rasters: their binary
    // form, made in fPlain), or nullptr with St set.
    const std::uint8_t* Units(TPxmInput& In, std::size_t Units, std::int64_t FirstUnit, TPxmStatus& St);

    TStream& s;
    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    const bool paramsOnly;
    TPxmHeader h;
    std::vector<std::uint8_t> fPlain;
};

TIEPixelFormat TPxmReader::ChooseFormat() const
{
    if (h.Bilevel())
        return ie1g;
    if (h.Wide() && par.NativePixelFormat)
        return h.Samples() == 3 ? ie48RGB : ie16g;
    return ie24RGB;
}

// Every field of the record a read sets, in one place.
void TPxmReader::FillParams(int ImageCount)
{
    par.FreeColorMap();
    par.SetWidth(int(h.Width));
    par.SetHeight(int(h.Height));
    par.OriginalWidth = int(h.Width);
    par.OriginalHeight = int(h.Height);
    par.UpdateDpi(dpiResetToDefault);
    par.SetImageCount(ImageCount);
    par.BitsPerSample = h.BitsPerSample();
    par.SamplesPerPixel = h.SamplesPerPixel();
    par.PXM_Comments = h.Comments;
}

TPxmStatus TPxmReader::Run(int& ImageCount)
{
    par.PXM_Comments.clear();
    const std::int64_t start = s.Position();
    const std::int64_t size = s.Size();
    if (start < 0 || size <= start)
        return TPxmStatus::Truncated;
    TPxmInput in(s, start, size);

    // Up to the image asked for, past the rasters of those before it.
    const int index = std::max(0, par.ImageIndex());
    for (int i = 0;; ++i) {
        if (i > 0 && !NextImage(in))
            return TPxmStatus::NoImage;
        if (TPxmStatus st = ReadHeader(in, h); st != TPxmStatus::Ok)
            return st;
        if (TPxmStatus st = h.validate(); st != TPxmStatus::Ok)
            return st;
        if (i == index)
            break;
        if (SkipRaster(in, h) != TPxmStatus::Ok)
            return TPxmStatus::NoImage;
    }

    // A header-only read reports the whole file's count too: past this
    // raster (by seeking, for a binary one), and on over the rest.
    if (paramsOnly) {
        int count = index + 1;
        if (SkipRaster(in, h) == TPxmStatus::Ok)
            count += std::min(CountImages(in, false), INT32_MAX - count);
        ImageCount = count;
        FillParams(count);
        return TPxmStatus::Ok;
    }
    FillParams(index + 1);

    // Sizes against our limit and against the bytes really there, before
    // anything is allocated.
    const auto pixels = checked_mul(h.Width, h.Height);
    if (!pixels || *pixels > IEGlobalSettings().MaxImagePixels)
        return TPxmStatus::TooLarge;
    const auto need = h.Plain() ? h.MinPlainRasterBytes() : h.RasterBytes();
    if (!need || *need > in.Left())
        return TPxmStatus::Truncated;
    if (!bmp.Allocate(int(h.Width), int(h.Height), ChooseFormat(), h.Plain() ? 0 : -1))
        return TPxmStatus::OutOfMemory;

    prog.per1 = 100.0 / double(h.Height);
    if (TPxmStatus st = Decode(in); st != TPxmStatus::Ok)
        return st;
    // The stream is left where the next image starts (past the white space
    // after this one), so that another read from there takes it.
    const bool more = NextImage(in);
    const std::int64_t end = in.Position();
    const int count = index + 1 + (more ? std::min(CountImages(in, true), INT32_MAX - index - 1) : 0);
    par.SetImageCount(count);
    ImageCount = count;
    s.Seek(end, soBeginning);
    return TPxmStatus::Ok;
}

const std::uint8_t* TPxmReader::Units(TPxmInput& In, std::size_t n, std::int64_t First, TPxmStatus& St)
{
    const std::size_t sampleBytes = h.Wide() ? 2 : 1;
    const std::size_t unitBytes = h.Bilevel() ? 1 : sampleBytes * std::size_t(h.Samples());
    if (!h.Plain()) {
        if (In.Fill(n * unitBytes) < n * unitBytes) {
            St = TPxmStatus::Truncated;
            return nullptr;
        }
        const std::uint8_t* p = In.Data();
        In.Advance(n * unitBytes);
        return p;
    }
    fPlain.assign(n * unitBytes, 0);
    std::uint8_t* o = fPlain.data();
    if (h.Bilevel()) {
        // Packed as a binary bitmap would be; the last byte of a row holds
        // only the pixels the row has.
        const std::int64_t pixels = std::min<std::int64_t>(std::int64_t(n) * 8, h.Width - First * 8);
        std::int64_t x = 0;
        St = ScanPlainBits(In, pixels, [&](int bit) {
            o[x >> 3] |= std::uint8_t(bit << (7 - (x & 7)));
            ++x;
        });
        return St == TPxmStatus::Ok ? o : nullptr;
    }
    const auto max = std::uint32_t(h.MaxValue);
    const std::int64_t samples = std::int64_t(n) * h.Samples();
    if (sampleBytes == 2)
        St = ScanPlainSamples(In, samples, [&](std::uint32_t v) {
            const std::uint32_t c = std::min(v, max);
            *o++ = std::uint8_t(c >> 8);
            *o++ = std::uint8_t(c);
        });
    else
        St = ScanPlainSamples(In, samples, [&](std::uint32_t v) { *o++ = std::uint8_t(std::min(v, max)); });
    return St == TPxmStatus::Ok ? fPlain.data() : nullptr;
}

TPxmStatus TPxmReader::Decode(TPxmInput& In)
{
    const TIEPixelFormat pf = bmp.PixelFormat();
    TRowConvert convert = nullptr;
    std::size_t srcUnit = 1, dstUnit = 1;
    if (h.Bilevel()) {
        convert = &BitsToIe1g;
    } else if (h.Samples() == 1) {
        srcUnit = h.Wide() ? 2 : 1;
        dstUnit = pf == ie16g ? 2 : 3;
        convert = !h.Wide() ? &Grey8To24 : pf == ie16g ? &Grey16To16g : &Grey16To24;
    } else {
        srcUnit = h.Wide() ? 6 : 3;
        dstUnit = pf == ie48RGB ? 6 : 3;
        convert = !h.Wide() ? &Rgb8To24 : pf == ie48RGB ? &Rgb16To48 : &Rgb16To24;
    }
    TScale scale(h, pf == ie16g || pf == ie48RGB);
    scale.Stream = bmp.Location() == ieMemory && bmp.RowLen() * std::int64_t(bmp.Height()) >= StreamingBytes;
    const std::int64_t w = h.Width;
    const std::int64_t rowUnits = h.Bilevel() ? (w + 7) / 8 : w;
    // Rows longer than this go in pieces, so that no row needs a buffer of
    // its own size.
    const std::int64_t pieceUnits = std::max<std::int64_t>(1, std::int64_t(TPxmInput::Capacity / 4 / srcUnit));

    for (std::int64_t y = 0; y < h.Height; ++y) {
        std::uint8_t* row = bmp.Scanline(int(y));
        for (std::int64_t done = 0; done < rowUnits;) {
            const auto n = std::size_t(std::min(pieceUnits, rowUnits - done));
            TPxmStatus st = TPxmStatus::Ok;
            const std::uint8_t* src = Units(In, n, done, st);
            if (!src)
                return st;
            convert(src, n, row + std::size_t(done) * dstUnit, scale);
            done += std::int64_t(n);
        }
        // The bits past the width are the file's padding: cleared.
        if (h.Bilevel() && w % 8)
            row[w / 8] &= std::uint8_t(0xFF00 >> (w % 8));
        if (!IEProgressUnits(prog, y + 1))
            return TPxmStatus::Cancelled;
    }
    return TPxmStatus::Ok;
}

// --- writing ------------------------------------------------------------------------

// The file's bytes on their way to the stream, in blocks of about a megabyte.
class TPxmSink {
public:
    explicit TPxmSink(TStream& Stream) : fStream(Stream) {}

    // Room for n bytes, which the caller fills; they count as written.
    std::uint8_t* Reserve(std::size_t n)
    {
        if (fBuf.size() - fLen < n) {
            Flush();
            if (fBuf.size() < n)
                fBuf.resize(n);
        }
        std::uint8_t* p = fBuf.data() + fLen;
        fLen += n;
        return p;
    }
    void Put(const void* p, std::size_t n) { std::memcpy(Reserve(n), p, n); }
    void Flush()
    {
        if (fLen && fOk)
            fOk = fStream.WriteBuffer(fBuf.data(), std::int64_t(fLen));
        fLen = 0;
    }
    TPxmStatus Status() const { return fOk ? TPxmStatus::Ok : TPxmStatus::WriteFailed; }

private:
    TStream& fStream;
    std::vector<std::uint8_t> fBuf = std::vector<std::uint8_t>(std::size_t(256) << 10);
    std::size_t fLen = 0;
    bool fOk = true;
};

enum TPxmOutput : std::uint8_t { poBits, poGrey8, poGrey16, poRgb8, poRgb16 };

// 16-bit levels to 8 and back, rounding as the reader does.
inline std::uint8_t To8(std::uint32_t v) { return std::uint8_t((v * 255 + 32767) / 65535); }
inline std::uint16_t To16(std::uint8_t v) { return std::uint16_t(v * 257); }

class TPxmWriter {
public:
    TPxmWriter(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
               const TPxmWriteOptions& Options)
        : bmp(Bitmap), par(Params), prog(Progress), opt(Options), sink(Stream)
    {
        const TIEGlobalSettings& g = IEGlobalSettings();
        coef[0] = g.RedToGrayCoef;
        coef[1] = g.GreenToGrayCoef;
        coef[2] = g.BlueToGrayCoef;
    }

    TPxmStatus Run();

private:
    TPxmOutput ChooseOutput() const;
    TPxmStatus Prepare(TPxmOutput Out);
    // Row y in the binary raster's layout, at Dst.
    void BinaryRow(int y, std::uint8_t* Dst);
    void PlainRow(const std::uint8_t* Binary);
    // The grey level of the global coefficients, at 8 or 16 bits.
    std::uint32_t Grey(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::int64_t Full) const
    {
        const std::int64_t v = (r * coef[0] + g * coef[1] + b * coef[2]) / 100;
        return std::uint32_t(std::clamp<std::int64_t>(v, 0, Full));
    }

    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    const TPxmWriteOptions& opt;
    TPxmSink sink;
    TPxmOutput out = poRgb8;
    TIEBitmap* src = nullptr; // the rows written: the caller's or a copy
    TIEBitmap copy;
    std::int64_t coef[3] = {21, 71, 8};
    std::int64_t rowBytes = 0;
};

TPxmOutput TPxmWriter::ChooseOutput() const
{
    const int bps = par.BitsPerSample, spp = par.SamplesPerPixel;
    if (bmp.PixelFormat() == ie1g || (bps == 1 && spp == 1))
        return poBits;
    if (spp == 1 && bps == 8)
        return poGrey8;
    if (spp == 1 && bps == 16)
        return poGrey16;
    if ((bps == 16 && spp == 3) || bmp.PixelFormat() == ie48RGB)
        return poRgb16;
    return poRgb8;
}

// The rows to write from: the caller's buffer in a format the rows are made
// from (ie1g for bitmaps; ie24RGB, ie48RGB or ie16g otherwise), else a copy.
TPxmStatus TPxmWriter::Prepare(TPxmOutput Out)
{
    const TIEPixelFormat pf = bmp.PixelFormat();
    if (Out == poBits) {
        if (pf == ie1g && !IEHasWritableAlpha(bmp)) {
            src = &bmp;
            return TPxmStatus::Ok;
        }
        if (!IEBlackWhiteCopy(bmp, copy))
            return TPxmStatus::OutOfMemory;
    } else if (IEHasWritableAlpha(bmp)) {
        if (!IECopyMergedOntoBackground(bmp, copy, IEWhiteBackground))
            return TPxmStatus::OutOfMemory;
    } else if (pf == ie24RGB || pf == ie48RGB || pf == ie16g) {
        src = &bmp;
        return TPxmStatus::Ok;
    } else if (!IECopyAs24(bmp, copy)) {
        return TPxmStatus::OutOfMemory;
    }
    src = &copy;
    return TPxmStatus::Ok;
}

void TPxmWriter::BinaryRow(int y, std::uint8_t* d)
{
    const int w = src->Width();
    const std::uint8_t* p = src->Scanline(y);
    const TIEPixelFormat pf = src->PixelFormat();
    auto word = [&](int i) {
        std::uint16_t v;
        std::memcpy(&v, p + 2 * std::ptrdiff_t(i), 2);
        return std::uint32_t(v);
    };
    auto put16 = [](std::uint8_t*& o, std::uint32_t v) {
        *o++ = std::uint8_t(v >> 8);
        *o++ = std::uint8_t(v);
    };
    switch (out) {
    case poBits:
        for (std::int64_t i = 0; i < rowBytes; ++i)
            d[i] = std::uint8_t(~p[i]);
        // Padding bits past the width are 0.
        if (w % 8)
            d[w / 8] &= std::uint8_t(0xFF00 >> (w % 8));
        return;
    case poGrey8:
        for (int x = 0; x < w; ++x)
            d[x] = pf == ie24RGB   ? std::uint8_t(Grey(p[3 * x + 2], p[3 * x + 1], p[3 * x], 255))
                   : pf == ie16g ? To8(word(x))
                                 : To8(Grey(word(3 * x), word(3 * x + 1), word(3 * x + 2), 65535));
        return;
    case poGrey16:
        for (int x = 0; x < w; ++x)
            put16(d, pf == ie24RGB ? To16(std::uint8_t(Grey(p[3 * x + 2], p[3 * x + 1], p[3 * x], 255)))
                     : pf == ie16g ? word(x)
                                   : Grey(word(3 * x), word(3 * x + 1), word(3 * x + 2), 65535));
        return;
    case poRgb8:
        if (pf == ie24RGB) {
            const int done = int(SwapRedBlueFast(p, std::size_t(w), d));
            p += 3 * done;
            d += 3 * done;
            for (int x = done; x < w; ++x, p += 3, d += 3) {
                const std::uint8_t b = p[0], g = p[1], r = p[2];
                d[0] = r;
                d[1] = g;
                d[2] = b;
            }
        } else if (pf == ie16g) {
            for (int x = 0; x < w; ++x, d += 3)
                d[0] = d[1] = d[2] = To8(word(x));
        } else {
            for (int i = 0; i < 3 * w; ++i)
                d[i] = To8(word(i));
        }
        return;
    case poRgb16:
        if (pf == ie24RGB) {
            for (int x = 0; x < w; ++x, p += 3) {
                put16(d, To16(p[2]));
                put16(d, To16(p[1]));
                put16(d, To16(p[0]));
            }
        } else if (pf == ie16g) {
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 3; ++k)
                    put16(d, word(x));
        } else {
            const int done = int(SwapWordsFast(p, std::size_t(3) * std::size_t(w), d));
            d += 2 * done;
            for (int i = done; i < 3 * w; ++i)
                put16(d, word(i));
        }
        return;
    }
}

// A row of the plain raster from its binary form: the row starts on a line of
// its own and no line runs past 70 characters, as Netpbm writes them.
void TPxmWriter::PlainRow(const std::uint8_t* b)
{
    const int w = src->Width();
    if (out == poBits) {
        for (int x = 0; x < w; x += 70) {
            const int n = std::min(70, w - x);
            std::uint8_t* o = sink.Reserve(std::size_t(n) + 1);
            for (int k = 0; k < n; ++k)
                o[k] = std::uint8_t('0' + ((b[(x + k) >> 3] >> (7 - ((x + k) & 7))) & 1));
            o[n] = '\n';
        }
        return;
    }
    const bool wide = out == poGrey16 || out == poRgb16;
    const std::int64_t samples = std::int64_t(w) * (out == poGrey8 || out == poGrey16 ? 1 : 3);
    int line = 0;
    for (std::int64_t i = 0; i < samples; ++i) {
        const std::uint32_t v = wide ? std::uint32_t(b[2 * i] << 8 | b[2 * i + 1]) : b[i];
        char digits[8];
        int n = 0;
        std::uint32_t r = v;
        do {
            digits[n++] = char('0' + r % 10);
            r /= 10;
        } while (r);
        if (line && line + 1 + n > 70) {
            sink.Put("\n", 1);
            line = 0;
        }
        std::uint8_t* o = sink.Reserve(std::size_t(n) + (line ? 1 : 0));
        if (line)
            *o++ = ' ';
        for (int k = n - 1; k >= 0; --k)
            *o++ = std::uint8_t(digits[k]);
        line += n + (line ? 1 : 0);
    }
    sink.Put("\n", 1);
}

TPxmStatus TPxmWriter::Run()
{
    const int w = bmp.Width(), hgt = bmp.Height();
    if (w <= 0 || hgt <= 0 || bmp.PixelFormat() == ieNull)
        return TPxmStatus::BadData;
    out = ChooseOutput();
    if (TPxmStatus st = Prepare(out); st != TPxmStatus::Ok)
        return st;

    TPxmHeader h;
    const bool wide = out == poGrey16 || out == poRgb16;
    h.Magic = (out == poBits ? 1 : out == poGrey8 || out == poGrey16 ? 2 : 3) + (opt.Plain ? 0 : 3);
    h.Width = w;
    h.Height = hgt;
    h.MaxValue = out == poBits ? 1 : wide ? 65535 : 255;
    h.Comments = par.PXM_Comments;
    std::string head;
    h.serialize(head);
    sink.Put(head.data(), head.size());

    rowBytes = out == poBits ? (std::int64_t(w) + 7) / 8
                             : std::int64_t(w) * (out == poGrey8 ? 1 : out == poGrey16 ? 2 : out == poRgb8 ? 3 : 6);
    std::vector<std::uint8_t> plainRow(opt.Plain ? std::size_t(rowBytes) : 0);
    prog.per1 = 100.0 / hgt;
    for (int y = 0; y < hgt; ++y) {
        if (opt.Plain) {
            BinaryRow(y, plainRow.data());
            PlainRow(plainRow.data());
        } else {
            BinaryRow(y, sink.Reserve(std::size_t(rowBytes)));
        }
        if (sink.Status() != TPxmStatus::Ok)
            return sink.Status();
        if (!IEProgressUnits(prog, y + 1)) {
            sink.Flush();
            return TPxmStatus::Cancelled;
        }
    }
    sink.Flush();
    return sink.Status();
}

} // namespace

// --- entry points -------------------------------------------------------------------

namespace {

void ReadPxmImage(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool ParamsOnly,
                  int& ImageCount)
{
    TPxmReader reader(Stream, Bitmap, Params, Progress, ParamsOnly);
    AbortIfFailed(Progress, reader.Run(ImageCount));
}

} // namespace

void ReadPxmStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool ParamsOnly)
{
    int count = 0;
    ReadPxmImage(Stream, Bitmap, Params, Progress, ParamsOnly, count);
}

void WritePxmStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    const TPxmWriteOptions& Options)
{
    TPxmWriter writer(Stream, Bitmap, Params, Progress, Options);
    AbortIfFailed(Progress, writer.Run());
}

int PxmStreamImageCount(TStream& Stream)
{
    const std::int64_t start = Stream.Position();
    const std::int64_t size = Stream.Size();
    if (start < 0 || size <= start)
        return 0;
    int n = 0;
    {
        TPxmInput in(Stream, start, size);
        n = CountImages(in, true);
    }
    Stream.Seek(start, soBeginning);
    return n;
}

bool IEBlackWhiteCopy(TIEBitmap& Source, TIEBitmap& Dest)
{
    TIEBitmap merged;
    TIEBitmap* from = &Source;
    if (IEHasWritableAlpha(Source)) {
        if (!IECopyMergedOntoBackground(Source, merged, IEWhiteBackground))
            return false;
        from = &merged;
    }
    TRGB palette[2];
    if (!IEReduceToBilevel(*from, Dest, palette))
        return false;
    // One colour comes back as clear bits whatever it is: a light one is
    // white in a format whose two colours are fixed.
    if (palette[0] == palette[1] && IEGrayLevel(palette[0]) >= 128)
        for (int y = 0; y < Dest.Height(); ++y)
            std::memset(Dest.Scanline(y), 0xFF, std::size_t(Dest.RowLen()));
    // Two colours: the clear bits are the darker, which is black here.
    return true;
}

// --- the codec's hooks ----------------------------------------------------------------

namespace {

void ReadPxm(TIEReadCall& c)
{
    ReadPxmImage(c.Stream, c.Bitmap, c.Params, c.Progress, c.ParamsOnly, c.ImageCount);
}

void WritePxm(TIEWriteCall& c)
{
    WritePxmStream(c.Stream, c.Bitmap, c.Params, c.Progress);
}

} // namespace

const TIECodec PxmCodec = {
    .FileType = ioPXM,
    .Name = "PNM",
    .Read = &ReadPxm,
    .Write = &WritePxm,
    .CountFrames = &PxmStreamImageCount,
    .needs24BitInput = true,
    .keepsDeepInFiles = true,
};
