// The TIFF fax decoder (modified Huffman, T.4 1D and 2D, T.6) on its own.
// The first bytes pick the options: bits 0-1 of byte 0 the coding (3 is
// T.6 as 2 is), bit 2 fill order 2, bit 3 the T.4 2D bit, bits 4-7 the
// rows (16 to 256); bytes 1-2 the width (1 to 4096). The rest is the strip.
// Checks that rows come out whole, that white-is-one rows are the exact
// inverse of the other sense (the row's pixels, not its padding), that
// after a failure the decoders that cannot resynchronise give white rows
// only, and that a second start gives the same rows.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "codecs/tiff/TiffDecoders.h"
#include "fuzz/TiffFuzzDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    TTiffCcittOptions o;
    o.Mode = TTiffCcittMode(std::min(data[0] & 3, 2));
    o.ReverseBits = data[0] & 4;
    o.T4Options = (data[0] >> 3) & 1;
    o.Width = 1 + ((std::uint32_t(data[1]) | std::uint32_t(data[2]) << 8) % 4096);
    const std::size_t rows = 16 * (1 + std::size_t(data[0] >> 4));
    const std::size_t rowBytes = (o.Width + 7) / 8;
    const std::span<const std::uint8_t> strip(data + 3, size - 3);

    tifffuzz::TDecodeRule rule;
    rule.MaxRows = rows;
    // T.4 data with EOLs can find its way back after damage.
    rule.Sticky = o.Mode != tccT4;
    rule.Fill = 0xFF;
    o.WhiteIsOne = true;
    auto white = IETiffCcittDecoder(o);
    const std::vector<std::uint8_t> a = tifffuzz::DecodeAll(*white, strip, rowBytes, rule);
    if (tifffuzz::DecodeAll(*white, strip, rowBytes, rule) != a)
        std::abort();
    o.WhiteIsOne = false;
    rule.Fill = 0;
    auto black = IETiffCcittDecoder(o);
    const std::vector<std::uint8_t> b = tifffuzz::DecodeAll(*black, strip, rowBytes, rule);
    if (a.size() != b.size())
        std::abort();
    // The bits of the last byte that are pixels.
    const std::uint8_t lastMask = std::uint8_t(0xFF00 >> ((o.Width - 1) % 8 + 1));
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::uint8_t mask = (i + 1) % rowBytes == 0 ? lastMask : 0xFF;
        if (((a[i] ^ b[i]) & mask) != mask)
            std::abort();
    }
    return 0;
}
