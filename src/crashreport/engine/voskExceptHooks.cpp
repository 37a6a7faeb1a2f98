#include "crashreport/engine/voskExceptHooks.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <vector>

#include "crashreport/engine/voskExceptAbort.h"
#include "crashreport/engine/voskExceptActions.h"
#include "crashreport/engine/voskExceptCppHooks.h"
#include "crashreport/engine/voskExceptFreeze.h"
#include "crashreport/engine/voskExceptHandlers.h"
#include "crashreport/engine/voskExceptLoaderLock.h"
#include "crashreport/engine/voskExceptObjectCheck.h"
#include "crashreport/engine/voskExceptOsExceptions.h"
#include "crashreport/engine/voskExceptPatches.h"
#include "crashreport/engine/voskExceptModules.h"
#include "crashreport/engine/voskExceptText.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "crashreport/engine/voskExceptThreads.h"
#include "crashreport/support/voskStackTrace.h"
#include "crashreport/support/voskTools.h"
#include "crashreport/support/voskTypes.h"
#include "rtl/Forms.h"

namespace crashreport {

const char* const kUnknownExceptionText =
    "Unknown exception. If you want to know more, you have to add SysUtils to your project.";

namespace {

uint32_t U32(const void* Pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Pointer)); }

// Exceptions that only carry a notification: the debuggers' thread naming
// and debug output. They are meant for a debugger; nobody reports them.
constexpr DWORD kThreadNamingCode = 0x406D1388;
bool IsNotification(DWORD Code)
{
    return Code == kThreadNamingCode || Code == 0x40010006 /* DBG_PRINTEXCEPTION_C */ ||
           Code == 0x4001000A /* DBG_PRINTEXCEPTION_WIDE_C */;
}

TExceptionReporter g_Reporter = nullptr;
TEngineEntry g_Engine;

// A window that holds the mouse capture lets it go before a report is shown.
void CancelMouseCapture()
{
    if (HWND capture = GetCapture())
        SendMessageA(capture, WM_CANCELMODE, 0, 0);
}

// ---------------------------------------------------------------------------
// Each thread's last fault, recorded by the vectored handler. The handler
// runs inside every exception's dispatch, where nothing may be allocated: a
// fixed table of slots, one per thread id (threads whose ids share a slot
// take turns), each written only by the thread it holds.

struct TFaultRecord {
    volatile LONG Busy;
    DWORD ThreadId;
    uint32_t Address;
    CONTEXT Context;
};
constexpr size_t kFaultSlots = 128;
TFaultRecord g_Faults[kFaultSlots];
PVOID g_VectoredHandler = nullptr;

TFaultRecord& FaultSlot(DWORD ThreadId) { return g_Faults[(ThreadId >> 2) % kFaultSlots]; }

void RecordFault(const EXCEPTION_RECORD& Record, const CONTEXT* Context)
{
    TFaultRecord& slot = FaultSlot(GetCurrentThreadId());
    if (Context == nullptr || InterlockedCompareExchange(&slot.Busy, 1, 0) != 0)
        return;
    slot.ThreadId = GetCurrentThreadId();
    slot.Address = U32(Record.ExceptionAddress);
    std::memcpy(&slot.Context, Context, sizeof slot.Context);
    InterlockedExchange(&slot.Busy, 0);
}

// The debuggers' naming of a thread: {0x1000, name, thread id (all-ones:
// the calling thread), flags 0}.
void NameThread(const EXCEPTION_RECORD& Record)
{
    if (Record.NumberParameters < 4 || Record.ExceptionInformation[0] != 0x1000 || Record.ExceptionInformation[3] != 0)
        return;
    char name[256];
    size_t length = 0;
    const auto text = static_cast<uint32_t>(Record.ExceptionInformation[1]);
    while (length + 1 < sizeof name && ReadMemorySafe(text + static_cast<uint32_t>(length), name + length, 1) &&
           name[length] != '\0')
        ++length;
    name[length] = '\0';
    DWORD thread = static_cast<DWORD>(Record.ExceptionInformation[2]);
    if (thread == 0xFFFFFFFF)
        thread = GetCurrentThreadId();
    SetThreadName(thread, name);
}

