#include "widgets/TImageView.h"

#include <QBrush>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QRegion>
#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/IEColorConv.h"

namespace {

// The most the zoom may be set to; Fit may go beyond.
constexpr double kMaxZoom = 3000;
// The largest chessboard square; its pattern pixmap is twice this wide.
constexpr int kMaxChessSize = 512;
// Extents a hair above an integer (3999.9999999) still count as that integer.
constexpr double kExtentSlack = 1e-7;
constexpr double kMaxExtent = 1 << 28;
// The selection outline: dashes and gaps of this many pixels, moved by one
// pixel every this many milliseconds.
constexpr int kAntsDash = 4;
constexpr int kAntsInterval = 120;

QColor ToQColor(TColor color)
{
    const TColor rgb = ColorToRGB(color);
    return QColor(int(rgb & 0xFF), int((rgb >> 8) & 0xFF), int((rgb >> 16) & 0xFF));
}

constexpr std::uint32_t Opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return 0xFF000000u | (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b;
}

constexpr std::uint32_t OpaqueGrey(std::uint8_t v) { return Opaque(v, v, v); }

std::uint32_t Opaque(TRGB c) { return Opaque(c.r, c.g, c.b); }

template <typename T>
T Load(const std::uint8_t* row, int x)
{
    T v;
    std::memcpy(&v, row + std::int64_t(x) * std::int64_t(sizeof(T)), sizeof(T));
    return v;
}

// The same clamp as the buffer's generic pixel read, so both agree on values
// outside 0..1 and on NaN.
std::uint8_t FloatGrey(float f)
{
    const float s = f * 255.0f;
    return !(s > 0) ? 0 : s >= 255.0f ? 255 : std::uint8_t(s);
}

// The pixels xs[0..n) of one source row as opaque 0xFFRRGGBB, the colours the
// buffer's generic pixel read gives. One switch per row keeps the format test
// out of the pixel loop.
void ConvertRow(TIEPixelFormat format, const std::uint8_t* row, const int* xs, int n,
                const std::uint32_t* palette, std::uint32_t* out)
{
    switch (format) {
    case ie1g:
        for (int i = 0; i < n; ++i)
            out[i] = (row[xs[i] >> 3] & (0x80u >> (xs[i] & 7))) ? 0xFFFFFFFFu : 0xFF000000u;
        break;
    case ie8p:
        for (int i = 0; i < n; ++i)
            out[i] = palette[row[xs[i]]];
        break;
    case ie8g:
        for (int i = 0; i < n; ++i)
            out[i] = OpaqueGrey(row[xs[i]]);
        break;
    case ie16g:
        for (int i = 0; i < n; ++i)
            out[i] = OpaqueGrey(std::uint8_t(Load<std::uint16_t>(row, xs[i]) >> 8));
        break;
    case ie24RGB:
        for (int i = 0; i < n; ++i) {
            const std::uint8_t* p = row + std::int64_t(xs[i]) * 3;
            out[i] = Opaque(p[2], p[1], p[0]);
        }
        break;
    case ie32f:
        for (int i = 0; i < n; ++i)
            out[i] = OpaqueGrey(FloatGrey(Load<float>(row, xs[i])));
        break;
    case ieCMYK:
        for (int i = 0; i < n; ++i)
            out[i] = Opaque(IECMYK2RGB(Load<TCMYK>(row, xs[i])));
        break;
    case ie48RGB:
        for (int i = 0; i < n; ++i) {
            const TRGB48 w = Load<TRGB48>(row, xs[i]);
            out[i] = Opaque(std::uint8_t(w.r >> 8), std::uint8_t(w.g >> 8), std::uint8_t(w.b >> 8));
        }
        break;
    case ieCIELab:
        for (int i = 0; i < n; ++i)
            out[i] = Opaque(IECIELab2RGB(Load<TCIELab>(row, xs[i])));
        break;
    case ie32RGB:
        for (int i = 0; i < n; ++i) {
            const std::uint8_t* p = row + std::int64_t(xs[i]) * 4;
            out[i] = Opaque(p[2], p[1], p[0]);
        }
        break;
    case ieNull:
        std::fill(out, out + n, 0xFF000000u);
        break;
    }
}

// c * a / 255, rounded, without a division.
inline std::uint32_t MulAlpha(std::uint32_t c, std::uint32_t a)
{
    const std::uint32_t t = c * a + 128;
    return (t + (t >> 8)) >> 8;
}

// Premultiplies the converted pixels by the alpha bytes alpha[xs[i] * step].
void ApplyAlpha(const std::uint8_t* alpha, int step, const int* xs, int n, std::uint32_t* out)
{
    for (int i = 0; i < n; ++i) {
        const std::uint32_t a = alpha[std::int64_t(xs[i]) * step];
        if (a == 255)
            continue;
        const std::uint32_t c = out[i];
        out[i] = (a << 24) | (MulAlpha((c >> 16) & 0xFF, a) << 16) | (MulAlpha((c >> 8) & 0xFF, a) << 8) |
                 MulAlpha(c & 0xFF, a);
    }
}

} // namespace

