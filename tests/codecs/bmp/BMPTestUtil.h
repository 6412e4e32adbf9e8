// Helpers shared by the BMP tests: reading bytes as a load does, the decoded
// picture as 24-bit pixels and its checksum, and a builder for small bitmaps
// whose header fields a test spells out.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "tests/TestCorpus.h"
#include "codecs/bmp/bmp.h"

namespace bmptest {

namespace fs = std::filesystem;

inline const fs::path SuiteDir = testcorpus::Dir("bmpsuite-2.8");

inline std::vector<std::uint8_t> Slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

struct TReadResult {
    bool aborted = false;
    TIEBitmap bmp;
    TIOParams params;
    std::unique_ptr<TIEMask> mask;
};

// Reads a whole bitmap as a load does; the progress event stops the read
// after CancelAt calls when that is not negative.
inline std::unique_ptr<TReadResult> ReadBytes(std::span<const std::uint8_t> bytes, bool ParamsOnly = false,
                                              bool Native = false, int CancelAt = -1)
{
    auto res = std::make_unique<TReadResult>();
    res->params.NativePixelFormat = Native;
    TIEMemStream s(bytes.data(), std::int64_t(bytes.size()));
    TProgressRec prog;
    prog.Aborting = &res->aborted;
    bool* flag = &res->aborted;
    int calls = 0;
    prog.fOnProgress = [&](void*, int) {
        if (CancelAt >= 0 && ++calls > CancelAt)
            *flag = true;
    };
    TBmpReadOptions options;
    options.ParamsOnly = ParamsOnly;
    ReadBmpStream(s, res->bmp, res->params, prog, res->mask, options);
    return res;
}

inline TRGB Pixel24(TIEBitmap& b, int x, int y)
{
    if (b.PixelFormat() == ie1g)
        return b.Pixels_ie1g(x, y) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    return b.Pixels_ie24RGB(x, y);
}

// Logical content of the image as 24-bit pixels, top row first.
inline std::vector<TRGB> Pixels(TIEBitmap& b)
{
    std::vector<TRGB> v;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            v.push_back(Pixel24(b, x, y));
    return v;
}

// 64-bit FNV-1a.
inline std::uint64_t Fnv1a(std::span<const std::uint8_t> bytes)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Checksum of the picture: FNV-1a over red, green, blue of each pixel, top
// row first, the byte order of ImageMagick's "rgb:" output.
inline std::uint64_t Checksum(TIEBitmap& b)
{
    std::vector<std::uint8_t> rgb;
    for (const TRGB& p : Pixels(b))
        rgb.insert(rgb.end(), {p.r, p.g, p.b});
    return Fnv1a(rgb);
}

// Checksum of an alpha mask, top row first.
inline std::uint64_t MaskChecksum(const TIEMask& m)
{
    std::vector<std::uint8_t> a;
    for (int y = 0; y < m.Height(); ++y)
        for (int x = 0; x < m.Width(); ++x)
            a.push_back(std::uint8_t(m.GetPixel(x, y)));
    return Fnv1a(a);
}

// A bitmap to build: a 14-byte file header, the info header of InfoSize bytes
// (zero past the fields it has), the masks, the palette, then Data.
struct TBmpFields {
    std::uint32_t InfoSize = 40;
    std::int32_t Width = 1;
    std::int32_t Height = 1; // negative: top row first
    std::uint16_t Bits = 24;
    std::uint32_t Compression = 0;
    std::vector<TRGB> Palette;            // 3 bytes an entry after a 12-byte header, else 4
    std::int64_t ColorsUsed = -1;         // -1: the palette's size
    std::array<std::uint32_t, 4> Masks{}; // with compression 3: after a 40-byte header, in larger ones
    std::vector<std::uint8_t> Data;       // rows, padded, or RLE codes
};

inline void Put(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

inline std::vector<std::uint8_t> MakeBmp(const TBmpFields& s)
{
    std::vector<std::uint8_t> info(s.InfoSize, 0);
    Put(info, 0, s.InfoSize, 4);
    if (s.InfoSize == 12) {
        Put(info, 4, std::uint32_t(s.Width), 2);
        Put(info, 6, std::uint32_t(s.Height), 2);
        Put(info, 8, 1, 2);
        Put(info, 10, s.Bits, 2);
    } else {
        Put(info, 4, std::uint32_t(s.Width), 4);
        Put(info, 8, std::uint32_t(s.Height), 4);
        Put(info, 12, 1, 2);
        Put(info, 14, s.Bits, 2);
        Put(info, 16, s.Compression, 4);
        Put(info, 20, std::uint32_t(s.Data.size()), 4);
        Put(info, 24, 2835, 4); // 72 dpi
        Put(info, 28, 2835, 4);
        Put(info, 32, s.ColorsUsed < 0 ? std::uint32_t(s.Palette.size()) : std::uint32_t(s.ColorsUsed), 4);
        for (std::uint32_t i = 0; i < 4 && 40 + 4 * i + 4 <= s.InfoSize; ++i)
            Put(info, 40 + 4 * i, s.Masks[i], 4);
    }
    std::vector<std::uint8_t> b(14, 0);
    b[0] = 'B';
    b[1] = 'M';
    b.insert(b.end(), info.begin(), info.end());
    if (s.Compression == 3 && s.InfoSize == 40)
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 4; ++k)
                b.push_back(std::uint8_t(s.Masks[std::size_t(i)] >> (8 * k)));
    for (const TRGB& c : s.Palette) {
        b.insert(b.end(), {c.b, c.g, c.r});
        if (s.InfoSize != 12)
            b.push_back(0);
    }
    Put(b, 10, std::uint32_t(b.size()), 4); // pixel offset
    b.insert(b.end(), s.Data.begin(), s.Data.end());
    Put(b, 2, std::uint32_t(b.size()), 4); // file size
    return b;
}

} // namespace bmptest
