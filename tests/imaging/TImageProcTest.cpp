// The processing object's frame (binding, buffer check, format check,
// automatic undo, progress, update) and its colour reductions.
#include "imaging/TImageProc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/IEErrors.h"
#include "imaging/IEWriterHelpers.h"
#include "platform/TBitmap.h"

namespace {

// A view as the processing object sees it, counting what it is told.
class TFakeView : public TIEProcView {
public:
    // The view owns its buffer by value, and the processing object is handed the address of this
    // member, so in each test the view is declared first and outlives the object bound to it.
    TIEBitmap bmp;
    // Repaints and image changes are counted separately, because the tests care how many times a
    // command asks for a repaint and at which moment.
    int updates = 0, changes = 0;
    std::vector<std::pair<int, int>> progress; // task, percent

    TIEBitmap* ProcBitmap() override { return &bmp; }
    void ProcUpdate() override { ++updates; }
    void ProcImageChanged() override { ++changes; }
    // No mask means no selection, so the colour reductions tested through this view work on the
    // whole image.
    TIEMask* ProcSelectionMask() override { return nullptr; }
    // A colour that the frame test can recognise when it asks the processing object for its
    // background, which shows that the answer came from the view.
    TColor ProcBackground() override { return clRed; }
    void ProcProgress(int task, int percent) override { progress.emplace_back(task, percent); }
};

// Packs the channels into one integer, red highest, so that colours can be ordered and kept in a
// std::set; (1, 2, 3) becomes 0x010203. Distinct colours give distinct keys.
std::uint32_t Key(TRGB c) { return std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | c.b; }

// Counts colours as they are seen, through Pixels, so a palette image is measured by its palette
// colours and not by its indices.
std::set<std::uint32_t> Colours(const TIEBitmap& b)
{
    std::set<std::uint32_t> out;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            out.insert(Key(b.Pixels(x, y)));
    return out;
}

// Smooth gradients with texture: a few thousand distinct colours.
void PhotoLike(TIEBitmap& b, int w = 64, int h = 48)
{
    // A fatal assertion inside a void helper leaves only the helper. The calling test goes on,
    // with a buffer that was not filled.
    ASSERT_TRUE(b.Allocate(w, h, ie24RGB));
    // At the default size red reaches 63 * 4 = 252 and green 47 * 5 = 235, so neither wraps and
    // each of the 3072 pixels has a colour of its own. A width above 64 or a height above 51 would
    // start to repeat values.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b.SetPixels_ie24RGB(x, y, CreateRGB(std::uint8_t(x * 4), std::uint8_t(y * 5), std::uint8_t((x * y) & 255)));
}

void Uniform(TIEBitmap& b, TRGB c, int w = 16, int h = 16)
{
    ASSERT_TRUE(b.Allocate(w, h, ie24RGB));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b.SetPixels_ie24RGB(x, y, c);
}

// A row by row copy of the visible colours, independent of pixel format. Tests take it before a
// command and compare afterwards, even when the command has changed the format in between.
std::vector<TRGB> AllPixels(const TIEBitmap& b)
{
    std::vector<TRGB> out;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            out.push_back(b.Pixels(x, y));
    return out;
}

// ---------------------------------------------------------------- the frame

TEST(TImageProcFrameTest, NoImageRaisesTheBufferMessage)
{
    TIEBitmap empty;
    TFakeView view; // its buffer is empty too
    // Three ways of having nothing to work on: no binding at all, a bound buffer that was not
    // allocated, and a view whose buffer was not allocated. The same exception text is expected
    // from each.
    TImageProc unbound, onEmpty(&empty), onView(static_cast<TIEProcView*>(&view));
    for (TImageProc* proc : {&unbound, &onEmpty, &onView}) {
        try {
            proc->ConvertTo(256, ieOrdered);
            ADD_FAILURE() << "no exception";
        } catch (const EIEException& e) {
            EXPECT_STREQ(e.what(), "Active layer does not contain bitmap");
        }
        // The failed call must not leave a task behind, or a later reader of ProgressTask would
        // believe that work is still running.
        EXPECT_EQ(proc->ProgressTask(), ieptNone);
    }
}

TEST(TImageProcFrameTest, FormatRefusedWithoutAutoConvertChangesNothing)
{
    // The buffer is filled with index 3, which the check further down looks for to show that the
    // pixels were not touched.
    TIEBitmap b(8, 8, ie8p, 3.0);
    TImageProc proc(&b);
    // The reductions need true colour, so with conversion forbidden a palette image has to be
    // refused. The refusal is silent: no exception, unlike the empty buffer above.
    proc.SetAutoConvertFormat(false);
    // Undo is switched on so that the count of 0 below means something: the format check has to
    // come before the undo copy is taken, or a refused command would leave a useless entry.
    proc.SetAutoUndo(true);
    int events = 0;
    proc.OnProgress = [&](TImageProc*, int) { ++events; };
    proc.OnFinishWork = [&](TImageProc*) { ++events; };
    proc.ConvertTo(2, ieThreshold);
    EXPECT_EQ(b.PixelFormat(), ie8p);
    EXPECT_EQ(b.Pixels_ie8(0, 0), 3);
    EXPECT_EQ(events, 0);
    EXPECT_EQ(proc.UndoCount(), 0);
    // A refused threshold command answers -1, which cannot be mistaken for a grey level from 0 to
    // 255.
    EXPECT_EQ(proc.ConvertToBWThreshold(), -1);
}

TEST(TImageProcFrameTest, ProgressRisesToOneHundredThenTheWorkFinishesAndTheViewRepaints)
{
    TFakeView view;
    PhotoLike(view.bmp, 20, 10);
    TImageProc proc(static_cast<TIEProcView*>(&view));
    // An object bound to a view starts with automatic undo on, while one bound to a buffer starts
    // with it off; both defaults are asserted in other tests here. Switching it off leaves just
    // the reduction's own work to observe.
    proc.SetAutoUndo(false);
    std::vector<int> seen;
    std::vector<TIEProcTask> tasks;
    int finished = 0;
    // The task is read from inside the callback because it is valid only during the work; after
    // ConvertTo returns it is ieptNone again.
    proc.OnProgress = [&](TImageProc* sender, int p) {
        EXPECT_EQ(sender, &proc);
        seen.push_back(p);
        tasks.push_back(sender->ProgressTask());
    };
    proc.OnFinishWork = [&](TImageProc*) {
        ++finished;
        EXPECT_EQ(view.updates, 1) << "the view repaints before the work is reported finished";
    };
    proc.ConvertTo(16, ieOrdered);

    // One report per row, Trunc((row + 1) * 100 / (rows + 0.5)), then 100.
    ASSERT_EQ(seen.size(), 11u);
    // With 10 rows, row 0 gives 100 / 10.5 = 9.52, cut to 9, and row 9 gives 1000 / 10.5 = 95.2,
    // cut to 95. The added half keeps the rows below 100, so 100 appears once, as the closing
    // report.
    EXPECT_EQ(seen.front(), 9);
    EXPECT_EQ(seen[9], 95);
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    for (TIEProcTask t : tasks)
        EXPECT_EQ(t, ieptColorReduction);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(proc.ProgressTask(), ieptNone);
    // The view hears the same reports as the OnProgress handler, one for one, with the task number
    // added.
    EXPECT_EQ(view.progress.size(), seen.size());
    EXPECT_EQ(view.progress.back(), std::make_pair(int(ieptColorReduction), 100));
    EXPECT_EQ(proc.Background(), clRed);
}

TEST(TImageProcFrameTest, AutomaticUndoSavesTheImageBeforeTheChange)
{
    TIEBitmap b;
    PhotoLike(b);
    const std::vector<TRGB> before = AllPixels(b);
    TImageProc proc(&b);
    EXPECT_FALSE(proc.AutoUndo());
    proc.SetAutoUndo(true);
    proc.SetUndoLocation(ieMemory);
    // A redo entry is planted first, so that its disappearance after the conversion shows that a
    // new change invalidates the redo list.
    proc.SaveRedo(ieuImage);
    ASSERT_EQ(proc.RedoCount(), 1);
    proc.ConvertTo(16, ieOrdered);
    ASSERT_EQ(proc.UndoCount(), 1);
    // The caption has to name the number of colours asked for, so that a user can tell one
    // reduction from another in an undo menu.
    EXPECT_NE(proc.UndoCaptions(0).find("16"), std::string::npos) << proc.UndoCaptions(0);
    EXPECT_EQ(proc.RedoCount(), 0);
    // The saved object must hold the pixels from before the reduction. A copy taken after the work
    // had begun would differ from this list.
    EXPECT_EQ(AllPixels(*proc.UndoList().UndoObjects(0)), before);
    EXPECT_NE(AllPixels(b), before);
}

TEST(TImageProcFrameTest, ABoundBitmapIsWrappedAgainAndMarkedModified)
{
    TBitmap bitmap;
    bitmap.SetPixelFormat(pf24bit);
    ASSERT_TRUE(bitmap.SetSize(2, 2));
    TImageProc proc;
    proc.SetAttachedBitmap(&bitmap);
    ASSERT_NE(proc.IEBitmap(), nullptr);
    // Asking for the channel creates it, here at the old size of 2 x 2. It must not survive the
    // new wrapping, since it would not fit the 6 x 4 image that follows.
    proc.IEBitmap()->AlphaChannel();

    // Outside code changes the bitmap after binding: left half black, right
    // half white.
    ASSERT_TRUE(bitmap.SetSize(6, 4));
    // Three bytes per pixel are written straight into the bitmap's rows, behind the processing
    // object's back. Black and white have equal channels, so the byte order plays no part.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            std::memset(bitmap.ScanLine(y) + x * 3, x < 3 ? 0 : 255, 3);
    // Cleared after the outside changes, so that the flag found below can only come from the
    // conversion.
    bitmap.SetModified(false);

    proc.ConvertTo(2, ieThreshold);
    EXPECT_EQ(bitmap.PixelFormat(), pf1bit);
    EXPECT_EQ(bitmap.Width(), 6);
    EXPECT_EQ(bitmap.Height(), 4);
    EXPECT_TRUE(bitmap.Modified());
    EXPECT_FALSE(proc.IEBitmap()->HasAlphaChannel());
    // Column 2 is the last black one and column 3 the first white one. Reading them at the new
    // size also proves that the wrapper follows the resized bitmap and not the 2 x 2 one it was
    // bound to.
    EXPECT_FALSE(proc.IEBitmap()->Pixels_ie1g(2, 3));
    EXPECT_TRUE(proc.IEBitmap()->Pixels_ie1g(3, 0));
}

// ---------------------------------------------------------------- two colours

TEST(TImageProcReductionTest, OrderedPatternOnMidGreyRepeatsEveryEightPixelsAndIsHalfWhite)
{
    TIEBitmap b;
    // 19 and 17 are not multiples of 8, so the pattern ends in a partial tile at the right and at
    // the bottom, and each row of the bilevel result ends inside a byte.
    Uniform(b, CreateRGB(128, 128, 128), 19, 17);
    b.AlphaChannel()->Fill(77);
    TImageProc proc(&b);
    proc.ConvertTo(2, ieOrdered);
    ASSERT_EQ(b.PixelFormat(), ie1g);
    ASSERT_EQ(b.Width(), 19);
    int white = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            white += b.Pixels_ie1g(x, y);
    // Grey 128 becomes level 128 / 4 = 32, and a pixel is white when its level is above its cell.
    // The cells 0 to 31 lose to it, which is half of the 64.
    EXPECT_EQ(white, 32);
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            ASSERT_EQ(b.Pixels_ie1g(x, y), b.Pixels_ie1g(x % 8, y % 8)) << x << "," << y;
    // The matrix's first cell is 0, its right neighbour 48 and the cell
    // below 32: level 32 > 0 only.
    EXPECT_TRUE(b.Pixels_ie1g(0, 0));
    EXPECT_FALSE(b.Pixels_ie1g(1, 0));
    EXPECT_FALSE(b.Pixels_ie1g(0, 1));
    // The alpha channel is the bound buffer's own and stays.
    ASSERT_TRUE(b.HasAlphaChannel());
    EXPECT_EQ(b.Alpha(5, 5), 77);
}

TEST(TImageProcReductionTest, OrderedPatternIsIndexedByColumnThenRow)
{
    // Grey 41 gives level 10: the matrix holds 12 at column 2 of row 0 and
    // 8 at column 0 of row 2, so a transposed lookup would swap them.
    TIEBitmap b;
    Uniform(b, CreateRGB(41, 41, 41), 8, 8);
    TImageProc proc(&b);
    // Calls the bilevel command directly, where the other ordered tests reach the pattern through
    // ConvertTo with 2 colours.
    proc.ConvertToBWOrdered();
    ASSERT_EQ(b.PixelFormat(), ie1g);
    // Level 10 is not above 12, so this pixel is black, while it is above 8, so the next one
    // checked is white. On mid grey a swap of row and column could go unnoticed.
    EXPECT_FALSE(b.Pixels_ie1g(2, 0));
    EXPECT_TRUE(b.Pixels_ie1g(0, 2));
}

TEST(TImageProcReductionTest, OrderedReductionOfUniformColours)
{
    struct Case {
        TRGB colour;
        // Equal bounds ask for a solid tile. The bounds 1 and 63 only ask that the tile is mixed,
        // so these cases do not fix the exact pattern.
        int whiteMin, whiteMax; // white pixels of an 8 x 8 tile
    };
    const Case cases[] = {
        {CreateRGB(251, 251, 251), 64, 64}, // near white counts as pure white
        {CreateRGB(255, 255, 255), 64, 64},
        {CreateRGB(250, 250, 250), 1, 63},  // level 62 loses to the cell holding 63
        {CreateRGB(251, 251, 200), 1, 63},  // one channel at or below the limit
        {CreateRGB(0, 0, 0), 0, 0},
        {CreateRGB(2, 2, 2), 0, 0},         // level 0 is never above a cell
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.colour.r) << "," << int(c.colour.g) << "," << int(c.colour.b));
        TIEBitmap b;
        Uniform(b, c.colour, 8, 8);
        TImageProc proc(&b);
        proc.ConvertTo(2, ieOrdered);
        ASSERT_EQ(b.PixelFormat(), ie1g);
        int white = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                white += b.Pixels_ie1g(x, y);
        EXPECT_GE(white, c.whiteMin);
        EXPECT_LE(white, c.whiteMax);
    }
}

