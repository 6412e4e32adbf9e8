// The one main() of the GUI test program: every suite that needs Qt (the
// window's here, the widget layer's under tests/widgets) runs in it,
// under the application object the program itself uses.

#include "widgets/TApplication.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Headless unless the caller chose a platform; test discovery starts the
    // program too, without the test's environment.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    TApplication app(argc, argv);
    TApplication::setApplicationName(QStringLiteral("Corvisk ZezudEVAzer Demo"));
    return RUN_ALL_TESTS();
}
