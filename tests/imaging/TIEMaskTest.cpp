// The selection mask: row layout, pixel values, the bounding box and its
// upkeep, allocation failures, and copying images through it.
#include "imaging/TIEMask.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "imaging/TIEBitmap.h"

namespace {

struct Box {
    int x1, y1, x2, y2;
};

void ExpectBox(const TIEMask& m, Box b)
{
    EXPECT_EQ(m.X1(), b.x1);
    EXPECT_EQ(m.Y1(), b.y1);
    EXPECT_EQ(m.X2(), b.x2);
    EXPECT_EQ(m.Y2(), b.y2);
}

void ExpectEmptyBox(const TIEMask& m)
{
    EXPECT_TRUE(m.IsEmpty());
    ExpectBox(m, {INT_MAX, INT_MAX, 0, 0});
}

void ExpectNoBits(const TIEMask& m)
{
    EXPECT_EQ(m.Width(), 0);
    EXPECT_EQ(m.Height(), 0);
    EXPECT_EQ(m.RowLen(), 0);
    EXPECT_EQ(m.Scanline(0), nullptr);
    ExpectEmptyBox(m);
}

TEST(TIEMaskTest, NewMaskIsEmptyWithoutBits)
{
    TIEMask m;
    ExpectNoBits(m);
    EXPECT_FALSE(m.Full());
    // Without bits every operation is a harmless no-op.
    m.SetPixel(0, 0, 1);
    m.SetRect(0, 0, 10, 10, 255);
    m.SyncRect();
    m.Empty();
    EXPECT_EQ(m.GetPixel(0, 0), 0);
    ExpectEmptyBox(m);
}

TEST(TIEMaskTest, RowLengthRoundsUpTo32BitsAndBitsStartZeroed)
{
    struct Case {
        int width, bpp;
        std::int64_t rowLen;
    };
    for (Case c : {Case{1, 1, 4}, Case{32, 1, 4}, Case{33, 1, 8}, Case{3, 8, 4}, Case{4, 8, 4}, Case{5, 8, 8},
                   Case{1000, 8, 1000}}) {
        SCOPED_TRACE(testing::Message() << c.width << " px, " << c.bpp << " bpp");
        TIEMask m;
        ASSERT_TRUE(m.AllocateBits(c.width, 3, c.bpp));
        EXPECT_EQ(m.Width(), c.width);
        EXPECT_EQ(m.Height(), 3);
        EXPECT_EQ(m.BitsPerPixel(), c.bpp);
        EXPECT_EQ(m.RowLen(), c.rowLen);
        for (int y = 0; y < 3; ++y)
            for (std::int64_t i = 0; i < m.RowLen(); ++i)
                ASSERT_EQ(m.Scanline(y)[i], 0);
        ExpectEmptyBox(m);
    }
}

TEST(TIEMaskTest, RowsAreBottomUpAndBitsMostSignificantFirst)
{
    TIEMask m;
    ASSERT_TRUE(m.AllocateBits(20, 5, 1));
    // Image row 0 is the last row in memory.
    EXPECT_EQ(m.Scanline(0) - m.Scanline(4), 4 * m.RowLen());
    EXPECT_EQ(m.Scanline(5), nullptr);
    EXPECT_EQ(m.Scanline(-1), nullptr);

    m.SetPixel(1, 0, 1);
    m.SetPixel(9, 0, 1);
    EXPECT_EQ(m.Scanline(0)[0], 0x40);
    EXPECT_EQ(m.Scanline(0)[1], 0x40);
    EXPECT_EQ(m.GetPixel(1, 0), 255);
    EXPECT_EQ(m.GetPixel(0, 0), 0);

    // A bit written directly is read back at the pixel it stands for.
    m.Scanline(4)[2] = 0x20;
    EXPECT_EQ(m.GetPixel(18, 4), 255);
    EXPECT_EQ(m.GetPixel(17, 4), 0);
    EXPECT_EQ(m.GetPixel(18, 0), 0);
}

TEST(TIEMaskTest, PixelsStoreTheirStrengthAndGrowTheBox)
{
    for (int bpp : {1, 8}) {
        SCOPED_TRACE(testing::Message() << bpp << " bpp");
        TIEMask m;
        ASSERT_TRUE(m.AllocateBits(50, 40, bpp));
        m.SetPixel(10, 20, 128);
        EXPECT_EQ(m.GetPixel(10, 20), bpp == 8 ? 128 : 255);
        ExpectBox(m, {10, 20, 10, 20});
        m.SetPixel(30, 5, 255);
        m.SetPixel(2, 35, 1);
        ExpectBox(m, {2, 5, 30, 35});

        // Clearing a pixel leaves the box as it is; outside pixels are ignored.
        m.SetPixel(2, 35, 0);
        EXPECT_EQ(m.GetPixel(2, 35), 0);
        m.SetPixel(-1, 0, 255);
        m.SetPixel(50, 0, 255);
        m.SetPixel(0, 40, 255);
        EXPECT_EQ(m.GetPixel(-1, 0), 0);
        ExpectBox(m, {2, 5, 30, 35});

        m.SyncRect();
        ExpectBox(m, {10, 5, 30, 20});
    }
}

TEST(TIEMaskTest, SetRectIsClampedAndSetsExactlyItsPixels)
{
    struct Case {
        Box rect;
        Box expected;
    };
    // A 1-bit width that is not a multiple of 8 shows edge-byte mistakes.
    for (Case c : {Case{{3, 2, 12, 4}, {3, 2, 12, 4}},    // spans several bytes
                   Case{{9, 1, 10, 1}, {9, 1, 10, 1}},    // inside one byte
                   Case{{12, 7, 4, 3}, {4, 3, 12, 7}},    // corners swapped
                   Case{{-5, -5, 3, 2}, {0, 0, 3, 2}},    // clamped at the top left
                   Case{{15, 8, 99, 99}, {15, 8, 20, 9}}, // clamped at the bottom right
                   Case{{0, 0, 20, 9}, {0, 0, 20, 9}}}) {
        for (int bpp : {1, 8}) {
            SCOPED_TRACE(testing::Message() << "rect " << c.rect.x1 << "," << c.rect.y1 << "-" << c.rect.x2 << ","
                                            << c.rect.y2 << ", " << bpp << " bpp");
            TIEMask m;
            ASSERT_TRUE(m.AllocateBits(21, 10, bpp));
            m.SetRect(c.rect.x1, c.rect.y1, c.rect.x2, c.rect.y2, 255);
            ExpectBox(m, c.expected);
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 21; ++x) {
                    const bool inside = x >= c.expected.x1 && x <= c.expected.x2 && y >= c.expected.y1 &&
                                        y <= c.expected.y2;
                    ASSERT_EQ(m.GetPixel(x, y), inside ? 255 : 0) << x << "," << y;
                }
            const bool whole = c.expected.x1 == 0 && c.expected.y1 == 0 && c.expected.x2 == 20 && c.expected.y2 == 9;
            EXPECT_EQ(m.Full(), whole);

            // The box SyncRect finds agrees with the one kept while setting.
            m.SyncRect();
            ExpectBox(m, c.expected);
        }
    }
}