TEST(TImageProcReductionTest, ThresholdOnAHalfBlackImageSplitsAtTheAverageGrey)
{
    // On pure black and white the diffusion method has no error to hand on, so both methods must
    // give the same clean split.
    for (TIEDitherMethod method : {ieThreshold, ieDithering}) {
        SCOPED_TRACE(int(method));
        TIEBitmap b;
        // Seven black and six white columns average to 255 * 6 / 13, about 117, so the threshold
        // falls between the two greys. A width of 13 also leaves the last byte of each row partly
        // used.
        ASSERT_TRUE(b.Allocate(13, 6, ie24RGB));
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 13; ++x)
                b.SetPixels_ie24RGB(x, y, x < 7 ? CreateRGB(0, 0, 0) : CreateRGB(255, 255, 255));
        TImageProc proc(&b);
        proc.ConvertTo(2, method);
        ASSERT_EQ(b.PixelFormat(), ie1g);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 13; ++x)
                ASSERT_EQ(b.Pixels_ie1g(x, y), x >= 7) << x << "," << y;
    }
}

TEST(TImageProcReductionTest, ExplicitThresholdIsInclusiveAndReported)
{
    // Grey levels 99, 100 and 101 in three columns.
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(3, 2, ie24RGB));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            const auto v = std::uint8_t(99 + x);
            b.SetPixels_ie24RGB(x, y, CreateRGB(v, v, v));
        }
    // The conversion works in place and leaves only black and white, so the second measurement
    // needs its own copy of the greys, taken before the first.
    TIEBitmap copy;
    copy.Assign(b);
    TImageProc proc(&b);
    // The command returns the threshold it used. With 100 given, level 99 turns black while 100
    // itself turns white, which is what inclusive means here.
    EXPECT_EQ(proc.ConvertToBWThreshold(100), 100);
    EXPECT_FALSE(b.Pixels_ie1g(0, 1));
    EXPECT_TRUE(b.Pixels_ie1g(1, 1));
    EXPECT_TRUE(b.Pixels_ie1g(2, 1));
    // -1: the average grey, (99 + 100 + 101) / 3.
    TImageProc average(&copy);
    EXPECT_EQ(average.ConvertToBWThreshold(-1), 100);
}

// ---------------------------------------------------------------- many colours

