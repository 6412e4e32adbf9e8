// The window's commands on the selected image, on Qt's offscreen platform:
// the four colour-depth commands and the Colors menu, the undo menu and how
// its items stay paired with their snapshots, Crop (with a selection drawn
// by the mouse), Remove, Clear, and the view options.

#include "app/uMain.h"

#include "FakeIEDialogs.h"
#include "ScopedLocale.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TImageProc.h"
#include "io/TImageIO.h"
#include "widgets/TImageView.h"
#include "widgets/TStatusBar.h"
#include "widgets/TTrackBar.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

std::string S(const QString& s)
{
    return s.toStdString();
}

// Packs the three channels into one number, as std::set needs an ordering. Different colours give
// different keys: red (255, 0, 0) becomes 0xFF0000.
std::uint32_t Key(TRGB c)
{
    return std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | c.b;
}

// Counts distinct colours only. Alpha takes no part, so a hidden pixel counts with the colour
// stored under it.
std::size_t CountColours(const TIEBitmap& b)
{
    std::set<std::uint32_t> colours;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            colours.insert(Key(b.Pixels(x, y)));
    return colours.size();
}

// Thousands of colours, one per pixel for the most part.
std::unique_ptr<TIEBitmap> Photo(int w = 64, int h = 48)
{
    // At the default size x * 4 runs to 252 and y * 5 to 235 without wrapping, so all 64 * 48 =
    // 3072 pixels differ. That is far above the 256 colours of 8 bits. In larger images the
    // channels wrap: x = 64 gives 256, stored as 0.
    auto b = std::make_unique<TIEBitmap>();
    b->Allocate(w, h, ie24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b->SetPixels_ie24RGB(x, y, CreateRGB(std::uint8_t(x * 4), std::uint8_t(y * 5), std::uint8_t((x * y) & 255)));
    return b;
}

std::unique_ptr<TIEBitmap> Solid(int w, int h, TRGB c)
{
    auto b = std::make_unique<TIEBitmap>();
    b->Allocate(w, h, ie24RGB);
    // TRGBA is filled blue first and alpha last, the reverse of the order in CreateRGB. The 255
    // makes every pixel opaque.
    b->Fill(TRGBA{c.b, c.g, c.r, 255});
    return b;
}

constexpr TRGB kRed = CreateRGB(255, 0, 0);
constexpr TRGB kGreen = CreateRGB(0, 255, 0);
constexpr TRGB kWhite = CreateRGB(255, 255, 255);

class TCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override { NewForm(); }

    void NewForm()
    {
        // Destroys the old form before the new one is built. With the assignment alone, the new
        // form would be constructed while the old one was still alive. Tests that loop over cases
        // call this to start each with an empty list and no undo items.
        form.reset();
        form = std::make_unique<TForm1>();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }

    // A row as a fill makes one: the entry with its texts, and its row.
    int AddRow(std::unique_ptr<TIEBitmap> image, int depth, const std::string& name = "/pictures/photo.bmp")
    {
        // The size is read first because the image is moved into the list below, which leaves this
        // pointer null.
        const int w = image->Width(), h = image->Height();
        TIEImageListEx& list = *form->FIEImageListEx;
        const int index = list.AppendImageRef(std::move(image), name);
        list.SetBitDepth(index, depth);
        const std::string color = depth == 32 ? "RGBA 32-bit" : "RGB " + std::to_string(depth) + "-bit";
        list.SetColor(index, color);
        // Passing the tree as parent appends the row and gives the tree ownership of it. The entry
        // was appended just before, so row and entry share one index, while the number shown in
        // the first column is one higher.
        auto* item = new QTreeWidgetItem(form->ListView1);
        item->setText(0, QString::number(index + 1));
        item->setText(1, QString::fromStdString(name));
        item->setText(2, QString::fromStdString(std::to_string(w) + " x " + std::to_string(h) + " pixels"));
        item->setText(3, QString::fromStdString(color));
        return index;
    }

    // Selects a row with a click, as a user does.
    void Select(int row)
    {
        // Setting the current item selects the row but is no mouse click, so the click handler is
        // called directly. It thus runs even if the row was current already.
        form->ListView1->setCurrentItem(form->ListView1->topLevelItem(row));
        form->ListView1Click();
    }

    std::string Row(int row, int column) const { return S(form->ListView1->topLevelItem(row)->text(column)); }
    std::string Panel(int i) const { return form->StatusBar1->PanelText(i); }
    QList<QAction*> UndoItems() const { return form->PopupMenuUndo1->actions(); }
    TImageProc* Proc() const { return form->ImageView1->Proc(); }
    // The view has a bitmap of its own, separate from the list's entry below. A command has to
    // leave both in the same state, which is why many tests check the two side by side.
    TIEBitmap* View() const { return form->ImageView1->IEBitmap(); }
    TIEBitmap* Entry(int row) const { return form->FIEImageListEx->Image(row); }

    // Every pixel of a against b.
    static bool SamePixels(const TIEBitmap& a, const TIEBitmap& b)
    {
        // Sizes come first, so that the loop never reads b outside its bounds. Only colours are
        // compared after that; two images that differ just in alpha count as the same.
        if (a.Width() != b.Width() || a.Height() != b.Height())
            return false;
        for (int y = 0; y < a.Height(); ++y)
            for (int x = 0; x < a.Width(); ++x)
                if (!(a.Pixels(x, y) == b.Pixels(x, y)))
                    return false;
        return true;
    }

    // A drag in the view from image pixel (x1, y1) to (x2, y2), inclusive;
    // a mouse position names the screen pixel whose top-left corner it is.
    void Drag(int x1, int y1, int x2, int y2)
    {
        TImageView* view = form->ImageView1;
        // toPoint rounds to the nearest whole number. At 100 percent zoom the added quarter is
        // rounded away, whereas a half could tip the position into the next pixel and make the
        // selection one pixel off.
        const QPoint from = view->ImageToView(QPointF(x1 + 0.25, y1 + 0.25)).toPoint();
        const QPoint to = view->ImageToView(QPointF(x2 + 0.25, y2 + 0.25)).toPoint();
        // The mouse events go to the viewport, the child widget that receives them in a scroll
        // area.
        QWidget* vp = view->viewport();
        QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(vp, to);
        QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, to);
    }

    // The form is declared last and so destroyed first, while the fake dialogs are still
    // installed. This fixture has no TearDown that would do it earlier.
    TFakeIEDialogs dialogs;
    TScopedIEDialogs useDialogs{dialogs};
    std::unique_ptr<TForm1> form;
};

