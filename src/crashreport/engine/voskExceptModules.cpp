/*
 * Walks the process's address space to list the mapped modules, finds the module that holds the
 * reporter's code, and rewrites import address table cells that hold one routine address so they
 * hold another. EnumModules gives the list that PatchImportTables takes; PatchImportTables calls
 * PatchImportTable for each module and adds up the replaced entries.
 */
#include "crashreport/engine/voskExceptModules.h"

#include <cstdint>

#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/support/voskDisAsm.h"
#include "crashreport/support/voskTools.h"

namespace crashreport {

std::vector<TModuleEntry> EnumModules()
{
    std::vector<TModuleEntry> modules;
    modules.reserve(10);
    uintptr_t address = 0;
    // All ones, so the first committed region is never taken for a later part of the previous
    // allocation.
    void* previousBase = reinterpret_cast<void*>(~uintptr_t{0});
    MEMORY_BASIC_INFORMATION mbi;
    while (VirtualQuery(reinterpret_cast<void*>(address), &mbi, sizeof mbi) == sizeof mbi) {
        // An image starts at its allocation base, so only the first region of each allocation is
        // asked for a file name, and a module made of several regions is listed once.
        if (mbi.State == MEM_COMMIT && mbi.AllocationBase != previousBase && mbi.BaseAddress == mbi.AllocationBase) {
            const std::string name = GetModuleFileNameText(static_cast<HMODULE>(mbi.AllocationBase));
            // Allocations that are no module give an empty name and are skipped.
            if (!name.empty())
                modules.push_back({static_cast<HMODULE>(mbi.AllocationBase), ExtractName(name)});
        }
        previousBase = mbi.AllocationBase;
        const uintptr_t next = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
        // Past the top of the address space the sum wraps to a value at or below the current
        // address; stopping there ends the walk instead of starting again at 0.
        if (next <= address)
            break;
        address = next;
    }
    return modules;
}

HMODULE ReporterModule()
{
    HMODULE module = nullptr;
    // The handle is not counted, so the caller must not free it; when the call fails, module stays
    // null.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ReporterModule), &module);
    return module;
}

int PatchImportTable(HMODULE Module, const void* OldAddress, const void* NewAddress)
{
    PIMAGE_NT_HEADERS nt = GetImageNtHeaders(Module);
    if (nt == nullptr || OldAddress == nullptr)
        return 0;
    const IMAGE_DATA_DIRECTORY directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0)
        return 0;
    // The image is handled as 32-bit: every address and table cell is 4 bytes, hence cell += 4
    // below.
    const auto base = reinterpret_cast<uint32_t>(Module);
    const uint32_t imageSize = nt->OptionalHeader.SizeOfImage;
    const auto oldValue = reinterpret_cast<uint32_t>(OldAddress);
    const auto newValue = reinterpret_cast<uint32_t>(NewAddress);
    int replaced = 0;
    for (uint32_t at = directory.VirtualAddress; at + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= imageSize;
         at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR descriptor;
        // The descriptor array ends at one with no name (the zeroed terminator) or at one that
        // can't be read.
        if (!ReadMemorySafe(base + at, &descriptor, sizeof descriptor) || descriptor.Name == 0)
            break;
        // This toolchain's linker puts the address tables after the
        // descriptors, so a table is checked against the image, not against
        // the end of the descriptor array.
        if (descriptor.FirstThunk >= imageSize)
            break;
        if (descriptor.FirstThunk == 0)
            continue;
        for (uint32_t cell = base + descriptor.FirstThunk;; cell += 4) {
            uint32_t value;
            // A zero cell ends this descriptor's address table.
            if (!ReadMemorySafe(cell, &value, sizeof value) || value == 0)
                break;
            if (value != oldValue)
                continue;
            DWORD previous;
            auto* slot = reinterpret_cast<uint32_t*>(cell);
            // The cell is made writable only for the write, and its old protection is restored
            // after it; a cell that can't be unprotected keeps its value and is not counted.
            if (!VirtualProtect(slot, 4, PAGE_EXECUTE_READWRITE, &previous))
                continue;
            *slot = newValue;
            VirtualProtect(slot, 4, previous, &previous);
            ++replaced;
        }
    }
    return replaced;
}

int PatchImportTables(const std::vector<TModuleEntry>& Modules, const void* OldAddress, const void* NewAddress)
{
    const bool win9x = IsWin9x();
    int replaced = 0;
    for (const TModuleEntry& module : Modules) {
        if (win9x && reinterpret_cast<uintptr_t>(module.Handle) >= 0x80000000u)
            continue;
        replaced += PatchImportTable(module.Handle, OldAddress, NewAddress);
    }
    return replaced;
}

}  // namespace crashreport
