// The multi-image icon writer: each image at its own size and at the depth
// its record asks for, the directory it writes, rows that always agree with
// their headers, and a file that is only replaced by a whole icon.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "IcoTestUtil.h"
#include "base/IEErrors.h"
#include "codecs/ico/IcoImages.h"

using namespace icotest;

namespace {

constexpr TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};

struct TImage {
    TIEBitmap bitmap;
    TIOParams params;
    TImage(int W, int H, int NColors, int Bits, int Samples)
    {
        bitmap.Allocate(W, H, ie24RGB);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                TRGB c = Noise(x, y, W);
                if (NColors == 2)
                    c = (x + y) % 3 ? kWhite : kBlack;
                else if (NColors > 0) {
                    const int i = (x * 5 + y * 9) % NColors;
                    c = TRGB{std::uint8_t(i), std::uint8_t(200 - i), std::uint8_t(i * 3)};
                }
                bitmap.SetPixels_ie24RGB(x, y, c);
            }
        params.BitsPerSample = Bits;
        params.SamplesPerPixel = Samples;
    }
    void SetAlpha(std::uint8_t (*f)(int, int))
    {
        TIEBitmap* a = bitmap.AlphaChannel();
        for (int y = 0; y < bitmap.Height(); ++y)
            for (int x = 0; x < bitmap.Width(); ++x)
                a->SetPixels_ie8(x, y, f(x, y));
    }
    TIcoImage Ref() { return TIcoImage{&bitmap, &params}; }
};

std::optional<Bytes> Write(std::vector<TIcoImage> Images, int CancelAt = -1)
{
    TMemoryStream s;
    bool aborted = false;
    int steps = 0;
    TProgressRec prog;
    prog.Aborting = &aborted;
    prog.fOnProgress = [&](void*, int) {
        if (CancelAt >= 0 && ++steps > CancelAt)
            aborted = true;
    };
    WriteIcoImagesStream(s, Images, prog);
    if (aborted)
        return std::nullopt;
    Bytes out(std::size_t(s.Size()));
    s.SetPosition(0);
    s.ReadBuffer(out.data(), std::int64_t(out.size()));
    return out;
}

std::unique_ptr<TReadResult> Read(const Bytes& Ico, int Index)
{
    return ReadBytes(Ico, TReadOptions{.Index = Index});
}

} // namespace

// A 16 x 16 ie1g image, a 32 x 32 ie24RGB one with an alpha of 128
// somewhere and a 48 x 48 ie24RGB one without alpha whose record says 0 x 0:
// 1, 32 and 8 bits, in that order, at offsets 54, 54 + the first length and
// so on; each reads back as it was; the records keep the depth written and
// the 8-bit one the palette.
TEST(IcoImages, ThreeImagesEachAtItsDepth)
{
    TImage one(16, 16, 2, 8, 3), two(32, 32, 0, 8, 3), three(48, 48, 100, 0, 0);
    one.bitmap.SetPixelFormat(ie1g);
    two.SetAlpha([](int x, int y) { return std::uint8_t(x == 3 && y == 4 ? 128 : 255); });
    const auto ico = Write({one.Ref(), two.Ref(), three.Ref()});
    ASSERT_TRUE(ico);
    const std::vector<TDirEntry> d = Directory(*ico);
    ASSERT_EQ(d.size(), 3u);
    const std::uint32_t l0 = 40 + 8 + 16 * 4 + 16 * 4, l1 = 40 + 32 * 32 * 4 + 32 * 4,
                        l2 = 40 + 1024 + 48 * 48 + 48 * 8;
    EXPECT_EQ(d[0], (TDirEntry{16, 16, 2, 0, 0, 0, l0, 54}));
    EXPECT_EQ(d[1], (TDirEntry{32, 32, 0, 0, 1, 32, l1, 54 + l0}));
    EXPECT_EQ(d[2], (TDirEntry{48, 48, 255, 0, 0, 0, l2, 54 + l0 + l1}));
    EXPECT_EQ(ico->size(), 54u + l0 + l1 + l2);
    EXPECT_EQ(BitmapFields(*ico, 54).bits, 1u);
    EXPECT_EQ(BitmapFields(*ico, 54 + l0 + l1).bits, 8u);

    TImage* images[] = {&one, &two, &three};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto r = Read(*ico, i);
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(Visible(Picture(*r)), Visible(Picture(images[i]->bitmap)));
    }
    EXPECT_EQ(one.params.BitsPerSample * one.params.SamplesPerPixel, 1);
    EXPECT_EQ(two.params.SamplesPerPixel, 4);
    EXPECT_EQ(three.params.ColorMapCount(), 256);
    EXPECT_EQ(one.params.ColorMapCount(), 0);
    EXPECT_EQ(two.bitmap.AlphaChannelOpt()->Pixels_ie8(3, 4), 128) << "buffers are not changed";
}

