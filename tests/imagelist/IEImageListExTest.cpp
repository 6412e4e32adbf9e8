/*
 * Exercises an image list in which an entry pairs an owned bitmap with a filename and descriptive
 * fields. Fill gives the entries values computed from their index, and ExpectEntry recomputes
 * those values to find where an original entry ended up after a change. Snapshot captures the
 * whole list before an operation that must fail, so that one comparison afterwards shows nothing
 * moved. Ownership is followed through TrackedBitmap, whose destructor sets a flag held by the
 * test, and through raw pointers compared with what the list returns.
 */
#include "imagelist/IEImageListEx.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/IEErrors.h"

namespace {

// A buffer that reports its own destruction, so a test can tell which
// buffers the list has freed.
class TrackedBitmap : public TIEBitmap {
public:
    // The flag is borrowed, not owned: the destructor writes through this pointer, so the bool
    // must still exist whenever the bitmap is destroyed.
    TrackedBitmap(int w, int h, bool* freed) : TIEBitmap(w, h, ie24RGB), m_freed(freed) {}
    ~TrackedBitmap() override { *m_freed = true; }

private:
    bool* m_freed;
};

std::unique_ptr<TIEBitmap> MakeBitmap(int w, int h)
{
    return std::make_unique<TIEBitmap>(w, h, ie24RGB);
}

// Everything the list says about one entry, for before/after comparisons.
struct EntryView {
    // Compared by address, so two equal views mean the list still holds the same buffer object.
    // Pixel contents are not compared.
    TIEBitmap* image;
    int width, height;
    std::string filename;
    int bitdepth, bitspersample, samplesperpixel;
    std::string dimensions, color;
    bool operator==(const EntryView&) const = default;
};

// Each entry must have a buffer, because its width and height are read through the pointer. A list
// holding a null image cannot be passed here.
std::vector<EntryView> Snapshot(const TIEImageListEx& list)
{
    std::vector<EntryView> out;
    for (int i = 0; i < list.ImageCount(); ++i) {
        TIEBitmap* b = list.Image(i);
        out.push_back({b, b->Width(), b->Height(), list.Filename(i), list.BitDepth(i),
                       list.BitsPerSample(i), list.SamplesPerPixel(i), list.Dimensions(i),
                       list.Color(i)});
    }
    return out;
}

// Fills a list with n entries whose every field differs per entry and per
// field, so a setter that writes the wrong field or the wrong entry shows.
void Fill(TIEImageListEx& list, int n)
{
    // The list must start empty, since the setters address entries 0 to n-1 while AppendImageRef
    // adds at the end. For i = 1 the entry gets a 2 x 3 bitmap, "/pics/img1.bmp", depths 101, 201
    // and 301, "dim1" and "col1". With n = 0 the list stays empty.
    for (int i = 0; i < n; ++i) {
        list.AppendImageRef(MakeBitmap(i + 1, i + 2), "/pics/img" + std::to_string(i) + ".bmp");
        list.SetBitDepth(i, 100 + i);
        list.SetBitsPerSample(i, 200 + i);
        list.SetSamplesPerPixel(i, 300 + i);
        list.SetDimensions(i, "dim" + std::to_string(i));
        list.SetColor(i, "col" + std::to_string(i));
    }
}

// Here at is the position now and original is the index Fill used, so the two differ once entries
// have shifted. After Remove(0), position 0 should hold original 1: width 2, height 3, bit depth
// 101. These formulas must change together with those in Fill.
void ExpectEntry(const TIEImageListEx& list, int at, int original)
{
    SCOPED_TRACE("entry " + std::to_string(at) + " holding original " + std::to_string(original));
    EXPECT_EQ(list.Image(at)->Width(), original + 1);
    EXPECT_EQ(list.Image(at)->Height(), original + 2);
    EXPECT_EQ(list.Filename(at), "/pics/img" + std::to_string(original) + ".bmp");
    EXPECT_EQ(list.BitDepth(at), 100 + original);
    EXPECT_EQ(list.BitsPerSample(at), 200 + original);
    EXPECT_EQ(list.SamplesPerPixel(at), 300 + original);
    EXPECT_EQ(list.Dimensions(at), "dim" + std::to_string(original));
    EXPECT_EQ(list.Color(at), "col" + std::to_string(original));
}

} // namespace

