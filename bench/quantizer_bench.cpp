// The colour quantiser on a real photograph: building the palette (network
// for 256 colours, box split for 16) and mapping every pixel through
// RGBIndex row by row, plus the ie24RGB -> ie8p conversion that uses both.
// The same photograph in grey (ie24RGB and ie8g) and as a 256-colour palette
// image times the other ways in: the grey ramp, and a palette source
// (its own palette at 256 colours, a method on its true colours at 16).
//
// The photograph comes as a binary PPM (P6, 8-bit), named by the environment
// variable DAPPLEMERE_QUANT_PPM or by --ppm=PATH; run_quantizer_bench.sh
// makes one. Without it every benchmark is skipped with a message, so the
// smoke run under ctest passes. With DAPPLEMERE_QUANT_OUT=folder the program
// first writes the quantised images there (q256.ppm, q16.ppm and, when the
// conversion works, ie8p.ppm) so that the script can measure their PSNR.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/CheckedMath.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEQuantizer.h"

namespace {

// --- a small P6 reader, bounds-checked over the file's bytes

class PpmReader {
public:
    explicit PpmReader(std::span<const std::uint8_t> bytes) : fBytes(bytes) {}

    // Header numbers are decimal, separated by whitespace and '#' comments.
    std::optional<int> Number()
    {
        SkipSpaceAndComments();
        std::int64_t v = 0;
        std::size_t digits = 0;
        while (fPos < fBytes.size() && fBytes[fPos] >= '0' && fBytes[fPos] <= '9') {
            v = v * 10 + (fBytes[fPos++] - '0');
            if (v > 1'000'000)
                return std::nullopt;
            ++digits;
        }
        if (digits == 0)
            return std::nullopt;
        return int(v);
    }
    bool Magic() { return Take() == 'P' && Take() == '6'; }
    // Exactly one whitespace byte ends the header.
    bool EndOfHeader()
    {
        const int c = Take();
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }
    std::size_t Position() const { return fPos; }
    std::size_t Remaining() const { return fBytes.size() - fPos; }

private:
    int Take() { return fPos < fBytes.size() ? fBytes[fPos++] : -1; }
    void SkipSpaceAndComments()
    {
        while (fPos < fBytes.size()) {
            const std::uint8_t c = fBytes[fPos];
            if (c == '#') {
                while (fPos < fBytes.size() && fBytes[fPos] != '\n')
                    ++fPos;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++fPos;
            } else {
                return;
            }
        }
    }

