// The engine as part of Launcher.dll, seen from the test hosts (real
// processes): start-up and unload of the shipped library and of the test
// build that enables the reporter, a failure inside the engine, the file
// check of a damaged library, and the trace export called from another
// process.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "common/DialogDriver.h"
#include "common/TestSupport.h"

using namespace hosttest;
using testsupport::BinaryDir;
using testsupport::TempDir;

namespace {

std::string ShippedLibrary() { return BinaryDir() + "\\src\\Launcher.dll"; }

// "state a=1 b=2" as a map.
std::map<std::string, std::string> State(const std::string& Line)
{
    std::map<std::string, std::string> values;
    std::istringstream words(Line);
    std::string word;
    words >> word;
    EXPECT_EQ(word, "state") << Line;
    while (words >> word) {
        const size_t eq = word.find('=');
        values[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
    }
    return values;
}

int Number(const std::map<std::string, std::string>& State, const char* Name) { return std::stoi(State.at(Name)); }

}  // namespace

// A fault on the main thread or a worker of the console host, with one or
// two modules that carry the reporter: one report in the bug-report file,
// checked by a script against what the host said of the fault, and the
// message on the host's standard output. A fault on the main thread ends
// the program with exit code 1; after a worker's fault the program goes on
// without that thread.
TEST(EngineHosts, ConsoleHostReportsEachFaultOnce)
{
    TempDir second;
    const std::string secondLibrary = second / "Second.dll";
    ASSERT_TRUE(CopyFileA((HostDir() + "\\Launcher.dll").c_str(), secondLibrary.c_str(), FALSE));
    const struct {
        const char* What;
        std::string Steps;
        const char* Class;
        DWORD ExitCode;
    } cases[] = {
        {"access violation on a worker", "load av-worker", "EAccessViolation", 0},
        {"access violation on the main thread", "load av", "EAccessViolation", 1},
        {"division by zero", "load div0", "EDivByZero", 1},
        {"stack overflow", "load overflow", "EStackOverflow", 1},
        {"two modules with the reporter", "load also \"" + secondLibrary + "\" av-worker", "EAccessViolation", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        HostCopy copy(false);
        Host host(copy.Exe(), copy.Args(c.Steps));
        EXPECT_EQ(host.Wait(), c.ExitCode);
        const auto lines = host.Lines();
        EXPECT_EQ(CheckReport(copy.Report(), c.Class, lines), "ok\n") << testsupport::ReadAll(copy.Report());
        const std::string output = host.Output();
        const std::string message = "\nAn error occurred in the application.\r\n";
        EXPECT_NE(output.find(message), std::string::npos) << output;
        EXPECT_EQ(output.find(message), output.rfind(message)) << output;
        EXPECT_EQ(!lines.empty() && lines.back() == "av-worker=ended", c.ExitCode == 0);
    }
}

// The engine has gone with its library: a later fault reaches the host's
// own filter and no report is written.
TEST(EngineHosts, FaultAfterTheUnloadIsNotReported)
{
    HostCopy copy(false);
    Host host(copy.Exe(), copy.Args("load unload av"));
    EXPECT_EQ(host.Wait(), 42u);
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "unload=ok");
    EXPECT_EQ(lines[3], "fault=host-filter code=C0000005");
    EXPECT_FALSE(testsupport::FileExists(copy.Report()));
}

// A program that goes on after a fault and, while the report is still being
// completed in the background (nothing waits for it: the fault's module
// saves no report), frees the library or ends: the library goes once the
// report is done, nothing is left running, and nothing faults.
TEST(EngineHosts, ProgramMayFreeTheLibraryOrEndWhileAReportIsCompleted)
{
    // The completion usually outlasts the steps that follow: a few rounds.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        HostCopy copy(false);
        Host freeing(copy.Exe(), copy.Args("state load av-worker-in NoSaveModule.dll unload state"));
        ASSERT_EQ(freeing.Wait(), 0u);
        const auto lines = freeing.Lines();
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[3], "av-worker=ended");
        EXPECT_EQ(lines[4], "unload=ok");
        auto before = State(lines[0]), after = State(lines[5]);
        // A hidden window of the main thread waits for that thread to take
        // it down; its procedure is no longer the library's.
        before.erase("windows");
        after.erase("windows");
        EXPECT_EQ(after, before);

