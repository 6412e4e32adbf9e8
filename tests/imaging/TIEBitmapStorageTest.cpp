// Where a buffer keeps its pixels: memory blocks, fragments, temporary files
// and the bitmap location, moving between them, and wrapping pixels that
// belong to the caller.
#include "imaging/TIEBitmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/IEErrors.h"
#include "tests/imaging/ScopedSettings.h"

namespace {

void Pattern(TIEBitmap& b, int seed = 3)
{
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            b.SetPixels_ie24RGB(x, y, TRGB{std::uint8_t(x * 7 + seed), std::uint8_t(y * 13), std::uint8_t(x ^ y)});
}

// Every pixel of two ie24RGB buffers, compared through the generic reader.
void ExpectSamePixels(TIEBitmap& a, TIEBitmap& b)
{
    ASSERT_EQ(a.Width(), b.Width());
    ASSERT_EQ(a.Height(), b.Height());
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
            ASSERT_EQ(a.Pixels(x, y), b.Pixels(x, y)) << "x=" << x << " y=" << y;
}

std::int64_t PixelBytes(const TIEBitmap& b) { return (std::int64_t(b.Width()) * b.BitCount() + 7) / 8; }

// The targets of this process's open descriptors.
std::vector<std::string> OpenFiles(const std::string& proc = "/proc/self/fd")
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(proc)) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec)
            out.push_back(target.string());
    }
    return out;
}

bool IsOpen(const std::string& name, const std::string& proc = "/proc/self/fd")
{
    for (const std::string& f : OpenFiles(proc))
        if (f == name + " (deleted)" || f == name)
            return true;
    return false;
}

// prefix, eight upper-case hexadecimal digits, ".tmp"
bool IsTempName(const std::string& name, const std::string& prefix)
{
    if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0)
        return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + 8; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])) && !(name[i] >= 'A' && name[i] <= 'F'))
            return false;
    return true;
}

class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/dapplemere-storage-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::string& Path() const { return path_; }
    bool Empty() const { return std::filesystem::is_empty(path_); }

private:
    std::string path_;
};

// Points the descriptor of a buffer's temporary file at /dev/null opened for
// reading, as when the file's disk or descriptor goes bad under the buffer:
// every later write fails and every read comes back short.
void BreakTemporaryFile(const TIEBitmap& b)
{
    const std::string name = b.FileBuffer().FileName() + " (deleted)";
    int target = -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() == name && !ec)
            target = std::stoi(e.path().filename().string());
    }
    ASSERT_GE(target, 0) << "no descriptor for " << name;
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ASSERT_EQ(dup2(null, target), target);
    close(null);
}

// A file size limit for the length of a test, with the signal it raises
// ignored so that an over-long write just fails: a disk that fills up.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~ScopedFileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

// An ie24RGB image of w x h in a temporary file, with a pattern in it.
std::unique_ptr<TIEBitmap> FileImage(int w, int h, TIEBitmapOrigin origin = ieboBOTTOMLEFT)
{
    auto b = std::make_unique<TIEBitmap>();
    b->SetMinFileSize(0);
    b->SetOrigin(origin);
    b->Allocate(w, h, ie24RGB, 0);
    EXPECT_EQ(b->Location(), ieFile);
    Pattern(*b);
    return b;
}

TEST(TIEBitmapStorageTest, SmallImagesLiveInMemory)
{
    TIEBitmap b(100, 100, ie24RGB);
    EXPECT_EQ(b.Location(), ieMemory);
    EXPECT_NE(b.Memory(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.Memory()) % 64, 0u);
    // The bottom row comes first in the block.
    EXPECT_EQ(b.Scanline(99), b.Memory());
}

