// The crash reporter's hooks inside this process: throw records, the
// reporting guard of callbacks and threads, the thread wrapper, the runtime
// replacements and their removal, the vectored handler, the foreign C++
// runtime's stand-in (cc3260mt.dll) and the exception address adjustment.
// Reports go to a recorder here (the engine's reporter seam), which
// completes them as HandleException does.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/engine/voskExceptCppHooks.h"
#include "crashreport/engine/voskExceptHandlers.h"
#include "crashreport/engine/voskExceptHooks.h"
#include "crashreport/engine/voskExceptOsExceptions.h"
#include "crashreport/engine/voskExceptPatches.h"
#include "crashreport/engine/voskExceptText.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "crashreport/support/voskMapFile.h"
#include "crashreport/support/voskStackTrace.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "crashreport/support/voskTypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Forms.h"

extern "C" void __wrap___cxa_throw(void*, std::type_info*, void (*)(void*));

using namespace crashreport;

namespace {

// Addresses are compared as 32-bit values, as the CONTEXT's Eip and the engine's records hold
// them; on this x86 target no bits are lost.
uint32_t U32(const void* Pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Pointer)); }

// One report as HandleException would have completed it.
struct TReport {
    // The tests expect 0 for reports from a reporting guard and 2 for handled exceptions offered
    // to the notification handlers.
    uint8_t Kind = 0;
    uint8_t Source = 0;
    bool CanContinue = false;
    std::string ClassName, Message;
    uint32_t Address = 0;
    // Candidate addresses are copied out of the pre-stack, so the report still holds them after
    // Record returns.
    std::vector<uint32_t> PreStack;
    uint32_t ContextEip = 0;  // 0: no context
};

// Hooked threads can report from their own threads, so every append and read of g_Reports goes
// through this lock. Tests clear the list unlocked, but only while no other thread can report.
std::mutex g_Lock;
std::vector<TReport> g_Reports;
// The recorder handles an exception of its own while it records.
bool g_HandleOneWhileRecording = false;

// The candidates of a pre-stack (its count is element 0's address).
const TPreStackItem* PreStackItems(const void* PreStack)
{
    // The pre-stack pointer points at its count, which sits where element 0's Address would be.
    // Stepping back by that field's offset gives an array whose entries 1 to count are the real
    // candidates.
    return reinterpret_cast<const TPreStackItem*>(static_cast<const uint8_t*>(PreStack) -
                                                  offsetof(TPreStackItem, Address));
}

// Matches the engine's reporter signature; the unnamed arguments are ignored. It always returns 0.
uint32_t Record(uint8_t Kind, void* Object, void* Address, bool CanContinue, uint32_t, uint32_t, CONTEXT* Context,
                uint8_t Source, uint32_t, uint32_t, std::string*)
{
    void* preStack = nullptr;
    // Fills in what the caller left empty (object, address, context) from the engine's own
    // records, and hands back the pre-stack. The values recorded below are the completed ones.
    CompleteExceptionInfo(Object, Address, Context, preStack);
    // Set by the notification test: an exception thrown and caught inside the reporter, while a
    // report is being made, must not produce a report of its own.
    if (g_HandleOneWhileRecording) {
        try {
            throw rtl::EConvertError("while recording");
        } catch (const rtl::EConvertError&) {
        }
    }
    TReport r;
    r.Kind = Kind;
    r.Source = Source;
    r.CanContinue = CanContinue;
    r.ClassName = GetExceptClassName(Object);
    r.Message = GetExceptMessage(Object);
    r.Address = U32(Address);
    if (preStack != nullptr) {
        uint32_t count = 0;
        // The first four bytes hold the candidate count; entries 1 to count follow (see
        // PreStackItems).
        std::memcpy(&count, preStack, 4);
        for (uint32_t n = 1; n <= count; ++n)
            r.PreStack.push_back(PreStackItems(preStack)[n].Address);
    }
    r.ContextEip = Context != nullptr ? Context->Eip : 0;
    // Only the append is locked; completion and text lookups run unlocked.
    std::lock_guard<std::mutex> lock(g_Lock);
    g_Reports.push_back(r);
    return 0;
}

// Returns a copy, so a test can inspect it while other threads may still append.
std::vector<TReport> Reports()
{
    std::lock_guard<std::mutex> lock(g_Lock);
    return g_Reports;
}

bool Contains(const std::vector<uint32_t>& Values, uint32_t Value)
{
    return std::find(Values.begin(), Values.end(), Value) != Values.end();
}

