// The TIFF reader on files made here: byte orders and BigTIFF, pages and
// directory chains, alpha from the extra samples, resolution units, bilevel
// fax pages, old-style LZW, the failures that must come before anything is
// allocated, damaged strips, every prefix of a few files, cancellation and
// header-only reads; and the reader through the load dispatch.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TiffTestUtil.h"
#include "codecs/tiff/TiffDecoders.h"
#include "imaging/IEGlobalSettings.h"
#include "io/TImageIO.h"

using namespace tifftest;

namespace {

// W x H pixels of Samples bytes that differ from pixel to pixel.
TBytes Ramp(int W, int H, int Samples, int Seed = 0)
{
    TBytes b(std::size_t(W) * std::size_t(H) * std::size_t(Samples));
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = std::uint8_t(i * 37 + std::size_t(Seed) * 11 + i / 7);
    return b;
}

// LZW codes of literal bytes only (no string is ever reused), packed MSB
// first as TIFF writes them or LSB first as the old variant did; fewer than
// 250 bytes keep every code at 9 bits in both.
TBytes LiteralLzw(const std::vector<int>& Codes, bool LsbFirst)
{
    TBytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (int c : Codes) {
        if (LsbFirst) {
            acc |= std::uint32_t(c) << bits;
            bits += 9;
            while (bits >= 8) {
                out.push_back(std::uint8_t(acc));
                acc >>= 8;
                bits -= 8;
            }
        } else {
            acc = acc << 9 | std::uint32_t(c);
            bits += 9;
            while (bits >= 8) {
                out.push_back(std::uint8_t(acc >> (bits - 8)));
                bits -= 8;
            }
        }
    }
    if (bits)
        out.push_back(std::uint8_t(LsbFirst ? acc : acc << (8 - bits)));
    return out;
}

std::vector<int> LzwCodes(const TBytes& Data)
{
    std::vector<int> c = {256};
    c.insert(c.end(), Data.begin(), Data.end());
    c.push_back(257);
    return c;
}

TBytes Rows(const TRead& r)
{
    TBytes out;
    const std::size_t bytes = (std::size_t(r.bmp.Width()) * std::size_t(r.bmp.BitCount()) + 7) / 8;
    for (int y = 0; y < r.bmp.Height(); ++y) {
        const std::uint8_t* row = r.bmp.Scanline(y);
        out.insert(out.end(), row, row + bytes);
    }
    return out;
}

// The value of entry Tag of Page's entries, replaced.
void Set(TPage& Page, std::uint16_t Tag, std::uint16_t Type, std::vector<std::uint64_t> Values)
{
    for (TEntry& e : Page.Entries)
        if (e.Tag == Tag) {
            e.Type = Type;
            e.Values = std::move(Values);
            return;
        }
    Page.Add(Tag, Type, std::move(Values));
}

} // namespace

TEST(TIFFReader, ByteOrdersAndBigTiffLoadAlike)
{
    constexpr int W = 7, H = 5;
    const TBytes rgb = Ramp(W, H, 3);
    // 16-bit grey, its samples in each file's byte order.
    TBytes greyLE = Ramp(W, H, 2, 1), greyBE = greyLE;
    for (std::size_t i = 0; i < greyBE.size(); i += 2)
        std::swap(greyBE[i], greyBE[i + 1]);

    const struct {
        const char* what;
        bool big, bigTiff;
    } cases[] = {{"II", false, false}, {"MM", true, false}, {"II BigTIFF", false, true}, {"MM BigTIFF", true, true}};
    const auto want = ReadBytes(MakeTiff({PlainPage(W, H, 3, 8, 2, rgb)}));
    auto wantGrey = ReadBytes(MakeTiff({PlainPage(W, H, 1, 16, 1, greyLE)}), [](TIOParams& p) { p.NativePixelFormat = true; });
    ASSERT_FALSE(want->aborted);
    ASSERT_FALSE(wantGrey->aborted);
    ASSERT_EQ(wantGrey->bmp.PixelFormat(), ie16g);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TMakeOptions o;
        o.BigEndian = c.big;
        o.BigTiff = c.bigTiff;
        auto r = ReadBytes(MakeTiff({PlainPage(W, H, 3, 8, 2, rgb)}, o));
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(Rows(*r), Rows(*want));
        EXPECT_EQ(r->params.TIFF_ByteOrder, c.big ? ioBigEndian : ioLittleEndian);
        EXPECT_EQ(r->params.TIFF_BigTIFF, c.bigTiff);
        auto g = ReadBytes(MakeTiff({PlainPage(W, H, 1, 16, 1, c.big ? greyBE : greyLE)}, o),
                           [](TIOParams& p) { p.NativePixelFormat = true; });
        ASSERT_FALSE(g->aborted);
        EXPECT_EQ(Rows(*g), Rows(*wantGrey));
    }

    // BigTIFF's offset size must be 8.
    TMakeOptions big;
    big.BigTiff = true;
    TBytes f = MakeTiff({PlainPage(W, H, 3, 8, 2, rgb)}, big);
    f[4] = 4;
    auto r = ReadBytes(f);
    EXPECT_TRUE(r->aborted);
    EXPECT_TRUE(r->bmp.IsEmpty());
}