TEST(TIEBitmapStorageTest, StorageRowOrderGoesUpThroughMemory)
{
    for (TIELocation where : {ieMemory, ieTBitmap})
        for (TIEBitmapOrigin origin : {ieboBOTTOMLEFT, ieboTOPLEFT}) {
            SCOPED_TRACE(::testing::Message() << int(where) << " " << int(origin));
            TIEBitmap b;
            b.SetLocation(where);
            b.SetOrigin(origin);
            ASSERT_TRUE(b.Allocate(3, 5, ie8g));
            std::vector<int> seen;
            for (int k = 0; k < 5; ++k) {
                seen.push_back(b.StorageRow(k));
                if (k > 0) {
                    EXPECT_GT(b.Scanline(b.StorageRow(k)), b.Scanline(b.StorageRow(k - 1)));
                }
            }
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
        }
}

TEST(TIEBitmapStorageTest, ZeroMinimumFileSizePutsImagesInAPrivateTemporaryFile)
{
    ScopedStorageSettings settings;
    TempFolder folder;
    IEGlobalSettings().DefMinFileSize = 0;
    IEGlobalSettings().TempPath = folder.Path();
    std::string name;
    {
        TIEBitmap b(50, 20, ie24RGB);
        ASSERT_EQ(b.Location(), ieFile);
        EXPECT_EQ(b.Memory(), nullptr);
        name = b.FileBuffer().FileName();
        EXPECT_TRUE(IsTempName(name, folder.Path() + "/IMG-")) << name;
        // Open while the buffer holds the image, but nameless from the start,
        // so nothing can be left behind.
        EXPECT_TRUE(IsOpen(name));
        EXPECT_TRUE(folder.Empty());
        EXPECT_GE(b.FileBuffer().Size(), b.RowLen() * 20);

        TIEBitmap second(10, 10, ie8g);
        EXPECT_NE(second.FileBuffer().FileName(), name);

        b.FreeImage(true);
        EXPECT_FALSE(IsOpen(name));
        EXPECT_EQ(b.Location(), ieFile);
    }
    EXPECT_FALSE(IsOpen(name));
}

TEST(TIEBitmapStorageTest, FileRowsAreWrittenBackWhenTheNextRowIsMapped)
{
    ScopedStorageSettings settings;
    IEGlobalSettings().DefMinFileSize = 0;
    TIEBitmap b(8, 4, ie8g, 0);
    ASSERT_EQ(b.Location(), ieFile);
    std::uint8_t* row0 = b.Scanline(0);
    std::memset(row0, 0xAB, 8);
    b.Scanline(1)[0] = 0x11;
    EXPECT_EQ(b.Scanline(0)[3], 0xAB);
    EXPECT_EQ(b.Scanline(1)[0], 0x11);

    // GetRow gives rows that stay valid together until freed.
    std::uint8_t* r2 = b.GetRow(2);
    std::uint8_t* r3 = b.GetRow(3);
    ASSERT_NE(r2, nullptr);
    ASSERT_NE(r3, nullptr);
    r2[0] = 2;
    r3[0] = 3;
    b.FreeRow(2);
    b.FreeRow(3);
    EXPECT_EQ(b.Pixels_ie8(0, 2), 2);
    EXPECT_EQ(b.Pixels_ie8(0, 3), 3);
}

// The same operations give the same pixels wherever the buffer lives.
TEST(TIEBitmapStorageTest, EveryLocationGivesTheSameImage)
{
    ScopedStorageSettings settings;
    auto run = [](TIELocation where) {
        auto b = std::make_unique<TIEBitmap>();
        if (where == ieFile)
            b->SetMinFileSize(0);
        b->SetLocation(where);
        EXPECT_TRUE(b->Allocate(13, 9, ie24RGB, 0x102030));
        EXPECT_EQ(b->Location(), where);
        Pattern(*b);
        b->FillRect(2, 3, 5, 4, 0x00FF00);
        b->SetOrigin(ieboTOPLEFT);
        b->SetWidth(11);
        b->Resize(2, 1, 0, 1, 0x0000FF, 255);
        b->AlphaChannel()->SetPixels_ie8(1, 1, 7);
        return b;
    };
    auto reference = run(ieMemory);
    for (TIELocation where : {ieFile, ieTBitmap}) {
        SCOPED_TRACE(int(where));
        auto b = run(where);
        EXPECT_EQ(b->Location(), where);
        ExpectSamePixels(*reference, *b);
        EXPECT_EQ(b->AlphaChannel()->Pixels_ie8(1, 1), 7);
        // A copy into memory and a copy between two buffers of the location.
        TIEBitmap copy(*b);
        ExpectSamePixels(*reference, copy);
        TIEBitmap same;
        same.SetMinFileSize(b->MinFileSize());
        same.SetLocation(where);
        same.Assign(*b);
        EXPECT_EQ(same.Location(), where);
        ExpectSamePixels(*reference, same);
    }
}