class Hooks : public ::testing::Test {
protected:
    // Each test starts with the thread-name block open, an empty report list and Record as the
    // reporter.
    void SetUp() override
    {
        ASSERT_TRUE(OpenThreadNameBlock());
        g_Reports.clear();
        SetExceptionReporter(&Record);
    }
    // Undoes the reporter and throw recording even when a test stopped early, so later tests start
    // clean.
    void TearDown() override
    {
        SetExceptionReporter(nullptr);
        SetThrowRecording(false);
        CloseThreadNameBlock();
    }
};

// The return address into the test body, just after its call of ThrowConvertError. The test
// expects it among the pre-stack candidates.
uint32_t g_ThrowerCaller = 0;

// Kept out of line so there is a real call whose return address can be captured.
__attribute__((noinline)) void ThrowConvertError()
{
    g_ThrowerCaller = U32(__builtin_return_address(0));
    throw rtl::EConvertError("recorded");
}

__attribute__((noinline)) void ThrowNumber() { throw 42; }

// The target of the call that ends right before Address; 0 when none.
uint32_t CallTarget(uint32_t Address)
{
    // Looks for an x86 near call (0xE8 followed by a 32-bit displacement) in the five bytes before
    // Address. The target is relative to the call's end. For example, a call ending at 0x00401005
    // with displacement 0x100 targets 0x00401105.
    const auto* code = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(Address));
    int32_t displacement = 0;
    std::memcpy(&displacement, code - 4, 4);
    // The unsigned addition wraps, so a negative displacement works. With -0x20 (0xFFFFFFE0), a
    // call ending at 0x00401005 targets 0x00400FE5.
    return code[-5] == 0xE8 ? Address + static_cast<uint32_t>(displacement) : 0;
}

}  // namespace

TEST_F(Hooks, ThrowsRecordTheirAddressAndTheStackBeforeThem)
{
    // Only throws made while recording is on get an address and a pre-stack. The last part of the
    // test checks the opposite case.
    SetThrowRecording(true);
    try {
        ThrowConvertError();
    } catch (const rtl::EConvertError& error) {
        const void* object = nullptr;
        const std::type_info* type = nullptr;
        // Reads the exception now being handled by this catch block: its object and its type.
        ASSERT_TRUE(CurrentCppException(object, type));
        EXPECT_EQ(object, &error);
        EXPECT_TRUE(*type == typeid(rtl::EConvertError));
        // The throw address follows the call of the throw routine's stand-in.
        void* address = nullptr;
        ASSERT_TRUE(FindThrowAddress(object, address));
        // The recorded throw address is the return address of the call that raised the exception.
        EXPECT_EQ(CallTarget(U32(address)), U32(reinterpret_cast<void*>(&__wrap___cxa_throw)));

        void* completedObject = nullptr;
        void* completedAddress = nullptr;
        void* preStack = nullptr;
        CONTEXT* context = nullptr;
        // Everything passed in is empty, so every value comes from the current throw's record. A
        // thrown exception has no OS context.
        CompleteExceptionInfo(completedObject, completedAddress, context, preStack);
        EXPECT_EQ(completedObject, &error);
        EXPECT_EQ(completedAddress, address);
        EXPECT_EQ(context, nullptr);
        ASSERT_NE(preStack, nullptr);
        // The stack as it was at the throw: the throw itself and the call
        // that led to the throwing routine.
        uint32_t count = 0;
        std::memcpy(&count, preStack, 4);
        std::vector<uint32_t> candidates;
        for (uint32_t n = 1; n <= count; ++n)
            candidates.push_back(PreStackItems(preStack)[n].Address);
        EXPECT_TRUE(Contains(candidates, U32(address)));
        EXPECT_TRUE(Contains(candidates, g_ThrowerCaller));
    }

    // A thrown value that is no object: no object, but where it was thrown.
    try {
        // A thrown int has no object, but its throw address and pre-stack are still recorded.
        ThrowNumber();
    } catch (int) {
        void* object = nullptr;
        void* address = nullptr;
        void* preStack = nullptr;
        CONTEXT* context = nullptr;
        CompleteExceptionInfo(object, address, context, preStack);
        EXPECT_EQ(object, nullptr);
        EXPECT_NE(CallTarget(U32(address)), 0u);
        EXPECT_NE(preStack, nullptr);
    }

    SetThrowRecording(false);
    try {
        ThrowConvertError();
    } catch (const rtl::EConvertError& error) {
        void* address = nullptr;
        // A throw made after recording stopped leaves no record to find.
        EXPECT_FALSE(FindThrowAddress(&error, address));
    }
}

