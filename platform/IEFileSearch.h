// The file search of this platform: the entries of one folder whose names
// match a mask, read with opendir/readdir and described with statx (fstatat
// where the kernel has no statx). The folder enumeration (io/TIEDirContent.h)
// is built on it.
//
// Names are bytes as the file system gives them: any byte but "/" and NUL,
// not necessarily UTF-8, up to the file system's own limit. Nothing here
// decodes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a name opens, symbolic links followed.
enum TIEFileKind : std::uint8_t {
    iefkOther,   // a pipe, socket or device, or a link that leads nowhere
    iefkRegular, // a regular file
    iefkFolder,  // a folder
};

// A point in time as the file system keeps it: since 1 January 1970, UTC.
struct TIEFileTime {
    std::int64_t Seconds = 0;
    std::int32_t Nanoseconds = 0;
};

struct TIEFileInfo {
    TIEFileKind Kind = iefkOther;
    // The entry itself is a symbolic link (Kind then tells what it leads to).
    bool IsLink = false;
    // Size and times of what the name opens; of the link itself when it
    // leads nowhere.
    std::int64_t Size = 0;
    // The birth time where the file system keeps one, else the time of the
    // last status change: the nearest this platform has to a creation time.
    TIEFileTime Created;
    TIEFileTime Modified;
    TIEFileTime Accessed;
};

// The entries of one folder matching a mask, "." and ".." left out, in the
// order a file manager shows them (IENaturalLess). The names are read when
// the search starts; each is described when asked for, so an entry that
// goes away in between can still be told apart.
class TIEFileSearch {
public:
    // Pattern: a folder, "/" and a mask ("photos/*.*", "/tmp/*.bmp"). A
    // pattern without "/" is a mask in the current folder. A folder that
    // cannot be opened gives a search without entries.
    explicit TIEFileSearch(const std::string& Pattern);
    ~TIEFileSearch();
    TIEFileSearch(const TIEFileSearch&) = delete;
    TIEFileSearch& operator=(const TIEFileSearch&) = delete;

    // Whether the folder could be opened and read.
    bool Valid() const { return fDirFd >= 0; }
    // The pattern's folder part with its trailing "/" ("" for the current
    // folder).
    const std::string& Prefix() const { return fPrefix; }

    // The next matching name (no path); false at the end.
    bool Next(std::string& Name);
    // Describes Name, an entry of this folder; false when it is gone or
    // cannot be described.
    bool Describe(const std::string& Name, TIEFileInfo& Info) const;

private:
    int fDirFd = -1;
    std::string fPrefix;
    std::vector<std::string> fNames;
    std::size_t fNext = 0;
};

// Whether a name matches a mask of "*" (any run of bytes) and "?" (any one
// byte), with ASCII letters compared without case. "*" and "*.*" match every
// name, names without a dot included, as the masks mean on other systems;
// so "*.bmp" takes every name whose extension is bmp in any case.
bool IEMatchesMask(std::string_view Name, std::string_view Mask);

// The order of a file manager: ASCII letters without case, runs of digits by
// their value ("img2" before "img10"), everything else by byte. Names that
// differ only in case or in leading zeros still have a fixed order between
// them ("A" before "a", "img1" before "img01"), so a sort never depends on
// the order the folder gave.
bool IENaturalLess(std::string_view A, std::string_view B);
