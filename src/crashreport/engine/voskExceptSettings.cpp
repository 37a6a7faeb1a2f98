#include "crashreport/engine/voskExceptSettings.h"

#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptModules.h"
#include "crashreport/engine/voskExceptNamedObjects.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/engine/voskExceptThreads.h"
#include "crashreport/support/voskCrypt.h"
#include "crashreport/support/voskDisAsm.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "rtl/ComponentStream.h"
#include "rtl/ResourceModules.h"
#include "rtl/SysUtils.h"

namespace crashreport {

namespace {
constexpr uint8_t t = kSettingText, i = kSettingInt, b = kSettingBool;
}  // namespace

const TSettingDefault SettingsDefaults[kSettingsDefaultCount] = {
    {"Enabled", b, 0, ""},
    {"NoSettings", b, 1, ""},
    {"CheckFileCrc", b, 1, ""},
    {"CheckFreeze", b, 0, ""},
    {"FreezeTimeout", i, 60, ""},
    {"AutoSave", b, 1, ""},
    {"AutoSaveIfNotSent", b, 1, ""},
    {"AutoSend", b, 0, ""},
    {"AutoSendBox", b, 0, ""},
    {"AutoClip", b, 1, ""},
    {"PauseThreads", b, 0, ""},
    {"PlWaitBox", b, 1, ""},
    {"AutoContinue", b, 0, ""},
    {"AutoRestart", i, 0, ""},
    {"AutoClose", i, 0, ""},
    {"AutoDelay", i, 60, ""},
    {"SendBtnVis", b, 1, ""},
    {"SaveBtnVis", b, 0, ""},
    {"PrintBtnVis", b, 0, ""},
    {"ShowBtnVis", b, 1, ""},
    {"ContinueBtnVis", b, 1, ""},
    {"RestartBtnVis", b, 1, ""},
    {"CloseBtnVis", b, 1, ""},
    {"FocusedBtn", b, 0, ""},
    {"SendAssis", t, 0, ""},
    {"SaveAssis", t, 0, ""},
    {"PrintAssis", t, 0, ""},
    {"AutoShowBugRep", b, 0, ""},
    {"UglyBtns", b, 0, ""},
    {"MailAddr", t, 0, ""},
    {"SendInBackgr", b, 1, ""},
    {"MailAsSmtpServer", b, 0, ""},
    {"MailAsSmtpClient", b, 0, ""},
    {"UploadViaHttp", b, 0, ""},
    {"MailViaMapi", b, 1, ""},
    {"MailViaMailto", b, 1, ""},
    {"SmtpServer", t, 0, ""},
    {"SmtpPort", i, 25, ""},
    {"SmtpAccount", t, 0, ""},
    {"SmtpPassword", t, 0, ""},
    {"HttpServer", t, 0, ""},
    {"HttpPort", i, 80, ""},
    {"HttpAccount", t, 0, ""},
    {"HttpPassword", t, 0, ""},
    {"AttachBugRep", b, 1, ""},
    {"AttachBugRepFile", b, 1, ""},
    {"DelBugRepFile", b, 1, ""},
    {"BugRepSendAs", t, 0, "bugreport.txt"},
    {"BugRepZip", t, 0, ""},
    {"ScrShotDepth", i, 0, ""},
    {"ScrShotAppOnly", b, 1, ""},
    {"ScrShotSendAs", t, 0, "screenshot.png"},
    {"ScrShotZip", t, 0, ""},
    {"AddAttachs", t, 0, ""},
    {"MailFrom", t, 0, ""},
    {"AddFields", t, 0, ""},
    {"BugRepFile", t, 0, "bugreport.txt"},
    {"AppendBugReps", b, 1, ""},
    {"BugRepFileSize", i, 100000, ""},
    {"NoDupExcepts", b, 1, ""},
    {"NoDupFreezes", b, 1, ""},
    {"DupExceptDef", b, 1, ""},
    {"DupFreezeDef", b, 2, ""},
    {"ListThreads", b, 1, ""},
    {"CpuRegs", b, 1, ""},
    {"StackDump", b, 1, ""},
    {"ShowDisAsm", b, 1, ""},
    {"HideUglyItems", b, 0, ""},
    {"ShowRelAddrs", b, 1, ""},
    {"ShowRelLines", b, 1, ""},
    {"FormatDisAsm", b, 0, ""},
    {"LimitDisAsm", i, 5, ""},
    {"Plugins", t, 0, "modules|processes|hardware"},
    {"F1Classes", t, 0, ""},
    {"F1NoBugRep", b, 0, ""},
    {"F1NoScrShot", b, 0, ""},
    {"F1NoHandlers", b, 0, ""},
    {"F1NoSuspend", b, 0, ""},
    {"F1ShowCfg", b, 0, ""},
    {"F1Assis", t, 0, ""},
    {"F2Classes", t, 0, ""},
    {"F2NoBugRep", b, 0, ""},
    {"F2NoScrShot", b, 0, ""},
    {"F2NoHandlers", b, 0, ""},
    {"F2NoSuspend", b, 0, ""},
    {"F2ShowCfg", b, 0, ""},
    {"F2Assis", t, 0, ""},
    {"GnNoBugRep", b, 0, ""},
    {"GnNoScrShot", b, 0, ""},
    {"GnNoHandlers", b, 0, ""},
    {"GnNoSuspend", b, 0, ""},
    {"GnShowCfg", b, 0, ""},
    {"GnAssis", t, 0, ""},
    {"TitleBar", t, 0, "%appname%"},
    {"ExceptMsg", t, 0, "An error occurred in the application."},
    {"FrozenMsg", t, 0, "The application seems to be frozen."},
    {"BitFaultMsg", t, 0, "The file \"%modname%\" seems to be corrupt!"},
    {"SendBtnTxt", t, 0, "send bug report"},
    {"SaveBtnTxt", t, 0, "save bug report"},
    {"PrintBtnTxt", t, 0, "print bug report"},
    {"ShowBtnTxt", t, 0, "show bug report"},
    {"ContinueBtnTxt", t, 0, "continue bug report"},
    {"RestartBtnTxt", t, 0, "restart bug report"},
    {"CloseBtnTxt", t, 0, "close bug report"},
    {"OkBtnTxt", t, 0, "&OK"},
    {"DetailsBtnTxt", t, 0, "&Details"},
    {"PlWaitTitle", t, 0, "Information"},
    {"PlWaitText", t, 0, "Please wait a moment..."},
    {"MailSubj", t, 0, "bug report"},
    {"MailBody", t, 0, "please find the bug report attached"},
    {"SendBoxTitle", t, 0, "Sending bug report..."},
    {"PrepAttMsg", t, 0, "Prepare attachments..."},
    {"MxLookMsg", t, 0, "Searching for mail server..."},
    {"ConnMsg", t, 0, "Connecting to server..."},
    {"AuthMsg", t, 0, "Authentication..."},
    {"SendMailMsg", t, 0, "Sending mail..."},
    {"FieldMsg", t, 0, "Setting fields..."},
    {"SendAttMsg", t, 0, "Sending attachments..."},
    {"SendFinalMsg", t, 0, "Finalizing..."},
    {"SendFailMsg", t, 0, "Sorry, sending the bug report didn't work."},
    {"VersionVar", i, 0, ""},
};

namespace {

void DefaultMessage(const std::string& Text) { MessageBoxA(nullptr, Text.c_str(), "voskExcept", MB_OK); }
TSettingsMessageProc g_Message = DefaultMessage;

// A parsed array starts with room for 131 records and grows by half its
// size (at least 20 records), so that a resource of any size loads in time
// proportional to it.
constexpr uint32_t kInitialCapacity = 131, kMinGrowth = 20;
// The largest record array an entry may hold (also a bound for a block that
// another party made).
constexpr uint32_t kMaxRecords = 0x4000000;

char* LocalText(const std::string& Text)
{
    auto* p = static_cast<char*>(LocalAlloc(LPTR, Text.size() + 1));
    if (p != nullptr)
        std::memcpy(p, Text.data(), Text.size());
    return p;
}

TSettingRecord* AppendRecord(TModuleSettingsEntry& Entry, const std::string& Name, uint8_t Type)
{
    if (Entry.Records == nullptr || Entry.Count >= Entry.Capacity) {
        const uint32_t capacity =
            Entry.Records == nullptr ? kInitialCapacity : Entry.Capacity + std::max(kMinGrowth, Entry.Capacity / 2);
        if (capacity > kMaxRecords)
            return nullptr;
        auto* grown = static_cast<TSettingRecord*>(LocalAlloc(LPTR, capacity * sizeof(TSettingRecord)));
        if (grown == nullptr)
            return nullptr;
        if (Entry.Records != nullptr) {
            std::memcpy(grown, Entry.Records, Entry.Count * sizeof(TSettingRecord));
            LocalFree(Entry.Records);
        }
        Entry.Records = grown;
        Entry.Capacity = capacity;
    }
    TSettingRecord& record = Entry.Records[Entry.Count++];
    record.Name = LocalText(Name);
    record.Type = Type;
    return &record;
}

using rtl::TReader;

// A stored wide text (UTF-16 bytes, or UTF-8) in the given code page.
std::string WideBytesToAnsi(const std::string& Bytes, UINT CodePage, bool Utf8)
{
    std::wstring wide;
    if (Utf8) {
        wide = rtl::StringToWide(Bytes, CP_UTF8);
    } else {
        wide.resize(Bytes.size() / 2);
        std::memcpy(wide.data(), Bytes.data(), wide.size() * 2);
    }
    return rtl::WideToString(wide, CodePage);
}

// This module's view of the shared block and the number of its uses by this
// module (entries held and other opens); both change under the mutex.
TSharedSettingsBlock* g_Block = nullptr;
LONG g_BlockUses = 0;
TIVESettings* g_EngineSettings = nullptr;
const TAssistantAccess* g_AssistantAccess = nullptr;

// The shared block's lock, held for the guard's lifetime when Held.
class TBlockLock {
public:
    explicit TBlockLock(bool Held) : block_(Held ? g_Block : nullptr)
    {
        if (block_ != nullptr)
            EnterCriticalSection(&block_->Lock);
    }
    ~TBlockLock()
    {
        if (block_ != nullptr)
            LeaveCriticalSection(&block_->Lock);
    }
    TBlockLock(const TBlockLock&) = delete;
    TBlockLock& operator=(const TBlockLock&) = delete;

private:
    TSharedSettingsBlock* block_;
};

// Parses the module's resource into the entry; a parse message is handed
// back for the caller to show once it holds no lock.
void LoadEntry(TModuleSettingsEntry& Entry, std::string& Message)
{
    ParseSettingsData(FindSettingsResource(Entry.Module), Entry, &Message);
    // Stored passwords are kept enciphered; the records hold the plain text.
    const struct {
        const char* Password;
        const char* Server;
        const char* Account;
    } secrets[] = {{"SmtpPassword", "SmtpServer", "SmtpAccount"}, {"HttpPassword", "HttpServer", "HttpAccount"}};
    for (const auto& s : secrets) {
        TSettingRecord* record = FindSettingRecord(&Entry, s.Password);
        if (record == nullptr || record->TextValue == nullptr)
            continue;
        auto text = [&](const char* name) {
            const TSettingRecord* r = FindSettingRecord(&Entry, name);
            return r != nullptr && r->TextValue != nullptr ? std::string(r->TextValue) : std::string();
        };
        std::string plain = Base64Decode(record->TextValue);
        DecipherStoredPassword(plain, text(s.Account), text(s.Server));
        LocalFree(record->TextValue);
        record->TextValue = plain.empty() ? nullptr : LocalText(plain);
    }
}

TModuleSettingsEntry* AcquireEntry(HMODULE Module)
{
    if (FindSettingsResource(Module).empty())
        return nullptr;
    TSharedSettingsBlock* block = OpenSharedSettings();
    if (block == nullptr)
        return nullptr;
    EnterCriticalSection(&block->Lock);
    TModuleSettingsEntry** link = &block->First;
    while (*link != nullptr && (*link)->Module != Module)
        link = &(*link)->Next;
    TModuleSettingsEntry* entry = *link;
    std::string message;
    if (entry == nullptr) {
        entry = static_cast<TModuleSettingsEntry*>(LocalAlloc(LPTR, sizeof(TModuleSettingsEntry)));
        if (entry != nullptr) {
            entry->Module = Module;
            LoadEntry(*entry, message);
            *link = entry;
        }
    }
    if (entry != nullptr)
        ++entry->RefCount;
    LeaveCriticalSection(&block->Lock);
    if (!message.empty())
        g_Message(message);
    if (entry == nullptr)
        CloseSharedSettings();
    return entry;
}

void ReleaseEntry(TModuleSettingsEntry* Entry)
{
    if (Entry == nullptr || g_Block == nullptr)
        return;
    EnterCriticalSection(&g_Block->Lock);
    if (--Entry->RefCount == 0) {
        for (TModuleSettingsEntry** link = &g_Block->First; *link != nullptr; link = &(*link)->Next) {
            if (*link == Entry) {
                *link = Entry->Next;
                break;
            }
        }
        FreeSettingsRecords(*Entry);
        LocalFree(Entry);
    }
    LeaveCriticalSection(&g_Block->Lock);
    CloseSharedSettings();
}

// A copy of Source's records (none for a module without a resource) that
// only its holder sees: the entry is in no list of the block, and it keeps
// the block open until it is freed.
TModuleSettingsEntry* CopyEntry(const TModuleSettingsEntry* Source, HMODULE Module)
{
    if (OpenSharedSettings() == nullptr)
        return nullptr;
    auto* copy = static_cast<TModuleSettingsEntry*>(LocalAlloc(LPTR, sizeof(TModuleSettingsEntry)));
    if (copy == nullptr) {
        CloseSharedSettings();
        return nullptr;
    }
    copy->Module = Module;
    copy->RefCount = 1;
    if (Source == nullptr)
        return copy;
    TBlockLock lock(true);
    for (uint32_t n = 0; n < Source->Count; ++n) {
        const TSettingRecord& from = Source->Records[n];
        TSettingRecord* to = AppendRecord(*copy, from.Name != nullptr ? from.Name : "", from.Type);
        if (to == nullptr)
            break;
        to->BoolValue = from.BoolValue;
        to->IntValue = from.IntValue;
        to->TextValue = from.TextValue != nullptr ? LocalText(from.TextValue) : nullptr;
    }
    return copy;
}

void FreeCopiedEntry(TModuleSettingsEntry* Entry)
{
    if (Entry == nullptr)
        return;
    {
        TBlockLock lock(true);
        FreeSettingsRecords(*Entry);
    }
    LocalFree(Entry);
    CloseSharedSettings();
}

}  // namespace

void SetSettingsMessageProc(TSettingsMessageProc Proc) { g_Message = Proc != nullptr ? Proc : DefaultMessage; }

namespace {

// Arrays of fewer records are searched from the start; larger ones through
// an index.
constexpr uint32_t kIndexedFrom = 64;

// Record arrays freed by this module (a freed array's entry may be reused).
LONG g_FreedArrays = 0;

// The index of one entry's records: an open-addressed table of record
// numbers + 1 (0: free), holding the first record of each name. Valid for
// the first Count records while no record array has been freed since it was
// made (by this module or, through the block's generation, by another).
struct TRecordIndex {
    uint32_t Count = 0;
    LONG FreedHere = 0;
    LONG FreedInBlock = 0;
    std::vector<uint32_t> Slots;
};
std::unordered_map<const TModuleSettingsEntry*, TRecordIndex>& RecordIndexes()
{
    static std::unordered_map<const TModuleSettingsEntry*, TRecordIndex> indexes;
    return indexes;
}

uint32_t NameHash(const char* Name)
{
    uint32_t hash = 2166136261u;
    for (const char* p = Name; *p != 0; ++p)
        hash = (hash ^ static_cast<uint8_t>(*p)) * 16777619u;
    return hash;
}

// The slot that holds Name, or the free slot where it would go.
uint32_t& SlotOf(TRecordIndex& Index, const TSettingRecord* Records, const char* Name)
{
    const uint32_t mask = static_cast<uint32_t>(Index.Slots.size()) - 1;
    for (uint32_t at = NameHash(Name) & mask;; at = (at + 1) & mask) {
        uint32_t& slot = Index.Slots[at];
        if (slot == 0 || std::strcmp(Records[slot - 1].Name, Name) == 0)
            return slot;
    }
}

// Adds the records from the index's count up to the entry's; the table is
// made anew, twice as large, when it would be more than half full.
void ExtendIndex(TRecordIndex& Index, const TModuleSettingsEntry& Entry)
{
    if (Index.Slots.size() < size_t{Entry.Count} * 2) {
        size_t size = 256;
        while (size < size_t{Entry.Count} * 2)
            size *= 2;
        Index.Slots.assign(size, 0);
        Index.Count = 0;
    }
    for (uint32_t n = Index.Count; n < Entry.Count; ++n) {
        if (Entry.Records[n].Name == nullptr)
            continue;
        uint32_t& slot = SlotOf(Index, Entry.Records, Entry.Records[n].Name);
        if (slot == 0)
            slot = n + 1;
    }
    Index.Count = Entry.Count;
}

}  // namespace

TSettingRecord* FindSettingRecord(TModuleSettingsEntry* Entry, const std::string& Name)
{
    if (Entry == nullptr || Entry->Records == nullptr)
        return nullptr;
    if (Entry->Count < kIndexedFrom) {
        for (uint32_t n = 0; n < Entry->Count; ++n)
            if (Entry->Records[n].Name != nullptr && Name == Entry->Records[n].Name)
                return &Entry->Records[n];
        return nullptr;
    }
    TRecordIndex& index = RecordIndexes()[Entry];
    const LONG freedInBlock = g_Block != nullptr ? g_Block->Generation : 0;
    if (index.FreedHere != g_FreedArrays || index.FreedInBlock != freedInBlock || index.Count > Entry->Count) {
        index = TRecordIndex();
        index.FreedHere = g_FreedArrays;
        index.FreedInBlock = freedInBlock;
    }
    if (index.Count < Entry->Count)
        ExtendIndex(index, *Entry);
    const uint32_t slot = SlotOf(index, Entry->Records, Name.c_str());
    return slot != 0 ? &Entry->Records[slot - 1] : nullptr;
}

void FreeSettingsRecords(TModuleSettingsEntry& Entry)
{
    if (Entry.Records != nullptr) {
        // Every index made before no longer counts (the entry, or another
        // at its address, may hold other names next time).
        RecordIndexes().erase(&Entry);
        ++g_FreedArrays;
        if (g_Block != nullptr)
            InterlockedIncrement(&g_Block->Generation);
    }
    for (uint32_t n = 0; n < Entry.Count; ++n) {
        if (Entry.Records[n].Name != nullptr)
            LocalFree(Entry.Records[n].Name);
        if (Entry.Records[n].TextValue != nullptr)
            LocalFree(Entry.Records[n].TextValue);
    }
    if (Entry.Records != nullptr)
        LocalFree(Entry.Records);
    Entry.Records = nullptr;
    Entry.Count = 0;
    Entry.Capacity = 0;
}

namespace {

// One record's value as the stream gives it.
struct TSettingValue {
    uint8_t RecordType = kSettingInt;
    int32_t Value = 0;
    std::string Text;
};

enum class TValueRead { Read, Cut, UnknownType };

// The value that follows a record's type byte: integers of 1, 2 or 4
// bytes, Booleans, and texts (short, long, wide and UTF-8, the last two in
// the ANSI code page).
TValueRead ReadSettingValue(TReader& Reader, uint8_t Type, TSettingValue& Out)
{
    bool ok = true;
    switch (Type) {
    case rtl::kValueInt8: {
        int8_t v = 0;
        ok = Reader.Value(v);
        Out.Value = v;
        break;
    }
    case rtl::kValueInt16: {
        int16_t v = 0;
        ok = Reader.Value(v);
        Out.Value = v;
        break;
    }
    case rtl::kValueInt32:
        ok = Reader.Value(Out.Value);
        break;
    case rtl::kValueString:
        Out.RecordType = kSettingText;
        ok = Reader.Short(Out.Text);
        break;
    case rtl::kValueFalse:
    case rtl::kValueTrue:
        Out.RecordType = kSettingBool;
        Out.Value = Type == rtl::kValueTrue;
        break;
    case rtl::kValueLongString:
        Out.RecordType = kSettingText;
        ok = Reader.Long(Out.Text);
        break;
    case rtl::kValueWideString:
        Out.RecordType = kSettingText;
        ok = Reader.Long(Out.Text, 2);
        Out.Text = WideBytesToAnsi(Out.Text, CP_ACP, false);
        break;
    case rtl::kValueUtf8String:
        Out.RecordType = kSettingText;
        ok = Reader.Long(Out.Text);
        Out.Text = WideBytesToAnsi(Out.Text, CP_ACP, true);
        break;
    default:
        return TValueRead::UnknownType;
    }
    return ok ? TValueRead::Read : TValueRead::Cut;
}

// Appends the record; false when there is no room for it.
bool StoreSettingRecord(TModuleSettingsEntry& Entry, const std::string& Name, const TSettingValue& Value)
{
    TSettingRecord* record = AppendRecord(Entry, Name, Value.RecordType);
    if (record == nullptr)
        return false;
    if (Value.RecordType == kSettingBool)
        record->BoolValue = static_cast<uint8_t>(Value.Value);
    else
        record->IntValue = Value.Value;
    if (!Value.Text.empty())
        record->TextValue = LocalText(Value.Text);
    return true;
}

}  // namespace

bool ParseSettingsData(const std::string& Data, TModuleSettingsEntry& Entry, std::string* Message)
{
    FreeSettingsRecords(Entry);
    TReader reader(Data);
    std::string signature, className, objectName;
    if (!reader.Bytes(4, signature) || signature != "TPF0" || !reader.Short(className) || className != "TVoskExcept" ||
        !reader.Short(objectName) || objectName != "voskExcept")
        return false;
    Entry.Records = static_cast<TSettingRecord*>(LocalAlloc(LPTR, kInitialCapacity * sizeof(TSettingRecord)));
    Entry.Capacity = Entry.Records != nullptr ? kInitialCapacity : 0;
    for (;;) {
        std::string name;
        uint8_t type;
        if (!reader.Short(name) || name.empty() || !reader.Value(type))
            break;
        TSettingValue value;
        const TValueRead read = ReadSettingValue(reader, type, value);
        if (read == TValueRead::UnknownType) {
            // The records read so far stay.
            const std::string message =
                "Internal error: Invalid settings resource (" + UIntToHexPad(type, 1, '0') + ").";
            if (Message != nullptr)
                *Message = message;
            else
                g_Message(message);
            return true;
        }
        if (read == TValueRead::Cut || !StoreSettingRecord(Entry, name, value))
            break;
    }
    return true;
}

std::string FindSettingsResource(HMODULE Module)
{
    if (Module == nullptr)
        return {};
    // First in the library that carries the module's resources, then in the
    // module itself.
    const HMODULE resources = rtl::FindResourceModule(Module);
    std::string data;
    if (resources != Module)
        data = LoadResourceData(resources, MAKEINTRESOURCEA(10), "TVOSKEXCEPT");
    return !data.empty() ? data : LoadResourceData(Module, MAKEINTRESOURCEA(10), "TVOSKEXCEPT");
}

void DecipherStoredPassword(std::string& Data, const std::string& Account, const std::string& Server)
{
    DecipherString(Data, Server, kStoredPasswordCounter1);
    DecipherString(Data, Account, kStoredPasswordCounter2);
}

namespace {

// The most modules of one process that may attach the block: a block
// beyond it is damaged.
constexpr LONG kMaxBlockModules = 0x1000;

// Whether the block's lock can be entered without waiting for ever on the
// calling thread: free (no holder counted), or held by a live thread of
// this process other than the calling one (held by the calling thread, the
// lock would stay taken after its use and stop every other thread).
bool UsableSharedLock(const CRITICAL_SECTION& Lock)
{
    if (Lock.RecursionCount < 0 || (Lock.OwningThread == nullptr) != (Lock.RecursionCount == 0))
        return false;
    // A free lock counts no holder (-1): entering one that counts another
    // would wait for a release that never comes.
    if (Lock.OwningThread == nullptr)
        return Lock.LockCount == -1;
    const auto owner = static_cast<DWORD>(reinterpret_cast<uintptr_t>(Lock.OwningThread));
    if (owner == GetCurrentThreadId())
        return false;
    const rtl::KernelHandle thread(OpenThreadById(owner, THREAD_QUERY_LIMITED_INFORMATION | SYNCHRONIZE));
    return thread && GetProcessIdOfThread(thread.get()) == GetCurrentProcessId() &&
           WaitForSingleObject(thread.get(), 0) == WAIT_TIMEOUT;
}

// Whether the entry list is well formed: at most kMaxBlockModules entries,
// each a local-heap block with a record array of its count, every name and
// text readable. The texts are read under a guard of their own.
bool WellFormedEntries(const TModuleSettingsEntry* First)
{
    int entries = 0;
    for (const TModuleSettingsEntry* e = First; e != nullptr; e = e->Next) {
        if (++entries > kMaxBlockModules || !IsHeapBlock(e, sizeof *e) || e->Count > e->Capacity ||
            e->Capacity > kMaxRecords || (e->Records == nullptr) != (e->Capacity == 0) ||
            (e->Records != nullptr && !IsHeapBlock(e->Records, e->Capacity * sizeof(TSettingRecord))))
            return false;
        // Every text read to its end (volatile: the reads must happen).
        volatile size_t length = 0;
        auto body = [&] {
            for (uint32_t n = 0; n < e->Count; ++n) {
                if (e->Records[n].Name != nullptr)
                    length = std::strlen(e->Records[n].Name);
                if (e->Records[n].TextValue != nullptr)
                    length = std::strlen(e->Records[n].TextValue);
            }
        };
        if (!Guarded(body))
            return false;
    }
    return true;
}

// Whether a block found under the settings block's name can be attached:
// its access list lets in this account alone, the view holds the whole
// block, the mapping's handle is a mapping, the module count is plausible,
// the lock can be entered (UsableSharedLock), and the entry list is well
// formed.
bool UsableSettingsBlock(HANDLE Mapping, const TSharedSettingsBlock& Block)
{
    return LetsInThisAccountAlone(Mapping) && ViewHolds(&Block, sizeof Block) &&
           IsHandleOfType(Block.Mapping, L"Section") && Block.RefCount >= 1 && Block.RefCount <= kMaxBlockModules &&
           UsableSharedLock(Block.Lock) && WellFormedEntries(Block.First);
}

}  // namespace

TSharedSettingsBlock* OpenSharedSettings()
{
    const char* failure = nullptr;
    {
        TEngineMutex mutex("voskExceptSettingsMtx");
        if (!mutex.Owned()) {
            failure = "the engine's mutex can't be taken";
        } else if (g_Block == nullptr) {
            TEngineSecurity security;
            const std::string name = ProcessObjectName("voskExceptSettingsBuf");
            rtl::KernelHandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, &security.Attributes, PAGE_READWRITE, 0,
                                                         sizeof(TSharedSettingsBlock), name.c_str()));
            const DWORD error = GetLastError();
            const bool created = mapping && error != ERROR_ALREADY_EXISTS;
            if (!mapping && error != ERROR_INVALID_HANDLE)
                mapping.reset(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()));
            rtl::MapView view(mapping ? MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr);
            auto* block = static_cast<TSharedSettingsBlock*>(view.get());
            if (block == nullptr) {
                // ERROR_INVALID_HANDLE: an object of another kind has the
                // name; ERROR_ACCESS_DENIED: one that does not let us in.
                failure = error == ERROR_INVALID_HANDLE || error == ERROR_ACCESS_DENIED
                              ? "the settings block's name is taken"
                              : "";
            } else if (created) {
                // The creator's handle stays open for the block's life; the
                // last module to close the block closes it.
                block->RefCount = 0;
                block->Mapping = mapping.release();
                InitializeCriticalSection(&block->Lock);
                block->First = nullptr;
                block->Generation = 0;
            } else if (!UsableSettingsBlock(mapping.get(), *block)) {
                failure = "the settings block found under its name can't be used";
            }
            if (failure == nullptr) {
                g_Block = static_cast<TSharedSettingsBlock*>(view.release());
                ++g_Block->RefCount;  // one more module
            }
        }
        if (failure == nullptr)
            ++g_BlockUses;
    }
    if (failure != nullptr) {
        // A block that can't be made at all is told to the user; one that
        // someone else holds under the name only to the debugger.
        if (*failure == 0)
            g_Message("internal error (opening settings buffer)");
        else
            ReportUnusableObject(failure);
        return nullptr;
    }
    return g_Block;
}

