/*
 * Checks the parameter record that travels with an image: its defaults, linked setters, resolution
 * and bit depth rules, metadata groups and copying. Most tests build a fresh record, change a few
 * fields through setters or directly, and read back the related fields that should have moved with
 * them or stayed put. Defaults depend on the record's owner and on the global settings at the time
 * they are applied, so tests that change those settings do it before creating the record. The
 * copying tests alter the source after Assign to prove that the two records share no owned data.
 */
#include "imaging/TIOParams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "ScopedSettings.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/TIEBitmap.h"

namespace {

// The record only keeps the pointer of an input/output owner; any address
// stands in for one.
TImageIO* FakeIO()
{
    // The variable is static so that every call returns the same address, which lets a test
    // compare the stored owner with a second call. The pointer must not be dereferenced, as no
    // such object stands behind it.
    static int dummy;
    return reinterpret_cast<TImageIO*>(&dummy);
}

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TIEMarker ICCMarker()
{
    // The length is given because the text contains a zero byte, at which a plain C string would
    // stop after 11 characters. The 18 bytes are the 12-byte signature with its terminator, the
    // chunk number and chunk count (1 of 1), and four bytes of profile data.
    std::string payload("ICC_PROFILE\0\x01\x01prof", 18);
    return {IEJPEG_APP2, Bytes(payload)};
}

} // namespace

// --- defaults and owner -------------------------------------------------------

TEST(TIOParamsDefaults, RecordOfAnIOObjectTakesItsBufferSizeAndTheTableDefaults)
{
    // The size differs from anything a record without a buffer would have, so the width and height
    // below can only come from the bitmap. The other expectations are defaults that hold whatever
    // its size.
    TIEBitmap bmp(640, 480, ie24RGB);
    TIOParams p(FakeIO(), &bmp);

    EXPECT_EQ(p.Width(), 640);
    EXPECT_EQ(p.Height(), 480);
    EXPECT_EQ(p.LoadToWidth, 640);
    EXPECT_EQ(p.DpiX(), 300);
    EXPECT_EQ(p.DpiY(), 300);
    EXPECT_EQ(p.EXIF_XResolution, 300);
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.SamplesPerPixel, 3);
    EXPECT_EQ(p.FileType, 0);
    EXPECT_EQ(p.ImageIndex(), 0);
    EXPECT_EQ(p.ImageCount(), 0);
    EXPECT_EQ(p.GIF_Version, "GIF89a");
    EXPECT_EQ(p.GIF_Action, ioGIF_DrawBackground);
    EXPECT_EQ(p.PCX_Version, 5);
    EXPECT_EQ(p.PCX_Compression, ioPCX_RLE);
    EXPECT_EQ(p.BMP_Version, ioBMP_BM3);
    EXPECT_EQ(p.ICO_BitCount[0], 8);
    // Only the first bit depth has a default; the entry after it reads as zero, as do the sizes.
    EXPECT_EQ(p.ICO_BitCount[1], 0);
    EXPECT_EQ(p.ICO_Sizes[0], (TIOICOSize{0, 0}));
    EXPECT_EQ(p.ICO_Background, CreateRGB(255, 255, 255));
    EXPECT_EQ(p.CUR_Background, CreateRGB(255, 255, 255));
    EXPECT_EQ(p.TIFF_SubIndex, -1);
    EXPECT_EQ(p.TIFF_GetTile, -1);
    EXPECT_EQ(p.TIFF_PageNumber, -1);
    EXPECT_EQ(p.TIFF_PhotometInterpret, ioTIFF_RGB);
    EXPECT_EQ(p.TIFF_ByteOrder, ioLittleEndian);
    EXPECT_EQ(p.TIFF_Orientation(), 1);
    EXPECT_TRUE(p.TIFF_Normalize32fImages);
    EXPECT_TRUE(p.TGA_Compressed);
    EXPECT_DOUBLE_EQ(p.TGA_Gamma, 2.2);
    EXPECT_EQ(p.JPEG_Quality, 80);
    EXPECT_EQ(p.TIFF_JPEGQuality, 80);
    EXPECT_DOUBLE_EQ(p.ImageQuality(), 0.8);
    EXPECT_EQ(p.JPEG_CromaSubsampling, ioJPEG_HIGH);
    EXPECT_EQ(p.JPEG_Scale, ioJPEG_FULLSIZE);
    EXPECT_EQ(p.PNG_Compression, 5);
    EXPECT_EQ(p.PDF_PaperWidth, 595);
    EXPECT_EQ(p.PDF_PaperHeight, 842);
    EXPECT_TRUE(p.GetMetaData);
    EXPECT_EQ(p.ColorMap(), nullptr);
    EXPECT_EQ(p.ImageIO(), FakeIO());
    EXPECT_EQ(p.IEBitmap(), &bmp);
}

