// PNM reader on small inline files: what each magic decodes to, the header
// faults, comments, several images in one file, truncation, sizes checked
// before allocation, cancellation.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PNMTestUtil.h"
#include "imaging/IEGlobalSettings.h"

using namespace pnmtest;

namespace {

Bytes Words(std::initializer_list<unsigned> v)
{
    Bytes b;
    for (unsigned w : v)
        b.insert(b.end(), {std::uint8_t(w >> 8), std::uint8_t(w)});
    return b;
}

} // namespace

// Every header that does not describe an image aborts a load and a
// header-only read alike.
TEST(PNMReader, HeaderFaultsAbort)
{
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"maximum 0: nothing to scale by", Text("P5 2 1 0\n") + Bytes{0, 0}},
        {"maximum 0 in a plain pixmap", Text("P3 1 1 0\n0 0 0\n")},
        {"maximum above 65535", Text("P5 1 1 65536\n") + Bytes{0, 0}},
        {"width 0", Text("P6 0 1 255\n")},
        {"height 0", Text("P4 8 0\n")},
        {"negative width is no number", Text("P6 -2 1 255\n") + Bytes(6, 0)},
        {"letters in a number", Text("P6 2a 1 255\n") + Bytes(6, 0)},
        {"comma between numbers", Text("P5 2,1 255\n") + Bytes(2, 0)},
        {"width past 32 bits, any length of digits", Text("P4 99999999999999999999999999 1\n") + Bytes(8, 0)},
        {"height past the buffer's range", Text("P4 1 2147483648\n") + Bytes(8, 0)},
        {"magic P7", Text("P7 1 1 255\n") + Bytes(1, 0)},
        {"magic P0", Text("P0 1 1 255\n") + Bytes(1, 0)},
        {"no magic", Text("Q5 1 1 255\n") + Bytes(1, 0)},
        {"empty stream", Bytes{}},
        {"magic alone", Text("P6")},
        {"maximum missing", Text("P5 1 1")},
        {"no separator after the maximum", Text("P5 1 1 255")},
        {"comment without line end", Text("P5 1 1 # and then nothing")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(ReadBytes(c.bytes)->aborted);
        const auto head = ReadBytes(c.bytes, {.ParamsOnly = true});
        EXPECT_TRUE(head->aborted);
        EXPECT_TRUE(head->bmp.IsEmpty());
    }
}

