// The registry and the extension lookups. The registry is built once, at its
// first use, and shared by every input/output object.

#include "io/IEFileFormats.h"

#include <algorithm>
#include <cctype>

#include "imaging/TIOParams.h"
#include "io/IECodec.h"

namespace {

// Placeholders: the dispatch calls the per-format entry points itself, so
// these only mark an entry as readable or writable.
void PlaceholderRead(TStream&, TIEBitmap&, TIOParams&, TProgressRec&, bool) {}
// A built-in entry's hook is tested for null and nothing more (see IsKnownFormat), so calling one
// of these directly does nothing and reports nothing.
void PlaceholderWrite(TStream&, TIEBitmap&, TIOParams&, TProgressRec&) {}
// Answers false for whatever stream it is given, so a built-in entry never claims content through
// its TryFunction.
bool PlaceholderTry(TStream&, bool) { return false; }

// Builds one built-in entry and appends it, so the order of the calls becomes the registry order.
// The two flags survive only as null or non-null hooks, and later code reads them back that way.
void Register(std::vector<TIEFileFormatInfo>& List, TIOFileType FileType, const char* FullName,
              const char* Extensions, bool CanRead, bool CanWrite,
              TIECountImageStream CountFunction = nullptr)
{
    // A format that can be neither read nor written gets no entry at all, so lookups answer
    // nullptr for it rather than an entry without hooks.
    if (!CanRead && !CanWrite)
        return;
    TIEFileFormatInfo info;
    info.FileType = FileType;
    info.FullName = FullName;
    info.Extensions = Extensions;
    info.InternalFormat = true;
    info.ReadFunction = CanRead ? &PlaceholderRead : nullptr;
    info.WriteFunction = CanWrite ? &PlaceholderWrite : nullptr;
    info.TryFunction = &PlaceholderTry;
    info.CountFunction = CountFunction;
    info.Codec = IEBuiltInCodec(FileType);
    // The codec's own frame counter takes precedence over the CountFunction argument, which stands
    // when there is no codec or the codec cannot count.
    if (info.Codec && info.Codec->CountFrames)
        info.CountFunction = info.Codec->CountFrames;
    List.push_back(std::move(info));
}

std::string Lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can give.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    // The size test must come first: std::equal is given no end for b and would read past it if b
    // were shorter.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Cuts a list at each ";" and keeps the parts in order and in their letter case. "TIFF;TIF" finds
// a semicolon at 4, stores "TIFF", restarts at 5, finds no other and stores "TIF". A trailing ";"
// yields an empty last part.
std::vector<std::string> SplitExtensions(const std::string& Extensions)
{
    std::vector<std::string> parts;
    // Without this exit an empty list would come back as one empty part, and
    // IEFileFormatGetExtCount would answer 1 instead of 0.
    if (Extensions.empty())
        return parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t semi = Extensions.find(';', start);
        parts.push_back(Extensions.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos)
            break;
        start = semi + 1;
    }
    return parts;
}

std::vector<TIEFileFormatInfo>& Registry() { return IEFileFormatList(); }

} // namespace

std::vector<TIEFileFormatInfo>& IEFileFormatList()
{
    // The language makes this first initialisation happen once even with concurrent callers; it
    // does not cover later changes to the list. Callers get a reference, so an added or removed
    // entry is seen by every later lookup.
    static std::vector<TIEFileFormatInfo> list = IEDefaultFileFormats();
    return list;
}

std::string TIEFileFormatInfo::SuitableExtension() const
{
    // Without a semicolon find gives npos, and substr then takes the whole string, so a single
    // extension needs no separate case.
    return Lower(Extensions.substr(0, Extensions.find(';')));
}

