// GIF files (87a and 89a): the blocks shared by the reader, the writer and
// the frame inserter, the scan of a file's block structure, the reader of one
// frame, the one-frame writer, inserting and replacing frames, and the
// codec's descriptor. Composing frames on the logical screen is in
// codecs/gif/GifCompose.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/TStream.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEMask.h"
#include "imaging/TIOParams.h"
#include "io/IECodec.h"
#include "io/IEProgress.h"

#include "codecs/gif/GifBlocks.h"

// What a read is asked for, beyond the codec contract's arguments.
struct TGifReadOptions {
    bool ParamsOnly = false;
    // Produce no alpha mask (header-only reads).
    bool IgnoreAlpha = false;
    // Bytes from the stream's position; 0: to the stream's end.
    std::int64_t Limit = 0;
};

// Reads frame Params.GIF_ImageIndex() alone, at its own size, into Bitmap and
// Params; FrameCount receives the number of frames. A transparent index or
// pixels the data does not reach give AlphaMask (0 there, 255 elsewhere).
// Failure sets the abort flag of Progress.
void ReadGifStream(TStream& Stream, TIEBitmap& Bitmap, int& FrameCount, std::unique_ptr<TIEMask>& AlphaMask,
                   TIOParams& Params, TProgressRec& Progress, const TGifReadOptions& Options = {});

// Writes Bitmap as a one-frame GIF at the stream's position, at the depth
// Params asks for; the bitmap is never changed.
void WriteGifStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// Rewrites the GIF that fills the stream from its position to its end with
// Bitmap inserted as frame Params.ImageIndex() (Replace: in place of that
// frame), the screen enlarged to hold it at (GIF_XPos, GIF_YPos) and one
// endless-loop extension after the global table; an empty stream becomes a
// new file. The stream is cut to the new length. Answers the new frame count,
// 0 on failure (the abort flag set, the stream unchanged).
int InsertGifFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   bool Replace = false);

// Rewrites the GIF that fills the stream from its position with one loop
// extension of LoopCount (0: endless) after the global table, in place of
// any it had, and the screen raised to at least the given size.
bool SetGifLoop(TStream& Stream, int LoopCount, int ScreenWidth, int ScreenHeight);

// The number of frames of the GIF that starts at the stream's position.
int GifCountFrames(TStream& Stream);

// --- shared by the one-frame reader and the composer

// The table a frame's indices go through: its local table, else the global
// one, else a grey ramp of as many entries as its minimum code size can index.
TGifColorTable GifActiveTable(const TGifFrameEntry& Frame, const TGifFileSummary& Summary);
// The bits per index of a table of that many entries (1 to 8).
int GifTableBits(int Entries);
// One bit per index and the table black, then white.
bool GifIsTwoLevel(const TGifColorTable& Table);
// ie1g for a two-level frame; otherwise ie8p when Native, else ie24RGB.
TIEPixelFormat GifFramePixelFormat(const TGifColorTable& Table, bool Native);
// The record's disposal for the file's disposal field (values past 3, which
// the format leaves undefined, mean none).
TIEGIFAction GifDisposalAction(int Disposal);
// The record's fields of the file (screen, background, comments) and of one
// frame (position, size, timing, transparency, table and depth).
void GifFillScreenParams(TIOParams& Params, const TGifFileSummary& Summary);
void GifFillFrameParams(TIOParams& Params, const TGifFrameEntry& Frame, const TGifFileSummary& Summary);
// The one-frame reader's steps after the scan: checks, allocates and decodes
// Frame into Bitmap at the frame's size, with Mask for its transparent and
// undecoded pixels (none with IgnoreAlpha). Progress runs from 0 to 100.
TGifStatus GifReadFrame(TGifSource& Source, const TGifFileSummary& Summary, const TGifFrameEntry& Frame,
                        TIEBitmap& Bitmap, std::unique_ptr<TIEMask>& Mask, bool Native, bool IgnoreAlpha,
                        TProgressRec& Progress);

// A file rewritten with an endless loop: SetGifLoop on its whole content,
// put in the file's place only once complete.
bool SetGifLoop(const std::string& FileName, int LoopCount, int ScreenWidth, int ScreenHeight);

// The GIF codec as the dispatch sees it.
extern const TIECodec GifCodec;
