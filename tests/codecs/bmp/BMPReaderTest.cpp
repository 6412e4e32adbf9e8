// BMP reader over small bitmaps made here: each header variant and depth
// decoded, truncated at every byte, and headers made to mislead.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "BMPTestUtil.h"
#include "tests/imaging/ScopedSettings.h"

using namespace bmptest;

namespace {

// A 2x2 24-bit bitmap whose header fields a case then breaks.
std::vector<std::uint8_t> Tiny24()
{
    std::vector<std::uint8_t> b = {
        'B', 'M',             // type
        70, 0, 0, 0,          // file size
        0, 0, 0, 0,           // reserved
        54, 0, 0, 0,          // pixel offset
        40, 0, 0, 0,          // info header size
        2, 0, 0, 0,           // width
        2, 0, 0, 0,           // height (bottom-up)
        1, 0,                 // planes
        24, 0,                // bit count
        0, 0, 0, 0,           // compression
        16, 0, 0, 0,          // image size
        0x13, 0x0B, 0, 0,     // x pixels per metre (2835 = 72 dpi)
        0x13, 0x0B, 0, 0,     // y pixels per metre
        0, 0, 0, 0,           // colours used
        0, 0, 0, 0,           // colours important
        1, 2, 3, 4, 5, 6, 0, 0, // bottom row, padded to 8
        7, 8, 9, 10, 11, 12, 0, 0, // top row
    };
    return b;
}

void Set32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

} // namespace

TEST(BMPReader, TinyFixtureReads)
{
    auto r = ReadBytes(Tiny24());
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.Pixels_ie24RGB(0, 1), (TRGB{1, 2, 3}));
    EXPECT_EQ(r->bmp.Pixels_ie24RGB(1, 0), (TRGB{10, 11, 12}));
    EXPECT_EQ(r->params.DpiX(), 72);
    EXPECT_EQ(r->params.BMP_Version, ioBMP_BM3);

    auto td = Tiny24();
    Set32(td, 22, std::uint32_t(-2)); // negative height: rows top first
    auto t = ReadBytes(td);
    ASSERT_FALSE(t->aborted);
    EXPECT_EQ(t->bmp.Pixels_ie24RGB(0, 0), (TRGB{1, 2, 3}));
}

TEST(BMPReader, HeaderFaultsAbort)
{
    struct Fault {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        int bytes;
    };
    const Fault faults[] = {
        {"type not BM", 0, 'X', 1},
        {"info header larger than the file", 14, 100000, 4},
        {"info header size below any layout", 14, 8, 4},
        {"negative width", 18, std::uint32_t(-2), 4},
        {"height INT_MIN", 22, 0x80000000u, 4},
        {"bit count above 32", 28, 48, 2},
        {"bit count 2", 28, 2, 2},
        {"unknown compression", 30, 7, 4},
        {"RLE8 on 24 bits", 30, 1, 4},
        {"huge size", 18, 0x7FFFFFFF, 4},
        {"pixel offset past the end", 10, 0x10000, 4},
        {"pixel offset 2^32-1", 10, 0xFFFFFFFFu, 4},
        {"info header size 2^32-1", 14, 0xFFFFFFFFu, 4},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        auto b = Tiny24();
        if (f.bytes == 4)
            Set32(b, f.at, f.value);
        else if (f.bytes == 2) {
            b[f.at] = std::uint8_t(f.value);
            b[f.at + 1] = std::uint8_t(f.value >> 8);
        } else
            b[f.at] = std::uint8_t(f.value);
        auto r = ReadBytes(b);
        EXPECT_TRUE(r->aborted);
        EXPECT_TRUE(r->bmp.IsEmpty());
    }
}

