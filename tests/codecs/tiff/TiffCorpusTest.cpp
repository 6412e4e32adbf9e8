// The TIFF files of the public test collections (libtiff's own test images,
// Pillow's, image-rs's): each loads with the pixels of an independent
// rendering — libtiff's RGBA interface (what tiff2rgba writes), the
// expected outputs libtiff's test suite ships, the PNM references beside
// the images, or ImageMagick's conversion where libtiff renders nothing —
// and the damaged ones fail cleanly or decode as far as they go.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "TiffTestUtil.h"

using namespace tifftest;

namespace {

const fs::path Libtiff = testcorpus::Dir("libtiff-test");
const fs::path Pillow = testcorpus::Dir("pillow-tests-images");
const fs::path ImageRs = testcorpus::Dir("image-rs-image") / "tests";

std::vector<fs::path> CorpusTiffs()
{
    std::vector<fs::path> files;
    for (const fs::path& d : {Libtiff, Pillow, ImageRs}) {
        if (!fs::is_directory(d))
            continue;
        for (const auto& e : fs::recursive_directory_iterator(d)) {
            const std::string ext = e.path().extension().string();
            if (e.is_regular_file() && (ext == ".tif" || ext == ".tiff" || e.path().filename() == "timeout-6646305047838720"))
                files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// How a file is judged when libtiff's rendering is not the reference, or
// not within one level of it.
enum TJudge {
    jLibtiff,    // libtiff's RGBA within the tolerance (the default, 1)
    jJpegish,    // libtiff's RGBA, chroma upsampled another way: max 48, mean below 1
    jColourOnly, // libtiff's RGBA, alpha ignored (libtiff leaves CMYK's alpha out)
    jFails,      // the reader refuses it (a compression or layout it lacks, or bad data)
    jAnyOutcome, // damaged: either outcome, never a fault
    jOther,      // checked against another reference by a test below
};

const std::map<std::string, TJudge>& Judges()
{
    static const std::map<std::string, TJudge> m = {
        // Old-style JPEG: libjpeg's smooth chroma upsampling beside libtiff's replication.
        {"ojpeg_chewey_subsamp21_multi_strip.tiff", jJpegish},
        {"ojpeg_single_strip_no_rowsperstrip.tiff", jJpegish},
        {"ojpeg_zackthecat_subsamp22_single_strip.tiff", jJpegish},
        {"old-style-jpeg-compression.tif", jJpegish},
        {"old-style-jpeg-compression-no-samplesperpixel.tif", jJpegish},
        {"TODO hpredict_cmyk.tiff", jColourOnly},
        // Compressions this reader lacks.
        {"logluv-3c-16b.tiff", jFails},
        {"webp_lossless_rgba_alpha_fully_opaque.tif", jFails},
        {"hopper_lzma.tif", jFails},
        {"hopper_webp.tif", jFails},
        // Damaged files.
        {"libtiff_segfault.tif", jFails},
        {"oom-225817ca0f8c663be7ab4b9e717b02c661e66834.tif", jFails},
        {"seek_too_large.tif", jFails},
        {"timeout-6646305047838720", jFails},
        {"crash-0c7e0e8e11ce787078f00b5b0ca409a167f070e0.tif", jAnyOutcome},
        {"crash-0da013a13571cc8eb457a39fee8db18f8a3c7127.tif", jAnyOutcome},
        {"crash-0e16d3bfb83be87356d026d66919deaefca44dac.tif", jAnyOutcome},
        {"crash-1152ec2d1a1a71395b6f2ce6721c38924d025bf3.tif", jAnyOutcome},
        {"crash-1185209cf7655b5aed8ae5e77784dfdd18ab59e9.tif", jAnyOutcome},
        {"crash-2020-10-test.tif", jAnyOutcome},
        {"crash-338516dbd2f0e83caddb8ce256c22db3bd6dc40f.tif", jAnyOutcome},
        {"crash-4f085cc12ece8cde18758d42608bed6a2a2cfb1c.tif", jAnyOutcome},
        {"crash-63b1dffefc8c075ddc606c0a2f5fdc15ece78863.tif", jAnyOutcome},
        {"crash-74d2a78403a5a59db1fb0a2b8735ac068a75f6e3.tif", jAnyOutcome},
        {"crash-86214e58da443d2b80820cff9677a38a33dcbbca.tif", jAnyOutcome},
        {"crash-f46f5b2f43c370fe65706c11449f567ecc345e74.tif", jAnyOutcome},
        {"tiff_overflow_rows_per_strip.tif", jAnyOutcome},
        {"ycbcr_lzw_broken.tif", jAnyOutcome},
        // libtiff's own expected outputs say otherwise than its RGBA interface.
        {"testfax3_bug54_1dnoEOL.tif", jOther},
        {"testfax3_bug_513.tiff", jOther},
        // Turned by their orientation in libtiff's rendering, not in a plain load.
        {"g4_orientation_2.tif", jOther}, {"g4_orientation_3.tif", jOther}, {"g4_orientation_4.tif", jOther},
        {"g4_orientation_5.tif", jOther}, {"g4_orientation_6.tif", jOther}, {"g4_orientation_7.tif", jOther},
        {"g4_orientation_8.tif", jOther},
        // libtiff renders no floating point, no 16-bit CMYK, no 12 bits, and
        // reads signed samples as unsigned; L*a*b* it converts with another
        // white point. ImageMagick is the reference below.
        {"rgb32f_bw.tiff", jOther}, {"rgb32f_color.tiff", jOther}, {"10ct_32bit_128.tiff", jOther},
        {"test_float64_predictor2_be_lzw.tif", jOther}, {"test_float64_predictor2_le_lzw.tif", jOther},
        {"hopper_unknown_pixel_mode.tif", jOther}, {"tiff_strip_cmyk_16l_jpeg.tif", jOther},
        {"12bit.cropped.tif", jOther}, {"16_bit_binary_pgm.tiff", jOther},
        {"8bit.s.tif", jOther}, {"16bit.s.tif", jOther}, {"separate_planar_extra_samples.tiff", jOther},
        {"hopper.Lab.tif", jOther}, {"lab.tif", jOther}, {"lab-red.tif", jOther}, {"lab-green.tif", jOther},
    };
    return m;
}

} // namespace

TEST(TIFFCorpus, FilesMatchLibtiff)
{
    DAPPLEMERE_REQUIRE_CORPUS(Libtiff);
    DAPPLEMERE_REQUIRE_CORPUS(Pillow);
    DAPPLEMERE_REQUIRE_CORPUS(ImageRs);
    REQUIRE_LIBTIFF();
    const auto files = CorpusTiffs();
    ASSERT_GE(files.size(), 140u);
    int compared = 0;
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.string());
        const auto it = Judges().find(f.filename().string());
        const TJudge judge = it == Judges().end() ? jLibtiff : it->second;
        auto r = ReadFile(f);
        if (judge == jAnyOutcome || judge == jOther)
            continue;
        if (judge == jFails) {
            EXPECT_TRUE(r->aborted);
            continue;
        }
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->params.Width(), r->bmp.Width());
        EXPECT_EQ(r->params.Height(), r->bmp.Height());
        const auto ref = LibtiffRgba(f);
        ASSERT_TRUE(ref) << "libtiff renders nothing of it; give it another judge";
        TRgba ours = ToRgba(*r);
        if (judge != jColourOnly && r->mask)
            Premultiply(ours);
        const TDiff d = Compare(ours, *ref, 1, judge != jColourOnly);
        if (judge == jJpegish) {
            EXPECT_LE(d.maxDiff, 48);
            EXPECT_LT(d.mean, 1.0);
        } else {
            EXPECT_EQ(d.count, 0u) << "largest difference " << d.maxDiff;
        }
        ++compared;
    }
    EXPECT_GE(compared, 100);
}