    std::span<const std::uint8_t> fBytes;
    std::size_t fPos = 0;
};

std::unique_ptr<TIEBitmap> LoadPpm(const std::string& path, std::string& error)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot open " + path;
        return nullptr;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    PpmReader r(bytes);
    if (!r.Magic()) {
        error = path + " is not a binary PPM (P6)";
        return nullptr;
    }
    const auto w = r.Number(), h = r.Number(), maxval = r.Number();
    if (!w || !h || !maxval || *w < 1 || *h < 1 || *maxval != 255 || !r.EndOfHeader()) {
        error = path + ": unsupported PPM header (8-bit P6 only)";
        return nullptr;
    }
    const auto size = checked_mul(std::int64_t(*w) * *h, 3);
    if (!size || std::uint64_t(*size) > r.Remaining()) {
        error = path + ": truncated pixel data";
        return nullptr;
    }
    auto bmp = std::make_unique<TIEBitmap>();
    if (!bmp->Allocate(*w, *h, ie24RGB)) {
        error = path + ": the image buffer could not be allocated";
        return nullptr;
    }
    const std::uint8_t* src = bytes.data() + r.Position();
    for (int y = 0; y < *h; ++y) {
        std::uint8_t* dst = bmp->Scanline(y);
        for (int x = 0; x < *w; ++x, src += 3, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
    }
    return bmp;
}

// Writes Palette entries of the indices that index(x, y) gives.
template <typename IndexOf>
bool WritePpm(const std::string& path, int w, int h, const TRGB* palette, IndexOf index)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::fprintf(f, "P6\n%d %d\n255\n", w, h);
    std::vector<std::uint8_t> row(std::size_t(w) * 3);
    bool ok = true;
    for (int y = 0; y < h && ok; ++y) {
        index.Row(y);
        for (int x = 0; x < w; ++x) {
            const TRGB c = palette[index(x)];
            row[std::size_t(x) * 3] = c.r;
            row[std::size_t(x) * 3 + 1] = c.g;
            row[std::size_t(x) * 3 + 2] = c.b;
        }
        ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    return std::fclose(f) == 0 && ok;
}

// --- the photograph, loaded once

std::string gPhotoPath;
std::string gPhotoError = "no photograph given: set DAPPLEMERE_QUANT_PPM or pass --ppm=PATH "
                          "(bench/run_quantizer_bench.sh makes one)";
std::unique_ptr<TIEBitmap> gPhoto;

TIEBitmap* Photo(benchmark::State& state)
{
    if (!gPhoto)
        state.SkipWithError(gPhotoError.c_str());
    return gPhoto.get();
}

void SetCounters(benchmark::State& state, const TIEBitmap& photo)
{
    state.counters["Mpx"] = double(photo.Width()) * photo.Height() / 1e6;
    state.SetItemsProcessed(state.iterations() * std::int64_t(photo.Width()) * photo.Height());
}

// Every pixel through RGBIndex, row by row; returns a checksum so nothing is
// optimised away.
std::uint64_t MapImage(const TIEBitmap& photo, const TIEQuantizer& q)
{
    std::uint64_t sum = 0;
    const int w = photo.Width();
    for (int k = 0; k < photo.Height(); ++k) {
        const std::uint8_t* p = photo.Scanline(photo.StorageRow(k));
        for (int x = 0; x < w; ++x, p += 3)
            sum += std::uint64_t(q.RGBIndex(TRGB{p[0], p[1], p[2]}));
    }
    return sum;
}

void BM_Build(benchmark::State& state)
{
    TIEBitmap* photo = Photo(state);
    if (!photo)
        return;
    const int ncol = int(state.range(0));
    std::vector<TRGB> pal(static_cast<std::size_t>(ncol));
    int method = -1;
    for (auto _ : state) {
        TIEQuantizer q(*photo, pal.data(), ncol);
        method = q.Method();
        benchmark::DoNotOptimize(pal.data());
    }
    state.SetLabel(method == 0 ? "network" : method == 1 ? "box split" : "no method ran");
    SetCounters(state, *photo);
}

void BM_MapImage(benchmark::State& state)
{
    TIEBitmap* photo = Photo(state);
    if (!photo)
        return;
    const int ncol = int(state.range(0));
    std::vector<TRGB> pal(static_cast<std::size_t>(ncol));
    // A fresh quantiser per pass: the network remembers the answers it has
    // given, and a second pass over the same image would only time that.
    for (auto _ : state) {
        state.PauseTiming();
        auto q = std::make_unique<TIEQuantizer>(*photo, pal.data(), ncol);
        state.ResumeTiming();
        benchmark::DoNotOptimize(MapImage(*photo, *q));
    }
    SetCounters(state, *photo);
}

// Palette and mapping together: what replacing every pixel costs.
void BM_BuildAndMap(benchmark::State& state)
{
    TIEBitmap* photo = Photo(state);
    if (!photo)
        return;
    const int ncol = int(state.range(0));
    std::vector<TRGB> pal(static_cast<std::size_t>(ncol));
    for (auto _ : state) {
        TIEQuantizer q(*photo, pal.data(), ncol);
        benchmark::DoNotOptimize(MapImage(*photo, q));
    }
    SetCounters(state, *photo);
}

// The photograph in another form, made once: grey in 24 bits, grey in 8
// bits, or reduced to a 256-colour palette image.
enum TPhotoForm { pfGrey24, pfGrey8, pfPalette };

TIEBitmap* PhotoAs(benchmark::State& state, TPhotoForm form)
{
    static std::unique_ptr<TIEBitmap> forms[3];
    TIEBitmap* photo = Photo(state);
    if (!photo)
        return nullptr;
    std::unique_ptr<TIEBitmap>& b = forms[form];
    if (!b) {
        b = std::make_unique<TIEBitmap>();
        b->Assign(*photo);
        if (form == pfPalette) {
            b->SetPixelFormat(ie8p);
        } else {
            b->SetPixelFormat(ie8g);
            if (form == pfGrey24)
                b->SetPixelFormat(ie24RGB);
        }
    }
    return b.get();
}

// Arguments: the form, then the number of colours.
void BM_BuildFrom(benchmark::State& state)
{
    TIEBitmap* image = PhotoAs(state, TPhotoForm(state.range(0)));
    if (!image)
        return;
    const int ncol = int(state.range(1));
    std::vector<TRGB> pal(static_cast<std::size_t>(ncol));
    int method = -1;
    for (auto _ : state) {
        TIEQuantizer q(*image, pal.data(), ncol);
        method = q.Method();
        benchmark::DoNotOptimize(pal.data());
    }
    state.SetLabel(method == 0 ? "network" : method == 1 ? "box split" : "no method ran");
    SetCounters(state, *image);
}

// ie24RGB to the format given as the argument, the whole photograph per
// iteration (ie8p builds a 256-colour palette with the quantiser).
void BM_ConvertFrom24(benchmark::State& state)
{
    TIEBitmap* photo = Photo(state);
    if (!photo)
        return;
    const auto target = static_cast<TIEPixelFormat>(state.range(0));
    TIEBitmap work;
    for (auto _ : state) {
        state.PauseTiming();
        work.Assign(*photo);
        state.ResumeTiming();
        work.SetPixelFormat(target);
        benchmark::DoNotOptimize(work.Scanline(0));
    }
    SetCounters(state, *photo);
}

BENCHMARK(BM_Build)->Arg(256)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MapImage)->Arg(256)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildAndMap)->Arg(256)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildFrom)
    ->ArgNames({"form", "colours"})
    ->Args({pfGrey24, 256})
    ->Args({pfGrey24, 16})
    ->Args({pfGrey8, 16})
    ->Args({pfPalette, 256})
    ->Args({pfPalette, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ConvertFrom24)
    ->ArgName("to")
    ->Arg(ie8p)
    ->Arg(ie1g)
    ->Arg(ie8g)
    ->Arg(ie16g)
    ->Arg(ie32f)
    ->Arg(ieCMYK)
    ->Arg(ie48RGB)
    ->Arg(ieCIELab)
    ->Arg(ie32RGB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

struct QuantizerIndex {
    const TIEBitmap& photo;
    const TIEQuantizer& q;
    const std::uint8_t* row = nullptr;
    void Row(int y) { row = photo.Scanline(y); }
    int operator()(int x) const
    {
        const std::uint8_t* p = row + std::int64_t(x) * 3;
        return q.RGBIndex(TRGB{p[0], p[1], p[2]});
    }
};

struct Ie8pIndex {
    const TIEBitmap& image;
    const std::uint8_t* row = nullptr;
    void Row(int y) { row = image.Scanline(y); }
    int operator()(int x) const { return row[x]; }
};

// The quantised images for the script's PSNR figures.
bool WriteResults(const std::string& folder)
{
    TIEBitmap& photo = *gPhoto;
    for (int ncol : {256, 16}) {
        std::vector<TRGB> pal(static_cast<std::size_t>(ncol));
        TIEQuantizer q(photo, pal.data(), ncol);
        const std::string path = folder + "/q" + std::to_string(ncol) + ".ppm";
        if (!WritePpm(path, photo.Width(), photo.Height(), pal.data(), QuantizerIndex{photo, q})) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return false;
        }
    }
    {
        TIEBitmap converted;
        converted.Assign(photo);
        converted.SetPixelFormat(ie8p);
        const std::string path = folder + "/ie8p.ppm";
        if (!WritePpm(path, converted.Width(), converted.Height(), converted.PaletteBuffer(),
                      Ie8pIndex{converted})) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Our own option comes out before the library sees the rest.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--ppm=", 6) == 0)
            gPhotoPath = argv[i] + 6;
        else
            args.push_back(argv[i]);
    }
    if (gPhotoPath.empty())
        if (const char* env = std::getenv("DAPPLEMERE_QUANT_PPM"))
            gPhotoPath = env;
    if (!gPhotoPath.empty()) {
        std::string error;
        gPhoto = LoadPpm(gPhotoPath, error);
        if (!gPhoto)
            gPhotoError = error;
    }
    if (gPhoto)
        std::fprintf(stderr, "photograph: %s, %d x %d\n", gPhotoPath.c_str(), gPhoto->Width(), gPhoto->Height());
    else
        std::fprintf(stderr, "skipping the quantiser benchmarks: %s\n", gPhotoError.c_str());

    if (const char* out = std::getenv("DAPPLEMERE_QUANT_OUT"); out && gPhoto)
        if (!WriteResults(out))
            return 1;

    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
