// The image buffer: geometry, allocation, pixel access, fill, row order,
// resizing, the alpha channel, queries and the resampled copy. Copying
// between buffers is in TIEBitmapCopyTest.cpp.
#include "imaging/TIEBitmap.h"

#include "tests/imaging/ScopedSettings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/IEErrors.h"
#include "imaging/IEColorConv.h"

namespace {

// The table is indexed by the enumerator's value, so its strings must stand in the order in which
// TIEPixelFormat declares its formats. A new format needs its string at the matching place here,
// or the trace messages of the table-driven tests name the wrong format.
const char* FormatName(TIEPixelFormat pf)
{
    static const char* names[] = {"ieNull", "ie1g",  "ie8p",    "ie8g",     "ie16g",  "ie24RGB",
                                  "ie32f",  "ieCMYK", "ie48RGB", "ieCIELab", "ie32RGB"};
    return names[pf];
}

// Counts the bytes of a row that carry pixels, rounding a partly used byte up and leaving out the
// alignment padding that RowLen includes. Three ie24RGB pixels give (72 + 7) / 8 = 9 bytes, three
// ie1g pixels give (3 + 7) / 8 = 1. The width is widened before the multiplication so that the
// product is not computed in int.
std::size_t PixelByteCount(const TIEBitmap& b) { return (std::size_t(b.Width()) * b.BitCount() + 7) / 8; }

// Writes a position-dependent byte into every pixel byte, so a moved, lost
// or mirrored row or column shows up.
void Pattern(TIEBitmap& b, int seed = 1)
{
    for (int y = 0; y < b.Height(); ++y) {
        std::uint8_t* row = b.Scanline(y);
        // Values wrap modulo 256; with seed 1, byte 3 of row 2 becomes 1 + 74 + 33 = 108. Padding
        // bytes are left alone, but in an ie1g image the unused low bits of the last pixel byte
        // are written too.
        for (std::size_t i = 0; i < PixelByteCount(b); ++i)
            row[i] = std::uint8_t(seed + y * 37 + int(i) * 11);
    }
}

// Reads through the generic accessor from the top row down, so two results compare equal whenever
// the images look the same, whatever their row order, row length or address. The 16-bit formats
// are seen only with the precision that a TRGB has.
std::vector<TRGB> AllPixels(const TIEBitmap& b)
{
    std::vector<TRGB> v;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            v.push_back(b.Pixels(x, y));
    return v;
}

// Returns a copy of the whole stored row, padding included. Being a copy, it stays usable after
// the buffer has moved, reordered or freed its own rows.
std::vector<std::uint8_t> RowBytes(const TIEBitmap& b, int y)
{
    const std::uint8_t* row = b.Scanline(y);
    return std::vector<std::uint8_t>(row, row + b.RowLen());
}

TRGB Grey(std::uint8_t v) { return TRGB{v, v, v}; }

// Comparing these strings instead of the structs makes a failed expectation print the three
// channels as decimal numbers. std::to_string promotes the bytes to int, so they do not come out
// as characters.
std::string Str(TRGB c)
{
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// ---------------------------------------------------------------- construction and geometry

TEST(TIEBitmapTest, NewBufferHasTheDocumentedDefaults)
{
    TIEBitmap b;
    EXPECT_EQ(b.PixelFormat(), ieNull);
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Location(), ieFile);
    EXPECT_EQ(b.Origin(), ieboBOTTOMLEFT);
    EXPECT_EQ(b.MemoryAllocator(), iemaAuto);
    EXPECT_EQ(b.BitAlignment(), 32);
    EXPECT_EQ(b.PaletteUsed(), 256);
    EXPECT_EQ(b.DefaultDitherMethod(), ieThreshold);
    EXPECT_EQ(b.AlphaLocation(), iaAlphaChannel);
    EXPECT_TRUE(b.Access().Contains(iedRead));
    EXPECT_TRUE(b.Access().Contains(iedWrite));
    // With this flag set the first Allocate cannot be taken for a repeat of an earlier one;
    // FirstAllocateAfterConstructionAlwaysAllocates follows it further.
    EXPECT_TRUE(b.FullReallocate());
    // The Opt accessor only looks. AlphaChannel() would be the wrong call for this check, because
    // on an image it creates the missing channel.
    EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
    EXPECT_FALSE(b.Modified());
}

TEST(TIEBitmapTest, SizedConstructorsAllocateAndClearModified)
{
    TIEBitmap a(5, 4, ie8g, 7);
    EXPECT_EQ(a.Width(), 5);
    EXPECT_EQ(a.Height(), 4);
    EXPECT_EQ(a.Pixels_ie8(4, 3), 7);
    EXPECT_FALSE(a.Modified());
    // The constructor has already allocated, so the flag is down and a later Allocate with the
    // same arguments can keep the block.
    EXPECT_FALSE(a.FullReallocate());

    // This overload takes a colour and an alpha but no format, and produces ie24RGB. The alpha of
    // 100 is not mixed into the colour; it ends up in the separate alpha buffer. Both are read at
    // the last pixel, (2, 1), so a fill that stopped early would show.
    TIEBitmap c(3, 2, clRed, 100);
    EXPECT_EQ(c.PixelFormat(), ie24RGB);
    EXPECT_EQ(c.Pixels(2, 1), CreateRGB(255, 0, 0));
    ASSERT_NE(c.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(c.AlphaChannelOpt()->Pixels_ie8(2, 1), 100);
    EXPECT_FALSE(c.Modified());
}

TEST(TIEBitmapTest, BitAndChannelCountsFollowTheFormat)
{
    // Bits are counted per pixel, not per channel: ie48RGB has 3 channels of 16 bits, while ie32f
    // spends all 32 bits on one channel. The fourth byte of ie32RGB counts as a channel, which
    // gives it the same figures as ieCMYK.
    struct Case {
        TIEPixelFormat pf;
        int bits, channels;
    };
    const Case cases[] = {{ie1g, 1, 1},   {ie8p, 8, 1},     {ie8g, 8, 1},     {ie16g, 16, 1},
                          {ie24RGB, 24, 3}, {ie32f, 32, 1}, {ieCMYK, 32, 4},  {ie48RGB, 48, 3},
                          {ieCIELab, 24, 3}, {ie32RGB, 32, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(FormatName(c.pf));
        TIEBitmap b(2, 2, c.pf);
        EXPECT_EQ(b.BitCount(), c.bits);
        EXPECT_EQ(b.ChannelCount(), c.channels);
        EXPECT_FALSE(b.IsEmpty());
    }
}

TEST(TIEBitmapTest, RowLenRoundsEachRowToTheBitAlignment)
{
    struct Case {
        TIEPixelFormat pf;
        int width, alignment;
        // Expected bytes per row: the bits of the row rounded up to a multiple of the alignment,
        // then divided by 8. Three ie48RGB pixels are 144 bits, which become 160 at alignment 32,
        // so 20 bytes; at alignment 64 they become 192 bits, so 24 bytes. Three ie24RGB pixels at
        // alignment 16 go from 72 to 80 bits, so 10 bytes.
        std::int64_t rowLen;
    };
    const Case cases[] = {
        {ie1g, 1, 32, 4},    {ie1g, 32, 32, 4},    {ie1g, 33, 32, 8},     {ie8g, 5, 32, 8},
        {ie16g, 3, 32, 8},   {ie24RGB, 3, 32, 12}, {ie24RGB, 4, 32, 12},  {ie32RGB, 3, 32, 12},
        {ie48RGB, 1, 32, 8}, {ie48RGB, 2, 32, 12}, {ie48RGB, 3, 32, 20},  {ie48RGB, 5, 32, 32},
        {ie24RGB, 3, 8, 9},  {ie24RGB, 3, 16, 10}, {ie1g, 1, 64, 8},      {ie1g, 9, 8, 2},
        {ie48RGB, 3, 64, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << FormatName(c.pf) << " w=" << c.width << " align=" << c.alignment);
        TIEBitmap b;
        // The alignment is set while there is no image, so Allocate lays out the rows with it from
        // the start. Changing it under an existing image is the subject of the next test.
        b.SetBitAlignment(c.alignment);
        ASSERT_TRUE(b.Allocate(c.width, 3, c.pf));
        EXPECT_EQ(b.RowLen(), c.rowLen);
        // Consecutive logical rows are RowLen apart; the default order puts
        // the bottom row first in the block.
        EXPECT_EQ(b.Scanline(0) - b.Scanline(1), c.rowLen);
        EXPECT_EQ(b.Scanline(2), b.Memory());
    }
}

TEST(TIEBitmapTest, ChangingBitAlignmentOfAnImageKeepsItsPixels)
{
    TIEBitmap b(3, 2, ie24RGB);
    Pattern(b);
    std::vector<TRGB> before = AllPixels(b);
    // Three 24-bit pixels are exactly 72 bits, so at alignment 8 the padding disappears and the
    // row shrinks from 12 to 9 bytes. Every row then starts at another offset, which is why the
    // pixels are compared by value and not by address.
    b.SetBitAlignment(8);
    EXPECT_EQ(b.RowLen(), 9);
    EXPECT_EQ(b.Scanline(0) - b.Scanline(1), 9);
    EXPECT_EQ(AllPixels(b), before);
}

// ---------------------------------------------------------------- allocation

TEST(TIEBitmapTest, AllocateTransparentFillGivesWhitePixelsAndZeroAlpha)
{
    TIEBitmap b;
    // The alpha argument says opaque, yet this particular fill value wins over it: the pixels
    // become white and the alpha becomes 0. The resize tests rely on the same rule for their
    // background.
    ASSERT_TRUE(b.Allocate(4, 3, ie24RGB, 536870911, 255));
    ASSERT_NE(b.AlphaChannelOpt(), nullptr);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(b.Pixels(x, y), CreateRGB(255, 255, 255));
            EXPECT_EQ(b.AlphaChannelOpt()->Pixels_ie8(x, y), 0);
        }
    EXPECT_FALSE(b.AlphaChannelOpt()->Full());
    // Passing true makes the call drop a channel that is opaque throughout. This one is zero
    // everywhere, so it has to survive the check.
    EXPECT_TRUE(b.HasAlphaChannel(true));
}

TEST(TIEBitmapTest, AllocateWithAlphaBelow255CreatesThatAlpha)
{
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(4, 3, ie24RGB, -1, 128));
    // The alpha channel is itself a TIEBitmap with its own size, format and Full flag, so the
    // checks below go through the same interface as for an image.
    TIEBitmap* a = b.AlphaChannelOpt();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->IsAlpha());
    EXPECT_EQ(a->PixelFormat(), ie8g);
    EXPECT_EQ(a->Width(), 4);
    EXPECT_EQ(a->Height(), 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(a->Pixels_ie8(x, y), 128);
    // Heap blocks are zero-filled, so a -1 fill still gives defined pixels.
    EXPECT_TRUE(b.IsAllBlack());
}

TEST(TIEBitmapTest, RepeatedAllocateWithSameArgumentsKeepsPixelsAndOnlyNotifies)
{
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(4, 3, ie8g));
    b.SetPixels_ie8(2, 1, 77);
    const std::uint8_t* mem = b.Memory();
    int changes = 0;
    // The handler is attached only after the first Allocate and the pixel write, so the counter
    // sees nothing but the repeated call. That call still notifies once, although the block
    // address and pixel 77 show that it changed nothing.
    b.OnChanged = [&](TIEBitmap* sender) {
        EXPECT_EQ(sender, &b);
        ++changes;
    };
    EXPECT_TRUE(b.Allocate(4, 3, ie8g));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(b.Memory(), mem);
    EXPECT_EQ(b.Pixels_ie8(2, 1), 77);
}

