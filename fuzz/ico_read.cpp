// The icon reader over arbitrary bytes. The last byte, when there is one,
// picks the options: bit 0 header only, bit 1 native pixel formats, bits 2
// and 3 the image index, bit 4 a resource (no directory). Checks that a
// header-only read allocates nothing, that a failed read hands back no mask,
// that a successful read gives a buffer (of an icon, never an empty one) of
// the size the record states with a mask of that size, that the record
// lists as many images as it counts, and that a header-only read of the
// same bytes agrees with a load: it succeeds whenever the load does, with
// the same size and depth.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/IcoFuzzRead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A bitmap file is the BMP codec's, which loads a bitmap of no width or
    // height as an empty buffer.
    const auto bitmapFile = [&](std::uint8_t opt) {
        return size >= 2 && data[0] == 'B' && data[1] == 'M' && !(opt & 16);
    };
    icofuzz::TRead r;
    icofuzz::Run(r, &ReadIcoStream, data, size, bitmapFile);
    const std::uint8_t opt = size ? data[size - 1] : 0;
    // A directory's images are all listed (a bitmap file gives no list).
    if (!r.aborting && !(opt & 16) && r.params.ICO_Sizes.Count() != 0 &&
        r.params.ICO_Sizes.Count() != r.params.ImageCount())
        std::abort();
    return 0;
}
