// The icon writer that writes one image at several sizes: the directory and
// headers it writes, every depth read back, the depth each kind of buffer
// gets, resampling, PNG images, and failures, directly and through a save.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "IcoTestUtil.h"
#include "imaging/IEGlobalSettings.h"
#include "io/TImageIO.h"

using namespace icotest;

namespace {

constexpr TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};

// W x H of NColors colours (0: noise), transparent (alpha 0) where
// (x + y) % 4 == 0 when Alpha says so; ie24RGB.
void Make(TIEBitmap& b, int W, int H, int NColors, bool Alpha)
{
    b.Allocate(W, H, ie24RGB);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            TRGB c = Noise(x, y, 1);
            if (NColors > 0) {
                const int i = (x * 7 + y * 3) % NColors;
                c = TRGB{std::uint8_t(i * 5 + 3), std::uint8_t(255 - i), std::uint8_t(i * 11)};
            }
            b.SetPixels_ie24RGB(x, y, c);
        }
    if (Alpha) {
        TIEBitmap* a = b.AlphaChannel();
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                a->SetPixels_ie8(x, y, (x + y) % 4 == 0 ? 0 : 255);
    }
}

std::unique_ptr<TReadResult> ReadImage(const Bytes& Ico, int Index)
{
    return ReadBytes(Ico, TReadOptions{.Index = Index});
}

// A stream that takes Limit bytes and then refuses to write.
class TFullStream : public TStream {
public:
    explicit TFullStream(std::int64_t Limit) : fLimit(Limit) {}
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void*, std::int64_t Count) override
    {
        const std::int64_t n = std::max<std::int64_t>(0, std::min(Count, fLimit - fPos));
        fPos += n;
        return n;
    }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override
    {
        fPos = Origin == soBeginning ? Offset : fPos + Offset;
        return fPos;
    }

private:
    std::int64_t fLimit, fPos = 0;
};

} // namespace

// Sizes 16 and 32 at bit counts 4 and 32: a 4-bit image whose palette starts
// with black and a 32-bit one, with the directory entries (16, 16, 16
// colours, planes 0, bit count 0) and (32, 32, 0 colours, planes 1, bit
// count 32), offsets from the header's start, each image's exact length,
// and bitmap headers that say what the rows hold.
TEST(IcoWriter, DirectoryAndHeaders)
{
    TIEBitmap b;
    Make(b, 40, 40, 10, true);
    TIOParams p;
    p.SetDpi(96);
    const auto ico = WriteBytes(b, p, {{16, 16}, {32, 32}}, {4, 32});
    ASSERT_TRUE(ico);
    const std::vector<TDirEntry> dir = Directory(*ico);
    ASSERT_EQ(dir.size(), 2u);
    EXPECT_EQ(Get(*ico, 0, 2), 0u);
    EXPECT_EQ(Get(*ico, 2, 2), 1u);
    const std::uint32_t len0 = 40 + 16 * 4 + 16 * 8 + 16 * 4, len1 = 40 + 32 * 32 * 4 + 32 * 4;
    EXPECT_EQ(dir[0], (TDirEntry{16, 16, 16, 0, 0, 0, len0, 38}));
    EXPECT_EQ(dir[1], (TDirEntry{32, 32, 0, 0, 1, 32, len1, 38 + len0}));
    EXPECT_EQ(ico->size(), 38u + len0 + len1);

    const TBitmapFields h0 = BitmapFields(*ico, 38), h1 = BitmapFields(*ico, 38 + len0);
    EXPECT_EQ(h0.size, 40u);
    EXPECT_EQ(h0.width, 16u);
    EXPECT_EQ(h0.height, 32u);
    EXPECT_EQ(h0.bits, 4u);
    EXPECT_EQ(h0.compression, 0u);
    EXPECT_EQ(h0.imageSize, len0 - 40 - 64);
    EXPECT_EQ(h0.xppm, 3780u); // 96 dpi
    EXPECT_EQ(h1.bits, 32u);
    EXPECT_EQ(h1.height, 64u);
    // Palette entry 0 is black and stands for the transparent pixels.
    EXPECT_EQ(Get(*ico, 38 + 40, 4), 0u);

    for (int i = 0; i < 2; ++i) {
        auto r = ReadImage(*ico, i);
        ASSERT_FALSE(r->aborted) << i;
        EXPECT_EQ(r->bmp.Width(), 16 * (i + 1));
        EXPECT_EQ(r->params.BitsPerSample * r->params.SamplesPerPixel, i == 0 ? 4 : 32);
    }
}

