// TIFF writer: one little-endian classic TIFF page, as a new file or
// inserted into an existing little-endian file as page TIFF_ImageIndex (or
// put in place of that page).
//
// Written: bilevel (black-is-zero; white-is-zero for the fax codings),
// palettes and grey of 1 to 8 bits, 16-bit grey, 8-bit RGB with or without
// an alpha sample, 16-bit RGB, 8-bit CMYK with or without alpha, CIE L*a*b*,
// 32-bit floating-point grey; uncompressed, CCITT modified Huffman, T.4 1D
// and 2D, T.6, LZW (predictor 2 on 8-bit RGB without alpha), PackBits,
// Deflate (through zlib), JPEG and old-style JPEG (an interchange stream,
// through libjpeg). The record's BitsPerSample x SamplesPerPixel,
// TIFF_PhotometInterpret and TIFF_Compression are first brought to a
// combination this writer has, and the record keeps what was written.
//
// The file: the header (a new file), the strips (about 512 KiB of rows
// each; JPEG and Deflate in one), then the directory with its values; then
// the link to the page is patched: the header's first-directory offset, or
// the link of the page the new one goes before. Nothing of the other pages
// is moved or changed. A page put in place of another takes over its links;
// the old page's bytes stay in the file, unreferenced.
//
// Failure policy: an insert checks the existing file before it writes
// anything. A write that stores fewer bytes than asked, or a cancel, ends
// the work before the directory is written and the link patched, so an
// existing file's chain still reads as before (the bytes already appended
// lie past its end, unreferenced); callers that must leave a file as it was
// work on a copy, as the load and save dispatch does.

#include "codecs/tiff/tiff.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "base/CheckedMath.h"
#include "base/IEByteReader.h"
#include "codecs/jpeg/JpegStrip.h"
#include "codecs/metadata/IEExif.h"
#include "codecs/metadata/IEIptc.h"
#include "codecs/metadata/IETiffDirectory.h"
#include "codecs/tiff/TiffEncoders.h"
#include "imaging/IEColorConv.h"
#include "imaging/IEPixelOps.h"
#include "imaging/IEWriterHelpers.h"
#include "imaging/TIEQuantizer.h"

namespace {

constexpr std::uint64_t StripTarget = 524288; // raw bytes of a strip, about
constexpr std::size_t FlushBytes = 1 << 20;   // coded bytes held before they go out

// What is written, after the record's fields have been brought to a
// combination the writer has.
enum class TKind : std::uint8_t { Bilevel, Palette, Grey, RGB8, RGB16, CMYK8, Lab8, Float32 };

struct TPlan {
    TKind Kind = TKind::RGB8;
    int Bits = 8;          // per sample
    int Samples = 3;       // colour samples, without alpha
    bool Alpha = false;    // an alpha sample follows them
    std::uint16_t Photometric = tiffpRGB;
    std::uint16_t Compression = tiffcNone;
    std::uint32_t T4Options = 0;
    bool Predictor = false;
    bool Invert = false; // fax: the buffer's bits inverted (set bits black)
    int FillOrder = 1;
    J_COLOR_SPACE JpegIn = JCS_EXT_BGR, JpegFile = JCS_YCbCr;
};

bool IsFax(TIOTIFFCompression c)
{
    return c == ioTIFF_CCITT1D || c == ioTIFF_G3FAX1D || c == ioTIFF_G3FAX2D || c == ioTIFF_G4FAX;
}

bool IsJpeg(TIOTIFFCompression c) { return c == ioTIFF_JPEG || c == ioTIFF_OLDJPEG; }

bool IsGrey(TIOTIFFPhotometInterpret p) { return p == ioTIFF_WHITEISZERO || p == ioTIFF_BLACKISZERO; }

class TTiffWriter {
public:
    TTiffWriter(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, TTiffWriteMode Mode)
        : s(Stream), src(Bitmap), par(Params), prog(Progress), mode(Mode)
    {
    }

    TTiffStatus Run(int& Pages);

private:
    TTiffStatus ReadExisting(int& Pages);
    TTiffStatus Normalize();
    TTiffStatus PrepareSource();
    void ChooseCoding();
    const std::uint8_t* Row(int y);
    bool Put(const void* Data, std::size_t Bytes);
    TTiffStatus WriteStrips();
    TTiffStatus WriteJpeg();
    void AddTags(TIETiffDirectoryWriter& Dir);
    bool Step(int Done);

    TStream& s;
    TIEBitmap& src;
    TIOParams& par;
    TProgressRec& prog;
    const TTiffWriteMode mode;

    std::int64_t base = 0;
    // The existing file (insert and replace): the field to point at the new
    // page, and what the new page's own next field holds.
    std::uint64_t linkField = 0;
    std::uint32_t nextDirectory = 0;

    TPlan plan;
    // The buffer rows come from: the caller's, or a copy made for the output.
    TIEBitmap* work = nullptr;
    TIEBitmap copy;
    bool alphaWritten = false;
    std::unique_ptr<TIEQuantizer> quantizer;
    TRGB palette[256] = {};
    int width = 0, height = 0;
    std::size_t rowBytes = 0;
    std::vector<std::uint8_t> row, predicted;

