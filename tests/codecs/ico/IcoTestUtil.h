// Helpers shared by the icon tests: an icon builder of their own (every
// header field and row spelt out, independent of the codec), reading and
// writing bytes as a load and a save do, the decoded picture as RGBA, and
// the directory of an icon as the bytes say it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/ico/ico.h"
#include "tests/TestCorpus.h"

namespace icotest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Bytes Slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline void Spit(const fs::path& p, const Bytes& b)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline void Put(Bytes& b, std::size_t at, std::uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

inline std::uint32_t Get(const Bytes& b, std::size_t at, int n)
{
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= std::uint32_t(b[at + std::size_t(i)]) << (8 * i);
    return v;
}

// --- building icons -----------------------------------------------------------------------

// One image of an icon to build. Pixels are given top row first: a palette
// index a pixel at 1, 4 and 8 bits, blue-green-red (and alpha at 32 bits)
// bytes a pixel at 24 and 32 bits, a little-endian 16-bit word at 16.
struct TImageSpec {
    int Width = 1, Height = 1;
    int Bits = 24;        // the header's bit count (0 is written as it is)
    int HeaderBits = -1;  // -1: Bits
    std::vector<TRGB> Palette;
    std::int64_t ColorsUsed = 0;
    std::vector<std::uint8_t> Pixels;
    // One flag a pixel, top row first: the AND mask (true: transparent).
    std::vector<bool> And;
    bool WithMask = true;    // no mask bytes at all when false
    std::uint32_t InfoSize = 40;
    std::int64_t HeaderHeight = -1; // -1: twice Height
    Bytes Png;                      // not empty: the image is this PNG stream
    // Directory entry fields; -1 takes them from the image.
    int DirWidth = -1, DirHeight = -1, ColorCount = -1, Reserved = 0, Planes = -1, BitCount = -1;
    std::int64_t BytesInRes = -1;
};

inline Bytes ImageBytes(const TImageSpec& s)
{
    if (!s.Png.empty())
        return s.Png;
    Bytes b(s.InfoSize, 0);
    Put(b, 0, s.InfoSize, 4);
    Put(b, 4, std::uint32_t(s.Width), 4);
    Put(b, 8, std::uint32_t(s.HeaderHeight >= 0 ? s.HeaderHeight : 2 * s.Height), 4);
    Put(b, 12, 1, 2);
    Put(b, 14, std::uint32_t(s.HeaderBits >= 0 ? s.HeaderBits : s.Bits), 2);
    Put(b, 32, std::uint32_t(s.ColorsUsed), 4);
    for (const TRGB& c : s.Palette)
        b.insert(b.end(), {c.b, c.g, c.r, 0});
    const int bits = s.Bits;
    const std::size_t stride = std::size_t((std::int64_t(s.Width) * bits + 31) / 32 * 4);
    const int bpp = bits / 8;
    for (int r = 0; r < s.Height; ++r) {
        const int y = s.Height - 1 - r;
        Bytes row(stride, 0);
        for (int x = 0; x < s.Width; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(s.Width) + std::size_t(x);
            switch (bits) {
            case 1: if (s.Pixels[i]) row[std::size_t(x / 8)] |= std::uint8_t(0x80 >> (x % 8)); break;
            case 4: row[std::size_t(x / 2)] |= std::uint8_t((x % 2) ? s.Pixels[i] & 15 : (s.Pixels[i] & 15) << 4); break;
            case 8: row[std::size_t(x)] = s.Pixels[i]; break;
            default:
                std::memcpy(&row[std::size_t(x) * std::size_t(bpp)], &s.Pixels[i * std::size_t(bpp)], std::size_t(bpp));
            }
        }
        b.insert(b.end(), row.begin(), row.end());
    }
    if (s.WithMask) {
        const std::size_t mstride = std::size_t((s.Width + 31) / 32 * 4);
        for (int r = 0; r < s.Height; ++r) {
            const int y = s.Height - 1 - r;
            Bytes row(mstride, 0);
            for (int x = 0; x < s.Width; ++x)
                if (!s.And.empty() && s.And[std::size_t(y) * std::size_t(s.Width) + std::size_t(x)])
                    row[std::size_t(x / 8)] |= std::uint8_t(0x80 >> (x % 8));
            b.insert(b.end(), row.begin(), row.end());
        }
    }
    return b;
}

// An icon (Type 1) or cursor (Type 2) of the given images, in order.
inline Bytes MakeIco(const std::vector<TImageSpec>& Images, int Type = 1)
{
    Bytes b(6 + 16 * Images.size(), 0);
    Put(b, 2, std::uint32_t(Type), 2);
    Put(b, 4, std::uint32_t(Images.size()), 2);
    for (std::size_t i = 0; i < Images.size(); ++i) {
        const TImageSpec& s = Images[i];
        const Bytes img = ImageBytes(s);
        const std::size_t e = 6 + 16 * i;
        const int dw = s.DirWidth >= 0 ? s.DirWidth : (s.Width >= 256 ? 0 : s.Width);
        const int dh = s.DirHeight >= 0 ? s.DirHeight : (s.Height >= 256 ? 0 : s.Height);
        b[e] = std::uint8_t(dw);
        b[e + 1] = std::uint8_t(dh);
        b[e + 2] = std::uint8_t(s.ColorCount >= 0 ? s.ColorCount : s.Bits <= 8 && s.Png.empty() ? (1 << s.Bits) & 255 : 0);
        b[e + 3] = std::uint8_t(s.Reserved);
        Put(b, e + 4, std::uint32_t(s.Planes >= 0 ? s.Planes : 1), 2);
        Put(b, e + 6, std::uint32_t(s.BitCount >= 0 ? s.BitCount : s.Bits), 2);
        Put(b, e + 8, std::uint32_t(s.BytesInRes >= 0 ? s.BytesInRes : std::int64_t(img.size())), 4);
        Put(b, e + 12, std::uint32_t(b.size()), 4);
        b.insert(b.end(), img.begin(), img.end());
    }
    return b;
}

// --- reading and writing ----------------------------------------------------------------

struct TReadOptions {
    bool ParamsOnly = false;
    bool Native = false;
    bool Cursor = false;
    bool Resource = false;
    int Index = 0;
    int CancelAt = -1; // the progress event stops the read after so many calls
    std::optional<TRGB> Background = std::nullopt;
};

struct TReadResult {
    bool aborted = false;
    int steps = 0;
    TIEBitmap bmp;
    TIOParams params;
    std::unique_ptr<TIEMask> mask;
};

inline std::unique_ptr<TReadResult> ReadBytes(std::span<const std::uint8_t> bytes, const TReadOptions& o = {})
{
    auto res = std::make_unique<TReadResult>();
    TIOParams& p = res->params;
    p.NativePixelFormat = o.Native;
    p.IsResource = o.Resource;
    p.SetImageIndex(o.Index);
    if (o.Background) {
        p.ICO_Background = *o.Background;
        p.CUR_Background = *o.Background;
    }
    TIEMemStream s(bytes.data(), std::int64_t(bytes.size()));
    TProgressRec prog;
    prog.Aborting = &res->aborted;
    TReadResult* r = res.get();
    const int cancelAt = o.CancelAt;
    prog.fOnProgress = [r, cancelAt](void*, int) {
        ++r->steps;
        if (cancelAt >= 0 && r->steps > cancelAt)
            r->aborted = true;
    };
    TIcoReadOptions ro;
    ro.ParamsOnly = o.ParamsOnly;
    if (o.Cursor)
        ReadCurStream(s, res->bmp, p, prog, res->mask, ro);
    else
        ReadIcoStream(s, res->bmp, p, prog, res->mask, ro);
    return res;
}

// Writes Bitmap as an icon of the given sizes and bit counts as a save does;
// nullopt when the writer set the abort flag.
inline std::optional<Bytes> WriteBytes(TIEBitmap& Bitmap, TIOParams& Params, const std::vector<TIOICOSize>& Sizes,
                                       const std::vector<int>& BitCounts, int CancelAt = -1)
{
    TMemoryStream s;
    bool aborted = false;
    int steps = 0;
    TProgressRec prog;
    prog.Aborting = &aborted;
    prog.fOnProgress = [&](void*, int) {
        if (CancelAt >= 0 && ++steps > CancelAt)
            aborted = true;
    };
    WriteIcoStream(s, Bitmap, Params, BitCounts, Sizes, prog);
    if (aborted)
        return std::nullopt;
    Bytes out(std::size_t(s.Size()));
    s.SetPosition(0);
    s.ReadBuffer(out.data(), std::int64_t(out.size()));
    return out;
}

// --- what came out ------------------------------------------------------------------------

struct TRGBA8 {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const TRGBA8&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TRGBA8& c)
{
    return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

inline TRGB Colour(TIEBitmap& b, int x, int y)
{
    switch (b.PixelFormat()) {
    case ie1g: return b.Pixels_ie1g(x, y) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    case ie8p: return b.Palette(b.Pixels_ie8(x, y));
    case ie8g: {
        const std::uint8_t v = b.Pixels_ie8(x, y);
        return TRGB{v, v, v};
    }
    default: return b.Pixels(x, y);
    }
}

// The picture a read gave, top row first: colour from the buffer, alpha from
// the mask it handed back or else the buffer's own alpha channel.
inline std::vector<TRGBA8> Picture(TReadResult& r)
{
    std::vector<TRGBA8> v;
    TIEBitmap& b = r.bmp;
    TIEBitmap* alpha = b.AlphaChannelOpt();
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
            const TRGB c = Colour(b, x, y);
            std::uint8_t a = 255;
            if (r.mask)
                a = std::uint8_t(r.mask->GetPixel(x, y));
            else if (alpha)
                a = alpha->Pixels_ie8(x, y);
            v.push_back(TRGBA8{c.r, c.g, c.b, a});
        }
    return v;
}

// The same of a buffer with its alpha channel.
inline std::vector<TRGBA8> Picture(TIEBitmap& b)
{
    std::vector<TRGBA8> v;
    TIEBitmap* alpha = b.AlphaChannelOpt();
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
            const TRGB c = Colour(b, x, y);
            std::uint8_t a = alpha ? alpha->Pixels_ie8(x, y) : 255;
            if (b.PixelFormat() == ie32RGB && b.AlphaLocation() == iaRGBA)
                a = b.Pixels_ie32RGB(x, y).a;
            v.push_back(TRGBA8{c.r, c.g, c.b, a});
        }
    return v;
}

