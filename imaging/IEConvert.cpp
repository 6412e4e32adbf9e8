// Pixel-format conversion of the image buffer: the rule for every pair of
// formats, the two-colour rules (ordered matrix, average threshold, error
// diffusion), and CheckFormat. Every conversion runs row by row on row
// addresses; pairs without a rule of their own go through ie24RGB.
//
// Float pixels outside 0..1, NaN and infinities are clamped before they are
// turned into integers (a plain conversion would be undefined behaviour and
// could index outside a table).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/IEErrors.h"
#include "imaging/IEColorConv.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/IEPixelOps.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEQuantizer.h"

namespace {

// The ordered-dither matrix, indexed [x mod 8][y mod 8].
constexpr std::uint8_t kDither[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},  {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
};

// f * scale truncated, f clamped to 0..1 first (NaN counts as 0).
int floatLevel(float f, int scale)
{
    // The test is negated because a comparison with NaN is false, so NaN lands here together with
    // zero and the negatives.
    if (!(f > 0.0f))
        return 0;
    // Catches positive infinity too, so the cast below sees only products inside the range of int.
    if (f >= 1.0f)
        return scale;
    // Truncates: 0.5 gives 127 at scale 255 and 32767 at scale 65535.
    return int(f * float(scale));
}

// The weights are read from the settings once, at construction, so one conversion uses the same
// three for all its pixels even if the settings change meanwhile.
struct Grey {
    int r, g, b;
    Grey()
        : r(IEGlobalSettings().RedToGrayCoef), g(IEGlobalSettings().GreenToGrayCoef),
          b(IEGlobalSettings().BlueToGrayCoef)
    {
    }
    std::uint8_t operator()(int R, int G, int B) const
    {
        // With the default weights pure red gives 255 * 21 / 100 = 53. The weights can be set
        // freely, so their sum may pass 100; without the clamp the cast to a byte would wrap
        // round.
        return std::uint8_t(std::clamp((R * r + G * g + B * b) / 100, 0, 255));
    }
};

// Works from 8-bit channels with fixed weights in thousandths, not the ones in the settings. The
// factor 257 spreads 0..255 over 0..65535, and the largest sum, 65535 * 1000, still fits an int.
std::uint16_t l16(int r, int g, int b) { return std::uint16_t((r * 257 * 212 + g * 257 * 713 + b * 257 * 75) / 1000); }
// Also independent of the settings; pure green gives 0.7152.
float lf(int r, int g, int b) { return float((r * 0.2126 + g * 0.7152 + b * 0.0722) / 255.0); }

// The 8-bit colour of every pixel of a row, in any format: what the
// two-colour rules and the average threshold see.
void decodeRow(TIEPixelFormat pf, const std::vector<TRGB>& palette, const std::uint8_t* row, int w, TRGB* out)
{
    for (int x = 0; x < w; ++x) {
        switch (pf) {
        case ie1g: {
            std::uint8_t v = IEGetBit(row, x) ? 255 : 0;
            out[x] = TRGB{v, v, v};
            break;
        }
        // An index past the end of a short palette decodes as black instead of reading outside the
        // vector.
        case ie8p: out[x] = row[x] < palette.size() ? palette[row[x]] : TRGB{0, 0, 0}; break;
        case ie8g: out[x] = TRGB{row[x], row[x], row[x]}; break;
        case ie16g: {
            auto v = std::uint8_t(IELoadPixel<std::uint16_t>(row, x) >> 8);
            out[x] = TRGB{v, v, v};
            break;
        }
        case ie24RGB: out[x] = IELoadPixel<TRGB>(row, x); break;
        case ie32f: {
            auto v = std::uint8_t(floatLevel(IELoadPixel<float>(row, x), 255));
            out[x] = TRGB{v, v, v};
            break;
        }
        case ieCMYK: out[x] = IECMYK2RGB(IELoadPixel<TCMYK>(row, x)); break;
        case ie48RGB: {
            TRGB48 c = IELoadPixel<TRGB48>(row, x);
            // TRGB is filled blue first, here and in the other braces that name the channels.
            out[x] = TRGB{std::uint8_t(c.b >> 8), std::uint8_t(c.g >> 8), std::uint8_t(c.r >> 8)};
            break;
        }
        case ieCIELab: out[x] = IECIELab2RGB(IELoadPixel<TCIELab>(row, x)); break;
        case ie32RGB: {
            const std::uint8_t* p = row + std::int64_t(x) * 4;
            // The first three bytes already lie in TRGB order; the fourth has no say in the
            // two-colour rules.
            out[x] = TRGB{p[0], p[1], p[2]};
            break;
        }
        case ieNull: out[x] = TRGB{0, 0, 0}; break;
        }
    }
}

// Which pairs have no rule of their own and go through ie24RGB.
bool viaRGB24(TIEPixelFormat s, TIEPixelFormat t)
{
    // A true result makes CopyAndConvertFormat turn the source into ie24RGB first: ie16g to ieCMYK
    // runs as ie16g, ie24RGB, ieCMYK. No pair with ie24RGB as its target may return true, or that
    // first step would call for itself again. Targets of ie1g are taken out before this is asked.
    switch (s) {
    case ie1g:
    case ie8p:
    case ie8g:
    case ie16g:
    case ie32f: return t == ieCMYK || t == ieCIELab;
    case ie48RGB: return t == ie8p || t == ieCMYK || t == ieCIELab;
    case ieCMYK:
    case ieCIELab: return t != ie24RGB && t != ie32RGB;
    case ie32RGB: return t != ie24RGB;
    default: return false;
    }
}

// The grey window: levels at or below black give 0, above white 255, the
// rest are stretched between.
std::uint8_t window(double level, double black, double white)
{
    // Black is tested first, so equal limits never reach the division: a level is then either at
    // or below black, or above white.
    if (level <= black)
        return 0;
    if (level > white)
        return 255;
    // Here black < level <= white, so the divisor is positive. With black 50, white 150 and level
    // 100 the result is floor(0.5 * 255 + 0.5) = 128.
    return std::uint8_t(std::clamp(std::floor((level - black) / (white - black) * 255.0 + 0.5), 0.0, 255.0));
}

// 24-byte patterns of eight black or white RGB pixels, one per source byte.
struct BitExpansion {
    std::uint8_t pattern[256][24];
    // The highest bit is the leftmost pixel: 0xA0 gives white, black, white and then five black
    // pixels.
    BitExpansion()
    {
        for (int v = 0; v < 256; ++v)
            for (int bit = 0; bit < 8; ++bit)
                std::memset(pattern[v] + bit * 3, (v & (0x80 >> bit)) ? 255 : 0, 3);
    }
};

// The table is built at the first call and shared by later conversions; initialising a local
// static is thread-safe in C++.
const BitExpansion& bitExpansion()
{
    static const BitExpansion table;
    return table;
}

} // namespace