// ---------------------------------------------------------------- colour depth

TEST_F(TCommandsTest, EightThenFourBitsOfRowOne)
{
    AddRow(Photo(), 24);
    Select(0);
    // Guards the test itself: with 256 colours or fewer, the limit checked after the conversion
    // would hold even if nothing had been reduced.
    ASSERT_GT(CountColours(*View()), 256u);

    form->ConvertTo8Bit1->trigger();
    EXPECT_EQ(Row(0, 0), "1");
    EXPECT_EQ(Row(0, 2), "64 x 48 pixels");
    EXPECT_EQ(Row(0, 3), "RGB 8-bit");
    EXPECT_EQ(Panel(3), "RGB 8-bit");
    EXPECT_EQ(Panel(4), "No AlphaChannel");
    EXPECT_EQ(form->ImageView1->BackgroundStyle(), TImageView::iebsSolid);
    EXPECT_EQ(form->ImageView1->Background(), clWindow);
    EXPECT_EQ(form->FIEImageListEx->BitDepth(0), 8);
    EXPECT_LE(CountColours(*Entry(0)), 256u);
    // The entry and the view must show the same reduced image; reducing only one of them would
    // pass the colour count above.
    EXPECT_TRUE(SamePixels(*Entry(0), *View()));
    EXPECT_EQ(form->ImageView1->IO()->Params().BitsPerSample, 8);
    EXPECT_EQ(form->ImageView1->IO()->Params().SamplesPerPixel, 1);
    EXPECT_EQ(form->ImageView1->IO()->Params().ICO_BitCount[0], 8);
    ASSERT_EQ(UndoItems().size(), 1);
    // The menu item carries the row's number counted from one, in its text and in its data, while
    // the caption of the stored snapshot ends in the index counted from zero. Row 0 therefore
    // reads "8-Bit 1" here and "8-Bit 0" below.
    EXPECT_EQ(S(UndoItems()[0]->text()), "Converting To 8-Bit 1");
    EXPECT_EQ(UndoItems()[0]->data().toInt(), 1);
    EXPECT_EQ(Proc()->UndoCaptions(0), "Converting To 8-Bit 0");
    EXPECT_TRUE(form->Undo1->isEnabled());

    // The Colors menu, opened again, offers every depth but the current one.
    emit form->PopupMenuColors1->aboutToShow();
    EXPECT_TRUE(form->ConvertTo32Bit1->isEnabled());
    EXPECT_TRUE(form->ConvertTo24Bit1->isEnabled());
    EXPECT_FALSE(form->ConvertTo8Bit1->isEnabled());
    EXPECT_TRUE(form->ConvertTo4Bit1->isEnabled());

    // The Edit menu's item runs the same command.
    form->N4Bit1->trigger();
    EXPECT_EQ(Row(0, 3), "RGB 4-bit");
    EXPECT_EQ(Panel(3), "RGB 4-Bit "); // the fixed text, capital B and a blank
    EXPECT_EQ(form->ImageView1->Background(), TColor(0xFFFFFF));
    EXPECT_LE(CountColours(*Entry(0)), 16u);
    EXPECT_EQ(form->ImageView1->IO()->Params().BitsPerSample, 4);
    ASSERT_EQ(UndoItems().size(), 2);
    EXPECT_EQ(S(UndoItems()[1]->text()), "Converting To 4-Bit 1");
    // Snapshots are numbered from the newest, menu items from the oldest. After two conversions,
    // item 1 of the menu belongs to snapshot 0 of the store, and code that pairs them has to count
    // in opposite directions.
    EXPECT_EQ(Proc()->UndoCaptions(0), "Convert To 4-bit 0");
    emit form->PopupMenuColors1->aboutToShow();
    EXPECT_TRUE(form->ConvertTo8Bit1->isEnabled());
    EXPECT_FALSE(form->ConvertTo4Bit1->isEnabled());

    // With no row selected the menu keeps the states of its last opening.
    form->ListView1->clearSelection();
    emit form->PopupMenuColors1->aboutToShow();
    // The row was at 4 bits when the menu last opened, so that item is still the disabled one.
    EXPECT_FALSE(form->ConvertTo4Bit1->isEnabled());
    EXPECT_TRUE(dialogs.Messages.empty());
}