namespace {

void Returns(void*) {}
void Throws(void*) { throw rtl::EConvertError("guarded"); }
void ThrowsNumber(void*) { throw 7; }
// The volatile write through null raises an OS access violation, not a C++ exception.
void Faults(void*) { *static_cast<volatile int*>(nullptr) = 1; }
void Divides(void* Zero)
{
    // The divisor is read through a pointer into a volatile, so the compiler cannot fold or drop
    // the integer division by zero.
    volatile int zero = *static_cast<int*>(Zero);
    volatile int result = 10 / zero;
    (void)result;
}

}  // namespace

TEST_F(Hooks, GuardReportsWhatEscapesACallbackAndLeavesIt)
{
    SetThrowRecording(true);
    // Only Divides reads this argument; the other bodies ignore it.
    int zero = 0;
    const struct {
        void (*Body)(void*);
        const char* ClassName;  // nil: nothing escapes
        const char* Message;    // its start
        bool Context;           // an OS exception (with its context)
    } cases[] = {
        {&Returns, nullptr, nullptr, false},
        {&Throws, "EConvertError", "guarded", false},
        {&ThrowsNumber, "VoskException", "Unknown exception.", false},
        {&Faults, "EAccessViolation", "Access violation at address ", true},
        {&Divides, "EDivByZero", "Division by zero", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ClassName != nullptr ? c.ClassName : "returns");
        g_Reports.clear();
        // RunReporting returns true only when the body returned normally. Anything that escapes is
        // reported and then left, so the loop goes on.
        const bool ok = RunReporting(c.Body, &zero, kSourceAppHandleException, true);
        const auto reports = Reports();
        if (c.ClassName == nullptr) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(reports.empty());
            continue;
        }
        EXPECT_FALSE(ok);
        ASSERT_EQ(reports.size(), 1u);
        const TReport& r = reports[0];
        EXPECT_EQ(r.Kind, 0);
        EXPECT_EQ(r.Source, kSourceAppHandleException);
        EXPECT_TRUE(r.CanContinue);
        EXPECT_EQ(r.ClassName, c.ClassName);
        // rfind at position 0 tests that the message starts with the expected text.
        EXPECT_EQ(r.Message.rfind(c.Message, 0), 0u) << r.Message;
        EXPECT_NE(r.Address, 0u);
        if (r.ClassName == "EAccessViolation") {
            EXPECT_NE(r.Message.find(" in module 'test_engine.exe'. Write of address 00000000"), std::string::npos)
                << r.Message;
        }
        // OS exceptions come with their context: its Eip equals the reported address, and there is
        // no pre-stack. Thrown exceptions carry their pre-stack instead.
        if (c.Context) {
            EXPECT_EQ(r.ContextEip, r.Address);
            EXPECT_TRUE(r.PreStack.empty());
        } else {
            // Thrown: the stack at the throw goes with it.
            EXPECT_TRUE(Contains(r.PreStack, r.Address));
        }
    }

    // The engine's own (hidden) threads report nothing of their own.
    bool ok = true;
    g_Reports.clear();
    std::thread hidden([&] {
        // A thread named "-" counts as the engine's own. The escape is still caught, so false is
        // returned, but nothing is reported. The name is cleared afterwards so the entry does not
        // outlive the thread.
        SetThreadName(GetCurrentThreadId(), "-");
        ok = RunReporting(&Throws, nullptr, kSourceHookedThread, true);
        SetThreadName(GetCurrentThreadId(), "");
    });
    hidden.join();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Reports().empty());
}

