// The blocks of a GIF file (GIF89a, sections 17 to 27) as
// plain structs with parse and serialize, shared by the reader, the writer and
// the frame inserter; the bounds-checked source the readers walk the blocks
// with; the scan of a file's block structure; and the decoding of one frame's
// indices, which the one-frame reader and the composer share.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/IETypes.h"
#include "base/TStream.h"
#include "imaging/TIOParams.h"
#include "io/IEProgress.h"

// Why a file could not be read or written. It stays inside the codec and
// becomes the abort flag in one place (GifAbortIfFailed).
enum class [[nodiscard]] TGifStatus : std::uint8_t {
    Ok,
    BadData,     // the bytes contradict the format
    Truncated,   // the data ends inside a block that is needed
    TooLarge,    // beyond the pixel limit, or more than the data can fill
    NoFrame,     // no frame at all, or none with that index
    Cancelled,   // the progress event asked to stop
    OutOfMemory,
    WriteFailed,
};

// Sets the abort flag for any status but Ok.
void GifAbortIfFailed(TProgressRec& Progress, TGifStatus Status);

// Block introducers and extension labels.
inline constexpr std::uint8_t gifExtensionIntroducer = 0x21; // "!"
inline constexpr std::uint8_t gifImageSeparator = 0x2C;      // ","
inline constexpr std::uint8_t gifTrailer = 0x3B;             // ";"
inline constexpr std::uint8_t gifLabelGraphicControl = 0xF9;
inline constexpr std::uint8_t gifLabelComment = 0xFE;
inline constexpr std::uint8_t gifLabelApplication = 0xFF;

// A colour table: always 256 entries, those past Count black, so that any
// index reads a defined colour.
struct TGifColorTable {
    TRGB Colors[256] = {};
    int Count = 0; // 0: no table

    // The entries of a table whose size field is SizeBits (0 to 7).
    static int EntriesFor(int SizeBits) { return 2 << (SizeBits & 7); }
    // Count entries of three bytes red, green, blue.
    void parse(std::span<const std::uint8_t> Bytes, int Entries);
    // Count entries as red, green, blue bytes.
    void serialize(std::vector<std::uint8_t>& Out, int Count) const;
    // An even grey ramp of Entries entries: what a frame without any table
    // shows.
    static TGifColorTable GreyRamp(int Entries);
};

// The header and the logical screen descriptor (13 bytes).
struct TGifScreen {
    static constexpr std::size_t Size = 13;

    std::string Version = "GIF89a"; // the signature and version, 6 characters
    std::uint16_t Width = 0;
    std::uint16_t Height = 0;
    std::uint8_t Packed = 0; // bit 7 global table, bits 4-6 colour resolution, bits 0-2 table size
    std::uint8_t BackgroundIndex = 0;
    std::uint8_t Aspect = 0;

    bool HasGlobalTable() const { return Packed & 0x80; }
    int GlobalTableEntries() const { return HasGlobalTable() ? TGifColorTable::EntriesFor(Packed & 7) : 0; }
    // "GIF" and any 3 version characters; shorter input is Truncated.
    TGifStatus parse(std::span<const std::uint8_t> Bytes);
    void serialize(std::vector<std::uint8_t>& Out) const;
};

// The graphic control extension's block: disposal, delay, transparency.
struct TGifGraphicControl {
    std::uint8_t Packed = 0; // bits 2-4 disposal, bit 0 transparent index in use
    std::uint16_t Delay = 0; // hundredths of a second
    std::uint8_t TransparentIndex = 0;

    int Disposal() const { return (Packed >> 2) & 7; }
    bool HasTransparency() const { return Packed & 1; }
    // The first sub-block's bytes; a short block reads the missing fields as 0.
    void parse(std::span<const std::uint8_t> Block);
    // The whole extension: introducer, label, the 4-byte block, terminator.
    void serialize(std::vector<std::uint8_t>& Out) const;
};

// The image descriptor after its separator (9 bytes).
struct TGifImageDescriptor {
    static constexpr std::size_t Size = 9;

    std::uint16_t Left = 0, Top = 0, Width = 0, Height = 0;
    std::uint8_t Packed = 0; // bit 7 local table, bit 6 interlaced, bits 0-2 table size

    bool HasLocalTable() const { return Packed & 0x80; }
    bool Interlaced() const { return Packed & 0x40; }
    int LocalTableEntries() const { return HasLocalTable() ? TGifColorTable::EntriesFor(Packed & 7) : 0; }
    std::int64_t Pixels() const { return std::int64_t(Width) * Height; }
    TGifStatus parse(std::span<const std::uint8_t> Bytes);
    // The separator and the 9 bytes.
    void serialize(std::vector<std::uint8_t>& Out) const;
};

// One frame as a scan of the blocks finds it.
struct TGifFrameEntry {
    int Number = 0; // 0-based
    TGifImageDescriptor Descriptor;
    TGifGraphicControl Control; // zeros when the frame has none
    bool HasControl = false;
    TGifColorTable Local;
    std::uint8_t MinCodeSize = 0;
    std::int64_t DataBytes = 0;    // the LZW data, without the sub-block lengths
    bool DataComplete = false;     // the data's terminator was found
    std::int64_t ControlPos = -1;  // the first graphic control extension since the previous frame
    std::int64_t DescriptorPos = 0; // the separator
    std::int64_t DataPos = 0;      // the minimum code size byte
    std::int64_t EndPos = 0;       // after the data's terminator (or where the data broke off)
};

