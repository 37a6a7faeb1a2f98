#include "crashreport/engine/voskExceptThreads.h"

#include <atomic>

#include <tlhelp32.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "crashreport/engine/voskExceptHeap.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/support/voskDisAsm.h"
#include "crashreport/support/voskTools.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

template <typename Proc>
Proc LookUp(const char* Module, const char* Name)
{
    HMODULE module = GetModuleHandleA(Module);
    return module != nullptr ? reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(module, Name))) : nullptr;
}

}  // namespace

bool EnumProcessThreads(std::vector<DWORD>& ThreadIds)
{
    using TCreateSnapshot = HANDLE(WINAPI*)(DWORD, DWORD);
    using TThreadWalk = BOOL(WINAPI*)(HANDLE, LPTHREADENTRY32);
    static const auto createSnapshot = LookUp<TCreateSnapshot>("kernel32.dll", "CreateToolhelp32Snapshot");
    static const auto first = LookUp<TThreadWalk>("kernel32.dll", "Thread32First");
    static const auto next = LookUp<TThreadWalk>("kernel32.dll", "Thread32Next");
    ThreadIds.clear();
    if (createSnapshot == nullptr || first == nullptr || next == nullptr)
        return EnumProcessThreadsNative(ThreadIds);
    rtl::FileHandle snapshot(createSnapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot)
        return EnumProcessThreadsNative(ThreadIds);
    const DWORD own = GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = first(snapshot.get(), &entry); more; more = next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == own)
            ThreadIds.push_back(entry.th32ThreadID);
        entry.dwSize = sizeof entry;
    }
    return true;
}

bool EnumProcessThreadsNative(std::vector<DWORD>& ThreadIds)
{
    using TQuery = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
    static const auto query = LookUp<TQuery>("ntdll.dll", "NtQuerySystemInformation");
    ThreadIds.clear();
    if (query == nullptr)
        return false;
    // The 32-bit system process list: entries linked by their first field,
    // the process id at 0x44, the thread count at 4 and the thread records
    // (64 bytes each, client id {process, thread} at 0x20) from 0xB8 on.
    constexpr ULONG kSystemProcessInformation = 5;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    constexpr uint32_t kProcessIdOffset = 0x44, kThreadsOffset = 0xB8, kThreadSize = 0x40, kThreadIdOffset = 0x24;
    std::vector<uint8_t> buffer(0x10000);
    LONG status;
    while ((status = query(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), nullptr)) ==
           kInfoLengthMismatch) {
        if (buffer.size() >= 0x4000000)
            return false;
        buffer.resize(buffer.size() * 2);
    }
    if (status != 0)
        return false;
    const uint32_t own = GetCurrentProcessId();
    size_t at = 0;
    for (;;) {
        if (at + kThreadsOffset > buffer.size())
            return false;
        const uint8_t* entry = buffer.data() + at;
        uint32_t next, count, pid;
        std::memcpy(&next, entry, 4);
        std::memcpy(&count, entry + 4, 4);
        std::memcpy(&pid, entry + kProcessIdOffset, 4);
        if (pid == own) {
            if (at + kThreadsOffset + uint64_t{count} * kThreadSize > buffer.size())
                return false;
            for (uint32_t i = 0; i < count; ++i) {
                DWORD id;
                std::memcpy(&id, entry + kThreadsOffset + i * kThreadSize + kThreadIdOffset, 4);
                ThreadIds.push_back(id);
            }
            return true;
        }
        if (next == 0)
            return false;
        at += next;
    }
}

HANDLE OpenThreadByIdNative(DWORD ThreadId, DWORD Access)
{
    struct TClientId {
        HANDLE Process;
        HANDLE Thread;
    };
    struct TObjectAttributes {
        ULONG Length;
        HANDLE RootDirectory;
        void* ObjectName;
        ULONG Attributes;
        void* SecurityDescriptor;
        void* SecurityQualityOfService;
    };
    static_assert(sizeof(TObjectAttributes) == 24);
    using TNtOpenThread = LONG(WINAPI*)(HANDLE*, DWORD, TObjectAttributes*, TClientId*);
    static const auto ntOpenThread = LookUp<TNtOpenThread>("ntdll.dll", "NtOpenThread");
    if (ntOpenThread == nullptr || IsWin9x())
        return nullptr;
    TClientId client{nullptr, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(ThreadId))};
    TObjectAttributes attributes{};
    attributes.Length = sizeof attributes;
    HANDLE handle = nullptr;
    if (ntOpenThread(&handle, Access, &attributes, &client) != 0)
        return nullptr;
    return handle;
}