TEST(TIFFReader, PagesByIndexAlongTheChain)
{
    // Three pages of widths 4, 5 and 6, with an empty directory between the
    // first two, which counts for nothing.
    std::vector<TPage> pages = {PlainPage(4, 2, 3, 8, 2, Ramp(4, 2, 3)), TPage{},
                                PlainPage(5, 2, 1, 8, 1, Ramp(5, 2, 1)), PlainPage(6, 2, 3, 8, 2, Ramp(6, 2, 3))};
    const TBytes file = MakeTiff(pages);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto r = ReadBytes(file, [i](TIOParams& p) { p.SetTIFF_ImageIndex(i); });
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(r->bmp.Width(), 4 + i);
        EXPECT_EQ(r->pages, 3);
        EXPECT_EQ(r->params.ImageCount(), 3);
    }
    // A page past the last is no picture: the read fails (it would
    // otherwise report stale pixels as the page), and still counts.
    auto r = ReadBytes(file, [](TIOParams& p) { p.SetTIFF_ImageIndex(3); });
    EXPECT_TRUE(r->aborted);
    EXPECT_TRUE(r->bmp.IsEmpty());
    EXPECT_EQ(r->pages, 3);
    EXPECT_EQ(r->params.ImageCount(), 3);
    TIEMemStream s(file.data(), std::int64_t(file.size()));
    EXPECT_EQ(IETiffCountPages(s), 3);
}

TEST(TIFFReader, ChainsThatLoopOrPointIntoTheHeaderEnd)
{
    const struct {
        const char* what;
        std::vector<int> links;
        int pages;
    } cases[] = {
        {"the second points back to the first", {1, 0, -1}, 2},
        {"the second points to itself", {1, 1, -1}, 2},
        {"the first points to itself", {0, -1, -1}, 1},
        {"the third points back to the second", {1, 2, 1}, 3},
        {"the first points into the header", {-2, -1, -1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TMakeOptions o;
        o.Links = c.links;
        const TBytes file = MakeTiff({PlainPage(4, 2, 3, 8, 2, Ramp(4, 2, 3)), PlainPage(5, 2, 3, 8, 2, Ramp(5, 2, 3)),
                                      PlainPage(6, 2, 3, 8, 2, Ramp(6, 2, 3))},
                                     o);
        TIEMemStream s(file.data(), std::int64_t(file.size()));
        EXPECT_EQ(IETiffCountPages(s), c.pages);
        auto r = ReadBytes(file, [&](TIOParams& p) { p.SetTIFF_ImageIndex(c.pages - 1); });
        EXPECT_FALSE(r->aborted);
        EXPECT_EQ(r->pages, c.pages);
        EXPECT_EQ(r->bmp.Width(), 3 + c.pages);
    }
}

TEST(TIFFReader, FaxPageIsBilevelWithBlackAsClearBits)
{
    // One T.6 row of 8 pixels against the white row above it: horizontal
    // mode (001), a white run of 0 (00110101), a black run of 1 (010), then
    // vertical 0 (1) to the row's end.
    TPage p;
    p.Add(256, 4, {8}).Add(257, 4, {1}).Add(258, 3, {1}).Add(259, 3, {4}).Add(262, 3, {0}).Add(277, 3, {1});
    p.Strips.push_back({0x26, 0xA8});
    auto r = ReadBytes(MakeTiff({p}));
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.TIFF_Compression, ioTIFF_G4FAX);
    ASSERT_EQ(r->bmp.PixelFormat(), ie1g);
    EXPECT_EQ(r->bmp.Scanline(0)[0], 0x7F);

    // A fax page that claims RGB (the default) is white-is-zero too.
    Set(p, 262, 3, {2});
    r = ReadBytes(MakeTiff({p}));
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->bmp.Scanline(0)[0], 0x7F);
}

