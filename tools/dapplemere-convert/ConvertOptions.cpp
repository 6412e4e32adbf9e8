/*
 * Turns the argument list into a filled TConvertOptions, or into one line saying why it cannot. A
 * single walk over the arguments checks each value by itself and sets the file names aside. How
 * options, INPUT and OUTPUT fit together is checked only after that walk, since an option may
 * stand before or after the file name it depends on. The helpers report a bad value by an empty
 * optional or a reason text, and the parser stops at the first failure it meets.
 */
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
    // The empty test is needed because all_of is true for an empty range. The digit test refuses
    // "-5", which from_chars would accept for an int.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number too large for int, such as 99999999999, comes back as an error in ec and not as a
    // wrapped value. Leading zeros pass: "016" is 16.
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
    // Three outcomes, in this order: a save format with a writer is accepted, an extension known
    // to the registry is refused by its full name, and anything else is refused by the bare
    // extension.
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(IEExtToSaveFormat(Output));
    if (info && info->WriteFunction)
        return "";
    if (const TIEFileFormatInfo* known = IEFileFormatGetInfo2(ext))
        return known->FullName + " files (" + ext + ") cannot be written";
    return "no image format for extension " + ext;
}

// The images of an icon: "16,32x24,48:8,256:32" (square or W x H sides of
// 1 to 256, each with a depth or without).
std::optional<std::vector<TConvertOptions::TIconSize>> ParseIconSizes(std::string_view s)
{
    std::vector<TConvertOptions::TIconSize> sizes;
    // Each round takes one item off the front, and only an item with no comma after it ends the
    // list. "16,32x24,48:8" gives 16 x 16 and 32 x 24 with Bits 0, then 48 x 48 with Bits 8. An
    // empty list or a trailing comma, as in "16,", leaves an empty item, which ParseNumber
    // refuses.
    while (true) {
        const std::size_t comma = s.find(',');
        std::string_view item = s.substr(0, comma);
        TConvertOptions::TIconSize size;
        if (const std::size_t colon = item.find(':'); colon != std::string_view::npos) {
            const auto bits = ParseNumber(item.substr(colon + 1), 1, 32);
            if (!bits || (*bits != 1 && *bits != 4 && *bits != 8 && *bits != 24 && *bits != 32))
                return std::nullopt;
            size.Bits = *bits;
            // The depth has to come off before the sides are read, or its colon would make the
            // last number fail.
            item = item.substr(0, colon);
        }
        // Without an x the whole item is the width, and the height copies it. "32x" fails on its
        // empty height, and "32x24x8" fails because "24x8" is not all digits.
        const std::size_t x = item.find_first_of("xX");
        const auto w = ParseNumber(item.substr(0, x), 1, 256);
        const auto h = x == std::string_view::npos ? w : ParseNumber(item.substr(x + 1), 1, 256);
        if (!w || !h)
            return std::nullopt;
        size.Width = *w;
        size.Height = *h;
        sizes.push_back(size);
        // As many as an icon directory holds.
        if (sizes.size() > 65535)
            return std::nullopt;
        if (comma == std::string_view::npos)
            return sizes;
        s = s.substr(comma + 1);
    }
}

} // namespace

// The text is a string literal, so the caller must not free it. The ranges, depths and defaults it
// states are written out again in the parsing code, and both must change together.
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
           "  --icon-sizes LIST  the images of an .ico OUTPUT, INPUT resampled to\n"
           "                     each: sizes separated by commas, N for N x N or\n"
           "                     WxH, sides 1 to 256, each with :B for its own\n"
           "                     depth (32, 24, 8, 4 or 1), such as\n"
           "                     16,32,48:8,256:32 (default: the sizes of an icon\n"
           "                     INPUT, else one image of INPUT's size)\n"
           "  --icon-png         store every image of an .ico OUTPUT as PNG\n"
           "  --append           add INPUT as the last page of OUTPUT, a TIFF file\n"
           "                     (.tif or .tiff; made when it does not exist yet);\n"
           "                     its other pages stay as they are\n"
           "  --help             print this text and exit\n"
           "\n"
           "Transparency is kept at 32 bits, and in icons as an on-off mask at every\n"
           "depth; elsewhere at smaller depths the picture is flattened onto white,\n"
           "before --colors reduces it.\n"
           "\n"
           "Exit status: 0 done; 1 INPUT cannot be loaded ('cannot load INPUT: why',\n"
           "such as a missing file, not an image file, no reader for the format in\n"
           "this build, truncated or corrupt, or a --frame beyond the last frame);\n"
           "2 OUTPUT cannot be written ('cannot write OUTPUT: why'); 64 bad usage,\n"
           "an OUTPUT extension that names no format that can be written included.\n";
}

