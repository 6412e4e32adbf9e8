/*
 * Converts rows of X server pixels to packed blue-green-red bytes. The constructor studies the
 * layout once, builds a level table per channel or keeps the palette, and settles on one kind of
 * row. ConvertRow then branches on that kind once per row: common 8-bit layouts are moved as
 * bytes, words or vectors, while the others go pixel by pixel through PixelAt and a table. After
 * construction the converter's own fields are only read.
 */
#include "platform/x11/IEX11PixelFormat.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IE_X11_SSSE3 1
#endif

namespace {

// Loads and stores of whole words where the bytes need not be aligned.
std::uint32_t Load32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Store32(std::uint8_t* p, std::uint32_t v)
{
    std::memcpy(p, &v, 4);
}

// The word packing in ConvertRow needs a pixel's first byte in memory to be the low byte of the
// loaded word.
constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

#ifdef IE_X11_SSSE3
// Sixteen 4-byte pixels at a time into 48 bytes: each 16-byte load gives 12
// bytes (Pick names them, in blue-green-red order), and three stores take
// them packed. Answers how many pixels it did; the caller does the rest.
__attribute__((target("ssse3"))) int PackPixelsSSSE3(const std::uint8_t* s, int width, std::uint8_t* d,
                                                     __m128i pick)
{
    // The pointers are advanced as local copies, so the caller has to move its own by the count
    // answered.
    int x = 0;
    for (; x + 16 <= width; x += 16, s += 64, d += 48) {
        // The -1 entries of pick clear the top four bytes of each result, which lets neighbours be
        // joined below with a plain OR.
        const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), pick);
        const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), pick);
        const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), pick);
        const __m128i e = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), pick);
        // The 12-byte pieces close up across the stores: a with 4 bytes of b, then 8 of b with 8
        // of c, then 4 of c with all 12 of e. Exactly 48 bytes are written, none beyond the
        // sixteenth pixel.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                         _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32),
                         _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
    }
    return x;
}

bool HasSSSE3()
{
    // The processor is asked once; later rows only read the answer.
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

} // namespace

// fKind stays kInvalid on every early return but the palette's, and that is what Valid reports.
TIEX11PixelConverter::TIEX11PixelConverter(const TIEX11PixelLayout& Layout)
    : fBitsPerPixel(Layout.BitsPerPixel)
    , fMSBFirst(Layout.MostSignificantFirst)
{
    const int bpp = Layout.BitsPerPixel;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return;

    if (!Layout.Palette.empty()) {
        fPalette = Layout.Palette;
        fKind = kIndexed;
        return;
    }

    const std::uint32_t all = Layout.RedMask | Layout.GreenMask | Layout.BlueMask;
    // Masks reaching past the pixel are refused, such as 0x10000 at 16 bits. The bpp test comes
    // first because shifting a 32-bit value by 32 is undefined.
    if (all == 0 || (bpp < 32 && (all >> bpp) != 0))
        return;

    const auto setUp = [](TChannel& c, std::uint32_t mask, const std::vector<std::uint8_t>& levels) {
        c.Mask = mask;
        if (mask == 0) {
            // A channel without a mask gets a single level of 0, so Level always finds an entry to
            // answer.
            c.Levels = {0};
            return;
        }
        // Brings the channel's lowest bit down to bit 0: mask 0xF800 gives a shift of 11 and
        // values 0 to 31.
        c.Shift = std::countr_zero(mask);
        if (!levels.empty()) {
            c.Levels = levels;
            return;
        }
        // Past 16 bits a channel keeps its top 16: the levels stay a small
        // table and lose nothing an 8-bit result could show.
        std::uint32_t top = mask >> c.Shift;
        // For mask 0xFFFFF000 the shift grows from 12 to 16 and top shrinks from 0xFFFFF to
        // 0xFFFF.
        while (top > 0xFFFF) {
            ++c.Shift;
            top = mask >> c.Shift;
        }
        // One entry per channel value, with half the divisor added to round: in 5 bits, 16 becomes
        // (4080 + 15) / 31 = 132.
        c.Levels.resize(std::size_t(top) + 1);
        for (std::uint32_t v = 0; v <= top; ++v)
            c.Levels[v] = std::uint8_t((std::uint64_t(v) * 255 + top / 2) / top);
    };
    setUp(fRed, Layout.RedMask, Layout.RedLevels);
    setUp(fGreen, Layout.GreenMask, Layout.GreenLevels);
    setUp(fBlue, Layout.BlueMask, Layout.BlueLevels);

    // Channels with levels of their own must go through the tables, so they rule out the direct
    // copies even when the masks fit.
    const bool plain = Layout.RedMask == 0xFF0000 && Layout.GreenMask == 0xFF00 && Layout.BlueMask == 0xFF &&
                       Layout.RedLevels.empty() && Layout.GreenLevels.empty() && Layout.BlueLevels.empty();
    if (plain && bpp == 32)
        fKind = Layout.MostSignificantFirst ? kXRGB : kBGRX;
    else if (plain && bpp == 24)
        fKind = Layout.MostSignificantFirst ? kRGB : kBGR;
    else
        fKind = kMasks;
}

