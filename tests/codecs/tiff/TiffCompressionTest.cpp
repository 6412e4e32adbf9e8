// One picture in every compression and layout libtiff writes: tiffcp turns
// an uncompressed file made here into LZW (with and without the
// predictors), PackBits, Deflate, JPEG, CCITT T.4 1D and 2D, T.6, tiles,
// planes, the other byte order, BigTIFF and fill order 2, and each loads
// with the pixels of the original (JPEG within a small error, and as
// libtiff decodes it). Modified
// Huffman, which tiffcp does not offer, is written through libtiff itself.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "TiffTestUtil.h"

using namespace tifftest;

namespace {

constexpr int W = 97, H = 61;

#define REQUIRE_TIFFCP()                                                                                      \
    do {                                                                                                      \
        if (!HaveTool("tiffcp"))                                                                              \
            GTEST_SKIP() << "libtiff's tiffcp is not on the PATH (Debian package libtiff-tools); "           \
                            "the compression round trips are skipped";                                        \
    } while (false)

// A smooth picture with some detail, as a photograph is, Samples bytes a pixel.
TBytes Picture(int Samples, int Bits = 8)
{
    const int bytes = Bits / 8;
    TBytes b(std::size_t(W) * H * std::size_t(Samples) * std::size_t(bytes));
    std::size_t i = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < Samples; ++c) {
                const double v = 0.5 + 0.45 * std::sin(x * (0.05 + 0.02 * c) + c) * std::cos(y * (0.07 + 0.01 * c));
                const auto q = std::uint32_t(std::lround(v * ((1u << Bits) - 1)));
                for (int k = bytes - 1; k >= 0; --k) // little-endian: the files are "II"
                    b[i++] = std::uint8_t(q >> (8 * (bytes - 1 - k)));
            }
    return b;
}

// A page of text-like shapes: bars and blocks of black on white.
TBytes Bilevel(int w, int h)
{
    const int row = (w + 7) / 8;
    TBytes b(std::size_t(row) * std::size_t(h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool black = ((x / 3 + y / 5) % 7 == 0) || (x % 41 < 2) || ((x * 7 + y * 13) % 97 < 3);
            if (black) // white-is-zero: black is a set bit
                b[std::size_t(y) * std::size_t(row) + std::size_t(x / 8)] |= std::uint8_t(0x80 >> (x % 8));
        }
    return b;
}

struct TSource {
    fs::path file;
    std::unique_ptr<TRead> read;
};

TSource Write(const TTempDir& tmp, const std::string& name, const TBytes& tiff)
{
    TSource s;
    s.file = tmp.Path() / name;
    WriteFile(s.file, tiff);
    s.read = ReadBytes(tiff);
    return s;
}

struct TCase {
    const char* options;
    TIOTIFFCompression compression;
    bool lossy = false;
};

void CheckCopies(const TSource& src, const TTempDir& tmp, std::span<const TCase> cases)
{
    ASSERT_FALSE(src.read->aborted);
    const TRgba want = ToRgba(*src.read);
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.options);
        const fs::path out = tmp.Path() / ("copy" + std::to_string(n++) + ".tif");
        ASSERT_TRUE(Shell(std::string("tiffcp ") + c.options + " " + Quoted(src.file) + " " + Quoted(out)));
        auto r = ReadFile(out);
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->params.TIFF_Compression, c.compression);
        EXPECT_EQ(r->bmp.PixelFormat(), src.read->bmp.PixelFormat());
        const TDiff d = Compare(ToRgba(*r), want);
        if (c.lossy) {
            // Near the original, and as libtiff decodes it (the edges of
            // partial tiles and MCUs carry what the encoder padded with).
            EXPECT_LT(d.mean, 3.0);
            if (const auto ref = LibtiffRgba(out)) {
                EXPECT_EQ(Compare(ToRgba(*r), *ref, 1).count, 0u);
            }
        } else {
            EXPECT_EQ(d.count, 0u) << "largest difference " << d.maxDiff;
        }
    }
}

} // namespace

TEST(TIFFCompression, RgbInEveryLayout)
{
    REQUIRE_TIFFCP();
    TTempDir tmp;
    const TSource src = Write(tmp, "rgb.tif", MakeTiff({PlainPage(W, H, 3, 8, 2, Picture(3))}));
    const TCase cases[] = {
        {"-c none", ioTIFF_UNCOMPRESSED},
        {"-c lzw", ioTIFF_LZW},
        {"-c lzw:2", ioTIFF_LZW},
        {"-c packbits", ioTIFF_PACKBITS},
        {"-c zip:s0", ioTIFF_DEFLATE},
        {"-c zip:2:s1", ioTIFF_DEFLATE},
        {"-c jpeg -r 16", ioTIFF_JPEG, true},
        {"-c jpeg:r:90 -r 8", ioTIFF_JPEG, true},
        {"-c jpeg -t -w 32 -l 16", ioTIFF_JPEG, true},
        {"-c lzw:2 -r 1", ioTIFF_LZW},
        {"-c lzw:2 -t -w 32 -l 16", ioTIFF_LZW},
        {"-c packbits -p separate", ioTIFF_PACKBITS},
        {"-c lzw:2 -p separate -t -w 16 -l 32", ioTIFF_LZW},
        {"-c lzw:2 -B", ioTIFF_LZW},
        {"-c zip -8 -B", ioTIFF_DEFLATE},
        {"-c none -f lsb2msb", ioTIFF_UNCOMPRESSED},
        {"-c lzw -f lsb2msb", ioTIFF_LZW},
    };
    CheckCopies(src, tmp, cases);
}

