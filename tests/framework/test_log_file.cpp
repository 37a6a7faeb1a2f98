#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "common/TestSupport.h"
#include "framework/uzrLogFileComponent.h"

using testsupport::FileExists;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

const std::string kStars(65, '*');
const std::string kDashes(65, '-');
const char* const kNotice = " This log file has exceeded the max allowed size of 100 KiloBytes.";
const char* const kRolloverFailed = "Could not generate another log file. Continuing to write in the same file.";

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

size_t Count(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

struct Failure {
    EzrLogFileExceptionClass cls;
    int code;
    std::string text;
};

// A component in a temporary folder that records its failures.
struct LogFixture {
    explicit LogFixture(const TempDir& dir, const std::string& name = "Test")
    {
        log.SetFileDirectory(dir.Path());
        log.SetFileName(name);
        log.OnLogFileFailed = [this](TzrLogFile*, EzrLogFileExceptionClass cls, int code, const std::string& text) {
            failures.push_back({cls, code, text});
        };
    }
    TzrLogFile log;
    std::vector<Failure> failures;
};

// Writes entries of about 1 KB until the next one rolls the file over.
void FillToLimit(TzrLogFile& log)
{
    const int64_t limit = static_cast<int64_t>(log.MaxLogFileSize()) * 1024 - 410;
    const std::string text(1000, 'x');
    while (log.BytesWritten() < limit)
        log.WriteEntry("D", letInformation, "fill", text);
}

const std::regex kDateTime(R"(\d{1,2}/\d{1,2}/\d{4}( \d{1,2}:\d\d:\d\d (AM|PM))?)");
const std::regex kPrefixDate(R"(\d\d-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d (AM|PM))");

}  // namespace

TEST(LogFile, LineFormatsOfAWholeFile)
{
    TempDir dir;
    LogFixture f(dir, "Formats");
    f.log.SetHeader1("First header");
    f.log.SetLinePrefixDateFormat("dd-MMM-yy hh:nn:ss AM/PM");
    f.log.Initialize(false);
    ASSERT_TRUE(f.log.Initialized());
    EXPECT_EQ(f.log.FileName(), "Formats.log");
    f.log.WriteEntry("D1", letInformation, "Act", "zero");
    f.log.WriteEntry("D1", letWarning, "", "one");
    f.log.WriteEntry("D1", letError, "A", "two");
    f.log.WriteEntry("D1", letCriticalError, "A", "three");
    f.log.WriteEntry(" ", letInformation, "A", "now");
    f.log.WriteLine("free");
    f.log.SetPrefixLineWithTime(true);
    f.log.WriteLine("stamped");
    f.log.WriteIsolator();
    f.log.CloseFile();
    EXPECT_FALSE(f.log.Initialized());
    EXPECT_TRUE(f.failures.empty());

    const std::vector<std::string> lines = Lines(ReadAll(dir / "Formats.log"));
    ASSERT_EQ(lines.size(), 16u) << ReadAll(dir / "Formats.log");
    const std::vector<std::string> fixed = {kStars,
                                            "",
                                            kStars,
                                            "First header",
                                            "",
                                            "D1\tInformation\tAct\tzero",
                                            "D1\tWarning\t\tone",
                                            "D1\tError\tA\ttwo",
                                            "D1\tCritical Error\tA\tthree",
                                            "",
                                            " free",
                                            "",
                                            " " + std::string(55, '-'),
                                            kStars,
                                            "",
                                            kStars};
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!fixed[i].empty() || i == 4) {
            EXPECT_EQ(lines[i], fixed[i]) << "line " << i;
        }
    }
    const std::string start = "     Starting log : ";
    const std::string end = "         End of Log: ";
    ASSERT_EQ(lines[1].substr(0, start.size()), start);
    EXPECT_TRUE(std::regex_match(lines[1].substr(start.size()), kDateTime)) << lines[1];
    ASSERT_EQ(lines[14].substr(0, end.size()), end);
    EXPECT_TRUE(std::regex_match(lines[14].substr(end.size()), kDateTime)) << lines[14];

    std::smatch m;
    EXPECT_TRUE(std::regex_match(lines[9], m, std::regex(R"((.*)\tInformation\tA\tnow)")) &&
                std::regex_match(m[1].str(), kPrefixDate))
        << lines[9];
    EXPECT_TRUE(std::regex_match(lines[11], m, std::regex(R"(\[(.*)\] stamped)")) &&
                std::regex_match(m[1].str(), kPrefixDate))
        << lines[11];
}

