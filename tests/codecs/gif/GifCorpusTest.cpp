// The GIF files of the public suites in ../shared/corpus: image-rs's files
// against their reference renderings, every frame of every file read alone
// against giflib's decoding of it, every frame of the animations composed
// against ImageMagick's -coalesce, and the damaged files (truncated,
// oversized, fuzzed) loaded without harm.

#include <gtest/gtest.h>

#include <algorithm>

#include "GifTestUtil.h"
#include "io/IEDetect.h"

using namespace giftest;

namespace {

const fs::path ImageRs = testcorpus::Dir("image-rs-image") / "tests";
const fs::path Pillow = testcorpus::Dir("pillow-tests-images");

// Gathers the .gif files under both suites. With the error_code overloads a directory that cannot
// be opened yields the end iterator, so an absent suite adds nothing instead of throwing. The
// extension is compared by exact case, so a name ending in .GIF is passed over.
std::vector<fs::path> CorpusGifs()
{
    std::vector<fs::path> files;
    for (const fs::path& dir : {ImageRs, Pillow}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file() && it->path().extension() == ".gif")
                files.push_back(it->path());
        }
    }
    // Directory iteration has no specified order; sorting lets the tests visit the files in the
    // same sequence on each run.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(GifCorpus, ImageRsFilesMatchTheirReferences)
{
    DAPPLEMERE_REQUIRE_CORPUS(ImageRs);
    const fs::path refs = ImageRs / "reference" / "gif";
    int compared = 0;
    for (const char* name : {"simple/alpha_gif_a.gif", "simple/sample_1.gif", "simple/issue_1455_oversized.gif",
                             "anim/any-disposal.gif", "anim/mixed-disposal.gif", "anim/interlaced.gif",
                             "anim/border_touching_layers.gif", "anim/issue_1455_undersized.gif",
                             "anim/oob.gif"}) {
        SCOPED_TRACE(name);
        // The reference keeps the GIF's full name and appends to it, as in
        // simple/sample_1.gif.png.
        const auto ref = ReadPng(refs / (std::string(name) + ".png"));
        ASSERT_TRUE(ref);
        TImageIO io;
        bool ok = false;
        TPicture ours = LoadComposed(io, ImageRs / "images" / "gif" / name, 0, &ok);
        ASSERT_TRUE(ok);
        // An animation of the wrong size is deliberately not adjusted here: it goes on to the
        // comparison as it is and fails there.
        if (io.Params().ImageCount() == 1 && (ours.Width != ref->Width || ours.Height != ref->Height)) {
            // One frame loads at its own size, where the reference shows it
            // on the logical screen: compare where both have pixels.
            TPicture onScreen = *ref;
            for (int y = 0; y < ref->Height; ++y)
                for (int x = 0; x < ref->Width; ++x) {
                    // Moves a screen position into the frame. With GIF_XPos 6, screen column 7 is
                    // frame column 1, and column 5 gives -1, which is outside. Pixels outside take
                    // the reference's own value, so they cannot cause a mismatch.
                    const int fx = x - io.Params().GIF_XPos, fy = y - io.Params().GIF_YPos;
                    TRgba& px = onScreen.Px[std::size_t(y * ref->Width + x)];
                    if (fx >= 0 && fy >= 0 && fx < ours.Width && fy < ours.Height)
                        px = ours.At(fx, fy);
                    else
                        px = ref->At(x, y);
                }
            // Assigned after the loops, because they still read the frame's pixels and size from
            // ours.
            ours = onScreen;
        }
        EXPECT_TRUE(SamePicture(ours, *ref));
        ++compared;
    }
    // This is the length of the list above, so adding or removing a name means changing it too.
    EXPECT_EQ(compared, 9);
}