// Transparent pixels at 8 bits: index 0 (black) in the colour rows and set
// bits in the mask, which read back as transparent.
TEST(IcoWriter, TransparentPixelsAtEightBits)
{
    TIEBitmap b;
    Make(b, 9, 5, 30, true);
    TIOParams p;
    const auto ico = WriteBytes(b, p, {{9, 5}}, {8});
    ASSERT_TRUE(ico);
    const std::size_t rows = 22 + 40 + 256 * 4, stride = 12, maskStride = 4;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 9; ++x) {
            const bool clear = (x + y) % 4 == 0;
            const std::size_t r = std::size_t(4 - y);
            EXPECT_EQ((*ico)[rows + r * stride + std::size_t(x)] == 0, clear) << x << "," << y;
            const std::uint8_t m = (*ico)[rows + 5 * stride + r * maskStride + std::size_t(x / 8)];
            EXPECT_EQ(bool(m & (0x80 >> (x % 8))), clear) << x << "," << y;
        }
    auto r = ReadImage(*ico, 0);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(Visible(Picture(*r)), Visible(Picture(b)));
}

// Every depth read back: what fits the depth comes back exactly, visible
// colours and transparency alike (at 24 bits and below the mask carries
// alpha 0 or 255; at 32 bits every alpha value).
TEST(IcoWriter, EveryDepthReadsBack)
{
    const struct {
        int bits, ncolors;
        bool alpha;
        TIEPixelFormat format;
    } cases[] = {
        {1, 2, true, ie1g},     {1, 0, false, ie24RGB}, {4, 15, true, ie24RGB}, {4, 15, false, ie24RGB},
        {8, 255, true, ie24RGB}, {8, 200, false, ie24RGB}, {24, 0, true, ie24RGB}, {32, 0, true, ie24RGB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.ncolors) + " colours");
        TIEBitmap b;
        Make(b, 13, 7, c.ncolors, c.alpha);
        if (c.format == ie1g) {
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < 13; ++x)
                    b.SetPixels_ie24RGB(x, y, (x * y) % 3 ? kWhite : kBlack);
            b.SetPixelFormat(ie1g);
        }
        if (c.bits == 32) {
            TIEBitmap* a = b.AlphaChannel();
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < 13; ++x)
                    a->SetPixels_ie8(x, y, std::uint8_t(x * 19 + y * 7));
        }
        TIOParams p;
        const auto ico = WriteBytes(b, p, {{13, 7}}, {c.bits});
        ASSERT_TRUE(ico);
        EXPECT_EQ(BitmapFields(*ico, 22).bits, std::uint32_t(c.bits));
        auto r = ReadImage(*ico, 0);
        ASSERT_FALSE(r->aborted);
        if (c.ncolors == 0 && c.bits == 1) {
            // Noise at 1 bit: only the size and depth are the writer's to keep.
            EXPECT_EQ(r->params.BitsPerSample, 1);
            continue;
        }
        EXPECT_EQ(Visible(Picture(*r)), Visible(Picture(b)));
    }
}

