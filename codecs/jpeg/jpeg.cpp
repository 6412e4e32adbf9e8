// JPEG reader and writer, on libjpeg (libjpeg-turbo's libjpeg 6.2 interface).
//
// Variants read: whatever libjpeg decodes with 8-bit samples — baseline,
// extended and progressive Huffman, arithmetic coding, restart intervals —
// in grey, RGB, YCbCr, CMYK and YCCK. CMYK data is kept in the buffers'
// convention, complements of ink amounts (255 = no ink): files with an
// Adobe APP14 segment store it that way already (Photoshop writes it
// inverted, and so do libjpeg and this writer); CMYK without one is plain
// ink amounts and is inverted. 12-bit files fail cleanly (libjpeg refuses
// them), as do files whose start of image (FF D8 FF) is not within the
// first 150 bytes.
//
// Tolerated, as libjpeg tolerates it: corrupt entropy-coded data (libjpeg
// warns and goes on; warnings are counted in JPEG_WarningTot), and data that
// ends before the image does — the rows it holds decode and the rest come
// out grey, with a "premature end" warning, as every viewer shows a file cut
// short. Refused: more pixels than IEGlobalSettings().MaxImagePixels (before
// anything is allocated), progressive files of more than 1000 scans (each
// scan walks the whole image: a small file of many empty scans would take
// minutes), and any error libjpeg reports.
//
// Kept from the file: every COM and APP0 to APP15 segment in
// JPEG_MarkerList, except the JFIF APP0, which the writer makes itself; the
// ICC profile from its APP2 chunks; with GetMetaData, the EXIF fields, the
// IPTC data sets of the Photoshop APP13 segment and the XMP text.
//
// The writer makes baseline or progressive files in grey, YCbCr, RGB, CMYK
// and YCCK from ie24RGB, ie1g and ie8g buffers (any other format through a
// 24-bit copy), never changing the buffer: transparency is merged onto white
// in a row of its own. It writes the record's markers back, sorted by type,
// except Adobe APP14 segments and JFIF APP0 segments (libjpeg writes its
// own of both where the colour space calls for them); the EXIF, IPTC and XMP
// segments are rebuilt from the record first, and the record's profile is
// embedded when it describes the colour space written.
//
// Partial-image policy: a read that fails before the pixels (no image, bad
// or unsupported header, too large) leaves the buffer as it was. One that
// fails after the buffer was allocated (a libjpeg error, cancellation from
// the progress event) keeps the rows decoded so far and clears the rest to
// 0; the abort flag is set either way.

#include "codecs/jpeg/jpeg.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <jerror.h>

#include "base/CheckedMath.h"
#include "codecs/jpeg/JpegEngine.h"
#include "codecs/jpeg/JpegMarkers.h"
#include "codecs/metadata/IEExif.h"
#include "codecs/metadata/IEIptc.h"
#include "codecs/metadata/IEOrientation.h"
#include "imaging/IEColorConv.h"
#include "imaging/IEColorProfile.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/IEPixelOps.h"
#include "imaging/IEWriterHelpers.h"
#include "platform/IESystemInfo.h"

namespace {

// The one place a status becomes the abort flag.
void AbortIfFailed(TProgressRec& Progress, TJpegStatus Status)
{
    if (Status != TJpegStatus::Ok)
        IEProgressAbort(Progress);
}


// Scans a progressive file may have before it counts as an attack.
constexpr int MaxScans = 1000;
// Rows handed to libjpeg per call: an iMCU row of 4:2:0 data at full size.
constexpr int RowsPerCall = 16;
// The largest EXIF thumbnail decoded (the TIFF reader's limit too).
constexpr std::int64_t MaxThumbnailPixels = 1024 * 1024;

TJpegStatus StatusOf(const TJpegErrorManager& Err)
{
    switch (Err.ErrorCode) {
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE:
        return TJpegStatus::OutOfMemory;
    case JERR_BAD_PRECISION:
    case JERR_NOT_COMPILED:
        return TJpegStatus::Unsupported;
    case JERR_FILE_WRITE:
        return TJpegStatus::WriteFailed;
    default:
        return TJpegStatus::BadData;
    }
}

// Ends the decode of a progressive file with too many scans. libjpeg calls
// it while it reads the scans in.
struct TScanLimit {
    jpeg_progress_mgr Pub; // first
};

void CheckScans(j_common_ptr cinfo)
{
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > MaxScans)
        ERREXIT(cinfo, JERR_BAD_SCAN_SCRIPT);
}

TIOJPEGColorspace ColorSpaceOf(J_COLOR_SPACE cs, bool& Known)
{
    Known = true;
    switch (cs) {
    case JCS_GRAYSCALE: return ioJPEG_GRAYLEV;
    case JCS_RGB: return ioJPEG_RGB;
    case JCS_YCbCr: return ioJPEG_YCbCr;
    case JCS_CMYK: return ioJPEG_CMYK;
    case JCS_YCCK: return ioJPEG_YCbCrK;
    default:
        Known = false;
        return ioJPEG_YCbCr;
    }
}

bool IsCmyk(TIOJPEGColorspace cs) { return cs == ioJPEG_CMYK || cs == ioJPEG_YCbCrK; }

