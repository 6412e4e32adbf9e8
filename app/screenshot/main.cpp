// Saves a picture of the main window for the README, as it first appears or
// with an image opened through the Open command, its row selected, reduced
// to 8 and then to 4 bits, and the undo menu open below the Undo button:
//   xvfb-run -a build/<dir>/dapplemere_screenshot docs/screenshot.png [IMAGE]
// With --save-dialog, the picture is of the save dialog that Save As shows
// after IMAGE was opened, in IMAGE's folder with IMAGE selected, so that
// the information lines describe it:
//   xvfb-run -a build/<dir>/dapplemere_screenshot --save-dialog docs/save-dialog.png IMAGE
// It runs the window on the X server it is given, so fonts and style are the
// desktop's, not the offscreen platform's; the picture is taken from the
// screen, so that the open menu is in it.
#include "app/uMain.h"
#include "widgets/IEDialogs.h"
#include "widgets/TApplication.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QToolButton>
#include <QTreeWidget>

#include <QElapsedTimer>
#include <QPixmap>
#include <QTextStream>
#include <QTimer>

namespace {

void Pause(int Milliseconds)
{
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < Milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Clicks Save As and, once the dialog is up, selects Image in its list,
// lets the information lines fill, takes the picture and cancels.
int SaveDialogPicture(TForm1& Form, const QString& Output, const QString& Image)
{
    // The dialog starts in the current folder: the image's.
    QDir::setCurrent(QFileInfo(Image).absolutePath());
    bool saved = false;
    QTimer::singleShot(500, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        dialog->resize(980, 520);
        auto* list = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
        auto* files = list ? qobject_cast<QFileSystemModel*>(list->model()) : nullptr;
        const QString path = QFileInfo(Image).absoluteFilePath();
        for (int i = 0; files && i < 100 && !files->index(path).isValid(); ++i)
            Pause(50);
        if (files)
            list->setCurrentIndex(files->index(path));
        Pause(1000);
        saved = dialog->grab().save(Output, "PNG");
        dialog->reject();
    });
    Form.SaveAs2Click();
    if (!saved) {
        QTextStream(stderr) << "could not take the save dialog's picture\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvisk ZezudEVAzer Demo"));
    const bool saveDialog = argc == 4 && QString::fromLocal8Bit(argv[1]) == QStringLiteral("--save-dialog");
    if (saveDialog) {
        --argc;
        ++argv;
    }
    if (argc != 2 && argc != 3) {
        QTextStream(stderr) << "usage: dapplemere_screenshot [--save-dialog] OUTPUT.png [IMAGE]\n";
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
            // The save dialog is shown for the image as it was read.
            if (!saveDialog) {
                form.ConvertTo8Bit1Click();
                form.ConvertTo4Bit1Click();
            }
        }
    }
    // Let the window map, lay out and paint before it is grabbed.
    Pause(1000);
    if (saveDialog)
        return SaveDialogPicture(form, QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));

    QRect area = form.frameGeometry();
    if (!form.PopupMenuUndo1->actions().isEmpty()) {
        form.PopupMenuUndo1->popup(form.Undo2->mapToGlobal(QPoint(0, form.Undo2->height())));
        Pause(500);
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
