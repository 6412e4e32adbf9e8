// Helpers of the TIFF tests: reading bytes and files as a load does, TIFF
// files made by hand (either byte order, classic or BigTIFF, any chain of
// directories), libtiff's RGBA rendering as the independent reference, and
// the outside tools (tiffcp) run in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/tiff/tiff.h"
#include "imaging/IEPixelOps.h"
#include "tests/TestCorpus.h"

#ifdef DAPPLEMERE_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace tifftest {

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

struct TRead {
    bool aborted = false;
    TIEBitmap bmp;
    TIOParams params;
    std::unique_ptr<TIEMask> mask;
    int pages = 0;
    int progressCalls = 0;
};

// Reads bytes as a load does. Setup adjusts the record first; the progress
// event stops the read after CancelAt calls when that is not negative.
inline std::unique_ptr<TRead> ReadBytes(std::span<const std::uint8_t> Bytes,
                                        const std::function<void(TIOParams&)>& Setup = {}, bool ParamsOnly = false,
                                        int CancelAt = -1, bool IgnoreAlpha = false)
{
    auto r = std::make_unique<TRead>();
    if (Setup)
        Setup(r->params);
    TIEMemStream mem(Bytes.data(), std::int64_t(Bytes.size()));
    TIEBufferedReadStream s(mem, 8192);
    TProgressRec prog;
    prog.Aborting = &r->aborted;
    TRead* res = r.get();
    prog.fOnProgress = [res, CancelAt](void*, int) {
        if (CancelAt >= 0 && ++res->progressCalls > CancelAt)
            res->aborted = true;
    };
    TTiffReadOptions o;
    o.ParamsOnly = ParamsOnly;
    o.IgnoreAlpha = IgnoreAlpha || ParamsOnly;
    ReadTiffStream(s, r->bmp, r->params, prog, r->mask, r->pages, o);
    return r;
}

inline std::unique_ptr<TRead> ReadFile(const fs::path& p, const std::function<void(TIOParams&)>& Setup = {})
{
    const TBytes b = Slurp(p);
    return ReadBytes(b, Setup);
}

// RGBA rows, top first, 4 bytes a pixel.
struct TRgba {
    int w = 0, h = 0;
    TBytes px;
    const std::uint8_t* at(int x, int y) const { return px.data() + (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4; }
};

// What a read gave, as RGBA: the buffer through the library's conversion to
// ie24RGB, the mask (or opaque).
inline TRgba ToRgba(TRead& r)
{
    TRgba out;
    out.w = r.bmp.Width();
    out.h = r.bmp.Height();
    TIEBitmap copy(r.bmp);
    if (copy.PixelFormat() != ie24RGB)
        copy.SetPixelFormat(ie24RGB);
    out.px.resize(std::size_t(out.w) * std::size_t(out.h) * 4);
    for (int y = 0; y < out.h; ++y) {
        const std::uint8_t* row = copy.Scanline(y);
        const std::uint8_t* a = r.mask ? r.mask->Scanline(y) : nullptr;
        for (int x = 0; x < out.w; ++x) {
            std::uint8_t* d = out.px.data() + (std::size_t(y) * std::size_t(out.w) + std::size_t(x)) * 4;
            d[0] = row[3 * x + 2];
            d[1] = row[3 * x + 1];
            d[2] = row[3 * x];
            d[3] = a ? a[x] : 255;
        }
    }
    return out;
}

// Colour made premultiplied as libtiff's RGBA interface gives it.
inline void Premultiply(TRgba& img)
{
    for (std::size_t i = 0; i < img.px.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            img.px[i + std::size_t(c)] = std::uint8_t((img.px[i + std::size_t(c)] * img.px[i + 3] + 127) / 255);
}

struct TDiff {
    int maxDiff = 0;
    std::size_t count = 0;   // channels that differ by more than the tolerance
    double mean = 0;
};

inline TDiff Compare(const TRgba& a, const TRgba& b, int Tolerance = 0, bool Alpha = true)
{
    TDiff d;
    if (a.w != b.w || a.h != b.h) {
        d.maxDiff = 256;
        d.count = SIZE_MAX;
        return d;
    }
    double sum = 0;
    for (std::size_t i = 0; i < a.px.size(); ++i) {
        if (!Alpha && i % 4 == 3)
            continue;
        const int v = std::abs(int(a.px[i]) - int(b.px[i]));
        sum += v;
        d.maxDiff = std::max(d.maxDiff, v);
        if (v > Tolerance)
            ++d.count;
    }
    d.mean = a.px.empty() ? 0 : sum / double(a.px.size());
    return d;
}

// --- libtiff ------------------------------------------------------------------------------

inline bool HaveLibtiff()
{
#ifdef DAPPLEMERE_HAVE_LIBTIFF
    return true;
#else
    return false;
#endif
}

#define REQUIRE_LIBTIFF()                                                                                       \
    do {                                                                                                        \
        if (!::tifftest::HaveLibtiff())                                                                         \
            GTEST_SKIP() << "libtiff (Debian package libtiff-dev) was not found when this test was built; "      \
                            "the comparisons with its renderings are skipped";                                  \
    } while (false)

// libtiff's rendering of page Page (what tiff2rgba writes): RGBA, top row
// first, colour premultiplied by alpha. Nothing when libtiff cannot render it.
inline std::optional<TRgba> LibtiffRgba(const fs::path& File, int Page = 0)
{
#ifdef DAPPLEMERE_HAVE_LIBTIFF
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    // libtiff's own allocations are held to 256 MiB: some of the damaged
    // files ask it for far more.
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, 256 << 20);
    TIFF* t = TIFFOpenExt(File.c_str(), "r", opts);
    TIFFOpenOptionsFree(opts);
    if (!t)
        return std::nullopt;
    std::optional<TRgba> out;
    std::uint32_t w = 0, h = 0;
    if (TIFFSetDirectory(t, tdir_t(Page)) && TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) &&
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h) && std::uint64_t(w) * h <= (1u << 26)) {
        std::vector<std::uint32_t> raster(std::size_t(w) * h);
        if (TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
            TRgba img;
            img.w = int(w);
            img.h = int(h);
            img.px.resize(raster.size() * 4);
            for (std::size_t i = 0; i < raster.size(); ++i) {
                img.px[4 * i] = std::uint8_t(TIFFGetR(raster[i]));
                img.px[4 * i + 1] = std::uint8_t(TIFFGetG(raster[i]));
                img.px[4 * i + 2] = std::uint8_t(TIFFGetB(raster[i]));
                img.px[4 * i + 3] = std::uint8_t(TIFFGetA(raster[i]));
            }
            out = std::move(img);
        }
    }
    TIFFClose(t);
    return out;
