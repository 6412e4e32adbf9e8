// Rows of pixels as X servers hand them over, turned into 24-bit rows:
// every pixel size and byte order, masks of any width and place, colour
// maps, and the layouts that cannot be read. No server needed.

#include "platform/IEScreenCapture.h"
#include "platform/x11/IEX11PixelFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs one row through the converter between two guard bytes, then regroups the output into pixels
// so a test can compare whole vectors. The width is in pixels and is not checked against the row,
// so the caller must pass enough bytes: 9 pixels of 1 bit need 2 bytes, 2 pixels of 32 bits need
// 8.
std::vector<TRGB> Convert(const TIEX11PixelLayout& layout, const std::vector<std::uint8_t>& row, int width)
{
    const TIEX11PixelConverter c(layout);
    // EXPECT rather than ASSERT, since ASSERT macros only work in functions returning void. With a
    // refused layout the run goes on and the pixels keep their 0xEE filling, so the caller's
    // comparison fails as well.
    EXPECT_TRUE(c.Valid());
    // One byte more than needed on each side: nothing is written beyond the row.
    std::vector<std::uint8_t> out(std::size_t(width) * 3 + 2, 0xEE);
    c.ConvertRow(row.data(), width, out.data() + 1);
    EXPECT_EQ(out.front(), 0xEE);
    EXPECT_EQ(out.back(), 0xEE);
    std::vector<TRGB> pixels;
    // Skips the front guard byte: pixel 1 is taken from out[4], out[5] and out[6], in the order
    // blue, green, red.
    for (int x = 0; x < width; ++x)
        pixels.push_back(TRGB{out[1 + std::size_t(x) * 3], out[2 + std::size_t(x) * 3], out[3 + std::size_t(x) * 3]});
    return pixels;
}

// The masks apply to the pixel's value once its bytes are put in order, not to the bytes in
// memory. The bytes 11 22 33 99, low byte first, form 0x99332211, where the mask 0xFF0000 picks
// red 0x33.
TIEX11PixelLayout Masks(int bpp, bool msb, std::uint32_t r, std::uint32_t g, std::uint32_t b)
{
    TIEX11PixelLayout l;
    l.BitsPerPixel = bpp;
    l.MostSignificantFirst = msb;
    l.RedMask = r;
    l.GreenMask = g;
    l.BlueMask = b;
    return l;
}

// Sets no masks, so colours can come only from the four palette entries. Their components differ,
// which exposes a swapped channel or a wrong index.
TIEX11PixelLayout Indexed(int bpp, bool msb)
{
    TIEX11PixelLayout l;
    l.BitsPerPixel = bpp;
    l.MostSignificantFirst = msb;
    l.Palette = {{0, 0, 0}, {1, 2, 3}, {10, 20, 30}, {255, 128, 0}};
    return l;
}

struct TCase {
    const char* Name;
    TIEX11PixelLayout Layout;
    // Bytes in memory order, with at least enough for as many pixels as Expected holds.
    std::vector<std::uint8_t> Row;
    std::vector<TRGB> Expected; // blue, green, red
};

