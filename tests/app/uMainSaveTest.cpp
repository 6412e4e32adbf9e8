// Save As and the file dialogs' information lines, on Qt's offscreen
// platform with the dialogs answered by the test: what is written for one
// image and for a list of images, what a failed save leaves, the seven lines
// the open and save dialogs show for the selected file, and the extension
// the save dialog gives a typed name when the file type changes.

#include "FormInFolderTest.h"
#include "codecs/ico/IcoImages.h"
#include "imaging/TIEBitmap.h"
#include "io/IEDetect.h"
#include "io/TImageIO.h"
#include "widgets/TImageView.h"
#include "widgets/TStatusBar.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Qt text becomes UTF-8 here, so that the checks can compare it with paths and literals and print
// both sides readably when they differ.
std::string S(const QString& s)
{
    return s.toStdString();
}

// Thousands of colours: a conversion to 8 bits has to choose.
void PaintPhoto(TIEBitmap& b, int w, int h)
{
    // The loop writes by coordinate, so the storage of w x h pixels has to be there first.
    b.Allocate(w, h, ie24RGB);
    // The casts keep the low eight bits: red repeats after 64 columns (x = 63 gives 252, x = 64
    // gives 0), while green reaches 255 at y = 51 and goes on at 4. Blue depends on both
    // coordinates; pixel (3, 2) is 12, 10, 6.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b.SetPixels_ie24RGB(x, y, CreateRGB(std::uint8_t(x * 4), std::uint8_t(y * 5), std::uint8_t((x * y) & 255)));
}

// Compares colours and not storage: both sides are read as TRGB, so bitmaps kept in different
// pixel formats can still be equal. Alpha takes no part in the comparison.
bool SamePixels(const TIEBitmap& a, const TIEBitmap& b)
{
    // Checked first, so that the loop never asks the second bitmap for a pixel outside it.
    if (a.Width() != b.Width() || a.Height() != b.Height())
        return false;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x) {
            const TRGB p = a.Pixels(x, y), q = b.Pixels(x, y);
            if (p.r != q.r || p.g != q.g || p.b != q.b)
                return false;
        }
    return true;
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    // Binary mode writes the bytes as they are. The unnamed stream is closed at the end of this
    // statement, so callers can measure or open the file at once.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Adds to the form, folder and fake dialogs of the base class what a save test needs: files to
// read, the user's steps, and short readers for what the window shows. A typical test writes a
// source, opens it, may select and convert a row, saves, and reads the result back with a TImageIO
// of its own.
class TSaveTest : public TFormInFolderTest
{
protected:
    // A picture saved at Bits bits (8 x 3 unless said otherwise).
    std::string WriteImage(const std::string& name, int w, int h, int bps = 8, int spp = 3)
    {
        TImageIO io;
        PaintPhoto(*io.IEBitmap(), w, h);
        // The bitmap is painted at 24 bits whatever is asked for; these two fields choose the
        // depth of the file. 8 x 3 gives 24 bits, 1 x 1 a file of one bit per pixel.
        io.Params().BitsPerSample = bps;
        io.Params().SamplesPerPixel = spp;
        const std::string path = Path(name);
        // EXPECT and not ASSERT, because the fatal form returns without a value and so can't be
        // used in a function that returns one.
        EXPECT_TRUE(io.SaveToFile(path, -1)) << path;
        return path;
    }

