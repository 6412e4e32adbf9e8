// The main window as a user first sees it, on Qt's offscreen platform.

#include "app/uMain.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QPointer>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QtTest/QTest>

namespace {

TEST(TForm1Window, ShowsCaptionAndClientAreaCentredOnScreen)
{
    TForm1 form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    EXPECT_EQ(form.windowTitle().toStdString(), "Change Bitdepths With A IEImageListEx Memory List ");
    EXPECT_EQ(form.geometry().width(), 669);
    EXPECT_EQ(form.geometry().height(), 572);

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(std::abs(form.geometry().center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(form.geometry().center().y() - screen.center().y()), 1);
}

TEST(TForm1Window, PaintsItsBackgroundInTheButtonFaceColour)
{
    TForm1 form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    // The fixed button-face colour of the platform layer, not Qt's default.
    const QImage shot = form.grab().toImage();
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() / 2).name().toStdString(), "#f0f0f0");
}

TEST(TForm1Window, ClosesCleanly)
{
    auto* form = new TForm1;
    form->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<TForm1> watch(form);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form));

    EXPECT_TRUE(form->close());
    EXPECT_FALSE(form->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull());
}

} // namespace

int main(int argc, char** argv)
{
    // Headless unless the caller chose a platform; test discovery starts the
    // program too, without the test's environment.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
