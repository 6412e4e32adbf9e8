// TIFF image file directories (TIFF 6.0, section 2; BigTIFF's 20-byte
// entries): the reader behind EXIF blocks (a TIFF structure inside a JPEG
// APP1 segment) and the TIFF codec, and a writer that lays a tree of
// directories out as a little-endian TIFF block.
//
// A directory is read from bytes held in memory or from a stream. The
// reader never leaves the bytes it was given: an entry whose value reaches
// past them is dropped when the directory is read, so every value a caller
// gets is inside the block. Counts and sizes are computed in 64 bits with
// overflow checks; a directory whose entries reach past the end keeps only
// the entries that are whole. Over a stream, the entries are read at once
// and a value that does not fit in its entry is read when it is first asked
// for, then kept; the values kept stay below the stream's own size (plus a
// little), however many entries point at the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class TStream;

// Field types, TIFF 6.0 section 2 (13 and up: the IFD and BigTIFF types).
enum TIETiffType : std::uint16_t {
    tiftByte = 1,
    tiftAscii = 2,
    tiftShort = 3,
    tiftLong = 4,
    tiftRational = 5,
    tiftSByte = 6,
    tiftUndefined = 7,
    tiftSShort = 8,
    tiftSLong = 9,
    tiftSRational = 10,
    tiftFloat = 11,
    tiftDouble = 12,
    tiftIFD = 13,
    tiftLong8 = 16,
    tiftSLong8 = 17,
    tiftIFD8 = 18,
};

// Bytes of one value of a type; 0 for a type TIFF does not define.
int IETiffTypeSize(std::uint16_t Type);

// One entry of a directory whose value lies wholly inside the block.
struct TIETiffEntry {
    std::uint16_t Tag = 0;
    std::uint16_t Type = 0;
    std::uint64_t Count = 0;
    std::uint64_t ValuePos = 0; // offset of the first value byte in the block
    std::uint64_t ValueBytes = 0;
    bool Inline = false;        // the value is held in the entry itself
};

class TIETiffDirectory {
public:
    // Reads the directory at Offset of Block (offsets count from the
    // block's first byte). False when no directory starts there: the offset
    // is outside the block or its entry count cannot be read. BigTiff reads
    // 20-byte entries with 64-bit counts.
    bool Read(std::span<const std::uint8_t> Block, bool BigEndian, std::uint64_t Offset, bool BigTiff = false);
    // The same over a stream: the block is the Size bytes from Base
    // (offsets count from Base). The stream must outlive the directory, or
    // the next Read or Clear.
    bool Read(TStream& Stream, std::int64_t Base, std::uint64_t Size, bool BigEndian, std::uint64_t Offset,
              bool BigTiff = false);

    void Clear();
    bool Empty() const { return fEntries.empty(); }
    const std::vector<TIETiffEntry>& Entries() const { return fEntries; }
    // The offset of the next directory in the chain; 0 at its end and when
    // the field lies outside the block.
    std::uint64_t NextOffset() const { return fNext; }
    bool BigEndian() const { return fBigEndian; }
    bool BigTiff() const { return fBigTiff; }
    // Where the directory starts in the block.
    std::uint64_t Offset() const { return fOffset; }

    const TIETiffEntry* Find(std::uint16_t Tag) const;
    // The number of values of a tag; 0 when absent.
    std::uint64_t Count(std::uint16_t Tag) const;

    // Value Index of a tag as a number: integer types as they are, rational
    // types as numerator / denominator (nothing for a zero denominator),
    // floating-point types as they are. Nothing when the tag is absent or
    // has fewer values.
    std::optional<double> Number(std::uint16_t Tag, std::uint64_t Index = 0) const;
    // The same for the integer types only (BYTE, SHORT, LONG, their signed
    // forms, LONG8, IFD); nothing for any other type.
    std::optional<std::int64_t> Integer(std::uint16_t Tag, std::uint64_t Index = 0) const;
    // An ASCII (or BYTE / UNDEFINED) value up to its first NUL.
    std::optional<std::string> Text(std::uint16_t Tag) const;
    // The first MaxCount values of an integer tag (all when it has fewer);
    // empty when the tag is absent or not of an integer type. Negative
    // values of the signed types read as 0.
    std::vector<std::uint64_t> Integers(std::uint16_t Tag, std::uint64_t MaxCount = UINT64_MAX) const;
    // The value's bytes as stored (in the file's byte order). Over a stream
    // the bytes are read on the first call; empty when they cannot be read.
    // The span stays valid until the next Read or Clear.
    std::span<const std::uint8_t> Raw(std::uint16_t Tag) const;

private:
    std::span<const std::uint8_t> Bytes(std::size_t Index) const;
    std::optional<std::int64_t> IntegerAt(const TIETiffEntry& e, std::span<const std::uint8_t> v,
                                          std::uint64_t Index) const;
    bool ReadEntries(std::span<const std::uint8_t> Table, std::uint64_t TableAt, std::uint64_t Count);