    // An icon of Count images, 8 + i pixels square, at 4, 8, 24 and 32 bits
    // in turn.
    std::string WriteIcon(const std::string& name, int count)
    {
        // The entries of images hold plain pointers to the bitmaps and records. Each of those is
        // allocated on its own, so it keeps its address when the vectors grow, and both vectors
        // live until the icon has been written.
        std::vector<std::unique_ptr<TIEBitmap>> bitmaps;
        std::vector<std::unique_ptr<TIOParams>> records;
        std::vector<TIcoImage> images;
        for (int i = 0; i < count; ++i) {
            auto& b = bitmaps.emplace_back(std::make_unique<TIEBitmap>());
            PaintPhoto(*b, 8 + i, 8 + i);
            auto& p = records.emplace_back(std::make_unique<TIOParams>());
            // Bits per sample and samples per pixel; multiplied they give 4, 8, 24 and 32. Image 5
            // uses entry 5 % 4 = 1 and is therefore 13 x 13 pixels at 8 bits.
            static constexpr int kDepths[][2] = {{4, 1}, {8, 1}, {8, 3}, {8, 4}};
            p->BitsPerSample = kDepths[i % 4][0];
            p->SamplesPerPixel = kDepths[i % 4][1];
            images.push_back({b.get(), p.get()});
        }
        const std::string path = Path(name);
        EXPECT_TRUE(WriteIcoImages(path, images));
        return path;
    }

    void Open(const std::string& path)
    {
        // Installed before the click, since the dialog is answered while the click is handled. The
        // path is captured by value because the handler stays in place after this method returns.
        dialogs.OnFileDialog = [path](TIEFileDialog& d) {
            d.SetFileName(path);
            return true;
        };
        form->Open2->click();
        // The text after the check is evaluated only when the check fails, so front() is never
        // called on an empty list. A failure leaves this method but not the test that called it.
        ASSERT_TRUE(dialogs.Messages.empty()) << dialogs.Messages.front().Text;
    }

    void Select(int row)
    {
        // Setting the current item from code is not a mouse click, so the click handler is called
        // by hand afterwards, when the list already has its new current row.
        form->ListView1->setCurrentItem(form->ListView1->topLevelItem(row));
        form->ListView1Click();
    }

    // Clicks Save As and answers the save dialog with Path; what the dialog
    // was shown with is kept.
    void SaveAs(const std::string& path)
    {
        // The three proposed values are read before SetFileName, which would replace the name the
        // form put into the dialog.
        dialogs.OnFileDialog = [this, path](TIEFileDialog& d) {
            shownName = d.FileName();
            shownExtension = d.DefaultExtension();
            shownType = d.FileTypeIndex();
            d.SetFileName(path);
            return true;
        };
        form->SaveAs2->click();
    }

    // Shows Dialog as the Qt dialogs do (its session attached, then the
    // execute event), selects Name in it and answers the seven lines it
    // shows once the file has been read.
    std::vector<std::string> InformationOf(TIEFileDialog& dialog, const std::string& name,
                                           TFakeFileDialogSession& session)
    {
        // The session belongs to the caller and outlives this method, which is why a test can
        // still look at its groups and texts after EndSession.
        dialog.BeginSession(&session);
        dialog.OnExecute(&dialog);
        // The event passes only the dialog, so the selection has to be in the session before the
        // event is raised.
        session.Selected = name;
        dialog.OnSelectionChange(&dialog);
        // Every readable file has a size; the read may end on a worker.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !session.Texts[6].empty(); }, 10000)) << name;
        // Detached only after the wait, because the texts arrive through the session.
        dialog.EndSession();
        // Text ids count from 1 and the vector from 0: the file size, text 6, is lines[5] for the
        // caller.
        std::vector<std::string> lines;
        for (int id = 1; id <= 7; ++id)
            lines.push_back(session.Texts[id]);
        return lines;
    }

    // Column 1 is the file name column. The row must exist, as topLevelItem answers null for any
    // other index.
    std::string Row(int row) const { return S(form->ListView1->topLevelItem(row)->text(1)); }
    std::string Caption() const { return S(form->windowTitle()); }
    std::string Panel(int i) const { return form->StatusBar1->PanelText(i); }

    // What the latest SaveAs call found in the dialog before answering it.
    std::string shownName, shownExtension;
    int shownType = 0;
};

// The opened or saved path follows the dash. Before the first file the title stops short of it.
const std::string kCaption = "Change Bitdepths With A IEImageListEx Memory List - ";

// --- the information lines --------------------------------------------------

