/*
 * Locates the start of a JPEG image in a stream, tells marker segments apart by type and leading
 * signature, and turns ICC profiles and XMP text into segments and back. Nothing is kept between
 * calls; the functions share only the signatures and the ICC layout, with the chunk number at byte
 * 12, the count at byte 13 and profile bytes from 14. Splitting writes that layout, and joining
 * and sorting read it once IsIcc has matched the segment.
 */
#include "codecs/jpeg/JpegMarkers.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/TStream.h"
#include "codecs/metadata/IEExif.h"
#include "codecs/metadata/IEIptc.h"

namespace {

// The lengths are given because each signature ends in a NUL that counts; a view made from the
// literal alone would stop before it.
constexpr std::string_view JfifSig("JFIF\0", 5);
constexpr std::string_view XmpSig("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view IccSig("ICC_PROFILE\0", 12);
constexpr std::size_t IccHead = 14; // the signature, the chunk number and the count

bool StartsWith(const TIEMarker& m, std::uint8_t Type, std::string_view Sig)
{
    return m.Type == Type && m.Data.size() >= Sig.size() && std::memcmp(m.Data.data(), Sig.data(), Sig.size()) == 0;
}

// The length test keeps reads of bytes 12 and 13 of a matching segment in bounds.
bool IsIcc(const TIEMarker& m) { return StartsWith(m, JpegAPP2, IccSig) && m.Data.size() >= IccHead; }

} // namespace

std::optional<int> JpegFindStart(TStream& Stream, std::int64_t Available)
{
    // Two bytes more than the search range, so that a start at the last offset, 149, still has its
    // bytes 150 and 151 in the buffer.
    std::uint8_t head[JpegStartSearch + 2] = {};
    const std::int64_t pos = Stream.Position();
    const std::int64_t want = std::clamp<std::int64_t>(Available, 0, std::int64_t(sizeof head));
    std::int64_t got = 0;
    try {
        got = std::max<std::int64_t>(0, Stream.Read(head, want));
    } catch (...) {
        // A read that throws counts as no bytes, so the answer is nothing.
        got = 0;
    }
    Stream.SetPosition(pos);
    for (int i = 0; i < JpegStartSearch && i + 3 <= got; ++i)
        if (head[i] == 0xFF && head[i + 1] == 0xD8 && head[i + 2] == 0xFF)
            return i;
    return std::nullopt;
}

bool JpegIsJfif(const TIEMarker& m) { return StartsWith(m, JpegAPP0, JfifSig); }

bool JpegIsExif(const TIEMarker& m) { return m.Type == JpegAPP1 && IEIsExifPayload(m.Data); }

bool JpegIsXmp(const TIEMarker& m) { return StartsWith(m, JpegAPP1, XmpSig); }

bool JpegIsPhotoshop(const TIEMarker& m) { return m.Type == JpegAPP13 && IEIsPhotoshopPayload(m.Data); }

// The result is a view into m.Data: it lasts only while the segment is alive and unchanged.
std::span<const std::uint8_t> JpegXmpText(const TIEMarker& m)
{
    if (!JpegIsXmp(m))
        return {};
    std::span<const std::uint8_t> text(m.Data);
    text = text.subspan(XmpSig.size());
    // Some writers end the packet with NULs.
    while (!text.empty() && text.back() == 0)
        text = text.first(text.size() - 1);
    return text;
}

TIEMarker JpegXmpMarker(const std::string& Text)
{
    TIEMarker m;
    m.Type = JpegAPP1;
    m.Data.resize(XmpSig.size() + Text.size());
    std::memcpy(m.Data.data(), XmpSig.data(), XmpSig.size());
    if (!Text.empty())
        std::memcpy(m.Data.data() + XmpSig.size(), Text.data(), Text.size());
    return m;
}

std::vector<std::uint8_t> JpegJoinIcc(const std::vector<TIEMarker>& Markers)
{
    int count = -1;
    // One slot per stated chunk, pointing into Markers. Segments 2 of 2 and then 1 of 2 fill slots
    // 1 and 0, so their order in the list does not matter.
    std::vector<const TIEMarker*> chunks;
    for (const TIEMarker& m : Markers) {
        if (!IsIcc(m))
            continue;
        const int seq = m.Data[12], n = m.Data[13];
        if (count < 0) {
            if (n == 0)
                return {};
            count = n;
            chunks.assign(std::size_t(n), nullptr);
        }
        if (n != count)
            return {};
        if (seq < 1 || seq > count)
            continue;
        if (!chunks[std::size_t(seq - 1)])
            chunks[std::size_t(seq - 1)] = &m;
    }
    std::vector<std::uint8_t> profile;
    if (count < 0)
        return profile;
    for (const TIEMarker* m : chunks) {
        if (!m)
            return {};
        profile.insert(profile.end(), m->Data.begin() + IccHead, m->Data.end());
    }
    return profile;
}

std::vector<TIEMarker> JpegSplitIcc(std::span<const std::uint8_t> Profile)
{
    std::vector<TIEMarker> out;
    // Rounds up: 70000 bytes give (70000 + 31999) / 32000 = 3 chunks, of 32000, 32000 and 6000
    // bytes.
    const std::size_t n = (Profile.size() + JpegIccChunk - 1) / JpegIccChunk;
    // A chunk number is one byte: 255 chunks of 32000 bytes is the most.
    if (n == 0 || n > 255)
        return out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto part = Profile.subspan(i * JpegIccChunk, std::min(JpegIccChunk, Profile.size() - i * JpegIccChunk));
        TIEMarker m;
        m.Type = JpegAPP2;
        m.Data.assign(IccSig.begin(), IccSig.end());
        m.Data.push_back(std::uint8_t(i + 1));
        m.Data.push_back(std::uint8_t(n));
        m.Data.insert(m.Data.end(), part.begin(), part.end());
        out.push_back(std::move(m));
    }
    return out;
}

void JpegSortMarkers(std::vector<TIEMarker>& Markers)
{
    std::stable_sort(Markers.begin(), Markers.end(), [](const TIEMarker& a, const TIEMarker& b) {
        if (a.Type != b.Type)
            return a.Type < b.Type;
        if (IsIcc(a) && IsIcc(b))
            return a.Data[12] < b.Data[12];
        return false;
    });
    // With APP1 segments XMP, other, EXIF the swap gives EXIF, other, XMP. An EXIF segment already
    // in front is swapped with itself.
    auto firstApp1 = std::find_if(Markers.begin(), Markers.end(), [](const TIEMarker& m) { return m.Type == JpegAPP1; });
    auto firstExif = std::find_if(Markers.begin(), Markers.end(), JpegIsExif);
    if (firstApp1 != Markers.end() && firstExif != Markers.end())
        std::iter_swap(firstApp1, firstExif);
}