TEST(TIOParamsDefaults, OwnerDecidesSizeAndWhetherResolutionIsReset)
{
    TIOParams none;
    EXPECT_EQ(none.Width(), 0);
    EXPECT_EQ(none.ImageIO(), nullptr);
    EXPECT_EQ(none.IEBitmap(), nullptr);

    // An input/output owner without a buffer behaves like no owner as far as size goes, but the
    // owner pointer decides below whether the resolution is reset.
    TIOParams ioWithoutBuffer(FakeIO());
    EXPECT_EQ(ioWithoutBuffer.Width(), 0);
    EXPECT_EQ(ioWithoutBuffer.IEBitmap(), nullptr);

    TIEBitmap bmp(33, 17, ie8g);
    TIOParams owned(&bmp);
    EXPECT_EQ(owned.Width(), 33);
    EXPECT_EQ(owned.Height(), 17);
    EXPECT_EQ(owned.ImageIO(), nullptr);
    EXPECT_EQ(owned.IEBitmap(), &bmp);
    EXPECT_EQ(owned.DpiX(), 300);

    // A buffer's record keeps its resolution; others go back to the default.
    owned.SetDpi(72);
    // The name is set so that its clearing proves the defaults really ran, although the resolution
    // beside it stayed at 72.
    owned.Filename = "x.bmp";
    owned.SetDefaultParams();
    EXPECT_EQ(owned.DpiX(), 72);
    EXPECT_EQ(owned.DpiY(), 72);
    EXPECT_EQ(owned.EXIF_XResolution, 72);
    EXPECT_EQ(owned.Filename, "");

    ioWithoutBuffer.SetDpi(72);
    // The same steps on a record with an input/output owner take the resolution from 72 back to
    // 300.
    ioWithoutBuffer.SetDefaultParams();
    EXPECT_EQ(ioWithoutBuffer.DpiX(), 300);

    // The buffer of an input/output owner is read when defaults are set.
    TIEBitmap other(5, 6, ie1g);
    ioWithoutBuffer.SetOwnerBitmap(&other);
    ioWithoutBuffer.SetDefaultParams();
    EXPECT_EQ(ioWithoutBuffer.Width(), 5);
    EXPECT_EQ(ioWithoutBuffer.Height(), 6);
}

TEST(TIOParamsDefaults, SetDefaultParamsClearsOwnedDataAndPutsTodayInTheTargaDate)
{
    TIOParams p;
    // Every kind of owned data gets some content first, so that the empty results below show it
    // was released and not merely absent from the start.
    p.InitColorMap(4);
    p.GIF_Comments.push_back("c");
    p.Dict().Insert("k", std::string("v"));
    p.InputICCProfile().Raw = {1, 2};
    p.SetTIFF_PhotoshopImageSourceData(std::make_unique<TMemoryStream>());
    p.SetImageIndex(4);
    p.SetImageCount(9);
    p.ICO_BitCount[0] = 32;
    p.SetDefaultParams();

    EXPECT_EQ(p.ColorMapCount(), 0);
    EXPECT_TRUE(p.GIF_Comments.empty());
    EXPECT_TRUE(p.Dict().Empty());
    EXPECT_EQ(p.InputICCProfileOpt(), nullptr);
    EXPECT_EQ(p.TIFF_PhotoshopImageSourceData(), nullptr);
    EXPECT_EQ(p.GIF_ImageIndex(), 0);
    EXPECT_EQ(p.MEDIAFILE_FrameCount(), 0);
    EXPECT_EQ(p.ICO_BitCount[0], 8);

    // Days since 30 December 1899, worked out here from the calendar date.
    std::time_t now = std::time(nullptr);
    // The local calendar is used, not UTC, because the two can be on different days for some
    // hours.
    std::tm local{};
    localtime_r(&now, &local);
    using namespace std::chrono;
    const sys_days today{year{local.tm_year + 1900} / month{unsigned(local.tm_mon + 1)} / day{unsigned(local.tm_mday)}};
    // 30 December 1899 is day 0, which makes 1 January 1900 day 2. The tm fields need adjusting
    // first: years count from 1900 and months from 0.
    const double expected = double((today - sys_days{year{1899} / December / day{30}}).count());
    // Midnight crossing between the two readings is the only allowed slack.
    EXPECT_GE(p.TGA_Date, expected - 1);
    EXPECT_LE(p.TGA_Date, expected);
    // The value is a whole number, so it carries the date without a time of day.
    EXPECT_EQ(p.TGA_Date, std::floor(p.TGA_Date));
}

