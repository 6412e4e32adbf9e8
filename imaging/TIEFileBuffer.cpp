/*
 * Keeps a range of bytes either in an open temporary file or in a vector, chosen at allocation,
 * behind one set of range-checked reads and writes. AllocateFile must succeed first; ReadAt and
 * WriteAt then do the transfers for mapping, copying and filling. Map hands out a private copy of
 * a range and records it in fMapped, and UnMap sends that copy back through WriteAt. Changes in a
 * mapping are therefore invisible to ReadAt and to other mappings until it is unmapped.
 */
#include "imaging/TIEFileBuffer.h"

#include "base/IEPosixIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "imaging/IEGlobalSettings.h"
#include "imaging/IEMemoryBlock.h"
#include "platform/IESystemInfo.h"

namespace {

constexpr std::int64_t kCopyChunk = 1048576;

bool validRange(std::int64_t pos, std::int64_t len, std::int64_t size)
{
    // Comparing pos with size - len avoids the sum pos + len, which could overflow. With size 100
    // and len 10, pos 90 passes and 91 fails; an empty range at pos == size is valid.
    return pos >= 0 && len >= 0 && len <= size && pos <= size - len;
}

} // namespace

// Mappings still open here are dropped without a write-back, so callers must unmap first to keep
// their changes.
TIEFileBuffer::~TIEFileBuffer() { DeAllocate(); }

