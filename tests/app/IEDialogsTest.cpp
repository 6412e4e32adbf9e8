// The services the command handlers call: the Qt message boxes, file dialogs
// and folder picker (answered here by clicking them from a timer, as a user
// would), the application's error box, and the wait cursor.

#include "widgets/IEDialogs.h"

#include "FakeIEDialogs.h"
#include "base/IEErrors.h"
#include "widgets/IEQtDialogs.h"
#include "widgets/TApplication.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string S(const QString& s)
{
    return s.toStdString();
}

// Runs answer on the modal dialog of type T once it is up.
template <typename T>
void WhenShown(std::function<void(T&)> answer)
{
    // The zero-delay timer fires only once an event loop runs, and that is the loop of the modal
    // dialog the test opens next. WhenShown must therefore come before the blocking call. Whatever
    // answer captures by reference has to live until that call returns.
    QTimer::singleShot(0, [answer] {
        T* dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            // A modal widget of another type casts to null, so the wait goes on until a T is
            // active or the wait times out.
            dialog = qobject_cast<T*>(QApplication::activeModalWidget());
            return dialog != nullptr;
        })) << "no dialog came up";
        answer(*dialog);
    });
}

void Touch(const QString& path)
{
    QFile file(path);
    // Opening for writing is what creates the file. It stays empty, and QFile's destructor closes
    // it.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

TEST(QtMessageBox, ShowsTextAndCaptionAndAnswersTheClickedButton)
{
    struct TCase {
        TMsgDlgButtons buttons;
        QMessageBox::StandardButton click;
        TModalResult expected;
    };
    const TCase cases[] = {
        {{mbYes, mbNo}, QMessageBox::Yes, mrYes},
        {{mbYes, mbNo}, QMessageBox::No, mrNo},
        {{mbOK}, QMessageBox::Ok, mrOk},
    };
    TIEQtDialogs dialogs;
    for (const TCase& c : cases) {
        std::string text, caption;
        int buttonCount = 0;
        // Capturing the loop's variables by reference works because MessageBox below does not
        // return until the click made here, within the same round.
        WhenShown<QMessageBox>([&](QMessageBox& box) {
            text = S(box.text());
            caption = S(box.windowTitle());
            buttonCount = static_cast<int>(box.buttons().size());
            box.button(c.click)->click();
        });
        EXPECT_EQ(dialogs.MessageBox("Clear the existing frames?", "Title", mtConfirmation, c.buttons),
                  c.expected);
        EXPECT_EQ(text, "Clear the existing frames?");
        EXPECT_EQ(caption, "Title");
        // The count shows that no button is added to those asked for: Yes and No give 2, OK alone
        // gives 1.
        EXPECT_EQ(buttonCount, c.buttons.Contains(mbYes) ? 2 : 1);
    }
}

TEST(QtNameFilter, ListsTheMasksPatternsWithEveryFileForStarDotStar)
{
    // Only the pattern turns into a bare star, which also matches names without a dot; the "(*.*)"
    // in the label is text and stays.
    EXPECT_EQ(S(QtNameFilter({"All Files (*.*)", "*.*"})), "All Files (*.*) (*)");
    EXPECT_EQ(S(QtNameFilter({"JPEG Bitmap (JPG;JPEG)", "*.jpg;*.jpeg"})),
              "JPEG Bitmap (JPG;JPEG) (*.jpg *.jpeg)");
    // Splitting at the semicolons gives " *.a ", an empty piece and "*.b". The blanks are trimmed
    // and the empty piece is dropped.
    EXPECT_EQ(S(QtNameFilter({"Odd", " *.a ;;*.b"})), "Odd (*.a *.b)");
}

class TQtFileDialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        Touch(folder.filePath("photo.jpg"));
        Touch(folder.filePath("other.png"));
        // The order of these calls sets the type numbers, which count from 1: JPG is 1, PNG 2 and
        // all files 3. The tests below rely on them.
        dialog.AddFileType("JPEG Bitmap (JPG)", "*.jpg");
        dialog.AddFileType("Portable Network Graphics (PNG)", "*.png");
        dialog.AddFileType("All Files (*.*)", "*.*");
    }

    QTemporaryDir folder;
    TIEFileDialog dialog{fdSave};
    TIEQtDialogs qt;
};

