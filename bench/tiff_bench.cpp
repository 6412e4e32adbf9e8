// TIFF decoding by our reader and encoding by our writer, set beside libtiff
// on the same pictures in the same run.
//
// The files: the photograph written by libtiff uncompressed, LZW with
// predictor 2, PackBits, Deflate (level 6, predictor 2) and JPEG (quality
// 90, YCbCr 4:2:0), in libtiff's default strips (64 rows for JPEG), and a
// bilevel page of text-like shapes in one T.6 (G4) strip.
//
// Ours: ReadTiffStream from the bytes in memory into a fresh buffer (ie24RGB
// for the photograph, ie1g for the fax page), as a load does. libtiff:
// TIFFClientOpen over the same bytes (no memory mapping) and
// TIFFReadEncodedStrip of every strip into one fresh buffer of the image's
// size, JPEG converted to RGB by libjpeg (JPEGCOLORMODE_RGB), as ours is.
// Beside them, memcpy of the uncompressed file's pixel bytes into a fresh
// block: the floor of any uncompressed load.
//
// Goals: ours at least as fast as libtiff for every compression, and the
// uncompressed load within 1.5 x memcpy.
//
// Encode: the photograph written by WriteTiffStream (uncompressed, LZW with
// predictor 2, PackBits, Deflate at the record's default level 6, JPEG at
// quality 80, 4:2:0) into memory already there, and by libtiff's
// TIFFWriteEncodedStrip with the same strips (our writer's: about 512 KiB
// of rows each; Deflate and JPEG one strip) from RGB rows in memory. Each
// reports the file's size as "bytes". Goals: within 1.2 of libtiff's time
// and 1.05 of its sizes.
//
// The photograph is the binary PPM named by DAPPLEMERE_BENCH_PPM
// (run_tiff_bench.sh makes a 6000 x 4000 one), and the fax page 10000 x
// 10000; without it a synthetic 320 x 240 picture and a 640 x 480 page,
// small enough for the smoke run.

#include <benchmark/benchmark.h>

#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchPhoto.h"
#include "codecs/tiff/tiff.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

// --- libtiff over memory --------------------------------------------------------------

struct TMemFile {
    const std::uint8_t* data = nullptr; // reading
    TBytes* out = nullptr;              // writing
    std::uint64_t size = 0, pos = 0;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n)
{
    auto* f = static_cast<TMemFile*>(h);
    const std::uint64_t left = f->pos < f->size ? f->size - f->pos : 0;
    const std::uint64_t k = std::min<std::uint64_t>(left, std::uint64_t(n));
    std::memcpy(buf, (f->out ? f->out->data() : f->data) + f->pos, std::size_t(k));
    f->pos += k;
    return tmsize_t(k);
}

tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n)
{
    auto* f = static_cast<TMemFile*>(h);
    if (!f->out)
        return 0;
    if (f->pos + std::uint64_t(n) > f->out->size())
        f->out->resize(std::size_t(f->pos + std::uint64_t(n)));
    std::memcpy(f->out->data() + f->pos, buf, std::size_t(n));
    f->pos += std::uint64_t(n);
    f->size = std::max<std::uint64_t>(f->size, f->pos);
    return n;
}

toff_t MemSeek(thandle_t h, toff_t off, int whence)
{
    auto* f = static_cast<TMemFile*>(h);
    const std::int64_t base = whence == SEEK_CUR ? std::int64_t(f->pos) : whence == SEEK_END ? std::int64_t(f->size) : 0;
    f->pos = std::uint64_t(base + std::int64_t(off));
    return f->pos;
}

int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<TMemFile*>(h)->size; }
int NoMap(thandle_t, void**, toff_t*) { return 0; }
void NoUnmap(thandle_t, void*, toff_t) {}

TIFF* Open(TMemFile& f, const char* mode)
{
    // "m": no memory mapping, so both readers copy the bytes they read.
    return TIFFClientOpen("memory", mode, &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, NoMap, NoUnmap);
}

