// A small set over an unscoped enumeration whose values are bit numbers,
// standing in for the design's Pascal-style sets (TIEPixelFormats, TIEDataAccess).
#pragma once

#include <cstdint>
#include <initializer_list>

// Keeps one bit per enumerator in a single word, so the set operations are bitwise ones; Include
// and Exclude change the set in place, while the operators return a new one.
template <typename Enum, typename Bits = std::uint32_t>
class TIESet {
public:
    constexpr TIESet() = default;
    constexpr TIESet(std::initializer_list<Enum> items)
    {
        for (Enum e : items)
            bits_ |= bit(e);
    }

    constexpr bool Contains(Enum e) const { return (bits_ & bit(e)) != 0; }
    constexpr bool Empty() const { return bits_ == 0; }
    constexpr TIESet& Include(Enum e) { bits_ |= bit(e); return *this; }
    constexpr TIESet& Exclude(Enum e) { bits_ &= ~bit(e); return *this; }
    constexpr Bits Raw() const { return bits_; }

    constexpr TIESet operator+(TIESet o) const { return FromRaw(bits_ | o.bits_); }
    // {0, 1} minus {1, 2} is 3 & ~6 = 1, the set {0}; items only in o change nothing.
    constexpr TIESet operator-(TIESet o) const { return FromRaw(bits_ & ~o.bits_); }
    constexpr TIESet operator*(TIESet o) const { return FromRaw(bits_ & o.bits_); }
    constexpr bool operator==(const TIESet&) const = default;

    static constexpr TIESet FromRaw(Bits b) { TIESet s; s.bits_ = b; return s; }

private:
    // Value 3 gives mask 8; e must be below the width of Bits, or its bit is lost or the shift
    // undefined.
    static constexpr Bits bit(Enum e) { return Bits(1) << static_cast<unsigned>(e); }
    Bits bits_ = 0;
};
