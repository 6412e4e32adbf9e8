// JPEG files exchanged with independent programs: ImageMagick reads what we
// write with the same size and colour space and the picture within 40 dB at
// quality 90; we read what it writes (CMYK among it); and dapplemere-convert
// turns a JPEG into a bitmap and back. Skipped when `convert` is missing.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "JpegTestUtil.h"
#include "codecs/bmp/bmp.h"
#include "io/IEFileFormats.h"
#include "io/TImageIO.h"
#include "tests/TestTempDir.h"

using namespace jpegtest;

namespace {

#define REQUIRE_CONVERT()                                                                                  \
    do {                                                                                                   \
        if (std::system("command -v convert >/dev/null 2>&1") != 0)                                        \
            GTEST_SKIP() << "ImageMagick's convert is not on the PATH (Debian package imagemagick); "       \
                            "interoperability tests skipped";                                              \
    } while (false)

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a command; its standard output, or nothing when it failed.
bool Shell(const std::string& Cmd, std::string* Out = nullptr)
{
    FILE* f = popen((Cmd + " 2>/dev/null").c_str(), "r");
    if (!f)
        return false;
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f))
        text += buf;
    const int st = pclose(f);
    if (Out)
        *Out = text;
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

constexpr int W = 203, H = 151;

// A picture as smooth as a photograph, which quality 90 keeps above 40 dB.
TBytes SmoothPicture(int Components)
{
    TBytes b(std::size_t(W) * H * std::size_t(Components));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < Components; ++c)
                b[(std::size_t(y) * W + std::size_t(x)) * std::size_t(Components) + std::size_t(c)] = std::uint8_t(
                    128 + 100 * std::sin(x * (0.02 + 0.01 * c) + c) * std::cos(y * (0.025 + 0.007 * c)));
    return b;
}

} // namespace

