// The crash reporter's settings. A module's settings come from its
// "TVOSKEXCEPT" resource (a component stream); a name the resource does not
// carry takes its built-in default. The parsed records of every module live
// in one process-wide shared block ("voskExceptSettingsBuf$<pid>"), so that
// all modules of the process that carry the reporter share one copy per
// module. Under the built-in defaults the reporter stays passive: "Enabled"
// is false and "NoSettings" true.
//
// TIVESettings is the object through which everything else reads and writes
// settings: by name (IVESettingValues), one getter and setter per setting
// (IVESettings) and the module-level settings (IVEModuleSettings).
//
// Lifecycle: the shared block lives from the first settings request of the
// first module until the last module has closed it; each module maps its own
// view and counts its own uses of it. A module's entry lives while a
// TIVESettings object of that module holds it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crashreport/engine/voskExceptFields.h"
#include "rtl/Handles.h"
#include "rtl/Interfaced.h"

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

// The 40-byte shared settings block. Generation (0 at creation) changes
// whenever a module frees a record array, so that each module's lookup
// indexes (FindSettingRecord) notice it.
struct TSharedSettingsBlock {
    LONG RefCount;
    HANDLE Mapping;
    CRITICAL_SECTION Lock;
    TModuleSettingsEntry* First;
    volatile LONG Generation;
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
// With Message given, the message is handed back there instead of shown
// (the caller shows it once it holds no lock).
bool ParseSettingsData(const std::string& Data, TModuleSettingsEntry& Entry, std::string* Message = nullptr);
// Frees every record of the entry and the array.
void FreeSettingsRecords(TModuleSettingsEntry& Entry);
// The entry's first record of the name (names compare case-sensitively),
// or nil. A large array is looked up through an index that this module
// keeps per entry: made on the first lookup, extended by the records
// appended since, made anew once any record array was freed. Called with
// the block's lock held (or on an entry nobody else sees).
TSettingRecord* FindSettingRecord(TModuleSettingsEntry* Entry, const std::string& Name);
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

// ---------------------------------------------------------------------------
// Interfaces

class TIVESettings;
// The assistant of the crash reporter (its forms and pages); the settings
// only pass it on.
struct INVAssistant;

// By-name access.
struct IVESettingValues : public IUnknown {
    virtual bool STDMETHODCALLTYPE ReadBool(const std::string& Name) = 0;
    virtual int32_t STDMETHODCALLTYPE ReadInt(const std::string& Name) = 0;
    // Variables expanded; the exception variables stay as they stand.
    virtual std::string STDMETHODCALLTYPE ReadStr(const std::string& Name) = 0;
    virtual int32_t STDMETHODCALLTYPE ReadOrdinal(const std::string& Name) = 0;
    // Keeps the values entered in the assistant's completed forms.
    virtual void STDMETHODCALLTYPE StoreAssistantValues(INVAssistant* Assistant) = 0;
    // Puts kept values back into the assistant's forms.
    virtual void STDMETHODCALLTYPE RestoreAssistantValues(INVAssistant* Assistant) = 0;
    virtual TIVESettings* STDMETHODCALLTYPE GetSelf() = 0;
};

// The accessors of one setting kind: Bool, Int, Ordinal (an integer or an
// enumeration) and Str (a text; getters expand its variables).
#define VE_TYPE_Bool bool
#define VE_TYPE_Int int32_t
#define VE_TYPE_Ordinal int32_t
#define VE_TYPE_Str std::string
#define VE_PARAM_Bool bool
#define VE_PARAM_Int int32_t
#define VE_PARAM_Ordinal int32_t
#define VE_PARAM_Str const std::string&

// The accessors in their slot order; G declares a getter, S a setter, P a
// getter followed by its setter. The IVESettings slots between the groups
// (GetModule, GetAddFields, GetAddAttachs, the plug-ins, GetVersion,
// GetAssistant) stand in the interface itself.
// clang-format off
#define VE_PAIR(G, S, Kind, Name) G(Kind, Name) S(Kind, Name)
#define VE_SEVEN(X, Kind, Suffix)                                                                              \
    X(Kind, Send##Suffix) X(Kind, Save##Suffix) X(Kind, Print##Suffix) X(Kind, Show##Suffix)                   \
        X(Kind, Continue##Suffix) X(Kind, Restart##Suffix) X(Kind, Close##Suffix)
#define VE_SETTINGS_ACTIONS(G, S)                                                                              \
    VE_PAIR(G, S, Bool, AutoSave) VE_PAIR(G, S, Bool, AutoSaveIfNotSent) VE_PAIR(G, S, Bool, AutoSend)         \
    VE_PAIR(G, S, Bool, AutoSendBox) VE_PAIR(G, S, Bool, AutoClip) VE_PAIR(G, S, Bool, PauseThreads)           \
    VE_PAIR(G, S, Bool, PlWaitBox) VE_PAIR(G, S, Bool, AutoContinue) VE_PAIR(G, S, Ordinal, AutoRestart)       \
    VE_PAIR(G, S, Ordinal, AutoClose) VE_PAIR(G, S, Ordinal, AutoDelay)                                        \
    VE_SEVEN(G, Bool, BtnVis) VE_SEVEN(S, Bool, BtnVis)                                                        \
    VE_PAIR(G, S, Ordinal, FocusedBtn) VE_PAIR(G, S, Str, SendAssis) VE_PAIR(G, S, Str, SaveAssis)             \
    VE_PAIR(G, S, Str, PrintAssis) VE_PAIR(G, S, Bool, AutoShowBugRep) VE_PAIR(G, S, Bool, UglyBtns)           \
    VE_PAIR(G, S, Str, MailAddr) VE_PAIR(G, S, Bool, SendInBackgr) VE_PAIR(G, S, Bool, MailAsSmtpServer)       \
    VE_PAIR(G, S, Bool, MailAsSmtpClient) VE_PAIR(G, S, Bool, UploadViaHttp) VE_PAIR(G, S, Bool, MailViaMapi)  \
    VE_PAIR(G, S, Bool, MailViaMailto) VE_PAIR(G, S, Str, SmtpServer) VE_PAIR(G, S, Ordinal, SmtpPort)         \
    VE_PAIR(G, S, Str, SmtpAccount) VE_PAIR(G, S, Str, SmtpPassword) VE_PAIR(G, S, Str, HttpServer)            \
    VE_PAIR(G, S, Ordinal, HttpPort) VE_PAIR(G, S, Str, HttpAccount) VE_PAIR(G, S, Str, HttpPassword)          \
    VE_PAIR(G, S, Str, MailFrom)
#define VE_SETTINGS_ATTACH(G, S)                                                                               \
    VE_PAIR(G, S, Bool, AttachBugRep) VE_PAIR(G, S, Bool, AttachBugRepFile) VE_PAIR(G, S, Bool, DelBugRepFile) \
    VE_PAIR(G, S, Str, BugRepSendAs) VE_PAIR(G, S, Str, BugRepZip) VE_PAIR(G, S, Int, ScrShotDepth)            \
    VE_PAIR(G, S, Bool, ScrShotAppOnly) VE_PAIR(G, S, Str, ScrShotSendAs) VE_PAIR(G, S, Str, ScrShotZip)
#define VE_SETTINGS_REPORT(G, S)                                                                               \
    VE_PAIR(G, S, Str, BugRepFile) VE_PAIR(G, S, Bool, AppendBugReps) VE_PAIR(G, S, Ordinal, BugRepFileSize)   \
    VE_PAIR(G, S, Bool, NoDupExcepts) VE_PAIR(G, S, Bool, NoDupFreezes) VE_PAIR(G, S, Ordinal, DupExceptDef)   \
    VE_PAIR(G, S, Ordinal, DupFreezeDef) VE_PAIR(G, S, Bool, ListThreads) VE_PAIR(G, S, Bool, CpuRegs)         \
    VE_PAIR(G, S, Bool, StackDump) VE_PAIR(G, S, Bool, ShowDisAsm) VE_PAIR(G, S, Bool, HideUglyItems)          \
    VE_PAIR(G, S, Bool, ShowRelAddrs) VE_PAIR(G, S, Bool, ShowRelLines) VE_PAIR(G, S, Bool, FormatDisAsm)      \
    VE_PAIR(G, S, Int, LimitDisAsm)
#define VE_SETTINGS_TEXTS(G, S)                                                                                \
    VE_PAIR(G, S, Str, TitleBar) VE_PAIR(G, S, Str, ExceptMsg) VE_PAIR(G, S, Str, FrozenMsg)                   \
    VE_PAIR(G, S, Str, BitFaultMsg)                                                                            \
    VE_SEVEN(G, Str, BtnTxt) VE_SEVEN(S, Str, BtnTxt)                                                          \
    G(Str, OkBtnTxt) G(Str, DetailsBtnTxt) S(Str, OkBtnTxt) S(Str, DetailsBtnTxt)                              \
    G(Str, PlWaitTitle) G(Str, PlWaitText) S(Str, PlWaitTitle) S(Str, PlWaitText)                              \
    VE_PAIR(G, S, Str, MailSubj) VE_PAIR(G, S, Str, MailBody) VE_PAIR(G, S, Str, SendBoxTitle)                 \
    VE_PAIR(G, S, Str, PrepAttMsg) VE_PAIR(G, S, Str, MxLookMsg) VE_PAIR(G, S, Str, ConnMsg)                   \
    VE_PAIR(G, S, Str, AuthMsg) VE_PAIR(G, S, Str, SendMailMsg) VE_PAIR(G, S, Str, FieldMsg)                   \
    VE_PAIR(G, S, Str, SendAttMsg) VE_PAIR(G, S, Str, SendFinalMsg) VE_PAIR(G, S, Str, SendFailMsg)
// The read-only module settings after IsValid (GetMinDebugInfo stands in
// the interface itself) and the exception-class groups F1, F2 and Gn.
#define VE_MODULE_READONLY(G) G(Bool, NoSettings) G(Bool, CheckFileCrc) G(Bool, CheckFreeze) G(Ordinal, FreezeTimeout)
#define VE_GROUP(G, S, Kind, Suffix)                                                                           \
    G(Kind, F1##Suffix) G(Kind, F2##Suffix) G(Kind, Gn##Suffix) S(Kind, F1##Suffix) S(Kind, F2##Suffix)        \
        S(Kind, Gn##Suffix)
#define VE_MODULE_GROUPS(G, S)                                                                                 \
    G(Str, F1Classes) G(Str, F2Classes) S(Str, F1Classes) S(Str, F2Classes)                                    \
    VE_GROUP(G, S, Bool, NoBugRep) VE_GROUP(G, S, Bool, NoScrShot) VE_GROUP(G, S, Bool, NoSuspend)             \
    VE_GROUP(G, S, Bool, NoHandlers) VE_GROUP(G, S, Ordinal, ShowCfg) VE_GROUP(G, S, Str, Assis)
// clang-format on

#define VE_DECLARE_GET(Kind, Name) virtual VE_TYPE_##Kind STDMETHODCALLTYPE Get##Name() = 0;
#define VE_DECLARE_SET(Kind, Name) virtual void STDMETHODCALLTYPE Set##Name(VE_PARAM_##Kind Value) = 0;

// One getter and one setter per setting.
struct IVESettings : public IUnknown {
    virtual HMODULE STDMETHODCALLTYPE GetModule() = 0;
    VE_SETTINGS_ACTIONS(VE_DECLARE_GET, VE_DECLARE_SET)
    // The list of "AddFields", made on first request and bound to these
    // settings; every request hands out the same list.
    virtual rtl::TIntfRef<IVEFields> STDMETHODCALLTYPE GetAddFields() = 0;
    VE_SETTINGS_ATTACH(VE_DECLARE_GET, VE_DECLARE_SET)
    // The list of "AddAttachs", as GetAddFields.
    virtual rtl::TIntfRef<IVEAttachments> STDMETHODCALLTYPE GetAddAttachs() = 0;
    VE_SETTINGS_REPORT(VE_DECLARE_GET, VE_DECLARE_SET)
    // Whether Name is one of the "|"-separated names of "Plugins" (whole
    // names, case-insensitive); the setter adds or removes it.
    virtual bool STDMETHODCALLTYPE GetPluginEnabled(const std::string& Name) = 0;
    virtual void STDMETHODCALLTYPE SetPluginEnabled(const std::string& Name, bool Enabled) = 0;
    virtual std::string STDMETHODCALLTYPE GetVersion() = 0;
    // The assistant of the setting "Assistant<n>" whose first field is Name,
    // loaded with the values kept from its earlier use; false (and nil)
    // when there is none.
    virtual bool STDMETHODCALLTYPE GetAssistant(const std::string& Name, INVAssistant** Assistant) = 0;
    VE_SETTINGS_TEXTS(VE_DECLARE_GET, VE_DECLARE_SET)
};

// The module-level settings.
struct IVEModuleSettings : public IVESettings {
    virtual bool STDMETHODCALLTYPE IsValid() = 0;
    virtual bool STDMETHODCALLTYPE GetEnabled() = 0;
    // True when "MinDebugInfo" is not empty.
    virtual bool STDMETHODCALLTYPE GetMinDebugInfo() = 0;
    VE_MODULE_READONLY(VE_DECLARE_GET)
    VE_MODULE_GROUPS(VE_DECLARE_GET, VE_DECLARE_SET)
    // Discards the module's records and parses its resource again.
    virtual void STDMETHODCALLTYPE Reload() = 0;
};

}  // namespace crashreport

__CRT_UUID_DECL(crashreport::IVESettingValues, 0x614FA40E, 0xB176, 0x481B, 0xA7, 0x1D, 0xAD, 0x7D, 0x93, 0x26, 0x7F,
                0xF2)
__CRT_UUID_DECL(crashreport::IVESettings, 0x8F34854F, 0x70AD, 0x4F9C, 0xBC, 0x56, 0x3B, 0x21, 0x49, 0x02, 0xEC, 0x2B)
__CRT_UUID_DECL(crashreport::IVEModuleSettings, 0xD12CF4C0, 0x5416, 0x4B6D, 0x9D, 0x9F, 0x90, 0xBB, 0xF8, 0x2F, 0x74,
                0x53)

namespace crashreport {

// What storing and restoring assistant values needs of one assistant form.
struct TAssistantFormValues {
    struct TItem {
        std::string Name;
        bool CheckBox = false;  // else an edit
        std::string Text;       // an edit's text
        bool Checked = false;   // a check box's state
    };
    std::string Name;
    int ModalResult = 0;
    bool ContinueEnabled = false;  // the form's continue control is enabled
    std::vector<TItem> Items;      // the form's edits and check boxes
    // Set by restoring: every item had a kept value, so the continue
    // control should become the active control.
    bool ActivateContinue = false;
};

// The assistant's side of assistant values and of GetAssistant, installed
// by the assistant's unit: reading the forms' items, writing them back, and
// loading an assistant from its forms ("|"-separated form names) with its
// title for a module (Settings is the settings object, an exception object
// for a report). Without it no assistant is loaded and the values of one
// stay untouched.
struct TAssistantAccess {
    std::vector<TAssistantFormValues> (*ReadForms)(INVAssistant* Assistant);
    void (*WriteForms)(INVAssistant* Assistant, const std::vector<TAssistantFormValues>& Forms);
    INVAssistant* (*Load)(const std::string& Forms, const std::string& Title, HMODULE Module, TIVESettings& Settings);
};
void SetAssistantAccess(const TAssistantAccess* Access);

#define VE_IMPLEMENT_GET(Kind, Name) \
    VE_TYPE_##Kind STDMETHODCALLTYPE Get##Name() override { return Read##Kind(#Name); }
#define VE_IMPLEMENT_SET(Kind, Name) \
    void STDMETHODCALLTYPE Set##Name(VE_PARAM_##Kind Value) override { Write##Kind(#Name, Value); }

// One module's settings (or, for an exception object that derives from it,
// the settings of the module the exception concerns).
//
// Lifecycle: made on the heap and held through interface references
// (NewSettings, the selectors below, TSettingsRef); the last Release
// destroys it. An object that no reference holds (one on the stack) works
// as well, as long as nobody takes a reference to it: the engine's routines
// that are given a settings object never do. Made
// with Load it acquires its module's shared entry (parsing the resource on
// first use) and releases it when destroyed; the last release of the
// process frees the records. Destroying it unbinds its field and attachment
// lists, which may outlive it.
//
// Threads: any thread may read and write; every access to the records takes
// the shared block's lock, and texts are copied under it.
class TIVESettings : public rtl::TInterfaced<IVESettingValues, IVEModuleSettings>, public TListSettingWriter {
public:
    TIVESettings(HMODULE Module, bool Load);
    // A settings object of Source's module with records of its own: a copy
    // of Source's records (as they are now; none when Source is not valid),
    // which later writes change without touching the module's. The copy is
    // valid, so writable, whenever its records could be made. Reload reads
    // the module's resource into the copy. Source may go first.
    struct TCopyRecords {};
    TIVESettings(TIVESettings& Source, TCopyRecords);
    ~TIVESettings() override;
    TIVESettings(const TIVESettings&) = delete;
    TIVESettings& operator=(const TIVESettings&) = delete;

    // IVESettingValues
    bool STDMETHODCALLTYPE ReadBool(const std::string& Name) override;
    int32_t STDMETHODCALLTYPE ReadInt(const std::string& Name) override;
    std::string STDMETHODCALLTYPE ReadStr(const std::string& Name) override;
    int32_t STDMETHODCALLTYPE ReadOrdinal(const std::string& Name) override { return ReadInt(Name); }
    void STDMETHODCALLTYPE StoreAssistantValues(INVAssistant* Assistant) override;
    void STDMETHODCALLTYPE RestoreAssistantValues(INVAssistant* Assistant) override;
    TIVESettings* STDMETHODCALLTYPE GetSelf() override { return this; }

    // Writes succeed only on a valid object. They look the name up in the
    // module's own records (never in the defaults), add a record of the
    // writer's type when it is missing, and write only when the record has
    // that type.
    bool WriteBool(const std::string& Name, bool Value);
    bool WriteInt(const std::string& Name, int32_t Value);
    bool WriteStr(const std::string& Name, const std::string& Value);
    bool WriteOrdinal(const std::string& Name, int32_t Value) { return WriteInt(Name, Value); }
    // The text as stored, variables not expanded.
    std::string ReadRawStr(const std::string& Name);
    // TListSettingWriter: the write-back of the lists this object made.
    void WriteListSetting(const std::string& Name, const std::string& Text) override { WriteStr(Name, Text); }

    // IVESettings
    HMODULE STDMETHODCALLTYPE GetModule() override { return module_; }
    VE_SETTINGS_ACTIONS(VE_IMPLEMENT_GET, VE_IMPLEMENT_SET)
    rtl::TIntfRef<IVEFields> STDMETHODCALLTYPE GetAddFields() override;
    VE_SETTINGS_ATTACH(VE_IMPLEMENT_GET, VE_IMPLEMENT_SET)
    rtl::TIntfRef<IVEAttachments> STDMETHODCALLTYPE GetAddAttachs() override;
    VE_SETTINGS_REPORT(VE_IMPLEMENT_GET, VE_IMPLEMENT_SET)
    bool STDMETHODCALLTYPE GetPluginEnabled(const std::string& Name) override;
    void STDMETHODCALLTYPE SetPluginEnabled(const std::string& Name, bool Enabled) override;
    std::string STDMETHODCALLTYPE GetVersion() override { return version_; }
    bool STDMETHODCALLTYPE GetAssistant(const std::string& Name, INVAssistant** Assistant) override;
    VE_SETTINGS_TEXTS(VE_IMPLEMENT_GET, VE_IMPLEMENT_SET)

    // IVEModuleSettings
    bool STDMETHODCALLTYPE IsValid() override { return valid_; }
    bool STDMETHODCALLTYPE GetEnabled() override { return ReadBool("Enabled"); }
    bool STDMETHODCALLTYPE GetMinDebugInfo() override { return !ReadStr("MinDebugInfo").empty(); }
    VE_MODULE_READONLY(VE_IMPLEMENT_GET)
    VE_MODULE_GROUPS(VE_IMPLEMENT_GET, VE_IMPLEMENT_SET)
    void STDMETHODCALLTYPE Reload() override;

    // The assistant values on their own (what the INVAssistant forms of
    // StoreAssistantValues and RestoreAssistantValues come down to): the
    // items of every form with modal result 1 set the assistant fields (an
    // edit its text, a check box "+" or "-"); restoring gives every item
    // whose name is a kept field that value, and marks the forms whose
    // items all had one.
    void StoreAssistantFormValues(const std::vector<TAssistantFormValues>& Forms);
    void RestoreAssistantFormValues(std::vector<TAssistantFormValues>& Forms);
    // The assistant setting "Assistant<n>" named Name (case-insensitive):
    // its title and its "|"-separated form names, without "ScrShotForm"
    // when no screenshot goes with the report. False when there is none.
    bool FindAssistantSetting(const std::string& Name, std::string& Title, std::string& Forms);

    // Told by a silent save of the bug report (an exception object marks
    // its report as saved).
    virtual void BugReportSavedSilently() {}

protected:
    // The record of Name: the module's own (appended with zero values when
    // missing and Create), else with UseDefaults the built-in default.
    // Called with the shared block's lock held; the record may move or go
    // once the lock is released.
    virtual const TSettingRecord* FindRecord(const std::string& Name, bool UseDefaults, uint8_t Type, bool Create);
    // Whether a screenshot goes with the report these settings belong to
    // (an exception object answers its own flag).
    virtual bool ScreenshotWanted() { return true; }

    void* GetInterface(REFIID iid) override;

private:
    bool UseDefaults() const;
    TSettingRecord* OwnRecord(const std::string& Name, uint8_t Type, bool Create);
    TSettingRecord* WritableRecord(const std::string& Name, uint8_t Type);

    bool valid_ = false;
    HMODULE module_ = nullptr;
    TModuleSettingsEntry* entry_ = nullptr;
    bool copied_ = false;  // entry_ is this object's own copy
    std::string version_;
    rtl::CriticalSection listLock_;  // guards the three lists below
    rtl::TIntfRef<IVEAttachments> addAttachs_;
    rtl::TIntfRef<IVEFields> addFields_;
    rtl::TIntfRef<IVEFields> assistantFields_;
};

using TSettingsRef = rtl::TIntfRef<TIVESettings>;

// A settings object of Module (loaded from its resource).
TSettingsRef NewSettings(HMODULE Module);
// A settings object with its own copy of Source's records (see TCopyRecords).
TSettingsRef CopySettings(TIVESettings& Source);

// Which settings apply. Every result is a settings object of its own (the
// caller holds one reference); it is never nil.
//
// The module's own settings when they are valid with "NoSettings" false;
// when valid with "NoSettings" true, the process settings if those are valid
// with "NoSettings" false; otherwise the module's own (possibly invalid).
TSettingsRef GetModuleSettings(HMODULE Module);
// The first module with a resource and "NoSettings" false, in this order:
// the reporter's own module, "voskExceptIde_.bpl" when loaded, every other
// module in address order; when all have "NoSettings" true, the settings of
// "voskExceptIde_.bpl", else the reporter's own, else the first module of
// the walk that has a resource (an invalid object of the own module when
// none has one).
TSettingsRef FindProcessSettings();
// The settings of the module holding Address (another module than the
// reporter's own, with a resource, "NoSettings" false), else the process
// settings when valid with "NoSettings" false, else the reporter's own.
TSettingsRef GetSettingsOfAddress(const void* Address);
// GetSettingsOfAddress of the caller's return address, FramesUp frames
// further up the frame-pointer chain.
TSettingsRef GetCallerSettings(int FramesUp = 0);

// The engine's own module settings object, to which reads of other modules
// fall back (set at start-up; nil before).
void SetEngineSettings(TIVESettings* Settings);
TIVESettings* EngineSettings();

}  // namespace crashreport
