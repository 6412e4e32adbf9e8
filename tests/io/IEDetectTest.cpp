/*
 * Builds small file images byte by byte and checks which format detection reports for them, from a
 * stream or from a named file, and how many frames are counted. One table of images with expected
 * types feeds two tests: one compares the results, the other cuts each image at every length and
 * checks that the stream position comes back. The file tests write such images to a temporary
 * folder, where name and content can be made to disagree. Tests that add formats or hooks change a
 * shared format list, so their fixture copies the list beforehand and puts it back afterwards.
 */
#include "io/IEDetect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/TStream.h"
#include "imaging/IEGlobalSettings.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Small builders for made-up headers.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The terminating NUL is not copied, and strlen would stop at an embedded one, so zero bytes in a
// header are joined on separately, as in Text("PCX") + Zeros(1).
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes Zeros(std::size_t n) { return Bytes(n, 0); }
Bytes Junk(std::size_t n) { return Bytes(n, 0x55); }
// The casts keep the low eight bits of each part, so Le16(0x300) gives 00 03.
Bytes Le16(unsigned v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }
Bytes Le32(std::uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }
Bytes Be16(unsigned v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
Bytes Be32(std::uint32_t v) { return Be16(v >> 16) + Be16(v & 0xFFFF); }
Bytes PadTo(Bytes b, std::size_t n)
{
    // Taking the larger size means that longer input is never cut: four bytes padded to 129 become
    // 129, while 200 bytes would stay 200.
    b.resize(std::max(b.size(), n), 0);
    return b;
}
Bytes Prefix(Bytes b, std::size_t n)
{
    // The mirror of PadTo: the smaller size wins, so asking for more bytes than there are leaves
    // the data as it is.
    b.resize(std::min(b.size(), n));
    return b;
}
Bytes Put(Bytes b, std::size_t at, const Bytes& what)
{
    // Room has to exist before the copy. A patch inside the data overwrites in place and keeps the
    // length, while one at or past the end grows it, with zeros in any gap: putting "DICM" at 128
    // in a 38-byte TIFF gives 132 bytes.
    b.resize(std::max(b.size(), at + what.size()), 0);
    std::copy(what.begin(), what.end(), b.begin() + std::ptrdiff_t(at));
    return b;
}

// One directory entry. The builders store value directly in the entry's value field, so for data
// that would not fit there, it is merely the number found where an offset belongs.
struct Tag {
    unsigned tag, type;
    std::uint32_t count, value;
};

// A little- or big-endian TIFF with its first directory at offset 8.
Bytes Tiff(std::initializer_list<Tag> tags, bool bigEndian = false)
{
    auto u16 = bigEndian ? Be16 : Le16;
    auto u32 = bigEndian ? Be32 : Le32;
    // The byte-order mark, 42 and the offset take 2 + 2 + 4 bytes, which is why the directory
    // starts at 8. With two tags the whole file is 8 + 2 + 2 * 12 + 4 = 38 bytes.
    Bytes b = Text(bigEndian ? "MM" : "II") + u16(42) + u32(8) + u16(unsigned(tags.size()));
    for (const Tag& t : tags) {
        b = b + u16(t.tag) + u16(t.type) + u32(t.count);
        // A SHORT (type 3) sits in the first two bytes of the four-byte field. Written as 32 bits
        // in big-endian order, 64 would become 00 00 00 40 and read back as 0.
        b = b + (t.type == 3 ? u16(t.value) + Zeros(2) : u32(t.value));
    }
    return b + Zeros(4); // no next directory
}

Bytes BigTiff(std::initializer_list<Tag> tags)
{
    // BigTIFF has 64-bit offsets and counts, written here as a low half and a zero high half. The
    // header is 16 bytes, the directory count 8, and an entry 20 instead of 12.
    Bytes b = Text("II") + Le16(43) + Le16(8) + Le16(0) + Le32(16) + Le32(0) + Le32(unsigned(tags.size())) + Le32(0);
    for (const Tag& t : tags)
        b = b + Le16(t.tag) + Le16(t.type) + Le32(t.count) + Le32(0) + Le32(t.value) + Le32(0);
    return b + Zeros(8);
}

// Canon CR2: "CR" and a version after the classic header, the first
// directory at 16.
Bytes Cr2(std::initializer_list<Tag> tags)
{
    // Eight bytes of classic header, then "CR", the version and a zero 32-bit field bring the
    // directory to 16. The entries need no special case for SHORT values, because in little-endian
    // order the low two bytes come first anyway.
    Bytes b = Text("II") + Le16(42) + Le32(16) + Text("CR") + Bytes{2, 0} + Le32(0) + Le16(unsigned(tags.size()));
    for (const Tag& t : tags)
        b = b + Le16(t.tag) + Le16(t.type) + Le32(t.count) + Le32(t.value);
    return b + Zeros(4);
}

// Image width and length, both as SHORT. Detection is expected to want the two together: the table
// has a TIFF with the width alone, which must come out as unknown.
const Tag kWidth{256, 3, 1, 64}, kLength{257, 3, 1, 48};

// Icon or cursor directory with one entry per image; each image is 40
// bytes of made-up data after the directory.
Bytes IconFile(unsigned type, unsigned count)
{
    Bytes b = Le16(0) + Le16(type) + Le16(count);
    // The header takes 6 bytes and each entry 16, so with two images the data starts at 38 and the
    // second image at 78. With one image it starts at 22. The table patches that single entry by
    // offset: reserved byte at 9, image size at 14, image offset at 18.
    const std::uint32_t first = 6 + 16 * count;
    for (unsigned i = 0; i < count; ++i)
        b = b + Bytes{16, 16, 0, 0} + Le16(1) + Le16(32) + Le32(40) + Le32(first + 40 * i);
    return b + Junk(40 * count);
}

Bytes TargaHeader(std::uint8_t mapType, std::uint8_t imageType, std::uint8_t depth)
{
    // The 18-byte header: the first byte is the length of the image ID, the width is at 12, the
    // height at 14 and the depth at 16. The zero-width case relies on that 12.
    return Bytes{0, mapType, imageType} + Zeros(9) + Le16(4) + Le16(3) + Bytes{depth, 0};
}

const Bytes kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
const Bytes kJpegStart{0xFF, 0xD8, 0xFF, 0xE0};

TIOFileType Detect(const Bytes& data)
{
    // A new stream for each call, so no position carries over from one case to the next.
    TIEMemStream stream(data.data(), std::int64_t(data.size()));
    return FindStreamFormat(stream);
}

// The name is there for the failure message, since a mismatch in a loop would not otherwise tell
// which image caused it.
struct StreamCase {
    const char* name;
    Bytes data;
    TIOFileType expected;
};

std::vector<StreamCase> StreamCases()
{
    // Spelled out by hand because Tiff always writes 42 after the byte order, where HD Photo has
    // BC 01. The five entries are the pixel format, a width and height of 16, and the offset and
    // byte count of the image.
    const Bytes hdPhotoTags = Text("II") + Bytes{0xBC, 0x01} + Le32(8) + Le16(5) + Le16(48129) + Le16(4) +
                              Le32(1) + Le32(0) + Le16(48256) + Le16(4) + Le32(1) + Le32(16) + Le16(48257) +
                              Le16(4) + Le32(1) + Le32(16) + Le16(48320) + Le16(4) + Le32(1) + Le32(0) +
                              Le16(48321) + Le16(4) + Le32(1) + Le32(10) + Zeros(4);
    // Nine 16-bit words, 18 bytes, which is what the second field states. The placeable form puts
    // 22 more bytes in front.
    const Bytes wmfHeader = Le16(1) + Le16(9) + Le16(0x300) + Le32(100) + Le16(0) + Le32(10) + Le16(0);
    // Many rows come in pairs on either side of a limit: a JPEG start is found after 149 bytes but
    // not after 150, and an icon image at offset 21 overlaps the directory that ends at 22. The
    // huge BigTIFF count is chosen to tempt an overflow: 24 + 20 * count wraps to 4 in 64 bits,
    // which would look as if it lay within the data. WBMP is expected to be unknown here, as its
    // content alone does not identify it; the file tests get it from the name.
    return {
        {"JFIF stream header", Text("JFIF") + Zeros(4) + Le32(1) + Junk(1), ioJPEG},
        {"JFIF stream header, 12 bytes only", Text("JFIF") + Zeros(8), ioUnknown},
        {"GIF, 14 bytes", Text("GIF89a") + Junk(8), ioGIF},
        {"GIF, 10 bytes", Text("GIF89a") + Junk(4), ioUnknown},
        {"PCX2 stream header", Text("PCX2") + Zeros(4) + Le32(1) + Junk(1), ioPCX},
        {"PCX four-byte header", Text("PCX") + Zeros(1) + Junk(1), ioPCX},
        {"PCX tag without NUL", Text("PCXZ") + Junk(1), ioUnknown},
        {"PCX, 129 bytes", PadTo(Bytes{0x0A, 5, 1, 8}, 129), ioPCX},
        {"PCX version 6", PadTo(Bytes{0x0A, 6, 1, 8}, 129), ioUnknown},
        // The PCX test runs before Targa and DICOM, but a first byte of 10
        // and a small second byte do not make a PCX header on their own.
        {"Targa with a ten-byte ID, 129 bytes", PadTo(Put(TargaHeader(1, 2, 24), 0, {0x0A}), 129), ioTGA},
        {"Targa with a ten-byte ID, 128 bytes", PadTo(Put(TargaHeader(1, 2, 24), 0, {0x0A}), 128), ioTGA},
        {"PCX, encoding 2", PadTo(Bytes{0x0A, 5, 2, 8}, 129), ioUnknown},
        {"PCX, 3 bits per plane", PadTo(Bytes{0x0A, 5, 1, 3}, 129), ioUnknown},
        {"DICOM whose preamble starts with 10", Put(PadTo(Bytes{0x0A, 0}, 128), 128, Text("DICM")), ioDICOM},
        {"TIFF stream header", Text("TIFF") + Zeros(4) + Le32(1) + Junk(1), ioTIFF},
        {"HD Photo", hdPhotoTags, ioHDP},
        {"TIFF little-endian", Tiff({kWidth, kLength}), ioTIFF},
        {"TIFF big-endian", Tiff({kWidth, kLength}, true), ioTIFF},
        {"BigTIFF", BigTiff({kWidth, kLength}), ioTIFF},
        {"TIFF without length", Tiff({kWidth}), ioUnknown},
        {"TIFF directory beyond the end", Text("II") + Le16(42) + Le32(4000) + Zeros(16), ioUnknown},
        {"TIFF directory count beyond the end", Text("II") + Le16(42) + Le32(8) + Le16(60000) + Zeros(40), ioUnknown},
        {"BigTIFF with a huge count", Text("II") + Le16(43) + Le16(8) + Le16(0) + Le32(16) + Le32(0) + Le32(0xFFFFFFFF) + Le32(0xFFFFFFFF) + Zeros(40), ioUnknown},
        {"TIFF with a Canon raw header", Cr2({kWidth, kLength}), ioRAW},
        // Camera raw in TIFF form is left to a raw engine, which this build
        // does not have.
        {"DNG", Tiff({kWidth, kLength, {50706, 1, 4, 0x00000401}}), ioUnknown},
        {"CFA photometric", Tiff({kWidth, kLength, {262, 3, 1, 32803}}), ioUnknown},
        {"RGB photometric", Tiff({kWidth, kLength, {262, 3, 1, 2}}), ioTIFF},
        {"TIFF/EP, small", Tiff({kWidth, kLength, {330, 4, 1, 0}, {37398, 1, 4, 0}}), ioUnknown},
        {"TIFF/EP, 200 wide", Tiff({{256, 3, 1, 200}, kLength, {330, 4, 1, 0}, {37398, 1, 4, 0}}), ioTIFF},
        {"TIFF with DICM at 128", Put(Tiff({kWidth, kLength}), 128, Text("DICM")), ioDICOM},
        {"PNG", kPngSignature + Junk(1), ioPNG},
        {"PNG, 8 bytes", kPngSignature, ioUnknown},
        {"DICOM", Put(Zeros(128), 128, Text("DICM")), ioDICOM},
        {"icon", IconFile(1, 1), ioICO},
        {"icon, 22 bytes", Prefix(IconFile(1, 1), 22), ioUnknown},
        {"icon, image inside the directory", Put(IconFile(1, 1), 18, Le32(21)), ioUnknown},
        {"icon, reserved byte set", Put(IconFile(1, 1), 9, Bytes{1}), ioUnknown},
        {"icon, zero image size", Put(IconFile(1, 1), 14, Le32(0)), ioUnknown},
        {"icon, count beyond the data", Put(IconFile(1, 1), 4, Le16(400)), ioUnknown},
        {"cursor", IconFile(2, 2), ioCUR},
        {"Targa", TargaHeader(0, 2, 24) + Junk(36), ioTGA},
        {"Targa, 15 bits", TargaHeader(0, 2, 15) + Junk(36), ioTGA},
        {"Targa, depth 7", TargaHeader(0, 2, 7) + Junk(36), ioUnknown},
        {"Targa, map type 2", TargaHeader(2, 2, 24) + Junk(36), ioUnknown},
        {"Targa, zero width", Put(TargaHeader(0, 10, 32), 12, Le16(0)), ioUnknown},
        {"anymap", Text("P6\n# made by hand\n3 2\n255\n") + Junk(18), ioPXM},
        {"anymap, comment glued to a token", Text("P1#x\n2#y\n2\n0 1 1 0"), ioPXM},
        {"anymap, zero width", Text("P6 0 2 255\n"), ioUnknown},
        {"anymap, width not a number", Text("P6 3x 2 255\n"), ioUnknown},
        {"anymap, huge width", Text("P6 99999999999 2 255\n"), ioUnknown},
        {"anymap, no height", Text("P5 3\n# only a comment"), ioUnknown},
        {"anymap, P7", Text("P7 3 2 255\n"), ioUnknown},
        {"JPEG 2000 file", Bytes{0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A} + Junk(8), ioJP2},
        {"JPEG 2000 code stream", Be16(0xFF4F) + Be16(0xFF51) + Junk(8), ioJ2K},
        {"AVI", Text("RIFF") + Le32(100) + Text("AVI LIST") + Junk(4), ioAVI},
        {"DCX", Le32(987654321) + Le32(16) + Le32(0) + Junk(8), ioDCX},
        {"DCX, page beyond the end", Le32(987654321) + Le32(16) + Le32(400) + Le32(0) + Junk(8), ioUnknown},
        {"metafile", wmfHeader + Junk(4), ioWMF},
        {"placeable metafile", Le32(0x9AC6CDD7) + Zeros(18) + wmfHeader + Junk(4), ioWMF},
        {"enhanced metafile", Le32(1) + Le32(108) + Zeros(32) + Le32(0x464D4520) + Junk(8), ioEMF},
        {"Photoshop", Text("8BPS") + Be16(1) + Zeros(6) + Be16(3) + Be32(2) + Be32(2) + Be16(8) + Be16(3), ioPSD},
        {"Photoshop, version 3", Text("8BPS") + Be16(3) + Zeros(6) + Be16(3) + Be32(2) + Be32(2) + Be16(8) + Be16(3), ioUnknown},
        {"Photoshop, depth 24", Text("8BPS") + Be16(2) + Zeros(6) + Be16(3) + Be32(2) + Be32(2) + Be16(24) + Be16(3), ioUnknown},
        {"JPEG", kJpegStart + Junk(10), ioJPEG},
        {"JPEG after 20 bytes", Junk(20) + kJpegStart + Junk(10), ioJPEG},
        {"JPEG after 149 bytes", Junk(149) + kJpegStart + Junk(10), ioJPEG},
        {"JPEG after 150 bytes", Junk(150) + kJpegStart + Junk(10), ioUnknown},
        {"JPEG after 151 bytes", Junk(151) + kJpegStart + Junk(10), ioUnknown},
        {"JPEG inside a Fujifilm raw", Text("FUJIFILMCCD-RAW ") + Junk(4) + kJpegStart + Junk(10), ioUnknown},
        {"BMP, 15 bytes", Text("BM") + Zeros(13), ioBMP},
        {"BMP, 14 bytes", Text("BM") + Zeros(12), ioUnknown},
        {"SVG", Text("<?xml version=\"1.0\"?>\n<svg width=\"1\"/>"), ioSVG},
        {"SVG beyond 500 bytes", Junk(497) + Text("<svg/>"), ioUnknown},
        {"WBMP", Bytes{0, 0, 8, 8} + Zeros(8), ioUnknown},
        {"empty", {}, ioUnknown},
    };
}

TEST(DetectStream, EachProbeInOrder)
{
    // EXPECT rather than ASSERT, so one run reports all the rows that fail.
    for (const auto& c : StreamCases())
        EXPECT_EQ(Detect(c.data), c.expected) << c.name;
}

TEST(DetectStream, EveryPrefixEndsTheProbesCleanlyAndRestoresThePosition)
{
    for (const auto& c : StreamCases()) {
        // Both ends count: n = 0 gives an empty stream and n = size the whole image.
        for (std::size_t n = 0; n <= c.data.size(); ++n) {
            // A heap block of exactly n bytes, so that a read past it shows.
            std::vector<std::uint8_t> prefix(c.data.begin(), c.data.begin() + std::ptrdiff_t(n));
            TIEMemStream stream(prefix.data(), std::int64_t(prefix.size()));
            // The result is dropped on purpose, since a cut image may rightly be something else.
            // The TIFF with "DICM" at 128, for example, is a plain TIFF when cut to 100 bytes.
            FindStreamFormat(stream);
            ASSERT_EQ(stream.Position(), 0) << c.name << ", " << n << " bytes";
        }
    }
}

TEST(DetectStream, ReadsFromTheCurrentPositionAndGoesBackToIt)
{
    // Five bytes of filler put the signature away from the start of the stream, so a probe that
    // seeks to absolute 0 would miss it, and a restore to 0 instead of 5 would fail the last
    // check.
    const Bytes data = Junk(5) + kPngSignature + Junk(4);
    TIEMemStream stream(data.data(), std::int64_t(data.size()));
    stream.SetPosition(5);
    EXPECT_EQ(FindStreamFormat(stream), ioPNG);
    EXPECT_EQ(stream.Position(), 5);
}

// Tests that change the registry put it back afterwards.
class DetectWithRegistry : public ::testing::Test {
protected:
    // Assigning the whole list undoes added entries and also hooks set inside existing ones.
    void TearDown() override { IEFileFormatList() = saved_; }

private:
    // Copied while the fixture object is constructed, which is before SetUp and the test body.
    // GoogleTest makes a new object per test, so each one saves the list as it found it.
    std::vector<TIEFileFormatInfo> saved_ = IEFileFormatList();
};

bool TryZzzz(TStream& stream, bool)
{
    char b[4] = {};
    // The position test checks the caller: the built-in probes have moved the stream by then, and
    // it must be back at 0 when a hook is asked. The hook itself leaves it at 4, so the test's
    // later check for 0 shows that detection rewinds after hooks too.
    return stream.Position() == 0 && stream.Read(b, 4) == 4 && std::memcmp(b, "ZZZZ", 4) == 0;
}

TEST_F(DetectWithRegistry, AsksTryHooksAfterTheBuiltInProbes)
{
    TIEFileFormatInfo extra;
    extra.FileType = 5000;
    extra.Extensions = "ZZZ";
    extra.TryFunction = &TryZzzz;
    IEFileFormatAdd(extra);
    const Bytes mine = Text("ZZZZ") + Junk(20);
    TIEMemStream stream(mine.data(), std::int64_t(mine.size()));
    EXPECT_EQ(FindStreamFormat(stream), 5000);
    EXPECT_EQ(stream.Position(), 0);
    // The built-in probes come first.
    EXPECT_EQ(Detect(Text("ZZZZ") + Junk(20) + kJpegStart), ioJPEG);
}

// Files are made in a fresh folder per test.
class DetectFile : public DetectWithRegistry {
protected:
    void SetUp() override
    {
        // The test's name is part of the folder's, so different tests running at the same time in
        // separate processes do not delete each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("dapplemere-detect-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an interrupted earlier run may have left, as TearDown would not have run
        // then.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir_);
        // This override replaces the base version, so without the explicit call the format list
        // would stay changed for later tests.
        DetectWithRegistry::TearDown();
    }
    std::string Write(const std::string& name, const Bytes& data)
    {
        const auto path = dir_ / name;
        // The stream is a temporary, closed at the end of this statement, so the bytes are written
        // out before the caller opens the path. Binary mode keeps 0x0A bytes, as in the PNG
        // signature, from being expanded on Windows.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return path.string();
    }
    std::filesystem::path dir_;
};

// The expected values show the three modes. In mode 0 content generally decides; in mode 1 a name
// that does not fit the content gives unknown; in mode 2 the name steps in where content gives
// nothing, as for x.wbmp and empty.png. Two pairs stand apart: an icon named .cur is a cursor in
// mode 1, and TIFF content named .nef is raw in all three.
TEST_F(DetectFile, ModesWeighContentAgainstTheName)
{
    const Bytes png = kPngSignature + Junk(16);
    const Bytes icon = IconFile(1, 3);
    const Bytes wbmp = Bytes{0, 0, 8, 8} + Zeros(8);
    const Bytes avi = Text("RIFF") + Le32(100) + Text("AVI LIST") + Junk(4);
    const Bytes tiff = Tiff({kWidth, kLength});
    const struct {
        const char* name;
        // A reference, to avoid copying the images. The {} in the last row creates a temporary
        // that lives as long as the array.
        const Bytes& data;
        TIOFileType mode0, mode1, mode2;
    } cases[] = {
        {"x.png", png, ioPNG, ioPNG, ioPNG},
        {"x.bmp", png, ioPNG, ioUnknown, ioPNG},
        {"noext", png, ioPNG, ioUnknown, ioPNG},
        {"x.ico", icon, ioICO, ioICO, ioICO},
        {"x.cur", icon, ioICO, ioCUR, ioICO},
        {"x.dat", wbmp, ioUnknown, ioUnknown, ioUnknown},
        {"x.wbmp", wbmp, ioUnknown, ioUnknown, ioWBMP},
        {"x.avi", avi, ioAVI, ioAVI, ioAVI},
        {"x.mov", avi, ioAVI, ioUnknown, ioAVI},
        {"x.nef", tiff, ioRAW, ioRAW, ioRAW}, // raw files are TIFF inside
        {"x.tif", tiff, ioTIFF, ioTIFF, ioTIFF},
        {"empty.png", {}, ioUnknown, ioUnknown, ioPNG},
    };
    for (const auto& c : cases) {
        const std::string path = Write(c.name, c.data);
        EXPECT_EQ(FindFileFormat(path, 0), c.mode0) << c.name << ", mode 0";
        EXPECT_EQ(FindFileFormat(path, 1), c.mode1) << c.name << ", mode 1";
        EXPECT_EQ(FindFileFormat(path, 2), c.mode2) << c.name << ", mode 2";
    }
}

// The content is a valid PNG start and the entry has no try hook, so 5000 can come from the
// extension alone.
TEST_F(DetectFile, NameOfAForeignFormatDecides)
{
    TIEFileFormatInfo extra;
    extra.FileType = 5000;
    extra.Extensions = "ZZZ";
    IEFileFormatAdd(extra);
    const std::string path = Write("x.zzz", kPngSignature + Junk(16));
    EXPECT_EQ(FindFileFormat(path, 0), 5000);
    EXPECT_EQ(FindFileFormat(path, 1), 5000);
}

TEST_F(DetectFile, NothingToReadGivesUnknown)
{
    // A folder with an image's extension: mode 2 would accept the name for an empty file, so this
    // checks that a name is not enough when there is no file to read.
    std::filesystem::create_directory(dir_ / "folder.png");
    for (int mode : {0, 1, 2}) {
        EXPECT_EQ(FindFileFormat("", mode), ioUnknown);
        EXPECT_EQ(FindFileFormat((dir_ / "missing.png").string(), mode), ioUnknown);
        EXPECT_EQ(FindFileFormat((dir_ / "folder.png").string(), mode), ioUnknown);
    }
}

TEST_F(DetectFile, FrameCount)
{
    const struct {
        const char* name;
        // Held by value, unlike in the modes test, because the rows build their images in place.
        // For roomfortwo.ico, 47 bytes follow the 6-byte header, and 47 / 16 leaves room for two
        // whole entries. x.wbmp counts as one frame although its content is not recognised, so the
        // name plays a part here.
        Bytes data;
        int frames;
    } cases[] = {
        {"three.ico", IconFile(1, 3), 3},
        {"two.cur", IconFile(2, 2), 2},
        // Named as icons but failing the directory test: the icon count is
        // the header's, a cursor's is -1.
        {"broken.ico", Put(IconFile(1, 3), 9, Bytes{7}), 3},
        {"broken.cur", Put(IconFile(2, 2), 9, Bytes{7}), -1},
        {"short.ico", Bytes{0, 0}, 0},
        // A header claiming 65,535 images: the count is what the directory
        // has room for, none in a bare header.
        {"claims.ico", Le16(0) + Le16(1) + Le16(65535), 0},
        {"roomfortwo.ico", Le16(0) + Le16(1) + Le16(65535) + Zeros(2 * 16 + 15), 2},
        {"one.bmp", Text("BM") + Zeros(60), 1},
        {"x.png", kPngSignature + Junk(16), 1},
        {"x.wbmp", Bytes{0, 0, 8, 8} + Zeros(8), 1},
        {"x.dat", Junk(40), 0},
        {"x.avi", Text("RIFF") + Le32(100) + Text("AVI LIST") + Junk(4), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IEGetFileFramesCount(Write(c.name, c.data)), c.frames) << c.name;
    EXPECT_EQ(IEGetFileFramesCount((dir_ / "missing.ico").string()), 0);
}

// The count hooks ignore the stream, so a result of 7 cannot have come from the file's own data.
int CountSeven(TStream&) { return 7; }
int CountMillions(TStream&) { return 5'000'000; }

TEST_F(DetectFile, FrameCountAsksTheEntrysCountHook)
{
    // The hook is set through the pointer to the list's own entry, so the list must already hold
    // this format. The fixture's saved copy removes the hook again.
    IEFileFormatGetInfo(ioPSD)->CountFunction = &CountSeven;
    // A bare 26-byte header. That is above 7, so the first hook's answer passes uncapped, and far
    // below 5,000,000, so the last check expects 26.
    const Bytes psd = Text("8BPS") + Be16(1) + Zeros(6) + Be16(3) + Be32(2) + Be32(2) + Be16(8) + Be16(3);
    EXPECT_EQ(IEGetFileFramesCount(Write("x.psd", psd)), 7);

    // Multi-page formats count through the page counter their codec puts in
    // the entry, as any other format.
    IEFileFormatGetInfo(ioTIFF)->CountFunction = &CountSeven;
    EXPECT_EQ(IEGetFileFramesCount(Write("x.tif", Tiff({kWidth, kLength}))), 7);

    // A hook's count is capped at one frame per byte of the file.
    IEFileFormatGetInfo(ioPSD)->CountFunction = &CountMillions;
    EXPECT_EQ(IEGetFileFramesCount(Write("y.psd", psd)), int(psd.size()));
}

} // namespace
