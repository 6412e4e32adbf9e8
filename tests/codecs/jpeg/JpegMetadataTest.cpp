// The metadata pieces under the JPEG codec, which the TIFF codec shares: TIFF
// directories and EXIF (both byte orders, damaged blocks), IPTC records and
// Photoshop resource blocks, the orientation turns, and colour profiles.

#include <gtest/gtest.h>

#include <string>

#include "JpegTestUtil.h"
#include "base/IEByteReader.h"
#include "codecs/metadata/IEExif.h"
#include "codecs/metadata/IEIptc.h"
#include "codecs/metadata/IEOrientation.h"
#include "codecs/metadata/IETiffDirectory.h"
#include "imaging/IEColorProfile.h"

using namespace jpegtest;

namespace {

// A TIFF block in either byte order: a main directory with Make (ASCII),
// Orientation (SHORT), XResolution (RATIONAL) and an EXIF pointer, and an
// EXIF directory with ExposureTime and an ISO speed.
TBytes HandMadeExif(bool Big)
{
    TBytes b;
    auto u16 = [&](std::uint32_t v) {
        if (Big)
            b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
        else
            b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    };
    auto u32 = [&](std::uint32_t v) {
        if (Big) {
            u16(v >> 16);
            u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF);
            u16(v >> 16);
        }
    };
    b.insert(b.end(), Big ? std::initializer_list<std::uint8_t>{'M', 'M'} : std::initializer_list<std::uint8_t>{'I', 'I'});
    u16(42);
    u32(8);
    // Main directory at 8: 4 entries = 2 + 48 + 4 bytes, data from 62.
    u16(4);
    u16(271), u16(2), u32(6), u32(62);           // Make -> "Canon\0" at 62
    u16(274), u16(3), u32(1), u16(8), u16(0);    // Orientation 8, inline
    u16(282), u16(5), u32(1), u32(68);           // XResolution at 68
    u16(34665), u16(4), u32(1), u32(76);         // EXIF directory at 76
    u32(0);
    b.insert(b.end(), {'C', 'a', 'n', 'o', 'n', 0});
    u32(180), u32(1);                             // 180/1 at 68
    // EXIF directory at 76: 2 entries, data at 76 + 2 + 24 + 4 = 106.
    u16(2);
    u16(33434), u16(5), u32(1), u32(106);         // ExposureTime
    u16(34855), u16(3), u32(1), u16(200), u16(0); // ISO 200
    u32(0);
    u32(1), u32(250);                             // 1/250 at 106
    return b;
}

} // namespace

TEST(JPEGMetadata, ExifInBothByteOrders)
{
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        TIOParams p;
        TIEExifFound found;
        ASSERT_TRUE(IEReadExif(HandMadeExif(big), p, &found));
        EXPECT_TRUE(p.EXIF_HasEXIFData);
        EXPECT_EQ(p.EXIF_Make, "Canon");
        EXPECT_EQ(p.EXIF_Orientation(), 8);
        EXPECT_EQ(p.TIFF_Orientation(), 8);
        EXPECT_DOUBLE_EQ(p.EXIF_XResolution, 180);
        EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime, 1.0 / 250);
        EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 200);
        EXPECT_FALSE(found.HasResolution); // no YResolution
        EXPECT_TRUE(found.ThumbnailJpeg.empty());
    }
    TIOParams p;
    EXPECT_FALSE(IEReadExif(Text("XX*\0\0\0\0\0"), p));
    EXPECT_FALSE(p.EXIF_HasEXIFData);
}

