// Scenarios inside the crash reporter's test library (the Launcher.dll build
// of tools/crashhost): code of the library that throws, faults and ends in
// the runtime's error paths, so that the hooks meet them where they meet the
// library's own code. The hosts' step "scenario NAME" (HookSteps.cpp) calls
// them by name, with the host's output for their lines:
//
//   HookScenario(Name, WriteLine) -> result
//
// "trap-terminate" makes the runtime's terminate handler raise an illegal
// instruction (for a run without the reporter under the system's debugger).
// "record" routes the hooks' reports into the host's output, one line each:
//   report kind=K source=S continue=0|1 address=HEX base=HEX prestack=N
//     context=0|1 thread=NAME creator=HEX class=CLASS message=TEXT
// (the values as HandleException completes them; base is the library's);
// without it the reports go to the engine. The other names run one
// scenario each; the lines marked "throw line" are what addr2line must
// name for the reported throw addresses. "base" writes where the library
// was loaded ("base=XXXXXXXX"); "imports" writes which imports of
// the library lead to the engine's hooks:
//   imports CreateThread=0|1 ... GetTickCount=0
// "hold-report-write" holds the next write into a bug-report file (or into
// the file a save writes beside it): it sets the event
// "voskTestHeldWrite$<process id>.ready" and waits (at most a minute) for
// "...go" before it is made, so that a test can end the host there.
// "short-report-bound" makes the bound of a report's work (the handler
// thread's wait for it, and a raising thread's) 3 seconds.
// "loopback-delivery" keeps the uploads of the process on this machine: the
// internet counts as reached when 127.0.0.1 answers, and uploads go without
// the system's proxy.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "crashreport/engine/voskExceptBugRepFile.h"
#include "crashreport/engine/voskExceptCppHooks.h"
#include "crashreport/engine/voskExceptFreeze.h"
#include "crashreport/engine/voskExceptHooks.h"
#include "crashreport/engine/voskExceptHttp.h"
#include "crashreport/engine/voskExceptSend.h"
#include "crashreport/engine/voskExceptText.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "crashreport/engine/voskExceptThreads.h"
#include "rtl/Exceptions.h"
#include "rtl/Forms.h"

using namespace crashreport;

// The library's import address table cells of a few routines.
extern void* const g_ImportCreateThread __asm__("__imp__CreateThread@24");
extern void* const g_ImportQueueUserWorkItem __asm__("__imp__QueueUserWorkItem@12");
extern void* const g_ImportGetMessageA __asm__("__imp__GetMessageA@16");
extern void* const g_ImportPeekMessageA __asm__("__imp__PeekMessageA@20");
extern void* const g_ImportGetTickCount __asm__("__imp__GetTickCount@0");

namespace {

constexpr DWORD kShortReportBoundMs = 3000;

// The host's output.
using TWriteLine = void(__cdecl*)(const char* Line);
TWriteLine g_Write = nullptr;
HANDLE g_Reported = nullptr;

void Write(const std::string& Line)
{
    if (g_Write != nullptr)
        g_Write(Line.c_str());
}

std::string Hex(uint32_t Value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(Value));
    return text;
}

uint32_t U32(const void* Pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Pointer)); }

// The write of "hold-report-write": the first one is held.
BOOL WINAPI HeldWrite(HANDLE File, LPCVOID Data, DWORD Size, LPDWORD Written, LPOVERLAPPED Overlapped)
{
    static volatile LONG writes = 0;
    if (InterlockedIncrement(&writes) == 1) {
        char name[64];
        std::snprintf(name, sizeof name, "voskTestHeldWrite$%lx", GetCurrentProcessId());
        HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (std::string(name) + ".ready").c_str());
        HANDLE go = CreateEventA(nullptr, TRUE, FALSE, (std::string(name) + ".go").c_str());
        if (ready != nullptr && go != nullptr) {
            SetEvent(ready);
            WaitForSingleObject(go, 60000);
        }
        if (ready != nullptr)
            CloseHandle(ready);
        if (go != nullptr)
            CloseHandle(go);
    }
    return WriteFile(File, Data, Size, Written, Overlapped);
}

uint32_t OwnBase()
{
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&OwnBase), &module);
    return U32(module);
}