// Each magic and sample range, with what the buffer holds afterwards.
TEST(PNMReader, Decodes)
{
    const struct {
        const char* what;
        Bytes bytes;
        bool native;
        TIEPixelFormat format;
        int w, h, bps, spp;
        std::vector<std::uint32_t> samples; // Samples(): grey ie24RGB as one a pixel
    } cases[] = {
        // ie1g: a set bit is white; in the file 1 is black.
        {"plain bitmap, comments between tokens and in the raster",
         Text("P1\n# one\n3 # two\n# three\n2\n0 1 0\n1#x 0\n 1 0"), false, ie1g, 3, 2, 1, 1, {1, 0, 1, 0, 0, 1}},
        {"plain bitmap without separators", Text("P1 4 1\n0101"), false, ie1g, 4, 1, 1, 1, {1, 0, 1, 0}},
        {"binary bitmap, padding bits ignored", Text("P4 10 1\n") + Bytes{0xAA, 0xFF}, false, ie1g, 10, 1, 1, 1,
         {0, 1, 0, 1, 0, 1, 0, 1, 0, 0}},
        {"plain greymap, maximum 15 scales 15 to 255", Text("P2 3 1 15\n0 7 15"), false, ie24RGB, 3, 1, 8, 1,
         {0, 119, 255}},
        {"binary greymap, maximum 15 scales 15 to 255", Text("P5 3 1 15\n") + Bytes{0, 7, 15}, false, ie24RGB, 3,
         1, 8, 1, {0, 119, 255}},
        {"binary pixmap, maximum 15 scales 15 to 255 too", Text("P6 1 1 15\n") + Bytes{15, 0, 7}, false, ie24RGB, 1,
         1, 8, 3, {255, 0, 119}},
        {"binary pixmap, maximum 255 as it is", Text("P6 2 1 255\n") + Bytes{1, 2, 3, 250, 251, 252}, false,
         ie24RGB, 2, 1, 8, 3, {1, 2, 3, 250, 251, 252}},
        {"plain greymap whose last sample ends the file", Text("P2 2 1 255\n7 8"), false, ie24RGB, 2, 1, 8, 1,
         {7, 8}},
        {"samples above the maximum read as the maximum", Text("P2 2 1 10\n5 99\n"), false, ie24RGB, 2, 1, 8, 1,
         {128, 255}},
        {"comment glued to the maximum ends the header", Text("P5 2 1 255#c\n") + Bytes{10, 20}, false, ie24RGB, 2,
         1, 8, 1, {10, 20}},
        {"16-bit greymap, maximum 1023, native: scaled to 65535", Text("P5 3 1 1023\n") + Words({1023, 512, 0}),
         true, ie16g, 3, 1, 16, 1, {65535, 32800, 0}},
        {"16-bit greymap, maximum 1023, 8 bits", Text("P5 3 1 1023\n") + Words({1023, 512, 0}), false, ie24RGB, 3,
         1, 16, 1, {255, 128, 0}},
        {"16-bit pixmap, native: the words as they are", Text("P6 1 1 65535\n") + Words({65535, 256, 1}), true,
         ie48RGB, 1, 1, 16, 3, {65535, 256, 1}},
        {"16-bit pixmap, 8 bits rounded, not the high byte", Text("P6 1 1 65535\n") + Words({0xFF00, 0x8080, 0x7F}),
         false, ie24RGB, 1, 1, 16, 3, {254, 128, 0}},
        {"plain 16-bit pixmap, native", Text("P3 1 1 65535\n65535 256 1\n"), true, ie48RGB, 1, 1, 16, 3,
         {65535, 256, 1}},
        {"plain 16-bit greymap, maximum 1000, native", Text("P2 2 1 1000\n300\n1000\n"), true, ie16g, 2, 1, 16, 1,
         {19661, 65535}},
        {"bytes after the image that start no other", Text("P5 1 1 255\n") + Bytes{9} + Text("\n\ntrailing junk"),
         false, ie24RGB, 1, 1, 8, 1, {9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = ReadBytes(c.bytes, {.Native = c.native});
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->bmp.PixelFormat(), c.format);
        EXPECT_EQ(r->bmp.Width(), c.w);
        EXPECT_EQ(r->bmp.Height(), c.h);
        EXPECT_EQ(r->params.Width(), c.w);
        EXPECT_EQ(r->params.Height(), c.h);
        EXPECT_EQ(r->params.OriginalWidth, c.w);
        EXPECT_EQ(r->params.BitsPerSample, c.bps);
        EXPECT_EQ(r->params.SamplesPerPixel, c.spp);
        EXPECT_EQ(r->params.ImageCount(), 1);
        EXPECT_EQ(r->params.DpiX(), 300);
        EXPECT_EQ(Samples(r->bmp, c.format == ie24RGB && c.spp == 1), c.samples);
        if (c.format == ie1g && c.w % 8) {
            // Padding bits are cleared, whatever the file held.
            const std::uint8_t last = r->bmp.Scanline(0)[c.w / 8];
            EXPECT_EQ(last & (0xFF >> (c.w % 8)), 0);
        }

        const auto head = ReadBytes(c.bytes, {.ParamsOnly = true, .Native = c.native});
        EXPECT_FALSE(head->aborted);
        EXPECT_TRUE(head->bmp.IsEmpty());
        EXPECT_EQ(head->params.Width(), c.w);
        EXPECT_EQ(head->params.BitsPerSample, c.bps);
        EXPECT_EQ(head->params.SamplesPerPixel, c.spp);
    }
}

TEST(PNMReader, CommentsGoToTheRecord)
{
    // Trimmed, in order, from anywhere in the header; a Latin-1 byte becomes
    // UTF-8; the raster's comments are not the header's.
    const Bytes file = Text("P2\n#  first  \n2#second\n# ") + Bytes{0xAE} + Text("\n1\n#\n255\n1 #raster\n2\n");
    for (const bool paramsOnly : {false, true}) {
        const auto r = ReadBytes(file, {.ParamsOnly = paramsOnly});
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->params.PXM_Comments, (TStringList{"first", "second", "\xC2\xAE", ""}));
    }
    // A plain bitmap's too, from between its tokens; not those of its raster.
    const auto bits = ReadBytes(Text("P1\n# one\n3 # two\n# three\n2\n0 1 0\n1#x 0\n 1 0"));
    ASSERT_FALSE(bits->aborted);
    EXPECT_EQ(bits->params.PXM_Comments, (TStringList{"one", "two", "three"}));

    // A record read again keeps no comments of the file before.
    TIOParams p;
    p.PXM_Comments = {"old"};
    TIEBitmap b;
    bool aborted = false;
    TProgressRec prog;
    prog.Aborting = &aborted;
    const Bytes plain = Text("P5 1 1 255\n") + Bytes{0};
    TIEMemStream s(plain.data(), std::int64_t(plain.size()));
    ReadPxmStream(s, b, p, prog, false);
    EXPECT_FALSE(aborted);
    EXPECT_TRUE(p.PXM_Comments.empty());
}

