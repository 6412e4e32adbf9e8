// The input/output object: how it picks a format, what it leaves behind on
// failure, header-only reads, saving, views and stream headers.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/IEErrors.h"
#include "base/TStream.h"
#include "imaging/TIEBitmap.h"
#include "io/TImageIO.h"
#include "platform/TBitmap.h"

namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/dapplemere-io-XXXXXX";
        fPath = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(fPath); }
    std::string operator/(const std::string& name) const { return (fPath / name).string(); }
    std::vector<std::string> Files() const
    {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(fPath))
            v.push_back(e.path().filename().string());
        return v;
    }

private:
    fs::path fPath;
};

std::vector<std::uint8_t> Slurp(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void Spit(const std::string& p, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A small 24-bit picture with distinct pixels.
void MakePicture(TIEBitmap& b, int w = 6, int h = 4)
{
    b.Allocate(w, h, ie24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b.SetPixels_ie24RGB(x, y, CreateRGB(std::uint8_t(x * 40), std::uint8_t(y * 60), std::uint8_t(x + y)));
}

std::string WriteBmp(const TempDir& dir, const std::string& name, int w = 6, int h = 4)
{
    TImageIO io;
    MakePicture(*io.IEBitmap(), w, h);
    const std::string path = dir / name;
    EXPECT_TRUE(io.SaveToFileBMP(path));
    return path;
}

// The start of a PNG file: enough for content detection, nothing more.
const std::vector<std::uint8_t> PngStart = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13,
                                            'I',  'H', 'D', 'R', 0,    0,    0,    1,    0, 0, 0, 1,
                                            8,    2,   0,   0,   0,    0,    0,    0,    0};

// A view that records what the object tells it.
class FakeView : public TIEIOView {
public:
    TIEBitmap bitmap;
    bool hasBitmap = true;
    TColor background = clWhite;
    int updates = 0;
    std::vector<int> started, finished;

    TIEBitmap* IOBitmap() override { return hasBitmap ? &bitmap : nullptr; }
    void IOUpdate() override { ++updates; }
    TColor IOBackground() override { return background; }
    void IOSetBackground(TColor c) override { background = c; }
    void IOWorkStarted(TIETask t) override { started.push_back(t); }
    void IOWorkFinished(int code) override { finished.push_back(code); }
};

} // namespace

TEST(TImageIONames, SplitAndRoutes)
{
    int idx = 0;
    EXPECT_EQ(IESplitImageIndex("a.tif::2", idx), "a.tif");
    EXPECT_EQ(idx, 2);
    EXPECT_EQ(IESplitImageIndex("a.tif::x", idx), "a.tif");
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(IESplitImageIndex("/p/a.tif", idx), "/p/a.tif");
    EXPECT_EQ(idx, -1);

    EXPECT_TRUE(IEIsRemoteOrArchiveName("https://example.org/a.png"));
    EXPECT_TRUE(IEIsRemoteOrArchiveName("WPD:phone/a.jpg"));
    EXPECT_TRUE(IEIsRemoteOrArchiveName("/home/u/pics.ZIP/a.png"));
    EXPECT_FALSE(IEIsRemoteOrArchiveName("/home/u/zip/a.png"));
    EXPECT_FALSE(IEIsRemoteOrArchiveName("/home/u/a.png"));

    struct {
        const char* name;
        TIOFileType type;
    } const saves[] = {{"x.JPG", ioJPEG}, {"x.tif", ioTIFF}, {"x.dib", ioBMP}, {"x.ppm", ioPXM},
                       {"x.cur", ioCUR},  {"x.pdf", 0},      {"x.xyz", 0},     {"x", 0}};
    for (const auto& c : saves)
        EXPECT_EQ(IEExtToSaveFormat(c.name), c.type) << c.name;
}

TEST(TImageIOLoad, ByNameWithIndexAndContentFallback)
{
    TempDir dir;
    const std::string bmp = WriteBmp(dir, "a.bmp");

    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(bmp + "::2", true));
    EXPECT_EQ(io.Params().ImageIndex(), 2);
    EXPECT_EQ(io.IEBitmap()->Width(), 6);
    EXPECT_EQ(io.Params().Filename, bmp);
    EXPECT_EQ(io.Params().FileType, ioBMP);
    EXPECT_FALSE(io.IEBitmap()->Modified());

    // A bitmap named .png: the PNG attempt fails, content says BMP.
    fs::copy_file(bmp, dir / "really-bmp.png");
    TImageIO named;
    EXPECT_FALSE(named.LoadFromFile(dir / "really-bmp.png", false));
    EXPECT_TRUE(named.Aborting());
    TImageIO checked;
    EXPECT_TRUE(checked.LoadFromFile(dir / "really-bmp.png", true));
    EXPECT_EQ(checked.Params().FileType, ioBMP);
    EXPECT_EQ(checked.IEBitmap()->Height(), 4);

    // PNG content named .bmp: the BMP reader fails first; with the content
    // check the PNG reader gets its turn too.
    Spit(dir / "png.bmp", PngStart);
    TImageIO a, b;
    EXPECT_FALSE(a.LoadFromFile(dir / "png.bmp", false));
    EXPECT_EQ(a.Params().FileType, ioBMP);
    b.LoadFromFile(dir / "png.bmp", true);
    EXPECT_EQ(b.Params().FileType, ioPNG);

    // Unknown name and content: no exception, no format.
    Spit(dir / "junk.xyz", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    TImageIO u;
    int finish = -1;
    u.OnFinishWork = [&](TImageIO*) { finish = 8; };
    EXPECT_FALSE(u.LoadFromFile(dir / "junk.xyz", true));
    EXPECT_TRUE(u.Aborting());
    EXPECT_EQ(finish, 8);
    EXPECT_FALSE(u.LoadFromFile(std::string(), ioUnknown));
    EXPECT_FALSE(u.LoadFromFile("https://example.org/a.bmp", true));
    EXPECT_TRUE(u.Aborting());
}

TEST(TImageIOLoad, CorruptAndMissingFiles)
{
    TempDir dir;
    const std::string bmp = WriteBmp(dir, "a.bmp");
    std::vector<std::uint8_t> bytes = Slurp(bmp);
    bytes.resize(30); // the info header is cut
    Spit(dir / "cut.bmp", bytes);

    TImageIO io;
    EXPECT_FALSE(io.LoadFromFile(dir / "cut.bmp", true));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, ioBMP);
    EXPECT_EQ(io.Params().Filename, dir / "cut.bmp");

    // Opening errors reach the caller, with the flag still set.
    EXPECT_THROW(io.LoadFromFile(dir / "none.bmp", ioBMP), EInOutError);
    EXPECT_TRUE(io.Aborting());
    // Header-only reads swallow them.
    EXPECT_FALSE(io.ParamsFromFile(dir / "none.bmp", ioBMP));
    EXPECT_EQ(io.Params().FileType, ioUnknown);

    EXPECT_FALSE(io.LoadFromBuffer(nullptr, 10));
    EXPECT_FALSE(io.LoadFromFileFormat(bmp, ioUnknown));
    EXPECT_TRUE(io.Aborting());
    // A format of the library's own whose codec this build lacks fails cleanly.
    EXPECT_FALSE(io.LoadFromFile(bmp, ioJP2));
    EXPECT_TRUE(io.Aborting());
}

