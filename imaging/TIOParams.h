// The parameter record of one image file: what a reader found out about the
// image it loaded and what a writer needs to save one. Readers fill it, writers
// read it, the window shows it. Most properties are plain members; the few
// whose writing keeps other fields in step (image index and count, size,
// resolution, orientation, quality, thumbnail and orientation requests) are
// private with a getter/setter pair.
//
// Plain fields live in TIOParamsFields so that Assign can copy them in one
// go; the owner, the owned stream and the thumbnail buffer, which need care
// when copied, live in TIOParams itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/IEErrors.h"
#include "base/IESet.h"
#include "base/TStream.h"
#include "base/IETypes.h"
#include "imaging/IEFileTypes.h"

class TImageIO;
class TIEBitmap;

enum TIOTIFFCompression : std::uint8_t {
    ioTIFF_UNCOMPRESSED, ioTIFF_CCITT1D, ioTIFF_G3FAX1D, ioTIFF_G3FAX2D, ioTIFF_G4FAX, ioTIFF_LZW,
    ioTIFF_OLDJPEG, ioTIFF_JPEG, ioTIFF_PACKBITS, ioTIFF_ZIP, ioTIFF_DEFLATE, ioTIFF_UNKNOWN,
};
enum TIOTIFFPhotometInterpret : std::uint8_t {
    ioTIFF_WHITEISZERO, ioTIFF_BLACKISZERO, ioTIFF_RGB, ioTIFF_RGBPALETTE, ioTIFF_TRANSPMASK,
    ioTIFF_CMYK, ioTIFF_YCBCR, ioTIFF_CIELAB,
};
enum TIOJPEGColorspace : std::uint8_t { ioJPEG_RGB, ioJPEG_GRAYLEV, ioJPEG_YCbCr, ioJPEG_CMYK, ioJPEG_YCbCrK };
enum TIOJPEGDctMethod : std::uint8_t { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };
enum TIOJPEGCromaSubsampling : std::uint8_t { ioJPEG_MEDIUM, ioJPEG_HIGH, ioJPEG_NONE };
enum TIOJPEGScale : std::uint8_t { ioJPEG_AUTOCALC, ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH };
enum TIOJ2000ColorSpace : std::uint8_t { ioJ2000_GRAYLEV, ioJ2000_RGB, ioJ2000_YCbCr };
enum TIOByteOrder : std::uint8_t { ioBigEndian, ioLittleEndian };
enum TIEGIFAction : std::uint8_t { ioGIF_None, ioGIF_DontRemove, ioGIF_DrawBackground, ioGIF_RestorePrev };
enum TIOPCXCompression : std::uint8_t { ioPCX_UNCOMPRESSED, ioPCX_RLE };
enum TIOBMPVersion : std::uint8_t {
    ioBMP_BM, ioBMP_BM3, ioBMP_BMOS2V1, ioBMP_BMOS2V2, ioBMP_V3, ioBMP_V4, ioBMP_V5,
};
enum TIOBMPCompression : std::uint8_t { ioBMP_UNCOMPRESSED, ioBMP_RLE };
enum TIOICOFormat : std::uint8_t { ieifICO, ieifPNG };
enum TIOPNGFilter : std::uint8_t {
    ioPNG_FILTER_NONE, ioPNG_FILTER_SUB, ioPNG_FILTER_PAETH, ioPNG_FILTER_UP, ioPNG_FILTER_AVG, ioPNG_FILTER_ALL,
};

// Metadata groups that ResetInfo clears and ContainsInfo reports.
enum TIEMetaInfoItem : std::uint8_t {
    ierAnnotations, ierDicomTags, ierEXIF, ierICC, ierIPTC, ierJPEGMarkers, ierXMP, ierOtherTextMeta,
    ierOtherResources,
};
using TIEMetaInfoItems = TIESet<TIEMetaInfoItem, std::uint16_t>;

enum TIEUpdateDpiAction : std::uint8_t { dpiResetToDefault, dpiCheckValidity };

// Free key/value metadata; a value may itself be a dictionary (XMP is stored
// that way). Copies are deep.
class TIEDictionary {
public:
    using Value = std::variant<std::string, std::int64_t, double, bool, std::unique_ptr<TIEDictionary>>;