TEST(LogFile, AppendKeepsAndReWriteReplacesTheFile)
{
    TempDir dir;
    for (int run = 0; run < 2; ++run) {
        LogFixture f(dir, "Again");
        f.log.Initialize(false);
        f.log.WriteEntry("D", letInformation, "", "run " + std::to_string(run));
    }
    std::vector<std::string> lines = Lines(ReadAll(dir / "Again.log"));
    EXPECT_EQ(CountStartingWith(lines, "     Starting log : "), 2u);
    EXPECT_EQ(Count(lines, "D\tInformation\t\trun 0"), 1u);

    LogFixture f(dir, "Again");
    f.log.SetFileOption(foReWrite);
    f.log.Initialize(false);
    f.log.WriteEntry("D", letInformation, "", "fresh");
    f.log.CloseFile();
    lines = Lines(ReadAll(dir / "Again.log"));
    EXPECT_EQ(CountStartingWith(lines, "     Starting log : "), 1u);
    EXPECT_EQ(Count(lines, "D\tInformation\t\trun 0"), 0u);
    EXPECT_EQ(Count(lines, "D\tInformation\t\tfresh"), 1u);
}

TEST(LogFile, BufferReachesTheFileAtMaxBufferLinesOrOnFlush)
{
    TempDir dir;
    LogFixture f(dir, "Buffered");
    f.log.Initialize(false);  // the five header lines wait in the buffer too
    const std::string path = dir / "Buffered.log";
    for (int i = 0; i < 194; ++i)
        f.log.WriteEntry("D", letInformation, "", std::to_string(i));
    EXPECT_EQ(ReadAll(path), "");
    f.log.WriteEntry("D", letInformation, "", "194");  // the 200th line
    std::vector<std::string> lines = Lines(ReadAll(path));
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.back(), "D\tInformation\t\t194");

    f.log.WriteLine("pending");
    EXPECT_EQ(Lines(ReadAll(path)).size(), 200u);
    f.log.Flush();
    EXPECT_EQ(Lines(ReadAll(path)).back(), " pending");

    // Once every write is flushed, a line reaches the file at once and after
    // what was buffered before it.
    f.log.WriteLine("buffered");
    f.log.SetFlushAfterWrite(true);
    f.log.WriteLine("direct");
    lines = Lines(ReadAll(path));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], " buffered");
    EXPECT_EQ(lines.back(), " direct");
}

