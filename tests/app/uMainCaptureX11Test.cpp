// The capture commands from end to end: the window (on Qt's offscreen
// platform) capturing a private Xvfb through the X11 capture.

#include "app/uMain.h"

#include "FakeIEDialogs.h"
#include "ScopedLocale.h"
#include "imaging/TIEBitmap.h"
#include "platform/x11/IEX11ScreenCapture.h"
#include "widgets/TImageView.h"

#include <QAction>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <chrono>
#include <memory>
#include <string>

// Xlib last: its macros would rename names of Qt.
#include "../platform/x11/X11TestWindow.h"
#include "../platform/x11/X11Test.h"

namespace {

using namespace x11test;

TEST(CaptureCommandsOnX11, CaptureTheScreenAndTheActiveWindow)
{
    TXvfbServer server;
    X11_START(server, TXvfbOptions(640, 480));
    TIEX11ScreenCapture screen(server.Name());
    TScopedIEScreenCapture useScreen(screen);
    TScopedLocale english{QLocale(QLocale::English, QLocale::UnitedStates)};
    TFakeIEDialogs dialogs;
    TScopedIEDialogs useDialogs(dialogs);
    TForm1 form;
    form.CaptureDelay = std::chrono::milliseconds(1);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    form.ScreenCapture2->click();
    ASSERT_EQ(form.ListView1->topLevelItemCount(), 1);
    EXPECT_EQ(form.ListView1->topLevelItem(0)->text(2).toStdString(), "640 x 480 pixels");
    EXPECT_EQ(form.ListView1->topLevelItem(0)->text(3).toStdString(), "RGB 24-bit");
    EXPECT_EQ(form.ImageView1->IEBitmap()->Width(), 640);
    EXPECT_EQ(form.ImageView1->IEBitmap()->Height(), 480);

    // A fresh server gives the focus to no window: nothing to capture.
    dialogs.Answers.push_back(mrNo);
    form.CapturetheForegroundWindowClient1->trigger();
    ASSERT_FALSE(dialogs.Messages.empty());
    EXPECT_EQ(dialogs.Messages.back().Text, "The screen could not be captured.");
    EXPECT_EQ(form.ListView1->topLevelItemCount(), 1);

    // A window of its own, with the focus: its client is the capture.
    TConnection d(server.Name());
    ASSERT_TRUE(d);
    TTestWindow win(d, 30, 40, 123, 45,
                    [&](int x, int y) { return TruePixel(DefaultVisual((Display*)d, 0), Pattern(x, y)); });
    ASSERT_TRUE(win.Show(false));
    XSetInputFocus(d, win.Id, RevertToParent, CurrentTime);
    XSync(d, False);
    dialogs.Answers.push_back(mrNo);
    form.CapturetheForegroundWindowClient1->trigger();
    ASSERT_EQ(form.ListView1->topLevelItemCount(), 2);
    EXPECT_EQ(form.ListView1->topLevelItem(1)->text(2).toStdString(), "123 x 45 pixels");
    EXPECT_EQ(form.FIEImageListEx->Image(1)->Pixels_ie24RGB(5, 7), Pattern(5, 7));
}

} // namespace
