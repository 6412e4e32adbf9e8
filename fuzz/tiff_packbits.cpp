// The TIFF PackBits decoder on its own. The first two bytes give the row
// length (1 to 4096 bytes), the rest is the strip. Checks the rows against
// a plain decoding of the whole strip (literals and runs as far as the data
// holds them, a packet cut short giving what it has), that after the data
// has ended every row is zero, and that a second start gives the same rows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "codecs/tiff/TiffDecoders.h"
#include "fuzz/TiffFuzzDecode.h"

namespace {

// Every byte the packets make, up to Limit.
std::vector<std::uint8_t> Plain(std::span<const std::uint8_t> d, std::size_t Limit)
{
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (i < d.size() && out.size() < Limit) {
        const int n = std::int8_t(d[i++]);
        if (n >= 0) {
            for (int k = 0; k <= n && i < d.size(); ++k)
                out.push_back(d[i++]);
        } else if (n != -128) {
            if (i >= d.size())
                break;
            out.insert(out.end(), std::size_t(1 - n), d[i++]);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t rowBytes = 1 + ((std::size_t(data[0]) | std::size_t(data[1]) << 8) % 4096);
    const std::span<const std::uint8_t> strip(data + 2, size - 2);
    auto decoder = IETiffPackBitsDecoder();
    const std::vector<std::uint8_t> rows = tifffuzz::DecodeAll(*decoder, strip, rowBytes);
    if (tifffuzz::DecodeAll(*decoder, strip, rowBytes) != rows)
        std::abort();
    // The rows hold the plain decoding, then zeros.
    std::vector<std::uint8_t> want = Plain(strip, rows.size());
    want.resize(rows.size(), 0);
    if (rows != want)
        std::abort();
    return 0;
}