    std::vector<std::uint32_t> offsets, counts;
    std::uint32_t rowsPerStrip = 0;
    std::uint64_t written = 0; // bytes from the base, for the 32-bit offsets
};

bool TTiffWriter::Step(int Done) { return IEProgressUnits(prog, Done); }

bool TTiffWriter::Put(const void* Data, std::size_t Bytes)
{
    if (!s.WriteBuffer(Data, std::int64_t(Bytes)))
        return false;
    written += Bytes;
    return true;
}

// --- the existing file --------------------------------------------------------------------

TTiffStatus TTiffWriter::ReadExisting(int& Pages)
{
    const std::int64_t total = s.Size();
    if (base < 0 || total < base)
        return TTiffStatus::Truncated;
    const std::uint64_t size = std::uint64_t(total - base);
    std::uint8_t head[TTiffHeader::ClassicSize] = {};
    if (size < sizeof head || s.Seek(base, soBeginning) != base || s.Read(head, sizeof head) != std::int64_t(sizeof head))
        return TTiffStatus::BadData;
    // Only what this writer writes itself takes a page: little-endian
    // classic TIFF.
    TTiffHeader h;
    if (h.parse(head) != TTiffStatus::Ok || h.BigEndian || h.BigTiff || h.Version != 42 ||
        h.validate(size) != TTiffStatus::Ok)
        return TTiffStatus::Unsupported;
    if (size > UINT32_MAX)
        return TTiffStatus::TooLarge;
    std::vector<TTiffChainLink> links;
    TTiffChainEnd end = TTiffChainEnd::Zero;
    IETiffWalkChain(
        s, base, size, h,
        [&](const TTiffChainLink& l, int) {
            links.push_back(l);
            return true;
        },
        &end);
    // A chain that ends in damage (an offset past the end, a directory cut
    // short) would read on into the bytes appended: it takes no page.
    if (end == TTiffChainEnd::PastEnd || end == TTiffChainEnd::CutShort)
        return TTiffStatus::Truncated;
    const int count = int(links.size());
    const int index = par.TIFF_ImageIndex();
    if (mode == TTiffWriteMode::Replace) {
        if (index < 0 || index >= count)
            return TTiffStatus::NoPage;
        linkField = links[std::size_t(index)].LinkField;
        nextDirectory = index + 1 < count ? std::uint32_t(links[std::size_t(index) + 1].Directory) : 0;
        Pages = count;
    } else {
        const std::size_t at = std::size_t(std::clamp(index, 0, count));
        if (at < links.size()) {
            linkField = links[at].LinkField;
            nextDirectory = std::uint32_t(links[at].Directory);
        } else {
            // Past the last page: the new one ends the chain.
            linkField = links.empty() ? h.FirstIFDField() : links.back().NextField;
            nextDirectory = 0;
        }
        Pages = count + 1;
    }
    // The link to patch lies in the file (the walk gave whole directories).
    if (linkField < h.FirstIFDField() || linkField > size || size - linkField < 4)
        return TTiffStatus::Truncated;
    written = size;
    return s.Seek(base + std::int64_t(size), soBeginning) == base + std::int64_t(size) ? TTiffStatus::Ok
                                                                                        : TTiffStatus::Truncated;
}

// --- what is written -----------------------------------------------------------------------

// The record's depth, photometric interpretation and compression brought to
// a combination the writer has, rule by rule; the record keeps the result.
TTiffStatus TTiffWriter::Normalize()
{
    const TIEPixelFormat pf0 = src.PixelFormat();
    const bool alpha = IEHasWritableAlpha(src);
    int B = par.BitsPerSample, S = par.SamplesPerPixel;
    TIOTIFFPhotometInterpret P = par.TIFF_PhotometInterpret;
    TIOTIFFCompression C = par.TIFF_Compression;
    // The format rows come from, as the rules see it: formats other than
    // these are read through a 24-bit copy.
    TIEPixelFormat pf = pf0;
    if (pf != ie1g && pf != ie8g && pf != ie16g && pf != ie32f && pf != ieCMYK && pf != ie48RGB)
        pf = ie24RGB;

    if (IsJpeg(C)) {
        B = 8;
        if (S != 1 && S != 3)
            S = 3;
    }
    if ((pf == ie1g || pf == ie24RGB) && S == 1 && B == 1)
        P = ioTIFF_BLACKISZERO;
    if (pf == ie24RGB && S <= 2 && B == 8) {
        if (!alpha) {
            P = ioTIFF_RGBPALETTE;
            S = 1;
        } else {
            P = ioTIFF_RGB;
            S = 4;
            B = 8;
            C = ioTIFF_UNCOMPRESSED;
        }
    }
    const bool bilevel = B == 1 && S == 1 && IsGrey(P);
    if (!bilevel && pf == ie1g)
        pf = ie24RGB;
    if (bilevel)
        pf = ie1g;

    bool quantize = false;
    if (S != 1 || (B >= 9 && B != 16) || (B < 2 && P != ioTIFF_RGBPALETTE)) {
        if (pf == ie24RGB && (S == 1 || S == 4)) {
            S = 3;
            B = 24;
            P = ioTIFF_BLACKISZERO;
        }
    } else {
        quantize = true;
    }
    if (quantize) {
        // Palette or grey of 1 to 8 bits (16 for grey): the quantiser tells
        // which; a grey image keeps its grey levels (a grey buffer is read
        // as it is, any other through 24 bits).
        plan.Kind = TKind::Grey;
        if (TTiffStatus st = PrepareSource(); st != TTiffStatus::Ok)
            return st;
        const int colours = std::min(1 << std::min(B, 8), 256);
        quantizer = std::make_unique<TIEQuantizer>(*work, palette, colours);
        if (quantizer->GrayScale()) {
            P = ioTIFF_BLACKISZERO;
        } else {
            if (C != ioTIFF_LZW && C != ioTIFF_PACKBITS && C != ioTIFF_ZIP)
                C = ioTIFF_UNCOMPRESSED;
            P = ioTIFF_RGBPALETTE;
            if (B == 16)
                B = 8;
        }
    }
    if (P == ioTIFF_RGBPALETTE && S >= 2)
        P = ioTIFF_RGB;
    if (pf == ie48RGB) {
        S = 3;
        B = 16;
        P = ioTIFF_RGB;
    }
    if (B >= 9 && S != 1) {
        S = 3;
        B = 8;
        P = ioTIFF_RGB;
    }
    if (IsGrey(P) && B == 8 && S == 3)
        P = ioTIFF_RGB;
    if (P == ioTIFF_RGB && S == 1 && B == 1)
        P = ioTIFF_BLACKISZERO;
    if (P == ioTIFF_YCBCR && !IsJpeg(C))
        P = ioTIFF_RGB;
    if (P == ioTIFF_RGB && S >= 4)
        S = 3;
    if (pf == ie48RGB) {
        S = 3;
        B = 16;
        P = ioTIFF_RGB;
    }
    if (pf == ieCMYK) {
        S = 4;
        B = 8;
        P = ioTIFF_CMYK;
    }
    // Floating-point and 16-bit grey keep their own depth.
    if (pf == ie32f) {
        S = 1;
        B = 32;
        P = ioTIFF_BLACKISZERO;
    }

    // What the kinds of output are.
    switch (P) {
    case ioTIFF_WHITEISZERO: case ioTIFF_BLACKISZERO: plan.Photometric = tiffpBlackIsZero; break;
    case ioTIFF_RGBPALETTE: plan.Photometric = tiffpPalette; break;
    case ioTIFF_CMYK: plan.Photometric = tiffpSeparated; S = 4; break;
    case ioTIFF_CIELAB: plan.Photometric = tiffpCIELab; break;
    default: plan.Photometric = tiffpRGB; break;
    }
    if (pf == ie1g) {
        plan.Kind = TKind::Bilevel;
        B = S = 1;
    } else if (pf == ie32f) {
        plan.Kind = TKind::Float32;
    } else if (plan.Photometric == tiffpPalette) {
        plan.Kind = TKind::Palette;
        B = std::clamp(B, 1, 8);
        S = 1;
    } else if (plan.Photometric == tiffpBlackIsZero) {
        plan.Kind = TKind::Grey;
        B = B == 16 ? 16 : std::clamp(B, 1, 8);
        S = 1;
    } else if (plan.Photometric == tiffpSeparated) {
        plan.Kind = TKind::CMYK8;
        B = 8;
    } else if (plan.Photometric == tiffpCIELab) {
        plan.Kind = TKind::Lab8;
        B = 8;
        S = 3;
    } else if (B == 16 && pf == ie48RGB) {
        plan.Kind = TKind::RGB16;
        S = 3;
    } else {
        plan.Kind = TKind::RGB8;
        B = 8;
        S = 3;
    }
    plan.Bits = B;
    plan.Samples = S;
    par.BitsPerSample = B;
    par.SamplesPerPixel = S;
    par.TIFF_PhotometInterpret = P;
    par.TIFF_Compression = C;
    return TTiffStatus::Ok;
}

// The buffer rows are read from, for the kind of output: the caller's when
// its rows serve as they are, else a copy (flattened onto white where the
// alpha is not written, reduced to two colours for bilevel output).
TTiffStatus TTiffWriter::PrepareSource()
{
    if (work)
        return TTiffStatus::Ok;
    const TIEPixelFormat pf = src.PixelFormat();
    const bool alpha = IEHasWritableAlpha(src);
    work = &src;
    bool ok = true;
    switch (plan.Kind) {
    case TKind::Bilevel:
        if (pf != ie1g) {
            TIEBitmap flat;
            TRGB colours[2];
            ok = (alpha ? IECopyMergedOntoBackground(src, flat, IEWhiteBackground) : IECopyAs24(src, flat)) &&
                 IEReduceToBilevel(flat, copy, colours);
            work = &copy;
        }
        break;
    case TKind::Float32: case TKind::RGB16: break;
    case TKind::CMYK8:
        if (pf != ieCMYK && !(pf == ie24RGB && !(alpha && !alphaWritten))) {
            ok = alphaWritten ? IECopyAs24(src, copy) : IECopyMergedOntoBackground(src, copy, IEWhiteBackground);
            work = &copy;
        }
        break;
    case TKind::Grey:
        // Grey buffers are read as they are; anything else as 24 bits.
        if (pf == ie8g || pf == ie16g)
            break;
        [[fallthrough]];
    default:
        if (pf == ie32RGB && alphaWritten)
            break; // colour and alpha from its own rows
        if (pf != ie24RGB || (alpha && !alphaWritten)) {
            ok = alpha && !alphaWritten ? IECopyMergedOntoBackground(src, copy, IEWhiteBackground) : IECopyAs24(src, copy);
            work = &copy;
        }
        break;
    }
    if (!ok) {
        work = nullptr;
        return TTiffStatus::OutOfMemory;
    }
    return TTiffStatus::Ok;
}

// The compression, its options and the alpha sample.
void TTiffWriter::ChooseCoding()
{
    const TIOTIFFCompression c = par.TIFF_Compression;
    plan.FillOrder = par.TIFF_FillOrder == 2 ? 2 : 1;
    switch (c) {
    case ioTIFF_CCITT1D: plan.Compression = tiffcCcittRle; break;
    case ioTIFF_G3FAX1D: plan.Compression = tiffcCcittFax3; break;
    case ioTIFF_G3FAX2D: plan.Compression = tiffcCcittFax3; plan.T4Options = 1; break;
    case ioTIFF_G4FAX: plan.Compression = tiffcCcittFax4; break;
    case ioTIFF_LZW: plan.Compression = tiffcLzw; break;
    case ioTIFF_OLDJPEG: plan.Compression = tiffcOldJpeg; break;
    case ioTIFF_JPEG: plan.Compression = tiffcJpeg; break;
    case ioTIFF_PACKBITS: plan.Compression = tiffcPackBits; break;
    case ioTIFF_ZIP: case ioTIFF_DEFLATE: plan.Compression = tiffcDeflate; break;
    default: plan.Compression = tiffcNone; break;
    }
    if (IsFax(c)) {
        if (plan.Kind == TKind::Bilevel) {
            plan.Photometric = tiffpWhiteIsZero;
            plan.Invert = true;
        } else {
            // Fax codes bilevel rows only.
            plan.Compression = tiffcNone;
            plan.T4Options = 0;
            par.TIFF_Compression = ioTIFF_UNCOMPRESSED;
        }
    }
    if (plan.Compression == tiffcJpeg || plan.Compression == tiffcOldJpeg) {
        // libjpeg codes 8-bit grey, RGB, YCbCr and CMYK: the colour space
        // asked for decides among them, one sample means grey.
        const TIOJPEGColorspace cs = par.TIFF_JPEGColorSpace;
        if (plan.Kind == TKind::Grey || plan.Kind == TKind::Bilevel || plan.Kind == TKind::Palette ||
            plan.Samples == 1 || cs == ioJPEG_GRAYLEV) {
            plan.Kind = TKind::Grey;
            plan.Photometric = tiffpBlackIsZero;
            plan.Samples = 1;
            plan.JpegIn = plan.JpegFile = JCS_GRAYSCALE;
        } else if (cs == ioJPEG_CMYK || plan.Kind == TKind::CMYK8) {
            plan.Kind = TKind::CMYK8;
            plan.Photometric = tiffpSeparated;
            plan.Samples = 4;
            plan.JpegIn = plan.JpegFile = JCS_CMYK;
        } else {
            plan.Kind = TKind::RGB8;
            plan.Samples = 3;
            plan.JpegIn = JCS_EXT_BGR;
            plan.JpegFile = cs == ioJPEG_YCbCr ? JCS_YCbCr : JCS_RGB;
            plan.Photometric = cs == ioJPEG_YCbCr ? tiffpYCbCr : tiffpRGB;
            if (cs == ioJPEG_YCbCrK)
                par.TIFF_JPEGColorSpace = ioJPEG_RGB;
        }
        plan.Bits = 8;
        par.BitsPerSample = 8;
        par.SamplesPerPixel = plan.Samples;
    }
    // An alpha sample where the coding keeps it exactly and the alpha says
    // something: not every pixel opaque.
    const bool lossless = plan.Compression == tiffcNone || plan.Compression == tiffcLzw ||
                          plan.Compression == tiffcPackBits || plan.Compression == tiffcDeflate;
    if (lossless && (plan.Kind == TKind::RGB8 || plan.Kind == TKind::CMYK8) && IEHasWritableAlpha(src)) {
        for (int y = 0; y < src.Height() && !plan.Alpha; ++y) {
            std::ptrdiff_t step = 1;
            const std::uint8_t* a = IEWritableAlphaRow(src, y, step);
            for (int x = 0; a && x < src.Width(); ++x)
                if (a[std::ptrdiff_t(x) * step] != 255) {
                    plan.Alpha = true;
                    break;
                }
        }
    }
    alphaWritten = plan.Alpha;
    plan.Predictor = plan.Compression == tiffcLzw && plan.Kind == TKind::RGB8 && !IEHasWritableAlpha(src);
}

// Row y as the file holds it: rowBytes bytes.
const std::uint8_t* TTiffWriter::Row(int y)
{
    std::uint8_t* out = row.data();
    const std::uint8_t* in = work->Scanline(y);
    const int w = width;
    switch (plan.Kind) {
    case TKind::Bilevel:
        if (!plan.Invert)
            return in;
        for (std::size_t i = 0; i < rowBytes; ++i)
            out[i] = std::uint8_t(~in[i]);
        return out;
    case TKind::Float32: case TKind::RGB16:
        // Both are stored little-endian, as the buffer holds them.
        return in;
    case TKind::Palette: case TKind::Grey: {
        const TIEPixelFormat pf = work->PixelFormat();
        const int bits = plan.Bits;
        if (bits == 16) {
            for (int x = 0; x < w; ++x) {
                const std::uint16_t v = pf == ie16g ? IELoadPixel<std::uint16_t>(in, x)
                                        : pf == ie8g ? std::uint16_t(in[x] * 257)
                                                     : std::uint16_t(in[3 * x + 2] * 257);
                IEPutLE16(out + 2 * x, v);
            }
            return out;
        }
        const int maxValue = (1 << bits) - 1;
        std::memset(out, 0, rowBytes);
        for (int x = 0; x < w; ++x) {
            int v;
            if (plan.Kind == TKind::Palette) {
                v = std::max(0, quantizer->RGBIndex(IELoadPixel<TRGB>(in, x)));
            } else {
                const int level = pf == ie16g ? IELoadPixel<std::uint16_t>(in, x) >> 8 : pf == ie8g ? in[x] : in[3 * x + 2];
                v = bits == 8 ? level : (level * maxValue + 127) / 255;
            }
            if (bits == 8) {
                out[x] = std::uint8_t(v);
            } else {
                const std::size_t bit = std::size_t(x) * std::size_t(bits);
                out[bit >> 3] |= std::uint8_t((v & maxValue) << (8 - bits - int(bit & 7)));
            }
        }
        return out;
    }
    case TKind::RGB8: {
        const bool four = work->PixelFormat() == ie32RGB;
        const std::size_t step = four ? 4 : 3;
        // The alpha is the caller's (a copy has none); asking for it may
        // move a file-backed row of the same buffer, so the row comes after.
        std::ptrdiff_t aStep = 1;
        const std::uint8_t* a = plan.Alpha ? IEWritableAlphaRow(src, y, aStep) : nullptr;
        in = work->Scanline(y);
        const std::size_t n = plan.Alpha ? 4 : 3;
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = in + std::size_t(x) * step;
            std::uint8_t* q = out + std::size_t(x) * n;
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            if (plan.Alpha)
                q[3] = a ? a[std::ptrdiff_t(x) * aStep] : 255;
        }
        return out;
    }
    case TKind::CMYK8: {
        const bool native = work->PixelFormat() == ieCMYK;
        std::ptrdiff_t aStep = 1;
        const std::uint8_t* a = plan.Alpha ? IEWritableAlphaRow(src, y, aStep) : nullptr;
        in = work->Scanline(y);
        const std::size_t n = plan.Alpha ? 5 : 4;
        for (int x = 0; x < w; ++x) {
            // Our CMYK counts down from 255 (no ink); TIFF's counts up.
            const TCMYK c = native ? IELoadPixel<TCMYK>(in, x) : IERGB2CMYK(IELoadPixel<TRGB>(in, x));
            std::uint8_t* q = out + std::size_t(x) * n;
            q[0] = std::uint8_t(255 - c.c);
            q[1] = std::uint8_t(255 - c.m);
            q[2] = std::uint8_t(255 - c.y);
            q[3] = std::uint8_t(255 - c.k);
            if (plan.Alpha)
                q[4] = a ? a[std::ptrdiff_t(x) * aStep] : 255;
        }
        return out;
    }
    case TKind::Lab8: {
        for (int x = 0; x < w; ++x) {
            const TCIELab l = IERGB2CIELab(IELoadPixel<TRGB>(in, x));
            std::memcpy(out + 3 * std::size_t(x), &l, 3);
        }
        return out;
    }
    }
    return out;
}