// Replaces the storage with one in the new format and converts into it from the old. An image held
// in a bitmap is first moved to memory and sent through this method a second time.
void TIEBitmap::SetPixelFormat(TIEPixelFormat Value)
{
    // An out-of-range value and the present format are both ignored without a sign to the caller.
    if (Value >= IEPixelFormatCount || Value == PixelFormat())
        return;
    // There are no pixels to convert, so noting the format is enough.
    if (!HasStorage() || IsEmpty()) {
        fPixelFormat = Value;
        return;
    }
    if (fLocation == ieTBitmap) {
        // The conversion runs in memory, then the result goes back into a
        // bitmap when the location can hold the new format (into the
        // caller's own bitmap when it is wrapped).
        TBitmap* wrapped = fEncapsulatedFromTBitmap ? fBitmap : nullptr;
        // For other targets, such as ie16g or ieCMYK, the image stays in memory and nothing is
        // written back.
        const bool holdable = Value == ie1g || Value == ie8p || Value == ie8g || Value == ie24RGB || Value == ie32RGB;
        SetLocation(ieMemory);
        if (fLocation == ieTBitmap) {
            // No memory for the conversion: as when the new format's
            // storage cannot be had, the buffer is left empty.
            FreeImage(true);
            Changed();
            return;
        }
        // The location is no longer ieTBitmap, so this call takes the ordinary path below and the
        // recursion ends there.
        SetPixelFormat(Value);
        if (holdable) {
            if (wrapped)
                StoreIntoBitmap(wrapped, Value);
            else
                SetLocation(ieTBitmap);
        }
        return;
    }
    // Only ie32RGB has a fourth byte that can carry alpha, so any other target asks for a separate
    // channel, and does so before the pixels are moved away.
    if (Value != ie32RGB)
        SetAlphaLocation(iaAlphaChannel);
    // The old image moves aside; this buffer keeps its attributes (dither
    // method, grey window, events) and its alpha channel, which the
    // conversion does not touch, and gets storage in the new format. A
    // conversion that fails on the way (a temporary file that cannot be
    // read or written) puts the old image back.
    TIEBitmap old;
    old.SwapStorage(*this);
    std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);
    // Kept for the handler below, which has to restore it along with the storage.
    const bool full = fFull;
    old.fAlphaLocation = fAlphaLocation;
    old.fPaletteUsed = fPaletteUsed;
    // Origin, alignment and location follow the old image. The conversion loops use one row number
    // for both source and target, so the two must agree on their row order.
    fOrigin = old.fOrigin;
    fBitAlignment = old.fBitAlignment;
    fLocation = old.fLocation;
    fFullReallocate = true;
    // A refused allocation is not an exception: nothing is put back, and the old pixels and the
    // alpha channel are released on return.
    if (!Allocate(old.fWidth, old.fHeight, Value))
        return;
    try {
        CopyAndConvertFormat(old);
        // Inside the try block because pending rows may still have to be written, and a failure
        // there must bring the old image back as well.
        FlushRows();
    } catch (...) {
        // The half-converted storage has to go before the swap; freed afterwards, it would be the
        // old image that is lost.
        FreeImage(true);
        SwapStorage(old);
        fAlphaChannel = std::move(alpha);
        fFull = full;
        throw;
    }
    // A conversion that could not get its intermediate storage left this
    // buffer empty, and the alpha channel goes with the image.
    if (!IsEmpty())
        fAlphaChannel = std::move(alpha);
}

