// The folder enumeration: the entries of one folder that match a file
// pattern, one per call, with "." and ".." left out, folders or files as
// asked and hidden entries unless asked for; each with its size, its three
// dates and whether it is a folder.
//
// How the notions map onto this platform:
// - hidden: a name that starts with a dot; there are no system files;
// - folder: a folder, or, when CheckLinks is set, a symbolic link that leads
//   to one (links are this platform's shortcuts; without CheckLinks a link
//   is an entry like a file, whatever it leads to, and a link that leads
//   nowhere is never a folder);
// - sizes and dates are those of what the name opens, links followed; the
//   creation date is the birth time where the file system keeps one, else
//   the time of the last status change;
// - the order is the one a file manager shows (IENaturalLess), not the
//   file system's, which is arbitrary here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/IEFileSearch.h"

class TIEDirContent {
public:
    // dir is a pattern: a folder, "/" and a mask such as "*.*" or "*.bmp"
    // (ASCII case ignored). A folder that does not exist or cannot be read
    // gives no entries; nothing here throws for it.
    TIEDirContent(const std::string& dir, bool CheckDirLinks);

    // Advances to the next accepted entry: true with sFilename set to its
    // name (no path) and the properties below filled; false, with sFilename
    // and the properties cleared, when there are no more.
    bool GetItem(std::string& sFilename, bool bGetFiles, bool bGetDirs, bool bGetHidden);

    // Replaces strings with the accepted entries of the pattern path, each
    // prefixed with path's folder part and "/" when IncludePath is set.
    static void PopulateStrings(const std::string& path, std::vector<std::string>& strings, bool bGetFiles,
                                bool bGetDirs, bool bGetHidden, bool IncludePath);

    bool IsFolder() const { return fIsFolder; }
    bool IsHiddenFile() const { return fIsHiddenFile; }
    // Whether the name opens a regular file, links followed: the only kind of
    // entry a load may open (a pipe would block it, a device never end it).
    bool IsRegularFile() const { return fIsRegularFile; }
    std::int64_t FileSizeBytes() const { return fFileSizeBytes; }
    // Days since 30 December 1899, local time, the fraction the time of day.
    double CreateDate() const { return fCreateDate; }
    double EditDate() const { return fEditDate; }
    double AccessDate() const { return fAccessDate; }
    bool CheckLinks() const { return fCheckLinks; }
    void SetCheckLinks(bool v) { fCheckLinks = v; }

    // Whether the pattern's folder could be opened and read (the search
    // handle is valid): false for a folder that does not exist or may not
    // be read, where GetItem answers false at once.
    bool Valid() const { return fSearch.Valid(); }
    // The pattern given to the constructor.
    const std::string& Pattern() const { return fPattern; }

private:
    void ClearProperties();

    TIEFileSearch fSearch;
    bool fIsFolder = false;
    bool fIsHiddenFile = false;
    bool fIsRegularFile = false;
    std::int64_t fFileSizeBytes = 0;
    double fCreateDate = 0;
    double fEditDate = 0;
    double fAccessDate = 0;
    std::string fPattern;
    bool fCheckLinks = false;
};

// A file system time as days since 30 December 1899 in local time, the
// fraction the time of day; before that day the fraction counts forward
// from midnight while the day counts back (-1.25 is 29 December 1899, 6 am).
double IEFileTimeToDateTime(const TIEFileTime& Time);
