/*
 * Tests the framework string, path and list helpers. Most tests run a table of input and expected
 * output through one function and print the input when a row fails. The cache-buster tests are
 * paired: HideCacheBusters is fed real output of AddCacheBuster. GetOnDiskPath runs against a real
 * directory tree made in a TempDir, and it briefly changes the process's current directory, then
 * restores it.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "framework/ulibStrUtils.h"
#include "framework/ulibUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/FileUtils.h"
#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

using testsupport::TempDir;

// In the first row, ':' and '/' become blanks and the outer blanks are trimmed, so ": " leaves two
// blanks. The 250-character row shows the limit: the result is 197 characters plus "...", which is
// 200.
TEST(SafeFileName, TableOfCases)
{
    const std::string long250(250, 'x');
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"  report: 2019/05  ", "report  2019 05"},
        {"Sales Web", "Sales Web"},
        {"a\tb\x01"
         "c",
         "a b c"},  // control characters become blanks
        {"mail@host|\"x\"<y>?*", "mail host  x  y"},
        {"C:\\dir\\file.txt", "C  dir file.txt"},
        {long250, std::string(197, 'x') + "..."},
        {" \t ", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SafeFileName(c.text), c.expected) << c.text;
    // Shortened before the replacement: the cut-off part never reaches it.
    const std::string longWithColon = std::string(198, 'y') + ":zz";
    // The text is 198 + 3 = 201 characters, over the 200 limit, so the colon at position 199 lies
    // in the part that is dropped.
    EXPECT_EQ(SafeFileName(longWithColon), std::string(197, 'y') + "...");
}

TEST(SafeFileName, ValidityAndShortening)
{
    // " a " passes with a limit of 1, so the blanks are trimmed before the length check.
    EXPECT_TRUE(IsValidFileName(" a ", 1));
    EXPECT_FALSE(IsValidFileName("ab", 1));
    EXPECT_FALSE(IsValidFileName("  ", 10));
    EXPECT_FALSE(IsValidFileName("a@b", 10));
    EXPECT_TRUE(IsValidFileName("a\tb", 10));  // control characters do not make it invalid
    // The "..." counts toward the limit: 3 kept characters plus 3 dots make 6. A limit of 0 leaves
    // the text unshortened.
    EXPECT_EQ(ShortenText("abcdefgh", 6), "abc...");
    EXPECT_EQ(ShortenText("abcdef", 6), "abcdef");
    EXPECT_EQ(ShortenText("abcdef", 0), "abcdef");
    // Only a leading double backslash counts as UNC; one backslash does not.
    EXPECT_TRUE(IsUNCPath("\\\\server\\share"));
    EXPECT_FALSE(IsUNCPath("\\dir"));
    EXPECT_EQ(IncludeBackslash("C:\\a"), "C:\\a\\");
    EXPECT_EQ(IncludeBackslash("C:\\a\\"), "C:\\a\\");
}

TEST(UrlDecode, TableOfCases)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"a%20b+c%zz", "a b c"},
        {"%41%62%7e", "Ab~"},
        {"%00x", "x"},  // a zero byte appends nothing
        {"%e4", "\xe4"},
        {"%+1", ""},       // "+" turned blank first: an invalid pair
        {"100%", "100"},   // a "%" at the very end
        {"100%4", "100"},  // one character after it
        {"%", ""},
        {"%%41", "1"},  // "%4" is invalid and consumed, "1" copied
        {"plain", "plain"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UrlDecode(c.text), c.expected) << c.text;
    // A trailing "%" at the end of a buffer with nothing behind it.
    const std::string buffer = "ab%";
    // The view ends exactly at the '%', so the decoder must stop at the view's length instead of
    // reading to a terminating zero.
    EXPECT_EQ(UrlDecode(std::string_view(buffer.data(), 3)), "ab");
}

TEST(AddCacheBuster, AppendsLocalTimeStamp)
{
    SYSTEMTIME before, after;
    GetLocalTime(&before);
    // The stamp is taken between two GetLocalTime calls, so its time must fall between the two
    // readings.
    const std::wstring url = AddCacheBuster(L"http://127.0.0.1/apps/A.cnf");
    GetLocalTime(&after);
    const std::wstring prefix = L"http://127.0.0.1/apps/A.cnf?_dc=";
    ASSERT_EQ(url.substr(0, prefix.size()), prefix);
    const std::wstring stamp = url.substr(prefix.size());
    // 17 digits are day 2, month 2, year 4, hour 2, minute 2, second 2 and millisecond 3, which
    // are the offsets the lambda reads below.
    ASSERT_EQ(stamp.size(), 17u);
    ASSERT_EQ(stamp.find_first_not_of(L"0123456789"), std::wstring::npos);
    auto field = [&](size_t at, size_t n) { return static_cast<WORD>(std::stoi(stamp.substr(at, n))); };
    SYSTEMTIME t{};
    t.wDay = field(0, 2);
    t.wMonth = field(2, 2);
    t.wYear = field(4, 4);
    t.wHour = field(8, 2);
    t.wMinute = field(10, 2);
    t.wSecond = field(12, 2);
    t.wMilliseconds = field(14, 3);
    FILETIME fb, fs, fa;
    // The three times are converted to FILETIME so that CompareFileTime can order them. The
    // conversion ignores wDayOfWeek, which stays zero in t.
    ASSERT_TRUE(SystemTimeToFileTime(&before, &fb));
    ASSERT_TRUE(SystemTimeToFileTime(&t, &fs));
    ASSERT_TRUE(SystemTimeToFileTime(&after, &fa));
    EXPECT_LE(CompareFileTime(&fb, &fs), 0);
    EXPECT_LE(CompareFileTime(&fs, &fa), 0);
}

TEST(HideCacheBusters, TakesOutEverySuffixOfAddCacheBuster)
{
    // The URL is converted to narrow text because HideCacheBusters works on std::string.
    const std::string url = rtl::WideToString(AddCacheBuster(L"http://h/apps/A.cnf"));
    EXPECT_EQ(HideCacheBusters("Error reading source file " + url + ". Too slow."),
              "Error reading source file http://h/apps/A.cnf. Too slow.");
    // Both stamps in the one text are removed, not only the first.
    EXPECT_EQ(HideCacheBusters("\"" + url + "\" and \"" + url + "\""),
              "\"http://h/apps/A.cnf\" and \"http://h/apps/A.cnf\"");
    EXPECT_EQ(HideCacheBusters("no URL at all"), "no URL at all");
}

TEST(GetOnDiskPath, SpellsEveryLevelAsOnDisk)
{
    TempDir dir;
    ASSERT_TRUE(rtl::ForceDirectories(dir / "MixedCase\\SubDir"));
    testsupport::WriteAll(dir / "MixedCase\\SubDir\\ReadMe.TXT", "x");
    // The expected values are built on the on-disk spelling of the temp root, so that spelling
    // itself does not matter to the test.
    const std::string onDisk = GetOnDiskPath(dir.Path());

    EXPECT_EQ(GetOnDiskPath(dir / "mixedcase\\SUBDIR\\readme.txt"), onDisk + "\\MixedCase\\SubDir\\ReadMe.TXT");
    EXPECT_EQ(GetOnDiskPath(dir / "MIXEDCASE\\subdir\\"), onDisk + "\\MixedCase\\SubDir");  // trailing "\" dropped
    // The ".." and "." steps are resolved before each level is matched against the disk.
    EXPECT_EQ(GetOnDiskPath(dir / "mixedcase\\..\\MixedCase\\.\\subdir"), onDisk + "\\MixedCase\\SubDir");
    EXPECT_EQ(GetOnDiskPath("c:\\"), "C:\\");
    EXPECT_EQ(GetOnDiskPath("\\\\server\\Share\\x"), "\\\\server\\Share\\x");  // UNC unchanged

    const std::string current = rtl::GetCurrentDir();
    ASSERT_TRUE(SetCurrentDirectoryA((dir / "MixedCase").c_str()));
    EXPECT_EQ(GetOnDiskPath("subdir"), onDisk + "\\MixedCase\\SubDir");
    SetCurrentDirectoryA(current.c_str());

    const std::string missing = dir / "MixedCase\\Nope\\SubDir";
    try {
        // FAIL is reached only if no exception was thrown. The missing level "Nope" must produce
        // exactly this message.
        GetOnDiskPath(missing);
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_STREQ(e.ClassName(), "Exception");
        EXPECT_EQ(e.Message(), "Path " + missing + " does not exist!");
    }
    // A wildcard in the last level also throws.
    EXPECT_THROW(GetOnDiskPath(dir / "MixedCase\\Sub*"), rtl::Exception);
}

TEST(GetTempDir, TrailingBackslashAndExists)
{
    const std::string temp = GetTempDir();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), '\\');
    EXPECT_TRUE(rtl::DirectoryExists(temp));
}

TEST(FreeObjects, FreesAndRemovesFirstItemFirst)
{
    // The vector is static because a destructor of a local struct cannot capture locals.
    static std::vector<std::string> freed;
    struct Named : rtl::TObject {
        explicit Named(std::string n) : name(std::move(n)) {}
        ~Named() override { freed.push_back(name); }
        std::string name;
    };
    freed.clear();
    rtl::TStringList list;
    list.AddObject("a", new Named("a"));
    // This item has no object, and FreeObjects passes over it.
    list.Add("none");
    list.AddObject("c", new Named("c"));
    FreeObjects(list);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(freed, (std::vector<std::string>{"a", "c"}));

    // Freeing an owning list must call each destructor only once, so the count rises by exactly
    // one, to 3.
    rtl::TStringList owning(true);  // no double free with a list that owns its objects
    owning.AddObject("b", new Named("b"));
    FreeObjects(owning);
    EXPECT_EQ(freed.back(), "b");
    EXPECT_EQ(freed.size(), 3u);
}

TEST(StrUtils, TextMatchesCharSetTable)
{
    struct Case {
        const char* text;
        const char* allowed;
        const char* once;
        bool expected;
    };
    // Characters in the third string may occur at most once. The "1-" row shows they may stand
    // anywhere, and empty text never matches.
    const Case cases[] = {
        {"123", "0123456789", "", true},
        {"1.5", "0123456789", ".", true},
        {"1.5.", "0123456789", ".", false},
        {"-1.5", "0123456789", "-.", true},
        {"", "0123456789", "", false},
        {"a", "0123456789", "", false},
        {"..", "", ".", false},
        {"1-", "0123456789", "-", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextMatchesCharSet(c.text, c.allowed, c.once), c.expected) << c.text;
}

TEST(StrUtils, PosBackTable)
{
    struct Case {
        const char* text;
        const char* pattern;
        int count;
        int expected;
    };
    // The results are 1-based and 0 means not found. A positive count limits the search to that
    // many leading characters: "abca" gives 2. A count of 0 or one past the length searches the
    // whole text. A negative count matches case-insensitively, so "BC" with -6 finds 5.
    const Case cases[] = {
        {"abcabc", "bc", 0, 5},  {"abcabc", "bc", 4, 2},  {"abcabc", "bc", 5, 5},    {"abcabc", "BC", 6, 0},
        {"abcabc", "BC", -6, 5}, {"abcabc", "BC", -4, 2}, {"a.b.c", "?.", 0, 3},     {"abc", "", 0, 0},
        {"ab", "abc", 0, 0},     {"abcabc", "a", 100, 4}, {"x\xe4y", "\xc4", -3, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PosBack(c.text, c.pattern, c.count), c.expected) << c.text << " / " << c.pattern << " / " << c.count;
}
