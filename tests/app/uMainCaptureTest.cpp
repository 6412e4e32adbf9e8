// The four capture commands of the window on Qt's offscreen platform, with
// the screen played by the test (a capture of known size, or a failure) and
// the question answered by it: captions, names in the desktop folder, the
// question and its answers, the row selected and shown, the window
// minimised during the capture and restored after it, and a failed capture.

#include "app/uMain.h"

#include "FakeIEDialogs.h"
#include "ScopedLocale.h"
#include "imaging/TIEBitmap.h"
#include "io/TImageIO.h"
#include "platform/IEScreenCapture.h"
#include "widgets/TImageView.h"
#include "widgets/TStatusBar.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string S(const QString& s)
{
    return s.toStdString();
}

// The screen as the test wants it: every capture a Width x Height image of
// one colour, or a failure; each request kept with whether the window was
// minimised when it came.
class TFakeScreen : public IIEScreenCapture
{
public:
    // The window arrives as a reference to a pointer, not as a pointer, because the fixture builds
    // this fake before any form exists. The fake sees whatever the fixture stores there later: the
    // form after SetUp, null again in TearDown.
    explicit TFakeScreen(const QWidget*& window)
        : fWindow(window)
    {
    }

    TIEScreenCaptureResult Capture(const TIEScreenCaptureRequest& Request, IIEScreenCaptureTarget& Target) override
    {
        // The request and the window state are recorded ahead of the failure check, so a failed
        // capture is counted as well. The pixel loop below also relies on this, as Requests.size()
        // already includes the current request.
        Requests.push_back(Request);
        MinimizedDuringCapture.push_back(fWindow && fWindow->isMinimized());
        TIEScreenCaptureResult r;
        if (Fails) {
            r.Code = iescNoWindow;
            return r;
        }
        Target.Allocate(Width, Height);
        for (int y = 0; y < Height; ++y) {
            std::uint8_t* row = Target.Row(y);
            for (int x = 0; x < Width * 3; x += 3) {
                row[x] = 10;
                row[x + 1] = 20;
                // The third byte of a pixel is its red and numbers the capture: 31 for the first
                // request, 32 for the second. A test can thus tell which capture a frame holds,
                // even when the names and sizes of two frames are equal.
                row[x + 2] = std::uint8_t(30 + Requests.size());
            }
        }
        r.Code = iescCaptured;
        r.Width = Width;
        r.Height = Height;
        return r;
    }

    // A width above 999 makes the thousands separator show up in the size texts, as in "1,234 x 56
    // pixels". Tests compare against these very numbers, so changing them here changes the
    // expected texts too.
    int Width = 1234, Height = 56;
    bool Fails = false;
    std::vector<TIEScreenCaptureRequest> Requests;
    std::vector<bool> MinimizedDuringCapture;

private:
    const QWidget*& fWindow;
};

class TCaptureCommands : public ::testing::Test
{
protected:
    // Setting the pointer also makes the form visible to the fake screen, which holds a reference
    // to it. The delay drops from the form's own 1000 ms to 1 ms so that each capture in the tests
    // is quick. The form must be exposed first, since the tests go on to check its minimised
    // state.
    void SetUp() override
    {
        form = std::make_unique<TForm1>();
        window = form.get();
        form->CaptureDelay = std::chrono::milliseconds(1);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        desktop = GetDesktopFolder();
    }
    void TearDown() override
    {
        // The pointer is cleared before the form is destroyed, so the fake screen never holds the
        // address of a dead window.
        window = nullptr;
        form.reset();
    }

    std::string Row(int row, int column) const { return S(form->ListView1->topLevelItem(row)->text(column)); }
    int Rows() const { return form->ListView1->topLevelItemCount(); }
    // What the row's icon shows, to compare with an icon of the image list.
    QImage RowIcon(int row) const { return form->ListView1->topLevelItem(row)->icon(0).pixmap(16).toImage(); }
    // Rendered at the same 16 pixels as the row's icon: QImage compares by content, while QIcon
    // has no comparison of its own.
    QImage ListIcon(int index) const { return form->ImageList1.Icon(index).pixmap(16).toImage(); }

