// The one-frame writer: each pixel format written and read back, by our
// reader and by giflib, with the colours it had wherever the depth holds
// them; transparency at 8 bits; the record's frame fields and comments; the
// buffer left unchanged; a failing stream; and ImageMagick reading the file.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "GifTestUtil.h"

using namespace giftest;

namespace {

// Fill draws a small test picture, Write encodes it into memory through WriteGifStream, and the
// tests decode those bytes and compare them with the source bitmap or with the fields set in
// TIOParams. The project's reader and giflib decode the same bytes, so an error shared by the
// project's writer and reader can still show. Failure travels through the flag that TProgressRec
// points to, which Write hands back on request. TShortStream stands in for the memory stream when
// a write has to run out of room.
constexpr int W = 23, H = 9;

// The casts wrap modulo 256: Colour(3) is (122, 198, 17), since 91 * 3 = 273 wraps to 17. As 37 is
// odd, red differs for each i from 0 to 255, so a palette filled this way has no duplicates.
TRGB Colour(int i)
{
    return CreateRGB(std::uint8_t(37 * i + 11), std::uint8_t(255 - 19 * i), std::uint8_t(91 * i));
}

// A picture of Colours colours (0: a different colour at nearly every pixel).
void Fill(TIEBitmap& b, TIEPixelFormat pf, int Colours)
{
    b.Allocate(W, H, pf);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Colours run in steps of three pixels and shift by five per row. The sum reaches 22 /
            // 3 + 8 * 5 = 47, so asking for 200 colours gives 48: within 8 bits, but too many for
            // 4. The max avoids a modulo by zero when Colours is 0.
            const int k = (x / 3 + y * 5) % std::max(Colours, 1);
            switch (pf) {
            case ie1g: b.SetPixels_ie1g(x, y, (x + y) % 3 == 0); break;
            // With 29 greys the largest value is 28 * 9 = 252; a 30th would wrap and break the
            // even spacing.
            case ie8g: b.SetPixels_ie8(x, y, std::uint8_t(k * 9)); break;
            case ie8p: b.SetPixels_ie8(x, y, std::uint8_t(k)); break;
            default:
                b.SetPixels(x, y, Colours ? Colour(k) : CreateRGB(std::uint8_t(x * 11), std::uint8_t(y * 28), std::uint8_t(x * y)));
            }
        }
    if (pf == ie8p)
        for (int i = 0; i < 256; ++i)
            b.SetPalette(i, Colour(i));
}

TBytes Write(TIEBitmap& b, TIOParams& p, bool* Aborted = nullptr)
{
    TMemoryStream s;
    bool aborted = false;
    TProgressRec prog;
    prog.Aborting = &aborted;
    WriteGifStream(s, b, p, prog);
    // Assigned on success as well as failure, so a caller may reuse one flag for several writes.
    if (Aborted)
        *Aborted = aborted;
    return TBytes(s.Memory(), s.Memory() + s.Size());
}

// Mean absolute difference per colour channel, alpha left out. b needs at least as many pixels as
// a. An empty a gives 0 / 0, a NaN, which fails the EXPECT_LT that uses it.
double MeanError(const TPicture& a, const TPicture& b)
{
    double e = 0;
    for (std::size_t i = 0; i < a.Px.size(); ++i)
        e += std::abs(a.Px[i].r - b.Px[i].r) + std::abs(a.Px[i].g - b.Px[i].g) + std::abs(a.Px[i].b - b.Px[i].b);
    return e / double(a.Px.size() * 3);
}