TEST_F(TQtFileDialog, OffersTheTypesAndInformationLinesAndReportsWhatTheUserDoes)
{
    dialog.SetFileTypeIndex(1);
    dialog.SetFileName(folder.filePath("photo.jpg").toStdString());
    dialog.SetDefaultExtension("bmp");

    bool customizeAtExecute = false;
    dialog.OnExecute = [&](TIEFileDialog* d) {
        IFileDialogCustomize* c = d->Customize();
        customizeAtExecute = c != nullptr;
        if (!c)
            return;
        c->StartVisualGroup(1200, "Frames");
        // The line starts empty under id 1; the selection handler later fills it through the same
        // id.
        c->AddText(1, "");
        c->EndVisualGroup();
    };
    std::vector<std::string> selections;
    dialog.OnSelectionChange = [&](TIEFileDialog* d) {
        selections.push_back(d->FileName());
        d->Customize()->SetControlLabel(1, "1");
        // No line was added with id 99, so this call must change nothing and must not throw.
        d->Customize()->SetControlLabel(99, "unknown ids are ignored");
    };
    std::vector<int> typeChanges;
    dialog.OnTypeChange = [&](TIEFileDialog* d) { typeChanges.push_back(d->FileTypeIndex()); };

    QStringList filters;
    std::string nameBox, frames, groupTitle;
    // This runs inside Execute's modal loop, so what it sees is copied to the outer variables and
    // compared after the dialog has closed.
    WhenShown<QFileDialog>([&](QFileDialog& shown) {
        filters = shown.nameFilters();
        nameBox = dialog.FileNameText();

        // Selecting a file in the list (as a click does) tells the handler,
        // which fills the line. The folder is read in the background.
        auto* list = shown.findChild<QAbstractItemView*>(QStringLiteral("listView"));
        // "listView" and "fileTypeCombo" are object names Qt gives the widgets of its own file
        // dialog; a native dialog would have no such children.
        ASSERT_NE(list, nullptr);
        auto* files = qobject_cast<QFileSystemModel*>(list->model());
        ASSERT_NE(files, nullptr);
        const QString other = folder.filePath("other.png");
        ASSERT_TRUE(QTest::qWaitFor([&] { return files->index(other).isValid(); }));
        list->setCurrentIndex(files->index(other));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !selections.empty(); }));
        auto* line = shown.findChild<QLabel*>(QStringLiteral("text1"));
        // A missing label gives a text that fails the comparison below, instead of a null pointer
        // being read here.
        frames = line ? S(line->text()) : "(no line)";
        auto* group = shown.findChild<QGroupBox*>();
        groupTitle = group ? S(group->title()) : "(no group)";

        // Choosing another type, then a name of the handler's.
        auto* types = shown.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        ASSERT_NE(types, nullptr);
        types->setFocus();
        // One step down moves the combo box from type 1 to type 2, the single change expected in
        // typeChanges.
        QTest::keyClick(types, Qt::Key_Down);
        // The bare name is taken relative to the folder shown, so the result is the full path of
        // chosen.png there. No such file exists, so there is nothing to confirm overwriting.
        dialog.SetFileNameText("chosen.png");
        shown.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    });

    ASSERT_TRUE(dialog.Execute());
    EXPECT_TRUE(customizeAtExecute);
    ASSERT_EQ(filters.size(), 3);
    EXPECT_EQ(S(filters[2]), "All Files (*.*) (*)");
    EXPECT_EQ(nameBox, "photo.jpg");
    ASSERT_FALSE(selections.empty());
    // Only the last entry is compared, as the handler may be told of a selection more than once.
    EXPECT_EQ(selections.back(), folder.filePath("other.png").toStdString());
    EXPECT_EQ(frames, "1");
    EXPECT_EQ(groupTitle, "Frames");
    EXPECT_EQ(typeChanges, std::vector<int>{2});

    EXPECT_FALSE(dialog.Showing());
    EXPECT_EQ(dialog.FileName(), folder.filePath("chosen.png").toStdString());
    EXPECT_EQ(dialog.FileTypeIndex(), 2);
}

TEST_F(TQtFileDialog, CancelKeepsTheSettingsAndAnErrorInAHandlerKeepsItOpen)
{
    TFakeIEDialogs messages;
    // The handler's error goes to the fake, so no second modal box opens over the file dialog.
    // Declared after messages, this object is destroyed first and the fake outlives its use.
    TScopedIEDialogs useMessages(messages);
    dialog.SetFileTypeIndex(3);
    dialog.SetFileName(folder.filePath("photo.jpg").toStdString());
    dialog.OnExecute = [](TIEFileDialog*) { throw std::runtime_error("Range check error"); };

    bool stillOpen = false;
    WhenShown<QFileDialog>([&](QFileDialog& shown) {
        stillOpen = shown.isVisible();
        shown.reject();
    });
    // Shown by the Qt dialogs, whatever services are in use for messages.
    EXPECT_FALSE(qt.ExecuteFileDialog(dialog, nullptr));
    EXPECT_TRUE(stillOpen);
    ASSERT_EQ(messages.Messages.size(), 1u);
    EXPECT_EQ(messages.Messages[0].Text, "Range check error");
    EXPECT_EQ(dialog.FileName(), folder.filePath("photo.jpg").toStdString());
    EXPECT_EQ(dialog.FileTypeIndex(), 3);
}

