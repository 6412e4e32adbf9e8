// DCX files: several PCX images (pages) behind a table of their offsets.
// The pages are read and written by the PCX codec.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codecs/pcx/pcx.h"

// The magic number and the page table. Offsets count from the first byte
// of the file and are never trusted: parse checks each against the file's
// real length.
struct TDcxTable {
    static constexpr std::uint32_t Magic = 987654321; // 0x3ADE68B1
    static constexpr int MaxPages = 1024;
    // The magic number and the longest table, its ending 0 included.
    static constexpr std::size_t MaxHeadBytes = 4 + 4 * (MaxPages + 1);

    std::vector<std::uint32_t> Offsets;

    // Parses the first bytes of a file of Length bytes (Head: as many as it
    // has, up to MaxHeadBytes). The table ends at a 0 entry, after MaxPages
    // entries or where Head ends. BadData when the magic number is missing
    // or an offset is not inside the file.
    TPcxStatus parse(std::span<const std::uint8_t> Head, std::int64_t Length);
    int Pages() const { return int(Offsets.size()); }
    // The bytes of page i: up to the next larger offset, or to the end.
    std::int64_t PageSize(int i, std::int64_t Length) const;
    // The magic number and the table with its ending 0, appended to Out.
    void serialize(std::vector<std::uint8_t>& Out) const;
};

// Reads page Params.ImageIndex of the DCX file at the stream's position;
// the index is first held to the pages there are (through its setter) and
// ImageCount becomes the number of pages. Failure sets the abort flag.
void ReadDcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly);

// Writes Bitmap as a new DCX file of one page at the stream's position.
void WriteDcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// Inserts Bitmap as page Params.ImageIndex into the DCX file that the
// stream holds from its position to its end (none: a new file), and
// rewrites it there. An index past the last page appends the page; an
// index below 0 inserts it first. A stream that holds no DCX file, or one
// whose table is full, sets the abort flag and is left as it was.
void InsertDcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// The number of pages of the DCX file at the stream's position; 0 when it
// holds none.
int CountDcxPages(TStream& Stream);

// The DCX codec as the dispatch sees it.
extern const TIECodec DcxCodec;
