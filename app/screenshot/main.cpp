// Saves a picture of the main window as it first appears, for the README:
//   xvfb-run -a build/<dir>/dapplemere_screenshot docs/screenshot.png
// It runs the window on the X server it is given, so fonts and style are the
// desktop's, not the offscreen platform's.
#include "app/uMain.h"
#include "platform/qt/TApplication.h"

#include <QElapsedTimer>
#include <QPixmap>
#include <QTextStream>

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvisk ZezudEVAzer Demo"));
    if (argc != 2) {
        QTextStream(stderr) << "usage: dapplemere_screenshot OUTPUT.png\n";
        return 2;
    }

    TForm1 form;
    form.show();
    // Let the window map, lay out and paint before it is grabbed.
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    if (!form.grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        QTextStream(stderr) << "could not write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
