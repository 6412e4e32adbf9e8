// The pieces both icon writers share: see IcoWriter.h.
//
// A bitmap image of an icon is drawn by two masks: where a bit of the AND
// mask is set the screen shows through, XORed with the colour bits. A
// transparent pixel therefore needs black colour bits as well as its mask
// bit, or a system that draws icons that way shows it inverted; the writer
// makes them black at 1, 4, 8 and 24 bits. At 32 bits the alpha decides and
// the colours stay as they are.

#include "codecs/ico/IcoWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/IEByteReader.h"
#include "imaging/IEColorConv.h"
#include "imaging/IEPixelOps.h"
#include "imaging/IEWriterHelpers.h"
#include "imaging/TIEQuantizer.h"

// --- the sink ----------------------------------------------------------------------------

TIcoSink::TIcoSink(TStream& Stream) : fStream(Stream), fStart(Stream.Position()), fFlushedTo(fStart)
{
    fBlock.reserve(BlockSize);
}

// Gathers small pieces into blocks for the stream. The first error sticks: later calls return at
// once, so callers may put several pieces and look at the status afterwards.
void TIcoSink::Put(const void* Data, std::size_t Count)
{
    if (fStatus != TIcoStatus::Ok || Count == 0)
        return;
    // Offsets and lengths in the directory are 32-bit, so the limit counts from where the sink
    // started, not from the stream's beginning.
    if (Position() - fStart + std::int64_t(Count) > std::int64_t(UINT32_MAX)) {
        Fail(TIcoStatus::TooLarge);
        return;
    }
    const auto* b = static_cast<const std::uint8_t*>(Data);
    // Flushing before the large-piece path below keeps the bytes in order: a piece of BlockSize or
    // more meeting a block that is not empty always exceeds the limit here.
    if (fBlock.size() + Count > BlockSize)
        Flush();
    if (Count >= BlockSize) {
        if (!fStream.WriteBuffer(b, std::int64_t(Count)))
            Fail(TIcoStatus::WriteFailed);
        fFlushedTo += std::int64_t(Count);
        return;
    }
    fBlock.insert(fBlock.end(), b, b + Count);
}

void TIcoSink::Zeros(std::size_t Count)
{
    // The zeros go out in runs of at most 4096 bytes: 10,000 are put as 4096, 4096 and 1808.
    static const std::uint8_t zeros[4096] = {};
    while (Count > 0) {
        const std::size_t n = std::min(Count, sizeof zeros);
        Put(zeros, n);
        Count -= n;
    }
}

void TIcoSink::Flush()
{
    if (fStatus == TIcoStatus::Ok && !fBlock.empty() &&
        !fStream.WriteBuffer(fBlock.data(), std::int64_t(fBlock.size())))
        Fail(TIcoStatus::WriteFailed);
    // The position moves on even when the write failed, so only the status tells whether the bytes
    // arrived.
    fFlushedTo += std::int64_t(fBlock.size());
    fBlock.clear();
}

// Picks up the position after something has written to the stream directly. The pending block goes
// out first, and the size limit is tested again because those bytes did not pass through Put.
void TIcoSink::Resync()
{
    Flush();
    fFlushedTo = fStream.Position();
    if (fFlushedTo - fStart > std::int64_t(UINT32_MAX))
        Fail(TIcoStatus::TooLarge);
}

// --- depths --------------------------------------------------------------------------------

int IcoDepthOfRecord(int BitsPerSample, int SamplesPerPixel)
{
    // One sample of 2 to 4 bits rounds up to 4, the next depth written here; 0 or 5 and more bits
    // become 8. With three or four samples the bits per sample are ignored, so 16 x 3 gives 24.
    switch (SamplesPerPixel) {
    case 1:
        if (BitsPerSample == 1)
            return 1;
        return BitsPerSample >= 2 && BitsPerSample <= 4 ? 4 : 8;
    case 3: return 24;
    case 4: return 32;
    default: return 8;
    }
}

void IcoSetRecordDepth(TIOParams& Params, int Bits)
{
    // The inverse of IcoDepthOfRecord for the depths written: 4 becomes 4 x 1, 24 becomes 8 x 3
    // and 32 becomes 8 x 4, each of which maps back to the same depth.
    Params.BitsPerSample = Bits <= 8 ? Bits : 8;
    Params.SamplesPerPixel = Bits <= 8 ? 1 : Bits == 32 ? 4 : 3;
}

