// Anymaps exchanged with independent implementations: files ImageMagick's
// `convert` and Netpbm's programs write (each variant they have) load with
// the pixels those tools see in them, and what our writer makes they read
// back with our pixels. The tools' view of a file is Netpbm's plain dump
// (`pnmtopnm -plain`), parsed here with a few lines of stream reading.
// Skipped with a message when the tools are missing.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "PNMTestUtil.h"

using namespace pnmtest;

namespace {

// 29 is no multiple of 8, so a P4 row is 4 bytes with 3 padding bits, and row handling that
// ignores padding would show up as wrong pixels.
constexpr int W = 29, H = 7;

// The source picture: every channel changes along both axes.
std::uint16_t Source16(int x, int y, int k) { return std::uint16_t((x * 2251 + y * 7001 + k * 20011) % 65536); }
// Takes the high byte and does not round: for x = 1, y = 0, k = 0 the 16-bit value 2251 gives 8,
// while scaling it to 255 with rounding gives 9. The two 8-bit views of the source are therefore
// not interchangeable.
std::uint8_t Source8(int x, int y, int k) { return std::uint8_t(Source16(x, y, k) >> 8); }

Bytes SourcePpm(bool Wide)
{
    // Exactly one newline may follow the maximum; the raster starts at the next byte, so another
    // one would shift every sample.
    Bytes b = Text("P6\n" + std::to_string(W) + " " + std::to_string(H) + (Wide ? " 65535\n" : " 255\n"));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < 3; ++k) {
                // Samples above 8 bits are stored high byte first in this format. The cast on the
                // next push keeps the low byte.
                if (Wide)
                    b.push_back(std::uint8_t(Source16(x, y, k) >> 8));
                b.push_back(Wide ? std::uint8_t(Source16(x, y, k)) : Source8(x, y, k));
            }
    return b;
}

struct TPlain {
    int magic = 0, w = 0, h = 0;
    // Stays 1 for bitmaps, whose header has no maximum.
    long max = 1;
    std::vector<std::uint32_t> samples; // bitmaps: 1 black, as in the file
};

// Plain images one after the other, as `pnmtopnm -plain` prints them.
std::vector<TPlain> ParsePlain(const std::string& Text)
{
    std::istringstream in(Text);
    std::vector<TPlain> images;
    std::string magic;
    // Extraction skips the whitespace left after the previous raster, so the next token is the
    // next image's magic, or the loop ends at the end of the text.
    while (in >> magic) {
        TPlain p;
        p.magic = magic.size() == 2 ? magic[1] - '0' : 0;
        in >> p.w >> p.h;
        if (p.magic != 1)
            in >> p.max;
        const long n = long(p.w) * p.h * (p.magic == 3 ? 3 : 1);
        for (long i = 0; i < n; ++i) {
            // Bitmap digits may stand together without spaces, so they are read one character at a
            // time: "0101" is four samples, where reading a number would take it as one.
            if (p.magic == 1) {
                char c = 0;
                in >> c;
                p.samples.push_back(std::uint32_t(c == '1'));
            } else {
                long v = 0;
                in >> v;
                p.samples.push_back(std::uint32_t(v));
            }
        }
        // An image whose header or samples could not be read in full is dropped, and those before
        // it are kept. Reaching the end of the text right after the last sample is not a failure,
        // as that sets only the end-of-file state.
        if (!in)
            break;
        images.push_back(p);
    }
    return images;
}

std::vector<TPlain> NetpbmView(const fs::path& File)
{
    const fs::path out = File.string() + ".plain";
    // A failed command gives no images, which the callers catch by asserting the count before they
    // index the result.
    if (!Shell("pnmtopnm -plain " + Quoted(File) + " > " + Quoted(out)))
        return {};
    const Bytes b = Slurp(out);
    return ParsePlain(std::string(b.begin(), b.end()));
}

