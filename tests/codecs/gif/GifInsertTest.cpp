// Inserting and replacing frames through the input/output object: an
// animation built frame by frame from nothing, frames put at the start and in
// the middle of an existing file and one replaced, each file read back by our
// reader, by giflib and by ImageMagick with the same frames, delays and loop
// count; and the refusals that leave the file as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "GifTestUtil.h"
#include "io/IEDetect.h"

using namespace giftest;

namespace {

const TRGB Red = CreateRGB(255, 0, 0), Green = CreateRGB(0, 255, 0), Blue = CreateRGB(0, 0, 255),
           White = CreateRGB(255, 255, 255);

// A picture of two colours in stripes, Width x Height.
void Stripes(TIEBitmap& b, int Width, int Height, TRGB A, TRGB B)
{
    // Row 0 starts with two pixels of B, then two of A; row 1 starts with A, because y shifts the
    // pattern by one stripe. A swapped row or a wrong row length therefore shows up in the
    // comparison.
    b.Allocate(Width, Height, ie24RGB);
    for (int y = 0; y < Height; ++y)
        for (int x = 0; x < Width; ++x)
            b.SetPixels(x, y, (x / 2 + y) % 2 ? A : B);
}

// Counts the places where What starts in the raw bytes. After a match the search resumes one byte
// further on, and the loop ends through the return inside it once nothing more is found.
int Occurrences(const TBytes& Bytes, const std::string& What)
{
    int n = 0;
    for (auto it = Bytes.begin();; ++it) {
        it = std::search(it, Bytes.end(), What.begin(), What.end());
        if (it == Bytes.end())
            return n;
        ++n;
    }
}

// One frame as it is handed to the writer and, later, as the expected result of reading it back.
// The defaults put it at the top left corner with no delay.
struct TInserted {
    TIEBitmap Picture;
    int Left = 0, Top = 0, Delay = 0;
};

// Writes F into File at Index and returns whether the writer accepted it. For an insertion, Index
// is the place the new frame will have, so the current frame count appends; for a replacement it
// must name an existing frame. Index is passed on unchecked so that the tests can try bad values.
bool Insert(const fs::path& File, TInserted& F, int Index, bool Replace = false)
{
    // The object works on the caller's bitmap, which is why F is not const.
    TImageIO io(&F.Picture);
    io.Params().SetImageIndex(Index);
    io.Params().BitsPerSample = 8;
    io.Params().GIF_XPos = F.Left;
    io.Params().GIF_YPos = F.Top;
    io.Params().GIF_DelayTime = F.Delay;
    io.Params().GIF_Action = ioGIF_DontRemove;
    return Replace ? io.ReplaceFileGIF(File.string()) : io.InsertToFileGIF(File.string());
}

// Our frames read alone, giflib's frames and ImageMagick's view of the file
// all agree with what was put in.
void ExpectFrames(const fs::path& File, std::vector<TInserted*> Frames)
{
    const TBytes bytes = Slurp(File);
    // Searched in the raw bytes, since a decoder that reports one loop value would not reveal a
    // duplicated extension.
    EXPECT_EQ(Occurrences(bytes, "NETSCAPE2.0"), 1) << "one loop extension";
    EXPECT_EQ(IEGetFileFramesCount(File.string()), int(Frames.size()));
    const TGiflibFile theirs = GiflibDecode(bytes);
    ASSERT_TRUE(theirs.Ok);
    // An inserted or replaced frame leaves the file looping endlessly, even where the file started
    // with a loop count of 3.
    EXPECT_EQ(theirs.Loop, 0);
    ASSERT_EQ(theirs.Frames.size(), Frames.size());
    for (std::size_t i = 0; i < Frames.size(); ++i) {
        SCOPED_TRACE(i);
        TInserted& f = *Frames[i];
        auto r = ReadRaw(bytes, int(i));
        ASSERT_FALSE(r->Aborted);
        EXPECT_TRUE(SamePicture(PictureOf(*r), PictureOf(f.Picture)));
        EXPECT_EQ(r->Params.GIF_XPos, f.Left);
        EXPECT_EQ(r->Params.GIF_DelayTime, f.Delay);
        EXPECT_TRUE(SamePicture(PictureOf(theirs.Frames[i]), PictureOf(f.Picture)));
        EXPECT_EQ(theirs.Frames[i].Delay, f.Delay);
        EXPECT_EQ(theirs.Frames[i].Top, f.Top);
        EXPECT_GE(theirs.Width, f.Left + f.Picture.Width()) << "the screen holds every frame";
        EXPECT_GE(theirs.Height, f.Top + f.Picture.Height());
    }
    // The checks through giflib are done by now, so without ImageMagick the function returns
    // quietly and the test still counts as passed.
    if (!HaveConvert())
        return;
    // Prints one line per frame with its delay and its signed offsets, so a frame at left 10 reads
    // as +10. The doubled backslash leaves the newline escape for identify to interpret.
    const auto info = Capture("identify -format '%T %X %Y\\n' " + Quoted(File));
    const auto verbose = Capture("identify -verbose " + Quoted(File));
    ASSERT_TRUE(info && verbose);
    std::istringstream lines(*info);
    for (TInserted* f : Frames) {
        // If identify printed too few lines, the extraction fails and this -1 stays, which matches
        // no expected delay.
        int delay = -1;
        std::string x, y;
        lines >> delay >> x >> y;
        EXPECT_EQ(delay, f->Delay);
        EXPECT_EQ(x, "+" + std::to_string(f->Left));
    }
    EXPECT_NE(verbose->find("Iterations: 0"), std::string::npos) << "an endless loop";
}

// Inserting at 0 creates the file, and each later index equals the current frame count, so it
// appends. The whole file is checked after each step, which shows that earlier frames survive the
// rewriting.
TEST(GifInsert, BuildsAnAnimationFromNothing)
{
    TTempDir dir;
    const fs::path file = dir / "anim.gif";
    TInserted a, b, c;
    b.Left = 10;
    b.Top = 3;
    c.Left = 2;
    c.Top = 1;
    a.Delay = 5;
    b.Delay = 7;
    c.Delay = 9;
    Stripes(a.Picture, 12, 6, Red, Blue);
    Stripes(b.Picture, 5, 8, Green, White);
    Stripes(c.Picture, 3, 3, Blue, White);
    ASSERT_TRUE(Insert(file, a, 0));
    ExpectFrames(file, {&a});
    ASSERT_TRUE(Insert(file, b, 1));
    ExpectFrames(file, {&a, &b});
    ASSERT_TRUE(Insert(file, c, 2));
    ExpectFrames(file, {&a, &b, &c});
    // The screen grew to hold the frame at (10, 3).
    TImageIO io;
    io.Params().SetImageIndex(1);
    ASSERT_TRUE(io.ParamsFromFile(file.string(), ioGIF));
    // The second frame sets both limits: 10 + 5 = 15 across and 3 + 8 = 11 down, beyond the 12 x 6
    // of the first.
    EXPECT_EQ(io.Params().GIF_WinWidth, 15);
    EXPECT_EQ(io.Params().GIF_WinHeight, 11);
}

TEST(GifInsert, InsertsAnywhereAndReplacesKeepingTheRest)
{
    TTempDir dir;
    const fs::path file = dir / "made.gif";
    // Three frames made elsewhere: a comment, a loop count of 3 twice over,
    // a graphic control extension per frame.
    TGifSpec s;
    s.Width = 12;
    s.Height = 6;
    s.Global = {Red, Blue, Green, White};
    s.Loop = 3;
    s.Comments = {"kept"};
    std::vector<std::unique_ptr<TInserted>> made;
    for (int i = 0; i < 3; ++i) {
        TFrameSpec f;
        f.Width = 12;
        f.Height = 6;
        f.Control = true;
        // The delays 20, 21 and 22 differ, so frames that changed places would be noticed.
        f.Delay = 20 + i;
        f.Indices.assign(72, std::uint8_t(i));
        s.Frames.push_back(f);
        made.push_back(std::make_unique<TInserted>());
        TInserted& m = *made.back();
        m.Delay = 20 + i;
        m.Left = m.Top = 0;
        const TRGB c = s.Global[std::size_t(i)];
        m.Picture.Allocate(12, 6, ie24RGB);
        // The bitmap's pixel type takes blue first here, so the colour's parts are passed in
        // reverse.
        m.Picture.Fill(TRGBA{c.b, c.g, c.r, 255});
    }
    TBytes bytes = BuildGif(s);
    // A second loop extension before the last frame.
    const TBytes loop{0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 3, 0, 0};
    const TBytes gce{0x21, 0xF9, 4};
    // find_end gives the last match, which belongs to the third frame because all three have a
    // control extension. Inserting in front of it keeps that extension next to the image it
    // applies to.
    const auto last = std::find_end(bytes.begin(), bytes.end(), gce.begin(), gce.end());
    bytes.insert(last, loop.begin(), loop.end());
    WriteFile(file, bytes);
    ASSERT_EQ(IEGetFileFramesCount(file.string()), 3);

    TInserted first, middle, replaced;
    first.Left = first.Top = 1;
    first.Delay = 3;
    middle.Left = 4;
    middle.Delay = 4;
    replaced.Top = 2;
    replaced.Delay = 6;
    Stripes(first.Picture, 4, 4, White, Red);
    Stripes(middle.Picture, 6, 3, Green, Blue);
    Stripes(replaced.Picture, 9, 4, Red, Green);
    ASSERT_TRUE(Insert(file, first, 0));
    // Indices refer to the file as it is now. The first insertion moved the original frames to 1,
    // 2 and 3, so 2 lands between made[0] and made[1].
    ASSERT_TRUE(Insert(file, middle, 2));
    ExpectFrames(file, {&first, made[0].get(), &middle, made[1].get(), made[2].get()});
    // By now made[1] stands at index 3 and is the frame that goes; the count stays at five.
    ASSERT_TRUE(Insert(file, replaced, 3, true));
    ExpectFrames(file, {&first, made[0].get(), &middle, &replaced, made[2].get()});
    auto r = ReadRaw(Slurp(file), 0, false, true);
    // The list must equal this single entry, so the comment was neither lost nor repeated over
    // three rewrites.
    EXPECT_EQ(r->Params.GIF_Comments, TStringList{"kept"});
}

TEST(GifInsert, RefusesWithoutTouchingTheFile)
{
    TTempDir dir;
    TInserted f;
    Stripes(f.Picture, 4, 4, Red, Blue);
    TGifSpec s;
    s.Global = {Red, Blue};
    TFrameSpec one;
    one.Indices = {1};
    s.Frames = {one};
    const TBytes good = BuildGif(s);
    struct TCase {
        const char* name;
        TBytes bytes;
        int index;
        bool replace;
    } cases[] = {
        {"not a GIF", TBytes{'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0, false},
        {"blocks cut short", TBytes(good.begin(), good.end() - 3), 0, false},
        {"insert beyond the end", good, 2, false},
        {"insert before the start", good, -1, false},
        {"replace a frame that is not there", good, 1, true},
    };
    for (const TCase& c : cases) {
        const fs::path file = dir / "f.gif";
        WriteFile(file, c.bytes);
        EXPECT_FALSE(Insert(file, f, c.index, c.replace)) << c.name;
        // Comparing all bytes catches a writer that fails only after it has begun to change the
        // file.
        EXPECT_EQ(Slurp(file), c.bytes) << c.name;
    }
    // Replacing in a file that does not exist makes nothing.
    EXPECT_FALSE(Insert(dir / "none.gif", f, 0, true));
    EXPECT_FALSE(fs::exists(dir / "none.gif"));
}

TEST(GifInsert, OneBitThatCannotHoldTheColoursKeepsThem)
{
    TTempDir dir;
    TIEBitmap five;
    five.Allocate(10, 2, ie24RGB);
    // The red part runs through 0, 50, 100, 150 and 200 twice across the ten columns, giving five
    // colours.
    for (int x = 0; x < 10; ++x)
        for (int y = 0; y < 2; ++y)
            five.SetPixels(x, y, CreateRGB(std::uint8_t(50 * (x % 5)), 10, 20));
    TImageIO io(&five);
    // Set directly rather than through Insert, which would ask for 8 bits. One bit has room for
    // two colours, so the writer has to go up to 8 to keep all five.
    io.Params().BitsPerSample = 1;
    ASSERT_TRUE(io.InsertToFileGIF((dir / "five.gif").string()));
    auto r = ReadRaw(Slurp(dir / "five.gif"));
    ASSERT_FALSE(r->Aborted);
    EXPECT_EQ(r->Params.BitsPerSample, 8);
    EXPECT_TRUE(SamePicture(PictureOf(*r), PictureOf(five)));
}

} // namespace