namespace {

// Filled in by ThreadRoutine. CreatorThread stays 0 until the routine runs, which the suspended
// case relies on.
struct TThreadRun {
    DWORD CreatorThread = 0;
    uint32_t CreatorAddress = 0;
    std::string CreatorText;
    void (*Body)(void*) = nullptr;
};

// Returns 7, so the tests can tell that the wrapper kept the routine's own result. Body may throw
// or fault after the creator is read.
DWORD WINAPI ThreadRoutine(void* Data)
{
    auto& run = *static_cast<TThreadRun*>(Data);
    // Read at the start because the creator record is gone once the thread ends (checked after the
    // join).
    GetThreadCreator(GetCurrentThreadId(), run.CreatorThread, run.CreatorAddress, run.CreatorText);
    if (run.Body != nullptr)
        run.Body(nullptr);
    return 7;
}

// A thread that creates a wrapped thread with little stack left, and waits
// for it.
struct TLowStackCreator {
    TThreadRun Run;
    DWORD Result = 0;
};

// Kept out of line so the hooked creation happens in its own frame, below the filler, with only
// the remaining stack to use.
__attribute__((noinline)) void CreateAndWait(TLowStackCreator& Creator)
{
    const HANDLE thread = CreateThreadHook(nullptr, 0, &ThreadRoutine, &Creator.Run, 0, nullptr);
    WaitForSingleObject(thread, 60000);
    GetExitCodeThread(thread, &Creator.Result);
    CloseHandle(thread);
}

// Fills the thread's stack with alloca until about 40 KB are left, then creates a wrapped thread
// from there. For example, a frame at 0x0120F000 with a stack bottom at 0x01110000 gives 1044480 -
// 40960 = 1003520 bytes of filler.
DWORD WINAPI CreateWithLowStack(void* Data)
{
    uint32_t bottom;  // the stack's lowest reserved address
    // Reads the stack's lowest reserved address from the thread environment block through the fs
    // segment.
    __asm__ volatile("movl %%fs:0xE0C, %0" : "=r"(bottom));
    const uint32_t used = U32(__builtin_frame_address(0)) - bottom - 40 * 1024;
    volatile char* filler = static_cast<char*>(__builtin_alloca(used));
    // The filler is written and returned, so the alloca cannot be dropped.
    filler[0] = 0;
    CreateAndWait(*static_cast<TLowStackCreator*>(Data));
    return filler[0];
}

}  // namespace

TEST_F(Hooks, WrappedThreadsKeepTheirResultUnlessSomethingEscapes)
{
    SetThrowRecording(true);
    const struct {
        void (*Body)(void*);
        DWORD ExitCode;
        const char* ClassName;
    } cases[] = {
        {nullptr, 7, nullptr},
        {&Throws, 0xFFFFFFFF, "EConvertError"},
        {&Faults, 0xFFFFFFFF, "EAccessViolation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ExitCode);
        g_Reports.clear();
        TThreadRun run;
        run.Body = c.Body;
        DWORD id = 0;
        // Called like CreateThread. The id is kept to check afterwards that the creator record is
        // gone.
        const HANDLE thread = CreateThreadHook(nullptr, 0, &ThreadRoutine, &run, 0, &id);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeThread(thread, &code);
        CloseHandle(thread);
        // A routine that returns keeps its result (7). When something escapes, the exit code is
        // 0xFFFFFFFF.
        EXPECT_EQ(code, c.ExitCode);
        // The thread knew its creator from its start; its record went with it.
        EXPECT_EQ(run.CreatorThread, GetCurrentThreadId());
        // The creator address must be a return address directly after a call instruction.
        EXPECT_TRUE(IsCallBeforeReturnAddress(run.CreatorAddress));
        EXPECT_FALSE(run.CreatorText.empty());
        DWORD creator = 0;
        uint32_t address = 0;
        std::string text;
        EXPECT_FALSE(GetThreadCreator(id, creator, address, text));
        const auto reports = Reports();
        if (c.ClassName == nullptr) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].Source, kSourceHookedThread);
        EXPECT_TRUE(reports[0].CanContinue);
        EXPECT_EQ(reports[0].ClassName, c.ClassName);
    }

    // A creator whose stack has little room left (as after a stack overflow)
    // is recorded without its call stack.
    TLowStackCreator small;
    // The outer thread is created plainly, so only the inner thread goes through the hook.
    const HANDLE creator = CreateThread(nullptr, 0, &CreateWithLowStack, &small, 0, nullptr);
    ASSERT_NE(creator, nullptr);
    ASSERT_EQ(WaitForSingleObject(creator, 60000), WAIT_OBJECT_0);
    CloseHandle(creator);
    EXPECT_EQ(small.Result, 7u);
    EXPECT_NE(small.Run.CreatorAddress, 0u);
    // The creator's address is still recorded, but its call-stack text is left empty when stack
    // room is short.
    EXPECT_TRUE(small.Run.CreatorText.empty());

    // A thread asked for suspended stays so until it is resumed.
    TThreadRun run;
    const HANDLE thread = CreateThreadHook(nullptr, 0, &ThreadRoutine, &run, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    // A zero-time wait times out and the routine has not yet read its creator, so the thread is
    // really suspended.
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(run.CreatorThread, 0u);
    ResumeThread(thread);
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(run.CreatorThread, GetCurrentThreadId());
}

