// JPEG decoding and encoding through the codec, beside libjpeg used
// directly on the same bytes in the same run: decodes with
// jpeg_read_scanlines into one buffer (blue, green, red, as our buffers
// hold pixels), encodes with jpeg_write_scanlines from one buffer, quality
// 90 and 4:2:0 sampling both ways. Goals: the codec within 1.05 of libjpeg
// for both, and its half and quarter scale loads at least 2 and 3.5 times as
// fast as the full-size load.
//
// Output buffers are reused between iterations on both sides (a TIEBitmap
// keeps a block of the same size; libjpeg's side keeps its vector), so the
// figures are of the decoding, not of page faults. Encodes write into memory
// that grows as it goes on both sides.
//
// The picture is the PPM or JPEG named by DAPPLEMERE_BENCH_JPEG_PHOTO
// (run_jpeg_bench.sh makes a 6000 x 4000 one from a photograph), encoded
// once by libjpeg at quality 90, 4:2:0, for the decodes; without it, a
// synthetic 320 x 240 picture, small enough for the smoke run.

#include <benchmark/benchmark.h>

#include <cctype>
#include <csetjmp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "codecs/jpeg/jpeg.h"
#include "io/TImageIO.h"

namespace {

struct TPicture {
    int w = 0, h = 0;
    std::vector<std::uint8_t> bgr; // top row first
    std::vector<std::uint8_t> jpeg;
};

struct TError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void ErrorExit(j_common_ptr c) { std::longjmp(reinterpret_cast<TError*>(c->err)->jump, 1); }

std::vector<std::uint8_t> Slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// A binary PPM (P6, maxval 255) into BGR rows.
bool ReadPpm(const std::vector<std::uint8_t>& b, TPicture& p)
{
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
            t += char(b[i++]);
        return t;
    };
    if (token() != "P6")
        return false;
    p.w = std::atoi(token().c_str());
    p.h = std::atoi(token().c_str());
    if (token() != "255" || p.w <= 0 || p.h <= 0)
        return false;
    ++i;
    const std::size_t n = std::size_t(p.w) * std::size_t(p.h) * 3;
    if (b.size() - i < n)
        return false;
    p.bgr.resize(n);
    for (std::size_t k = 0; k < n; k += 3) {
        p.bgr[k] = b[i + k + 2];
        p.bgr[k + 1] = b[i + k + 1];
        p.bgr[k + 2] = b[i + k];
    }
    return true;
}

// libjpeg used directly: the whole image into one BGR buffer.
bool LibjpegDecode(const std::vector<std::uint8_t>& jpeg, unsigned denom, std::vector<std::uint8_t>& out, int& w,
                   int& h)
{
    jpeg_decompress_struct info{};
    TError err{};
    info.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = &ErrorExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_BGR;
    info.scale_num = 1;
    info.scale_denom = denom;
    jpeg_start_decompress(&info);
    w = int(info.output_width);
    h = int(info.output_height);
    const std::size_t stride = std::size_t(w) * 3;
    out.resize(stride * std::size_t(h));
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.data() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// libjpeg used directly: quality 90, 4:2:0, from one BGR buffer into memory.
std::vector<std::uint8_t> LibjpegEncode(const TPicture& p)
{
    jpeg_compress_struct info{};
    TError err{};
    info.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = &ErrorExit;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&info);
        return {};
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &mem, &size);
    info.image_width = JDIMENSION(p.w);
    info.image_height = JDIMENSION(p.h);
    info.input_components = 3;
    info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 2;
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = std::size_t(p.w) * 3;
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(p.bgr.data() + stride * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<std::uint8_t> out(mem, mem + size);
    std::free(mem);
    return out;
}

