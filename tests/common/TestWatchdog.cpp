// Linked into every test executable: turns a test that never ends into a
// quick, clearly reported failure. A test case that runs longer than the
// limit (LAUNCHER_TEST_CASE_TIMEOUT seconds, default 150), or a program that
// does not exit within 60 s after its last test, is reported on standard
// error with the windows this process has open (a message box waiting for a
// click under the virtual display is the usual cause) and then terminated.
// Processes the test program started end with it.
//
// Before the program exits, every thread it started has finished starting:
// Wine (i386) ends a process with SIGSEGV, whatever its exit code, when the
// process exits while one of its threads is still being set up. Such a
// thread is this watchdog's own in a program that runs one short test, or
// the one GoogleTest starts for a thread that records its first result.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr DWORD kExitLimitMs = 60000;

// Threads of this process that have run their start-up (attached) and that
// have ended normally (detached), counted by the TLS callback below, which
// runs in each new thread once the system has set it up.
volatile LONG g_Attached = 0, g_Detached = 0;

void NTAPI CountThreads(PVOID, DWORD reason, PVOID)
{
    if (reason == DLL_THREAD_ATTACH)
        InterlockedIncrement(&g_Attached);
    else if (reason == DLL_THREAD_DETACH)
        InterlockedIncrement(&g_Detached);
}

int ThreadsOfThisProcess()
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ++count;
    CloseHandle(snapshot);
    return count;
}

// Waits (up to 60 s) until no thread of this process is still starting: the
// threads that exist are no more than the main one and those that attached
// and did not end.
void WaitForStartingThreads()
{
    for (int n = 0; n < 6000; ++n) {
        const int threads = ThreadsOfThisProcess();
        if (threads < 0 || threads <= 1 + g_Attached - g_Detached)
            return;
        Sleep(10);
    }
}

DWORD CaseLimitMs()
{
    char buffer[32];
    const DWORD n = GetEnvironmentVariableA("LAUNCHER_TEST_CASE_TIMEOUT", buffer, sizeof buffer);
    if (n > 0 && n < sizeof buffer) {
        const long seconds = std::strtol(buffer, nullptr, 10);
        if (seconds > 0)
            return static_cast<DWORD>(seconds) * 1000;
    }
    return 150000;
}

std::string WindowText(HWND window)
{
    char text[512];
    DWORD_PTR length = 0;
    // The window's thread may be the one that hangs: ask with a bound.
    if (!SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000,
                             &length))
        return "";
    return std::string(text, length < sizeof text ? length : sizeof text - 1);
}

BOOL CALLBACK ReportChild(HWND child, LPARAM report)
{
    const std::string text = WindowText(child);
    if (!text.empty())
        reinterpret_cast<std::string*>(report)->append("    \"" + text + "\"\n");
    return TRUE;
}

BOOL CALLBACK ReportWindow(HWND window, LPARAM report)
{
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != GetCurrentProcessId() || !IsWindowVisible(window))
        return TRUE;
    auto* text = reinterpret_cast<std::string*>(report);
    text->append("  window \"" + WindowText(window) + "\"\n");
    EnumChildWindows(window, ReportChild, report);
    return TRUE;
}

// What runs now and for how long it may. Lives until the process ends (the
// watching thread outlives the static destructors it also watches).
class Watchdog {
public:
    Watchdog()
    {
        InitializeCriticalSection(&lock_);
        HANDLE thread = CreateThread(nullptr, 0, &Watchdog::Run, this, 0, nullptr);
        if (thread != nullptr)
            CloseHandle(thread);
    }

    void Set(const std::string& what, DWORD limitMs)
    {
        EnterCriticalSection(&lock_);
        what_ = what;
        limitMs_ = limitMs;
        since_ = GetTickCount();
        LeaveCriticalSection(&lock_);
    }

    static DWORD WINAPI Run(void* self)
    {
        static_cast<Watchdog*>(self)->Watch();
        return 0;
    }

    void Watch()
    {
        for (;;) {
            Sleep(1000);
            EnterCriticalSection(&lock_);
            const bool overdue = limitMs_ != 0 && GetTickCount() - since_ > limitMs_;
            const std::string what = what_;
            const DWORD limitMs = limitMs_;
            LeaveCriticalSection(&lock_);
            if (!overdue)
                continue;
            std::string report = "\nTEST WATCHDOG: " + what + " did not finish within " +
                                 std::to_string(limitMs / 1000) + " s; stopping the test program.\n";
            std::string windows;
            EnumWindows(ReportWindow, reinterpret_cast<LPARAM>(&windows));
            report += windows.empty() ? "  no window of this process is open\n"
                                      : "  open windows of this process:\n" + windows;
            std::fputs(report.c_str(), stderr);
            std::fflush(stderr);
            std::fflush(stdout);
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }

    CRITICAL_SECTION lock_;
    std::string what_;
    DWORD limitMs_ = 0;
    DWORD since_ = 0;
};

class WatchdogListener : public testing::EmptyTestEventListener {
public:
    explicit WatchdogListener(Watchdog& watchdog) : watchdog_(watchdog), caseLimitMs_(CaseLimitMs()) {}
    void OnTestStart(const testing::TestInfo& info) override
    {
        watchdog_.Set(std::string(info.test_suite_name()) + "." + info.name(), caseLimitMs_);
    }
    void OnTestEnd(const testing::TestInfo&) override { watchdog_.Set("", 0); }
    void OnTestProgramEnd(const testing::UnitTest&) override
    {
        watchdog_.Set("the exit after the last test", kExitLimitMs);
        WaitForStartingThreads();
    }

private:
    Watchdog& watchdog_;
    const DWORD caseLimitMs_;
};

// Every process this one starts (the sample product, a host it runs) joins
// a job that ends them all when this process ends, on whatever path.
void KillChildrenOnExit()
{
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr)
        return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, GetCurrentProcess()))
        CloseHandle(job);
    // Otherwise the handle stays open until the process ends.
}

// Registered before main() runs; gtest owns (and deletes) the listener, the
// watchdog itself is never freed.
const bool registered = [] {
    KillChildrenOnExit();
    testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(*new Watchdog));
    return true;
}();

}  // namespace

// The TLS callback that counts threads (the C runtime's TLS directory runs
// every callback in this section range).
extern "C" __attribute__((section(".CRT$XLT"), used)) const PIMAGE_TLS_CALLBACK launcher_test_count_threads =
    CountThreads;
