// Positioned reads and writes on a file descriptor that retry after signals
// and move at most 1 GiB per call. Both answer the number of bytes moved,
// which is short only at the end of the file or on an error.
#pragma once

#include <cstdint>

std::int64_t IEPRead(int fd, void* buffer, std::int64_t count, std::int64_t pos);
std::int64_t IEPWrite(int fd, const void* buffer, std::int64_t count, std::int64_t pos);