namespace {

[[noreturn]] void OtherTerminate() { std::abort(); }
void __cdecl OtherInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {}
// A replacement guard that only calls the body and reports success. It serves to tell a foreign
// guard from the engine's.
bool OtherGuard(void (*Body)(void*), void* Arg)
{
    Body(Arg);
    return true;
}

}  // namespace

TEST_F(Hooks, RemovalGivesBackOnlyWhatIsStillOurs)
{
    // The originals are saved so the test can check what removal restores, and put them back at
    // the end.
    const std::terminate_handler terminate = std::get_terminate();
    const _invalid_parameter_handler parameter = _get_invalid_parameter_handler();
    const rtl::TApplication::TCallbackGuard guard = rtl::Application().CallbackGuard;

    InstallRuntimeHooks(TEngineEntry{});
    EXPECT_NE(std::get_terminate(), terminate);
    EXPECT_NE(_get_invalid_parameter_handler(), parameter);
    EXPECT_EQ(rtl::Application().CallbackGuard, &GuardCallbackReporting);
    EXPECT_TRUE(ThrowRecording());
    // The C runtime's invalid-parameter handler reports a runtime error.
    _get_invalid_parameter_handler()(L"value != 0", L"Routine", L"file.cpp", 12, 0);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].Source, kSourceRuntimeError);
    EXPECT_FALSE(Reports()[0].CanContinue);
    EXPECT_EQ(Reports()[0].Message, "Invalid parameter: value != 0 in Routine (file.cpp:12)");
    // Everything is still the engine's, so removal restores each saved original and turns throw
    // recording off.
    RemoveRuntimeHooks();
    EXPECT_EQ(std::get_terminate(), terminate);
    EXPECT_EQ(_get_invalid_parameter_handler(), parameter);
    EXPECT_EQ(rtl::Application().CallbackGuard, guard);
    EXPECT_FALSE(ThrowRecording());

    // Replaced by someone else meanwhile: left alone.
    InstallRuntimeHooks(TEngineEntry{});
    std::set_terminate(&OtherTerminate);
    _set_invalid_parameter_handler(&OtherInvalidParameter);
    rtl::Application().CallbackGuard = &OtherGuard;
    // Each hook replaced after installation is left as the other code set it.
    RemoveRuntimeHooks();
    EXPECT_EQ(std::get_terminate(), &OtherTerminate);
    EXPECT_EQ(_get_invalid_parameter_handler(), &OtherInvalidParameter);
    EXPECT_EQ(rtl::Application().CallbackGuard, &OtherGuard);
    // Restores the originals for the tests that follow.
    std::set_terminate(terminate);
    _set_invalid_parameter_handler(parameter);
    rtl::Application().CallbackGuard = guard;
}

namespace {

// Empty: only the presence of a notification entry matters, since handled exceptions are offered
// only when the list is not empty.
void Notified(IVEException*, bool&) {}

void RegisterNotification(bool Register)
{
    // The list is changed under the handler-list lock, the same lock the engine's own list users
    // hold.
    EnterCriticalSection(HandlerListLock());
    auto& list = HandlerLists().Procs[kStageNotification];
    if (Register)
        list.push_back({0, 0, reinterpret_cast<void*>(&Notified)});
    else
        list.clear();
    LeaveCriticalSection(HandlerListLock());
}

}  // namespace

