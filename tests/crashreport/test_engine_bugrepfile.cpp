// The bug-report file: appending with repeat detection and the "count" line,
// trimming at a report boundary (checked by a script that splits the file
// into reports), failures, file names, header fields.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/DialogDriver.h"
#include "common/TestSupport.h"
#include "crashreport/engine/HostProcess.h"
#include "crashreport/engine/voskExceptBugRepFile.h"
#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/support/voskStrings.h"
#include "rtl/Handles.h"

using namespace crashreport;
using testsupport::ReadAll;
using testsupport::TempDir;

namespace {

const char* kCrcA = "$11111111, $22222222, $33333333";
const char* kCrcB = "$44444444, $55555555, $66666666";

struct TReport {
    std::string Crc = kCrcA;
    std::string Class = "EAccessViolation";
    std::string Version = "1.0";
    std::string ExecDate = "2024-05-01 10:00";
    int Lines = 3;
};

std::string MakeReport(const TReport& r)
{
    std::string text =
        "date/time          : 2024-05-06, 07:08:09, 10ms\r\n"
        "computer name      : TESTPC\r\n"
        "executable         : Tool.exe\r\n"
        "current module     : Tool.exe\r\n"
        "version            : " +
        r.Version +
        "\r\n"
        "exec. date/time    : " +
        r.ExecDate +
        "\r\n"
        "module date/time   : 2024-05-01 10:00\r\n"
        "callstack crc      : " +
        r.Crc +
        "\r\n"
        "exception class    : " +
        r.Class +
        "\r\n"
        "exception message  : Something broke.\r\n"
        "\r\n"
        "main thread ($1a2c):";
    for (int n = 0; n < r.Lines; ++n)
        text += "\r\n0040100a +000 Tool.exe  Unit1  42 +0 TForm1.Button1Click";
    return text;
}

// The split script's lines for the file.
std::vector<std::string> SplitReports(const std::string& File)
{
    std::string output;
    const int code = testsupport::RunHost(
        "/usr/bin/python3",
        {testsupport::UnixPathOf(testsupport::SourceDir() + "\\tests\\crashreport\\split_reports.py"),
         testsupport::UnixPathOf(File)},
        "", &output);
    EXPECT_EQ(code, 0) << output;
    std::vector<std::string> lines;
    for (size_t start = 0; start < output.size();) {
        const size_t end = output.find('\n', start);
        lines.push_back(output.substr(start, end - start));
        start = end == std::string::npos ? output.size() : end + 1;
    }
    return lines;
}

// The text with LF alone at the line ends.
std::string WithLf(std::string Text)
{
    for (size_t at; (at = Text.find("\r\n")) != std::string::npos;)
        Text.erase(at, 1);
    return Text;
}

// Half the data goes in, then the disk is full.
BOOL WINAPI FullDiskWrite(HANDLE File, LPCVOID Data, DWORD Size, LPDWORD Written, LPOVERLAPPED Overlapped)
{
    WriteFile(File, Data, Size / 2, Written, Overlapped);
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

// Half the data goes in, and the write says no more (as on a full disk).
BOOL WINAPI ShortWrite(HANDLE File, LPCVOID Data, DWORD Size, LPDWORD Written, LPOVERLAPPED Overlapped)
{
    return WriteFile(File, Data, Size / 2, Written, Overlapped);
}

// The first write fails (that of a compaction's new file), the others go in.
LONG g_FailedWrites = 0;
BOOL WINAPI FirstWriteFails(HANDLE File, LPCVOID Data, DWORD Size, LPDWORD Written, LPOVERLAPPED Overlapped)
{
    if (InterlockedIncrement(&g_FailedWrites) == 1) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return WriteFile(File, Data, Size, Written, Overlapped);
}

// What the calls write to the standard output while it lives.
class StandardOutputCapture {
public:
    StandardOutputCapture()
        : saved_(GetStdHandle(STD_OUTPUT_HANDLE)),
          file_(CreateFileA((dir_ / "out.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr))
    {
        SetStdHandle(STD_OUTPUT_HANDLE, file_.get());
    }
    ~StandardOutputCapture() { SetStdHandle(STD_OUTPUT_HANDLE, saved_); }
    std::string Text() const { return ReadAll(dir_ / "out.txt"); }

private:
    TempDir dir_;
    HANDLE saved_;
    rtl::FileHandle file_;
};

int64_t SizeOf(const std::string& File)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(File.c_str(), GetFileExInfoStandard, &data))
        return -1;
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

int CountReports(const std::string& Text)
{
    int count = Text.empty() ? 0 : 1;
    for (size_t at = Text.find("\r\ndate/time"); at != std::string::npos; at = Text.find("\r\ndate/time", at + 1))
        ++count;
    return count;
}

// The folder of the test program's pending copies.
std::string PendingFolder()
{
    std::string temp;
    EXPECT_TRUE(GetReporterTempFolder(temp));
    return temp + "pending\\";
}

// The names of the files in Folder that match Pattern.
std::vector<std::string> FilesIn(const std::string& Folder, const std::string& Pattern)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((Folder + Pattern).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            names.push_back(data.cFileName);
    while (FindNextFileA(find, &data));
    FindClose(find);
    return names;
}

// A symbolic link Link to Target, made as another program would, while it
// lives.
class PlantedLink {
public:
    PlantedLink(const std::string& Target, const std::string& Link) : link_(Link)
    {
        made_ = testsupport::RunHost("/bin/ln",
                                     {"-s", testsupport::UnixPathOf(Target), testsupport::UnixPathOf(Link)}) == 0;
    }
    ~PlantedLink() { testsupport::RunHost("/bin/rm", {"-f", testsupport::UnixPathOf(link_)}); }
    PlantedLink(const PlantedLink&) = delete;
    PlantedLink& operator=(const PlantedLink&) = delete;
    bool Made() const { return made_; }

private:
    std::string link_;
    bool made_ = false;
};

// The test program's settings, written for one test and reloaded after it.
class BugReportFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(settings_->IsValid());
        // A file held open for the whole test is waited for a little only.
        SetReportFileWait(200);
    }
    void TearDown() override
    {
        SetReportFileWait(kReportFileWaitMs);
        SetReportFileWrite(nullptr);
        settings_->Reload();
    }
    bool Save(const std::string& File, const std::string& Report)
    {
        return SaveBugReport(File, Report, nullptr, *settings_, true);
    }

    TSettingsRef settings_ = NewSettings(GetModuleHandleA(nullptr));
    TempDir dir_;
};

}  // namespace

TEST_F(BugReportFile, RepeatsAreCountedAndMoveToTheEnd)
{
    const std::string file = dir_ / "reports.txt";
    const std::string a = MakeReport({}), b = MakeReport({.Crc = kCrcB});
    ASSERT_TRUE(Save(file, a));
    EXPECT_EQ(ReadAll(file), a + "\r\n\r\n");  // the first report: no count
    ASSERT_TRUE(Save(file, a));
    ASSERT_TRUE(Save(file, a));
    const std::string aBytes = std::to_string(a.size() + 4 + 24);  // its empty line and its count line
    EXPECT_EQ(SplitReports(file),
              (std::vector<std::string>{"1 bytes=" + aBytes + " crc=" + kCrcA + " count=3 version=1.0"}));
    // The count line follows the checksum line, aligned with it.
    EXPECT_NE(ReadAll(file).find("callstack crc      : $11111111, $22222222, $33333333\r\n"
                                 "count              : 3\r\n"
                                 "exception class    : EAccessViolation"),
              std::string::npos);

    ASSERT_TRUE(Save(file, b));
    ASSERT_TRUE(Save(file, a));
    EXPECT_EQ(
        SplitReports(file),
        (std::vector<std::string>{"1 bytes=" + std::to_string(b.size() + 4) + " crc=" + kCrcB + " count=- version=1.0",
                                  "2 bytes=" + aBytes + " crc=" + kCrcA + " count=4 version=1.0"}));
}

TEST_F(BugReportFile, WhatCountsAsARepeat)
{
    const struct {
        const char* Case;
        bool NoDup;
        int Definition;
        TReport Old, New;
        int Reports;
    } cases[] = {
        {"same report", true, 2, {}, {}, 1},
        {"other version", true, 2, {}, {.Version = "1.1"}, 2},
        {"repeats not looked for", false, 2, {}, {}, 2},
        {"first checksum only", true, 0, {}, {.Crc = "$11111111, $99999999, $99999999"}, 1},
        {"first checksum differs", true, 0, {}, {.Crc = "$11111110, $22222222, $33333333"}, 2},
        {"first two checksums", true, 1, {}, {.Crc = "$11111111, $22222222, $99999999"}, 1},
        {"second checksum differs", true, 1, {}, {.Crc = "$11111111, $99999999, $33333333"}, 2},
        {"all three", true, 2, {}, {.Crc = "$11111111, $22222222, $99999999"}, 2},
        {"checksum text too short", true, 2, {.Crc = "$1"}, {.Crc = "$1"}, 2},
        {"no version: dates equal", true, 2, {.Version = ""}, {.Version = ""}, 1},
        {"no version: dates differ", true, 2, {.Version = ""}, {.Version = "", .ExecDate = "2024-05-02 11:00"}, 2},
        {"frozen: own settings", false, 2, {.Class = ""}, {.Class = ""}, 1},
        {"frozen and thrown", true, 2, {.Class = ""}, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        ASSERT_TRUE(settings_->WriteBool("NoDupExcepts", c.NoDup));
        ASSERT_TRUE(settings_->WriteOrdinal("DupExceptDef", c.Definition));
        const std::string file = dir_ / "repeat.txt";
        DeleteFileA(file.c_str());
        ASSERT_TRUE(Save(file, MakeReport(c.Old)));
        ASSERT_TRUE(Save(file, MakeReport(c.New)));
        EXPECT_EQ(CountReports(ReadAll(file)), c.Reports);
    }
}

TEST_F(BugReportFile, AFileOverTheLimitIsTrimmedAtAReportBoundary)
{
    ASSERT_TRUE(settings_->WriteOrdinal("BugRepFileSize", 100000));
    // 120 different reports of 1000 bytes each.
    std::string reports;
    std::string one = MakeReport({.Crc = "$00000000, $00000000, $00000000", .Lines = 10});
    one += std::string(1000 - 4 - one.size(), 'x') + "\r\n\r\n";
    ASSERT_EQ(one.size(), 1000u);
    for (int n = 0; n < 120; ++n) {
        char crc[12];
        std::snprintf(crc, sizeof crc, "%08d", n);
        std::string report = one;
        report.replace(report.find("$00000000") + 1, 8, crc);
        reports += report;
    }
    const std::string file = dir_ / "big.txt";
    testsupport::WriteAll(file, reports);

    const std::string last = MakeReport({.Crc = kCrcB});
    ASSERT_TRUE(Save(file, last));
    // The first boundary after which less than 75000 bytes remain: 74 old
    // reports stay, then the new one.
    const auto lines = SplitReports(file);
    ASSERT_EQ(lines.size(), 75u);
    EXPECT_EQ(lines[0], "1 bytes=1000 crc=$00000046, $00000000, $00000000 count=- version=1.0");
    EXPECT_EQ(lines[73], "74 bytes=1000 crc=$00000119, $00000000, $00000000 count=- version=1.0");
    EXPECT_EQ(lines[74], "75 bytes=" + std::to_string(last.size() + 4) + " crc=" + kCrcB + " count=- version=1.0");

    // Under the limit nothing is cut.
    ASSERT_TRUE(Save(file, MakeReport({.Crc = kCrcA})));
    EXPECT_EQ(SplitReports(file).size(), 76u);
}

// Past the size limit only reports go: the user's notes before and between
// the oldest reports stay where they stood, however large they are.
TEST_F(BugReportFile, TheSizeLimitTakesOutReportsOnly)
{
    const std::string a = MakeReport({}) + "\r\n\r\n", b = MakeReport({.Crc = kCrcB}) + "\r\n\r\n";
    const std::string c = MakeReport({.Crc = "$77777777, $88888888, $99999999"}) + "\r\n\r\n";
    const std::string d = MakeReport({.Crc = "$12121212, $34343434, $56565656"});
    const std::string top = "My notes: it failed on saving a ledger.\r\n",
                      between = "The second time, the same fault.\r\n";
    // Three quarters of the limit lie between the last two reports' length
    // and the last one's: the first two reports go.
    const int limit = static_cast<int>(b.size() + c.size());
    ASSERT_TRUE(settings_->WriteOrdinal("BugRepFileSize", limit));
    const std::string file = dir_ / "noted.txt";
    testsupport::WriteAll(file, top + a + between + b + c);
    ASSERT_TRUE(Save(file, d));
    EXPECT_EQ(ReadAll(file), top + between + c + d + "\r\n\r\n");

    // Notes larger than the limit before a single report: nothing to take out.
    std::string notes;
    while (notes.size() < 1000)
        notes += top;
    testsupport::WriteAll(file, notes + a);
    ASSERT_TRUE(settings_->WriteOrdinal("BugRepFileSize", 1000));
    ASSERT_TRUE(Save(file, d));
    EXPECT_EQ(ReadAll(file), notes + a + d + "\r\n\r\n");
}

TEST_F(BugReportFile, WithoutAppendingOnlyTheNewReportStays)
{
    const std::string file = dir_ / "single.txt";
    testsupport::WriteAll(file, MakeReport({}) + "\r\n\r\n" + MakeReport({.Crc = kCrcB}) + "\r\n\r\nleftover");
    ASSERT_TRUE(settings_->WriteBool("AppendBugReps", false));
    const std::string report = MakeReport({.Version = "2.0"});
    ASSERT_TRUE(Save(file, report));
    EXPECT_EQ(ReadAll(file), report + "\r\n\r\n");
}

TEST_F(BugReportFile, FailedWritesAreFailures)
{
    // A device that opens but takes no data: no bug-report file, and the
    // save says so.
    ASSERT_TRUE(rtl::FileHandle(CreateFileA("Z:\\dev\\full", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr)));
    EXPECT_FALSE(Save("Z:\\dev\\full", MakeReport({})));

    // A file that another save holds open.
    const std::string file = dir_ / "held.txt";
    testsupport::WriteAll(file, "date/time : x\r\n\r\n");
    {
        rtl::FileHandle held(
            CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held);
        EXPECT_FALSE(Save(file, MakeReport({})));
    }
    EXPECT_EQ(ReadAll(file), "date/time : x\r\n\r\n");
}

// A repeated report is replaced only within its own lines: what follows it
// (a note of the user's, a report with LF line ends or with a damaged first
// line) stays, and so does an earlier report with LF line ends around it.
TEST_F(BugReportFile, WhatFollowsARepeatedReportStays)
{
    const std::string a = MakeReport({}), b = MakeReport({.Crc = kCrcB});
    std::string counted = a;
    counted.insert(counted.find("\r\nexception class"), "\r\ncount              : 2");
    const struct {
        const char* Case;
        std::string Before, Old, After;
    } cases[] = {
        {"a note", "", a + "\r\n\r\n", "Thanks for looking: it crashed on saving.\r\nSecond line.\r\n"},
        {"a report with LF line ends", "", a + "\r\n\r\n", WithLf(b) + "\n\n"},
        {"a report with a damaged first line", "", a + "\r\n\r\n", "dxte/time" + b.substr(9) + "\r\n\r\n"},
        {"a note after the blank line of a section", "", a + "\r\n\r\n", "\r\nTwo blank lines before me.\r\n"},
        {"an earlier report with LF line ends", b + "\r\n\r\n", WithLf(a) + "\n\n", "A note.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        const std::string file = dir_ / "kept.txt";
        testsupport::WriteAll(file, c.Before + c.Old + c.After);
        ASSERT_TRUE(Save(file, a));
        EXPECT_EQ(ReadAll(file), c.Before + c.After + counted + "\r\n\r\n");
    }
}

// A save that fails leaves the file as it was, byte for byte, and says so
// with the file's name and the reason (a console program on its output): a
// full disk (a write that stops half way, with or without a reason), a file
// held open, a folder of that name, a file over 2 GB.
TEST_F(BugReportFile, AFailedSaveLeavesTheFileAndSaysSo)
{
    const std::string earlier = MakeReport({}) + "\r\n\r\n" + MakeReport({.Crc = kCrcB}) + "\r\n\r\n";
    const std::string fullDisk = "There is not enough space on the disk.";
    const struct {
        const char* Case;
        TReportFileWrite Write;
        std::string Reason;
    } cases[] = {
        {"full disk", &FullDiskWrite, fullDisk},
        {"short write", &ShortWrite, fullDisk},
        {"held open", nullptr, ErrorText(ERROR_SHARING_VIOLATION)},
        {"folder", nullptr, ErrorText(ERROR_ACCESS_DENIED)},
        {"over 2 GB", nullptr, "The file is larger than 2 GB, more than a bug-report file may hold."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        const std::string file = dir_ / (std::string(c.Case) + ".txt");
        const std::string folder = c.Case == std::string("folder") ? file : "";
        const bool large = c.Case == std::string("over 2 GB");
        if (folder.empty())
            testsupport::WriteAll(file, earlier);
        else
            ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
        rtl::FileHandle held;
        if (c.Case == std::string("held open") || large)
            held.reset(CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (large) {
            // Sparse: 2 GB and one byte.
            LARGE_INTEGER end{};
            end.QuadPart = 0x80000001LL;
            ASSERT_TRUE(SetFilePointerEx(held.get(), end, nullptr, FILE_BEGIN) && SetEndOfFile(held.get()));
            held.reset();
        }
        SetReportFileWrite(c.Write);
        std::string shown;
        {
            StandardOutputCapture output;
            EXPECT_FALSE(Save(file, MakeReport({})));  // a repeat of the first report
            shown = output.Text();
        }
        SetReportFileWrite(nullptr);
        held.reset();
        if (large)
            EXPECT_EQ(SizeOf(file), 0x80000001LL);
        else if (folder.empty())
            EXPECT_EQ(ReadAll(file), earlier);
        else
            EXPECT_TRUE(testsupport::DirExists(folder));
        EXPECT_NE(shown.find(file), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.Reason), std::string::npos) << shown;
        EXPECT_FALSE(testsupport::FileExists(file + ".saving"));
        DeleteFileA(file.c_str());
    }
}

// A save onto a real disk that is full: the report is appended (a new one)
// or the file replaced (a repeat), with a few bytes to a few pages free; the
// write stops half way, and the file holds exactly the earlier reports. A
// pending copy of the report waits while the disk stays full and goes into
// the file once there is room. (The file lies on a small volume of its own;
// where none can be mounted the test is skipped.)
TEST_F(BugReportFile, ASaveOnAFullDiskLeavesTheEarlierReports)
{
    const std::string volume = dir_ / "volume";
    ASSERT_TRUE(CreateDirectoryA(volume.c_str(), nullptr));
    const testsupport::SmallVolume small(volume, "1m");
    if (!small)
        GTEST_SKIP() << "no small volume can be mounted here";
    const std::string file = volume + "\\reports.txt", filler = volume + "\\filler.bin";
    ASSERT_TRUE(settings_->WriteStr("BugRepFile", file));
    ASSERT_TRUE(settings_->WriteBool("NoDupExcepts", true));
    const std::string earlier = MakeReport({}) + "\r\n\r\n" + MakeReport({.Crc = kCrcB}) + "\r\n\r\n";
    const std::string fresh = MakeReport({.Crc = "$77777777, $88888888, $99999999", .Lines = 400});
    const struct {
        const char* Case;
        std::string Report;
    } cases[] = {
        {"a new report", fresh},
        {"a repeat", MakeReport({.Lines = 400})},
    };
    for (const auto& c : cases) {
        for (const uint64_t free : {100ull, 6000ull, 3 * 4096ull}) {
            SCOPED_TRACE(std::string(c.Case) + ", " + std::to_string(free) + " bytes free");
            DeleteFileA(filler.c_str());
            testsupport::WriteAll(file, earlier);
            ULARGE_INTEGER available{};
            ASSERT_TRUE(GetDiskFreeSpaceExA(volume.c_str(), &available, nullptr, nullptr));
            ASSERT_GT(available.QuadPart, free);
            testsupport::WriteAll(filler, std::string(static_cast<size_t>(available.QuadPart - free), 'f'));
            std::string shown;
            {
                StandardOutputCapture output;
                EXPECT_FALSE(Save(file, c.Report));
                shown = output.Text();
            }
            EXPECT_NE(shown.find("There is not enough space on the disk."), std::string::npos) << shown;
            const std::string after = ReadAll(file);
            EXPECT_TRUE(after == earlier) << after.size() << " bytes, " << earlier.size() << " before";
            EXPECT_FALSE(testsupport::FileExists(file + ".saving"));
        }
    }

    // The pending copy of the report that could not be saved: kept while the
    // disk is full, saved once there is room.
    const std::string folder = PendingFolder();
    ASSERT_TRUE(OwnFolder(folder));
    const std::string copy = folder + PendingReportPrefix(file) + "fffffff0-0000000000000000-1.txt";
    testsupport::WriteAll(copy,
                          "voskExcept pending report\r\nfile: " + file + "\r\noptions: 1 0 1 1 1 2 \r\n\r\n" + fresh);
    RecoverPendingReports(*settings_);
    EXPECT_EQ(ReadAll(file), earlier);
    EXPECT_TRUE(testsupport::FileExists(copy));
    DeleteFileA(filler.c_str());
    RecoverPendingReports(*settings_);
    EXPECT_EQ(ReadAll(file), earlier + fresh + "\r\n\r\n");
    EXPECT_FALSE(testsupport::FileExists(copy));
    DeleteFileA(file.c_str());
}

// A name that opens a device (the null device takes the text and keeps
// nothing, a serial port holds the save) is no bug-report file: the save
// fails at once and says why, and nothing of that name is made.
TEST_F(BugReportFile, ADeviceIsNoBugReportFile)
{
    for (const std::string& name : {std::string("NUL"), dir_ / "nul.txt", dir_ / "COM1.log", dir_ / "Aux .txt",
                                    std::string("\\\\.\\NUL"), std::string("Z:\\dev\\null")}) {
        SCOPED_TRACE(name);
        std::string shown;
        {
            StandardOutputCapture output;
            EXPECT_FALSE(Save(name, MakeReport({})));
            shown = output.Text();
        }
        EXPECT_NE(shown.find("The name is a device's, not a file's."), std::string::npos) << shown;
    }
    EXPECT_TRUE(testsupport::ReadTree(dir_.Path()).empty());
}

// A save that takes a report out writes the file's new text beside it and
// puts it in its place: when that can't be done, the report is appended
// instead (nothing lost), and what a save cut short left beside the file
// goes with the next save.
TEST_F(BugReportFile, AReplacementThatFailsAppendsInstead)
{
    const std::string file = dir_ / "replace.txt";
    const std::string a = MakeReport({}), b = MakeReport({.Crc = kCrcB});
    testsupport::WriteAll(file, a + "\r\n\r\n" + b + "\r\n\r\n");
    testsupport::WriteAll(file + ".saving", "left by a save that was killed");
    g_FailedWrites = 0;
    SetReportFileWrite(&FirstWriteFails);
    ASSERT_TRUE(Save(file, a));
    SetReportFileWrite(nullptr);
    EXPECT_EQ(g_FailedWrites, 2);
    std::string counted = a;
    counted.insert(counted.find("\r\nexception class"), "\r\ncount              : 2");
    EXPECT_EQ(ReadAll(file), a + "\r\n\r\n" + b + "\r\n\r\n" + counted + "\r\n\r\n");
    EXPECT_FALSE(testsupport::FileExists(file + ".saving"));

    // The next repeat replaces the newest of them.
    ASSERT_TRUE(Save(file, a));
    counted.replace(counted.find("count              : 2"), 22, "count              : 3");
    EXPECT_EQ(ReadAll(file), a + "\r\n\r\n" + b + "\r\n\r\n" + counted + "\r\n\r\n");
}

// A report that waits in its dialog is on the disk: the pending copy holds
// the report as it grows, and a start after its process ended saves it into
// its file once; a copy of a process that runs (this one), a copy removed
// (the report saved or sent meanwhile), or one that was never written
// whole, is not saved.
TEST_F(BugReportFile, PendingReportsAreSavedByTheNextStart)
{
    const std::string file = dir_ / "pending\\reports.txt";
    ASSERT_TRUE(settings_->WriteStr("BugRepFile", file));
    const std::string report = MakeReport({});
    const std::string folder = PendingFolder();
    const std::string prefix = PendingReportPrefix(file);
    TPendingReport pending;
    pending.Prepare(*settings_);
    pending.Write("date/time : not yet complete");
    pending.Write(report);
    {
        TPendingReport removed;
        removed.Prepare(*settings_);
        removed.Write(MakeReport({.Crc = kCrcB}));
        removed.Remove();
    }
    RecoverPendingReports(*settings_);
    EXPECT_FALSE(testsupport::FileExists(file));

    // The process ends: its copies carry the id of no running process.
    const auto copies = FilesIn(folder, "*.txt");
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(copies[0].rfind(prefix, 0), 0u) << copies[0];
    const std::string ended = prefix + "fffffff0" + copies[0].substr(copies[0].find('-', prefix.size()));
    ASSERT_TRUE(MoveFileA((folder + copies[0]).c_str(), (folder + ended).c_str()));
    testsupport::WriteAll(folder + prefix + "fffffff0-0000000000000000-ff.tmp", "cut short");
    RecoverPendingReports(*settings_);
    EXPECT_EQ(ReadAll(file), report + "\r\n\r\n");
    EXPECT_FALSE(testsupport::DirExists(folder));
    RecoverPendingReports(*settings_);
    EXPECT_EQ(ReadAll(file), report + "\r\n\r\n");
}

// A pending copy goes only into the bug-report file that the settings name,
// and only when it is a report in the engine's own format: a copy that
// names another file (under that file's name or under this one's) leaves
// that file alone, and one that is no report (NUL bytes, no header, another
// format) is removed unsaved.
TEST_F(BugReportFile, PendingCopiesGoOnlyIntoTheSettingsFile)
{
    const std::string file = dir_ / "mine.txt", victim = dir_ / "victim.txt";
    ASSERT_TRUE(settings_->WriteStr("BugRepFile", file));
    testsupport::WriteAll(victim, "the victim's own text\r\n");
    const std::string folder = PendingFolder();
    ASSERT_TRUE(OwnFolder(folder));
    const std::string mine = PendingReportPrefix(file), theirs = PendingReportPrefix(victim);
    const std::string report = MakeReport({});
    const auto copy = [](const std::string& File, const std::string& Report) {
        return "voskExcept pending report\r\nfile: " + File + "\r\noptions: 0 0 0 0 0 0 \r\n\r\n" + Report;
    };
    const struct {
        const char* Case;
        std::string Name, Text;
        bool Stays;
    } cases[] = {
        {"another file's copy", theirs, copy(victim, report), true},
        {"another file under this name", mine, copy(victim, report), false},
        {"NUL bytes", mine, copy(file, "date/time          : now\r\nx                  : " + std::string(2, '\0')),
         false},
        {"no report header", mine, copy(file, "forged text\r\nwith lines"), false},
        {"another format", mine, "file: " + file + "\r\n\r\n" + report, false},
        {"a report for this file", mine, copy(file, report), false},
    };
    int n = 0;
    for (const auto& c : cases)
        testsupport::WriteAll(folder + c.Name + "fffffff" + std::to_string(n++) + "-0000000000000000-1.txt", c.Text);
    RecoverPendingReports(*settings_);

    EXPECT_EQ(ReadAll(victim), "the victim's own text\r\n");
    // The one report of this file's copies, with the settings' options (not the copy's).
    EXPECT_EQ(ReadAll(file), report + "\r\n\r\n");
    const auto left = FilesIn(folder, "*");
    n = 0;
    for (const auto& c : cases) {
        const std::string name = c.Name + "fffffff" + std::to_string(n++) + "-0000000000000000-1.txt";
        EXPECT_EQ(std::find(left.begin(), left.end(), name) != left.end(), c.Stays) << c.Case;
    }
    testsupport::RemoveTree(folder);
}

// A pending copy is as large as its report: one over 16 MB is saved whole
// into the file, and while the file can't be written (held by another
// program) it waits for a later start. A file larger than any copy the
// engine writes (over 2 GB) is no report: removed unsaved.
TEST_F(BugReportFile, ALargePendingCopyWaitsUntilItIsSaved)
{
    const std::string file = dir_ / "large.txt";
    ASSERT_TRUE(settings_->WriteStr("BugRepFile", file));
    const std::string folder = PendingFolder();
    ASSERT_TRUE(OwnFolder(folder));
    const std::string earlier = MakeReport({.Crc = kCrcB}) + "\r\n\r\n";
    const std::string large = MakeReport({.Lines = 300000});
    ASSERT_GT(large.size(), 16u << 20);
    testsupport::WriteAll(file, earlier);
    const std::string copy = folder + PendingReportPrefix(file) + "fffffff0-0000000000000000-1.txt";
    testsupport::WriteAll(copy,
                          "voskExcept pending report\r\nfile: " + file + "\r\noptions: 1 0 1 1 1 2 \r\n\r\n" + large);
    const std::string oversized = folder + PendingReportPrefix(file) + "fffffff1-0000000000000000-1.txt";
    {
        rtl::FileHandle sparse(
            CreateFileA(oversized.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        LARGE_INTEGER end{};
        end.QuadPart = 0x80000001LL;
        ASSERT_TRUE(SetFilePointerEx(sparse.get(), end, nullptr, FILE_BEGIN) && SetEndOfFile(sparse.get()));
    }
    {
        rtl::FileHandle held(
            CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held);
        RecoverPendingReports(*settings_);
    }
    EXPECT_EQ(ReadAll(file), earlier);
    EXPECT_TRUE(testsupport::FileExists(copy));
    RecoverPendingReports(*settings_);
    const std::string after = ReadAll(file);
    EXPECT_TRUE(after == earlier + large + "\r\n\r\n") << after.size() << " bytes";
    EXPECT_FALSE(testsupport::FileExists(copy));
    EXPECT_FALSE(testsupport::FileExists(oversized));
}

// A start saves a bounded number of copies; the rest wait for the next ones.
TEST_F(BugReportFile, AStartSavesABoundedNumberOfPendingCopies)
{
    const std::string file = dir_ / "many.txt";
    ASSERT_TRUE(settings_->WriteStr("BugRepFile", file));
    const std::string folder = PendingFolder();
    ASSERT_TRUE(OwnFolder(folder));
    for (int n = 0; n < 40; ++n) {
        char crc[40];
        std::snprintf(crc, sizeof crc, "$%08d, $22222222, $33333333", n);
        testsupport::WriteAll(
            folder + PendingReportPrefix(file) + "fff" + std::to_string(10000 + n) + "-0000000000000000-1.txt",
            "voskExcept pending report\r\nfile: " + file + "\r\noptions: 1 0 1 1 1 2 \r\n\r\n" +
                MakeReport({.Crc = crc}));
    }
    for (int saved : {16, 32, 40}) {
        RecoverPendingReports(*settings_);
        EXPECT_EQ(CountReports(ReadAll(file)), saved);
    }
    EXPECT_FALSE(testsupport::DirExists(folder));
}

// The folder of the pending copies counts only while no other account can
// change it: a copy in a folder that everybody may write is not saved, and
// the next copy made empties the folder and makes it anew, for this account
// alone.
TEST_F(BugReportFile, APendingFolderThatOthersMayChangeIsNotTrusted)
{
    const std::string file = dir_ / "trusted.txt";
    ASSERT_TRUE(settings_->WriteStr("BugRepFile", file));
    const std::string folder = PendingFolder();
    testsupport::RemoveTree(folder);
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    PSECURITY_DESCRIPTOR open = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;OICI;GA;;;WD)", SDDL_REVISION_1, &open, nullptr));
    PACL everyone = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorDacl(open, &present, &everyone, &defaulted));
    EXPECT_EQ(SetNamedSecurityInfoA(const_cast<char*>(folder.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, everyone, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(open);
    EXPECT_FALSE(OwnFolder(folder));
    const std::string planted = folder + PendingReportPrefix(file) + "fffffff0-0000000000000000-1.txt";
    testsupport::WriteAll(
        planted, "voskExcept pending report\r\nfile: " + file + "\r\noptions: 1 0 1 1 1 2 \r\n\r\n" + MakeReport({}));
    RecoverPendingReports(*settings_);
    EXPECT_FALSE(testsupport::FileExists(file));
    EXPECT_TRUE(testsupport::FileExists(planted));

    TPendingReport pending;
    pending.Prepare(*settings_);
    pending.Write(MakeReport({.Crc = kCrcB}));
    EXPECT_TRUE(OwnFolder(folder));
    EXPECT_FALSE(testsupport::FileExists(planted));
    EXPECT_EQ(FilesIn(folder, "*.txt").size(), 1u);
    pending.Remove();
    testsupport::RemoveTree(folder);
}

// A folder of the reporter's in the temporary folder that is a link to
// another place (planted by whoever may write there) is neither emptied nor
// used: the reporter's temporary folder itself, a send folder of an ended
// process, and the folder of the pending copies (no copy written there, none
// read from it), each a link to a folder of the user's that only this
// account may change or that everybody may.
TEST_F(BugReportFile, LinkedFoldersInTheTemporaryFolderAreNeverFollowed)
{
    const std::string file = dir_ / "linked.txt";
    ASSERT_TRUE(settings_->WriteStr("BugRepFile", file));
    TempDir temp, outside;
    const hosttest::TempVariable at(temp.Path() + "\\");
    testsupport::WriteAll(outside / "user.txt", "the user's file");
    testsupport::WriteAll(
        outside / (PendingReportPrefix(file) + "fffffff0-0000000000000000-1.txt"),
        "voskExcept pending report\r\nfile: " + file + "\r\noptions: 1 0 1 1 1 2 \r\n\r\n" + MakeReport({}));
    const auto before = testsupport::ReadTree(outside.Path());
    const auto openToEveryone = [&] {
        PSECURITY_DESCRIPTOR open = nullptr;
        PACL everyone = nullptr;
        BOOL present = FALSE, defaulted = FALSE;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;OICI;GA;;;WD)", SDDL_REVISION_1, &open,
                                                                         nullptr));
        ASSERT_TRUE(GetSecurityDescriptorDacl(open, &present, &everyone, &defaulted));
        EXPECT_EQ(SetNamedSecurityInfoA(const_cast<char*>(outside.Path().c_str()), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION, nullptr, nullptr, everyone, nullptr),
                  static_cast<DWORD>(ERROR_SUCCESS));
        LocalFree(open);
        ASSERT_FALSE(OwnFolder(outside.Path()));
    };
    const auto pendingCopy = [&] {
        TPendingReport pending;
        pending.Prepare(*settings_);
        pending.Write(MakeReport({.Crc = kCrcB}));
        RecoverPendingReports(*settings_);
    };
    std::string reporter;
    ASSERT_TRUE(GetReporterTempFolder(reporter));
    const struct {
        const char* Case;
        std::string Link;
        std::function<void()> Use;
    } cases[] = {
        {"the reporter's temporary folder", reporter.substr(0, reporter.size() - 1),
         [] { DeleteReporterTempFolder(true); }},
        {"a send folder of an ended process", reporter + "sendfffffff0-1", [] { DeleteReporterTempFolder(); }},
        {"the folder of the pending copies", reporter + "pending", pendingCopy},
    };
    for (const bool open : {false, true}) {
        if (open)
            openToEveryone();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.Case) + (open ? ", open to everyone" : ""));
            ASSERT_TRUE(GetReporterTempFolder(reporter));
            testsupport::RemoveTree(c.Link);
            const PlantedLink link(outside.Path(), c.Link);
            ASSERT_TRUE(link.Made());
            c.Use();
            EXPECT_EQ(testsupport::ReadTree(outside.Path()), before);
            EXPECT_FALSE(testsupport::FileExists(file));
        }
    }
}

// The report file's lock is a file of the account's own folder: held by
// another party, it delays a save only for its share of the wait, and the
// save then appends its report (taking nothing out: the repeat stays until
// a save that has the lock counts it).
TEST_F(BugReportFile, AHeldLockDelaysASaveOnlyForItsShare)
{
    const std::string file = dir_ / "locked.txt";
    const std::string a = MakeReport({});
    ASSERT_TRUE(Save(file, a));
    const std::string lock = ReportFileLockName(file);
    ASSERT_FALSE(lock.empty());
    {
        rtl::FileHandle held(CreateFileA(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held);
        ASSERT_TRUE(Save(file, a));
    }
    EXPECT_EQ(ReadAll(file), a + "\r\n\r\n" + a + "\r\n\r\n");
    ASSERT_TRUE(Save(file, MakeReport({.Crc = kCrcB})));
    EXPECT_EQ(CountReports(ReadAll(file)), 3);
}

// Saves of one report each, all at once, into one file: every report is in
// the file once (a repeat counted once), with the lock and when there is
// none to be had (its folder can't be made: every save only appends).
TEST_F(BugReportFile, ConcurrentSavesWriteEveryReportOnce)
{
    SetReportFileWait(kReportFileWaitMs);
    for (const bool lockless : {false, true}) {
        SCOPED_TRACE(lockless ? "without a lock" : "with the lock");
        TempDir temp;
        std::optional<hosttest::TempVariable> at;
        if (lockless) {
            testsupport::WriteAll(temp / "voskExcept.locks", "no folder");
            at.emplace(temp.Path() + "\\");
            EXPECT_EQ(ReportFileLockName(dir_ / "x.txt"), "");
        }
        const std::string file = dir_ / (lockless ? "together-lockless.txt" : "together.txt");
        std::vector<std::thread> savers;
        for (int n = 0; n < 10; ++n)
            savers.emplace_back([&] { EXPECT_TRUE(Save(file, MakeReport({}))); });
        for (std::thread& saver : savers)
            saver.join();
        at.reset();
        const std::string text = ReadAll(file);
        // Each report with its "count" (none: 1).
        int occurrences = 0;
        for (size_t at = 0; at < text.size();) {
            const size_t next = text.find("\r\ndate/time", at);
            const std::string count = GetReportField(text.substr(at, next - at), "count");
            occurrences += count.empty() ? 1 : std::stoi(count);
            at = next == std::string::npos ? text.size() : next + 2;
        }
        EXPECT_EQ(occurrences, 10) << text.substr(0, 2000);
        EXPECT_EQ(CountReports(text), lockless ? 10 : 1);
    }
}

// Without "AppendBugReps" a save replaces the file; one without the lock
// writes the new text beside the file under a name of its own, and what such
// a save of an ended process left there goes with the next save that holds
// the lock.
TEST_F(BugReportFile, AReplacementWithoutTheLockWritesBesideUnderItsOwnName)
{
    ASSERT_TRUE(settings_->WriteBool("AppendBugReps", false));
    const std::string file = dir_ / "replaced.txt";
    testsupport::WriteAll(file, MakeReport({}) + "\r\n\r\n");
    const std::string report = MakeReport({.Crc = kCrcB});
    {
        TempDir temp;
        testsupport::WriteAll(temp / "voskExcept.locks", "no folder");
        const hosttest::TempVariable at(temp.Path() + "\\");
        EXPECT_TRUE(Save(file, report));
    }
    EXPECT_EQ(ReadAll(file), report + "\r\n\r\n");
    EXPECT_EQ(FilesIn(dir_.Path() + "\\", "replaced.txt.saving*").size(), 0u);

    testsupport::WriteAll(file + ".saving-fffffff0", "left by a save of an ended process");
    ASSERT_TRUE(Save(file, report));
    EXPECT_FALSE(testsupport::FileExists(file + ".saving-fffffff0"));
}

// A file planted where a save writes the file's new text before it takes
// the file's place (a hard or a symbolic link to a file of the user's, in a
// folder that others may write) is never written through, nor is the
// user's file removed (under Wine a delete by the name of a symbolic link
// removes what it points to): the removal of a delivered copy while a
// report was saved since, a replacement without the lock and the clean-up
// of a save cut short leave the linked file as it was. Past a hard link,
// whose name alone goes, they still do their work; a symbolic link, which
// the system cannot tell from a file under Wine, stays and fails the save.
TEST_F(BugReportFile, NothingIsWrittenThroughAFilePlantedBesideTheReportFile)
{
    const std::string a = MakeReport({}) + "\r\n\r\n", b = MakeReport({.Crc = kCrcB}) + "\r\n\r\n";
    const std::string file = dir_ / "planted.txt", victim = dir_ / "victim.txt";
    const struct {
        const char* Case;
        std::string Beside;
        std::function<void()> Save;
        std::string AfterHard, AfterSymbolic;
    } cases[] = {
        {"a delivered copy taken out", file + ".saving",
         [&] {
             TReportFileCopy taken;
             ASSERT_TRUE(CopyReportFile(file, b, true, ReportFileOptionsOf(*settings_), dir_ / "copy.txt", taken));
             testsupport::WriteAll(file, a + b);
             RemoveDeliveredReports(file, taken);
         },
         b, a + b},
        {"a replacement without the lock", file + ".saving-" + UIntToHexPad(GetCurrentProcessId()).substr(1),
         [&] {
             ASSERT_TRUE(settings_->WriteBool("AppendBugReps", false));
             TempDir temp;
             testsupport::WriteAll(temp / "voskExcept.locks", "no folder");
             const hosttest::TempVariable at(temp.Path() + "\\");
             Save(file, MakeReport({.Crc = kCrcB}));
         },
         b, a},
        {"the leftover of an ended save", file + ".saving-fffffff0",
         [&] { EXPECT_TRUE(Save(file, MakeReport({.Crc = kCrcB}))); }, a + b, a + b},
    };
    for (const bool symbolic : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.Case) + (symbolic ? ", a symbolic link" : ", a hard link"));
            ASSERT_TRUE(settings_->WriteBool("AppendBugReps", true));
            for (const std::string& name : {file, victim})
                DeleteFileA(name.c_str());
            testsupport::WriteAll(file, a);
            testsupport::WriteAll(victim, "the user's file");
            std::optional<PlantedLink> link;
            if (symbolic) {
                link.emplace(victim, c.Beside);
                ASSERT_TRUE(link->Made());
            } else {
                ASSERT_TRUE(CreateHardLinkA(c.Beside.c_str(), victim.c_str(), nullptr));
            }
            c.Save();
            EXPECT_EQ(ReadAll(victim), "the user's file");
            EXPECT_EQ(ReadAll(file), symbolic ? c.AfterSymbolic : c.AfterHard);
            if (!symbolic)
                DeleteFileA(c.Beside.c_str());
        }
    }
}

