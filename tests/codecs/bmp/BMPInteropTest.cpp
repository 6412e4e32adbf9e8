// BMP files exchanged with an independent implementation, ImageMagick's
// `convert`: what our writer makes it reads with the same pixels, and what it
// writes our reader loads with the same pixels. Skipped when `convert` is not
// on the PATH.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "BMPTestUtil.h"
#include "tests/TestTempDir.h"

using namespace bmptest;

namespace {

#define REQUIRE_CONVERT()                                                                                  \
    do {                                                                                                   \
        if (std::system("command -v convert >/dev/null 2>&1") != 0) {                                      \
            GTEST_SKIP() << "ImageMagick's convert is not on the PATH (Debian package imagemagick); "       \
                            "interoperability tests skipped";                                              \
        }                                                                                                  \
    } while (false)

std::string Quoted(const fs::path& p)
{
    return "'" + p.string() + "'";
}

// Runs convert with the arguments; true when it ran and exited with 0.
bool Convert(const std::string& Args)
{
    const std::string cmd = "convert " + Args + " 2>&1";
    const int st = std::system(cmd.c_str());
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void WriteFile(const fs::path& p, const std::vector<std::uint8_t>& b)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

constexpr int W = 37, H = 23;
constexpr int kTrueColor = 0, kBlackWhite = 2, kTwoColors = -2, kOneColor = -1;

// The source pictures: NColors colours, in bands on the left and changing at
// every pixel on the right (runs and literals for RLE), so that every palette
// depth holds them exactly; black and white; two other colours; one colour;
// or a colour for each pixel.
TRGB SourceColor(int x, int y, int NColors)
{
    if (NColors == kTrueColor)
        return TRGB{std::uint8_t(x * y), std::uint8_t(y * 11), std::uint8_t(x * 7)};
    if (NColors == kBlackWhite)
        return (x / 3 + y) % 2 ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    if (NColors == kTwoColors)
        return (x / 3 + y) % 2 ? TRGB{40, 220, 250} : TRGB{120, 10, 60};
    if (NColors == kOneColor)
        return TRGB{40, 220, 250};
    const int i = (x < 20 ? x / 3 + y * 5 : x * 7 + y * 3) % NColors;
    return TRGB{std::uint8_t(i * 31 + 200), std::uint8_t(i * 97 + 30), std::uint8_t(i * 53)};
}

std::uint8_t SourceAlpha(int x, int y)
{
    return std::uint8_t(x * 13 + y * 3);
}

void MakeSource(TIEBitmap& b, int NColors, bool Alpha)
{
    b.Allocate(W, H, ie24RGB);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            b.SetPixels_ie24RGB(x, y, SourceColor(x, y, NColors));
    if (Alpha) {
        TIEBitmap* a = b.AlphaChannel();
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                a->Scanline(y)[x] = SourceAlpha(x, y);
    }
}

// The source as a binary PPM, or a PAM with alpha, for convert to read.
std::vector<std::uint8_t> SourceFile(int NColors, bool Alpha)
{
    const std::string head = Alpha ? "P7\nWIDTH " + std::to_string(W) + "\nHEIGHT " + std::to_string(H) +
                                         "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                                   : "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
    std::vector<std::uint8_t> b(head.begin(), head.end());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const TRGB c = SourceColor(x, y, NColors);
            b.insert(b.end(), {c.r, c.g, c.b});
            if (Alpha)
                b.push_back(SourceAlpha(x, y));
        }
    return b;
}

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return std::uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | std::uint32_t(b[at + 3]) << 24;
}

} // namespace

