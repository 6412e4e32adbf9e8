// What a safe save costs over a plain one: the bytes of a BMP file written
// through the save helper (every way it has) beside a plain write of the
// same bytes over the old file (open with O_TRUNC, write, close), which is
// what a save that may destroy the file on failure costs. Replacing a file
// also waits for its bytes to reach the disk before the rename, so the
// plain write is timed with that wait too. A save to a new name is set
// beside a plain write to a new name.
//
// The file is the one named by DAPPLEMERE_BENCH_BMP (a real photograph; the
// image save loads it once), or else one this program writes at the size
// DAPPLEMERE_BENCH_SAVE_SIZE gives ("6000x4000"; default 320x240, small
// enough for the smoke run). Outputs go to the temporary folder (TMPDIR),
// which should be on the disk the figures are meant for.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/IEErrors.h"
#include "base/TStream.h"
#include "imaging/TIEBitmap.h"
#include "io/IEFileSave.h"
#include "io/TImageIO.h"

namespace {

namespace fs = std::filesystem;

class TSaveFiles {
public:
    static TSaveFiles& Get()
    {
        static TSaveFiles files;
        return files;
    }
    ~TSaveFiles()
    {
        std::error_code ec;
        if (!fDir.empty())
            fs::remove_all(fDir, ec);
    }

    std::string Output(const char* name) const { return (fDir / name).string(); }
    const std::vector<std::uint8_t>& Bytes() const { return fBytes; }
    TImageIO& Image() { return fIO; }
    const std::string& Error() const { return fError; }

private:
    TSaveFiles()
    {
        std::string tmpl = (fs::temp_directory_path() / "file_save_bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            fError = "cannot make a temporary folder";
            return;
        }
        fDir = tmpl;
        if (const char* given = std::getenv("DAPPLEMERE_BENCH_BMP"); given && *given) {
            if (!fIO.LoadFromFile(given, true)) {
                fError = std::string("cannot load ") + given;
                return;
            }
        } else if (!MakeImage()) {
            return;
        }
        TMemoryStream ms;
        if (!fIO.SaveToStreamBMP(ms) || ms.Size() <= 0) {
            fError = "cannot encode the image";
            return;
        }
        fBytes.assign(ms.Memory(), ms.Memory() + ms.Size());
    }

    bool MakeImage()
    {
        int w = 320, h = 240;
        if (const char* size = std::getenv("DAPPLEMERE_BENCH_SAVE_SIZE"); size && *size) {
            if (std::sscanf(size, "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) {
                fError = std::string("DAPPLEMERE_BENCH_SAVE_SIZE is not WIDTHxHEIGHT: ") + size;
                return false;
            }
        }
        TIEBitmap& b = *fIO.IEBitmap();
        if (!b.Allocate(w, h, ie24RGB)) {
            fError = "cannot allocate the image";
            return false;
        }
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = b.Scanline(y);
            for (int x = 0; x < w; ++x) {
                row[3 * x] = std::uint8_t(x * 255 / w);
                row[3 * x + 1] = std::uint8_t(y * 255 / h);
                row[3 * x + 2] = std::uint8_t((x ^ y) & 0xFF);
            }
        }
        fIO.Params().BitsPerSample = 8;
        fIO.Params().SamplesPerPixel = 3;
        return true;
    }

