// The objects the engine shares by name between the modules of the process
// that carry it (the settings block, the thread-name block, the restart
// hand-over, their mutexes): their security, the engine's named mutex, and
// the checks made before an object found under the engine's names is used.
// Such an object may have been made by anyone who could guess the name, so
// nothing in it is trusted before it has been checked; an unusable one is
// reported on the debugger output and the engine does without it.
#pragma once

#include <windows.h>

#include <string>

#include "crashreport/support/voskTools.h"
#include "rtl/Handles.h"

namespace crashreport {

// Security attributes for every named mutex and mapping of the engine: the
// process's own account alone (TOwnAccountAttributes), never a null DACL.
using TEngineSecurity = TOwnAccountAttributes;

// How long an engine mutex, or the mutex of a shared list, is waited for:
// one that another party keeps longer is taken as unusable.
constexpr DWORD kEngineMutexWaitMs = 10000;

// A named mutex of the engine (the name, "$" and the process id), created
// or opened and held for the guard's lifetime when it could be taken within
// kEngineMutexWaitMs (Owned).
class TEngineMutex {
public:
    explicit TEngineMutex(const char* Name);
    ~TEngineMutex();
    TEngineMutex(const TEngineMutex&) = delete;
    TEngineMutex& operator=(const TEngineMutex&) = delete;
    bool Owned() const { return owned_; }

private:
    rtl::KernelHandle mutex_;
    bool owned_ = false;
};

// Whether Handle is an open handle of this process to a kernel object of the
// type named TypeName ("Mutant" for a mutex, "Section" for a file mapping,
// "Process", "Event").
bool IsHandleOfType(HANDLE Handle, const wchar_t* TypeName);
// The full name of the object Handle refers to ("\...\voskExceptRestart$1a2c");
// empty for an unnamed object or a handle that is none of this process.
std::wstring HandleObjectName(HANDLE Handle);
// Whether a mapped view holds at least Size bytes from View on.
bool ViewHolds(const void* View, size_t Size);
// Whether Block is a block of the process heap (where the local heap's fixed
// blocks live) of at least Size bytes; never faults, also for an address
// that is no block.
bool IsHeapBlock(const void* Block, size_t Size);
// Whether a zero-terminated text can be read whole from Text on.
bool IsReadableText(const char* Text);

// Whether the access list of a kernel object lets in this process's account
// alone: a list (not a null one, which lets in everybody) whose entries
// that allow access all name this account. An object the engine found under
// its names and did not make is used only then: anyone else let in could
// change it under the engine.
bool LetsInThisAccountAlone(HANDLE Object);

// The debugger line for an object under the engine's names that can't be
// used: "voskExcept: <What>".
void ReportUnusableObject(const char* What);

}  // namespace crashreport
