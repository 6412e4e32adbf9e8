// GIF reader, writer and frame inserter (GIF87a and GIF89a).
//
// Read: both versions; global and local colour tables; interlaced frames;
// graphic control extensions (disposal, delay, transparent index); comment
// extensions (every comment of the file, wherever it stands, a line per
// comment, with a comment split into 255-byte sub-blocks joined again); the
// NETSCAPE2.0 and ANIMEXTS1.0 loop extensions; any other extension skipped.
// Our own LZW decoder (codecs/gif/GifLzw.h) takes minimum code sizes 1 to 11
// and refuses larger ones. Frame counting and header-only reads walk the
// blocks without decoding.
//
// Tolerated, as viewers do: stray bytes between blocks, a missing trailer,
// frames that reach past the logical screen, indices beyond their table
// (they read black), a frame without any colour table (a grey ramp), a code
// beyond the LZW table (the frame ends there) and data that ends early. A
// table that fills up without a clear code goes on decoding at 12 bits.
//
// Refused before anything is allocated: no "GIF" signature, a header or
// global table cut short, a file without frames, a frame index beyond the
// last frame, a minimum code size outside 1 to 11, a frame of no pixels,
// one beyond the pixel limit (IEGlobalSettings().MaxImagePixels), and one
// larger than its LZW data could ever decode to (GifLzwMaxOutput).
//
// Partial-image policy (one frame read alone): a read refused before the
// pixels, or data that decodes to nothing, leaves the buffer as it was (it is
// allocated once the first row is decoded). Data that ends early, or a code
// beyond the table, keeps what was decoded: the rest of the frame is the
// screen's background index, transparent in the mask handed back. A read
// cancelled from the progress event keeps the rows written so far, sets the
// abort flag and hands back no mask.
//
// Write: one frame of 1 to 8 bits, a global table of 2^bits entries, a
// graphic control extension, a comment extension per comment line and the
// trailer. The picture is never changed: colours are reduced on copies or row
// by row. A palette image whose indices (or colours) fit is written as it is;
// 1 bit keeps the image's own two colours; anything with more colours than
// the depth holds goes through the quantiser. Transparency (alpha below 255)
// takes the last table entry.
//
// Insert and replace: a frame with a local table is put into an existing
// file (or a new one), the screen grown to hold it, and the file gets one
// endless-loop extension after its global table in place of any it had. The
// result is made in memory and replaces the stream's content only when it is
// complete.

#include "codecs/gif/gif.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "base/IEByteReader.h"
#include "codecs/gif/GifCompose.h"
#include "codecs/gif/GifLzw.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/IEPixelOps.h"
#include "imaging/IEWriterHelpers.h"
#include "imaging/TIEQuantizer.h"
#include "io/IEFileSave.h"
#include "io/TImageIO.h"

namespace {

bool Step(TProgressRec& Progress, int Percent)
{
    return IEProgressStep(Progress, std::clamp(Percent, 0, 100));
}

constexpr TRGB Black{0, 0, 0};
constexpr TRGB White{255, 255, 255};

} // namespace

// --- what a frame reads as ----------------------------------------------------------------

TGifColorTable GifActiveTable(const TGifFrameEntry& Frame, const TGifFileSummary& Summary)
{
    if (Frame.Local.Count)
        return Frame.Local;
    if (Summary.Global.Count)
        return Summary.Global;
    const int bits = std::clamp<int>(Frame.MinCodeSize, 1, 8);
    return TGifColorTable::GreyRamp(1 << bits);
}

int GifTableBits(int Entries)
{
    return std::clamp(int(std::bit_width(unsigned(std::max(Entries, 2) - 1))), 1, 8);
}

bool GifIsTwoLevel(const TGifColorTable& Table)
{
    return Table.Count == 2 && Table.Colors[0] == Black && Table.Colors[1] == White;
}

TIEPixelFormat GifFramePixelFormat(const TGifColorTable& Table, bool Native)
{
    if (GifIsTwoLevel(Table))
        return ie1g;
    return Native ? ie8p : ie24RGB;
}

TIEGIFAction GifDisposalAction(int Disposal)
{
    return Disposal >= 0 && Disposal <= 3 ? TIEGIFAction(Disposal) : ioGIF_None;
}

void GifFillScreenParams(TIOParams& Params, const TGifFileSummary& Summary)
{
    const TGifScreen& s = Summary.Screen;
    Params.GIF_Version = s.Version;
    Params.GIF_WinWidth = s.Width;
    Params.GIF_WinHeight = s.Height;
    Params.GIF_Ratio = s.Aspect;
    Params.UpdateDpi(dpiResetToDefault);
    Params.SamplesPerPixel = 1;
    Params.GIF_Background = Summary.Global.Count ? Summary.Global.Colors[s.BackgroundIndex] : Black;
    Params.GIF_Comments = Summary.Comments;
    Params.SetImageCount(Summary.FrameCount);
}

void GifFillFrameParams(TIOParams& Params, const TGifFrameEntry& Frame, const TGifFileSummary& Summary)
{
    const TGifImageDescriptor& d = Frame.Descriptor;
    const TGifColorTable table = GifActiveTable(Frame, Summary);
    Params.GIF_XPos = d.Left;
    Params.GIF_YPos = d.Top;
    Params.SetWidth(d.Width);
    Params.SetHeight(d.Height);
    Params.OriginalWidth = d.Width;
    Params.OriginalHeight = d.Height;
    Params.GIF_DelayTime = Frame.Control.Delay;
    Params.GIF_FlagTranspColor = Frame.Control.HasTransparency();
    Params.GIF_TranspColor = table.Colors[Frame.Control.TransparentIndex];
    Params.GIF_Interlaced = d.Interlaced();
    Params.GIF_Action = GifDisposalAction(Frame.Control.Disposal());
    Params.InitColorMap(table.Count, table.Colors);
    Params.BitsPerSample = GifTableBits(table.Count);
}

