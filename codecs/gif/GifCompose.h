// Composing the frames of an animated GIF on its logical screen, as a viewer
// shows them, and the cache that lets the next frame of the same file cost
// one frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/gif/GifBlocks.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIOParams.h"
#include "io/IECodec.h"
#include "io/IEProgress.h"

// Which file a cache belongs to: its name, size and modification time, so
// that a file rewritten under the same name is composed afresh.
struct TGifCacheKey {
    std::string FileName;
    std::int64_t Size = -1;
    std::int64_t ModTime = 0;

    bool Valid() const { return !FileName.empty() && Size >= 0; }
    bool operator==(const TGifCacheKey&) const = default;
};

// The key of a file on disk; invalid when it cannot be found.
TGifCacheKey GifCacheKeyOf(const std::string& FileName);

// The logical screen while frames are drawn on it: colours and coverage.
struct TGifCanvas {
    int Width = 0, Height = 0;
    std::vector<TRGB> Pixels;
    std::vector<std::uint8_t> Alpha;
};

// One composed frame kept by the all-frames cache.
struct TGifComposedFrame {
    TIEBitmap Bitmap;
    TGifFrameEntry Entry;
    // How the frame itself decoded: a frame that did not is drawn as
    // nothing for the frames after it, and fails when asked for.
    TGifStatus Status = TGifStatus::Ok;
};

// What the composer keeps in the input/output object between loads.
class TGifCompositionCache : public TIECodecState {
public:
    TGifCacheKey Key;
    TGifFileSummary Summary;
    int CanvasWidth = 0, CanvasHeight = 0;
    // The frame the canvas shows (-1: nothing kept), its entry, and where
    // the blocks after it start.
    int Index = -1;
    TGifFrameEntry Frame;
    std::int64_t ResumePos = 0;
    TGifCanvas Canvas;
    // The canvas before the last frame, kept while that frame is to be
    // replaced by what was under it.
    TGifCanvas Saved;
    bool HasSaved = false;
    int PrevDisposal = 0;
    int PrevLeft = 0, PrevTop = 0, PrevWidth = 0, PrevHeight = 0;
    TIEPixelFormat Format = ieNull;
    // Every frame composed once (the all-frames mode), when complete.
    std::vector<std::unique_ptr<TGifComposedFrame>> All;
    // How many frames the last load decoded: what the cache saves.
    int LastDecodedFrames = 0;
};

struct TGifComposeOptions {
    // Keep the composed frame for the next load of the same file (needs a
    // valid key and a state slot).
    bool UseCache = false;
    // Compose every frame once and keep them all (when they fit the memory
    // budget; otherwise as UseCache).
    bool AllFrames = false;
    TGifCacheKey Key;
    // Bytes of the GIF from the stream's position; 0: to the stream's end.
    std::int64_t Limit = 0;
};

// The size of the composed frames: the logical screen, widened to the
// largest frame; a screen far larger than anything the frames draw on (a
// screen size no picture needs) shrinks to the area the frames reach.
// TooLarge beyond the pixel limit.
TGifStatus GifCanvasSize(const TGifFileSummary& Summary, std::int64_t MaxPixels, int& Width, int& Height);

// Loads frame Params.GIF_ImageIndex() of the GIF at the stream's position as
// it shows after the frames before it: a file with one frame gives that frame
// at its own size, one with more the whole canvas with its alpha channel
// (what no frame covers is transparent). FrameCount receives the number of
// frames. State is the input/output object's slot for the cache (nullptr:
// none). Failure sets the abort flag and leaves Bitmap as it was.
void GifComposeFrame(TStream& Stream, TIEBitmap& Bitmap, int& FrameCount, TIOParams& Params, TProgressRec& Progress,
                     std::unique_ptr<TIECodecState>* State, const TGifComposeOptions& Options);
