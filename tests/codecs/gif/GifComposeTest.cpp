// Frame composition: the four disposal methods (consecutive "restore to
// previous" frames and one after a "restore to background" frame above all),
// the pixel format of composed frames, the cache of the input/output object
// (frame k then k + 1 decodes one frame; a rewritten file is composed
// afresh; the all-frames mode), and an animated file opened frame by frame
// as the window's Open does it.

#include <gtest/gtest.h>

#include "GifTestUtil.h"
#include "imagelist/IEImageListEx.h"
#include "io/IEDetect.h"
#include "io/TIEFolderImages.h"

using namespace giftest;

namespace {

const TRGB Red = CreateRGB(255, 0, 0), Green = CreateRGB(0, 255, 0), Blue = CreateRGB(0, 0, 255),
           White = CreateRGB(255, 255, 255), Black = CreateRGB(0, 0, 0);
constexpr TRgba R{255, 0, 0, 255}, G{0, 255, 0, 255}, B{0, 0, 255, 255}, W{255, 255, 255, 255};

TFrameSpec Solid(int Left, int Top, int Width, int Height, std::uint8_t Index, int Disposal)
{
    TFrameSpec f;
    f.Left = Left;
    f.Top = Top;
    f.Width = Width;
    f.Height = Height;
    f.Indices.assign(std::size_t(Width * Height), Index);
    f.Control = true;
    f.Disposal = Disposal;
    f.Delay = 10;
    return f;
}

// An 8 x 4 screen: a red frame left in place, a green square restored to
// background, a blue one and then a white one each restored to previous, a
// last green pixel.
TGifSpec Disposals()
{
    TGifSpec s;
    s.Width = 8;
    s.Height = 4;
    s.Global = {Red, Green, Blue, White};
    s.Frames = {Solid(0, 0, 8, 4, 0, 1), Solid(0, 0, 2, 2, 1, 2), Solid(4, 0, 2, 2, 2, 3), Solid(6, 2, 2, 2, 3, 3),
                Solid(2, 2, 1, 1, 1, 0)};
    return s;
}

struct TCompose {
    bool Aborted = false;
    int Frames = 0;
    int Progress = 0;
    TIEBitmap Bitmap;
    TIOParams Params;
};

// One load through the composer with a state slot, as the hook makes it.
std::unique_ptr<TCompose> Compose(const TBytes& File, int Index, std::unique_ptr<TIECodecState>* State,
                                  const TGifComposeOptions& Options = {})
{
    auto c = std::make_unique<TCompose>();
    c->Params.SetImageIndex(Index);
    TIEMemStream s(File.data(), std::int64_t(File.size()));
    TProgressRec prog;
    prog.Aborting = &c->Aborted;
    TCompose* out = c.get();
    prog.fOnProgress = [out](void*, int) { ++out->Progress; };
    GifComposeFrame(s, c->Bitmap, c->Frames, c->Params, prog, State, Options);
    return c;
}

TGifComposeOptions Cached(const std::string& Name, std::int64_t Time = 1)
{
    TGifComposeOptions o;
    o.UseCache = true;
    o.Key = {Name, 1000, Time};
    return o;
}

int Decoded(const std::unique_ptr<TIECodecState>& State)
{
    const auto* c = dynamic_cast<const TGifCompositionCache*>(State.get());
    return c ? c->LastDecodedFrames : -1;
}

TEST(GifCompose, DisposalsLeaveRestoreAndUncover)
{
    const TBytes file = BuildGif(Disposals());
    std::vector<TPicture> got;
    for (int i = 0; i < 5; ++i) {
        auto c = Compose(file, i, nullptr);
        ASSERT_FALSE(c->Aborted) << i;
        EXPECT_EQ(c->Frames, 5);
        EXPECT_EQ(c->Params.Width(), 8);
        EXPECT_EQ(c->Params.GIF_XPos, 0);
        EXPECT_EQ(c->Params.GIF_Action, ioGIF_DrawBackground);
        got.push_back(PictureOf(c->Bitmap));
    }
    EXPECT_EQ(got[1].At(0, 0), G);
    // Frame 2: the green square was restored to background, uncovered.
    EXPECT_EQ(got[2].At(0, 0).a, 0);
    EXPECT_EQ(got[2].At(1, 1).a, 0);
    EXPECT_EQ(got[2].At(4, 0), B);
    EXPECT_EQ(got[2].At(2, 0), R);
    // Frame 3: the blue square gave back what was under it, red, and the
    // green square's place stays uncovered (the screen was kept after that
    // disposal, not before it).
    EXPECT_EQ(got[3].At(4, 0), R);
    EXPECT_EQ(got[3].At(0, 0).a, 0);
    EXPECT_EQ(got[3].At(6, 2), W);
    // Frame 4: the white square restored in turn.
    EXPECT_EQ(got[4].At(6, 2), R);
    EXPECT_EQ(got[4].At(4, 0), R);
    EXPECT_EQ(got[4].At(2, 2), G);
    EXPECT_EQ(got[4].At(0, 0).a, 0);

    if (!HaveConvert())
        GTEST_SKIP() << "ImageMagick's convert is not on the PATH; the comparison with -coalesce is skipped";
    TTempDir dir;
    WriteFile(dir / "d.gif", file);
    const std::vector<TPicture> ref = Coalesce(dir / "d.gif");
    ASSERT_EQ(ref.size(), 5u);
    const TRgba uncovered = R;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(SamePicture(got[std::size_t(i)], ref[std::size_t(i)], &uncovered)) << i;
}

TEST(GifCompose, ResultTakesTheHighestFormatOfTheFrames)
{
    struct TCase {
        const char* name;
        std::vector<TRGB> first, second;
        bool native;
        TIEPixelFormat expected;
    } cases[] = {
        {"black and white frames", {Black, White}, {Black, White}, false, ie1g},
        {"black and white frames, native", {Black, White}, {Black, White}, true, ie1g},
        {"a colour frame after a black and white one", {Black, White}, {Red, Blue}, false, ie24RGB},
        {"colour frames, native", {Black, White}, {Red, Blue}, true, ie8p},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TGifSpec s;
        s.Width = 4;
        s.Height = 2;
        TFrameSpec a = Solid(0, 0, 4, 2, 1, 1), b = Solid(1, 0, 2, 1, 0, 1);
        a.Local = c.first;
        b.Local = c.second;
        s.Frames = {a, b};
        auto r = std::make_unique<TCompose>();
        r->Params.NativePixelFormat = c.native;
        r->Params.SetImageIndex(1);
        const TBytes file = BuildGif(s);
        TIEMemStream st(file.data(), std::int64_t(file.size()));
        TProgressRec prog;
        prog.Aborting = &r->Aborted;
        GifComposeFrame(st, r->Bitmap, r->Frames, r->Params, prog, nullptr, {});
        ASSERT_FALSE(r->Aborted);
        EXPECT_EQ(r->Bitmap.PixelFormat(), c.expected);
        EXPECT_EQ(r->Bitmap.Pixels(0, 0), c.first[1]);
        EXPECT_EQ(r->Bitmap.Pixels(1, 0), c.second[0]);
        EXPECT_FALSE(r->Bitmap.AlphaChannelOpt()) << "every pixel is covered";
    }

    // More than 256 colours over the frames: ie8p would lose some.
    TGifSpec many;
    many.Width = 256;
    many.Height = 2;
    TFrameSpec a, b;
    for (int row = 0; row < 2; ++row) {
        TFrameSpec& f = row ? b : a;
        f.Top = row;
        f.Width = 256;
        f.Indices.resize(256);
        for (int i = 0; i < 256; ++i) {
            f.Local.push_back(CreateRGB(std::uint8_t(i), std::uint8_t(row), 7));
            f.Indices[std::size_t(i)] = std::uint8_t(i);
        }
    }
    many.Frames = {a, b};
    auto r = std::make_unique<TCompose>();
    r->Params.NativePixelFormat = true;
    r->Params.SetImageIndex(1);
    const TBytes file = BuildGif(many);
    TIEMemStream st(file.data(), std::int64_t(file.size()));
    TProgressRec prog;
    prog.Aborting = &r->Aborted;
    GifComposeFrame(st, r->Bitmap, r->Frames, r->Params, prog, nullptr, {});
    ASSERT_FALSE(r->Aborted);
    EXPECT_EQ(r->Bitmap.PixelFormat(), ie24RGB);
    EXPECT_EQ(r->Bitmap.Pixels(200, 0), CreateRGB(200, 0, 7));
    EXPECT_EQ(r->Bitmap.Pixels(200, 1), CreateRGB(200, 1, 7));
}

TEST(GifCompose, NextFrameFromTheCacheCostsOneFrame)
{
    const TBytes file = BuildGif(Disposals());
    std::unique_ptr<TIECodecState> state;
    const TGifComposeOptions o = Cached("anim.gif");
    struct TStepCase {
        int index, decoded;
    } steps[] = {{2, 3}, {3, 1}, {3, 0}, {4, 1}, {1, 2}, {2, 1}, {0, 1}};
    for (const TStepCase& st : steps) {
        auto c = Compose(file, st.index, &state, o);
        ASSERT_FALSE(c->Aborted);
        EXPECT_EQ(Decoded(state), st.decoded) << "frame " << st.index;
        // The same picture as composed from the start.
        auto fresh = Compose(file, st.index, nullptr);
        EXPECT_TRUE(SamePicture(PictureOf(c->Bitmap), PictureOf(fresh->Bitmap))) << st.index;
        EXPECT_EQ(c->Params.GIF_DelayTime, 10);
        EXPECT_EQ(c->Frames, 5);
    }

    // Another file under the cached name (another time stamp) starts afresh.
    TGifSpec other = Disposals();
    other.Frames[0] = Solid(0, 0, 8, 4, 2, 1);
    const TBytes changed = BuildGif(other);
    auto c = Compose(changed, 1, &state, Cached("anim.gif", 2));
    EXPECT_EQ(Decoded(state), 2);
    EXPECT_EQ(PictureOf(c->Bitmap).At(5, 3), B);

    // A failed load drops the cache.
    auto beyond = Compose(changed, 9, &state, Cached("anim.gif", 2));
    EXPECT_TRUE(beyond->Aborted);
    EXPECT_FALSE(state);
}

TEST(GifCompose, CancelledLoadLeavesTheBufferAndDropsTheCache)
{
    const TBytes file = BuildGif(Disposals());
    std::unique_ptr<TIECodecState> state;
    ASSERT_FALSE(Compose(file, 1, &state, Cached("c.gif"))->Aborted);
    ASSERT_TRUE(state);
    for (int after : {0, 1, 3}) {
        auto c = std::make_unique<TCompose>();
        c->Bitmap.Allocate(3, 3, ie8g);
        c->Params.SetImageIndex(4);
        TIEMemStream s(file.data(), std::int64_t(file.size()));
        TProgressRec prog;
        prog.Aborting = &c->Aborted;
        int calls = 0;
        prog.fOnProgress = [&](void*, int) {
            if (++calls > after)
                c->Aborted = true;
        };
        GifComposeFrame(s, c->Bitmap, c->Frames, c->Params, prog, &state, Cached("c.gif"));
        EXPECT_TRUE(c->Aborted) << after;
        EXPECT_EQ(c->Bitmap.Width(), 3) << "the buffer as it was";
        EXPECT_EQ(c->Bitmap.PixelFormat(), ie8g);
        EXPECT_FALSE(state) << after;
    }
}

TEST(GifCompose, AllFramesModeComposesEachFrameOnce)
{
    const TBytes file = BuildGif(Disposals());
    std::unique_ptr<TIECodecState> state;
    TGifComposeOptions o = Cached("all.gif");
    o.AllFrames = true;
    auto first = Compose(file, 3, &state, o);
    ASSERT_FALSE(first->Aborted);
    EXPECT_EQ(Decoded(state), 5);
    for (int i : {0, 4, 2}) {
        auto c = Compose(file, i, &state, o);
        ASSERT_FALSE(c->Aborted);
        EXPECT_EQ(Decoded(state), 0);
        EXPECT_TRUE(SamePicture(PictureOf(c->Bitmap), PictureOf(Compose(file, i, nullptr)->Bitmap))) << i;
        EXPECT_EQ(c->Params.Width(), 8);
    }
}

// A view that only holds a buffer.
class TPlainView : public TIEIOView {
public:
    TIEBitmap* IOBitmap() override { return &fBitmap; }
    void IOUpdate() override {}
    TColor IOBackground() override { return fBackground; }
    void IOSetBackground(TColor c) override { fBackground = c; }

private:
    TIEBitmap fBitmap;
    TColor fBackground = 0;
};

TEST(GifCompose, InputOutputObjectCachesUnlessTold)
{
    TTempDir dir;
    const fs::path name = dir / "anim.gif";
    WriteFile(name, BuildGif(Disposals()));
    // Progress reports count the rows decoded: four frames' worth for frame
    // 3 from the start, one frame's worth for frame 3 after frame 2.
    auto reports = [&](TImageIO& io, int Index) {
        int calls = 0;
        io.OnProgress = [&](TImageIO*, int) { ++calls; };
        io.Params().SetImageIndex(Index);
        EXPECT_TRUE(io.LoadFromFile(name.string(), ioGIF));
        io.OnProgress = nullptr;
        return calls;
    };
    TImageIO fresh;
    fresh.GIFFrameCaching = iefcNever;
    const int fromStart = reports(fresh, 3);
    for (TIEGIFFrameCaching mode : {iefcAuto, iefcAlways, iefcNever}) {
        TImageIO io;
        io.GIFFrameCaching = mode;
        reports(io, 2);
        const int next = reports(io, 3);
        if (mode == iefcNever) {
            EXPECT_EQ(next, fromStart);
        } else {
            EXPECT_LT(next, fromStart) << int(mode);
        }
        EXPECT_TRUE(SamePicture(PictureOf(*io.IEBitmap()), PictureOf(*fresh.IEBitmap())));
    }

    // With a view attached, the all-frames mode.
    TPlainView view;
    TImageIO viewIO(&view);
    viewIO.GIFFrameCaching = iefcAllFrames;
    reports(viewIO, 0);
    EXPECT_LT(reports(viewIO, 3), fromStart);
    EXPECT_TRUE(SamePicture(PictureOf(*view.IOBitmap()), PictureOf(*fresh.IEBitmap())));
}

TEST(GifCompose, OpenedFrameByFrameAsTheWindowDoes)
{
    TTempDir dir;
    const fs::path name = dir / "anim.gif";
    TGifSpec s = Disposals();
    s.Loop = 0;
    WriteFile(name, BuildGif(s));
    const int frames = IEGetFileFramesCount(name.string());
    ASSERT_EQ(frames, 5);
    for (int frame = 0; frame < frames; ++frame) {
        // A new object per frame, the index set, the format from the name.
        auto io = std::make_unique<TImageIO>();
        io->Params().SetImageIndex(frame);
        ASSERT_TRUE(io->LoadFromFile(name.string(), true)) << frame;
        EXPECT_EQ(io->Params().FileType, ioGIF);
        EXPECT_EQ(io->Params().ImageCount(), 5);
        EXPECT_EQ(io->Params().Width(), 8);
        EXPECT_EQ(io->Params().Height(), 4);
        EXPECT_TRUE(SamePicture(PictureOf(*io->IEBitmap()), PictureOf(Compose(BuildGif(s), frame, nullptr)->Bitmap)));
    }
    // "name::N" selects the frame too; beyond the last fails.
    TImageIO io;
    EXPECT_TRUE(io.LoadFromFile(name.string() + "::4", true));
    EXPECT_EQ(PictureOf(*io.IEBitmap()).At(2, 2), G);
    EXPECT_FALSE(io.LoadFromFile(name.string() + "::5", true));
    EXPECT_TRUE(io.Aborting());

    // GIF_RAWLoad reads a frame alone, where it stands.
    TImageIO raw;
    raw.Params().GIF_RAWLoad = true;
    raw.Params().SetImageIndex(3);
    ASSERT_TRUE(raw.LoadFromFile(name.string(), true));
    EXPECT_EQ(raw.IEBitmap()->Width(), 2);
    EXPECT_EQ(raw.Params().GIF_XPos, 6);
    EXPECT_EQ(raw.Params().GIF_Action, ioGIF_RestorePrev);

    // The header-only read describes what a load gives.
    TImageIO head;
    head.Params().SetImageIndex(3);
    ASSERT_TRUE(head.ParamsFromFile(name.string(), ioGIF));
    EXPECT_EQ(head.Params().Width(), 8);
    EXPECT_EQ(head.Params().ImageCount(), 5);
    EXPECT_TRUE(head.IEBitmap()->IsEmpty());
}

TEST(GifCompose, FillFromFolderTakesTheFirstFrame)
{
    TTempDir dir;
    WriteFile(dir / "anim.gif", BuildGif(Disposals()));
    TIEImageListEx list;
    IEFillFromDirectory(list, dir.Path().string());
    ASSERT_EQ(list.ImageCount(), 1);
    EXPECT_TRUE(SamePicture(PictureOf(*list.Image(0)), PictureOf(Compose(BuildGif(Disposals()), 0, nullptr)->Bitmap)));
}

} // namespace