TEST(TIEMaskTest, RectOutsideTheMaskChangesNothing)
{
    TIEMask m;
    ASSERT_TRUE(m.AllocateBits(10, 10, 1));
    m.SetRect(10, 0, 20, 5, 255);
    m.SetRect(-8, -8, -1, -1, 255);
    ExpectEmptyBox(m);
    m.SyncRect();
    ExpectEmptyBox(m);
}

TEST(TIEMaskTest, ClearingARectRemovesItsPixelsAndFull)
{
    TIEMask m;
    ASSERT_TRUE(m.AllocateBits(30, 4, 1));
    m.SetRect(0, 0, 29, 3, 1);
    EXPECT_TRUE(m.Full());
    m.SetRect(5, 1, 20, 2, 0);
    EXPECT_FALSE(m.Full());
    EXPECT_EQ(m.GetPixel(4, 1), 255);
    EXPECT_EQ(m.GetPixel(5, 1), 0);
    EXPECT_EQ(m.GetPixel(20, 2), 0);
    EXPECT_EQ(m.GetPixel(21, 2), 255);
}

TEST(TIEMaskTest, SyncRectFindsTheBoxAndFullnessOfDirectWrites)
{
    TIEMask m;
    ASSERT_TRUE(m.AllocateBits(13, 6, 1));
    m.Scanline(1)[1] = 0x10; // x = 11
    m.Scanline(4)[0] = 0x20; // x = 2
    m.SyncRect();
    ExpectBox(m, {2, 1, 11, 4});
    EXPECT_FALSE(m.Full());

    // Padding bits past the width are neither pixels nor needed for Full.
    for (int y = 0; y < 6; ++y)
        std::memset(m.Scanline(y), 0, std::size_t(m.RowLen()));
    for (int y = 0; y < 6; ++y) {
        m.Scanline(y)[0] = 0xFF;
        m.Scanline(y)[1] = 0xF8;
    }
    m.SyncRect();
    ExpectBox(m, {0, 0, 12, 5});
    EXPECT_TRUE(m.Full());

    TIEMask g;
    ASSERT_TRUE(g.AllocateBits(3, 2, 8));
    g.Scanline(1)[2] = 7;
    g.SyncRect();
    ExpectBox(g, {2, 1, 2, 1});
    EXPECT_FALSE(g.Full());
    std::memset(g.Scanline(0), 255, 3);
    std::memset(g.Scanline(1), 255, 3);
    g.SyncRect();
    EXPECT_TRUE(g.Full());

    // Nothing set: back to the empty box.
    std::memset(g.Scanline(0), 0, 3);
    std::memset(g.Scanline(1), 0, 3);
    g.SyncRect();
    ExpectEmptyBox(g);
}