TEST(LogFile, RollOverIntoNumberedFilesWithNoticeAndFooter)
{
    TempDir dir;
    LogFixture f(dir, "Roll");
    f.log.SetMaxLogFileSize(50);
    EXPECT_EQ(f.log.MaxLogFileSize(), 100);
    f.log.SetBuffered(false);
    f.log.Initialize(false);
    FillToLimit(f.log);
    EXPECT_FALSE(FileExists(dir / "Roll#0.log"));
    f.log.WriteEntry("D", letInformation, "", "first in #1");
    EXPECT_EQ(f.log.FileName(), "Roll#1.log");
    EXPECT_FALSE(FileExists(dir / "Roll.log"));

    const std::vector<std::string> old = Lines(ReadAll(dir / "Roll#0.log"));
    ASSERT_GE(old.size(), 8u);
    const std::vector<std::string> tail(old.end() - 8, old.end());
    EXPECT_EQ(tail[0], " ");
    EXPECT_EQ(tail[1], kDashes);
    EXPECT_EQ(tail[2], kNotice);
    EXPECT_EQ(tail[3], " The log file will continue writing in a new file.");
    EXPECT_EQ(tail[4], kDashes);
    EXPECT_EQ(tail[5], kStars);
    EXPECT_EQ(tail[6].rfind("         End of Log: ", 0), 0u);
    EXPECT_EQ(tail[7], kStars);
    EXPECT_GE(ReadAll(dir / "Roll#0.log").size(), 100u * 1024 - 410);

    FillToLimit(f.log);
    f.log.WriteEntry("D", letInformation, "", "first in #2");
    EXPECT_EQ(f.log.FileName(), "Roll#2.log");
    f.log.CloseFile();

    const std::vector<std::string> second = Lines(ReadAll(dir / "Roll#1.log"));
    EXPECT_EQ(second[0], kStars);
    EXPECT_EQ(second[5], "D\tInformation\t\tfirst in #1");
    EXPECT_EQ(Count(second, kNotice), 1u);
    const std::vector<std::string> third = Lines(ReadAll(dir / "Roll#2.log"));
    EXPECT_EQ(third[5], "D\tInformation\t\tfirst in #2");
    EXPECT_EQ(CountStartingWith(third, "         End of Log: "), 1u);
    EXPECT_TRUE(f.failures.empty());
}

TEST(LogFile, AutoSwitchResumesInTheHighestNumberedFile)
{
    TempDir dir;
    for (const char* name : {"Run#0.log", "Run#2.log", "Run#10.log", "Run#9x.log", "Run#.log", "Other#99.log"})
        WriteAll(dir / name, std::string(name) + "\r\n");
    {
        LogFixture f(dir, "Run");
        f.log.Initialize(false);
        EXPECT_EQ(f.log.FileName(), "Run#10.log");
        // The count goes on from the resumed file's size.
        f.log.Flush();
        EXPECT_EQ(f.log.BytesWritten(), static_cast<int64_t>(ReadAll(dir / "Run#10.log").size()));
        EXPECT_GT(f.log.BytesWritten(), 12 + 2 * 67);
        f.log.WriteEntry("D", letInformation, "", "resumed");
    }
    const std::vector<std::string> lines = Lines(ReadAll(dir / "Run#10.log"));
    EXPECT_EQ(lines[0], "Run#10.log");
    EXPECT_EQ(lines[1], kStars);
    EXPECT_EQ(Count(lines, "D\tInformation\t\tresumed"), 1u);
    EXPECT_FALSE(FileExists(dir / "Run.log"));

    // Without AutoSwitch, or when the named file exists, the named file is used.
    LogFixture plain(dir, "Run");
    plain.log.SetAutoSwitch(false);
    plain.log.Initialize(false);
    EXPECT_EQ(plain.log.FileName(), "Run.log");
}

TEST(LogFile, ReWriteRemovesTheWholeRollOverChainFromZero)
{
    TempDir dir;
    for (const char* name : {"Chain#0.log", "Chain#1.log", "Chain#2.log", "Chain#4.log"})
        WriteAll(dir / name, "old\r\n");
    LogFixture f(dir, "Chain");
    f.log.SetFileOption(foReWrite);
    f.log.Initialize(false);
    EXPECT_EQ(f.log.FileName(), "Chain.log");
    EXPECT_FALSE(FileExists(dir / "Chain#0.log"));
    EXPECT_FALSE(FileExists(dir / "Chain#1.log"));
    EXPECT_FALSE(FileExists(dir / "Chain#2.log"));
    EXPECT_TRUE(FileExists(dir / "Chain#4.log"));  // not part of the unbroken chain
}

