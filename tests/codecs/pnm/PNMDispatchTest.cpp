// PNM and WBMP through the rest of the program: loads and saves by file name
// through TImageIO for every extension, the depth a file save keeps, the
// frame count and the window's way of opening a file of several images, and
// dapplemere-convert run as a program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PNMTestUtil.h"
#include "io/IEDetect.h"
#include "io/IEFileFormats.h"
#include "io/TImageIO.h"

using namespace pnmtest;

namespace {

void MakePicture(TIEBitmap& b, int w, int h)
{
    b.Allocate(w, h, ie24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b.SetPixels_ie24RGB(x, y, CreateRGB(std::uint8_t(x * 9), std::uint8_t(y * 20), std::uint8_t(x ^ y)));
}

// Three images of different sizes and kinds in one file.
Bytes ThreeImages()
{
    return Text("P5 3 2 255\n") + Bytes{0, 50, 100, 150, 200, 250} + Text("\n") +
           Text("P3 2 2 255\n255 0 0  0 255 0\n0 0 255  9 9 9\n") + Text("P4 9 1\n") + Bytes{0xAA, 0x80};
}

} // namespace

TEST(PNMDispatch, LoadAndSaveByName)
{
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const struct {
        const char* name;
        TIOFileType type;
        int bps, spp;
        char magic; // 0 for WBMP
    } cases[] = {
        {"out.ppm", ioPXM, 8, 3, '6'},  {"out.pgm", ioPXM, 8, 1, '5'}, {"out.pbm", ioPXM, 1, 1, '4'},
        {"out.pxm", ioPXM, 16, 3, '6'}, {"out.pnm", ioPXM, 16, 1, '5'}, {"out.wbmp", ioWBMP, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        TImageIO io;
        MakePicture(*io.IEBitmap(), 11, 5);
        io.Params().BitsPerSample = c.bps;
        io.Params().SamplesPerPixel = c.spp;
        ASSERT_TRUE(io.SaveToFile(path)) << "saving " << c.name;
        const Bytes b = Slurp(path);
        ASSERT_GE(b.size(), 2u);
        if (c.magic)
            EXPECT_EQ(b[1], c.magic);
        else
            EXPECT_EQ(b[0], 0); // WBMP type 0

        TImageIO in;
        ASSERT_TRUE(in.LoadFromFile(path, true));
        EXPECT_EQ(in.Params().FileType, c.type);
        EXPECT_EQ(in.IEBitmap()->Width(), 11);
        EXPECT_EQ(in.IEBitmap()->Height(), 5);
        EXPECT_EQ(in.Params().BitsPerSample, c.bps);
        EXPECT_EQ(in.Params().SamplesPerPixel, c.spp);

        TImageIO head;
        ASSERT_TRUE(head.ParamsFromFile(path, true));
        EXPECT_EQ(head.Params().Width(), 11);
        EXPECT_EQ(head.Params().FileType, c.type);
        EXPECT_EQ(IEGetFileFramesCount(path), 1);
    }
}

// A file save hands the writer ie48RGB and ie16g as they are; a stream save
// a 24-bit copy.
TEST(PNMDispatch, FileSavesKeepSixteenBits)
{
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    TImageIO io;
    TIEBitmap& b = *io.IEBitmap();
    b.Allocate(3, 1, ie48RGB);
    b.SetPixels_ie48RGB(0, 0, TRGB48{1, 258, 65535});
    b.SetPixels_ie48RGB(1, 0, TRGB48{40000, 0, 7});
    b.SetPixels_ie48RGB(2, 0, TRGB48{0, 0, 0});
    const std::string path = (dir / "deep.ppm").string();
    ASSERT_TRUE(io.SaveToFile(path));
    EXPECT_EQ(b.PixelFormat(), ie48RGB);
    const auto r = ReadBytes(Slurp(path), {.Native = true});
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(Samples(r->bmp), (std::vector<std::uint32_t>{1, 258, 65535, 40000, 0, 7, 0, 0, 0}));

    // 16-bit grey keeps its 16 bits the same way.
    TImageIO grey;
    grey.IEBitmap()->Allocate(2, 1, ie16g);
    grey.IEBitmap()->SetPixels_ie16g(0, 0, 1);
    grey.IEBitmap()->SetPixels_ie16g(1, 0, 65535);
    grey.Params().BitsPerSample = 16;
    grey.Params().SamplesPerPixel = 1;
    const std::string greyPath = (dir / "deep.pgm").string();
    ASSERT_TRUE(grey.SaveToFile(greyPath));
    const auto g = ReadBytes(Slurp(greyPath), {.Native = true});
    ASSERT_FALSE(g->aborted);
    EXPECT_EQ(Samples(g->bmp), (std::vector<std::uint32_t>{1, 65535}));

    TMemoryStream s;
    io.Params().BitsPerSample = 8;
    io.Params().SamplesPerPixel = 3;
    ASSERT_TRUE(io.SaveToStream(s, ioPXM));
    const Bytes bytes(s.Memory(), s.Memory() + s.Size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 11), "P6\n3 1 255\n");
}

// The window counts the images of a file and loads each through an
// input/output object of its own with the image index set.
TEST(PNMDispatch, SeveralImagesOpenAsTheWindowDoes)
{
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string path = (dir / "three.pgm").string();
    WriteFile(path, ThreeImages());
    const int frames = IEGetFileFramesCount(path);
    ASSERT_EQ(frames, 3);
    const int widths[] = {3, 2, 9}, depths[] = {8, 24, 1};
    for (int frame = 0; frame < frames; ++frame) {
        SCOPED_TRACE(frame);
        auto io = std::make_unique<TImageIO>();
        io->Params().SetImageIndex(frame);
        io->LoadFromFile(path, true);
        ASSERT_FALSE(io->Aborting());
        EXPECT_EQ(io->IEBitmap()->Width(), widths[frame]);
        EXPECT_EQ(io->Params().BitsPerSample * io->Params().SamplesPerPixel, depths[frame]);
        EXPECT_EQ(io->Params().ImageCount(), 3);
    }
    // The name rule "file::N" picks an image too.
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(path + "::1", true));
    EXPECT_EQ(io.IEBitmap()->Pixels(1, 1), (TRGB{9, 9, 9}));
    TImageIO beyond;
    beyond.Params().SetImageIndex(3);
    EXPECT_FALSE(beyond.LoadFromFile(path, true));
}