    TIEDictionary() = default;
    TIEDictionary(const TIEDictionary& other) { *this = other; }
    TIEDictionary& operator=(const TIEDictionary& other);
    TIEDictionary(TIEDictionary&&) noexcept = default;
    TIEDictionary& operator=(TIEDictionary&&) noexcept = default;

    void Clear() { fItems.clear(); }
    bool Empty() const { return fItems.empty(); }
    int Count() const { return int(fItems.size()); }
    bool Contains(const std::string& Key) const { return fItems.count(Key) != 0; }
    void Insert(const std::string& Key, Value V) { fItems[Key] = std::move(V); }
    void Remove(const std::string& Key) { fItems.erase(Key); }
    // Nothing when the key is absent.
    const Value* Get(const std::string& Key) const;
    Value* Get(const std::string& Key);

private:
    std::map<std::string, Value> fItems;
};

// A colour profile as the file carried it. Nothing here interprets it; the
// bytes are kept so that writers can embed them again.
struct TIEICC {
    std::vector<std::uint8_t> Raw;
    bool IsValid() const { return !Raw.empty(); }
};

// One marker segment kept from a JPEG file: its type byte (0xE0 + n for APPn)
// and its payload (the length is the payload's size).
struct TIEMarker {
    std::uint8_t Type = 0;
    std::vector<std::uint8_t> Data;
};
inline constexpr std::uint8_t IEJPEG_APP2 = 0xE2;

class TIEMarkerList {
public:
    std::vector<TIEMarker> Markers;

    int Count() const { return int(Markers.size()); }
    void Clear() { Markers.clear(); }
    void AddMarker(std::uint8_t Type, std::vector<std::uint8_t> Data) { Markers.push_back({Type, std::move(Data)}); }
    // The first marker of that type, or -1.
    int IndexOf(std::uint8_t Type) const;
    // An APP2 segment that carries a colour profile chunk.
    static bool IsICCMarker(const TIEMarker& m);
};

// IPTC data sets, kept as record number, data-set number and raw bytes.
struct TIEIPTCItem {
    int Record = 0;
    int DataSet = 0;
    std::vector<std::uint8_t> Data;
};
struct TIEIPTCInfoList {
    std::vector<TIEIPTCItem> Items;
    // Set when a caller edited the list, so a JPEG writer replaces the file's block.
    bool UserChanged = false;
    int Count() const { return int(Items.size()); }
    void Clear() { Items.clear(); UserChanged = false; }
};

// A DICOM element: group, element and raw value.
struct TIEDicomTag {
    std::uint16_t Group = 0;
    std::uint16_t Element = 0;
    std::vector<std::uint8_t> Data;
};

// Annotation objects stored in a file; kept opaque, one raw block each.
struct TIEImagingAnnot {
    std::vector<std::vector<std::uint8_t>> Objects;
};

// Entry n of ICO_Sizes / ICO_BitCount describes the n-th image to write into
// an icon file; the list ends at the first entry whose cx is not positive.
struct TIOICOSize {
    int cx = 0;
    int cy = 0;
    bool operator==(const TIOICOSize&) const = default;
};

// The entries of an icon list, indexed 0..MaxCount-1: as many as an icon
// directory can hold (its count is 16 bits). Writing an entry makes room for
// it; every entry not written reads as a zero value. An index outside that
// range raises ERangeError ("Range check error").
template <typename T>
class TIEIcoArray {
public:
    static constexpr int MaxCount = 65535;

    T& operator[](int i)
    {
        Check(i);
        if (std::size_t(i) >= fItems.size())
            fItems.resize(std::size_t(i) + 1);
        return fItems[std::size_t(i)];
    }
    // Reading through a const record never makes room.
    const T& operator[](int i) const
    {
        Check(i);
        return std::size_t(i) < fItems.size() ? fItems[std::size_t(i)] : Zero();
    }
    // Entries that hold room (the written ones and those before them).
    int Count() const { return int(fItems.size()); }
    // Every entry back to zero.
    void Clear() { fItems.clear(); }
    // Equal when every index reads the same.
    bool operator==(const TIEIcoArray& Other) const
    {
        const std::size_t n = std::max(fItems.size(), Other.fItems.size());
        for (std::size_t i = 0; i < n; ++i)
            if (At(i) != Other.At(i))
                return false;
        return true;
    }

private:
    static void Check(int i)
    {
        if (i < 0 || i >= MaxCount)
            throw ERangeError();
    }
    static const T& Zero()
    {
        static const T zero{};
        return zero;
    }
    const T& At(std::size_t i) const { return i < fItems.size() ? fItems[i] : Zero(); }
    std::vector<T> fItems;
};

