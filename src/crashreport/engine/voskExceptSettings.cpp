#include "crashreport/engine/voskExceptSettings.h"

#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "crashreport/engine/voskExceptOS.h"
#include "crashreport/support/voskCrypt.h"
#include "crashreport/support/voskDisAsm.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "rtl/ComponentStream.h"

namespace crashreport {

namespace {
constexpr uint8_t t = kSettingText, i = kSettingInt, b = kSettingBool;
}  // namespace

const TSettingDefault SettingsDefaults[kSettingsDefaultCount] = {
    {"Enabled", b, 0, ""}, {"NoSettings", b, 1, ""}, {"CheckFileCrc", b, 1, ""}, {"CheckFreeze", b, 0, ""},
    {"FreezeTimeout", i, 60, ""}, {"AutoSave", b, 1, ""}, {"AutoSaveIfNotSent", b, 1, ""}, {"AutoSend", b, 0, ""},
    {"AutoSendBox", b, 0, ""}, {"AutoClip", b, 1, ""}, {"PauseThreads", b, 0, ""}, {"PlWaitBox", b, 1, ""},
    {"AutoContinue", b, 0, ""}, {"AutoRestart", i, 0, ""}, {"AutoClose", i, 0, ""}, {"AutoDelay", i, 60, ""},
    {"SendBtnVis", b, 1, ""}, {"SaveBtnVis", b, 0, ""}, {"PrintBtnVis", b, 0, ""}, {"ShowBtnVis", b, 1, ""},
    {"ContinueBtnVis", b, 1, ""}, {"RestartBtnVis", b, 1, ""}, {"CloseBtnVis", b, 1, ""}, {"FocusedBtn", b, 0, ""},
    {"SendAssis", t, 0, ""}, {"SaveAssis", t, 0, ""}, {"PrintAssis", t, 0, ""}, {"AutoShowBugRep", b, 0, ""},
    {"UglyBtns", b, 0, ""}, {"MailAddr", t, 0, ""}, {"SendInBackgr", b, 1, ""}, {"MailAsSmtpServer", b, 0, ""},
    {"MailAsSmtpClient", b, 0, ""}, {"UploadViaHttp", b, 0, ""}, {"MailViaMapi", b, 1, ""},
    {"MailViaMailto", b, 1, ""}, {"SmtpServer", t, 0, ""}, {"SmtpPort", i, 25, ""}, {"SmtpAccount", t, 0, ""},
    {"SmtpPassword", t, 0, ""}, {"HttpServer", t, 0, ""}, {"HttpPort", i, 80, ""}, {"HttpAccount", t, 0, ""},
    {"HttpPassword", t, 0, ""}, {"AttachBugRep", b, 1, ""}, {"AttachBugRepFile", b, 1, ""},
    {"DelBugRepFile", b, 1, ""}, {"BugRepSendAs", t, 0, "bugreport.txt"}, {"BugRepZip", t, 0, ""},
    {"ScrShotDepth", i, 0, ""}, {"ScrShotAppOnly", b, 1, ""}, {"ScrShotSendAs", t, 0, "screenshot.png"},
    {"ScrShotZip", t, 0, ""}, {"AddAttachs", t, 0, ""}, {"MailFrom", t, 0, ""}, {"AddFields", t, 0, ""},
    {"BugRepFile", t, 0, "bugreport.txt"}, {"AppendBugReps", b, 1, ""}, {"BugRepFileSize", i, 100000, ""},
    {"NoDupExcepts", b, 1, ""}, {"NoDupFreezes", b, 1, ""}, {"DupExceptDef", b, 1, ""}, {"DupFreezeDef", b, 2, ""},
    {"ListThreads", b, 1, ""}, {"CpuRegs", b, 1, ""}, {"StackDump", b, 1, ""}, {"ShowDisAsm", b, 1, ""},
    {"HideUglyItems", b, 0, ""}, {"ShowRelAddrs", b, 1, ""}, {"ShowRelLines", b, 1, ""}, {"FormatDisAsm", b, 0, ""},
    {"LimitDisAsm", i, 5, ""}, {"Plugins", t, 0, "modules|processes|hardware"},
    {"F1Classes", t, 0, ""}, {"F1NoBugRep", b, 0, ""}, {"F1NoScrShot", b, 0, ""}, {"F1NoHandlers", b, 0, ""},
    {"F1NoSuspend", b, 0, ""}, {"F1ShowCfg", b, 0, ""}, {"F1Assis", t, 0, ""},
    {"F2Classes", t, 0, ""}, {"F2NoBugRep", b, 0, ""}, {"F2NoScrShot", b, 0, ""}, {"F2NoHandlers", b, 0, ""},
    {"F2NoSuspend", b, 0, ""}, {"F2ShowCfg", b, 0, ""}, {"F2Assis", t, 0, ""},
    {"GnNoBugRep", b, 0, ""}, {"GnNoScrShot", b, 0, ""}, {"GnNoHandlers", b, 0, ""}, {"GnNoSuspend", b, 0, ""},
    {"GnShowCfg", b, 0, ""}, {"GnAssis", t, 0, ""},
    {"TitleBar", t, 0, "%appname%"}, {"ExceptMsg", t, 0, "An error occurred in the application."},
    {"FrozenMsg", t, 0, "The application seems to be frozen."},
    {"BitFaultMsg", t, 0, "The file \"%modname%\" seems to be corrupt!"},
    {"SendBtnTxt", t, 0, "send bug report"}, {"SaveBtnTxt", t, 0, "save bug report"},
    {"PrintBtnTxt", t, 0, "print bug report"}, {"ShowBtnTxt", t, 0, "show bug report"},
    {"ContinueBtnTxt", t, 0, "continue bug report"}, {"RestartBtnTxt", t, 0, "restart bug report"},
    {"CloseBtnTxt", t, 0, "close bug report"}, {"OkBtnTxt", t, 0, "&OK"}, {"DetailsBtnTxt", t, 0, "&Details"},
    {"PlWaitTitle", t, 0, "Information"}, {"PlWaitText", t, 0, "Please wait a moment..."},
    {"MailSubj", t, 0, "bug report"}, {"MailBody", t, 0, "please find the bug report attached"},
    {"SendBoxTitle", t, 0, "Sending bug report..."}, {"PrepAttMsg", t, 0, "Prepare attachments..."},
    {"MxLookMsg", t, 0, "Searching for mail server..."}, {"ConnMsg", t, 0, "Connecting to server..."},
    {"AuthMsg", t, 0, "Authentication..."}, {"SendMailMsg", t, 0, "Sending mail..."},
    {"FieldMsg", t, 0, "Setting fields..."}, {"SendAttMsg", t, 0, "Sending attachments..."},
    {"SendFinalMsg", t, 0, "Finalizing..."}, {"SendFailMsg", t, 0, "Sorry, sending the bug report didn't work."},
    {"VersionVar", i, 0, ""},
};

namespace {

void DefaultMessage(const std::string& Text) { MessageBoxA(nullptr, Text.c_str(), "voskExcept", MB_OK); }
TSettingsMessageProc g_Message = DefaultMessage;

constexpr uint32_t kInitialCapacity = 131, kGrowBy = 20;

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
        const uint32_t capacity = Entry.Records == nullptr ? kInitialCapacity : Entry.Capacity + kGrowBy;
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

TSettingRecord* FindIn(TModuleSettingsEntry* Entry, const std::string& Name)
{
    if (Entry == nullptr)
        return nullptr;
    for (uint32_t n = 0; n < Entry->Count; ++n)
        if (Entry->Records[n].Name != nullptr && Name == Entry->Records[n].Name)
            return &Entry->Records[n];
    return nullptr;
}

using rtl::TReader;

std::string WideBytesToAnsi(const std::string& Bytes, UINT CodePage, bool Utf8)
{
    std::wstring wide;
    if (Utf8) {
        wide.resize(Bytes.size());
        const int n = MultiByteToWideChar(CP_UTF8, 0, Bytes.data(), static_cast<int>(Bytes.size()), wide.data(),
            static_cast<int>(wide.size()));
        wide.resize(n > 0 ? n : 0);
    } else {
        wide.resize(Bytes.size() / 2);
        std::memcpy(wide.data(), Bytes.data(), wide.size() * 2);
    }
    if (wide.empty())
        return {};
    std::string ansi(wide.size() * 2, '\0');
    const int n = WideCharToMultiByte(CodePage, 0, wide.data(), static_cast<int>(wide.size()), ansi.data(),
        static_cast<int>(ansi.size()), nullptr, nullptr);
    ansi.resize(n > 0 ? n : 0);
    return ansi;
}

// The mapping name's mutex, held for the guard's lifetime.
class TSettingsMutex {
public:
    TSettingsMutex()
    {
        TEngineSecurity security;
        mutex_ = CreateMutexA(&security.Attributes, FALSE, ProcessObjectName("voskExceptSettingsMtx").c_str());
        if (mutex_ != nullptr)
            WaitForSingleObject(mutex_, INFINITE);
    }
    ~TSettingsMutex()
    {
        if (mutex_ != nullptr) {
            ReleaseMutex(mutex_);
            CloseHandle(mutex_);
        }
    }
    TSettingsMutex(const TSettingsMutex&) = delete;
    TSettingsMutex& operator=(const TSettingsMutex&) = delete;

private:
    HANDLE mutex_ = nullptr;
};

TSharedSettingsBlock* g_Block = nullptr;  // this module's view
TIVESettings* g_EngineSettings = nullptr;

void LoadEntry(TModuleSettingsEntry& Entry)
{
    ParseSettingsData(FindSettingsResource(Entry.Module), Entry);
    // Stored passwords are kept enciphered; the records hold the plain text.
    const struct {
        const char* Password;
        const char* Server;
        const char* Account;
    } secrets[] = {{"SmtpPassword", "SmtpServer", "SmtpAccount"}, {"HttpPassword", "HttpServer", "HttpAccount"}};
    for (const auto& s : secrets) {
        TSettingRecord* record = FindIn(&Entry, s.Password);
        if (record == nullptr || record->TextValue == nullptr)
            continue;
        auto text = [&](const char* name) {
            const TSettingRecord* r = FindIn(&Entry, name);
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
    if (entry == nullptr) {
        entry = static_cast<TModuleSettingsEntry*>(LocalAlloc(LPTR, sizeof(TModuleSettingsEntry)));
        if (entry != nullptr) {
            entry->Module = Module;
            LoadEntry(*entry);
            *link = entry;
        }
    }
    if (entry != nullptr)
        ++entry->RefCount;
    LeaveCriticalSection(&block->Lock);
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

}  // namespace

void SetSettingsMessageProc(TSettingsMessageProc Proc) { g_Message = Proc != nullptr ? Proc : DefaultMessage; }

void FreeSettingsRecords(TModuleSettingsEntry& Entry)
{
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

bool ParseSettingsData(const std::string& Data, TModuleSettingsEntry& Entry)
{
    FreeSettingsRecords(Entry);
    TReader reader(Data);
    std::string signature, className, objectName;
    if (!reader.Bytes(4, signature) || signature != "TPF0" || !reader.Short(className) ||
        className != "TVoskExcept" || !reader.Short(objectName) || objectName != "voskExcept")
        return false;
    Entry.Records = static_cast<TSettingRecord*>(LocalAlloc(LPTR, kInitialCapacity * sizeof(TSettingRecord)));
    Entry.Capacity = Entry.Records != nullptr ? kInitialCapacity : 0;
    for (;;) {
        std::string name, text;
        if (!reader.Short(name) || name.empty())
            break;
        uint8_t type;
        if (!reader.Value(type))
            break;
        uint8_t recordType = kSettingInt;
        int32_t value = 0;
        bool ok = true;
        switch (type) {
        case 2: {
            int8_t v;
            ok = reader.Value(v);
            value = v;
            break;
        }
        case 3: {
            int16_t v;
            ok = reader.Value(v);
            value = v;
            break;
        }
        case 4:
            ok = reader.Value(value);
            break;
        case 6:
            recordType = kSettingText;
            ok = reader.Short(text);
            break;
        case 8:
        case 9:
            recordType = kSettingBool;
            value = type == 9;
            break;
        case 12:
            recordType = kSettingText;
            ok = reader.Long(text);
            break;
        case 18:
            recordType = kSettingText;
            ok = reader.Long(text, 2);
            text = WideBytesToAnsi(text, CP_ACP, false);
            break;
        case 20:
            recordType = kSettingText;
            ok = reader.Long(text);
            text = WideBytesToAnsi(text, CP_ACP, true);
            break;
        default:
            g_Message("Internal error: Invalid settings resource (" + UIntToHexPad(type, 1, '0') + ").");
            return true;
        }
        if (!ok)
            break;
        TSettingRecord* record = AppendRecord(Entry, name, recordType);
        if (record == nullptr)
            break;
        if (recordType == kSettingBool)
            record->BoolValue = static_cast<uint8_t>(value);
        else
            record->IntValue = value;
        if (!text.empty())
            record->TextValue = LocalText(text);
    }
    return true;
}

std::string FindSettingsResource(HMODULE Module)
{
    // The module's resources may lie in a separate resource library; this
    // build has none, so the module itself is searched.
    return Module != nullptr ? LoadResourceData(Module, MAKEINTRESOURCEA(10), "TVOSKEXCEPT") : std::string();
}

void DecipherStoredPassword(std::string& Data, const std::string& Account, const std::string& Server)
{
    DecipherString(Data, Server, kStoredPasswordCounter1);
    DecipherString(Data, Account, kStoredPasswordCounter2);
}

TSharedSettingsBlock* OpenSharedSettings()
{
    TSettingsMutex mutex;
    if (g_Block == nullptr) {
        TEngineSecurity security;
        const std::string name = ProcessObjectName("voskExceptSettingsBuf");
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &security.Attributes, PAGE_READWRITE, 0,
            sizeof(TSharedSettingsBlock), name.c_str());
        const bool created = mapping != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
        if (mapping == nullptr)
            mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
        auto* block = mapping != nullptr
                          ? static_cast<TSharedSettingsBlock*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0))
                          : nullptr;
        if (block != nullptr && created) {
            // The creator keeps the mapping open for the block's life.
            block->RefCount = 0;
            block->Mapping = mapping;
            InitializeCriticalSection(&block->Lock);
            block->First = nullptr;
            block->Reserved = 0;
        } else if (mapping != nullptr) {
            CloseHandle(mapping);
        }
        if (block == nullptr) {
            g_Message("internal error (opening settings buffer)");
            return nullptr;
        }
        g_Block = block;
    }
    ++g_Block->RefCount;
    return g_Block;
}

void CloseSharedSettings()
{
    TSettingsMutex mutex;
    if (g_Block == nullptr)
        return;
    if (--g_Block->RefCount == 0) {
        DeleteCriticalSection(&g_Block->Lock);
        HANDLE mapping = g_Block->Mapping;
        UnmapViewOfFile(g_Block);
        g_Block = nullptr;
        CloseHandle(mapping);
    }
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
        TIVESettings settings(v.Module, true);
        std::string version = settings.GetVersion();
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
    std::snprintf(time, sizeof time, "%02u:%02u:%02u, %ums", now.wHour, now.wMinute, now.wSecond,
        now.wMilliseconds);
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

TIVESettings::TIVESettings(HMODULE Module, bool Load)
{
    if (Load) {
        entry_ = AcquireEntry(Module);
        valid_ = entry_ != nullptr;
    }
    module_ = Module;
    // "VersionVar": the offset from the module handle of a text variable
    // holding the module's version.
    const TSettingRecord* var = FindRecord("VersionVar", true, kSettingInt, false);
    if (var != nullptr && var->IntValue != 0) {
        const auto* const* text =
            reinterpret_cast<const char* const*>(reinterpret_cast<const char*>(Module) + var->IntValue);
        if (IsReadable(text, sizeof *text) && *text != nullptr && IsReadable(*text, 1))
            version_ = *text;
    }
}

TIVESettings::~TIVESettings()
{
    if (g_EngineSettings == this)
        g_EngineSettings = nullptr;
    ReleaseEntry(entry_);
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
    TSettingRecord* record = FindIn(entry_, Name);
    if (record == nullptr && Create && entry_ != nullptr)
        record = AppendRecord(*entry_, Name, Type);
    return record;
}

bool TIVESettings::UseDefaults() const
{
    return g_EngineSettings == nullptr || g_EngineSettings->module_ == module_;
}

bool TIVESettings::ReadBool(const std::string& Name)
{
    if (const TSettingRecord* r = FindRecord(Name, UseDefaults(), kSettingBool, false))
        return r->BoolValue != 0;
    return !UseDefaults() && g_EngineSettings->ReadBool(Name);
}

int32_t TIVESettings::ReadInt(const std::string& Name)
{
    if (const TSettingRecord* r = FindRecord(Name, UseDefaults(), kSettingInt, false))
        return r->IntValue;
    return UseDefaults() ? 0 : g_EngineSettings->ReadInt(Name);
}

std::string TIVESettings::ReadRawStr(const std::string& Name)
{
    if (const TSettingRecord* r = FindRecord(Name, UseDefaults(), kSettingText, false))
        return r->TextValue != nullptr ? r->TextValue : "";
    return UseDefaults() ? std::string() : g_EngineSettings->ReadRawStr(Name);
}

// Variables are expanded for this object's module, also when the text came
// from the engine's own settings.
std::string TIVESettings::ReadStr(const std::string& Name)
{
    return ExpandSettingVars(module_, ReadRawStr(Name), "%exceptClass%", "%bugReport%", "%exceptMsg%");
}

TSettingRecord* TIVESettings::WritableRecord(const std::string& Name, uint8_t Type)
{
    if (!valid_)
        return nullptr;
    TSettingRecord* record = OwnRecord(Name, Type, true);
    return record != nullptr && record->Type == Type ? record : nullptr;
}

bool TIVESettings::WriteBool(const std::string& Name, bool Value)
{
    TSettingRecord* r = WritableRecord(Name, kSettingBool);
    if (r != nullptr)
        r->BoolValue = Value ? 1 : 0;
    return r != nullptr;
}

bool TIVESettings::WriteInt(const std::string& Name, int32_t Value)
{
    TSettingRecord* r = WritableRecord(Name, kSettingInt);
    if (r != nullptr)
        r->IntValue = Value;
    return r != nullptr;
}

bool TIVESettings::WriteStr(const std::string& Name, const std::string& Value)
{
    TSettingRecord* r = WritableRecord(Name, kSettingText);
    if (r == nullptr)
        return false;
    if (r->TextValue != nullptr)
        LocalFree(r->TextValue);
    r->TextValue = Value.empty() ? nullptr : LocalText(Value);
    return true;
}

bool TIVESettings::GetPluginEnabled(const std::string& Name)
{
    return ContainsSubText(ReadStr("Plugins"), Name, '|');
}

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
    if (entry_ == nullptr || g_Block == nullptr)
        return;
    EnterCriticalSection(&g_Block->Lock);
    FreeSettingsRecords(*entry_);
    LoadEntry(*entry_);
    LeaveCriticalSection(&g_Block->Lock);
}

// ---------------------------------------------------------------------------
// Which settings apply

namespace {

bool Usable(TIVESettings& Settings) { return Settings.IsValid() && !Settings.GetNoSettings(); }

}  // namespace

HMODULE ReporterModule()
{
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&ReporterModule), &module);
    return module;
}