// Our writer at each depth and encoding; convert reads the file back as
// RGBA bytes, which must be the source's pixels (alpha 255 when the file has
// none). No palette file with the 64-byte OS/2 2.x header: ImageMagick 6
// misreads the four-byte palette entries of that header (it does the same to
// the BMP suite's q/pal8os2v2.bmp, which our reader loads as the suite shows).
TEST(BMPInterop, ImageMagickReadsOurFiles)
{
    REQUIRE_CONVERT();
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    struct Case {
        const char* what;
        int bps, spp, ncolors;
        TIOBMPCompression comp;
        TIOBMPVersion version;
        bool alpha;
        int fileBits;
    };
    const Case cases[] = {
        {"1 bit, black and white", 1, 1, kBlackWhite, ioBMP_UNCOMPRESSED, ioBMP_BM3, false, 1},
        {"1 bit, two colours", 1, 1, kTwoColors, ioBMP_UNCOMPRESSED, ioBMP_BM3, false, 1},
        {"1 bit, one colour", 1, 1, kOneColor, ioBMP_UNCOMPRESSED, ioBMP_BM3, false, 1},
        {"4 bits, OS/2 1.x header", 4, 1, 16, ioBMP_UNCOMPRESSED, ioBMP_BMOS2V1, false, 4},
        {"4 bits", 4, 1, 16, ioBMP_UNCOMPRESSED, ioBMP_BM3, false, 4},
        {"4 bits RLE", 4, 1, 16, ioBMP_RLE, ioBMP_BM3, false, 4},
        {"8 bits", 8, 1, 40, ioBMP_UNCOMPRESSED, ioBMP_BM3, false, 8},
        {"8 bits RLE", 8, 1, 40, ioBMP_RLE, ioBMP_BM3, false, 8},
        {"8 bits, OS/2 1.x header", 8, 1, 40, ioBMP_UNCOMPRESSED, ioBMP_BMOS2V1, false, 8},
        {"24 bits", 8, 3, kTrueColor, ioBMP_UNCOMPRESSED, ioBMP_BM3, false, 24},
        {"24 bits, OS/2 1.x header", 8, 3, kTrueColor, ioBMP_UNCOMPRESSED, ioBMP_BMOS2V1, false, 24},
        {"24 bits, OS/2 2.x header", 8, 3, kTrueColor, ioBMP_UNCOMPRESSED, ioBMP_BMOS2V2, false, 24},
        {"32 bits with alpha", 8, 3, kTrueColor, ioBMP_UNCOMPRESSED, ioBMP_BM3, true, 32},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIEBitmap src;
        MakeSource(src, c.ncolors, c.alpha);
        TIOParams p;
        p.BitsPerSample = c.bps;
        p.SamplesPerPixel = c.spp;
        p.BMP_Compression = c.comp;
        p.BMP_Version = c.version;
        TMemoryStream s;
        bool aborting = false;
        TProgressRec prog;
        prog.Aborting = &aborting;
        WriteBmpStream(s, src, p, prog, c.alpha);
        ASSERT_FALSE(aborting);
        const std::vector<std::uint8_t> bytes(s.Memory(), s.Memory() + s.Size());
        EXPECT_EQ(bytes[U32(bytes, 14) == 12 ? 24 : 28], c.fileBits);

        const fs::path bmp = dir.Path() / ("ours" + std::to_string(++n) + ".bmp");
        const fs::path raw = dir.Path() / ("ours" + std::to_string(n) + ".rgba");
        WriteFile(bmp, bytes);
        ASSERT_TRUE(Convert(Quoted(bmp) + " -depth 8 rgba:" + Quoted(raw)));
        const auto got = Slurp(raw);
        ASSERT_EQ(got.size(), std::size_t(W * H * 4));
        int bad = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const TRGB e = SourceColor(x, y, c.ncolors);
                const std::uint8_t ea = c.alpha ? SourceAlpha(x, y) : 255;
                const std::uint8_t* q = &got[std::size_t((y * W + x) * 4)];
                if (q[0] != e.r || q[1] != e.g || q[2] != e.b || q[3] != ea) {
                    if (++bad <= 3)
                        ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(q[0]) << " " << int(q[1]) << " "
                                      << int(q[2]) << " " << int(q[3]);
                }
            }
        EXPECT_EQ(bad, 0);
    }
}

