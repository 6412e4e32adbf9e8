// The file-format registry: one entry per image format the library knows,
// with its display name, its extensions and whether it can be read and
// written. The load and save dispatch, the parameter record and the image
// list ask it which format an extension belongs to; the content detector
// (io/IEDetect.h) tells which format a stream holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// File type identifier; 0 means unknown.
using TIOFileType = std::int32_t;

inline constexpr TIOFileType ioUnknown = 0;
inline constexpr TIOFileType ioTIFF = 1;
inline constexpr TIOFileType ioGIF = 2;
inline constexpr TIOFileType ioJPEG = 3;
inline constexpr TIOFileType ioPCX = 4;
inline constexpr TIOFileType ioBMP = 5;
inline constexpr TIOFileType ioICO = 6;
inline constexpr TIOFileType ioCUR = 7;
inline constexpr TIOFileType ioPNG = 8;
inline constexpr TIOFileType ioWMF = 9;
inline constexpr TIOFileType ioEMF = 10;
inline constexpr TIOFileType ioTGA = 11;
inline constexpr TIOFileType ioPXM = 12;
inline constexpr TIOFileType ioJP2 = 13;
inline constexpr TIOFileType ioJ2K = 14;
inline constexpr TIOFileType ioAVI = 15;
inline constexpr TIOFileType ioWBMP = 16;
inline constexpr TIOFileType ioPS = 17;
inline constexpr TIOFileType ioPDF = 18;
inline constexpr TIOFileType ioDCX = 19;
inline constexpr TIOFileType ioRAW = 20;
inline constexpr TIOFileType ioBMPRAW = 21;
inline constexpr TIOFileType ioWMV = 22;
inline constexpr TIOFileType ioMPEG = 23;
inline constexpr TIOFileType ioPSD = 24;
inline constexpr TIOFileType ioIEV = 25;
inline constexpr TIOFileType ioLYR = 26;
inline constexpr TIOFileType ioALL = 27;
inline constexpr TIOFileType ioDICOM = 28;
inline constexpr TIOFileType ioHDP = 29;
inline constexpr TIOFileType ioSVG = 31;
inline constexpr TIOFileType ioDDS = 32;
inline constexpr TIOFileType ioHEIF = 33;
inline constexpr TIOFileType ioWEBP = 34;
inline constexpr TIOFileType ioOTHERWIC = 99;
// Values above this one designate formats of external plug-ins.
inline constexpr TIOFileType ioPLUGINBASE = 4096;
inline constexpr TIOFileType ioARCHIVE = 8292;

// Hooks of a registry entry. For the library's own formats the read and
// write hooks do nothing: their presence alone says "can read" and "can
// write"; the real work goes through the load and save dispatch.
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

    // The first extension in lower case ("" when there is none).
    std::string SuitableExtension() const;
};

// The library's own entries in registration order; the global settings
// object keeps the registry, built from this list when it is created.
std::vector<TIEFileFormatInfo> IEDefaultFileFormats();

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
