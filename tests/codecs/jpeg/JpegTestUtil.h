// Helpers shared by the JPEG tests: reading bytes as a load does, libjpeg
// used directly as the reference decoder and as the maker of fixtures, and
// small edits of JPEG byte streams (segments inserted after the start of
// image, JFIF densities).
#pragma once

#include <gtest/gtest.h>

#include <csetjmp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "codecs/jpeg/jpeg.h"
#include "imaging/IEPixelOps.h"
#include "tests/TestCorpus.h"

namespace jpegtest {

namespace fs = std::filesystem;

using TBytes = std::vector<std::uint8_t>;

inline TBytes Slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline void WriteFile(const fs::path& p, const TBytes& b)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

struct TReadResult {
    bool aborted = false;
    TIEBitmap bmp;
    TIOParams params;
    int progressCalls = 0;
};

// Reads bytes as a load does. Setup adjusts the record first; the progress
// event stops the read after CancelAt calls when that is not negative.
inline std::unique_ptr<TReadResult> ReadBytes(std::span<const std::uint8_t> Bytes,
                                              const std::function<void(TIOParams&)>& Setup = {},
                                              bool ParamsOnly = false, int CancelAt = -1)
{
    auto r = std::make_unique<TReadResult>();
    if (Setup)
        Setup(r->params);
    TIEMemStream s(Bytes.data(), std::int64_t(Bytes.size()));
    TProgressRec prog;
    prog.Aborting = &r->aborted;
    TReadResult* res = r.get();
    prog.fOnProgress = [res, CancelAt](void*, int) {
        if (CancelAt >= 0 && ++res->progressCalls > CancelAt)
            res->aborted = true;
    };
    TJpegReadOptions o;
    o.ParamsOnly = ParamsOnly;
    ReadJpegStream(s, r->bmp, r->params, prog, o);
    return r;
}

// Writes a buffer with a record; nothing when the write failed.
inline TBytes WriteBytes(TIEBitmap& Bitmap, TIOParams& Params, bool* Aborted = nullptr)
{
    TMemoryStream s;
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    WriteJpegStream(s, Bitmap, Params, prog);
    if (Aborted)
        *Aborted = aborting;
    if (aborting)
        return {};
    return TBytes(s.Memory(), s.Memory() + s.Size());
}

// --- libjpeg used directly -------------------------------------------------------------

struct TJmpError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

inline void JmpErrorExit(j_common_ptr c)
{
    std::longjmp(reinterpret_cast<TJmpError*>(c->err)->jump, 1);
}

inline void QuietMessage(j_common_ptr, int) {}

// What libjpeg itself decodes: rows top first, OutComponents bytes a pixel.
struct TDecoded {
    bool ok = false;
    int width = 0, height = 0, components = 0;
    J_COLOR_SPACE fileSpace = JCS_UNKNOWN;
    bool progressive = false, adobe = false, jfif = false;
    int densityUnit = 0, xDensity = 0, yDensity = 0;
    int hSamp[4] = {}, vSamp[4] = {};
    int quant0 = 0; // the first value of the first quantisation table
    std::vector<std::pair<int, TBytes>> markers;
    TBytes pixels;
};

inline TDecoded Decode(std::span<const std::uint8_t> Jpeg, J_COLOR_SPACE Out = JCS_EXT_BGR,
                       J_DCT_METHOD Dct = JDCT_ISLOW, unsigned Denom = 1, bool HeaderOnly = false)
{
    // Everything the jump may find changed lives behind one pointer that
    // does not change after setjmp.
    struct TState {
        TDecoded d;
        jpeg_decompress_struct info{};
        TJmpError err{};
    };
    const auto st = std::make_unique<TState>();
    jpeg_decompress_struct* info = &st->info;
    info->err = jpeg_std_error(&st->err.pub);
    st->err.pub.error_exit = &JmpErrorExit;
    st->err.pub.emit_message = &QuietMessage;
    if (setjmp(st->err.jump)) {
        jpeg_destroy_decompress(info);
        return TDecoded{};
    }
    jpeg_create_decompress(info);
    jpeg_mem_src(info, Jpeg.data(), static_cast<unsigned long>(Jpeg.size()));
    jpeg_save_markers(info, JPEG_COM, 0xFFFF);
    for (int m = 0; m < 16; ++m)
        jpeg_save_markers(info, JPEG_APP0 + m, 0xFFFF);
    jpeg_read_header(info, TRUE);
    TDecoded& d = st->d;
    d.fileSpace = info->jpeg_color_space;
    d.progressive = info->progressive_mode;
    d.adobe = info->saw_Adobe_marker;
    d.jfif = info->saw_JFIF_marker;
    d.densityUnit = info->density_unit;
    d.xDensity = info->X_density;
    d.yDensity = info->Y_density;
    for (int c = 0; c < info->num_components && c < 4; ++c) {
        d.hSamp[c] = info->comp_info[c].h_samp_factor;
        d.vSamp[c] = info->comp_info[c].v_samp_factor;
    }
    if (info->quant_tbl_ptrs[0])
        d.quant0 = info->quant_tbl_ptrs[0]->quantval[0];
    for (jpeg_saved_marker_ptr m = info->marker_list; m; m = m->next)
        d.markers.emplace_back(m->marker, TBytes(m->data, m->data + m->data_length));
    d.width = int(info->image_width);
    d.height = int(info->image_height);
    d.components = info->num_components;
    if (!HeaderOnly) {
        info->out_color_space = Out;
        info->dct_method = Dct;
        info->scale_num = 1;
        info->scale_denom = Denom;
        jpeg_start_decompress(info);
        d.width = int(info->output_width);
        d.height = int(info->output_height);
        d.components = info->output_components;
        const std::size_t row = std::size_t(d.width) * std::size_t(d.components);
        d.pixels.resize(row * std::size_t(d.height));
        while (info->output_scanline < info->output_height) {
            JSAMPROW r = d.pixels.data() + row * info->output_scanline;
            jpeg_read_scanlines(info, &r, 1);
        }
        jpeg_finish_decompress(info);
    }
    jpeg_destroy_decompress(info);
    d.ok = true;
    return std::move(d);
}

// What a test sets on the compressor before it starts.
using TEncodeSetup = std::function<void(jpeg_compress_struct&)>;
// What a test writes right after the start (markers).
using TEncodeMarkers = std::function<void(jpeg_compress_struct&)>;

// Encodes rows (top first, Components bytes a pixel, in InSpace) with
// libjpeg's defaults for FileSpace, quality 90, then Setup.
inline TBytes Encode(int W, int H, int Components, J_COLOR_SPACE InSpace, J_COLOR_SPACE FileSpace,
                     const TBytes& Pixels, const TEncodeSetup& Setup = {}, const TEncodeMarkers& Markers = {})
{
    struct TState {
        jpeg_compress_struct info{};
        TJmpError err{};
        unsigned char* out = nullptr;
        unsigned long size = 0;
        ~TState() { std::free(out); }
    };
    const auto st = std::make_unique<TState>();
    jpeg_compress_struct* info = &st->info;
    info->err = jpeg_std_error(&st->err.pub);
    st->err.pub.error_exit = &JmpErrorExit;
    if (setjmp(st->err.jump)) {
        jpeg_destroy_compress(info);
        ADD_FAILURE() << "libjpeg could not encode the fixture";
        return {};
    }
    jpeg_create_compress(info);
    jpeg_mem_dest(info, &st->out, &st->size);
    info->image_width = JDIMENSION(W);
    info->image_height = JDIMENSION(H);
    info->input_components = Components;
    info->in_color_space = InSpace;
    jpeg_set_defaults(info);
    jpeg_set_colorspace(info, FileSpace);
    jpeg_set_quality(info, 90, TRUE);
    if (Setup)
        Setup(*info);
    jpeg_start_compress(info, TRUE);
    if (Markers)
        Markers(*info);
    const std::size_t row = std::size_t(W) * std::size_t(Components);
    while (info->next_scanline < info->image_height) {
        JSAMPROW r = const_cast<JSAMPROW>(Pixels.data() + row * info->next_scanline);
        jpeg_write_scanlines(info, &r, 1);
    }
    jpeg_finish_compress(info);
    jpeg_destroy_compress(info);
    return TBytes(st->out, st->out + st->size);
}

// A picture with smooth ramps and some detail, Components bytes a pixel.
inline TBytes Picture(int W, int H, int Components)
{
    TBytes b(std::size_t(W) * std::size_t(H) * std::size_t(Components));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < Components; ++c) {
                const double v = 128 + 90 * std::sin((x + 1) * (0.05 + 0.03 * c)) * std::cos(y * (0.04 + 0.02 * c)) +
                                 30 * (((x / 7 + y / 5 + c) % 3) - 1);
                b[(std::size_t(y) * std::size_t(W) + std::size_t(x)) * std::size_t(Components) + std::size_t(c)] =
                    std::uint8_t(std::clamp(v, 0.0, 255.0));
            }
    return b;
}

