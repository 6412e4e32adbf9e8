// The image view on Qt's offscreen platform: selection with the mouse, zoom
// and fit, and what it draws (checked on the rendered viewport).
#include "widgets/TImageView.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QtTest/QTest>

#include "imaging/IEColorConv.h"

namespace {

// A shown view whose viewport is exactly w x h while no scroll bar is needed
// (the view has no frame).
std::unique_ptr<TImageView> ShownView(int w, int h)
{
    auto view = std::make_unique<TImageView>();
    view->resize(w, h);
    view->show();
    // An expectation, not an assertion: gtest's ASSERT macros need a void function, and this one
    // returns the view. A window that never gets exposed is reported as a failure and the test
    // still goes on with the view.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    return view;
}

// Allocates the view's buffer and fills it with colour(x, y), then updates.
template <typename ColourOf>
void Load(TImageView& view, int w, int h, TIEPixelFormat format, ColourOf colour)
{
    TIEBitmap& b = *view.IEBitmap();
    // A failed assertion leaves only Load, not the test that called it, so the caller goes on with
    // whatever the buffer holds.
    ASSERT_TRUE(b.Allocate(w, h, format));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b.SetPixels(x, y, colour(x, y));
    // The pixels were written straight into the buffer, so the view is told only here, once, after
    // the last of them.
    view.Update();
}

// The format is fixed at 24-bit RGB so that the colour comes back exactly; a test that needs
// another format calls Load itself.
void LoadSolid(TImageView& view, int w, int h, TRGB c)
{
    Load(view, w, h, ie24RGB, [c](int, int) { return c; });
}

// grab() paints the viewport at once into a pixmap, without waiting for a paint event. The scroll
// bars lie outside the viewport, so positions in the shot are the same viewport coordinates the
// mouse events use.
QImage Shot(TImageView& view) { return view.viewport()->grab().toImage(); }

// The point must lie inside the shot: QImage::pixel gives no defined result outside it.
TRGB At(const QImage& shot, int x, int y)
{
    const QRgb c = shot.pixel(x, y);
    return CreateRGB(std::uint8_t(qRed(c)), std::uint8_t(qGreen(c)), std::uint8_t(qBlue(c)));
}

// Colours are compared as text so that a failed check prints both of them readably. The longest
// text, "(255,255,255)", takes 13 characters and the terminator, which fits the 16 bytes.
std::string Str(TRGB c)
{
    char text[16];
    std::snprintf(text, sizeof text, "(%d,%d,%d)", c.r, c.g, c.b);
    return text;
}

// A macro rather than a function, so that gtest reports the line of the check in the test and not
// a line in a helper.
#define EXPECT_RGB(actual, expected) EXPECT_EQ(Str(actual), Str(expected))

constexpr TRGB kRed = CreateRGB(255, 0, 0);
constexpr TRGB kBlue = CreateRGB(0, 0, 255);
constexpr TRGB kWhite = CreateRGB(255, 255, 255);
constexpr TRGB kBlack = CreateRGB(0, 0, 0);

// A colour unique to each pixel of images up to 4096 x 4096.
TRGB Unique(int x, int y)
{
    // Red and green hold the low bytes of x and y, blue the upper four bits of each. For (300,
    // 515) that gives red 44, green 3 and blue (1 << 4) | 2 = 18. From 4096 on the upper bits no
    // longer fit and colours repeat.
    return CreateRGB(std::uint8_t(x), std::uint8_t(y), std::uint8_t(((x >> 8) << 4) | (y >> 8)));
}

// ---------------------------------------------------------------- selection

TEST(TImageViewSelection, DragGivesTheBoxInImageCoordinates)
{
    // Press and release are viewport points; x1 to y2 are the expected box in image pixels, with
    // both corners included.
    struct Case {
        const char* what;
        double zoom;
        QPoint scroll;
        QPoint press, release;
        int x1, y1, x2, y2;
    };
    // A 100 x 100 image in a 300 x 300 viewport: at 200 % it is drawn at
    // (50, 50), at 50 % at (125, 125); at 400 % it scrolls both ways.
    const Case cases[] = {
        {"200 %", 200, {}, {70, 70}, {151, 111}, 10, 10, 50, 30},
        {"dragged up-left, past the image", 200, {}, {240, 190}, {10, 400}, 0, 70, 95, 99},
        {"400 %, scrolled", 400, {100, 60}, {20, 20}, {100, 100}, 30, 20, 50, 40},
        {"50 %", 50, {}, {130, 135}, {150, 145}, 10, 20, 50, 40},
    };
    // Each corner is (viewport point - drawing origin) * 100 / zoom, rounded down and clamped to
    // the image. At 200 % the release at x = 151 gives (151 - 50) / 2 = 50.5, so 50. At 400 % the
    // press at x = 20 with scroll 100 gives 120 / 4 = 30. Dragging to (10, 400) ends left of and
    // below the image, so it clamps to 0 and 99, and the corners come out sorted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto view = ShownView(300, 300);
        view->SetMouseInteractGeneral({TImageView::miSelect});
        LoadSolid(*view, 100, 100, kWhite);
        view->SetZoom(c.zoom);
        view->horizontalScrollBar()->setValue(c.scroll.x());
        view->verticalScrollBar()->setValue(c.scroll.y());
        // A scroll bar silently clamps a value beyond its range, which would shift every expected
        // coordinate. The horizontal 100 is within reach at 400 %, because the range is at least
        // 400 - 300 = 100.
        ASSERT_EQ(view->horizontalScrollBar()->value(), c.scroll.x());
        ASSERT_EQ(view->verticalScrollBar()->value(), c.scroll.y());
        int changes = 0;
        view->OnSelectionChange = [&](TImageView* v) {
            EXPECT_EQ(v, view.get());
            ++changes;
        };

        // Mouse events go to the viewport, not the view, because a scroll area receives them there
        // and the points are viewport coordinates.
        QWidget* vp = view->viewport();
        QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, c.press);
        // Two moves, the first half way, give the view a chance to fire too early; the count must
        // still be 0 before the release.
        QTest::mouseMove(vp, (c.press + c.release) / 2);
        QTest::mouseMove(vp, c.release);
        EXPECT_EQ(changes, 0) << "fires once, on release";
        QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, c.release);

        EXPECT_EQ(changes, 1);
        ASSERT_TRUE(view->Selected());
        // The mask has the size of the whole image, not of the box: 255 marks a selected pixel and
        // 0 the others.
        const TIEMask& m = *view->SelectionMask();
        EXPECT_EQ(m.Width(), 100);
        EXPECT_EQ(m.Height(), 100);
        EXPECT_EQ(m.X1(), c.x1);
        EXPECT_EQ(m.Y1(), c.y1);
        EXPECT_EQ(m.X2(), c.x2);
        EXPECT_EQ(m.Y2(), c.y2);
        EXPECT_EQ(m.GetPixel(c.x1, c.y1), 255);
        EXPECT_EQ(m.GetPixel(c.x2, c.y2), 255);
        // Just outside the box, right of its last column and above its first row. Every case
        // leaves a free column and a free row there, so a new case must do so too or these reads
        // leave the mask.
        EXPECT_EQ(m.GetPixel(c.x2 + 1, c.y2), 0);
        EXPECT_EQ(m.GetPixel(c.x1, c.y1 - 1), 0);
    }
}

