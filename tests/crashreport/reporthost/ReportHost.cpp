// A program whose real faults become bug reports, for the report's tests.
// Its report thread plays the engine's handler thread: a vectored handler
// hands it the faulting thread's context, and it makes the exception object.
//
//   crreport_host av|div OUT [--abort] [--gone] [ARGS...]
//       The thread "crash worker" writes through a null pointer (av) or
//       divides by zero (div). OUT receives the complete report, OUT.facts
//       what the test checks it against ("name=value" lines). With --abort
//       the plug-in section "gate" holds the completion until the report
//       thread aborted it; with --gone the sections are completed on demand
//       after the thread "idle helper" has ended.
//   crreport_host process OUT
//       The main thread makes a report of the process (kind 1) that leaves
//       the main thread itself out.
//   crreport_host close OUT
//       The request for the full report and the close action of a report: a
//       stage-1 handler notes the actions in OUT.facts, a window of the
//       dialog's class notes its messages; the
//       automatic save appends the report to OUT; the process ends with 1.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "crashreport/engine/voskExceptBugReport.h"
#include "crashreport/engine/voskExceptFreeze.h"
#include "crashreport/engine/voskExceptHandlers.h"
#include "crashreport/engine/voskExceptObject.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "crashreport/support/voskMapFile.h"
#include "rtl/Exceptions.h"

using namespace crashreport;

namespace {

// What the host's own mapping of system faults makes of them.
using rtl::Exception;
RTL_EXCEPTION_CLASS(EExternal, Exception);
RTL_EXCEPTION_CLASS(EAccessViolation, EExternal);
RTL_EXCEPTION_CLASS(EDivByZero, EExternal);

std::string g_Out;
bool g_Abort = false, g_Gone = false;
volatile int* volatile g_Target = nullptr;
volatile int g_Zero = 0;

DWORD g_WorkerId = 0;
HANDLE g_Request = nullptr, g_Done = nullptr;
HANDLE g_GateEntered = nullptr, g_GateRelease = nullptr;
HANDLE g_IdleQuit = nullptr, g_Idle = nullptr;
CONTEXT g_Context;
EXCEPTION_RECORD g_Record;

std::string Hex(uint32_t Value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", Value);
    return text;
}

void Write(const std::string& File, const std::string& Text, const char* Mode = "wb")
{
    FILE* f = std::fopen(File.c_str(), Mode);
    if (f != nullptr) {
        std::fwrite(Text.data(), 1, Text.size(), f);
        std::fclose(f);
    }
}

// --- the faults ----------------------------------------------------------------

__attribute__((noinline)) int FaultAccess(volatile int* Target)
{
    *Target = 42;
    return *Target;
}

__attribute__((noinline)) int FaultDivide(int Divisor) { return 1000 / Divisor; }

__attribute__((noinline)) int CrashWorkerBody(bool Access)
{
    return Access ? FaultAccess(g_Target) : FaultDivide(g_Zero);
}

DWORD WINAPI CrashWorker(void* Access)
{
    SetThreadName(GetCurrentThreadId(), "crash worker");
    return static_cast<DWORD>(CrashWorkerBody(Access != nullptr));
}

[[noreturn]] void WorkerRecovered() { ExitThread(7); }

DWORD WINAPI IdleHelper(void*)
{
    WaitForSingleObject(g_IdleQuit, INFINITE);
    return 0;
}

// The faulting thread waits here while the report thread makes the report,
// then ends.
LONG CALLBACK FaultHandler(EXCEPTION_POINTERS* Info)
{
    const DWORD code = Info->ExceptionRecord->ExceptionCode;
    if (GetCurrentThreadId() != g_WorkerId ||
        (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_INT_DIVIDE_BY_ZERO))
        return EXCEPTION_CONTINUE_SEARCH;
    g_Context = *Info->ContextRecord;
    g_Record = *Info->ExceptionRecord;
    SetEvent(g_Request);
    WaitForSingleObject(g_Done, INFINITE);
    Info->ContextRecord->Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&WorkerRecovered));
    return EXCEPTION_CONTINUE_EXECUTION;
}

// --- plug-ins ------------------------------------------------------------------

std::string HostInfo() { return "report host"; }

std::string GateText()
{
    SetEvent(g_GateEntered);
    WaitForSingleObject(g_GateRelease, INFINITE);
    return "gate passed";
}

// --- the report thread ---------------------------------------------------------

TSettingsRef HostSettings() { return NewSettings(GetModuleHandleA(nullptr)); }

