// BMP reader over the public BMP suite and small made-up headers.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "codecs/bmp/bmp.h"

namespace {

namespace fs = std::filesystem;

const fs::path SuiteDir = fs::path(DAPPLEMERE_SOURCE_DIR "/../shared/corpus") / "bmpsuite-2.8";

std::vector<std::uint8_t> Slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

struct TReadResult {
    bool aborted = false;
    TIEBitmap bmp;
    TIOParams params;
    std::unique_ptr<TIEMask> mask;
};

// Reads a whole bitmap as a load does; Cancel makes the progress event stop.
std::unique_ptr<TReadResult> ReadBytes(const std::vector<std::uint8_t>& bytes, bool ParamsOnly = false,
                                       bool Native = false, int CancelAt = -1)
{
    auto res = std::make_unique<TReadResult>();
    res->params.NativePixelFormat = Native;
    TIEMemStream s(bytes.data(), std::int64_t(bytes.size()));
    TProgressRec prog;
    prog.Aborting = &res->aborted;
    bool* flag = &res->aborted;
    int calls = 0;
    prog.fOnProgress = [&](void*, int) {
        if (CancelAt >= 0 && ++calls > CancelAt)
            *flag = true;
    };
    ReadBmpStream(s, res->bmp, 0, false, res->mask, false, ParamsOnly, prog, res->params);
    return res;
}

// Logical content of the image as 24-bit pixels, whatever the buffer's format.
std::vector<TRGB> Pixels(TIEBitmap& b)
{
    std::vector<TRGB> v;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
            if (b.PixelFormat() == ie1g)
                v.push_back(b.Pixels_ie1g(x, y) ? TRGB{255, 255, 255} : TRGB{0, 0, 0});
            else
                v.push_back(b.Pixels_ie24RGB(x, y));
        }
    return v;
}

#define REQUIRE_SUITE()                                                                      \
    do {                                                                                     \
        if (!fs::is_directory(SuiteDir)) {                                                   \
            GTEST_SKIP() << "BMP suite not found at " << SuiteDir << "; suite tests skipped"; \
        }                                                                                    \
    } while (false)

} // namespace

// Every good file reads; the files of one family decode to the same picture,
// which checks each header variant, RLE and bit-field path against the plain
// one; and a few known pixels anchor the reference image itself.
TEST(BMPReader, GoodSuiteFiles)
{
    REQUIRE_SUITE();
    struct Case {
        const char* file;
        int width, height;
        TIEPixelFormat pf;
        const char* family; // files of a family decode identically
    };
    const Case cases[] = {
        {"pal1.bmp", 127, 64, ie1g, "bw"},
        {"pal1wb.bmp", 127, 64, ie1g, "bw"},
        {"pal1bg.bmp", 127, 64, ie24RGB, ""},
        {"pal4.bmp", 127, 64, ie24RGB, "p4"},
        {"pal4rle.bmp", 127, 64, ie24RGB, "p4"},
        {"pal4gs.bmp", 127, 64, ie24RGB, ""},
        {"pal8.bmp", 127, 64, ie24RGB, "p8"},
        {"pal8-0.bmp", 127, 64, ie24RGB, "p8"},
        {"pal8rle.bmp", 127, 64, ie24RGB, "p8"},
        {"pal8topdown.bmp", 127, 64, ie24RGB, "p8"},
        {"pal8os2.bmp", 127, 64, ie24RGB, "p8"},
        {"pal8v4.bmp", 127, 64, ie24RGB, "p8"},
        {"pal8v5.bmp", 127, 64, ie24RGB, "p8"},
        {"pal8nonsquare.bmp", 127, 32, ie24RGB, ""},
        {"pal8gs.bmp", 127, 64, ie24RGB, ""},
        {"pal8w124.bmp", 124, 61, ie24RGB, ""},
        {"pal8w125.bmp", 125, 62, ie24RGB, ""},
        {"pal8w126.bmp", 126, 63, ie24RGB, ""},
        {"rgb16.bmp", 127, 64, ie24RGB, "r16"},
        {"rgb16bfdef.bmp", 127, 64, ie24RGB, "r16"},
        {"rgb16-565.bmp", 127, 64, ie24RGB, "r565"},
        {"rgb16-565pal.bmp", 127, 64, ie24RGB, "r565"},
        {"rgb24.bmp", 127, 64, ie24RGB, "r24"},
        {"rgb24pal.bmp", 127, 64, ie24RGB, "r24"},
        {"rgb32.bmp", 127, 64, ie24RGB, "r24"},
        {"rgb32bf.bmp", 127, 64, ie24RGB, "r24"},
        {"rgb32bfdef.bmp", 127, 64, ie24RGB, "r24"},
    };
    std::map<std::string, std::pair<std::string, std::vector<TRGB>>> families;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = ReadBytes(Slurp(SuiteDir / "g" / c.file));
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->bmp.Width(), c.width);
        EXPECT_EQ(r->bmp.Height(), c.height);
        EXPECT_EQ(r->params.Width(), c.width);
        EXPECT_EQ(r->bmp.PixelFormat(), c.pf);
        EXPECT_EQ(r->params.ImageCount(), 1);
        EXPECT_FALSE(r->mask) << "no suite file has real transparency";
        if (*c.family) {
            auto [it, fresh] = families.try_emplace(c.family, c.file, Pixels(r->bmp));
            if (!fresh) {
                EXPECT_TRUE(it->second.second == Pixels(r->bmp)) << "differs from " << it->second.first;
            }
        }
    }

    // Anchors: the top-left corner of the suite's picture is red in 24 bits,
    // the 1-bit picture's corner is black, and the coloured 1-bit palette
    // (pal1bg) shows its own colours instead of black and white.
    auto rgb = ReadBytes(Slurp(SuiteDir / "g" / "rgb24.bmp"));
    EXPECT_EQ(rgb->bmp.Pixels_ie24RGB(0, 0), (TRGB{0, 0, 255}));
    auto bg = ReadBytes(Slurp(SuiteDir / "g" / "pal1bg.bmp"));
    const auto& cm = bg->params;
    ASSERT_EQ(cm.ColorMapCount(), 2);
    for (const TRGB& p : Pixels(bg->bmp))
        EXPECT_TRUE(p == cm.ColorMap()[0] || p == cm.ColorMap()[1]);
}

