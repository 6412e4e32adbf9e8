// One table ties every EXIF field of the record to its directory, tag and
// encoding; reading and writing both walk it, so the two cannot drift apart.
#include "codecs/metadata/IEExif.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "base/IEByteReader.h"

namespace {

// The order matters: IEFillExifWriters uses these values to index its array of writers, which
// lists main, exif, gps and interop in the same order. Pick maps the same values to directories
// when reading.
enum TDir : std::uint8_t { dMain, dExif, dGps, dInterop };

// Each kind fixes both the TIFF type that is written and which member pointer of TField is used. A
// new kind needs a case in ReadField and one in WriteField, or its fields are silently skipped on
// that side.
enum TKind : std::uint8_t {
    kAscii,       // ASCII text
    kShort,       // SHORT (LONG accepted when reading)
    kLong,        // LONG (SHORT accepted when reading)
    kRational,    // RATIONAL
    kSRational,   // SRATIONAL
    kRationals,   // RATIONAL[N] into an array
    kTriple,      // RATIONAL[3] into three fields (GPS degrees, minutes, seconds; hour, minute, second)
    kShorts,      // SHORT[1..N] into an int array (ISO speeds)
    kVersion,     // UNDEFINED[4] holding digits ("0230")
    kUndefByte,   // UNDEFINED[1] holding a number
    kXP,          // BYTE[] holding UTF-16LE text (the Windows XP tags)
    kUndefined,   // UNDEFINED[] kept as bytes (maker note)
    kUserComment, // UNDEFINED[]: an 8-byte character code, then the text
    kByteText,    // BYTE holding a number, kept as text (GPS altitude reference)
    kGpsVersion,  // BYTE[4], kept as "2.2.0.0"
};

// A row sets just the accessor its Kind works with and leaves the others null. ReadField and
// WriteField dereference that accessor without a test, so a row whose Kind and accessor do not
// match is undefined behaviour. The members must stay in this order, because designated
// initializers have to follow it.
struct TField {
    TDir Dir;
    std::uint16_t Tag;
    TKind Kind;
    std::string TIOParamsEXIF::*Str = nullptr;
    int TIOParamsEXIF::*Int = nullptr;
    double TIOParamsEXIF::*Dbl = nullptr;
    // Arrays of different lengths have different member pointer types, so a function that returns
    // the first element stands in for them. It takes a non-const record, which is why WriteField
    // has to cast.
    double* (*Dbls)(TIOParamsEXIF&) = nullptr;
    int* (*Ints)(TIOParamsEXIF&) = nullptr;
    // The number of elements behind Dbls or Ints. Both directions index up to it unchecked, so it
    // must not exceed the length of the record's array.
    int N = 1;
    double TIOParamsEXIF::*Triple[3] = {};
    // The value that means "not set": the field is then not written.
    double Unset = -1;
    // GPS values of 0 are real places and times; they are written when
    // this reference text is set (or the value is not 0).
    std::string TIOParamsEXIF::*Ref = nullptr;
    // A reference text that is always written with its direction.
    bool GpsAlways = false;
};

using E = TIOParamsEXIF;

// Rows are handled from top to bottom, and no row depends on an earlier one having been read: Ref
// is looked up in the record, and only when writing. Orientation and the three directory pointers
// have no row, because they are handled by code of their own.
const TField Fields[] = {
    // The main directory (TIFF tags).
    {.Dir = dMain, .Tag = 270, .Kind = kAscii, .Str = &E::EXIF_ImageDescription},
    {.Dir = dMain, .Tag = 271, .Kind = kAscii, .Str = &E::EXIF_Make},
    {.Dir = dMain, .Tag = 272, .Kind = kAscii, .Str = &E::EXIF_Model},
    {.Dir = dMain, .Tag = 282, .Kind = kRational, .Dbl = &E::EXIF_XResolution},
    {.Dir = dMain, .Tag = 283, .Kind = kRational, .Dbl = &E::EXIF_YResolution},
    {.Dir = dMain, .Tag = 296, .Kind = kShort, .Int = &E::EXIF_ResolutionUnit},
    {.Dir = dMain, .Tag = 305, .Kind = kAscii, .Str = &E::EXIF_Software},
    {.Dir = dMain, .Tag = 306, .Kind = kAscii, .Str = &E::EXIF_DateTime},
    {.Dir = dMain, .Tag = 315, .Kind = kAscii, .Str = &E::EXIF_Artist},
    {.Dir = dMain, .Tag = 318, .Kind = kRationals, .Dbls = [](E& e) { return e.EXIF_WhitePoint; }, .N = 2},
    {.Dir = dMain, .Tag = 319, .Kind = kRationals, .Dbls = [](E& e) { return e.EXIF_PrimaryChromaticities; }, .N = 6},
    {.Dir = dMain, .Tag = 529, .Kind = kRationals, .Dbls = [](E& e) { return e.EXIF_YCbCrCoefficients; }, .N = 3},
    {.Dir = dMain, .Tag = 531, .Kind = kShort, .Int = &E::EXIF_YCbCrPositioning},
    {.Dir = dMain, .Tag = 532, .Kind = kRationals, .Dbls = [](E& e) { return e.EXIF_ReferenceBlackWhite; }, .N = 6},
    {.Dir = dMain, .Tag = 33432, .Kind = kAscii, .Str = &E::EXIF_Copyright},
    {.Dir = dMain, .Tag = 18246, .Kind = kShort, .Int = &E::EXIF_XPRating},
    {.Dir = dMain, .Tag = 40091, .Kind = kXP, .Str = &E::EXIF_XPTitle},
    {.Dir = dMain, .Tag = 40092, .Kind = kXP, .Str = &E::EXIF_XPComment},
    {.Dir = dMain, .Tag = 40093, .Kind = kXP, .Str = &E::EXIF_XPAuthor},
    {.Dir = dMain, .Tag = 40094, .Kind = kXP, .Str = &E::EXIF_XPKeywords},
    {.Dir = dMain, .Tag = 40095, .Kind = kXP, .Str = &E::EXIF_XPSubject},

    // The EXIF directory.
    {.Dir = dExif, .Tag = 33434, .Kind = kRational, .Dbl = &E::EXIF_ExposureTime},
    {.Dir = dExif, .Tag = 33437, .Kind = kRational, .Dbl = &E::EXIF_FNumber},
    {.Dir = dExif, .Tag = 34850, .Kind = kShort, .Int = &E::EXIF_ExposureProgram},
    {.Dir = dExif, .Tag = 34855, .Kind = kShorts, .Ints = [](E& e) { return e.EXIF_ISOSpeedRatings; }, .N = 2},
    {.Dir = dExif, .Tag = 36864, .Kind = kVersion, .Str = &E::EXIF_ExifVersion},
    {.Dir = dExif, .Tag = 36867, .Kind = kAscii, .Str = &E::EXIF_DateTimeOriginal},
    {.Dir = dExif, .Tag = 36868, .Kind = kAscii, .Str = &E::EXIF_DateTimeDigitized},
    {.Dir = dExif, .Tag = 37377, .Kind = kSRational, .Dbl = &E::EXIF_ShutterSpeedValue},
    {.Dir = dExif, .Tag = 37378, .Kind = kRational, .Dbl = &E::EXIF_ApertureValue},
    {.Dir = dExif, .Tag = 37379, .Kind = kSRational, .Dbl = &E::EXIF_BrightnessValue, .Unset = -1000000},
    {.Dir = dExif, .Tag = 37380, .Kind = kSRational, .Dbl = &E::EXIF_ExposureBiasValue, .Unset = -1000000},
    {.Dir = dExif, .Tag = 37381, .Kind = kRational, .Dbl = &E::EXIF_MaxApertureValue},
    {.Dir = dExif, .Tag = 37382, .Kind = kRational, .Dbl = &E::EXIF_SubjectDistance},
    {.Dir = dExif, .Tag = 37383, .Kind = kShort, .Int = &E::EXIF_MeteringMode},
    {.Dir = dExif, .Tag = 37384, .Kind = kShort, .Int = &E::EXIF_LightSource},
    {.Dir = dExif, .Tag = 37385, .Kind = kShort, .Int = &E::EXIF_Flash},
    {.Dir = dExif, .Tag = 37386, .Kind = kRational, .Dbl = &E::EXIF_FocalLength},
    {.Dir = dExif, .Tag = 37500, .Kind = kUndefined, .Str = &E::EXIF_MakerNote},
    {.Dir = dExif, .Tag = 37510, .Kind = kUserComment, .Str = &E::EXIF_UserComment},
    {.Dir = dExif, .Tag = 37520, .Kind = kAscii, .Str = &E::EXIF_SubsecTime},
    {.Dir = dExif, .Tag = 37521, .Kind = kAscii, .Str = &E::EXIF_SubsecTimeOriginal},
    {.Dir = dExif, .Tag = 37522, .Kind = kAscii, .Str = &E::EXIF_SubsecTimeDigitized},
    {.Dir = dExif, .Tag = 40960, .Kind = kVersion, .Str = &E::EXIF_FlashPixVersion},
    {.Dir = dExif, .Tag = 40961, .Kind = kShort, .Int = &E::EXIF_ColorSpace},
    {.Dir = dExif, .Tag = 40962, .Kind = kLong, .Int = &E::EXIF_ExifImageWidth, .Unset = 0},
    {.Dir = dExif, .Tag = 40963, .Kind = kLong, .Int = &E::EXIF_ExifImageHeight, .Unset = 0},
    {.Dir = dExif, .Tag = 40964, .Kind = kAscii, .Str = &E::EXIF_RelatedSoundFile},
    {.Dir = dExif, .Tag = 41486, .Kind = kRational, .Dbl = &E::EXIF_FocalPlaneXResolution},
    {.Dir = dExif, .Tag = 41487, .Kind = kRational, .Dbl = &E::EXIF_FocalPlaneYResolution},
    {.Dir = dExif, .Tag = 41488, .Kind = kShort, .Int = &E::EXIF_FocalPlaneResolutionUnit},
    {.Dir = dExif, .Tag = 41493, .Kind = kRational, .Dbl = &E::EXIF_ExposureIndex},
    {.Dir = dExif, .Tag = 41495, .Kind = kShort, .Int = &E::EXIF_SensingMethod},
    {.Dir = dExif, .Tag = 41728, .Kind = kUndefByte, .Int = &E::EXIF_FileSource},
    {.Dir = dExif, .Tag = 41729, .Kind = kUndefByte, .Int = &E::EXIF_SceneType},
    {.Dir = dExif, .Tag = 41985, .Kind = kShort, .Int = &E::EXIF_CustomRendered},
    {.Dir = dExif, .Tag = 41986, .Kind = kShort, .Int = &E::EXIF_ExposureMode},
    {.Dir = dExif, .Tag = 41987, .Kind = kShort, .Int = &E::EXIF_WhiteBalance},
    {.Dir = dExif, .Tag = 41988, .Kind = kRational, .Dbl = &E::EXIF_DigitalZoomRatio},
    {.Dir = dExif, .Tag = 41989, .Kind = kShort, .Int = &E::EXIF_FocalLengthIn35mmFilm},
    {.Dir = dExif, .Tag = 41990, .Kind = kShort, .Int = &E::EXIF_SceneCaptureType},
    {.Dir = dExif, .Tag = 41991, .Kind = kShort, .Int = &E::EXIF_GainControl},
    {.Dir = dExif, .Tag = 41992, .Kind = kShort, .Int = &E::EXIF_Contrast},
    {.Dir = dExif, .Tag = 41993, .Kind = kShort, .Int = &E::EXIF_Saturation},
    {.Dir = dExif, .Tag = 41994, .Kind = kShort, .Int = &E::EXIF_Sharpness},
    {.Dir = dExif, .Tag = 41996, .Kind = kShort, .Int = &E::EXIF_SubjectDistanceRange},
    {.Dir = dExif, .Tag = 42016, .Kind = kAscii, .Str = &E::EXIF_ImageUniqueID},

    // The interoperability directory.
    {.Dir = dInterop, .Tag = 1, .Kind = kAscii, .Str = &E::EXIF_InteropIndex},
    {.Dir = dInterop, .Tag = 2, .Kind = kVersion, .Str = &E::EXIF_InteropVersion},

    // The GPS directory.
    {.Dir = dGps, .Tag = 0, .Kind = kGpsVersion, .Str = &E::EXIF_GPSVersionID},
    {.Dir = dGps, .Tag = 1, .Kind = kAscii, .Str = &E::EXIF_GPSLatitudeRef},
    {.Dir = dGps, .Tag = 2, .Kind = kTriple,
     .Triple = {&E::EXIF_GPSLatitudeDegrees, &E::EXIF_GPSLatitudeMinutes, &E::EXIF_GPSLatitudeSeconds},
     .Unset = 0, .Ref = &E::EXIF_GPSLatitudeRef},
    {.Dir = dGps, .Tag = 3, .Kind = kAscii, .Str = &E::EXIF_GPSLongitudeRef},
    {.Dir = dGps, .Tag = 4, .Kind = kTriple,
     .Triple = {&E::EXIF_GPSLongitudeDegrees, &E::EXIF_GPSLongitudeMinutes, &E::EXIF_GPSLongitudeSeconds},
     .Unset = 0, .Ref = &E::EXIF_GPSLongitudeRef},
    {.Dir = dGps, .Tag = 5, .Kind = kByteText, .Str = &E::EXIF_GPSAltitudeRef},
    {.Dir = dGps, .Tag = 6, .Kind = kRational, .Dbl = &E::EXIF_GPSAltitude, .Unset = 0, .Ref = &E::EXIF_GPSAltitudeRef},
    {.Dir = dGps, .Tag = 7, .Kind = kTriple,
     .Triple = {&E::EXIF_GPSTimeStampHour, &E::EXIF_GPSTimeStampMinute, &E::EXIF_GPSTimeStampSecond},
     .Unset = 0, .Ref = &E::EXIF_GPSDateStamp},
    {.Dir = dGps, .Tag = 8, .Kind = kAscii, .Str = &E::EXIF_GPSSatellites},
    {.Dir = dGps, .Tag = 9, .Kind = kAscii, .Str = &E::EXIF_GPSStatus},
    {.Dir = dGps, .Tag = 10, .Kind = kAscii, .Str = &E::EXIF_GPSMeasureMode},
    {.Dir = dGps, .Tag = 11, .Kind = kRational, .Dbl = &E::EXIF_GPSDOP, .Unset = 0},
    {.Dir = dGps, .Tag = 12, .Kind = kAscii, .Str = &E::EXIF_GPSSpeedRef},
    {.Dir = dGps, .Tag = 13, .Kind = kRational, .Dbl = &E::EXIF_GPSSpeed, .Unset = 0, .Ref = &E::EXIF_GPSSpeedRef},
    {.Dir = dGps, .Tag = 14, .Kind = kAscii, .Str = &E::EXIF_GPSTrackRef},
    {.Dir = dGps, .Tag = 15, .Kind = kRational, .Dbl = &E::EXIF_GPSTrack, .Unset = 0, .Ref = &E::EXIF_GPSTrackRef},
    {.Dir = dGps, .Tag = 16, .Kind = kAscii, .Str = &E::EXIF_GPSImgDirectionRef},
    {.Dir = dGps, .Tag = 17, .Kind = kRational, .Dbl = &E::EXIF_GPSImgDirection, .Unset = 0,
     .Ref = &E::EXIF_GPSImgDirectionRef},
    {.Dir = dGps, .Tag = 18, .Kind = kAscii, .Str = &E::EXIF_GPSMapDatum},
    {.Dir = dGps, .Tag = 19, .Kind = kAscii, .Str = &E::EXIF_GPSDestLatitudeRef},
    {.Dir = dGps, .Tag = 20, .Kind = kTriple,
     .Triple = {&E::EXIF_GPSDestLatitudeDegrees, &E::EXIF_GPSDestLatitudeMinutes, &E::EXIF_GPSDestLatitudeSeconds},
     .Unset = 0, .Ref = &E::EXIF_GPSDestLatitudeRef},
    {.Dir = dGps, .Tag = 21, .Kind = kAscii, .Str = &E::EXIF_GPSDestLongitudeRef},
    {.Dir = dGps, .Tag = 22, .Kind = kTriple,
     .Triple = {&E::EXIF_GPSDestLongitudeDegrees, &E::EXIF_GPSDestLongitudeMinutes,
                &E::EXIF_GPSDestLongitudeSeconds},
     .Unset = 0, .Ref = &E::EXIF_GPSDestLongitudeRef},
    {.Dir = dGps, .Tag = 23, .Kind = kAscii, .Str = &E::EXIF_GPSDestBearingRef},
    {.Dir = dGps, .Tag = 24, .Kind = kRational, .Dbl = &E::EXIF_GPSDestBearing, .Unset = 0,
     .Ref = &E::EXIF_GPSDestBearingRef},
    {.Dir = dGps, .Tag = 25, .Kind = kAscii, .Str = &E::EXIF_GPSDestDistanceRef},
    {.Dir = dGps, .Tag = 26, .Kind = kRational, .Dbl = &E::EXIF_GPSDestDistance, .Unset = 0,
     .Ref = &E::EXIF_GPSDestDistanceRef},
    {.Dir = dGps, .Tag = 29, .Kind = kAscii, .Str = &E::EXIF_GPSDateStamp},
};

// Text that ends at its first NUL, without the trailing blanks some cameras pad with.
std::string Trimmed(std::span<const std::uint8_t> Raw)
{
    // Without a NUL the whole value is taken. Blanks are removed only after the cut, so "AB  "
    // followed by a NUL and "C" gives "AB".
    const auto end = std::find(Raw.begin(), Raw.end(), std::uint8_t(0));
    std::string s(Raw.begin(), end);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// The 8-byte character codes of a user comment (EXIF 2.3, table 9).
constexpr std::string_view CodeAscii("ASCII\0\0\0", 8);
// The explicit length of 8 is needed: built from the literal alone, the view would end at the
// first NUL and hold 7 characters, too few for the eight-byte comparison in ReadField.
constexpr std::string_view CodeUnicode("UNICODE\0", 8);

// Copies one tag into its record field. A tag that is absent, or whose number cannot be had or
// does not fit, leaves the field as it was, so values already in the record survive. The kinds
// that take raw bytes assign whatever a present tag holds, even if that is nothing.
void ReadField(const TField& f, const TIETiffDirectory& d, E& e)
{
    // The raw-byte kinds below assign without a further test, so without this check an absent tag
    // would overwrite the record's text with an empty one.
    if (!d.Find(f.Tag))
        return;
    switch (f.Kind) {
    case kAscii:
        if (auto t = d.Text(f.Tag))
            e.*f.Str = *t;
        break;
    case kShort: case kLong: case kUndefByte:
        // The range is tested before narrowing. A LONG of 3000000000 does not fit an int, so the
        // field keeps its value instead of turning negative.
        if (auto v = d.Integer(f.Tag); v && *v >= INT32_MIN && *v <= INT32_MAX)
            e.*f.Int = int(*v);
        break;
    case kRational: case kSRational:
        if (auto v = d.Number(f.Tag))
            e.*f.Dbl = *v;
        break;
    case kRationals: {
        double* a = f.Dbls(e);
        // Each element is fetched on its own, so a tag with fewer values than N fills the leading
        // slots and leaves the rest unchanged.
        for (int i = 0; i < f.N; ++i)
            if (auto v = d.Number(f.Tag, std::uint64_t(i)))
                a[i] = *v;
        break;
    }
    case kTriple:
        // As with the arrays, a tag that holds only degrees sets the first field and leaves
        // minutes and seconds alone.
        for (int i = 0; i < 3; ++i)
            if (auto v = d.Number(f.Tag, std::uint64_t(i)))
                e.*f.Triple[i] = *v;
        break;
    case kShorts: {
        int* a = f.Ints(e);
        // An element that is negative or too large is skipped without moving the later ones: slot
        // i comes from element i or stays as it was.
        for (int i = 0; i < f.N; ++i)
            if (auto v = d.Integer(f.Tag, std::uint64_t(i)); v && *v >= 0 && *v <= INT32_MAX)
                a[i] = int(*v);
        break;
    }
    case kVersion: {
        const auto raw = d.Raw(f.Tag);
        // first() requires a count within the span, hence the minimum with the real size. Bytes
        // after the fourth are ignored, and a version shorter than four is kept short.
        e.*f.Str = Trimmed(raw.first(std::min<std::size_t>(raw.size(), 4)));
        break;
    }
    case kXP:
        // The Windows tags are byte arrays that hold little-endian text whatever the byte order of
        // the block, so nothing is swapped here, unlike in the Unicode user comment below.
        e.*f.Str = IEUtf16LEToUtf8(d.Raw(f.Tag));
        break;
    case kUndefined: {
        const auto raw = d.Raw(f.Tag);
        // The bytes are copied in full, including NULs, because the content is binary and not
        // text. The string's size is the only record of its length.
        e.*f.Str = std::string(raw.begin(), raw.end());
        break;
    }
    case kUserComment: {
        const auto raw = d.Raw(f.Tag);
        // Too short to hold the character code. Both the comment and its code keep their values.
        if (raw.size() < 8)
            break;
        const auto code = raw.first(8);
        const auto text = raw.subspan(8);
        // Cutting at the NUL padding turns the eight bytes into a plain name such as "ASCII" or
        // "UNICODE". WriteField compares against that short form to choose the encoding again.
        e.EXIF_UserCommentCode = Trimmed(code);
        if (std::equal(code.begin(), code.end(), CodeUnicode.begin())) {
            // Here the text follows the byte order of the block, but the converter takes
            // little-endian only. In a big-endian block the pairs are swapped in a copy first: 00
            // 41 becomes 41 00, the letter A. An odd last byte has no partner and is left in
            // place.
            if (d.BigEndian()) {
                std::vector<std::uint8_t> le(text.begin(), text.end());
                for (std::size_t i = 0; i + 1 < le.size(); i += 2)
                    std::swap(le[i], le[i + 1]);
                e.*f.Str = IEUtf16LEToUtf8(le);
            } else {
                e.*f.Str = IEUtf16LEToUtf8(text);
            }
        } else {
            // Every code other than the Unicode one ends up here, and the bytes are taken as they
            // are, without conversion.
            e.*f.Str = Trimmed(text);
        }
        break;
    }
    case kByteText:
        // The number becomes decimal text, so a byte of 1 is stored as "1". WriteField parses that
        // text back.
        if (auto v = d.Integer(f.Tag))
            e.*f.Str = std::to_string(*v);
        break;
    case kGpsVersion: {
        const auto raw = d.Raw(f.Tag);
        std::string s;
        for (std::size_t i = 0; i < raw.size() && i < 4; ++i) {
            if (i)
                s += '.';
            s += std::to_string(raw[i]);
        }
        e.*f.Str = s;
        break;
    }
    }
}

// The finite test is needed as well as the comparison, since NaN differs from everything and would
// otherwise count as set. Comparing exactly is fine because the unset values in the table are
// whole numbers that a double holds exactly.
bool SetValue(double v, double unset) { return std::isfinite(v) && v != unset; }

// The counterpart of ReadField: adds one record field to the writer of its directory. Values that
// are unset or outside the range of the TIFF type are left out rather than clamped, except for the
// parts of the GPS version.
void WriteField(const TField& f, const E& src, TIETiffDirectoryWriter& w, bool WithMakerNote)
{
    E& e = const_cast<E&>(src); // the accessors are shared with reading; nothing is changed
    // Most rows have no Ref, so the pointer is tested before it is used.
    const bool refSet = f.Ref && !(e.*f.Ref).empty();
    switch (f.Kind) {
    case kAscii:
        if (!(e.*f.Str).empty())
            w.AddAscii(f.Tag, e.*f.Str);
        break;
    case kShort:
        // The upper bound prevents wrapping: 65536 cast to 16 bits would be written as 0, a
        // different value. Such a number is left out.
        if (e.*f.Int != int(f.Unset) && e.*f.Int >= 0 && e.*f.Int <= 0xFFFF)
            w.AddShort(f.Tag, std::uint16_t(e.*f.Int));
        break;
    case kLong:
        // Both rows of this kind have 0 as their unset value, so an image width or height of 0 is
        // not written.
        if (e.*f.Int != int(f.Unset) && e.*f.Int >= 0)
            w.AddLong(f.Tag, std::uint32_t(e.*f.Int));
        break;
    case kUndefByte:
        // Unset is not consulted here. The default of -1 falls outside 0 to 255 and is dropped by
        // the range test itself.
        if (e.*f.Int >= 0 && e.*f.Int <= 255) {
            const std::uint8_t b = std::uint8_t(e.*f.Int);
            w.AddBytes(f.Tag, tiftUndefined, std::span(&b, 1));
        }
        break;
    case kRational:
        // For the GPS rows 0 is the unset value, yet 0 can be real. An altitude of 0 is written
        // when its reference text is set and left out when it is empty. RATIONAL is unsigned, so
        // negative values are never written.
        if ((SetValue(e.*f.Dbl, f.Unset) || refSet) && e.*f.Dbl >= 0)
            w.AddRational(f.Tag, e.*f.Dbl);
        break;
    case kSRational:
        // Negative values are legitimate here. Brightness and exposure bias therefore use -1000000
        // as unset in the table, so that a bias of -1 is still written.
        if (SetValue(e.*f.Dbl, f.Unset))
            w.AddSRational(f.Tag, e.*f.Dbl);
        break;
    case kRationals: {
        const double* a = f.Dbls(e);
        // All or nothing: a single element that is unset, negative or not finite drops the whole
        // tag, because a shorter array would change the meaning of the elements that remain.
        if (std::all_of(a, a + f.N, [&](double v) { return SetValue(v, f.Unset) && v >= 0; }))
            w.AddRationals(f.Tag, std::span(a, std::size_t(f.N)));
        break;
    }
    case kTriple: {
        const double v[3] = {e.*f.Triple[0], e.*f.Triple[1], e.*f.Triple[2]};
        const bool any = std::any_of(v, v + 3, [&](double x) { return SetValue(x, f.Unset); });
        // One part that is not 0 is enough to write all three, so 0, 30, 0 goes out complete, and
        // 0, 0, 0 only goes out with a reference text. The parts must not be negative: the
        // direction is carried by the reference, such as S or W.
        if ((any || refSet) && std::all_of(v, v + 3, [](double x) { return std::isfinite(x) && x >= 0; }))
            w.AddRationals(f.Tag, v);
        break;
    }
    case kShorts: {
        const int* a = f.Ints(e);
        std::vector<std::uint16_t> v;
        // The run ends at the first value that is not a valid speed, which also sets the count of
        // the tag. {100, 0} writes one value, {100, 200} two, and {0, 200} none.
        for (int i = 0; i < f.N && a[i] > 0 && a[i] <= 0xFFFF; ++i)
            v.push_back(std::uint16_t(a[i]));
        if (!v.empty())
            w.AddShorts(f.Tag, v);
        break;
    }
    case kVersion:
        if (!(e.*f.Str).empty()) {
            // The tag has exactly four bytes. Shorter text is filled with the digit 0 on the
            // right, so "23" becomes "2300", and longer text is cut after four characters.
            std::uint8_t b[4] = {'0', '0', '0', '0'};
            std::copy_n((e.*f.Str).begin(), std::min<std::size_t>(4, (e.*f.Str).size()), b);
            w.AddBytes(f.Tag, tiftUndefined, b);
        }
        break;
    case kXP:
        // The converter ends its output with a two-byte NUL. It stays in these tags, while the
        // user comment below removes it.
        if (!(e.*f.Str).empty())
            w.AddBytes(f.Tag, tiftByte, IEUtf8ToUtf16LE(e.*f.Str));
        break;
    case kUndefined:
        if (WithMakerNote && !(e.*f.Str).empty()) {
            const std::string& s = e.*f.Str;
            w.AddBytes(f.Tag, tiftUndefined,
                       std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
        }
        break;
    case kUserComment: {
        const std::string& text = e.*f.Str;
        if (text.empty())
            break;
        // Only the exact name "UNICODE" selects UTF-16. Any other stored code is written under the
        // ASCII code with the text bytes unchanged.
        const bool unicode = e.EXIF_UserCommentCode == "UNICODE";
        std::vector<std::uint8_t> v;
        const std::string_view code = unicode ? CodeUnicode : CodeAscii;
        v.insert(v.end(), code.begin(), code.end());
        if (unicode) {
            std::vector<std::uint8_t> u = IEUtf8ToUtf16LE(text);
            // The subtraction relies on the converter's closing NUL, which makes the size at least
            // 2. For "A" the bytes 41 00 00 00 are cut to 41 00.
            u.resize(u.size() - 2); // no terminating NUL in a user comment
            v.insert(v.end(), u.begin(), u.end());
        } else {
            v.insert(v.end(), text.begin(), text.end());
        }
        w.AddBytes(f.Tag, tiftUndefined, v);
        break;
    }
    case kByteText: {
        int v = 0;
        const std::string& s = e.*f.Str;
        // Parsing stops at the first character that is not a digit, so "1 m" still gives 1. Text
        // that does not begin with a number, or a number outside 0 to 255, writes nothing.
        if (!s.empty() && std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc() && v >= 0 &&
            v <= 255) {
            const std::uint8_t b = std::uint8_t(v);
            w.AddBytes(f.Tag, tiftByte, std::span(&b, 1));
        }
        break;
    }
    case kGpsVersion: {
        const std::string& s = e.*f.Str;
        if (s.empty())
            break;
        // Parts missing from the text stay 0, so "2.3" is written as 2, 3, 0, 0.
        std::uint8_t b[4] = {};
        const char* p = s.data();
        const char* end = s.data() + s.size();
        for (int i = 0; i < 4 && p < end; ++i) {
            int v = 0;
            // If no number starts at p, v stays 0 and r.ptr equals p. The loop then makes no
            // progress on that text, but it ends after four rounds and the remaining bytes are 0.
            auto r = std::from_chars(p, end, v);
            b[i] = std::uint8_t(std::clamp(v, 0, 255));
            p = r.ptr;
            if (p < end && *p == '.')
                ++p;
        }
        w.AddBytes(f.Tag, tiftByte, b);
        break;
    }
    }
}

// The reading side of the TDir mapping; when writing, the dirs array in IEFillExifWriters does the
// same job.
const TIETiffDirectory* Pick(TDir Dir, const TIETiffDirectory& Main, const TIETiffDirectory& Exif,
                             const TIETiffDirectory& Gps, const TIETiffDirectory& Interop)
{
    switch (Dir) {
    case dMain: return &Main;
    case dExif: return &Exif;
    case dGps: return &Gps;
    case dInterop: return &Interop;
    }
    return &Main;
}

// A directory that a pointer tag of From names, read from Block; empty when
// there is none or it cannot be read.
void ReadPointed(const TIETiffDirectory& From, std::uint16_t Tag, std::span<const std::uint8_t> Block, bool BigEndian,
                 TIETiffDirectory& To)
{
    // Clearing first means that a missing pointer leaves an empty directory, in which ReadField
    // finds no tag and so changes no field.
    To.Clear();
    // An offset of 0 means no directory. Requiring a positive value also makes the conversion to
    // unsigned exact.
    if (auto off = From.Integer(Tag); off && *off > 0)
        To.Read(Block, BigEndian, std::uint64_t(*off));
}

} // namespace

bool IEIsExifPayload(std::span<const std::uint8_t> Payload)
{
    // The size has to be tested first, since this form of std::equal reads six payload bytes
    // without knowing where the payload ends.
    return Payload.size() >= sizeof IEExifSignature &&
           std::equal(std::begin(IEExifSignature), std::end(IEExifSignature), Payload.begin());
}

// Shared by IEReadExif and by callers that hold the directories already. It only adds to the
// record: fields without a tag keep what they had, so the caller decides whether to start from a
// fresh one.
void IEReadExifDirectories(const TIETiffDirectory& Main, const TIETiffDirectory& Exif, const TIETiffDirectory& Gps,
                           const TIETiffDirectory& Interop, TIOParams& Params)
{
    E& e = Params;
    for (const TField& f : Fields)
        ReadField(f, *Pick(f.Dir, Main, Exif, Gps, Interop), e);
    // Orientation is set through a method of the record and not through a member, so it has no row
    // in the table. The clamp brings the number into the range of a SHORT before it is narrowed to
    // int.
    if (auto o = Main.Integer(exifOrientation))
        Params.SetEXIF_Orientation(int(std::clamp<std::int64_t>(*o, 0, 0xFFFF)));
    // Set on every call, even when none of the tags was found.
    Params.EXIF_HasEXIFData = true;
}

bool IEReadExif(std::span<const std::uint8_t> Tiff, TIOParams& Params, TIEExifFound* Found)
{
    TIEByteReader r(Tiff);
    // The order mark can be read before the byte order is known, because its two bytes are equal:
    // "II" is 0x4949 and "MM" is 0x4D4D either way.
    const std::uint16_t order = r.u16le();
    if (order != 0x4949 && order != 0x4D4D)
        return false;
    const bool big = order == 0x4D4D;
    r.setBigEndian(big);
    const std::uint16_t magic = r.u16();
    const std::uint32_t first = r.u32();
    // One test after the three reads covers them all: a block shorter than the eight-byte header
    // fails here.
    if (!r.ok() || magic != 42)
        return false;
    TIETiffDirectory main, exif, gps, interop;
    // Params has not been touched up to this point, which is what lets a failed read leave the
    // record unchanged. Keep any new check that can return false above the call that fills it.
    if (!main.Read(Tiff, big, first))
        return false;
    ReadPointed(main, exifExifPointer, Tiff, big, exif);
    ReadPointed(main, exifGpsPointer, Tiff, big, gps);
    // The interoperability pointer sits in the EXIF directory, not in the main one, so exif must
    // have been read before this line.
    ReadPointed(exif, exifInteropPointer, Tiff, big, interop);
    IEReadExifDirectories(main, exif, gps, interop, Params);
    if (Found) {
        *Found = {};
        Found->HasResolution = main.Find(exifXResolution) && main.Find(exifYResolution);
        // The thumbnail: JPEGInterchangeFormat and its length in the second
        // directory (EXIF 2.3, section 4.5.4).
        TIETiffDirectory thumb;
        if (main.NextOffset() && thumb.Read(Tiff, big, main.NextOffset())) {
            const auto off = thumb.Integer(513), len = thumb.Integer(514);
            // The length is compared with what is left after the offset, so no sum can overflow;
            // the offset test must come first or the subtraction would wrap. In a block of 1000
            // bytes, offset 900 with length 200 is refused because only 100 remain. The result is
            // a view into Tiff and is valid only as long as those bytes are.
            if (off && len && *off > 0 && *len > 0 && std::uint64_t(*off) <= Tiff.size() &&
                std::uint64_t(*len) <= Tiff.size() - std::uint64_t(*off))
                Found->ThumbnailJpeg = Tiff.subspan(std::size_t(*off), std::size_t(*len));
        }
    }
    // Also true when a directory behind a pointer was missing or unreadable; its fields were then
    // simply not filled.
    return true;
}

// Neither the reading nor the writing functions here call this, so a caller that wants normalized
// positions must do it before IEFillExifWriters or IEBuildExif. The GPS time stamp is a triple too
// but is left alone.
void IENormalizeGps(TIOParams& Params)
{
    auto normalize = [](double& d, double& m, double& s) {
        if (!std::isfinite(d) || !std::isfinite(m) || !std::isfinite(s))
            return;
        // The two steps run in sequence, so decimal degrees pass through both: 48.8575 gives 48
        // degrees and 51.45 minutes, then 51 minutes and about 27 seconds. Truncation keeps the
        // sign, so -1.5 becomes -1 and -30.
        if (m == 0 && s == 0 && d != std::trunc(d)) {
            m = (d - std::trunc(d)) * 60;
            d = std::trunc(d);
        }
        // Also applies to minutes that were given as a fraction: 10, 30.5, 0 becomes 10, 30, 30.
        // Seconds that are already set are never overwritten.
        if (s == 0 && m != std::trunc(m)) {
            s = (m - std::trunc(m)) * 60;
            m = std::trunc(m);
        }
    };
    E& e = Params;
    normalize(e.EXIF_GPSLatitudeDegrees, e.EXIF_GPSLatitudeMinutes, e.EXIF_GPSLatitudeSeconds);
    normalize(e.EXIF_GPSLongitudeDegrees, e.EXIF_GPSLongitudeMinutes, e.EXIF_GPSLongitudeSeconds);
    normalize(e.EXIF_GPSDestLatitudeDegrees, e.EXIF_GPSDestLatitudeMinutes, e.EXIF_GPSDestLatitudeSeconds);
    normalize(e.EXIF_GPSDestLongitudeDegrees, e.EXIF_GPSDestLongitudeMinutes, e.EXIF_GPSDestLongitudeSeconds);
}

// The record's fields go in first, then the values that describe the image being written, and the
// directories are linked last. The linked writers all belong to Writers, so it must outlive the
// laying out of Main.
void IEFillExifWriters(const TIOParams& Params, int Width, int Height, TIEExifWriters& Writers, bool WithMakerNote)
{
    TIETiffDirectoryWriter& main = Writers.Main;
    TIETiffDirectoryWriter& exif = Writers.Exif;
    TIETiffDirectoryWriter& gps = Writers.Gps;
    TIETiffDirectoryWriter& interop = Writers.Interop;
    // Indexed by TDir, so the order here must match that enum.
    TIETiffDirectoryWriter* dirs[] = {&main, &exif, &gps, &interop};
    for (const TField& f : Fields)
        WriteField(f, Params, *dirs[f.Dir], WithMakerNote);

    // What the image written is, rather than what the file it came from said.
    main.AddRational(exifXResolution, Params.DpiX());
    main.AddRational(exifYResolution, Params.DpiY());
    // Unit 2 is inches, which matches the dots per inch added just above, whatever unit the record
    // holds.
    main.AddShort(exifResolutionUnit, 2);
    const int orientation = Params.EXIF_Orientation();
    // EXIF defines orientations 1 to 8. Anything else, such as 0, leaves the tag out.
    if (orientation >= 1 && orientation <= 8)
        main.AddShort(exifOrientation, std::uint16_t(orientation));
    // Without a valid size, the dimensions the record holds, if any, are what gets written.
    if (Width > 0 && Height > 0) {
        exif.AddLong(40962, std::uint32_t(Width));
        exif.AddLong(40963, std::uint32_t(Height));
    }
    // EXIF requires its version; a record that never had one gets 2.3.
    if (!exif.Has(36864)) {
        const std::uint8_t v[4] = {'0', '2', '3', '0'};
        exif.AddBytes(36864, tiftUndefined, v);
    }
    if (!interop.Empty())
        exif.AddSubDirectory(exifInteropPointer, interop);
    // No test for emptiness is needed: the version is always present by now, so this directory is
    // never empty. The other two are linked only when they hold something.
    main.AddSubDirectory(exifExifPointer, exif);
    if (!gps.Empty())
        main.AddSubDirectory(exifGpsPointer, gps);
}

std::vector<std::uint8_t> IEBuildExif(const TIOParams& Params, int Width, int Height, bool WithMakerNote)
{
    TIEExifWriters w;
    IEFillExifWriters(Params, Width, Height, w, WithMakerNote);
    // Laying out Main is enough, because the other directories hang from it. They live in w, which
    // therefore has to exist until this returns.
    return w.Main.LayOut();
}
