// EXIF metadata (EXIF 2.3, JEITA CP-3451C) and the parameter record: the
// TIFF directories of an EXIF block (the main one, EXIF, GPS and
// interoperability) read into the record's EXIF fields, and the record's
// fields written back as such a block. JPEG files carry the block in APP1
// after "Exif\0\0"; TIFF files hold the same directories themselves, and
// the TIFF codec reads them through IEReadExifDirectories.
//
// Reading is bounded by the block: offsets and counts that leave it drop
// the field (IETiffDirectory), a directory is read once however often it is
// pointed to, and a missing or unreadable directory leaves its fields at
// their defaults.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/metadata/IETiffDirectory.h"
#include "imaging/TIOParams.h"

// What a read found besides the record's fields.
struct TIEExifFound {
    // The resolution tags of the main directory were there.
    bool HasResolution = false;
    // The JPEG thumbnail of the second directory, inside the block; empty
    // when there is none.
    std::span<const std::uint8_t> ThumbnailJpeg;
};

// The six bytes that begin an EXIF APP1 segment.
inline constexpr std::uint8_t IEExifSignature[6] = {'E', 'x', 'i', 'f', 0, 0};

// Whether an APP1 payload is an EXIF block.
bool IEIsExifPayload(std::span<const std::uint8_t> Payload);

// Reads a TIFF-structured EXIF block (what follows "Exif\0\0") into the
// record: EXIF_HasEXIFData, the EXIF and GPS fields and EXIF_Orientation.
// False, with the record untouched, when the block has no readable TIFF
// header and first directory.
bool IEReadExif(std::span<const std::uint8_t> Tiff, TIOParams& Params, TIEExifFound* Found = nullptr);

// Fills the record from directories already read: Main is the page's own
// (or an EXIF block's first) directory; Exif, Gps and Interop may be empty.
void IEReadExifDirectories(const TIETiffDirectory& Main, const TIETiffDirectory& Exif, const TIETiffDirectory& Gps,
                           const TIETiffDirectory& Interop, TIOParams& Params);

// GPS positions in whole degrees and minutes: a fraction of a degree (with
// no minutes and seconds given) becomes minutes, a fraction of a minute
// (with no seconds) seconds, so that every reader sees the same triple.
void IENormalizeGps(TIOParams& Params);

// The record's EXIF as a little-endian TIFF block (without the "Exif\0\0"
// prefix). The resolution is the record's DpiX and DpiY in inches, the
// orientation EXIF_Orientation, and the pixel dimensions those of the image
// written (Width x Height); fields at their "unset" values are left out.
// WithMakerNote false leaves the maker note out.
std::vector<std::uint8_t> IEBuildExif(const TIOParams& Params, int Width, int Height, bool WithMakerNote = true);

// The same directories as writers, for a file that holds them itself (a
// TIFF page): Main receives the descriptive tags of the first directory and
// the pointers to the others, which live in the same object.
struct TIEExifWriters {
    TIETiffDirectoryWriter Main, Exif, Gps, Interop;
    TIEExifWriters() = default;
    TIEExifWriters(const TIEExifWriters&) = delete;
    TIEExifWriters& operator=(const TIEExifWriters&) = delete;
};
void IEFillExifWriters(const TIOParams& Params, int Width, int Height, TIEExifWriters& Writers,
                       bool WithMakerNote = true);

// EXIF tag numbers used outside this module.
enum TIEExifTag : std::uint16_t {
    exifOrientation = 274,
    exifXResolution = 282,
    exifYResolution = 283,
    exifResolutionUnit = 296,
    exifExifPointer = 34665,
    exifGpsPointer = 34853,
    exifInteropPointer = 40965,
};
