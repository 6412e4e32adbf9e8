/*
 * Turns one row of decoded TIFF samples into bitmap pixels, with alpha going to a mask when there
 * is one. The constructor builds the lookup tables from the layout, and Convert then clips each
 * row and picks a path by the target format. Bilevel, 8-bit and the common 24-bit layouts are
 * copied straight from the source bytes. The other layouts pass through Unpack, which fills fInts
 * or fFloats, and the level and colour methods read those members, so Unpack must run first for
 * the same row. YCbCr blocks go to Blocks instead, which fills several rows at a time. Since the
 * sample buffers are members reused from row to row, one converter cannot work on two rows at
 * once.
 */
#include "codecs/tiff/TiffRows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/IEColorConv.h"
#include "imaging/IEPixelOps.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEMask.h"

namespace {

std::uint8_t FloatLevel(float f)
{
    // Written as a negated test so that NaN, which fails every comparison, gives 0 along with zero
    // and negative values. Casting NaN to an integer would be undefined.
    if (!(f > 0))
        return 0;
    if (f >= 1)
        return 255;
    // Adding a half before the cut rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
    return std::uint8_t(f * 255.0f + 0.5f);
}

// The 16-bit counterpart of FloatLevel, with the same handling of NaN and of values outside 0 to
// 1; 0.5 gives 32768.
std::uint16_t FloatLevel16(float f)
{
    if (!(f > 0))
        return 0;
    if (f >= 1)
        return 65535;
    return std::uint16_t(f * 65535.0f + 0.5f);
}

float HalfToFloat(std::uint16_t h)
{
    const int e = (h >> 10) & 31, m = h & 1023;
    float v;
    // Exponent 0 holds zero and the subnormals, which have no implied leading bit, so the mantissa
    // counts steps of 2^-24. Other finite values add the implied 1024: 0x3C00 has e = 15 and m =
    // 0, giving 1024 * 2^-10 = 1.
    if (e == 0)
        v = std::ldexp(float(m), -24);
    else if (e == 31)
        v = m ? NAN : INFINITY;
    else
        v = std::ldexp(float(m | 1024), e - 25);
    // The sign is applied last, so it also reaches zero and infinity.
    return (h & 0x8000) ? -v : v;
}

// Straight colour from premultiplied colour.
std::uint8_t Unpremultiply(std::uint8_t c, std::uint8_t a)
{
    // Fully transparent pixels have no recoverable colour; black is returned and the division by
    // zero avoided.
    if (a == 0)
        return 0;
    // Rounded division, held to 255 because a colour may exceed its alpha in bad data. For c = 64
    // and a = 128 it gives (16320 + 64) / 128 = 128.
    return std::uint8_t(std::min(255, (c * 255 + a / 2) / a));
}

// Copies N bits from Src (from its first bit) to Dst from bit X, inverted
// when asked.
void CopyBits(std::uint8_t* Dst, std::uint32_t X, const std::uint8_t* Src, std::uint32_t N, bool Invert)
{
    if (N == 0)
        return;
    const std::uint8_t flip = Invert ? 0xFF : 0x00;
    // When the target starts on a byte, whole bytes can be copied; otherwise source and target
    // bits are out of step and go one at a time.
    if ((X & 7) == 0) {
        std::uint8_t* d = Dst + X / 8;
        const std::uint32_t whole = N / 8;
        if (Invert)
            for (std::uint32_t i = 0; i < whole; ++i)
                d[i] = std::uint8_t(Src[i] ^ flip);
        else
            std::memcpy(d, Src, whole);
        if (N & 7) {
            // The low bits of the last byte belong to pixels beyond the run and must survive. With
            // 3 bits left over, keep is 0x1F, so just the top 3 bits are replaced.
            const std::uint8_t keep = std::uint8_t(0xFF >> (N & 7));
            d[whole] = std::uint8_t((d[whole] & keep) | ((Src[whole] ^ flip) & ~keep));
        }
        return;
    }
    for (std::uint32_t i = 0; i < N; ++i)
        IESetBit(Dst, std::int64_t(X) + i, IEGetBit(Src, i) != Invert);
}

} // namespace

