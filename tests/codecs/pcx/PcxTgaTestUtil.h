// Helpers shared by the PCX, DCX and TGA tests: files as bytes, a decoded
// picture as RGBA bytes, reference pictures decoded by libpng, pictures made
// for the tests, and the outside tools (ImageMagick, netpbm) run on files in
// a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/TStream.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEMask.h"
#include "imaging/TIOParams.h"
#include "io/IEProgress.h"
#include "tests/TestCorpus.h"
#include "tests/TestTempDir.h"

namespace pxtest {

namespace fs = std::filesystem;
using TBytes = std::vector<std::uint8_t>;

inline TBytes Slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline void Spit(const fs::path& p, const TBytes& b)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// What a read left behind.
struct TRead {
    bool aborted = false;
    TIEBitmap bmp;
    TIOParams params;
    std::unique_ptr<TIEMask> mask;
    int steps = 0; // progress calls
};

// A reader as the tests call it: stream, buffer, record, progress, mask slot.
using TReaderFn =
    std::function<void(TStream&, TIEBitmap&, TIOParams&, TProgressRec&, std::unique_ptr<TIEMask>&)>;

// Reads Bytes with Reader; the progress event stops the read after CancelAt
// calls when that is not negative. Prepare may set record fields first.
inline std::unique_ptr<TRead> ReadWith(const TReaderFn& Reader, std::span<const std::uint8_t> Bytes, int CancelAt = -1,
                                       const std::function<void(TIOParams&)>& Prepare = {})
{
    auto r = std::make_unique<TRead>();
    if (Prepare)
        Prepare(r->params);
    TIEMemStream s(Bytes.data(), std::int64_t(Bytes.size()));
    TProgressRec prog;
    prog.Aborting = &r->aborted;
    TRead* res = r.get();
    prog.fOnProgress = [res, CancelAt](void*, int) {
        if (CancelAt >= 0 && ++res->steps > CancelAt)
            res->aborted = true;
        else if (CancelAt < 0)
            ++res->steps;
    };
    Reader(s, r->bmp, r->params, prog, r->mask);
    return r;
}

// A writer as the tests call it.
using TWriterFn = std::function<void(TStream&, TIEBitmap&, TIOParams&, TProgressRec&)>;

// The bytes Writer makes of Bitmap with Params; Aborted tells whether it failed.
inline TBytes WriteWith(const TWriterFn& Writer, TIEBitmap& Bitmap, TIOParams& Params, bool* Aborted = nullptr,
                        int CancelAt = -1)
{
    TMemoryStream s;
    bool aborted = false;
    TProgressRec prog;
    prog.Aborting = &aborted;
    int calls = 0;
    prog.fOnProgress = [&](void*, int) {
        if (CancelAt >= 0 && ++calls > CancelAt)
            aborted = true;
    };
    Writer(s, Bitmap, Params, prog);
    if (Aborted)
        *Aborted = aborted;
    return TBytes(s.Memory(), s.Memory() + s.Size());
}

// A stream that takes only the first Limit bytes written to it, as a full
// disk would.
class TShortStream : public TMemoryStream {
public:
    explicit TShortStream(std::int64_t Limit) : fLimit(Limit) {}
    std::int64_t Write(const void* Buffer, std::int64_t Count) override
    {
        const std::int64_t room = std::max<std::int64_t>(0, fLimit - Position());
        return TMemoryStream::Write(Buffer, std::min(Count, room));
    }

private:
    std::int64_t fLimit;
};

// A picture as RGBA bytes, top row first.
struct TRgba {
    int w = 0, h = 0;
    TBytes px;
    bool operator==(const TRgba&) const = default;
    const std::uint8_t* At(int x, int y) const { return px.data() + (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4; }
    // Where two pictures first differ, for a message.
    std::string FirstDifference(const TRgba& o) const
    {
        if (w != o.w || h != o.h)
            return std::to_string(w) + "x" + std::to_string(h) + " against " + std::to_string(o.w) + "x" +
                   std::to_string(o.h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (std::memcmp(At(x, y), o.At(x, y), 4) != 0) {
                    std::ostringstream m;
                    const std::uint8_t *a = At(x, y), *b = o.At(x, y);
                    m << "pixel (" << x << ", " << y << "): " << int(a[0]) << " " << int(a[1]) << " " << int(a[2]) << " "
                      << int(a[3]) << " against " << int(b[0]) << " " << int(b[1]) << " " << int(b[2]) << " "
                      << int(b[3]);
                    return m.str();
                }
        return "none";
    }
    // The same picture without its alpha (every alpha 255).
    TRgba Opaque() const
    {
        TRgba o = *this;
        for (std::size_t i = 3; i < o.px.size(); i += 4)
            o.px[i] = 255;
        return o;
    }
};

// 64-bit FNV-1a over red, green and blue of each pixel, top row first: the
// byte order of a binary PPM's pixels.
inline std::uint64_t ChecksumRgb(const TRgba& r)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < r.px.size(); ++i) {
        if (i % 4 == 3)
            continue;
        h ^= r.px[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// The buffer (ie1g or ie24RGB, any alpha channel or mask) as RGBA.
inline TRgba ToRgba(TIEBitmap& b, const TIEMask* Mask = nullptr)
{
    TRgba r;
    r.w = b.Width();
    r.h = b.Height();
    TIEBitmap* alpha = b.AlphaChannelOpt();
    for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w; ++x) {
            TRGB c;
            if (b.PixelFormat() == ie1g)
                c = b.Pixels_ie1g(x, y) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
            else
                c = b.Pixels_ie24RGB(x, y);
            std::uint8_t a = 255;
            if (Mask)
                a = std::uint8_t(Mask->GetPixel(x, y));
            else if (alpha)
                a = alpha->Pixels_ie8(x, y);
            r.px.insert(r.px.end(), {c.r, c.g, c.b, a});
        }
    return r;
}

// A PNG through libpng, as RGBA; nothing when it cannot be read.
inline std::optional<TRgba> ReadPng(const fs::path& p)
{
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, p.c_str()))
        return std::nullopt;
    img.format = PNG_FORMAT_RGBA;
    TRgba r;
    r.w = int(img.width);
    r.h = int(img.height);
    r.px.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, r.px.data(), 0, nullptr)) {
        png_image_free(&img);
        return std::nullopt;
    }
    return r;
}