void CloseSharedSettings()
{
    TEngineMutex mutex("voskExceptSettingsMtx");
    if (g_Block == nullptr || --g_BlockUses > 0)
        return;
    // This module's last use: its view goes; the last module also frees the
    // lock and the mapping (its handle read before the view is unmapped).
    TSharedSettingsBlock* block = g_Block;
    g_Block = nullptr;
    HANDLE mapping = nullptr;
    if (--block->RefCount == 0) {
        DeleteCriticalSection(&block->Lock);
        mapping = block->Mapping;
    }
    UnmapViewOfFile(block);
    if (mapping != nullptr)
        CloseHandle(mapping);
}

// ---------------------------------------------------------------------------
// Variables

std::string ExpandSettingVars(HMODULE Module, const std::string& Text, const std::string& ExceptClass,
                              const std::string& BugReport, const std::string& ExceptMsg)
{
    std::string s = Text;
    const std::string exe = GetModuleFileNameText(nullptr);
    const std::string mod = GetModuleFileNameText(Module);
    ReplaceText(s, "%appname%", ExtractName(exe));
    ReplaceText(s, "%modname%", ExtractName(mod));
    const struct {
        const char* Var;
        HMODULE Module;
        const std::string& File;
    } versions[] = {{"%appversion%", GetModuleHandleA(nullptr), exe}, {"%modversion%", Module, mod}};
    for (const auto& v : versions) {
        if (PosText(v.Var, s) == 0)
            continue;
        std::string version = NewSettings(v.Module)->GetVersion();
        if (version.empty()) {
            const uint64_t file = GetFileVersion(v.File);
            version = file != 0 ? FileVersionToStr(file) : "?";
        }
        ReplaceText(s, v.Var, version);
    }
    ReplaceText(s, "%exceptClass%", ExceptClass);
    ReplaceText(s, "%exceptMsg%", ExceptMsg.empty() ? std::string("Unknown") : ExceptMsg);
    ReplaceText(s, "%bugReport%", BugReport);
    ReplaceText(s, "%LF%", "\r\n");
    SYSTEMTIME now;
    GetLocalTime(&now);
    char date[16], time[32];
    std::snprintf(date, sizeof date, "%04u-%02u-%02u", now.wYear, now.wMonth, now.wDay);
    std::snprintf(time, sizeof time, "%02u:%02u:%02u, %ums", now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    ReplaceText(s, "%datetime%", std::string(date) + ", " + time);
    ReplaceText(s, "%date%", date);
    ReplaceText(s, "%time%", time);
    ReplaceText(s, "%computerName%", GetComputerNameText());
    const struct {
        const char* Var;
        int Folder;
    } folders[] = {{"%userappdata%", CSIDL_APPDATA}, {"%commonappdata%", CSIDL_COMMON_APPDATA}};
    for (const auto& f : folders) {
        if (PosText(f.Var, s) == 0)
            continue;
        char path[MAX_PATH + 1] = {};
        const bool found = SHGetFolderPathA(nullptr, f.Folder, nullptr, 0, path) == S_OK && path[0] != 0;
        ReplaceText(s, f.Var, found ? std::string(path) : ExtractFolder(exe));
    }
    return s;
}

// ---------------------------------------------------------------------------
// Settings objects

namespace {

// The text held by the variable at Module + Offset (the module's version).
// The variable must lie inside the module's image, and its text is read
// only as far as it is readable and at most 1024 characters long.
std::string ReadVersionVariable(HMODULE Module, int32_t Offset)
{
    PIMAGE_NT_HEADERS nt = GetImageNtHeaders(Module);
    if (nt == nullptr || Offset <= 0)
        return {};
    const uint32_t size = GetImageSizeOfImage(nt);
    if (size < sizeof(uint32_t) || static_cast<uint32_t>(Offset) > size - sizeof(uint32_t))
        return {};
    uint32_t address = 0;
    if (!ReadMemorySafe(reinterpret_cast<uint32_t>(Module) + static_cast<uint32_t>(Offset), &address, sizeof address) ||
        address == 0)
        return {};
    constexpr size_t kMaxLength = 1024;
    std::string text;
    while (text.size() < kMaxLength) {
        char chunk[64];
        // Never across a page end that the text may not reach.
        const uint32_t count = std::min<uint32_t>(sizeof chunk, 0x1000 - (address & 0xFFF));
        if (!ReadMemorySafe(address, chunk, count))
            return {};
        const auto* end = static_cast<const char*>(std::memchr(chunk, 0, count));
        text.append(chunk, end != nullptr ? static_cast<size_t>(end - chunk) : count);
        if (end != nullptr)
            return text.size() <= kMaxLength ? text : std::string();
        address += count;
    }
    return {};
}

}  // namespace

void SetAssistantAccess(const TAssistantAccess* Access) { g_AssistantAccess = Access; }

TSettingsRef NewSettings(HMODULE Module) { return TSettingsRef(new TIVESettings(Module, true)); }

TIVESettings::TIVESettings(HMODULE Module, bool Load)
{
    if (Load) {
        entry_ = AcquireEntry(Module);
        valid_ = entry_ != nullptr;
    }
    module_ = Module;
    // "VersionVar": the offset from the module handle of a text variable
    // holding the module's version.
    int32_t offset = 0;
    {
        TBlockLock lock(entry_ != nullptr);
        if (const TSettingRecord* var = FindRecord("VersionVar", true, kSettingInt, false))
            offset = var->IntValue;
    }
    if (offset != 0)
        version_ = ReadVersionVariable(Module, offset);
}

// The copy is writable also when Source is not valid (a module without a
// resource, such as the shipped library): its own records start empty and
// its reads fall back as Source's do.
TIVESettings::TIVESettings(TIVESettings& Source, TCopyRecords) : module_(Source.module_), version_(Source.version_)
{
    entry_ = CopyEntry(Source.entry_, Source.module_);
    copied_ = entry_ != nullptr;
    valid_ = copied_;
}

TSettingsRef CopySettings(TIVESettings& Source)
{
    return TSettingsRef(new TIVESettings(Source, TIVESettings::TCopyRecords{}));
}

TIVESettings::~TIVESettings()
{
    if (g_EngineSettings == this)
        g_EngineSettings = nullptr;
    {
        rtl::CriticalSectionLock lock(listLock_.native());
        if (auto fields = rtl::QueryIntf<IVEFieldsEx>(addFields_.get()))
            fields->ClearSettings();
        if (auto attachments = rtl::QueryIntf<IVEAttachmentsEx>(addAttachs_.get()))
            attachments->ClearSettings();
    }
    if (copied_)
        FreeCopiedEntry(entry_);
    else
        ReleaseEntry(entry_);
}

void* TIVESettings::GetInterface(REFIID iid)
{
    if (IsEqualGUID(iid, __uuidof(IVESettings)))
        return static_cast<IVESettings*>(static_cast<IVEModuleSettings*>(this));
    return TInterfaced::GetInterface(iid);
}

const TSettingRecord* TIVESettings::FindRecord(const std::string& Name, bool UseDefaults, uint8_t Type, bool Create)
{
    if (const TSettingRecord* own = OwnRecord(Name, Type, Create))
        return own;
    if (!UseDefaults)
        return nullptr;
    // The defaults as records, made once.
    static TSettingRecord* defaults = [] {
        auto* records = new TSettingRecord[kSettingsDefaultCount]{};
        for (int n = 0; n < kSettingsDefaultCount; ++n) {
            const TSettingDefault& d = SettingsDefaults[n];
            records[n].Name = const_cast<char*>(d.Name);
            records[n].Type = d.Type;
            records[n].BoolValue = static_cast<uint8_t>(d.Value != 0);
            records[n].IntValue = d.Value;
            records[n].TextValue = d.Text[0] != 0 ? const_cast<char*>(d.Text) : nullptr;
        }
        return records;
    }();
    for (int n = 0; n < kSettingsDefaultCount; ++n)
        if (Name == defaults[n].Name)
            return &defaults[n];
    return nullptr;
}

TSettingRecord* TIVESettings::OwnRecord(const std::string& Name, uint8_t Type, bool Create)
{
    TSettingRecord* record = FindSettingRecord(entry_, Name);
    if (record == nullptr && Create && entry_ != nullptr)
        record = AppendRecord(*entry_, Name, Type);
    return record;
}

bool TIVESettings::UseDefaults() const { return g_EngineSettings == nullptr || g_EngineSettings->module_ == module_; }

bool TIVESettings::ReadBool(const std::string& Name)
{
    const bool useDefaults = UseDefaults();
    {
        TBlockLock lock(entry_ != nullptr);
        if (const TSettingRecord* r = FindRecord(Name, useDefaults, kSettingBool, false))
            return r->BoolValue != 0;
    }
    return !useDefaults && g_EngineSettings->ReadBool(Name);
}

int32_t TIVESettings::ReadInt(const std::string& Name)
{
    const bool useDefaults = UseDefaults();
    {
        TBlockLock lock(entry_ != nullptr);
        if (const TSettingRecord* r = FindRecord(Name, useDefaults, kSettingInt, false))
            return r->IntValue;
    }
    return useDefaults ? 0 : g_EngineSettings->ReadInt(Name);
}

std::string TIVESettings::ReadRawStr(const std::string& Name)
{
    const bool useDefaults = UseDefaults();
    {
        TBlockLock lock(entry_ != nullptr);
        if (const TSettingRecord* r = FindRecord(Name, useDefaults, kSettingText, false))
            return r->TextValue != nullptr ? r->TextValue : "";
    }
    return useDefaults ? std::string() : g_EngineSettings->ReadRawStr(Name);
}

// Variables are expanded for this object's module, also when the text came
// from the engine's own settings.
std::string TIVESettings::ReadStr(const std::string& Name)
{
    return ExpandSettingVars(module_, ReadRawStr(Name), "%exceptClass%", "%bugReport%", "%exceptMsg%");
}

// Called with the block's lock held.
TSettingRecord* TIVESettings::WritableRecord(const std::string& Name, uint8_t Type)
{
    TSettingRecord* record = OwnRecord(Name, Type, true);
    return record != nullptr && record->Type == Type ? record : nullptr;
}

bool TIVESettings::WriteBool(const std::string& Name, bool Value)
{
    if (!valid_)
        return false;
    TBlockLock lock(true);
    TSettingRecord* r = WritableRecord(Name, kSettingBool);
    if (r != nullptr)
        r->BoolValue = Value ? 1 : 0;
    return r != nullptr;
}

bool TIVESettings::WriteInt(const std::string& Name, int32_t Value)
{
    if (!valid_)
        return false;
    TBlockLock lock(true);
    TSettingRecord* r = WritableRecord(Name, kSettingInt);
    if (r != nullptr)
        r->IntValue = Value;
    return r != nullptr;
}

bool TIVESettings::WriteStr(const std::string& Name, const std::string& Value)
{
    if (!valid_)
        return false;
    TBlockLock lock(true);
    TSettingRecord* r = WritableRecord(Name, kSettingText);
    if (r == nullptr)
        return false;
    if (r->TextValue != nullptr)
        LocalFree(r->TextValue);
    r->TextValue = Value.empty() ? nullptr : LocalText(Value);
    return true;
}

bool TIVESettings::GetPluginEnabled(const std::string& Name) { return ContainsSubText(ReadStr("Plugins"), Name, '|'); }

void TIVESettings::SetPluginEnabled(const std::string& Name, bool Enabled)
{
    if (GetPluginEnabled(Name) == Enabled)
        return;
    std::string plugins = ReadStr("Plugins");
    if (Enabled) {
        plugins = plugins.empty() ? Name : plugins + "|" + Name;
    } else {
        plugins = "|" + plugins + "|";
        ReplaceText(plugins, "|" + Name + "|", "|", true);
        plugins = plugins.size() >= 2 ? plugins.substr(1, plugins.size() - 2) : std::string();
    }
    WriteStr("Plugins", plugins);
}

void TIVESettings::Reload()
{
    if (entry_ == nullptr)
        return;
    std::string message;
    {
        TBlockLock lock(true);
        FreeSettingsRecords(*entry_);
        LoadEntry(*entry_, message);
    }
    if (!message.empty())
        g_Message(message);
    // Lists handed out keep their entries; the reloaded settings show them
    // again.
    rtl::CriticalSectionLock lock(listLock_.native());
    if (addFields_)
        WriteStr("AddFields", FieldsSettingText(*addFields_));
    if (addAttachs_)
        WriteStr("AddAttachs", AttachmentsSettingText(*addAttachs_));
}

rtl::TIntfRef<IVEFields> TIVESettings::GetAddFields()
{
    rtl::CriticalSectionLock lock(listLock_.native());
    if (!addFields_)
        addFields_ = NewFields(true, ReadStr("AddFields"), this);
    return addFields_;
}

rtl::TIntfRef<IVEAttachments> TIVESettings::GetAddAttachs()
{
    rtl::CriticalSectionLock lock(listLock_.native());
    if (!addAttachs_)
        addAttachs_ = NewAttachments(ReadStr("AddAttachs"), this);
    return addAttachs_;
}

// ---------------------------------------------------------------------------
// Assistants

void TIVESettings::StoreAssistantFormValues(const std::vector<TAssistantFormValues>& Forms)
{
    rtl::CriticalSectionLock lock(listLock_.native());
    if (!assistantFields_)
        assistantFields_ = NewFields(true);
    for (const TAssistantFormValues& form : Forms) {
        if (form.ModalResult != 1)
            continue;
        for (const TAssistantFormValues::TItem& item : form.Items)
            assistantFields_->SetValue(item.Name, item.CheckBox ? (item.Checked ? "+" : "-") : item.Text);
    }
}

void TIVESettings::RestoreAssistantFormValues(std::vector<TAssistantFormValues>& Forms)
{
    rtl::CriticalSectionLock lock(listLock_.native());
    if (!assistantFields_)
        return;
    for (TAssistantFormValues& form : Forms) {
        bool all = true;
        for (TAssistantFormValues::TItem& item : form.Items) {
            if (assistantFields_->FindIndex(item.Name) < 0) {
                all = false;
                continue;
            }
            const std::string value = assistantFields_->GetValue(item.Name);
            if (item.CheckBox)
                item.Checked = value == "+";
            else
                item.Text = value;
        }
        form.ActivateContinue = all && form.ContinueEnabled;
    }
}

void TIVESettings::StoreAssistantValues(INVAssistant* Assistant)
{
    if (Assistant != nullptr && g_AssistantAccess != nullptr)
        StoreAssistantFormValues(g_AssistantAccess->ReadForms(Assistant));
}

void TIVESettings::RestoreAssistantValues(INVAssistant* Assistant)
{
    if (Assistant == nullptr || g_AssistantAccess == nullptr)
        return;
    std::vector<TAssistantFormValues> forms = g_AssistantAccess->ReadForms(Assistant);
    RestoreAssistantFormValues(forms);
    g_AssistantAccess->WriteForms(Assistant, forms);
}

bool TIVESettings::FindAssistantSetting(const std::string& Name, std::string& Title, std::string& Forms)
{
    for (int n = 1;; ++n) {
        const std::string text = ReadStr("Assistant" + std::to_string(n));
        if (text.empty())
            return false;
        if (!IsTextEqual(SubStr(text, 1, '|'), Name))
            continue;
        Title = SubStr(text, 2, '|');
        const size_t first = text.find('|');
        const size_t second = first == std::string::npos ? first : text.find('|', first + 1);
        Forms = second == std::string::npos ? std::string() : text.substr(second + 1);
        if (!ScreenshotWanted() || ReadInt("ScrShotDepth") == 0) {
            Forms = "|" + Forms + "|";
            ReplaceText(Forms, "|ScrShotForm|", "|");
            Forms = Forms.size() >= 2 ? Forms.substr(1, Forms.size() - 2) : std::string();
        }
        return true;
    }
}

bool TIVESettings::GetAssistant(const std::string& Name, INVAssistant** Assistant)
{
    if (Assistant == nullptr)
        return false;
    *Assistant = nullptr;
    std::string title, forms;
    if (g_AssistantAccess == nullptr || g_AssistantAccess->Load == nullptr || !FindAssistantSetting(Name, title, forms))
        return false;
    *Assistant = g_AssistantAccess->Load(forms, title, module_, *this);
    if (*Assistant == nullptr)
        return false;
    RestoreAssistantValues(*Assistant);
    return true;
}

// ---------------------------------------------------------------------------
// Which settings apply

namespace {

bool Usable(TIVESettings& Settings) { return Settings.IsValid() && !Settings.GetNoSettings(); }

}  // namespace

TSettingsRef FindProcessSettings()
{
    const HMODULE own = ReporterModule();
    const HMODULE ide = GetModuleHandleA("voskExceptIde_.bpl");
    std::vector<HMODULE> order = {own};
    if (ide != nullptr && ide != own)
        order.push_back(ide);
    for (const TModuleEntry& m : EnumModules())
        if (m.Handle != own && m.Handle != ide)
            order.push_back(m.Handle);
    TSettingsRef firstWithResource;
    for (HMODULE module : order) {
        auto settings = NewSettings(module);
        if (!settings->IsValid())
            continue;
        if (!settings->GetNoSettings())
            return settings;
        if (!firstWithResource && module != own && module != ide)
            firstWithResource = std::move(settings);
    }
    for (HMODULE module : {ide, own}) {
        if (module == nullptr)
            continue;
        auto settings = NewSettings(module);
        if (settings->IsValid())
            return settings;
    }
    return firstWithResource ? firstWithResource : NewSettings(own);
}

TSettingsRef GetModuleSettings(HMODULE Module)
{
    auto settings = NewSettings(Module);
    if (settings->IsValid() && !settings->GetNoSettings())
        return settings;
    // This reporter never runs inside a runtime package, so an invalid
    // module keeps its own (default) settings.
    if (settings->IsValid()) {
        auto process = FindProcessSettings();
        if (Usable(*process))
            return process;
    }
    return settings;
}

TSettingsRef GetSettingsOfAddress(const void* Address)
{
    HMODULE module = nullptr;
    std::string name;
    const HMODULE own = ReporterModule();
    if (FindModuleOfAddress(Address, module, name) && module != own) {
        auto settings = NewSettings(module);
        if (Usable(*settings))
            return settings;
    }
    auto process = FindProcessSettings();
    if (Usable(*process))
        return process;
    return NewSettings(own);
}

__attribute__((noinline)) TSettingsRef GetCallerSettings(int FramesUp)
{
    // The frame chain: [EBP] the caller's frame, [EBP+4] the return address.
    auto* frame = static_cast<uint32_t*>(__builtin_frame_address(0));
    uint32_t address = reinterpret_cast<uint32_t>(__builtin_return_address(0));
    for (int n = 0; n < FramesUp; ++n) {
        uint32_t next[2];
        if (frame[0] <= reinterpret_cast<uint32_t>(frame) || !ReadMemorySafe(frame[0], next, sizeof next))
            break;
        frame = reinterpret_cast<uint32_t*>(frame[0]);
        address = next[1];
    }
    return GetSettingsOfAddress(reinterpret_cast<void*>(address));
}

void SetEngineSettings(TIVESettings* Settings) { g_EngineSettings = Settings; }
TIVESettings* EngineSettings() { return g_EngineSettings; }

}  // namespace crashreport