// The map holds all reds, then all greens, then all blues, n of each. The result is padded with
// black to at least 256 entries, so any 8-bit index is valid even when the map is short or empty.
std::vector<TRGB> TTiffRowConverter::Palette(const std::vector<std::uint16_t>& ColorMap)
{
    const std::size_t n = ColorMap.size() / 3;
    std::vector<TRGB> pal(std::max<std::size_t>(n, 256), TRGB{0, 0, 0});
    // Entries are nominally 16 bits wide, but a map with no value above 255 is taken to hold 8-bit
    // levels. Shifting those down would turn every colour black.
    const bool eightBit = std::all_of(ColorMap.begin(), ColorMap.end(), [](std::uint16_t v) { return v < 256; });
    auto level = [&](std::uint16_t v) { return std::uint8_t(eightBit ? v : v >> 8); };
    for (std::size_t i = 0; i < n; ++i)
        pal[i] = CreateRGB(level(ColorMap[i]), level(ColorMap[n + i]), level(ColorMap[2 * n + i]));
    return pal;
}

TTiffRowConverter::TTiffRowConverter(const TTiffUnitLayout& Layout, TIEPixelFormat Target)
    : fL(Layout), fTarget(Target)
{
    if (fL.Colour == tcolPalette)
        fPalette = Palette(fL.ColorMap);
    // Spreads the small sample range over 0 to 255 with rounding: for 2 bits the levels are 0, 85,
    // 170 and 255. Level and AlphaLevel index this table by the raw sample.
    if (fL.Bits < 8 && !fL.Float) {
        const int max = (1 << fL.Bits) - 1;
        for (int v = 0; v <= max; ++v)
            fLevels[v] = std::uint8_t((v * 255 + max / 2) / max);
    }
    if (fL.Colour == tcolYCbCr || fL.Colour == tcolYCbCrBlocks) {
        const double lr = fL.Coefficients[0], lg = fL.Coefficients[1], lb = fL.Coefficients[2];
        const double* rbw = fL.ReferenceBlackWhite;
        // The span between a channel's black and white reference, or the default when the two are
        // equal, which would otherwise divide by zero below.
        auto range = [&](int i, double def) { return rbw[2 * i + 1] != rbw[2 * i] ? rbw[2 * i + 1] - rbw[2 * i] : def; };
        const double ry = range(0, 255), rcb = range(1, 127), rcr = range(2, 127);
        // Green divides by its own luma coefficient; when that is 0 the chroma terms of green are
        // left out.
        const bool usable = lg != 0;
        // In 16.16 fixed point, held to +-1024 (far beyond what clamps to 0
        // or 255) so that the sum of three terms cannot overflow, whatever
        // coefficients and reference values the file gives; NaN is 0.
        auto fixed = [](double v) {
            return v == v ? int(std::lround(std::clamp(v, -1024.0, 1024.0) * 65536)) : 0;
        };
        for (int v = 0; v < 256; ++v) {
            const double y = (v - rbw[0]) * 255.0 / ry;
            const double cb = (v - rbw[2]) * 127.0 / rcb;
            // Chroma is centred on its reference black and scaled to 127. With references 128 and
            // 255 and lr = 0.299, a Cr of 228 becomes 100 and adds 100 * 1.402 = 140.2 to red.
            const double cr = (v - rbw[4]) * 127.0 / rcr;
            fY[v] = fixed(y);
            fCrR[v] = fixed(cr * (2 - 2 * lr));
            fCbB[v] = fixed(cb * (2 - 2 * lb));
            fCbG[v] = usable ? fixed(lb * (2 - 2 * lb) / lg * cb) : 0;
            fCrG[v] = usable ? fixed(lr * (2 - 2 * lr) / lg * cr) : 0;
        }
    }
}

// Adds the table entries for one pixel and stores blue, green, red. The arguments index 256-entry
// tables, so they must lie in 0 to 255.
void TTiffRowConverter::YccToRgb(int Y, int Cb, int Cr, std::uint8_t* Dst) const
{
    // Adding 32768, half of 1.0 in 16.16, rounds to nearest before the shift; the clamp comes
    // after it because sums may be negative or above 255.
    auto clamp = [](int v) { return std::uint8_t(std::clamp((v + 32768) >> 16, 0, 255)); };
    const int y = fY[Y];
    Dst[2] = clamp(y + fCrR[Cr]);
    Dst[1] = clamp(y - fCbG[Cb] - fCrG[Cr]);
    Dst[0] = clamp(y + fCbB[Cb]);
}

