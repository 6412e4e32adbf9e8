#include "app/uMain.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The application title (task bars, window class). Not the display name: Qt
    // would append that to every window caption.
    QApplication::setApplicationName(QStringLiteral("Corvisk ZezudEVAzer Demo"));

    TForm1 form;
    form.show();
    return app.exec();
}
