// Several images written as one icon file, each at its own size and at the
// depth its own record asks for: what Save As writes when the list holds
// two or more images and the name ends in ".ico".
//
// It lives with the icon codec rather than in io/, whose other writers it
// resembles, because it writes the icon's bitmap images with the codec's
// own pieces, and io/ may not include codecs/. The window (app/) calls it
// directly; nothing in io/ needs it.
#pragma once

#include <span>
#include <string>

#include "base/TStream.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIOParams.h"
#include "io/IEProgress.h"

// One image to write: its buffer (never changed) and its record, which the
// writer updates (see WriteIcoImagesStream). Both stay the caller's.
struct TIcoImage {
    TIEBitmap* Bitmap = nullptr;
    TIOParams* Params = nullptr;
};

// Writes Images, in order, as one icon at the stream's position: a
// directory entry and a bitmap image per image, without resampling. Each
// record first gets the depth fix-up of the icon writers (a 1-bit image is
// written at 1 bit, a grey one at 8 bits with a grey palette, a 32-bit one
// or one whose alpha has values other than 0 and 255 at 32 bits, unless the
// record asks for fewer bits; otherwise the record's BitsPerSample x
// SamplesPerPixel: 8 x 3 is 24 bits, 8 x 4 is 32, 1 x 1 is 1, 4 x 1 is 4,
// anything else, 0 x 0 included, 8); its colour map then holds the palette
// written at 4 and 8 bits, and nothing otherwise. Pixels whose alpha is
// below 255 are transparent in the image's mask; at 4 and 8 bits an image
// that has such pixels keeps palette entry 0, black, for them.
//
// Between images the progress step is called with the share done; when it
// answers false the write stops. Any failure (no image, more than 65,535,
// an empty buffer, a write the stream refuses, a file of 4 GiB or more)
// sets the abort flag of Progress.
void WriteIcoImagesStream(TStream& Stream, std::span<const TIcoImage> Images, TProgressRec& Progress);

// Writes Images into the file FileName, replacing it only when the whole
// icon was written: a failure leaves an existing file as it was and makes no
// new one. Answers whether the file was written. A file that cannot be
// created raises EInOutError, as a save does.
bool WriteIcoImages(const std::string& FileName, std::span<const TIcoImage> Images);