// Every sample of the first Pixels pixels as a number: integers into
// fInts, floating point into fFloats.
void TTiffRowConverter::Unpack(const std::uint8_t* Unit, std::uint32_t Pixels)
{
    // Counts the extra samples too, so that later code can find sample k of pixel x at x * Samples
    // + k.
    const std::size_t n = std::size_t(Pixels) * std::size_t(fL.Samples);
    if (fL.Float) {
        fFloats.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            switch (fL.Bits) {
            case 16: fFloats[i] = HalfToFloat(IELoadPixel<std::uint16_t>(Unit, std::int64_t(i))); break;
            case 32: fFloats[i] = IELoadPixel<float>(Unit, std::int64_t(i)); break;
            default: fFloats[i] = float(IELoadPixel<double>(Unit, std::int64_t(i))); break;
            }
        }
        return;
    }
    fInts.resize(n);
    switch (fL.Bits) {
    case 8:
        for (std::size_t i = 0; i < n; ++i)
            fInts[i] = Unit[i];
        return;
    case 16:
        for (std::size_t i = 0; i < n; ++i)
            fInts[i] = IELoadPixel<std::uint16_t>(Unit, std::int64_t(i));
        return;
    case 32:
        for (std::size_t i = 0; i < n; ++i)
            fInts[i] = IELoadPixel<std::uint32_t>(Unit, std::int64_t(i));
        return;
    case 24:
        // Three bytes in the machine's (little-endian) order, as the reader leaves them.
        for (std::size_t i = 0; i < n; ++i)
            fInts[i] = std::uint32_t(Unit[3 * i]) | std::uint32_t(Unit[3 * i + 1]) << 8 |
                       std::uint32_t(Unit[3 * i + 2]) << 16;
        return;
    default: {
        // Packed samples, the first in the highest bits.
        const int bits = fL.Bits;
        // Bytes enter at the low end and samples leave from the top of the bits still held. For
        // 12-bit samples, AB CD EF gives 0xABCD >> 4 = 0xABC with 4 bits kept, then 0xDEF. Bits
        // already used stay above and are masked off. The accumulator starts empty on each call,
        // so a row must begin on a byte.
        std::uint64_t acc = 0;
        int have = 0;
        std::size_t at = 0;
        for (std::size_t i = 0; i < n; ++i) {
            while (have < bits) {
                acc = acc << 8 | Unit[at++];
                have += 8;
            }
            have -= bits;
            fInts[i] = std::uint32_t(acc >> have) & ((1u << bits) - 1);
        }
        return;
    }
    }
}

// Reduces an integer sample of any depth to 8 bits: narrow ones through fLevels, wider ones by
// their top byte, so 16-bit 0x1234 gives 0x12.
std::uint8_t TTiffRowConverter::Level(std::uint32_t v) const
{
    const int bits = fL.Bits;
    // Flipping the sign bit moves two's complement onto an unsigned scale in the same order: for 8
    // bits, -128 becomes 0, 0 becomes 128 and 127 becomes 255.
    if (fL.Signed)
        v ^= 1u << (bits - 1);
    if (bits < 8)
        return fLevels[v & 0xFF];
    return std::uint8_t(v >> (bits - 8));
}

// Reads the buffers Unpack filled and needs AlphaSample to be 0 or more. Unlike Level, it applies
// no sign flip: alpha is taken as unsigned even when fL.Signed is set.
std::uint8_t TTiffRowConverter::AlphaLevel(std::uint32_t i) const
{
    const std::size_t at = std::size_t(i) * std::size_t(fL.Samples) + std::size_t(fL.AlphaSample);
    if (fL.Float)
        return FloatLevel(fFloats[at]);
    const int bits = fL.Bits;
    const std::uint32_t v = fInts[at];
    return bits < 8 ? fLevels[v & 0xFF] : std::uint8_t(v >> (bits - 8));
}

