// The JPEG writer: what libjpeg reads back from our files (colour space,
// sampling, progression, quality tables, density, segments), round trips
// through our reader, the buffer left as it was, and failures: a stream that
// stops taking bytes, cancellation, an empty image, a segment too long.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "JpegTestUtil.h"
#include "codecs/jpeg/JpegMarkers.h"
#include "codecs/metadata/IEExif.h"
#include "codecs/metadata/IEIptc.h"
#include "imaging/IEColorConv.h"
#include "imaging/IEColorProfile.h"
#include "imaging/IEWriterHelpers.h"
#include "io/TImageIO.h"

using namespace jpegtest;

namespace {

constexpr int W = 61, H = 37;

int CountSegments(const TDecoded& d, int Type, const char* Prefix = nullptr)
{
    return int(std::count_if(d.markers.begin(), d.markers.end(), [&](const auto& m) {
        if (m.first != Type)
            return false;
        if (!Prefix)
            return true;
        const std::size_t n = std::strlen(Prefix);
        return m.second.size() >= n && std::memcmp(m.second.data(), Prefix, n) == 0;
    }));
}

// A stream that takes only Capacity bytes, then refuses.
class TShortStream : public TMemoryStream {
public:
    explicit TShortStream(std::int64_t Capacity) : fLeft(Capacity) {}
    std::int64_t Write(const void* Buffer, std::int64_t Count) override
    {
        const std::int64_t n = std::min(Count, fLeft);
        fLeft -= n;
        return n > 0 ? TMemoryStream::Write(Buffer, n) : 0;
    }

private:
    std::int64_t fLeft;
};

} // namespace

