// The TIFF directory parser on its own: the header, the walk along the
// chain of directories, each directory read from the bytes in memory and
// from a stream over them, and the page's tags as the decoder takes them.
// Checks that the walk visits each directory once and stays inside the
// bytes, that both ways of reading a directory give the same entries and
// values, that every value lies inside the bytes, and that a page that
// passes its checks has no more strips or tiles than its layout calls for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include "codecs/metadata/IETiffDirectory.h"
#include "codecs/tiff/TiffStructure.h"
#include "imaging/IEGlobalSettings.h"

namespace {

void Same(const TIETiffDirectory& a, const TIETiffDirectory& b, std::span<const std::uint8_t> block)
{
    if (a.Entries().size() != b.Entries().size() || a.NextOffset() != b.NextOffset())
        std::abort();
    for (std::size_t i = 0; i < a.Entries().size(); ++i) {
        const TIETiffEntry& x = a.Entries()[i];
        const TIETiffEntry& y = b.Entries()[i];
        if (x.Tag != y.Tag || x.Type != y.Type || x.Count != y.Count || x.ValuePos != y.ValuePos ||
            x.ValueBytes != y.ValueBytes || x.Inline != y.Inline)
            std::abort();
        if (!x.Inline && (x.ValueBytes > block.size() || x.ValuePos > block.size() - x.ValueBytes))
            std::abort();
        // The first entry of a tag is the one the readers find.
        if (a.Find(x.Tag) != &x)
            continue;
        const auto ra = a.Raw(x.Tag), rb = b.Raw(x.Tag);
        if (!std::equal(ra.begin(), ra.end(), rb.begin(), rb.end()))
            std::abort();
        if (!ra.empty() && !x.Inline && (ra.data() < block.data() || ra.data() + ra.size() > block.data() + block.size()))
            std::abort();
        if (a.Integers(x.Tag, 64) != b.Integers(x.Tag, 64) || a.Text(x.Tag) != b.Text(x.Tag))
            std::abort();
        const auto na = a.Number(x.Tag, x.Count ? x.Count - 1 : 0), nb = b.Number(x.Tag, x.Count ? x.Count - 1 : 0);
        if (na.has_value() != nb.has_value() || (na && !(*na == *nb) && !(*na != *na && *nb != *nb)))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> block(data, size);
    TTiffHeader h;
    if (h.parse(block) != TTiffStatus::Ok || h.validate(size) != TTiffStatus::Ok)
        return 0;
    TIEMemStream stream(data, std::int64_t(size));
    std::set<std::uint64_t> seen;
    int visits = 0;
    const int pages = IETiffWalkChain(stream, 0, size, h, [&](const TTiffChainLink& l, int index) {
        if (index != visits++ || l.Directory >= size || l.Directory < h.Size() || !seen.insert(l.Directory).second ||
            l.LinkField >= size)
            std::abort();
        if (index >= 8)
            return true;
        TIETiffDirectory fromBytes, fromStream;
        const bool a = fromBytes.Read(block, h.BigEndian, l.Directory, h.BigTiff);
        const bool b = fromStream.Read(stream, 0, size, h.BigEndian, l.Directory, h.BigTiff);
        if (a != b)
            std::abort();
        if (!a)
            return true;
        Same(fromBytes, fromStream, block);
        TTiffPage page;
        if (page.parse(fromBytes) == TTiffStatus::Ok &&
            page.validate(IEGlobalSettings().MaxImagePixels) == TTiffStatus::Ok &&
            page.Offsets.size() > page.ChunkCount())
            std::abort();
        return true;
    });
    if (pages != visits)
        std::abort();
    return 0;
}
