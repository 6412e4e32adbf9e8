// The input/output object's side of a screen capture, with the platform's
// capture played by the test: what each source asks the platform for, what
// a capture leaves in the buffer and the record, and what a failed one
// leaves. The X11 capture itself is tested under tests/platform/x11.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "imaging/TIEBitmap.h"
#include "io/TIEIOView.h"
#include "io/TImageIO.h"
#include "platform/IEScreenCapture.h"
#include "platform/TBitmap.h"

namespace {

// Answers every capture with a Width x Height image of a known pattern, or
// with Failure; keeps the requests.
class TFakeCapture : public IIEScreenCapture
{
public:
    // The request is kept before anything can fail, so a failed capture can be examined too. With
    // Failure set it returns before Target.Allocate, leaving the target untouched.
    TIEScreenCaptureResult Capture(const TIEScreenCaptureRequest& Request, IIEScreenCaptureTarget& Target) override
    {
        Requests.push_back(Request);
        TIEScreenCaptureResult r;
        if (Failure) {
            r.Code = *Failure;
            return r;
        }
        if (!Target.Allocate(Width, Height)) {
            r.Code = iescNoMemory;
            return r;
        }
        for (int y = 0; y < Height; ++y) {
            std::uint8_t* row = Target.Row(y);
            for (int x = 0; x < Width; ++x) {
                // Three bytes a pixel: the column, the row, then a constant. Pixel 6 of row 4 is
                // 6, 4, 99, so a shifted or flipped image shows in the checks.
                row[x * 3] = std::uint8_t(x);
                row[x * 3 + 1] = std::uint8_t(y);
                row[x * 3 + 2] = 99;
            }
        }
        r.Code = iescCaptured;
        // The two resolutions differ, so that exchanging them would be noticed.
        r.DpiX = 144;
        r.DpiY = 72;
        r.Width = Width;
        r.Height = Height;
        return r;
    }

    // Unequal on purpose of the checks: a swapped width and height would not pass.
    int Width = 7, Height = 5;
    // Empty means the capture succeeds.
    std::optional<TIEScreenCaptureStatus> Failure;
    // Grows with every capture, so tests that loop over cases clear it before each one.
    std::vector<TIEScreenCaptureRequest> Requests;
};

// Lends its own bitmap to the input/output object and logs what it is told. Updates are counted,
// while starts and finishes are kept as lists, so a repeated or missing call shows as well as a
// wrong code.
class TRecordingView : public TIEIOView
{
public:
    TIEBitmap Bitmap;
    int Updates = 0;
    std::vector<int> Started, Finished;

    TIEBitmap* IOBitmap() override { return &Bitmap; }
    void IOUpdate() override { ++Updates; }
    TColor IOBackground() override { return 0; }
    void IOSetBackground(TColor) override {}
    void IOWorkStarted(TIETask t) override { Started.push_back(t); }
    void IOWorkFinished(int code) override { Finished.push_back(code); }
};

class TImageIOCapture : public ::testing::Test
{
protected:
    TFakeCapture fake;
    // Declared after fake, so it is built after it and destroyed before it; the capture it was
    // given stays alive as long as it does.
    TScopedIEScreenCapture use{fake};
};

TEST_F(TImageIOCapture, EachSourceAsksForItsArea)
{
    struct {
        TIECSSource Source;
        TIEScreenArea Area;
        bool Foreground;
    } const cases[] = {
        {iecsScreen, iesaScreen, false},
        {iecsPrimary, iesaPrimaryMonitor, false},
        {iecsForegroundWindow, iesaWindow, true},
        {iecsForegroundWindowClient, iesaWindowClient, true},
        {iecsForegroundWindow2, iesaWindowTop, true},
        {iecsSpecifiedWindow, iesaWindow, false},
        {iecsSpecifiedWindowClient, iesaWindowClient, false},
        {iecsSpecifiedWindow2, iesaWindowTop, false},
        {iecsSpecifiedMonitor, iesaMonitor, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.Source));
        TImageIO io;
        fake.Requests.clear();
        // The -1 asks for no pointer. The window value is passed for every source, and the checks
        // below expect it in the request even where the source is a screen or monitor.
        ASSERT_TRUE(io.CaptureFromScreen(c.Source, -1, 0x1234567));
        ASSERT_EQ(fake.Requests.size(), 1u);
        const TIEScreenCaptureRequest& r = fake.Requests[0];
        EXPECT_EQ(r.Area, c.Area);
        // Foreground is compared only for areas from iesaWindow on, so this check depends on the
        // order of the enumerators.
        if (c.Area >= iesaWindow) {
            EXPECT_EQ(r.Foreground, c.Foreground);
        }
        EXPECT_EQ(r.Window, 0x1234567u);
        EXPECT_FALSE(r.DrawCursor);
    }
}

TEST_F(TImageIOCapture, EveryCursorButMinusOneDrawsThePointer)
{
    // Covers both neighbours of -1 and the limits of a signed 16-bit number, so a test for
    // "negative" in place of "equal to -1" would fail.
    for (const int cursor : {-1, 0, -2, 1, 32767, -32768}) {
        SCOPED_TRACE(cursor);
        TImageIO io;
        fake.Requests.clear();
        ASSERT_TRUE(io.CaptureFromScreen(iecsScreen, cursor, 0));
        EXPECT_EQ(fake.Requests.at(0).DrawCursor, cursor != -1);
    }
}