TEST(TIEBitmapStorageTest, MovingBetweenLocationsKeepsPixelsPaletteAndAlpha)
{
    ScopedStorageSettings settings;
    TIEBitmap original(21, 7, ie24RGB);
    Pattern(original);
    original.AlphaChannel()->Fill(90);
    TIEBitmap b(original);
    for (TIELocation where : {ieTBitmap, ieFile, ieMemory, ieFile, ieTBitmap, ieMemory}) {
        SCOPED_TRACE(int(where));
        // A file location needs a minimum file size below the image, and
        // memory one above it, or the size rules send the image back.
        b.SetMinFileSize(where == ieFile ? 0 : IEDefaultMinFileSize());
        b.SetLocation(where);
        EXPECT_EQ(b.Location(), where);
        ExpectSamePixels(original, b);
        ASSERT_NE(b.AlphaChannelOpt(), nullptr);
        EXPECT_EQ(b.AlphaChannelOpt()->Pixels_ie8(20, 6), 90);
    }

    TIEBitmap p(4, 2, ie8p);
    p.SetPalette(3, TRGB{1, 2, 3});
    p.SetPixels_ie8(1, 1, 3);
    p.SetLocation(ieTBitmap);
    EXPECT_EQ(p.PixelFormat(), ie8p);
    EXPECT_EQ(p.Pixels(1, 1), (TRGB{1, 2, 3}));
    EXPECT_EQ(p.VclBitmap()->ColorTable()[3], (TRGB{1, 2, 3}));
}

TEST(TIEBitmapStorageTest, BitmapLocationHoldsFiveFormats)
{
    const struct {
        TIEPixelFormat pf;
        const char* refusal; // nullptr when the format is held
    } cases[] = {
        {ie1g, nullptr},
        {ie8p, nullptr},
        {ie8g, nullptr},
        {ie16g, nullptr},
        {ie24RGB, nullptr},
        {ie32RGB, nullptr},
        {ie32f, "ie32f pixel format not allowed when IEBitmap.Location=ieTBitmap"},
        {ieCMYK, "ieCMYK pixel format not allowed when IEBitmap.Location=ieTBitmap"},
        {ie48RGB, "ieRGB48 pixel format not allowed when IEBitmap.Location=ieTBitmap"},
        {ieCIELab, "ieCIELab pixel format not allowed when IEBitmap.Location=ieTBitmap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.pf));
        TIEBitmap b;
        b.SetLocation(ieTBitmap);
        bool ok = b.Allocate(5, 3, c.pf);
        if (c.refusal) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(b.Width(), 0);
            EXPECT_EQ(b.Height(), 0);
            try {
                IEPixelFormatToTBitmap(c.pf);
                ADD_FAILURE() << "no refusal";
            } catch (const EIEException& e) {
                EXPECT_STREQ(e.what(), c.refusal);
            }
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(b.PixelFormat(), c.pf == ie16g ? ie8g : c.pf);
            EXPECT_EQ(b.BitCount(), c.pf == ie16g ? 8 : IEBitsPerPixel[c.pf]);
            EXPECT_EQ(b.VclBitmap()->Width(), 5);
            EXPECT_EQ(b.Scanline(0), b.VclBitmap()->ScanLine(0));
        }
    }
}