TEST(GifCorpus, EveryFrameReadAloneMatchesGiflib)
{
    DAPPLEMERE_REQUIRE_CORPUS(Pillow);
    DAPPLEMERE_REQUIRE_CORPUS(ImageRs);
    int frames = 0;
    for (const fs::path& file : CorpusGifs()) {
        SCOPED_TRACE(file.string());
        const TBytes bytes = Slurp(file);
        const TGiflibFile theirs = GiflibDecode(bytes);
        // The count comes from our own parser, not from giflib, so the check on r->Frames below
        // compares two of our code paths with each other.
        const int count = GifCountFramesOf(bytes);
        for (std::size_t i = 0; i < theirs.Frames.size(); ++i) {
            const TGiflibFrame& f = theirs.Frames[i];
            // Only frames giflib decoded whole.
            if (!theirs.Ok || f.Raster.size() != std::size_t(f.Width) * std::size_t(f.Height) || f.Raster.empty())
                continue;
            // Reads frame i by itself, without composing it over earlier ones, which is what makes
            // it comparable with giflib's raster.
            auto r = ReadRaw(bytes, int(i));
            ASSERT_FALSE(r->Aborted) << "frame " << i;
            EXPECT_EQ(r->Frames, count);
            EXPECT_EQ(r->Params.GIF_XPos, f.Left);
            EXPECT_EQ(r->Params.GIF_DelayTime, f.Delay);
            EXPECT_TRUE(SamePicture(PictureOf(*r), PictureOf(f))) << "frame " << i;
            ++frames;
        }
    }
    // Frames that giflib could not decode are skipped above, so this lower bound keeps the test
    // from passing with hardly anything compared.
    EXPECT_GT(frames, 100);
}

TEST(GifCorpus, EveryFrameComposedMatchesImageMagick)
{
    DAPPLEMERE_REQUIRE_CORPUS(Pillow);
    DAPPLEMERE_REQUIRE_CORPUS(ImageRs);
    REQUIRE_CONVERT();
    int compared = 0;
    for (const fs::path& file : CorpusGifs()) {
        const TBytes bytes = Slurp(file);
        const TGiflibFile theirs = GiflibDecode(bytes);
        // Animations that an independent decoder reads whole.
        if (!theirs.Ok || theirs.Frames.size() < 2)
            continue;
        SCOPED_TRACE(file.string());
        const std::vector<TPicture> ref = Coalesce(file);
        // Both lists are indexed by the same i below, so the two decoders must first agree on the
        // number of frames.
        ASSERT_EQ(ref.size(), theirs.Frames.size());
        // Where no frame has drawn, ImageMagick paints the background colour
        // when the first frame has no transparent index (opaque); we leave it
        // uncovered, as browsers and image-rs's references do.
        const TRGB bg = std::size_t(theirs.Background) < theirs.Global.size()
                            ? theirs.Global[std::size_t(theirs.Background)]
                            : TRGB{0, 0, 0};
        const TRgba uncovered{bg.r, bg.g, bg.b, 255};
        // One object serves all frames of a file, so asking for them in ascending order continues
        // from the cached composition. A file of 10 frames then takes about 10 frame decodes
        // instead of 1 + 2 + ... + 10 = 55, and the cached path is what gets compared.
        TImageIO io;
        io.GIFFrameCaching = iefcAlways;
        for (std::size_t i = 0; i < ref.size(); ++i) {
            bool ok = false;
            const TPicture ours = LoadComposed(io, file, int(i), &ok);
            ASSERT_TRUE(ok) << "frame " << i;
            EXPECT_TRUE(SamePicture(ours, ref[i], &uncovered)) << "frame " << i;
            ++compared;
        }
    }
    EXPECT_GT(compared, 50);
}

// No pixels are checked here, only that the frame count, the result of a load, the abort flag and
// the reported size agree with one another.
TEST(GifCorpus, DamagedFilesLoadWithoutHarm)
{
    DAPPLEMERE_REQUIRE_CORPUS(Pillow);
    DAPPLEMERE_REQUIRE_CORPUS(ImageRs);
    for (const fs::path& file : CorpusGifs()) {
        SCOPED_TRACE(file.string());
        const int count = IEGetFileFramesCount(file.string());
        ASSERT_GE(count, 0);
        TImageIO io;
        // Goes one index past the last frame. A count of 5 tries 0 to 5, and a count of 0 still
        // tries 0 and 1, so files without a readable frame are loaded as well.
        for (int i = 0; i < std::max(count, 1) + 1; ++i) {
            io.Params().SetImageIndex(i);
            const bool ok = io.LoadFromFile(file.string(), ioGIF);
            EXPECT_EQ(ok, !io.Aborting());
            // A frame below the count may load or fail, since its data can be damaged; an index at
            // or past the count has to fail.
            if (i >= count) {
                EXPECT_FALSE(ok) << "frame " << i << " of " << count;
            }
            if (ok) {
                EXPECT_EQ(io.IEBitmap()->Width(), io.Params().Width());
                EXPECT_EQ(io.IEBitmap()->Height(), io.Params().Height());
            }
        }
    }
}

} // namespace
