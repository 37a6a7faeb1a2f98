// Operating-system helpers of the crash reporter: the Windows version record
// of the bug report header, file versions, hidden per-thread message windows
// that several parts attach handlers to, method stubs usable as window
// procedures, PE header and export lookups (distrusting patched export
// tables), readable names of exported routines, resource data and tick
// arithmetic. Every routine reports failure by its result; none raises.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "crashreport/support/voskTypes.h"

namespace crashreport {

// The operating-system record shown in bug reports.
struct TOS {
    uint32_t MajorVersion = 0;
    uint32_t MinorVersion = 0;
    uint32_t Build = 0;           // on Windows 9x only the low 16 bits
    std::string ServicePackText;  // such as "Service Pack 2"; empty when none
    bool Is9x = false;
    uint8_t Kind9x = 0;  // the kind when Is9x, else 0
    bool IsNT = false;
    uint8_t KindNT = 0;  // the kind when IsNT, else 0
    uint8_t Kind = 0;    // index into OsKindName
    bool X64 = false;    // native processor architecture is AMD64
    uint32_t ServicePack = 0;
    std::string Description;  // "Windows XP Media Center Service Pack 2"
};

constexpr int kOsKindCount = 17;
// "None", "Windows 95", ... "Windows NT New"; empty for an index out of range.
const char* OsKindName(int Kind);

// Computed on the first call, then returned as a copy.
TOS OsDescription();
// Free system, GDI or user resources in percent: a Windows 9x facility, 0 on NT.
uint16_t GetFreeResources(uint16_t Kind);

// The fixed file version (dwFileVersionMS shl 32 + dwFileVersionLS); 0 when none.
uint64_t GetFileVersion(const std::string& FileName);
std::string FileVersionToStr(uint64_t Version);  // "a.b.c.d"

// 17 bytes of executable code that call Routine with Object as an extra first
// argument: a window procedure pointed at it calls
// LRESULT __stdcall Routine(void* Object, HWND, UINT, WPARAM, LPARAM).
// The caller owns the stub (VirtualFree with MEM_RELEASE); nil on failure.
void* MakeMethodThunk(void* Object, void* Routine);

// Message handlers of the hidden per-thread message windows. A handler is a
// plain routine or a method (code and object); it gets the window, the
// message, both parameters and the result so far, which it may change.
using TMsgHandlerProc = void (*)(HWND Wnd, UINT Msg, WPARAM wParam, LPARAM lParam, LRESULT& Result);
using TMsgHandlerMethodCode = void (*)(void* Object, HWND Wnd, UINT Msg, WPARAM wParam, LPARAM lParam, LRESULT& Result);
struct TMsgHandler {
    TMsgHandlerProc Proc = nullptr;
    TMsgHandlerMethodCode Code = nullptr;
    void* Object = nullptr;
};
inline TMsgHandler MsgHandler(TMsgHandlerProc Proc) { return {Proc, nullptr, nullptr}; }
inline TMsgHandler MsgHandler(TMsgHandlerMethodCode Code, void* Object) { return {nullptr, Code, Object}; }

// The thread's message window (ThreadId 0: the calling thread), created on
// first use only for the calling thread; 0 otherwise.
HWND GetMsgHandlerWnd(DWORD ThreadId = 0);
// Registers a handler; Msg 0 allocates the smallest unused number from 1024
// on. The message number, or 0 when the thread has no window or the same
// handler is already registered for the message.
UINT AddMsgHandler(const TMsgHandler& Handler, UINT Msg = 0, DWORD ThreadId = 0);
// Removes the handler (for every message when Msg is 0); a window left
// without handlers is destroyed.
void RemoveMsgHandler(const TMsgHandler& Handler, UINT Msg = 0, DWORD ThreadId = 0);
// Unit finalization: closes the mutex and empties the handler table.
void FinalizevoskTools();

// Whether the system gave the font the face asked for (a system without
// that font maps another face).
bool FontHasFace(HFONT Font, const char* Face);

// The module holding an address and its file name.
// Whether every page of the range is committed with a readable protection
// (not guarded); this toolchain's C++ cannot catch an access violation, so
// memory that may be invalid is checked first.
bool IsReadable(const void* Address, size_t Size);
// Runs Body(Arg) inside a structured-exception frame of its own on the
// thread's handler chain (FS:[0]): a hardware fault inside it (an access
// violation, an illegal instruction, a division by zero, ...) makes it answer
// false with the fault's address instead of ending the process. A C++
// exception out of Body answers false with FaultAddress 0 (such exceptions
// never pass through the frame). A fault leaves the frames it cuts short
// without running their destructors: what they own is lost.
bool CallGuarded(void (*Body)(void*), void* Arg, uint32_t& FaultAddress);
// What a guarded call's frame does with an exception that reaches it (one
// that no frame inside Body handled), asked on top of the faulting stack
// while the exception is dispatched: true leaves Body (the call answers
// false), false lets the exception go on to the frames outside.
using TGuardFilter = bool (*)(EXCEPTION_POINTERS* Pointers, void* Data);
// CallGuarded whose frame offers every exception that reaches it to Filter
// instead of taking the hardware faults.
bool CallGuardedFiltered(void (*Body)(void*), void* Arg, TGuardFilter Filter, void* FilterData, uint32_t& FaultAddress);
// CallGuarded for a callable (a lambda): false, with the fault's address (0
// for a C++ exception), when it failed.
template <typename F>
bool Guarded(F& Body, uint32_t& FaultAddress)
{
    FaultAddress = 0;
    return CallGuarded([](void* P) { (*static_cast<F*>(P))(); }, &Body, FaultAddress);
}
template <typename F>
bool Guarded(F& Body)
{
    uint32_t fault;
    return Guarded(Body, fault);
}

bool FindModuleOfAddress(const void* Address, HMODULE& Module, std::string& FileName);

// PE headers of a loaded module (or a mapped image file). Reads are checked
// against the memory's state first, so a handle that is no module gives nil.
PIMAGE_NT_HEADERS GetImageNtHeaders(const void* Module);
void* GetImageDataDirectory(const void* Module, int Index);  // nil when the directory is absent
uint32_t GetImageSizeOfImage(PIMAGE_NT_HEADERS NtHeaders);
uint32_t RvaToFileOffset(PIMAGE_NT_HEADERS NtHeaders, uint32_t Rva);
// The module's file mapped read-only; the caller unmaps the view.
void* MapModuleFile(HMODULE Module);

// Export lookups. A function address beyond the image (a patched export
// table), or any address with AlwaysCheck, is taken from the module's file
// when the file's export table is the same. Forwarders are followed.
void* GetImageProcAddress(HMODULE Module, const char* Name, bool AlwaysCheck = false);
void* GetImageProcAddressByOrdinal(HMODULE Module, uint32_t Ordinal);
// The exported name of an address; "#" and the ordinal for an export without
// a name; with WithUnit a mangled name is made readable, its unit in front.
std::string GetExportName(HMODULE Module, const void* Address, bool WithUnit);
// The export nearest below Address (forwarders aside): its name as
// GetExportName gives it, and its address in ExportAddress; empty when the
// module exports nothing at or below Address.
std::string GetNearestExportName(HMODULE Module, const void* Address, bool WithUnit, uint32_t& ExportAddress);
// "@Unit@Class@Method$qqrv" becomes "Class.Method" with Unit "Unit".
bool UnmangleName(std::string& Name, std::string& Unit);

// The resource's bytes; empty when missing. Type and Name may be integer
// resource ids (MAKEINTRESOURCE).
std::string LoadResourceData(HMODULE Module, const char* Type, const char* Name);
// The file's last-write time in local time as an MS-DOS date (high word) and
// time (low word); 0 when the file is missing or its time can't be read.
uint32_t FileDosTime(const std::string& FileName);
// Milliseconds since a GetTickCount value, across a wrap of the counter.
uint32_t TicksSince(uint32_t Tick);

// Fallback for code that raises without the class library's exception
// support: once installed, UnknownExceptionProc creates the VoskException
// that stands for an unknown raised object.
using TUnknownExceptionProc = VoskException (*)();
void InitExceptionClass();
TUnknownExceptionProc UnknownExceptionProc();

// Named kernel objects of the crash reporter: the name plus "$" and the
// process id in lower-case hexadecimal. Their attributes grant access to the
// process's own account alone (a DACL of one entry for the token's user) and
// are not inherited: the modules of one process share its token, so every
// module of the process may open them, and no other account can. Without a
// readable token the object gets the process's default security. For a
// Folder the entry is inherited by what is made inside it, and the entries
// of the folder above are not.
std::string ProcessObjectName(std::string_view Name);
class TOwnAccountAttributes {
public:
    explicit TOwnAccountAttributes(bool Folder = false);
    TOwnAccountAttributes(const TOwnAccountAttributes&) = delete;
    TOwnAccountAttributes& operator=(const TOwnAccountAttributes&) = delete;
    SECURITY_ATTRIBUTES Attributes;

private:
    SECURITY_DESCRIPTOR descriptor_;
    // The access list: its header, one access-allowed entry and the user's
    // identifier (at most 68 bytes); no heap is used.
    alignas(4) uint8_t acl_[8 + 8 + 68];
};

// The user of the process's token: its identifier, nil when the token can't
// be read.
class TTokenUser {
public:
    TTokenUser();
    PSID Sid() const { return sid_; }

private:
    alignas(4) uint8_t user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
    PSID sid_ = nullptr;
};

// Whether every entry of an access list that lets someone in passes
// Pass(identifier, rights): an access-allowed entry that applies to the
// object itself (entries that deny, or that only pass on to what the object
// holds, are skipped). An entry of another kind, or one that can't be read,
// fails.
template <typename TPass>
bool AllowedEntriesPass(PACL Dacl, TPass&& Pass)
{
    for (DWORD n = 0; n < Dacl->AceCount; ++n) {
        void* ace = nullptr;
        if (!GetAce(Dacl, n, &ace))
            return false;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return false;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (!Pass(static_cast<PSID>(&allowed->SidStart), allowed->Mask))
            return false;
    }
    return true;
}

}  // namespace crashreport
