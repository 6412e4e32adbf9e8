#include "app/uMain.h"
#include "widgets/TApplication.h"

int main(int argc, char** argv)
{
    // The application object catches and shows what a command lets escape.
    TApplication app(argc, argv);
    // The application title (task bars, window class). Not the display name: Qt
    // would append that to every window caption.
    QApplication::setApplicationName(QStringLiteral("Corvisk ZezudEVAzer Demo"));
    // Ties the running program to app/dapplemere.desktop and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("dapplemere"));

    // The main window owns its task-bar button here as a matter of course.
    TForm1 form;
    form.show();
    return app.exec();
}
