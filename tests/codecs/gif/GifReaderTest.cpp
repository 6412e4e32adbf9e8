// The one-frame reader and the header-only read on small files whose blocks
// the tests spell out: the record's fields, the pixel format a frame loads
// in, what the reader tolerates, what it refuses before allocating, partial
// data, truncation at every byte, cancellation, and a huge logical screen
// with a tiny frame.

#include <gtest/gtest.h>

#include "GifTestUtil.h"
#include "imaging/IEGlobalSettings.h"

using namespace giftest;

namespace {

const TRGB Red = CreateRGB(255, 0, 0), Green = CreateRGB(0, 255, 0), Blue = CreateRGB(0, 0, 255),
           Grey = CreateRGB(128, 128, 128), Black = CreateRGB(0, 0, 0), White = CreateRGB(255, 255, 255);

std::vector<std::uint8_t> Ramp(int W, int H, int Mod)
{
    std::vector<std::uint8_t> v;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            v.push_back(std::uint8_t((x + 2 * y) % Mod));
    return v;
}

// A screen of 20 x 10 with a four-colour global table (background index 2),
// two comments and two frames: an interlaced 8 x 7 frame at (3, 2) with a
// transparent index, then a full one with a local table.
TGifSpec TwoFrames()
{
    TGifSpec s;
    s.Width = 20;
    s.Height = 10;
    s.Global = {Red, Green, Blue, Grey};
    s.Background = 2;
    s.Comments = {"first comment", "second"};
    TFrameSpec a;
    a.Left = 3;
    a.Top = 2;
    a.Width = 8;
    a.Height = 7;
    a.Indices = Ramp(8, 7, 4);
    a.Interlaced = true;
    a.Control = true;
    a.Disposal = 2;
    a.Delay = 7;
    a.Transparent = 1;
    TFrameSpec b;
    b.Width = 20;
    b.Height = 10;
    b.Indices = Ramp(20, 10, 8);
    b.Local = {White, Black, Red, Green, Blue, Grey, CreateRGB(1, 2, 3), CreateRGB(4, 5, 6)};
    s.Frames = {a, b};
    return s;
}

TEST(GifReader, FillsTheRecordAndDecodesEachFrameAlone)
{
    const TGifSpec spec = TwoFrames();
    const TBytes file = BuildGif(spec);
    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        for (bool paramsOnly : {false, true}) {
            auto r = ReadRaw(file, index, false, paramsOnly);
            ASSERT_FALSE(r->Aborted);
            const TIOParams& p = r->Params;
            EXPECT_EQ(r->Frames, 2);
            EXPECT_EQ(p.ImageCount(), 2);
            EXPECT_EQ(p.GIF_Version, "GIF89a");
            EXPECT_EQ(p.GIF_WinWidth, 20);
            EXPECT_EQ(p.GIF_WinHeight, 10);
            EXPECT_EQ(p.GIF_Background, Blue);
            EXPECT_EQ(p.GIF_Comments, (TStringList{"first comment", "second"}));
            EXPECT_EQ(p.SamplesPerPixel, 1);
            const TFrameSpec& f = spec.Frames[std::size_t(index)];
            EXPECT_EQ(p.GIF_XPos, f.Left);
            EXPECT_EQ(p.GIF_YPos, f.Top);
            EXPECT_EQ(p.Width(), f.Width);
            EXPECT_EQ(p.Height(), f.Height);
            EXPECT_EQ(p.OriginalWidth, f.Width);
            EXPECT_EQ(p.GIF_Interlaced, f.Interlaced);
            EXPECT_EQ(p.GIF_DelayTime, f.Delay);
            EXPECT_EQ(p.GIF_FlagTranspColor, f.Transparent >= 0);
            EXPECT_EQ(p.GIF_Action, index == 0 ? ioGIF_DrawBackground : ioGIF_None);
            EXPECT_EQ(p.BitsPerSample, index == 0 ? 2 : 3);
            EXPECT_EQ(p.ColorMapCount(), index == 0 ? 4 : 8);
            if (index == 0) {
                EXPECT_EQ(p.GIF_TranspColor, Green);
            }
            if (paramsOnly) {
                EXPECT_TRUE(r->Bitmap.IsEmpty());
                EXPECT_FALSE(r->Mask);
                continue;
            }
            // Pixels through the frame's table, transparent at its index.
            const std::vector<TRGB>& table = f.Local.empty() ? spec.Global : f.Local;
            TPicture expected;
            expected.Width = f.Width;
            expected.Height = f.Height;
            for (std::uint8_t v : f.Indices) {
                const TRGB c = table[v];
                expected.Px.push_back({c.r, c.g, c.b, std::uint8_t(int(v) == f.Transparent ? 0 : 255)});
            }
            EXPECT_EQ(r->Bitmap.PixelFormat(), ie24RGB);
            EXPECT_TRUE(SamePicture(PictureOf(*r), expected));
            EXPECT_EQ(bool(r->Mask), f.Transparent >= 0);
        }
    }
}