std::unique_ptr<TIVESettings> FindProcessSettings()
{
    const HMODULE own = ReporterModule();
    const HMODULE ide = GetModuleHandleA("voskExceptIde_.bpl");
    std::vector<HMODULE> order = {own};
    if (ide != nullptr && ide != own)
        order.push_back(ide);
    for (const TModuleEntry& m : EnumModules())
        if (m.Handle != own && m.Handle != ide)
            order.push_back(m.Handle);
    std::unique_ptr<TIVESettings> firstWithResource;
    for (HMODULE module : order) {
        auto settings = std::make_unique<TIVESettings>(module, true);
        if (!settings->IsValid())
            continue;
        if (!settings->GetNoSettings())
            return settings;
        if (firstWithResource == nullptr && module != own && module != ide)
            firstWithResource = std::move(settings);
    }
    for (HMODULE module : {ide, own}) {
        if (module == nullptr)
            continue;
        auto settings = std::make_unique<TIVESettings>(module, true);
        if (settings->IsValid())
            return settings;
    }
    return firstWithResource != nullptr ? std::move(firstWithResource) : std::make_unique<TIVESettings>(own, true);
}

std::unique_ptr<TIVESettings> GetModuleSettings(HMODULE Module)
{
    auto settings = std::make_unique<TIVESettings>(Module, true);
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

std::unique_ptr<TIVESettings> GetSettingsOfAddress(const void* Address)
{
    HMODULE module = nullptr;
    std::string name;
    const HMODULE own = ReporterModule();
    if (FindModuleOfAddress(Address, module, name) && module != own) {
        auto settings = std::make_unique<TIVESettings>(module, true);
        if (Usable(*settings))
            return settings;
    }
    auto process = FindProcessSettings();
    if (Usable(*process))
        return process;
    return std::make_unique<TIVESettings>(own, true);
}

__attribute__((noinline)) std::unique_ptr<TIVESettings> GetCallerSettings(int FramesUp)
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