TImageView::TImageView(QWidget* parent)
    : QAbstractScrollArea(parent)
    , fIEBitmap(std::make_unique<TIEBitmap>())
    , fProc(std::make_unique<TImageProc>(static_cast<TIEProcView*>(this)))
    , fIO(std::make_unique<TImageIO>(static_cast<TIEIOView*>(this)))
{
    fIEBitmap->SetOwner(this);
    // The view paints every pixel of the viewport itself; a frame is the
    // window's choice.
    setFrameShape(QFrame::NoFrame);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setCursor(Qt::ArrowCursor);
    horizontalScrollBar()->setSingleStep(20);
    verticalScrollBar()->setSingleStep(20);
    fAntsTimer.setInterval(kAntsInterval);
    connect(&fAntsTimer, &QTimer::timeout, this, [this] { StepAnts(); });
}

TImageView::~TImageView() = default;

// ---------------------------------------------------------------- geometry

QSize TImageView::DisplaySize() const
{
    const double s = Scale();
    // Capped well inside int, so scroll ranges and view coordinates cannot
    // overflow at extreme zooms.
    auto extent = [s](int n) {
        return n > 0 && s > 0 ? int(std::min(std::ceil(n * s - kExtentSlack), kMaxExtent)) : 0;
    };
    return QSize(extent(fImageWidth), extent(fImageHeight));
}

QPoint TImageView::ImageOrigin() const
{
    // Integer offsets keep image pixels on whole screen pixels at whole zooms.
    const QSize vp = viewport()->size();
    const QSize ds = DisplaySize();
    const int x = ds.width() <= vp.width() ? (vp.width() - ds.width()) / 2 : -horizontalScrollBar()->value();
    const int y = ds.height() <= vp.height() ? (vp.height() - ds.height()) / 2 : -verticalScrollBar()->value();
    return QPoint(x, y);
}

QRect TImageView::ImageViewRect() const { return QRect(ImageOrigin(), DisplaySize()); }

QPointF TImageView::ViewToImage(QPointF p) const
{
    const double s = Scale();
    if (s <= 0)
        return QPointF(0, 0);
    const QPoint o = ImageOrigin();
    return QPointF((p.x() - o.x()) / s, (p.y() - o.y()) / s);
}

QPointF TImageView::ImageToView(QPointF p) const
{
    const double s = Scale();
    const QPoint o = ImageOrigin();
    return QPointF(p.x() * s + o.x(), p.y() * s + o.y());
}

void TImageView::UpdateScrollBars()
{
    // Showing or hiding a bar resizes the viewport, which comes back here
    // through resizeEvent with the final size. An image that fits the area
    // without bars is measured against that area: against a viewport still
    // narrowed by the old bars, each bar would keep the other one needed.
    const QSize ds = DisplaySize();
    const QSize whole = maximumViewportSize();
    const QSize vp = ds.width() <= whole.width() && ds.height() <= whole.height() ? whole : viewport()->size();
    horizontalScrollBar()->setRange(0, std::max(0, ds.width() - vp.width()));
    horizontalScrollBar()->setPageStep(std::max(1, vp.width()));
    verticalScrollBar()->setRange(0, std::max(0, ds.height() - vp.height()));
    verticalScrollBar()->setPageStep(std::max(1, vp.height()));
}

