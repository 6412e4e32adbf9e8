// Questions asked of the operating system.
#pragma once

#include <cstdint>

// Total physical memory in bytes, or 0 when the system cannot tell.
std::int64_t IETotalPhysicalMemory();
