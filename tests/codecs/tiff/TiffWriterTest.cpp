// The TIFF writer: every combination it writes read back by our reader and
// by libtiff with the same pixels and tags; the record's fields brought to
// what was written (palettes and greys from 8 x 1, alpha, the fax kinds,
// the predictor, strips of 512 KiB); pages inserted and replaced with the
// other pages kept byte for byte; failures that leave the file as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TiffTestUtil.h"
#include "base/IEByteReader.h"
#include "codecs/metadata/IETiffDirectory.h"
#include "imaging/IEColorConv.h"
#include "imaging/IEGlobalSettings.h"
#include "io/TImageIO.h"

using namespace tifftest;

namespace {

constexpr int W = 61, H = 37;

// A smooth picture with detail, as a photograph is.
using TPic = std::unique_ptr<TIEBitmap>;

TPic Photo(int w = W, int h = H)
{
    auto pic = std::make_unique<TIEBitmap>(w, h, ie24RGB);
    TIEBitmap& b = *pic;
    for (int y = 0; y < h; ++y) {
        std::uint8_t* p = b.Scanline(y);
        for (int x = 0; x < w; ++x, p += 3) {
            p[0] = std::uint8_t(128 + 100 * std::sin(x * 0.11 + y * 0.05));
            p[1] = std::uint8_t((x * 5 + y * 3) & 0xFF);
            p[2] = std::uint8_t(128 + 90 * std::cos(x * 0.07 - y * 0.09) + (x % 3) * 10);
        }
    }
    return pic;
}

TPic WithAlpha(TPic b)
{
    TIEBitmap* a = b->AlphaChannel();
    for (int y = 0; y < b->Height(); ++y)
        for (int x = 0; x < b->Width(); ++x)
            a->SetPixels_ie8(x, y, std::uint8_t(x < 3 ? 0 : x < 6 ? 255 : (x * 7 + y) & 0xFF));
    return b;
}

// Five colours.
TPic FewColours()
{
    auto b = std::make_unique<TIEBitmap>(W, H, ie24RGB);
    const TRGB c[5] = {{0, 0, 0}, {255, 255, 255}, {10, 200, 30}, {250, 20, 90}, {40, 40, 240}};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            b->SetPixels_ie24RGB(x, y, c[(x / 7 + y / 5) % 5]);
    return b;
}

TPic Grey24()
{
    auto b = std::make_unique<TIEBitmap>(W, H, ie24RGB);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const std::uint8_t v = std::uint8_t((x * 4 + y * 3) & 0xFF);
            b->SetPixels_ie24RGB(x, y, TRGB{v, v, v});
        }
    return b;
}

// Text-like black on white.
TPic Bilevel(int w = W, int h = H)
{
    auto b = std::make_unique<TIEBitmap>(w, h, ie1g);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b->SetPixels_ie1g(x, y, !(((x / 3 + y / 2) % 5 == 0) || (x * 7 + y * 13) % 29 < 3));
    return b;
}

TPic Native(TPic b, TIEPixelFormat f)
{
    b->SetPixelFormat(f);
    return b;
}

TRgba RgbaOf(TIEBitmap& b)
{
    TRead r;
    r.bmp.Assign(b);
    if (TIEBitmap* a = b.AlphaChannelOpt()) {
        r.mask = std::make_unique<TIEMask>();
        r.mask->AllocateBits(b.Width(), b.Height(), 8);
        for (int y = 0; y < b.Height(); ++y)
            std::memcpy(r.mask->Scanline(y), a->Scanline(y), std::size_t(b.Width()));
    }
    r.bmp.RemoveAlphaChannel();
    return ToRgba(r);
}

TBytes Write(TIEBitmap& b, const std::function<void(TIOParams&)>& Setup, TIOParams* Out = nullptr,
             bool* Failed = nullptr)
{
    TIOParams p;
    if (Setup)
        Setup(p);
    TMemoryStream s;
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    const int pages = WriteTiffStream(s, TTiffWriteMode::New, b, prog, p);
    if (Failed)
        *Failed = aborting;
    else
        EXPECT_FALSE(aborting);
    EXPECT_EQ(pages, aborting ? 0 : 1);
    if (Out)
        Out->Assign(p);
    const auto* m = static_cast<const std::uint8_t*>(s.Memory());
    return TBytes(m, m + s.Size());
}

