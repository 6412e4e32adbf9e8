// The JPEG reader against libjpeg's own decoding (the same library: equal
// bytes for the same DCT method), on the public test files and on fixtures
// libjpeg makes here for what the corpus lacks (CMYK, YCCK, RGB, grey,
// restart markers, arithmetic coding); the record's fields (resolution,
// scale, colour space, markers, profile, EXIF, IPTC, XMP); and bad input:
// junk before the image, truncation at every byte, cancellation, limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "JpegTestUtil.h"
#include "base/IEByteReader.h"
#include "codecs/jpeg/JpegMarkers.h"
#include "codecs/metadata/IEExif.h"
#include "codecs/metadata/IEOrientation.h"
#include "imaging/IEColorConv.h"
#include "imaging/IEColorProfile.h"
#include "imaging/IEGlobalSettings.h"
#include "io/TImageIO.h"

using namespace jpegtest;

namespace {

const fs::path Corpus = testcorpus::Dir();

// Colour management switched for one test.
class TScopedCms {
public:
    TScopedCms(bool Enable, TIEInteropIndexUse Use = ieiiApplyOnly) : fKeep(IEColorManagement())
    {
        IEColorManagement().EnableCMS = Enable;
        IEColorManagement().InteropIndexUse = Use;
    }
    ~TScopedCms() { IEColorManagement() = fKeep; }

private:
    TIEColorManagementSettings fKeep;
};

// An EXIF APP1 segment of the record's EXIF fields; Unit other than 2
// rewrites the resolution unit the builder always writes as inches.
TBytes ExifSegment(const TIOParams& p, int Unit = 2)
{
    TBytes payload(std::begin(IEExifSignature), std::end(IEExifSignature));
    const TBytes tiff = IEBuildExif(p, 0, 0);
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    // The main directory's entries start 10 bytes into the TIFF block;
    // tag 296's value is the first byte of its value field.
    for (std::size_t i = 6 + 10; i + 12 <= payload.size() && Unit != 2; i += 12)
        if (payload[i] == 0x28 && payload[i + 1] == 0x01) {
            payload[i + 8] = std::uint8_t(Unit);
            break;
        }
    return Segment(JPEG_APP0 + 1, payload);
}

// A JFIF APP0 segment with the given density.
TBytes JfifSegment(int Unit, int X, int Y)
{
    const TBytes p = {'J', 'F', 'I', 'F', 0, 1, 2, std::uint8_t(Unit), std::uint8_t(X >> 8), std::uint8_t(X),
                      std::uint8_t(Y >> 8), std::uint8_t(Y), 0, 0};
    return Segment(JPEG_APP0, p);
}

// A file without JFIF segment, with the segments given after its start.
TBytes BareJpeg(int W, int H, const std::vector<TBytes>& Segments)
{
    return InsertSegments(PictureJpeg(W, H, [](jpeg_compress_struct& c) { c.write_JFIF_header = FALSE; }), Segments);
}

} // namespace

// Every JPEG of the corpus that libjpeg decodes, with each DCT method: the
// same size, colour space, progressive flag and bytes as libjpeg itself.
TEST(JPEGReader, CorpusDecodesAsLibjpegDoes)
{
    DAPPLEMERE_REQUIRE_CORPUS(Corpus);
    const char* files[] = {
        "libjpeg-turbo-testimages/testorig.jpg",
        "libjpeg-turbo-testimages/testimgint.jpg",
        "libjpeg-turbo-testimages/testimgari.jpg",
        "image-rs-image/tests/images/jpg/progressive/test.jpg",
        "image-rs-image/tests/images/jpg/progressive/cat.jpg",
        "image-rs-image/tests/images/jpg/progressive/3.jpg",
        "image-rs-image/tests/images/jpg/iptc.jpg",
        "image-rs-image/tests/images/jpg/exif-xmp-metadata.jpg",
        "image-rs-image/tests/images/jpg/portrait_2.jpg",
        "exif-orientation/Landscape_0.jpg",
        "exif-orientation/Landscape_5.jpg",
    };
    const std::pair<TIOJPEGDctMethod, J_DCT_METHOD> methods[] = {
        {ioJPEG_ISLOW, JDCT_ISLOW}, {ioJPEG_IFAST, JDCT_IFAST}, {ioJPEG_FLOAT, JDCT_FLOAT}};
    for (const char* f : files) {
        SCOPED_TRACE(f);
        const TBytes bytes = Slurp(Corpus / f);
        ASSERT_FALSE(bytes.empty());
        for (const auto& [ours, theirs] : methods) {
            const TDecoded ref = Decode(bytes, JCS_EXT_BGR, theirs);
            ASSERT_TRUE(ref.ok);
            auto r = ReadBytes(bytes, [m = ours](TIOParams& p) { p.JPEG_DCTMethod = m; });
            ASSERT_FALSE(r->aborted);
            EXPECT_EQ(r->bmp.PixelFormat(), ie24RGB);
            EXPECT_EQ(r->params.Width(), ref.width);
            EXPECT_EQ(r->params.Height(), ref.height);
            EXPECT_EQ(r->params.JPEG_Progressive, ref.progressive);
            EXPECT_EQ(r->params.JPEG_ColorSpace, ioJPEG_YCbCr);
            EXPECT_EQ(r->params.SamplesPerPixel, 3);
            EXPECT_EQ(r->params.BitsPerSample, 8);
            EXPECT_EQ(r->params.ImageCount(), 1);
            EXPECT_TRUE(Pixels(r->bmp) == ref.pixels) << "DCT method " << int(ours);
        }
    }
}

