// The folder enumeration on folders the tests make: what is offered, what is
// said about each entry, the mask, the order, and names that are any bytes.

#include "io/TIEDirContent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test fills a fresh temporary folder, runs a TIEDirContent over it with a path that ends in
// a mask, and compares the names and properties it reports. GetItem moves on to the next accepted
// entry, and the property calls then describe that entry, so they are asked only after it has
// returned true. The Names helpers collect a whole run into a list, whose order is checked along
// with its content. Dates are tested under a time zone set for that one test, and the mask and
// ordering functions are also called directly, without a folder.
class TDirContentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A writable array, not a pointer to a literal, because mkdtemp puts the unique name in
        // place of the X's in this very buffer.
        char tmpl[] = "/tmp/dapplemere-dir-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Makes the file, or empties an existing one, and returns its full path. The stream is a
    // temporary, so it is closed and its bytes written before the return. The default content is
    // one byte, which the size check in OffersFilesFoldersOrBothAsAsked relies on.
    std::string Touch(const std::string& name, const std::string& content = "x")
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Every accepted name, in the order given.
    static std::vector<std::string> Names(TIEDirContent& content, bool files, bool dirs, bool hidden)
    {
        std::vector<std::string> names;
        std::string name;
        // Continues from where content stands until the first false, so a caller that wants the
        // full list passes an enumeration not yet read from.
        while (content.GetItem(name, files, dirs, hidden))
            names.push_back(name);
        return names;
    }

    // Opens a new enumeration for each call, so two calls with different flags do not affect each
    // other. The mask goes behind the folder's path and a slash.
    std::vector<std::string> Names(const std::string& mask, bool files, bool dirs, bool hidden,
                                   bool checkLinks = false)
    {
        TIEDirContent content(dir + "/" + mask, checkLinks);
        return Names(content, files, dirs, hidden);
    }

    using TNames = std::vector<std::string>;
    // Has no slash at its end; whoever builds a path from it adds one.
    std::string dir;
};

TEST_F(TDirContentTest, EmptyOrMissingFolderYieldsNothing)
{
    TIEDirContent empty(dir + "/*.*", false);
    EXPECT_TRUE(empty.Valid());
    // Filled beforehand, so that the check below shows a failed GetItem clears the name and does
    // not just leave it alone.
    std::string name = "left over";
    EXPECT_FALSE(empty.GetItem(name, true, true, true));
    EXPECT_EQ(name, "");

    // The second pattern uses a regular file as if it were a folder. Touch creates that file only
    // when this list is built; done earlier, it would make the folder above no longer empty.
    for (const std::string& pattern : {dir + "/missing/*.*", Touch("file.bmp") + "/*.*"}) {
        TIEDirContent missing(pattern, false);
        EXPECT_FALSE(missing.Valid()) << pattern;
        EXPECT_FALSE(missing.GetItem(name, true, true, true)) << pattern;
    }
}

TEST_F(TDirContentTest, OffersFilesFoldersOrBothAsAsked)
{
    Touch("a.bmp");
    Touch("b.gif");
    fs::create_directory(dir + "/c");

    EXPECT_EQ(Names("*.*", true, false, false), (TNames{"a.bmp", "b.gif"}));
    EXPECT_EQ(Names("*.*", false, true, false), (TNames{"c"}));
    EXPECT_EQ(Names("*.*", true, true, false), (TNames{"a.bmp", "b.gif", "c"}));

    // The flags say what is offered, the properties what the current entry is. Entries come as
    // a.bmp, b.gif, c, so the second of the three calls only steps over b.gif.
    TIEDirContent content(dir + "/*.*", false);
    std::string name;
    ASSERT_TRUE(content.GetItem(name, true, true, false));
    EXPECT_FALSE(content.IsFolder());
    EXPECT_TRUE(content.IsRegularFile());
    EXPECT_EQ(content.FileSizeBytes(), 1);
    ASSERT_TRUE(content.GetItem(name, true, true, false));
    ASSERT_TRUE(content.GetItem(name, true, true, false));
    EXPECT_EQ(name, "c");
    EXPECT_TRUE(content.IsFolder());
    EXPECT_FALSE(content.IsRegularFile());
}