TEST_F(TCommandsTest, ThirtyTwoBitsMakeTheBottomLeftColourTransparent)
{
    auto image = Solid(20, 10, kRed);
    for (int x = 0; x < 20; ++x)
        image->SetPixels_ie24RGB(x, 9, kWhite); // the bottom row, bottom-left pixel included
    image->SetPixels_ie24RGB(5, 2, kWhite);
    AddRow(std::move(image), 24);
    Select(0);
    form->ConvertTo32Bit1->trigger();

    ASSERT_TRUE(View()->HasAlphaChannel(false));
    int transparent = 0;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            transparent += View()->Alpha(x, y) == 0;
    // The colour of pixel (0, 9) is white, and every white pixel turns transparent wherever it
    // lies: the 20 of the bottom row and the single one at (5, 2) make 21.
    EXPECT_EQ(transparent, 21);
    EXPECT_EQ(View()->Alpha(5, 2), 0);
    EXPECT_EQ(View()->Alpha(6, 2), 255);
    EXPECT_EQ(View()->Pixels(0, 9), kWhite) << "the colours stay";
    EXPECT_EQ(Row(0, 3), "RGBA 32-bit");
    EXPECT_EQ(Panel(3), "RGBA 32-bit");
    EXPECT_EQ(Panel(4), "Has AlphaChannel");
    EXPECT_EQ(form->ImageView1->BackgroundStyle(), TImageView::iebsChessboard);
    EXPECT_EQ(form->ImageView1->Background(), clBtnFace);
    EXPECT_TRUE(Entry(0)->HasAlphaChannel(false));
    EXPECT_EQ(form->ImageView1->IO()->Params().ICO_BitCount[0], 32);

    // The chessboard shows through the transparent pixels, not the white.
    TImageView* view = form->ImageView1;
    // At 400 percent each image pixel covers 4 x 4 screen pixels, so the points sampled below, at
    // pixel centres, stay clear of the neighbouring colours.
    view->SetZoom(400);
    const QImage shot = view->viewport()->grab().toImage();
    const QPoint hole = view->ImageToView(QPointF(5.5, 2.5)).toPoint();
    const QPoint red = view->ImageToView(QPointF(6.5, 2.5)).toPoint();
    EXPECT_NE(shot.pixelColor(hole), QColor(Qt::white));
    // The opaque neighbour comes out as pure red, which shows that the sampling hits the image and
    // that the hole was not just a point beside it.
    EXPECT_EQ(shot.pixelColor(red), QColor(Qt::red));
}