    // Three rows made by "Capture the Screen" on an empty list.
    void ThreeRows()
    {
        // The first capture meets an empty list and asks nothing, so only the second and third get
        // an answer queued. The empty answer queue afterwards proves that both questions were
        // really asked. Messages are then dropped, so a test counts its own from zero. Callers
        // wrap this in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT here leaves only the
        // helper, not the test.
        for (int i = 0; i < 3; ++i) {
            if (i > 0)
                dialogs.Answers.push_back(mrNo);
            form->CapturetheScreen1->trigger();
        }
        ASSERT_TRUE(dialogs.Answers.empty());
        dialogs.Messages.clear();
        ASSERT_EQ(Rows(), 3);
    }

    // The order of these members matters. The locale and both fakes are in place before SetUp
    // creates the form, and each fake precedes the scope object that installs it. Destruction runs
    // backwards, so each scope object goes before the fake it refers to.
    TScopedLocale english{QLocale(QLocale::English, QLocale::UnitedStates)};
    TFakeIEDialogs dialogs;
    TScopedIEDialogs useDialogs{dialogs};
    const QWidget* window = nullptr;
    TFakeScreen screen{window};
    TScopedIEScreenCapture useScreen{screen};
    std::unique_ptr<TForm1> form;
    std::string desktop;
};

TEST_F(TCaptureCommands, CaptureMakesARowNumberedFromZeroAndShowsIt)
{
    // When the row is selected, the window is still minimised.
    std::vector<bool> minimizedWhenSelected;
    QObject::connect(form->ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, form.get(),
                     [&] { minimizedWhenSelected.push_back(form->isMinimized()); });

    form->ScreenCapture2->click();
    ASSERT_EQ(Rows(), 1);
    EXPECT_EQ(Row(0, 0), "0");
    EXPECT_EQ(Row(0, 1), desktop + "Desktop Capture.png");
    EXPECT_EQ(Row(0, 2), "1,234 x 56 pixels");
    EXPECT_EQ(Row(0, 3), "RGB 24-bit");
    EXPECT_EQ(RowIcon(0), ListIcon(0));
    EXPECT_TRUE(dialogs.Messages.empty()) << "no question on an empty list";

    // The whole screen, no pointer, while the window was out of the way.
    ASSERT_EQ(screen.Requests.size(), 1u);
    EXPECT_EQ(screen.Requests[0].Area, iesaScreen);
    EXPECT_FALSE(screen.Requests[0].DrawCursor);
    // Comparing with a one-element vector checks two things at once: there was exactly one
    // capture, and the window was minimised at that moment. The next line does the same for the
    // change of selection.
    EXPECT_EQ(screen.MinimizedDuringCapture, std::vector<bool>{true});
    EXPECT_EQ(minimizedWhenSelected, std::vector<bool>{true});
    EXPECT_FALSE(form->isMinimized());

    // Selected and shown, with the entry's texts.
    EXPECT_EQ(form->ListView1->currentItem(), form->ListView1->topLevelItem(0));
    EXPECT_TRUE(form->ListView1->topLevelItem(0)->isSelected());
    EXPECT_EQ(form->ImageView1->IEBitmap()->Width(), 1234);
    EXPECT_EQ(form->FFilePath, desktop + "Desktop Capture.png");
    EXPECT_EQ(form->FIEImageListEx->BitDepth(0), 24);
    EXPECT_EQ(form->FIEImageListEx->Dimensions(0), "1,234 pixels x 56 pixels");
    EXPECT_EQ(form->FIEImageListEx->Color(0), "RGB 24-bit");
    EXPECT_EQ(form->StatusBar1->PanelText(3), "RGB 24-Bit");
    EXPECT_EQ(form->ImageView1->BackgroundStyle(), TImageView::iebsSolid);
    EXPECT_TRUE(form->Remove2->isEnabled()) << "the selected row is there to work on";
}

// This command writes the row's index, 0 and then 1, and puts no number in the file name, so both
// rows carry the same path. The red values 31 and 32 are what shows that the second capture did
// not overwrite the first.
TEST_F(TCaptureCommands, CaptureTwiceNumbersTheRowsByIndexUnderOneName)
{
    form->ScreenCapture2->click();
    form->ScreenCapture2->click();
    ASSERT_EQ(Rows(), 2);
    EXPECT_EQ(Row(0, 0), "0");
    EXPECT_EQ(Row(1, 0), "1");
    EXPECT_EQ(Row(0, 1), desktop + "Desktop Capture.png");
    EXPECT_EQ(Row(1, 1), desktop + "Desktop Capture.png");
    EXPECT_TRUE(dialogs.Messages.empty()) << "\"Capture\" never asks";
    EXPECT_EQ(form->ListView1->currentItem(), form->ListView1->topLevelItem(1));
    // Each row holds its own capture.
    EXPECT_EQ(form->FIEImageListEx->Image(0)->Pixels_ie24RGB(0, 0).r, 31);
    EXPECT_EQ(form->FIEImageListEx->Image(1)->Pixels_ie24RGB(0, 0).r, 32);
}