// Files libjpeg refuses, or that are broken, end in the abort flag alone.
TEST(JPEGReader, CorpusFilesLibjpegRefusesFailCleanly)
{
    DAPPLEMERE_REQUIRE_CORPUS(Corpus);
    const TBytes twelve = Slurp(Corpus / "libjpeg-turbo-testimages/monkey12.jpg");
    ASSERT_FALSE(twelve.empty());
    auto r = ReadBytes(twelve);
    EXPECT_TRUE(r->aborted);
    EXPECT_TRUE(r->bmp.IsEmpty());
    EXPECT_TRUE(ReadBytes(twelve, {}, true)->aborted);

    // A fuzzer's file: libjpeg gives up on it; whatever it does, it is not a crash.
    const TBytes fuzz = Slurp(Corpus / "image-rs-image/tests/regression/jpg/oss-fuzz-36829.jpeg");
    ASSERT_FALSE(fuzz.empty());
    r = ReadBytes(fuzz);
    EXPECT_EQ(r->aborted, !Decode(fuzz).ok);
}

// Colour spaces the corpus lacks, made by libjpeg: what we load equals what
// libjpeg decodes, CMYK through the buffers' convention (complements of ink
// amounts, which Adobe files store and files without the Adobe segment
// store inverted).
TEST(JPEGReader, ColourSpacesAsLibjpegDecodesThem)
{
    constexpr int W = 45, H = 31;
    const TBytes rgb = Picture(W, H, 3), grey = Picture(W, H, 1), ink = Picture(W, H, 4);
    auto noAdobe = [](jpeg_compress_struct& c) { c.write_Adobe_marker = FALSE; };
    struct Case {
        const char* what;
        TBytes file;
        TIOJPEGColorspace space;
        int samples;
        bool cmykInverted; // the file's CMYK is plain ink amounts
    };
    const Case cases[] = {
        {"grey", Encode(W, H, 1, JCS_GRAYSCALE, JCS_GRAYSCALE, grey), ioJPEG_GRAYLEV, 1, false},
        {"RGB", Encode(W, H, 3, JCS_RGB, JCS_RGB, rgb), ioJPEG_RGB, 3, false},
        {"YCbCr 4:4:4", Encode(W, H, 3, JCS_RGB, JCS_YCbCr, rgb,
                               [](jpeg_compress_struct& c) { c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1; }),
         ioJPEG_YCbCr, 3, false},
        {"YCbCr 4:2:2 with restart markers", Encode(W, H, 3, JCS_RGB, JCS_YCbCr, rgb,
                                                    [](jpeg_compress_struct& c) {
                                                        c.comp_info[0].v_samp_factor = 1;
                                                        c.restart_interval = 2;
                                                    }),
         ioJPEG_YCbCr, 3, false},
        {"arithmetic coding", Encode(W, H, 3, JCS_RGB, JCS_YCbCr, rgb, [](jpeg_compress_struct& c) { c.arith_code = TRUE; }),
         ioJPEG_YCbCr, 3, false},
        {"progressive grey", Encode(W, H, 1, JCS_GRAYSCALE, JCS_GRAYSCALE, grey, [](jpeg_compress_struct& c) {
             jpeg_simple_progression(&c);
         }),
         ioJPEG_GRAYLEV, 1, false},
        {"Adobe CMYK", Encode(W, H, 4, JCS_CMYK, JCS_CMYK, ink), ioJPEG_CMYK, 4, false},
        {"CMYK without Adobe segment", Encode(W, H, 4, JCS_CMYK, JCS_CMYK, ink, noAdobe), ioJPEG_CMYK, 4, true},
        {"YCCK", Encode(W, H, 4, JCS_CMYK, JCS_YCCK, ink), ioJPEG_YCbCrK, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.file.empty());
        const bool cmyk = c.samples == 4;
        const TDecoded ref = Decode(c.file, cmyk ? JCS_CMYK : JCS_EXT_BGR);
        ASSERT_TRUE(ref.ok);
        // The native layout first: grey stays grey and CMYK stays CMYK.
        auto native = ReadBytes(c.file, [](TIOParams& p) { p.NativePixelFormat = true; });
        ASSERT_FALSE(native->aborted);
        EXPECT_EQ(native->params.JPEG_ColorSpace, c.space);
        EXPECT_EQ(native->params.SamplesPerPixel, c.samples);
        const TIEPixelFormat pf = c.samples == 1 ? ie8g : cmyk ? ieCMYK : ie24RGB;
        EXPECT_EQ(native->bmp.PixelFormat(), pf);
        TBytes expect = c.samples == 1 ? Decode(c.file, JCS_GRAYSCALE).pixels : ref.pixels;
        if (c.cmykInverted)
            for (std::uint8_t& v : expect)
                v = std::uint8_t(255 - v);
        EXPECT_TRUE(Pixels(native->bmp) == expect);

        // Without it everything is ie24RGB; CMYK by the CMYK rule.
        auto plain = ReadBytes(c.file);
        ASSERT_FALSE(plain->aborted);
        EXPECT_EQ(plain->bmp.PixelFormat(), ie24RGB);
        if (cmyk) {
            TBytes rgbExpect;
            for (std::size_t i = 0; i < expect.size(); i += 4) {
                const TRGB q = IECMYK2RGB(TCMYK{expect[i], expect[i + 1], expect[i + 2], expect[i + 3]});
                rgbExpect.insert(rgbExpect.end(), {q.b, q.g, q.r});
            }
            EXPECT_TRUE(Pixels(plain->bmp) == rgbExpect);
        } else {
            EXPECT_TRUE(Pixels(plain->bmp) == ref.pixels);
        }
    }
}

