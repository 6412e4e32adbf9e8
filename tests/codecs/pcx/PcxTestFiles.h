// Small PCX and DCX files spelled out field by field for the tests, and the
// readers and writers in the shape the shared helpers call them.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "PcxTgaTestUtil.h"
#include "codecs/pcx/dcx.h"
#include "codecs/pcx/pcx.h"

namespace pxtest {

inline void PcxReader(TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& prog, std::unique_ptr<TIEMask>& m)
{
    ReadPcxStream(s, b, p, prog, m);
}

inline void PcxHeaderReader(TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& prog, std::unique_ptr<TIEMask>& m)
{
    TPcxReadOptions o;
    o.ParamsOnly = true;
    ReadPcxStream(s, b, p, prog, m, o);
}

inline void DcxReader(TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& prog, std::unique_ptr<TIEMask>& m)
{
    ReadDcxStream(s, b, p, prog, m, false);
}

inline void PcxWriter(TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& prog)
{
    WritePcxStream(s, b, p, prog);
}

// The run-length code of a line as the format defines it, one line at a time.
inline TBytes PcxRle(std::span<const std::uint8_t> Line)
{
    TBytes o;
    for (std::size_t i = 0; i < Line.size();) {
        std::size_t run = 1;
        while (run < 63 && i + run < Line.size() && Line[i + run] == Line[i])
            ++run;
        if (run > 1 || Line[i] >= 0xC0)
            o.push_back(std::uint8_t(0xC0 | run));
        o.push_back(Line[i]);
        i += run;
    }
    return o;
}

// A PCX file: the header's fields, then the rows (each the plane lines of
// BytesPerLine bytes) encoded as Encoding says, or Data as it is.
struct TPcxFile {
    int Version = 5, Encoding = 1, Bits = 8, Planes = 1;
    int Width = 1, Height = 1;
    int BytesPerLine = 0; // 0: the width's bytes, made even
    int HRes = 72, VRes = 72;
    int Manufacturer = 10;
    std::array<TRGB, 16> Palette16{};
    TBytes Rows;                            // Height * Planes * BytesPerLine bytes
    std::optional<TBytes> Data;             // the pixel data as it is, in place of Rows
    std::optional<std::vector<TRGB>> Palette256; // after the data, behind the byte 12

    int Bpl() const
    {
        if (BytesPerLine)
            return BytesPerLine;
        const int used = (Width * Bits + 7) / 8;
        return used + (used & 1);
    }

    TBytes Build() const
    {
        TBytes b(128, 0);
        b[0] = std::uint8_t(Manufacturer);
        b[1] = std::uint8_t(Version);
        b[2] = std::uint8_t(Encoding);
        b[3] = std::uint8_t(Bits);
        auto put16 = [&](std::size_t at, int v) {
            b[at] = std::uint8_t(v);
            b[at + 1] = std::uint8_t(v >> 8);
        };
        put16(8, Width - 1);
        put16(10, Height - 1);
        put16(12, HRes);
        put16(14, VRes);
        for (int i = 0; i < 16; ++i) {
            b[std::size_t(16 + 3 * i)] = Palette16[std::size_t(i)].r;
            b[std::size_t(17 + 3 * i)] = Palette16[std::size_t(i)].g;
            b[std::size_t(18 + 3 * i)] = Palette16[std::size_t(i)].b;
        }
        b[65] = std::uint8_t(Planes);
        put16(66, Bpl());
        put16(68, 1);
        if (Data) {
            b.insert(b.end(), Data->begin(), Data->end());
        } else if (Encoding) {
            const std::size_t bpl = std::size_t(Bpl());
            for (std::size_t at = 0; at + bpl <= Rows.size(); at += bpl) {
                const TBytes code = PcxRle(std::span(Rows).subspan(at, bpl));
                b.insert(b.end(), code.begin(), code.end());
            }
        } else {
            b.insert(b.end(), Rows.begin(), Rows.end());
        }
        if (Palette256) {
            b.push_back(12);
            for (std::size_t i = 0; i < 256; ++i) {
                const TRGB c = i < Palette256->size() ? (*Palette256)[i] : TRGB{0, 0, 0};
                b.insert(b.end(), {c.r, c.g, c.b});
            }
        }
        return b;
    }
};

// Rows for a palette index image: index(x, y) packed as Bits per pixel in
// Planes planes (several planes: plane k holds bit k).
template <typename F>
TBytes PackIndices(int W, int H, int Bits, int Planes, int Bpl, F index)
{
    TBytes rows(std::size_t(H) * std::size_t(Planes) * std::size_t(Bpl), 0);
    for (int y = 0; y < H; ++y)
        for (int k = 0; k < Planes; ++k) {
            std::uint8_t* line = rows.data() + (std::size_t(y) * std::size_t(Planes) + std::size_t(k)) * std::size_t(Bpl);
            for (int x = 0; x < W; ++x) {
                const unsigned v = Planes > 1 ? (unsigned(index(x, y)) >> k) & 1 : unsigned(index(x, y));
                const int bit = x * Bits;
                line[bit / 8] = std::uint8_t(line[bit / 8] | (v << (8 - Bits - bit % 8)));
            }
        }
    return rows;
}

// A DCX file holding the given pages, with a table of Slots entries (the
// ending 0 included; 0: just enough).
inline TBytes BuildDcx(const std::vector<TBytes>& Pages, int Slots = 0)
{
    const std::size_t slots = Slots ? std::size_t(Slots) : Pages.size() + 1;
    TBytes b(4 + 4 * slots, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
    };
    put32(0, 987654321u);
    for (std::size_t i = 0; i < Pages.size(); ++i) {
        put32(4 + 4 * i, std::uint32_t(b.size()));
        b.insert(b.end(), Pages[i].begin(), Pages[i].end());
    }
    return b;
}

inline std::uint32_t U32At(const TBytes& b, std::size_t at)
{
    return std::uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | std::uint32_t(b[at + 3]) << 24;
}

inline int U16At(const TBytes& b, std::size_t at)
{
    return b[at] | b[at + 1] << 8;
}

} // namespace pxtest
