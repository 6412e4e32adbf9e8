/*
 * Puts a few questions to the operating system; a query that fails shows as 0, as /tmp or as -1.
 */
#include "platform/IESystemInfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

std::int64_t IETotalPhysicalMemory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    // Both factors are widened first, since long can be 32 bits: 2097152 pages of 4096 bytes are 8
    // GiB.
    return std::int64_t(pages) * std::int64_t(pageSize);
}

std::string IESystemTempFolder()
{
    std::error_code ec;
    std::string folder = std::filesystem::temp_directory_path(ec).string();
    if (ec || folder.empty())
        folder = "/tmp";
    // Stops at one character, so that the root folder "/" stays itself.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

int IECreateTempFile(const std::string& Folder, const std::string& Prefix, std::string* Name)
{
    // One generator per thread, seeded at its first use, so that concurrent callers need no lock.
    static thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::uint32_t> dist(0, 2147483646);
    const std::string base = Folder.empty() || Folder.back() == '/' ? Folder : Folder + "/";
    // A taken name draws another number; a bounded number of draws keeps a
    // hostile folder from holding us forever.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", unsigned(dist(generator)));
        const std::string name = base + Prefix + "-" + hex + ".tmp";
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::unlink(name.c_str());
            if (Name)
                *Name = name;
            return fd;
        }
        // Only a taken name is worth another draw; a missing folder or a refused permission would
        // meet the next name too.
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}