LONG WINAPI VectoredHandler(EXCEPTION_POINTERS* Pointers)
{
    const EXCEPTION_RECORD* record = Pointers->ExceptionRecord;
    if (record->ExceptionCode == kThreadNamingCode)
        NameThread(*record);
    else if ((record->ExceptionCode & 0xC0000000) == 0xC0000000)
        RecordFault(*record, Pointers->ContextRecord);
    return EXCEPTION_CONTINUE_SEARCH;
}

// ---------------------------------------------------------------------------
// The guard

struct TGuardCall {
    void (*Body)(void*);
    void* Arg;
    uint8_t Source;
    bool CanContinue;
    bool Escaped;
    bool Reporting;
};

// Inside a catch handler: the exception in flight, reported.
void ReportCaughtException(uint8_t Source, bool CanContinue)
{
    CancelMouseCapture();
    const void* object = nullptr;
    const std::type_info* type = nullptr;
    CurrentCppException(object, type);
    // The end of the catch block does not offer it again as handled.
    MarkThrowReported(object);
    if (object != nullptr && IsValidObject(object)) {
        ReportException(kKindUnhandled, const_cast<void*>(object), nullptr, CanContinue, 0, 0, nullptr, Source);
    } else {
        // A value that is no object: its throw address and stack are still
        // the current exception's.
        VoskException unknown(kUnknownExceptionText);
        ReportException(kKindUnhandled, &unknown, nullptr, CanContinue, 0, 0, nullptr, Source);
    }
}

void GuardBody(void* Data)
{
    auto& call = *static_cast<TGuardCall*>(Data);
    try {
        call.Body(call.Arg);
    } catch (...) {
        call.Escaped = true;
        ReportCaughtException(call.Source, call.CanContinue);
    }
}

// An OS exception that escaped a guarded callback, as its exception object.
void ReportFault(EXCEPTION_POINTERS* Pointers, uint8_t Source, bool CanContinue)
{
    const EXCEPTION_RECORD* record = Pointers->ExceptionRecord;
    CONTEXT* context = Pointers->ContextRecord;
    const std::unique_ptr<EExternal> object = OsExceptionObject(*record);
    ReportException(kKindUnhandled, object.get(), record->ExceptionAddress, CanContinue,
                    context != nullptr ? context->Esp : 0, context != nullptr ? context->Ebp : 0, context, Source);
}

bool GuardFilter(EXCEPTION_POINTERS* Pointers, void* Data)
{
    auto& call = *static_cast<TGuardCall*>(Data);
    const DWORD code = Pointers->ExceptionRecord->ExceptionCode;
    if (IsNotification(code) || code == EXCEPTION_STACK_OVERFLOW)
        return false;
    // A fault while the report is made leaves at once.
    if (call.Reporting)
        return true;
    call.Reporting = true;
    CancelMouseCapture();
    ReportFault(Pointers, call.Source, call.CanContinue);
    return true;
}

// ---------------------------------------------------------------------------
// Runtime replacements

struct TRuntimeHooks {
    bool Installed = false;
    std::terminate_handler PreviousTerminate = nullptr;
    _invalid_parameter_handler PreviousInvalidParameter = nullptr;
    rtl::TApplication::TCallbackGuard PreviousCallbackGuard = nullptr;
};
TRuntimeHooks g_Runtime;
volatile LONG g_HandledNotices = 0;
// Set on a thread while it offers a handled exception: an exception handled
// on the way makes no further offer.
DWORD g_NoticeSlot = TLS_OUT_OF_INDEXES;
// The thread that reports the end of the process (a termination or an
// abort); 0 while none does.
volatile LONG g_TerminatingThread = 0;
// A runtime error that ends the process was reported already: the
// termination that follows it is not reported again.
volatile LONG g_TerminationReported = 0;