// dapplemere-convert as a user runs it.
TEST(PNMDispatch, ConverterFromOutside)
{
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string exe = DAPPLEMERE_CONVERT_EXE;
    const std::string d = "cd " + Quoted(dir.Path()) + " && " + Quoted(exe) + " ";
    TIEBitmap pic;
    MakePicture(pic, 13, 6);
    TIOParams p;
    WriteFile(dir / "in.ppm", WritePnm(pic, p).bytes);
    WriteFile(dir / "three.pnm", ThreeImages());

    ASSERT_TRUE(Shell(d + "in.ppm out.ppm"));
    EXPECT_EQ(Slurp(dir / "out.ppm"), Slurp(dir / "in.ppm"));
    ASSERT_TRUE(Shell(d + "--bits 8 in.ppm out.pgm"));
    ASSERT_TRUE(Shell(d + "--bits 1 in.ppm out.pbm"));
    ASSERT_TRUE(Shell(d + "in.ppm out.wbmp"));
    ASSERT_TRUE(Shell(d + "out.wbmp back.pbm"));
    ASSERT_TRUE(Shell(d + "out.pgm out.pxm"));
    EXPECT_EQ(Slurp(dir / "out.pgm")[1], '5');
    EXPECT_EQ(Slurp(dir / "out.pbm")[1], '4');
    EXPECT_EQ(Slurp(dir / "back.pbm"), Slurp(dir / "out.pbm"));
    EXPECT_EQ(Slurp(dir / "out.pxm"), Slurp(dir / "out.pgm"));

    ASSERT_TRUE(Shell(d + "--frame 1 three.pnm second.ppm"));
    const auto second = ReadBytes(Slurp(dir / "second.ppm"));
    ASSERT_FALSE(second->aborted);
    EXPECT_EQ(second->bmp.Width(), 2);
    ASSERT_TRUE(Shell(d + "--info three.pnm > info.txt"));
    const Bytes info = Slurp(dir / "info.txt");
    EXPECT_NE(std::string(info.begin(), info.end()).find("frames: 3"), std::string::npos);
    EXPECT_FALSE(Shell(d + "--frame 3 three.pnm none.ppm"));
    // A damaged file fails with a message, not a crash.
    WriteFile(dir / "bad.ppm", Text("P6 5 5 0\n"));
    EXPECT_FALSE(Shell(d + "bad.ppm x.ppm"));
}