TEST(JPEGInterop, ImageMagickReadsOurFiles)
{
    REQUIRE_CONVERT();
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const TBytes bgr = SmoothPicture(3);
    TIEBitmap src(W, H, ie24RGB);
    for (int y = 0; y < H; ++y)
        std::memcpy(src.Scanline(y), bgr.data() + std::size_t(y) * W * 3, std::size_t(W) * 3);
    // The picture as ImageMagick will compare it: a PPM, and its grey as a PGM
    // (our writer hands libjpeg RGB, which it turns grey with its own weights).
    TBytes ppm = Text("P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n");
    for (std::size_t i = 0; i < bgr.size(); i += 3)
        ppm.insert(ppm.end(), {bgr[i + 2], bgr[i + 1], bgr[i]});
    WriteFile(dir.Path() / "source.ppm", ppm);
    const TBytes grey = Decode(Encode(W, H, 3, JCS_EXT_BGR, JCS_GRAYSCALE, bgr, [](jpeg_compress_struct& c) {
                                   jpeg_set_quality(&c, 100, TRUE);
                               }),
                               JCS_GRAYSCALE)
                            .pixels;
    TBytes pgm = Text("P5\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n");
    pgm.insert(pgm.end(), grey.begin(), grey.end());
    WriteFile(dir.Path() / "source.pgm", pgm);

    struct Case {
        const char* what;
        TIOJPEGColorspace space;
        TIOJPEGCromaSubsampling sampling;
        bool progressive;
        const char* colorspace; // as identify names it
        const char* source;
    };
    const Case cases[] = {
        {"YCbCr 4:2:0", ioJPEG_YCbCr, ioJPEG_HIGH, false, "sRGB", "source.ppm"},
        {"YCbCr 4:2:2 progressive", ioJPEG_YCbCr, ioJPEG_MEDIUM, true, "sRGB", "source.ppm"},
        {"RGB", ioJPEG_RGB, ioJPEG_HIGH, false, "sRGB", "source.ppm"},
        {"grey", ioJPEG_GRAYLEV, ioJPEG_HIGH, false, "Gray", "source.pgm"},
        {"CMYK", ioJPEG_CMYK, ioJPEG_HIGH, false, "CMYK", "source.ppm"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIOParams p;
        p.JPEG_Quality = 90;
        p.JPEG_ColorSpace = c.space;
        p.JPEG_CromaSubsampling = c.sampling;
        p.JPEG_Progressive = c.progressive;
        const TBytes file = WriteBytes(src, p);
        ASSERT_FALSE(file.empty());
        const fs::path jpg = dir.Path() / ("ours" + std::to_string(++n) + ".jpg");
        WriteFile(jpg, file);
        std::string info;
        ASSERT_TRUE(Shell("identify -format '%w %h %[colorspace]' " + Quoted(jpg), &info));
        EXPECT_EQ(info, std::to_string(W) + " " + std::to_string(H) + " " + c.colorspace);
        // CMYK is compared as RGB, through the same naive conversion both ways.
        std::string psnr;
        const std::string cmp = std::string("compare -metric PSNR ") + (c.space == ioJPEG_CMYK ? "-colorspace sRGB " : "") +
                                Quoted(jpg) + " " + Quoted(dir.Path() / c.source) + " null: 2>&1";
        FILE* f = popen(cmp.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[128] = {};
        const bool got = std::fgets(buf, sizeof buf, f) != nullptr;
        pclose(f);
        ASSERT_TRUE(got);
        EXPECT_GT(std::atof(buf), 40.0) << "compare said: " << buf;
    }
}

// What ImageMagick writes, we read: the picture within 40 dB, the CMYK one
// through the plain CMYK rule, which inverts ImageMagick's naive conversion.
TEST(JPEGInterop, WeReadImageMagickFiles)
{
    REQUIRE_CONVERT();
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const TBytes bgr = SmoothPicture(3);
    TBytes ppm = Text("P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n");
    for (std::size_t i = 0; i < bgr.size(); i += 3)
        ppm.insert(ppm.end(), {bgr[i + 2], bgr[i + 1], bgr[i]});
    WriteFile(dir.Path() / "source.ppm", ppm);
    const std::pair<const char*, const char*> cases[] = {
        {"-quality 92", "ycc.jpg"},
        {"-quality 92 -interlace Plane", "progressive.jpg"},
        {"-quality 95 -colorspace CMYK", "cmyk.jpg"},
    };
    for (const auto& [args, name] : cases) {
        SCOPED_TRACE(name);
        const fs::path jpg = dir.Path() / name;
        ASSERT_TRUE(Shell("convert " + Quoted(dir.Path() / "source.ppm") + " " + args + " " + Quoted(jpg)));
        auto r = ReadBytes(Slurp(jpg));
        ASSERT_FALSE(r->aborted);
        ASSERT_EQ(r->bmp.Width(), W);
        ASSERT_EQ(r->bmp.Height(), H);
        EXPECT_GT(Psnr(Pixels(r->bmp), bgr), 40);
    }
}

// The converter, through the dispatch alone: JPEG to BMP and back.
TEST(JPEGInterop, ConverterTurnsJpegIntoBitmapAndBack)
{
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const TBytes bgr = SmoothPicture(3);
    const fs::path jpg = dir.Path() / "x.jpg", bmp = dir.Path() / "y.bmp", back = dir.Path() / "z.jpeg";
    WriteFile(jpg, Encode(W, H, 3, JCS_EXT_BGR, JCS_YCbCr, bgr));
    const std::string exe = Quoted(DAPPLEMERE_CONVERT_EXE);
    std::string info;
    ASSERT_TRUE(Shell(exe + " --info " + Quoted(jpg), &info));
    EXPECT_NE(info.find("JPEG"), std::string::npos) << info;
    ASSERT_TRUE(Shell(exe + " " + Quoted(jpg) + " " + Quoted(bmp)));
    ASSERT_TRUE(Shell(exe + " " + Quoted(bmp) + " " + Quoted(back)));

    // The bitmap holds exactly what libjpeg decodes.
    const TBytes bmpBytes = Slurp(bmp);
    TIEMemStream s(bmpBytes.data(), std::int64_t(bmpBytes.size()));
    TIEBitmap fromBmp;
    TIOParams p;
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    std::unique_ptr<TIEMask> mask;
    ReadBmpStream(s, fromBmp, p, prog, mask);
    ASSERT_FALSE(aborting);
    const TBytes decoded = Decode(Slurp(jpg)).pixels;
    EXPECT_TRUE(Pixels(fromBmp) == decoded);

    auto again = ReadBytes(Slurp(back));
    ASSERT_FALSE(again->aborted);
    EXPECT_EQ(again->bmp.Width(), W);
    EXPECT_GT(Psnr(Pixels(again->bmp), decoded), 35);

    // A file that is no image fails with the load's exit status.
    WriteFile(dir.Path() / "broken.jpg", Text("\xFF\xD8\xFF\xE0 not really"));
    EXPECT_FALSE(Shell(exe + " " + Quoted(dir.Path() / "broken.jpg") + " " + Quoted(dir.Path() / "o.bmp")));
}

// The dispatch by file name, as the window opens and saves: .jpeg and .jpg
// save as JPEG, a JPEG named .bmp loads by its content, a header-only read
// describes the file, and a corrupt file fails with the name still set.
TEST(JPEGInterop, DispatchByName)
{
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    TImageIO io;
    FillPicture(*io.IEBitmap(), W, H);
    io.Params().JPEG_Quality = 90;
    const fs::path jpeg = dir.Path() / "a.jpeg", jpg = dir.Path() / "b.JPG", misnamed = dir.Path() / "c.bmp";
    ASSERT_TRUE(io.SaveToFile(jpeg.string()));
    ASSERT_TRUE(io.SaveToFile(jpg.string()));
    const TBytes bytes = Slurp(jpeg);
    ASSERT_GT(bytes.size(), 3u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    EXPECT_TRUE(Slurp(jpg) == bytes);
    WriteFile(misnamed, bytes);

    TImageIO in;
    ASSERT_TRUE(in.LoadFromFile(jpg.string(), true));
    EXPECT_EQ(in.Params().FileType, ioJPEG);
    EXPECT_EQ(in.IEBitmap()->Width(), W);
    EXPECT_EQ(FileTypeStr(in.Params()), "JPEG Image (JPEG YCbCr)");
    ASSERT_TRUE(in.LoadFromFile(misnamed.string(), true));
    EXPECT_EQ(in.Params().FileType, ioJPEG);

    TImageIO head;
    ASSERT_TRUE(head.ParamsFromFile(jpeg.string(), true));
    EXPECT_EQ(head.Params().Width(), W);
    EXPECT_EQ(head.Params().SamplesPerPixel, 3);
    EXPECT_TRUE(head.IEBitmap()->IsEmpty());

    const fs::path broken = dir.Path() / "d.jpg";
    WriteFile(broken, TBytes(bytes.begin(), bytes.begin() + 100));
    EXPECT_FALSE(in.LoadFromFile(broken.string(), false));
    EXPECT_TRUE(in.Aborting());
    EXPECT_EQ(in.Params().FileType, ioJPEG);
    EXPECT_EQ(in.Params().Filename, broken.string());
}
