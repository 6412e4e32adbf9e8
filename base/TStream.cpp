// Byte streams over POSIX files, owned memory, borrowed memory and a read
// buffer in front of any of them. File streams keep their own position and
// use pread/pwrite, so no other user of the descriptor can move it.
#include "base/TStream.h"

#include "base/IEPosixIO.h"

#include "base/IEErrors.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The absolute target of a seek, or -1 when it is before the start or does
// not fit in 64 bits.
std::int64_t SeekTarget(std::int64_t Offset, TSeekOrigin Origin, std::int64_t Current, std::int64_t End)
{
    std::int64_t base = 0;
    switch (Origin) {
    case soBeginning: base = 0; break;
    case soCurrent: base = Current; break;
    case soEnd: base = End; break;
    default: return -1;
    }
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, Offset, &target) || target < 0)
        return -1;
    return target;
}

// Bytes available from Pos in a block of Size bytes, capped at Count.
std::int64_t Available(std::int64_t Pos, std::int64_t Size, std::int64_t Count)
{
    if (Count <= 0 || Pos >= Size)
        return 0;
    return std::min(Count, Size - Pos);
}

} // namespace

// --- TStream ----------------------------------------------------------------

std::int64_t TStream::Size()
{
    const std::int64_t pos = Seek(0, soCurrent);
    const std::int64_t end = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return end;
}

bool TStream::SetSize(std::int64_t)
{
    return false;
}

std::int64_t TStream::CopyFrom(TStream& Source, std::int64_t Count)
{
    if (Count < 0)
        return 0;
    if (Count == 0) {
        if (Source.Seek(0, soBeginning) != 0)
            return 0;
        Count = Source.Size();
    }
    std::array<std::uint8_t, 65536> chunk;
    std::int64_t copied = 0;
    while (copied < Count) {
        const std::int64_t want = std::min<std::int64_t>(Count - copied, std::int64_t(chunk.size()));
        const std::int64_t got = Source.Read(chunk.data(), want);
        if (got <= 0)
            break;
        const std::int64_t put = Write(chunk.data(), got);
        if (put > 0)
            copied += put;
        if (put != got)
            break;
    }
    return copied;
}

// --- TFileStream ------------------------------------------------------------

TFileStream::TFileStream(const std::string& FileName, TFileMode Mode)
    : fFileName(FileName)
{
    int flags = O_CLOEXEC;
    switch (Mode) {
    case fmOpenRead: flags |= O_RDONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    case fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    default: throw EInOutError("Cannot open file \"" + FileName + "\". Invalid file mode");
    }
    const char* what = Mode == fmCreate ? "Cannot create file \"" : "Cannot open file \"";

    // A pipe opened for reading would wait for a writer for ever: reads
    // open without blocking, and only regular files are read.
    if (Mode == fmOpenRead)
        flags |= O_NONBLOCK;
    int fd = -1;
    do {
        fd = ::open(FileName.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw EInOutError(what + FileName + "\". " + std::strerror(errno));

    // open() accepts a folder for reading, but nothing here can read one.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw EInOutError(what + FileName + "\". " + std::strerror(EISDIR));
    }
    if (Mode == fmOpenRead) {
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            throw EInOutError(what + FileName + "\". Not a regular file");
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }

    // Readers announce themselves with a shared lock, so that a writer that
    // asks for an exclusive one is turned away. The lock is advisory and
    // not every file system has it; opening goes ahead without it.
    if (Mode == fmOpenRead) {
        int rc = 0;
        do {
            rc = ::flock(fd, LOCK_SH | LOCK_NB);
        } while (rc < 0 && errno == EINTR);
    }
    fFd = fd;
}

TFileStream::TFileStream(int Fd, const std::string& FileName) : fFd(Fd), fFileName(FileName) {}

TFileStream::~TFileStream()
{
    // close() is not retried on EINTR: the descriptor is gone either way on
    // Linux, and a retry could close one another thread just opened.
    if (fFd >= 0)
        ::close(fFd);
}

std::int64_t TFileStream::Read(void* Buffer, std::int64_t Count)
{
    const std::int64_t done = IEPRead(fFd, Buffer, Count, fPos);
    fPos += done;
    return done;
}

std::int64_t TFileStream::Write(const void* Buffer, std::int64_t Count)
{
    const std::int64_t done = IEPWrite(fFd, Buffer, Count, fPos);
    fPos += done;
    return done;
}

std::int64_t TFileStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    const std::int64_t end = Origin == soEnd ? Size() : 0;
    const std::int64_t target = SeekTarget(Offset, Origin, fPos, end);
    if (target < 0)
        return -1;
    fPos = target;
    return fPos;
}

std::int64_t TFileStream::Size()
{
    struct stat st {};
    if (::fstat(fFd, &st) != 0)
        return 0;
    return std::int64_t(st.st_size);
}

bool TFileStream::SetSize(std::int64_t NewSize)
{
    if (NewSize < 0)
        return false;
    int rc = 0;
    do {
        rc = ::ftruncate(fFd, off_t(NewSize));
    } while (rc < 0 && errno == EINTR);
    if (rc != 0)
        return false;
    // As with a memory stream, a position past the new end moves to it.
    fPos = std::min(fPos, NewSize);
    return true;
}

