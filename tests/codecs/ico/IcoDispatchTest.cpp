// Icons and cursors through the input/output object: frame counts, images
// chosen by index or by "name::N", transparency as the alpha channel,
// header-only reads, content detection.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "IcoTestUtil.h"
#include "io/IEDetect.h"
#include "io/TImageIO.h"

using namespace icotest;

namespace {

// Builds a 24-bit image whose colour bytes are all Value, so images in one icon can be told apart.
// And gets one flag per pixel, row by row from y = 0; with HalfClear the columns below W / 2 are
// flagged transparent, which for a width of 32 means 0 to 15.
TImageSpec Solid(int W, int H, std::uint8_t Value, bool HalfClear)
{
    TImageSpec s;
    s.Width = W;
    s.Height = H;
    s.Bits = 24;
    s.Pixels.assign(std::size_t(W * H * 3), Value);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            s.And.push_back(HalfClear && x < W / 2);
    return s;
}

// Gives each test a fresh icon of three images and a cursor of two, all of different widths, so
// the width alone shows which image was loaded.
class IcoDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's folder,
        // which TearDown deletes whole.
        dir = fs::temp_directory_path() / ("dapplemere-ico-dispatch-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        ico = (dir / "three.ico").string();
        cur = (dir / "two.cur").string();
        Spit(ico, MakeIco({Solid(16, 16, 10, false), Solid(32, 24, 20, true), Solid(48, 48, 30, false)}));
        TImageSpec a = Solid(8, 8, 40, true), b = Solid(12, 12, 50, false);
        // In a cursor's directory entry these two fields hold the hot spot, so the second image
        // has its own at 5, 6.
        b.Planes = 5;
        b.BitCount = 6;
        Spit(cur, MakeIco({a, b}, 2));
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    std::string ico, cur;
};

} // namespace

TEST_F(IcoDispatch, FramesAndIndices)
{
    EXPECT_EQ(IEGetFileFramesCount(ico), 3);
    EXPECT_EQ(IEGetFileFramesCount(cur), 2);
    EXPECT_EQ(FindFileFormat(ico, 0), ioICO);
    EXPECT_EQ(FindFileFormat(cur, 0), ioCUR);

    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(ico + "::1", true));
    // The reference is taken once and checked again after the next load, so it relies on io
    // keeping the same bitmap object.
    TIEBitmap& b = *io.IEBitmap();
    EXPECT_EQ(b.Width(), 32);
    EXPECT_EQ(b.Height(), 24);
    ASSERT_NE(b.AlphaChannelOpt(), nullptr);
    // Column 0 lies in the transparent half of the 32 columns and column 31 in the opaque one.
    EXPECT_EQ(b.AlphaChannelOpt()->Pixels_ie8(0, 0), 0);
    EXPECT_EQ(b.AlphaChannelOpt()->Pixels_ie8(31, 0), 255);
    EXPECT_EQ(io.Params().FileType, ioICO);
    EXPECT_EQ(io.Params().ImageIndex(), 1);
    EXPECT_EQ(io.Params().ImageCount(), 3);
    EXPECT_EQ(io.Params().ICO_Sizes[2], (TIOICOSize{48, 48}));

    // An opaque image brings no alpha channel, also after one that had.
    io.Params().SetImageIndex(2);
    // The path has no "::N" here, so the index set in Params makes the choice.
    ASSERT_TRUE(io.LoadFromFile(ico, true));
    EXPECT_EQ(b.Width(), 48);
    EXPECT_EQ(b.AlphaChannelOpt(), nullptr);

    // Indices count from 0, so 3 is the first one past the three images.
    io.Params().SetImageIndex(3);
    EXPECT_FALSE(io.LoadFromFile(ico, true));
    EXPECT_TRUE(io.Aborting());

    TImageIO c;
    c.Params().SetImageIndex(1);
    ASSERT_TRUE(c.LoadFromFile(cur, true));
    EXPECT_EQ(c.IEBitmap()->Width(), 12);
    EXPECT_EQ(c.Params().CUR_XHotSpot, 5);
    EXPECT_EQ(c.Params().CUR_YHotSpot, 6);
    EXPECT_EQ(c.Params().FileType, ioCUR);
}

TEST_F(IcoDispatch, HeaderOnlyAndStreams)
{
    TImageIO io;
    // The 3 x 3 buffer is a marker: had the header read replaced it, its width would no longer be
    // 3.
    io.IEBitmap()->Allocate(3, 3, ie8g);
    io.Params().SetImageIndex(2);
    ASSERT_TRUE(io.ParamsFromFile(ico, false));
    EXPECT_EQ(io.Params().Width(), 48);
    EXPECT_EQ(io.Params().SamplesPerPixel, 3);
    EXPECT_EQ(io.Params().FileType, ioICO);
    EXPECT_EQ(io.IEBitmap()->Width(), 3) << "a header read leaves the buffer";

    // A cursor under an icon's name: the icon reader takes cursor
    // directories too.
    const std::string swapped = (dir / "cursor.ico").string();
    fs::copy_file(cur, swapped);
    TImageIO s;
    ASSERT_TRUE(s.LoadFromFile(swapped, true));
    // No index was set, so the first image, 8 wide, is expected.
    EXPECT_EQ(s.IEBitmap()->Width(), 8);

    const Bytes bytes = Slurp(ico);
    // A memory stream carries no file name, so the format has to be found from the bytes.
    TIEMemStream stream(bytes.data(), std::int64_t(bytes.size()));
    TImageIO m;
    ASSERT_TRUE(m.LoadFromStream(stream));
    EXPECT_EQ(m.Params().FileType, ioICO);
    EXPECT_EQ(m.IEBitmap()->Width(), 16);
}
