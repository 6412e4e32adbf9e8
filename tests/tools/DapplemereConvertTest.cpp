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
#include "io/IECodec.h"
#include "io/IEFileFormats.h"
#include "io/TImageIO.h"

// Every test writes its inputs into a fresh temporary folder, starts the converter as a child
// process through the fixture's Run, and judges it from outside, by its exit status, the text of
// its two output streams and the files it leaves. Inputs come from a computed pattern, so the
// expected pixels are calculated again and not stored. Outputs are loaded with the same library
// the inputs were saved with, except icon directories, which are also parsed by hand from the raw
// bytes. The statuses looked for are 0 for success, 64 for bad usage, 1 for an input that does not
// load and 2 for an output that cannot be written.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct TRun {
    // Stays -1 when the program could not be started, a value no test expects, so such a run
    // cannot pass for a result.
    int Status = -1;
    std::string Out, Err;
};

// A file that cannot be opened gives an empty string, the same as an empty file. Binary mode keeps
// the bytes exact for comparing whole images.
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
        // mkdtemp writes the unique letters over the six X's in place, so it needs the string's
        // own writable buffer. A fatal failure here keeps the test body from running without a
        // folder.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        fDir = tmpl;
    }
    void TearDown() override
    {
        // With an error code, a folder that cannot be removed does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(fDir, ec);
    }

    std::string Path(const std::string& name) const { return (fDir / name).string(); }

    // Runs the tool with its output streams caught in files.
    TRun Run(const std::vector<std::string>& Args) const
    {
        // Both files lie in the test's own folder, so a test that lists the folder must expect
        // them. Each run overwrites them, which is why the texts are copied into the result.
        const std::string out = Path(".stdout"), err = Path(".stderr");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child carries out these opens on its own descriptors 1 and 2, so the test program's
        // output is not redirected. O_TRUNC drops what an earlier run in the same test wrote.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn does not search PATH, so the macro has to give a path to the executable. It
        // also serves as the program's argv[0].
        std::vector<std::string> all{DAPPLEMERE_CONVERT_EXE};
        all.insert(all.end(), Args.begin(), Args.end());
        // The pointers lead into the strings of the vector above, which must not grow or change
        // between here and the spawn.
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        TRun r;
        pid_t pid = 0;
        // The error comes back as the return value, not in errno. The child gets this process's
        // environment.
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        // Released before the result is looked at, so that the early return below does not leak
        // it.
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            // A fatal assertion can only stand in a function returning void, so this records the
            // failure and hands back the unstarted result.
            ADD_FAILURE() << "cannot start " << argv[0];
            return r;
        }
        int status = 0;
        // The output files are complete only once the child has ended, so the wait comes before
        // they are read.
        waitpid(pid, &status, 0);
        // A death by signal is mapped as shells do it: an abort, signal 6, gives 134. That is
        // above every status the tests look for, so a crash is never mistaken for an orderly
        // failure.
        r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.Out = Slurp(out);
        r.Err = Slurp(err);
        return r;
    }

    fs::path fDir;
};

// Odd width, so every depth pads its rows.
constexpr int W = 7, H = 5;

// Black and white come first, so that a picture limited to two colours is one that a 1-bit file
// can hold exactly.
const TRGB Colors[4] = {{0, 0, 0}, {255, 255, 255}, {0, 0, 200}, {30, 160, 90}};

// Each colour covers two pixels across, and each row starts one colour further on, so a shifted
// row shows. For x = 5, y = 1 and four colours the index is (2 + 1) % 4 = 3. The count must be
// from 1 to 4, as the table has four entries.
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
    // The default densities differ across and down, so that exchanging them would show in the
    // header report.
    io.Params().SetDpiX(dpiX);
    io.Params().SetDpiY(dpiY);
    // A fatal failure here leaves only this helper; the calling test goes on and fails again on
    // the missing input.
    ASSERT_TRUE(io.SaveToFile(path, ioBMP)) << path;
}

