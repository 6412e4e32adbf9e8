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

// --append makes a TIFF of one page when there is none and adds a page
// after the last otherwise; the pages before keep their bytes. An OUTPUT
// that is not TIFF is bad usage; a TIFF that cannot take a page is left as
// it was.
TEST(TIFFConvert, AppendAddsPages)
{
    TTempDir dir;
    const fs::path out = dir.Path() / "pages.tif";
    TBytes before;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const fs::path in = dir.Path() / ("in" + std::to_string(i) + ".tif");
        WriteFile(in, MakeTiff({PlainPage(4 + i, 3, 1, 8, 1, TBytes(std::size_t(4 + i) * 3, std::uint8_t(60 * i)))}));
        const TRun r = Convert(dir, "--append " + Quoted(in) + " " + Quoted(out));
        ASSERT_EQ(r.status, 0) << r.err;
        const TBytes now = Slurp(out);
        ASSERT_GE(now.size(), before.size());
        std::size_t changed = 0;
        for (std::size_t k = 0; k < before.size(); ++k)
            changed += before[k] != now[k];
        EXPECT_LE(changed, 4u);
        before = now;
        const auto page = ReadBytes(now, [i](TIOParams& p) { p.SetTIFF_ImageIndex(i); });
        ASSERT_FALSE(page->aborted);
        EXPECT_EQ(page->pages, i + 1);
        EXPECT_EQ(page->bmp.Width(), 4 + i);
    }

    const TRun bmp = Convert(dir, "--append " + Quoted(out) + " " + Quoted(dir.Path() / "x.bmp"));
    EXPECT_EQ(bmp.status, 64);
    EXPECT_NE(bmp.err.find("--append needs a TIFF OUTPUT"), std::string::npos) << bmp.err;

    TMakeOptions mm;
    mm.BigEndian = true;
    const fs::path big = dir.Path() / "mm.tif";
    const TBytes mmBytes = MakeTiff({PlainPage(2, 2, 1, 8, 1, TBytes(4, 7))}, mm);
    WriteFile(big, mmBytes);
    const TRun refused = Convert(dir, "--append " + Quoted(out) + " " + Quoted(big));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "cannot write " + big.string() + ": not a little-endian TIFF file to add a page to\n");
    EXPECT_EQ(Slurp(big), mmBytes);

    const TRun help = Convert(dir, "--help");
    EXPECT_NE(help.out.find("--append"), std::string::npos);
}