TEST(TImageViewSelection, DeselectAndAPlainClickRemoveItAndFireOnce)
{
    auto view = ShownView(200, 200);
    view->SetMouseInteractGeneral({TImageView::miSelect});
    LoadSolid(*view, 100, 100, kWhite);
    int changes = 0;
    view->OnSelectionChange = [&](TImageView*) { ++changes; };
    QWidget* vp = view->viewport();
    // The 100 x 100 image lies at (50, 50), so this drag selects (10, 10) to (40, 30).
    auto drag = [&] {
        QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, QPoint(60, 60));
        QTest::mouseMove(vp, QPoint(90, 80));
        QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, QPoint(90, 80));
    };

    drag();
    ASSERT_TRUE(view->Selected());
    // The drag itself fired once, so the count starts again to see only what Deselect does.
    changes = 0;
    view->Deselect();
    EXPECT_FALSE(view->Selected());
    // The mask object is still there after Deselect and can be asked; it is just empty.
    EXPECT_TRUE(view->SelectionMask()->IsEmpty());
    EXPECT_EQ(changes, 1);
    view->Deselect();
    EXPECT_EQ(changes, 1) << "nothing changed, nothing fired";

    drag();
    changes = 0;
    // Press and release at one point, here also left of the image, which starts at x = 50.
    QTest::mouseClick(vp, Qt::LeftButton, Qt::NoModifier, QPoint(20, 150));
    EXPECT_FALSE(view->Selected());
    EXPECT_EQ(changes, 1);

    // Without miSelect a drag selects nothing.
    view->SetMouseInteractGeneral({});
    // The selection is already gone at this point, so one found afterwards could come only from
    // this drag.
    drag();
    EXPECT_FALSE(view->Selected());
}

