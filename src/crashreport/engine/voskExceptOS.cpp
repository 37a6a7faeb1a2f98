/*
 * Collects the Windows process services of a crash-report engine: listing threads and modules,
 * path and registry text helpers, reporter temp-folder cleanup, import-table patching, a heuristic
 * test for polymorphic objects, a per-process table of thread names, engine-thread lifetime
 * helpers and a loader-lock probe. Thread listing and thread opening try kernel32 exports first
 * and fall back to ntdll calls. The thread-name table lives in a named file mapping that
 * OpenThreadNameBlock attaches once per module and CloseThreadNameBlock detaches. Each list access
 * goes through TTableLock, and without an open block the lock is not owned and the table functions
 * return empty results. Raw memory of unknown validity is read through ReadMemorySafe, so a bad
 * address yields false rather than a fault.
 */
#include "crashreport/engine/voskExceptOS.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <new>

#include "crashreport/support/voskDisAsm.h"
#include "crashreport/support/voskStrings.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

// GetVersion sets its top bit on the Windows 9x family, so this is true there and false on
// NT-based systems.
bool IsWin9x() { return (GetVersion() & 0x80000000u) != 0; }

// Resolves an export at run time from a module that is already loaded, without loading it; a
// missing module or export yields nullptr so callers can pick a fallback.
template <typename Proc>
Proc LookUp(const char* Module, const char* Name)
{
    HMODULE module = GetModuleHandleA(Module);
    return module != nullptr ? reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(module, Name))) : nullptr;
}

// The result is ReadMemorySafe's success flag; Value is only meaningful when it is true.
bool ReadU32(uint32_t Address, uint32_t& Value) { return ReadMemorySafe(Address, &Value, sizeof Value); }

}  // namespace

// ---------------------------------------------------------------------------
// Threads and modules

bool EnumProcessThreads(std::vector<DWORD>& ThreadIds)
{
    using TCreateSnapshot = HANDLE(WINAPI*)(DWORD, DWORD);
    using TThreadWalk = BOOL(WINAPI*)(HANDLE, LPTHREADENTRY32);
    // Function-local statics: each export is looked up once, on the first call, and reused
    // afterwards.
    static const auto createSnapshot = LookUp<TCreateSnapshot>("kernel32.dll", "CreateToolhelp32Snapshot");
    static const auto first = LookUp<TThreadWalk>("kernel32.dll", "Thread32First");
    static const auto next = LookUp<TThreadWalk>("kernel32.dll", "Thread32Next");
    // Cleared first so both the fallback and a failure leave no ids from an earlier call.
    ThreadIds.clear();
    if (createSnapshot == nullptr || first == nullptr || next == nullptr)
        return EnumProcessThreadsNative(ThreadIds);
    // The snapshot covers the threads of every process; the loop below keeps only those owned by
    // this one.
    rtl::FileHandle snapshot(createSnapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot)
        return EnumProcessThreadsNative(ThreadIds);
    const DWORD own = GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = first(snapshot.get(), &entry); more; more = next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == own)
            ThreadIds.push_back(entry.th32ThreadID);
        // dwSize is set again before each Thread32Next call, since the walk functions require the
        // caller to fill it in.
        entry.dwSize = sizeof entry;
    }
    return true;
}

// Fallback that reads the system process list directly when the Toolhelp exports are missing or
// the snapshot fails.
bool EnumProcessThreadsNative(std::vector<DWORD>& ThreadIds)
{
    using TQuery = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
    static const auto query = LookUp<TQuery>("ntdll.dll", "NtQuerySystemInformation");
    ThreadIds.clear();
    if (query == nullptr)
        return false;
    // The 32-bit system process list: entries linked by their first field,
    // the process id at 0x44, the thread count at 4 and the thread records
    // (64 bytes each, client id {process, thread} at 0x20) from 0xB8 on.
    constexpr ULONG kSystemProcessInformation = 5;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    constexpr uint32_t kProcessIdOffset = 0x44, kThreadsOffset = 0xB8, kThreadSize = 0x40, kThreadIdOffset = 0x24;
    // Starts at 64 KiB and doubles while the call reports a length mismatch: 0x10000 doubled ten
    // times reaches 0x4000000, so there are at most eleven calls before giving up.
    std::vector<uint8_t> buffer(0x10000);
    LONG status;
    while ((status = query(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), nullptr)) ==
           kInfoLengthMismatch) {
        if (buffer.size() >= 0x4000000)
            return false;
        buffer.resize(buffer.size() * 2);
    }
    if (status != 0)
        return false;
    const uint32_t own = GetCurrentProcessId();
    size_t at = 0;
    for (;;) {
        // The header up to the thread records must lie in the buffer before any field is read; a
        // truncated list gives false.
        if (at + kThreadsOffset > buffer.size())
            return false;
        const uint8_t* entry = buffer.data() + at;
        uint32_t next, count, pid;
        std::memcpy(&next, entry, 4);
        std::memcpy(&count, entry + 4, 4);
        std::memcpy(&pid, entry + kProcessIdOffset, 4);
        if (pid == own) {
            // The product is formed in 64 bits so a huge count cannot wrap the bound: 0x08000000
            // records of 0x40 bytes are 0x200000000 bytes, which would wrap to 0 in 32 bits.
            if (at + kThreadsOffset + uint64_t{count} * kThreadSize > buffer.size())
                return false;
            for (uint32_t i = 0; i < count; ++i) {
                DWORD id;
                // 0x24 is the thread half of the client id at 0x20, after its 4-byte process
                // field.
                std::memcpy(&id, entry + kThreadsOffset + i * kThreadSize + kThreadIdOffset, 4);
                ThreadIds.push_back(id);
            }
            return true;
        }
        // A next offset of 0 marks the last entry; reaching it without meeting this process's id
        // gives false.
        if (next == 0)
            return false;
        at += next;
    }
}

