// A temporary file that holds the pixels of a buffer too large to keep in
// memory. Rows are copied into memory when mapped and written back when
// unmapped (if mapped for writing). The file is created exclusively, readable
// only by its owner, and its name is removed at once after opening: it lives
// exactly as long as it is open, so nothing is left behind even when the
// process is killed.
//
// Once a read or a write of the file has failed (a full disk, a descriptor
// gone bad, a size limit), the store stays failed until it is allocated
// again: every later read, write and mapping fails too, so that bytes that
// may be stale are never handed out as if they were the image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/IETypes.h"

class TIEFileBuffer {
public:
    TIEFileBuffer() = default;
    ~TIEFileBuffer();
    TIEFileBuffer(const TIEFileBuffer&) = delete;
    TIEFileBuffer& operator=(const TIEFileBuffer&) = delete;

    // Releases any previous file, creates a fresh one and gives it InSize
    // bytes (reserved on disk, so a full disk fails here, not later, on file
    // systems that can reserve). The fresh file reads as zeros. UseDisk false
    // keeps the bytes in memory instead. Any failure gives false.
    bool AllocateFile(std::int64_t InSize, const std::string& Descriptor = "~ietemp",
                      bool UseDisk = true);
    // InSize bytes from InPos, read from the file when DataAccess contains
    // iedRead; nullptr when memory is short, the range is outside the file,
    // the read fails or the store has failed before.
    void* Map(std::int64_t InPos, std::int64_t InSize, TIEDataAccess DataAccess);
    // Writes the bytes back when mapped for writing, then frees them. False
    // when the write-back failed: those bytes are lost and the store is
    // failed from then on. The mapping is released either way.
    bool UnMap(void* ptr);
    // Unmaps the most recent mapping first until none is left; false when any
    // write-back failed.
    bool UnMapAll();
    // Frees every mapping without writing anything back (the content is
    // about to be discarded or overwritten).
    void DiscardAll();
    bool CopyTo(TIEFileBuffer& Dest, std::int64_t InPos, std::int64_t InSize);
    bool CopyFrom(std::int64_t DestPos, const void* Source, std::int64_t Size);
    bool ReadAt(std::int64_t Pos, void* Dest, std::int64_t Size);
    bool WriteAt(std::int64_t Pos, const void* Src, std::int64_t Size);
    // Writes Size bytes from Pos by repeating Chunk (ChunkSize bytes) from
    // its start; the last copy may be cut short.
    bool WriteRepeated(std::int64_t Pos, std::int64_t Size, const void* Chunk, std::int64_t ChunkSize);
    bool ReAllocateFile(std::int64_t NewSize);
    bool IsAllocated() const { return fFd >= 0 || fUseMemory; }
    void DeAllocate();
    // A read or write has failed since the file was allocated.
    bool Failed() const { return fFailed; }

    // The name the file was created under (already removed from its folder).
    const std::string& FileName() const { return fFileName; }
    std::int64_t Size() const { return fSize; }
    int MappedCount() const { return int(fMapped.size()); }

private:
    struct TMapping {
        std::int64_t pos, size;
        void* ptr;
        void* block;
        TIEDataAccess access;
    };

    int fFd = -1;
    bool fUseMemory = false;
    bool fFailed = false;
    std::vector<std::uint8_t> fMemoryFile;
    std::string fFileName;
    std::int64_t fSize = 0;
    std::vector<TMapping> fMapped;
};