std::unique_ptr<TImageIO> ReadBack(const std::string& path)
{
    // The object is returned even when loading failed, because only a non-fatal check can be used
    // here. Callers keep it for as long as they use its bitmap.
    auto io = std::make_unique<TImageIO>();
    EXPECT_TRUE(io->LoadFromFile(path, true)) << path;
    return io;
}

std::set<std::tuple<int, int, int>> DistinctColors(TIEBitmap& b)
{
    // Tuples bring the ordering a set needs. Alpha is left out, so two pixels differing only in
    // transparency count as one colour.
    std::set<std::tuple<int, int, int>> s;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
            const TRGB c = b.Pixels(x, y);
            s.insert({c.r, c.g, c.b});
        }
    return s;
}

// A 1 x 1 PNG (signature, IHDR, IDAT, IEND) for the reader this build may lack.
const std::uint8_t OnePixelPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
    0x0c, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0x30, 0x4e, 0x9b, 0x09, 0x00, 0x02, 0x02, 0x01, 0x33, 0x87,
    0xa4, 0xfd, 0x0b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// A format the registry can write but this build has no writer for, by its
// first extension; nullptr once every such format has its writer.
const TIEFileFormatInfo* FormatWithoutWriter()
{
    for (const TIEFileFormatInfo& f : IEFileFormatList()) {
        const TIECodec* codec = IEBuiltInCodec(f.FileType);
        const std::string ext = f.SuitableExtension();
        // The tool picks the format from the output's name, so the extension must lead back to
        // this same format, or another one would be written. A format with no write function is
        // passed over, since the tool refuses it as bad usage before any save. The codec must
        // exist because the caller prints its name.
        if (f.WriteFunction && codec && !codec->Write && !ext.empty() && IEExtToSaveFormat("x." + ext) == f.FileType)
            return &f;
    }
    return nullptr;
}

} // namespace