using TStringList = std::vector<std::string>;

// The EXIF and GPS fields, kept apart so that ResetEXIF can put them all back
// at once. EXIF_Orientation is with the record (it is paired with
// TIFF_Orientation); the thumbnail buffer too (it is owned).
struct TIOParamsEXIF {
    bool EXIF_HasEXIFData = false;
    std::string EXIF_ImageDescription;
    std::string EXIF_Make;
    std::string EXIF_Model;
    double EXIF_XResolution = 0;
    double EXIF_YResolution = 0;
    int EXIF_ResolutionUnit = 2; // 2 inches, 3 centimetres
    std::string EXIF_Software;
    std::string EXIF_Artist;
    std::string EXIF_DateTime;
    double EXIF_WhitePoint[2] = {-1, -1};
    double EXIF_PrimaryChromaticities[6] = {-1, -1, -1, -1, -1, -1};
    double EXIF_YCbCrCoefficients[3] = {-1, -1, -1};
    int EXIF_YCbCrPositioning = -1;
    double EXIF_ReferenceBlackWhite[6] = {-1, -1, -1, -1, -1, -1};
    std::string EXIF_Copyright;
    double EXIF_ExposureTime = -1;
    double EXIF_FNumber = -1;
    int EXIF_ExposureProgram = -1;
    int EXIF_ISOSpeedRatings[2] = {0, 0};
    std::string EXIF_ExifVersion;
    std::string EXIF_DateTimeOriginal;
    std::string EXIF_DateTimeDigitized;
    double EXIF_ShutterSpeedValue = -1;
    double EXIF_ApertureValue = -1;
    double EXIF_BrightnessValue = -1000000;
    double EXIF_ExposureBiasValue = -1000000;
    double EXIF_MaxApertureValue = -1;
    double EXIF_SubjectDistance = -1;
    int EXIF_MeteringMode = -1;
    int EXIF_LightSource = -1;
    int EXIF_Flash = -1;
    double EXIF_FocalLength = -1;
    std::string EXIF_SubsecTime;
    std::string EXIF_SubsecTimeOriginal;
    std::string EXIF_SubsecTimeDigitized;
    std::string EXIF_FlashPixVersion;
    int EXIF_ColorSpace = -1;
    int EXIF_ExifImageWidth = 0;
    int EXIF_ExifImageHeight = 0;
    std::string EXIF_RelatedSoundFile;
    double EXIF_FocalPlaneXResolution = -1;
    double EXIF_FocalPlaneYResolution = -1;
    int EXIF_FocalPlaneResolutionUnit = -1;
    double EXIF_ExposureIndex = -1;
    int EXIF_SensingMethod = -1;
    int EXIF_FileSource = -1;
    int EXIF_SceneType = -1;
    std::string EXIF_UserComment;
    std::string EXIF_UserCommentCode;
    std::string EXIF_MakerNote;
    int EXIF_CustomRendered = -1;
    int EXIF_ExposureMode = -1;
    int EXIF_WhiteBalance = -1;
    double EXIF_DigitalZoomRatio = -1;
    int EXIF_FocalLengthIn35mmFilm = -1;
    int EXIF_SceneCaptureType = -1;
    int EXIF_GainControl = -1;
    int EXIF_Contrast = -1;
    int EXIF_Saturation = -1;
    int EXIF_Sharpness = -1;
    int EXIF_SubjectDistanceRange = -1;
    std::string EXIF_ImageUniqueID;
    std::string EXIF_InteropIndex;
    std::string EXIF_InteropVersion;
    int EXIF_XPRating = -1;
    std::string EXIF_XPTitle;
    std::string EXIF_XPComment;
    std::string EXIF_XPAuthor;
    std::string EXIF_XPKeywords;
    std::string EXIF_XPSubject;
    std::string EXIF_GPSVersionID;
    std::string EXIF_GPSLatitudeRef;
    double EXIF_GPSLatitudeDegrees = 0;
    double EXIF_GPSLatitudeMinutes = 0;
    double EXIF_GPSLatitudeSeconds = 0;
    std::string EXIF_GPSLongitudeRef;
    double EXIF_GPSLongitudeDegrees = 0;
    double EXIF_GPSLongitudeMinutes = 0;
    double EXIF_GPSLongitudeSeconds = 0;
    std::string EXIF_GPSAltitudeRef;
    double EXIF_GPSAltitude = 0;
    double EXIF_GPSTimeStampHour = 0;
    double EXIF_GPSTimeStampMinute = 0;
    double EXIF_GPSTimeStampSecond = 0;
    std::string EXIF_GPSSatellites;
    std::string EXIF_GPSStatus;
    std::string EXIF_GPSMeasureMode;
    double EXIF_GPSDOP = 0;
    std::string EXIF_GPSSpeedRef;
    double EXIF_GPSSpeed = 0;
    std::string EXIF_GPSTrackRef;
    double EXIF_GPSTrack = 0;
    std::string EXIF_GPSImgDirectionRef;
    double EXIF_GPSImgDirection = 0;
    std::string EXIF_GPSMapDatum;
    std::string EXIF_GPSDestLatitudeRef;
    double EXIF_GPSDestLatitudeDegrees = 0;
    double EXIF_GPSDestLatitudeMinutes = 0;
    double EXIF_GPSDestLatitudeSeconds = 0;
    std::string EXIF_GPSDestLongitudeRef;
    double EXIF_GPSDestLongitudeDegrees = 0;
    double EXIF_GPSDestLongitudeMinutes = 0;
    double EXIF_GPSDestLongitudeSeconds = 0;
    std::string EXIF_GPSDestBearingRef;
    double EXIF_GPSDestBearing = 0;
    std::string EXIF_GPSDestDistanceRef;
    double EXIF_GPSDestDistance = 0;
    std::string EXIF_GPSDateStamp;
};

