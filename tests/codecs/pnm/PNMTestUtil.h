// Helpers shared by the PNM and WBMP tests: reading and writing bytes as a
// load and a save do, the decoded picture as samples and its checksum, the
// outside tools and a folder of one's own.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "codecs/pnm/pnm.h"
#include "codecs/wbmp/wbmp.h"
#include "tests/TestCorpus.h"
#include "tests/TestTempDir.h"

namespace pnmtest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes Slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline void WriteFile(const fs::path& p, const Bytes& b)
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

struct TReadOptions {
    bool ParamsOnly = false;
    bool Native = false;
    int Index = 0;
    int CancelAt = -1; // the progress event stops the read after this many calls
};

enum TCodec { cPnm, cWbmp };

// Reads the bytes as a load does, with the PNM or the WBMP reader.
inline std::unique_ptr<TReadResult> ReadBytes(std::span<const std::uint8_t> bytes, const TReadOptions& o = {},
                                              TCodec Codec = cPnm)
{
    auto res = std::make_unique<TReadResult>();
    res->params.NativePixelFormat = o.Native;
    res->params.SetImageIndex(o.Index);
    TIEMemStream s(bytes.data(), std::int64_t(bytes.size()));
    TProgressRec prog;
    prog.Aborting = &res->aborted;
    TReadResult* r = res.get();
    prog.fOnProgress = [r, o](void*, int) {
        if (++r->progressCalls > o.CancelAt && o.CancelAt >= 0)
            r->aborted = true;
    };
    if (Codec == cPnm)
        ReadPxmStream(s, res->bmp, res->params, prog, o.ParamsOnly);
    else
        ReadWbmpStream(s, res->bmp, res->params, prog, o.ParamsOnly);
    return res;
}

struct TWritten {
    Bytes bytes;
    bool aborted = false;
};

inline TWritten WritePnm(TIEBitmap& b, TIOParams& p, bool Plain = false)
{
    TMemoryStream s;
    TWritten w;
    TProgressRec prog;
    prog.Aborting = &w.aborted;
    TPxmWriteOptions o;
    o.Plain = Plain;
    WritePxmStream(s, b, p, prog, o);
    w.bytes.assign(s.Memory(), s.Memory() + s.Size());
    return w;
}

inline TWritten WriteWbmp(TIEBitmap& b)
{
    TMemoryStream s;
    TWritten w;
    TProgressRec prog;
    prog.Aborting = &w.aborted;
    TIOParams p;
    WriteWbmpStream(s, b, p, prog);
    w.bytes.assign(s.Memory(), s.Memory() + s.Size());
    return w;
}

// The picture as samples, top row first: one a pixel for grey buffers
// (ie1g as 0 or 1, ie16g as its words), red, green, blue for colour ones.
// ie24RGB counts as grey when Grey is set (its three channels must agree).
inline std::vector<std::uint32_t> Samples(TIEBitmap& b, bool Grey = false)
{
    std::vector<std::uint32_t> v;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
            switch (b.PixelFormat()) {
            case ie1g:
                v.push_back(b.Pixels_ie1g(x, y) ? 1 : 0);
                break;
            case ie16g:
                v.push_back(b.Pixels_ie16g(x, y));
                break;
            case ie48RGB: {
                const TRGB48 c = b.Pixels_ie48RGB(x, y);
                v.insert(v.end(), {c.r, c.g, c.b});
                break;
            }
            default: {
                const TRGB c = b.Pixels(x, y);
                if (Grey) {
                    EXPECT_TRUE(c.r == c.g && c.g == c.b) << "not grey at " << x << "," << y;
                    v.push_back(c.r);
                } else {
                    v.insert(v.end(), {c.r, c.g, c.b});
                }
            }
            }
        }
    return v;
}

// 64-bit FNV-1a.
inline std::uint64_t Fnv1a(std::span<const std::uint8_t> bytes)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Checksum of samples as the bytes of ImageMagick's raw output of the same
// depth ("gray:" or "rgb:" with -depth 8 or 16; 16-bit samples most
// significant byte first), so that it can be checked against that tool.
inline std::uint64_t SampleChecksum(const std::vector<std::uint32_t>& s, bool Wide)
{
    Bytes b;
    for (std::uint32_t v : s) {
        if (Wide)
            b.push_back(std::uint8_t(v >> 8));
        b.push_back(std::uint8_t(v));
    }
    return Fnv1a(b);
}

inline std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

inline bool HaveTool(const std::string& Name)
{
    return std::system(("command -v " + Name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; true when it exited with 0.
inline bool Shell(const std::string& Cmd)
{
    const int st = std::system(("{ " + Cmd + "; } 2>/dev/null").c_str());
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

} // namespace pnmtest

// Skips the test with a clear message when an outside tool is missing.
#define PNM_REQUIRE_TOOL(Name, Package)                                                                  \
    do {                                                                                               \
        if (!::pnmtest::HaveTool(Name))                                                                \
            GTEST_SKIP() << Name << " is not on the PATH (Debian package " << Package                   \
                         << "); interoperability test skipped";                                        \
    } while (false)