// The action is a pointer to member because each test has a form of its own, while the table is
// constant. NameText is the file name without number and extension: "Desktop Capture" becomes
// "Desktop Capture1.png" in the desktop folder. Icon is an index into the form's image list.
struct TMenuCommand {
    const char* Name;
    QAction* TForm1::*Item;
    TIEScreenArea Area;
    const char* NameText;
    int Icon;
};

const TMenuCommand kMenuCommands[] = {
    {"Capture the Screen", &TForm1::CapturetheScreen1, iesaScreen, "Desktop Capture", 0},
    {"Capture the Foreground Window", &TForm1::CapturetheForegroundWindow1, iesaWindow,
     "Foreground Window Capture", 1},
    {"Capture the Foreground Window Client", &TForm1::CapturetheForegroundWindowClient1, iesaWindowClient,
     "Foreground Window Client Capture", 2},
};

TEST_F(TCaptureCommands, MenuCommandsNumberTheRowsFromOneAndNameThemSo)
{
    for (const TMenuCommand& c : kMenuCommands) {
        SCOPED_TRACE(c.Name);
        // Both the image list and the rows are emptied, so every command starts as on a fresh
        // form: its row gets number 1 and no question comes up. The fake's records are cleared
        // too, as the checks below expect exactly one request.
        form->FIEImageListEx->Clear();
        form->ListView1->clear();
        screen.Requests.clear();
        screen.MinimizedDuringCapture.clear();
        dialogs.Messages.clear();

        (form.get()->*c.Item)->trigger();
        ASSERT_EQ(Rows(), 1);
        const std::string name = desktop + c.NameText + "1.png";
        EXPECT_EQ(Row(0, 0), "1");
        EXPECT_EQ(Row(0, 1), name);
        EXPECT_EQ(Row(0, 2), "1,234 x 56 pixels");
        EXPECT_EQ(Row(0, 3), "RGB 24-bit");
        EXPECT_EQ(RowIcon(0), ListIcon(c.Icon));
        EXPECT_TRUE(dialogs.Messages.empty()) << "no question on an empty list";
        EXPECT_EQ(form->FIEImageListEx->Filename(0), name);
        EXPECT_EQ(form->ImageView1->IO()->Params().Filename, name);
        EXPECT_EQ(form->FFilePath, name);
        EXPECT_TRUE(form->ListView1->topLevelItem(0)->isSelected());
        EXPECT_EQ(form->StatusBar1->PanelText(3), "RGB 24-Bit");

        ASSERT_EQ(screen.Requests.size(), 1u);
        EXPECT_EQ(screen.Requests[0].Area, c.Area);
        // Reads as an implication: a request for anything but the whole screen must ask for the
        // foreground window.
        EXPECT_TRUE(c.Area == iesaScreen || screen.Requests[0].Foreground);
        EXPECT_FALSE(screen.Requests[0].DrawCursor);
        EXPECT_EQ(screen.MinimizedDuringCapture, std::vector<bool>{true});
        EXPECT_FALSE(form->isMinimized());
    }
}