// Walks the address space region by region with VirtualQuery from address 0. A committed region
// whose base equals its allocation base, and whose allocation differs from the previous region's,
// starts an allocation; if GetModuleFileNameA knows that base, it is a loaded module and is kept
// with its bare file name.
std::vector<TModuleEntry> EnumModules()
{
    std::vector<TModuleEntry> modules;
    modules.reserve(10);
    uintptr_t address = 0;
    // An all-ones sentinel, so the first region can never match the previous allocation base.
    void* previousBase = reinterpret_cast<void*>(~uintptr_t{0});
    MEMORY_BASIC_INFORMATION mbi;
    while (VirtualQuery(reinterpret_cast<void*>(address), &mbi, sizeof mbi) == sizeof mbi) {
        if (mbi.State == MEM_COMMIT && mbi.AllocationBase != previousBase && mbi.BaseAddress == mbi.AllocationBase) {
            const std::string name = GetModuleFileNameText(static_cast<HMODULE>(mbi.AllocationBase));
            if (!name.empty())
                modules.push_back({static_cast<HMODULE>(mbi.AllocationBase), ExtractName(name)});
        }
        previousBase = mbi.AllocationBase;
        const uintptr_t next = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
        // If the next address wraps past the top of the address space, the walk ends.
        if (next <= address)
            break;
        address = next;
    }
    return modules;
}

// Opens a thread by id through NtOpenThread, never on the 9x family; any nonzero status yields
// nullptr.
HANDLE OpenThreadByIdNative(DWORD ThreadId, DWORD Access)
{
    struct TClientId {
        HANDLE Process;
        HANDLE Thread;
    };
    struct TObjectAttributes {
        ULONG Length;
        HANDLE RootDirectory;
        void* ObjectName;
        ULONG Attributes;
        void* SecurityDescriptor;
        void* SecurityQualityOfService;
    };
    // Six 4-byte fields: the layout NtOpenThread expects in a 32-bit process.
    static_assert(sizeof(TObjectAttributes) == 24);
    using TNtOpenThread = LONG(WINAPI*)(HANDLE*, DWORD, TObjectAttributes*, TClientId*);
    static const auto ntOpenThread = LookUp<TNtOpenThread>("ntdll.dll", "NtOpenThread");
    if (ntOpenThread == nullptr || IsWin9x())
        return nullptr;
    // Only the thread half of the client id is filled; the id is widened to handle size.
    TClientId client{nullptr, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(ThreadId))};
    TObjectAttributes attributes{};
    attributes.Length = sizeof attributes;
    HANDLE handle = nullptr;
    if (ntOpenThread(&handle, Access, &attributes, &client) != 0)
        return nullptr;
    return handle;
}

// Prefers kernel32's OpenThread, asking for an inheritable handle; without that export the ntdll
// path is used, and on 9x it gives nullptr.
HANDLE OpenThreadById(DWORD ThreadId, DWORD Access)
{
    using TOpenThread = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
    static const auto openThread = LookUp<TOpenThread>("kernel32.dll", "OpenThread");
    if (openThread != nullptr)
        return openThread(Access, TRUE, ThreadId);
    // Windows 9x without OpenThread would need its handle-table trick; this
    // build leaves such threads without a handle.
    return OpenThreadByIdNative(ThreadId, Access);
}

// Creates or joins the per-process named mutex and waits for it without a timeout, holding it
// until destruction. Windows mutexes are recursive, so nesting on one thread does not deadlock. If
// creation fails, nothing is held and the destructor does nothing.
TEngineMutex::TEngineMutex(const char* Name)
{
    TEngineSecurity security;
    mutex_ = CreateMutexA(&security.Attributes, FALSE, ProcessObjectName(Name).c_str());
    if (mutex_ != nullptr)
        WaitForSingleObject(mutex_, INFINITE);
}

