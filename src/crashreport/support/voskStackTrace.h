// The stack tracer: a thread's stack turned into the calls that led to where
// the thread stands, as the lines of a bug report.
//
// Two traces:
// - TraceStackFast reads a (suspended) thread's stack once and keeps every
//   dword that looks like a return address. It analyses no code, so it may
//   run while other threads are suspended; its candidates are kept for later.
// - TraceStackFull checks candidates (its own scan of the stack, or those of
//   an earlier fast trace) against the code around them, links each return
//   address to the routine that made the call, removes recursion, picks the
//   most plausible chain between frame-pointer frames and writes the trace
//   text with module, unit, line and routine per call (a recursion keeps one
//   pass, and a line ">> recursion: N calls folded (...)" above it says how
//   many calls it stands for). A value is shown as a
//   frame only when it lies in a frame-pointer frame or the call before it
//   reaches the routine of the frame above it (a call through a register or
//   memory cell may reach any); outward of the outermost frame-pointer frame
//   only calls of known target count. Values between two frame-pointer
//   frames are not even looked at when the outer one's call calls the inner
//   one's routine directly, and a value met before is taken or left as it
//   was then: a recursion thousands of calls deep costs little more than
//   one call.
// Both read stack and code only through ReadMemorySafe, so an unreadable or
// damaged stack gives a short or empty trace, never a fault.
//
// Lifecycle: the unit keeps a table of the modules it met and a cache of the
// routines it analysed, both filled on demand by the traces and kept for
// later traces (a module's debug information is held by the table for as long
// as the table lives, even when the debug-information store replaces it).
// FinalizevoskStackTrace frees both. Nothing is locked inside: only one trace
// (or AnalyseFunctionCached) may run at a time; the crash reporter traces on
// its handler thread or its background thread, and every user holds
// TTraceLock around each use of the tracer and the debug-information store.
//
// Names of this toolchain's runtime the tracer relies on: the C++ runtime's
// throw routines (__cxa_throw, __cxa_rethrow) and its exception-handling
// routines (_Unwind_Resume, __gxx_personality_v0, _Unwind_RaiseException),
// and the system's exception dispatcher (KiUserExceptionDispatcher,
// RtlRaiseException, RaiseException).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crashreport/support/voskDisAsm.h"
#include "crashreport/support/voskNVPrgrAlert.h"