// An ie24RGB image whose alpha holds only 0 and 255 and whose record says
// 8 x 3 is written at 24 bits: its transparent pixels are the set bits of
// the mask, with black colour bits.
TEST(IcoImages, BinaryAlphaStaysInTheMask)
{
    TImage a(7, 5, 0, 8, 3);
    a.SetAlpha([](int x, int y) { return std::uint8_t((x + y) % 2 ? 255 : 0); });
    const auto ico = Write({a.Ref(), a.Ref()});
    ASSERT_TRUE(ico);
    const std::size_t at = Directory(*ico)[0].offset;
    EXPECT_EQ(BitmapFields(*ico, at).bits, 24u);
    const std::size_t rows = at + 40, stride = 24, mask = rows + 5 * stride;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) {
            const bool clear = (x + y) % 2 == 0;
            const std::size_t r = std::size_t(4 - y);
            EXPECT_EQ(bool((*ico)[mask + r * 4] & (0x80 >> x)), clear) << x << "," << y;
            if (clear) {
                EXPECT_EQ(Get(*ico, rows + r * stride + 3 * std::size_t(x), 3), 0u) << x << "," << y;
            }
        }
    auto r = Read(*ico, 1);
    EXPECT_EQ(Visible(Picture(*r)), Visible(Picture(a.bitmap)));
}

