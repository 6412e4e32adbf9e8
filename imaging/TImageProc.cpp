#include "imaging/TImageProc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/IEErrors.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/IEPixelOps.h"
#include "imaging/TIEQuantizer.h"
#include "platform/TBitmap.h"

namespace {

// Tags of the operations that save an automatic undo snapshot.
constexpr int kOpConvertTo = 1;
constexpr int kOpBWOrdered = 2;
constexpr int kOpBWThreshold = 3;
constexpr int kOpRemoveAlpha = 4;
constexpr int kOpTransparentColors = 5;
constexpr int kOpCrop = 39;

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

// The palette entry nearest to a colour (squared distance, the lowest index on
// ties), exactly, without trying every entry. Colour space is cut into cells
// of 8 x 8 x 8; a cell's candidates, found when the cell is first needed, are
// the entries whose nearest point of the cell is no farther than the
// smallest farthest point of any entry. Whatever colour of the cell is
// asked, its nearest entry and every entry tying with it are among them.
class TNearestColor {
public:
    explicit TNearestColor(const std::vector<TRGB>& palette)
        : fPalette(palette), fStart(std::size_t(1) << 15, -1), fCount(std::size_t(1) << 15, 0)
    {
    }

    int operator()(int r, int g, int b)
    {
        const std::size_t cell = std::size_t(r >> 3) << 10 | std::size_t(g >> 3) << 5 | std::size_t(b >> 3);
        if (fStart[cell] < 0)
            Build(cell);
        // Distance and index in one key: the smallest key is the nearest
        // entry and, among equals, the first; no branch to mispredict.
        int best = kNoDistance << 10;
        const TCandidate* it = fPool.data() + fStart[cell];
        const TCandidate* end = it + fCount[cell];
        for (; it != end; ++it) {
            const int dr = it->r - r, dg = it->g - g, db = it->b - b;
            best = std::min(best, (dr * dr + dg * dg + db * db) << 10 | it->index);
        }
        return best < (kNoDistance << 10) ? best & 1023 : 0;
    }
    int operator()(TRGB c) { return (*this)(c.r, c.g, c.b); }

private:
    struct TCandidate {
        std::int16_t r, g, b, index;
    };

    void Build(std::size_t cell)
    {
        const int lo[3] = {int(cell >> 10) << 3, int((cell >> 5) & 31) << 3, int(cell & 31) << 3};
        auto distance = [&](const TRGB& e, bool farthest) {
            const int v[3] = {e.r, e.g, e.b};
            int sum = 0;
            for (int i = 0; i < 3; ++i) {
                const int a = lo[i], b = lo[i] + 7;
                int d;
                if (farthest)
                    d = std::max(std::abs(v[i] - a), std::abs(v[i] - b));
                else
                    d = v[i] < a ? a - v[i] : v[i] > b ? v[i] - b : 0;
                sum += d * d;
            }
            return sum;
        };
        int limit = kNoDistance;
        for (const TRGB& e : fPalette)
            limit = std::min(limit, distance(e, true));
        fStart[cell] = int(fPool.size());
        for (std::size_t i = 0; i < fPalette.size(); ++i) {
            const TRGB& e = fPalette[i];
            if (distance(e, false) <= limit)
                fPool.push_back({e.r, e.g, e.b, std::int16_t(i)});
        }
        fCount[cell] = int(fPool.size()) - fStart[cell];
    }

