// Icons exchanged with an independent implementation, ImageMagick: a
// three-image icon our multi-image writer makes, and one our writer makes
// at several sizes, are read by ImageMagick with the same sizes, depths and
// pixels; the icons ImageMagick writes (32-bit, 4 and 8-bit palettes with
// and without a mask, PNG images) load with ours as ImageMagick decodes
// them. Skipped when ImageMagick is not installed.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "IcoTestUtil.h"
#include "codecs/ico/IcoImages.h"
#include "tests/TestTempDir.h"

using namespace icotest;

namespace {

// ImageMagick's own programs, not whatever stands in for them on the PATH.
std::string Tool(const char* Name)
{
    const std::string own = std::string("/usr/bin/") + Name;
    return fs::exists(own) ? own : Name;
}

#define REQUIRE_IMAGEMAGICK()                                                                              \
    do {                                                                                                   \
        if (std::system((Tool("convert") + " -version >/dev/null 2>&1").c_str()) != 0)                    \
            GTEST_SKIP() << "ImageMagick's convert is not installed (Debian package imagemagick); "        \
                            "interoperability tests skipped";                                              \
    } while (false)

std::string Quoted(const std::string& s)
{
    return "'" + s + "'";
}

bool RunCommand(const std::string& Command)
{
    const int st = std::system((Command + " 2>&1").c_str());
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string Output(const std::string& Command)
{
    std::string out;
    if (FILE* p = popen(Command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

// What ImageMagick decodes image Index of an icon to.
std::optional<std::vector<TRGBA8>> Decode(const fs::path& Ico, int Index, const fs::path& Dir)
{
    const fs::path raw = Dir / "decoded.rgba";
    if (!RunCommand(Tool("convert") + " " + Quoted(Ico.string() + "[" + std::to_string(Index) + "]") + " -depth 8 " +
             Quoted("rgba:" + raw.string())))
        return std::nullopt;
    const Bytes b = Slurp(raw);
    std::vector<TRGBA8> v;
    for (std::size_t i = 0; i + 3 < b.size(); i += 4)
        v.push_back(TRGBA8{b[i], b[i + 1], b[i + 2], b[i + 3]});
    return v;
}

// ImageMagick's view of each image: width, height, depth, type and colours.
std::vector<std::string> Describe(const fs::path& Ico)
{
    std::istringstream in(Output(Tool("identify") + " -format '%w %h %z %[type] %k\\n' " + Quoted(Ico.string())));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TRGB Gradient(int x, int y)
{
    return TRGB{std::uint8_t(x * 8), std::uint8_t(y * 8), std::uint8_t(x ^ y)};
}

} // namespace

// Three images of their own sizes and depths: a 1-bit one, a 32-bit one with
// an alpha ramp, an 8-bit one of 100 colours with a transparent corner.
TEST(IcoInterop, ImageMagickReadsOurThreeImageIcon)
{
    REQUIRE_IMAGEMAGICK();
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    TIEBitmap a(16, 16, ie24RGB), b(32, 32, ie24RGB), c(48, 48, ie24RGB);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            a.SetPixels_ie24RGB(x, y, (x + y) % 3 ? TRGB{255, 255, 255} : TRGB{0, 0, 0});
    a.SetPixelFormat(ie1g);
    TIEBitmap* ab = b.AlphaChannel();
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            b.SetPixels_ie24RGB(x, y, Gradient(x, y));
            ab->SetPixels_ie8(x, y, std::uint8_t(x * 8));
        }
    TIEBitmap* ac = c.AlphaChannel();
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x) {
            const int i = (x * 5 + y * 9) % 100;
            c.SetPixels_ie24RGB(x, y, TRGB{std::uint8_t(i), std::uint8_t(200 - i), std::uint8_t(i * 3)});
            ac->SetPixels_ie8(x, y, x < 8 && y < 8 ? 0 : 255);
        }
    TIOParams pa, pb, pc;
    pc.BitsPerSample = 8;
    pc.SamplesPerPixel = 1;
    const TIcoImage images[] = {{&a, &pa}, {&b, &pb}, {&c, &pc}};
    const fs::path ico = dir.Path() / "three.ico";
    ASSERT_TRUE(WriteIcoImages(ico.string(), images));

    const std::vector<std::string> seen = Describe(ico);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "16 16 1 Bilevel 2");
    EXPECT_EQ(seen[1], "32 32 8 TrueColorAlpha 1024");
    // The 100 colours and the transparent corner's black.
    EXPECT_EQ(seen[2], "48 48 8 PaletteAlpha 101");
    TIEBitmap* sources[] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto got = Decode(ico, i, dir.Path());
        ASSERT_TRUE(got);
        EXPECT_EQ(Visible(*got), Visible(Picture(*sources[i])));
    }
}

// One picture at several sizes and depths, bitmap and PNG images.
TEST(IcoInterop, ImageMagickReadsOurSizes)
{
    REQUIRE_IMAGEMAGICK();
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    TIEBitmap b(64, 64, ie24RGB);
    TIEBitmap* a = b.AlphaChannel();
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            b.SetPixels_ie24RGB(x, y, x < 32 ? TRGB{20, 200, 90} : TRGB{250, 10, 60});
            a->SetPixels_ie8(x, y, y < 8 ? 0 : 255);
        }
    for (TIOICOFormat format : {ieifICO, ieifPNG}) {
        SCOPED_TRACE(format == ieifPNG ? "PNG" : "bitmap");
        TIOParams p;
        p.ICO_Format = format;
        const auto bytes = WriteBytes(b, p, {{16, 16}, {32, 32}, {64, 64}}, {4, 8, 32});
        ASSERT_TRUE(bytes);
        const fs::path ico = dir.Path() / "sizes.ico";
        Spit(ico, *bytes);
        const std::vector<std::string> seen = Describe(ico);
        ASSERT_EQ(seen.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const int side = 16 << i;
            // ImageMagick names a 4-bit bitmap's depth; a PNG stores 4 bits
            // as an 8-bit palette.
            const int depth = i == 0 && format == ieifICO ? 4 : 8;
            const std::string size = std::to_string(side) + " " + std::to_string(side) + " ";
            EXPECT_EQ(seen[std::size_t(i)].rfind(size + std::to_string(depth) + " ", 0), 0u) << seen[std::size_t(i)];
            const auto got = Decode(ico, i, dir.Path());
            ASSERT_TRUE(got);
            auto ours = ReadBytes(*bytes, TReadOptions{.Index = i});
            ASSERT_FALSE(ours->aborted);
            EXPECT_EQ(Visible(*got), Visible(Picture(*ours)));
        }
    }
}