// The start of image is looked for at the first 150 offsets only.
TEST(JPEGReader, LeadingBytesUpToTheSearchLimit)
{
    const TBytes jpeg = PictureJpeg(20, 10);
    for (const auto& [lead, loads] : {std::pair{0, true}, {20, true}, {149, true}, {150, false}, {151, false}}) {
        SCOPED_TRACE(lead);
        TBytes b(std::size_t(lead), 0xFF); // FF bytes: a search that stops at FF D8 must skip them
        b.insert(b.end(), jpeg.begin(), jpeg.end());
        auto r = ReadBytes(b);
        EXPECT_EQ(!r->aborted, loads);
        if (loads)
            EXPECT_EQ(r->bmp.Width(), 20);
        else
            EXPECT_TRUE(r->bmp.IsEmpty());
    }
}

// DpiX and DpiY from the JFIF density, EXIF standing in for a bare aspect ratio.
TEST(JPEGReader, ResolutionFromJfifAndExif)
{
    TIOParams exif300;
    exif300.EXIF_HasEXIFData = true;
    exif300.SetDpi(300);
    TIOParams exifCm; // 118 dots per centimetre
    exifCm.EXIF_HasEXIFData = true;
    exifCm.SetDpi(118);
    TIOParams* noExif = nullptr;
    struct Case {
        const char* what;
        TBytes jfif;
        TIOParams* exif;
        int dpiX, dpiY;
    };
    const Case cases[] = {
        {"28 dots per centimetre", JfifSegment(2, 28, 28), noExif, 71, 71},
        {"96 x 72 dots per inch", JfifSegment(1, 96, 72), noExif, 96, 72},
        {"1 x 1 aspect ratio, no EXIF", JfifSegment(0, 1, 1), noExif, 300, 300},
        {"1 x 1 aspect ratio, EXIF 300 dpi", JfifSegment(0, 1, 1), &exif300, 300, 300},
        {"1 x 1 aspect ratio, EXIF 118 per cm", JfifSegment(0, 1, 1), &exifCm, 299, 299},
        {"72 dpi and EXIF 300 dpi", JfifSegment(1, 72, 72), &exif300, 72, 72},
        {"no JFIF, EXIF 300 dpi", {}, &exif300, 300, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TBytes> segments;
        if (!c.jfif.empty())
            segments.push_back(c.jfif);
        if (c.exif)
            segments.push_back(ExifSegment(*c.exif, c.exif == &exifCm ? 3 : 2));
        auto r = ReadBytes(BareJpeg(16, 16, segments));
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->params.DpiX(), c.dpiX);
        EXPECT_EQ(r->params.DpiY(), c.dpiY);
        EXPECT_EQ(r->params.EXIF_XResolution, c.dpiX);
    }
}