HANDLE OpenThreadById(DWORD ThreadId, DWORD Access)
{
    using TOpenThread = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
    static const auto openThread = LookUp<TOpenThread>("kernel32.dll", "OpenThread");
    if (openThread != nullptr)
        return openThread(Access, TRUE, ThreadId);
    // Windows 9x without OpenThread would need its handle-table trick; this
    // build leaves such threads without a handle.
    return OpenThreadByIdNative(ThreadId, Access);
}

void ExitEngineThread(volatile LONG& Leaving, DWORD ExitCode)
{
    InterlockedExchange(&Leaving, 1);
    ExitThread(ExitCode);
}

namespace {

void* g_ReporterThreadCreation = nullptr;

}  // namespace

HANDLE CreateReporterThread(SIZE_T StackSize, LPTHREAD_START_ROUTINE Start, LPVOID Parameter, DWORD Flags,
                            LPDWORD ThreadId)
{
    const auto create = g_ReporterThreadCreation != nullptr
                            ? reinterpret_cast<decltype(&::CreateThread)>(g_ReporterThreadCreation)
                            : &::CreateThread;
    return create(nullptr, StackSize, Start, Parameter, Flags, ThreadId);
}

void SetReporterThreadCreation(void* CreateThreadRoutine) { g_ReporterThreadCreation = CreateThreadRoutine; }

// A thread's gate: two pages of their own, the first with the thread's first
// instructions (made execute-read once written), the second with the gate's
// state (read-write). The code moves the state from open to entered and then
// jumps to the routine, with the parameter and return address the system
// gave the thread; a gate found shut returns 0, which ends the thread:
//
//   mov ecx, &State; xor eax, eax; mov edx, 1; lock cmpxchg [ecx], edx
//   jnz shut; jmp Routine
//   shut: xor eax, eax; ret 4
struct TThreadGate {
    uint8_t Code[0x1000];
    volatile LONG State;
};

namespace {

constexpr LONG kGateOpen = 0, kGateEntered = 1, kGateShut = 2;
static_assert(offsetof(TThreadGate, State) == 0x1000);

TThreadGate* NewThreadGate(LPTHREAD_START_ROUTINE Routine)
{
    auto* gate =
        static_cast<TThreadGate*>(VirtualAlloc(nullptr, sizeof(TThreadGate), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (gate == nullptr)
        return nullptr;
    const auto address = [](const volatile void* At) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(At)); };
    // clang-format off
    uint8_t code[] = {
        0xB9, 0, 0, 0, 0,              // mov ecx, &State
        0x31, 0xC0,                    // xor eax, eax
        0xBA, kGateEntered, 0, 0, 0,   // mov edx, entered
        0xF0, 0x0F, 0xB1, 0x11,        // lock cmpxchg [ecx], edx
        0x75, 0x05,                    // jnz shut
        0xE9, 0, 0, 0, 0,              // jmp Routine
        0x31, 0xC0,                    // shut: xor eax, eax
        0xC2, 0x04, 0x00,              // ret 4
    };
    // clang-format on
    const uint32_t state = address(&gate->State);
    const uint32_t jump = address(reinterpret_cast<const void*>(Routine)) - (address(gate->Code) + 23);
    std::memcpy(code + 1, &state, 4);
    std::memcpy(code + 19, &jump, 4);  // counted from the next instruction, at 23
    std::memcpy(gate->Code, code, sizeof code);
    gate->State = kGateOpen;
    DWORD previous = 0;
    if (!VirtualProtect(gate->Code, sizeof gate->Code, PAGE_EXECUTE_READ, &previous)) {
        VirtualFree(gate, 0, MEM_RELEASE);
        return nullptr;
    }
    FlushInstructionCache(GetCurrentProcess(), gate->Code, sizeof code);
    return gate;
}

void FreeThreadGate(TThreadGate*& Gate)
{
    if (Gate != nullptr)
        VirtualFree(Gate, 0, MEM_RELEASE);
    Gate = nullptr;
}

}  // namespace

HANDLE StartGatedThread(LPTHREAD_START_ROUTINE Routine, void* Param, DWORD* ThreadId, TThreadGate*& Gate)
{
    Gate = NewThreadGate(Routine);
    HANDLE thread = Gate != nullptr ? CreateReporterThread(0, reinterpret_cast<LPTHREAD_START_ROUTINE>(Gate->Code),
                                                           Param, CREATE_SUSPENDED, ThreadId)
                                    : nullptr;
    if (thread == nullptr)
        FreeThreadGate(Gate);
    return thread;
}