TEngineMutex::~TEngineMutex()
{
    if (mutex_ != nullptr) {
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
}

// ---------------------------------------------------------------------------
// Names

std::string GetModuleFileNameText(HMODULE Module)
{
    // GetModuleFileNameA returns the buffer size when it truncates, so the length is capped at
    // MAX_PATH; a failure returns 0 and gives an empty string.
    char name[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(Module, name, MAX_PATH);
    return std::string(name, std::min<DWORD>(length, MAX_PATH));
}

std::string ExtractName(const std::string& Path)
{
    // Only backslashes separate: "C:\a\b.exe" gives "b.exe", and a path with no backslash comes
    // back whole.
    const size_t slash = Path.rfind('\\');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string ExtractFolder(const std::string& Path)
{
    const size_t slash = Path.rfind('\\');
    // Keeps the trailing backslash: "C:\a\b.exe" gives "C:\a\"; a bare name gives an empty string.
    return slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
}

std::string RemoveExtension(const std::string& Name)
{
    // Cuts at the last dot anywhere in the text: "a.b.c" gives "a.b" and "app.exe" gives "app"; no
    // dot leaves the name unchanged.
    const size_t dot = Name.rfind('.');
    return dot == std::string::npos ? Name : Name.substr(0, dot);
}

std::string GetComputerNameText()
{
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    // The size goes in counting the terminator; on success it comes back as the text length
    // without it.
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

std::string ExtractRoot(const std::string& Path)
{
    // Examples: "\\srv\share\dir" finds the backslashes at 5 and 11 and gives "\\srv\share\";
    // "\\srv\share" gives "\\srv\share\"; "c:foo" gives "c:\"; a relative name comes back
    // unchanged.
    if (Path.size() < 2)
        return Path;
    if (Path[0] == '\\' && Path[1] == '\\') {
        // Server and share: up to the second backslash from the fourth character on.
        size_t end = Path.find('\\', 3);
        if (end != std::string::npos)
            end = Path.find('\\', end + 1);
        return end == std::string::npos ? Path + "\\" : Path.substr(0, end + 1);
    }
    if (Path[1] == ':')
        return Path.substr(0, 1) + ":\\";
    return Path;
}

// Makes Name absolute against the folder of the running executable, then removes "." and ".."
// segments.
std::string ExpandFileName(const std::string& Name)
{
    const std::string exe = GetModuleFileNameText(nullptr);
    const bool drive =
        Name.size() > 2 && Name[1] == ':' && ((Name[0] >= 'A' && Name[0] <= 'Z') || (Name[0] >= 'a' && Name[0] <= 'z'));
    std::string path;
    // Names of at most two characters, and names that start neither with a backslash nor with a
    // drive letter and colon, are relative to the executable's folder. A single leading backslash
    // means the executable's root; drive and UNC paths stay as given.
    if (Name.size() <= 2 || (Name[0] != '\\' && !drive))
        path = ExtractFolder(exe) + Name;
    else if (Name[0] == '\\' && Name[1] != '\\')
        path = ExtractRoot(exe) + Name.substr(1);
    else
        path = Name;

    // The folders below the root, without "." and without each folder that a
    // ".." follows, worked from the end.
    std::string root = ExtractRoot(path);
    // The root is split off only when it ends in a backslash and really prefixes the path; for a
    // relative result the whole path is split.
    if (root.empty() || root.back() != '\\' || path.compare(0, root.size(), root) != 0)
        root.clear();
    std::vector<std::string> parts;
    const std::string rest = path.substr(root.size());
    // Empty segments are kept, so a trailing backslash in the input still ends the result with
    // one.
    for (size_t start = 0;;) {
        const size_t slash = rest.find('\\', start);
        parts.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    std::vector<std::string> kept;  // from the end
    int skip = 0;
    // Walking from the end lets each ".." drop the nearest earlier segment: "a\b\..\c" keeps "c",
    // skips "b" for the "..", keeps "a", and rebuilds as "a\c".
    for (size_t n = parts.size(); n-- > 0;) {
        if (parts[n] == "..")
            ++skip;
        else if (parts[n] == ".")
            continue;
        else if (skip > 0)
            --skip;
        else
            kept.push_back(parts[n]);
    }
    // Any ".." left over cannot be resolved and stays at the front, so "..\x" remains "..\x".
    for (; skip > 0; --skip)
        kept.push_back("..");
    std::string result = root;
    for (size_t n = kept.size(); n-- > 0;)
        result += kept[n] + (n > 0 ? "\\" : "");
    return result;
}

// True for ASCII letters, digits and underscore with no leading digit; an empty text is false.
bool IsIdentifier(const std::string& Text)
{
    if (Text.empty())
        return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(Text[0]))
        return false;
    return std::all_of(Text.begin() + 1, Text.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// ---------------------------------------------------------------------------
// Registry

std::string ReadRegString(HKEY Root, const std::string& Key, const std::string& Name)
{
    HKEY raw = nullptr;
    // A missing key or value, or a value of size zero, gives an empty string.
    if (RegOpenKeyExA(Root, Key.c_str(), 0, 0x20019, &raw) != ERROR_SUCCESS)
        return {};
    rtl::RegKey key(raw);
    DWORD type = 0, size = 0;
    // The first query passes no buffer and only learns the value's type and size.
    if (RegQueryValueExA(key.get(), Name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0)
        return {};
    // Twice the size, zero-filled: a value changed in between still fits and
    // a text stored without its zero byte still ends in one.
    std::string buffer(size_t{size} * 2, '\0');
    size = static_cast<DWORD>(buffer.size());
    if (RegQueryValueExA(key.get(), Name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
        ERROR_SUCCESS)
        return {};
    // A REG_SZ value is cut at its first zero byte, so "abc" stored with terminator (size 4) gives
    // "abc". Other types keep every byte returned, zeros included.
    if (type == REG_SZ)
        return std::string(buffer.c_str());
    buffer.resize(std::min<size_t>(size, buffer.size()));
    return buffer;
}

bool WriteRegString(HKEY Root, const std::string& Key, const std::string& Name, const std::string& Value)
{
    HKEY raw = nullptr;
    // Creates the key when missing; the stored size counts the terminating zero.
    if (RegCreateKeyExA(Root, Key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, 0xF003F, nullptr, &raw, nullptr) !=
        ERROR_SUCCESS)
        return false;
    rtl::RegKey key(raw);
    return RegSetValueExA(key.get(), Name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(Value.c_str()),
                          static_cast<DWORD>(Value.size() + 1)) == ERROR_SUCCESS;
}

// False when the key cannot be opened or the value cannot be deleted.
bool DeleteRegValue(HKEY Root, const std::string& Key, const std::string& Name)
{
    HKEY raw = nullptr;
    if (RegOpenKeyExA(Root, Key.c_str(), 0, 0xF003F, &raw) != ERROR_SUCCESS)
        return false;
    rtl::RegKey key(raw);
    return RegDeleteValueA(key.get(), Name.c_str()) == ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Time and files

int64_t GetUtcSeconds()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // FILETIME counts 100 ns ticks, so dividing by 10,000,000 gives whole seconds since the
    // FILETIME epoch, not the Unix epoch.
    return static_cast<int64_t>((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime) / 10000000;
}

// Builds the temp path plus the executable's name without extension plus ".voskExcept", with a
// trailing backslash: temp "C:\T\" and "C:\p\app.exe" give "C:\T\app.voskExcept\". On false,
// Folder stays empty.
bool GetReporterTempFolder(std::string& Folder)
{
    Folder.clear();
    char temp[MAX_PATH + 1];
    const DWORD length = GetTempPathA(MAX_PATH, temp);
    // A result above the buffer size is the size needed, so the path did not fit.
    if (length == 0 || length > MAX_PATH)
        return false;
    std::string folder(temp, length);
    if (folder.back() != '\\')
        folder += '\\';
    // The temp folder itself is created if missing; a failure here is ignored and shows up in the
    // next step.
    CreateDirectoryA(folder.c_str(), nullptr);
    folder += RemoveExtension(ExtractName(GetModuleFileNameText(nullptr))) + ".voskExcept";
    if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    Folder = folder + "\\";
    return true;
}

// Deletes the plain files directly inside Folder, which must end in a backslash, clearing their
// attributes first so read-only files go too. Subfolders are left, and RemoveDirectoryA only
// succeeds if the folder ends up empty.
void DeleteFolderFiles(const std::string& Folder)
{
    WIN32_FIND_DATAA data;
    rtl::FindHandle find(FindFirstFileA((Folder + "*").c_str(), &data));
    if (find) {
        do {
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                const std::string file = Folder + data.cFileName;
                SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(file.c_str());
            }
        } while (FindNextFileA(find.get(), &data));
    }
    // The search is ended first so no open find handle still refers to the folder when it is
    // removed.
    find.reset();
    RemoveDirectoryA(Folder.c_str());
}

namespace {

// The process id of a send folder's name ("send" + hexadecimal id + "-" +
// counter); 0 for any other name.
DWORD SendFolderProcess(const char* Name)
{
    // Examples: "send1A2b-3" gives 0x1A2B; "send-1" (no digits) and "sendxyz" give 0. The prefix
    // test ignores case.
    if (_strnicmp(Name, "send", 4) != 0)
        return 0;
    DWORD id = 0;
    const char* p = Name + 4;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p)
        id = id * 16 +
             static_cast<DWORD>(std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (*p | 0x20) - 'a' + 10);
    return p != Name + 4 && *p == '-' ? id : 0;
}

bool ProcessRuns(DWORD ProcessId)
{
    // A process that cannot be opened counts as not running; an open one runs while its handle is
    // unsignaled.
    rtl::KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, ProcessId));
    return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace

// Clears the reporter's temp folder: first the send folders whose owner process has ended (and
// this process's own only when IncludeOwnSends is set), then the loose files of the main folder.
// The main folder is only removed if nothing else remains in it.
void DeleteReporterTempFolder(bool IncludeOwnSends)
{
    std::string folder;
    if (!GetReporterTempFolder(folder))
        return;
    std::vector<std::string> sendFolders;
    WIN32_FIND_DATAA data;
    rtl::FindHandle find(FindFirstFileA((folder + "send*").c_str(), &data));
    if (find) {
        do {
            const DWORD owner = SendFolderProcess(data.cFileName);
            // Plain files and names that do not parse as send folders are skipped.
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || owner == 0)
                continue;
            // A send of a running process (this one's too, once it runs)
            // may still use its folder.
            const bool own = owner == GetCurrentProcessId();
            if (own ? IncludeOwnSends : !ProcessRuns(owner))
                sendFolders.push_back(folder + data.cFileName + "\\");
        } while (FindNextFileA(find.get(), &data));
    }
    find.reset();
    // Deletion starts only after the search handle is closed.
    for (const std::string& send : sendFolders)
        DeleteFolderFiles(send);
    DeleteFolderFiles(folder);
}

// ---------------------------------------------------------------------------
// Import address tables

int PatchImportTable(HMODULE Module, const void* OldAddress, const void* NewAddress)
{
    // Walks the import descriptors of a loaded 32-bit image and replaces each address-table cell
    // equal to OldAddress with NewAddress, returning how many cells changed. Every read goes
    // through ReadMemorySafe; a null OldAddress or an image without imports gives 0.
    PIMAGE_NT_HEADERS nt = GetImageNtHeaders(Module);
    if (nt == nullptr || OldAddress == nullptr)
        return 0;
    const IMAGE_DATA_DIRECTORY directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0)
        return 0;
    // Addresses are handled as 32-bit values, as in a 32-bit process.
    const auto base = reinterpret_cast<uint32_t>(Module);
    const uint32_t imageSize = nt->OptionalHeader.SizeOfImage;
    const auto oldValue = reinterpret_cast<uint32_t>(OldAddress);
    const auto newValue = reinterpret_cast<uint32_t>(NewAddress);
    int replaced = 0;
    // The descriptor array ends at a zero Name, at a failed read, or where a whole descriptor no
    // longer fits in the image.
    for (uint32_t at = directory.VirtualAddress; at + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= imageSize;
         at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR descriptor;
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
            // Each address table ends with a zero cell.
            if (!ReadU32(cell, value) || value == 0)
                break;
            if (value != oldValue)
                continue;
            DWORD previous;
            auto* slot = reinterpret_cast<uint32_t*>(cell);
            // Address tables may sit in read-only pages, so the cell is made writable for the
            // store and its old protection restored; if the change fails, the cell is skipped and
            // not counted.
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
        // On the 9x family the upper 2 GB is shared by all processes, so modules there are left
        // alone.
        if (win9x && reinterpret_cast<uintptr_t>(module.Handle) >= 0x80000000u)
            continue;
        replaced += PatchImportTable(module.Handle, OldAddress, NewAddress);
    }
    return replaced;
}

// ---------------------------------------------------------------------------
// Objects

namespace {

// The characteristics of the section of a loaded module that holds Address.
bool SectionOf(uint32_t Address, DWORD& Characteristics)
{
    HMODULE module;
    std::string name;
    // The section size falls back to the raw size when VirtualSize is 0; the unsigned test "rva -
    // start < size" avoids forming start + size.
    if (!FindModuleOfAddress(reinterpret_cast<void*>(Address), module, name))
        return false;
    PIMAGE_NT_HEADERS nt = GetImageNtHeaders(module);
    if (nt == nullptr)
        return false;
    const uint32_t rva = Address - reinterpret_cast<uint32_t>(module);
    const auto first = reinterpret_cast<uint32_t>(IMAGE_FIRST_SECTION(nt));
    for (uint32_t i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER section;
        if (!ReadMemorySafe(first + i * sizeof section, &section, sizeof section))
            return false;
        const uint32_t size = section.Misc.VirtualSize != 0 ? section.Misc.VirtualSize : section.SizeOfRawData;
        if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size) {
            Characteristics = section.Characteristics;
            return true;
        }
    }
    return false;
}

// True for a section that is readable but neither writable, executable nor marked as code.
bool InReadOnlyData(uint32_t Address)
{
    DWORD c;
    return SectionOf(Address, c) && (c & IMAGE_SCN_MEM_READ) != 0 &&
           (c & (IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE)) == 0;
}

// True for a section marked executable or as code.
bool InCode(uint32_t Address)
{
    DWORD c;
    return SectionOf(Address, c) && (c & (IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE)) != 0;
}

// Set by SetFpuResetRoutine; while it is null, ResetFpu does nothing.
void (*g_FpuReset)() = nullptr;

}  // namespace

// Accepts an Itanium-style mangled type name made only of source names: an optional '*', an
// optional "N...E" nesting and an optional "St" prefix that adds "std". Examples: "3Foo" gives
// {"Foo"}, "N3foo3BarE" gives {"foo","Bar"}, "St9exception" gives {"std","exception"}. Anything
// else, such as template arguments, gives false.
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
        // A length must start with 1 to 9, so "0" and leading zeros fail.
        if (*p < '1' || *p > '9')
            return false;
        size_t length = 0;
        // Stops reading digits once the length reaches 1024, so a long digit run cannot overflow.
        while (*p >= '0' && *p <= '9' && length < 1024)
            length = length * 10 + static_cast<size_t>(*p++ - '0');
        // The name must have that many characters before the terminator, so the copy never reads
        // past the end.
        if (strnlen(p, length) < length)
            return false;
        Parts.emplace_back(p, length);
        if (!IsIdentifier(Parts.back()))
            return false;
        p += length;
    } while (nested && *p != 'E');
    if (nested)
        ++p;
    // The whole text must be consumed.
    return *p == 0;
}

// Heuristic test that Object starts with a vtable pointer of a polymorphic object. The table must
// be in read-only data with an offset-to-top between -0x10000 and 0 before it, its first slot must
// point into code, and the type information must be in read-only data. The type information's own
// table must also be there, and its name must be readable and parse with ParseTypeName.
bool IsValidObject(const void* Object)
{
    const auto object = reinterpret_cast<uint32_t>(Object);
    uint32_t table, slot0, typeInfo, typeTable, namePtr;
    int32_t offsetToTop;
    // A table below 8 is rejected so that table - 8 cannot wrap.
    if (!ReadU32(object, table) || table < 8 || !InReadOnlyData(table))
        return false;
    // Ahead of the table: the offset to the complete object, then the type.
    if (!ReadMemorySafe(table - 8, &offsetToTop, 4) || offsetToTop > 0 || offsetToTop < -0x10000)
        return false;
    if (!ReadU32(table - 4, typeInfo) || !ReadU32(table, slot0) || !InCode(slot0))
        return false;
    // The type information starts with its own table pointer, followed by the pointer to its
    // mangled name.
    if (!InReadOnlyData(typeInfo) || !ReadU32(typeInfo, typeTable) || !InReadOnlyData(typeTable) ||
        !ReadU32(typeInfo + 4, namePtr))
        return false;
    char name[512];
    size_t n = 0;
    // The name is read byte by byte so a name ending just before an unreadable page still counts;
    // at most 511 characters are taken.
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

void ResetFpu()
{
    if (g_FpuReset != nullptr)
        g_FpuReset();
}

void SetFpuResetRoutine(void (*Routine)()) { g_FpuReset = Routine; }

// ---------------------------------------------------------------------------
// Thread names

namespace {

// One table record, allocated from the local heap (shared by all modules of
// the process). Writers of older versions made 12- or 24-byte records.
struct TThreadNameRecord {
    // The thread the record names; lookups match on this field.
    DWORD ThreadId;
    // LocalAlloc'd text or null; freed with the record.
    char* Name;
    // The next older record; null at the end of the list.
    TThreadNameRecord* Next;
    // LocalAlloc'd text or null; only present in records of at least 16 bytes.
    char* CreatorText;
    uint32_t CreatorAddress;
    DWORD CreatorThreadId;
    // The thread handle the record owns; used to detect that the thread has ended.
    HANDLE Handle;
};
// Seven 4-byte fields: a 12-byte record ends after Next and a 24-byte one after CreatorThreadId.
static_assert(sizeof(TThreadNameRecord) == 28);

// The shared block, 20 bytes, its layout fixed for every module of the
// process: the mutex the freeze watch takes and keeps, the mutex that guards
// the list, the list head (newest first), the number of modules that
// attached the block, and the mapping's own handle.
struct TThreadNameBlock {
    // Kept in the block and closed only by the last module to detach.
    HANDLE FreezeMutex;
    HANDLE ListMutex;
    TThreadNameRecord* Head;
    // Changed with interlocked calls since modules attach and detach on their own.
    volatile LONG RefCount;
    // The creator's mapping handle, kept so the mapping outlives the module that made it.
    HANDLE Mapping;
};
static_assert(sizeof(TThreadNameBlock) == 20);

TThreadNameBlock* g_Block = nullptr;  // this module's view
LONG g_BlockOpens = 0;                // this module's opens of the block

// Works because each record comes from LocalAlloc, so LocalSize tells which version wrote it: a
// 12-byte record fails HasField(r, 24).
bool HasField(const TThreadNameRecord* Record, size_t EndOffset)
{
    return LocalSize(const_cast<TThreadNameRecord*>(Record)) >= EndOffset;
}

// An empty text is stored as nullptr, which TextOf turns back into an empty string; a failed
// allocation also gives nullptr.
char* CopyText(const std::string& Text)
{
    if (Text.empty())
        return nullptr;
    auto* copy = static_cast<char*>(LocalAlloc(LMEM_FIXED, Text.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, Text.c_str(), Text.size() + 1);
    return copy;
}

std::string TextOf(const char* Text) { return Text != nullptr ? std::string(Text) : std::string(); }

// offsetof(CreatorText) + 4 is 16, the end of CreatorText. CloseThreadHandle is false when the
// handle has been moved into a newer record.
void FreeRecord(TThreadNameRecord* Record, bool CloseThreadHandle)
{
    if (Record->Name != nullptr)
        LocalFree(Record->Name);
    if (HasField(Record, offsetof(TThreadNameRecord, CreatorText) + 4) && Record->CreatorText != nullptr)
        LocalFree(Record->CreatorText);
    if (CloseThreadHandle && HasField(Record, sizeof(TThreadNameRecord)) && Record->Handle != nullptr)
        CloseHandle(Record->Handle);
    LocalFree(Record);
}

// Holds the table's mutex for the guard's lifetime.
class TTableLock {
public:
    // With no block or mutex the lock is not owned. WAIT_ABANDONED also means ownership: the mutex
    // is held even though its last owner ended without releasing it.
    explicit TTableLock(DWORD TimeoutMs)
    {
        if (g_Block != nullptr && g_Block->ListMutex != nullptr) {
            const DWORD result = WaitForSingleObject(g_Block->ListMutex, TimeoutMs);
            owned_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
        }
    }
    ~TTableLock()
    {
        if (owned_)
            ReleaseMutex(g_Block->ListMutex);
    }
    TTableLock(const TTableLock&) = delete;
    TTableLock& operator=(const TTableLock&) = delete;
    bool Owned() const { return owned_; }

private:
    bool owned_ = false;
};

// The list runs newest first, so the first match is the newest record. The caller must hold the
// table lock.
TThreadNameRecord* FindRecord(DWORD ThreadId)
{
    for (TThreadNameRecord* r = g_Block->Head; r != nullptr; r = r->Next)
        if (r->ThreadId == ThreadId)
            return r;
    return nullptr;
}

// Walking pointers to links treats the head and inner links alike; a record not in the list leaves
// it unchanged. The record is not freed.
void Unlink(TThreadNameRecord* Record)
{
    for (TThreadNameRecord** link = &g_Block->Head; *link != nullptr; link = &(*link)->Next) {
        if (*link == Record) {
            *link = Record->Next;
            return;
        }
    }
}

}  // namespace

// Attaches this module to the per-process thread-name block, creating it when no module has yet.
// The settings mutex serializes this with CloseThreadNameBlock and with other modules; a module
// that already holds a view only counts another open.
bool OpenThreadNameBlock(bool* Created)
{
    if (Created != nullptr)
        *Created = false;
    TEngineMutex guard("voskExceptSettingsMtx");
    if (g_Block != nullptr) {
        ++g_BlockOpens;
        return true;
    }
    TEngineSecurity security;
    const std::string name = ProcessObjectName("voskExceptThreadNameBuf");
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &security.Attributes, PAGE_READWRITE, 0,
                                        sizeof(TThreadNameBlock), name.c_str());
    if (mapping == nullptr)
        return false;
    // ERROR_ALREADY_EXISTS tells whether another module made the block, which decides between
    // joining and initializing it.
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    auto* block = static_cast<TThreadNameBlock*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (block == nullptr) {
        CloseHandle(mapping);
        return false;
    }
    if (existed) {
        // A joiner needs no handle of its own: the view keeps the mapping alive and the creator's
        // handle stays in the block.
        CloseHandle(mapping);
        InterlockedIncrement(&block->RefCount);
    } else {
        // The block keeps the creator's handle; the last module closes it.
        block->RefCount = 1;
        // The mutexes are unnamed; their handles are valid throughout the process, so every module
        // can use them through the block.
        block->FreezeMutex = CreateMutexA(&security.Attributes, FALSE, nullptr);
        block->ListMutex = CreateMutexA(&security.Attributes, FALSE, nullptr);
        block->Head = nullptr;
        block->Mapping = mapping;
        if (Created != nullptr)
            *Created = true;
    }
    g_Block = block;
    g_BlockOpens = 1;
    return true;
}

// Each call balances one open; only this module's last close detaches. The last module of the
// process frees all records, closing their thread handles, and closes the block's handles after
// unmapping its view.
void CloseThreadNameBlock()
{
    TEngineMutex guard("voskExceptSettingsMtx");
    if (g_Block == nullptr || --g_BlockOpens > 0)
        return;
    HANDLE freezeMutex = nullptr, listMutex = nullptr, mapping = nullptr;
    if (InterlockedDecrement(&g_Block->RefCount) == 0) {
        // The last module frees the table; the handles are taken out of the
        // block before its view goes.
        {
            TTableLock lock(INFINITE);
            while (g_Block->Head != nullptr) {
                TThreadNameRecord* record = g_Block->Head;
                g_Block->Head = record->Next;
                FreeRecord(record, true);
            }
        }
        freezeMutex = g_Block->FreezeMutex;
        listMutex = g_Block->ListMutex;
        mapping = g_Block->Mapping;
    }
    UnmapViewOfFile(g_Block);
    g_Block = nullptr;
    // Closed only after the view is gone, since the values had to be read from the block first.
    for (HANDLE handle : {mapping, listMutex, freezeMutex})
        if (handle != nullptr)
            CloseHandle(handle);
}

// The list is newest first, so its tail is the oldest named thread; 0 when the list is empty or
// the lock is not owned.
DWORD OldestNamedThread()
{
    TTableLock lock(INFINITE);
    if (!lock.Owned())
        return 0;
    const TThreadNameRecord* last = g_Block->Head;
    while (last != nullptr && last->Next != nullptr)
        last = last->Next;
    return last != nullptr ? last->ThreadId : 0;
}

// Reads the handle without the table lock; nullptr while no block is open.
HANDLE ThreadNameFreezeMutex() { return g_Block != nullptr ? g_Block->FreezeMutex : nullptr; }

// The thread's old record gives the defaults for empty arguments (name,
// creator text, creator values, handle). A name or a creator address makes a
// new record at the head of the list; neither removes the thread's record.
// A record needs a handle (kept, duplicated from ThreadHandle or opened by
// id); without one no record is made. Afterwards the first record whose
// thread has ended is dropped.
void ThreadNameRegistry(DWORD ThreadId, HANDLE ThreadHandle, const std::string& Name, DWORD CreatorThreadId,
                        uint32_t CreatorAddress, const std::string& CreatorText)
{
    // Waits without a timeout; without an open block nothing is recorded.
    TTableLock lock(INFINITE);
    if (!lock.Owned())
        return;
    TThreadNameRecord* old = FindRecord(ThreadId);
    std::string name = Name, creatorText = CreatorText;
    uint32_t creatorAddress = CreatorAddress;
    DWORD creatorThreadId = CreatorThreadId;
    rtl::KernelHandle handle;
    if (old != nullptr) {
        // The old record is taken out first; it is freed at the end without closing its handle,
        // which moves into the local handle.
        Unlink(old);
        if (name.empty())
            name = TextOf(old->Name);
        // 24 is the end of CreatorThreadId, so only records that carry the creator fields supply
        // them.
        if (HasField(old, 24)) {
            if (creatorText.empty())
                creatorText = TextOf(old->CreatorText);
            if (creatorAddress == 0)
                creatorAddress = old->CreatorAddress;
            if (creatorThreadId == 0)
                creatorThreadId = old->CreatorThreadId;
        }
        if (HasField(old, sizeof(TThreadNameRecord)))
            handle.reset(old->Handle);
    }
    // Decided from the arguments, not the merged values: SetThreadName(id, "") removes the
    // thread's record even if it had a name.
    const bool keep = !Name.empty() || CreatorAddress != 0;
    if (keep) {
        // A duplication failure leaves the handle empty, and the thread is then opened by id.
        if (!handle && ThreadHandle != nullptr)
            DuplicateHandle(GetCurrentProcess(), ThreadHandle, GetCurrentProcess(), handle.put(), kThreadRecordAccess,
                            FALSE, 0);
        if (!handle)
            handle.reset(OpenThreadById(ThreadId, kThreadRecordAccess));
        if (handle) {
            // LPTR zero-fills, so the Next link and every field not set below start at zero.
            auto* record = static_cast<TThreadNameRecord*>(LocalAlloc(LPTR, sizeof(TThreadNameRecord)));
            if (record != nullptr) {
                record->ThreadId = ThreadId;
                record->Name = CopyText(name);
                record->CreatorText = CopyText(creatorText);
                record->CreatorAddress = creatorAddress;
                record->CreatorThreadId = creatorThreadId;
                record->Handle = handle.release();
                record->Next = g_Block->Head;
                g_Block->Head = record;
            }
        }
    }
    // Closes the handle when it was not moved into a new record, because keep was false or the
    // allocation failed.
    handle.reset();
    if (old != nullptr)
        FreeRecord(old, false);
    // At most one ended thread is dropped per call, which may be the record just added.
    for (TThreadNameRecord* r = g_Block->Head; r != nullptr; r = r->Next) {
        if (HasField(r, sizeof(TThreadNameRecord)) && r->Handle != nullptr &&
            WaitForSingleObject(r->Handle, 0) == WAIT_OBJECT_0) {
            Unlink(r);
            FreeRecord(r, true);
            break;
        }
    }
}

// An empty Name removes the thread's record.
void SetThreadName(DWORD ThreadId, const std::string& Name) { ThreadNameRegistry(ThreadId, nullptr, Name, 0, 0, ""); }

// Builds the text shown for a thread and returns the raw record fields through the outputs. The
// lock wait is capped at 50 ms, and on timeout only "thread <hex id>" is given. A named thread
// shows as "Name (<hex id>)"; a hidden name gives an empty string unless ShowHidden is set;
// otherwise the first line of the creator text is appended.
std::string GetThreadDisplayName(DWORD ThreadId, bool ShowHidden, uint32_t& CreatorAddress, std::string& Name,
                                 DWORD& CreatorThreadId)
{
    CreatorAddress = 0;
    CreatorThreadId = 0;
    Name.clear();
    const std::string id = UIntToHexPad(ThreadId, 1, '0');
    std::string creatorText;
    {
        TTableLock lock(50);
        if (!lock.Owned())
            return "thread " + id;
        if (const TThreadNameRecord* r = FindRecord(ThreadId)) {
            Name = TextOf(r->Name);
            if (HasField(r, 24)) {
                creatorText = TextOf(r->CreatorText);
                CreatorAddress = r->CreatorAddress;
                CreatorThreadId = r->CreatorThreadId;
            }
        }
    }
    if (!ShowHidden && (Name == "-" || Name == "AntiFreezeThread" || Name == "HandleExceptionThread"))
        return {};
    if (!Name.empty() && Name != "-")
        return Name + " (" + id + ")";
    // A creator text may be a whole call stack: its first line names the
    // place.
    creatorText = creatorText.substr(0, creatorText.find_first_of("\r\n"));
    return "thread " + id + (creatorText.empty() ? std::string() : " (" + creatorText + ")");
}

// False when the lock is not won within 50 ms, when no record exists, when the record predates the
// creator fields, or when it has neither a creator address nor a creator text.
bool GetThreadCreator(DWORD ThreadId, DWORD& CreatorThreadId, uint32_t& CreatorAddress, std::string& CreatorText)
{
    CreatorThreadId = 0;
    CreatorAddress = 0;
    CreatorText.clear();
    TTableLock lock(50);
    if (!lock.Owned())
        return false;
    const TThreadNameRecord* r = FindRecord(ThreadId);
    if (r == nullptr || !HasField(r, 24) || (r->CreatorAddress == 0 && r->CreatorText == nullptr))
        return false;
    CreatorThreadId = r->CreatorThreadId;
    CreatorAddress = r->CreatorAddress;
    CreatorText = TextOf(r->CreatorText);
    return true;
}

// The same text as the full overload, with the record fields discarded.
std::string GetThreadDisplayName(DWORD ThreadId, bool ShowHidden)
{
    uint32_t address;
    std::string name;
    DWORD creator;
    return GetThreadDisplayName(ThreadId, ShowHidden, address, name, creator);
}

// ---------------------------------------------------------------------------
// Threads of the engine

void ExitEngineThread(volatile LONG& Leaving, DWORD ExitCode)
{
    // Leaving is set before the exit, so WaitForEngineThread can take a thread that is outside
    // this module as already leaving.
    InterlockedExchange(&Leaving, 1);
    ExitThread(ExitCode);
}

namespace {

struct TModuleThread {
    LPTHREAD_START_ROUTINE Routine;
    void* Param;
    HMODULE Module;  // the reference the thread holds
};

// The job is copied and freed before the routine runs. FreeLibraryAndExitThread drops the module
// reference only after the routine returns, so the module cannot unload while this thread still
// runs its code.
DWORD WINAPI ModuleThreadProc(void* Block)
{
    const TModuleThread job = *static_cast<TModuleThread*>(Block);
    delete static_cast<TModuleThread*>(Block);
    FreeLibraryAndExitThread(job.Module, job.Routine(job.Param));
}

}  // namespace

HANDLE StartModuleThread(LPTHREAD_START_ROUTINE Routine, void* Param, bool Suspended, DWORD* ThreadId)
{
    HMODULE module = nullptr;
    // Without GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT this adds a module reference, which the
    // thread later gives up.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&ModuleThreadProc),
                            &module))
        return nullptr;
    auto* job = new (std::nothrow) TModuleThread{Routine, Param, module};
    HANDLE thread = job != nullptr
                        ? CreateThread(nullptr, 0, &ModuleThreadProc, job, Suspended ? CREATE_SUSPENDED : 0, ThreadId)
                        : nullptr;
    if (thread == nullptr) {
        delete job;
        // The reference is returned here only when no thread was started to take it over.
        FreeLibrary(module);  // the caller's code holds the module still
    }
    return thread;
}

namespace {

// Whether the thread's instruction pointer lies outside the module that
// holds this code. While the thread is suspended nothing is called that
// takes a lock: it may hold the loader lock or a heap's.
bool ThreadOutsideThisModule(HANDLE Thread)
{
    // No reference is taken: only the module's base and size are needed.
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ThreadOutsideThisModule), &module);
    const PIMAGE_NT_HEADERS nt = GetImageNtHeaders(module);
    if (nt == nullptr)
        return true;
    const auto base = reinterpret_cast<uintptr_t>(module);
    const uintptr_t size = nt->OptionalHeader.SizeOfImage;
    // If the thread cannot be suspended, it counts as outside only when it has already ended.
    if (SuspendThread(Thread) == static_cast<DWORD>(-1))
        return WaitForSingleObject(Thread, 0) == WAIT_OBJECT_0;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    // CONTEXT_CONTROL covers Eip; with unsigned arithmetic the position is outside when Eip is
    // below the base or at least SizeOfImage past it.
    const bool outside = GetThreadContext(Thread, &context) && (context.Eip < base || context.Eip - base >= size);
    ResumeThread(Thread);
    return outside;
}

}  // namespace