// What a whole scan finds besides the frames.
struct TGifFileSummary {
    TGifScreen Screen;
    TGifColorTable Global;
    int FrameCount = 0;
    // The largest frame width and height, and the right and bottom edges
    // frames reach.
    int MaxFrameWidth = 0, MaxFrameHeight = 0;
    std::int64_t MaxRight = 0, MaxBottom = 0;
    TStringList Comments;
    int LoopCount = -1; // the NETSCAPE2.0 loop count, -1 without one
    std::int64_t TrailerPos = -1; // -1: the blocks end without a trailer
    bool Truncated = false;       // a block breaks off before the end
    // The loop extensions found ([start, end) byte ranges), which inserting
    // a frame replaces by one of its own.
    std::vector<std::pair<std::int64_t, std::int64_t>> LoopBlocks;
};

// Walks the blocks of the GIF that starts at the stream's position and ends
// at Limit bytes after it (or the stream's end): answers Ok (the summary
// filled, frames counted), BadData without the "GIF" signature, Truncated
// when the header or global table is cut short. Keep, when given, receives
// the entry of frame KeepIndex. Nothing is allocated from the file's sizes.
TGifStatus GifScanFile(TStream& Stream, std::int64_t Limit, TGifFileSummary& Summary, int KeepIndex = -1,
                       TGifFrameEntry* Keep = nullptr);


// Reads a stream between two positions through a buffer of its own, with a
// sticky failure: a read, skip or seek past the end fails, gives zeros and
// leaves ok() false. The stream may be positioned anywhere meanwhile.
class TGifSource {
public:
    TGifSource(TStream& Stream, std::int64_t Begin, std::int64_t End);

    bool ok() const { return fOk; }
    std::int64_t begin() const { return fBegin; }
    std::int64_t end() const { return fEnd; }
    std::int64_t pos() const { return fPos; }
    std::int64_t remaining() const { return fEnd - fPos; }
    void seek(std::int64_t Pos);
    void skip(std::int64_t Count);
    // One byte, or -1 at the end (which does not fail the source).
    int next();
    // Count bytes into Out; false (and a failure) when fewer are left.
    bool read(std::uint8_t* Out, std::size_t Count);

private:
    bool fill();

    TStream& fStream;
    std::int64_t fBegin, fEnd;
    std::int64_t fPos;
    std::vector<std::uint8_t> fBuffer;
    std::int64_t fBufferStart = 0, fBufferLen = 0;
    bool fOk = true;
};

// Walks the blocks from the first after the global table, frame by frame.
class TGifScanner {
public:
    explicit TGifScanner(TGifSource& Source) : fSource(Source) {}

    // Reads the header and the global table at the source's start.
    TGifStatus ReadHeader(TGifScreen& Screen, TGifColorTable& Global);
    // Continues from Pos (the byte after a frame's data), where frame Number
    // comes next.
    void ResumeAt(std::int64_t Pos, int Number);
    // The next frame, its data skipped; false when the blocks end (the
    // trailer, the end of the data, or a block cut short: see Truncated).
    bool Next(TGifFrameEntry& Frame);

    // Filled along the way when CollectText is set: comment lines and the
    // loop extensions.
    bool CollectText = false;
    TStringList Comments;
    int LoopCount = -1;
    std::vector<std::pair<std::int64_t, std::int64_t>> LoopBlocks;
    std::int64_t TrailerPos = -1;
    bool Truncated = false;
    // Where the walk stopped: after the last frame's data, or at the trailer.
    std::int64_t StopPos = 0;

private:
    // Skips sub-blocks up to the terminator; false when they break off.
    bool SkipSubBlocks();
    bool ReadExtension(std::int64_t Start);

    TGifSource& fSource;
    int fNumber = 0;
    TGifGraphicControl fControl;
    bool fHasControl = false;
    std::int64_t fControlPos = -1;
    bool fEnded = false;
};

// The decoded indices of one frame in one linear block, row after row in the
// order the file stores them (the interlace passes one after the other).
struct TGifIndices {
    int Width = 0, Height = 0;
    // Width * Height indices, with the room the decoder needs before and
    // after them.
    std::vector<std::uint8_t> Data;
    std::size_t Decoded = 0; // the indices the data reached
    // The image row of each stored row.
    std::vector<int> RowOf;

    const std::uint8_t* StoredRow(int r) const;
};

// Checks a frame against the pixel limit and against what its data can
// decode to, before anything is allocated for it.
TGifStatus GifCheckFrame(const TGifFrameEntry& Frame, std::int64_t MaxPixels);

// Reads and decodes the data of Frame (checked with GifCheckFrame first) into
// Out; after each stored row that is complete, Row(r) is called and may stop
// the decoding by answering false (Cancelled). Data that ends early, or a
// code beyond the table, ends the frame without failing: Out.Decoded tells
// how far it got. Nothing decoded at all is BadData.
TGifStatus GifDecodeFrame(TGifSource& Source, const TGifFrameEntry& Frame, TGifIndices& Out,
                          const std::function<bool(int StoredRow)>& Row);

// The row order of a frame: the interlace passes (every 8th row from 0,
// every 8th from 4, every 4th from 2, every 2nd from 1) or top to bottom.
void GifRowOrder(int Height, bool Interlaced, std::vector<int>& RowOf);
