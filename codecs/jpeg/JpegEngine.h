// The libjpeg side of the JPEG codec (libjpeg-turbo through its libjpeg 6.2
// interface): an error manager that never ends the process, stream source
// and destination managers over TStream, and owners of the decompressor and
// the compressor.
//
// libjpeg reports a fatal error by calling error_exit, which must not
// return. Ours jumps back with longjmp to the setjmp of JpegTry, a small
// function whose only local is the callable it was given; that callable is
// checked to be trivially destructible, and the frames in between are
// libjpeg's and our callbacks', which hold nothing to destroy. Everything
// that owns memory (the structures, the rows, the image) lives outside,
// in the owners below or in the codec, so a jump leaks nothing. No C++
// exception crosses libjpeg: the stream callbacks catch what the stream
// throws and turn it into a libjpeg error.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include <jpeglib.h>

class TStream;

struct TJpegErrorManager {
    jpeg_error_mgr Pub; // first: libjpeg hands its address back as cinfo->err
    std::jmp_buf Jump;
    // Warnings libjpeg emitted (corrupt data it recovered from) and the
    // message code of the last one.
    int Warnings = 0;
    int LastWarning = 0;
    // The message code of the error that ended the work, 0 while none.
    int ErrorCode = 0;
};

// Sets up Err as the error manager of a libjpeg object (cinfo->err := &Err.Pub).
void JpegInitErrorManager(TJpegErrorManager& Err);

// Runs Fn, a call (or a few) into libjpeg; false when libjpeg reported an
// error instead of returning. Fn must capture only pointers or references.
template <typename F>
[[nodiscard]] __attribute__((noinline)) bool JpegTry(TJpegErrorManager& Err, F&& Fn) noexcept
{
    static_assert(std::is_trivially_destructible_v<std::remove_reference_t<F>>,
                  "nothing with a destructor may live in a frame that longjmp unwinds");
    if (setjmp(Err.Jump))
        return false;
    Fn();
    return true;
}

// Source: at most Limit bytes from the stream's position (the image's bytes,
// as the caller knows them), read in blocks. When they end before the image
// does, a fake EOI marker ends it with a warning, as libjpeg's own file
// source does, so that a truncated file still gives the rows it holds.
struct TJpegSource {
    static constexpr std::size_t BlockSize = 64 * 1024;
    jpeg_source_mgr Pub; // first: libjpeg hands its address back as cinfo->src
    TStream* Stream = nullptr;
    std::int64_t Left = 0;
    bool HitEnd = false; // the fake EOI was inserted
    JOCTET Buffer[BlockSize];
};

// Installs Src as cinfo's source over Stream.
void JpegSetSource(j_decompress_ptr cinfo, TJpegSource& Src, TStream& Stream, std::int64_t Limit);

// Destination: blocks written to the stream; a write that fails or throws
// is a libjpeg error (JERR_FILE_WRITE).
struct TJpegDestination {
    static constexpr std::size_t BlockSize = 256 * 1024;
    jpeg_destination_mgr Pub; // first
    TStream* Stream = nullptr;
    JOCTET Buffer[BlockSize];
};

void JpegSetDestination(j_compress_ptr cinfo, TJpegDestination& Dst, TStream& Stream);

// The decompressor with its error manager and source. Destroying it
// releases everything libjpeg allocated, whatever state it was left in.
class TJpegDecompressor {
public:
    TJpegDecompressor();
    ~TJpegDecompressor();
    TJpegDecompressor(const TJpegDecompressor&) = delete;
    TJpegDecompressor& operator=(const TJpegDecompressor&) = delete;

    // jpeg_create_decompress; false when libjpeg could not set itself up.
    bool Create();
    jpeg_decompress_struct& Info() { return fInfo; }
    TJpegErrorManager& Error() { return fError; }
    TJpegSource& Source() { return fSource; }

private:
    jpeg_decompress_struct fInfo{};
    TJpegErrorManager fError{};
    TJpegSource fSource{};
    bool fCreated = false;
};

class TJpegCompressor {
public:
    TJpegCompressor();
    ~TJpegCompressor();
    TJpegCompressor(const TJpegCompressor&) = delete;
    TJpegCompressor& operator=(const TJpegCompressor&) = delete;

    bool Create();
    jpeg_compress_struct& Info() { return fInfo; }
    TJpegErrorManager& Error() { return fError; }
    TJpegDestination& Destination() { return fDestination; }

private:
    jpeg_compress_struct fInfo{};
    TJpegErrorManager fError{};
    TJpegDestination fDestination{};
    bool fCreated = false;
};