TEST_F(ConvertTool, InfoPrintsTheHeaderAndWritesNothing)
{
    const std::string in = Path("in.bmp");
    WriteBmp(in, 4);
    const TRun r = Run({"--info", in});
    EXPECT_EQ(r.Status, 0) << r.Err;
    // The report is compared as one string, so the order of the lines, their spacing and the
    // absence of further lines are all part of the test.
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
    // The report does not contain the file's name, so the copy must give the very same text. Here
    // the option also comes after the input, which has to make no difference.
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
    // Bits per sample times samples per pixel gives the depth asked for, as in 8 x 4 = 32. The
    // palette depths have a single sample, the index.
    const TCase cases[] = {{"32", 8, 4, 4}, {"24", 8, 3, 4}, {"8", 8, 1, 4}, {"4", 4, 1, 4}, {"1", 1, 1, 2}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string("--bits ") + c.bits);
        const std::string in = Path("in" + std::to_string(c.ncolors) + ".bmp");
        // The 8-bit output is read again after the loop, so its name must stay in step with the
        // one used there.
        const std::string out = Path(std::string("out") + c.bits + ".bmp");
        WriteBmp(in, c.ncolors);
        const TRun r = Run({"--bits", c.bits, in, out});
        ASSERT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Out, "");
        auto io = ReadBack(out);
        EXPECT_EQ(io->Params().BitsPerSample, c.bps);
        EXPECT_EQ(io->Params().SamplesPerPixel, c.spp);
        TIEBitmap& b = *io->IEBitmap();
        // The size is settled first, so that the pixel loop cannot read outside a smaller image.
        ASSERT_EQ(b.Width(), W);
        ASSERT_EQ(b.Height(), H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                ASSERT_EQ(b.Pixels(x, y), ColorAt(x, y, c.ncolors)) << x << "," << y;
    }

    // Without --bits the file keeps the depth it was read with.
    const TRun r = Run({Path("out8.bmp"), Path("again.bmp")});
    ASSERT_EQ(r.Status, 0) << r.Err;
    // One sample per pixel tells a palette file from a 24-bit one, which would have three.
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
        // The channels reach at most 31 * 8 = 248 and 15 * 16 = 240, and the third falls no lower
        // than 255 - 31 * 4 = 131, so none wraps. No two pixels are alike, which gives 512
        // colours, far more than any limit tried below.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x)
                b.SetPixels_ie24RGB(x, y, TRGB{std::uint8_t(x * 8), std::uint8_t(y * 16), std::uint8_t(255 - x * 4)});
        TImageIO io(&b);
        ASSERT_TRUE(io.SaveToFile(grad, ioBMP));
        // The image object works on this bitmap itself, so refilling it and saving again writes
        // the new picture.
        b.Allocate(16, 16, ie24RGB);
        b.Fill(TRGBA{128, 128, 128, 255});
        ASSERT_TRUE(io.SaveToFile(grey, ioBMP));
    }

    struct TCase {
        std::vector<std::string> args;
        const std::string* input;
        // The lower bound catches a reduction that collapses to one colour, the upper one a
        // reduction that exceeds the number asked for.
        std::size_t minColors, maxColors;
    };
    // The cases mix both spellings of an option, a separate value and one after an equals sign. On
    // the grey, the ordered pattern must give exactly two colours and the threshold exactly one.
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
    // The input is a good one, so that the arguments alone can be the reason for a refusal.
    WriteBmp(in, 4);
    const std::string out = Path("out.bmp");
    // The numbers stand just outside the range, 1 and 1025 for the colours, or are forms that C's
    // number parsing would let through: a leading space, a plus sign, trailing letters, or a value
    // too large for 32 bits.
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
        {in, Path("out.xyz")},                     // no format of that name
        {in, Path("out.cur")},                     // a format that is never written
        {in, Path("no-extension")},
    };
    for (const auto& args : cases) {
        // The brackets make an empty argument or a leading space visible in the failure message.
        std::string line;
        for (const auto& a : args)
            line += "[" + a + "] ";
        SCOPED_TRACE(line);
        const TRun r = Run(args);
        EXPECT_EQ(r.Status, 64);
        EXPECT_NE(r.Err.find("Usage: dapplemere-convert"), std::string::npos) << r.Err;
        EXPECT_EQ(r.Out, "");
    }
    // Nothing in this test removes files, so one look after the loop covers all the cases.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(Path("out.xyz")));
    EXPECT_NE(Run({in, Path("out.xyz")}).Err.find("no image format for extension .xyz\n"), std::string::npos);
    // This extension is known but has no way to be written, so the message differs from the one
    // for an unknown extension.
    EXPECT_NE(Run({in, Path("out.cur")}).Err.find("Windows Cursor files (.cur) cannot be written\n"),
              std::string::npos);

    // Help wins even after an option that is wrong, and then the usage goes to standard output
    // with status 0 instead of to the error stream.
    const TRun help = Run({"--bogus", "--help"});
    EXPECT_EQ(help.Status, 0);
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(help.Out.rfind("Usage: dapplemere-convert", 0), 0u) << help.Out;
    EXPECT_EQ(help.Err, "");
}

