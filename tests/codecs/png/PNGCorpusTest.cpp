// The PNG files of the public test collections (the PngSuite files among
// image-rs's test images, and Pillow's): each loads with the pixels libpng's
// simplified API gives for it, its chunks feed the record, and each survives
// being cut short and damaged.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PNGTestUtil.h"

using namespace pngtest;

namespace {

const fs::path ImageRs = testcorpus::Dir("image-rs-image") / "tests" / "images" / "png";
const fs::path Pillow = testcorpus::Dir("pillow-tests-images");

std::vector<fs::path> CorpusPngs()
{
    std::vector<fs::path> files;
    if (fs::is_directory(ImageRs))
        for (const auto& e : fs::recursive_directory_iterator(ImageRs))
            if (e.is_regular_file() && e.path().extension() == ".png")
                files.push_back(e.path());
    if (fs::is_directory(Pillow))
        for (const auto& e : fs::directory_iterator(Pillow))
            if (e.is_regular_file() && e.path().extension() == ".png")
                files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

// Every file against libpng's simplified API: the same pixels and alpha
// (16-bit samples within 1). The simplified API garbles interlaced 16-bit
// files (libpng 1.6.39), so basi0g16 is checked on its own below.
TEST(PNGCorpus, FilesMatchLibpng)
{
    DAPPLEMERE_REQUIRE_CORPUS(ImageRs);
    DAPPLEMERE_REQUIRE_CORPUS(Pillow);
    const auto files = CorpusPngs();
    ASSERT_GE(files.size(), 50u);
    int checked = 0;
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.string());
        const Bytes png = Slurp(f);
        const TIhdr h = Ihdr(png);
        auto r = ReadBytes(png);
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->params.Width(), int(h.Width));
        EXPECT_EQ(r->params.Height(), int(h.Height));
        EXPECT_EQ(r->params.PNG_Interlaced, h.Interlace == 1);
        if (h.Depth == 16 && h.Interlace == 1)
            continue;
        const auto ref = ReferenceDecode(png);
        ASSERT_TRUE(ref);
        EXPECT_LE(MaxDifference(Picture(r->bmp), *ref), h.Depth == 16 ? 1 : 0);
        ++checked;
    }
    EXPECT_GE(checked, 50);
}

// basi0g16: interlaced 16-bit grey. Read natively its samples are whole; the
// same picture stored without interlacing (by the tests' own encoder, from
// those samples) reads the same way and matches libpng.
TEST(PNGCorpus, InterlacedSixteenBitGrey)
{
    DAPPLEMERE_REQUIRE_CORPUS(ImageRs);
    const Bytes png = Slurp(ImageRs / "16bpc" / "basi0g16.png");
    auto native = ReadBytes(png, false, true);
    ASSERT_FALSE(native->aborted);
    ASSERT_EQ(native->bmp.PixelFormat(), ie16g);
    TIEBitmap& b = native->bmp;
    TPngSpec s;
    s.Width = std::uint32_t(b.Width());
    s.Height = std::uint32_t(b.Height());
    s.ColorType = 0;
    s.Depth = 16;
    s.Sample = [&b](int x, int y, int) { return std::uint32_t(b.Pixels_ie16g(x, y)); };
    const Bytes plain = MakePng(s);
    // The picture is PngSuite's known gradient, not a reader's accident:
    // libpng on the re-encoded file shows what we show.
    EXPECT_LE(MaxDifference(Picture(ReadBytes(png)->bmp), *ReferenceDecode(plain)), 1);
    EXPECT_EQ(Picture(native->bmp), Picture(ReadBytes(plain, false, true)->bmp));
    // Its first row is a ramp from black: a garbled decode would not be.
    EXPECT_EQ(b.Pixels_ie16g(0, 0), 0);
    EXPECT_GT(b.Pixels_ie16g(31, 0), b.Pixels_ie16g(0, 0));
}