TEST(LogFile, FailedRollOverRenameContinuesInTheSameFileOnce)
{
    TempDir dir;
    WriteAll(dir / "Stuck.log", "earlier\r\n");
    WriteAll(dir / "Stuck#0.log", "keep\r\n");  // the rename target is taken
    LogFixture f(dir, "Stuck");
    f.log.SetMaxLogFileSize(100);
    f.log.Initialize(false);
    FillToLimit(f.log);
    for (int i = 0; i < 150; ++i)
        f.log.WriteEntry("D", letInformation, "", "after " + std::to_string(i));
    EXPECT_EQ(f.log.FileName(), "Stuck.log");
    f.log.CloseFile();

    EXPECT_EQ(ReadAll(dir / "Stuck#0.log"), "keep\r\n");
    EXPECT_FALSE(FileExists(dir / "Stuck#1.log"));
    const std::vector<std::string> lines = Lines(ReadAll(dir / "Stuck.log"));
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_EQ(Count(lines, kNotice), 1u);
    EXPECT_EQ(Count(lines, kRolloverFailed), 1u);
    EXPECT_EQ(CountStartingWith(lines, "     Starting log : "), 2u);
    EXPECT_EQ(CountStartingWith(lines, "         End of Log: "), 2u);
    EXPECT_EQ(Count(lines, "D\tInformation\t\tafter 149"), 1u);
    EXPECT_EQ(lines[lines.size() - 4], "D\tInformation\t\tafter 149");
    EXPECT_TRUE(f.failures.empty());
}

TEST(LogFile, FileNameValidation)
{
    const std::string invalidTail =
        "is not a valid filename. \r\nPlease enter a valid filename. "
        " Valid names can contain characters from 'A' to 'Z' , 'a' to 'z , '_','-' or "
        "numbers '0' to '9'";
    const std::string tooLong = "Invalid filename. Please enter a valid filename less than32 characters";
    struct Case {
        std::string name;
        std::string stored;  // empty: refused
        std::string text;
    };
    const Case cases[] = {
        {std::string(32, 'a'), std::string(32, 'a'), ""},
        {"Az09 _-", "Az09 _-", ""},
        {"  padded  ", "padded", ""},
        {std::string(33, 'a'), "", tooLong},
        {"  " + std::string(33, 'b'), "", tooLong},
        {"", "", invalidTail},
        {"   ", "", "   " + invalidTail},
        {"a.log", "", "a.log" + invalidTail},
        {"dir\\name", "", "dir\\name" + invalidTail},
        {"tab\there", "", "tab\there" + invalidTail},
    };
    for (const Case& c : cases) {
        TzrLogFile log;
        log.SetFileName("Before");
        if (!c.stored.empty()) {
            log.SetFileName(c.name);
            EXPECT_EQ(log.FileName(), c.stored);
            continue;
        }
        try {
            log.SetFileName(c.name);
            ADD_FAILURE() << "accepted \"" << c.name << "\"";
        } catch (const EzrLogFileException& e) {
            EXPECT_EQ(e.Code(), 2002) << c.name;
            EXPECT_EQ(e.Message(), c.text) << c.name;
            EXPECT_STREQ(e.ClassName(), "EzrLogFileException");
        }
        EXPECT_EQ(log.FileName(), "Before");
    }
}

TEST(LogFile, SettersAndInitializeRefusedOnceInitialised)
{
    TempDir dir;
    LogFixture f(dir, "Fixed");
    f.log.SetSuppressExceptions(true);
    f.log.Initialize(false);
    const std::string folder = f.log.FileDirectory();
    f.log.SetFileName("Other");
    f.log.SetFileDirectory(dir.Path() + "\\sub");
    f.log.SetFileOption(foReWrite);
    f.log.Initialize(false);
    EXPECT_EQ(f.log.FileName(), "Fixed.log");
    EXPECT_EQ(f.log.FileDirectory(), folder);
    EXPECT_EQ(f.log.FileOption(), foAppend);
    ASSERT_EQ(f.failures.size(), 4u);
    for (const Failure& failure : f.failures) {
        EXPECT_EQ(failure.code, 2001);
        EXPECT_EQ(failure.cls, EzrLogFileException::Class());
        EXPECT_EQ(failure.text,
                  " Cannot set filename. Log file already exists. Please close the existing log file "
                  "and create another");
    }
    // Not suppressed, the same failure is raised as the class the event was given.
    f.log.SetSuppressExceptions(false);
    EXPECT_THROW(f.log.SetFileName("Other"), EzrLogFileException);
    EXPECT_EQ(f.failures.size(), 5u);
}