// --- strips ------------------------------------------------------------------------------

TTiffStatus TTiffWriter::WriteStrips()
{
    const std::uint64_t raw = std::uint64_t(rowBytes) * std::uint64_t(height);
    std::uint64_t strips = 1;
    if (plan.Compression != tiffcDeflate) {
        strips = par.TIFF_StripCount > 0 ? std::uint64_t(par.TIFF_StripCount) : std::max<std::uint64_t>(1, raw / StripTarget);
        strips = std::min<std::uint64_t>(strips, std::uint64_t(height));
    }
    rowsPerStrip = std::uint32_t(std::uint64_t(height) / strips);
    strips = (std::uint64_t(height) + rowsPerStrip - 1) / rowsPerStrip;

    std::unique_ptr<TTiffEncoder> enc;
    switch (plan.Compression) {
    case tiffcLzw: enc = IETiffLzwEncoder(); break;
    case tiffcPackBits: enc = IETiffPackBitsEncoder(); break;
    case tiffcDeflate: {
        static constexpr int levels[] = {1, 6, 9};
        enc = IETiffDeflateEncoder(levels[std::clamp(par.TIFF_ZIPCompression, 0, 2)]);
        break;
    }
    case tiffcCcittRle: case tiffcCcittFax3: case tiffcCcittFax4: {
        TTiffCcittOptions o;
        o.Mode = plan.Compression == tiffcCcittRle ? tccModifiedHuffman : plan.Compression == tiffcCcittFax3 ? tccT4 : tccT6;
        o.Width = std::uint32_t(width);
        o.T4Options = plan.T4Options;
        enc = IETiffCcittEncoder(o);
        break;
    }
    default: enc = IETiffRawEncoder(); break;
    }
    const bool fax = plan.Invert;
    const bool reverse = fax && plan.FillOrder == 2;
    std::vector<std::uint8_t> out;
    out.reserve(FlushBytes + rowBytes * 2);
    int y = 0;
    for (std::uint64_t k = 0; k < strips; ++k) {
        const std::uint64_t start = written;
        auto flush = [&] {
            if (reverse)
                IETiffReverseBits(out.data(), out.size());
            const bool ok = Put(out.data(), out.size());
            out.clear();
            return ok;
        };
        enc->Begin(rowBytes);
        const int end = int(std::min<std::uint64_t>(std::uint64_t(height), (k + 1) * rowsPerStrip));
        for (; y < end; ++y) {
            const std::uint8_t* r = Row(y);
            if (plan.Predictor) {
                IETiffApplyPredictor2(r, predicted.data(), std::size_t(width), plan.Samples);
                r = predicted.data();
            }
            enc->Row(r, out);
            if (out.size() >= FlushBytes && !flush())
                return TTiffStatus::Truncated;
            if (!Step(y + 1))
                return TTiffStatus::Cancelled;
        }
        if (!enc->End(out))
            return TTiffStatus::OutOfMemory;
        if (!flush())
            return TTiffStatus::Truncated;
        if (written > UINT32_MAX)
            return TTiffStatus::TooLarge;
        offsets.push_back(std::uint32_t(start));
        counts.push_back(std::uint32_t(written - start));
    }
    return TTiffStatus::Ok;
}