        Host ending(copy.Exe(), copy.Args("load av-worker-in NoSaveModule.dll"));
        EXPECT_EQ(ending.Wait(), 0u);
        EXPECT_EQ(LineStarting(ending.Lines(), "av-worker="), "av-worker=ended");
    }
}

// A fault in a module whose settings ask for a restart: the report is
// saved, the program ends with exit code 2 and starts again with its
// command line; the new process finds the hand-over at its start and takes
// it over when the reporter loads.
TEST(EngineHosts, RestartStartsTheProgramAgainOnce)
{
    HostCopy copy(false);
    Host host(copy.Exe(), copy.Args("state load restart state"));
    ASSERT_EQ(host.Wait(), 2u);
    const auto lines = LinesAfterRestart(host, 7);
    ExpectRunAndRestartedRun(lines);
    const std::string report = testsupport::ReadAll(copy.Report());
    EXPECT_NE(report.find("in module 'FaultModule.dll'"), std::string::npos) << report;
}

// The process traces itself again and again through the export.
TEST(EngineHosts, ProcessTracesItselfRepeatedly)
{
    Host host(ConsoleHost(), "load traces 8 unload");
    ASSERT_EQ(host.Wait(), 0u);
    EXPECT_EQ(host.Lines(), (std::vector<std::string>{"load=ok", "traces=8 reports=8", "unload=ok"}));
}

TEST(EngineHosts, EnabledReporterStartsAndLeavesNothingBehind)
{
    for (const std::string& exe : {ConsoleHost(), WindowHost()}) {
        SCOPED_TRACE(exe);
        Host host(exe, "state load state unload state");
        ASSERT_EQ(host.Wait(), 0u);
        const auto lines = host.Lines();
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[1], "load=ok");
        EXPECT_EQ(lines[3], "unload=ok");
        const auto before = State(lines[0]), running = State(lines[2]), after = State(lines[4]);
        // The handler thread, the report watch and the freeze watch; the main
        // thread's hidden message window; the shared blocks; the engine's
        // filter.
        EXPECT_EQ(Number(running, "threads"), Number(before, "threads") + 3);
        EXPECT_GT(Number(running, "windows"), Number(before, "windows"));
        EXPECT_EQ(running.at("threadnames"), "1");
        EXPECT_EQ(running.at("settingsblock"), "1");
        EXPECT_EQ(running.at("filter"), "other");
        EXPECT_EQ(after, before);
        EXPECT_EQ(before.at("threadnames"), "0");

        // A host may also end with the library loaded.
        Host ending(exe, "load");
        EXPECT_EQ(ending.Wait(), 0u);
        EXPECT_EQ(ending.Lines(), std::vector<std::string>{"load=ok"});
    }
}

// A host may free the library before the threads it started at its load
// ever ran: a quick unload under load, here made certain by a host that
// holds the loader lock across the load and the unload (a thread can't start
// without it). Those threads end without running the freed module's code
// (one that did would fault: exit code 42), and nothing stays behind.
TEST(EngineHosts, LibraryFreedBeforeItsThreadsRanLeavesNothingBehind)
{
    Host host(ConsoleHost(), "state lockedload state");
    EXPECT_EQ(host.Wait(), 0u);
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "load=ok");
    EXPECT_EQ(lines[2], "unload=ok");
    EXPECT_EQ(State(lines[3]), State(lines[0]));
}

TEST(EngineHosts, SecondModuleWithTheReporterSharesTheBlock)
{
    // A copy of the test library under another name is a second module with
    // the reporter: its own threads and filter, the process's one block.
    TempDir dir;
    const std::string second = dir / "Second.dll";
    ASSERT_TRUE(CopyFileA((HostDir() + "\\Launcher.dll").c_str(), second.c_str(), FALSE));
    Host host(ConsoleHost(), "state load also \"" + second + "\" state unload state unload state");
    ASSERT_EQ(host.Wait(), 0u);
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[1], "load=ok");
    EXPECT_EQ(lines[2], "load=ok");
    EXPECT_EQ(lines[4], "unload=ok");
    EXPECT_EQ(lines[6], "unload=ok");
    const auto before = State(lines[0]), both = State(lines[3]), first = State(lines[5]), after = State(lines[7]);
    EXPECT_EQ(Number(both, "threads"), Number(before, "threads") + 6);
    EXPECT_EQ(Number(first, "threads"), Number(before, "threads") + 3);
    for (const auto* running : {&both, &first}) {
        EXPECT_EQ(running->at("threadnames"), "1");
        EXPECT_EQ(running->at("settingsblock"), "1");
        EXPECT_EQ(running->at("filter"), "other");
    }
    EXPECT_EQ(after, before);
}