TEST_F(TCommandsTest, DepthsBelowThirtyTwoFlattenOntoWhiteAsASaveDoes)
{
    // Left half hidden (green underneath), right half opaque red.
    struct Case {
        const char* what;
        QAction* TForm1::*command;
        const char* color;
    };
    const Case cases[] = {
        {"24 bits", &TForm1::ConvertTo24Bit1, "RGB 24-bit"},
        {"8 bits", &TForm1::ConvertTo8Bit1, "RGB 8-bit"},
        {"4 bits", &TForm1::ConvertTo4Bit1, "RGB 4-bit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each depth needs the 32-bit image untouched by the previous case, alone in the list as
        // row 0.
        NewForm();
        auto image = Solid(8, 4, kRed);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                // Green under the hidden half makes a mistake visible. Dropping the alpha without
                // blending would turn pixel (1, 1) green, while flattening onto white gives white.
                image->SetPixels_ie24RGB(x, y, kGreen);
                image->SetAlpha(x, y, 0);
            }
        AddRow(std::move(image), 32);
        Select(0);
        (form.get()->*c.command)->trigger();
        EXPECT_FALSE(View()->HasAlphaChannel(false));
        EXPECT_FALSE(Entry(0)->HasAlphaChannel(false));
        EXPECT_EQ(View()->Pixels(1, 1), kWhite);
        EXPECT_EQ(View()->Pixels(6, 2), kRed);
        EXPECT_EQ(Row(0, 3), c.color);
        EXPECT_EQ(Panel(4), "No AlphaChannel");
    }
}

TEST_F(TCommandsTest, WithoutASelectedRowNoCommandDoesAnything)
{
    AddRow(Photo(), 24);
    // The view shows the image, as after an open, but no row is selected.
    View()->Assign(*Entry(0));
    // The bitmap was written directly, behind the view's back, so the view is told to refresh.
    form->ImageView1->Update();
    for (QAction* command : {form->ConvertTo32Bit1, form->ConvertTo24Bit1, form->ConvertTo8Bit1,
                             form->ConvertTo4Bit1, form->Crop1, form->Remove1})
        command->trigger();
    // A command that stopped halfway would betray itself here: no snapshot was taken, no item was
    // added and no message was shown.
    EXPECT_EQ(Proc()->UndoCount(), 0);
    EXPECT_TRUE(UndoItems().isEmpty());
    EXPECT_TRUE(dialogs.Messages.empty());
    EXPECT_EQ(form->FIEImageListEx->ImageCount(), 1);
    EXPECT_EQ(Row(0, 3), "RGB 24-bit");
    EXPECT_GT(CountColours(*View()), 256u);
}

// Icon lists are not limited to 32 entries: row 40's depth reaches the
// record like row 0's.
TEST_F(TCommandsTest, RowsPastThirtyTwoConvertAndKeepTheirIconDepth)
{
    // Rows 0 to 40, so the last one lies well past index 31. Its number is 41, which is also what
    // its undo items must carry in their data.
    for (int i = 0; i < 41; ++i)
        AddRow(Photo(8, 8), 24, "/pictures/frame.ico");
    Select(40);
    form->ConvertTo8Bit1->trigger();
    form->ConvertTo32Bit1->trigger();
    EXPECT_TRUE(dialogs.Messages.empty());
    EXPECT_EQ(Row(40, 0), "41");
    EXPECT_EQ(Row(40, 3), "RGBA 32-bit");
    EXPECT_EQ(form->FIEImageListEx->BitDepth(40), 32);
    EXPECT_EQ(form->ImageView1->IO()->Params().ICO_BitCount[40], 32);
    ASSERT_EQ(UndoItems().size(), 2);
    EXPECT_EQ(UndoItems()[1]->data().toInt(), 41);
}

