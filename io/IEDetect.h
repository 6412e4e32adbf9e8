// Content detection: which format a stream or a file holds, judged by
// signatures probed in a fixed order, and how many frames or pages a file
// has. Detection never throws; a short or hostile stream ends a probe.
#pragma once

#include <string>

#include "io/IEFileFormats.h"

class TStream;

// The format the stream holds from its current position, 0 when unknown.
// The position is left where it was.
TIOFileType FindStreamFormat(TStream& Stream);

// How detection from a file weighs the content against the name:
// mode 0 trusts the content alone; mode 1 accepts the content only when it
// agrees with the extension (an icon and a cursor count as agreeing); mode 2
// trusts the content and falls back to the extension when the content says
// nothing. 0 for an empty name, a missing file or anything but a regular
// file.
TIOFileType FindFileFormat(const std::string& FileName, int Mode = 0);

// The number of frames or pages of a file (1 for a single image, 0 when
// nothing here can count them, -1 for an invalid cursor file). A count read
// from the file is capped at what the file can hold: an icon's at the
// entries its directory has room for, any other at one frame per byte.
int IEGetFileFramesCount(const std::string& FileName);

// Whether the stream holds a valid icon directory (reserved 0, type 1, at
// least one entry, every entry plausible). The position is left where it was.
bool IEIsIconStream(TStream& Stream);
// The image count of a cursor directory (type 2), or -1 when the directory
// is not valid. The position is left where it was.
int IECursorStreamCount(TStream& Stream);