    const std::vector<TRGB>& fPalette;
    std::vector<TCandidate> fPool;
    std::vector<int> fStart, fCount;
};

// The alpha channel of an image when it makes at least one pixel fully
// transparent; nullptr otherwise (a channel of another size included, which
// no pixel can be matched with).
TIEBitmap* TransparentAlpha(const TIEBitmap& bmp)
{
    TIEBitmap* alpha = bmp.AlphaChannelOpt();
    if (!alpha || alpha->Width() != bmp.Width() || alpha->Height() != bmp.Height() || alpha->PixelFormat() != ie8g)
        return nullptr;
    for (int k = 0; k < alpha->Height(); ++k)
        if (std::memchr(alpha->Scanline(alpha->StorageRow(k)), 0, std::size_t(alpha->Width())))
            return alpha;
    return nullptr;
}

// The pixels the quantiser is to choose a palette from: a copy of the ie24RGB
// image whose fully transparent pixels show colours of visible ones, taken
// evenly across the image so that the visible colours keep their shares.
// nullptr when no pixel is visible, or the copy cannot be had (the image
// itself is then used as it is).
std::unique_ptr<TIEBitmap> VisibleColours(const TIEBitmap& bmp, const TIEBitmap& alpha)
{
    const int w = bmp.Width(), h = bmp.Height();
    std::int64_t visible = 0;
    for (int k = 0; k < h; ++k) {
        const std::uint8_t* a = alpha.Scanline(alpha.StorageRow(k));
        for (int x = 0; x < w; ++x)
            visible += a[x] != 0;
    }
    if (visible == 0)
        return nullptr;
    // A few thousand samples spread over the image stand for the visible
    // colours well enough, and keep this pass to one table.
    constexpr std::int64_t kSamples = 4096;
    const std::int64_t stride = std::max<std::int64_t>(1, visible / kSamples);
    std::vector<TRGB> samples;
    std::int64_t n = 0;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* a = alpha.Scanline(y);
        const std::uint8_t* p = bmp.Scanline(y);
        for (int x = 0; x < w; ++x)
            if (a[x] != 0 && n++ % stride == 0)
                samples.push_back(TRGB{p[3 * x], p[3 * x + 1], p[3 * x + 2]});
    }
    auto copy = std::make_unique<TIEBitmap>();
    if (!copy->Allocate(w, h, ie24RGB))
        return nullptr;
    std::size_t next = 0;
    for (int k = 0; k < h; ++k) {
        const int y = bmp.StorageRow(k);
        const std::uint8_t* a = alpha.Scanline(y);
        std::memcpy(copy->Scanline(y), bmp.Scanline(y), std::size_t(w) * 3);
        std::uint8_t* d = copy->Scanline(y);
        for (int x = 0; x < w; ++x)
            if (a[x] == 0) {
                const TRGB& c = samples[next];
                next = next + 1 == samples.size() ? 0 : next + 1;
                d[3 * x] = c.b;
                d[3 * x + 1] = c.g;
                d[3 * x + 2] = c.r;
            }
    }
    return copy;
}

TRGB ToRGB(TColor c)
{
    const TColor v = ColorToRGB(c);
    return CreateRGB(std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16));
}

// Leaves the task at "none" however an operation ends, a throw included.
struct TTaskReset {
    TIEProcTask& task;
    ~TTaskReset() { task = ieptNone; }
};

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

// ---------------------------------------------------------------- alpha channel

void TImageProc::RemoveAlphaChannel(bool Merge, TColor BackgroundColor)
{
    TIEBitmap* current = PrepareBuffer();
    if (!current || current->IsEmpty())
        throw EIEException("Active layer does not contain bitmap");
    if (!current->AlphaChannelOpt())
        return;
    TTaskReset reset{fProgressTask};
    TIEBitmap* bmp = BeginWork(Merge ? TIEPixelFormats{ie24RGB} : TIEPixelFormats{}, "Remove alpha channel",
                               kOpRemoveAlpha, ieptRemoveAlpha);
    if (!bmp)
        return;
    if (Merge)
        Flatten(*bmp, BackgroundColor);
    bmp->RemoveAlphaChannel();
    EndWork();
}

// The writers' merge, so that the picture flattened here is the one a save
// below 32 bits writes.
void TImageProc::Flatten(TIEBitmap& bmp, TColor BackgroundColor)
{
    IEFlattenOntoBackground(bmp, ToRGB(BackgroundColor), [this](int k, int h) { RowDone(k, h); });
}

