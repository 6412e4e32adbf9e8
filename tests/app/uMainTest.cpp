// The main window as a user first sees it, on Qt's offscreen platform: its
// controls, menus and status bar, how they follow a resize, and closing.

#include "app/uMain.h"

#include "FakeIEDialogs.h"
#include "ScopedLocale.h"
#include "base/IEErrors.h"
#include "widgets/TImageView.h"
#include "widgets/TStatusBar.h"
#include "widgets/TTrackBar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Gives the checks plain UTF-8 text that they can compare with literals and print. Being in the
// unnamed namespace, it can't clash with a helper of the same name in another source file.
std::string S(const QString& s)
{
    return s.toStdString();
}

// A shown window whose dialogs are answered by the fake.
class TForm1Test : public ::testing::Test
{
protected:
    // The window is made here and not in a constructor because ASSERT needs a function that
    // returns nothing. If it fails, the body of the test is not run.
    void SetUp() override
    {
        form = std::make_unique<TForm1>();
        form->show();
        // Sizes, focus and visibility are only worth checking once the window is really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // window goes while the fake is still in use, and the fake outlives the object that refers to
    // it.
    TFakeIEDialogs dialogs;
    TScopedIEDialogs useDialogs{dialogs};
    std::unique_ptr<TForm1> form;
};

TEST_F(TForm1Test, ShowsCaptionAndItsClientAreaCentredOnScreen)
{
    EXPECT_EQ(S(form->windowTitle()), "Change Bitdepths With A IEImageListEx Memory List ");

    // Client area (without the menu bar) 669 x 572: the controls' part and
    // the status bar.
    EXPECT_EQ(form->centralWidget()->size(), QSize(669, 553));
    // QRect's bottom() is the last row inside the rectangle, top + height - 1, so a bar that
    // touches the part above begins one further down.
    EXPECT_EQ(form->StatusBar1->geometry().top(), form->centralWidget()->geometry().bottom() + 1);
    EXPECT_EQ(form->StatusBar1->size(), QSize(669, 19));
    // The 572 are 553 for the controls and 19 for the status bar. The menu bar comes on top of
    // that, with whatever height the style gives it.
    EXPECT_EQ(form->geometry().height(), form->MainMenu1->height() + 572);

    // The available area leaves out what the desktop keeps for itself. Centres are whole pixels,
    // so odd and even sizes may differ by one.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(std::abs(form->geometry().center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(form->geometry().center().y() - screen.center().y()), 1);

    EXPECT_FALSE(form->windowIcon().isNull());
    EXPECT_EQ(form->focusWidget(), form->Open2);
}

TEST_F(TForm1Test, PaintsItsBackgroundInTheButtonFaceColour)
{
    // The fixed button-face colour of the platform layer, not Qt's default;
    // a spot of the panel between the description and the list.
    const QImage shot = form->Panel1->grab().toImage();
    // The description ends above y = 169 and the list begins at 184, so y = 177 is bare panel.
    EXPECT_EQ(S(shot.pixelColor(200, 177).name()), "#f0f0f0");
}

// What one button must look like before anything was clicked. The place is in the coordinates of
// its parent, and the name is the object name it is looked up by.
struct TControlAtStart {
    const char* name;
    QString caption;
    bool enabled;
    QString toolTip;
    QRect place;
    int image; // -1: no picture
};

TEST_F(TForm1Test, ControlsStartWithTheirCaptionsStatesHintsPlacesAndPictures)
{
    const std::vector<TControlAtStart> controls = {
        {"Open2", "Open", true, "Open a singleframe or multiframe image", {16, 10, 61, 25}, 12},
        {"FillFromFolder2", "Fill From Folder", true, "Load all supported image files in a folder",
         {83, 10, 114, 25}, 19},
        {"Crop2", "Crop", false, "Crop the image to the selection", {203, 10, 58, 25}, 17},
        {"Colors2", "Colors", false, "", {267, 10, 75, 25}, 18},
        // Its hint is not shown.
        {"ScreenCapture2", "Capture", true, "", {18, 41, 88, 25}, 0},
        {"SaveAs2", "Save As", true, "", {112, 41, 77, 25}, 14},
        {"Remove2", "Remove", false, "Remove selected image", {195, 41, 75, 25}, 16},
        // Like every command that needs a row, while the list is empty.
        {"Undo2", "Undo", false, "", {16, 72, 90, 25}, 13},
        {"Clear2", "Clear", true, "", {114, 72, 61, 25}, 15},
        {"Exit2", "Exit", true, "", {586, 523, 75, 25}, 20},
        {"Fit2", "Fit", true, "", {181, 76, 33, 17}, -1},
        {"AlphaChannel2", "AlphaChannel", true, "", {231, 76, 93, 17}, -1},
    };
    for (const TControlAtStart& c : controls) {
        SCOPED_TRACE(c.name);
        // Push buttons, tool buttons and check boxes share this base class, so one table serves
        // them all. A wrong name gives null and ends the test here.
        auto* button = form->findChild<QAbstractButton*>(QLatin1String(c.name));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(S(button->text()), S(c.caption));
        EXPECT_EQ(button->isEnabled(), c.enabled);
        EXPECT_EQ(S(button->toolTip()), S(c.toolTip));
        if (qobject_cast<QCheckBox*>(button)) {
            // A check box may be wider, to show its whole caption.
            EXPECT_EQ(button->pos(), c.place.topLeft());
            EXPECT_EQ(button->height(), c.place.height());
            EXPECT_GE(button->width(), c.place.width());
        } else {
            EXPECT_EQ(button->geometry(), c.place);
        }
        if (c.image >= 0) {
            // Copies of an icon share the cache key, so equal keys mean the same icon from the
            // list without comparing pixels.
            EXPECT_EQ(button->icon().cacheKey(), form->ImageList1.Icon(c.image).cacheKey());
        }
    }
    EXPECT_FALSE(form->Fit2->isChecked());
    EXPECT_TRUE(form->AlphaChannel2->isChecked());
    // The hint that isn't shown as a tool tip is kept here, where assistive tools can read it.
    EXPECT_EQ(S(form->ScreenCapture2->accessibleDescription()),
              "Capture the Screen, Foreground Window and  Foreground Window Client");

    EXPECT_TRUE(form->Label2->text().startsWith(QStringLiteral("This demo adds all opened")));
    EXPECT_TRUE(form->Label2->wordWrap());
    EXPECT_EQ(form->Label2->geometry(), QRect(16, 109, 319, 60));
    EXPECT_EQ(form->Label1->pos(), QPoint(6, 527));
    EXPECT_EQ(S(form->Label1->text()), "Zoom");
    EXPECT_EQ(form->LabelZoom1->pos(), QPoint(317, 527));
    EXPECT_EQ(S(form->LabelZoom1->text()), "100%");
    EXPECT_EQ(form->ListView1->geometry(), QRect(16, 184, 319, 323));
    EXPECT_EQ(form->TrackBar1->geometry(), QRect(44, 526, 267, 27));
    EXPECT_EQ(form->ImageView1->geometry(), QRect(353, -2, 316, 509));
    EXPECT_EQ(form->ProgressBar1->geometry(), QRect(353, 530, 118, 17));
    // The bar has its place from the start but stays hidden.
    EXPECT_FALSE(form->ProgressBar1->isVisible());
}

TEST_F(TForm1Test, SplitButtonsOpenTheirMenus)
{
    // The button, the menu it must open, and the captions of that menu in order.
    struct TSplit {
        QToolButton* button;
        QMenu* menu;
        std::vector<std::string> items;
    };
    const std::vector<TSplit> splits = {
        {form->Colors2, form->PopupMenuColors1,
         {"Convert To 32-Bit", "Convert To 24-Bit", "Convert To 8-Bit", "Convert To 4-Bit"}},
        {form->ScreenCapture2, form->PopupMenuCapture1,
         {"Capture the Screen", "Capture the Foreground Window",
          "Capture the Foreground Window Client"}},
        // The undo menu gets one item per undoable command.
        {form->Undo2, form->PopupMenuUndo1, {}},
    };
    for (const TSplit& split : splits) {
        SCOPED_TRACE(S(split.button->text()));
        // In this mode only the arrow opens the menu; a click on the rest of the button is still a
        // click of its own.
        EXPECT_EQ(split.button->popupMode(), QToolButton::MenuButtonPopup);
        EXPECT_EQ(split.button->menu(), split.menu);
        std::vector<std::string> items;
        for (QAction* action : split.menu->actions())
            items.push_back(S(action->text()));
        EXPECT_EQ(items, split.items);
    }
}

// One entry of a menu as the user sees it: caption (empty for a separator),
// enabled, and the items of its submenu.
struct TMenuEntry {
    std::string caption;
    bool enabled;
    // A vector may hold the type that is still being declared, which lets an entry contain entries
    // of its own kind.
    std::vector<TMenuEntry> submenu;