// Each side is stated on its own: 256 or more is 0, a smaller side itself.
TEST(IcoImages, SidesOf256AndMore)
{
    TImage wide(256, 3, 2, 1, 1), square(256, 256, 2, 1, 1), tall(10, 300, 2, 1, 1);
    const auto ico = Write({wide.Ref(), square.Ref(), tall.Ref()});
    ASSERT_TRUE(ico);
    const std::vector<TDirEntry> d = Directory(*ico);
    EXPECT_EQ(d[0].w, 0);
    EXPECT_EQ(d[0].h, 3);
    EXPECT_EQ(d[1].w, 0);
    EXPECT_EQ(d[1].h, 0);
    EXPECT_EQ(d[2].w, 10);
    EXPECT_EQ(d[2].h, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(Read(*ico, i)->aborted);
    EXPECT_EQ(Read(*ico, 2)->bmp.Height(), 300);
}

// A 5-pixel-wide palette image at 4 bits: rows of 4 bytes whose third byte
// carries the fifth pixel in its high nibble and 0 in its low one; the
// buffer's own palette and indices.
TEST(IcoImages, FourBitRows)
{
    TImage p(5, 2, 16, 4, 1);
    p.bitmap.SetPixelFormat(ie8p);
    for (int x = 0; x < 5; ++x) {
        p.bitmap.SetPixels_ie8(x, 0, std::uint8_t(x + 1));
        p.bitmap.SetPixels_ie8(x, 1, std::uint8_t(15 - x));
    }
    const auto ico = Write({p.Ref(), p.Ref()});
    ASSERT_TRUE(ico);
    const std::size_t at = Directory(*ico)[0].offset;
    EXPECT_EQ(BitmapFields(*ico, at).bits, 4u);
    const std::size_t rows = at + 40 + 16 * 4;
    // Bottom row first: row 1 (15 14 13 12 11), then row 0 (1 2 3 4 5).
    EXPECT_EQ(Bytes(ico->begin() + std::ptrdiff_t(rows), ico->begin() + std::ptrdiff_t(rows + 8)),
              (Bytes{0xFE, 0xDC, 0xB0, 0x00, 0x12, 0x34, 0x50, 0x00}));
    for (int i = 0; i < 16; ++i) {
        const TRGB c = p.bitmap.Palette(i);
        EXPECT_EQ(Get(*ico, at + 40 + 4 * std::size_t(i), 4), std::uint32_t(c.b | c.g << 8 | c.r << 16)) << i;
    }
    EXPECT_EQ(Visible(Picture(*Read(*ico, 0))), Visible(Picture(p.bitmap)));
}

// What each kind of buffer is written at, with rows that agree with the
// header: grey buffers at 8 bits with a grey palette and their own bytes,
// ie32RGB at 32 bits with their alpha unless the record asks for fewer
// bits, records at 1 bit for buffers that are not ie1g (the exact
// two-colour reduction), records at 24 and 32 bits for palette buffers.
TEST(IcoImages, EveryRecordGetsRowsThatAgree)
{
    const struct {
        const char* what;
        TIEPixelFormat format;
        int bps, spp;
        int ncolors;
        int written;
    } cases[] = {
        {"ie8g, record 0 x 0", ie8g, 0, 0, 0, 8},
        {"ie8g, record 24", ie8g, 8, 3, 0, 8},
        {"ie8g, record 1", ie8g, 1, 1, 2, 1},
        {"ie32RGB, record 24", ie32RGB, 8, 3, 0, 24},
        {"ie32RGB, record 0 x 0", ie32RGB, 0, 0, 0, 32},
        {"ie24RGB, record 1", ie24RGB, 1, 1, 2, 1},
        {"ie8p, record 24", ie8p, 8, 3, 40, 24},
        {"ie8p, record 32", ie8p, 8, 4, 40, 32},
        {"ie8p, record 4, indices past 15", ie8p, 4, 1, 12, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TImage img(9, 4, c.ncolors, c.bps, c.spp);
        if (c.format == ie8g)
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 9; ++x) {
                    const std::uint8_t v = c.ncolors == 2 ? ((x + y) % 3 ? 255 : 0) : std::uint8_t(x * 29 + y);
                    img.bitmap.SetPixels_ie24RGB(x, y, TRGB{v, v, v});
                }
        img.bitmap.SetPixelFormat(c.format);
        if (c.format == ie8p && c.ncolors == 12) {
            // Twelve colours whose indices are not the first sixteen.
            for (int i = 0; i < 12; ++i)
                img.bitmap.SetPalette(200 + i, img.bitmap.Palette(i));
            img.bitmap.SetPaletteUsed(256);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 9; ++x)
                    img.bitmap.SetPixels_ie8(x, y, std::uint8_t(200 + img.bitmap.Pixels_ie8(x, y)));
        }
        if (c.format == ie32RGB) {
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 9; ++x) {
                    TRGBA px = img.bitmap.Pixels_ie32RGB(x, y);
                    px.a = c.written == 32 ? std::uint8_t(x * 30 + y) : ((x + y) % 2 ? 255 : 0);
                    img.bitmap.SetPixels_ie32RGB(x, y, px);
                }
            img.bitmap.SetAlphaLocation(iaRGBA);
        }
        const std::vector<TRGBA8> source = Picture(img.bitmap);
        const auto ico = Write({img.Ref()});
        ASSERT_TRUE(ico);
        const TBitmapFields h = BitmapFields(*ico, 22);
        EXPECT_EQ(h.bits, std::uint32_t(c.written));
        EXPECT_EQ(Directory(*ico)[0].size, ico->size() - 22);
        auto r = Read(*ico, 0);
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(Visible(Picture(*r)), Visible(source));
        if (c.format == ie8g && c.written == 8) {
            for (int i = 0; i < 256; i += 51)
                EXPECT_EQ(Get(*ico, 22 + 40 + 4 * std::size_t(i), 4), std::uint32_t(i * 0x010101)) << i;
        }
    }
}