TEST(TIFFReader, AlphaFromTheExtraSamples)
{
    constexpr int W = 3, H = 2;
    TBytes px = Ramp(W, H, 4);
    px[3] = 0;   // pixel 0 transparent
    px[7] = 128; // pixel 1 half
    const struct {
        const char* what;
        std::vector<std::uint64_t> extra;
        bool ignore;
        bool alpha;
    } cases[] = {
        {"unassociated alpha", {2}, false, true},
        {"unassociated alpha, IgnoreAlpha", {2}, true, false},
        {"associated alpha", {1}, false, true},
        {"a fourth sample of no stated meaning", {0}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TPage p = PlainPage(W, H, 4, 8, 2, px);
        p.Add(338, 3, c.extra);
        auto r = ReadBytes(MakeTiff({p}), {}, false, -1, c.ignore);
        ASSERT_FALSE(r->aborted);
        ASSERT_EQ(r->mask != nullptr, c.alpha);
        if (!c.alpha)
            continue;
        EXPECT_EQ(r->mask->Scanline(0)[0], 0);
        EXPECT_EQ(r->mask->Scanline(0)[1], 128);
        EXPECT_EQ(r->mask->Scanline(1)[2], px[23]);
        // Colour of a half-transparent pixel: as stored, or made straight
        // again when it was premultiplied.
        const std::uint8_t red = r->bmp.Scanline(0)[3 + 2];
        if (c.extra[0] == 1)
            EXPECT_NEAR(red, std::min(255, px[4] * 255 / 128), 1);
        else
            EXPECT_EQ(red, px[4]);
    }
}

TEST(TIFFReader, ResolutionAndPosition)
{
    TPage p = PlainPage(2, 2, 1, 8, 1, Ramp(2, 2, 1));
    p.Add(282, 5, {11811, 100}).Add(283, 5, {5906, 100}).Add(296, 3, {3}).Add(286, 5, {254, 100});
    auto r = ReadBytes(MakeTiff({p}));
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.DpiX(), 300);
    EXPECT_EQ(r->params.DpiY(), 150);
    EXPECT_EQ(r->params.TIFF_XPos, 6); // 2.54 cm
    // Without resolution tags the default resolution stands.
    r = ReadBytes(MakeTiff({PlainPage(2, 2, 1, 8, 1, Ramp(2, 2, 1))}));
    EXPECT_EQ(r->params.DpiX(), IEGlobalSettings().DefaultDPIX);
}

TEST(TIFFReader, LzwOfBothVariants)
{
    constexpr int W = 6, H = 4;
    const TBytes px = Ramp(W, H, 3);
    const auto plain = ReadBytes(MakeTiff({PlainPage(W, H, 3, 8, 2, px)}));
    ASSERT_FALSE(plain->aborted);
    for (bool lsb : {false, true}) {
        SCOPED_TRACE(lsb ? "old-style, LSB first" : "TIFF LZW, MSB first");
        TPage p = PlainPage(W, H, 3, 8, 2, {});
        Set(p, 259, 3, {5});
        p.Strips[0] = LiteralLzw(LzwCodes(px), lsb);
        if (lsb) {
            ASSERT_EQ(p.Strips[0][0], 0x00);
            ASSERT_EQ(p.Strips[0][1] & 1, 1);
        }
        auto r = ReadBytes(MakeTiff({p}));
        ASSERT_FALSE(r->aborted);
        EXPECT_EQ(Rows(*r), Rows(*plain));
    }
}