// Colours of fully transparent pixels are nobody's business.
inline std::vector<TRGBA8> Visible(std::vector<TRGBA8> v)
{
    for (TRGBA8& c : v)
        if (c.a == 0)
            c = TRGBA8{0, 0, 0, 0};
    return v;
}

// 64-bit FNV-1a over red, green, blue and alpha of the visible picture.
inline std::uint64_t Checksum(const std::vector<TRGBA8>& Picture)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const TRGBA8& c : Visible(Picture))
        for (std::uint8_t v : {c.r, c.g, c.b, c.a}) {
            h ^= v;
            h *= 0x100000001b3ull;
        }
    return h;
}

// A directory entry as the bytes say it.
struct TDirEntry {
    int w = 0, h = 0, colors = 0, reserved = 0, planes = 0, bits = 0;
    std::uint32_t size = 0, offset = 0;
    bool operator==(const TDirEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TDirEntry& e)
{
    return os << "{" << e.w << "x" << e.h << " colours " << e.colors << " planes " << e.planes << " bits " << e.bits
              << " size " << e.size << " at " << e.offset << "}";
}

inline std::vector<TDirEntry> Directory(const Bytes& Ico)
{
    std::vector<TDirEntry> v;
    if (Ico.size() < 6)
        return v;
    const int n = int(Get(Ico, 4, 2));
    for (int i = 0; i < n && 6 + 16 * std::size_t(i) + 16 <= Ico.size(); ++i) {
        const std::size_t e = 6 + 16 * std::size_t(i);
        v.push_back(TDirEntry{Ico[e], Ico[e + 1], Ico[e + 2], Ico[e + 3], int(Get(Ico, e + 4, 2)),
                              int(Get(Ico, e + 6, 2)), Get(Ico, e + 8, 4), Get(Ico, e + 12, 4)});
    }
    return v;
}

// Fields of the bitmap header of the image at Offset.
struct TBitmapFields {
    std::uint32_t size = 0, width = 0, height = 0, planes = 0, bits = 0, compression = 0, imageSize = 0;
    std::uint32_t xppm = 0, yppm = 0;
};

inline TBitmapFields BitmapFields(const Bytes& Ico, std::size_t Offset)
{
    return TBitmapFields{Get(Ico, Offset, 4),      Get(Ico, Offset + 4, 4),  Get(Ico, Offset + 8, 4),
                         Get(Ico, Offset + 12, 2), Get(Ico, Offset + 14, 2), Get(Ico, Offset + 16, 4),
                         Get(Ico, Offset + 20, 4), Get(Ico, Offset + 24, 4), Get(Ico, Offset + 28, 4)};
}

// A buffer of the given size and format filled from a pattern, with an
// alpha channel when Alpha gives one (-1: none).
inline TRGB Noise(int x, int y, int k)
{
    std::uint32_t v = std::uint32_t(x) * 73856093u ^ std::uint32_t(y) * 19349663u ^ std::uint32_t(k) * 83492791u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return TRGB{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)};
}

} // namespace icotest
