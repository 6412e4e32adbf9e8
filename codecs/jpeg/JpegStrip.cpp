/*
 * Decodes JPEG images from memory and encodes them to a stream, a batch of rows at a time, with
 * one libjpeg object serving image after image. The decoder goes through LoadTables (optional),
 * ReadHeader, Start, ReadRows and Finish; the encoder through Start, WriteRows and Finish. Flags
 * in each TState record how far an image has come, and a step called too early is refused without
 * entering libjpeg. When libjpeg fails inside JpegTry, StatusOf turns the recorded error code into
 * the status returned.
 */
#include "codecs/jpeg/JpegStrip.h"

#include <algorithm>

#include <jerror.h>

#include "codecs/jpeg/JpegEngine.h"
#include "platform/IESystemInfo.h"

namespace {

// Scans a progressive strip may have before it counts as an attack, as in
// the JPEG codec.
constexpr int MaxScans = 1000;

// A view of the caller's bytes, with nothing copied. libjpeg keeps the address of Pub, so the
// object must stay in place while it is the source.
struct TMemorySource {
    jpeg_source_mgr Pub; // first: libjpeg hands its address back as cinfo->src
    const JOCTET* Data = nullptr;
    std::size_t Size = 0;
};

// Static, because libjpeg reads these bytes after FillInput has returned.
const JOCTET FakeEoi[2] = {0xFF, JPEG_EOI};

void InitSource(j_decompress_ptr) {}

// libjpeg calls this when the buffer is empty. Each further call hands out the same two bytes
// again, so a decoder that wants more data never reads past the caller's. Returning FALSE instead
// would suspend the decode.
boolean FillInput(j_decompress_ptr cinfo)
{
    // Everything was handed over at the start: the data has ended.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    cinfo->src->next_input_byte = FakeEoi;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count)
{
    if (count <= 0)
        return;
    jpeg_source_mgr* src = cinfo->src;
    // A skip past the end, say 500 bytes with 200 left, just empties the buffer; the next read
    // then goes to FillInput and gets the fake end.
    if (std::size_t(count) > src->bytes_in_buffer) {
        src->next_input_byte += src->bytes_in_buffer;
        src->bytes_in_buffer = 0;
        return;
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= std::size_t(count);
}

void TermSource(j_decompress_ptr) {}

void SetSource(j_decompress_ptr cinfo, TMemorySource& s, std::span<const std::uint8_t> Data)
{
    s.Data = Data.data();
    s.Size = Data.size();
    s.Pub.init_source = &InitSource;
    s.Pub.fill_input_buffer = &FillInput;
    s.Pub.skip_input_data = &SkipInput;
    s.Pub.resync_to_restart = &jpeg_resync_to_restart;
    s.Pub.term_source = &TermSource;
    s.Pub.next_input_byte = s.Data;
    s.Pub.bytes_in_buffer = s.Size;
    cinfo->src = &s.Pub;
}

struct TScanLimit {
    jpeg_progress_mgr Pub; // first
};

// Scan 1000 still passes and scan 1001 ends the decode. ERREXIT does not return: it jumps back to
// JpegTry, and as StatusOf has no case for this code the caller sees BadData.
void CheckScans(j_common_ptr cinfo)
{
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > MaxScans)
        ERREXIT(cinfo, JERR_BAD_SCAN_SCRIPT);
}

// The 0 for other colour spaces matches no real header, so ReadHeader refuses them.
int ComponentsOf(J_COLOR_SPACE cs)
{
    switch (cs) {
    case JCS_GRAYSCALE: return 1;
    case JCS_RGB: case JCS_YCbCr: return 3;
    case JCS_CMYK: case JCS_YCCK: return 4;
    default: return 0;
    }
}

TJpegStatus StatusOf(const TJpegErrorManager& Err)
{
    switch (Err.ErrorCode) {
    case JERR_OUT_OF_MEMORY: case JERR_NO_BACKING_STORE: return TJpegStatus::OutOfMemory;
    case JERR_BAD_PRECISION: case JERR_NOT_COMPILED: return TJpegStatus::Unsupported;
    case JERR_FILE_WRITE: return TJpegStatus::WriteFailed;
    default: return TJpegStatus::BadData;
    }
}

} // namespace

// The source and the progress hook live beside the decompressor because libjpeg holds pointers to
// them from one call to the next.
struct TJpegStripDecoder::TState {
    TJpegDecompressor Dec;
    TMemorySource Source;
    TScanLimit Scans;
    bool Created = false;
    bool Started = false;
    bool HaveHeader = false;
};

TJpegStripDecoder::TJpegStripDecoder() : f(std::make_unique<TState>())
{
    if (!f->Dec.Create())
        return;
    f->Created = true;
    // These fields are set after Create, since jpeg_create_decompress clears the structure.
    jpeg_decompress_struct* info = &f->Dec.Info();
    // A progressive strip holds its coefficients whole; past half the
    // machine's memory libjpeg fails cleanly.
    info->mem->max_memory_to_use = long(IETotalPhysicalMemory() / 2);
    f->Scans.Pub.progress_monitor = &CheckScans;
    info->progress = &f->Scans.Pub;
}

TJpegStripDecoder::~TJpegStripDecoder() = default;

bool TJpegStripDecoder::LoadTables(std::span<const std::uint8_t> Tables)
{
    if (!f->Created || Tables.empty())
        return false;
    jpeg_decompress_struct* info = &f->Dec.Info();
    SetSource(info, f->Source, Tables);
    int kind = 0;
    // FALSE allows a stream without an image: libjpeg stores its tables, goes back to its start
    // state and returns JPEG_HEADER_TABLES_ONLY. With TRUE such a stream would be an error.
    const bool ok = JpegTry(f->Dec.Error(), [info, &kind] { kind = jpeg_read_header(info, FALSE); });
    if (!ok) {
        // The error left the decompressor mid-header; start it over.
        jpeg_abort_decompress(info);
        return false;
    }
    return kind == JPEG_HEADER_TABLES_ONLY;
}

// The colour space is overridden here, between the header and Start, because jpeg_read_header sets
// its own guess and jpeg_start_decompress chooses the converter from the field.
TJpegStatus TJpegStripDecoder::ReadHeader(std::span<const std::uint8_t> Data, J_COLOR_SPACE In)
{
    if (!f->Created)
        return TJpegStatus::OutOfMemory;
    Finish();
    jpeg_decompress_struct* info = &f->Dec.Info();
    SetSource(info, f->Source, Data);
    int kind = 0;
    if (!JpegTry(f->Dec.Error(), [info, &kind] { kind = jpeg_read_header(info, TRUE); }))
        return StatusOf(f->Dec.Error());
    // Set before the checks below, so that Finish still aborts an image they refuse.
    f->HaveHeader = true;
    if (kind != JPEG_HEADER_OK)
        return TJpegStatus::BadData;
    if (info->data_precision != 8)
        return TJpegStatus::Unsupported;
    if (info->num_components != ComponentsOf(In))
        return TJpegStatus::BadData;
    // The page's photometric interpretation says what the samples are;
    // the markers (or their absence) may say otherwise.
    info->jpeg_color_space = In;
    return TJpegStatus::Ok;
}

int TJpegStripDecoder::Width() const { return int(std::min<JDIMENSION>(f->Dec.Info().image_width, 0x7FFFFFFF)); }
int TJpegStripDecoder::Height() const { return int(std::min<JDIMENSION>(f->Dec.Info().image_height, 0x7FFFFFFF)); }
// libjpeg computes this in jpeg_start_decompress, so it is meaningful only after Start has
// succeeded.
int TJpegStripDecoder::OutputComponents() const { return f->Dec.Info().output_components; }

TJpegStatus TJpegStripDecoder::Start(J_COLOR_SPACE Out)
{
    if (!f->HaveHeader)
        return TJpegStatus::BadData;
    jpeg_decompress_struct* info = &f->Dec.Info();
    // The settings follow jpeg_read_header, which resets them to defaults, and precede
    // jpeg_start_decompress, which fixes them. For a progressive image that last call also reads
    // in the scans, which is when CheckScans does its work.
    if (!JpegTry(f->Dec.Error(), [info, Out] {
            info->out_color_space = Out;
            info->dct_method = JDCT_ISLOW;
            jpeg_start_decompress(info);
        }))
        return StatusOf(f->Dec.Error());
    f->Started = true;
    return TJpegStatus::Ok;
}

int TJpegStripDecoder::ReadRows(std::uint8_t* const* Rows, int Count)
{
    if (!f->Started)
        return 0;
    jpeg_decompress_struct* info = &f->Dec.Info();
    int done = 0;
    // libjpeg may return fewer rows than asked for, hence the loop. Asking for 16 rows of a 10-row
    // image gives 10.
    while (done < Count && info->output_scanline < info->output_height) {
        JDIMENSION got = 0;
        JSAMPARRAY rows = const_cast<JSAMPARRAY>(Rows + done);
        const int want = Count - done;
        if (!JpegTry(f->Dec.Error(), [info, rows, want, &got] { got = jpeg_read_scanlines(info, rows, JDIMENSION(want)); })) {
            // Later calls now return 0, while HaveHeader stays set so that Finish still aborts the
            // image.
            f->Started = false;
            break;
        }
        if (got == 0)
            break;
        done += int(got);
    }
    return done;
}

// Aborting works at any row, whereas jpeg_finish_decompress raises an error while rows remain
// unread. It frees the image's memory but not the tables. A second call does nothing.
void TJpegStripDecoder::Finish()
{
    if (f->Created && (f->Started || f->HaveHeader))
        jpeg_abort_decompress(&f->Dec.Info());
    f->Started = false;
    f->HaveHeader = false;
}

// --- the encoder ------------------------------------------------------------------------

struct TJpegStripEncoder::TState {
    TJpegCompressor Enc;
    bool Created = false;
    bool Started = false;
};

TJpegStripEncoder::TJpegStripEncoder() : f(std::make_unique<TState>()) { f->Created = f->Enc.Create(); }

TJpegStripEncoder::~TJpegStripEncoder()
{
    // An unfinished image is dropped without flushing; what already reached the stream stays
    // there.
    if (f->Started)
        jpeg_abort_compress(&f->Enc.Info());
}

TJpegStatus TJpegStripEncoder::Start(TStream& Out, int Width, int Height, J_COLOR_SPACE In, J_COLOR_SPACE File,
                                     int Quality)
{
    if (!f->Created)
        return TJpegStatus::OutOfMemory;
    // Zero and negative sizes are reported as TooLarge too.
    if (Width <= 0 || Height <= 0 || Width > JPEG_MAX_DIMENSION || Height > JPEG_MAX_DIMENSION)
        return TJpegStatus::TooLarge;
    jpeg_compress_struct* info = &f->Enc.Info();
    JpegSetDestination(info, f->Enc.Destination(), Out);
    const int components = In == JCS_GRAYSCALE ? 1 : In == JCS_CMYK ? 4 : 3;
    const int quality = std::clamp(Quality, 1, 100);
    if (!JpegTry(f->Enc.Error(), [info, Width, Height, In, File, components, quality] {
            info->image_width = JDIMENSION(Width);
            info->image_height = JDIMENSION(Height);
            info->input_components = components;
            info->in_color_space = In;
            // Needs in_color_space, from which it picks a file colour space; the next call
            // replaces that choice.
            jpeg_set_defaults(info);
            jpeg_set_colorspace(info, File);
            // Cleared after jpeg_set_colorspace, which turns these segments on for some colour
            // spaces.
            info->write_JFIF_header = FALSE;
            info->write_Adobe_marker = FALSE;
            jpeg_set_quality(info, quality, TRUE);
            if (File == JCS_YCbCr) {
                info->comp_info[0].h_samp_factor = info->comp_info[0].v_samp_factor = 2;
                for (int c = 1; c < 3; ++c)
                    info->comp_info[c].h_samp_factor = info->comp_info[c].v_samp_factor = 1;
            }
            // TRUE writes every table even if an earlier image already sent it, so each strip
            // stands alone.
            jpeg_start_compress(info, TRUE);
        }))
        return StatusOf(f->Enc.Error());
    f->Started = true;
    return TJpegStatus::Ok;
}

TJpegStatus TJpegStripEncoder::WriteRows(const std::uint8_t* const* Rows, int Count)
{
    if (!f->Started)
        return TJpegStatus::BadData;
    jpeg_compress_struct* info = &f->Enc.Info();
    int done = 0;
    while (done < Count) {
        JSAMPARRAY rows = const_cast<JSAMPARRAY>(Rows + done);
        const int want = Count - done;
        JDIMENSION got = 0;
        if (!JpegTry(f->Enc.Error(), [info, rows, want, &got] { got = jpeg_write_scanlines(info, rows, JDIMENSION(want)); })) {
            f->Started = false;
            jpeg_abort_compress(info);
            return StatusOf(f->Enc.Error());
        }
        // libjpeg takes no rows beyond the height given to Start: with 10 rows left, a Count of 12
        // writes 10 and then ends here.
        if (got == 0)
            return TJpegStatus::WriteFailed;
        done += int(got);
    }
    return TJpegStatus::Ok;
}

TJpegStatus TJpegStripEncoder::Finish()
{
    if (!f->Started)
        return TJpegStatus::BadData;
    jpeg_compress_struct* info = &f->Enc.Info();
    // Cleared first, so that neither a second Finish nor the destructor touches the image again.
    // Finishing before all rows are written is a libjpeg error and comes back as BadData.
    f->Started = false;
    if (!JpegTry(f->Enc.Error(), [info] { jpeg_finish_compress(info); })) {
        jpeg_abort_compress(info);
        return StatusOf(f->Enc.Error());
    }
    return TJpegStatus::Ok;
}