// Damaged blocks: every prefix, every byte changed, offsets and counts that
// point anywhere. Nothing may be read outside the block (the sanitizers
// watch), and what parses keeps its fields within range.
TEST(JPEGMetadata, DamagedExifStaysInsideTheBlock)
{
    TIOParams full;
    full.EXIF_HasEXIFData = true;
    full.EXIF_Make = "Make";
    full.EXIF_XPTitle = "title";
    full.EXIF_UserComment = "comment";
    full.EXIF_GPSLatitudeRef = "N";
    full.EXIF_InteropIndex = "R98";
    const TBytes good = IEBuildExif(full, 10, 10);
    for (std::size_t n = 0; n <= good.size(); ++n) {
        TIOParams p;
        IEReadExif(std::span(good).first(n), p);
    }
    for (std::size_t i = 0; i < good.size(); ++i)
        for (std::uint8_t v : {std::uint8_t(0x00), std::uint8_t(0xFF), std::uint8_t(good[i] ^ 0x80)}) {
            TBytes bad = good;
            bad[i] = v;
            TIOParams p;
            IEReadExif(bad, p);
        }
    // A directory that points at itself as its EXIF directory, and one whose
    // entry count is far beyond the block.
    TBytes loop = HandMadeExif(false);
    IEPutLE32(loop.data() + 8 + 2 + 3 * 12 + 8, 8);
    TIOParams p;
    EXPECT_TRUE(IEReadExif(loop, p));
    TBytes many = HandMadeExif(false);
    IEPutLE16(many.data() + 8, 0xFFFF);
    TIETiffDirectory d;
    ASSERT_TRUE(d.Read(many, false, 8));
    EXPECT_LE(d.Entries().size(), (many.size() - 10) / 12);
    // An entry whose values would end past the block is dropped.
    TBytes far = HandMadeExif(false);
    IEPutLE32(far.data() + 8 + 2 + 8, 0xFFFFFFF0);
    ASSERT_TRUE(d.Read(far, false, 8));
    EXPECT_EQ(d.Find(271), nullptr);
    EXPECT_NE(d.Find(274), nullptr);
}

// The writer's block read back: every kind of field of the table.
TEST(JPEGMetadata, ExifBuiltAndReadBack)
{
    TIOParams p;
    p.EXIF_HasEXIFData = true;
    p.EXIF_ImageDescription = "description";
    p.EXIF_Artist = "artist";
    p.EXIF_WhitePoint[0] = 0.3127;
    p.EXIF_WhitePoint[1] = 0.329;
    p.EXIF_YCbCrPositioning = 1;
    p.EXIF_XPRating = 4;
    p.EXIF_XPKeywords = "ключ; 鍵; \xF0\x9F\x94\x91"; // with a character beyond the BMP
    p.EXIF_FNumber = 2.8;
    p.EXIF_ShutterSpeedValue = -0.5;
    p.EXIF_ExposureBiasValue = -1.0 / 3;
    p.EXIF_Flash = 16;
    p.EXIF_ExifVersion = "0231";
    p.EXIF_FileSource = 3;
    p.EXIF_UserCommentCode = "UNICODE";
    p.EXIF_UserComment = "grüße";
    p.EXIF_MakerNote = std::string("\0\1\2maker", 8);
    p.EXIF_InteropIndex = "R03";
    p.EXIF_InteropVersion = "0100";
    p.EXIF_GPSVersionID = "2.3.0.0";
    p.EXIF_GPSAltitudeRef = "1";
    p.EXIF_GPSAltitude = 12.5;
    p.EXIF_GPSLongitudeRef = "W";
    p.EXIF_GPSLongitudeDegrees = 0; // a real place: written for its reference
    p.EXIF_GPSDateStamp = "2024:05:06";
    p.EXIF_GPSTimeStampHour = 0;
    p.SetDpiX(96);
    p.SetDpiY(120);
    const TBytes tiff = IEBuildExif(p, 640, 480);
    TIOParams q;
    TIEExifFound found;
    ASSERT_TRUE(IEReadExif(tiff, q, &found));
    EXPECT_TRUE(found.HasResolution);
    EXPECT_EQ(q.EXIF_ImageDescription, p.EXIF_ImageDescription);
    EXPECT_EQ(q.EXIF_Artist, p.EXIF_Artist);
    EXPECT_NEAR(q.EXIF_WhitePoint[1], 0.329, 1e-9);
    EXPECT_EQ(q.EXIF_YCbCrPositioning, 1);
    EXPECT_EQ(q.EXIF_XPRating, 4);
    EXPECT_EQ(q.EXIF_XPKeywords, p.EXIF_XPKeywords);
    EXPECT_NEAR(q.EXIF_FNumber, 2.8, 1e-9);
    EXPECT_NEAR(q.EXIF_ShutterSpeedValue, -0.5, 1e-9);
    EXPECT_NEAR(q.EXIF_ExposureBiasValue, -1.0 / 3, 1e-9);
    EXPECT_EQ(q.EXIF_Flash, 16);
    EXPECT_EQ(q.EXIF_ExifVersion, "0231");
    EXPECT_EQ(q.EXIF_FileSource, 3);
    EXPECT_EQ(q.EXIF_UserCommentCode, "UNICODE");
    EXPECT_EQ(q.EXIF_UserComment, "grüße");
    EXPECT_EQ(q.EXIF_MakerNote, p.EXIF_MakerNote);
    EXPECT_EQ(q.EXIF_InteropIndex, "R03");
    EXPECT_EQ(q.EXIF_InteropVersion, "0100");
    EXPECT_EQ(q.EXIF_GPSVersionID, "2.3.0.0");
    EXPECT_EQ(q.EXIF_GPSAltitudeRef, "1");
    EXPECT_DOUBLE_EQ(q.EXIF_GPSAltitude, 12.5);
    EXPECT_EQ(q.EXIF_GPSLongitudeRef, "W");
    EXPECT_EQ(q.EXIF_GPSDateStamp, "2024:05:06");
    EXPECT_DOUBLE_EQ(q.EXIF_XResolution, 96);
    EXPECT_DOUBLE_EQ(q.EXIF_YResolution, 120);
    EXPECT_EQ(q.EXIF_ResolutionUnit, 2);
    EXPECT_EQ(q.EXIF_ExifImageWidth, 640);
    EXPECT_EQ(q.EXIF_ExifImageHeight, 480);
    // Unset fields stay unset.
    EXPECT_EQ(q.EXIF_Make, "");
    EXPECT_EQ(q.EXIF_MeteringMode, -1);
    EXPECT_EQ(q.EXIF_BrightnessValue, -1000000);
    // GPS longitude 0 W was written, the unset latitude was not.
    TIETiffDirectory main, gps;
    ASSERT_TRUE(main.Read(tiff, false, 8));
    ASSERT_TRUE(gps.Read(tiff, false, std::uint64_t(*main.Integer(exifGpsPointer))));
    EXPECT_EQ(gps.Count(4), 3u);
    EXPECT_EQ(gps.Find(2), nullptr);
}

