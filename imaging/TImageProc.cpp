#include "imaging/TImageProc.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/IEErrors.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/TIEQuantizer.h"
#include "platform/TBitmap.h"

namespace {

// Tags of the operations that save an automatic undo snapshot.
constexpr int kOpConvertTo = 1;
constexpr int kOpBWOrdered = 2;
constexpr int kOpBWThreshold = 3;

// The ordered-dither matrix, indexed [x mod 8][y mod 8]; the same one the
// buffer's own two-colour conversion uses.
constexpr std::uint8_t kDither[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
};

// Above this in all three channels a pixel counts as pure white for the
// ordered pattern, so paper-white areas come out clean.
constexpr int kNearWhite = 250;

// One more than the largest squared distance between two colours, 3 * 255^2.
constexpr int kNoDistance = 195076;

// The grey level with the global coefficients.
struct TGrey {
    int r = IEGlobalSettings().RedToGrayCoef;
    int g = IEGlobalSettings().GreenToGrayCoef;
    int b = IEGlobalSettings().BlueToGrayCoef;
    int operator()(int R, int G, int B) const { return std::clamp((R * r + G * g + B * b) / 100, 0, 255); }
};

std::uint8_t Clamp255(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

std::uint32_t Key(TRGB c) { return std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | c.b; }

// The palette entry nearest to a colour (squared distance, the lowest index on
// ties). Entries are sorted by green so that a search walks outwards from the
// colour's green and stops in a direction once the green difference alone
// exceeds the best distance; a small direct-mapped cache answers repeats.
class TNearestColor {
public:
    explicit TNearestColor(const std::vector<TRGB>& palette)
    {
        fEntries.reserve(palette.size());
        for (std::size_t i = 0; i < palette.size(); ++i)
            fEntries.push_back({palette[i].r, palette[i].g, palette[i].b, int(i)});
        std::sort(fEntries.begin(), fEntries.end(),
                  [](const TEntry& a, const TEntry& b) { return a.g != b.g ? a.g < b.g : a.index < b.index; });
        for (int g = 0, i = 0; g < 256; ++g) {
            while (i < int(fEntries.size()) && fEntries[std::size_t(i)].g < g)
                ++i;
            fFirstAtGreen[g] = i;
        }
        std::fill(std::begin(fCacheKey), std::end(fCacheKey), kEmpty);
    }

    int operator()(TRGB c)
    {
        const std::uint32_t key = Key(c);
        const std::uint32_t slot = (key * 2654435761u) >> (32 - kCacheBits);
        if (fCacheKey[slot] == key)
            return fCacheIndex[slot];
        const int found = Search(c);
        fCacheKey[slot] = key;
        fCacheIndex[slot] = std::uint16_t(found);
        return found;
    }

private:
    struct TEntry {
        int r, g, b, index;
    };
    static constexpr int kCacheBits = 14;
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

    int Search(TRGB c) const
    {
        int best = kNoDistance, bestIndex = 0;
        auto consider = [&](const TEntry& e) {
            const int dr = e.r - c.r, dg = e.g - c.g, db = e.b - c.b;
            const int d = dr * dr + dg * dg + db * db;
            if (d < best || (d == best && e.index < bestIndex)) {
                best = d;
                bestIndex = e.index;
            }
        };
        const int n = int(fEntries.size());
        const int start = fFirstAtGreen[c.g];
        // Strictly greater, so that an entry at the same distance with a lower
        // index is still seen.
        for (int i = start; i < n; ++i) {
            const int dg = fEntries[std::size_t(i)].g - c.g;
            if (dg * dg > best)
                break;
            consider(fEntries[std::size_t(i)]);
        }
        for (int i = start - 1; i >= 0; --i) {
            const int dg = c.g - fEntries[std::size_t(i)].g;
            if (dg * dg > best)
                break;
            consider(fEntries[std::size_t(i)]);
        }
        return bestIndex;
    }

    std::vector<TEntry> fEntries;
    int fFirstAtGreen[256];
    std::uint32_t fCacheKey[1 << kCacheBits];
    std::uint16_t fCacheIndex[1 << kCacheBits];
};

// Leaves the task at "none" however an operation ends, a throw included.
struct TTaskReset {
    TIEProcTask& task;
    ~TTaskReset() { task = ieptNone; }
};

void CopyRow(const TIEBitmap& bmp, int y, std::vector<TRGB>& out)
{
    std::memcpy(out.data(), bmp.Scanline(y), out.size() * sizeof(TRGB));
}

} // namespace

// ---------------------------------------------------------------- binding

TImageProc::TImageProc() = default;

TImageProc::TImageProc(TIEBitmap* Bitmap) : fIEBitmap(Bitmap) {}

TImageProc::TImageProc(TIEProcView* View) : fView(View), fAutoUndo(true) {}

TImageProc::~TImageProc() = default;

void TImageProc::SetAttachedView(TIEProcView* View)
{
    fIEBitmap = nullptr;
    fBitmap = nullptr;
    fBitmapWrapper.reset();
    fView = View;
}

void TImageProc::SetAttachedIEBitmap(TIEBitmap* Bitmap)
{
    fView = nullptr;
    fBitmap = nullptr;
    fBitmapWrapper.reset();
    fIEBitmap = Bitmap;
}

void TImageProc::SetAttachedBitmap(TBitmap* Bitmap)
{
    fView = nullptr;
    fIEBitmap = nullptr;
    fBitmapWrapper.reset();
    fBitmap = Bitmap;
    if (Bitmap) {
        fBitmapWrapper = std::make_unique<TIEBitmap>();
        fBitmapWrapper->EncapsulateTBitmap(Bitmap, false);
    }
}

TIEBitmap* TImageProc::IEBitmap() const
{
    if (fView)
        return fView->ProcBitmap();
    if (fBitmap)
        return fBitmapWrapper.get();
    return fIEBitmap;
}

TColor TImageProc::Background() const { return fView ? fView->ProcBackground() : fBackground; }

// ---------------------------------------------------------------- the frame

TIEBitmap* TImageProc::PrepareBuffer()
{
    if (fView)
        fView->ProcWaitForWork();
    if (fBitmap)
        fBitmapWrapper->EncapsulateTBitmap(fBitmap, false);
    return IEBitmap();
}

TIEBitmap* TImageProc::BeginWork(TIEPixelFormats AllowedFormats, const std::string& UndoCaption, int Operation,
                                 TIEProcTask Task)
{
    TIEBitmap* bmp = PrepareBuffer();
    // An empty buffer counts as missing too: there is no image to work on.
    if (!bmp || bmp->IsEmpty())
        throw EIEException("Active layer does not contain bitmap");
    if (!bmp->CheckFormat(AllowedFormats, fAutoConvertFormat))
        return nullptr;
    if (fAutoUndo)
        SaveUndo(UndoCaption, ieuImage, true, Operation);
    fProgressTask = Task;
    return bmp;
}

void TImageProc::EndWork()
{
    Update();
    Progress(100);
    if (OnFinishWork)
        OnFinishWork(this);
    fProgressTask = ieptNone;
}

void TImageProc::Progress(int Percent)
{
    if (OnProgress)
        OnProgress(this, Percent);
    if (fView)
        fView->ProcProgress(fProgressTask, Percent);
}

void TImageProc::RowDone(int Row, int Height) { Progress(int((Row + 1) * 100.0 / (Height + 0.5))); }

void TImageProc::Update()
{
    TIEBitmap* bmp = IEBitmap();
    if (!bmp)
        return;
    if (fBitmap)
        bmp->RemoveAlphaChannel();
    bmp->Changed();
    if (fView)
        fView->ProcUpdate();
    if (fBitmap)
        fBitmap->SetModified(true);
}

// ---------------------------------------------------------------- colour reduction

void TImageProc::ConvertTo(int NumColors, TIEDitherMethod DitherMethod)
{
    TTaskReset reset{fProgressTask};
    TIEBitmap* bmp = BeginWork({ie24RGB}, "Reduce to " + std::to_string(NumColors) + " colors", kOpConvertTo,
                               NumColors < 3 ? ieptBlackWhite : ieptColorReduction);
    if (!bmp)
        return;
    if (NumColors < 3) {
        if (DitherMethod == ieOrdered)
            ReduceOrdered(*bmp);
        else
            ReduceThreshold(*bmp, -1);
    } else if (NumColors <= 256 && DitherMethod == ieDithering) {
        ReduceDiffused(*bmp, NumColors);
    } else if (NumColors <= 1024) {
        ReduceInPlace(*bmp, NumColors, nullptr);
    }
    EndWork();
}

void TImageProc::ConvertToPalette(int NumColors, std::vector<TRGB>& OutPalette, TIEDitherMethod DitherMethod)
{
    if (NumColors < 1)
        return;
    TTaskReset reset{fProgressTask};
    TIEBitmap* bmp = BeginWork({ie24RGB}, "Reduce to " + std::to_string(NumColors) + " colors", kOpConvertTo,
                               NumColors < 3 ? ieptBlackWhite : ieptColorReduction);
    if (!bmp)
        return;
    if (NumColors < 3) {
        if (DitherMethod == ieOrdered)
            ReduceOrdered(*bmp);
        else
            ReduceThreshold(*bmp, -1);
        OutPalette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    } else if (NumColors <= 1024) {
        ReduceInPlace(*bmp, NumColors, &OutPalette);
    } else {
        OutPalette.clear();
    }
    EndWork();
}

void TImageProc::ConvertToBWOrdered()
{
    TTaskReset reset{fProgressTask};
    TIEBitmap* bmp = BeginWork({ie24RGB}, "Black and white (ordered)", kOpBWOrdered, ieptBlackWhite);
    if (!bmp)
        return;
    ReduceOrdered(*bmp);
    EndWork();
}

int TImageProc::ConvertToBWThreshold(int Threshold)
{
    TTaskReset reset{fProgressTask};
    TIEBitmap* bmp = BeginWork({ie24RGB}, "Black and white (threshold)", kOpBWThreshold, ieptBlackWhite);
    if (!bmp)
        return -1;
    const int used = ReduceThreshold(*bmp, Threshold);
    EndWork();
    return used;
}

void TImageProc::ReduceOrdered(TIEBitmap& bmp)
{
    if (bmp.PixelFormat() != ie24RGB)
        return;
    const int w = bmp.Width(), h = bmp.Height();
    TIEBitmap out;
    if (!out.Allocate(w, h, ie1g))
        return;
    const TGrey g8;
    for (int k = 0; k < h; ++k) {
        const int y = bmp.StorageRow(k);
        const std::uint8_t* src = bmp.Scanline(y);
        std::uint8_t* dst = out.Scanline(y);
        std::uint8_t bits = 0;
        for (int x = 0; x < w; ++x, src += 3) {
            const int b = src[0], g = src[1], r = src[2];
            const int v = r > kNearWhite && g > kNearWhite && b > kNearWhite ? 64 : g8(r, g, b) / 4;
            bits = std::uint8_t(bits << 1 | (v > kDither[x & 7][y & 7] ? 1 : 0));
            if ((x & 7) == 7) {
                dst[x >> 3] = bits;
                bits = 0;
            }
        }
        if (w & 7)
            dst[w >> 3] = std::uint8_t(bits << (8 - (w & 7)));
        RowDone(k, h);
    }
    bmp.AssignImage(out);
}

int TImageProc::ReduceThreshold(TIEBitmap& bmp, int Threshold)
{
    if (bmp.PixelFormat() != ie24RGB)
        return -1;
    const int w = bmp.Width(), h = bmp.Height();
    const TGrey g8;
    int t = Threshold;
    if (t == -1) {
        // The grey level of the average colour: each row's channel sums are
        // divided by the width, and those row averages averaged over the
        // height, as the buffer's own threshold conversion does.
        std::int64_t sum[3] = {0, 0, 0};
        for (int k = 0; k < h; ++k) {
            const std::uint8_t* p = bmp.Scanline(bmp.StorageRow(k));
            std::int64_t row[3] = {0, 0, 0};
            for (int x = 0; x < w; ++x, p += 3) {
                row[0] += p[2];
                row[1] += p[1];
                row[2] += p[0];
            }
            for (int i = 0; i < 3; ++i)
                sum[i] += row[i] / w;
        }
        t = g8(int(sum[0] / h), int(sum[1] / h), int(sum[2] / h));
    }
    TIEBitmap out;
    if (!out.Allocate(w, h, ie1g))
        return t;
    for (int k = 0; k < h; ++k) {
        const int y = bmp.StorageRow(k);
        const std::uint8_t* src = bmp.Scanline(y);
        std::uint8_t* dst = out.Scanline(y);
        std::uint8_t bits = 0;
        for (int x = 0; x < w; ++x, src += 3) {
            bits = std::uint8_t(bits << 1 | (g8(src[2], src[1], src[0]) >= t ? 1 : 0));
            if ((x & 7) == 7) {
                dst[x >> 3] = bits;
                bits = 0;
            }
        }
        if (w & 7)
            dst[w >> 3] = std::uint8_t(bits << (8 - (w & 7)));
        RowDone(k, h);
    }
    bmp.AssignImage(out);
    return t;
}

void TImageProc::ReduceInPlace(TIEBitmap& bmp, int NumColors, std::vector<TRGB>* OutPalette)
{
    if (bmp.PixelFormat() != ie24RGB)
        return;
    std::vector<TRGB> map(std::size_t(NumColors), TRGB{0, 0, 0});
    {
        TIEQuantizer q(bmp, map.data(), NumColors);
        // The quantiser answers every colour of its own image; a stray
        // answer outside the palette falls back to the nearest entry rather
        // than index past it.
        std::unique_ptr<TNearestColor> nearest;
        auto index = [&](TRGB c) {
            const int i = q.RGBIndex(c);
            if (i >= 0 && i < NumColors)
                return i;
            if (!nearest)
                nearest = std::make_unique<TNearestColor>(map);
            return (*nearest)(c);
        };
        const int w = bmp.Width(), h = bmp.Height();
        for (int k = 0; k < h; ++k) {
            std::uint8_t* p = bmp.Scanline(bmp.StorageRow(k));
            // Neighbouring pixels often share a colour; one lookup serves a run.
            TRGB last{};
            int lastIndex = -1;
            for (int x = 0; x < w; ++x, p += 3) {
                const TRGB c{p[0], p[1], p[2]};
                if (lastIndex < 0 || !(c == last)) {
                    last = c;
                    lastIndex = index(c);
                }
                const TRGB& m = map[std::size_t(lastIndex)];
                p[0] = m.b;
                p[1] = m.g;
                p[2] = m.r;
            }
            RowDone(k, h);
        }
    }
    if (OutPalette)
        *OutPalette = std::move(map);
}

void TImageProc::ReduceDiffused(TIEBitmap& bmp, int NumColors)
{
    if (bmp.PixelFormat() != ie24RGB)
        return;
    const int w = bmp.Width(), h = bmp.Height();
    std::vector<TRGB> map(std::size_t(NumColors), TRGB{0, 0, 0});
    TIEQuantizer q(bmp, map.data(), NumColors);
    TIEBitmap out;
    if (!out.Allocate(w, h, ie8p))
        return;
    out.SetPaletteUsed(NumColors);
    for (int i = 0; i < NumColors; ++i)
        out.SetPalette(i, map[std::size_t(i)]);
    auto nearest = std::make_unique<TNearestColor>(map);

    // Two working rows; errors go right within the current row and down-left,
    // down and down-right into the next, each sum clamped at once.
    std::vector<TRGB> cur(static_cast<std::size_t>(w)), next(static_cast<std::size_t>(w));
    CopyRow(bmp, 0, cur);
    if (h > 1)
        CopyRow(bmp, 1, next);
    auto add = [](std::uint8_t& channel, int amount) { channel = Clamp255(channel + amount); };
    for (int y = 0; y < h; ++y) {
        std::uint8_t* dst = out.Scanline(y);
        const bool below = y + 1 < h;
        for (int x = 0; x < w; ++x) {
            const TRGB px = cur[std::size_t(x)];
            const int i = (*nearest)(px);
            dst[x] = std::uint8_t(i);
            const TRGB& pal = map[std::size_t(i)];
            const int err[3] = {px.r - pal.r, px.g - pal.g, px.b - pal.b};
            auto spread = [&](TRGB& target, int num) {
                // Integer division truncates toward zero, as the weights want.
                add(target.r, err[0] * num / 16);
                add(target.g, err[1] * num / 16);
                add(target.b, err[2] * num / 16);
            };
            if (x + 1 < w)
                spread(cur[std::size_t(x) + 1], 7);
            if (below) {
                if (x >= 1)
                    spread(next[std::size_t(x) - 1], 3);
                spread(next[std::size_t(x)], 5);
                if (x + 1 < w)
                    spread(next[std::size_t(x) + 1], 1);
            }
        }
        cur.swap(next);
        if (y + 2 < h)
            CopyRow(bmp, y + 2, next);
        RowDone(y, h);
    }
    // The bitmap location would keep the image as a palette bitmap; a buffer
    // living there gets true colours instead.
    if (bmp.Location() == ieTBitmap)
        out.SetPixelFormat(ie24RGB);
    bmp.AssignImage(out);
}

// ---------------------------------------------------------------- undo and redo

bool TImageProc::StoreSnapshot(TIEUndoStore& list, TIEUndoSource Source, const std::string& Caption,
                               int Operation, TIEBitmap* From)
{
    if (fUndoLimit <= 0)
        return false;
    // FIXME: the other sources are streams of the view's own (selection,
    // objects, layers); this view makes none, so there is nothing to store.
    if (Source != ieuImage)
        return false;
    TIEBitmap* current = PrepareBuffer();
    TIEBitmap* src = From ? From : current;
    if (!src || src->Width() < 2 || src->Height() < 2)
        return false;
    auto snapshot = std::make_unique<TIEBitmap>();
    // With a minimum file size of 0 every snapshot goes to a temporary file;
    // a snapshot meant for memory keeps the usual limit, since with 0 the
    // buffer would send it to a file all the same.
    if (fUndoLocation == ieFile)
        snapshot->SetMinFileSize(0);
    snapshot->SetLocation(fUndoLocation);
    snapshot->AssignEx(*src, false);
    // A copy that could not be had would later blank the image when restored.
    if (snapshot->IsEmpty())
        return false;
    while (list.Count() >= fUndoLimit)
        list.ClearAt(0, true);
    list.Add(std::move(snapshot), Source, Operation, fMViewIndex);
    const int last = list.Count() - 1;
    if (!Caption.empty())
        list.SetCaptions(last, Caption);
    if (fView)
        list.SetLayerIndexes(last, fView->ProcLayersCurrent());
    return true;
}

void TImageProc::SaveUndo(const std::string& Caption, TIEUndoSource Source, bool ClearRedo, int Operation,
                          TIEBitmap* UndoBmp)
{
    if (!StoreSnapshot(fUndo, Source, Caption, Operation, UndoBmp))
        return;
    if (ClearRedo)
        ClearAllRedo();
    if (OnSaveUndo)
        OnSaveUndo(this, Source);
}

void TImageProc::SaveUndo(TIEUndoSource Source, bool ClearRedo) { SaveUndo(std::string(), Source, ClearRedo); }

void TImageProc::SaveUndoCaptioned(const std::string& Caption, TIEUndoSource Source)
{
    SaveUndo(Caption, Source, false);
}

void TImageProc::SaveRedo(TIEUndoSource Source) { StoreSnapshot(fRedo, Source, std::string(), 0, nullptr); }

void TImageProc::SaveRedo(const std::string& Caption, TIEUndoSource Source)
{
    StoreSnapshot(fRedo, Source, Caption, 0, nullptr);
}

void TImageProc::SaveRedoCaptioned(const std::string& Caption, TIEUndoSource Source)
{
    StoreSnapshot(fRedo, Source, Caption, 0, nullptr);
}

void TImageProc::UndoAt(int Position, bool AutoUndoRedo) { Restore(fUndo, fRedo, true, Position, AutoUndoRedo); }

void TImageProc::RedoAt(int Position, bool AutoUndoRedo) { Restore(fRedo, fUndo, false, Position, AutoUndoRedo); }

void TImageProc::Restore(TIEUndoStore& from, TIEUndoStore& to, bool IsUndo, int Position, bool AutoUndoRedo)
{
    TIEBitmap* current = PrepareBuffer();
    if (!current)
        return;
    const int n = from.Count();
    if (n == 0 || Position < 0 || Position >= n)
        return;
    const int t = n - 1 - Position;

    if (AutoUndoRedo) {
        // Newest first: a fresh copy of the image as it is now, then the
        // states that followed each older step, which change lists rather
        // than being copied. Each carries the description of its step.
        for (int i = n - 1; i >= t; --i) {
            bool added;
            if (i == n - 1) {
                added = StoreSnapshot(to, from.UndoSources(i), std::string(), 0, nullptr);
            } else {
                const TIEUndoSource source = from.UndoSources(i + 1);
                to.Add(from.TakeObject(i + 1), source, 0, -1);
                added = true;
            }
            // A copy that was not stored has no entry to describe; the
            // description must not land on an older one.
            if (!added)
                continue;
            const int last = to.Count() - 1;
            to.SetCaptions(last, from.Captions(i));
            to.SetLayerIndexes(last, from.LayerIndexes(i));
            to.SetUndoOperations(last, from.UndoOperations(i));
            to.SetMViewIndexes(last, from.MViewIndexes(i));
        }
    }

    auto finish = [&] {
        if (AutoUndoRedo)
            for (int i = std::min(n, from.Count()) - 1; i >= t; --i)
                from.ClearAt(i, true); // only the target still holds its object
        if (fView)
            fView->ProcImageChanged();
    };
    try {
        const TIEUndoSource source = from.UndoSources(t);
        bool handled = false;
        if (OnUndoRedo)
            OnUndoRedo(this, IsUndo, source, from.UndoObjects(t), from.MViewIndexes(t), handled);
        // Read the object only now: a handler may have changed the list.
        TIEBitmap* snapshot = from.Count() == n ? from.UndoObjects(t) : nullptr;
        if (!handled && source == ieuImage && snapshot) {
            current->AssignEx(*snapshot, false);
            Update();
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void TImageProc::ClearUndoAt(int Position)
{
    const int idx = StoreIndex(fUndo, Position);
    if (idx >= 0)
        fUndo.ClearAt(idx, true);
}

void TImageProc::ClearRedoAt(int Position)
{
    const int idx = StoreIndex(fRedo, Position);
    if (idx >= 0)
        fRedo.ClearAt(idx, true);
}

void TImageProc::ClearUndoOfLayer(int LayerIdx)
{
    for (TIEUndoStore* list : {&fUndo, &fRedo})
        for (int i = list->Count() - 1; i >= 0; --i)
            if (list->UndoSources(i) == ieuImage && list->LayerIndexes(i) == LayerIdx)
                list->ClearAt(i, true);
}

void TImageProc::GetUndoInfo(int Position, TIEUndoSource& UndoSource, int& UndoOperation) const
{
    std::string caption;
    int index;
    GetUndoInfo(Position, UndoSource, UndoOperation, caption, index);
}

void TImageProc::GetUndoInfo(int Position, TIEUndoSource& UndoSource, int& UndoOperation, std::string& UndoCaption,
                             int& UndoIndex) const
{
    fUndo.GetInfo(StoreIndex(fUndo, Position), UndoSource, UndoOperation, UndoCaption, UndoIndex);
}

void TImageProc::GetRedoInfo(int Position, TIEUndoSource& UndoSource, int& UndoOperation) const
{
    std::string caption;
    int index;
    GetRedoInfo(Position, UndoSource, UndoOperation, caption, index);
}

void TImageProc::GetRedoInfo(int Position, TIEUndoSource& UndoSource, int& UndoOperation, std::string& UndoCaption,
                             int& UndoIndex) const
{
    fRedo.GetInfo(StoreIndex(fRedo, Position), UndoSource, UndoOperation, UndoCaption, UndoIndex);
}

void TImageProc::SetUndoLocation(TIELocation v)
{
    if (v == fUndoLocation)
        return;
    ClearUndo();
    fUndoLocation = v;
}