// A netpbm file (P5, P6 or P7 with 1 to 4 channels, maxval 255) as RGBA.
inline std::optional<TRgba> ParseNetpbm(const TBytes& b)
{
    std::size_t at = 0;
    auto token = [&]() {
        std::string t;
        while (at < b.size()) {
            const char c = char(b[at]);
            if (c == '#') {
                while (at < b.size() && b[at] != '\n')
                    ++at;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++at;
                if (!t.empty())
                    return t;
            } else {
                t += c;
                ++at;
            }
        }
        return t;
    };
    const std::string magic = token();
    int w = 0, h = 0, depth = 0, maxval = 0;
    if (magic == "P5" || magic == "P6") {
        w = std::stoi(token());
        h = std::stoi(token());
        maxval = std::stoi(token());
        depth = magic == "P5" ? 1 : 3;
    } else if (magic == "P7") {
        for (std::string t = token(); t != "ENDHDR" && !t.empty(); t = token()) {
            if (t == "WIDTH")
                w = std::stoi(token());
            else if (t == "HEIGHT")
                h = std::stoi(token());
            else if (t == "DEPTH")
                depth = std::stoi(token());
            else if (t == "MAXVAL")
                maxval = std::stoi(token());
            else if (t == "TUPLTYPE")
                token();
        }
    } else {
        return std::nullopt;
    }
    if (maxval != 255 || depth < 1 || depth > 4 || b.size() - at < std::size_t(w) * std::size_t(h) * std::size_t(depth))
        return std::nullopt;
    TRgba r;
    r.w = w;
    r.h = h;
    for (std::size_t i = 0; i < std::size_t(w) * std::size_t(h); ++i) {
        const std::uint8_t* p = b.data() + at + i * std::size_t(depth);
        switch (depth) {
        case 1: r.px.insert(r.px.end(), {p[0], p[0], p[0], 255}); break;
        case 2: r.px.insert(r.px.end(), {p[0], p[0], p[0], p[1]}); break;
        case 3: r.px.insert(r.px.end(), {p[0], p[1], p[2], 255}); break;
        default: r.px.insert(r.px.end(), {p[0], p[1], p[2], p[3]}); break;
        }
    }
    return r;
}

// --- pictures made for the tests ---------------------------------------------------------