// The directory of page Page.
struct TTags {
    TBytes file;
    TIETiffDirectory dir;
    explicit TTags(TBytes f, int Page = 0) : file(std::move(f))
    {
        TTiffHeader h;
        EXPECT_EQ(h.parse(file), TTiffStatus::Ok);
        std::uint64_t at = h.FirstIFD;
        for (int i = 0; i < Page; ++i) {
            TIETiffDirectory d;
            EXPECT_TRUE(d.Read(file, false, at));
            at = d.NextOffset();
        }
        EXPECT_TRUE(dir.Read(file, h.BigEndian, at));
    }
    std::int64_t operator()(std::uint16_t Tag, std::uint64_t i = 0) const { return dir.Integer(Tag, i).value_or(-1); }
};

struct TCase {
    const char* what;
    std::function<TPic()> source;
    std::function<void(TIOParams&)> setup;
    // Expected tags.
    std::uint16_t compression, photometric, bits, samples;
    // How the pixels are compared with the source's: the largest difference
    // of a channel (0: exact; 256: not compared), or for the lossy codings
    // the largest mean difference; and whether alpha counts.
    int tolerance = 0;
    bool lossy = false;
    bool alpha = true;
    bool native = false; // read back in the buffer's own format, rows compared
};

void SetDepth(TIOParams& p, int bits, int samples, TIOTIFFCompression c = ioTIFF_UNCOMPRESSED)
{
    p.BitsPerSample = bits;
    p.SamplesPerPixel = samples;
    p.TIFF_Compression = c;
}

