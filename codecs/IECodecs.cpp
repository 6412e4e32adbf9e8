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
#include "codecs/ico/ico.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/pcx/dcx.h"
#include "codecs/pcx/pcx.h"
#include "codecs/png/png.h"
#include "codecs/pnm/pnm.h"
#include "codecs/tga/tga.h"
#include "codecs/tiff/tiff.h"
#include "codecs/wbmp/wbmp.h"
#include "imaging/TIOParams.h"

namespace {

TColor TRGBToColor(TRGB c) { return TColor(c.r) | TColor(c.g) << 8 | TColor(c.b) << 16; }

// FIXME: the codecs below have no reader or writer yet. When they come, the
// GIF reader sets the abort flag when the file has no frame: the dispatch
// judges a load by the abort flag alone.

const TIECodec GifCodec = {
    .FileType = ioGIF,
    .Name = "GIF",
    .giveBackground =
        [](const TIOParams& p, TColor& Background) {
            Background = TRGBToColor(p.GIF_FlagTranspColor ? p.GIF_TranspColor : p.GIF_Background);
            return true;
        },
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
