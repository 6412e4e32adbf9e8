// Saving to a named file without ever damaging what was there: the image
// is written into a new file, which takes the target's place only once the
// writer succeeded. A failed save (a missing codec, a full disk, a cancel)
// leaves the target as it was.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

class TStream;
class TFileStream;

class TIEFileSave {
public:
    // Raises EInOutError when the target cannot be written.
    explicit TIEFileSave(const std::string& FileName);
    ~TIEFileSave();
    TIEFileSave(const TIEFileSave&) = delete;
    TIEFileSave& operator=(const TIEFileSave&) = delete;

    // Where the writer writes.
    TStream& Stream();
    std::int64_t Size();
    // Puts the new file in the target's place; false when that fails.
    bool Commit();

private:
    std::string fTarget, fTemp;
    std::unique_ptr<TFileStream> fStream;
    int fFd = -1;
    mode_t fMode = 0;
    bool fHadTarget = false;
    bool fCommitted = false;
    bool fInPlace = false;
};
