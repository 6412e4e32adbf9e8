/*
 * Turns small painting routines into icons at several pixel sizes. A table holds one routine for
 * each image-list picture; filling the list walks the table in order, hands each routine to the
 * renderer and appends the result, so a routine's place in the table is the icon number other code
 * asks for. The window icon takes the same path with its own routine and a finer grid. The
 * routines share shape helpers that leave their pen and brush set on the painter, so the order of
 * calls within a picture matters. Pixmaps need a running GUI application, so neither entry point
 * may be called before it exists.
 */
#include "app/AppIcons.h"

#include "widgets/TImageList.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <array>
#include <functional>

namespace {

using TDraw = std::function<void(QPainter&)>;

const QColor kInk(0x2b, 0x33, 0x44);
const QColor kBlue(0x2f, 0x6f, 0xb6);
const QColor kLightBlue(0xd8, 0xe8, 0xf8);
const QColor kSky(0x8e, 0xc5, 0xf0);
const QColor kGrass(0x3c, 0x9d, 0x4e);
const QColor kSun(0xf3, 0xb7, 0x1e);
const QColor kFolder(0xf2, 0xc1, 0x4e);
const QColor kFolderDark(0xc9, 0x92, 0x2a);
const QColor kRed(0xd6, 0x45, 0x41);
const QColor kPaper(0xff, 0xff, 0xff);

// Every icon is drawn on a 16 x 16 grid and scaled to the pixmap size, so the
// larger sizes of an icon stay sharp on screens with more pixels per point.
QIcon Render(const TDraw& draw, std::initializer_list<int> sizes, double grid = 16.0)
{
    QIcon icon;
    for (int size : sizes) {
        QPixmap pixmap(size, size);
        // A new pixmap's contents are undefined, so the parts a drawing leaves untouched would
        // show garbage without this.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The grid is a double, so the division keeps its fraction: 24 pixels on a 64 grid gives
        // 0.375, where integers would give 0.
        painter.scale(size / grid, size / grid);
        draw(painter);
        // Painting must be finished before the pixmap is handed to the icon, as the painter would
        // otherwise still be active on it.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The width is in grid units and scales with the picture: 1.0 is one pixel at size 16 and two at
// size 32. A width of 0 would be a cosmetic pen in Qt, one pixel at any scale.
QPen Pen(const QColor& color, double width = 1.0)
{
    QPen pen(color, width);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    return pen;
}

void Box(QPainter& p, const QRectF& r, const QColor& fill, const QColor& line = kInk)
{
    p.setPen(Pen(line));
    p.setBrush(fill);
    p.drawRect(r);
}

// A small landscape: sky, a hill and the sun, inside r.
void Landscape(QPainter& p, const QRectF& r)
{
    Box(p, r, kSky);
    // Box left the outline pen on, which would draw a border round the sun and the hill.
    p.setPen(Qt::NoPen);
    p.setBrush(kSun);
    // Both radii come from the width, so the sun stays round in a rectangle that is not square.
    // For a 7 x 7 picture at (4.5, 5.5) the centre is (9.4, 7.74) and the radius 0.98.
    p.drawEllipse(QPointF(r.right() - r.width() * 0.3, r.top() + r.height() * 0.32),
                  r.width() * 0.14, r.width() * 0.14);
    QPainterPath hill;
    // The half unit keeps the hill off the inner half of the frame's line, which is already
    // painted.
    hill.moveTo(r.left() + 0.5, r.bottom() - 0.5);
    hill.lineTo(r.left() + r.width() * 0.38, r.top() + r.height() * 0.45);
    hill.lineTo(r.left() + r.width() * 0.7, r.bottom() - 0.5);
    hill.closeSubpath();
    p.setBrush(kGrass);
    p.drawPath(hill);
}

// A sheet of paper with a folded corner.
void Page(QPainter& p)
{
    QPainterPath page;
    page.moveTo(2.5, 0.5);
    page.lineTo(10.5, 0.5);
    page.lineTo(13.5, 3.5);
    page.lineTo(13.5, 15.5);
    page.lineTo(2.5, 15.5);
    page.closeSubpath();
    p.setPen(Pen(kInk));
    p.setBrush(kPaper);
    p.drawPath(page);
    // Just the two inner edges of the fold; its diagonal is part of the page outline.
    p.drawPolyline(QPolygonF({{10.5, 0.5}, {10.5, 3.5}, {13.5, 3.5}}));
}

void Window(QPainter& p, bool client)
{
    Box(p, QRectF(1.5, 2.5, 13, 11), client ? kLightBlue : kPaper);
    p.setPen(Pen(kInk));
    p.setBrush(kBlue);
    p.drawRect(QRectF(1.5, 2.5, 13, 3));
    if (client) {
        QPen dash = Pen(kBlue);
        // Dash lengths are multiples of the pen width, and the round caps lengthen each dash by
        // half a width at both ends.
        dash.setDashPattern({1.5, 1.5});
        p.setPen(dash);
        // The brush is still the title bar's blue and would fill the dashed frame.
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(3.5, 7.5, 9, 4));
    }
}

void Disk(QPainter& p, const QRectF& r)
{
    p.setPen(Pen(kInk));
    p.setBrush(kBlue);
    p.drawRoundedRect(r, 1, 1);
    p.setBrush(kPaper);
    // Sizes are fractions of r, so the disk can be drawn smaller, as "save as" does. The side
    // margins of 0.22 and the width of 0.56 add up to 1, which centres the shutter.
    p.drawRect(QRectF(r.left() + r.width() * 0.22, r.top(), r.width() * 0.56, r.height() * 0.38));
    p.setBrush(kInk);
    // Without an outline the label ends exactly at the bottom of r instead of half a unit below
    // it.
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(r.left() + r.width() * 0.28, r.bottom() - r.height() * 0.3, r.width() * 0.44,
                      r.height() * 0.3));
}

// The array's size is fixed by the header's count: one entry too many does not compile, but one
// too few leaves an empty function that throws when it is called. Inserting in the middle
// renumbers the icons after it.
const std::array<TDraw, kImageList1Count>& Drawings()
{
    static const std::array<TDraw, kImageList1Count> drawings = {
        // 0: the screen.
        [](QPainter& p) {
            p.setPen(Pen(kInk));
            p.setBrush(kBlue);
            p.drawRoundedRect(QRectF(1.5, 2.5, 13, 9), 1, 1);
            p.setBrush(kLightBlue);
            p.drawRect(QRectF(3, 4, 10, 6));
            p.setBrush(kInk);
            p.drawRect(QRectF(6.5, 11.5, 3, 2));
            p.drawRect(QRectF(4.5, 13.5, 7, 1));
        },
        // 1: a window.
        [](QPainter& p) { Window(p, false); },
        // 2: the inside of a window.
        [](QPainter& p) { Window(p, true); },
        // 3: zoom.
        [](QPainter& p) {
            // The handle goes first so that the lens covers its rounded inner end.
            p.setPen(Pen(kInk, 2.5));
            p.drawLine(QPointF(10, 10), QPointF(14, 14));
            p.setPen(Pen(kInk, 1.5));
            p.setBrush(kLightBlue);
            p.drawEllipse(QPointF(6.5, 6.5), 4.5, 4.5);
        },
        // 4: fit to the view.
        [](QPainter& p) {
            QPen dash = Pen(kInk);
            dash.setDashPattern({1.5, 1.5});
            p.setPen(dash);
            p.setBrush(Qt::NoBrush);
            p.drawRect(QRectF(1.5, 1.5, 13, 13));
            Box(p, QRectF(4.5, 4.5, 7, 7), kBlue);
        },
        // 5: transparency.
        [](QPainter& p) {
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) {
                    p.setPen(Qt::NoPen);
                    // Cells alternate by the parity of column plus row. Four cells of 3 units span
                    // 2 to 14, exactly the inside of the frame drawn afterwards.
                    p.setBrush((x + y) % 2 ? QColor(0x9a, 0x9a, 0x9a) : kPaper);
                    p.drawRect(QRectF(2 + x * 3, 2 + y * 3, 3, 3));
                }
            p.setPen(Pen(kInk));
            p.setBrush(Qt::NoBrush);
            p.drawRect(QRectF(1.5, 1.5, 13, 13));
        },
        // 6: a selection.
        [](QPainter& p) {
            QPen dash = Pen(kBlue, 1.5);
            dash.setDashPattern({1.5, 1});
            p.setPen(dash);
            // The blue of the outline at alpha 48 of 255, about a fifth opaque, so what lies
            // behind shows through.
            p.setBrush(QColor(0x2f, 0x6f, 0xb6, 0x30));
            p.drawRect(QRectF(2.5, 3.5, 11, 9));
        },
        // 7: information.
        [](QPainter& p) {
            p.setPen(Pen(kInk));
            p.setBrush(kBlue);
            p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
            p.setPen(Qt::NoPen);
            p.setBrush(kPaper);
            p.drawEllipse(QPointF(8, 4.8), 1.2, 1.2);
            p.drawRect(QRectF(7, 7, 2, 5.5));
        },
        // 8: a palette.
        [](QPainter& p) {
            p.setPen(Pen(kInk));
            p.setBrush(QColor(0xf4, 0xe3, 0xc1));
            p.drawEllipse(QPointF(8, 8), 6.5, 5.5);
            const QColor dots[] = {kRed, kSun, kGrass, kBlue};
            const QPointF at[] = {{5, 6}, {8, 4.5}, {11, 6}, {10.5, 9.5}};
            p.setPen(Qt::NoPen);
            // Colours and positions are paired by index; a new dot needs an entry in both arrays
            // and a higher bound here.
            for (int i = 0; i < 4; ++i) {
                p.setBrush(dots[i]);
                p.drawEllipse(at[i], 1.4, 1.4);
            }
        },
        // 9: a disk.
        [](QPainter& p) { Disk(p, QRectF(1.5, 1.5, 13, 13)); },
        // 10: a picture file.
        [](QPainter& p) {
            Page(p);
            Landscape(p, QRectF(4.5, 5.5, 7, 7));
        },
        // 11: an icon file.
        [](QPainter& p) {
            Page(p);
            Box(p, QRectF(4.5, 5.5, 3, 3), kRed);
            Box(p, QRectF(8.5, 5.5, 3, 3), kGrass);
            Box(p, QRectF(4.5, 9.5, 3, 3), kSun);
            Box(p, QRectF(8.5, 9.5, 3, 3), kBlue);
        },
        // 12: a stack of frames (open).
        [](QPainter& p) {
            // Painted from back to front, each frame covering part of the one before.
            Box(p, QRectF(5.5, 0.5, 10, 8), kLightBlue);
            Box(p, QRectF(3, 3, 10, 8), kLightBlue);
            Landscape(p, QRectF(0.5, 6.5, 10, 8));
        },
        // 13: undo.
        [](QPainter& p) {
            QPainterPath arc;
            arc.moveTo(13.5, 13.5);
            arc.cubicTo(QPointF(14, 6), QPointF(9, 5), QPointF(5, 5.5));
            p.setPen(Pen(kBlue, 2.2));
            // A brush would fill the open curve as if its ends were joined.
            p.setBrush(Qt::NoBrush);
            p.drawPath(arc);
            p.setPen(Pen(kBlue, 1));
            p.setBrush(kBlue);
            // The head's base at x = 6 lies beyond the curve's end at x = 5, so the two overlap
            // without a gap.
            p.drawPolygon(QPolygonF({{1, 5.5}, {6, 1.5}, {6, 9.5}}));
        },
        // 14: save as.
        [](QPainter& p) {
            Disk(p, QRectF(0.5, 0.5, 11, 11));
            p.setPen(Pen(kInk));
            p.setBrush(kSun);
            p.drawPolygon(QPolygonF({{8, 14}, {8.5, 11.5}, {14, 6}, {16, 8}, {10.5, 13.5}}));
        },
        // 15: clear (an eraser).
        [](QPainter& p) {
            // The saved state is restored before the ground line is drawn, which would otherwise
            // be shifted and tilted too.
            p.save();
            // Moving the origin first makes the rotation turn about the icon's centre; negative
            // angles turn anticlockwise.
            p.translate(8, 8);
            p.rotate(-40);
            p.setPen(Pen(kInk));
            p.setBrush(QColor(0xf0, 0x9a, 0xb0));
            p.drawRoundedRect(QRectF(-1, -3, 7, 6), 1, 1);
            p.setBrush(kPaper);
            p.drawRoundedRect(QRectF(-6, -3, 5, 6), 1, 1);
            p.restore();
            p.setPen(Pen(kInk));
            p.drawLine(QPointF(2, 14.5), QPointF(14, 14.5));
        },
        // 16: remove.
        [](QPainter& p) {
            p.setPen(Pen(QColor(0x9a, 0x22, 0x20)));
            p.setBrush(kRed);
            p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
            p.setPen(Qt::NoPen);
            p.setBrush(kPaper);
            p.drawRect(QRectF(4, 7, 8, 2));
        },
        // 17: crop.
        [](QPainter& p) {
            p.setPen(Pen(kInk, 2));
            p.setBrush(Qt::NoBrush);
            // The two angles cross at (4, 4) and (12, 12) and so enclose the cropped square.
            p.drawPolyline(QPolygonF({{4, 1}, {4, 12}, {15, 12}}));
            p.drawPolyline(QPolygonF({{1, 4}, {12, 4}, {12, 15}}));
        },
        // 18: colours.
        [](QPainter& p) {
            p.setPen(Qt::NoPen);
            // At alpha 192 of 255 the discs mix where they overlap, with the later one dominating.
            p.setBrush(QColor(0xe0, 0x30, 0x30, 0xc0));
            p.drawEllipse(QPointF(8, 5.5), 4.3, 4.3);
            p.setBrush(QColor(0x30, 0xb0, 0x40, 0xc0));
            p.drawEllipse(QPointF(5.5, 10), 4.3, 4.3);
            p.setBrush(QColor(0x30, 0x60, 0xe0, 0xc0));
            p.drawEllipse(QPointF(10.5, 10), 4.3, 4.3);
        },
        // 19: a folder (fill from folder).
        [](QPainter& p) {
            p.setPen(Pen(kFolderDark));
            p.setBrush(kFolderDark);
            p.drawRect(QRectF(1.5, 2.5, 5, 2));
            p.setBrush(kFolder);
            p.drawRect(QRectF(1.5, 4.5, 13, 9));
            Landscape(p, QRectF(5.5, 6.5, 7, 5));
        },
        // 20: exit (a door and an arrow out of it).
        [](QPainter& p) {
            Box(p, QRectF(1.5, 1.5, 7, 13), QColor(0xa8, 0x6b, 0x3c));
            p.setPen(Qt::NoPen);
            p.setBrush(kSun);
            p.drawEllipse(QPointF(7, 8), 0.8, 0.8);
            p.setPen(Pen(kGrass, 2));
            // The shaft runs to 12.5, one unit into the arrowhead, which is painted over its end.
            p.drawLine(QPointF(8, 8), QPointF(12.5, 8));
            p.setPen(Pen(kGrass, 1));
            p.setBrush(kGrass);
            p.drawPolygon(QPolygonF({{15.5, 8}, {11.5, 4.5}, {11.5, 11.5}}));
        },
    };
    return drawings;
}