// The depth each kind of buffer is written at when its entry leaves it to
// the record (bit count 0), and that the header then agrees with the rows:
// 1-bit buffers at 1 bit, grey ones at 8 bits with their grey levels,
// ie32RGB at 32 bits with their alpha (at 24 with a mask when the record
// asks for it),
// palette buffers at the record's depth, converted where it needs more
// bits than they have.
TEST(IcoWriter, EachBufferKeepsWhatItIs)
{
    const struct {
        const char* what;
        TIEPixelFormat format;
        int recordBits, recordSamples;
        int written;
    } cases[] = {
        {"ie1g, record 24", ie1g, 8, 3, 1},
        {"ie8g, record 24", ie8g, 8, 3, 8},
        {"ie8g, record 4", ie8g, 4, 1, 4},
        {"ie32RGB, record 24", ie32RGB, 8, 3, 24},
        {"ie32RGB, record 0 x 0", ie32RGB, 0, 0, 32},
        {"ie8p, record 24", ie8p, 8, 3, 24},
        {"ie8p, record 8", ie8p, 8, 1, 8},
        {"ie24RGB, record 1", ie24RGB, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TIEBitmap b;
        Make(b, 11, 6, 12, false);
        if (c.format == ie1g || c.recordBits == 1) {
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 11; ++x)
                    b.SetPixels_ie24RGB(x, y, (x + 2 * y) % 3 ? kWhite : kBlack);
        }
        if (c.format == ie8g) {
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 11; ++x) {
                    const std::uint8_t v = std::uint8_t(x * 23 + y * 5);
                    b.SetPixels_ie24RGB(x, y, TRGB{v, v, v});
                }
        }
        b.SetPixelFormat(c.format);
        if (c.format == ie32RGB) {
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 11; ++x) {
                    TRGBA px = b.Pixels_ie32RGB(x, y);
                    px.a = (x + y) % 3 ? 255 : 0;
                    b.SetPixels_ie32RGB(x, y, px);
                }
            b.SetAlphaLocation(iaRGBA);
        }
        const std::vector<TRGBA8> source = Picture(b);
        TIOParams p;
        p.BitsPerSample = c.recordBits;
        p.SamplesPerPixel = c.recordSamples;
        const auto ico = WriteBytes(b, p, {{11, 6}}, {0});
        ASSERT_TRUE(ico);
        EXPECT_EQ(BitmapFields(*ico, 22).bits, std::uint32_t(c.written));
        auto r = ReadImage(*ico, 0);
        ASSERT_FALSE(r->aborted);
        if (c.format == ie8g && c.written == 4) {
            EXPECT_EQ(r->params.BitsPerSample, 4);
            continue; // 66 greys in 16: a quantiser's choice
        }
        EXPECT_EQ(Visible(Picture(*r)), Visible(source));
    }
}

// Resampling to the sizes asked: each image at its own size (256 listed as
// 0 in the directory); a large reduction averages every pixel of the
// source, so that a fine checkerboard becomes an even grey rather than
// some of its pixels; solid areas keep their colours.
TEST(IcoWriter, ResamplesToTheSizesAsked)
{
    TIEBitmap b(512, 512, ie24RGB);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            TRGB c = (x + y) % 2 ? kWhite : kBlack;
            if (x >= 256)
                c = y < 256 ? TRGB{0, 0, 255} : TRGB{0, 255, 0};
            b.SetPixels_ie24RGB(x, y, c);
        }
    TIOParams p;
    const std::vector<TIOICOSize> sizes = {{256, 256}, {48, 48}, {16, 16}, {40, 20}, {600, 300}};
    const auto ico = WriteBytes(b, p, sizes, {24, 24, 24, 24, 24});
    ASSERT_TRUE(ico);
    const std::vector<TDirEntry> dir = Directory(*ico);
    ASSERT_EQ(dir.size(), sizes.size());
    EXPECT_EQ(dir[0].w, 0);
    EXPECT_EQ(dir[0].h, 0);
    EXPECT_EQ(dir[3].w, 40);
    EXPECT_EQ(dir[3].h, 20);
    EXPECT_EQ(dir[4].w, 0) << "600 pixels: past what a byte states";
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(i);
        auto r = ReadImage(*ico, int(i));
        ASSERT_FALSE(r->aborted);
        const int w = sizes[i].cx, h = sizes[i].cy;
        ASSERT_EQ(r->bmp.Width(), w);
        ASSERT_EQ(r->bmp.Height(), h);
        EXPECT_EQ(r->bmp.Pixels_ie24RGB(w * 7 / 8, h / 8), (TRGB{0, 0, 255}));
        EXPECT_EQ(r->bmp.Pixels_ie24RGB(w * 7 / 8, h * 7 / 8), (TRGB{0, 255, 0}));
        if (w <= 256) {
            // The checkerboard half: grey everywhere, within rounding.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w / 2 - 1; ++x) {
                    const TRGB c = r->bmp.Pixels_ie24RGB(x, y);
                    ASSERT_NEAR(c.r, 128, 2) << x << "," << y;
                }
        }
    }
}