TEST_F(TSaveTest, BothDialogsShowTheSevenLinesOfTheSelectedFile)
{
    const std::string bmp = WriteImage("photo.bmp", 640, 480);
    // A row is 640 x 3 = 1920 bytes and needs no padding; 480 rows make 921,600 and the headers
    // add 54. Both that file size and the bare pixels come to 900 whole Kb.
    ASSERT_EQ(fs::file_size(bmp), 921654u);
    // One pixel of one bit still fills a row of 4 bytes, the memory size expected below.
    const std::string oneBit = WriteImage("dot.bmp", 1, 1, 1, 1);
    const std::string small = Path("small.dat"), kilo = Path("kilo.dat");
    // These two files lie on either side of the change of unit: 1023 is still shown in bytes, 1024
    // as 1 Kb. They hold no picture, so only the file size is checked.
    WriteBytes(small, std::string(1023, 'x'));
    WriteBytes(kilo, std::string(1024, 'x'));
    // A header of 40,000 x 26,000 pixels: 3,120,000,000 bytes as a bitmap,
    // more than 32 bits hold; the pixels themselves are not there.
    const std::string huge = Path("huge.bmp");
    {
        // Numbers are stored low byte first: 0x40, 0x9C is 0x9C40. The array's remaining bytes are
        // zero. A row takes 120,000 bytes, and 26,000 of them divided by 1024 are exactly
        // 3,046,875 Kb.
        const std::uint8_t header[54] = {'B', 'M', 54, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,
                                         40, 0, 0, 0,              // info header size
                                         0x40, 0x9C, 0, 0,         // width 40,000
                                         0x90, 0x65, 0, 0,         // height 26,000
                                         1, 0, 24, 0};             // planes, bits
        // The length is given because the header contains zero bytes, at which a plain C string
        // would end.
        WriteBytes(huge, std::string(reinterpret_cast<const char*>(header), sizeof header));
    }
    // A 3 GiB file that takes no room: a one-pixel bitmap, then a hole.
    const std::string sparse = WriteImage("sparse.bmp", 1, 1);
    // The 3 is widened before the shift, since 3 x 2^30 doesn't fit a 32-bit int. In Kb it is 3 x
    // 2^20 = 3,145,728, while the memory size stays that of the single pixel.
    fs::resize_file(sparse, std::uintmax_t(3) << 30);

    struct TCase {
        std::string name;
        TIEFileDialog* dialog;
        std::vector<std::string> expected; // an empty text is not checked
    };
    const TCase cases[] = {
        {bmp,
         &form->FileOpenDialog1,
         {"1", "RGB 24-Bit", "640 pixels x 480 pixels", "300 x 300", "Windows Bitmap (BMP v3)", "900 Kb", "900 Kb"}},
        {bmp, &form->FileSaveDialog1, {"1", "RGB 24-Bit", "640 pixels x 480 pixels", "", "", "900 Kb", "900 Kb"}},
        {oneBit, &form->FileOpenDialog1, {"1", "RGB 1-Bit", "1 pixels x 1 pixels", "", "", "", "4 bytes"}},
        {small, &form->FileSaveDialog1, {"", "", "", "", "", "1023 bytes", ""}},
        {kilo, &form->FileOpenDialog1, {"", "", "", "", "", "1 Kb", ""}},
        {huge, &form->FileOpenDialog1, {"1", "", "40,000 pixels x 26,000 pixels", "", "", "", "3046875 Kb"}},
        {sparse, &form->FileSaveDialog1, {"1", "", "1 pixels x 1 pixels", "", "", "3145728 Kb", "4 bytes"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case. InformationOf waits for text 6 to be filled, and a text
        // left from the case before would end that wait at once.
        TFakeFileDialogSession session;
        const std::vector<std::string> lines = InformationOf(*c.dialog, c.name, session);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            if (!c.expected[i].empty()) {
                EXPECT_EQ(lines[i], c.expected[i]) << "line " << i + 1;
            }
        }

        // The lines are groups with one text each, in the table's order.
        ASSERT_EQ(session.Groups.size(), 7u);
        const char* labels[] = {"Frames", "BitDepth", "Dimensions", "DPI", "File Type", "File Size", "Memory Size"};
        // Group ids go up by 100 and text ids by 1: DPI, at i = 3, is group 1500 holding text 4.
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(session.Groups[std::size_t(i)].Id, 1200 + 100 * i);
            EXPECT_EQ(session.Groups[std::size_t(i)].Label, labels[i]);
            EXPECT_EQ(session.Groups[std::size_t(i)].Texts, std::vector<int>{i + 1});
        }
    }
}