TEST(IEImageListEx, AppendReturnsOldCountAndKeepsTheBufferItself)
{
    TIEImageListEx list;
    std::vector<TIEBitmap*> given;
    for (int i = 0; i < 4; ++i) {
        auto b = MakeBitmap(2, 2);
        given.push_back(b.get());
        EXPECT_EQ(list.AppendImageRef(std::move(b), "f" + std::to_string(i)), i);
    }
    ASSERT_EQ(list.ImageCount(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(list.Image(i), given[i]) << "appending must not copy";
        EXPECT_EQ(list.Filename(i), "f" + std::to_string(i));
        EXPECT_EQ(list.BitDepth(i), 0);
        EXPECT_EQ(list.BitsPerSample(i), 0);
        EXPECT_EQ(list.SamplesPerPixel(i), 0);
        EXPECT_EQ(list.Dimensions(i), "");
        EXPECT_EQ(list.Color(i), "");
    }
}

TEST(IEImageListEx, FieldsAreKeptPerEntry)
{
    TIEImageListEx list;
    Fill(list, 3);
    for (int i = 0; i < 3; ++i)
        ExpectEntry(list, i, i);
}

TEST(IEImageListEx, RemoveShiftsLaterEntriesAndFreesOnlyTheRemovedBuffer)
{
    TIEImageListEx list;
    Fill(list, 3);
    bool freed = false;
    // Swaps in a tracked buffer for entry 0 only, so the flag reports on the removed entry. The
    // survivors are checked by reading their buffers through ExpectEntry.
    list.SetImage(0, std::make_unique<TrackedBitmap>(1, 2, &freed));

    list.Remove(0);
    EXPECT_TRUE(freed);
    ASSERT_EQ(list.ImageCount(), 2);
    ExpectEntry(list, 0, 1);
    ExpectEntry(list, 1, 2);

    // The last index is valid too.
    list.Remove(1);
    ASSERT_EQ(list.ImageCount(), 1);
    ExpectEntry(list, 0, 1);
}

TEST(IEImageListEx, ReplaceCopiesIntoTheEntrysOwnBuffer)
{
    TIEImageListEx list;
    Fill(list, 2);
    // Remembered so the test can tell copying into the existing buffer from swapping in a new one.
    TIEBitmap* own = list.Image(1);

    // A palette image with an alpha channel, so every part Replace must copy
    // differs from the entry's 2x3 RGB buffer.
    TIEBitmap src(3, 2, ie8p);
    // Walks the 3 x 2 pixels row by row: i = 4 is column 1, row 1. The stored index runs
    // backwards, from 5 at (0, 0) to 0 at (2, 1), so pixel values differ from their positions.
    for (int i = 0; i < 6; ++i) {
        src.SetPalette(i, CreateRGB(10 * i, 20 * i, 30 * i));
        src.SetPixels_ie8(i % 3, i / 3, static_cast<std::uint8_t>(5 - i));
    }
    // One pixel gets a distinct alpha. The later check of 255 at (0, 0) shows that the remaining
    // alpha is carried over rather than filled with this value.
    src.SetAlpha(1, 1, 77);

    list.Replace(src, 1);

    EXPECT_EQ(list.Image(1), own) << "the entry must keep its buffer object";
    TIEBitmap& got = *list.Image(1);
    ASSERT_EQ(got.Width(), 3);
    ASSERT_EQ(got.Height(), 2);
    EXPECT_EQ(got.PixelFormat(), ie8p);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(got.Pixels_ie8(i % 3, i / 3), 5 - i);
        EXPECT_EQ(got.Palette(i), CreateRGB(10 * i, 20 * i, 30 * i));
    }
    EXPECT_EQ(got.Alpha(1, 1), 77);
    EXPECT_EQ(got.Alpha(0, 0), 255);

    // The caller's buffer is untouched and still its own.
    EXPECT_EQ(src.Width(), 3);
    EXPECT_EQ(src.Pixels_ie8(0, 0), 5);
    EXPECT_EQ(src.Alpha(1, 1), 77);
    // Writing to the source after the copy exposes shared storage: pixels, palette or alpha held
    // in common would change in the entry too. Palette entry 5 must stay (50, 100, 150), from 10 *
    // 5, 20 * 5 and 30 * 5.
    src.SetPixels_ie8(0, 0, 200);
    src.SetPalette(5, CreateRGB(1, 2, 3));
    src.SetAlpha(1, 1, 9);
    EXPECT_EQ(got.Pixels_ie8(0, 0), 5);
    EXPECT_EQ(got.Palette(5), CreateRGB(50, 100, 150));
    EXPECT_EQ(got.Alpha(1, 1), 77);

    // No other field of the entry, and nothing of the other entry, changes.
    EXPECT_EQ(list.Filename(1), "/pics/img1.bmp");
    EXPECT_EQ(list.BitDepth(1), 101);
    EXPECT_EQ(list.BitsPerSample(1), 201);
    EXPECT_EQ(list.SamplesPerPixel(1), 301);
    EXPECT_EQ(list.Dimensions(1), "dim1");
    EXPECT_EQ(list.Color(1), "col1");
    ExpectEntry(list, 0, 0);
}

