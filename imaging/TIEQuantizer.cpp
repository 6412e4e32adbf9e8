// The colour quantiser. The order of the answers at construction is: the
// palette of an ie8p source whose pixels use only its first NCol entries; the
// even grey ramp for a grey source whose levels all lie on it; the exact list
// when the source has at most NCol colours; the grey ramp for any other grey
// source; and otherwise the network or the box split, chosen by the global
// setting. Every answer's map holds the colours its indices stand for.
//
// The exact rounding is part of the result (palettes must not change between
// builds): rounding to an integer is half-to-even (std::nearbyint in the
// default rounding mode), and integer division truncates toward zero (C++
// "/", never a shift, which would floor negative values such as the
// network's biases).
#include "imaging/TIEQuantizer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "imaging/IEGlobalSettings.h"
#include "imaging/IEPixelOps.h"
#include "imaging/TIEBitmap.h"

namespace {

constexpr std::uint32_t ColorKey(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | b;
}

constexpr std::uint32_t ColorKey(TRGB c) { return ColorKey(c.r, c.g, c.b); }

int RoundHalfEven(double v) { return int(std::nearbyint(v)); }

} // namespace

// ------------------------------------------------------------ colour index

// At most 256 distinct colours with their first positions. Open addressing in
// a table four times that size keeps probe chains short; a lookup never scans
// the colour list.
class TIEQuantizer::TColorIndex {
public:
    static constexpr int kNotFound = -1;

    int Find(std::uint32_t key) const
    {
        for (std::uint32_t s = Slot(key);; s = (s + 1) & kMask) {
            if (fKeys[s] == 0)
                return kNotFound;
            if (fKeys[s] == key + 1)
                return fPos[s];
        }
    }
    // Keeps the first position of a colour that is already there.
    void Insert(std::uint32_t key, int pos)
    {
        std::uint32_t s = Slot(key);
        for (; fKeys[s] != 0; s = (s + 1) & kMask)
            if (fKeys[s] == key + 1)
                return;
        fKeys[s] = key + 1;
        fPos[s] = std::int16_t(pos);
    }

private:
    static constexpr std::uint32_t kSlots = 1024;
    static constexpr std::uint32_t kMask = kSlots - 1;
    static std::uint32_t Slot(std::uint32_t key) { return (key * 0x9E3779B1u) >> 22; }

    // Stored as key + 1 so that 0 marks a free slot (black is key 0).
    std::array<std::uint32_t, kSlots> fKeys{};
    std::array<std::int16_t, kSlots> fPos{};
};

// ------------------------------------------------------------------ network

int IENetworkSamplingFactor(std::int64_t pixels, int quality)
{
    double s;
    if (quality == -1) {
        if (pixels < 2000)
            return 1;
        s = std::nearbyint(double(pixels * 13 - 26000) / 148000.0 + 2.0);
    } else {
        s = std::trunc((100.0 - quality) / 100.0 * 29.0) + 1.0;
    }
    // A quality outside 0..100 lands on the nearest end instead of a factor
    // that would stop the learning from visiting any pixel.
    return int(std::clamp(s, 1.0, 30.0));
}

