// The processing object: operations on one image buffer, reached through
// what it is bound to (an image view, a buffer, or a device-independent
// bitmap it wraps), and the undo and redo histories of that image.
//
// Every operation runs in the same frame: it finds the buffer (raising
// EIEException "Active layer does not contain bitmap" when there is none or
// it holds no image), brings the buffer into the formats the operation
// takes, saves an undo snapshot when AutoUndo is on, does the work while
// reporting progress, then updates the buffer and whatever is bound, and
// ends with 100 % and OnFinishWork.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/IETypes.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEMask.h"
#include "imaging/TIEProcView.h"
#include "imaging/TIEUndoStore.h"

class TBitmap;

// Flattens an ie24RGB or ie32RGB buffer onto Background through its alpha
// channel, which stays: each colour byte becomes
// (c x alpha + background x (255 - alpha) + 127) div 255, the rule of
// IEMergeRowOntoBackground and so of every merge in the library (an opaque
// pixel keeps its colour exactly), computed without a division and a
// branch per pixel. Rows go in memory order; OnRow, when set, hears of each
// (k, Height) done. Other formats, and a buffer without alpha channel, are
// left alone.
void IEFlattenOntoBackground(TIEBitmap& Bitmap, TRGB Background,
                             const std::function<void(int k, int Height)>& OnRow = {});

// The task a processing object is busy with, for a view's progress display.
enum TIEProcTask : std::uint8_t {
    ieptNone = 0,
    ieptColorReduction = 1,
    ieptBlackWhite = 2,
    ieptRemoveAlpha = 3,
    ieptTransparentColors = 4,
    ieptCrop = 5,
};

class TImageProc {
public:
    // Not bound to anything; AutoUndo off.
    TImageProc();
    // Bound to a buffer that stays the caller's; AutoUndo off.
    explicit TImageProc(TIEBitmap* Bitmap);
    // Made by its owner view and bound to it; AutoUndo on (the main window
    // turns it off and saves its own snapshots).
    explicit TImageProc(TIEProcView* View);
    virtual ~TImageProc();
    TImageProc(const TImageProc&) = delete;
    TImageProc& operator=(const TImageProc&) = delete;

    // --- binding: one of a view, a buffer or a bitmap; setting one drops the
    // others. None of them is owned, and each must outlive the binding.
    TIEProcView* AttachedView() const { return fView; }
    void SetAttachedView(TIEProcView* View);
    TIEBitmap* AttachedIEBitmap() const { return fIEBitmap; }
    void SetAttachedIEBitmap(TIEBitmap* Bitmap);
    // The bitmap is wrapped in a buffer of this object's, wrapped again
    // before every operation (outside code may have changed it) and marked
    // Modified after one.
    TBitmap* AttachedBitmap() const { return fBitmap; }
    void SetAttachedBitmap(TBitmap* Bitmap);
    // The buffer the operations work on: the view's, the bound one, or the
    // one wrapping the bound bitmap; nullptr when unbound.
    TIEBitmap* IEBitmap() const;

    // With it on (the default), an operation converts a buffer whose format it
    // does not take; with it off the operation returns without changes.
    bool AutoConvertFormat() const { return fAutoConvertFormat; }
    void SetAutoConvertFormat(bool v) { fAutoConvertFormat = v; }
    bool AutoUndo() const { return fAutoUndo; }
    void SetAutoUndo(bool v) { fAutoUndo = v; }
    // The bound view's background, else this object's own (default black).
    TColor Background() const;
    void SetBackground(TColor v) { fBackground = v; }
    TIEProcTask ProgressTask() const { return fProgressTask; }

    // Percent done, raised from inside the loops.
    std::function<void(TImageProc* Sender, int Percent)> OnProgress;
    std::function<void(TImageProc* Sender)> OnFinishWork;

    // Marks the buffer changed and refreshes what is bound: a bound bitmap
    // loses the buffer's alpha channel and is marked Modified, a bound view
    // re-reads the buffer and repaints.
    void Update();

    // --- colour reduction (the buffer is brought to ie24RGB first)
    // Fewer than 3 colours: ie1g, by the ordered pattern (ieOrdered) or the
    // average threshold (the others). 3 to 1024 colours: the pixels are
    // replaced by at most NumColors colours of the quantiser's palette and the
    // buffer stays ie24RGB, except for ieDithering with at most 256 colours:
    // Floyd-Steinberg error diffusion into an ie8p buffer (ie24RGB when the
    // buffer lives in a bitmap). More than 1024 colours: no pixel changes.
    // An alpha channel stays as it is, so the picture keeps its transparency
    // in fewer colours: fully transparent pixels, which cannot be seen, take
    // no part in choosing the palette or the threshold and pass no error on.
    // To reduce the picture as it looks on a background instead, flatten it
    // first (RemoveAlphaChannel with Merge).
    void ConvertTo(int NumColors, TIEDitherMethod DitherMethod);
    // The same without error diffusion; OutPalette receives the palette:
    // black and white below 3 colours, else NumColors quantiser entries
    // (unused ones black); it is emptied above 1024 colours. NumColors below
    // 1 does nothing.
    void ConvertToPalette(int NumColors, std::vector<TRGB>& OutPalette, TIEDitherMethod DitherMethod);
    void ConvertToBWOrdered();
    // Pixels whose grey level is at least Threshold become white; -1 takes the
    // grey level of the average colour. Answers the threshold used, or -1
    // when the format check stopped the operation.
    int ConvertToBWThreshold(int Threshold = -1);