J_DCT_METHOD DctOf(TIOJPEGDctMethod m)
{
    switch (m) {
    case ioJPEG_IFAST: return JDCT_IFAST;
    case ioJPEG_FLOAT: return JDCT_FLOAT;
    default: return JDCT_ISLOW;
    }
}

// The AUTOCALC scale: the largest of 8, 4, 2, 1 that still leaves the image
// at least as large as the requested box fitted to its aspect ratio.
int AutoScale(int W, int H, int BoxW, int BoxH)
{
    if (BoxW <= 0 || BoxH <= 0 || W <= 0 || H <= 0)
        return 1;
    const double f = std::min(double(BoxW) / W, double(BoxH) / H);
    const auto fit = [](double v, int box) {
        const double r = std::nearbyint(v); // halves to even
        return std::max(1, int(std::min<double>(box, r)));
    };
    const int fw = fit(W * f, BoxW), fh = fit(H * f, BoxH);
    for (int s : {8, 4, 2})
        if (W / s >= fw && H / s >= fh)
            return s;
    return 1;
}

int ScaleOf(const TIOParams& p, int W, int H)
{
    switch (p.JPEG_Scale) {
    case ioJPEG_HALF: return 2;
    case ioJPEG_QUARTER: return 4;
    case ioJPEG_EIGHTH: return 8;
    case ioJPEG_AUTOCALC: return AutoScale(W, H, p.LoadToWidth, p.LoadToHeight);
    default: return 1;
    }
}

} // namespace

// --- the header -------------------------------------------------------------------------

void TJpegHeader::parse(const jpeg_decompress_struct& Info)
{
    Width = int(std::min<JDIMENSION>(Info.image_width, JDIMENSION(INT32_MAX)));
    Height = int(std::min<JDIMENSION>(Info.image_height, JDIMENSION(INT32_MAX)));
    Components = Info.num_components;
    Precision = Info.data_precision;
    bool known = false;
    ColorSpace = ColorSpaceOf(Info.jpeg_color_space, known);
    if (!known)
        Components = 0; // validate refuses it
    Progressive = Info.progressive_mode;
    SawJFIF = Info.saw_JFIF_marker;
    DensityUnit = Info.density_unit;
    XDensity = Info.X_density;
    YDensity = Info.Y_density;
    SawAdobe = Info.saw_Adobe_marker;
}

TJpegStatus TJpegHeader::validate(std::int64_t MaxPixels) const
{
    if (Width <= 0 || Height <= 0)
        return TJpegStatus::BadData;
    if (Precision != 8 || Components == 0)
        return TJpegStatus::Unsupported;
    const auto pixels = checked_mul(Width, Height);
    if (!pixels || *pixels > MaxPixels)
        return TJpegStatus::TooLarge;
    return TJpegStatus::Ok;
}

// --- reading ------------------------------------------------------------------------

namespace {

// How decoded rows become buffer rows.
enum TRowPath : std::uint8_t {
    rpDirect,       // libjpeg writes the buffer's rows
    rpInvertCmyk,   // the same, then plain ink amounts become complements
    rpCmykToRgb,    // CMYK rows through the CMYK rule into ie24RGB
    rpTransform,    // rows through the colour profile into ie24RGB
};

class TJpegReader {
public:
    TJpegReader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                const TJpegReadOptions& Options, bool DecodeThumbnail)
        : s(Stream), bmp(Bitmap), par(Params), prog(Progress), opt(Options), thumbWanted(DecodeThumbnail)
    {
    }

    TJpegStatus Run();

private:
    TJpegStatus ReadHeader();
    void FillParams();
    void ReadMetadata();
    void ChooseOutput();
    TJpegStatus Decode();
    TJpegStatus DecodeRows();
    void ConvertRow(const std::uint8_t* In, std::uint8_t* Out);
    void Finish(bool Decoded);
    void DecodeThumbnail(std::span<const std::uint8_t> Jpeg);

    TStream& s;
    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    const TJpegReadOptions& opt;
    const bool thumbWanted;

    std::unique_ptr<TJpegDecompressor> dec;
    TScanLimit scanLimit{};
    TJpegHeader h;
    bool exifRead = false, exifResolution = false;
    bool turn = false;

    TIEPixelFormat format = ie24RGB;
    J_COLOR_SPACE outSpace = JCS_EXT_BGR;
    TRowPath path = rpDirect;
    std::unique_ptr<TIEColorTransform> cms;
    std::vector<std::uint8_t> scratch;
    std::size_t scratchRow = 0;
};

TJpegStatus TJpegReader::ReadHeader()
{
    const std::int64_t start = s.Position();
    const std::int64_t rest = std::max<std::int64_t>(0, s.Size() - start);
    std::int64_t avail = opt.BytesAvailable < 0 ? rest : std::min(opt.BytesAvailable, rest);
    const auto soi = JpegFindStart(s, avail);
    if (!soi)
        return TJpegStatus::NoImage;
    s.SetPosition(start + *soi);
    avail -= *soi;

    dec = std::make_unique<TJpegDecompressor>();
    if (!dec->Create())
        return TJpegStatus::OutOfMemory;
    jpeg_decompress_struct* info = &dec->Info();
    // The coefficients of a progressive image are held whole. Beyond half
    // the machine's memory libjpeg fails cleanly (it has no backing store)
    // instead of leaving the system to kill the process.
    info->mem->max_memory_to_use = long(IETotalPhysicalMemory() / 2);
    JpegSetSource(info, dec->Source(), s, avail);
    scanLimit.Pub.progress_monitor = &CheckScans;
    info->progress = &scanLimit.Pub;
    const bool ok = JpegTry(dec->Error(), [info] {
        jpeg_save_markers(info, JPEG_COM, 0xFFFF);
        for (int m = 0; m < 16; ++m)
            jpeg_save_markers(info, JPEG_APP0 + m, 0xFFFF);
        jpeg_read_header(info, TRUE);
    });
    if (!ok)
        return StatusOf(dec->Error());
    h.parse(*info);
    return h.validate(opt.ParamsOnly ? INT64_MAX : IEGlobalSettings().MaxImagePixels);
}

