#include "io/TIEFolderImages.h"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/TStream.h"
#include "io/IEDetect.h"
#include "io/IEFileFormats.h"
#include "io/TIEDirContent.h"

namespace {

// A read-only descriptor of FileName when it is a regular file, else -1.
// Opened without blocking, so that a pipe put under an image's name cannot
// hang the caller, and checked on the descriptor itself, so that what is
// read is what was checked.
int OpenRegularFile(const std::string& FileName)
{
    int fd = -1;
    do {
        fd = ::open(FileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    // A shared lock, as every reader takes, turns away a writer that asks
    // for an exclusive one; where there is no lock, the read goes ahead.
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (rc < 0 && errno == EINTR);
    return fd;
}

// The format of an open file as FindFileFormat judges it in mode 2: the
// content, then the extension; a camera-raw extension over TIFF content,
// and an entry that is not the library's own, go by the name.
TIOFileType DetectOpenFile(TFileStream& File, const std::string& FileName)
{
    TIOFileType content = ioUnknown;
    {
        // The probes read small pieces near the start: one block serves
        // them all, instead of a system call each.
        TIEBufferedReadStream buffered(File, 4096);
        content = FindStreamFormat(buffered);
    }
    File.SetPosition(0);
    const TIEFileFormatInfo* entry = IEFileFormatGetInfo2(IEExtractFileExtLower(FileName));
    if (entry && entry->FileType == ioRAW && (content == ioTIFF || content == ioOTHERWIC))
        return ioRAW;
    if (entry && !entry->InternalFormat)
        return entry->FileType;
    if (content == ioUnknown)
        return entry ? entry->FileType : ioUnknown;
    return content;
}

} // namespace

bool IELoadImageFile(TImageIO& IO, const std::string& FileName)
{
    IO.SetAborting(true);
    try {
        const int fd = OpenRegularFile(FileName);
        if (fd < 0)
            return false;
        TFileStream file(fd, FileName);
        const TIOFileType type = DetectOpenFile(file, FileName);
        if (type == ioUnknown)
            return false;
        // A file holds one image and nothing around it, whatever the object
        // was told about streams.
        const bool streamHeaders = IO.StreamHeaders;
        IO.StreamHeaders = false;
        const bool loaded = IO.LoadFromStream(file, type);
        IO.StreamHeaders = streamHeaders;
        IO.Params().Filename = FileName;
        return loaded && !IO.Aborting();
    } catch (const std::exception&) {
        // A failed allocation or an error of the read: the file is not read.
        IO.SetAborting(true);
        return false;
    }
}

std::vector<std::string> TIEFolderImages::FileNames(const std::string& Prefix)
{
    std::vector<std::string> names;
    // Files only, hidden ones too; links are not followed to folders.
    TIEDirContent content(Prefix + "*.*", false);
    std::string name;
    while (content.GetItem(name, true, false, true))
        if (content.IsRegularFile())
            names.push_back(name);
    return names;
}

bool TIEFolderImages::IsKnownFormat(const std::string& FileName, bool IncludeVideoFiles)
{
    return ::IsKnownFormat(FileName, IncludeVideoFiles);
}

bool TIEFolderImages::HasKnownContent(const std::string& FileName)
{
    return FindFileFormat(FileName, 0) != ioUnknown;
}

bool TIEFolderImages::Load(const std::string& FileName, TIEBitmap& Bitmap)
{
    fIO.SetAttachedIEBitmap(&Bitmap);
    fIO.Params().SetImageIndex(0);
    const bool loaded = IELoadImageFile(fIO, FileName);
    // The buffer is the caller's: the object must not keep pointing at it.
    fIO.SetAttachedIEBitmap(nullptr);
    return loaded;
}

TIEFillResult IEFillFromDirectory(TIEImageListEx& List, const std::string& Directory, int Limit,
                                  bool AllowUnknownFormats, const std::string& ExcludeExtensions,
                                  bool DetectFileFormat, const std::string& FilterMask, bool IncludeVideoFiles)
{
    TIEFolderImages folder;
    return List.FillFromDirectory(folder, Directory, Limit, AllowUnknownFormats, ExcludeExtensions,
                                  DetectFileFormat, FilterMask, IncludeVideoFiles);
}