// A send attaches the bug-report file as it will be with its report; once
// delivered, what it carried is taken out of the file: the file goes when
// nothing was saved since, a report saved since stays, and a file changed
// otherwise stays whole.
TEST_F(BugReportFile, ASentCopyIsTakenOutOfTheFile)
{
    const std::string a = MakeReport({}) + "\r\n\r\n", b = MakeReport({.Crc = kCrcB});
    const std::string c = MakeReport({.Crc = "$77777777, $88888888, $99999999"}) + "\r\n\r\n";
    const TReportFileOptions options = ReportFileOptionsOf(*settings_);
    const struct {
        const char* Case;
        std::string Between;  // what the file becomes before the copy is delivered ("" unchanged)
        bool InFile;
        std::string Copy, After;  // "-": no file
    } cases[] = {
        {"unchanged", "", false, a + b + "\r\n\r\n", "-"},
        {"a report saved since", a + c, false, a + b + "\r\n\r\n", c},
        {"rewritten", c + a, false, a + b + "\r\n\r\n", c + a},
        {"the report in the file already", "", true, a, "-"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Case);
        const std::string file = dir_ / "sent.txt", copy = dir_ / "copy.txt";
        testsupport::WriteAll(file, a);
        TReportFileCopy taken;
        ASSERT_TRUE(CopyReportFile(file, b, k.InFile, options, copy, taken));
        EXPECT_EQ(ReadAll(copy), k.Copy);
        EXPECT_EQ(ReadAll(file), a);
        if (!k.Between.empty())
            testsupport::WriteAll(file, k.Between);
        RemoveDeliveredReports(file, taken);
        EXPECT_EQ(testsupport::FileExists(file) ? ReadAll(file) : "-", k.After);
        DeleteFileA(file.c_str());
        DeleteFileA(copy.c_str());
    }
    TReportFileCopy taken;
    EXPECT_FALSE(CopyReportFile(dir_ / "missing.txt", b, false, options, dir_ / "copy.txt", taken));
    EXPECT_FALSE(testsupport::FileExists(dir_ / "copy.txt"));
}

