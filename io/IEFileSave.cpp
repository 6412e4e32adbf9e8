#include "io/IEFileSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/IEErrors.h"
#include "base/TStream.h"

TIEFileSave::TIEFileSave(const std::string& FileName) : fTarget(FileName)
{
    // Replace what a symbolic link points to, not the link.
    if (char* real = ::realpath(FileName.c_str(), nullptr)) {
        fTarget = real;
        std::free(real);
    }
    struct stat st {};
    if (::stat(fTarget.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            throw EInOutError("Cannot create file \"" + FileName + "\". Not a regular file");
        fMode = st.st_mode & 07777;
        fHadTarget = true;
    }
    std::random_device rd;
    for (int attempt = 0; attempt < 16 && fFd < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".part-%08x", unsigned(rd()));
        fTemp = fTarget + suffix;
        fFd = ::open(fTemp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fFd < 0 && errno != EEXIST)
            break;
    }
    if (fFd < 0 && errno == EACCES && fHadTarget) {
        // A writable file in a folder we may not add to: written in
        // place, as a plain save would.
        fStream = std::make_unique<TFileStream>(fTarget, fmCreate);
        fInPlace = true;
        return;
    }
    if (fFd < 0)
        throw EInOutError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
    ::close(fFd);
    fStream = std::make_unique<TFileStream>(fTemp, fmOpenReadWrite);
}

TIEFileSave::~TIEFileSave()
{
    fStream.reset();
    if (!fCommitted && !fInPlace)
        ::unlink(fTemp.c_str());
}

TStream& TIEFileSave::Stream() { return *fStream; }
std::int64_t TIEFileSave::Size() { return fStream->Size(); }

bool TIEFileSave::Commit()
{
    fStream.reset();
    if (fInPlace)
        return true;
    if (fHadTarget)
        ::chmod(fTemp.c_str(), fMode);
    else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(fTemp.c_str(), 0666 & ~mask);
    }
    if (::rename(fTemp.c_str(), fTarget.c_str()) != 0)
        return false;
    fCommitted = true;
    return true;
}
