// dapplemere-convert run as a separate program on small bitmaps the tests
// write with the library: the header report, each output depth, colour
// reduction, and the exit status of every kind of failure.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "imaging/TIEBitmap.h"
#include "io/TImageIO.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct TRun {
    int Status = -1;
    std::string Out, Err;
};

std::string Slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

class ConvertTool : public testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "dapplemere-convert-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        fDir = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(fDir, ec);
    }

    std::string Path(const std::string& name) const { return (fDir / name).string(); }

    // Runs the tool with its output streams caught in files.
    TRun Run(const std::vector<std::string>& Args) const
    {
        const std::string out = Path(".stdout"), err = Path(".stderr");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> all{DAPPLEMERE_CONVERT_EXE};
        all.insert(all.end(), Args.begin(), Args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        TRun r;
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            return r;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.Out = Slurp(out);
        r.Err = Slurp(err);
        return r;
    }

    fs::path fDir;
};

// Odd width, so every depth pads its rows.
constexpr int W = 7, H = 5;

const TRGB Colors[4] = {{0, 0, 0}, {255, 255, 255}, {0, 0, 200}, {30, 160, 90}};

TRGB ColorAt(int x, int y, int ncolors) { return Colors[(x / 2 + y) % ncolors]; }

// A 24-bit bitmap of NColors colours in short runs.
void WriteBmp(const std::string& path, int ncolors, int dpiX = 96, int dpiY = 72)
{
    TIEBitmap b;
    b.Allocate(W, H, ie24RGB);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            b.SetPixels_ie24RGB(x, y, ColorAt(x, y, ncolors));
    TImageIO io(&b);
    io.Params().BitsPerSample = 8;
    io.Params().SamplesPerPixel = 3;
    io.Params().SetDpiX(dpiX);
    io.Params().SetDpiY(dpiY);
    ASSERT_TRUE(io.SaveToFile(path, ioBMP)) << path;
}

std::unique_ptr<TImageIO> ReadBack(const std::string& path)
{
    auto io = std::make_unique<TImageIO>();
    EXPECT_TRUE(io->LoadFromFile(path, true)) << path;
    return io;
}

std::set<std::tuple<int, int, int>> DistinctColors(TIEBitmap& b)
{
    std::set<std::tuple<int, int, int>> s;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
            const TRGB c = b.Pixels(x, y);
            s.insert({c.r, c.g, c.b});
        }
    return s;
}

} // namespace

TEST_F(ConvertTool, InfoPrintsTheHeaderAndWritesNothing)
{
    const std::string in = Path("in.bmp");
    WriteBmp(in, 4);
    const TRun r = Run({"--info", in});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out,
              "width: 7\n"
              "height: 5\n"
              "bits-per-sample: 8\n"
              "samples-per-pixel: 3\n"
              "dpi: 96 x 72\n"
              "frames: 1\n"
              "file-type: Windows Bitmap (BMP v3)\n");
    EXPECT_EQ(r.Err, "");

    // Content decides for the header report, whatever the name says.
    const std::string misnamed = Path("really-a-bitmap.png");
    fs::copy_file(in, misnamed);
    const TRun m = Run({misnamed, "--info"});
    EXPECT_EQ(m.Status, 0) << m.Err;
    EXPECT_EQ(m.Out, r.Out);

    // With OUTPUT as well it reports and converts.
    const TRun both = Run({"--info", in, Path("out.bmp")});
    EXPECT_EQ(both.Status, 0) << both.Err;
    EXPECT_EQ(both.Out, r.Out);
    EXPECT_TRUE(fs::exists(Path("out.bmp")));
}

TEST_F(ConvertTool, WritesEachDepthWithThePixelsKept)
{
    struct TCase {
        const char* bits;
        int bps, spp;
        int ncolors; // 1 bit keeps two colours exactly
    };
    const TCase cases[] = {{"32", 8, 4, 4}, {"24", 8, 3, 4}, {"8", 8, 1, 4}, {"4", 4, 1, 4}, {"1", 1, 1, 2}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string("--bits ") + c.bits);
        const std::string in = Path("in" + std::to_string(c.ncolors) + ".bmp");
        const std::string out = Path(std::string("out") + c.bits + ".bmp");
        WriteBmp(in, c.ncolors);
        const TRun r = Run({"--bits", c.bits, in, out});
        ASSERT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Out, "");
        auto io = ReadBack(out);
        EXPECT_EQ(io->Params().BitsPerSample, c.bps);
        EXPECT_EQ(io->Params().SamplesPerPixel, c.spp);
        TIEBitmap& b = *io->IEBitmap();
        ASSERT_EQ(b.Width(), W);
        ASSERT_EQ(b.Height(), H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                ASSERT_EQ(b.Pixels(x, y), ColorAt(x, y, c.ncolors)) << x << "," << y;
    }

    // Without --bits the file keeps the depth it was read with.
    const TRun r = Run({Path("out8.bmp"), Path("again.bmp")});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(ReadBack(Path("again.bmp"))->Params().SamplesPerPixel, 1);
}