// --- reading one frame alone ---------------------------------------------------------------

namespace {

class TGifFrameReader {
public:
    TGifFrameReader(TGifSource& Source, const TGifFileSummary& Summary, const TGifFrameEntry& Frame,
                    TIEBitmap& Bitmap, std::unique_ptr<TIEMask>& Mask, bool Native, bool IgnoreAlpha,
                    TProgressRec& Progress)
        : src(Source), sum(Summary), f(Frame), bmp(Bitmap), mask(Mask), native(Native), ignoreAlpha(IgnoreAlpha),
          prog(Progress), table(GifActiveTable(Frame, Summary))
    {
    }

    TGifStatus Run();

private:
    // The buffer (and the mask for a transparent index) are made when the
    // first row is ready, so that data yielding nothing leaves the buffer
    // as it was.
    bool EnsureBitmap();
    bool EnsureMask();
    // Row y of the image from Count decoded indices; past them the
    // background index, not covered.
    void PutRow(int y, const std::uint8_t* Idx, int Count);

    TGifSource& src;
    const TGifFileSummary& sum;
    const TGifFrameEntry& f;
    TIEBitmap& bmp;
    std::unique_ptr<TIEMask>& mask;
    const bool native, ignoreAlpha;
    TProgressRec& prog;
    const TGifColorTable table;
    TIEPixelFormat pf = ieNull;
    // The table's colours as 4-byte words: blue, green, red and a spare byte.
    std::uint32_t fColors4[256];
    bool fAllocated = false;
    std::unique_ptr<TIEMask> fMask;
    bool fHole = false; // some pixel is not covered
};

bool TGifFrameReader::EnsureBitmap()
{
    if (fAllocated)
        return true;
    const int w = f.Descriptor.Width, h = f.Descriptor.Height;
    if (!bmp.Allocate(w, h, pf))
        return false;
    fAllocated = true;
    if (pf == ie8p) {
        for (int i = 0; i < 256; ++i)
            bmp.SetPalette(i, table.Colors[i]);
        bmp.SetPaletteUsed(1 << GifTableBits(table.Count));
    }
    return ignoreAlpha || !f.Control.HasTransparency() || EnsureMask();
}

bool TGifFrameReader::EnsureMask()
{
    if (fMask)
        return true;
    fMask = std::make_unique<TIEMask>();
    const int w = f.Descriptor.Width, h = f.Descriptor.Height;
    if (!fMask->AllocateBits(w, h, 8))
        return false;
    // Rows written before the mask was needed are covered.
    for (int y = 0; y < h; ++y)
        std::memset(fMask->Scanline(y), 255, std::size_t(w));
    return true;
}

void TGifFrameReader::PutRow(int y, const std::uint8_t* Idx, int Count)
{
    const int w = f.Descriptor.Width;
    const std::uint8_t fill = sum.Screen.BackgroundIndex;
    std::uint8_t* row = bmp.Scanline(y);
    switch (pf) {
    case ie1g:
        std::memset(row, 0, std::size_t((w + 7) / 8));
        for (int x = 0; x < w; ++x)
            if ((x < Count ? Idx[x] : fill) == 1)
                row[x >> 3] |= std::uint8_t(0x80 >> (x & 7));
        break;
    case ie8p:
        std::memcpy(row, Idx, std::size_t(Count));
        std::memset(row + Count, fill, std::size_t(w - Count));
        break;
    default: {
        // Four bytes a pixel, each store overlapping the next pixel's, but
        // for the last one.
        const int mapped = std::min(Count, w - 1);
        for (int x = 0; x < mapped; ++x)
            std::memcpy(row + 3 * std::ptrdiff_t(x), &fColors4[Idx[x]], 4);
        for (int x = mapped; x < w - 1; ++x)
            std::memcpy(row + 3 * std::ptrdiff_t(x), &fColors4[fill], 4);
        std::memcpy(row + 3 * std::ptrdiff_t(w - 1), &fColors4[w - 1 < Count ? Idx[w - 1] : fill], 3);
        break;
    }
    }
    if (fMask) {
        std::uint8_t* m = fMask->Scanline(y);
        const bool transparent = f.Control.HasTransparency();
        const std::uint8_t ti = f.Control.TransparentIndex;
        for (int x = 0; x < Count; ++x) {
            m[x] = transparent && Idx[x] == ti ? 0 : 255;
            fHole = fHole || !m[x];
        }
        if (Count < w) {
            std::memset(m + Count, 0, std::size_t(w - Count));
            fHole = true;
        }
    }
}

TGifStatus TGifFrameReader::Run()
{
    if (const TGifStatus st = GifCheckFrame(f, IEGlobalSettings().MaxImagePixels); st != TGifStatus::Ok)
        return st;
    const int w = f.Descriptor.Width, h = f.Descriptor.Height;
    pf = GifFramePixelFormat(table, native);
    for (int i = 0; i < 256; ++i) {
        const TRGB c = table.Colors[i];
        fColors4[i] = std::uint32_t(c.b) | std::uint32_t(c.g) << 8 | std::uint32_t(c.r) << 16;
    }

    TGifIndices idx;
    prog.per1 = 100.0 / h;
    bool outOfMemory = false;
    const TGifStatus st = GifDecodeFrame(src, f, idx, [&](int r) {
        if (!EnsureBitmap()) {
            outOfMemory = true;
            return false;
        }
        PutRow(idx.RowOf[std::size_t(r)], idx.StoredRow(r), w);
        return Step(prog, int(std::trunc((r + 1) * prog.per1)));
    });
    if (outOfMemory)
        return TGifStatus::OutOfMemory;
    if (st != TGifStatus::Ok)
        return st;
    // The rows the data did not reach.
    const std::size_t done = idx.Decoded / std::size_t(w);
    if (done < std::size_t(h)) {
        if (!EnsureBitmap() || (!ignoreAlpha && !EnsureMask()))
            return TGifStatus::OutOfMemory;
        for (std::size_t r = done; r < std::size_t(h); ++r) {
            const int count = r == done ? int(idx.Decoded % std::size_t(w)) : 0;
            PutRow(idx.RowOf[r], idx.StoredRow(int(r)), count);
        }
    }
    if (fMask && fHole) {
        fMask->SyncRect();
        mask = std::move(fMask);
    }
    return TGifStatus::Ok;
}

} // namespace

