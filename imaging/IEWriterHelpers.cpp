/*
 * Gives image writers the pixels they store: a 24-bit copy, with alpha merged onto a background if
 * wanted, or a 1-bit image with its two colours. Alpha is looked up by one rule, which puts the
 * fourth bytes of an ie32RGB buffer before a separate channel. Merging starts from the 24-bit copy
 * and reads the alpha from the source again, as the copy drops it. The 1-bit reduction counts
 * colours first, and the count decides between an exact mapping and a format conversion. Source
 * and destination must be different buffers, because allocating the destination frees its pixels.
 */
#include "imaging/IEWriterHelpers.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "imaging/IEColorConv.h"
#include "imaging/IEPixelOps.h"
#include "imaging/TIEBitmap.h"

TIEBitmap* IEWritableAlpha(const TIEBitmap& Bitmap)
{
    TIEBitmap* a = Bitmap.AlphaChannelOpt();
    // Readers step through the channel one byte per pixel, so a channel in another format is
    // refused as well.
    if (!a || a->Width() != Bitmap.Width() || a->Height() != Bitmap.Height() || a->PixelFormat() != ie8g)
        return nullptr;
    return a;
}

bool IEHasWritableAlpha(const TIEBitmap& Bitmap)
{
    if (Bitmap.IsEmpty())
        return false;
    // Tested in the same order as in IEWritableAlphaRow, so both answer from the same alpha. The
    // values are not looked at: fully opaque alpha also counts.
    if (Bitmap.PixelFormat() == ie32RGB && Bitmap.AlphaLocation() == iaRGBA)
        return true;
    return IEWritableAlpha(Bitmap) != nullptr;
}

const std::uint8_t* IEWritableAlphaRow(const TIEBitmap& Bitmap, int y, std::ptrdiff_t& Step)
{
    if (Bitmap.PixelFormat() == ie32RGB && Bitmap.AlphaLocation() == iaRGBA) {
        Step = 4;
        return Bitmap.Scanline(y) + 3;
    }
    // Step is set even when the answer is nullptr.
    Step = 1;
    const TIEBitmap* a = IEWritableAlpha(Bitmap);
    return a ? a->Scanline(y) : nullptr;
}

void IEMergeRowOntoBackground(std::uint8_t* Pixels, const std::uint8_t* Alpha, std::ptrdiff_t AlphaStep, int Count,
                              TRGB Background)
{
    // Blue first, to match the byte order of the pixels.
    const int bg[3] = {Background.b, Background.g, Background.r};
    for (int x = 0; x < Count; ++x) {
        const int a = Alpha[std::ptrdiff_t(x) * AlphaStep];
        // Opaque pixels would come out unchanged anyway: (p * 255 + 127) / 255 is p.
        if (a == 255)
            continue;
        std::uint8_t* p = Pixels + std::ptrdiff_t(x) * 3;
        // Adding 127 rounds to nearest: p = 100 with a = 128 on a background of 255 gives (12800 +
        // 32385 + 127) / 255 = 177.
        for (int c = 0; c < 3; ++c)
            p[c] = std::uint8_t((p[c] * a + bg[c] * (255 - a) + 127) / 255);
    }
}

bool IECopyAs24(TIEBitmap& Source, TIEBitmap& Dest)
{
    const int w = Source.Width(), h = Source.Height();
    if (Source.IsEmpty() || !Dest.Allocate(w, h, ie24RGB)) {
        Dest.FreeImage(true);
        return false;
    }
    const TIEPixelFormat pf = Source.PixelFormat();
    if (pf == ie24RGB || pf == ie32RGB) {
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* s = Source.Scanline(y);
            std::uint8_t* d = Dest.Scanline(y);
            if (pf == ie24RGB) {
                std::memcpy(d, s, std::size_t(w) * 3);
            } else {
                // The colour bytes come first in both formats; the fourth is dropped.
                for (int x = 0; x < w; ++x)
                    std::memcpy(d + std::ptrdiff_t(x) * 3, s + std::ptrdiff_t(x) * 4, 3);
            }
        }
    } else {
        // The conversion to ie24RGB reads Source without changing it; the
        // alpha channel it copies along is not wanted here.
        Dest.CopyAndConvertFormat(Source);
        Dest.RemoveAlphaChannel();
        // A failed conversion is recognised by the size or format it leaves.
        if (Dest.Width() != w || Dest.Height() != h || Dest.PixelFormat() != ie24RGB) {
            Dest.FreeImage(true);
            return false;
        }
    }
    return true;
}

bool IECopyMergedOntoBackground(TIEBitmap& Source, TIEBitmap& Dest, TRGB Background)
{
    if (!IECopyAs24(Source, Dest))
        return false;
    if (!IEHasWritableAlpha(Source))
        return true;
    const int w = Source.Width(), h = Source.Height();
    for (int y = 0; y < h; ++y) {
        std::ptrdiff_t step = 1;
        std::uint8_t* d = Dest.Scanline(y);
        if (const std::uint8_t* a = IEWritableAlphaRow(Source, y, step))
            IEMergeRowOntoBackground(d, a, step, w, Background);
    }
    return true;
}