TEST_F(TDirContentTest, DotNamesAreHiddenAndOfferedOnlyWhenAsked)
{
    Touch(".hidden.bmp");
    fs::create_directory(dir + "/.git");
    Touch("seen.bmp");

    EXPECT_EQ(Names("*.*", true, true, false), (TNames{"seen.bmp"}));
    EXPECT_EQ(Names("*.*", true, true, true), (TNames{".git", ".hidden.bmp", "seen.bmp"}));

    TIEDirContent content(dir + "/*.*", false);
    std::string name;
    // Only files are asked for, so .git, which sorts first, is passed over and .hidden.bmp is the
    // first answer.
    ASSERT_TRUE(content.GetItem(name, true, false, true));
    EXPECT_EQ(name, ".hidden.bmp");
    EXPECT_TRUE(content.IsHiddenFile());
    ASSERT_TRUE(content.GetItem(name, true, false, true));
    EXPECT_FALSE(content.IsHiddenFile());
}

TEST_F(TDirContentTest, LinksToFoldersAreFoldersOnlyWithCheckLinks)
{
    fs::create_directory(dir + "/folder");
    Touch("file.bmp", "12345");
    fs::create_directory_symlink(dir + "/folder", dir + "/to-folder");
    fs::create_symlink(dir + "/file.bmp", dir + "/to-file.bmp");
    // The target is never made, so this link leads nowhere. It is still offered, among the files,
    // with and without CheckLinks.
    fs::create_symlink(dir + "/nowhere", dir + "/dangling");

    // Like a shortcut, a link is an entry of its own without CheckLinks.
    EXPECT_EQ(Names("*.*", false, true, false, false), (TNames{"folder"}));
    EXPECT_EQ(Names("*.*", true, false, false, false), (TNames{"dangling", "file.bmp", "to-file.bmp", "to-folder"}));
    EXPECT_EQ(Names("*.*", false, true, false, true), (TNames{"folder", "to-folder"}));
    EXPECT_EQ(Names("*.*", true, false, false, true), (TNames{"dangling", "file.bmp", "to-file.bmp"}));

    struct TCase {
        std::string name;
        bool checkLinks, folder, regular;
    };
    // Each row gives the entry, CheckLinks, and the expected IsFolder and IsRegularFile. A link
    // not followed is neither, and so is a dangling one even when followed.
    const TCase cases[] = {
        {"to-folder", true, true, false},  {"to-folder", false, false, false}, {"to-file.bmp", true, false, true},
        {"dangling", true, false, false},  {"dangling", false, false, false},
    };
    for (const TCase& c : cases) {
        TIEDirContent content(dir + "/*.*", c.checkLinks);
        std::string name;
        // The body is empty because the condition does the stepping. It stops with the wanted
        // entry as the current one, which the properties below need.
        while (content.GetItem(name, true, true, false) && name != c.name) {
        }
        ASSERT_EQ(name, c.name);
        EXPECT_EQ(content.IsFolder(), c.folder) << c.name << " " << c.checkLinks;
        EXPECT_EQ(content.IsRegularFile(), c.regular) << c.name << " " << c.checkLinks;
        // Of the rows, only to-file.bmp gets here; its target holds the five bytes "12345".
        if (c.regular) {
            EXPECT_EQ(content.FileSizeBytes(), 5) << "the size of what the link leads to";
        }
    }

    // The property can be switched between calls.
    TIEDirContent content(dir + "/to-*", false);
    // Set after construction but before the first GetItem. The mask lets both to-folder and
    // to-file.bmp through, and asking for folders only drops the second.
    content.SetCheckLinks(true);
    EXPECT_TRUE(content.CheckLinks());
    EXPECT_EQ(Names(content, false, true, false), (TNames{"to-folder"}));
}

TEST_F(TDirContentTest, SizesBeyond32Bits)
{
    const std::string path = Touch("huge.raw", "");
    // Sparse: the size is set, no block is written.
    ASSERT_EQ(::truncate(path.c_str(), 5LL * 1024 * 1024 * 1024), 0);
    // 5 GiB is 5368709120; kept in 32 bits it would come back as 1073741824. The LL in the
    // expected value makes the product 64-bit, since it would overflow an int.
    TIEDirContent content(dir + "/*.*", false);
    std::string name;
    ASSERT_TRUE(content.GetItem(name, true, false, false));
    EXPECT_EQ(content.FileSizeBytes(), 5LL * 1024 * 1024 * 1024);
}