// NeuQuant with its published constants. Values are colour x 16 while
// learning; the search works on the unbiased 0..255 colours.
class TIEQuantizer::TNeuralNet {
public:
    static constexpr int kNetBiasShift = 4;
    static constexpr int kIntBias = 1 << 16;
    static constexpr int kGammaShift = 10;
    static constexpr int kBetaShift = 10;
    static constexpr int kBeta = kIntBias >> kBetaShift;                       // 64
    static constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);  // 65536
    static constexpr int kInitAlpha = 1 << 10;
    static constexpr int kRadiusBias = 1 << 6;
    static constexpr int kRadiusDec = 30;
    static constexpr int kRadBias = 1 << 8;
    static constexpr int kAlphaRadBias = 1 << 18;
    static constexpr int kCycles = 100;

    TNeuralNet(const TIEBitmap& src, int n, int samplingFactor)
        : fSrc(src), fN(n), fSamplingFactor(samplingFactor), fB(std::size_t(n)), fG(std::size_t(n)),
          fR(std::size_t(n)), fBias(std::size_t(n), 0), fFreq(std::size_t(n)), fDist(std::size_t(n)),
          fBiasDist(std::size_t(n)),
          fRadPower(std::size_t(n / 8))
    {
        for (int i = 0; i < n; ++i) {
            int v = (i << (kNetBiasShift + 8)) / n;
            fB[std::size_t(i)] = fG[std::size_t(i)] = fR[std::size_t(i)] = v;
            fFreq[std::size_t(i)] = kIntBias / n;
        }
    }

    int SamplingFactor() const { return fSamplingFactor; }

    void Learn()
    {
        const std::int64_t w = fSrc.Width();
        const std::int64_t pixels = w * fSrc.Height();
        if (pixels <= 0)
            return;
        const std::int64_t bytes = pixels * 3;
        const std::int64_t samples = pixels / fSamplingFactor;
        const std::int64_t delta = std::max<std::int64_t>(samples / kCycles, 1);
        const int alphadec = 30 + (fSamplingFactor - 1) / 3;
        int alpha = kInitAlpha;
        int radius = (fN / 8) * kRadiusBias;
        int rad = RadFrom(radius);
        FillRadPower(alpha, rad);

        // A prime stride that shares no factor with the pixel bytes mixes
        // rows; positions wrap around the image.
        const int step = bytes % 499 ? 499 : bytes % 491 ? 491 : bytes % 487 ? 487 : 503;
        std::int64_t pos = 0;
        for (std::int64_t i = 1; i <= samples; ++i) {
            const std::uint8_t* p = fSrc.Scanline(int(pos / w)) + (pos % w) * 3;
            const int b = p[0] << kNetBiasShift, g = p[1] << kNetBiasShift, r = p[2] << kNetBiasShift;
            const int j = Contest(b, g, r);
            AlterSingle(alpha, j, b, g, r);
            if (rad > 0)
                AlterNeighbours(rad, j, b, g, r);
            pos = (pos + step) % pixels;
            if (i % delta == 0) {
                alpha -= alpha / alphadec;
                radius -= radius / kRadiusDec;
                rad = RadFrom(radius);
                FillRadPower(alpha, rad);
            }
        }
    }

    // Rounds the learnt values to colours, writes the palette in neuron order
    // and builds the green index for the search.
    void Unbias(TRGB* ColorMap)
    {
        fSorted.resize(std::size_t(fN));
        auto unbias = [](int c) { return std::clamp((c + 8) / 16, 0, 255); };
        for (int i = 0; i < fN; ++i) {
            const std::size_t k = std::size_t(i);
            TNeuron& nr = fSorted[k];
            nr = {unbias(fB[k]), unbias(fG[k]), unbias(fR[k]), i};
            ColorMap[i] = TRGB{std::uint8_t(nr.b), std::uint8_t(nr.g), std::uint8_t(nr.r)};
        }
        BuildIndex();
    }

    // The search's answers, remembered per colour in a direct-mapped table:
    // a photograph repeats its colours many times over, and a walk costs tens
    // of neurons. The table grows with the image up to 2^18 slots (1.25 MiB).
    int CachedSearch(int b, int g, int r)
    {
        if (fCacheKey.empty()) {
            const std::int64_t pixels = std::int64_t(fSrc.Width()) * fSrc.Height();
            fCacheShift = 32 - kMaxCacheBits;
            while (fCacheShift < 32 - kMinCacheBits && (std::int64_t(1) << (32 - fCacheShift)) > pixels)
                ++fCacheShift;
            fCacheKey.assign(std::size_t(1) << (32 - fCacheShift), 0);
            fCacheIndex.assign(fCacheKey.size(), 0);
        }
        // Stored as colour + 1, so that 0 marks an empty slot.
        const std::uint32_t key = ColorKey(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)) + 1;
        const std::uint32_t slot = (key * 0x9E3779B1u) >> fCacheShift;
        if (fCacheKey[slot] != key) {
            fCacheKey[slot] = key;
            fCacheIndex[slot] = std::uint8_t(Search(b, g, r));
        }
        return fCacheIndex[slot];
    }

    int Search(int b, int g, int r) const
    {
        int bestd = 1000, best = -1;
        int i = fNetIndex[std::size_t(g)], j = i - 1;
        // Each direction stops once the green difference alone is no longer
        // below the best distance: neurons are sorted by green, so every
        // neuron further on is at least that far away. The difference is
        // taken signed, in the direction of the walk. The upward walk can
        // start among greens below g (the start is halfway into the previous
        // green); there the greens still draw nearer to g, and stopping on
        // the plain difference could miss a closer neuron. With the signed
        // test the answer is always a nearest neuron in city-block distance,
        // the first met on the walk among equals.
        while (i < fN || j >= 0) {
            if (i < fN) {
                const TNeuron& p = fSorted[std::size_t(i)];
                int dist = p.g - g;
                if (dist >= bestd) {
                    i = fN;
                } else {
                    ++i;
                    dist = std::abs(dist) + std::abs(p.b - b) + std::abs(p.r - r);
                    if (dist < bestd) {
                        bestd = dist;
                        best = p.index;
                    }
                }
            }
            if (j >= 0) {
                const TNeuron& p = fSorted[std::size_t(j)];
                int dist = g - p.g;
                if (dist >= bestd) {
                    j = -1;
                } else {
                    --j;
                    dist = std::abs(dist) + std::abs(p.b - b) + std::abs(p.r - r);
                    if (dist < bestd) {
                        bestd = dist;
                        best = p.index;
                    }
                }
            }
        }
        return best;
    }

