// Copying between image buffers: Assign, AssignImage, AssignRect, the copy
// constructors, CopyFromMemory, SwitchTo and Swap.
#include "imaging/TIEBitmap.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "base/IEErrors.h"
#include "imaging/TIOParams.h"

namespace {

// Bytes of a row that hold pixels, without the alignment padding. Bits are rounded up to whole
// bytes: 5 pixels of ie1g give (5 + 7) / 8 = 1, and 5 of ie24RGB give (120 + 7) / 8 = 15.
std::size_t PixelByteCount(const TIEBitmap& b) { return (std::size_t(b.Width()) * b.BitCount() + 7) / 8; }

// Gives byte i of row y the value seed + 37y + 11i modulo 256, so a shifted row or column shows
// up: with seed 1, byte 3 of row 2 is 1 + 74 + 33 = 108. Padding is not written. Tests pass
// another seed for the alpha channel so that it cannot pass for the image.
void Pattern(TIEBitmap& b, int seed = 1)
{
    for (int y = 0; y < b.Height(); ++y) {
        std::uint8_t* row = b.Scanline(y);
        for (std::size_t i = 0; i < PixelByteCount(b); ++i)
            row[i] = std::uint8_t(seed + y * 37 + int(i) * 11);
    }
}

// The whole rows (padding included), top row first.
std::vector<std::uint8_t> Rows(const TIEBitmap& b)
{
    // The bytes are copied out, so a result serves as a snapshot that stays valid after the buffer
    // is changed, moved or emptied. Reading through Scanline gives top-first order whatever the
    // origin is.
    std::vector<std::uint8_t> v;
    for (int y = 0; y < b.Height(); ++y)
        v.insert(v.end(), b.Scanline(y), b.Scanline(y) + b.RowLen());
    return v;
}

// A 5x3 ie8p source carrying everything a full copy has to take along.
struct RichSource {
    TIEBitmap b{5, 3, ie8p};
    RichSource()
    {
        Pattern(b);
        // Must follow Pattern, which stops after the 5 pixel bytes. With rows padded to 8 bytes,
        // the last byte is padding, and each row gets its own mark there.
        for (int y = 0; y < 3; ++y)
            b.Scanline(y)[b.RowLen() - 1] = std::uint8_t(0xE0 + y); // padding travels with the row
        b.SetPalette(5, CreateRGB(1, 2, 3));
        // Differs from the palette length of 256, so a copy that derives the used count from the
        // length is noticed.
        b.SetPaletteUsed(32);
        // AlphaChannel() creates the channel when there is none, while AlphaChannelOpt() returns
        // null in that case. The tests therefore use the second form to ask whether a channel
        // exists.
        Pattern(*b.AlphaChannel(), 90);
        b.SetOrigin(ieboTOPLEFT);
        b.SetDefaultDitherMethod(ieOrdered);
        b.SetBlackValue(10);
        b.SetWhiteValue(200);
    }
};

TEST(TIEBitmapCopyTest, AssignMakesAnIndependentDeepCopy)
{
    RichSource s;
    // The target starts with another size, format and alpha (the fifth argument), so the values
    // checked below cannot be left over from before the copy.
    TIEBitmap d(7, 7, ie24RGB, 0, 10);
    int changes = 0;
    d.OnChanged = [&](TIEBitmap*) { ++changes; };
    d.Assign(s.b);
    // Only a lower bound: the copy may report more than one change on its way.
    EXPECT_GE(changes, 1);

    EXPECT_EQ(d.Width(), 5);
    EXPECT_EQ(d.Height(), 3);
    EXPECT_EQ(d.PixelFormat(), ie8p);
    EXPECT_EQ(d.Origin(), ieboTOPLEFT);
    EXPECT_EQ(Rows(d), Rows(s.b));
    EXPECT_EQ(d.PaletteLength(), 256);
    EXPECT_EQ(d.Palette(5), CreateRGB(1, 2, 3));
    EXPECT_EQ(d.PaletteUsed(), 32);
    EXPECT_EQ(d.DefaultDitherMethod(), ieOrdered);
    EXPECT_EQ(d.BlackValue(), 10);
    EXPECT_EQ(d.WhiteValue(), 200);

    TIEBitmap* da = d.AlphaChannelOpt();
    ASSERT_NE(da, nullptr);
    // A shared channel would have the same contents too, so only the differing address shows that
    // a second one was made.
    ASSERT_NE(da, s.b.AlphaChannelOpt());
    EXPECT_TRUE(da->IsAlpha());
    EXPECT_EQ(Rows(*da), Rows(*s.b.AlphaChannelOpt()));

    // Changing the copy leaves the source alone: pixels, alpha and palette.
    std::vector<std::uint8_t> srcRows = Rows(s.b), srcAlpha = Rows(*s.b.AlphaChannelOpt());
    // The source was recorded just before this, so any storage shared between the two buffers
    // would now show as a change in the source.
    d.Fill(0);
    da->Fill(0);
    d.SetPalette(5, CreateRGB(0, 0, 0));
    EXPECT_EQ(Rows(s.b), srcRows);
    EXPECT_EQ(Rows(*s.b.AlphaChannelOpt()), srcAlpha);
    EXPECT_EQ(s.b.Palette(5), CreateRGB(1, 2, 3));
}

TEST(TIEBitmapCopyTest, AssignTakesAlignmentFullFlagAndAlphaLocation)
{
    TIEBitmap s;
    // Set before Allocate, which uses it to lay out the rows. Three 32-bit pixels take 96 bits,
    // hence the row length of 12 bytes expected below.
    s.SetBitAlignment(8);
    s.Allocate(3, 2, ie32RGB, double(clWhite));
    // From here on alpha lives in the fourth byte of each pixel, so the SetAlpha that follows
    // writes into the image rows and the comparison of Rows covers it as well.
    s.SetAlphaLocation(iaRGBA);
    s.SetAlpha(1, 1, 9);
    s.SetFull(true); // only a hint, but one that the copy carries over

    TIEBitmap d(s);
    EXPECT_FALSE(d.Modified());
    EXPECT_EQ(d.BitAlignment(), 8);
    EXPECT_EQ(d.RowLen(), 12);
    EXPECT_TRUE(d.Full());
    EXPECT_EQ(d.AlphaLocation(), iaRGBA);
    EXPECT_EQ(d.Alpha(1, 1), 9);
    EXPECT_EQ(Rows(d), Rows(s));
}

TEST(TIEBitmapCopyTest, AssignFromASourceWithoutAlphaRemovesOurs)
{
    // No fifth argument, so this buffer has no alpha channel, whereas the target gets one filled
    // with 50.
    TIEBitmap s(2, 2, ie8g, 3);
    TIEBitmap d(2, 2, ie8g, 0, 50);
    d.Assign(s);
    EXPECT_EQ(d.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(d.Pixels_ie8(1, 1), 3);
}

TEST(TIEBitmapCopyTest, AssignFromAnEmptySourceEmptiesTheBuffer)
{
    TIEBitmap s;
    TIEBitmap d(4, 4, ie24RGB, 0, 50);
    // An empty source is copied like any other here: size, pixels and alpha all go. AssignImage
    // treats the same source differently and leaves its target as it was.
    d.Assign(s);
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_EQ(d.Width(), 0);
    EXPECT_EQ(d.AlphaChannelOpt(), nullptr);
}

TEST(TIEBitmapCopyTest, AssignToItselfChangesNothing)
{
    TIEBitmap b(3, 2, ie24RGB, 0, 40);
    Pattern(b);
    std::vector<std::uint8_t> before = Rows(b);
    // A copy that released or reallocated its own block before reading the source would destroy
    // the very pixels it needs.
    b.Assign(b);
    EXPECT_EQ(Rows(b), before);
    ASSERT_NE(b.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(b.AlphaChannelOpt()->Pixels_ie8(2, 1), 40);
}

TEST(TIEBitmapCopyTest, AssignIntoAnAlphaBufferDoesNotGiveItAnAlpha)
{
    TIEBitmap s(3, 2, ie8g, 12, 100);
    TIEBitmap owner(3, 2, ie24RGB);
    TIEBitmap* a = owner.AlphaChannel();
    // The source has its own alpha of 100, which must be dropped, because an alpha channel never
    // carries another one. Only the image value 12 arrives, and the buffer stays marked as the
    // alpha of its owner.
    a->Assign(s);
    EXPECT_TRUE(a->IsAlpha());
    EXPECT_EQ(a->Pixels_ie8(2, 1), 12);
    EXPECT_EQ(a->AlphaChannelOpt(), nullptr);
}

TEST(TIEBitmapCopyTest, AssignImageKeepsTheOwnAlphaAtTheNewSize)
{
    RichSource s;
    TIEBitmap d(2, 2, ie24RGB);
    // One uniform value, so the channel must read 33 everywhere after stretching, whichever way
    // the values are interpolated.
    d.AlphaChannel()->Fill(33);
    // Kept to check that the channel object is resized in place: a pointer obtained before
    // AssignImage still refers to the channel afterwards.
    TIEBitmap* keep = d.AlphaChannelOpt();
    d.SetFull(true);

    d.AssignImage(s.b);
    EXPECT_EQ(d.Width(), 5);
    EXPECT_EQ(d.Height(), 3);
    EXPECT_EQ(d.PixelFormat(), ie8p);
    EXPECT_EQ(Rows(d), Rows(s.b));
    EXPECT_EQ(d.Palette(5), CreateRGB(1, 2, 3));
    EXPECT_FALSE(d.Full());
    EXPECT_EQ(d.AlphaLocation(), iaAlphaChannel);
    // Still our own alpha channel, stretched over the new size.
    ASSERT_EQ(d.AlphaChannelOpt(), keep);
    ASSERT_EQ(keep->Width(), 5);
    ASSERT_EQ(keep->Height(), 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(keep->Pixels_ie8(x, y), 33) << x << "," << y;
    // Moving it into the fourth bytes reads every row of it: with the old
    // 2 x 2 channel kept, this read past its end.
    d.SetAlphaLocation(iaRGBA);
    // Pixel (4, 2) lies outside the old 2 x 2 channel. Reading it as ie32RGB also relies on the
    // move having turned the ie8p image into four bytes per pixel.
    EXPECT_EQ(d.Pixels_ie32RGB(4, 2).a, 33);

    // At the same size the alpha channel is not touched.
    TIEBitmap same(5, 3, ie24RGB);
    // A varying pattern this time, since resampling a uniform channel would go unnoticed.
    Pattern(*same.AlphaChannel(), 7);
    TIEBitmap before(*same.AlphaChannel());
    same.AssignImage(s.b);
    EXPECT_EQ(Rows(*same.AlphaChannelOpt()), Rows(before));

    // Without an alpha of its own, none is taken from the source.
    TIEBitmap e(2, 2, ie24RGB);
    e.AssignImage(s.b);
    EXPECT_EQ(e.AlphaChannelOpt(), nullptr);
}

TEST(TIEBitmapCopyTest, AssignImageFromAnEmptySourceLeavesTheBufferAlone)
{
    TIEBitmap s;
    TIEBitmap d(3, 2, ie8g, 5);
    d.AssignImage(s);
    EXPECT_EQ(d.Width(), 3);
    EXPECT_EQ(d.Pixels_ie8(2, 1), 5);
}

TEST(TIEBitmapCopyTest, AssignRectCopiesTheRectangleAndItsAlpha)
{
    struct Case {
        TIEPixelFormat pf;
        TRect rect; // right and bottom exclusive
    };
    // The ie1g rectangles start at columns 3 and 1, inside a byte, so their bits have to be
    // shifted rather than copied bytewise. The ie48RGB case takes just the last pixel of the
    // source.
    const Case cases[] = {
        {ie24RGB, {1, 1, 3, 3}}, {ie8g, {0, 0, 5, 4}}, {ie1g, {3, 1, 5, 4}},
        {ie1g, {1, 0, 4, 1}},    {ie48RGB, {4, 3, 5, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.pf) << " " << c.rect.Left << "," << c.rect.Top << " - "
                                          << c.rect.Right << "," << c.rect.Bottom);
        TIEBitmap s(5, 4, c.pf);
        Pattern(s);
        Pattern(*s.AlphaChannel(), 70);
        TIEBitmap d;
        d.AssignRect(s, c.rect, true);
        // With exclusive edges the size is a plain difference: {1, 1, 3, 3} gives 2 x 2.
        int w = c.rect.Right - c.rect.Left, h = c.rect.Bottom - c.rect.Top;
        ASSERT_EQ(d.Width(), w);
        ASSERT_EQ(d.Height(), h);
        EXPECT_EQ(d.PixelFormat(), c.pf);
        ASSERT_NE(d.AlphaChannelOpt(), nullptr);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                TRGB got = d.Pixels(x, y), want = s.Pixels(x + c.rect.Left, y + c.rect.Top);
                ASSERT_EQ(got, want) << "x=" << x << " y=" << y;
                ASSERT_EQ(d.AlphaChannelOpt()->Pixels_ie8(x, y),
                          s.AlphaChannelOpt()->Pixels_ie8(x + c.rect.Left, y + c.rect.Top));
            }
    }
}

TEST(TIEBitmapCopyTest, AssignRectReachingOutsideNeverReadsOutside)
{
    // The rectangle extends far beyond the block on every side; only the
    // part over the source may be copied.
    TIEBitmap s(4, 3, ie24RGB);
    Pattern(s);
    TIEBitmap d;
    // The size follows the rectangle, not the overlap: 1004 + 1000 = 2004 wide and 503 + 500 =
    // 1003 high. Source pixel (0, 0) lands at (1000, 500).
    d.AssignRect(s, TRect{-1000, -500, 1004, 503}, true);
    ASSERT_EQ(d.Width(), 2004);
    ASSERT_EQ(d.Height(), 1003);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            ASSERT_EQ(d.Pixels(x + 1000, y + 500), s.Pixels(x, y));

    TIEBitmap e;
    // Overhangs on the right and bottom only. Of the 4 x 4 result, just columns 0 to 1 and rows 0
    // to 1 lie over the source, and (1, 1) is its last pixel, (3, 2).
    e.AssignRect(s, TRect{2, 1, 6, 5}, true);
    ASSERT_EQ(e.Width(), 4);
    EXPECT_EQ(e.Pixels(0, 0), s.Pixels(2, 1));
    EXPECT_EQ(e.Pixels(1, 1), s.Pixels(3, 2));

    // The part outside the source is zero, also when the destination's old
    // block of the same size is reused.
    TIEBitmap g(4, 3, ie8g, 9);
    TIEBitmap src(4, 3, ie8g, 5);
    // The rectangle is 4 x 3, the size the target already has. Its column 0 falls on source column
    // -1 and must become 0, not keep the old 9, while column 1 takes source column 0.
    g.AssignRect(src, TRect{-1, 0, 3, 3}, true);
    EXPECT_EQ(g.Pixels_ie8(0, 1), 0);
    EXPECT_EQ(g.Pixels_ie8(1, 1), 5);
}

TEST(TIEBitmapCopyTest, AssignRectWithoutSourceAlphaRemovesOursAndHugeRectsAreIgnored)
{
    TIEBitmap s(4, 3, ie8g, 6);
    TIEBitmap d(2, 2, ie8g, 1, 20);
    d.AssignRect(s, TRect{0, 0, 2, 2}, true);
    EXPECT_EQ(d.Pixels_ie8(1, 1), 6);
    EXPECT_EQ(d.AlphaChannelOpt(), nullptr);

    TIEBitmap e(2, 2, ie8g, 1);
    // The width would be 2147483647 + 2, which does not fit in a 32-bit int, so the difference has
    // to be taken in a wider type. The call is then ignored and the target keeps its size and
    // pixels.
    e.AssignRect(s, TRect{-2, 0, INT32_MAX, 2}, true);
    EXPECT_EQ(e.Width(), 2);
    EXPECT_EQ(e.Pixels_ie8(1, 1), 1);
    // The same for the height: 0 - INT32_MIN is 2147483648, one more than an int can hold.
    e.AssignRect(s, TRect{0, INT32_MIN, 2, 0}, true);
    EXPECT_EQ(e.Height(), 2);
    EXPECT_EQ(e.Pixels_ie8(1, 1), 1);
}

TEST(TIEBitmapCopyTest, RectConstructorTakesAnInclusiveRectangle)
{
    TIEBitmap s(5, 4, ie24RGB);
    Pattern(s);
    Pattern(*s.AlphaChannel(), 3);
    // Here the right and bottom edges belong to the rectangle: 3 - 1 + 1 = 3 columns and 3 - 2 + 1
    // = 2 rows. AssignRect would read the same TRect as 2 x 1.
    TIEBitmap d(s, TRect{1, 2, 3, 3});
    ASSERT_EQ(d.Width(), 3);
    ASSERT_EQ(d.Height(), 2);
    EXPECT_FALSE(d.Modified());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(d.Pixels(x, y), s.Pixels(x + 1, y + 2));
            EXPECT_EQ(d.Alpha(x, y), s.Alpha(x + 1, y + 2));
        }
}

TEST(TIEBitmapCopyTest, CopyFromMemoryHonoursOriginAndRowStride)
{
    struct Case {
        TIEPixelFormat pf;
        int w, h;
        std::int64_t stride;
        TIEBitmapOrigin origin;
    };
    // Strides below, at and above the buffer's own row length.
    const Case cases[] = {
        {ie24RGB, 3, 4, 9, ieboTOPLEFT},   {ie24RGB, 3, 4, 9, ieboBOTTOMLEFT},
        {ie24RGB, 3, 4, 40, ieboTOPLEFT},  {ie24RGB, 3, 4, 40, ieboBOTTOMLEFT},
        {ie8g, 5, 2, 8, ieboBOTTOMLEFT},   {ie1g, 12, 3, 2, ieboTOPLEFT},
        {ie48RGB, 2, 2, 12, ieboBOTTOMLEFT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.pf) << " stride " << c.stride << " origin " << int(c.origin));
        // Exactly the bytes described, so a read past the last row is caught.
        std::vector<std::uint8_t> src(std::size_t(c.stride * c.h));
        for (std::size_t i = 0; i < src.size(); ++i)
            src[i] = std::uint8_t(i * 7 + 3);
        TIEBitmap d(2, 2, ie8g, 0, 10);
        ASSERT_TRUE(d.CopyFromMemory(src.data(), c.w, c.h, c.pf, c.origin, c.stride));
        ASSERT_EQ(d.Width(), c.w);
        ASSERT_EQ(d.Height(), c.h);
        EXPECT_EQ(d.PixelFormat(), c.pf);
        // Only pixel bytes are compared, as the stride given and the buffer's own row length may
        // differ in padding. For ie1g, 12 pixels give (12 + 7) / 8 = 2 bytes.
        std::size_t n = (std::size_t(c.w) * d.BitCount() + 7) / 8;
        for (int y = 0; y < c.h; ++y) {
            // With a bottom-left origin the first row in memory is the lowest of the image, so for
            // 4 rows, image row 0 is found at memory row 3.
            int sr = c.origin == ieboTOPLEFT ? y : c.h - 1 - y;
            EXPECT_EQ(std::memcmp(d.Scanline(y), src.data() + sr * c.stride, n), 0) << "row " << y;
        }
    }
}

TEST(TIEBitmapCopyTest, SwitchToMovesTheImageAndEmptiesTheSource)
{
    RichSource s;
    // Recorded beforehand, because SwitchTo leaves nothing in the source to compare with.
    std::vector<std::uint8_t> rows = Rows(s.b), alpha = Rows(*s.b.AlphaChannelOpt());
    TIEBitmap* alphaPtr = s.b.AlphaChannelOpt();
    TIELocation location = s.b.Location();
    int sourceEvents = 0;
    s.b.OnChanged = [&](TIEBitmap*) { ++sourceEvents; };

    TIEBitmap t(9, 9, ie24RGB, 0, 10);
    s.b.SwitchTo(t);
    EXPECT_EQ(t.Width(), 5);
    EXPECT_EQ(t.Height(), 3);
    EXPECT_EQ(t.PixelFormat(), ie8p);
    EXPECT_EQ(t.Origin(), ieboTOPLEFT);
    EXPECT_EQ(Rows(t), rows);
    EXPECT_EQ(t.Palette(5), CreateRGB(1, 2, 3));
    EXPECT_EQ(t.PaletteUsed(), 32);
    // The channel object itself changes owner and is not copied, so its address stays the same.
    // The target's former alpha of 10 is gone.
    ASSERT_EQ(t.AlphaChannelOpt(), alphaPtr);
    EXPECT_EQ(Rows(*t.AlphaChannelOpt()), alpha);
    // The events travel with the image.
    sourceEvents = 0;
    // The counter was just reset because the switch may itself have raised events. The handler was
    // set on the source, so one count here means that it now belongs to the target.
    t.Changed();
    EXPECT_EQ(sourceEvents, 1);

    EXPECT_TRUE(s.b.IsEmpty());
    EXPECT_EQ(s.b.Width(), 0);
    EXPECT_EQ(s.b.Height(), 0);
    EXPECT_EQ(s.b.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(s.b.PaletteLength(), 0);
    // The location is a setting of the buffer and stays behind when the image leaves.
    EXPECT_EQ(s.b.Location(), location);
    // The emptied source can be used again.
    ASSERT_TRUE(s.b.Allocate(2, 2, ie8g, 4));
    EXPECT_EQ(s.b.Pixels_ie8(1, 1), 4);
}

TEST(TIEBitmapCopyTest, SwapExchangesTheImages)
{
    RichSource s;
    std::vector<std::uint8_t> rowsA = Rows(s.b), alphaA = Rows(*s.b.AlphaChannelOpt());
    // Has neither palette nor alpha, so the exchange must also carry their absence across: the
    // first buffer ends up without both.
    TIEBitmap b(2, 5, ie48RGB);
    Pattern(b, 9);
    std::vector<std::uint8_t> rowsB = Rows(b);

    s.b.Swap(b);
    EXPECT_EQ(b.Width(), 5);
    EXPECT_EQ(b.PixelFormat(), ie8p);
    EXPECT_EQ(Rows(b), rowsA);
    ASSERT_NE(b.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(Rows(*b.AlphaChannelOpt()), alphaA);
    EXPECT_EQ(b.Palette(5), CreateRGB(1, 2, 3));

    EXPECT_EQ(s.b.Width(), 2);
    EXPECT_EQ(s.b.Height(), 5);
    EXPECT_EQ(s.b.PixelFormat(), ie48RGB);
    EXPECT_EQ(Rows(s.b), rowsB);
    EXPECT_EQ(s.b.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(s.b.PaletteLength(), 0);
}

TEST(TIEBitmapCopyTest, AssignFromAnotherKindOfBitmapThrows)
{
    // A minimal foreign raster: not a TIEBitmap, so it cannot be copied.
    struct Foreign : TIEBaseBitmap {
        // Assign accepts any TIEBaseBitmap at compile time, so the refusal has to come at run
        // time, before any row is read. The other getters describe a plausible 1 x 1 ie8g image,
        // so it is not refused for being empty.
        std::uint8_t* GetScanline(int) const override { return nullptr; }
        int GetBitCount() const override { return 8; }
        int GetHeight() const override { return 1; }
        int GetWidth() const override { return 1; }
        void SetWidth(int) override {}
        void SetHeight(int) override {}
        TIEPixelFormat GetPixelFormat() const override { return ie8g; }
        std::int64_t GetRowLen() const override { return 4; }
        TRGB* GetPaletteBuffer() override { return nullptr; }
        TRGB GetPalette(int) const override { return TRGB{}; }
        void SetPalette(int, TRGB) override {}
        int GetPaletteLength() const override { return 0; }
        int GetPaletteUsed() const override { return 0; }
        void SetPaletteUsed(int) override {}
        bool Allocate(int, int, TIEPixelFormat, double, int) override { return false; }
        bool Allocate(int, int, TColor, int) override { return false; }
        void Assign(TIEBaseBitmap&) override {}
        void AssignImage(TIEBaseBitmap&) override {}
        void CopyPaletteTo(TIEBaseBitmap&) override {}
    } foreign;
    TIEBitmap d(2, 2, ie8g);
    EXPECT_THROW(d.Assign(foreign), EIEException);
}

} // namespace

namespace {

TEST(TIEBitmapCopyTest, AssignCopiesTheAttachedParameterRecordWhenAsked)
{
    TIEBitmap src(4, 4, ie24RGB, 0);
    src.ParamsEx().GIF_WinWidth = 321;
    TIEBitmap withParams;
    withParams.Assign(src);
    // Checked before ParamsEx() is called on the copy, since that call alone is enough to give a
    // buffer a record, as it did for the source.
    ASSERT_TRUE(withParams.HasParams());
    EXPECT_EQ(withParams.ParamsEx().GIF_WinWidth, 321);
    // The record refers back to its buffer, and in the copy this must be the new owner. A pointer
    // carried over unchanged would still lead to the source.
    EXPECT_EQ(withParams.ParamsEx().IEBitmap(), &withParams);

    TIEBitmap without;
    without.AssignEx(src, false);
    EXPECT_FALSE(without.HasParams());

    TIEBitmap part;
    // A partial copy takes the whole parameter record along, even though only a 2 x 2 part of the
    // pixels is copied.
    part.AssignRect(src, TRect{1, 1, 3, 3}, true);
    EXPECT_EQ(part.ParamsEx().GIF_WinWidth, 321);
}

} // namespace
