#include "crashreport/engine/voskExceptThreadNames.h"

#include <cstddef>
#include <cstring>

#include "crashreport/engine/voskExceptNamedObjects.h"
#include "crashreport/engine/voskExceptThreads.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

// One table record, allocated from the local heap (shared by all modules of
// the process). Writers of older versions made 12- or 24-byte records.
struct TThreadNameRecord {
    DWORD ThreadId;
    char* Name;
    TThreadNameRecord* Next;
    char* CreatorText;
    uint32_t CreatorAddress;
    DWORD CreatorThreadId;
    HANDLE Handle;
};
static_assert(sizeof(TThreadNameRecord) == 28);

// The shared block, 20 bytes, its layout fixed for every module of the
// process: the mutex the freeze watch takes and keeps, the mutex that guards
// the list, the list head (newest first), the number of modules that
// attached the block, and the mapping's own handle.
struct TThreadNameBlock {
    HANDLE FreezeMutex;
    HANDLE ListMutex;
    TThreadNameRecord* Head;
    volatile LONG RefCount;
    HANDLE Mapping;
};
static_assert(sizeof(TThreadNameBlock) == 20);

TThreadNameBlock* g_Block = nullptr;  // this module's view
LONG g_BlockOpens = 0;                // this module's opens of the block

bool HasField(const TThreadNameRecord* Record, size_t EndOffset)
{
    return LocalSize(const_cast<TThreadNameRecord*>(Record)) >= EndOffset;
}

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

// The longest list a usable block holds: a walk that goes further has met
// a damaged or circular list.
constexpr int kMaxThreadRecords = 0x10000;
// The most modules of one process that may attach the block.
constexpr LONG kMaxBlockModules = 0x1000;

// Whether the list from Head on is one the table can work with: at most
// kMaxThreadRecords records, each a block of the local heap of at least the
// oldest record size, its texts readable. A block that another party made
// under the table's name may hold anything.
bool WellFormedList(const TThreadNameRecord* Head)
{
    int count = 0;
    for (const TThreadNameRecord* r = Head; r != nullptr; ++count) {
        constexpr size_t kOldestRecordSize = offsetof(TThreadNameRecord, CreatorText);
        if (count >= kMaxThreadRecords || !IsHeapBlock(r, kOldestRecordSize))
            return false;
        if ((r->Name != nullptr && !IsReadableText(r->Name)) ||
            (HasField(r, offsetof(TThreadNameRecord, CreatorText) + 4) && r->CreatorText != nullptr &&
             !IsReadableText(r->CreatorText)))
            return false;
        r = r->Next;
    }
    return true;
}

// Whether a block found under the table's name can be attached: the view
// holds the whole block, both mutexes are mutexes of this process, the
// mapping's handle is a mapping, the module count is plausible, and the list
// is well formed (read under its mutex, taken within a bound).
bool UsableBlock(const TThreadNameBlock& Block)
{
    if (!ViewHolds(&Block, sizeof Block) || !IsHandleOfType(Block.FreezeMutex, L"Mutant") ||
        !IsHandleOfType(Block.ListMutex, L"Mutant") || !IsHandleOfType(Block.Mapping, L"Section") ||
        Block.RefCount < 1 || Block.RefCount > kMaxBlockModules)
        return false;
    const DWORD result = WaitForSingleObject(Block.ListMutex, kEngineMutexWaitMs);
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED)
        return false;
    const bool wellFormed = WellFormedList(Block.Head);
    ReleaseMutex(Block.ListMutex);
    return wellFormed;
}

TThreadNameRecord* FindRecord(DWORD ThreadId)
{
    for (TThreadNameRecord* r = g_Block->Head; r != nullptr; r = r->Next)
        if (r->ThreadId == ThreadId)
            return r;
    return nullptr;
}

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