// Expects this buffer to be allocated already, in the target format and at the size of Source.
// Source is not preserved: it may be turned into ie24RGB on the way, so a caller must be able to
// give it up.
void TIEBitmap::CopyAndConvertFormat(TIEBitmap& Source)
{
    // A mismatch in size or an empty side returns quietly with the pixels untouched. The rules
    // further down rely on this: they divide by width and height and index both buffers with the
    // same coordinates.
    if (&Source == this || Source.Width() != Width() || Source.Height() != Height() || IsEmpty() ||
        Source.IsEmpty())
        return;
    const TIEPixelFormat s = Source.PixelFormat(), t = PixelFormat();
    // Leaves an empty buffer rather than a partly converted one; SetPixelFormat recognises the
    // failure by IsEmpty.
    auto fail = [&] {
        FreeImage(true);
        Changed();
    };
    if (s == t) {
        CopyRowsFrom(Source);
        Source.CopyPaletteTo(*this);
    } else if (t == ie1g) {
        // Chosen before viaRGB24 is asked, since the two-colour rules decode any source format
        // themselves and need no intermediate image.
        ConvertToBlackWhite(Source);
    } else {
        if (viaRGB24(s, t)) {
            // Converts Source in place, through its own SetPixelFormat. Both the format and the
            // emptiness are checked after it, because running out of memory is reported that way
            // and not by an exception.
            Source.SetPixelFormat(ie24RGB);
            if (Source.PixelFormat() != ie24RGB || Source.IsEmpty())
                return fail();
        }
        // The format is read again instead of using s, which may be out of date: ieCMYK to ie8p
        // arrives here as ie24RGB and is quantized. Grey and 1-bit sources need no quantizer and
        // go to ConvertRows with a fixed palette.
        if (Source.PixelFormat() == ie24RGB && t == ie8p)
            QuantizeFrom(Source);
        else
            ConvertRows(Source);
    }
    // A buffer that is itself an alpha channel carries none of its own.
    if (!fIsAlpha) {
        if (TIEBitmap* sa = Source.FittedAlpha()) {
            fAlphaChannel = CopyAlphaFrom(*sa);
            if (!fAlphaChannel)
                return fail();
        }
    }
    // Has to wait until one of the branches above has filled the palette.
    if (t == ie8p)
        PushPaletteToBitmap();
    Changed();
}

