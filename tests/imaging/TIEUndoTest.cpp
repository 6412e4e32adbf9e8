// The undo history: the store, saving with its limit, restoring by position
// from the newest, moving steps between the two lists, and where snapshots
// live.
#include "imaging/TIEUndoStore.h"
#include "imaging/TImageProc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/imaging/ScopedSettings.h"

namespace {

// An 8 x 6 ie24RGB image whose every pixel is (v, v, v), so that a snapshot
// can be told by one pixel.
void Level(TIEBitmap& b, int v, int w = 8, int h = 6)
{
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller carries
    // on after the failure is recorded.
    ASSERT_TRUE(b.Allocate(w, h, ie24RGB));
    b.Fill(TRGBA{std::uint8_t(v), std::uint8_t(v), std::uint8_t(v), 255});
}

// The red channel stands for the whole pixel, as the three colours are equal. A null bitmap gives
// -1, which no level can be because levels are stored as bytes, so a missing snapshot shows up as
// a wrong level and not as a crash.
int LevelOf(const TIEBitmap* b) { return b ? b->Pixels(0, 0).r : -1; }

// Saves the levels 0 .. n-1 with captions "step i", leaving level n in the buffer.
void SaveSteps(TImageProc& proc, TIEBitmap& b, int n)
{
    // Each snapshot is taken before the next level is written, so it holds the state before its
    // step. With n = 3 and room for them, store indexes 0, 1 and 2 hold levels 0, 1 and 2, the
    // buffer ends at 3, and position 0 counted from the newest is level 2.
    for (int i = 0; i < n; ++i) {
        Level(b, i);
        proc.SaveUndo("step " + std::to_string(i), ieuImage, false, 0, nullptr);
    }
    Level(b, n);
}

// A minimal view that owns its bitmap and counts image change notices. It gives no selection mask,
// so the tests that use it deal with whole images.
class TLayerView : public TIEProcView {
public:
    TIEBitmap bmp;
    int changes = 0;
    TIEBitmap* ProcBitmap() override { return &bmp; }
    void ProcUpdate() override {}
    void ProcImageChanged() override { ++changes; }
    TIEMask* ProcSelectionMask() override { return nullptr; }
    TColor ProcBackground() override { return 0; }
};

// Targets of this process's open descriptors that lie in a folder.
std::vector<std::string> OpenFilesIn(const std::string& folder)
{
    std::vector<std::string> out;
    // On Linux the link of an open file that has been unlinked still shows its old path with a
    // suffix added. Comparing the start of the path therefore finds files that a directory listing
    // no longer shows.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        // A link that cannot be read sets ec and is skipped instead of throwing. The added slash
        // keeps out a sibling whose name merely begins the same way: "/tmp/a" must not match
        // "/tmp/ab/file".
        if (!ec && target.rfind(folder + "/", 0) == 0)
            out.push_back(target);
    }
    return out;
}

class TTempFolder {
public:
    TTempFolder()
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/dapplemere-undo-XXXXXX";
        fPath = mkdtemp(pattern);
    }
    ~TTempFolder() { std::filesystem::remove_all(fPath); }
    const std::string& Path() const { return fPath; }

private:
    std::string fPath;
};

// ---------------------------------------------------------------- the store