TEST(JPEGMetadata, IptcRecordsAndPhotoshopBlocks)
{
    const std::vector<TIEIPTCItem> items = {{2, 0, {0, 4}}, {2, 25, Text("keyword")}, {2, 202, TBytes(40000, 'x')}};
    const TBytes records = IEBuildIptcRecords(items);
    const std::vector<TIEIPTCItem> back = IEParseIptcRecords(records);
    ASSERT_EQ(back.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(back[i].Record, items[i].Record);
        EXPECT_EQ(back[i].DataSet, items[i].DataSet);
        EXPECT_TRUE(back[i].Data == items[i].Data);
    }
    // Cut anywhere, the parse keeps the whole data sets before the cut.
    for (std::size_t n = 0; n < 40; ++n)
        EXPECT_LE(IEParseIptcRecords(std::span(records).first(n)).size(), 2u);

    // Replacing the IPTC resource keeps the others, names and all.
    TBytes other = IEReplacePhotoshopResource({}, 0x0425, Text("digest0123456789"));
    ASSERT_TRUE(IEIsPhotoshopPayload(other));
    TBytes both = IEReplacePhotoshopResource(other, IEPhotoshopIptcResource, records);
    ASSERT_TRUE(IEFindPhotoshopResource(both, 0x0425));
    EXPECT_TRUE(IEParseIptcRecords(*IEFindPhotoshopResource(both, IEPhotoshopIptcResource)).size() == 3);
    const TBytes without = IEReplacePhotoshopResource(both, IEPhotoshopIptcResource, {});
    EXPECT_FALSE(IEFindPhotoshopResource(without, IEPhotoshopIptcResource));
    EXPECT_TRUE(without == other);
    for (std::size_t n = 0; n <= both.size(); n += 7)
        IEFindPhotoshopResource(std::span(both).first(n), IEPhotoshopIptcResource);
}

