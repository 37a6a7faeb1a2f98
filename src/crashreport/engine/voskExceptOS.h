// Operating-system services shared by the crash reporter's engine: the
// process's threads and modules, opening a thread by id, module and path
// names, registry string values, the system time in seconds, the reporter's
// temporary folder, import address table patching, plausibility tests for
// identifiers and objects, the process-wide table of thread names, and the
// loader-lock test made before anything that may load a library or show a
// dialog. No routine raises; failure is reported by the result.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crashreport/support/voskTools.h"

namespace crashreport {

// ---------------------------------------------------------------------------
// Threads and modules

// The ids of all threads of the current process: through the toolhelp
// snapshot when kernel32 offers it, else through the native system process
// list. False when neither way gives a list.
bool EnumProcessThreads(std::vector<DWORD>& ThreadIds);
// The native way on its own (the fallback of EnumProcessThreads).
bool EnumProcessThreadsNative(std::vector<DWORD>& ThreadIds);

struct TModuleEntry {
    HMODULE Handle;
    std::string Name;  // file name without folder
};
// The modules mapped into the process, in ascending address order, found by
// walking the address space.
std::vector<TModuleEntry> EnumModules();

// A handle of the thread with the given access, or 0. Uses "OpenThread" of
// kernel32 when it exists, else "NtOpenThread" of ntdll (both looked up once).
HANDLE OpenThreadById(DWORD ThreadId, DWORD Access);
// The ntdll way on its own.
HANDLE OpenThreadByIdNative(DWORD ThreadId, DWORD Access);

// Security attributes for every named mutex and mapping of the engine: a
// descriptor with a null DACL, not inherited (TNullDaclAttributes).
using TEngineSecurity = TNullDaclAttributes;

// A named mutex of the engine (the name, "$" and the process id), created
// or opened with a null DACL and held for the guard's lifetime.
class TEngineMutex {
public:
    explicit TEngineMutex(const char* Name);
    ~TEngineMutex();
    TEngineMutex(const TEngineMutex&) = delete;
    TEngineMutex& operator=(const TEngineMutex&) = delete;

private:
    HANDLE mutex_ = nullptr;
};

// ---------------------------------------------------------------------------
// Names

// (GetModuleFileName and GetComputerName are macros of the Windows headers.)
std::string GetModuleFileNameText(HMODULE Module);     // up to 260 characters
std::string ExtractName(const std::string& Path);      // after the last "\"
std::string ExtractFolder(const std::string& Path);    // up to and including the last "\"
std::string RemoveExtension(const std::string& Name);  // cut from the last "."
std::string GetComputerNameText();
// "C:\" for "C:\data\app.exe", "\\srv\share\" for "\\srv\share\dir\app.exe";
// any other path comes back unchanged.
std::string ExtractRoot(const std::string& Path);

// The full path of a file name as the reporter takes it: a name without a
// drive or a leading backslash (or of 2 characters or fewer) lies in the
// executable's folder, a name with one leading backslash on the root of the
// executable's path; "." folders go, and each folder with a ".." after it.
std::string ExpandFileName(const std::string& Name);

// Letters, "_" and digits, not starting with a digit, not empty.
bool IsIdentifier(const std::string& Text);

// ---------------------------------------------------------------------------
// Registry string values (every failure gives an empty text or false)

// A REG_SZ value gives its text up to the first zero byte; a value of any
// other type gives all the bytes the query returned, as they are.
std::string ReadRegString(HKEY Root, const std::string& Key, const std::string& Name);
// Creates or opens the key and stores the value as REG_SZ.
bool WriteRegString(HKEY Root, const std::string& Key, const std::string& Name, const std::string& Value);
bool DeleteRegValue(HKEY Root, const std::string& Key, const std::string& Name);

// ---------------------------------------------------------------------------
// Time and files

// The system time (UTC) in whole seconds since 1601-01-01.
int64_t GetUtcSeconds();
// "<system temp>\<exe name without extension>.voskExcept\", both folders
// created; false (and an empty folder) when the system gives no temp folder
// or the folder can't be created.
bool GetReporterTempFolder(std::string& Folder);
// Deletes every file in that folder and the send folders that report
// delivery leaves there ("send<process id>-<n>", see voskExceptSend) of
// processes that no longer run, and removes the folder when it is empty.
// This process's own send folders go only with IncludeOwnSends (at start-up:
// a send folder of this process id is an earlier process's).
void DeleteReporterTempFolder(bool IncludeOwnSends = false);
// Deletes the files of Folder (ending in "\") and removes it.
void DeleteFolderFiles(const std::string& Folder);

// ---------------------------------------------------------------------------
// Import address tables

// Replaces OldAddress by NewAddress in every import address table of one
// module. The number of entries replaced.
int PatchImportTable(HMODULE Module, const void* OldAddress, const void* NewAddress);
// PatchImportTable for every module of the list, in list order (on Windows
// 9x only below 0x80000000). The number of entries replaced.
int PatchImportTables(const std::vector<TModuleEntry>& Modules, const void* OldAddress, const void* NewAddress);

// ---------------------------------------------------------------------------
// Objects of the class library

// Whether Object is a plausible polymorphic C++ object of a loaded module:
// the memory is readable, its first field (the virtual table pointer) lies in
// a read-only initialised data section of a module, the table's first slot is
// code of a module, the table's type information lies in a read-only section
// of a module, and the type's name is a well-formed class name of
// identifiers. Reads never fault; any unreadable byte gives false.
bool IsValidObject(const void* Object);
// Splits a type's mangled name ("13VoskException", "N3rtl9ExceptionE",
// "St9exception") into its identifiers; false for any other form (templates,
// built-in types, damaged text).
bool ParseTypeName(const char* Mangled, std::vector<std::string>& Parts);

// The floating-point reset of the runtime; nothing until the engine's start
// routine has found it (SetFpuResetRoutine).
void ResetFpu();
void SetFpuResetRoutine(void (*Routine)());

// ---------------------------------------------------------------------------
// Thread names

// The process-wide block that holds the thread-name table. Every module of
// the process that carries the engine opens the same block (by the name
// "voskExceptThreadNameBuf$<pid>"): 20 bytes, the freeze watch's mutex, the
// list's mutex, the list head, the number of modules that attached it and
// the mapping's handle. Each module maps its own view and counts its own
// opens; the last module's last close frees the table and the handles.
// Created tells whether this call made the block (the engine then registers
// the process's main thread).
bool OpenThreadNameBlock(bool* Created = nullptr);
void CloseThreadNameBlock();
// The mutex that the freeze watch thread takes and keeps, so that one watch
// runs per process; nil while this module has no view of the block.
HANDLE ThreadNameFreezeMutex();

// Access a table record keeps to notice that its thread has ended.
constexpr DWORD kThreadRecordAccess = 0x100040;  // synchronize | query information

// The thread of the table's oldest record (the main thread, registered by
// the first module that opened the block); 0 when the table is empty or
// this module has no view of it.
DWORD OldestNamedThread();

// Records or replaces (or, with an empty name and no creator address,
// removes) the thread's record; see the implementation for the defaults.
void ThreadNameRegistry(DWORD ThreadId, HANDLE ThreadHandle, const std::string& Name, DWORD CreatorThreadId,
                        uint32_t CreatorAddress, const std::string& CreatorText);
void SetThreadName(DWORD ThreadId, const std::string& Name);
// "Worker ($1a2c)"; "thread $1a2c" (with " (<creator text>)" when known);
// empty for the engine's hidden threads unless ShowHidden.
std::string GetThreadDisplayName(DWORD ThreadId, bool ShowHidden, uint32_t& CreatorAddress, std::string& Name,
                                 DWORD& CreatorThreadId);
std::string GetThreadDisplayName(DWORD ThreadId, bool ShowHidden = false);
// What the table recorded of the thread's creation (by the thread hooks):
// the creating thread, the call's address and its call stack as text.
// False when nothing was recorded (or the table stayed locked for 50 ms).
bool GetThreadCreator(DWORD ThreadId, DWORD& CreatorThreadId, uint32_t& CreatorAddress, std::string& CreatorText);

// ---------------------------------------------------------------------------
// Threads of the engine

// The end of an engine thread, which a module's unload must be able to wait
// for. A thread's exit waits for the loader lock (for the other modules'
// thread-detach calls), which the unload holds while it waits; so the unload
// waits only until the thread has left this module's code for good: it has
// marked itself as leaving (Leaving) and runs inside the system's ExitThread,
// which returns nowhere. The thread then ends by itself once the unload is
// done, with the loader's own clean-up.
[[noreturn]] void ExitEngineThread(volatile LONG& Leaving, DWORD ExitCode);
// Waits up to TimeoutMs until Thread has ended or is past that point; false
// when it is still inside this module's code.
bool WaitForEngineThread(HANDLE Thread, volatile LONG& Leaving, DWORD TimeoutMs);

// A thread that may outlive the request that started it (an exception
// object's completion of its report, a send in the background): the program
// may go on meanwhile, end, or free the library. The thread holds a
// reference to this module, so a library freed meanwhile stays loaded until
// the thread is done, and its unload (the engine's stop) follows then; its
// last step, FreeLibraryAndExitThread, never returns into the module. At the
// process's end the system has ended the thread already. Runs
// Routine(Param), suspended at first when Suspended; its handle, nil when
// it could not be started.
HANDLE StartModuleThread(LPTHREAD_START_ROUTINE Routine, void* Param, bool Suspended, DWORD* ThreadId);

// ---------------------------------------------------------------------------
// Loader lock

// Whether the process loader lock or environment lock is held by any thread,
// waiting in steps of 10 ms up to MaxWaitMs for them to be released.
bool IsLoaderLockHeld(int MaxWaitMs);

}  // namespace crashreport