TEST(GifWriter, EachPixelFormatReadsBackAsItWas)
{
    struct TCase {
        const char* name;
        TIEPixelFormat pf;
        int colours, bits;
        bool exact;
        // The depth expected on reading back. It can exceed what the colours need: two colours
        // requested at 8 bits are expected to come back as 8.
        int tableBits;
    } cases[] = {
        {"1-bit", ie1g, 2, 1, true, 1},
        {"1-bit at 8 bits", ie1g, 2, 8, true, 8},
        {"palette of 16 at 4 bits", ie8p, 16, 4, true, 4},
        {"palette of 200 at 8 bits", ie8p, 200, 8, true, 8},
        {"palette of 200 at 4 bits", ie8p, 200, 4, false, 4},
        {"grey at 8 bits", ie8g, 29, 8, true, 8},
        {"5 colours at 4 bits", ie24RGB, 5, 4, true, 4},
        {"2 colours at 1 bit", ie24RGB, 2, 1, true, 1},
        {"many colours at 8 bits", ie24RGB, 0, 8, false, 8},
        {"many colours at 2 bits", ie24RGB, 0, 2, false, 2},
        {"32-bit opaque at 8 bits", ie32RGB, 7, 8, true, 8},
        {"48-bit at 8 bits", ie48RGB, 6, 8, true, 8},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap src;
        Fill(src, c.pf, c.colours);
        const TPicture before = PictureOf(src);
        TIOParams p;
        p.BitsPerSample = c.bits;
        const TBytes file = Write(src, p);
        EXPECT_TRUE(SamePicture(PictureOf(src), before)) << "the buffer is unchanged";
        auto r = ReadRaw(file);
        ASSERT_FALSE(r->Aborted);
        EXPECT_EQ(r->Params.BitsPerSample, c.tableBits);
        const TPicture back = PictureOf(*r);
        if (c.exact) {
            EXPECT_TRUE(SamePicture(back, before));
        } else {
            std::set<std::uint32_t> seen;
            for (const TRgba& px : back.Px)
                seen.insert(std::uint32_t(px.r) << 16 | px.g << 8 | px.b);
            // A reduced picture may use fewer colours than the table holds but not more: at 2
            // bits, at most 4.
            EXPECT_LE(seen.size(), std::size_t(1) << c.bits);
            EXPECT_LT(MeanError(back, before), c.bits >= 8 ? 8.0 : 60.0);
        }
        // giflib reads the same pixels.
        const TGiflibFile theirs = GiflibDecode(file);
        ASSERT_TRUE(theirs.Ok);
        ASSERT_EQ(theirs.Frames.size(), 1u);
        // Compared with our reader's result, not the source, so the check also holds where colours
        // were reduced.
        EXPECT_TRUE(SamePicture(PictureOf(theirs.Frames[0]), back));
    }
}

TEST(GifWriter, AlphaAtEightBitsTakesTheLastEntry)
{
    TIEBitmap src;
    Fill(src, ie24RGB, 0);
    TIEBitmap* alpha = src.AlphaChannel();
    // Columns 0 to 3 are fully transparent and column 4 is partly so, at 200. GIF has no partial
    // transparency, and the checks below expect 200 to count as transparent.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            alpha->SetPixels_ie8(x, y, std::uint8_t(x < 4 ? 0 : x == 4 ? 200 : 255));
    TIOParams p;
    p.BitsPerSample = 8;
    const TBytes file = Write(src, p);
    EXPECT_TRUE(p.GIF_FlagTranspColor);
    const TGiflibFile theirs = GiflibDecode(file);
    ASSERT_TRUE(theirs.Ok);
    EXPECT_EQ(theirs.Global.size(), 256u);
    const TGiflibFrame& f = theirs.Frames[0];
    EXPECT_EQ(f.Transparent, 255);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const std::uint8_t v = f.Raster[std::size_t(y * W + x)];
            if (x <= 4) {
                EXPECT_EQ(v, 255) << x << "," << y;
            } else {
                EXPECT_LT(v, 255) << x << "," << y;
            }
        }
    auto r = ReadRaw(file);
    ASSERT_TRUE(r->Mask);
    EXPECT_EQ(r->Mask->GetPixel(4, 0), 0);
    EXPECT_EQ(r->Mask->GetPixel(5, 0), 255);

    // Two colours and transparency at 1 bit need four entries.
    TIEBitmap two;
    Fill(two, ie24RGB, 2);
    two.AlphaChannel()->SetPixels_ie8(0, 0, 0);
    TIOParams q;
    q.BitsPerSample = 1;
    auto r2 = ReadRaw(Write(two, q));
    ASSERT_FALSE(r2->Aborted);
    EXPECT_EQ(r2->Params.BitsPerSample, 2);
    EXPECT_EQ(r2->Mask->GetPixel(0, 0), 0);
    // This pixel has the same colour as the transparent one at (0, 0), so it shows that
    // transparency went by alpha and did not take that colour with it.
    EXPECT_EQ(r2->Bitmap.Pixels(1, 0), two.Pixels(1, 0));
}