// Builds a fresh list on each call, so changing the result leaves the registry alone. Order
// matters twice: between entries, the first to list an extension wins; within one entry, the first
// extension is the one SuitableExtension and FileTypeStr use.
std::vector<TIEFileFormatInfo> IEDefaultFileFormats()
{
    std::vector<TIEFileFormatInfo> list;
    Register(list, ioTIFF, "TIFF Image", "TIFF;TIF;FAX;G3F;G3N", true, true);
    Register(list, ioGIF, "GIF Image", "GIF", true, true);
    Register(list, ioJPEG, "JPEG Image", "JPEG;JPG;JPE;JIF;JFIF", true, true);
    Register(list, ioPCX, "PaintBrush", "PCX", true, true);
    Register(list, ioBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true);
    Register(list, ioBMPRAW, "Raw Bitmap", "", true, true);
    Register(list, ioICO, "Windows Icon", "ICO", true, true);
    Register(list, ioCUR, "Windows Cursor", "CUR", true, false);
    Register(list, ioPNG, "Portable Network Graphics", "PNG", true, true);
    Register(list, ioDICOM, "DICOM Medical Image", "DICOM;DCM;DIC;V2", true, true);
    Register(list, ioWMF, "Windows Metafile", "WMF", true, false);
    Register(list, ioEMF, "Enhanced Metafile", "EMF", true, false);
    Register(list, ioTGA, "Targa Image", "TARGA;TGA;VDA;ICB;VST", true, true);
    Register(list, ioPXM, "Portable Pixmap", "PXM;PBM;PGM;PPM;PNM", true, true);
    Register(list, ioWBMP, "Wireless Bitmap", "WBMP", true, true);
    Register(list, ioJP2, "JPEG2000", "JP2", true, true);
    Register(list, ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true);
    // Write-only: its ReadFunction stays null, so IsKnownFormat answers false for these extensions
    // although the lookups find the entry.
    Register(list, ioPS, "PostScript", "PS;EPS", false, true);
    Register(list, ioPDF, "Adobe PDF", "PDF;PDFA;EPDF", true, true);
    Register(list, ioDCX, "Multipage PCX", "DCX", true, true);
    Register(list, ioRAW, "Camera Raw Image",
             "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;"
             "DC2;DCS;FFF;MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
             true, false);
    Register(list, ioPSD, "Photoshop PSD", "PSD;PSB", true, true);
    Register(list, ioIEV, "Vector Objects File", "IEV", true, true);
    Register(list, ioALL, "Vector Advanced File", "ALL", true, true);
    Register(list, ioLYR, "Layered Image", "IEN;LYR", true, true);
    Register(list, ioSVG, "Scalable Vector Graphics", "SVG", true, true);
    // There is no platform imaging component on Linux, so its HD Photo, DDS,
    // HEIF and catch-all entries are never registered; WebP stands alone.
    Register(list, ioWEBP, "WebP", "WEBP", true, true);
    return list;
}

TIEFileFormatInfo* IEFileFormatGetInfo(TIOFileType FileType)
{
    // An entry whose FileType was left at its default is therefore never returned by identifier,
    // though its extensions can still be found.
    if (FileType == ioUnknown)
        return nullptr;
    for (auto& info : Registry())
        if (info.FileType == FileType)
            return &info;
    return nullptr;
}

// Normalises the argument, then compares it with each whole extension. ".TIF" becomes "tif", fails
// against "TIFF" on length and matches "TIF". Just one leading dot is dropped.
TIEFileFormatInfo* IEFileFormatGetInfo2(const std::string& Extension)
{
    std::string ext = Lower(Extension);
    if (!ext.empty() && ext[0] == '.')
        ext.erase(0, 1);
    // Entries without extensions (the raw bitmap) are never found by name.
    if (ext.empty())
        return nullptr;
    for (auto& info : Registry())
        for (const auto& candidate : SplitExtensions(info.Extensions))
            if (EqualNoCase(candidate, ext))
                return &info;
    return nullptr;
}

int IEFileFormatGetExtCount(TIOFileType FileType)
{
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
    // The names are split anew on each call, so the count follows any change made to the entry's
    // Extensions.
    return info ? int(SplitExtensions(info->Extensions).size()) : 0;
}

std::string IEFileFormatGetExt(TIOFileType FileType, int Index)
{
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
    // A negative index has to be refused before the cast below, which would turn it into a huge
    // unsigned value.
    if (!info || Index < 0)
        return {};
    const auto parts = SplitExtensions(info->Extensions);
    return std::size_t(Index) < parts.size() ? parts[std::size_t(Index)] : std::string{};
}

// Being last, the new entry loses to an earlier one with the same identifier or extension; to take
// over a built-in format, remove that one first. The append may move the whole vector, which is
// why earlier lookup pointers expire.
void IEFileFormatAdd(const TIEFileFormatInfo& FileFormatInfo) { Registry().push_back(FileFormatInfo); }

// If several entries share the identifier, the next one becomes the one that lookups find. Entries
// behind the erased one shift down, so a pointer kept from before may now show a different format.
void IEFileFormatRemove(TIOFileType FileType)
{
    auto& list = Registry();
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.FileType == FileType; });
    if (it != list.end())
        list.erase(it);
}

std::string IEExtractFileExtLower(const std::string& FileName)
{
    // Searching for both characters at once keeps a dot in a folder name from counting: in
    // "a.b/file" the last hit is the slash, so there is no extension. "x.tar.gz" gives ".gz", and
    // a name ending in a dot gives ".".
    const std::size_t dot = FileName.find_last_of("./");
    if (dot == std::string::npos || FileName[dot] != '.')
        return {};
    return Lower(FileName.substr(dot));
}

bool IEExtInWildcards(const std::string& DottedExt, const std::string& Wildcards)
{
    // This comes before the length test so that names without an extension match too.
    if (Wildcards == "*.*" || Wildcards == "*.*;")
        return true;
    if (DottedExt.size() < 2)
        return false;
    // A substring search in which the dot and the added ";" act as borders. ".jp;" is not found in
    // "*.jpg;", while the ";" added to the list lets its last item match.
    return (Lower(Wildcards) + ";").find(Lower(DottedExt) + ";") != std::string::npos;
}

