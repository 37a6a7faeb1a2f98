// The bug-report file as programs of one account share it (the console test
// host with the test build of the library): programs that fail at once,
// with the file's lock free, held by another program or not to be had; a
// report that could not be saved and the next start that saves it; copies
// planted where the reporter keeps its pending reports.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "crashreport/engine/voskExceptBugRepFile.h"
#include "crashreport/engine/voskExceptFiles.h"
#include "rtl/Handles.h"

using namespace hosttest;

namespace {

// Each report of a bug-report file's text with its "count" (none: 1).
int Occurrences(const std::string& Text)
{
    int occurrences = 0;
    for (size_t at = 0; at < Text.size();) {
        const size_t next = Text.find("\r\ndate/time", at);
        const std::string count = crashreport::GetReportField(Text.substr(at, next - at), "count");
        occurrences += count.empty() ? 1 : std::stoi(count);
        at = next == std::string::npos ? Text.size() : next + 2;
    }
    return occurrences;
}

int Reports(const std::string& Text)
{
    int reports = Text.empty() ? 0 : 1;
    for (size_t at = Text.find("\r\ndate/time"); at != std::string::npos; at = Text.find("\r\ndate/time", at + 1))
        ++reports;
    return reports;
}

// The temporary folder of this process (and of the hosts it starts).
std::string TempFolder()
{
    char temp[MAX_PATH + 1];
    const DWORD length = GetTempPathA(MAX_PATH, temp);
    return std::string(temp, length);
}

}  // namespace

// Ten programs that fail at once keep ten reports in their one bug-report
// file, each once: with the file's lock free (the repeats are counted into
// one report), held by another program of the account all the while (each
// save waits its share for it, then appends), and with no lock to be had
// (its folder can't be made: each save appends).
TEST(ReportFileHosts, TenProgramsFailingAtOnceKeepTenReports)
{
    for (const char* lock : {"free", "held", "none"}) {
        SCOPED_TRACE(std::string("lock ") + lock);
        HostCopy copy(false);
        TempDir temp;
        std::unique_ptr<TempVariable> tmp;
        if (std::string(lock) == "none") {
            testsupport::WriteAll(temp / "voskExcept.locks", "no folder");
            tmp = std::make_unique<TempVariable>(temp.Path() + "\\");
        }
        rtl::FileHandle held;
        if (std::string(lock) == "held") {
            const std::string name = crashreport::ReportFileLockName(copy.Report());
            ASSERT_FALSE(name.empty());
            held.reset(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(held);
        }
        std::vector<std::unique_ptr<Host>> hosts;
        for (int n = 0; n < 10; ++n)
            hosts.push_back(std::make_unique<Host>(copy.Exe(), copy.Args("load av")));
        for (auto& host : hosts)
            EXPECT_EQ(host->Wait(), 1u) << host->Output();
        held.reset();
        const std::string text = testsupport::ReadAll(copy.Report());
        EXPECT_EQ(Occurrences(text), 10) << text.substr(0, 3000);
        EXPECT_EQ(Reports(text), std::string(lock) == "free" ? 1 : 10);
        EXPECT_FALSE(testsupport::FileExists(copy.Report() + ".saving"));
    }
}

// A console program whose report can't be saved (a folder has the file's
// name) keeps it as a pending copy; the program's next start, once the file
// can be written, saves it.
TEST(ReportFileHosts, AReportThatCannotBeSavedIsSavedByTheNextStart)
{
    HostCopy copy(false);
    ASSERT_TRUE(CreateDirectoryA(copy.Report().c_str(), nullptr));
    std::vector<std::string> lines;
    {
        Host host(copy.Exe(), copy.Args("load av"));
        EXPECT_EQ(host.Wait(), 1u);
        EXPECT_NE(host.Output().find("could not be saved"), std::string::npos) << host.Output();
        lines = host.Lines();
    }
    ASSERT_TRUE(RemoveDirectoryA(copy.Report().c_str()));
    Host next(copy.Exe(), copy.Args("load unload"));
    EXPECT_EQ(next.Wait(), 0u) << next.Output();
    EXPECT_EQ(CheckReport(copy.Report(), "EAccessViolation", lines), "ok\n");
}

// Copies planted where the program keeps its pending reports, as another
// program of the user might: one in the engine's format made for another
// file (under that file's name and under this program's), one that is no
// report, and one report for the program's own file. The other file stays as
// it was whether the reporter is off or on; with it on, the program's own
// report is saved into its file, the copy that is no report and the one
// under the program's name for another file are removed unsaved, and the
// other file's copy is left for its own program.
TEST(ReportFileHosts, PlantedPendingCopiesWriteNoOtherFile)
{
    HostCopy copy(false);
    TempDir other;
    const std::string victim = other / "precious.txt";
    testsupport::WriteAll(victim, "the user's own text\r\n");
    const std::string folder = TempFolder() + "crashhost.voskExcept\\pending\\";
    ASSERT_TRUE(crashreport::OwnFolder(TempFolder() + "crashhost.voskExcept") && crashreport::OwnFolder(folder));
    const std::string report =
        "date/time          : 2024-05-06, 07:08:09, 10ms\r\n"
        "executable         : crashhost.exe\r\n"
        "exception class    : EPlanted\r\n"
        "exception message  : planted";
    const auto pending = [](const std::string& File, const std::string& Report) {
        return "voskExcept pending report\r\nfile: " + File + "\r\noptions: 0 0 0 0 0 0 \r\n\r\n" + Report;
    };
    const std::string mine = crashreport::PendingReportPrefix(copy.Report()),
                      theirs = crashreport::PendingReportPrefix(victim);
    const struct {
        std::string Name, Text;
        bool StaysWhenOn;
    } copies[] = {
        {theirs + "fffffff1-0000000000000000-1.txt", pending(victim, report), true},
        {mine + "fffffff2-0000000000000000-1.txt", pending(victim, report), false},
        {mine + "fffffff3-0000000000000000-1.txt", pending(copy.Report(), std::string("forged\0\0", 8)), false},
        {mine + "fffffff4-0000000000000000-1.txt", pending(copy.Report(), report), false},
    };
    for (const auto& c : copies)
        testsupport::WriteAll(folder + c.Name, c.Text);

    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "reporter on" : "reporter off");
        const std::string library = on ? HostDir() + "\\Launcher.dll" : HostDir() + "\\passive\\Launcher.dll";
        Host host(copy.Exe(), "--lib \"" + library + "\" load unload");
        EXPECT_EQ(host.Wait(), 0u) << host.Output();
        EXPECT_EQ(testsupport::ReadAll(victim), "the user's own text\r\n");
        for (const auto& c : copies)
            EXPECT_EQ(testsupport::FileExists(folder + c.Name), !on || c.StaysWhenOn) << c.Name;
        if (on) {
            EXPECT_EQ(testsupport::ReadAll(copy.Report()), report + "\r\n\r\n");
        } else {
            EXPECT_FALSE(testsupport::FileExists(copy.Report()));
        }
    }
    DeleteFileA((folder + copies[0].Name).c_str());
}
