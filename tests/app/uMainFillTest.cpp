// Fill From Folder on Qt's offscreen platform: the folder picker answered by
// the test, folders and a desktop of the test's own. Only BMP can be read in
// this build, so the images are BMPs, c.png among them: it loads by its
// content now and will once PNG can be read.

#include "app/uMain.h"

#include "FakeIEDialogs.h"
#include "ScopedLocale.h"
#include "imaging/TIEBitmap.h"
#include "io/TImageIO.h"
#include "widgets/IEQtDialogs.h"
#include "widgets/TImageView.h"
#include "widgets/TStatusBar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Shortens the comparisons with Qt texts: the result is UTF-8, so a name with non-ASCII letters
// compares byte for byte with the paths built here.
std::string S(const QString& s)
{
    return s.toStdString();
}

// Makes folders under a fresh root: a home with a desktop (the desktop
// lookup is pointed there) and the folder the picker answers with.
class TFillTest : public ::testing::Test
{
protected:
    // Home and configuration folder are redirected before the form is built, so whatever it looks
    // up from then on sees the test's folders and not the user's.
    void SetUp() override
    {
        // mkdtemp writes the unique name over the X's in place, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/dapplemere-fillui-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        home = root + "/home";
        folder = root + "/pictures";
        fs::create_directories(home + "/Desktop");
        fs::create_directories(folder);
        savedHome = qgetenv("HOME");
        savedConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", QByteArray::fromStdString(home));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home + "/.config"));

        form = std::make_unique<TForm1>();
        // Qt counts a child widget as visible only while its window is shown. With a hidden form,
        // the checks that the progress bar is gone would pass whatever the fill did.
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    void TearDown() override
    {
        // The form goes first, while its folders, the redirected variables and the fake dialogs
        // still exist.
        form.reset();
        qputenv("HOME", savedHome);
        // qgetenv answers an empty array for a variable that is not set, so empty means taking it
        // out again instead of leaving it set to an empty text.
        if (savedConfig.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", savedConfig);
        fs::remove_all(root);
    }

    // Runs the command with the picker answering Answer (cancelled when it
    // is empty); Meanwhile runs when the picker is answered, before the fill.
    void Fill(const std::string& answer, const std::function<void()>& meanwhile = {})
    {
        // Both arguments are captured by value because the handler stays in dialogs after Fill
        // returns.
        dialogs.OnPickFolder = [answer, meanwhile](const TFolderPickerOptions&, std::string& result) {
            if (answer.empty())
                return false;
            // The answer is stored before meanwhile runs. Events that meanwhile posts only join
            // the queue, and the fill meets them when it lets the event loop run.
            result = answer;
            if (meanwhile)
                meanwhile();
            return true;
        };
        // The tests look at the rows right after this call, so they count on the whole command,
        // picker and loading included, running inside click().
        form->FillFromFolder2->click();
    }

    // A 24-bit BMP of the given size, whatever its name says.
    std::string Bmp(const std::string& name, int w, int h = 1)
    {
        const std::string path = folder + "/" + name;
        TImageIO io;
        io.IEBitmap()->Allocate(w, h, ie24RGB);
        io.IEBitmap()->Fill(TRGBA{200, 100, 50, 255});
        EXPECT_TRUE(io.SaveToFile(path, ioBMP)) << path;
        return path;
    }

    // Writes the bytes as they are, null bytes included, and replaces a file of that name. The
    // stream is a temporary that closes at the end of its statement, so the file is complete on
    // return.
    std::string File(const std::string& name, const std::string& content)
    {
        const std::string path = folder + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    int Rows() const { return form->ListView1->topLevelItemCount(); }
    // Column 0 holds the row's number counted from 1, column 1 the full path, column 2 the
    // dimensions and column 3 the pixel format. The row must exist: topLevelItem answers null past
    // the end, and text() would be called on that.
    std::string Row(int row, int column) const { return S(form->ListView1->topLevelItem(row)->text(column)); }
    // File names without their folder, in row order, so that one comparison covers which files got
    // a row and how they are sorted.
    std::vector<std::string> RowNames() const
    {
        std::vector<std::string> names;
        for (int r = 0; r < Rows(); ++r)
            names.push_back(fs::path(Row(r, 1)).filename().string());
        return names;
    }
    // Answers -1 when no row is selected and also when several are, so a check for row 0 also
    // proves that it is the only one.
    int SelectedRow() const
    {
        const QList<QTreeWidgetItem*> selected = form->ListView1->selectedItems();
        return selected.size() == 1 ? form->ListView1->indexOfTopLevelItem(selected.front()) : -1;
    }
    // The temporary message of the status bar, which is separate from the panel texts read through
    // PanelText.
    std::string Report() const { return S(form->StatusBar1->currentMessage()); }

    using TNames = std::vector<std::string>;
    // Fixes the thousands separator to a comma; without it "1,234 x 3 pixels" would depend on the
    // machine's locale.
    TScopedLocale english{QLocale(QLocale::English, QLocale::UnitedStates)};
    std::string root, home, folder;
    QByteArray savedHome, savedConfig;
    TFakeIEDialogs dialogs;
    // Built from dialogs and therefore declared after it. Members are destroyed in reverse order,
    // so this one goes before the fake it was given.
    TScopedIEDialogs useDialogs{dialogs};
    std::unique_ptr<TForm1> form;
};

// The caption when a fill leaves no image to show. With a shown row the caption is kRowCaption
// followed by the full path of its file.
const std::string kFillCaption = "Change Bitdepths With A IEImageListEx List";
const std::string kRowCaption = "Change Bitdepths With A IEImageListEx Memory List- ";

TEST_F(TFillTest, ImageFilesGetRowsAndTheFirstIsShown)
{
    const std::string a = Bmp("a.bmp", 2);
    File("b.txt", "not an image");
    // The width of 1234 is large enough to need a thousands separator, and it tells this image
    // from a.bmp, which is 2 wide.
    const std::string c = Bmp("c.png", 1234, 3);
    Fill(folder);

    const TFolderPickerOptions& shown = dialogs.LastFolderPicker;
    EXPECT_EQ(dialogs.FolderPickers, 1);
    EXPECT_EQ(shown.Title, "Select Folder");
    EXPECT_EQ(shown.RootName, "Desktop");
    EXPECT_EQ(shown.StartFolder, home + "/Desktop/");
    EXPECT_EQ(shown.Owner, form.get());
    EXPECT_TRUE(shown.NewDialogStyle && shown.FileSystemFoldersOnly && shown.NoNewFolderButton);

    ASSERT_EQ(Rows(), 2);
    ASSERT_EQ(form->FIEImageListEx->ImageCount(), 2);
    // b.txt sorts between the two images but takes no number: c.png is the third file and still
    // gets caption "2".
    const struct {
        std::string caption, name, dims;
    } rows[] = {{"1", a, "2 x 1 pixels"}, {"2", c, "1,234 x 3 pixels"}};
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(Row(r, 0), rows[r].caption);
        EXPECT_EQ(Row(r, 1), rows[r].name);
        EXPECT_EQ(Row(r, 2), rows[r].dims);
        EXPECT_EQ(Row(r, 3), "RGB 24-bit");
        EXPECT_EQ(form->FIEImageListEx->Filename(r), rows[r].name);
        EXPECT_EQ(form->FIEImageListEx->BitDepth(r), 24);
        EXPECT_EQ(form->FIEImageListEx->Dimensions(r), rows[r].dims);
    }
    // Row index and image index go together: image 1 has the width of the file named in row 1, not
    // just its name.
    EXPECT_EQ(form->FIEImageListEx->Image(1)->Width(), 1234);

    // Row 1 is selected and shown, and there is a row to work on.
    EXPECT_EQ(SelectedRow(), 0);
    // A width of 2 means that a.bmp is on view; c.png would give 1234.
    EXPECT_EQ(form->ImageView1->IEBitmap()->Width(), 2);
    EXPECT_EQ(S(form->windowTitle()), kRowCaption + a);
    EXPECT_EQ(form->StatusBar1->PanelText(2), "2 pixels x 1 pixels");
    EXPECT_TRUE(form->Remove2->isEnabled());
    EXPECT_FALSE(form->ProgressBar1->isVisible());
    EXPECT_EQ(Report(), "");
}

TEST_F(TFillTest, UnreadableFilesGetNoRowAndTheStatusBarCountsThem)
{
    Bmp("a.bmp", 2);
    // This file and the GIF have an image's name and signature but cannot be loaded, so both are
    // counted, whereas a .txt file leaves the report empty. The GIF's length is passed along, 6 +
    // 7 + 9 = 22 bytes, because the text would otherwise end at its first null byte.
    File("broken.bmp", "BM and nothing a bitmap needs");
    // A GIF signature and a screen of 0 x 0 pixels: no reader takes it.
    File("broken.gif", std::string("GIF89a\0\0\0\0\0\0\0 and junk", 22));
    Bmp("c.bmp", 3);
    Fill(folder);

    EXPECT_EQ(RowNames(), (TNames{"a.bmp", "c.bmp"}));
    // Numbers follow the rows and not the files: c.bmp is fourth in the folder, after the two
    // broken files, and second in the list.
    EXPECT_EQ(Row(1, 0), "2");
    EXPECT_EQ(form->FIEImageListEx->ImageCount(), 2);
    EXPECT_EQ(form->FIEImageListEx->Image(1)->Width(), 3);
    EXPECT_EQ(SelectedRow(), 0);
    EXPECT_EQ(Report(), "2 files could not be read");

    // The next fill starts without the old report.
    fs::remove(folder + "/broken.bmp");
    fs::remove(folder + "/broken.gif");
    Fill(folder);
    EXPECT_EQ(Report(), "");
}

TEST_F(TFillTest, NothingChangesWithoutAFolder)
{
    Bmp("a.bmp", 2);
    Fill(folder);
    ASSERT_EQ(Rows(), 1);
    const std::string caption = S(form->windowTitle());

    // The pickers field is a running total. The fill above already opened one picker, so the
    // cancelled one makes it 2, and a further case would have to expect 3.
    const struct {
        const char* what;
        std::function<void()> prepare;
        std::string answer;
        int pickers;
    } cases[] = {
        {"picker cancelled", [] {}, "", 2},
    };
    for (const auto& c : cases) {
        c.prepare();
        Fill(c.answer);
        EXPECT_EQ(dialogs.FolderPickers, c.pickers) << c.what;
        EXPECT_EQ(Rows(), 1) << c.what;
        EXPECT_EQ(form->FIEImageListEx->ImageCount(), 1) << c.what;
        EXPECT_EQ(S(form->windowTitle()), caption) << c.what;
        EXPECT_TRUE(dialogs.Messages.empty()) << c.what;
    }
}

// Without a desktop folder the picker starts at the home folder, and its
// answer fills the list as always.
TEST_F(TFillTest, WithoutADesktopThePickerStartsAtHome)
{
    Bmp("a.bmp", 2);
    Bmp("b.bmp", 3);
    fs::remove_all(home + "/Desktop");
    std::string start;
    // Set directly instead of through Fill because this handler has to read the options. Capturing
    // by reference is enough, as it runs only inside the click below.
    dialogs.OnPickFolder = [&](const TFolderPickerOptions& options, std::string& result) {
        start = options.StartFolder;
        result = folder;
        return true;
    };
    form->FillFromFolder2->click();
    EXPECT_EQ(start, home + "/");
    EXPECT_EQ(Rows(), 2);
}

TEST_F(TFillTest, AFolderThatCannotBeReadKeepsTheList)
{
    Bmp("a.bmp", 2);
    Fill(folder);
    ASSERT_EQ(Rows(), 1);
    // A confirmed folder that does not exist. For the old row to survive, the command has to find
    // out that the folder cannot be listed before it clears anything.
    Fill(root + "/gone");
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Text, "The folder could not be read.");
    EXPECT_EQ(dialogs.Beeps, 1);
    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(form->FIEImageListEx->ImageCount(), 1);
}

TEST_F(TFillTest, AFolderWithoutImagesLeavesAnEmptyList)
{
    Bmp("a.bmp", 2);
    Fill(folder);
    fs::remove(folder + "/a.bmp");
    File("notes.txt", "text");
    // Unlike a folder that cannot be read, one that can be read but holds no image does replace
    // the list: rows, images, caption and the shown picture are all emptied, and no row is left
    // for Remove.
    Fill(folder);
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(form->FIEImageListEx->ImageCount(), 0);
    EXPECT_EQ(S(form->windowTitle()), kFillCaption);
    EXPECT_FALSE(form->Remove2->isEnabled());
    EXPECT_EQ(form->ImageView1->IEBitmap()->Width(), 0);
}

TEST_F(TFillTest, RowsComeInNaturalOrderWithoutHiddenFilesOrFolders)
{
    // Numbers compare by value and case is ignored. Plain byte order would give IMG1, img10, img2
    // instead of IMG1, img2, img10.
    for (const char* name : {"img10.bmp", "img2.bmp", "IMG1.bmp", ".hidden.bmp"})
        Bmp(name, 1);
    // The folder and the pipe are named like images, so the name alone would let them in and only
    // the kind of entry keeps them out. Opening a pipe that nobody writes to would also block the
    // fill.
    fs::create_directory(folder + "/sub.bmp");
    ASSERT_EQ(::mkfifo((folder + "/pipe.bmp").c_str(), 0600), 0);

    // The second round fills a list that already has rows, so the count of 3 also shows that a
    // fill replaces the old rows instead of adding to them.
    for (const std::string& answer : {folder, folder + "/"}) {
        Fill(answer);
        EXPECT_EQ(RowNames(), (TNames{"IMG1.bmp", "img2.bmp", "img10.bmp"})) << answer;
        ASSERT_EQ(Rows(), 3);
        EXPECT_EQ(Row(2, 0), "3");
        // One slash between folder and name, whichever way the folder came.
        EXPECT_EQ(Row(0, 1), folder + "/IMG1.bmp") << answer;
    }
}

TEST_F(TFillTest, EscapeStopsAfterTheCurrentFileAndKeepsIt)
{
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"})
        Bmp(name, 2);
    // Waiting in the queue when the fill starts, as a key pressed during the
    // first file would be.
    Fill(folder, [this] {
        // The event must come from new, because postEvent takes ownership and Qt deletes it after
        // delivery.
        QCoreApplication::postEvent(form.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    });
    // Escape is seen when the event loop runs after a.bmp, so b.bmp and c.bmp are not loaded and
    // the finished row stays.
    EXPECT_EQ(RowNames(), (TNames{"a.bmp"}));
    EXPECT_EQ(form->FIEImageListEx->ImageCount(), 1);
    EXPECT_EQ(SelectedRow(), 0);
    EXPECT_FALSE(form->ProgressBar1->isVisible());
    EXPECT_EQ(Report(), "Stopped after 1 image");
}

TEST_F(TFillTest, ClicksAndKeysDuringTheFillDoNothing)
{
    Bmp("a.bmp", 2);
    Bmp("b.bmp", 3);
    Fill(folder, [this] {
        const auto click = [](QWidget* w) {
            // The press and the release are both posted at the centre of the widget, since a
            // button counts a click only when the two land on it.
            const QPointF at = QRectF(w->rect()).center();
            for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
                QCoreApplication::postEvent(w, new QMouseEvent(type, at, w->mapToGlobal(at), Qt::LeftButton,
                                                               Qt::LeftButton, Qt::NoModifier));
        };
        click(form->Fit2);
        click(form->Open2);
        QCoreApplication::postEvent(form.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
    });
    // Delivers whatever is still queued, so a click that was merely held back until the fill ended
    // would show up in the checks below.
    QCoreApplication::processEvents();
    // Both files are in the list, so Return, unlike Escape, does not stop the fill.
    EXPECT_EQ(Rows(), 2);
    EXPECT_FALSE(form->Fit2->isChecked());
    EXPECT_EQ(dialogs.FileDialogs, 0) << "Open ran during the fill";
}

// Notes the progress bar's position at every pass of the event loop, from
// Start to Stop: an event that posts itself again is delivered once per pass
// (Qt holds back what is posted during delivery).
class TLoopWatcher : public QObject
{
public:
    // The bar is only read and not owned; it has to outlive the watching.
    explicit TLoopWatcher(const QProgressBar* bar)
        : m_bar(bar)
    {
    }
    void Start()
    {
        m_watching = true;
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    }
    // An event may still be queued at this point. It is delivered once more, finds m_watching
    // false and is not posted again, which ends the chain.
    void Stop() { m_watching = false; }
    // A set, because the bar can stay at one position for several passes and only the distinct
    // positions matter.
    std::set<int> positions;

protected:
    bool event(QEvent* e) override
    {
        // Other events keep their normal handling in QObject; only the watcher's own kind is taken
        // here.
        if (e->type() != QEvent::User)
            return QObject::event(e);
        if (m_watching) {
            positions.insert(m_bar->value());
            // Needs a new event each time, since Qt deletes the delivered one after this method
            // returns.
            QCoreApplication::postEvent(this, new QEvent(QEvent::User));
        }
        return true;
    }

private:
    const QProgressBar* m_bar;
    bool m_watching = false;
};

TEST_F(TFillTest, TheWindowTakesItsEventsAfterEveryFile)
{
    Bmp("a.bmp", 2);
    File("b.txt", "text");
    Bmp("c.bmp", 2);
    Bmp("d.bmp", 2);
    File("e.txt", "text");
    TLoopWatcher watcher(form->ProgressBar1);
    // Watching starts while the picker is answered, so the first event is already queued when the
    // fill begins and no pass during it is missed.
    Fill(folder, [&] { watcher.Start(); });
    watcher.Stop();

    ASSERT_EQ(Rows(), 3);
    // Files 0, 2 and 3 of the listing are images; the texts do not move the
    // bar. Each image is followed by a pass of the loop, so the window
    // repaints and sees Escape.
    for (int position : {0, 2, 3})
        EXPECT_EQ(watcher.positions.count(position), 1u) << position;
}

TEST_F(TFillTest, ClosingTheWindowDuringTheFillClosesItAfterwards)
{
    Bmp("a.bmp", 2);
    Bmp("b.bmp", 3);
    // The close request ends the fill after the file being loaded, much as Escape does, which
    // leaves a.bmp and no b.bmp.
    Fill(folder, [this] { QCoreApplication::postEvent(form.get(), new QCloseEvent); });
    // What was loaded stays until the window closes, once the command is over.
    EXPECT_EQ(Rows(), 1);
    // The close is put off while the command runs: the window is still there on return and goes
    // only when qWaitFor lets the event loop run.
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([this] { return !form->isVisible(); }));
    // Closing gives up the image list, while the form object itself lives on until TearDown, so
    // the pointer can still be read here.
    EXPECT_EQ(form->FIEImageListEx, nullptr);
}

TEST_F(TFillTest, TheUndoStoreIsEmptiedWithTheList)
{
    Bmp("a.bmp", 2, 2);
    Fill(folder);
    // Stores an undo step as a conversion would. The step belongs to a picture of the old list, so
    // it must not survive a new fill, even of the same folder.
    form->ImageView1->Proc()->SaveUndo("Converting To 8-Bit 0");
    ASSERT_TRUE(form->ImageView1->Proc()->CanUndo());
    Fill(folder);
    EXPECT_FALSE(form->ImageView1->Proc()->CanUndo());
}

// --- the helpers ----------------------------------------------------------------

TEST_F(TFillTest, ListFolderFilesListsPlainFilesInOrder)
{
    Bmp("b.bmp", 1);
    File("A.BMP", "x");
    File("c.txt", "x");
    File(".hidden.bmp", "x");
    fs::create_directory(folder + "/sub.bmp");
    // Links are judged by what they point to: this one leads to a folder and is left out, while
    // to-b.bmp leads to a plain file and is listed.
    fs::create_directory_symlink(folder + "/sub.bmp", folder + "/to-sub.bmp");
    fs::create_symlink(folder + "/b.bmp", folder + "/to-b.bmp");
    ASSERT_EQ(::mkfifo((folder + "/pipe.bmp").c_str(), 0600), 0);

    // The mask ignores case, so "*.bmp" finds A.BMP. A folder that cannot be read gives -1, which
    // tells it from an empty one.
    const struct {
        std::string folder, mask;
        int count;
        TNames names;
    } cases[] = {
        {folder, "*.*", 4, {"A.BMP", "b.bmp", "c.txt", "to-b.bmp"}},
        {folder + "/", "*.bmp", 3, {"A.BMP", "b.bmp", "to-b.bmp"}},
        {folder + "/missing", "*.*", -1, {}},
    };
    for (const auto& c : cases) {
        // The entry put in beforehand shows that files are appended. The count covers the new ones
        // only: the first case answers 4 while the vector then holds 5.
        std::vector<std::string> files = {"kept"};
        EXPECT_EQ(ListFolderFiles(c.folder, c.mask, files), c.count) << c.folder << c.mask;
        ASSERT_EQ(files.front(), "kept");
        files.erase(files.begin());
        TNames names;
        for (const std::string& f : files) {
            // A search backwards from position 0 can match only at the very start, so this checks
            // that each path begins with the folder and one slash.
            EXPECT_EQ(f.rfind(folder + "/", 0), 0u) << f;
            EXPECT_EQ(f.find("//"), std::string::npos) << f;
            names.push_back(fs::path(f).filename().string());
        }
        EXPECT_EQ(names, c.names) << c.folder << c.mask;
    }
}

TEST_F(TFillTest, BrowseForFolderAnswersOnlyAConfirmedFolder)
{
    // Both bad starts are turned away before a picker opens, which is why they expect 0 pickers
    // although the handler would confirm.
    const struct {
        const char* what;
        std::string start;
        bool confirm;
        int pickers;
        std::string result;
    } cases[] = {
        {"confirmed", folder, true, 1, root},
        {"cancelled", folder, false, 1, "unchanged"},
        {"start folder missing", root + "/missing", true, 0, "unchanged"},
        {"start is a file", Bmp("x.bmp", 1), true, 0, "unchanged"},
    };
    for (const auto& c : cases) {
        // Reset for every case, so pickers counts this case alone.
        dialogs.FolderPickers = 0;
        dialogs.OnPickFolder = [&](const TFolderPickerOptions&, std::string& result) {
            if (c.confirm)
                result = root;
            return c.confirm;
        };
        std::string result = "unchanged";
        BrowseForFolder(c.start, result, form.get());
        EXPECT_EQ(dialogs.FolderPickers, c.pickers) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        // Without a picker, LastFolderPicker would still hold the options of an earlier case.
        if (c.pickers) {
            EXPECT_EQ(dialogs.LastFolderPicker.StartFolder, c.start) << c.what;
        }
    }
}

TEST_F(TFillTest, TheQtPickerStartsInTheStartFolderAndAnswersItsBytes)
{
    // The last letter takes two bytes in UTF-8. The result must equal this text byte for byte, or
    // the folder could not be opened by the path returned.
    const std::string start = root + "/Fotos caf\xc3\xa9";
    fs::create_directory(start);
    TFolderPickerOptions options;
    options.Title = "Select Folder";
    options.StartFolder = start;

    std::string title, shownDir;
    // PickFolder blocks in the dialog's own event loop, so the code that answers it is queued
    // beforehand and runs inside that loop. The locals it captures by reference are still alive
    // then.
    QTimer::singleShot(0, [&] {
        QFileDialog* dialog = nullptr;
        // The dialog may not be the active modal widget yet when the timer fires, so this waits
        // until it is.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            return dialog != nullptr;
        }));
        // Title and folder are read before accept, because the dialog is done once PickFolder
        // returns.
        title = S(dialog->windowTitle());
        shownDir = S(dialog->directory().absolutePath());
        // "Choose" with nothing typed takes the folder shown.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    TIEQtDialogs qt;
    std::string result;
    ASSERT_TRUE(qt.PickFolder(options, result));
    EXPECT_EQ(title, "Select Folder");
    EXPECT_EQ(shownDir, start);
    EXPECT_EQ(result, start);
}

} // namespace