TEST_F(ConvertTool, UnloadableInputExits1AndSaysWhy)
{
    WriteBmp(Path("in.bmp"), 4);
    const std::string bmp = Slurp(Path("in.bmp"));
    // These unnamed streams close at the end of their statements, so the files are complete before
    // the tool reads them.
    std::ofstream(Path("junk.bmp")) << "not an image at all";
    // A row of seven 24-bit pixels takes 21 bytes, padded to 24. Cutting 20 bytes therefore harms
    // only the last row stored and leaves the header whole.
    std::ofstream(Path("short.bmp"), std::ios::binary) << bmp.substr(0, bmp.size() - 20);
    std::ofstream(Path("one.png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(OnePixelPng), sizeof OnePixelPng);
    fs::create_directory(Path("folder.bmp"));
    const TIECodec* png = IEBuiltInCodec(ioPNG);
    // What is expected of the PNG depends on the build: it loads where there is a reader, and
    // elsewhere the message must name the format.
    const bool pngReadable = png && png->Read;

    struct TCase {
        std::string input;
        std::vector<std::string> options;
        std::string why; // "" when it loads
        // False where only the pixels are damaged, so that reporting the header succeeds while
        // converting and checking still fail.
        bool headerFails = true;
    };
    // Frames count from 0, so frame 1 of a single-frame bitmap is already one too many, while
    // frame 0 loads.
    const std::vector<TCase> cases = {
        {Path("missing.bmp"), {}, "No such file or directory"},
        {Path("folder.bmp"), {}, "Is a directory"},
        {Path("junk.bmp"), {}, "not an image file"},
        // Its header alone still reads.
        {Path("short.bmp"), {}, "truncated or corrupt", false},
        {Path("one.png"), {}, pngReadable ? "" : "no reader for PNG in this build"},
        {Path("in.bmp"), {"--frame", "1"}, Path("in.bmp") + " has only 1 frame"},
        {Path("in.bmp"), {"--frame", "0"}, ""},
    };
    for (const TCase& c : cases) {
        // Converting, reporting the header, and checking alone.
        for (const std::vector<std::string>& tail :
             {std::vector<std::string>{c.input, Path("out.bmp")}, {"--info", c.input}, {c.input}}) {
            std::vector<std::string> args = c.options;
            args.insert(args.end(), tail.begin(), tail.end());
            SCOPED_TRACE(args.front() + " " + args.back());
            const TRun r = Run(args);
            // Where success is expected only the status is checked, and the messages below are
            // skipped.
            if (c.why.empty() || (tail[0] == "--info" && !c.headerFails)) {
                EXPECT_EQ(r.Status, 0) << r.Err;
                continue;
            }
            EXPECT_EQ(r.Status, 1);
            EXPECT_EQ(r.Err, "cannot load " + c.input + ": " + c.why + "\n");
            EXPECT_EQ(r.Out, "");
            std::error_code ec;
            fs::remove(Path("out.bmp"), ec);
            EXPECT_FALSE(ec) << "an output was written";
        }
    }
}

TEST_F(ConvertTool, UnwritableOutputExits2SaysWhyAndKeepsWhatWasThere)
{
    const std::string in = Path("in.bmp");
    WriteBmp(in, 4);

    const std::string nowhere = Path("no-such-folder/out.bmp");
    const TRun r = Run({in, nowhere});
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Err, "cannot write " + nowhere + ": No such file or directory\n");

    // A folder in the way is not replaced.
    fs::create_directory(Path("a-folder.bmp"));
    const TRun f = Run({in, Path("a-folder.bmp")});
    EXPECT_EQ(f.Status, 2);
    // Only the start is compared, which leaves the reason after the colon open.
    EXPECT_EQ(f.Err.rfind("cannot write " + Path("a-folder.bmp") + ": ", 0), 0u) << f.Err;
    EXPECT_TRUE(fs::is_directory(Path("a-folder.bmp")));

    // The two captured streams belong to the listing because every run writes them into this
    // folder.
    std::set<std::string> expected{".stderr", ".stdout", "a-folder.bmp", "in.bmp"};
    // A format without a writer in this build: the save fails after the
    // output was opened, and the file that was there stays as it was.
    if (const TIEFileFormatInfo* format = FormatWithoutWriter()) {
        // Not null, because the search above passes over formats that have no codec.
        const TIECodec* codec = IEBuiltInCodec(format->FileType);
        const std::string keep = "keep." + format->SuitableExtension();
        std::ofstream(Path(keep)) << "keep me";
        const TRun c = Run({in, Path(keep)});
        EXPECT_EQ(c.Status, 2);
        EXPECT_EQ(c.Err, "cannot write " + Path(keep) + ": no writer for " + codec->Name + " in this build\n");
        EXPECT_EQ(Slurp(Path(keep)), "keep me");
        expected.insert(keep);
    }

    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(fDir))
        left.insert(e.path().filename().string());
    // Comparing the whole folder also catches a temporary file left behind by a failed save, not
    // just a wrong output. Sets are used because a directory is listed in no fixed order.
    EXPECT_EQ(left, expected);
}

