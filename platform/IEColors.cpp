#include "platform/IEColors.h"

namespace {

constexpr TColor rgb(unsigned r, unsigned g, unsigned b) { return r | (g << 8) | (b << 16); }

// A light desktop scheme; the indexes are the system colour numbers.
constexpr TColor kSystemColors[] = {
    rgb(200, 200, 200), // 0 scroll bar
    rgb(0, 0, 0),       // 1 background
    rgb(153, 180, 209), // 2 active caption
    rgb(191, 205, 219), // 3 inactive caption
    rgb(240, 240, 240), // 4 menu
    rgb(255, 255, 255), // 5 window
    rgb(100, 100, 100), // 6 window frame
    rgb(0, 0, 0),       // 7 menu text
    rgb(0, 0, 0),       // 8 window text
    rgb(0, 0, 0),       // 9 caption text
    rgb(180, 180, 180), // 10 active border
    rgb(244, 247, 252), // 11 inactive border
    rgb(171, 171, 171), // 12 application workspace
    rgb(0, 120, 215),   // 13 highlight
    rgb(255, 255, 255), // 14 highlight text
    rgb(240, 240, 240), // 15 button face
    rgb(160, 160, 160), // 16 button shadow
    rgb(109, 109, 109), // 17 grey text
    rgb(0, 0, 0),       // 18 button text
    rgb(0, 0, 0),       // 19 inactive caption text
    rgb(255, 255, 255), // 20 button highlight
    rgb(105, 105, 105), // 21 3D dark shadow
    rgb(227, 227, 227), // 22 3D light
    rgb(0, 0, 0),       // 23 info text
    rgb(255, 255, 225), // 24 info background
};

} // namespace

TColor ColorToRGB(TColor color)
{
    if ((color & 0xFF000000u) == clSystemColor) {
        unsigned index = color & 0xFFu;
        if (index < sizeof kSystemColors / sizeof kSystemColors[0])
            return kSystemColors[index];
        return 0;
    }
    return color & 0x00FFFFFFu;
}