// JPEG_Scale: the sizes, the scale used, and the pixels libjpeg gives at it.
TEST(JPEGReader, ScalesAndTheAutomaticRule)
{
    const TBytes jpeg = PictureJpeg(1000, 800);
    struct Case {
        TIOJPEGScale scale;
        int boxW, boxH;
        int used, w, h;
    };
    const Case cases[] = {
        {ioJPEG_FULLSIZE, 0, 0, 1, 1000, 800},
        {ioJPEG_HALF, 0, 0, 2, 500, 400},
        {ioJPEG_QUARTER, 0, 0, 4, 250, 200},
        {ioJPEG_EIGHTH, 0, 0, 8, 125, 100},
        {ioJPEG_AUTOCALC, 200, 200, 4, 250, 200},  // fitted to 200 x 160
        {ioJPEG_AUTOCALC, 100, 100, 8, 125, 100},  // fitted to 100 x 80
        {ioJPEG_AUTOCALC, 600, 300, 2, 500, 400},  // fitted to 375 x 300
        {ioJPEG_AUTOCALC, 2000, 2000, 1, 1000, 800},
        {ioJPEG_AUTOCALC, 0, 300, 1, 1000, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << int(c.scale) << " box " << c.boxW << "x" << c.boxH);
        auto r = ReadBytes(jpeg, [&](TIOParams& p) {
            p.JPEG_Scale = c.scale;
            p.LoadToWidth = c.boxW;
            p.LoadToHeight = c.boxH;
        });
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->params.JPEG_Scale_Used, c.used);
        EXPECT_EQ(r->bmp.Width(), c.w);
        EXPECT_EQ(r->bmp.Height(), c.h);
        EXPECT_EQ(r->params.Width(), c.w);
        EXPECT_EQ(r->params.OriginalWidth, 1000);
        EXPECT_EQ(r->params.OriginalHeight, 800);
        EXPECT_TRUE(Pixels(r->bmp) == Decode(jpeg, JCS_EXT_BGR, JDCT_ISLOW, unsigned(c.used)).pixels);
    }
    // A header-only read reports the image's own size.
    auto head = ReadBytes(jpeg, [](TIOParams& p) { p.JPEG_Scale = ioJPEG_HALF; }, true);
    EXPECT_FALSE(head->aborted);
    EXPECT_EQ(head->params.Width(), 1000);
    EXPECT_EQ(head->params.JPEG_Scale_Used, 2);
}

// A header-only read fills the record and allocates nothing, also for an
// image beyond the pixel limit, which a load refuses before allocating.
TEST(JPEGReader, HeaderOnlyAndThePixelLimit)
{
    const TBytes jpeg = PictureJpeg(300, 200, [](jpeg_compress_struct& c) { jpeg_simple_progression(&c); });
    auto head = ReadBytes(jpeg, {}, true);
    ASSERT_FALSE(head->aborted);
    EXPECT_TRUE(head->bmp.IsEmpty());
    EXPECT_EQ(head->params.Width(), 300);
    EXPECT_EQ(head->params.Height(), 200);
    EXPECT_TRUE(head->params.JPEG_Progressive);
    EXPECT_EQ(head->params.SamplesPerPixel, 3);

    const std::int64_t keep = IEGlobalSettings().MaxImagePixels;
    IEGlobalSettings().MaxImagePixels = 300 * 200 - 1;
    auto big = ReadBytes(jpeg);
    auto bigHead = ReadBytes(jpeg, {}, true);
    IEGlobalSettings().MaxImagePixels = keep;
    EXPECT_TRUE(big->aborted);
    EXPECT_TRUE(big->bmp.IsEmpty());
    EXPECT_FALSE(bigHead->aborted);
    EXPECT_EQ(bigHead->params.Width(), 300);
}

// Every COM and APPn segment in file order but the JFIF one; the profile
// joined from its chunks, in whatever order they come.
TEST(JPEGReader, MarkersAndProfileChunks)
{
    TBytes profile(70000);
    for (std::size_t i = 0; i < profile.size(); ++i)
        profile[i] = std::uint8_t(i * 7 + i / 256);
    std::vector<TIEMarker> chunks = JpegSplitIcc(profile);
    ASSERT_EQ(chunks.size(), 3u);
    std::swap(chunks[0], chunks[2]);
    std::vector<TBytes> segs = {Segment(JPEG_COM, Text("first comment"))};
    for (const TIEMarker& m : chunks)
        segs.push_back(Segment(m.Type, m.Data));
    segs.push_back(Segment(JPEG_APP0, Text("JFXX\0thumbnail stand-in")));
    segs.push_back(Segment(JPEG_APP0 + 14, Text("Adobe\0\0\0\0\0\0")));
    segs.push_back(Segment(JPEG_COM, Text("second comment")));
    const TBytes jpeg = InsertSegments(PictureJpeg(24, 24), segs, /*AfterFirst=*/true); // after the JFIF segment

    auto r = ReadBytes(jpeg);
    ASSERT_FALSE(r->aborted);
    const auto& m = r->params.JPEG_MarkerList.Markers;
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[0].Type, JPEG_COM);
    EXPECT_EQ(std::string(m[0].Data.begin(), m[0].Data.end()), "first comment");
    EXPECT_EQ(m[1].Type, JPEG_APP0 + 2);
    EXPECT_EQ(m[4].Type, JPEG_APP0);
    EXPECT_EQ(m[5].Type, JPEG_APP0 + 14);
    EXPECT_EQ(std::string(m[6].Data.begin(), m[6].Data.end()), "second comment");
    ASSERT_NE(r->params.InputICCProfileOpt(), nullptr);
    EXPECT_TRUE(r->params.InputICCProfileOpt()->Raw == profile);

    // A chunk missing: no profile at all, rather than part of one.
    std::vector<TBytes> partial = {Segment(chunks[0].Type, chunks[0].Data), Segment(chunks[1].Type, chunks[1].Data)};
    auto p = ReadBytes(InsertSegments(PictureJpeg(24, 24), partial));
    ASSERT_FALSE(p->aborted);
    EXPECT_TRUE(!p->params.InputICCProfileOpt() || !p->params.InputICCProfileOpt()->IsValid());
}

