// The device-independent bitmap behind the bitmap location: rows, depth
// changes that convert the content, resizing that keeps it, and the
// generation number that tells holders something changed.
#include "platform/TBitmap.h"

#include <gtest/gtest.h>

namespace {

TEST(TBitmapTest, RowsAreTopDownAndPaddedToFourBytes)
{
    TBitmap b;
    ASSERT_TRUE(b.SetPixelFormat(pf24bit));
    ASSERT_TRUE(b.SetSize(3, 2));
    EXPECT_EQ(b.RowLen(), 12);
    EXPECT_EQ(b.ScanLine(1) - b.ScanLine(0), 12);
    EXPECT_EQ(b.ScanLine(2), nullptr);
    EXPECT_EQ(b.ScanLine(-1), nullptr);
    ASSERT_TRUE(b.SetPixelFormat(pf1bit));
    EXPECT_EQ(b.RowLen(), 4);
    EXPECT_EQ(b.ColorTable().size(), 2u);
}

TEST(TBitmapTest, ResizingKeepsTheSharedTopLeftPart)
{
    TBitmap b;
    b.SetPixelFormat(pf8bit);
    b.SetSize(4, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            b.ScanLine(y)[x] = std::uint8_t(y * 10 + x);
    b.SetSize(2, 5);
    EXPECT_EQ(b.ScanLine(2)[1], 21);
    EXPECT_EQ(b.ScanLine(4)[0], 0);
    b.SetSize(6, 5);
    EXPECT_EQ(b.ScanLine(1)[1], 11);
    EXPECT_EQ(b.ScanLine(1)[3], 0); // cut off at width 2 before
    // Only the height changes: the shared rows move as one block.
    b.ScanLine(4)[5] = 45;
    b.SetSize(6, 7);
    EXPECT_EQ(b.ScanLine(2)[1], 21);
    EXPECT_EQ(b.ScanLine(4)[5], 45);
    EXPECT_EQ(b.ScanLine(6)[5], 0);
    b.SetSize(6, 2);
    EXPECT_EQ(b.ScanLine(1)[1], 11);
    EXPECT_EQ(b.ScanLine(2), nullptr);
}

TEST(TBitmapTest, DepthChangesConvertTheContent)
{
    TBitmap b;
    b.SetPixelFormat(pf24bit);
    b.SetSize(3, 1);
    std::uint8_t* row = b.ScanLine(0);
    const std::uint8_t px[] = {0, 0, 0, 255, 255, 255, 200, 10, 10};
    std::copy(px, px + 9, row);
    // To 8 bits: the nearest grey-ramp entry of the new colour table.
    ASSERT_TRUE(b.SetPixelFormat(pf8bit));
    EXPECT_EQ(b.ScanLine(0)[0], 0);
    EXPECT_EQ(b.ScanLine(0)[1], 255);
    // Back to 32 bits through the colour table.
    ASSERT_TRUE(b.SetPixelFormat(pf32bit));
    EXPECT_EQ(b.ScanLine(0)[4], 255);
    EXPECT_EQ(b.ScanLine(0)[5], 255);
    // To 1 bit: black and white.
    ASSERT_TRUE(b.SetPixelFormat(pf1bit));
    EXPECT_EQ(b.ScanLine(0)[0] & 0xC0, 0x40);
}

TEST(TBitmapTest, GenerationFollowsEveryStructuralChange)
{
    TBitmap b;
    std::uint64_t g = b.Generation();
    auto changed = [&] {
        bool c = b.Generation() != g;
        g = b.Generation();
        return c;
    };
    b.SetPixelFormat(pf8bit);
    EXPECT_TRUE(changed());
    b.SetSize(2, 2);
    EXPECT_TRUE(changed());
    b.SetSize(2, 2);
    EXPECT_FALSE(changed());
    b.SetColorTableEntry(3, TRGB{1, 1, 1});
    EXPECT_TRUE(changed());
    b.SetColorTableEntry(300, TRGB{1, 1, 1}); // outside the table: ignored
    EXPECT_FALSE(changed());
    b.ScanLine(0)[0] = 9; // pixels are not structure
    EXPECT_FALSE(changed());
    EXPECT_TRUE(b.Modified());
}

TEST(TBitmapTest, ImpossibleSizesFailAndKeepTheBitmap)
{
    TBitmap b;
    b.SetPixelFormat(pf32bit);
    ASSERT_TRUE(b.SetSize(2, 2));
    EXPECT_FALSE(b.SetSize(2147483647, 2147483647));
    EXPECT_EQ(b.Width(), 2);
    EXPECT_NE(b.ScanLine(1), nullptr);
}

} // namespace
