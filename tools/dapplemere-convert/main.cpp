// dapplemere-convert: loads one image file, optionally reports its header,
// reduces its colours or changes its depth, and writes it in the format of
// the output name's extension. Every failure is reported on one line that
// says which file and why.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imaging/TIEBitmap.h"
#include "imaging/TImageProc.h"
#include "io/IECodec.h"
#include "io/IEDetect.h"
#include "io/IEFileFormats.h"
#include "io/TImageIO.h"
#include "platform/IEColors.h"
#include "tools/dapplemere-convert/ConvertOptions.h"

namespace {

namespace fs = std::filesystem;

int CannotLoad(const std::string& Input, const std::string& Why)
{
    std::fprintf(stderr, "cannot load %s: %s\n", Input.c_str(), Why.c_str());
    return ExitCannotLoad;
}

int CannotWrite(const std::string& Output, const std::string& Why)
{
    std::fprintf(stderr, "cannot write %s: %s\n", Output.c_str(), Why.c_str());
    return ExitCannotWrite;
}

// The reason of a file error from the input/output object, whose messages
// read 'Cannot open file "NAME". REASON': the reason alone, the name being
// on the line already.
std::string FileErrorReason(const std::exception& e)
{
    const std::string what = e.what();
    const std::size_t quote = what.rfind("\". ");
    return quote == std::string::npos ? what : what.substr(quote + 3);
}

// Why a file cannot be read at all, or "" when it can be opened.
std::string UnreadableReason(const std::string& Path)
{
    std::error_code ec;
    const fs::file_status st = fs::status(Path, ec);
    if (ec || !fs::exists(st))
        return std::strerror(ENOENT);
    if (fs::is_directory(st))
        return std::strerror(EISDIR);
    if (!fs::is_regular_file(st))
        return "not a regular file";
    std::ifstream f(Path, std::ios::binary);
    if (!f)
        return std::strerror(errno ? errno : EACCES);
    return "";
}

// The format's name for messages: its codec's, else the registry's.
std::string FormatName(TIOFileType Type)
{
    if (const TIECodec* codec = IEBuiltInCodec(Type); codec && *codec->Name)
        return codec->Name;
    if (const TIEFileFormatInfo* info = IEFileFormatGetInfo(Type))
        return info->FullName;
    return "this format";
}

// Whether this build reads (or writes) the format: its codec's hook, or
// the hook of a format registered from outside the library.
bool CanRead(TIOFileType Type)
{
    if (const TIECodec* codec = IEBuiltInCodec(Type))
        return codec->Read != nullptr;
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(Type);
    return info && !info->InternalFormat && info->ReadFunction;
}

bool CanWrite(TIOFileType Type)
{
    if (const TIECodec* codec = IEBuiltInCodec(Type))
        return codec->Write != nullptr;
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(Type);
    return info && !info->InternalFormat && info->WriteFunction;
}

// Why INPUT did not load, judged once the load has failed. The content
// decides where it is known; a name alone tells only which reader is missing.
std::string LoadFailure(const std::string& Input)
{
    if (std::string why = UnreadableReason(Input); !why.empty())
        return why;
    const TIOFileType content = FindFileFormat(Input, 0);
    if (content != ioUnknown)
        return CanRead(content) ? "truncated or corrupt" : "no reader for " + FormatName(content) + " in this build";
    const TIOFileType byName = IEExtToFileFormat(Input);
    if (byName != ioUnknown && !CanRead(byName))
        return "no reader for " + FormatName(byName) + " in this build";
    return "not an image file";
}

// A frame beyond the last of a file whose frames can be counted.
std::string FrameFailure(const TConvertOptions& o)
{
    if (o.Frame < 0 || FindFileFormat(o.Input, 0) == ioUnknown)
        return "";
    const int frames = IEGetFileFramesCount(o.Input);
    if (frames < 1 || o.Frame < frames)
        return "";
    return o.Input + " has only " + std::to_string(frames) + (frames == 1 ? " frame" : " frames");
}

int PrintInfo(const TConvertOptions& o)
{
    if (std::string why = FrameFailure(o); !why.empty())
        return CannotLoad(o.Input, why);
    TImageIO io;
    if (o.Frame >= 0)
        io.Params().SetImageIndex(o.Frame);
    bool ok = false;
    try {
        ok = io.ParamsFromFile(o.Input, false);
    } catch (const std::exception& e) {
        return CannotLoad(o.Input, FileErrorReason(e));
    }
    if (!ok)
        return CannotLoad(o.Input, LoadFailure(o.Input));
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
// file as it was; a page added to a TIFF file is added to a copy of it the
// same way.
int SaveOutput(TImageIO& io, const std::string& Output, bool Append)
{
    const TIOFileType type = IEExtToSaveFormat(Output);
    bool ok = false;
    std::error_code ec;
    const bool adding = Append && fs::exists(Output, ec);
    try {
        if (adding) {
            // Past the last page: appended.
            io.Params().SetImageIndex(0x7FFFFFFF);
            ok = io.InsertToFileTIFF(Output);
        } else {
            ok = io.SaveToFile(Output, type);
        }
    } catch (const std::exception& e) {
        return CannotWrite(Output, FileErrorReason(e));
    }
    if (ok)
        return ExitOk;
    if (adding) {
        if (std::string why = UnreadableReason(Output); !why.empty())
            return CannotWrite(Output, why);
        return CannotWrite(Output, "not a little-endian TIFF file to add a page to");
    }
    if (!CanWrite(type))
        return CannotWrite(Output, "no writer for " + FormatName(type) + " in this build");
    return CannotWrite(Output, "the " + FormatName(type) + " writer failed");
}

// The images an .ico OUTPUT is made of: the sizes asked for, else those of
// an icon INPUT (else the icon writer makes one of the picture's size). A
// size without its own depth takes --bits when given.
void SetIconImages(const TConvertOptions& o, TIOParams& p)
{
    if (!o.IconSizes.empty()) {
        p.ICO_Sizes.Clear();
        p.ICO_BitCount.Clear();
        for (std::size_t i = 0; i < o.IconSizes.size(); ++i) {
            const auto& s = o.IconSizes[i];
            p.ICO_Sizes[int(i)] = TIOICOSize{s.Width, s.Height};
            p.ICO_BitCount[int(i)] = s.Bits;
        }
    } else if (o.Bits > 0) {
        for (int i = 0; i < p.ICO_BitCount.Count(); ++i)
            p.ICO_BitCount[i] = 0;
    }
    if (o.IconPng)
        p.ICO_Format = ieifPNG;
}

int Convert(const TConvertOptions& o)
{
    if (std::string why = FrameFailure(o); !why.empty())
        return CannotLoad(o.Input, why);
    TImageIO io;
    if (o.Frame >= 0)
        io.Params().SetImageIndex(o.Frame);
    bool loaded = false;
    try {
        loaded = io.LoadFromFile(o.Input, true);
    } catch (const std::exception& e) {
        return CannotLoad(o.Input, FileErrorReason(e));
    }
    TIEBitmap* bitmap = io.IEBitmap();
    if (!loaded || !bitmap || bitmap->Width() <= 0 || bitmap->Height() <= 0)
        return CannotLoad(o.Input, LoadFailure(o.Input));
    if (o.Output.empty())
        return ExitOk;

    try {
        TIOParams& p = io.Params();
        // The depth written keeps transparency at 32 bits (asked for, or
        // read and not changed), and an icon's mask keeps it at any depth;
        // otherwise the writers flatten the picture onto white.
        const bool keepsAlpha =
            o.Bits == 32 || (o.Bits == 0 && p.SamplesPerPixel == 4) || IEExtToSaveFormat(o.Output) == ioICO;
        if (o.Colors > 0) {
            TImageProc proc(bitmap);
            // A reduction is of the picture the file will show: flattened
            // first where the depth cannot keep the alpha, else with the
            // alpha kept through it.
            if (!keepsAlpha)
                proc.RemoveAlphaChannel(true, clWhite);
            proc.ConvertTo(o.Colors, o.Dither);
        }

        if (o.Bits > 0) {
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
        if (IEExtToSaveFormat(o.Output) == ioICO)
            SetIconImages(o, p);
    } catch (const std::exception& e) {
        return CannotWrite(o.Output, e.what());
    }
    return SaveOutput(io, o.Output, o.Append);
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
