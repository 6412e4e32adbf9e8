// PCX, DCX and TGA from outside, through dapplemere-convert run as its own
// program: every depth written and read back, the extensions the registry
// gives the formats, multi-page DCX files by frame, and truncated files
// reported as such.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PcxTestFiles.h"
#include "io/TImageIO.h"

using namespace pxtest;

namespace {

struct TRun {
    int status = -1;
    std::string out, err;
};

TRun Convert(const TTempDir& Dir, const std::string& Args)
{
    const fs::path out = Dir / ".out", err = Dir / ".err";
    const std::string cmd =
        std::string("'") + DAPPLEMERE_CONVERT_EXE + "' " + Args + " >" + Quoted(out) + " 2>" + Quoted(err);
    const int st = std::system(cmd.c_str());
    TRun r;
    r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    const TBytes o = Slurp(out), e = Slurp(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

TRgba Load(const fs::path& p, bool* Ok = nullptr)
{
    TImageIO io;
    const bool ok = io.LoadFromFile(p.string(), true);
    if (Ok)
        *Ok = ok;
    return ok ? ToRgba(*io.IEBitmap()) : TRgba{};
}

// Writes a source picture as a BMP through the library (32 bits with alpha).
void WriteSource(const fs::path& p, int Colours, bool Alpha = false)
{
    TImageIO io;
    MakeSource(*io.IEBitmap(), Colours, Alpha);
    io.Params().BitsPerSample = 8;
    io.Params().SamplesPerPixel = Alpha ? 4 : 3;
    io.Params().BMP_HandleTransparency = Alpha;
    ASSERT_TRUE(io.SaveToFile(p.string()));
}

} // namespace

// Each depth to each format and back: the picture is kept (at 1 bit, a
// black-and-white one; at 4 and 8 bits, one of as many colours); at 32 bits
// the transparency too, where the format keeps it.
TEST(PcxTgaConvert, EveryDepthThroughTheConverter)
{
    TTempDir dir;
    struct Case {
        int bits, colours;
    };
    const Case cases[] = {{1, kBlackWhite}, {4, 16}, {8, 200}, {24, kTrueColor}, {32, kTrueColor}};
    for (const char* ext : {"pcx", "tga", "dcx"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ext) + " at " + std::to_string(c.bits));
            const bool alpha = c.bits == 32;
            const fs::path in = dir / "in.bmp", out = dir / (std::string("out.") + ext);
            WriteSource(in, c.colours, alpha);
            const TRun r = Convert(dir, "--bits " + std::to_string(c.bits) + " " + Quoted(in) + " " + Quoted(out));
            ASSERT_EQ(r.status, 0) << r.err;
            bool ok = false;
            const TRgba got = Load(out, &ok);
            ASSERT_TRUE(ok);
            // PCX keeps no transparency: flattened onto white.
            const bool kept = alpha && std::string(ext) == "tga";
            const TRgba want = alpha && !kept ? OnWhite(SourceRgba(c.colours, true)) : SourceRgba(c.colours, alpha);
            EXPECT_EQ(got, want) << got.FirstDifference(want);

            const TRun info = Convert(dir, "--info " + Quoted(out));
            ASSERT_EQ(info.status, 0) << info.err;
            EXPECT_NE(info.out.find("width: 37\n"), std::string::npos) << info.out;
            EXPECT_NE(info.out.find("frames: 1\n"), std::string::npos) << info.out;
        }
}

// The Targa extensions all name the format, by name and by content.
TEST(PcxTgaConvert, EveryTargaExtension)
{
    TTempDir dir;
    const fs::path in = dir / "in.bmp";
    WriteSource(in, kTrueColor);
    for (const char* ext : {"tga", "targa", "vda", "icb", "vst"}) {
        SCOPED_TRACE(ext);
        const fs::path out = dir / (std::string("out.") + ext);
        ASSERT_EQ(Convert(dir, Quoted(in) + " " + Quoted(out)).status, 0);
        const TBytes f = Slurp(out);
        ASSERT_GE(f.size(), 44u);
        EXPECT_EQ(std::string(f.end() - 18, f.end() - 1), "TRUEVISION-XFILE.");
        EXPECT_EQ(Load(out), SourceRgba(kTrueColor));
        const TRun info = Convert(dir, "--info " + Quoted(out));
        EXPECT_NE(info.out.find("file-type: Targa Image (TARGA)"), std::string::npos) << info.out;
    }
}

// A DCX of three pages: the header report counts them, --frame picks each,
// a frame past the last is refused by name.
TEST(PcxTgaConvert, DcxPagesByFrame)
{
    TTempDir dir;
    const fs::path dcx = dir / "pages.dcx";
    for (int i = 0; i < 3; ++i) {
        TImageIO io;
        MakeSource(*io.IEBitmap(), kTrueColor, false, 10 + i, 4 + i);
        io.Params().SetImageIndex(i);
        ASSERT_TRUE(i == 0 ? io.SaveToFile(dcx.string()) : io.InsertToFileDCX(dcx.string()));
    }
    const TRun info = Convert(dir, "--info " + Quoted(dcx));
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("frames: 3\n"), std::string::npos) << info.out;
    for (int i = 0; i < 3; ++i) {
        const fs::path out = dir / ("page" + std::to_string(i) + ".pcx");
        ASSERT_EQ(Convert(dir, "--frame " + std::to_string(i) + " " + Quoted(dcx) + " " + Quoted(out)).status, 0);
        EXPECT_EQ(Load(out), SourceRgba(kTrueColor, false, 10 + i, 4 + i)) << i;
    }
    const TRun past = Convert(dir, "--frame 3 " + Quoted(dcx) + " " + Quoted(dir / "x.pcx"));
    EXPECT_EQ(past.status, 1);
    EXPECT_EQ(past.err, "cannot load " + dcx.string() + ": " + dcx.string() + " has only 3 frames\n");
}

// A file cut short is "truncated or corrupt", and nothing is written.
TEST(PcxTgaConvert, TruncatedFilesReported)
{
    TTempDir dir;
    const fs::path in = dir / "in.bmp";
    WriteSource(in, kTrueColor);
    for (const char* ext : {"pcx", "tga", "dcx"}) {
        SCOPED_TRACE(ext);
        const fs::path whole = dir / (std::string("whole.") + ext), cut = dir / (std::string("cut.") + ext);
        ASSERT_EQ(Convert(dir, Quoted(in) + " " + Quoted(whole)).status, 0);
        TBytes b = Slurp(whole);
        b.resize(b.size() * 2 / 3);
        Spit(cut, b);
        const TRun r = Convert(dir, Quoted(cut) + " " + Quoted(dir / "out.bmp"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "cannot load " + cut.string() + ": truncated or corrupt\n");
        EXPECT_FALSE(fs::exists(dir / "out.bmp"));
    }
}
