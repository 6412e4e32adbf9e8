/*
 * Connects libjpeg to TStream, turning its error exits into a longjmp and its data callbacks into
 * block reads and writes. The owner classes prepare the error manager in their constructors, and
 * Create must succeed before a source or destination is attached. From then on libjpeg drives the
 * callbacks, which find their state by casting the public struct pointer back to the enclosing
 * record. C++ exceptions from the stream are caught here and become return values, since they must
 * not pass through C frames. Those values are then raised as libjpeg errors, so a jump target must
 * be live during such calls.
 */
#include "codecs/jpeg/JpegEngine.h"

#include <algorithm>

#include <jerror.h>

#include "base/TStream.h"

namespace {

[[noreturn]] void ErrorExit(j_common_ptr cinfo)
{
    // The cast works only while Pub sits at the very start of TJpegErrorManager.
    auto* err = reinterpret_cast<TJpegErrorManager*>(cinfo->err);
    err->ErrorCode = cinfo->err->msg_code;
    // The jump runs no destructors, so frames between here and the setjmp must not hold objects
    // that need one.
    std::longjmp(err->Jump, 1);
}

// Warnings (level -1) are counted; trace messages are dropped. Nothing is
// ever printed: a library has no business writing to stderr.
void EmitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return;
    auto* err = reinterpret_cast<TJpegErrorManager*>(cinfo->err);
    ++cinfo->err->num_warnings;
    ++err->Warnings;
    err->LastWarning = cinfo->err->msg_code;
}

void OutputMessage(j_common_ptr) {}

// --- source --------------------------------------------------------------------------

TJpegSource& SourceOf(j_decompress_ptr cinfo)
{
    return *reinterpret_cast<TJpegSource*>(cinfo->src);
}

void InitSource(j_decompress_ptr) {}

// The next block of the image's bytes; -1 when the stream failed.
std::int64_t ReadBlock(TJpegSource& s) noexcept
{
    // With Left at 100 and a larger block, 100 bytes are requested; if only 60 arrive, Left drops
    // to 0 and the next call returns 0 without touching the stream.
    const std::int64_t want = std::min<std::int64_t>(s.Left, std::int64_t(TJpegSource::BlockSize));
    if (want <= 0)
        return 0;
    try {
        const std::int64_t got = s.Stream->Read(s.Buffer, want);
        if (got < 0)
            return -1;
        // A short read ends the data: the stream knows its length better.
        s.Left = got < want ? 0 : s.Left - got;
        return got;
    } catch (...) {
        return -1;
    }
}

// Returning TRUE each time means the decoder is never suspended. At the end of the data a made-up
// EOI marker is supplied, so a cut-off image finishes with a warning instead of an error.
boolean FillInputBuffer(j_decompress_ptr cinfo)
{
    TJpegSource& s = SourceOf(cinfo);
    std::int64_t got = ReadBlock(s);
    if (got < 0)
        ERREXIT(cinfo, JERR_FILE_READ);
    if (got == 0) {
        WARNMS(cinfo, JWRN_JPEG_EOF);
        s.Buffer[0] = 0xFF;
        s.Buffer[1] = JPEG_EOI;
        got = 2;
        s.HitEnd = true;
    }
    s.Pub.next_input_byte = s.Buffer;
    s.Pub.bytes_in_buffer = std::size_t(got);
    return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count)
{
    if (count <= 0)
        return;
    TJpegSource& s = SourceOf(cinfo);
    auto n = static_cast<std::size_t>(count);
    if (n <= s.Pub.bytes_in_buffer) {
        s.Pub.next_input_byte += n;
        s.Pub.bytes_in_buffer -= n;
        return;
    }
    // For a skip of 500 with 200 bytes buffered and Left at 1000, the stream moves by 300 and Left
    // becomes 700.
    n -= s.Pub.bytes_in_buffer;
    s.Pub.bytes_in_buffer = 0;
    // Past the block: skip in the stream, never beyond the image's bytes.
    const std::int64_t skip = std::min<std::int64_t>(std::int64_t(n), s.Left);
    bool failed = false;
    try {
        s.Stream->Seek(skip, soCurrent);
    } catch (...) {
        failed = true;
    }
    // Raised only after the handler has closed, because a longjmp out of a catch block would
    // bypass the exception's cleanup.
    if (failed)
        ERREXIT(cinfo, JERR_FILE_READ);
    s.Left -= skip;
    if (std::int64_t(n) > skip)
        s.Left = 0; // the next fill ends the image
}

// Nothing is handed back, so the stream may end up past the last byte the decoder used.
void TermSource(j_decompress_ptr) {}

// --- destination ---------------------------------------------------------------------