TEST_F(Hooks, HandledExceptionsReachTheNotificationHandlersOnce)
{
    // The handler lists must exist before anything registers into them; they are freed at the end.
    InitHandlerLists();
    InstallRuntimeHooks(TEngineEntry{});
    // Without notification handlers nothing is reported.
    try {
        throw rtl::EConvertError("handled");
    } catch (const rtl::EConvertError&) {
    }
    EXPECT_TRUE(Reports().empty());

    RegisterNotification(true);
    // Thrown on from one catch block and handled in the next: one report.
    try {
        try {
            throw rtl::EConvertError("handled");
        } catch (const rtl::EConvertError&) {
            // The rethrow and the outer catch still make one offer, not two.
            throw;
        }
    } catch (const rtl::EConvertError&) {
    }
    // A value that is no object, and an exception reported already (its
    // message left as a single NUL, or caught and reported by a guard),
    // are not.
    try {
        throw 5;
    } catch (int) {
    }
    try {
        // A message of a single NUL marks an exception that has already been reported.
        throw rtl::EConvertError(std::string(1, '\0'));
    } catch (const rtl::EConvertError&) {
    }
    // The guard's own report is the one in the middle of the list (kind 0).
    EXPECT_FALSE(RunReporting(&Throws, nullptr, kSourceAppHandleException, true));
    // An exception handled while the offer is made makes no offer of its own.
    g_HandleOneWhileRecording = true;
    try {
        throw rtl::EConvertError("handled");
    } catch (const rtl::EConvertError&) {
    }
    g_HandleOneWhileRecording = false;
    const auto reports = Reports();
    // Three reports: the rethrown exception (0), the guard (1), and the exception whose report
    // threw and caught another (2). The int, the NUL-message exception and the nested throw add
    // none.
    ASSERT_EQ(reports.size(), 3u);
    for (size_t n : {0, 2}) {
        EXPECT_EQ(reports[n].Kind, 2);
        EXPECT_EQ(reports[n].Source, kSourceHandledException);
        EXPECT_TRUE(reports[n].CanContinue);
        EXPECT_EQ(reports[n].ClassName, "EConvertError");
        EXPECT_NE(reports[n].Address, 0u);
    }
    EXPECT_EQ(reports[1].Kind, 0);
    EXPECT_EQ(reports[1].Source, kSourceAppHandleException);

    // After removal, handled exceptions are no longer offered, so the count stays at three.
    RemoveRuntimeHooks();
    try {
        throw rtl::EConvertError("handled");
    } catch (const rtl::EConvertError&) {
    }
    EXPECT_EQ(Reports().size(), 3u);
    RegisterNotification(false);
    FinalizeHandlerLists();
}

namespace {

// Lets the debuggers' thread naming go on after the handlers have seen it
// (a program raising it would handle it itself).
LONG WINAPI ContinueNaming(EXCEPTION_POINTERS* Pointers)
{
    // Answers only the naming exception. Without it, the raise below would go unhandled and end
    // the test process.
    return Pointers->ExceptionRecord->ExceptionCode == 0x406D1388 ? EXCEPTION_CONTINUE_EXECUTION
                                                                  : EXCEPTION_CONTINUE_SEARCH;
}

void NameByConvention(DWORD ThreadId, const char* Name)
{
    // The naming convention's four-word record: a type word, the name, the target thread
    // (0xFFFFFFFF for the calling one) and flags.
    const ULONG_PTR info[4] = {0x1000, reinterpret_cast<ULONG_PTR>(Name), ThreadId, 0};
    RaiseException(0x406D1388, 0, 4, info);
}

// Formats an id the way the display name is expected to show it in parentheses.
std::string Id(DWORD ThreadId) { return UIntToHexPad(ThreadId, 1, '0'); }

// Keeps the other thread alive while it is being named, so its id belongs to a live thread.
DWORD WINAPI WaitForRelease(void* Release) { return WaitForSingleObject(Release, 60000); }

}  // namespace

TEST_F(Hooks, VectoredHandlerNamesThreadsAndKeepsEachThreadsLastFault)
{
    InstallRuntimeHooks(TEngineEntry{});
    // Added with FirstHandler 0, so it runs after the engine's vectored handler, which sees the
    // naming first.
    const PVOID continuing = AddVectoredExceptionHandler(0, &ContinueNaming);
    const HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD otherId = 0;
    const HANDLE other = CreateThread(nullptr, 0, &WaitForRelease, release, 0, &otherId);
    ASSERT_NE(other, nullptr);
    NameByConvention(0xFFFFFFFF, "Named here");
    NameByConvention(otherId, "Named there");
    EXPECT_EQ(GetThreadDisplayName(GetCurrentThreadId()), "Named here (" + Id(GetCurrentThreadId()) + ")");
    EXPECT_EQ(GetThreadDisplayName(otherId), "Named there (" + Id(otherId) + ")");
    SetEvent(release);
    WaitForSingleObject(other, 60000);
    CloseHandle(other);
    CloseHandle(release);

    uint32_t fault = 0;
    // CallGuarded returns false when the body faults and hands back the fault address.
    EXPECT_FALSE(CallGuarded(&Faults, nullptr, fault));
    // The saved context is per thread and matched on the exact address: one byte further finds
    // nothing.
    const CONTEXT* saved = LastFaultContext(reinterpret_cast<void*>(fault));
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->Eip, fault);
    EXPECT_EQ(LastFaultContext(reinterpret_cast<void*>(fault + 1)), nullptr);
    // A report of that fault without a context gets the saved one.
    void* object = nullptr;
    void* address = reinterpret_cast<void*>(fault);
    void* preStack = nullptr;
    CONTEXT* context = nullptr;
    // A report of that address without a context is completed with the saved one.
    CompleteExceptionInfo(object, address, context, preStack);
    EXPECT_EQ(context, saved);
    // Another thread's faults are its own.
    std::thread([&] { EXPECT_EQ(LastFaultContext(reinterpret_cast<void*>(fault)), nullptr); }).join();

    RemoveRuntimeHooks();
    // Once the hooks are removed, naming is no longer noticed, so the earlier name stays.
    NameByConvention(0xFFFFFFFF, "Named later");
    EXPECT_EQ(GetThreadDisplayName(GetCurrentThreadId()), "Named here (" + Id(GetCurrentThreadId()) + ")");
    RemoveVectoredExceptionHandler(continuing);
    // Clears the name so the entry does not carry into later tests.
    SetThreadName(GetCurrentThreadId(), "");
}

