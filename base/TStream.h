// Byte streams: what every codec reads and writes through. A short read or
// write is visible to the caller (the count returned is what was moved); the
// Read/WriteBuffer helpers answer whether the whole block went through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum TSeekOrigin : std::uint8_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
public:
    virtual ~TStream() = default;

    // Up to Count bytes; the number actually read (0 at the end or on error).
    virtual std::int64_t Read(void* Buffer, std::int64_t Count) = 0;
    // Up to Count bytes; the number actually written.
    virtual std::int64_t Write(const void* Buffer, std::int64_t Count) = 0;
    // The new position, or -1 when the target is before the start (the
    // position then stays). Seeking past the end is allowed.
    virtual std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) = 0;
    virtual std::int64_t Size();
    // False when the stream cannot take that size.
    virtual bool SetSize(std::int64_t NewSize);

    std::int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(std::int64_t Pos) { Seek(Pos, soBeginning); }

    bool ReadBuffer(void* Buffer, std::int64_t Count) { return Count >= 0 && Read(Buffer, Count) == Count; }
    bool WriteBuffer(const void* Buffer, std::int64_t Count) { return Count >= 0 && Write(Buffer, Count) == Count; }
    // Copies Count bytes (all remaining from the start of Source when Count
    // is 0) and answers the number copied.
    std::int64_t CopyFrom(TStream& Source, std::int64_t Count);
};

// Opening modes of a file stream.
enum TFileMode : std::uint8_t {
    fmOpenRead = 0,      // read only, other writers denied where the platform can
    fmOpenReadWrite = 1, // read and write an existing file
    fmCreate = 2,        // created anew (truncated when it exists), read and write
};

// A file on disk. Construction throws EInOutError with the path when the file
// cannot be opened or created.
class TFileStream : public TStream {
public:
    TFileStream(const std::string& FileName, TFileMode Mode);
    // Takes over an open read-write descriptor (closed with the stream);
    // FileName only names it.
    TFileStream(int Fd, const std::string& FileName);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override;
    bool SetSize(std::int64_t NewSize) override;
    const std::string& FileName() const { return fFileName; }

private:
    int fFd = -1;
    std::int64_t fPos = 0;
    std::string fFileName;
};

// A growable block in memory.
class TMemoryStream : public TStream {
public:
    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override { return std::int64_t(fData.size()); }
    bool SetSize(std::int64_t NewSize) override;
    const std::uint8_t* Memory() const { return fData.data(); }
    std::uint8_t* Memory() { return fData.data(); }
    void Clear();

private:
    std::vector<std::uint8_t> fData;
    std::int64_t fPos = 0;
};

// A read-only view of a caller's memory block, which must outlive it.
// Writes move nothing.
class TIEMemStream : public TStream {
public:
    TIEMemStream(const void* Data, std::int64_t Size);
    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override { return fSize; }
    bool SetSize(std::int64_t) override { return false; }

private:
    const std::uint8_t* fData;
    std::int64_t fSize;
    std::int64_t fPos = 0;
};

// Reads another stream through a buffer (8192 bytes by default), for readers
// that take a few bytes at a time. It starts at the wrapped stream's current
// position; seeking inside the buffer costs nothing. Writes go straight to
// the wrapped stream (the buffer is dropped first). On destruction the
// wrapped stream is left at the logical position of this one.
class TIEBufferedReadStream : public TStream {
public:
    explicit TIEBufferedReadStream(TStream& Source, int BufferSize = 8192);
    ~TIEBufferedReadStream() override;
    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override { return fSource.Size(); }
    bool SetSize(std::int64_t NewSize) override;

private:
    TStream& fSource;
    std::vector<std::uint8_t> fBuffer;
    std::int64_t fBufferStart = 0; // source position of fBuffer[0]
    std::int64_t fBufferLen = 0;   // valid bytes in fBuffer
    std::int64_t fPos = 0;         // logical position
};