void TIEBitmap::QuantizeFrom(TIEBitmap& Source)
{
    // Sized before its data pointer goes to the quantizer, so every byte index has an entry even
    // when fewer colours are asked for; entries left unset stay black.
    fRGBPalette.assign(256, TRGB{0, 0, 0});
    // A count of 0 becomes 1 and 300 becomes 256, the most an 8-bit index can address.
    int colours = std::clamp(fPaletteUsed, 1, 256);
    TIEQuantizer q(Source, fRGBPalette.data(), colours);
    for (int k = 0; k < fHeight; ++k) {
        int y = StorageRow(k);
        const std::uint8_t* src = Source.GetRow(y);
        std::uint8_t* dst = Scanline(y);
        for (int x = 0; x < fWidth; ++x)
            dst[x] = std::uint8_t(std::clamp(q.RGBIndex(IELoadPixel<TRGB>(src, x)), 0, 255));
        Source.FreeRow(y);
    }
}

// The outer switch picks the source format, the inner one the target. A pair without a case writes
// nothing to its row, so CopyAndConvertFormat must have diverted such pairs beforehand.
void TIEBitmap::ConvertRows(TIEBitmap& Source)
{
    const TIEPixelFormat s = Source.PixelFormat(), t = PixelFormat();
    const int w = fWidth;
    const Grey g8;
    const std::vector<TRGB>& pal = Source.fRGBPalette;
    auto palEntry = [&pal](std::uint8_t i) { return i < pal.size() ? pal[i] : TRGB{0, 0, 0}; };
    // Equal limits mean that no grey window is set. The limits are copied to locals, so the reset
    // at the end cannot disturb a running loop.
    const bool windowed = fWhiteValue != fBlackValue;
    const double black = fBlackValue, white = fWhiteValue;

    if (t == ie8p) {
        // Every source that reaches here is grey or 1-bit: the palette is
        // fixed and the index is the level.
        fRGBPalette = IEGreyRampPalette();
        if (s == ie1g) {
            // The pixels will hold only 0 and 1, so white must sit at entry 1; in a grey ramp that
            // entry would be almost black.
            fRGBPalette.assign(256, TRGB{0, 0, 0});
            fRGBPalette[1] = TRGB{255, 255, 255};
        }
    }

    for (int k = 0; k < fHeight; ++k) {
        const int y = StorageRow(k);
        // Each row taken here is given back by FreeRow at the foot of the loop, so the cases must
        // leave with break, never with return.
        const std::uint8_t* src = Source.GetRow(y);
        std::uint8_t* dst = Scanline(y);
        switch (s) {
        case ie1g:
            if (t == ie24RGB) {
                const BitExpansion& e = bitExpansion();
                int x = 0;
                // Only whole groups of eight are copied, since a full pattern at the end would
                // write past the row. A width of 20 takes two patterns and leaves four pixels to
                // the loop below.
                for (; x + 8 <= w; x += 8)
                    std::memcpy(dst + std::int64_t(x) * 3, e.pattern[src[x >> 3]], 24);
                for (; x < w; ++x)
                    std::memset(dst + std::int64_t(x) * 3, IEGetBit(src, x) ? 255 : 0, 3);
                break;
            }
            for (int x = 0; x < w; ++x) {
                bool b = IEGetBit(src, x);
                switch (t) {
                // An index into the two-entry palette set above, not a grey level.
                case ie8p: dst[x] = b ? 1 : 0; break;
                case ie8g: dst[x] = b ? 255 : 0; break;
                case ie16g: IEStorePixel<std::uint16_t>(dst, x, b ? 65535 : 0); break;
                case ie32f: IEStorePixel<float>(dst, x, b ? 1.0f : 0.0f); break;
                case ie48RGB: {
                    std::uint16_t v = b ? 65535 : 0;
                    IEStorePixel(dst, x, TRGB48{v, v, v});
                    break;
                }
                case ie32RGB: {
                    std::uint8_t v = b ? 255 : 0;
                    IEStorePixel(dst, x, TRGBA{v, v, v, 255});
                    break;
                }
                default: break;
                }
            }
            break;
        case ie8p:
            for (int x = 0; x < w; ++x) {
                // Goes through palEntry, so a stray index becomes black, as in decodeRow.
                TRGB c = palEntry(src[x]);
                switch (t) {
                case ie8g: dst[x] = g8(c.r, c.g, c.b); break;
                case ie16g: IEStorePixel(dst, x, l16(c.r, c.g, c.b)); break;
                case ie32f: IEStorePixel(dst, x, lf(c.r, c.g, c.b)); break;
                case ie24RGB: IEStorePixel(dst, x, c); break;
                case ie48RGB:
                    IEStorePixel(dst, x,
                          TRGB48{std::uint16_t(c.r * 257), std::uint16_t(c.g * 257), std::uint16_t(c.b * 257)});
                    break;
                case ie32RGB: IEStorePixel(dst, x, TRGBA{c.b, c.g, c.r, 255}); break;
                default: break;
                }
            }
            break;
        case ie8g:
            if (t == ie8p) {
                // With the ramp palette index and level are the same number, so the row can be
                // copied as it is.
                std::memcpy(dst, src, std::size_t(w));
                break;
            }
            for (int x = 0; x < w; ++x) {
                std::uint8_t v = src[x];
                switch (t) {
                case ie16g: IEStorePixel<std::uint16_t>(dst, x, std::uint16_t(v * 257)); break;
                case ie32f: IEStorePixel<float>(dst, x, float(v / 255.0)); break;
                case ie48RGB: {
                    auto w16 = std::uint16_t(v * 257);
                    IEStorePixel(dst, x, TRGB48{w16, w16, w16});
                    break;
                }
                case ie32RGB: IEStorePixel(dst, x, TRGBA{v, v, v, 255}); break;
                case ie24RGB: {
                    // The window applies only on the way to ie24RGB; the other targets keep the
                    // full range of levels.
                    std::uint8_t o = windowed ? window(v, black, white) : v;
                    IEStorePixel(dst, x, TRGB{o, o, o});
                    break;
                }
                default: break;
                }
            }
            break;
        case ie16g:
            for (int x = 0; x < w; ++x) {
                std::uint16_t v = IELoadPixel<std::uint16_t>(src, x);
                // Drops the low byte without rounding, the same reduction that decodeRow makes.
                auto hi = std::uint8_t(v >> 8);
                switch (t) {
                case ie8p:
                case ie8g: dst[x] = hi; break;
                case ie32f: IEStorePixel<float>(dst, x, float(v / 65535.0)); break;
                case ie48RGB: IEStorePixel(dst, x, TRGB48{v, v, v}); break;
                case ie32RGB: IEStorePixel(dst, x, TRGBA{hi, hi, hi, 255}); break;
                case ie24RGB: {
                    // The limits are in 16-bit units here and act on the whole value. A window of
                    // 1000 to 3000 turns level 2000 into 128, where the high byte alone would give
                    // 7.
                    std::uint8_t o = windowed ? window(v, black, white) : hi;
                    IEStorePixel(dst, x, TRGB{o, o, o});
                    break;
                }
                default: break;
                }
            }
            break;
        case ie24RGB:
            for (int x = 0; x < w; ++x) {
                TRGB c = IELoadPixel<TRGB>(src, x);
                switch (t) {
                case ie8g: dst[x] = g8(c.r, c.g, c.b); break;
                case ie16g: IEStorePixel(dst, x, l16(c.r, c.g, c.b)); break;
                case ie32f: IEStorePixel(dst, x, lf(c.r, c.g, c.b)); break;
                // Also the second step for grey, palette, ie48RGB and ie32RGB sources bound for
                // ieCMYK; ieCIELab below serves them likewise.
                case ieCMYK: IEStorePixel(dst, x, IERGB2CMYK(c)); break;
                case ieCIELab: IEStorePixel(dst, x, IERGB2CIELab(c)); break;
                case ie48RGB:
                    IEStorePixel(dst, x,
                          TRGB48{std::uint16_t(c.r * 257), std::uint16_t(c.g * 257), std::uint16_t(c.b * 257)});
                    break;
                case ie32RGB: IEStorePixel(dst, x, TRGBA{c.b, c.g, c.r, 255}); break;
                default: break;
                }
            }
            break;
        case ie32f:
            for (int x = 0; x < w; ++x) {
                float f = IELoadPixel<float>(src, x);
                auto v8 = std::uint8_t(floatLevel(f, 255));
                // Scaled from the float itself and not from v8, so 16-bit targets keep their finer
                // steps.
                auto v16 = std::uint16_t(floatLevel(f, 65535));
                switch (t) {
                case ie8p:
                case ie8g: dst[x] = v8; break;
                case ie16g: IEStorePixel(dst, x, v16); break;
                case ie24RGB: IEStorePixel(dst, x, TRGB{v8, v8, v8}); break;
                case ie48RGB: IEStorePixel(dst, x, TRGB48{v16, v16, v16}); break;
                case ie32RGB: IEStorePixel(dst, x, TRGBA{v8, v8, v8, 255}); break;
                default: break;
                }
            }
            break;
        case ieCMYK:
        case ieCIELab:
            // Only ie24RGB and ie32RGB are made directly from these two.
            for (int x = 0; x < w; ++x) {
                TRGB c = s == ieCMYK ? IECMYK2RGB(IELoadPixel<TCMYK>(src, x))
                                     : IECIELab2RGB(IELoadPixel<TCIELab>(src, x));
                if (t == ie24RGB)
                    IEStorePixel(dst, x, c);
                else
                    IEStorePixel(dst, x, TRGBA{c.b, c.g, c.r, 255});
            }
            break;
        case ie48RGB:
            for (int x = 0; x < w; ++x) {
                TRGB48 c = IELoadPixel<TRGB48>(src, x);
                auto r8 = std::uint8_t(c.r >> 8), gg8 = std::uint8_t(c.g >> 8), b8 = std::uint8_t(c.b >> 8);
                switch (t) {
                case ie8g: dst[x] = g8(r8, gg8, b8); break;
                case ie16g:
                    // Uses all 16 bits of each channel, while the ie8g case works on the high
                    // bytes. The largest sum, 65535 * 1000, fits an int.
                    IEStorePixel(dst, x, std::uint16_t((c.r * 212 + c.g * 713 + c.b * 75) / 1000));
                    break;
                case ie32f:
                    IEStorePixel(dst, x,
                          float((c.r / 256.0 * 0.2126 + c.g / 256.0 * 0.7152 + c.b / 256.0 * 0.0722) / 255.0));
                    break;
                case ie24RGB: IEStorePixel(dst, x, TRGB{b8, gg8, r8}); break;
                case ie32RGB: IEStorePixel(dst, x, TRGBA{b8, gg8, r8, 255}); break;
                default: break;
                }
            }
            break;
        case ie32RGB:
            // Needs no switch on the target: viaRGB24 sends every other one through ie24RGB, and
            // ie1g is handled elsewhere. The colour bytes are in the same order on both sides, so
            // three of every four are copied.
            for (int x = 0; x < w; ++x)
                std::memcpy(dst + std::int64_t(x) * 3, src + std::int64_t(x) * 4, 3);
            break;
        case ieNull: break;
        }
        Source.FreeRow(y);
    }
    // The window is now part of the pixels. Setting both limits equal switches it off, so it is
    // not applied a second time.
    if (windowed && (s == ie8g || s == ie16g) && t == ie24RGB)
        fBlackValue = fWhiteValue = 0;
}