TEST(TImageIOLoad, StreamsBuffersAndProgress)
{
    TempDir dir;
    const std::vector<std::uint8_t> bytes = Slurp(WriteBmp(dir, "a.bmp", 9, 7));

    TImageIO io;
    std::vector<int> percents;
    io.OnProgress = [&](TImageIO*, int p) { percents.push_back(p); };
    ASSERT_TRUE(io.LoadFromBuffer(bytes.data(), std::int64_t(bytes.size())));
    EXPECT_EQ(io.IEBitmap()->Width(), 9);
    EXPECT_TRUE(io.Params().Filename.empty());
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);

    // A stream load starts where the stream stands.
    std::vector<std::uint8_t> padded(5, 0xEE);
    padded.insert(padded.end(), bytes.begin(), bytes.end());
    TIEMemStream s(padded.data(), std::int64_t(padded.size()));
    s.SetPosition(5);
    EXPECT_TRUE(io.LoadFromStream(s, ioUnknown));
    EXPECT_EQ(io.Params().FileType, ioBMP);

    // Setting the flag from the progress event cancels the load.
    io.OnProgress = [&](TImageIO* sender, int p) {
        if (p > 0 && p < 100)
            sender->SetAborting(true);
    };
    EXPECT_FALSE(io.LoadFromBuffer(bytes.data(), std::int64_t(bytes.size()), ioBMP));
}