TEST(TImageViewSelection, GoesWithTheImageWhenItsSizeChangesOrItIsBlanked)
{
    auto view = ShownView(200, 200);
    view->SetMouseInteractGeneral({TImageView::miSelect});
    LoadSolid(*view, 100, 100, kWhite);
    int changes = 0;
    view->OnSelectionChange = [&](TImageView*) { ++changes; };
    // No move event comes between press and release, so the release position alone has to complete
    // the box. The assertion inside ends only the lambda, not the test.
    auto select = [&] {
        QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 60));
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(90, 80));
        ASSERT_TRUE(view->Selected());
    };

    select();
    view->Update(); // same size: the selection stays
    EXPECT_TRUE(view->Selected());

    changes = 0;
    // Allocate gives the same buffer object a new size behind the view's back; the selection, made
    // for 100 x 100, is checked once Update has told the view.
    ASSERT_TRUE(view->IEBitmap()->Allocate(50, 100, ie24RGB));
    view->Update();
    EXPECT_FALSE(view->Selected());
    EXPECT_EQ(changes, 1);

    // The image is now 50 wide and starts at x = 75, so the press at x = 60 lies left of it. The
    // release at x = 90 still reaches image column 15, so there is a selection for Blank to
    // remove.
    select();
    changes = 0;
    view->Blank();
    EXPECT_FALSE(view->Selected());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(view->IEBitmap()->Width(), 0);
    EXPECT_EQ(view->IEBitmap()->Height(), 0);
    // An empty view draws only its background, and a drag selects nothing.
    view->SetBackground(clBlack);
    // With no image, the point where its centre would be has to show the background too.
    const QImage shot = Shot(*view);
    EXPECT_RGB(At(shot, 100, 100), kBlack);
    QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 60));
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(90, 80));
    EXPECT_FALSE(view->Selected());
}

// ---------------------------------------------------------------- zoom and fit

TEST(TImageViewZoom, FitScalesTheImageIntoTheViewport)
{
    // The expected zoom is 100 times the smaller of 200 / w and 200 / h. Without stretchSmall it
    // stops at 100: 50 x 50 gives 400 with it and 100 without. For 50 x 100 the height decides,
    // 200 / 100, hence 200.
    struct Case {
        int w, h;
        bool stretchSmall;
        double zoom;
    };
    // The square case fills the viewport both ways, so scroll bars left over
    // from before the fit would keep each other.
    for (Case c : {Case{400, 200, true, 50}, Case{400, 400, true, 50}, Case{200, 400, false, 50},
                   Case{50, 50, true, 400}, Case{50, 50, false, 100}, Case{50, 100, true, 200},
                   Case{1000, 10, true, 20}}) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << (c.stretchSmall ? " stretched" : ""));
        auto view = ShownView(200, 200);
        LoadSolid(*view, c.w, c.h, kRed);
        view->SetZoom(1000); // scroll bars first, so Fit has to get rid of them
        // Lets the pending layout and show events run, so that isVisible tells the settled state
        // of the scroll bars.
        QApplication::processEvents();
        // Only the horizontal bar is certain here: the 1000 x 10 image at 1000 % is just 100 high
        // and needs no vertical one.
        ASSERT_TRUE(view->horizontalScrollBar()->isVisible());
        view->Fit(c.stretchSmall);
        QApplication::processEvents();
        EXPECT_DOUBLE_EQ(view->Zoom(), c.zoom);
        EXPECT_FALSE(view->horizontalScrollBar()->isVisible());
        EXPECT_FALSE(view->verticalScrollBar()->isVisible());

        // Drawn centred and whole: red just inside the image's corners.
        const int dw = int(c.w * c.zoom / 100), dh = int(c.h * c.zoom / 100);
        // The 400 x 200 image at 50 % is drawn 200 x 100, so it starts at (0, 50). The 1000 x 10
        // image shrinks to 200 x 2 and starts at (0, 99).
        const int left = (200 - dw) / 2, top = (200 - dh) / 2;
        EXPECT_EQ(view->ImageViewRect(), QRect(left, top, dw, dh));
        const QImage shot = Shot(*view);
        EXPECT_RGB(At(shot, left, top), kRed);
        EXPECT_RGB(At(shot, left + dw - 1, top + dh - 1), kRed);
    }
}

