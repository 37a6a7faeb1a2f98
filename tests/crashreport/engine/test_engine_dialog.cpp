// The exception dialog as the engine shows it for the faults of the windowed
// test host (crashhostw.exe with the test build of the library): found among
// the host's windows by its class, read from this process and driven as a
// person would (posted clicks), to the end that the program takes.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "common/DialogDriver.h"
#include "crashreport/engine/voskExceptObject.h"

using namespace hosttest;

namespace {

// The host's exception dialog (another one than Previous), waited for up to
// a minute; nil when the host ended first.
HWND WaitForDialog(const Host& Program, HWND Previous = nullptr)
{
    return WaitForHostWindow(Program, crashreport::kDialogWindowClass, Previous);
}

std::string Message(HWND Dialog) { return testsupport::WindowText(testsupport::FindChild(Dialog, "Static")); }

// The captions of the dialog's buttons, " (disabled)" after those that are.
std::vector<std::string> Buttons(HWND Dialog)
{
    std::vector<std::string> buttons;
    for (int n = 0; HWND button = testsupport::FindChild(Dialog, "Button", n); ++n)
        buttons.push_back(testsupport::WindowText(button) + (IsWindowEnabled(button) ? "" : " (disabled)"));
    return buttons;
}

bool Click(HWND Dialog, const std::string& Caption)
{
    HWND button = testsupport::FindChildByText(Dialog, "Button", Caption);
    if (button != nullptr)
        testsupport::PostClick(button);
    return button != nullptr;
}

// The host's exit code once its dialog was answered with a click on the
// button Caption, its buttons held against Expected first (when given); 99,
// as for a host that did not end, when there was no such dialog or button.
DWORD AnswerDialog(Host& Program, const std::string& Caption, const std::vector<std::string>* Expected = nullptr)
{
    HWND dialog = WaitForDialog(Program);
    EXPECT_NE(dialog, nullptr) << "no dialog";
    if (dialog == nullptr)
        return 99;
    if (Expected != nullptr) {
        EXPECT_EQ(Buttons(dialog), *Expected);
    }
    const bool clicked = Click(dialog, Caption);
    EXPECT_TRUE(clicked) << Caption;
    return clicked ? Program.Wait() : 99;
}

// Memory in the host's process for the messages of its controls that
// answer through a pointer.
class RemoteBuffer {
public:
    RemoteBuffer(HANDLE Process, size_t Size)
        : process_(Process), at_(VirtualAllocEx(Process, nullptr, Size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))
    {
    }
    ~RemoteBuffer()
    {
        if (at_ != nullptr)
            VirtualFreeEx(process_, at_, 0, MEM_RELEASE);
    }
    RemoteBuffer(const RemoteBuffer&) = delete;
    RemoteBuffer& operator=(const RemoteBuffer&) = delete;

    char* At(size_t Offset) const { return static_cast<char*>(at_) + Offset; }
    bool Write(size_t Offset, const void* Data, size_t Size) const
    {
        return at_ != nullptr && WriteProcessMemory(process_, At(Offset), Data, Size, nullptr);
    }
    std::string Text(size_t Offset, size_t MaxSize) const
    {
        std::string text(MaxSize, '\0');
        if (at_ == nullptr || !ReadProcessMemory(process_, At(Offset), text.data(), MaxSize, nullptr))
            return {};
        return text.substr(0, text.find('\0'));
    }

private:
    HANDLE process_;
    void* at_;
};

LRESULT Send(HWND Window, UINT Message, WPARAM WParam, const void* LParam)
{
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(Window, Message, WParam, reinterpret_cast<LPARAM>(LParam), SMTO_ABORTIFHUNG, 10000,
                             &result))
        return 0;
    return static_cast<LRESULT>(result);
}

// A tab of the report and the rows of its list: the cells joined by "|",
// empty cells at the end left off.
struct TTab {
    std::string Name;
    std::vector<std::string> Rows;
};