// ---------------------------------------------------------------- undo

TEST_F(TCommandsTest, AnUndoItemOfAnotherRowIsRefused)
{
    AddRow(Photo(), 24);
    AddRow(Photo(), 24, "/pictures/second.bmp");
    Select(0);
    form->ConvertTo8Bit1->trigger();
    Select(1);
    // A copy, since View returns the live bitmap and comparing that with itself would prove
    // nothing.
    const std::unique_ptr<TIEBitmap> before = std::make_unique<TIEBitmap>(*View());
    UndoItems()[0]->trigger();
    EXPECT_EQ(dialogs.Beeps, 1);
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Text,
              "The undo could not be done because the selected undo is for a different frame.");
    EXPECT_TRUE(SamePixels(*View(), *before));
    // A refused undo uses nothing up. Item and snapshot stay as they were, and the item's own row,
    // still at 8 bits, can be undone once it is selected again.
    EXPECT_EQ(UndoItems().size(), 1);
    EXPECT_EQ(Proc()->UndoCount(), 1);
    EXPECT_EQ(form->FIEImageListEx->BitDepth(0), 8);
}

TEST_F(TCommandsTest, AnItemRestoresItsOwnSnapshotAndTakesTheRowsLaterOnesAlong)
{
    // Row 1 to 8 bits (item A), row 2 to 8 bits (item B), row 1 to 4 bits
    // (item C). Choosing C gives row 1 its 8-bit image back and leaves A and
    // B; choosing A (C still there) gives row 1 its original back and takes
    // C along, since C changed what A restores; B, of row 2, stays.
    for (const bool chooseCFirst : {true, false}) {
        SCOPED_TRACE(chooseCFirst ? "C, then A" : "A at once");
        NewForm();
        AddRow(Photo(), 24);
        AddRow(Photo(32, 16), 24, "/pictures/second.bmp");
        // This and the 8-bit image below are copies taken before the next conversion, because the
        // commands change the entry's image afterwards.
        const TIEBitmap original(*Entry(0));
        Select(0);
        form->ConvertTo8Bit1->trigger();
        const TIEBitmap eightBit(*Entry(0));
        Select(1);
        form->ConvertTo8Bit1->trigger();
        Select(0);
        form->ConvertTo4Bit1->trigger();
        ASSERT_EQ(UndoItems().size(), 3);
        // The actions are fetched by position while all three exist. Positions shift as items are
        // removed, but the pointers still tell which items are left.
        QAction* a = UndoItems()[0];
        QAction* b = UndoItems()[1];
        QAction* c = UndoItems()[2];
        ASSERT_EQ(S(c->text()), "Converting To 4-Bit 1");

        if (chooseCFirst) {
            c->trigger();
            EXPECT_TRUE(SamePixels(*View(), eightBit));
            EXPECT_TRUE(SamePixels(*Entry(0), eightBit));
            EXPECT_EQ(UndoItems(), (QList<QAction*>{a, b}));
            EXPECT_EQ(Proc()->UndoCount(), 2);
        }
        // In the first round C is already gone and this takes the count from 2 to 1. In the
        // second, C is still there and goes along with A, from 3 to 1. Both rounds must end in the
        // same state.
        a->trigger();
        EXPECT_TRUE(SamePixels(*View(), original));
        EXPECT_TRUE(SamePixels(*Entry(0), original));
        EXPECT_EQ(UndoItems(), (QList<QAction*>{b}));
        EXPECT_EQ(Proc()->UndoCount(), 1);
        // Undoing restores more than pixels: the row, the status bar and the entry's depth all
        // return to 24 bits, although the last conversion was to 4.
        EXPECT_EQ(Row(0, 3), "RGB 24-bit");
        EXPECT_EQ(Panel(2), "64 x 48 pixels");
        EXPECT_EQ(Panel(3), "RGB 24-bit");
        EXPECT_EQ(form->FIEImageListEx->BitDepth(0), 24);
        EXPECT_TRUE(form->Undo1->isEnabled());

        // B still undoes row 2.
        Select(1);
        b->trigger();
        // The second image has 32 x 16 = 512 pixels, all of different colours, so more than 256
        // can only mean that the 8-bit reduction was undone.
        EXPECT_GT(CountColours(*Entry(1)), 256u);
        EXPECT_TRUE(UndoItems().isEmpty());
        EXPECT_FALSE(form->Undo1->isEnabled());
        EXPECT_TRUE(dialogs.Messages.empty());
    }
}