bool ParseConvertArgs(const std::vector<std::string>& Args, TConvertOptions& Options, std::string& Error)
{
    // Starts from the defaults, so nothing from an earlier use of the same object survives.
    Options = TConvertOptions{};
    // Searched before anything else is parsed, so it wins even after "--" or in the place of an
    // option's value. Input is then still empty, and the caller has to test Help first.
    if (std::find(Args.begin(), Args.end(), "--help") != Args.end()) {
        Options.Help = true;
        return true;
    }

    bool ditherGiven = false, optionsEnded = false;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < Args.size(); ++i) {
        const std::string& arg = Args[i];
        // A lone "-" and an empty argument count as file names too; the empty one is refused after
        // the loop.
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
        if (arg == "--icon-png") {
            Options.IconPng = true;
            continue;
        }
        if (arg == "--append") {
            Options.Append = true;
            continue;
        }

        // The options with a value take it as the next argument or after '='.
        std::string name = arg, value;
        // Kept apart from value so that "--frame=" counts as given but empty and is refused,
        // instead of taking the next argument.
        bool hasValue = false;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        // Tested before a value is fetched, so a misspelt last option is called unknown and not
        // short of a value. "--info=1" also ends here, because the plain switches match only as
        // whole arguments.
        if (name != "--frame" && name != "--colors" && name != "--dither" && name != "--bits" &&
            name != "--icon-sizes") {
            Error = "unknown option " + arg;
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= Args.size()) {
                Error = name + " needs a value";
                return false;
            }
            // Moves i past the value so that the loop does not take it for a file name. The value
            // may begin with a dash: "--frame --info" reads "--info" as the number and fails.
            value = Args[++i];
        }

        if (name == "--frame") {
            // Starting at 0 keeps -1 free to mean that no frame was given.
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
            // Dither already holds diffusion by default, so its value cannot show whether the
            // option was used.
            ditherGiven = true;
        } else if (name == "--icon-sizes") {
            const auto sizes = ParseIconSizes(value);
            if (!sizes) {
                Error = "--icon-sizes takes sizes such as 16,32x24,48:8 (sides 1 to 256; depths 32, 24, 8, 4 "
                        "or 1): " + value;
                return false;
            }
            // A parsed list has at least one size, so an empty IconSizes later means the option
            // was absent. A repeated option replaces the earlier list.
            Options.IconSizes = *sizes;
        } else {
            // Only --bits is left here. A further option with a value needs its name in the test
            // above and its own branch before this one.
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
    // From here on an empty Output means that none was given, so an explicit "" is refused rather
    // than turned into a mere check that INPUT loads.
    if (Options.Input.empty() || (files.size() == 2 && Options.Output.empty())) {
        Error = "empty file name";
        return false;
    }
    if (!Options.Output.empty()) {
        Error = OutputFormatError(Options.Output);
        if (!Error.empty())
            return false;
    }
    // Zero can only mean that --colors was absent, as its lowest accepted value is 2.
    if (ditherGiven && Options.Colors == 0) {
        Error = "--dither needs --colors";
        return false;
    }
    const bool icon = !Options.IconSizes.empty() || Options.IconPng;
    if (icon && (Options.Output.empty() || IEExtToSaveFormat(Options.Output) != ioICO)) {
        // With both icon options given, the message names --icon-sizes.
        Error = std::string(Options.IconSizes.empty() ? "--icon-png" : "--icon-sizes") + " needs an .ico OUTPUT";
        return false;
    }
    if (Options.Append && (Options.Output.empty() || IEExtToSaveFormat(Options.Output) != ioTIFF)) {
        Error = "--append needs a TIFF OUTPUT (.tif or .tiff)";
        return false;
    }
    // Without OUTPUT a reduction or a depth would be computed and thrown away.
    if (Options.Output.empty() && (Options.Colors != 0 || Options.Bits != 0)) {
        Error = std::string(Options.Colors != 0 ? "--colors" : "--bits") + " needs OUTPUT";
        return false;
    }
    return true;
}
