#include "platform/IEScreenCapture.h"

#include "platform/x11/IEX11ScreenCapture.h"

#include <atomic>
#include <cmath>

namespace {

std::atomic<IIEScreenCapture*> g_current{nullptr};

} // namespace

IIEScreenCapture& IEScreenCapture()
{
    if (IIEScreenCapture* current = g_current.load())
        return *current;
    return IEX11ScreenCapture();
}

TScopedIEScreenCapture::TScopedIEScreenCapture(IIEScreenCapture& Capture)
    : fPrevious(g_current.exchange(&Capture))
{
}

TScopedIEScreenCapture::~TScopedIEScreenCapture()
{
    g_current.store(fPrevious);
}

int IEScreenDpi(int Pixels, int Millimetres)
{
    if (Pixels <= 0 || Millimetres <= 0)
        return 96;
    const double dpi = std::round(Pixels * 25.4 / Millimetres);
    // Servers without a real monitor behind them report sizes such as 1 mm
    // or several metres; a resolution outside this range is one of those.
    if (dpi < 24 || dpi > 1200)
        return 96;
    return int(dpi);
}