// EXIF, IPTC and XMP of public files.
TEST(JPEGReader, MetadataOfCorpusFiles)
{
    DAPPLEMERE_REQUIRE_CORPUS(Corpus);
    auto iptc = ReadBytes(Slurp(Corpus / "image-rs-image/tests/images/jpg/iptc.jpg"));
    ASSERT_FALSE(iptc->aborted);
    EXPECT_GT(iptc->params.IPTC_Info.Count(), 0);
    for (const TIEIPTCItem& it : iptc->params.IPTC_Info.Items)
        EXPECT_EQ(it.Record, 2);

    auto xmp = ReadBytes(Slurp(Corpus / "image-rs-image/tests/images/jpg/exif-xmp-metadata.jpg"));
    ASSERT_FALSE(xmp->aborted);
    EXPECT_EQ(xmp->params.XMP_Info.rfind("<?xpacket begin=", 0), 0u);
    EXPECT_NE(xmp->params.XMP_Info.find("GIMP:Version=\"3.0.6\""), std::string::npos);

    auto exif = ReadBytes(Slurp(Corpus / "image-rs-image/tests/images/jpg/portrait_2.jpg"));
    ASSERT_FALSE(exif->aborted);
    EXPECT_TRUE(exif->params.EXIF_HasEXIFData);
    EXPECT_EQ(exif->params.EXIF_Orientation(), 2);
    EXPECT_EQ(exif->params.EXIF_ExifImageWidth, 450);
    EXPECT_EQ(exif->params.EXIF_ExifImageHeight, 600);
    EXPECT_EQ(exif->params.DpiX(), 72);

    auto landscape = ReadBytes(Slurp(Corpus / "exif-orientation/Landscape_6.jpg"));
    ASSERT_FALSE(landscape->aborted);
    EXPECT_EQ(landscape->params.EXIF_Orientation(), 6);
    EXPECT_EQ(landscape->bmp.Width(), 1200); // not turned unless asked

    // GetMetaData off: the segments stay in the list, the fields stay empty.
    auto off = ReadBytes(Slurp(Corpus / "image-rs-image/tests/images/jpg/exif-xmp-metadata.jpg"),
                         [](TIOParams& p) { p.GetMetaData = false; });
    ASSERT_FALSE(off->aborted);
    EXPECT_TRUE(off->params.XMP_Info.empty());
    EXPECT_GT(off->params.JPEG_MarkerList.Count(), 0);
}

// Turned upright by EXIF_Orientation, every one of the nine photographs is
// the same picture (each was encoded on its own, so only close to it: about
// 26 to 31 dB, where a wrong turn gives under 10).
TEST(JPEGReader, OrientationTurnsThePhotographsUpright)
{
    DAPPLEMERE_REQUIRE_CORPUS(Corpus / "exif-orientation");
    auto upright = ReadBytes(Slurp(Corpus / "exif-orientation/Landscape_1.jpg"));
    ASSERT_FALSE(upright->aborted);
    const TBytes want = Pixels(upright->bmp);
    for (int o = 0; o <= 8; ++o) {
        SCOPED_TRACE(o);
        auto r = ReadBytes(Slurp(Corpus / ("exif-orientation/Landscape_" + std::to_string(o) + ".jpg")),
                           [](TIOParams& p) { p.SetEnableAdjustOrientation(true); });
        ASSERT_FALSE(r->aborted);
        ASSERT_EQ(r->bmp.Width(), 1800);
        ASSERT_EQ(r->bmp.Height(), 1200);
        EXPECT_EQ(r->params.Width(), 1800);
        EXPECT_EQ(r->params.EXIF_Orientation(), o == 0 ? 0 : 1);
        EXPECT_GT(Psnr(Pixels(r->bmp), want), 24);
    }
}