TEST_F(ConvertTool, ReducingATransparentImageGivesThePictureTheDepthShows)
{
    // A 32-bit bitmap: a white background that cannot be seen, a red
    // square half transparent, a blue one opaque.
    const std::string in = Path("alpha.bmp");
    {
        TIEBitmap b;
        b.Allocate(12, 10, ie24RGB);
        TIEBitmap* alpha = b.AlphaChannel();
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 12; ++x) {
                // Red fills columns 2 to 5 in every row, blue columns 6 to 9 from row 3 down. All
                // the rest is white with alpha 0.
                const bool red = x >= 2 && x < 6, blue = x >= 6 && x < 10 && y >= 3;
                b.SetPixels_ie24RGB(x, y, red ? CreateRGB(255, 0, 0) : blue ? CreateRGB(0, 0, 255)
                                                                           : CreateRGB(255, 255, 255));
                alpha->SetPixels_ie8(x, y, red ? 128 : blue ? 255 : 0);
            }
        TImageIO io(&b);
        io.Params().BitsPerSample = 8;
        io.Params().SamplesPerPixel = 4;
        io.Params().BMP_HandleTransparency = true;
        ASSERT_TRUE(io.SaveToFile(in, ioBMP));
    }
    auto pixels = [](TIEBitmap& b) {
        std::vector<std::tuple<int, int, int, int>> out;
        for (int y = 0; y < b.Height(); ++y)
            for (int x = 0; x < b.Width(); ++x) {
                const TRGB c = b.Pixels(x, y);
                // An image without an alpha channel counts as opaque, so that flattened files and
                // files with alpha can be compared in the same form.
                out.emplace_back(c.r, c.g, c.b, b.HasAlphaChannel() ? b.Alpha(x, y) : 255);
            }
        return out;
    };

    // Below 32 bits: the same picture as the depth alone gives, flattened.
    for (const char* bits : {"8", "24"}) {
        for (const char* dither : {"diffusion", "ordered"}) {
            SCOPED_TRACE(std::string(bits) + " bits, " + dither);
            const std::string flat = Path(std::string("flat") + bits + ".bmp");
            const std::string reduced = Path(std::string("reduced") + bits + dither + ".bmp");
            ASSERT_EQ(Run({"--bits", bits, in, flat}).Status, 0);
            // The limit of 256 is far above the few colours of the picture, so the reduction has
            // nothing to give up and neither dither may change a pixel. The file made with the
            // depth alone is the reference.
            const TRun r = Run({"--colors", "256", "--dither", dither, "--bits", bits, in, reduced});
            ASSERT_EQ(r.Status, 0) << r.Err;
            EXPECT_EQ(pixels(*ReadBack(reduced)->IEBitmap()), pixels(*ReadBack(flat)->IEBitmap()));
        }
    }

    // At 32 bits, and at the depth read, the alpha goes through the
    // reduction with the colours that can be seen.
    auto original = ReadBack(in);
    const auto before = pixels(*original->IEBitmap());
    for (const std::vector<std::string>& depth : {std::vector<std::string>{"--bits", "32"}, {}}) {
        SCOPED_TRACE(depth.empty() ? "depth read" : "32 bits");
        // Red and blue are the only colours that can be seen, so four entries are enough to keep
        // them exactly.
        std::vector<std::string> args{"--colors", "4"};
        args.insert(args.end(), depth.begin(), depth.end());
        args.push_back(in);
        args.push_back(Path("kept.bmp"));
        ASSERT_EQ(Run(args).Status, 0);
        const auto after = pixels(*ReadBack(Path("kept.bmp"))->IEBitmap());
        ASSERT_EQ(after.size(), before.size());
        // Pixels with alpha 0 are passed over: their colour is invisible, and the reduction may
        // change it. The others must match in colour and alpha alike.
        for (std::size_t i = 0; i < after.size(); ++i)
            if (std::get<3>(before[i]) != 0) {
                ASSERT_EQ(after[i], before[i]) << i;
            }
    }
}

