// Content detection over arbitrary bytes. The last byte, when there is one,
// picks a start offset inside the data, so that detection from a position
// other than 0 is exercised too. Checks that detection leaves the stream
// where it found it and answers either nothing or a known identifier, and
// that the cursor count is -1 or positive.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/TStream.h"
#include "io/IEDetect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TIEMemStream stream(data, std::int64_t(size));
    const TIOFileType whole = FindStreamFormat(stream);
    if (stream.Position() != 0 || whole < 0 || (whole > 99 && whole != ioARCHIVE))
        std::abort();

    if (size > 1) {
        const std::int64_t start = data[size - 1] % std::int64_t(size);
        stream.SetPosition(start);
        FindStreamFormat(stream);
        if (stream.Position() != start)
            std::abort();
        const int cursors = IECursorStreamCount(stream);
        if (stream.Position() != start || cursors == 0 || cursors < -1)
            std::abort();
    }
    return 0;
}