// Decodes each row to 8-bit colours, takes the grey level and sets one bit per pixel. The dither
// method picks the rule, and any value other than ieOrdered and ieDithering falls through to the
// average threshold.
void TIEBitmap::ConvertToBlackWhite(TIEBitmap& Source)
{
    const int w = fWidth, h = fHeight;
    const Grey g8;
    const TIEPixelFormat s = Source.PixelFormat();
    std::vector<TRGB> colours(static_cast<std::size_t>(w));
    // The source row can be released straight after decoding because colours holds its own copy;
    // the next call overwrites it.
    auto decoded = [&](int y) {
        const std::uint8_t* row = Source.GetRow(y);
        decodeRow(s, Source.fRGBPalette, row, w, colours.data());
        Source.FreeRow(y);
    };

    if (fDefaultDitherMethod == ieOrdered) {
        for (int k = 0; k < h; ++k) {
            int y = StorageRow(k);
            decoded(y);
            std::uint8_t* dst = Scanline(y);
            for (int x = 0; x < w; ++x) {
                const TRGB& c = colours[std::size_t(x)];
                // Dividing by 4 brings the level to 0..63, the range of the matrix. Level 128
                // gives 32, which exceeds the 32 cells holding 0 to 31, so half of each 8 by 8
                // tile turns white.
                IESetBit(dst, x, g8(c.r, c.g, c.b) / 4 > kDither[x & 7][y & 7]);
            }
        }
        return;
    }
    if (fDefaultDitherMethod == ieDithering) {
        // Floyd-Steinberg error diffusion to black and white on the grey
        // level, rows top to bottom: the error of each pixel goes 7/16 to
        // the right, 3/16 below-left, 5/16 below and 1/16 below-right.
        std::vector<int> cur(std::size_t(w) + 2, 0), next(std::size_t(w) + 2, 0);
        // Runs over y directly and not through StorageRow, since each row needs the errors left by
        // the one before it.
        for (int y = 0; y < h; ++y) {
            decoded(y);
            std::uint8_t* dst = Scanline(y);
            std::fill(next.begin(), next.end(), 0);
            for (int x = 0; x < w; ++x) {
                const TRGB& c = colours[std::size_t(x)];
                // Errors are stored as sixteenths and divided only when read, so small shares can
                // add up first. Pixel x has its cell at x + 1; the spare cell at each end takes
                // what falls outside the row, without bounds tests.
                int level = g8(c.r, c.g, c.b) + cur[std::size_t(x) + 1] / 16;
                bool white = level >= 128;
                IESetBit(dst, x, white);
                // Level 100 turns black with error 100: the right neighbour gets 700 sixteenths,
                // which adds 43. Level 200 turns white with error -55 and darkens its neighbours.
                int err = level - (white ? 255 : 0);
                cur[std::size_t(x) + 2] += err * 7;
                next[std::size_t(x)] += err * 3;
                next[std::size_t(x) + 1] += err * 5;
                next[std::size_t(x) + 2] += err;
            }
            // The errors for the row below become the current ones; the used-up array is cleared
            // at the top of the next pass.
            cur.swap(next);
        }
        return;
    }
    // Threshold: the grey level of the average colour. Each row's channel
    // sums are divided by the width, the row averages summed and divided by
    // the height.
    std::int64_t sum[3] = {0, 0, 0};
    // The average must be known before any pixel is decided, so this rule reads and decodes the
    // source twice.
    for (int y = 0; y < h; ++y) {
        decoded(y);
        std::int64_t row[3] = {0, 0, 0};
        for (const TRGB& c : colours) {
            row[0] += c.r;
            row[1] += c.g;
            row[2] += c.b;
        }
        // Integer division drops the fraction of each row: a sum of 100 over 3 pixels counts as
        // 33.
        for (int i = 0; i < 3; ++i)
            sum[i] += row[i] / w;
    }
    const int t = g8(int(sum[0] / h), int(sum[1] / h), int(sum[2] / h));
    for (int k = 0; k < h; ++k) {
        int y = StorageRow(k);
        decoded(y);
        std::uint8_t* dst = Scanline(y);
        for (int x = 0; x < w; ++x) {
            const TRGB& c = colours[std::size_t(x)];
            // A pixel exactly at the threshold turns white: with t at 100, level 100 is white and
            // 99 black.
            IESetBit(dst, x, g8(c.r, c.g, c.b) >= t);
        }
    }
}

