// The strip decoders on their own: PackBits runs across rows and past the
// data, LZW codes that reuse the string being defined and a table that
// fills up, and fax data that goes bad. Each hands out whole rows and stops
// cleanly, whatever the data says.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "codecs/tiff/TiffDecoders.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

// All rows a decoder gives for Data, RowBytes each.
TBytes Decode(TTiffDecoder& d, const TBytes& Data, std::size_t RowBytes, int Rows, bool* Failed = nullptr)
{
    d.Begin(Data, RowBytes);
    TBytes out, scratch(RowBytes);
    for (int i = 0; i < Rows; ++i) {
        const std::uint8_t* r = d.NextRow(scratch.data());
        out.insert(out.end(), r, r + RowBytes);
    }
    if (Failed)
        *Failed = d.Failed();
    return out;
}

// MSB-first codes of Width bits each.
TBytes Pack(const std::vector<std::pair<int, int>>& Codes)
{
    TBytes out;
    std::uint64_t acc = 0;
    int bits = 0;
    for (auto [code, width] : Codes) {
        acc = acc << width | std::uint64_t(code);
        bits += width;
        while (bits >= 8) {
            out.push_back(std::uint8_t(acc >> (bits - 8)));
            bits -= 8;
        }
    }
    if (bits)
        out.push_back(std::uint8_t(acc << (8 - bits)));
    return out;
}

} // namespace

TEST(TIFFDecoders, PackBits)
{
    const struct {
        const char* what;
        TBytes data;
        std::size_t rowBytes;
        int rows;
        TBytes want;
        bool failed;
    } cases[] = {
        {"a literal and a run", {2, 'a', 'b', 'c', 0xFE, 'x'}, 6, 1, {'a', 'b', 'c', 'x', 'x', 'x'}, false},
        {"-128 is no code", {0x80, 0x01, 'a', 'b'}, 2, 1, {'a', 'b'}, false},
        {"a run across two rows", {0xFB, 'z'}, 3, 2, {'z', 'z', 'z', 'z', 'z', 'z'}, false},
        {"a literal cut short", {4, 'a', 'b'}, 5, 1, {'a', 'b', 0, 0, 0}, true},
        {"a run missing its byte", {'\x01', 'a', 'b', 0xFD}, 4, 2, {'a', 'b', 0, 0, 0, 0, 0, 0}, true},
        {"more data than rows", {0x81, 'q', 0x81, 'r'}, 2, 1, {'q', 'q'}, false},
    };
    auto d = IETiffPackBitsDecoder();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool failed = false;
        EXPECT_EQ(Decode(*d, c.data, c.rowBytes, c.rows, &failed), c.want);
        EXPECT_EQ(failed, c.failed);
    }
}

TEST(TIFFDecoders, Lzw)
{
    auto d = IETiffLzwDecoder();
    // "aaaa": 'a', then code 258 before it is in the table (the string being
    // defined: "a" followed by its own first byte), then 'a'.
    EXPECT_EQ(Decode(*d, Pack({{256, 9}, {'a', 9}, {258, 9}, {'a', 9}, {257, 9}}), 4, 1), (TBytes{'a', 'a', 'a', 'a'}));
    // A code two beyond the table ends the data.
    bool failed = false;
    EXPECT_EQ(Decode(*d, Pack({{256, 9}, {'a', 9}, {259, 9}, {'b', 9}}), 3, 1, &failed), (TBytes{'a', 0, 0}));
    EXPECT_TRUE(failed);
    // The first code after a clear code must be a root.
    EXPECT_EQ(Decode(*d, Pack({{256, 9}, {300, 9}, {'b', 9}}), 2, 1, &failed), (TBytes{0, 0}));
    EXPECT_TRUE(failed);

    // N literals: the width grows to 10, 11 and 12 bits one code early (at
    // 511, 1023 and 2047 entries). A coder must clear before the table
    // passes 4096 entries; after the clear, codes are 9 bits again.
    auto literals = [](int N, bool Clear, TBytes& Want) {
        std::vector<std::pair<int, int>> codes = {{256, 9}};
        Want.clear();
        int next = 258;
        for (int i = 0; i < N; ++i) {
            const int width = next >= 2047 ? 12 : next >= 1023 ? 11 : next >= 511 ? 10 : 9;
            codes.push_back({i % 256, width});
            Want.push_back(std::uint8_t(i % 256));
            if (i > 0)
                ++next;
        }
        if (Clear) {
            codes.push_back({256, 12});
            codes.push_back({'k', 9});
            codes.push_back({257, 9});
            Want.push_back('k');
        }
        return Pack(codes);
    };
    TBytes want;
    const TBytes full = literals(3830, true, want);
    EXPECT_EQ(Decode(*d, full, want.size(), 1, &failed), want);
    EXPECT_FALSE(failed);
    // Without the clear, the codes past the table's end end the data.
    const TBytes over = literals(4000, false, want);
    const TBytes got = Decode(*d, over, want.size(), 1, &failed);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + 3800, got.begin()));
}

TEST(TIFFDecoders, FaxDataThatGoesBadEndsInWhiteRows)
{
    for (TTiffCcittMode mode : {tccModifiedHuffman, tccT4, tccT6}) {
        SCOPED_TRACE(int(mode));
        TTiffCcittOptions o;
        o.Mode = mode;
        o.Width = 20;
        o.WhiteIsOne = true;
        auto d = IETiffCcittDecoder(o);
        bool failed = false;
        // Zeros are no code of any of the three codings.
        const TBytes rows = Decode(*d, TBytes(6, 0), 3, 4, &failed);
        EXPECT_TRUE(failed);
        // Whatever came out, the last rows are white (set bits, as asked).
        EXPECT_EQ(rows[9], 0xFF);
        EXPECT_EQ(rows[10], 0xFF);
    }
}