// The whole image as one JPEG interchange stream, the page's one strip.
TTiffStatus TTiffWriter::WriteJpeg()
{
    const std::int64_t startPos = s.Position();
    TJpegStripEncoder enc;
    if (TJpegStatus st = enc.Start(s, width, height, plan.JpegIn, plan.JpegFile, par.TIFF_JPEGQuality);
        st != TJpegStatus::Ok)
        return st == TJpegStatus::TooLarge ? TTiffStatus::TooLarge : TTiffStatus::Truncated;
    std::vector<std::uint8_t> line(std::size_t(width) * 4);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = work->Scanline(y);
        const std::uint8_t* r = in;
        if (plan.JpegIn == JCS_GRAYSCALE && work->PixelFormat() != ie8g) {
            // Grey levels by the usual weights (a grey image keeps its own).
            for (int x = 0; x < width; ++x) {
                const TRGB c = work->PixelFormat() == ie16g ? TRGB{} : IELoadPixel<TRGB>(in, x);
                line[std::size_t(x)] = work->PixelFormat() == ie16g
                                           ? std::uint8_t(IELoadPixel<std::uint16_t>(in, x) >> 8)
                                           : std::uint8_t((c.r * 21 + c.g * 71 + c.b * 8) / 100);
            }
            r = line.data();
        } else if (plan.JpegIn == JCS_CMYK) {
            r = Row(y);
        }
        if (enc.WriteRows(&r, 1) != TJpegStatus::Ok)
            return TTiffStatus::Truncated;
        if (!Step(y + 1))
            return TTiffStatus::Cancelled;
    }
    if (enc.Finish() != TJpegStatus::Ok)
        return TTiffStatus::Truncated;
    const std::int64_t endPos = s.Position();
    if (endPos < startPos || written + std::uint64_t(endPos - startPos) > UINT32_MAX)
        return TTiffStatus::TooLarge;
    offsets.push_back(std::uint32_t(written));
    counts.push_back(std::uint32_t(endPos - startPos));
    written += std::uint64_t(endPos - startPos);
    rowsPerStrip = std::uint32_t(height);
    return TTiffStatus::Ok;
}