constexpr int kTrueColor = 0, kBlackWhite = -3, kTwoColors = -2, kOneColor = -1;

// NColors colours in bands on the left and changing at every pixel on the
// right (runs and literals both), so that every palette depth holds them
// exactly; black and white; two other colours; one colour; or a colour for
// each pixel. Some colour bytes are 192 or more (counts in PCX run-length
// code).
inline TRGB SourceColor(int x, int y, int NColors)
{
    if (NColors == kTrueColor)
        return TRGB{std::uint8_t(x * y + 200), std::uint8_t(y * 11), std::uint8_t(x * 7)};
    if (NColors == kBlackWhite)
        return (x / 3 + y) % 2 ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    if (NColors == kTwoColors)
        return (x / 3 + y) % 2 ? TRGB{40, 220, 250} : TRGB{120, 10, 60};
    if (NColors == kOneColor)
        return TRGB{40, 220, 250};
    const int i = (x < 20 ? x / 3 + y * 5 : x * 7 + y * 3) % NColors;
    return TRGB{std::uint8_t(i * 31 + 200), std::uint8_t(i * 97 + 30), std::uint8_t(i * 53)};
}

inline std::uint8_t SourceAlpha(int x, int y)
{
    return std::uint8_t(x * 13 + y * 3);
}

// A W x H ie24RGB picture, with the alpha above when asked.
inline void MakeSource(TIEBitmap& b, int NColors, bool Alpha = false, int W = 37, int H = 23)
{
    b.Allocate(W, H, ie24RGB);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            b.SetPixels_ie24RGB(x, y, SourceColor(x, y, NColors));
    if (Alpha) {
        TIEBitmap* a = b.AlphaChannel();
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                a->SetPixels_ie8(x, y, SourceAlpha(x, y));
    }
}

// The same picture as a binary PPM, or a PAM with alpha, for the outside tools.
inline TBytes SourceNetpbm(int NColors, bool Alpha = false, int W = 37, int H = 23)
{
    const std::string head = Alpha ? "P7\nWIDTH " + std::to_string(W) + "\nHEIGHT " + std::to_string(H) +
                                         "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                                   : "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
    TBytes b(head.begin(), head.end());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const TRGB c = SourceColor(x, y, NColors);
            b.insert(b.end(), {c.r, c.g, c.b});
            if (Alpha)
                b.push_back(SourceAlpha(x, y));
        }
    return b;
}

// The picture as RGBA, the way ToRgba gives a decoded one.
inline TRgba SourceRgba(int NColors, bool Alpha = false, int W = 37, int H = 23)
{
    TRgba r;
    r.w = W;
    r.h = H;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const TRGB c = SourceColor(x, y, NColors);
            r.px.insert(r.px.end(), {c.r, c.g, c.b, Alpha ? SourceAlpha(x, y) : std::uint8_t(255)});
        }
    return r;
}

// The picture flattened onto white as the writers do it.
inline TRgba OnWhite(const TRgba& in)
{
    TRgba r = in;
    for (std::size_t i = 0; i < r.px.size(); i += 4) {
        const int a = r.px[i + 3];
        for (int c = 0; c < 3; ++c)
            r.px[i + std::size_t(c)] = std::uint8_t((r.px[i + std::size_t(c)] * a + 255 * (255 - a) + 127) / 255);
        r.px[i + 3] = 255;
    }
    return r;
}

// --- outside tools -------------------------------------------------------------------------

inline bool HaveTool(const std::string& Name)
{
    const std::string cmd = "command -v " + Name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a shell command; true when it exited with 0.
inline bool RunCommand(const std::string& Cmd)
{
    const std::string full = Cmd + " 2>/dev/null";
    const int st = std::system(full.c_str());
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

inline std::string Quoted(const fs::path& p)
{
    return "'" + p.string() + "'";
}

} // namespace pxtest

// Skips the test, saying why, when one of the outside tools is missing.
#define PXTEST_REQUIRE_TOOLS(...)                                                                     \
    do {                                                                                              \
        for (const char* tool_ : {__VA_ARGS__})                                                       \
            if (!::pxtest::HaveTool(tool_))                                                           \
                GTEST_SKIP() << tool_ << " is not on the PATH (Debian packages imagemagick and "      \
                                         "netpbm); interoperability test skipped";                    \
    } while (false)