DWORD WINAPI ReportThread(void*)
{
    WaitForSingleObject(g_Request, INFINITE);
    const bool access = g_Record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION;
    const std::string text =
        (access ? "Access violation at address " : "Division by zero at address ") + Hex(g_Context.Eip) +
        (access ? ". Write of address " + Hex(static_cast<uint32_t>(g_Record.ExceptionInformation[1]))
                : std::string("."));
    EAccessViolation violation(text);
    EDivByZero division(text);

    TSettingsRef settings = HostSettings();
    TExceptionParams p;
    p.Kind = 0;
    p.ExceptObject = access ? static_cast<const void*>(&violation) : static_cast<const void*>(&division);
    p.ExceptAddress = g_Context.Eip;
    p.StackPointer = g_Context.Esp;
    p.FramePointer = g_Context.Ebp;
    p.Context = &g_Context;
    p.Source = 14;
    p.ThreadId = g_WorkerId;
    p.Settings = settings.get();
    p.Background = !g_Gone;
    std::string report;
    {
        rtl::TIntfRef<TIVEException> exception = NewException(p);
        if (g_Abort) {
            WaitForSingleObject(g_GateEntered, INFINITE);
            exception->AbortBugReport();
            SetEvent(g_GateRelease);
        }
        if (g_Gone) {
            SetEvent(g_IdleQuit);
            WaitForSingleObject(g_Idle, INFINITE);
        }
        report = exception->GetBugReport();
    }
    Write(g_Out, report);

    uint8_t stack[32] = {};
    std::memcpy(stack, reinterpret_cast<const void*>(static_cast<uintptr_t>(g_Context.Esp)), sizeof stack);
    std::string words;
    for (uint8_t b : stack) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x ", b);
        words += hex;
    }
    std::string facts = "pid=" + std::to_string(GetCurrentProcessId()) + "\n" + "worker=" + Hex(g_WorkerId) +
                        "\nmain=" + Hex(MainThreadId()) + "\n" + "reporter=" + Hex(GetCurrentThreadId()) +
                        "\nidle=" + Hex(GetThreadId(g_Idle)) + "\n" + "eip=" + Hex(g_Context.Eip) +
                        "\nesp=" + Hex(g_Context.Esp) + "\nebp=" + Hex(g_Context.Ebp) + "\neax=" + Hex(g_Context.Eax) +
                        "\nstack=" + words + "\n" + "commandline=" + GetCommandLineA() + "\n";
    Write(g_Out + ".facts", facts);
    SetEvent(g_Done);
    return 0;
}

int FaultMode(bool Access)
{
    g_Request = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_Done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_GateEntered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_GateRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_IdleQuit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    RegisterBugReportPlugin({"hostinfo", &HostInfo, nullptr, nullptr, nullptr, false});
    if (g_Abort)
        RegisterBugReportPlugin({"gate", &GateText, nullptr, nullptr, nullptr, true});

    DWORD id = 0;
    HANDLE reporter = CreateThread(nullptr, 0, &ReportThread, nullptr, 0, &id);
    SetThreadName(id, "-");
    // Named here, before any fault: the report must not find it unnamed.
    DWORD idleId = 0;
    g_Idle = CreateThread(nullptr, 0, &IdleHelper, nullptr, 0, &idleId);
    SetThreadName(idleId, "idle helper");
    AddVectoredExceptionHandler(1, &FaultHandler);
    HANDLE worker =
        CreateThread(nullptr, 0, &CrashWorker, reinterpret_cast<void*>(Access ? 1 : 0), CREATE_SUSPENDED, &g_WorkerId);
    ResumeThread(worker);
    WaitForSingleObject(worker, INFINITE);
    WaitForSingleObject(reporter, INFINITE);
    SetEvent(g_IdleQuit);
    WaitForSingleObject(g_Idle, INFINITE);
    return 0;
}

// --- the process report --------------------------------------------------------

int ProcessMode()
{
    TSettingsRef settings = HostSettings();
    TExceptionParams p;
    p.Kind = 1;
    p.Settings = settings.get();
    p.HiddenThreadId = GetCurrentThreadId();
    const std::string report = NewException(p)->GetBugReport();
    Write(g_Out, report);
    Write(g_Out + ".facts", "mainname=" + GetThreadDisplayName(GetCurrentThreadId()) + "\n");
    return 0;
}

// --- the close action ----------------------------------------------------------

void NoteAction(uint8_t Action, IVEException*, bool&)
{
    Write(g_Out + ".facts", "action " + std::to_string(Action) + "\n", "ab");
}

LRESULT CALLBACK DialogProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
    if (Message == kDialogClose || Message == kDialogShowFullReport)
        Write(g_Out + ".facts", "message " + std::to_string(Message) + "\n", "ab");
    return DefWindowProcA(Window, Message, WParam, LParam);
}

int CloseMode()
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = &DialogProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kDialogWindowClass;
    RegisterClassA(&wc);
    CreateWindowExA(0, kDialogWindowClass, "dialog", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);

    InitHandlerLists();
    EnterCriticalSection(HandlerListLock());
    HandlerLists().Procs[kStageAction].push_back({0, 0, reinterpret_cast<void*>(&NoteAction)});
    LeaveCriticalSection(HandlerListLock());

    TSettingsRef module = HostSettings();
    TSettingsRef settings = CopySettings(*module);
    settings->WriteBool("AutoSave", true);
    settings->WriteBool("AutoSaveIfNotSent", false);
    settings->WriteStr("BugRepFile", g_Out);
    rtl::EConvertError error("no such number");
    TExceptionParams p;
    p.ExceptObject = &error;
    p.ExceptAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&CloseMode));
    p.Settings = settings.get();
    rtl::TIntfRef<TIVEException> exception = NewException(p);
    exception->ShowFullReport(nullptr);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&msg);
    exception->Close(nullptr);
    return 3;  // not reached: the close action ends the process
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 100;
    const std::string mode = argv[1];
    g_Out = argv[2];
    for (int n = 3; n < argc; ++n) {
        g_Abort = g_Abort || std::strcmp(argv[n], "--abort") == 0;
        g_Gone = g_Gone || std::strcmp(argv[n], "--gone") == 0;
    }

    // What the engine's start-up does.
    InitializevoskMapFile();
    // As if the program had started a day and half an hour ago.
    SetProgramStartTime(PerformanceCounterMs() - (86400 + 1800) * 1000LL);
    OpenThreadNameBlock();
    SetThreadName(GetCurrentThreadId(), "main thread");
    SetMainThreadId(GetCurrentThreadId());
    SetDisAsmRoutine(&DisassembleCrashSite);

    if (mode == "av" || mode == "div")
        return FaultMode(mode == "av");
    if (mode == "process")
        return ProcessMode();
    if (mode == "close")
        return CloseMode();
    return 100;
}