TEST(LogFile, WritesBeforeInitializeAndWhenInactive)
{
    struct Case {
        std::function<void(TzrLogFile&)> call;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {[](TzrLogFile& l) { l.WriteEntry("", 0, "", "x"); }, 2004,
         " Cannot Write.File not initializedPlease Initialize log file using Initialize"},
        {[](TzrLogFile& l) { l.WriteLine("x"); }, 2004,
         " Cannot Write.File not initializedPlease Initialize log file using Initialize"},
        {[](TzrLogFile& l) { l.WriteHeader(); }, 2004,
         " Cannot Write header. File not initialized Please Initialize log file using Initialize"},
        {[](TzrLogFile& l) { l.WriteFooter(); }, 2004,
         " Cannot Write footer. File not initialized. Please Initialize log file using Initialize"},
        {[](TzrLogFile& l) { l.WriteIsolator(); }, 2004,
         " Cannot Write isolator. File not initializedPlease Initialize log file using Initialize"},
        {[](TzrLogFile& l) { l.Flush(); }, 2000,
         " Cannot Flush.File not initializedPlease Initialize log file using Initialize"},
        {[](TzrLogFile& l) { l.OpenInNotepad(); }, 2007,
         "The log file does not exist. \r\nCreate a log file using Initialize"},
    };
    for (const Case& c : cases) {
        TzrLogFile log;
        try {
            c.call(log);
            ADD_FAILURE() << c.text;
        } catch (const EzrLogFileException& e) {
            EXPECT_EQ(e.Code(), c.code);
            EXPECT_EQ(e.Message(), c.text);
        }
        log.SetActive(false);
        if (c.code != 2007) {
            EXPECT_NO_THROW(c.call(log)) << c.text;
        }
    }
    // Inactive after Initialize: nothing reaches the file until it is active again.
    TempDir dir;
    LogFixture f(dir, "Quiet");
    f.log.SetBuffered(false);
    f.log.Initialize(false);
    f.log.SetActive(false);
    f.log.WriteEntry("D", 0, "", "skipped");
    f.log.SetActive(true);
    f.log.WriteEntry("D", 0, "", "kept");
    f.log.CloseFile();
    const std::string text = ReadAll(dir / "Quiet.log");
    EXPECT_EQ(text.find("skipped"), std::string::npos);
    EXPECT_NE(text.find("kept"), std::string::npos);
}

TEST(LogFile, FileDirectoryIsCheckedAndCreated)
{
    TempDir dir;
    TzrLogFile log;
    log.SetFileDirectory(dir.Path());
    EXPECT_EQ(log.FileDirectory(), dir.Path() + "\\");
    log.SetFileDirectory(dir.Path() + "\\a\\b");
    EXPECT_TRUE(testsupport::DirExists(dir / "a\\b"));
    EXPECT_EQ(log.FileDirectory(), dir.Path() + "\\a\\b\\");

    char missingDrive = 0;
    for (char d = 'Q'; d <= 'Y' && missingDrive == 0; ++d) {
        const char root[] = {d, ':', '\\', 0};
        if (GetDriveTypeA(root) == DRIVE_NO_ROOT_DIR)
            missingDrive = d;
    }
    ASSERT_NE(missingDrive, 0);
    const std::string onMissingDrive = std::string(1, missingDrive) + ":\\logs";
    const struct {
        std::string path;
        std::string text;
    } refused[] = {
        {onMissingDrive, "Could not create directory : " + onMissingDrive + " Invalid drive specification."},
        {"relative\\logs", "Could not create directory : relative\\logs Please enter a valid directory path"},
        {dir.Path() + "\\bad|name",
         "Could not create directory : " + dir.Path() + "\\bad|name Please enter a valid directory path"},
    };
    for (const auto& c : refused) {
        try {
            log.SetFileDirectory(c.path);
            ADD_FAILURE() << c.path;
        } catch (const EzrLogFileException& e) {
            EXPECT_EQ(e.Code(), 2008);
            EXPECT_EQ(e.Message(), c.text);
        }
    }
    log.SetFileDirectory("");
    char exe[MAX_PATH];
    const std::string exePath(exe, GetModuleFileNameA(nullptr, exe, MAX_PATH));
    EXPECT_EQ(log.FileDirectory(), exePath.substr(0, exePath.find_last_of('\\') + 1));
}