namespace {

using TCatch = void*(__cdecl*)(uint32_t, const void*, uint32_t);

struct TStandin {
    HMODULE Module = nullptr;
    TCatch Catch = nullptr;
    uint32_t ThrowSite = 0;
    // Points at the library's exported terminate word. Its value shows whether the hooks have
    // replaced it.
    uint32_t* Terminate = nullptr;
};

template <typename T>
T Export(HMODULE Module, const char* Name)
{
    // Goes through void* to turn the FARPROC into either a function pointer or a data pointer.
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(Module, Name)));
}

uint32_t g_CatchCaller = 0;

// Throws Value through the stand-in and catches it there; the thread's
// current block afterwards.
__attribute__((noinline)) uint8_t* CatchThroughStandin(const TStandin& Standin, const void* Value)
{
    // The return address in the test body; the test expects it among the trailer's candidates.
    g_CatchCaller = U32(__builtin_return_address(0));
    return static_cast<uint8_t*>(Standin.Catch(4, &Value, 1));
}

struct TTrailerView {
    bool Valid = false;
    uint32_t Address = 0;
    std::vector<uint32_t> Candidates;
};

TTrailerView ReadTrailer(const uint8_t* Block)
{
    TTrailerView view;
    TStackTrailer trailer;
    // The trailer lies just after the 4-byte value stored at kBlockValue.
    std::memcpy(&trailer, Block + kBlockValue + 4, sizeof trailer);
    // The trailer counts only when its Address matches Check xor kStackTrailerKey. A block made
    // without the hooks gives no match, and then no candidates are read.
    view.Valid = trailer.Address == (trailer.Check ^ kStackTrailerKey);
    view.Address = trailer.Address;
    // Here the candidates start right after the trailer, so they are indexed from 0.
    // GetCppExceptionStack instead points at the Count field, whose entries are read from 1.
    const auto* items = reinterpret_cast<const TPreStackItem*>(Block + kBlockValue + 4 + sizeof trailer);
    for (uint32_t n = 0; view.Valid && n < trailer.Count; ++n)
        view.Candidates.push_back(items[n].Address);
    return view;
}

}  // namespace

