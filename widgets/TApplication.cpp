/*
 * Turns exceptions that escape event delivery into an error box, so the event loop keeps running.
 */
#include "widgets/TApplication.h"

#include "widgets/IEDialogs.h"

#include <string>

TApplication::TApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        IEShowCurrentException();
        // False tells Qt the event was not handled.
        return false;
    }
}

void IEShowCurrentException() noexcept
{
    try {
        std::string message = "Unknown error";
        try {
            // Rethrows the exception in flight to learn its type; with none active this would
            // terminate.
            throw;
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        IEDialogs().MessageBox(message, ApplicationTitle(), mtError, {mbOK});
    } catch (...) {
        // Nothing is left to tell the user with; the program goes on.
    }
}