TEST(TIEUndoStoreTest, IndexedAccessOutsideTheListGivesDefaultsAndIgnoresWrites)
{
    TIEUndoStore store;
    // Entry 0 has no multi-view index and gets layer 4 below; entry 1 has a null image but
    // multi-view index 3. Between them they cover both ways GetInfo picks its index, and show that
    // an entry without an object still counts.
    store.Add(std::make_unique<TIEBitmap>(2, 2, ie8g), ieuImage, 7, -1);
    store.Add(nullptr, ieuSelection, 0, 3);
    store.SetCaptions(0, "first");
    store.SetLayerIndexes(0, 4);
    // With two entries, 2 is the first index past the end. The writes come before the reads, so a
    // stray write would show in the defaults or in the count checked after the loop.
    for (int idx : {-1, 2, 1000}) {
        store.SetCaptions(idx, "x");
        store.SetUndoOperations(idx, 9);
        EXPECT_EQ(store.Captions(idx), "");
        EXPECT_EQ(store.UndoOperations(idx), 0);
        EXPECT_EQ(store.UndoSources(idx), ieuUnknown);
        EXPECT_EQ(store.LayerIndexes(idx), -1);
        EXPECT_EQ(store.MViewIndexes(idx), -1);
        EXPECT_EQ(store.UndoObjects(idx), nullptr);
        EXPECT_EQ(store.UndoStreams(idx), nullptr);
        EXPECT_FALSE(store.ClearAt(idx, true));
    }
    ASSERT_EQ(store.Count(), 2);

    TIEUndoSource source;
    int operation, index;
    std::string caption;
    // The multi-view index, or the layer index when that is negative.
    store.GetInfo(0, source, operation, caption, index);
    EXPECT_EQ(source, ieuImage);
    EXPECT_EQ(operation, 7);
    EXPECT_EQ(caption, "first");
    EXPECT_EQ(index, 4);
    store.GetInfo(1, source, operation, caption, index);
    EXPECT_EQ(index, 3);

    // An entry removed without freeing hands its object back.
    TIEBitmap* kept = store.UndoObjects(0);
    std::unique_ptr<TIEBitmap> back = store.ClearAt(0, false).TakeImage();
    EXPECT_EQ(back.get(), kept);
    EXPECT_EQ(store.Count(), 1);
    // The former entry 1 has moved down to index 0, so indexes held across a removal go stale.
    EXPECT_EQ(store.UndoSources(0), ieuSelection);
}

// A stream that tells when it is freed.
class TTrackedStream : public TMemoryStream {
public:
    // The flag lives outside the stream because it is read after the stream is gone. It must
    // outlive the stream, which is why the test declares it before the two stores.
    explicit TTrackedStream(bool& freed) : fFreed(freed) {}
    ~TTrackedStream() override { fFreed = true; }

private:
    bool& fFreed;
};

TEST(TIEUndoStoreTest, StreamSnapshotsAreOwnedAndChangeHandsWhole)
{
    bool freed = false;
    TIEUndoStore undo, redo;
    auto stream = std::make_unique<TTrackedStream>(freed);
    TStream* raw = stream.get();
    undo.Add(std::unique_ptr<TStream>(std::move(stream)), ieuSelection, 0, -1);
    EXPECT_EQ(undo.UndoStreams(0), raw);
    EXPECT_EQ(undo.UndoObjects(0), nullptr) << "no image in a stream snapshot";

    // From one list to the other, as a restore moves its steps.
    redo.Add(undo.TakeObject(0), undo.UndoSources(0), 0, -1);
    // The stream was taken out of this entry beforehand, so clearing the entry with freeing turned
    // on must not free what the redo list now owns.
    undo.ClearAt(0, true);
    EXPECT_FALSE(freed);
    EXPECT_EQ(redo.UndoStreams(0), raw);

    // Removed without freeing, it is the caller's.
    std::unique_ptr<TStream> back = redo.ClearAt(0, false).TakeStream();
    EXPECT_EQ(back.get(), raw);
    EXPECT_FALSE(freed);
    redo.Add(std::move(back), ieuLayer, 0, -1);
    redo.ClearAll();
    EXPECT_TRUE(freed);
}

// ---------------------------------------------------------------- saving