TEST(TIEBitmapStorageTest, BufferFollowsChangesMadeToItsBitmap)
{
    TIEBitmap b;
    b.SetLocation(ieTBitmap);
    ASSERT_TRUE(b.Allocate(6, 4, ie8g, 0));
    TBitmap* bmp = b.VclBitmap();
    EXPECT_EQ(b.PixelFormat(), ie8g);
    // One colour-table entry off the grey ramp makes it a palette image.
    bmp->SetColorTableEntry(9, TRGB{0, 0, 255});
    EXPECT_EQ(b.PixelFormat(), ie8p);
    EXPECT_EQ(b.Palette(9), (TRGB{0, 0, 255}));

    b.AlphaChannel();
    bmp->SetSize(10, 2);
    EXPECT_EQ(b.Width(), 10);
    EXPECT_EQ(b.Height(), 2);
    EXPECT_EQ(b.AlphaChannelOpt()->Width(), 10);
    bmp->SetPixelFormat(pf32bit);
    EXPECT_EQ(b.PixelFormat(), ie32RGB);
    EXPECT_EQ(b.RowLen(), 40);
    // Depths the buffer cannot describe are brought to 24 bits.
    bmp->SetPixelFormat(pf16bit);
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(bmp->BitsPerPixel(), 24);
}

TEST(TIEBitmapStorageTest, AssignIntoTheBitmapLocationStaysThereForFormatsItHolds)
{
    ScopedStorageSettings settings;
    IEGlobalSettings().DefMinFileSize = 0;
    TIEBitmap fileBacked(9, 5, ie24RGB);
    ASSERT_EQ(fileBacked.Location(), ieFile);
    Pattern(fileBacked);
    IEGlobalSettings().DefMinFileSize = -1;

    TIEBitmap view;
    view.SetLocation(ieTBitmap);
    view.Assign(fileBacked);
    EXPECT_EQ(view.Location(), ieTBitmap);
    ExpectSamePixels(fileBacked, view);

    // A format the bitmap cannot hold moves the copy to memory instead.
    TIEBitmap deep(3, 3, ie48RGB, 0);
    view.Assign(deep);
    EXPECT_EQ(view.Location(), ieMemory);
    EXPECT_EQ(view.PixelFormat(), ie48RGB);
}

TEST(TIEBitmapStorageTest, WrappedPixelsAreUsedInPlaceAndNeverFreed)
{
    // A bottom-up block of 3 rows of 8 bytes (2 ie24RGB pixels + padding).
    std::vector<std::uint8_t> block(24, 0);
    block[16] = 0x42; // first byte of the top row
    {
        TIEBitmap b;
        b.EncapsulateMemory(block.data(), 2, 3, ie24RGB, true);
        EXPECT_TRUE(b.EncapsulatedFromMemory());
        EXPECT_EQ(b.Pixels_ie24RGB(0, 0).b, 0x42);
        b.SetPixels_ie24RGB(1, 2, TRGB{9, 8, 7});
        EXPECT_EQ(block[3], 9);
    }
    EXPECT_EQ(block[3], 9); // still ours after the buffer is gone

    // Fragments hold the top row first.
    std::vector<std::uint8_t> f0(8, 1), f1(8, 2);
    std::uint8_t* fragments[] = {f0.data(), f1.data()};
    TIEBitmap fb;
    fb.EncapsulateFragmentedMemory(2, 2, fragments, 4, 4, ie8g, true);
    EXPECT_EQ(fb.Pixels_ie8(0, 0), 1);
    EXPECT_EQ(fb.Pixels_ie8(3, 3), 2);
    // Fragments that do not cover every row are refused.
    TIEBitmap refused;
    refused.EncapsulateFragmentedMemory(2, 2, fragments, 4, 5, ie8g, true);
    EXPECT_TRUE(refused.IsEmpty());

    TBitmap owned;
    owned.SetPixelFormat(pf8bit);
    owned.SetSize(3, 2);
    owned.SetColorTableEntry(4, TRGB{10, 20, 30});
    owned.ScanLine(1)[2] = 4;
    {
        TIEBitmap w;
        w.EncapsulateTBitmap(&owned, true);
        EXPECT_EQ(w.Location(), ieTBitmap);
        EXPECT_EQ(w.PixelFormat(), ie8p);
        EXPECT_EQ(w.Pixels(2, 1), (TRGB{10, 20, 30}));
        EXPECT_TRUE(w.Allocate(5, 5, ie24RGB));
        EXPECT_EQ(w.VclBitmap(), &owned); // reallocated inside the caller's bitmap
    }
    EXPECT_EQ(owned.Width(), 5);
}