TEST_F(ConvertTool, OverwritesAnExistingOutputKeepingItsMode)
{
    const std::string in = Path("in.bmp"), out = Path("out.bmp");
    WriteBmp(in, 4);
    std::ofstream(out) << "old";
    // These permissions differ from the 0644 a new file usually gets, so an output replaced by a
    // fresh file without restoring its mode would show.
    fs::permissions(out, fs::perms(0640));
    ASSERT_EQ(Run({in, out}).Status, 0);
    // The input was saved by the same library at the same depth, so converting it must give an
    // identical file, with nothing left of the old content.
    EXPECT_EQ(Slurp(out), Slurp(in));
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::mask, fs::perms(0640));
}

namespace {

// The directory of an icon file: width, height (0 for 256), bit count and
// whether the image is a PNG stream.
std::vector<std::tuple<int, int, int, bool>> IconDirectory(const std::string& Path)
{
    const std::string b = Slurp(Path);
    // Plain char may be signed, and a byte above 127 would then turn negative and spoil the sums
    // below.
    auto u8 = [&](std::size_t i) { return int(static_cast<unsigned char>(b[i])); };
    auto u16 = [&](std::size_t i) { return u8(i) | u8(i + 1) << 8; };
    auto u32 = [&](std::size_t i) { return std::size_t(u16(i)) | std::size_t(u16(i + 2)) << 16; };
    std::vector<std::tuple<int, int, int, bool>> v;
    // Too short for the six-byte header, which includes a file that could not be opened. The empty
    // list then fails the caller's comparison.
    if (b.size() < 6)
        return v;
    for (int i = 0; i < u16(4); ++i) {
        // Entries of 16 bytes follow the six-byte header, so the second one starts at 22. The last
        // four bytes of an entry hold the offset of its image.
        const std::size_t e = 6 + 16 * std::size_t(i);
        const std::size_t at = u32(e + 12);
        // A PNG stream carries these letters in its second to fourth bytes, after a first byte of
        // 0x89.
        const bool png = b.compare(at + 1, 3, "PNG") == 0;
        // A palette image's depth is its bitmap header's, or its colour
        // count's for a PNG stream.
        const int colours = u8(e + 2);
        // The entry's own bit count is taken when it is not zero. Otherwise a bitmap's is read 14
        // bytes into its header, and for a PNG a colour count of 2 means 1 bit, 16 means 4 and
        // anything else 8, as 256 colours are stored as 0.
        const int bits = u16(e + 6) ? u16(e + 6) : !png ? u16(at + 14) : colours == 2 ? 1 : colours == 16 ? 4 : 8;
        v.emplace_back(u8(e), u8(e + 1), bits, png);
    }
    return v;
}

} // namespace