// --- TMemoryStream ----------------------------------------------------------

std::int64_t TMemoryStream::Read(void* Buffer, std::int64_t Count)
{
    const std::int64_t n = Available(fPos, Size(), Count);
    if (n > 0) {
        std::memcpy(Buffer, fData.data() + fPos, std::size_t(n));
        fPos += n;
    }
    return n;
}

std::int64_t TMemoryStream::Write(const void* Buffer, std::int64_t Count)
{
    if (Count <= 0)
        return 0;
    std::int64_t end = 0;
    if (__builtin_add_overflow(fPos, Count, &end))
        return 0;
    if (end > Size() && !SetSize(end))
        return 0;
    std::memcpy(fData.data() + fPos, Buffer, std::size_t(Count));
    fPos = end;
    return Count;
}

std::int64_t TMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    const std::int64_t target = SeekTarget(Offset, Origin, fPos, Size());
    if (target < 0)
        return -1;
    fPos = target;
    return fPos;
}

bool TMemoryStream::SetSize(std::int64_t NewSize)
{
    if (NewSize < 0 || std::uint64_t(NewSize) > fData.max_size())
        return false;
    try {
        // Growing by doubling keeps a stream written a few bytes at a time
        // from reallocating on every write; resize alone may grow exactly.
        const auto wanted = std::size_t(NewSize);
        if (wanted > fData.capacity()) {
            const std::size_t doubled = fData.capacity() <= fData.max_size() / 2 ? fData.capacity() * 2 : wanted;
            fData.reserve(std::max(wanted, doubled));
        }
        fData.resize(wanted);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    fPos = std::min(fPos, NewSize);
    return true;
}

void TMemoryStream::Clear()
{
    fData.clear();
    fData.shrink_to_fit();
    fPos = 0;
}

// --- TIEMemStream -----------------------------------------------------------

TIEMemStream::TIEMemStream(const void* Data, std::int64_t Size)
    : fData(static_cast<const std::uint8_t*>(Data)), fSize(Data != nullptr && Size > 0 ? Size : 0)
{
}

std::int64_t TIEMemStream::Read(void* Buffer, std::int64_t Count)
{
    const std::int64_t n = Available(fPos, fSize, Count);
    if (n > 0) {
        std::memcpy(Buffer, fData + fPos, std::size_t(n));
        fPos += n;
    }
    return n;
}

std::int64_t TIEMemStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    const std::int64_t target = SeekTarget(Offset, Origin, fPos, fSize);
    if (target < 0)
        return -1;
    fPos = target;
    return fPos;
}

// --- TIEBufferedReadStream --------------------------------------------------

TIEBufferedReadStream::TIEBufferedReadStream(TStream& Source, int BufferSize)
    : fSource(Source), fBuffer(std::size_t(BufferSize > 0 ? BufferSize : 8192))
{
    fPos = std::max<std::int64_t>(fSource.Position(), 0);
}

TIEBufferedReadStream::~TIEBufferedReadStream()
{
    fSource.Seek(fPos, soBeginning);
}

std::int64_t TIEBufferedReadStream::Read(void* Buffer, std::int64_t Count)
{
    if (Count <= 0)
        return 0;
    auto* out = static_cast<std::uint8_t*>(Buffer);
    const auto capacity = std::int64_t(fBuffer.size());
    std::int64_t done = 0;
    while (done < Count) {
        if (fPos >= fBufferStart && fPos < fBufferStart + fBufferLen) {
            const std::int64_t n = std::min(Count - done, fBufferStart + fBufferLen - fPos);
            std::memcpy(out + done, fBuffer.data() + (fPos - fBufferStart), std::size_t(n));
            done += n;
            fPos += n;
            continue;
        }
        if (fSource.Seek(fPos, soBeginning) != fPos)
            break;
        // A block at least as large as the buffer gains nothing from it.
        if (Count - done >= capacity) {
            const std::int64_t n = fSource.Read(out + done, Count - done);
            if (n > 0) {
                done += n;
                fPos += n;
            }
            break;
        }
        fBufferStart = fPos;
        fBufferLen = std::max<std::int64_t>(fSource.Read(fBuffer.data(), capacity), 0);
        if (fBufferLen == 0)
            break;
    }
    return done;
}

std::int64_t TIEBufferedReadStream::Write(const void* Buffer, std::int64_t Count)
{
    fBufferLen = 0;
    if (Count <= 0 || fSource.Seek(fPos, soBeginning) != fPos)
        return 0;
    const std::int64_t n = fSource.Write(Buffer, Count);
    if (n > 0)
        fPos += n;
    return n;
}

std::int64_t TIEBufferedReadStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    const std::int64_t end = Origin == soEnd ? fSource.Size() : 0;
    const std::int64_t target = SeekTarget(Offset, Origin, fPos, end);
    if (target < 0)
        return -1;
    fPos = target;
    return fPos;
}

bool TIEBufferedReadStream::SetSize(std::int64_t NewSize)
{
    // Buffered bytes past a new, shorter end would otherwise still be read.
    fBufferLen = 0;
    if (!fSource.SetSize(NewSize))
        return false;
    fPos = std::min(fPos, NewSize);
    return true;
}
