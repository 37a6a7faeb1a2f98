#include "crashreport/engine/voskExceptPatches.h"

#include <cstring>
#include <string>
#include <vector>

#include "crashreport/engine/voskExceptModules.h"
#include "crashreport/support/voskDisAsm.h"
#include "crashreport/support/voskTools.h"

namespace crashreport {

namespace {

struct TPatch {
    uint8_t* Address;
    std::string OldBytes;
    std::string NewBytes;
};

std::vector<TPatch>& UndoList()
{
    static std::vector<TPatch> list;
    return list;
}

std::string ReadBytes(const void* Address, size_t Count)
{
    std::string bytes(Count, '\0');
    if (Count != 0 && !ReadMemorySafe(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Address)), bytes.data(),
                                      static_cast<uint32_t>(Count)))
        bytes.clear();
    return bytes;
}

// Copies Bytes over code or data whose page may be read-only, and gives the
// page its protection back.
bool WriteProtected(void* Address, const void* Bytes, size_t Count)
{
    DWORD previous = 0;
    if (!VirtualProtect(Address, Count, PAGE_EXECUTE_READWRITE, &previous))
        return false;
    std::memcpy(Address, Bytes, Count);
    VirtualProtect(Address, Count, previous, &previous);
    FlushInstructionCache(GetCurrentProcess(), Address, Count);
    return true;
}

bool PatchRelative(uint8_t* Address, uint8_t Opcode, const void* Target)
{
    uint8_t code[5];
    code[0] = Opcode;
    const auto displacement = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Target)) -
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Address)) - 5;
    std::memcpy(code + 1, &displacement, 4);
    return PatchCode(Address, code, sizeof code);
}

// The cell an import stub (FF 25 and the cell's address) jumps through; nil
// for anything else.
uint32_t* StubCell(const void* Stub)
{
    uint8_t code[6];
    if (Stub == nullptr ||
        !ReadMemorySafe(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Stub)), code, sizeof code) ||
        code[0] != 0xFF || code[1] != 0x25)
        return nullptr;
    uint32_t cell;
    std::memcpy(&cell, code + 2, 4);
    uint32_t probe;
    return ReadMemorySafe(cell, &probe, 4) ? reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(cell)) : nullptr;
}

bool ReadCell(const uint32_t* Cell, uint32_t& Value)
{
    return Cell != nullptr && ReadMemorySafe(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Cell)), &Value, 4);
}

void ExchangeInImportTables(const void* From, const void* To)
{
    if (HooksWholeProcess())
        PatchImportTables(EnumModules(), From, To);
    else
        PatchImportTable(ReporterModule(), From, To);
}

// The filter InstallExceptionFilter put in place and the one it replaced.
struct TFilterState {
    bool Kept = false;
    LPTOP_LEVEL_EXCEPTION_FILTER Installed = nullptr;
    LPTOP_LEVEL_EXCEPTION_FILTER Previous = nullptr;
};
TFilterState g_Filter;

}  // namespace

bool PatchCode(void* Address, const void* NewBytes, size_t Count)
{
    if (Address == nullptr || NewBytes == nullptr || Count == 0)
        return false;
    try {
        const std::string oldBytes = ReadBytes(Address, Count);
        const std::string newBytes(static_cast<const char*>(NewBytes), Count);
        if (oldBytes.size() != Count || oldBytes == newBytes)
            return false;
        // Recorded before the write, so that a failed allocation leaves the
        // code as it was.
        auto& list = UndoList();
        list.push_back({static_cast<uint8_t*>(Address), oldBytes, newBytes});
        if (!WriteProtected(Address, newBytes.data(), Count)) {
            list.pop_back();
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool PatchJump(void* Address, const void* Target)
{
    auto* at = static_cast<uint8_t*>(Address);
    uint32_t routine;
    if (ReadCell(StubCell(at), routine))
        at = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(routine));
    return PatchRelative(at, 0xE9, Target);
}

bool PatchCall(void* Address, const void* Target)
{
    return PatchRelative(static_cast<uint8_t*>(Address), 0xE8, Target);
}

bool PatchDword(void* Address, uint32_t Value) { return PatchCode(Address, &Value, sizeof Value); }

void UndoPatches()
{
    auto& list = UndoList();
    // Newest first: a later patch that overlaps an earlier one gives the
    // earlier one's bytes back before that one is undone.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (ReadBytes(it->Address, it->NewBytes.size()) == it->NewBytes)
            WriteProtected(it->Address, it->OldBytes.data(), it->OldBytes.size());
    }
    std::vector<TPatch>().swap(list);
}

size_t PatchCount() { return UndoList().size(); }

bool HooksWholeProcess()
{
    const HMODULE own = ReporterModule();
    return own == GetModuleHandleA(nullptr) || GetImageProcAddress(own, "@Voskexcept@initialization$qqrv") != nullptr;
}

bool HookImport(const char* ModuleName, const char* RoutineName, void* ImportStub, void* NewRoutine, void*& OldRoutine)
{
    if (OldRoutine != nullptr || ModuleName == nullptr || RoutineName == nullptr || NewRoutine == nullptr)
        return false;
    const HMODULE module = GetModuleHandleA(ModuleName);
    void* routine = module != nullptr ? GetImageProcAddress(module, RoutineName) : nullptr;
    if (routine == nullptr)
        return false;
    OldRoutine = routine;
    uint32_t* cell = StubCell(ImportStub);
    uint32_t before = 0;
    const bool stub = ReadCell(cell, before);
    ExchangeInImportTables(routine, NewRoutine);
    uint32_t now = 0;
    if (!stub || !ReadCell(cell, now) || now != before)
        return false;
    const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(NewRoutine));
    return WriteProtected(cell, &value, 4);
}

void UnhookImport(void* ImportStub, void* OldRoutine, void* NewRoutine)
{
    if (OldRoutine == nullptr)
        return;
    uint32_t* cell = StubCell(ImportStub);
    uint32_t before = 0;
    const bool stub = ReadCell(cell, before);
    ExchangeInImportTables(NewRoutine, OldRoutine);
    // The stub's cell goes back only when it still holds the hook and the
    // tables' walk did not already put it back.
    uint32_t now = 0;
    if (stub && ReadCell(cell, now) && now == before &&
        now == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(NewRoutine))) {
        const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(OldRoutine));
        WriteProtected(cell, &value, 4);
    }
}

bool InstallExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER Filter)
{
    if (g_Filter.Kept || Filter == nullptr)
        return false;
    g_Filter.Installed = Filter;
    g_Filter.Previous = SetUnhandledExceptionFilter(Filter);
    g_Filter.Kept = true;
    return true;
}

LPTOP_LEVEL_EXCEPTION_FILTER PreviousExceptionFilter() { return g_Filter.Kept ? g_Filter.Previous : nullptr; }

void RestoreExceptionFilter()
{
    if (!g_Filter.Kept)
        return;
    // The system offers no compare-and-exchange of the filter: put the
    // previous one in, and the current one back when it was not ours.
    const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(g_Filter.Previous);
    if (current != g_Filter.Installed)
        SetUnhandledExceptionFilter(current);
    g_Filter = TFilterState();
}

}  // namespace crashreport
