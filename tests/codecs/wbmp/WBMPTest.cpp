// WBMP reader and writer: the multi-byte integers and the header's faults,
// truncation, round trips at full size, black and white from other buffers,
// failures, and files exchanged with Netpbm (`pbmtowbmp`, `wbmptopbm`) and
// ImageMagick.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/IEGlobalSettings.h"
#include "tests/codecs/pnm/PNMTestUtil.h"

using namespace pnmtest;

namespace {

std::unique_ptr<TReadResult> ReadWbmp(std::span<const std::uint8_t> b, const TReadOptions& o = {})
{
    return ReadBytes(b, o, cWbmp);
}

// A bitmap whose pixels show rows and columns apart.
void MakeBits(TIEBitmap& b, int w, int h)
{
    b.Allocate(w, h, ie1g);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b.SetPixels_ie1g(x, y, (x * 3 + y * 5) % 7 < 3);
}

} // namespace

TEST(WBMPReader, HeaderFaultsAbort)
{
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"type 1", Bytes{1, 0, 8, 1, 0}},
        {"extension headers", Bytes{0, 0x80, 0, 8, 1, 0}},
        {"width 0", Bytes{0, 0, 0, 1}},
        {"height 0", Bytes{0, 0, 8, 0}},
        {"width 10000001", Bytes{0, 0, 0x84, 0xE2, 0xAD, 0x01, 1} + Bytes(1250001, 0)},
        {"an integer of five bytes", Bytes{0, 0, 0x80, 0x80, 0x80, 0x80, 0x08, 1, 0}},
        {"an integer that goes on", Bytes{0, 0} + Bytes(1000, 0x80)},
        {"header cut short", Bytes{0, 0, 0x81}},
        {"empty stream", Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(ReadWbmp(c.bytes)->aborted);
        EXPECT_TRUE(ReadWbmp(c.bytes, {.ParamsOnly = true})->aborted);
    }
    // 10000000 is the largest side: the header is good, though no image of
    // that many pixels is loaded.
    const Bytes big = Bytes{0, 0, 0x84, 0xE2, 0xAD, 0x00, 1};
    const auto head = ReadWbmp(big, {.ParamsOnly = true});
    EXPECT_FALSE(head->aborted);
    EXPECT_EQ(head->params.Width(), 10000000);
    EXPECT_TRUE(ReadWbmp(big)->aborted);
}

TEST(WBMPReader, Decodes)
{
    // A width of 200 takes two bytes (0x81 0x48); 1 is white, rows from the
    // top, each padded to a byte.
    Bytes file = {0, 0, 0x81, 0x48, 2};
    Bytes rows(50, 0);
    rows[0] = 0x80;  // row 0: pixel 0 white
    rows[24] = 0xFF; // row 0: pixels 192..199 white
    rows[25] = 0x01; // row 1: pixel 7 white
    file = file + rows;
    const auto r = ReadWbmp(file);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.PixelFormat(), ie1g);
    EXPECT_EQ(r->bmp.Width(), 200);
    EXPECT_EQ(r->bmp.Height(), 2);
    EXPECT_EQ(r->params.Width(), 200);
    EXPECT_EQ(r->params.OriginalHeight, 2);
    EXPECT_EQ(r->params.BitsPerSample, 1);
    EXPECT_EQ(r->params.SamplesPerPixel, 1);
    EXPECT_EQ(r->params.ImageCount(), 1);
    EXPECT_EQ(r->params.DpiX(), 300);
    EXPECT_TRUE(r->bmp.Pixels_ie1g(0, 0));
    EXPECT_FALSE(r->bmp.Pixels_ie1g(1, 0));
    EXPECT_TRUE(r->bmp.Pixels_ie1g(199, 0));
    EXPECT_FALSE(r->bmp.Pixels_ie1g(191, 0));
    EXPECT_TRUE(r->bmp.Pixels_ie1g(7, 1));
    EXPECT_FALSE(r->bmp.Pixels_ie1g(0, 1));
    const auto head = ReadWbmp(file, {.ParamsOnly = true});
    EXPECT_FALSE(head->aborted);
    EXPECT_TRUE(head->bmp.IsEmpty());
    EXPECT_EQ(head->params.Width(), 200);

    // Padding bits are cleared.
    const Bytes odd = {0, 0, 3, 1, 0xFF};
    const auto o = ReadWbmp(odd);
    ASSERT_FALSE(o->aborted);
    EXPECT_EQ(o->bmp.Scanline(0)[0], 0xE0);
}

