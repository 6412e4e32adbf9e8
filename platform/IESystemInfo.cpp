#include "platform/IESystemInfo.h"

#include <unistd.h>

std::int64_t IETotalPhysicalMemory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return std::int64_t(pages) * std::int64_t(pageSize);
}
