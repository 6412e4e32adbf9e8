// Content detection. Every probe reads through Probe, which seeks to an
// offset from the start position and reads exactly what it asks for, so a
// short stream simply fails the probe. Nothing read from the stream is used
// as a count or an offset until it has been checked against the stream's
// real size. Probes that depend on engines this build does not have (a PDF
// or WebP engine, camera-raw decoders, archives, a platform imaging
// component) are left out of the order; the rest run in the fixed order
// below, the first success winning.

#include "io/IEDetect.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/IEByteReader.h"
#include "base/TStream.h"

namespace {

using Bytes = const std::uint8_t*;

using ByteSpan = std::span<const std::uint8_t>;

// Fields at fixed offsets of bytes a probe read; out of range reads 0.
std::uint16_t LE16(ByteSpan b, std::size_t at) { return TIEByteReader(b).at(at).u16le(); }
std::uint32_t LE32(ByteSpan b, std::size_t at) { return TIEByteReader(b).at(at).u32le(); }
std::uint16_t BE16(ByteSpan b, std::size_t at) { return TIEByteReader(b).at(at).u16be(); }

bool Equal(Bytes p, const char* text) { return std::memcmp(p, text, std::strlen(text)) == 0; }

// Reads relative to the position detection started at.
class Probe {
public:
    Probe(TStream& Stream, std::int64_t Start, std::int64_t Size) : fStream(Stream), fStart(Start), fSize(Size) {}

    // The stream's size, as detection took it once at the start.
    std::int64_t Size() const { return fSize; }

    // All Count bytes at Offset, or false.
    bool Read(std::int64_t Offset, void* Buffer, std::int64_t Count)
    {
        return ReadUpTo(Offset, Buffer, Count) == Count;
    }

    // Up to Count bytes at Offset; the number read.
    std::int64_t ReadUpTo(std::int64_t Offset, void* Buffer, std::int64_t Count)
    {
        if (Offset < 0 || Count < 0 || Offset > std::numeric_limits<std::int64_t>::max() - fStart)
            return 0;
        if (fStream.Seek(fStart + Offset, soBeginning) < 0)
            return 0;
        std::int64_t done = 0;
        auto* out = static_cast<std::uint8_t*>(Buffer);
        while (done < Count) {
            const std::int64_t got = fStream.Read(out + done, Count - done);
            if (got <= 0)
                break;
            done += got;
        }
        return done;
    }

    void Rewind() { fStream.Seek(fStart, soBeginning); }
    TStream& Stream() { return fStream; }

private:
    TStream& fStream;
    std::int64_t fStart;
    std::int64_t fSize;
};

// The leading text of a stream header: up to the first NUL, at most five
// characters.
std::string HeaderTag(Bytes p)
{
    std::string tag;
    for (int i = 0; i < 5 && p[i] != 0; ++i)
        tag.push_back(char(p[i]));
    return tag;
}

// --- TIFF and its relatives ------------------------------------------------

struct TiffHeader {
    bool BigEndian = false;
    bool BigTiff = false;
    std::uint64_t FirstIFD = 0;
};

std::optional<TiffHeader> ReadTiffHeader(Probe& probe)
{
    std::uint8_t h[16];
    if (!probe.Read(0, h, 8))
        return std::nullopt;
    TiffHeader header;
    if (Equal(h, "II"))
        header.BigEndian = false;
    else if (Equal(h, "MM"))
        header.BigEndian = true;
    else
        return std::nullopt;
    const TIEByteReader r(h, header.BigEndian);
    const std::uint16_t magic = r.at(2).u16();
    if (magic == 42) {
        header.FirstIFD = r.at(4).u32();
    } else if (magic == 43) {
        // BigTIFF: offset size 8, a zero word, then a 64-bit offset.
        if (!probe.Read(8, h + 8, 8) || r.at(4).u16() != 8 || r.at(6).u16() != 0)
            return std::nullopt;
        header.BigTiff = true;
        header.FirstIFD = r.at(8).u64();
    } else {
        return std::nullopt;
    }
    return header;
}

// What the detector wants to know of a first directory.
struct TiffDirectory {
    bool HasWidth = false, HasLength = false;
    std::uint64_t Width = 0, Length = 0;
    bool HasSubIFDs = false;      // 330
    bool HasTiffEPStandard = false; // 37398
    bool DngVersion = false;      // 50706, BYTE x 4
    bool RawPhotometric = false;  // 262, SHORT x 1: CFA or linear raw
    std::vector<std::uint16_t> Tags;