TEST_F(ConvertTool, ColorsReducesWithTheChosenMethod)
{
    // A gradient of many colours, and a uniform mid-grey on which only the
    // ordered pattern mixes black and white.
    const std::string grad = Path("grad.bmp"), grey = Path("grey.bmp");
    {
        TIEBitmap b;
        b.Allocate(32, 16, ie24RGB);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x)
                b.SetPixels_ie24RGB(x, y, TRGB{std::uint8_t(x * 8), std::uint8_t(y * 16), std::uint8_t(255 - x * 4)});
        TImageIO io(&b);
        ASSERT_TRUE(io.SaveToFile(grad, ioBMP));
        b.Allocate(16, 16, ie24RGB);
        b.Fill(TRGBA{128, 128, 128, 255});
        ASSERT_TRUE(io.SaveToFile(grey, ioBMP));
    }

    struct TCase {
        std::vector<std::string> args;
        const std::string* input;
        std::size_t minColors, maxColors;
    };
    const TCase cases[] = {
        {{"--colors", "16"}, &grad, 2, 16},                      // diffusion by default
        {{"--colors", "5", "--dither", "ordered"}, &grad, 2, 5},
        {{"--colors=3", "--dither=threshold"}, &grad, 2, 3},
        {{"--colors", "2", "--dither", "ordered"}, &grey, 2, 2},  // the 8 x 8 pattern
        {{"--colors", "2", "--dither", "threshold"}, &grey, 1, 1}, // all at the threshold
    };
    int n = 0;
    for (const TCase& c : cases) {
        std::vector<std::string> args = c.args;
        const std::string out = Path("reduced" + std::to_string(n++) + ".bmp");
        args.push_back(*c.input);
        args.push_back(out);
        SCOPED_TRACE(args[0] + " " + args[1]);
        const TRun r = Run(args);
        ASSERT_EQ(r.Status, 0) << r.Err;
        auto io = ReadBack(out);
        const std::size_t colors = DistinctColors(*io->IEBitmap()).size();
        EXPECT_GE(colors, c.minColors);
        EXPECT_LE(colors, c.maxColors);
    }
}

TEST_F(ConvertTool, BadUsageExits64WithTheUsage)
{
    const std::string in = Path("in.bmp");
    WriteBmp(in, 4);
    const std::string out = Path("out.bmp");
    const std::vector<std::vector<std::string>> cases = {
        {},                                        // no INPUT
        {"--info"},                                // still no INPUT
        {"--bogus", in, out},
        {"-x", in, out},
        {in, out, Path("extra.bmp")},
        {"--frame"},                               // value missing
        {"--frame", "-1", in, out},
        {"--frame", "1x", in, out},
        {"--frame", "99999999999", in, out},
        {"--colors", "1", in, out},
        {"--colors", "1025", in, out},
        {"--colors", "", in, out},
        {"--colors", " 8", in, out},
        {"--bits", "16", in, out},
        {"--bits", "+8", in, out},
        {"--dither", "ordered", in, out},          // without --colors
        {"--colors", "8", "--dither", "fancy", in, out},
        {"--colors", "8", in},                     // nothing to write to
        {"--bits", "8", in},
        {"--info=yes", in},
        {in, ""},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args)
            line += "[" + a + "] ";
        SCOPED_TRACE(line);
        const TRun r = Run(args);
        EXPECT_EQ(r.Status, 64);
        EXPECT_NE(r.Err.find("Usage: dapplemere-convert"), std::string::npos) << r.Err;
        EXPECT_EQ(r.Out, "");
    }
    EXPECT_FALSE(fs::exists(out));

    const TRun help = Run({"--bogus", "--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_EQ(help.Out.rfind("Usage: dapplemere-convert", 0), 0u) << help.Out;
    EXPECT_EQ(help.Err, "");
}

TEST_F(ConvertTool, UnloadableInputExits1)
{
    const std::string missing = Path("missing.bmp"), junk = Path("junk.bmp");
    std::ofstream(junk) << "not an image at all";
    for (const std::string& in : {missing, junk}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{in, Path("out.bmp")}, {"--info", in}, {in}}) {
            SCOPED_TRACE(args[0] + " " + args.back());
            const TRun r = Run(args);
            EXPECT_EQ(r.Status, 1);
            EXPECT_EQ(r.Err, "cannot load " + in + "\n");
            EXPECT_EQ(r.Out, "");
        }
    }
    EXPECT_FALSE(fs::exists(Path("out.bmp")));

    // INPUT alone is a check that it loads.
    WriteBmp(Path("in.bmp"), 4);
    EXPECT_EQ(Run({Path("in.bmp")}).Status, 0);
}

TEST_F(ConvertTool, UnwritableOutputExits2AndKeepsWhatWasThere)
{
    const std::string in = Path("in.bmp");
    WriteBmp(in, 4);

    const std::string nowhere = Path("no-such-folder/out.bmp");
    const TRun r = Run({in, nowhere});
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Err.rfind("cannot write " + nowhere, 0), 0u) << r.Err;

    // Cursors are never written: the save fails after the output was
    // opened, and the file that was there stays as it was, with no leftover.
    const std::string cur = Path("keep.cur");
    std::ofstream(cur) << "keep me";
    const TRun c = Run({in, cur});
    EXPECT_EQ(c.Status, 2);
    EXPECT_EQ(c.Err.rfind("cannot write " + cur, 0), 0u) << c.Err;
    EXPECT_EQ(Slurp(cur), "keep me");

    // A folder in the way is not replaced.
    fs::create_directory(Path("a-folder.bmp"));
    EXPECT_EQ(Run({in, Path("a-folder.bmp")}).Status, 2);
    EXPECT_TRUE(fs::is_directory(Path("a-folder.bmp")));

    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(fDir))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{".stderr", ".stdout", "a-folder.bmp", "in.bmp", "keep.cur"}));
}

TEST_F(ConvertTool, OverwritesAnExistingOutputKeepingItsMode)
{
    const std::string in = Path("in.bmp"), out = Path("out.bmp");
    WriteBmp(in, 4);
    std::ofstream(out) << "old";
    fs::permissions(out, fs::perms(0640));
    ASSERT_EQ(Run({in, out}).Status, 0);
    EXPECT_EQ(Slurp(out), Slurp(in));
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::mask, fs::perms(0640));
}