uint32_t RecordReport(uint8_t Kind, void* Object, void* Address, bool CanContinue, uint32_t, uint32_t, CONTEXT* Context,
                      uint8_t Source, uint32_t, uint32_t, std::string*)
{
    void* preStack = nullptr;
    CompleteExceptionInfo(Object, Address, Context, preStack);
    uint32_t count = 0;
    if (preStack != nullptr)
        std::memcpy(&count, preStack, 4);
    DWORD creatorThread = 0;
    uint32_t creatorAddress = 0;
    std::string creatorText;
    GetThreadCreator(GetCurrentThreadId(), creatorThread, creatorAddress, creatorText);
    Write("report kind=" + std::to_string(Kind) + " source=" + std::to_string(Source) +
          " continue=" + (CanContinue ? "1" : "0") + " address=" + Hex(U32(Address)) + " base=" + Hex(OwnBase()) +
          " prestack=" + std::to_string(count) + " context=" + (Context != nullptr ? "1" : "0") +
          " thread=" + (GetCurrentThreadId() == MainThreadId() ? "main" : "worker") + " creator=" + Hex(creatorThread) +
          " class=" + GetExceptClassName(Object) + " message=" + GetExceptMessage(Object));
    if (g_Reported != nullptr)
        SetEvent(g_Reported);
    return 0;
}

__attribute__((noinline)) void ThrowOnMainThread()
{
    throw rtl::EConvertError("thrown on the main thread");  // throw line: main
}

DWORD WINAPI ThrowingWorker(void*)
{
    throw rtl::EConvertError("thrown on a worker thread");  // throw line: worker
}

DWORD WINAPI ResultWorker(void*) { return 1234; }

// Without the reporter an uncaught throw ends in the runtime's terminate
// handler, which aborts quietly; this one raises an exception nobody
// handles instead, so that the system's debugger shows the throw's stack.
[[noreturn]] void TrapTerminate() { __builtin_trap(); }

// A start routine of another calling convention: it leaves its parameter on
// the stack.
DWORD __cdecl CdeclWorker(void*) { return 4321; }

DWORD RunWorker(LPTHREAD_START_ROUTINE Routine)
{
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, Routine, nullptr, 0, &id);
    if (thread == nullptr)
        return 0xDEAD;
    WaitForSingleObject(thread, 60000);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code;
}

DWORD WINAPI ThrowingWorkItem(void*) { throw rtl::EConvertError("thrown in a work item"); }

int WorkItem()
{
    if (!QueueUserWorkItem(&ThrowingWorkItem, nullptr, WT_EXECUTEDEFAULT))
        return 1;
    return WaitForSingleObject(g_Reported, 60000) == WAIT_OBJECT_0 ? 0 : 2;
}

// A form whose close question faults or throws inside its window procedure.
int WindowScenario(bool Fault)
{
    rtl::TForm form(nullptr);
    bool asked = false;
    form.OnCloseQuery = [&]() -> bool {
        asked = true;
        if (Fault)
            *static_cast<volatile int*>(nullptr) = 1;
        else
            throw rtl::EConvertError("thrown in a window procedure");
        return false;
    };
    PostMessageA(form.Handle(), WM_CLOSE, 0, 0);
    for (int n = 0; n < 500 && !asked; ++n) {
        rtl::ProcessMessages();
        if (!asked)
            Sleep(10);
    }
    return asked ? 0 : 1;
}

rtl::EConvertError g_StandinObject("thrown through the foreign runtime");

HMODULE Standin() { return GetModuleHandleA("cc3260mt.dll"); }

int StandinCatch()
{
    using TCatch = void*(__cdecl*)(uint32_t, const void*, uint32_t);
    const auto catchIt = reinterpret_cast<TCatch>(reinterpret_cast<void*>(GetProcAddress(Standin(), "StandinCatch")));
    if (catchIt == nullptr)
        return 1;
    const void* object = &g_StandinObject;
    if (catchIt(4, &object, 1) == nullptr)
        return 2;
    void* address = nullptr;
    void* thrown = nullptr;
    const void* preStack = nullptr;
    GetCppExceptionStack(address, thrown, preStack);
    uint32_t count = 0;
    if (preStack != nullptr)
        std::memcpy(&count, preStack, 4);
    Write("standin address=" + Hex(U32(address)) +
          " site=" + Hex(U32(reinterpret_cast<void*>(GetProcAddress(Standin(), "StandinThrowSite")))) +
          " object=" + (thrown == &g_StandinObject ? "1" : "0") + " prestack=" + std::to_string(count));
    return 0;
}

