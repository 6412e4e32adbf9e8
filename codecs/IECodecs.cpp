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
#include "codecs/ico/ico.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/pcx/dcx.h"
#include "codecs/pcx/pcx.h"
#include "codecs/png/png.h"
#include "codecs/pnm/pnm.h"
#include "codecs/tga/tga.h"
#include "codecs/wbmp/wbmp.h"
#include "imaging/TIOParams.h"

namespace {

// FIXME: the codec below has no reader or writer yet. When it comes, the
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
