// The TIFF LZW decoder (both variants) on its own. The first two bytes give
// the row length (1 to 4096 bytes), the rest is the strip. Checks that the
// rows are handed out whole up to the end of the data, that once the data
// has ended or gone bad every later row is zero, and that a second start on
// the same bytes gives the same rows: nothing of one strip leaks into the
// next.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "codecs/tiff/TiffDecoders.h"
#include "fuzz/TiffFuzzDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t rowBytes = 1 + ((std::size_t(data[0]) | std::size_t(data[1]) << 8) % 4096);
    const std::span<const std::uint8_t> strip(data + 2, size - 2);
    auto decoder = IETiffLzwDecoder();
    const std::vector<std::uint8_t> first = tifffuzz::DecodeAll(*decoder, strip, rowBytes);
    const std::vector<std::uint8_t> second = tifffuzz::DecodeAll(*decoder, strip, rowBytes);
    if (first != second)
        std::abort();
    return 0;
}
