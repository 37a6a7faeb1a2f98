#include "crashreport/engine/voskExceptAbort.h"

#include <algorithm>
#include <csignal>
#include <cstring>

#include "crashreport/engine/voskExceptModules.h"
#include "crashreport/support/voskDisAsm.h"
#include "crashreport/support/voskStackTrace.h"
#include "crashreport/support/voskTools.h"

namespace crashreport {

namespace {

uint32_t U32(const void* Pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Pointer)); }
void* Ptr(uint32_t Address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(Address)); }

bool ReadDword(uint32_t Address, uint32_t& Value) { return ReadMemorySafe(Address, &Value, 4); }

uint32_t CurrentStackBase()
{
    uint32_t base;
    __asm__ volatile("movl %%fs:4, %0" : "=r"(base));
    return base;
}

// ---------------------------------------------------------------------------
// A GCC runtime's thrown object: the header in front of it (the runtime's
// own layout, the same in every GCC runtime of this ABI) holds the thrown
// type, the count of handlers that took it, and the unwinding header with
// the runtime's exception class.

constexpr uint32_t kHeaderType = 80;                          // the thrown type, before the object
constexpr uint32_t kHeaderHandlerCount = 60;                  // handlers that took it (0: none)
constexpr uint32_t kUnwindHeader = 32;                        // the unwinding header, before the object
constexpr uint64_t kGccCppException = 0x474E5543432B2B00ull;  // "GNUCC++\0"

// A zero-terminated text of printable characters, at most Max of them;
// empty when it can't be read whole.
std::string ReadText(uint32_t Address, size_t Max)
{
    std::string text;
    char chunk[64];
    while (Address != 0 && text.size() < Max) {
        // Within one page at a time: the text may end just before an
        // unreadable one.
        const uint32_t count = std::min<uint32_t>(sizeof chunk, 0x1000 - (Address & 0xFFF));
        if (!ReadMemorySafe(Address, chunk, count))
            return {};
        for (uint32_t n = 0; n < count; ++n) {
            if (chunk[n] == '\0')
                return text;
            if (text.size() == Max)
                return text;
            text += chunk[n];
        }
        Address += count;
    }
    return text;
}

// The mangled name of a type's information; empty when it doesn't look like
// one (a name of printable characters without blanks).
std::string TypeName(uint32_t Type)
{
    uint32_t name = 0;
    if (Type == 0 || !ReadDword(Type + 4, name))
        return {};
    std::string text = ReadText(name, 512);
    if (!text.empty() && text[0] == '*')
        text.erase(0, 1);
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F)
            return {};
    return text;
}

// Which kind of type information Type is: the name of its own class, read
// from the type information of its virtual table.
std::string TypeInfoKind(uint32_t Type)
{
    uint32_t table = 0, own = 0;
    if (!ReadDword(Type, table) || table < 4 || !ReadDword(table - 4, own))
        return {};
    const std::string kind = TypeName(own);
    return kind.rfind("N10__cxxabiv1", 0) == 0 ? kind : std::string();
}

// The offset of the public, non-virtual base Target inside a class, through
// the class's type information; false when it has none.
bool BaseOffset(uint32_t Type, const std::string& Target, int32_t& Offset, int Depth = 0)
{
    if (Depth > 32)
        return false;
    if (TypeName(Type) == Target) {
        Offset = 0;
        return true;
    }
    const std::string kind = TypeInfoKind(Type);
    uint32_t base = 0, count = 0;
    if (kind == "N10__cxxabiv120__si_class_type_infoE")
        return ReadDword(Type + 8, base) && BaseOffset(base, Target, Offset, Depth + 1);
    if (kind != "N10__cxxabiv121__vmi_class_type_infoE" || !ReadDword(Type + 12, count) || count > 64)
        return false;
    for (uint32_t n = 0; n < count; ++n) {
        uint32_t flags = 0;
        int32_t inner = 0;
        if (!ReadDword(Type + 16 + 8 * n, base) || !ReadDword(Type + 20 + 8 * n, flags))
            return false;
        // Bit 0: virtual (its offset is the object's to know), bit 1: public.
        if ((flags & 1) != 0 || (flags & 2) == 0 || !BaseOffset(base, Target, inner, Depth + 1))
            continue;
        Offset = (static_cast<int32_t>(flags) >> 8) + inner;
        return true;
    }
    return false;
}

