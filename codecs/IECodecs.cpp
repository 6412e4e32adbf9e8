// The codecs of this build, one line each. Adding a format means adding its
// folder under codecs/, which publishes the format's descriptor, and its line
// here.

#include "io/IECodec.h"

#include "codecs/bmp/bmp.h"
#include "codecs/gif/gif.h"
#include "codecs/ico/ico.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/pcx/dcx.h"
#include "codecs/pcx/pcx.h"
#include "codecs/png/png.h"
#include "codecs/pnm/pnm.h"
#include "codecs/tga/tga.h"
#include "codecs/tiff/tiff.h"
#include "codecs/wbmp/wbmp.h"

namespace {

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