    // Compares member by member and so goes down into the submenus: a wrong item at any depth
    // makes the whole menu differ.
    bool operator==(const TMenuEntry&) const = default;
};

// Turns a menu into plain values by walking its actions in order and calling itself for each
// submenu. One comparison then covers captions, order, separators and states.
std::vector<TMenuEntry> Entries(const QMenu* menu)
{
    std::vector<TMenuEntry> entries;
    for (QAction* action : menu->actions()) {
        TMenuEntry entry{action->isSeparator() ? std::string() : S(action->text()),
                         action->isEnabled(), {}};
        // Null for an item without a submenu, whose list then stays empty.
        if (const QMenu* sub = action->menu<QMenu*>())
            entry.submenu = Entries(sub);
        entries.push_back(entry);
    }
    return entries;
}

// GoogleTest finds this function through the type's namespace and uses it to print entries when a
// comparison fails. Submenus are given by their count only.
void PrintTo(const TMenuEntry& e, std::ostream* os)
{
    *os << '"' << e.caption << '"' << (e.enabled ? "" : " (disabled)");
    if (!e.submenu.empty())
        *os << " [" << e.submenu.size() << " items]";
}

TEST_F(TForm1Test, MainMenuHasItsItemsInOrderWithAccessKeysAndStates)
{
    const QList<QAction*> top = form->MainMenu1->actions();
    // Fatal, because the next lines index both entries.
    ASSERT_EQ(top.size(), 2);
    EXPECT_EQ(S(top[0]->text()), "&File");
    EXPECT_EQ(S(top[1]->text()), "&Edit");

    const std::vector<TMenuEntry> file = {
        {"&Open...", true, {}},
        {"Fill From Folder", true, {}},
        {"Save &As...", true, {}},
        {"", true, {}},
        {"E&xit", true, {}},
    };
    EXPECT_EQ(Entries(form->File1), file);

    // Only the Convert entry itself is disabled. Its four items keep their own enabled state,
    // which is what Entries reads, although the user can't reach them yet.
    const std::vector<TMenuEntry> edit = {
        {"&Undo", false, {}},
        {"", true, {}},
        {"Remove", false, {}},
        {"Crop", false, {}},
        {"Convert",
         false,
         {{"32-Bit", true, {}}, {"24-Bit", true, {}}, {"8-Bit", true, {}}, {"4-Bit", true, {}}}},
    };
    EXPECT_EQ(Entries(form->Edit1), edit);

    EXPECT_EQ(form->Undo1->shortcut(), QKeySequence(QStringLiteral("Ctrl+Z")));
    EXPECT_EQ(form->Convert1->menu<QMenu*>(), form->Convert1Menu);
}

TEST_F(TForm1Test, StatusBarHasSevenEmptyPanelsOfFixedWidths)
{
    ASSERT_EQ(form->StatusBar1->PanelCount(), 7);
    // Together 1000 pixels, more than the 669 of the window at start: the widths are fixed and not
    // fitted to it.
    const int widths[] = {200, 200, 150, 100, 150, 150, 50};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(form->StatusBar1->PanelWidth(i), widths[i]) << "panel " << i;
        EXPECT_EQ(form->StatusBar1->PanelText(i), "") << "panel " << i;
    }
    // Panels count from 0, so 7 is the first index past the end. It must throw and not answer with
    // an empty text.
    EXPECT_THROW(form->StatusBar1->PanelText(7), EListError);
}

