// The alpha operations, the crop and the window's 8-bit command on a
// photograph (6000 x 4000 from run_alpha_crop_bench.sh), each beside the
// plain memory copy it is measured against in the same run:
//
// - Memcpy/image: the photograph's pixel bytes copied between two buffers
//   that are already mapped; the yardstick of the alpha operations.
// - Memcpy/cropped_*: the centre quarter's rows copied, into a mapped
//   buffer and into a freshly mapped one (a crop makes a new image, whose
//   pages the system must first hand out and zero).
// - SetTransparentColors of the bottom-left pixel's colour, which makes the
//   alpha channel; RemoveAlphaChannel(true) onto white of the photograph
//   with a transparent border and a half-transparent band (noisy:0, alpha
//   in runs as in real pictures) and with another alpha at almost every
//   pixel (noisy:1, the worst case).
// - CropSel to the centre quarter through a rectangular 1-bit selection,
//   in memory and in the bitmap location the window's view uses.
// - The 8-bit command's work: the undo snapshot (in a temporary file, as
//   the window keeps them), the reduction to 256 colours and the copy into
//   the image list's entry, on a buffer in the bitmap location.
//
// The untimed part of each iteration puts the photograph back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/BenchPhoto.h"
#include "imagelist/IEImageListEx.h"
#include "imaging/IEMemoryBlock.h"
#include "imaging/TIEBitmap.h"
#include "imaging/TIEMask.h"
#include "imaging/TImageProc.h"
#include "platform/IEColors.h"

namespace {

using bench::Photo;

// A view as the processing object sees it: a buffer and a selection.
class TBenchView : public TIEProcView {
public:
    TIEBitmap bmp;
    TIEMask mask;
    TIEBitmap* ProcBitmap() override { return &bmp; }
    void ProcUpdate() override {}
    void ProcImageChanged() override {}
    TIEMask* ProcSelectionMask() override { return &mask; }
    TColor ProcBackground() override { return clWhite; }
};

struct TQuarter {
    int x, y, w, h;
};

TQuarter CentreQuarter(const TIEBitmap& b)
{
    const int w = b.Width() / 2, h = b.Height() / 2;
    return {w / 2, h / 2, w, h};
}

std::int64_t ImageBytes(const TIEBitmap& b) { return b.RowLen() * b.Height(); }

void BM_MemcpyImage(benchmark::State& state)
{
    const TIEBitmap& photo = Photo();
    const std::size_t bytes = std::size_t(ImageBytes(photo));
    std::vector<std::uint8_t> src(bytes, 1), dst(bytes, 0);
    std::memcpy(src.data(), photo.Scanline(photo.Height() - 1), bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes));
}

// The quarter's rows, one memcpy each, into a mapped buffer or a fresh one.
void BM_MemcpyCropped(benchmark::State& state)
{
    const bool fresh = state.range(0) != 0;
    const TIEBitmap& photo = Photo();
    const TQuarter q = CentreQuarter(photo);
    const std::size_t row = std::size_t(q.w) * 3, rowLen = (row + 3) / 4 * 4;
    const std::int64_t total = std::int64_t(rowLen) * q.h;
    void* kept = IEAllocateBlock(total, iemaAuto);
    std::memset(IEAlignBlock(kept), 0, std::size_t(total));
    for (auto _ : state) {
        void* block = fresh ? IEAllocateBlock(total, iemaAuto) : kept;
        std::uint8_t* dst = IEAlignBlock(block);
        for (int y = 0; y < q.h; ++y)
            std::memcpy(dst + std::int64_t(y) * std::int64_t(rowLen), photo.Scanline(q.y + y) + q.x * 3, row);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
        if (fresh)
            IEFreeBlock(block, iemaAuto);
    }
    IEFreeBlock(kept, iemaAuto);
    state.SetBytesProcessed(state.iterations() * std::int64_t(row) * q.h);
}

void BM_SetTransparentColors(benchmark::State& state)
{
    TIEBitmap& photo = Photo();
    TIEBitmap work;
    TImageProc proc(&work);
    const TRGB corner = photo.Pixels_ie24RGB(0, photo.Height() - 1);
    for (auto _ : state) {
        state.PauseTiming();
        work.Assign(photo);
        state.ResumeTiming();
        proc.SetTransparentColors(corner, corner, 0);
        benchmark::DoNotOptimize(work.AlphaChannelOpt());
    }
    state.SetBytesProcessed(state.iterations() * ImageBytes(photo));
}

