// The progress record handed to every reader and writer, and the progress
// step they call after each unit of work (a row, as a rule).
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>

struct TProgressRec {
    // Sender, percent 0..100.
    std::function<void(void* Sender, int Percent)> fOnProgress;
    void* Sender = nullptr;
    std::int64_t val = 0, tot = 0; // free counters of the codec
    double per1 = 0, per2 = 0;     // percentage factors: per1 = 100 / units
    bool* Aborting = nullptr;      // the owner's abort flag (none: never abort)
};

// Reports Percent through the record's event (an exception from the event is
// swallowed and counts as "go on") and answers whether to go on: false once
// the flag the record points to is set.
bool IEProgressStep(TProgressRec& Progress, int Percent);

// The step after Done units of a task whose per1 is 100 / units (rows, as a
// rule); answers as IEProgressStep does.
inline bool IEProgressUnits(TProgressRec& Progress, std::int64_t Done)
{
    return IEProgressStep(Progress, int(std::trunc(double(Done) * Progress.per1)));
}

// Sets the flag the record points to (if any): the codec's way of failing.
inline void IEProgressAbort(TProgressRec& Progress)
{
    if (Progress.Aborting)
        *Progress.Aborting = true;
}