#else
    (void)File;
    (void)Page;
    return std::nullopt;
#endif
}

// --- files made by hand -------------------------------------------------------------------

// One entry: numbers (written in the entry's type) or bytes as they are.
struct TEntry {
    std::uint16_t Tag = 0;
    std::uint16_t Type = 3;
    std::vector<std::uint64_t> Values;
    TBytes Raw; // for ASCII, BYTE and UNDEFINED values
};

struct TPage {
    std::vector<TEntry> Entries;
    // Strip data; the offsets and byte counts are added (as LONG) unless
    // the entries already hold them.
    std::vector<TBytes> Strips;
    TPage& Add(std::uint16_t Tag, std::uint16_t Type, std::vector<std::uint64_t> Values)
    {
        Entries.push_back({Tag, Type, std::move(Values), {}});
        return *this;
    }
    TPage& Text(std::uint16_t Tag, const std::string& s)
    {
        TBytes b(s.begin(), s.end());
        b.push_back(0);
        Entries.push_back({Tag, 2, {}, b});
        return *this;
    }
};

struct TMakeOptions {
    bool BigEndian = false;
    bool BigTiff = false;
    // Where page i's next-directory field points: -1 nowhere (0), -2 into
    // the header (offset 4), else the page of that index; empty: the pages
    // in order.
    std::vector<int> Links;
    // Out: where each page's directory was put.
    std::vector<std::size_t>* Directories = nullptr;
};

inline int TypeSize(std::uint16_t t)
{
    switch (t) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    default: return 8;
    }
}