void TImageView::SetZoom(double percent)
{
    if (std::isnan(percent))
        return;
    percent = std::clamp(percent, 0.0, kMaxZoom);
    fFitted = false;

    // Keep the image point under the viewport centre where it is.
    const QPointF centre(viewport()->width() / 2.0, viewport()->height() / 2.0);
    const QPointF anchor = ViewToImage(centre);
    fZoom = percent;
    UpdateScrollBars();
    const double s = Scale();
    horizontalScrollBar()->setValue(int(std::lround(anchor.x() * s - centre.x())));
    verticalScrollBar()->setValue(int(std::lround(anchor.y() * s - centre.y())));
    viewport()->update();
}

void TImageView::Fit(bool StretchSmall, double Cropping)
{
    fFitted = true;
    fFitStretchSmall = StretchSmall;
    fFitCropping = std::isnan(Cropping) ? 0 : std::clamp(Cropping, 0.0, 1.0);
    ReFit();
}

void TImageView::ReFit()
{
    if (fImageWidth <= 0 || fImageHeight <= 0)
        return;
    const bool stretch = fFitted && fFitStretchSmall;
    const double cropping = fFitted ? fFitCropping : 0;
    // The whole area, as if no scroll bar were shown: a fitted image needs none.
    const QSize area = maximumViewportSize();
    const double sx = double(area.width()) / fImageWidth;
    const double sy = double(area.height()) / fImageHeight;
    const double inside = std::min(sx, sy), fill = std::max(sx, sy);
    double zoom = (inside + (fill - inside) * cropping) * 100;
    if (!stretch && zoom > 100)
        zoom = 100;
    fZoom = std::max(zoom, 0.0);
    UpdateScrollBars();
    // A cropped fit shows the middle of the image.
    horizontalScrollBar()->setValue(horizontalScrollBar()->maximum() / 2);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum() / 2);
    viewport()->update();
}

void TImageView::SetAutoShrink(bool v)
{
    fAutoShrink = v;
    if (v)
        ReFit();
}

void TImageView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    if (fAutoShrink)
        ReFit();
    else
        UpdateScrollBars();
}

void TImageView::scrollContentsBy(int, int) { viewport()->update(); }

// ---------------------------------------------------------------- appearance

void TImageView::SetBackgroundStyle(TIEBackgroundStyle v)
{
    fBackgroundStyle = v;
    viewport()->update();
}

void TImageView::SetBackground(TColor c)
{
    fBackground = c;
    fChessPattern = QPixmap(); // bsClear squares show the background
    viewport()->update();
}

void TImageView::SetChessboardStyle(int Size, TBrushStyle BrushStyle, TColor Color1, TColor Color2)
{
    fChessSize = std::clamp(Size, 1, kMaxChessSize);
    fChessBrush = BrushStyle;
    if (Color1 != clNone)
        fChessColor1 = Color1;
    if (Color2 != clNone)
        fChessColor2 = Color2;
    fChessPattern = QPixmap();
    viewport()->update();
}

void TImageView::SetEnableAlphaChannel(bool v)
{
    if (fEnableAlphaChannel == v)
        return;
    fEnableAlphaChannel = v;
    InvalidateTile();
    viewport()->update();
}

const QPixmap& TImageView::ChessPattern()
{
    if (fChessPattern.isNull()) {
        const int s = fChessSize;
        const QColor c1 = ToQColor(fChessColor1);
        const QColor c2 = fChessBrush == bsClear ? ToQColor(fBackground) : ToQColor(fChessColor2);
        QImage pattern(2 * s, 2 * s, QImage::Format_RGB32);
        QPainter p(&pattern);
        p.fillRect(0, 0, s, s, c1);
        p.fillRect(s, s, s, s, c1);
        p.fillRect(s, 0, s, s, c2);
        p.fillRect(0, s, s, s, c2);
        p.end();
        fChessPattern = QPixmap::fromImage(pattern);
    }
    return fChessPattern;
}

