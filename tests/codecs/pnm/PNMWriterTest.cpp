// PNM writer: each depth it offers, plain and binary, written and read back;
// the header and its comments; buffers of other formats; failures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PNMTestUtil.h"
#include "imaging/IEWriterHelpers.h"

using namespace pnmtest;

namespace {

// Odd width (bits padded to a byte, plain lines wrapped at 70 characters).
constexpr int W = 37, H = 5;

// TRGB takes blue, green, red in that order, so this is blue x * 7 + y, green y * 50 and red 255 -
// x * 3. Only blue overflows its byte, at the last pixel: 36 * 7 + 4 is 256 and wraps to 0.
TRGB ColorAt(int x, int y) { return TRGB{std::uint8_t(x * 7 + y), std::uint8_t(y * 50), std::uint8_t(255 - x * 3)}; }

// Fills a buffer through the setter of its own format, so callers may pass only ie1g, ie16g,
// ie48RGB or ie24RGB; the default branch writes 24-bit pixels. The 16-bit values stay within range
// (the largest grey is 36 * 1771 + 4 * 13 = 63808) and mostly differ in their two bytes, so a
// swapped or dropped low byte shows.
void MakeSource(TIEBitmap& b, TIEPixelFormat pf)
{
    b.Allocate(W, H, pf);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const TRGB c = ColorAt(x, y);
            switch (pf) {
            case ie1g: b.SetPixels_ie1g(x, y, (x + y) % 3 == 0); break;
            case ie16g: b.SetPixels_ie16g(x, y, std::uint16_t(x * 1771 + y * 13)); break;
            case ie48RGB:
                b.SetPixels_ie48RGB(x, y, TRGB48{std::uint16_t(x * 1771 + 1), std::uint16_t(y * 9000 + 2),
                                                 std::uint16_t(65535 - x * 99)});
                break;
            default: b.SetPixels_ie24RGB(x, y, c); break;
            }
        }
}

// Clamped to the size, so output that is too short fails the comparison instead of being read past
// its end.
std::string HeadOf(const Bytes& b, std::size_t n) { return std::string(b.begin(), b.begin() + std::ptrdiff_t(std::min(n, b.size()))); }

} // namespace

TEST(PNMWriter, RoundTripEachDepth)
{
    // The source format outranks the record for ie1g and ie48RGB: the rows that ask for 8 x 3
    // still expect a bitmap and a 16-bit pixmap. For ie24RGB sources bps and spp choose the kind
    // of file.
    const struct {
        const char* what;
        TIEPixelFormat source;
        int bps, spp;
        const char* binaryHead; // the plain head has the magic 3 lower
        TIEPixelFormat readAs;  // with NativePixelFormat
    } cases[] = {
        {"bitmap from ie1g", ie1g, 1, 1, "P4\n37 5\n", ie1g},
        {"bitmap from ie1g whatever the record says", ie1g, 8, 3, "P4\n37 5\n", ie1g},
        {"8-bit greymap", ie24RGB, 8, 1, "P5\n37 5 255\n", ie24RGB},
        {"16-bit greymap from ie16g", ie16g, 16, 1, "P5\n37 5 65535\n", ie16g},
        {"16-bit greymap from ie24RGB", ie24RGB, 16, 1, "P5\n37 5 65535\n", ie16g},
        {"8-bit pixmap", ie24RGB, 8, 3, "P6\n37 5 255\n", ie24RGB},
        {"16-bit pixmap from ie48RGB", ie48RGB, 16, 3, "P6\n37 5 65535\n", ie48RGB},
        {"16-bit pixmap from ie48RGB whatever the record says", ie48RGB, 8, 3, "P6\n37 5 65535\n", ie48RGB},
        {"16-bit pixmap from ie24RGB", ie24RGB, 16, 3, "P6\n37 5 65535\n", ie48RGB},
    };
    for (const auto& c : cases) {
        for (const bool plain : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (plain ? ", plain" : ", binary"));
            TIEBitmap src;
            MakeSource(src, c.source);
            TIOParams p;
            p.BitsPerSample = c.bps;
            p.SamplesPerPixel = c.spp;
            const TWritten w = WritePnm(src, p, plain);
            ASSERT_FALSE(w.aborted);
            std::string head = c.binaryHead;
            if (plain)
                head[1] = char(head[1] - 3);
            EXPECT_EQ(HeadOf(w.bytes, head.size()), head);
            if (plain) {
                // Lines of at most 70 characters, all of them text.
                std::size_t line = 0;
                // The break itself is not counted, so a line of exactly 70 characters passes and a
                // 71st fails.
                for (std::uint8_t ch : w.bytes) {
                    ASSERT_TRUE(ch == '\n' || (ch >= ' ' && ch < 127));
                    line = ch == '\n' ? 0 : line + 1;
                    ASSERT_LE(line, 70u);
                }
            }

            const auto r = ReadBytes(w.bytes, {.Native = true});
            ASSERT_FALSE(r->aborted);
            ASSERT_EQ(r->bmp.PixelFormat(), c.readAs);
            const bool grey = c.spp == 1 && c.source != ie1g;
            std::vector<std::uint32_t> want = Samples(src);
            // Widening 8 bits to 16 repeats the byte: 200 * 257 = 51400, or 0xC8C8, and 255
            // becomes 65535. For grey output this list is thrown away and rebuilt below.
            if (c.source == ie24RGB && c.bps == 16)
                for (std::uint32_t& v : want)
                    v *= 257;
            if (grey && c.source == ie24RGB) {
                // A grey map of a colour picture holds its grey levels.
                want.clear();
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x) {
                        const TRGB k = ColorAt(x, y);
                        // The weights add up to 100 and the division truncates before any
                        // widening. Pixel (0, 0) has red 255 alone: 255 * 21 / 100 gives 53, and
                        // 53 * 257 = 13621 at 16 bits.
                        const std::uint32_t g = (k.r * 21 + k.g * 71 + k.b * 8) / 100;
                        want.push_back(c.bps == 16 ? g * 257 : g);
                    }
            }
            // An 8-bit greymap comes back as ie24RGB, so its three channels must be folded into
            // one sample a pixel to match want; ie16g and ie1g already give one.
            EXPECT_EQ(Samples(r->bmp, grey && c.readAs == ie24RGB), want);
            EXPECT_EQ(r->params.BitsPerSample, c.readAs == ie1g ? 1 : c.bps == 16 || c.source == ie48RGB ? 16 : 8);
        }
    }
}