class TIOParamsFields : public TIOParamsEXIF {
public:
    // --- general ---
    int BitsPerSample = 8;
    std::string Filename;
    int SamplesPerPixel = 3;
    bool AutoScaleImport = false;
    int LoadToWidth = 0;
    int LoadToHeight = 0;
    TIOFileType FileType = 0;
    bool GetMetaData = true;
    bool IsResource = false;
    int OriginalWidth = 0;
    int OriginalHeight = 0;
    bool Lossless = false;
    bool NativePixelFormat = false;

    // --- TIFF ---
    TIOTIFFCompression TIFF_Compression = ioTIFF_UNCOMPRESSED;
    int TIFF_SubIndex = -1;
    int TIFF_NewSubfileType = 0;
    TIOTIFFPhotometInterpret TIFF_PhotometInterpret = ioTIFF_RGB;
    int TIFF_PlanarConf = 1;
    int TIFF_XPos = 0;
    int TIFF_YPos = 0;
    int TIFF_GetTile = -1;
    std::string TIFF_DocumentName;
    std::string TIFF_ImageDescription;
    std::string TIFF_PageName;
    int TIFF_PageNumber = -1;
    int TIFF_PageCount = -1;
    bool TIFF_EnableAdjustOrientation = false;
    int TIFF_JPEGQuality = 80;
    TIOJPEGColorspace TIFF_JPEGColorSpace = ioJPEG_YCbCr;
    int TIFF_ZIPCompression = 1;
    int TIFF_StripCount = 0;
    int TIFF_FillOrder = 1;
    TIOByteOrder TIFF_ByteOrder = ioLittleEndian;
    std::vector<std::uint8_t> TIFF_PhotoshopImageResources;
    bool TIFF_BigTIFF = false;
    bool TIFF_Normalize32fImages = true;

    // --- GIF ---
    std::string GIF_Version = "GIF89a";
    int GIF_XPos = 0;
    int GIF_YPos = 0;
    int GIF_DelayTime = 0; // hundredths of a second
    bool GIF_FlagTranspColor = false;
    TRGB GIF_TranspColor = CreateRGB(0, 0, 0);
    bool GIF_Interlaced = false;
    int GIF_WinWidth = 0;
    int GIF_WinHeight = 0;
    TRGB GIF_Background = CreateRGB(0, 0, 0);
    int GIF_Ratio = 0;
    TStringList GIF_Comments;
    TIEGIFAction GIF_Action = ioGIF_DrawBackground;
    bool GIF_RAWLoad = false;

