// PNG decoding and encoding by our codec, set beside libpng's simplified API
// on the same bytes in the same run.
//
// Decode: the same PNG file (written by libpng's simplified API from the
// photograph) read by ReadPngStream into a fresh buffer, by TImageIO (the
// whole load through the dispatch), and by png_image_begin_read_from_memory
// and png_image_finish_read into a fresh block of the same size, as BGR.
// Goal: ours within 1.05 of libpng's.
//
// Encode: the photograph written by WritePngStream and by
// png_image_write_to_memory, both into memory already there, at the same
// zlib level (6, libpng's default) and with the same filters (libpng's
// default for 8-bit RGB: all five, chosen per row). Goal: ours within 1.10
// in time and 1.02 in size. Our record's own defaults (level 5, no filter)
// are timed as well. Each encode reports the file's size as "bytes".
//
// The picture is the binary PPM named by DAPPLEMERE_BENCH_PPM (run_png_bench.sh
// makes a 6000 x 4000 one from a photograph), or else a synthetic 320 x 240
// picture, small enough for the smoke run.

#include <benchmark/benchmark.h>

#include <png.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/png/png.h"
#include "io/TImageIO.h"

namespace {

struct TPhoto {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgr; // top row first, no padding
    TIEBitmap bitmap;              // the same pixels as a buffer
    std::vector<std::uint8_t> png; // libpng's simplified API's file of it
};

std::vector<std::uint8_t> Slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// A binary PPM of maximum value 255, read as blue, green, red.
bool ReadPpm(const std::string& path, TPhoto& p)
{
    const std::vector<std::uint8_t> b = Slurp(path);
    std::size_t i = 0;
    auto token = [&]() {
        while (i < b.size() && (std::isspace(b[i]) || b[i] == '#')) {
            if (b[i] == '#')
                while (i < b.size() && b[i] != '\n')
                    ++i;
            else
                ++i;
        }
        std::string t;
        while (i < b.size() && !std::isspace(b[i]))
            t.push_back(char(b[i++]));
        return t;
    };
    if (token() != "P6")
        return false;
    p.width = std::stoi(token());
    p.height = std::stoi(token());
    if (token() != "255")
        return false;
    ++i;
    const std::size_t n = std::size_t(p.width) * std::size_t(p.height) * 3;
    if (b.size() < i + n)
        return false;
    p.bgr.resize(n);
    for (std::size_t k = 0; k < n; k += 3) {
        p.bgr[k] = b[i + k + 2];
        p.bgr[k + 1] = b[i + k + 1];
        p.bgr[k + 2] = b[i + k];
    }
    return true;
}

void Synthesise(TPhoto& p)
{
    p.width = 320;
    p.height = 240;
    p.bgr.resize(std::size_t(p.width) * p.height * 3);
    std::uint32_t seed = 12345;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            std::uint8_t* q = &p.bgr[(std::size_t(y) * p.width + x) * 3];
            q[0] = std::uint8_t(x + (seed >> 28));
            q[1] = std::uint8_t(y + (seed >> 29));
            q[2] = std::uint8_t(x ^ y);
        }
}

png_image ImageOf(const TPhoto& p)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(p.width);
    image.height = png_uint_32(p.height);
    image.format = PNG_FORMAT_BGR;
    return image;
}

const TPhoto& Photo()
{
    static const TPhoto* photo = [] {
        auto* p = new TPhoto;
        const char* path = std::getenv("DAPPLEMERE_BENCH_PPM");
        if (!(path && *path && ReadPpm(path, *p)))
            Synthesise(*p);
        p->bitmap.Allocate(p->width, p->height, ie24RGB);
        for (int y = 0; y < p->height; ++y)
            std::memcpy(p->bitmap.Scanline(y), &p->bgr[std::size_t(y) * p->width * 3], std::size_t(p->width) * 3);
        png_image image = ImageOf(*p);
        png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
        p->png.resize(size);
        if (!png_image_write_to_memory(&image, p->png.data(), &size, 0, p->bgr.data(), 0, nullptr))
            throw std::runtime_error("libpng could not write the photograph");
        p->png.resize(size);
        return p;
    }();
    return *photo;
}

void BM_DecodeOurs(benchmark::State& state)
{
    const TPhoto& p = Photo();
    for (auto _ : state) {
        TIEBitmap bitmap;
        TIOParams params;
        bool aborting = false;
        TProgressRec prog;
        prog.Aborting = &aborting;
        TIEMemStream s(p.png.data(), std::int64_t(p.png.size()));
        ReadPngStream(s, bitmap, params, prog);
        if (aborting || bitmap.Width() != p.width)
            state.SkipWithError("our reader failed");
        benchmark::DoNotOptimize(bitmap.Scanline(0));
    }
}
BENCHMARK(BM_DecodeOurs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeOursImageIO(benchmark::State& state)
{
    const TPhoto& p = Photo();
    for (auto _ : state) {
        TImageIO io;
        if (!io.LoadFromBuffer(p.png.data(), std::int64_t(p.png.size()), ioPNG))
            state.SkipWithError("the load failed");
        benchmark::DoNotOptimize(io.IEBitmap()->Scanline(0));
    }
}
BENCHMARK(BM_DecodeOursImageIO)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeLibpng(benchmark::State& state)
{
    const TPhoto& p = Photo();
    for (auto _ : state) {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, p.png.data(), p.png.size())) {
            state.SkipWithError("libpng could not begin");
            break;
        }
        image.format = PNG_FORMAT_BGR;
        // A fresh block, as our reader allocates its buffer.
        std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[PNG_IMAGE_SIZE(image)]);
        if (!png_image_finish_read(&image, nullptr, out.get(), 0, nullptr))
            state.SkipWithError("libpng could not read");
        benchmark::DoNotOptimize(out.get());
    }
}
BENCHMARK(BM_DecodeLibpng)->Unit(benchmark::kMillisecond)->UseRealTime();

// Our writer into a memory stream already of the file's size; Like: the
// simplified API's settings, else the record's defaults.
void BM_EncodeOurs(benchmark::State& state)
{
    const TPhoto& p = Photo();
    const bool like = state.range(0) != 0;
    TIEBitmap& bitmap = const_cast<TIEBitmap&>(p.bitmap);
    TMemoryStream s;
    s.SetSize(std::int64_t(p.png.size()) * 2);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        TIOParams params;
        if (like) {
            params.PNG_Compression = 6;
            params.PNG_Filter = ioPNG_FILTER_ALL;
        }
        bool aborting = false;
        TProgressRec prog;
        prog.Aborting = &aborting;
        s.SetPosition(0);
        WritePngStream(s, bitmap, params, prog);
        if (aborting)
            state.SkipWithError("our writer failed");
        bytes = s.Position();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_EncodeOurs)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeLibpng(benchmark::State& state)
{
    const TPhoto& p = Photo();
    std::vector<std::uint8_t> out(p.png.size() * 2);
    png_alloc_size_t bytes = 0;
    for (auto _ : state) {
        png_image image = ImageOf(p);
        bytes = out.size();
        if (!png_image_write_to_memory(&image, out.data(), &bytes, 0, p.bgr.data(), 0, nullptr))
            state.SkipWithError("libpng could not write");
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_EncodeLibpng)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
