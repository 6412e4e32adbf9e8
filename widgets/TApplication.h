// The application object, and the one place where an error that a command
// handler lets escape is shown: in a message box with the error's message,
// after which the program goes on. Handlers are called through
// IECallGuarded, which catches at the handler's edge so that no exception
// unwinds through Qt's own frames; notify() catches whatever escapes an
// event anyway.
#pragma once

#include <QApplication>

#include <exception>
#include <utility>

class TApplication : public QApplication
{
    Q_OBJECT

public:
    TApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

// Shows the exception being handled (call only inside a catch block) as the
// application's error message box. Never throws.
void IEShowCurrentException() noexcept;

// Runs handler; an exception escaping it ends it and is shown. Returns false
// when that happened.
template <typename F>
bool IECallGuarded(F&& handler) noexcept
{
    try {
        std::forward<F>(handler)();
        return true;
    } catch (...) {
        IEShowCurrentException();
        return false;
    }
}
