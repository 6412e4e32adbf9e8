// JPEG data held in memory, decoded row by row through libjpeg for the TIFF
// codec: the strips and tiles of a JPEG-compressed TIFF (TIFF Technical
// Note 2), which are abbreviated streams whose tables come once for the
// page (the JPEGTables tag), and the interchange stream an old-style JPEG
// TIFF page is assembled into; and the encoder of the TIFF writer's JPEG
// strips.
//
// The caller says which colour space the data holds (the page's
// photometric interpretation decides it, not the markers) and which one it
// wants the rows in. Every libjpeg call goes through JpegTry, so an error
// ends the work with a status instead of unwinding through C++ frames.
// Data that ends early gets a fake end of image, as the JPEG codec's own
// source does: the rows it holds decode and the rest come out grey.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "codecs/jpeg/jpeg.h"

#include <jpeglib.h>

class TJpegDecompressor;
class TStream;

class TJpegStripDecoder {
public:
    TJpegStripDecoder();
    ~TJpegStripDecoder();
    TJpegStripDecoder(const TJpegStripDecoder&) = delete;
    TJpegStripDecoder& operator=(const TJpegStripDecoder&) = delete;

    // Reads a tables-only stream (SOI, DQT and DHT segments, EOI): the
    // tables serve every image started afterwards. False when libjpeg
    // refuses it; images that carry their own tables still decode then.
    bool LoadTables(std::span<const std::uint8_t> Tables);

    // Reads the header of the image in Data (which must stay valid until
    // Finish), whose samples are in colour space In. Fails for anything
    // but 8-bit samples and for a component count In does not have.
    TJpegStatus ReadHeader(std::span<const std::uint8_t> Data, J_COLOR_SPACE In);
    // The size the header gives.
    int Width() const;
    int Height() const;
    // Starts decompressing into rows of colour space Out.
    TJpegStatus Start(J_COLOR_SPACE Out);
    int OutputComponents() const;
    // Up to Count rows (Width() x OutputComponents() bytes each) into Rows;
    // the number read, fewer (or 0) when libjpeg failed.
    int ReadRows(std::uint8_t* const* Rows, int Count);
    // Ends the image, keeping the tables for the next.
    void Finish();

private:
    struct TState;
    std::unique_ptr<TState> f;
};

// One image coded as a JPEG interchange stream (its tables inside, so that
// the strip stands alone) into a stream, for the TIFF writer: without JFIF
// or Adobe segment, since the page's photometric interpretation says what
// the samples are. YCbCr is subsampled 2 x 2, TIFF's default.
class TJpegStripEncoder {
public:
    TJpegStripEncoder();
    ~TJpegStripEncoder();
    TJpegStripEncoder(const TJpegStripEncoder&) = delete;
    TJpegStripEncoder& operator=(const TJpegStripEncoder&) = delete;

    // In: the colour space of the rows given (JCS_EXT_BGR, JCS_GRAYSCALE or
    // JCS_CMYK); File: the one coded (JCS_YCbCr or JCS_RGB from BGR rows,
    // else the rows' own); Quality 1 to 100.
    TJpegStatus Start(TStream& Out, int Width, int Height, J_COLOR_SPACE In, J_COLOR_SPACE File, int Quality);
    // Count rows, each Width pixels of In.
    TJpegStatus WriteRows(const std::uint8_t* const* Rows, int Count);
    TJpegStatus Finish();

private:
    struct TState;
    std::unique_ptr<TState> f;
};
