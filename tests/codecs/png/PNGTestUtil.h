// Helpers shared by the PNG tests: reading and writing bytes as a load and a
// save do, a PNG encoder of its own for fixtures (chunks and zlib by hand,
// no libpng, so that every colour type, depth, interlace and fault can be
// spelt out), and libpng's simplified API as the independent decoder whose
// pixels ours must match.
#pragma once

#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/png/png.h"
#include "tests/TestCorpus.h"

namespace pngtest {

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

struct TReadResult {
    bool aborted = false;
    int steps = 0;
    TIEBitmap bmp;
    TIOParams params;
};

// Reads a PNG as a load does; the progress event stops the read after
// CancelAt calls when that is not negative.
inline std::unique_ptr<TReadResult> ReadBytes(std::span<const std::uint8_t> bytes, bool ParamsOnly = false,
                                              bool Native = false, int CancelAt = -1)
{
    auto res = std::make_unique<TReadResult>();
    res->params.NativePixelFormat = Native;
    TIEMemStream s(bytes.data(), std::int64_t(bytes.size()));
    TProgressRec prog;
    prog.Aborting = &res->aborted;
    TReadResult* r = res.get();
    prog.fOnProgress = [r, CancelAt](void*, int) {
        ++r->steps;
        if (CancelAt >= 0 && r->steps > CancelAt)
            r->aborted = true;
    };
    TPngReadOptions o;
    o.ParamsOnly = ParamsOnly;
    ReadPngStream(s, res->bmp, res->params, prog, o);
    return res;
}

// Writes Bitmap with Params as a save does; nullopt when the writer set the
// abort flag.
inline std::optional<Bytes> WriteBytes(TIEBitmap& Bitmap, TIOParams& Params, int CancelAt = -1)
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
    WritePngStream(s, Bitmap, Params, prog);
    if (aborted)
        return std::nullopt;
    Bytes out(std::size_t(s.Size()));
    s.SetPosition(0);
    s.ReadBuffer(out.data(), std::int64_t(out.size()));
    return out;
}

// --- chunks -------------------------------------------------------------------------------

struct TChunk {
    std::string Type;
    Bytes Data;
};