TEST(TIEUndoSaveTest, TheLimitKeepsTheNewestSnapshots)
{
    struct Case {
        int limit, saves, kept;
        const char* oldest; // caption of store index 0
    };
    // With a limit of 99 and 100 saves, step 0 falls out and "step 1" becomes the oldest. A limit
    // of 1 keeps the last of three saves, and zero or a negative limit stores nothing.
    const Case cases[] = {
        {99, 100, 99, "step 1"},
        {1, 3, 1, "step 2"},
        {0, 3, 0, ""},
        {-5, 3, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        TIEBitmap b;
        TImageProc proc(&b);
        proc.SetUndoLocation(ieMemory);
        proc.SetUndoLimit(c.limit);
        int events = 0;
        proc.OnSaveUndo = [&](TImageProc*, TIEUndoSource s) {
            EXPECT_EQ(s, ieuImage);
            ++events;
        };
        SaveSteps(proc, b, c.saves);
        EXPECT_EQ(proc.UndoCount(), c.kept);
        EXPECT_EQ(proc.CanUndo(), c.kept > 0);
        // A save that pushes out an old snapshot still raises the event, so 100 saves give 100
        // events although 99 are kept. With nothing stored there is no event.
        EXPECT_EQ(events, c.kept > 0 ? c.saves : 0);
        // The store counts from the oldest entry, while UndoCaptions below counts from the newest.
        // When nothing was kept, index 0 is outside the list and yields the empty caption of the
        // row.
        EXPECT_EQ(proc.UndoList().Captions(0), c.oldest);
        if (c.kept > 0) {
            EXPECT_EQ(proc.UndoCaptions(0), "step " + std::to_string(c.saves - 1));
            // The oldest level equals the number of snapshots dropped: 100 - 99 = 1, and 3 - 1 =
            // 2.
            EXPECT_EQ(LevelOf(proc.UndoList().UndoObjects(0)), c.saves - c.kept);
        }
    }
}

TEST(TIEUndoSaveTest, ImagesBelowTwoByTwoAndMissingBuffersStoreNothing)
{
    struct Case {
        const char* name;
        int w, h;
    };
    // One side below two pixels is enough to refuse the snapshot, however long the other side is.
    // The 0 x 0 row leaves the bitmap unallocated.
    const Case cases[] = {{"one pixel wide", 1, 40}, {"one pixel high", 40, 1}, {"empty", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap b;
        if (c.w > 0)
            Level(b, 50, c.w, c.h);
        TImageProc proc(&b);
        proc.SetUndoLimit(99);
        bool fired = false;
        proc.OnSaveUndo = [&](TImageProc*, TIEUndoSource) { fired = true; };
        proc.SaveUndo("x", ieuImage, true, 0, nullptr);
        EXPECT_EQ(proc.UndoCount(), 0);
        EXPECT_FALSE(fired);
    }
    TImageProc unbound;
    unbound.SaveUndo(ieuImage, true);
    EXPECT_EQ(unbound.UndoCount(), 0);
}

TEST(TIEUndoSaveTest, AGivenBufferIsCopiedInsteadOfTheCurrentOneWithAlphaAndPalette)
{
    TIEBitmap current, other;
    Level(current, 10);
    ASSERT_TRUE(other.Allocate(3, 3, ie8p));
    other.SetPalette(5, CreateRGB(1, 2, 3));
    // In this palette format the fill value is an index, so every pixel points at entry 5 and
    // reads as (1, 2, 3). A snapshot without its palette would fail the colour checks below.
    other.Fill(5.0);
    other.AlphaChannel()->Fill(40);
    TImageProc proc(&current);
    proc.SaveUndo("other", ieuImage, false, 12, &other);
    ASSERT_EQ(proc.UndoCount(), 1);
    TIEBitmap* snap = proc.UndoList().UndoObjects(0);
    EXPECT_NE(snap, &other);
    EXPECT_EQ(snap->PixelFormat(), ie8p);
    EXPECT_EQ(snap->Pixels(1, 1), CreateRGB(1, 2, 3));
    EXPECT_EQ(snap->Alpha(2, 2), 40);
    TIEUndoSource source;
    int operation;
    proc.GetUndoInfo(0, source, operation);
    EXPECT_EQ(operation, 12);

    // Restoring brings the format, palette and alpha back into the buffer.
    proc.Undo(false);
    EXPECT_EQ(current.PixelFormat(), ie8p);
    EXPECT_EQ(current.Width(), 3);
    EXPECT_EQ(current.Pixels(0, 0), CreateRGB(1, 2, 3));
    EXPECT_EQ(current.Alpha(0, 0), 40);
}

TEST(TIEUndoSaveTest, ClearRedoOnlyWhenAsked)
{
    TIEBitmap b;
    Level(b, 1);
    TImageProc proc(&b);
    proc.SetUndoLimit(10);
    proc.SetUndoLocation(ieMemory);
    // This puts one entry on the redo list for the later saves to keep or drop. The first two
    // saves leave it there; the third passes true and empties the list while adding its own
    // snapshot.
    proc.SaveRedo("r", ieuImage);
    proc.SaveUndo(ieuImage, false);
    proc.SaveUndoCaptioned("kept", ieuImage);
    EXPECT_EQ(proc.RedoCount(), 1);
    EXPECT_EQ(proc.UndoCaptions(0), "kept");
    EXPECT_EQ(proc.UndoCaptions(1), "");
    proc.SaveUndo("clears", ieuImage, true);
    EXPECT_EQ(proc.RedoCount(), 0);
    EXPECT_EQ(proc.UndoCount(), 3);
}

// ---------------------------------------------------------------- restoring

TEST(TIEUndoRestoreTest, UndoWithoutAutoRedoRestoresAndLeavesTheListsAlone)
{
    TIEBitmap b;
    TImageProc proc(&b);
    proc.SetUndoLimit(99);
    SaveSteps(proc, b, 1);
    ASSERT_EQ(LevelOf(&b), 1);
    proc.Undo(false);
    EXPECT_EQ(LevelOf(&b), 0);
    // Without auto redo the snapshot is restored but stays on the list, so the step is not used up
    // until ClearUndo drops it.
    EXPECT_EQ(proc.UndoCount(), 1);
    EXPECT_EQ(proc.RedoCount(), 0);
    proc.ClearUndo();
    EXPECT_EQ(proc.UndoCount(), 0);
    EXPECT_FALSE(proc.CanUndo());

    // An empty list or a position outside it does nothing.
    Level(b, 7);
    SaveSteps(proc, b, 2);
    // Two snapshots make positions 0 and 1 valid, so 2 is the first one outside.
    for (int position : {2, 5, -1}) {
        proc.UndoAt(position, true);
        EXPECT_EQ(LevelOf(&b), 2);
        EXPECT_EQ(proc.UndoCount(), 2);
    }
    proc.ClearUndoAt(2);
    proc.ClearUndoAt(-1);
    EXPECT_EQ(proc.UndoCount(), 2);
    // Position 1 is the older of the two, so "step 0" goes and "step 1" stays.
    proc.ClearUndoAt(1);
    EXPECT_EQ(proc.UndoCaptions(0), "step 1");
    EXPECT_EQ(proc.UndoCount(), 1);
}

TEST(TIEUndoRestoreTest, UndoAtTwoWithFiveSnapshotsMovesThreeStepsToTheRedoList)
{
    TIEBitmap b;
    TImageProc proc(&b);
    proc.SetUndoLimit(99);
    // The undo list now holds levels 0 to 4 and the buffer holds 5. Position 2 from the newest is
    // level 2, so steps 4, 3 and 2 are the ones undone.
    SaveSteps(proc, b, 5);
    proc.UndoAt(2, true);

    EXPECT_EQ(LevelOf(&b), 2);
    ASSERT_EQ(proc.UndoCount(), 2);
    EXPECT_EQ(proc.UndoCaptions(0), "step 1");
    EXPECT_EQ(proc.UndoCaptions(1), "step 0");
    ASSERT_EQ(proc.RedoCount(), 3);
    // Newest first: the state after step 2 (the old snapshot 3), described as
    // step 2; the oldest is a fresh copy of the image before the undo,
    // described as step 4.
    const TIEUndoStore& redo = proc.RedoList();
    // An undo snapshot holds the image before its step, a redo snapshot the image after it, so
    // pictures shift by one against captions as they move. RedoCaptions(0) and UndoObjects(2) name
    // the same entry, since one counts from the newest and the other from the oldest.
    EXPECT_EQ(proc.RedoCaptions(0), "step 2");
    EXPECT_EQ(LevelOf(redo.UndoObjects(2)), 3);
    EXPECT_EQ(proc.RedoCaptions(1), "step 3");
    EXPECT_EQ(LevelOf(redo.UndoObjects(1)), 4);
    EXPECT_EQ(proc.RedoCaptions(2), "step 4");
    EXPECT_EQ(LevelOf(redo.UndoObjects(0)), 5);

    // Redo mirrors it: step 2 is done again, and a copy of level 2 goes back
    // on the undo list under the step's own description.
    proc.Redo(true);
    EXPECT_EQ(LevelOf(&b), 3);
    EXPECT_EQ(proc.RedoCount(), 2);
    ASSERT_EQ(proc.UndoCount(), 3);
    EXPECT_EQ(proc.UndoCaptions(0), "step 2");
    EXPECT_EQ(LevelOf(proc.UndoList().UndoObjects(2)), 2);
}

TEST(TIEUndoRestoreTest, AStepWhoseCopyCannotBeStoredDescribesNoOtherEntry)
{
    TIEBitmap b;
    TImageProc proc(&b);
    proc.SetUndoLimit(99);
    SaveSteps(proc, b, 3);
    // The redo list starts with a copy of level 3 under its own caption, the entry that could be
    // described wrongly by mistake.
    proc.SaveRedo("older", ieuImage);
    // The image is now too small to be copied for redo.
    Level(b, 9, 1, 1);
    proc.UndoAt(1, true);
    EXPECT_EQ(LevelOf(&b), 1);
    ASSERT_EQ(proc.RedoCount(), 2);
    EXPECT_EQ(proc.RedoCaptions(1), "older");
    // Step 2 needed a copy of the 1 x 1 image and is lost. Level 2 still moves over as the state
    // after step 1. Were the caption of step 2 put on the newest redo entry regardless, "older"
    // would have been renamed.
    EXPECT_EQ(proc.RedoCaptions(0), "step 1");
    EXPECT_EQ(LevelOf(proc.RedoList().UndoObjects(1)), 2);
    EXPECT_EQ(proc.UndoCount(), 1);
}

TEST(TIEUndoRestoreTest, AHandlerSeesTheSnapshotAndMaySkipTheRestore)
{
    TLayerView view;
    TImageProc proc(static_cast<TIEProcView*>(&view));
    proc.SetUndoLimit(99);
    SaveSteps(proc, view.bmp, 2);
    bool handle = true;
    std::vector<int> seen;
    proc.OnUndoRedo = [&](TImageProc*, bool isUndo, TIEUndoSource source, TIEBitmap* obj, int index,
                          bool& handled) {
        EXPECT_EQ(source, ieuImage);
        EXPECT_EQ(index, -1);
        // The sign tells undo from redo in a single list: undo records the level itself, redo its
        // negative.
        seen.push_back(isUndo ? LevelOf(obj) : -LevelOf(obj));
        handled = handle;
    };
    proc.Undo(false);
    EXPECT_EQ(LevelOf(&view.bmp), 2) << "handled: not restored";
    EXPECT_EQ(view.changes, 1) << "the view still hears of it";
    handle = false;
    proc.UndoAt(1, false);
    EXPECT_EQ(LevelOf(&view.bmp), 0);
    EXPECT_EQ(seen, (std::vector<int>{1, 0}));
}

TEST(TIEUndoRestoreTest, SnapshotsTakenWithAViewCarryItsLayer)
{
    TLayerView view;
    TImageProc proc(static_cast<TIEProcView*>(&view));
    EXPECT_TRUE(proc.AutoUndo()) << "made by its view";
    proc.SetUndoLimit(99);
    SaveSteps(proc, view.bmp, 2);
    proc.SaveRedo(ieuImage);
    EXPECT_EQ(proc.UndoList().LayerIndexes(1), 0);
    // The snapshots belong to layer 0, so clearing layer 1 removes nothing. Clearing layer 0
    // empties the redo list as well as the undo list.
    proc.ClearUndoOfLayer(1);
    EXPECT_EQ(proc.UndoCount(), 2);
    proc.ClearUndoOfLayer(0);
    EXPECT_EQ(proc.UndoCount(), 0);
    EXPECT_EQ(proc.RedoCount(), 0);
}

TEST(TIEUndoRestoreTest, CaptionsAreReadAndWrittenByPositionFromTheNewest)
{
    TIEBitmap b;
    TImageProc proc(&b);
    proc.SetUndoLimit(99);
    SaveSteps(proc, b, 3);
    EXPECT_EQ(proc.UndoCaptions(0), "step 2");
    EXPECT_EQ(proc.UndoCaptions(2), "step 0");
    EXPECT_EQ(proc.UndoCaptions(3), "");
    EXPECT_EQ(proc.UndoCaptions(-1), "");
    proc.SetUndoCaptions(2, "renamed");
    proc.SetUndoCaptions(3, "ignored");
    EXPECT_EQ(proc.UndoList().Captions(0), "renamed");
    TIEUndoSource source;
    int operation, index;
    std::string caption;
    proc.GetUndoInfo(1, source, operation, caption, index);
    EXPECT_EQ(caption, "step 1");
    EXPECT_EQ(source, ieuImage);
    // The redo list is empty, and the variables still hold the results of the previous call. The
    // query must overwrite them with defaults, not leave "step 1" behind.
    proc.GetRedoInfo(0, source, operation, caption, index);
    EXPECT_EQ(source, ieuUnknown);
    EXPECT_EQ(caption, "");
}

// ---------------------------------------------------------------- where snapshots live

TEST(TIEUndoLocationTest, SnapshotsLiveInNamelessTemporaryFilesThatCloseWithThem)
{
    ScopedStorageSettings settings;
    TTempFolder folder;
    IEGlobalSettings().TempPath = folder.Path();
    {
        // The inner block ends the life of the processor before the final checks, which show that
        // its remaining snapshots closed their files.
        TIEBitmap b;
        TImageProc proc(&b);
        EXPECT_EQ(proc.UndoLocation(), ieFile);
        proc.SetUndoLimit(99);
        SaveSteps(proc, b, 3);
        ASSERT_EQ(proc.UndoCount(), 3);
        for (int i = 0; i < 3; ++i) {
            const TIEBitmap* snap = proc.UndoList().UndoObjects(i);
            EXPECT_EQ(snap->Location(), ieFile) << "a small image too: minimum file size 0";
            EXPECT_EQ(LevelOf(snap), i);
        }
        // Each snapshot holds one descriptor open, so an undo limit kept in files also uses up
        // that many descriptors.
        EXPECT_EQ(OpenFilesIn(folder.Path()).size(), 3u);
        EXPECT_TRUE(std::filesystem::is_empty(folder.Path())) << "no name left in the folder";

        proc.Undo(false);
        EXPECT_EQ(LevelOf(&b), 2);
        EXPECT_EQ(b.Location(), ieMemory) << "the buffer keeps its own place";
        proc.ClearUndo();
        EXPECT_EQ(OpenFilesIn(folder.Path()).size(), 2u);
    }
    EXPECT_TRUE(OpenFilesIn(folder.Path()).empty());
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

TEST(TIEUndoLocationTest, ChangingTheLocationDropsOnlyTheNewestSnapshot)
{
    ScopedStorageSettings settings;
    TTempFolder folder;
    IEGlobalSettings().TempPath = folder.Path();
    TIEBitmap b;
    TImageProc proc(&b);
    proc.SetUndoLimit(99);
    SaveSteps(proc, b, 3);
    proc.SetUndoLocation(ieFile);
    EXPECT_EQ(proc.UndoCount(), 3) << "the same location changes nothing";
    proc.SetUndoLocation(ieMemory);
    // Only "step 2" was dropped. The two older snapshots keep their files, and the next save adds
    // one in memory behind them at store index 2, so one list can mix both locations.
    ASSERT_EQ(proc.UndoCount(), 2);
    EXPECT_EQ(proc.UndoCaptions(0), "step 1");
    proc.SaveUndo("in memory", ieuImage, false);
    EXPECT_EQ(proc.UndoList().UndoObjects(2)->Location(), ieMemory);
    EXPECT_EQ(proc.UndoList().UndoObjects(1)->Location(), ieFile) << "older snapshots stay where they are";
    EXPECT_EQ(OpenFilesIn(folder.Path()).size(), 2u);
}

} // namespace