private:
    struct TNeuron {
        int b, g, r, index;
    };

    static int RadFrom(int radius) { return radius >= 2 * kRadiusBias ? radius / kRadiusBias : 0; }

    void FillRadPower(int alpha, int rad)
    {
        const int rad2 = rad * rad;
        for (int j = 0; j < rad; ++j)
            fRadPower[std::size_t(j)] = alpha * (((rad2 - j * j) * kRadBias) / rad2);
    }

    // The winner by biased distance; the unbiased best neuron gains frequency
    // and loses bias, which keeps rarely winning neurons in play. The
    // distances go through arrays so that the per-neuron work vectorises;
    // the two minima are then found separately, first position on ties.
    int Contest(int b, int g, int r)
    {
        const int n = fN;
        Distances(n, b, g, r, fB.data(), fG.data(), fR.data(), fBias.data(), fFreq.data(), fDist.data(),
                  fBiasDist.data());
        const int bestpos = FirstMinimum(fDist.data(), n);
        fFreq[std::size_t(bestpos)] += kBeta;
        fBias[std::size_t(bestpos)] -= kBetaGamma;
        return FirstMinimum(fBiasDist.data(), n);
    }

    // The arrays are separate vectors; saying so lets the loop vectorise.
    static void Distances(int n, int b, int g, int r, const int* __restrict nb, const int* __restrict ng,
                          const int* __restrict nr, int* __restrict bias, int* __restrict freq,
                          int* __restrict dist, int* __restrict biasdist)
    {
        for (int i = 0; i < n; ++i) {
            const int d = std::abs(nb[i] - b) + std::abs(ng[i] - g) + std::abs(nr[i] - r);
            dist[i] = d;
            biasdist[i] = d - bias[i] / (kIntBias >> kNetBiasShift);
            const int betafreq = freq[i] / (1 << kBetaShift);
            freq[i] -= betafreq;
            bias[i] += betafreq << kGammaShift;
        }
    }

    static int FirstMinimum(const int* v, int n)
    {
        int m = v[0];
        for (int i = 1; i < n; ++i)
            m = std::min(m, v[i]);
        int i = 0;
        while (v[i] != m)
            ++i;
        return i;
    }

    void AlterSingle(int alpha, int i, int b, int g, int r)
    {
        const std::size_t k = std::size_t(i);
        fB[k] -= (fB[k] - b) * alpha / kInitAlpha;
        fG[k] -= (fG[k] - g) * alpha / kInitAlpha;
        fR[k] -= (fR[k] - r) * alpha / kInitAlpha;
    }

    // Neighbours at distance 1 .. rad-1, the one above before the one below.
    void AlterNeighbours(int rad, int i, int b, int g, int r)
    {
        const int lo = std::max(i - rad, -1);
        const int hi = std::min(i + rad, fN);
        int up = i + 1, down = i - 1, d = 1;
        auto move = [&](std::size_t k, int a) {
            fB[k] -= (fB[k] - b) * a / kAlphaRadBias;
            fG[k] -= (fG[k] - g) * a / kAlphaRadBias;
            fR[k] -= (fR[k] - r) * a / kAlphaRadBias;
        };
        while (up < hi || down > lo) {
            const int a = fRadPower[std::size_t(d++)];
            if (up < hi)
                move(std::size_t(up++), a);
            if (down > lo)
                move(std::size_t(down--), a);
        }
    }

    // Selection sort by green (the first of equal greens stays first), then
    // the start of the search for every green value: halfway between the
    // first positions of consecutive greens present in the network.
    void BuildIndex()
    {
        const int maxpos = fN - 1;
        int previous = 0, startpos = 0;
        for (int i = 0; i < fN; ++i) {
            int smallpos = i;
            int smallval = fSorted[std::size_t(i)].g;
            for (int j = i + 1; j < fN; ++j)
                if (fSorted[std::size_t(j)].g < smallval) {
                    smallpos = j;
                    smallval = fSorted[std::size_t(j)].g;
                }
            if (smallpos != i)
                std::swap(fSorted[std::size_t(i)], fSorted[std::size_t(smallpos)]);
            if (smallval != previous) {
                fNetIndex[std::size_t(previous)] = (startpos + i) / 2;
                for (int j = previous + 1; j < smallval; ++j)
                    fNetIndex[std::size_t(j)] = i;
                previous = smallval;
                startpos = i;
            }
        }
        fNetIndex[std::size_t(previous)] = (startpos + maxpos) / 2;
        for (int j = previous + 1; j < 256; ++j)
            fNetIndex[std::size_t(j)] = maxpos;
    }

    const TIEBitmap& fSrc;
    int fN;
    int fSamplingFactor;
    // One array per component: the contest runs over all neurons per sample.
    std::vector<int> fB, fG, fR;
    // 32 bits are enough however many samples are learnt: every change of a
    // bias is -1024 times the change of the same neuron's frequency, so a bias
    // is always 1024 x (initial frequency - frequency), and a frequency stays
    // within 0 .. about 66560.
    std::vector<int> fBias;
    std::vector<int> fFreq;
    std::vector<int> fDist, fBiasDist;
    std::vector<int> fRadPower;
    std::vector<TNeuron> fSorted;
    std::array<int, 256> fNetIndex{};
    static constexpr int kMinCacheBits = 10, kMaxCacheBits = 18;
    int fCacheShift = 0;
    std::vector<std::uint32_t> fCacheKey;
    std::vector<std::uint8_t> fCacheIndex;
};

