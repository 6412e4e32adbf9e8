#include "io/IEProgress.h"

bool IEProgressStep(TProgressRec& Progress, int Percent)
{
    if (Progress.fOnProgress) {
        try {
            Progress.fOnProgress(Progress.Sender, Percent);
        } catch (...) {
            // A failing progress display must not end the load.
        }
    }
    return !(Progress.Aborting && *Progress.Aborting);
}