TEST_F(TImageIOCapture, ACaptureIsA24BitImageWithTheScreensResolution)
{
    TImageIO io;
    TIEBitmap& b = *io.IEBitmap();
    // What the buffer and the record held before: an image with alpha, a name.
    b.Allocate(3, 3, ie32RGB);
    b.AlphaChannel()->Fill(10);
    TIOParams& p = io.Params();
    p.Filename = "earlier.png";
    p.FileType = ioPNG;
    // Read before the capture, to be compared with the record after it.
    const int bps = p.BitsPerSample, spp = p.SamplesPerPixel, width = p.Width();

    ASSERT_TRUE(io.CaptureFromScreen());
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(b.Width(), 7);
    EXPECT_EQ(b.Height(), 5);
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_FALSE(b.HasAlphaChannel());
    EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{0, 0, 99}));
    // The last pixel of the last row in a 7 x 5 image, so the whole area has to have been copied.
    EXPECT_EQ(b.Pixels_ie24RGB(6, 4), (TRGB{6, 4, 99}));
    EXPECT_EQ(p.DpiX(), 144);
    EXPECT_EQ(p.DpiY(), 72);
    // Nothing else of the record changes.
    EXPECT_EQ(p.BitsPerSample, bps);
    EXPECT_EQ(p.SamplesPerPixel, spp);
    EXPECT_EQ(p.BitsPerSample * p.SamplesPerPixel, 24) << "a new object's record";
    EXPECT_EQ(p.Width(), width);
    EXPECT_EQ(p.Filename, "earlier.png");
    EXPECT_EQ(p.FileType, ioPNG);
}

TEST_F(TImageIOCapture, AFailedCaptureLeavesBufferAndRecord)
{
    for (const TIEScreenCaptureStatus failure :
         {iescNoDisplay, iescNoWindow, iescNoMonitor, iescOffScreen, iescFailed, iescUnsupported}) {
        SCOPED_TRACE(int(failure));
        // The fake serves all rounds of the loop, so each round overwrites the failure of the one
        // before.
        fake.Failure = failure;
        TImageIO io;
        TIEBitmap& b = *io.IEBitmap();
        // Size, format, fill and the resolution of 123 all differ from what the fake delivers, so
        // any part of a capture that got through would be seen.
        b.Allocate(2, 2, ie8g);
        b.Fill(77);
        io.Params().SetDpi(123);
        EXPECT_FALSE(io.CaptureFromScreen(iecsForegroundWindow));
        EXPECT_TRUE(io.Aborting());
        EXPECT_EQ(b.Width(), 2);
        EXPECT_EQ(b.PixelFormat(), ie8g);
        EXPECT_EQ(b.Pixels_ie8(1, 1), 77);
        EXPECT_EQ(io.Params().DpiX(), 123);
    }
}

TEST_F(TImageIOCapture, TheViewHearsTheWorkStartAndEndEitherWay)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        // The nullopt matters as much as the failure: it puts the fake back to succeeding.
        fake.Failure = fails ? std::optional(iescNoWindow) : std::nullopt;
        // Declared before io, which keeps using it, and so destroyed after it.
        TRecordingView view;
        TImageIO io(&view);
        EXPECT_EQ(io.CaptureFromScreen(iecsForegroundWindowClient), !fails);
        // Exactly one start and one finish are expected, also when the capture fails; only the
        // update and the new image depend on success.
        EXPECT_EQ(view.Started, std::vector<int>{ietOtherIO});
        EXPECT_EQ(view.Finished, std::vector<int>{ieFinishParams});
        EXPECT_EQ(view.Updates, fails ? 0 : 1);
        EXPECT_EQ(view.Bitmap.Width(), fails ? 0 : 7);
        EXPECT_EQ(io.ProgressTask(), ietUnknown);
    }
}

TEST_F(TImageIOCapture, AnAttachedBitmapReceivesTheCapture)
{
    TBitmap target;
    TImageIO io;
    // The capture is written to target, which is declared before io and so outlives it.
    io.SetAttachedBitmap(&target);
    ASSERT_TRUE(io.CaptureFromScreen(iecsPrimary));
    EXPECT_EQ(target.Width(), 7);
    EXPECT_EQ(target.Height(), 5);
    EXPECT_EQ(target.PixelFormat(), pf24bit);
    EXPECT_TRUE(target.Modified());
    // Row 4, pixel 6: blue, green, red in the bitmap's row.
    const std::uint8_t* row = target.ScanLine(4);
    // Pixel 6 begins at byte 6 * 3 = 18.
    EXPECT_EQ(row[18], 6);
    EXPECT_EQ(row[19], 4);
    EXPECT_EQ(row[20], 99);
}

TEST_F(TImageIOCapture, ASourceOutsideTheListCapturesNothing)
{
    TImageIO io;
    EXPECT_FALSE(io.CaptureFromScreen(static_cast<TIECSSource>(9)));
    EXPECT_FALSE(io.CaptureFromScreen(static_cast<TIECSSource>(200)));
    // The refusal comes before the platform is asked, so the fake has seen no request.
    EXPECT_TRUE(fake.Requests.empty());
}

} // namespace
