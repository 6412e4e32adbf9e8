// The PNG reader on fixtures made by the tests' own encoder: every colour
// type at every depth, interlaced or not, with and without tRNS, against
// libpng's simplified API; the native layouts; the record's fields; and what
// damaged, lying and cut-short files do.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "PNGTestUtil.h"
#include "imaging/IEGlobalSettings.h"

using namespace pngtest;

namespace {

// A fixture of one colour type and depth with noise in every sample, and a
// palette of as many distinct colours as the depth holds.
TPngSpec NoiseSpec(int ColorType, int Depth, bool Interlaced, std::uint32_t W = 13, std::uint32_t H = 11)
{
    TPngSpec s;
    s.Width = W;
    s.Height = H;
    s.ColorType = ColorType;
    s.Depth = Depth;
    s.Interlaced = Interlaced;
    s.Sample = [Depth](int x, int y, int c) { return Noise(x, y, c, Depth); };
    if (ColorType == 3)
        for (int i = 0; i < (1 << Depth); ++i)
            s.Palette.push_back({std::uint8_t(i * 37 + 5), std::uint8_t(255 - i * 11), std::uint8_t(i * 101)});
    return s;
}

// tRNS data that makes some pixels of the noise fixture transparent.
Bytes TrnsFor(const TPngSpec& s)
{
    Bytes t;
    if (s.ColorType == 3) {
        for (std::size_t i = 0; i < std::min<std::size_t>(s.Palette.size(), 5); ++i)
            t.push_back(std::uint8_t(i * 60));
    } else {
        // The colour of pixel (1, 0), so that it and its like turn transparent.
        const int n = s.ColorType == 2 ? 3 : 1;
        for (int c = 0; c < n; ++c) {
            const std::uint32_t v = s.Sample(1, 0, c);
            t.push_back(std::uint8_t(v >> 8));
            t.push_back(std::uint8_t(v));
        }
    }
    return t;
}

struct TLayout {
    int ColorType, Depth;
};
const TLayout AllLayouts[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                              {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

// libpng's simplified API decoding the same picture stored without
// interlacing: in libpng 1.6.39 it garbles interlaced 16-bit files itself.
std::optional<TPicture> ReferenceOf(TPngSpec s)
{
    s.Interlaced = false;
    return ReferenceDecode(MakePng(s));
}

} // namespace

// Every layout, plain and interlaced, with tRNS where the type allows it,
// read as a load does: the pixels and alpha of libpng's simplified API
// (16-bit samples within 1, as it rounds where we take the high byte), the
// buffer format and the record's depth.
TEST(PNGReader, EveryLayoutMatchesLibpng)
{
    for (const TLayout& l : AllLayouts)
        for (bool interlaced : {false, true})
            for (bool trns : {false, true}) {
                if (trns && (l.ColorType == 4 || l.ColorType == 6))
                    continue;
                TPngSpec s = NoiseSpec(l.ColorType, l.Depth, interlaced);
                if (trns)
                    s.Trns = TrnsFor(s);
                const Bytes png = MakePng(s);
                SCOPED_TRACE("type " + std::to_string(l.ColorType) + " depth " + std::to_string(l.Depth) +
                             (interlaced ? " interlaced" : "") + (trns ? " tRNS" : ""));
                const auto ref = ReferenceOf(s);
                ASSERT_TRUE(ref);
                auto r = ReadBytes(png);
                ASSERT_FALSE(r->aborted);
                EXPECT_LE(MaxDifference(Picture(r->bmp), *ref), l.Depth == 16 ? 1 : 0);
                const bool grey1 = l.ColorType == 0 && l.Depth == 1;
                EXPECT_EQ(r->bmp.PixelFormat(), grey1 ? ie1g : ie24RGB);
                const bool alpha = trns || l.ColorType == 4 || l.ColorType == 6;
                EXPECT_EQ(r->bmp.AlphaChannelOpt() != nullptr, alpha);
                EXPECT_EQ(r->params.BitsPerSample, l.ColorType == 3 ? 8 : l.Depth);
                EXPECT_EQ(r->params.SamplesPerPixel, SpecChannels(l.ColorType));
                EXPECT_EQ(r->params.PNG_Interlaced, interlaced);
                EXPECT_EQ(r->params.Width(), 13);
                EXPECT_EQ(r->params.Height(), 11);
                EXPECT_EQ(r->params.ImageCount(), 1);
                EXPECT_EQ(r->params.ColorMapCount(), l.ColorType == 3 ? int(s.Palette.size()) : 0);
            }
}

// With NativePixelFormat, 8-bit palettes and 8 and 16-bit greys keep their
// layout (16-bit samples whole), their tRNS becoming the alpha channel; other
// layouts read as without it.
TEST(PNGReader, NativeLayouts)
{
    struct Case {
        TLayout layout;
        bool trns;
        TIEPixelFormat expected;
    } cases[] = {
        {{3, 8}, false, ie8p}, {{3, 8}, true, ie8p},  {{0, 8}, false, ie8g}, {{0, 8}, true, ie8g},
        {{0, 16}, false, ie16g}, {{0, 16}, true, ie16g}, {{3, 4}, false, ie24RGB}, {{0, 4}, false, ie24RGB},
        {{2, 8}, false, ie24RGB}, {{0, 1}, true, ie1g},
    };
    for (const Case& c : cases)
        for (bool interlaced : {false, true}) {
            TPngSpec s = NoiseSpec(c.layout.ColorType, c.layout.Depth, interlaced);
            if (c.trns)
                s.Trns = TrnsFor(s);
            const Bytes png = MakePng(s);
            SCOPED_TRACE("type " + std::to_string(c.layout.ColorType) + " depth " + std::to_string(c.layout.Depth) +
                         (c.trns ? " tRNS" : "") + (interlaced ? " interlaced" : ""));
            auto r = ReadBytes(png, false, true);
            ASSERT_FALSE(r->aborted);
            EXPECT_EQ(r->bmp.PixelFormat(), c.expected);
            EXPECT_EQ(r->bmp.AlphaChannelOpt() != nullptr, c.trns);
            EXPECT_LE(MaxDifference(Picture(r->bmp), *ReferenceOf(s)), c.layout.Depth == 16 ? 1 : 0);
            if (c.expected == ie16g) {
                for (int y = 0; y < 11; ++y)
                    for (int x = 0; x < 13; ++x)
                        ASSERT_EQ(r->bmp.Pixels_ie16g(x, y), s.Sample(x, y, 0)) << x << "," << y;
            }
            if (c.layout.Depth == 16) {
                // Without the native layout: the high bytes.
                auto r24 = ReadBytes(png);
                for (int y = 0; y < 11; ++y)
                    for (int x = 0; x < 13; ++x)
                        ASSERT_EQ(r24->bmp.Pixels_ie24RGB(x, y).g, s.Sample(x, y, 0) >> 8);
            }
            if (c.expected == ie8p) {
                EXPECT_EQ(r->bmp.PaletteUsed(), 256);
                for (int y = 0; y < 11; ++y)
                    for (int x = 0; x < 13; ++x)
                        ASSERT_EQ(r->bmp.Pixels_ie8(x, y), s.Sample(x, y, 0));
            }
        }
}

// Resolution, text, background and the chunks the reader keeps for others.
TEST(PNGReader, RecordFields)
{
    TPngSpec s = NoiseSpec(2, 8, false);
    Bytes phys;
    PutBE32(phys, 2835);
    PutBE32(phys, 3780);
    phys.push_back(1); // metre
    s.Before = {
        {"pHYs", phys},
        {"bKGD", {0x00, 0x10, 0x00, 0x20, 0x00, 0x30}},
        {"tEXt", TextChunk("Title", "Caf\xE9")}, // Latin-1
        {"zTXt", ZtxtChunk("Comment", "packed text")},
        {"iTXt", ItxtChunk("Author", "de", "J\xC3\xBCrgen", true)}, // UTF-8
        {"iTXt", ItxtChunk("XML:com.adobe.xmp", "", "<x:xmpmeta/>", false)},
        {"eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0}},
    };
    s.After = {{"tEXt", TextChunk("Late", "after the image")}};
    auto r = ReadBytes(MakePng(s));
    ASSERT_FALSE(r->aborted);
    const TIOParams& p = r->params;
    EXPECT_EQ(p.DpiX(), 72);
    EXPECT_EQ(p.DpiY(), 96);
    EXPECT_EQ(p.PNG_Background, CreateRGB(0x10, 0x20, 0x30));
    // Texts before the image, as libpng reports them, in UTF-8.
    EXPECT_EQ(p.PNG_TextKeys, (TStringList{"Title", "Comment", "Author", "XML:com.adobe.xmp"}));
    EXPECT_EQ(p.PNG_TextValues, (TStringList{"Caf\xC3\xA9", "packed text", "J\xC3\xBCrgen", "<x:xmpmeta/>"}));
    // Every text chunk but the metadata ones, wherever it is.
    EXPECT_EQ(p.PNG_Chunks,
              (TStringList{"Title=Caf\xC3\xA9", "Comment=packed text", "Author=J\xC3\xBCrgen", "Late=after the image"}));
    EXPECT_EQ(p.XMP_Info, "<x:xmpmeta/>");
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    EXPECT_EQ(p.InputICCProfileOpt(), nullptr);

    // Without pHYs (or with an aspect ratio only) the default; no bKGD
    // leaves PNG_Background as it was.
    TPngSpec plain = NoiseSpec(2, 8, false);
    Bytes ratio;
    PutBE32(ratio, 2);
    PutBE32(ratio, 1);
    ratio.push_back(0); // unit unknown
    for (const auto& before : {std::vector<TChunk>{}, std::vector<TChunk>{{"pHYs", ratio}}}) {
        plain.Before = before;
        auto q = std::make_unique<TReadResult>();
        q->params.PNG_Background = CreateRGB(1, 2, 3);
        const Bytes png = MakePng(plain);
        TIEMemStream st(png.data(), std::int64_t(png.size()));
        TProgressRec prog;
        prog.Aborting = &q->aborted;
        ReadPngStream(st, q->bmp, q->params, prog);
        ASSERT_FALSE(q->aborted);
        EXPECT_EQ(q->params.DpiX(), 300);
        EXPECT_EQ(q->params.DpiY(), 300);
        EXPECT_EQ(q->params.PNG_Background, CreateRGB(1, 2, 3));
    }
}

// bKGD in the file's own terms: a palette index, a grey of the file's depth.
TEST(PNGReader, BackgroundOfPaletteAndGrey)
{
    TPngSpec pal = NoiseSpec(3, 4, false);
    pal.Before = {{"bKGD", {3}}};
    auto r = ReadBytes(MakePng(pal));
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.PNG_Background, CreateRGB(pal.Palette[3][0], pal.Palette[3][1], pal.Palette[3][2]));

    TPngSpec grey = NoiseSpec(0, 4, false);
    grey.Before = {{"bKGD", {0, 5}}};
    r = ReadBytes(MakePng(grey));
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->params.PNG_Background, CreateRGB(85, 85, 85)); // 5 of 15
}

// Metadata in the other conventions: a raw profile for EXIF and XMP, and an
// ICC profile; a damaged metadata chunk is skipped and the image still loads.
TEST(PNGReader, RawProfilesAndColourProfile)
{
    const std::string xmp = "<x/>";
    std::string hex;
    for (unsigned char c : xmp) {
        const char* d = "0123456789abcdef";
        hex += d[c >> 4];
        hex += d[c & 15];
    }
    const Bytes profile(300, 0x5A);
    Bytes iccp = {'s', 'R', 'G', 'B', 0, 0};
    const Bytes z = Deflate(profile);
    iccp.insert(iccp.end(), z.begin(), z.end());
    TPngSpec s = NoiseSpec(2, 8, false);
    s.Before = {
        {"iCCP", iccp},
        {"zTXt", ZtxtChunk("Raw profile type xmp", "\nxmp\n       4\n" + hex + "\n")},
        {"tEXt", TextChunk("Raw profile type exif", "\nexif\n   10\n457869660000 4d4d\n002a\n")},
    };
    Bytes png = MakePng(s);
    auto r = ReadBytes(png);
    ASSERT_FALSE(r->aborted);
    ASSERT_NE(r->params.InputICCProfileOpt(), nullptr);
    EXPECT_EQ(r->params.InputICCProfileOpt()->Raw, profile);
    EXPECT_EQ(r->params.XMP_Info, xmp);
    EXPECT_TRUE(r->params.EXIF_HasEXIFData);
    EXPECT_TRUE(r->params.PNG_Chunks.empty());

    // The same metadata chunks with their CRCs broken: skipped, and libpng
    // drops them too; the image is unharmed.
    std::vector<TChunk> cs = SpecChunks(s);
    Bytes broken = Signature;
    for (const TChunk& c : cs) {
        Bytes cb = ChunkBytes(c);
        if (c.Type == "iCCP" || c.Type == "zTXt" || c.Type == "tEXt")
            cb.back() ^= 1;
        broken.insert(broken.end(), cb.begin(), cb.end());
    }
    auto b = ReadBytes(broken);
    ASSERT_FALSE(b->aborted);
    EXPECT_EQ(b->params.InputICCProfileOpt(), nullptr);
    EXPECT_TRUE(b->params.XMP_Info.empty());
    EXPECT_EQ(Picture(b->bmp), Picture(r->bmp));
}

// A header-only read fills the record and leaves the buffer alone, for any
// valid size.
TEST(PNGReader, HeaderOnly)
{
    std::vector<TChunk> cs = SpecChunks(NoiseSpec(6, 16, true));
    cs[0].Data = IhdrData(100000, 100000, 16, 6, true);
    auto r = ReadBytes(Assemble(cs), true);
    ASSERT_FALSE(r->aborted);
    EXPECT_TRUE(r->bmp.IsEmpty());
    EXPECT_EQ(r->params.Width(), 100000);
    EXPECT_EQ(r->params.Height(), 100000);
    EXPECT_EQ(r->params.BitsPerSample, 16);
    EXPECT_EQ(r->params.SamplesPerPixel, 4);
    EXPECT_TRUE(r->params.PNG_Interlaced);
    EXPECT_EQ(r->steps, 0);
}

// Headers that lie about the size are refused before anything is allocated:
// beyond the pixel limit, or more pixels than the compressed data could
// ever inflate to.
TEST(PNGReader, LyingHeadersAbortBeforeAllocating)
{
    struct Case {
        const char* what;
        std::uint32_t w, h;
        int depth, type;
    } cases[] = {
        {"100000 x 100000, beyond the pixel limit", 100000, 100000, 8, 2},
        {"2^31-1 x 2^31-1", 0x7FFFFFFF, 0x7FFFFFFF, 16, 6},
        {"within the limit, far more than the data holds", 20000, 20000, 8, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TChunk> cs = SpecChunks(NoiseSpec(c.type, c.depth, false));
        cs[0].Data = IhdrData(c.w, c.h, c.depth, c.type, false);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = ReadBytes(Assemble(cs));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_TRUE(r->aborted);
        EXPECT_TRUE(r->bmp.IsEmpty());
        EXPECT_EQ(r->steps, 0);
        EXPECT_LT(ms.count(), 2000);
    }
}

// Headers and chunks that break the format's rules.
TEST(PNGReader, DamagedFilesAbort)
{
    const TPngSpec s = NoiseSpec(2, 8, false);
    auto withChunk = [&](const std::string& type, auto&& change) {
        std::vector<TChunk> cs = SpecChunks(s);
        for (TChunk& c : cs)
            if (c.Type == type)
                change(c.Data);
        return Assemble(cs);
    };
    auto crcBroken = [&](const std::string& type) {
        Bytes out = Signature;
        for (const TChunk& c : SpecChunks(s)) {
            Bytes cb = ChunkBytes(c);
            if (c.Type == type)
                cb.back() ^= 0x80;
            out.insert(out.end(), cb.begin(), cb.end());
        }
        return out;
    };
    Bytes notPng = MakePng(s);
    notPng[1] = 'Q';
    std::vector<TChunk> noIhdr = SpecChunks(s);
    noIhdr.erase(noIhdr.begin());
    std::vector<TChunk> noIdat = SpecChunks(s);
    noIdat.erase(std::remove_if(noIdat.begin(), noIdat.end(), [](const TChunk& c) { return c.Type == "IDAT"; }),
                 noIdat.end());
    std::vector<TChunk> noPlte = SpecChunks(NoiseSpec(3, 8, false));
    noPlte.erase(noPlte.begin() + 1);
    const struct {
        const char* what;
        Bytes png;
    } cases[] = {
        {"bad signature", notPng},
        {"first chunk not IHDR", Assemble(noIhdr)},
        {"IHDR CRC", crcBroken("IHDR")},
        {"IDAT CRC", crcBroken("IDAT")},
        {"zero width", withChunk("IHDR", [](Bytes& d) { d[3] = 0; d[2] = 0; d[1] = 0; d[0] = 0; })},
        {"RGB at 4 bits", withChunk("IHDR", [](Bytes& d) { d[8] = 4; })},
        {"colour type 5", withChunk("IHDR", [](Bytes& d) { d[9] = 5; })},
        {"palette at 16 bits", withChunk("IHDR", [](Bytes& d) { d[8] = 16; d[9] = 3; })},
        {"compression method 1", withChunk("IHDR", [](Bytes& d) { d[10] = 1; })},
        {"interlace method 2", withChunk("IHDR", [](Bytes& d) { d[12] = 2; })},
        {"zlib data damaged", withChunk("IDAT", [](Bytes& d) { d[d.size() / 2] ^= 0xFF; d[2] ^= 0x55; })},
        {"zlib data ends early", withChunk("IDAT", [](Bytes& d) {
             const Bytes raw = Deflate(Bytes(11 * (1 + 13 * 3) - 20, 0));
             d = raw;
         })},
        {"no IDAT", Assemble(noIdat)},
        {"palette image without PLTE", Assemble(noPlte)},
        {"empty", Bytes{}},
        {"signature only", Signature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = ReadBytes(c.png);
        EXPECT_TRUE(r->aborted);
        // A header-only read fails on the header faults as well.
        if (std::string(c.what).find("IDAT") == std::string::npos &&
            std::string(c.what).find("zlib") == std::string::npos) {
            EXPECT_TRUE(ReadBytes(c.png, true)->aborted);
        }
    }
}

// Cut short at every byte: the reader fails whenever the image data is not
// all there (with whatever buffer it had made, never a sanitizer report),
// and once every row is in the rest of the file is not needed.
TEST(PNGReader, TruncatedAtEveryByte)
{
    for (auto [type, depth, interlaced] : {std::tuple{2, 8, false}, {3, 4, true}, {6, 16, true}, {0, 1, false}}) {
        TPngSpec s = NoiseSpec(type, depth, interlaced, 9, 7);
        s.IdatSplit = 17; // several IDAT chunks
        s.After = {{"tEXt", TextChunk("After", "the image")}};
        const Bytes png = MakePng(s);
        const TPicture whole = Picture(ReadBytes(png)->bmp);
        // Where the last IDAT chunk ends, CRC included.
        std::size_t imageEnd = 8;
        for (const TChunk& c : Chunks(png)) {
            if (c.Type == "tEXt")
                break;
            imageEnd += 12 + c.Data.size();
        }
        for (std::size_t n = 0; n < png.size(); ++n) {
            const Bytes cut(png.begin(), png.begin() + std::ptrdiff_t(n));
            auto r = ReadBytes(cut);
            if (n < imageEnd) {
                ASSERT_TRUE(r->aborted) << "type " << type << " cut at " << n;
            } else {
                ASSERT_FALSE(r->aborted) << "type " << type << " cut at " << n;
                ASSERT_EQ(Picture(r->bmp), whole);
            }
        }
    }
}

// Cancelling from the progress event stops the rows and sets the abort
// flag; progress counts rows of every pass.
TEST(PNGReader, CancelAndProgress)
{
    for (bool interlaced : {false, true}) {
        const Bytes png = MakePng(NoiseSpec(6, 8, interlaced, 20, 30));
        auto whole = ReadBytes(png);
        ASSERT_FALSE(whole->aborted);
        EXPECT_EQ(whole->steps, interlaced ? 7 * 30 : 30);
        auto r = ReadBytes(png, false, false, 5);
        EXPECT_TRUE(r->aborted);
        EXPECT_EQ(r->steps, 6);
    }
}

// The reader takes the bytes it was given: a PNG followed by other data
// reads as alone and leaves the stream after its own last byte, and a block
// size shorter than the PNG is an end like the stream's.
TEST(PNGReader, StreamPositionAndBlockSize)
{
    const Bytes png = MakePng(NoiseSpec(2, 8, false));
    Bytes joined = png;
    joined.insert(joined.end(), {'t', 'r', 'a', 'i', 'l'});
    TIEMemStream st(joined.data(), std::int64_t(joined.size()));
    TIEBitmap bmp;
    TIOParams par;
    bool aborted = false;
    TProgressRec prog;
    prog.Aborting = &aborted;
    ReadPngStream(st, bmp, par, prog);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(st.Position(), std::int64_t(png.size()));

    TIEMemStream again(joined.data(), std::int64_t(joined.size()));
    TPngReadOptions o;
    o.BlockSize = std::int64_t(png.size()) - 30;
    ReadPngStream(again, bmp, par, prog, o);
    EXPECT_TRUE(aborted);
}

// A buffer that is itself an alpha channel cannot take an image with
// alpha; one without alpha it can.
TEST(PNGReader, AlphaChannelBufferTakesNoAlpha)
{
    TIEBitmap image(4, 4, ie24RGB);
    TIEBitmap* channel = image.AlphaChannel();
    TIOParams par;
    bool aborted = false;
    TProgressRec prog;
    prog.Aborting = &aborted;
    const Bytes rgba = MakePng(NoiseSpec(6, 8, false));
    TIEMemStream s1(rgba.data(), std::int64_t(rgba.size()));
    EXPECT_THROW(ReadPngStream(s1, *channel, par, prog), EIEException);
    const Bytes grey = MakePng(NoiseSpec(0, 8, false));
    TIEMemStream s2(grey.data(), std::int64_t(grey.size()));
    par.NativePixelFormat = true;
    ReadPngStream(s2, *channel, par, prog);
    EXPECT_FALSE(aborted);
    EXPECT_EQ(channel->Width(), 13);
}

// A stale alpha channel of an earlier image does not survive a read of an
// image without alpha.
TEST(PNGReader, ReadReplacesEarlierAlpha)
{
    TIEBitmap bmp(3, 3, ie24RGB);
    bmp.AlphaChannel();
    TIOParams par;
    bool aborted = false;
    TProgressRec prog;
    prog.Aborting = &aborted;
    const Bytes png = MakePng(NoiseSpec(2, 8, false));
    TIEMemStream s(png.data(), std::int64_t(png.size()));
    ReadPngStream(s, bmp, par, prog);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(bmp.AlphaChannelOpt(), nullptr);
}
