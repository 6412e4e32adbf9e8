// One history of snapshots (the undo list or the redo list of a processing
// object): the snapshot objects in the order they were saved, index 0 the
// oldest, each with its description. The store owns every snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/TStream.h"
#include "imaging/TIEBitmap.h"

// What a snapshot holds. Only image snapshots are made here; the other kinds
// are the view's own streams (selection, objects, layers) and are named so
// that a store can carry their tags.
enum TIEUndoSource : std::uint8_t {
    ieuUnknown = 0,
    ieuImage = 1,
    ieuSelection = 2,
    ieuObject = 3,
    ieuLayer = 4,
    ieuFullLayer = 5,
    ieuObjectsAndLayers = 6,
};

// One snapshot: an image buffer for ieuImage, a stream of the view's own for
// the other sources, or nothing (a source whose data lives elsewhere).
class TIEUndoObject {
public:
    TIEUndoObject() = default;
    TIEUndoObject(std::nullptr_t) {}
    TIEUndoObject(std::unique_ptr<TIEBitmap> Image) : fImage(std::move(Image)) {}
    TIEUndoObject(std::unique_ptr<TStream> Stream) : fStream(std::move(Stream)) {}

    TIEBitmap* Image() const { return fImage.get(); }
    TStream* Stream() const { return fStream.get(); }
    std::unique_ptr<TIEBitmap> TakeImage() { return std::move(fImage); }
    std::unique_ptr<TStream> TakeStream() { return std::move(fStream); }
    explicit operator bool() const { return fImage || fStream; }

private:
    std::unique_ptr<TIEBitmap> fImage;
    std::unique_ptr<TStream> fStream;
};

struct TIEUndoStoreInfo {
    std::string Caption;
    TIEUndoSource Source = ieuUnknown;
    // The tag of the operation that follows the snapshot; 0 when none is given.
    int Operation = 0;
    int MViewIndex = -1;
    int LayerIndex = -1;
};

class TIEUndoStore {
public:
    TIEUndoStore() = default;
    ~TIEUndoStore() = default;
    TIEUndoStore(const TIEUndoStore&) = delete;
    TIEUndoStore& operator=(const TIEUndoStore&) = delete;

    // Appends Obj (which may be empty) with an empty caption and layer
    // index -1.
    void Add(TIEUndoObject Obj, TIEUndoSource Source, int Operation, int MViewIndex);
    void ClearAll() { fEntries.clear(); }
    // Removes entry idx. The object is freed when bFreeUndoImg is true and
    // handed back otherwise, so that a caller who keeps it owns it. An index
    // outside the list changes nothing and gives nothing back.
    TIEUndoObject ClearAt(int idx, bool bFreeUndoImg);
    // Gives up the object of entry idx, image or stream (the entry stays,
    // without object): how a snapshot changes hands between the two lists.
    TIEUndoObject TakeObject(int idx);
    int Count() const { return int(fEntries.size()); }

    // Indexed by store index. Reads outside the list give an empty caption,
    // operation 0, source ieuUnknown, index -1 and no object; writes outside
    // it are ignored.
    std::string Captions(int idx) const;
    void SetCaptions(int idx, const std::string& v);
    int UndoOperations(int idx) const;
    void SetUndoOperations(int idx, int v);
    int MViewIndexes(int idx) const;
    void SetMViewIndexes(int idx, int v);
    int LayerIndexes(int idx) const;
    void SetLayerIndexes(int idx, int v);
    // The image of an image snapshot; the stream of any other.
    TIEBitmap* UndoObjects(int idx) const;
    TStream* UndoStreams(int idx) const;
    TIEUndoSource UndoSources(int idx) const;
    // UndoIndex: the multi-view index, or the layer index when that is negative.
    void GetInfo(int Idx, TIEUndoSource& UndoSource, int& UndoOperation, std::string& UndoCaption,
                 int& UndoIndex) const;
    // A number that names entry idx for as long as it exists: given by Add,
    // never given to another entry of any store in the process; 0 outside
    // the list. Whoever keeps a reference to a snapshot (an undo menu item)
    // finds it again by this, whatever entries come and go around it.
    std::uint64_t Serials(int idx) const;
    // The store index of the entry with that serial; -1 when it is gone.
    int IndexOfSerial(std::uint64_t Serial) const;

private:
    struct TEntry {
        TIEUndoObject Obj;
        TIEUndoStoreInfo Info;
        std::uint64_t Serial = 0;
    };
    bool Inside(int idx) const { return idx >= 0 && idx < Count(); }

    std::vector<TEntry> fEntries;
};