// Every field of the record a read sets, in one place.
void TJpegReader::FillParams()
{
    // Markers in file order, but for the JFIF segment: the writer makes its own.
    par.JPEG_MarkerList.Clear();
    bool jfifSkipped = false;
    for (jpeg_saved_marker_ptr m = dec->Info().marker_list; m; m = m->next) {
        TIEMarker mk;
        mk.Type = m->marker;
        mk.Data.assign(m->data, m->data + m->data_length);
        if (!jfifSkipped && JpegIsJfif(mk)) {
            jfifSkipped = true;
            continue;
        }
        par.JPEG_MarkerList.Markers.push_back(std::move(mk));
    }
    if (std::vector<std::uint8_t> icc = JpegJoinIcc(par.JPEG_MarkerList.Markers); !icc.empty())
        par.InputICCProfile().Raw = std::move(icc);

    if (opt.ReadMetadata && par.GetMetaData)
        ReadMetadata();

    // Resolution: the JFIF density, unless it is the bare 1:1 aspect ratio
    // (or absent, which libjpeg reports the same way) and EXIF states one.
    double dx = h.XDensity, dy = h.YDensity;
    if (h.DensityUnit == 2) {
        dx = std::trunc(dx * 2.54);
        dy = std::trunc(dy * 2.54);
    }
    if (dx == 1 && dy == 1 && exifResolution) {
        const double k = par.EXIF_ResolutionUnit == 3 ? 2.54 : 1;
        dx = std::trunc(par.EXIF_XResolution * k);
        dy = std::trunc(par.EXIF_YResolution * k);
    }
    par.UpdateDpi(std::max(0.0, dx), std::max(0.0, dy)); // below 2: the default
    // The EXIF resolutions now mirror DpiX and DpiY, which are per inch.
    if (exifRead)
        par.EXIF_ResolutionUnit = 2;

    // A camera's Adobe RGB pictures say so only by this index.
    const TIEICC* profile = par.InputICCProfileOpt();
    if (exifRead && par.EXIF_InteropIndex == "R03" && !(profile && profile->IsValid()) &&
        IEColorManagement().InteropIndexUse != ieiiIgnore)
        par.InputICCProfile().Raw = IEAdobeRGB1998Profile();

    par.SetImageCount(1);
    par.BitsPerSample = 8;
    par.SamplesPerPixel = h.ColorSpace == ioJPEG_GRAYLEV ? 1 : IsCmyk(h.ColorSpace) ? 4 : 3;
    par.JPEG_ColorSpace = h.ColorSpace;
    par.FreeColorMap();
    par.JPEG_Progressive = h.Progressive;
    par.OriginalWidth = h.Width;
    par.OriginalHeight = h.Height;
    par.JPEG_Scale_Used = ScaleOf(par, h.Width, h.Height);
    par.SetWidth(h.Width);
    par.SetHeight(h.Height);
}

void TJpegReader::ReadMetadata()
{
    bool iptc = false, xmp = false;
    for (const TIEMarker& m : par.JPEG_MarkerList.Markers) {
        if (!iptc && JpegIsPhotoshop(m)) {
            if (auto data = IEFindPhotoshopResource(m.Data, IEPhotoshopIptcResource)) {
                par.IPTC_Info.Items = IEParseIptcRecords(*data);
                iptc = true;
            }
        } else if (!exifRead && JpegIsExif(m)) {
            TIEExifFound found;
            const auto tiff = std::span<const std::uint8_t>(m.Data).subspan(sizeof IEExifSignature);
            if (IEReadExif(tiff, par, &found)) {
                exifRead = true;
                exifResolution = found.HasResolution;
                turn = par.JPEG_EnableAdjustOrientation && !opt.ParamsOnly;
                if (thumbWanted && !found.ThumbnailJpeg.empty())
                    DecodeThumbnail(found.ThumbnailJpeg);
            }
        } else if (!xmp && JpegIsXmp(m)) {
            const auto text = JpegXmpText(m);
            par.XMP_Info.assign(text.begin(), text.end());
            xmp = true;
        }
    }
}

// The EXIF thumbnail, when it is a JPEG of sensible size, into EXIF_Bitmap.
void TJpegReader::DecodeThumbnail(std::span<const std::uint8_t> Jpeg)
{
    TIEMemStream in(Jpeg.data(), std::int64_t(Jpeg.size()));
    TIOParams p;
    TProgressRec pr;
    bool failed = false;
    pr.Aborting = &failed;
    TJpegReadOptions o;
    o.ReadMetadata = false;
    o.ParamsOnly = true;
    auto thumb = std::make_unique<TIEBitmap>();
    ReadJpegStream(in, *thumb, p, pr, o);
    if (failed || std::int64_t(p.Width()) * p.Height() > MaxThumbnailPixels)
        return;
    in.SetPosition(0);
    o.ParamsOnly = false;
    ReadJpegStream(in, *thumb, p, pr, o);
    if (!failed && !thumb->IsEmpty())
        par.SetEXIF_Bitmap(std::move(thumb));
}