TEST(TImageProcReductionTest, InPlaceReductionKeepsTwentyFourBitsWithAtMostTheColoursAsked)
{
    struct Case {
        const char* name;
        // The format the image has when the command starts. A palette image has to be turned into
        // true colour by the command itself, because the result is always checked for ie24RGB.
        TIEPixelFormat start;
        int colours;
        TIEDitherMethod method;
    };
    const Case cases[] = {
        {"256 ordered", ie24RGB, 256, ieOrdered},
        {"16 ordered", ie24RGB, 16, ieOrdered},
        {"16 from a palette image", ie8p, 16, ieOrdered},
        {"3 threshold", ie24RGB, 3, ieThreshold},
        {"500 with dithering: no diffusion above 256", ie24RGB, 500, ieDithering},
        {"1024", ie24RGB, 1024, ieOrdered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap b;
        PhotoLike(b);
        // Guards the test's own premise: with more than 256 colours at the start, the cases asking
        // for 256 or fewer cannot pass by doing nothing.
        ASSERT_GT(Colours(b).size(), 256u);
        if (c.start != ie24RGB)
            b.SetPixelFormat(c.start);
        TImageProc proc(&b);
        proc.ConvertTo(c.colours, c.method);
        EXPECT_EQ(b.PixelFormat(), ie24RGB);
        EXPECT_EQ(b.Width(), 64);
        EXPECT_LE(Colours(b).size(), std::size_t(c.colours));
        // The lower bound catches a reduction that collapses the image to one or two colours. For
        // the case of 3 colours the two bounds meet, so exactly 3 are demanded there.
        EXPECT_GE(Colours(b).size(), std::size_t(std::min(c.colours, 3)));
    }
}

TEST(TImageProcReductionTest, ABufferInATemporaryFileGivesTheSameResultAsInMemory)
{
    // A file-backed buffer maps one row at a time; every row written must
    // reach the file.
    struct Case {
        int colours;
        TIEDitherMethod method;
    };
    for (const Case& c : {Case{256, ieOrdered}, Case{16, ieDithering}, Case{2, ieOrdered}}) {
        SCOPED_TRACE(testing::Message() << c.colours << " " << int(c.method));
        TIEBitmap mem, file;
        PhotoLike(mem);
        // With a minimum of 0 even this small image, 64 * 48 * 3 = 9216 bytes of pixels, goes to a
        // file. The location is set before Assign, so the copied pixels land there, and the
        // assertion after it confirms this.
        file.SetMinFileSize(0);
        file.SetLocation(ieFile);
        file.Assign(mem);
        ASSERT_EQ(file.Location(), ieFile);
        TImageProc onMem(&mem), onFile(&file);
        onMem.ConvertTo(c.colours, c.method);
        onFile.ConvertTo(c.colours, c.method);
        // The reduction may replace the buffer's contents and format, as 16 colours with diffusion
        // and 2 colours do, but it must not quietly move the buffer into memory.
        EXPECT_EQ(file.Location(), ieFile);
        EXPECT_EQ(file.PixelFormat(), mem.PixelFormat());
        EXPECT_EQ(AllPixels(file), AllPixels(mem));
    }
}

TEST(TImageProcReductionTest, AnImageWithFewEnoughColoursIsUnchanged)
{
    // 256 colours for the 8-bit command, and 16 grey levels off the even
    // ramp for the 4-bit command (the ramp alone would leave six of them).
    const int levels[16] = {3, 9, 20, 41, 60, 61, 90, 101, 130, 150, 170, 200, 201, 220, 240, 250};
    struct Case {
        const char* what;
        int colours;
        // A plain function pointer, which a lambda can become only when it captures nothing. That
        // is why the grey levels are passed in as an argument.
        TRGB (*pixel)(int x, int y, const int* levels);
    };
    const Case cases[] = {
        {"256 colours", 256,
         [](int x, int y, const int*) {
             // Red and green together number the 16 x 16 pixels, so there are exactly 256 colours
             // whatever blue holds.
             return CreateRGB(std::uint8_t(x * 16), std::uint8_t(y * 16), std::uint8_t(x ^ y));
         }},
        {"16 grey levels", 16,
         [](int x, int y, const int* l) {
             // Along a row x runs through 16 values, so each row shows all 16 levels, and the
             // factor 3 shifts the pattern from row to row.
             const auto v = std::uint8_t(l[(x + y * 3) % 16]);
             return TRGB{v, v, v};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIEBitmap b;
        ASSERT_TRUE(b.Allocate(16, 16, ie24RGB));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                b.SetPixels_ie24RGB(x, y, c.pixel(x, y, levels));
        const std::vector<TRGB> before = AllPixels(b);
        // The count must equal the number asked for, neither more nor less: one colour more and
        // the reduction would be entitled to change pixels.
        ASSERT_EQ(Colours(b).size(), std::size_t(c.colours));
        for (TIEDitherMethod method : {ieOrdered, ieDithering}) {
            // Each method gets a fresh copy, so that the second does not start from the output of
            // the first.
            TIEBitmap work;
            work.Assign(b);
            TImageProc proc(&work);
            proc.ConvertTo(c.colours, method);
            // The comparison is by colour and not by format, since diffusion may store the same
            // colours as a palette image.
            EXPECT_EQ(AllPixels(work), before) << "method " << int(method);
        }
    }
}

TEST(TImageProcReductionTest, ConvertToPaletteHandsOutTheColoursUsed)
{
    TIEBitmap b;
    PhotoLike(b);
    TImageProc proc(&b);
    std::vector<TRGB> palette;
    // Diffusion is asked for on purpose: this command hands out the palette but maps the pixels
    // without it, and so keeps true colour where ConvertTo with the same arguments gives ie8p.
    proc.ConvertToPalette(16, palette, ieDithering);
    ASSERT_EQ(palette.size(), 16u);
    EXPECT_EQ(b.PixelFormat(), ie24RGB) << "no error diffusion here";
    std::set<std::uint32_t> inPalette;
    for (TRGB c : palette)
        inPalette.insert(Key(c));
    // Checked in one direction only: each colour in the image must be in the palette, while a
    // palette entry may go unused.
    for (std::uint32_t c : Colours(b))
        EXPECT_TRUE(inPalette.count(c)) << std::hex << c;

    // Two colours take the bilevel path, where the palette is fixed as black then white, in the
    // order of the bit values 0 and 1. The previous 16 entries must be replaced, not added to.
    proc.ConvertToPalette(2, palette, ieOrdered);
    EXPECT_EQ(palette, (std::vector<TRGB>{CreateRGB(0, 0, 0), CreateRGB(255, 255, 255)}));
    EXPECT_EQ(b.PixelFormat(), ie1g);

    // A request for 0 colours does nothing. The single odd entry would be lost if the palette were
    // cleared before the count is checked.
    palette = {CreateRGB(1, 2, 3)};
    proc.ConvertToPalette(0, palette, ieOrdered);
    EXPECT_EQ(palette.size(), 1u);
    EXPECT_EQ(b.PixelFormat(), ie1g);
}

TEST(TImageProcReductionTest, MoreThan1024ColoursChangesNoPixelButStillConvertsAndUpdates)
{
    TFakeView view;
    PhotoLike(view.bmp);
    const std::vector<TRGB> before = AllPixels(view.bmp);
    TImageProc proc(static_cast<TIEProcView*>(&view));
    proc.SetAutoUndo(false);
    int finished = 0;
    proc.OnFinishWork = [&](TImageProc*) { ++finished; };
    proc.ConvertTo(2000, ieOrdered);
    EXPECT_EQ(AllPixels(view.bmp), before);
    // The command counts as carried out even though no pixel changed, so a caller waiting for the
    // repaint or the finish event is not left waiting.
    EXPECT_EQ(view.updates, 1);
    EXPECT_EQ(finished, 1);

    view.bmp.SetPixelFormat(ie8p);
    // Read after the change to a palette, which may already have altered the colours. The baseline
    // for the second half is what the palette image shows, not the original gradients.
    const std::vector<TRGB> palettised = AllPixels(view.bmp);
    proc.ConvertTo(1025, ieDithering);
    // The format is converted before the number of colours is looked at, so a count above the
    // limit still leaves a palette image in true colour, with the same visible colours.
    EXPECT_EQ(view.bmp.PixelFormat(), ie24RGB);
    EXPECT_EQ(AllPixels(view.bmp), palettised);
}

// ---------------------------------------------------------------- error diffusion

TEST(TImageProcDiffusionTest, SixteenColoursInMemoryGiveAPaletteImage)
{
    TIEBitmap b;
    PhotoLike(b);
    b.AlphaChannel()->Fill(9);
    TImageProc proc(&b);
    proc.ConvertTo(16, ieDithering);
    ASSERT_EQ(b.PixelFormat(), ie8p);
    // The palette length follows the number asked for and is not padded to the 256 entries an
    // 8-bit index could reach.
    EXPECT_EQ(b.PaletteUsed(), 16);
    EXPECT_EQ(b.Width(), 64);
    EXPECT_EQ(b.Height(), 48);
    std::set<int> indices;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            indices.insert(b.Pixels_ie8(x, y));
    // The set is ordered, so its last element is the highest index used; it has to stay inside the
    // 16 entries. The next check asks that more than half of the palette is really in use.
    EXPECT_LT(*indices.rbegin(), 16);
    EXPECT_GT(indices.size(), 8u);
    // The format changes from 24 bits to 8 and the pixel storage with it, yet the alpha channel
    // has to come through unharmed.
    EXPECT_EQ(b.Alpha(3, 3), 9);
}

TEST(TImageProcDiffusionTest, InTheBitmapLocationTheResultStaysTrueColour)
{
    // Both ways of living in a bitmap: a buffer moved there (as the view's
    // buffer is) and a bound bitmap wrapped by the processing object.
    TIEBitmap moved;
    PhotoLike(moved);
    // Moving the buffer after filling it keeps the pixels, which the colour counts below rely on.
    moved.SetLocation(ieTBitmap);
    ASSERT_EQ(moved.Location(), ieTBitmap);
    TImageProc onMoved(&moved);
    onMoved.ConvertTo(16, ieDithering);
    EXPECT_EQ(moved.PixelFormat(), ie24RGB);
    EXPECT_LE(Colours(moved).size(), 16u);
    // A lower bound as well, so that an image flattened to a few colours does not pass for a
    // diffused one.
    EXPECT_GT(Colours(moved).size(), 8u);

    TIEBitmap source;
    PhotoLike(source);
    TBitmap bitmap;
    TIEBitmap wrapper;
    // The wrapper serves only to fill the bitmap: Assign writes the gradients through it into the
    // bitmap's own storage, which the processing object then binds separately.
    wrapper.EncapsulateTBitmap(&bitmap, false);
    wrapper.Assign(source);
    TImageProc onBitmap;
    onBitmap.SetAttachedBitmap(&bitmap);
    onBitmap.ConvertTo(16, ieDithering);
    EXPECT_EQ(bitmap.PixelFormat(), pf24bit);
    EXPECT_LE(Colours(*onBitmap.IEBitmap()).size(), 16u);
}

TEST(TImageProcDiffusionTest, TheSecondPixelPassesThreeSixteenthsToTheFirstPixelBelow)
{
    // A grey image with more than three levels gets the palette 0, 128, 255.
    // Pixel (0, 0) is exact; pixel (1, 0) leaves an error whose 3/16 alone
    // decides the colour of pixel (0, 1). The pixels after it hold levels
    // enough to keep the image off the exact answer.
    struct Case {
        const char* name;
        // The greys of pixel (1, 0), whose error is passed on, and of pixel (0, 1), which receives
        // it.
        int p10, p01;
        // The palette index wanted at (0, 1): 0 is black, 1 is grey 128.
        int expected01;
    };
    const Case cases[] = {
        // 63 -> 0 leaves +63; 3/16 of it is 11; 54 + 11 = 65 is nearer 128.
        {"positive error", 63, 54, 1},
        // 70 -> 128 leaves -58; 3/16 of it truncates to -10 (not -11);
        // 75 - 10 = 65 is nearer 128, where 64 would tie and take 0.
        {"negative error truncates toward zero", 70, 75, 1},
        {"without an error nothing moves it", 0, 54, 0},
        // 64 is as near 0 as 128: the first entry wins.
        {"a tie takes the first entry", 0, 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap b;
        ASSERT_TRUE(b.Allocate(2, 3, ie24RGB));
        auto grey = [](int v) { return CreateRGB(std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)); };
        b.SetPixels_ie24RGB(0, 0, grey(0));
        b.SetPixels_ie24RGB(1, 0, grey(c.p10));
        b.SetPixels_ie24RGB(0, 1, grey(c.p01));
        // The last three greys come after the pixel under test in scan order, so their errors
        // cannot reach it. They are there to provide more than three levels.
        b.SetPixels_ie24RGB(1, 1, grey(200));
        b.SetPixels_ie24RGB(0, 2, grey(100));
        b.SetPixels_ie24RGB(1, 2, grey(230));
        TImageProc proc(&b);
        proc.ConvertTo(3, ieDithering);
        ASSERT_EQ(b.PixelFormat(), ie8p);
        ASSERT_EQ(b.PaletteUsed(), 3);
        // The palette is asserted fatally before any pixel, because the worked numbers in the
        // cases hold only for the entries 0, 128 and 255.
        ASSERT_EQ(b.Palette(0), grey(0));
        ASSERT_EQ(b.Palette(1), grey(128));
        ASSERT_EQ(b.Palette(2), grey(255));
        // The first pixel is black and matches its entry exactly, so it adds nothing to (0, 1).
        // Without that, its own 5/16 share would mix with the 3/16 under test.
        EXPECT_EQ(b.Pixels_ie8(0, 0), 0);
        EXPECT_EQ(b.Pixels_ie8(0, 1), c.expected01);
    }
}

TEST(TImageProcDiffusionTest, MatchesAPlainFloydSteinbergOverThePaletteItChose)
{
    // A plain reference: every palette entry tried for every pixel, the
    // weights applied as written. Random colours reach every corner of the
    // colour space, ties included (the 256-colour palette has near-equal
    // entries).
    for (int colours : {5, 16, 256}) {
        SCOPED_TRACE(colours);
        TIEBitmap b;
        const int w = 37, h = 23;
        ASSERT_TRUE(b.Allocate(w, h, ie24RGB));
        // A fixed seed per palette size gives the same image on each run, so a failure can be
        // repeated.
        std::uint32_t seed = 99u + std::uint32_t(colours);
        auto next = [&seed] {
            // A linear congruential step; unsigned arithmetic wraps by definition, so the overflow
            // is harmless. The byte is taken from bits 16 to 23, since the lowest bits of such a
            // generator repeat after a few steps.
            seed = seed * 1103515245u + 12345u;
            return std::uint8_t(seed >> 16);
        };
        // The order in which the three calls to next are evaluated is not fixed by the language,
        // so the channels may differ between compilers. That does no harm, as the reference reads
        // the pixels back from the bitmap.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                b.SetPixels_ie24RGB(x, y, CreateRGB(next(), next(), next()));
        // The reference needs its own copy of the source in full ints, taken before the conversion
        // overwrites the bitmap: three values per pixel, in the order red, green, blue.
        std::vector<std::vector<int>> work(std::size_t(h), std::vector<int>(std::size_t(w) * 3));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const TRGB c = b.Pixels(x, y);
                work[std::size_t(y)][std::size_t(x) * 3] = c.r;
                work[std::size_t(y)][std::size_t(x) * 3 + 1] = c.g;
                work[std::size_t(y)][std::size_t(x) * 3 + 2] = c.b;
            }
        TImageProc proc(&b);
        proc.ConvertTo(colours, ieDithering);
        ASSERT_EQ(b.PixelFormat(), ie8p);
        ASSERT_EQ(b.PaletteUsed(), colours);

        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int* p = &work[std::size_t(y)][std::size_t(x) * 3];
                // One more than the greatest possible squared distance, 3 * 255 * 255 = 195075, so
                // the first entry tried always beats it.
                int best = 195076, index = 0;
                for (int i = 0; i < colours; ++i) {
                    const TRGB e = b.Palette(i);
                    const int d = (p[0] - e.r) * (p[0] - e.r) + (p[1] - e.g) * (p[1] - e.g) +
                                  (p[2] - e.b) * (p[2] - e.b);
                    // Strictly less, so that of two equally near entries the one with the lower
                    // index wins. The command under test must break ties in the same way, or the
                    // indices drift apart from there on.
                    if (d < best) {
                        best = d;
                        index = i;
                    }
                }
                ASSERT_EQ(b.Pixels_ie8(x, y), index) << x << "," << y;
                // The error is measured from the working value, which already includes what
                // earlier pixels passed on, and not from the original colour.
                const TRGB e = b.Palette(index);
                const int err[3] = {p[0] - e.r, p[1] - e.g, p[2] - e.b};
                auto add = [&](int tx, int ty, int num) {
                    // Shares that would fall left, right or below the image are dropped and not
                    // given to other neighbours. No test for a negative row is needed, as shares
                    // go only to the same row or the next.
                    if (tx < 0 || tx >= w || ty >= h)
                        return;
                    for (int c = 0; c < 3; ++c) {
                        int& v = work[std::size_t(ty)][std::size_t(tx) * 3 + std::size_t(c)];
                        // Each share is cut toward zero and the sum clamped on arrival, not once
                        // at the end, so the order of the additions counts: 250 + 20 - 10 gives
                        // 245, where a late clamp would give 255.
                        v = std::clamp(v + err[c] * num / 16, 0, 255);
                    }
                };
                // The four weights add up to 16. Rows are walked from left to right each time,
                // without reversing every other row, so the 7/16 share always goes to a pixel not
                // yet decided.
                add(x + 1, y, 7);
                add(x - 1, y + 1, 3);
                add(x, y + 1, 5);
                add(x + 1, y + 1, 1);
            }
    }
}

} // namespace

