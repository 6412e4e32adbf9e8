// Pixel memory blocks. A block is requested with 128 spare bytes so that its
// first pixel can sit on a 64-byte boundary. The "system" allocator is an
// anonymous mapping (zero-filled, returned to the system when freed); the
// "heap" is the C heap. Every block comes zero-filled, so row padding never
// carries stale process memory into files. For iemaSystem and iemaAuto a tag byte just before the
// returned address records which allocator served the block, so freeing
// picks the matching release.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/IETypes.h"

inline constexpr std::int64_t IEBlockSlack = 128;
inline constexpr std::int64_t IEAutoSystemThreshold = 1048576; // 1 MiB

// Returns the block as allocated (nullptr on failure); the pixel start is
// IEAlignBlock(result). Never throws; sizes above the physical memory are
// refused outright rather than left to the allocator.
void* IEAllocateBlock(std::int64_t pixelBytes, TIEMemoryAllocator allocator);
void IEFreeBlock(void* block, TIEMemoryAllocator allocator);
std::uint8_t* IEAlignBlock(void* block);