TEST(TImageIOParams, HeaderOnlyLeavesTheBufferAlone)
{
    TempDir dir;
    const std::string bmp = WriteBmp(dir, "a.bmp", 11, 5);

    TImageIO io;
    MakePicture(*io.IEBitmap(), 3, 2);
    ASSERT_TRUE(io.ParamsFromFile(bmp, false));
    EXPECT_EQ(io.Params().Width(), 11);
    EXPECT_EQ(io.Params().Height(), 5);
    EXPECT_EQ(io.Params().BitsPerSample, 8);
    EXPECT_EQ(io.Params().SamplesPerPixel, 3);
    EXPECT_EQ(io.Params().FileType, ioBMP);
    EXPECT_EQ(io.Params().Filename, bmp);
    EXPECT_EQ(io.IEBitmap()->Width(), 3);
    EXPECT_EQ(io.IEBitmap()->Height(), 2);

    // By extension the PNG reader is asked and fails; by content it is read.
    fs::copy_file(bmp, dir / "a.png");
    EXPECT_FALSE(io.ParamsFromFile(dir / "a.png", true));
    EXPECT_EQ(io.Params().FileType, ioUnknown);
    EXPECT_TRUE(io.ParamsFromFile(dir / "a.png", false));

    // Reads into a record go through a temporary object.
    TIOParams rec;
    EXPECT_TRUE(IEReadParams(rec, bmp, false));
    EXPECT_EQ(rec.Width(), 11);
    EXPECT_EQ(rec.FileType, ioBMP);
    const std::vector<std::uint8_t> bytes = Slurp(bmp);
    TIOParams rec2;
    EXPECT_TRUE(IEReadParams(rec2, bytes.data(), std::int64_t(bytes.size()), ioUnknown));
    EXPECT_EQ(rec2.Height(), 5);
    EXPECT_FALSE(IEReadParams(rec2, PngStart.data(), 4, ioUnknown));
    EXPECT_EQ(rec2.FileType, ioUnknown);
}

TEST(TImageIOSave, FormatChoiceAndFailures)
{
    TempDir dir;
    TImageIO io;
    MakePicture(*io.IEBitmap());

    // An unknown extension falls back to the record's file type ...
    io.Params().FileType = ioBMP;
    ASSERT_TRUE(io.SaveToFile(dir / "out.xyz", 0));
    const std::vector<std::uint8_t> written = Slurp(dir / "out.xyz");
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[0], 'B');
    EXPECT_EQ(written[1], 'M');
    EXPECT_EQ(io.Params().Filename, dir / "out.xyz");

    // ... then to JPEG, which the stream header shows even without a codec.
    io.Params().FileType = ioUnknown;
    io.StreamHeaders = true;
    TMemoryStream ms;
    io.SaveToStream(ms, ioUnknown);
    ASSERT_GE(ms.Size(), 12);
    EXPECT_EQ(std::memcmp(ms.Memory(), "JFIF", 5), 0);
    io.StreamHeaders = false;

    // Cursors cannot be written: nothing appears.
    EXPECT_FALSE(io.SaveToFile(dir / "x.cur", -1));
    EXPECT_TRUE(io.Aborting());
    EXPECT_FALSE(fs::exists(dir / "x.cur"));

    // A failed save leaves an existing file as it was, and no scraps.
    const std::string keep = WriteBmp(dir, "keep.cur");
    const std::vector<std::uint8_t> before = Slurp(keep);
    EXPECT_FALSE(io.SaveToFile(keep, -1)); // cursors are never written
    EXPECT_EQ(Slurp(keep), before);
    for (const std::string& f : dir.Files())
        EXPECT_EQ(f.find(".part-"), std::string::npos) << f;

    EXPECT_FALSE(io.SaveToFile(std::string(), -1));
    EXPECT_THROW(io.SaveToFile(dir / "missing/x.bmp", -1), EInOutError);

    TImageIO empty;
    EXPECT_THROW(empty.SaveToFile(dir / "e.bmp", -1), EIEException);
}