TEST(TIEBitmapStorageTest, FragmentsDoubleAfterAFailureAndGiveUpAtTheLimits)
{
    std::vector<std::int64_t> asked;
    int live = 0;
    auto release = [&](void* p) { --live; std::free(p); };
    // Fragments above 12 MiB fail: 4 and 8 fragments of a 100-row image of
    // 1 MiB rows fail, 16 would be below 10 MiB each, so the search gives up.
    auto failBig = [&](std::int64_t size) -> void* {
        asked.push_back(size);
        if (size > 12 * 1048576)
            return nullptr;
        ++live;
        return std::malloc(1);
    };
    EXPECT_FALSE(IEAllocateFragments(1048576, 100, failBig, release).has_value());
    EXPECT_EQ(asked.front(), 25 * 1048576);
    EXPECT_EQ(live, 0);

    asked.clear();
    auto f = IEAllocateFragments(1048576, 160, failBig, release);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->RowsPerFragment, 10); // 4 x 40 and 8 x 20 rows failed, 16 x 10 fit
    EXPECT_EQ(f->Blocks.size(), 16u);
    for (void* p : f->Blocks)
        release(p);
    EXPECT_EQ(live, 0);
}

TEST(TIEBitmapStorageTest, NoUsableTemporaryFolderFallsBackToMemory)
{
    ScopedStorageSettings settings;
    IEGlobalSettings().DefMinFileSize = 0;
    ScopedStorageSettings::NoDisk();
    TIEBitmap b(30, 30, ie24RGB, 0x123456);
    EXPECT_EQ(b.Location(), ieMemory);
    EXPECT_EQ(b.Pixels_ie24RGB(29, 29), CreateRGB(0x56, 0x34, 0x12));

    // Without the fallback to memory being possible either, allocation fails
    // cleanly.
    IEGlobalSettings().AutoLocateOnDisk = false;
    TIEBitmap huge;
    EXPECT_FALSE(huge.Allocate(200000, 200000, ie24RGB));
    EXPECT_TRUE(huge.IsEmpty());
}

TEST(TIEBitmapStorageTest, AFullDiskFallsBackToMemory)
{
    ScopedStorageSettings settings;
    IEGlobalSettings().DefMinFileSize = 0;
    // A file size limit stands in for a full disk: reserving the file fails.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    TIEBitmap b(100, 100, ie24RGB, 0xFFFFFF);
    EXPECT_EQ(b.Location(), ieMemory);
    EXPECT_EQ(b.Width(), 100);
    TIEBitmap tiny(10, 10, ie8g, 5); // 400 bytes still fit in a file
    EXPECT_EQ(tiny.Location(), ieFile);
    EXPECT_EQ(tiny.Pixels_ie8(9, 9), 5);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
}

TEST(TIEBitmapStorageTest, AKilledProcessLeavesNoTemporaryFile)
{
    ScopedStorageSettings settings;
    TempFolder folder;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        IEGlobalSettings().DefMinFileSize = 0;
        IEGlobalSettings().TempPath = folder.Path();
        TIEBitmap b(64, 64, ie24RGB, 0);
        std::string name = b.Location() == ieFile ? b.FileBuffer().FileName() : "";
        name += '\n';
        (void)!write(fds[1], name.data(), name.size());
        pause();
        _exit(0);
    }
    close(fds[1]);
    std::string name;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        name += c;
    close(fds[0]);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(IsOpen(name, "/proc/" + std::to_string(child) + "/fd"));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_TRUE(folder.Empty());
}

// ---------------------------------------------------------------- whole-image fills