TEST_F(BugReportFile, SilentSaveGoesToTheConfiguredFile)
{
    struct TProbe : TIVESettings {
        using TIVESettings::TIVESettings;
        void BugReportSavedSilently() override { ++Saved; }
        int Saved = 0;
    };
    rtl::TIntfRef<TProbe> probe(new TProbe(GetModuleHandleA(nullptr), true));
    const std::string sub = "crreports" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(probe->WriteStr("BugRepFile", sub + "\\%APPNAME%-%modname%.txt"));
    EXPECT_EQ(GetBugReportFileName(*probe), sub + "\\test_crashreport-test_crashreport.txt");

    const std::string folder = ExtractFolder(GetModuleFileNameText(nullptr)) + sub;
    const std::string expected = folder + "\\test_crashreport-test_crashreport.txt";
    ASSERT_TRUE(SaveBugReport("", "date/time : silent", nullptr, *probe, true));
    EXPECT_EQ(ReadAll(expected), "date/time : silent\r\n\r\n");
    EXPECT_EQ(probe->Saved, 1);
    // A given name is no silent save of the configured file.
    ASSERT_TRUE(SaveBugReport(dir_ / "given.txt", "date/time : given", nullptr, *probe, true));
    EXPECT_EQ(probe->Saved, 1);
    testsupport::RemoveTree(folder);
    probe->Reload();
}

