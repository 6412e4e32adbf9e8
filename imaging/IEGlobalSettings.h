// The one process-wide settings object. It holds the defaults that buffers,
// conversions and input/output read; nothing here is persisted.
#pragma once

#include <cstdint>
#include <string>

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

    int DefaultDPIX = 300;
    int DefaultDPIY = 300;
};

TIEGlobalSettings& IEGlobalSettings();