// ---------------------------------------------------------------- transparency

namespace {

// The left half is visible: four colours, opaque and half transparent. The
// right half cannot be seen and hides forty other colours.
void HalfHidden(TIEBitmap& b)
{
    ASSERT_TRUE(b.Allocate(16, 8, ie24RGB));
    // Four clearly different colours, so that an exact palette of four entries exists for the
    // visible half.
    const TRGB shown[4] = {CreateRGB(200, 30, 30), CreateRGB(30, 200, 30), CreateRGB(30, 30, 200),
                           CreateRGB(240, 240, 10)};
    TIEBitmap* alpha = b.AlphaChannel();
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            const bool visible = x < 8;
            // Each hidden pixel gets a colour of its own. A palette built without regard to alpha
            // would spend entries on them and lose some of the four visible ones.
            b.SetPixels_ie24RGB(x, y, visible ? shown[(x + y) % 4]
                                              : CreateRGB(std::uint8_t(x * 15), std::uint8_t(y * 30), 77));
            // Rows alternate between opaque and half transparent. Any alpha above 0 counts as
            // visible, so both kinds must keep their colours.
            alpha->SetPixels_ie8(x, y, visible ? (y % 2 ? 128 : 255) : 0);
        }
}

std::vector<int> AllAlpha(TIEBitmap& b)
{
    std::vector<int> out;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            out.push_back(b.Alpha(x, y));
    return out;
}

} // namespace