// The buffer format, what libjpeg delivers and how it gets into the buffer.
void TJpegReader::ChooseOutput()
{
    const bool native = par.NativePixelFormat;
    TIEColorLayout layout = ielBGR8;
    switch (h.ColorSpace) {
    case ioJPEG_GRAYLEV:
        format = native ? ie8g : ie24RGB;
        outSpace = native ? JCS_GRAYSCALE : JCS_EXT_BGR;
        layout = ielGray8;
        break;
    case ioJPEG_CMYK:
    case ioJPEG_YCbCrK:
        format = native ? ieCMYK : ie24RGB;
        outSpace = JCS_CMYK;
        layout = ielCMYK8Inverted;
        break;
    default:
        format = ie24RGB;
        outSpace = JCS_EXT_BGR;
        layout = ielBGR8;
        break;
    }
    const bool invert = IsCmyk(h.ColorSpace) && !h.SawAdobe;
    path = format == ieCMYK ? (invert ? rpInvertCmyk : rpDirect) : IsCmyk(h.ColorSpace) ? rpCmykToRgb : rpDirect;

    const TIEICC* profile = par.InputICCProfileOpt();
    if (opt.ApplyColorManagement && IEColorManagement().EnableCMS && format == ie24RGB && profile &&
        profile->IsValid()) {
        cms = std::make_unique<TIEColorTransform>(profile->Raw, layout, std::span<const std::uint8_t>(), ielBGR8);
        if (cms->Valid()) {
            path = rpTransform;
            if (h.ColorSpace == ioJPEG_GRAYLEV)
                outSpace = JCS_GRAYSCALE;
        } else {
            cms.reset();
        }
    }
}

TJpegStatus TJpegReader::Decode()
{
    jpeg_decompress_struct* info = &dec->Info();
    ChooseOutput();
    const int scale = par.JPEG_Scale_Used;
    const J_DCT_METHOD dct = DctOf(par.JPEG_DCTMethod);
    const J_COLOR_SPACE out = outSpace;
    if (!JpegTry(dec->Error(), [info, scale, dct, out] {
            info->scale_num = 1;
            info->scale_denom = unsigned(scale);
            info->dct_method = dct;
            info->out_color_space = out;
            jpeg_start_decompress(info);
        }))
        return StatusOf(dec->Error());

    const int w = int(info->output_width), hgt = int(info->output_height);
    par.SetWidth(w);
    par.SetHeight(hgt);
    // The one allocation of the pixels; the header's size was checked.
    if (!bmp.Allocate(w, hgt, format))
        return TJpegStatus::OutOfMemory;
    // JPEG has no transparency; a buffer reused at the same size may still
    // carry the alpha of its last image.
    bmp.RemoveAlphaChannel();
    const bool direct = path == rpDirect || path == rpInvertCmyk;
    if (!direct) {
        scratchRow = std::size_t(w) * std::size_t(info->output_components);
        scratch.assign(scratchRow * RowsPerCall, 0);
    }
    return DecodeRows();
}

void TJpegReader::ConvertRow(const std::uint8_t* In, std::uint8_t* Out)
{
    const int w = bmp.Width();
    switch (path) {
    case rpDirect:
        break;
    case rpInvertCmyk:
        for (std::size_t i = 0, n = std::size_t(w) * 4; i < n; ++i)
            Out[i] = std::uint8_t(255 - Out[i]);
        break;
    case rpCmykToRgb: {
        const bool invert = !h.SawAdobe;
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = In + 4 * std::ptrdiff_t(x);
            TCMYK c{p[0], p[1], p[2], p[3]};
            if (invert)
                c = TCMYK{std::uint8_t(255 - c.c), std::uint8_t(255 - c.m), std::uint8_t(255 - c.y),
                          std::uint8_t(255 - c.k)};
            IEStorePixel(Out, x, IECMYK2RGB(c));
        }
        break;
    }
    case rpTransform:
        if (IsCmyk(h.ColorSpace) && !h.SawAdobe) {
            // The transform takes complements; the row is scratch, free to change.
            auto* p = const_cast<std::uint8_t*>(In);
            for (std::size_t i = 0, n = std::size_t(w) * 4; i < n; ++i)
                p[i] = std::uint8_t(255 - p[i]);
        }
        cms->Apply(In, Out, w);
        break;
    }
}