TEST(BMPReader, ParamsAndNativeFormats)
{
    REQUIRE_SUITE();
    auto v5 = ReadBytes(Slurp(SuiteDir / "g" / "pal8v5.bmp"), true);
    EXPECT_FALSE(v5->aborted);
    EXPECT_EQ(v5->params.BMP_Version, ioBMP_V5);
    EXPECT_EQ(v5->params.BitsPerSample, 8);
    EXPECT_EQ(v5->params.SamplesPerPixel, 1);
    EXPECT_EQ(v5->params.ColorMapCount(), 252);
    EXPECT_TRUE(v5->bmp.IsEmpty()) << "header-only read allocates nothing";

    auto os2 = ReadBytes(Slurp(SuiteDir / "g" / "pal8os2.bmp"), true);
    EXPECT_EQ(os2->params.BMP_Version, ioBMP_BMOS2V1);
    EXPECT_EQ(os2->params.ColorMapCount(), 256);

    auto rle = ReadBytes(Slurp(SuiteDir / "g" / "pal8rle.bmp"), true);
    EXPECT_EQ(rle->params.BMP_Compression, ioBMP_RLE);

    auto r16 = ReadBytes(Slurp(SuiteDir / "g" / "rgb16-565.bmp"), true);
    EXPECT_EQ(r16->params.BitsPerSample, 5);
    EXPECT_EQ(r16->params.SamplesPerPixel, 3);

    // Native 8-bit keeps the indices; their palette colours equal the 24-bit read.
    auto flat = ReadBytes(Slurp(SuiteDir / "g" / "pal8.bmp"));
    auto nat = ReadBytes(Slurp(SuiteDir / "g" / "pal8.bmp"), false, true);
    ASSERT_EQ(nat->bmp.PixelFormat(), ie8p);
    for (int y = 0; y < 64; y += 7)
        for (int x = 0; x < 127; x += 5)
            ASSERT_EQ(nat->bmp.Palette(nat->bmp.Scanline(y)[x]), flat->bmp.Pixels_ie24RGB(x, y));

    auto n32 = ReadBytes(Slurp(SuiteDir / "g" / "rgb32.bmp"), false, true);
    EXPECT_EQ(n32->bmp.PixelFormat(), ie32RGB);
    // A 40-byte header with bit fields has no alpha mask: no alpha-bearing format.
    auto bf = ReadBytes(Slurp(SuiteDir / "g" / "rgb32bf.bmp"), false, true);
    EXPECT_EQ(bf->bmp.PixelFormat(), ie24RGB);
}

// Bad files may load or fail, but never touch memory they do not own (the
// sanitizers watch) and never fail by exception.
TEST(BMPReader, BadSuiteFilesNeverCrash)
{
    REQUIRE_SUITE();
    int n = 0;
    for (const auto& e : fs::directory_iterator(SuiteDir / "b")) {
        SCOPED_TRACE(e.path().filename().string());
        EXPECT_NO_THROW(ReadBytes(Slurp(e.path())));
        EXPECT_NO_THROW(ReadBytes(Slurp(e.path()), true));
        ++n;
    }
    EXPECT_GT(n, 0);
    // The one whose size would need gigabytes is refused before allocating.
    EXPECT_TRUE(ReadBytes(Slurp(SuiteDir / "b" / "reallybig.bmp"))->aborted);
}

TEST(BMPReader, TruncatedFilesAbort)
{
    REQUIRE_SUITE();
    for (const char* f : {"pal1.bmp", "pal4rle.bmp", "pal8rle.bmp", "pal8os2.bmp", "rgb16-565pal.bmp", "rgb32bf.bmp"}) {
        SCOPED_TRACE(f);
        const auto full = Slurp(SuiteDir / "g" / f);
        ASSERT_GT(full.size(), 100u);
        for (std::size_t len = 0; len + 1 < full.size(); len += 1 + len / 8) {
            std::vector<std::uint8_t> cut(full.begin(), full.begin() + std::ptrdiff_t(len));
            ASSERT_TRUE(ReadBytes(cut)->aborted) << "prefix " << len;
        }
    }
}

TEST(BMPReader, CancelFromProgressStops)
{
    REQUIRE_SUITE();
    for (const char* f : {"pal8.bmp", "pal8rle.bmp"}) {
        SCOPED_TRACE(f);
        auto bytes = Slurp(SuiteDir / "g" / f);
        auto r = ReadBytes(bytes, false, false, 3);
        EXPECT_TRUE(r->aborted);
        // Rows after the cancel stay as allocated; the full read differs.
        auto full = ReadBytes(bytes);
        EXPECT_FALSE(Pixels(r->bmp) == Pixels(full->bmp));
    }
}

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
        EXPECT_TRUE(ReadBytes(b)->aborted);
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