TEST(TImageProcAlphaTest, ReductionKeepsTheAlphaAndWhatCanBeSeen)
{
    // Four visible colours fit four palette entries exactly, whatever the
    // hidden pixels hold; their errors must not reach visible pixels.
    for (TIEDitherMethod method : {ieOrdered, ieDithering}) {
        SCOPED_TRACE(int(method));
        TIEBitmap b;
        HalfHidden(b);
        const std::vector<TRGB> before = AllPixels(b);
        const std::vector<int> alpha = AllAlpha(b);
        TImageProc proc(&b);
        proc.ConvertTo(4, method);
        ASSERT_TRUE(b.HasAlphaChannel());
        EXPECT_EQ(AllAlpha(b), alpha);
        const std::vector<TRGB> after = AllPixels(b);
        // Hidden pixels are skipped: their colour may change freely, because nobody sees it.
        for (std::size_t i = 0; i < after.size(); ++i)
            if (alpha[i] != 0) {
                ASSERT_EQ(after[i], before[i]) << i;
            }
    }
}

TEST(TImageProcAlphaTest, TheAverageThresholdIsThatOfWhatCanBeSeen)
{
    // Visible greys 100 and 200 average 150; the hidden half is black.
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(8, 4, ie24RGB));
    TIEBitmap* alpha = b.AlphaChannel();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            // Columns 0 to 3 alternate between 100 and 200, columns 4 to 7 are black and
            // transparent. Averaging over all the pixels would give 75, so the expected 150 shows
            // that the hidden ones are left out.
            const std::uint8_t v = x >= 4 ? 0 : x % 2 ? 200 : 100;
            b.SetPixels_ie24RGB(x, y, TRGB{v, v, v});
            alpha->SetPixels_ie8(x, y, x >= 4 ? 0 : 255);
        }
    TImageProc proc(&b);
    EXPECT_EQ(proc.ConvertToBWThreshold(-1), 150);
    ASSERT_EQ(b.PixelFormat(), ie1g);
    EXPECT_FALSE(b.Pixels_ie1g(0, 0));
    EXPECT_TRUE(b.Pixels_ie1g(1, 0));
    // Hidden pixels are left out of the measurement only; the channel itself stays with the
    // bilevel result.
    EXPECT_TRUE(b.HasAlphaChannel());
}

TEST(TImageProcAlphaTest, MergingFlattensOntoTheBackgroundAndKeepsOpaquePixels)
{
    struct Case {
        TRGB colour;
        int alpha;
        TColor background;
        TRGB expected;
    };
    const Case cases[] = {
        {CreateRGB(255, 255, 255), 255, clBlack, CreateRGB(255, 255, 255)}, // opaque stays as it is
        {CreateRGB(255, 255, 255), 0, clBlack, CreateRGB(0, 0, 0)},
        {CreateRGB(255, 0, 0), 128, clWhite, CreateRGB(255, 127, 127)},    // 127.5 of 255 rounds down
        {CreateRGB(0, 100, 200), 51, clRed, CreateRGB(204, 20, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.colour.r) << "," << int(c.colour.g) << "," << int(c.colour.b)
                                        << " alpha " << c.alpha);
        TIEBitmap b;
        Uniform(b, c.colour, 3, 2);
        b.AlphaChannel()->Fill(c.alpha);
        TImageProc proc(&b);
        // The first argument asks for merging onto the given background. Either way the channel is
        // gone afterwards, so the visible colours have to carry the whole result.
        proc.RemoveAlphaChannel(true, c.background);
        EXPECT_FALSE(b.HasAlphaChannel());
        EXPECT_EQ(b.Pixels(2, 1), c.expected);
    }

    // A palette image is flattened in true colour; without Merge the
    // colours stay; without an alpha channel nothing happens at all.
    TIEBitmap pal;
    Uniform(pal, CreateRGB(0, 0, 0), 4, 4);
    // The palette is built from an all-black image, while the merge has to produce white. Blended
    // colours need not exist in a palette, hence the move to true colour.
    pal.SetPixelFormat(ie8p);
    pal.AlphaChannel()->Fill(0);
    TImageProc onPal(&pal);
    onPal.RemoveAlphaChannel(true, clWhite);
    EXPECT_EQ(pal.PixelFormat(), ie24RGB);
    EXPECT_EQ(pal.Pixels(0, 0), CreateRGB(255, 255, 255));

    TIEBitmap keep;
    Uniform(keep, CreateRGB(9, 8, 7), 4, 4);
    keep.AlphaChannel()->Fill(0);
    TImageProc onKeep(&keep);
    onKeep.RemoveAlphaChannel(false, clWhite);
    EXPECT_FALSE(keep.HasAlphaChannel());
    EXPECT_EQ(keep.Pixels(0, 0), CreateRGB(9, 8, 7));

    TIEBitmap none;
    Uniform(none, CreateRGB(9, 8, 7), 4, 4);
    // A palette format makes an unwanted conversion visible: with no channel to remove, the
    // command has to stop before the format step and before the finish event.
    none.SetPixelFormat(ie8p);
    TImageProc onNone(&none);
    int finished = 0;
    onNone.OnFinishWork = [&](TImageProc*) { ++finished; };
    onNone.RemoveAlphaChannel(true, clWhite);
    EXPECT_EQ(none.PixelFormat(), ie8p);
    EXPECT_EQ(finished, 0);
}

// ---------------------------------------------------------------- transparent colours and crop