TEST(TIFFCompression, GreyAlphaAndDeepSamples)
{
    REQUIRE_TIFFCP();
    TTempDir tmp;
    // Grey, grey with alpha, RGB with alpha, 16-bit RGB.
    TPage alpha = PlainPage(W, H, 4, 8, 2, Picture(4));
    alpha.Add(338, 3, {2});
    TPage greyAlpha = PlainPage(W, H, 2, 8, 1, Picture(2));
    greyAlpha.Add(338, 3, {2});
    const std::pair<std::string, TPage> sources[] = {
        {"grey.tif", PlainPage(W, H, 1, 8, 1, Picture(1))},
        {"greyalpha.tif", greyAlpha},
        {"rgba.tif", alpha},
        {"rgb16.tif", PlainPage(W, H, 3, 16, 2, Picture(3, 16))},
    };
    const TCase cases[] = {
        {"-c lzw:2", ioTIFF_LZW},
        {"-c zip:2 -B", ioTIFF_DEFLATE},
        {"-c packbits -t -w 16 -l 16", ioTIFF_PACKBITS},
    };
    for (const auto& [name, page] : sources) {
        SCOPED_TRACE(name);
        const TSource src = Write(tmp, name, MakeTiff({page}));
        EXPECT_EQ(bool(src.read->mask), name.find("alpha") != std::string::npos || name == "rgba.tif");
        CheckCopies(src, tmp, cases);
    }
}

// Floating point with the floating-point predictor, and in the other byte order.
TEST(TIFFCompression, FloatingPointPredictor)
{
    REQUIRE_TIFFCP();
    TTempDir tmp;
    TBytes px(std::size_t(W) * H * 4);
    for (int i = 0; i < W * H; ++i) {
        const float v = float(i % W) / float(W - 1) * 0.5f + float(i / W) / float(H - 1) * 0.5f;
        std::memcpy(px.data() + 4 * std::size_t(i), &v, 4);
    }
    TPage p = PlainPage(W, H, 1, 32, 1, px);
    p.Add(339, 3, {3});
    const TSource src = Write(tmp, "float.tif", MakeTiff({p}));
    ASSERT_FALSE(src.read->aborted);
    EXPECT_EQ(src.read->bmp.PixelFormat(), ie24RGB);
    const TCase cases[] = {
        {"-c lzw:3", ioTIFF_LZW},
        {"-c zip:3 -B", ioTIFF_DEFLATE},
        {"-c lzw:2 -B", ioTIFF_LZW},
    };
    CheckCopies(src, tmp, cases);
}

TEST(TIFFCompression, BilevelFax)
{
    REQUIRE_TIFFCP();
    TTempDir tmp;
    const int w = 203, h = 77;
    TPage p = PlainPage(w, h, 1, 1, 0, Bilevel(w, h));
    const TSource src = Write(tmp, "bilevel.tif", MakeTiff({p}));
    ASSERT_FALSE(src.read->aborted);
    ASSERT_EQ(src.read->bmp.PixelFormat(), ie1g);
    // Black is the clear bits of an ie1g buffer.
    EXPECT_FALSE(IEGetBit(src.read->bmp.Scanline(0), 0));
    EXPECT_TRUE(IEGetBit(src.read->bmp.Scanline(0), 3));
    const TCase cases[] = {
        {"-c g3", ioTIFF_G3FAX1D},
        {"-c g3:2d", ioTIFF_G3FAX2D},
        {"-c g3:fill", ioTIFF_G3FAX1D},
        {"-c g3:2d:fill -f lsb2msb", ioTIFF_G3FAX2D},
        {"-c g4", ioTIFF_G4FAX},
        {"-c g4 -f lsb2msb -r 10", ioTIFF_G4FAX},
        {"-c g4 -t -w 64 -l 32", ioTIFF_G4FAX},
        {"-c packbits", ioTIFF_PACKBITS},
        {"-c lzw -B", ioTIFF_LZW},
    };
    CheckCopies(src, tmp, cases);
}

// Modified Huffman (compression 2) and a black-is-zero fax page, written
// by libtiff directly.
TEST(TIFFCompression, ModifiedHuffman)
{
    REQUIRE_LIBTIFF();
#ifdef DAPPLEMERE_HAVE_LIBTIFF
    TTempDir tmp;
    const int w = 203, h = 77;
    const TBytes bits = Bilevel(w, h);
    const auto plain = ReadBytes(MakeTiff({PlainPage(w, h, 1, 1, 0, bits)}));
    for (int photometric : {0, 1}) {
        SCOPED_TRACE(photometric);
        const fs::path f = tmp.Path() / "mh.tif";
        TIFF* t = TIFFOpen(f.c_str(), "w");
        ASSERT_TRUE(t);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 20);
        for (int y = 0; y < h; ++y) {
            TBytes row(bits.begin() + y * ((w + 7) / 8), bits.begin() + (y + 1) * ((w + 7) / 8));
            if (photometric == 1)
                for (auto& b : row)
                    b = std::uint8_t(~b);
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), std::uint32_t(y), 0), 1);
        }
        TIFFClose(t);
        auto r = ReadFile(f);
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->params.TIFF_Compression, ioTIFF_CCITT1D);
        EXPECT_EQ(r->bmp.PixelFormat(), ie1g);
        EXPECT_EQ(Compare(ToRgba(*r), ToRgba(*plain)).count, 0u);
    }
#endif
}
