// The window unit's text and path helpers that every command relies on.

#include "app/uMain.h"

#include "ScopedLocale.h"
#include "widgets/TStatusBar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QTemporaryDir>

#include <climits>
#include <string>
#include <vector>

namespace {

TEST(InsertThousandSeparators, PutsTheSeparatorBeforeEveryThirdDigitFromTheRight)
{
    // Groups are counted from the right, so 12345 splits into 12 and 345. A number whose length is
    // a multiple of three, such as 100000, gets no separator in front.
    struct TCase {
        const char* text;
        const char* separator;
        const char* expected;
    };
    const TCase cases[] = {
        {"", ",", ""},
        {"0", ",", "0"},
        {"999", ",", "999"},
        {"1000", ",", "1,000"},
        {"12345", ",", "12,345"},
        {"100000", ",", "100,000"},
        {"1234567", ",", "1,234,567"},
        {"1000", ".", "1.000"},
        {"1234567", ".", "1.234.567"},
        // A separator of more than one byte in UTF-8 (a narrow no-break space).
        {"1234567", "\u202f", "1\u202f234\u202f567"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(InsertThousandSeparators(c.text, c.separator), c.expected)
            << c.text << " with '" << c.separator << "'";
}

TEST(FormatThousands, UsesTheSeparatorOfTheUsersLocale)
{
    struct TCase {
        QLocale locale;
        std::int64_t value;
        const char* expected;
    };
    // The largest 64-bit value has 19 digits, so one digit stands alone before six full groups.
    const TCase cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), 0, "0"},
        {QLocale(QLocale::English, QLocale::UnitedStates), 999, "999"},
        {QLocale(QLocale::English, QLocale::UnitedStates), 1000, "1,000"},
        {QLocale(QLocale::English, QLocale::UnitedStates), 1234567, "1,234,567"},
        {QLocale(QLocale::German, QLocale::Germany), 1000, "1.000"},
        {QLocale(QLocale::German, QLocale::Germany), 1234567, "1.234.567"},
        {QLocale(QLocale::English, QLocale::UnitedStates), LLONG_MAX, "9,223,372,036,854,775,807"},
    };
    for (const TCase& c : cases) {
        // Made anew in each round, so every value is formatted while its own locale is in force.
        TScopedLocale locale(c.locale);
        EXPECT_EQ(FormatThousands(c.value), c.expected)
            << c.value << " in " << c.locale.name().toStdString();
    }
}

// Measures with the same font that Shorten and Ellipsize pass on. Limits derived from it are exact
// to the pixel, whichever font the machine has.
int Width(const std::string& text)
{
    return QFontMetrics(QApplication::font()).horizontalAdvance(QString::fromStdString(text));
}

// Supplies the font metrics, so a case needs only the path and the room in pixels.
std::string Shorten(const std::string& path, int maxWidth)
{
    return ShortenFolderPath(path, QFontMetrics(QApplication::font()), maxWidth);
}

TEST(ShortenFolderPath, DropsLeadingFoldersOneByOneUntilThePathFits)
{
    // Each path, then what it becomes as the room shrinks, step by step.
    const std::vector<std::vector<std::string>> sequences = {
        {"C:/Users/Owner/Pictures/Trip/Day1", "C:/.../Owner/Pictures/Trip/Day1",
         "C:/.../Pictures/Trip/Day1", "C:/.../Trip/Day1", "C:/.../Day1", ".../Day1", "Day1"},
        {"/home/owner/Pictures/Trip/Day1", "/.../owner/Pictures/Trip/Day1",
         "/.../Pictures/Trip/Day1", "/.../Trip/Day1", "/.../Day1", ".../Day1", "Day1"},
        {"Pictures/Trip/Day1", ".../Trip/Day1", ".../Day1", "Day1"},
        // A hidden folder goes whole, like any other folder.
        {"/home/.cache/thumbs", "/.../.cache/thumbs", "/.../thumbs", ".../thumbs", "thumbs"},
        // A drive right before the last component goes last.
        {"C:/Day1", "C:Day1", "Day1"},
    };
    for (const auto& steps : sequences) {
        const std::string& path = steps.front();
        SCOPED_TRACE(path);
        // A path exactly as wide as the room counts as fitting; the limit is inclusive.
        EXPECT_EQ(Shorten(path, Width(path)), path) << "fits as it is";
        EXPECT_EQ(Shorten(path, 100000), path);
        // Each step is tried at both ends of its range. For "C:/Day1", one pixel less than its
        // full width gives "C:Day1", and so does the exact width of "C:Day1"; one pixel less than
        // that leaves "Day1".
        for (std::size_t i = 1; i < steps.size(); ++i) {
            // Exactly the room of step i, and one pixel less than step i - 1.
            EXPECT_EQ(Shorten(path, Width(steps[i])), steps[i]);
            EXPECT_EQ(Shorten(path, Width(steps[i - 1]) - 1), steps[i]);
        }
        // The last component is never cut, however small the room.
        EXPECT_EQ(Shorten(path, 0), steps.back());
    }
    // With nothing to drop, the text comes back whole even with no room: an empty path stays empty
    // and a single name is not cut.
    EXPECT_EQ(Shorten("", 0), "");
    EXPECT_EQ(Shorten("Day1", 0), "Day1");
}