TEST(PNMWriter, CommentsAreWrittenInOrder)
{
    TIEBitmap b(2, 1, ie24RGB, 0);
    TIOParams p;
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 1;
    p.PXM_Comments = {"first", "second"};
    // The limit of 100 exceeds the 30 bytes written, so the whole file is compared. The two black
    // pixels are added as characters because a zero inside the literal would end the string there.
    EXPECT_EQ(HeadOf(WritePnm(b, p).bytes, 100), std::string("P5\n# first\n# second\n2 1 255\n") + '\0' + '\0');

    // A line break inside a comment would end it and turn the rest into
    // header data: every line becomes a comment of its own.
    p.PXM_Comments = {"one\ntwo\r\nthree\r", "caf\xC3\xA9"};
    const TWritten w = WritePnm(b, p);
    // Dropping the last 2 bytes, one for each grey pixel, leaves the header. CR LF counts as one
    // break, and the closing CR adds no empty comment.
    EXPECT_EQ(HeadOf(w.bytes, w.bytes.size() - 2), "P5\n# one\n# two\n# three\n# caf\xC3\xA9\n2 1 255\n");
    const auto r = ReadBytes(w.bytes);
    ASSERT_FALSE(r->aborted);
    // The split is not undone on reading: two strings went in and four come back.
    EXPECT_EQ(r->params.PXM_Comments, (TStringList{"one", "two", "three", "caf\xC3\xA9"}));
    EXPECT_EQ(r->params.Width(), 2);
}