// The record's fields as libjpeg finds them in the file.
TEST(JPEGWriter, SettingsReachTheFile)
{
    TIEBitmap src;
    FillPicture(src, W, H);
    struct Case {
        const char* what;
        std::function<void(TIOParams&)> set;
        std::function<void(const TDecoded&)> check;
    };
    const Case cases[] = {
        {"defaults: YCbCr 4:2:0, baseline, JFIF at 300 dpi", [](TIOParams&) {},
         [](const TDecoded& d) {
             EXPECT_EQ(d.fileSpace, JCS_YCbCr);
             EXPECT_EQ(d.hSamp[0], 2);
             EXPECT_EQ(d.vSamp[0], 2);
             EXPECT_EQ(d.hSamp[1], 1);
             EXPECT_FALSE(d.progressive);
             EXPECT_TRUE(d.jfif);
             EXPECT_EQ(d.densityUnit, 1);
             EXPECT_EQ(d.xDensity, 300);
         }},
        {"4:2:2", [](TIOParams& p) { p.JPEG_CromaSubsampling = ioJPEG_MEDIUM; },
         [](const TDecoded& d) {
             EXPECT_EQ(d.hSamp[0], 2);
             EXPECT_EQ(d.vSamp[0], 1);
         }},
        {"4:4:4", [](TIOParams& p) { p.JPEG_CromaSubsampling = ioJPEG_NONE; },
         [](const TDecoded& d) {
             EXPECT_EQ(d.hSamp[0], 1);
             EXPECT_EQ(d.vSamp[0], 1);
         }},
        {"progressive", [](TIOParams& p) { p.JPEG_Progressive = true; },
         [](const TDecoded& d) { EXPECT_TRUE(d.progressive); }},
        {"quality 50: the standard tables", [](TIOParams& p) { p.JPEG_Quality = 50; },
         [](const TDecoded& d) { EXPECT_EQ(d.quant0, 16); }},
        {"quality 100", [](TIOParams& p) { p.JPEG_Quality = 100; },
         [](const TDecoded& d) { EXPECT_EQ(d.quant0, 1); }},
        {"quality out of range", [](TIOParams& p) { p.JPEG_Quality = 500; },
         [](const TDecoded& d) { EXPECT_EQ(d.quant0, 1); }},
        {"grey", [](TIOParams& p) { p.JPEG_ColorSpace = ioJPEG_GRAYLEV; },
         [](const TDecoded& d) {
             EXPECT_EQ(d.fileSpace, JCS_GRAYSCALE);
             EXPECT_EQ(d.components, 1);
             EXPECT_TRUE(d.jfif);
         }},
        {"RGB: Adobe segment, no JFIF", [](TIOParams& p) { p.JPEG_ColorSpace = ioJPEG_RGB; },
         [](const TDecoded& d) {
             EXPECT_EQ(d.fileSpace, JCS_RGB);
             EXPECT_TRUE(d.adobe);
             EXPECT_FALSE(d.jfif);
         }},
        {"CMYK: Adobe segment and JFIF", [](TIOParams& p) { p.JPEG_ColorSpace = ioJPEG_CMYK; },
         [](const TDecoded& d) {
             EXPECT_EQ(d.fileSpace, JCS_CMYK);
             EXPECT_EQ(d.components, 4);
             EXPECT_TRUE(d.adobe);
             EXPECT_TRUE(d.jfif);
         }},
        {"YCCK", [](TIOParams& p) { p.JPEG_ColorSpace = ioJPEG_YCbCrK; },
         [](const TDecoded& d) { EXPECT_EQ(d.fileSpace, JCS_YCCK); }},
        {"density", [](TIOParams& p) { p.SetDpiX(150); p.SetDpiY(200); },
         [](const TDecoded& d) {
             EXPECT_EQ(d.xDensity, 150);
             EXPECT_EQ(d.yDensity, 200);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIOParams p;
        c.set(p);
        const TBytes file = WriteBytes(src, p);
        ASSERT_FALSE(file.empty());
        const TDecoded d = Decode(file, JCS_EXT_BGR, JDCT_ISLOW, 1, true);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, W);
        EXPECT_EQ(d.height, H);
        c.check(d);
    }
    // Optimal Huffman tables make the file smaller; smoothing changes it.
    TIOParams plain, optimal, smooth;
    optimal.JPEG_OptimalHuffman = true;
    smooth.JPEG_Smooth = 50;
    const TBytes a = WriteBytes(src, plain), b = WriteBytes(src, optimal), c = WriteBytes(src, smooth);
    EXPECT_LT(b.size(), a.size());
    EXPECT_TRUE(Decode(a).pixels == Decode(b).pixels);
    EXPECT_FALSE(Decode(a).pixels == Decode(c).pixels);
}

// What we write, we read back: the same picture in every colour space from
// every buffer format the writer takes, and the record describes the file.
TEST(JPEGWriter, RoundTrips)
{
    TIEBitmap rgb;
    FillPicture(rgb, W, H);
    TIEBitmap grey(W, H, ie8g), bits(W, H, ie1g);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            grey.Scanline(y)[x] = IEGrayLevel(rgb.Pixels_ie24RGB(x, y));
            IESetBit(bits.Scanline(y), x, (x / 4 + y / 3) % 2);
        }
    struct Case {
        const char* what;
        TIEBitmap* src;
        TIOJPEGColorspace space;
        int samples;
        double minPsnr;
    };
    const Case cases[] = {
        {"24-bit as YCbCr", &rgb, ioJPEG_YCbCr, 3, 35},
        {"24-bit as RGB", &rgb, ioJPEG_RGB, 3, 35},
        {"24-bit as CMYK", &rgb, ioJPEG_CMYK, 4, 30},
        {"24-bit as YCCK (chroma at half size)", &rgb, ioJPEG_YCbCrK, 4, 25},
        {"grey as grey", &grey, ioJPEG_GRAYLEV, 1, 35},
        {"grey as YCbCr", &grey, ioJPEG_YCbCr, 3, 35},
        {"1-bit as grey", &bits, ioJPEG_GRAYLEV, 1, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIOParams p;
        p.JPEG_ColorSpace = c.space;
        p.JPEG_Quality = 95;
        p.JPEG_CromaSubsampling = ioJPEG_NONE; // the picture's colours change at every few pixels
        const TBytes file = WriteBytes(*c.src, p);
        ASSERT_FALSE(file.empty());
        auto r = ReadBytes(file);
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->params.JPEG_ColorSpace, c.space);
        EXPECT_EQ(r->params.SamplesPerPixel, c.samples);
        ASSERT_EQ(r->bmp.Width(), W);
        TIEBitmap expect;
        ASSERT_TRUE(IECopyAs24(*c.src, expect));
        EXPECT_GT(Psnr(Pixels(r->bmp), Pixels(expect)), c.minPsnr);
    }
}