    fs::path fDir;
    TImageIO fIO;
    std::vector<std::uint8_t> fBytes;
    std::string fError;
};

bool Ready(benchmark::State& state)
{
    const TSaveFiles& f = TSaveFiles::Get();
    if (!f.Error().empty()) {
        state.SkipWithError(f.Error().c_str());
        return false;
    }
    return true;
}

void Finish(benchmark::State& state)
{
    state.SetBytesProcessed(state.iterations() * std::int64_t(TSaveFiles::Get().Bytes().size()));
}

// An old file of the same size at name, so that every save replaces one.
bool PutOld(const std::string& name)
{
    const std::vector<std::uint8_t>& b = TSaveFiles::Get().Bytes();
    TFileStream s(name, fmCreate);
    return s.WriteBuffer(b.data(), std::int64_t(b.size()));
}

// Over an old file, or (New) to a name that is free each time.
void PlainWrite(benchmark::State& state, bool Sync, bool New)
{
    if (!Ready(state))
        return;
    const std::string out = TSaveFiles::Get().Output("plain.bmp");
    const std::vector<std::uint8_t>& b = TSaveFiles::Get().Bytes();
    if (!PutOld(out)) {
        state.SkipWithError("cannot write the old file");
        return;
    }
    for (auto _ : state) {
        if (New) {
            state.PauseTiming();
            ::unlink(out.c_str());
            state.ResumeTiming();
        }
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::size_t put = 0;
        while (fd >= 0 && put < b.size()) {
            const ssize_t r = ::write(fd, b.data() + put, b.size() - put);
            if (r <= 0)
                break;
            put += std::size_t(r);
        }
        const bool synced = fd >= 0 && (!Sync || ::fdatasync(fd) == 0);
        if (fd >= 0)
            ::close(fd);
        if (put != b.size() || !synced) {
            state.SkipWithError("the plain write failed");
            return;
        }
    }
    Finish(state);
}

void BM_PlainWrite(benchmark::State& state) { PlainWrite(state, false, false); }
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWriteSynced(benchmark::State& state) { PlainWrite(state, true, false); }
BENCHMARK(BM_PlainWriteSynced)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWriteNew(benchmark::State& state) { PlainWrite(state, false, true); }
BENCHMARK(BM_PlainWriteNew)->Unit(benchmark::kMillisecond)->UseRealTime();

bool SaveBytes(const std::string& name)
{
    const std::vector<std::uint8_t>& b = TSaveFiles::Get().Bytes();
    try {
        TIEFileSave out(name);
        return out.Stream().WriteBuffer(b.data(), std::int64_t(b.size())) && out.Commit();
    } catch (const EInOutError&) {
        return false;
    }
}

// An own file with one link: an unnamed file, its data synced, renamed over.
void BM_SaveReplace(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const std::string out = TSaveFiles::Get().Output("replace.bmp");
    if (!PutOld(out)) {
        state.SkipWithError("cannot write the old file");
        return;
    }
    for (auto _ : state)
        if (!SaveBytes(out)) {
            state.SkipWithError("the save failed");
            return;
        }
    Finish(state);
}
BENCHMARK(BM_SaveReplace)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new name: the unnamed file is linked under it, without a sync.
void BM_SaveNew(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const std::string out = TSaveFiles::Get().Output("new.bmp");
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(out.c_str());
        state.ResumeTiming();
        if (!SaveBytes(out)) {
            state.SkipWithError("the save failed");
            return;
        }
    }
    Finish(state);
}
BENCHMARK(BM_SaveNew)->Unit(benchmark::kMillisecond)->UseRealTime();

// A file with a second hard link: encoded into memory, the old bytes kept,
// the new ones written over them.
void BM_SaveInPlace(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const std::string out = TSaveFiles::Get().Output("linked.bmp");
    const std::string second = TSaveFiles::Get().Output("linked2.bmp");
    ::unlink(second.c_str());
    if (!PutOld(out) || ::link(out.c_str(), second.c_str()) != 0) {
        state.SkipWithError("cannot make the linked file");
        return;
    }
    for (auto _ : state)
        if (!SaveBytes(out)) {
            state.SkipWithError("the save failed");
            return;
        }
    Finish(state);
}
BENCHMARK(BM_SaveInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole image save over an existing file: encoding, writing, replacing.
void BM_ImageSave(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const std::string out = TSaveFiles::Get().Output("image.bmp");
    if (!PutOld(out)) {
        state.SkipWithError("cannot write the old file");
        return;
    }
    TImageIO& io = TSaveFiles::Get().Image();
    for (auto _ : state)
        if (!io.SaveToFileBMP(out)) {
            state.SkipWithError("the save failed");
            return;
        }
    Finish(state);
}
BENCHMARK(BM_ImageSave)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