// Assembles the pixel's value from single bytes, so the result depends on the image's byte order
// and not on the host's. The constructor admits only six pixel sizes, which leaves 32 bits for the
// default case.
std::uint32_t TIEX11PixelConverter::PixelAt(const std::uint8_t* row, int x) const
{
    switch (fBitsPerPixel) {
    case 1: {
        // For x = 10 the pixel is in byte 1: bit 5 with the most significant bit first, else bit
        // 2.
        const int bit = fMSBFirst ? 7 - (x & 7) : (x & 7);
        return (row[x >> 3] >> bit) & 1u;
    }
    case 4: {
        const bool high = fMSBFirst ? (x & 1) == 0 : (x & 1) == 1;
        return high ? row[x >> 1] >> 4 : row[x >> 1] & 0x0Fu;
    }
    case 8:
        return row[x];
    case 16: {
        const std::uint8_t* p = row + std::size_t(x) * 2;
        // Bytes 0x12, 0x34 read as 0x1234 with the most significant byte first, else as 0x3412.
        return fMSBFirst ? std::uint32_t(p[0]) << 8 | p[1] : std::uint32_t(p[1]) << 8 | p[0];
    }
    case 24: {
        const std::uint8_t* p = row + std::size_t(x) * 3;
        return fMSBFirst ? std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]
                         : std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    }
    default: {
        const std::uint8_t* p = row + std::size_t(x) * 4;
        return fMSBFirst ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]
                         : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    }
    }
}

// Source and Dest must not be the same row's memory for the copied 24-bit kind, and Dest needs
// Width * 3 bytes. An invalid layout leaves Dest untouched.
void TIEX11PixelConverter::ConvertRow(const std::uint8_t* Source, int Width, std::uint8_t* Dest) const
{
    int x = 0;
    switch (fKind) {
    case kInvalid:
        return;
    case kBGRX:
#ifdef IE_X11_SSSE3
        // Each stage takes up at x where the one before stopped. With SSSE3 on a little-endian
        // host, 23 pixels go as 16 in vectors, 4 in words and 3 singly.
        if (HasSSSE3()) {
            x = PackPixelsSSSE3(Source, Width, Dest,
                                _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
            Source += std::size_t(x) * 4;
            Dest += std::size_t(x) * 3;
        }
#endif
        if constexpr (kLittleEndianHost) {
            // Four pixels in three words: the blue-green-red bytes of each
            // pixel word packed together, the fourth bytes left out.
            for (; x + 4 <= Width; x += 4, Source += 16, Dest += 12) {
                const std::uint32_t p0 = Load32(Source), p1 = Load32(Source + 4);
                const std::uint32_t p2 = Load32(Source + 8), p3 = Load32(Source + 12);
                // The first word holds pixel 0 and the blue of pixel 1, the second the rest of
                // pixel 1 with blue and green of pixel 2, the third the red of pixel 2 and pixel
                // 3.
                Store32(Dest, (p0 & 0xFFFFFF) | p1 << 24);
                Store32(Dest + 4, (p1 >> 8 & 0xFFFF) | p2 << 16);
                Store32(Dest + 8, (p2 >> 16 & 0xFF) | p3 << 8);
            }
        }
        for (; x < Width; ++x, Source += 4, Dest += 3) {
            Dest[0] = Source[0];
            Dest[1] = Source[1];
            Dest[2] = Source[2];
        }
        return;
    case kXRGB:
#ifdef IE_X11_SSSE3
        if (HasSSSE3()) {
            // The unused byte comes first in this order, so each group of four is read backwards
            // from its last byte: 3, 2, 1.
            x = PackPixelsSSSE3(Source, Width, Dest,
                                _mm_setr_epi8(3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, -1, -1, -1, -1));
            Source += std::size_t(x) * 4;
            Dest += std::size_t(x) * 3;
        }
#endif
        for (; x < Width; ++x, Source += 4, Dest += 3) {
            Dest[0] = Source[3];
            Dest[1] = Source[2];
            Dest[2] = Source[1];
        }
        return;
    case kBGR:
        // The source bytes are already in the target's order, so the row is copied whole.
        std::memcpy(Dest, Source, std::size_t(Width) * 3);
        return;
    case kRGB:
        for (; x < Width; ++x, Source += 3, Dest += 3) {
            Dest[0] = Source[2];
            Dest[1] = Source[1];
            Dest[2] = Source[0];
        }
        return;
    case kMasks:
        for (; x < Width; ++x, Dest += 3) {
            // The masks apply to the pixel's value, not to its bytes in memory, so PixelAt settles
            // the byte order first.
            const std::uint32_t p = PixelAt(Source, x);
            Dest[0] = fBlue.Level(p);
            Dest[1] = fGreen.Level(p);
            Dest[2] = fRed.Level(p);
        }
        return;
    case kIndexed:
        for (; x < Width; ++x, Dest += 3) {
            const std::uint32_t p = PixelAt(Source, x);
            const TRGB c = p < fPalette.size() ? fPalette[p] : TRGB{0, 0, 0};
            Dest[0] = c.b;
            Dest[1] = c.g;
            Dest[2] = c.r;
        }
        return;
    }
}