// Every row of a whole-image fill is alike in every location and shape: the
// pixel repeated over the pixel bytes and zeros after them, or for one-byte
// formats (and ie1g) the byte over the whole row.
TEST(TIEBitmapStorageTest, FillsWriteEveryRowAlikeInEveryLocation)
{
    ScopedStorageSettings settings;
    const struct {
        TIEPixelFormat pf;
        int w, h;
        double value;
    } shapes[] = {
        {ie24RGB, 1, 300000, 0x123456}, // 4-byte rows: many cache-sized chunks of rows
        {ie24RGB, 5, 7, 0x123456},      {ie48RGB, 3, 9, 0x00FF80}, {ie16g, 3, 5, 0x1234},
        {ie8g, 5, 3, 0x56},             {ie1g, 13, 4, 1},          {ie32RGB, 2, 3, 0xABCDEF},
        {ie24RGB, 400001, 2, 0x123456}, // rows longer than a block of the file
    };
    enum Where { inMemory, inFragments, inFile, inBitmap };
    for (const auto& shape : shapes)
        for (Where where : {inMemory, inFragments, inFile, inBitmap})
            for (TIEBitmapOrigin origin : {ieboBOTTOMLEFT, ieboTOPLEFT}) {
                if (where == inBitmap && (shape.pf == ie48RGB || shape.pf == ie16g))
                    continue;
                SCOPED_TRACE(::testing::Message() << int(shape.pf) << " " << shape.w << "x" << shape.h << " where "
                                                  << int(where) << " origin " << int(origin));
                // One pixel written by the rectangle fill, which goes pixel by pixel.
                TIEBitmap one(1, 1, shape.pf, 0);
                one.FillRect(0, 0, 0, 0, shape.value);
                const int bpp = std::max(1, IEBitsPerPixel[shape.pf] / 8);
                std::vector<std::uint8_t> pixel(one.Scanline(0), one.Scanline(0) + bpp);
                if (shape.pf == ie1g)
                    pixel[0] = shape.value != 0 ? 0xFF : 0x00; // every bit of the row
                const bool byteRows = bpp == 1;

                TIEBitmap b;
                std::vector<std::vector<std::uint8_t>> fragments;
                std::vector<std::uint8_t*> fragmentPtrs;
                if (where == inFragments) {
                    const std::int64_t rowLen = TIEBitmap(shape.w, 1, shape.pf).RowLen();
                    const int perFragment = std::max(1, shape.h / 5);
                    for (int r = 0; r < shape.h; r += perFragment)
                        fragments.emplace_back(std::size_t(rowLen * perFragment), 0xEE);
                    for (auto& f : fragments)
                        fragmentPtrs.push_back(f.data());
                    b.EncapsulateFragmentedMemory(int(fragments.size()), perFragment, fragmentPtrs.data(), shape.w,
                                                  shape.h, shape.pf, true, origin);
                    b.Fill(shape.value);
                } else {
                    if (where == inFile)
                        b.SetMinFileSize(0);
                    b.SetLocation(where == inFile ? ieFile : where == inBitmap ? ieTBitmap : ieMemory);
                    b.SetOrigin(origin);
                    // Dirty the storage first, so that a fill that skips a
                    // row or its padding shows.
                    ASSERT_TRUE(b.Allocate(shape.w, shape.h, shape.pf, 0xEEEEEE));
                    b.Fill(shape.value);
                }
                ASSERT_FALSE(b.IsEmpty());
                // Rows are read from a copy in memory, where reading them is cheap.
                TIEBitmap m(b);
                ASSERT_EQ(m.Location(), ieMemory);
                for (int y = 0; y < m.Height(); ++y) {
                    const std::uint8_t* row = m.Scanline(y);
                    const std::size_t pixelBytes = std::size_t(PixelBytes(m));
                    for (std::size_t i = 0; i < std::size_t(m.RowLen()); ++i) {
                        const std::uint8_t want = i < pixelBytes ? pixel[i % std::size_t(bpp)] : byteRows ? pixel[0] : 0;
                        ASSERT_EQ(row[i], want) << "row " << y << " byte " << i;
                    }
                }
            }
}

