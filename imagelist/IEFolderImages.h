// What filling the image list from a folder needs of the layers above it: the
// names of a folder's files, a verdict on each file, and a load. The folder
// enumeration, the format registry and the input/output object are in io/,
// above the list, so io/ implements this (io/TIEFolderImages.h) and hands it
// to TIEImageListEx::FillFromDirectory.
#pragma once

#include <string>
#include <vector>

class TIEBitmap;

class IIEFolderImages {
public:
    virtual ~IIEFolderImages() = default;

    // The names (without path) of the regular files found under Prefix, a
    // folder followed by "/" ("" for the current folder): hidden files
    // included, folders and anything else that is not a regular file left
    // out. Empty when the folder cannot be read.
    virtual std::vector<std::string> FileNames(const std::string& Prefix) = 0;
    // Whether the file's extension names a format that can be read; video
    // formats count only with IncludeVideoFiles.
    virtual bool IsKnownFormat(const std::string& FileName, bool IncludeVideoFiles) = 0;
    // Whether the file's content is of a format the library knows.
    virtual bool HasKnownContent(const std::string& FileName) = 0;
    // Loads the file into Bitmap, its format judged by content, then by
    // extension. False when it could not be read; never throws for a bad or
    // unreadable file.
    virtual bool Load(const std::string& FileName, TIEBitmap& Bitmap) = 0;
};