TEST(EngineHosts, ShippedLibraryStaysPassive)
{
    Host host(ConsoleHost(), "--lib \"" + ShippedLibrary() + "\" state load state unload state");
    ASSERT_EQ(host.Wait(), 0u);
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "load=ok");
    const auto before = State(lines[0]), loaded = State(lines[2]), after = State(lines[4]);
    EXPECT_EQ(loaded, before);
    EXPECT_EQ(after, before);
    EXPECT_EQ(loaded.at("threadnames"), "0");
    EXPECT_EQ(loaded.at("settingsblock"), "0");
    EXPECT_EQ(loaded.at("filter"), "host");
}

TEST(EngineHosts, FailureInsideTheEngineLeavesItPassive)
{
    // The thread-name block's name is taken: the reporter can't start, and
    // the host goes on with the library loaded.
    Host host(ConsoleHost(), "state squat load state unload state");
    ASSERT_EQ(host.Wait(), 0u);
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "squat=ok");
    EXPECT_EQ(lines[2], "load=ok");
    const auto before = State(lines[0]), loaded = State(lines[3]);
    EXPECT_EQ(loaded, before);
    EXPECT_EQ(lines[4], "unload=ok");
}

// Blocks that another party made under the reporter's names before the
// enabled library loads: each is checked before use, the load succeeds
// (no fault inside the library's start-up), and the host goes on; a restart
// hand-over that names a live process that did not start this one is not
// waited for, and the handle it carries (the host's own) is left alone.
TEST(EngineHosts, BlocksFoundUnderTheReportersNamesAreCheckedFirst)
{
    const struct {
        const char* Steps;
        std::vector<std::string> Expected;
    } cases[] = {
        {"plant threadnames load unload", {"plant=ok", "load=ok", "unload=ok"}},
        {"plant settings load unload", {"plant=ok", "load=ok", "unload=ok"}},
        {"plant restart load planted unload", {"plant=ok", "load=ok", "planted handle=kept", "unload=ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Steps);
        Host host(ConsoleHost(), c.Steps);
        EXPECT_EQ(host.Wait(), 0u);  // within the host's bound: nothing waits for ever
        EXPECT_EQ(host.Lines(), c.Expected);
    }
}

// A well-formed block found under the reporter's names is used only when
// its lock can be entered (free, or held by a live thread other than the
// loading one) and its access list lets in this account alone; otherwise
// the engine stays passive, and a main-thread fault then goes on to the
// host's filter at once (it used to hang on a lock held by the loading
// thread).
TEST(EngineHosts, PlantedBlocksAreUsedOnlyWhenSafe)
{
    const struct {
        const char* Plant;
        DWORD ExitCode;  // 1: the engine reported the fault; 42: the host's filter
    } cases[] = {
        {"settings-own", 1},       {"settings-selfheld", 42}, {"settings-open", 42},
        {"settings-everyone", 42}, {"threadnames-open", 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Plant);
        HostCopy copy(false);
        Host host(copy.Exe(), copy.Args(std::string("plant ") + c.Plant + " load av"));
        EXPECT_EQ(host.Wait(), c.ExitCode);
        const auto lines = host.Lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "plant=ok");
        EXPECT_EQ(lines[1], "load=ok");
        EXPECT_EQ(testsupport::FileExists(copy.Report()), c.ExitCode == 1);
        if (c.ExitCode == 42) {
            EXPECT_EQ(lines.back(), "fault=host-filter code=C0000005");
        }
    }
}

namespace {

// Earlier reports of about Size bytes (different ones, of another program).
std::string EarlierReports(size_t Size)
{
    const std::string head =
        "date/time          : 2024-05-06, 07:08:09, 10ms\r\n"
        "executable         : Tool.exe\r\n"
        "callstack crc      : $";
    const std::string tail =
        ", $00000000, $00000000\r\n"
        "exception class    : EEarlier\r\n"
        "exception message  : An earlier report.\r\n"
        "\r\n"
        "main thread ($1a2c):\r\n" +
        std::string(800, 'x') + "\r\n\r\n";
    std::string reports;
    reports.reserve(Size + 1024);
    char crc[12];
    for (unsigned n = 0; reports.size() < Size; ++n) {
        std::snprintf(crc, sizeof crc, "%08x", n);
        reports += head + crc + tail;
    }
    return reports;
}

size_t Count(const std::string& Text, const std::string& What)
{
    size_t count = 0;
    for (size_t at = Text.find(What); at != std::string::npos; at = Text.find(What, at + 1))
        ++count;
    return count;
}

}  // namespace

// Two programs that fail at one moment save into one large bug-report file:
// the second save waits for the first, and both reports are there.
TEST(EngineHosts, TwoProgramsFailingAtOnceKeepBothReports)
{
    HostCopy copy(false);
    testsupport::WriteAll(copy.Report(), EarlierReports(64 << 20));
    const std::string name = "crashhost-both-" + std::to_string(GetCurrentProcessId());
    struct TEvents {
        HANDLE Ready, Go;
    } events[2];
    for (int n = 0; n < 2; ++n) {
        const std::string each = name + std::to_string(n);
        events[n] = {CreateEventA(nullptr, TRUE, FALSE, (each + ".ready").c_str()),
                     CreateEventA(nullptr, TRUE, FALSE, (each + ".go").c_str())};
        ASSERT_NE(events[n].Ready, nullptr);
        ASSERT_NE(events[n].Go, nullptr);
    }
    Host first(copy.Exe(), copy.Args("load wait " + name + "0 av"));
    Host second(copy.Exe(), copy.Args("load wait " + name + "1 div0"));
    const HANDLE ready[] = {events[0].Ready, events[1].Ready};
    EXPECT_EQ(WaitForMultipleObjects(2, ready, TRUE, 60000), WAIT_OBJECT_0);
    SetEvent(events[0].Go);
    SetEvent(events[1].Go);
    EXPECT_EQ(first.Wait(), 1u);
    EXPECT_EQ(second.Wait(), 1u);
    for (const TEvents& e : events) {
        CloseHandle(e.Ready);
        CloseHandle(e.Go);
    }
    const std::string reports = testsupport::ReadAll(copy.Report());
    EXPECT_EQ(Count(reports, "\r\nexception class    : EAccessViolation\r\n"), 1u);
    EXPECT_EQ(Count(reports, "\r\nexception class    : EDivByZero\r\n"), 1u);
    EXPECT_NE(reports.find("EEarlier"), std::string::npos);  // trimmed to the size limit, not emptied
    EXPECT_EQ(first.Output().find("could not be saved"), std::string::npos) << first.Output();
    EXPECT_EQ(second.Output().find("could not be saved"), std::string::npos) << second.Output();
}

// The blocks the library makes let in this account alone.
TEST(EngineHosts, ReportersBlocksLetInThisAccountAlone)
{
    Host host(ConsoleHost(), "load access unload");
    ASSERT_EQ(host.Wait(), 0u);
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "access threadnames=own settingsblock=own");
}

