// The one process-wide settings object. It holds the defaults that buffers,
// conversions and input/output read; nothing here is persisted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/IETypes.h"

class TIEGlobalSettings {
public:
    // Minimum image size in bytes for a buffer to be kept in a temporary file;
    // negative means "derive from the physical memory".
    std::int64_t DefMinFileSize = -1;
    std::string TempPath;
    bool AutoLocateOnDisk = true;
    bool AutoFragmentBitmap = true;

    // Grey level = (R * RedToGrayCoef + G * GreenToGrayCoef + B * BlueToGrayCoef) div 100.
    int RedToGrayCoef = 21;
    int GreenToGrayCoef = 71;
    int BlueToGrayCoef = 8;

    // Colour quantiser: -1 = automatic (box split below 128 colours, the
    // network otherwise), 0 = network, 1 = box split; quality -1 = automatic,
    // else 0..100 (the network's sampling).
    int ColorReductionAlgorithm = -1;
    int ColorReductionQuality = -1;
    // CMYK through a colour profile where one is available; the plain
    // formulas otherwise (there is no profile service here).
    bool UseCMYKProfile = true;

    // Saving: the record's bit depth follows the buffer's pixel format
    // (UpdateBitDepth) before every write.
    bool AutoSetBitDepth = false;
    // Saving formats that store transparency: the alpha channel is tidied
    // first (brought to the image size, fully transparent pixels blackened).
    bool AutoAlphaOptimizeOnSave = false;
    TResampleFilter DefaultResampleFilter = rfFastLinear;
    // Extra extensions ("*.ext;...") handled by a platform imaging component;
    // there is none here, so it stays empty.
    std::string WICFileTypes;

    // Readers refuse images of more pixels than this before allocating
    // anything: a few bytes of a compressed file can claim any size, and no
    // real image comes near a gigapixel.
    std::int64_t MaxImagePixels = std::int64_t(1) << 30;

    // The alpha value from which a pixel counts as opaque when a palette
    // image with transparency is written (one transparent entry).
    int DefaultAlphaThreshold = 225;

    int DefaultDPIX = 300;
    int DefaultDPIY = 300;
};

TIEGlobalSettings& IEGlobalSettings();

// The folder temporary files go to: the settings' TempPath when set, else
// the system's; always ending in "/".
std::string IETempFolder();