TGifStatus GifReadFrame(TGifSource& Source, const TGifFileSummary& Summary, const TGifFrameEntry& Frame,
                        TIEBitmap& Bitmap, std::unique_ptr<TIEMask>& Mask, bool Native, bool IgnoreAlpha,
                        TProgressRec& Progress)
{
    Mask.reset();
    TGifFrameReader reader(Source, Summary, Frame, Bitmap, Mask, Native, IgnoreAlpha, Progress);
    const TGifStatus st = reader.Run();
    if (st != TGifStatus::Ok)
        Mask.reset();
    return st;
}

void ReadGifStream(TStream& Stream, TIEBitmap& Bitmap, int& FrameCount, std::unique_ptr<TIEMask>& AlphaMask,
                   TIOParams& Params, TProgressRec& Progress, const TGifReadOptions& Options)
{
    FrameCount = 0;
    AlphaMask.reset();
    const TGifStatus st = [&] {
        if (!Step(Progress, 0))
            return TGifStatus::Cancelled;
        const std::int64_t begin = Stream.Position();
        const int index = Params.GIF_ImageIndex();
        TGifFileSummary summary;
        TGifFrameEntry frame;
        if (const TGifStatus s = GifScanFile(Stream, Options.Limit, summary, index, &frame); s != TGifStatus::Ok)
            return s;
        FrameCount = summary.FrameCount;
        GifFillScreenParams(Params, summary);
        if (index < 0 || index >= summary.FrameCount)
            return TGifStatus::NoFrame;
        GifFillFrameParams(Params, frame, summary);
        if (Options.ParamsOnly)
            return TGifStatus::Ok;
        const std::int64_t end = Options.Limit > 0 ? begin + Options.Limit : Stream.Size();
        TGifSource source(Stream, begin, end);
        return GifReadFrame(source, summary, frame, Bitmap, AlphaMask, Params.NativePixelFormat,
                            Options.IgnoreAlpha, Progress);
    }();
    if (st != TGifStatus::Ok)
        AlphaMask.reset();
    else
        Step(Progress, 100);
    GifAbortIfFailed(Progress, st);
}

int GifCountFrames(TStream& Stream)
{
    TGifFileSummary summary;
    return GifScanFile(Stream, 0, summary) == TGifStatus::Ok ? summary.FrameCount : 0;
}

// --- indexing an image for writing -----------------------------------------------------------

namespace {

// The table and the indices a frame is written with.
class TGifIndexer {
public:
    explicit TGifIndexer(TIEBitmap& Source) : fSource(Source) {}

    // Bits from the record (1 to 8); KeepColours: an image of more than two
    // colours is not reduced to one bit but written with 8 (inserting).
    TGifStatus Prepare(int Bits, bool KeepColours);

    int Bits() const { return fBits; }
    // Colours in the table; with transparency, index Colors() is the
    // transparent one.
    int Colors() const { return fColors; }
    bool Transparent() const { return fTransparent; }
    TGifColorTable& Table() { return fTable; }
    // The table entry nearest to c (the sum of the channel differences; the
    // first of equals).
    int Nearest(TRGB c) const;
    // The indices of row y, valid until the next call.
    const std::uint8_t* IndexRow(int y);

private:
    enum TMode : std::uint8_t { imBits, imBytes, imTable, imQuantizer };
    bool ScanAlpha() const;
    TGifStatus PrepareBits(bool FromOneBit);
    TGifStatus PrepareQuantizer();