TEST_F(TForm1Test, ListTrackBarAndViewStartAsLaidOut)
{
    QTreeWidget* list = form->ListView1;
    EXPECT_EQ(list->topLevelItemCount(), 0);
    // Joined into one string, so that a single check covers the number, the order and the captions
    // of the columns.
    QStringList headers;
    for (int c = 0; c < list->columnCount(); ++c)
        headers << list->headerItem()->text(c);
    EXPECT_EQ(S(headers.join(u'|')), "#|Filename|Dimensions|Colors");
    EXPECT_EQ(list->header()->sectionSize(1), 75);
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(list->iconSize(), QSize(16, 16));

    // The positions are zoom percentages, so the starting value of 100 agrees with the view's zoom
    // below.
    EXPECT_EQ(form->TrackBar1->minimum(), 0);
    EXPECT_EQ(form->TrackBar1->maximum(), 3000);
    EXPECT_EQ(form->TrackBar1->value(), 100);
    EXPECT_EQ(form->TrackBar1->tickPosition(), QSlider::TicksBothSides);

    TImageView* view = form->ImageView1;
    EXPECT_EQ(view->BackgroundStyle(), TImageView::iebsChessboard);
    EXPECT_TRUE(view->LegacyBitmap());
    EXPECT_TRUE(view->MouseInteractGeneral().Contains(TImageView::miSelect));
    EXPECT_TRUE(view->EnableAlphaChannel());
    EXPECT_EQ(view->ChessboardSize(), 8);
    EXPECT_EQ(view->Zoom(), 100);
    EXPECT_EQ(view->IEBitmap()->Location(), ieTBitmap);
    EXPECT_FALSE(view->Proc()->AutoUndo());
    EXPECT_EQ(view->Proc()->UndoLimit(), 99);
    EXPECT_FALSE(form->Undo1->isEnabled());

    // Fatal, because the next line goes through the pointer.
    ASSERT_NE(form->FIEImageListEx, nullptr);
    EXPECT_EQ(form->FIEImageListEx->ImageCount(), 0);
    EXPECT_EQ(form->FFilePath, "");
}