TEST(TIEMaskTest, EmptyClearsEveryBitAndTheBoxButKeepsTheSize)
{
    TIEMask m;
    ASSERT_TRUE(m.AllocateBits(16, 4, 1));
    m.SetRect(0, 0, 15, 3, 1);
    m.Scanline(3)[0] = 0xFF;
    m.Empty();
    ExpectEmptyBox(m);
    EXPECT_FALSE(m.Full());
    EXPECT_EQ(m.Width(), 16);
    for (int y = 0; y < 4; ++y)
        for (std::int64_t i = 0; i < m.RowLen(); ++i)
            ASSERT_EQ(m.Scanline(y)[i], 0);
}

TEST(TIEMaskTest, FailedAllocationLeavesAnEmptyMaskWithoutThrowing)
{
    struct Case {
        int w, h, bpp;
    };
    for (Case c : {Case{0, 5, 1}, Case{5, 0, 8}, Case{-1, 5, 1}, Case{5, 5, 4}, Case{5, 5, 0},
                   Case{INT_MAX, INT_MAX, 8}, Case{INT_MAX, INT_MAX, 1}}) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", " << c.bpp << " bpp");
        TIEMask m;
        ASSERT_TRUE(m.AllocateBits(8, 8, 1));
        m.SetRect(1, 1, 3, 3, 1);
        bool ok = true;
        EXPECT_NO_THROW(ok = m.AllocateBits(c.w, c.h, c.bpp));
        EXPECT_FALSE(ok);
        ExpectNoBits(m);
        EXPECT_FALSE(m.Full());
    }
}

TEST(TIEMaskTest, AssignCopiesBitsAndBox)
{
    TIEMask src;
    ASSERT_TRUE(src.AllocateBits(40, 7, 8));
    src.SetRect(3, 2, 30, 5, 200);
    TIEMask copy;
    ASSERT_TRUE(copy.Assign(src));
    EXPECT_EQ(copy.BitsPerPixel(), 8);
    ExpectBox(copy, {3, 2, 30, 5});
    EXPECT_EQ(copy.GetPixel(30, 5), 200);
    src.SetPixel(30, 5, 0);
    EXPECT_EQ(copy.GetPixel(30, 5), 200);

    TIEMask none;
    ASSERT_TRUE(copy.Assign(none));
    ExpectNoBits(copy);
}

// ---------------------------------------------------------------- copying through the mask

// A colour unique to each pixel of small images.
TRGB Unique(int x, int y) { return CreateRGB(std::uint8_t(10 + x), std::uint8_t(100 + y), std::uint8_t(x * y)); }