// The thumbnail request: the EXIF thumbnail when the file has one, else the
// image at the scale that fits 300 x 300, with the record still describing
// the file.
TEST(JPEGReader, ThumbnailRequest)
{
    const TBytes thumb = PictureJpeg(40, 30);
    TIOParams p;
    p.EXIF_HasEXIFData = true;
    TBytes tiff = IEBuildExif(p, 0, 0);
    // Appends a second directory holding the thumbnail: the first one's
    // next-directory field (after its entries) points at it.
    const std::uint32_t ifd0 = 8;
    const std::uint16_t n = std::uint16_t(tiff[ifd0] | tiff[ifd0 + 1] << 8);
    const std::size_t nextField = ifd0 + 2 + 12 * std::size_t(n);
    const std::uint32_t ifd1 = std::uint32_t(tiff.size());
    IEPutLE32(tiff.data() + nextField, ifd1);
    const std::uint32_t data = ifd1 + 2 + 2 * 12 + 4;
    TBytes dir = {2, 0};
    auto entry = [&](std::uint16_t tag, std::uint32_t v) {
        const std::uint8_t e[12] = {std::uint8_t(tag), std::uint8_t(tag >> 8), 4, 0, 1, 0, 0, 0,
                                    std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
        dir.insert(dir.end(), e, e + 12);
    };
    entry(513, data);
    entry(514, std::uint32_t(thumb.size()));
    dir.insert(dir.end(), {0, 0, 0, 0});
    tiff.insert(tiff.end(), dir.begin(), dir.end());
    tiff.insert(tiff.end(), thumb.begin(), thumb.end());
    TBytes payload(std::begin(IEExifSignature), std::end(IEExifSignature));
    payload.insert(payload.end(), tiff.begin(), tiff.end());

    const TBytes withThumb = BareJpeg(800, 600, {Segment(JPEG_APP0 + 1, payload)});
    auto r = ReadBytes(withThumb, [](TIOParams& q) { q.SetGetThumbnail(true); });
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.Width(), 40);
    EXPECT_EQ(r->bmp.Height(), 30);
    EXPECT_TRUE(Pixels(r->bmp) == Decode(thumb).pixels);
    ASSERT_NE(r->params.EXIF_Bitmap(), nullptr);
    EXPECT_EQ(r->params.Width(), 800);
    EXPECT_TRUE(r->params.JPEG_GetExifThumbnail);

    auto scaled = ReadBytes(PictureJpeg(800, 600), [](TIOParams& q) { q.SetGetThumbnail(true); });
    ASSERT_FALSE(scaled->aborted);
    EXPECT_EQ(scaled->bmp.Width(), 400); // 800 / 2 still holds the 300 x 225 box
    EXPECT_EQ(scaled->params.Width(), 800);
    EXPECT_EQ(scaled->params.Height(), 600);
    EXPECT_EQ(scaled->params.JPEG_Scale, ioJPEG_FULLSIZE);
    EXPECT_EQ(scaled->params.LoadToWidth, 300);
}

// Cut at every byte: never a crash or a sanitizer report; a prefix that
// holds the frame header loads at full size with warnings counted, one that
// does not fails and leaves the buffer alone.
TEST(JPEGReader, TruncationAtEveryByte)
{
    const TBytes files[] = {
        PictureJpeg(33, 17),
        PictureJpeg(33, 17, [](jpeg_compress_struct& c) { jpeg_simple_progression(&c); }),
        Encode(21, 13, 4, JCS_CMYK, JCS_CMYK, Picture(21, 13, 4), [](jpeg_compress_struct& c) { c.restart_interval = 1; }),
    };
    for (const TBytes& f : files) {
        const J_COLOR_SPACE out = Decode(f, JCS_EXT_BGR, JDCT_ISLOW, 1, true).components == 4 ? JCS_CMYK : JCS_EXT_BGR;
        const TDecoded full = Decode(f, out);
        ASSERT_TRUE(full.ok);
        for (std::size_t n = 0; n < f.size(); ++n) {
            const TBytes cut(f.begin(), f.begin() + std::ptrdiff_t(n));
            auto r = ReadBytes(cut);
            const TDecoded ref = Decode(cut, out);
            ASSERT_EQ(r->aborted, !ref.ok) << "cut at " << n;
            if (!r->aborted) {
                ASSERT_EQ(r->bmp.Width(), full.width);
                ASSERT_EQ(r->bmp.Height(), full.height);
                EXPECT_GT(r->params.JPEG_WarningTot, 0) << "cut at " << n;
            } else {
                EXPECT_TRUE(r->bmp.IsEmpty());
            }
        }
    }
}

// The progress event stops a load; rows after it are cleared.
TEST(JPEGReader, CancelFromTheProgressEvent)
{
    const TBytes jpeg = PictureJpeg(64, 64);
    auto r = ReadBytes(jpeg, {}, false, 20);
    EXPECT_TRUE(r->aborted);
    ASSERT_EQ(r->bmp.Height(), 64);
    const std::uint8_t* last = r->bmp.Scanline(63);
    EXPECT_TRUE(std::all_of(last, last + 64 * 3, [](std::uint8_t v) { return v == 0; }));
}

// Corrupt entropy-coded data decodes with warnings, as libjpeg recovers.
TEST(JPEGReader, CorruptDataCountsWarnings)
{
    TBytes jpeg = PictureJpeg(64, 64);
    // Ten bytes of the scan's data become a marker code libjpeg stumbles on.
    const std::size_t at = jpeg.size() - 200;
    jpeg[at] = 0xFF;
    jpeg[at + 1] = 0xD3;
    auto r = ReadBytes(jpeg);
    const TDecoded ref = Decode(jpeg);
    ASSERT_TRUE(ref.ok);
    ASSERT_FALSE(r->aborted);
    EXPECT_GT(r->params.JPEG_WarningTot, 0);
    EXPECT_NE(r->params.JPEG_WarningCode, 0);
    EXPECT_TRUE(Pixels(r->bmp) == ref.pixels);
}