namespace {

// Pixels are blended in blocks of this many: a block of one alpha value
// takes one weight (or none at all), any other a weight per byte.
constexpr int kBlock = 64;

// Whether a[0..n) all equal v.
bool Uniform(const std::uint8_t* a, int n, std::uint8_t v)
{
    const std::uint64_t eight = v * 0x0101010101010101ull;
    int i = 0;
    for (std::uint64_t next; i + 8 <= n; i += 8) {
        std::memcpy(&next, a + i, 8);
        if (next != eight)
            return false;
    }
    for (; i < n; ++i)
        if (a[i] != v)
            return false;
    return true;
}

// q := (q * s + bg * (255 - s) + 127) div 255 over n bytes. The sum is at
// most 255 * 255 + 127, where (t + 1 + t / 256) / 256 is exactly t div 255,
// and all of it fits 16 bits, so the compiler works on many bytes at once.
void BlendBytes(std::uint8_t* q, const std::uint8_t* s, const std::uint8_t* bg, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t t = std::uint16_t(q[i] * s[i] + bg[i] * (255 - s[i]) + 127);
        q[i] = std::uint8_t(std::uint16_t(t + 1 + (t >> 8)) >> 8);
    }
}

void BlendBytes(std::uint8_t* q, std::uint8_t v, const std::uint8_t* bg, std::size_t n)
{
    const std::uint16_t iv = std::uint16_t(255 - v);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t t = std::uint16_t(q[i] * v + bg[i] * iv + 127);
        q[i] = std::uint8_t(std::uint16_t(t + 1 + (t >> 8)) >> 8);
    }
}

// Each alpha value of a[0..n) three times, as the weights of its pixel's
// three colour bytes; four pixels go out in three stores.
void SpreadAlpha(const std::uint8_t* a, int n, std::uint8_t* out)
{
    int x = 0;
    for (; x + 4 <= n; x += 4, out += 12) {
        const std::uint32_t a0 = a[x], a1 = a[x + 1], a2 = a[x + 2], a3 = a[x + 3];
        const std::uint32_t w0 = a0 * 0x010101u | a1 << 24;
        const std::uint32_t w1 = a1 * 0x0101u | a2 * 0x01010000u;
        const std::uint32_t w2 = a2 | a3 * 0x01010100u;
        std::memcpy(out, &w0, 4);
        std::memcpy(out + 4, &w1, 4);
        std::memcpy(out + 8, &w2, 4);
    }
    for (; x < n; ++x, out += 3)
        out[0] = out[1] = out[2] = a[x];
}

} // namespace

void IEFlattenOntoBackground(TIEBitmap& Bitmap, TRGB Background, const std::function<void(int k, int Height)>& OnRow)
{
    TIEBitmap* alpha = Bitmap.AlphaChannelOpt();
    const TIEPixelFormat pf = Bitmap.PixelFormat();
    if (!alpha || Bitmap.IsEmpty() || (pf != ie24RGB && pf != ie32RGB))
        return;
    const int w = Bitmap.Width(), h = Bitmap.Height();
    const std::size_t bytes = std::size_t(w) * 3;
    // The background repeated over a row, blue, green, red from its start.
    std::vector<std::uint8_t> back(bytes), weights(bytes), packed(pf == ie32RGB ? bytes : 0);
    for (std::size_t i = 0; i < bytes; i += 3) {
        back[i] = Background.b;
        back[i + 1] = Background.g;
        back[i + 2] = Background.r;
    }
    const std::uint8_t* bg = back.data();
    for (int k = 0; k < h; ++k) {
        const int y = Bitmap.StorageRow(k);
        const std::uint8_t* a = alpha->Scanline(y);
        std::uint8_t* row = Bitmap.Scanline(y);
        std::uint8_t* p = row;
        if (pf == ie32RGB) {
            p = packed.data();
            for (int x = 0; x < w; ++x)
                std::memcpy(p + std::size_t(x) * 3, row + std::size_t(x) * 4, 3);
        }
        // Alpha channels mostly come in runs of one value (opaque inside,
        // clear outside): such a stretch is one loop with a fixed weight, or
        // nothing at all when opaque. Soft edges and noise are blended with
        // a weight per byte.
        for (int x = 0; x < w;) {
            std::uint8_t* q = p + std::size_t(x) * 3;
            const std::uint8_t v = a[x];
            int end = x + std::min(kBlock, w - x);
            if (!Uniform(a + x, end - x, v)) {
                SpreadAlpha(a + x, end - x, weights.data());
                BlendBytes(q, weights.data(), bg, std::size_t(end - x) * 3);
                x = end;
                continue;
            }
            for (int more; end < w && Uniform(a + end, more = std::min(kBlock, w - end), v);)
                end += more;
            const std::size_t n = std::size_t(end - x) * 3;
            if (v == 0)
                std::memcpy(q, bg, n);
            else if (v != 255)
                BlendBytes(q, v, bg, n);
            x = end;
        }
        if (pf == ie32RGB)
            for (int x = 0; x < w; ++x)
                std::memcpy(row + std::size_t(x) * 4, p + std::size_t(x) * 3, 3);
        if (OnRow)
            OnRow(k, h);
    }
}

