// The cursor reader over arbitrary bytes. The last byte, when there is one,
// picks the options: bit 0 header only, bit 1 native pixel formats, bits 2
// and 3 the image index, bit 4 a resource (a hot spot, then the bitmap).
// Checks that a header-only read allocates nothing, that a failed read hands
// back no mask, that a successful read gives a buffer (never an empty one)
// of the size the record states with a mask of that size and a hot spot of
// two 16-bit numbers, and that a header-only read of the same bytes agrees
// with a load: it succeeds whenever the load does, with the same size and
// depth.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/IcoFuzzRead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    icofuzz::TRead r;
    icofuzz::Run(r, &ReadCurStream, data, size, [](std::uint8_t) { return false; });
    // A hot spot is two 16-bit numbers.
    if (!r.aborting && (r.params.CUR_XHotSpot < 0 || r.params.CUR_XHotSpot > 65535 || r.params.CUR_YHotSpot < 0 ||
                        r.params.CUR_YHotSpot > 65535))
        std::abort();
    return 0;
}