TEST(PNMReader, SeveralImagesInOneFile)
{
    const Bytes first = Text("P1 2 1\n0 1");
    const Bytes second = Text("P5\n# second\n3 1 255\n") + Bytes{1, 2, 3};
    const Bytes third = Text("P3 1 2 65535\n65535 0 0\n0 0 65535");
    const Bytes file = first + Text("\n\n") + second + Text(" \t\r\n") + third + Text("\n");
    {
        TIEMemStream s(file.data(), std::int64_t(file.size()));
        EXPECT_EQ(PxmStreamImageCount(s), 3);
        EXPECT_EQ(s.Position(), 0);
    }
    const struct {
        int index, w, h, spp;
        std::vector<std::uint32_t> samples;
    } images[] = {
        {0, 2, 1, 1, {1, 0}},
        {1, 3, 1, 1, {1, 2, 3}},
        {2, 1, 2, 3, {65535, 0, 0, 0, 0, 65535}},
    };
    for (const auto& i : images) {
        SCOPED_TRACE(i.index);
        const auto r = ReadBytes(file, {.Native = true, .Index = i.index});
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->params.ImageCount(), 3);
        EXPECT_EQ(r->bmp.Width(), i.w);
        EXPECT_EQ(r->bmp.Height(), i.h);
        EXPECT_EQ(r->params.SamplesPerPixel, i.spp);
        EXPECT_EQ(r->params.PXM_Comments, i.index == 1 ? TStringList{"second"} : TStringList{});
        EXPECT_EQ(Samples(r->bmp, i.spp == 1 && i.index > 0), i.samples);
        const auto head = ReadBytes(file, {.ParamsOnly = true, .Index = i.index});
        EXPECT_FALSE(head->aborted);
        EXPECT_EQ(head->params.Width(), i.w);
        EXPECT_EQ(head->params.ImageCount(), 3);
    }
    EXPECT_TRUE(ReadBytes(file, {.Index = 3})->aborted);
    EXPECT_TRUE(ReadBytes(file, {.ParamsOnly = true, .Index = 3})->aborted);

    // A read leaves the stream after its image: the next read from there
    // takes the next image.
    {
        TIEMemStream s(file.data(), std::int64_t(file.size()));
        TIEBitmap b;
        TIOParams p;
        bool aborted = false;
        TProgressRec prog;
        prog.Aborting = &aborted;
        ReadPxmStream(s, b, p, prog, false);
        ReadPxmStream(s, b, p, prog, false);
        EXPECT_FALSE(aborted);
        EXPECT_EQ(b.Width(), 3);
        EXPECT_EQ(p.ImageCount(), 2); // from where the stream was
    }

    // A damaged image ends the count: the images before it still load, the
    // damaged one and those after it do not.
    const Bytes damaged = first + Text("\nP5 3 1 0\n") + Bytes{1, 2, 3} + Text("\n") + third;
    {
        TIEMemStream s(damaged.data(), std::int64_t(damaged.size()));
        EXPECT_EQ(PxmStreamImageCount(s), 1);
    }
    EXPECT_FALSE(ReadBytes(damaged)->aborted);
    EXPECT_TRUE(ReadBytes(damaged, {.Index = 1})->aborted);
    EXPECT_TRUE(ReadBytes(damaged, {.Index = 2})->aborted);
    // One whose raster is cut short counts, and nothing after it does.
    const Bytes cut = first + Text("\n") + Text("P5 3 1 255\n") + Bytes{1};
    {
        TIEMemStream s(cut.data(), std::int64_t(cut.size()));
        EXPECT_EQ(PxmStreamImageCount(s), 2);
    }
    EXPECT_TRUE(ReadBytes(cut, {.Index = 1})->aborted);
}