// ---------------------------------------------------------------- transparent colours

void TImageProc::SetTransparentColors(TColor MinColor, TColor MaxColor, int Alpha)
{
    SetTransparentColors(ToRGB(MinColor), ToRGB(MaxColor), Alpha);
}

void TImageProc::SetTransparentColors(TRGB Color, int Tolerance, int Alpha)
{
    auto lo = [Tolerance](std::uint8_t v) { return std::uint8_t(std::clamp(int(v) - Tolerance, 0, 255)); };
    auto hi = [Tolerance](std::uint8_t v) { return std::uint8_t(std::clamp(int(v) + Tolerance, 0, 255)); };
    SetTransparentColors(TRGB{lo(Color.b), lo(Color.g), lo(Color.r)}, TRGB{hi(Color.b), hi(Color.g), hi(Color.r)},
                         Alpha);
}

TIEMask* TImageProc::ViewSelection(const TIEBitmap& bmp) const
{
    TIEMask* mask = fView ? fView->ProcSelectionMask() : nullptr;
    // A mask left from an image of another size says nothing about this one.
    if (!mask || mask->IsEmpty() || mask->Width() != bmp.Width() || mask->Height() != bmp.Height())
        return nullptr;
    return mask;
}

void TImageProc::SetTransparentColors(TRGB MinColor, TRGB MaxColor, int Alpha)
{
    TTaskReset reset{fProgressTask};
    TIEBitmap* bmp = BeginWork({ie1g, ie24RGB, ie32RGB}, "Set transparent colors", kOpTransparentColors,
                               ieptTransparentColors);
    if (!bmp)
        return;
    const std::uint8_t value = std::uint8_t(std::clamp(Alpha, 0, 255));
    const TIEPixelFormat pf = bmp->PixelFormat();
    const int w = bmp->Width(), h = bmp->Height();
    const TIEMask* mask = ViewSelection(*bmp);

    // A new channel over the whole image is written byte by byte below, so
    // it is not filled first: the loop gives every pixel its alpha.
    const bool fresh = !bmp->AlphaChannelOpt() && !mask;
    if (fresh) {
        auto made = std::make_unique<TIEBitmap>();
        made->SetLocation(bmp->Location() == ieTBitmap ? ieMemory : bmp->Location());
        if (made->Allocate(w, h, ie8g))
            bmp->ReplaceAlphaChannel(std::move(made));
    }
    const bool writeAll = fresh && bmp->AlphaChannelOpt();
    TIEBitmap* alpha = bmp->AlphaChannel();

    int x1 = 0, y1 = 0, x2 = w - 1, y2 = h - 1;
    if (mask) {
        x1 = std::max(mask->X1(), 0);
        y1 = std::max(mask->Y1(), 0);
        x2 = std::min(mask->X2(), w - 1);
        y2 = std::min(mask->Y2(), h - 1);
    }
    // A channel's range is empty when its lower end lies above its upper one.
    const bool anyInside = pf == ie1g || (MinColor.r <= MaxColor.r && MinColor.g <= MaxColor.g &&
                                          MinColor.b <= MaxColor.b);
    // Unsigned wrap-around turns each two-sided test into one compare.
    const std::uint8_t lb = MinColor.b, lg = MinColor.g, lr = MinColor.r;
    const std::uint8_t rb = std::uint8_t(MaxColor.b - lb), rg = std::uint8_t(MaxColor.g - lg),
                       rr = std::uint8_t(MaxColor.r - lr);
    const bool blackInside = MinColor.r == 0;
    const int step = pf == ie32RGB ? 4 : 3;
    const int rows = y2 - y1 + 1;
    // Whether some pixel took the new value: the channel's Full flag is
    // known then without reading it again.
    bool took = false;
    for (int k = 0; k < rows && x1 <= x2; ++k) {
        // Rows are independent: visit them in the order they lie in memory.
        const int row = bmp->StorageRow(0) == 0 ? y1 + k : y2 - k;
        std::uint8_t* p = bmp->Scanline(row);
        std::uint8_t* a = alpha->Scanline(row);
        const std::uint8_t* m = mask ? mask->Scanline(row) : nullptr;
        if (writeAll && !anyInside)
            std::memset(a + x1, 255, std::size_t(x2 - x1 + 1));
        if (anyInside) {
            if (pf == ie1g) {
                if (writeAll)
                    std::memset(a + x1, 255, std::size_t(x2 - x1 + 1));
                for (int x = x1; x <= x2; ++x) {
                    const int sel = !m ? 255 : mask->BitsPerPixel() == 1 ? (IEGetBit(m, x) ? 255 : 0) : m[x];
                    if (sel && IEGetBit(p, x) != blackInside) {
                        a[x] = sel == 255 ? value : std::uint8_t((value * sel + a[x] * (255 - sel) + 127) / 255);
                        took = true;
                    }
                }
            } else if (!m) {
                const std::uint8_t* px = p + std::ptrdiff_t(x1) * step;
                unsigned any = 0;
                if (writeAll) {
                    for (int x = x1; x <= x2; ++x, px += step) {
                        const unsigned in = std::uint8_t(px[0] - lb) <= rb && std::uint8_t(px[1] - lg) <= rg &&
                                            std::uint8_t(px[2] - lr) <= rr;
                        a[x] = in ? value : 255;
                        any |= in;
                    }
                } else {
                    for (int x = x1; x <= x2; ++x, px += step) {
                        const unsigned in = std::uint8_t(px[0] - lb) <= rb && std::uint8_t(px[1] - lg) <= rg &&
                                            std::uint8_t(px[2] - lr) <= rr;
                        a[x] = in ? value : a[x];
                        any |= in;
                    }
                }
                took = took || any;
            } else {
                const std::uint8_t* px = p + std::ptrdiff_t(x1) * step;
                for (int x = x1; x <= x2; ++x, px += step) {
                    const int sel = mask->BitsPerPixel() == 1 ? (IEGetBit(m, x) ? 255 : 0) : m[x];
                    if (sel && std::uint8_t(px[0] - lb) <= rb && std::uint8_t(px[1] - lg) <= rg &&
                        std::uint8_t(px[2] - lr) <= rr) {
                        a[x] = sel == 255 ? value : std::uint8_t((value * sel + a[x] * (255 - sel) + 127) / 255);
                        took = true;
                    }
                }
            }
        }
        if (pf == ie32RGB)
            for (int x = x1; x <= x2; ++x)
                p[std::ptrdiff_t(x) * 4 + 3] = a[x];
        RowDone(k, rows);
    }
    if (took && value < 255)
        alpha->SetFull(false);
    else
        alpha->SyncFull();
    EndWork();
}