// Whether the calling thread is to report the end of the process: the first
// thread to get here is. Another thread waits for that one to end the
// process, at most as long as a report's work may take, and then goes on to
// end it itself; the thread that reported already goes on (its termination
// reaches abort).
bool EnterTermination()
{
    const auto self = static_cast<LONG>(GetCurrentThreadId());
    const LONG first = InterlockedCompareExchange(&g_TerminatingThread, self, 0);
    if (first == 0)
        return g_TerminationReported == 0;
    if (first != self)
        Sleep(kModuleWorkWaitMs);
    return false;
}

void ReportRuntimeError(const std::string& Text, void* Address)
{
    VoskException error(Text.empty() ? "Runtime error" : Text);
    ReportException(kKindUnhandled, &error, Address, false, 0, 0, nullptr, kSourceRuntimeError);
}

[[noreturn]] void RuntimeTermination()
{
    if (EnterTermination()) {
        const void* object = nullptr;
        const std::type_info* type = nullptr;
        if (CurrentCppException(object, type) && IsValidObject(object)) {
            ReportException(kKindUnhandled, const_cast<void*>(object), nullptr, false, 0, 0, nullptr,
                            kSourceExceptionHook1);
        } else {
            BcbTermination termination("Abnormal program termination");
            ReportException(kKindUnhandled, &termination, nullptr, false, 0, 0, nullptr, kSourceCppTermination);
        }
    }
    const std::terminate_handler previous = g_Runtime.PreviousTerminate;
    if (previous != nullptr && previous != &RuntimeTermination)
        previous();
    std::abort();
}

std::string Narrow(const wchar_t* Text)
{
    std::string narrow;
    for (; Text != nullptr && *Text != 0; ++Text)
        narrow += *Text < 0x80 ? static_cast<char>(*Text) : '?';
    return narrow;
}

void __cdecl InvalidParameter(const wchar_t* Expression, const wchar_t* Function, const wchar_t* File, unsigned Line,
                              uintptr_t)
{
    std::string text;
    if (Expression != nullptr) {
        text = "Invalid parameter: " + Narrow(Expression);
        if (Function != nullptr)
            text += " in " + Narrow(Function);
        if (File != nullptr)
            text += " (" + Narrow(File) + ":" + std::to_string(Line) + ")";
    }
    ReportRuntimeError(text, __builtin_return_address(0));
}

bool Stage2HandlersRegistered()
{
    CRITICAL_SECTION* lock = HandlerListLock();
    if (lock == nullptr)
        return false;
    EnterCriticalSection(lock);
    const bool any =
        !HandlerLists().Procs[kStageNotification].empty() || !HandlerLists().Methods[kStageNotification].empty();
    LeaveCriticalSection(lock);
    return any;
}

// The message HandleException leaves in an exception it reported.
bool CarriesReportedMark(const void* Object, const std::type_info* Type)
{
    void* adjusted = const_cast<void*>(Object);
    if (typeid(VoskException).__do_catch(Type, &adjusted, 1))
        return static_cast<const VoskException*>(adjusted)->Message == std::string(1, '\0');
    adjusted = const_cast<void*>(Object);
    if (typeid(rtl::Exception).__do_catch(Type, &adjusted, 1))
        return static_cast<const rtl::Exception*>(adjusted)->Message() == std::string(1, '\0');
    return false;
}

// At the end of a catch block that handled its exception (not one that
// threw it on): the notification handlers hear of it.
void NotifyHandledException()
{
    const DWORD slot = g_NoticeSlot;
    if (slot == TLS_OUT_OF_INDEXES || TlsGetValue(slot) != nullptr)
        return;
    TlsSetValue(slot, &g_NoticeSlot);
    try {
        const void* object = nullptr;
        const std::type_info* type = nullptr;
        if (!(g_Engine.OnHandlerThread != nullptr && g_Engine.OnHandlerThread()) && Stage2HandlersRegistered() &&
            CurrentCppException(object, type) && IsValidObject(object) && !ThrowReported(object) &&
            !CarriesReportedMark(object, type))
            ReportException(kKindHandled, const_cast<void*>(object), nullptr, true, 0, 0, nullptr,
                            kSourceHandledException);
    } catch (...) {
    }
    TlsSetValue(slot, nullptr);
}

}  // namespace

}  // namespace crashreport

