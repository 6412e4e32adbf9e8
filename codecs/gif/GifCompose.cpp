// Frame composition: frame k of an animation as a viewer shows it, the
// frames before it drawn on the logical screen and disposed of as each asks
// (GIF89a, section 23, disposal methods).
//
// The screen starts as the background colour, not covered (alpha 0). Before
// a frame is drawn the previous frame's disposal is carried out: "restore to
// previous" puts back the screen as it was before that frame, "restore to
// background" uncovers the frame's rectangle (background colour, alpha 0),
// "none" and "do not dispose" leave it. A frame that will restore to previous
// keeps a copy of the screen as it is then, after the previous disposal, so
// that consecutive such frames each restore what was under them. A frame is
// drawn through its transparent index and only as far as its data reaches;
// what it draws is covered (alpha 255). Everything is clipped to the screen.
//
// The screen has the logical screen's size, widened to the largest frame;
// when the logical screen claims far more than the frames ever reach it
// shrinks to the area they do reach (GifCanvasSize). Its size is the same
// for every frame of the file.
//
// The result is the screen in the highest pixel format of the frames drawn
// (ie1g, then ie8p with NativePixelFormat, then ie24RGB) with an alpha
// channel where something is uncovered; an ie8p result that would need more
// than 256 colours stays ie24RGB rather than lose colours.
//
// An earlier frame that cannot be decoded (no data, beyond the limits) draws
// nothing; the requested frame must decode. A failed or cancelled load leaves
// the buffer as it was and drops the cache.

#include "codecs/gif/GifCompose.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <new>

#include "codecs/gif/gif.h"
#include "imaging/IEGlobalSettings.h"

namespace {

// Screens of more pixels than this that are more than four times the area
// the frames reach are shrunk to that area.
constexpr std::int64_t LargeCanvas = std::int64_t(1) << 24;
// The all-frames mode keeps at most this many composed pixels.
constexpr std::int64_t AllFramesBudget = std::int64_t(1) << 28;

bool Step(TProgressRec& Progress, int Percent)
{
    return IEProgressStep(Progress, std::clamp(Percent, 0, 100));
}

void ApplyMask(TIEBitmap& Bitmap, const TIEMask& Mask)
{
    TIEBitmap* alpha = Bitmap.AlphaChannel();
    if (!alpha)
        return;
    for (int y = 0; y < Bitmap.Height(); ++y)
        std::memcpy(alpha->Scanline(y), Mask.Scanline(y), std::size_t(Bitmap.Width()));
    alpha->SyncFull();
}

// The palette of a composed screen when it has at most 256 colours.
class TColourSet {
public:
    // The index of c, added when new; -1 when the set is full.
    int Find(TRGB c)
    {
        const std::uint32_t key = std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | c.b;
        std::uint32_t h = (key * 2654435761u) >> 22; // 1024 slots
        for (;;) {
            if (fSlot[h] < 0) {
                if (fCount == 256)
                    return -1;
                fKey[h] = key;
                fSlot[h] = std::int16_t(fCount);
                fColours[fCount] = c;
                return fCount++;
            }
            if (fKey[h] == key)
                return fSlot[h];
            h = (h + 1) & 1023;
        }
    }
    int Count() const { return fCount; }
    const TRGB* Colours() const { return fColours; }

    TColourSet() { std::fill(std::begin(fSlot), std::end(fSlot), std::int16_t(-1)); }

private:
    std::uint32_t fKey[1024] = {};
    std::int16_t fSlot[1024];
    TRGB fColours[256] = {};
    int fCount = 0;
};

class TGifComposer {
public:
    TGifComposer(TStream& Stream, TIEBitmap& Bitmap, int& FrameCount, TIOParams& Params, TProgressRec& Progress,
                 std::unique_ptr<TIECodecState>* State, const TGifComposeOptions& Options)
        : fStream(Stream), fBitmap(Bitmap), fFrameCount(FrameCount), fParams(Params), fProgress(Progress),
          fState(State), fOptions(Options)
    {
    }

