// PNG through the load and save dispatch, without a window: the registry
// entry and detection reach the codec, the record and the background follow
// the file, failures are a false answer with the abort flag, and the
// converter handles .png in both directions.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "PNGTestUtil.h"
#include "io/IEDetect.h"
#include "io/IEFileFormats.h"
#include "io/TImageIO.h"
#include "tests/TestTempDir.h"

using namespace pngtest;

namespace {

void MakeImage(TIEBitmap& b)
{
    b.Allocate(31, 21, ie24RGB);
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 31; ++x)
            b.SetPixels_ie24RGB(x, y, TRGB{std::uint8_t(x * 8), std::uint8_t(y * 12), std::uint8_t(x * y)});
    TIEBitmap* a = b.AlphaChannel();
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 31; ++x)
            a->SetPixels_ie8(x, y, std::uint8_t(x * 8 + y));
}

int Shell(const std::string& Command)
{
    const int st = std::system((Command + " >/dev/null 2>&1").c_str());
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string Quoted(const fs::path& p)
{
    std::string q(1, '\'');
    q.append(p.string()).push_back('\'');
    return q;
}

} // namespace

// Save by name and load by name: the picture with its alpha, the record's
// file type, name and text, and a header-only read that leaves the buffer.
TEST(PNGDispatch, SaveAndLoadByName)
{
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string file = (dir.Path() / "picture.png").string();
    TImageIO out;
    MakeImage(*out.IEBitmap());
    out.Params().PNG_Interlaced = true;
    ASSERT_TRUE(out.SaveToFile(file, 0));
    EXPECT_EQ(out.Params().FileType, ioPNG);

    TImageIO in;
    ASSERT_TRUE(in.LoadFromFile(file, false));
    EXPECT_FALSE(in.Aborting());
    EXPECT_EQ(Picture(*in.IEBitmap()), Picture(*out.IEBitmap()));
    EXPECT_EQ(in.Params().FileType, ioPNG);
    EXPECT_EQ(in.Params().Filename, file);
    EXPECT_EQ(in.Params().SamplesPerPixel, 4);
    EXPECT_EQ(FileTypeStr(in.Params()), "Portable Network Graphics (PNG Interlaced)");

    TImageIO head;
    ASSERT_TRUE(head.ParamsFromFile(file, false));
    EXPECT_TRUE(head.IEBitmap()->IsEmpty());
    EXPECT_EQ(head.Params().Width(), 31);
    EXPECT_EQ(head.Params().Height(), 21);
    EXPECT_EQ(IEGetFileFramesCount(file), 1);
}

// Content detection finds PNG in a stream and behind a wrong extension.
TEST(PNGDispatch, DetectionReachesTheCodec)
{
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    TIEBitmap b;
    MakeImage(b);
    TIOParams p;
    const Bytes png = *WriteBytes(b, p);

    TImageIO io;
    ASSERT_TRUE(io.LoadFromBuffer(png.data(), std::int64_t(png.size())));
    EXPECT_EQ(io.Params().FileType, ioPNG);
    EXPECT_EQ(Picture(*io.IEBitmap()), Picture(b));

    const fs::path misnamed = dir.Path() / "x.bmp";
    Spit(misnamed, png);
    TImageIO strict;
    EXPECT_FALSE(strict.LoadFromFile(misnamed.string(), false));
    EXPECT_TRUE(strict.Aborting());
    TImageIO lenient;
    EXPECT_TRUE(lenient.LoadFromFile(misnamed.string(), true));
    EXPECT_EQ(lenient.Params().FileType, ioPNG);
    EXPECT_EQ(FindFileFormat(misnamed.string(), 0), ioPNG);
}