// What our reader should give for the tool's samples: rounded to the
// buffer's range; bitmaps as ie1g (a set bit white).
std::vector<std::uint32_t> Expected(const TPlain& p, bool Native)
{
    std::vector<std::uint32_t> v;
    // The file's maximum decides as well as the flag: a maximum of 255 or less scales to 255 even
    // for a native read, and a larger one to 65535 only for a native read.
    const long full = Native && p.max > 255 ? 65535 : 255;
    // Adding half the maximum before dividing rounds to nearest. With maximum 15, sample 7 gives
    // (1785 + 7) / 15 = 119; with maximum 1023 in a native read, 512 gives 32800.
    for (std::uint32_t s : p.samples)
        v.push_back(p.magic == 1 ? 1 - s : std::uint32_t((s * full + p.max / 2) / p.max));
    return v;
}

} // namespace

TEST(PNMInterop, WeReadWhatTheToolsWrite)
{
    PNM_REQUIRE_TOOL("convert", "imagemagick");
    PNM_REQUIRE_TOOL("pnmtopnm", "netpbm");
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    WriteFile(dir / "src8.ppm", SourcePpm(false));
    WriteFile(dir / "src16.ppm", SourcePpm(true));
    const std::string s8 = Quoted(dir / "src8.ppm"), s16 = Quoted(dir / "src16.ppm");
    // Netpbm commands end in ">" because they print to standard output, while `convert` takes the
    // file as an argument; appending the quoted name suits both. Cases that change depth or colour
    // are not lossless, so they are checked against the tool's view alone.
    const struct {
        const char* name;
        std::string cmd; // writes the file named by the last word
        int magic;
        bool fromSource; // lossless: must also hold the source's pixels
    } cases[] = {
        {"im-p6.ppm", "convert " + s8 + " ", 6, true},
        {"im-p3.ppm", "convert " + s8 + " -compress none ", 3, true},
        {"im-p6-16.ppm", "convert " + s16 + " -depth 16 ", 6, true},
        {"im-p3-16.ppm", "convert " + s16 + " -depth 16 -compress none ", 3, true},
        {"im-p5.pgm", "convert " + s8 + " -colorspace gray ", 5, false},
        {"im-p2.pgm", "convert " + s8 + " -colorspace gray -compress none ", 2, false},
        {"im-p5-16.pgm", "convert " + s16 + " -colorspace gray -depth 16 ", 5, false},
        {"im-p4.pbm", "convert " + s8 + " -monochrome ", 4, false},
        {"im-p1.pbm", "convert " + s8 + " -monochrome -compress none ", 1, false},
        {"nb-p3.ppm", "pnmtopnm -plain " + s8 + " >", 3, true},
        {"nb-p3-16.ppm", "pnmtopnm -plain " + s16 + " >", 3, true},
        {"nb-depth1023.ppm", "pnmdepth 1023 " + s16 + " >", 6, false},
        {"nb-depth15.ppm", "pnmdepth 15 " + s8 + " >", 6, false},
        {"nb-depth100-plain.ppm", "pnmdepth 100 " + s8 + " | pnmtopnm -plain >", 3, false},
        {"nb-p5.pgm", "ppmtopgm " + s8 + " >", 5, false},
        {"nb-p5-16.pgm", "ppmtopgm " + s16 + " >", 5, false},
        {"nb-p2-4095.pgm", "ppmtopgm " + s16 + " | pnmdepth 4095 | pnmtopnm -plain >", 2, false},
        {"nb-p4.pbm", "ppmtopgm " + s8 + " | pamthreshold | pamtopnm >", 4, false},
        {"nb-p1.pbm", "ppmtopgm " + s8 + " | pamthreshold | pamtopnm | pnmtopnm -plain >", 1, false},
        {"nb-from-pam.ppm", "convert " + s16 + " -depth 16 pam:- | pamtopnm >", 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        ASSERT_TRUE(Shell(c.cmd + " " + Quoted(file))) << c.cmd;
        const Bytes bytes = Slurp(file);
        ASSERT_GE(bytes.size(), 2u);
        // Makes sure the tool really wrote the variant the case is named for; otherwise another
        // encoding could pass and leave this one untested.
        EXPECT_EQ(bytes[1], '0' + c.magic);
        const std::vector<TPlain> view = NetpbmView(file);
        ASSERT_EQ(view.size(), 1u);
        for (const bool native : {false, true}) {
            const auto r = ReadBytes(bytes, {.Native = native});
            ASSERT_FALSE(r->aborted);
            ASSERT_EQ(r->bmp.Width(), W);
            ASSERT_EQ(r->bmp.Height(), H);
            // An 8-bit greymap loads as ie24RGB, with three equal channels, but the dump has one
            // sample a pixel, so Samples is told to give one. A native 16-bit greymap loads as
            // ie16g and needs no such folding.
            const bool grey = view[0].magic == 2;
            EXPECT_EQ(Samples(r->bmp, grey && r->bmp.PixelFormat() == ie24RGB), Expected(view[0], native));
            // A second check that does not depend on Netpbm's dump. A wide file read to 8 bits
            // must match the rounded 16-bit source, not Source8: 2251 becomes 9, not 8.
            if (c.fromSource) {
                const bool wide = view[0].max > 255;
                std::vector<std::uint32_t> src;
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x)
                        for (int k = 0; k < 3; ++k)
                            src.push_back(wide && native ? Source16(x, y, k)
                                          : wide ? (Source16(x, y, k) * 255u + 32767) / 65535
                                                 : Source8(x, y, k));
                EXPECT_EQ(Samples(r->bmp), src);
            }
        }
    }
}