// A baseline 4:2:0 YCbCr file of the picture.
inline TBytes PictureJpeg(int W, int H, const TEncodeSetup& Setup = {}, const TEncodeMarkers& Markers = {})
{
    return Encode(W, H, 3, JCS_EXT_BGR, JCS_YCbCr, Picture(W, H, 3), Setup, Markers);
}

// The bytes of a segment: FF, type, length, payload.
inline TBytes Segment(int Type, std::span<const std::uint8_t> Payload)
{
    TBytes s = {0xFF, std::uint8_t(Type), std::uint8_t((Payload.size() + 2) >> 8), std::uint8_t(Payload.size() + 2)};
    s.insert(s.end(), Payload.begin(), Payload.end());
    return s;
}

inline TBytes Text(const std::string& s) { return TBytes(s.begin(), s.end()); }

// Jpeg with Segments inserted right after the start of image (before any
// JFIF segment), or, with AfterFirst, after the first segment.
inline TBytes InsertSegments(const TBytes& Jpeg, const std::vector<TBytes>& Segments, bool AfterFirst = false)
{
    std::size_t at = 2;
    if (AfterFirst)
        at = 4 + std::size_t(Jpeg[4] << 8 | Jpeg[5]);
    TBytes out(Jpeg.begin(), Jpeg.begin() + std::ptrdiff_t(at));
    for (const TBytes& s : Segments)
        out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), Jpeg.begin() + std::ptrdiff_t(at), Jpeg.end());
    return out;
}

// The image's pixels, top row first, as bytes of its pixel format.
inline TBytes Pixels(TIEBitmap& b)
{
    TBytes v;
    const std::size_t row = std::size_t(b.Width()) * std::size_t(b.BitCount() / 8);
    for (int y = 0; y < b.Height(); ++y) {
        const std::uint8_t* p = b.Scanline(y);
        v.insert(v.end(), p, p + row);
    }
    return v;
}

// Peak signal-to-noise ratio of two byte strings of the same length, dB.
inline double Psnr(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B)
{
    if (A.size() != B.size() || A.empty())
        return 0;
    double se = 0;
    for (std::size_t i = 0; i < A.size(); ++i) {
        const double d = double(A[i]) - double(B[i]);
        se += d * d;
    }
    if (se == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 * double(A.size()) / se);
}

// Fills an ie24RGB buffer with the picture.
inline void FillPicture(TIEBitmap& b, int W, int H)
{
    const TBytes p = Picture(W, H, 3);
    b.Allocate(W, H, ie24RGB);
    for (int y = 0; y < H; ++y)
        std::memcpy(b.Scanline(y), p.data() + std::size_t(y) * std::size_t(W) * 3, std::size_t(W) * 3);
}

} // namespace jpegtest