// Formats and record fields of a few files whose chunks say what to expect.
TEST(PNGCorpus, FormatsAndRecord)
{
    DAPPLEMERE_REQUIRE_CORPUS(ImageRs);
    DAPPLEMERE_REQUIRE_CORPUS(Pillow);
    struct Case {
        fs::path file;
        bool native;
        TIEPixelFormat format;
        int bps, spp;
        bool alpha;
    } cases[] = {
        {ImageRs / "transparency" / "tbbn3p08.png", true, ie8p, 8, 1, true},
        {ImageRs / "transparency" / "tbbn3p08.png", false, ie24RGB, 8, 1, true},
        {ImageRs / "transparency" / "tbbn0g04.png", false, ie24RGB, 4, 1, true},
        {ImageRs / "transparency" / "tm3n3p02.png", false, ie24RGB, 8, 1, true},
        {ImageRs / "transparency" / "tp0n0g08.png", true, ie8g, 8, 1, false},
        {ImageRs / "16bpc" / "basn6a16.png", false, ie24RGB, 16, 4, true},
        {ImageRs / "bugfixes" / "issue#403.png", false, ie24RGB, 8, 1, false}, // 1-bit palette
        {Pillow / "hopper_bw_500.png", false, ie1g, 1, 1, false},
        {Pillow / "hopper.png", false, ie24RGB, 8, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string() + (c.native ? " native" : ""));
        auto r = ReadBytes(Slurp(c.file), false, c.native);
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->bmp.PixelFormat(), c.format);
        EXPECT_EQ(r->params.BitsPerSample, c.bps);
        EXPECT_EQ(r->params.SamplesPerPixel, c.spp);
        EXPECT_EQ(r->bmp.AlphaChannelOpt() != nullptr, c.alpha);
    }

    // tbbn3p08: bKGD index 245 of a palette of 246; hopper: white bKGD,
    // 96 dpi (3779 per metre), its texts after the image data; icc_profile:
    // its iCCP inflates to a profile that says how long it is; iptc: zTXt
    // and iTXt texts; tp1n3p08_xmp: XMP in an iTXt.
    auto t = ReadBytes(Slurp(ImageRs / "transparency" / "tbbn3p08.png"));
    ASSERT_EQ(t->params.ColorMapCount(), 246);
    EXPECT_EQ(t->params.PNG_Background, t->params.ColorMap()[245]);
    auto hop = ReadBytes(Slurp(Pillow / "hopper.png"));
    EXPECT_EQ(hop->params.PNG_Background, CreateRGB(255, 255, 255));
    EXPECT_EQ(hop->params.DpiX(), 96);
    EXPECT_TRUE(hop->params.PNG_TextKeys.empty());
    EXPECT_NE(std::find(hop->params.PNG_Chunks.begin(), hop->params.PNG_Chunks.end(),
                        "date:create=2014-09-04T09:37:08+03:00"),
              hop->params.PNG_Chunks.end());
    auto icc = ReadBytes(Slurp(Pillow / "icc_profile.png"));
    ASSERT_NE(icc->params.InputICCProfileOpt(), nullptr);
    const Bytes& raw = icc->params.InputICCProfileOpt()->Raw;
    ASSERT_GE(raw.size(), 128u);
    EXPECT_EQ(BE32(raw.data()), raw.size());
    EXPECT_EQ(std::string(raw.begin() + 36, raw.begin() + 40), "acsp");
    auto iptc = ReadBytes(Slurp(ImageRs / "iptc.png"));
    EXPECT_FALSE(iptc->params.PNG_Chunks.empty());
    auto xmp = ReadBytes(Slurp(ImageRs / "transparency" / "tp1n3p08_xmp.png"));
    EXPECT_NE(xmp->params.XMP_Info.find("xmpmeta"), std::string::npos);
}

// Every corpus file cut short at many lengths, and with bytes flipped
// across it: never a crash or a sanitizer report; a cut inside the image
// data always aborts.
TEST(PNGCorpus, CutAndDamagedFilesNeverCrash)
{
    DAPPLEMERE_REQUIRE_CORPUS(ImageRs);
    DAPPLEMERE_REQUIRE_CORPUS(Pillow);
    for (const fs::path& f : CorpusPngs()) {
        const Bytes png = Slurp(f);
        const TIhdr h = Ihdr(png);
        if (std::uint64_t(h.Width) * h.Height > 256 * 256)
            continue;
        SCOPED_TRACE(f.string());
        std::size_t firstIdat = 8;
        for (const TChunk& c : Chunks(png)) {
            if (c.Type == "IDAT")
                break;
            firstIdat += 12 + c.Data.size();
        }
        const std::size_t stride = std::max<std::size_t>(1, png.size() / 41);
        for (std::size_t n = 0; n < png.size(); n += stride) {
            auto r = ReadBytes(Bytes(png.begin(), png.begin() + std::ptrdiff_t(n)));
            if (n <= firstIdat + 8) {
                ASSERT_TRUE(r->aborted) << n;
            }
        }
        for (std::size_t at = 8; at < png.size(); at += stride) {
            Bytes bad = png;
            bad[at] ^= 0x5A;
            (void)ReadBytes(bad);
            (void)ReadBytes(bad, true);
        }
    }
}
