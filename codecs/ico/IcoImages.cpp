// The multi-image icon writer: see IcoImages.h. The directory is reserved
// first and written last, when every image's offset and length are known;
// the offsets count from the directory header's first byte, as the format
// has them.

#include "codecs/ico/IcoImages.h"

#include <cmath>
#include <exception>
#include <vector>

#include "codecs/ico/IcoWriter.h"
#include "io/IEFileSave.h"

namespace {

// The whole list is checked before anything is written, so a bad item leaves the stream untouched.
// A later error or a cancel can leave part of an icon behind, with its directory still zeros.
TIcoStatus WriteImages(TStream& Stream, std::span<const TIcoImage> Images, TProgressRec& Progress)
{
    const std::size_t n = Images.size();
    if (n == 0 || n > std::size_t(TIcoHeader::MaxEntries))
        return TIcoStatus::BadData;
    for (const TIcoImage& image : Images)
        if (!image.Bitmap || !image.Params || image.Bitmap->IsEmpty())
            return TIcoStatus::BadData;

    TIcoSink sink(Stream);
    const std::int64_t dirStart = sink.Position();
    IcoBeginDirectory(sink, int(n));
    Progress.per1 = 100.0 / double(n);
    std::vector<TIcoEntry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        TIEBitmap& b = *Images[i].Bitmap;
        TIOParams& p = *Images[i].Params;
        // The fix-up comes before the plan because the plan's depth is read back from the record
        // it changes.
        IcoFixDepth(b, p, true);
        p.FreeColorMap();
        if (!IEProgressUnits(Progress, i))
            return TIcoStatus::Cancelled;

        TIcoBitmapPlan plan;
        plan.Bits = IcoDepthOfRecord(p.BitsPerSample, p.SamplesPerPixel);
        // One transparent pixel is enough to give up a palette entry. At 1 bit no entry is
        // reserved, since black is already entry 0 there.
        plan.ReserveTransparentIndex = (plan.Bits == 4 || plan.Bits == 8) && IcoHasTransparency(b);
        plan.DpiX = p.DpiX();
        plan.DpiY = p.DpiY();
        // With two images the directory takes 6 + 2 x 16 = 38 bytes, so the first image's offset
        // is 38. Its length is how far the sink moved while the image was written.
        const std::int64_t offset = sink.Position() - dirStart;
        std::vector<TRGB> palette;
        if (TIcoStatus st = IcoWriteBitmapImage(sink, b, plan, palette); st != TIcoStatus::Ok)
            return st;
        if (plan.Bits == 4 || plan.Bits == 8)
            p.InitColorMap(int(palette.size()), palette.data());
        entries.push_back(
            IcoDirectoryEntry(b.Width(), b.Height(), plan.Bits, offset, sink.Position() - dirStart - offset));
    }
    return IcoFinishDirectory(sink, dirStart, entries);
}

} // namespace

void WriteIcoImagesStream(TStream& Stream, std::span<const TIcoImage> Images, TProgressRec& Progress)
{
    TIcoStatus st = TIcoStatus::Ok;
    try {
        st = WriteImages(Stream, Images, Progress);
    } catch (const std::exception&) {
        // The conversions and the quantiser may raise; the save fails.
        st = TIcoStatus::OutOfMemory;
    }
    // Callers see only the abort flag: a cancel, bad data and a refused write all end the same
    // way.
    if (st != TIcoStatus::Ok)
        IEProgressAbort(Progress);
}

bool WriteIcoImages(const std::string& FileName, std::span<const TIcoImage> Images)
{
    TIEFileSave out(FileName);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    WriteIcoImagesStream(out.Stream(), Images, progress);
    // Commit is reached only when the flag is clear and bytes were written, so a partial icon does
    // not replace the file.
    return !aborting && out.Size() > 0 && out.Commit();
}