// The view's background goes in as PNG_Background and comes back as the
// file's bKGD: unchanged by a file without one.
TEST(PNGDispatch, Background)
{
    TIEBitmap b;
    MakeImage(b);
    TIOParams p;
    p.PNG_Background = CreateRGB(10, 20, 30);
    const Bytes with = *WriteBytes(b, p);
    std::vector<TChunk> cs = Chunks(with);
    cs.erase(std::remove_if(cs.begin(), cs.end(), [](const TChunk& c) { return c.Type == "bKGD"; }), cs.end());
    const Bytes without = Assemble(cs);

    TImageIO io;
    io.SetBackground(TColor(0x00C08040)); // red 0x40, green 0x80, blue 0xC0
    ASSERT_TRUE(io.LoadFromBuffer(without.data(), std::int64_t(without.size()), ioPNG));
    EXPECT_EQ(io.Background(), TColor(0x00C08040));
    EXPECT_EQ(io.Params().PNG_Background, CreateRGB(0x40, 0x80, 0xC0));
    ASSERT_TRUE(io.LoadFromBuffer(with.data(), std::int64_t(with.size()), ioPNG));
    EXPECT_EQ(io.Background(), TColor(0x001E140A));
}

// A damaged file is a false answer with the abort flag, the record still
// naming the file; a save that cannot be written is a false answer, never an
// exception.
TEST(PNGDispatch, FailuresAreAnswers)
{
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    TIEBitmap b;
    MakeImage(b);
    TIOParams p;
    Bytes png = *WriteBytes(b, p);
    png.resize(png.size() / 2);
    const fs::path cut = dir.Path() / "cut.png";
    Spit(cut, png);
    TImageIO io;
    bool ok = true;
    EXPECT_NO_THROW(ok = io.LoadFromFile(cut.string(), true));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, ioPNG);
    EXPECT_EQ(io.Params().Filename, cut.string());
    EXPECT_FALSE(io.ParamsFromFile((dir.Path() / "missing.png").string(), false));

    TImageIO saver;
    MakeImage(*saver.IEBitmap());
    TIEMemStream readOnly(png.data(), std::int64_t(png.size()));
    EXPECT_NO_THROW(ok = saver.SaveToStreamPNG(readOnly));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(saver.Aborting());
}

// The converter: PNG to BMP and back keeps the picture; --info reads the
// header; a depth asked for is the file's.
TEST(PNGDispatch, Converter)
{
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string exe = DAPPLEMERE_CONVERT_EXE;
    TIEBitmap b(40, 30, ie24RGB);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            b.SetPixels_ie24RGB(x, y, TRGB{std::uint8_t(x * 6), std::uint8_t(y * 8), std::uint8_t(x ^ y)});
    TIOParams p;
    const fs::path in = dir.Path() / "in.png", bmp = dir.Path() / "mid.bmp", back = dir.Path() / "back.png",
                   grey = dir.Path() / "grey.png", pal = dir.Path() / "pal.png";
    Spit(in, *WriteBytes(b, p));
    ASSERT_EQ(Shell(exe + " " + Quoted(in) + " " + Quoted(bmp)), 0);
    ASSERT_EQ(Shell(exe + " " + Quoted(bmp) + " " + Quoted(back)), 0);
    auto r = ReadBytes(Slurp(back));
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(Picture(r->bmp), Picture(b));
    EXPECT_EQ(Ihdr(Slurp(back)).ColorType, 2);
    EXPECT_EQ(Shell(exe + " --info " + Quoted(in)), 0);
    ASSERT_EQ(Shell(exe + " --bits 8 " + Quoted(in) + " " + Quoted(pal)), 0);
    EXPECT_EQ(Ihdr(Slurp(pal)).ColorType, 3);
    ASSERT_EQ(Shell(exe + " --bits 1 " + Quoted(in) + " " + Quoted(grey)), 0);
    EXPECT_EQ(Ihdr(Slurp(grey)).Depth, 1);
    Spit(dir.Path() / "bad.png", Bytes(Signature.begin(), Signature.end()));
    EXPECT_NE(Shell(exe + " " + Quoted(dir.Path() / "bad.png") + " " + Quoted(bmp)), 0);
}