    TGifStatus Run();

private:
    TGifStatus ReadSingle(const TGifFrameEntry& Frame);
    TGifStatus Compose(int From, int To, bool KeepAll);
    // Draws one frame after disposing of the previous one; answers how the
    // frame itself decoded (the screen is usable whatever it answers, but
    // Cancelled and OutOfMemory).
    TGifStatus ComposeOne(TGifSource& Source, const TGifFrameEntry& Frame, int Done, int Total);
    void Dispose();
    void DrawRow(const TGifFrameEntry& Frame, const TGifColorTable& Table, int Row, const std::uint8_t* Idx,
                 int Count);
    TGifStatus Output(TIEBitmap& Out) const;
    void FillParams(const TGifFrameEntry& Frame);

    TStream& fStream;
    TIEBitmap& fBitmap;
    int& fFrameCount;
    TIOParams& fParams;
    TProgressRec& fProgress;
    std::unique_ptr<TIECodecState>* fState;
    const TGifComposeOptions& fOptions;
    std::int64_t fBegin = 0, fEnd = 0;
    // The state being worked on: the object's cache, or one of this load's own.
    TGifCompositionCache* s = nullptr;
    TGifCompositionCache fLocal;
    TGifIndices fIdx;
};

void TGifComposer::FillParams(const TGifFrameEntry& Frame)
{
    GifFillFrameParams(fParams, Frame, s->Summary);
    fParams.SetWidth(s->CanvasWidth);
    fParams.SetHeight(s->CanvasHeight);
    fParams.OriginalWidth = s->CanvasWidth;
    fParams.OriginalHeight = s->CanvasHeight;
    fParams.GIF_XPos = 0;
    fParams.GIF_YPos = 0;
    fParams.GIF_Action = ioGIF_DrawBackground;
}

TGifStatus TGifComposer::ReadSingle(const TGifFrameEntry& Frame)
{
    GifFillFrameParams(fParams, Frame, s->Summary);
    TGifSource source(fStream, fBegin, fEnd);
    std::unique_ptr<TIEMask> mask;
    const TGifStatus st =
        GifReadFrame(source, s->Summary, Frame, fBitmap, mask, fParams.NativePixelFormat, false, fProgress);
    if (st == TGifStatus::Ok && mask)
        ApplyMask(fBitmap, *mask);
    return st;
}

void TGifComposer::Dispose()
{
    TGifCanvas& c = s->Canvas;
    if (s->PrevDisposal == ioGIF_RestorePrev && s->HasSaved) {
        c = s->Saved;
    } else if (s->PrevDisposal == ioGIF_DrawBackground) {
        const int x1 = std::min(c.Width, s->PrevLeft), x2 = std::min(c.Width, s->PrevLeft + s->PrevWidth);
        const int y1 = std::min(c.Height, s->PrevTop), y2 = std::min(c.Height, s->PrevTop + s->PrevHeight);
        const TRGB bg = fParams.GIF_Background;
        for (int y = y1; y < y2; ++y) {
            const std::size_t at = std::size_t(y) * std::size_t(c.Width);
            std::fill(c.Pixels.begin() + std::ptrdiff_t(at + x1), c.Pixels.begin() + std::ptrdiff_t(at + x2), bg);
            std::fill(c.Alpha.begin() + std::ptrdiff_t(at + x1), c.Alpha.begin() + std::ptrdiff_t(at + x2), 0);
        }
    }
}

void TGifComposer::DrawRow(const TGifFrameEntry& Frame, const TGifColorTable& Table, int Row,
                           const std::uint8_t* Idx, int Count)
{
    TGifCanvas& c = s->Canvas;
    const int y = Frame.Descriptor.Top + Row, x0 = Frame.Descriptor.Left;
    if (y >= c.Height || x0 >= c.Width)
        return;
    const int n = std::min(Count, c.Width - x0);
    const std::size_t at = std::size_t(y) * std::size_t(c.Width) + std::size_t(x0);
    TRGB* px = c.Pixels.data() + at;
    std::uint8_t* a = c.Alpha.data() + at;
    const TRGB* pal = Table.Colors;
    if (Frame.Control.HasTransparency()) {
        const std::uint8_t ti = Frame.Control.TransparentIndex;
        for (int i = 0; i < n; ++i) {
            const std::uint8_t v = Idx[i];
            if (v != ti) {
                px[i] = pal[v];
                a[i] = 255;
            }
        }
    } else {
        for (int i = 0; i < n; ++i)
            px[i] = pal[Idx[i]];
        std::memset(a, 255, std::size_t(std::max(n, 0)));
    }
}

TGifStatus TGifComposer::ComposeOne(TGifSource& Source, const TGifFrameEntry& Frame, int Done, int Total)
{
    Dispose();
    const int disposal = GifDisposalAction(Frame.Control.Disposal());
    s->HasSaved = disposal == ioGIF_RestorePrev;
    if (s->HasSaved)
        s->Saved = s->Canvas;

    const TGifColorTable table = GifActiveTable(Frame, s->Summary);
    s->Format = std::max(s->Format, GifFramePixelFormat(table, fParams.NativePixelFormat));
    TGifStatus st = GifCheckFrame(Frame, IEGlobalSettings().MaxImagePixels);
    if (st == TGifStatus::Ok) {
        const int w = Frame.Descriptor.Width, h = Frame.Descriptor.Height;
        st = GifDecodeFrame(Source, Frame, fIdx, [&](int r) {
            DrawRow(Frame, table, fIdx.RowOf[std::size_t(r)], fIdx.StoredRow(r), w);
            return Step(fProgress, int(std::trunc((Done + double(r + 1) / h) * 100.0 / Total)));
        });
        if (st == TGifStatus::Ok) {
            const std::size_t r = fIdx.Decoded / std::size_t(w);
            if (r < std::size_t(h))
                DrawRow(Frame, table, fIdx.RowOf[r], fIdx.StoredRow(int(r)), int(fIdx.Decoded % std::size_t(w)));
        }
    }
    s->PrevDisposal = disposal;
    s->PrevLeft = Frame.Descriptor.Left;
    s->PrevTop = Frame.Descriptor.Top;
    s->PrevWidth = Frame.Descriptor.Width;
    s->PrevHeight = Frame.Descriptor.Height;
    ++s->LastDecodedFrames;
    return st;
}

TGifStatus TGifComposer::Compose(int From, int To, bool KeepAll)
{
    TGifSource source(fStream, fBegin, fEnd);
    TGifScanner scan(source);
    if (From == 0) {
        TGifScreen screen;
        TGifColorTable global;
        if (const TGifStatus st = scan.ReadHeader(screen, global); st != TGifStatus::Ok)
            return st;
        TGifCanvas& c = s->Canvas;
        c.Width = s->CanvasWidth;
        c.Height = s->CanvasHeight;
        const std::size_t n = std::size_t(c.Width) * std::size_t(c.Height);
        c.Pixels.assign(n, fParams.GIF_Background);
        c.Alpha.assign(n, 0);
        s->HasSaved = false;
        s->Saved = TGifCanvas();
        s->PrevDisposal = ioGIF_None;
        s->Format = ieNull;
    } else {
        scan.ResumeAt(s->ResumePos, From);
    }
    const int total = To - From + 1;
    TGifFrameEntry f;
    for (int a = From; a <= To; ++a) {
        // A file that changed under the summary.
        if (!scan.Next(f) || f.Number != a)
            return TGifStatus::Truncated;
        const TGifStatus drawn = ComposeOne(source, f, a - From, total);
        if (drawn == TGifStatus::Cancelled || drawn == TGifStatus::OutOfMemory ||
            (drawn != TGifStatus::Ok && a == fParams.GIF_ImageIndex()))
            return drawn;
        s->Index = a;
        s->Frame = f;
        s->ResumePos = scan.StopPos;
        if (KeepAll) {
            auto kept = std::make_unique<TGifComposedFrame>();
            if (const TGifStatus st = Output(kept->Bitmap); st != TGifStatus::Ok)
                return st;
            kept->Entry = f;
            kept->Status = drawn;
            s->All.push_back(std::move(kept));
        }
    }
    return TGifStatus::Ok;
}

TGifStatus TGifComposer::Output(TIEBitmap& Out) const
{
    const TGifCanvas& c = s->Canvas;
    const int w = c.Width, h = c.Height;
    TIEPixelFormat pf = s->Format == ieNull ? ie24RGB : s->Format;
    std::unique_ptr<TColourSet> colours;
    std::vector<std::uint8_t> index;
    if (pf == ie8p) {
        colours = std::make_unique<TColourSet>();
        index.resize(c.Pixels.size());
        for (std::size_t i = 0; i < c.Pixels.size() && pf == ie8p; ++i) {
            const int at = colours->Find(c.Pixels[i]);
            if (at < 0)
                pf = ie24RGB;
            else
                index[i] = std::uint8_t(at);
        }
    }
    if (!Out.Allocate(w, h, pf))
        return TGifStatus::OutOfMemory;
    if (pf == ie8p) {
        for (int i = 0; i < 256; ++i)
            Out.SetPalette(i, i < colours->Count() ? colours->Colours()[i] : TRGB{0, 0, 0});
        Out.SetPaletteUsed(colours->Count());
    }
    for (int y = 0; y < h; ++y) {
        const std::size_t at = std::size_t(y) * std::size_t(w);
        const TRGB* px = c.Pixels.data() + at;
        std::uint8_t* row = Out.Scanline(y);
        switch (pf) {
        case ie1g:
            std::memset(row, 0, std::size_t((w + 7) / 8));
            for (int x = 0; x < w; ++x)
                if (int(px[x].r) + px[x].g + px[x].b >= 384)
                    row[x >> 3] |= std::uint8_t(0x80 >> (x & 7));
            break;
        case ie8p:
            std::memcpy(row, index.data() + at, std::size_t(w));
            break;
        default:
            std::memcpy(row, px, std::size_t(w) * 3);
            break;
        }
    }
    if (std::find_if(c.Alpha.begin(), c.Alpha.end(), [](std::uint8_t v) { return v != 255; }) != c.Alpha.end()) {
        TIEBitmap* alpha = Out.AlphaChannel();
        if (!alpha)
            return TGifStatus::OutOfMemory;
        for (int y = 0; y < h; ++y)
            std::memcpy(alpha->Scanline(y), c.Alpha.data() + std::size_t(y) * std::size_t(w), std::size_t(w));
        alpha->SyncFull();
    }
    return TGifStatus::Ok;
}

TGifStatus TGifComposer::Run()
{
    if (!Step(fProgress, 0))
        return TGifStatus::Cancelled;
    const int k = fParams.GIF_ImageIndex();
    fBegin = fStream.Position();
    const std::int64_t size = fStream.Size();
    fEnd = fOptions.Limit > 0 ? std::min(size, fBegin + fOptions.Limit) : size;

    const bool caching = fOptions.UseCache && fState && fOptions.Key.Valid();
    if (caching) {
        s = dynamic_cast<TGifCompositionCache*>(fState->get());
        if (!s || !(s->Key == fOptions.Key)) {
            *fState = std::make_unique<TGifCompositionCache>();
            s = static_cast<TGifCompositionCache*>(fState->get());
        }
    } else {
        s = &fLocal;
        if (fState)
            fState->reset();
    }
    s->LastDecodedFrames = 0;

    // The file's summary, once per file while the cache holds.
    const bool known = caching && (s->Index >= 0 || !s->All.empty());
    TGifFrameEntry single;
    if (!known) {
        s->Key = fOptions.Key;
        s->Index = -1;
        s->All.clear();
        if (const TGifStatus st = GifScanFile(fStream, fEnd - fBegin, s->Summary, 0, &single); st != TGifStatus::Ok)
            return st;
    }
    const TGifFileSummary& sum = s->Summary;
    fFrameCount = sum.FrameCount;
    GifFillScreenParams(fParams, sum);
    if (k < 0 || k >= sum.FrameCount)
        return TGifStatus::NoFrame;
    if (sum.FrameCount == 1) {
        // One frame is shown as it is, at its own size; nothing to keep.
        const TGifStatus st = ReadSingle(single);
        if (fState)
            fState->reset();
        return st;
    }
    if (!known) {
        if (const TGifStatus st =
                GifCanvasSize(sum, IEGlobalSettings().MaxImagePixels, s->CanvasWidth, s->CanvasHeight);
            st != TGifStatus::Ok)
            return st;
    }

    TGifStatus st = TGifStatus::Ok;
    try {
        const std::int64_t canvas = std::int64_t(s->CanvasWidth) * s->CanvasHeight;
        if (caching && fOptions.AllFrames && canvas * sum.FrameCount <= AllFramesBudget) {
            if (std::ssize(s->All) != sum.FrameCount) {
                s->All.clear();
                st = Compose(0, sum.FrameCount - 1, true);
            }
            if (st == TGifStatus::Ok && s->All[std::size_t(k)]->Status != TGifStatus::Ok)
                st = s->All[std::size_t(k)]->Status;
            if (st == TGifStatus::Ok) {
                const TGifComposedFrame& f = *s->All[std::size_t(k)];
                fBitmap.AssignEx(const_cast<TIEBitmap&>(f.Bitmap), false);
                if (fBitmap.IsEmpty())
                    st = TGifStatus::OutOfMemory;
                else
                    FillParams(f.Entry);
            }
        } else {
            s->All.clear();
            const bool resume = caching && s->Index >= 0 && (s->Index == k || s->Index == k - 1);
            if (resume) {
                if (s->Index != k)
                    st = Compose(k, k, false);
            } else {
                s->Index = -1;
                st = Compose(0, k, false);
            }
            if (st == TGifStatus::Ok)
                st = Output(fBitmap);
            if (st == TGifStatus::Ok)
                FillParams(s->Frame);
        }
    } catch (const std::bad_alloc&) {
        st = TGifStatus::OutOfMemory;
    }
    return st;
}

} // namespace

