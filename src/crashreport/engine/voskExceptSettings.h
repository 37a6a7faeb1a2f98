// The crash reporter's settings. A module's settings come from its
// "TVOSKEXCEPT" resource (a component stream); a name the resource does not
// carry takes its built-in default. The parsed records of every module live
// in one process-wide shared block ("voskExceptSettingsBuf$<pid>"), so that
// all modules of the process that carry the reporter share one copy per
// module. Under the built-in defaults the reporter stays passive: "Enabled"
// is false and "NoSettings" true.
//
// Lifecycle: a TIVESettings object made with Load acquires its module's
// shared entry (loading the resource on first use) and releases it when
// destroyed; the last release frees the records and closes the block.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace crashreport {

#pragma pack(push, 1)
// One setting: type 0 text, 1 integer, 2 boolean or ordinal.
struct TSettingRecord {
    char* Name;
    uint8_t Type;
    uint8_t BoolValue;
    int32_t IntValue;
    char* TextValue;  // nil for an empty text
};
#pragma pack(pop)
static_assert(sizeof(TSettingRecord) == 14);

enum : uint8_t { kSettingText = 0, kSettingInt = 1, kSettingBool = 2 };

// The built-in defaults, in table order.
struct TSettingDefault {
    const char* Name;
    uint8_t Type;
    int32_t Value;     // boolean (0/1) or integer
    const char* Text;  // for texts
};
constexpr int kSettingsDefaultCount = 121;
extern const TSettingDefault SettingsDefaults[kSettingsDefaultCount];

// One module's records in the shared block (layout shared by all modules).
struct TModuleSettingsEntry {
    LONG RefCount;
    HMODULE Module;
    uint32_t Capacity;
    uint32_t Count;
    TSettingRecord* Records;
    TModuleSettingsEntry* Next;
};
static_assert(sizeof(TModuleSettingsEntry) == 24);

// The 40-byte shared settings block.
struct TSharedSettingsBlock {
    LONG RefCount;
    HANDLE Mapping;
    CRITICAL_SECTION Lock;
    TModuleSettingsEntry* First;
    uint32_t Reserved;
};
static_assert(sizeof(TSharedSettingsBlock) == 40);

// Messages of the settings code go through this routine (a message box
// without owner, caption "voskExcept", by default); tests replace it.
using TSettingsMessageProc = void (*)(const std::string& Text);
void SetSettingsMessageProc(TSettingsMessageProc Proc);

// Parses component-stream settings data into Entry's record array (freeing
// what it held). False when the header is not the settings header (the
// array is then empty). A value of unknown type stops the parse with a
// message; the records read before it are kept.
bool ParseSettingsData(const std::string& Data, TModuleSettingsEntry& Entry);
// Frees every record of the entry and the array.
void FreeSettingsRecords(TModuleSettingsEntry& Entry);
// The resource data of the module (its resource module first); empty when none.
std::string FindSettingsResource(HMODULE Module);

// The stored-password decipher: the string decipher run with the server as
// key, then with the account as key, each with its fixed initial value.
void DecipherStoredPassword(std::string& Data, const std::string& Account, const std::string& Server);

// Opens (creating when first) and closes this module's use of the shared
// block; nil when it can't be opened.
TSharedSettingsBlock* OpenSharedSettings();
void CloseSharedSettings();

// Expands the setting variables of Text for Module.
std::string ExpandSettingVars(HMODULE Module, const std::string& Text, const std::string& ExceptClass,
    const std::string& BugReport, const std::string& ExceptMsg);

// One module's settings, read and written by name.
class TIVESettings {
public:
    TIVESettings(HMODULE Module, bool Load);
    virtual ~TIVESettings();
    TIVESettings(const TIVESettings&) = delete;
    TIVESettings& operator=(const TIVESettings&) = delete;

    bool IsValid() const { return valid_; }
    HMODULE GetModule() const { return module_; }
    const std::string& GetVersion() const { return version_; }

    bool ReadBool(const std::string& Name);
    int32_t ReadInt(const std::string& Name);
    std::string ReadStr(const std::string& Name);  // variables expanded
    int32_t ReadOrdinal(const std::string& Name) { return ReadInt(Name); }
    bool WriteBool(const std::string& Name, bool Value);
    bool WriteInt(const std::string& Name, int32_t Value);
    bool WriteStr(const std::string& Name, const std::string& Value);
    bool WriteOrdinal(const std::string& Name, int32_t Value) { return WriteInt(Name, Value); }

    bool GetEnabled() { return ReadBool("Enabled"); }
    bool GetNoSettings() { return ReadBool("NoSettings"); }
    bool GetMinDebugInfo() { return !ReadStr("MinDebugInfo").empty(); }
    bool GetPluginEnabled(const std::string& Name);
    void SetPluginEnabled(const std::string& Name, bool Enabled);
    // Discards the module's records and parses its resource again.
    void Reload();

protected:
    // The record of Name: the module's own (appended with zero values when
    // missing and Create), else with UseDefaults the built-in default.
    virtual const TSettingRecord* FindRecord(const std::string& Name, bool UseDefaults, uint8_t Type, bool Create);

private:
    bool UseDefaults() const;
    std::string ReadRawStr(const std::string& Name);  // the text before expansion
    TSettingRecord* OwnRecord(const std::string& Name, uint8_t Type, bool Create);
    TSettingRecord* WritableRecord(const std::string& Name, uint8_t Type);

    bool valid_ = false;
    HMODULE module_ = nullptr;
    TModuleSettingsEntry* entry_ = nullptr;
    std::string version_;
};

// Which settings apply. Every result is a settings object of its own (the
// caller owns it); it is never nil.
//
// The module's own settings when they are valid with "NoSettings" false;
// when valid with "NoSettings" true, the process settings if those are valid
// with "NoSettings" false; otherwise the module's own (possibly invalid).
std::unique_ptr<TIVESettings> GetModuleSettings(HMODULE Module);
// The first module with a resource and "NoSettings" false, in this order:
// the reporter's own module, "voskExceptIde_.bpl" when loaded, every other
// module in address order; when all have "NoSettings" true, the settings of
// "voskExceptIde_.bpl", else the reporter's own, else the first module of
// the walk that has a resource (an invalid object of the own module when
// none has one).
std::unique_ptr<TIVESettings> FindProcessSettings();
// The settings of the module holding Address (another module than the
// reporter's own, with a resource, "NoSettings" false), else the process
// settings when valid with "NoSettings" false, else the reporter's own.
std::unique_ptr<TIVESettings> GetSettingsOfAddress(const void* Address);
// GetSettingsOfAddress of the caller's return address, FramesUp frames
// further up the frame-pointer chain.
std::unique_ptr<TIVESettings> GetCallerSettings(int FramesUp = 0);
// The module that holds the reporter's code.
HMODULE ReporterModule();

// The engine's own module settings object, to which reads of other modules
// fall back (set at start-up; nil before).
void SetEngineSettings(TIVESettings* Settings);
TIVESettings* EngineSettings();

}  // namespace crashreport