    TIEBitmap& fSource;
    TIEBitmap fCopy;           // a 1-bit or 24-bit copy, when the source is not used as it is
    const TIEBitmap* fRows = nullptr;
    TMode fMode = imBytes;
    int fBits = 8, fColors = 256;
    bool fTransparent = false;
    TGifColorTable fTable;
    std::uint8_t fMap[256] = {};
    std::unique_ptr<TIEQuantizer> fQuantizer;
    std::vector<std::uint8_t> fRow;
    // Recent answers of the quantiser, by colour: most images repeat colours
    // along a row far more than the quantiser can answer cheaply.
    std::vector<std::uint32_t> fMemoKey;
    std::vector<std::uint8_t> fMemoIndex;
};

bool TGifIndexer::ScanAlpha() const
{
    if (!IEHasWritableAlpha(fSource))
        return false;
    const int w = fSource.Width();
    for (int y = 0; y < fSource.Height(); ++y) {
        std::ptrdiff_t step = 1;
        const std::uint8_t* a = IEWritableAlphaRow(fSource, y, step);
        if (!a)
            return false;
        for (int x = 0; x < w; ++x)
            if (a[x * step] != 255)
                return true;
    }
    return false;
}

TGifStatus TGifIndexer::PrepareBits(bool FromOneBit)
{
    fMode = imBits;
    if (FromOneBit) {
        fRows = &fSource;
        fTable.Colors[0] = Black;
        fTable.Colors[1] = White;
        return TGifStatus::Ok;
    }
    TRGB two[2];
    if (!IEReduceToBilevel(fSource, fCopy, two))
        return TGifStatus::OutOfMemory;
    fRows = &fCopy;
    fTable.Colors[0] = two[0];
    fTable.Colors[1] = two[1];
    return TGifStatus::Ok;
}

TGifStatus TGifIndexer::PrepareQuantizer()
{
    const TIEPixelFormat pf = fSource.PixelFormat();
    const int w = fSource.Width(), h = fSource.Height();
    const TIEBitmap* rgb = &fSource;
    if (pf != ie24RGB || fTransparent) {
        if (!IECopyAs24(fSource, fCopy))
            return TGifStatus::OutOfMemory;
        rgb = &fCopy;
    }
    if (fTransparent) {
        // Transparent pixels take the colour of the first opaque one, so
        // that they use up no entry of the table.
        bool found = false;
        TRGB fill = Black;
        for (int y = 0; y < h && !found; ++y) {
            std::ptrdiff_t step = 1;
            const std::uint8_t* a = IEWritableAlphaRow(fSource, y, step);
            const std::uint8_t* p = fCopy.Scanline(y);
            for (int x = 0; x < w; ++x)
                if (a[x * step] == 255) {
                    fill = IELoadPixel<TRGB>(p, x);
                    found = true;
                    break;
                }
        }
        for (int y = 0; y < h; ++y) {
            std::ptrdiff_t step = 1;
            const std::uint8_t* a = IEWritableAlphaRow(fSource, y, step);
            auto* p = reinterpret_cast<TRGB*>(fCopy.Scanline(y));
            for (int x = 0; x < w; ++x)
                if (a[x * step] != 255)
                    p[x] = fill;
        }
    }
    fRows = rgb;
    fQuantizer = std::make_unique<TIEQuantizer>(*const_cast<TIEBitmap*>(rgb), fTable.Colors, fColors);
    fMemoKey.assign(4096, 0xFFFFFFFF);
    fMemoIndex.assign(4096, 0);
    fMode = imQuantizer;
    return TGifStatus::Ok;
}

TGifStatus TGifIndexer::Prepare(int Bits, bool KeepColours)
{
    const int w = fSource.Width(), h = fSource.Height();
    const TIEPixelFormat pf = fSource.PixelFormat();
    try {
        fRow.assign(std::size_t(w), 0);
        fTransparent = ScanAlpha();
        // A depth that says nothing means 8 bits, not 1.
        fBits = Bits < 1 ? 8 : std::min(Bits, 8);
        // Two colours and the transparent one need a table of four.
        if (fBits == 1 && fTransparent)
            fBits = 2;
        if (fBits == 1 && KeepColours && pf != ie1g) {
            TRGB two[2];
            if (IECountTwoColors(fSource, two) > 2)
                fBits = 8;
        }
        fColors = (1 << fBits) - (fTransparent ? 1 : 0);
        fTable = TGifColorTable();
        fTable.Count = 1 << fBits;
        if (fBits == 1)
            return PrepareBits(pf == ie1g);
        if (pf == ie1g) {
            // Black and white at any depth.
            fMode = imBits;
            fRows = &fSource;
            fTable.Colors[0] = Black;
            fTable.Colors[1] = White;
            return TGifStatus::Ok;
        }
        if (pf == ie8p || pf == ie8g) {
            auto colour = [&](int v) {
                return pf == ie8p ? fSource.Palette(v) : TRGB{std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)};
            };
            bool used[256] = {};
            for (int y = 0; y < h; ++y) {
                const std::uint8_t* row = fSource.Scanline(y);
                for (int x = 0; x < w; ++x)
                    used[row[x]] = true;
            }
            fRows = &fSource;
            if (std::find(used + fColors, used + 256, true) == used + 256) {
                for (int i = 0; i < fColors; ++i)
                    fTable.Colors[i] = colour(i);
                fMode = imBytes;
                return TGifStatus::Ok;
            }
            // The colours may still fit when the indices do not.
            int found = 0;
            bool fits = true;
            for (int v = 0; v < 256 && fits; ++v) {
                if (!used[v])
                    continue;
                const TRGB c = colour(v);
                int at = int(std::find(fTable.Colors, fTable.Colors + found, c) - fTable.Colors);
                if (at == found) {
                    fits = found < fColors;
                    if (fits)
                        fTable.Colors[found++] = c;
                }
                fMap[v] = std::uint8_t(at);
            }
            if (fits) {
                fMode = imTable;
                return TGifStatus::Ok;
            }
            fTable = TGifColorTable();
            fTable.Count = 1 << fBits;
        }
        return PrepareQuantizer();
    } catch (const std::bad_alloc&) {
        return TGifStatus::OutOfMemory;
    }
}