// ---------------------------------------------------------------- box split

class TIEQuantizer::TBoxSplit {
public:
    static constexpr int kBins = 32;
    static constexpr int kCells = kBins * kBins * kBins;
    // The cost of a channel that cannot be cut; no real cut comes near it.
    static constexpr double kNoCut = 17523.6;

    TBoxSplit(const TIEBitmap& src, int maxBoxes)
        : fHist(kCells, 0), fBoxes(std::size_t(maxBoxes)), fTable(kCells, 0), fMaxBoxes(maxBoxes)
    {
        // Every pixel is counted, in 64-bit cells, however wide or tall the
        // image is.
        const int w = src.Width(), h = src.Height();
        fPixels = std::int64_t(w) * h;
        for (int k = 0; k < h; ++k) {
            const std::uint8_t* p = src.Scanline(src.StorageRow(k));
            for (int x = 0; x < w; ++x, p += 3)
                ++fHist[Cell(p[2] >> 3, p[1] >> 3, p[0] >> 3)];
        }
    }

    static int Cell(int r5, int g5, int b5) { return r5 * kBins * kBins + g5 * kBins + b5; }

    // Splits until NCol boxes exist or no box can be split; writes one colour
    // per box and returns the number of boxes.
    int Run(TRGB* ColorMap)
    {
        TBox& first = fBoxes[0];
        for (int c = 0; c < 3; ++c) {
            first.lo[c] = 0;
            first.hi[c] = kBins;
        }
        first.count = fPixels;
        FillChannelHistograms(first);
        Statistics(first);
        fCount = 1;

        while (fCount < fMaxBoxes) {
            int pick = -1;
            double worst = 0;
            for (int i = 0; i < fCount; ++i)
                if (fBoxes[std::size_t(i)].error > worst) {
                    worst = fBoxes[std::size_t(i)].error;
                    pick = i;
                }
            if (pick < 0)
                break;
            TBox& box = fBoxes[std::size_t(pick)];
            TBox low, high;
            if (Split(box, low, high)) {
                box = low;
                fBoxes[std::size_t(fCount++)] = high;
            } else {
                box.error = 0;
            }
        }

        for (int i = 0; i < fCount; ++i) {
            const TBox& b = fBoxes[std::size_t(i)];
            ColorMap[i] = CreateRGB(std::uint8_t(RoundHalfEven(b.mean[0]) * 8),
                                    std::uint8_t(RoundHalfEven(b.mean[1]) * 8),
                                    std::uint8_t(RoundHalfEven(b.mean[2]) * 8));
            for (int r = b.lo[0]; r < b.hi[0]; ++r)
                for (int g = b.lo[1]; g < b.hi[1]; ++g)
                    for (int bl = b.lo[2]; bl < b.hi[2]; ++bl)
                        fTable[std::size_t(Cell(r, g, bl))] = std::uint8_t(i);
        }
        return fCount;
    }

