// The parameter record: defaults, the setters that keep several fields in
// step, metadata clearing and copying, and the computed texts.
#include "imaging/TIOParams.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <type_traits>
#include <unistd.h>

#include "imaging/IEGlobalSettings.h"
#include "imaging/TIEBitmap.h"
#include "platform/IESystemInfo.h"

namespace {

// Neither the orientation request nor the JPEG quality has a global setting
// yet; these are the values such settings would start with.
constexpr bool DefaultEnableAdjustOrientation = false;
// Goes into the TIFF and JPEG qualities on the 0 to 100 scale and, divided by 100, into
// fImageQuality as 0.8.
constexpr int DefaultJPEGQuality = 80;

// Round half to even, as resolutions, qualities and delays are rounded, and
// clamped so that an absurd double cannot overflow the conversion.
int RoundToInt(double v)
{
    // NaN fails both limit comparisons below and would reach the cast to int, which is undefined
    // for it.
    if (std::isnan(v))
        return 0;
    // Under the default rounding mode 2.5 becomes 2 and 3.5 becomes 4.
    const double r = std::nearbyint(v);
    if (r >= double(INT_MAX))
        return INT_MAX;
    if (r <= double(INT_MIN))
        return INT_MIN;
    return int(r);
}

// Today at midnight, local time, as days since 30 December 1899.
double TodayAsDays()
{
    using namespace std::chrono;
    const std::time_t now = system_clock::to_time_t(system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. Working on calendar
    // dates rather than seconds keeps the difference a whole number of days across clock changes:
    // 1 January 2000 gives 36526.
    const sys_days today{year{local.tm_year + 1900} / month{unsigned(local.tm_mon + 1)} /
                         day{unsigned(local.tm_mday)}};
    const sys_days epoch{year{1899} / December / day{30}};
    return double((today - epoch).count());
}

// A read-write file stream on a fresh temporary file, whose data goes away
// with the stream even if the process dies. Nothing when no file can be made.
std::unique_ptr<TStream> MakeTempFileStream()
{
    std::string name;
    // A negative descriptor means that no file was made; Assign then falls back to a memory
    // stream.
    const int fd = IECreateTempFile(IETempFolder(), "IMG", &name);
    if (fd < 0)
        return nullptr;
    return std::make_unique<TFileStream>(fd, name);
}

bool AnyText(const TStringList& l) { return !l.empty(); }

} // namespace

// --- small owned types -------------------------------------------------------

TIEDictionary& TIEDictionary::operator=(const TIEDictionary& other)
{
    if (this == &other)
        return *this;
    // The copy is built aside and moved in at the end. An exception on the way leaves this
    // dictionary as it was, and other may even be a dictionary nested inside this one, since the
    // old items live until the copy is complete.
    std::map<std::string, Value> items;
    // A plain loop variable rather than a structured binding: lambdas may
    // not capture bindings before C++20 compilers fully support it (clang 14).
    for (const auto& item : other.fItems) {
        const std::string& key = item.first;
        const Value& v = item.second;
        // A nested dictionary is copied through its copy constructor, which comes back to this
        // operator, so any depth is covered. A null pointer stays a null pointer under its key.
        if (const auto* nested = std::get_if<std::unique_ptr<TIEDictionary>>(&v))
            items.emplace(key, *nested ? std::make_unique<TIEDictionary>(**nested) : nullptr);
        else
            std::visit([&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                // The branch above has already dealt with nested dictionaries, but std::visit
                // compiles the lambda for every alternative, and copying a unique_ptr would not
                // compile.
                if constexpr (!std::is_same_v<T, std::unique_ptr<TIEDictionary>>)
                    items.emplace(key, x);
            }, v);
    }
    fItems = std::move(items);
    return *this;
}

const TIEDictionary::Value* TIEDictionary::Get(const std::string& Key) const
{
    // The pointer handed out stays valid while other keys are inserted or removed; it dies when
    // this key is removed or the dictionary is cleared or assigned.
    auto it = fItems.find(Key);
    return it == fItems.end() ? nullptr : &it->second;
}

TIEDictionary::Value* TIEDictionary::Get(const std::string& Key)
{
    auto it = fItems.find(Key);
    return it == fItems.end() ? nullptr : &it->second;
}

int TIEMarkerList::IndexOf(std::uint8_t Type) const
{
    for (std::size_t i = 0; i < Markers.size(); ++i)
        if (Markers[i].Type == Type)
            return int(i);
    return -1;
}

bool TIEMarkerList::IsICCMarker(const TIEMarker& m)
{
    // sizeof(sig) is 12, the 11 letters plus the terminating NUL, so the comparison includes the
    // NUL. The size test must come first to keep std::equal within a shorter payload.
    static constexpr char sig[] = "ICC_PROFILE"; // followed by a NUL in the file
    return m.Type == IEJPEG_APP2 && m.Data.size() >= sizeof(sig) &&
           std::equal(sig, sig + sizeof(sig), m.Data.begin());
}

// --- construction -------------------------------------------------------------

TIOParams::TIOParams() { Init(); }

TIOParams::TIOParams(TIEBitmap* Owner) : fOwnerBitmap(Owner)
{
    // A buffer's record keeps its resolution across SetDefaultParams, so it
    // must start from a defined one.
    UpdateDpi(dpiResetToDefault);
    Init();
}

TIOParams::TIOParams(TImageIO* Owner, TIEBitmap* OwnerBitmap) : fOwnerIO(Owner), fOwnerIOBitmap(OwnerBitmap)
{
    // IEBitmap() looks at fOwnerIOBitmap only when there is an input/output owner, so the buffer
    // pointer is not kept without one.
    if (!fOwnerIO)
        fOwnerIOBitmap = nullptr;
    Init();
}

// Defined here because the header only declares TIEBitmap, and destroying the thumbnail's
// unique_ptr needs the complete type. SetEXIF_Bitmap, which may free an old thumbnail, is here for
// the same reason.
TIOParams::~TIOParams() = default;

void TIOParams::Init() { SetDefaultParams(); }

void TIOParams::SetEXIF_Bitmap(std::unique_ptr<TIEBitmap> b) { fEXIF_Bitmap = std::move(b); }

// --- defaults -----------------------------------------------------------------

void TIOParams::SetDefaultParams()
{
    // Read before the reset below, which puts the declared 300 into both fields.
    const int keptDpiX = fDpiX, keptDpiY = fDpiY;

    // Every plain field, the dictionary, colour map, profiles, lists and the
    // EXIF group go back to their declared defaults in one step.
    static_cast<TIOParamsFields&>(*this) = TIOParamsFields{};
    // The stream and the thumbnail belong to TIOParams itself, so the assignment above does not
    // reach them. The owner pointers are outside it too and are kept.
    fTIFF_PhotoshopImageSourceData.reset();
    fEXIF_Bitmap.reset();

    int w = 0, h = 0;
    if (TIEBitmap* b = IEBitmap()) {
        // The constructors come through here, so a buffer that cannot tell its size counts as 0 x
        // 0 instead of making construction fail.
        try {
            w = b->Width();
            h = b->Height();
        } catch (...) {
            w = h = 0;
        }
    }
    // The setter also writes LoadToWidth, so the requested load size starts equal to the buffer's
    // size; SetHeight does the same for the height.
    SetWidth(w);
    SetHeight(h);

    if (fOwnerBitmap) {
        // A record kept at 96 x 1 comes out with 96 and the global DefaultDPIY, because the
        // validity check replaces values below 2.
        fDpiX = keptDpiX;
        fDpiY = keptDpiY;
        // Only repairs; the EXIF resolutions, reset above, follow the record's.
        UpdateDpi(dpiCheckValidity);
    } else {
        UpdateDpi(dpiResetToDefault);
    }

    SetEnableAdjustOrientation(DefaultEnableAdjustOrientation);
    // The qualities are written directly, not through SetImageQuality; DICOM_JPEGQuality keeps the
    // value its declaration gives it.
    TIFF_JPEGQuality = DefaultJPEGQuality;
    JPEG_Quality = DefaultJPEGQuality;
    fImageQuality = JPEG_Quality / 100.0;
    TGA_Date = TodayAsDays();
    // Writing entry 0 makes room for it. ICO_Sizes stays empty, so its first cx reads 0 and the
    // list of sizes ends at once.
    ICO_BitCount[0] = 8;
    SetImageIndex(0);
    SetImageCount(0);
}

void TIOParams::ResetEXIF()
{
    // Assigning only the EXIF base leaves the rest of the record alone. The orientation and the
    // thumbnail are stored outside that base and need their own lines.
    static_cast<TIOParamsEXIF&>(*this) = TIOParamsEXIF{};
    // Written directly because SetEXIF_Orientation would change the TIFF orientation as well.
    fEXIF_Orientation = 1;
    fEXIF_Bitmap.reset();
    // The EXIF resolutions mirror the record's own until a file says otherwise.
    EXIF_XResolution = fDpiX;
    EXIF_YResolution = fDpiY;
}

// --- metadata groups -----------------------------------------------------------

void TIOParams::ResetInfo(TIEMetaInfoItems ResetItems)
{
    // The set is filled in up front so that the tests below need no special case for an empty one.
    if (ResetItems.Empty())
        ResetItems = {ierAnnotations, ierDicomTags, ierEXIF, ierICC, ierIPTC,
                      ierJPEGMarkers, ierXMP, ierOtherTextMeta, ierOtherResources};

    if (ResetItems.Contains(ierIPTC))
        IPTC_Info.Clear();
    if (ResetItems.Contains(ierAnnotations)) {
        ImagingAnnot.reset();
        PackAnnot.clear();
    }
    if (ResetItems.Contains(ierJPEGMarkers)) {
        // Profile chunks in the marker list count as ICC data: they go only when ierICC is
        // requested too, and otherwise survive while the other markers are removed.
        if (ResetItems.Contains(ierICC))
            JPEG_MarkerList.Clear();
        else
            std::erase_if(JPEG_MarkerList.Markers,
                          [](const TIEMarker& m) { return !TIEMarkerList::IsICCMarker(m); });
    }
    if (ResetItems.Contains(ierEXIF))
        ResetEXIF();
    if (ResetItems.Contains(ierDicomTags)) {
        DICOM_Tags.clear();
        // Intercept 0 and slope 1 together leave pixel values unchanged when the rescale is
        // applied.
        DICOM_RescaleIntercept = 0;
        DICOM_RescaleSlope = 1.0;
        DICOM_WindowCenter = 0;
        DICOM_WindowWidth = 0;
    }
    // ContainsInfo tests the same fields for this group. A text field added to one must be added
    // to the other, or a record just cleared could still report text.
    if (ResetItems.Contains(ierOtherTextMeta)) {
        GIF_Comments.clear();
        PNG_TextKeys.clear();
        PNG_TextValues.clear();
        PNG_Chunks.clear();
        TIFF_DocumentName.clear();
        TIFF_ImageDescription.clear();
        TIFF_PageName.clear();
        TGA_Descriptor.clear();
        TGA_Author.clear();
        TGA_ImageName.clear();
        PXM_Comments.clear();
        IEN_Description.clear();
        PS_Title.clear();
        PDF_Title.clear();
        PDF_Author.clear();
        PDF_Subject.clear();
        PDF_Keywords.clear();
        PDF_Creator.clear();
        PDF_Producer.clear();
        RAW_Camera.clear();
        WIC_CodecInfo.clear();
    }
    if (ResetItems.Contains(ierXMP))
        XMP_Info.clear();
    // Only the input profile is cleared; the output and default profiles stay.
    if (ResetItems.Contains(ierICC))
        fInputICCProfile.reset();
    if (ResetItems.Contains(ierOtherResources)) {
        TIFF_PhotoshopImageResources.clear();
        fTIFF_PhotoshopImageSourceData.reset();
    }
}

TIEMetaInfoItems TIOParams::ContainsInfo() const
{
    TIEMetaInfoItems r;
    if ((ImagingAnnot && !ImagingAnnot->Objects.empty()) || !PackAnnot.empty())
        r.Include(ierAnnotations);
    // A file always carries at least its own header element.
    if (DICOM_Tags.size() > 1)
        r.Include(ierDicomTags);
    if (EXIF_HasEXIFData)
        r.Include(ierEXIF);
    // Presence alone proves nothing, since InputICCProfile() creates an empty profile on first
    // read; IsValid asks for actual bytes.
    if (fInputICCProfile && fInputICCProfile->IsValid())
        r.Include(ierICC);
    if (IPTC_Info.Count() > 0)
        r.Include(ierIPTC);
    // A list holding just one profile chunk is not reported as markers.
    const auto& markers = JPEG_MarkerList.Markers;
    if (!markers.empty() && !(markers.size() == 1 && TIEMarkerList::IsICCMarker(markers[0])))
        r.Include(ierJPEGMarkers);
    if (!XMP_Info.empty())
        r.Include(ierXMP);
    if (!TIFF_PhotoshopImageResources.empty() || fTIFF_PhotoshopImageSourceData)
        r.Include(ierOtherResources);

    const bool pdfText = !PDF_Title.empty() || !PDF_Author.empty() || !PDF_Subject.empty() ||
                         !PDF_Keywords.empty() || !PDF_Creator.empty() || !PDF_Producer.empty();
    // For a PDF only the PDF texts count, even if texts of other formats are filled in. For other
    // file types both kinds count.
    bool text = pdfText;
    if (FileType != ioPDF)
        text = text || AnyText(GIF_Comments) || AnyText(PNG_TextKeys) || AnyText(PNG_TextValues) ||
               AnyText(PNG_Chunks) || !TIFF_DocumentName.empty() || !TIFF_ImageDescription.empty() ||
               !TIFF_PageName.empty() || !TGA_Descriptor.empty() || !TGA_Author.empty() ||
               !TGA_ImageName.empty() || AnyText(PXM_Comments) || !IEN_Description.empty() ||
               !PS_Title.empty() || !RAW_Camera.empty() || !WIC_CodecInfo.empty();
    if (text)
        r.Include(ierOtherTextMeta);
    return r;
}

// --- copying ---------------------------------------------------------------------

void TIOParams::Assign(const TIOParams& Source)
{
    // More than a shortcut: the resets further down would destroy the record's own thumbnail and
    // stream before they could be copied.
    if (&Source == this)
        return;

    // The owner pointers are not part of the fields, so this record stays with its own owner.
    static_cast<TIOParamsFields&>(*this) = static_cast<const TIOParamsFields&>(Source);

    // The resolution goes through the setters, which also write the EXIF
    // resolutions; those are then put back to the source's own.
    SetDpiX(Source.DpiX());
    // UpdateDpi replaces a value below 2 by the global default, so the copy can differ from such a
    // source.
    SetDpiY(Source.DpiY());
    EXIF_XResolution = Source.EXIF_XResolution;
    EXIF_YResolution = Source.EXIF_YResolution;

    // Each per-format index and count goes through its setter, so the last
    // one written wins for the whole family.
    SetTIFF_ImageIndex(Source.TIFF_ImageIndex());
    SetGIF_ImageIndex(Source.GIF_ImageIndex());
    SetICO_ImageIndex(Source.ICO_ImageIndex());
    SetCUR_ImageIndex(Source.CUR_ImageIndex());
    SetAVI_FrameCount(Source.AVI_FrameCount());

    fEXIF_Bitmap.reset();
    if (TIEBitmap* thumb = Source.fEXIF_Bitmap.get()) {
        // Each record owns its thumbnail, so the image is copied into a new buffer rather than
        // shared.
        fEXIF_Bitmap = std::make_unique<TIEBitmap>();
        fEXIF_Bitmap->Assign(*thumb);
    }

    fTIFF_PhotoshopImageSourceData.reset();
    if (TStream* src = Source.fTIFF_PhotoshopImageSourceData.get()) {
        // Layer data can be large: a source that already lives on disk is
        // copied to disk again rather than into memory.
        std::unique_ptr<TStream> copy;
        // Any stream other than a TMemoryStream is treated as living on disk.
        if (!dynamic_cast<TMemoryStream*>(src))
            copy = MakeTempFileStream();
        // Reached for a memory source and also when no temporary file could be made, so a full or
        // unwritable temporary folder does not by itself stop the copy.
        if (!copy)
            copy = std::make_unique<TMemoryStream>();
        // Source is const, but its stream is reached through a pointer and its position can move.
        // Putting it back hides the copying from whoever is reading that stream; the new stream
        // starts at 0.
        const std::int64_t pos = src->Position();
        copy->CopyFrom(*src, 0);
        src->SetPosition(pos);
        copy->SetPosition(0);
        fTIFF_PhotoshopImageSourceData = std::move(copy);
    }
}

void TIOParams::AssignCompressionInfo(const TIOParams& Source, bool IncludePDFInfo)
{
    if (&Source == this)
        return;
    BitsPerSample = Source.BitsPerSample;
    SamplesPerPixel = Source.SamplesPerPixel;
    // Copied as plain fields, here and for the qualities below. SetImageQuality would force one
    // value on the TIFF, JPEG and DICOM qualities, which may differ in the source.
    fImageQuality = Source.fImageQuality;
    Lossless = Source.Lossless;

    TIFF_Compression = Source.TIFF_Compression;
    TIFF_PhotometInterpret = Source.TIFF_PhotometInterpret;
    TIFF_JPEGQuality = Source.TIFF_JPEGQuality;
    TIFF_JPEGColorSpace = Source.TIFF_JPEGColorSpace;
    TIFF_ZIPCompression = Source.TIFF_ZIPCompression;
    TIFF_StripCount = Source.TIFF_StripCount;
    TIFF_BigTIFF = Source.TIFF_BigTIFF;

    GIF_Interlaced = Source.GIF_Interlaced;
    PCX_Compression = Source.PCX_Compression;
    BMP_Compression = Source.BMP_Compression;
    BMP_HandleTransparency = Source.BMP_HandleTransparency;
    ICO_Format = Source.ICO_Format;
    TGA_Compressed = Source.TGA_Compressed;

    JPEG_ColorSpace = Source.JPEG_ColorSpace;
    JPEG_Quality = Source.JPEG_Quality;
    JPEG_DCTMethod = Source.JPEG_DCTMethod;
    JPEG_CromaSubsampling = Source.JPEG_CromaSubsampling;
    JPEG_OptimalHuffman = Source.JPEG_OptimalHuffman;
    JPEG_Smooth = Source.JPEG_Smooth;
    JPEG_Progressive = Source.JPEG_Progressive;

    J2000_ColorSpace = Source.J2000_ColorSpace;
    J2000_Rate = Source.J2000_Rate;

    PNG_Interlaced = Source.PNG_Interlaced;
    PNG_Filter = Source.PNG_Filter;
    PNG_Compression = Source.PNG_Compression;

    DICOM_JPEGQuality = Source.DICOM_JPEGQuality;

    // Covers paper sizes only; titles, authors and other document texts are not copied.
    if (IncludePDFInfo) {
        PS_PaperWidth = Source.PS_PaperWidth;
        PS_PaperHeight = Source.PS_PaperHeight;
        PDF_PaperWidth = Source.PDF_PaperWidth;
        PDF_PaperHeight = Source.PDF_PaperHeight;
    }
}

// --- setters that write several fields ----------------------------------------------

void TIOParams::SetImageIndex(int v)
{
    // The fields are written directly because the per-format setters, such as SetTIFF_ImageIndex,
    // call this method and would recurse without end.
    fImageIndex = v;
    fTIFF_ImageIndex = v;
    fGIF_ImageIndex = v;
    fICO_ImageIndex = v;
    fCUR_ImageIndex = v;
}

void TIOParams::SetImageCount(int v)
{
    // Same rule as for the index: SetTIFF_ImageCount, SetAVI_FrameCount and their siblings all end
    // here.
    fImageCount = v;
    fTIFF_ImageCount = v;
    fAVI_FrameCount = v;
    fGIF_ImageCount = v;
    fMEDIAFILE_FrameCount = v;
}

void TIOParams::SetGetThumbnail(bool v)
{
    // The three per-format flags are public, so code that sets one directly changes neither this
    // value nor the others.
    fGetThumbnail = v;
    JPEG_GetExifThumbnail = v;
    RAW_GetExifThumbnail = v;
    IEN_GetThumbnail = v;
}

void TIOParams::SetEnableAdjustOrientation(bool v)
{
    fEnableAdjustOrientation = v;
    TIFF_EnableAdjustOrientation = v;
    JPEG_EnableAdjustOrientation = v;
}

void TIOParams::SetImageQuality(double v)
{
    fImageQuality = v;
    // Rounding matters: 0.29 * 100 falls just below 29 in binary, and truncation would store 28. v
    // is not limited to 0..1, so 1.5 stores 150.
    const int q = RoundToInt(v * 100);
    JPEG_Quality = q;
    DICOM_JPEGQuality = q;
    TIFF_JPEGQuality = q;
}

void TIOParams::InitColorMap(int Count, const TRGB* SourceMap)
{
    // The old map is freed first, so SourceMap must not point into this record's own map. It must
    // hold at least Count entries. A Count of 0 or less leaves the record without a map.
    FreeColorMap();
    if (Count <= 0)
        return;
    fColorMap.assign(std::size_t(Count), TRGB{0, 0, 0});
    if (SourceMap)
        std::copy(SourceMap, SourceMap + Count, fColorMap.begin());
}

// --- resolution ---------------------------------------------------------------------

void TIOParams::UpdateDpi(double XRes, double YRes)
{
    // Anything above -1 counts as given, including 0, which then falls under the check below and
    // becomes the global default.
    if (XRes > -1)
        fDpiX = RoundToInt(XRes);
    if (YRes > -1)
        fDpiY = RoundToInt(YRes);
    if (fDpiX < 2)
        fDpiX = IEGlobalSettings().DefaultDPIX;
    if (fDpiY < 2)
        fDpiY = IEGlobalSettings().DefaultDPIY;
    // Each EXIF resolution follows its axis when that axis was given, or when it holds nothing
    // usable. With EXIF values of 72 x 72, SetDpiX(150) makes them 150 x 72.
    if (XRes > -1 || EXIF_XResolution <= 0)
        EXIF_XResolution = fDpiX;
    if (YRes > -1 || EXIF_YResolution <= 0)
        EXIF_YResolution = fDpiY;
}

void TIOParams::UpdateDpi(TIEUpdateDpiAction Action)
{
    // Zeros push both axes below the limit and so force the defaults; -1 on both replaces only
    // values that are already below 2.
    if (Action == dpiResetToDefault)
        UpdateDpi(0, 0);
    else
        UpdateDpi(-1, -1);
}

// --- bit depth ------------------------------------------------------------------------

void TIOParams::UpdateBitDepth(TIEPixelFormat PixelFormat, TIOFileType OutputFileType)
{
    // Rows are found by position, so a new pixel format needs its row at the place of its enum
    // value. A row left out at the end would be all zeros.
    struct Row {
        int bps, spp;
        TIOJPEGColorspace jpeg;
        TIOJ2000ColorSpace j2000;
        TIOTIFFPhotometInterpret tiff;
    };
    // Indexed by the pixel format; ieNull's row is never used.
    static constexpr Row table[IEPixelFormatCount] = {
        {0, 0, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},                // ieNull
        {1, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},  // ie1g
        {8, 1, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGBPALETTE},         // ie8p
        {8, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},  // ie8g
        {16, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO}, // ie16g
        {8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},                // ie24RGB
        {32, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO}, // ie32f
        {8, 4, ioJPEG_CMYK, ioJ2000_RGB, ioTIFF_CMYK},                // ieCMYK
        {16, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},               // ie48RGB
        {8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_CIELAB},             // ieCIELab
        {8, 4, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},                // ie32RGB
    };
    // The unsigned comparison also rejects negative values. For a rejected format or ieNull the
    // depth and colour spaces stay as they were.
    if (PixelFormat != ieNull && unsigned(PixelFormat) < unsigned(IEPixelFormatCount)) {
        const Row& r = table[PixelFormat];
        BitsPerSample = r.bps;
        SamplesPerPixel = r.spp;
        JPEG_ColorSpace = r.jpeg;
        J2000_ColorSpace = r.j2000;
        TIFF_PhotometInterpret = r.tiff;
        // Only switched on here; other formats leave the earlier setting alone.
        if (PixelFormat == ie32RGB)
            BMP_HandleTransparency = true;
    }
    // Outside the test above, so the TIFF value follows JPEG_ColorSpace even when the pixel format
    // was skipped.
    TIFF_JPEGColorSpace = JPEG_ColorSpace;
    // GIF and PCX hold at most 8 bits in at most three planes.
    if (OutputFileType == ioGIF || OutputFileType == ioPCX) {
        // ie48RGB goes from 16 x 3 to 8 x 3 and ie32RGB from 8 x 4 to 8 x 3; the colour spaces
        // chosen above are not revisited.
        BitsPerSample = std::min(BitsPerSample, 8);
        SamplesPerPixel = std::min(SamplesPerPixel, 3);
    }
}

// --- computed texts -----------------------------------------------------------------

std::string TIOParams::ImageInfoStr() const
{
    // Widened before multiplying so that large values cannot overflow int. 8 x 3 gives 24 bits and
    // 16777216 colours, 1 x 1 gives "1 bit" and 2 colours, and 8 x 4 gives no colour count.
    const long long bits = (long long)BitsPerSample * SamplesPerPixel;
    std::string r = std::to_string(fWidth) + " x " + std::to_string(fHeight) + " pixels, " +
                    std::to_string(bits) + (bits == 1 ? " bit" : " bits") + " per pixel";
    // Beyond 24 bits the count says nothing a reader can use.
    if (bits >= 1 && bits <= 24)
        r += " (" + std::to_string(1LL << bits) + " colours)";
    return r;
}

int TIOParams::ImageDelayTime() const
{
    switch (FileType) {
    // GIF stores hundredths of a second, so 5 reads as 50 milliseconds. The product is formed in
    // 64 bits and clamped, as ten times a large delay does not fit an int.
    case ioGIF: return int(std::clamp<long long>((long long)GIF_DelayTime * 10, INT_MIN, INT_MAX));
    case ioAVI: return RoundToInt(AVI_FrameDelayTime);
    case ioWMV:
    case ioMPEG: return RoundToInt(MEDIAFILE_FrameDelayTime);
    case ioDICOM: return RoundToInt(DICOM_FrameDelayTime);
    default: return 0;
    }
}

void TIOParams::SetImageDelayTime(int v)
{
    // FileType picks the field, so it must be set before the delay; for types without a delay the
    // value is dropped and ImageDelayTime gives 0.
    switch (FileType) {
    // Integer division drops the rest: 55 is stored as 5 and reads back as 50, and anything from 0
    // to 9 becomes 0.
    case ioGIF: GIF_DelayTime = v / 10; break;
    case ioAVI: AVI_FrameDelayTime = v; break;
    case ioWMV:
    case ioMPEG: MEDIAFILE_FrameDelayTime = v; break;
    case ioDICOM: DICOM_FrameDelayTime = v; break;
    default: break;
    }
}
