// What the input/output object needs from an image view, so that the core
// can load into and save from a view's image without knowing the widget
// toolkit. The platform view implements it; a test can implement it with a
// plain buffer.
#pragma once

#include <vector>

#include "platform/IEColors.h"

class TIEBitmap;
class TImageIO;

// The task an input/output object is busy with.
enum TIETask : unsigned char {
    ietUnknown,
    ietLoading,
    ietSaving,
    ietOtherIO,
    ietAcquisition,
    ietPrinting,
    ietFilling,
    ietProcessing,
    ietAnalysis,
    ietResampling,
    ietRotating,
    ietLayers,
    ietSearching,
};

class TIEIOView {
public:
    // Tells every object still attached that the view is going away, so none
    // of them keeps a dangling buffer.
    virtual ~TIEIOView();

    // The buffer of the view's current layer; nullptr when it has none.
    virtual TIEBitmap* IOBitmap() = 0;
    // Views that show many images at once cannot be attached.
    virtual bool IOIsMultiImage() { return false; }
    // Returns once a background load of the view has finished.
    virtual void IOWaitForWork() {}
    // The buffer was replaced or edited by a load: re-read it, repaint and
    // tell the view's listeners that the image changed.
    virtual void IOUpdate() = 0;
    virtual TColor IOBackground() = 0;
    virtual void IOSetBackground(TColor Color) = 0;
    // Start and end of a load, save or capture (Code: 1 load, 3 save,
    // 7 header read or capture, 8 no usable format), and progress between.
    virtual void IOWorkStarted(TIETask /*Task*/) {}
    virtual void IOWorkFinished(int /*Code*/) {}
    virtual void IOProgress(int /*Percent*/) {}
    // A load replaced the image: it has no unsaved changes.
    virtual void IOClearModified() {}

private:
    friend class TImageIO;
    std::vector<TImageIO*> fAttachedIO;
};