// --- the files ---------------------------------------------------------------------------

enum TKind : int { kNone, kLzw, kPackBits, kDeflate, kJpeg, kG4, kKinds };
const char* const kKindNames[kKinds] = {"none", "lzw", "packbits", "deflate", "jpeg", "g4"};

struct TFiles {
    int width = 0, height = 0;       // the photograph
    int faxWidth = 0, faxHeight = 0; // the fax page
    TBytes file[kKinds];
    std::uint64_t pixelBytes = 0; // the uncompressed photograph's pixels
    TBytes rgb;                   // its rows, red-green-blue, top first
    TIEBitmap bitmap;             // the same as a buffer
};

// RGB rows (libtiff's order) or bilevel rows (min-is-white, 1 = black).
TBytes WriteWithLibtiff(TKind Kind, int W, int H, const TBytes& Rows)
{
    TBytes out;
    TMemFile f;
    f.out = &out;
    TIFF* t = Open(f, "wm");
    if (!t)
        throw std::runtime_error("libtiff could not open a memory file");
    const bool fax = Kind == kG4;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(W));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(H));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, fax ? 1 : 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, fax ? 1 : 3);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, fax ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
    static const std::uint16_t codes[kKinds] = {COMPRESSION_NONE,    COMPRESSION_LZW,  COMPRESSION_PACKBITS,
                                                COMPRESSION_ADOBE_DEFLATE, COMPRESSION_JPEG, COMPRESSION_CCITTFAX4};
    TIFFSetField(t, TIFFTAG_COMPRESSION, codes[Kind]);
    if (Kind == kLzw || Kind == kDeflate)
        TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (Kind == kDeflate)
        TIFFSetField(t, TIFFTAG_ZIPQUALITY, 6);
    if (Kind == kJpeg) {
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, fax ? std::uint32_t(H) : Kind == kJpeg ? 64u : TIFFDefaultStripSize(t, 0));
    const std::size_t rowBytes = fax ? std::size_t(W + 7) / 8 : std::size_t(W) * 3;
    for (int y = 0; y < H; ++y)
        if (TIFFWriteScanline(t, const_cast<std::uint8_t*>(Rows.data() + std::size_t(y) * rowBytes), std::uint32_t(y), 0) < 0)
            throw std::runtime_error("libtiff could not write a row");
    TIFFClose(t);
    out.resize(std::size_t(f.size));
    return out;
}

// Bars, blocks and dots of black on white, as a page of text is.
TBytes FaxRows(int W, int H)
{
    const std::size_t row = std::size_t(W + 7) / 8;
    TBytes b(row * std::size_t(H), 0);
    for (int y = 0; y < H; ++y) {
        const bool textLine = (y / 12) % 3 != 2;
        for (int x = 0; x < W; ++x) {
            const bool black = textLine && ((x / 7 + y / 4) % 5 == 0 || (x * 13 + y * 7) % 61 < 4) && (x / 40) % 6 != 5;
            if (black)
                b[std::size_t(y) * row + std::size_t(x / 8)] |= std::uint8_t(0x80 >> (x % 8));
        }
    }
    return b;
}