// A progressive file whose first scan comes back a thousand times over: each
// scan walks the image again, so the reader stops counting at 1000.
TEST(JPEGReader, TooManyScansFail)
{
    const TBytes jpeg = PictureJpeg(16, 16, [](jpeg_compress_struct& c) { jpeg_simple_progression(&c); });
    // The first scan: from its SOS segment to the next marker.
    std::size_t sos = 2;
    while (!(jpeg[sos] == 0xFF && jpeg[sos + 1] == 0xDA))
        sos += 2 + std::size_t(jpeg[sos + 2] << 8 | jpeg[sos + 3]);
    std::size_t end = sos + 2 + std::size_t(jpeg[sos + 2] << 8 | jpeg[sos + 3]);
    while (!(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7)))
        ++end;
    const TBytes scan(jpeg.begin() + std::ptrdiff_t(sos), jpeg.begin() + std::ptrdiff_t(end));
    auto repeated = [&](int Copies) {
        TBytes many(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(end));
        for (int i = 0; i < Copies; ++i)
            many.insert(many.end(), scan.begin(), scan.end());
        many.insert(many.end(), jpeg.begin() + std::ptrdiff_t(end), jpeg.end());
        return many;
    };
    // libjpeg's simple progression has 10 scans.
    auto under = ReadBytes(repeated(980));
    EXPECT_FALSE(under->aborted);
    EXPECT_GT(under->params.JPEG_WarningTot, 0); // a scan that codes bits already coded
    EXPECT_TRUE(ReadBytes(repeated(1000))->aborted);
}

// A stream holding two images: each read leaves the stream just after its
// image. With stream headers, a "JFIF" header frames the image, and a
// stream without one is read from where the header would be.
TEST(JPEGReader, StreamPositionAndStreamHeaders)
{
    const TBytes a = PictureJpeg(10, 8), b = PictureJpeg(12, 6);
    TBytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    TIEMemStream s(both.data(), std::int64_t(both.size()));
    TIEBitmap bmp;
    TIOParams par;
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    ReadJpegStream(s, bmp, par, prog);
    ASSERT_FALSE(aborting);
    EXPECT_EQ(s.Position(), std::int64_t(a.size()));
    ReadJpegStream(s, bmp, par, prog);
    ASSERT_FALSE(aborting);
    EXPECT_EQ(bmp.Width(), 12);
    EXPECT_EQ(s.Position(), std::int64_t(both.size()));

    TImageIO io;
    io.StreamHeaders = true;
    TMemoryStream framed;
    io.IEBitmap()->Allocate(10, 8, ie24RGB);
    io.IEBitmap()->Fill(0.0);
    ASSERT_TRUE(io.SaveToStreamJpeg(framed));
    const std::int64_t end = framed.Position();
    ASSERT_TRUE(io.SaveToStreamJpeg(framed));
    framed.SetPosition(0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(framed.Memory()), 4), "JFIF");
    ASSERT_TRUE(io.LoadFromStreamJpeg(framed));
    EXPECT_EQ(framed.Position(), end);
    EXPECT_EQ(io.IEBitmap()->Width(), 10);

    TIEMemStream plain(a.data(), std::int64_t(a.size()));
    ASSERT_TRUE(io.LoadFromStreamJpeg(plain));
    EXPECT_EQ(io.IEBitmap()->Width(), 10);
}

// Colour management: off, pixels are the file's and the profile stays with
// the record; on, they go through the profile to sRGB, and the profile and
// its segments go, as they no longer describe the pixels. An EXIF
// interoperability index "R03" stands for the Adobe RGB profile.
TEST(JPEGReader, ColourManagement)
{
    const std::vector<std::uint8_t>& adobe = IEAdobeRGB1998Profile();
    ASSERT_FALSE(adobe.empty());
    std::vector<TBytes> segs;
    for (const TIEMarker& m : JpegSplitIcc(adobe))
        segs.push_back(Segment(m.Type, m.Data));
    const TBytes tagged = InsertSegments(PictureJpeg(40, 40), segs, true);
    const TDecoded ref = Decode(tagged);
    {
        TScopedCms cms(false);
        auto r = ReadBytes(tagged);
        ASSERT_FALSE(r->aborted);
        EXPECT_TRUE(Pixels(r->bmp) == ref.pixels);
        ASSERT_NE(r->params.InputICCProfileOpt(), nullptr);
        EXPECT_TRUE(r->params.InputICCProfileOpt()->Raw == adobe);
    }
    TBytes converted;
    {
        TScopedCms cms(true);
        auto r = ReadBytes(tagged);
        ASSERT_FALSE(r->aborted);
        converted = Pixels(r->bmp);
        EXPECT_FALSE(converted == ref.pixels);
        EXPECT_GT(Psnr(converted, ref.pixels), 15); // the same picture, in other colours
        EXPECT_FALSE(r->params.InputICCProfileOpt() && r->params.InputICCProfileOpt()->IsValid());
        EXPECT_EQ(r->params.JPEG_MarkerList.Count(), 0);
        // The native CMYK or grey layouts keep their pixels; sRGB through
        // sRGB changes next to nothing.
        std::vector<TBytes> srgb;
        for (const TIEMarker& m : JpegSplitIcc(IESRGBProfile()))
            srgb.push_back(Segment(m.Type, m.Data));
        auto s = ReadBytes(InsertSegments(PictureJpeg(40, 40), srgb, true));
        ASSERT_FALSE(s->aborted);
        EXPECT_GT(Psnr(Pixels(s->bmp), ref.pixels), 45);
    }
    {
        // No profile, but EXIF says R03.
        TIOParams e;
        e.EXIF_HasEXIFData = true;
        e.EXIF_InteropIndex = "R03";
        e.EXIF_InteropVersion = "0100";
        const TBytes r03 = BareJpeg(40, 40, {ExifSegment(e)});
        TScopedCms off(false, ieiiApplyOnly);
        auto r = ReadBytes(r03);
        ASSERT_FALSE(r->aborted);
        ASSERT_NE(r->params.InputICCProfileOpt(), nullptr);
        EXPECT_TRUE(r->params.InputICCProfileOpt()->Raw == adobe);
        TScopedCms on(true, ieiiApplyAndReset);
        auto c = ReadBytes(r03);
        ASSERT_FALSE(c->aborted);
        EXPECT_TRUE(Pixels(c->bmp) == converted);
        EXPECT_TRUE(c->params.EXIF_InteropIndex.empty());
        TScopedCms ignore(true, ieiiIgnore);
        auto i = ReadBytes(r03);
        EXPECT_TRUE(Pixels(i->bmp) == ref.pixels);
    }
}

