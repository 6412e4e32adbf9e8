#include "platform/IEFileSearch.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char FoldAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

TIEFileKind KindOf(unsigned mode)
{
    if (S_ISREG(mode))
        return iefkRegular;
    if (S_ISDIR(mode))
        return iefkFolder;
    return iefkOther;
}

TIEFileTime FromStatx(const struct statx_timestamp& t)
{
    return {std::int64_t(t.tv_sec), std::int32_t(t.tv_nsec)};
}

TIEFileTime FromTimespec(const struct timespec& t)
{
    return {std::int64_t(t.tv_sec), std::int32_t(t.tv_nsec)};
}

// What the entry opens (Follow) or the entry itself. Answers 1 when
// described, 0 when not, -1 when the kernel has no statx.
int DescribeStatx(int DirFd, const char* Name, bool Follow, TIEFileInfo& Info)
{
    struct statx stx {};
    // No automount: describing a folder's entries must not mount anything.
    const int flags = AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT | (Follow ? 0 : AT_SYMLINK_NOFOLLOW);
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    if (::statx(DirFd, Name, flags, mask, &stx) != 0)
        return errno == ENOSYS ? -1 : 0;
    Info.Kind = KindOf(stx.stx_mode);
    Info.Size = std::int64_t(stx.stx_size);
    Info.Modified = FromStatx(stx.stx_mtime);
    Info.Accessed = FromStatx(stx.stx_atime);
    Info.Created = FromStatx((stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime);
    if (S_ISLNK(stx.stx_mode))
        Info.IsLink = true;
    return 1;
}

bool DescribeStat(int DirFd, const char* Name, bool Follow, TIEFileInfo& Info)
{
    struct stat st {};
    if (::fstatat(DirFd, Name, &st, AT_NO_AUTOMOUNT | (Follow ? 0 : AT_SYMLINK_NOFOLLOW)) != 0)
        return false;
    Info.Kind = KindOf(st.st_mode);
    Info.Size = std::int64_t(st.st_size);
    Info.Modified = FromTimespec(st.st_mtim);
    Info.Accessed = FromTimespec(st.st_atim);
    Info.Created = FromTimespec(st.st_ctim);
    if (S_ISLNK(st.st_mode))
        Info.IsLink = true;
    return true;
}

bool Describe(int DirFd, const char* Name, bool Follow, TIEFileInfo& Info)
{
    const int described = DescribeStatx(DirFd, Name, Follow, Info);
    return described < 0 ? DescribeStat(DirFd, Name, Follow, Info) : described > 0;
}

} // namespace

// --- the search ------------------------------------------------------------

TIEFileSearch::TIEFileSearch(const std::string& Pattern)
{
    const std::size_t slash = Pattern.rfind('/');
    std::string folder = ".";
    std::string mask = Pattern;
    if (slash != std::string::npos) {
        fPrefix = Pattern.substr(0, slash + 1);
        folder = slash == 0 ? std::string("/") : Pattern.substr(0, slash);
        mask = Pattern.substr(slash + 1);
    }

    int fd = -1;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    // readdir gets a descriptor of its own; fDirFd stays open for describing
    // the entries by name relative to the folder, whatever its path's length.
    const int readFd = ::dup(fd);
    DIR* dir = readFd >= 0 ? ::fdopendir(readFd) : nullptr;
    if (!dir) {
        if (readFd >= 0)
            ::close(readFd);
        ::close(fd);
        return;
    }
    fDirFd = fd;
    // A read error part-way ends the list with the names read so far.
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (IEMatchesMask(name, mask))
            fNames.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(fNames.begin(), fNames.end(),
              [](const std::string& a, const std::string& b) { return IENaturalLess(a, b); });
}

TIEFileSearch::~TIEFileSearch()
{
    if (fDirFd >= 0)
        ::close(fDirFd);
}

bool TIEFileSearch::Next(std::string& Name)
{
    if (fNext >= fNames.size())
        return false;
    Name = fNames[fNext++];
    return true;
}

bool TIEFileSearch::Describe(const std::string& Name, TIEFileInfo& Info) const
{
    Info = TIEFileInfo{};
    if (fDirFd < 0 || Name.empty() || Name.find('/') != std::string::npos)
        return false;
    if (!::Describe(fDirFd, Name.c_str(), false, Info))
        return false;
    if (!Info.IsLink)
        return true;
    // A link is described by what it leads to; one that leads nowhere keeps
    // its own description, as something that is neither file nor folder.
    TIEFileInfo target;
    if (::Describe(fDirFd, Name.c_str(), true, target)) {
        target.IsLink = true;
        Info = target;
    } else {
        Info.Kind = iefkOther;
    }
    return true;
}

// --- names -----------------------------------------------------------------

bool IEMatchesMask(std::string_view Name, std::string_view Mask)
{
    if (Mask == "*" || Mask == "*.*")
        return true;
    // Greedy matching that backs up to the last "*" only: linear in the
    // common cases and never exponential.
    std::size_t n = 0, m = 0;
    std::size_t starMask = std::string_view::npos, starName = 0;
    while (n < Name.size()) {
        if (m < Mask.size() && (Mask[m] == '?' || FoldAscii(Mask[m]) == FoldAscii(Name[n]))) {
            ++n;
            ++m;
        } else if (m < Mask.size() && Mask[m] == '*') {
            starMask = m++;
            starName = n;
        } else if (starMask != std::string_view::npos) {
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < Mask.size() && Mask[m] == '*')
        ++m;
    return m == Mask.size();
}

bool IENaturalLess(std::string_view A, std::string_view B)
{
    // The first difference in case or in leading zeros, kept to order names
    // that are otherwise the same.
    int tie = 0;
    std::size_t i = 0, j = 0;
    while (i < A.size() && j < B.size()) {
        if (IsDigit(A[i]) && IsDigit(B[j])) {
            const std::size_t startA = i, startB = j;
            while (i < A.size() && IsDigit(A[i]))
                ++i;
            while (j < B.size() && IsDigit(B[j]))
                ++j;
            // Values compared as digit strings without their leading zeros:
            // a run of any length, no overflow.
            std::size_t a = startA, b = startB;
            while (a + 1 < i && A[a] == '0')
                ++a;
            while (b + 1 < j && B[b] == '0')
                ++b;
            if (i - a != j - b)
                return i - a < j - b;
            if (const int c = A.substr(a, i - a).compare(B.substr(b, j - b)); c != 0)
                return c < 0;
            if (tie == 0 && i - startA != j - startB)
                tie = i - startA < j - startB ? -1 : 1;
            continue;
        }
        const auto a = static_cast<unsigned char>(FoldAscii(A[i]));
        const auto b = static_cast<unsigned char>(FoldAscii(B[j]));
        if (a != b)
            return a < b;
        if (tie == 0 && A[i] != B[j])
            tie = static_cast<unsigned char>(A[i]) < static_cast<unsigned char>(B[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < A.size() || j < B.size())
        return j < B.size();
    return tie < 0;
}