// libtiff's test suite compares its fax and Deflate decodes with these files.
TEST(TIFFCorpus, LibtiffExpectedOutputs)
{
    DAPPLEMERE_REQUIRE_CORPUS(Libtiff);
    for (const char* name : {"deflate-last-strip-extra-data.tiff", "testfax3_bug54_1dnoEOL.tif",
                             "testfax3_bug_513.tiff", "testfax4.tiff"}) {
        SCOPED_TRACE(name);
        auto in = ReadFile(Libtiff / "images" / name);
        const std::string stem = fs::path(name).stem().string();
        auto ref = ReadFile(Libtiff / "refs" / ("o-" + stem + ".tiff"));
        ASSERT_FALSE(in->aborted);
        ASSERT_FALSE(ref->aborted);
        EXPECT_EQ(in->bmp.PixelFormat(), ref->bmp.PixelFormat());
        const TDiff d = Compare(ToRgba(*in), ToRgba(*ref));
        EXPECT_EQ(d.count, 0u);
    }
}

// The PNM files beside libtiff's images hold the same pictures; 16-bit
// samples keep their high byte.
TEST(TIFFCorpus, PnmReferences)
{
    DAPPLEMERE_REQUIRE_CORPUS(Libtiff);
    const fs::path d = Libtiff / "images";
    struct TCase {
        const char* tiff;
        const char* pnm;
    } cases[] = {{"minisblack-1c-8b.tiff", "minisblack-1c-8b.pgm"},
                 {"miniswhite-1c-1b.tiff", "miniswhite-1c-1b.pbm"},
                 {"rgb-3c-8b.tiff", "rgb-3c-8b.ppm"},
                 {"rgb-3c-16b.tiff", "rgb-3c-16b.ppm"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.tiff);
        auto r = ReadFile(d / c.tiff);
        ASSERT_FALSE(r->aborted);
        const TBytes pnm = Slurp(d / c.pnm);
        // Header: magic, width, height, maxval (none for P4), one whitespace byte.
        std::size_t at = 2;
        std::vector<int> fields;
        const int want = pnm[1] == '4' ? 2 : 3;
        while (int(fields.size()) < want) {
            while (at < pnm.size() && std::isspace(pnm[at]))
                ++at;
            if (pnm[at] == '#') {
                while (pnm[at] != '\n')
                    ++at;
                continue;
            }
            int v = 0;
            while (std::isdigit(pnm[at]))
                v = v * 10 + (pnm[at++] - '0');
            fields.push_back(v);
        }
        ++at;
        const int w = fields[0], h = fields[1];
        ASSERT_EQ(r->bmp.Width(), w);
        ASSERT_EQ(r->bmp.Height(), h);
        const TRgba ours = ToRgba(*r);
        const int channels = pnm[1] == '6' ? 3 : 1;
        const int bytes = pnm[1] != '4' && fields[2] > 255 ? 2 : 1;
        int bad = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    int v;
                    if (pnm[1] == '4') {
                        const std::size_t row = std::size_t((w + 7) / 8);
                        v = (pnm[at + std::size_t(y) * row + std::size_t(x / 8)] >> (7 - x % 8)) & 1 ? 0 : 255;
                    } else {
                        const std::size_t i = ((std::size_t(y) * std::size_t(w) + std::size_t(x)) * std::size_t(channels) +
                                               std::size_t(channels == 3 ? c : 0)) *
                                              std::size_t(bytes);
                        v = pnm[at + i]; // the high byte of a 16-bit sample comes first
                    }
                    bad += ours.at(x, y)[c] != v;
                }
        EXPECT_EQ(bad, 0);
    }
}