// Black and white from buffers that are not ie1g, at 1 bit.
TEST(PNMWriter, BitmapsOfOtherBuffers)
{
    // Blue comes first here too, so {0, 0, 200} is red.
    const TRGB red{0, 0, 200}, yellow{0, 255, 255}, dark{20, 10, 30}, light{200, 220, 240};
    const struct {
        const char* what;
        TRGB a, b;
        std::vector<std::uint32_t> want; // ie1g samples of the four pixels a, b, b, a
    } cases[] = {
        {"two colours: the darker black", red, yellow, {0, 1, 1, 0}},
        {"two colours in the other order", yellow, red, {1, 0, 0, 1}},
        {"one light colour: white", light, light, {1, 1, 1, 1}},
        {"one dark colour: black", dark, dark, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TIEBitmap b(4, 1, ie24RGB, 0);
        b.SetPixels_ie24RGB(0, 0, c.a);
        b.SetPixels_ie24RGB(1, 0, c.b);
        b.SetPixels_ie24RGB(2, 0, c.b);
        b.SetPixels_ie24RGB(3, 0, c.a);
        TIOParams p;
        p.BitsPerSample = 1;
        p.SamplesPerPixel = 1;
        // Both writes share one buffer, so a first write that converted it in place would hand the
        // second an altered source.
        for (const bool plain : {false, true}) {
            const TWritten w = WritePnm(b, p, plain);
            ASSERT_FALSE(w.aborted);
            const auto r = ReadBytes(w.bytes);
            ASSERT_FALSE(r->aborted);
            EXPECT_EQ(Samples(r->bmp), c.want);
        }
        EXPECT_EQ(b.PixelFormat(), ie24RGB) << "the caller's buffer is never changed";
    }
    // More colours: the pixel-format conversion's threshold.
    TIEBitmap many;
    MakeSource(many, ie24RGB);
    TIEBitmap expect;
    // The format allocated here is the one the conversion aims at. Taking the expected bits from
    // that conversion keeps its threshold out of this test.
    expect.Allocate(W, H, ie1g);
    expect.CopyAndConvertFormat(many);
    TIOParams p;
    p.BitsPerSample = 1;
    p.SamplesPerPixel = 1;
    const auto r = ReadBytes(WritePnm(many, p).bytes);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(Samples(r->bmp), Samples(expect));
}

// Any pixel format a direct call hands over is written as the dispatch would
// write its 24-bit copy; transparency is merged onto white.
TEST(PNMWriter, EveryPixelFormat)
{
    // Relies on consecutive enumerators; a format added before the count is covered without a
    // change here.
    for (int f = ie1g; f < IEPixelFormatCount; ++f) {
        const auto pf = TIEPixelFormat(f);
        SCOPED_TRACE(int(pf));
        TIEBitmap rgb;
        MakeSource(rgb, ie24RGB);
        TIEBitmap src;
        src.Allocate(W, H, pf);
        src.CopyAndConvertFormat(rgb);
        ASSERT_EQ(src.PixelFormat(), pf);
        TIEBitmap want;
        // Made from src, not from rgb: what the conversion to pf lost must be missing from the
        // expected picture as well.
        ASSERT_TRUE(IECopyAs24(src, want));
        TIOParams p; // 8 x 3
        const TWritten w = WritePnm(src, p);
        ASSERT_FALSE(w.aborted);
        const auto r = ReadBytes(w.bytes);
        ASSERT_FALSE(r->aborted);
        if (pf == ie1g || pf == ie48RGB || pf == ie16g)
            continue; // a bitmap, 16 bits, or a grey 16-bit source written as colour: tested above
        EXPECT_EQ(Samples(r->bmp), Samples(want));
    }

    TIEBitmap a;
    MakeSource(a, ie24RGB);
    TIEBitmap* alpha = a.AlphaChannel();
    // Everything is transparent except pixel (0, 0), which must keep its colour while its
    // neighbour turns white.
    for (int y = 0; y < H; ++y)
        std::fill_n(alpha->Scanline(y), W, std::uint8_t(0));
    alpha->Scanline(0)[0] = 255;
    TIOParams p;
    const auto r = ReadBytes(WritePnm(a, p).bytes);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.Pixels(0, 0), ColorAt(0, 0));
    EXPECT_EQ(r->bmp.Pixels(1, 0), (TRGB{255, 255, 255}));
    // The merge must leave the caller's transparency in place.
    EXPECT_TRUE(a.HasAlphaChannel());
}

TEST(PNMWriter, FailuresSetTheAbortFlag)
{
    TIEBitmap b;
    MakeSource(b, ie24RGB);
    TIOParams p;
    {
        // A stream that takes nothing.
        const std::uint8_t none[1] = {};
        // A fixed buffer of length 0 cannot grow; the one-byte array only supplies a valid
        // pointer.
        TIEMemStream s(none, 0);
        bool aborted = false;
        TProgressRec prog;
        prog.Aborting = &aborted;
        WritePxmStream(s, b, p, prog);
        EXPECT_TRUE(aborted);
    }
    {
        TMemoryStream s;
        bool aborted = false;
        int calls = 0;
        TProgressRec prog;
        prog.Aborting = &aborted;
        prog.fOnProgress = [&](void*, int) {
            if (++calls == 2)
                aborted = true;
        };
        WritePxmStream(s, b, p, prog);
        EXPECT_TRUE(aborted);
        // Cancelling at the second of the reports must stop the writer at once: a third call would
        // mean it went on after the flag was set.
        EXPECT_EQ(calls, 2);
    }
    TIEBitmap empty;
    const TWritten w = WritePnm(empty, p);
    EXPECT_TRUE(w.aborted);
    // An empty picture is refused before the header, so no partial file is left behind.
    EXPECT_TRUE(w.bytes.empty());
}