bool IEFilenameInExtensions(const std::string& FileName, const std::string& Wildcards)
{
    return IEExtInWildcards(IEExtractFileExtLower(FileName), Wildcards);
}

TIOFileType IEExtToFileFormat(const std::string& FileName)
{
    const std::string ext = IEExtractFileExtLower(FileName);
    // The registry is asked first, so an entry added for a video extension overrides the fixed
    // answers below.
    if (const TIEFileFormatInfo* info = IEFileFormatGetInfo2(ext))
        return info->FileType;
    if (IEExtInWildcards(ext, "*.MPEG;*.MPG;*.MP4;*.MKV"))
        return ioMPEG;
    if (IEExtInWildcards(ext, "*.WMV"))
        return ioWMV;
    return ioUnknown;
}

bool IsKnownFormat(const std::string& FileName, bool IncludeVideoFiles)
{
    const std::string ext = IEExtractFileExtLower(FileName);
    // Video extensions are settled here before the registry is consulted, so a registered entry
    // for one of them does not change the answer.
    if (IEExtInWildcards(ext, "*.AVI;*.MPEG;*.MPG;*.MP4;*.MKV;*.WMV"))
        return IncludeVideoFiles;
    const TIEFileFormatInfo* info = IEFileFormatGetInfo2(ext);
    if (!info)
        return false;
    // No PDF engine is built in, so PDF files cannot be opened here.
    if (info->FileType == ioPDF)
        return false;
    return info->ReadFunction != nullptr;
}

// Joins the registry's display name with at most one detail from the fields that belong to
// Params.FileType. Values without a label leave the detail empty, and only the extension stands in
// the brackets.
std::string FileTypeStr(const TIOParams& Params)
{
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(Params.FileType);
    if (!info)
        return {};

    std::string detail;
    switch (Params.FileType) {
    case ioTIFF: {
        // Indexed directly by TIFF_Compression, so the order of the names must follow its values:
        // 5 gives "LZW" and the text "TIFF Image (TIFF LZW)".
        static const char* const names[] = {"Uncompressed", "Huffman", "Group 3 Fax", "Group 3 Fax 2D",
                                            "Group 4 Fax",  "LZW",     "Jpeg v5",     "Jpeg",
                                            "PackBits RLE", "ZIP",     "Deflate"};
        // The unsigned cast turns a negative value into a very large one, so a single comparison
        // guards both ends of the table.
        if (unsigned(Params.TIFF_Compression) < std::size(names))
            detail = names[Params.TIFF_Compression];
        break;
    }
    case ioGIF:
        if (Params.GIF_Interlaced)
            detail = "Interlaced";
        break;
    case ioPNG:
        if (Params.PNG_Interlaced)
            detail = "Interlaced";
        break;
    case ioJPEG:
        switch (Params.JPEG_ColorSpace) {
        case ioJPEG_GRAYLEV: detail = "Gray Scale"; break;
        case ioJPEG_YCbCr: detail = "YCbCr"; break;
        case ioJPEG_CMYK: detail = "CMYK"; break;
        case ioJPEG_YCbCrK: detail = "YCbCrK"; break;
        case ioJPEG_RGB: break;
        }
        break;
    case ioBMP:
        switch (Params.BMP_Version) {
        case ioBMP_BM: detail = "v1"; break;
        case ioBMP_BM3: detail = "v3"; break;
        case ioBMP_BMOS2V1: detail = "OS/2 v1"; break;
        case ioBMP_BMOS2V2: detail = "OS/2 v2"; break;
        case ioBMP_V4: detail = "v4"; break;
        case ioBMP_V5: detail = "v5"; break;
        case ioBMP_V3: break;
        }
        break;
    case ioJP2:
    case ioJ2K:
        switch (Params.J2000_ColorSpace) {
        case ioJ2000_GRAYLEV: detail = "Gray Scale"; break;
        case ioJ2000_RGB: detail = "RGB"; break;
        case ioJ2000_YCbCr: detail = "YCbCr"; break;
        }
        break;
    case ioRAW: {
        // Trims blanks from both ends: " ABC " gives first 1 and last 3, so 3 characters are kept.
        // A blank name adds no detail.
        const auto first = Params.RAW_Camera.find_first_not_of(" \t\r\n");
        if (first != std::string::npos) {
            const auto last = Params.RAW_Camera.find_last_not_of(" \t\r\n");
            std::string name = Params.RAW_Camera.substr(first, last - first + 1);
            // A longer name is left out entirely rather than cut short.
            if (name.size() <= 15)
                detail = std::move(name);
        }
        break;
    }
    default:
        break;
    }

    std::string ext = info->SuitableExtension();
    // SuitableExtension answers in lower case, so the text is raised again for display, whatever
    // case the entry was registered in.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    std::string r = info->FullName + " (" + ext;
    if (!detail.empty())
        r += " " + detail;
    return r + ")";
}