TEST_F(TSaveTest, AFolderOrAMissingFileKeepsTheLinesAndADialogWithoutRoomGetsNone)
{
    const std::string bmp = WriteImage("photo.bmp", 64, 48);
    TFakeFileDialogSession session;
    TIEFileDialog& dialog = form->FileOpenDialog1;
    const std::vector<std::string> first = InformationOf(dialog, bmp, session);
    // The same session is attached again without the execute event, so the texts of the bitmap are
    // still there to be kept or lost.
    dialog.BeginSession(&session);
    for (const std::string& other : {dir, Path("gone.bmp")}) {
        session.Selected = other;
        dialog.OnSelectionChange(&dialog);
        // Nothing is supposed to happen here, so there is no condition to wait for. The fixed time
        // lets a read that was started by mistake show its result.
        QTest::qWait(100);
        EXPECT_EQ(session.Texts[6], first[5]) << other;
        EXPECT_EQ(session.Texts[3], "64 pixels x 48 pixels") << other;
    }
    dialog.EndSession();

    // A session of its own, so that its groups and texts are empty to begin with.
    TFakeFileDialogSession plain;
    plain.Customizable = false;
    dialog.BeginSession(&plain);
    dialog.OnExecute(&dialog);
    plain.Selected = bmp;
    dialog.OnSelectionChange(&dialog);
    dialog.EndSession();
    EXPECT_TRUE(plain.Groups.empty());
    EXPECT_TRUE(plain.Texts.empty());
}

TEST_F(TSaveTest, ChoosingAFileTypeGivesTheTypedNameItsExtension)
{
    struct TCase {
        std::string typed;
        int type;
        std::string expected;
    };
    // Types count from 1: 7 is png, 8 is ico, 9 is bmp. Type 20 is past the last of the 19 and
    // only takes the old extension off. A typed folder is dropped, an empty name stays empty, and
    // the leading dot of .hidden doesn't start an extension.
    const TCase cases[] = {
        {"photo.jpg", 7, "photo.png"},
        {"photo", 7, "photo.png"},
        {"", 7, ""},
        {"/elsewhere/photo.jpg", 9, "photo.bmp"},
        {"photo.jpg", 20, "photo"},
        {".hidden", 8, ".hidden.ico"},
    };
    TIEFileDialog& dialog = form->FileSaveDialog1;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.typed + " to type " + std::to_string(c.type));
        TFakeFileDialogSession session;
        // Both are set before the type change is raised, as they stand for what the user has typed
        // and chosen by then.
        session.NameBox = c.typed;
        session.TypeIndex = c.type;
        dialog.BeginSession(&session);
        dialog.OnTypeChange(&dialog);
        dialog.EndSession();
        EXPECT_EQ(session.NameBox, c.expected);
    }
}

// --- Save As ----------------------------------------------------------------