TEST(TIEBitmapTest, AllocateReallocatesWhenAnythingButTheNoOpArgumentsIsGiven)
{
    // Each case starts from a 4x3 ie8g image with one pixel set to 77 and a
    // non-opaque alpha channel. A reallocation always drops the alpha channel;
    // with fill value -1 its pixels are undefined and not looked at.
    struct Case {
        const char* name;
        std::function<bool(TIEBitmap&)> call;
        int expectPixel; // value of pixel (2, 1) after the call, -1 when undefined
        int expectAlpha; // alpha of (2, 1), or -1 for no alpha channel
    };
    const Case cases[] = {
        {"same arguments", [](TIEBitmap& b) { return b.Allocate(4, 3, ie8g); }, 77, 10},
        {"fill value", [](TIEBitmap& b) { return b.Allocate(4, 3, ie8g, 5); }, 5, -1},
        {"alpha", [](TIEBitmap& b) { return b.Allocate(4, 3, ie8g, -1, 200); }, -1, 200},
        {"size", [](TIEBitmap& b) { return b.Allocate(4, 4, ie8g); }, -1, -1},
        {"format", [](TIEBitmap& b) { return b.Allocate(4, 3, ie8p); }, -1, -1},
        {"forced", [](TIEBitmap& b) { b.SetFullReallocate(true); return b.Allocate(4, 3, ie8g); }, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sized constructor leaves FullReallocate false. Without that, the "same arguments"
        // row could not reach the path that keeps the pixels, and every row would reallocate.
        TIEBitmap b(4, 3, ie8g);
        b.SetPixels_ie8(2, 1, 77);
        b.AlphaChannel()->Fill(10);
        EXPECT_TRUE(c.call(b));
        // The flag works for one call only: the "forced" row raises it, and the reallocation it
        // causes lowers it again. In the other rows it was down already and must stay so.
        EXPECT_FALSE(b.FullReallocate());
        if (c.expectPixel >= 0) {
            EXPECT_EQ(b.Pixels_ie8(2, 1), c.expectPixel);
        }
        if (c.expectAlpha < 0) {
            EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
        } else {
            // Two rows expect a channel, for different reasons. With the same arguments the old
            // one survives with its 10; with an alpha argument of 200 the old one is dropped and a
            // new one holds 200.
            ASSERT_NE(b.AlphaChannelOpt(), nullptr);
            EXPECT_EQ(b.AlphaChannelOpt()->Pixels_ie8(2, 1), c.expectAlpha);
        }
    }
}

TEST(TIEBitmapTest, FirstAllocateAfterConstructionAlwaysAllocates)
{
    TIEBitmap b;
    EXPECT_TRUE(b.FullReallocate());
    ASSERT_TRUE(b.Allocate(2, 2, ie8p));
    EXPECT_FALSE(b.FullReallocate());
    // Allocating ie8p also creates its palette, with all 256 entries black, and that is the state
    // IsPaletteNull reports as true.
    EXPECT_EQ(b.PaletteLength(), 256);
    EXPECT_TRUE(b.IsPaletteNull());
}

TEST(TIEBitmapTest, AllocateOfAnUnusableSizeFailsWithAnEmptyBuffer)
{
    struct Case {
        int w, h;
        TIEPixelFormat pf;
    };
    // The last three overflow 64 bits or exceed any memory this machine has;
    // none may throw or touch memory.
    const Case cases[] = {
        {0, 10, ie24RGB},
        {10, 0, ie24RGB},
        {-1, 5, ie8g},
        {5, 5, ieNull},
        {INT32_MAX, INT32_MAX, ie48RGB},
        {INT32_MAX, INT32_MAX, ie1g},
        {200000, 200000, ie24RGB},
    };
    ScopedStorageSettings settings;
    ScopedStorageSettings::NoDisk();
    // INT32_MAX squared is about 4.6e18 pixels. At 48 bits each that is about 2.8e19 bytes, more
    // than 64 bits can count; at 1 bit each it is about 5.8e17 bytes, which can be counted but not
    // allocated. 200000 x 200000 at 3 bytes is 1.2e11 bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " " << FormatName(c.pf));
        // Starting from a valid image with an alpha channel proves that a failed Allocate gives up
        // both, instead of leaving the old picture behind a false result.
        TIEBitmap b(3, 3, ie24RGB, 0, 100);
        int changes = 0;
        b.OnChanged = [&](TIEBitmap*) { ++changes; };
        // Preset to the wrong answer, so that a call which leaves by an exception and never
        // assigns the result cannot pass the next check.
        bool ok = true;
        EXPECT_NO_THROW(ok = b.Allocate(c.w, c.h, c.pf));
        EXPECT_FALSE(ok);
        EXPECT_EQ(b.Width(), 0);
        EXPECT_EQ(b.Height(), 0);
        EXPECT_TRUE(b.IsEmpty());
        // The requested format is recorded even though nothing was allocated, so PixelFormat alone
        // does not tell whether a buffer holds an image; IsEmpty does.
        EXPECT_EQ(b.PixelFormat(), c.pf);
        EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
        // A failed call notifies exactly once as well, since the previous image has gone.
        EXPECT_EQ(changes, 1);
    }
}

TEST(TIEBitmapTest, UnobtainableSizesThroughConstructorAndSettersLeaveAnEmptyBuffer)
{
    ScopedStorageSettings settings;
    ScopedStorageSettings::NoDisk();
    TIEBitmap* made = nullptr;
    // The pointer is declared outside because EXPECT_NO_THROW wraps the statement in a block of
    // its own. A constructor has no result to return, so callers must look at the size or IsEmpty
    // to learn that the allocation failed.
    EXPECT_NO_THROW(made = new TIEBitmap(200000, 200000, ie24RGB));
    std::unique_ptr<TIEBitmap> owner(made);
    EXPECT_EQ(made->Width(), 0);
    EXPECT_EQ(made->Height(), 0);

    TIEBitmap b(4, 10, ie48RGB, 0, 50);
    // At 10 rows of 6-byte pixels this width asks for about 1.3e11 bytes. The setter does not fall
    // back to the old image when that fails: the picture is lost and the height, which nobody
    // changed, drops to 0 too.
    EXPECT_NO_THROW(b.SetWidth(INT32_MAX));
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_TRUE(b.IsEmpty());
}

TEST(TIEBitmapTest, FreeImageAndClear)
{
    TIEBitmap b(4, 3, ie8p, 0, 100);
    // The argument decides over the alpha buffer only: false keeps it, true deletes it. In both
    // cases the pixels and the palette go. PixelFormat still says ie8p afterwards while BitCount
    // is 0, so the bit count must not be derived from the format of an empty buffer.
    b.FreeImage(false);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.RowLen(), 0);
    EXPECT_EQ(b.BitCount(), 0);
    EXPECT_EQ(b.PaletteLength(), 0);
    EXPECT_EQ(b.PixelFormat(), ie8p);
    EXPECT_NE(b.AlphaChannelOpt(), nullptr);
    b.FreeImage(true);
    EXPECT_EQ(b.AlphaChannelOpt(), nullptr);

    TIEBitmap c(4, 3, ie24RGB);
    int changes = 0;
    c.OnChanged = [&](TIEBitmap*) { ++changes; };
    c.Clear();
    EXPECT_EQ(c.Width(), 0);
    EXPECT_EQ(c.Height(), 0);
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(changes, 1);
}

TEST(TIEBitmapTest, CreateAsAlphaChannelIsAnOpaqueGreyBuffer)
{
    // The requested location is deliberately one that an alpha buffer does not take: the result
    // must report some other location than ieTBitmap.
    auto a = TIEBitmap::CreateAsAlphaChannel(3, 2, ieTBitmap);
    EXPECT_TRUE(a->IsAlpha());
    EXPECT_EQ(a->PixelFormat(), ie8g);
    EXPECT_NE(a->Location(), ieTBitmap);
    EXPECT_TRUE(a->Full());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(a->Pixels_ie8(x, y), 255);
    // On an alpha buffer this accessor returns null instead of creating a channel. Otherwise each
    // alpha channel could grow an alpha channel of its own.
    EXPECT_EQ(a->AlphaChannel(), nullptr);
}

// ---------------------------------------------------------------- pixel access