// Into ie24RGB pixels (blue, green, red), with the alpha bytes when asked.
void TTiffRowConverter::ToRgb(std::uint32_t Pixels, std::uint8_t* Dst, std::uint8_t* Alpha)
{
    const int s = fL.Samples;
    auto sample = [&](std::uint32_t x, int k) -> std::uint8_t {
        const std::size_t at = std::size_t(x) * std::size_t(s) + std::size_t(k);
        return fL.Float ? FloatLevel(fFloats[at]) : Level(fInts[at]);
    };
    for (std::uint32_t x = 0; x < Pixels; ++x) {
        std::uint8_t* d = Dst + 3 * std::size_t(x);
        switch (fL.Colour) {
        case tcolGrey:
        case tcolGreyInverted: {
            std::uint8_t v = sample(x, 0);
            if (fL.Colour == tcolGreyInverted)
                v = std::uint8_t(255 - v);
            d[0] = d[1] = d[2] = v;
            break;
        }
        case tcolPalette: {
            // The raw sample is the index, so it must not go through Level, which would scale it.
            // Indices past the end of the palette take its last entry.
            const std::uint32_t i = fInts[std::size_t(x) * std::size_t(s)];
            IEStorePixel(d, 0, fPalette[std::min<std::size_t>(i, fPalette.size() - 1)]);
            break;
        }
        case tcolRGB:
            d[2] = sample(x, 0);
            d[1] = sample(x, 1);
            d[0] = sample(x, 2);
            break;
        case tcolBGR:
            d[0] = sample(x, 0);
            d[1] = sample(x, 1);
            d[2] = sample(x, 2);
            break;
        case tcolCMYK:
            IEStorePixel(d, 0,
                         IECMYK2RGB(TCMYK{std::uint8_t(255 - sample(x, 0)), std::uint8_t(255 - sample(x, 1)),
                                          std::uint8_t(255 - sample(x, 2)), std::uint8_t(255 - sample(x, 3))}));
            break;
        case tcolYCbCr:
            YccToRgb(sample(x, 0), sample(x, 1), sample(x, 2), d);
            break;
        case tcolLab:
        case tcolICCLab: {
            const std::size_t at = std::size_t(x) * std::size_t(s);
            std::uint8_t l = sample(x, 0);
            std::int8_t a = 0, b = 0;
            // With fewer than three samples there is no a or b, and the lightness is stored as
            // grey.
            if (s >= 3) {
                if (fL.Float) {
                    a = std::int8_t(std::clamp(std::lround(fFloats[at + 1]), -128L, 127L));
                    b = std::int8_t(std::clamp(std::lround(fFloats[at + 2]), -128L, 127L));
                } else {
                    // Keeps the top byte of deeper samples. ICC Lab stores a and b with an offset
                    // of 128, so byte 128 means 0, while plain Lab stores them as signed bytes, so
                    // byte 128 means -128.
                    const int shift = std::max(0, fL.Bits - 8);
                    const std::uint32_t ra = fInts[at + 1] >> shift, rb = fInts[at + 2] >> shift;
                    a = fL.Colour == tcolICCLab ? std::int8_t(int(ra) - 128) : std::int8_t(std::uint8_t(ra));
                    b = fL.Colour == tcolICCLab ? std::int8_t(int(rb) - 128) : std::int8_t(std::uint8_t(rb));
                }
            }
            // Floating-point lightness runs from 0 to 100, not 0 to 1, so the level from sample()
            // is replaced: 100 * 2.55 gives 255.
            if (fL.Float)
                l = std::uint8_t(std::clamp(std::lround(fFloats[at] * 2.55f), 0L, 255L));
            IEStorePixel(d, 0, s >= 3 ? IECIELab2RGB(TCIELab{l, a, b}) : TRGB{l, l, l});
            break;
        }
        case tcolYCbCrBlocks:
            // Convert sends this layout to Blocks before it gets here.
            break;
        }
        // Runs after the colour conversion, since Unpremultiply works on the finished RGB bytes.
        // Without an alpha target, associated colour stays premultiplied.
        if (Alpha) {
            const std::uint8_t a = AlphaLevel(x);
            Alpha[x] = a;
            if (fL.Associated) {
                d[0] = Unpremultiply(d[0], a);
                d[1] = Unpremultiply(d[1], a);
                d[2] = Unpremultiply(d[2], a);
            }
        }
    }
}

