// What the two icon writers share (the one that writes one image at several
// sizes, codecs/ico/ico.cpp, and the one that writes a list of images,
// codecs/ico/IcoImages.cpp): the output sink, the depth an image's record
// asks for, the encoding of one bitmap image and its directory entry, and
// the directory written last. Internal to the icon codec.
#pragma once

#include <cstdint>
#include <vector>

#include "base/TStream.h"
#include "codecs/ico/ico.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIOParams.h"

// Collects the output into blocks of about a megabyte and writes them to the
// stream; the first failure sticks, and nothing is written after it. A file
// whose offsets a directory entry cannot hold (4 GiB) is refused.
class TIcoSink {
public:
    static constexpr std::size_t BlockSize = std::size_t(1) << 20;

    explicit TIcoSink(TStream& Stream);

    TIcoStatus Status() const { return fStatus; }
    void Fail(TIcoStatus Status)
    {
        if (fStatus == TIcoStatus::Ok)
            fStatus = Status;
    }
    // The stream's position where the next byte lands.
    std::int64_t Position() const { return fFlushedTo + std::int64_t(fBlock.size()); }
    void Put(const void* Data, std::size_t Count);
    void Zeros(std::size_t Count);
    // Writes out what is collected: the stream's own position is then
    // Position().
    void Flush();
    // After a caller wrote to the stream itself (a PNG image): the position
    // it reached.
    void Resync();
    TStream& Stream() { return fStream; }

private:
    TStream& fStream;
    std::int64_t fStart = 0;
    std::int64_t fFlushedTo = 0;
    std::vector<std::uint8_t> fBlock;
    TIcoStatus fStatus = TIcoStatus::Ok;
};

// The depth of an image, 1, 4, 8, 24 or 32 bits, from BitsPerSample x
// SamplesPerPixel: 1 x 1 is 1; up to 4 bits at one sample 4; three samples
// 24; four 32; anything else (a record left at 0 x 0 among them) 8.
int IcoDepthOfRecord(int BitsPerSample, int SamplesPerPixel);
// The record's fields for a depth of IcoDepthOfRecord.
void IcoSetRecordDepth(TIOParams& Params, int Bits);

// The depth fix-up before an image is written, keeping what the image is:
// a 1-bit image is 1 bit; a grey image (ie8g, ie16g, ie32f) 8 bits with a
// grey palette and a 32-bit one (ie32RGB) 32 bits with its alpha, unless the
// record asks for fewer bits; with PartialAlphaTo32, any other image whose
// alpha holds values other than 0 and 255 is 32 bits; the rest keep the
// record's depth.
void IcoFixDepth(const TIEBitmap& Bitmap, TIOParams& Params, bool PartialAlphaTo32);

// Whether Bitmap has alpha a writer may read with a value below 255.
bool IcoHasTransparency(const TIEBitmap& Bitmap);

// How one bitmap image is written.
struct TIcoBitmapPlan {
    int Bits = 24; // 1, 4, 8, 24 or 32
    // Palette entry 0 is black and stands for every pixel whose alpha is
    // below 255; the colours take the others. Without it a palette image
    // keeps its own palette where it fits.
    bool ReserveTransparentIndex = false;
    int DpiX = 300, DpiY = 300;
};

// Writes Image (any pixel format, with or without alpha) as one bitmap
// image at the sink's position: the 40-byte header, the palette, the colour
// rows and the transparency (AND) mask, bottom row first. The colour rows
// always agree with the header: the image is converted to the plan's depth
// on the way (an exact two-colour reduction for 1 bit, the quantiser for 4
// and 8 bits where the image's own palette or grey levels do not fit).
// Pixels whose alpha is below 255 have their mask bit set and black colour
// bits (at 32 bits their colour and alpha stay). Palette receives the
// palette written (empty above 8 bits). Image is never changed.
TIcoStatus IcoWriteBitmapImage(TIcoSink& Sink, TIEBitmap& Image, const TIcoBitmapPlan& Plan,
                               std::vector<TRGB>& Palette);

// The directory entry of an image written at Bits: each side itself below
// 256 and 0 from 256 on; at 24 and 32 bits colour count 0, planes 1 and the
// bit count; below, colour count min(2^bits, 255), planes 0 and bit count 0.
TIcoEntry IcoDirectoryEntry(int Width, int Height, int Bits, std::int64_t Offset, std::int64_t Length);

// Reserves the header and Count entries at the sink's position (the
// directory start), to be filled by IcoFinishDirectory.
void IcoBeginDirectory(TIcoSink& Sink, int Count);
// Writes the header and the entries at the directory start and returns to
// the end.
TIcoStatus IcoFinishDirectory(TIcoSink& Sink, std::int64_t DirectoryStart, const std::vector<TIcoEntry>& Entries);