extern "C" {
// The runtime's routines for a pure virtual call and for the end of a catch
// block, and their stand-ins, which this module's code calls (the link
// renames the calls).
[[noreturn]] void __real___cxa_pure_virtual();
void __real___cxa_end_catch();

__attribute__((noinline, noreturn)) void __wrap___cxa_pure_virtual()
{
    if (crashreport::g_Runtime.Installed) {
        InterlockedExchange(&crashreport::g_TerminationReported, 1);
        crashreport::ReportRuntimeError("pure virtual method called", __builtin_return_address(0));
    }
    __real___cxa_pure_virtual();
}

void __wrap___cxa_end_catch()
{
    if (crashreport::g_HandledNotices != 0 && std::uncaught_exceptions() == 0)
        crashreport::NotifyHandledException();
    __real___cxa_end_catch();
}
}

namespace crashreport {

// ---------------------------------------------------------------------------
// Reporting

void SetExceptionReporter(TExceptionReporter Reporter) { g_Reporter = Reporter; }

uint32_t ReportException(uint8_t Kind, void* ExceptObject, void* ExceptAddress, bool CanContinue, uint32_t StackPointer,
                         uint32_t FramePointer, CONTEXT* Context, uint8_t Source)
{
    // The engine's own threads take part in making reports: one of them
    // waiting for a report of its own would wait for itself.
    if (GetThreadDisplayName(GetCurrentThreadId()).empty())
        return 0;
    const TExceptionReporter reporter = g_Reporter != nullptr ? g_Reporter : g_Engine.HandleException;
    if (reporter == nullptr)
        return 0;
    return reporter(Kind, ExceptObject, ExceptAddress, CanContinue, StackPointer, FramePointer, Context, Source, 0, 0,
                    nullptr);
}

bool RunReporting(void (*Body)(void*), void* Arg, uint8_t Source, bool CanContinue)
{
    TGuardCall call{Body, Arg, Source, CanContinue, false, false};
    uint32_t fault = 0;
    const bool ok = CallGuardedFiltered(&GuardBody, &call, &GuardFilter, &call, fault);
    return ok && !call.Escaped;
}

bool GuardCallbackReporting(void (*Body)(void*), void* Arg)
{
    return RunReporting(Body, Arg, kSourceAppHandleException, true);
}

CONTEXT* LastFaultContext(const void* Address)
{
    TFaultRecord& slot = FaultSlot(GetCurrentThreadId());
    return slot.ThreadId == GetCurrentThreadId() && slot.Address == U32(Address) ? &slot.Context : nullptr;
}

// ---------------------------------------------------------------------------
// Installation of the runtime replacements

namespace {

// The abort path's report: an exception of another C++ runtime with what
// could be read of it, else an abnormal termination; once per process. When
// the program's own SIGABRT handler follows, the report leaves the end of
// the process to it.
void ReportAbortPath(const TAbortReport& Report)
{
    if (!EnterTermination())
        return;
    struct THandOver {
        explicit THandOver(bool On) : on(On)
        {
            if (on)
                HandProcessEndToProgram(GetCurrentThreadId());
        }
        ~THandOver()
        {
            if (on)
                HandProcessEndToProgram(0);
        }
        bool on;
    } handOver(Report.ProgramHandlerFollows);
    if (Report.Exception) {
        const std::string name = ClassNameOfTypeName(Report.TypeName);
        ForeignCppException exception(name, Report.Message.empty() ? name : Report.Message);
        ReportException(kKindUnhandled, &exception, Report.Address, false, Report.StackPointer, Report.FramePointer,
                        nullptr, kSourceExceptionHook1);
    } else {
        BcbTermination termination("Abnormal program termination");
        ReportException(kKindUnhandled, &termination, Report.Address, false, Report.StackPointer, Report.FramePointer,
                        nullptr, kSourceCppTermination);
    }
}

uint32_t ReportForCppHooks(uint8_t Kind, void* ExceptObject, void* ExceptAddress, bool CanContinue,
                           uint32_t StackPointer, uint32_t FramePointer, CONTEXT* Context, uint8_t Source)
{
    return ReportException(Kind, ExceptObject, ExceptAddress, CanContinue, StackPointer, FramePointer, Context, Source);
}

// What the C++ runtime hooks ask of these.
const TCppHooksDelegate kCppHooksDelegate{&ReportForCppHooks, &LastFaultContext};

}  // namespace

void InstallRuntimeHooks(const TEngineEntry& Engine)
{
    if (g_Runtime.Installed)
        return;
    g_Engine = Engine;
    g_VectoredHandler = AddVectoredExceptionHandler(1, &VectoredHandler);
    SetThrowRecording(true);
    g_Runtime.PreviousTerminate = std::set_terminate(&RuntimeTermination);
    g_Runtime.PreviousInvalidParameter = _set_invalid_parameter_handler(&InvalidParameter);
    g_Runtime.PreviousCallbackGuard = rtl::Application().CallbackGuard;
    rtl::Application().CallbackGuard = &GuardCallbackReporting;
    SetCppHooksDelegate(&kCppHooksDelegate);
    g_NoticeSlot = TlsAlloc();
    InterlockedExchange(&g_HandledNotices, g_NoticeSlot != TLS_OUT_OF_INDEXES ? 1 : 0);
    InstallAbortHooks(ReporterModule(), &ReportAbortPath);
    g_Runtime.Installed = true;
}

void RemoveRuntimeHooks()
{
    if (!g_Runtime.Installed)
        return;
    g_Runtime.Installed = false;
    RemoveAbortHooks();
    InterlockedExchange(&g_HandledNotices, 0);
    if (g_NoticeSlot != TLS_OUT_OF_INDEXES)
        TlsFree(g_NoticeSlot);
    g_NoticeSlot = TLS_OUT_OF_INDEXES;
    SetCppHooksDelegate(nullptr);
    if (rtl::Application().CallbackGuard == &GuardCallbackReporting)
        rtl::Application().CallbackGuard = g_Runtime.PreviousCallbackGuard;
    // Neither runtime offers a compare-and-exchange: the previous handler
    // goes in, and the current one back when it was not ours.
    const _invalid_parameter_handler parameter = _set_invalid_parameter_handler(g_Runtime.PreviousInvalidParameter);
    if (parameter != &InvalidParameter)
        _set_invalid_parameter_handler(parameter);
    const std::terminate_handler terminate = std::set_terminate(g_Runtime.PreviousTerminate);
    if (terminate != &RuntimeTermination)
        std::set_terminate(terminate);
    SetThrowRecording(false);
    if (g_VectoredHandler != nullptr)
        RemoveVectoredExceptionHandler(g_VectoredHandler);
    g_VectoredHandler = nullptr;
    g_Runtime = TRuntimeHooks();
    g_Engine = TEngineEntry();
}

// ---------------------------------------------------------------------------
// Thread creation

namespace {

struct TSavedRoutines {
    void* CreateThread = nullptr;
    void* QueueUserWorkItem = nullptr;
    void* GetMessageA = nullptr;
    void* PeekMessageA = nullptr;
    void* GetMessageW = nullptr;
    void* PeekMessageW = nullptr;
};
TSavedRoutines g_Saved;
bool g_ThreadHooks = false;

template <typename T>
T Saved(void* Routine, T Fallback)
{
    return Routine != nullptr ? reinterpret_cast<T>(Routine) : Fallback;
}

// A thread or work item's start routine and its parameter, handed to the
// wrapper in a block of the process heap.
struct TThreadStart {
    LPTHREAD_START_ROUTINE Start;
    void* Parameter;
};

TThreadStart* NewThreadStart(LPTHREAD_START_ROUTINE Start, void* Parameter)
{
    auto* block = static_cast<TThreadStart*>(HeapAlloc(GetProcessHeap(), 0, sizeof(TThreadStart)));
    if (block != nullptr)
        *block = {Start, Parameter};
    return block;
}

// Calls a start routine; a routine that removes a wrong number of bytes
// from the stack (another calling convention) does no harm.
__attribute__((noinline)) DWORD CallStartRoutine(LPTHREAD_START_ROUTINE Start, void* Parameter)
{
    DWORD result;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %2\n\t"
        "call *%1\n\t"
        "movl %%esi, %%esp"
        : "=a"(result)
        : "r"(Start), "r"(Parameter)
        : "esi", "ecx", "edx", "memory", "cc");
    return result;
}

// Runs a start routine under the guard: its own result, or -1 when
// something escaped it.
DWORD RunStartRoutine(void* Block)
{
    struct TRun {
        TThreadStart Start;
        DWORD Result;
    } run{*static_cast<TThreadStart*>(Block), 0};
    HeapFree(GetProcessHeap(), 0, Block);
    auto body = [](void* Data) {
        auto& r = *static_cast<TRun*>(Data);
        r.Result = CallStartRoutine(r.Start.Start, r.Start.Parameter);
    };
    if (!RunReporting(body, &run, kSourceHookedThread, true))
        return static_cast<DWORD>(-1);
    return run.Result;
}

DWORD WINAPI ThreadWrapper(void* Block)
{
    const DWORD result = RunStartRoutine(Block);
    ThreadNameRegistry(GetCurrentThreadId(), nullptr, "", 0, 0, "");
    return result;
}

DWORD WINAPI WorkItemWrapper(void* Block) { return RunStartRoutine(Block); }

// Whether the calling thread's stack has room for a trace: a thread that
// creates a helper after its stack overflowed has a few kilobytes left.
bool StackHasRoom()
{
    uint32_t bottom;  // the stack's lowest reserved address (DeallocationStack)
    __asm__ volatile("movl %%fs:0xE0C, %0" : "=r"(bottom));
    const uint32_t here = U32(__builtin_frame_address(0));
    return bottom == 0 || (here > bottom && here - bottom >= 64 * 1024);
}

// The creator's call stack, from the slot of the hook's return address on
// (nothing of the hook itself); empty while the loader lock is held (the
// trace may read debug information), when the stack has no room for the
// trace, or when the trace fails.
std::string CreatorStack(uint32_t HookFrame)
{
    if (!StackHasRoom() || LoaderLockOwnedByThisThread())
        return {};
    try {
        TTraceStackParams params;
        params.NoExceptionInfo = true;
        params.FramePointer = HookFrame;
        params.StackLow = HookFrame;
        TTraceStackResult result;
        TTraceLock lock;
        TraceStackFull(params, result);
        return result.Text;
    } catch (...) {
        return {};
    }
}

}  // namespace

