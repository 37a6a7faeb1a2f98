/*
 * Decides whether a pointer plausibly refers to a polymorphic C++ object. IsValidObject takes the
 * object's first word as a virtual table address. It reads the two words ahead of that table, the
 * table's first slot, and the type information the table points to. Each address is checked
 * against the section flags of the loaded module that holds it, through SectionOf. The type's name
 * then goes to ParseTypeName, which checks every piece with IsIdentifier. Every read goes through
 * ReadMemorySafe, so an unreadable pointer gives false rather than a fault.
 */
#include "crashreport/engine/voskExceptObjectCheck.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "crashreport/support/voskDisAsm.h"
#include "crashreport/support/voskTools.h"

namespace crashreport {

bool IsIdentifier(const std::string& Text)
{
    if (Text.empty())
        return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(Text[0]))
        return false;
    return std::all_of(Text.begin() + 1, Text.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

namespace {

// The characteristics of the section of a loaded module that holds Address.
bool SectionOf(uint32_t Address, DWORD& Characteristics)
{
    HMODULE module;
    std::string name;
    if (!FindModuleOfAddress(reinterpret_cast<void*>(Address), module, name))
        return false;
    PIMAGE_NT_HEADERS nt = GetImageNtHeaders(module);
    if (nt == nullptr)
        return false;
    // An Address below the module's base wraps to a large value here, so no section matches and
    // the result is false.
    const uint32_t rva = Address - reinterpret_cast<uint32_t>(module);
    const auto first = reinterpret_cast<uint32_t>(IMAGE_FIRST_SECTION(nt));
    for (uint32_t i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER section;
        if (!ReadMemorySafe(first + i * sizeof section, &section, sizeof section))
            return false;
        // A section whose virtual size is zero is measured by its raw data size instead.
        const uint32_t size = section.Misc.VirtualSize != 0 ? section.Misc.VirtualSize : section.SizeOfRawData;
        // Compared as a difference so that VirtualAddress plus size can't overflow.
        if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size) {
            Characteristics = section.Characteristics;
            return true;
        }
    }
    return false;
}

bool InReadOnlyData(uint32_t Address)
{
    DWORD c;
    return SectionOf(Address, c) && (c & IMAGE_SCN_MEM_READ) != 0 &&
           (c & (IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE)) == 0;
}

bool InCode(uint32_t Address)
{
    DWORD c;
    return SectionOf(Address, c) && (c & (IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE)) != 0;
}

}  // namespace

bool ParseTypeName(const char* Mangled, std::vector<std::string>& Parts)
{
    Parts.clear();
    if (Mangled == nullptr)
        return false;
    const char* p = Mangled;
    if (*p == '*')  // types of internal linkage
        ++p;
    const bool nested = *p == 'N';
    if (nested)
        ++p;
    if (p[0] == 'S' && p[1] == 't') {
        Parts.push_back("std");
        p += 2;
    }
    do {
        // A length must start with 1 to 9, so a leading zero, a template or built-in type letter,
        // or a missing 'E' each end the parse with false.
        if (*p < '1' || *p > '9')
            return false;
        size_t length = 0;
        while (*p >= '0' && *p <= '9' && length < 1024)
            length = length * 10 + static_cast<size_t>(*p++ - '0');
        // The text must hold length characters before its terminator, so the copy never reads past
        // the string. For "N3rtl9ExceptionE", 3 takes "rtl" and 9 takes "Exception". The 'E' then
        // ends the loop, and the terminator after it gives true.
        if (strnlen(p, length) < length)
            return false;
        Parts.emplace_back(p, length);
        if (!IsIdentifier(Parts.back()))
            return false;
        p += length;
    } while (nested && *p != 'E');
    if (nested)
        ++p;
    return *p == 0;
}

bool IsValidObject(const void* Object)
{
    const auto object = reinterpret_cast<uint32_t>(Object);
    uint32_t table, slot0, typeInfo, typeTable, namePtr;
    int32_t offsetToTop;
    // A table below 8 would wrap the reads at table - 8 and table - 4. The offset read next must
    // be zero or negative and at most 64 KiB back.
    if (!ReadMemorySafe(object, &table, sizeof table) || table < 8 || !InReadOnlyData(table))
        return false;
    // Ahead of the table: the offset to the complete object, then the type.
    if (!ReadMemorySafe(table - 8, &offsetToTop, 4) || offsetToTop > 0 || offsetToTop < -0x10000)
        return false;
    if (!ReadMemorySafe(table - 4, &typeInfo, sizeof typeInfo) || !ReadMemorySafe(table, &slot0, sizeof slot0) ||
        !InCode(slot0))
        return false;
    // The type information must itself start with a pointer into read-only data. Its second word
    // points to the name.
    if (!InReadOnlyData(typeInfo) || !ReadMemorySafe(typeInfo, &typeTable, sizeof typeTable) ||
        !InReadOnlyData(typeTable) || !ReadMemorySafe(typeInfo + 4, &namePtr, sizeof namePtr))
        return false;
    char name[512];
    size_t n = 0;
    // Copies the name byte by byte, at most 511 characters. A longer name is cut there, and the
    // parse then judges the cut text.
    for (; n + 1 < sizeof name; ++n) {
        if (!ReadMemorySafe(namePtr + n, &name[n], 1))
            return false;
        if (name[n] == 0)
            break;
    }
    name[n] = 0;
    std::vector<std::string> parts;
    return ParseTypeName(name, parts);
}

}  // namespace crashreport
