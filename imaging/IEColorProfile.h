// Colour management on LittleCMS 2: transforms from an embedded ICC profile
// (ICC.1:2010) to sRGB or to another profile, for the pixel layouts the
// readers deliver, and the two profiles the library makes itself (sRGB, and
// Adobe RGB (1998) for files whose EXIF interoperability index says "R03").
//
// Profiles come from files and are not trusted: a profile LittleCMS cannot
// read, or one whose colour space does not match the pixels, gives no
// transform (Valid() is false) and the caller keeps the pixels as they are.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// What a reader does with the EXIF interoperability index "R03" (Adobe RGB)
// when the file has no profile of its own.
enum TIEInteropIndexUse : std::uint8_t {
    ieiiIgnore,        // nothing
    ieiiApplyOnly,     // the Adobe RGB (1998) profile becomes the input profile
    ieiiApplyAndReset, // the same, and once the profile was applied to the
                       // pixels the index and its version are cleared
};

// The process-wide colour-management settings.
// FIXME: these belong with the other defaults in TIEGlobalSettings.
struct TIEColorManagementSettings {
    // Readers convert pixels through the file's profile (to sRGB) when the
    // file has one. Off, pixels stay as the file stores them and the
    // profile travels with the parameter record.
    bool EnableCMS = false;
    TIEInteropIndexUse InteropIndexUse = ieiiApplyOnly;
};
TIEColorManagementSettings& IEColorManagement();

// Pixel layouts of a transform's rows.
enum TIEColorLayout : std::uint8_t {
    ielGray8,         // one byte
    ielBGR8,          // blue, green, red (ie24RGB)
    ielRGB8,          // red, green, blue
    ielCMYK8,         // ink amounts, 0 = no ink
    ielCMYK8Inverted, // complements of ink amounts, 255 = no ink (ieCMYK)
};

// The colour space an ICC profile describes.
enum TIEProfileSpace : std::uint8_t { iepsUnreadable, iepsGray, iepsRGB, iepsCMYK, iepsOther };
TIEProfileSpace IEProfileSpace(std::span<const std::uint8_t> Icc);
// Whether pixels of Layout can go through a profile of Space.
bool IELayoutFits(TIEColorLayout Layout, TIEProfileSpace Space);

class TIEColorTransform {
public:
    // From pixels of InLayout described by Input to pixels of OutLayout
    // described by Output (empty: sRGB), perceptual intent.
    TIEColorTransform(std::span<const std::uint8_t> Input, TIEColorLayout InLayout,
                      std::span<const std::uint8_t> Output, TIEColorLayout OutLayout);
    ~TIEColorTransform();
    TIEColorTransform(const TIEColorTransform&) = delete;
    TIEColorTransform& operator=(const TIEColorTransform&) = delete;

    bool Valid() const { return fTransform != nullptr; }
    // Converts Pixels pixels from In to Out (rows that do not overlap).
    void Apply(const std::uint8_t* In, std::uint8_t* Out, int Pixels) const;

private:
    void* fTransform = nullptr;
};

// sRGB IEC 61966-2.1 as an ICC profile.
const std::vector<std::uint8_t>& IESRGBProfile();
// A profile with the primaries, white point and gamma (563/256) of Adobe RGB
// (1998).
const std::vector<std::uint8_t>& IEAdobeRGB1998Profile();