TGifCacheKey GifCacheKeyOf(const std::string& FileName)
{
    namespace fs = std::filesystem;
    TGifCacheKey key;
    std::error_code ec;
    const fs::path p(FileName);
    if (!fs::is_regular_file(p, ec))
        return key;
    const auto size = fs::file_size(p, ec);
    if (ec)
        return key;
    const auto time = fs::last_write_time(p, ec);
    if (ec)
        return key;
    key.FileName = FileName;
    key.Size = std::int64_t(size);
    key.ModTime = std::int64_t(time.time_since_epoch().count());
    return key;
}

TGifStatus GifCanvasSize(const TGifFileSummary& Summary, std::int64_t MaxPixels, int& Width, int& Height)
{
    const std::int64_t w0 = std::max<std::int64_t>(Summary.Screen.Width, Summary.MaxFrameWidth);
    const std::int64_t h0 = std::max<std::int64_t>(Summary.Screen.Height, Summary.MaxFrameHeight);
    if (w0 <= 0 || h0 <= 0)
        return TGifStatus::BadData;
    std::int64_t w = w0, h = h0;
    const std::int64_t reachW = Summary.MaxRight > 0 ? std::min(w0, Summary.MaxRight) : w0;
    const std::int64_t reachH = Summary.MaxBottom > 0 ? std::min(h0, Summary.MaxBottom) : h0;
    if (w0 * h0 > LargeCanvas && w0 * h0 > 4 * reachW * reachH) {
        w = reachW;
        h = reachH;
    }
    if (w * h > MaxPixels)
        return TGifStatus::TooLarge;
    Width = int(w);
    Height = int(h);
    return TGifStatus::Ok;
}

void GifComposeFrame(TStream& Stream, TIEBitmap& Bitmap, int& FrameCount, TIOParams& Params, TProgressRec& Progress,
                     std::unique_ptr<TIECodecState>* State, const TGifComposeOptions& Options)
{
    FrameCount = 0;
    TGifComposer composer(Stream, Bitmap, FrameCount, Params, Progress, State, Options);
    const TGifStatus st = composer.Run();
    if (st == TGifStatus::Ok)
        Step(Progress, 100);
    else if (State)
        State->reset();
    GifAbortIfFailed(Progress, st);
}