// Each expected zoom is the smaller ratio of viewport to image. For 400 x 400 it is 200 / 400 = 50
// %, then 100 / 400 = 25 % once the width is the tighter side.
TEST(TImageViewZoom, AutoShrinkRefitsOnResizeAndUpdate)
{
    auto view = ShownView(200, 200);
    LoadSolid(*view, 400, 400, kRed);
    view->SetAutoShrink(true);
    EXPECT_DOUBLE_EQ(view->Zoom(), 50);

    view->resize(100, 160);
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(view->Zoom(), 25);

    // The window's sequence: AutoShrink, Fit with StretchSmall, Update. The
    // update must not undo the enlargement of a small image.
    LoadSolid(*view, 20, 10, kRed);
    // 20 x 10 in the 100 x 160 viewport: the smaller of 100 / 20 and 160 / 10 is 5, so 500 %.
    // After the resize below it is 200 / 20, so 1000 %: a resize keeps enlarging as well.
    view->Fit(true);
    view->Update();
    EXPECT_DOUBLE_EQ(view->Zoom(), 500);
    view->resize(200, 200);
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(view->Zoom(), 1000);

    // Without AutoShrink a resize keeps the zoom.
    view->SetAutoShrink(false);
    // At 1000 % the image is 200 x 100 and no longer fits the width, so a refit would show as a
    // zoom of 500.
    view->resize(100, 100);
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(view->Zoom(), 1000);
}

TEST(TImageViewZoom, ZoomIsClampedAndLargeImagesScroll)
{
    auto view = ShownView(200, 200);
    LoadSolid(*view, 400, 300, kRed);
    // Zoom is held between 0 and 3000, and a value outside lands on the nearer end instead of
    // being ignored.
    view->SetZoom(-5);
    EXPECT_DOUBLE_EQ(view->Zoom(), 0);
    Shot(*view); // nothing to draw at zoom 0, and no fault either
    view->SetZoom(5000);
    EXPECT_DOUBLE_EQ(view->Zoom(), 3000);

    view->SetZoom(100);
    QApplication::processEvents();
    EXPECT_TRUE(view->horizontalScrollBar()->isVisible());
    EXPECT_TRUE(view->verticalScrollBar()->isVisible());
    // The viewport size is read now rather than taken as 200, because both visible bars have taken
    // space from it.
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), 400 - view->viewport()->width());
    EXPECT_EQ(view->verticalScrollBar()->maximum(), 300 - view->viewport()->height());

    // Fractions have to survive the way to the image and back, so the conversions may not snap to
    // whole pixels.
    const QPointF p = view->ViewToImage(QPointF(17.5, 33.25));
    const QPointF back = view->ImageToView(p);
    EXPECT_DOUBLE_EQ(back.x(), 17.5);
    EXPECT_DOUBLE_EQ(back.y(), 33.25);
}

// ---------------------------------------------------------------- drawing

TEST(TImageViewDrawing, LegacyBitmapKeepsTheImageInTheViewsBitmap)
{
    auto view = ShownView(100, 100);
    // Set before the image is allocated, so that Allocate already places the pixels in the view's
    // bitmap.
    view->SetLegacyBitmap(true);
    Load(*view, 20, 10, ie24RGB, Unique);
    TIEBitmap& b = *view->IEBitmap();
    EXPECT_EQ(b.Location(), ieTBitmap);
    TBitmap* bmp = view->Bitmap();
    ASSERT_NE(bmp, nullptr);
    EXPECT_EQ(bmp->Width(), 20);
    EXPECT_EQ(b.Scanline(3), bmp->ScanLine(3)); // one and the same image
    view->SetBackgroundStyle(TImageView::iebsSolid);
    const QImage shot = Shot(*view);
    // The 20 x 10 image is centred at (40, 45); image pixel (7, 3) therefore shows at (47, 48).
    EXPECT_RGB(At(shot, 40 + 7, 45 + 3), Unique(7, 3));

    // Switching back moves the image into plain memory and drops the view's bitmap. The reference
    // b stays in use across the switch, and the pixels must have come along.
    view->SetLegacyBitmap(false);
    EXPECT_EQ(b.Location(), ieMemory);
    EXPECT_EQ(view->Bitmap(), nullptr);
    EXPECT_RGB(b.Pixels(7, 3), Unique(7, 3));
}