// ---------------------------------------------------------------- crop

bool TImageProc::GetReSel(int& x1, int& y1, int& x2, int& y2, TIEMask*& Mask)
{
    Mask = nullptr;
    TIEBitmap* bmp = IEBitmap();
    if (!bmp || bmp->IsEmpty())
        return false;
    if (fView) {
        Mask = ViewSelection(*bmp);
        if (!Mask)
            return false;
        x1 = Mask->X1();
        y1 = Mask->Y1();
        x2 = Mask->X2() + 1;
        y2 = Mask->Y2() + 1;
        return true;
    }
    x1 = std::max(fSelectedRect.Left, 0);
    y1 = std::max(fSelectedRect.Top, 0);
    x2 = std::min(fSelectedRect.Right, bmp->Width());
    y2 = std::min(fSelectedRect.Bottom, bmp->Height());
    return x1 < x2 && y1 < y2;
}

void TImageProc::TakeCropped(TIEBitmap& bmp, TIEBitmap& Cropped)
{
    // A buffer that owns one block in memory takes the cropped block as it
    // is, which saves copying every pixel a second time; one wrapping
    // someone's memory or bitmap, living in a bitmap or a file, is copied
    // into, so that its owner sees the result where it looks.
    const bool takeBlock = bmp.Location() == ieMemory && Cropped.Location() == ieMemory &&
                           !bmp.EncapsulatedFromMemory() && !bmp.EncapsulatedFromTBitmap() &&
                           bmp.AlphaLocation() == iaAlphaChannel && !fBitmap;
    if (!takeBlock) {
        bmp.AssignEx(Cropped, false);
        return;
    }
    // The descriptive attributes stay the buffer's own.
    Cropped.SetFilename(bmp.Filename());
    Cropped.SetFileType(bmp.FileType());
    Cropped.SetMinFileSize(bmp.MinFileSize());
    Cropped.SetDefaultDitherMethod(bmp.DefaultDitherMethod());
    Cropped.SetBlackValue(bmp.BlackValue());
    Cropped.SetWhiteValue(bmp.WhiteValue());
    Cropped.SetFullReallocate(bmp.FullReallocate());
    bmp.Swap(Cropped);
    std::swap(bmp.OnChanged, Cropped.OnChanged);
}