std::vector<TCase> Combinations()
{
    auto rgb = [](TIOTIFFCompression c) { return [c](TIOParams& p) { SetDepth(p, 8, 3, c); }; };
    auto one = [](TIOTIFFCompression c) {
        return [c](TIOParams& p) {
            SetDepth(p, 1, 1, c);
            p.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
        };
    };
    return {
        {"RGB none", [] { return Photo(); }, rgb(ioTIFF_UNCOMPRESSED), 1, 2, 8, 3},
        {"RGB LZW", [] { return Photo(); }, rgb(ioTIFF_LZW), 5, 2, 8, 3},
        {"RGB PackBits", [] { return Photo(); }, rgb(ioTIFF_PACKBITS), 32773, 2, 8, 3},
        {"RGB Deflate", [] { return Photo(); }, rgb(ioTIFF_ZIP), 32946, 2, 8, 3},
        {"RGB JPEG YCbCr", [] { return Photo(); }, rgb(ioTIFF_JPEG), 7, 6, 8, 3, 6, true},
        {"RGB JPEG RGB",
         [] { return Photo(); },
         [](TIOParams& p) {
             SetDepth(p, 8, 3, ioTIFF_JPEG);
             p.TIFF_JPEGColorSpace = ioJPEG_RGB;
         },
         7, 2, 8, 3, 6, true},
        {"grey JPEG", [] { return Grey24(); },
         [](TIOParams& p) {
             SetDepth(p, 8, 3, ioTIFF_JPEG);
             p.TIFF_JPEGColorSpace = ioJPEG_GRAYLEV;
         },
         7, 1, 8, 1, 2, true},
        {"RGB old-style JPEG", [] { return Photo(); }, rgb(ioTIFF_OLDJPEG), 6, 6, 8, 3, 6, true},
        {"RGBA none", [] { return WithAlpha(Photo()); }, rgb(ioTIFF_UNCOMPRESSED), 1, 2, 8, 4},
        {"RGBA LZW", [] { return WithAlpha(Photo()); }, rgb(ioTIFF_LZW), 5, 2, 8, 4},
        {"RGBA PackBits", [] { return WithAlpha(Photo()); }, rgb(ioTIFF_PACKBITS), 32773, 2, 8, 4},
        {"RGBA Deflate", [] { return WithAlpha(Photo()); }, rgb(ioTIFF_ZIP), 32946, 2, 8, 4},
        {"bilevel none", [] { return Bilevel(); }, one(ioTIFF_UNCOMPRESSED), 1, 1, 1, 1},
        {"bilevel LZW", [] { return Bilevel(); }, one(ioTIFF_LZW), 5, 1, 1, 1},
        {"bilevel PackBits", [] { return Bilevel(); }, one(ioTIFF_PACKBITS), 32773, 1, 1, 1},
        {"bilevel Deflate", [] { return Bilevel(); }, one(ioTIFF_DEFLATE), 32946, 1, 1, 1},
        {"modified Huffman", [] { return Bilevel(); }, one(ioTIFF_CCITT1D), 2, 0, 1, 1},
        {"T.4 1D", [] { return Bilevel(); }, one(ioTIFF_G3FAX1D), 3, 0, 1, 1},
        {"T.4 2D", [] { return Bilevel(); }, one(ioTIFF_G3FAX2D), 3, 0, 1, 1},
        {"T.6", [] { return Bilevel(); }, one(ioTIFF_G4FAX), 4, 0, 1, 1},
        {"T.6, fill order 2", [] { return Bilevel(); },
         [](TIOParams& p) {
             SetDepth(p, 1, 1, ioTIFF_G4FAX);
             p.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
             p.TIFF_FillOrder = 2;
         },
         4, 0, 1, 1},
        {"bilevel from colour", [] { return FewColours(); }, one(ioTIFF_G4FAX), 4, 0, 1, 1, 256},
        {"palette 8-bit", [] { return FewColours(); }, [](TIOParams& p) { SetDepth(p, 8, 1); }, 1, 3, 8, 1},
        {"palette 8-bit LZW", [] { return FewColours(); }, [](TIOParams& p) { SetDepth(p, 8, 1, ioTIFF_LZW); }, 5, 3, 8, 1},
        {"palette 4-bit PackBits", [] { return FewColours(); },
         [](TIOParams& p) {
             SetDepth(p, 4, 1, ioTIFF_PACKBITS);
             p.TIFF_PhotometInterpret = ioTIFF_RGBPALETTE;
         },
         32773, 3, 4, 1},
        {"grey 8-bit from 24 bits", [] { return Grey24(); }, [](TIOParams& p) { SetDepth(p, 8, 1, ioTIFF_LZW); }, 5, 1, 8, 1},
        {"grey 8-bit buffer", [] { return Native(Grey24(), ie8g); }, [](TIOParams& p) { SetDepth(p, 8, 1); }, 1, 1, 8, 1,
         0, false, true, true},
        {"grey 16-bit buffer", [] { return Native(Grey24(), ie16g); }, [](TIOParams& p) { SetDepth(p, 16, 1, ioTIFF_LZW); },
         5, 1, 16, 1, 0, false, true, true},
        {"RGB 16-bit", [] { return Native(Photo(), ie48RGB); }, [](TIOParams& p) { SetDepth(p, 16, 3, ioTIFF_PACKBITS); },
         32773, 2, 16, 3, 0, false, true, true},
        {"CMYK", [] { return Native(Photo(), ieCMYK); }, [](TIOParams& p) { SetDepth(p, 8, 4, ioTIFF_LZW); }, 5, 5, 8, 4,
         0, false, true, true},
        {"floating-point grey", [] { return Native(Grey24(), ie32f); }, [](TIOParams& p) { SetDepth(p, 32, 1); }, 1, 1, 32,
         1, 0, false, true, true},
        {"CIE L*a*b*", [] { return Photo(); },
         [](TIOParams& p) {
             SetDepth(p, 8, 3);
             p.TIFF_PhotometInterpret = ioTIFF_CIELAB;
         },
         1, 8, 8, 3},
    };
}

// Every strip of page 0 as libtiff decodes it, one after another.
TBytes LibtiffStrips(const fs::path& File)
{
    TBytes out;
#ifdef DAPPLEMERE_HAVE_LIBTIFF
    TIFF* t = TIFFOpen(File.c_str(), "r");
    if (!t)
        return out;
    for (tstrip_t i = 0; i < TIFFNumberOfStrips(t); ++i) {
        TBytes strip(std::size_t(TIFFStripSize(t)));
        const tmsize_t n = TIFFReadEncodedStrip(t, i, strip.data(), tmsize_t(strip.size()));
        if (n > 0)
            out.insert(out.end(), strip.begin(), strip.begin() + n);
    }
    TIFFClose(t);
#else
    (void)File;
#endif
    return out;
}