namespace {

// The box's text: its static control with text (the icon's has none).
std::string BoxText(HWND Box)
{
    for (int n = 0; HWND label = testsupport::FindChild(Box, "Static", n); ++n)
        if (std::string text = testsupport::WindowText(label); !text.empty())
            return text;
    return {};
}

}  // namespace

TEST(EngineHosts, DamagedLibraryIsRefusedWithAMessage)
{
    TempDir dir;
    std::string bytes = testsupport::ReadAll(HostDir() + "\\Launcher.dll");
    bytes[0x50] = static_cast<char>(bytes[0x50] ^ 0x20);  // a letter of the DOS stub's text
    const std::string copy = dir / "Launcher.dll";
    testsupport::WriteAll(copy, bytes);

    Host host(ConsoleHost(), "--lib \"" + copy + "\" load state");
    HWND box = WaitForHostWindow(host, "#32770");
    ASSERT_NE(box, nullptr) << "no message box";
    EXPECT_EQ(BoxText(box), "The file \"Launcher.dll\" seems to be corrupt!");
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(host.Wait(), 0u);
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "load=failed error=" + std::to_string(ERROR_DLL_INIT_FAILED));
    const auto after = State(lines[1]);
    EXPECT_EQ(after.at("threadnames"), "0");
    EXPECT_EQ(after.at("settingsblock"), "0");
    EXPECT_EQ(after.at("filter"), "host");
}