TEST(LogFile, DateSuffixNames)
{
    TempDir dir;
    const struct {
        TzrFileNameSuffixOpt option;
        const char* pattern;
    } cases[] = {
        {fnDateOnly, R"(Named-\d\d [A-Z][a-z]{2} \d{4}\.log)"},
        {fnDateHrMin, R"(Named-\d\d [A-Z][a-z]{2} \d{4}-\d{4}Hrs\.log)"},
        {fnDateHrMinSs, R"(Named-\d\d [A-Z][a-z]{2} \d{4}-\d{4}-\d\dHrs\.log)"},
    };
    for (const auto& c : cases) {
        LogFixture f(dir, "Named");
        EXPECT_FALSE(f.log.DateSuffix());
        f.log.SetNameSuffixOption(c.option);
        EXPECT_TRUE(f.log.DateSuffix());
        f.log.Initialize(false);
        EXPECT_TRUE(std::regex_match(f.log.FileName(), std::regex(c.pattern))) << f.log.FileName();
        EXPECT_TRUE(FileExists(f.log.FullFileName()));
    }
    // An Initialize that failed (its folder went) and is tried again, as a
    // writer does at every line: the name keeps one date.
    const std::string gone = dir / "gone";
    CreateDirectoryA(gone.c_str(), nullptr);
    LogFixture f(dir, "Named");
    f.log.SetFileDirectory(gone);
    f.log.SetSuppressExceptions(true);
    f.log.SetNameSuffixOption(fnDateHrMinSs);
    ASSERT_TRUE(RemoveDirectoryA(gone.c_str()));
    for (int attempt = 0; attempt < 3; ++attempt) {
        f.log.Initialize(false);
        EXPECT_FALSE(f.log.Initialized());
        EXPECT_TRUE(std::regex_match(f.log.FileName(), std::regex(cases[2].pattern))) << f.log.FileName();
    }
}

TEST(LogFile, OpenFailureAndIOErrorMapping)
{
    TempDir dir;
    LogFixture first(dir, "Shared");
    first.log.Initialize(false);
    LogFixture second(dir, "Shared");
    second.log.SetSuppressExceptions(true);
    second.log.Initialize(false);
    EXPECT_FALSE(second.log.Initialized());
    ASSERT_EQ(second.failures.size(), 1u);
    EXPECT_EQ(second.failures[0].code, 2001);
    EXPECT_EQ(second.failures[0].text,
              " Sharing violation - Another instance of log file has the same file name. \r\nFile could not be "
              "initialized. Please check the logfile name and initialize again.");
    // The writer that failed to open stays quiet apart from its failures.
    second.log.WriteEntry("D", 0, "", "lost");
    EXPECT_EQ(second.failures.back().code, 2004);

    const EzrLogFileExceptionClass normal = EzrLogFileException::Class();
    const EzrLogFileExceptionClass severe = EzrSevereLogFileException::Class();
    const struct {
        unsigned long os;
        bool severe;
        int code;
        std::string text;
        EzrLogFileExceptionClass cls;
    } cases[] = {
        {3, false, 2009, "m Cannot read log file. File read error.", normal},
        {6, false, 2004, "m Cannot write to log file. Invalid file handle.", normal},
        {32, false, 2005, "m Sharing violation - Another instance of log file as same file name", normal},
        {101, false, 2003, "Disk full. Log file cannot be created.", normal},
        {112, true, 2003, "Disk full. Log file cannot be created.", severe},
        {276, false, 2009, "m Cannot read log file. File Corrupt.", normal},
        {1329, true, 2009, "m Cannot read log file. File Corrupt.", normal},
        {1006, false, 2004, "m Cannot write to log file. Invalid file.", normal},
        {5, false, 0, "", nullptr},
    };
    for (const auto& c : cases) {
        const TzrLogIOFailure failure = zrMapLogIOError(c.os, "m", c.severe);
        EXPECT_EQ(failure.Code, c.code) << c.os;
        EXPECT_EQ(failure.Text, c.text) << c.os;
        EXPECT_EQ(failure.ExceptionClass, c.cls) << c.os;
    }
    EXPECT_STREQ(severe->Name, "EzrSevereLogFileException");
    EXPECT_THROW(severe->Raise(2003, "x"), EzrSevereLogFileException);
}

