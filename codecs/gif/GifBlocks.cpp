// The blocks of a GIF file, the walk over them and the decoding of a frame's
// indices.
//
// The walk tolerates what writers in the wild leave: stray bytes between
// blocks (skipped, as are unknown extensions), a missing trailer (the end of
// the data ends the blocks), graphic control blocks shorter than 4 bytes
// (the missing fields read 0), several graphic control extensions before one
// frame (the last one holds), and data sub-blocks cut short by the end of the
// file (the frame keeps the bytes there are). A frame counts once its
// descriptor, its local table and its minimum code size byte are there.

#include "codecs/gif/GifBlocks.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "base/CheckedMath.h"
#include "base/IEByteReader.h"
#include "codecs/gif/GifLzw.h"

// Turns the bytes of a GIF stream into screen, table, control and descriptor structs and back,
// finds its frames and decodes their indices. TGifSource gives buffered access to a byte range;
// TGifScanner walks it, so ReadHeader or ResumeAt has to place the source before Next is called.
// Next records where a frame's data lies and how long it is without decoding it, and GifScanFile
// runs that walk to the end for a summary. GifDecodeFrame later returns to the recorded position,
// once GifCheckFrame has accepted the entry. Outcomes travel as TGifStatus, which the function
// below turns into the abort flag.
void GifAbortIfFailed(TProgressRec& Progress, TGifStatus Status)
{
    if (Status != TGifStatus::Ok)
        IEProgressAbort(Progress);
}

// --- the blocks ------------------------------------------------------------------------

void TGifColorTable::parse(std::span<const std::uint8_t> Bytes, int Entries)
{
    // Count keeps the declared size even when Bytes is shorter; the entries that are not there
    // become black.
    Count = std::clamp(Entries, 0, 256);
    // Runs over all 256 entries, not just Count, so colours of an earlier parse cannot survive in
    // the tail.
    for (int i = 0; i < 256; ++i) {
        // An entry needs all three of its bytes: with 4 entries and 10 bytes, entry 3 would need
        // bytes 9 to 11 and turns black.
        if (i < Count && std::size_t(3 * i + 2) < Bytes.size())
            Colors[i] = CreateRGB(Bytes[3 * i], Bytes[3 * i + 1], Bytes[3 * i + 2]);
        else
            Colors[i] = TRGB{0, 0, 0};
    }
}

// N, not the member Count, decides how many entries are written, so a caller can pad a table to
// the size its header declares.
void TGifColorTable::serialize(std::vector<std::uint8_t>& Out, int N) const
{
    for (int i = 0; i < N; ++i) {
        const TRGB c = i < 256 ? Colors[i] : TRGB{0, 0, 0};
        Out.push_back(c.r);
        Out.push_back(c.g);
        Out.push_back(c.b);
    }
}

TGifColorTable TGifColorTable::GreyRamp(int N)
{
    TGifColorTable t;
    // At least 2 entries, which also keeps the divisor Count - 1 below from being zero.
    t.Count = std::clamp(N, 2, 256);
    for (int i = 0; i < t.Count; ++i) {
        // The first entry is 0 and the last 255; four entries give 0, 85, 170, 255.
        const auto v = std::uint8_t(i * 255 / (t.Count - 1));
        t.Colors[i] = TRGB{v, v, v};
    }
    return t;
}

TGifStatus TGifScreen::parse(std::span<const std::uint8_t> Bytes)
{
    // Compares only the bytes there are, so "GI" alone passes here and is Truncated below, while
    // "GX" is BadData. Empty input is BadData as well.
    if (Bytes.empty() || std::memcmp(Bytes.data(), "GIF", std::min<std::size_t>(Bytes.size(), 3)) != 0)
        return TGifStatus::BadData;
    if (Bytes.size() < Size)
        return TGifStatus::Truncated;
    TIEByteReader r(Bytes);
    const auto v = r.bytes(6);
    Version.assign(reinterpret_cast<const char*>(v.data()), v.size());
    Width = r.u16le();
    Height = r.u16le();
    Packed = r.u8();
    BackgroundIndex = r.u8();
    Aspect = r.u8();
    return TGifStatus::Ok;
}