    std::span<const std::uint8_t> fBlock;
    // The stream source, when there is one.
    TStream* fStream = nullptr;
    std::int64_t fBase = 0;
    std::uint64_t fSize = 0;
    // Values read from the stream, one slot per entry; inline values are
    // filled when the directory is read.
    mutable std::vector<std::vector<std::uint8_t>> fValues;
    mutable std::vector<bool> fLoaded;
    mutable std::uint64_t fLoadedBytes = 0;

    bool fBigEndian = false;
    bool fBigTiff = false;
    std::uint64_t fOffset = 0;
    std::vector<TIETiffEntry> fEntries;
    std::uint64_t fNext = 0;
};

// A directory to write: entries added in any order (they are written sorted
// by tag, as TIFF requires), values given as numbers and converted to the
// block's byte order when it is laid out. A directory may hold pointers to
// sub-directories (the EXIF, GPS and interoperability directories).
class TIETiffDirectoryWriter {
public:
    void AddBytes(std::uint16_t Tag, std::uint16_t Type, std::span<const std::uint8_t> Bytes);
    void AddAscii(std::uint16_t Tag, const std::string& Text); // a NUL is appended
    void AddShorts(std::uint16_t Tag, std::span<const std::uint16_t> Values);
    void AddShort(std::uint16_t Tag, std::uint16_t Value) { AddShorts(Tag, std::span(&Value, 1)); }
    void AddLongs(std::uint16_t Tag, std::span<const std::uint32_t> Values);
    void AddLong(std::uint16_t Tag, std::uint32_t Value) { AddLongs(Tag, std::span(&Value, 1)); }
    // Rationals from doubles, with the denominator chosen to keep about six
    // significant digits (whole numbers get the denominator 1).
    void AddRationals(std::uint16_t Tag, std::span<const double> Values);
    void AddRational(std::uint16_t Tag, double Value) { AddRationals(Tag, std::span(&Value, 1)); }
    void AddSRationals(std::uint16_t Tag, std::span<const double> Values);
    void AddSRational(std::uint16_t Tag, double Value) { AddSRationals(Tag, std::span(&Value, 1)); }
    // A LONG entry that points at Sub; Sub must outlive the layout.
    void AddSubDirectory(std::uint16_t Tag, const TIETiffDirectoryWriter& Sub);

    // The offset the directory's next-directory field holds (0 unless set):
    // the page that follows it in a file's chain.
    void SetNextDirectory(std::uint32_t Offset) { fNext = Offset; }

    bool Empty() const { return fEntries.empty(); }
    bool Has(std::uint16_t Tag) const;

    // Lays out "II", 42, this directory as the first one, its values and
    // its sub-directories, and returns the whole block.
    std::vector<std::uint8_t> LayOut() const;
    // The same without the header, as bytes to be put at offset Base of a
    // file: every offset in them counts from the file's start, and
    // DirectoryOffset receives where this directory starts.
    std::vector<std::uint8_t> LayOutAt(std::uint64_t Base, std::uint32_t& DirectoryOffset) const;
    // At most how many bytes LayOutAt gives (so that a writer can tell
    // whether the offsets will fit in 32 bits before it lays them out).
    std::uint64_t Bytes() const;

private:
    struct TEntry {
        std::uint16_t Tag = 0;
        std::uint16_t Type = 0;
        std::uint32_t Count = 0;
        std::vector<std::uint8_t> Value; // little-endian
        const TIETiffDirectoryWriter* Sub = nullptr;
    };
    void Put(TEntry Entry);
    // Writes this directory at the end of Out (word-aligned), Out's first
    // byte being at offset Base, and answers the directory's offset.
    std::uint32_t WriteAt(std::vector<std::uint8_t>& Out, std::uint64_t Base) const;

    std::vector<TEntry> fEntries;
    std::uint32_t fNext = 0;
};

// UTF-16 (little-endian, as the Windows XP tags store it) to UTF-8 and back.
// Unpaired surrogates become U+FFFD; a trailing odd byte is ignored.
std::string IEUtf16LEToUtf8(std::span<const std::uint8_t> Bytes);
std::vector<std::uint8_t> IEUtf8ToUtf16LE(const std::string& Text);