std::vector<TTab> ReportTabs(HANDLE Process, HWND Dialog)
{
    constexpr size_t kText = 1024, kTextAt = 256;
    RemoteBuffer remote(Process, kTextAt + kText);
    std::vector<TTab> tabs;
    HWND tab = testsupport::FindChild(Dialog, WC_TABCONTROLA);
    const int count = tab != nullptr ? static_cast<int>(Send(tab, TCM_GETITEMCOUNT, 0, nullptr)) : 0;
    for (int t = 0; t < count; ++t) {
        TCITEMA item{};
        item.mask = TCIF_TEXT;
        item.pszText = remote.At(kTextAt);
        item.cchTextMax = kText;
        remote.Write(0, &item, sizeof item);
        Send(tab, TCM_GETITEMA, t, remote.At(0));
        TTab result{remote.Text(kTextAt, kText), {}};
        HWND list = GetDlgItem(tab, t + 1);
        const int columns = list != nullptr
                                ? static_cast<int>(Send(reinterpret_cast<HWND>(Send(list, LVM_GETHEADER, 0, nullptr)),
                                                        HDM_GETITEMCOUNT, 0, nullptr))
                                : 0;
        const int rows = list != nullptr ? static_cast<int>(Send(list, LVM_GETITEMCOUNT, 0, nullptr)) : 0;
        for (int r = 0; r < rows; ++r) {
            std::string row;
            for (int c = 0; c < columns; ++c) {
                LVITEMA cell{};
                cell.iSubItem = c;
                cell.pszText = remote.At(kTextAt);
                cell.cchTextMax = kText;
                remote.Write(0, &cell, sizeof cell);
                Send(list, LVM_GETITEMTEXTA, r, remote.At(0));
                row += (c > 0 ? "|" : "") + remote.Text(kTextAt, kText);
            }
            result.Rows.push_back(row.substr(0, row.find_last_not_of('|') + 1));
        }
        tabs.push_back(result);
    }
    return tabs;
}

bool Placeholders(const std::vector<TTab>& Tabs)
{
    for (const TTab& tab : Tabs)
        for (const std::string& row : tab.Rows)
            if (row.find("calculated soon") != std::string::npos)
                return true;
    return false;
}

// Asks the dialog for the report ("show bug report"): the dialog comes back
// with it; its tabs once the report is complete (at most a minute). Dialog
// becomes the new dialog.
std::vector<TTab> ShowReport(const Host& Program, HWND& Dialog)
{
    if (!Click(Dialog, "show bug report"))
        return {};
    Dialog = WaitForDialog(Program, Dialog);
    std::vector<TTab> tabs;
    for (int n = 0; n < 600 && Dialog != nullptr; ++n) {
        tabs = ReportTabs(Program.Process(), Dialog);
        if (tabs.size() > 1 && !Placeholders(tabs))
            break;
        Sleep(100);
    }
    return tabs;
}

std::vector<std::string> Names(const std::vector<TTab>& Tabs)
{
    std::vector<std::string> names;
    for (const TTab& tab : Tabs)
        names.push_back(tab.Name);
    return names;
}

const TTab* FindTab(const std::vector<TTab>& Tabs, const std::string& Name)
{
    const auto at = std::find_if(Tabs.begin(), Tabs.end(), [&](const TTab& tab) { return tab.Name == Name; });
    return at != Tabs.end() ? &*at : nullptr;
}

std::string Lower(std::string Text)
{
    std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char c) { return std::tolower(c); });
    return Text;
}

const std::vector<std::string> kButtons = {"send bug report", "show bug report", "continue bug report",
                                           "restart bug report", "close bug report"};
const std::vector<std::string> kButtonsCannotContinue = {
    "send bug report", "show bug report", "continue bug report (disabled)", "restart bug report", "close bug report"};

}  // namespace

