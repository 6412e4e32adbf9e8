// PNG files exchanged with an independent implementation, ImageMagick's
// convert: the files our writer makes it reads with the same pixels and
// alpha, and the files it writes (every colour type and depth it offers)
// our reader loads with the pixels it decodes itself. Skipped when convert
// is not installed.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "PNGTestUtil.h"
#include "imaging/IEGlobalSettings.h"
#include "tests/TestTempDir.h"

using namespace pngtest;

namespace {

// ImageMagick's own program, not whatever stands in for it on the PATH.
std::string ConvertExe()
{
    // The bare name in the fallback is looked up by the shell that std::system starts, so a
    // convert elsewhere on the PATH still counts as installed.
    return fs::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper and the test would run on. The do/while makes it one statement that takes
// a semicolon.
#define REQUIRE_CONVERT()                                                                                  \
    do {                                                                                                   \
        if (std::system((ConvertExe() + " -version >/dev/null 2>&1").c_str()) != 0)                       \
            GTEST_SKIP() << "ImageMagick's convert is not installed (Debian package imagemagick); "        \
                            "interoperability tests skipped";                                              \
    } while (false)

// Keeps the shell from splitting or expanding a path. The path must not hold a single quote
// itself, since that would end the quoting early.
std::string Quoted(const fs::path& p)
{
    // The parentheses matter: braces would build a two-character string from the values 1 and the
    // quote.
    std::string q(1, '\'');
    q.append(p.string()).push_back('\'');
    return q;
}

// Args reach the shell as they stand, so callers quote their paths and leave options bare to be
// split into words. Messages from convert join the test's own output, where a failure can be read.
bool Convert(const std::string& Args)
{
    const std::string cmd = ConvertExe() + " " + Args + " 2>&1";
    const int st = std::system(cmd.c_str());
    // -1 means no child could be started, and WIFEXITED rules out one ended by a signal, whose
    // status has no exit code to read.
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Neither side of the picture is a multiple of 8, so packed rows end inside a byte: 29 one-bit
// samples fill three bytes and five bits of a fourth.
constexpr int W = 29, H = 19;

// NColors of 0 draws the three channels separately, 1 gives grey, and a larger number limits the
// picture to that many colours.
TRGB Colour(int x, int y, int NColors)
{
    if (NColors == 0)
        return TRGB{std::uint8_t(Noise(x, y, 0, 8)), std::uint8_t(Noise(x, y, 1, 8)), std::uint8_t(Noise(x, y, 2, 8))};
    if (NColors == 1) { // grey
        const std::uint8_t g = std::uint8_t(Noise(x, y, 0, 8));
        return TRGB{g, g, g};
    }
    // The products wrap at 256, yet different indices below 256 never share a colour, because the
    // factor 41 is odd. Index 0 gives 7, 60, 200; index 5 gives 212, 249 (from 505) and 9 (from
    // 265).
    const int i = int(Noise(x, y, 3, 16)) % NColors;
    return TRGB{std::uint8_t(i * 41 + 7), std::uint8_t(i * 89 + 60), std::uint8_t(i * 13 + 200)};
}

std::uint8_t Alpha(int x, int y)
{
    return std::uint8_t(Noise(x, y, 7, 8));
}

// What ImageMagick decodes a file to: red, green, blue, alpha bytes.
std::optional<TPicture> ImageMagickDecode(const fs::path& Png, const fs::path& Dir)
{
    // The rgba: format has no header, so the picture's size has to be known beforehand, and -depth
    // 8 brings 16-bit files down to one byte a sample. Each call overwrites the same file.
    const fs::path raw = Dir / "decoded.rgba";
    if (!Convert(Quoted(Png) + " -depth 8 " + Quoted("rgba:" + raw.string())))
        return std::nullopt;
    TPicture p;
    p.Width = W;
    p.Height = H;
    const Bytes rgba = Slurp(raw);
    // 29 x 19 x 4 is 2204 bytes; any other length means the decoded picture does not have the
    // expected size.
    if (rgba.size() != std::size_t(W * H * 4))
        return std::nullopt;
    // Reordered to blue, green, red, alpha, so that the result compares directly with what Picture
    // returns.
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        p.BGRA.insert(p.BGRA.end(), {rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3]});
    return p;
}

} // namespace

// Our writer's files of every kind: ImageMagick shows the picture the
// buffer holds, with its alpha (on or off at the threshold in a palette
// file, where transparent pixels' colour does not count).
TEST(PNGInterop, ImageMagickReadsOurFiles)
{
    REQUIRE_CONVERT();
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    // ncolors goes to Colour, bps and spp are asked of the writer, format is the buffer's, and
    // type is the colour type expected in the file. The RGBA case asks for 3 samples and still
    // expects type 6: the buffer's alpha brings the fourth.
    struct Case {
        const char* what;
        int ncolors, bps, spp;
        bool alpha;
        TIEPixelFormat format;
        int type;
    } cases[] = {
        {"RGB", 0, 8, 3, false, ie24RGB, 2},
        {"RGBA", 0, 8, 3, true, ie24RGB, 6},
        {"grey 8", 1, 8, 1, false, ie8g, 0},
        {"grey 16", 1, 16, 1, false, ie8g, 0},
        {"grey 1", 2, 1, 1, false, ie1g, 0},
        {"two colours at 1 bit", 2, 1, 1, false, ie24RGB, 3},
        {"palette of 100 colours", 100, 8, 1, false, ie24RGB, 3},
        {"palette with transparency", 100, 8, 1, true, ie24RGB, 3},
        {"palette buffer", 60, 8, 1, false, ie8p, 3},
    };
    for (const Case& c : cases)
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (interlaced ? ", interlaced" : ""));
            TIEBitmap b(W, H, ie24RGB);
            // The ie1g case does not use Colour: a pixel is black where x + y divides by 3 and
            // white elsewhere.
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    b.SetPixels_ie24RGB(x, y, c.format == ie1g ? ((x + y) % 3 ? TRGB{255, 255, 255} : TRGB{0, 0, 0})
                                                               : Colour(x, y, c.ncolors));
            if (c.format != ie24RGB)
                b.SetPixelFormat(c.format);
            if (c.alpha) {
                TIEBitmap* a = b.AlphaChannel();
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x)
                        a->SetPixels_ie8(x, y, Alpha(x, y));
            }
            // Taken after the format conversion and before writing, so whatever the conversion
            // changes is not held against the writer.
            const TPicture want = Picture(b);
            TIOParams p;
            p.BitsPerSample = c.bps;
            p.SamplesPerPixel = c.spp;
            p.PNG_Interlaced = interlaced;
            const auto png = WriteBytes(b, p);
            ASSERT_TRUE(png);
            // Equal pixels alone would not show this: a palette picture stored as RGB would look
            // the same.
            ASSERT_EQ(Ihdr(*png).ColorType, c.type);
            const fs::path file = dir.Path() / "ours.png";
            Spit(file, *png);
            const auto got = ImageMagickDecode(file, dir.Path());
            ASSERT_TRUE(got);
            if (c.type == 3 && c.alpha) {
                for (std::size_t i = 0; i < want.BGRA.size(); i += 4) {
                    // An alpha equal to the threshold counts as opaque.
                    const bool opaque = want.BGRA[i + 3] >= IEGlobalSettings().DefaultAlphaThreshold;
                    ASSERT_EQ(got->BGRA[i + 3], opaque ? 255 : 0) << i / 4;
                    if (opaque) {
                        // Three bytes only, as alpha was checked just above. The number printed is
                        // the pixel's index: 60 is column 2 of row 2.
                        ASSERT_TRUE(std::equal(&want.BGRA[i], &want.BGRA[i] + 3, &got->BGRA[i])) << i / 4;
                    }
                }
            } else {
                EXPECT_EQ(*got, want);
            }
        }
}