// A local time as the file system keeps it.
TIEFileTime LocalTime(int y, int mo, int d, int h, int mi, int s, int ns = 0)
{
    // The fields count years from 1900 and months from 0, so March 2021 is 121 and 2. mktime reads
    // them in the zone in force at the call, so a test sets its zone first.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value has mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    return {std::int64_t(std::mktime(&tm)), ns};
}

// A time zone of the test's own for its lifetime, far from UTC, so that a
// date in UTC cannot pass for one in local time.
class TScopedTimeZone
{
public:
    explicit TScopedTimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            m_old = old, m_had = true;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts back the old value, or removes the variable if there was none; an empty TZ and an unset
    // one are different states. tzset makes the C library take up the change.
    ~TScopedTimeZone()
    {
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // A copy would restore the environment a second time, at the end of its own life.
    TScopedTimeZone(const TScopedTimeZone&) = delete;
    TScopedTimeZone& operator=(const TScopedTimeZone&) = delete;

private:
    // A copy of the text, since the pointer from getenv may not survive the setenv that follows.
    // It counts only when m_had is true.
    std::string m_old;
    bool m_had = false;
};

TEST_F(TDirContentTest, DatesAreDaysSince1899InLocalTime)
{
    // UTC+5:45, in the POSIX form that needs no time zone files.
    TScopedTimeZone zone("XYZ-5:45");
    const std::string path = Touch("dated.bmp");
    const TIEFileTime accessed = LocalTime(2021, 3, 4, 5, 6, 7);
    const TIEFileTime modified = LocalTime(2021, 3, 4, 18, 0, 0, 500'000'000);
    // utimensat takes the access time first and the modification time second. The two differ here,
    // so dates that were swapped would show.
    const timespec times[2] = {{time_t(accessed.Seconds), 0}, {time_t(modified.Seconds), 500'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    TIEDirContent content(dir + "/*.*", false);
    std::string name;
    ASSERT_TRUE(content.GetItem(name, true, false, false));
    // 4 March 2021 is day 44259.
    EXPECT_NEAR(content.AccessDate(), 44259 + (5 * 3600 + 6 * 60 + 7) / 86400.0, 1e-9);
    // 18:00 is three quarters of a day, and the half second adds about 0.0000058. The tolerance of
    // 1e-9 day is under a tenth of a millisecond, so a dropped fraction fails.
    EXPECT_NEAR(content.EditDate(), 44259.75 + 0.5 / 86400, 1e-9);
    // Made just now, whether the file system keeps birth times or not.
    const double now = IEFileTimeToDateTime({std::int64_t(std::time(nullptr)), 0});
    // Creation time cannot be set like the other two, so it is compared with the clock, give or
    // take five minutes.
    EXPECT_NEAR(content.CreateDate(), now, 5.0 / 1440);

    // Before the first day the time of day still counts forward.
    EXPECT_NEAR(IEFileTimeToDateTime(LocalTime(1899, 12, 29, 6, 0, 0)), -1.25, 1e-9);
    // Day 0 is 30 December 1899, so its noon is 0.5. The -1.25 above reads as day -1 plus a
    // quarter of a day, where a plain count of days would give -0.75.
    EXPECT_NEAR(IEFileTimeToDateTime(LocalTime(1899, 12, 30, 12, 0, 0)), 0.5, 1e-9);
}

TEST_F(TDirContentTest, MaskMatchesByExtensionInAnyCase)
{
    for (const char* name : {"a.bmp", "B.BMP", "c.Bmp", "d.bmp.txt", "e.bmpx", "noext", "f.png"})
        Touch(name);
    // The mask has to reach the end of the name, which leaves out d.bmp.txt and e.bmpx.
    EXPECT_EQ(Names("*.bmp", true, false, false), (TNames{"a.bmp", "B.BMP", "c.Bmp"}));
    EXPECT_EQ(Names("*.BMP", true, false, false), (TNames{"a.bmp", "B.BMP", "c.Bmp"}));
    // "*.*" is every name, those without a dot too.
    EXPECT_EQ(Names("*.*", true, false, false).size(), 7u);
    EXPECT_EQ(Names("?.png", true, false, false), (TNames{"f.png"}));

    EXPECT_TRUE(IEMatchesMask("x", "*"));
    EXPECT_FALSE(IEMatchesMask("x.bmp", ""));
    // A star also runs across dots: here it takes "a.b.c".
    EXPECT_TRUE(IEMatchesMask("a.b.c.JPG", "*.jpg"));
    // Backing up is bounded: a long name against many stars stays quick.
    EXPECT_FALSE(IEMatchesMask(std::string(5000, 'a'), "*a*a*a*a*a*a*a*b"));
}

TEST(IENaturalLess, OrdersAsAFileManagerShows)
{
    // Digits compare by value, so 2 comes before 10, and 01 follows 1 as the same number. Names
    // equal but for case put the capital first. The two longest numbers, 20 and 21 digits, do not
    // fit in 64 bits, and bytes above ASCII come after z.
    const std::vector<std::string> expected = {
        ".hidden", "1.bmp", "2.bmp", "10.bmp", "_under", "A.bmp", "a.bmp", "a.bmp.txt", "img",
        "IMG1.bmp", "img1.bmp", "img01.bmp", "img2.bmp", "img10.bmp", "img10a.bmp", "img99999999999999999999.bmp",
        "img100000000000000000000.bmp", "z", "\xc3\xa9t\xc3\xa9.bmp",
    };
    std::vector<std::string> shuffled = expected;
    // Reversing and rotating gives the same disorder on every run, so a failure can be repeated.
    std::reverse(shuffled.begin(), shuffled.end());
    std::rotate(shuffled.begin(), shuffled.begin() + 7, shuffled.end());
    std::sort(shuffled.begin(), shuffled.end(),
              [](const std::string& a, const std::string& b) { return IENaturalLess(a, b); });
    EXPECT_EQ(shuffled, expected);

    // A strict order: no name before itself, and of two different names
    // exactly one comes first.
    for (const std::string& a : expected) {
        EXPECT_FALSE(IENaturalLess(a, a)) << a;
        for (const std::string& b : expected)
            if (a != b) {
                EXPECT_NE(IENaturalLess(a, b), IENaturalLess(b, a)) << a << " / " << b;
            }
    }
}

TEST_F(TDirContentTest, EntriesComeInNaturalOrder)
{
    for (const char* name : {"img10.bmp", "img2.bmp", "IMG1.bmp", "img1.BMP", "a.bmp"})
        Touch(name);
    EXPECT_EQ(Names("*.*", true, false, false),
              (TNames{"a.bmp", "IMG1.bmp", "img1.BMP", "img2.bmp", "img10.bmp"}));
}

TEST_F(TDirContentTest, NamesAreBytesAsTheFileSystemHasThem)
{
    const std::vector<std::string> odd = {
        std::string(255, 'n'),    // the longest name ext4 takes
        "line\nbreak.bmp",        // a newline
        "\xff\xfe not utf-8.bmp", // not UTF-8
        " leading blank.bmp",
        "star*and?mark.bmp",
    };
    for (const std::string& name : odd)
        Touch(name);
    std::vector<std::string> want = odd;
    // The expected order comes from IENaturalLess itself, so this test is about the bytes of the
    // names; the order has its own tests.
    std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) { return IENaturalLess(a, b); });
    EXPECT_EQ(Names("*.*", true, false, false), want);

    std::vector<std::string> strings = {"replaced"};
    // The last argument asks for full paths. Four of the five names end in .bmp, all but the 255
    // n's, and "replaced" must be gone.
    TIEDirContent::PopulateStrings(dir + "/*.bmp", strings, true, false, false, true);
    ASSERT_EQ(strings.size(), 4u);
    for (const std::string& path : strings) {
        EXPECT_EQ(path.compare(0, dir.size() + 1, dir + "/"), 0) << path;
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    // The four paths from before are replaced, not added to, and without the last flag the bare
    // name comes back.
    TIEDirContent::PopulateStrings(dir + "/line*", strings, true, false, false, false);
    EXPECT_EQ(strings, (TNames{"line\nbreak.bmp"}));
}

TEST_F(TDirContentTest, SpecialFilesAreNeitherFoldersNorRegularFiles)
{
    ASSERT_EQ(::mkfifo((dir + "/pipe.bmp").c_str(), 0600), 0);
    TIEDirContent content(dir + "/*.*", true);
    std::string name;
    // Asked for files only, the enumeration still offers the pipe, so being offered as a file does
    // not mean IsRegularFile is true.
    ASSERT_TRUE(content.GetItem(name, true, false, false));
    EXPECT_EQ(name, "pipe.bmp");
    EXPECT_FALSE(content.IsFolder());
    EXPECT_FALSE(content.IsRegularFile());
}

} // namespace
