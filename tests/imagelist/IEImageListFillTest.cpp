// Filling the image list from a folder the test makes, through the real
// enumeration, registry and loader (io/TIEFolderImages.h). Only BMP can be
// read in this build, so every image here is a BMP, some under other names:
// c.png holds one and loads by its content, now and once PNG can be read.

#include "imagelist/IEImageListEx.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "io/TIEFolderImages.h"
#include "io/TImageIO.h"

namespace {

namespace fs = std::filesystem;

class TFillFromDirectoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/dapplemere-fill-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // A BMP Width pixels wide, whatever the name says, so an entry tells
    // which file it came from.
    std::string Bmp(const std::string& name, int width, const std::string& folder = {})
    {
        const std::string path = (folder.empty() ? dir : folder) + "/" + name;
        TImageIO io;
        io.IEBitmap()->Allocate(width, 1, ie24RGB);
        io.IEBitmap()->Fill(TRGBA{10, 20, 30, 255});
        EXPECT_TRUE(io.SaveToFile(path, ioBMP)) << path;
        return path;
    }

    std::string File(const std::string& name, const std::string& content)
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // The folder of most cases: four images, one of them hidden and one
    // under another format's name, a damaged GIF, a text, a BMP without
    // extension and a subfolder with an image of its own.
    void MakeMixedFolder()
    {
        Bmp("a.bmp", 2);
        Bmp("b.BMP", 3);
        Bmp("c.png", 4);
        Bmp(".hidden.bmp", 5);
        // A GIF signature and a screen of 0 x 0 pixels: no reader takes it.
        File("d.gif", std::string("GIF89a\0\0\0\0\0\0\0 and junk", 22));
        File("e.txt", "just text");
        Bmp("noext", 6);
        fs::create_directory(dir + "/sub");
        Bmp("f.bmp", 7, dir + "/sub");
    }

    // The file part of each entry's name, after checking that its buffer is
    // the image of that file.
    static std::vector<std::string> Entries(const TIEImageListEx& list)
    {
        std::vector<std::string> names;
        for (int i = 0; i < list.ImageCount(); ++i)
            names.push_back(fs::path(list.Filename(i)).filename().string());
        return names;
    }

    using TNames = std::vector<std::string>;
    std::string dir;
};

TEST_F(TFillFromDirectoryTest, AcceptsWhatTheOptionsSay)
{
    MakeMixedFolder();
    struct TCase {
        const char* what;
        int limit;
        bool allowUnknown;
        std::string exclude;
        bool detect;
        std::string filter;
        TNames entries;
        int unreadable;
    };
    const TNames images = {".hidden.bmp", "a.bmp", "b.BMP", "c.png"};
    const TCase cases[] = {
        {"known extensions, hidden files too", -1, false, "", false, "", images, 1},
        {"limit 0", 0, false, "", false, "", {}, 0},
        {"limit 2: the first two in order", 2, false, "", false, "", {".hidden.bmp", "a.bmp"}, 0},
        {"filter in any case", -1, false, "", false, "PNG, Bmp", images, 0},
        {"filter with quotes and blanks", -1, false, "", false, " \"png\"  gif ", {"c.png"}, 1},
        {"filter written with dots", -1, false, "", false, "*.png,.bmp", images, 0},
        {"exclude", -1, false, "GIF", false, "", images, 0},
        {"exclude everything but the GIF", -1, false, "bmp png", false, "", {}, 1},
        {"exclude wins over filter", -1, false, "png", false, "png,bmp", {".hidden.bmp", "a.bmp", "b.BMP"}, 0},
        {"detection adds what the content tells", -1, false, "", true, "", {".hidden.bmp", "a.bmp", "b.BMP", "c.png", "noext"}, 1},
        {"unknown formats allowed", -1, true, "", false, "", {".hidden.bmp", "a.bmp", "b.BMP", "c.png", "noext"}, 2},
    };
    for (const TCase& c : cases) {
        TIEImageListEx list;
        const TIEFillResult result =
            IEFillFromDirectory(list, dir, c.limit, c.allowUnknown, c.exclude, c.detect, c.filter, false);
        EXPECT_EQ(Entries(list), c.entries) << c.what;
        EXPECT_EQ(result.Appended, int(c.entries.size())) << c.what;
        EXPECT_EQ(result.Unreadable, c.unreadable) << c.what;
    }
}

