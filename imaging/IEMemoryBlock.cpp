#include "imaging/IEMemoryBlock.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "platform/IESystemInfo.h"

namespace {

// Tagged blocks carry a 16-byte header: the mapping length (for munmap) in the
// first 8 bytes and the allocator tag in the last byte, right before the
// address handed out.
constexpr std::size_t kHeader = 16;
constexpr std::uint8_t kTagHeap = 0;
constexpr std::uint8_t kTagSystem = 1;

std::uint8_t* systemAlloc(std::size_t total)
{
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    // An image's block is written whole soon after it is made: large pages
    // halve the cost of that first touch. Only advice; ignored where the
    // system has none.
    if (total >= (std::size_t(2) << 20))
        ::madvise(p, total, MADV_HUGEPAGE);
    return static_cast<std::uint8_t*>(p);
}

void* tagged(std::uint8_t* base, std::size_t total, std::uint8_t tag)
{
    std::uint64_t len = total;
    std::memcpy(base, &len, sizeof len);
    base[kHeader - 1] = tag;
    return base + kHeader;
}

} // namespace

void* IEAllocateBlock(std::int64_t pixelBytes, TIEMemoryAllocator allocator)
{
    if (pixelBytes <= 0)
        return nullptr;
    // Asked once: the question costs a system call, and every row mapped
    // from a temporary file allocates a block.
    static const std::int64_t limit = IETotalPhysicalMemory();
    if (limit > 0 && pixelBytes > limit)
        return nullptr;
    std::int64_t request;
    if (__builtin_add_overflow(pixelBytes, IEBlockSlack + std::int64_t(kHeader), &request) ||
        std::uint64_t(request) > SIZE_MAX / 2)
        return nullptr;
    std::size_t size = std::size_t(pixelBytes + IEBlockSlack);

    // calloc rather than malloc and a memset: large heap requests come as fresh
    // zeroed pages that calloc need not touch.
    if (allocator == iemaVCL)
        return std::calloc(1, size);

    std::size_t total = size + kHeader;
    if (allocator == iemaAuto && pixelBytes + IEBlockSlack < IEAutoSystemThreshold) {
        if (auto* p = static_cast<std::uint8_t*>(std::calloc(1, total)))
            return tagged(p, total, kTagHeap);
    }
    if (std::uint8_t* p = systemAlloc(total))
        return tagged(p, total, kTagSystem);
    return nullptr;
}

void IEFreeBlock(void* block, TIEMemoryAllocator allocator)
{
    if (!block)
        return;
    if (allocator == iemaVCL) {
        std::free(block);
        return;
    }
    std::uint8_t* base = static_cast<std::uint8_t*>(block) - kHeader;
    if (base[kHeader - 1] == kTagSystem) {
        std::uint64_t len;
        std::memcpy(&len, base, sizeof len);
        munmap(base, std::size_t(len));
    } else {
        std::free(base);
    }
}

std::uint8_t* IEAlignBlock(void* block)
{
    auto a = reinterpret_cast<std::uintptr_t>(block);
    return reinterpret_cast<std::uint8_t*>((a + 63) & ~std::uintptr_t(63));
}