namespace {

struct TModuleThread {
    LPTHREAD_START_ROUTINE Routine;
    void* Param;
    HMODULE Module;  // the reference the thread holds
};

DWORD WINAPI ModuleThreadProc(void* Block)
{
    // The reporter's own work: its blocks come from the reporter's heap.
    const TReportingThread reporting;
    const TModuleThread job = *static_cast<TModuleThread*>(Block);
    delete static_cast<TModuleThread*>(Block);
    FreeLibraryAndExitThread(job.Module, job.Routine(job.Param));
}

}  // namespace

HANDLE StartModuleThread(LPTHREAD_START_ROUTINE Routine, void* Param, bool Suspended, DWORD* ThreadId)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&ModuleThreadProc),
                            &module))
        return nullptr;
    auto* job = new (std::nothrow) TModuleThread{Routine, Param, module};
    HANDLE thread = job != nullptr
                        ? CreateReporterThread(0, &ModuleThreadProc, job, Suspended ? CREATE_SUSPENDED : 0, ThreadId)
                        : nullptr;
    if (thread == nullptr) {
        delete job;
        FreeLibrary(module);  // the caller's code holds the module still
    }
    return thread;
}

namespace {

// Whether the thread's instruction pointer lies outside the module that
// holds this code. While the thread is suspended nothing is called that
// takes a lock: it may hold the loader lock or a heap's.
bool ThreadOutsideThisModule(HANDLE Thread)
{
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ThreadOutsideThisModule), &module);
    const PIMAGE_NT_HEADERS nt = GetImageNtHeaders(module);
    if (nt == nullptr)
        return true;
    const auto base = reinterpret_cast<uintptr_t>(module);
    const uintptr_t size = nt->OptionalHeader.SizeOfImage;
    if (SuspendThread(Thread) == static_cast<DWORD>(-1))
        return WaitForSingleObject(Thread, 0) == WAIT_OBJECT_0;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    const bool outside = GetThreadContext(Thread, &context) && (context.Eip < base || context.Eip - base >= size);
    ResumeThread(Thread);
    return outside;
}

bool WaitUntilOutside(HANDLE Thread, volatile LONG& Leaving, DWORD TimeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (WaitForSingleObject(Thread, 1) == WAIT_OBJECT_0)
            return true;
        // Leaving is read before the thread's position: once it is set, a
        // position outside this module is inside ExitThread.
        if (InterlockedCompareExchange(&Leaving, 0, 0) != 0 && ThreadOutsideThisModule(Thread))
            return true;
        if (TicksSince(start) >= TimeoutMs)
            return false;
    }
}

}  // namespace

bool WaitForEngineThread(HANDLE Thread, TThreadGate*& Gate, volatile LONG& Leaving, DWORD TimeoutMs)
{
    // A thread that has not run yet may be held up by the loader lock that
    // this unload holds: its gate is shut in front of it, and it is left to
    // end there by itself, with its gate.
    if (Gate != nullptr && InterlockedCompareExchange(&Gate->State, kGateShut, kGateOpen) == kGateOpen) {
        Gate = nullptr;
        return true;
    }
    if (!WaitUntilOutside(Thread, Leaving, TimeoutMs)) {
        Gate = nullptr;  // left to the thread that is still inside
        return false;
    }
    FreeThreadGate(Gate);
    return true;
}

namespace {
std::atomic<DWORD> g_ModuleWorkWait{kModuleWorkWaitMs};
}  // namespace

TModuleWork WaitForModuleWork(HANDLE Worker, HANDLE Stop)
{
    const HANDLE waits[] = {Worker, Stop};
    switch (WaitForMultipleObjects(2, waits, FALSE, g_ModuleWorkWait.load())) {
    case WAIT_OBJECT_0:
        return TModuleWork::Done;
    case WAIT_TIMEOUT:
        return TModuleWork::Overdue;
    default:
        return TModuleWork::Stopped;
    }
}

void SetModuleWorkWait(DWORD TimeoutMs) { g_ModuleWorkWait = TimeoutMs != 0 ? TimeoutMs : kModuleWorkWaitMs; }

DWORD ModuleWorkWait() { return g_ModuleWorkWait.load(); }

namespace {
volatile LONG g_LongWaits = 0;
}  // namespace

TLongWait::TLongWait() { InterlockedIncrement(&g_LongWaits); }
TLongWait::~TLongWait() { InterlockedDecrement(&g_LongWaits); }

bool InLongWait() { return InterlockedCompareExchange(&g_LongWaits, 0, 0) > 0; }

}  // namespace crashreport
