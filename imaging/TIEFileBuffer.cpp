#include "imaging/TIEFileBuffer.h"

#include "base/IEPosixIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imaging/IEGlobalSettings.h"
#include "imaging/IEMemoryBlock.h"
#include "platform/IESystemInfo.h"

namespace {

constexpr std::int64_t kCopyChunk = 1048576;

bool validRange(std::int64_t pos, std::int64_t len, std::int64_t size)
{
    return pos >= 0 && len >= 0 && len <= size && pos <= size - len;
}

} // namespace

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
        }
        fUseMemory = true;
        fSize = InSize;
        return true;
    }
    fFd = IECreateTempFile(IETempFolder(), Descriptor, &fFileName);
    if (fFd < 0)
        return false;
    if (!ReAllocateFile(InSize)) {
        DeAllocate();
        return false;
    }
    return true;
}

bool TIEFileBuffer::ReAllocateFile(std::int64_t NewSize)
{
    if (NewSize < 0)
        return false;
    if (fUseMemory) {
        try {
            fMemoryFile.resize(std::size_t(NewSize), 0);
        } catch (const std::bad_alloc&) {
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
        int rc = ::posix_fallocate(fFd, 0, NewSize);
        if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL)
            return false;
    }
    fSize = NewSize;
    return true;
}

bool TIEFileBuffer::ReadAt(std::int64_t Pos, void* Dest, std::int64_t Size)
{
    if (!validRange(Pos, Size, fSize))
        return false;
    if (fUseMemory) {
        std::memcpy(Dest, fMemoryFile.data() + Pos, std::size_t(Size));
        return true;
    }
    return IEPRead(fFd, Dest, Size, Pos) == Size;
}

bool TIEFileBuffer::WriteAt(std::int64_t Pos, const void* Src, std::int64_t Size)
{
    if (!validRange(Pos, Size, fSize))
        return false;
    if (fUseMemory) {
        std::memcpy(fMemoryFile.data() + Pos, Src, std::size_t(Size));
        return true;
    }
    return IEPWrite(fFd, Src, Size, Pos) == Size;
}

void* TIEFileBuffer::Map(std::int64_t InPos, std::int64_t InSize, TIEDataAccess DataAccess)
{
    if (!IsAllocated() || InSize <= 0 || !validRange(InPos, InSize, fSize))
        return nullptr;
    void* block = IEAllocateBlock(InSize, iemaAuto);
    if (!block)
        return nullptr;
    void* ptr = IEAlignBlock(block);
    if (DataAccess.Contains(iedRead) && !ReadAt(InPos, ptr, InSize)) {
        IEFreeBlock(block, iemaAuto);
        return nullptr;
    }
    fMapped.push_back(TMapping{InPos, InSize, ptr, block, DataAccess});
    return ptr;
}

void TIEFileBuffer::UnMap(void* ptr)
{
    auto it = std::find_if(fMapped.begin(), fMapped.end(), [ptr](const TMapping& m) { return m.ptr == ptr; });
    if (it == fMapped.end())
        return;
    // A failed write-back cannot be reported through this call; the row
    // then keeps its previous file content.
    if (it->access.Contains(iedWrite))
        WriteAt(it->pos, it->ptr, it->size);
    IEFreeBlock(it->block, iemaAuto);
    fMapped.erase(it);
}

void TIEFileBuffer::UnMapAll()
{
    while (!fMapped.empty())
        UnMap(fMapped.back().ptr);
}

bool TIEFileBuffer::CopyTo(TIEFileBuffer& Dest, std::int64_t InPos, std::int64_t InSize)
{
    UnMapAll();
    Dest.UnMapAll();
    if (!validRange(InPos, InSize, fSize) || !validRange(InPos, InSize, Dest.fSize))
        return false;
    std::vector<std::uint8_t> chunk(std::size_t(std::min(InSize, kCopyChunk)));
    for (std::int64_t done = 0; done < InSize;) {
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
    UnMapAll();
    if (fFd >= 0)
        ::close(fFd);
    fFd = -1;
    fUseMemory = false;
    std::vector<std::uint8_t>().swap(fMemoryFile);
    fFileName.clear();
    fSize = 0;
}