void TTiffRowConverter::Blocks(const std::uint8_t* Unit, std::uint32_t Pixels, std::uint32_t X, int Y,
                               TIEBitmap& Bitmap)
{
    const int bw = fL.BlockWidth, bh = fL.BlockHeight;
    // A block is bw * bh luma bytes, row by row, then one Cb and one Cr shared by all its pixels.
    // With 2 x 2 blocks, each takes 6 bytes; pixel x = 3 of the second row lies in block 1 and
    // reads luma byte 3 and chroma bytes 4 and 5.
    const std::size_t block = std::size_t(bw * bh + 2);
    const std::uint32_t w = std::uint32_t(Bitmap.Width());
    // Convert has checked that X is below the width, so this subtraction cannot wrap. Rows past
    // the bottom are dropped by the loop condition.
    const std::uint32_t n = std::min(Pixels, w - X);
    for (int j = 0; j < bh && Y + j < Bitmap.Height(); ++j) {
        std::uint8_t* row = Bitmap.Scanline(Y + j) + 3 * std::size_t(X);
        for (std::uint32_t x = 0; x < n; ++x) {
            const std::uint8_t* b = Unit + (x / std::uint32_t(bw)) * block;
            const int i = int(x % std::uint32_t(bw));
            YccToRgb(b[j * bw + i], b[bw * bh], b[bw * bh + 1], row + 3 * std::size_t(x));
        }
    }
}

