// What the crash reporter learns from C++ runtimes about a thrown exception:
// where it was thrown and the stack at that moment (the pre-stack of its
// report), so that a report made later, after the stack has unwound, still
// shows the throw; and the completion of what a hook did not know when it
// reported (HandleException's first step).
//
// Two runtimes are covered:
// - This module's own runtime. The link replaces every call of the throw
//   routine (__cxa_throw) by __wrap___cxa_throw, which, while recording is
//   on, keeps per thread the latest throws: the thrown object and its type,
//   the throw address (the return address of the throw call) and a copy of
//   the stack words from the throw up to the stack's base (at most 64 KB).
//   The fast trace (TraceStackFast) over the copy is made only when a report
//   asks for the throw's pre-stack: at each throw it would cost many times
//   the throw itself.
// - A foreign C++ runtime DLL a host may have loaded ("cc3260mt.dll", else
//   "cc3260.dll"): InstallCppRuntimeHooks redirects a few calls inside it,
//   so that every block it allocates for a thrown value carries a stack
//   trailer (the fast trace of the allocating thread, and the throw address
//   once known), and replaces its terminate handler by one that reports.
//
// What these need of the runtime hooks above them (voskExceptHooks), the
// reporting of an exception and the context of a thread's last fault, they
// are given as a TCppHooksDelegate when those are installed.
//
// Lifecycle: the engine turns recording on and installs the foreign hooks
// at start-up, and turns recording off and forgets the foreign hooks at
// unload (their code patches come off with UndoPatches before). Records of a
// thread are freed when the thread ends. No routine raises.
#pragma once

#include <windows.h>

#include <cstdint>
#include <typeinfo>

#include "crashreport/support/voskDisAsm.h"

namespace crashreport {

// What the C++ runtime hooks call in the hooks above them.
struct TCppHooksDelegate {
    // Reports an exception (the foreign runtime's termination).
    uint32_t (*Report)(uint8_t Kind, void* ExceptObject, void* ExceptAddress, bool CanContinue, uint32_t StackPointer,
                       uint32_t FramePointer, CONTEXT* Context, uint8_t Source) = nullptr;
    // The context saved for the calling thread's last fault when that was
    // at Address; nil otherwise.
    CONTEXT* (*LastFaultContext)(const void* Address) = nullptr;
};
// Nil: nothing is reported and no context is known.
void SetCppHooksDelegate(const TCppHooksDelegate* Delegate);

// ---------------------------------------------------------------------------
// Throws of this module's runtime

void SetThrowRecording(bool On);
bool ThrowRecording();

// The calling thread's current C++ exception (inside a catch block, or in
// the terminate handler of an uncaught exception): the thrown object (its
// complete object) and its type. False when there is none.
bool CurrentCppException(const void*& Object, const std::type_info*& Type);

// What the calling thread recorded of its throw of Object (one of its latest
// throws). False when nothing was recorded.
bool FindThrowAddress(const void* Object, void*& Address);
// Marks the calling thread's recorded throw of Object as reported (by a
// hook that caught it), and tells whether it is.
void MarkThrowReported(const void* Object);
bool ThrowReported(const void* Object);
// The pre-stack of that throw: a 32-bit count followed by the 5-byte
// candidates (TPreStackItem) of a fast trace of the stack as it was at the
// throw; nil when nothing was recorded or no candidate was found. Valid on
// the calling thread until its next call.
const void* ThrowPreStack(const void* Object);

// ---------------------------------------------------------------------------
// The foreign runtime DLL

// The exception code of its thrown C++ exceptions.
constexpr uint32_t kForeignCppExceptionCode = 0x0EEFFACE;
// Its thrown block: the size of the thrown value, the flag byte (not 0: the
// value is an object) and the value itself, at these offsets.
constexpr uint32_t kBlockValueSize = 16;
constexpr uint32_t kBlockObjectFlag = 68;
constexpr uint32_t kBlockValue = 82;
// The stack trailer written behind the requested size of every block its
// allocation gives: the throw address (0 until known), the address XOR
// kStackTrailerKey (valid when they agree), the number of candidates, and
// the candidates (TPreStackItem) behind it.
constexpr uint32_t kStackTrailerKey = 0x9BDF9BDF;
#pragma pack(push, 1)
struct TStackTrailer {
    uint32_t Address;
    uint32_t Check;
    uint32_t Count;
};
#pragma pack(pop)

// Redirects the calls inside the runtime DLL, when it is loaded and exports
// its exception handler, throw routine, allocation and copy routines and
// terminate-handler variable: its thrown blocks' allocation, the raise of
// its exception, the handler's copy and handler routines, and the
// terminate-handler variable (replaced, the previous handler chained). A
// call that is not a relative call with a 4-byte displacement is left alone.
// HookRuntime: the process's own runtime is hooked too (this module is the
// executable); nothing further is patched for it with this runtime.
void InstallCppRuntimeHooks(bool HookRuntime);
// Forgets what InstallCppRuntimeHooks found (after UndoPatches).
void RemoveCppRuntimeHooks();

// Which of the runtime DLL's hooks are in place.
struct TCppRuntimeHookState {
    bool ThreadAccess = false;  // the current-exception block of a thread can be read
    bool Allocation = false;
    bool Raise = false;
    bool Copy = false;
    bool Handler = false;
    bool Terminate = false;
};
TCppRuntimeHookState CppRuntimeHookState();

// From the runtime DLL's current exception block of the calling thread: an
// Object of 0 becomes its thrown value when that is a plausible object (4
// bytes, flagged as an object); an Address of 0 becomes its trailer's
// address, and PreStack the trailer's count and candidates. Nothing happens
// without a block; faults while reading are ignored.
void GetCppExceptionStack(void*& Address, void*& Object, const void*& PreStack);

// What a caller of HandleException did not know (its first step), from the
// calling thread's current C++ exception (this module's runtime, then the runtime DLL): a
// missing object, a missing address with the pre-stack of the throw; an
// object that is not plausible is dropped; and, without a context, the
// context that the vectored handler saved for a fault at that address.
void CompleteExceptionInfo(void*& Object, void*& Address, CONTEXT*& Context, void*& PreStack);

// An exception address 4 bytes short of an instruction boundary of the
// routine that holds it (known from the debug information) is moved to that
// boundary; never for an EAbort.
void AdjustExceptionAddress(const void* Object, void*& Address);
// Right after one of the routine's far branches or branches to an unknown
// target, or an instruction start of one of its code areas.
bool IsInstructionBoundary(const TFunctionInfo& Info, uint32_t Address);

}  // namespace crashreport
