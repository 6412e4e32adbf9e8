// Small helpers for pixels inside a row, shared by the buffer, the format
// conversions and resampling: 1-bit pixels (most significant bit first) and
// unaligned loads and stores of pixel records.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/IETypes.h"

inline void IESetBit(std::uint8_t* row, std::int64_t x, bool v)
{
    const auto mask = std::uint8_t(0x80u >> (x & 7));
    if (v)
        row[x >> 3] |= mask;
    else
        row[x >> 3] &= std::uint8_t(~mask);
}

inline bool IEGetBit(const std::uint8_t* row, std::int64_t x) { return (row[x >> 3] & (0x80u >> (x & 7))) != 0; }

// Pixel x of a row of T records (rows carry no alignment guarantee for T).
template <typename T>
T IELoadPixel(const std::uint8_t* row, std::int64_t x)
{
    T v;
    std::memcpy(&v, row + x * std::int64_t(sizeof(T)), sizeof(T));
    return v;
}

template <typename T>
void IEStorePixel(std::uint8_t* row, std::int64_t x, const T& v)
{
    std::memcpy(row + x * std::int64_t(sizeof(T)), &v, sizeof(T));
}

// Entry i = (i, i, i).
inline std::vector<TRGB> IEGreyRampPalette()
{
    std::vector<TRGB> p(256);
    for (int i = 0; i < 256; ++i)
        p[std::size_t(i)] = TRGB{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)};
    return p;
}