TEST_F(TForm1Test, DialogsGetTheirFileTypesInOrder)
{
    const std::vector<TFileTypeItem>& open = form->FileOpenDialog1.FileTypes();
    // The exact count comes first, as it makes the fixed indices below valid.
    ASSERT_EQ(open.size(), 20u);
    EXPECT_EQ(open[0].DisplayName, "All Files (*.*)");
    EXPECT_EQ(open[0].FileMask, "*.*");
    // Open starts with this one; its mask keeps the repeated patterns.
    EXPECT_EQ(open[1].DisplayName, "Common Graphic Files");
    EXPECT_EQ(open[1].FileMask, "*.tif;*.gif;*.png;*.png;*.apf;*.cur;*.pcx;*.ani;*.gif;*.png;"
                                "*.jpg;*.jpeg;*.bmp;*.tif;*.tiff;*.ico;*.emf;*.wmf");
    EXPECT_EQ(open[3].FileMask, "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif");
    EXPECT_EQ(open[19].DisplayName, "Microsoft HD Photo (WDP;HDP)");

    // The save list's positions are the type indices that map to extensions.
    const std::vector<TFileTypeItem>& save = form->FileSaveDialog1.FileTypes();
    ASSERT_EQ(save.size(), 19u);
    // The type index is the position plus one: .png at position 6 is type 7, .ico is type 8 and
    // .bmp type 9. Moving an entry changes which extension a chosen type gives a typed name.
    const char* extensions[] = {".jpg", ".jpeg", ".gif", ".tif", ".tiff", ".pcx", ".png",
                                ".ico", ".bmp",  ".tga", ".pxm", ".ppm",  ".pgm", ".pbm",
                                ".jp2", ".j2k",  ".dcx", ".wdp", ".hdp"};
    for (std::size_t i = 0; i < save.size(); ++i)
        EXPECT_EQ(save[i].FileMask, std::string("*") + extensions[i]) << "type " << i + 1;
    EXPECT_EQ(save[7].DisplayName, "Windows Icons (*.ico)");
    EXPECT_EQ(save[8].DisplayName, "OS/2 Bitmap (BMP)");
}

TEST_F(TForm1Test, ImageListHoldsTwentyOneDistinctSmallPictures)
{
    ASSERT_EQ(form->ImageList1.Count(), 21);
    // Holds the raw bytes of each picture. Equal pictures fall together, so the final size is the
    // number of different ones.
    std::set<std::vector<uchar>> seen;
    for (int i = 0; i < form->ImageList1.Count(); ++i) {
        SCOPED_TRACE(i);
        // One format for all, so that equal pictures have equal bytes. A row of 16 pixels at 4
        // bytes needs no padding, which could otherwise differ.
        const QImage image = form->ImageList1.Icon(i).pixmap(16, 16).toImage().convertToFormat(
            QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(16, 16));
        // Counts pixels that are more than half opaque; at least 21 of the 256 are needed, which
        // an empty or nearly empty picture doesn't reach.
        int opaque = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                opaque += qAlpha(image.pixel(x, y)) > 128;
        EXPECT_GT(opaque, 20) << "hardly anything drawn";
        seen.insert(std::vector<uchar>(image.constBits(), image.constBits() + image.sizeInBytes()));
    }
    EXPECT_EQ(seen.size(), 21u) << "two icons look the same";
}