// Compression, photometric interpretation, bits and samples of page 0 as
// libtiff reads them; all 0 when it cannot open the file.
std::array<int, 4> LibtiffTags(const fs::path& File)
{
    std::array<int, 4> tags{};
#ifdef DAPPLEMERE_HAVE_LIBTIFF
    if (TIFF* t = TIFFOpen(File.c_str(), "r")) {
        std::uint16_t v[4] = {};
        TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &v[0]);
        TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &v[1]);
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &v[2]);
        TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &v[3]);
        for (int i = 0; i < 4; ++i)
            tags[std::size_t(i)] = v[i];
        TIFFClose(t);
    }
#else
    (void)File;
#endif
    return tags;
}

// Rows of two buffers of one format, byte for byte.
bool SameRows(TIEBitmap& a, TIEBitmap& b)
{
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat())
        return false;
    const std::size_t n = (std::size_t(a.Width()) * std::size_t(a.BitCount()) + 7) / 8;
    for (int y = 0; y < a.Height(); ++y)
        if (std::memcmp(a.Scanline(y), b.Scanline(y), n) != 0)
            return false;
    return true;
}

} // namespace

TEST(TIFFWriter, EveryCombinationReadsBackByUsAndLibtiff)
{
    TTempDir tmp;
    for (const TCase& c : Combinations()) {
        SCOPED_TRACE(c.what);
        TPic pic = c.source();
        TIEBitmap& src = *pic;
        TIOParams written;
        const TBytes file = Write(src, c.setup, &written);
        const TTags tags(file);
        EXPECT_EQ(tags(tiffCompression), c.compression);
        EXPECT_EQ(tags(tiffPhotometric), c.photometric);
        EXPECT_EQ(tags(tiffBitsPerSample), c.bits);
        EXPECT_EQ(tags(tiffSamplesPerPixel), c.samples);
        EXPECT_EQ(written.BitsPerSample, c.bits);

        auto r = ReadBytes(file, [&](TIOParams& p) { p.NativePixelFormat = c.native; });
        ASSERT_FALSE(r->aborted);
        // L*a*b* comes back as the library's own conversions give it.
        if (c.photometric == tiffpCIELab)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    src.SetPixels_ie24RGB(x, y, IECIELab2RGB(IERGB2CIELab(src.Pixels_ie24RGB(x, y))));
        if (c.native) {
            EXPECT_TRUE(SameRows(r->bmp, src));
        } else if (c.lossy) {
            EXPECT_LT(Compare(ToRgba(*r), RgbaOf(src)).mean, c.tolerance);
        } else if (c.tolerance < 256) {
            const TDiff d = Compare(ToRgba(*r), RgbaOf(src), c.tolerance, c.alpha);
            EXPECT_EQ(d.count, 0u) << "largest difference " << d.maxDiff;
        }

        // libtiff reads the same: L*a*b* samples as they are (its RGBA
        // rendering of them has its own colour science), floating point by
        // its tags (its RGBA interface has none), everything else rendered
        // (premultiplied) as we read it, old-style JPEG up to libtiff's
        // plainer chroma upsampling.
        if (!HaveLibtiff())
            continue;
        const fs::path path = tmp.Path() / "out.tif";
        WriteFile(path, file);
        EXPECT_EQ(LibtiffTags(path), (std::array<int, 4>{c.compression, c.photometric, c.bits, c.samples}));
        if (c.photometric == tiffpCIELab || c.bits == 32) {
            const TBytes raw = LibtiffStrips(path);
            const std::size_t rowSize = std::size_t(W) * std::size_t(c.bits / 8) * c.samples;
            ASSERT_EQ(raw.size(), rowSize * H);
            const TPic orig = c.source();
            std::size_t differ = 0;
            for (int y = 0; y < H; ++y) {
                const std::uint8_t* at = raw.data() + std::size_t(y) * rowSize;
                if (c.bits == 32) {
                    differ += std::memcmp(at, r->bmp.Scanline(y), rowSize) != 0;
                    continue;
                }
                for (int x = 0; x < W; ++x) {
                    const TCIELab l = IERGB2CIELab(orig->Pixels_ie24RGB(x, y));
                    differ += std::memcmp(at + 3 * std::size_t(x), &l, 3) != 0;
                }
            }
            EXPECT_EQ(differ, 0u);
            continue;
        }
        const auto ref = LibtiffRgba(path);
        ASSERT_TRUE(ref) << "libtiff cannot render it";
        TRgba ours = ToRgba(*r);
        if (r->mask)
            Premultiply(ours);
        const TDiff d = Compare(ours, *ref, c.compression == tiffcJpeg ? 2 : 1);
        if (c.compression == tiffcOldJpeg)
            EXPECT_LT(d.mean, 4);
        else
            EXPECT_EQ(d.count, 0u) << "largest difference from libtiff " << d.maxDiff;
    }
}