bool IsExecutable(uint32_t Address)
{
    MEMORY_BASIC_INFORMATION mbi;
    return VirtualQuery(Ptr(Address), &mbi, sizeof mbi) == sizeof mbi && mbi.State == MEM_COMMIT &&
           (mbi.Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

struct TWhatCall {
    uint32_t Routine;
    uint32_t Object;
    uint32_t Result;
};

void CallWhat(void* Data)
{
    using TWhat = const char*(__attribute__((thiscall))*)(const void*);
    auto& call = *static_cast<TWhatCall*>(Data);
    call.Result = U32(reinterpret_cast<TWhat>(Ptr(call.Routine))(Ptr(call.Object)));
}

// The message of an object of a class derived from the runtime's exception:
// a runtime_error's or logic_error's is its text (the first member, a
// pointer to the characters); any other's is what its what() gives.
std::string ExceptionMessage(uint32_t Object, uint32_t Type)
{
    int32_t offset = 0;
    uint32_t text = 0;
    for (const char* holder : {"St13runtime_error", "St11logic_error"})
        if (BaseOffset(Type, holder, offset))
            return ReadDword(Object + static_cast<uint32_t>(offset) + 4, text) ? ReadText(text, 1024) : std::string();
    uint32_t table = 0;
    TWhatCall call{0, Object, 0};
    if (!BaseOffset(Type, "St9exception", offset))
        return {};
    call.Object = Object + static_cast<uint32_t>(offset);
    // what() is the third entry of the exception's virtual table.
    if (!ReadDword(call.Object, table) || !ReadDword(table + 8, call.Routine) || !IsExecutable(call.Routine))
        return {};
    uint32_t fault = 0;
    return CallGuarded(&CallWhat, &call, fault) ? ReadText(call.Result, 1024) : std::string();
}

// The start of the call instruction that ends at Return (a direct call, or
// one through a register or memory cell); Return itself when none does.
uint32_t CallBefore(uint32_t Return)
{
    for (uint32_t length : {5u, 6u, 2u, 3u, 4u, 7u}) {
        TInstructionInfo info{};
        if (Return > length && DecodeInstructionInfo(Return - length, info) == Return && info.Valid && info.IsCall)
            return Return - length;
    }
    return Return;
}

// The frame of the routine that made the call whose return address lies in
// Slot: the first frame above the slot, on the frame chain from Frame when
// that gets there, else the first slot above that looks like a frame (a
// saved frame pointer higher up, then a return address).
uint32_t CallersFrame(uint32_t Frame, uint32_t Slot, uint32_t High)
{
    auto plausible = [High](uint32_t F) {
        uint32_t saved = 0, ret = 0;
        return ReadDword(F, saved) && ReadDword(F + 4, ret) && saved > F && saved < High &&
               IsCallBeforeReturnAddress(ret);
    };
    for (uint32_t f = Frame, n = 0; n < 256; ++n) {
        uint32_t saved = 0;
        if (!ReadDword(f, saved) || saved <= f || saved >= High)
            break;
        f = saved;
        if (f > Slot) {
            if (plausible(f))
                return f;
            break;
        }
    }
    for (uint32_t at = Slot + 4; at + 8 <= High && at - Slot < 0x10000; at += 4)
        if (plausible(at))
            return at;
    return 0;
}

// ---------------------------------------------------------------------------
// The hooks

struct TAbortHooks {
    HMODULE Own = nullptr;
    TAbortReporter Reporter = nullptr;
    void(__cdecl* RealAbort)() = nullptr;
    int Entries = 0;
    __p_sig_fn_t PreviousSignal = nullptr;
    bool Signal = false;
};
TAbortHooks g_Abort;

// What the stack shows above Frame, the frame of the hook that abort (or
// the handler of SIGABRT) reached; Caller: its return address.
// ProgramHandler: the program's own SIGABRT handler runs after the report.
void ReportAbort(uint32_t Frame, uint32_t Caller, bool ProgramHandler)
{
    const TAbortReporter reporter = g_Abort.Reporter;
    if (reporter == nullptr)
        return;
    TAbortReport report;
    const uint32_t high = CurrentStackBase();
    FindExceptionInFlight(Frame, high, report);
    report.ProgramHandlerFollows = ProgramHandler;
    if (report.Address == nullptr) {
        // The call itself, as for a throw: its return address may be the
        // next line's code, or the next routine's after a call that ends
        // its routine (abort() does not return).
        uint32_t callersFrame = 0;
        ReadDword(Frame, callersFrame);
        report.Address = Ptr(CallBefore(Caller));
        report.StackPointer = Frame + 4;
        report.FramePointer = callersFrame;
    } else {
        report.FramePointer = CallersFrame(Frame, report.StackPointer, high);
    }
    reporter(report);
}

// Whether a routine lies in a module that is still loaded.
bool InLoadedModule(const void* Routine)
{
    HMODULE module = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCSTR>(Routine), &module) != 0;
}

void __cdecl SignalHook(int Signal);

// A handler of SIGABRT that is the program's own: a routine of a loaded
// module (not the default, "ignore" or ours).
bool IsProgramHandler(__p_sig_fn_t Handler)
{
    return Handler != SIG_DFL && Handler != SIG_IGN && Handler != SIG_ERR && Handler != nullptr &&
           Handler != &SignalHook && InLoadedModule(reinterpret_cast<const void*>(Handler));
}

// Whether the abort that reached AbortHook will reach a SIGABRT handler of
// the program: the one ours passes on to, or one that the program put in
// place of ours since. (The C runtime reads its handler only by setting
// one: ours goes in and the program's goes back at once.)
bool ProgramHandlerAfterAbort()
{
    if (!g_Abort.Signal)
        return false;
    const __p_sig_fn_t current = signal(SIGABRT, &SignalHook);
    if (current == &SignalHook)
        return IsProgramHandler(g_Abort.PreviousSignal);
    if (current != SIG_ERR)
        signal(SIGABRT, current);
    return IsProgramHandler(current);
}

__attribute__((noinline)) void __cdecl AbortHook()
{
    ReportAbort(U32(__builtin_frame_address(0)), U32(__builtin_return_address(0)), ProgramHandlerAfterAbort());
    if (g_Abort.RealAbort != nullptr)
        g_Abort.RealAbort();
    ExitProcess(3);
}

// After the report the program's own handler, when there was one before
// ours, runs and ends the process as it chooses.
__attribute__((noinline)) void __cdecl SignalHook(int Signal)
{
    const __p_sig_fn_t previous = g_Abort.PreviousSignal;
    const bool program = IsProgramHandler(previous);
    ReportAbort(U32(__builtin_frame_address(0)), U32(__builtin_return_address(0)), program);
    if (program)
        previous(Signal);
}

}  // namespace