TEST(LogFile, MultiThreadSafeKeepsEveryLineWhole)
{
    TempDir dir;
    LogFixture f(dir, "Threads");
    f.log.SetMultiThreadSafe(true);
    f.log.SetMaxBufferLines(7);
    f.log.Initialize(false);
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&f, &failures, &go, t] {
            while (!go.load())
                std::this_thread::yield();
            try {
                for (int i = 0; i < kLines; ++i)
                    f.log.WriteEntry("D", letInformation, "T" + std::to_string(t),
                                     std::to_string(i) + std::string(40, 'y'));
            } catch (...) {
                ++failures;
            }
        });
    }
    go = true;  // all threads start together
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    f.log.CloseFile();
    const std::vector<std::string> lines = Lines(ReadAll(dir / "Threads.log"));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; i += 57) {
            const std::string line =
                "D\tInformation\tT" + std::to_string(t) + "\t" + std::to_string(i) + std::string(40, 'y');
            EXPECT_EQ(Count(lines, line), 1u) << line;
        }
    }
    EXPECT_EQ(lines.size(), 5u + kThreads * kLines + 3u);
}

TEST(LogFile, LogSubfolderBesideTheExecutable)
{
    char exe[MAX_PATH];
    const std::string exePath(exe, GetModuleFileNameA(nullptr, exe, MAX_PATH));
    const std::string folder = exePath.substr(0, exePath.find_last_of('\\') + 1) + "Log\\";
    {
        TzrLogFile log;
        log.SetFileName("Subfolder Test");
        log.Initialize(true);
        EXPECT_EQ(log.FileDirectory(), folder);
        EXPECT_TRUE(FileExists(folder + "Subfolder Test.log"));
    }
    DeleteFileA((folder + "Subfolder Test.log").c_str());
    RemoveDirectoryA(folder.c_str());  // only when the test created it and it is empty
}

TEST(LogFile, DefaultLimitRollsOverAt2047590Bytes)
{
    for (const int64_t before : {int64_t{2047589}, int64_t{2047590}}) {
        TempDir dir;
        WriteAll(dir / "Big.log", std::string(2000000, 'o'));  // counted from its size on opening
        LogFixture f(dir, "Big");
        f.log.Initialize(false);
        ASSERT_EQ(f.log.MaxLogFileSize(), 2000);
        const std::string prefix = "D\tInformation\t\t";  // one entry brings the count to "before"
        const int64_t textLength = before - f.log.BytesWritten() - static_cast<int64_t>(prefix.size()) - 2;
        f.log.WriteEntry("D", letInformation, "", std::string(static_cast<size_t>(textLength), 't'));
        ASSERT_EQ(f.log.BytesWritten(), before);
        f.log.WriteEntry("D", letInformation, "", "next");
        EXPECT_EQ(FileExists(dir / "Big#0.log"), before == 2047590) << before;
    }
}
