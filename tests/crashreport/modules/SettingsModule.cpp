// A library that carries the crash reporter's code and settings of its own,
// as a second module of a process does: the tests load it beside their own
// executable to see two modules share the process-wide settings and thread
// name blocks, each through its own copy of the reporter.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/engine/voskExceptThreadNames.h"

using namespace crashreport;

namespace {

TSettingsRef g_Settings;

void CopyOut(const std::string& Text, char* Buffer, int Size)
{
    if (Buffer == nullptr || Size < 1)
        return;
    const size_t n = std::min(Text.size(), static_cast<size_t>(Size - 1));
    std::memcpy(Buffer, Text.data(), n);
    Buffer[n] = 0;
}

}  // namespace

extern "C" {

// Takes (true) or drops (false) this library's own settings object.
__declspec(dllexport) BOOL __cdecl ModuleHoldSettings(BOOL Hold)
{
    if (!Hold) {
        g_Settings.reset();
        return TRUE;
    }
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ModuleHoldSettings), &self);
    g_Settings = NewSettings(self);
    return g_Settings->IsValid();
}

// A setting as text, read through this library's copy of the reporter.
__declspec(dllexport) void __cdecl ModuleReadSetting(const char* Name, char* Buffer, int Size)
{
    CopyOut(g_Settings ? g_Settings->ReadStr(Name) : std::string(), Buffer, Size);
}

// Opens (true) or closes (false) this library's use of the thread-name block.
__declspec(dllexport) BOOL __cdecl ModuleUseThreadNames(BOOL Use)
{
    if (!Use) {
        CloseThreadNameBlock();
        return TRUE;
    }
    return OpenThreadNameBlock();
}

__declspec(dllexport) void __cdecl ModuleThreadName(DWORD ThreadId, char* Buffer, int Size)
{
    CopyOut(GetThreadDisplayName(ThreadId, true), Buffer, Size);
}

__declspec(dllexport) void __cdecl ModuleSetThreadName(DWORD ThreadId, const char* Name)
{
    SetThreadName(ThreadId, Name);
}

}  // extern "C"
