// The photograph the processing benchmarks work on: a binary PPM (P6,
// 8-bit) named by DAPPLEMERE_BENCH_PHOTO, read once; without one a synthetic
// image with photo-like content stands in, and the program says so.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imaging/TIEBitmap.h"

namespace bench {

// Synthesize divides by these to get coordinates from 0 up to 1, so another size keeps the same
// scene layout.
constexpr int kSynthWidth = 4256, kSynthHeight = 2832;

// Header fields of a P6 file: decimal numbers between whitespace and '#'
// comments, ended by one whitespace byte. Reads never pass the end.
class TPpmHeader {
public:
    // The span does not own the bytes; the buffer must outlive the header object.
    explicit TPpmHeader(std::span<const std::uint8_t> bytes) : fBytes(bytes) {}

    bool Magic() { return Next() == 'P' && Next() == '6'; }
    // Skips whitespace and comments before the digits but leaves the byte after them unread, so
    // that EndOfHeader can take it. Call it after Magic, once per field.
    std::optional<int> Number()
    {
        for (;;) {
            const int c = Peek();
            if (c == '#')
                while (Peek() != -1 && Next() != '\n') {
                }
            else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                ++fPos;
            else
                break;
        }
        int v = 0, digits = 0;
        while (Peek() >= '0' && Peek() <= '9') {
            v = v * 10 + (Next() - '0');
            // The seventh digit is refused, which keeps v far from int overflow; leading zeros
            // count too, so 0000255 fails while 000255 gives 255.
            if (++digits > 6)
                return std::nullopt;
        }
        return digits ? std::optional<int>(v) : std::nullopt;
    }
    // Takes exactly one byte: the first pixel byte may itself have the value of a space or newline
    // and must not be skipped.
    bool EndOfHeader()
    {
        const int c = Next();
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    }
    std::size_t Position() const { return fPos; }

private:
    // -1 marks the end and cannot be mistaken for data, since bytes are 0 to 255.
    int Peek() const { return fPos < fBytes.size() ? fBytes[fPos] : -1; }
    int Next() { return fPos < fBytes.size() ? fBytes[fPos++] : -1; }

    std::span<const std::uint8_t> fBytes;
    std::size_t fPos = 0;
};

inline bool LoadPpm(const std::string& path, TIEBitmap& out, std::string& error)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    TPpmHeader h(bytes);
    if (!h.Magic()) {
        error = path + " is not a binary PPM";
        return false;
    }
    // Declarators are initialised left to right, which matches the order of the fields in the
    // file.
    const auto w = h.Number(), ht = h.Number(), maxval = h.Number();
    // EndOfHeader stands last because it moves the position; once it succeeds, Position() is the
    // offset of the first pixel byte.
    if (!w || !ht || !maxval || *w < 1 || *ht < 1 || *maxval != 255 || !h.EndOfHeader()) {
        error = path + ": only 8-bit P6 files are read";
        return false;
    }
    // Both sides are below 10^6, so the product cannot overflow.
    const std::uint64_t size = std::uint64_t(*w) * std::uint64_t(*ht) * 3;
    const std::size_t at = h.Position();
    // Subtracting after the first test avoids both wrap-around and an overflowing sum. A 2 x 2
    // image needs 12 bytes from here; extra bytes are ignored.
    if (at > bytes.size() || size > bytes.size() - at) {
        error = path + ": pixel data truncated";
        return false;
    }
    if (!out.Allocate(*w, *ht, ie24RGB)) {
        error = path + ": no memory for the image";
        return false;
    }
    const std::uint8_t* src = bytes.data() + at;
    for (int y = 0; y < *ht; ++y) {
        std::uint8_t* dst = out.Scanline(y);
        for (int x = 0; x < *w; ++x, src += 3, dst += 3) {
            // The file stores red, green, blue; the bitmap row takes blue first.
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
    }
    return true;
}

// Sky, hills and foliage-like texture with sensor noise: smooth areas, edges
// and a few hundred thousand distinct colours, like a landscape photograph.
inline void Synthesize(TIEBitmap& out)
{
    out.Allocate(kSynthWidth, kSynthHeight, ie24RGB);
    std::uint32_t seed = 12345;
    auto noise = [&seed] {
        // Unsigned arithmetic wraps, and the top four bits (0 to 15) become noise from -8 to 7.
        // The fixed seed gives the same image on every run.
        seed = seed * 1664525u + 1013904223u;
        return int(seed >> 28) - 8;
    };
    auto clamp = [](double v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (int y = 0; y < kSynthHeight; ++y) {
        std::uint8_t* p = out.Scanline(y);
        const double fy = double(y) / kSynthHeight;
        for (int x = 0; x < kSynthWidth; ++x, p += 3) {
            const double fx = double(x) / kSynthWidth;
            // The horizon stays between 0.34 and 0.56 of the height; rows above it are sky.
            const double horizon = 0.45 + 0.08 * std::sin(fx * 9.0) + 0.03 * std::sin(fx * 37.0);
            double r, g, b;
            if (fy < horizon) {
                r = 90 + 120 * fy + 20 * fx;
                g = 140 + 80 * fy;
                b = 230 - 40 * fy;
            } else {
                const double t = std::sin(fx * 220.0 + std::sin(fy * 90.0) * 3.0) * std::cos(fy * 180.0);
                r = 60 + 50 * t + 40 * fy;
                g = 110 + 60 * t - 30 * fy;
                b = 40 + 25 * t;
            }
            // Each channel draws its own noise, so the order of these calls is part of what makes
            // the image repeatable.
            p[0] = clamp(b + noise());
            p[1] = clamp(g + noise());
            p[2] = clamp(r + noise());
        }
    }
}

inline TIEBitmap& Photo()
{
    // Built on the first call and then shared by all callers, so a benchmark that alters pixels
    // works on its own copy.
    static const std::unique_ptr<TIEBitmap> photo = [] {
        auto b = std::make_unique<TIEBitmap>();
        const char* path = std::getenv("DAPPLEMERE_BENCH_PHOTO");
        std::string error;
        if (path && *path && LoadPpm(path, *b, error)) {
            std::printf("photograph: %s (%d x %d)\n", path, b->Width(), b->Height());
        } else {
            if (path && *path)
                std::printf("photograph not read: %s\n", error.c_str());
            std::printf("photograph: none (DAPPLEMERE_BENCH_PHOTO unset or unreadable); "
                        "using a synthetic %d x %d image\n",
                        kSynthWidth, kSynthHeight);
            Synthesize(*b);
        }
        std::fflush(stdout);
        return b;
    }();
    return *photo;
}

} // namespace bench
