// DCX reader and writer: a multi-page PCX container.
//
// A DCX file is the magic number 987654321, a table of 32-bit page offsets
// from the start of the file, ended by a 0 entry and holding at most 1024
// of them, and the pages, each a whole PCX image. A page runs to the next
// larger offset of the table, or to the end of the file.
//
// Tolerated: a table cut short by the end of the file, offsets in any
// order, the same page named twice. Refused: a missing magic number, an
// offset outside the file, a file without pages.
//
// Reading page n reads that page with the PCX reader, bounded by the page's
// size; the partial-image policy is the PCX reader's. Writing makes a new
// file of one page; inserting rewrites the whole file in memory (the table
// grows by one entry, the old pages are copied as they are) and replaces
// the stream's content only once the new file is complete, so a failed
// insert leaves the stream as it was.

#include "codecs/pcx/dcx.h"

#include <algorithm>
#include <limits>

#include "base/IEByteReader.h"

namespace {

// The first bytes of the file at the stream's position, and its length.
TPcxStatus ReadTable(TStream& Stream, TDcxTable& Table, std::int64_t& Start, std::int64_t& Length)
{
    Start = Stream.Position();
    Length = std::max<std::int64_t>(0, Stream.Size() - Start);
    std::vector<std::uint8_t> head(std::size_t(std::min<std::int64_t>(Length, TDcxTable::MaxHeadBytes)));
    if (!Stream.ReadBuffer(head.data(), std::int64_t(head.size())))
        return TPcxStatus::Truncated;
    return Table.parse(head, Length);
}

} // namespace

TPcxStatus TDcxTable::parse(std::span<const std::uint8_t> Head, std::int64_t Length)
{
    Offsets.clear();
    TIEByteReader r(Head);
    if (r.u32le() != Magic || !r.ok())
        return TPcxStatus::BadData;
    while (Pages() < MaxPages && r.remaining() >= 4) {
        const std::uint32_t off = r.u32le();
        if (off == 0)
            break;
        // An offset inside the magic number names no page.
        if (off < 4 || std::int64_t(off) >= Length)
            return TPcxStatus::BadData;
        Offsets.push_back(off);
    }
    return TPcxStatus::Ok;
}

std::int64_t TDcxTable::PageSize(int i, std::int64_t Length) const
{
    const std::uint32_t off = Offsets[std::size_t(i)];
    std::int64_t end = Length;
    for (std::uint32_t o : Offsets)
        if (o > off && o < end)
            end = o;
    return end - off;
}

void TDcxTable::serialize(std::vector<std::uint8_t>& Out) const
{
    TIEByteWriter w(Out);
    w.u32le(Magic);
    for (std::uint32_t o : Offsets)
        w.u32le(o);
    w.u32le(0);
}

// --- reading ------------------------------------------------------------------------

namespace {

TPcxStatus ReadDcx(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly)
{
    TDcxTable table;
    std::int64_t start = 0, length = 0;
    if (TPcxStatus st = ReadTable(Stream, table, start, length); st != TPcxStatus::Ok)
        return st;
    Params.SetImageCount(table.Pages());
    if (table.Pages() == 0)
        return TPcxStatus::BadData;
    const int page = std::clamp(Params.ImageIndex(), 0, table.Pages() - 1);
    Params.SetImageIndex(page);
    Stream.SetPosition(start + table.Offsets[std::size_t(page)]);
    TPcxReadOptions o;
    o.BlockSize = table.PageSize(page, length);
    o.ParamsOnly = ParamsOnly;
    const TPcxStatus st = PcxReadImage(Stream, Bitmap, Params, Progress, AlphaMask, o);
    // The page's own count is 1; the file's is the number of pages.
    Params.SetImageCount(table.Pages());
    return st;
}

} // namespace

void ReadDcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly)
{
    PcxAbortIfFailed(Progress, ReadDcx(Stream, Bitmap, Params, Progress, AlphaMask, ParamsOnly));
}

int CountDcxPages(TStream& Stream)
{
    TDcxTable table;
    std::int64_t start = 0, length = 0;
    return ReadTable(Stream, table, start, length) == TPcxStatus::Ok ? table.Pages() : 0;
}

// --- writing ------------------------------------------------------------------------