TEST_F(TSaveTest, OneImageIsWrittenAtTheDepthOfTheViewsRecord)
{
    const std::string source = WriteImage("photo.bmp", 64, 48);
    Open(source);
    Select(0);
    // The picture itself loses colours here, so the comparison further down is made with the
    // converted view and not with the source.
    form->ConvertTo4Bit1Click();
    const std::string out = Path("out.bmp");
    SaveAs(out);

    EXPECT_EQ(shownName, "photo.bmp");
    EXPECT_EQ(shownExtension, "bmp");
    // Type 8 is the icon type, although the proposed name ends in bmp. The file written below is a
    // BMP all the same: the typed extension decides.
    EXPECT_EQ(shownType, 8);
    ASSERT_TRUE(dialogs.Messages.empty()) << dialogs.Messages.front().Text;
    TImageIO back;
    // The header is read on its own first, so the depth checked next is the one stored in the
    // file.
    ASSERT_TRUE(back.ParamsFromFile(out, false));
    EXPECT_EQ(back.Params().FileType, ioBMP);
    // The product is the depth per pixel, however it is divided into bits and samples.
    EXPECT_EQ(back.Params().BitsPerSample * back.Params().SamplesPerPixel, 4);
    ASSERT_TRUE(back.LoadFromFile(out, false));
    EXPECT_TRUE(SamePixels(*back.IEBitmap(), *form->ImageView1->IEBitmap()));

    EXPECT_EQ(Caption(), kCaption + out);
    // The panel shows the name without its folder, unlike the caption and the row.
    EXPECT_EQ(Panel(1), "out.bmp");
    EXPECT_EQ(Row(0), out);
    EXPECT_EQ(form->FFilePath, out);
    // The list keeps the name it was read from.
    EXPECT_EQ(form->FIEImageListEx->Filename(0), source);
}

TEST_F(TSaveTest, RightAfterAnOpenTheFileIsWrittenAndNoRowChanges)
{
    const std::string source = WriteImage("photo.bmp", 32, 16);
    Open(source);
    // With no row selected there is none to rename, which is why row 0 still shows the source
    // after each save below.
    ASSERT_TRUE(form->ListView1->selectedItems().isEmpty());
    // The icon type is the one the dialog offers first.
    for (const char* name : {"copy.png", "copy.ico", "copy.tif"}) {
        SCOPED_TRACE(name);
        const std::string out = Path(name);
        SaveAs(out);
        ASSERT_TRUE(dialogs.Messages.empty()) << dialogs.Messages.front().Text;
        TImageIO back;
        ASSERT_TRUE(back.LoadFromFile(out, false));
        EXPECT_TRUE(SamePixels(*back.IEBitmap(), *form->ImageView1->IEBitmap()));
        EXPECT_EQ(Row(0), source);
        EXPECT_EQ(Caption(), kCaption + out);
    }
}

TEST_F(TSaveTest, EveryRowGoesIntoOneIconFileEvenPastThirtyTwo)
{
    // Forty images, from 8 to 47 pixels square, with each of the four depths occurring ten times.
    const std::string source = WriteIcon("many.ico", 40);
    Open(source);
    ASSERT_EQ(form->ListView1->topLevelItemCount(), 40);
    const std::string out = Path("all.ico");
    SaveAs(out);
    ASSERT_TRUE(dialogs.Messages.empty()) << dialogs.Messages.front().Text;

    // Fatal, because the loop below reads each of the forty images by its index.
    ASSERT_EQ(IEGetFileFramesCount(out), 40);
    TImageIO original, written;
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        // The index picks the image that the next LoadFromFile reads, so it is set before the load
        // on both sides.
        original.Params().SetImageIndex(i);
        written.Params().SetImageIndex(i);
        ASSERT_TRUE(original.LoadFromFile(source, false));
        ASSERT_TRUE(written.LoadFromFile(out, false));
        // Each at its own size and at the depth it was read with.
        EXPECT_EQ(written.IEBitmap()->Width(), 8 + i);
        EXPECT_EQ(written.Params().BitsPerSample * written.Params().SamplesPerPixel,
                  original.Params().BitsPerSample * original.Params().SamplesPerPixel);
        EXPECT_TRUE(SamePixels(*written.IEBitmap(), *original.IEBitmap()));
        EXPECT_EQ(Row(i), out);
    }
    EXPECT_EQ(Caption(), kCaption + out);
    EXPECT_EQ(form->FIEImageListEx->Filename(0), source);
}