TEST(TIEBitmapStorageTest, AllocateWithAFillOverwritesAReusedBlock)
{
    // The second allocation takes the first one's block, which holds the
    // old pixels: the zero fill must still be written.
    TIEBitmap b(37, 11, ie24RGB, 0xABCDEF);
    ASSERT_TRUE(b.Allocate(37, 11, ie24RGB, 0));
    EXPECT_TRUE(b.IsAllBlack());
    ASSERT_TRUE(b.Allocate(37, 11, ie24RGB, 0x010203));
    EXPECT_EQ(b.Pixels_ie24RGB(36, 10), CreateRGB(3, 2, 1));
}

// ---------------------------------------------------------------- failing temporary files

TEST(TIEBitmapStorageTest, ARowThatCannotBeWrittenBackIsReportedNotLost)
{
    ScopedStorageSettings settings;
    IEGlobalSettings().DefMinFileSize = 0;
    TIEBitmap b(16, 8, ie8g, 0);
    ASSERT_EQ(b.Location(), ieFile);
    b.Scanline(0)[0] = 7;
    BreakTemporaryFile(b);
    // Mapping row 1 writes row 0 back, which fails: the row would be lost.
    EXPECT_THROW(b.Scanline(1), EIEException);
    // The file stays failed, so nothing else is read from it as if it were
    // the image, and nothing is written to it as if that had worked.
    EXPECT_THROW(b.Pixels_ie8(0, 0), EIEException);
    EXPECT_THROW(b.Fill(3), EIEException);
    TIEBitmap copy;
    EXPECT_THROW(copy.Assign(b), EIEException);
    EXPECT_TRUE(copy.IsEmpty());
    // Allocating again starts on a fresh file.
    ASSERT_TRUE(b.Allocate(16, 8, ie8g, 5));
    EXPECT_EQ(b.Pixels_ie8(15, 7), 5);
}

TEST(TIEBitmapStorageTest, ARowThatCannotBeMappedIsNeverHandedOutAsNull)
{
    ScopedStorageSettings settings;
    IEGlobalSettings().DefMinFileSize = 0;
    TIEBitmap b(16, 8, ie8g, 9);
    ASSERT_EQ(b.Location(), ieFile);
    // A row outside the image is a caller's error, and cannot be mapped.
    EXPECT_THROW(b.Scanline(8), ERangeError);
    BreakTemporaryFile(b);
    EXPECT_THROW(b.SetPixels_ie8(3, 2, 1), EIEException);
    EXPECT_THROW(b.GetRow(2), EIEException);
    EXPECT_THROW(b.FillRect(0, 0, 3, 3, 1), EIEException);
}

TEST(TIEBitmapStorageTest, AFullDiskUnderAnImageIsReported)
{
    ScopedStorageSettings settings;
    IEGlobalSettings().DefMinFileSize = 0;
    // 64 KiB files, reserved before the limit: writes past 4 KiB then fail
    // as on a disk that has filled up.
    TIEBitmap filled(1024, 64, ie8g, 1), written(1024, 64, ie8g, 1);
    ASSERT_EQ(filled.Location(), ieFile);
    ASSERT_EQ(written.Location(), ieFile);
    {
        ScopedFileSizeLimit limit(4096);
        EXPECT_THROW(filled.Fill(2), EIEException);
        written.Scanline(63)[0] = 2;
        EXPECT_THROW(written.Scanline(0), EIEException);
    }
    EXPECT_THROW(filled.Scanline(0), EIEException);
    EXPECT_THROW(written.Scanline(63), EIEException);
}