// With ICO_Format ieifPNG every image is a PNG stream, which reads back
// with its alpha; the directory records the depth the PNG holds.
TEST(IcoWriter, PngImages)
{
    TIEBitmap b;
    Make(b, 20, 20, 0, true);
    TIOParams p;
    p.ICO_Format = ieifPNG;
    const auto ico = WriteBytes(b, p, {{20, 20}, {10, 10}}, {32, 24});
    ASSERT_TRUE(ico);
    const std::vector<TDirEntry> dir = Directory(*ico);
    ASSERT_EQ(dir.size(), 2u);
    EXPECT_EQ(dir[0].bits, 32);
    EXPECT_EQ(dir[1].bits, 24);
    for (const TDirEntry& e : dir)
        EXPECT_EQ(Get(*ico, e.offset, 4), 0x474E5089u);
    auto r = ReadImage(*ico, 0);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.ICO_Format, ieifPNG);
    EXPECT_EQ(Visible(Picture(*r)), Visible(Picture(b)));
    r = ReadImage(*ico, 1);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.Width(), 10);
}

// As many images as asked, past the 32 the lists once held.
TEST(IcoWriter, ManyImages)
{
    TIEBitmap b;
    Make(b, 8, 8, 5, false);
    TIOParams p;
    std::vector<TIOICOSize> sizes;
    std::vector<int> bits;
    for (int i = 0; i < 70; ++i) {
        sizes.push_back({1 + i % 9, 1 + i % 7});
        bits.push_back(std::vector<int>{1, 4, 8, 24, 32}[std::size_t(i % 5)]);
    }
    const auto ico = WriteBytes(b, p, sizes, bits);
    ASSERT_TRUE(ico);
    ASSERT_EQ(Directory(*ico).size(), 70u);
    auto r = ReadImage(*ico, 69);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.Width(), 1 + 69 % 9);
    EXPECT_EQ(r->params.ImageCount(), 70);
}

// Failures are the abort flag: nothing to write, sizes that cannot be
// written, a stream that fills up anywhere, a cancelled write.
TEST(IcoWriter, FailuresAbort)
{
    TIEBitmap empty;
    TIOParams p;
    EXPECT_FALSE(WriteBytes(empty, p, {{16, 16}}, {24}));

    TIEBitmap b;
    Make(b, 30, 30, 0, true);
    EXPECT_FALSE(WriteBytes(b, p, {}, {}));
    EXPECT_FALSE(WriteBytes(b, p, {{0, 16}}, {24}));
    EXPECT_FALSE(WriteBytes(b, p, {{16, -1}}, {24}));
    const std::int64_t limit = IEGlobalSettings().MaxImagePixels;
    IEGlobalSettings().MaxImagePixels = 1000;
    EXPECT_FALSE(WriteBytes(b, p, {{16, 16}, {40, 40}}, {24, 24}));
    IEGlobalSettings().MaxImagePixels = limit;

    const auto whole = WriteBytes(b, p, {{30, 30}, {16, 16}}, {32, 8});
    ASSERT_TRUE(whole);
    for (std::int64_t room : {std::int64_t(0), std::int64_t(10), std::int64_t(100), std::int64_t(whole->size()) - 1}) {
        SCOPED_TRACE(room);
        TFullStream s(room);
        bool aborted = false;
        TProgressRec prog;
        prog.Aborting = &aborted;
        const std::vector<TIOICOSize> sizes = {{30, 30}, {16, 16}};
        const std::vector<int> bits = {32, 8};
        WriteIcoStream(s, b, p, bits, sizes, prog);
        EXPECT_TRUE(aborted);
    }
    EXPECT_FALSE(WriteBytes(b, p, {{30, 30}, {16, 16}}, {32, 8}, 1));
}

