/*
 * Walks one folder through the file search and turns each accepted entry into a name plus
 * properties, which hold until the following GetItem call. GetItem tests for hidden first and
 * describes the entry only then, so an unwanted hidden entry costs no description. PopulateStrings
 * runs the same walk on an object of its own, with link checking off.
 */
#include "io/TIEDirContent.h"

#include <chrono>
#include <ctime>

double IEFileTimeToDateTime(const TIEFileTime& Time)
{
    using namespace std::chrono;
    const auto seconds = static_cast<std::time_t>(Time.Seconds);
    // Where time_t is narrower than 64 bits the cast can change the value; the comparison catches
    // that and answers 0 instead of a wrong date.
    if (static_cast<std::int64_t>(seconds) != Time.Seconds)
        return 0;
    std::tm local{};
    if (!localtime_r(&seconds, &local))
        return 0;
    const sys_days day{year{local.tm_year + 1900} / month(unsigned(local.tm_mon + 1)) / unsigned(local.tm_mday)};
    const double days = double((day - sys_days{year{1899} / December / 30}).count());
    const double fraction =
        (local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + Time.Nanoseconds / 1e9) / 86400.0;
    // 28 December 1899, 18:00 has days = -2 and fraction = 0.75, giving -2.75. Plain addition
    // would give -1.25, which stands for 29 December, 6:00.
    return days < 0 ? days - fraction : days + fraction;
}

TIEDirContent::TIEDirContent(const std::string& dir, bool CheckDirLinks)
    : fSearch(dir)
    , fPattern(dir)
    , fCheckLinks(CheckDirLinks)
{
}

void TIEDirContent::ClearProperties()
{
    fIsFolder = false;
    fIsHiddenFile = false;
    fIsRegularFile = false;
    fFileSizeBytes = 0;
    fCreateDate = fEditDate = fAccessDate = 0;
}

bool TIEDirContent::GetItem(std::string& sFilename, bool bGetFiles, bool bGetDirs, bool bGetHidden)
{
    sFilename.clear();
    ClearProperties();
    std::string name;
    while (fSearch.Next(name)) {
        const bool hidden = name.front() == '.';
        if (hidden && !bGetHidden)
            continue;
        TIEFileInfo info;
        // Gone since the folder was read, or not to be described: nothing to
        // tell about it, so it is not offered.
        if (!fSearch.Describe(name, info))
            continue;
        const bool folder = info.Kind == iefkFolder && (!info.IsLink || fCheckLinks);
        if (folder ? !bGetDirs : !bGetFiles)
            continue;

        sFilename = name;
        fIsFolder = folder;
        fIsHiddenFile = hidden;
        fIsRegularFile = info.Kind == iefkRegular;
        fFileSizeBytes = info.Size;
        fCreateDate = IEFileTimeToDateTime(info.Created);
        fEditDate = IEFileTimeToDateTime(info.Modified);
        fAccessDate = IEFileTimeToDateTime(info.Accessed);
        return true;
    }
    return false;
}

void TIEDirContent::PopulateStrings(const std::string& path, std::vector<std::string>& strings, bool bGetFiles,
                                    bool bGetDirs, bool bGetHidden, bool IncludePath)
{
    strings.clear();
    TIEDirContent content(path, false);
    // The prefix comes from the search, since path also holds the mask.
    const std::string prefix = IncludePath ? content.fSearch.Prefix() : std::string();
    std::string name;
    while (content.GetItem(name, bGetFiles, bGetDirs, bGetHidden))
        strings.push_back(prefix + name);
}