// The icon lists hold as many entries as an icon directory can (65,535):
// writing one makes room for it, reading never does, and only indices
// outside 0..65534 raise.
TEST(TIOParamsDefaults, IconListsHoldADirectorysWorthOfEntries)
{
    TIOParams p;
    p.ICO_Sizes[31] = {16, 16};
    p.ICO_Sizes[32] = {32, 32};
    p.ICO_Sizes[65534] = {256, 256};
    p.ICO_BitCount[40000] = 4;
    EXPECT_EQ(p.ICO_Sizes[31].cx, 16);
    EXPECT_EQ(p.ICO_Sizes[32].cy, 32);
    EXPECT_EQ(p.ICO_Sizes[65534].cx, 256);
    EXPECT_EQ(p.ICO_BitCount[40000], 4);
    // The count is the highest index written plus one, 65534 + 1, and not the number of entries
    // that were set.
    EXPECT_EQ(p.ICO_Sizes.Count(), 65535);

    TIOParams q;
    // The const reference selects the reading form of the index operator, which must return zeros
    // for unwritten entries without growing the list.
    const TIOParams& cq = q;
    EXPECT_EQ(cq.ICO_Sizes[1000], (TIOICOSize{0, 0}));
    EXPECT_EQ(cq.ICO_BitCount[1000], 0);
    EXPECT_EQ(q.ICO_Sizes.Count(), 0) << "reading made no room";

    // These are just below the range, just past its end, and far beyond it. The last must be
    // refused before room is made for it, or the list would try to grow to about a billion
    // entries.
    for (int bad : {-1, 65535, 1 << 30}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(p.ICO_Sizes[bad], ERangeError);
        EXPECT_THROW(p.ICO_BitCount[bad], ERangeError);
        EXPECT_THROW(cq.ICO_Sizes[bad], ERangeError);
    }
    // EXPECT_THROW cannot look at the message, so the exception is caught by hand here. FAIL ends
    // the test if nothing was thrown.
    try {
        (void)p.ICO_BitCount[65535];
        FAIL();
    } catch (const ERangeError& e) {
        EXPECT_STREQ(e.what(), "Range check error");
    }

    // Copies and defaults take the whole list; an entry written as zero is
    // no different from one never written.
    TIOParams copy;
    copy.Assign(p);
    EXPECT_EQ(copy.ICO_Sizes[65534].cx, 256);
    EXPECT_EQ(copy.ICO_BitCount[40000], 4);
    EXPECT_TRUE(copy.ICO_Sizes == p.ICO_Sizes);
    TIOParams zeroWritten;
    // Entry 500 is written on one side and untouched on the other, so equality has to treat
    // entries past the end of a list as zero and cannot simply compare lengths.
    zeroWritten.ICO_Sizes[500] = {0, 0};
    EXPECT_TRUE(zeroWritten.ICO_Sizes == q.ICO_Sizes);
    p.SetDefaultParams();
    EXPECT_EQ(p.ICO_Sizes.Count(), 0);
    // Resetting drops the old entries and then puts the one default back, so index 0 reads 8 while
    // 40000 reads 0 again.
    EXPECT_EQ(p.ICO_BitCount[0], 8);
    EXPECT_EQ(p.ICO_BitCount[40000], 0);
}

// --- setters that write several fields ----------------------------------------

TEST(TIOParamsSetters, EveryIndexSetterWritesTheWholeFamily)
{
    using Setter = void (TIOParams::*)(int);
    // Pointers to member functions let one body check each setter, so a new alias of the index
    // needs just a row here and a line among the checks.
    const std::pair<const char*, Setter> setters[] = {
        {"ImageIndex", &TIOParams::SetImageIndex},     {"TIFF", &TIOParams::SetTIFF_ImageIndex},
        {"GIF", &TIOParams::SetGIF_ImageIndex},        {"ICO", &TIOParams::SetICO_ImageIndex},
        {"CUR", &TIOParams::SetCUR_ImageIndex},
    };
    for (const auto& [name, set] : setters) {
        SCOPED_TRACE(name);
        // A new record for each setter keeps values written by the previous one from hiding a
        // field that this one misses.
        TIOParams p;
        (p.*set)(3);
        EXPECT_EQ(p.ImageIndex(), 3);
        EXPECT_EQ(p.TIFF_ImageIndex(), 3);
        EXPECT_EQ(p.GIF_ImageIndex(), 3);
        EXPECT_EQ(p.ICO_ImageIndex(), 3);
        EXPECT_EQ(p.CUR_ImageIndex(), 3);
        // Index and count are separate families: setting one must leave the other at zero. The
        // count test below checks the opposite direction.
        EXPECT_EQ(p.ImageCount(), 0);
    }
}

TEST(TIOParamsSetters, EveryCountSetterWritesTheWholeFamily)
{
    using Setter = void (TIOParams::*)(int);
    const std::pair<const char*, Setter> setters[] = {
        {"ImageCount", &TIOParams::SetImageCount}, {"TIFF", &TIOParams::SetTIFF_ImageCount},
        {"GIF", &TIOParams::SetGIF_ImageCount},    {"AVI", &TIOParams::SetAVI_FrameCount},
        {"MEDIAFILE", &TIOParams::SetMEDIAFILE_FrameCount},
    };
    for (const auto& [name, set] : setters) {
        SCOPED_TRACE(name);
        TIOParams p;
        (p.*set)(7);
        EXPECT_EQ(p.ImageCount(), 7);
        EXPECT_EQ(p.TIFF_ImageCount(), 7);
        EXPECT_EQ(p.GIF_ImageCount(), 7);
        EXPECT_EQ(p.AVI_FrameCount(), 7);
        EXPECT_EQ(p.MEDIAFILE_FrameCount(), 7);
        EXPECT_EQ(p.ImageIndex(), 0);
    }
}

TEST(TIOParamsSetters, PairedPropertiesFollowEachOther)
{
    TIOParams p;
    p.SetWidth(120);
    p.SetHeight(90);
    EXPECT_EQ(p.LoadToWidth, 120);
    EXPECT_EQ(p.LoadToHeight, 90);

    p.SetGetThumbnail(true);
    EXPECT_TRUE(p.JPEG_GetExifThumbnail);
    EXPECT_TRUE(p.RAW_GetExifThumbnail);
    EXPECT_TRUE(p.IEN_GetThumbnail);

    p.SetEnableAdjustOrientation(true);
    EXPECT_TRUE(p.TIFF_EnableAdjustOrientation);
    EXPECT_TRUE(p.JPEG_EnableAdjustOrientation);

    // The link works both ways, so the test writes through the TIFF side and then through the EXIF
    // side, with different values to tell a real update from a leftover.
    p.SetTIFF_Orientation(6);
    EXPECT_EQ(p.EXIF_Orientation(), 6);
    p.SetEXIF_Orientation(8);
    EXPECT_EQ(p.TIFF_Orientation(), 8);

    p.SetJPEG_OriginalWidth(1000);
    EXPECT_EQ(p.OriginalWidth, 1000);
}