TEST(IEX11PixelFormat, EveryLayoutGivesTheColoursItHolds)
{
    // Channels narrower than 8 bits are scaled to 0..255 and rounded. In 3-3-2, 0x49 is red 2,
    // green 2, blue 1, giving 2 * 255 / 7 = 73 twice and 255 / 3 = 85. In 555, 0xFFFF also sets
    // the top bit, which no mask covers and which must not matter. The 4-bit rows end in the
    // middle of a byte, and the 1-bit rows have a ninth pixel to cross into the second byte.
    const std::vector<TCase> cases = {
        {"32-bit, low byte first", Masks(32, false, 0xFF0000, 0xFF00, 0xFF),
         {0x11, 0x22, 0x33, 0x99, 0xFF, 0x00, 0x80, 0x00},
         {{0x11, 0x22, 0x33}, {0xFF, 0x00, 0x80}}},
        {"32-bit, high byte first", Masks(32, true, 0xFF0000, 0xFF00, 0xFF),
         {0x99, 0x33, 0x22, 0x11, 0x00, 0x80, 0x00, 0xFF},
         {{0x11, 0x22, 0x33}, {0xFF, 0x00, 0x80}}},
        {"32-bit, red and blue swapped", Masks(32, false, 0xFF, 0xFF00, 0xFF0000),
         {0x11, 0x22, 0x33, 0x00},
         {{0x33, 0x22, 0x11}}},
        {"24-bit, low byte first", Masks(24, false, 0xFF0000, 0xFF00, 0xFF),
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
         {{0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}}},
        {"24-bit, high byte first", Masks(24, true, 0xFF0000, 0xFF00, 0xFF),
         {0x33, 0x22, 0x11, 0x66, 0x55, 0x44},
         {{0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}}},
        // 5-6-5: full channels are 255, the middle of 5 bits is 16 * 255 / 31.
        {"16-bit 565, low byte first", Masks(16, false, 0xF800, 0x07E0, 0x001F),
         {0xFF, 0xFF, 0x00, 0xF8, 0x10, 0x84},
         {{255, 255, 255}, {0, 0, 255}, {132, 130, 132}}},
        {"16-bit 565, high byte first", Masks(16, true, 0xF800, 0x07E0, 0x001F),
         {0x07, 0xE0, 0x00, 0x1F},
         {{0, 255, 0}, {255, 0, 0}}},
        {"15-bit 555", Masks(16, false, 0x7C00, 0x03E0, 0x001F),
         {0x1F, 0x00, 0xE0, 0x03, 0x00, 0x7C, 0xFF, 0xFF},
         {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}},
        // 10 bits a channel: 1023 is 255, 512 rounds to 128, 4 to 1.
        {"30-bit 10-10-10", Masks(32, false, 0x3FF00000, 0x000FFC00, 0x000003FF),
         {0xFF, 0x03, 0xF0, 0x3F, 0x04, 0x00, 0x00, 0x20},
         {{255, 0, 255}, {1, 0, 128}}},
        {"8-bit 3-3-2", Masks(8, false, 0xE0, 0x1C, 0x03),
         {0xE0, 0x1C, 0x03, 0x49},
         {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {85, 73, 73}}},
        {"8-bit colour map, values past it black", Indexed(8, false),
         {0, 1, 2, 3, 4, 255},
         {{0, 0, 0}, {1, 2, 3}, {10, 20, 30}, {255, 128, 0}, {0, 0, 0}, {0, 0, 0}}},
        {"4-bit colour map, first pixel in the low nibble", Indexed(4, false),
         {0x21, 0x03},
         {{1, 2, 3}, {10, 20, 30}, {255, 128, 0}}},
        {"4-bit colour map, first pixel in the high nibble", Indexed(4, true),
         {0x12, 0x30},
         {{1, 2, 3}, {10, 20, 30}, {255, 128, 0}}},
        {"1-bit, first pixel in the low bit", Indexed(1, false),
         {0x05, 0x01},
         {{1, 2, 3}, {0, 0, 0}, {1, 2, 3}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 2, 3}}},
        {"1-bit, first pixel in the high bit", Indexed(1, true),
         {0xA0, 0x80},
         {{1, 2, 3}, {0, 0, 0}, {1, 2, 3}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 2, 3}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The width comes from the expected pixels, so adding a pixel to a case means extending
        // its row too.
        EXPECT_EQ(Convert(c.Layout, c.Row, int(c.Expected.size())), c.Expected);
    }
}

TEST(IEX11PixelFormat, ChannelLevelsFromAColourMapAreUsed)
{
    // DirectColor: 2 bits a channel, each value looked up in its own table.
    TIEX11PixelLayout l = Masks(8, false, 0x30, 0x0C, 0x03);
    // Each table has four entries, one for each value of a 2-bit channel. The byte 0x39 is 11 10
    // 01 below its top two bits: red 3 gives 30, green 2 gives 50, blue 1 gives 70.
    l.RedLevels = {0, 10, 20, 30};
    l.GreenLevels = {0, 40, 50, 60};
    l.BlueLevels = {0, 70, 80, 90};
    EXPECT_EQ(Convert(l, {0x39, 0x00}, 2), (std::vector<TRGB>{{70, 50, 30}, {0, 0, 0}}));
}