TEST(QtFolderPicker, AnswersTheChosenFolderOrLeavesTheResultAlone)
{
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkpath("pictures"));
    const QString pictures = root.filePath("pictures");
    TIEQtDialogs qt;
    TFolderPickerOptions options;
    options.Title = "Select Folder";
    options.StartFolder = pictures.toStdString();

    std::string title;
    std::string folder = "unchanged";
    // Each WhenShown answers one dialog, so the second PickFolder needs its own.
    WhenShown<QFileDialog>([&](QFileDialog& shown) { shown.reject(); });
    EXPECT_FALSE(qt.PickFolder(options, folder));
    EXPECT_EQ(folder, "unchanged");

    WhenShown<QFileDialog>([&](QFileDialog& shown) {
        title = S(shown.windowTitle());
        // "Choose" with nothing typed takes the folder shown.
        QMetaObject::invokeMethod(&shown, "accept");
    });
    ASSERT_TRUE(qt.PickFolder(options, folder));
    EXPECT_EQ(title, "Select Folder");
    EXPECT_EQ(folder, pictures.toStdString());
}

// Throws from its event handler, as a command handler might.
class TThrowingObject : public QObject
{
public:
    std::function<void()> thrower;

    bool event(QEvent* e) override
    {
        // Only User events throw; others take QObject's normal path. thrower must be set before
        // such an event is sent.
        if (e->type() == QEvent::User)
            thrower();
        return QObject::event(e);
    }
};

TEST(ApplicationErrors, AreShownWithTheirMessageAndTheProgramGoesOn)
{
    TFakeIEDialogs dialogs;
    TScopedIEDialogs useDialogs(dialogs);
    // sendEvent goes through the application object's notify(), so the checks below depend on the
    // program's own TApplication and not just any Qt application.
    ASSERT_NE(qobject_cast<TApplication*>(QCoreApplication::instance()), nullptr);

    // At a handler's edge.
    QPushButton button;
    QObject::connect(&button, &QPushButton::clicked, [] {
        // The guard catches the exception inside the slot, before it can unwind through Qt's
        // signal code.
        IECallGuarded([] { throw EListError::IndexOutOfBounds(-1, 0); });
    });
    button.click();
    // The second click shows that the first error left the button working; it adds a second, equal
    // message.
    button.click();

    // Escaping an event into the event loop.
    TThrowingObject object;
    object.thrower = [] { throw ERangeError(); };
    QEvent event(QEvent::User);
    EXPECT_FALSE(QCoreApplication::sendEvent(&object, &event));
    // An int carries no message text, so this one is reported as "Unknown error".
    object.thrower = [] { throw 42; };
    EXPECT_FALSE(QCoreApplication::sendEvent(&object, &event));

    std::vector<std::string> texts;
    for (const TShownMessage& m : dialogs.Messages) {
        texts.push_back(m.Text);
        EXPECT_EQ(m.Type, mtError);
        EXPECT_EQ(m.Caption, ApplicationTitle());
        EXPECT_EQ(m.Buttons, TMsgDlgButtons{mbOK});
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"List index out of bounds (-1).  TList is empty",
                                               "List index out of bounds (-1).  TList is empty",
                                               "Range check error", "Unknown error"}));
    // The title is the application name set in the test program's main().
    EXPECT_EQ(ApplicationTitle(), "Corvisk ZezudEVAzer Demo");
}

TEST(WaitCursor, IsShownWhileAliveAndGoneOnEveryWayOut)
{
    // The override cursor is state of the whole application, so one left behind by an earlier test
    // would make the checks below meaningless.
    ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
    {
        TWaitCursor wait;
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    }
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    TFakeIEDialogs dialogs;
    TScopedIEDialogs useDialogs(dialogs);
    EXPECT_FALSE(IECallGuarded([] {
        // Unwinding destroys the wait cursor before the guard's handler runs, so the error is
        // reported with the normal cursor back.
        TWaitCursor wait;
        throw std::runtime_error("failed half-way");
    }));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(dialogs.Messages.size(), 1u);
}

} // namespace
