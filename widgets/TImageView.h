// The image view: shows the view's own image buffer (any pixel format) with
// zoom, fit, scroll bars, a solid or chessboard background, drawing through
// the alpha channel, and a rectangular selection drawn with the mouse and
// kept as a selection mask the size of the image.
//
// Painting converts only the part of the image that lies in the viewport,
// row by row: below 100 % only the source pixels that land on a screen pixel,
// from 100 % up only the visible source rectangle, which the painter then
// enlarges without smoothing. The converted part is kept until the image,
// the zoom, the scroll position, the viewport size or the alpha display
// changes, so repaints for the selection outline cost only a blit.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/IESet.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEMask.h"
#include "imaging/TIEProcView.h"
#include "imaging/TImageProc.h"
#include "io/TIEIOView.h"
#include "io/TImageIO.h"
#include "platform/IEColors.h"

class QMouseEvent;
class QPainter;
class QPaintEvent;
class QRegion;
class QResizeEvent;

class TImageView : public QAbstractScrollArea, public TIEProcView, public TIEIOView
{
    Q_OBJECT

public:
    enum TIEBackgroundStyle : std::uint8_t { iebsSolid = 0, iebsChessboard = 1 };
    enum TIEMouseInteractItem : std::uint8_t { miSelect = 0 };
    using TIEMouseInteract = TIESet<TIEMouseInteractItem, std::uint8_t>;
    enum TBrushStyle : std::uint8_t { bsSolid = 0, bsClear = 1 };

    explicit TImageView(QWidget* parent = nullptr);
    ~TImageView() override;

    // The view's own buffer, owned by the view. After changing it, call
    // Update or ImageChange.
    TIEBitmap* IEBitmap() { return fIEBitmap.get(); }
    // The view's processing object, bound to the view and so to its buffer.
    TImageProc* Proc() { return fProc.get(); }
    // The view's input/output object, bound to the view and so to its buffer:
    // a load shows the new image, a save writes the one shown.
    TImageIO* IO() { return fIO.get(); }

    // With LegacyBitmap the buffer keeps its pixels in a bitmap (the bitmap
    // location), which Bitmap() exposes; otherwise in memory.
    bool LegacyBitmap() const { return fLegacyBitmap; }
    void SetLegacyBitmap(bool v);
    // The bitmap behind the buffer while LegacyBitmap is on, else none.
    TBitmap* Bitmap();

    // Percent, 100 = one image pixel per screen pixel. SetZoom clamps to
    // 0..3000 and keeps the image point at the viewport centre in place.
    double Zoom() const { return fZoom; }
    void SetZoom(double percent);
    // Zooms so that the whole image fits the viewport (without scroll bars),
    // centred. StretchSmall also enlarges images smaller than the viewport;
    // otherwise they stay at 100 %. Cropping (0..1) moves the zoom from
    // "fit inside" (0) towards "fill the viewport" (1), letting that share of
    // the image fall outside. The result is not limited to 3000 %.
    void Fit(bool StretchSmall = true, double Cropping = 0);
    // When true, a resize of the view and Update fit the image again, with
    // the arguments of the last Fit (without one: StretchSmall false, so
    // only images larger than the view shrink).
    bool AutoShrink() const { return fAutoShrink; }
    void SetAutoShrink(bool v);

    TIEBackgroundStyle BackgroundStyle() const { return fBackgroundStyle; }
    void SetBackgroundStyle(TIEBackgroundStyle v);
    // System colours are resolved with ColorToRGB when drawn.
    TColor Background() const { return fBackground; }
    void SetBackground(TColor c);
    // Size: the side of a square in pixels (at least 1). Color1 fills the
    // square at the viewport's top-left corner and every second one from
    // there; Color2 the others. With bsClear the Color2 squares are not
    // painted and show Background. clNone keeps the current colour.
    void SetChessboardStyle(int Size, TBrushStyle BrushStyle, TColor Color1 = clNone,
                            TColor Color2 = clNone);
    int ChessboardSize() const { return fChessSize; }
    TBrushStyle ChessboardBrushStyle() const { return fChessBrush; }
    TColor ChessboardColor1() const { return fChessColor1; }
    TColor ChessboardColor2() const { return fChessColor2; }

    // Display switch only: true draws the image through its alpha channel
    // onto the background, false draws every pixel opaque. The alpha channel
    // itself is never touched.
    bool EnableAlphaChannel() const { return fEnableAlphaChannel; }
    void SetEnableAlphaChannel(bool v);

    // miSelect: a left-button drag draws a rectangular selection.
    TIEMouseInteract MouseInteractGeneral() const { return fMouseInteract; }
    void SetMouseInteractGeneral(TIEMouseInteract v) { fMouseInteract = v; }

    // The selection: a 1-bit mask the size of the image, box in image
    // coordinates. A drag replaces it; a click without a drag removes it.
    // It is outlined by "marching ants": black dashes on white that move
    // along the edge, so the outline shows over any picture.
    TIEMask* SelectionMask() { return &fSelectionMask; }
    bool Selected() const { return !fSelectionMask.IsEmpty(); }
    // Removes the selection; OnSelectionChange fires when there was one.
    void Deselect();

