// The colour quantiser: chooses a palette of at most NCol colours for an image
// and maps any colour to an index in it. Cheap exact answers come first (a
// palette image that fits, an image with few colours, a grey image); otherwise
// one of two methods builds the palette: NeuQuant, Dekker's self-organising
// network (1994), or a greedy variance-driven split of a 5-bit-per-channel
// histogram.
//
// Everything is integer or plain double arithmetic without any source of
// randomness, so one image always gives the same palette and indices.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/IETypes.h"

class TIEBitmap;

// The network's sampling factor (one pixel in s is learnt) for an image of
// the given number of pixels and a ColorReductionQuality value (-1 = automatic).
int IENetworkSamplingFactor(std::int64_t pixels, int quality);

class TIEQuantizer {
public:
    // ColorMap must have room for NCol entries; the palette is written there
    // before the constructor returns (entries the answer leaves free are
    // black), and RGBIndex of any colour of the image is the position of a
    // map entry close to it: the colour itself when the image has at most
    // NCol colours. NCol above 256 is taken as 256; below 1 nothing is
    // chosen and ColorMap is not touched. SrcBitmap must outlive the
    // quantiser and stay unchanged until the last RGBIndex call.
    // AlwaysSubSample skips the grey test. Formats other than ie1g, ie8g, ie8p
    // and ie24RGB are read through a true-colour copy.
    TIEQuantizer(TIEBitmap& SrcBitmap, TRGB* ColorMap, int NCol, bool AlwaysSubSample = false);
    ~TIEQuantizer();
    TIEQuantizer(const TIEQuantizer&) = delete;
    TIEQuantizer& operator=(const TIEQuantizer&) = delete;

    bool GrayScale() const { return fGrayScale; }
    int FoundColors() const { return fFoundColors; }
    // The palette index for cl; -1 for a colour outside an exact list. Not
    // for calls from several threads at once: the network remembers its
    // answers.
    int RGBIndex(TRGB cl) const
    {
        // The box split's answer is one table lookup: inline, so that a
        // caller's loop over pixels does not pay for a call per pixel.
        if (fBoxTable)
            return fBoxTable[(cl.r >> 3) << 10 | (cl.g >> 3) << 5 | cl.b >> 3];
        return IndexOf(cl.r, cl.g, cl.b);
    }
    int GetRGBIndex(TRGB cl) const { return RGBIndex(cl); }

    // Which palette-building method ran: 0 network, 1 box split, -1 none (an
    // exact, grey or palette answer was found first).
    int Method() const { return fMethod; }
    // The network's sampling factor; 0 when the network did not run.
    int SamplingFactor() const;

private:
    class TNeuralNet;
    class TBoxSplit;
    // Distinct colours and their first positions, found by hashing.
    class TColorIndex;

    bool FindExactColors(const TIEBitmap& Source, TRGB* ColorMap);
    bool KeepExactColors(const std::vector<TRGB>& Colours, TRGB* ColorMap);
    // Entry i of the even grey ramp, and the whole ramp.
    int RampLevel(int i) const;
    void FillRamp(TRGB* ColorMap) const;
    // Every answer but the box split's. The colour comes as components: a
    // packed 3-byte record passed by value is assembled through memory.
    int IndexOf(int r, int g, int b) const;

    int fMethod = -1;
    // The true-colour pixels read in place of the source's, when needed;
    // declared before the methods' states, which refer to it.
    std::unique_ptr<TIEBitmap> fCopy;
    std::unique_ptr<TNeuralNet> fNet;
    std::unique_ptr<TBoxSplit> fBoxes;
    const std::uint8_t* fBoxTable = nullptr; // fBoxes' cell-to-box table
    bool fGrayScale = false;
    std::unique_ptr<TColorIndex> fSQ; // the exact colour list
    int fNCol = 0;
    int fFoundColors = 0;
    TIEBitmap* fSrcBmp = nullptr;
};