namespace {

// A view with a selection mask of its own.
class TSelectingView : public TFakeView {
public:
    TIEMask mask;
    // Differs from the red of the plain view, and a test may change it to make blended values easy
    // to compute.
    TColor background = clBlue;
    TIEMask* ProcSelectionMask() override { return &mask; }
    TColor ProcBackground() override { return background; }
    // A selection of the given depth over the image, one rectangle at v.
    void Select(int x1, int y1, int x2, int y2, int depth = 1, int v = 255)
    {
        // The mask takes the bitmap's present size, so the bitmap has to be allocated before
        // Select is called; a mask of another size selects nothing. Both corners of the rectangle
        // are inside the selection.
        ASSERT_TRUE(mask.AllocateBits(bmp.Width(), bmp.Height(), depth));
        mask.SetRect(x1, y1, x2, y2, v);
    }
};

// Colour (x, y) of the test images: unique per pixel.
TRGB At(int x, int y) { return CreateRGB(std::uint8_t(x * 3), std::uint8_t(y * 3), std::uint8_t(x + y)); }

// Unique up to 256 columns and rows, even though x * 3 wraps: 86 * 3 = 258 becomes 2, a value no
// other column below 256 gives, because 3 and 256 share no factor. A crop shifted by one pixel is
// therefore always noticed.
void Unique(TIEBitmap& b, int w, int h)
{
    ASSERT_TRUE(b.Allocate(w, h, ie24RGB));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b.SetPixels_ie24RGB(x, y, At(x, y));
}

int CountAlpha(TIEBitmap& b, int value)
{
    // The comparison adds 0 or 1 per pixel.
    int n = 0;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            n += b.Alpha(x, y) == value;
    return n;
}

} // namespace