TEST_F(TCommandsTest, ItemsGoWhenTheirSnapshotsGo)
{
    AddRow(Photo(), 24);
    Select(0);
    // Three conversions follow with room for two snapshots, so the one taken before the 8-bit
    // conversion is pushed out. If its item stayed, the menu would have three items for two
    // snapshots, and each would be paired with the wrong one.
    Proc()->SetUndoLimit(2);
    form->ConvertTo8Bit1->trigger();
    form->ConvertTo4Bit1->trigger();
    form->ConvertTo32Bit1->trigger();
    // The oldest snapshot was dropped beyond the limit, and its item with it.
    ASSERT_EQ(UndoItems().size(), 2);
    EXPECT_EQ(S(UndoItems()[0]->text()), "Converting To 4-Bit 1");

    // Open empties the store, and the menu with it.
    const std::string path = ::testing::TempDir() + "dapplemere-commands-open.bmp";
    {
        TImageIO io;
        io.IEBitmap()->Allocate(6, 4, ie24RGB, 0);
        ASSERT_TRUE(io.SaveToFile(path, -1));
    }
    // Stands in for the user in the file dialog: it picks the file written above and returns true,
    // as for a confirmed choice.
    dialogs.OnFileDialog = [&](TIEFileDialog& d) {
        d.SetFileName(path);
        return true;
    };
    form->Open2->click();
    EXPECT_EQ(Proc()->UndoCount(), 0);
    EXPECT_TRUE(UndoItems().isEmpty());
    std::remove(path.c_str());

    // A store emptied elsewhere (a capture) empties the menu by the time it
    // opens.
    Select(0);
    form->ConvertTo8Bit1->trigger();
    ASSERT_EQ(UndoItems().size(), 1);
    Proc()->ClearAllUndo();
    emit form->PopupMenuUndo1->aboutToShow();
    EXPECT_TRUE(UndoItems().isEmpty());

    // An image too small for a snapshot is converted without an item.
    NewForm();
    // One pixel wide is below what the undo store accepts, yet the conversion itself goes through.
    // An item added regardless would have no snapshot to restore.
    AddRow(Photo(1, 5), 24);
    Select(0);
    form->ConvertTo8Bit1->trigger();
    EXPECT_EQ(Row(0, 3), "RGB 8-bit");
    EXPECT_TRUE(UndoItems().isEmpty());
}

// ---------------------------------------------------------------- crop

TEST_F(TCommandsTest, CropOfSixFortyByFourEightyToAHundredByFifty)
{
    AddRow(Photo(640, 480), 24);
    Select(0);
    EXPECT_FALSE(form->Crop2->isEnabled());
    form->ImageView1->SetZoom(100);
    // Both ends belong to the selection: 109 - 10 + 1 = 100 pixels across and 69 - 20 + 1 = 50
    // down.
    Drag(10, 20, 109, 69);
    ASSERT_TRUE(form->ImageView1->Selected());
    EXPECT_TRUE(form->Crop1->isEnabled()) << "drawing a selection enables Crop";
    EXPECT_TRUE(form->Crop2->isEnabled());
    // Read before the crop, when the selection's top-left pixel is still at (10, 20). Afterwards
    // it must be found at (0, 0) of the entry.
    const TRGB corner = View()->Pixels(10, 20);
    const int itemsBefore = UndoItems().size();

    form->Crop2->click();
    EXPECT_EQ(View()->Width(), 100);
    EXPECT_EQ(View()->Height(), 50);
    EXPECT_EQ(Row(0, 2), "100 x 50 pixels");
    EXPECT_EQ(Panel(2), "100 x 50 pixels");
    EXPECT_EQ(form->FIEImageListEx->Dimensions(0), "100 pixels x 50 pixels");
    EXPECT_EQ(Entry(0)->Width(), 100);
    EXPECT_EQ(Entry(0)->Pixels(0, 0), corner);
    EXPECT_EQ(S(form->Undo2->toolTip()), "Crop 1");
    ASSERT_EQ(UndoItems().size(), itemsBefore + 1);
    EXPECT_EQ(S(UndoItems().back()->text()), "Crop 1");
    EXPECT_EQ(UndoItems().back()->data().toInt(), 1);
    EXPECT_EQ(Proc()->UndoCaptions(0), "Crop 0");
    // The selection goes with the area it was drawn on, and Crop is disabled with it until a new
    // one is drawn.
    EXPECT_FALSE(form->ImageView1->Selected());
    EXPECT_FALSE(form->Crop1->isEnabled());
    EXPECT_FALSE(form->Crop2->isEnabled());
    EXPECT_TRUE(form->Undo2->isEnabled());
    EXPECT_EQ(Row(0, 3), "RGB 24-bit") << "the colours are the crop's business no more";

    // Its item brings the whole image back.
    UndoItems().back()->trigger();
    // Undoing a crop changes the size back as well as the pixels, so the row and the status bar
    // have to be written again.
    EXPECT_EQ(Entry(0)->Width(), 640);
    EXPECT_EQ(Row(0, 2), "640 x 480 pixels");
    EXPECT_EQ(Panel(2), "640 x 480 pixels");
}