// With pathEllipsis true the cut falls in the middle and the last component stays; with false the
// end of the text is cut.
std::string Ellipsize(bool pathEllipsis, const std::string& text, int maxWidth)
{
    return EllipsizeText(pathEllipsis, text, QFontMetrics(QApplication::font()), maxWidth);
}

TEST(EllipsizeText, LeavesEmptyAndFittingTextsAlone)
{
    for (bool path : {false, true}) {
        // An empty text gets no dots even without room, since nothing was cut from it.
        EXPECT_EQ(Ellipsize(path, "", 0), "");
        EXPECT_EQ(Ellipsize(path, "", 225), "");
        EXPECT_EQ(Ellipsize(path, "photo.png", 225), "photo.png");
        EXPECT_EQ(Ellipsize(path, "photo.png", Width("photo.png")), "photo.png");
    }
}

TEST(EllipsizeText, CutsATooWideTextWithThreeDots)
{
    const std::string name = "a very long file name of a holiday picture.png";
    // Half the full width is too little for the name and still leaves room for some letters before
    // the dots.
    const int room = Width(name) / 2;

    const std::string end = Ellipsize(false, name, room);
    // More than three characters means that some of the name is left. It also keeps the size() - 3
    // below from wrapping around, which is why this check stops the test.
    ASSERT_GT(end.size(), 3u);
    EXPECT_EQ(end.substr(end.size() - 3), "...");
    // Everything before the dots must be the unchanged start of the name.
    EXPECT_EQ(name.compare(0, end.size() - 3, end, 0, end.size() - 3), 0) << end;
    EXPECT_LE(Width(end), room);
    // The longest start that fits: one more character would not.
    EXPECT_GT(Width(name.substr(0, end.size() - 2) + "..."), room) << end;

    const std::string path = "/home/owner/Pictures/Holidays/Summer/beach.png";
    // Ten pixels short of the full width, so something has to go, but both the start of the path
    // and the file name can stay.
    const std::string middle = Ellipsize(true, path, Width(path) - 10);
    EXPECT_LE(Width(middle), Width(path) - 10);
    EXPECT_NE(middle.find(".../beach.png"), std::string::npos) << middle;
    EXPECT_EQ(middle.compare(0, 5, "/home"), 0) << middle;

    // No room at all still shows that something was cut.
    EXPECT_EQ(Ellipsize(false, name, 0), "...");
    // Characters are never split: each non-ASCII letter is two bytes here.
    const std::string umlauts = "ÄÖÜäöüÄÖÜäöüÄÖÜäöü";
    const std::string cut = Ellipsize(false, umlauts, Width(umlauts) / 2);
    // Without the three bytes of the dots, the rest must be an even number of bytes; an odd one
    // would mean a letter cut in half.
    EXPECT_EQ((cut.size() - 3) % 2, 0u) << cut;
}

// Points the desktop lookup at a home folder of the test's own.
class TDesktopFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folder was made when the fixture was constructed; if that failed, its path must not
        // be used as a home.
        ASSERT_TRUE(home.isValid());
        savedHome = qgetenv("HOME");
        savedConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
        // The tests put user-dirs.dirs in here, and opening a file for writing does not create its
        // folder.
        ASSERT_TRUE(QDir(home.path()).mkpath(".config"));
    }

    void TearDown() override
    {
        qputenv("HOME", savedHome);
        // An empty value stands for a variable that was not set, so it is removed again.
        if (savedConfig.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", savedConfig);
    }

    // Deletes the folder in its destructor, which runs after TearDown has put the variables back.
    QTemporaryDir home;
    QByteArray savedHome, savedConfig;
};

TEST_F(TDesktopFolder, IsTheXdgDesktopFolderEndingWithASlash)
{
    // A name other than Desktop, so the answer can come only from the configuration file and not
    // from the fallback.
    ASSERT_TRUE(QDir(home.path()).mkpath("Schreibtisch"));
    QFile dirs(home.path() + "/.config/user-dirs.dirs");
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    // $HOME goes into the file literally; the lookup replaces it with the home folder set in
    // SetUp.
    dirs.write("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    // Closing writes out the buffered line, which must be on disk before the lookup reads the
    // file.
    dirs.close();

    EXPECT_EQ(GetDesktopFolder(), home.path().toStdString() + "/Schreibtisch/");
}

TEST_F(TDesktopFolder, FallsBackToDesktopInTheHomeFolderWithoutCreatingIt)
{
    // No user-dirs.dirs is written here, so the lookup has only the home folder to go by. The path
    // is answered although no such folder exists, so a caller has to check for it.
    EXPECT_EQ(GetDesktopFolder(), home.path().toStdString() + "/Desktop/");
    EXPECT_FALSE(QDir(home.path() + "/Desktop").exists());
}

TEST(ClearStatusBar, EmptiesEveryPanel)
{
    TStatusBar bar;
    for (int width : {200, 100, 50})
        bar.AddPanel(width);
    // Every panel gets a text first; panels that start out empty would prove nothing about the
    // clearing.
    for (int i = 0; i < bar.PanelCount(); ++i)
        bar.SetPanelText(i, "text " + std::to_string(i));

    ClearStatusBar(&bar);
    for (int i = 0; i < bar.PanelCount(); ++i)
        EXPECT_EQ(bar.PanelText(i), "") << "panel " << i;
}

} // namespace