void TImageView::PaintBackground(QPainter& painter, const QRegion& region)
{
    if (region.isEmpty())
        return;
    if (fBackgroundStyle == iebsChessboard) {
        // The squares stay put on the viewport while the image scrolls.
        const QBrush brush(ChessPattern());
        painter.setBrushOrigin(0, 0);
        for (const QRect& r : region)
            painter.fillRect(r, brush);
    } else {
        const QColor c = ToQColor(fBackground);
        for (const QRect& r : region)
            painter.fillRect(r, c);
    }
}

// ---------------------------------------------------------------- the image

void TImageView::SyncImageSize()
{
    const TIEBitmap& b = *fIEBitmap;
    const int w = b.IsEmpty() ? 0 : b.Width();
    const int h = b.IsEmpty() ? 0 : b.Height();
    fImageWidth = w;
    fImageHeight = h;
    if (fSelectionMask.Width() != w || fSelectionMask.Height() != h) {
        Deselect();
        // A mask of the old size is of no further use.
        fSelectionMask.AllocateBits(0, 0, 1);
    }
}

void TImageView::Update()
{
    SyncImageSize();
    // The processing object may have emptied the mask itself (a crop).
    SyncAnts();
    InvalidateTile();
    if (fAutoShrink)
        ReFit();
    else
        UpdateScrollBars();
    viewport()->update();
}

void TImageView::ImageChange(int ChangeSource)
{
    Update();
    if (OnImageChange)
        OnImageChange(this, ChangeSource);
}

bool TImageView::HasAlphaChannel(bool Validate)
{
    return !fIEBitmap->IsEmpty() && fIEBitmap->HasAlphaChannel(Validate);
}

void TImageView::RemoveAlphaChannel(bool Merge)
{
    if (fIEBitmap->IsEmpty())
        return;
    // Only 24-bit images are flattened, by the library's one merge rule (an
    // opaque pixel keeps its colour exactly); the others lose their
    // transparency and keep their pixels, as without Merge.
    TIEBitmap& image = *fIEBitmap;
    if (Merge && image.PixelFormat() == ie24RGB)
        IEFlattenOntoBackground(image, TColor2TRGB(fBackground));
    image.RemoveAlphaChannel();
    Update();
}

void TImageView::Blank()
{
    fIEBitmap->FreeImage(true);
    Update();
}