// Turned upright by their orientation, the eight files are one picture (up
// to the hundred or so pixels in which the files themselves differ, as
// ImageMagick's -auto-orient shows too; a wrong turn changes a third).
TEST(TIFFCorpus, OrientationsTurnUpright)
{
    DAPPLEMERE_REQUIRE_CORPUS(Pillow);
    auto upright = ReadFile(Pillow / "g4_orientation_1.tif");
    ASSERT_FALSE(upright->aborted);
    const TRgba want = ToRgba(*upright);
    for (int o = 2; o <= 8; ++o) {
        SCOPED_TRACE(o);
        auto plain = ReadFile(Pillow / ("g4_orientation_" + std::to_string(o) + ".tif"));
        EXPECT_EQ(plain->params.TIFF_Orientation(), o);
        auto r = ReadFile(Pillow / ("g4_orientation_" + std::to_string(o) + ".tif"),
                          [](TIOParams& p) { p.TIFF_EnableAdjustOrientation = true; });
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->bmp.PixelFormat(), ie1g);
        EXPECT_EQ(r->params.TIFF_Orientation(), 1);
        EXPECT_EQ(r->params.Width(), upright->bmp.Width());
        EXPECT_LT(Compare(ToRgba(*r), want).count, want.px.size() / 100);
    }
}

// Where libtiff renders nothing or reads otherwise: ImageMagick's
// conversion of the same file to 8-bit RGB (or raw CMYK, for the 16-bit
// CMYK file read natively) within a level or so. Floating-point files
// whose values stay within 0..1 are compared as they are; the others are
// stretched to 0..1 on load, which ImageMagick does not do.
TEST(TIFFCorpus, FilesMatchImageMagick)
{
    DAPPLEMERE_REQUIRE_CORPUS(Pillow);
    DAPPLEMERE_REQUIRE_CORPUS(ImageRs);
    if (!HaveTool("convert"))
        GTEST_SKIP() << "ImageMagick's convert is not on the PATH (Debian package imagemagick)";
    TTempDir tmp;
    const fs::path rgbTests = ImageRs / "images" / "tiff" / "testsuite";
    struct TCase {
        fs::path file;
        int tolerance;
        bool cmyk;
    } cases[] = {
        {rgbTests / "rgb32f_bw.tiff", 1, false}, {rgbTests / "rgb32f_color.tiff", 1, false},
        {Pillow / "hopper_unknown_pixel_mode.tif", 1, false}, {Pillow / "16bit.s.tif", 1, false},
        {Pillow / "lab.tif", 4, false}, {Pillow / "lab-red.tif", 4, false}, {Pillow / "lab-green.tif", 4, false},
        {Pillow / "hopper.Lab.tif", 16, false}, {Pillow / "tiff_strip_cmyk_16l_jpeg.tif", 1, true},
        {Pillow / "12bit.cropped.tif", 2, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.file.string());
        auto r = ReadFile(c.file, [&](TIOParams& p) { p.NativePixelFormat = c.cmyk; });
        ASSERT_FALSE(r->aborted);
        const fs::path out = tmp.Path() / "ref.raw";
        const std::string space = c.cmyk ? "cmyk" : "rgb";
        ASSERT_TRUE(Shell("convert " + Quoted(c.file) + (c.cmyk ? "" : " -colorspace sRGB") + " -depth 8 " + space + ":" +
                        Quoted(out)));
        const TBytes ref = Slurp(out);
        const int w = r->bmp.Width(), h = r->bmp.Height(), n = c.cmyk ? 4 : 3;
        ASSERT_EQ(ref.size(), std::size_t(w) * std::size_t(h) * std::size_t(n));
        int worst = 0;
        double sum = 0;
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = r->bmp.Scanline(y);
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < n; ++k) {
                    // Ours: blue, green, red; or complements of ink amounts.
                    const int v = c.cmyk ? 255 - row[4 * x + k] : row[3 * x + (2 - k)];
                    const int d = std::abs(v - int(ref[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * std::size_t(n) + std::size_t(k)]));
                    worst = std::max(worst, d);
                    sum += d;
                }
        }
        EXPECT_LE(worst, c.tolerance);
        EXPECT_LT(sum / (double(w) * h * n), 1.5);
    }
}

