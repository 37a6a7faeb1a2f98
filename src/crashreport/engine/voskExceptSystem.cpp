/*
 * Thin wrappers over Windows calls for facts of the running system: the version, the computer
 * name, the time in seconds, registry string values, and the program's console kind and output.
 * Each registry routine holds its key in an rtl::RegKey only for its own call, and answers empty
 * or false when any call fails.
 */
#include "crashreport/engine/voskExceptSystem.h"

#include <algorithm>

#include "crashreport/support/voskTools.h"
#include "rtl/Handles.h"

namespace crashreport {

bool IsWin9x() { return (GetVersion() & 0x80000000u) != 0; }

std::string GetComputerNameText()
{
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    // Size goes in as the buffer's capacity and, on success, comes back as the name's length
    // without its zero byte, so the string gets exactly the name.
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

int64_t GetUtcSeconds()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // A file time counts 100-nanosecond ticks, so dividing by 10,000,000 gives whole seconds;
    // 25,000,000 ticks give 2.
    return static_cast<int64_t>((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime) / 10000000;
}

std::string ReadRegString(HKEY Root, const std::string& Key, const std::string& Name)
{
    HKEY raw = nullptr;
    if (RegOpenKeyExA(Root, Key.c_str(), 0, 0x20019, &raw) != ERROR_SUCCESS)
        return {};
    rtl::RegKey key(raw);
    DWORD type = 0, size = 0;
    // The first query passes no buffer and only learns the value's size; an empty value ends here
    // as an empty text.
    if (RegQueryValueExA(key.get(), Name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0)
        return {};
    // Twice the size, zero-filled: a value changed in between still fits and
    // a text stored without its zero byte still ends in one.
    std::string buffer(size_t{size} * 2, '\0');
    size = static_cast<DWORD>(buffer.size());
    if (RegQueryValueExA(key.get(), Name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
        ERROR_SUCCESS)
        return {};
    if (type == REG_SZ)
        return std::string(buffer.c_str());
    buffer.resize(std::min<size_t>(size, buffer.size()));
    return buffer;
}

bool WriteRegString(HKEY Root, const std::string& Key, const std::string& Name, const std::string& Value)
{
    HKEY raw = nullptr;
    if (RegCreateKeyExA(Root, Key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, 0xF003F, nullptr, &raw, nullptr) !=
        ERROR_SUCCESS)
        return false;
    rtl::RegKey key(raw);
    // The size counts the terminating zero byte, so "abc" is stored as 4 bytes.
    return RegSetValueExA(key.get(), Name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(Value.c_str()),
                          static_cast<DWORD>(Value.size() + 1)) == ERROR_SUCCESS;
}

bool DeleteRegValue(HKEY Root, const std::string& Key, const std::string& Name)
{
    HKEY raw = nullptr;
    if (RegOpenKeyExA(Root, Key.c_str(), 0, 0xF003F, &raw) != ERROR_SUCCESS)
        return false;
    rtl::RegKey key(raw);
    return RegDeleteValueA(key.get(), Name.c_str()) == ERROR_SUCCESS;
}

bool IsConsoleProgram()
{
    const PIMAGE_NT_HEADERS nt = GetImageNtHeaders(GetModuleHandleA(nullptr));
    return nt != nullptr && nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

void WriteStandardOutput(std::string Text)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, so output redirected to a file or pipe is
    // written unconverted; the conversion works in place on this function's own copy of Text.
    if (GetConsoleMode(out, &mode) && !Text.empty())
        CharToOemBuffA(Text.data(), Text.data(), static_cast<DWORD>(Text.size()));
    DWORD written = 0;
    WriteFile(out, Text.data(), static_cast<DWORD>(Text.size()), &written, nullptr);
}

}  // namespace crashreport