HANDLE WINAPI CreateThreadHook(LPSECURITY_ATTRIBUTES Security, SIZE_T StackSize, LPTHREAD_START_ROUTINE Start,
                               LPVOID Parameter, DWORD Flags, LPDWORD ThreadId)
{
    const auto real = Saved(g_Saved.CreateThread, &::CreateThread);
    const uint32_t creator = U32(__builtin_return_address(0));
    TThreadStart* block = Start != nullptr ? NewThreadStart(Start, Parameter) : nullptr;
    if (block == nullptr)
        return real(Security, StackSize, Start, Parameter, Flags, ThreadId);
    const std::string creatorText = CreatorStack(U32(__builtin_frame_address(0)));
    // The thread waits until its creator is on record.
    DWORD id = 0;
    const HANDLE thread = real(Security, StackSize, &ThreadWrapper, block, Flags | CREATE_SUSPENDED, &id);
    const DWORD error = GetLastError();
    if (thread == nullptr) {
        HeapFree(GetProcessHeap(), 0, block);
    } else {
        ThreadNameRegistry(id, thread, "", GetCurrentThreadId(), creator, creatorText);
        if ((Flags & CREATE_SUSPENDED) == 0)
            ResumeThread(thread);
        if (ThreadId != nullptr)
            *ThreadId = id;
    }
    SetLastError(error);
    return thread;
}