TEST(WBMPReader, TruncationAtEveryOffsetAndLimits)
{
    TIEBitmap b;
    MakeBits(b, 13, 4);
    const Bytes file = WriteWbmp(b).bytes;
    ASSERT_FALSE(ReadWbmp(file)->aborted);
    for (std::size_t n = 0; n < file.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(ReadWbmp(std::span(file).first(n))->aborted);
    }

    // Nothing is allocated for a size the data cannot fill or the limit
    // forbids: the buffer stays as it was.
    auto r = std::make_unique<TReadResult>();
    r->bmp.Allocate(3, 2, ie8g);
    const Bytes claim = {0, 0, 0x84, 0xE2, 0xAD, 0x00, 0x84, 0xE2, 0xAD, 0x00, 0xFF};
    TIEMemStream s(claim.data(), std::int64_t(claim.size()));
    TProgressRec prog;
    prog.Aborting = &r->aborted;
    ReadWbmpStream(s, r->bmp, r->params, prog, false);
    EXPECT_TRUE(r->aborted);
    EXPECT_EQ(r->bmp.PixelFormat(), ie8g);

    TIEGlobalSettings& g = IEGlobalSettings();
    const std::int64_t saved = g.MaxImagePixels;
    g.MaxImagePixels = 13 * 4 - 1;
    const bool refused = ReadWbmp(file)->aborted;
    g.MaxImagePixels = saved;
    EXPECT_TRUE(refused);

    const auto cancelled = ReadWbmp(file, {.CancelAt = 1});
    EXPECT_TRUE(cancelled->aborted);
    EXPECT_EQ(cancelled->progressCalls, 2);
}

// An image of any size is written whole: the integers hold any width.
TEST(WBMPWriter, RoundTripsAtFullSize)
{
    for (const auto& [w, h] : {std::pair{300, 150}, std::pair{1, 1}, std::pair{8, 3}, std::pair{129, 300}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        TIEBitmap b;
        MakeBits(b, w, h);
        const TWritten out = WriteWbmp(b);
        ASSERT_FALSE(out.aborted);
        const auto r = ReadWbmp(out.bytes);
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->bmp.Width(), w);
        EXPECT_EQ(r->bmp.Height(), h);
        EXPECT_EQ(Samples(r->bmp), Samples(b));
    }
    TIEBitmap b;
    MakeBits(b, 300, 150);
    const Bytes out = WriteWbmp(b).bytes;
    // Type 0, fixed header 0, 300 as 0x82 0x2C, 150 as 0x81 0x16; rows of 38 bytes.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0, 0, 0x82, 0x2C, 0x81, 0x16}));
    EXPECT_EQ(out.size(), 6u + 38u * 150u);
}

