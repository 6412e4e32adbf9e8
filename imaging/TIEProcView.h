// What the processing object needs from an image view, so that the core can
// work on a view's image without knowing the widget toolkit. The platform
// view implements it; a test can implement it with a plain buffer.
#pragma once

#include "platform/IEColors.h"

class TIEBitmap;
class TIEMask;

class TIEProcView {
public:
    virtual ~TIEProcView() = default;

    // The view's image buffer; it must live as long as the view.
    virtual TIEBitmap* ProcBitmap() = 0;
    // Returns once any image work the view still has pending (a background
    // load) has finished.
    virtual void ProcWaitForWork() {}
    // The buffer was edited: re-read its size and repaint.
    virtual void ProcUpdate() = 0;
    // Tells the view's listeners that the image changed.
    virtual void ProcImageChanged() = 0;
    // The view's selection mask; nullptr for a view without selections.
    virtual TIEMask* ProcSelectionMask() = 0;
    virtual TColor ProcBackground() = 0;
    // Progress of the processing object's current task; a view without a
    // progress display ignores it.
    virtual void ProcProgress(int /*Task*/, int /*Percent*/) {}
    // The layer image snapshots are taken from; views without layers have one.
    virtual int ProcLayersCurrent() { return 0; }
};