// Every operation that reads a whole file-backed image and meets a failing
// file throws; what it leaves is never a half-made image.
TEST(TIEBitmapStorageTest, OperationsOnAFailingFileThrowAndLeaveNoHalfImage)
{
    ScopedStorageSettings settings;
    struct Case {
        const char* name;
        TIEBitmapOrigin origin;
        std::function<void(TIEBitmap& source, TIEBitmap& target)> op;
        // What must hold of (source, target) afterwards.
        std::function<void(TIEBitmap& source, TIEBitmap& target)> check;
    };
    auto targetEmpty = [](TIEBitmap&, TIEBitmap& t) { EXPECT_TRUE(t.IsEmpty()); };
    const Case cases[] = {
        // File to file of one layout copies the file itself.
        {"assign file to file", ieboBOTTOMLEFT,
         [](TIEBitmap& s, TIEBitmap& t) {
             t.SetMinFileSize(0);
             t.Assign(s);
         },
         targetEmpty},
        // Another row order goes through blocks of rows.
        {"assign file to file, other order", ieboTOPLEFT,
         [](TIEBitmap& s, TIEBitmap& t) {
             t.SetMinFileSize(0);
             t.SetOrigin(ieboBOTTOMLEFT);
             t.AssignRect(s, TRect{0, 0, s.Width(), s.Height()}, false);
         },
         targetEmpty},
        {"assign file to memory", ieboBOTTOMLEFT, [](TIEBitmap& s, TIEBitmap& t) { t.Assign(s); }, targetEmpty},
        {"assign into the bitmap location", ieboBOTTOMLEFT,
         [](TIEBitmap& s, TIEBitmap& t) {
             t.SetLocation(ieTBitmap);
             t.Assign(s);
         },
         targetEmpty},
        {"resample", ieboBOTTOMLEFT, [](TIEBitmap& s, TIEBitmap& t) { t.ResampleFrom(s, 7, 5, rfFastLinear); },
         targetEmpty},
        {"move to memory", ieboBOTTOMLEFT,
         [](TIEBitmap& s, TIEBitmap&) {
             s.SetMinFileSize(IEDefaultMinFileSize());
             s.SetLocation(ieMemory);
         },
         [](TIEBitmap& s, TIEBitmap&) {
             EXPECT_EQ(s.Location(), ieFile);
             EXPECT_EQ(s.Width(), 30);
         }},
        {"convert", ieboBOTTOMLEFT, [](TIEBitmap& s, TIEBitmap&) { s.SetPixelFormat(ie8g); },
         [](TIEBitmap& s, TIEBitmap&) {
             EXPECT_EQ(s.PixelFormat(), ie24RGB);
             EXPECT_EQ(s.Width(), 30);
         }},
        {"flip", ieboBOTTOMLEFT, [](TIEBitmap& s, TIEBitmap&) { s.SetOrigin(ieboTOPLEFT); },
         [](TIEBitmap& s, TIEBitmap&) { EXPECT_EQ(s.Origin(), ieboBOTTOMLEFT); }},
        {"resize", ieboBOTTOMLEFT, [](TIEBitmap& s, TIEBitmap&) { s.Resize(40, 20, 0.0, 255, iehLeft, ievTop); },
         [](TIEBitmap& s, TIEBitmap&) { EXPECT_EQ(s.Width(), 30); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = FileImage(30, 20, c.origin);
        source->AlphaChannel()->Fill(50);
        TIEBitmap target(3, 3, ie24RGB, 0);
        BreakTemporaryFile(*source);
        EXPECT_THROW(c.op(*source, target), EIEException);
        c.check(*source, target);
        // Whatever is left keeps its alpha channel at its own size.
        if (TIEBitmap* a = target.AlphaChannelOpt()) {
            EXPECT_EQ(a->Width(), target.Width());
            EXPECT_EQ(a->Height(), target.Height());
        }
    }
}

TEST(TIEBitmapStorageTest, AMoveTheNewLocationCannotTakeKeepsTheImage)
{
    TIEBitmap b(6, 4, ie48RGB, 0);
    b.SetPixels_ie48RGB(5, 3, TRGB48{1, 2, 3});
    b.AlphaChannel()->Fill(20);
    b.SetLocation(ieTBitmap);
    EXPECT_EQ(b.Location(), ieMemory);
    EXPECT_EQ(b.Pixels_ie48RGB(5, 3).b, 3);
    EXPECT_EQ(b.Alpha(5, 3), 20);
    EXPECT_EQ(b.VclBitmap(), nullptr);
}

} // namespace