void TImageView::EnsureTile(const QRect& visible)
{
    const QPoint origin = ImageOrigin();
    const double s = Scale();
    if (fTileGeneration == fGeneration && fTileVisible == visible && fTileOrigin == origin && fTileScale == s)
        return;
    fTileGeneration = fGeneration;
    fTileVisible = visible;
    fTileOrigin = origin;
    fTileScale = s;
    fTile = QImage();

    // Guard against a buffer changed behind the view's back (no Update yet):
    // positions are clamped to what the buffer really holds.
    const TIEBitmap& b = *fIEBitmap;
    if (b.IsEmpty() || visible.isEmpty() || s <= 0)
        return;
    const int w = b.Width(), h = b.Height();

    std::vector<int> xs, ys;
    if (s >= 1) {
        // The visible source rectangle, one tile pixel per image pixel; the
        // painter enlarges it.
        auto first = [s](int v, int o) { return int(std::floor((v - o) / s)); };
        auto past = [s](int v, int o) { return int(std::ceil((v - o) / s)); };
        const int x0 = std::clamp(first(visible.left(), origin.x()), 0, w);
        const int x1 = std::clamp(past(visible.right() + 1, origin.x()), x0, w);
        const int y0 = std::clamp(first(visible.top(), origin.y()), 0, h);
        const int y1 = std::clamp(past(visible.bottom() + 1, origin.y()), y0, h);
        for (int x = x0; x < x1; ++x)
            xs.push_back(x);
        for (int y = y0; y < y1; ++y)
            ys.push_back(y);
        fTileTarget = QRectF(origin.x() + x0 * s, origin.y() + y0 * s, (x1 - x0) * s, (y1 - y0) * s);
    } else {
        // One tile pixel per screen pixel: the source pixel under its centre.
        auto sample = [s](int v, int o, int n) {
            return std::clamp(int(std::floor((v + 0.5 - o) / s)), 0, n - 1);
        };
        for (int x = visible.left(); x <= visible.right(); ++x)
            xs.push_back(sample(x, origin.x(), w));
        for (int y = visible.top(); y <= visible.bottom(); ++y)
            ys.push_back(sample(y, origin.y(), h));
        fTileTarget = QRectF(visible);
    }
    if (xs.empty() || ys.empty())
        return;

    // Where the alpha comes from, if it is shown: the fourth byte of 32-bit
    // pixels when it lives there, otherwise the separate channel.
    const TIEPixelFormat format = b.PixelFormat();
    const TIEBitmap* alpha = nullptr;
    bool alphaInPixels = false;
    if (fEnableAlphaChannel) {
        if (format == ie32RGB && b.AlphaLocation() == iaRGBA) {
            alphaInPixels = true;
        } else if (const TIEBitmap* a = b.AlphaChannelOpt();
                   a && a->Width() == w && a->Height() == h && a->PixelFormat() == ie8g) {
            alpha = a;
        }
    }
    const bool seeThrough = alphaInPixels || alpha;

    std::uint32_t palette[256];
    if (format == ie8p) {
        for (int i = 0; i < 256; ++i)
            palette[i] = i < b.PaletteLength() ? Opaque(b.Palette(i)) : 0xFF000000u;
    }

    const int n = int(xs.size());
    fTile = QImage(n, int(ys.size()), seeThrough ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (fTile.isNull())
        return;
    for (int i = 0; i < int(ys.size()); ++i) {
        const std::uint8_t* row = b.Scanline(ys[i]);
        auto* out = reinterpret_cast<std::uint32_t*>(fTile.scanLine(i));
        ConvertRow(format, row, xs.data(), n, palette, out);
        if (alphaInPixels)
            ApplyAlpha(row + 3, 4, xs.data(), n, out);
        else if (alpha)
            ApplyAlpha(alpha->Scanline(ys[i]), 1, xs.data(), n, out);
    }
}

void TImageView::paintEvent(QPaintEvent* event)
{
    QPainter painter(viewport());
    const QRect exposed = event->rect();
    const QRect visible = ImageViewRect().intersected(viewport()->rect());

    // While a load writes into the buffer, only the last converted picture
    // is shown: the buffer's rows are not to be read until it has finished.
    if (!visible.isEmpty() && !fIOBusy)
        EnsureTile(visible);
    const bool drawImage = !visible.isEmpty() && !fTile.isNull();

    // Under opaque pixels the background would only be painted over.
    QRegion background(exposed);
    if (drawImage && !fTile.hasAlphaChannel())
        background -= QRegion(visible);
    PaintBackground(painter, background);

    if (drawImage) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.setClipRect(exposed.intersected(visible));
        painter.drawImage(fTileTarget, fTile, QRectF(fTile.rect()));
        painter.setClipping(false);
    }

    if (Selected()) {
        const QRect outline = SelectionOutline();
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Qt::white, 1));
        painter.drawRect(outline);
        QPen dashes(Qt::black, 1, Qt::CustomDashLine);
        dashes.setDashPattern({double(kAntsDash), double(kAntsDash)});
        dashes.setDashOffset(fAntsOffset);
        painter.setPen(dashes);
        painter.drawRect(outline);
    }
}

