#include "crashreport/engine/voskExceptCppHooks.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "crashreport/engine/voskExceptKinds.h"
#include "crashreport/engine/voskExceptObjectCheck.h"
#include "crashreport/engine/voskExceptPatches.h"
#include "crashreport/engine/voskExceptText.h"
#include "crashreport/support/voskMapFile.h"
#include "crashreport/support/voskStackTrace.h"
#include "crashreport/support/voskTools.h"
#include "crashreport/support/voskTypes.h"

namespace crashreport {

namespace {

uint32_t U32(const void* Pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Pointer)); }
void* Ptr(uint32_t Address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(Address)); }

uint32_t CurrentStackBase()
{
    uint32_t base;
    __asm__ volatile("movl %%fs:4, %0" : "=r"(base));
    return base;
}

bool ReadDword(uint32_t Address, uint32_t& Value) { return ReadMemorySafe(Address, &Value, 4); }

const TCppHooksDelegate* g_Delegate = nullptr;

// ---------------------------------------------------------------------------
// Throw records of this module's runtime. The throw path allocates only
// from the process heap (an allocation that fails leaves the throw
// unrecorded) and takes no lock.

constexpr int kKeptThrows = 4;
// The stack copied at a throw: at most this much from the throw on (a copy
// costs about as much as the throw itself at 20 KB).
constexpr uint32_t kMaxStackCopy = 64 * 1024;

struct TThrowRecord {
    const void* Object;
    const std::type_info* Type;
    uint32_t Address;       // the throw call's return address
    uint32_t FramePointer;  // the throw routine's frame
    uint32_t StackLow;      // the copy: from the frame up to the stack's base
    uint32_t StackHigh;
    uint32_t* Words;
    uint32_t Capacity;  // bytes
    bool Reported;      // a hook reported it when it caught it
};

struct TThreadThrows {
    TThrowRecord Records[kKeptThrows];
    uint32_t Next;
    uint8_t* PreStack;  // the last ThrowPreStack's candidates (element 0 holds the count)
};

volatile LONG g_Recording = 0;
DWORD g_ThrowSlot = FLS_OUT_OF_INDEXES;

void WINAPI FreeThreadThrows(void* Data)
{
    auto* t = static_cast<TThreadThrows*>(Data);
    if (t == nullptr)
        return;
    const HANDLE heap = GetProcessHeap();
    for (TThrowRecord& r : t->Records)
        if (r.Words != nullptr)
            HeapFree(heap, 0, r.Words);
    if (t->PreStack != nullptr)
        HeapFree(heap, 0, t->PreStack);
    HeapFree(heap, 0, t);
}

TThreadThrows* ThreadThrows(bool Create)
{
    const DWORD slot = g_ThrowSlot;
    if (slot == FLS_OUT_OF_INDEXES)
        return nullptr;
    auto* t = static_cast<TThreadThrows*>(FlsGetValue(slot));
    if (t == nullptr && Create) {
        t = static_cast<TThreadThrows*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(TThreadThrows)));
        if (t != nullptr && !FlsSetValue(slot, t)) {
            HeapFree(GetProcessHeap(), 0, t);
            t = nullptr;
        }
    }
    return t;
}

__attribute__((noinline)) void RecordThrow(void* Object, std::type_info* Type, uint32_t Frame, uint32_t Address)
{
    TThreadThrows* t = ThreadThrows(true);
    if (t == nullptr)
        return;
    TThrowRecord& r = t->Records[t->Next++ % kKeptThrows];
    const uint32_t low = Frame & ~3u;
    const uint32_t high = CurrentStackBase() & ~3u;
    uint32_t size = high > low ? std::min(high - low, kMaxStackCopy) : 0;
    if (size > r.Capacity) {
        void* words =
            r.Words == nullptr ? HeapAlloc(GetProcessHeap(), 0, size) : HeapReAlloc(GetProcessHeap(), 0, r.Words, size);
        if (words != nullptr) {
            r.Words = static_cast<uint32_t*>(words);
            r.Capacity = size;
        } else {
            size = 0;
        }
    }
    // The stack from the throw routine's frame up to the base is the own
    // thread's committed stack.
    if (size != 0)
        std::memcpy(r.Words, Ptr(low), size);
    r.Object = Object;
    r.Type = Type;
    r.Address = Address;
    r.FramePointer = Frame;
    r.StackLow = low;
    r.StackHigh = low + size;
    r.Reported = false;
}

