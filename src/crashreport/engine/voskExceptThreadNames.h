// The process-wide table of thread names, which names threads in reports and
// hides the engine's own threads. No routine raises.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace crashreport {

// The process-wide block that holds the thread-name table. Every module of
// the process that carries the engine opens the same block (by the name
// "voskExceptThreadNameBuf$<pid>"): 20 bytes, the freeze watch's mutex, the
// list's mutex, the list head, the number of modules that attached it and
// the mapping's handle. Each module maps its own view and counts its own
// opens; the last module's last close frees the table and the handles.
// A block that already exists is attached only when it passes its checks
// (its size, its two mutexes, its mapping, its module count, a well-formed
// list); otherwise the open fails with a debugger line. Every wait for the
// list's mutex is bounded (kEngineMutexWaitMs); a change that can't get it
// is not made. Created tells whether this call made the block (the engine then registers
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

}  // namespace crashreport