// An image with an alpha channel is written merged onto white; the buffer
// keeps its alpha channel and its pixels.
TEST(JPEGWriter, AlphaMergedOntoWhiteWithoutTouchingTheBuffer)
{
    TIEBitmap src(W, H, ie24RGB);
    src.Fill(TRGBA{0, 0, 255, 255}); // red
    TIEBitmap* a = src.AlphaChannel();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            a->Scanline(y)[x] = x < W / 2 ? 0 : 255; // left half transparent
    const TBytes before = Pixels(src);
    TIOParams p;
    p.JPEG_CromaSubsampling = ioJPEG_NONE;
    p.JPEG_Quality = 100;
    const TBytes file = WriteBytes(src, p);
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(src.HasAlphaChannel());
    EXPECT_EQ(src.AlphaChannel()->Scanline(0)[0], 0);
    EXPECT_TRUE(Pixels(src) == before);
    auto r = ReadBytes(file);
    ASSERT_FALSE(r->aborted);
    const TRGB left = r->bmp.Pixels_ie24RGB(3, H / 2), right = r->bmp.Pixels_ie24RGB(W - 4, H / 2);
    EXPECT_GE(left.r, 250);
    EXPECT_GE(left.g, 250);
    EXPECT_GE(left.b, 250);
    EXPECT_GE(right.r, 245);
    EXPECT_LE(right.g, 10);
    EXPECT_LE(right.b, 10);

    // Through the dispatch, which hands the writer a 24-bit copy of a 32-bit buffer.
    TImageIO io;
    io.IEBitmap()->Allocate(W, H, ie32RGB);
    io.IEBitmap()->Fill(TRGBA{0, 0, 255, 0});
    io.IEBitmap()->SetAlphaLocation(iaRGBA);
    TMemoryStream s;
    ASSERT_TRUE(io.SaveToStreamJpeg(s));
    EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie32RGB);
    auto fromIo = ReadBytes(TBytes(s.Memory(), s.Memory() + s.Size()));
    ASSERT_FALSE(fromIo->aborted);
    EXPECT_GE(fromIo->bmp.Pixels_ie24RGB(W / 2, H / 2).g, 250);
}