TEST(TIEBitmapTest, TypedAccessorsUseTheDocumentedByteLayout)
{
    // The formats differ in channel order. ie24RGB and ie32RGB are stored blue first, ie48RGB red
    // first, and its words, like those of ie16g, low byte first. In ie1g the leftmost pixel is the
    // top bit, so pixel 1 is 0x40. ieCMYK holds 255 for no ink, as (255, 128, 0, 255) reading back
    // as RGB (255, 128, 0) shows.
    struct Case {
        TIEPixelFormat pf;
        std::function<void(TIEBitmap&)> write; // writes pixel (1, 0)
        std::vector<std::uint8_t> bytes;       // row 0 from byte 0
        // The generic read narrows each format to 8 bits by cutting, not rounding: 0x12FF gives
        // 0x12, and 0.999 * 255 = 254.7 gives 254.
        TRGB generic;                          // Pixels(1, 0)
    };
    const Case cases[] = {
        {ie1g, [](TIEBitmap& b) { b.SetPixels_ie1g(1, 0, true); }, {0x40}, Grey(255)},
        {ie8g, [](TIEBitmap& b) { b.SetPixels_ie8(1, 0, 200); }, {0, 200}, Grey(200)},
        {ie16g, [](TIEBitmap& b) { b.SetPixels_ie16g(1, 0, 0x12FF); }, {0, 0, 0xFF, 0x12}, Grey(0x12)},
        {ie24RGB, [](TIEBitmap& b) { b.SetPixels_ie24RGB(1, 0, CreateRGB(3, 2, 1)); },
         {0, 0, 0, 1, 2, 3}, CreateRGB(3, 2, 1)},
        {ie32RGB, [](TIEBitmap& b) { b.SetPixels_ie32RGB(1, 0, TRGBA{1, 2, 3, 4}); },
         {0, 0, 0, 0, 1, 2, 3, 4}, CreateRGB(3, 2, 1)},
        {ie32f, [](TIEBitmap& b) { b.SetPixels_ie32f(1, 0, 0.999f); }, {}, Grey(254)},
        {ieCMYK, [](TIEBitmap& b) { b.SetPixels_ieCMYK(1, 0, TCMYK{255, 128, 0, 255}); },
         {0, 0, 0, 0, 255, 128, 0, 255}, CreateRGB(255, 128, 0)},
        {ie48RGB, [](TIEBitmap& b) { b.SetPixels_ie48RGB(1, 0, TRGB48{0xFFFF, 0, 0}); },
         {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}, CreateRGB(255, 0, 0)},
        {ie48RGB, [](TIEBitmap& b) { b.SetPixels_ie48RGB(1, 0, TRGB48{0x1234, 0xABCD, 0x00FF}); },
         {0, 0, 0, 0, 0, 0, 0x34, 0x12, 0xCD, 0xAB, 0xFF, 0x00}, CreateRGB(0x12, 0xAB, 0x00)},
        {ieCIELab, [](TIEBitmap& b) { b.SetPixels_ieCIELab(1, 0, TCIELab{135, 80, 67}); },
         {0, 0, 0, 135, 80, 67}, IECIELab2RGB(TCIELab{135, 80, 67})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FormatName(c.pf));
        TIEBitmap b(3, 2, c.pf);
        c.write(b);
        const std::uint8_t* row = b.Scanline(0);
        // The ie32f row lists no bytes, so this loop does nothing for it and only the generic read
        // below checks the value.
        for (std::size_t i = 0; i < c.bytes.size(); ++i)
            EXPECT_EQ(row[i], c.bytes[i]) << "byte " << i;
        EXPECT_EQ(Str(b.Pixels(1, 0)), Str(c.generic));
        // The neighbours and the other row are untouched.
        EXPECT_EQ(b.Pixels(0, 0), c.pf == ieCMYK ? IECMYK2RGB(TCMYK{0, 0, 0, 0})
                                  : c.pf == ieCIELab ? IECIELab2RGB(TCIELab{0, 0, 0})
                                                     : Grey(0));
        EXPECT_EQ(b.Pixels(1, 1), b.Pixels(0, 0));
    }
}

TEST(TIEBitmapTest, TypedAccessorsRoundTrip)
{
    TIEBitmap g1(10, 2, ie1g);
    g1.SetPixels_ie1g(9, 1, true);
    EXPECT_TRUE(g1.Pixels_ie1g(9, 1));
    EXPECT_FALSE(g1.Pixels_ie1g(8, 1));
    // Pixel 9 lies in byte 9 / 8 = 1 at bit position 9 % 8 = 1 counted from the top, hence the
    // mask 0x80 >> 1 = 0x40.
    EXPECT_EQ(g1.Scanline(1)[1], 0x40);

    TIEBitmap f(2, 2, ie32f);
    f.SetPixels_ie32f(1, 1, 0.25f);
    EXPECT_FLOAT_EQ(f.Pixels_ie32f(1, 1), 0.25f);

    TIEBitmap w(2, 2, ie48RGB);
    // The pointer accessors must hit the byte offset of the pixel within its row: 6 bytes per
    // pixel for ie48RGB, 3 for ie24RGB, 4 for ie32RGB. They point into the image itself, so the
    // write through one of them below is seen by the next ordinary read.
    EXPECT_EQ(static_cast<void*>(w.PPixels_ie48RGB(1, 1)), static_cast<void*>(w.Scanline(1) + 6));
    TIEBitmap c(2, 2, ie24RGB);
    EXPECT_EQ(static_cast<void*>(c.PPixels_ie24RGB(1, 0)), static_cast<void*>(c.Scanline(0) + 3));
    c.PPixels_ie24RGB(1, 0)->r = 9;
    EXPECT_EQ(c.Pixels_ie24RGB(1, 0).r, 9);
    TIEBitmap q(2, 2, ie32RGB);
    EXPECT_EQ(static_cast<void*>(q.PPixels_ie32RGB(1, 1)), static_cast<void*>(q.Scanline(1) + 4));
}

TEST(TIEBitmapTest, GenericReadOfPaletteAndNull)
{
    TIEBitmap p(2, 1, ie8p);
    p.SetPalette(7, CreateRGB(1, 2, 3));
    // An ie8p pixel holds an index. The generic read looks it up in the palette, so index 7
    // returns the entry set above and the untouched pixel returns entry 0, which is still black.
    p.SetPixels_ie8(1, 0, 7);
    EXPECT_EQ(p.Pixels(1, 0), CreateRGB(1, 2, 3));
    EXPECT_EQ(p.Pixels(0, 0), CreateRGB(0, 0, 0));

    TIEBitmap n;
    // A buffer with no image answers black instead of reaching for a row that does not exist.
    EXPECT_EQ(n.Pixels(0, 0), CreateRGB(0, 0, 0));
}