bool TIEFileBuffer::AllocateFile(std::int64_t InSize, const std::string& Descriptor, bool UseDisk)
{
    DeAllocate();
    if (InSize < 0)
        return false;
    if (!UseDisk) {
        try {
            fMemoryFile.assign(std::size_t(InSize), 0);
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
        fUseMemory = true;
        fSize = InSize;
        return true;
    }
    fFd = IECreateTempFile(IETempFolder(), Descriptor, &fFileName);
    if (fFd < 0)
        return false;
    // Needs fFd already set and fFailed already cleared by DeAllocate above. On failure the
    // descriptor is open, so it has to be released again.
    if (!ReAllocateFile(InSize)) {
        DeAllocate();
        return false;
    }
    return true;
}

// Keeps the content up to the smaller of the two sizes, and bytes gained read as zeros. Open
// mappings are not adjusted: one mapped for writing that reaches past a reduced size is refused by
// WriteAt when unmapped.
bool TIEFileBuffer::ReAllocateFile(std::int64_t NewSize)
{
    if (NewSize < 0 || fFailed)
        return false;
    if (fUseMemory) {
        try {
            fMemoryFile.resize(std::size_t(NewSize), 0);
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
        fSize = NewSize;
        return true;
    }
    if (fFd < 0)
        return false;
    if (::ftruncate(fFd, NewSize) != 0)
        return false;
    // Reserve the blocks now so that a full disk is an allocation failure
    // rather than a failed row write later; file systems that cannot reserve
    // keep the plain (sparse) size.
    if (NewSize > 0) {
        // posix_fallocate returns its error code directly instead of setting errno.
        int rc = ::posix_fallocate(fFd, 0, NewSize);
        if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL)
            return false;
    }
    fSize = NewSize;
    return true;
}

bool TIEFileBuffer::ReadAt(std::int64_t Pos, void* Dest, std::int64_t Size)
{
    // A bad range is only refused; it does not mark the store as failed. That happens just for a
    // transfer that moves fewer bytes than asked.
    if (fFailed || !validRange(Pos, Size, fSize))
        return false;
    if (fUseMemory) {
        std::memcpy(Dest, fMemoryFile.data() + Pos, std::size_t(Size));
        return true;
    }
    if (IEPRead(fFd, Dest, Size, Pos) == Size)
        return true;
    fFailed = true;
    return false;
}

bool TIEFileBuffer::WriteAt(std::int64_t Pos, const void* Src, std::int64_t Size)
{
    if (fFailed || !validRange(Pos, Size, fSize))
        return false;
    if (fUseMemory) {
        std::memcpy(fMemoryFile.data() + Pos, Src, std::size_t(Size));
        return true;
    }
    if (IEPWrite(fFd, Src, Size, Pos) == Size)
        return true;
    fFailed = true;
    return false;
}

bool TIEFileBuffer::WriteRepeated(std::int64_t Pos, std::int64_t Size, const void* Chunk, std::int64_t ChunkSize)
{
    // The whole range is checked up front, so a range that does not fit writes nothing instead of
    // a first part.
    if (ChunkSize <= 0 || !validRange(Pos, Size, fSize))
        return false;
    for (std::int64_t done = 0; done < Size; done += ChunkSize)
        if (!WriteAt(Pos + done, Chunk, std::min(ChunkSize, Size - done)))
            return false;
    // Matters for Size 0: the loop never runs WriteAt, yet a failed store must still answer false.
    return !fFailed;
}

// Without iedRead the file's bytes are not loaded, but UnMap writes the entire range back, so a
// write-only caller must fill all of it. Overlapping mappings are separate copies, and the one
// unmapped last wins.
void* TIEFileBuffer::Map(std::int64_t InPos, std::int64_t InSize, TIEDataAccess DataAccess)
{
    if (!IsAllocated() || fFailed || InSize <= 0 || !validRange(InPos, InSize, fSize))
        return nullptr;
    void* block = IEAllocateBlock(InSize, iemaAuto);
    if (!block)
        return nullptr;
    void* ptr = IEAlignBlock(block);
    if (DataAccess.Contains(iedRead) && !ReadAt(InPos, ptr, InSize)) {
        IEFreeBlock(block, iemaAuto);
        return nullptr;
    }
    try {
        fMapped.push_back(TMapping{InPos, InSize, ptr, block, DataAccess});
    } catch (const std::bad_alloc&) {
        IEFreeBlock(block, iemaAuto);
        return nullptr;
    }
    return ptr;
}

bool TIEFileBuffer::UnMap(void* ptr)
{
    auto it = std::find_if(fMapped.begin(), fMapped.end(), [ptr](const TMapping& m) { return m.ptr == ptr; });
    // A pointer that is not in the list counts as already unmapped, so a repeated call is
    // harmless.
    if (it == fMapped.end())
        return true;
    bool ok = !it->access.Contains(iedWrite) || WriteAt(it->pos, it->ptr, it->size);
    IEFreeBlock(it->block, iemaAuto);
    fMapped.erase(it);
    return ok;
}

bool TIEFileBuffer::UnMapAll()
{
    bool ok = true;
    while (!fMapped.empty())
        ok = UnMap(fMapped.back().ptr) && ok;
    return ok;
}

void TIEFileBuffer::DiscardAll()
{
    for (const TMapping& m : fMapped)
        IEFreeBlock(m.block, iemaAuto);
    fMapped.clear();
}

bool TIEFileBuffer::CopyTo(TIEFileBuffer& Dest, std::int64_t InPos, std::int64_t InSize)
{
    bool flushed = UnMapAll();
    flushed = Dest.UnMapAll() && flushed;
    // The check precedes the resize below because a negative size would turn into a huge
    // std::size_t.
    if (!flushed || !validRange(InPos, InSize, fSize) || !validRange(InPos, InSize, Dest.fSize))
        return false;
    std::vector<std::uint8_t> chunk;
    try {
        chunk.resize(std::size_t(std::min(InSize, kCopyChunk)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::int64_t done = 0; done < InSize;) {
        // A copy of 2500000 bytes takes two full chunks and one of 402848.
        std::int64_t n = std::min(kCopyChunk, InSize - done);
        if (!ReadAt(InPos + done, chunk.data(), n) || !Dest.WriteAt(InPos + done, chunk.data(), n))
            return false;
        done += n;
    }
    return true;
}

bool TIEFileBuffer::CopyFrom(std::int64_t DestPos, const void* Source, std::int64_t Size)
{
    return WriteAt(DestPos, Source, Size);
}

void TIEFileBuffer::DeAllocate()
{
    // The file goes away with its content, so nothing is written back.
    DiscardAll();
    if (fFd >= 0)
        ::close(fFd);
    fFd = -1;
    fUseMemory = false;
    fFailed = false;
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the
    // capacity.
    std::vector<std::uint8_t>().swap(fMemoryFile);
    fFileName.clear();
    fSize = 0;
}