TEST(GifWriter, FrameFieldsAndCommentsReadBack)
{
    TIEBitmap src;
    Fill(src, ie8p, 16);
    TIOParams p;
    p.BitsPerSample = 4;
    p.GIF_DelayTime = 42;
    p.GIF_Action = ioGIF_RestorePrev;
    p.GIF_Interlaced = true;
    p.GIF_XPos = 5;
    p.GIF_YPos = 2;
    p.GIF_Background = Colour(3);
    // A GIF sub-block holds at most 255 bytes: 300 characters must be split and joined again,
    // while 255 fill one block exactly.
    const std::string long1(300, 'x'), exact(255, 'y');
    p.GIF_Comments = {"first", "", long1, exact, "last"};
    const TBytes file = Write(src, p);
    auto r = ReadRaw(file);
    ASSERT_FALSE(r->Aborted);
    const TIOParams& q = r->Params;
    EXPECT_EQ(q.GIF_DelayTime, 42);
    EXPECT_EQ(q.GIF_Action, ioGIF_RestorePrev);
    EXPECT_TRUE(q.GIF_Interlaced);
    EXPECT_EQ(q.GIF_XPos, 5);
    EXPECT_EQ(q.GIF_YPos, 2);
    // The screen holds the frame where it stands.
    EXPECT_EQ(q.GIF_WinWidth, 5 + W);
    EXPECT_EQ(q.GIF_WinHeight, 2 + H);
    EXPECT_EQ(q.GIF_Background, Colour(3));
    EXPECT_EQ(q.GIF_Version, "GIF89a");
    // Empty lines cannot be stored; the others come back whole.
    EXPECT_EQ(q.GIF_Comments, (TStringList{"first", long1, exact, "last"}));
    // The same picture without interlacing, to show that the rows come back in their proper order.
    TIEBitmap plain;
    Fill(plain, ie8p, 16);
    EXPECT_TRUE(SamePicture(PictureOf(*r), PictureOf(plain)));

    const TGiflibFile theirs = GiflibDecode(file);
    ASSERT_TRUE(theirs.Ok);
    EXPECT_TRUE(theirs.Frames[0].Interlaced);
    EXPECT_EQ(theirs.Frames[0].Delay, 42);
    // Disposal method 3 in GIF is restore to previous.
    EXPECT_EQ(theirs.Frames[0].Disposal, 3);
    EXPECT_EQ(theirs.Frames[0].Left, 5);
    EXPECT_EQ(theirs.Comments, (std::vector<std::string>{"first", long1, exact, "last"}));
}

// A stream that takes only so many bytes.
class TShortStream : public TMemoryStream {
public:
    explicit TShortStream(std::int64_t Room) : fRoom(Room) {}
    std::int64_t Write(const void* Buffer, std::int64_t Count) override
    {
        // Takes what still fits and returns the short count. With room for 10, writes of 6 and 8
        // store 6 and 4, and later ones store nothing.
        const std::int64_t n = std::min(Count, fRoom);
        fRoom -= n;
        return TMemoryStream::Write(Buffer, n);
    }

private:
    std::int64_t fRoom;
};

TEST(GifWriter, FailsWhenTheStreamTakesTooLittleOrTheImageCannotBeStored)
{
    TIEBitmap src;
    Fill(src, ie24RGB, 5);
    TIOParams p;
    const std::int64_t whole = std::int64_t(Write(src, p).size());
    // The rooms stop the writer at its first byte, early on, halfway, and one byte short of the
    // whole file, so a failure of the very last write must be noticed too.
    for (std::int64_t room : {std::int64_t(0), std::int64_t(10), whole / 2, whole - 1}) {
        TShortStream s(room);
        bool aborted = false;
        TProgressRec prog;
        prog.Aborting = &aborted;
        WriteGifStream(s, src, p, prog);
        EXPECT_TRUE(aborted) << room;
    }
    TIEBitmap wide;
    // GIF stores widths in 16 bits, up to 65535; cut to 16 bits, 70000 would pass as 4464.
    wide.Allocate(70000, 1, ie8g);
    bool aborted = false;
    Write(wide, p, &aborted);
    EXPECT_TRUE(aborted) << "wider than a GIF can say";
    TIEBitmap empty;
    Write(empty, p, &aborted);
    EXPECT_TRUE(aborted);
}

TEST(GifWriter, ImageMagickReadsWhatWeWrite)
{
    REQUIRE_CONVERT();
    TTempDir dir;
    for (int bits : {1, 4, 8}) {
        TIEBitmap src;
        // Two colours fit 1 bit and nine fit 4 or 8, so nothing is reduced and the pixels can be
        // compared exactly.
        Fill(src, ie24RGB, bits == 1 ? 2 : 9);
        TIOParams p;
        p.BitsPerSample = bits;
        p.GIF_Interlaced = bits == 4;
        const fs::path name = dir / ("w" + std::to_string(bits) + ".gif");
        WriteFile(name, Write(src, p));
        const std::vector<TPicture> theirs = Coalesce(name);
        ASSERT_EQ(theirs.size(), 1u) << bits;
        EXPECT_TRUE(SamePicture(theirs[0], PictureOf(src))) << bits;
    }
}

} // namespace
