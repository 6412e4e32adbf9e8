// Saving to a named file: the way the new bytes reach the target is chosen
// once, when the save starts (see the header), and carried out by Commit.
#include "io/IEFileSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "base/IEErrors.h"
#include "base/IEPosixIO.h"
#include "base/TStream.h"

namespace {

[[noreturn]] void Refuse(const std::string& FileName, int Error)
{
    throw EInOutError("Cannot create file \"" + FileName + "\". " + std::strerror(Error));
}

int OpenRetry(const char* Path, int Flags, mode_t Mode = 0)
{
    int fd = -1;
    do {
        fd = ::open(Path, Flags, Mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool TruncateRetry(int Fd, std::int64_t Size)
{
    int rc = 0;
    do {
        rc = ::ftruncate(Fd, off_t(Size));
    } while (rc < 0 && errno == EINTR);
    return rc == 0;
}

// write() rather than pwrite(): pipes and some devices have no position.
bool WriteAll(int Fd, const std::uint8_t* Data, std::int64_t Count)
{
    while (Count > 0) {
        const ssize_t n = ::write(Fd, Data, std::size_t(std::min<std::int64_t>(Count, std::int64_t(1) << 30)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        Data += n;
        Count -= n;
    }
    return true;
}

bool SyncData(int Fd)
{
    int rc = 0;
    do {
        rc = ::fdatasync(Fd);
    } while (rc < 0 && errno == EINTR);
    return rc == 0;
}

// The folder part of a path ("." for a bare name).
std::string FolderOf(const std::string& Path)
{
    const std::size_t slash = Path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : Path.substr(0, slash);
}

// Follows the symbolic links that the last part of Path is, by hand, so that
// a link to a file not yet there still names the file to create. Folders on
// the way are the kernel's to follow. Empty with Error set on failure.
std::string FollowLinks(const std::string& Path, int& Error)
{
    std::string p = Path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p;
        char buf[PATH_MAX + 1];
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
        if (n < 0 || std::size_t(n) >= sizeof buf) {
            Error = n < 0 ? errno : ENAMETOOLONG;
            return {};
        }
        const std::string link(buf, std::size_t(n));
        if (link.empty()) {
            Error = ENOENT;
            return {};
        }
        p = link[0] == '/' ? link : FolderOf(p) + "/" + link;
    }
    Error = ELOOP;
    return {};
}

// Calls Try with fresh ".part-" names beside Target until one is not taken;
// a target whose name leaves no room for the suffix gets a short name in its
// folder. Try answers 0 or an errno value; the last one is answered.
template <typename F>
int WithPartName(const std::string& Target, std::string& Name, F&& Try)
{
    std::random_device rd;
    bool shortName = false;
    int error = EEXIST;
    for (int attempt = 0; attempt < 32; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".part-%08x", unsigned(rd()));
        Name = shortName ? FolderOf(Target) + "/" + suffix : Target + suffix;
        error = Try(Name);
        if (error == 0)
            return 0;
        if (error == ENAMETOOLONG && !shortName) {
            shortName = true;
            continue;
        }
        if (error != EEXIST)
            break;
    }
    Name.clear();
    return error;
}

// A new named file beside Target, or -1 with errno set.
int CreatePartFile(const std::string& Target, std::string& Name)
{
    int fd = -1;
    const int error = WithPartName(Target, Name, [&fd](const std::string& n) {
        fd = OpenRetry(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        return fd < 0 ? errno : 0;
    });
    if (error != 0)
        errno = error;
    return error == 0 ? fd : -1;
}

// Gives an unnamed file a name: through /proc, which any user may do where
// it is mounted, else by AT_EMPTY_PATH, which needs privilege. 0 or errno.
int LinkUnnamed(int Fd, const std::string& Name)
{
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", Fd);
    if (::linkat(AT_FDCWD, proc, AT_FDCWD, Name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    const int first = errno;
    if (first == EEXIST || first == ENAMETOOLONG)
        return first;
    if (::linkat(Fd, "", AT_FDCWD, Name.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    return errno == EEXIST ? EEXIST : first;
}

} // namespace

TIEFileSave::TIEFileSave(const std::string& FileName) : fName(FileName)
{
    try {
        Open();
    } catch (...) {
        CloseFds();
        throw;
    }
}

void TIEFileSave::Open()
{
    int error = 0;
    fTarget = FollowLinks(fName, error);
    if (error != 0)
        Refuse(fName, error);
    fFolder = FolderOf(fTarget);

    const bool exists = ::stat(fTarget.c_str(), &fOld) == 0;
    if (!exists && errno != ENOENT)
        Refuse(fName, errno);
    if (!exists) {
        if (!OpenTemp(false, error))
            Refuse(fName, error);
        fWay = swNew;
        return;
    }
    if (S_ISDIR(fOld.st_mode))
        Refuse(fName, EISDIR);

    if (S_ISREG(fOld.st_mode)) {
        // Opening for writing is the one exact test of whether we may write
        // the file (modes, access lists, read-only mounts, running programs),
        // and it changes nothing. Reading too lets a failed write in place
        // put the old bytes back.
        fTargetFd = OpenRetry(fTarget.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fTargetFd < 0 && errno == EACCES)
            fTargetFd = OpenRetry(fTarget.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fTargetFd < 0)
            Refuse(fName, errno);
        ::fstat(fTargetFd, &fOld);
        // A replaced file gets a new inode, owner and links: only a file
        // that is ours alone may be replaced. When the folder takes no new
        // file, or the new one cannot have the old one's group and
        // attributes, the bytes are written in place.
        if (fOld.st_uid == ::geteuid() && fOld.st_nlink == 1 && OpenTemp(true, error)) {
            // Kept open: a copy made by Commit takes its attributes again.
            fWay = swReplace;
            return;
        }
    } else if (::faccessat(AT_FDCWD, fTarget.c_str(), W_OK, AT_EACCESS) != 0) {
        // A pipe or a device, opened only by Commit: a pipe's open waits
        // for its reader, and a failed save must not reach it at all.
        Refuse(fName, errno);
    }
    fWay = swInPlace;
    fStream = std::make_unique<TMemoryStream>();
}

TIEFileSave::~TIEFileSave() { CloseFds(); }

void TIEFileSave::CloseFds()
{
    // The unnamed file, if any, vanishes with its descriptor.
    fStream.reset();
    fTempFd = -1;
    if (!fTempName.empty())
        ::unlink(fTempName.c_str());
    fTempName.clear();
    if (fTargetFd >= 0)
        ::close(fTargetFd);
    fTargetFd = -1;
}

TStream& TIEFileSave::Stream() { return *fStream; }

std::int64_t TIEFileSave::Size() { return fStream ? fStream->Size() : 0; }

bool TIEFileSave::OpenTemp(bool Replacing, int& Error)
{
    int fd = OpenRetry(fFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    // Kernels and file systems without unnamed files say so in one of
    // these ways; a named file beside the target stands in.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        fd = CreatePartFile(fTarget, fTempName);
    if (fd < 0) {
        Error = errno;
        return false;
    }
    if (Replacing && !CopyAttributes(fd)) {
        ::close(fd);
        if (!fTempName.empty())
            ::unlink(fTempName.c_str());
        fTempName.clear();
        Error = EPERM;
        return false;
    }
    try {
        fStream = std::make_unique<TFileStream>(fd, fTempName.empty() ? fTarget : fTempName);
    } catch (...) {
        ::close(fd);
        throw;
    }
    fTempFd = fd;
    return true;
}

// Gives the new file what the old one had beyond its bytes: group,
// extended attributes (access lists, tags) and mode, in that order, since a
// change of group clears the set-id bits. False when any of it cannot be
// kept; the save is then written in place.
bool TIEFileSave::CopyAttributes(int Fd) const
{
    struct stat st {};
    if (::fstat(Fd, &st) != 0)
        return false;
    if (st.st_gid != fOld.st_gid && ::fchown(Fd, uid_t(-1), fOld.st_gid) != 0)
        return false;
    ssize_t len = ::flistxattr(fTargetFd, nullptr, 0);
    if (len < 0 && errno != ENOTSUP)
        return false;
    if (len > 0) {
        std::vector<char> names(static_cast<std::size_t>(len));
        len = ::flistxattr(fTargetFd, names.data(), names.size());
        if (len < 0)
            return false;
        for (std::size_t at = 0; at < std::size_t(len);) {
            const char* name = names.data() + at;
            at += std::strlen(name) + 1;
            ssize_t vlen = ::fgetxattr(fTargetFd, name, nullptr, 0);
            if (vlen < 0)
                return false;
            std::vector<char> value(static_cast<std::size_t>(vlen));
            vlen = ::fgetxattr(fTargetFd, name, value.data(), value.size());
            if (vlen < 0)
                return false;
            // Security labels are the system's to give; the new file has its own.
            if (::fsetxattr(Fd, name, value.data(), std::size_t(vlen), 0) != 0 &&
                std::strncmp(name, "security.", 9) != 0)
                return false;
        }
    }
    return ::fchmod(Fd, fOld.st_mode & 07777) == 0;
}

// Names the new file with a ".part-" name beside the target, the step
// before the rename. An unnamed file that cannot be linked (no /proc, no
// privilege) is copied into a named one.
bool TIEFileSave::NameTemp()
{
    const int error =
        WithPartName(fTarget, fTempName, [this](const std::string& n) { return LinkUnnamed(fTempFd, n); });
    if (error == 0)
        return true;
    std::string name;
    const int fd = CreatePartFile(fTarget, name);
    if (fd < 0)
        return false;
    fTempName = name;
    bool ok = fWay != swReplace || CopyAttributes(fd);
    const std::int64_t size = fStream->Size();
    std::vector<std::uint8_t> chunk(std::size_t(1) << 20);
    for (std::int64_t pos = 0; ok && pos < size;) {
        const std::int64_t want = std::min<std::int64_t>(size - pos, std::int64_t(chunk.size()));
        const std::int64_t got = IEPRead(fTempFd, chunk.data(), want, pos);
        ok = got > 0 && IEPWrite(fd, chunk.data(), got, pos) == got;
        pos += got;
    }
    ok = ok && (fWay != swReplace || SyncData(fd));
    ::close(fd);
    return ok;
}

// Writes the encoded bytes over the target's. On a failure part-way (a full
// file system, a file-size limit) the old bytes are written back; where the
// file may be written but not read, there are none to put back, and room
// for the new bytes is asked for before anything is overwritten.
bool TIEFileSave::WriteInPlace()
{
    auto& mem = static_cast<TMemoryStream&>(*fStream);
    const std::int64_t n = mem.Size();
    if (!S_ISREG(fOld.st_mode)) {
        const int fd = OpenRetry(fTarget.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = WriteAll(fd, mem.Memory(), n);
        ::close(fd);
        return ok;
    }
    struct stat st {};
    if (::fstat(fTargetFd, &st) != 0)
        return false;
    const std::int64_t m = st.st_size;
    std::unique_ptr<std::uint8_t[]> old;
    try {
        old = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(m));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const bool canRestore = IEPRead(fTargetFd, old.get(), m, 0) == m;
    if (n > m && ::fallocate(fTargetFd, FALLOC_FL_KEEP_SIZE, 0, off_t(n)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
        return false;
    if (IEPWrite(fTargetFd, mem.Memory(), n, 0) == n && (n >= m || TruncateRetry(fTargetFd, n)))
        return true;
    if (canRestore) {
        IEPWrite(fTargetFd, old.get(), m, 0);
        TruncateRetry(fTargetFd, m);
    }
    return false;
}

bool TIEFileSave::Commit()
{
    if (fCommitted)
        return true;
    if (!fStream)
        return false;
    bool ok = false;
    try {
        if (fWay == swInPlace) {
            ok = WriteInPlace();
        } else if (fWay == swNew && fTempName.empty() && LinkUnnamed(fTempFd, fTarget) == 0) {
            // A new name: the complete file appears at once, with nothing
            // beside it at any moment.
            ok = true;
        } else if (fWay == swReplace && !SyncData(fTempFd)) {
            // A rename that reached the disk before the bytes it names would
            // leave an empty file after a power cut; an error here is a
            // write that did not happen.
            ok = false;
        } else if (fTempName.empty() && !NameTemp()) {
            ok = false;
        } else {
            ok = ::rename(fTempName.c_str(), fTarget.c_str()) == 0;
            if (ok)
                fTempName.clear();
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    CloseFds();
    fCommitted = ok;
    return ok;
}