int TGifIndexer::Nearest(TRGB c) const
{
    int best = 0, bestDist = 1 << 30;
    for (int i = 0; i < fColors; ++i) {
        const TRGB& e = fTable.Colors[i];
        const int d = std::abs(int(e.r) - c.r) + std::abs(int(e.g) - c.g) + std::abs(int(e.b) - c.b);
        if (d < bestDist) {
            bestDist = d;
            best = i;
        }
    }
    return best;
}

const std::uint8_t* TGifIndexer::IndexRow(int y)
{
    const int w = fSource.Width();
    std::uint8_t* out = fRow.data();
    const std::uint8_t* p = fRows->Scanline(y);
    switch (fMode) {
    case imBits:
        for (int x = 0; x < w; ++x)
            out[x] = (p[x >> 3] >> (7 - (x & 7))) & 1;
        break;
    case imBytes:
        std::memcpy(out, p, std::size_t(w));
        break;
    case imTable:
        for (int x = 0; x < w; ++x)
            out[x] = fMap[p[x]];
        break;
    case imQuantizer:
        for (int x = 0; x < w; ++x) {
            const TRGB c = IELoadPixel<TRGB>(p, x);
            const std::uint32_t key = std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | c.b;
            const std::uint32_t slot = (key * 2654435761u) >> 20;
            if (fMemoKey[slot] != key) {
                fMemoKey[slot] = key;
                fMemoIndex[slot] = std::uint8_t(std::clamp(fQuantizer->RGBIndex(c), 0, fColors - 1));
            }
            out[x] = fMemoIndex[slot];
        }
        break;
    }
    if (fTransparent) {
        std::ptrdiff_t step = 1;
        if (const std::uint8_t* a = IEWritableAlphaRow(fSource, y, step))
            for (int x = 0; x < w; ++x)
                if (a[x * step] != 255)
                    out[x] = std::uint8_t(fColors);
    }
    return out;
}

// A frame ready to be written: its graphic control extension, descriptor,
// local table when asked for, and LZW data.
struct TGifEncodedFrame {
    std::vector<std::uint8_t> Bytes;
    int Bits = 8;
    TGifColorTable Table;
    int Colors = 256;
    bool Transparent = false;
};

TGifStatus EncodeFrame(TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool LocalTable,
                       bool KeepColours, int Left, int Top, TGifEncodedFrame& Out, TGifIndexer& Indexer)
{
    const int w = Bitmap.Width(), h = Bitmap.Height();
    if (const TGifStatus st = Indexer.Prepare(Params.BitsPerSample, KeepColours); st != TGifStatus::Ok)
        return st;
    Out.Bits = Indexer.Bits();
    Out.Colors = Indexer.Colors();
    Out.Transparent = Indexer.Transparent();
    if (Out.Transparent) {
        Params.GIF_FlagTranspColor = true;
        // The extra entry only stands for "transparent"; it keeps the
        // record's colour, which a reader hands back.
        Indexer.Table().Colors[Out.Colors] = Params.GIF_TranspColor;
    }
    Out.Table = Indexer.Table();
    if (!Step(Progress, 30))
        return TGifStatus::Cancelled;

    try {
        std::vector<std::uint8_t>& o = Out.Bytes;
        TGifGraphicControl gce;
        const int action = std::clamp<int>(Params.GIF_Action, 0, 7);
        gce.Packed = std::uint8_t(action << 2 | (Params.GIF_FlagTranspColor ? 1 : 0));
        gce.Delay = std::uint16_t(std::clamp(Params.GIF_DelayTime, 0, 65535));
        gce.TransparentIndex =
            std::uint8_t(Out.Transparent ? Out.Colors : Indexer.Nearest(Params.GIF_TranspColor));
        gce.serialize(o);

        TGifImageDescriptor d;
        d.Left = std::uint16_t(Left);
        d.Top = std::uint16_t(Top);
        d.Width = std::uint16_t(w);
        d.Height = std::uint16_t(h);
        d.Packed = std::uint8_t((Params.GIF_Interlaced ? 0x40 : 0) | (LocalTable ? 0x80 | (Out.Bits - 1) : 0));
        d.serialize(o);
        if (LocalTable)
            Out.Table.serialize(o, 1 << Out.Bits);

        std::vector<int> order;
        GifRowOrder(h, Params.GIF_Interlaced, order);
        TGifLzwEncoder lzw(std::max(Out.Bits, 2), o);
        Progress.per1 = 70.0 / h;
        for (int r = 0; r < h; ++r) {
            lzw.Put(Indexer.IndexRow(order[std::size_t(r)]), std::size_t(w));
            if (!Step(Progress, 30 + int(std::trunc((r + 1) * Progress.per1))))
                return TGifStatus::Cancelled;
        }
        lzw.Finish();
    } catch (const std::bad_alloc&) {
        return TGifStatus::OutOfMemory;
    }
    return TGifStatus::Ok;
}

// The record's comment lines, one comment extension each, so that every
// reader sees them as the separate comments they are; a line longer than a
// sub-block takes several, all of 255 bytes but the last. Empty lines cannot
// be stored (an empty sub-block ends the extension, and giflib's DGifSlurp
// fails on an extension without sub-blocks) and are left out.
void PutComments(const TStringList& Lines, std::vector<std::uint8_t>& Out)
{
    for (const std::string& line : Lines) {
        if (line.empty())
            continue;
        Out.push_back(gifExtensionIntroducer);
        Out.push_back(gifLabelComment);
        for (std::size_t at = 0; at < line.size(); at += 255) {
            const std::size_t n = std::min<std::size_t>(255, line.size() - at);
            Out.push_back(std::uint8_t(n));
            Out.insert(Out.end(), line.begin() + std::ptrdiff_t(at), line.begin() + std::ptrdiff_t(at + n));
        }
        Out.push_back(0);
    }
}