// The window icon's tiles: colours that lose depth from the top row (full
// colour) to the bottom row (grey), which is what the program is about.
constexpr std::array<QRgb, 16> kTiles = {
    0xe4572e, 0xf3a712, 0x4caf50, 0x2e86de,
    0xcc6644, 0xcc9933, 0x66aa55, 0x4477cc,
    0xaa7766, 0xaa9966, 0x779977, 0x667799,
    0x9a9a9a, 0xb5b5b5, 0x8c8c8c, 0x7a7a7a,
};

} // namespace

void FillImageList(TImageList& list)
{
    // The double size serves screens with two pixels per point: a list 16 wide gets pictures of 16
    // and 32 pixels. Only the width is used, so the pictures are square. The icon numbers hold
    // when the list starts out empty.
    for (const TDraw& draw : Drawings())
        list.Add(Render(draw, {list.Width(), list.Width() * 2}));
}

QIcon CreateWindowIcon()
{
    // Drawn on the 64 x 64 grid of app/dapplemere.svg.
    auto draw = [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1f, 0x2a, 0x44));
        p.drawRoundedRect(QRectF(2, 2, 60, 60), 10, 10);
        for (int i = 0; i < 16; ++i) {
            // This QColor constructor ignores the alpha byte, so the table's values without one
            // are opaque.
            p.setBrush(QColor(kTiles[static_cast<std::size_t>(i)]));
            // Column is i % 4 and row i / 4, in steps of 13 with a gap of 2: tile 6 is at (33,
            // 20). The last tile ends at 57, leaving the same margin of 5 as at the start.
            p.drawRoundedRect(QRectF(7 + (i % 4) * 13, 7 + (i / 4) * 13, 11, 11), 2, 2);
        }
    };
    // The grid must match the coordinates above; with the default of 16 most of the picture would
    // fall outside the pixmap.
    return Render(draw, {16, 24, 32, 48, 64, 128, 256}, 64.0);
}