// A writer that fails half-way (here: cancelled from the progress event)
// leaves the file that was there as it was, and the record names the file.
TEST(TImageIOSave, FailedWriterLeavesTheFileAlone)
{
    TempDir dir;
    const std::string keep = WriteBmp(dir, "keep.bmp");
    const std::vector<std::uint8_t> before = Slurp(keep);
    struct stat st {};
    ASSERT_EQ(::stat(keep.c_str(), &st), 0);

    TImageIO io;
    MakePicture(*io.IEBitmap(), 300, 200);
    io.OnProgress = [&io](TImageIO*, int Percent) {
        if (Percent >= 50)
            io.SetAborting(true);
    };
    EXPECT_FALSE(io.SaveToFile(keep, -1));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Params().Filename, keep);
    EXPECT_EQ(Slurp(keep), before);
    struct stat after {};
    ASSERT_EQ(::stat(keep.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, st.st_ino);
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"keep.bmp"});
}

namespace {

constexpr TIOFileType kRegisteredType = 6100;
std::vector<std::uint8_t> gRegisteredOutput;

void WriteRegistered(TStream& Stream, TIEBitmap&, TIOParams&, TProgressRec&)
{
    Stream.WriteBuffer(gRegisteredOutput.data(), std::int64_t(gRegisteredOutput.size()));
}

} // namespace

// A format registered by a caller is written through its write function; an
// empty output is a failure that leaves no file and spares an existing one.
TEST(TImageIOSave, RegisteredFormatsAndEmptyOutput)
{
    TIEFileFormatInfo info;
    info.FileType = kRegisteredType;
    info.FullName = "Registered";
    info.Extensions = "RGX";
    info.WriteFunction = &WriteRegistered;
    IEFileFormatAdd(info);
    struct TRemove {
        ~TRemove() { IEFileFormatRemove(kRegisteredType); }
    } remove;

    TempDir dir;
    TImageIO io;
    MakePicture(*io.IEBitmap());
    gRegisteredOutput.clear();
    EXPECT_FALSE(io.SaveToFile(dir / "a.rgx", -1));
    EXPECT_TRUE(dir.Files().empty());
    EXPECT_EQ(io.Params().Filename, dir / "a.rgx");

    gRegisteredOutput = {1, 2, 3, 4};
    ASSERT_TRUE(io.SaveToFile(dir / "a.rgx", -1));
    EXPECT_EQ(Slurp(dir / "a.rgx"), gRegisteredOutput);
    EXPECT_EQ(io.Params().FileType, kRegisteredType);

    gRegisteredOutput.clear();
    EXPECT_FALSE(io.SaveToFile(dir / "a.rgx", -1));
    EXPECT_EQ(Slurp(dir / "a.rgx"), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"a.rgx"});
}