// Icons ImageMagick writes load with ours as ImageMagick decodes them.
TEST(IcoInterop, WeReadImageMagickIcons)
{
    REQUIRE_IMAGEMAGICK();
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    // A 29 x 19 source with an alpha ramp, as a PAM.
    std::string head = "P7\nWIDTH 29\nHEIGHT 19\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    Bytes pam(head.begin(), head.end());
    for (int y = 0; y < 19; ++y)
        for (int x = 0; x < 29; ++x) {
            const TRGB c = Noise(x, y, 3);
            pam.insert(pam.end(), {c.r, c.g, c.b, std::uint8_t(x * 9)});
        }
    const fs::path src = dir.Path() / "src.pam";
    Spit(src, pam);
    const struct {
        const char* what;
        std::string options;
        int images;
    } cases[] = {
        {"32 bits with alpha", "", 1},
        {"32 bits, alpha off", "-alpha off", 1},
        {"4-bit palette", "-alpha off -colors 16 -type Palette", 1},
        {"8-bit palette", "-alpha off -colors 200 -type Palette", 1},
        {"4-bit palette with a mask", "-channel A -threshold 50% +channel -colors 12 -type PaletteAlpha", 1},
        {"PNG and bitmaps at several sizes", "-define icon:auto-resize=256,48,16", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path ico = dir.Path() / "im.ico";
        ASSERT_TRUE(RunCommand(Tool("convert") + " " + Quoted(src.string()) + " " + c.options + " " + Quoted(ico.string())));
        const Bytes bytes = Slurp(ico);
        ASSERT_EQ(Directory(bytes).size(), std::size_t(c.images));
        for (int i = 0; i < c.images; ++i) {
            SCOPED_TRACE(i);
            const auto want = Decode(ico, i, dir.Path());
            ASSERT_TRUE(want);
            auto ours = ReadBytes(bytes, TReadOptions{.Index = i});
            ASSERT_FALSE(ours->aborted);
            EXPECT_EQ(Visible(Picture(*ours)), Visible(*want));
        }
    }
}