// Stops at the first pixel that is not fully opaque. An alpha of 254 counts as transparent, the
// same test the mask rows use.
bool IcoHasTransparency(const TIEBitmap& Bitmap)
{
    if (!IEHasWritableAlpha(Bitmap))
        return false;
    const int w = Bitmap.Width();
    for (int y = 0; y < Bitmap.Height(); ++y) {
        std::ptrdiff_t step = 1;
        const std::uint8_t* a = IEWritableAlphaRow(Bitmap, y, step);
        for (int x = 0; x < w; ++x)
            if (a[x * step] != 255)
                return true;
    }
    return false;
}

namespace {

// Whether the alpha holds a value other than 0 and 255: a picture that a
// mask alone cannot carry.
bool HasPartialAlpha(const TIEBitmap& Bitmap)
{
    if (!IEHasWritableAlpha(Bitmap))
        return false;
    const int w = Bitmap.Width();
    for (int y = 0; y < Bitmap.Height(); ++y) {
        std::ptrdiff_t step = 1;
        const std::uint8_t* a = IEWritableAlphaRow(Bitmap, y, step);
        for (int x = 0; x < w; ++x)
            if (a[x * step] != 0 && a[x * step] != 255)
                return true;
    }
    return false;
}

bool IsGreyFormat(TIEPixelFormat pf)
{
    return pf == ie8g || pf == ie16g || pf == ie32f;
}

} // namespace

void IcoFixDepth(const TIEBitmap& Bitmap, TIOParams& Params, bool PartialAlphaTo32)
{
    const TIEPixelFormat pf = Bitmap.PixelFormat();
    // The product is the depth asked for, 0 when the record says nothing. A grey image keeps 4 x 1
    // but turns 8 x 3 into 8 x 1, since 24 is not below 8.
    const int asked = Params.BitsPerSample * Params.SamplesPerPixel;
    if (pf == ie1g) {
        IcoSetRecordDepth(Params, 1);
    } else if (IsGreyFormat(pf)) {
        if (!(asked > 0 && asked < 8))
            IcoSetRecordDepth(Params, 8);
    } else if (pf == ie32RGB) {
        // This branch comes before the alpha scan, so a 32-bit image asked for at 8 x 3 stays at
        // 24 bits even when its alpha has partial values.
        if (!(asked > 0 && asked < 32))
            IcoSetRecordDepth(Params, 32);
    } else if (PartialAlphaTo32 && pf != ie8p && HasPartialAlpha(Bitmap)) {
        IcoSetRecordDepth(Params, 32);
    }
}

// --- one bitmap image ------------------------------------------------------------------------

namespace {

// The rows of one image in the form its bitmap image stores them.
class TIcoRows {
public:
    // Holds references to the image and the plan, so both must outlive it. Prepare must succeed
    // before a row is asked for, since it sets the strides, the row source and the buffer.
    TIcoRows(TIEBitmap& Image, const TIcoBitmapPlan& Plan) : fImage(Image), fPlan(Plan) {}

    // Chooses where rows come from and fills Palette (2^bits entries at 1,
    // 4 and 8 bits).
    TIcoStatus Prepare(std::vector<TRGB>& Palette);
    // Colour row y (0 = top) as stored: Stride bytes, padding 0.
    const std::uint8_t* ColorRow(int y);
    // Mask row y: a set bit for each pixel whose alpha is below 255.
    const std::uint8_t* MaskRow(int y);
    std::int64_t ColorStride() const { return fColorStride; }
    std::int64_t MaskStride() const { return fMaskStride; }

private:
    enum TIndexMode { imBytes, imQuantizer };
    TIcoStatus PrepareIndices(std::vector<TRGB>& Palette);
    // The 24-bit colours of the image: itself, or a copy.
    TIcoStatus Use24();
    // Alpha of row y with its step, or nullptr when the image has none.
    const std::uint8_t* AlphaRow(int y, std::ptrdiff_t& Step) const
    {
        return fHasAlpha ? IEWritableAlphaRow(fImage, y, Step) : nullptr;
    }