void TImageProc::CropSel(bool TransparencyOnly, TColor FillColor)
{
    TIEBitmap* bmp = PrepareBuffer();
    if (!bmp || bmp->IsEmpty())
        throw EIEException("Active layer does not contain bitmap");
    TTaskReset reset{fProgressTask};
    if (fAutoUndo)
        SaveUndo("Crop", ieuImage, true, kOpCrop);
    fProgressTask = ieptCrop;

    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    TIEMask* viewMask = nullptr;
    TIEMask own;
    const TIEMask* mask = nullptr;
    if (GetReSel(x1, y1, x2, y2, viewMask)) {
        mask = viewMask;
        // A rectangle of this object's own becomes a mask like a view's.
        if (!mask && own.AllocateBits(bmp->Width(), bmp->Height(), 1)) {
            own.SetRect(x1, y1, x2 - 1, y2 - 1, 255);
            mask = &own;
        }
    }
    if (mask && TransparencyOnly) {
        TIEBitmap* alpha = bmp->AlphaChannel();
        const int w = bmp->Width();
        for (int y = 0; y < bmp->Height(); ++y) {
            const std::uint8_t* m = mask->Scanline(y);
            std::uint8_t* a = alpha->Scanline(y);
            if (mask->BitsPerPixel() == 8) {
                std::memcpy(a, m, std::size_t(w));
            } else {
                for (int x = 0; x < w; ++x)
                    a[x] = IEGetBit(m, x) ? 255 : 0;
            }
        }
        alpha->SyncFull();
    } else if (mask) {
        if (FillColor != clNone)
            bmp->AlphaChannel();
        TIEBitmap cropped;
        cropped.SetLocation(bmp->Location() == ieTBitmap ? ieMemory : bmp->Location());
        cropped.SetMinFileSize(bmp->MinFileSize());
        cropped.SetOrigin(bmp->Origin());
        cropped.SetBitAlignment(bmp->BitAlignment());
        if (cropped.Allocate(x2 - x1, y2 - y1, bmp->PixelFormat())) {
            bmp->CopyPaletteTo(cropped);
            cropped.SetPaletteUsed(bmp->PaletteUsed());
            // Every pixel of a plain rectangle is copied over; only the
            // others show the background.
            if (!mask->BoxFullySelected()) {
                const TRGB bg = ToRGB(Background());
                cropped.Fill(TRGBA{bg.b, bg.g, bg.r, 255});
            }
            mask->CopyIEBitmap(cropped, *bmp, true, false, true);
            TakeCropped(*bmp, cropped);
            if (FillColor == clNone) {
                bmp->HasAlphaChannel(true);
            } else if (bmp->HasAlphaChannel(true)) {
                if (bmp->PixelFormat() != ie24RGB && bmp->PixelFormat() != ie32RGB)
                    bmp->SetPixelFormat(ie24RGB);
                Flatten(*bmp, FillColor);
                bmp->RemoveAlphaChannel();
            } else {
                bmp->RemoveAlphaChannel();
            }
        }
    }
    if (viewMask)
        viewMask->Empty();
    EndWork();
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
    const TIEBitmap* alpha = t == -1 ? TransparentAlpha(bmp) : nullptr;
    if (alpha) {
        // The average colour of what can be seen.
        std::int64_t sum[3] = {0, 0, 0}, visible = 0;
        for (int k = 0; k < h; ++k) {
            const int y = bmp.StorageRow(k);
            const std::uint8_t* p = bmp.Scanline(y);
            const std::uint8_t* a = alpha->Scanline(y);
            for (int x = 0; x < w; ++x, p += 3)
                if (a[x] != 0) {
                    sum[0] += p[2];
                    sum[1] += p[1];
                    sum[2] += p[0];
                    ++visible;
                }
        }
        visible = std::max<std::int64_t>(visible, 1);
        t = g8(int(sum[0] / visible), int(sum[1] / visible), int(sum[2] / visible));
    } else if (t == -1) {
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
        const TIEBitmap* alpha = TransparentAlpha(bmp);
        const std::unique_ptr<TIEBitmap> visible = alpha ? VisibleColours(bmp, *alpha) : nullptr;
        TIEQuantizer q(visible ? *visible : bmp, map.data(), NumColors);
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
    const TIEBitmap* alpha = TransparentAlpha(bmp);
    {
        const std::unique_ptr<TIEBitmap> visible = alpha ? VisibleColours(bmp, *alpha) : nullptr;
        TIEQuantizer q(visible ? *visible : bmp, map.data(), NumColors);
    }
    TIEBitmap out;
    if (!out.Allocate(w, h, ie8p))
        return;
    out.SetPaletteUsed(NumColors);
    for (int i = 0; i < NumColors; ++i)
        out.SetPalette(i, map[std::size_t(i)]);
    auto nearest = std::make_unique<TNearestColor>(map);

    // Two working rows of red, green, blue; errors go right within the
    // current row and down-left, down and down-right into the next, each sum
    // clamped at once.
    const std::size_t stride = std::size_t(w) * 3;
    std::vector<int> cur(stride), next(stride);
    auto load = [&](int y, std::vector<int>& row) {
        const std::uint8_t* p = bmp.Scanline(y);
        for (std::size_t i = 0; i < stride; i += 3) {
            row[i] = p[i + 2];
            row[i + 1] = p[i + 1];
            row[i + 2] = p[i];
        }
    };
    load(0, cur);
    if (h > 1)
        load(1, next);
    auto spread = [](int* target, const int* err, int num) {
        // Integer division truncates toward zero, as the weights want.
        for (int c = 0; c < 3; ++c)
            target[c] = std::clamp(target[c] + err[c] * num / 16, 0, 255);
    };
    for (int y = 0; y < h; ++y) {
        std::uint8_t* dst = out.Scanline(y);
        // A pixel that cannot be seen passes no error on to visible ones.
        const std::uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
        const bool below = y + 1 < h;
        for (int x = 0; x < w; ++x) {
            int* px = cur.data() + std::size_t(x) * 3;
            const int i = (*nearest)(px[0], px[1], px[2]);
            dst[x] = std::uint8_t(i);
            if (a && a[x] == 0)
                continue;
            const TRGB& pal = map[std::size_t(i)];
            const int err[3] = {px[0] - pal.r, px[1] - pal.g, px[2] - pal.b};
            int* nx = next.data() + std::size_t(x) * 3;
            if (x + 1 < w)
                spread(px + 3, err, 7);
            if (below) {
                if (x >= 1)
                    spread(nx - 3, err, 3);
                spread(nx, err, 5);
                if (x + 1 < w)
                    spread(nx + 3, err, 1);
            }
        }
        cur.swap(next);
        if (y + 2 < h)
            load(y + 2, next);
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
