// Checked 64-bit size arithmetic: every size computed from untrusted numbers
// goes through these before anything is allocated.
#pragma once

#include <cstdint>
#include <optional>

inline std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b)
{
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

inline std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b)
{
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return std::nullopt;
    return r;
}