void FillUnique(TIEBitmap& b, int w, int h, TIEPixelFormat pf = ie24RGB)
{
    ASSERT_TRUE(b.Allocate(w, h, ie24RGB));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b.SetPixels_ie24RGB(x, y, Unique(x, y));
    if (pf != ie24RGB)
        b.SetPixelFormat(pf);
}

TEST(TIEMaskCopyTest, PlacesTheBoxAtEitherOriginAndStaysInsideBothImages)
{
    // Box (3, 2)-(6, 4) of a 10 x 8 image.
    struct Case {
        const char* what;
        bool dstOnly, srcOnly;
        int destW, destH;
        // Where source pixel (3, 2) lands, and which source pixel is there.
        int dx, dy, sx, sy;
    };
    const Case cases[] = {
        {"image coordinates", false, false, 10, 8, 3, 2, 3, 2},
        {"at the destination's origin", true, false, 4, 3, 0, 0, 3, 2},
        {"read at the source's origin", false, true, 10, 8, 3, 2, 0, 0},
        // A destination smaller than the box takes only what fits.
        {"into a smaller destination", true, false, 2, 2, 0, 0, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIEMask m;
        ASSERT_TRUE(m.AllocateBits(10, 8, 1));
        m.SetRect(3, 2, 6, 4, 255);
        TIEBitmap src, dst;
        FillUnique(src, 10, 8);
        ASSERT_TRUE(dst.Allocate(c.destW, c.destH, ie24RGB, 0));
        m.CopyIEBitmap(dst, src, c.dstOnly, c.srcOnly, true);
        EXPECT_EQ(dst.Pixels_ie24RGB(c.dx, c.dy), Unique(c.sx, c.sy));
        EXPECT_FALSE(dst.HasAlphaChannel()) << "neither image has alpha";
        if (!c.dstOnly) {
            EXPECT_EQ(dst.Pixels_ie24RGB(2, 2), CreateRGB(0, 0, 0)) << "outside the box";
            EXPECT_EQ(dst.Pixels_ie24RGB(7, 4), CreateRGB(0, 0, 0));
        }
    }
}

TEST(TIEMaskCopyTest, OneBitMasksCopySelectedPixelsOfEveryFormat)
{
    // A hole in the middle of the box; a box that does not start on a byte.
    for (TIEPixelFormat pf : {ie24RGB, ie32RGB, ie8g, ie8p, ie1g, ie48RGB}) {
        SCOPED_TRACE(int(pf));
        TIEMask m;
        ASSERT_TRUE(m.AllocateBits(20, 6, 1));
        m.SetRect(3, 1, 17, 4, 255);
        m.SetPixel(9, 2, 0);
        TIEBitmap src, dst;
        FillUnique(src, 20, 6, pf);
        ASSERT_TRUE(dst.Allocate(20, 6, pf, 0));
        m.CopyIEBitmap(dst, src, false, false, false);
        // Unselected pixels keep their zeros (read through the palette the
        // copy brought along).
        TIEBitmap blank;
        ASSERT_TRUE(blank.Allocate(20, 6, pf, 0));
        src.CopyPaletteTo(blank);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 20; ++x) {
                const bool selected = m.GetPixel(x, y) != 0;
                const TRGB expected = selected ? src.Pixels(x, y) : blank.Pixels(x, y);
                ASSERT_EQ(dst.Pixels(x, y), expected) << x << "," << y;
            }
    }
}

