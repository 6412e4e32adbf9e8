#include "tools/dapplemere-convert/ConvertOptions.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "io/IEFileFormats.h"
#include "io/TImageIO.h"

namespace {

// A plain decimal number, digits only (no sign, no blanks), within [Lo, Hi].
std::optional<int> ParseNumber(std::string_view s, int Lo, int Hi)
{
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < Lo || v > Hi)
        return std::nullopt;
    return v;
}

// Why OUTPUT's name gives no format that can be written, or "" when it does.
// Whether this build has that format's writer is found out when saving.
std::string OutputFormatError(const std::string& Output)
{
    const std::string ext = IEExtractFileExtLower(Output);
    if (ext.size() < 2)
        return "no image format for OUTPUT without an extension: " + Output;
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(IEExtToSaveFormat(Output));
    if (info && info->WriteFunction)
        return "";
    if (const TIEFileFormatInfo* known = IEFileFormatGetInfo2(ext))
        return known->FullName + " files (" + ext + ") cannot be written";
    return "no image format for extension " + ext;
}

} // namespace

const char* ConvertUsage()
{
    return "Usage: dapplemere-convert [OPTIONS] INPUT [OUTPUT]\n"
           "Loads INPUT (format by its name, else by its content) and writes it to\n"
           "OUTPUT in the format of OUTPUT's extension. With INPUT alone it only\n"
           "checks that INPUT loads.\n"
           "\n"
           "  --info             print INPUT's header (size, depth, resolution, frames,\n"
           "                     file type), one 'key: value' line each\n"
           "  --frame N          use image N of a multi-image file (0 is the first)\n"
           "  --colors N         reduce to at most N colours, 2 to 1024; an image with\n"
           "                     at most N colours keeps them exactly\n"
           "  --dither METHOD    how --colors reduces: diffusion (the default),\n"
           "                     ordered or threshold\n"
           "  --bits B           write B bits per pixel: 32, 24, 8, 4 or 1\n"
           "                     (default: the depth INPUT was read with)\n"
           "  --help             print this text and exit\n"
           "\n"
           "Transparency is kept at 32 bits; at smaller depths the picture is\n"
           "flattened onto white, before --colors reduces it.\n"
           "\n"
           "Exit status: 0 done; 1 INPUT cannot be loaded ('cannot load INPUT: why',\n"
           "such as a missing file, not an image file, no reader for the format in\n"
           "this build, truncated or corrupt, or a --frame beyond the last frame);\n"
           "2 OUTPUT cannot be written ('cannot write OUTPUT: why'); 64 bad usage,\n"
           "an OUTPUT extension that names no format that can be written included.\n";
}

bool ParseConvertArgs(const std::vector<std::string>& Args, TConvertOptions& Options, std::string& Error)
{
    Options = TConvertOptions{};
    if (std::find(Args.begin(), Args.end(), "--help") != Args.end()) {
        Options.Help = true;
        return true;
    }

    bool ditherGiven = false, optionsEnded = false;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < Args.size(); ++i) {
        const std::string& arg = Args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--info") {
            Options.Info = true;
            continue;
        }

        // The options with a value take it as the next argument or after '='.
        std::string name = arg, value;
        bool hasValue = false;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        if (name != "--frame" && name != "--colors" && name != "--dither" && name != "--bits") {
            Error = "unknown option " + arg;
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= Args.size()) {
                Error = name + " needs a value";
                return false;
            }
            value = Args[++i];
        }

        if (name == "--frame") {
            const auto n = ParseNumber(value, 0, 0x7FFFFFFF);
            if (!n) {
                Error = "--frame takes an image number from 0: " + value;
                return false;
            }
            Options.Frame = *n;
        } else if (name == "--colors") {
            const auto n = ParseNumber(value, 2, 1024);
            if (!n) {
                Error = "--colors takes a number from 2 to 1024: " + value;
                return false;
            }
            Options.Colors = *n;
        } else if (name == "--dither") {
            if (value == "diffusion")
                Options.Dither = ieDithering;
            else if (value == "ordered")
                Options.Dither = ieOrdered;
            else if (value == "threshold")
                Options.Dither = ieThreshold;
            else {
                Error = "--dither takes diffusion, ordered or threshold: " + value;
                return false;
            }
            ditherGiven = true;
        } else {
            const auto n = ParseNumber(value, 1, 32);
            if (!n || (*n != 32 && *n != 24 && *n != 8 && *n != 4 && *n != 1)) {
                Error = "--bits takes 32, 24, 8, 4 or 1: " + value;
                return false;
            }
            Options.Bits = *n;
        }
    }

    if (files.empty()) {
        Error = "no INPUT given";
        return false;
    }
    if (files.size() > 2) {
        Error = "too many arguments: " + files[2];
        return false;
    }
    Options.Input = files[0];
    if (files.size() == 2)
        Options.Output = files[1];
    if (Options.Input.empty() || (files.size() == 2 && Options.Output.empty())) {
        Error = "empty file name";
        return false;
    }
    if (!Options.Output.empty()) {
        Error = OutputFormatError(Options.Output);
        if (!Error.empty())
            return false;
    }
    if (ditherGiven && Options.Colors == 0) {
        Error = "--dither needs --colors";
        return false;
    }
    // Without OUTPUT a reduction or a depth would be computed and thrown away.
    if (Options.Output.empty() && (Options.Colors != 0 || Options.Bits != 0)) {
        Error = std::string(Options.Colors != 0 ? "--colors" : "--bits") + " needs OUTPUT";
        return false;
    }
    return true;
}
