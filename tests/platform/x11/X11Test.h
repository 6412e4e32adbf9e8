// What a test that needs its own X server starts it with. Without Xvfb (or
// openbox, when asked for) the test fails with a message saying so, unless
// DAPPLEMERE_SKIP_X11=1 is set: then it is skipped.
#pragma once

// Before Xlib: its macros (None, Bool) would rename names of GoogleTest.
#include <gtest/gtest.h>

#include "XvfbServer.h"

#include <cstdlib>
#include <string>

namespace x11test {

inline bool SkipX11()
{
    const char* skip = std::getenv("DAPPLEMERE_SKIP_X11");
    return skip && std::string(skip) == "1";
}

} // namespace x11test

// Starts Server for the calling test, or fails it (skips it with
// DAPPLEMERE_SKIP_X11=1). Use as: X11_START(server, options);
#define X11_START(server, options)                                                                                 \
    do {                                                                                                           \
        if (!(server).Start(options)) {                                                                            \
            if (x11test::SkipX11())                                                                                \
                GTEST_SKIP() << "no X server: " << (server).Error();                                              \
            FAIL() << "this test needs its own X server and could not start one: " << (server).Error()            \
                   << " (set DAPPLEMERE_SKIP_X11=1 to skip the tests that need X)";                                \
        }                                                                                                          \
    } while (false)