TEST_F(Hooks, ForeignRuntimeBlocksCarryTheThrowAndTheStackBeforeIt)
{
    TStandin standin;
    standin.Module = LoadLibraryA((testsupport::BinaryDir() + "\\tests\\cc3260mt.dll").c_str());
    ASSERT_NE(standin.Module, nullptr);
    standin.Catch = Export<TCatch>(standin.Module, "StandinCatch");
    standin.ThrowSite = U32(reinterpret_cast<void*>(GetProcAddress(standin.Module, "StandinThrowSite")));
    standin.Terminate = Export<uint32_t*>(standin.Module, "___terminatePTR");
    // Saved to check that the hooks replace this word and that removal restores it.
    const uint32_t terminate = *standin.Terminate;
    rtl::EConvertError thrown("thrown through the foreign runtime");

    // A block thrown before the hooks has no trailer: nothing is taken from
    // behind it.
    ASSERT_NE(CatchThroughStandin(standin, &thrown), nullptr);
    // Each part of the foreign runtime that the hooks patch must report as hooked.
    InstallCppRuntimeHooks(false);
    const TCppRuntimeHookState state = CppRuntimeHookState();
    EXPECT_TRUE(state.ThreadAccess);
    EXPECT_TRUE(state.Allocation);
    EXPECT_TRUE(state.Raise);
    EXPECT_TRUE(state.Copy);
    EXPECT_TRUE(state.Handler);
    EXPECT_TRUE(state.Terminate);
    void* address = nullptr;
    void* object = nullptr;
    const void* preStack = nullptr;
    // The last block was thrown before the hooks existed: its object is known, but it has no throw
    // address and no stack.
    GetCppExceptionStack(address, object, preStack);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(object, &thrown);
    EXPECT_EQ(preStack, nullptr);

    // Thrown with the hooks: the trailer holds the throw address and the
    // stack at the throw.
    const uint8_t* block = CatchThroughStandin(standin, &thrown);
    ASSERT_NE(block, nullptr);
    const TTrailerView trailer = ReadTrailer(block);
    EXPECT_TRUE(trailer.Valid);
    EXPECT_EQ(trailer.Address, standin.ThrowSite);
    EXPECT_TRUE(Contains(trailer.Candidates, g_CatchCaller));
    address = object = nullptr;
    GetCppExceptionStack(address, object, preStack);
    EXPECT_EQ(U32(address), standin.ThrowSite);
    EXPECT_EQ(object, &thrown);
    // The pre-stack handed out is the trailer's Count field inside the block, as PreStackItems
    // expects.
    EXPECT_EQ(preStack, block + kBlockValue + 4 + offsetof(TStackTrailer, Count));

    // A 4-byte value flagged as an object that is none is not taken.
    const char* text = "no object";
    // The char pointer is passed as a 4-byte object. Its object is refused, while the throw
    // address is still taken.
    ASSERT_NE(CatchThroughStandin(standin, text), nullptr);
    address = object = nullptr;
    GetCppExceptionStack(address, object, preStack);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(U32(address), standin.ThrowSite);
    EXPECT_NE(*standin.Terminate, terminate);

    // Undone: the runtime is its own again.
    UndoPatches();
    RemoveCppRuntimeHooks();
    EXPECT_EQ(*standin.Terminate, terminate);
    EXPECT_FALSE(ReadTrailer(CatchThroughStandin(standin, &thrown)).Valid);
    FreeLibrary(standin.Module);
}

TEST(ExceptionAddress, MovedToTheNextInstructionWhenFourBytesShort)
{
    // The map-file support is set up before any function or instruction lookup, and finalized at
    // the end.
    InitializevoskMapFile();
    // An instruction of at least 5 bytes in a routine of a library with
    // debug information.
    const HMODULE chain = LoadLibraryA((testsupport::BinaryDir() + "\\tests\\TraceChain.dll").c_str());
    ASSERT_NE(chain, nullptr);
    const uint32_t start = U32(reinterpret_cast<void*>(GetProcAddress(chain, "ChainB")));
    ASSERT_NE(start, 0u);
    TFunctionInfo info;
    // Walks the routine to learn its instruction boundaries; the walk must succeed for the checks
    // below.
    WalkFunctionSimple(start, info);
    ASSERT_TRUE(info.Valid);
    uint32_t at = start, longOne = 0, next = 0;
    // Decodes at most 64 instructions until it finds one of 5 bytes or more. longOne is where it
    // starts and next is where it ends.
    for (int n = 0; n < 64 && longOne == 0; ++n) {
        TInstructionInfo instruction{};
        next = DecodeInstructionInfo(at, instruction);
        ASSERT_TRUE(instruction.Valid);
        if (next - at >= 5)
            longOne = at;
        else
            at = next;
    }
    ASSERT_NE(longOne, 0u);
    EXPECT_TRUE(IsInstructionBoundary(info, longOne));
    // next - 4 lies inside that instruction, 4 bytes short of its end.
    EXPECT_FALSE(IsInstructionBoundary(info, next - 4));
    EXPECT_TRUE(IsInstructionBoundary(info, next));

    rtl::EConvertError error("x");
    rtl::EAbort abort("y");
    const struct {
        const void* Object;
        uint32_t Address;
        uint32_t Adjusted;
    } cases[] = {
        {&error, next - 4, next},
        {&error, longOne, longOne},
        {nullptr, next - 4, next},
        {&abort, next - 4, next - 4},
    };
    for (const auto& c : cases) {
        void* address = reinterpret_cast<void*>(c.Address);
        AdjustExceptionAddress(c.Object, address);
        EXPECT_EQ(U32(address), c.Adjusted);
    }
    FinalizevoskMapFile();
    FreeLibrary(chain);
}