TEST(WBMPWriter, BlackAndWhiteFromOtherBuffers)
{
    const TRGB red{0, 0, 200}, yellow{0, 255, 255}, light{200, 220, 240};
    const struct {
        const char* what;
        TRGB a, b;
        std::vector<std::uint32_t> want;
    } cases[] = {
        {"two colours: the darker black", red, yellow, {0, 1, 1, 0}},
        {"one light colour: white", light, light, {1, 1, 1, 1}},
        {"black: black", TRGB{0, 0, 0}, TRGB{0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TIEBitmap b(4, 1, ie24RGB, 0);
        for (int x = 0; x < 4; ++x)
            b.SetPixels_ie24RGB(x, 0, x == 0 || x == 3 ? c.a : c.b);
        const TWritten out = WriteWbmp(b);
        ASSERT_FALSE(out.aborted);
        const auto r = ReadWbmp(out.bytes);
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(Samples(r->bmp), c.want);
        EXPECT_EQ(b.PixelFormat(), ie24RGB);
    }
    // Transparent pixels are white.
    TIEBitmap a(2, 1, ie1g, 0);
    TIEBitmap* alpha = a.AlphaChannel();
    alpha->Scanline(0)[0] = 255;
    alpha->Scanline(0)[1] = 0;
    const auto r = ReadWbmp(WriteWbmp(a).bytes);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(Samples(r->bmp), (std::vector<std::uint32_t>{0, 1}));

    // Failures: a stream that takes nothing, a cancel, an empty buffer.
    TIEBitmap b;
    MakeBits(b, 9, 9);
    TIOParams p;
    {
        const std::uint8_t none[1] = {};
        TIEMemStream s(none, 0);
        bool aborted = false;
        TProgressRec prog;
        prog.Aborting = &aborted;
        WriteWbmpStream(s, b, p, prog);
        EXPECT_TRUE(aborted);
    }
    {
        TMemoryStream s;
        bool aborted = false;
        TProgressRec prog;
        prog.Aborting = &aborted;
        prog.fOnProgress = [&](void*, int) { aborted = true; };
        WriteWbmpStream(s, b, p, prog);
        EXPECT_TRUE(aborted);
    }
    TIEBitmap empty;
    EXPECT_TRUE(WriteWbmp(empty).aborted);
}

TEST(WBMPInterop, NetpbmAndImageMagick)
{
    PNM_REQUIRE_TOOL("pbmtowbmp", "netpbm");
    PNM_REQUIRE_TOOL("wbmptopbm", "netpbm");
    PNM_REQUIRE_TOOL("convert", "imagemagick");
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    for (const auto& [w, h] : {std::pair{300, 150}, std::pair{13, 7}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        TIEBitmap b;
        MakeBits(b, w, h);
        TIOParams p;
        p.BitsPerSample = 1;
        p.SamplesPerPixel = 1;
        WriteFile(dir / "ours.pbm", WritePnm(b, p).bytes);
        WriteFile(dir / "ours.wbmp", WriteWbmp(b).bytes);
        const std::string d = "cd " + Quoted(dir.Path()) + " && ";

        // Netpbm's WBMP of our bitmap loads with our pixels.
        ASSERT_TRUE(Shell(d + "pbmtowbmp ours.pbm > nb.wbmp"));
        const auto fromNetpbm = ReadWbmp(Slurp(dir / "nb.wbmp"));
        ASSERT_FALSE(fromNetpbm->aborted);
        EXPECT_EQ(Samples(fromNetpbm->bmp), Samples(b));
        // Netpbm reads ours back to the same bitmap.
        ASSERT_TRUE(Shell(d + "wbmptopbm ours.wbmp > back.pbm"));
        const auto back = ReadBytes(Slurp(dir / "back.pbm"));
        ASSERT_FALSE(back->aborted);
        EXPECT_EQ(Samples(back->bmp), Samples(b));
        // ImageMagick both ways.
        ASSERT_TRUE(Shell(d + "convert ours.wbmp -depth 8 gray:ours.raw && convert ours.pbm im.wbmp"));
        const Bytes raw = Slurp(dir / "ours.raw");
        std::vector<std::uint32_t> im;
        for (std::uint8_t v : raw)
            im.push_back(v / 255u);
        EXPECT_EQ(im, Samples(b));
        const auto fromIm = ReadWbmp(Slurp(dir / "im.wbmp"));
        ASSERT_FALSE(fromIm->aborted);
        EXPECT_EQ(Samples(fromIm->bmp), Samples(b));
    }
}