void TIEBitmap::StoreIntoBitmap(TBitmap* bmp, TIEPixelFormat pf)
{
    // Rewrites the caller's bitmap with this (memory) image and wraps it
    // again, so that the caller sees the converted pixels in its bitmap.
    bmp->SetSize(0, 0);
    // Set while the bitmap has no size, so there are no old pixels to carry over into the new
    // format.
    bmp->SetPixelFormat(IEPixelFormatToTBitmap(pf));
    // On failure the converted image stays in this memory buffer and the bitmap is not wrapped.
    if (!bmp->SetSize(fWidth, fHeight))
        return;
    if (pf == ie8g)
        bmp->SetColorTable(IEGreyRampPalette());
    else if (pf == ie8p || pf == ie1g)
        bmp->SetColorTable(pf == ie1g ? std::vector<TRGB>{TRGB{0, 0, 0}, TRGB{255, 255, 255}} : fRGBPalette);
    // The two row lengths may differ in padding, so only the shorter one is copied.
    std::size_t bytes = std::size_t(std::min(fRowLen, bmp->RowLen()));
    for (int y = 0; y < fHeight; ++y) {
        std::int64_t r = fOrigin == ieboTOPLEFT ? std::int64_t(fHeight) - 1 - y : y;
        std::memcpy(bmp->ScanLine(int(r)), Scanline(y), bytes);
    }
    // Channel and palette are set aside while the buffer is attached to the bitmap, then put back.
    std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);
    std::vector<TRGB> palette = fRGBPalette;
    EncapsulateTBitmap(bmp, false);
    // Both are 8-bit formats, so the exact one is stated again from pf after wrapping.
    if (pf == ie8g || pf == ie8p)
        fPixelFormat = pf;
    fRGBPalette = palette;
    fAlphaChannel = std::move(alpha);
}