TEST(TImageIOSave, TheSavedImageIsNotChanged)
{
    TempDir dir;
    TImageIO io;
    TIEBitmap& b = *io.IEBitmap();
    b.Allocate(5, 3, ie32RGB);
    b.Fill(TRGBA{10, 20, 30, 255});
    // A format whose writer takes 24 bits gets a converted copy.
    io.SaveToFile(dir / "a.pcx", -1);
    EXPECT_EQ(b.PixelFormat(), ie32RGB);
    EXPECT_TRUE(io.SaveToFile(dir / "a.bmp", -1));
    EXPECT_EQ(b.PixelFormat(), ie32RGB);
}

TEST(TImageIOView, AttachedViewGetsTheImage)
{
    TempDir dir;
    const std::string bmp = WriteBmp(dir, "a.bmp");
    auto view = std::make_unique<FakeView>();
    TImageIO io(view.get());
    EXPECT_EQ(io.IEBitmap(), &view->bitmap);
    ASSERT_TRUE(io.LoadFromFile(bmp, false));
    EXPECT_EQ(view->bitmap.Width(), 6);
    EXPECT_EQ(view->updates, 1);
    EXPECT_EQ(view->started, (std::vector<int>{ietLoading}));
    EXPECT_EQ(view->finished, (std::vector<int>{ieFinishLoad}));
    EXPECT_EQ(io.Background(), clWhite);
    io.SetBackground(clRed);
    EXPECT_EQ(view->background, clWhite) << "changed only with ChangeBackground";

    EXPECT_TRUE(io.SaveToFile(dir / "b.bmp", -1));
    EXPECT_EQ(view->finished.back(), ieFinishSave);

    view->hasBitmap = false;
    EXPECT_THROW(io.LoadFromFile(bmp, false), EIEException);
    FakeView bare;
    bare.hasBitmap = false;
    TImageIO other;
    EXPECT_THROW(other.SetAttachedImageView(&bare), EIEException);

    // The view going away leaves the object with a buffer of its own.
    view.reset();
    ASSERT_NE(io.IEBitmap(), nullptr);
    EXPECT_TRUE(io.LoadFromFile(bmp, false));
}

TEST(TImageIOView, BufferAttachmentAndItsRecord)
{
    TempDir dir;
    const std::string bmp = WriteBmp(dir, "a.bmp");
    TIEBitmap mine;
    TImageIO io(&mine);
    ASSERT_TRUE(io.LoadFromFile(bmp, ioBMP));
    EXPECT_EQ(mine.Width(), 6);
    mine.SetParamsEnabled(true);
    EXPECT_EQ(&io.Params(), &mine.ParamsEx());
    io.SetAttachedIEBitmap(nullptr);
    EXPECT_EQ(io.IEBitmap(), nullptr);
    EXPECT_FALSE(io.LoadFromFile(bmp, ioBMP)) << "no buffer: nothing to do";
}

TEST(TImageIOView, AttachedBitmapReceivesTheLoad)
{
    TempDir dir;
    const std::string bmp = WriteBmp(dir, "a.bmp", 7, 5);
    TBitmap target; // no depth yet: made 24-bit on attachment
    TImageIO io;
    io.SetAttachedBitmap(&target);
    ASSERT_TRUE(io.LoadFromFile(bmp, ioBMP));
    EXPECT_EQ(target.Width(), 7);
    EXPECT_EQ(target.Height(), 5);
    EXPECT_TRUE(target.Modified());
    // Row 0, pixel 1 of the picture: blue, green, red in the bitmap's row.
    const std::uint8_t* row = target.ScanLine(0);
    EXPECT_EQ(row[3], 1);
    EXPECT_EQ(row[5], 40);
    EXPECT_TRUE(io.SaveToFile(dir / "b.bmp", -1));
    TImageIO back;
    ASSERT_TRUE(back.LoadFromFile(dir / "b.bmp", ioBMP));
    EXPECT_EQ(back.IEBitmap()->Pixels_ie24RGB(1, 0), CreateRGB(40, 0, 1));
}