    // Indexed by Cell(r5, g5, b5), as RGBIndex reads it.
    const std::uint8_t* Table() const { return fTable.data(); }

private:
    // Channel 0 is red, 1 green, 2 blue; bins lo inclusive, hi exclusive.
    struct TBox {
        double error = 0;
        double mean[3] = {0, 0, 0};
        std::int64_t count = 0;
        std::int64_t hist[3][kBins] = {};
        int lo[3] = {0, 0, 0};
        int hi[3] = {0, 0, 0};
    };

    // The three channel histograms of the cells inside the box's bounds.
    void FillChannelHistograms(TBox& box) const
    {
        for (auto& h : box.hist)
            std::fill(std::begin(h), std::end(h), 0);
        for (int r = box.lo[0]; r < box.hi[0]; ++r)
            for (int g = box.lo[1]; g < box.hi[1]; ++g) {
                const std::uint64_t* cell = &fHist[std::size_t(Cell(r, g, 0))];
                for (int b = box.lo[2]; b < box.hi[2]; ++b) {
                    const auto n = std::int64_t(cell[b]);
                    box.hist[0][r] += n;
                    box.hist[1][g] += n;
                    box.hist[2][b] += n;
                }
            }
    }

    void Statistics(TBox& box) const
    {
        double error = 0;
        for (int c = 0; c < 3; ++c) {
            std::int64_t s1 = 0, s2 = 0;
            for (int j = box.lo[c]; j < box.hi[c]; ++j) {
                s1 += j * box.hist[c][j];
                s2 += std::int64_t(j) * j * box.hist[c][j];
            }
            const double m = box.count > 0 ? double(s1) / double(box.count) : 0.0;
            box.mean[c] = m;
            error += double(s2) - double(box.count) * m * m;
        }
        box.error = fPixels > 0 ? error / double(fPixels) : 0.0;
    }

    static void Tighten(TBox& box)
    {
        for (int c = 0; c < 3; ++c) {
            int lo = box.lo[c], hi = box.hi[c];
            while (lo < hi && box.hist[c][lo] == 0)
                ++lo;
            while (hi > lo && box.hist[c][hi - 1] == 0)
                --hi;
            box.lo[c] = lo;
            box.hi[c] = hi;
        }
    }

    // The channel whose cut leaves the smallest total error, the lowest
    // channel on ties.
    bool Split(const TBox& box, TBox& low, TBox& high) const
    {
        double best = kNoCut;
        for (int c = 0; c < 3; ++c) {
            TBox l, h;
            const double cost = Cut(box, c, l, h) ? l.error + h.error : kNoCut;
            if (cost < best) {
                best = cost;
                low = l;
                high = h;
            }
        }
        return best < kNoCut;
    }