inline void PutBE32(Bytes& b, std::uint32_t v)
{
    b.insert(b.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}

inline std::uint32_t BE32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

inline Bytes ChunkBytes(const TChunk& c)
{
    Bytes b;
    PutBE32(b, std::uint32_t(c.Data.size()));
    b.insert(b.end(), c.Type.begin(), c.Type.end());
    b.insert(b.end(), c.Data.begin(), c.Data.end());
    const uLong crc = crc32(crc32(0, reinterpret_cast<const Bytef*>(c.Type.data()), 4), c.Data.data(),
                            uInt(c.Data.size()));
    PutBE32(b, std::uint32_t(crc));
    return b;
}

inline const Bytes Signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

inline Bytes Assemble(const std::vector<TChunk>& Chunks)
{
    Bytes b = Signature;
    for (const TChunk& c : Chunks) {
        const Bytes cb = ChunkBytes(c);
        b.insert(b.end(), cb.begin(), cb.end());
    }
    return b;
}

// The chunks of a PNG, without checking their CRCs.
inline std::vector<TChunk> Chunks(const Bytes& Png)
{
    std::vector<TChunk> out;
    std::size_t p = 8;
    while (p + 12 <= Png.size()) {
        const std::uint32_t n = BE32(&Png[p]);
        if (p + 12 + n > Png.size())
            break;
        out.push_back({std::string(Png.begin() + std::ptrdiff_t(p) + 4, Png.begin() + std::ptrdiff_t(p) + 8),
                       Bytes(Png.begin() + std::ptrdiff_t(p) + 8, Png.begin() + std::ptrdiff_t(p + 8 + n))});
        p += 12 + n;
    }
    return out;
}

inline const TChunk* FindChunk(const std::vector<TChunk>& Cs, const std::string& Type)
{
    for (const TChunk& c : Cs)
        if (c.Type == Type)
            return &c;
    return nullptr;
}

// --- a PNG encoder of the tests' own ------------------------------------------------------

// Sample c of pixel (x, y), at most 2^Depth - 1 (a palette index for type 3).
using TSampleFn = std::function<std::uint32_t(int x, int y, int c)>;

struct TPngSpec {
    std::uint32_t Width = 1, Height = 1;
    int Depth = 8;
    int ColorType = 2;
    bool Interlaced = false;
    TSampleFn Sample;
    std::vector<std::array<std::uint8_t, 3>> Palette; // red, green, blue
    Bytes Trns;                                         // the tRNS chunk's data, as stored
    std::vector<TChunk> Before;                         // chunks between IHDR (and PLTE) and IDAT
    std::vector<TChunk> After;                          // chunks between IDAT and IEND
    std::size_t IdatSplit = 0;                          // bytes per IDAT chunk; 0: one chunk
};

inline int SpecChannels(int ColorType)
{
    return ColorType == 2 ? 3 : ColorType == 4 ? 2 : ColorType == 6 ? 4 : 1;
}

inline Bytes IhdrData(std::uint32_t W, std::uint32_t H, int Depth, int ColorType, bool Interlaced)
{
    Bytes d;
    PutBE32(d, W);
    PutBE32(d, H);
    d.insert(d.end(), {std::uint8_t(Depth), std::uint8_t(ColorType), 0, 0, std::uint8_t(Interlaced ? 1 : 0)});
    return d;
}

// The filtered rows (filter type 0) of the whole image or of one Adam7 pass.
inline void AppendRows(const TPngSpec& s, int x0, int y0, int dx, int dy, Bytes& raw)
{
    const int ch = SpecChannels(s.ColorType);
    for (std::uint32_t y = std::uint32_t(y0); y < s.Height; y += std::uint32_t(dy)) {
        if (std::uint32_t(x0) >= s.Width)
            return;
        raw.push_back(0);
        std::uint32_t acc = 0;
        int bits = 0;
        for (std::uint32_t x = std::uint32_t(x0); x < s.Width; x += std::uint32_t(dx)) {
            for (int c = 0; c < ch; ++c) {
                const std::uint32_t v = s.Sample(int(x), int(y), c);
                if (s.Depth == 16) {
                    raw.push_back(std::uint8_t(v >> 8));
                    raw.push_back(std::uint8_t(v));
                } else if (s.Depth == 8) {
                    raw.push_back(std::uint8_t(v));
                } else {
                    acc = acc << s.Depth | (v & ((1u << s.Depth) - 1));
                    bits += s.Depth;
                    if (bits == 8) {
                        raw.push_back(std::uint8_t(acc));
                        acc = 0;
                        bits = 0;
                    }
                }
            }
        }
        if (bits > 0)
            raw.push_back(std::uint8_t(acc << (8 - bits)));
    }
}

inline Bytes Deflate(const Bytes& raw, int Level = 9)
{
    uLongf n = compressBound(uLong(raw.size()));
    Bytes z(n);
    compress2(z.data(), &n, raw.data(), uLong(raw.size()), Level);
    z.resize(n);
    return z;
}

inline Bytes RawImageData(const TPngSpec& s)
{
    Bytes raw;
    if (!s.Interlaced) {
        AppendRows(s, 0, 0, 1, 1, raw);
    } else {
        static constexpr int a7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto& p : a7)
            AppendRows(s, p[0], p[1], p[2], p[3], raw);
    }
    return raw;
}

inline std::vector<TChunk> SpecChunks(const TPngSpec& s)
{
    std::vector<TChunk> cs;
    cs.push_back({"IHDR", IhdrData(s.Width, s.Height, s.Depth, s.ColorType, s.Interlaced)});
    if (!s.Palette.empty()) {
        Bytes p;
        for (const auto& e : s.Palette)
            p.insert(p.end(), e.begin(), e.end());
        cs.push_back({"PLTE", p});
    }
    if (!s.Trns.empty())
        cs.push_back({"tRNS", s.Trns});
    cs.insert(cs.end(), s.Before.begin(), s.Before.end());
    const Bytes z = Deflate(RawImageData(s));
    const std::size_t split = s.IdatSplit ? s.IdatSplit : z.size();
    for (std::size_t at = 0; at < z.size(); at += split)
        cs.push_back({"IDAT", Bytes(z.begin() + std::ptrdiff_t(at),
                                    z.begin() + std::ptrdiff_t(std::min(z.size(), at + split)))});
    cs.insert(cs.end(), s.After.begin(), s.After.end());
    cs.push_back({"IEND", {}});
    return cs;
}

inline Bytes MakePng(const TPngSpec& s)
{
    return Assemble(SpecChunks(s));
}

// A well-mixed sample value of Depth bits for pixel (x, y), channel c.
inline std::uint32_t Noise(int x, int y, int c, int Depth, std::uint32_t Seed = 1)
{
    std::uint32_t v = std::uint32_t(x) * 73856093u ^ std::uint32_t(y) * 19349663u ^ std::uint32_t(c + 1) * 83492791u ^
                      Seed * 2654435761u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return Depth >= 32 ? v : v & ((1u << Depth) - 1);
}

