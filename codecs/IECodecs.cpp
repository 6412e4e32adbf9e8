// The codecs of this build, one line each. Adding a format means adding its
// folder under codecs/, which publishes the format's descriptor, and its line
// here.
//
// The formats whose codecs have not been written yet keep their descriptor
// here meanwhile: the traits the dispatch gives them (stream header, mask to
// alpha, 24-bit input, background) without any hook, so their loads and
// saves run the common skeletons and fail as a file without reader or writer
// would.

#include "io/IECodec.h"

#include "codecs/bmp/bmp.h"
#include "codecs/gif/gif.h"
#include "imaging/TIOParams.h"

namespace {

TColor TRGBToColor(TRGB c) { return TColor(c.r) | TColor(c.g) << 8 | TColor(c.b) << 16; }

TRGB ColorToTRGB(TColor c)
{
    const TColor v = ColorToRGB(c);
    return CreateRGB(std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16));
}

// FIXME: the codecs below have no reader or writer yet. When they come, the
// TIFF reader sets the abort flag when it leaves TIFF_Compression at
// ioTIFF_UNKNOWN: the dispatch judges a load by the abort flag alone.

constexpr TIEStreamHeader TiffStreamHeader{"TIFF", iestmFail, true};
const TIECodec TiffCodec = {
    .FileType = ioTIFF,
    .Name = "TIFF",
    .maskToAlpha = true,
    .buffered = true,
    .streamHeader = &TiffStreamHeader,
};

constexpr TIEStreamHeader JpegStreamHeader{"JFIF", iestmReadWithoutHeader, true};
const TIECodec JpegCodec = {
    .FileType = ioJPEG,
    .Name = "JPEG",
    .needs24BitInput = true,
    .streamHeader = &JpegStreamHeader,
};

constexpr TIEStreamHeader PcxStreamHeader{"PCX2", iestmShortHeader, false};
const TIECodec PcxCodec = {
    .FileType = ioPCX,
    .Name = "PCX",
    .needs24BitInput = true,
    .streamHeader = &PcxStreamHeader,
};

const TIECodec IcoCodec = {
    .FileType = ioICO,
    .Name = "ICO",
    .needs24BitInput = true,
    .maskToAlpha = true,
};

const TIECodec CurCodec = {
    .FileType = ioCUR,
    .Name = "CUR",
    .maskToAlpha = true,
};

const TIECodec PngCodec = {
    .FileType = ioPNG,
    .Name = "PNG",
    .storesTransparency = [](const TIOParams&) { return true; },
    .takeBackground = [](TIOParams& p, TColor Background) { p.PNG_Background = ColorToTRGB(Background); },
    .giveBackground =
        [](const TIOParams& p, TColor& Background) {
            Background = TRGBToColor(p.PNG_Background);
            return true;
        },
};

const TIECodec TgaCodec = {
    .FileType = ioTGA,
    .Name = "TGA",
    .needs24BitInput = true,
    .maskToAlpha = true,
};

const TIECodec PxmCodec = {
    .FileType = ioPXM,
    .Name = "PNM",
    .needs24BitInput = true,
    .keeps48BitInFiles = true,
};

const TIECodec WbmpCodec = {
    .FileType = ioWBMP,
    .Name = "WBMP",
    .needs24BitInput = true,
};

const TIECodec DcxCodec = {
    .FileType = ioDCX,
    .Name = "DCX",
};

const TIECodec* const Codecs[] = {
    &TiffCodec, &GifCodec, &JpegCodec, &PcxCodec, &BmpCodec, &IcoCodec,
    &CurCodec,  &PngCodec, &TgaCodec,  &PxmCodec, &WbmpCodec, &DcxCodec,
};

} // namespace

std::span<const TIECodec* const> IEBuiltInCodecs() { return Codecs; }

const TIECodec* IEBuiltInCodec(TIOFileType FileType)
{
    for (const TIECodec* c : Codecs)
        if (c->FileType == FileType)
            return c;
    return nullptr;
}
