// The LZW decoder and encoder: round trips over pictures that exercise every
// path (literals only, long runs, table resets), data that giflib encodes,
// and the decoder's rules on hand-made code streams: a table that fills up
// without a clear code, a code beyond the table, a first code that is not a
// literal, the minimum code size of 1; and the bound on what data can decode
// to, which must hold for the best compression there is.

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "GifTestUtil.h"
#include "codecs/gif/GifLzw.h"

using namespace giftest;

namespace {

// Codes packed least significant bit first, each at the width given.
class TBitWriter {
public:
    void Put(std::uint32_t Code, int Width)
    {
        fBits |= std::uint64_t(Code) << fCount;
        fCount += Width;
        while (fCount >= 8) {
            fBytes.push_back(std::uint8_t(fBits));
            fBits >>= 8;
            fCount -= 8;
        }
    }
    TBytes Bytes() const
    {
        TBytes b = fBytes;
        if (fCount)
            b.push_back(std::uint8_t(fBits));
        return b;
    }

private:
    TBytes fBytes;
    std::uint64_t fBits = 0;
    int fCount = 0;
};

struct TDecoded {
    std::vector<std::uint8_t> Out;
    TGifLzwDecoder::TEnd End;
};

TDecoded Decode(const TBytes& Data, int MinCodeSize, std::size_t Capacity)
{
    TBytes padded = Data;
    padded.resize(Data.size() + TGifLzwDecoder::InputPadding);
    auto dec = std::make_unique<TGifLzwDecoder>();
    std::vector<std::uint8_t> out(TGifLzwDecoder::OutputPrefix + Capacity + TGifLzwDecoder::OutputSlack);
    dec->Start(MinCodeSize, padded.data(), Data.size(), out.data() + TGifLzwDecoder::OutputPrefix, Capacity);
    // Row by row, as the reader asks for it.
    const std::size_t row = std::max<std::size_t>(1, Capacity / 7);
    while (!dec->Finished())
        dec->Decode(dec->Written() + row);
    return {std::vector<std::uint8_t>(out.begin() + TGifLzwDecoder::OutputPrefix,
                                      out.begin() + std::ptrdiff_t(TGifLzwDecoder::OutputPrefix + dec->Written())),
            dec->End()};
}

// The encoder's output without its code-size byte and sub-block framing.
TBytes Encode(const std::vector<std::uint8_t>& Indices, int MinCodeSize)
{
    TBytes framed;
    TGifLzwEncoder enc(MinCodeSize, framed);
    // In uneven pieces, as rows come.
    for (std::size_t at = 0; at < Indices.size();) {
        const std::size_t n = std::min<std::size_t>(Indices.size() - at, 1 + at % 97);
        enc.Put(Indices.data() + at, n);
        at += n;
    }
    enc.Finish();
    EXPECT_EQ(framed[0], MinCodeSize);
    TBytes data;
    std::size_t at = 1;
    while (at < framed.size() && framed[at]) {
        data.insert(data.end(), framed.begin() + std::ptrdiff_t(at + 1),
                    framed.begin() + std::ptrdiff_t(at + 1 + framed[at]));
        at += 1 + framed[at];
    }
    EXPECT_EQ(at, framed.size() - 1) << "the data ends with the 0-length block";
    return data;
}

std::vector<std::uint8_t> Pattern(const std::string& Kind, std::size_t N, int Bits)
{
    std::vector<std::uint8_t> v(N);
    std::mt19937 rng(7);
    const int mask = (1 << Bits) - 1;
    for (std::size_t i = 0; i < N; ++i) {
        if (Kind == "random")
            v[i] = std::uint8_t(rng() & unsigned(mask));
        else if (Kind == "constant")
            v[i] = std::uint8_t(mask);
        else if (Kind == "runs")
            v[i] = std::uint8_t((i / 13 + (rng() % 50 == 0 ? 1 : 0)) & unsigned(mask));
        else // smooth: a gradient with a little noise, like a photograph's indices
            v[i] = std::uint8_t(((i % 640) / 3 + (rng() % 3)) & unsigned(mask));
    }
    return v;
}

TEST(GifLzw, RoundTripsEveryKindOfPicture)
{
    for (const char* kind : {"random", "constant", "runs", "smooth"})
        for (int bits : {1, 2, 4, 7, 8})
            for (std::size_t n : {std::size_t(1), std::size_t(2), std::size_t(4097), std::size_t(300000)}) {
                const int mcs = std::max(2, bits);
                const auto in = Pattern(kind, n, bits);
                const TDecoded d = Decode(Encode(in, mcs), mcs, n);
                ASSERT_EQ(d.Out, in) << kind << " " << bits << " bits, " << n << " indices";
                EXPECT_EQ(d.End, TGifLzwDecoder::eFull);
            }
}

// giflib's encoder, through a whole file, read back by our reader.
TBytes GiflibEncode(const std::vector<std::uint8_t>& Indices, int W, int H, int Bits)
{
    TBytes out;
    int err = 0;
    GifFileType* g = EGifOpen(&out, [](GifFileType* f, const GifByteType* b, int n) {
        auto* o = static_cast<TBytes*>(f->UserData);
        o->insert(o->end(), b, b + n);
        return n;
    }, &err);
    ColorMapObject* map = GifMakeMapObject(1 << Bits, nullptr);
    for (int i = 0; i < (1 << Bits); ++i)
        map->Colors[i] = {GifByteType(i), GifByteType(255 - i), GifByteType(i * 7)};
    EGifPutScreenDesc(g, W, H, Bits, 0, map);
    EGifPutImageDesc(g, 0, 0, W, H, false, nullptr);
    for (int y = 0; y < H; ++y)
        EGifPutLine(g, const_cast<GifPixelType*>(Indices.data() + std::size_t(y) * std::size_t(W)), W);
    EGifCloseFile(g, &err);
    GifFreeMapObject(map);
    return out;
}

TEST(GifLzw, DecodesWhatGiflibEncodes)
{
    for (const char* kind : {"random", "constant", "smooth"})
        for (int bits : {1, 3, 8}) {
            const int w = 331, h = 97;
            const auto in = Pattern(kind, std::size_t(w) * h, bits);
            const TBytes file = GiflibEncode(in, w, h, bits);
            auto r = ReadRaw(file, 0, true);
            ASSERT_FALSE(r->Aborted) << kind << " " << bits;
            if (r->Bitmap.PixelFormat() == ie1g) {
                // Black-and-white tables load as bits; this map is not one.
                FAIL() << "unexpected 1-bit load";
            }
            std::vector<std::uint8_t> got;
            for (int y = 0; y < h; ++y)
                got.insert(got.end(), r->Bitmap.Scanline(y), r->Bitmap.Scanline(y) + w);
            EXPECT_EQ(got, in) << kind << " " << bits;
        }
}

int CodeWidth(int NextEntry)
{
    return std::min(12, int(std::bit_width(unsigned(NextEntry))));
}

TEST(GifLzw, TableFullWithoutClearDecodesToTheEnd)
{
    // Minimum code size 2: clear 4, end 5, entries from 6. Literals until
    // the table is full and then 200 more at 12 bits, then entry 6 (the
    // first two literals), then the end code.
    TBitWriter w;
    w.Put(4, 3);
    std::vector<std::uint8_t> expected;
    int next = 6;
    for (int j = 0; j < 4200; ++j) {
        const int v = (j * 7 + j / 5) & 3;
        w.Put(std::uint32_t(v), j == 0 ? 3 : CodeWidth(next));
        if (j > 0 && next < 4096)
            ++next;
        expected.push_back(std::uint8_t(v));
    }
    EXPECT_EQ(next, 4096);
    w.Put(6, 12);
    expected.push_back(expected[0]);
    expected.push_back(expected[1]);
    w.Put(5, 12);
    const TDecoded d = Decode(w.Bytes(), 2, expected.size() + 50);
    EXPECT_EQ(d.Out, expected);
    EXPECT_EQ(d.End, TGifLzwDecoder::eEndCode);

    // giflib reads the same stream the same way.
    TGifSpec spec;
    spec.Width = int(expected.size());
    spec.Global = {TRGB{0, 0, 0}, TRGB{1, 1, 1}, TRGB{2, 2, 2}, TRGB{3, 3, 3}};
    TFrameSpec f;
    f.Width = spec.Width;
    f.Data = w.Bytes();
    spec.Frames = {f};
    const TGiflibFile theirs = GiflibDecode(BuildGif(spec));
    ASSERT_EQ(theirs.Frames.size(), 1u);
    EXPECT_EQ(theirs.Frames[0].Raster, expected);
}

TEST(GifLzw, CodeBeyondTheTableEndsTheFrameKeepingWhatCameBefore)
{
    TBitWriter w;
    w.Put(4, 3);  // clear
    w.Put(1, 3);  // literal
    w.Put(2, 3);  // literal, entry 6 = [1, 2]
    w.Put(6, 3);  // entry 6, entry 7 = [2, 1]
    w.Put(12, 4); // beyond the next free entry (8)
    w.Put(3, 4);
    const TDecoded d = Decode(w.Bytes(), 2, 100);
    EXPECT_EQ(d.Out, (std::vector<std::uint8_t>{1, 2, 1, 2}));
    EXPECT_EQ(d.End, TGifLzwDecoder::eBadCode);

    // A first code after a clear that refers to the table ends it as well.
    TBitWriter first;
    first.Put(4, 3);
    first.Put(6, 3);
    EXPECT_TRUE(Decode(first.Bytes(), 2, 100).Out.empty());
}

TEST(GifLzw, MinimumCodeSizeOneWidensAfterTheFirstCode)
{
    // Clear 2, end 3; after the first code the next entry (4) needs 3 bits.
    TBitWriter w;
    w.Put(2, 2);
    w.Put(1, 2);
    w.Put(0, 3); // entry 4 = [1, 0]
    w.Put(4, 3); // entry 5 = [0, 1]
    w.Put(5, 3); // [0, 1]
    w.Put(3, 3);
    const TDecoded d = Decode(w.Bytes(), 1, 100);
    EXPECT_EQ(d.Out, (std::vector<std::uint8_t>{1, 0, 1, 0, 0, 1}));
    EXPECT_EQ(d.End, TGifLzwDecoder::eEndCode);
}

TEST(GifLzw, MinimumCodeSizesOutsideOneToElevenDecodeNothing)
{
    const TBytes data{0xFF, 0xFF, 0xFF};
    for (int mcs : {0, 12, 143})
        EXPECT_TRUE(Decode(data, mcs, 10).Out.empty()) << mcs;
    // 11 is taken: clear 2048, literals read as index 0 past 255.
    TBitWriter w;
    w.Put(2048, 12);
    w.Put(7, 12);
    w.Put(300, 12);
    w.Put(2049, 12);
    EXPECT_EQ(Decode(w.Bytes(), 11, 10).Out, (std::vector<std::uint8_t>{7, 0}));
}

TEST(GifLzw, OutputBoundHoldsForTheBestCompression)
{
    // A constant picture is the best case of LZW: the bound that frames are
    // checked against must never be below what such data decodes to.
    for (int mcs : {2, 8})
        for (int h : {1, 750, 4000}) {
            const int w = h == 1 ? 10 : 4000;
            const std::size_t n = std::size_t(w) * std::size_t(h);
            const auto in = Pattern("constant", n, mcs);
            const TBytes data = Encode(in, mcs);
            EXPECT_GE(GifLzwMaxOutput(std::int64_t(data.size()), mcs), std::int64_t(n)) << mcs << " " << n;
            const TBytes theirs = GiflibEncode(in, w, h, mcs);
            EXPECT_GE(GifLzwMaxOutput(std::int64_t(theirs.size()), mcs), std::int64_t(n)) << "giflib " << n;
        }
    // And it is far below a bomb's claim: a few bytes cannot fill 2^30 pixels.
    EXPECT_LT(GifLzwMaxOutput(100, 2), std::int64_t(1) << 20);
}

} // namespace
