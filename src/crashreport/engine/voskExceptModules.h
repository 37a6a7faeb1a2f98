// The modules mapped into the process, the reporter's own among them, and
// the exchange of routine addresses in their import address tables. No
// routine raises.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace crashreport {

struct TModuleEntry {
    HMODULE Handle;
    std::string Name;  // file name without folder
};
// The modules mapped into the process, in ascending address order, found by
// walking the address space.
std::vector<TModuleEntry> EnumModules();
// The module that holds the reporter's code.
HMODULE ReporterModule();

// Replaces OldAddress by NewAddress in every import address table of one
// module. The number of entries replaced.
int PatchImportTable(HMODULE Module, const void* OldAddress, const void* NewAddress);
// PatchImportTable for every module of the list, in list order (on Windows
// 9x only below 0x80000000). The number of entries replaced.
int PatchImportTables(const std::vector<TModuleEntry>& Modules, const void* OldAddress, const void* NewAddress);

}  // namespace crashreport