// One change of the window's size and where the controls must be afterwards. The two labels have
// only a position, as their size isn't part of the check.
struct TResizeCase {
    int dw, dh;
    // Expected geometry of each anchored control after the resize.
    QRect panel, list, trackBar, view, exit, progress;
    QPoint zoomLabel, zoomValue;
};

TEST_F(TForm1Test, ResizingKeepsEachControlsDistanceToItsAnchoredEdges)
{
    // An edge that is anchored moves by the whole change. With 200 x 100 more, the view grows from
    // 316 x 509 to 516 x 609, Exit moves from (586, 523) to (786, 623) at its old size, and the
    // list grows in height only, from 323 to 423. With 100 less, the progress bar shrinks from 118
    // to 18.
    const TResizeCase cases[] = {
        {200, 100, {0, 0, 345, 653}, {16, 184, 319, 423}, {44, 626, 267, 27},
         {353, -2, 516, 609}, {786, 623, 75, 25}, {353, 630, 318, 17}, {6, 627}, {317, 627}},
        // Smaller than at start: nothing keeps the window from shrinking.
        {-100, -80, {0, 0, 345, 473}, {16, 184, 319, 243}, {44, 446, 267, 27},
         {353, -2, 216, 429}, {486, 443, 75, 25}, {353, 450, 18, 17}, {6, 447}, {317, 447}},
    };
    // Both cases are measured from this size and not from each other, so errors can't add up.
    const QSize start = form->size();
    for (const TResizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dw << " x " << c.dh);
        form->resize(start.width() + c.dw, start.height() + c.dh);
        // Lets the events of the resize be handled before geometry is read.
        QCoreApplication::processEvents();
        // If the window didn't take the size, the positions below would say nothing about anchors.
        ASSERT_EQ(form->size(), QSize(start.width() + c.dw, start.height() + c.dh));

        EXPECT_EQ(form->Panel1->geometry(), c.panel);
        EXPECT_EQ(form->ListView1->geometry(), c.list);
        EXPECT_EQ(form->TrackBar1->geometry(), c.trackBar);
        EXPECT_EQ(form->ImageView1->geometry(), c.view);
        EXPECT_EQ(form->Exit2->geometry(), c.exit);
        // Hidden, and still kept in place for when it is shown.
        EXPECT_EQ(form->ProgressBar1->geometry(), c.progress);
        EXPECT_EQ(form->Label1->pos(), c.zoomLabel);
        EXPECT_EQ(form->LabelZoom1->pos(), c.zoomValue);
        // Anchored to the top and left only: never moves.
        EXPECT_EQ(form->Open2->geometry(), QRect(16, 10, 61, 25));
        EXPECT_EQ(form->Label2->geometry(), QRect(16, 109, 319, 60));
        // The status bar keeps its panels and spans the window.
        EXPECT_EQ(form->StatusBar1->width(), form->width());
        // The first panel keeps its 200 pixels while the bar as a whole follows the window.
        EXPECT_EQ(form->StatusBar1->PanelWidth(0), 200);
    }
}

