// Pixel formats, pixel records and the small enumerations shared by the image
// buffer and everything that reads or writes pixels.
#pragma once

#include <cstdint>

#include "base/IESet.h"

enum TIEPixelFormat : std::uint8_t {
    ieNull = 0,
    ie1g = 1,
    ie8p = 2,
    ie8g = 3,
    ie16g = 4,
    ie24RGB = 5,
    ie32f = 6,
    ieCMYK = 7,
    ie48RGB = 8,
    ieCIELab = 9,
    ie32RGB = 10,
};
inline constexpr int IEPixelFormatCount = 11;
using TIEPixelFormats = TIESet<TIEPixelFormat, std::uint16_t>;

// Indexed by the format value; they keep per-format branches out of row math.
inline constexpr int IEBitsPerPixel[IEPixelFormatCount] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
inline constexpr int IEChannelsPerPixel[IEPixelFormatCount] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};

#pragma pack(push, 1)
struct TRGB {
    std::uint8_t b, g, r;
    constexpr bool operator==(const TRGB&) const = default;
};
struct TRGBA {
    std::uint8_t b, g, r, a;
    constexpr bool operator==(const TRGBA&) const = default;
};
struct TRGB48 {
    std::uint16_t r, g, b;
    constexpr bool operator==(const TRGB48&) const = default;
};
struct TCMYK {
    std::uint8_t c, m, y, k;
    constexpr bool operator==(const TCMYK&) const = default;
};
struct TCIELab {
    std::uint8_t l;
    std::int8_t a, b;
    constexpr bool operator==(const TCIELab&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TRGB) == 3);
static_assert(sizeof(TRGBA) == 4);
static_assert(sizeof(TRGB48) == 6);
static_assert(sizeof(TCMYK) == 4);
static_assert(sizeof(TCIELab) == 3);

constexpr TRGB CreateRGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return TRGB{b, g, r}; }

enum TIELocation : std::uint8_t { ieMemory = 0, ieFile = 1, ieTBitmap = 2 };
enum TIEAlphaLocation : std::uint8_t { iaAlphaChannel = 0, iaRGBA = 1 };
enum TIEMemoryAllocator : std::uint8_t { iemaVCL = 0, iemaSystem = 1, iemaAuto = 2 };
enum TIEBitmapOrigin : std::uint8_t { ieboBOTTOMLEFT = 0, ieboTOPLEFT = 1 };
enum TIEDitherMethod : std::uint8_t { ieOrdered = 0, ieThreshold = 1, ieDithering = 2 };
enum TIEDataAccessItem : std::uint8_t { iedRead = 0, iedWrite = 1 };
using TIEDataAccess = TIESet<TIEDataAccessItem, std::uint8_t>;
enum TIEHAlign : std::uint8_t { iehLeft = 0, iehCenter = 1, iehRight = 2 };
enum TIEVAlign : std::uint8_t { ievTop = 0, ievCenter = 1, ievBottom = 2 };
enum TResampleFilter : std::uint8_t { rfNone = 0, rfFastLinear = 1, rfBicubic = 2 };

// A rectangle in the platform's convention: Right and Bottom as given by the
// caller (inclusive or exclusive is stated by each operation that takes one).
struct TRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
};
