// The command line of dapplemere-convert, parsed apart from the work so that
// every way of getting it wrong ends in one place with one exit status.
#pragma once

#include <string>
#include <vector>

#include "base/IETypes.h"

// Exit statuses; 64 is the usage error of sysexits.h.
inline constexpr int ExitOk = 0;
inline constexpr int ExitCannotLoad = 1;
inline constexpr int ExitCannotWrite = 2;
inline constexpr int ExitUsage = 64;

struct TConvertOptions {
    bool Help = false;
    bool Info = false;
    int Frame = -1;  // -1: not given
    int Colors = 0;  // 0: no colour reduction
    // Error diffusion unless told otherwise: it is what keeps gradients
    // looking smooth when the palette gets small.
    TIEDitherMethod Dither = ieDithering;
    int Bits = 0;    // 0: write the depth the load gave
    // The images of an .ico OUTPUT: each side 1 to 256, and a depth (0: the
    // depth written for --bits, else the load's).
    struct TIconSize {
        int Width = 0, Height = 0, Bits = 0;
        bool operator==(const TIconSize&) const = default;
    };
    std::vector<TIconSize> IconSizes;
    bool IconPng = false; // every image of the icon as a PNG stream
    bool Append = false;  // OUTPUT, a TIFF, gains INPUT as its last page
    std::string Input;
    std::string Output;
};

// Parses the arguments after the program name. On failure answers false and
// puts a one-line reason in Error; Options is then unspecified. --help
// anywhere wins over everything else.
bool ParseConvertArgs(const std::vector<std::string>& Args, TConvertOptions& Options, std::string& Error);

// The usage text, ending with a newline.
const char* ConvertUsage();