// The combinations that the record's fields are brought to.
TEST(TIFFWriter, TheRecordIsBroughtToWhatIsWritten)
{
    // 8 x 1 of a colour picture: an 8-bit palette of 256 entries a channel;
    // of a grey one, 8-bit grey without a colour map.
    TPic colourPic = Photo(), greyPic = Grey24();
    TIEBitmap &colour = *colourPic, &grey = *greyPic;
    const auto eightByOne = [](TIOParams& p) { SetDepth(p, 8, 1); };
    TTags pal(Write(colour, eightByOne));
    EXPECT_EQ(pal(tiffPhotometric), tiffpPalette);
    EXPECT_EQ(pal.dir.Count(tiffColorMap), 768u);
    TTags g(Write(grey, eightByOne));
    EXPECT_EQ(g(tiffPhotometric), tiffpBlackIsZero);
    EXPECT_EQ(g(tiffBitsPerSample), 8);
    EXPECT_EQ(g.dir.Count(tiffColorMap), 0u);

    // Alpha at 8 x 3 uncompressed: a fourth sample, unassociated alpha.
    TPic rgbaPic = WithAlpha(Photo());
    TIEBitmap& rgba = *rgbaPic;
    TTags a(Write(rgba, [](TIOParams& p) { SetDepth(p, 8, 3); }));
    EXPECT_EQ(a(tiffSamplesPerPixel), 4);
    EXPECT_EQ(a(tiffExtraSamples), 2);
    // An alpha channel that is opaque everywhere is no sample.
    TPic opaque = Photo();
    opaque->AlphaChannel()->Fill(255.0);
    EXPECT_EQ(TTags(Write(*opaque, [](TIOParams& p) { SetDepth(p, 8, 3); }))(tiffSamplesPerPixel), 3);

    // Where the coding keeps no alpha (JPEG), the picture is flattened onto
    // white: a transparent pixel reads back white.
    const TBytes jpeg = Write(rgba, [](TIOParams& p) { SetDepth(p, 8, 3, ioTIFF_JPEG); });
    EXPECT_EQ(TTags(jpeg)(tiffSamplesPerPixel), 3);
    auto flat = ReadBytes(jpeg);
    ASSERT_FALSE(flat->aborted);
    EXPECT_EQ(flat->mask, nullptr);
    const TRGB corner = flat->bmp.Pixels_ie24RGB(0, 0);
    EXPECT_GE(std::min({corner.r, corner.g, corner.b}), 245);

    // G4: white-is-zero, T6Options 0.
    TPic bw = Bilevel();
    TTags g4(Write(*bw, [](TIOParams& p) { SetDepth(p, 1, 1, ioTIFF_G4FAX); }));
    EXPECT_EQ(g4(tiffCompression), 4);
    EXPECT_EQ(g4(tiffPhotometric), tiffpWhiteIsZero);
    EXPECT_EQ(g4(tiffT6Options), 0);
    // Fax on a colour picture written as colour: uncompressed.
    TIOParams after;
    TTags fallback(Write(colour, [](TIOParams& p) { SetDepth(p, 8, 3, ioTIFF_G4FAX); }, &after));
    EXPECT_EQ(fallback(tiffCompression), 1);
    EXPECT_EQ(after.TIFF_Compression, ioTIFF_UNCOMPRESSED);

    // LZW: predictor 2 on RGB, not with an alpha channel.
    EXPECT_EQ(TTags(Write(colour, [](TIOParams& p) { SetDepth(p, 8, 3, ioTIFF_LZW); }))(tiffPredictor), 2);
    EXPECT_EQ(TTags(Write(rgba, [](TIOParams& p) { SetDepth(p, 8, 3, ioTIFF_LZW); }))(tiffPredictor), -1);

    // 2000 x 2000 x 24 bits: 12,000,000 bytes of rows in 23 strips of 90
    // rows, the last holding 20.
    TIEBitmap big(2000, 2000, ie24RGB);
    big.Fill(TRGBA{1, 2, 3, 255});
    TTags strips(Write(big, [](TIOParams& p) { SetDepth(p, 8, 3); }));
    EXPECT_EQ(strips(tiffRowsPerStrip), 90);
    EXPECT_EQ(strips.dir.Count(tiffStripOffsets), 23u);
    EXPECT_EQ(strips(tiffStripByteCounts, 22), 20 * 6000);
    EXPECT_EQ(strips(tiffStripByteCounts, 0), 90 * 6000);

    // Resolution, orientation, the page tags, EXIF.
    TPic small = Photo(5, 4);
    TTags m(Write(*small, [](TIOParams& p) {
        SetDepth(p, 8, 3);
        p.SetDpi(150);
        p.SetTIFF_Orientation(6);
        p.TIFF_PageName = "second";
        p.TIFF_PageNumber = 1;
        p.TIFF_PageCount = 3;
        p.TIFF_DocumentName = "doc";
    }));
    EXPECT_EQ(m.dir.Number(tiffXResolution).value_or(0), 150);
    EXPECT_EQ(m(tiffResolutionUnit), 2);
    EXPECT_EQ(m(tiffOrientation), 6);
    EXPECT_EQ(m.dir.Text(tiffPageName).value_or(""), "second");
    EXPECT_EQ(m(tiffPageNumber, 0), 1);
    EXPECT_EQ(m(tiffPageNumber, 1), 3);
    auto back = ReadBytes(m.file);
    EXPECT_EQ(back->params.TIFF_DocumentName, "doc");
    EXPECT_EQ(back->params.DpiX(), 150);

    TTags exif(Write(*small, [](TIOParams& p) {
        SetDepth(p, 8, 3);
        p.EXIF_HasEXIFData = true;
        p.EXIF_ExposureTime = 0.004;
        p.EXIF_Make = "Maker";
    }));
    EXPECT_GT(exif(tiffExifIFD), 0);
    auto e = ReadBytes(exif.file);
    ASSERT_FALSE(e->aborted);
    EXPECT_TRUE(e->params.EXIF_HasEXIFData);
    EXPECT_NEAR(e->params.EXIF_ExposureTime, 0.004, 1e-9);
    EXPECT_EQ(e->params.EXIF_Make, "Maker");
}