    // --- PCX ---
    int PCX_Version = 5;
    TIOPCXCompression PCX_Compression = ioPCX_RLE;

    // --- BMP ---
    TIOBMPVersion BMP_Version = ioBMP_BM3;
    TIOBMPCompression BMP_Compression = ioBMP_UNCOMPRESSED;
    bool BMP_HandleTransparency = false;

    // --- ICO ---
    TRGB ICO_Background = CreateRGB(255, 255, 255);
    TIOICOFormat ICO_Format = ieifICO;

    // --- CUR ---
    int CUR_XHotSpot = 0;
    int CUR_YHotSpot = 0;
    TRGB CUR_Background = CreateRGB(255, 255, 255);

    // --- TGA ---
    int TGA_XPos = 0;
    int TGA_YPos = 0;
    bool TGA_Compressed = true;
    std::string TGA_Descriptor;
    std::string TGA_Author;
    double TGA_Date = 0; // days since 30 December 1899; SetDefaultParams puts today
    std::string TGA_ImageName;
    TRGB TGA_Background = CreateRGB(0, 0, 0);
    double TGA_AspectRatio = 1.0;
    double TGA_Gamma = 2.2;
    bool TGA_GrayLevel = false;

    // --- PXM ---
    TStringList PXM_Comments;

    // --- JPEG ---
    TIOJPEGColorspace JPEG_ColorSpace = ioJPEG_YCbCr;
    int JPEG_Quality = 80;
    TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISLOW;
    TIOJPEGCromaSubsampling JPEG_CromaSubsampling = ioJPEG_HIGH;
    bool JPEG_OptimalHuffman = false;
    int JPEG_Smooth = 0;
    bool JPEG_Progressive = false;
    TIOJPEGScale JPEG_Scale = ioJPEG_FULLSIZE;
    TIEMarkerList JPEG_MarkerList;
    int JPEG_Scale_Used = 1;
    int JPEG_WarningTot = 0;
    int JPEG_WarningCode = 0;
    bool JPEG_EnableAdjustOrientation = false;
    bool JPEG_GetExifThumbnail = false;

    // --- JPEG 2000 (only what bit-depth updates and file-type texts use) ---
    TIOJ2000ColorSpace J2000_ColorSpace = ioJ2000_RGB;
    double J2000_Rate = 1.0;

    // --- PNG ---
    bool PNG_Interlaced = false;
    TRGB PNG_Background = CreateRGB(0, 0, 0);
    TIOPNGFilter PNG_Filter = ioPNG_FILTER_NONE;
    int PNG_Compression = 5; // zlib level
    TStringList PNG_TextKeys;
    TStringList PNG_TextValues;
    TStringList PNG_Chunks; // "keyword=text"

    // --- DICOM ---
    std::vector<TIEDicomTag> DICOM_Tags;
    double DICOM_RescaleIntercept = 0;
    double DICOM_RescaleSlope = 1.0;
    double DICOM_WindowCenter = 0;
    double DICOM_WindowWidth = 0;
    int DICOM_JPEGQuality = 80;
    double DICOM_FrameDelayTime = 0; // milliseconds

    // --- IPTC, annotations, XMP ---
    TIEIPTCInfoList IPTC_Info;
    std::optional<TIEImagingAnnot> ImagingAnnot; // nothing until a reader finds some
    std::vector<std::vector<std::uint8_t>> PackAnnot;
    std::string XMP_Info;

    // --- PostScript and PDF (points) ---
    int PS_PaperWidth = 595;
    int PS_PaperHeight = 842;
    std::string PS_Title;
    int PDF_PaperWidth = 595;
    int PDF_PaperHeight = 842;
    std::string PDF_Title;
    std::string PDF_Author;
    std::string PDF_Subject;
    std::string PDF_Keywords;
    std::string PDF_Creator;
    std::string PDF_Producer;

    // --- camera raw, layer file, the platform imaging component ---
    bool RAW_GetExifThumbnail = false;
    std::string RAW_Camera;
    bool IEN_GetThumbnail = false;
    std::string IEN_Description;
    std::string WIC_CodecInfo;

    // --- video ---
    double AVI_FrameDelayTime = 0;       // milliseconds
    double MEDIAFILE_FrameDelayTime = 0; // milliseconds