TEST(IEX11PixelFormat, FastRowsMatchThePixelByPixelPath)
{
    // The common layouts have their own loops; channel levels that say the
    // same force the general one, so both must agree at every width.
    std::vector<std::uint8_t> linear(256);
    for (int i = 0; i < 256; ++i)
        linear[std::size_t(i)] = std::uint8_t(i);
    // The fixed seed makes a failing row come back on the next run.
    std::mt19937 random(7);
    for (const int bpp : {24, 32}) {
        for (const bool msb : {false, true}) {
            TIEX11PixelLayout fast = Masks(bpp, msb, 0xFF0000, 0xFF00, 0xFF);
            TIEX11PixelLayout general = fast;
            // Entry i holds i, so looking up an 8-bit channel leaves it unchanged and the two
            // layouts describe the same colours.
            general.RedLevels = general.GreenLevels = general.BlueLevels = linear;
            for (int width = 1; width <= 37; ++width) {
                SCOPED_TRACE(std::to_string(bpp) + (msb ? " msb, " : " lsb, ") + std::to_string(width));
                // Exactly as long as the pixels need. At 32 bits the random fourth byte lies
                // outside the masks, so both paths must also ignore it.
                std::vector<std::uint8_t> row(std::size_t(width) * std::size_t(bpp / 8));
                for (std::uint8_t& b : row)
                    b = std::uint8_t(random());
                EXPECT_EQ(Convert(fast, row, width), Convert(general, row, width));
            }
        }
    }
}

TEST(IEX11PixelFormat, LayoutsThatCannotBeReadAreRefused)
{
    // Each entry breaks one rule: the 12-bit masks fit their pixel, so the size alone is at fault,
    // while the 16-bit entry has a usable size but a red mask above bit 15.
    const std::vector<std::pair<const char*, TIEX11PixelLayout>> bad = {
        {"12-bit pixels", Masks(12, false, 0xF00, 0x0F0, 0x00F)},
        {"no masks", Masks(32, false, 0, 0, 0)},
        {"masks wider than the pixel", Masks(16, false, 0xFF0000, 0xFF00, 0xFF)},
        {"no pixel size", Masks(0, false, 0xFF0000, 0xFF00, 0xFF)},
    };
    for (const auto& [name, layout] : bad) {
        SCOPED_TRACE(name);
        const TIEX11PixelConverter c(layout);
        EXPECT_FALSE(c.Valid());
        std::uint8_t row[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::uint8_t out[6] = {9, 9, 9, 9, 9, 9};
        // Converting with a refused layout is allowed and must leave the output as it was, here
        // still 9.
        c.ConvertRow(row, 2, out);
        EXPECT_EQ(out[0], 9);
    }
}

// The resolution is pixels * 25.4 / millimetres, rounded: 1280 * 25.4 / 271 is 119.97, so 120.
// Zero or negative sizes and results far out of range give 96 instead.
TEST(IEScreenDpi, SizesInMillimetresThatMeanNothingGive96)
{
    struct {
        int Pixels, Millimetres, Dpi;
    } const cases[] = {
        {1280, 339, 96}, {1280, 271, 120}, {3840, 346, 282}, // real screens
        {1280, 0, 96},   {1280, -3, 96},   {0, 300, 96},      // sizes not known
        {1280, 1, 96},   {800, 20320, 96},                    // 32512 and 1 dpi
    };
    for (const auto& c : cases)
        EXPECT_EQ(IEScreenDpi(c.Pixels, c.Millimetres), c.Dpi) << c.Pixels << " pixels, " << c.Millimetres << " mm";
}

} // namespace
