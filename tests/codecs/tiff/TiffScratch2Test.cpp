/*
 * Decodes the TIFF named by the environment variable TF and prints what the read gave; nothing is
 * asserted, so an aborted read still passes.
 */
#include "TiffTestUtil.h"
using namespace tifftest;
TEST(TiffScratch2, One)
{
    const char* f = std::getenv("TF");
    if (!f) GTEST_SKIP();
    // Only the presence of NATIVE counts, so NATIVE=0 also sets the flag.
    auto r = ReadFile(f, [](TIOParams& p){ if (std::getenv("NATIVE")) p.NativePixelFormat = true; });
    std::printf("aborted=%d %dx%d pf=%d bps=%d spp=%d mask=%d pages=%d\n", r->aborted, r->bmp.Width(), r->bmp.Height(), int(r->bmp.PixelFormat()), r->params.BitsPerSample, r->params.SamplesPerPixel, bool(r->mask), r->pages);
    if (r->bmp.Width() > 0) {
        const uint8_t* row = r->bmp.Scanline(0);
        for (int i = 0; i < 16; ++i) std::printf("%02x ", row[i]);
        std::printf("\n");
    }
}
