/*
 * Reads a TIFF directory from memory or a stream and lays a tree of directories out as
 * little-endian TIFF bytes, with UTF-8 and UTF-16 conversion beside them. On the reading side
 * either Read clears the old state, finds the entry count and hands the table to ReadEntries,
 * which keeps just the entries whose values lie inside the block. The typed getters then go
 * through Find to an entry, and through Bytes to its data, which over a stream may be fetched at
 * that moment and cached. On the writing side the Add methods turn values into little-endian bytes
 * through Put, and WriteAt places table, values and sub-directories, patching offsets once they
 * are known.
 */
#include "codecs/metadata/IETiffDirectory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/IEByteReader.h"
#include "base/TStream.h"

// The result 0 is what makes ReadEntries drop an entry of unknown type. The getters divide by this
// size without testing it, so a type given a size here and one accepted by ReadEntries must stay
// the same set.
int IETiffTypeSize(std::uint16_t Type)
{
    switch (Type) {
    case tiftByte: case tiftAscii: case tiftSByte: case tiftUndefined: return 1;
    case tiftShort: case tiftSShort: return 2;
    case tiftLong: case tiftSLong: case tiftFloat: case tiftIFD: return 4;
    case tiftRational: case tiftSRational: case tiftDouble: case tiftLong8: case tiftSLong8: case tiftIFD8: return 8;
    default: return 0;
    }
}

// --- reading --------------------------------------------------------------------------

void TIETiffDirectory::Clear()
{
    // Spans handed out earlier end here, as the cached values go with the entries. The byte order
    // is not reset, since both forms of Read set it straight after this call.
    fBlock = {};
    fStream = nullptr;
    fBase = 0;
    fSize = 0;
    fValues.clear();
    fLoaded.clear();
    fLoadedBytes = 0;
    fEntries.clear();
    fNext = 0;
    fOffset = 0;
    fBigTiff = false;
}