// A frame position that leaves the frame inside the largest screen.
int FramePos(int Pos, int Size)
{
    return std::clamp(Pos, 0, 65535 - Size);
}

TGifStatus WriteGif(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
{
    if (!Step(Progress, 0))
        return TGifStatus::Cancelled;
    const int w = Bitmap.Width(), h = Bitmap.Height();
    if (w <= 0 || h <= 0)
        return TGifStatus::BadData;
    if (w > 65535 || h > 65535)
        return TGifStatus::TooLarge;
    const int left = FramePos(Params.GIF_XPos, w), top = FramePos(Params.GIF_YPos, h);
    TGifIndexer indexer(Bitmap);
    TGifEncodedFrame frame;
    if (const TGifStatus st = EncodeFrame(Bitmap, Params, Progress, false, false, left, top, frame, indexer);
        st != TGifStatus::Ok)
        return st;

    std::vector<std::uint8_t> head;
    TGifScreen screen;
    // The file holds 89a blocks (graphic control, comment), whatever
    // version the record names.
    screen.Version = "GIF89a";
    // The screen holds the frame where it stands.
    screen.Width = std::uint16_t(left + w);
    screen.Height = std::uint16_t(top + h);
    const int b = frame.Bits;
    screen.Packed = std::uint8_t(0x80 | (b - 1) << 4 | (b - 1));
    screen.BackgroundIndex = std::uint8_t(indexer.Nearest(Params.GIF_Background));
    screen.serialize(head);
    frame.Table.serialize(head, 1 << b);
    std::vector<std::uint8_t> tail;
    PutComments(Params.GIF_Comments, tail);
    tail.push_back(gifTrailer);
    if (!Stream.WriteBuffer(head.data(), std::int64_t(head.size())) ||
        !Stream.WriteBuffer(frame.Bytes.data(), std::int64_t(frame.Bytes.size())) ||
        !Stream.WriteBuffer(tail.data(), std::int64_t(tail.size())))
        return TGifStatus::WriteFailed;
    Step(Progress, 100);
    return TGifStatus::Ok;
}

} // namespace

void WriteGifStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
{
    GifAbortIfFailed(Progress, WriteGif(Stream, Bitmap, Params, Progress));
}

// --- inserting, replacing, the loop extension ---------------------------------------------------