TEST(TIFFReader, DamagedStripsDecodeAsFarAsTheyGo)
{
    constexpr int W = 4, H = 4;
    const TBytes px = Ramp(W, H, 1, 3);
    const std::size_t half = std::size_t(W) * H / 2;
    const TBytes top(px.begin(), px.begin() + std::ptrdiff_t(half)), bottom(px.begin() + std::ptrdiff_t(half), px.end());
    auto expectTopHalf = [&](const TRead& r, std::uint8_t rest) {
        ASSERT_FALSE(r.aborted);
        ASSERT_EQ(r.bmp.PixelFormat(), ie8g);
        const TBytes got = Rows(r);
        EXPECT_TRUE(std::equal(px.begin(), px.begin() + std::ptrdiff_t(half), got.begin()));
        EXPECT_TRUE(std::all_of(got.begin() + std::ptrdiff_t(half), got.end(), [&](std::uint8_t v) { return v == rest; }));
    };
    const auto native = [](TIOParams& p) { p.NativePixelFormat = true; };

    // Two strips of two rows; the strips' data follows the 8-byte header.
    auto twoStrips = [&](std::vector<std::uint64_t> Offsets, std::vector<std::uint64_t> Counts) {
        TPage p = PlainPage(W, H, 1, 8, 1, top);
        p.Strips.push_back(bottom);
        Set(p, 278, 4, {2});
        p.Add(273, 4, std::move(Offsets)).Add(279, 4, std::move(Counts));
        return MakeTiff({p});
    };
    // The second strip's offset lies past the end of the file.
    auto r = ReadBytes(twoStrips({8, 0xFFFFFF}, {half, half}), native);
    expectTopHalf(*r, 0);
    // Its byte count reaches past the end: it is read as far as the file
    // goes.
    r = ReadBytes(twoStrips({8, 8 + half}, {half, 100000}), native);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(Rows(*r), px);
    // LZW: a code beyond the table ends the strip; the rows before it keep
    // their bytes.
    {
        TPage p = PlainPage(W, H, 1, 8, 1, {});
        Set(p, 259, 3, {5});
        std::vector<int> codes = {256};
        codes.insert(codes.end(), px.begin(), px.begin() + std::ptrdiff_t(half));
        codes.push_back(400);
        codes.insert(codes.end(), px.begin() + std::ptrdiff_t(half), px.end());
        codes.push_back(257);
        p.Strips = {LiteralLzw(codes, false)};
        r = ReadBytes(MakeTiff({p}), native);
        expectTopHalf(*r, 0);
    }
    // A page none of whose strips is in the file fails.
    {
        TPage p = PlainPage(W, H, 1, 8, 1, {});
        p.Strips.clear();
        p.Add(273, 4, {0xFFFFFF}).Add(279, 4, {16});
        r = ReadBytes(MakeTiff({p}));
        EXPECT_TRUE(r->aborted);
    }
}

TEST(TIFFReader, FailuresComeBeforeAnyAllocation)
{
    const TBytes px = Ramp(4, 2, 3);
    const struct {
        const char* what;
        std::function<void(TPage&)> change;
    } pages[] = {
        {"an unknown compression", [](TPage& p) { Set(p, 259, 3, {34676}); }},
        {"BitsPerSample values that differ", [](TPage& p) { Set(p, 258, 3, {8, 16, 8}); }},
        {"a zero width", [](TPage& p) { Set(p, 256, 4, {0}); }},
        {"no strips at all", [](TPage& p) { p.Strips.clear(); }},
        {"beyond the pixel limit", [](TPage& p) { Set(p, 256, 4, {1u << 16}); Set(p, 257, 4, {1u << 16}); }},
        {"a palette without colour map", [](TPage& p) { Set(p, 262, 3, {3}); Set(p, 277, 3, {1}); Set(p, 258, 3, {8}); }},
        {"CMYK of three samples", [](TPage& p) { Set(p, 262, 3, {5}); }},
    };
    for (const auto& c : pages) {
        SCOPED_TRACE(c.what);
        TPage p = PlainPage(4, 2, 3, 8, 2, px);
        c.change(p);
        auto r = ReadBytes(MakeTiff({p}));
        EXPECT_TRUE(r->aborted);
        EXPECT_TRUE(r->bmp.IsEmpty());
        EXPECT_EQ(r->mask, nullptr);
    }
    const TBytes good = MakeTiff({PlainPage(4, 2, 3, 8, 2, px)});
    const struct {
        const char* what;
        std::size_t at;
        std::vector<std::uint8_t> bytes;
    } headers[] = {
        {"a byte order other than II and MM", 0, {'I', 'M'}},
        {"a first directory at 0", 4, {0, 0, 0, 0}},
        {"a first directory past the end", 4, {0xF0, 0xFF, 0, 0}},
    };
    for (const auto& c : headers) {
        SCOPED_TRACE(c.what);
        TBytes f = good;
        std::copy(c.bytes.begin(), c.bytes.end(), f.begin() + std::ptrdiff_t(c.at));
        auto r = ReadBytes(f);
        EXPECT_TRUE(r->aborted);
        EXPECT_TRUE(r->bmp.IsEmpty());
    }
}