const TFiles& Files()
{
    static const TFiles* files = [] {
        auto* f = new TFiles;
        TIEBitmap photo;
        std::string error;
        const char* path = std::getenv("DAPPLEMERE_BENCH_PPM");
        const bool real = path && *path && bench::LoadPpm(path, photo, error);
        if (!real) {
            photo.Allocate(320, 240, ie24RGB);
            std::uint32_t seed = 12345;
            for (int y = 0; y < 240; ++y) {
                std::uint8_t* p = photo.Scanline(y);
                for (int x = 0; x < 320; ++x, p += 3) {
                    seed = seed * 1664525u + 1013904223u;
                    p[0] = std::uint8_t(x + (seed >> 28));
                    p[1] = std::uint8_t(y + (seed >> 29));
                    p[2] = std::uint8_t(x ^ y);
                }
            }
        }
        f->width = photo.Width();
        f->height = photo.Height();
        TBytes rgb(std::size_t(f->width) * std::size_t(f->height) * 3);
        for (int y = 0; y < f->height; ++y) {
            const std::uint8_t* s = photo.Scanline(y);
            std::uint8_t* d = rgb.data() + std::size_t(y) * std::size_t(f->width) * 3;
            for (int x = 0; x < f->width; ++x, s += 3, d += 3) {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
            }
        }
        f->pixelBytes = rgb.size();
        f->rgb = rgb;
        f->bitmap.Assign(photo);
        for (int k = kNone; k <= kJpeg; ++k)
            f->file[k] = WriteWithLibtiff(TKind(k), f->width, f->height, rgb);
        f->faxWidth = real ? 10000 : 640;
        f->faxHeight = real ? 10000 : 480;
        f->file[kG4] = WriteWithLibtiff(kG4, f->faxWidth, f->faxHeight, FaxRows(f->faxWidth, f->faxHeight));
        return f;
    }();
    return *files;
}

// --- decode ------------------------------------------------------------------------------

void BM_DecodeOurs(benchmark::State& state)
{
    const TFiles& f = Files();
    const TBytes& file = f.file[state.range(0)];
    for (auto _ : state) {
        TIEBitmap bitmap;
        TIOParams params;
        std::unique_ptr<TIEMask> mask;
        int pages = 0;
        bool aborting = false;
        TProgressRec prog;
        prog.Aborting = &aborting;
        TIEMemStream s(file.data(), std::int64_t(file.size()));
        ReadTiffStream(s, bitmap, params, prog, mask, pages);
        if (aborting)
            state.SkipWithError("our reader failed");
        benchmark::DoNotOptimize(bitmap.Scanline(0));
    }
    state.SetLabel(kKindNames[state.range(0)]);
}

void BM_DecodeLibtiff(benchmark::State& state)
{
    const TFiles& f = Files();
    const TBytes& file = f.file[state.range(0)];
    const bool fax = state.range(0) == kG4;
    for (auto _ : state) {
        TMemFile m;
        m.data = file.data();
        m.size = file.size();
        TIFF* t = Open(m, "rm");
        if (!t) {
            state.SkipWithError("libtiff could not open the file");
            break;
        }
        if (state.range(0) == kJpeg)
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        // Deflate: libtiff inflates whole strips through libdeflate when it
        // was built with it (as Debian's is); the second run keeps it to
        // zlib, which our reader uses.
        if (state.range(0) == kDeflate && state.range(1) == 1)
            TIFFSetField(t, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
        const std::size_t bytes = fax ? std::size_t(f.faxWidth + 7) / 8 * std::size_t(f.faxHeight)
                                      : std::size_t(f.width) * std::size_t(f.height) * 3;
        // A fresh block, as our reader allocates its buffer.
        std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[bytes]);
        const tstrip_t strips = TIFFNumberOfStrips(t);
        const tmsize_t stripSize = TIFFStripSize(t);
        std::size_t at = 0;
        for (tstrip_t i = 0; i < strips && at < bytes; ++i) {
            const tmsize_t got = TIFFReadEncodedStrip(t, i, out.get() + at, std::min<tmsize_t>(stripSize, tmsize_t(bytes - at)));
            if (got < 0) {
                state.SkipWithError("libtiff could not read a strip");
                break;
            }
            at += std::size_t(got);
        }
        TIFFClose(t);
        benchmark::DoNotOptimize(out.get());
    }
    state.SetLabel(kKindNames[state.range(0)]);
}

void BM_Memcpy(benchmark::State& state)
{
    const TFiles& f = Files();
    const TBytes& file = f.file[kNone];
    for (auto _ : state) {
        std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[f.pixelBytes]);
        std::memcpy(out.get(), file.data() + 8, std::size_t(f.pixelBytes));
        benchmark::DoNotOptimize(out.get());
    }
}

// --- encode ----------------------------------------------------------------------------------