namespace {

// The whole GIF from the stream's position to its end.
bool ReadRest(TStream& Stream, std::vector<std::uint8_t>& Bytes)
{
    const std::int64_t start = Stream.Position();
    const std::int64_t n = std::max<std::int64_t>(0, Stream.Size() - start);
    Bytes.resize(std::size_t(n));
    const bool ok = Stream.ReadBuffer(Bytes.data(), n);
    Stream.SetPosition(start);
    return ok;
}

// Replaces the stream's content from its position by Bytes.
bool Rewrite(TStream& Stream, const std::vector<std::uint8_t>& Bytes)
{
    const std::int64_t start = Stream.Position();
    if (!Stream.WriteBuffer(Bytes.data(), std::int64_t(Bytes.size())))
        return false;
    const std::int64_t end = start + std::int64_t(Bytes.size());
    if (Stream.Size() > end && !Stream.SetSize(end))
        return false;
    Stream.SetPosition(end);
    return true;
}

// The application extension that sets the loop count (0: endless).
void PutLoop(std::vector<std::uint8_t>& Out, int LoopCount)
{
    static const char id[] = "NETSCAPE2.0";
    Out.push_back(gifExtensionIntroducer);
    Out.push_back(gifLabelApplication);
    Out.push_back(11);
    Out.insert(Out.end(), id, id + 11);
    Out.push_back(3);
    Out.push_back(1);
    Out.push_back(std::uint8_t(LoopCount & 0xFF));
    Out.push_back(std::uint8_t((LoopCount >> 8) & 0xFF));
    Out.push_back(0);
}

// The file's blocks as they will be laid out again.
struct TGifLayout {
    TGifFileSummary Summary;
    std::int64_t TableEnd = 0; // after the global table
    // The frames an insertion or a replacement needs (by number).
    TGifFrameEntry Before, At;
    bool HasBefore = false, HasAt = false;
};

TGifStatus ScanLayout(const std::vector<std::uint8_t>& Bytes, int Index, TGifLayout& L)
{
    TIEMemStream mem(Bytes.data(), std::int64_t(Bytes.size()));
    TGifSource source(mem, 0, std::int64_t(Bytes.size()));
    TGifScanner scan(source);
    scan.CollectText = true;
    if (const TGifStatus st = scan.ReadHeader(L.Summary.Screen, L.Summary.Global); st != TGifStatus::Ok)
        return st;
    L.TableEnd = source.pos();
    TGifFrameEntry f;
    while (scan.Next(f)) {
        ++L.Summary.FrameCount;
        if (f.Number == Index - 1) {
            L.Before = f;
            L.HasBefore = true;
        }
        if (f.Number == Index) {
            L.At = f;
            L.HasAt = true;
        }
    }
    // A file whose blocks break off cannot be laid out again safely.
    if (scan.Truncated)
        return TGifStatus::Truncated;
    L.Summary.LoopBlocks = std::move(scan.LoopBlocks);
    L.Summary.TrailerPos = scan.TrailerPos;
    return TGifStatus::Ok;
}

// Copies Bytes[From, To) to Out, leaving out the loop extensions.
void CopyBlocks(const std::vector<std::uint8_t>& Bytes, const TGifFileSummary& S, std::int64_t From,
                std::int64_t To, std::vector<std::uint8_t>& Out)
{
    std::int64_t at = From;
    for (const auto& [b, e] : S.LoopBlocks) {
        if (e <= at || b >= To)
            continue;
        if (b > at)
            Out.insert(Out.end(), Bytes.begin() + at, Bytes.begin() + b);
        at = std::max(at, e);
    }
    if (at < To)
        Out.insert(Out.end(), Bytes.begin() + at, Bytes.begin() + To);
}

// The extensions between a replaced frame's first graphic control extension
// and its descriptor that are not graphic control extensions (comments,
// say): they stay.
void CopyOtherExtensions(const std::vector<std::uint8_t>& Bytes, const TGifFileSummary& S, std::int64_t From,
                         std::int64_t To, std::vector<std::uint8_t>& Out)
{
    std::int64_t at = From;
    while (at < To) {
        if (Bytes[std::size_t(at)] != gifExtensionIntroducer || at + 1 >= To) {
            ++at;
            continue;
        }
        const std::int64_t start = at;
        const std::uint8_t label = Bytes[std::size_t(at + 1)];
        at += 2;
        while (at < To && Bytes[std::size_t(at)] != 0)
            at += 1 + Bytes[std::size_t(at)];
        at = std::min(at + 1, To);
        if (label != gifLabelGraphicControl)
            CopyBlocks(Bytes, S, start, at, Out);
    }
}

TGifStatus InsertFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool Replace,
                       int& Count)
{
    if (!Step(Progress, 0))
        return TGifStatus::Cancelled;
    const int w = Bitmap.Width(), h = Bitmap.Height();
    if (w <= 0 || h <= 0)
        return TGifStatus::BadData;
    if (w > 65535 || h > 65535)
        return TGifStatus::TooLarge;
    std::vector<std::uint8_t> old;
    if (!ReadRest(Stream, old))
        return TGifStatus::Truncated;
    const int index = Params.ImageIndex();
    TGifLayout layout;
    const bool fresh = old.empty();
    if (!fresh) {
        if (const TGifStatus st = ScanLayout(old, index, layout); st != TGifStatus::Ok)
            return st;
    }
    const int frames = layout.Summary.FrameCount;
    if (index < 0 || (Replace ? index >= frames : index > frames))
        return TGifStatus::NoFrame;

    const int left = FramePos(Params.GIF_XPos, w), top = FramePos(Params.GIF_YPos, h);
    TGifIndexer indexer(Bitmap);
    TGifEncodedFrame frame;
    if (const TGifStatus st = EncodeFrame(Bitmap, Params, Progress, true, true, left, top, frame, indexer);
        st != TGifStatus::Ok)
        return st;

    std::vector<std::uint8_t> out;
    try {
        TGifScreen screen = layout.Summary.Screen;
        if (fresh) {
            screen = TGifScreen();
            screen.Packed = std::uint8_t((frame.Bits - 1) << 4);
        }
        screen.Version = "GIF89a";
        screen.Width = std::uint16_t(std::max<int>(screen.Width, left + w));
        screen.Height = std::uint16_t(std::max<int>(screen.Height, top + h));
        screen.serialize(out);
        if (!fresh)
            out.insert(out.end(), old.begin() + TGifScreen::Size, old.begin() + layout.TableEnd);
        PutLoop(out, 0);
        if (!fresh) {
            const TGifFileSummary& s = layout.Summary;
            const std::int64_t end = s.TrailerPos >= 0 ? s.TrailerPos : std::int64_t(old.size());
            std::int64_t cut, resume;
            if (Replace) {
                cut = layout.At.ControlPos >= 0 ? layout.At.ControlPos : layout.At.DescriptorPos;
                resume = layout.At.EndPos;
            } else if (index == frames) {
                cut = resume = end;
            } else if (index == 0) {
                cut = resume = layout.At.ControlPos >= 0 ? layout.At.ControlPos : layout.At.DescriptorPos;
            } else {
                cut = resume = layout.Before.EndPos;
            }
            CopyBlocks(old, s, layout.TableEnd, cut, out);
            if (Replace)
                CopyOtherExtensions(old, s, cut, layout.At.DescriptorPos, out);
            out.insert(out.end(), frame.Bytes.begin(), frame.Bytes.end());
            CopyBlocks(old, s, resume, end, out);
        } else {
            out.insert(out.end(), frame.Bytes.begin(), frame.Bytes.end());
        }
        out.push_back(gifTrailer);
    } catch (const std::bad_alloc&) {
        return TGifStatus::OutOfMemory;
    }
    if (!Rewrite(Stream, out))
        return TGifStatus::WriteFailed;
    Count = Replace ? frames : frames + 1;
    Step(Progress, 100);
    return TGifStatus::Ok;
}

} // namespace

int InsertGifFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool Replace)
{
    int count = 0;
    const TGifStatus st = InsertFrame(Stream, Bitmap, Params, Progress, Replace, count);
    GifAbortIfFailed(Progress, st);
    return st == TGifStatus::Ok ? count : 0;
}

