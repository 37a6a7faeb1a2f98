// The reporter's scenarios of the test hosts (steps, see HostScenarios.h):
//
//   av               an access violation on the main thread (a write to
//                    address 0)
//   av-worker        the same fault on a new thread; the main thread waits
//                    for it: "av-worker=ended" when the thread ended and the
//                    program went on
//   av-worker-in DLL the fault of av-worker in the code of the library DLL
//                    beside the host (FaultModule.dll or NoSaveModule.dll),
//                    so that the settings of that library apply to it
//   div0             an integer division by zero on the main thread
//   leaf             an access violation in a routine called by one that
//                    keeps no frame pointer (neither is on the frame chain)
//   overflow         a stack overflow on the main thread (endless recursion)
//   freeze           the main thread stops answering messages until the
//                    freeze report is in the bug-report file beside the host
//                    (at most two minutes): "freeze=reported" or
//                    "freeze=timeout"
//   traces K         calls voskTraceProcess of the library loaded last K
//                    times into a mapping of 64 KB that the host makes:
//                    "traces=K reports=M" (M: the results that are reports)
//   restart          restarts the host once: the first time, an access
//                    violation in FaultModule.dll beside the host, whose
//                    settings ask for a restart ("AutoRestart"); the host
//                    started again with the same command line (it inherits
//                    the variable CRASHHOST_RESTARTED) goes on with
//                    "restart=restarted"
//   first STEP       runs STEP (a step without arguments) only in the
//                    first run of the host: in a host started again by a
//                    restart it writes "restart=restarted" instead
//   own-sigabrt      sets a SIGABRT handler of the host's own (as a program
//                    does before it loads the library), which writes
//                    "sigabrt-handler=ran" and ends the host with exit code 7
//   abort            abort() of the C runtime
//
// Before each fault the host writes "fault=KIND site=XXXXXXXX thread=$id
// at=SECONDS" (site: the faulting instruction, where known; thread: the
// faulting thread; at: the system time then, in seconds since 1970 with
// microseconds, for timing the report). What happens then is the reporter's business: without one the
// host's own filter ends the host (exit code 42).
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HostScenarios.h"

// The faulting instructions, at labels the host reports.
extern "C" char crashhost_av_site[];
extern "C" char crashhost_div_site[];
extern "C" char crashhost_leaf_site[];

namespace crashhost {

namespace {

// The faulting routines set up no frame of their own: at the fault the
// return address into their caller lies at the stack pointer. Neither faults
// at its first instruction.
__attribute__((noinline, noclone)) void WriteThroughNull()
{
    __asm__ volatile(
        "nop\n"
        ".globl _crashhost_av_site\n"
        "_crashhost_av_site:\n\t"
        "movl $42, 0\n" ::
            : "memory");
}

__attribute__((noinline, noclone)) void DivideByZero()
{
    __asm__ volatile(
        "xorl %%ecx, %%ecx\n\t"
        "xorl %%edx, %%edx\n\t"
        "movl $1, %%eax\n"
        ".globl _crashhost_div_site\n"
        "_crashhost_div_site:\n\t"
        "divl %%ecx\n" ::
            : "eax", "ecx", "edx", "memory");
}

// A routine that keeps no frame pointer calls one that faults: neither of
// them is on the frame-pointer chain.
__attribute__((noinline, noclone, optimize("omit-frame-pointer"))) void FramelessLeaf(volatile int* Cell)
{
    __asm__ volatile(
        "movl %0, %%eax\n\t"
        "addl $4, %%eax\n"
        ".globl _crashhost_leaf_site\n"
        "_crashhost_leaf_site:\n\t"
        "movl $42, (%%eax)\n" ::"r"(Cell)
        : "eax", "memory");
}

__attribute__((noinline, noclone, optimize("omit-frame-pointer"))) int FramelessCaller(int Offset)
{
    volatile int cells[16];
    cells[0] = Offset;
    FramelessLeaf(reinterpret_cast<volatile int*>(static_cast<uintptr_t>(cells[0])));
    return cells[0] + 1;
}

volatile bool g_StopRecursion = false;

__attribute__((noinline)) int Recurse(int Depth)
{
    volatile char pad[512];
    pad[0] = static_cast<char>(Depth);
    if (g_StopRecursion)
        return pad[0];
    return Recurse(Depth + 1) + pad[0];
}

DWORD Address(const void* Code) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(Code)); }

void AnnounceFault(const char* Kind, const void* Site, DWORD ThreadId)
{
    std::string line = std::string("fault=") + Kind;
    if (Site != nullptr)
        line += " site=" + Hex8(Address(Site));
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const uint64_t micros =
        ((static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) - 116444736000000000ull) / 10;
    char at[32];
    std::snprintf(at, sizeof at, "%llu.%06llu", static_cast<unsigned long long>(micros / 1000000),
                  static_cast<unsigned long long>(micros % 1000000));
    Output(line + " thread=" + HexId(ThreadId) + " at=" + at);
}

using TFaultRoutine = void (*)();

// The fault of a library beside the host (its export CrashHostFault); nil
// when it has none.
TFaultRoutine LibraryFault(const std::string& Name)
{
    HMODULE module = LoadLibraryA((HostFolder() + Name).c_str());
    return module != nullptr
               ? reinterpret_cast<TFaultRoutine>(reinterpret_cast<void*>(GetProcAddress(module, "CrashHostFault")))
               : nullptr;
}