// Each orientation on a 3 x 2 image of distinct pixels, in the formats the
// readers produce, with the alpha channel turned alongside.
TEST(JPEGMetadata, OrientationTurnsEveryFormat)
{
    // Where stored pixel (x, y) of a 3 x 2 image lands, per orientation.
    struct Place {
        int w, h;
        int (*x)(int, int);
        int (*y)(int, int);
    };
    const Place places[9] = {
        {}, {3, 2, [](int x, int) { return x; }, [](int, int y) { return y; }},
        {3, 2, [](int x, int) { return 2 - x; }, [](int, int y) { return y; }},
        {3, 2, [](int x, int) { return 2 - x; }, [](int, int y) { return 1 - y; }},
        {3, 2, [](int x, int) { return x; }, [](int, int y) { return 1 - y; }},
        {2, 3, [](int, int y) { return y; }, [](int x, int) { return x; }},
        {2, 3, [](int, int y) { return 1 - y; }, [](int x, int) { return x; }},
        {2, 3, [](int, int y) { return 1 - y; }, [](int x, int) { return 2 - x; }},
        {2, 3, [](int, int y) { return y; }, [](int x, int) { return 2 - x; }},
    };
    for (TIEPixelFormat pf : {ie24RGB, ie8g, ie1g, ieCMYK}) {
        for (int o = 1; o <= 8; ++o) {
            SCOPED_TRACE(testing::Message() << "format " << int(pf) << " orientation " << o);
            TIEBitmap b(3, 2, pf);
            TIEBitmap* a = b.AlphaChannel();
            auto value = [](int x, int y) { return std::uint8_t(1 + x + 3 * y); };
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 3; ++x) {
                    std::uint8_t* row = b.Scanline(y);
                    if (pf == ie1g)
                        IESetBit(row, x, (x + y) % 2 == 0 ? x == 0 : true);
                    else
                        std::memset(row + x * (b.BitCount() / 8), value(x, y), std::size_t(b.BitCount() / 8));
                    a->Scanline(y)[x] = std::uint8_t(100 + value(x, y));
                }
            TIEBitmap original(b);
            ASSERT_TRUE(IEApplyOrientation(b, o));
            const Place& pl = places[o];
            ASSERT_EQ(b.Width(), pl.w);
            ASSERT_EQ(b.Height(), pl.h);
            ASSERT_NE(b.AlphaChannelOpt(), nullptr);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 3; ++x) {
                    const int nx = pl.x(x, y), ny = pl.y(x, y);
                    if (pf == ie1g)
                        EXPECT_EQ(IEGetBit(b.Scanline(ny), nx), IEGetBit(original.Scanline(y), x));
                    else
                        EXPECT_EQ(b.Scanline(ny)[nx * (b.BitCount() / 8)], value(x, y));
                    EXPECT_EQ(b.AlphaChannel()->Scanline(ny)[nx], 100 + value(x, y));
                }
        }
    }
}

TEST(JPEGMetadata, ColourProfiles)
{
    EXPECT_EQ(IEProfileSpace(IESRGBProfile()), iepsRGB);
    EXPECT_EQ(IEProfileSpace(IEAdobeRGB1998Profile()), iepsRGB);
    // Cut in its tag data, a profile still names its colour space, but no
    // transform can be built from it; cut in its header it is no profile.
    TBytes junk = IESRGBProfile();
    junk.resize(junk.size() / 2);
    TBytes header = junk;
    header.resize(100);
    EXPECT_EQ(IEProfileSpace(header), iepsUnreadable);
    EXPECT_EQ(IEProfileSpace(Text("not a profile at all")), iepsUnreadable);
    EXPECT_FALSE(TIEColorTransform(junk, ielBGR8, {}, ielBGR8).Valid());
    // An RGB profile does not take grey or CMYK pixels.
    EXPECT_FALSE(TIEColorTransform(IESRGBProfile(), ielCMYK8, {}, ielBGR8).Valid());
    EXPECT_FALSE(TIEColorTransform(IESRGBProfile(), ielGray8, {}, ielBGR8).Valid());
    // sRGB to sRGB keeps colours; Adobe RGB's pure green is outside sRGB and
    // comes out as the most saturated green sRGB has.
    TIEColorTransform same(IESRGBProfile(), ielBGR8, {}, ielBGR8);
    ASSERT_TRUE(same.Valid());
    const std::uint8_t in[6] = {10, 200, 30, 255, 255, 255};
    std::uint8_t out[6] = {};
    same.Apply(in, out, 2);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(out[i], in[i], 2);
    TIEColorTransform adobe(IEAdobeRGB1998Profile(), ielBGR8, {}, ielBGR8);
    ASSERT_TRUE(adobe.Valid());
    const std::uint8_t green[3] = {0, 255, 0};
    adobe.Apply(green, out, 1);
    EXPECT_GE(out[1], 250);
    EXPECT_LE(out[0], 10);
}
