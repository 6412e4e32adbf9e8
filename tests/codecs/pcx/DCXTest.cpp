// The DCX codec: pages read by index, a page table that is never trusted,
// new files and pages inserted, counted and opened one row per page the way
// the window's Open does it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PcxTestFiles.h"
#include "io/IEDetect.h"
#include "io/IEFileFormats.h"
#include "io/TImageIO.h"

using namespace pxtest;

namespace {

// Page i: its own size, depth and colours, so that a page read shows which.
TBytes Page(int i)
{
    TIEBitmap b;
    MakeSource(b, i % 2 ? 16 : kTrueColor, false, 10 + i, 4 + i);
    TIOParams p;
    p.BitsPerSample = i % 2 ? 4 : 8;
    p.SamplesPerPixel = i % 2 ? 1 : 3;
    return WriteWith(PcxWriter, b, p);
}

TRgba PagePicture(int i)
{
    return SourceRgba(i % 2 ? 16 : kTrueColor, false, 10 + i, 4 + i);
}

std::unique_ptr<TRead> ReadPage(const TBytes& File, int Index, bool HeaderOnly = false)
{
    return ReadWith(
        [&](TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& prog, std::unique_ptr<TIEMask>& m) {
            ReadDcxStream(s, b, p, prog, m, HeaderOnly);
        },
        File, -1, [&](TIOParams& p) { p.SetImageIndex(Index); });
}

// Inserts a picture of page i into Stream as page Index.
bool Insert(TStream& Stream, int Index, int i)
{
    TIEBitmap b;
    MakeSource(b, i % 2 ? 16 : kTrueColor, false, 10 + i, 4 + i);
    TIOParams p;
    p.BitsPerSample = i % 2 ? 4 : 8;
    p.SamplesPerPixel = i % 2 ? 1 : 3;
    p.SetImageIndex(Index);
    bool aborted = false;
    TProgressRec prog;
    prog.Aborting = &aborted;
    InsertDcxStream(Stream, b, p, prog);
    return !aborted;
}

// The pages of a DCX file, as pictures.
std::vector<TRgba> Pages(const TBytes& File)
{
    std::vector<TRgba> v;
    TIEMemStream s(File.data(), std::int64_t(File.size()));
    const int n = CountDcxPages(s);
    for (int i = 0; i < n; ++i) {
        auto r = ReadPage(File, i);
        EXPECT_FALSE(r->aborted) << "page " << i;
        v.push_back(ToRgba(r->bmp));
    }
    return v;
}

} // namespace

// Page n is read with its own size and depth; ImageCount is the number of
// pages; an index past the last page reads the last and says so.
TEST(DCX, ReadsPagesByIndex)
{
    const TBytes file = BuildDcx({Page(0), Page(1), Page(2)});
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto r = ReadPage(file, i);
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(ToRgba(r->bmp), PagePicture(i));
        EXPECT_EQ(r->params.ImageCount(), 3);
        EXPECT_EQ(r->params.ImageIndex(), i);
        EXPECT_EQ(r->params.BitsPerSample * r->params.SamplesPerPixel, i % 2 ? 4 : 24);
    }
    auto past = ReadPage(file, 9);
    ASSERT_FALSE(past->aborted);
    EXPECT_EQ(past->params.ImageIndex(), 2);
    EXPECT_EQ(ToRgba(past->bmp), PagePicture(2));
    EXPECT_EQ(ReadPage(file, -4)->params.ImageIndex(), 0);

    auto head = ReadPage(file, 1, true);
    ASSERT_FALSE(head->aborted);
    EXPECT_TRUE(head->bmp.IsEmpty());
    EXPECT_EQ(head->params.Width(), 11);
    EXPECT_EQ(head->params.ImageCount(), 3);

    // A table with room for 1024 pages, as other writers make it, and pages
    // in another order than their offsets.
    const TBytes wide = BuildDcx({Page(0), Page(1)}, 1025);
    EXPECT_EQ(Pages(wide), (std::vector<TRgba>{PagePicture(0), PagePicture(1)}));
    TBytes swapped = file;
    const std::uint32_t a = U32At(file, 4), b = U32At(file, 8);
    for (int k = 0; k < 4; ++k) {
        swapped[std::size_t(4 + k)] = std::uint8_t(b >> (8 * k));
        swapped[std::size_t(8 + k)] = std::uint8_t(a >> (8 * k));
    }
    EXPECT_EQ(Pages(swapped), (std::vector<TRgba>{PagePicture(1), PagePicture(0), PagePicture(2)}));
}