BOOL WINAPI QueueUserWorkItemHook(LPTHREAD_START_ROUTINE Start, PVOID Context, ULONG Flags)
{
    const auto real = Saved(g_Saved.QueueUserWorkItem, &::QueueUserWorkItem);
    TThreadStart* block = Start != nullptr ? NewThreadStart(Start, Context) : nullptr;
    if (block == nullptr)
        return real(Start, Context, Flags);
    const BOOL queued = real(&WorkItemWrapper, block, Flags);
    const DWORD error = GetLastError();
    if (!queued)
        HeapFree(GetProcessHeap(), 0, block);
    SetLastError(error);
    return queued;
}

void HookThreadCreation()
{
    if (g_ThreadHooks)
        return;
    HookImport("kernel32.dll", "CreateThread", nullptr, reinterpret_cast<void*>(&CreateThreadHook),
               g_Saved.CreateThread);
    SetReporterThreadCreation(g_Saved.CreateThread);
    HookImport("kernel32.dll", "QueueUserWorkItem", nullptr, reinterpret_cast<void*>(&QueueUserWorkItemHook),
               g_Saved.QueueUserWorkItem);
    g_ThreadHooks = true;
}

void UnhookThreadCreation()
{
    if (!g_ThreadHooks)
        return;
    g_ThreadHooks = false;
    UnhookImport(nullptr, g_Saved.QueueUserWorkItem, reinterpret_cast<void*>(&QueueUserWorkItemHook));
    g_Saved.QueueUserWorkItem = nullptr;
    UnhookImport(nullptr, g_Saved.CreateThread, reinterpret_cast<void*>(&CreateThreadHook));
    SetReporterThreadCreation(nullptr);
    g_Saved.CreateThread = nullptr;
}