TEST_F(TForm1Test, EnterPressesTheDefaultButtonWhereverTheFocusIs)
{
    // The spies count clicks, however they come about. The buttons' commands run as well, against
    // the fake dialogs.
    QSignalSpy open(form->Open2, &QPushButton::clicked);
    QSignalSpy saveAs(form->SaveAs2, &QPushButton::clicked);

    form->ListView1->setFocus();
    QTest::keyClick(form->ListView1, Qt::Key_Return);
    EXPECT_EQ(open.count(), 1);

    form->Fit2->setFocus();
    // The Enter key of the number pad has a code of its own, different from Return, and must work
    // the same way. The focus is now on a check box, which doesn't take the key for itself.
    QTest::keyClick(form->Fit2, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(open.count(), 2);

    // A focused push button takes Enter for itself.
    form->SaveAs2->setFocus();
    QTest::keyClick(form->SaveAs2, Qt::Key_Return);
    EXPECT_EQ(saveAs.count(), 1);
    // Still two: the focused button got the key in place of the default one, not in addition to
    // it.
    EXPECT_EQ(open.count(), 2);
}

TEST_F(TForm1Test, MenuItemsWithoutACommandDoNothing)
{
    // Enabled by hand, so that choosing it is possible.
    form->Undo1->setEnabled(true);
    // Chosen once as a menu item and then once by its shortcut, Ctrl+Z, as the two arrive by
    // different ways.
    form->Undo1->trigger();
    QTest::keyClick(form.get(), Qt::Key_Z, Qt::ControlModifier);

    EXPECT_EQ(dialogs.FileDialogs, 0);
    EXPECT_TRUE(dialogs.Messages.empty());
    EXPECT_EQ(form->ListView1->topLevelItemCount(), 0);
    EXPECT_TRUE(form->isVisible());
}

TEST_F(TForm1Test, ViewOptionsDriveTheView)
{
    // The label groups digits by the current locale. Fixing it makes 1500 read 1,500 on any
    // machine.
    TScopedLocale english(QLocale(QLocale::English, QLocale::UnitedStates));
    form->TrackBar1->setValue(1500);
    EXPECT_EQ(form->ImageView1->Zoom(), 1500);
    EXPECT_EQ(S(form->LabelZoom1->text()), "1,500%");

    // Fitting to the window takes over the zoom, so the slider and both labels are disabled while
    // it is on.
    form->Fit2->setChecked(true);
    EXPECT_TRUE(form->ImageView1->AutoShrink());
    EXPECT_FALSE(form->TrackBar1->isEnabled());
    EXPECT_FALSE(form->Label1->isEnabled());
    EXPECT_FALSE(form->LabelZoom1->isEnabled());
    form->Fit2->setChecked(false);
    // Turning the option off gives 100, not the 1500 that was set before.
    EXPECT_EQ(form->ImageView1->Zoom(), 100);
    EXPECT_TRUE(form->TrackBar1->isEnabled());
    // The label keeps its text although the zoom changed.
    EXPECT_EQ(S(form->LabelZoom1->text()), "1,500%");

    // Without alpha there is nothing to show through, so the chessboard gives way to a plain
    // background. Turning it on again has to bring back both the style and the colour.
    form->AlphaChannel2->setChecked(false);
    EXPECT_FALSE(form->ImageView1->EnableAlphaChannel());
    EXPECT_EQ(form->ImageView1->BackgroundStyle(), TImageView::iebsSolid);
    EXPECT_EQ(form->ImageView1->Background(), clWindow);
    form->AlphaChannel2->setChecked(true);
    EXPECT_EQ(form->ImageView1->BackgroundStyle(), TImageView::iebsChessboard);
    EXPECT_EQ(form->ImageView1->Background(), clBtnFace);
}

// Doesn't use the fixture, whose unique_ptr would delete the window a second time: here the window
// deletes itself when it is closed.
TEST(TForm1Closing, EveryWayOutClosesTheWindowAndFreesTheList)
{
    TFakeIEDialogs dialogs;
    TScopedIEDialogs useDialogs(dialogs);
    struct TWay {
        const char* name;
        // The lambdas below capture nothing, so they convert to this plain function pointer.
        void (*close)(TForm1&);
        int entries;
    };
    const TWay ways[] = {
        {"close box, empty list", [](TForm1& f) { f.close(); }, 0},
        {"Exit button", [](TForm1& f) { f.Exit2->click(); }, 0},
        {"E&xit menu item", [](TForm1& f) { f.Exit1->trigger(); }, 0},
        {"close box, two images", [](TForm1& f) { f.close(); }, 2},
    };
    for (const TWay& way : ways) {
        SCOPED_TRACE(way.name);
        auto* form = new TForm1;
        form->setAttribute(Qt::WA_DeleteOnClose);
        // Becomes null by itself when the window is deleted, so the test can ask about it without
        // touching freed memory.
        QPointer<TForm1> watch(form);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
        // The images are put straight into the list, so that the last way closes a window with
        // work in it and no file is needed.
        for (int i = 0; i < way.entries; ++i)
            form->FIEImageListEx->AppendImageRef(std::make_unique<TIEBitmap>(4, 4, ie24RGB, 0),
                                                 "frame.png");

        way.close(*form);
        // Closing only schedules the deletion. The window still exists here, so its state after
        // closing can be read, including the list, which must already be gone.
        ASSERT_FALSE(watch.isNull());
        EXPECT_FALSE(form->isVisible());
        EXPECT_EQ(form->FIEImageListEx, nullptr);
        // Scheduled deletions wait for an event loop, which isn't running here, so this kind of
        // event is delivered by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(watch.isNull());
    }
    // None of the ways out may show a message, not even with two images in the list.
    EXPECT_TRUE(dialogs.Messages.empty());
}

} // namespace
