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

#include "common/DialogDriver.h"
#include "common/TestSupport.h"

using testsupport::BinaryDir;
using testsupport::TempDir;

namespace {

std::string HostDir() { return BinaryDir() + "\\tools\\crashhost"; }
std::string ConsoleHost() { return HostDir() + "\\crashhost.exe"; }
std::string WindowHost() { return HostDir() + "\\crashhostw.exe"; }
std::string ShippedLibrary() { return BinaryDir() + "\\src\\Launcher.dll"; }

// A host process started with its steps; its result lines go to a file.
class Host {
public:
    Host(const std::string& Exe, const std::string& Args)
    {
        std::string command = "\"" + Exe + "\" --out \"" + out_ + "\" " + Args;
        // The console host's own echo of its lines goes nowhere.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_EXISTING, 0, nullptr);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = si.hStdOutput = si.hStdError = nul;
        PROCESS_INFORMATION pi{};
        const BOOL started =
            CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        if (nul != INVALID_HANDLE_VALUE)
            CloseHandle(nul);
        if (!started)
            throw std::runtime_error("cannot start " + command);
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
    }
    ~Host()
    {
        if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT)
            TerminateProcess(process_, 99);
        CloseHandle(process_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The exit code; 99 when the host did not end within a minute.
    DWORD Wait()
    {
        if (WaitForSingleObject(process_, 60000) != WAIT_OBJECT_0) {
            TerminateProcess(process_, 99);
            return 99;
        }
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }
    std::vector<std::string> Lines() const
    {
        return testsupport::FileExists(out_) ? testsupport::SplitLines(testsupport::ReadAll(out_))
                                             : std::vector<std::string>();
    }
    HANDLE Process() const { return process_; }
    DWORD Pid() const { return pid_; }

private:
    TempDir dir_;
    std::string out_ = dir_ / "out.txt";
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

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
        // The handler thread and the freeze watch; the main thread's hidden
        // message window; the shared blocks; the engine's filter.
        EXPECT_EQ(Number(running, "threads"), Number(before, "threads") + 2);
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
    EXPECT_EQ(Number(both, "threads"), Number(before, "threads") + 4);
    EXPECT_EQ(Number(first, "threads"), Number(before, "threads") + 2);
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

namespace {

struct TBoxSearch {
    DWORD Pid;
    HWND Box;
};

BOOL CALLBACK FindBox(HWND Window, LPARAM Param)
{
    auto& search = *reinterpret_cast<TBoxSearch*>(Param);
    DWORD pid = 0;
    GetWindowThreadProcessId(Window, &pid);
    char name[64];
    if (pid == search.Pid && GetClassNameA(Window, name, sizeof name) > 0 && std::string(name) == "#32770" &&
        IsWindowVisible(Window)) {
        search.Box = Window;
        return FALSE;
    }
    return TRUE;
}

// A visible message box of the process, waited for up to a minute.
HWND WaitForBox(DWORD Pid, HANDLE Process)
{
    for (int n = 0; n < 600; ++n) {
        TBoxSearch search{Pid, nullptr};
        EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
        if (search.Box != nullptr || WaitForSingleObject(Process, 100) == WAIT_OBJECT_0)
            return search.Box;
    }
    return nullptr;
}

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
    HWND box = WaitForBox(host.Pid(), host.Process());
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
    // The whole report: the process's threads, the tracing thread left out.
    DWORD remoteThread = 0;
    EXPECT_EQ(RunRemote(host.Process(), base + rva, 65536, remoteThread), 0u);
    const std::string report = view;
    EXPECT_EQ(report.rfind("The application seems to be frozen.\r\nthread $", 0), 0u) << report;
    char remote[16];
    std::snprintf(remote, sizeof remote, "$%lx", remoteThread);
    EXPECT_EQ(report.find(remote), std::string::npos) << report;
    // Cut to the caller's length: the rest of the mapping stays as it was.
    EXPECT_EQ(RunRemote(host.Process(), base + rva, 10, remoteThread), 0u);
    EXPECT_EQ(std::string(view), "The appli");
    EXPECT_EQ(view[10], report[10]);
    EXPECT_EQ(RunRemote(host.Process(), base + rva, 1, remoteThread), 0u);
    EXPECT_EQ(view[0], '\0');
    EXPECT_EQ(view[1], 'h');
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