TEST(TImageIOLoad, AlphaMaskAndAdjustDPI)
{
    // A 32-bit bitmap with mixed fourth bytes gets an alpha channel.
    TImageIO src;
    TIEBitmap& b = *src.IEBitmap();
    MakePicture(b, 4, 2);
    b.AlphaChannel()->Fill(255);
    b.AlphaChannel()->SetPixels_ie8(0, 0, 0);
    src.Params().BMP_HandleTransparency = true;
    TMemoryStream ms;
    ASSERT_TRUE(src.SaveToStreamBMP(ms));

    TImageIO io;
    ms.SetPosition(0);
    ASSERT_TRUE(io.LoadFromStreamBMP(ms));
    ASSERT_NE(io.IEBitmap()->AlphaChannelOpt(), nullptr);
    EXPECT_EQ(io.IEBitmap()->Alpha(0, 0), 0);
    EXPECT_EQ(io.IEBitmap()->Alpha(1, 0), 255);
    EXPECT_TRUE(io.Params().BMP_HandleTransparency);

    // Unequal resolutions: the image is stretched to square pixels.
    TImageIO d;
    MakePicture(*d.IEBitmap(), 40, 20);
    d.Params().SetWidth(40);
    d.Params().SetHeight(20);
    d.Params().UpdateDpi(100, 200);
    d.AdjustDPI();
    EXPECT_EQ(d.IEBitmap()->Width(), 40);
    EXPECT_EQ(d.IEBitmap()->Height(), 10);
    EXPECT_EQ(d.Params().DpiY(), 100);
}

TEST(TImageIOStreams, HeadersAroundTheImage)
{
    TImageIO io;
    io.StreamHeaders = true;
    // A TIFF stream header with the wrong tag fails before any reader.
    const std::uint8_t wrong[16] = {'J', 'F', 'I', 'F'};
    TIEMemStream s(wrong, sizeof wrong);
    EXPECT_EQ(io.LoadFromStreamTIFF(s), -1);
    EXPECT_TRUE(io.Aborting());
    // A PCX stream must start with "PCX".
    TIEMemStream p(wrong, sizeof wrong);
    EXPECT_FALSE(io.LoadFromStreamPCX(p));

    // A BMP framed by nothing still loads with headers on (BMP has none),
    // and a header's length is never trusted beyond the stream's end.
    TImageIO src;
    MakePicture(*src.IEBitmap(), 3, 3);
    TMemoryStream ms;
    ASSERT_TRUE(src.SaveToStreamBMP(ms));
    ms.SetPosition(0);
    EXPECT_TRUE(io.LoadFromStreamBMP(ms));
    const std::uint8_t huge[12] = {'P', 'C', 'X', '2', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    TIEMemStream h(huge, sizeof huge);
    EXPECT_FALSE(io.LoadFromStreamPCX(h));
    EXPECT_LE(h.Position(), std::int64_t(sizeof huge));
}

// Inserting goes through the codec's insert hook on a copy of the whole file:
// a hook that fails (a file it cannot take, no file at all) writes nothing,
// and the file stays as it was.
TEST(TImageIOInsert, AFailedInsertLeavesTheFileAsItWas)
{
    TempDir dir;
    const std::string keep = WriteBmp(dir, "pages.tif");
    const std::vector<std::uint8_t> before = Slurp(keep);
    TImageIO io;
    MakePicture(*io.IEBitmap());
    EXPECT_FALSE(io.InsertToFileTIFF(keep));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(Slurp(keep), before);
    EXPECT_EQ(io.Params().Filename, keep);
    EXPECT_FALSE(io.ReplaceFileTIFF(dir / "new.tif"));
    EXPECT_FALSE(fs::exists(dir / "new.tif"));
    for (const std::string& f : dir.Files())
        EXPECT_EQ(f.find(".part-"), std::string::npos) << f;

    TMemoryStream ms;
    EXPECT_FALSE(io.InsertToStreamTIFF(ms));
    EXPECT_EQ(ms.Size(), 0);
}