void TGifScreen::serialize(std::vector<std::uint8_t>& Out) const
{
    std::string v = Version;
    // Exactly six characters, padded or cut, since every later field sits at a fixed offset behind
    // them.
    v.resize(6, ' ');
    Out.insert(Out.end(), v.begin(), v.end());
    TIEByteWriter w(Out);
    w.u16le(Width);
    w.u16le(Height);
    w.u8(Packed);
    w.u8(BackgroundIndex);
    w.u8(Aspect);
}

void TGifGraphicControl::parse(std::span<const std::uint8_t> Block)
{
    // The zeroed copy supplies the fields a short block lacks; bytes after the fourth are ignored.
    std::uint8_t b[4] = {};
    std::memcpy(b, Block.data(), std::min<std::size_t>(Block.size(), 4));
    Packed = b[0];
    // Low byte first: the bytes 0x2C 0x01 give 300.
    Delay = std::uint16_t(b[1] | b[2] << 8);
    TransparentIndex = b[3];
}

void TGifGraphicControl::serialize(std::vector<std::uint8_t>& Out) const
{
    TIEByteWriter w(Out);
    w.u8(gifExtensionIntroducer);
    w.u8(gifLabelGraphicControl);
    w.u8(4);
    w.u8(Packed);
    w.u16le(Delay);
    w.u8(TransparentIndex);
    w.u8(0);
}

TGifStatus TGifImageDescriptor::parse(std::span<const std::uint8_t> Bytes)
{
    TIEByteReader r(Bytes);
    Left = r.u16le();
    Top = r.u16le();
    Width = r.u16le();
    Height = r.u16le();
    Packed = r.u8();
    return r.ok() ? TGifStatus::Ok : TGifStatus::Truncated;
}

void TGifImageDescriptor::serialize(std::vector<std::uint8_t>& Out) const
{
    TIEByteWriter w(Out);
    w.u8(gifImageSeparator);
    w.u16le(Left);
    w.u16le(Top);
    w.u16le(Width);
    w.u16le(Height);
    w.u8(Packed);
}

// --- the source ------------------------------------------------------------------------

namespace {
constexpr std::size_t SourceBufferSize = 64 * 1024;
}

// An End before Begin makes an empty range, so remaining() does not start out negative.
TGifSource::TGifSource(TStream& Stream, std::int64_t Begin, std::int64_t End)
    : fStream(Stream), fBegin(Begin), fEnd(std::max(Begin, End)), fPos(Begin)
{
}

void TGifSource::seek(std::int64_t Pos)
{
    // Pos equal to fEnd is allowed: it is the position after the last byte. A valid seek moves
    // only fPos; it does not clear an earlier failure, and the buffer stays usable.
    if (Pos < fBegin || Pos > fEnd) {
        fOk = false;
        fPos = fEnd;
        return;
    }
    fPos = Pos;
}

void TGifSource::skip(std::int64_t Count)
{
    // Compared with what is left instead of adding to fPos first, so a huge Count cannot overflow.
    if (Count < 0 || Count > remaining()) {
        fOk = false;
        fPos = fEnd;
        return;
    }
    fPos += Count;
}

// Makes the byte at fPos available in the buffer. next and read call it only after checking fPos
// against fEnd.
bool TGifSource::fill()
{
    if (fPos >= fBufferStart && fPos < fBufferStart + fBufferLen)
        return true;
    if (fBuffer.empty())
        fBuffer.resize(SourceBufferSize);
    const std::int64_t want = std::min<std::int64_t>(std::int64_t(fBuffer.size()), fEnd - fPos);
    // The window is marked empty before the stream is touched, so a failed seek or read cannot
    // leave old bytes passing for the new position.
    fBufferStart = fPos;
    fBufferLen = 0;
    // Seeks on every refill, because others may have moved the shared stream since the last one.
    if (want <= 0 || fStream.Seek(fPos, soBeginning) != fPos)
        return false;
    const std::int64_t got = std::max<std::int64_t>(0, fStream.Read(fBuffer.data(), want));
    fBufferLen = got;
    // The real stream is shorter than it said: its end is the end.
    if (got < want)
        fEnd = fPos + got;
    return got > 0;
}