// Polls in 1 ms waits. True once the thread has ended, or has set Leaving and runs outside this
// module; false once TimeoutMs has passed since the start.
bool WaitForEngineThread(HANDLE Thread, volatile LONG& Leaving, DWORD TimeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (WaitForSingleObject(Thread, 1) == WAIT_OBJECT_0)
            return true;
        // Leaving is read before the thread's position: once it is set, a
        // position outside this module is inside ExitThread.
        if (InterlockedCompareExchange(&Leaving, 0, 0) != 0 && ThreadOutsideThisModule(Thread))
            return true;
        if (TicksSince(start) >= TimeoutMs)
            return false;
    }
}

// ---------------------------------------------------------------------------
// Loader lock

namespace {

// Whether critical sections count their lockers in the newer way (bit 0 of
// the lock count clear while held) or the older one (above -1 while held).
bool NewerLockCountEncoding()
{
    // A fresh section's LockCount is -1. Entering it once gives 0 under the older counting, but
    // clears bit 0 (giving -2) under the newer one, so a nonzero value after one entry means
    // newer.
    static const bool newer = [] {
        CRITICAL_SECTION probe;
        InitializeCriticalSection(&probe);
        EnterCriticalSection(&probe);
        const bool result = probe.LockCount != 0;
        LeaveCriticalSection(&probe);
        DeleteCriticalSection(&probe);
        return result;
    }();
    return newer;
}

bool SectionHeld(uint32_t SectionAddress)
{
    if (SectionAddress == 0)
        return false;
    LONG lockCount;
    if (!ReadMemorySafe(SectionAddress + offsetof(RTL_CRITICAL_SECTION, LockCount), &lockCount, sizeof lockCount))
        return false;
    // Free is -1 either way. Held gives 0 or more under the older counting (for example 0 > -1),
    // and bit 0 clear under the newer one (for example -2).
    return NewerLockCountEncoding() ? (lockCount & 1) == 0 : lockCount > -1;
}

bool LockHeldNow()
{
    // On the 9x family the answer comes from a word reached from the process id and
    // GetWin9xIdXorKey; a zero key or an unreadable word gives false.
    if (IsWin9x()) {
        const uint32_t key = GetWin9xIdXorKey();
        uint32_t value = 0;
        return key != 0 && ReadU32((GetCurrentProcessId() ^ key) + 100, value) && value != 0;
    }
    uint32_t peb;
    __asm__ volatile("movl %%fs:0x30, %0" : "=r"(peb));  // the process environment block
    uint32_t loaderLock = 0, environmentLock = 0;
    // A failed read leaves the pointer 0, which SectionHeld treats as not held.
    ReadU32(peb + 0xA0, loaderLock);
    ReadU32(peb + 0x1C, environmentLock);
    return SectionHeld(loaderLock) || SectionHeld(environmentLock);
}

}  // namespace

// Polls every 10 ms while the lock is held, until MaxWaitMs runs out. MaxWaitMs 25 checks at
// budgets 25, 15, 5 and -5: four checks and three sleeps. MaxWaitMs 0 or less gives a single
// check.
bool IsLoaderLockHeld(int MaxWaitMs)
{
    for (;;) {
        const bool held = LockHeldNow();
        if (!held || MaxWaitMs < 1)
            return held;
        Sleep(10);
        MaxWaitMs -= 10;
    }
}

}  // namespace crashreport