TEST(TIEBitmapTest, GenericWriteConvertsToEveryFormat)
{
    // (100, 150, 200) has grey level (2100 + 10650 + 1600) div 100 = 143.
    const TRGB colour = CreateRGB(100, 150, 200);
    struct Case {
        TIEPixelFormat pf;
        TRGB in;
        // For ie1g any nonzero channel sets the bit, even blue 1, whose grey level would be 8 div
        // 100 = 0. Eight-bit values spread over 16 bits by a factor of 257, so 255 becomes 65535.
        // For ieCMYK the largest channel goes into the last byte and the others are scaled by it:
        // 50 * 255 / 100 = 127 and 25 * 255 / 100 = 63.
        std::function<void(const TIEBitmap&)> check; // looks at pixel (1, 1)
    };
    const Case cases[] = {
        {ie1g, CreateRGB(10, 0, 0), [](const TIEBitmap& b) { EXPECT_TRUE(b.Pixels_ie1g(1, 1)); }},
        {ie1g, CreateRGB(0, 0, 1), [](const TIEBitmap& b) { EXPECT_TRUE(b.Pixels_ie1g(1, 1)); }},
        {ie8g, colour, [](const TIEBitmap& b) { EXPECT_EQ(b.Pixels_ie8(1, 1), 143); }},
        {ie16g, colour, [](const TIEBitmap& b) { EXPECT_EQ(b.Pixels_ie16g(1, 1), 143 * 257); }},
        {ie32f, colour, [](const TIEBitmap& b) { EXPECT_FLOAT_EQ(b.Pixels_ie32f(1, 1), 143.0f / 255.0f); }},
        {ie24RGB, colour, [&](const TIEBitmap& b) { EXPECT_EQ(b.Pixels_ie24RGB(1, 1), colour); }},
        {ie32RGB, colour,
         [](const TIEBitmap& b) { EXPECT_EQ(b.Pixels_ie32RGB(1, 1), (TRGBA{200, 150, 100, 255})); }},
        {ieCMYK, CreateRGB(100, 50, 25),
         [](const TIEBitmap& b) { EXPECT_EQ(b.Pixels_ieCMYK(1, 1), (TCMYK{255, 127, 63, 100})); }},
        {ieCIELab, CreateRGB(0, 0, 255),
         [](const TIEBitmap& b) { EXPECT_EQ(b.Pixels_ieCIELab(1, 1), (TCIELab{82, 79, -107})); }},
        {ie48RGB, colour, [](const TIEBitmap& b) {
             EXPECT_EQ(b.Pixels_ie48RGB(1, 1), (TRGB48{100 * 257, 150 * 257, 200 * 257}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FormatName(c.pf));
        TIEBitmap b(3, 2, c.pf);
        // A stale fourth byte must not survive an ie32RGB write.
        if (c.pf == ie32RGB)
            b.SetPixels_ie32RGB(1, 1, TRGBA{0, 0, 0, 7});
        b.SetPixels(1, 1, c.in);
        c.check(b);
        EXPECT_EQ(b.Pixels(0, 1), b.Pixels(2, 1)) << "neighbours changed";
    }
}

TEST(TIEBitmapTest, GenericWriteOfBlackClears1BitPixel)
{
    TIEBitmap b(3, 1, ie1g, 1);
    // Fill value 1 has set every bit of the row, so the write must mask out a single bit of a
    // shared byte and leave pixels 0 and 2 standing.
    b.SetPixels(1, 0, CreateRGB(0, 0, 0));
    EXPECT_FALSE(b.Pixels_ie1g(1, 0));
    EXPECT_TRUE(b.Pixels_ie1g(0, 0));
    EXPECT_TRUE(b.Pixels_ie1g(2, 0));
}

TEST(TIEBitmapTest, GenericWriteToPaletteImageIsIgnored)
{
    TIEBitmap b(3, 1, ie8p, 4);
    // A colour is not turned into a palette index. Callers that want to change an ie8p pixel have
    // to write the index with SetPixels_ie8.
    b.SetPixels(1, 0, CreateRGB(255, 255, 255));
    EXPECT_EQ(b.Pixels_ie8(1, 0), 4);
}

TEST(TIEBitmapTest, WritesBelowTheMaximumClearFull)
{
    // Full records that every pixel is at its maximum. The fill in the loop raises it, a write of
    // the maximum must leave it up, and a lower write must take it down at once. For ieCMYK and
    // ieCIELab the expected behaviour differs: a pixel write leaves the flag as the fill set it.
    struct Case {
        TIEPixelFormat pf;
        double maxFill;
        std::function<void(TIEBitmap&)> writeMax, writeLess;
        bool lessClears;
    };
    const Case cases[] = {
        {ie1g, 1, [](TIEBitmap& b) { b.SetPixels_ie1g(0, 0, true); },
         [](TIEBitmap& b) { b.SetPixels_ie1g(0, 0, false); }, true},
        {ie8g, 255, [](TIEBitmap& b) { b.SetPixels_ie8(0, 0, 255); },
         [](TIEBitmap& b) { b.SetPixels_ie8(0, 0, 254); }, true},
        {ie16g, 65535, [](TIEBitmap& b) { b.SetPixels_ie16g(0, 0, 65535); },
         [](TIEBitmap& b) { b.SetPixels_ie16g(0, 0, 65534); }, true},
        {ie24RGB, clWhite, [](TIEBitmap& b) { b.SetPixels_ie24RGB(0, 0, CreateRGB(255, 255, 255)); },
         [](TIEBitmap& b) { b.SetPixels_ie24RGB(0, 0, CreateRGB(255, 254, 255)); }, true},
        // The fourth byte does not count.
        {ie32RGB, clWhite, [](TIEBitmap& b) { b.SetPixels_ie32RGB(0, 0, TRGBA{255, 255, 255, 0}); },
         [](TIEBitmap& b) { b.SetPixels_ie32RGB(0, 0, TRGBA{255, 255, 254, 255}); }, true},
        {ie32f, 1.0, [](TIEBitmap& b) { b.SetPixels_ie32f(0, 0, 1.5f); },
         [](TIEBitmap& b) { b.SetPixels_ie32f(0, 0, 0.99f); }, true},
        {ie48RGB, clWhite, [](TIEBitmap& b) { b.SetPixels_ie48RGB(0, 0, TRGB48{65535, 65535, 65535}); },
         [](TIEBitmap& b) { b.SetPixels_ie48RGB(0, 0, TRGB48{65535, 65534, 65535}); }, true},
        {ieCMYK, clWhite, [](TIEBitmap& b) { b.SetPixels_ieCMYK(0, 0, TCMYK{255, 255, 255, 255}); },
         [](TIEBitmap& b) { b.SetPixels_ieCMYK(0, 0, TCMYK{0, 0, 0, 0}); }, false},
        {ieCIELab, clWhite, [](TIEBitmap& b) { b.SetPixels_ieCIELab(0, 0, TCIELab{255, 0, 0}); },
         [](TIEBitmap& b) { b.SetPixels_ieCIELab(0, 0, TCIELab{0, 0, 0}); }, false},
        {ie8g, 255, [](TIEBitmap& b) { b.SetPixels(0, 0, CreateRGB(255, 255, 255)); },
         [](TIEBitmap& b) { b.SetPixels(0, 0, CreateRGB(0, 0, 0)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FormatName(c.pf));
        TIEBitmap b(2, 2, c.pf);
        b.Fill(c.maxFill);
        ASSERT_TRUE(b.Full());
        c.writeMax(b);
        EXPECT_TRUE(b.Full());
        c.writeLess(b);
        EXPECT_EQ(b.Full(), !c.lessClears);
    }
}

// ---------------------------------------------------------------- fill

TEST(TIEBitmapTest, FillWritesTheValueInTheFormat)
{
    // Copies the in-memory bytes of a value, so the expected pixels for float and TCIELab follow
    // the layout of the machine and of the struct, not a hand-written byte list.
    auto bytesOf = [](auto v) {
        std::vector<std::uint8_t> out(sizeof v);
        std::memcpy(out.data(), &v, sizeof v);
        return out;
    };
    struct Case {
        TIEPixelFormat pf;
        double value;
        std::vector<std::uint8_t> pixel;
        bool full;
        // True for the 8-bit formats, where the whole stored row takes the value. For the other
        // formats the test says nothing about the padding, so code must not rely on its content
        // after a fill.
        bool padded; // the bytes after the last pixel are written too
    };
    const Case cases[] = {
        {ie8g, 7, {7}, false, true},
        {ie8g, 255, {255}, true, true},
        {ie8g, 255.7, {255}, true, true},
        {ie8p, 9, {9}, false, true},
        {ie16g, 0x1234, {0x34, 0x12}, false, false},
        {ie16g, 65535, {0xFF, 0xFF}, true, false},
        {ie32f, 0.25, bytesOf(0.25f), false, false},
        {ie32f, 1.0, bytesOf(1.0f), true, false},
        {ie24RGB, clRed, {0, 0, 255}, false, false},
        {ie24RGB, clWhite, {255, 255, 255}, true, false},
        {ie24RGB, clBtnFace, {240, 240, 240}, false, false},
        {ie32RGB, clBlue, {255, 0, 0, 255}, false, false},
        {ieCMYK, clRed, {255, 0, 0, 255}, false, false},
        {ieCMYK, clWhite, {255, 255, 255, 255}, true, false},
        {ie48RGB, clRed, {0xFF, 0xFF, 0, 0, 0, 0}, false, false},
        {ie48RGB, clWhite, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, false},
        {ieCIELab, clWhite, bytesOf(IERGB2CIELab(CreateRGB(255, 255, 255))), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << FormatName(c.pf) << " " << c.value);
        TIEBitmap b(3, 2, c.pf);
        // Smearing every row with 0xAA first makes a byte that the fill skips stand out, padding
        // included. It is done through Scanline and before the handler is attached, so the count
        // below belongs to Fill alone.
        for (int y = 0; y < 2; ++y)
            std::memset(b.Scanline(y), 0xAA, std::size_t(b.RowLen()));
        int changes = 0;
        b.OnChanged = [&](TIEBitmap*) { ++changes; };
        // Fractions are cut off before the comparison with the maximum: 255.7 is stored as 255 and
        // counts as full. A colour value lands in the byte order of the format, so clRed becomes
        // 0, 0, 255 in ie24RGB.
        b.Fill(c.value);
        EXPECT_EQ(b.Full(), c.full);
        EXPECT_EQ(changes, 1);
        for (int y = 0; y < 2; ++y) {
            std::vector<std::uint8_t> row = RowBytes(b, y);
            for (int x = 0; x < 3; ++x)
                for (std::size_t i = 0; i < c.pixel.size(); ++i)
                    ASSERT_EQ(row[x * c.pixel.size() + i], c.pixel[i]) << "x=" << x << " y=" << y;
            if (c.padded) {
                for (std::size_t i = 3 * c.pixel.size(); i < row.size(); ++i)
                    EXPECT_EQ(row[i], c.pixel[0]) << "padding byte " << i;
            }
        }
    }
}

TEST(TIEBitmapTest, Fill1BitSetsOrClearsWholeRows)
{
    struct Case {
        double value;
        std::uint8_t byte;
        bool full;
    };
    // The value is cut to a whole number and then tested against zero: 0.5 becomes 0 and clears, 3
    // sets the bits just as 1 does. The 3 pixels need only 3 bits, but all 4 bytes of the aligned
    // row are expected to change.
    const Case cases[] = {{3, 0xFF, true}, {1, 0xFF, true}, {0, 0x00, false}, {0.5, 0x00, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TIEBitmap b(3, 2, ie1g);
        for (int y = 0; y < 2; ++y)
            std::memset(b.Scanline(y), 0x5A, std::size_t(b.RowLen()));
        b.Fill(c.value);
        EXPECT_EQ(b.Full(), c.full);
        for (int y = 0; y < 2; ++y)
            EXPECT_EQ(RowBytes(b, y), std::vector<std::uint8_t>(4, c.byte));
    }
}

TEST(TIEBitmapTest, FillWithTRGBAKeepsTheAlphaByte)
{
    TIEBitmap b(2, 2, ie32RGB);
    // TRGBA lists blue, green, red and alpha in that order. This overload keeps the given alpha of
    // 4, whereas a fill with a plain colour puts 255 into the fourth byte. In ie24RGB the alpha is
    // simply dropped.
    b.Fill(TRGBA{1, 2, 3, 4});
    EXPECT_EQ(b.Pixels_ie32RGB(1, 1), (TRGBA{1, 2, 3, 4}));
    TIEBitmap c(2, 2, ie24RGB);
    c.Fill(TRGBA{1, 2, 3, 4});
    EXPECT_EQ(c.Pixels_ie24RGB(0, 1), CreateRGB(3, 2, 1));
}

TEST(TIEBitmapTest, FillRectIsClippedToTheImage)
{
    struct Case {
        TIEPixelFormat pf;
        int x1, y1, x2, y2;
        // Both corners belong to the rectangle, so 1,1 - 2,1 fills two pixels. In the 5x3 image
        // the clip limits are x = 4 and y = 2, which turns 4,-3 - 8,0 into the single pixel 4,0.
        // Corners in reverse order, as in 3,0 - 1,2, are not swapped and fill nothing.
        int fx1, fy1, fx2, fy2; // expected filled area, inclusive; fx1 > fx2 when none
    };
    const Case cases[] = {
        {ie8g, 1, 1, 2, 1, 1, 1, 2, 1},
        {ie8g, -2, -1, 1, 1, 0, 0, 1, 1},
        {ie8g, 2, 1, 100, 100, 2, 1, 4, 2},
        {ie8g, -50, -50, 50, 50, 0, 0, 4, 2},
        {ie8g, 10, 10, 20, 20, 1, 1, 0, 0},
        {ie8g, 3, 0, 1, 2, 1, 1, 0, 0},
        {ie1g, 1, 0, 3, 1, 1, 0, 3, 1},
        {ie24RGB, -1, 2, 2, 9, 0, 2, 2, 2},
        {ie48RGB, 4, -3, 8, 0, 4, 0, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << FormatName(c.pf) << " " << c.x1 << "," << c.y1 << " - " << c.x2
                                          << "," << c.y2);
        TIEBitmap b(5, 3, c.pf);
        b.FillRect(c.x1, c.y1, c.x2, c.y2, 255);
        // The value 255 is read by format: maximum grey in ie8g, a set bit in ie1g, and in the RGB
        // formats a colour whose low byte is red.
        TRGB on = c.pf == ie1g || c.pf == ie8g ? Grey(255) : CreateRGB(255, 0, 0);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 5; ++x) {
                bool inside = x >= c.fx1 && x <= c.fx2 && y >= c.fy1 && y <= c.fy2;
                EXPECT_EQ(Str(b.Pixels(x, y)), Str(inside ? on : Grey(0))) << "x=" << x << " y=" << y;
            }
            // Nothing is written past the last pixel of a row.
            std::vector<std::uint8_t> row = RowBytes(b, y);
            // Works because a fresh block starts zero-filled, so any nonzero byte here was written
            // by FillRect. The check covers whole bytes only; the unused bits in the last pixel
            // byte of an ie1g row are not looked at.
            for (std::size_t i = PixelByteCount(b); i < row.size(); ++i)
                EXPECT_EQ(row[i], 0) << "padding byte " << i;
        }
    }
}

TEST(TIEBitmapTest, FillRectBelowTheMaximumClearsFull)
{
    TIEBitmap b(4, 4, ie8g, 255);
    ASSERT_TRUE(b.Full());
    // Only one corner is filled, but with the maximum, so the rest of the image stays full and so
    // does the flag. The lower value afterwards must clear it although 12 of the 16 pixels are
    // still 255.
    b.FillRect(0, 0, 1, 1, 255);
    EXPECT_TRUE(b.Full());
    b.FillRect(0, 0, 1, 1, 3);
    EXPECT_FALSE(b.Full());
}

// ---------------------------------------------------------------- origin

TEST(TIEBitmapTest, OriginChangeReversesStorageButNotTheImage)
{
    // The heights cover the special cases of reversing rows in place: a single row has no partner,
    // 3 has a middle row that stays where it is, and 4 consists of pairs only.
    for (int height : {1, 3, 4}) {
        SCOPED_TRACE(height);
        TIEBitmap b(3, height, ie24RGB);
        Pattern(b);
        TIEBitmap* alpha = b.AlphaChannel();
        Pattern(*alpha, 100);
        std::vector<TRGB> pixels = AllPixels(b);
        std::vector<TRGB> alphas = AllPixels(*alpha);
        std::vector<std::uint8_t> top = RowBytes(b, 0);
        ASSERT_EQ(b.Scanline(height - 1), b.Memory());

        int changes = 0;
        b.OnChanged = [&](TIEBitmap*) { ++changes; };
        // The alpha channel must be reversed together with the image, because both are read row by
        // row side by side. The owner still reports a single change for the two buffers.
        b.SetOrigin(ieboTOPLEFT);
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(b.Origin(), ieboTOPLEFT);
        EXPECT_EQ(alpha->Origin(), ieboTOPLEFT);
        EXPECT_EQ(AllPixels(b), pixels);
        EXPECT_EQ(AllPixels(*alpha), alphas);
        // The top row now comes first in the block.
        EXPECT_EQ(b.Scanline(0), b.Memory());
        EXPECT_EQ(std::vector<std::uint8_t>(b.Memory(), b.Memory() + b.RowLen()), top);
        EXPECT_EQ(alpha->Scanline(0), alpha->Memory());

        b.SetOrigin(ieboBOTTOMLEFT);
        EXPECT_EQ(AllPixels(b), pixels);
        EXPECT_EQ(AllPixels(*alpha), alphas);
        EXPECT_EQ(b.Scanline(height - 1), b.Memory());
    }
}

TEST(TIEBitmapTest, AlphaChannelCreatedLaterTakesTheImageOrigin)
{
    TIEBitmap b(2, 3, ie8g);
    b.SetOrigin(ieboTOPLEFT);
    TIEBitmap* a = b.AlphaChannel();
    EXPECT_EQ(a->Origin(), ieboTOPLEFT);
    a->SetPixels_ie8(1, 0, 9);
    // Index 1 is pixel (1, 0) only when the top row comes first. With 4-byte rows and the bottom
    // row first, the same pixel would be at 2 * 4 + 1 = 9.
    EXPECT_EQ(a->Memory()[1], 9);
}

// ---------------------------------------------------------------- width / height setters

TEST(TIEBitmapTest, SizeSettersKeepTheTopLeftOverlapAndResizeAlpha)
{
    struct Case {
        TIEPixelFormat pf;
        int w, h;
        TIEBitmapOrigin origin = ieboBOTTOMLEFT;
    };
    const Case cases[] = {{ie24RGB, 2, 3}, {ie24RGB, 6, 3}, {ie24RGB, 4, 1}, {ie24RGB, 4, 5},
                          {ie24RGB, 2, 5}, {ie1g, 3, 2},    {ie1g, 13, 3},   {ie48RGB, 1, 1},
                          {ie8g, 9, 2},    {ie8g, 2, 5, ieboTOPLEFT},        {ie24RGB, 6, 1, ieboTOPLEFT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << FormatName(c.pf) << " origin " << int(c.origin) << " 4x3 -> " << c.w
                                          << "x" << c.h);
        TIEBitmap b(4, 3, c.pf);
        b.SetOrigin(c.origin);
        Pattern(b);
        TIEBitmap* alpha = b.AlphaChannel();
        Pattern(*alpha, 50);
        // The copy brings the alpha channel along, so it serves as the reference for both buffers
        // once the setters have changed the original.
        TIEBitmap before(b);
        // Raised by hand so that the check below proves the setters lower it. Each case changes at
        // least one of the two sizes; a case with 4x3 would leave the flag up.
        b.SetFull(true);

        b.SetWidth(c.w);
        b.SetHeight(c.h);
        ASSERT_EQ(b.Width(), c.w);
        ASSERT_EQ(b.Height(), c.h);
        EXPECT_EQ(b.PixelFormat(), c.pf);
        EXPECT_FALSE(b.Full());
        // The same object must come back: the channel is resized in place, so a pointer taken
        // before the change still refers to the current channel afterwards.
        ASSERT_EQ(b.AlphaChannelOpt(), alpha);
        ASSERT_EQ(alpha->Width(), c.w);
        ASSERT_EQ(alpha->Height(), c.h);
        // Only the area shared by the old and the new size is compared. What the setters leave in
        // added rows and columns is not fixed here.
        for (int y = 0; y < std::min(3, c.h); ++y)
            for (int x = 0; x < std::min(4, c.w); ++x) {
                ASSERT_EQ(Str(b.Pixels(x, y)), Str(before.Pixels(x, y))) << "x=" << x << " y=" << y;
                ASSERT_EQ(alpha->Pixels_ie8(x, y), before.AlphaChannelOpt()->Pixels_ie8(x, y));
            }
    }
}

TEST(TIEBitmapTest, SizeSettersOnABufferWithoutImageOnlyStoreTheNumber)
{
    TIEBitmap b;
    int changes = 0;
    b.OnChanged = [&](TIEBitmap*) { ++changes; };
    // With no image there is nothing to reallocate, so the setter stores the number and notifies.
    // A nonzero width and height therefore do not prove that there are pixels, and Memory() may
    // still be null.
    b.SetWidth(10);
    b.SetHeight(7);
    EXPECT_EQ(b.Width(), 10);
    EXPECT_EQ(b.Height(), 7);
    EXPECT_EQ(b.Memory(), nullptr);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(changes, 2);
    b.SetWidth(10);
    EXPECT_EQ(changes, 2);
}

// ---------------------------------------------------------------- canvas resize

// Each pixel of the result must be the old pixel at (x - dx, y - dy), or the
// background where that lies outside the old image.
void ExpectPlaced(const TIEBitmap& result, const TIEBitmap& old, int dx, int dy, TRGB background)
{
    for (int y = 0; y < result.Height(); ++y)
        for (int x = 0; x < result.Width(); ++x) {
            // Working back from the result to the source visits every result pixel, so wrongly
            // filled background is caught as well as misplaced image. ASSERT_EQ returns from this
            // helper only; the calling test goes on with its next statement.
            int sx = x - dx, sy = y - dy;
            bool inside = sx >= 0 && sy >= 0 && sx < old.Width() && sy < old.Height();
            TRGB want = inside ? old.Pixels(sx, sy) : background;
            ASSERT_EQ(Str(result.Pixels(x, y)), Str(want)) << "x=" << x << " y=" << y;
        }
}

TRGB FillResult(TIEPixelFormat pf, double value)
{
    // Lets the buffer itself say how a fill value reads back in a format, instead of repeating the
    // conversion here. For 200 that is grey 200 in ie8g, a set bit and thus grey 255 in ie1g, and
    // red 200 in ie24RGB.
    TIEBitmap b(1, 1, pf);
    b.Fill(value);
    return b.Pixels(0, 0);
}

TEST(TIEBitmapTest, ResizePlacesTheOldImageByAlignment)
{
    struct Case {
        int w, h;
        TIEHAlign ha;
        TIEVAlign va;
        // Where the old top-left pixel lands in the result; a negative offset means that side is
        // cut off. Right and bottom take the whole difference, 6 - 3 = 3, and centring takes half
        // of it: (6 - 3) / 2 = 1 and (8 - 3) / 2 = 2.
        int dx, dy;
    };
    // From 3x2. Centring offsets round toward zero: (1 - 2) div 2 is 0, not -1.
    const Case cases[] = {
        {6, 5, iehLeft, ievTop, 0, 0},      {6, 5, iehCenter, ievCenter, 1, 1},
        {6, 5, iehRight, ievBottom, 3, 3},  {8, 2, iehCenter, ievTop, 2, 0},
        {1, 1, iehCenter, ievCenter, -1, 0}, {2, 1, iehRight, ievBottom, -1, -1},
        {2, 2, iehCenter, ievTop, 0, 0},    {5, 1, iehCenter, ievBottom, 1, -1},
        {1, 4, iehRight, ievCenter, -2, 1},
    };
    // The ie1g layouts matter most here, since their pixels move by amounts that are not whole
    // bytes. The layouts with the top row first check that vertical offsets are counted from the
    // top of the image and not from the start of the block.
    struct Layout {
        TIEPixelFormat pf;
        TIEBitmapOrigin origin;
    };
    const Layout layouts[] = {{ie8g, ieboBOTTOMLEFT}, {ie1g, ieboBOTTOMLEFT}, {ie24RGB, ieboBOTTOMLEFT},
                              {ie48RGB, ieboTOPLEFT}, {ie1g, ieboTOPLEFT}};
    for (const auto& [pf, origin] : layouts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << FormatName(pf) << " origin " << int(origin) << " 3x2 -> " << c.w
                                              << "x" << c.h << " align " << int(c.ha) << "," << int(c.va));
            TIEBitmap b(3, 2, pf);
            b.SetOrigin(origin);
            Pattern(b);
            TIEBitmap old(b);
            b.Resize(c.w, c.h, 200.0, 255, c.ha, c.va);
            ASSERT_EQ(b.Width(), c.w);
            ASSERT_EQ(b.Height(), c.h);
            // An opaque fill alpha adds no channel where none was before.
            EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
            ExpectPlaced(b, old, c.dx, c.dy, FillResult(pf, 200));
        }
    }
}

TEST(TIEBitmapTest, ResizeGrowingWithFillAlphaCreatesAlpha)
{
    TIEBitmap b(3, 2, ie24RGB, double(clRed));
    b.Resize(5, 4, 0.0, 100, iehCenter, ievCenter);
    TIEBitmap* a = b.AlphaChannelOpt();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->Width(), 5);
    ASSERT_EQ(a->Height(), 4);
    EXPECT_FALSE(a->Full());
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
            // Centring 3x2 in 5x4 shifts by (5 - 3) / 2 = 1 and (4 - 2) / 2 = 1, so the old pixels
            // cover columns 1 to 3 and rows 1 to 2. They had no channel and count as opaque; only
            // the added border receives the fill alpha of 100.
            bool old = x >= 1 && x <= 3 && y >= 1 && y <= 2;
            EXPECT_EQ(a->Pixels_ie8(x, y), old ? 255 : 100) << "x=" << x << " y=" << y;
        }
}