int TGifSource::next()
{
    if (!fOk || fPos >= fEnd)
        return -1;
    // A stream that yields nothing here is treated as ending here; fOk stays true, so the caller
    // sees a plain end of data.
    if (!fill()) {
        fEnd = fPos;
        return -1;
    }
    return fBuffer[std::size_t(fPos++ - fBufferStart)];
}

bool TGifSource::read(std::uint8_t* Out, std::size_t Count)
{
    std::size_t done = 0;
    // Each turn copies what the buffer still holds, so a request may span several refills.
    while (fOk && done < Count) {
        if (fPos >= fEnd || !fill())
            break;
        const std::int64_t at = fPos - fBufferStart;
        const std::size_t n = std::min<std::size_t>(Count - done, std::size_t(fBufferLen - at));
        std::memcpy(Out + done, fBuffer.data() + at, n);
        done += n;
        fPos += std::int64_t(n);
    }
    if (done < Count) {
        // The missing part is zeroed, so callers never see uninitialised bytes, and the source is
        // left failed at its end.
        std::memset(Out + done, 0, Count - done);
        fOk = false;
        fPos = fEnd;
        return false;
    }
    return true;
}

// --- the walk over the blocks -------------------------------------------------------------

TGifStatus TGifScanner::ReadHeader(TGifScreen& Screen, TGifColorTable& Global)
{
    fSource.seek(fSource.begin());
    std::uint8_t head[TGifScreen::Size];
    // Asks for no more than there is, so a short file does not fail the source and Screen.parse
    // can tell BadData from Truncated.
    const std::size_t have = std::size_t(std::min<std::int64_t>(fSource.remaining(), TGifScreen::Size));
    fSource.read(head, have);
    if (const TGifStatus st = Screen.parse(std::span(head, have)); st != TGifStatus::Ok)
        return st;
    Global = TGifColorTable();
    if (const int n = Screen.GlobalTableEntries()) {
        // 768 bytes hold the largest table: size bits 7 give 2 << 7 = 256 entries of 3 bytes.
        std::uint8_t table[768];
        if (!fSource.read(table, std::size_t(3 * n)))
            return TGifStatus::Truncated;
        Global.parse(std::span(table, std::size_t(3 * n)), n);
    }
    fNumber = 0;
    fEnded = false;
    fHasControl = false;
    fControlPos = -1;
    StopPos = fSource.pos();
    return TGifStatus::Ok;
}

void TGifScanner::ResumeAt(std::int64_t Pos, int Number)
{
    fSource.seek(Pos);
    fNumber = Number;
    // A position outside the source, or a source that had already failed, ends the walk at once:
    // Next then answers false.
    fEnded = !fSource.ok();
    fHasControl = false;
    fControlPos = -1;
}

bool TGifScanner::SkipSubBlocks()
{
    for (;;) {
        const int len = fSource.next();
        if (len < 0)
            return false;
        if (len == 0)
            return true;
        // Goes to the end without failing the source; the false answer alone reports the cut.
        if (len > fSource.remaining()) {
            fSource.skip(fSource.remaining());
            return false;
        }
        fSource.skip(len);
    }
}