    TIEBitmap& fImage;
    const TIcoBitmapPlan& fPlan;
    bool fHasAlpha = false;
    std::int64_t fColorStride = 0, fMaskStride = 0;
    TIEBitmap* fRows = nullptr; // the rows colours are read from
    TIEBitmap fCopy;            // a converted copy, when one is needed
    TIndexMode fMode = imBytes;
    std::unique_ptr<TIEQuantizer> fQuantizer;
    std::vector<TRGB> fQuantizerMap;
    // One buffer serves colour and mask rows, so a returned row is valid only until the next
    // ColorRow or MaskRow call.
    std::vector<std::uint8_t> fRow;
};

TIcoStatus TIcoRows::Use24()
{
    if (fImage.PixelFormat() == ie24RGB) {
        fRows = &fImage;
        return TIcoStatus::Ok;
    }
    if (!IECopyAs24(fImage, fCopy))
        return TIcoStatus::OutOfMemory;
    fRows = &fCopy;
    return TIcoStatus::Ok;
}

TIcoStatus TIcoRows::Prepare(std::vector<TRGB>& Palette)
{
    const int w = fImage.Width();
    fHasAlpha = IEHasWritableAlpha(fImage);
    // Rows are padded to whole 32-bit words: 10 pixels at 4 bits are 40 bits, (40 + 31) / 32 = 2
    // words, 8 bytes. Their mask row needs one word, 4 bytes.
    fColorStride = (std::int64_t(w) * fPlan.Bits + 31) / 32 * 4;
    fMaskStride = (std::int64_t(w) + 31) / 32 * 4;
    fRow.assign(std::size_t(std::max(fColorStride, fMaskStride)), 0);
    Palette.clear();
    switch (fPlan.Bits) {
    case 1: {
        Palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
        if (fImage.PixelFormat() == ie1g) {
            fRows = &fImage;
            return TIcoStatus::Ok;
        }
        // Clear bits are the darker of two colours; a picture of one colour
        // is black or white by its grey level.
        TRGB two[2];
        if (!IEReduceToBilevel(fImage, fCopy, two))
            return TIcoStatus::OutOfMemory;
        // When both colours are equal the bits alone cannot tell light from dark. Flipping them
        // makes a light picture use the white entry; the spare bits flipped at a row's end are
        // cleared in ColorRow.
        if (two[0] == two[1] && IEGrayLevel(two[0]) >= 128) {
            const std::int64_t bytes = (std::int64_t(w) + 7) / 8;
            for (int y = 0; y < fCopy.Height(); ++y) {
                std::uint8_t* row = fCopy.Scanline(y);
                for (std::int64_t i = 0; i < bytes; ++i)
                    row[i] = std::uint8_t(~row[i]);
            }
        }
        fRows = &fCopy;
        return TIcoStatus::Ok;
    }
    case 4:
    case 8:
        return PrepareIndices(Palette);
    default:
        // Only a 32-bit image written at 32 bits is read in place with its fourth byte. Otherwise
        // the colours come from 24-bit rows, and alpha is fetched from the original image.
        if (fPlan.Bits == 32 && fImage.PixelFormat() == ie32RGB) {
            fRows = &fImage;
            return TIcoStatus::Ok;
        }
        return Use24();
    }
}

TIcoStatus TIcoRows::PrepareIndices(std::vector<TRGB>& Palette)
{
    const int ncol = 1 << fPlan.Bits;
    const int w = fImage.Width(), h = fImage.Height();
    const TIEPixelFormat pf = fImage.PixelFormat();
    Palette.assign(std::size_t(ncol), TRGB{0, 0, 0});
    // Reserving entry 0 rules this shortcut out, because the image's own indices may already use 0
    // for a visible colour.
    if (!fPlan.ReserveTransparentIndex && (pf == ie8p || pf == ie8g)) {
        // The image's own bytes when they all index the palette.
        bool fits = true;
        for (int y = 0; y < h && fits; ++y) {
            const std::uint8_t* row = fImage.Scanline(y);
            for (int x = 0; x < w && fits; ++x)
                fits = row[x] < ncol;
        }
        // At 8 bits every byte fits. At 4 bits a palette image qualifies only if its indices stay
        // below 16, and a grey image goes to the quantiser even when its levels are that low.
        if (fits && (pf == ie8p || ncol == 256)) {
            for (int i = 0; i < ncol; ++i)
                Palette[std::size_t(i)] =
                    pf == ie8p ? fImage.Palette(i) : TRGB{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)};
            fRows = &fImage;
            fMode = imBytes;
            return TIcoStatus::Ok;
        }
    }
    if (TIcoStatus st = Use24(); st != TIcoStatus::Ok)
        return st;
    // With an entry reserved at 4 bits, the quantiser gets 15 colours, copied to entries 1 to 15;
    // entry 0 keeps the black it was assigned above.
    const int first = fPlan.ReserveTransparentIndex ? 1 : 0;
    fQuantizerMap.assign(std::size_t(ncol - first), TRGB{0, 0, 0});
    fQuantizer = std::make_unique<TIEQuantizer>(*fRows, fQuantizerMap.data(), ncol - first);
    std::copy(fQuantizerMap.begin(), fQuantizerMap.end(), Palette.begin() + first);
    fMode = imQuantizer;
    return TIcoStatus::Ok;
}

