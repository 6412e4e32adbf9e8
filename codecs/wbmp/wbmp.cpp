// Wireless bitmap reader and writer (WAP WBMP, level 0).
//
// Variant read: type 0, black and white, without extension headers: the type
// as a multi-byte integer (seven bits a byte, most significant group first,
// the high bit set on every byte but an integer's last), the fixed header
// byte (0), width and height as multi-byte integers, then the rows from the
// top, one bit a pixel, high bit first, 1 white. That is the ie1g layout, so
// rows are copied as they are (the padding bits past the width cleared).
//
// Refused: any other type or a fixed header that is not 0 (extension headers
// are not read), an integer longer than TWbmpHeader::MaxIntegerBytes, a width
// or height of 0 or above TWbmpHeader::MaxSide, images beyond the pixel
// limit, and rows fewer than the header says. There is no signature, so the
// format is known by its name only.
//
// The writer stores any buffer as black and white (IEBlackWhiteCopy: alpha
// merged onto white, the darker of two colours black) at its full size: the
// multi-byte integers hold any width and height. It never changes the
// caller's buffer, and a short write fails the save.
//
// Partial-image policy: every failure is found from the header and the
// stream's length, before the buffer is touched, except a read cancelled from
// the progress event, which keeps the rows read so far (the rest undefined).

#include "codecs/wbmp/wbmp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "base/CheckedMath.h"
#include "codecs/pnm/pnm.h"
#include "imaging/IEGlobalSettings.h"
#include "imaging/IEWriterHelpers.h"

namespace {

// The one place a status becomes the abort flag.
void AbortIfFailed(TProgressRec& Progress, TWbmpStatus Status)
{
    if (Status != TWbmpStatus::Ok)
        IEProgressAbort(Progress);
}


void PutInteger(std::vector<std::uint8_t>& Out, std::uint64_t v)
{
    std::uint8_t groups[10];
    int n = 0;
    do {
        groups[n++] = std::uint8_t(v & 0x7F);
        v >>= 7;
    } while (v);
    while (n > 1)
        Out.push_back(std::uint8_t(groups[--n] | 0x80));
    Out.push_back(groups[0]);
}

} // namespace

// --- the header -------------------------------------------------------------------------

std::optional<std::int64_t> TWbmpHeader::RasterBytes() const
{
    return checked_mul(RowBytes(), Height);
}

TWbmpStatus TWbmpHeader::parse(std::span<const std::uint8_t> Bytes)
{
    std::size_t at = 0;
    std::uint64_t v[4] = {};
    for (int i = 0; i < 4; ++i) {
        std::uint64_t& value = v[i];
        // The fixed header is one byte, not an integer: its high bit says
        // that extension headers follow, which type 0 does not have. Read as
        // an integer, 0x80 0x00 would pass for 0 and shift every field after.
        if (i == 1) {
            if (at >= Bytes.size())
                return TWbmpStatus::Truncated;
            value = Bytes[at++];
            continue;
        }
        for (std::size_t k = 0;; ++k) {
            if (k == MaxIntegerBytes)
                return TWbmpStatus::BadData;
            if (at >= Bytes.size())
                return TWbmpStatus::Truncated;
            const std::uint8_t b = Bytes[at++];
            value = value << 7 | (b & 0x7F);
            if (!(b & 0x80))
                break;
        }
    }
    Type = std::uint32_t(v[0]);
    FixHeader = std::uint32_t(v[1]);
    Width = std::int64_t(v[2]);
    Height = std::int64_t(v[3]);
    Length = at;
    return TWbmpStatus::Ok;
}

TWbmpStatus TWbmpHeader::validate() const
{
    if (Type != 0 || FixHeader != 0)
        return TWbmpStatus::Unsupported;
    if (Width <= 0 || Height <= 0 || Width > MaxSide || Height > MaxSide)
        return TWbmpStatus::BadData;
    return TWbmpStatus::Ok;
}

void TWbmpHeader::serialize(std::vector<std::uint8_t>& Out) const
{
    PutInteger(Out, Type);
    Out.push_back(std::uint8_t(FixHeader));
    PutInteger(Out, std::uint64_t(Width));
    PutInteger(Out, std::uint64_t(Height));
}

// --- reading ------------------------------------------------------------------------

namespace {

class TWbmpReader {
public:
    TWbmpReader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool ParamsOnly)
        : s(Stream), bmp(Bitmap), par(Params), prog(Progress), paramsOnly(ParamsOnly)
    {
    }

    TWbmpStatus Run();

private:
    void FillParams();
    TWbmpStatus DecodeRows();

    TStream& s;
    TIEBitmap& bmp;
    TIOParams& par;
    TProgressRec& prog;
    const bool paramsOnly;
    TWbmpHeader h;
};

// Every field of the record a read sets, in one place.
void TWbmpReader::FillParams()
{
    par.FreeColorMap();
    par.SetWidth(int(h.Width));
    par.SetHeight(int(h.Height));
    par.OriginalWidth = int(h.Width);
    par.OriginalHeight = int(h.Height);
    par.UpdateDpi(dpiResetToDefault);
    par.SetImageCount(1);
    par.BitsPerSample = 1;
    par.SamplesPerPixel = 1;
}