// Start is the position of the introducer, which Next has already consumed. True means the
// extension was read through its terminator.
bool TGifScanner::ReadExtension(std::int64_t Start)
{
    const int label = fSource.next();
    if (label < 0)
        return false;
    std::uint8_t block[255];
    // Reads one sub-block into block. Len 0 is the terminator and counts as success; a missing
    // length or missing bytes answer false.
    auto readBlock = [&](int& Len) {
        Len = fSource.next();
        return Len >= 0 && (Len == 0 || fSource.read(block, std::size_t(Len)));
    };
    int len = 0;
    switch (label) {
    case gifLabelGraphicControl:
        if (!readBlock(len))
            return false;
        // Starting from a fresh control makes the last extension win, while fControlPos keeps the
        // position of the first, so the range from there to the frame covers them all.
        fControl = TGifGraphicControl();
        if (len > 0) {
            fControl.parse(std::span(block, std::size_t(len)));
            fHasControl = true;
            if (fControlPos < 0)
                fControlPos = Start;
        }
        // With len 0 the terminator is already consumed; skipping again would take the following
        // block for sub-blocks.
        return len == 0 || SkipSubBlocks();
    case gifLabelComment: {
        if (!CollectText)
            return SkipSubBlocks();
        // A sub-block of 255 bytes goes on in the next one (a long comment
        // split by its writer); a shorter one ends a line.
        std::string line;
        for (;;) {
            if (!readBlock(len))
                return false;
            if (len == 0)
                break;
            line.append(reinterpret_cast<const char*>(block), std::size_t(len));
            if (len < 255) {
                Comments.push_back(std::move(line));
                line.clear();
            }
        }
        // Text left over means the last sub-block had exactly 255 bytes and nothing shorter
        // followed to close the line.
        if (!line.empty())
            Comments.push_back(std::move(line));
        return true;
    }
    case gifLabelApplication: {
        if (!readBlock(len))
            return false;
        if (len == 0)
            return true;
        // Both identifiers carry the loop count in the same layout and are treated alike.
        const bool loop = len == 11 && (std::memcmp(block, "NETSCAPE2.0", 11) == 0 ||
                                        std::memcmp(block, "ANIMEXTS1.0", 11) == 0);
        if (!loop)
            return SkipSubBlocks();
        for (;;) {
            if (!readBlock(len))
                return false;
            if (len == 0)
                break;
            // Sub-block 1 holds the count, low byte first: 01 05 00 gives 5. Sub-blocks with
            // another first byte are passed over, and a later count replaces an earlier one.
            if (len >= 3 && block[0] == 1 && CollectText)
                LoopCount = block[1] | block[2] << 8;
        }
        // Recorded only once the terminator has been read, so the range covers the whole extension
        // from its introducer.
        if (CollectText)
            LoopBlocks.emplace_back(Start, fSource.pos());
        return true;
    }
    default:
        return SkipSubBlocks();
    }
}

bool TGifScanner::Next(TGifFrameEntry& Frame)
{
    if (fEnded)
        return false;
    // Ends the walk for good and returns false for the caller to pass on. At is the start of the
    // block that ended it, so StopPos does not fall inside a broken block.
    auto stop = [&](std::int64_t At, bool Cut) {
        fEnded = true;
        StopPos = At;
        Truncated = Truncated || Cut;
        return false;
    };
    for (;;) {
        const std::int64_t start = fSource.pos();
        const int b = fSource.next();
        // Running out of data between blocks is a normal end, so Truncated is not set.
        if (b < 0)
            return stop(start, false);
        if (b == gifTrailer) {
            TrailerPos = start;
            return stop(start, false);
        }
        if (b == gifExtensionIntroducer) {
            if (!ReadExtension(start))
                return stop(start, true);
            continue;
        }
        if (b != gifImageSeparator)
            continue; // padding or junk between blocks

        TGifFrameEntry f;
        std::uint8_t d[TGifImageDescriptor::Size];
        if (!fSource.read(d, sizeof d) || f.Descriptor.parse(d) != TGifStatus::Ok)
            return stop(start, true);
        if (const int n = f.Descriptor.LocalTableEntries()) {
            std::uint8_t table[768];
            if (!fSource.read(table, std::size_t(3 * n)))
                return stop(start, true);
            f.Local.parse(std::span(table, std::size_t(3 * n)), n);
        }
        // Points at the code size byte, not at the first sub-block; GifDecodeFrame adds 1 for that
        // reason.
        f.DataPos = fSource.pos();
        const int codeSize = fSource.next();
        if (codeSize < 0)
            return stop(start, true);
        f.MinCodeSize = std::uint8_t(codeSize);
        for (;;) {
            const int len = fSource.next();
            if (len < 0)
                break;
            if (len == 0) {
                f.DataComplete = true;
                break;
            }
            // A sub-block that claims 200 bytes with 50 left adds 50 to DataBytes and ends the
            // loop with DataComplete still false.
            const std::int64_t n = std::min<std::int64_t>(len, fSource.remaining());
            f.DataBytes += n;
            fSource.skip(n);
            if (n < len)
                break;
        }
        f.EndPos = fSource.pos();
        f.Number = fNumber++;
        f.HasControl = fHasControl;
        f.Control = fHasControl ? fControl : TGifGraphicControl();
        f.ControlPos = fControlPos;
        f.DescriptorPos = start;
        // A control applies to one frame only; without this reset the next frame would inherit its
        // delay and transparency.
        fHasControl = false;
        fControlPos = -1;
        StopPos = f.EndPos;
        // The cut frame is still delivered; it is the following call that answers false.
        if (!f.DataComplete) {
            fEnded = true;
            Truncated = true;
        }
        Frame = std::move(f);
        return true;
    }
}

