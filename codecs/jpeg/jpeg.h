// JPEG files (ITU-T T.81 through libjpeg): the header the reader reports,
// the two codec entry points (which the TIFF codec may call for JPEG data
// of its own) and the codec descriptor.
#pragma once

#include <cstdint>

#include "base/TStream.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIOParams.h"
#include "io/IECodec.h"
#include "io/IEProgress.h"

struct jpeg_decompress_struct;

// Why a JPEG could not be read or written. It stays inside the codec and
// becomes the abort flag in one place.
enum class [[nodiscard]] TJpegStatus : std::uint8_t {
    Ok,
    NoImage,     // no start of image within the bytes searched
    BadData,     // libjpeg refused the data, or a field is out of range
    Unsupported, // a valid variant this decoder lacks (12-bit samples, ...)
    TooLarge,    // beyond the pixel limit, or a marker too long to write
    Cancelled,   // the progress event asked to stop
    OutOfMemory,
    WriteFailed,
};

// What libjpeg found in the frame header and the JFIF and Adobe segments,
// and the checks made before anything is allocated.
struct TJpegHeader {
    int Width = 0;
    int Height = 0;
    int Components = 0;
    int Precision = 8;
    TIOJPEGColorspace ColorSpace = ioJPEG_YCbCr;
    bool Progressive = false;
    bool SawJFIF = false;
    int DensityUnit = 0; // 0 aspect ratio only, 1 dots per inch, 2 dots per centimetre
    int XDensity = 1;
    int YDensity = 1;
    bool SawAdobe = false;

    // From a decompressor whose header was read.
    void parse(const jpeg_decompress_struct& Info);
    // A size of at least one pixel, a colour space the reader maps, and at
    // most MaxPixels pixels.
    TJpegStatus validate(std::int64_t MaxPixels) const;
};

// What a read is asked for, beyond the codec contract's arguments.
struct TJpegReadOptions {
    // Bytes of the image from the stream's position; -1: up to the stream's end.
    std::int64_t BytesAvailable = -1;
    bool ParamsOnly = false;
    // Load the record's EXIF, IPTC and XMP fields (with Params.GetMetaData).
    bool ReadMetadata = true;
    // Convert pixels through the file's profile when the global setting asks for it.
    bool ApplyColorManagement = true;
};

// Reads one JPEG image at the stream's position into Bitmap and Params;
// failure sets the abort flag of Progress.
void ReadJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    const TJpegReadOptions& Options = {});

// Writes Bitmap as a JPEG file at the stream's position with the record's
// JPEG fields and markers; the bitmap is never changed.
void WriteJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// The JPEG codec as the dispatch sees it.
extern const TIECodec JpegCodec;