    // --- alpha channel
    // Removes the buffer's alpha channel; without one nothing happens at all.
    // With Merge the picture is first flattened onto BackgroundColor, the
    // buffer being brought to ie24RGB: each channel becomes
    // (c x alpha + background x (255 - alpha)) / 255, rounded to the
    // nearest (IEMergeRowOntoBackground, the rule of every merge), so that
    // an opaque pixel keeps its colour exactly and a fully transparent one
    // takes the background's. When the format check stops the operation the
    // channel stays, so that no picture is lost.
    void RemoveAlphaChannel(bool Merge, TColor BackgroundColor);

    // Gives Alpha (0..255, clamped) to every pixel whose red, green and blue
    // each lie in MinColor..MaxColor, both ends included; the other pixels
    // keep their alpha (255 in a channel made here). The buffer is brought to
    // ie1g, ie24RGB or ie32RGB; its colours and format stay as they are,
    // and it always has an alpha channel afterwards. An ie1g image tests
    // only MinColor's red: 0 takes the black pixels, anything else the
    // white ones. An ie32RGB image gets the new alpha in its fourth bytes
    // too. With a selection in the bound view only selected pixels change,
    // an 8-bit selection of strength m moving the alpha by m / 255.
    void SetTransparentColors(TRGB MinColor, TRGB MaxColor, int Alpha);
    void SetTransparentColors(TColor MinColor, TColor MaxColor, int Alpha);
    // The range Color - Tolerance .. Color + Tolerance, clamped per channel.
    void SetTransparentColors(TRGB Color, int Tolerance, int Alpha);

    // --- selection and crop
    // The selection the operations work on: true, with the box (x2 and y2
    // exclusive) and the mask, when there is one. With a bound view it is
    // the view's selection mask, when it has the image's size and is not
    // empty. Otherwise the rectangle given to SetSelectedRect, cut to the
    // image, with no mask.
    virtual bool GetReSel(int& x1, int& y1, int& x2, int& y2, TIEMask*& Mask);
    // A rectangle of this object's own (Right and Bottom exclusive), for
    // work on a buffer that no view shows; an empty one selects nothing.
    TRect SelectedRect() const { return fSelectedRect; }
    void SetSelectedRect(const TRect& Rect) { fSelectedRect = Rect; }

    // Crops the image to the selection's box. Pixels of the box outside a
    // selection that is not a plain rectangle show Background (with a
    // partial 8-bit selection: blended with it by strength), and take alpha
    // 0 when either image has an alpha channel. With FillColor clNone the
    // alpha channel is kept unless it is fully opaque after the crop;
    // another FillColor flattens the picture onto that colour (the buffer
    // becomes ie24RGB when it was not ie24RGB or ie32RGB) and removes the
    // alpha channel. TransparencyOnly keeps the size and only turns the
    // selection into the alpha channel (0 outside it). Without a selection,
    // and when the memory for the cropped image cannot be had, the image is
    // unchanged. The view's selection is removed afterwards.
    void CropSel(bool TransparencyOnly = false, TColor FillColor = clNone);

    // --- undo and redo
    // Positions count from the newest snapshot: 0 is the newest.
    //
    // Stores a copy of UndoBmp, or of the buffer, as the newest undo
    // snapshot, dropping the oldest ones beyond UndoLimit; then empties the
    // redo list when ClearRedo is set and fires OnSaveUndo. Nothing is stored
    // (and nothing else happens) with UndoLimit 0, without a buffer, or for
    // an image narrower or lower than 2 pixels.
    virtual void SaveUndo(const std::string& Caption, TIEUndoSource Source = ieuImage, bool ClearRedo = true,
                          int Operation = 0, TIEBitmap* UndoBmp = nullptr);
    void SaveUndo(TIEUndoSource Source, bool ClearRedo = true);
    // Never clears the redo list.
    void SaveUndoCaptioned(const std::string& Caption, TIEUndoSource Source = ieuImage);
    void SaveRedo(TIEUndoSource Source = ieuImage);
    void SaveRedo(const std::string& Caption, TIEUndoSource Source);
    void SaveRedoCaptioned(const std::string& Caption, TIEUndoSource Source = ieuImage);

    // Puts the snapshot at Position back into the buffer. Without
    // AutoUndoRedo both lists stay as they are (the caller removes entries);
    // with it, the steps undone move to the redo list, newest first, headed by
    // a copy of the image as it was, and the undo list loses them.
    void Undo(bool AutoUndoRedo = false) { UndoAt(0, AutoUndoRedo); }
    void UndoAt(int Position, bool AutoUndoRedo = false);
    void Redo(bool AutoUndoRedo = false) { RedoAt(0, AutoUndoRedo); }
    void RedoAt(int Position, bool AutoUndoRedo = false);