// ---------------------------------------------------------------- remove and clear

TEST_F(TCommandsTest, RemoveOfRowTwoOfThree)
{
    AddRow(Photo(), 24, "/pictures/a.bmp");
    AddRow(Photo(), 24, "/pictures/b.bmp");
    AddRow(Photo(), 24, "/pictures/c.bmp");
    Select(1);
    // Gives the removal an undo item to clean up. Items refer to rows by number, and once row 2 is
    // gone that number would no longer lead to the right frame.
    form->ConvertTo8Bit1->trigger();
    ASSERT_EQ(UndoItems().size(), 1);

    form->Remove2->click();
    ASSERT_EQ(form->ListView1->topLevelItemCount(), 2);
    EXPECT_EQ(Row(0, 0), "1");
    // The remaining rows keep the numbers they were given, so the row at index 1 still reads 3. A
    // row's frame is found by its position, not by the number shown.
    EXPECT_EQ(Row(1, 0), "3");
    ASSERT_EQ(form->FIEImageListEx->ImageCount(), 2);
    EXPECT_EQ(form->FIEImageListEx->Filename(0), "/pictures/a.bmp");
    EXPECT_EQ(form->FIEImageListEx->Filename(1), "/pictures/c.bmp");
    // No neighbour is selected in place of the removed row. The view is therefore empty, and the
    // second Remove below finds nothing to act on.
    EXPECT_TRUE(form->ListView1->selectedItems().isEmpty());
    EXPECT_TRUE(View()->IsEmpty());
    EXPECT_EQ(S(form->windowTitle()), "Change Bitdepths With A IEImageListEx Memory List");
    EXPECT_TRUE(form->FFilePath.empty());
    EXPECT_TRUE(form->ImageView1->IO()->Params().Filename.empty());
    EXPECT_EQ(Proc()->UndoCount(), 0);
    EXPECT_TRUE(UndoItems().isEmpty());
    EXPECT_FALSE(form->Undo1->isEnabled());
    for (int i = 0; i < form->StatusBar1->PanelCount(); ++i)
        EXPECT_EQ(Panel(i), "") << i;
    // A second Remove has no row to take.
    form->Remove1->trigger();
    EXPECT_EQ(form->FIEImageListEx->ImageCount(), 2);
}