// A fault in the host's window procedure: the program cannot go on. The
// dialog shows the message and, on request, the report in its tabs: the
// faulting main thread's call stack from the fault's address; closing ends
// the program with exit code 1 after the report was saved.
TEST(ExceptionDialogHosts, ShowsTheReportAndCloseEndsTheProgram)
{
    HostCopy copy(true);
    Host host(copy.Exe(), copy.Args("load av"));
    HWND dialog = WaitForDialog(host);
    ASSERT_NE(dialog, nullptr) << "no dialog";
    EXPECT_EQ(Message(dialog), "An error occurred in the application.");
    EXPECT_EQ(Buttons(dialog), kButtonsCannotContinue);

    const std::vector<TTab> tabs = ShowReport(host, dialog);
    ASSERT_NE(dialog, nullptr) << "no dialog with the report";
    const auto fault = Words(LineStarting(host.Lines(), "fault="));
    ASSERT_EQ(fault.count("site"), 1u) << "no fault line";
    const std::vector<std::string> names = Names(tabs);
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(names[0], "general");
    EXPECT_EQ(names[1], "call stack");
    for (const char* name : {"cpu regs", "stack dump", "disasm"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    const std::vector<std::string>& general = tabs[0].Rows;
    EXPECT_NE(std::find(general.begin(), general.end(), "exception class|EAccessViolation"), general.end());
    const std::vector<std::string>& stack = tabs[1].Rows;
    ASSERT_GE(stack.size(), 2u);
    EXPECT_EQ(stack[0], "main thread (" + fault.at("thread") + "):");
    EXPECT_EQ(stack[1].rfind(Lower(fault.at("site")) + "|", 0), 0u) << stack[1];
    const TTab* registers = FindTab(tabs, "cpu regs");
    ASSERT_NE(registers, nullptr);
    EXPECT_NE(std::find(registers->Rows.begin(), registers->Rows.end(), "eip|" + Lower(fault.at("site"))),
              registers->Rows.end());

    ASSERT_TRUE(Click(dialog, "close bug report"));
    EXPECT_EQ(host.Wait(), 1u);
    EXPECT_EQ(CheckReport(copy.Report(), "EAccessViolation", host.Lines()), "ok\n");
}

// An abort of a program with a SIGABRT handler of its own, set before the
// library was loaded: the dialog cannot continue; closing it leaves the end
// to the program's handler, which runs after the report was saved and
// chooses the exit code.
TEST(ExceptionDialogHosts, CloseAfterAnAbortLeavesTheEndToTheProgramsHandler)
{
    HostCopy copy(true);
    Host host(copy.Exe(), copy.Args("own-sigabrt load abort"));
    EXPECT_EQ(AnswerDialog(host, "close bug report", &kButtonsCannotContinue), 7u);
    EXPECT_EQ(host.Lines(), (std::vector<std::string>{"load=ok", "sigabrt-handler=ran"}));
    ASSERT_TRUE(testsupport::FileExists(copy.Report()));
    EXPECT_NE(testsupport::ReadAll(copy.Report()).find("Abnormal program termination"), std::string::npos);
}

// A worker's fault: the program can go on. Continue ends the faulting
// thread alone; the report is saved and the program carries on with its
// steps.
TEST(ExceptionDialogHosts, ContinueLetsTheProgramGoOnWithoutTheFaultingThread)
{
    HostCopy copy(true);
    Host host(copy.Exe(), copy.Args("load av-worker state"));
    EXPECT_EQ(AnswerDialog(host, "continue bug report", &kButtons), 0u);
    const auto lines = host.Lines();
    EXPECT_EQ(LineStarting(lines, "av-worker="), "av-worker=ended");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("state ", 0), 0u);
    EXPECT_EQ(CheckReport(copy.Report(), "EAccessViolation", lines), "ok\n");
}

// Restart: the program ends with exit code 2 and starts again with its
// command line; the new process finds the restart record before it loads
// the library, which takes it over.
TEST(ExceptionDialogHosts, RestartStartsTheProgramAgain)
{
    HostCopy copy(true);
    Host host(copy.Exe(), copy.Args("state load first av state"));
    ASSERT_EQ(AnswerDialog(host, "restart bug report"), 2u);
    const auto lines = LinesAfterRestart(host, 7);
    ExpectRunAndRestartedRun(lines);
    EXPECT_EQ(CheckReport(copy.Report(), "EAccessViolation", lines), "ok\n");
}

// The main thread stops answering: one dialog with the message for a frozen
// program, whose report begins with the main thread; the program can go on,
// and once continued the report is saved (which the frozen host waits for).
TEST(ExceptionDialogHosts, FrozenMainThreadShowsOneFreezeDialog)
{
    HostCopy copy(true);
    Host host(copy.Exe(), copy.Args("load freeze state"));
    HWND dialog = WaitForDialog(host);
    ASSERT_NE(dialog, nullptr) << "no dialog";
    EXPECT_EQ(Message(dialog), "The application seems to be frozen.");
    EXPECT_EQ(Buttons(dialog), kButtons);
    const std::vector<TTab> tabs = ShowReport(host, dialog);
    ASSERT_NE(dialog, nullptr) << "no dialog with the report";
    const std::string mainThread = Words(LineStarting(host.Lines(), "freeze=begin")).at("thread");
    ASSERT_GE(tabs.size(), 2u);
    ASSERT_FALSE(tabs[1].Rows.empty());
    EXPECT_EQ(tabs[1].Rows[0], "main thread (" + mainThread + "):");

    ASSERT_TRUE(Click(dialog, "continue bug report"));
    ASSERT_EQ(host.Wait(), 0u);
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "freeze=reported");
    const std::string report = testsupport::ReadAll(copy.Report());
    EXPECT_EQ(report.rfind("date/time", 0), 0u);
    EXPECT_EQ(report.find("\r\ndate/time"), std::string::npos) << "one report";
    EXPECT_NE(report.find("\r\nexception message  : The application seems to be frozen.\r\n\r\nmain thread (" +
                          mainThread + "):\r\n"),
              std::string::npos)
        << report;
}