void TTiffRowConverter::Convert(const std::uint8_t* Unit, std::uint32_t Pixels, std::uint32_t X, int Y,
                                TIEBitmap& Bitmap, TIEMask* Mask)
{
    const int w = Bitmap.Width();
    // Must come before the width subtraction and the Scanline calls, which rely on a position
    // inside the bitmap.
    if (Y < 0 || Y >= Bitmap.Height() || std::int64_t(X) >= w)
        return;
    // Here Unit covers BlockHeight rows starting at Y, written as 3-byte pixels whatever the
    // target; the mask is left alone.
    if (fL.Colour == tcolYCbCrBlocks) {
        Blocks(Unit, Pixels, X, Y, Bitmap);
        return;
    }
    const std::uint32_t n = std::min<std::uint32_t>(Pixels, std::uint32_t(w) - X);
    std::uint8_t* row = Bitmap.Scanline(Y);
    // Stays null without a mask or an alpha sample, and every alpha loop below is skipped then.
    std::uint8_t* alpha = Mask && fL.AlphaSample >= 0 ? Mask->Scanline(Y) + X : nullptr;
    const int s = fL.Samples;
    const bool plain8 = fL.Bits == 8 && !fL.Float && !fL.Signed;

    switch (fTarget) {
    case ie1g:
        // The source bits are used as they are, so this needs one 1-bit sample a pixel.
        CopyBits(row, X, Unit, n, fL.Colour == tcolGreyInverted);
        return;
    case ie8g:
    case ie8p: {
        std::uint8_t* d = row + X;
        const bool invert = fL.Colour == tcolGreyInverted;
        // Takes one byte a sample straight from Unit, so samples must be 8 bits wide. Palette
        // indices pass through unmapped.
        for (std::uint32_t x = 0; x < n; ++x)
            d[x] = invert ? std::uint8_t(255 - Unit[std::size_t(x) * std::size_t(s)]) : Unit[std::size_t(x) * std::size_t(s)];
        if (alpha)
            for (std::uint32_t x = 0; x < n; ++x)
                alpha[x] = Unit[std::size_t(x) * std::size_t(s) + std::size_t(fL.AlphaSample)];
        return;
    }
    case ie16g: {
        Unpack(Unit, n);
        for (std::uint32_t x = 0; x < n; ++x) {
            std::uint32_t v = fInts[std::size_t(x) * std::size_t(s)];
            // Repeats the top 4 bits at the bottom so that 12-bit samples fill the 16-bit range:
            // 0xFFF becomes 0xFFFF and 0xABC becomes 0xABCA. It has to precede the inversion,
            // which assumes 16 bits.
            if (fL.Bits == 12)
                v = v << 4 | v >> 8;
            if (fL.Colour == tcolGreyInverted)
                v = 65535 - v;
            IEStorePixel(row, std::int64_t(X) + x, std::uint16_t(v));
        }
        if (alpha)
            for (std::uint32_t x = 0; x < n; ++x)
                alpha[x] = AlphaLevel(x);
        return;
    }
    case ie32f: {
        Unpack(Unit, n);
        for (std::uint32_t x = 0; x < n; ++x) {
            // Needs a floating-point layout, as Unpack fills fFloats for no other. Values are
            // stored without clamping.
            float v = fFloats[std::size_t(x) * std::size_t(s)];
            if (fL.Colour == tcolGreyInverted)
                v = 1 - v;
            IEStorePixel(row, std::int64_t(X) + x, v);
        }
        if (alpha)
            for (std::uint32_t x = 0; x < n; ++x)
                alpha[x] = AlphaLevel(x);
        return;
    }
    case ieCMYK: {
        Unpack(Unit, n);
        for (std::uint32_t x = 0; x < n; ++x) {
            const std::size_t at = std::size_t(x) * std::size_t(s);
            // Ink levels are inverted for TCMYK, as in ToRgb: a 16-bit 0x4000 is level 64 and is
            // stored as 191.
            const TCMYK c{std::uint8_t(255 - Level(fInts[at])), std::uint8_t(255 - Level(fInts[at + 1])),
                          std::uint8_t(255 - Level(fInts[at + 2])), std::uint8_t(255 - Level(fInts[at + 3]))};
            IEStorePixel(row, std::int64_t(X) + x, c);
        }
        if (alpha)
            for (std::uint32_t x = 0; x < n; ++x)
                alpha[x] = AlphaLevel(x);
        return;
    }
    case ie48RGB: {
        Unpack(Unit, n);
        for (std::uint32_t x = 0; x < n; ++x) {
            const std::size_t at = std::size_t(x) * std::size_t(s);
            TRGB48 c;
            // Floats are clamped and scaled to 16 bits; integers are stored unscaled, so they are
            // expected to be 16 bits wide already.
            if (fL.Float)
                c = TRGB48{FloatLevel16(fFloats[at]), FloatLevel16(fFloats[at + 1]), FloatLevel16(fFloats[at + 2])};
            else
                c = TRGB48{std::uint16_t(fInts[at]), std::uint16_t(fInts[at + 1]), std::uint16_t(fInts[at + 2])};
            IEStorePixel(row, std::int64_t(X) + x, c);
        }
        if (alpha)
            for (std::uint32_t x = 0; x < n; ++x)
                alpha[x] = AlphaLevel(x);
        return;
    }
    default:
        break;
    }

    // ie24RGB: the common layouts first.
    std::uint8_t* d = row + 3 * std::size_t(X);
    // These shortcuts skip Unpack and ToRgb and must give the same pixels as they do. Associated
    // alpha is kept out because its colours have to be divided by alpha.
    if (plain8 && !fL.Associated) {
        if (fL.Colour == tcolRGB && s == 3) {
            for (std::uint32_t x = 0; x < n; ++x, d += 3, Unit += 3) {
                d[0] = Unit[2];
                d[1] = Unit[1];
                d[2] = Unit[0];
            }
            return;
        }
        if (fL.Colour == tcolBGR && s == 3) {
            std::memcpy(d, Unit, std::size_t(n) * 3);
            return;
        }
        if (fL.Colour == tcolRGB) {
            // A separate pointer walks the pixels, because the alpha loop below still needs Unit
            // at the start of the row.
            const std::uint8_t* u = Unit;
            for (std::uint32_t x = 0; x < n; ++x, d += 3, u += s) {
                d[0] = u[2];
                d[1] = u[1];
                d[2] = u[0];
            }
            if (alpha)
                for (std::uint32_t x = 0; x < n; ++x)
                    alpha[x] = Unit[std::size_t(x) * std::size_t(s) + std::size_t(fL.AlphaSample)];
            return;
        }
        if (fL.Colour == tcolGrey || fL.Colour == tcolGreyInverted || fL.Colour == tcolPalette) {
            const std::uint8_t flip = fL.Colour == tcolGreyInverted ? 0xFF : 0;
            for (std::uint32_t x = 0; x < n; ++x, d += 3) {
                const std::uint8_t v = Unit[std::size_t(x) * std::size_t(s)];
                if (fL.Colour == tcolPalette) {
                    // No bounds check is needed: v is a byte and Palette returns at least 256
                    // entries.
                    IEStorePixel(d, 0, fPalette[v]);
                } else {
                    d[0] = d[1] = d[2] = std::uint8_t(v ^ flip);
                }
            }
            if (alpha)
                for (std::uint32_t x = 0; x < n; ++x)
                    alpha[x] = Unit[std::size_t(x) * std::size_t(s) + std::size_t(fL.AlphaSample)];
            return;
        }
    }
    // The general path for what is left, such as other depths, signed or floating-point samples,
    // CMYK, YCbCr, Lab and associated alpha.
    Unpack(Unit, n);
    ToRgb(n, d, alpha);
}