// Parses the entry table (Table: the entries and the next-directory field,
// as many bytes of them as there are; TableAt: where the table starts in the
// block). Entries that reach past the block, or have a type TIFF does not
// define, are dropped.
bool TIETiffDirectory::ReadEntries(std::span<const std::uint8_t> Table, std::uint64_t TableAt, std::uint64_t Count)
{
    // Both entry forms end in the value field: 12 bytes with the last 4 for the value, or 20 with
    // the last 8. A value that fits in that field is stored there in place of an offset.
    const std::size_t entrySize = fBigTiff ? 20 : 12;
    const std::size_t inlineBytes = fBigTiff ? 8 : 4;
    const std::uint64_t size = fStream ? fSize : fBlock.size();
    TIEByteReader r(Table, fBigEndian);
    // Only as many entries as the block can hold are looked at: a count of
    // 2^64 must not drive the loop.
    const std::uint64_t fit = Table.size() / entrySize;
    const std::uint64_t count = std::min(Count, fit);
    fEntries.reserve(std::size_t(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = r.position();
        TIETiffEntry e;
        e.Tag = r.u16();
        e.Type = r.u16();
        e.Count = fBigTiff ? r.u64() : r.u32();
        const int typeSize = IETiffTypeSize(e.Type);
        std::uint64_t bytes = 0;
        // The overflow check matters for the inline test below: 2^62 values of 8 bytes would wrap
        // to 0 bytes and pass for a tiny inline value. With the check the entry counts as unsized
        // and is dropped.
        const bool sized = typeSize > 0 && !__builtin_mul_overflow(e.Count, std::uint64_t(typeSize), &bytes);
        if (sized && bytes <= inlineBytes) {
            // The position is kept relative to the block, not the table, so inline and distant
            // values are read alike. For a classic directory at offset 8 the table starts at 10,
            // and the first entry's inline value lies at 10 + 0 + 8 = 18.
            e.ValuePos = TableAt + at + (entrySize - inlineBytes);
            e.Inline = true;
            r.skip(inlineBytes);
        } else {
            e.ValuePos = fBigTiff ? r.u64() : r.u32();
        }
        if (!r.ok())
            break;
        e.ValueBytes = bytes;
        // Testing the position first keeps the subtraction from wrapping, and subtracting instead
        // of adding keeps a huge offset plus length from wrapping. Bytes relies on this check and
        // takes its subspan without another.
        if (sized && e.ValuePos <= size && bytes <= size - e.ValuePos) {
            fEntries.push_back(e);
            // fValues and fLoaded get a slot just when fEntries gets an entry, so one index serves
            // all three. A value outside its entry gets an empty slot marked as not loaded.
            if (fStream) {
                // Inline values are in the table already read.
                std::vector<std::uint8_t> v;
                if (e.Inline) {
                    const auto* p = Table.data() + at + (entrySize - inlineBytes);
                    v.assign(p, p + bytes);
                }
                fValues.push_back(std::move(v));
                fLoaded.push_back(e.Inline);
            }
        }
        r.seek(at + entrySize);
    }
    // The next-directory field follows the last declared entry, so it can be found only when the
    // table had room for all of them. With a table cut short the bytes here are no such field, and
    // fNext stays 0.
    if (Count <= fit) {
        const std::uint64_t next = fBigTiff ? r.u64() : r.u32();
        fNext = r.ok() ? next : 0;
    }
    return true;
}

// The block is not copied, so its bytes must outlive the directory's use. After a false result
// there are no entries and the getters find nothing.
bool TIETiffDirectory::Read(std::span<const std::uint8_t> Block, bool BigEndian, std::uint64_t Offset, bool BigTiff)
{
    Clear();
    fBlock = Block;
    fBigEndian = BigEndian;
    fBigTiff = BigTiff;
    fOffset = Offset;
    if (Offset >= Block.size())
        return false;
    TIEByteReader r(Block, BigEndian);
    r.seek(std::size_t(Offset));
    const std::uint64_t n = BigTiff ? r.u64() : r.u16();
    if (!r.ok())
        return false;
    const std::size_t at = r.position();
    // The table is passed as everything up to the block's end; the count read above is what limits
    // the entries.
    return ReadEntries(Block.subspan(at), at, n);
}

bool TIETiffDirectory::Read(TStream& Stream, std::int64_t Base, std::uint64_t Size, bool BigEndian,
                            std::uint64_t Offset, bool BigTiff)
{
    Clear();
    fStream = &Stream;
    fBase = Base;
    fSize = Size;
    fBigEndian = BigEndian;
    fBigTiff = BigTiff;
    fOffset = Offset;
    // This also keeps the subtractions of Offset from Size below from wrapping.
    if (Offset >= Size || Base < 0)
        return false;
    const std::size_t countBytes = BigTiff ? 8 : 2;
    std::uint8_t head[8] = {};
    // The room for the count is tested before anything is read. It also guarantees that tableAt is
    // at most Size, which the computation of left needs.
    if (Stream.Seek(Base + std::int64_t(Offset), soBeginning) != Base + std::int64_t(Offset) ||
        Size - Offset < countBytes || !Stream.ReadBuffer(head, std::int64_t(countBytes)))
        return false;
    TIEByteReader hr(std::span(head, countBytes), BigEndian);
    const std::uint64_t n = BigTiff ? hr.u64() : hr.u16();
    // The table, and the next-directory field after it, as far as the
    // stream holds them.
    const std::uint64_t entrySize = BigTiff ? 20 : 12;
    const std::uint64_t tableAt = Offset + countBytes;
    const std::uint64_t left = Size - tableAt;
    std::uint64_t want = 0;
    // A count of 3 in a classic file asks for 3 * 12 + 4 = 40 bytes. A count that overflows or
    // asks for more than remains is cut to what remains, so the allocation is bounded by Size and
    // not by a number from the file.
    if (__builtin_mul_overflow(n, entrySize, &want) || __builtin_add_overflow(want, BigTiff ? 8 : 4, &want) ||
        want > left)
        want = left;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(want));
    const std::int64_t got = Stream.Read(table.data(), std::int64_t(want));
    // A short read shrinks the table to the bytes that came, and a negative result to none.
    // ReadEntries then keeps only the entries that are whole in it.
    table.resize(std::size_t(std::max<std::int64_t>(got, 0)));
    return ReadEntries(table, tableAt, n);
}