const TPicture& Picture()
{
    static const TPicture pic = [] {
        TPicture p;
        const char* path = std::getenv("DAPPLEMERE_BENCH_JPEG_PHOTO");
        if (path && *path) {
            const std::vector<std::uint8_t> bytes = Slurp(path);
            if (!ReadPpm(bytes, p) && !LibjpegDecode(bytes, 1, p.bgr, p.w, p.h))
                throw std::runtime_error(std::string("cannot read ") + path);
        } else {
            p.w = 320;
            p.h = 240;
            p.bgr.resize(std::size_t(p.w) * p.h * 3);
            for (int y = 0; y < p.h; ++y)
                for (int x = 0; x < p.w; ++x)
                    for (int c = 0; c < 3; ++c)
                        p.bgr[(std::size_t(y) * p.w + x) * 3 + c] =
                            std::uint8_t(128 + 100 * std::sin(x * 0.03 * (c + 1)) * std::cos(y * 0.05));
        }
        p.jpeg = LibjpegEncode(p);
        return p;
    }();
    return pic;
}

void Label(benchmark::State& state, int w, int h)
{
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
    state.counters["Mpx/s"] =
        benchmark::Counter(double(Picture().w) * Picture().h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

TIOJPEGScale ScaleOf(unsigned denom)
{
    switch (denom) {
    case 2: return ioJPEG_HALF;
    case 4: return ioJPEG_QUARTER;
    case 8: return ioJPEG_EIGHTH;
    default: return ioJPEG_FULLSIZE;
    }
}

void BM_Decode_Libjpeg(benchmark::State& state)
{
    const TPicture& p = Picture();
    std::vector<std::uint8_t> out;
    int w = 0, h = 0;
    for (auto _ : state) {
        if (!LibjpegDecode(p.jpeg, unsigned(state.range(0)), out, w, h))
            state.SkipWithError("libjpeg failed");
        benchmark::DoNotOptimize(out.data());
    }
    Label(state, w, h);
}

void BM_Decode_Codec(benchmark::State& state)
{
    const TPicture& p = Picture();
    TIEBitmap bmp;
    TIOParams params;
    params.JPEG_Scale = ScaleOf(unsigned(state.range(0)));
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    for (auto _ : state) {
        TIEMemStream s(p.jpeg.data(), std::int64_t(p.jpeg.size()));
        ReadJpegStream(s, bmp, params, prog);
        if (aborting)
            state.SkipWithError("the codec failed");
        benchmark::DoNotOptimize(bmp.Scanline(0));
    }
    Label(state, bmp.Width(), bmp.Height());
}

// The whole load as the window does it: the dispatch, the record reset, the codec.
void BM_Decode_LoadFromBuffer(benchmark::State& state)
{
    const TPicture& p = Picture();
    TImageIO io;
    for (auto _ : state) {
        if (!io.LoadFromBuffer(p.jpeg.data(), std::int64_t(p.jpeg.size()), ioJPEG))
            state.SkipWithError("the load failed");
        benchmark::DoNotOptimize(io.IEBitmap()->Scanline(0));
    }
    Label(state, io.IEBitmap()->Width(), io.IEBitmap()->Height());
}

void BM_Encode_Libjpeg(benchmark::State& state)
{
    const TPicture& p = Picture();
    std::size_t size = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t> out = LibjpegEncode(p);
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    Label(state, p.w, p.h);
    state.counters["bytes"] = double(size);
}

void BM_Encode_Codec(benchmark::State& state)
{
    const TPicture& p = Picture();
    TIEBitmap bmp(p.w, p.h, ie24RGB);
    for (int y = 0; y < p.h; ++y)
        std::memcpy(bmp.Scanline(y), p.bgr.data() + std::size_t(y) * p.w * 3, std::size_t(p.w) * 3);
    TIOParams params;
    params.JPEG_Quality = 90;
    params.JPEG_CromaSubsampling = ioJPEG_HIGH;
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    std::size_t size = 0;
    for (auto _ : state) {
        TMemoryStream out;
        WriteJpegStream(out, bmp, params, prog);
        if (aborting)
            state.SkipWithError("the codec failed");
        size = std::size_t(out.Size());
        benchmark::DoNotOptimize(out.Memory());
    }
    Label(state, p.w, p.h);
    state.counters["bytes"] = double(size);
}

} // namespace

BENCHMARK(BM_Decode_Libjpeg)->ArgName("denom")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Codec)->ArgName("denom")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_LoadFromBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Libjpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Codec)->Unit(benchmark::kMillisecond);