namespace {

// Writes a new file into Out from its position: the magic number, a table
// for Old's pages and one more, then the pages in their order with Bitmap as
// page Index; the old pages are copied from Source (the old file, starting
// at SourceStart).
TPcxStatus BuildDcx(TStream& Out, const TDcxTable& Old, TStream* Source, std::int64_t SourceStart,
                    std::int64_t SourceLength, int Index, TIEBitmap& Bitmap, TIOParams& Params,
                    TProgressRec& Progress)
{
    const std::int64_t base = Out.Position();
    const int pages = Old.Pages() + 1;
    TDcxTable table;
    table.Offsets.assign(std::size_t(pages), 0);
    std::vector<std::uint8_t> head;
    table.serialize(head);
    if (!Out.WriteBuffer(head.data(), std::int64_t(head.size())))
        return TPcxStatus::WriteFailed;
    std::vector<std::uint8_t> chunk;
    for (int i = 0, old = 0; i < pages; ++i) {
        const std::int64_t at = Out.Position() - base;
        // Offsets are 32-bit numbers.
        if (at > std::numeric_limits<std::uint32_t>::max())
            return TPcxStatus::TooLarge;
        table.Offsets[std::size_t(i)] = std::uint32_t(at);
        if (i == Index) {
            if (TPcxStatus st = PcxWriteImage(Out, Bitmap, Params, Progress); st != TPcxStatus::Ok)
                return st;
            continue;
        }
        std::int64_t left = Old.PageSize(old, SourceLength);
        Source->SetPosition(SourceStart + Old.Offsets[std::size_t(old)]);
        ++old;
        chunk.resize(std::size_t(std::min<std::int64_t>(left, std::int64_t(1) << 20)));
        while (left > 0) {
            const std::int64_t n = std::min<std::int64_t>(left, std::int64_t(chunk.size()));
            if (!Source->ReadBuffer(chunk.data(), n))
                return TPcxStatus::Truncated;
            if (!Out.WriteBuffer(chunk.data(), n))
                return TPcxStatus::WriteFailed;
            left -= n;
        }
    }
    const std::int64_t end = Out.Position();
    head.clear();
    table.serialize(head);
    Out.SetPosition(base);
    const bool ok = Out.WriteBuffer(head.data(), std::int64_t(head.size()));
    Out.SetPosition(end);
    return ok ? TPcxStatus::Ok : TPcxStatus::WriteFailed;
}

TPcxStatus InsertDcx(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
{
    TDcxTable old;
    std::int64_t start = Stream.Position();
    std::int64_t length = std::max<std::int64_t>(0, Stream.Size() - start);
    if (length > 0) {
        if (TPcxStatus st = ReadTable(Stream, old, start, length); st != TPcxStatus::Ok)
            return st;
        if (old.Pages() >= TDcxTable::MaxPages)
            return TPcxStatus::TooLarge;
    }
    const int index = std::clamp(Params.ImageIndex(), 0, old.Pages());
    TMemoryStream file;
    if (TPcxStatus st = BuildDcx(file, old, &Stream, start, length, index, Bitmap, Params, Progress);
        st != TPcxStatus::Ok)
        return st;
    Stream.SetPosition(start);
    if (!Stream.WriteBuffer(file.Memory(), file.Size()))
        return TPcxStatus::WriteFailed;
    // The new file may be shorter than the old (whose table may have had
    // room for 1024 pages): the rest goes.
    const std::int64_t end = start + file.Size();
    if (Stream.Size() > end && !Stream.SetSize(end))
        return TPcxStatus::WriteFailed;
    Stream.SetPosition(end);
    return TPcxStatus::Ok;
}

} // namespace

void WriteDcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
{
    PcxAbortIfFailed(Progress, BuildDcx(Stream, TDcxTable{}, nullptr, 0, 0, 0, Bitmap, Params, Progress));
}

void InsertDcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
{
    PcxAbortIfFailed(Progress, InsertDcx(Stream, Bitmap, Params, Progress));
}

// --- the codec's hooks ----------------------------------------------------------------

namespace {

void ReadDcxHook(TIEReadCall& c)
{
    ReadDcxStream(c.Stream, c.Bitmap, c.Params, c.Progress, c.Mask, c.ParamsOnly);
}

void WriteDcxHook(TIEWriteCall& c)
{
    WriteDcxStream(c.Stream, c.Bitmap, c.Params, c.Progress);
}

void InsertDcxHook(TIEWriteCall& c)
{
    InsertDcxStream(c.Stream, c.Bitmap, c.Params, c.Progress);
}

} // namespace

// The dispatch hands the writer any pixel format (no 24-bit copy): the PCX
// writer makes the copy it needs itself.
const TIECodec DcxCodec = {
    .FileType = ioDCX,
    .Name = "DCX",
    .Read = &ReadDcxHook,
    .Write = &WriteDcxHook,
    .CountFrames = &CountDcxPages,
    .Insert = &InsertDcxHook,
    .maskToAlpha = true,
};