// Over a stream this const method changes the cache and moves the stream's position, so a caller
// that is reading the same stream must seek again afterwards. The returned span stays good because
// fValues is not resized after the directory is read.
std::span<const std::uint8_t> TIETiffDirectory::Bytes(std::size_t Index) const
{
    const TIETiffEntry& e = fEntries[Index];
    if (!fStream)
        return fBlock.subspan(std::size_t(e.ValuePos), std::size_t(e.ValueBytes));
    if (!fLoaded[Index]) {
        // Marked before the attempt, so a value that was refused or failed to read is not tried
        // again: later calls return its empty slot.
        fLoaded[Index] = true;
        // What is kept never passes the stream's own size by much: entries
        // that all point at the same large block read it once each at most
        // until then.
        constexpr std::uint64_t Slack = 1 << 20;
        // The minimum keeps the remaining allowance from going below zero. With a stream of 1 MiB
        // the allowance is 2 MiB: two entries of 900 KiB are loaded, and a third is refused
        // because only 248 KiB are left.
        if (e.ValueBytes > fSize + Slack - std::min(fLoadedBytes, fSize + Slack))
            return {};
        std::vector<std::uint8_t> v(std::size_t(e.ValueBytes));
        const std::int64_t at = fBase + std::int64_t(e.ValuePos);
        if (fStream->Seek(at, soBeginning) != at || !fStream->ReadBuffer(v.data(), std::int64_t(v.size())))
            return {};
        fLoadedBytes += e.ValueBytes;
        fValues[Index] = std::move(v);
    }
    return fValues[Index];
}

// A linear search that does not depend on the file's entries being sorted; of repeated tags the
// first wins. The pointer leads into fEntries, which lets callers get the index for Bytes by
// subtraction, and it ends with the next Read or Clear.
const TIETiffEntry* TIETiffDirectory::Find(std::uint16_t Tag) const
{
    for (const TIETiffEntry& e : fEntries)
        if (e.Tag == Tag)
            return &e;
    return nullptr;
}

std::uint64_t TIETiffDirectory::Count(std::uint16_t Tag) const
{
    const TIETiffEntry* e = Find(Tag);
    return e ? e->Count : 0;
}

std::span<const std::uint8_t> TIETiffDirectory::Raw(std::uint16_t Tag) const
{
    const TIETiffEntry* e = Find(Tag);
    if (!e)
        return {};
    return Bytes(std::size_t(e - fEntries.data()));
}

std::optional<std::int64_t> TIETiffDirectory::IntegerAt(const TIETiffEntry& e, std::span<const std::uint8_t> v,
                                                        std::uint64_t Index) const
{
    const int size = IETiffTypeSize(e.Type);
    // The second test is against the bytes really at hand: after a failed stream read the span is
    // empty while the entry's count is not. The division is sound because entries of size 0 were
    // never kept.
    if (Index >= e.Count || Index >= v.size() / std::uint64_t(size))
        return std::nullopt;
    TIEByteReader r(v, fBigEndian);
    r.seek(std::size_t(Index * std::uint64_t(size)));
    std::int64_t x = 0;
    switch (e.Type) {
    case tiftByte: case tiftUndefined: x = r.u8(); break;
    // The cast to a signed byte extends the sign, so 0xFF reads as -1 and not 255.
    case tiftSByte: x = std::int8_t(r.u8()); break;
    case tiftShort: x = r.u16(); break;
    case tiftSShort: x = r.s16(); break;
    case tiftLong: case tiftIFD: x = r.u32(); break;
    case tiftSLong: x = r.s32(); break;
    case tiftLong8: case tiftIFD8: case tiftSLong8: x = std::int64_t(r.u64()); break;
    default: return std::nullopt;
    }
    if (!r.ok())
        return std::nullopt;
    return x;
}

