// The strip encoders against the decoders: every coding of several kinds
// of rows (noise, runs, one value, a ramp; bilevel text, stripes, black and
// white rows) decodes to the rows it was given, also when a strip is coded
// after another with the same encoder. The files the writer makes are
// checked against libtiff in the writer's tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/tiff/TiffDecoders.h"
#include "codecs/tiff/TiffEncoders.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

TBytes Encode(TTiffEncoder& e, const TBytes& Rows, std::size_t RowBytes)
{
    TBytes out;
    e.Begin(RowBytes);
    for (std::size_t at = 0; at < Rows.size(); at += RowBytes)
        e.Row(Rows.data() + at, out);
    EXPECT_TRUE(e.End(out));
    return out;
}

TBytes Decode(TTiffDecoder& d, const TBytes& Data, std::size_t RowBytes, std::size_t Rows, bool& Failed)
{
    d.Begin(Data, RowBytes);
    TBytes out, scratch(RowBytes);
    for (std::size_t i = 0; i < Rows; ++i) {
        const std::uint8_t* r = d.NextRow(scratch.data());
        out.insert(out.end(), r, r + RowBytes);
    }
    Failed = d.Failed();
    return out;
}

struct TShape {
    const char* name;
    TBytes rows;
    std::size_t rowBytes;
};

std::vector<TShape> ByteShapes()
{
    std::vector<TShape> s;
    std::uint32_t seed = 7;
    TBytes noise(300 * 40);
    for (auto& b : noise) {
        seed = seed * 1664525u + 1013904223u;
        b = std::uint8_t(seed >> 24);
    }
    s.push_back({"noise", noise, 300});
    TBytes runs(517 * 9);
    for (std::size_t i = 0; i < runs.size(); ++i)
        runs[i] = std::uint8_t((i / 5) % 3 == 0 ? 7 : i / 200);
    s.push_back({"runs of every length", runs, 517});
    s.push_back({"one value", TBytes(5000 * 20, 0x42), 5000});
    TBytes ramp(99 * 99);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = std::uint8_t(i % 99 + i / 99);
    s.push_back({"ramp", ramp, 99});
    // Enough distinct strings to fill the LZW table many times over.
    TBytes long_(70000);
    for (std::size_t i = 0; i < long_.size(); ++i)
        long_[i] = std::uint8_t((i * i) >> 3 ^ i);
    s.push_back({"one long row", long_, long_.size()});
    s.push_back({"one byte", {9}, 1});
    return s;
}

} // namespace

TEST(TIFFEncoders, ByteCodingsDecodeToTheirRows)
{
    struct TKind {
        const char* name;
        std::unique_ptr<TTiffEncoder> enc;
        std::unique_ptr<TTiffDecoder> dec;
    };
    TKind kinds[] = {
        {"LZW", IETiffLzwEncoder(), IETiffLzwDecoder()},
        {"PackBits", IETiffPackBitsEncoder(), IETiffPackBitsDecoder()},
        {"Deflate", IETiffDeflateEncoder(6), IETiffDeflateDecoder()},
    };
    for (TKind& k : kinds) {
        for (const TShape& s : ByteShapes()) {
            SCOPED_TRACE(std::string(k.name) + ", " + s.name);
            // Twice with the same encoder: a strip starts afresh.
            for (int strip = 0; strip < 2; ++strip) {
                const TBytes coded = Encode(*k.enc, s.rows, s.rowBytes);
                bool failed = true;
                EXPECT_EQ(Decode(*k.dec, coded, s.rowBytes, s.rows.size() / s.rowBytes, failed), s.rows);
                EXPECT_FALSE(failed);
            }
        }
    }
    // PackBits runs of 4 and more are packets of their own; a photograph's
    // bytes cost one byte in 128 more.
    auto pb = IETiffPackBitsEncoder();
    EXPECT_EQ(Encode(*pb, {1, 2, 3, 3, 3, 3, 3}, 7), (TBytes{1, 1, 2, 0xFC, 3}));
    EXPECT_EQ(Encode(*pb, {5, 5, 5, 6}, 4), (TBytes{3, 5, 5, 5, 6}));
    EXPECT_EQ(Encode(*pb, ByteShapes()[0].rows, 300).size(), 40u * (300 + 3));
}

TEST(TIFFEncoders, FaxCodingsDecodeToTheirRows)
{
    constexpr std::uint32_t W = 1731; // past the 1728 make-up code, not a whole byte
    const std::size_t rowBytes = (W + 7) / 8;
    TBytes rows;
    auto add = [&](auto black) {
        TBytes r(rowBytes, 0);
        for (std::uint32_t x = 0; x < W; ++x)
            if (black(x))
                r[x / 8] |= std::uint8_t(0x80 >> (x % 8));
        rows.insert(rows.end(), r.begin(), r.end());
    };
    add([](std::uint32_t) { return false; });
    add([](std::uint32_t) { return true; });
    for (int y = 0; y < 30; ++y)
        add([y](std::uint32_t x) { return ((x / 3 + std::uint32_t(y) / 2) % 7 == 0) || (x * 7 + std::uint32_t(y) * 13) % 97 < 3; });
    add([](std::uint32_t x) { return x % 2 == 1; });
    add([](std::uint32_t x) { return x == 0 || x == W - 1; });
    add([](std::uint32_t x) { return x >= 5 && x < 1700; });
    add([](std::uint32_t) { return false; });
    const std::size_t count = rows.size() / rowBytes;

    const struct {
        const char* name;
        TTiffCcittMode mode;
        std::uint32_t t4;
    } kinds[] = {{"modified Huffman", tccModifiedHuffman, 0}, {"T.4 1D", tccT4, 0}, {"T.4 2D", tccT4, 1},
                 {"T.6", tccT6, 0}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        TTiffCcittOptions o;
        o.Mode = k.mode;
        o.Width = W;
        o.T4Options = k.t4;
        auto enc = IETiffCcittEncoder(o);
        o.WhiteIsOne = false; // set bits black, as the encoder takes them
        auto dec = IETiffCcittDecoder(o);
        for (int strip = 0; strip < 2; ++strip) {
            const TBytes coded = Encode(*enc, rows, rowBytes);
            bool failed = true;
            const TBytes back = Decode(*dec, coded, rowBytes, count, failed);
            EXPECT_FALSE(failed);
            // The pad bits of each row's last byte are not pixels.
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const std::uint8_t mask = (i + 1) % rowBytes == 0 ? std::uint8_t(0xFF00 >> ((W - 1) % 8 + 1)) : 0xFF;
                ASSERT_EQ(back[i] & mask, rows[i] & mask) << "row " << i / rowBytes << " byte " << i % rowBytes;
            }
        }
    }
}

TEST(TIFFEncoders, Predictor2UndoesItself)
{
    const TBytes row = {10, 20, 30, 15, 25, 35, 0, 255, 1};
    TBytes diff(row.size());
    IETiffApplyPredictor2(row.data(), diff.data(), 3, 3);
    EXPECT_EQ(diff, (TBytes{10, 20, 30, 5, 5, 5, 241, 230, 222}));
    IETiffUndoPredictor2(diff.data(), 3, 3, 8);
    EXPECT_EQ(diff, row);
}