// --- the directory -------------------------------------------------------------------------

void TTiffWriter::AddTags(TIETiffDirectoryWriter& Dir)
{
    if (!par.EXIF_HasEXIFData) {
        if (!par.TIFF_ImageDescription.empty())
            Dir.AddAscii(tiffImageDescription, par.TIFF_ImageDescription);
        Dir.AddRational(tiffXResolution, par.DpiX());
        Dir.AddRational(tiffYResolution, par.DpiY());
        Dir.AddShort(tiffResolutionUnit, 2);
    }
    // The orientation the pixels are stored in, also without EXIF.
    if (const int o = par.TIFF_Orientation(); o >= 2 && o <= 8)
        Dir.AddShort(tiffOrientation, std::uint16_t(o));
    Dir.AddLong(tiffImageWidth, std::uint32_t(width));
    Dir.AddLong(tiffImageLength, std::uint32_t(height));
    const std::uint16_t bits[5] = {std::uint16_t(plan.Bits), std::uint16_t(plan.Bits), std::uint16_t(plan.Bits),
                                   std::uint16_t(plan.Bits), std::uint16_t(plan.Bits)};
    const int samples = plan.Samples + (plan.Alpha ? 1 : 0);
    Dir.AddShorts(tiffBitsPerSample, std::span(bits, std::size_t(samples)));
    if (plan.Kind == TKind::Float32)
        Dir.AddShort(tiffSampleFormat, 3);
    Dir.AddShort(tiffCompression, plan.Compression);
    Dir.AddShort(tiffPhotometric, plan.Photometric);
    if (!par.TIFF_DocumentName.empty())
        Dir.AddAscii(tiffDocumentName, par.TIFF_DocumentName);
    if (plan.Invert) {
        Dir.AddShort(tiffFillOrder, std::uint16_t(plan.FillOrder));
        Dir.AddShort(tiffPlanarConfig, 1);
        Dir.AddShort(tiffCleanFaxData, 0);
    }
    Dir.AddLongs(tiffStripOffsets, offsets);
    Dir.AddLongs(tiffStripByteCounts, counts);
    Dir.AddLong(tiffRowsPerStrip, rowsPerStrip);
    Dir.AddShort(tiffSamplesPerPixel, std::uint16_t(samples));
    if (plan.Alpha)
        Dir.AddShort(tiffExtraSamples, 2); // unassociated: the colour is stored as it is
    if (plan.Predictor)
        Dir.AddShort(tiffPredictor, 2);
    if (!par.TIFF_PageName.empty())
        Dir.AddAscii(tiffPageName, par.TIFF_PageName);
    if (par.TIFF_XPos != 0)
        Dir.AddRational(tiffXPosition, std::max(0, par.TIFF_XPos));
    if (par.TIFF_YPos != 0)
        Dir.AddRational(tiffYPosition, std::max(0, par.TIFF_YPos));
    // Each fax kind its own options tag (libtiff takes the other's as
    // unknown).
    if (plan.Compression == tiffcCcittFax3)
        Dir.AddLong(tiffT4Options, plan.T4Options);
    if (plan.Compression == tiffcCcittFax4)
        Dir.AddLong(tiffT6Options, 0);
    if (par.TIFF_NewSubfileType != 0)
        Dir.AddLong(tiffNewSubfileType, std::uint32_t(par.TIFF_NewSubfileType));
    if (par.TIFF_PageNumber >= 0 || par.TIFF_PageCount >= 0) {
        const std::uint16_t pn[2] = {std::uint16_t(std::clamp(par.TIFF_PageNumber, 0, 65535)),
                                     std::uint16_t(std::clamp(par.TIFF_PageCount, 0, 65535))};
        Dir.AddShorts(tiffPageNumber, pn);
    }
    if (plan.Photometric == tiffpYCbCr) {
        const std::uint16_t sub[2] = {2, 2};
        Dir.AddShorts(tiffYCbCrSubSampling, sub);
        const double rbw[6] = {0, 255, 128, 255, 128, 255};
        Dir.AddRationals(tiffReferenceBlackWhite, rbw);
    }
    if (plan.Compression == tiffcOldJpeg) {
        Dir.AddShort(tiffJPEGProc, 1);
        Dir.AddLong(tiffJPEGInterchangeFormat, offsets[0]);
        Dir.AddLong(tiffJPEGInterchangeFormatLength, counts[0]);
    }
    if (plan.Kind == TKind::Palette) {
        // 2^Bits entries of red, then green, then blue, 16 bits each.
        const std::size_t n = std::size_t(1) << plan.Bits;
        std::vector<std::uint16_t> map(3 * n, 0);
        for (std::size_t i = 0; i < n && i < 256; ++i) {
            map[i] = std::uint16_t(palette[i].r * 257);
            map[n + i] = std::uint16_t(palette[i].g * 257);
            map[2 * n + i] = std::uint16_t(palette[i].b * 257);
        }
        Dir.AddShorts(tiffColorMap, map);
    }
    if (!par.IPTC_Info.Items.empty()) {
        const std::vector<std::uint8_t> iptc = IEBuildIptcRecords(par.IPTC_Info.Items);
        Dir.AddBytes(tiffIPTC, tiftUndefined, iptc);
    }
    if (!par.XMP_Info.empty())
        Dir.AddBytes(tiffXMP, tiftByte,
                     std::span(reinterpret_cast<const std::uint8_t*>(par.XMP_Info.data()), par.XMP_Info.size()));
    if (const TIEICC* icc = par.InputICCProfileOpt(); icc && icc->IsValid())
        Dir.AddBytes(tiffICCProfile, tiftUndefined, icc->Raw);
    if (par.ImagingAnnot && !par.ImagingAnnot->Objects.empty() && !par.ImagingAnnot->Objects.front().empty())
        Dir.AddBytes(tiffImagingAnnotations, tiftByte, par.ImagingAnnot->Objects.front());
    if (!par.TIFF_PhotoshopImageResources.empty())
        Dir.AddBytes(tiffPhotoshop, tiftByte, par.TIFF_PhotoshopImageResources);
    if (TStream* psd = par.TIFF_PhotoshopImageSourceData(); psd && psd->Size() > 0) {
        std::vector<std::uint8_t> bytes;
        try {
            bytes.resize(std::size_t(psd->Size()));
        } catch (const std::bad_alloc&) {
            bytes.clear();
        }
        const std::int64_t keep = psd->Position();
        if (!bytes.empty() && psd->Seek(0, soBeginning) == 0 && psd->Read(bytes.data(), std::int64_t(bytes.size())) ==
                                                                     std::int64_t(bytes.size()))
            Dir.AddBytes(tiffImageSourceData, tiftUndefined, bytes);
        psd->Seek(keep, soBeginning);
    }
}