bool SetGifLoop(TStream& Stream, int LoopCount, int ScreenWidth, int ScreenHeight)
{
    std::vector<std::uint8_t> old;
    if (!ReadRest(Stream, old))
        return false;
    TGifLayout layout;
    if (ScanLayout(old, -1, layout) != TGifStatus::Ok)
        return false;
    std::vector<std::uint8_t> out;
    TGifScreen screen = layout.Summary.Screen;
    screen.Version = "GIF89a";
    screen.Width = std::uint16_t(std::clamp<int>(std::max<int>(screen.Width, ScreenWidth), 0, 65535));
    screen.Height = std::uint16_t(std::clamp<int>(std::max<int>(screen.Height, ScreenHeight), 0, 65535));
    screen.serialize(out);
    out.insert(out.end(), old.begin() + TGifScreen::Size, old.begin() + layout.TableEnd);
    PutLoop(out, std::clamp(LoopCount, 0, 65535));
    CopyBlocks(old, layout.Summary, layout.TableEnd, std::int64_t(old.size()), out);
    return Rewrite(Stream, out);
}

bool SetGifLoop(const std::string& FileName, int LoopCount, int ScreenWidth, int ScreenHeight)
{
    try {
        TMemoryStream whole;
        {
            TFileStream file(FileName, fmOpenRead);
            if (whole.CopyFrom(file, 0) != file.Size())
                return false;
        }
        whole.SetPosition(0);
        if (!SetGifLoop(whole, LoopCount, ScreenWidth, ScreenHeight))
            return false;
        TIEFileSave out(FileName);
        return out.Stream().WriteBuffer(whole.Memory(), whole.Size()) && out.Commit();
    } catch (...) {
        return false;
    }
}

// --- the codec's hooks ----------------------------------------------------------------------

namespace {

// Header-only reads describe what a load gives: one frame alone at its own
// size, or the composed screen of an animation.
void ReadGifHeader(TIEReadCall& c)
{
    const TGifStatus st = [&] {
        const int index = c.Params.GIF_ImageIndex();
        TGifFileSummary summary;
        TGifFrameEntry frame;
        if (const TGifStatus s = GifScanFile(c.Stream, c.BytesAvailable, summary, index, &frame);
            s != TGifStatus::Ok)
            return s;
        c.ImageCount = summary.FrameCount;
        GifFillScreenParams(c.Params, summary);
        if (index < 0 || index >= summary.FrameCount)
            return TGifStatus::NoFrame;
        GifFillFrameParams(c.Params, frame, summary);
        if (summary.FrameCount > 1 && !c.Params.GIF_RAWLoad) {
            int w = 0, h = 0;
            if (const TGifStatus s = GifCanvasSize(summary, IEGlobalSettings().MaxImagePixels, w, h);
                s != TGifStatus::Ok)
                return s;
            c.Params.SetWidth(w);
            c.Params.SetHeight(h);
            c.Params.OriginalWidth = w;
            c.Params.OriginalHeight = h;
            c.Params.GIF_XPos = 0;
            c.Params.GIF_YPos = 0;
            c.Params.GIF_Action = ioGIF_DrawBackground;
        }
        return TGifStatus::Ok;
    }();
    GifAbortIfFailed(c.Progress, st);
}

void ReadGif(TIEReadCall& c)
{
    if (c.ParamsOnly) {
        ReadGifHeader(c);
        return;
    }
    if (c.Params.GIF_RAWLoad) {
        TGifReadOptions o;
        o.Limit = c.BytesAvailable;
        ReadGifStream(c.Stream, c.Bitmap, c.ImageCount, c.Mask, c.Params, c.Progress, o);
        if (c.State)
            c.State->reset();
        return;
    }
    TGifComposeOptions o;
    o.Limit = c.BytesAvailable;
    if (c.IO && c.State && !c.FileName.empty() && c.IO->GIFFrameCaching != iefcNever) {
        o.Key = GifCacheKeyOf(c.FileName);
        o.UseCache = o.Key.Valid();
        o.AllFrames = o.UseCache && c.IO->GIFFrameCaching == iefcAllFrames && c.IO->AttachedImageView();
    }
    GifComposeFrame(c.Stream, c.Bitmap, c.ImageCount, c.Params, c.Progress, c.State, o);
}

void WriteGifHook(TIEWriteCall& c)
{
    WriteGifStream(c.Stream, c.Bitmap, c.Params, c.Progress);
}

void InsertGif(TIEWriteCall& c)
{
    InsertGifFrame(c.Stream, c.Bitmap, c.Params, c.Progress, false);
}

void ReplaceGif(TIEWriteCall& c)
{
    InsertGifFrame(c.Stream, c.Bitmap, c.Params, c.Progress, true);
}

TColor ToColor(TRGB c)
{
    return TColor(c.r) | TColor(c.g) << 8 | TColor(c.b) << 16;
}

bool GifBackground(const TIOParams& p, TColor& Background)
{
    Background = ToColor(p.GIF_FlagTranspColor ? p.GIF_TranspColor : p.GIF_Background);
    return true;
}

} // namespace

const TIECodec GifCodec = {
    .FileType = ioGIF,
    .Name = "GIF",
    .Read = &ReadGif,
    .ReadHeader = &ReadGifHeader,
    .Write = &WriteGifHook,
    .CountFrames = &GifCountFrames,
    .Insert = &InsertGif,
    .Replace = &ReplaceGif,
    .maskToAlpha = true,
    .giveBackground = &GifBackground,
};