// Every prefix of a binary file aborts; a plain file can only be known to be
// short while its last sample has not begun.
TEST(PNMReader, TruncationAtEveryOffset)
{
    const struct {
        const char* what;
        Bytes bytes;
        std::size_t lastSample; // plain: where the last sample starts
    } cases[] = {
        {"P4", Text("P4\n# c\n11 2\n") + Bytes{0xF0, 0x0F, 0x55, 0xAA}, 0},
        {"P5", Text("P5 3 2 255\n") + Bytes{1, 2, 3, 4, 5, 6}, 0},
        {"P5 16-bit", Text("P5 2 2 65535\n") + Words({1, 2, 3, 4}), 0},
        {"P6", Text("P6 2 2 255\n") + Bytes(12, 7), 0},
        {"P6 16-bit", Text("P6 2 1 4095\n") + Words({1, 2, 3, 4, 5, 6}), 0},
        {"P1", Text("P1 3 2\n1 0 1\n0 1 1\n"), 17},
        {"P2", Text("P2 2 2 255\n10 20\n30 40\n"), 20},
        {"P3", Text("P3 1 2 65535\n1 2 3\n4 5 65535\n"), 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(ReadBytes(c.bytes)->aborted);
        const std::size_t limit = c.lastSample ? c.lastSample + 1 : c.bytes.size();
        if (c.lastSample) {
            ASSERT_TRUE(c.bytes[c.lastSample] >= '0' && c.bytes[c.lastSample] <= '9');
        }
        for (std::size_t n = 0; n < limit; ++n) {
            SCOPED_TRACE(n);
            const auto r = ReadBytes(std::span(c.bytes).first(n), {.Native = true});
            EXPECT_TRUE(r->aborted);
        }
    }
}

// A header can claim any size; nothing is allocated for it unless the data
// is there and the pixel limit allows it. The buffer stays as it was.
TEST(PNMReader, SizesAreCheckedBeforeAllocating)
{
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"binary pixmap of 30000 x 30000", Text("P6 30000 30000 255\n") + Bytes(100, 0)},
        {"16-bit greymap one sample short", Text("P5 2 2 65535\n") + Bytes(7, 0)},
        {"plain pixmap of 30000 x 30000", Text("P3 30000 30000 255\n") + Text("1 2 3 4 5 6\n")},
        {"plain bitmap of a gigapixel", Text("P1 32768 32768\n0101")},
        {"bitmap beyond the pixel limit", Text("P4 65536 32769\n") + Bytes(8, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = std::make_unique<TReadResult>();
        r->bmp.Allocate(3, 2, ie8g);
        TIEMemStream s(c.bytes.data(), std::int64_t(c.bytes.size()));
        TProgressRec prog;
        prog.Aborting = &r->aborted;
        ReadPxmStream(s, r->bmp, r->params, prog, false);
        EXPECT_TRUE(r->aborted);
        EXPECT_EQ(r->bmp.Width(), 3);
        EXPECT_EQ(r->bmp.PixelFormat(), ie8g);
    }

    // The limit is the global setting; a header-only read still tells the size.
    TIEGlobalSettings& g = IEGlobalSettings();
    const std::int64_t saved = g.MaxImagePixels;
    g.MaxImagePixels = 100;
    const Bytes big = Text("P5 11 10 255\n") + Bytes(110, 0);
    const Bytes fits = Text("P5 10 10 255\n") + Bytes(100, 0);
    EXPECT_TRUE(ReadBytes(big)->aborted);
    EXPECT_FALSE(ReadBytes(fits)->aborted);
    const auto head = ReadBytes(big, {.ParamsOnly = true});
    g.MaxImagePixels = saved;
    EXPECT_FALSE(head->aborted);
    EXPECT_EQ(head->params.Width(), 11);
}

TEST(PNMReader, CancelFromProgressStops)
{
    for (const Bytes& file : {Text("P6 2 5 255\n") + Bytes(30, 9), Text("P2 1 5 255\n9 9 9 9 9\n")}) {
        const auto r = ReadBytes(file, {.CancelAt = 2});
        EXPECT_TRUE(r->aborted);
        // Stopped after the row that asked: no further progress.
        EXPECT_EQ(r->progressCalls, 3);
        EXPECT_EQ(r->bmp.Pixels(0, 0), (TRGB{9, 9, 9}));
        EXPECT_EQ(r->bmp.Pixels(0, 2), (TRGB{9, 9, 9}));
        const auto whole = ReadBytes(file);
        EXPECT_FALSE(whole->aborted);
        EXPECT_EQ(whole->progressCalls, 5);
    }
}

// Images larger than the caches take another path through the row copies
// (rows written past the caches, each from an aligned address on): the same
// pixels, whatever the alignment a row starts at.
TEST(PNMReader, LargeImagesDecodeAlike)
{
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "16-bit" : "8-bit");
        // 10500 or 28806 bytes a row: rows start at every alignment.
        const int w = wide ? 4801 : 3500, h = wide ? 1200 : 3300;
        const int sampleBytes = wide ? 2 : 1;
        Bytes file = Text("P6 " + std::to_string(w) + " " + std::to_string(h) + (wide ? " 65535\n" : " 255\n"));
        const std::size_t head = file.size();
        file.resize(head + std::size_t(w) * h * 3 * sampleBytes);
        for (std::size_t i = head; i < file.size(); ++i)
            file[i] = std::uint8_t((i - head) * 2654435761u >> 13);
        const auto r = ReadBytes(file, {.Native = true});
        ASSERT_FALSE(r->aborted);
        ASSERT_EQ(r->bmp.PixelFormat(), wide ? ie48RGB : ie24RGB);
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = r->bmp.Scanline(y);
            const std::uint8_t* in = file.data() + head + std::size_t(y) * w * 3 * sampleBytes;
            for (int x = 0; x < w; ++x) {
                bool same;
                if (wide) {
                    TRGB48 c;
                    std::memcpy(&c, row + 6 * x, 6);
                    const std::uint8_t* p = in + 6 * x;
                    same = c.r == (p[0] << 8 | p[1]) && c.g == (p[2] << 8 | p[3]) && c.b == (p[4] << 8 | p[5]);
                } else {
                    const std::uint8_t* p = in + 3 * x;
                    same = row[3 * x] == p[2] && row[3 * x + 1] == p[1] && row[3 * x + 2] == p[0];
                }
                if (!same)
                    FAIL() << "pixel " << x << ", " << y;
            }
        }
    }
}