bool ThreadHooksInstalled() { return g_ThreadHooks; }

// ---------------------------------------------------------------------------
// Message retrieval

namespace {

BOOL WINAPI GetMessageAHook(LPMSG Msg, HWND Window, UINT First, UINT Last)
{
    WaitIfPaused();
    return Saved(g_Saved.GetMessageA, &::GetMessageA)(Msg, Window, First, Last);
}

BOOL WINAPI PeekMessageAHook(LPMSG Msg, HWND Window, UINT First, UINT Last, UINT Remove)
{
    WaitIfPaused();
    return Saved(g_Saved.PeekMessageA, &::PeekMessageA)(Msg, Window, First, Last, Remove);
}

BOOL WINAPI GetMessageWHook(LPMSG Msg, HWND Window, UINT First, UINT Last)
{
    WaitIfPaused();
    return Saved(g_Saved.GetMessageW, &::GetMessageW)(Msg, Window, First, Last);
}

BOOL WINAPI PeekMessageWHook(LPMSG Msg, HWND Window, UINT First, UINT Last, UINT Remove)
{
    WaitIfPaused();
    return Saved(g_Saved.PeekMessageW, &::PeekMessageW)(Msg, Window, First, Last, Remove);
}

struct TMessageHook {
    const char* Name;
    void* Hook;
    void* TSavedRoutines::*Saved;
};
const TMessageHook kMessageHooks[] = {
    {"GetMessageA", reinterpret_cast<void*>(&GetMessageAHook), &TSavedRoutines::GetMessageA},
    {"PeekMessageA", reinterpret_cast<void*>(&PeekMessageAHook), &TSavedRoutines::PeekMessageA},
    {"GetMessageW", reinterpret_cast<void*>(&GetMessageWHook), &TSavedRoutines::GetMessageW},
    {"PeekMessageW", reinterpret_cast<void*>(&PeekMessageWHook), &TSavedRoutines::PeekMessageW},
};

}  // namespace