TEST(TImageViewDrawing, ProcessingObjectWorksOnTheViewsImageAndRedrawsIt)
{
    auto view = ShownView(100, 100);
    view->SetLegacyBitmap(true);
    view->SetBackgroundStyle(TImageView::iebsSolid);
    LoadSolid(*view, 20, 10, kRed);
    TImageProc* proc = view->Proc();
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(proc->IEBitmap(), view->IEBitmap());

    proc->SetAutoUndo(false); // as the window runs it: snapshots are the caller's
    // With automatic undo off, this snapshot is the only thing the later Undo can go back to.
    proc->SaveUndo("before");
    proc->ConvertTo(2, ieThreshold); // a uniform image equals its average: white
    EXPECT_EQ(view->IEBitmap()->PixelFormat(), ie1g);
    // No Update call stands between the conversion and the shot: the change made by the processing
    // object has to reach the view by itself.
    EXPECT_RGB(At(Shot(*view), 45, 48), kWhite);

    proc->Undo();
    // Undo brings back the pixel format along with the pixels, although the conversion had cut the
    // image down to one bit.
    EXPECT_EQ(view->IEBitmap()->PixelFormat(), ie24RGB);
    EXPECT_RGB(At(Shot(*view), 45, 48), kRed);
    // The caption is still at index 0 after Undo, so going back does not drop the snapshot.
    EXPECT_EQ(proc->UndoCaptions(0), "before");
}

TEST(TImageViewDrawing, SolidBackgroundAroundTheCentredImage)
{
    auto view = ShownView(100, 100);
    LoadSolid(*view, 20, 10, kRed);
    view->SetBackgroundStyle(TImageView::iebsSolid);
    view->SetBackground(clBtnFace); // a system colour, resolved
    const TRGB face = TColor2TRGB(clBtnFace);
    const QImage shot = Shot(*view);
    // The image covers (40, 45) to (59, 54).
    EXPECT_RGB(At(shot, 40, 45), kRed);
    // The points come in pairs on either side of an edge, so an image off by a single pixel fails
    // on at least one of them.
    EXPECT_RGB(At(shot, 59, 54), kRed);
    EXPECT_RGB(At(shot, 39, 45), face);
    EXPECT_RGB(At(shot, 40, 44), face);
    EXPECT_RGB(At(shot, 60, 54), face);
    EXPECT_RGB(At(shot, 59, 55), face);
    EXPECT_RGB(At(shot, 0, 0), face);
    EXPECT_RGB(At(shot, 99, 99), face);
}