TEST_F(TCommandsTest, ClearAsksAlsoOnAnEmptyListAndNoKeepsEverything)
{
    // The list is still empty at this point, and the question must come all the same, unlike with
    // the capture commands.
    dialogs.Answers = {mrYes};
    form->Clear2->click();
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Text, "Clear the existing frames?");
    EXPECT_EQ(dialogs.Messages[0].Type, mtConfirmation);
    EXPECT_TRUE(dialogs.Messages[0].Buttons.Contains(mbYes));
    EXPECT_TRUE(dialogs.Messages[0].Buttons.Contains(mbNo));
    // Nothing left to save or clear.
    EXPECT_FALSE(form->SaveAs2->isEnabled());
    EXPECT_FALSE(form->Clear2->isEnabled());

    // A new row gives them something to work on again.
    AddRow(Photo(), 24);
    // AddRow goes straight to the list and the tree without running a command of the window, so
    // the buttons have to follow the contents themselves.
    EXPECT_TRUE(form->SaveAs2->isEnabled());
    EXPECT_TRUE(form->Clear2->isEnabled());
    Select(0);
    form->ConvertTo8Bit1->trigger();

    dialogs.Answers = {mrNo};
    form->Clear2->click();
    EXPECT_EQ(form->FIEImageListEx->ImageCount(), 1);
    EXPECT_EQ(form->ListView1->topLevelItemCount(), 1);
    // The conversion above was made so that there is undo state to lose: answering No must keep
    // the snapshot along with the frame, and answering Yes must drop both.
    EXPECT_EQ(Proc()->UndoCount(), 1);
    EXPECT_FALSE(View()->IsEmpty());

    dialogs.Answers = {mrYes};
    form->Clear2->click();
    EXPECT_EQ(form->FIEImageListEx->ImageCount(), 0);
    EXPECT_EQ(form->ListView1->topLevelItemCount(), 0);
    EXPECT_TRUE(View()->IsEmpty());
    EXPECT_EQ(Proc()->UndoCount(), 0);
    EXPECT_TRUE(UndoItems().isEmpty());
    EXPECT_FALSE(form->Colors2->isEnabled());
    EXPECT_FALSE(form->Remove2->isEnabled());
    EXPECT_FALSE(form->Undo2->isEnabled());
    EXPECT_FALSE(form->Undo1->isEnabled());
    EXPECT_EQ(S(form->windowTitle()), "Change Bitdepths With A IEImageListEx Memory List");
    EXPECT_EQ(Panel(3), "");
}

// ---------------------------------------------------------------- view options

TEST_F(TCommandsTest, TrackBarZoomsAndFitTakesTheZoomControlsAway)
{
    TScopedLocale english(QLocale(QLocale::English, QLocale::UnitedStates));
    AddRow(Photo(), 24);
    Select(0);
    // The second position is above 999, so its label needs the thousands separator of the English
    // locale set above: 1500 is shown as "1,500%".
    for (const auto& [position, label] : {std::pair(250, "250%"), std::pair(1500, "1,500%")}) {
        form->TrackBar1->setValue(position);
        EXPECT_EQ(form->ImageView1->Zoom(), position);
        EXPECT_EQ(S(form->LabelZoom1->text()), label);
    }
    form->Fit2->setChecked(true);
    EXPECT_FALSE(form->TrackBar1->isEnabled());
    EXPECT_FALSE(form->Label1->isEnabled());
    EXPECT_FALSE(form->LabelZoom1->isEnabled());
    // The fitted zoom depends on the size of the view, so the test asks only that the 1500 set
    // before is gone.
    EXPECT_NE(form->ImageView1->Zoom(), 1500) << "fitted";
    form->Fit2->setChecked(false);
    // Turning Fit off goes to 100 percent and does not bring back the 1500 from before.
    EXPECT_EQ(form->ImageView1->Zoom(), 100);
    EXPECT_TRUE(form->TrackBar1->isEnabled());
}

TEST_F(TCommandsTest, TheEndOfATransitionChoosesTheBackgroundByTheEntrysAlpha)
{
    auto withAlpha = Solid(4, 4, kRed);
    // A single transparent pixel of the sixteen is enough for the chessboard.
    withAlpha->SetAlpha(0, 0, 0);
    AddRow(std::move(withAlpha), 32);
    AddRow(Solid(4, 4, kRed), 24);
    Select(0);
    // The handler is called directly, without running a transition; it decides by the selected
    // row's entry.
    form->ImageView1TransitionStop();
    EXPECT_EQ(form->ImageView1->BackgroundStyle(), TImageView::iebsChessboard);
    EXPECT_EQ(form->ImageView1->Background(), clBtnFace);
    Select(1);
    form->ImageView1TransitionStop();
    EXPECT_EQ(form->ImageView1->BackgroundStyle(), TImageView::iebsSolid);
    EXPECT_EQ(form->ImageView1->Background(), clWindow);
    // Without a row nothing changes.
    form->ListView1->clearSelection();
    form->ImageView1->SetBackground(clRed);
    form->ImageView1TransitionStop();
    // Red is neither of the two backgrounds the handler chose above, so finding it again shows
    // that the handler left the view alone.
    EXPECT_EQ(form->ImageView1->Background(), clRed);
}

} // namespace
