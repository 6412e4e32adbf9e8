// dapplemere-convert on GIF files, run as a separate program: a frame of an
// animation picked with --frame comes out composed as a viewer shows it, a
// frame beyond the last is refused, --info counts the frames, and a .gif
// output is a file that giflib and our reader read back.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "GifTestUtil.h"

using namespace giftest;

namespace {

int RunConvert(const std::string& Args)
{
    const std::string cmd = std::string("'") + DAPPLEMERE_CONVERT_EXE + "' " + Args + " >/dev/null 2>&1";
    const int st = std::system(cmd.c_str());
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

const TRGB Red = CreateRGB(255, 0, 0), Green = CreateRGB(0, 255, 0), Blue = CreateRGB(0, 0, 255);

TGifSpec Animation()
{
    TGifSpec s;
    s.Width = 6;
    s.Height = 4;
    s.Global = {Red, Green, Blue, CreateRGB(9, 9, 9)};
    for (int i = 0; i < 4; ++i) {
        TFrameSpec f;
        f.Left = i;
        f.Top = i % 2;
        f.Width = 3;
        f.Height = 2;
        f.Indices.assign(6, std::uint8_t(i % 3));
        f.Control = true;
        f.Disposal = 1;
        f.Delay = 10;
        s.Frames.push_back(f);
    }
    return s;
}

TEST(GifConvertTool, PicksAComposedFrameAndWritesGif)
{
    TTempDir dir;
    const fs::path anim = dir / "anim.gif";
    WriteFile(anim, BuildGif(Animation()));

    ASSERT_EQ(RunConvert("--frame 3 " + Quoted(anim) + " " + Quoted(dir / "f3.bmp") + " --bits 24"), 0);
    TImageIO composed;
    bool ok = false;
    TPicture expected = LoadComposed(composed, anim, 3, &ok);
    ASSERT_TRUE(ok);
    // Below 32 bits the converter flattens onto white.
    for (TRgba& px : expected.Px)
        if (px.a == 0)
            px = {255, 255, 255, 255};
    TImageIO bmp;
    ASSERT_TRUE(bmp.LoadFromFile((dir / "f3.bmp").string(), true));
    EXPECT_TRUE(SamePicture(PictureOf(*bmp.IEBitmap()), expected));
    EXPECT_EQ(PictureOf(*bmp.IEBitmap()).At(0, 0), (TRgba{255, 0, 0, 255})) << "frame 0 left in place";

    EXPECT_EQ(RunConvert("--frame 4 " + Quoted(anim) + " " + Quoted(dir / "f4.bmp")), 1);
    EXPECT_FALSE(fs::exists(dir / "f4.bmp"));
    const auto info = Capture(std::string("'") + DAPPLEMERE_CONVERT_EXE + "' --info " + Quoted(anim));
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("frames: 4"), std::string::npos) << *info;
    EXPECT_NE(info->find("width: 6"), std::string::npos) << *info;

    // A BMP written out as GIF.
    ASSERT_EQ(RunConvert(Quoted(dir / "f3.bmp") + " " + Quoted(dir / "out.gif")), 0);
    const TBytes out = Slurp(dir / "out.gif");
    const TGiflibFile theirs = GiflibDecode(out);
    ASSERT_TRUE(theirs.Ok);
    ASSERT_EQ(theirs.Frames.size(), 1u);
    EXPECT_TRUE(SamePicture(PictureOf(theirs.Frames[0]), expected));
    auto r = ReadRaw(out);
    ASSERT_FALSE(r->Aborted);
    EXPECT_TRUE(SamePicture(PictureOf(*r), expected));
}

} // namespace