TEST(GifReader, CommentLinesAreSubBlocksOrExtensions)
{
    // One extension with a line per sub-block (as older writers store
    // them), a long comment split at 255 bytes, and one comment per extension.
    TGifSpec s;
    s.Global = {Red, Blue};
    TFrameSpec f;
    f.Indices = {1};
    s.Frames = {f};
    TBytes file = BuildGif(s);
    TBytes ext{0x21, 0xFE, 2, 'a', 'b', 3, 'c', 'd', 'e', 0};
    const std::string longer = std::string(255, 'x') + "yz";
    ext.insert(ext.end(), {0x21, 0xFE});
    PutSubBlocks(ext, TBytes(longer.begin(), longer.end()));
    ext.insert(ext.end(), {0x21, 0xFE, 4, 'l', 'a', 's', 't', 0});
    file.insert(file.begin() + 13 + 6, ext.begin(), ext.end());
    auto r = ReadRaw(file, 0, false, true);
    ASSERT_FALSE(r->Aborted);
    EXPECT_EQ(r->Params.GIF_Comments, (TStringList{"ab", "cde", longer, "last"}));
}

TEST(GifReader, PixelFormatFollowsTheTable)
{
    struct TCase {
        const char* name;
        std::vector<TRGB> table;
        bool native;
        TIEPixelFormat expected;
    } cases[] = {
        {"black and white", {Black, White}, false, ie1g},
        {"black and white, native", {Black, White}, true, ie1g},
        {"white and black", {White, Black}, false, ie24RGB},
        {"two other colours", {Red, Blue}, false, ie24RGB},
        {"two other colours, native", {Red, Blue}, true, ie8p},
        {"four colours, native", {Red, Blue, Green, Grey}, true, ie8p},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TGifSpec s;
        s.Width = 13;
        s.Height = 3;
        s.Global = c.table;
        TFrameSpec f;
        f.Width = 13;
        f.Height = 3;
        f.Indices = Ramp(13, 3, int(c.table.size()));
        s.Frames = {f};
        auto r = ReadRaw(BuildGif(s), 0, c.native);
        ASSERT_FALSE(r->Aborted);
        ASSERT_EQ(r->Bitmap.PixelFormat(), c.expected);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 13; ++x)
                ASSERT_EQ(r->Bitmap.Pixels(x, y), c.table[f.Indices[std::size_t(y * 13 + x)]]) << x << "," << y;
        if (c.expected == ie8p) {
            EXPECT_EQ(r->Bitmap.PaletteUsed(), int(c.table.size()));
            EXPECT_EQ(r->Bitmap.Palette(1), c.table[1]);
            EXPECT_EQ(r->Bitmap.Scanline(0)[1], f.Indices[1]) << "the file's own indices";
        }
    }
}

TEST(GifReader, ToleratesWhatViewersTolerate)
{
    // Stray bytes before a frame, no trailer, an index beyond a two-entry
    // table, and a short graphic control block.
    TGifSpec s;
    s.Width = 3;
    s.Global = {Red, Blue};
    TFrameSpec f;
    f.Width = 3;
    f.Indices = {0, 1, 3};
    f.MinCodeSize = 2;
    s.Frames = {f};
    s.Trailer = false;
    TBytes file = BuildGif(s);
    const std::size_t frameAt = 13 + 6;
    const TBytes junk{0x00, 0x00, 0x21, 0xF9, 2, 0x09, 0x05, 0x00, 0x7F};
    file.insert(file.begin() + std::ptrdiff_t(frameAt), junk.begin(), junk.end());
    auto r = ReadRaw(file);
    ASSERT_FALSE(r->Aborted);
    EXPECT_EQ(r->Params.GIF_DelayTime, 5);
    EXPECT_TRUE(r->Params.GIF_FlagTranspColor);
    EXPECT_EQ(r->Params.GIF_Action, ioGIF_DrawBackground);
    // The short block left the transparent index 0.
    const TPicture p = PictureOf(*r);
    EXPECT_EQ(p.At(0, 0).a, 0);
    EXPECT_EQ(p.At(1, 0), (TRgba{0, 0, 255, 255}));
    EXPECT_EQ(p.At(2, 0), (TRgba{0, 0, 0, 255})) << "beyond the table: black";

    // A frame without any table reads a grey ramp.
    TGifSpec grey;
    grey.Width = 4;
    TFrameSpec g;
    g.Width = 4;
    g.Indices = {0, 1, 2, 3};
    g.MinCodeSize = 2;
    grey.Frames = {g};
    auto rg = ReadRaw(BuildGif(grey));
    ASSERT_FALSE(rg->Aborted);
    EXPECT_EQ(rg->Bitmap.Pixels(1, 0), CreateRGB(85, 85, 85));
    EXPECT_EQ(rg->Bitmap.Pixels(3, 0), White);
}