TEST(BugReportFields, ReadAndInsert)
{
    const std::string report =
        "date/time     : now\r\n"
        "version       : 1.2\r\n"
        "versions      : many\r\n"
        "empty         : \r\n"
        "bad           x: y\r\n"
        "last   :  two blanks";
    const struct {
        const char* Name;
        const char* Value;
    } reads[] = {
        {"version", "1.2"}, {"versions", "many"},    {"empty", ""},
        {"bad", ""},        {"last", " two blanks"}, {"date/time", ""},  // never the first line
        {"missing", ""},    {"Version", ""},
    };
    for (const auto& r : reads)
        EXPECT_EQ(GetReportField(report, r.Name), r.Value) << r.Name;
    EXPECT_TRUE(ReportFieldsEqual(report, "x\r\nversion: 1.2", "version"));
    EXPECT_FALSE(ReportFieldsEqual(report, "x\r\nversion: 1.3", "version"));

    std::string text = report;
    InsertReportField(text, "count", "version", "2");
    InsertReportField(text, "a much longer name", "last", "3");
    InsertReportField(text, "none", "missing", "4");
    EXPECT_EQ(text,
              "date/time     : now\r\n"
              "version       : 1.2\r\n"
              "count         : 2\r\n"
              "versions      : many\r\n"
              "empty         : \r\n"
              "bad           x: y\r\n"
              "last   :  two blanks\r\n"
              "a much longer name: 3");
}