namespace crashreport {

// One candidate of a fast trace (5 bytes, packed: the engine stores runs of
// them in memory blocks of its own).
#pragma pack(push, 1)
struct TPreStackItem {
    uint8_t FrameFlag;  // found in the slot above a saved frame pointer of the frame chain
    uint32_t Address;   // the candidate return address
};
#pragma pack(pop)
static_assert(sizeof(TPreStackItem) == 5);

// Element 0 is reserved: after a fast trace the caller may store the count
// of candidates in its Address, so that the bytes from there on are a count
// followed by the candidates, the form TraceStackFull takes (PreStackOf).
using TDAPreStackItem = std::vector<TPreStackItem>;
inline const void* PreStackOf(const TDAPreStackItem& Items)
{
    return reinterpret_cast<const uint8_t*>(Items.data()) + offsetof(TPreStackItem, Address);
}

// One line of a finished trace.
struct TStackItem {
    uint32_t Address = 0;
    uint32_t RelAddress = 0;  // Address - function start; 0 when the start is unknown or not below
    std::string ModuleName;
    std::string UnitName;
    int32_t AbsLine = 0;  // the line number when relative lines are shown, else 0
    int32_t Line = 0;     // the line number, or its distance from the routine's first line
    std::string FunctionName;
};
using TStackTrace = std::vector<TStackItem>;

// Scans the stack from StackHigh - 4 down to StackLow for return addresses,
// following the frame-pointer chain from FramePointer to mark the values that
// sit right above saved frame pointers. StackLow 0: the calling thread's
// stack pointer at the call (the tracer's own frames stay out); StackHigh 0:
// the calling thread's stack base. With
// ExceptThread the scan stops at the slot holding StopValue (when not 0).
// Items is cleared, gets the reserved element 0 and one element per
// candidate; the result is the number of candidates (0 when the range is not
// readable).
int TraceStackFast(uint32_t FramePointer, uint32_t StackHigh, uint32_t StackLow, TDAPreStackItem& Items,
                   bool ExceptThread, uint32_t StopValue);
// TraceStackFast over a copy of a stack taken earlier: Words holds the
// dwords from StackLow (4-aligned) up to StackHigh as they were, and
// FramePointer was the frame pointer then. Nothing of the stack as it is now
// is read; the code bytes before each candidate are (the modules must still
// be loaded).
int TraceStackFastCopy(const uint32_t* Words, uint32_t StackLow, uint32_t StackHigh, uint32_t FramePointer,
                       TDAPreStackItem& Items);

// What TraceStackFull is given.
struct TTraceStackParams {
    // Settings of the report: leave out items without a line number; show
    // each address's distance from its routine's start; show lines relative
    // to the routine's first line.
    bool HideUglyItems = false;
    bool ShowRelAddrs = false;
    bool ShowRelLines = false;
    // The thread has no exception of its own (a frozen or listed thread).
    bool NoExceptionInfo = false;
    // Once the byte is non-zero the trace stops at its next check and leaves
    // the text as it stands.
    const volatile uint8_t* Abort = nullptr;
    // Candidates of an earlier TraceStackFast: a 32-bit count followed by
    // that many 5-byte TPreStackItem records (PreStackOf). Null: the trace
    // scans the stack itself.
    const void* PreStack = nullptr;
    // The trace is of a C++ exception: frames of the runtime's throw
    // routines and everything inward of them are hidden.
    bool CppException = false;
    // Skips the choice of the most plausible chain between frame-pointer
    // frames (every checked candidate stays).
    bool SkipLinkChains = false;
    uint32_t FramePointer = 0;
    // Advanced from 0 to 1000 while the trace runs (optional).
    IProgressAlert* Progress = nullptr;
    // A value considered before the stack values (optional), tested like one.
    uint32_t FirstValue = 0;
    uint32_t StackHigh = 0;  // 0: the calling thread's stack base
    uint32_t StackLow = 0;   // 0: the calling thread's stack pointer at the call
    // The trace is of the thread that raised the exception at ExceptAddress:
    // a stack value equal to it ends the scan and is taken as the innermost
    // location as it is (not as a return address).
    bool ExceptThread = false;
    uint32_t ExceptAddress = 0;
};

// What TraceStackFull gives.
struct TTraceStackResult {
    // The trace text: one line per call, innermost first, CR LF between
    // lines, with a ">> recursion:" line above a folded recursion; or the
    // internal-error text of a failed phase.
    std::string Text;
    uint32_t FirstItemAddress = 0;  // the innermost written item's address
    // The first written item that has both a routine start and a line.
    uint32_t FunctionStart = 0;
    uint32_t FunctionAddress = 0;
    // Call-stack checksums: the innermost item's value, and the running CRC
    // over all written items; HasLines when any written item has a line.
    uint32_t FirstCrc = 0;
    uint32_t AllCrc = 0;
    bool HasLines = false;
    TStackTrace Items;  // one per written line
    // "<module file name>|<unit>" of every shown item, once each; for a
    // module whose debug information beside it was refused, the reason in
    // place of the unit.
    std::vector<std::string> Units;
};

void TraceStackFull(const TTraceStackParams& Params, TTraceStackResult& Result);

// The process-wide lock of the stack tracer and the debug-information store,
// held for the guard's lifetime.
class TTraceLock {
public:
    TTraceLock();
    ~TTraceLock();
    TTraceLock(const TTraceLock&) = delete;
    TTraceLock& operator=(const TTraceLock&) = delete;
};

class TMapFile;

// The routines of a module's runtime that the function walker treats as not
// returning, found by name in the module's debug information: the unwinder's
// resume routine (Halt), the throw routines and std::terminate.
TRuntimeHandlers RuntimeHandlersOf(const TMapFile& Map);

// Whether the bytes before Address end in a call instruction (E8 rel32, FF /2
// or /3 of 2 to 7 bytes, 9A far call).
bool IsCallBeforeReturnAddress(uint32_t Address);

// A call made by an analysed routine.
struct TTraceCallSite {
    uint32_t Site = 0;    // the call instruction
    uint32_t Return = 0;  // the address after it
    uint32_t Target = 0;  // the called routine; 0 when unknown
    uint8_t Flag = 0;     // 0: a direct call, 1: through a register or memory cell
};

// One routine of the analysis cache.
struct TCachedFunction {
    int Module = -1;  // index into the tracer's module table
    std::string Name;
    TFunctionInfo Info;                   // the walk; CodeSize 0 for a forced stand-in
    std::vector<TTraceCallSite> Calls;    // calls with a known target
    std::vector<TTraceCallSite> Special;  // calls whose target is unknown (Target: the return address)
    uint8_t Deep = 0;                     // analysed together with the routines it calls
    uint8_t Excluded = 0;                 // ruled out as the caller of any stack item
};

// The cache index of the routine that starts at Address, analysing it (and,
// the first time, the routines it calls directly) when it is not cached yet.
// Name: given name, else the routine's public symbol or nearest export.
// Module -1: found from the address. Force: a routine that cannot be walked
// is cached as a stand-in starting at Address. Deep: marks it, and the cached
// routines it calls, deep-analysed. -1 when it could not be analysed.
int AnalyseFunctionCached(uint32_t Address, const std::string& Name, int Module, bool Force, bool Deep);
// The cache entry of an index from AnalyseFunctionCached; valid until the
// next analysis or FinalizevoskStackTrace.
const TCachedFunction* GetCachedFunction(int Index);

// "XXXXXXXX [+rel] module unit [line] [+relline] routine" of one address; in
// a module without debug information "XXXXXXXX [+rel] module [export]", the
// distance from the exported routine whose code holds the address, else from
// the module's base; "XXXXXXXX [+0] ???" outside every module.
std::string FormatStackAddress(uint32_t Address, bool ShowRelAddr, bool ShowRelLine);

// The text that stands for a trace whose phase failed: the phase, the fault's
// address (when FaultAddress is not 0) and, for the exception's thread, the
// exception address.
std::string StackTraceErrorText(const std::string& Phase, uint32_t FaultAddress, bool ExceptThread,
                                uint32_t ExceptAddress, bool ShowRelAddrs, bool ShowRelLines);

// Frees the module table and the analysis cache.
void FinalizevoskStackTrace();

}  // namespace crashreport