// Parameter: the faulting routine of a library, or nil for the host's own.
DWORD WINAPI FaultingWorker(void* Routine)
{
    if (Routine == nullptr) {
        AnnounceFault("av", crashhost_av_site, GetCurrentThreadId());
        WriteThroughNull();
    } else {
        AnnounceFault("av", nullptr, GetCurrentThreadId());
        reinterpret_cast<TFaultRoutine>(Routine)();
    }
    return 0;
}

void AccessViolationOnWorker(TFaultRoutine Routine = nullptr)
{
    HANDLE worker = CreateThread(nullptr, 0, FaultingWorker, reinterpret_cast<void*>(Routine), 0, nullptr);
    if (worker == nullptr) {
        Output("av-worker=failed");
        return;
    }
    const bool ended = WaitForSingleObject(worker, 120000) == WAIT_OBJECT_0;
    CloseHandle(worker);
    Output(ended ? "av-worker=ended" : "av-worker=timeout");
}

// Whether the bug-report file holds a complete report: the reporter writes
// it without sharing and ends each report with an empty line.
bool ReportFileComplete(const std::string& File)
{
    HANDLE file = CreateFileA(File.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    std::string text(GetFileSize(file, nullptr), '\0');
    DWORD read = 0;
    const bool ok = !text.empty() && ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr) &&
                    read == text.size();
    CloseHandle(file);
    return ok && text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0;
}

void Freeze()
{
    Output("freeze=begin thread=" + HexId(GetCurrentThreadId()));
    const std::string file = HostFolder() + "bugreport.txt";
    // No message is looked at meanwhile: to the freeze watch the main
    // thread is frozen.
    for (const DWORD start = GetTickCount(); GetTickCount() - start < 120000; Sleep(100)) {
        if (ReportFileComplete(file)) {
            Output("freeze=reported");
            return;
        }
    }
    Output("freeze=timeout");
}

void Traces(int Count)
{
    const TTraceProcess trace = TraceExport();
    constexpr DWORD kSize = 65536;
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, "voskTraceProcessMap");
    char* view =
        mapping != nullptr ? static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    int reports = 0;
    for (int n = 0; n < Count && trace != nullptr && view != nullptr; ++n) {
        view[0] = '\0';
        trace(kSize);
        reports += std::strncmp(view, "date/time", 9) == 0 ? 1 : 0;
    }
    if (view != nullptr)
        UnmapViewOfFile(view);
    if (mapping != nullptr)
        CloseHandle(mapping);
    Output("traces=" + std::to_string(Count) + " reports=" + std::to_string(reports));
}

// False in a host started again by a restart (it inherits the variable
// CRASHHOST_RESTARTED, set here in the first run), after the line
// "restart=restarted".
bool FirstRun()
{
    constexpr const char* kMarker = "CRASHHOST_RESTARTED";
    if (GetEnvironmentVariableA(kMarker, nullptr, 0) != 0) {
        Output("restart=restarted");
        return false;
    }
    SetEnvironmentVariableA(kMarker, "1");
    return true;
}

void Restart()
{
    if (!FirstRun())
        return;
    const TFaultRoutine fault = LibraryFault("FaultModule.dll");
    if (fault == nullptr) {
        Output("restart=nomodule");
        return;
    }
    AnnounceFault("av", nullptr, GetCurrentThreadId());
    fault();
    Output("restart=survived");
}

void __cdecl OwnSigabrtHandler(int)
{
    Output("sigabrt-handler=ran");
    _exit(7);
}

const TStepRegistration kSteps[] = {
    {"av", 0,
     [](const std::vector<std::string>&) {
         AnnounceFault("av", crashhost_av_site, GetCurrentThreadId());
         WriteThroughNull();
     }},
    {"av-worker", 0, [](const std::vector<std::string>&) { AccessViolationOnWorker(); }},
    {"av-worker-in", 1,
     [](const std::vector<std::string>& Args) {
         if (const TFaultRoutine fault = LibraryFault(Args[0]))
             AccessViolationOnWorker(fault);
         else
             Output("av-worker-in=nomodule");
     }},
    {"div0", 0,
     [](const std::vector<std::string>&) {
         AnnounceFault("div0", crashhost_div_site, GetCurrentThreadId());
         DivideByZero();
     }},
    {"leaf", 0,
     [](const std::vector<std::string>&) {
         AnnounceFault("av", crashhost_leaf_site, GetCurrentThreadId());
         Output("leaf=survived " + std::to_string(FramelessCaller(0)));
     }},
    {"overflow", 0,
     [](const std::vector<std::string>&) {
         AnnounceFault("overflow", nullptr, GetCurrentThreadId());
         Output("overflow=survived " + std::to_string(Recurse(0)));
     }},
    {"freeze", 0, [](const std::vector<std::string>&) { Freeze(); }},
    {"traces", 1, [](const std::vector<std::string>& Args) { Traces(std::atoi(Args[0].c_str())); }},
    {"restart", 0, [](const std::vector<std::string>&) { Restart(); }},
    {"first", 1,
     [](const std::vector<std::string>& Args) {
         if (FirstRun())
             RunSteps(Args);
     }},
    {"own-sigabrt", 0, [](const std::vector<std::string>&) { std::signal(SIGABRT, &OwnSigabrtHandler); }},
    {"abort", 0, [](const std::vector<std::string>&) { std::abort(); }},
};

}  // namespace

}  // namespace crashhost