// Every prefix of a few files reads without a fault: it fails, or gives a
// picture of the size its header states.
TEST(TIFFReader, EveryPrefixOfAFewFiles)
{
    TPage lzw = PlainPage(6, 4, 3, 8, 2, {});
    Set(lzw, 259, 3, {5});
    lzw.Strips[0] = LiteralLzw(LzwCodes(Ramp(6, 4, 3)), false);
    TPage alpha = PlainPage(3, 3, 4, 8, 2, Ramp(3, 3, 4));
    alpha.Add(338, 3, {2});
    TPage fax;
    fax.Add(256, 4, {8}).Add(257, 4, {1}).Add(258, 3, {1}).Add(259, 3, {4}).Add(262, 3, {0}).Add(277, 3, {1});
    fax.Strips.push_back({0x26, 0xA8});
    TMakeOptions mm;
    mm.BigEndian = true;
    mm.BigTiff = true;
    const TBytes files[] = {
        MakeTiff({lzw, alpha}),
        MakeTiff({PlainPage(5, 3, 3, 8, 2, Ramp(5, 3, 3)), fax}, mm),
    };
    for (const TBytes& f : files) {
        for (int page = 0; page < 2; ++page) {
            ASSERT_FALSE(ReadBytes(f, [page](TIOParams& p) { p.SetTIFF_ImageIndex(page); })->aborted);
            for (std::size_t n = 0; n < f.size(); ++n) {
                SCOPED_TRACE(n);
                auto r = ReadBytes(std::span(f.data(), n), [page](TIOParams& p) { p.SetTIFF_ImageIndex(page); });
                if (!r->aborted) {
                    EXPECT_EQ(r->bmp.Width(), r->params.Width());
                    EXPECT_EQ(r->bmp.Height(), r->params.Height());
                }
                if (r->mask) {
                    EXPECT_EQ(r->mask->Width(), r->bmp.Width());
                }
            }
        }
    }
}

TEST(TIFFReader, CancelledAndHeaderOnlyReads)
{
    TPage p = PlainPage(5, 40, 4, 8, 2, Ramp(5, 40, 4));
    p.Add(338, 3, {2});
    Set(p, 278, 4, {8});
    const TBytes f = MakeTiff({p});
    auto r = ReadBytes(f, {}, false, 10);
    EXPECT_TRUE(r->aborted);
    EXPECT_EQ(r->mask, nullptr);

    r = ReadBytes(f, {}, true);
    ASSERT_FALSE(r->aborted);
    EXPECT_TRUE(r->bmp.IsEmpty());
    EXPECT_EQ(r->mask, nullptr);
    EXPECT_EQ(r->params.Width(), 5);
    EXPECT_EQ(r->params.Height(), 40);
    EXPECT_EQ(r->params.SamplesPerPixel, 4);
    EXPECT_EQ(r->params.BitsPerSample, 8);
    EXPECT_EQ(r->params.ImageCount(), 1);
}

// Through the input/output object: an unknown compression fails the load
// but not the header-only read, which names it; the mask becomes the alpha
// channel; both extensions name TIFF.
TEST(TIFFDispatch, UnknownCompressionAndAlpha)
{
    TPage p = PlainPage(3, 2, 4, 8, 2, Ramp(3, 2, 4));
    p.Add(338, 3, {2});
    const TBytes good = MakeTiff({p});
    Set(p, 259, 3, {34676});
    const TBytes unknown = MakeTiff({p});

    TImageIO io;
    EXPECT_FALSE(io.LoadFromBuffer(unknown.data(), std::int64_t(unknown.size()), ioTIFF));
    EXPECT_TRUE(io.Aborting());
    TIEMemStream s(unknown.data(), std::int64_t(unknown.size()));
    EXPECT_EQ(io.LoadFromStreamTIFF(s), -1);
    EXPECT_TRUE(io.ParamsFromBuffer(unknown.data(), std::int64_t(unknown.size()), ioTIFF));
    EXPECT_EQ(io.Params().TIFF_Compression, ioTIFF_UNKNOWN);

    TTempDir tmp;
    for (const char* name : {"a.tif", "b.tiff"}) {
        SCOPED_TRACE(name);
        const fs::path path = tmp.Path() / name;
        WriteFile(path, good);
        TImageIO file;
        ASSERT_TRUE(file.LoadFromFile(path.string(), false));
        EXPECT_EQ(file.Params().FileType, ioTIFF);
        ASSERT_NE(file.IEBitmap()->AlphaChannelOpt(), nullptr);
        EXPECT_EQ(file.IEBitmap()->AlphaChannelOpt()->Pixels_ie8(2, 1), good[8 + 23]);
        EXPECT_EQ(file.LoadFromFileTIFF(path.string()), 1);
    }
}