    void ClearAllUndo() { fUndo.ClearAll(); }
    void ClearAllRedo() { fRedo.ClearAll(); }
    void ClearUndo() { ClearUndoAt(0); }
    // A position outside the list is ignored.
    void ClearUndoAt(int Position);
    void ClearRedo() { ClearRedoAt(0); }
    void ClearRedoAt(int Position);
    // Removes every image snapshot of that layer from both lists.
    void ClearUndoOfLayer(int LayerIdx);

    bool CanUndo() const { return fUndo.Count() > 0; }
    bool CanRedo() const { return fRedo.Count() > 0; }
    int UndoCount() const { return fUndo.Count(); }
    int RedoCount() const { return fRedo.Count(); }
    std::string UndoCaptions(int Position) const { return fUndo.Captions(StoreIndex(fUndo, Position)); }
    void SetUndoCaptions(int Position, const std::string& v) { fUndo.SetCaptions(StoreIndex(fUndo, Position), v); }
    std::string RedoCaptions(int Position) const { return fRedo.Captions(StoreIndex(fRedo, Position)); }
    void GetUndoInfo(int Position, TIEUndoSource& UndoSource, int& UndoOperation) const;
    void GetUndoInfo(int Position, TIEUndoSource& UndoSource, int& UndoOperation, std::string& UndoCaption,
                     int& UndoIndex) const;
    void GetRedoInfo(int Position, TIEUndoSource& UndoSource, int& UndoOperation) const;
    void GetRedoInfo(int Position, TIEUndoSource& UndoSource, int& UndoOperation, std::string& UndoCaption,
                     int& UndoIndex) const;
    // The lists themselves, by store index (0 = oldest).
    const TIEUndoStore& UndoList() const { return fUndo; }
    const TIEUndoStore& RedoList() const { return fRedo; }

    // The most snapshots a list keeps; a change takes effect at the next save.
    int UndoLimit() const { return fUndoLimit; }
    void SetUndoLimit(int v) { fUndoLimit = v; }
    // Where new snapshots live: by default a temporary file each, whatever
    // their size. A change removes the newest undo snapshot; the others stay
    // where they are.
    TIELocation UndoLocation() const { return fUndoLocation; }
    void SetUndoLocation(TIELocation v);

    std::function<void(TImageProc* Sender, TIEUndoSource Source)> OnSaveUndo;
    // Called before a snapshot is put back; setting Handled skips the restore.
    std::function<void(TImageProc* Sender, bool bIsUndo, TIEUndoSource Source, TIEBitmap* UndoObj, int Index,
                       bool& Handled)>
        OnUndoRedo;

private:
    static int StoreIndex(const TIEUndoStore& list, int Position)
    {
        return Position < 0 || Position >= list.Count() ? -1 : list.Count() - 1 - Position;
    }
    // The buffer after waiting for the view and re-wrapping a bound bitmap.
    TIEBitmap* PrepareBuffer();
    // The first steps of the frame; nullptr when the format check stops it.
    TIEBitmap* BeginWork(TIEPixelFormats AllowedFormats, const std::string& UndoCaption, int Operation,
                         TIEProcTask Task);
    void EndWork();
    void Progress(int Percent);
    void RowDone(int Row, int Height);

    void ReduceOrdered(TIEBitmap& bmp);
    int ReduceThreshold(TIEBitmap& bmp, int Threshold);
    void ReduceInPlace(TIEBitmap& bmp, int NumColors, std::vector<TRGB>* OutPalette);
    void ReduceDiffused(TIEBitmap& bmp, int NumColors);
    void Flatten(TIEBitmap& bmp, TColor BackgroundColor);
    // The selection mask to work through: the bound view's when it is not
    // empty and has the image's size; nullptr for the whole image.
    TIEMask* ViewSelection(const TIEBitmap& bmp) const;
    // Puts Cropped in place of the buffer's pixels, palette and alpha.
    void TakeCropped(TIEBitmap& bmp, TIEBitmap& Cropped);

    bool StoreSnapshot(TIEUndoStore& list, TIEUndoSource Source, const std::string& Caption, int Operation,
                       TIEBitmap* From);
    void Restore(TIEUndoStore& from, TIEUndoStore& to, bool IsUndo, int Position, bool AutoUndoRedo);

    TIEProcView* fView = nullptr;
    TIEBitmap* fIEBitmap = nullptr;
    TBitmap* fBitmap = nullptr;
    std::unique_ptr<TIEBitmap> fBitmapWrapper; // wraps fBitmap
    bool fAutoConvertFormat = true;
    bool fAutoUndo = false;
    TColor fBackground = 0;
    TIEProcTask fProgressTask = ieptNone;
    TRect fSelectedRect;

    TIEUndoStore fUndo;
    TIEUndoStore fRedo;
    TIELocation fUndoLocation = ieFile;
    int fUndoLimit = 1;
    int fMViewIndex = -1;
};