    // --- icon sizes to write; kept last ---
    TIEIcoArray<TIOICOSize> ICO_Sizes;
    TIEIcoArray<int> ICO_BitCount;

protected:
    TIEDictionary fDict;
    int fWidth = 0;
    int fHeight = 0;
    int fImageCount = 0;
    bool fGetThumbnail = false;
    bool fEnableAdjustOrientation = false;
    double fImageQuality = 0.8;
    std::optional<TIEICC> fInputICCProfile;
    std::optional<TIEICC> fOutputICCProfile;
    std::optional<TIEICC> fDefaultICCProfile;
    std::vector<TRGB> fColorMap;
    int fImageIndex = 0;
    int fDpiX = 300;
    int fDpiY = 300;

    int fTIFF_ImageIndex = 0;
    int fTIFF_Orientation = 1;
    int fTIFF_ImageCount = 0;
    int fGIF_ImageIndex = 0;
    int fGIF_ImageCount = 0;
    int fICO_ImageIndex = 0;
    int fCUR_ImageIndex = 0;
    int fEXIF_Orientation = 1;
    int fAVI_FrameCount = 0;
    int fMEDIAFILE_FrameCount = 0;
};

class TIOParams : public TIOParamsFields {
public:
    // No owner.
    TIOParams();
    // Owned by an image buffer.
    explicit TIOParams(TIEBitmap* Owner);
    // Owned by an input/output object, whose current image buffer (if any)
    // is OwnerBitmap; the object keeps it current with SetOwnerBitmap.
    explicit TIOParams(TImageIO* Owner, TIEBitmap* OwnerBitmap = nullptr);
    ~TIOParams();

    TIOParams(const TIOParams&) = delete;
    TIOParams& operator=(const TIOParams&) = delete;

    void SetDefaultParams();
    // The empty set means every group.
    void ResetInfo(TIEMetaInfoItems ResetItems = {});
    TIEMetaInfoItems ContainsInfo() const;
    void Assign(const TIOParams& Source);
    void AssignCompressionInfo(const TIOParams& Source, bool IncludePDFInfo);
    void UpdateBitDepth(TIEPixelFormat PixelFormat, TIOFileType OutputFileType);
    // -1 leaves a value unchanged.
    void UpdateDpi(double XRes, double YRes);
    void UpdateDpi(TIEUpdateDpiAction Action);
    void ResetEXIF();

    // Owner-derived.
    TImageIO* ImageIO() const { return fOwnerIO; }
    TIEBitmap* IEBitmap() const { return fOwnerIO ? fOwnerIOBitmap : fOwnerBitmap; }
    // For an input/output owner: its image buffer changed. Ignored otherwise.
    void SetOwnerBitmap(TIEBitmap* Bitmap) { if (fOwnerIO) fOwnerIOBitmap = Bitmap; }

    // FIXME: pending XMP text is to be parsed into Dict()["XMP"] on first
    // read once an XMP parser exists; for now the text stays in XMP_Info.
    TIEDictionary& Dict() { return fDict; }
    const TIEDictionary& Dict() const { return fDict; }

    int Width() const { return fWidth; }
    void SetWidth(int v) { fWidth = v; LoadToWidth = v; }
    int Height() const { return fHeight; }
    void SetHeight(int v) { fHeight = v; LoadToHeight = v; }

    int ImageIndex() const { return fImageIndex; }
    void SetImageIndex(int v);
    int ImageCount() const { return fImageCount; }
    void SetImageCount(int v);
    int TIFF_ImageIndex() const { return fTIFF_ImageIndex; }
    void SetTIFF_ImageIndex(int v) { SetImageIndex(v); }
    int GIF_ImageIndex() const { return fGIF_ImageIndex; }
    void SetGIF_ImageIndex(int v) { SetImageIndex(v); }
    int ICO_ImageIndex() const { return fICO_ImageIndex; }
    void SetICO_ImageIndex(int v) { SetImageIndex(v); }
    int CUR_ImageIndex() const { return fCUR_ImageIndex; }
    void SetCUR_ImageIndex(int v) { SetImageIndex(v); }
    int TIFF_ImageCount() const { return fTIFF_ImageCount; }
    void SetTIFF_ImageCount(int v) { SetImageCount(v); }
    int GIF_ImageCount() const { return fGIF_ImageCount; }
    void SetGIF_ImageCount(int v) { SetImageCount(v); }
    int AVI_FrameCount() const { return fAVI_FrameCount; }
    void SetAVI_FrameCount(int v) { SetImageCount(v); }
    int MEDIAFILE_FrameCount() const { return fMEDIAFILE_FrameCount; }
    void SetMEDIAFILE_FrameCount(int v) { SetImageCount(v); }