TJpegStatus TJpegReader::DecodeRows()
{
    jpeg_decompress_struct* info = &dec->Info();
    const int hgt = bmp.Height();
    const bool direct = path == rpDirect || path == rpInvertCmyk;
    // Several buffer rows at once only where row addresses last: a
    // file-backed buffer maps one row at a time.
    const int batch = direct && bmp.Location() == ieFile ? 1 : RowsPerCall;
    JSAMPROW rows[RowsPerCall] = {};
    prog.per1 = 100.0 / hgt;
    TJpegStatus st = TJpegStatus::Ok;
    int y = 0;
    while (y < hgt) {
        const int n = std::min(batch, hgt - y);
        for (int k = 0; k < n; ++k)
            rows[k] = direct ? bmp.Scanline(y + k) : scratch.data() + std::size_t(k) * scratchRow;
        JDIMENSION got = 0;
        JSAMPROW* r = rows;
        if (!JpegTry(dec->Error(), [info, r, n, &got] { got = jpeg_read_scanlines(info, r, JDIMENSION(n)); })) {
            st = StatusOf(dec->Error());
            break;
        }
        if (got == 0) {
            st = TJpegStatus::BadData;
            break;
        }
        for (int k = 0; k < int(got); ++k) {
            if (direct)
                ConvertRow(rows[k], rows[k]);
            else
                ConvertRow(rows[k], bmp.Scanline(y + k));
        }
        bool go = true;
        for (int k = 1; k <= int(got) && go; ++k)
            go = IEProgressUnits(prog, y + k);
        y += int(got);
        if (!go) {
            st = TJpegStatus::Cancelled;
            break;
        }
    }
    if (st != TJpegStatus::Ok) {
        const std::size_t len = std::size_t(bmp.RowLen());
        for (; y < hgt; ++y)
            std::memset(bmp.Scanline(y), 0, len);
    }
    return st;
}

// After the rows: the end of the data, the warnings, the profile's fate and
// the orientation.
void TJpegReader::Finish(bool Decoded)
{
    jpeg_decompress_struct* info = &dec->Info();
    if (Decoded) {
        // Errors after the last row (damage behind the image) change nothing.
        if (JpegTry(dec->Error(), [info] { jpeg_finish_decompress(info); }) && !dec->Source().HitEnd) {
            // Leave the stream just after the image, for whatever follows it.
            const auto unread = std::int64_t(info->src->bytes_in_buffer);
            try {
                if (unread > 0)
                    s.Seek(-unread, soCurrent);
            } catch (...) {
            }
        }
    }
    par.JPEG_WarningTot = dec->Error().Warnings;
    par.JPEG_WarningCode = dec->Error().LastWarning;
    if (!Decoded)
        return;

    if (cms) {
        // The pixels are sRGB now: the file's profile no longer describes
        // them, and a save must not embed it again.
        std::erase_if(par.JPEG_MarkerList.Markers, TIEMarkerList::IsICCMarker);
        par.InputICCProfile().Raw.clear();
        if (IEColorManagement().InteropIndexUse == ieiiApplyAndReset) {
            par.EXIF_InteropIndex.clear();
            par.EXIF_InteropVersion.clear();
        }
    }
    const int orientation = par.EXIF_Orientation();
    if (turn && orientation >= 2 && orientation <= 8 && IEApplyOrientation(bmp, orientation)) {
        par.SetEXIF_Orientation(1);
        par.SetWidth(bmp.Width());
        par.SetHeight(bmp.Height());
    }
}

TJpegStatus TJpegReader::Run()
{
    par.JPEG_WarningTot = 0;
    par.JPEG_WarningCode = 0;
    TJpegStatus st = ReadHeader();
    if (st != TJpegStatus::Ok) {
        if (dec) {
            par.JPEG_WarningTot = dec->Error().Warnings;
            par.JPEG_WarningCode = dec->Error().LastWarning;
        }
        return st;
    }
    FillParams();
    if (opt.ParamsOnly) {
        Finish(false);
        return TJpegStatus::Ok;
    }
    st = Decode();
    Finish(st == TJpegStatus::Ok);
    return st;
}

} // namespace

void ReadJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    const TJpegReadOptions& Options)
{
    if (!Params.JPEG_GetExifThumbnail || Options.ParamsOnly) {
        TJpegReader reader(Stream, Bitmap, Params, Progress, Options, false);
        AbortIfFailed(Progress, reader.Run());
        return;
    }
    // A thumbnail is asked for: the file's own EXIF thumbnail when it has
    // one, else the image itself at a reduced scale.
    Params.SetEXIF_Bitmap(nullptr);
    Params.JPEG_GetExifThumbnail = false;
    const std::int64_t start = Stream.Position();
    TJpegReadOptions head = Options;
    head.ParamsOnly = true;
    TJpegStatus st = TJpegReader(Stream, Bitmap, Params, Progress, head, true).Run();
    Stream.SetPosition(start);
    Params.JPEG_GetExifThumbnail = true;
    if (st == TJpegStatus::Ok) {
        if (TIEBitmap* thumb = Params.EXIF_Bitmap(); thumb && !thumb->IsEmpty()) {
            Bitmap.Assign(*thumb);
        } else if (Params.JPEG_Scale == ioJPEG_FULLSIZE) {
            const int w = Params.Width(), h = Params.Height();
            Params.LoadToWidth = 300;
            Params.LoadToHeight = 300;
            Params.JPEG_Scale = ioJPEG_AUTOCALC;
            st = TJpegReader(Stream, Bitmap, Params, Progress, Options, false).Run();
            Params.JPEG_Scale = ioJPEG_FULLSIZE;
            Params.SetWidth(w);
            Params.SetHeight(h);
            Params.LoadToWidth = 300;
            Params.LoadToHeight = 300;
        } else {
            st = TJpegReader(Stream, Bitmap, Params, Progress, Options, false).Run();
        }
    }
    AbortIfFailed(Progress, st);
}