TEST(TImageViewDrawing, ZoomedAndScrolledImagesShowTheRightSourcePixels)
{
    struct Case {
        const char* what;
        int w, h;
        double zoom;
        QPoint scroll;
        // Image pixel (x, y) shown at viewport point (ox + x * step, oy + y * step).
        int ox, oy;
        double step;
    };
    // Pixels come in 2 x 2 blocks of one colour, so at 50 % any sample of a
    // block is right.
    auto blocky = [](int x, int y) { return Unique(x / 2, y / 2); };
    // ox and oy aim at the middle of an enlarged pixel, away from its edges. 40 x 30 at 300 % is
    // 120 x 90 and starts at (90, 105); one more pixel is the middle of three. The scroll of 333
    // at 800 % is no multiple of 8, so the leftmost image column is cut (333 / 8 = 41.6).
    const Case cases[] = {
        {"300 %, centred", 40, 30, 300, {}, 90 + 1, 105 + 1, 3},
        {"100 %, scrolled", 1000, 900, 100, {300, 400}, -300, -400, 1},
        {"50 %, centred", 200, 100, 50, {}, 100, 125, 0.5},
        {"800 %, scrolled", 100, 100, 800, {333, 100}, -333 + 4, -100 + 4, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto view = ShownView(300, 300);
        Load(*view, c.w, c.h, ie24RGB, blocky);
        view->SetZoom(c.zoom);
        view->horizontalScrollBar()->setValue(c.scroll.x());
        view->verticalScrollBar()->setValue(c.scroll.y());
        const QImage shot = Shot(*view);
        // Taken after the zoom, since scroll bars make the viewport smaller than 300 and the shot
        // with it.
        const QSize vp = view->viewport()->size();
        int checked = 0;
        // The odd steps reach both even and odd image positions, so both halves of the 2 x 2
        // blocks are tested.
        for (int y = 0; y < c.h; y += 7)
            for (int x = 0; x < c.w; x += 5) {
                const int vx = int(c.ox + x * c.step), vy = int(c.oy + y * c.step);
                if (vx < 0 || vy < 0 || vx >= vp.width() || vy >= vp.height())
                    continue;
                ASSERT_EQ(Str(At(shot, vx, vy)), Str(blocky(x, y))) << "image " << x << "," << y;
                ++checked;
            }
        // Guards against a loop that skips every point and passes without testing anything. The
        // 300 % case, for one, checks 8 columns by 5 rows, 40 points.
        EXPECT_GT(checked, 20);
    }
}

TEST(TImageViewDrawing, AlphaShowsTheChessboardThroughOnlyWhenEnabled)
{
    // A 40 x 40 red image at (30, 30) of a 100 x 100 viewport: columns 0-9
    // transparent, 10-19 half transparent, the rest opaque. Squares of 8
    // pixels: white where (x / 8 + y / 8) is even, black elsewhere.
    auto alphaAt = [](int x) { return x < 10 ? 0 : x < 20 ? 128 : 255; };
    // The squares count from the viewport's corner, not from the image's, so the pattern runs on
    // unbroken beneath the image.
    auto chess = [](int vx, int vy) { return (vx / 8 + vy / 8) % 2 == 0 ? kWhite : kBlack; };
    for (bool inPixels : {false, true}) {
        SCOPED_TRACE(inPixels ? "alpha in the fourth byte" : "separate alpha channel");
        auto view = ShownView(100, 100);
        view->SetBackgroundStyle(TImageView::iebsChessboard);
        view->SetChessboardStyle(8, TImageView::bsSolid, clWhite, clBlack);
        TIEBitmap& b = *view->IEBitmap();
        ASSERT_TRUE(b.Allocate(40, 40, inPixels ? ie32RGB : ie24RGB));
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                b.SetPixels(x, y, kRed);
        // Has to come before the alpha values are set, so that they go into the fourth byte of the
        // pixels and not into a separate channel.
        if (inPixels)
            b.SetAlphaLocation(iaRGBA);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                b.SetAlpha(x, y, alphaAt(x));
        view->Update();

        QImage shot = Shot(*view);
        for (int vy = 30; vy < 70; vy += 3)
            for (int vx = 30; vx < 40; vx += 3)
                ASSERT_EQ(Str(At(shot, vx, vy)), Str(chess(vx, vy))) << vx << "," << vy;
        // Half transparent: half way between red and the square.
        for (int vx : {41, 48}) {
            // At row 40, x = 41 lies on a white square (5 + 5 is even) and x = 48 on a black one
            // (6 + 5 is odd). Red should then be 255 and 127.5, green 127.5 and 0. Alpha 128 of
            // 255 is slightly more than half, hence the tolerance.
            const TRGB bg = chess(vx, 40), got = At(shot, vx, 40);
            EXPECT_NEAR(got.r, (255 + bg.r) / 2.0, 1.5);
            EXPECT_NEAR(got.g, bg.g / 2.0, 1.5);
        }
        EXPECT_RGB(At(shot, 50, 40), kRed);
        EXPECT_RGB(At(shot, 20, 20), chess(20, 20)); // outside the image

        // With alpha off even the fully transparent columns from 30 on are plain red, while the
        // chessboard around the image stays.
        view->SetEnableAlphaChannel(false);
        shot = Shot(*view);
        for (int vx : {30, 35, 41, 48, 69})
            EXPECT_RGB(At(shot, vx, 40), kRed);
        EXPECT_RGB(At(shot, 20, 20), chess(20, 20));
    }
}

TEST(TImageViewDrawing, ChessboardClearBrushShowsTheBackgroundInPlaceOfTheSecondColour)
{
    auto view = ShownView(64, 64);
    view->SetBackgroundStyle(TImageView::iebsChessboard);
    view->SetChessboardStyle(8, TImageView::bsClear, clWhite, clBlack);
    view->SetBackground(clBlue);
    const QImage shot = Shot(*view);
    // No image is loaded, so the whole viewport is background and the first square starts at (0,
    // 0).
    EXPECT_RGB(At(shot, 0, 0), kWhite);
    EXPECT_RGB(At(shot, 8, 0), kBlue);
    // clNone keeps the colours.
    view->SetChessboardStyle(4, TImageView::bsSolid);
    EXPECT_EQ(view->ChessboardColor1(), clWhite);
    EXPECT_EQ(view->ChessboardColor2(), clBlack);
    // Two changes show in one point: with squares of 8, x = 4 would still be white, and with the
    // clear brush it would be blue.
    EXPECT_RGB(At(Shot(*view), 4, 0), kBlack);
}

TEST(TImageViewDrawing, EveryPixelFormatShowsItsColours)
{
    const TIEPixelFormat formats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB};
    for (TIEPixelFormat format : formats) {
        SCOPED_TRACE(testing::Message() << "format " << int(format));
        auto view = ShownView(100, 100);
        TIEBitmap& b = *view->IEBitmap();
        ASSERT_TRUE(b.Allocate(16, 4, format));
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 16; ++x) {
                // No channel wraps: red ends at 15 * 16 = 240, green at 3 * 60 = 180, and blue
                // falls to 255 - 15 * 13 = 60.
                const TRGB c = CreateRGB(std::uint8_t(x * 16), std::uint8_t(y * 60), std::uint8_t(255 - x * 13));
                if (format == ie8p) {
                    // Each of the 64 pixels gets a palette entry of its own, 0 to 63, so a wrong
                    // index shows as a wrong colour.
                    b.SetPalette(y * 16 + x, c);
                    b.SetPixels_ie8(x, y, std::uint8_t(y * 16 + x));
                } else if (format == ie1g) {
                    b.SetPixels_ie1g(x, y, (x + y) % 3 == 0);
                } else {
                    b.SetPixels(x, y, c);
                }
            }
        view->Update();
        // The shot is compared with what the bitmap reads back, not with the colour written,
        // because gray and one-bit formats cannot hold that colour.
        const QImage shot = Shot(*view);
        // The image covers (42, 48) to (57, 51).
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(Str(At(shot, 42 + x, 48 + y)), Str(b.Pixels(x, y))) << x << "," << y;
    }
}

