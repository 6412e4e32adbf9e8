// What the load and save dispatch knows of a file format's codec: one
// descriptor per codec, published by its folder under codecs/ and listed
// once in codecs/IECodecs.cpp. The dispatch runs the same load and save
// skeletons for every format and calls the descriptor's hooks; whatever a
// format does differently is said here, by a hook or a named flag, and
// never by a branch on the file type in the dispatch.
//
// The contract of a hook:
// - A reader gets the stream at the image's first byte, a buffer without
//   alpha channel, a record whose metadata groups are cleared (ImageIndex
//   selects the frame), a progress record whose abort flag is clear, and
//   ParamsOnly. It fills the record's size, depth, resolution and format
//   fields; unless ParamsOnly, it allocates the buffer once and decodes row
//   by row, reporting progress and stopping when the progress step says
//   so. Failure is the abort flag (IEProgressAbort), never an exception.
// - A writer gets the stream, a buffer in a pixel format it takes, the
//   record and a progress record, chooses its encoding from BitsPerSample x
//   SamplesPerPixel and its own fields, and never changes the buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "imaging/IEFileTypes.h"
#include "platform/IEColors.h"

class TStream;
class TIEBitmap;
class TIEMask;
class TImageIO;
class TIOParams;
struct TProgressRec;

// What a codec keeps in the input/output object from one read to the next
// (a GIF's composed frame, so that frame k + 1 after frame k composes only one
// frame): made by the codec, owned by the object, dropped when another codec
// reads through it.
struct TIECodecState {
    virtual ~TIECodecState() = default;
};

// One call of a reader.
struct TIEReadCall {
    TStream& Stream;
    TIEBitmap& Bitmap;
    TIOParams& Params;
    TProgressRec& Progress;
    bool ParamsOnly = false;
    // Bytes of this image from the stream's position: what is left of the
    // stream, or the length a stream header gave.
    std::int64_t BytesAvailable = 0;
    // Out: transparency as a mask, which the dispatch copies into the
    // buffer's alpha channel after a successful read (maskToAlpha codecs).
    std::unique_ptr<TIEMask> Mask{};
    // Out: the number of images in the file, for formats that count them.
    int ImageCount = 0;
    // The input/output object running the read (nullptr for a direct call),
    // the file's name ("" for a stream), and the codec's state slot in the
    // object (nullptr when there is none: keep nothing then).
    TImageIO* IO = nullptr;
    std::string FileName{};
    std::unique_ptr<TIECodecState>* State = nullptr;
};

// One call of a writer.
struct TIEWriteCall {
    TStream& Stream;
    TIEBitmap& Bitmap;
    TIOParams& Params;
    TProgressRec& Progress;
};

using TIEReadHook = void (*)(TIEReadCall& Call);
using TIEWriteHook = void (*)(TIEWriteCall& Call);

// What a stream load does when the 12-byte stream header does not carry the
// codec's tag.
enum TIEStreamTagMismatch : std::uint8_t {
    iestmFail,              // the load fails
    iestmReadWithoutHeader, // the image is read from where the header would start
    iestmShortHeader,       // a tag sharing the first three letters marks an older
                            // 4-byte header: the image follows it and runs to the
                            // end of the stream; any other tag fails
};

// The 12-byte header that frames an image inside a caller's stream when
// TImageIO::StreamHeaders is on: the tag padded with NUL to 8 bytes, then
// the image's length as a little-endian 32-bit number.
struct TIEStreamHeader {
    const char* Tag;
    TIEStreamTagMismatch OnMismatch = iestmFail;
    // The header is written back also after a failed write.
    bool WriteAfterFailure = true;
};

struct TIECodec {
    TIOFileType FileType = ioUnknown;
    // A short name for messages ("BMP").
    const char* Name = "";

    // Hooks; nullptr where the codec has none.
    TIEReadHook Read = nullptr;
    // A header-only read; without it, Read is called with ParamsOnly.
    TIEReadHook ReadHeader = nullptr;
    TIEWriteHook Write = nullptr;
    // The number of images of a whole stream (read from its start).
    int (*CountFrames)(TStream& Stream) = nullptr;
    // Insert the buffer as image Params.ImageIndex into an existing file, or
    // replace that image. The stream holds the whole file (empty when the
    // file does not exist yet), positioned at its start; the hook rewrites it
    // in place, and for a named file the dispatch puts the result in the
    // file's place only when the hook succeeded.
    TIEWriteHook Insert = nullptr;
    TIEWriteHook Replace = nullptr;

    // The writer takes only ie1g and ie24RGB buffers: the dispatch hands it a
    // 24-bit copy of any other.
    bool needs24BitInput = false;
    // With needs24BitInput: file saves hand it 16-bit buffers (ie48RGB,
    // ie16g) as they are, so that no precision is lost on the way.
    bool keepsDeepInFiles = false;
    // The reader hands back transparency as a mask.
    bool maskToAlpha = false;
    // Loads read through a buffered stream (readers that make many small
    // reads and seeks).
    bool buffered = false;
    // Stream loads and saves framed by a stream header, when asked for.
    const TIEStreamHeader* streamHeader = nullptr;
    // Whether a save stores transparency, so that the alpha channel is to be
    // tidied first (when the global setting asks for it).
    bool (*storesTransparency)(const TIOParams& Params) = nullptr;
    // The view's background before a read, and after it the background the
    // file asks for (answering false when it asks for none).
    void (*takeBackground)(TIOParams& Params, TColor Background) = nullptr;
    bool (*giveBackground)(const TIOParams& Params, TColor& Background) = nullptr;
};

// Every codec of this build; defined in codecs/IECodecs.cpp.
std::span<const TIECodec* const> IEBuiltInCodecs();
// The codec of a file type among them, or nullptr.
const TIECodec* IEBuiltInCodec(TIOFileType FileType);
