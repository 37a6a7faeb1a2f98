/*
 * Exercises the log file writer in a temporary directory. Each test builds a TzrLogFileWriter from
 * its eight constructor arguments and writes entries with Log. Flush or the destructor puts them
 * on disk, and the test reads the file back as text. Entry lines are matched as timestamp, entry
 * type, act type and message separated by tabs. Failures of a writer that did not initialise come
 * back through OnLog, not as exceptions.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/TestSupport.h"
#include "framework/uclLogwriter.h"

using testsupport::FileExists;
using testsupport::ReadAll;
using testsupport::TempDir;

namespace {

// Returns the last CRLF-terminated line that contains a tab, or an empty string if none does. Text
// after the final CRLF is never examined.
std::string LastEntryLine(const std::string& text)
{
    std::string last;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = text.substr(start, end - start);
        if (line.find('\t') != std::string::npos)
            last = line;
    }
    return last;
}

}  // namespace

TEST(LogWriter, KindsBecomeEntryTypes)
{
    TempDir dir;
    TzrLogFileWriter writer(dir.Path(), "Kinds", 0, 3, false, false, "", "");
    ASSERT_TRUE(writer.IsInitialized());
    EXPECT_EQ(writer.GetFileName(), "Kinds.log");
    // Kind 200 is outside the named kinds and is expected to be written as Information, the same
    // as kind 3.
    const struct {
        uint8_t kind;
        const char* type;
    } cases[] = {{0, "Error"}, {1, "Critical Error"}, {2, "Warning"}, {3, "Information"}, {200, "Information"}};
    // Group 1 is AM or PM, group 2 the entry type, group 3 the act type and group 4 the message
    // text.
    const std::regex entry(R"(\d{1,2}/\d{1,2}/\d{4} \d{1,2}:\d\d:\d\d (AM|PM)\t([^\t]*)\t([^\t]*)\t(.*))");
    for (const auto& c : cases) {
        writer.Log(c.kind == 1 ? "" : "Act", "text " + std::to_string(c.kind), c.kind);
        // Each entry is flushed before the read so that it is already in the file when
        // LastEntryLine looks for it.
        writer.Flush();
        const std::string line = LastEntryLine(ReadAll(dir / "Kinds.log"));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
        EXPECT_EQ(m[2].str(), c.type);
        EXPECT_EQ(m[3].str(), c.kind == 1 ? "" : "Act");  // Log("", "x", 1): empty act type column
        EXPECT_EQ(m[4].str(), "text " + std::to_string(c.kind));
    }
}

TEST(LogWriter, ConstructorSettings)
{
    const std::string stamp = R"(-\d\d [A-Z][a-z]{2} \d{4})";
    // fileOptionKind 7 is expected to fall back to foAppend and suffixKind 9 to fnNone. With the
    // suffix switch off, the stored option still reads fnDateHrMinSs, but the file name carries no
    // stamp.
    const struct {
        uint8_t fileOptionKind, suffixKind;
        bool suffixOn;
        TzrFileOption option;
        TzrFileNameSuffixOpt suffix;
        std::string name;
    } cases[] = {
        {0, 0, true, foAppend, fnDateOnly, "W" + stamp + R"(\.log)"},
        {1, 1, true, foReWrite, fnDateHrMin, "W" + stamp + R"(-\d{4}Hrs\.log)"},
        {7, 2, true, foAppend, fnDateHrMinSs, "W" + stamp + R"(-\d{4}-\d\dHrs\.log)"},
        {0, 2, false, foAppend, fnDateHrMinSs, R"(W\.log)"},  // the suffix switch is given last
        {0, 9, true, foAppend, fnNone, R"(W\.log)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        TzrLogFileWriter writer(dir.Path(), "W", c.fileOptionKind, c.suffixKind, true, c.suffixOn, "H1", "H2");
        TzrLogFile* log = writer.GetLogFile();
        EXPECT_EQ(log->FileOption(), c.option);
        EXPECT_EQ(log->NameSuffixOption(), c.suffix);
        EXPECT_TRUE(std::regex_match(writer.GetFileName(), std::regex(c.name))) << writer.GetFileName();
        EXPECT_TRUE(log->PrefixLineWithTime());
        EXPECT_TRUE(log->MultiThreadSafe());
        EXPECT_TRUE(writer.GetSuppressExceptions());
        // The directory comes back with a backslash appended.
        EXPECT_EQ(log->FileDirectory(), dir.Path() + "\\");
        EXPECT_EQ(log->Header1(), "H1");
        EXPECT_EQ(log->Header2(), "H2");
    }
}

TEST(LogWriter, DestructorClosesTheFile)
{
    TempDir dir;
    {
        // No Flush is called: destroying the writer must both write the pending entry and append
        // the End of Log line.
        TzrLogFileWriter writer(dir.Path(), "Closed", 0, 3, false, false, "", "");
        writer.Log("", "last", 3);
    }
    const std::string text = ReadAll(dir / "Closed.log");
    EXPECT_NE(text.find("\tInformation\t\tlast\r\n"), std::string::npos);
    EXPECT_NE(text.find("         End of Log: "), std::string::npos);
}

TEST(LogWriter, FailuresReachOnLogAndLogCallsAreIgnored)
{
    TempDir dir;
    TzrLogFileWriter first(dir.Path(), "Busy", 0, 3, false, false, "", "");
    // The first writer already holds Closed-style ownership of Busy.log, so the second cannot
    // initialise.
    TzrLogFileWriter second(dir.Path(), "Busy", 0, 3, false, false, "", "");  // the file is taken
    EXPECT_TRUE(first.IsInitialized());
    EXPECT_FALSE(second.IsInitialized());

    struct Report {
        EzrLogFileExceptionClass cls;
        int code;
        std::string message;
    };
    std::vector<Report> reports;
    // With a handler set, Log and Flush on the uninitialised writer report here instead of
    // throwing.
    second.OnLog = [&](EzrLogFileExceptionClass cls, int code, const std::string& message) {
        reports.push_back({cls, code, message});
    };
    EXPECT_NO_THROW(second.Log("Act", "ignored", 0));
    EXPECT_NO_THROW(second.Flush());
    // One report comes from Log, with code 2004, and one from Flush, with code 2000.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].cls, EzrLogFileException::Class());
    EXPECT_EQ(reports[0].code, 2004);
    EXPECT_EQ(reports[0].message, " Cannot Write.File not initializedPlease Initialize log file using Initialize");
    EXPECT_EQ(reports[1].code, 2000);

    // Initialising again fails the same way, through the event.
    second.Initialize();
    EXPECT_EQ(reports.back().code, 2001);
    first.Flush();
    EXPECT_EQ(ReadAll(dir / "Busy.log").find("ignored"), std::string::npos);

    // A bad name given to the constructor is reported as well, and the
    // component falls back to its default name.
    TzrLogFileWriter badName(dir.Path(), "bad.name", 0, 3, false, false, "", "");
    // A name containing a dot is refused, and the default name is used instead.
    EXPECT_EQ(badName.GetFileName(), "LogFile1.log");
    EXPECT_TRUE(FileExists(dir / "LogFile1.log"));
}