TThrowRecord* FindRecord(TThreadThrows* Throws, const void* Object)
{
    if (Throws == nullptr || Object == nullptr)
        return nullptr;
    for (uint32_t n = 1; n <= kKeptThrows; ++n) {
        TThrowRecord& r = Throws->Records[(Throws->Next - n) % kKeptThrows];
        if (r.Object == Object)
            return &r;
    }
    return nullptr;
}

}  // namespace

}  // namespace crashreport

extern "C" {
// The runtime's throw routine and its stand-in, which every throw of this
// module calls (the link renames the calls).
[[noreturn]] void __real___cxa_throw(void* Object, std::type_info* Type, void (*Destructor)(void*));

__attribute__((noinline, noreturn)) void __wrap___cxa_throw(void* Object, std::type_info* Type,
                                                            void (*Destructor)(void*))
{
    if (crashreport::g_Recording != 0)
        crashreport::RecordThrow(Object, Type, crashreport::U32(__builtin_frame_address(0)),
                                 crashreport::U32(__builtin_return_address(0)));
    __real___cxa_throw(Object, Type, Destructor);
}
}

namespace crashreport {

void SetCppHooksDelegate(const TCppHooksDelegate* Delegate) { g_Delegate = Delegate; }

void SetThrowRecording(bool On)
{
    if (On) {
        if (g_ThrowSlot == FLS_OUT_OF_INDEXES)
            g_ThrowSlot = FlsAlloc(&FreeThreadThrows);
        InterlockedExchange(&g_Recording, g_ThrowSlot != FLS_OUT_OF_INDEXES ? 1 : 0);
        return;
    }
    InterlockedExchange(&g_Recording, 0);
    if (g_ThrowSlot != FLS_OUT_OF_INDEXES) {
        // Frees the records of every thread.
        FlsFree(g_ThrowSlot);
        g_ThrowSlot = FLS_OUT_OF_INDEXES;
    }
}

bool ThrowRecording() { return g_Recording != 0; }

bool CurrentCppException(const void*& Object, const std::type_info*& Type)
{
    Object = nullptr;
    Type = abi::__cxa_current_exception_type();
    if (Type == nullptr)
        return false;
    // The runtime's exception pointer holds the thrown object's address.
    const std::exception_ptr current = std::current_exception();
    static_assert(sizeof current == sizeof(void*));
    std::memcpy(&Object, &current, sizeof Object);
    return Object != nullptr;
}

bool FindThrowAddress(const void* Object, void*& Address)
{
    const TThrowRecord* r = FindRecord(ThreadThrows(false), Object);
    if (r == nullptr)
        return false;
    Address = Ptr(r->Address);
    return true;
}

void MarkThrowReported(const void* Object)
{
    if (TThrowRecord* r = FindRecord(ThreadThrows(false), Object))
        r->Reported = true;
}

bool ThrowReported(const void* Object)
{
    const TThrowRecord* r = FindRecord(ThreadThrows(false), Object);
    return r != nullptr && r->Reported;
}

const void* ThrowPreStack(const void* Object)
{
    TThreadThrows* t = ThreadThrows(false);
    const TThrowRecord* r = FindRecord(t, Object);
    if (r == nullptr || r->StackHigh <= r->StackLow)
        return nullptr;
    try {
        TDAPreStackItem items;
        {
            TTraceLock lock;
            TraceStackFastCopy(r->Words, r->StackLow, r->StackHigh, r->FramePointer, items);
        }
        if (items.size() < 2)
            return nullptr;
        items[0].Address = static_cast<uint32_t>(items.size() - 1);
        const size_t bytes = items.size() * sizeof(TPreStackItem);
        void* copy = t->PreStack == nullptr ? HeapAlloc(GetProcessHeap(), 0, bytes)
                                            : HeapReAlloc(GetProcessHeap(), 0, t->PreStack, bytes);
        if (copy == nullptr)
            return nullptr;
        t->PreStack = static_cast<uint8_t*>(copy);
        std::memcpy(t->PreStack, items.data(), bytes);
        return t->PreStack + offsetof(TPreStackItem, Address);
    } catch (...) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// The foreign runtime DLL

namespace {

using TMalloc = void*(__cdecl*)(uint32_t Size);
using TRaise = void(WINAPI*)(DWORD Code, DWORD Flags, DWORD Count, const ULONG_PTR* Arguments);
using TCopy = void*(__cdecl*)(void*, void*, void*, void*);
using THandler = uint32_t(__cdecl*)(void*, void*, void*, void*, void*, void*);
using TThreadData = uint8_t*(__cdecl*)();
using TTerminate = void(__cdecl*)();

struct TCppRuntime {
    uint32_t ExceptionHandler = 0;
    uint32_t ThrowRoutine = 0;
    uint32_t Malloc = 0;
    uint32_t Memcpy = 0;
    uint32_t TerminatePtr = 0;  // the terminate-handler variable
    TThreadData ThreadData = nullptr;
    uint32_t CurrentOffset = 0;  // of the current block's pointer in the thread data
    uint32_t AllocationRoutine = 0;
    TMalloc PreviousMalloc = nullptr;
    TRaise PreviousRaise = nullptr;
    TCopy PreviousCopy = nullptr;
    THandler PreviousHandler = nullptr;
    TTerminate PreviousTerminate = nullptr;
    bool Terminate = false;
};
TCppRuntime g_Cpp;

// The trailer of a block: where it lies, and whether it is valid.
bool ReadTrailer(const void* Block, uint32_t& At, TStackTrailer& Trailer)
{
    uint32_t size = 0;
    if (Block == nullptr || !ReadDword(U32(Block) + kBlockValueSize, size) || size > 0x10000000)
        return false;
    At = U32(Block) + kBlockValue + size;
    return ReadMemorySafe(At, &Trailer, sizeof Trailer) && Trailer.Address == (Trailer.Check ^ kStackTrailerKey);
}

// Puts the throw address into a valid trailer; any other block is left alone.
void SetTrailerAddress(const void* Block, uint32_t Address)
{
    uint32_t at = 0;
    TStackTrailer trailer{};
    if (!ReadTrailer(Block, at, trailer))
        return;
    auto* t = static_cast<TStackTrailer*>(Ptr(at));
    t->Address = Address;
    t->Check = Address ^ kStackTrailerKey;
}

// The calling thread's current exception block of the runtime; nil without.
void* CurrentBlock()
{
    if (g_Cpp.ThreadData == nullptr)
        return nullptr;
    uint8_t* data = g_Cpp.ThreadData();
    uint32_t block = 0;
    return data != nullptr && ReadDword(U32(data) + g_Cpp.CurrentOffset, block) ? Ptr(block) : nullptr;
}

// The runtime's allocation of thrown blocks, redirected here: each block
// gets the trailer with the allocating thread's fast trace.
void* __cdecl AllocationReplacement(uint32_t Size)
{
    const TMalloc previous = g_Cpp.PreviousMalloc;
    try {
        TDAPreStackItem items;
        int count = 0;
        {
            TTraceLock lock;
            count = TraceStackFast(U32(__builtin_frame_address(0)), 0, 0, items, true, 0);
        }
        if (count < 0 || static_cast<size_t>(count) + 1 > items.size())
            count = 0;
        const uint32_t candidates = static_cast<uint32_t>(count) * sizeof(TPreStackItem);
        auto* block = static_cast<uint8_t*>(previous(Size + sizeof(TStackTrailer) + candidates));
        if (block == nullptr)
            return nullptr;
        std::memset(block, 0, Size);
        const TStackTrailer trailer{0, 0 ^ kStackTrailerKey, static_cast<uint32_t>(count)};
        std::memcpy(block + Size, &trailer, sizeof trailer);
        if (count > 0)
            std::memcpy(block + Size + sizeof trailer, &items[1], candidates);
        return block;
    } catch (...) {
        return previous(Size);
    }
}

// The raise of a thrown block: its trailer learns the throw address.
void WINAPI RaiseReplacement(DWORD Code, DWORD Flags, DWORD Count, const ULONG_PTR* Arguments)
{
    if (Code == kForeignCppExceptionCode && Count == 3 && Arguments != nullptr) {
        uint32_t args[3];
        if (ReadMemorySafe(U32(Arguments), args, sizeof args))
            SetTrailerAddress(Ptr(args[2]), args[1]);
    }
    g_Cpp.PreviousRaise(Code, Flags, Count, Arguments);
}

// The handler's copy of a thrown block: the copy's trailer takes the address
// of the exception record the first argument points to.
void* __cdecl CopyReplacement(void* A1, void* A2, void* A3, void* A4)
{
    void* block = g_Cpp.PreviousCopy(A1, A2, A3, A4);
    uint32_t address = 0;
    if (ReadDword(U32(A1) + 12, address))
        SetTrailerAddress(block, address);
    return block;
}

// The handler's routine: afterwards the thread's current block takes the
// address its third argument's record names (4 further when that record
// says 8).
uint32_t __cdecl HandlerReplacement(void* A1, void* A2, void* A3, void* A4, void* A5, void* A6)
{
    const uint32_t result = g_Cpp.PreviousHandler(A1, A2, A3, A4, A5, A6);
    uint32_t kind = 0, address = 0;
    if (ReadDword(U32(A3) + 16, kind) && ReadDword(U32(A3) + 20, address))
        SetTrailerAddress(CurrentBlock(), kind == 8 ? address + 4 : address);
    return result;
}

// The runtime's terminate handler: an abnormal termination is reported, then
// the handler that was in place ends the process.
void __cdecl TerminationReplacement()
{
    if (const TCppHooksDelegate* delegate = g_Delegate; delegate != nullptr && delegate->Report != nullptr) {
        BcbTermination termination("Abnormal program termination");
        delegate->Report(kKindUnhandled, &termination, nullptr, false, 0, 0, nullptr, kSourceCppTermination);
    }
    if (g_Cpp.PreviousTerminate != nullptr)
        g_Cpp.PreviousTerminate();
    ExitProcess(3);
}

uint32_t Proc(HMODULE Module, const char* Name) { return U32(GetImageProcAddress(Module, Name)); }

// The routine an import stub (FF 25) jumps to; 0 for anything else.
uint32_t StubTarget(uint32_t Stub)
{
    uint8_t code[6];
    uint32_t cell = 0, target = 0;
    if (!ReadMemorySafe(Stub, code, sizeof code) || code[0] != 0xFF || code[1] != 0x25)
        return 0;
    std::memcpy(&cell, code + 2, 4);
    return ReadDword(cell, target) ? target : 0;
}

// A relative call or jump with a 4-byte displacement.
bool IsRelative32(uint32_t Instruction, uint32_t Operand)
{
    uint8_t opcode = 0;
    return Operand == Instruction + 1 && ReadMemorySafe(Instruction, &opcode, 1) && (opcode == 0xE8 || opcode == 0xE9);
}

// Rewrites a relative call's displacement to lead to Target; the routine it
// led to before (0 when nothing was rewritten).
template <typename TRoutine>
uint32_t Redirect(uint32_t Instruction, uint32_t Operand, uint32_t Next, TRoutine Target)
{
    uint32_t displacement = 0;
    if (!IsRelative32(Instruction, Operand) || !ReadDword(Operand, displacement) ||
        !PatchDword(Ptr(Operand), U32(reinterpret_cast<const void*>(Target)) - Next))
        return 0;
    return Next + displacement;
}

template <typename T>
T Routine(uint32_t Address)
{
    return reinterpret_cast<T>(Ptr(Address));
}

// Decodes a routine instruction by instruction up to its first return,
// calling Visit(instruction) until it answers false.
template <typename TVisit>
void WalkToReturn(uint32_t Address, TVisit Visit)
{
    for (int n = 0; n < 4096 && Address != 0; ++n) {
        TInstructionInfo info{};
        const uint32_t next = DecodeInstructionInfo(Address, info);
        if (!info.Valid || next <= Address || !Visit(info))
            return;
        if (info.Opcode == 0xC2 || info.Opcode == 0xC3)
            return;
        Address = next;
    }
}

// The per-thread access: the first "mov eax, [eax+disp32]" right after a call.
void FindThreadAccess()
{
    uint32_t callTarget = 0;
    WalkToReturn(g_Cpp.ExceptionHandler, [&](const TInstructionInfo& I) {
        if (callTarget != 0 && I.Opcode == 0x8B && I.ModRM == 0x80) {
            uint32_t offset = 0;
            if (ReadDword(I.Next - 4, offset)) {
                g_Cpp.ThreadData = reinterpret_cast<TThreadData>(Ptr(callTarget));
                g_Cpp.CurrentOffset = offset;
            }
            return false;
        }
        callTarget = I.IsCall ? I.Target : 0;
        return true;
    });
}

// The calls of the throw routine (of the one routine it calls, when it calls
// only one): the raise of the exception, and the routine that allocates
// thrown blocks through "_malloc".
void HookThrowRoutine()
{
    TFunctionInfo info;
    WalkFunctionSimple(g_Cpp.ThrowRoutine, info);
    int calls = 0;
    uint32_t only = 0;
    for (const TFarCall& c : info.FarCalls)
        if (c.IsCall) {
            ++calls;
            only = c.Target;
        }
    if (calls == 1 && only != 0) {
        info = TFunctionInfo();
        WalkFunctionSimple(only, info);
    }
    const uint32_t raise = Proc(GetModuleHandleA("kernel32.dll"), "RaiseException");
    for (const TFarCall& c : info.FarCalls) {
        if (!c.IsCall || c.Target == 0)
            continue;
        // The walker may have followed the import stub already.
        uint32_t pushed = 0;
        if (raise != 0 && (c.Target == raise || StubTarget(c.Target) == raise) && ReadDword(c.Address - 4, pushed) &&
            pushed == kForeignCppExceptionCode) {
            if (g_Cpp.PreviousRaise == nullptr)
                g_Cpp.PreviousRaise = Routine<TRaise>(Redirect(c.Address, c.PtrToOperand, c.Next, &RaiseReplacement));
            continue;
        }
        WalkToReturn(c.Target, [&](const TInstructionInfo& I) {
            if (!(I.IsCall || I.IsJump) || I.Target != g_Cpp.Malloc)
                return true;
            if (g_Cpp.AllocationRoutine == 0) {
                g_Cpp.AllocationRoutine = c.Target;
                g_Cpp.PreviousMalloc =
                    Routine<TMalloc>(Redirect(I.This, I.PtrToOperand, I.Next, &AllocationReplacement));
            }
            return false;
        });
    }
}

// The exception handler's calls of routines that allocate through the
// allocation routine: the one that also copies, and the other.
void HookHandlerCalls()
{
    TFunctionInfo handler;
    WalkFunctionSimple(g_Cpp.ExceptionHandler, handler);
    for (const TFarCall& c : handler.FarCalls) {
        if (!c.IsCall || c.Target == 0)
            continue;
        TFunctionInfo callee;
        WalkFunctionSimple(c.Target, callee);
        bool allocates = false, copies = false;
        for (const TFarCall& inner : callee.FarCalls) {
            allocates = allocates || inner.Target == g_Cpp.AllocationRoutine;
            copies = copies || inner.Target == g_Cpp.Memcpy;
        }
        if (!allocates)
            continue;
        // One routine of each kind; further calls of it are redirected too.
        if (copies) {
            if (g_Cpp.PreviousCopy == nullptr || U32(reinterpret_cast<void*>(g_Cpp.PreviousCopy)) == c.Target)
                if (const uint32_t previous = Redirect(c.Address, c.PtrToOperand, c.Next, &CopyReplacement))
                    g_Cpp.PreviousCopy = Routine<TCopy>(previous);
        } else if (g_Cpp.PreviousHandler == nullptr ||
                   U32(reinterpret_cast<void*>(g_Cpp.PreviousHandler)) == c.Target) {
            if (const uint32_t previous = Redirect(c.Address, c.PtrToOperand, c.Next, &HandlerReplacement))
                g_Cpp.PreviousHandler = Routine<THandler>(previous);
        }
    }
}

}  // namespace

void InstallCppRuntimeHooks(bool)
{
    // This runtime offers no handler of its own to patch for the process's
    // runtime: throws of this module are recorded by the throw routine's
    // stand-in instead.
    try {
        RemoveCppRuntimeHooks();
        HMODULE module = GetModuleHandleA("cc3260mt.dll");
        if (module == nullptr)
            module = GetModuleHandleA("cc3260.dll");
        if (module == nullptr)
            return;
        TCppRuntime found;
        found.ExceptionHandler = Proc(module, "____ExceptionHandler");
        found.ThrowRoutine = Proc(module, "@_ThrowExceptionLDTC$qpvt1t1t1uiuiuipuct1");
        found.Malloc = Proc(module, "_malloc");
        found.Memcpy = Proc(module, "_memcpy");
        found.TerminatePtr = Proc(module, "___terminatePTR");
        if (found.ExceptionHandler == 0 || found.ThrowRoutine == 0 || found.Malloc == 0 || found.Memcpy == 0 ||
            found.TerminatePtr == 0)
            return;
        g_Cpp = found;
        FindThreadAccess();
        if (g_Cpp.ThreadData != nullptr) {
            HookThrowRoutine();
            if (g_Cpp.AllocationRoutine != 0)
                HookHandlerCalls();
        }
        uint32_t previous = 0;
        if (ReadDword(g_Cpp.TerminatePtr, previous) &&
            PatchDword(Ptr(g_Cpp.TerminatePtr), U32(reinterpret_cast<void*>(&TerminationReplacement)))) {
            g_Cpp.PreviousTerminate = reinterpret_cast<TTerminate>(Ptr(previous));
            g_Cpp.Terminate = true;
        }
    } catch (...) {
    }
}

void RemoveCppRuntimeHooks() { g_Cpp = TCppRuntime(); }

TCppRuntimeHookState CppRuntimeHookState()
{
    TCppRuntimeHookState state;
    state.ThreadAccess = g_Cpp.ThreadData != nullptr;
    state.Allocation = g_Cpp.PreviousMalloc != nullptr;
    state.Raise = g_Cpp.PreviousRaise != nullptr;
    state.Copy = g_Cpp.PreviousCopy != nullptr;
    state.Handler = g_Cpp.PreviousHandler != nullptr;
    state.Terminate = g_Cpp.Terminate;
    return state;
}

void GetCppExceptionStack(void*& Address, void*& Object, const void*& PreStack)
{
    void* block = CurrentBlock();
    if (block == nullptr)
        return;
    uint32_t size = 0, value = 0;
    uint8_t flag = 0;
    if (Object == nullptr && ReadDword(U32(block) + kBlockValueSize, size) && size == 4 &&
        ReadMemorySafe(U32(block) + kBlockObjectFlag, &flag, 1) && flag != 0 &&
        ReadDword(U32(block) + kBlockValue, value) && IsValidObject(Ptr(value)))
        Object = Ptr(value);
    uint32_t at = 0;
    TStackTrailer trailer{};
    if (Address == nullptr && ReadTrailer(block, at, trailer)) {
        Address = Ptr(trailer.Address);
        if (trailer.Count > 0)
            PreStack = Ptr(at + offsetof(TStackTrailer, Count));
    }
}

void CompleteExceptionInfo(void*& Object, void*& Address, CONTEXT*& Context, void*& PreStack)
{
    PreStack = nullptr;
    try {
        const void* current = nullptr;
        const std::type_info* type = nullptr;
        const void* preStack = nullptr;
        if (CurrentCppException(current, type)) {
            if (Object == nullptr)
                Object = const_cast<void*>(current);
            if (Address == nullptr && FindThrowAddress(current, Address))
                preStack = ThrowPreStack(current);
        }
        if (Object != nullptr && !IsValidObject(Object))
            Object = nullptr;
        if (Object == nullptr || Address == nullptr)
            GetCppExceptionStack(Address, Object, preStack);
        PreStack = const_cast<void*>(preStack);
        const TCppHooksDelegate* delegate = g_Delegate;
        if (Context == nullptr && Address != nullptr && delegate != nullptr && delegate->LastFaultContext != nullptr)
            Context = delegate->LastFaultContext(Address);
    } catch (...) {
    }
}

void AdjustExceptionAddress(const void* Object, void*& Address)
{
    if (Address == nullptr || InheritsFromName(Object, "EAbort"))
        return;
    try {
        std::string module, unit, name;
        int32_t line = 0;
        uint32_t start = 0;
        const uint32_t address = U32(Address);
        if (!GetMapFileInfos(Address, module, unit, line, start, name) || start == 0 || start > address)
            return;
        TFunctionInfo info;
        {
            TTraceLock lock;
            WalkFunctionSimple(start, info);
        }
        if (info.Valid && !IsInstructionBoundary(info, address) && IsInstructionBoundary(info, address + 4))
            Address = Ptr(address + 4);
    } catch (...) {
    }
}

bool IsInstructionBoundary(const TFunctionInfo& Info, uint32_t Address)
{
    for (const TFarCall& c : Info.FarCalls)
        if (c.Next == Address)
            return true;
    for (const TPendingTarget& p : Info.PendingTargets)
        if (p.Next == Address)
            return true;
    for (const TCodeArea& area : Info.CodeAreas) {
        if (Address < area.Start || Address > area.End + 1)
            continue;
        uint32_t at = area.Start;
        while (at < Address) {
            TInstructionInfo info{};
            const uint32_t next = DecodeInstructionInfo(at, info);
            if (!info.Valid || next <= at)
                break;
            at = next;
        }
        if (at == Address)
            return true;
    }
    return false;
}

}  // namespace crashreport
