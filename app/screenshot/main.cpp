// Saves a picture of the main window for the README, as it first appears or
// with an image opened through the Open command, its row selected, reduced
// to 8 and then to 4 bits, and the undo menu open below the Undo button:
//   xvfb-run -a build/<dir>/dapplemere_screenshot docs/screenshot.png [IMAGE]
// It runs the window on the X server it is given, so fonts and style are the
// desktop's, not the offscreen platform's; the picture is taken from the
// screen, so that the open menu is in it.
#include "app/uMain.h"
#include "widgets/IEDialogs.h"
#include "widgets/TApplication.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QToolButton>
#include <QTreeWidget>

#include <QElapsedTimer>
#include <QPixmap>
#include <QTextStream>

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvisk ZezudEVAzer Demo"));
    if (argc != 2 && argc != 3) {
        QTextStream(stderr) << "usage: dapplemere_screenshot OUTPUT.png [IMAGE]\n";
        return 2;
    }

    TForm1 form;
    form.show();
    if (argc == 3) {
        // The open dialog answers with the image, as a user would.
        class TAnswer : public IIEDialogs
        {
        public:
            std::string file;
            TModalResult MessageBox(const std::string&, const std::string&, TMsgDlgType, TMsgDlgButtons) override
            {
                return mrOk;
            }
            bool ExecuteFileDialog(TIEFileDialog& d, QWidget*) override
            {
                d.SetFileName(file);
                return true;
            }
            bool PickFolder(const TFolderPickerOptions&, std::string&) override { return false; }
            void ErrorBeep() override {}
        } answer;
        answer.file = argv[2];
        TScopedIEDialogs use(answer);
        form.Fit2->setChecked(true);
        form.Open2Click();
        if (form.ListView1->topLevelItemCount() > 0) {
            form.ListView1->setCurrentItem(form.ListView1->topLevelItem(0));
            form.ListView1Click();
            form.ConvertTo8Bit1Click();
            form.ConvertTo4Bit1Click();
        }
    }
    // Let the window map, lay out and paint before it is grabbed.
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    QRect area = form.frameGeometry();
    if (!form.PopupMenuUndo1->actions().isEmpty()) {
        form.PopupMenuUndo1->popup(form.Undo2->mapToGlobal(QPoint(0, form.Undo2->height())));
        wait.restart();
        while (wait.elapsed() < 500)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        area = area.united(form.PopupMenuUndo1->geometry());
    }
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(),
                                                                       area.height());
    if (!shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        QTextStream(stderr) << "could not write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