std::optional<std::int64_t> TIETiffDirectory::Integer(std::uint16_t Tag, std::uint64_t Index) const
{
    const TIETiffEntry* e = Find(Tag);
    // A bad index is turned away before Bytes, so it causes no stream read.
    if (!e || Index >= e->Count)
        return std::nullopt;
    return IntegerAt(*e, Bytes(std::size_t(e - fEntries.data())), Index);
}

std::vector<std::uint64_t> TIETiffDirectory::Integers(std::uint16_t Tag, std::uint64_t MaxCount) const
{
    std::vector<std::uint64_t> out;
    const TIETiffEntry* e = Find(Tag);
    if (!e)
        return out;
    const int size = IETiffTypeSize(e->Type);
    const auto v = Bytes(std::size_t(e - fEntries.data()));
    // Taking the smallest of the three also bounds the reservation by data that is present,
    // whatever MaxCount is.
    const std::uint64_t n = std::min<std::uint64_t>(std::min(e->Count, MaxCount), v.size() / std::uint64_t(size));
    out.reserve(std::size_t(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto x = IntegerAt(*e, v, i);
        // For a type that is not an integer this happens at the first value, which is how such
        // tags give an empty list.
        if (!x)
            return {};
        const bool isSigned = e->Type == tiftSByte || e->Type == tiftSShort || e->Type == tiftSLong;
        out.push_back(isSigned && *x < 0 ? 0 : std::uint64_t(*x));
    }
    return out;
}

std::optional<double> TIETiffDirectory::Number(std::uint16_t Tag, std::uint64_t Index) const
{
    const TIETiffEntry* e = Find(Tag);
    if (!e || Index >= e->Count)
        return std::nullopt;
    const auto bytes = Bytes(std::size_t(e - fEntries.data()));
    if (auto i = IntegerAt(*e, bytes, Index))
        return double(*i);
    const int size = IETiffTypeSize(e->Type);
    // Nothing from IntegerAt can mean a type it does not handle or a value that is not there, so
    // the range is tested again before the other types are decoded.
    if (Index >= bytes.size() / std::uint64_t(size))
        return std::nullopt;
    TIEByteReader r(bytes, fBigEndian);
    r.seek(std::size_t(Index * std::uint64_t(size)));
    double v = 0;
    switch (e->Type) {
    case tiftRational: {
        // The two reads are in separate declarators and so happen in this order, numerator first.
        // Bytes for 5 and 2 give 2.5.
        const std::uint32_t num = r.u32(), den = r.u32();
        if (den == 0)
            return std::nullopt;
        v = double(num) / double(den);
        break;
    }
    case tiftSRational: {
        const std::int32_t num = r.s32(), den = r.s32();
        if (den == 0)
            return std::nullopt;
        v = double(num) / double(den);
        break;
    }
    case tiftFloat: {
        // The bits are read as an integer first so that the reader applies the file's byte order,
        // then copied into the float unchanged.
        const std::uint32_t bits = r.u32();
        float f;
        static_assert(sizeof f == sizeof bits);
        std::memcpy(&f, &bits, sizeof f);
        v = f;
        break;
    }
    case tiftDouble: {
        const std::uint64_t bits = r.u64();
        std::memcpy(&v, &bits, sizeof v);
        break;
    }
    default:
        return std::nullopt;
    }
    // Stored infinities and NaNs count as no value, so callers can compute with the result without
    // testing for them.
    if (!r.ok() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::optional<std::string> TIETiffDirectory::Text(std::uint16_t Tag) const
{
    const TIETiffEntry* e = Find(Tag);
    if (!e || (e->Type != tiftAscii && e->Type != tiftByte && e->Type != tiftUndefined))
        return std::nullopt;
    const auto raw = Raw(Tag);
    // Without a NUL the whole value is taken. When the bytes could not be read the result is an
    // empty string, which differs from the nothing given for an absent tag or another type.
    const auto end = std::find(raw.begin(), raw.end(), std::uint8_t(0));
    return std::string(raw.begin(), end);
}

// --- writing --------------------------------------------------------------------------

namespace {

// The best rational approximation of v >= 0 by continued fractions, with
// numerator and denominator within 32 bits: 1/60 stays 1/60, 300 is 300/1.
void ToRational(double v, std::uint32_t& num, std::uint32_t& den, std::uint32_t limit)
{
    // Written as a negated comparison so that NaN lands here too. Zero, negative numbers, NaN and
    // infinity all become 0/1.
    if (!(v > 0) || !std::isfinite(v)) {
        num = 0;
        den = 1;
        return;
    }
    if (v >= double(limit)) {
        num = limit;
        den = 1;
        return;
    }
    // Convergents h/k of the continued fraction of v.
    double h0 = 0, h1 = 1, k0 = 1, k1 = 0, x = v;
    // Each step takes the whole part of x and goes on with the reciprocal of the rest. For 2.5 the
    // first step gives 2/1, the rest 0.5 makes x = 2, and the second gives (2*2+1)/(2*1+0) = 5/2,
    // which is exact. The rounds are limited because rounding can keep the rest from reaching
    // zero.
    for (int i = 0; i < 40; ++i) {
        const double a = std::floor(x);
        const double h2 = a * h1 + h0, k2 = a * k1 + k0;
        // The step is tested before it is taken, so the last fraction that fits the limit is the
        // one kept.
        if (h2 > limit || k2 > limit)
            break;
        h0 = h1, h1 = h2, k0 = k1, k1 = k2;
        if (std::fabs(h1 / k1 - v) <= v * 1e-9)
            break;
        const double frac = x - a;
        if (frac < 1e-12)
            break;
        x = 1 / frac;
    }
    if (k1 == 0) {
        num = 0;
        den = 1;
        return;
    }
    num = std::uint32_t(h1);
    den = std::uint32_t(k1);
}

void PutLE(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(v >> (8 * i)));
}

} // namespace

void TIETiffDirectoryWriter::Put(TEntry Entry)
{
    // A tag given twice keeps its last value.
    std::erase_if(fEntries, [&](const TEntry& e) { return e.Tag == Entry.Tag; });
    fEntries.push_back(std::move(Entry));
}

bool TIETiffDirectoryWriter::Has(std::uint16_t Tag) const
{
    return std::any_of(fEntries.begin(), fEntries.end(), [&](const TEntry& e) { return e.Tag == Tag; });
}

// The count written is the number of bytes, so Type has to be one whose values take one byte.
void TIETiffDirectoryWriter::AddBytes(std::uint16_t Tag, std::uint16_t Type, std::span<const std::uint8_t> Bytes)
{
    Put({Tag, Type, std::uint32_t(Bytes.size()), std::vector<std::uint8_t>(Bytes.begin(), Bytes.end())});
}

// The NUL counts towards the length, as TIFF requires: "abc" has count 4 and still fits in its
// entry, and an empty text is a single zero byte.
void TIETiffDirectoryWriter::AddAscii(std::uint16_t Tag, const std::string& Text)
{
    std::vector<std::uint8_t> v(Text.begin(), Text.end());
    v.push_back(0);
    Put({Tag, tiftAscii, std::uint32_t(v.size()), std::move(v)});
}

void TIETiffDirectoryWriter::AddShorts(std::uint16_t Tag, std::span<const std::uint16_t> Values)
{
    TEntry e{Tag, tiftShort, std::uint32_t(Values.size()), {}};
    for (std::uint16_t v : Values)
        PutLE(e.Value, v, 2);
    Put(std::move(e));
}

void TIETiffDirectoryWriter::AddLongs(std::uint16_t Tag, std::span<const std::uint32_t> Values)
{
    TEntry e{Tag, tiftLong, std::uint32_t(Values.size()), {}};
    for (std::uint32_t v : Values)
        PutLE(e.Value, v, 4);
    Put(std::move(e));
}

void TIETiffDirectoryWriter::AddRationals(std::uint16_t Tag, std::span<const double> Values)
{
    TEntry e{Tag, tiftRational, std::uint32_t(Values.size()), {}};
    for (double v : Values) {
        std::uint32_t num, den;
        ToRational(v, num, den, std::numeric_limits<std::uint32_t>::max());
        PutLE(e.Value, num, 4);
        PutLE(e.Value, den, 4);
    }
    Put(std::move(e));
}

void TIETiffDirectoryWriter::AddSRationals(std::uint16_t Tag, std::span<const double> Values)
{
    TEntry e{Tag, tiftSRational, std::uint32_t(Values.size()), {}};
    for (double v : Values) {
        std::uint32_t num, den;
        // The size is approximated without its sign, within 2^31 - 1, so that both parts fit a
        // signed LONG and the negation below cannot overflow. The sign goes to the numerator: -2.5
        // is stored as -5/2.
        ToRational(std::fabs(v), num, den, std::uint32_t(std::numeric_limits<std::int32_t>::max()));
        const std::int32_t snum = v < 0 ? -std::int32_t(num) : std::int32_t(num);
        PutLE(e.Value, std::uint32_t(snum), 4);
        PutLE(e.Value, den, 4);
    }
    Put(std::move(e));
}

void TIETiffDirectoryWriter::AddSubDirectory(std::uint16_t Tag, const TIETiffDirectoryWriter& Sub)
{
    // The four zero bytes stand in for an offset that WriteAt fills in when Sub has been placed.
    // Only the pointer is kept, so entries added to Sub later are still written. A directory must
    // not lead back to itself, as WriteAt and Bytes recurse through these pointers.
    TEntry e{Tag, tiftLong, 1, {0, 0, 0, 0}};
    e.Sub = &Sub;
    Put(std::move(e));
}

// The order is entry count, entries, next offset, then this directory's longer values, then its
// sub-directories. After the 8-byte header a directory with one 6-byte value has its count at 8,
// its entry at 10, the next offset at 22 and the value at 26. Offsets are cut to 32 bits here, so
// a caller placing data far into a file must check with Bytes beforehand.
std::uint32_t TIETiffDirectoryWriter::WriteAt(std::vector<std::uint8_t>& Out, std::uint64_t Base) const
{
    // Offsets are Base + the position in Out; words start at even offsets.
    auto align = [&] {
        if ((Base + Out.size()) & 1)
            Out.push_back(0);
    };
    align();
    const std::size_t at = Out.size();
    std::vector<const TEntry*> sorted;
    for (const TEntry& e : fEntries)
        sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(), [](const TEntry* a, const TEntry* b) { return a->Tag < b->Tag; });

    PutLE(Out, sorted.size(), 2);
    const std::size_t entries = Out.size();
    Out.resize(entries + 12 * sorted.size() + 4, 0); // the entries, then the next offset
    IEPutLE32(Out.data() + entries + 12 * sorted.size(), fNext);
    std::vector<std::pair<std::size_t, const TIETiffDirectoryWriter*>> subs;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const TEntry& e = *sorted[i];
        // This pointer holds only until Out grows, so the branch that appends a value computes the
        // address again from the index.
        std::uint8_t* p = Out.data() + entries + 12 * i;
        IEPutLE16(p, e.Tag);
        IEPutLE16(p + 2, e.Type);
        IEPutLE32(p + 4, e.Count);
        if (e.Sub) {
            // The field is remembered as a position, not a pointer, because Out is reallocated
            // before the offset is known.
            subs.emplace_back(entries + 12 * i + 8, e.Sub);
        } else if (e.Value.size() <= 4) {
            // Short values sit at the front of the field, and the bytes after them remain zero
            // from the resize.
            std::copy(e.Value.begin(), e.Value.end(), p + 8);
        } else {
            align();
            IEPutLE32(Out.data() + entries + 12 * i + 8, std::uint32_t(Base + Out.size()));
            Out.insert(Out.end(), e.Value.begin(), e.Value.end());
        }
    }
    for (const auto& [field, sub] : subs) {
        const std::uint32_t off = sub->WriteAt(Out, Base);
        IEPutLE32(Out.data() + field, off);
    }
    return std::uint32_t(Base + at);
}