    // Whether the image has an alpha channel; false without an image. With
    // Validate a fully opaque channel is dropped and answers false.
    bool HasAlphaChannel(bool Validate = false);
    // Drops the image's alpha channel and repaints. With Merge a 24-bit image
    // is first flattened onto Background through its alpha, by the rounded
    // rule of every merge (an opaque pixel keeps its colour, a transparent
    // one takes the background's); without it, or in another pixel format,
    // the colour pixels stay as they are.
    void RemoveAlphaChannel(bool Merge);

    // The view shows an empty image: the buffer is freed to 0 x 0 and the
    // selection removed.
    void Blank();
    // Re-reads the buffer's size and repaints. A selection that no longer
    // matches the image's size is removed.
    void Update();
    // The image changed: Update, then OnImageChange.
    void ImageChange(int ChangeSource = 0);

    // Fired after a drag that drew a selection, and by Deselect when a
    // selection existed.
    std::function<void(TImageView*)> OnSelectionChange;
    // This view runs no transitions, so it never fires this; it is here for
    // the window's handler.
    std::function<void(TImageView*)> OnTransitionStop;
    std::function<void(TImageView*, int ChangeSource)> OnImageChange;

    // Image coordinates of a viewport point and back; pixel (x, y) covers
    // [x, x + 1) x [y, y + 1). At zoom 0 every point maps to (0, 0).
    QPointF ViewToImage(QPointF p) const;
    QPointF ImageToView(QPointF p) const;
    // Where the image lies in the viewport (may reach outside it).
    QRect ImageViewRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // What the processing object asks of the view.
    TIEBitmap* ProcBitmap() override { return fIEBitmap.get(); }
    void ProcUpdate() override { Update(); }
    void ProcImageChanged() override { ImageChange(); }
    TIEMask* ProcSelectionMask() override { return &fSelectionMask; }
    TColor ProcBackground() override { return fBackground; }

    // What the input/output object asks of the view.
    TIEBitmap* IOBitmap() override { return fIEBitmap.get(); }
    void IOUpdate() override { ImageChange(); }
    TColor IOBackground() override { return fBackground; }
    void IOSetBackground(TColor Color) override { SetBackground(Color); }
    void IOWorkStarted(TIETask Task) override { fIOBusy = Task == ietLoading; }
    void IOWorkFinished(int) override { fIOBusy = false; }

    double Scale() const { return fZoom / 100.0; }
    QSize DisplaySize() const;
    QPoint ImageOrigin() const;
    void UpdateScrollBars();
    void SyncImageSize();
    void ReFit();
    void InvalidateTile() { ++fGeneration; }
    void EnsureTile(const QRect& visible);
    void PaintBackground(QPainter& painter, const QRegion& region);
    const QPixmap& ChessPattern();
    QPoint ImagePixelAt(QPointF viewPoint) const;
    void SetDragSelection(QPoint a, QPoint b);
    // The viewport rectangle the selection's outline is drawn on.
    QRect SelectionOutline() const;
    // Runs the ants while a selection is shown.
    void SyncAnts();
    void StepAnts();

    std::unique_ptr<TIEBitmap> fIEBitmap;
    // After the buffer, so that it goes first.
    std::unique_ptr<TImageProc> fProc;
    std::unique_ptr<TImageIO> fIO;
    TIEMask fSelectionMask;
    int fImageWidth = 0, fImageHeight = 0; // as last read by Update

    bool fLegacyBitmap = false;
    bool fIOBusy = false; // a load is writing into the buffer
    double fZoom = 100;
    bool fAutoShrink = false;
    bool fFitted = false; // the zoom came from Fit; ReFit repeats it
    bool fFitStretchSmall = false;
    double fFitCropping = 0;

    TIEBackgroundStyle fBackgroundStyle = iebsSolid;
    TColor fBackground = clBtnFace;
    int fChessSize = 16;
    TBrushStyle fChessBrush = bsSolid;
    TColor fChessColor1 = clSilver;
    TColor fChessColor2 = clGray;
    QPixmap fChessPattern; // two by two squares; null when it must be made again

    bool fEnableAlphaChannel = true;
    TIEMouseInteract fMouseInteract;

    bool fDragging = false, fDragMoved = false;
    QPoint fDragStart;
    QTimer fAntsTimer;
    int fAntsOffset = 0; // where the dash pattern starts along the outline

    // The converted visible part: the viewport rectangle it covers (at 100 %
    // and above, the enlarged source rectangle) and the state it was made in.
    QImage fTile;
    QRectF fTileTarget;
    std::uint64_t fGeneration = 1;
    std::uint64_t fTileGeneration = 0;
    QRect fTileVisible;
    QPoint fTileOrigin;
    double fTileScale = -1;
};