    bool Has(std::uint16_t tag) const { return std::find(Tags.begin(), Tags.end(), tag) != Tags.end(); }
};

// Parses the directory at Offset: its count and every entry must lie inside
// the stream. Only values stored in the entry itself are looked at.
std::optional<TiffDirectory> ReadTiffDirectory(Probe& probe, const TiffHeader& header)
{
    const std::int64_t size = probe.Size();
    const std::int64_t countLen = header.BigTiff ? 8 : 2;
    const std::int64_t entryLen = header.BigTiff ? 20 : 12;
    if (header.FirstIFD > std::uint64_t(size) || std::int64_t(header.FirstIFD) > size - countLen)
        return std::nullopt;
    const std::int64_t offset = std::int64_t(header.FirstIFD);
    std::uint8_t buf[8];
    if (!probe.Read(offset, buf, countLen))
        return std::nullopt;
    TIEByteReader countReader(buf, header.BigEndian);
    const std::uint64_t count = header.BigTiff ? countReader.u64() : countReader.u16();
    const std::int64_t room = size - offset - countLen;
    if (count > std::uint64_t(room / entryLen))
        return std::nullopt;

    TiffDirectory dir;
    constexpr std::int64_t kChunk = 64;
    std::array<std::uint8_t, kChunk * 20> chunk{};
    for (std::int64_t done = 0; done < std::int64_t(count);) {
        const std::int64_t n = std::min<std::int64_t>(kChunk, std::int64_t(count) - done);
        if (!probe.Read(offset + countLen + done * entryLen, chunk.data(), n * entryLen))
            return std::nullopt;
        for (std::int64_t i = 0; i < n; ++i) {
            TIEByteReader e(ByteSpan(chunk.data() + i * entryLen, std::size_t(entryLen)), header.BigEndian);
            const std::uint16_t tag = e.u16();
            const std::uint16_t type = e.u16();
            const std::uint64_t n_values = header.BigTiff ? e.u64() : e.u32();
            // The value field follows the count.
            std::optional<std::uint64_t> first;
            if (n_values == 1) {
                if (type == 1)
                    first = e.u8();
                else if (type == 3)
                    first = e.u16();
                else if (type == 4)
                    first = e.u32();
                else if (type == 16 && header.BigTiff)
                    first = e.u64();
            }
            if (dir.Tags.size() < 4096)
                dir.Tags.push_back(tag);
            switch (tag) {
            case 256:
                if (!dir.HasWidth && first) {
                    dir.HasWidth = true;
                    dir.Width = *first;
                }
                break;
            case 257:
                if (!dir.HasLength && first) {
                    dir.HasLength = true;
                    dir.Length = *first;
                }
                break;
            case 262:
                if (type == 3 && n_values == 1 && first && (*first == 32803 || *first == 34892))
                    dir.RawPhotometric = true;
                break;
            case 330: dir.HasSubIFDs = true; break;
            case 37398: dir.HasTiffEPStandard = true; break;
            case 50706:
                if (type == 1 && n_values == 4)
                    dir.DngVersion = true;
                break;
            default: break;
            }
        }
        done += n;
    }
    return dir;
}

// HD Photo: a little-endian TIFF-like header whose first directory holds
// the HD Photo pixel-format and image tags.
bool IsHDPhoto(Probe& probe)
{
    if (probe.Size() <= 8)
        return false;
    std::uint8_t h[8];
    if (!probe.Read(0, h, 8) || !Equal(h, "II"))
        return false;
    TiffHeader header;
    header.FirstIFD = LE32(h, 4);
    const auto dir = ReadTiffDirectory(probe, header);
    if (!dir)
        return false;
    for (std::uint16_t tag : {48256, 48257, 48129, 48320, 48321})
        if (!dir->Has(tag))
            return false;
    return true;
}

bool IsDicom(Probe& probe)
{
    std::uint8_t b[4];
    return probe.Read(128, b, 4) && Equal(b, "DICM");
}

// Signatures of camera-raw files that look like TIFF or sit in its place:
// Olympus and Panasonic headers, Fujifilm, Canon CR2 and CRW.
bool IsCameraRawHeader(Probe& probe)
{
    if (probe.Size() <= 16)
        return false;
    std::uint8_t h[16];
    if (!probe.Read(0, h, 16))
        return false;
    const bool tiffOrder = Equal(h, "II") || Equal(h, "MM");
    if (tiffOrder && (Equal(h + 2, "RO") || Equal(h + 2, "OR") || Equal(h + 2, "RS")))
        return true;
    if (Equal(h, "FUJIFILM"))
        return true;
    if (tiffOrder && Equal(h + 8, "CR"))
        return true;
    return tiffOrder && h[6] == 'H' && Equal(h + 11, "CDR");
}

// A TIFF whose first directory marks it as a camera's raw file.
bool IsCameraRawTiff(const TiffDirectory& dir)
{
    if (dir.DngVersion || dir.RawPhotometric)
        return true;
    return dir.HasSubIFDs && dir.HasTiffEPStandard && dir.HasWidth && dir.HasLength && dir.Width < 200 &&
           dir.Length < 200;
}

// --- icon and cursor -------------------------------------------------------

// The directory count when the icon or cursor directory of ResourceType is
// valid, -1 otherwise.
int IconDirectoryCount(Probe& probe, std::uint16_t ResourceType)
{
    if (probe.Size() < 23)
        return -1;
    std::uint8_t h[6];
    if (!probe.Read(0, h, 6))
        return -1;
    const int count = LE16(h, 4);
    if (LE16(h, 0) != 0 || LE16(h, 2) != ResourceType || count < 1)
        return -1;
    constexpr int kChunk = 64;
    std::uint8_t entries[kChunk * 16];
    for (int done = 0; done < count;) {
        const int n = std::min(kChunk, count - done);
        if (!probe.Read(6 + std::int64_t(done) * 16, entries, std::int64_t(n) * 16))
            return -1;
        for (int i = 0; i < n; ++i) {
            const ByteSpan e(entries + i * 16, 16);
            const std::int64_t after = 6 + std::int64_t(done + i + 1) * 16;
            if (e[3] != 0 || LE32(e, 8) == 0 || std::int64_t(LE32(e, 12)) < after)
                return -1;
        }
        done += n;
    }
    return count;
}

// --- other probes ------------------------------------------------------------

bool IsTarga(Probe& probe)
{
    std::uint8_t h[18];
    if (!probe.Read(0, h, 18))
        return false;
    const std::uint8_t imageType = h[2], depth = h[16], mapType = h[1];
    const bool typeOk = imageType == 1 || imageType == 2 || imageType == 3 || imageType == 9 || imageType == 10 ||
                        imageType == 11;
    const bool depthOk =
        depth == 1 || depth == 4 || depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
    return typeOk && depthOk && mapType <= 1 && LE16(h, 12) != 0 && LE16(h, 14) != 0;
}

// Sequential bytes for the anymap tokeniser, read a block at a time.
class ByteSource {
public:
    explicit ByteSource(Probe& probe) : fProbe(probe) {}
    int Next()
    {
        if (fAt == fLen) {
            fLen = fProbe.ReadUpTo(fOffset, fBuf, sizeof fBuf);
            fOffset += fLen;
            fAt = 0;
            if (fLen <= 0)
                return -1;
        }
        return fBuf[fAt++];
    }

private:
    Probe& fProbe;
    std::uint8_t fBuf[256];
    std::int64_t fOffset = 0, fLen = 0, fAt = 0;
};

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Portable anymap: the signature, a positive width and a positive height,
// with "#" comments (to the end of the line) allowed between them.
bool IsAnymap(Probe& probe)
{
    if (probe.Size() <= 2)
        return false;
    std::uint8_t h[2];
    if (!probe.Read(0, h, 2) || h[0] != 'P' || h[1] < '1' || h[1] > '6')
        return false;
    ByteSource src(probe);
    int c = src.Next();
    int found = 0; // non-comment tokens so far
    for (int tokens = 0; tokens < 501 && found < 3; ++tokens) {
        while (IsSpace(c))
            c = src.Next();
        if (c < 0)
            return false;
        if (c == '#') {
            while (c >= 0 && c != '\n' && c != '\r')
                c = src.Next();
            continue;
        }
        // A token runs to white space or a comment. Numbers beyond 32 bits
        // are not sizes any reader takes.
        std::string token;
        while (c >= 0 && !IsSpace(c) && c != '#') {
            if (token.size() < 16)
                token.push_back(char(c));
            else
                return false;
            c = src.Next();
        }
        if (found == 0) {
            if (token.size() != 2)
                return false;
        } else {
            std::int64_t v = 0;
            for (char d : token) {
                if (d < '0' || d > '9')
                    return false;
                v = v * 10 + (d - '0');
                if (v > std::numeric_limits<std::int32_t>::max())
                    return false;
            }
            if (v <= 0)
                return false;
        }
        ++found;
    }
    return found == 3;
}

bool IsDcx(Probe& probe)
{
    std::uint8_t b[4];
    if (!probe.Read(0, b, 4) || LE32(b, 0) != 987654321u)
        return false;
    // The page table holds at most 1024 offsets and ends with a zero one
    // (or where the data ends).
    for (std::int64_t i = 0; i < 1024; ++i) {
        if (!probe.Read(4 + i * 4, b, 4))
            break;
        const std::uint32_t offset = LE32(b, 0);
        if (offset == 0)
            break;
        if (std::int64_t(offset) >= probe.Size())
            return false;
    }
    return true;
}

bool IsWmf(Probe& probe)
{
    std::uint8_t b[18];
    std::int64_t at = 0;
    if (probe.Read(0, b, 4) && LE32(b, 0) == 0x9AC6CDD7u)
        at = 22; // placeable header
    return probe.Read(at, b, 18) && LE16(b, 0) == 1 && LE16(b, 2) == 9 && LE16(b, 16) == 0;
}

bool IsEmf(Probe& probe)
{
    std::uint8_t b[44];
    return probe.Read(0, b, 44) && LE32(b, 0) == 1 && LE32(b, 40) == 0x464D4520u;
}

bool IsPsd(Probe& probe)
{
    std::uint8_t h[26];
    if (!probe.Read(0, h, 26) || !Equal(h, "8BPS"))
        return false;
    const std::uint16_t version = BE16(h, 4), channels = BE16(h, 12), depth = BE16(h, 22), mode = BE16(h, 24);
    return (version == 1 || version == 2) && channels >= 1 && channels <= 24 &&
           ((depth >= 1 && depth <= 16) || depth == 32) && mode < 10;
}

bool StartsWith(Probe& probe, std::int64_t Offset, const char* text)
{
    std::uint8_t b[16];
    const auto len = std::int64_t(std::strlen(text));
    return probe.Read(Offset, b, len) && Equal(b, text);
}

// JPEG data after a little junk: FF D8 FF at offsets 0 to 149.
bool HasJpegMarker(Probe& probe)
{
    std::uint8_t b[152];
    const std::int64_t got = probe.ReadUpTo(0, b, sizeof b);
    for (std::int64_t i = 0; i + 2 < got; ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF)
            return true;
    return false;
}

bool HasSvgTag(Probe& probe)
{
    std::uint8_t b[500];
    const std::int64_t got = probe.ReadUpTo(0, b, sizeof b);
    static constexpr std::uint8_t kTag[] = {'<', 's', 'v', 'g'};
    return std::search(b, b + got, std::begin(kTag), std::end(kTag)) != b + got;
}

TIOFileType Detect(Probe& probe)
{
    const std::int64_t size = probe.Size();
    std::uint8_t head[12];

    // Stream headers the library writes before JPEG, PCX and TIFF data.
    const bool haveHead = size > 12 && probe.Read(0, head, 12);
    if (haveHead && HeaderTag(head) == "JFIF")
        return ioJPEG;
    if (size > 13 && StartsWith(probe, 0, "GIF"))
        return ioGIF;
    if (haveHead && HeaderTag(head) == "PCX2")
        return ioPCX;
    if (size > 4) {
        std::uint8_t b[4];
        // The older four-byte header: "PCX" and a NUL.
        if (probe.Read(0, b, 4) && Equal(b, "PCX") && b[3] == 0)
            return ioPCX;
    }
    if (size > 128) {
        // The manufacturer byte and a version alone also fit other files (a
        // Targa file whose ID is ten bytes long, a DICOM preamble): the
        // encoding and the bits per plane must be ones a PCX header holds.
        std::uint8_t b[4];
        if (probe.Read(0, b, sizeof b) && b[0] == 0x0A && b[1] <= 5 && b[2] <= 1 &&
            (b[3] == 1 || b[3] == 2 || b[3] == 4 || b[3] == 8))
            return ioPCX;
    }
    if (haveHead && HeaderTag(head) == "TIFF")
        return ioTIFF;

    if (IsHDPhoto(probe))
        return ioHDP;

    if (size > 20) {
        if (const auto header = ReadTiffHeader(probe)) {
            const auto dir = ReadTiffDirectory(probe, *header);
            if (dir && dir->Has(256) && dir->Has(257) && !IsCameraRawTiff(*dir) && !IsDicom(probe))
                return IsCameraRawHeader(probe) ? ioRAW : ioTIFF;
        }
    }

    if (size > 8) {
        std::uint8_t b[4];
        if (probe.Read(0, b, 4) && b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47)
            return ioPNG;
    }
    if (IsDicom(probe))
        return ioDICOM;
    if (IconDirectoryCount(probe, 1) > 0)
        return ioICO;
    if (IconDirectoryCount(probe, 2) > 0)
        return ioCUR;
    if (IsTarga(probe))
        return ioTGA;
    if (IsAnymap(probe))
        return ioPXM;
    {
        static constexpr std::uint8_t kJp2[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
        std::uint8_t b[12];
        if (probe.Read(0, b, 12) && std::memcmp(b, kJp2, 12) == 0)
            return ioJP2;
        if (probe.Read(0, b, 4) && BE16(b, 0) == 0xFF4F && BE16(b, 2) == 0xFF51)
            return ioJ2K;
    }
    if (StartsWith(probe, 0, "RIFF") && StartsWith(probe, 8, "AVI "))
        return ioAVI;
    if (IsDcx(probe))
        return ioDCX;
    if (IsWmf(probe))
        return ioWMF;
    if (IsEmf(probe))
        return ioEMF;
    if (IsPsd(probe))
        return ioPSD;
    // FIXME: the vector-object, layer and advanced-vector files have no
    // reader here yet, so their signatures are not probed.

    if (!IsCameraRawHeader(probe) && HasJpegMarker(probe))
        return ioJPEG;
    if (size > 14 && StartsWith(probe, 0, "BM"))
        return ioBMP;

    // Formats registered with a try hook, asked in registration order. The
    // list is copied first, as a hook may change the registry.
    const std::vector<TIEFileFormatInfo> formats = IEFileFormatList();
    for (const auto& info : formats) {
        if (!info.TryFunction)
            continue;
        probe.Rewind();
        if (info.TryFunction(probe.Stream(), true))
            return info.FileType;
    }

    if (HasSvgTag(probe))
        return ioSVG;
    return ioUnknown;
}

} // namespace

TIOFileType FindStreamFormat(TStream& Stream)
{
    std::int64_t start = 0;
    try {
        start = Stream.Position();
    } catch (...) {
        return ioUnknown;
    }
    TIOFileType result = ioUnknown;
    try {
        // Sizes are taken as 32-bit numbers; larger streams count as the
        // largest one rather than wrapping round.
        const std::int64_t size = std::clamp<std::int64_t>(Stream.Size(), 0, std::numeric_limits<std::int32_t>::max());
        Probe probe(Stream, start, size);
        result = Detect(probe);
    } catch (...) {
        result = ioUnknown;
    }
    try {
        Stream.Seek(start, soBeginning);
    } catch (...) {
    }
    return result;
}

bool IEIsIconStream(TStream& Stream)
{
    const std::int64_t start = Stream.Position();
    Probe probe(Stream, start, Stream.Size());
    const bool ok = IconDirectoryCount(probe, 1) > 0;
    Stream.Seek(start, soBeginning);
    return ok;
}

int IECursorStreamCount(TStream& Stream)
{
    const std::int64_t start = Stream.Position();
    Probe probe(Stream, start, Stream.Size());
    const int count = IconDirectoryCount(probe, 2);
    Stream.Seek(start, soBeginning);
    return count;
}

namespace {

bool IsRegularFile(const std::string& FileName)
{
    std::error_code ec;
    return !FileName.empty() && std::filesystem::is_regular_file(FileName, ec);
}

TIOFileType DetectFileContent(const std::string& FileName)
{
    try {
        TFileStream stream(FileName, fmOpenRead);
        return FindStreamFormat(stream);
    } catch (...) {
        return ioUnknown;
    }
}

} // namespace

TIOFileType FindFileFormat(const std::string& FileName, int Mode)
{
    // Only regular files: a folder has no content, and reading a pipe or a
    // device could block.
    if (!IsRegularFile(FileName))
        return ioUnknown;
    const TIOFileType content = DetectFileContent(FileName);
    const std::string ext = IEExtractFileExtLower(FileName);
    const TIEFileFormatInfo* entry = IEFileFormatGetInfo2(ext);

    if (entry && entry->FileType == ioRAW && content == ioTIFF)
        return ioRAW;
    if (entry && entry->FileType == ioRAW && content == ioOTHERWIC && Mode != 0)
        return ioRAW;
    if (entry && !entry->InternalFormat)
        return entry->FileType;

    if (Mode == 1 && content != ioUnknown) {
        if (entry) {
            if (content == ioICO || content == ioCUR)
                return entry->FileType;
            return content == entry->FileType ? content : ioUnknown;
        }
        return content == ioAVI && ext == ".avi" ? content : ioUnknown;
    }
    if (Mode == 2 && content == ioUnknown)
        return entry ? entry->FileType : ioUnknown;
    return content;
}

int IEGetFileFramesCount(const std::string& FileName)
{
    const TIOFileType type = FindFileFormat(FileName, 2);
    // A count comes from the file and drives a load per frame: no file holds
    // more frames than it has bytes, and an icon no more images than its
    // directory has room for.
    std::int64_t size = 0;
    int count = 1;
    try {
        TFileStream stream(FileName, fmOpenRead);
        size = stream.Size();
        switch (type) {
        case ioICO: {
            std::uint8_t h[6];
            if (!stream.ReadBuffer(h, 6))
                return 0;
            const std::int64_t room = (size - 6) / 16;
            return int(std::min<std::int64_t>(LE16(h, 4), room));
        }
        case ioCUR: return IECursorStreamCount(stream);
        // Nothing here reads PDF, DICOM or archives, and there is no media
        // framework to count the frames of a video or of an unknown file.
        case ioPDF:
        case ioDICOM:
        case ioARCHIVE:
        case ioUnknown:
        case ioAVI: return 0;
        default: break;
        }
        // TIFF pages, GIF frames and DCX pages too: the registry gives an
        // entry the page counter of its codec, when this build has one.
        const TIEFileFormatInfo* info = IEFileFormatGetInfo(type);
        if (info && info->CountFunction)
            count = info->CountFunction(stream);
    } catch (...) {
        return type == ioCUR ? -1 : 0;
    }
    return count > 0 ? int(std::min<std::int64_t>(count, size)) : count;
}