    bool Cut(const TBox& box, int c, TBox& low, TBox& high) const
    {
        const int lo = box.lo[c], hi = box.hi[c];
        if (hi - lo <= 1)
            return false;
        const double m = box.mean[c];
        const std::int64_t n = box.count;
        const std::int64_t* h = box.hist[c];
        const int a = RoundHalfEven((lo + m) * 0.5);
        // The bins run out before b can pass the box; hi - 1 bounds it anyway.
        const int b = std::min(RoundHalfEven((hi + m) * 0.5), hi - 1);
        std::int64_t k = 0;
        for (int j = lo; j < a; ++j)
            k += h[j];
        double partial = 0, bestJ = -1;
        int cut = -1;
        std::int64_t cutCount = 0;
        for (int g = a; g <= b; ++g) {
            k += h[g];
            if (k == n)
                break;
            partial += double(g * h[g]) / double(n);
            const double j = double(k) / double(n - k) * (m - partial) * (m - partial);
            if (j > bestJ) {
                bestJ = j;
                cut = g;
                cutCount = k;
            }
        }
        if (cut < 0 || cutCount == 0 || cutCount == n)
            return false;

        low = box;
        low.count = cutCount;
        low.hi[c] = cut + 1;
        FillChannelHistograms(low);
        high = box;
        high.count = n - cutCount;
        high.lo[c] = cut + 1;
        for (int ch = 0; ch < 3; ++ch)
            for (int j = 0; j < kBins; ++j)
                high.hist[ch][j] = box.hist[ch][j] - low.hist[ch][j];
        Tighten(low);
        Tighten(high);
        Statistics(low);
        Statistics(high);
        return true;
    }

    std::vector<std::uint64_t> fHist;
    std::vector<TBox> fBoxes;
    std::vector<std::uint8_t> fTable;
    std::int64_t fPixels = 0;
    int fMaxBoxes;
    int fCount = 0;
};

// ---------------------------------------------------------------- quantiser

namespace {

// The formats whose pixels the quantiser reads itself; any other is read
// through a true-colour copy.
bool ReadDirectly(TIEPixelFormat pf) { return pf == ie24RGB || pf == ie8p || pf == ie8g || pf == ie1g; }

std::unique_ptr<TIEBitmap> TrueColourCopy(TIEBitmap& Source)
{
    auto copy = std::make_unique<TIEBitmap>();
    copy->AssignImage(Source);
    if (copy->IsEmpty() != Source.IsEmpty())
        throw std::bad_alloc();
    if (copy->PixelFormat() != ie24RGB)
        copy->SetPixelFormat(ie24RGB);
    return copy;
}

// The values a source of at most 256 of them uses (bits, grey levels or
// palette indices), in order of first appearance, rows top to bottom.
struct TUsedValues {
    std::array<std::uint8_t, 256> order{};
    int count = 0;
    int highest = -1;
};

// ie1g, ie8g or ie8p.
TUsedValues ScanValues(const TIEBitmap& Source)
{
    TUsedValues used;
    std::array<bool, 256> seen{};
    auto note = [&](int v) {
        if (!seen[std::size_t(v)]) {
            seen[std::size_t(v)] = true;
            used.order[std::size_t(used.count++)] = std::uint8_t(v);
            used.highest = std::max(used.highest, v);
        }
    };
    const TIEPixelFormat pf = Source.PixelFormat();
    const int w = Source.Width(), h = Source.Height();
    const int all = pf == ie1g ? 2 : 256;
    for (int y = 0; y < h && used.count < all; ++y) {
        const std::uint8_t* p = Source.Scanline(y);
        if (pf == ie1g) {
            // Whole bytes of one value settle eight pixels at once.
            for (int x = 0; x < w && used.count < all;) {
                const std::uint8_t byte = p[x >> 3];
                if ((x & 7) == 0 && x + 8 <= w && (byte == 0 || byte == 0xFF)) {
                    note(byte ? 1 : 0);
                    x += 8;
                } else {
                    note(IEGetBit(p, x) ? 1 : 0);
                    ++x;
                }
            }
        } else {
            for (const std::uint8_t* end = p + w; p != end; ++p)
                if (!seen[*p])
                    note(*p);
        }
    }
    return used;
}

// The grey test and the level scan of an ie24RGB source in one pass: false
// at the first pixel whose channels differ.
bool ScanGreyLevels(const TIEBitmap& Source, TUsedValues& Used)
{
    std::array<bool, 256> seen{};
    const int w = Source.Width(), h = Source.Height();
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* p = Source.Scanline(y);
        const std::uint8_t* end = p + std::int64_t(w) * 3;
        for (; p != end; p += 3) {
            if (p[0] != p[1] || p[1] != p[2])
                return false;
            if (!seen[*p]) {
                seen[*p] = true;
                Used.order[std::size_t(Used.count++)] = *p;
                Used.highest = std::max<int>(Used.highest, *p);
            }
        }
    }
    return true;
}

} // namespace