std::vector<std::uint8_t> TIETiffDirectoryWriter::LayOut() const
{
    // The header's last four bytes point at offset 8, where the directory lands because 8 is even
    // and no padding is added.
    std::vector<std::uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    WriteAt(out, 0);
    return out;
}

std::vector<std::uint8_t> TIETiffDirectoryWriter::LayOutAt(std::uint64_t Base, std::uint32_t& DirectoryOffset) const
{
    std::vector<std::uint8_t> out;
    // With an odd Base the first byte returned is padding, and DirectoryOffset is then Base + 1.
    DirectoryOffset = WriteAt(out, Base);
    return out;
}

std::uint64_t TIETiffDirectoryWriter::Bytes() const
{
    // The entry count, the entries, the next offset, and each value that does
    // not fit in its entry with a byte to align it.
    std::uint64_t n = 2 + 12 * std::uint64_t(fEntries.size()) + 4 + 1;
    // Each padding byte is counted whether needed or not, which makes this an upper limit. One
    // 6-byte value gives 2 + 12 + 4 + 1 + 7 = 26, while at an even Base 24 are written.
    for (const TEntry& e : fEntries)
        n += e.Sub ? e.Sub->Bytes() : e.Value.size() > 4 ? e.Value.size() + 1 : 0;
    return n;
}