TEST(TIEBitmapTest, ResizeMovesAnExistingAlphaWithTheImage)
{
    TIEBitmap b(3, 2, ie8g);
    Pattern(b);
    Pattern(*b.AlphaChannel(), 60);
    TIEBitmap old(b);
    b.Resize(6, 5, 0.0, 50, iehRight, ievCenter);
    TIEBitmap* a = b.AlphaChannelOpt();
    ASSERT_NE(a, nullptr);
    // Image and alpha are checked with the same offsets, 6 - 3 = 3 to the right and (5 - 2) / 2 =
    // 1 down, but with different backgrounds: the fill value 0 for the pixels and the fill alpha
    // 50 for the channel.
    ExpectPlaced(b, old, 3, 1, Grey(0));
    ExpectPlaced(*a, *old.AlphaChannelOpt(), 3, 1, Grey(50));
}

TEST(TIEBitmapTest, ResizeTransparentBackgroundForcesZeroAlpha)
{
    TIEBitmap b(2, 2, ie24RGB, double(clRed));
    // The fill alpha of 255 is overruled by the fill value, as in Allocate, and a channel appears
    // that did not exist before. The old two columns stay red and opaque.
    b.Resize(4, 2, 536870911.0, 255, iehLeft, ievTop);
    ASSERT_NE(b.AlphaChannelOpt(), nullptr);
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(b.Pixels(x, 1), x < 2 ? CreateRGB(255, 0, 0) : CreateRGB(255, 255, 255));
        EXPECT_EQ(b.AlphaChannelOpt()->Pixels_ie8(x, 1), x < 2 ? 255 : 0);
    }
}