TEST(TIFFWriter, CancelledOrFailedWritesFail)
{
    TPic pic = Photo();
    TIEBitmap& b = *pic;
    TIOParams p;
    TMemoryStream s;
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    int calls = 0;
    prog.fOnProgress = [&](void*, int) {
        if (++calls > 5)
            aborting = true;
    };
    EXPECT_EQ(WriteTiffStream(s, TTiffWriteMode::New, b, prog, p), 0);
    EXPECT_TRUE(aborting);

    // A stream that takes only so many bytes.
    class TShortStream final : public TMemoryStream {
    public:
        std::int64_t Write(const void* Buffer, std::int64_t Count) override
        {
            const std::int64_t n = std::min<std::int64_t>(Count, std::max<std::int64_t>(0, 1000 - Position()));
            return TMemoryStream::Write(Buffer, n);
        }
    } shortStream;
    aborting = false;
    prog.fOnProgress = {};
    EXPECT_EQ(WriteTiffStream(shortStream, TTiffWriteMode::New, b, prog, p), 0);
    EXPECT_TRUE(aborting);
}

// --- pages inserted and replaced -------------------------------------------------------------

namespace {

// A file of N pages of widths 4, 5, ... written by our writer.
TBytes Pages(int N)
{
    TMemoryStream s;
    for (int i = 0; i < N; ++i) {
        TPic b = Photo(4 + i, 3);
        TIOParams p;
        p.SetImageIndex(i);
        bool aborting = false;
        TProgressRec prog;
        prog.Aborting = &aborting;
        s.SetPosition(0);
        EXPECT_EQ(WriteTiffStream(s, i ? TTiffWriteMode::Insert : TTiffWriteMode::New, *b, prog, p), i + 1);
        EXPECT_FALSE(aborting);
    }
    const auto* m = static_cast<const std::uint8_t*>(s.Memory());
    return TBytes(m, m + s.Size());
}

struct TPut {
    TBytes file;
    int pages = 0;
    bool failed = false;
};

TPut Put(const TBytes& File, TTiffWriteMode Mode, int Index, TIEBitmap& B)
{
    TMemoryStream s;
    s.WriteBuffer(File.data(), std::int64_t(File.size()));
    s.SetPosition(0);
    TIOParams p;
    p.SetImageIndex(Index);
    TPut r;
    TProgressRec prog;
    prog.Aborting = &r.failed;
    r.pages = WriteTiffStream(s, Mode, B, prog, p);
    const auto* m = static_cast<const std::uint8_t*>(s.Memory());
    r.file.assign(m, m + s.Size());
    return r;
}

std::vector<int> Widths(const TBytes& File)
{
    std::vector<int> w;
    const int pages = ReadBytes(File)->pages;
    for (int i = 0; i < pages; ++i)
        w.push_back(ReadBytes(File, [i](TIOParams& p) { p.SetTIFF_ImageIndex(i); })->bmp.Width());
    return w;
}

// How many bytes of the old file differ in the new one.
std::size_t Changed(const TBytes& Old, const TBytes& New)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < Old.size(); ++i)
        n += i >= New.size() || Old[i] != New[i];
    return n;
}

} // namespace