void HookMessageRetrieval()
{
    for (const TMessageHook& h : kMessageHooks)
        HookImport("user32.dll", h.Name, nullptr, h.Hook, g_Saved.*h.Saved);
}

void UnhookMessageRetrieval()
{
    for (size_t n = std::size(kMessageHooks); n-- > 0;) {
        const TMessageHook& h = kMessageHooks[n];
        UnhookImport(nullptr, g_Saved.*h.Saved, h.Hook);
        g_Saved.*h.Saved = nullptr;
    }
}

// ---------------------------------------------------------------------------
// The process's end

namespace {

struct TProcessEndHook {
    void (*Ending)() = nullptr;
    void* ExitProcess = nullptr;  // kernel32's, where the hook goes in and back out
    void* Exit = nullptr;         // the C runtime's exit, as well
    int Entries = 0;
    volatile LONG Ran = 0;
};
TProcessEndHook g_ProcessEnd;

// Once, and never inside a loader call (a module's entry point), where no
// other thread could go on meanwhile.
void ProcessEnding()
{
    void (*ending)() = g_ProcessEnd.Ending;
    if (ending != nullptr && !LoaderLockOwnedByThisThread() && InterlockedExchange(&g_ProcessEnd.Ran, 1) == 0)
        ending();
}

// Each goes on through this library's own import, which another module
// with the reporter may have hooked in turn: the hooks of both run.
void WINAPI ExitProcessHook(UINT ExitCode)
{
    ProcessEnding();
    ::ExitProcess(ExitCode);
}

void __cdecl ExitHook(int ExitCode)
{
    ProcessEnding();
    std::exit(ExitCode);
}

void* RoutineOf(const char* Module, const char* Name)
{
    HMODULE module = GetModuleHandleA(Module);
    return module != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, Name)) : nullptr;
}

}  // namespace

void HookProcessEnd(void (*Ending)())
{
    if (g_ProcessEnd.Ending != nullptr || Ending == nullptr)
        return;
    g_ProcessEnd.ExitProcess = RoutineOf("kernel32.dll", "ExitProcess");
    g_ProcessEnd.Exit = RoutineOf("msvcrt.dll", "exit");
    g_ProcessEnd.Ending = Ending;
    // The entries that hold the very routines: a system module that reaches
    // them through routines of its own keeps those.
    const HMODULE own = ReporterModule();
    for (const TModuleEntry& m : EnumModules()) {
        if (m.Handle == own)
            continue;
        if (g_ProcessEnd.ExitProcess != nullptr)
            g_ProcessEnd.Entries +=
                PatchImportTable(m.Handle, g_ProcessEnd.ExitProcess, reinterpret_cast<const void*>(&ExitProcessHook));
        if (g_ProcessEnd.Exit != nullptr)
            g_ProcessEnd.Entries +=
                PatchImportTable(m.Handle, g_ProcessEnd.Exit, reinterpret_cast<const void*>(&ExitHook));
    }
}

void UnhookProcessEnd()
{
    if (g_ProcessEnd.Ending == nullptr)
        return;
    if (g_ProcessEnd.Entries > 0) {
        const std::vector<TModuleEntry> modules = EnumModules();
        if (g_ProcessEnd.ExitProcess != nullptr)
            PatchImportTables(modules, reinterpret_cast<const void*>(&ExitProcessHook), g_ProcessEnd.ExitProcess);
        if (g_ProcessEnd.Exit != nullptr)
            PatchImportTables(modules, reinterpret_cast<const void*>(&ExitHook), g_ProcessEnd.Exit);
    }
    g_ProcessEnd = TProcessEndHook();
}

int ProcessEndHookEntries() { return g_ProcessEnd.Entries; }

namespace {

void (*g_FpuReset)() = nullptr;

}  // namespace

void ResetFpu()
{
    if (g_FpuReset != nullptr)
        g_FpuReset();
}

void SetFpuResetRoutine(void (*Routine)()) { g_FpuReset = Routine; }

}  // namespace crashreport