const std::uint8_t* TIcoRows::ColorRow(int y)
{
    const int w = fImage.Width();
    std::uint8_t* out = fRow.data();
    // Clearing the row first gives zero padding and lets the 4-bit case build each byte with OR.
    std::fill(fRow.begin(), fRow.begin() + fColorStride, 0);
    const std::uint8_t* p = fRows->Scanline(y);
    // The alpha of a 32-bit image read in place is in the row just fetched:
    // a second request for it could move a file-backed row.
    std::ptrdiff_t step = 1;
    const std::uint8_t* a = nullptr;
    if (fHasAlpha && fRows == &fImage && fImage.PixelFormat() == ie32RGB && fImage.AlphaLocation() == iaRGBA) {
        a = p + 3;
        step = 4;
    } else {
        a = AlphaRow(y, step);
    }
    // Without alpha each pixel counts as opaque. The step lets one test serve alpha stored on its
    // own and alpha interleaved with colour.
    auto clear = [&](int x) { return !a || a[x * step] == 255; };
    switch (fPlan.Bits) {
    case 1:
        std::memcpy(out, p, std::size_t((std::int64_t(w) + 7) / 8));
        // Clears the bits past the last pixel. For a width of 10, 0xFF00 >> 2 is 0x3FC0, whose low
        // byte 0xC0 keeps the two leftmost bits of the second byte.
        if (w % 8)
            out[w / 8] &= std::uint8_t(0xFF00 >> (w % 8));
        if (a)
            for (int x = 0; x < w; ++x)
                if (!clear(x))
                    IESetBit(out, x, false);
        break;
    case 4:
    case 8: {
        const bool reserve = fPlan.ReserveTransparentIndex;
        const bool four = fPlan.Bits == 4;
        for (int x = 0; x < w; ++x) {
            // The quantiser numbers its colours from 0, so with an entry reserved its answer moves
            // up by one. At 4 bits it is clamped to 0 to 14 and becomes 1 to 15; without the
            // reserve it is clamped to 0 to 15.
            int idx;
            if (reserve && !clear(x))
                idx = 0;
            else if (fMode == imBytes)
                idx = p[x];
            else
                idx = std::clamp(fQuantizer->RGBIndex(IELoadPixel<TRGB>(p, x)), 0, (1 << fPlan.Bits) - 2 + !reserve) +
                      (reserve ? 1 : 0);
            // The even pixel takes the high half of the byte: indices 5 and 10 at x = 0 and 1 make
            // 0x5A.
            if (four)
                out[x / 2] |= std::uint8_t((x & 1) ? idx & 15 : (idx & 15) << 4);
            else
                out[x] = std::uint8_t(idx);
        }
        break;
    }
    case 24:
        std::memcpy(out, p, std::size_t(w) * 3);
        if (a)
            for (int x = 0; x < w; ++x)
                if (!clear(x))
                    std::memset(out + 3 * std::ptrdiff_t(x), 0, 3);
        break;
    default: { // 32
        // The source pixel is 4 bytes when the image is read in place and 3 when it came through
        // Use24, while the stored pixel is 4 either way. The fourth byte is the alpha, or 255 when
        // there is none.
        const int in = fRows->PixelFormat() == ie32RGB ? 4 : 3;
        for (int x = 0; x < w; ++x) {
            std::memcpy(out + 4 * std::ptrdiff_t(x), p + in * std::ptrdiff_t(x), 3);
            out[4 * x + 3] = a ? a[x * step] : 255;
        }
        break;
    }
    }
    return out;
}

const std::uint8_t* TIcoRows::MaskRow(int y)
{
    std::uint8_t* out = fRow.data();
    // Bits start at 0, meaning opaque, so an image without alpha gets an empty mask.
    std::fill(fRow.begin(), fRow.begin() + fMaskStride, 0);
    std::ptrdiff_t step = 1;
    if (const std::uint8_t* a = AlphaRow(y, step)) {
        const int w = fImage.Width();
        for (int x = 0; x < w; ++x)
            if (a[x * step] != 255)
                IESetBit(out, x, true);
    }
    return out;
}

} // namespace

