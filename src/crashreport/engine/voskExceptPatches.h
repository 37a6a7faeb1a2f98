// How the crash reporter redirects routines of the running process: code
// patches (a jump, a call or a 32-bit value written over code) and import
// hooks (entries of import address tables exchanged), and the process's
// unhandled-exception filter.
//
// Every code patch is compare-then-write: it is made only when the bytes in
// place differ from the new ones and the page can be made writable, and it is
// recorded with the bytes it replaced. UndoPatches puts the old bytes back,
// newest patch first, and only where the patch's own bytes are still in
// place: a routine that another component has overwritten since is left
// alone.
//
// Lifecycle: patches and hooks are made while the engine starts and undone
// while it stops, on the thread that loads and unloads the module; the undo
// list takes no lock.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace crashreport {

// Writes Count bytes at Address. False, nothing written or recorded, when the
// old bytes can't be read, equal the new ones, or the page's protection can't
// be changed.
bool PatchCode(void* Address, const void* NewBytes, size_t Count);
// A relative jump (E9) to Target. When Address is an import stub (FF 25, a
// jump through a 32-bit memory cell), the routine the stub leads to is
// patched instead of the stub.
bool PatchJump(void* Address, const void* Target);
// A relative call (E8) to Target at Address itself.
bool PatchCall(void* Address, const void* Target);
// A little-endian 32-bit value at Address.
bool PatchDword(void* Address, uint32_t Value);
// Puts back the old bytes of every recorded patch whose written bytes are
// still in place, newest first, and empties the list.
void UndoPatches();
// The number of recorded patches.
size_t PatchCount();

// Whether import hooks go into every module of the process (the executable
// is the module that carries the reporter, or that module is a runtime
// package of the application) rather than into that module alone.
bool HooksWholeProcess();

// Puts NewRoutine in place of RoutineName of the loaded module ModuleName:
// stores the routine's address in OldRoutine, replaces it in the import
// address tables (see HooksWholeProcess) and, when ImportStub (may be nil) is
// an import stub whose cell still holds what it held before the tables were
// patched, in the stub's cell. Answers whether the stub's cell was
// rewritten. Does nothing, false, when OldRoutine is already set (a hook is
// made once) or the routine is not found.
bool HookImport(const char* ModuleName, const char* RoutineName, void* ImportStub, void* NewRoutine, void*& OldRoutine);
// Puts OldRoutine back in place of NewRoutine in the same import address
// tables, and in the stub's cell when that still holds NewRoutine. Nothing
// when OldRoutine is nil.
void UnhookImport(void* ImportStub, void* OldRoutine, void* NewRoutine);

// Makes Filter the process's unhandled-exception filter and keeps the one it
// replaces (once: a second call while one is kept does nothing, false).
bool InstallExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER Filter);
// The filter that InstallExceptionFilter replaced (nil when there was none
// or none is kept).
LPTOP_LEVEL_EXCEPTION_FILTER PreviousExceptionFilter();
// Gives the process its previous filter back, only while the installed
// filter is still the process's filter (a filter installed later by someone
// else stays in place), and forgets the kept one in any case.
void RestoreExceptionFilter();

}  // namespace crashreport