// An .ico OUTPUT holds INPUT at the sizes --icon-sizes asks for, each at its
// own depth or at that of --bits (else of INPUT), as bitmaps or with
// --icon-png as PNG streams; without --icon-sizes an icon INPUT's sizes are
// kept. The option takes nothing but sizes of 1 to 256 and known depths,
// and only with an .ico OUTPUT.
TEST_F(ConvertTool, WritesIconsAtTheSizesAsked)
{
    const std::string in = Path("in.bmp"), out = Path("out.ico");
    WriteBmp(in, 4);
    // The list covers each form of an item: one number for a square, width x height, and a depth
    // after a colon. The first two give no depth and take the input's 24 bits.
    TRun r = Run({"--icon-sizes", "16,32x24,48:8,256:32", in, out});
    ASSERT_EQ(r.Status, 0) << r.Err;
    using E = std::tuple<int, int, int, bool>;
    EXPECT_EQ(IconDirectory(out), (std::vector<E>{{16, 16, 24, false}, {32, 24, 24, false}, {48, 48, 8, false},
                                                  {0, 0, 32, false}}));
    for (int i = 0; i < 4; ++i) {
        TImageIO io;
        // The index has to be set before loading, as it chooses which image of the icon is read.
        // The widths then show that each directory entry leads to its own picture.
        io.Params().SetImageIndex(i);
        ASSERT_TRUE(io.LoadFromFile(out, false)) << i;
        const int widths[] = {16, 32, 48, 256};
        EXPECT_EQ(io.IEBitmap()->Width(), widths[i]);
    }
    EXPECT_NE(Run({"--info", out}).Out.find("frames: 4\n"), std::string::npos);

    // The general depth applies only to sizes without one of their own, so 16 gets 8 bits and
    // 32:32 keeps 32.
    r = Run({"--bits", "8", "--icon-sizes=16,32:32", "--icon-png", in, Path("png.ico")});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(IconDirectory(Path("png.ico")), (std::vector<E>{{16, 16, 8, true}, {32, 32, 32, true}}));

    // An icon in, an icon out: its sizes, at the depth asked for.
    r = Run({"--bits", "4", out, Path("again.ico")});
    ASSERT_EQ(r.Status, 0) << r.Err;
    // The source images have 24, 24, 8 and 32 bits; all come out at 4, with their sizes and order
    // unchanged.
    EXPECT_EQ(IconDirectory(Path("again.ico")), (std::vector<E>{{16, 16, 4, false}, {32, 24, 4, false},
                                                                {48, 48, 4, false}, {0, 0, 4, false}}));
    // A picture in without sizes: one image of its size.
    r = Run({in, Path("one.ico")});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(IconDirectory(Path("one.ico")), (std::vector<E>{{W, H, 24, false}}));

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--icon-sizes", "0", in, out},
             {"--icon-sizes", "257", in, out},
             {"--icon-sizes", "16x", in, out},
             {"--icon-sizes", "16:2", in, out},
             {"--icon-sizes", "16,,32", in, out},
             {"--icon-sizes", "", in, out},
             {"--icon-sizes", "16", in, Path("out.bmp")},
             {"--icon-sizes", "16", in},
             {"--icon-png", in, Path("out.png")},
         }) {
        SCOPED_TRACE(args[1] + " " + args.back());
        const TRun bad = Run(args);
        EXPECT_EQ(bad.Status, 64);
        EXPECT_NE(bad.Err.find("Usage: dapplemere-convert"), std::string::npos) << bad.Err;
    }
    EXPECT_NE(Run({"--icon-sizes", "16", in, Path("out.bmp")}).Err.find("--icon-sizes needs an .ico OUTPUT\n"),
              std::string::npos);
    // Only this name can be checked, since the icon output exists from the runs above.
    EXPECT_FALSE(fs::exists(Path("out.bmp")));

    // Reduced colours keep an icon's transparency in its mask.
    const std::string alpha = Path("alpha.bmp");
    {
        TIEBitmap b;
        b.Allocate(12, 10, ie24RGB);
        TIEBitmap* a = b.AlphaChannel();
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 12; ++x) {
                b.SetPixels_ie24RGB(x, y, ColorAt(x, y, 4));
                // The first four columns are fully transparent and the rest opaque, the two states
                // an icon's one-bit mask can hold.
                a->SetPixels_ie8(x, y, x < 4 ? 0 : 255);
            }
        TImageIO io(&b);
        io.Params().BMP_HandleTransparency = true;
        ASSERT_TRUE(io.SaveToFile(alpha, ioBMP));
    }
    r = Run({"--colors", "3", "--bits", "8", alpha, Path("alpha.ico")});
    ASSERT_EQ(r.Status, 0) << r.Err;
    auto io = ReadBack(Path("alpha.ico"));
    TIEBitmap* a = io->IEBitmap()->AlphaChannelOpt();
    // Checked first because the pointer is null for an image without alpha, and the loop reads
    // through it.
    ASSERT_NE(a, nullptr);
    // Transparency depends on the column alone, so one row stands for all ten.
    for (int x = 0; x < 12; ++x)
        EXPECT_EQ(a->Pixels_ie8(x, 5), x < 4 ? 0 : 255) << x;
}