TEST(IEImageListEx, ReplaceGivesAnEntryWithoutBufferACopy)
{
    TIEImageListEx list;
    // A null buffer still makes an entry, so index 0 is valid and Replace has to create the bitmap
    // itself.
    list.AppendImageRef(nullptr, "a");
    TIEBitmap src(4, 3, ie24RGB);
    src.SetPixels_ie24RGB(3, 2, CreateRGB(1, 2, 3));

    list.Replace(src, 0);

    ASSERT_NE(list.Image(0), nullptr);
    EXPECT_NE(list.Image(0), &src);
    ASSERT_EQ(list.Image(0)->Width(), 4);
    EXPECT_EQ(list.Image(0)->Pixels_ie24RGB(3, 2), CreateRGB(1, 2, 3));
}

TEST(IEImageListEx, SetImageFreesThePreviousBufferAndOwnsTheNewOne)
{
    // Both flags are declared outside the inner block because the list's destructor, run at the
    // end of that block, sets newFreed.
    bool oldFreed = false, newFreed = false;
    {
        TIEImageListEx list;
        Fill(list, 2);
        list.SetImage(1, std::make_unique<TrackedBitmap>(1, 1, &oldFreed));
        ASSERT_FALSE(oldFreed);

        auto fresh = std::make_unique<TrackedBitmap>(7, 5, &newFreed);
        // Taken before the move, which leaves fresh null.
        TIEBitmap* raw = fresh.get();
        list.SetImage(1, std::move(fresh));

        EXPECT_TRUE(oldFreed);
        EXPECT_FALSE(newFreed);
        EXPECT_EQ(list.Image(1), raw);
        EXPECT_EQ(list.Image(1), raw) << "reading twice gives the same object";
        EXPECT_EQ(list.Image(1)->Width(), 7);
        EXPECT_EQ(list.Filename(1), "/pics/img1.bmp");
    }
    EXPECT_TRUE(newFreed) << "the list frees what it owns when destroyed";
}

TEST(IEImageListEx, SetImageAtABadIndexLeavesTheBufferWithTheCaller)
{
    for (const int entries : {0, 2}) {
        // The two indices just outside the range: -1 and the entry count. For the empty list they
        // are -1 and 0, for two entries -1 and 2.
        for (const int idx : {-1, entries}) {
            SCOPED_TRACE(std::to_string(idx) + " of " + std::to_string(entries));
            TIEImageListEx list;
            Fill(list, entries);
            const std::vector<EntryView> before = Snapshot(list);
            bool freed = false;
            auto mine = std::make_unique<TrackedBitmap>(7, 5, &freed);
            TIEBitmap* raw = mine.get();
            // Converted to the base pointer type beforehand. Passing mine directly would build a
            // temporary unique_ptr that takes the buffer and frees it when the call throws,
            // whatever SetImage did. With handed, std::move is only a cast, so ownership stays
            // here unless SetImage actually takes it.
            std::unique_ptr<TIEBitmap> handed = std::move(mine);

            EXPECT_THROW(list.SetImage(idx, std::move(handed)), EListError);
            EXPECT_FALSE(freed);
            ASSERT_EQ(handed.get(), raw) << "the caller still owns its buffer";
            EXPECT_EQ(handed->Width(), 7);
            EXPECT_EQ(Snapshot(list), before);
        }
    }
}

