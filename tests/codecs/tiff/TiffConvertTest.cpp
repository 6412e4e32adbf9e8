// TIFF through dapplemere-convert run as its own program: the header
// report counts the pages, --frame picks each, and a page past the last is
// refused by name.

#include <gtest/gtest.h>

#include <string>

#include "TiffTestUtil.h"
#include "io/TImageIO.h"

using namespace tifftest;

namespace {

struct TRun {
    int status = -1;
    std::string out, err;
};

TRun Convert(const TTempDir& Dir, const std::string& Args)
{
    const fs::path out = Dir.Path() / ".out", err = Dir.Path() / ".err";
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

// Page i: (4 + i) x 3 pixels of grey level 50 * (i + 1).
TBytes ThreePages()
{
    std::vector<TPage> pages;
    for (int i = 0; i < 3; ++i)
        pages.push_back(PlainPage(4 + i, 3, 1, 8, 1, TBytes(std::size_t(4 + i) * 3, std::uint8_t(50 * (i + 1)))));
    return MakeTiff(pages);
}

} // namespace

TEST(TIFFConvert, PagesByFrame)
{
    TTempDir dir;
    const fs::path tif = dir.Path() / "pages.tif";
    WriteFile(tif, ThreePages());
    const TRun info = Convert(dir, "--info " + Quoted(tif));
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("frames: 3\n"), std::string::npos) << info.out;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const fs::path out = dir.Path() / ("page" + std::to_string(i) + ".bmp");
        ASSERT_EQ(Convert(dir, "--frame " + std::to_string(i) + " " + Quoted(tif) + " " + Quoted(out)).status, 0);
        TImageIO io;
        ASSERT_TRUE(io.LoadFromFile(out.string(), false));
        EXPECT_EQ(io.IEBitmap()->Width(), 4 + i);
        EXPECT_EQ(io.IEBitmap()->Pixels_ie24RGB(0, 0).g, 50 * (i + 1));
    }
    const TRun past = Convert(dir, "--frame 3 " + Quoted(tif) + " " + Quoted(dir.Path() / "x.bmp"));
    EXPECT_EQ(past.status, 1);
    EXPECT_EQ(past.err, "cannot load " + tif.string() + ": " + tif.string() + " has only 3 frames\n");
    EXPECT_FALSE(fs::exists(dir.Path() / "x.bmp"));
}