// --- writing ------------------------------------------------------------------------

namespace {

// What the compressor is set up with; plain values, so that the set-up can
// run inside JpegTry.
struct TJpegSettings {
    JDIMENSION Width = 0, Height = 0;
    int InComponents = 3;
    J_COLOR_SPACE InSpace = JCS_EXT_BGR;
    J_COLOR_SPACE FileSpace = JCS_YCbCr;
    UINT16 XDensity = 300, YDensity = 300;
    J_DCT_METHOD Dct = JDCT_ISLOW;
    bool Optimize = false;
    int Smoothing = 0;
    int Quality = 80;
    int LumaH = 2, LumaV = 2; // with YCbCr
    bool Jfif = false;        // a JFIF segment where libjpeg would not write one
    bool Progressive = false;
};

J_COLOR_SPACE FileSpaceOf(TIOJPEGColorspace cs)
{
    switch (cs) {
    case ioJPEG_RGB: return JCS_RGB;
    case ioJPEG_GRAYLEV: return JCS_GRAYSCALE;
    case ioJPEG_CMYK: return JCS_CMYK;
    case ioJPEG_YCbCrK: return JCS_YCCK;
    default: return JCS_YCbCr;
    }
}

UINT16 Density(int dpi, int fallback)
{
    return UINT16(std::clamp(dpi > 0 ? dpi : fallback, 1, 65535));
}

// The EXIF, IPTC and XMP segments of the record's marker list, made from
// its fields.
TJpegStatus PrepareMetadataMarkers(TIOParams& par, int Width, int Height)
{
    std::vector<TIEMarker>& list = par.JPEG_MarkerList.Markers;
    auto first = [&](bool (*is)(const TIEMarker&)) { return std::find_if(list.begin(), list.end(), is); };

    if (par.IPTC_Info.UserChanged || (par.IPTC_Info.Count() > 0 && list.empty())) {
        const std::vector<std::uint8_t> records = IEBuildIptcRecords(par.IPTC_Info.Items);
        auto at = first(JpegIsPhotoshop);
        const std::span<const std::uint8_t> old = at != list.end() ? std::span<const std::uint8_t>(at->Data)
                                                                   : std::span<const std::uint8_t>();
        std::vector<std::uint8_t> block = IEReplacePhotoshopResource(old, IEPhotoshopIptcResource, records);
        // A block left without resources goes altogether.
        const bool empty = block.size() <= sizeof IEPhotoshopSignature;
        if (at != list.end()) {
            if (empty)
                list.erase(at);
            else
                at->Data = std::move(block);
        } else if (!empty) {
            list.push_back({JpegAPP13, std::move(block)});
        }
    }

    if (par.EXIF_HasEXIFData) {
        if (auto at = first(JpegIsExif); at != list.end())
            list.erase(at);
        TIEMarker exif{JpegAPP1, std::vector<std::uint8_t>(std::begin(IEExifSignature), std::end(IEExifSignature))};
        std::vector<std::uint8_t> tiff = IEBuildExif(par, Width, Height);
        // A maker note is opaque and may be large; it is what gives way when
        // the segment would not fit.
        if (tiff.size() + exif.Data.size() > JpegMaxPayload)
            tiff = IEBuildExif(par, Width, Height, false);
        if (tiff.size() + exif.Data.size() > JpegMaxPayload)
            return TJpegStatus::TooLarge;
        exif.Data.insert(exif.Data.end(), tiff.begin(), tiff.end());
        list.push_back(std::move(exif));
    }

    // XMP: the file's segment stays as it was unless the text changed.
    auto xmp = first(JpegIsXmp);
    const auto sameText = [&](const TIEMarker& m) {
        const auto text = JpegXmpText(m);
        return std::equal(text.begin(), text.end(), par.XMP_Info.begin(), par.XMP_Info.end(),
                          [](std::uint8_t a, char b) { return a == std::uint8_t(b); });
    };
    const bool same = xmp != list.end() && sameText(*xmp);
    if (!same) {
        if (xmp != list.end())
            list.erase(xmp);
        if (!par.XMP_Info.empty()) {
            TIEMarker m = JpegXmpMarker(par.XMP_Info);
            if (m.Data.size() > JpegMaxPayload)
                return TJpegStatus::TooLarge;
            list.push_back(std::move(m));
        }
    }
    return TJpegStatus::Ok;
}

// Whether a profile may describe a file of this colour space.
bool ProfileFits(std::span<const std::uint8_t> Icc, J_COLOR_SPACE FileSpace)
{
    const TIEProfileSpace space = IEProfileSpace(Icc);
    switch (FileSpace) {
    case JCS_GRAYSCALE: return space == iepsGray;
    case JCS_CMYK: case JCS_YCCK: return space == iepsCMYK;
    default: return space == iepsRGB;
    }
}

class TJpegWriter {
public:
    TJpegWriter(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
        : s(Stream), bmp(Bitmap), par(Params), prog(Progress)
    {
    }

    TJpegStatus Run();

private:
    TJpegStatus PrepareRows();
    TJpegSettings Settings() const;
    TJpegStatus WriteMarkers();
    TJpegStatus WriteRows();
    const std::uint8_t* Row(int y);

    TStream& s;
    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    std::unique_ptr<TJpegCompressor> enc;

    J_COLOR_SPACE fileSpace = JCS_YCbCr;
    // Rows come from src (bmp, or a merged 24-bit copy of it) as they are
    // (grey or BGR), or through a row of their own: merged, widened from
    // 1 or 8 bits, or turned into CMYK.
    TIEBitmap copy;
    TIEBitmap* src = nullptr;
    bool greyIn = false;  // src rows are ie8g, handed over as grey
    bool merge = false;   // src has transparency to merge onto white
    bool toCmyk = false;
    std::vector<std::uint8_t> bgr, cmyk;
};

TJpegStatus TJpegWriter::PrepareRows()
{
    const TIEPixelFormat pf = bmp.PixelFormat();
    const bool alpha = IEHasWritableAlpha(bmp);
    toCmyk = fileSpace == JCS_CMYK || fileSpace == JCS_YCCK;
    if (pf == ie24RGB || pf == ie1g || pf == ie8g) {
        src = &bmp;
        merge = alpha;
        greyIn = pf == ie8g && fileSpace == JCS_GRAYSCALE && !alpha;
    } else {
        if (!IECopyMergedOntoBackground(bmp, copy, IEWhiteBackground))
            return TJpegStatus::OutOfMemory;
        src = &copy;
    }
    const std::size_t w = std::size_t(bmp.Width());
    bgr.assign(w * 3, 0);
    if (toCmyk)
        cmyk.assign(w * 4, 0);
    return TJpegStatus::Ok;
}

TJpegSettings TJpegWriter::Settings() const
{
    TJpegSettings st;
    st.Width = JDIMENSION(bmp.Width());
    st.Height = JDIMENSION(bmp.Height());
    st.FileSpace = fileSpace;
    if (toCmyk) {
        st.InSpace = JCS_CMYK;
        st.InComponents = 4;
    } else if (greyIn) {
        st.InSpace = JCS_GRAYSCALE;
        st.InComponents = 1;
    }
    const TIEGlobalSettings& g = IEGlobalSettings();
    st.XDensity = Density(par.DpiX(), g.DefaultDPIX);
    st.YDensity = Density(par.DpiY(), g.DefaultDPIY);
    st.Dct = DctOf(par.JPEG_DCTMethod);
    st.Optimize = par.JPEG_OptimalHuffman;
    st.Smoothing = std::clamp(par.JPEG_Smooth, 0, 100);
    st.Quality = std::clamp(par.JPEG_Quality, 1, 100);
    switch (par.JPEG_CromaSubsampling) {
    case ioJPEG_MEDIUM: st.LumaH = 2, st.LumaV = 1; break;
    case ioJPEG_NONE: st.LumaH = 1, st.LumaV = 1; break;
    default: st.LumaH = 2, st.LumaV = 2; break;
    }
    // The density of a CMYK file travels in a JFIF segment.
    st.Jfif = fileSpace == JCS_CMYK;
    st.Progressive = par.JPEG_Progressive;
    return st;
}

TJpegStatus TJpegWriter::WriteMarkers()
{
    std::vector<TIEMarker>& list = par.JPEG_MarkerList.Markers;
    // The profile goes in as the record has it, and only where it fits.
    std::erase_if(list, TIEMarkerList::IsICCMarker);
    if (const TIEICC* icc = par.InputICCProfileOpt(); icc && icc->IsValid() && ProfileFits(icc->Raw, fileSpace)) {
        std::vector<TIEMarker> chunks = JpegSplitIcc(icc->Raw);
        std::move(chunks.begin(), chunks.end(), std::back_inserter(list));
    }
    JpegSortMarkers(list);
    jpeg_compress_struct* info = &enc->Info();
    for (const TIEMarker& m : list) {
        const bool app = m.Type >= JpegAPP0 && m.Type <= JpegAPP0 + 15;
        if ((!app && m.Type != JpegCOM) || m.Type == JpegAPP14 || JpegIsJfif(m))
            continue;
        if (m.Data.size() > JpegMaxPayload)
            return TJpegStatus::TooLarge;
        const int type = m.Type;
        const JOCTET* data = m.Data.data();
        const auto len = unsigned(m.Data.size());
        if (!JpegTry(enc->Error(), [info, type, data, len] { jpeg_write_marker(info, type, data, len); }))
            return StatusOf(enc->Error());
    }
    return TJpegStatus::Ok;
}

// Row y as the compressor takes it.
const std::uint8_t* TJpegWriter::Row(int y)
{
    const int w = bmp.Width();
    const std::uint8_t* p = src->Scanline(y);
    const TIEPixelFormat pf = src->PixelFormat();
    const std::uint8_t* row = p;
    if (greyIn)
        return p;
    if (pf == ie1g) {
        for (int x = 0; x < w; ++x)
            std::memset(bgr.data() + 3 * std::ptrdiff_t(x), IEGetBit(p, x) ? 255 : 0, 3);
        row = bgr.data();
    } else if (pf == ie8g) {
        for (int x = 0; x < w; ++x)
            std::memset(bgr.data() + 3 * std::ptrdiff_t(x), p[x], 3);
        row = bgr.data();
    } else if (merge || toCmyk) {
        std::memcpy(bgr.data(), p, std::size_t(w) * 3);
        row = bgr.data();
    }
    if (merge) {
        std::ptrdiff_t step = 1;
        if (const std::uint8_t* a = IEWritableAlphaRow(*src, y, step))
            IEMergeRowOntoBackground(bgr.data(), a, step, w, IEWhiteBackground);
    }
    if (toCmyk) {
        for (int x = 0; x < w; ++x)
            IEStorePixel(cmyk.data(), x, IERGB2CMYK(IELoadPixel<TRGB>(row, x)));
        return cmyk.data();
    }
    return row;
}

TJpegStatus TJpegWriter::WriteRows()
{
    jpeg_compress_struct* info = &enc->Info();
    const int hgt = bmp.Height();
    // Buffer rows go to libjpeg unchanged, several at a time where their
    // addresses last; others through a row of their own, one at a time.
    const bool direct = src->PixelFormat() == ie24RGB && !merge && !toCmyk;
    const int batch = direct && src->Location() != ieFile ? RowsPerCall : 1;
    JSAMPROW rows[RowsPerCall] = {};
    prog.per1 = 100.0 / hgt;
    for (int y = 0; y < hgt;) {
        const int n = std::min(batch, hgt - y);
        for (int k = 0; k < n; ++k)
            rows[k] = const_cast<JSAMPROW>(direct ? src->Scanline(y + k) : Row(y + k));
        JSAMPROW* r = rows;
        JDIMENSION done = 0;
        if (!JpegTry(enc->Error(), [info, r, n, &done] { done = jpeg_write_scanlines(info, r, JDIMENSION(n)); }))
            return StatusOf(enc->Error());
        if (done == 0)
            return TJpegStatus::WriteFailed;
        for (int k = 1; k <= int(done); ++k)
            if (!IEProgressUnits(prog, y + k))
                return TJpegStatus::Cancelled;
        y += int(done);
    }
    return TJpegStatus::Ok;
}

TJpegStatus TJpegWriter::Run()
{
    if (bmp.Width() <= 0 || bmp.Height() <= 0)
        return TJpegStatus::BadData;
    // JPEG frames state their size in 16 bits.
    if (bmp.Width() > JPEG_MAX_DIMENSION || bmp.Height() > JPEG_MAX_DIMENSION)
        return TJpegStatus::TooLarge;
    fileSpace = FileSpaceOf(par.JPEG_ColorSpace);
    if (TJpegStatus st = PrepareMetadataMarkers(par, bmp.Width(), bmp.Height()); st != TJpegStatus::Ok)
        return st;
    if (TJpegStatus st = PrepareRows(); st != TJpegStatus::Ok)
        return st;

    enc = std::make_unique<TJpegCompressor>();
    if (!enc->Create())
        return TJpegStatus::OutOfMemory;
    jpeg_compress_struct* info = &enc->Info();
    JpegSetDestination(info, enc->Destination(), s);
    const TJpegSettings st = Settings();
    if (!JpegTry(enc->Error(), [info, st] {
            info->image_width = st.Width;
            info->image_height = st.Height;
            info->input_components = st.InComponents;
            info->in_color_space = st.InSpace;
            jpeg_set_defaults(info);
            jpeg_set_colorspace(info, st.FileSpace);
            info->density_unit = 1;
            info->X_density = st.XDensity;
            info->Y_density = st.YDensity;
            info->dct_method = st.Dct;
            info->optimize_coding = st.Optimize;
            info->smoothing_factor = st.Smoothing;
            jpeg_set_quality(info, st.Quality, TRUE);
            if (st.FileSpace == JCS_YCbCr) {
                info->comp_info[0].h_samp_factor = st.LumaH;
                info->comp_info[0].v_samp_factor = st.LumaV;
                for (int c = 1; c < 3; ++c)
                    info->comp_info[c].h_samp_factor = info->comp_info[c].v_samp_factor = 1;
            }
            if (st.Jfif)
                info->write_JFIF_header = TRUE;
            if (st.Progressive)
                jpeg_simple_progression(info);
            jpeg_start_compress(info, TRUE);
        }))
        return StatusOf(enc->Error());
    if (TJpegStatus r = WriteMarkers(); r != TJpegStatus::Ok)
        return r;
    if (TJpegStatus r = WriteRows(); r != TJpegStatus::Ok)
        return r;
    if (!JpegTry(enc->Error(), [info] { jpeg_finish_compress(info); }))
        return StatusOf(enc->Error());
    return TJpegStatus::Ok;
}

} // namespace

void WriteJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
{
    TJpegWriter writer(Stream, Bitmap, Params, Progress);
    AbortIfFailed(Progress, writer.Run());
}

// --- the codec's hooks ----------------------------------------------------------------

namespace {

void ReadJpeg(TIEReadCall& c)
{
    TJpegReadOptions o;
    o.BytesAvailable = c.BytesAvailable;
    o.ParamsOnly = c.ParamsOnly;
    ReadJpegStream(c.Stream, c.Bitmap, c.Params, c.Progress, o);
}

void WriteJpeg(TIEWriteCall& c) { WriteJpegStream(c.Stream, c.Bitmap, c.Params, c.Progress); }

constexpr TIEStreamHeader JpegStreamHeader{"JFIF", iestmReadWithoutHeader, true};

} // namespace

const TIECodec JpegCodec = {
    .FileType = ioJPEG,
    .Name = "JPEG",
    .Read = &ReadJpeg,
    .Write = &WriteJpeg,
    .needs24BitInput = true,
    .streamHeader = &JpegStreamHeader,
};