TEST(BugReportFolders, ForceFoldersAndDesktop)
{
    TempDir dir;
    EXPECT_TRUE(ForceFolders(dir / "a\\b\\c\\"));
    EXPECT_TRUE(testsupport::DirExists(dir / "a\\b\\c"));
    EXPECT_TRUE(ForceFolders(dir.Path()));
    EXPECT_FALSE(ForceFolders(""));
    testsupport::WriteAll(dir / "file", "x");
    EXPECT_FALSE(ForceFolders(dir / "file\\below"));
    const std::string desktop = GetDesktopFolder();
    ASSERT_FALSE(desktop.empty());
    EXPECT_EQ(desktop.back(), '\\');
    EXPECT_TRUE(testsupport::DirExists(desktop.substr(0, desktop.size() - 1)));
}

TEST_F(BugReportFile, TheSaveDialogChoosesTheFile)
{
    const std::string chosen = dir_ / "chosen.txt";
    std::string prefilled;
    bool cancelled = false;
    {
        testsupport::Watcher watcher([&] {
            HWND dialog = testsupport::WaitForWindow("save bug report");
            if (dialog == nullptr)
                return;
            HWND name = GetDlgItem(dialog, 0x47C);  // the file name box
            HWND edit = testsupport::FindChild(name, "Edit");
            prefilled = testsupport::WindowText(edit != nullptr ? edit : name);
            testsupport::TypeText(edit != nullptr ? edit : name, chosen);
            PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
        });
        EXPECT_TRUE(SaveBugReport("", "date/time : chosen", nullptr, *settings_, false));
    }
    EXPECT_EQ(prefilled, "bugreport.txt");
    EXPECT_EQ(ReadAll(chosen), "date/time : chosen\r\n\r\n");
    {
        testsupport::Watcher watcher([&] {
            HWND dialog = testsupport::WaitForWindow("save bug report");
            cancelled = dialog != nullptr;
            if (dialog != nullptr)
                PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        });
        EXPECT_FALSE(SaveBugReport("", "date/time : cancelled", nullptr, *settings_, false));
    }
    EXPECT_TRUE(cancelled);
}
