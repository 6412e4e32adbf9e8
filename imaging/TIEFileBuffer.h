// A temporary file that holds the pixels of a buffer too large to keep in
// memory. Rows are copied into memory when mapped and written back when
// unmapped (if mapped for writing). The file is created exclusively, readable
// only by its owner, and its name is removed at once after opening: it lives
// exactly as long as it is open, so nothing is left behind even when the
// process is killed.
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
    // bytes (reserved on disk, so a full disk fails here, not later). UseDisk
    // false keeps the bytes in memory instead. Any failure gives false.
    bool AllocateFile(std::int64_t InSize, const std::string& Descriptor = "~ietemp",
                      bool UseDisk = true);
    // InSize bytes from InPos, read from the file when DataAccess contains
    // iedRead; nullptr when memory is short or the range is outside the file.
    void* Map(std::int64_t InPos, std::int64_t InSize, TIEDataAccess DataAccess);
    // Writes the bytes back when mapped for writing, then frees them.
    void UnMap(void* ptr);
    void UnMapAll();
    bool CopyTo(TIEFileBuffer& Dest, std::int64_t InPos, std::int64_t InSize);
    bool CopyFrom(std::int64_t DestPos, const void* Source, std::int64_t Size);
    bool ReadAt(std::int64_t Pos, void* Dest, std::int64_t Size);
    bool ReAllocateFile(std::int64_t NewSize);
    bool IsAllocated() const { return fFd >= 0 || fUseMemory; }
    void DeAllocate();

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
    bool WriteAt(std::int64_t Pos, const void* Src, std::int64_t Size);

    int fFd = -1;
    bool fUseMemory = false;
    std::vector<std::uint8_t> fMemoryFile;
    std::string fFileName;
    std::int64_t fSize = 0;
    std::vector<TMapping> fMapped;
};