namespace {

// Launcher.dll's base address in another process; nil when not loaded.
uintptr_t RemoteModuleBase(DWORD Pid, const char* Name)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, Pid);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    uintptr_t base = 0;
    MODULEENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32First(snapshot, &entry); more && base == 0; more = Module32Next(snapshot, &entry))
        if (lstrcmpiA(entry.szModule, Name) == 0)
            base = reinterpret_cast<uintptr_t>(entry.modBaseAddr);
    CloseHandle(snapshot);
    return base;
}

// Runs the export at Address in the process as a remote thread; its result.
DWORD RunRemote(HANDLE Process, uintptr_t Address, LONG MaxLen, DWORD& ThreadId)
{
    HANDLE thread = CreateRemoteThread(Process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(Address),
                                       reinterpret_cast<void*>(static_cast<intptr_t>(MaxLen)), 0, &ThreadId);
    if (thread == nullptr)
        return 0xFFFFFFFF;
    DWORD code = 0xFFFFFFFE;
    if (WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0)
        GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code;
}

}  // namespace

TEST(EngineHosts, TraceExportFillsTheMappingOfAnotherProcess)
{
    // The export's address: ordinal 1 of the library's file.
    HMODULE image = LoadLibraryExA(ShippedLibrary().c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(image, nullptr);
    const uintptr_t rva =
        reinterpret_cast<uintptr_t>(GetProcAddress(image, MAKEINTRESOURCEA(1))) - reinterpret_cast<uintptr_t>(image);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(image, MAKEINTRESOURCEA(1))),
              reinterpret_cast<void*>(GetProcAddress(image, "voskTraceProcess")));
    FreeLibrary(image);

    const std::string token = "crashhost.trace." + std::to_string(GetCurrentProcessId());
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (token + ".ready").c_str());
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, (token + ".go").c_str());
    Host host(ConsoleHost(), "--lib \"" + ShippedLibrary() + "\" load wait " + token + " unload");
    const HANDLE waits[] = {ready, host.Process()};
    ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, 60000), WAIT_OBJECT_0);
    const uintptr_t base = RemoteModuleBase(host.Pid(), "Launcher.dll");
    ASSERT_NE(base, 0u);

    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, "voskTraceProcessMap");
    ASSERT_NE(mapping, nullptr);
    auto* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    // The whole report: its header fields in their order, headed as a
    // report of a frozen program; the tracing thread left out.
    DWORD remoteThread = 0;
    EXPECT_EQ(RunRemote(host.Process(), base + rva, 65536, remoteThread), 0u);
    const std::string report = view;
    const std::string header = report.substr(0, report.find("\r\n\r\n"));
    size_t at = 0;
    for (const char* label : {"date/time", "computer name", "operating system", "process id", "command line",
                              "executable", "current module", "compiled with", "voskExcept version", "callstack crc",
                              "exception number", "exception message"}) {
        const size_t found = header.find(std::string(at == 0 ? "" : "\r\n") + label + " ", at);
        ASSERT_NE(found, std::string::npos) << label << " in order\n" << report;
        at = found + 1;
    }
    EXPECT_EQ(header.substr(header.rfind("\r\n") + 2), "exception message  : The application seems to be frozen.");
    EXPECT_NE(report.find("\r\n\r\nthread $"), std::string::npos) << report;
    char remote[16];
    std::snprintf(remote, sizeof remote, "$%lx", remoteThread);
    EXPECT_EQ(report.find(remote), std::string::npos) << report;
    // Cut to the caller's length: the rest of the mapping stays as it was.
    EXPECT_EQ(RunRemote(host.Process(), base + rva, 10, remoteThread), 0u);
    EXPECT_EQ(std::string(view), "date/time");
    EXPECT_EQ(view[10], report[10]);
    EXPECT_EQ(RunRemote(host.Process(), base + rva, 1, remoteThread), 0u);
    EXPECT_EQ(view[0], '\0');
    EXPECT_EQ(view[1], 'a');
    UnmapViewOfFile(view);
    CloseHandle(mapping);

    SetEvent(go);
    EXPECT_EQ(host.Wait(), 0u);
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "wait=done");
    CloseHandle(ready);
    CloseHandle(go);
}