// CMYK through a CMYK profile with colour management on: the same picture
// as the plain CMYK rule gives, within what a real profile changes.
TEST(JPEGReader, CmykThroughItsProfile)
{
    DAPPLEMERE_REQUIRE_CORPUS(Corpus / "libjpeg-turbo-testimages");
    TBytes cmykProfile;
    for (const char* name : {"test1.icc", "test3.icc"}) {
        TBytes icc = Slurp(Corpus / "libjpeg-turbo-testimages" / name);
        if (IEProfileSpace(icc) == iepsCMYK)
            cmykProfile = icc;
    }
    if (cmykProfile.empty())
        GTEST_SKIP() << "no CMYK profile among the corpus profiles";
    constexpr int W = 30, H = 20;
    std::vector<TBytes> segs;
    for (const TIEMarker& m : JpegSplitIcc(cmykProfile))
        segs.push_back(Segment(m.Type, m.Data));
    const TBytes jpeg = InsertSegments(Encode(W, H, 4, JCS_CMYK, JCS_CMYK, Picture(W, H, 4)), segs, true);
    TScopedCms cms(true);
    auto managed = ReadBytes(jpeg);
    ASSERT_FALSE(managed->aborted);
    TScopedCms plain(false);
    auto rule = ReadBytes(jpeg);
    EXPECT_FALSE(Pixels(managed->bmp) == Pixels(rule->bmp));
    EXPECT_GT(Psnr(Pixels(managed->bmp), Pixels(rule->bmp)), 10);
}

// Buffers kept in a temporary file map one row at a time: reads, turns and
// writes must still give every row right.
TEST(JPEGReader, FileBackedBuffers)
{
    const TBytes jpeg = PictureJpeg(70, 45);
    const TDecoded ref = Decode(jpeg);
    for (const bool native : {false, true}) {
        for (const bool cmyk : {false, true}) {
            SCOPED_TRACE(testing::Message() << "native " << native << " cmyk " << cmyk);
            const TBytes file = cmyk ? Encode(70, 45, 4, JCS_CMYK, JCS_CMYK, Picture(70, 45, 4)) : jpeg;
            TIEBitmap onDisk;
            onDisk.SetMinFileSize(0);
            TIOParams p;
            p.NativePixelFormat = native;
            bool aborting = false;
            TProgressRec prog;
            prog.Aborting = &aborting;
            TIEMemStream s(file.data(), std::int64_t(file.size()));
            ReadJpegStream(s, onDisk, p, prog);
            ASSERT_FALSE(aborting);
            EXPECT_EQ(onDisk.Location(), ieFile);
            auto inMemory = ReadBytes(file, [&](TIOParams& q) { q.NativePixelFormat = native; });
            EXPECT_TRUE(Pixels(onDisk) == Pixels(inMemory->bmp));
            if (!cmyk && !native) {
                EXPECT_TRUE(Pixels(onDisk) == ref.pixels);
            }
        }
    }
    // A quarter turn of a file-backed buffer, and a write from one.
    TIEBitmap onDisk;
    onDisk.SetMinFileSize(0);
    TIOParams p;
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    TIEMemStream s(jpeg.data(), std::int64_t(jpeg.size()));
    ReadJpegStream(s, onDisk, p, prog);
    ASSERT_FALSE(aborting);
    TIEBitmap inMemory(onDisk);
    ASSERT_TRUE(IEApplyOrientation(onDisk, 6));
    ASSERT_TRUE(IEApplyOrientation(inMemory, 6));
    EXPECT_TRUE(Pixels(onDisk) == Pixels(inMemory));
    TIOParams w;
    EXPECT_TRUE(WriteBytes(onDisk, w) == WriteBytes(inMemory, w));
}