inline Bytes TextChunk(const std::string& Key, const std::string& Text)
{
    Bytes d(Key.begin(), Key.end());
    d.push_back(0);
    d.insert(d.end(), Text.begin(), Text.end());
    return d;
}

inline Bytes ZtxtChunk(const std::string& Key, const std::string& Text)
{
    Bytes d(Key.begin(), Key.end());
    d.push_back(0);
    d.push_back(0);
    const Bytes z = Deflate(Bytes(Text.begin(), Text.end()));
    d.insert(d.end(), z.begin(), z.end());
    return d;
}

inline Bytes ItxtChunk(const std::string& Key, const std::string& Lang, const std::string& Text, bool Compressed)
{
    Bytes d(Key.begin(), Key.end());
    d.insert(d.end(), {0, std::uint8_t(Compressed ? 1 : 0), 0});
    d.insert(d.end(), Lang.begin(), Lang.end());
    d.push_back(0);
    d.push_back(0); // no translated keyword
    const Bytes t(Text.begin(), Text.end());
    const Bytes body = Compressed ? Deflate(t) : t;
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// --- the reference decoder ----------------------------------------------------------------

// A picture as blue, green, red, alpha bytes, top row first.
struct TPicture {
    int Width = 0, Height = 0;
    Bytes BGRA;
    bool operator==(const TPicture&) const = default;
};

// Drops the chunks that would make libpng's simplified API correct colours
// (gAMA, cHRM, sRGB, iCCP): our reader hands the samples over as stored.
inline Bytes WithoutColourChunks(const Bytes& Png)
{
    std::vector<TChunk> keep;
    for (TChunk& c : Chunks(Png))
        if (c.Type != "gAMA" && c.Type != "cHRM" && c.Type != "sRGB" && c.Type != "iCCP")
            keep.push_back(std::move(c));
    return Assemble(keep);
}

// libpng's simplified API decoding the bytes as BGRA; 16-bit samples are
// taken as sRGB-encoded like 8-bit ones. nullopt when it refuses the file.
inline std::optional<TPicture> ReferenceDecode(const Bytes& Png)
{
    const Bytes bytes = WithoutColourChunks(Png);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return std::nullopt;
    image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    image.format = PNG_FORMAT_BGRA;
    TPicture p;
    p.Width = int(image.width);
    p.Height = int(image.height);
    p.BGRA.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, p.BGRA.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return p;
}

// Our buffer as BGRA: alpha from the alpha channel, 255 without one.
inline TPicture Picture(TIEBitmap& b)
{
    TPicture p;
    p.Width = b.Width();
    p.Height = b.Height();
    TIEBitmap* a = b.AlphaChannelOpt();
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
            TRGB c;
            switch (b.PixelFormat()) {
            case ie1g: c = b.Pixels_ie1g(x, y) ? TRGB{255, 255, 255} : TRGB{0, 0, 0}; break;
            case ie8g: c = TRGB{b.Pixels_ie8(x, y), b.Pixels_ie8(x, y), b.Pixels_ie8(x, y)}; break;
            case ie8p: c = b.Palette(b.Pixels_ie8(x, y)); break;
            case ie16g: {
                const std::uint8_t v = std::uint8_t(b.Pixels_ie16g(x, y) >> 8);
                c = TRGB{v, v, v};
                break;
            }
            default: c = b.Pixels_ie24RGB(x, y); break;
            }
            p.BGRA.insert(p.BGRA.end(), {c.b, c.g, c.r, std::uint8_t(a ? a->Pixels_ie8(x, y) : 255)});
        }
    return p;
}

// The largest difference of one byte between two pictures of one size, or
// 256 when the sizes differ.
inline int MaxDifference(const TPicture& a, const TPicture& b)
{
    if (a.Width != b.Width || a.Height != b.Height || a.BGRA.size() != b.BGRA.size())
        return 256;
    int d = 0;
    for (std::size_t i = 0; i < a.BGRA.size(); ++i)
        d = std::max(d, std::abs(int(a.BGRA[i]) - int(b.BGRA[i])));
    return d;
}

// Colour type and depth as the IHDR of the bytes states them.
struct TIhdr {
    std::uint32_t Width = 0, Height = 0;
    int Depth = 0, ColorType = -1, Interlace = -1;
};

inline TIhdr Ihdr(const Bytes& Png)
{
    TIhdr h;
    if (Png.size() < 33)
        return h;
    h.Width = BE32(&Png[16]);
    h.Height = BE32(&Png[20]);
    h.Depth = Png[24];
    h.ColorType = Png[25];
    h.Interlace = Png[28];
    return h;
}

} // namespace pngtest