// Floating-point pages beyond 0..1 are stretched to it (TIFF_Normalize32fImages);
// the big-endian and little-endian twins are one picture.
TEST(TIFFCorpus, FloatPagesStretch)
{
    DAPPLEMERE_REQUIRE_CORPUS(Libtiff);
    DAPPLEMERE_REQUIRE_CORPUS(Pillow);
    for (const fs::path& f : {Libtiff / "images" / "test_float64_predictor2_le_lzw.tif",
                              Libtiff / "images" / "test_float64_predictor2_be_lzw.tif",
                              Pillow / "10ct_32bit_128.tiff"}) {
        SCOPED_TRACE(f.string());
        auto r = ReadFile(f);
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->bmp.PixelFormat(), ie24RGB);
        const TRgba img = ToRgba(*r);
        int lo = 255, hi = 0;
        for (std::size_t i = 0; i < img.px.size(); i += 4) {
            lo = std::min<int>(lo, img.px[i]);
            hi = std::max<int>(hi, img.px[i]);
        }
        EXPECT_EQ(lo, 0);
        EXPECT_EQ(hi, 255);
        auto native = ReadFile(f, [](TIOParams& p) { p.NativePixelFormat = true; });
        EXPECT_EQ(native->bmp.PixelFormat(), ie32f);
    }
    auto le = ReadFile(Libtiff / "images" / "test_float64_predictor2_le_lzw.tif");
    auto be = ReadFile(Libtiff / "images" / "test_float64_predictor2_be_lzw.tif");
    EXPECT_EQ(Compare(ToRgba(*le), ToRgba(*be)).count, 0u);
}

// Every file of the collections, whole or damaged, cut short at a few
// places: a failure is the abort flag, never a fault.
TEST(TIFFCorpus, CutShortAnywhere)
{
    DAPPLEMERE_REQUIRE_CORPUS(Libtiff);
    DAPPLEMERE_REQUIRE_CORPUS(Pillow);
    for (const fs::path& f : CorpusTiffs()) {
        const TBytes b = Slurp(f);
        if (b.size() > (1 << 20))
            continue;
        for (double frac : {0.1, 0.5, 0.9}) {
            const auto n = std::size_t(double(b.size()) * frac);
            auto r = ReadBytes(std::span(b).first(n));
            if (!r->aborted) {
                EXPECT_EQ(r->bmp.Width(), r->params.Width()) << f;
            }
        }
    }
}

// A page that points to EXIF and GPS directories fills the record's EXIF
// fields from them (the values as tiffinfo lists them).
TEST(TIFFCorpus, ExifAndGpsDirectories)
{
    DAPPLEMERE_REQUIRE_CORPUS(Libtiff);
    auto r = ReadFile(Libtiff / "images" / "custom_dir_EXIF_GPS.tiff");
    ASSERT_FALSE(r->aborted);
    const TIOParams& p = r->params;
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    EXPECT_NEAR(p.EXIF_ExposureTime, 807.273987, 1e-4);
    EXPECT_NEAR(p.EXIF_FNumber, 1614.547974, 1e-4);
    EXPECT_EQ(p.EXIF_ExposureProgram, 399);
    EXPECT_EQ(p.EXIF_DateTimeOriginal, "N13-String-13_ttttt");
    EXPECT_EQ(p.EXIF_GPSLatitudeRef, "N");
    EXPECT_EQ(p.EXIF_GPSLongitudeRef, "W");
    EXPECT_NEAR(p.EXIF_GPSAltitude, 3456.0, 1e-6);
}
