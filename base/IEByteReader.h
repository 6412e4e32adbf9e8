// Reading and writing the fixed-size numbers of file headers.
//
// TIEByteReader reads from a span of bytes it never leaves: a read past the
// end answers 0 and clears ok(), and ok() stays false from then on, so a
// header is parsed field by field and checked once at the end. Nothing read
// after ok() went false may drive an allocation, an index or a loop bound.
//
// The plain reads (u16, u32, ...) use the reader's byte order, little-endian
// unless told otherwise (TIFF "MM" files); the le/be forms ignore it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class TIEByteReader {
public:
    explicit TIEByteReader(std::span<const std::uint8_t> Bytes, bool BigEndian = false)
        : fBytes(Bytes), fBigEndian(BigEndian)
    {
    }

    // False once any read, skip or seek went past the end.
    bool ok() const { return fOk; }
    std::size_t position() const { return fPos; }
    std::size_t size() const { return fBytes.size(); }
    std::size_t remaining() const { return fBytes.size() - fPos; }
    bool bigEndian() const { return fBigEndian; }
    void setBigEndian(bool v) { fBigEndian = v; }

    // A reader over the same bytes at Pos, in the same byte order: for fields
    // at fixed offsets. Past the end it starts out failed.
    TIEByteReader at(std::size_t Pos) const
    {
        TIEByteReader r(fBytes, fBigEndian);
        r.seek(Pos);
        return r;
    }

    void seek(std::size_t Pos)
    {
        if (Pos > fBytes.size())
            fail();
        else
            fPos = Pos;
    }
    void skip(std::size_t Count)
    {
        if (Count > remaining())
            fail();
        else
            fPos += Count;
    }
    // The next Count bytes, or an empty span (and a failure) when fewer are left.
    std::span<const std::uint8_t> bytes(std::size_t Count)
    {
        if (!fOk || Count > remaining()) {
            fail();
            return {};
        }
        const auto r = fBytes.subspan(fPos, Count);
        fPos += Count;
        return r;
    }

    std::uint8_t u8() { return std::uint8_t(read(1, false)); }
    std::uint16_t u16() { return std::uint16_t(read(2, fBigEndian)); }
    std::uint32_t u32() { return std::uint32_t(read(4, fBigEndian)); }
    std::uint64_t u64() { return read(8, fBigEndian); }
    std::int16_t s16() { return std::int16_t(u16()); }
    std::int32_t s32() { return std::int32_t(u32()); }

    std::uint16_t u16le() { return std::uint16_t(read(2, false)); }
    std::uint32_t u32le() { return std::uint32_t(read(4, false)); }
    std::uint64_t u64le() { return read(8, false); }
    std::int16_t s16le() { return std::int16_t(u16le()); }
    std::int32_t s32le() { return std::int32_t(u32le()); }
    std::uint16_t u16be() { return std::uint16_t(read(2, true)); }
    std::uint32_t u32be() { return std::uint32_t(read(4, true)); }
    std::uint64_t u64be() { return read(8, true); }
    std::int32_t s32be() { return std::int32_t(u32be()); }

private:
    void fail()
    {
        fOk = false;
        fPos = fBytes.size();
    }
    std::uint64_t read(std::size_t Count, bool BigEndian)
    {
        if (!fOk || Count > remaining()) {
            fail();
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < Count; ++i) {
            const std::uint64_t b = fBytes[fPos + i];
            v |= BigEndian ? b << (8 * (Count - 1 - i)) : b << (8 * i);
        }
        fPos += Count;
        return v;
    }

    std::span<const std::uint8_t> fBytes;
    std::size_t fPos = 0;
    bool fBigEndian = false;
    bool fOk = true;
};

// Stores numbers at a fixed place of a header being built.
inline void IEPutLE16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void IEPutLE32(std::uint8_t* p, std::uint32_t v)
{
    IEPutLE16(p, v);
    IEPutLE16(p + 2, v >> 16);
}
inline void IEPutBE16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
inline void IEPutBE32(std::uint8_t* p, std::uint32_t v)
{
    IEPutBE16(p, v >> 16);
    IEPutBE16(p + 2, v);
}

// Appends numbers to a header being built.
class TIEByteWriter {
public:
    explicit TIEByteWriter(std::vector<std::uint8_t>& Out) : fOut(Out) {}
    void u8(std::uint32_t v) { fOut.push_back(std::uint8_t(v)); }
    void u16le(std::uint32_t v) { put(2, v, false); }
    void u32le(std::uint32_t v) { put(4, v, false); }
    void u16be(std::uint32_t v) { put(2, v, true); }
    void u32be(std::uint32_t v) { put(4, v, true); }
    void bytes(std::span<const std::uint8_t> b) { fOut.insert(fOut.end(), b.begin(), b.end()); }
    void zeros(std::size_t Count) { fOut.insert(fOut.end(), Count, 0); }

private:
    void put(int Count, std::uint32_t v, bool BigEndian)
    {
        for (int i = 0; i < Count; ++i)
            fOut.push_back(std::uint8_t(v >> (8 * (BigEndian ? Count - 1 - i : i))));
    }
    std::vector<std::uint8_t>& fOut;
};
