// Helpers shared by the GIF tests: files and folders, a builder of small GIF
// files whose every block a test spells out (its LZW data made by the
// simplest encoder there is, one literal per code), pictures as RGBA,
// giflib as an independent decoder, ImageMagick's coalesced frames and the
// PNG references of the public suites.
#pragma once

#include <gtest/gtest.h>

#include <gif_lib.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/TStream.h"
#include "codecs/gif/GifCompose.h"
#include "codecs/gif/gif.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIOParams.h"
#include "io/TImageIO.h"
#include "tests/TestCorpus.h"
#include "tests/TestTempDir.h"

namespace giftest {

namespace fs = std::filesystem;
using TBytes = std::vector<std::uint8_t>;

inline TBytes Slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline void WriteFile(const fs::path& p, std::span<const std::uint8_t> b)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// --- pictures --------------------------------------------------------------------------

struct TRgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const TRgba&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const TRgba& c)
{
    return o << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

struct TPicture {
    int Width = 0, Height = 0;
    std::vector<TRgba> Px;
    TRgba At(int x, int y) const { return Px[std::size_t(y) * std::size_t(Width) + std::size_t(x)]; }
};

// The buffer's pixels as RGBA (255 without an alpha channel).
inline TPicture PictureOf(TIEBitmap& b)
{
    TPicture p;
    p.Width = b.Width();
    p.Height = b.Height();
    TIEBitmap* alpha = b.AlphaChannelOpt();
    for (int y = 0; y < p.Height; ++y)
        for (int x = 0; x < p.Width; ++x) {
            const TRGB c = b.Pixels(x, y);
            p.Px.push_back({c.r, c.g, c.b, std::uint8_t(alpha ? alpha->Pixels_ie8(x, y) : 255)});
        }
    return p;
}

// Same size, same alpha everywhere, same colour wherever alpha is not 0
// (the colour under a transparent pixel means nothing). Reports the first
// difference. With UncoveredAs, a reference pixel of that colour stands for
// one that we leave transparent.
inline ::testing::AssertionResult SamePicture(const TPicture& Ours, const TPicture& Ref,
                                              const TRgba* UncoveredAs = nullptr)
{
    if (Ours.Width != Ref.Width || Ours.Height != Ref.Height)
        return ::testing::AssertionFailure() << "size " << Ours.Width << "x" << Ours.Height << ", expected "
                                             << Ref.Width << "x" << Ref.Height;
    for (int y = 0; y < Ref.Height; ++y)
        for (int x = 0; x < Ref.Width; ++x) {
            TRgba o = Ours.At(x, y), r = Ref.At(x, y);
            if (o.a == 0 && (r.a == 0 || (UncoveredAs && r == *UncoveredAs)))
                continue;
            if (!(o == r))
                return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << o << ", expected " << r;
        }
    return ::testing::AssertionSuccess();
}

// --- building files -----------------------------------------------------------------------

// LZW data that a decoder of any quality reads: every index a literal code,
// with a clear code whenever the code width would grow.
inline TBytes LiteralLzw(const std::vector<std::uint8_t>& Indices, int MinCodeSize)
{
    TBytes data;
    std::uint32_t bits = 0;
    int count = 0;
    const int width = MinCodeSize + 1;
    auto put = [&](std::uint32_t code) {
        bits |= code << count;
        count += width;
        while (count >= 8) {
            data.push_back(std::uint8_t(bits));
            bits >>= 8;
            count -= 8;
        }
    };
    const std::uint32_t clear = 1u << MinCodeSize;
    // Codes that may follow a clear before the table reaches the next width.
    const int room = int((1u << width) - (clear + 2));
    int since = 0;
    put(clear);
    for (std::uint8_t v : Indices) {
        if (since == room) {
            put(clear);
            since = 0;
        }
        put(v);
        ++since;
    }
    put(clear + 1);
    if (count > 0)
        data.push_back(std::uint8_t(bits));
    return data;
}

// Data bytes as sub-blocks with their terminator.
inline void PutSubBlocks(TBytes& Out, const TBytes& Data, std::size_t Chunk = 255)
{
    for (std::size_t at = 0; at < Data.size(); at += Chunk) {
        const std::size_t n = std::min(Chunk, Data.size() - at);
        Out.push_back(std::uint8_t(n));
        Out.insert(Out.end(), Data.begin() + std::ptrdiff_t(at), Data.begin() + std::ptrdiff_t(at + n));
    }
    Out.push_back(0);
}

struct TFrameSpec {
    int Left = 0, Top = 0, Width = 1, Height = 1;
    std::vector<std::uint8_t> Indices; // Width * Height, top row first
    std::vector<TRGB> Local;           // a local table when not empty (padded to a power of two)
    bool Interlaced = false;
    bool Control = false; // a graphic control extension
    int Disposal = 0, Delay = 0, Transparent = -1;
    int MinCodeSize = 0; // 0: from the tables
    std::optional<TBytes> Data; // LZW data in place of the indices' own
};

struct TGifSpec {
    std::string Version = "GIF89a";
    int Width = 1, Height = 1;
    std::vector<TRGB> Global; // padded to a power of two
    int Background = 0;
    std::vector<TFrameSpec> Frames;
    std::vector<std::string> Comments; // one comment extension each, before the frames
    int Loop = -1;                     // a NETSCAPE2.0 block when not negative
    bool Trailer = true;
};

inline int TableBits(std::size_t n)
{
    int b = 1;
    while ((std::size_t(1) << b) < n)
        ++b;
    return b;
}

inline void PutTable(TBytes& Out, const std::vector<TRGB>& T, int Bits)
{
    for (int i = 0; i < (1 << Bits); ++i) {
        const TRGB c = std::size_t(i) < T.size() ? T[std::size_t(i)] : TRGB{0, 0, 0};
        Out.insert(Out.end(), {c.r, c.g, c.b});
    }
}

inline void PutLE16(TBytes& Out, int v)
{
    Out.push_back(std::uint8_t(v));
    Out.push_back(std::uint8_t(v >> 8));
}

inline TBytes BuildGif(const TGifSpec& S)
{
    TBytes o(S.Version.begin(), S.Version.end());
    PutLE16(o, S.Width);
    PutLE16(o, S.Height);
    const int gb = S.Global.empty() ? 0 : TableBits(S.Global.size());
    o.push_back(std::uint8_t(S.Global.empty() ? 0 : 0x80 | (gb - 1) << 4 | (gb - 1)));
    o.push_back(std::uint8_t(S.Background));
    o.push_back(0);
    if (gb)
        PutTable(o, S.Global, gb);
    if (S.Loop >= 0) {
        const char* id = "NETSCAPE2.0";
        o.insert(o.end(), {0x21, 0xFF, 11});
        o.insert(o.end(), id, id + 11);
        o.insert(o.end(), {3, 1});
        PutLE16(o, S.Loop);
        o.push_back(0);
    }
    for (const std::string& c : S.Comments) {
        o.insert(o.end(), {0x21, 0xFE});
        PutSubBlocks(o, TBytes(c.begin(), c.end()));
    }
    for (const TFrameSpec& f : S.Frames) {
        if (f.Control) {
            o.insert(o.end(), {0x21, 0xF9, 4});
            o.push_back(std::uint8_t(f.Disposal << 2 | (f.Transparent >= 0 ? 1 : 0)));
            PutLE16(o, f.Delay);
            o.push_back(std::uint8_t(std::max(f.Transparent, 0)));
            o.push_back(0);
        }
        o.push_back(0x2C);
        PutLE16(o, f.Left);
        PutLE16(o, f.Top);
        PutLE16(o, f.Width);
        PutLE16(o, f.Height);
        const int lb = f.Local.empty() ? 0 : TableBits(f.Local.size());
        o.push_back(std::uint8_t((f.Local.empty() ? 0 : 0x80 | (lb - 1)) | (f.Interlaced ? 0x40 : 0)));
        if (lb)
            PutTable(o, f.Local, lb);
        int mcs = f.MinCodeSize ? f.MinCodeSize : std::max(2, lb ? lb : gb);
        o.push_back(std::uint8_t(mcs));
        if (f.Data) {
            PutSubBlocks(o, *f.Data);
            continue;
        }
        // Interlaced data is stored in pass order.
        std::vector<std::uint8_t> stored;
        std::vector<int> rows;
        GifRowOrder(f.Height, f.Interlaced, rows);
        for (int r : rows)
            stored.insert(stored.end(), f.Indices.begin() + std::ptrdiff_t(r) * f.Width,
                          f.Indices.begin() + std::ptrdiff_t(r + 1) * f.Width);
        PutSubBlocks(o, LiteralLzw(stored, mcs));
    }
    if (S.Trailer)
        o.push_back(0x3B);
    return o;
}

// --- reading with our codec ----------------------------------------------------------------

struct TRead {
    bool Aborted = false;
    int Frames = 0;
    TIEBitmap Bitmap;
    TIOParams Params;
    std::unique_ptr<TIEMask> Mask;
    int ProgressCalls = 0;
};

// Frame Index read alone (as GIF_RAWLoad does); CancelAt stops it after
// that many progress reports.
inline std::unique_ptr<TRead> ReadRaw(std::span<const std::uint8_t> Bytes, int Index = 0, bool Native = false,
                                      bool ParamsOnly = false, int CancelAt = -1)
{
    auto r = std::make_unique<TRead>();
    r->Params.NativePixelFormat = Native;
    r->Params.SetImageIndex(Index);
    TIEMemStream s(Bytes.data(), std::int64_t(Bytes.size()));
    TProgressRec prog;
    prog.Aborting = &r->Aborted;
    TRead* out = r.get();
    prog.fOnProgress = [out, CancelAt](void*, int) {
        if (CancelAt >= 0 && ++out->ProgressCalls > CancelAt)
            out->Aborted = true;
    };
    TGifReadOptions o;
    o.ParamsOnly = ParamsOnly;
    ReadGifStream(s, r->Bitmap, r->Frames, r->Mask, r->Params, prog, o);
    return r;
}

inline int GifCountFramesOf(std::span<const std::uint8_t> Bytes)
{
    TIEMemStream s(Bytes.data(), std::int64_t(Bytes.size()));
    return GifCountFrames(s);
}

// The picture of a raw read, its mask as alpha.
inline TPicture PictureOf(TRead& r)
{
    TPicture p = PictureOf(r.Bitmap);
    if (r.Mask)
        for (int y = 0; y < p.Height; ++y)
            for (int x = 0; x < p.Width; ++x)
                p.Px[std::size_t(y) * std::size_t(p.Width) + std::size_t(x)].a = std::uint8_t(r.Mask->GetPixel(x, y));
    return p;
}

// Frame Index composed as a load through an input/output object shows it.
inline TPicture LoadComposed(TImageIO& IO, const fs::path& File, int Index, bool* Ok = nullptr)
{
    IO.Params().SetImageIndex(Index);
    const bool ok = IO.LoadFromFile(File.string(), ioGIF);
    if (Ok)
        *Ok = ok;
    return ok ? PictureOf(*IO.IEBitmap()) : TPicture();
}

// --- giflib, the independent decoder -----------------------------------------------------------

struct TGiflibFrame {
    int Left = 0, Top = 0, Width = 0, Height = 0;
    bool Interlaced = false;
    std::vector<std::uint8_t> Raster; // top row first, as giflib hands it back
    std::vector<TRGB> Table;          // the frame's table (local, else global)
    int Disposal = 0, Delay = 0, Transparent = -1;
};

struct TGiflibFile {
    bool Ok = false;
    int Width = 0, Height = 0, Background = 0;
    std::vector<TRGB> Global;
    std::vector<TGiflibFrame> Frames;
    int Loop = -1;
    std::vector<std::string> Comments;
};

struct TGiflibInput {
    const std::uint8_t* Data;
    std::size_t Size, Pos;
};

inline int GiflibRead(GifFileType* g, GifByteType* out, int n)
{
    auto* in = static_cast<TGiflibInput*>(g->UserData);
    const std::size_t k = std::min<std::size_t>(std::size_t(n), in->Size - in->Pos);
    std::memcpy(out, in->Data + in->Pos, k);
    in->Pos += k;
    return int(k);
}

inline std::vector<TRGB> TableOf(const ColorMapObject* m)
{
    std::vector<TRGB> t;
    if (m)
        for (int i = 0; i < m->ColorCount; ++i)
            t.push_back(CreateRGB(m->Colors[i].Red, m->Colors[i].Green, m->Colors[i].Blue));
    return t;
}

inline void ReadGiflibExtensions(TGiflibFile& F, int Count, const ExtensionBlock* Blocks)
{
    for (int i = 0; i < Count; ++i) {
        const ExtensionBlock& e = Blocks[i];
        if (e.Function == APPLICATION_EXT_FUNC_CODE && e.ByteCount == 11 &&
            std::memcmp(e.Bytes, "NETSCAPE2.0", 11) == 0 && i + 1 < Count && Blocks[i + 1].ByteCount >= 3 &&
            Blocks[i + 1].Bytes[0] == 1)
            F.Loop = Blocks[i + 1].Bytes[1] | Blocks[i + 1].Bytes[2] << 8;
        // One comment per extension, its sub-blocks joined.
        if (e.Function == COMMENT_EXT_FUNC_CODE)
            F.Comments.emplace_back(reinterpret_cast<const char*>(e.Bytes), std::size_t(e.ByteCount));
        else if (e.Function == CONTINUE_EXT_FUNC_CODE && i > 0 && !F.Comments.empty() &&
                 (Blocks[i - 1].Function == COMMENT_EXT_FUNC_CODE || Blocks[i - 1].Function == CONTINUE_EXT_FUNC_CODE))
            F.Comments.back().append(reinterpret_cast<const char*>(e.Bytes), std::size_t(e.ByteCount));
    }
}

inline TGiflibFile GiflibDecode(std::span<const std::uint8_t> Bytes)
{
    TGiflibFile f;
    TGiflibInput in{Bytes.data(), Bytes.size(), 0};
    int err = 0;
    GifFileType* g = DGifOpen(&in, GiflibRead, &err);
    if (!g)
        return f;
    f.Ok = DGifSlurp(g) == GIF_OK;
    f.Width = g->SWidth;
    f.Height = g->SHeight;
    f.Background = g->SBackGroundColor;
    f.Global = TableOf(g->SColorMap);
    ReadGiflibExtensions(f, g->ExtensionBlockCount, g->ExtensionBlocks);
    for (int i = 0; i < g->ImageCount; ++i) {
        const SavedImage& s = g->SavedImages[i];
        TGiflibFrame fr;
        fr.Left = s.ImageDesc.Left;
        fr.Top = s.ImageDesc.Top;
        fr.Width = s.ImageDesc.Width;
        fr.Height = s.ImageDesc.Height;
        fr.Interlaced = s.ImageDesc.Interlace;
        if (s.RasterBits)
            fr.Raster.assign(s.RasterBits, s.RasterBits + std::size_t(fr.Width) * std::size_t(fr.Height));
        fr.Table = TableOf(s.ImageDesc.ColorMap ? s.ImageDesc.ColorMap : g->SColorMap);
        GraphicsControlBlock gcb;
        if (DGifSavedExtensionToGCB(g, i, &gcb) == GIF_OK) {
            fr.Disposal = gcb.DisposalMode;
            fr.Delay = gcb.DelayTime;
            fr.Transparent = gcb.TransparentColor;
        }
        ReadGiflibExtensions(f, s.ExtensionBlockCount, s.ExtensionBlocks);
        f.Frames.push_back(std::move(fr));
    }
    DGifCloseFile(g, &err);
    return f;
}

// A giflib frame alone, as our raw read gives it: colours through its table
// (black past its end), alpha 0 at the transparent index.
inline TPicture PictureOf(const TGiflibFrame& f)
{
    TPicture p;
    p.Width = f.Width;
    p.Height = f.Height;
    for (std::uint8_t v : f.Raster) {
        const TRGB c = v < f.Table.size() ? f.Table[v] : TRGB{0, 0, 0};
        p.Px.push_back({c.r, c.g, c.b, std::uint8_t(int(v) == f.Transparent ? 0 : 255)});
    }
    return p;
}

// --- ImageMagick and PNG references ----------------------------------------------------------

inline bool HaveConvert()
{
    return std::system("command -v convert >/dev/null 2>&1") == 0;
}

#define REQUIRE_CONVERT()                                                                                  \
    do {                                                                                                   \
        if (!::giftest::HaveConvert())                                                                     \
            GTEST_SKIP() << "ImageMagick's convert is not on the PATH (Debian package imagemagick); "       \
                            "comparisons with ImageMagick skipped";                                       \
    } while (false)

inline std::string Quoted(const fs::path& p)
{
    std::string q = "'";
    for (char c : p.string())
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command and answers its standard output (nullopt on failure).
inline std::optional<std::string> Capture(const std::string& Command)
{
    FILE* f = ::popen((Command + " 2>/dev/null").c_str(), "r");
    if (!f)
        return std::nullopt;
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    const int st = ::pclose(f);
    if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return std::nullopt;
    return out;
}

// Every frame of a file as ImageMagick's -coalesce shows it, on the full
// canvas.
inline std::vector<TPicture> Coalesce(const fs::path& File)
{
    std::vector<TPicture> frames;
    const auto sizes = Capture("convert " + Quoted(File) + " -coalesce -format '%w %h\\n' info:");
    const auto pixels = Capture("convert " + Quoted(File) + " -coalesce -depth 8 rgba:-");
    if (!sizes || !pixels)
        return frames;
    std::size_t at = 0;
    const char* p = sizes->c_str();
    int w, h, used;
    while (std::sscanf(p, "%d %d\n%n", &w, &h, &used) == 2) {
        p += used;
        TPicture pic;
        pic.Width = w;
        pic.Height = h;
        const std::size_t bytes = std::size_t(w) * std::size_t(h) * 4;
        if (at + bytes > pixels->size())
            return {};
        for (std::size_t i = 0; i < bytes; i += 4) {
            const auto* q = reinterpret_cast<const std::uint8_t*>(pixels->data() + at + i);
            pic.Px.push_back({q[0], q[1], q[2], q[3]});
        }
        at += bytes;
        frames.push_back(std::move(pic));
    }
    return frames;
}

// A PNG as RGBA through libpng.
inline std::optional<TPicture> ReadPng(const fs::path& File)
{
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, File.string().c_str()))
        return std::nullopt;
    img.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> buf(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr))
        return std::nullopt;
    TPicture p;
    p.Width = int(img.width);
    p.Height = int(img.height);
    for (std::size_t i = 0; i < buf.size(); i += 4)
        p.Px.push_back({buf[i], buf[i + 1], buf[i + 2], buf[i + 3]});
    return p;
}

} // namespace giftest
