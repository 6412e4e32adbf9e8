// The marker segments the JPEG codec keeps and writes back (ITU-T T.81,
// annex B; JFIF 1.02; ICC.1:2010 annex B.4 for profiles in APP2 segments;
// EXIF 2.3 section 4.5.4; XMP part 3 section 1.1.3): finding the start of
// the image, telling the segments apart, joining and cutting profiles, and
// the order markers are written in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "imaging/TIOParams.h"

class TStream;

inline constexpr std::uint8_t JpegAPP0 = 0xE0;
inline constexpr std::uint8_t JpegAPP1 = 0xE1;
inline constexpr std::uint8_t JpegAPP2 = 0xE2;
inline constexpr std::uint8_t JpegAPP13 = 0xED;
inline constexpr std::uint8_t JpegAPP14 = 0xEE;
inline constexpr std::uint8_t JpegCOM = 0xFE;
// The most a segment can carry: its 16-bit length counts itself.
inline constexpr std::size_t JpegMaxPayload = 65533;
// Offsets from a stream's position at which an image may start (FF D8 FF).
inline constexpr int JpegStartSearch = 150;
// Bytes of profile an APP2 segment carries when we write one.
inline constexpr std::size_t JpegIccChunk = 32000;

// The offset (0 to JpegStartSearch - 1) from the stream's position of the
// first FF D8 FF within Available bytes, or nothing. The stream is left
// where it was.
std::optional<int> JpegFindStart(TStream& Stream, std::int64_t Available);

bool JpegIsJfif(const TIEMarker& m);       // APP0 "JFIF\0"
bool JpegIsExif(const TIEMarker& m);       // APP1 "Exif\0\0"
bool JpegIsXmp(const TIEMarker& m);        // APP1 "http://ns.adobe.com/xap/1.0/\0"
bool JpegIsPhotoshop(const TIEMarker& m);  // APP13 "Photoshop 3.0\0"
// The XMP text of an XMP segment (after its signature).
std::span<const std::uint8_t> JpegXmpText(const TIEMarker& m);
// An APP1 segment holding Text as XMP.
TIEMarker JpegXmpMarker(const std::string& Text);

// The profile the ICC APP2 segments of Markers hold, joined in chunk order;
// empty unless every chunk from 1 to the stated count is there once (the
// first of duplicates counts) and all state the same count.
std::vector<std::uint8_t> JpegJoinIcc(const std::vector<TIEMarker>& Markers);
// Profile cut into APP2 segments of at most JpegIccChunk bytes each.
std::vector<TIEMarker> JpegSplitIcc(std::span<const std::uint8_t> Profile);

// The order markers are written in: by type, ICC chunks by their number,
// and among the APP1 segments the first EXIF one first, where readers look
// for it. Stable otherwise.
void JpegSortMarkers(std::vector<TIEMarker>& Markers);