TIEQuantizer::TIEQuantizer(TIEBitmap& SrcBitmap, TRGB* ColorMap, int NCol, bool AlwaysSubSample)
    : fSrcBmp(&SrcBitmap)
{
    // An index is one byte and the box split holds 256 boxes, so more colours
    // are cut to 256. Fewer than one leaves nothing to choose: ColorMap (which
    // may then have no room at all) is not touched and every index is 0 or a
    // lookup's "not found".
    fNCol = std::clamp(NCol, 0, 256);
    fFoundColors = fNCol;
    TIEBitmap* src = &SrcBitmap;
    if (!ReadDirectly(src->PixelFormat())) {
        fCopy = TrueColourCopy(*src);
        src = fCopy.get();
    }
    TUsedValues used;
    if (!AlwaysSubSample)
        fGrayScale = src->PixelFormat() == ie24RGB ? ScanGreyLevels(*src, used) : src->IsGrayScale(0);
    if (fNCol == 0)
        return;

    // Entries that the chosen answer leaves free are black, so the whole
    // palette the caller asked for is defined.
    auto blackFrom = [&](int first) { std::fill(ColorMap + first, ColorMap + fNCol, TRGB{0, 0, 0}); };
    const TIEPixelFormat pf = src->PixelFormat();

    // Exact answers come before the grey ramp: an image that already has at
    // most NCol colours keeps every one of them, and the map always holds
    // the colours its indices stand for.
    if (pf != ie24RGB || fGrayScale) {
        const int entries = std::min(fNCol, src->PaletteLength());
        // Answers that hold whatever the pixels are, without a scan: any
        // byte indexes a full palette, and the 256-level ramp is every level.
        const bool fullPalette = pf == ie8p && entries == 256;
        const bool fullRamp = pf != ie8p && fGrayScale && fNCol == 256;
        if (pf != ie24RGB && !fullPalette && !fullRamp)
            used = ScanValues(*src);
        auto colourOf = [&](int v) {
            switch (pf) {
            case ie8p: return src->Palette(v);
            case ie1g: return v ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
            default: return TRGB{std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)};
            }
        };
        // A palette image whose pixels use only entries the map has room for
        // keeps its palette in its own order.
        if (pf == ie8p && (fullPalette || used.highest < entries)) {
            fSQ = std::make_unique<TColorIndex>();
            for (int i = 0; i < entries; ++i) {
                ColorMap[i] = src->Palette(i);
                fSQ->Insert(ColorKey(ColorMap[i]), i);
            }
            blackFrom(entries);
            fFoundColors = entries;
            return;
        }
        // The even ramp, where it already holds every level in use.
        auto levelsOnRamp = [&] {
            return std::all_of(used.order.begin(), used.order.begin() + used.count, [&](std::uint8_t v) {
                const int level = colourOf(v).r;
                return RampLevel(level * fNCol / 256) == level;
            });
        };
        if (fullRamp || (fGrayScale && levelsOnRamp())) {
            FillRamp(ColorMap);
            return;
        }
        std::vector<TRGB> colours;
        for (int i = 0; i < used.count; ++i)
            colours.push_back(colourOf(used.order[std::size_t(i)]));
        if (KeepExactColors(colours, ColorMap)) {
            blackFrom(fFoundColors);
            return;
        }
        if (fGrayScale) {
            FillRamp(ColorMap);
            return;
        }
        // Too many colours for an exact answer: the methods read true colour.
        fCopy = TrueColourCopy(*src);
        src = fCopy.get();
    } else if (FindExactColors(*src, ColorMap)) {
        blackFrom(fFoundColors);
        return;
    }

    const int algorithm = IEGlobalSettings().ColorReductionAlgorithm;
    const bool boxSplit = algorithm == 1 || (algorithm != 0 && fNCol < 128);
    if (boxSplit) {
        fMethod = 1;
        fBoxes = std::make_unique<TBoxSplit>(*src, fNCol);
        blackFrom(fBoxes->Run(ColorMap));
        fBoxTable = fBoxes->Table();
    } else {
        fMethod = 0;
        const std::int64_t pixels = std::int64_t(src->Width()) * src->Height();
        fNet = std::make_unique<TNeuralNet>(*src, fNCol,
                                            IENetworkSamplingFactor(pixels, IEGlobalSettings().ColorReductionQuality));
        fNet->Learn();
        fNet->Unbias(ColorMap);
    }
}

