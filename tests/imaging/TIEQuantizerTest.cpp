// The colour quantiser: which answer it picks (exact list, grey ramp, palette
// source, network, box split), what each answer's palette and indices look
// like, the network's sampling factor, out-of-range colour counts and
// repeatability. Images are made here: a smooth gradient with noise from a
// fixed-seed generator stands in for a photograph.
#include "imaging/TIEQuantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "ScopedSettings.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/TIEBitmap.h"

namespace {

using Palette = std::vector<TRGB>;

std::unique_ptr<TIEBitmap> MakeRGB(int w, int h, const std::function<TRGB(int, int)>& colour)
{
    auto bmp = std::make_unique<TIEBitmap>(w, h, ie24RGB);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* p = bmp->Scanline(y);
        for (int x = 0; x < w; ++x, p += 3) {
            TRGB c = colour(x, y);
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
        }
    }
    return bmp;
}

std::uint8_t Clamp8(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

// Smooth hue and brightness changes with +-12 of noise: tens of thousands of
// colours, most of them rare, like a photograph.
std::unique_ptr<TIEBitmap> MakePhoto(int w, int h, std::uint32_t seed = 7)
{
    std::mt19937 rng(seed);
    return MakeRGB(w, h, [&](int x, int y) {
        auto noise = [&] { return int(rng() % 25) - 12; };
        int r = 255 * x / w;
        int g = 128 + int(100 * std::sin(y * 0.05));
        int b = 255 * (w - x + h - y) / (w + h);
        return CreateRGB(Clamp8(r + noise()), Clamp8(g + noise()), Clamp8(b + noise()));
    });
}

template <typename F>
void ForEachPixel(const TIEBitmap& bmp, F f)
{
    for (int y = 0; y < bmp.Height(); ++y) {
        const std::uint8_t* p = bmp.Scanline(y);
        for (int x = 0; x < bmp.Width(); ++x, p += 3)
            f(TRGB{p[0], p[1], p[2]});
    }
}

int Manhattan(TRGB a, TRGB b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

// Of the image replaced by its palette colours, in dB.
double Psnr(const TIEBitmap& bmp, const TIEQuantizer& q, const Palette& pal)
{
    double se = 0;
    ForEachPixel(bmp, [&](TRGB c) {
        TRGB m = pal[std::size_t(q.RGBIndex(c))];
        se += (m.r - c.r) * (m.r - c.r) + (m.g - c.g) * (m.g - c.g) + (m.b - c.b) * (m.b - c.b);
    });
    double mse = se / (3.0 * bmp.Width() * bmp.Height());
    return 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<int> AllIndices(const TIEBitmap& bmp, const TIEQuantizer& q)
{
    std::vector<int> out;
    ForEachPixel(bmp, [&](TRGB c) { out.push_back(q.RGBIndex(c)); });
    return out;
}

// Restores the global settings after a test that forces a method or quality.
struct Settings : ScopedStorageSettings {
    Settings(int algorithm, int quality)
    {
        IEGlobalSettings().ColorReductionAlgorithm = algorithm;
        IEGlobalSettings().ColorReductionQuality = quality;
    }
};

TEST(TIEQuantizerTest, FewColoursGiveTheExactListInOrderOfFirstAppearance)
{
    const TRGB colours[5] = {CreateRGB(200, 10, 10), CreateRGB(0, 0, 0), CreateRGB(10, 200, 10),
                             CreateRGB(1, 0, 0), CreateRGB(10, 10, 200)};
    // Row 0 holds colours 0 and 1; colour 2 appears first on row 1, etc.
    auto bmp = MakeRGB(7, 5, [&](int x, int y) { return colours[(x % 2 + y) % 5]; });
    Palette pal(16, CreateRGB(1, 2, 3));
    TIEQuantizer q(*bmp, pal.data(), 16);

    EXPECT_EQ(q.FoundColors(), 5);
    EXPECT_EQ(q.Method(), -1);
    EXPECT_FALSE(q.GrayScale());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(pal[std::size_t(i)], colours[i]) << i;
    ForEachPixel(*bmp, [&](TRGB c) {
        int i = q.RGBIndex(c);
        ASSERT_TRUE(i >= 0 && i < 5);
        ASSERT_EQ(pal[std::size_t(i)], c);
    });
    EXPECT_EQ(q.RGBIndex(CreateRGB(0, 0, 1)), -1);
    EXPECT_EQ(q.GetRGBIndex(colours[4]), 4);
}

TEST(TIEQuantizerTest, ExactListHoldsAtMostNColColours)
{
    struct Case {
        int colours, ncol, method, found;
    };
    for (Case c : {Case{16, 16, -1, 16}, Case{17, 16, 1, 16}, Case{256, 256, -1, 256}, Case{257, 256, 0, 256},
                   Case{1, 1, -1, 1}, Case{2, 1, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.colours << " colours, NCol " << c.ncol);
        // Red and blue differ, so the image is not grey.
        auto bmp = MakeRGB(40, 40, [&](int x, int y) {
            int k = (y * 40 + x) % c.colours;
            return CreateRGB(std::uint8_t(k), std::uint8_t(k / 2), std::uint8_t(255 - k));
        });
        Palette pal(std::size_t(c.ncol));
        TIEQuantizer q(*bmp, pal.data(), c.ncol);
        EXPECT_EQ(q.Method(), c.method);
        EXPECT_EQ(q.FoundColors(), c.found);
        ForEachPixel(*bmp, [&](TRGB px) {
            int i = q.RGBIndex(px);
            ASSERT_TRUE(i >= 0 && i < c.ncol) << i;
        });
    }
}

TEST(TIEQuantizerTest, GreyImageGetsAnEvenRampIndexedByRed)
{
    struct Case {
        TIEPixelFormat format;
        int ncol;
        std::vector<int> firstLevels;
        int indexOf100;
    };
    for (const Case& c : {Case{ie24RGB, 16, {0, 17, 34, 51}, 6}, Case{ie24RGB, 3, {0, 128, 255}, 1},
                          Case{ie24RGB, 256, {0, 1, 2, 3}, 100}, Case{ie24RGB, 1, {0}, 0},
                          Case{ie8g, 16, {0, 17, 34, 51}, 6}, Case{ie8g, 256, {0, 1, 2, 3}, 100}}) {
        SCOPED_TRACE(testing::Message() << "format " << int(c.format) << ", NCol " << c.ncol);
        TIEBitmap bmp(256, 3, c.format);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 256; ++x) {
                auto v = std::uint8_t(x);
                if (c.format == ie8g)
                    bmp.Scanline(y)[x] = v;
                else
                    bmp.SetPixels_ie24RGB(x, y, TRGB{v, v, v});
            }
        Palette pal(std::size_t(c.ncol));
        TIEQuantizer q(bmp, pal.data(), c.ncol);
        EXPECT_TRUE(q.GrayScale());
        EXPECT_EQ(q.Method(), -1);
        EXPECT_EQ(q.FoundColors(), c.ncol);
        for (std::size_t i = 0; i < c.firstLevels.size(); ++i) {
            auto v = std::uint8_t(c.firstLevels[i]);
            EXPECT_EQ(pal[i], (TRGB{v, v, v})) << i;
        }
        EXPECT_EQ(pal.back(), c.ncol > 1 ? (TRGB{255, 255, 255}) : (TRGB{0, 0, 0}));
        EXPECT_EQ(q.RGBIndex(TRGB{100, 100, 100}), c.indexOf100);
        EXPECT_EQ(q.RGBIndex(TRGB{255, 255, 255}), c.ncol - 1);
    }
}

TEST(TIEQuantizerTest, AlwaysSubSampleSkipsTheGreyTest)
{
    auto bmp = MakeRGB(256, 4, [](int x, int) { return CreateRGB(std::uint8_t(x), std::uint8_t(x), std::uint8_t(x)); });
    Palette pal(16);
    TIEQuantizer q(*bmp, pal.data(), 16, true);
    EXPECT_FALSE(q.GrayScale());
    EXPECT_EQ(q.Method(), 1);
    for (TRGB c : pal)
        EXPECT_TRUE(c.r % 8 == 0 && c.r == c.g && c.g == c.b) << int(c.r) << "," << int(c.g) << "," << int(c.b);
}

TEST(TIEQuantizerTest, PhotographUsesTheNetworkFor256Colours)
{
    auto bmp = MakePhoto(320, 240);
    Palette pal(256);
    TIEQuantizer q(*bmp, pal.data(), 256);
    EXPECT_EQ(q.Method(), 0);
    EXPECT_EQ(q.FoundColors(), 256);
    EXPECT_EQ(q.SamplingFactor(), IENetworkSamplingFactor(320 * 240, -1));
    // The green-sorted search must find a palette entry at the smallest
    // city-block distance, whatever neuron it starts from.
    ForEachPixel(*bmp, [&](TRGB c) {
        int i = q.RGBIndex(c);
        ASSERT_TRUE(i >= 0 && i < 256) << i;
        int best = 1000;
        for (TRGB p : pal)
            best = std::min(best, Manhattan(p, c));
        ASSERT_EQ(Manhattan(pal[std::size_t(i)], c), best);
    });
    for (TRGB c : pal)
        EXPECT_EQ(pal[std::size_t(q.RGBIndex(c))], c);
    // Colours the learning never saw as well, over a grid of the cube.
    for (int r = 0; r < 256; r += 8)
        for (int g = 0; g < 256; g += 8)
            for (int b = 0; b < 256; b += 8) {
                TRGB c = CreateRGB(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b));
                int best = 1000;
                for (TRGB p : pal)
                    best = std::min(best, Manhattan(p, c));
                ASSERT_EQ(Manhattan(pal[std::size_t(q.RGBIndex(c))], c), best) << r << "," << g << "," << b;
            }
    // Learning that goes the wrong way or leaves neurons unused shows here.
    EXPECT_GT(Psnr(*bmp, q, pal), 28.0);
}

TEST(TIEQuantizerTest, PhotographUsesTheBoxSplitFor16Colours)
{
    auto bmp = MakePhoto(320, 240);
    Palette pal(16);
    TIEQuantizer q(*bmp, pal.data(), 16);
    EXPECT_EQ(q.Method(), 1);
    EXPECT_EQ(q.SamplingFactor(), 0);
    for (TRGB c : pal) {
        EXPECT_TRUE(c.r % 8 == 0 && c.g % 8 == 0 && c.b % 8 == 0);
        EXPECT_LE(std::max({c.r, c.g, c.b}), 248);
    }
    // Every box holds pixels, so every index is in use.
    std::set<int> used;
    ForEachPixel(*bmp, [&](TRGB c) { used.insert(q.RGBIndex(c)); });
    EXPECT_EQ(used.size(), 16u);
    EXPECT_EQ(*used.begin(), 0);
    EXPECT_EQ(*used.rbegin(), 15);
    EXPECT_GT(Psnr(*bmp, q, pal), 20.0);
}

TEST(TIEQuantizerTest, SettingChoosesTheMethod)
{
    struct Case {
        int algorithm, ncol, method;
    };
    auto bmp = MakePhoto(64, 48);
    for (Case c : {Case{-1, 127, 1}, Case{-1, 128, 0}, Case{0, 16, 0}, Case{1, 256, 1}, Case{7, 16, 1}}) {
        SCOPED_TRACE(testing::Message() << "algorithm " << c.algorithm << ", NCol " << c.ncol);
        Settings s(c.algorithm, -1);
        Palette pal(std::size_t(c.ncol));
        TIEQuantizer q(*bmp, pal.data(), c.ncol);
        EXPECT_EQ(q.Method(), c.method);
        ForEachPixel(*bmp, [&](TRGB px) {
            int i = q.RGBIndex(px);
            ASSERT_TRUE(i >= 0 && i < c.ncol) << i;
        });
    }
}

TEST(TIEQuantizerTest, WhiteOnlyBoxGives248)
{
    // 60 white pixels and 40 distinct dark reds: the white cell ends up in a
    // box of its own, whose colour is bin 31 times 8.
    auto bmp = MakeRGB(10, 10, [](int x, int y) {
        int k = y * 10 + x;
        return k < 60 ? CreateRGB(255, 255, 255) : CreateRGB(std::uint8_t(2 * (k - 60)), 0, 0);
    });
    Palette pal(4);
    TIEQuantizer q(*bmp, pal.data(), 4);
    ASSERT_EQ(q.Method(), 1);
    EXPECT_EQ(pal[std::size_t(q.RGBIndex(CreateRGB(255, 255, 255)))], CreateRGB(248, 248, 248));
    EXPECT_EQ(pal[std::size_t(q.RGBIndex(CreateRGB(250, 251, 252)))], CreateRGB(248, 248, 248));
    for (TRGB c : pal)
        EXPECT_LE(std::max({c.r, c.g, c.b}), 248);
}

TEST(TIEQuantizerTest, BoxColourIsTheMeanBinRoundedHalfToEven)
{
    // One box over two equally common colours: red bins 30 and 31 average
    // 30.5, blue bins 1 and 0 average 0.5; both round to the even bin.
    auto bmp = MakeRGB(4, 4, [](int x, int) { return x % 2 ? CreateRGB(240, 0, 8) : CreateRGB(248, 0, 0); });
    TRGB pal[1];
    TIEQuantizer q(*bmp, pal, 1);
    ASSERT_EQ(q.Method(), 1);
    EXPECT_EQ(pal[0], CreateRGB(240, 0, 0));
}

// Small images whose splits can be followed by hand. Bins are colour div 8;
// a box's colour is its mean bin, rounded half to even, times 8.
TEST(TIEQuantizerTest, BoxSplitFollowsItsCutAndTieRules)
{
    struct Run {
        TRGB colour;
        int count;
    };
    struct Case {
        const char* what;
        std::vector<Run> pixels;
        int ncol;
        Palette expected;
    };
    const std::vector<Case> cases = {
        // Red bins 0 x3, 22, 23 x3: mean 13, cuts tried after bins 6 .. 22;
        // the cut after the last one, 22, scores best (129.6 against 126.75).
        {"cut after the last bin tried",
         {{CreateRGB(0, 0, 0), 3}, {CreateRGB(176, 0, 0), 1}, {CreateRGB(184, 0, 0), 3}},
         2,
         {CreateRGB(48, 0, 0), CreateRGB(184, 0, 0)}},
        // Mirror images in red and green cost the same: red is cut.
        {"red before green on equal cost",
         {{CreateRGB(0, 0, 0), 1}, {CreateRGB(248, 0, 0), 1}, {CreateRGB(0, 248, 0), 1}},
         2,
         {CreateRGB(0, 128, 0), CreateRGB(248, 0, 0)}},
        // Bins {0, 2} and {29, 31} have the same error after the first cut:
        // the first box is split again, its upper half going to the end.
        {"first box on equal error",
         {{CreateRGB(0, 0, 0), 1}, {CreateRGB(16, 0, 0), 1}, {CreateRGB(232, 0, 0), 1}, {CreateRGB(248, 0, 0), 1}},
         3,
         {CreateRGB(0, 0, 0), CreateRGB(240, 0, 0), CreateRGB(16, 0, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TRGB> px;
        for (const Run& r : c.pixels)
            px.insert(px.end(), std::size_t(r.count), r.colour);
        auto bmp = MakeRGB(int(px.size()), 1, [&](int x, int) { return px[std::size_t(x)]; });
        Palette pal(std::size_t(c.ncol));
        TIEQuantizer q(*bmp, pal.data(), c.ncol);
        ASSERT_EQ(q.Method(), 1);
        EXPECT_EQ(pal, c.expected);
    }
}

// Networks small enough to follow sample by sample (no neighbours below 16
// neurons). Values are colour x 16 while learning.
TEST(TIEQuantizerTest, NetworkLearnsSampleBySampleOnATinyImage)
{
    Settings s(0, -1);
    struct Case {
        const char* what;
        int w, h;
        Palette pixels, expected;
    };
    const std::vector<Case> cases = {
        // Red 0 then 4080 with alpha 1024 - 1024 div 30 = 990:
        // 0 - (0 - 4080) * 990 div 1024 = 3944, and (3944 + 8) div 16 = 247.
        {"one neuron", 2, 1, {CreateRGB(0, 0, 0), CreateRGB(255, 0, 0)}, {CreateRGB(247, 0, 0)}},
        // Samples in the order 0, 3, 2, 1. After the first, neuron 0 holds
        // red 4080 and bias -44032, the others bias 21504. On the second
        // (red 960) neuron 0 scores 3120 - (-44032 div 4096) = 3130 and
        // neuron 1 scores 3135 - 5 = 3130: the tie goes to neuron 0, which
        // learns every sample. (A flooring division would make it 3131 and
        // hand the sample to neuron 1.)
        {"biased contest",
         2,
         2,
         {CreateRGB(255, 0, 0), CreateRGB(0, 0, 0), CreateRGB(120, 0, 0), CreateRGB(60, 0, 0)},
         {CreateRGB(11, 0, 0), CreateRGB(85, 85, 85), CreateRGB(171, 171, 171)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bmp = MakeRGB(c.w, c.h, [&](int x, int y) { return c.pixels[std::size_t(y * c.w + x)]; });
        Palette pal(c.expected.size());
        TIEQuantizer q(*bmp, pal.data(), int(pal.size()));
        ASSERT_EQ(q.Method(), 0);
        EXPECT_EQ(pal, c.expected);
    }
}

TEST(TIEQuantizerTest, SamplingFactorFollowsQualityAndImageSize)
{
    struct Case {
        std::int64_t pixels;
        int quality, factor;
    };
    for (Case c : {Case{1000, -1, 1}, Case{1999, -1, 1}, Case{2000, -1, 2},
                   // 8.5 exactly: rounds to the even 8.
                   Case{76000, -1, 8}, Case{224000, -1, 22}, Case{12'000'000, -1, 30},
                   Case{int64_t(70000) * 70000, -1, 30}, Case{12'000'000, 100, 1}, Case{1000, 0, 30},
                   Case{1000, 50, 15}, Case{1000, 99, 1}, Case{1000, 150, 1}, Case{1000, -7, 30}}) {
        EXPECT_EQ(IENetworkSamplingFactor(c.pixels, c.quality), c.factor)
            << c.pixels << " pixels, quality " << c.quality;
    }

    // The network reports the factor it learnt with.
    auto small = MakePhoto(40, 25);
    for (Case c : {Case{1000, -1, 1}, Case{1000, 100, 1}, Case{1000, 0, 30}}) {
        Settings s(0, c.quality);
        Palette pal(256);
        TIEQuantizer q(*small, pal.data(), 256);
        ASSERT_EQ(q.Method(), 0);
        EXPECT_EQ(q.SamplingFactor(), c.factor) << "quality " << c.quality;
    }
}

TEST(TIEQuantizerTest, SameImageGivesSamePaletteAndIndices)
{
    auto bmp = MakePhoto(200, 150, 11);
    // A second buffer with the same pixels: nothing may depend on addresses.
    TIEBitmap copy;
    copy.Assign(*bmp);
    for (int ncol : {256, 16}) {
        SCOPED_TRACE(testing::Message() << "NCol " << ncol);
        Palette a(static_cast<std::size_t>(ncol)), b(static_cast<std::size_t>(ncol));
        TIEQuantizer qa(*bmp, a.data(), ncol);
        TIEQuantizer qb(copy, b.data(), ncol);
        EXPECT_EQ(qa.Method(), ncol == 256 ? 0 : 1);
        EXPECT_EQ(a, b);
        EXPECT_EQ(AllIndices(*bmp, qa), AllIndices(*bmp, qb));
    }
}

// Every colour of the image, read through the generic accessor.
std::vector<TRGB> ImageColours(const TIEBitmap& bmp)
{
    std::vector<TRGB> out;
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x)
            out.push_back(bmp.Pixels(x, y));
    return out;
}

TEST(TIEQuantizerTest, AnImageWithAtMostNColColoursKeepsThemExactly)
{
    // Sixteen grey levels off the even ramp (which would merge them into
    // six), in every format that holds grey, and a two-level image for
    // two colours.
    const int levels[16] = {3, 9, 20, 41, 60, 61, 90, 101, 130, 150, 170, 200, 201, 220, 240, 250};
    struct Case {
        const char* what;
        TIEPixelFormat format;
        int ncol;
    };
    for (const Case& c : {Case{"ie24RGB", ie24RGB, 16}, Case{"ie8g", ie8g, 16}, Case{"ie8p", ie8p, 16},
                          Case{"ie1g", ie1g, 2}, Case{"ie16g", ie16g, 16}}) {
        SCOPED_TRACE(c.what);
        TIEBitmap bmp(24, 10, c.format);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 24; ++x) {
                const int k = (x * 7 + y * 3) % 16;
                if (c.format == ie1g) {
                    bmp.SetPixels_ie1g(x, y, k % 2);
                } else if (c.format == ie8p) {
                    // Entries from the top of a reversed grey palette, so that
                    // neither the level nor the entry's position is the index.
                    bmp.Scanline(y)[x] = std::uint8_t(255 - levels[k]);
                } else {
                    const auto v = std::uint8_t(levels[k]);
                    bmp.SetPixels(x, y, TRGB{v, v, v});
                }
            }
        if (c.format == ie8p)
            for (int i = 0; i < 256; ++i)
                bmp.SetPalette(i, TRGB{std::uint8_t(255 - i), std::uint8_t(255 - i), std::uint8_t(255 - i)});
        Palette pal(std::size_t(c.ncol));
        TIEQuantizer q(bmp, pal.data(), c.ncol);
        EXPECT_TRUE(q.GrayScale());
        EXPECT_EQ(q.FoundColors(), c.ncol);
        for (TRGB px : ImageColours(bmp)) {
            const int i = q.RGBIndex(px);
            ASSERT_TRUE(i >= 0 && i < c.ncol) << i;
            ASSERT_EQ(pal[std::size_t(i)], px) << int(px.r);
        }
    }
}

TEST(TIEQuantizerTest, PaletteSourceMapAndIndicesAgree)
{
    struct Case {
        const char* what;
        std::vector<TRGB> palette;
        std::vector<int> entriesUsed;
        int ncol;
        int method;
        int maxDistance;   // from a pixel to its map entry; -1: not checked
        bool paletteOrder; // the map is the source's palette as it is
    };
    auto grey = [](int v) { return TRGB{std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)}; };
    std::vector<TRGB> colours, reversedGrey;
    for (int i = 0; i < 256; ++i) {
        colours.push_back(CreateRGB(std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 7)));
        reversedGrey.push_back(grey(255 - i));
    }
    colours[9] = colours[5];
    std::vector<int> forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back(i * 6);
    const std::vector<Case> cases = {
        {"colours within the first NCol entries", colours, {0, 3, 5, 9, 15}, 16, -1, 0, true},
        {"white then black", {grey(255), grey(0)}, {0, 1, 1, 0}, 2, -1, 0, true},
        {"a full palette", colours, {0, 200, 255, 9, 5}, 256, -1, 0, true},
        {"grey entries beyond NCol", reversedGrey, {55, 250, 0, 55}, 16, -1, 0, false},
        {"colour entries beyond NCol", colours, {200, 3, 77}, 16, -1, 0, false},
        // The even ramp, 17 apart.
        {"more greys than NCol", reversedGrey, forty, 16, -1, 3 * 17, false},
        {"more colours than NCol", colours, forty, 16, 1, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIEBitmap bmp(int(c.entriesUsed.size()) * 3, 2, ie8p);
        for (int i = 0; i < 256; ++i)
            bmp.SetPalette(i, std::size_t(i) < c.palette.size() ? c.palette[std::size_t(i)] : TRGB{0, 0, 0});
        for (int y = 0; y < bmp.Height(); ++y)
            for (int x = 0; x < bmp.Width(); ++x)
                bmp.Scanline(y)[x] = std::uint8_t(c.entriesUsed[std::size_t(x / 3)]);
        Palette pal(std::size_t(c.ncol));
        TIEQuantizer q(bmp, pal.data(), c.ncol);
        if (c.paletteOrder) {
            for (int i = 0; i < c.ncol; ++i)
                EXPECT_EQ(pal[std::size_t(i)], bmp.Palette(i)) << i;
        }
        EXPECT_EQ(q.Method(), c.method);
        for (TRGB px : ImageColours(bmp)) {
            const int i = q.RGBIndex(px);
            ASSERT_TRUE(i >= 0 && i < c.ncol) << i;
            if (c.maxDistance >= 0) {
                ASSERT_LE(Manhattan(pal[std::size_t(i)], px), c.maxDistance) << i;
            }
        }
    }
}

TEST(TIEQuantizerTest, OtherFormatsAreQuantisedAsTheirTrueColours)
{
    // A 32-bit image of three colours keeps them; a 48-bit photograph gets
    // the palette and indices of the same photograph in 24 bits.
    TIEBitmap few(4, 4, ie32RGB);
    few.Fill(TRGBA{10, 20, 30, 255});
    few.SetPixels_ie32RGB(1, 1, TRGBA{200, 0, 0, 255});
    few.SetPixels_ie32RGB(2, 3, TRGBA{0, 0, 200, 255});
    Palette pal(8, CreateRGB(9, 9, 9));
    TIEQuantizer q(few, pal.data(), 8);
    EXPECT_EQ(q.FoundColors(), 3);
    for (TRGB px : ImageColours(few))
        ASSERT_EQ(pal[std::size_t(q.RGBIndex(px))], px);
    EXPECT_EQ(pal[7], (TRGB{0, 0, 0}));

    auto photo = MakePhoto(64, 48);
    TIEBitmap deep;
    deep.Assign(*photo);
    deep.SetPixelFormat(ie48RGB);
    Palette expected(16), got(16);
    TIEQuantizer q24(*photo, expected.data(), 16);
    TIEQuantizer q48(deep, got.data(), 16);
    EXPECT_EQ(q48.Method(), 1);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(AllIndices(*photo, q48), AllIndices(*photo, q24));
}

TEST(TIEQuantizerTest, ColourCountOutsideOneTo256IsClamped)
{
    auto photo = MakePhoto(64, 48);
    struct Case {
        int algorithm, ncol, found;
    };
    for (Case c : {Case{-1, 300, 256}, Case{1, 1000, 256}, Case{0, 257, 256}}) {
        SCOPED_TRACE(testing::Message() << "algorithm " << c.algorithm << ", NCol " << c.ncol);
        Settings s(c.algorithm, -1);
        const TRGB sentinel = CreateRGB(1, 2, 3);
        Palette pal(std::size_t(c.ncol), sentinel);
        TIEQuantizer q(*photo, pal.data(), c.ncol);
        EXPECT_EQ(q.FoundColors(), c.found);
        // Nothing is written past the clamped count.
        for (std::size_t i = std::size_t(c.found); i < pal.size(); ++i)
            ASSERT_EQ(pal[i], sentinel) << i;
        ForEachPixel(*photo, [&](TRGB px) {
            int i = q.RGBIndex(px);
            ASSERT_TRUE(i >= 0 && i < 256) << i;
        });
    }
    // No colours asked for: the palette is not touched at all.
    for (int ncol : {0, -5}) {
        TIEQuantizer q(*photo, nullptr, ncol);
        EXPECT_EQ(q.FoundColors(), 0);
        EXPECT_EQ(q.RGBIndex(CreateRGB(10, 20, 30)), 0);
    }
}

TEST(TIEQuantizerTest, BoxSplitCountsEveryColumnOfAVeryWideImage)
{
    // Blue appears only beyond column 65535: a count limited to 16-bit
    // widths would never see it, and no palette entry would be blue.
    const int w = 70000;
    auto bmp = MakeRGB(w, 2, [](int x, int y) {
        if (x >= 66000)
            return CreateRGB(0, 0, 255);
        return CreateRGB(std::uint8_t(x * 255 / 66000), std::uint8_t((x / 7 + y * 50) % 256), 0);
    });
    Palette pal(16);
    TIEQuantizer q(*bmp, pal.data(), 16);
    ASSERT_EQ(q.Method(), 1);
    TRGB blue = pal[std::size_t(q.RGBIndex(CreateRGB(0, 0, 255)))];
    EXPECT_EQ(blue, CreateRGB(0, 0, 248));
}

} // namespace