TIcoStatus IcoWriteBitmapImage(TIcoSink& Sink, TIEBitmap& Image, const TIcoBitmapPlan& Plan,
                               std::vector<TRGB>& Palette)
{
    const int w = Image.Width(), h = Image.Height();
    if (Image.IsEmpty() || w <= 0 || h <= 0)
        return TIcoStatus::BadData;
    // The header's height counts colour and mask rows together.
    if (h > INT32_MAX / 2)
        return TIcoStatus::TooLarge;
    TIcoRows rows(Image, Plan);
    if (TIcoStatus st = rows.Prepare(Palette); st != TIcoStatus::Ok)
        return st;
    // A 16 x 16 image at 24 bits has 48-byte colour rows and 4-byte mask rows: 768 + 64 = 832
    // bytes. The sum is taken in 64 bits so that the limit is tested before it is narrowed for the
    // header.
    const std::int64_t colorBytes = rows.ColorStride() * h, maskBytes = rows.MaskStride() * h;
    if (colorBytes + maskBytes > std::int64_t(UINT32_MAX))
        return TIcoStatus::TooLarge;

    TIcoBitmapHeader hdr;
    hdr.Width = w;
    // A 32-row image stores 64 here, the reason for the height limit above.
    hdr.Height = std::uint32_t(h) * 2;
    hdr.Planes = 1;
    hdr.BitCount = std::uint16_t(Plan.Bits);
    hdr.Compression = 0;
    hdr.ImageSize = std::uint32_t(colorBytes + maskBytes);
    // Dots per inch become dots per metre: 96 / 2.54 * 100 = 3779.5, rounded to 3780.
    hdr.XPelsPerMeter = std::int32_t(std::lround(Plan.DpiX / 2.54 * 100));
    hdr.YPelsPerMeter = std::int32_t(std::lround(Plan.DpiY / 2.54 * 100));
    hdr.PaletteCount = int(Palette.size());
    std::copy(Palette.begin(), Palette.end(), hdr.Palette);
    std::vector<std::uint8_t> head;
    hdr.serialize(head);
    Sink.Put(head.data(), head.size());

    // Rows are stored bottom first, all colour rows before the first mask row. Put copies or
    // writes a row before returning, so the shared buffer can be filled again; the loops stop once
    // the sink has failed.
    for (int r = 0; r < h && Sink.Status() == TIcoStatus::Ok; ++r)
        Sink.Put(rows.ColorRow(h - 1 - r), std::size_t(rows.ColorStride()));
    for (int r = 0; r < h && Sink.Status() == TIcoStatus::Ok; ++r)
        Sink.Put(rows.MaskRow(h - 1 - r), std::size_t(rows.MaskStride()));
    return Sink.Status();
}

TIcoEntry IcoDirectoryEntry(int Width, int Height, int Bits, std::int64_t Offset, std::int64_t Length)
{
    TIcoEntry e;
    e.Width = TIcoEntry::SideByte(Width);
    e.Height = TIcoEntry::SideByte(Height);
    // True-colour entries carry the bit depth. Palette entries carry a colour count instead: 2,
    // 16, or 255 at 8 bits, since 256 does not fit in the byte.
    if (Bits >= 24) {
        e.ColorCount = 0;
        e.Planes = 1;
        e.BitCount = std::uint16_t(Bits);
    } else {
        e.ColorCount = std::uint8_t(std::min(1 << Bits, 255));
        e.Planes = 0;
        e.BitCount = 0;
    }
    e.Reserved = 0;
    // Both values fit in 32 bits when they come from a sink that has not failed, because Put
    // refuses bytes past that size.
    e.BytesInRes = std::uint32_t(Length);
    e.ImageOffset = std::uint32_t(Offset);
    return e;
}

void IcoBeginDirectory(TIcoSink& Sink, int Count)
{
    // Count must equal the number of entries later given to IcoFinishDirectory: more would
    // overwrite the first image, fewer would leave zeros before it.
    Sink.Zeros(TIcoHeader::Size + std::size_t(Count) * TIcoEntry::Size);
}

TIcoStatus IcoFinishDirectory(TIcoSink& Sink, std::int64_t DirectoryStart, const std::vector<TIcoEntry>& Entries)
{
    // The directory is written to the stream directly, past the sink, so pending image bytes must
    // go out before the stream is moved back.
    Sink.Flush();
    if (Sink.Status() != TIcoStatus::Ok)
        return Sink.Status();
    TIcoHeader header;
    header.Type = icoIcon;
    header.Count = std::uint16_t(Entries.size());
    std::vector<std::uint8_t> dir;
    header.serialize(dir);
    for (const TIcoEntry& e : Entries)
        e.serialize(dir);
    TStream& s = Sink.Stream();
    const std::int64_t end = Sink.Position();
    s.Seek(DirectoryStart, soBeginning);
    const bool ok = s.WriteBuffer(dir.data(), std::int64_t(dir.size()));
    // The stream returns to the icon's end even when the write failed, so whatever the caller
    // writes next follows the images.
    s.Seek(end, soBeginning);
    return ok ? TIcoStatus::Ok : TIcoStatus::WriteFailed;
}