TEST(TIEBitmapTest, ResizeAlphaFullFlag)
{
    struct Case {
        const char* name;
        int w, h, fillAlpha;
        bool alphaBefore, alphaAfter, fullAfter;
    };
    const Case cases[] = {
        {"grow opaque keeps full", 5, 5, 255, true, true, true},
        {"grow translucent clears full", 5, 5, 10, true, true, false},
        {"grow opaque without alpha adds none", 5, 5, 255, false, false, false},
        {"shrink translucent adds none", 2, 2, 10, false, false, false},
        {"shrink keeps full", 2, 2, 10, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap b(3, 3, ie8g);
        // Calling AlphaChannel() is what creates the channel in this branch, so the assertion is
        // also part of the setup and must not be removed as a mere check.
        if (c.alphaBefore) {
            ASSERT_TRUE(b.AlphaChannel()->Full());
        }
        // The fill alpha counts only when the resize adds area. Going from 3x3 to 2x2 adds none,
        // so a translucent 10 neither creates a channel nor clears the flag of an opaque one.
        b.Resize(c.w, c.h, 0.0, c.fillAlpha, iehLeft, ievTop);
        ASSERT_EQ(b.AlphaChannelOpt() != nullptr, c.alphaAfter);
        if (c.alphaAfter) {
            EXPECT_EQ(b.AlphaChannelOpt()->Full(), c.fullAfter);
            EXPECT_EQ(b.AlphaChannelOpt()->Width(), c.w);
        }
    }
}

TEST(TIEBitmapTest, ResizeBySideAmounts)
{
    struct Case {
        int left, top, right, bottom;
    };
    // From 3x2; left and top amounts shift the old image, right and bottom
    // amounts only change the size.
    const Case cases[] = {
        {1, 2, 3, 0}, {-1, 0, 0, 0}, {0, 0, -1, -1}, {-1, -1, 2, 2}, {2, 0, -2, 0}, {0, 1, 0, -1},
    };
    for (TIEPixelFormat pf : {ie8g, ie1g, ie24RGB}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << FormatName(pf) << " " << c.left << "," << c.top << ","
                                              << c.right << "," << c.bottom);
            TIEBitmap b(3, 2, pf);
            Pattern(b);
            TIEBitmap old(b);
            // The amounts are changes, not sizes: -1, -1, 2, 2 makes 3 - 1 + 2 = 4 by 2 - 1 + 2 =
            // 3. With 2, 0, -2, 0 the size stays 3x2 but the picture still has to move two
            // columns, so an unchanged size is no reason to return early in this overload.
            b.Resize(c.left, c.top, c.right, c.bottom, 200.0, 255);
            ASSERT_EQ(b.Width(), 3 + c.left + c.right);
            ASSERT_EQ(b.Height(), 2 + c.top + c.bottom);
            ExpectPlaced(b, old, c.left, c.top, FillResult(pf, 200));
        }
    }
}

TEST(TIEBitmapTest, ResizeBySideAmountsRemovingTheWholeImageGivesBackground)
{
    struct Case {
        int left, top, right, bottom, w, h;
    };
    // In each row the amounts cut away the whole image first and then add new area. For -4, -4, 6,
    // 6 the result is 3 - 4 + 6 = 5 by 2 - 4 + 6 = 4, and the old pixels would lie at negative
    // positions only. The format must survive nonetheless.
    const Case cases[] = {{-3, 0, 5, 0, 5, 2}, {0, -2, 0, 1, 3, 1}, {-4, -4, 6, 6, 5, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.left << "," << c.top << "," << c.right << "," << c.bottom);
        TIEBitmap b(3, 2, ie24RGB);
        Pattern(b);
        b.Resize(c.left, c.top, c.right, c.bottom, double(clBlue), 255);
        ASSERT_EQ(b.Width(), c.w);
        ASSERT_EQ(b.Height(), c.h);
        EXPECT_EQ(b.PixelFormat(), ie24RGB);
        for (TRGB p : AllPixels(b))
            ASSERT_EQ(p, CreateRGB(0, 0, 255));
    }
}

TEST(TIEBitmapTest, ResizeBySideAmountsWithTransparentBackground)
{
    TIEBitmap b(2, 2, ie24RGB, double(clRed));
    // One column is added on the left, so the old pixels move to x = 1 and keep full opacity,
    // while the new column is white with alpha 0.
    b.Resize(1, 0, 0, 0, 536870911.0, 255);
    ASSERT_NE(b.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(b.Pixels(0, 0), CreateRGB(255, 255, 255));
    EXPECT_EQ(b.AlphaChannelOpt()->Pixels_ie8(0, 0), 0);
    EXPECT_EQ(b.Pixels(1, 0), CreateRGB(255, 0, 0));
    EXPECT_EQ(b.AlphaChannelOpt()->Pixels_ie8(1, 0), 255);
}

TEST(TIEBitmapTest, ResizeRejectsNegativeSizesAndIgnoresTheSameSize)
{
    TIEBitmap b(3, 2, ie8g);
    Pattern(b);
    std::vector<TRGB> before = AllPixels(b);
    // The failure is recorded inside the try block, after the call, so returning normally counts
    // as an error. The message is compared exactly, which makes its text part of what the tests
    // fix.
    auto expectInvalid = [](const std::function<void()>& f) {
        try {
            f();
            ADD_FAILURE() << "no exception";
        } catch (const EIEException& e) {
            EXPECT_STREQ(e.what(), "Invalid size");
        }
    };
    expectInvalid([&] { b.Resize(-1, 2, 0.0, 255, iehLeft, ievTop); });
    expectInvalid([&] { b.Resize(3, -5, 0.0, 255, iehLeft, ievTop); });
    // Neither amount is too large by itself; together they make the width 3 - 2 - 2 = -1, and it
    // is the resulting size that gets rejected.
    expectInvalid([&] { b.Resize(-2, 0, -2, 0, 0.0, 255); });

    int changes = 0;
    b.OnChanged = [&](TIEBitmap*) { ++changes; };
    // At an unchanged size this overload returns before it uses any other argument: the fill alpha
    // of 0 creates no channel and OnChanged stays silent.
    b.Resize(3, 2, 99.0, 0, iehCenter, ievCenter);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(AllPixels(b), before);
    EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
}

// ---------------------------------------------------------------- alpha channel

TEST(TIEBitmapTest, ReadingAlphaChannelCreatesAnOpaqueOne)
{
    TIEBitmap b(4, 3, ie24RGB);
    EXPECT_FALSE(b.HasAlphaChannel());
    TIEBitmap* a = b.AlphaChannel();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->IsAlpha());
    EXPECT_EQ(a->PixelFormat(), ie8g);
    EXPECT_EQ(a->Width(), 4);
    EXPECT_EQ(a->Height(), 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(a->Pixels_ie8(x, y), 255);
    EXPECT_EQ(b.AlphaChannel(), a);
    EXPECT_TRUE(b.HasAlphaChannel(false));
    // Asking with true has a side effect: it removes a channel that turns out to be opaque
    // throughout. The pointer a must not be used after this line, and the question with false has
    // to come first.
    EXPECT_FALSE(b.HasAlphaChannel(true));
    EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
}

TEST(TIEBitmapTest, ValidatingKeepsAnAlphaThatIsNotFullyOpaque)
{
    TIEBitmap b(4, 3, ie24RGB);
    // One pixel a single step below 255, in the last position, is enough to keep the channel, so
    // the check has to scan all of it.
    b.AlphaChannel()->SetPixels_ie8(3, 2, 254);
    EXPECT_TRUE(b.HasAlphaChannel(true));
    EXPECT_NE(b.AlphaChannelOpt(), nullptr);
}

TEST(TIEBitmapTest, AlphaPixelAccess)
{
    TIEBitmap b(3, 2, ie24RGB);
    EXPECT_EQ(b.Alpha(1, 1), 255); // the read creates the channel
    ASSERT_NE(b.AlphaChannelOpt(), nullptr);
    int changes = 0;
    b.OnChanged = [&](TIEBitmap*) { ++changes; };
    b.SetAlpha(1, 1, 40);
    // SetAlpha notifies, unlike the typed pixel writes, which ModifiedFlag shows to be silent.
    // Code that sets alpha in a loop fires the handler for each pixel.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(b.Alpha(1, 1), 40);
    EXPECT_EQ(b.AlphaChannelOpt()->Pixels_ie8(1, 1), 40);
    EXPECT_FALSE(b.AlphaChannelOpt()->Full());
    EXPECT_EQ(b.Alpha(0, 1), 255);

    // On an alpha buffer itself the alpha is the pixel value.
    TIEBitmap* a = b.AlphaChannelOpt();
    EXPECT_EQ(a->Alpha(1, 1), 40);
    a->SetAlpha(0, 0, 7);
    EXPECT_EQ(a->Pixels_ie8(0, 0), 7);
    EXPECT_EQ(a->AlphaChannelOpt(), nullptr);
}

TEST(TIEBitmapTest, AlphaInTheFourthByte)
{
    TIEBitmap b(3, 2, ie32RGB);
    b.SetAlphaLocation(iaRGBA);
    ASSERT_EQ(b.AlphaLocation(), iaRGBA);
    // With the location set to the fourth byte, reads and writes of alpha go straight to the
    // pixels and no separate buffer comes into being.
    b.SetAlpha(2, 1, 77);
    EXPECT_EQ(b.Pixels_ie32RGB(2, 1).a, 77);
    EXPECT_EQ(b.Alpha(2, 1), 77);
    EXPECT_EQ(b.AlphaChannelOpt(), nullptr);

    // Reading the alpha buffer moves the fourth bytes into it.
    TIEBitmap* a = b.AlphaChannel();
    // The call above was a plain read, yet it has switched the location. From here on SetAlpha and
    // Alpha work on the separate buffer and no longer on the fourth byte.
    EXPECT_EQ(b.AlphaLocation(), iaAlphaChannel);
    EXPECT_EQ(a->Pixels_ie8(2, 1), 77);
    EXPECT_EQ(a->Pixels_ie8(0, 0), 0); // fresh pixels had a zero fourth byte
}

TEST(TIEBitmapTest, SwitchingToTheFourthByteCopiesANonOpaqueAlpha)
{
    TIEBitmap b(3, 2, ie32RGB);
    b.AlphaChannel()->Fill(90);
    // The fourth bytes of the fresh image were zero, so a 90 found in them can only have come out
    // of the channel during the switch.
    b.SetAlphaLocation(iaRGBA);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(b.Pixels_ie32RGB(x, y).a, 90);

    // A format other than ie32RGB never reports the fourth-byte location.
    b.Allocate(3, 2, ie24RGB);
    EXPECT_EQ(b.AlphaLocation(), iaAlphaChannel);
}

TEST(TIEBitmapTest, ReplaceAndDetachAlphaChannel)
{
    TIEBitmap b(3, 2, ie24RGB);
    int changes = 0;
    b.OnChanged = [&](TIEBitmap*) { ++changes; };

    auto mine = std::make_unique<TIEBitmap>(3, 2, ie8g, 33);
    // Kept to show that the very object passed in is adopted and later handed back, not a copy of
    // it. Ownership lies with b between the replacement and the detaching.
    TIEBitmap* raw = mine.get();
    b.ReplaceAlphaChannel(std::move(mine));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(b.AlphaChannelOpt(), raw);
    EXPECT_TRUE(raw->IsAlpha());
    EXPECT_EQ(b.Alpha(2, 1), 33);

    std::unique_ptr<TIEBitmap> out = b.DetachAlphaChannel(false);
    EXPECT_EQ(out.get(), raw);
    EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(changes, 2);

    // With nothing to hand over, false yields null and no notification. With true, further down,
    // an opaque channel is made on the spot, given to the caller and not kept by b.
    EXPECT_EQ(b.DetachAlphaChannel(false), nullptr);
    EXPECT_EQ(changes, 2);

    std::unique_ptr<TIEBitmap> made = b.DetachAlphaChannel(true);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->Pixels_ie8(2, 1), 255);
    EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(changes, 3);
}