// The record's compression for a kind.
TIOTIFFCompression CompressionOf(int Kind)
{
    static const TIOTIFFCompression c[] = {ioTIFF_UNCOMPRESSED, ioTIFF_LZW, ioTIFF_PACKBITS, ioTIFF_ZIP, ioTIFF_JPEG};
    return c[Kind];
}

void BM_EncodeOurs(benchmark::State& state)
{
    const TFiles& f = Files();
    TIEBitmap& bitmap = const_cast<TIEBitmap&>(f.bitmap);
    TMemoryStream s;
    s.SetSize(std::int64_t(f.pixelBytes) * 2);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        TIOParams params;
        params.TIFF_Compression = CompressionOf(int(state.range(0)));
        bool aborting = false;
        TProgressRec prog;
        prog.Aborting = &aborting;
        s.SetPosition(0);
        WriteTiffStream(s, TTiffWriteMode::New, bitmap, prog, params);
        if (aborting)
            state.SkipWithError("our writer failed");
        bytes = s.Position();
    }
    state.counters["bytes"] = double(bytes);
    state.SetLabel(kKindNames[state.range(0)]);
}

void BM_EncodeLibtiff(benchmark::State& state)
{
    const TFiles& f = Files();
    const int kind = int(state.range(0));
    const std::size_t rowBytes = std::size_t(f.width) * 3;
    // Our writer's strips: about 512 KiB of rows; Deflate and JPEG whole.
    std::uint32_t rows = std::uint32_t(f.height);
    if (kind != kDeflate && kind != kJpeg) {
        const std::uint64_t strips = std::max<std::uint64_t>(1, std::uint64_t(rowBytes) * std::uint64_t(f.height) / 524288);
        rows = std::uint32_t(std::uint64_t(f.height) / std::min<std::uint64_t>(strips, std::uint64_t(f.height)));
    }
    TBytes out;
    out.reserve(std::size_t(f.pixelBytes) * 2);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        out.clear();
        TMemFile m;
        m.out = &out;
        TIFF* t = Open(m, "wm");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(f.width));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(f.height));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        static const std::uint16_t codes[] = {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_PACKBITS,
                                              COMPRESSION_ADOBE_DEFLATE, COMPRESSION_JPEG};
        TIFFSetField(t, TIFFTAG_COMPRESSION, codes[kind]);
        if (kind == kLzw)
            TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        if (kind == kDeflate) {
            TIFFSetField(t, TIFFTAG_ZIPQUALITY, 6);
            if (state.range(1) == 1)
                TIFFSetField(t, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
        }
        if (kind == kJpeg) {
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
            TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
            TIFFSetField(t, TIFFTAG_JPEGQUALITY, 80);
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
        for (std::uint32_t y = 0, i = 0; y < std::uint32_t(f.height); y += rows, ++i) {
            const std::uint32_t n = std::min(rows, std::uint32_t(f.height) - y);
            if (TIFFWriteEncodedStrip(t, i, const_cast<std::uint8_t*>(f.rgb.data()) + std::size_t(y) * rowBytes,
                                      tmsize_t(std::size_t(n) * rowBytes)) < 0)
                state.SkipWithError("libtiff could not write a strip");
        }
        TIFFClose(t);
        bytes = m.size;
    }
    state.counters["bytes"] = double(bytes);
    state.SetLabel(kKindNames[state.range(0)]);
}

void EncodeKinds(benchmark::internal::Benchmark* b)
{
    for (int k = 0; k <= kJpeg; ++k)
        b->Args({k, 0});
}

void Kinds(benchmark::internal::Benchmark* b)
{
    for (int k = 0; k < kKinds; ++k)
        b->Args({k, 0});
}

BENCHMARK(BM_DecodeOurs)->Apply(Kinds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeLibtiff)->Apply(Kinds)->Args({kDeflate, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeOurs)->Apply(EncodeKinds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeLibtiff)->Apply(EncodeKinds)->Args({kDeflate, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