TEST(TIEMaskCopyTest, EightBitMasksBlendByStrengthWithRounding)
{
    struct Case {
        TIEPixelFormat pf;
        int m;
        TRGB src, dst, expected;
    };
    const Case cases[] = {
        // Fully selected is an exact copy; nothing selected keeps the
        // destination; in between rounds to the nearest over 255.
        {ie24RGB, 255, CreateRGB(255, 255, 255), CreateRGB(0, 0, 0), CreateRGB(255, 255, 255)},
        {ie24RGB, 0, CreateRGB(255, 255, 255), CreateRGB(7, 8, 9), CreateRGB(7, 8, 9)},
        {ie24RGB, 128, CreateRGB(200, 100, 0), CreateRGB(0, 100, 200), CreateRGB(100, 100, 100)},
        {ie32RGB, 51, CreateRGB(255, 0, 0), CreateRGB(0, 0, 255), CreateRGB(51, 0, 204)},
        {ie8g, 128, CreateRGB(255, 255, 255), CreateRGB(0, 0, 0), CreateRGB(128, 128, 128)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.pf) << " m " << c.m);
        TIEMask m;
        ASSERT_TRUE(m.AllocateBits(4, 3, 8));
        m.SetRect(0, 0, 3, 2, c.m);
        m.SetPixel(0, 0, 255); // keeps the box non-empty when m is 0
        TIEBitmap src, dst;
        ASSERT_TRUE(src.Allocate(4, 3, c.pf, 0));
        ASSERT_TRUE(dst.Allocate(4, 3, c.pf, 0));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) {
                src.SetPixels(x, y, c.src);
                dst.SetPixels(x, y, c.dst);
            }
        m.CopyIEBitmap(dst, src, false, false, false);
        EXPECT_EQ(dst.Pixels(2, 1), c.expected);
    }

    // Palette indices are not blended: a partly selected pixel takes the
    // source's index (and the palette), an unselected one keeps its own.
    TIEMask m;
    ASSERT_TRUE(m.AllocateBits(2, 1, 8));
    m.SetPixel(0, 0, 10);
    TIEBitmap src, dst;
    ASSERT_TRUE(src.Allocate(2, 1, ie8p, 0));
    ASSERT_TRUE(dst.Allocate(2, 1, ie8p, 0));
    src.SetPalette(200, CreateRGB(1, 2, 3));
    src.SetPixels_ie8(0, 0, 200);
    src.SetPixels_ie8(1, 0, 200);
    dst.SetPixels_ie8(1, 0, 7);
    m.CopyIEBitmap(dst, src, false, false, false);
    EXPECT_EQ(dst.Pixels_ie8(0, 0), 200);
    EXPECT_EQ(dst.Pixels_ie8(1, 0), 7);
    EXPECT_EQ(dst.Palette(200), CreateRGB(1, 2, 3));
}

TEST(TIEMaskCopyTest, AlphaIsTheSourcesWhereSelectedCappedByStrengthAndZeroElsewhere)
{
    for (int depth : {1, 8}) {
        SCOPED_TRACE(depth);
        TIEMask m;
        ASSERT_TRUE(m.AllocateBits(4, 1, depth));
        // Pixel 1 lies in the box but is not selected.
        m.SetPixel(0, 0, 255);
        m.SetPixel(2, 0, 100);
        m.SetPixel(3, 0, 255);
        TIEBitmap src, dst;
        ASSERT_TRUE(src.Allocate(4, 1, ie24RGB, 0));
        ASSERT_TRUE(dst.Allocate(4, 1, ie24RGB, 0));
        src.SetAlpha(1, 0, 0);
        src.SetAlpha(2, 0, 200);
        src.SetAlpha(3, 0, 30);
        m.CopyIEBitmap(dst, src, false, false, true);
        ASSERT_TRUE(dst.HasAlphaChannel());
        EXPECT_EQ(dst.Alpha(0, 0), 255);
        EXPECT_EQ(dst.Alpha(1, 0), 0);
        // A 1-bit mask has no strengths: 100 is simply selected.
        EXPECT_EQ(dst.Alpha(2, 0), depth == 1 ? 200 : 100);
        EXPECT_EQ(dst.Alpha(3, 0), 30);
    }
}

TEST(TIEMaskCopyTest, BoxFullySelectedTellsAPlainRectangle)
{
    for (int depth : {1, 8}) {
        SCOPED_TRACE(depth);
        TIEMask m;
        EXPECT_FALSE(m.BoxFullySelected());
        ASSERT_TRUE(m.AllocateBits(40, 5, depth));
        EXPECT_FALSE(m.BoxFullySelected());
        m.SetRect(5, 1, 33, 3, 255);
        EXPECT_TRUE(m.BoxFullySelected());
        m.SetPixel(20, 2, depth == 1 ? 0 : 254);
        EXPECT_FALSE(m.BoxFullySelected());
    }
}

} // namespace