// convert writes each BMP flavour it has; our reader loads the source's
// pixels, and its alpha where the file has some. The header size, depth and
// compression convert chose are checked too, so each row tests what it says.
TEST(BMPInterop, WeReadImageMagickFiles)
{
    REQUIRE_CONVERT();
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    struct Case {
        const char* what;
        int ncolors;
        bool alpha;
        const char* options; // between the source and the output
        const char* coder;   // BMP3: 40-byte header, BMP2: OS/2 1.x, BMP: version 5
        std::uint32_t infoSize;
        int bits;
        std::uint32_t compression;
    };
    const Case cases[] = {
        {"BMP3 1 bit, black and white", kBlackWhite, false, "-type Palette", "BMP3", 40, 1, 0},
        {"BMP3 1 bit, two colours", kTwoColors, false, "-type Palette", "BMP3", 40, 1, 0},
        {"BMP3 4 bits", 16, false, "-type Palette", "BMP3", 40, 4, 0},
        {"BMP3 8 bits", 40, false, "-type Palette -compress None", "BMP3", 40, 8, 0},
        {"BMP3 8 bits RLE", 40, false, "-type Palette -compress RLE", "BMP3", 40, 8, 1},
        {"BMP3 24 bits", kTrueColor, false, "-type TrueColor", "BMP3", 40, 24, 0},
        {"BMP3 32 bits with alpha", kTrueColor, true, "-define bmp3:alpha=true", "BMP3", 40, 32, 0},
        {"BMP2 8 bits", 40, false, "-type Palette", "BMP2", 12, 8, 0},
        {"BMP2 24 bits", kTrueColor, false, "-type TrueColor", "BMP2", 12, 24, 0},
        {"BMP 1 bit", kBlackWhite, false, "-type Palette", "BMP", 124, 1, 0},
        {"BMP 4 bits", 16, false, "-type Palette", "BMP", 124, 4, 0},
        {"BMP 8 bits RLE", 40, false, "-type Palette -compress RLE", "BMP", 124, 8, 1},
        {"BMP 24 bits", kTrueColor, false, "-type TrueColor", "BMP", 124, 24, 0},
        {"BMP 32 bits with alpha", kTrueColor, true, "", "BMP", 124, 32, 3},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path src = dir.Path() / ("src" + std::to_string(++n) + (c.alpha ? ".pam" : ".ppm"));
        const fs::path bmp = dir.Path() / ("im" + std::to_string(n) + ".bmp");
        WriteFile(src, SourceFile(c.ncolors, c.alpha));
        ASSERT_TRUE(Convert(Quoted(src) + " " + c.options + " " + c.coder + ":" + Quoted(bmp)));
        const auto bytes = Slurp(bmp);
        ASSERT_GT(bytes.size(), 54u);
        const std::uint32_t infoSize = U32(bytes, 14);
        EXPECT_EQ(infoSize, c.infoSize);
        EXPECT_EQ(bytes[infoSize == 12 ? 24 : 28], c.bits);
        if (infoSize != 12) {
            EXPECT_EQ(U32(bytes, 30), c.compression);
        }

        auto r = ReadBytes(bytes);
        ASSERT_FALSE(r->aborted);
        ASSERT_EQ(r->bmp.Width(), W);
        ASSERT_EQ(r->bmp.Height(), H);
        ASSERT_EQ(bool(r->mask), c.alpha);
        int bad = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const TRGB got = Pixel24(r->bmp, x, y);
                const bool alphaOk = !c.alpha || r->mask->GetPixel(x, y) == SourceAlpha(x, y);
                if (!(got == SourceColor(x, y, c.ncolors)) || !alphaOk) {
                    if (++bad <= 3)
                        ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(got.r) << " " << int(got.g) << " "
                                      << int(got.b);
                }
            }
        EXPECT_EQ(bad, 0);
    }
}