// A row converted by a colour command goes into the icon at the depth the
// row now shows, not the one it was read with.
TEST_F(TSaveTest, ConvertedRowsGoIntoTheIconAtTheirNewDepth)
{
    Open(WriteIcon("three.ico", 3)); // read at 4, 8 and 24 bits
    Select(0);
    // trigger() does nothing on a disabled action, so going through the action also checks that
    // the command is available for the selected row.
    form->ConvertTo32Bit1->trigger();
    Select(2);
    form->ConvertTo4Bit1->trigger();
    ASSERT_TRUE(dialogs.Messages.empty()) << dialogs.Messages.front().Text;
    const std::string out = Path("converted.ico");
    SaveAs(out);
    ASSERT_TRUE(dialogs.Messages.empty()) << dialogs.Messages.front().Text;

    // Rows 0 and 2 have the converted depths. Row 1 was left alone and keeps the 8 bits it was
    // read at.
    const int want[] = {32, 8, 4};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        TImageIO written;
        written.Params().SetImageIndex(i);
        ASSERT_TRUE(written.LoadFromFile(out, false));
        EXPECT_EQ(written.Params().BitsPerSample * written.Params().SamplesPerPixel, want[i]);
        // Compared with the list's image, since the view shows one row at a time.
        EXPECT_TRUE(SamePixels(*written.IEBitmap(), *form->FIEImageListEx->Image(i)));
    }
}

TEST_F(TSaveTest, SeveralRowsUnderAnotherNameWriteTheImageInTheView)
{
    Open(WriteIcon("three.ico", 3));
    const std::string out = Path("all.png");
    SaveAs(out);
    ASSERT_TRUE(dialogs.Messages.empty()) << dialogs.Messages.front().Text;
    TImageIO back;
    ASSERT_TRUE(back.LoadFromFile(out, false));
    EXPECT_EQ(back.Params().FileType, ioPNG);
    // The last row is the selected one, and the one in the view.
    EXPECT_TRUE(SamePixels(*back.IEBitmap(), *form->ImageView1->IEBitmap()));
    // The third image is 8 + 2 = 10 pixels wide, which shows that it was the last row that got
    // written.
    EXPECT_EQ(back.IEBitmap()->Width(), 10);
    EXPECT_EQ(Row(2), out);
    EXPECT_EQ(Row(1), Path("three.ico"));
    EXPECT_EQ(Caption(), kCaption + out);
}

TEST_F(TSaveTest, AnEmptyImageIsRefusedFromTheButtonAndTheMenu)
{
    for (const bool menu : {false, true}) {
        SCOPED_TRACE(menu ? "menu" : "button");
        // Emptied for each way in, so that the count of one below belongs to this attempt alone.
        dialogs.Messages.clear();
        if (menu)
            form->SaveAs1->trigger();
        else
            form->SaveAs2->click();
        ASSERT_EQ(dialogs.Messages.size(), 1u);
        EXPECT_EQ(dialogs.Messages[0].Text, "The image is empty.  A empty image can not be saved to a file.");
        // The refusal comes before the dialog: the user isn't asked for a name that can't be used.
        EXPECT_EQ(dialogs.FileDialogs, 0);
    }
    // The menu saves as the button does.
    dialogs.Messages.clear();
    Open(WriteImage("photo.bmp", 16, 16));
    const std::string out = Path("menu.tga");
    // Set by hand, because SaveAs of this fixture clicks the button and here the menu item has to
    // be used.
    dialogs.OnFileDialog = [out](TIEFileDialog& d) {
        d.SetFileName(out);
        return true;
    };
    form->SaveAs1->trigger();
    EXPECT_EQ(IEGetFileFramesCount(out), 1);
    EXPECT_EQ(Caption(), kCaption + out);
}

