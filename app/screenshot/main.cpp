// Saves a picture of the main window for the README, as it first appears or
// with an image opened through the Open command and its row selected:
//   xvfb-run -a build/<dir>/dapplemere_screenshot docs/screenshot.png [IMAGE]
// It runs the window on the X server it is given, so fonts and style are the
// desktop's, not the offscreen platform's.
#include "app/uMain.h"
#include "widgets/IEDialogs.h"
#include "widgets/TApplication.h"

#include <QCheckBox>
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
        if (form.ListView1->topLevelItemCount() > 0)
            form.ListView1->setCurrentItem(form.ListView1->topLevelItem(0));
    }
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