TEST(TImageViewDrawing, ImageChangeRedrawsChangedPixelsAndTellsListeners)
{
    auto view = ShownView(100, 100);
    LoadSolid(*view, 20, 20, kRed);
    // This shot makes the view draw the red image first, so that a drawing kept from it would be
    // noticed after the change.
    EXPECT_RGB(At(Shot(*view), 50, 50), kRed);

    int fired = 0, source = -1;
    view->OnImageChange = [&](TImageView*, int s) {
        ++fired;
        source = s;
    };
    TIEBitmap& b = *view->IEBitmap();
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            b.SetPixels(x, y, kBlue);
    // Stands in for Update here: it has to refresh the drawing and hand its argument unchanged to
    // the listener, once.
    view->ImageChange(2);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(source, 2);
    EXPECT_RGB(At(Shot(*view), 50, 50), kBlue);
}

TEST(TImageViewDrawing, RemovingTheAlphaChannelShowsThePixelsOpaque)
{
    auto view = ShownView(100, 100);
    EXPECT_FALSE(view->HasAlphaChannel());
    view->SetBackground(clBlack);
    LoadSolid(*view, 20, 20, kRed);
    EXPECT_FALSE(view->HasAlphaChannel());
    // Writing alpha values is enough to give the image a channel; it had none after loading.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            view->IEBitmap()->SetAlpha(x, y, 0);
    view->Update();
    EXPECT_TRUE(view->HasAlphaChannel(true));
    EXPECT_RGB(At(Shot(*view), 50, 50), kBlack);

    view->RemoveAlphaChannel(false);
    EXPECT_FALSE(view->HasAlphaChannel());
    // Alpha 0 only hid the red. Without merging, the stored colours are left alone and show again.
    EXPECT_RGB(At(Shot(*view), 50, 50), kRed);
}

TEST(TImageViewDrawing, RemovingTheAlphaChannelWithMergeFlattensOntoTheBackground)
{
    // One pixel of a solid image gets the alpha; its opaque neighbours show
    // that alpha 255 keeps a colour exactly (a blend by alpha / 256 would
    // turn white on black into 254).
    struct Case {
        // pixel fills the whole 4 x 4 image, and alpha goes to (1, 2) alone. expected is the
        // colour wanted there, opaqueBecomes the one at the untouched pixel (3, 0).
        const char* what;
        TColor background;
        TRGB pixel;
        int alpha;
        bool merge;
        TRGB expected, opaqueBecomes;
    };
    // Merging gives (pixel * alpha + background * (255 - alpha)) / 255, rounded. A TColor keeps
    // red in its lowest byte, so 0x6496C8 is red 200, green 150, blue 100. Black at alpha 128
    // leaves 127 / 255 of it: 99.6, 74.7 and 49.8, so (100, 75, 50).
    const Case cases[] = {
        {"transparent white on black", clBlack, kWhite, 0, true, kBlack, kWhite},
        // 255 * 128 / 255 rounds to 128.
        {"half-transparent white on black", clBlack, kWhite, 128, true, CreateRGB(128, 128, 128), kWhite},
        {"half-transparent black on a colour", TColor(0x6496C8), kBlack, 128, true, CreateRGB(100, 75, 50),
         kBlack},
        {"transparent white, no merge", clBlack, kWhite, 0, false, kWhite, kWhite},
    };
    // Both homes of the pixels, plain memory and the view's bitmap, have to give the same result.
    for (const bool legacy : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (legacy ? ", in the view's bitmap" : ""));
            auto view = ShownView(40, 40);
            view->SetLegacyBitmap(legacy);
            view->SetBackground(c.background);
            LoadSolid(*view, 4, 4, c.pixel);
            view->IEBitmap()->SetAlpha(1, 2, c.alpha);
            view->RemoveAlphaChannel(c.merge);
            EXPECT_FALSE(view->HasAlphaChannel());
            EXPECT_RGB(view->IEBitmap()->Pixels_ie24RGB(1, 2), c.expected);
            EXPECT_RGB(view->IEBitmap()->Pixels_ie24RGB(3, 0), c.opaqueBecomes);
        }
    }

    // Other pixel formats lose the channel and keep their pixels.
    auto view = ShownView(40, 40);
    view->SetBackground(clBlack);
    Load(*view, 4, 4, ie8g, [](int, int) { return kWhite; });
    view->IEBitmap()->SetAlpha(1, 2, 0);
    view->RemoveAlphaChannel(true);
    EXPECT_FALSE(view->HasAlphaChannel());
    EXPECT_EQ(view->IEBitmap()->PixelFormat(), ie8g);
    // A merge with black at alpha 0 would have given 0; the 255 shows that this format is not
    // blended even when merging is asked for.
    EXPECT_EQ(view->IEBitmap()->Pixels_ie8(1, 2), 255);
}