TEST(PNMInterop, TheToolsReadWhatWeWrite)
{
    PNM_REQUIRE_TOOL("convert", "imagemagick");
    PNM_REQUIRE_TOOL("pnmtopnm", "netpbm");
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const Bytes src16 = SourcePpm(true);
    const struct {
        const char* what;
        TIEPixelFormat pf;
        int bps, spp, magic;
        long max;
    } cases[] = {
        {"bitmap", ie1g, 1, 1, 4, 1},
        {"8-bit greymap", ie8g, 8, 1, 5, 255},
        {"16-bit greymap", ie16g, 16, 1, 5, 65535},
        {"8-bit pixmap", ie24RGB, 8, 3, 6, 255},
        {"16-bit pixmap", ie48RGB, 16, 3, 6, 65535},
    };
    // Runs on across both loops, so each format and encoding gets its own files; the .raw name
    // below reuses the number just taken.
    int n = 0;
    for (const auto& c : cases) {
        for (const bool plain : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (plain ? ", plain" : ", binary"));
            // The picture in the buffer format, from the 16-bit source.
            const auto loaded = ReadBytes(src16, {.Native = true});
            ASSERT_FALSE(loaded->aborted);
            TIEBitmap b;
            b.Allocate(W, H, c.pf);
            b.CopyAndConvertFormat(loaded->bmp);
            // The loaded picture is already ie48RGB, so it is assigned as it is and replaces
            // whatever the conversion left.
            if (c.pf == ie48RGB)
                b.Assign(loaded->bmp);
            ASSERT_EQ(b.PixelFormat(), c.pf);
            TIOParams p;
            p.BitsPerSample = c.bps;
            p.SamplesPerPixel = c.spp;
            p.PXM_Comments = {"written by the test"};
            const TWritten w = WritePnm(b, p, plain);
            ASSERT_FALSE(w.aborted);
            const fs::path file = dir / ("ours" + std::to_string(++n) + ".pnm");
            WriteFile(file, w.bytes);

            // Netpbm sees our samples.
            const std::vector<TPlain> view = NetpbmView(file);
            ASSERT_EQ(view.size(), 1u);
            // The dump is plain whichever encoding was written, so 4, 5 and 6 become 1, 2 and 3 in
            // both passes. This checks the kind of image, not whether our file was plain or
            // binary.
            EXPECT_EQ(view[0].magic, c.magic - 3);
            EXPECT_EQ(view[0].max, c.max);
            std::vector<std::uint32_t> ours = Samples(b, c.pf == ie8g);
            // A set bit is white in the buffer, but 1 is black in the file, so the bits are
            // flipped before comparing.
            if (c.pf == ie1g)
                for (std::uint32_t& v : ours)
                    v = 1 - v;
            EXPECT_EQ(view[0].samples, ours);

            // ImageMagick too, at 16 bits.
            const fs::path raw = dir / ("ours" + std::to_string(n) + ".raw");
            const std::string kind = c.spp == 1 ? "gray" : "rgb";
            // Raw output has no header, and MSB order puts the high byte first, as the loop below
            // joins the pairs.
            ASSERT_TRUE(Shell("convert " + Quoted(file) + " -endian MSB -depth 16 " + kind + ":" + Quoted(raw)));
            const Bytes got = Slurp(raw);
            // Two bytes a sample; this also keeps got[i + 1] within the data.
            ASSERT_EQ(got.size(), ours.size() * 2);
            std::vector<std::uint32_t> im;
            for (std::size_t i = 0; i < got.size(); i += 2)
                im.push_back(std::uint32_t(got[i] << 8 | got[i + 1]));
            std::vector<std::uint32_t> want = Samples(b, c.pf == ie8g);
            // Scales our samples to 16 bits: 8-bit values times 257, so 255 becomes 65535 and 128
            // becomes 32896. Bitmaps are not flipped here, since ImageMagick gives brightness and
            // a set bit is white.
            for (std::uint32_t& v : want)
                v = c.pf == ie1g ? v * 65535 : c.max == 255 ? v * 257 : v;
            EXPECT_EQ(im, want);
        }
    }
}