TEST(TImageProcTransparencyTest, ColourRangesAreInclusivePerChannel)
{
    // Pixels (0,0) = (10,20,30), (1,0) = (10,20,31), (2,0) = (9,20,30), the
    // rest (200,200,200).
    struct Case {
        const char* what;
        TRGB min, max;
        int transparent; // how many pixels get alpha 0
        bool firstOnly;  // and (0, 0) is one of them
    };
    const Case cases[] = {
        {"one colour", CreateRGB(10, 20, 30), CreateRGB(10, 20, 30), 1, true},
        {"everything", CreateRGB(0, 0, 0), CreateRGB(255, 255, 255), 12, false},
        {"the three dark ones", CreateRGB(9, 20, 30), CreateRGB(10, 20, 31), 3, false},
        // A lower end above the upper end selects nothing.
        {"an empty range", CreateRGB(11, 20, 30), CreateRGB(10, 20, 30), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIEBitmap b;
        Uniform(b, CreateRGB(200, 200, 200), 4, 3);
        // The second and third pixels each miss the single colour by one step in one channel, blue
        // too high or red too low, so the range is tested at both ends.
        b.SetPixels_ie24RGB(0, 0, CreateRGB(10, 20, 30));
        b.SetPixels_ie24RGB(1, 0, CreateRGB(10, 20, 31));
        b.SetPixels_ie24RGB(2, 0, CreateRGB(9, 20, 30));
        const std::vector<TRGB> before = AllPixels(b);
        TImageProc proc(&b);
        proc.SetTransparentColors(c.min, c.max, 0);
        EXPECT_EQ(b.PixelFormat(), ie24RGB);
        EXPECT_EQ(AllPixels(b), before);
        // Asked without validation. A validating question could drop the channel in the case that
        // hides nothing, and the counts below need it.
        ASSERT_TRUE(b.HasAlphaChannel(false)) << "always there afterwards";
        EXPECT_EQ(CountAlpha(b, 0), c.transparent);
        // A new channel starts opaque, so pixels outside the range hold 255 and the two counts
        // together cover all 12 pixels.
        EXPECT_EQ(CountAlpha(b, 255), 12 - c.transparent);
        if (c.firstOnly) {
            EXPECT_EQ(b.Alpha(0, 0), 0);
        }
        // A channel that hides nothing is dropped by a validating question.
        EXPECT_EQ(b.HasAlphaChannel(true), c.transparent > 0);
    }

    // The TColor form and the tolerance form (clamped at 0 and 255) say the
    // same ranges.
    TIEBitmap b;
    Uniform(b, CreateRGB(250, 5, 128), 2, 2);
    b.SetPixels_ie24RGB(1, 1, CreateRGB(240, 5, 128));
    TImageProc proc(&b);
    // Red 250 with tolerance 9 covers 241 to 255 and green 5 covers 0 to 14. Without the clamp the
    // ends would be 259 and -4. The pixel with red 240 lies one step outside and stays opaque.
    proc.SetTransparentColors(TRGB(CreateRGB(250, 5, 128)), 9, 17);
    EXPECT_EQ(b.Alpha(0, 0), 17);
    EXPECT_EQ(b.Alpha(1, 1), 255);
    // A TColor holds red in its lowest byte and blue in the third, so 0x8005F0 is red 240, green
    // 5, blue 128. The pixel (240, 5, 128) sits exactly on the lower end and is included.
    proc.SetTransparentColors(TColor(0x8005F0), TColor(0x80F0F0), 3); // (240, 5..240, 128)
    EXPECT_EQ(b.Alpha(1, 1), 3);
}

TEST(TImageProcTransparencyTest, BilevelPalette32BitAndFormatsToConvert)
{
    // ie1g: only the minimum's red decides, black or white.
    for (const bool black : {true, false}) {
        TIEBitmap b;
        ASSERT_TRUE(b.Allocate(9, 2, ie1g, 0));
        // Five white pixels at the even columns of row 1, which leaves 18 - 5 = 13 black ones.
        for (int x = 0; x < 9; x += 2)
            b.SetPixels_ie1g(x, 1, true);
        TImageProc proc(&b);
        const TRGB c = black ? CreateRGB(0, 0, 0) : CreateRGB(255, 255, 255);
        // The maximum is black in both rounds. For white that would be an empty range under the
        // true-colour rule, so the match shows that the maximum is ignored here.
        proc.SetTransparentColors(c, CreateRGB(0, 0, 0), 0);
        ASSERT_EQ(b.PixelFormat(), ie1g);
        EXPECT_EQ(CountAlpha(b, 0), black ? 13 : 5);
        EXPECT_EQ(b.Alpha(2, 1), black ? 255 : 0);
    }

    // A palette image becomes ie24RGB first; ie32RGB carries the alpha in
    // its fourth bytes too.
    TIEBitmap pal;
    Uniform(pal, CreateRGB(1, 2, 3), 3, 3);
    pal.SetPixelFormat(ie8p);
    TImageProc onPal(&pal);
    onPal.SetTransparentColors(CreateRGB(1, 2, 3), CreateRGB(1, 2, 3), 0);
    EXPECT_EQ(pal.PixelFormat(), ie24RGB);
    EXPECT_EQ(CountAlpha(pal, 0), 9);

    TIEBitmap rgba;
    Uniform(rgba, CreateRGB(1, 2, 3), 3, 1);
    rgba.SetPixelFormat(ie32RGB);
    rgba.SetPixels_ie24RGB(2, 0, CreateRGB(9, 9, 9));
    TImageProc onRgba(&rgba);
    onRgba.SetTransparentColors(CreateRGB(1, 2, 3), CreateRGB(1, 2, 3), 40);
    EXPECT_EQ(rgba.PixelFormat(), ie32RGB);
    // Four bytes per pixel: the fourth byte of pixel 0 is at 3 and that of pixel 2 at 2 * 4 + 3 =
    // 11. The byte and the separate alpha channel have to agree.
    EXPECT_EQ(rgba.Scanline(0)[3], 40);
    EXPECT_EQ(rgba.Scanline(0)[11], 255);
    EXPECT_EQ(rgba.Alpha(0, 0), 40);
}

TEST(TImageProcTransparencyTest, ASelectionLimitsWhichPixelsChange)
{
    for (const int depth : {1, 8}) {
        SCOPED_TRACE(depth);
        TSelectingView view;
        Uniform(view.bmp, CreateRGB(7, 7, 7), 8, 6);
        // Starting from 200 and not from 255 tells an untouched pixel apart from one that was
        // reset to opaque.
        view.bmp.AlphaChannel()->Fill(200);
        // Columns 2..4 of rows 1..3; an 8-bit selection at half strength.
        view.Select(2, 1, 4, 3, depth, depth == 1 ? 255 : 128);
        TImageProc proc(&view);
        proc.SetTransparentColors(CreateRGB(7, 7, 7), CreateRGB(7, 7, 7), 0);
        // One probe to the left of the rectangle, then one to the right and one below it, all in
        // the colour range, so the selection alone protects them.
        EXPECT_EQ(view.bmp.Alpha(1, 1), 200) << "in range but not selected";
        EXPECT_EQ(view.bmp.Alpha(5, 3), 200);
        EXPECT_EQ(view.bmp.Alpha(3, 4), 200);
        // Half way from 200 to 0: 200 * 127 / 255 rounds to 100.
        EXPECT_EQ(view.bmp.Alpha(2, 1), depth == 1 ? 0 : 100);
        EXPECT_EQ(view.bmp.Alpha(4, 3), depth == 1 ? 0 : 100);
        EXPECT_FALSE(view.mask.IsEmpty()) << "the selection stays";
    }
}

TEST(TImageProcCropTest, TheBoxOfTheSelectionBecomesTheImage)
{
    // In memory (whose block the buffer takes over) and in the bitmap
    // location (copied into), with a 1-bit and an 8-bit selection.
    for (const TIELocation location : {ieMemory, ieTBitmap}) {
        for (const int depth : {1, 8}) {
            SCOPED_TRACE(testing::Message() << "location " << int(location) << " depth " << depth);
            TSelectingView view;
            // The location is set before the buffer is allocated, so the pixels are created there.
            view.bmp.SetLocation(location);
            Unique(view.bmp, 100, 80);
            view.bmp.SetFilename("kept.bmp");
            int changed = 0;
            // The listener is attached once the image is in place, so what it counts comes from
            // the crop and not from the setup. It belongs to the buffer and must survive the
            // exchange of the contents.
            view.bmp.OnChanged = [&](TIEBitmap*) { ++changed; };
            view.Select(10, 20, 59, 39, depth);
            TImageProc proc(&view);
            proc.SetAutoUndo(false);
            int finished = 0;
            proc.OnFinishWork = [&](TImageProc*) { ++finished; };
            proc.CropSel(false, clNone);
            // Both corners belong to the box, so columns 10 to 59 make 50 and rows 20 to 39 make
            // 20.
            ASSERT_EQ(view.bmp.Width(), 50);
            ASSERT_EQ(view.bmp.Height(), 20);
            EXPECT_EQ(view.bmp.Location(), location);
            EXPECT_EQ(view.bmp.Pixels_ie24RGB(0, 0), At(10, 20));
            EXPECT_EQ(view.bmp.Pixels_ie24RGB(49, 19), At(59, 39));
            // An inner pixel besides the two corners: (17, 3) in the result was (27, 23) before.
            // It would expose a wrong row length that the first row alone does not show.
            EXPECT_EQ(view.bmp.Pixels_ie24RGB(17, 3), At(27, 23));
            EXPECT_FALSE(view.bmp.HasAlphaChannel());
            EXPECT_EQ(view.bmp.Filename(), "kept.bmp");
            EXPECT_GT(changed, 0) << "the buffer's own listener still hears of it";
            // After the crop the old coordinates no longer fit the image, so a mask left standing
            // would select the wrong pixels.
            EXPECT_TRUE(view.mask.IsEmpty()) << "the selection goes";
            EXPECT_EQ(finished, 1);
            EXPECT_GE(view.updates, 1);
        }
    }
}

TEST(TImageProcCropTest, WithoutASelectionTheImageStaysAndIsStillRefreshed)
{
    TSelectingView view;
    Unique(view.bmp, 12, 9);
    const std::vector<TRGB> before = AllPixels(view.bmp);
    TImageProc proc(&view);
    proc.SetAutoUndo(false);
    proc.CropSel(false, clNone);
    EXPECT_EQ(AllPixels(view.bmp), before);
    // The repaint comes even though there was nothing to crop, so the caller need not treat this
    // case differently.
    EXPECT_EQ(view.updates, 1);

    // A mask left from an image of another size selects nothing here.
    ASSERT_TRUE(view.mask.AllocateBits(30, 30, 1));
    // Columns and rows 0 to 5 would fit the 12 x 9 image. If the size of the mask were not
    // compared, the crop would leave a width of 6.
    view.mask.SetRect(0, 0, 5, 5, 255);
    proc.CropSel(false, clNone);
    EXPECT_EQ(view.bmp.Width(), 12);

    TIEBitmap empty;
    TImageProc onEmpty(&empty);
    EXPECT_THROW(onEmpty.CropSel(false, clNone), EIEException);
}

TEST(TImageProcCropTest, AlphaIsKeptOnlyWhereItStillHidesSomething)
{
    struct Case {
        const char* what;
        // The column of that pixel in row 2. Column 0 is outside the box 2 to 5, column 2 is its
        // top left corner.
        int hiddenX;      // the one pixel with alpha 60
        TColor fill;
        bool alphaAfter;
        TRGB pixel00;     // pixel (0, 0) of the result, uncropped (2, 2)
    };
    const TRGB c = CreateRGB(255, 0, 0);
    const Case cases[] = {
        {"alpha left outside the box", 0, clNone, false, c},
        {"alpha inside the box", 2, clNone, true, c},
        // Onto green by 60 / 255, rounded: red 60, green 195.
        {"flattened onto a fill colour", 2, clLime, false, CreateRGB(60, 195, 0)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TSelectingView view;
        Uniform(view.bmp, c, 8, 8);
        // Setting a single alpha creates the channel, with the other pixels opaque.
        view.bmp.SetAlpha(k.hiddenX, 2, 60);
        view.Select(2, 2, 5, 5);
        TImageProc proc(&view);
        proc.SetAutoUndo(false);
        proc.CropSel(false, k.fill);
        ASSERT_EQ(view.bmp.Width(), 4);
        // After the crop the channel is kept only if some pixel in the box is less than opaque. A
        // fill colour merges it away, while clNone asks for no merging.
        EXPECT_EQ(view.bmp.HasAlphaChannel(), k.alphaAfter);
        EXPECT_EQ(view.bmp.Pixels(0, 0), k.pixel00);
        if (k.alphaAfter) {
            EXPECT_EQ(view.bmp.Alpha(0, 0), 60);
            EXPECT_EQ(view.bmp.Alpha(1, 0), 255);
        }
    }
}

TEST(TImageProcCropTest, PixelsOutsideAShapedOrPartialSelectionShowTheBackground)
{
    // A hole in a 1-bit selection shows the view's background (blue); with
    // an alpha channel the hole is transparent too.
    for (const bool withAlpha : {false, true}) {
        SCOPED_TRACE(withAlpha);
        TSelectingView view;
        Uniform(view.bmp, CreateRGB(255, 0, 0), 6, 6);
        // The pixel with alpha 10 lies outside the box and is there just to give the image a
        // channel. Inside the box everything is opaque, so the channel survives because of the
        // hole.
        if (withAlpha)
            view.bmp.SetAlpha(0, 0, 10);
        view.Select(1, 1, 4, 4);
        // The hole at (2, 2) becomes (1, 1) in the result, since the box starts at (1, 1).
        view.mask.SetPixel(2, 2, 0);
        TImageProc proc(&view);
        proc.SetAutoUndo(false);
        proc.CropSel(false, clNone);
        ASSERT_EQ(view.bmp.Width(), 4);
        EXPECT_EQ(view.bmp.Pixels(1, 1), CreateRGB(0, 0, 255));
        EXPECT_EQ(view.bmp.Pixels(0, 0), CreateRGB(255, 0, 0));
        ASSERT_EQ(view.bmp.HasAlphaChannel(), withAlpha);
        if (withAlpha) {
            EXPECT_EQ(view.bmp.Alpha(1, 1), 0);
            EXPECT_EQ(view.bmp.Alpha(0, 0), 255);
        }
    }

    // An 8-bit selection of strength 128 gives colours half way between the
    // background and the image's, rounded.
    TSelectingView view;
    Uniform(view.bmp, CreateRGB(200, 100, 0), 6, 6);
    view.background = clBlack;
    // Onto black the result is the colour times 128 / 255: 200 gives 100.4 and 100 gives 50.2,
    // rounded to 100 and 50.
    view.Select(1, 1, 3, 2, 8, 128);
    TImageProc proc(&view);
    proc.SetAutoUndo(false);
    proc.CropSel(false, clNone);
    ASSERT_EQ(view.bmp.Width(), 3);
    ASSERT_EQ(view.bmp.Height(), 2);
    EXPECT_EQ(view.bmp.Pixels(2, 1), CreateRGB(100, 50, 0));
}

TEST(TImageProcCropTest, PaletteAndBilevelImagesAndTransparencyOnly)
{
    // A palette image keeps its palette; a bilevel box starting inside a
    // byte keeps every bit.
    TSelectingView pal;
    Unique(pal.bmp, 16, 4);
    pal.bmp.SetPixelFormat(ie8p);
    // Taken after the change to a palette, which may have shifted the colour, so that the check
    // concerns the crop alone.
    const TRGB expected = pal.bmp.Pixels(5, 1);
    pal.Select(5, 1, 9, 2);
    TImageProc onPal(&pal);
    onPal.SetAutoUndo(false);
    onPal.CropSel(false, clNone);
    EXPECT_EQ(pal.bmp.PixelFormat(), ie8p);
    EXPECT_EQ(pal.bmp.Pixels(0, 0), expected);

    TSelectingView bits;
    ASSERT_TRUE(bits.bmp.Allocate(20, 3, ie1g, 0));
    // White at each third column, a period that does not divide 8. A copy that moved whole bytes
    // without shifting the bits would put the pattern in the wrong place.
    for (int x = 0; x < 20; x += 3)
        bits.bmp.SetPixels_ie1g(x, 1, true);
    bits.Select(5, 1, 17, 1);
    TImageProc onBits(&bits);
    onBits.SetAutoUndo(false);
    onBits.CropSel(false, clNone);
    ASSERT_EQ(bits.bmp.Width(), 13);
    // Column x of the result was column x + 5. Result column 1, for example, was column 6 and is
    // white.
    for (int x = 0; x < 13; ++x)
        EXPECT_EQ(bits.bmp.Pixels_ie1g(x, 0), (x + 5) % 3 == 0) << x;

    // TransparencyOnly keeps the size and turns the mask into the alpha.
    for (const int depth : {1, 8}) {
        TSelectingView view;
        Unique(view.bmp, 10, 10);
        view.Select(2, 3, 4, 5, depth, depth == 1 ? 255 : 90);
        TImageProc proc(&view);
        proc.SetAutoUndo(false);
        proc.CropSel(true, clNone);
        EXPECT_EQ(view.bmp.Width(), 10);
        // The strength in the mask is taken over as the alpha value: 255 where a 1-bit mask is
        // set, 90 as it stands in an 8-bit one.
        EXPECT_EQ(view.bmp.Alpha(3, 4), depth == 1 ? 255 : 90);
        EXPECT_EQ(view.bmp.Alpha(0, 0), 0);
        // A pixel made fully transparent keeps its colour, so this mode loses nothing but
        // visibility.
        EXPECT_EQ(view.bmp.Pixels_ie24RGB(0, 0), At(0, 0));
    }
}

TEST(TImageProcCropTest, AnUnboundViewCropsToItsOwnRectangleClampedToTheImage)
{
    TIEBitmap b;
    Unique(b, 20, 10);
    TImageProc proc(&b);
    // Unlike the mask corners, right and bottom are exclusive here. Clamped to the 20 x 10 image,
    // the rectangle runs over columns 0 to 7 and rows 4 to 9, which gives 8 x 6.
    proc.SetSelectedRect(TRect{-5, 4, 8, 30}); // left and bottom reach outside
    proc.CropSel(false, clNone);
    ASSERT_EQ(b.Width(), 8);
    ASSERT_EQ(b.Height(), 6);
    EXPECT_EQ(b.Pixels_ie24RGB(0, 0), At(0, 4));

    TIEBitmap c;
    Unique(c, 20, 10);
    TImageProc outside(&c);
    // Entirely to the right of the image, so clamping leaves nothing. That is treated like no
    // selection and not as an empty result.
    outside.SetSelectedRect(TRect{30, 0, 40, 5});
    outside.CropSel(false, clNone);
    EXPECT_EQ(c.Width(), 20);
}

TEST(TImageProcCropTest, AutomaticUndoKeepsTheUncroppedImage)
{
    TSelectingView view;
    Unique(view.bmp, 10, 10);
    view.Select(0, 0, 3, 3);
    TImageProc proc(&view);
    // Nothing switched this on: it is the default for an object bound to a view, and the test
    // relies on it.
    ASSERT_TRUE(proc.AutoUndo());
    proc.CropSel(false, clNone);
    ASSERT_EQ(proc.UndoCount(), 1);
    TIEUndoSource source;
    int operation = 0;
    proc.GetUndoInfo(0, source, operation);
    EXPECT_EQ(operation, 39);
    proc.Undo(false);
    // The undo has to bring back the size as well as the pixels. Column 9 and row 9 lie outside
    // the 4 x 4 crop, so reading them proves that the whole image was kept.
    EXPECT_EQ(view.bmp.Width(), 10);
    EXPECT_EQ(view.bmp.Pixels_ie24RGB(9, 9), At(9, 9));
}

TEST(TImageProcAlphaTest, TheFastFlattenGivesExactlyTheWritersMerge)
{
    // Every alpha against every colour value: row y holds alpha y in
    // blocks (one value over many pixels) on its left half and a different
    // alpha at each pixel on its right half, so both ways through the
    // flatten meet every pair.
    const int w = 1024, h = 256;
    for (const TIEPixelFormat pf : {ie24RGB, ie32RGB}) {
        for (const TRGB bg : {CreateRGB(0, 0, 0), CreateRGB(255, 255, 255), CreateRGB(200, 13, 77)}) {
            SCOPED_TRACE(testing::Message() << int(pf) << " background " << int(bg.r) << "," << int(bg.g) << ","
                                            << int(bg.b));
            TIEBitmap b;
            ASSERT_TRUE(b.Allocate(w, h, pf));
            TIEBitmap* alpha = b.AlphaChannel();
            // Filled and merged apart from the bitmap, so the reference result does not depend on
            // the code under test.
            std::vector<std::uint8_t> expected(std::size_t(w) * 3 * h), alphas(std::size_t(w) * h);
            for (int y = 0; y < h; ++y) {
                std::uint8_t* p = b.Scanline(y);
                std::uint8_t* a = alpha->Scanline(y);
                for (int x = 0; x < w; ++x) {
                    // The colour value repeats every 256 columns, so each half of 512 columns goes
                    // through all the values twice.
                    const std::uint8_t c = std::uint8_t(x);
                    const TRGB colour = CreateRGB(c, std::uint8_t(255 - c), std::uint8_t(c * 7));
                    // On the right half the alpha wraps at 256 and differs from one column to the
                    // next. For a fixed column the 256 rows still run through every alpha, so each
                    // pair of alpha and colour occurs there too.
                    a[x] = x < w / 2 ? std::uint8_t(y) : std::uint8_t(y + x * 37);
                    alphas[std::size_t(y) * w + std::size_t(x)] = a[x];
                    // The step is 4 bytes for ie32RGB and 3 for ie24RGB, with blue first in both.
                    std::uint8_t* px = p + std::size_t(x) * (pf == ie32RGB ? 4 : 3);
                    px[0] = colour.b;
                    px[1] = colour.g;
                    px[2] = colour.r;
                    if (pf == ie32RGB)
                        px[3] = 99;
                    // Copies the three bytes of the TRGB as they lie in memory. The comparison
                    // below is byte by byte and so relies on their order being the same as in a
                    // pixel row.
                    std::memcpy(&expected[(std::size_t(y) * w + std::size_t(x)) * 3], &colour, 3);
                }
                IEMergeRowOntoBackground(&expected[std::size_t(y) * w * 3], &alphas[std::size_t(y) * w], 1, w, bg);
            }
            IEFlattenOntoBackground(b, bg);
            for (int y = 0; y < h; ++y) {
                const std::uint8_t* p = b.Scanline(y);
                for (int x = 0; x < w; ++x) {
                    const std::uint8_t* px = p + std::size_t(x) * (pf == ie32RGB ? 4 : 3);
                    const std::uint8_t* e = &expected[(std::size_t(y) * w + std::size_t(x)) * 3];
                    ASSERT_TRUE(px[0] == e[0] && px[1] == e[1] && px[2] == e[2]) << x << "," << y;
                    if (pf == ie32RGB) {
                        // The marker 99 written earlier has to be intact: the flatten changes the
                        // three colour bytes and leaves the fourth alone.
                        ASSERT_EQ(px[3], 99);
                    }
                }
            }
            EXPECT_TRUE(b.HasAlphaChannel()) << "the channel stays; removing it is the caller's step";
        }
    }
}

TEST(TImageProcTransparencyTest, AnExistingChannelKeepsItsValuesOutsideTheRange)
{
    TIEBitmap b;
    Uniform(b, CreateRGB(1, 1, 1), 4, 2);
    b.SetPixels_ie24RGB(3, 1, CreateRGB(9, 9, 9));
    // 77 is neither opaque nor the value being set, so a channel that was recreated or cleared by
    // the command would be noticed in the pixels outside the range.
    b.AlphaChannel()->Fill(77);
    TImageProc proc(&b);
    proc.SetTransparentColors(CreateRGB(9, 9, 9), CreateRGB(9, 9, 9), 0);
    EXPECT_EQ(b.Alpha(3, 1), 0);
    EXPECT_EQ(b.Alpha(0, 0), 77);
    EXPECT_EQ(b.Alpha(2, 1), 77);
}