// The photograph with a transparent border an eighth of its size wide and a
// half-transparent band inside it.
TIEBitmap& TransparentPhoto()
{
    static const std::unique_ptr<TIEBitmap> photo = [] {
        auto b = std::make_unique<TIEBitmap>();
        b->Assign(Photo());
        TIEBitmap* alpha = b->AlphaChannel();
        const int w = b->Width(), h = b->Height(), bx = w / 8, by = h / 8;
        for (int y = 0; y < h; ++y) {
            std::uint8_t* a = alpha->Scanline(y);
            for (int x = 0; x < w; ++x) {
                const bool outside = x < bx || x >= w - bx || y < by || y >= h - by;
                const bool band = x < 2 * bx || x >= w - 2 * bx || y < 2 * by || y >= h - 2 * by;
                a[x] = outside ? 0 : band ? 128 : 255;
            }
        }
        return b;
    }();
    return *photo;
}

// The photograph with a different alpha at almost every pixel: the worst
// case of the merge, which goes fastest over runs of one value.
TIEBitmap& NoisyAlphaPhoto()
{
    static const std::unique_ptr<TIEBitmap> photo = [] {
        auto b = std::make_unique<TIEBitmap>();
        b->Assign(Photo());
        TIEBitmap* alpha = b->AlphaChannel();
        for (int y = 0; y < b->Height(); ++y) {
            std::uint8_t* a = alpha->Scanline(y);
            for (int x = 0; x < b->Width(); ++x)
                a[x] = std::uint8_t(x * 7 + y * 13);
        }
        return b;
    }();
    return *photo;
}

void BM_RemoveAlphaChannelMerge(benchmark::State& state)
{
    TIEBitmap& photo = state.range(0) ? NoisyAlphaPhoto() : TransparentPhoto();
    TIEBitmap work;
    TImageProc proc(&work);
    for (auto _ : state) {
        state.PauseTiming();
        work.Assign(photo);
        state.ResumeTiming();
        proc.RemoveAlphaChannel(true, clWhite);
        benchmark::DoNotOptimize(work.Scanline(0));
    }
    state.SetBytesProcessed(state.iterations() * ImageBytes(photo));
}

void BM_CropSel(benchmark::State& state)
{
    const auto location = TIELocation(state.range(0));
    TIEBitmap& photo = Photo();
    const TQuarter q = CentreQuarter(photo);
    TBenchView view;
    view.bmp.SetLocation(location);
    TImageProc proc(&view);
    proc.SetAutoUndo(false);
    for (auto _ : state) {
        state.PauseTiming();
        view.bmp.Assign(photo);
        view.mask.AllocateBits(photo.Width(), photo.Height(), 1);
        view.mask.SetRect(q.x, q.y, q.x + q.w - 1, q.y + q.h - 1, 255);
        state.ResumeTiming();
        proc.CropSel(false, clNone);
        benchmark::DoNotOptimize(view.bmp.Scanline(0));
    }
    if (view.bmp.Width() != q.w || view.bmp.Height() != q.h)
        state.SkipWithError("the crop did not give the centre quarter");
    state.SetBytesProcessed(state.iterations() * std::int64_t(q.w) * 3 * q.h);
}

// Reduction alone, for the share of the command's other steps.
void BM_ConvertTo256(benchmark::State& state)
{
    TIEBitmap& photo = Photo();
    TIEBitmap work;
    work.SetLocation(ieTBitmap);
    TImageProc proc(&work);
    for (auto _ : state) {
        state.PauseTiming();
        work.Assign(photo);
        state.ResumeTiming();
        proc.ConvertTo(256, ieOrdered);
        benchmark::DoNotOptimize(work.Scanline(0));
    }
}

void BM_EightBitCommand(benchmark::State& state)
{
    TIEBitmap& photo = Photo();
    TIEBitmap work;
    work.SetLocation(ieTBitmap);
    TImageProc proc(&work);
    proc.SetUndoLimit(99);
    TIEImageListEx list;
    list.AppendImageRef(std::make_unique<TIEBitmap>(photo), "photo.ppm");
    for (auto _ : state) {
        state.PauseTiming();
        work.Assign(photo);
        proc.ClearAllUndo();
        state.ResumeTiming();
        proc.SaveUndo("Converting To 8-Bit 0", ieuImage, false, 0, nullptr);
        if (work.HasAlphaChannel(false))
            proc.RemoveAlphaChannel(true, clWhite);
        proc.ConvertTo(256, ieOrdered);
        list.Replace(work, 0);
        benchmark::DoNotOptimize(list.Image(0)->Scanline(0));
    }
}

BENCHMARK(BM_MemcpyImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyCropped)->ArgName("fresh")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetTransparentColors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemoveAlphaChannelMerge)->ArgName("noisy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CropSel)->ArgName("location")->Arg(ieMemory)->Arg(ieTBitmap)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertTo256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EightBitCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