QRect TImageView::SelectionOutline() const
{
    const QPointF a = ImageToView(QPointF(fSelectionMask.X1(), fSelectionMask.Y1()));
    const QPointF b = ImageToView(QPointF(fSelectionMask.X2() + 1.0, fSelectionMask.Y2() + 1.0));
    // The outline runs over the outermost selected screen pixels.
    const int x0 = int(std::floor(a.x())), y0 = int(std::floor(a.y()));
    const int x1 = std::max(x0, int(std::ceil(b.x())) - 1);
    const int y1 = std::max(y0, int(std::ceil(b.y())) - 1);
    return QRect(x0, y0, x1 - x0, y1 - y0);
}

void TImageView::SyncAnts()
{
    if (Selected() && !fAntsTimer.isActive())
        fAntsTimer.start();
    else if (!Selected())
        fAntsTimer.stop();
}

void TImageView::StepAnts()
{
    if (!Selected()) {
        fAntsTimer.stop();
        return;
    }
    fAntsOffset = (fAntsOffset + 2 * kAntsDash - 1) % (2 * kAntsDash);
    if (!isVisible())
        return;
    // Only the four edges are drawn again; the picture inside is a blit of
    // the converted part anyway.
    const QRect r = SelectionOutline().adjusted(-1, -1, 1, 1);
    QRegion edges(r);
    edges -= QRegion(r.adjusted(3, 3, -3, -3));
    viewport()->update(edges);
}

// ---------------------------------------------------------------- selection

void TImageView::Deselect()
{
    const bool had = Selected();
    fSelectionMask.Empty();
    SyncAnts();
    if (!had)
        return;
    viewport()->update();
    if (OnSelectionChange)
        OnSelectionChange(this);
}

QPoint TImageView::ImagePixelAt(QPointF viewPoint) const
{
    const QPointF p = ViewToImage(viewPoint);
    return QPoint(std::clamp(int(std::floor(p.x())), 0, fImageWidth - 1),
                  std::clamp(int(std::floor(p.y())), 0, fImageHeight - 1));
}

void TImageView::SetDragSelection(QPoint a, QPoint b)
{
    if (fSelectionMask.Width() != fImageWidth || fSelectionMask.Height() != fImageHeight ||
        fSelectionMask.BitsPerPixel() != 1) {
        if (!fSelectionMask.AllocateBits(fImageWidth, fImageHeight, 1))
            return;
    } else {
        fSelectionMask.Empty();
    }
    fSelectionMask.SetRect(a.x(), a.y(), b.x(), b.y(), 255);
    SyncAnts();
    viewport()->update();
}

void TImageView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !fMouseInteract.Contains(miSelect) || fImageWidth <= 0 ||
        fImageHeight <= 0 || Scale() <= 0) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    fDragging = true;
    fDragMoved = false;
    fDragStart = ImagePixelAt(event->position());
    event->accept();
}

void TImageView::mouseMoveEvent(QMouseEvent* event)
{
    if (!fDragging) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    const QPoint p = ImagePixelAt(event->position());
    // Wobbling within the pressed pixel is still a click.
    if (!fDragMoved && p == fDragStart)
        return;
    fDragMoved = true;
    SetDragSelection(fDragStart, p);
    event->accept();
}

void TImageView::mouseReleaseEvent(QMouseEvent* event)
{
    if (!fDragging || event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    fDragging = false;
    event->accept();
    // The release point ends the rectangle even without a move event there.
    const QPoint p = ImagePixelAt(event->position());
    if (fDragMoved || p != fDragStart) {
        fDragMoved = true;
        SetDragSelection(fDragStart, p);
    }
    if (!fDragMoved) {
        Deselect();
        return;
    }
    if (OnSelectionChange)
        OnSelectionChange(this);
}

void TImageView::SetLegacyBitmap(bool v)
{
    fLegacyBitmap = v;
    fIEBitmap->SetLocation(v ? ieTBitmap : ieMemory);
    Update();
}

TBitmap* TImageView::Bitmap()
{
    return fLegacyBitmap ? fIEBitmap->VclBitmap() : nullptr;
}