TEST(IEImageListEx, ClearFreesEverythingAndLeavesAUsableList)
{
    TIEImageListEx list;
    list.Clear();
    EXPECT_EQ(list.ImageCount(), 0);

    bool freed[3] = {};
    // The reference matters: &f must be the address of the array element, not of a loop copy that
    // is gone by the time Clear runs.
    for (bool& f : freed)
        list.AppendImageRef(std::make_unique<TrackedBitmap>(2, 2, &f), "x");
    list.Clear();
    EXPECT_EQ(list.ImageCount(), 0);
    for (bool f : freed)
        EXPECT_TRUE(f);

    // An index of 0 shows that numbering starts afresh after Clear.
    EXPECT_EQ(list.AppendImageRef(MakeBitmap(1, 1), "y"), 0);
}

TEST(IEImageListEx, BadIndexThrowsListErrorAndChangesNothing)
{
    using Op = std::function<void(TIEImageListEx&, TIEBitmap&)>;
    // The bitmap argument serves as the source for the Replace cases; the others ignore it. The
    // message is compared in full, so spacing and punctuation count.
    struct Case {
        const char* name;
        int entries;
        Op op;
        const char* message;
    };
    // The text repeats the index as passed, and its upper bound is the entry count minus one: 3
    // entries give 0..2. An empty list has no such range and gets a different ending.
    const Case cases[] = {
        {"Remove(-1)", 3, [](TIEImageListEx& l, TIEBitmap&) { l.Remove(-1); },
         "List index out of bounds (-1).  TList range is 0..2"},
        {"Replace at ImageCount", 3, [](TIEImageListEx& l, TIEBitmap& b) { l.Replace(b, 3); },
         "List index out of bounds (3).  TList range is 0..2"},
        {"BitDepth(5) of 5", 5, [](TIEImageListEx& l, TIEBitmap&) { (void)l.BitDepth(5); },
         "List index out of bounds (5).  TList range is 0..4"},
        {"SetColor(-1)", 2, [](TIEImageListEx& l, TIEBitmap&) { l.SetColor(-1, "c"); },
         "List index out of bounds (-1).  TList range is 0..1"},
        {"SetImage past the end", 2,
         [](TIEImageListEx& l, TIEBitmap&) { l.SetImage(2, MakeBitmap(9, 9)); },
         "List index out of bounds (2).  TList range is 0..1"},
        {"Image(-1) of none", 0, [](TIEImageListEx& l, TIEBitmap&) { (void)l.Image(-1); },
         "List index out of bounds (-1).  TList is empty"},
        {"Remove(0) of none", 0, [](TIEImageListEx& l, TIEBitmap&) { l.Remove(0); },
         "List index out of bounds (0).  TList is empty"},
        {"Replace(0) of none", 0, [](TIEImageListEx& l, TIEBitmap& b) { l.Replace(b, 0); },
         "List index out of bounds (0).  TList is empty"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEImageListEx list;
        Fill(list, c.entries);
        TIEBitmap src(6, 6, ie24RGB);
        const std::vector<EntryView> before = Snapshot(list);

        try {
            // ADD_FAILURE does not end the test, so the unchanged-state checks below still run
            // when nothing is thrown. An exception of another type is not caught here and would
            // leave the loop, skipping the remaining cases.
            c.op(list, src);
            ADD_FAILURE() << "no exception";
        } catch (const EListError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(Snapshot(list), before);
        EXPECT_EQ(src.Width(), 6);
    }
}
