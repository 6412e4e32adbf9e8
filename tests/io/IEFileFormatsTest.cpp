/*
 * Checks the list of file formats and the lookups built on it: by identifier, by extension, by
 * wildcard list, by file name, and the text that describes a picture's format. The list returned
 * by IEFileFormatList is shared by the whole process, so its contents and order steer the registry
 * lookups. Tests that only read it use plain TEST and expect the built-in entries; tests that add
 * or remove entries use the fixture, which copies the list first and assigns it back. Most checks
 * run as tables of cases, each labelled so that a failure names its input.
 */
#include "io/IEFileFormats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/TIOParams.h"
#include "io/IECodec.h"

namespace {

// Tests that change the registry put it back afterwards.
class FileFormatRegistry : public ::testing::Test {
protected:
    // The assignment goes through the returned reference and so replaces the live list. It also
    // runs after a failed ASSERT, so a broken test does not upset later ones that count on the
    // built-in entries.
    void TearDown() override { IEFileFormatList() = saved_; }

private:
    // A copy by value, taken when the fixture is constructed and so before the test body runs.
    // Googletest builds a new fixture for each test, so additions made by the body never reach it.
    std::vector<TIEFileFormatInfo> saved_ = IEFileFormatList();
};

struct Expected {
    TIOFileType type;
    const char* name;
    const char* extensions;
    // Whether the entry has a reader or writer function at all; the functions are not called.
    bool read, write;
};

// Order is part of the contract, because an extension listed by two entries belongs to the earlier
// one. A format added, dropped or moved in the registry needs the same change in this table.
TEST(FileFormatRegistryTable, HoldsEveryFormatInRegistrationOrder)
{
    const Expected table[] = {
        {ioTIFF, "TIFF Image", "TIFF;TIF;FAX;G3F;G3N", true, true},
        {ioGIF, "GIF Image", "GIF", true, true},
        {ioJPEG, "JPEG Image", "JPEG;JPG;JPE;JIF;JFIF", true, true},
        {ioPCX, "PaintBrush", "PCX", true, true},
        {ioBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true},
        {ioBMPRAW, "Raw Bitmap", "", true, true},
        {ioICO, "Windows Icon", "ICO", true, true},
        {ioCUR, "Windows Cursor", "CUR", true, false},
        {ioPNG, "Portable Network Graphics", "PNG", true, true},
        {ioDICOM, "DICOM Medical Image", "DICOM;DCM;DIC;V2", true, true},
        {ioWMF, "Windows Metafile", "WMF", true, false},
        {ioEMF, "Enhanced Metafile", "EMF", true, false},
        {ioTGA, "Targa Image", "TARGA;TGA;VDA;ICB;VST", true, true},
        {ioPXM, "Portable Pixmap", "PXM;PBM;PGM;PPM;PNM", true, true},
        {ioWBMP, "Wireless Bitmap", "WBMP", true, true},
        {ioJP2, "JPEG2000", "JP2", true, true},
        {ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true},
        {ioPS, "PostScript", "PS;EPS", false, true},
        {ioPDF, "Adobe PDF", "PDF;PDFA;EPDF", true, true},
        {ioDCX, "Multipage PCX", "DCX", true, true},
        {ioRAW, "Camera Raw Image",
         "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;DCS;"
         "FFF;MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
         true, false},
        {ioPSD, "Photoshop PSD", "PSD;PSB", true, true},
        {ioIEV, "Vector Objects File", "IEV", true, true},
        {ioALL, "Vector Advanced File", "ALL", true, true},
        {ioLYR, "Layered Image", "IEN;LYR", true, true},
        {ioSVG, "Scalable Vector Graphics", "SVG", true, true},
        // No platform imaging component here: WebP alone, read and write.
        {ioWEBP, "WebP", "WEBP", true, true},
    };
    const auto& formats = IEFileFormatList();
    // Must stop the test on a mismatch: the loop runs to the size of the list but also indexes the
    // table, so a longer list would read past the table's end.
    ASSERT_EQ(formats.size(), std::size(table));
    for (std::size_t i = 0; i < formats.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        const auto& f = formats[i];
        EXPECT_EQ(f.FileType, table[i].type);
        EXPECT_EQ(f.FullName, table[i].name);
        EXPECT_EQ(f.Extensions, table[i].extensions);
        EXPECT_EQ(f.ReadFunction != nullptr, table[i].read);
        EXPECT_EQ(f.WriteFunction != nullptr, table[i].write);
        // Built-in entries carry this flag; an entry added by a caller has it false unless the
        // caller sets it.
        EXPECT_TRUE(f.InternalFormat);
        // A codec that counts its images gives the entry its counter.
        EXPECT_EQ(f.CountFunction, f.Codec ? f.Codec->CountFrames : nullptr);
        ASSERT_NE(f.TryFunction, nullptr);
    }
}

// The result is the text before the first semicolon, lowered and without a dot:
// "TARGA;TGA;VDA;ICB;VST" gives "targa". An empty list gives an empty string.
TEST(FileFormatRegistryTable, SuitableExtensionIsTheFirstInLowerCase)
{
    EXPECT_EQ(IEFileFormatGetInfo(ioTGA)->SuitableExtension(), "targa");
    EXPECT_EQ(IEFileFormatGetInfo(ioJPEG)->SuitableExtension(), "jpeg");
    EXPECT_EQ(IEFileFormatGetInfo(ioBMPRAW)->SuitableExtension(), "");
    EXPECT_EQ(IEFileFormatGetInfo(ioWEBP)->SuitableExtension(), "webp");
}

TEST(FileFormatRegistryTable, FindByIdentifier)
{
    // Stops here on a null result, since the next line dereferences it.
    ASSERT_NE(IEFileFormatGetInfo(ioBMP), nullptr);
    EXPECT_EQ(IEFileFormatGetInfo(ioBMP)->FullName, "Windows Bitmap");
    // Unknown, identifiers without an entry, and the imaging-component
    // formats this platform does not have.
    for (TIOFileType t : {ioUnknown, ioAVI, ioMPEG, ioARCHIVE, ioHDP, ioDDS, ioHEIF, ioOTHERWIC, 5000})
        EXPECT_EQ(IEFileFormatGetInfo(t), nullptr) << t;
}

// One leading dot is dropped, then the rest must equal a whole listed extension, ignoring case. So
// ".Tif" finds TIFF, while "..tif" still has a dot left, "ti" is only a prefix and "tif;" carries
// a separator. An empty extension finds nothing, even though the raw bitmap entry has an empty
// list.
TEST(FileFormatRegistryTable, FindByExtension)
{
    const struct {
        const char* ext;
        TIOFileType type;
    } cases[] = {
        {".Tif", ioTIFF}, {"tif", ioTIFF},  {"TIF", ioTIFF},   {"tiff", ioTIFF}, {"jpe", ioJPEG}, {".JFIF", ioJPEG},
        {"v2", ioDICOM},  {"3fr", ioRAW},   {"SRW", ioRAW},    {"ien", ioLYR},   {"eps", ioPS},   {"webp", ioWEBP},
        {"", ioUnknown},  {".", ioUnknown}, {"..tif", ioUnknown}, {"ti", ioUnknown}, {"tif;", ioUnknown},
        {"xyz", ioUnknown}, {"avi", ioUnknown},
    };
    for (const auto& c : cases) {
        const TIEFileFormatInfo* info = IEFileFormatGetInfo2(c.ext);
        // A null result is turned into ioUnknown, so hits and misses share one comparison.
        EXPECT_EQ(info ? info->FileType : ioUnknown, c.type) << '"' << c.ext << '"';
    }
}

// Indexes are zero-based and keep the registered spelling. TIFF has five extensions, so 0 to 4 are
// valid, and 5 or -1 gives an empty string rather than an error.
TEST(FileFormatRegistryTable, ExtensionCountAndIndex)
{
    EXPECT_EQ(IEFileFormatGetExtCount(ioTIFF), 5);
    EXPECT_EQ(IEFileFormatGetExt(ioTIFF, 0), "TIFF");
    EXPECT_EQ(IEFileFormatGetExt(ioTIFF, 4), "G3N");
    EXPECT_EQ(IEFileFormatGetExt(ioTIFF, 5), "");
    EXPECT_EQ(IEFileFormatGetExt(ioTIFF, -1), "");
    EXPECT_EQ(IEFileFormatGetExtCount(ioRAW), 36);
    EXPECT_EQ(IEFileFormatGetExt(ioRAW, 35), "SRW");
    EXPECT_EQ(IEFileFormatGetExtCount(ioGIF), 1);
    // An empty list counts as no extensions, not as one empty extension. An identifier without an
    // entry also counts zero.
    EXPECT_EQ(IEFileFormatGetExtCount(ioBMPRAW), 0);
    EXPECT_EQ(IEFileFormatGetExt(ioBMPRAW, 0), "");
    EXPECT_EQ(IEFileFormatGetExtCount(ioAVI), 0);
}

TEST_F(FileFormatRegistry, ExtensionLookupsTakeTheFirstRegisteredEntry)
{
    TIEFileFormatInfo extra;
    // An identifier that no built-in entry uses, so lookups by it can only find what the test
    // added.
    extra.FileType = 5000;
    extra.FullName = "Extra";
    // BMP collides with the built-in bitmap entry and XYZ is new, so one entry shows both the
    // shadowed and the unshadowed case.
    extra.Extensions = "BMP;XYZ";
    IEFileFormatAdd(extra);
    EXPECT_EQ(IEFileFormatGetInfo2("bmp")->FileType, ioBMP);
    ASSERT_NE(IEFileFormatGetInfo2("xyz"), nullptr);
    EXPECT_EQ(IEFileFormatGetInfo2("xyz")->FileType, 5000);
    EXPECT_FALSE(IEFileFormatGetInfo2("xyz")->InternalFormat);

    // With the bitmap entry gone, its extension falls to the next one.
    IEFileFormatRemove(ioBMP);
    EXPECT_EQ(IEFileFormatGetInfo(ioBMP), nullptr);
    EXPECT_EQ(IEFileFormatGetInfo2("bmp")->FileType, 5000);
}

// Adding does not reject a repeated identifier: both entries stay in the list, and each removal
// takes out the earliest one left.
TEST_F(FileFormatRegistry, RemoveTakesOnlyTheFirstEntryWithTheIdentifier)
{
    TIEFileFormatInfo a;
    a.FileType = 5000;
    a.Extensions = "AAA";
    TIEFileFormatInfo b = a;
    b.Extensions = "BBB";
    IEFileFormatAdd(a);
    IEFileFormatAdd(b);
    // Drops the AAA entry, which was added first; BBB must still be found by its extension.
    IEFileFormatRemove(5000);
    EXPECT_EQ(IEFileFormatGetInfo2("aaa"), nullptr);
    ASSERT_NE(IEFileFormatGetInfo2("bbb"), nullptr);
    IEFileFormatRemove(5000);
    EXPECT_EQ(IEFileFormatGetInfo(5000), nullptr);
    IEFileFormatRemove(5000); // nothing left: no effect
    // Back to the 27 built-in entries, which shows that the last removal did not take an unrelated
    // one.
    EXPECT_EQ(IEFileFormatList().size(), 27u);
}

// "*.*" accepts everything, even a name without an extension. Otherwise the extension, dot
// included, must equal one whole item of the list, ignoring case; a semicolon at the end adds no
// item that matches.
TEST(FileFormatWildcards, MatchesDottedExtensions)
{
    const struct {
        const char* ext;
        const char* list;
        bool match;
    } cases[] = {
        {".x", "*.*", true},
        {".bmp", "*.*;", true},
        {"", "*.*", true},
        {".bmp", "*.BMP;*.DIB", true},
        {".dib", "*.BMP;*.DIB", true},
        {".DIB", "*.bmp;*.dib;", true},
        {".b", "*.B", true},      // one-character extensions match when listed
        {".b", "*.BMP", false},   // ... and are not a prefix of a longer one
        {".bm", "*.bmp", false},
        {".mp", "*.bmp", false},
        {".", "*.;", false},      // the dot alone is too short
        {"", "*.bmp", false},
        {".bmp", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IEExtInWildcards(c.ext, c.list), c.match) << '"' << c.ext << "\" in \"" << c.list << '"';
}

// Dots in folder names do not count, so "/a.dir/file" has no extension, while "name." yields the
// dot alone. Only the last extension decides: "x.jpg.bak" is looked up as ".bak" and misses
// "*.jpg".
TEST(FileFormatWildcards, TakesTheExtensionAfterTheLastDotOfTheName)
{
    EXPECT_EQ(IEExtractFileExtLower("/a/Photo.Final.JPG"), ".jpg");
    EXPECT_EQ(IEExtractFileExtLower("/a.dir/file"), "");
    EXPECT_EQ(IEExtractFileExtLower("name."), ".");
    EXPECT_TRUE(IEFilenameInExtensions("x.JPG", "*.jpg;*.jpeg"));
    EXPECT_FALSE(IEFilenameInExtensions("x.jpg.bak", "*.jpg;*.jpeg"));
    EXPECT_FALSE(IEFilenameInExtensions("x", "*.jpg"));
    EXPECT_TRUE(IEFilenameInExtensions("x", "*.*"));
}

// The answer does not come from the registry alone: "a.MP4" gives ioMPEG, although that identifier
// has no entry in the list.
TEST(FileFormatByName, TypeFromExtension)
{
    const struct {
        const char* name;
        TIOFileType type;
    } cases[] = {
        {"a.tif", ioTIFF}, {"/d/b.JPE", ioJPEG}, {"c.nef", ioRAW},   {"a.MP4", ioMPEG},     {"a.mkv", ioMPEG},
        {"a.mpeg", ioMPEG}, {"b.wmv", ioWMV},     {"c.avi", ioUnknown}, {"noext", ioUnknown}, {"x.dat", ioUnknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IEExtToFileFormat(c.name), c.type) << c.name;
}

// Known means readable here, and a registered reader is not enough: PDF has one in the table above
// and is still refused. The second argument also admits video names such as "a.avi", but not
// unknown extensions.
TEST(FileFormatByName, KnownFormat)
{
    EXPECT_TRUE(IsKnownFormat("a.png"));
    EXPECT_TRUE(IsKnownFormat("a.CUR"));
    EXPECT_TRUE(IsKnownFormat("a.raw"));
    EXPECT_FALSE(IsKnownFormat("a.eps"));  // written, never read
    EXPECT_FALSE(IsKnownFormat("a.pdf"));  // no PDF engine here
    EXPECT_FALSE(IsKnownFormat("a.xyz"));
    EXPECT_FALSE(IsKnownFormat("noext"));
    EXPECT_FALSE(IsKnownFormat("a.avi"));
    EXPECT_TRUE(IsKnownFormat("a.avi", true));
    EXPECT_TRUE(IsKnownFormat("a.MKV", true));
    EXPECT_FALSE(IsKnownFormat("a.xyz", true));
}

// The text is the full name, then in brackets the first listed extension and, where there is one,
// a detail taken from the parameters. A type without a registry entry gives an empty string. A
// camera name is trimmed of outer spaces; the 29-letter one, spaces counted, is left out whole
// rather than cut.
TEST(FileTypeText, NamesFormatExtensionAndDetail)
{
    struct Case {
        const char* expected;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*setup)(TIOParams&);
    };
    const Case cases[] = {
        {"Windows Bitmap (BMP v3)", [](TIOParams& p) { p.FileType = ioBMP; }},
        {"Windows Bitmap (BMP)", [](TIOParams& p) { p.FileType = ioBMP; p.BMP_Version = ioBMP_V3; }},
        {"Windows Bitmap (BMP OS/2 v2)", [](TIOParams& p) { p.FileType = ioBMP; p.BMP_Version = ioBMP_BMOS2V2; }},
        {"Portable Network Graphics (PNG)", [](TIOParams& p) { p.FileType = ioPNG; }},
        {"Portable Network Graphics (PNG Interlaced)",
         [](TIOParams& p) { p.FileType = ioPNG; p.PNG_Interlaced = true; }},
        {"GIF Image (GIF Interlaced)", [](TIOParams& p) { p.FileType = ioGIF; p.GIF_Interlaced = true; }},
        {"TIFF Image (TIFF Uncompressed)", [](TIOParams& p) { p.FileType = ioTIFF; }},
        {"TIFF Image (TIFF Huffman)", [](TIOParams& p) { p.FileType = ioTIFF; p.TIFF_Compression = ioTIFF_CCITT1D; }},
        {"TIFF Image (TIFF Deflate)", [](TIOParams& p) { p.FileType = ioTIFF; p.TIFF_Compression = ioTIFF_DEFLATE; }},
        {"TIFF Image (TIFF)", [](TIOParams& p) { p.FileType = ioTIFF; p.TIFF_Compression = ioTIFF_UNKNOWN; }},
        {"JPEG Image (JPEG YCbCr)", [](TIOParams& p) { p.FileType = ioJPEG; }},
        {"JPEG Image (JPEG Gray Scale)", [](TIOParams& p) { p.FileType = ioJPEG; p.JPEG_ColorSpace = ioJPEG_GRAYLEV; }},
        {"JPEG Image (JPEG)", [](TIOParams& p) { p.FileType = ioJPEG; p.JPEG_ColorSpace = ioJPEG_RGB; }},
        {"JPEG2000 Code Stream (J2K RGB)", [](TIOParams& p) { p.FileType = ioJ2K; }},
        {"Camera Raw Image (CRW Canon EOS)", [](TIOParams& p) { p.FileType = ioRAW; p.RAW_Camera = "  Canon EOS  "; }},
        {"Camera Raw Image (CRW)",
         [](TIOParams& p) { p.FileType = ioRAW; p.RAW_Camera = "A camera name of many letters"; }},
        {"PaintBrush (PCX)", [](TIOParams& p) { p.FileType = ioPCX; }},
        {"", [](TIOParams& p) { p.FileType = 0; }},
        {"", [](TIOParams& p) { p.FileType = ioAVI; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Built anew for each case, so no setting carries over. Cases that set only FileType
        // therefore test the defaults, such as "Uncompressed" for TIFF and "YCbCr" for JPEG.
        TIOParams p;
        c.setup(p);
        EXPECT_EQ(FileTypeStr(p), c.expected);
    }
}

} // namespace