// Through a save: the record's lists give the images (an empty list one
// image at the buffer's size and the record's depth), a 32-bit buffer keeps
// its alpha, a load's lists write the loaded file's sizes again, cursors
// are not written, and a save that fails leaves the file as it was.
TEST(IcoWriter, SavesThroughTheDispatch)
{
    const fs::path dir = fs::temp_directory_path() / ("dapplemere-ico-save-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "out.ico").string();

    TImageIO io;
    TIEBitmap& b = *io.IEBitmap();
    Make(b, 24, 20, 0, false);
    b.SetPixelFormat(ie32RGB);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 24; ++x) {
            TRGBA px = b.Pixels_ie32RGB(x, y);
            px.a = std::uint8_t(10 * x + y);
            b.SetPixels_ie32RGB(x, y, px);
        }
    b.SetAlphaLocation(iaRGBA);
    const std::vector<TRGBA8> source = Picture(b);
    io.Params().BitsPerSample = 8;
    io.Params().SamplesPerPixel = 4;
    ASSERT_TRUE(io.SaveToFile(path));
    EXPECT_EQ(b.PixelFormat(), ie32RGB) << "the buffer is the caller's";
    std::vector<TDirEntry> d = Directory(Slurp(path));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].w, 24);
    EXPECT_EQ(d[0].h, 20);
    EXPECT_EQ(d[0].bits, 32);

    TImageIO back;
    ASSERT_TRUE(back.LoadFromFile(path, false));
    EXPECT_EQ(Visible(Picture(*back.IEBitmap())), Visible(source));

    io.Params().ICO_Sizes[0] = {16, 16};
    io.Params().ICO_Sizes[1] = {32, 32};
    io.Params().ICO_Sizes[2] = {48, 48};
    io.Params().ICO_BitCount[0] = 8;
    io.Params().ICO_BitCount[1] = 32;
    io.Params().ICO_BitCount[2] = 0;
    ASSERT_TRUE(io.SaveToFile(path));
    const Bytes three = Slurp(path);
    d = Directory(three);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].colors, 255);
    EXPECT_EQ(d[1].bits, 32);
    EXPECT_EQ(d[2].bits, 32);

    // A loaded icon lists its images; saving it writes them all again.
    TImageIO again;
    again.Params().SetImageIndex(2);
    ASSERT_TRUE(again.LoadFromFile(path, false));
    EXPECT_EQ(again.IEBitmap()->Width(), 48);
    const std::string copy = (dir / "copy.ico").string();
    ASSERT_TRUE(again.SaveToFile(copy));
    d = Directory(Slurp(copy));
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].w, 16);
    EXPECT_EQ(d[2].w, 48);

    // A save that cannot be done keeps the good file.
    io.Params().ICO_Sizes[1] = {100000, 100000};
    EXPECT_FALSE(io.SaveToFile(path));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(Slurp(path), three);

    EXPECT_FALSE(io.SaveToFile((dir / "out.cur").string()));
    EXPECT_FALSE(fs::exists(dir / "out.cur"));
    fs::remove_all(dir);
}
