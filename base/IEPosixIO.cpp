/*
 * Both public functions answer 0 for a count of zero or less, then pass pread or pwrite to one
 * shared loop that advances buffer and file position together.
 */
#include "base/IEPosixIO.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace {

constexpr std::int64_t kMaxIoChunk = std::int64_t(1) << 30;

template <typename Buffer, typename Call>
std::int64_t transfer(Buffer* buffer, std::int64_t count, std::int64_t pos, Call call)
{
    std::int64_t done = 0;
    while (done < count) {
        const std::int64_t want = std::min(count - done, kMaxIoChunk);
        const ssize_t n = call(buffer + done, std::size_t(want), off_t(pos + done));
        // A signal stopped the call before it moved a byte, so the same chunk is asked for again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero must end the loop too: at the end of the file done would stop growing and the loop
        // would never finish.
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

} // namespace

std::int64_t IEPRead(int fd, void* buffer, std::int64_t count, std::int64_t pos)
{
    if (count <= 0)
        return 0;
    return transfer(static_cast<std::uint8_t*>(buffer), count, pos,
                    [fd](std::uint8_t* p, std::size_t n, off_t at) { return ::pread(fd, p, n, at); });
}

std::int64_t IEPWrite(int fd, const void* buffer, std::int64_t count, std::int64_t pos)
{
    if (count <= 0)
        return 0;
    return transfer(static_cast<const std::uint8_t*>(buffer), count, pos,
                    [fd](const std::uint8_t* p, std::size_t n, off_t at) { return ::pwrite(fd, p, n, at); });
}