TJpegDestination& DestinationOf(j_compress_ptr cinfo)
{
    return *reinterpret_cast<TJpegDestination*>(cinfo->dest);
}

bool WriteBlock(TJpegDestination& d, std::size_t n) noexcept
{
    if (n == 0)
        return true;
    try {
        return d.Stream->WriteBuffer(d.Buffer, std::int64_t(n));
    } catch (...) {
        return false;
    }
}

void InitDestination(j_compress_ptr cinfo)
{
    TJpegDestination& d = DestinationOf(cinfo);
    d.Pub.next_output_byte = d.Buffer;
    d.Pub.free_in_buffer = TJpegDestination::BlockSize;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo)
{
    TJpegDestination& d = DestinationOf(cinfo);
    // libjpeg calls this with the whole block full, whatever free_in_buffer says.
    if (!WriteBlock(d, TJpegDestination::BlockSize))
        ERREXIT(cinfo, JERR_FILE_WRITE);
    d.Pub.next_output_byte = d.Buffer;
    d.Pub.free_in_buffer = TJpegDestination::BlockSize;
    return TRUE;
}

// Flushes the partly filled last block, whose length is the block size minus the free space; an
// empty block writes nothing.
void TermDestination(j_compress_ptr cinfo)
{
    TJpegDestination& d = DestinationOf(cinfo);
    if (!WriteBlock(d, TJpegDestination::BlockSize - d.Pub.free_in_buffer))
        ERREXIT(cinfo, JERR_FILE_WRITE);
    d.Pub.next_output_byte = d.Buffer;
    d.Pub.free_in_buffer = TJpegDestination::BlockSize;
}

} // namespace

void JpegInitErrorManager(TJpegErrorManager& Err)
{
    // Fills in the whole table of defaults, so the replacements must follow it.
    jpeg_std_error(&Err.Pub);
    Err.Pub.error_exit = &ErrorExit;
    Err.Pub.emit_message = &EmitMessage;
    Err.Pub.output_message = &OutputMessage;
    Err.Warnings = 0;
    Err.LastWarning = 0;
    Err.ErrorCode = 0;
}

// Only pointers are stored, so Src and Stream must outlive the decoding. A negative Limit counts
// as 0, and the empty buffer makes libjpeg's first access call FillInputBuffer.
void JpegSetSource(j_decompress_ptr cinfo, TJpegSource& Src, TStream& Stream, std::int64_t Limit)
{
    Src.Stream = &Stream;
    Src.Left = std::max<std::int64_t>(0, Limit);
    Src.HitEnd = false;
    Src.Pub.init_source = &InitSource;
    Src.Pub.fill_input_buffer = &FillInputBuffer;
    Src.Pub.skip_input_data = &SkipInputData;
    Src.Pub.resync_to_restart = &jpeg_resync_to_restart;
    Src.Pub.term_source = &TermSource;
    Src.Pub.next_input_byte = nullptr;
    Src.Pub.bytes_in_buffer = 0;
    cinfo->src = &Src.Pub;
}

// The buffer pointers are left to InitDestination, which libjpeg calls when compression starts.
void JpegSetDestination(j_compress_ptr cinfo, TJpegDestination& Dst, TStream& Stream)
{
    Dst.Stream = &Stream;
    Dst.Pub.init_destination = &InitDestination;
    Dst.Pub.empty_output_buffer = &EmptyOutputBuffer;
    Dst.Pub.term_destination = &TermDestination;
    cinfo->dest = &Dst.Pub;
}

// --- owners ---------------------------------------------------------------------------

TJpegDecompressor::TJpegDecompressor() { JpegInitErrorManager(fError); }

TJpegDecompressor::~TJpegDecompressor()
{
    // Safe in any state, also after an error inside jpeg_create_decompress
    // (the memory manager is then still null and nothing is freed).
    if (fCreated)
        jpeg_destroy_decompress(&fInfo);
}

bool TJpegDecompressor::Create()
{
    fInfo.err = &fError.Pub;
    jpeg_decompress_struct* info = &fInfo;
    // Set before the call so that the destructor also releases a creation that failed halfway.
    fCreated = true;
    return JpegTry(fError, [info] { jpeg_create_decompress(info); });
}

TJpegCompressor::TJpegCompressor() { JpegInitErrorManager(fError); }

TJpegCompressor::~TJpegCompressor()
{
    if (fCreated)
        jpeg_destroy_compress(&fInfo);
}

bool TJpegCompressor::Create()
{
    fInfo.err = &fError.Pub;
    jpeg_compress_struct* info = &fInfo;
    fCreated = true;
    return JpegTry(fError, [info] { jpeg_create_compress(info); });
}