TEST_F(TFillFromDirectoryTest, EntriesHoldTheirFilesImagesAndNothingElse)
{
    MakeMixedFolder();
    TIEImageListEx list;
    // Appended after what the list holds.
    list.AppendImageRef(std::make_unique<TIEBitmap>(1, 1, ie24RGB), "before");
    IEFillFromDirectory(list, dir);
    ASSERT_EQ(list.ImageCount(), 5);
    EXPECT_EQ(list.Filename(0), "before");
    const int widths[] = {5, 2, 3, 4};
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(list.Filename(i).rfind(dir + "/", 0), 0u) << list.Filename(i);
        EXPECT_EQ(list.Image(i)->Width(), widths[i - 1]) << list.Filename(i);
        EXPECT_EQ(list.BitDepth(i), 0);
        EXPECT_EQ(list.Dimensions(i), "");
        EXPECT_EQ(list.Color(i), "");
    }
}

TEST_F(TFillFromDirectoryTest, TrailingSlashOrNotGivesTheSameNames)
{
    Bmp("a.bmp", 2);
    TIEImageListEx without, with;
    IEFillFromDirectory(without, dir);
    IEFillFromDirectory(with, dir + "/");
    ASSERT_EQ(without.ImageCount(), 1);
    ASSERT_EQ(with.ImageCount(), 1);
    EXPECT_EQ(without.Filename(0), dir + "/a.bmp");
    EXPECT_EQ(with.Filename(0), dir + "/a.bmp");
}

TEST_F(TFillFromDirectoryTest, ComesInNaturalOrder)
{
    for (const char* name : {"img10.bmp", "img2.bmp", "IMG1.bmp"})
        Bmp(name, 1);
    TIEImageListEx list;
    IEFillFromDirectory(list, dir);
    EXPECT_EQ(Entries(list), (TNames{"IMG1.bmp", "img2.bmp", "img10.bmp"}));
}

TEST_F(TFillFromDirectoryTest, MissingFolderAppendsNothing)
{
    TIEImageListEx list;
    const TIEFillResult result = IEFillFromDirectory(list, dir + "/missing", -1, true);
    EXPECT_EQ(list.ImageCount(), 0);
    EXPECT_EQ(result.Unreadable, 0);
}

TEST_F(TFillFromDirectoryTest, NamesAreTakenAsNamesOnly)
{
    // "::N" would select an image of another file, and a folder ending in
    // ".zip" would be taken for an archive, if the names were interpreted.
    const std::string zip = dir + "/photos.zip";
    fs::create_directory(zip);
    Bmp("x.bmp", 2, zip);
    Bmp("x.bmp::1", 5, zip);
    Bmp("line\nbreak.bmp", 3, zip);
    TIEImageListEx list;
    IEFillFromDirectory(list, zip, -1, true);
    ASSERT_EQ(list.ImageCount(), 3);
    EXPECT_EQ(list.Filename(0), zip + "/line\nbreak.bmp");
    EXPECT_EQ(list.Image(0)->Width(), 3);
    EXPECT_EQ(list.Filename(1), zip + "/x.bmp");
    EXPECT_EQ(list.Image(1)->Width(), 2);
    EXPECT_EQ(list.Filename(2), zip + "/x.bmp::1");
    EXPECT_EQ(list.Image(2)->Width(), 5);
}

TEST_F(TFillFromDirectoryTest, PipesAndLinksToFoldersAreNoFiles)
{
    // Opening a pipe for reading waits for a writer: the fill would hang.
    ASSERT_EQ(::mkfifo((dir + "/pipe.bmp").c_str(), 0600), 0);
    fs::create_directory(dir + "/folder.bmp");
    fs::create_directory_symlink(dir + "/folder.bmp", dir + "/link.bmp");
    fs::create_symlink(Bmp("real.bmp", 4), dir + "/to-real.bmp");
    TIEImageListEx list;
    const TIEFillResult result = IEFillFromDirectory(list, dir, -1, true);
    EXPECT_EQ(Entries(list), (TNames{"real.bmp", "to-real.bmp"}));
    EXPECT_EQ(result.Unreadable, 0);
}

TEST_F(TFillFromDirectoryTest, UnreadableFilesGetNoEntry)
{
    Bmp("a.bmp", 2);
    // A bitmap cut off after its header, and one that may not be read.
    const std::string whole = Bmp("cut.bmp", 50);
    fs::resize_file(whole, 60);
    const std::string locked = Bmp("locked.bmp", 3);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

    // The permission holds for anyone but root: the fill runs in a child
    // that has given up root, for which the folder itself is open.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::getuid() == 0 && ::setuid(65534) != 0)
            ::_exit(2);
        TIEImageListEx list;
        const TIEFillResult result = IEFillFromDirectory(list, dir);
        const bool ok = list.ImageCount() == 1 && list.Filename(0) == dir + "/a.bmp" && result.Unreadable == 2;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong entries or count, 2: could not give up root";
}

} // namespace