// A TIFF file: the header, then for each page its strips, its out-of-line
// values and its directory.
inline TBytes MakeTiff(std::vector<TPage> Pages, const TMakeOptions& o = {})
{
    TBytes out;
    auto put = [&](TBytes& b, std::size_t at, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            b[at + std::size_t(i)] = std::uint8_t(v >> (8 * (o.BigEndian ? n - 1 - i : i)));
    };
    auto append = [&](std::uint64_t v, int n) {
        out.resize(out.size() + std::size_t(n));
        put(out, out.size() - std::size_t(n), v, n);
    };
    out.push_back(o.BigEndian ? 'M' : 'I');
    out.push_back(o.BigEndian ? 'M' : 'I');
    append(o.BigTiff ? 43 : 42, 2);
    if (o.BigTiff) {
        append(8, 2);
        append(0, 2);
        append(0, 8);
    } else {
        append(0, 4);
    }
    const int off = o.BigTiff ? 8 : 4;
    std::vector<std::size_t> dirAt, nextField;
    for (TPage& p : Pages) {
        std::vector<std::uint64_t> offs, counts;
        for (const TBytes& s : p.Strips) {
            if (out.size() & 1)
                out.push_back(0);
            offs.push_back(out.size());
            counts.push_back(s.size());
            out.insert(out.end(), s.begin(), s.end());
        }
        auto has = [&](std::uint16_t t) {
            return std::any_of(p.Entries.begin(), p.Entries.end(), [&](const TEntry& e) { return e.Tag == t; });
        };
        if (!p.Strips.empty() && !has(273) && !has(324))
            p.Add(273, 4, offs);
        if (!p.Strips.empty() && !has(279) && !has(325))
            p.Add(279, 4, counts);
        std::sort(p.Entries.begin(), p.Entries.end(), [](const TEntry& a, const TEntry& b) { return a.Tag < b.Tag; });
        // Values first, then the directory that points at them.
        std::vector<TBytes> values;
        for (const TEntry& e : p.Entries) {
            TBytes v = e.Raw;
            if (v.empty()) {
                // Rationals are given as numerator, denominator pairs.
                const int n = e.Type == 5 || e.Type == 10 ? 4 : TypeSize(e.Type);
                v.resize(e.Values.size() * std::size_t(n));
                for (std::size_t i = 0; i < e.Values.size(); ++i)
                    put(v, i * std::size_t(n), e.Values[i], n);
            }
            values.push_back(v);
        }
        std::vector<std::uint64_t> valueAt(values.size(), 0);
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i].size() <= std::size_t(off))
                continue;
            if (out.size() & 1)
                out.push_back(0);
            valueAt[i] = out.size();
            out.insert(out.end(), values[i].begin(), values[i].end());
        }
        if (out.size() & 1)
            out.push_back(0);
        dirAt.push_back(out.size());
        append(p.Entries.size(), o.BigTiff ? 8 : 2);
        for (std::size_t i = 0; i < p.Entries.size(); ++i) {
            const TEntry& e = p.Entries[i];
            append(e.Tag, 2);
            append(e.Type, 2);
            const std::size_t count = e.Raw.empty() ? (e.Type == 5 || e.Type == 10 ? e.Values.size() / 2 : e.Values.size())
                                                    : e.Raw.size();
            append(count, off);
            const std::size_t at = out.size();
            out.resize(out.size() + std::size_t(off), 0);
            if (values[i].size() <= std::size_t(off))
                std::copy(values[i].begin(), values[i].end(), out.begin() + std::ptrdiff_t(at));
            else
                put(out, at, valueAt[i], off);
        }
        nextField.push_back(out.size());
        append(0, off);
    }
    if (!dirAt.empty())
        put(out, std::size_t(o.BigTiff ? 8 : 4), dirAt[0], off);
    for (std::size_t i = 0; i < nextField.size(); ++i) {
        int to = o.Links.empty() ? (i + 1 < dirAt.size() ? int(i + 1) : -1) : o.Links[i];
        put(out, nextField[i], to == -2 ? 4 : to < 0 ? 0 : dirAt[std::size_t(to)], off);
    }
    if (o.Directories)
        *o.Directories = dirAt;
    return out;
}

// A page of W x H pixels from one uncompressed strip.
inline TPage PlainPage(int W, int H, int Samples, int Bits, int Photometric, TBytes Data)
{
    TPage p;
    p.Add(256, 4, {std::uint64_t(W)}).Add(257, 4, {std::uint64_t(H)});
    p.Add(258, 3, std::vector<std::uint64_t>(std::size_t(Samples), std::uint64_t(Bits)));
    p.Add(259, 3, {1}).Add(262, 3, {std::uint64_t(Photometric)}).Add(277, 3, {std::uint64_t(Samples)});
    p.Add(278, 4, {std::uint64_t(H)});
    p.Strips.push_back(std::move(Data));
    return p;
}

// --- outside tools -------------------------------------------------------------------------

class TTempDir {
public:
    TTempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "dapplemere-tiff-XXXXXX").string();
        if (mkdtemp(tmpl.data()))
            fPath = tmpl;
    }
    ~TTempDir()
    {
        std::error_code ec;
        if (!fPath.empty())
            fs::remove_all(fPath, ec);
    }
    const fs::path& Path() const { return fPath; }

private:
    fs::path fPath;
};

inline std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

inline bool Shell(const std::string& Cmd)
{
    const int st = std::system((Cmd + " >/dev/null 2>&1").c_str());
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

inline bool HaveTool(const char* Name) { return Shell(std::string("command -v ") + Name); }

} // namespace tifftest