TEST(TIOParamsSetters, ImageQualityRoundsHalfToEvenIntoTheThreeQualities)
{
    // 0.125 and 0.375 are exact in binary, so 12.5 and 37.5 are true ties: they go to the even
    // neighbours 12 and 38. Plain rounding up would give 13 for the first.
    const std::pair<double, int> cases[] = {{0.125, 12}, {0.375, 38}, {1.0, 100}, {0.0, 0}, {0.8, 80}};
    for (auto [q, expected] : cases) {
        SCOPED_TRACE(q);
        TIOParams p;
        p.SetImageQuality(q);
        // The fraction itself is kept unrounded. After 0.125 the property still returns 0.125, not
        // the 0.12 that the stored integer 12 would suggest.
        EXPECT_DOUBLE_EQ(p.ImageQuality(), q);
        EXPECT_EQ(p.JPEG_Quality, expected);
        EXPECT_EQ(p.TIFF_JPEGQuality, expected);
        EXPECT_EQ(p.DICOM_JPEGQuality, expected);
    }
}

TEST(TIOParamsSetters, ColorMapIsOwnedAndCopiedFromTheSource)
{
    TIOParams p;
    const TRGB src[3] = {CreateRGB(1, 2, 3), CreateRGB(4, 5, 6), CreateRGB(7, 8, 9)};
    p.InitColorMap(3, src);
    ASSERT_EQ(p.ColorMapCount(), 3);
    EXPECT_EQ(p.ColorMap()[2], CreateRGB(7, 8, 9));
    EXPECT_NE(p.ColorMap(), src);

    // A second call replaces the three entries with 256 new ones. Without a source they start out
    // black, so nothing of the old map shows through.
    p.InitColorMap(256);
    ASSERT_EQ(p.ColorMapCount(), 256);
    EXPECT_EQ(p.ColorMap()[0], CreateRGB(0, 0, 0));

    p.FreeColorMap();
    EXPECT_EQ(p.ColorMapCount(), 0);
    EXPECT_EQ(p.ColorMap(), nullptr);
}

// --- resolution -----------------------------------------------------------------

