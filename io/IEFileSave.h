// Saving to a named file without ever damaging what was there. The writer
// encodes the whole file first; the target is touched only by Commit, after
// the writer succeeded, so a codec failure, a cancel or a refused target
// leaves it as it was.
//
// How the new bytes reach the target depends on what the target is:
// - a new name, or a plain file we own with one link: the writer writes an
//   unnamed file in the target's folder (O_TMPFILE), which Commit names and
//   renames over the target, keeping its mode, group and extended
//   attributes. A save killed half-way leaves no scraps. Where the file
//   system has no unnamed files, a ".part-" file beside the target stands in.
// - anything else (a file of another user, with more than one link, in a
//   folder that takes no new files; a pipe or a device): the writer writes
//   into memory, and Commit writes the bytes over the old ones, so that
//   owner, links and inode stay. When that write fails part-way (a full
//   file system), the old bytes are put back.
// A target that exists and may not be written, or cannot be created, is
// refused with EInOutError, as a plain create would be. A symbolic link is
// written through: the file it points to gets the new bytes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

class TStream;

class TIEFileSave {
public:
    // Raises EInOutError when the target cannot be written.
    explicit TIEFileSave(const std::string& FileName);
    // Without a successful Commit, discards the new bytes.
    ~TIEFileSave();
    TIEFileSave(const TIEFileSave&) = delete;
    TIEFileSave& operator=(const TIEFileSave&) = delete;

    // Where the writer writes.
    TStream& Stream();
    std::int64_t Size();
    // Puts the new bytes in the target's place; false when that fails, and
    // the target then holds its old bytes.
    bool Commit();

private:
    enum TSaveWay : std::uint8_t { swNew, swReplace, swInPlace };

    void Open();
    bool OpenTemp(bool Replacing, int& Error);
    bool CopyAttributes(int Fd) const;
    bool NameTemp();
    bool WriteInPlace();
    void CloseFds();

    std::string fName;   // as given, for messages
    std::string fTarget; // the file a symbolic link leads to
    std::string fFolder;
    TSaveWay fWay = swNew;
    struct stat fOld {};     // the target, when it exists
    int fTargetFd = -1;      // the target opened for writing (in place)
    int fTempFd = -1;        // the new file (owned by fStream)
    std::string fTempName;   // the new file's name while it has one
    std::unique_ptr<TStream> fStream;
    bool fCommitted = false;
};