TTiffStatus TTiffWriter::Run(int& Pages)
{
    Pages = 0;
    base = s.Position();
    width = src.Width();
    height = src.Height();
    if (width <= 0 || height <= 0)
        return TTiffStatus::BadData;
    if (mode != TTiffWriteMode::New) {
        if (TTiffStatus st = ReadExisting(Pages); st != TTiffStatus::Ok) {
            Pages = 0;
            return st;
        }
    }
    if (TTiffStatus st = Normalize(); st != TTiffStatus::Ok)
        return st;
    ChooseCoding();
    // Palette and grey plans have their source already (the quantiser
    // needed it); the other kinds get theirs now.
    if (TTiffStatus st = PrepareSource(); st != TTiffStatus::Ok)
        return st;
    const int pixelBits = plan.Bits * (plan.Samples + (plan.Alpha ? 1 : 0));
    const auto bytes = checked_mul(width, pixelBits);
    if (!bytes || *bytes / 8 > (std::int64_t(1) << 31))
        return TTiffStatus::TooLarge;
    rowBytes = std::size_t((*bytes + 7) / 8);
    try {
        row.assign(rowBytes + 16, 0);
        if (plan.Predictor)
            predicted.assign(rowBytes + 16, 0);
    } catch (const std::bad_alloc&) {
        return TTiffStatus::OutOfMemory;
    }

    if (mode == TTiffWriteMode::New) {
        const std::uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
        written = 0;
        if (!Put(header, sizeof header))
            return TTiffStatus::Truncated;
        linkField = 4;
        Pages = 1;
    }
    prog.per1 = 100.0 / height;
    const bool jpeg = plan.Compression == tiffcJpeg || plan.Compression == tiffcOldJpeg;
    if (TTiffStatus st = jpeg ? WriteJpeg() : WriteStrips(); st != TTiffStatus::Ok)
        return st;

    TIEExifWriters exif;
    if (par.EXIF_HasEXIFData)
        IEFillExifWriters(par, width, height, exif);
    TIETiffDirectoryWriter& dir = exif.Main;
    AddTags(dir);
    dir.SetNextDirectory(nextDirectory);
    if (written + dir.Bytes() > UINT32_MAX)
        return TTiffStatus::TooLarge;
    std::uint32_t at = 0;
    const std::vector<std::uint8_t> block = dir.LayOutAt(written, at);
    if (!Put(block.data(), block.size()))
        return TTiffStatus::Truncated;
    const std::int64_t end = s.Position();

    // The link: the header's first offset, or the field of the page before.
    std::uint8_t link[4];
    IEPutLE32(link, at);
    if (s.Seek(base + std::int64_t(linkField), soBeginning) != base + std::int64_t(linkField) || !s.WriteBuffer(link, 4))
        return TTiffStatus::Truncated;
    s.Seek(end, soBeginning);
    return TTiffStatus::Ok;
}

} // namespace

int WriteTiffStream(TStream& Stream, TTiffWriteMode Mode, TIEBitmap& Bitmap, TProgressRec& Progress, TIOParams& Params)
{
    TTiffWriter writer(Stream, Bitmap, Params, Progress, Mode);
    int pages = 0;
    const TTiffStatus st = writer.Run(pages);
    if (st != TTiffStatus::Ok) {
        IEProgressAbort(Progress);
        return 0;
    }
    return pages;
}