// --- text ------------------------------------------------------------------------------

std::string IEUtf16LEToUtf8(std::span<const std::uint8_t> Bytes)
{
    std::string out;
    const std::size_t n = Bytes.size() / 2;
    auto unit = [&](std::size_t i) { return std::uint32_t(Bytes[2 * i] | Bytes[2 * i + 1] << 8); };
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t c = unit(i);
        if (c == 0)
            break;
        // A high surrogate counts only with a low one right after it: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = U+1F600. Otherwise only the one unit is replaced and the next is
        // decoded on its own.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::vector<std::uint8_t> IEUtf8ToUtf16LE(const std::string& Text)
{
    std::vector<std::uint8_t> out;
    auto put = [&](std::uint32_t u) {
        out.push_back(std::uint8_t(u));
        out.push_back(std::uint8_t(u >> 8));
    };
    const auto* s = reinterpret_cast<const unsigned char*>(Text.data());
    const std::size_t n = Text.size();
    for (std::size_t i = 0; i < n;) {
        std::uint32_t c = s[i];
        // The top bits of the lead byte tell how many bytes follow; -1 marks a continuation byte
        // without a lead, or a byte that cannot start a sequence.
        int more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (more < 0) {
            put(0xFFFD);
            ++i;
            continue;
        }
        if (more > 0) {
            // Leaves the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 following bytes. For E2
            // 82 AC that is 2, then 0x82, then 0x20AC.
            c &= 0x3Fu >> more;
            bool ok = true;
            for (int k = 1; k <= more; ++k) {
                if (i + std::size_t(k) >= n || (s[i + std::size_t(k)] & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                c = c << 6 | (s[i + std::size_t(k)] & 0x3F);
            }
            if (!ok) {
                put(0xFFFD);
                // Only the lead byte is skipped, so the byte that broke the sequence is read
                // afresh: C3 28 gives U+FFFD and then "(".
                ++i;
                continue;
            }
        }
        i += std::size_t(more) + 1;
        if (c >= 0x10000) {
            // Code points past 16 bits are split into a surrogate pair, ten bits each: 1F600
            // leaves F600, which gives D83D and DE00.
            c -= 0x10000;
            put(0xD800 + (c >> 10));
            put(0xDC00 + (c & 0x3FF));
        } else {
            put(c);
        }
    }
    put(0); // the tags end in a NUL character
    return out;
}
