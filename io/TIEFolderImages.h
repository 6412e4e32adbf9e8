// Filling the image list from a folder with the real folder, registry and
// input/output object, and the load that both folder fills use for one file.
#pragma once

#include <string>
#include <vector>

#include "imagelist/IEFolderImages.h"
#include "imagelist/IEImageListEx.h"
#include "io/TImageIO.h"

// The folder's regular files through TIEDirContent, the verdicts through the
// registry and content detection, the loads through one input/output object
// (IELoadImageFile).
class TIEFolderImages : public IIEFolderImages {
public:
    std::vector<std::string> FileNames(const std::string& Prefix) override;
    bool IsKnownFormat(const std::string& FileName, bool IncludeVideoFiles) override;
    bool HasKnownContent(const std::string& FileName) override;
    bool Load(const std::string& FileName, TIEBitmap& Bitmap) override;

private:
    TImageIO fIO{static_cast<TIEBitmap*>(nullptr)};
};

// List.FillFromDirectory with a TIEFolderImages.
TIEFillResult IEFillFromDirectory(TIEImageListEx& List, const std::string& Directory, int Limit = -1,
                                  bool AllowUnknownFormats = false, const std::string& ExcludeExtensions = {},
                                  bool DetectFileFormat = false, const std::string& FilterMask = {},
                                  bool IncludeVideoFiles = false);

// Loads the file FileName into IO's buffer: its format by content, then by
// extension, as LoadFromFileAuto does, but with the name taken as nothing
// more than a file's name (no "::" frame index, no archive or web name: a
// folder's names are data) and only when it opens a regular file (a pipe
// would block the load, a device never end it). The record gets the name
// and type as after a load by name. Answers !IO.Aborting(); a file that
// cannot be opened or read is a false answer, never an exception.
bool IELoadImageFile(TImageIO& IO, const std::string& FileName);