namespace {

// The reports the windowed host's runs left pending (on their way to the
// bug-report file while a dialog waits), and the text of the first one.
std::vector<std::string> PendingReports(std::string* First = nullptr)
{
    char temp[MAX_PATH + 1];
    const DWORD length = GetTempPathA(MAX_PATH, temp);
    const std::string folder = std::string(temp, length) + "crashhostw.voskExcept\\pending\\";
    std::vector<std::string> copies;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((folder + "*.txt").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return copies;
    do
        copies.push_back(folder + data.cFileName);
    while (FindNextFileA(find, &data));
    FindClose(find);
    if (First != nullptr && !copies.empty())
        *First = testsupport::ReadAll(copies[0]);
    return copies;
}

// Waits (at most a minute) until the host's report is pending complete.
bool WaitForCompletePendingReport()
{
    for (int n = 0; n < 1200; ++n, Sleep(50)) {
        std::string text;
        if (!PendingReports(&text).empty() && text.find("exception class") != std::string::npos &&
            text.find("will be calculated soon") == std::string::npos)
            return true;
    }
    return false;
}

std::string Joined(const std::vector<std::string>& Lines)
{
    std::string text;
    for (const std::string& line : Lines)
        text += line + "\n";
    return text;
}

void Kill(const Host& Program)
{
    TerminateProcess(Program.Process(), 99);
    WaitForSingleObject(Program.Process(), 60000);
}

}  // namespace

// A program killed while its dialog waits for the user loses no report: it
// is on the disk before the dialog shows, and the program's next start
// saves it into the bug-report file.
TEST(ExceptionDialogHosts, AReportOfAProgramKilledInItsDialogIsSavedByTheNextStart)
{
    HostCopy copy(true);
    std::vector<std::string> lines;
    {
        Host host(copy.Exe(), copy.Args("load av"));
        ASSERT_NE(WaitForDialog(host), nullptr) << "no dialog";
        EXPECT_FALSE(PendingReports().empty());  // before the dialog showed
        ASSERT_TRUE(WaitForCompletePendingReport());
        lines = host.Lines();
        Kill(host);
    }
    EXPECT_FALSE(testsupport::FileExists(copy.Report()));
    Host next(copy.Exe(), copy.Args("load unload"));
    EXPECT_EQ(next.Wait(), 0u) << Joined(next.Lines()) << next.Output();
    EXPECT_EQ(CheckReport(copy.Report(), "EAccessViolation", lines), "ok\n");
    EXPECT_TRUE(PendingReports().empty());
}

// A program killed while its save takes a repeated report out of the file
// (writing the file's new text beside it) leaves the file as it was; the
// next start saves the report, counted, and nothing stays beside the file.
TEST(ExceptionDialogHosts, AProgramKilledInItsSaveLeavesTheFileWhole)
{
    HostCopy copy(true);
    {
        Host host(copy.Exe(), copy.Args("load av"));
        ASSERT_EQ(AnswerDialog(host, "close bug report"), 1u);
    }
    const std::string before = testsupport::ReadAll(copy.Report());
    {
        Host host(copy.Exe(), copy.Args("load scenario hold-report-write av"));
        HWND dialog = WaitForDialog(host);
        ASSERT_NE(dialog, nullptr) << "no dialog";
        char name[64];
        std::snprintf(name, sizeof name, "voskTestHeldWrite$%lx.ready", host.Pid());
        HANDLE held = CreateEventA(nullptr, TRUE, FALSE, name);
        ASSERT_NE(held, nullptr);
        ASSERT_TRUE(Click(dialog, "close bug report"));
        EXPECT_EQ(WaitForSingleObject(held, 60000), WAIT_OBJECT_0);
        CloseHandle(held);
        Kill(host);
    }
    EXPECT_EQ(testsupport::ReadAll(copy.Report()), before);
    Host next(copy.Exe(), copy.Args("load unload"));
    EXPECT_EQ(next.Wait(), 0u) << Joined(next.Lines()) << next.Output();
    const std::string after = testsupport::ReadAll(copy.Report());
    EXPECT_EQ(after.rfind("date/time", 0), 0u);
    EXPECT_EQ(after.find("\r\ndate/time"), std::string::npos) << "one report";
    EXPECT_NE(after.find("\r\ncount              : 2\r\n"), std::string::npos) << after.substr(0, 600);
    EXPECT_FALSE(testsupport::FileExists(copy.Report() + ".saving"));
    EXPECT_TRUE(PendingReports().empty());
}