bool OpenThreadNameBlock(bool* Created)
{
    if (Created != nullptr)
        *Created = false;
    TEngineMutex guard("voskExceptSettingsMtx");
    if (!guard.Owned()) {
        ReportUnusableObject("the engine's mutex can't be taken");
        return false;
    }
    if (g_Block != nullptr) {
        ++g_BlockOpens;
        return true;
    }
    TEngineSecurity security;
    const std::string name = ProcessObjectName("voskExceptThreadNameBuf");
    rtl::KernelHandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, &security.Attributes, PAGE_READWRITE, 0,
                                                 sizeof(TThreadNameBlock), name.c_str()));
    if (!mapping)
        return false;
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    rtl::MapView view(MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view)
        return false;
    auto* block = static_cast<TThreadNameBlock*>(view.get());
    if (existed) {
        // Used only when no one but this account can change it.
        if (!LetsInThisAccountAlone(mapping.get()) || !UsableBlock(*block)) {
            ReportUnusableObject("the thread-name block found under its name can't be used");
            return false;
        }
        InterlockedIncrement(&block->RefCount);
    } else {
        // The block keeps the creator's handles; the last module closes them.
        rtl::KernelHandle freezeMutex(CreateMutexA(nullptr, FALSE, nullptr));
        rtl::KernelHandle listMutex(CreateMutexA(nullptr, FALSE, nullptr));
        if (!freezeMutex || !listMutex)
            return false;
        block->RefCount = 1;
        block->FreezeMutex = freezeMutex.release();
        block->ListMutex = listMutex.release();
        block->Head = nullptr;
        block->Mapping = mapping.release();
        if (Created != nullptr)
            *Created = true;
    }
    g_Block = static_cast<TThreadNameBlock*>(view.release());
    g_BlockOpens = 1;
    return true;
}

void CloseThreadNameBlock()
{
    // Also without the engine's mutex (another party keeps it): the view
    // goes in any case.
    TEngineMutex guard("voskExceptSettingsMtx");
    if (g_Block == nullptr || --g_BlockOpens > 0)
        return;
    rtl::KernelHandle freezeMutex, listMutex, mapping;
    if (InterlockedDecrement(&g_Block->RefCount) == 0) {
        // The last module frees the table; the handles are taken out of the
        // block before its view goes. A table whose mutex stays taken keeps
        // its records.
        {
            TTableLock lock(kEngineMutexWaitMs);
            while (lock.Owned() && g_Block->Head != nullptr) {
                TThreadNameRecord* record = g_Block->Head;
                g_Block->Head = record->Next;
                FreeRecord(record, true);
            }
        }
        freezeMutex.reset(g_Block->FreezeMutex);
        listMutex.reset(g_Block->ListMutex);
        mapping.reset(g_Block->Mapping);
    }
    UnmapViewOfFile(g_Block);
    g_Block = nullptr;
}

DWORD OldestNamedThread()
{
    TTableLock lock(kEngineMutexWaitMs);
    if (!lock.Owned())
        return 0;
    const TThreadNameRecord* last = g_Block->Head;
    while (last != nullptr && last->Next != nullptr)
        last = last->Next;
    return last != nullptr ? last->ThreadId : 0;
}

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
    TTableLock lock(kEngineMutexWaitMs);
    if (!lock.Owned())
        return;
    TThreadNameRecord* old = FindRecord(ThreadId);
    std::string name = Name, creatorText = CreatorText;
    uint32_t creatorAddress = CreatorAddress;
    DWORD creatorThreadId = CreatorThreadId;
    rtl::KernelHandle handle;
    if (old != nullptr) {
        Unlink(old);
        if (name.empty())
            name = TextOf(old->Name);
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
    const bool keep = !Name.empty() || CreatorAddress != 0;
    if (keep) {
        if (!handle && ThreadHandle != nullptr)
            DuplicateHandle(GetCurrentProcess(), ThreadHandle, GetCurrentProcess(), handle.put(), kThreadRecordAccess,
                            FALSE, 0);
        if (!handle)
            handle.reset(OpenThreadById(ThreadId, kThreadRecordAccess));
        if (handle) {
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
    handle.reset();
    if (old != nullptr)
        FreeRecord(old, false);
    for (TThreadNameRecord* r = g_Block->Head; r != nullptr; r = r->Next) {
        if (HasField(r, sizeof(TThreadNameRecord)) && r->Handle != nullptr &&
            WaitForSingleObject(r->Handle, 0) == WAIT_OBJECT_0) {
            Unlink(r);
            FreeRecord(r, true);
            break;
        }
    }
}

void SetThreadName(DWORD ThreadId, const std::string& Name) { ThreadNameRegistry(ThreadId, nullptr, Name, 0, 0, ""); }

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

std::string GetThreadDisplayName(DWORD ThreadId, bool ShowHidden)
{
    uint32_t address;
    std::string name;
    DWORD creator;
    return GetThreadDisplayName(ThreadId, ShowHidden, address, name, creator);
}

}  // namespace crashreport
