#include "app/uMain.h"

#include "platform/IEColors.h"

#include <QCloseEvent>
#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QStyle>

namespace {

QColor ToQColor(TColor color)
{
    const TColor rgb = ColorToRGB(color);
    return QColor(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
}

} // namespace

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Change Bitdepths With A IEImageListEx Memory List "));

    QPalette pal = palette();
    pal.setColor(QPalette::Window, ToQColor(clBtnFace));
    setPalette(pal);
    setAutoFillBackground(true);

    // The widget's own size is the client area; the window manager's frame
    // comes on top of it.
    resize(669, 572);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));

    FormCreate();
}

void TForm1::FormCreate()
{
}

void TForm1::FormClose()
{
}

void TForm1::closeEvent(QCloseEvent* event)
{
    FormClose();
    QMainWindow::closeEvent(event);
}