TEST(TIFFWriter, InsertAndReplacePages)
{
    const TBytes two = Pages(2);
    EXPECT_EQ(Widths(two), (std::vector<int>{4, 5}));
    TPic addPic = Photo(9, 3);
    TIEBitmap& add = *addPic;
    const struct {
        const char* what;
        TTiffWriteMode mode;
        int index;
        int pages;
        std::vector<int> widths;
    } cases[] = {
        {"insert at 0", TTiffWriteMode::Insert, 0, 3, {9, 4, 5}},
        {"insert at 1", TTiffWriteMode::Insert, 1, 3, {4, 9, 5}},
        {"insert past the end", TTiffWriteMode::Insert, 7, 3, {4, 5, 9}},
        {"replace 0", TTiffWriteMode::Replace, 0, 2, {9, 5}},
        {"replace 1", TTiffWriteMode::Replace, 1, 2, {4, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TPut r = Put(two, c.mode, c.index, add);
        ASSERT_FALSE(r.failed);
        EXPECT_EQ(r.pages, c.pages);
        EXPECT_EQ(Widths(r.file), c.widths);
        // The old bytes stay; only one link of four bytes changes.
        EXPECT_LE(Changed(two, r.file), 4u);
        const TRgba want = RgbaOf(add);
        const int newIndex = int(std::find(c.widths.begin(), c.widths.end(), 9) - c.widths.begin());
        auto page = ReadBytes(r.file, [&](TIOParams& p) { p.SetTIFF_ImageIndex(newIndex); });
        EXPECT_EQ(Compare(ToRgba(*page), want).count, 0u);
    }
    // Replacing a page that is not there, and inserting into anything but a
    // little-endian classic TIFF, fail and write nothing.
    TMakeOptions mm;
    mm.BigEndian = true;
    TMakeOptions big;
    big.BigTiff = true;
    const TBytes others[] = {MakeTiff({PlainPage(2, 2, 1, 8, 1, TBytes(4, 9))}, mm),
                             MakeTiff({PlainPage(2, 2, 1, 8, 1, TBytes(4, 9))}, big), TBytes{'n', 'o', 't', 0, 0, 0, 0, 0, 0}};
    for (const TBytes& f : others) {
        const TPut r = Put(f, TTiffWriteMode::Insert, 0, add);
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.pages, 0);
        EXPECT_EQ(r.file, f);
    }
    const TPut past = Put(two, TTiffWriteMode::Replace, 2, add);
    EXPECT_TRUE(past.failed);
    EXPECT_EQ(past.file, two);
    // A chain that ends in damage would read on into the bytes appended:
    // a last directory cut short (18,952 entries claimed in ten bytes, a
    // fuzzer find: its missing link was once patched over the header), a
    // next offset past the end. Such files take no page, before or after.
    TBytes pastEnd = MakeTiff({PlainPage(2, 2, 1, 8, 1, TBytes(4, 9))});
    IEPutLE32(pastEnd.data() + pastEnd.size() - 4, 0x7FFFFFF0);
    const TBytes damaged[] = {{'I', 'I', 42, 0, 8, 0, 0, 0, 8, 0x4A}, pastEnd};
    for (const TBytes& f : damaged)
        for (int index : {0, 5}) {
            const TPut r = Put(f, TTiffWriteMode::Insert, index, add);
            EXPECT_TRUE(r.failed);
            EXPECT_EQ(r.file, f);
        }
}

// A page inserted into a three-page file that libtiff wrote: the other
// pages read as before, by us and by libtiff, from bytes that did not move.
TEST(TIFFWriter, InsertIntoAFileOfLibtiff)
{
    if (!HaveTool("tiffcp"))
        GTEST_SKIP() << "libtiff's tiffcp is not on the PATH (Debian package libtiff-tools); the insert test is skipped";
    TTempDir tmp;
    std::string names;
    for (int i = 0; i < 3; ++i) {
        TPic b = Photo(10 + i, 6);
        const fs::path p = tmp.Path() / ("p" + std::to_string(i) + ".tif");
        WriteFile(p, Write(*b, [](TIOParams& q) { SetDepth(q, 8, 3); }));
        names += Quoted(p) + " ";
    }
    const fs::path three = tmp.Path() / "three.tif";
    ASSERT_TRUE(Shell("tiffcp -c lzw " + names + Quoted(three)));
    const TBytes before = Slurp(three);
    TImageIO io;
    io.IEBitmap()->Assign(*Photo(20, 5));
    io.Params().SetImageIndex(1);
    ASSERT_TRUE(io.InsertToFileTIFF(three.string()));
    const TBytes after = Slurp(three);
    EXPECT_LE(Changed(before, after), 4u);
    EXPECT_EQ(Widths(after), (std::vector<int>{10, 20, 11, 12}));
    const fs::path old = tmp.Path() / "old.tif";
    WriteFile(old, before);
    const int map[] = {0, 2, 3};
    for (int i = 0; i < 3; ++i) {
        const auto a = LibtiffRgba(old, i), b = LibtiffRgba(three, map[i]);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(Compare(*a, *b).count, 0u) << i;
    }
    ASSERT_TRUE(LibtiffRgba(three, 1));
}

// Through the input/output object: .tif and .tiff save as TIFF; an insert
// into a file it cannot take leaves the file as it was.
TEST(TIFFWriter, SavesAndInsertsThroughTheDispatch)
{
    TTempDir tmp;
    for (const char* name : {"a.tif", "b.tiff"}) {
        SCOPED_TRACE(name);
        const fs::path path = tmp.Path() / name;
        TImageIO io;
        io.IEBitmap()->Assign(*Photo());
        ASSERT_TRUE(io.SaveToFile(path.string()));
        TImageIO back;
        ASSERT_TRUE(back.LoadFromFile(path.string(), false));
        EXPECT_EQ(back.Params().FileType, ioTIFF);
        EXPECT_EQ(back.IEBitmap()->Width(), W);
    }
    const fs::path mm = tmp.Path() / "mm.tif";
    TMakeOptions o;
    o.BigEndian = true;
    const TBytes bytes = MakeTiff({PlainPage(2, 2, 1, 8, 1, TBytes(4, 9))}, o);
    WriteFile(mm, bytes);
    TImageIO io;
    io.IEBitmap()->Assign(*Photo());
    EXPECT_FALSE(io.InsertToFileTIFF(mm.string()));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(Slurp(mm), bytes);
    EXPECT_FALSE(io.ReplaceFileTIFF(mm.string()));
    EXPECT_EQ(Slurp(mm), bytes);
    // A save or an insert cancelled half-way leaves the file as it was.
    const fs::path keep = tmp.Path() / "a.tif";
    const TBytes kept = Slurp(keep);
    io.IEBitmap()->Assign(*Photo(300, 200));
    io.OnProgress = [&io](TImageIO*, int Percent) {
        if (Percent >= 50)
            io.SetAborting(true);
    };
    EXPECT_FALSE(io.SaveToFile(keep.string()));
    EXPECT_EQ(Slurp(keep), kept);
    EXPECT_FALSE(io.InsertToFileTIFF(keep.string()));
    EXPECT_EQ(Slurp(keep), kept);
    io.OnProgress = {};
    // Into a stream: the page count through the record.
    TMemoryStream s;
    ASSERT_TRUE(io.SaveToStreamTIFF(s));
    s.SetPosition(0);
    io.Params().SetImageIndex(0);
    ASSERT_TRUE(io.InsertToStreamTIFF(s));
    s.SetPosition(0);
    EXPECT_EQ(IETiffCountPages(s), 2);
}
