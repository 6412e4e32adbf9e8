/*
 * Splits IPTC bytes into data sets and joins them again, and finds or replaces one resource in a
 * Photoshop payload. The two halves do not call each other; a caller can parse the data of a found
 * resource and put rebuilt bytes back by replacing it. All numbers are big-endian. Reading stops
 * at the first damaged entry and keeps the whole ones before it, so rewriting a damaged payload
 * drops its tail.
 */
#include "codecs/metadata/IEIptc.h"

#include <algorithm>
#include <cstring>

#include "base/IEByteReader.h"

std::vector<TIEIPTCItem> IEParseIptcRecords(std::span<const std::uint8_t> Bytes)
{
    std::vector<TIEIPTCItem> items;
    TIEByteReader r(Bytes, true);
    // Five bytes are the smallest data set: marker, record, number and a two-byte length.
    while (r.remaining() >= 5) {
        if (r.u8() != 0x1C)
            break; // not a data set: the rest is padding or damage
        TIEIPTCItem item;
        item.Record = r.u8();
        item.DataSet = r.u8();
        std::uint32_t len = r.u16();
        if (len & 0x8000) {
            // Extended length: the low bits count the bytes of the length.
            const std::uint32_t n = len & 0x7FFF;
            // More than four length bytes would not fit the 32-bit len. With n = 4, the bytes 00
            // 01 00 00 give 65536.
            if (n == 0 || n > 4)
                break;
            len = 0;
            for (std::uint32_t i = 0; i < n; ++i)
                len = len << 8 | r.u8();
        }
        const auto data = r.bytes(len);
        // Checked before the item is stored, so a data set cut short is dropped.
        if (!r.ok())
            break;
        item.Data.assign(data.begin(), data.end());
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<std::uint8_t> IEBuildIptcRecords(const std::vector<TIEIPTCItem>& Items)
{
    std::vector<std::uint8_t> out;
    TIEByteWriter w(out);
    for (const TIEIPTCItem& it : Items) {
        w.u8(0x1C);
        w.u8(std::uint32_t(it.Record) & 0xFF);
        w.u8(std::uint32_t(it.DataSet) & 0xFF);
        // From 32768 on, the top bit of a plain length would read as the extended mark, so 0x8004
        // announces a four-byte length instead.
        if (it.Data.size() <= 0x7FFF) {
            w.u16be(std::uint32_t(it.Data.size()));
        } else {
            w.u16be(0x8004);
            w.u32be(std::uint32_t(it.Data.size()));
        }
        w.bytes(it.Data);
    }
    return out;
}

namespace {

constexpr std::size_t SignatureSize = sizeof IEPhotoshopSignature; // with the NUL

// Name and Data are views into the payload, which must outlive them.
struct TResource {
    std::uint16_t Id = 0;
    std::span<const std::uint8_t> Name; // the Pascal string with its padding
    std::span<const std::uint8_t> Data;
};

// The resources of a payload, as far as they are whole.
std::vector<TResource> Resources(std::span<const std::uint8_t> Payload)
{
    std::vector<TResource> out;
    if (!IEIsPhotoshopPayload(Payload))
        return out;
    TIEByteReader r(Payload.subspan(SignatureSize), true);
    // Signature 4, identifier 2, shortest name 2 and size 4 make 12.
    while (r.remaining() >= 12) {
        const auto sig = r.bytes(4);
        if (std::memcmp(sig.data(), "8BIM", 4) != 0)
            break;
        TResource res;
        res.Id = r.u16();
        const std::size_t nameAt = r.position();
        // An empty name takes 1 padding byte, 2 in all; a name of 3 needs none, 4 in all.
        const std::uint8_t nameLen = r.u8();
        // The name and its length byte take an even number of bytes.
        r.skip(nameLen + ((nameLen + 1) & 1));
        if (!r.ok())
            break;
        res.Name = Payload.subspan(SignatureSize + nameAt, r.position() - nameAt);
        const std::uint32_t size = r.u32();
        res.Data = r.bytes(size);
        if (!r.ok())
            break;
        // The size leaves out the padding byte, which may be missing after the last resource.
        if (size & 1)
            r.skip(std::min<std::size_t>(1, r.remaining()));
        out.push_back(res);
    }
    return out;
}

// Name must be empty or already hold its length byte and padding, as Resources returns it.
void PutResource(std::vector<std::uint8_t>& out, std::uint16_t Id, std::span<const std::uint8_t> Name,
                 std::span<const std::uint8_t> Data)
{
    TIEByteWriter w(out);
    w.bytes(std::span(reinterpret_cast<const std::uint8_t*>("8BIM"), 4));
    w.u16be(Id);
    if (Name.empty())
        w.zeros(2);
    else
        w.bytes(Name);
    w.u32be(std::uint32_t(Data.size()));
    w.bytes(Data);
    if (Data.size() & 1)
        w.u8(0);
}

} // namespace

bool IEIsPhotoshopPayload(std::span<const std::uint8_t> Payload)
{
    return Payload.size() >= SignatureSize && std::memcmp(Payload.data(), IEPhotoshopSignature, SignatureSize) == 0;
}

// Returns the first match as a view into Payload. A resource without data gives an empty span, not
// nullopt.
std::optional<std::span<const std::uint8_t>> IEFindPhotoshopResource(std::span<const std::uint8_t> Payload,
                                                                    std::uint16_t Id)
{
    for (const TResource& r : Resources(Payload))
        if (r.Id == Id)
            return r.Data;
    return std::nullopt;
}

// Empty Data removes the resource. Otherwise the first match is replaced in place under its old
// name, further matches are dropped, and without a match the resource goes at the end.
std::vector<std::uint8_t> IEReplacePhotoshopResource(std::span<const std::uint8_t> Old, std::uint16_t Id,
                                                     std::span<const std::uint8_t> Data)
{
    std::vector<std::uint8_t> out(IEPhotoshopSignature, IEPhotoshopSignature + SignatureSize);
    bool placed = false;
    for (const TResource& r : Resources(Old)) {
        if (r.Id != Id) {
            PutResource(out, r.Id, r.Name, r.Data);
        } else if (!placed && !Data.empty()) {
            PutResource(out, Id, r.Name, Data);
            placed = true;
        }
    }
    if (!placed && !Data.empty())
        PutResource(out, Id, {}, Data);
    return out;
}