TWbmpStatus TWbmpReader::Run()
{
    const std::int64_t start = s.Position();
    const std::int64_t size = s.Size();
    if (start < 0 || size <= start)
        return TWbmpStatus::Truncated;
    std::array<std::uint8_t, TWbmpHeader::MaxHeaderBytes> head{};
    const std::int64_t got = std::min<std::int64_t>(size - start, std::int64_t(head.size()));
    if (!s.ReadBuffer(head.data(), got))
        return TWbmpStatus::Truncated;
    if (TWbmpStatus st = h.parse(std::span(head).first(std::size_t(got))); st != TWbmpStatus::Ok)
        return st;
    if (TWbmpStatus st = h.validate(); st != TWbmpStatus::Ok)
        return st;
    FillParams();
    if (paramsOnly)
        return TWbmpStatus::Ok;

    // Sizes against our limit and against the bytes really there, before
    // anything is allocated.
    const auto pixels = checked_mul(h.Width, h.Height);
    if (!pixels || *pixels > IEGlobalSettings().MaxImagePixels)
        return TWbmpStatus::TooLarge;
    const auto raster = h.RasterBytes();
    if (!raster || *raster > size - start - std::int64_t(h.Length))
        return TWbmpStatus::Truncated;
    s.Seek(start + std::int64_t(h.Length), soBeginning);
    if (!bmp.Allocate(int(h.Width), int(h.Height), ie1g))
        return TWbmpStatus::OutOfMemory;
    prog.per1 = 100.0 / double(h.Height);
    return DecodeRows();
}

TWbmpStatus TWbmpReader::DecodeRows()
{
    const std::int64_t stride = h.RowBytes();
    // Rows come a few at a time through a buffer that stays in the cache.
    const std::int64_t chunkRows = std::clamp<std::int64_t>((256 << 10) / stride, 1, h.Height);
    std::vector<std::uint8_t> chunk(std::size_t(stride * chunkRows));
    const int w = int(h.Width);
    for (std::int64_t r = 0; r < h.Height; ++r) {
        const std::int64_t inChunk = r % chunkRows;
        if (inChunk == 0 && !s.ReadBuffer(chunk.data(), stride * std::min(chunkRows, h.Height - r)))
            return TWbmpStatus::Truncated;
        std::uint8_t* d = bmp.Scanline(int(r));
        std::memcpy(d, chunk.data() + inChunk * stride, std::size_t(stride));
        // The bits past the width are the file's padding: cleared.
        if (w % 8)
            d[w / 8] &= std::uint8_t(0xFF00 >> (w % 8));
        if (!IEProgressUnits(prog, r + 1))
            return TWbmpStatus::Cancelled;
    }
    return TWbmpStatus::Ok;
}

// --- writing ------------------------------------------------------------------------

TWbmpStatus WriteWbmp(TStream& Stream, TIEBitmap& Bitmap, TProgressRec& Progress)
{
    const int w = Bitmap.Width(), hgt = Bitmap.Height();
    if (w <= 0 || hgt <= 0 || Bitmap.PixelFormat() == ieNull)
        return TWbmpStatus::BadData;
    TIEBitmap copy;
    TIEBitmap* rows = &Bitmap;
    if (Bitmap.PixelFormat() != ie1g || IEHasWritableAlpha(Bitmap)) {
        if (!IEBlackWhiteCopy(Bitmap, copy))
            return TWbmpStatus::OutOfMemory;
        rows = &copy;
    }
    TWbmpHeader h;
    h.Width = w;
    h.Height = hgt;
    std::vector<std::uint8_t> out;
    h.serialize(out);
    const std::size_t stride = std::size_t(h.RowBytes());
    // Rows go out in blocks of about a megabyte.
    const std::size_t block = std::max<std::size_t>(stride, std::size_t(1) << 20);
    out.reserve(block + out.size());
    Progress.per1 = 100.0 / hgt;
    for (int y = 0; y < hgt; ++y) {
        if (out.size() + stride > block) {
            if (!Stream.WriteBuffer(out.data(), std::int64_t(out.size())))
                return TWbmpStatus::WriteFailed;
            out.clear();
        }
        const std::uint8_t* p = rows->Scanline(y);
        out.insert(out.end(), p, p + stride);
        // Padding bits past the width are 0.
        if (w % 8)
            out.back() &= std::uint8_t(0xFF00 >> (w % 8));
        if (!IEProgressUnits(Progress, y + 1))
            return TWbmpStatus::Cancelled;
    }
    return Stream.WriteBuffer(out.data(), std::int64_t(out.size())) ? TWbmpStatus::Ok : TWbmpStatus::WriteFailed;
}

} // namespace

void ReadWbmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool ParamsOnly)
{
    TWbmpReader reader(Stream, Bitmap, Params, Progress, ParamsOnly);
    AbortIfFailed(Progress, reader.Run());
}

void WriteWbmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams&, TProgressRec& Progress)
{
    AbortIfFailed(Progress, WriteWbmp(Stream, Bitmap, Progress));
}

// --- the codec's hooks ----------------------------------------------------------------

namespace {

void ReadWbmp(TIEReadCall& c)
{
    ReadWbmpStream(c.Stream, c.Bitmap, c.Params, c.Progress, c.ParamsOnly);
}

void WriteWbmpHook(TIEWriteCall& c)
{
    WriteWbmpStream(c.Stream, c.Bitmap, c.Params, c.Progress);
}

} // namespace

const TIECodec WbmpCodec = {
    .FileType = ioWBMP,
    .Name = "WBMP",
    .Read = &ReadWbmp,
    .Write = &WriteWbmpHook,
    .needs24BitInput = true,
};
