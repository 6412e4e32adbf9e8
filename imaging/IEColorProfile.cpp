/*
 * Turns ICC profile bytes into LittleCMS transforms and builds two profiles of its own. Bytes are
 * opened into an owning handle, the profile's colour space is compared with the pixel layout, and
 * only a fitting pair becomes a transform for Apply to run. The built-in profiles are made on
 * first use, saved to bytes and kept until the process ends.
 */
#include "imaging/IEColorProfile.h"

#include <lcms2.h>

#include <memory>

namespace {

struct TProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(static_cast<cmsHPROFILE>(p)); }
};
using TProfile = std::unique_ptr<void, TProfileCloser>;

TProfile Open(std::span<const std::uint8_t> Icc)
{
    // LittleCMS takes a 32-bit length, so a larger span would be cut by the cast below and read as
    // a shorter profile.
    if (Icc.empty() || Icc.size() > 0xFFFFFFFFu)
        return nullptr;
    return TProfile(cmsOpenProfileFromMem(Icc.data(), cmsUInt32Number(Icc.size())));
}

TIEProfileSpace SpaceOf(cmsHPROFILE p)
{
    switch (cmsGetColorSpace(p)) {
    case cmsSigGrayData: return iepsGray;
    case cmsSigRgbData: return iepsRGB;
    case cmsSigCmykData: return iepsCMYK;
    default: return iepsOther;
    }
}

cmsUInt32Number LcmsType(TIEColorLayout Layout)
{
    switch (Layout) {
    case ielGray8: return TYPE_GRAY_8;
    case ielBGR8: return TYPE_BGR_8;
    case ielRGB8: return TYPE_RGB_8;
    case ielCMYK8: return TYPE_CMYK_8;
    // The reversed type makes LittleCMS take 255 as no ink, so rows need no inverting beforehand.
    case ielCMYK8Inverted: return TYPE_CMYK_8_REV;
    }
    // Reached only by a value outside the enum, which IELayoutFits has already refused in the
    // constructor.
    return TYPE_BGR_8;
}

std::vector<std::uint8_t> Save(cmsHPROFILE p)
{
    std::vector<std::uint8_t> out;
    cmsUInt32Number size = 0;
    // The first call, with a null buffer, only asks for the size; the second fills the buffer.
    // Failure in either gives an empty vector.
    if (!p || !cmsSaveProfileToMem(p, nullptr, &size) || size == 0)
        return out;
    out.resize(size);
    if (!cmsSaveProfileToMem(p, out.data(), &size))
        out.clear();
    return out;
}

} // namespace

TIEColorManagementSettings& IEColorManagement()
{
    static TIEColorManagementSettings settings;
    return settings;
}

TIEProfileSpace IEProfileSpace(std::span<const std::uint8_t> Icc)
{
    TProfile p = Open(Icc);
    return p ? SpaceOf(p.get()) : iepsUnreadable;
}

bool IELayoutFits(TIEColorLayout Layout, TIEProfileSpace Space)
{
    switch (Layout) {
    case ielGray8: return Space == iepsGray;
    case ielBGR8: case ielRGB8: return Space == iepsRGB;
    case ielCMYK8: case ielCMYK8Inverted: return Space == iepsCMYK;
    }
    return false;
}

TIEColorTransform::TIEColorTransform(std::span<const std::uint8_t> Input, TIEColorLayout InLayout,
                                     std::span<const std::uint8_t> Output, TIEColorLayout OutLayout)
{
    TProfile in = Open(Input);
    // Only an empty Output stands for sRGB; an empty Input opens as null and leaves the transform
    // invalid.
    TProfile out = Output.empty() ? TProfile(cmsCreate_sRGBProfile()) : Open(Output);
    if (!in || !out || !IELayoutFits(InLayout, SpaceOf(in.get())) || !IELayoutFits(OutLayout, SpaceOf(out.get())))
        return;
    // This can also return null, which Valid reports. The transform does not need the profiles
    // afterwards, so both handles close when the constructor ends.
    fTransform = cmsCreateTransform(in.get(), LcmsType(InLayout), out.get(), LcmsType(OutLayout),
                                    INTENT_PERCEPTUAL, 0);
}

TIEColorTransform::~TIEColorTransform()
{
    if (fTransform)
        cmsDeleteTransform(static_cast<cmsHTRANSFORM>(fTransform));
}

void TIEColorTransform::Apply(const std::uint8_t* In, std::uint8_t* Out, int Pixels) const
{
    // Without a transform Out is left untouched, not filled from In. The test on Pixels also keeps
    // a negative count from becoming a huge unsigned one.
    if (fTransform && Pixels > 0)
        cmsDoTransform(static_cast<cmsHTRANSFORM>(fTransform), In, Out, cmsUInt32Number(Pixels));
}

const std::vector<std::uint8_t>& IESRGBProfile()
{
    static const std::vector<std::uint8_t> bytes = [] {
        TProfile p(cmsCreate_sRGBProfile());
        return Save(p.get());
    }();
    return bytes;
}

const std::vector<std::uint8_t>& IEAdobeRGB1998Profile()
{
    // Runs once; a failure is kept as an empty vector and not tried again.
    static const std::vector<std::uint8_t> bytes = [] {
        // Adobe RGB (1998) Color Image Encoding, version 2005-05, section 4.
        const cmsCIExyY white = {0.3127, 0.3290, 1.0};
        const cmsCIExyYTRIPLE primaries = {{0.6400, 0.3300, 1.0}, {0.2100, 0.7100, 1.0}, {0.1500, 0.0600, 1.0}};
        cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
        if (!gamma)
            return std::vector<std::uint8_t>{};
        // One curve of gamma 2.19921875 serves all three channels. The profile keeps its own
        // copies, so the curve is freed once, before p is tested, which covers the failure path
        // too.
        cmsToneCurve* curves[3] = {gamma, gamma, gamma};
        TProfile p(cmsCreateRGBProfile(&white, &primaries, curves));
        cmsFreeToneCurve(gamma);
        if (!p)
            return std::vector<std::uint8_t>{};
        if (cmsMLU* desc = cmsMLUalloc(nullptr, 1)) {
            cmsMLUsetASCII(desc, "en", "US", "Adobe RGB (1998) compatible");
            cmsWriteTag(p.get(), cmsSigProfileDescriptionTag, desc);
            cmsMLUfree(desc);
        }
        return Save(p.get());
    }();
    return bytes;
}