TEST(TImageViewDrawing, SelectionOutlineIsDrawnOnTheBoxEdge)
{
    auto view = ShownView(100, 100);
    view->SetMouseInteractGeneral({TImageView::miSelect});
    LoadSolid(*view, 50, 50, kRed); // at (25, 25), 100 %
    // The viewport points less 25 give the box: (35, 35) becomes (10, 10) and (64, 54) becomes
    // (39, 29).
    QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(35, 35));
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(64, 54));
    ASSERT_TRUE(view->Selected());
    const QImage shot = Shot(*view);
    // The outline runs over image columns 10 and 39, rows 10 and 29, in
    // black and white dashes; inside and outside stay red.
    auto onOutline = [](TRGB c) { return c == kWhite || c == kBlack; };
    // Rows 35 and 54 are left out because the horizontal edges run there, and the inner neighbour
    // at x = 36 would not be red.
    for (int vy = 36; vy < 54; ++vy) {
        EXPECT_TRUE(onOutline(At(shot, 35, vy))) << vy;
        EXPECT_TRUE(onOutline(At(shot, 64, vy))) << vy;
        // Red on both sides shows that the outline is one pixel wide and lies on the box's own
        // column, not beside it.
        EXPECT_RGB(At(shot, 36, vy), kRed);
        EXPECT_RGB(At(shot, 34, vy), kRed);
    }
    EXPECT_TRUE(onOutline(At(shot, 50, 35)));
    EXPECT_TRUE(onOutline(At(shot, 50, 54)));
    EXPECT_RGB(At(shot, 50, 55), kRed);
}

TEST(TImageViewDrawing, TheSelectionOutlineMarchesUntilTheSelectionGoes)
{
    auto view = ShownView(100, 100);
    view->SetMouseInteractGeneral({TImageView::miSelect});
    LoadSolid(*view, 50, 50, kRed); // at (25, 25), 100 %
    QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(35, 35));
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(64, 54));
    ASSERT_TRUE(view->Selected());
    auto onOutline = [](TRGB c) { return c == kWhite || c == kBlack; };
    const QImage first = Shot(*view);
    // qWait keeps the event loop running, so timers can fire and move the dashes; a plain sleep
    // would hold them still.
    QTest::qWait(300);
    const QImage later = Shot(*view);
    bool moved = false;
    // Walks the top edge between its corners. Every pixel has to stay black or white, but one that
    // changed is enough to show movement, since many keep their colour when dashes shift.
    for (int x = 36; x < 64; ++x) {
        EXPECT_TRUE(onOutline(At(later, x, 35))) << x;
        moved = moved || !(At(first, x, 35) == At(later, x, 35));
    }
    EXPECT_TRUE(moved) << "the dashes move along the edge";

    // A crop by the processing object takes the selection, and the ants
    // stop with it.
    view->Proc()->SetAutoUndo(false);
    view->Proc()->CropSel(false, clNone);
    EXPECT_FALSE(view->Selected());
    // Both edge columns belong to the box, so 10 to 39 makes 30 columns.
    EXPECT_EQ(view->IEBitmap()->Width(), 30);
    const QImage still = Shot(*view);
    QTest::qWait(300);
    // Whole shots are compared, so anything still moving anywhere in the viewport would fail this.
    EXPECT_EQ(Shot(*view), still);
}

} // namespace
