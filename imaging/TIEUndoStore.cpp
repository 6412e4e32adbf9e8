/*
 * Keeps one list of snapshots and lets callers read, edit, hand over or drop entries by position.
 * Add stamps each new entry with a fresh serial and appends it, so positions shift when an older
 * entry is removed while serials do not. A caller that must find an entry again later keeps its
 * serial and turns it back into a position with IndexOfSerial just before use. Positions are
 * range-checked through Inside, so a stale one yields a neutral value.
 */
#include "imaging/TIEUndoStore.h"

#include <atomic>
#include <utility>

namespace {

// Shared by the stores of the process and atomic, so that two threads adding to different stores
// cannot draw the same number. The increment comes before the read, so the first serial is 1 and 0
// stays free to mean no entry.
std::atomic<std::uint64_t> gLastSerial{0};

} // namespace

void TIEUndoStore::Add(TIEUndoObject Obj, TIEUndoSource Source, int Operation, int MViewIndex)
{
    TEntry e;
    e.Serial = ++gLastSerial;
    e.Obj = std::move(Obj);
    e.Info.Source = Source;
    e.Info.Operation = Operation;
    e.Info.MViewIndex = MViewIndex;
    fEntries.push_back(std::move(e));
}

TIEUndoObject TIEUndoStore::ClearAt(int idx, bool bFreeUndoImg)
{
    if (!Inside(idx))
        return {};
    // The object must leave the entry before erase destroys it. When bFreeUndoImg is true, obj is
    // freed as it goes out of scope on return.
    TIEUndoObject obj = std::move(fEntries[std::size_t(idx)].Obj);
    fEntries.erase(fEntries.begin() + idx);
    if (bFreeUndoImg)
        return {};
    return obj;
}

TIEUndoObject TIEUndoStore::TakeObject(int idx)
{
    if (!Inside(idx))
        return {};
    // Moving empties both pointers of the entry, so UndoObjects and UndoStreams then return null
    // for idx, while its serial and description stay readable.
    return std::move(fEntries[std::size_t(idx)].Obj);
}

std::string TIEUndoStore::Captions(int idx) const
{
    return Inside(idx) ? fEntries[std::size_t(idx)].Info.Caption : std::string();
}

void TIEUndoStore::SetCaptions(int idx, const std::string& v)
{
    if (Inside(idx))
        fEntries[std::size_t(idx)].Info.Caption = v;
}

int TIEUndoStore::UndoOperations(int idx) const
{
    return Inside(idx) ? fEntries[std::size_t(idx)].Info.Operation : 0;
}

void TIEUndoStore::SetUndoOperations(int idx, int v)
{
    if (Inside(idx))
        fEntries[std::size_t(idx)].Info.Operation = v;
}

int TIEUndoStore::MViewIndexes(int idx) const
{
    return Inside(idx) ? fEntries[std::size_t(idx)].Info.MViewIndex : -1;
}

void TIEUndoStore::SetMViewIndexes(int idx, int v)
{
    if (Inside(idx))
        fEntries[std::size_t(idx)].Info.MViewIndex = v;
}

int TIEUndoStore::LayerIndexes(int idx) const
{
    return Inside(idx) ? fEntries[std::size_t(idx)].Info.LayerIndex : -1;
}

void TIEUndoStore::SetLayerIndexes(int idx, int v)
{
    if (Inside(idx))
        fEntries[std::size_t(idx)].Info.LayerIndex = v;
}

TIEBitmap* TIEUndoStore::UndoObjects(int idx) const
{
    return Inside(idx) ? fEntries[std::size_t(idx)].Obj.Image() : nullptr;
}

TStream* TIEUndoStore::UndoStreams(int idx) const
{
    return Inside(idx) ? fEntries[std::size_t(idx)].Obj.Stream() : nullptr;
}

TIEUndoSource TIEUndoStore::UndoSources(int idx) const
{
    return Inside(idx) ? fEntries[std::size_t(idx)].Info.Source : ieuUnknown;
}

void TIEUndoStore::GetInfo(int Idx, TIEUndoSource& UndoSource, int& UndoOperation, std::string& UndoCaption,
                           int& UndoIndex) const
{
    UndoSource = UndoSources(Idx);
    UndoOperation = UndoOperations(Idx);
    UndoCaption = Captions(Idx);
    UndoIndex = MViewIndexes(Idx);
    // With MViewIndex -1 and LayerIndex 2 the caller gets 2; with MViewIndex 0 it gets 0, whatever
    // the layer index.
    if (UndoIndex < 0)
        UndoIndex = LayerIndexes(Idx);
}

std::uint64_t TIEUndoStore::Serials(int idx) const { return Inside(idx) ? fEntries[std::size_t(idx)].Serial : 0; }

int TIEUndoStore::IndexOfSerial(std::uint64_t Serial) const
{
    if (Serial == 0)
        return -1;
    // Searches from the newest entry down. Serials are unique, so the direction affects only the
    // speed.
    for (int i = Count() - 1; i >= 0; --i)
        if (fEntries[std::size_t(i)].Serial == Serial)
            return i;
    return -1;
}