TEST_F(TSaveTest, AFailedSaveSaysSoAndChangesNothing)
{
    const std::string readOnly = Path("locked");
    fs::create_directory(readOnly);
    // Without the write permission no file can be created inside, while the execute permission
    // still lets the check for a leftover file look into the folder.
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    // An ordinary file used as if it were a folder: a path below it can't be created, whatever the
    // user's rights.
    const std::string file = WriteImage("file.bmp", 4, 4);
    // Root writes into a read-only folder all the same.
    const bool lockedHolds = ::access(readOnly.c_str(), W_OK) != 0;

    struct TCase {
        const char* what;
        bool icon; // two rows, written as one icon
        std::string target;
        bool run;
    };
    const TCase cases[] = {
        {"read-only folder", false, readOnly + "/out.bmp", lockedHolds},
        {"read-only folder, icon", true, readOnly + "/all.ico", lockedHolds},
        {"folder that is a file", false, file + "/out.bmp", true},
        {"folder that is a file, icon", true, file + "/all.ico", true},
        {"format without a writer", false, Path("out.cur"), true},
    };
    for (const TCase& c : cases) {
        if (!c.run)
            continue;
        SCOPED_TRACE(c.what);
        const std::string source = c.icon ? WriteIcon("two.ico", 2) : WriteImage("photo.bmp", 16, 16);
        Open(source);
        // The last row: row 0 for the single image, row 1 for the icon.
        Select(form->ListView1->topLevelItemCount() - 1);
        // Taken after the open and the selection, which change these texts themselves, and just
        // before the save that must leave them alone.
        const std::string caption = Caption(), panel0 = Panel(0), panel1 = Panel(1), path = form->FFilePath;
        dialogs.Beeps = 0;
        SaveAs(c.target);

        ASSERT_EQ(dialogs.Messages.size(), 1u);
        EXPECT_EQ(dialogs.Messages[0].Text, "The image could not be saved to " + c.target + ".");
        EXPECT_EQ(dialogs.Beeps, 1);
        // For a path below an ordinary file exists() answers false and doesn't throw.
        EXPECT_FALSE(fs::exists(c.target));
        EXPECT_EQ(Caption(), caption);
        EXPECT_EQ(Panel(0), panel0);
        EXPECT_EQ(Panel(1), panel1);
        EXPECT_EQ(form->FFilePath, path);
        for (int i = 0; i < form->ListView1->topLevelItemCount(); ++i)
            EXPECT_EQ(Row(i), source);
        // The next round begins with Open, which fails when a message is still waiting.
        dialogs.Messages.clear();
    }
}

TEST_F(TSaveTest, ConvertedTo8BitsTheSavedFilesHoldPalettesOfTheConvertedPixels)
{
    const std::string source = WriteImage("photo.bmp", 64, 48);
    Open(source);
    Select(0);
    form->ConvertTo8Bit1Click();
    // A copy, because the files opened in the loop replace the picture in the view.
    TIEBitmap converted(*form->ImageView1->IEBitmap());

    for (const char* name : {"eight.bmp", "eight.png", "eight.tif", "eight.tiff"}) {
        SCOPED_TRACE(name);
        // From the second round on, the picture saved is the one just read back: eight.png is made
        // from the opened eight.bmp. A loss in one format would therefore show in the later ones
        // too.
        SaveAs(Path(name));
        ASSERT_TRUE(dialogs.Messages.empty()) << dialogs.Messages.front().Text;
        TImageIO header;
        ASSERT_TRUE(header.ParamsFromFile(Path(name), false));
        EXPECT_EQ(header.Params().BitsPerSample, 8);
        // One sample of 8 bits is a palette index; a true colour file would have three.
        EXPECT_EQ(header.Params().SamplesPerPixel, 1);

        // Opened again as a user would.
        Open(Path(name));
        Select(0);
        EXPECT_EQ(Row(0), Path(name));
        EXPECT_EQ(form->FIEImageListEx->BitDepth(0), 8);
        EXPECT_TRUE(SamePixels(*form->ImageView1->IEBitmap(), converted));
    }
}

} // namespace