// ImageMagick's files of every colour type and depth it writes, plain and
// interlaced: our reader shows what ImageMagick decodes (16-bit samples
// within 1: it rounds where we take the high byte).
TEST(PNGInterop, WeReadImageMagickFiles)
{
    REQUIRE_CONVERT();
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    // The source as a PAM with alpha.
    std::string head = "P7\nWIDTH " + std::to_string(W) + "\nHEIGHT " + std::to_string(H) +
                       "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    // After the header come the samples, one byte each, row by row without padding.
    Bytes pam(head.begin(), head.end());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const TRGB c = Colour(x, y, 0);
            pam.insert(pam.end(), {c.r, c.g, c.b, Alpha(x, y)});
        }
    const fs::path src = dir.Path() / "src.pam";
    Spit(src, pam);
    // The source has alpha, so cases without it need -alpha off. A depth of 0 leaves the depth
    // unchecked.
    const struct {
        const char* what;
        std::string options;
        int type, depth;
    } cases[] = {
        {"RGB 8", "-alpha off -define png:color-type=2 -define png:bit-depth=8", 2, 8},
        {"RGB 16", "-alpha off -define png:color-type=2 -define png:bit-depth=16", 2, 16},
        {"RGBA 8", "-define png:color-type=6 -define png:bit-depth=8", 6, 8},
        {"RGBA 16", "-define png:color-type=6 -define png:bit-depth=16", 6, 16},
        {"grey 8", "-alpha off -colorspace Gray -define png:color-type=0 -define png:bit-depth=8", 0, 8},
        {"grey 16", "-alpha off -colorspace Gray -define png:color-type=0 -define png:bit-depth=16", 0, 16},
        {"grey 4", "-alpha off -colorspace Gray -depth 4 -define png:color-type=0 -define png:bit-depth=4", 0, 4},
        {"grey 2", "-alpha off -colorspace Gray -depth 2 -define png:color-type=0 -define png:bit-depth=2", 0, 2},
        {"grey 1", "-alpha off -colorspace Gray -threshold 50% -define png:color-type=0 -define png:bit-depth=1", 0, 1},
        {"grey and alpha 8", "-colorspace Gray -define png:color-type=4 -define png:bit-depth=8", 4, 8},
        {"grey and alpha 16", "-colorspace Gray -define png:color-type=4 -define png:bit-depth=16", 4, 16},
        {"palette 8", "-alpha off -colors 200 -define png:color-type=3 -define png:bit-depth=8", 3, 8},
        // ImageMagick 6 picks the depth of small palettes itself.
        {"palette of 16", "-alpha off -colors 16 -type Palette -depth 4", 3, 0},
        {"palette of 4", "-alpha off -colors 4 -type Palette -depth 2", 3, 0},
        {"palette of 2", "-alpha off -colors 2 -type Palette", 3, 0},
        {"palette with tRNS", "-channel A -threshold 50% +channel -colors 100 PNG8", 3, 8},
    };
    for (const auto& c : cases)
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (interlaced ? ", interlaced" : ""));
            const fs::path out = dir.Path() / "theirs.png";
            // A trailing "PNG8" names the output's format.
            std::string options = c.options, target = out.string();
            // The format name has to be joined to the output's name, so the five characters are
            // cut from the options and the prefix goes inside the quotes, as
            // 'PNG8:/dir/theirs.png'.
            if (options.ends_with(" PNG8")) {
                options.resize(options.size() - 5);
                target = "PNG8:" + target;
            }
            // The source comes first because convert applies its operators to images already read.
            std::string args = Quoted(src);
            args.append(" ").append(options).append(interlaced ? " -interlace PNG " : " ").append(Quoted(target));
            ASSERT_TRUE(Convert(args));
            const Bytes png = Slurp(out);
            const TIhdr h = Ihdr(png);
            // The header is checked before the pixels, so that a file of another kind cannot pass
            // for the one the case names.
            ASSERT_EQ(h.ColorType, c.type);
            if (c.depth) {
                ASSERT_EQ(h.Depth, c.depth);
            }
            ASSERT_EQ(h.Interlace, interlaced ? 1 : 0);
            // The reference is the written file decoded again, not the source, so colours lost in
            // ImageMagick's own reduction do not count.
            const auto want = ImageMagickDecode(out, dir.Path());
            ASSERT_TRUE(want);
            auto r = ReadBytes(png);
            ASSERT_FALSE(r->aborted);
            // For example, the sample 0x12FF has the high byte 18 but rounds to 19.
            EXPECT_LE(MaxDifference(Picture(r->bmp), *want), c.depth == 16 ? 1 : 0);
        }
}