// Whoever reads the alpha channel row by row for the image's rows (the
// fourth-byte move, writers) must stay inside it, so every operation that
// changes the size keeps the alpha channel at the new size or removes it.
TEST(TIEBitmapTest, EveryChangeOfSizeKeepsTheAlphaChannelAtTheImageSize)
{
    // These objects are declared ahead of the table because its operations capture them by
    // reference. Some operations also make b work on the memory block or on the TBitmap, so both
    // must outlive every b created in the loop.
    TIEBitmap withAlpha(7, 5, ie24RGB, 0x123456);
    withAlpha.AlphaChannel()->Fill(40);
    TIEBitmap plain(9, 2, ie8g, 3);
    std::vector<std::uint8_t> block(20 * 4, 0x55); // 6 x 4 ie24RGB, rows of 20 bytes
    TBitmap bmp;
    bmp.SetPixelFormat(pf24bit);
    bmp.SetSize(3, 6);
    const struct {
        const char* name;
        std::function<void(TIEBitmap&)> op;
    } cases[] = {
        {"SetWidth", [](TIEBitmap& b) { b.SetWidth(9); }},
        {"SetHeight", [](TIEBitmap& b) { b.SetHeight(1); }},
        {"Resize", [](TIEBitmap& b) { b.Resize(8, 8, 0.0, 255, iehCenter, ievBottom); }},
        {"Resize by sides", [](TIEBitmap& b) { b.Resize(-1, 2, 3, -2, 0.0, 128); }},
        {"Allocate", [](TIEBitmap& b) { b.Allocate(6, 6, ie24RGB, 0, 100); }},
        {"Assign", [&](TIEBitmap& b) { b.Assign(withAlpha); }},
        {"Assign without alpha", [&](TIEBitmap& b) { b.Assign(plain); }},
        {"AssignImage", [&](TIEBitmap& b) { b.AssignImage(plain); }},
        {"AssignRect", [&](TIEBitmap& b) { b.AssignRect(withAlpha, TRect{1, 1, 4, 3}, false); }},
        {"CopyFromMemory", [&](TIEBitmap& b) { b.CopyFromMemory(block.data(), 6, 4, ie24RGB, ieboTOPLEFT, 20); }},
        {"ResampleFrom", [&](TIEBitmap& b) { b.ResampleFrom(withAlpha, 3, 11, rfFastLinear); }},
        {"FreeImage keeping the alpha buffer", [](TIEBitmap& b) { b.FreeImage(false); }},
        {"Clear", [](TIEBitmap& b) { b.Clear(); }},
        {"EncapsulateMemory", [&](TIEBitmap& b) { b.EncapsulateMemory(block.data(), 6, 4, ie24RGB, false); }},
        {"EncapsulateTBitmap", [&](TIEBitmap& b) { b.EncapsulateTBitmap(&bmp, false); }},
        {"bitmap resized from outside",
         [](TIEBitmap& b) {
             // The size is changed here through the VCL object, behind the back of the TIEBitmap.
             // Its own setters are not involved, so it has to notice the new 2x9 size at the next
             // access and bring the alpha channel into line.
             b.SetLocation(ieTBitmap);
             b.VclBitmap()->SetSize(2, 9);
         }},
        {"alpha buffer resized by the caller", [](TIEBitmap& b) { b.AlphaChannelOpt()->SetWidth(2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap b(4, 3, ie24RGB, 0x102030);
        Pattern(*b.AlphaChannel(), 60);
        c.op(b);
        // Having no channel is an accepted outcome, since an operation may remove it. If one is
        // handed out, it must match the image in both dimensions and also in being empty or not.
        if (TIEBitmap* a = b.AlphaChannelOpt()) {
            EXPECT_EQ(a->Width(), b.Width());
            EXPECT_EQ(a->Height(), b.Height());
            EXPECT_EQ(a->IsEmpty(), b.IsEmpty());
        }
        if (b.IsEmpty())
            continue;
        // Creates the channel where the operation removed it, so that the two switches below have
        // something to read in every nonempty case.
        ASSERT_EQ(b.AlphaChannel()->Width(), b.Width());
        // Both directions of the fourth-byte move read the whole channel.
        b.SetAlphaLocation(iaRGBA);
        b.SetAlphaLocation(iaAlphaChannel);
        EXPECT_EQ(b.AlphaChannelOpt()->Height(), b.Height());
    }
}

TEST(TIEBitmapTest, ReplaceAlphaChannelRefusesAnotherSize)
{
    TIEBitmap b(5, 3, ie24RGB);
    b.AlphaChannel()->Fill(10);
    TIEBitmap* current = b.AlphaChannelOpt();
    // One replacement is wrong in width only and the other in height only, so each dimension must
    // be compared. A refused call leaves the current channel untouched, which the pointer and the
    // value 10 confirm.
    EXPECT_THROW(b.ReplaceAlphaChannel(std::make_unique<TIEBitmap>(4, 3, ie8g, 0)), EIEException);
    EXPECT_THROW(b.ReplaceAlphaChannel(std::make_unique<TIEBitmap>(5, 4, ie8g, 0)), EIEException);
    EXPECT_EQ(b.AlphaChannelOpt(), current);
    EXPECT_EQ(b.Alpha(4, 2), 10);

    // What saving does with a channel of another size: resample it to the
    // image and replace it.
    TIEBitmap small(2, 2, ie8g, 99);
    auto resized = std::make_unique<TIEBitmap>();
    // A default buffer may be the target: ResampleFrom gives it the size it needs. The source
    // holds 99 everywhere, so the expected value does not depend on the filter.
    resized->ResampleFrom(small, 5, 3, rfBicubic);
    b.ReplaceAlphaChannel(std::move(resized));
    EXPECT_EQ(b.Alpha(4, 2), 99);

    // Another format of the right size becomes grey.
    b.ReplaceAlphaChannel(std::make_unique<TIEBitmap>(5, 3, ie24RGB, 0xFFFFFF));
    EXPECT_EQ(b.AlphaChannelOpt()->PixelFormat(), ie8g);
    EXPECT_EQ(b.Alpha(0, 0), 255);
    b.ReplaceAlphaChannel(nullptr);
    EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
}

TEST(TIEBitmapTest, AnAlphaBufferResizedByItsCallerIsNotHandedOutAtTheWrongSize)
{
    TIEBitmap b(6, 4, ie32RGB, 0);
    b.AlphaChannel()->Fill(70);
    // Leaves a 2x4 channel beside a 6x4 image. The value 70 is uniform, so stretching it back to
    // six columns must give 70 at the last pixel too.
    b.AlphaChannelOpt()->SetWidth(2);
    // Readers that take the channel as it is see none ...
    EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
    // ... and the owner's own accessors stretch it over the image again.
    TIEBitmap* a = b.AlphaChannel();
    EXPECT_EQ(a->Width(), 6);
    EXPECT_EQ(a->Height(), 4);
    EXPECT_EQ(b.Alpha(5, 3), 70);
}

TEST(TIEBitmapTest, SyncFullLooksOnlyAtPixelBytes)
{
    TIEBitmap a(3, 2, ie8g, 255); // rows of 4 bytes, the last one padding
    for (int y = 0; y < 2; ++y)
        a.Scanline(y)[3] = 0;
    // The flag is set to the wrong value before each SyncFull call, here and again with true
    // further down. The right answer can then only come from scanning the pixels, and the zeroed
    // padding byte at index 3 must not influence it.
    a.SetFull(false);
    EXPECT_TRUE(a.SyncFull());
    EXPECT_TRUE(a.Full());
    a.SetPixels_ie8(2, 1, 254);
    a.SetFull(true);
    EXPECT_FALSE(a.SyncFull());
    EXPECT_FALSE(a.Full());
}

// ---------------------------------------------------------------- change notification

TEST(TIEBitmapTest, ModifiedFlag)
{
    TIEBitmap b(2, 2, ie8g);
    int changes = 0;
    b.OnChanged = [&](TIEBitmap*) { ++changes; };
    b.SetModified(true);
    EXPECT_TRUE(b.Modified());
    EXPECT_TRUE(b.Modified_UpdateLayer());
    EXPECT_EQ(changes, 1);
    // Lowering the flag is silent; only raising it calls the handler.
    b.SetModified(false);
    EXPECT_FALSE(b.Modified());
    EXPECT_EQ(changes, 1);
    b.SetPixels_ie8(0, 0, 1); // plain pixel writes do not notify
    EXPECT_EQ(changes, 1);
}

// ---------------------------------------------------------------- palette

TEST(TIEBitmapTest, PaletteAccessIgnoresOutOfRangeIndexes)
{
    TIEBitmap b(2, 2, ie8p);
    ASSERT_EQ(b.PaletteLength(), 256);
    ASSERT_NE(b.PaletteBuffer(), nullptr);
    EXPECT_TRUE(b.IsPaletteNull());
    int changes = 0;
    b.OnChanged = [&](TIEBitmap*) { ++changes; };
    b.SetPalette(255, CreateRGB(1, 2, 3));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(b.Palette(255), CreateRGB(1, 2, 3));
    EXPECT_EQ(b.PaletteBuffer()[255], CreateRGB(1, 2, 3));
    EXPECT_FALSE(b.IsPaletteNull());

    b.SetPalette(256, CreateRGB(9, 9, 9));
    // Index 256 and index -1 lie just outside the table on either side. The two reads that follow
    // have no defined colour, so their results are thrown away and only the call itself is tested.
    b.SetPalette(-1, CreateRGB(9, 9, 9));
    EXPECT_EQ(b.PaletteLength(), 256);
    (void)b.Palette(256);
    (void)b.Palette(-1);
    // Checks that the refused writes did not land elsewhere, such as entry 0 for index 256. Entry
    // 255 is left out because it holds the colour set on purpose.
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(b.Palette(i), CreateRGB(0, 0, 0));

    TIEBitmap rgb(2, 2, ie24RGB);
    EXPECT_EQ(rgb.PaletteLength(), 0);
    EXPECT_EQ(rgb.PaletteBuffer(), nullptr);
    EXPECT_TRUE(rgb.IsPaletteNull());
    rgb.SetPalette(0, CreateRGB(1, 1, 1));
    EXPECT_EQ(rgb.PaletteLength(), 0);
}

TEST(TIEBitmapTest, CopyPaletteTo)
{
    TIEBitmap src(2, 2, ie8p);
    src.SetPalette(3, CreateRGB(4, 5, 6));
    src.SetPaletteUsed(16);

    TIEBitmap dst(2, 2, ie8g);
    dst.SetPaletteUsed(2);
    // The target is ie8g and still receives all 256 entries, so having a palette is not tied to
    // the format here. The count of used entries travels with the colours and replaces the 2 set
    // before.
    src.CopyPaletteTo(dst);
    EXPECT_EQ(dst.PaletteLength(), 256);
    EXPECT_EQ(dst.PaletteUsed(), 16);
    EXPECT_EQ(dst.Palette(3), CreateRGB(4, 5, 6));
    // The copy is independent.
    src.SetPalette(3, CreateRGB(0, 0, 0));
    EXPECT_EQ(dst.Palette(3), CreateRGB(4, 5, 6));

    TIEBitmap none(2, 2, ie24RGB);
    dst.SetPaletteUsed(2);
    // Copying from an image without a palette is not ignored: it empties the target's palette and
    // sets its used count to the source's 256.
    none.CopyPaletteTo(dst);
    EXPECT_EQ(dst.PaletteLength(), 0);
    EXPECT_EQ(dst.PaletteUsed(), 256);
}

// ---------------------------------------------------------------- queries

TEST(TIEBitmapTest, IsGrayScaleComparesRedAndGreenWithBlue)
{
    struct Case {
        TIEPixelFormat pf;
        int r, g, b, tolerance;
        bool grey;
    };
    const Case cases[] = {
        {ie24RGB, 10, 10, 10, 0, true},
        {ie24RGB, 10, 12, 10, 1, false},
        {ie24RGB, 10, 12, 10, 2, true},
        {ie24RGB, 13, 10, 10, 2, false},
        // |r - g| is 4 but only the differences to blue count.
        {ie24RGB, 10, 14, 12, 2, true},
        {ie32RGB, 10, 12, 10, 1, false},
        {ie32RGB, 10, 12, 10, 2, true},
        // Words that share a high byte still differ.
        {ie48RGB, 1000, 1000, 1003, 2, false},
        {ie48RGB, 1000, 1000, 1003, 3, true},
        {ie8p, 5, 9, 5, 3, false},
        {ie8p, 5, 9, 5, 4, true},
        {ieCMYK, 255, 0, 0, 0, true},
        {ieCIELab, 200, 100, 0, 0, true},
        {ie8g, 7, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << FormatName(c.pf) << " " << c.r << "," << c.g << "," << c.b
                                          << " tol " << c.tolerance);
        // Only one place per case gets the test colour, and for the pixel formats it is the last
        // pixel, so the scan must reach the end. The other pixels are zero and pass any tolerance.
        TIEBitmap b(3, 2, c.pf);
        auto byte = [](int v) { return std::uint8_t(v); };
        switch (c.pf) {
        case ie24RGB: b.SetPixels_ie24RGB(2, 1, CreateRGB(byte(c.r), byte(c.g), byte(c.b))); break;
        case ie32RGB: b.SetPixels_ie32RGB(2, 1, TRGBA{byte(c.b), byte(c.g), byte(c.r), 0}); break;
        case ie48RGB:
            b.SetPixels_ie48RGB(2, 1, TRGB48{std::uint16_t(c.r), std::uint16_t(c.g), std::uint16_t(c.b)});
            break;
        // No pixel uses index 200. The palette image is judged by its table, so an unused coloured
        // entry is enough to make it count as not grey.
        case ie8p: b.SetPalette(200, CreateRGB(byte(c.r), byte(c.g), byte(c.b))); break;
        case ieCMYK: b.SetPixels_ieCMYK(2, 1, TCMYK{byte(c.r), byte(c.g), byte(c.b), 255}); break;
        case ieCIELab: b.SetPixels_ieCIELab(2, 1, TCIELab{byte(c.r), 100, -100}); break;
        default: b.SetPixels_ie8(2, 1, byte(c.r)); break;
        }
        // Red and green may each differ from blue by up to the tolerance, the limit included. The
        // ieCMYK, ieCIELab and ie8g rows expect true whatever their values are, as the red ieCMYK
        // pixel with tolerance 0 shows.
        EXPECT_EQ(b.IsGrayScale(c.tolerance), c.grey);
    }
}

TEST(TIEBitmapTest, IsAllBlackAndIsBlankIgnoreRowPadding)
{
    for (TIEPixelFormat pf : {ie8g, ie24RGB, ie1g}) {
        SCOPED_TRACE(FormatName(pf));
        TIEBitmap b(3, 2, pf); // every format here leaves padding in a row
        ASSERT_GT(b.RowLen(), std::int64_t(PixelByteCount(b)));
        EXPECT_TRUE(b.IsAllBlack());
        EXPECT_TRUE(b.IsBlank());
        b.Scanline(1)[b.RowLen() - 1] = 0x55;
        EXPECT_TRUE(b.IsAllBlack());
        EXPECT_TRUE(b.IsBlank());
        // The value must be 0x80 because of ie1g: its single pixel byte uses only the top three
        // bits for the 3 pixels. A value such as 0x01 would touch an unused bit and change no
        // pixel.
        b.Scanline(1)[PixelByteCount(b) - 1] = 0x80;
        EXPECT_FALSE(b.IsAllBlack());
        EXPECT_FALSE(b.IsBlank());
    }

    TIEBitmap c(3, 2, ie8g, 7);
    EXPECT_FALSE(c.IsAllBlack());
    EXPECT_TRUE(c.IsBlank());
    c.SetPixels_ie8(0, 0, 8); // the first byte of the first row is the reference
    EXPECT_FALSE(c.IsBlank());
}

// ---------------------------------------------------------------- resampled copy

TEST(TIEBitmapTest, GetAtSizeReturnsItselfWhenNothingChanges)
{
    TIEBitmap b(4, 3, ie24RGB);
    EXPECT_EQ(b.GetAtSize(4, 3, ie24RGB, false, true), &b);
    // ieNull stands for the format of the source. Even with the recreate argument set to true the
    // buffer returns itself, so callers must be ready to receive the original and must not free or
    // alter the result.
    EXPECT_EQ(b.GetAtSize(4, 3, ieNull, true, true), &b);
}

TEST(TIEBitmapTest, GetAtSizeWithoutFilterTakesTheNearestPixel)
{
    TIEBitmap b(2, 1, ie8g);
    b.SetPixels_ie8(0, 0, 10);
    b.SetPixels_ie8(1, 0, 200);
    TIEBitmap* r = b.GetAtSize(4, 2, ieNull, false, false);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r, &b);
    ASSERT_EQ(r->Width(), 4);
    ASSERT_EQ(r->Height(), 2);
    EXPECT_EQ(r->PixelFormat(), ie8g);
    for (int y = 0; y < 2; ++y) {
        // Each result column takes source column x * 2 / 4, so columns 0 and 1 show the first
        // pixel and 2 and 3 the second.
        EXPECT_EQ(r->Pixels_ie8(0, y), 10);
        EXPECT_EQ(r->Pixels_ie8(1, y), 10);
        EXPECT_EQ(r->Pixels_ie8(2, y), 200);
        EXPECT_EQ(r->Pixels_ie8(3, y), 200);
    }
    // The source is untouched.
    EXPECT_EQ(b.Width(), 2);
    EXPECT_EQ(b.Pixels_ie8(1, 0), 200);
}

TEST(TIEBitmapTest, GetAtSizeLinearUpscaleInterpolatesBetweenCorners)
{
    TIEBitmap b(2, 2, ie24RGB);
    b.SetPixels_ie24RGB(0, 0, CreateRGB(0, 0, 0));
    b.SetPixels_ie24RGB(1, 0, CreateRGB(100, 0, 0));
    b.SetPixels_ie24RGB(0, 1, CreateRGB(200, 0, 0));
    b.SetPixels_ie24RGB(1, 1, CreateRGB(40, 0, 0));
    TIEBitmap* r = b.GetAtSize(4, 4, ie24RGB, false, true);
    ASSERT_NE(r, &b);
    ASSERT_EQ(r->Width(), 4);
    ASSERT_EQ(r->Height(), 4);
    bool anyBetween = false;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            int v = r->Pixels(x, y).r;
            EXPECT_GE(v, 0);
            EXPECT_LE(v, 200);
            // A value other than the four source values can only come from mixing them, which
            // tells interpolation from nearest-pixel copying. The bounds above also exclude
            // overshoot beyond the smallest and largest source value.
            if (v != 0 && v != 100 && v != 200 && v != 40)
                anyBetween = true;
        }
    EXPECT_TRUE(anyBetween);
    // Along the top edge the red channel climbs from the left corner to the right one.
    for (int x = 1; x < 4; ++x)
        EXPECT_LE(r->Pixels(x - 1, 0).r, r->Pixels(x, 0).r);
    EXPECT_GT(r->Pixels(1, 0).r, 0);
    // Both inner pixels must lie strictly between the corners, not repeat them.
    EXPECT_LT(r->Pixels(2, 0).r, 100);
}

TEST(TIEBitmapTest, GetAtSizeKeepsItsCopyUntilRecreated)
{
    TIEBitmap b(2, 1, ie8g, 10);
    TIEBitmap* first = b.GetAtSize(4, 1, ieNull, false, false);
    ASSERT_EQ(first->Pixels_ie8(3, 0), 10);

    b.Fill(50);
    // Filling the source does not discard the copy, so the old value 10 is still returned. The
    // first call gave ieNull and this one ie8g, but both mean the same format and therefore find
    // the same copy. Callers that changed the source must pass true for the third argument to see
    // it.
    TIEBitmap* kept = b.GetAtSize(4, 1, ie8g, false, false);
    EXPECT_EQ(kept, first);
    EXPECT_EQ(kept->Pixels_ie8(3, 0), 10);

    TIEBitmap* remade = b.GetAtSize(4, 1, ie8g, true, false);
    EXPECT_EQ(remade->Pixels_ie8(3, 0), 50);

    // A different size makes a new copy without being asked to.
    b.Fill(60);
    TIEBitmap* other = b.GetAtSize(6, 1, ie8g, false, false);
    ASSERT_EQ(other->Width(), 6);
    EXPECT_EQ(other->Pixels_ie8(5, 0), 60);
}

} // namespace
