// The file type identifiers: which image format a file holds, as the
// parameter record, the registry and the dispatch name it. The registry
// itself (io/IEFileFormats.h) knows each type's name and extensions.
#pragma once

#include <cstdint>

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