// Several images in one file, put together with `cat`: Netpbm counts and
// reads them as we do.
TEST(PNMInterop, SeveralImagesAsNetpbmSeesThem)
{
    PNM_REQUIRE_TOOL("pamfile", "netpbm");
    PNM_REQUIRE_TOOL("pnmtopnm", "netpbm");
    TTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    WriteFile(dir / "a.ppm", SourcePpm(false));
    WriteFile(dir / "b.ppm", SourcePpm(true));
    const fs::path multi = dir / "multi.pnm";
    // The `&&` chain makes any failed step fail the whole command. `cat` adds nothing between
    // files, so the second image starts right after the first one's 29 * 7 * 3 = 609 raster bytes,
    // and a reader that is off by one byte misses its magic.
    ASSERT_TRUE(Shell("cd " + Quoted(dir.Path()) +
                      " && ppmtopgm b.ppm > c.pgm && ppmtopgm a.ppm | pamthreshold | pamtopnm > d.pbm"
                      " && pnmtopnm -plain a.ppm > e.ppm && cat a.ppm b.ppm c.pgm d.pbm e.ppm > multi.pnm"));
    const fs::path count = dir / "count.txt";
    ASSERT_TRUE(Shell("pamfile -count " + Quoted(multi) + " > " + Quoted(count)));
    const Bytes countText = Slurp(count);
    EXPECT_NE(std::string(countText.begin(), countText.end()).find("5 images"), std::string::npos);

    const Bytes bytes = Slurp(multi);
    {
        TIEMemStream s(bytes.data(), std::int64_t(bytes.size()));
        EXPECT_EQ(PxmStreamImageCount(s), 5);
    }
    const std::vector<TPlain> view = NetpbmView(multi);
    // Must hold before the loop, which indexes the view by image number.
    ASSERT_EQ(view.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Each pass starts again from the whole file and picks its image by index, so an image in
        // the middle is found only if those before it are skipped exactly.
        const auto r = ReadBytes(bytes, {.Native = true, .Index = i});
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->params.ImageCount(), 5);
        const bool grey = view[std::size_t(i)].magic == 2;
        EXPECT_EQ(Samples(r->bmp, grey && r->bmp.PixelFormat() == ie24RGB), Expected(view[std::size_t(i)], true));
    }
}