TIEQuantizer::~TIEQuantizer() = default;

int TIEQuantizer::RampLevel(int i) const
{
    // With one colour the ramp has no step (255 / 0); its only grey is black.
    const double step = fNCol > 1 ? 255.0 / (fNCol - 1) : 0.0;
    return int(std::trunc(i * step + 0.5));
}

void TIEQuantizer::FillRamp(TRGB* ColorMap) const
{
    for (int i = 0; i < fNCol; ++i) {
        const auto v = std::uint8_t(RampLevel(i));
        ColorMap[i] = TRGB{v, v, v};
    }
}

// Colours, possibly repeated, in order of first appearance: kept as the
// exact list unless more than NCol of them are distinct.
bool TIEQuantizer::KeepExactColors(const std::vector<TRGB>& Colours, TRGB* ColorMap)
{
    auto index = std::make_unique<TColorIndex>();
    int found = 0;
    for (const TRGB& c : Colours) {
        const std::uint32_t key = ColorKey(c);
        if (index->Find(key) != TColorIndex::kNotFound)
            continue;
        if (found == fNCol)
            return false;
        index->Insert(key, found);
        ColorMap[found++] = c;
    }
    fFoundColors = found;
    fSQ = std::move(index);
    return true;
}

// Distinct colours of an ie24RGB source in order of first appearance, rows
// top to bottom; gives up at the first colour beyond NCol.
bool TIEQuantizer::FindExactColors(const TIEBitmap& Source, TRGB* ColorMap)
{
    auto index = std::make_unique<TColorIndex>();
    std::vector<TRGB> found;
    found.reserve(std::size_t(fNCol));
    const int w = Source.Width(), h = Source.Height();
    std::uint32_t last = UINT32_MAX;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* p = Source.Scanline(y);
        for (int x = 0; x < w; ++x, p += 3) {
            const std::uint32_t key = ColorKey(p[2], p[1], p[0]);
            if (key == last)
                continue;
            last = key;
            if (index->Find(key) != TColorIndex::kNotFound)
                continue;
            if (int(found.size()) == fNCol)
                return false;
            index->Insert(key, int(found.size()));
            found.push_back(TRGB{p[0], p[1], p[2]});
        }
    }
    std::copy(found.begin(), found.end(), ColorMap);
    fFoundColors = int(found.size());
    fSQ = std::move(index);
    return true;
}

// The box split is answered inline in RGBIndex.
int TIEQuantizer::IndexOf(int r, int g, int b) const
{
    if (fSQ)
        return fSQ->Find(ColorKey(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)));
    if (fGrayScale)
        return r * fNCol / 256;
    if (fNet)
        return fNet->CachedSearch(b, g, r);
    return 0;
}

int TIEQuantizer::SamplingFactor() const { return fNet ? fNet->SamplingFactor() : 0; }