TEST_F(TCaptureCommands, CaptureTheScreenOnThreeRowsAsksWhetherToClear)
{
    ASSERT_NO_FATAL_FAILURE(ThreeRows());
    const std::string first = Row(0, 1);

    dialogs.Answers.push_back(mrNo);
    form->CapturetheScreen1->trigger();
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Text, "Clear the existing frames?");
    EXPECT_EQ(dialogs.Messages[0].Type, mtConfirmation);
    EXPECT_EQ(dialogs.Messages[0].Buttons, (TMsgDlgButtons{mbYes, mbNo}));
    ASSERT_EQ(Rows(), 4);
    // With the old frames kept, the new row takes the next number, 3 + 1 = 4, in both its first
    // column and its file name.
    EXPECT_EQ(Row(3, 0), "4");
    EXPECT_EQ(Row(3, 1), desktop + "Desktop Capture4.png");
    EXPECT_EQ(Row(0, 1), first);
    EXPECT_EQ(form->FIEImageListEx->ImageCount(), 4);
    EXPECT_EQ(form->ListView1->currentItem(), form->ListView1->topLevelItem(3));

    // An undo item of the old rows must not outlive them.
    form->ListView1->setCurrentItem(form->ListView1->topLevelItem(0));
    // The frame already has 24 bits, yet the command still leaves an undo item, which is all that
    // is needed here.
    form->ConvertTo24Bit1->trigger();
    ASSERT_FALSE(form->PopupMenuUndo1->actions().isEmpty());

    dialogs.Answers.push_back(mrYes);
    form->CapturetheScreen1->trigger();
    EXPECT_TRUE(form->PopupMenuUndo1->actions().isEmpty());
    EXPECT_FALSE(form->ImageView1->Proc()->CanUndo());
    // After Yes the four old rows are gone before the new one is numbered, so counting starts
    // again at 1 and not at 5.
    ASSERT_EQ(Rows(), 1);
    EXPECT_EQ(Row(0, 0), "1");
    EXPECT_EQ(Row(0, 1), desktop + "Desktop Capture1.png");
    EXPECT_EQ(form->FIEImageListEx->ImageCount(), 1);
    EXPECT_EQ(form->FIEImageListEx->Filename(0), desktop + "Desktop Capture1.png");
}

TEST_F(TCaptureCommands, AFailedCaptureTellsTheUserAndChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(ThreeRows());
    const std::string path = form->FFilePath;
    screen.Fails = true;
    // The first command is a button to click and the others are actions to trigger, so the table
    // holds a function for each instead of a member pointer.
    struct {
        const char* Name;
        std::function<void()> Run;
    } const commands[] = {
        {"Capture", [&] { form->ScreenCapture2->click(); }},
        {"Capture the Screen", [&] { form->CapturetheScreen1->trigger(); }},
        {"Capture the Foreground Window", [&] { form->CapturetheForegroundWindow1->trigger(); }},
        {"Capture the Foreground Window Client", [&] { form->CapturetheForegroundWindowClient1->trigger(); }},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.Name);
        dialogs.Messages.clear();
        dialogs.Beeps = 0;
        // Keep the frames when asked.
        dialogs.Answers.push_back(mrNo);
        c.Run();
        ASSERT_FALSE(dialogs.Messages.empty());
        // The menu commands first ask about the three existing rows, so the failure is the last
        // message and not always the only one.
        const TShownMessage& told = dialogs.Messages.back();
        EXPECT_EQ(told.Text, "The screen could not be captured.");
        EXPECT_EQ(told.Type, mtCustom);
        EXPECT_EQ(told.Buttons, TMsgDlgButtons{mbOK});
        EXPECT_EQ(dialogs.Beeps, 1);
        EXPECT_EQ(Rows(), 3);
        EXPECT_EQ(form->FIEImageListEx->ImageCount(), 3);
        EXPECT_EQ(form->FFilePath, path);
        EXPECT_FALSE(form->isMinimized()) << "restored after the failure too";
        // The "Capture" button asks no question and leaves its queued mrNo unused. Without this
        // line that answer would be left over for the next command.
        dialogs.Answers.clear();
    }
}

TEST_F(TCaptureCommands, TheWindowComesBackAsItWas)
{
    form->showMaximized();
    // Lets the change of window state be processed before it is checked and the capture starts.
    QCoreApplication::processEvents();
    ASSERT_TRUE(form->isMaximized());
    form->CapturetheScreen1->trigger();
    EXPECT_EQ(screen.MinimizedDuringCapture, std::vector<bool>{true});
    // Qt keeps maximised and minimised as separate flags of the window state. Restoring with a
    // plain showNormal would clear both, and a maximised window would come back small.
    EXPECT_TRUE(form->isMaximized());
    EXPECT_FALSE(form->isMinimized());
}

TEST_F(TCaptureCommands, TheProgramWaitsASecond)
{
    // The program's own wait, which the tests above shorten.
    EXPECT_EQ(TForm1().CaptureDelay, std::chrono::milliseconds(1000));
    form->CaptureDelay = std::chrono::milliseconds(300);
    // A steady clock is not moved by changes of the system time. Only the lower bound is checked,
    // since a busy machine may take longer than the 300 ms.
    const auto start = std::chrono::steady_clock::now();
    form->ScreenCapture2->click();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

} // namespace