TEST(TIOParamsDpi, SettersRoundRepairAndKeepTheExifResolutionsInStep)
{
    struct Case {
        const char* what;
        double x, y;
        int dpiX, dpiY;
    };
    // A value that is too small, negative or zero is replaced by the default, axis by axis. 72.5
    // and 73.5 are ties and go to 72 and 74. 1e30 does not fit an int, and converting it directly
    // would be undefined, so it has to be clamped to INT_MAX first.
    const Case cases[] = {
        {"too small becomes the default", 1, -1, 300, 300},
        {"ordinary", 96, 72, 96, 72},
        {"half to even, down", 72.5, 73.5, 72, 74},
        {"zero becomes the default", 0, 0, 300, 300},
        {"huge is clamped, not overflowed", 1e30, -1, INT_MAX, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIOParams p;
        p.UpdateDpi(c.x, c.y);
        EXPECT_EQ(p.DpiX(), c.dpiX);
        EXPECT_EQ(p.DpiY(), c.dpiY);
        EXPECT_EQ(p.EXIF_XResolution, c.dpiX);
        EXPECT_EQ(p.EXIF_YResolution, c.dpiY);
    }

    TIOParams p;
    // The single-axis setter leaves the other axis at 300. SetDpi writes both, which is why 150 is
    // then read back through the vertical one.
    p.SetDpiX(96);
    EXPECT_EQ(p.DpiX(), 96);
    EXPECT_EQ(p.EXIF_XResolution, 96);
    EXPECT_EQ(p.DpiY(), 300);
    p.SetDpiY(1);
    EXPECT_EQ(p.DpiY(), 300);
    p.SetDpi(150);
    EXPECT_EQ(p.Dpi(), 150);
    EXPECT_EQ(p.DpiY(), 150);
}

TEST(TIOParamsDpi, ActionsRepairOrResetAndUseTheGlobalDefaults)
{
    ScopedStorageSettings keep;
    // The two defaults differ, so a mix-up of the horizontal and vertical value would be seen.
    // They must be set before the record is created, since it reads them in its constructor.
    IEGlobalSettings().DefaultDPIX = 200;
    IEGlobalSettings().DefaultDPIY = 100;

    TIOParams p;
    EXPECT_EQ(p.DpiX(), 200);
    EXPECT_EQ(p.DpiY(), 100);

    // A positive EXIF resolution that differs from the record's survives a
    // validity check; a missing one is filled in.
    p.SetDpi(96);
    p.EXIF_XResolution = 254;
    p.EXIF_YResolution = 0;
    // The record's own 96 is acceptable and stays. The EXIF value 254 survives although it
    // disagrees, while the zero is filled in from the record as 96.
    p.UpdateDpi(dpiCheckValidity);
    EXPECT_EQ(p.DpiX(), 96);
    EXPECT_EQ(p.EXIF_XResolution, 254);
    EXPECT_EQ(p.EXIF_YResolution, 96);

    p.UpdateDpi(dpiResetToDefault);
    EXPECT_EQ(p.DpiX(), 200);
    EXPECT_EQ(p.DpiY(), 100);
    // A reset is stronger than the validity check: it overwrites the EXIF value of 254 that the
    // check had respected.
    EXPECT_EQ(p.EXIF_XResolution, 200);
    EXPECT_EQ(p.EXIF_YResolution, 100);
}

// --- bit depth --------------------------------------------------------------------

TEST(TIOParamsBitDepth, EachPixelFormatSetsDepthAndColourSpaces)
{
    struct Case {
        TIEPixelFormat pf;
        int bps, spp;
        TIOJPEGColorspace jpeg;
        TIOJ2000ColorSpace j2000;
        TIOTIFFPhotometInterpret tiff;
    };
    // Depth is bits per sample, not per pixel: ie48RGB is 16 x 3 and ie32RGB is 8 x 4. The palette
    // row has one sample yet gets colour spaces for JPEG and JPEG 2000, because its indexes stand
    // for colours; TIFF alone marks it as a palette image.
    const Case cases[] = {
        {ie1g, 1, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
        {ie8p, 8, 1, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGBPALETTE},
        {ie8g, 8, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
        {ie16g, 16, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
        {ie24RGB, 8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
        {ie32f, 32, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
        {ieCMYK, 8, 4, ioJPEG_CMYK, ioJ2000_RGB, ioTIFF_CMYK},
        {ie48RGB, 16, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
        {ieCIELab, 8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_CIELAB},
        {ie32RGB, 8, 4, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.pf));
        TIOParams p;
        // Start from values no row produces, so every column must be written.
        p.BitsPerSample = 99;
        p.SamplesPerPixel = 99;
        p.JPEG_ColorSpace = ioJPEG_RGB;
        p.TIFF_JPEGColorSpace = ioJPEG_RGB;
        p.J2000_ColorSpace = ioJ2000_YCbCr;
        p.TIFF_PhotometInterpret = ioTIFF_TRANSPMASK;
        // BMP is an output type for which no row is reduced, so the table shows the plain result
        // of the pixel format.
        p.UpdateBitDepth(c.pf, ioBMP);
        EXPECT_EQ(p.BitsPerSample, c.bps);
        EXPECT_EQ(p.SamplesPerPixel, c.spp);
        EXPECT_EQ(p.JPEG_ColorSpace, c.jpeg);
        EXPECT_EQ(p.TIFF_JPEGColorSpace, c.jpeg);
        EXPECT_EQ(p.J2000_ColorSpace, c.j2000);
        EXPECT_EQ(p.TIFF_PhotometInterpret, c.tiff);
        // Of these formats, ie32RGB alone turns transparency handling on.
        EXPECT_EQ(p.BMP_HandleTransparency, c.pf == ie32RGB);
    }
}

TEST(TIOParamsBitDepth, GifAndPcxLimitTheDepthAndNullChangesOnlyTheTiffJpegSpace)
{
    struct Case {
        TIEPixelFormat pf;
        TIOFileType out;
        int bps, spp;
    };
    // PCX and GIF cap the depth at 8 bits and 3 samples: 16 x 3 becomes 8 x 3, 8 x 4 becomes 8 x
    // 3, and 32 x 1 becomes 8 x 1. The cap lowers but does not raise, so 1 x 1 stays. TIFF and PNG
    // keep 16 x 3 and 8 x 4.
    const Case cases[] = {
        {ie48RGB, ioPCX, 8, 3}, {ieCMYK, ioGIF, 8, 3},  {ie32f, ioGIF, 8, 1},
        {ie48RGB, ioTIFF, 16, 3}, {ie32RGB, ioPNG, 8, 4}, {ie1g, ioPCX, 1, 1},
    };
    for (const Case& c : cases) {
        // The trace packs both inputs into one number, since a pixel format can appear in more
        // than one row.
        SCOPED_TRACE(int(c.pf) * 100 + c.out);
        TIOParams p;
        p.UpdateBitDepth(c.pf, c.out);
        EXPECT_EQ(p.BitsPerSample, c.bps);
        EXPECT_EQ(p.SamplesPerPixel, c.spp);
    }

    TIOParams p;
    p.BitsPerSample = 16;
    p.SamplesPerPixel = 4;
    p.JPEG_ColorSpace = ioJPEG_CMYK;
    // Without a pixel format there is nothing to derive a depth from, so 16 x 4 stays, and the
    // TIFF side just takes over the CMYK space of the JPEG side.
    p.UpdateBitDepth(ieNull, ioTIFF);
    EXPECT_EQ(p.BitsPerSample, 16);
    EXPECT_EQ(p.SamplesPerPixel, 4);
    EXPECT_EQ(p.TIFF_JPEGColorSpace, ioJPEG_CMYK);
    // The GIF cap still applies to the depth already in the record, which turns 16 x 4 into 8 x 3
    // even without a pixel format.
    p.UpdateBitDepth(ieNull, ioGIF);
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.SamplesPerPixel, 3);
}

// --- computed properties -------------------------------------------------------------

TEST(TIOParamsText, ImageDelayTimeByFileType)
{
    TIOParams gif;
    gif.FileType = ioGIF;
    // GIF counts in hundredths of a second, so 125 ms is cut to 12 units and reads back as 120 ms.
    // Callers cannot expect the exact delay to survive.
    gif.SetImageDelayTime(125);
    EXPECT_EQ(gif.GIF_DelayTime, 12);
    EXPECT_EQ(gif.ImageDelayTime(), 120);

    TIOParams avi;
    avi.FileType = ioAVI;
    avi.AVI_FrameDelayTime = 40.5;
    // AVI delays are fractional and round half to even when read: 40.5 gives 40, and 41.5 gives
    // 42. The stored fraction is left as it is.
    EXPECT_EQ(avi.ImageDelayTime(), 40);
    avi.AVI_FrameDelayTime = 41.5;
    EXPECT_EQ(avi.ImageDelayTime(), 42);
    avi.SetImageDelayTime(33);
    EXPECT_DOUBLE_EQ(avi.AVI_FrameDelayTime, 33);

    TIOParams video;
    video.FileType = ioMPEG;
    video.SetImageDelayTime(50);
    EXPECT_DOUBLE_EQ(video.MEDIAFILE_FrameDelayTime, 50);
    EXPECT_EQ(video.ImageDelayTime(), 50);

    TIOParams dicom;
    dicom.FileType = ioDICOM;
    dicom.DICOM_FrameDelayTime = 99.6;
    EXPECT_EQ(dicom.ImageDelayTime(), 100);

    TIOParams bmp;
    bmp.FileType = ioBMP;
    // BMP has no delay. Setting one is ignored and reading gives 0, even though the GIF field of
    // the same record holds a value.
    bmp.GIF_DelayTime = 7;
    bmp.SetImageDelayTime(500);
    EXPECT_EQ(bmp.ImageDelayTime(), 0);
    EXPECT_EQ(bmp.GIF_DelayTime, 7);
}

// --- metadata groups -------------------------------------------------------------------

namespace {

// A record holding something in every metadata group.
void FillMetadata(TIOParams& p)
{
    p.ImagingAnnot.emplace().Objects.push_back({1});
    // Two tags are needed here, because a single one is taken for the file's header and would not
    // count as DICOM metadata.
    p.DICOM_Tags = {{2, 0x10, {}}, {8, 0x16, {}}};
    p.DICOM_RescaleSlope = 3;
    p.EXIF_HasEXIFData = true;
    p.EXIF_Make = "Maker";
    p.InputICCProfile().Raw = {1, 2, 3};
    p.IPTC_Info.Items.push_back({2, 5, Bytes("title")});
    p.JPEG_MarkerList.Markers.push_back(ICCMarker());
    // The colour-profile marker above does not count as marker data by itself; this second marker
    // is what makes the JPEG marker group present.
    p.JPEG_MarkerList.AddMarker(0xED, Bytes("iptc"));
    p.XMP_Info = "<x:xmpmeta/>";
    p.GIF_Comments = {"made here"};
    p.TIFF_PageName = "page";
    p.TGA_Author = "me";
    p.PNG_TextKeys = {"k"};
    p.TIFF_PhotoshopImageResources = {1};
}

} // namespace

TEST(TIOParamsMeta, ResetInfoWithTheEmptySetClearsEveryGroupButLeavesTheImageAlone)
{
    TIEBitmap bmp(64, 32, ie24RGB);
    TIOParams p(FakeIO(), &bmp);
    FillMetadata(p);
    p.Filename = "a.tif";
    p.SetImageIndex(2);
    p.SetDpi(96);
    p.FileType = ioTIFF;
    p.BitsPerSample = 16;
    // 0x1FF is nine set bits, one for each metadata group. Asserting it first proves that the
    // empty set after the reset is the work of ResetInfo and not of a gap in the test data.
    ASSERT_EQ(p.ContainsInfo().Raw(), 0x1FF);

    // Called without arguments this means every group, not none, so code that builds a set at run
    // time must take care when the set may turn out empty.
    p.ResetInfo();

    EXPECT_TRUE(p.ContainsInfo().Empty());
    EXPECT_TRUE(p.GIF_Comments.empty());
    EXPECT_EQ(p.TIFF_PageName, "");
    EXPECT_EQ(p.EXIF_Make, "");
    // The rescale slope goes back to 1.0, its neutral value, and not to zero, which would wipe out
    // the pixel values it multiplies.
    EXPECT_EQ(p.DICOM_RescaleSlope, 1.0);
    EXPECT_EQ(p.JPEG_MarkerList.Count(), 0);
    EXPECT_EQ(p.InputICCProfileOpt(), nullptr);
    EXPECT_EQ(p.Width(), 64);
    EXPECT_EQ(p.Height(), 32);
    EXPECT_EQ(p.ImageIndex(), 2);
    // The GIF index is checked beside the GIF comments because the format's text is cleared while
    // its place in the file must stay.
    EXPECT_EQ(p.GIF_ImageIndex(), 2);
    EXPECT_EQ(p.Filename, "a.tif");
    EXPECT_EQ(p.DpiX(), 96);
    EXPECT_EQ(p.FileType, ioTIFF);
    EXPECT_EQ(p.BitsPerSample, 16);
}

TEST(TIOParamsMeta, ResetInfoTouchesOnlyTheGroupsGiven)
{
    TIOParams p;
    FillMetadata(p);

    p.ResetInfo({ierOtherTextMeta});
    EXPECT_TRUE(p.GIF_Comments.empty());
    EXPECT_EQ(p.TGA_Author, "");
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    EXPECT_EQ(p.XMP_Info, "<x:xmpmeta/>");
    // Eight of the nine groups remain, so clearing the text of several formats has not touched any
    // neighbour.
    EXPECT_EQ(p.ContainsInfo(), (TIEMetaInfoItems{ierAnnotations, ierDicomTags, ierEXIF, ierICC, ierIPTC,
                                                  ierJPEGMarkers, ierXMP, ierOtherResources}));

    // Markers alone keep the colour-profile marker; with ierICC it goes too.
    p.ResetInfo({ierJPEGMarkers});
    ASSERT_EQ(p.JPEG_MarkerList.Count(), 1);
    EXPECT_TRUE(TIEMarkerList::IsICCMarker(p.JPEG_MarkerList.Markers[0]));
    EXPECT_FALSE(p.ContainsInfo().Contains(ierJPEGMarkers)); // a lone profile marker is no marker data
    // The parsed profile is stored apart from the marker list, and clearing markers alone leaves
    // both it and its marker in place.
    EXPECT_NE(p.InputICCProfileOpt(), nullptr);

    p.ResetInfo({ierJPEGMarkers, ierICC});
    EXPECT_EQ(p.JPEG_MarkerList.Count(), 0);
    EXPECT_EQ(p.InputICCProfileOpt(), nullptr);
    EXPECT_EQ(p.ContainsInfo(), (TIEMetaInfoItems{ierAnnotations, ierDicomTags, ierEXIF, ierIPTC, ierXMP,
                                                  ierOtherResources}));
}

TEST(TIOParamsMeta, ContainsInfoThresholds)
{
    TIOParams p;
    EXPECT_TRUE(p.ContainsInfo().Empty());

    // One DICOM tag is only the file's header; an empty profile read into
    // existence holds nothing.
    p.DICOM_Tags = {{2, 0x10, {}}};
    (void)p.InputICCProfile();
    EXPECT_TRUE(p.ContainsInfo().Empty());

    // For a PDF file only the PDF text fields count as text metadata.
    p.GIF_Comments = {"x"};
    EXPECT_TRUE(p.ContainsInfo().Contains(ierOtherTextMeta));
    // The GIF comment is still there; changing the file type alone changes the answer. The result
    // therefore has to be asked for again whenever FileType changes.
    p.FileType = ioPDF;
    EXPECT_FALSE(p.ContainsInfo().Contains(ierOtherTextMeta));
    p.PDF_Author = "someone";
    EXPECT_TRUE(p.ContainsInfo().Contains(ierOtherTextMeta));

    TIOParams s;
    s.SetTIFF_PhotoshopImageSourceData(std::make_unique<TMemoryStream>());
    // The stream is empty, yet it counts: the group goes by the presence of a stream and not by
    // its size.
    EXPECT_EQ(s.ContainsInfo(), TIEMetaInfoItems{ierOtherResources});
}

// --- copying ------------------------------------------------------------------------------

TEST(TIOParamsAssign, CopiesDeeplyAndLetsTheLastIndexAndCountSetterWin)
{
    TIOParams src;
    FillMetadata(src);
    src.Filename = "f.gif";
    src.FileType = ioGIF;
    src.SetWidth(10);
    src.ICO_Sizes[3] = {48, 48};
    src.SetDpiX(96);
    src.SetDpiY(120);
    // The resolution setters write the EXIF fields too, so this has to come after them. For the
    // same reason a copy made through those setters must bring the EXIF values over last, or 72
    // would turn into 96.
    src.EXIF_XResolution = 72; // the file's own EXIF value differs
    const TRGB map[2] = {CreateRGB(9, 9, 9), CreateRGB(1, 1, 1)};
    src.InitColorMap(2, map);
    TIEDictionary inner;
    inner.Insert("depth", std::int64_t(2));
    // A dictionary nested in another is held by pointer, which makes it the place where a shallow
    // copy would go unnoticed.
    src.Dict().Insert("nested", std::make_unique<TIEDictionary>(inner));
    src.SetImageIndex(1);
    // The index setters write a shared family, so this replaces the 1 set just before in every
    // alias, and the copy must show 4 throughout.
    src.SetCUR_ImageIndex(4);
    src.SetImageCount(6);

    TIOParams dst;
    dst.Assign(src);

    EXPECT_EQ(dst.Filename, "f.gif");
    EXPECT_EQ(dst.Width(), 10);
    EXPECT_EQ(dst.ICO_Sizes[3].cx, 48);
    EXPECT_EQ(dst.DpiX(), 96);
    EXPECT_EQ(dst.DpiY(), 120);
    EXPECT_EQ(dst.EXIF_XResolution, 72);
    EXPECT_EQ(dst.EXIF_YResolution, 120);
    EXPECT_EQ(dst.ImageIndex(), 4);
    EXPECT_EQ(dst.TIFF_ImageIndex(), 4);
    EXPECT_EQ(dst.AVI_FrameCount(), 6);
    EXPECT_EQ(dst.GIF_ImageCount(), 6);
    EXPECT_EQ(dst.ContainsInfo(), src.ContainsInfo());
    EXPECT_EQ(dst.ImageIO(), nullptr);

    // Owned data is the copy's own.
    ASSERT_EQ(dst.ColorMapCount(), 2);
    EXPECT_NE(dst.ColorMap(), src.ColorMap());
    // Changing the source after the copy is the real proof of independence; different addresses
    // alone would not show that the contents were copied at the right time.
    src.ColorMap()[0] = CreateRGB(0, 0, 0);
    EXPECT_EQ(dst.ColorMap()[0], CreateRGB(9, 9, 9));
    auto* nested = std::get_if<std::unique_ptr<TIEDictionary>>(dst.Dict().Get("nested"));
    ASSERT_TRUE(nested && *nested);
    // The inner dictionary must be a separate object as well, while the value found inside it is
    // still 2.
    EXPECT_NE(nested->get(), std::get<std::unique_ptr<TIEDictionary>>(*src.Dict().Get("nested")).get());
    EXPECT_EQ(std::get<std::int64_t>(*(*nested)->Get("depth")), 2);
    src.InputICCProfile().Raw.clear();
    // The source's profile has just been emptied, so a valid one here can belong only to the copy.
    EXPECT_TRUE(dst.InputICCProfile().IsValid());

    // Assigning to itself changes nothing.
    dst.Assign(dst);
    EXPECT_EQ(dst.Filename, "f.gif");
}

TEST(TIOParamsAssign, CopiesTheLayerDataIntoAStreamOfItsOwn)
{
    const std::string data = "layer bytes";
    {
        TIOParams src;
        auto ms = std::make_unique<TMemoryStream>();
        ms->Write(data.data(), std::int64_t(data.size()));
        // The source is left in the middle on purpose. Copying has to start from the beginning to
        // get all 11 bytes, and must then put the position back to 3, so that a reader halfway
        // through the source is not disturbed.
        ms->SetPosition(3);
        src.SetTIFF_PhotoshopImageSourceData(std::move(ms));

        TIOParams dst;
        dst.Assign(src);
        TStream* copy = dst.TIFF_PhotoshopImageSourceData();
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, src.TIFF_PhotoshopImageSourceData());
        // A source in memory gives a copy in memory; the block below shows the other case.
        EXPECT_NE(dynamic_cast<TMemoryStream*>(copy), nullptr);
        EXPECT_EQ(src.TIFF_PhotoshopImageSourceData()->Position(), 3);
        std::string back(data.size(), '\0');
        copy->SetPosition(0);
        EXPECT_EQ(copy->Read(back.data(), std::int64_t(back.size())), std::int64_t(data.size()));
        EXPECT_EQ(back, data);
    }
    {
        // A source on disk is copied to a temporary file, not into memory.
        const std::string path =
            (std::filesystem::temp_directory_path() / "dapplemere-tioparams-layer.bin").string();
        TIOParams src;
        auto fs = std::make_unique<TFileStream>(path, fmCreate);
        fs->Write(data.data(), std::int64_t(data.size()));
        // The file stream still stands at its end after the write, so a copy made from the current
        // position would be empty.
        src.SetTIFF_PhotoshopImageSourceData(std::move(fs));

        TIOParams dst;
        dst.Assign(src);
        TStream* copy = dst.TIFF_PhotoshopImageSourceData();
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(dynamic_cast<TMemoryStream*>(copy), nullptr);
        EXPECT_EQ(copy->Size(), std::int64_t(data.size()));
        std::string back(data.size(), '\0');
        // There is no rewind before this read, so the copy must be handed over positioned at its
        // start.
        EXPECT_TRUE(copy->ReadBuffer(back.data(), std::int64_t(back.size())));
        EXPECT_EQ(back, data);
        // Dropping the source stream closes the file before it is removed. The copy is unaffected,
        // as it has storage of its own.
        src.SetTIFF_PhotoshopImageSourceData(nullptr);
        std::remove(path.c_str());
    }
}

TEST(TIOParamsAssign, CompressionInfoCopiesDepthAndCompressionOnly)
{
    TIOParams src;
    // Each source value differs from the default of a new record, so a field that is not copied
    // keeps its default and fails the check.
    src.BitsPerSample = 1;
    src.SamplesPerPixel = 1;
    src.TIFF_Compression = ioTIFF_G4FAX;
    src.JPEG_Quality = 55;
    src.JPEG_Progressive = true;
    src.PNG_Compression = 9;
    src.BMP_Compression = ioBMP_RLE;
    src.PCX_Compression = ioPCX_UNCOMPRESSED;
    src.TGA_Compressed = false;
    src.PDF_PaperWidth = 612;
    src.Filename = "src.tif";
    src.SetWidth(99);
    src.SetImageIndex(5);

    TIOParams dst;
    dst.AssignCompressionInfo(src, false);
    EXPECT_EQ(dst.BitsPerSample, 1);
    EXPECT_EQ(dst.SamplesPerPixel, 1);
    EXPECT_EQ(dst.TIFF_Compression, ioTIFF_G4FAX);
    EXPECT_EQ(dst.JPEG_Quality, 55);
    EXPECT_TRUE(dst.JPEG_Progressive);
    EXPECT_EQ(dst.PNG_Compression, 9);
    EXPECT_EQ(dst.BMP_Compression, ioBMP_RLE);
    EXPECT_EQ(dst.PCX_Compression, ioPCX_UNCOMPRESSED);
    EXPECT_FALSE(dst.TGA_Compressed);
    // With false as the second argument the PDF paper size keeps its default of 595. Name, size
    // and index also stay, as they describe the image and not its compression.
    EXPECT_EQ(dst.PDF_PaperWidth, 595);
    EXPECT_EQ(dst.Filename, "");
    EXPECT_EQ(dst.Width(), 0);
    EXPECT_EQ(dst.ImageIndex(), 0);

    // Passing true adds the PDF paper width, so the same call now brings over 612.
    dst.AssignCompressionInfo(src, true);
    EXPECT_EQ(dst.PDF_PaperWidth, 612);
}