// Whether the library's import of a routine (its import address table
// cell) leads elsewhere than to the routine itself: to the engine's hook.
std::string Hooked(const char* Module, const char* Name, void* const& Cell)
{
    void* routine = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(Module), Name));
    return std::string(" ") + Name + "=" + (Cell != routine ? "1" : "0");
}

int Imports()
{
    Write("imports" + Hooked("kernel32.dll", "CreateThread", g_ImportCreateThread) +
          Hooked("kernel32.dll", "QueueUserWorkItem", g_ImportQueueUserWorkItem) +
          Hooked("user32.dll", "GetMessageA", g_ImportGetMessageA) +
          Hooked("user32.dll", "PeekMessageA", g_ImportPeekMessageA) +
          Hooked("kernel32.dll", "GetTickCount", g_ImportGetTickCount));
    // A call through a hooked import reaches the routine.
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    return 0;
}

int StandinTerminate()
{
    using TTerminate = void(__cdecl*)();
    const auto terminate =
        reinterpret_cast<TTerminate>(reinterpret_cast<void*>(GetProcAddress(Standin(), "StandinTerminate")));
    if (terminate == nullptr)
        return 1;
    terminate();
    return 2;
}

}  // namespace

// Classes of external linkage: the compiler cannot know every class that
// derives from them, so the pure call stays.
namespace scenario {

// A pure virtual routine called while the base class is being made.
struct TPureBase {
    TPureBase();
    virtual ~TPureBase() = default;
    virtual void Work() = 0;
    void CallWork();
};
__attribute__((noinline)) void TPureBase::CallWork()
{
    // Through a pointer the compiler cannot see through: the call is made.
    TPureBase* volatile self = this;
    self->Work();
}
TPureBase::TPureBase() { CallWork(); }
struct TPureDerived : TPureBase {
    void Work() override {}
};

}  // namespace scenario

extern "C" __declspec(dllexport) int __cdecl HookScenario(const char* Name, TWriteLine WriteLine)
{
    g_Write = WriteLine;
    const std::string name = Name != nullptr ? Name : "";
    if (name == "record") {
        if (g_Reported == nullptr)
            g_Reported = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        SetExceptionReporter(&RecordReport);
        return 0;
    }
    if (name == "throw-main")
        ThrowOnMainThread();
    if (name == "throw-worker")
        return static_cast<int>(RunWorker(&ThrowingWorker));
    if (name == "thread-result")
        return static_cast<int>(RunWorker(&ResultWorker));
    if (name == "thread-cdecl")
        return static_cast<int>(
            RunWorker(reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(&CdeclWorker))));
    if (name == "work-item")
        return WorkItem();
    if (name == "window-fault")
        return WindowScenario(true);
    if (name == "window-throw")
        return WindowScenario(false);
    if (name == "pure-call") {
        scenario::TPureDerived derived;
        return 1;
    }
    if (name == "invalid-parameter") {
        _get_invalid_parameter_handler()(L"value != nullptr", L"ScenarioRoutine", L"ReportingScenarios.cpp", 42, 0);
        return 0;
    }
    if (name == "terminate")
        std::terminate();
    if (name == "trap-terminate") {
        std::set_terminate(&TrapTerminate);
        return 0;
    }
    if (name == "base") {
        Write("base=" + Hex(OwnBase()));
        return 0;
    }
    if (name == "imports")
        return Imports();
    if (name == "hold-report-write") {
        SetReportFileWrite(&HeldWrite);
        return 0;
    }
    if (name == "loopback-delivery") {
        TReachabilityConfig reach;
        reach.PingHost = "127.0.0.1";
        SetReachabilityConfig(reach);
        TUploadConfig upload;
        upload.UseSystemProxy = false;
        SetUploadConfig(upload);
        return 0;
    }
    if (name == "short-report-bound") {
        SetModuleWorkWait(kShortReportBoundMs);
        return 0;
    }
    if (name == "standin-catch")
        return StandinCatch();
    if (name == "standin-terminate")
        return StandinTerminate();
    return -100;
}