TEST(BMPReader, AlphaFrom32BitWhenMixed)
{
    // 2x1 32-bit, 40-byte header, no compression: the fourth byte is alpha.
    std::vector<std::uint8_t> b = {
        'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, // file header
        40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0,           // size, width 2, height 1
        1, 0, 32, 0, 0, 0, 0, 0,                       // planes, 32 bits, uncompressed
        8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,            // image size, resolution
        0, 0, 0, 0, 0, 0, 0, 0,                        // colours
        10, 20, 30, 0, 40, 50, 60, 128,                // two pixels, alpha 0 and 128
    };
    auto mixed = ReadBytes(b);
    ASSERT_FALSE(mixed->aborted);
    ASSERT_TRUE(mixed->mask);
    EXPECT_EQ(mixed->mask->GetPixel(0, 0), 0);
    EXPECT_EQ(mixed->mask->GetPixel(1, 0), 128);
    EXPECT_EQ(mixed->bmp.Pixels_ie24RGB(1, 0), (TRGB{40, 50, 60}));

    b[61] = 0; // every alpha 0: padding, not transparency
    EXPECT_FALSE(ReadBytes(b)->mask);
}

namespace {

// Palette of the made-up bitmaps; black is in none, so black pixels are
// pixels the file never wrote.
const std::vector<TRGB> kPal = {TRGB{0, 0, 200}, TRGB{0, 200, 0}, TRGB{200, 0, 0}, TRGB{50, 100, 150}};
constexpr int kUnset = -1;

std::vector<TRGB> FromIndices(const std::vector<int>& idx, const std::vector<TRGB>& pal = kPal)
{
    std::vector<TRGB> v;
    for (int i : idx)
        v.push_back(i == kUnset ? TRGB{0, 0, 0} : pal[std::size_t(i)]);
    return v;
}

std::vector<TRGB> Palette16()
{
    std::vector<TRGB> p = kPal;
    p.resize(16, TRGB{0, 0, 0});
    return p;
}

struct TFixture {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::vector<TRGB> pixels; // top row first
    std::vector<int> alpha;   // top row first; empty: no mask
    bool rle = false;
};

// One small bitmap of each kind of header, palette and encoding.
std::vector<TFixture> Fixtures()
{
    std::vector<TFixture> f;
    {
        TBmpFields s; // OS/2 1.x: 12-byte header, 16 three-byte entries
        s.InfoSize = 12, s.Width = 3, s.Height = 2, s.Bits = 4, s.Palette = Palette16();
        s.Data = {0x01, 0x20, 0, 0,  // bottom row 0 1 2, padded to 4
                  0x32, 0x10, 0, 0}; // top row 3 2 1
        f.push_back({"OS/2 core header, 4 bits", MakeBmp(s), FromIndices({3, 2, 1, 0, 1, 2}), {}});
    }
    {
        TBmpFields s; // 40-byte header, 4 of 256 entries used
        s.Width = 3, s.Height = 2, s.Bits = 8, s.Palette = kPal;
        s.Data = {0, 1, 2, 0,  // bottom row
                  3, 3, 0, 0}; // top row
        f.push_back({"40-byte header, 8-bit palette", MakeBmp(s), FromIndices({3, 3, 0, 0, 1, 2}), {}});
    }
    {
        TBmpFields s; // 1 bit, palette white then black: loads as inverted ie1g
        const std::vector<TRGB> wb = {TRGB{255, 255, 255}, TRGB{0, 0, 0}};
        s.Width = 9, s.Height = 2, s.Bits = 1, s.Palette = wb;
        s.Data = {0xAA, 0x80, 0, 0,  // bottom row 1 0 1 0 1 0 1 0 1
                  0x0F, 0x00, 0, 0}; // top row    0 0 0 0 1 1 1 1 0
        f.push_back({"1 bit, white then black", MakeBmp(s),
                     FromIndices({0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, wb), {}});
    }
    {
        TBmpFields s;
        s.Width = 6, s.Height = 2, s.Bits = 4, s.Compression = 2, s.Palette = kPal;
        s.Data = {4, 0x12, 2, 0x30, 0, 0,          // bottom: run 1 2 1 2, run 3 0, end of line
                  0, 5, 0x31, 0x20, 0x10, 0,       // top: literal 3 1 2 0 1, three bytes and a pad
                  1, 0x20, 0, 1};                  //      run 2, end of bitmap
        f.push_back({"RLE4", MakeBmp(s), FromIndices({3, 1, 2, 0, 1, 2, 1, 2, 1, 2, 3, 0}), {}, true});
    }
    {
        TBmpFields s;
        s.Width = 5, s.Height = 3, s.Bits = 8, s.Compression = 1, s.Palette = kPal;
        s.Data = {3, 1, 2, 2, 0, 0,                // bottom: run 1 1 1, run 2 2, end of line
                  0, 3, 0, 1, 2, 0, 2, 3, 0, 0,    // middle: literal 0 1 2 and a pad, run 3 3
                  0, 2, 2, 0, 3, 1, 0, 1};         // top: delta right 2, run 1 1 1, end of bitmap
        f.push_back({"RLE8 with a delta", MakeBmp(s),
                     FromIndices({kUnset, kUnset, 1, 1, 1, 0, 1, 2, 3, 3, 1, 1, 1, 2, 2}), {}, true});
    }
    {
        TBmpFields s; // 40-byte header, masks in the 12 bytes after it
        s.Width = 3, s.Height = 1, s.Bits = 16, s.Compression = 3, s.Masks = {0xF800, 0x07E0, 0x001F, 0};
        s.Data = {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0, 0}; // red, green, blue in 5-6-5
        f.push_back({"16-bit bit fields", MakeBmp(s), {TRGB{0, 0, 248}, TRGB{0, 252, 0}, TRGB{248, 0, 0}}, {}});
    }
    {
        TBmpFields s; // version 5 header with an alpha mask
        s.InfoSize = 124, s.Width = 2, s.Height = 2, s.Bits = 32, s.Compression = 3;
        s.Masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
        s.Data = {1, 2, 3, 0, 4, 5, 6, 128,      // bottom row: b g r a
                  7, 8, 9, 255, 10, 11, 12, 64}; // top row
        f.push_back({"32-bit alpha, version 5", MakeBmp(s),
                     {TRGB{7, 8, 9}, TRGB{10, 11, 12}, TRGB{1, 2, 3}, TRGB{4, 5, 6}}, {255, 64, 0, 128}});
    }
    return f;
}

std::size_t PixelOffset(const std::vector<std::uint8_t>& b)
{
    return std::size_t(b[10] | b[11] << 8 | b[12] << 16) | std::size_t(b[13]) << 24;
}

} // namespace

TEST(BMPReader, FixturesDecode)
{
    for (const TFixture& f : Fixtures()) {
        SCOPED_TRACE(f.what);
        auto r = ReadBytes(f.bytes);
        if (r->aborted) {
            ADD_FAILURE() << "aborted";
            continue;
        }
        EXPECT_TRUE(Pixels(r->bmp) == f.pixels);
        EXPECT_EQ(bool(r->mask), !f.alpha.empty());
        if (!r->mask)
            continue;
        for (std::size_t i = 0; i < f.alpha.size(); ++i)
            EXPECT_EQ(r->mask->GetPixel(int(i) % r->bmp.Width(), int(i) / r->bmp.Width()), f.alpha[i]) << i;
    }
    // The inverted 1-bit file keeps one bit per pixel.
    EXPECT_EQ(ReadBytes(Fixtures()[2].bytes)->bmp.PixelFormat(), ie1g);
}

// Each fixture cut at every byte: a header-only read succeeds exactly when
// the headers and palette are there; a load aborts, except that RLE data cut
// short loads the rows it reaches once there is any. Nothing is ever
// allocated on a failure.
TEST(BMPReader, TruncatedFixtures)
{
    for (const TFixture& f : Fixtures()) {
        SCOPED_TRACE(f.what);
        const std::size_t offset = PixelOffset(f.bytes);
        for (std::size_t len = 0; len < f.bytes.size(); ++len) {
            SCOPED_TRACE("prefix " + std::to_string(len));
            const auto cut = std::span(f.bytes).first(len);
            auto head = ReadBytes(cut, true);
            EXPECT_EQ(head->aborted, len < offset);
            EXPECT_TRUE(head->bmp.IsEmpty());
            auto full = ReadBytes(cut);
            EXPECT_EQ(full->aborted, !f.rle || len <= offset);
            if (full->aborted) {
                EXPECT_TRUE(full->bmp.IsEmpty());
                EXPECT_FALSE(full->mask);
            } else {
                EXPECT_EQ(full->bmp.Width(), full->params.Width());
                EXPECT_EQ(full->bmp.Height(), full->params.Height());
            }
        }
    }
}

// Headers that claim more than the file holds, or fields that contradict
// each other: refused, and the buffer is never allocated for them.
TEST(BMPReader, MisleadingHeadersAbortBeforeAllocating)
{
    auto bmp = [](auto edit) {
        TBmpFields s;
        s.Width = 2, s.Height = 2, s.Bits = 24, s.Data.assign(16, 0);
        edit(s);
        return MakeBmp(s);
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"30000 x 30000 at 24 bits in 100 bytes", bmp([](TBmpFields& s) { s.Width = s.Height = 30000, s.Data.assign(46, 0); })},
        {"8000 x 8000, under the pixel cap, in 100 bytes", bmp([](TBmpFields& s) { s.Width = s.Height = 8000, s.Data.assign(46, 0); })},
        {"1 x 2^31-1", bmp([](TBmpFields& s) { s.Width = 1, s.Height = INT_MAX; })},
        {"8000 x 8000 RLE8 in two bytes",
         bmp([](TBmpFields& s) { s.Width = s.Height = 8000, s.Bits = 8, s.Compression = 1, s.Palette = kPal, s.Data = {0, 1}; })},
        {"200 colours used, file ends after 4",
         bmp([](TBmpFields& s) { s.Width = s.Height = 1, s.Bits = 8, s.Palette = kPal, s.ColorsUsed = 200, s.Data.assign(4, 0); })},
        {"2^32-1 colours used (read as 256), file ends after 4",
         bmp([](TBmpFields& s) { s.Width = s.Height = 1, s.Bits = 8, s.Palette = kPal, s.ColorsUsed = 0xFFFFFFFF, s.Data.assign(4, 0); })},
        {"bit-field masks all 0",
         bmp([](TBmpFields& s) { s.Bits = 16, s.Compression = 3, s.Masks = {0, 0, 0, 0}, s.Data.assign(8, 0xFF); })},
        {"red and green masks overlap",
         bmp([](TBmpFields& s) { s.Bits = 16, s.Compression = 3, s.Masks = {0xF800, 0x0FE0, 0x001F, 0}, s.Data.assign(8, 0xFF); })},
        {"alpha mask overlaps red",
         bmp([](TBmpFields& s) {
             s.InfoSize = 124, s.Bits = 32, s.Compression = 3;
             s.Masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFFFF0000}, s.Data.assign(16, 0x80);
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = ReadBytes(c.bytes);
        EXPECT_TRUE(r->aborted);
        EXPECT_TRUE(r->bmp.IsEmpty()) << "allocated " << r->bmp.Width() << " x " << r->bmp.Height();
    }

    // Near misses that are valid: one zero mask reads that channel as 0, and
    // 16-bit masks of all ones mark grey words rather than overlapping.
    auto noBlue = ReadBytes(bmp([](TBmpFields& s) {
        s.Width = 1, s.Height = 1, s.Bits = 16, s.Compression = 3, s.Masks = {0xFF00, 0x00FF, 0, 0}, s.Data = {0x34, 0x12, 0, 0};
    }));
    ASSERT_FALSE(noBlue->aborted);
    EXPECT_EQ(noBlue->bmp.Pixels_ie24RGB(0, 0), (TRGB{0, 0x34, 0x12}));
    auto grey = ReadBytes(bmp([](TBmpFields& s) {
        s.InfoSize = 56, s.Width = 1, s.Height = 1, s.Bits = 16, s.Compression = 3;
        s.Masks = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0}, s.Data = {0x34, 0x92, 0, 0};
    }));
    ASSERT_FALSE(grey->aborted);
    EXPECT_EQ(grey->bmp.Pixels_ie24RGB(0, 0), (TRGB{0x92, 0x92, 0x92}));
}

// RLE codes that leave the row or the image, or data that stops in the
// middle of an escape: the decode keeps what lies inside the image, drops the
// rest and stops at the end of the data, without failing.
TEST(BMPReader, RleOverrunsAreClipped)
{
    struct Case {
        const char* what;
        bool rle4;
        int width, height;
        std::vector<std::uint8_t> codes;
        std::vector<int> expect; // top row first
    };
    const Case cases[] = {
        {"run longer than the row", false, 4, 1, {200, 1, 0, 1}, {1, 1, 1, 1}},
        {"literal longer than the row", false, 2, 1, {0, 5, 1, 2, 3, 1, 2, 0}, {1, 2}},
        {"delta past the row", false, 4, 1, {1, 1, 0, 2, 250, 0, 1, 2, 0, 1}, {1, kUnset, kUnset, kUnset}},
        {"delta past the image", false, 2, 2, {1, 1, 0, 2, 0, 200, 1, 2}, {kUnset, kUnset, 1, kUnset}},
        {"end of line after the last row", false, 2, 1, {1, 1, 0, 0, 1, 2, 0, 0, 1, 3}, {1, kUnset}},
        {"data ends inside an escape", false, 2, 1, {1, 1, 0}, {1, kUnset}},
        {"data ends inside a delta", false, 2, 1, {1, 1, 0, 2, 1}, {1, kUnset}},
        {"data ends inside a literal", false, 4, 1, {1, 1, 0, 3, 2}, {1, kUnset, kUnset, kUnset}},
        {"data ends before the last row", false, 2, 2, {2, 1, 0, 0, 2, 2}, {2, 2, 1, 1}},
        {"index beyond the palette", false, 2, 1, {1, 9, 1, 1}, {kUnset, 1}},
        {"RLE4 run longer than the row", true, 3, 1, {9, 0x12, 0, 1}, {1, 2, 1}},
        {"RLE4 literal longer than the row", true, 3, 1, {0, 6, 0x12, 0x31, 0x23, 0}, {1, 2, 3}},
        {"RLE4 data ends inside a literal", true, 4, 1, {2, 0x12, 0, 4, 0x33}, {1, 2, kUnset, kUnset}},
        {"RLE4 index beyond the palette", true, 2, 1, {2, 0x91}, {kUnset, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TBmpFields s;
        s.Width = c.width, s.Height = c.height, s.Bits = c.rle4 ? 4 : 8, s.Compression = c.rle4 ? 2 : 1;
        s.Palette = kPal, s.Data = c.codes;
        auto r = ReadBytes(MakeBmp(s));
        EXPECT_FALSE(r->aborted);
        EXPECT_TRUE(Pixels(r->bmp) == FromIndices(c.expect));
    }
}

// Header-only reads report every header that describes a bitmap, also of
// variants the pixel decoder lacks and of sizes the data cannot fill; full
// loads refuse those, before allocating.
TEST(BMPReader, HeaderOnlyReadsReportWhatLoadsRefuse)
{
    struct Case {
        const char* what;
        TBmpFields fields;
        int bitsPerSample, samplesPerPixel;
    };
    auto fields = [](std::uint32_t infoSize, std::uint16_t bits, std::uint32_t compression, int w, int h) {
        TBmpFields s;
        s.InfoSize = infoSize, s.Bits = bits, s.Compression = compression, s.Width = w, s.Height = h;
        s.Data.assign(64, 0x55);
        if (bits <= 8 && bits > 0)
            s.Palette.assign(std::size_t(1) << bits, TRGB{10, 20, 30});
        return s;
    };
    const Case cases[] = {
        {"2 bits", fields(40, 2, 0, 16, 4), 2, 1},
        {"64 bits", fields(40, 64, 0, 2, 2), 16, 4},
        {"embedded JPEG", fields(124, 0, 4, 127, 64), 8, 3},
        {"embedded PNG", fields(124, 0, 5, 127, 64), 8, 3},
        {"OS/2 Huffman", fields(64, 1, 3, 127, 64), 1, 1},
        {"OS/2 RLE24", fields(64, 24, 4, 127, 64), 8, 3},
        {"alpha bit fields", fields(40, 32, 6, 4, 4), 8, 4},
        {"30000 x 30000 in 64 bytes", fields(40, 24, 0, 30000, 30000), 8, 3},
        {"3000000 x 2000000, beyond the pixel limit", fields(40, 24, 0, 3000000, 2000000), 8, 3},
        {"2^31-1 x 1 RLE8, beyond the pixel limit", fields(40, 8, 1, INT_MAX, 1), 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes = MakeBmp(c.fields);
        auto head = ReadBytes(bytes, true);
        EXPECT_FALSE(head->aborted);
        EXPECT_EQ(head->params.Width(), c.fields.Width);
        EXPECT_EQ(head->params.Height(), c.fields.Height);
        EXPECT_EQ(head->params.BitsPerSample, c.bitsPerSample);
        EXPECT_EQ(head->params.SamplesPerPixel, c.samplesPerPixel);
        EXPECT_TRUE(head->bmp.IsEmpty());
        auto full = ReadBytes(bytes);
        EXPECT_TRUE(full->aborted);
        EXPECT_TRUE(full->bmp.IsEmpty());
    }
}

// Real files far above the old cap of 2^26 pixels load: an 8193 x 8193
// 1-bit bitmap is 8 MB. The global pixel limit refuses larger ones.
TEST(BMPReader, PixelLimitIsTheGlobalSetting)
{
    TBmpFields s;
    s.Width = s.Height = 8193, s.Bits = 1, s.Palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    const std::size_t stride = (8193 + 31) / 32 * 4;
    s.Data.assign(stride * 8193, 0);
    for (std::size_t r = 0; r < 8193; r += 2)
        s.Data[r * stride] = 0x80; // every other row starts with a white pixel, from the bottom
    const auto big = MakeBmp(s);
    auto r = ReadBytes(big);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.Width(), 8193);
    EXPECT_EQ(r->bmp.Height(), 8193);
    EXPECT_TRUE(r->bmp.Pixels_ie1g(0, 8192));
    EXPECT_FALSE(r->bmp.Pixels_ie1g(0, 8191));
    EXPECT_FALSE(r->bmp.Pixels_ie1g(1, 8192));

    ScopedStorageSettings keep;
    IEGlobalSettings().MaxImagePixels = 1000;
    auto refused = ReadBytes(big);
    EXPECT_TRUE(refused->aborted);
    EXPECT_TRUE(refused->bmp.IsEmpty());
    EXPECT_FALSE(ReadBytes(big, true)->aborted) << "a header-only read still reports it";

    // At the limit a file loads; a few bytes of RLE claiming more do not.
    TBmpFields at;
    at.Width = 40, at.Height = 25, at.Bits = 24, at.Data.assign(120 * 25, 7);
    EXPECT_FALSE(ReadBytes(MakeBmp(at))->aborted);
    TBmpFields rle;
    rle.Width = 1 << 26, rle.Height = 1, rle.Bits = 8, rle.Compression = 1, rle.Palette = kPal, rle.Data = {0, 1};
    auto bomb = ReadBytes(MakeBmp(rle));
    EXPECT_TRUE(bomb->aborted);
    EXPECT_TRUE(bomb->bmp.IsEmpty());
}

// The native ie32RGB read keeps alpha in the pixels only when it is
// transparency: fourth bytes that are all 0 or all 255 are padding, and
// the image loads opaque, as the 24-bit read does.
TEST(BMPReader, NativeThirtyTwoBitsDropConstantAlpha)
{
    struct Case {
        const char* what;
        std::uint8_t a0, a1;
        bool alpha;
    };
    for (const Case c : {Case{"all 0", 0, 0, false}, Case{"all 255", 255, 255, false}, Case{"mixed", 0, 128, true}}) {
        SCOPED_TRACE(c.what);
        TBmpFields s;
        s.Width = 2, s.Height = 1, s.Bits = 32, s.Data = {10, 20, 30, c.a0, 40, 50, 60, c.a1};
        // Into a buffer that held a transparent image before.
        auto r = std::make_unique<TReadResult>();
        ASSERT_TRUE(r->bmp.Allocate(2, 1, ie32RGB));
        r->bmp.SetAlphaLocation(iaRGBA);
        r->params.NativePixelFormat = true;
        const auto bytes = MakeBmp(s);
        TIEMemStream st(bytes.data(), std::int64_t(bytes.size()));
        TProgressRec prog;
        prog.Aborting = &r->aborted;
        ReadBmpStream(st, r->bmp, r->params, prog, r->mask);
        ASSERT_FALSE(r->aborted);
        ASSERT_EQ(r->bmp.PixelFormat(), ie32RGB);
        EXPECT_EQ(r->bmp.AlphaLocation() == iaRGBA, c.alpha);
        EXPECT_EQ(r->bmp.Pixels_ie32RGB(1, 0), (TRGBA{40, 50, 60, c.alpha ? c.a1 : std::uint8_t(255)}));
        EXPECT_EQ(r->bmp.Alpha(0, 0), c.alpha ? c.a0 : 255);
        EXPECT_FALSE(r->mask);
    }
}