    int DpiX() const { return fDpiX; }
    void SetDpiX(int v) { UpdateDpi(v, -1); }
    int DpiY() const { return fDpiY; }
    void SetDpiY(int v) { UpdateDpi(-1, v); }
    int Dpi() const { return fDpiX; }
    void SetDpi(int v) { UpdateDpi(v, v); }

    bool GetThumbnail() const { return fGetThumbnail; }
    void SetGetThumbnail(bool v);
    bool EnableAdjustOrientation() const { return fEnableAdjustOrientation; }
    void SetEnableAdjustOrientation(bool v);
    double ImageQuality() const { return fImageQuality; }
    void SetImageQuality(double v);
    int TIFF_Orientation() const { return fTIFF_Orientation; }
    void SetTIFF_Orientation(int v) { fTIFF_Orientation = v; fEXIF_Orientation = v; }
    int EXIF_Orientation() const { return fEXIF_Orientation; }
    void SetEXIF_Orientation(int v) { fEXIF_Orientation = v; fTIFF_Orientation = v; }
    int JPEG_OriginalWidth() const { return OriginalWidth; }
    void SetJPEG_OriginalWidth(int v) { OriginalWidth = v; }
    int JPEG_OriginalHeight() const { return OriginalHeight; }
    void SetJPEG_OriginalHeight(int v) { OriginalHeight = v; }

    // Created empty on first read; the Opt forms ask without creating.
    TIEICC& InputICCProfile() { return Profile(fInputICCProfile); }
    TIEICC& OutputICCProfile() { return Profile(fOutputICCProfile); }
    TIEICC& DefaultICCProfile() { return Profile(fDefaultICCProfile); }
    const TIEICC* InputICCProfileOpt() const { return fInputICCProfile ? &*fInputICCProfile : nullptr; }
    const TIEICC* OutputICCProfileOpt() const { return fOutputICCProfile ? &*fOutputICCProfile : nullptr; }
    const TIEICC* DefaultICCProfileOpt() const { return fDefaultICCProfile ? &*fDefaultICCProfile : nullptr; }

    // Nothing when there is no colour map.
    const TRGB* ColorMap() const { return fColorMap.empty() ? nullptr : fColorMap.data(); }
    TRGB* ColorMap() { return fColorMap.empty() ? nullptr : fColorMap.data(); }
    int ColorMapCount() const { return int(fColorMap.size()); }
    // Count entries, copied from SourceMap when given, black otherwise.
    void InitColorMap(int Count, const TRGB* SourceMap = nullptr);
    void FreeColorMap() { fColorMap.clear(); fColorMap.shrink_to_fit(); }

    // Owned; nothing when the file had none.
    TStream* TIFF_PhotoshopImageSourceData() const { return fTIFF_PhotoshopImageSourceData.get(); }
    void SetTIFF_PhotoshopImageSourceData(std::unique_ptr<TStream> s) { fTIFF_PhotoshopImageSourceData = std::move(s); }
    // The EXIF thumbnail; owned; nothing when there is none.
    TIEBitmap* EXIF_Bitmap() const { return fEXIF_Bitmap.get(); }
    void SetEXIF_Bitmap(std::unique_ptr<TIEBitmap> b);

    // "640 x 480, 256 colours"-style summary.
    std::string ImageInfoStr() const;
    // Milliseconds.
    int ImageDelayTime() const;
    void SetImageDelayTime(int v);

private:
    static TIEICC& Profile(std::optional<TIEICC>& p) { if (!p) p.emplace(); return *p; }
    void Init();

    TImageIO* fOwnerIO = nullptr;
    TIEBitmap* fOwnerIOBitmap = nullptr;
    TIEBitmap* fOwnerBitmap = nullptr;
    std::unique_ptr<TStream> fTIFF_PhotoshopImageSourceData;
    std::unique_ptr<TIEBitmap> fEXIF_Bitmap;
};