// Segments read from a file go back into the file we write: comments and
// APPn segments once each, no second JFIF segment and no Adobe segment of
// the old file's; the profile as chunks, only where it fits.
TEST(JPEGWriter, MarkersRoundTrip)
{
    TBytes profile = IEAdobeRGB1998Profile();
    profile.resize(40000, 0x5A); // more than one chunk; padding LittleCMS ignores
    std::vector<TBytes> segs = {Segment(JPEG_COM, Text("a comment")),
                                Segment(JPEG_APP0, Text("JFXX\0extension")),
                                Segment(JPEG_APP0 + 5, Text("application data")),
                                Segment(JPEG_APP0 + 14, Text("Adobe\0\144\0\0\0\0\1"))};
    for (const TIEMarker& m : JpegSplitIcc(profile))
        segs.push_back(Segment(m.Type, m.Data));
    const TBytes original = InsertSegments(PictureJpeg(W, H), segs, true);
    auto loaded = ReadBytes(original);
    ASSERT_FALSE(loaded->aborted);
    ASSERT_NE(loaded->params.InputICCProfileOpt(), nullptr);
    const TBytes saved = WriteBytes(loaded->bmp, loaded->params);
    ASSERT_FALSE(saved.empty());
    const TDecoded d = Decode(saved, JCS_EXT_BGR, JDCT_ISLOW, 1, true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(CountSegments(d, JPEG_COM), 1);
    EXPECT_EQ(CountSegments(d, JPEG_APP0, "JFIF"), 1);
    EXPECT_EQ(CountSegments(d, JPEG_APP0, "JFXX"), 1);
    EXPECT_EQ(CountSegments(d, JPEG_APP0 + 5), 1);
    EXPECT_EQ(CountSegments(d, JPEG_APP0 + 14), 0);
    EXPECT_EQ(CountSegments(d, JPEG_APP0 + 2, "ICC_PROFILE"), 2);
    auto again = ReadBytes(saved);
    ASSERT_FALSE(again->aborted);
    ASSERT_NE(again->params.InputICCProfileOpt(), nullptr);
    EXPECT_TRUE(again->params.InputICCProfileOpt()->Raw == profile);
    EXPECT_EQ(again->params.JPEG_MarkerList.Count(), loaded->params.JPEG_MarkerList.Count() - 1); // no APP14

    // An RGB profile does not describe a CMYK or grey file.
    loaded->params.JPEG_ColorSpace = ioJPEG_CMYK;
    const TDecoded cmyk = Decode(WriteBytes(loaded->bmp, loaded->params), JCS_CMYK, JDCT_ISLOW, 1, true);
    EXPECT_EQ(CountSegments(cmyk, JPEG_APP0 + 2, "ICC_PROFILE"), 0);
    EXPECT_EQ(CountSegments(cmyk, JPEG_APP0 + 14), 1); // libjpeg's own
    loaded->params.JPEG_ColorSpace = ioJPEG_GRAYLEV;
    EXPECT_EQ(CountSegments(Decode(WriteBytes(loaded->bmp, loaded->params), JCS_GRAYSCALE, JDCT_ISLOW, 1, true),
                            JPEG_APP0 + 2, "ICC_PROFILE"),
              0);
}

// EXIF, IPTC and XMP built from the record, EXIF first among the APP1
// segments; a reload gives the same fields.
TEST(JPEGWriter, MetadataWrittenFromTheRecord)
{
    TIEBitmap src;
    FillPicture(src, W, H);
    TIOParams p;
    p.EXIF_HasEXIFData = true;
    p.EXIF_Make = "Maker";
    p.EXIF_Model = "Model 7";
    p.SetEXIF_Orientation(6);
    p.SetDpi(240);
    p.EXIF_ExposureTime = 1.0 / 60;
    p.EXIF_ISOSpeedRatings[0] = 400;
    p.EXIF_GPSLatitudeRef = "N";
    p.EXIF_GPSLatitudeDegrees = 48;
    p.EXIF_GPSLatitudeMinutes = 51;
    p.EXIF_GPSLatitudeSeconds = 29.5;
    p.EXIF_XPTitle = "Überschrift";
    p.EXIF_UserComment = "a comment";
    p.EXIF_ExifImageWidth = 9999; // stale: the written image's size wins
    p.XMP_Info = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    p.IPTC_Info.Items = {{2, 5, Text("Title")}, {2, 120, Text("Caption")}};
    p.IPTC_Info.UserChanged = true;
    const TBytes file = WriteBytes(src, p);
    ASSERT_FALSE(file.empty());

    const TDecoded d = Decode(file, JCS_EXT_BGR, JDCT_ISLOW, 1, true);
    const auto firstApp1 = std::find_if(d.markers.begin(), d.markers.end(), [](const auto& m) { return m.first == JPEG_APP0 + 1; });
    ASSERT_NE(firstApp1, d.markers.end());
    EXPECT_EQ(std::memcmp(firstApp1->second.data(), "Exif\0\0", 6), 0);
    EXPECT_EQ(CountSegments(d, JPEG_APP0 + 13, "Photoshop 3.0"), 1);

    auto r = ReadBytes(file);
    ASSERT_FALSE(r->aborted);
    const TIOParams& q = r->params;
    EXPECT_TRUE(q.EXIF_HasEXIFData);
    EXPECT_EQ(q.EXIF_Make, "Maker");
    EXPECT_EQ(q.EXIF_Model, "Model 7");
    EXPECT_EQ(q.EXIF_Orientation(), 6);
    EXPECT_EQ(q.DpiX(), 240);
    EXPECT_DOUBLE_EQ(q.EXIF_ExposureTime, 1.0 / 60);
    EXPECT_EQ(q.EXIF_ISOSpeedRatings[0], 400);
    EXPECT_EQ(q.EXIF_GPSLatitudeRef, "N");
    EXPECT_DOUBLE_EQ(q.EXIF_GPSLatitudeSeconds, 29.5);
    EXPECT_EQ(q.EXIF_XPTitle, "Überschrift");
    EXPECT_EQ(q.EXIF_UserComment, "a comment");
    EXPECT_EQ(q.EXIF_ExifImageWidth, W);
    EXPECT_EQ(q.XMP_Info, p.XMP_Info);
    ASSERT_EQ(q.IPTC_Info.Count(), 2);
    EXPECT_EQ(q.IPTC_Info.Items[1].DataSet, 120);
    EXPECT_TRUE(q.IPTC_Info.Items[1].Data == Text("Caption"));

    // Saved again unchanged, nothing is doubled; an emptied IPTC list
    // removes its segment.
    TIOParams& again = r->params;
    again.IPTC_Info.Clear();
    again.IPTC_Info.UserChanged = true;
    const TDecoded d2 = Decode(WriteBytes(r->bmp, again), JCS_EXT_BGR, JDCT_ISLOW, 1, true);
    EXPECT_EQ(CountSegments(d2, JPEG_APP0 + 1, "Exif"), 1);
    EXPECT_EQ(CountSegments(d2, JPEG_APP0 + 1, "http://ns.adobe.com/xap/1.0/"), 1);
    EXPECT_EQ(CountSegments(d2, JPEG_APP0 + 13), 0);

    // A maker note too large for the segment gives way; the rest is kept.
    TIOParams big;
    big.EXIF_HasEXIFData = true;
    big.EXIF_Make = "Maker";
    big.EXIF_MakerNote.assign(70000, 'n');
    auto fromBig = ReadBytes(WriteBytes(src, big));
    ASSERT_FALSE(fromBig->aborted);
    EXPECT_EQ(fromBig->params.EXIF_Make, "Maker");
    EXPECT_TRUE(fromBig->params.EXIF_MakerNote.empty());
}

// Failures set the abort flag and raise nothing.
TEST(JPEGWriter, FailuresAbort)
{
    TIEBitmap src;
    FillPicture(src, W, H);
    TIOParams p;
    const TBytes whole = WriteBytes(src, p);
    ASSERT_FALSE(whole.empty());
    for (std::int64_t cap : {std::int64_t(0), std::int64_t(100), std::int64_t(whole.size()) - 1}) {
        SCOPED_TRACE(cap);
        TShortStream s(cap);
        bool aborting = false;
        TProgressRec prog;
        prog.Aborting = &aborting;
        WriteJpegStream(s, src, p, prog);
        EXPECT_TRUE(aborting);
    }
    {
        // Cancelled from the progress event.
        TMemoryStream s;
        bool aborting = false;
        TProgressRec prog;
        prog.Aborting = &aborting;
        int calls = 0;
        prog.fOnProgress = [&](void*, int) {
            if (++calls == 5)
                aborting = true;
        };
        WriteJpegStream(s, src, p, prog);
        EXPECT_TRUE(aborting);
        EXPECT_EQ(calls, 5);
    }
    bool aborted = false;
    TIEBitmap empty;
    EXPECT_TRUE(WriteBytes(empty, p, &aborted).empty());
    EXPECT_TRUE(aborted);
    TIOParams bad;
    bad.JPEG_MarkerList.AddMarker(JPEG_COM, TBytes(70000, 'c'));
    EXPECT_TRUE(WriteBytes(src, bad, &aborted).empty());
    EXPECT_TRUE(aborted);
}