// At 8 bits an image with transparent pixels keeps palette entry 0, black,
// for them: colour bits that a system drawing the mask and the colours
// shows as the background.
TEST(IcoImages, TransparentPixelsAtEightBitsAreBlack)
{
    TImage a(6, 6, 30, 8, 1);
    a.SetAlpha([](int x, int) { return std::uint8_t(x < 2 ? 0 : 255); });
    const auto ico = Write({a.Ref()});
    ASSERT_TRUE(ico);
    EXPECT_EQ(Get(*ico, 22 + 40, 4), 0u);
    const std::size_t rows = 22 + 40 + 1024;
    for (int r = 0; r < 6; ++r)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ((*ico)[rows + std::size_t(r) * 8 + std::size_t(x)] == 0, x < 2) << x;
    EXPECT_EQ(Visible(Picture(*Read(*ico, 0))), Visible(Picture(a.bitmap)));
}

// As many images as given: 100 here.
TEST(IcoImages, AHundredImages)
{
    std::vector<std::unique_ptr<TImage>> owned;
    std::vector<TIcoImage> images;
    for (int i = 0; i < 100; ++i) {
        owned.push_back(std::make_unique<TImage>(1 + i % 17, 1 + i % 5, 3, 8, 3));
        images.push_back(owned.back()->Ref());
    }
    const auto ico = Write(images);
    ASSERT_TRUE(ico);
    ASSERT_EQ(Directory(*ico).size(), 100u);
    auto r = Read(*ico, 99);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.ImageCount(), 100);
    EXPECT_EQ(r->bmp.Width(), 1 + 99 % 17);
}

// Failures: no images, an empty buffer, a missing record, a cancelled
// write. Into a file: a failure leaves the old file as it was, a file that
// cannot be created raises.
TEST(IcoImages, FailuresAndFiles)
{
    TImage a(8, 8, 0, 8, 3), b(4, 4, 0, 8, 4);
    TIEBitmap empty;
    TIOParams p;
    EXPECT_FALSE(Write({}));
    EXPECT_FALSE(Write({a.Ref(), TIcoImage{&empty, &p}}));
    EXPECT_FALSE(Write({a.Ref(), TIcoImage{&a.bitmap, nullptr}}));
    EXPECT_FALSE(Write({a.Ref(), b.Ref()}, 1));

    const fs::path dir = fs::temp_directory_path() / ("dapplemere-icoimages-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "all.ico").string();
    const std::vector<TIcoImage> good = {a.Ref(), b.Ref()};
    ASSERT_TRUE(WriteIcoImages(path, good));
    const Bytes written = Slurp(path);
    ASSERT_EQ(Directory(written).size(), 2u);
    EXPECT_FALSE(Read(written, 1)->aborted);

    const std::vector<TIcoImage> bad = {a.Ref(), TIcoImage{&empty, &p}};
    EXPECT_FALSE(WriteIcoImages(path, bad));
    EXPECT_EQ(Slurp(path), written);
    EXPECT_FALSE(WriteIcoImages((dir / "new.ico").string(), bad));
    EXPECT_FALSE(fs::exists(dir / "new.ico"));
    EXPECT_THROW(WriteIcoImages((dir / "no such folder" / "x.ico").string(), good), EInOutError);
    fs::remove_all(dir);
}
