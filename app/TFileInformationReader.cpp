#include "app/TFileInformationReader.h"

#include "widgets/TApplication.h"

#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <future>

struct TFileInformationReader::TRequest {
    std::function<void(const TLines&)> Deliver;
    // Shared with the worker, which holds nothing else of the request.
    std::shared_ptr<std::atomic<bool>> Wanted = std::make_shared<std::atomic<bool>>(true);
    std::future<TLines> Result;
};

namespace {

// How often a read still running is looked at again.
constexpr std::chrono::milliseconds kPollInterval{25};

} // namespace

TFileInformationReader::TFileInformationReader(QObject* Context)
    : fContext(Context)
{
}

TFileInformationReader::~TFileInformationReader()
{
    Cancel();
}

bool TFileInformationReader::Read(std::function<TLines()> Work, std::function<void(const TLines&)> Deliver,
                                  std::chrono::milliseconds Wait)
{
    Cancel();
    auto request = std::make_shared<TRequest>();
    request->Deliver = std::move(Deliver);
    // The worker shares the promise and the flag only: it never touches the
    // caller's objects, which may be gone by the time it ends.
    auto promise = std::make_shared<std::promise<TLines>>();
    request->Result = promise->get_future();
    QThreadPool::globalInstance()->start([promise, wanted = request->Wanted, work = std::move(Work)] {
        // Dropped before it started: a user moving through a folder leaves
        // only the file they stopped at to be read.
        if (!*wanted)
            return;
        try {
            promise->set_value(work());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    fCurrent = request;
    if (request->Result.wait_for(Wait) == std::future_status::ready) {
        Poll(request);
        return true;
    }
    Later(request);
    return false;
}

void TFileInformationReader::Cancel()
{
    if (fCurrent)
        *fCurrent->Wanted = false;
    fCurrent.reset();
}

void TFileInformationReader::Later(const std::shared_ptr<TRequest>& Request)
{
    // A request still wanted means this reader is alive: Cancel, which its
    // destructor calls, is the only other way a request stops being wanted.
    QTimer::singleShot(kPollInterval, fContext, [this, Request] {
        if (*Request->Wanted)
            Poll(Request);
    });
}

void TFileInformationReader::Poll(const std::shared_ptr<TRequest>& Request)
{
    if (Request->Result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        Later(Request);
        return;
    }
    fCurrent.reset();
    *Request->Wanted = false;
    IECallGuarded([&] { Request->Deliver(Request->Result.get()); });
}
