// dapplemere-convert: loads one image file, optionally reports its header,
// reduces its colours or changes its depth, and writes it in the format of
// the output name's extension.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "imaging/TIEBitmap.h"
#include "imaging/TImageProc.h"
#include "io/IEDetect.h"
#include "io/IEFileFormats.h"
#include "io/TImageIO.h"
#include "tools/dapplemere-convert/ConvertOptions.h"

namespace {

int CannotLoad(const std::string& Input)
{
    std::fprintf(stderr, "cannot load %s\n", Input.c_str());
    return ExitCannotLoad;
}

int CannotWrite(const std::string& Output, const std::string& Why)
{
    if (Why.empty())
        std::fprintf(stderr, "cannot write %s\n", Output.c_str());
    else
        std::fprintf(stderr, "cannot write %s: %s\n", Output.c_str(), Why.c_str());
    return ExitCannotWrite;
}

int PrintInfo(const TConvertOptions& o)
{
    TImageIO io;
    if (o.Frame >= 0)
        io.Params().SetImageIndex(o.Frame);
    bool ok = false;
    try {
        ok = io.ParamsFromFile(o.Input, false);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok)
        return CannotLoad(o.Input);
    const TIOParams& p = io.Params();
    std::printf("width: %d\n", p.Width());
    std::printf("height: %d\n", p.Height());
    std::printf("bits-per-sample: %d\n", p.BitsPerSample);
    std::printf("samples-per-pixel: %d\n", p.SamplesPerPixel);
    std::printf("dpi: %d x %d\n", p.DpiX(), p.DpiY());
    std::printf("frames: %d\n", IEGetFileFramesCount(o.Input));
    std::printf("file-type: %s\n", FileTypeStr(p).c_str());
    std::fflush(stdout);
    return ExitOk;
}

// The input/output object writes a new file beside the output and puts it
// in place only when the save succeeded, so a failure leaves an existing
// file as it was.
int SaveOutput(TImageIO& io, const std::string& Output)
{
    std::string why;
    bool ok = false;
    try {
        ok = io.SaveToFile(Output, 0);
    } catch (const std::exception& e) {
        why = e.what();
    }
    return ok ? ExitOk : CannotWrite(Output, why);
}

int Convert(const TConvertOptions& o)
{
    TImageIO io;
    if (o.Frame >= 0)
        io.Params().SetImageIndex(o.Frame);
    bool loaded = false;
    try {
        loaded = io.LoadFromFile(o.Input, true);
    } catch (const std::exception&) {
        loaded = false;
    }
    TIEBitmap* bitmap = io.IEBitmap();
    if (!loaded || !bitmap || bitmap->Width() <= 0 || bitmap->Height() <= 0)
        return CannotLoad(o.Input);
    if (o.Output.empty())
        return ExitOk;

    try {
        if (o.Colors > 0)
            TImageProc(bitmap).ConvertTo(o.Colors, o.Dither);

        if (o.Bits > 0) {
            TIOParams& p = io.Params();
            p.BitsPerSample = o.Bits >= 8 ? 8 : o.Bits;
            p.SamplesPerPixel = o.Bits == 32 ? 4 : o.Bits == 24 ? 3 : 1;
            // Writers store 32 bits only for an image with an alpha channel
            // (BMP also only with transparency handling on), and store the
            // smaller depths without one: an opaque channel makes 32 bits
            // what was asked for, and below 32 the image is flattened.
            p.BMP_HandleTransparency = o.Bits == 32;
            if (o.Bits == 32)
                bitmap->AlphaChannel();
        }
    } catch (const std::exception& e) {
        return CannotWrite(o.Output, e.what());
    }
    return SaveOutput(io, o.Output);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    TConvertOptions options;
    std::string error;
    if (!ParseConvertArgs(args, options, error)) {
        std::fprintf(stderr, "dapplemere-convert: %s\n%s", error.c_str(), ConvertUsage());
        return ExitUsage;
    }
    if (options.Help) {
        std::fputs(ConvertUsage(), stdout);
        return ExitOk;
    }

    try {
        if (options.Info) {
            const int rc = PrintInfo(options);
            if (rc != ExitOk || options.Output.empty())
                return rc;
        }
        return Convert(options);
    } catch (const std::exception& e) {
        // Anything the steps above did not expect still ends with a message.
        std::fprintf(stderr, "dapplemere-convert: %s\n", e.what());
        return ExitCannotWrite;
    }
}