// The table is checked against the file: no magic number, an offset outside
// the file or inside the magic number, no page at all: Aborting. A page is
// bounded by the next offset: its 256-colour palette is found at its end.
TEST(DCX, NeverTrustsTheTable)
{
    const TBytes good = BuildDcx({Page(0), Page(1)});
    auto put32 = [](TBytes b, std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k)
            b[at + std::size_t(k)] = std::uint8_t(v >> (8 * k));
        return b;
    };
    struct Case {
        const char* name;
        TBytes file;
    };
    const Case cases[] = {
        {"no magic number", put32(good, 0, 987654320u)},
        {"offset at the end", put32(good, 8, std::uint32_t(good.size()))},
        {"offset past the end", put32(good, 4, 0xFFFFFFF0u)},
        {"offset inside the magic number", put32(good, 4, 2)},
        {"no page", put32(good, 4, 0)},
        {"magic number alone", TBytes(good.begin(), good.begin() + 4)},
        {"nothing", TBytes{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ReadPage(c.file, 0);
        EXPECT_TRUE(r->aborted);
        EXPECT_TRUE(r->bmp.IsEmpty());
        TIEMemStream s(c.file.data(), std::int64_t(c.file.size()));
        EXPECT_EQ(CountDcxPages(s), 0);
    }

    TIEBitmap b;
    MakeSource(b, 200);
    TIOParams p;
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 1;
    const TBytes eight = WriteWith(PcxWriter, b, p);
    const TBytes two = BuildDcx({eight, Page(1)});
    auto r = ReadPage(two, 0);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(ToRgba(r->bmp), SourceRgba(200));
}

// Inserting: into an empty stream a file of one page whose table is its
// offset and the ending 0; then before, between and after the pages, an
// index past the end appending; the old pages are copied byte for byte.
TEST(DCX, InsertsPages)
{
    TMemoryStream s;
    ASSERT_TRUE(Insert(s, 0, 0));
    TBytes f(s.Memory(), s.Memory() + s.Size());
    EXPECT_EQ(U32At(f, 0), 987654321u);
    EXPECT_EQ(U32At(f, 4), 12u);
    EXPECT_EQ(U32At(f, 8), 0u);
    EXPECT_EQ(TBytes(f.begin() + 12, f.end()), Page(0));

    s.SetPosition(0);
    ASSERT_TRUE(Insert(s, 1, 1)); // after the last
    s.SetPosition(0);
    ASSERT_TRUE(Insert(s, 0, 2)); // before the first
    s.SetPosition(0);
    ASSERT_TRUE(Insert(s, 1, 3)); // in between
    s.SetPosition(0);
    ASSERT_TRUE(Insert(s, 99, 4)); // past the end: appended
    f.assign(s.Memory(), s.Memory() + s.Size());
    EXPECT_EQ(Pages(f), (std::vector<TRgba>{PagePicture(2), PagePicture(3), PagePicture(0), PagePicture(1),
                                            PagePicture(4)}));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(U32At(f, std::size_t(4 + 4 * i)) > 0, true);
    EXPECT_EQ(U32At(f, 24), 0u);

    // A file with a 1024-entry table gets a table just long enough.
    TMemoryStream wide;
    const TBytes w = BuildDcx({Page(0)}, 1025);
    wide.WriteBuffer(w.data(), std::int64_t(w.size()));
    wide.SetPosition(0);
    ASSERT_TRUE(Insert(wide, 1, 1));
    f.assign(wide.Memory(), wide.Memory() + wide.Size());
    EXPECT_EQ(f.size(), 16 + Page(0).size() + Page(1).size());
    EXPECT_EQ(Pages(f), (std::vector<TRgba>{PagePicture(0), PagePicture(1)}));
}

// A stream that holds no DCX file, or one whose table is full, is refused
// and left as it was.
TEST(DCX, InsertRefusesAndLeavesTheStream)
{
    std::vector<TBytes> full(1024, Page(0));
    const TBytes fullFile = BuildDcx(full);
    const TBytes notDcx = Page(0);
    for (const TBytes* f : {&notDcx, &fullFile}) {
        TMemoryStream s;
        s.WriteBuffer(f->data(), std::int64_t(f->size()));
        s.SetPosition(0);
        EXPECT_FALSE(Insert(s, 0, 1));
        EXPECT_EQ(TBytes(s.Memory(), s.Memory() + s.Size()), *f);
    }
}

// Saving makes a new file of one page, whatever the record's index says.
TEST(DCX, SavingMakesANewFile)
{
    TImageIO io;
    MakeSource(*io.IEBitmap(), 16, false, 10, 4);
    io.Params().BitsPerSample = 8;
    io.Params().SamplesPerPixel = 3;
    io.Params().SetImageIndex(5);
    TMemoryStream s;
    ASSERT_TRUE(io.SaveToStreamDCX(s));
    const TBytes f(s.Memory(), s.Memory() + s.Size());
    EXPECT_EQ(U32At(f, 4), 12u);
    EXPECT_EQ(U32At(f, 8), 0u);
    EXPECT_EQ(Pages(f), (std::vector<TRgba>{SourceRgba(16, false, 10, 4)}));
}

// As files through the input/output object: saved, pages inserted, counted
// by the registry's counter, detected by content, and opened the way the
// window's Open does it: one load per page with its index, each giving its
// own page.
TEST(DCX, FilesOpenOneRowPerPage)
{
    TTempDir dir;
    const std::string name = (dir / "pages.dcx").string();
    for (int i = 0; i < 4; ++i) {
        TImageIO io;
        MakeSource(*io.IEBitmap(), i % 2 ? 16 : kTrueColor, false, 10 + i, 4 + i);
        io.Params().BitsPerSample = i % 2 ? 4 : 8;
        io.Params().SamplesPerPixel = i % 2 ? 1 : 3;
        io.Params().SetImageIndex(i);
        ASSERT_TRUE(i == 0 ? io.SaveToFile(name) : io.InsertToFileDCX(name)) << i;
    }
    EXPECT_EQ(IEGetFileFramesCount(name), 4);
    EXPECT_EQ(FindFileFormat(name, 0), ioDCX);

    // The content decides, whatever the name says.
    const std::string renamed = (dir / "pages.bin").string();
    std::filesystem::copy_file(name, renamed);
    EXPECT_EQ(IEGetFileFramesCount(renamed), 4);

    const int frames = IEGetFileFramesCount(name);
    for (int frame = 0; frame < frames; ++frame) {
        TImageIO io;
        io.Params().SetImageIndex(frame);
        ASSERT_TRUE(io.LoadFromFile(name, true)) << frame;
        EXPECT_EQ(ToRgba(*io.IEBitmap()), PagePicture(frame)) << frame;
        EXPECT_EQ(io.Params().FileType, ioDCX);
        EXPECT_EQ(io.Params().ImageCount(), 4);
    }
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(name + "::2", true));
    EXPECT_EQ(ToRgba(*io.IEBitmap()), PagePicture(2));

    TImageIO head;
    ASSERT_TRUE(head.ParamsFromFile(name, false));
    EXPECT_EQ(head.Params().ImageCount(), 4);
}
