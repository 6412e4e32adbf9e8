// Reads the file dialogs' information lines off the user-interface thread.
// A header read is quick for most formats, but a few walk the whole file
// (a GIF's frames, a PNG's chunks), which on a slow disk or a network
// folder can take seconds; the dialog must not freeze while the user moves
// through a folder of such files. The read runs on Qt's thread pool; the
// lines reach the caller on its own thread, at once when the read is done
// within a short wait (so a quick read shows with the selection, without a
// flicker), otherwise from the event loop once it is done.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QObject;

class TFileInformationReader
{
public:
    using TLines = std::array<std::string, 7>;

    // Later deliveries run through Context's event loop, and stop when it or
    // this reader is destroyed. Context lives on the thread that calls Read.
    explicit TFileInformationReader(QObject* Context);
    ~TFileInformationReader();
    TFileInformationReader(const TFileInformationReader&) = delete;
    TFileInformationReader& operator=(const TFileInformationReader&) = delete;

    // Runs Work on a worker and calls Deliver with its lines on this thread.
    // True when that happened within Wait, before returning. A later Read
    // or Cancel drops what this one had still to deliver, and skips Work
    // when it has not started yet. An error Work raises is shown on this
    // thread, as a handler's error is.
    bool Read(std::function<TLines()> Work, std::function<void(const TLines&)> Deliver,
              std::chrono::milliseconds Wait);
    void Cancel();

private:
    struct TRequest;
    // Delivers Request's lines when they are there, else looks again later.
    void Poll(const std::shared_ptr<TRequest>& Request);
    void Later(const std::shared_ptr<TRequest>& Request);

    QObject* fContext;
    std::shared_ptr<TRequest> fCurrent;
};