// Returns true when the format is already allowed or an allowed one was found to convert to.
// Without AutoConvert the image is never altered.
bool TIEBitmap::CheckFormat(TIEPixelFormats AllowedFormats, bool AutoConvert)
{
    // An empty set places no restriction.
    if (AllowedFormats.Empty())
        return true;
    const TIEPixelFormat current = PixelFormat();
    if (AllowedFormats.Contains(current))
        return true;
    if (!AutoConvert)
        return false;
    // Indexed by the current format, so the rows must stay in the order of the enumeration. Within
    // a row the first allowed entry wins.
    static const std::vector<TIEPixelFormat> kPreferences[IEPixelFormatCount] = {
        {},
        {ie8g, ie16g, ie32f, ie24RGB},
        {ie24RGB, ieCMYK, ie48RGB, ieCIELab},
        {ie16g, ie32f, ie24RGB, ieCMYK, ie48RGB},
        {ie32f, ie8g, ie48RGB, ie24RGB, ieCMYK},
        {ieCMYK, ieCIELab, ie48RGB, ie8p, ie16g, ie8g},
        {ie16g, ie8g, ie24RGB, ie48RGB, ieCIELab},
        {ie24RGB, ie48RGB, ieCIELab, ie8g},
        {ie24RGB, ieCMYK, ieCIELab, ie16g},
        {ie24RGB, ieCMYK, ie48RGB, ie8g},
        {ie24RGB, ieCMYK, ie48RGB, ie8g},
    };
    for (TIEPixelFormat alt : kPreferences[current])
        if (AllowedFormats.Contains(alt)) {
            SetPixelFormat(alt);
            return true;
        }
    // When none of the preferred formats is allowed, takes the highest-numbered one that is.
    for (int pf = ie32RGB; pf >= ie1g; --pf)
        if (AllowedFormats.Contains(TIEPixelFormat(pf))) {
            SetPixelFormat(TIEPixelFormat(pf));
            return true;
        }
    return false;
}