TEST(GifReader, RefusesBeforeAllocating)
{
    // Screen 4 x 1, global table of two entries, then the frame as given.
    const TBytes head{'G', 'I', 'F', '8', '9', 'a', 4, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
    auto with = [&](const TBytes& tail) {
        TBytes b = head;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // A 4 x 1 frame at 0,0 without local table, minimum code size 2, and
    // its data (0, 1, 0, 1 as literals) in one sub-block.
    TBytes frame{0x2C, 0, 0, 0, 0, 4, 0, 1, 0, 0, 2};
    PutSubBlocks(frame, LiteralLzw({0, 1, 0, 1}, 2));
    auto frameWith = [&](std::uint8_t CodeSize, int Width, int Height) {
        TBytes b = frame;
        b[10] = CodeSize;
        b[5] = std::uint8_t(Width);
        b[6] = std::uint8_t(Width >> 8);
        b[7] = std::uint8_t(Height);
        b[8] = std::uint8_t(Height >> 8);
        return with(b);
    };
    struct TCase {
        const char* name;
        TBytes bytes;
        int index;
    } cases[] = {
        {"not a GIF", {'G', 'I', 'X', '8', '9', 'a', 4, 0, 1, 0, 0, 0, 0}, 0},
        {"empty", {}, 0},
        {"header cut short", {'G', 'I', 'F', '8', '9', 'a', 4, 0}, 0},
        {"global table cut short", TBytes(head.begin(), head.end() - 2), 0},
        {"no frame at all", with({0x3B}), 0},
        {"only an extension", with({0x21, 0xFE, 1, 'x', 0, 0x3B}), 0},
        {"a frame index beyond the last", with(frame), 1},
        {"a negative frame index", with(frame), -1},
        {"minimum code size 12", frameWith(12, 4, 1), 0},
        {"minimum code size 0", frameWith(0, 4, 1), 0},
        {"a frame without pixels", frameWith(2, 0, 1), 0},
        // Frame 4 x 1 whose data yields nothing: the end code first.
        {"data that yields nothing", with({0x2C, 0, 0, 0, 0, 4, 0, 1, 0, 0, 2, 1, 0x05, 0}), 0},
        // Frame 4 x 1 with no data sub-block at all.
        {"no data", with({0x2C, 0, 0, 0, 0, 4, 0, 1, 0, 0, 2, 0}), 0},
        // Over the pixel limit (2^30), with the few bytes of data.
        {"beyond the pixel limit", frameWith(2, 40000, 40000), 0},
        // Within it, but far more than those bytes can decode to.
        {"more than the data can fill", frameWith(2, 30000, 30000), 0},
    };
    for (const TCase& c : cases) {
        auto r = ReadRaw(c.bytes, c.index);
        EXPECT_TRUE(r->Aborted) << c.name;
        EXPECT_TRUE(r->Bitmap.IsEmpty()) << c.name;
        EXPECT_FALSE(r->Mask) << c.name;
    }
    // The same frame, well-formed, reads.
    auto ok = ReadRaw(with(frame));
    ASSERT_FALSE(ok->Aborted);
    EXPECT_EQ(ok->Bitmap.Pixels(1, 0), White);
}

TEST(GifReader, DataCutShortKeepsWhatItReachedAndUncoversTheRest)
{
    TGifSpec s;
    s.Width = 10;
    s.Height = 6;
    s.Global = {Red, Blue, Green, Grey};
    s.Background = 3;
    TFrameSpec f;
    f.Width = 10;
    f.Height = 6;
    f.Indices = Ramp(10, 6, 3);
    s.Frames = {f};
    const TBytes whole = BuildGif(s);
    // Literal codes of 3 bits: cut the data after about 27 indices (13
    // bytes after the code size byte and the block length).
    const std::size_t dataAt = 13 + 12 + 10 + 2;
    TBytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(dataAt + 11));
    auto r = ReadRaw(cut);
    ASSERT_FALSE(r->Aborted);
    ASSERT_TRUE(r->Mask);
    const TPicture p = PictureOf(*r);
    int decoded = 0;
    for (int i = 0; i < 60; ++i) {
        const TRgba px = p.Px[std::size_t(i)];
        if (px.a == 255) {
            ASSERT_EQ(i, decoded) << "decoded pixels come first";
            const TRGB c = s.Global[f.Indices[std::size_t(i)]];
            ASSERT_EQ(px, (TRgba{c.r, c.g, c.b, 255}));
            ++decoded;
        } else {
            EXPECT_EQ(px, (TRgba{128, 128, 128, 0})) << "the background index, uncovered";
        }
    }
    EXPECT_GT(decoded, 10);
    EXPECT_LT(decoded, 60);
}

TEST(GifReader, SurvivesTruncationAtEveryByte)
{
    TGifSpec anim = TwoFrames();
    anim.Loop = 0;
    TGifSpec interlacedGrey;
    interlacedGrey.Width = 9;
    interlacedGrey.Height = 9;
    TFrameSpec g;
    g.Width = 9;
    g.Height = 9;
    g.Interlaced = true;
    g.Indices = Ramp(9, 9, 4);
    interlacedGrey.Frames = {g};
    for (const TGifSpec& spec : {anim, interlacedGrey}) {
        const TBytes whole = BuildGif(spec);
        const int frames = int(spec.Frames.size());
        for (std::size_t n = 0; n <= whole.size(); ++n) {
            const std::span<const std::uint8_t> part(whole.data(), n);
            for (int index = 0; index < frames; ++index) {
                auto r = ReadRaw(part, index);
                ASSERT_LE(r->Frames, frames);
                if (r->Aborted) {
                    EXPECT_FALSE(r->Mask) << n;
                    continue;
                }
                ASSERT_EQ(r->Bitmap.Width(), r->Params.Width()) << n;
                ASSERT_EQ(r->Bitmap.Height(), r->Params.Height()) << n;
                if (r->Mask) {
                    ASSERT_EQ(r->Mask->Width(), r->Bitmap.Width());
                }
                // Composed, with the other frames before it.
                TIEBitmap composed;
                TIOParams params;
                params.SetImageIndex(index);
                bool aborted = false;
                TProgressRec prog;
                prog.Aborting = &aborted;
                TIEMemStream s(part.data(), std::int64_t(n));
                int count = 0;
                GifComposeFrame(s, composed, count, params, prog, nullptr, {});
                if (!aborted) {
                    ASSERT_EQ(composed.Width(), params.Width()) << n;
                    ASSERT_EQ(composed.Height(), params.Height()) << n;
                }
            }
        }
    }
}

TEST(GifReader, CancelledFromTheProgressEvent)
{
    TGifSpec s;
    s.Width = 16;
    s.Height = 40;
    s.Global = {Red, Blue};
    TFrameSpec f;
    f.Width = 16;
    f.Height = 40;
    f.Indices = Ramp(16, 40, 2);
    f.Control = true;
    f.Transparent = 0;
    s.Frames = {f};
    const TBytes file = BuildGif(s);
    for (int at : {0, 1, 10, 39}) {
        auto r = ReadRaw(file, 0, false, false, at);
        EXPECT_TRUE(r->Aborted) << at;
        EXPECT_FALSE(r->Mask) << at;
    }
    EXPECT_FALSE(ReadRaw(file, 0, false, false, 1000)->Aborted);
}

TEST(GifReader, HugeScreenWithTinyFramesAllocatesOnlyWhatIsDrawn)
{
    TGifSpec s;
    s.Width = 65535;
    s.Height = 65535;
    s.Global = {Red, Blue};
    TFrameSpec f;
    f.Left = 2;
    f.Top = 1;
    f.Width = 2;
    f.Height = 2;
    f.Indices = {0, 1, 1, 0};
    s.Frames = {f};
    auto single = ReadRaw(BuildGif(s));
    ASSERT_FALSE(single->Aborted);
    EXPECT_EQ(single->Bitmap.Width(), 2);
    EXPECT_EQ(single->Bitmap.Height(), 2);

    // Loaded as a viewer shows it: one frame alone, at its own size.
    TTempDir dir;
    TImageIO io;
    WriteFile(dir / "one.gif", BuildGif(s));
    bool ok = false;
    const TPicture one = LoadComposed(io, dir / "one.gif", 0, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(one.Width, 2);
    EXPECT_EQ(io.Params().GIF_XPos, 2);
    EXPECT_EQ(io.Params().GIF_YPos, 1);

    // An animation composes on the area its frames reach, not on 2^32 pixels.
    TFrameSpec g = f;
    g.Left = 5;
    g.Top = 0;
    s.Frames = {f, g};
    WriteFile(dir / "two.gif", BuildGif(s));
    const TPicture two = LoadComposed(io, dir / "two.gif", 1, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(two.Width, 7);
    EXPECT_EQ(two.Height, 3);
    EXPECT_EQ(two.At(5, 1), (TRgba{0, 0, 255, 255}));
    EXPECT_EQ(two.At(0, 0).a, 0);
    EXPECT_TRUE(io.ParamsFromFile((dir / "two.gif").string(), ioGIF));
    EXPECT_EQ(io.Params().Width(), 7);
}

} // namespace