TGifStatus GifScanFile(TStream& Stream, std::int64_t Limit, TGifFileSummary& Summary, int KeepIndex,
                       TGifFrameEntry* Keep)
{
    const std::int64_t begin = Stream.Position();
    const std::int64_t size = Stream.Size();
    // A Limit of zero or less means up to the end of the stream, and a larger one is cut to it.
    const std::int64_t end = Limit > 0 ? std::min(size, begin + Limit) : size;
    TGifSource source(Stream, begin, end);
    TGifScanner scan(source);
    scan.CollectText = true;
    Summary = TGifFileSummary();
    const TGifStatus st = scan.ReadHeader(Summary.Screen, Summary.Global);
    if (st == TGifStatus::Ok) {
        TGifFrameEntry f;
        // Frames without pixels still count and keep their number, so KeepIndex matches the
        // numbering of the walk. Keep is left untouched when no frame has that number.
        while (scan.Next(f)) {
            ++Summary.FrameCount;
            const TGifImageDescriptor& d = f.Descriptor;
            // A frame without pixels draws nothing and takes no room.
            if (d.Width && d.Height) {
                Summary.MaxFrameWidth = std::max<int>(Summary.MaxFrameWidth, d.Width);
                Summary.MaxFrameHeight = std::max<int>(Summary.MaxFrameHeight, d.Height);
                Summary.MaxRight = std::max<std::int64_t>(Summary.MaxRight, std::int64_t(d.Left) + d.Width);
                Summary.MaxBottom = std::max<std::int64_t>(Summary.MaxBottom, std::int64_t(d.Top) + d.Height);
            }
            if (Keep && f.Number == KeepIndex)
                *Keep = f;
        }
        Summary.Comments = std::move(scan.Comments);
        Summary.LoopCount = scan.LoopCount;
        Summary.LoopBlocks = std::move(scan.LoopBlocks);
        Summary.TrailerPos = scan.TrailerPos;
        Summary.Truncated = scan.Truncated;
    }
    // The caller gets the stream back where it was, whether or not the header could be read.
    Stream.SetPosition(begin);
    return st;
}

// --- one frame's indices -----------------------------------------------------------------

const std::uint8_t* TGifIndices::StoredRow(int r) const
{
    // r counts rows in stored order; RowOf[r] gives the image row it belongs to. The prefix in
    // front is the decoder's own room.
    return Data.data() + TGifLzwDecoder::OutputPrefix + std::size_t(r) * std::size_t(Width);
}

void GifRowOrder(int Height, bool Interlaced, std::vector<int>& RowOf)
{
    RowOf.resize(std::size_t(std::max(0, Height)));
    if (!Interlaced) {
        for (int r = 0; r < Height; ++r)
            RowOf[std::size_t(r)] = r;
        return;
    }
    // The four passes visit each row once; a height of 10 gives 0 8, 4, 2 6, 1 3 5 7 9.
    static constexpr int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    std::size_t r = 0;
    for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < Height; y += step[pass])
            RowOf[r++] = y;
}