namespace {

// Reads the rows of the formats whose colours can be told exactly and
// cheaply, one row at a time, as 24-bit colours.
class TColorRows {
public:
    explicit TColorRows(const TIEBitmap& Source) : fSource(Source), fFormat(Source.PixelFormat())
    {
        if (fFormat == ie8p) {
            for (int i = 0; i < 256; ++i)
                fPalette[i] = Source.Palette(i);
        }
    }
    // Check this before building a reader: At treats any format it does not name as 1-bit.
    static bool Handles(TIEPixelFormat pf)
    {
        return pf == ie24RGB || pf == ie32RGB || pf == ie8p || pf == ie8g || pf == ie1g;
    }
    // Pixel x of the row last fetched.
    TRGB At(const std::uint8_t* row, int x) const
    {
        switch (fFormat) {
        case ie24RGB: return IELoadPixel<TRGB>(row, x);
        case ie32RGB: {
            const std::uint8_t* p = row + std::ptrdiff_t(x) * 4;
            return TRGB{p[0], p[1], p[2]};
        }
        case ie8p: return fPalette[row[x]];
        case ie8g: return TRGB{row[x], row[x], row[x]};
        default: {
            const std::uint8_t v = IEGetBit(row, x) ? 255 : 0;
            return TRGB{v, v, v};
        }
        }
    }
    // In a file-backed source the address lasts only until the next row is requested, so fetch a
    // row, use it, then go on.
    const std::uint8_t* Row(int y) const { return fSource.Scanline(y); }

private:
    const TIEBitmap& fSource;
    TIEPixelFormat fFormat;
    TRGB fPalette[256] = {};
};

} // namespace

int IECountTwoColors(const TIEBitmap& Source, TRGB (&Colors)[2])
{
    if (Source.IsEmpty())
        return 0;
    if (!TColorRows::Handles(Source.PixelFormat()))
        return 3;
    const TColorRows rows(Source);
    const int w = Source.Width(), h = Source.Height();
    int found = 0;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = rows.Row(y);
        for (int x = 0; x < w; ++x) {
            const TRGB c = rows.At(row, x);
            // Entries are compared only once filled. Black, white, black, red stops at red and
            // answers 3 with black and white in Colors.
            if (found > 0 && c == Colors[0])
                continue;
            if (found > 1 && c == Colors[1])
                continue;
            if (found == 2)
                return 3;
            Colors[found++] = c;
        }
    }
    return found;
}

bool IEReduceToBilevel(TIEBitmap& Source, TIEBitmap& Dest, TRGB (&Palette)[2])
{
    if (!Source.IsEmpty() && !TColorRows::Handles(Source.PixelFormat())) {
        // Colours in other formats are told from an ie24RGB copy.
        TIEBitmap rgb;
        if (!IECopyAs24(Source, rgb)) {
            Dest.FreeImage(true);
            return false;
        }
        // Recurses just once, as ie24RGB is a format Handles accepts.
        return IEReduceToBilevel(rgb, Dest, Palette);
    }
    const int w = Source.Width(), h = Source.Height();
    TRGB c[2] = {};
    const int found = IECountTwoColors(Source, c);
    if (found == 0 || !Dest.Allocate(w, h, ie1g)) {
        Dest.FreeImage(true);
        return false;
    }
    if (found > 2) {
        Palette[0] = TRGB{0, 0, 0};
        Palette[1] = TRGB{255, 255, 255};
        Dest.CopyAndConvertFormat(Source);
        Dest.RemoveAlphaChannel();
        return Dest.Width() == w && Dest.Height() == h;
    }
    if (found == 1)
        c[1] = c[0];
    else if (IEGrayLevel(c[1]) < IEGrayLevel(c[0]))
        std::swap(c[0], c[1]);
    Palette[0] = c[0];
    Palette[1] = c[1];
    const TColorRows rows(Source);
    const std::int64_t rowBytes = Dest.RowLen();
    for (int y = 0; y < h; ++y) {
        std::uint8_t* d = Dest.Scanline(y);
        // Clears pixels and padding, which may hold old content after Allocate, so that the loop
        // below only has to set bits.
        std::memset(d, 0, std::size_t(rowBytes));
        if (found == 1)
            continue;
        const std::uint8_t* s = rows.Row(y);
        // The count proved there are just two colours, so whatever differs from c[0] is c[1].
        // Pixel 10, for example, sets mask 0x20 in byte 1.
        for (int x = 0; x < w; ++x)
            if (!(rows.At(s, x) == c[0]))
                d[x >> 3] |= std::uint8_t(0x80u >> (x & 7));
    }
    return true;
}
