// The file-format registry: one entry per image format the library knows,
// with its display name, its extensions and whether it can be read and
// written. The load and save dispatch, the parameter record and the image
// list ask it which format an extension belongs to; the content detector
// (io/IEDetect.h) tells which format a stream holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/IEFileTypes.h"

class TStream;
class TIEBitmap;
class TIOParams;
struct TIECodec;
struct TProgressRec;

// Hooks of a registry entry. For the library's own formats the read and
// write hooks do nothing: their presence alone says "can read" and "can
// write"; the real work goes through the load and save dispatch and the
// entry's codec (io/IECodec.h), when this build has one.
using TIEReadImageStream = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                                    TProgressRec& Progress, bool ParamsOnly);
using TIEWriteImageStream = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                                     TProgressRec& Progress);
using TIETryImageStream = bool (*)(TStream& Stream, bool TryingFormat);
using TIECountImageStream = int (*)(TStream& Stream);

struct TIEFileFormatInfo {
    TIOFileType FileType = ioUnknown;
    std::string FullName;
    // Upper-case extensions without dot, separated by ";" (may be empty).
    std::string Extensions;
    // True for every entry the library registers itself. Detection by
    // content defers to the extension for entries that are not.
    bool InternalFormat = false;
    TIEReadImageStream ReadFunction = nullptr;
    TIEWriteImageStream WriteFunction = nullptr;
    TIETryImageStream TryFunction = nullptr;
    TIECountImageStream CountFunction = nullptr;
    // The codec that reads and writes the library's own format in this
    // build, or nullptr.
    const TIECodec* Codec = nullptr;

    // The first extension in lower case ("" when there is none).
    std::string SuitableExtension() const;
};

// The library's own entries in registration order.
std::vector<TIEFileFormatInfo> IEDefaultFileFormats();
// The registry itself, in registration order (extension lookups take the
// first match): built from IEDefaultFileFormats at its first use.
std::vector<TIEFileFormatInfo>& IEFileFormatList();

// Lookups answer nullptr when nothing matches. The pointers stay valid until
// the registry is changed (IEFileFormatAdd / IEFileFormatRemove).
TIEFileFormatInfo* IEFileFormatGetInfo(TIOFileType FileType);
// By extension, with or without a leading ".", in any letter case; the
// first entry in registration order that lists it wins.
TIEFileFormatInfo* IEFileFormatGetInfo2(const std::string& Extension);

// Number of extensions of a format, and one of them (upper case, no dot;
// "" when the index is out of range).
int IEFileFormatGetExtCount(TIOFileType FileType);
std::string IEFileFormatGetExt(TIOFileType FileType, int Index);

// Adds a caller-built entry at the end of the registry.
void IEFileFormatAdd(const TIEFileFormatInfo& FileFormatInfo);
// Removes the first entry with that identifier, if any.
void IEFileFormatRemove(TIOFileType FileType);

// The extension of a file name with its dot, in lower case: from the last
// "." after the last "/" ("" when there is none).
std::string IEExtractFileExtLower(const std::string& FileName);

// True when a dotted extension matches a ";"-separated list of wildcards
// such as "*.bmp;*.dib". "*.*" matches everything; an extension shorter than
// two characters (the dot included) matches nothing else.
bool IEExtInWildcards(const std::string& DottedExt, const std::string& Wildcards);
// The same for a file name's extension.
bool IEFilenameInExtensions(const std::string& FileName, const std::string& Wildcards);

// The format a file name's extension stands for; video extensions give
// ioMPEG or ioWMV; 0 when unknown.
TIOFileType IEExtToFileFormat(const std::string& FileName);

// Whether a file can be opened, judged by its extension; video files count
// only when IncludeVideoFiles is true.
bool IsKnownFormat(const std::string& FileName, bool IncludeVideoFiles = false);

// The name of the file type a record last read or was given, with its first
// extension and a detail of the format ("Windows Bitmap (BMP v5)"); empty
// when the type has no registry entry.
std::string FileTypeStr(const TIOParams& Params);