TGifStatus GifCheckFrame(const TGifFrameEntry& Frame, std::int64_t MaxPixels)
{
    if (Frame.MinCodeSize < 1 || Frame.MinCodeSize > TGifLzwDecoder::MaxMinCodeSize)
        return TGifStatus::BadData;
    const std::int64_t pixels = Frame.Descriptor.Pixels();
    // A width or height of zero leaves nothing to decode.
    if (pixels <= 0)
        return TGifStatus::BadData;
    // Positions in the decoder's table are 32-bit.
    if (pixels > MaxPixels ||
        pixels > std::int64_t(UINT32_MAX) - std::int64_t(TGifLzwDecoder::OutputPrefix + TGifLzwDecoder::OutputSlack))
        return TGifStatus::TooLarge;
    // Keeps a few bytes of data from demanding a huge allocation: the size claimed must be one the
    // compressed data could fill. With no data at all the frame is BadData instead.
    if (pixels > GifLzwMaxOutput(Frame.DataBytes, Frame.MinCodeSize))
        return Frame.DataBytes > 0 ? TGifStatus::TooLarge : TGifStatus::BadData;
    return TGifStatus::Ok;
}

TGifStatus GifDecodeFrame(TGifSource& Source, const TGifFrameEntry& Frame, TGifIndices& Out,
                          const std::function<bool(int StoredRow)>& Row)
{
    const int w = Frame.Descriptor.Width, h = Frame.Descriptor.Height;
    // The sizes are used without further checks from here on, which is why GifCheckFrame has to
    // come first.
    const std::size_t pixels = std::size_t(w) * std::size_t(h);
    std::vector<std::uint8_t> data;
    std::unique_ptr<TGifLzwDecoder> lzw;
    try {
        Out.Width = w;
        Out.Height = h;
        Out.Decoded = 0;
        // resize does not clear a buffer that is being reused, so only the first Decoded indices
        // belong to this frame.
        Out.Data.resize(TGifLzwDecoder::OutputPrefix + pixels + TGifLzwDecoder::OutputSlack);
        GifRowOrder(h, Frame.Descriptor.Interlaced(), Out.RowOf);
        data.resize(std::size_t(Frame.DataBytes) + TGifLzwDecoder::InputPadding);
        lzw = std::make_unique<TGifLzwDecoder>();
    } catch (const std::bad_alloc&) {
        return TGifStatus::OutOfMemory;
    }

    // All sub-blocks in one block, as the scan counted them.
    Source.seek(Frame.DataPos + 1);
    // Counts what was really copied; it stays below DataBytes if the source ends or fails sooner,
    // and the decoder is given this count.
    std::size_t got = 0;
    while (got < std::size_t(Frame.DataBytes)) {
        const int len = Source.next();
        if (len <= 0)
            break;
        // Never more than the scan counted, so the copy stays inside data even if the lengths read
        // differently now.
        const std::size_t n = std::min<std::size_t>(std::size_t(len), std::size_t(Frame.DataBytes) - got);
        if (!Source.read(data.data() + got, n))
            break;
        got += n;
    }

    lzw->Start(Frame.MinCodeSize, data.data(), got, Out.Data.data() + TGifLzwDecoder::OutputPrefix, pixels);
    int rows = 0;
    while (rows < h && !lzw->Finished()) {
        // The target grows by one row per turn, so Row can report progress or cancel between rows.
        lzw->Decode(std::size_t(rows + 1) * std::size_t(w));
        // One call may complete more than one row, so all the finished ones are reported before
        // decoding goes on.
        while (rows < h && lzw->Written() >= std::size_t(rows + 1) * std::size_t(w)) {
            // On a cancel Out.Decoded keeps the 0 set at the start, although rows have been
            // written.
            if (!Row(rows))
                return TGifStatus::Cancelled;
            ++rows;
        }
    }
    // May include part of a row for which Row was never called.
    Out.Decoded = lzw->Written();
    return Out.Decoded ? TGifStatus::Ok : TGifStatus::BadData;
}