bool ReadThrownException(uint32_t Object, uint32_t Type, TAbortReport& Report)
{
    uint32_t type = 0, handlers = 0;
    uint64_t exceptionClass = 0;
    if (Object <= kHeaderType || !ReadDword(Object - kHeaderType, type) || (Type != 0 && type != Type) ||
        !ReadDword(Object - kHeaderHandlerCount, handlers) || handlers == 0 ||
        !ReadMemorySafe(Object - kUnwindHeader, &exceptionClass, sizeof exceptionClass) ||
        exceptionClass != kGccCppException)
        return false;
    const std::string name = TypeName(type);
    if (name.empty() || TypeInfoKind(type).empty())
        return false;
    Report.Exception = true;
    Report.TypeName = name;
    Report.Message = ExceptionMessage(Object, type);
    return true;
}

bool FindExceptionInFlight(uint32_t Low, uint32_t High, TAbortReport& Report)
{
    Low &= ~3u;
    if (High > Low + 0x10000)
        High = Low + 0x10000;
    // The throw call: its return address, then the object and the type it
    // was given. The report starts at the call itself (its return address
    // may be the next line's code), with the thrower's stack above it.
    TAbortReport found;
    for (uint32_t slot = Low; slot + 12 <= High; slot += 4) {
        uint32_t args[3];
        if (ReadMemorySafe(slot, args, sizeof args) && args[1] > kHeaderType && IsCallBeforeReturnAddress(args[0]) &&
            ReadThrownException(args[1], args[2], found)) {
            found.Address = Ptr(CallBefore(args[0]));
            found.StackPointer = slot + 4;
            Report = found;
            return true;
        }
    }
    // A rethrow, or an exception ended where it may not leave: a pointer to
    // the object or to its unwinding header.
    for (uint32_t slot = Low; slot + 4 <= High; slot += 4) {
        uint32_t value = 0;
        if (ReadDword(slot, value) && value > kHeaderType &&
            (ReadThrownException(value, 0, found) || ReadThrownException(value + kUnwindHeader, 0, found))) {
            Report = found;
            return true;
        }
    }
    return false;
}

void InstallAbortHooks(HMODULE OwnModule, TAbortReporter Reporter)
{
    RemoveAbortHooks();
    const HMODULE crt = GetModuleHandleA("msvcrt.dll");
    const auto real = reinterpret_cast<void(__cdecl*)()>(crt != nullptr ? GetProcAddress(crt, "abort") : nullptr);
    if (real == nullptr || Reporter == nullptr)
        return;
    g_Abort.Own = OwnModule;
    g_Abort.Reporter = Reporter;
    g_Abort.RealAbort = real;
    for (const TModuleEntry& m : EnumModules())
        if (m.Handle != OwnModule)
            g_Abort.Entries += PatchImportTable(m.Handle, reinterpret_cast<const void*>(real),
                                                reinterpret_cast<const void*>(&AbortHook));
    g_Abort.PreviousSignal = signal(SIGABRT, &SignalHook);
    g_Abort.Signal = g_Abort.PreviousSignal != SIG_ERR;
}

void RemoveAbortHooks()
{
    if (g_Abort.RealAbort == nullptr)
        return;
    if (g_Abort.Entries > 0)
        PatchImportTables(EnumModules(), reinterpret_cast<const void*>(&AbortHook),
                          reinterpret_cast<const void*>(g_Abort.RealAbort));
    if (g_Abort.Signal) {
        // msvcrt offers no compare-and-exchange: the previous handler goes
        // in, and the current one back when it was not ours.
        const __p_sig_fn_t current = signal(SIGABRT, g_Abort.PreviousSignal);
        if (current != &SignalHook && current != SIG_ERR)
            signal(SIGABRT, current);
    }
    g_Abort = TAbortHooks();
}

int AbortHookEntries() { return g_Abort.Entries; }

}  // namespace crashreport
