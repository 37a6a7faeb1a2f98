// Crash reporter settings of a second module: the test library's resource
// (made by the settings-resource writer from AllSettings.settings) read back
// through every typed accessor, two modules sharing the process's settings
// and thread-name blocks, the version variable, assistants.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "crashreport/support/voskTools.h"
#include "rtl/ResourceModules.h"

using namespace crashreport;

namespace {

// The test library, loaded for the test's lifetime.
class SettingsModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The library is loaded again for each test and freed in TearDown.
        module_ = LoadLibraryA((testsupport::BinaryDir() + "\\tests\\crsettings_module.dll").c_str());
        // A failed assert in SetUp skips the test body.
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override
    {
        // The guard covers a failed load, which leaves module_ null.
        if (module_ != nullptr)
            FreeLibrary(module_);
    }
    template <typename Proc>
    Proc Export(const char* Name)
    {
        // The export cast through void* to the caller's signature; a missing name gives a null
        // pointer.
        return reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(module_, Name)));
    }
    std::string ReadThroughModule(const char* Name)
    {
        // A zeroed 256-byte buffer that the library's export fills with the setting's text.
        char buffer[256] = {};
        Export<void(__cdecl*)(const char*, char*, int)>("ModuleReadSetting")(Name, buffer, sizeof buffer);
        return buffer;
    }

    HMODULE module_ = nullptr;
};

// The settings file as name -> value text (quotes removed).
std::map<std::string, std::string> SettingsFileValues()
{
    std::ifstream file(
        testsupport::UnixPathOf(testsupport::SourceDir() + "\\tests\\crashreport\\modules\\AllSettings.settings"));
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(file, line);) {
        // Blank lines, lines starting with '#' and lines without '=' are skipped.
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos)
            continue;
        auto trim = [](std::string s) {
            // A string of only spaces has no non-space character, so erase(0, npos) empties it.
            s.erase(0, s.find_first_not_of(' '));
            // Strips trailing spaces and carriage returns; if none remain, npos + 1 wraps to 0 and
            // the whole string is erased.
            s.erase(s.find_last_not_of(" \r") + 1);
            return s;
        };
        std::string value = trim(line.substr(equals + 1));
        // A value opening with a quote loses its first and last characters, e.g. "\"a@b\"" becomes
        // "a@b".
        if (value.size() >= 2 && value.front() == '"')
            value = value.substr(1, value.size() - 2);
        // A name that appears twice keeps its last value.
        values[trim(line.substr(0, equals))] = value;
    }
    return values;
}

using TBoolGet = bool (STDMETHODCALLTYPE IVEModuleSettings::*)();
using TBoolSet = void (STDMETHODCALLTYPE IVEModuleSettings::*)(bool);
using TIntGet = int32_t (STDMETHODCALLTYPE IVEModuleSettings::*)();
using TIntSet = void (STDMETHODCALLTYPE IVEModuleSettings::*)(int32_t);
using TStrGet = std::string (STDMETHODCALLTYPE IVEModuleSettings::*)();
using TStrSet = void (STDMETHODCALLTYPE IVEModuleSettings::*)(const std::string&);

// Pairs a setting's name with its typed getter and, for a writable setting, its setter.
template <typename Get, typename Set>
struct TAccessor {
    const char* Name;
    Get Getter;
    Set Setter;  // nil for a read-only setting
};

// Turns a setting name into its quoted name plus its Get and Set members; RO leaves the setter
// null.
#define RW(Name)                                                            \
    {                                                                       \
#Name, &IVEModuleSettings::Get##Name, &IVEModuleSettings::Set##Name \
    }
#define RO(Name)                                      \
    {                                                 \
#Name, &IVEModuleSettings::Get##Name, nullptr \
    }

// Only the first four bools are read-only; every text accessor has a setter, which the loop over
// kTexts relies on.
const TAccessor<TBoolGet, TBoolSet> kBools[] = {
    RO(Enabled),           RO(NoSettings),     RO(CheckFileCrc),     RO(CheckFreeze),      RW(AutoSave),
    RW(AutoSaveIfNotSent), RW(AutoSend),       RW(AutoSendBox),      RW(AutoClip),         RW(PauseThreads),
    RW(PlWaitBox),         RW(AutoContinue),   RW(SendBtnVis),       RW(SaveBtnVis),       RW(PrintBtnVis),
    RW(ShowBtnVis),        RW(ContinueBtnVis), RW(RestartBtnVis),    RW(CloseBtnVis),      RW(AutoShowBugRep),
    RW(UglyBtns),          RW(SendInBackgr),   RW(MailAsSmtpServer), RW(MailAsSmtpClient), RW(UploadViaHttp),
    RW(MailViaMapi),       RW(MailViaMailto),  RW(AttachBugRep),     RW(AttachBugRepFile), RW(DelBugRepFile),
    RW(ScrShotAppOnly),    RW(AppendBugReps),  RW(NoDupExcepts),     RW(NoDupFreezes),     RW(ListThreads),
    RW(CpuRegs),           RW(StackDump),      RW(ShowDisAsm),       RW(HideUglyItems),    RW(ShowRelAddrs),
    RW(ShowRelLines),      RW(FormatDisAsm),   RW(F1NoBugRep),       RW(F2NoBugRep),       RW(GnNoBugRep),
    RW(F1NoScrShot),       RW(F2NoScrShot),    RW(GnNoScrShot),      RW(F1NoSuspend),      RW(F2NoSuspend),
    RW(GnNoSuspend),       RW(F1NoHandlers),   RW(F2NoHandlers),     RW(GnNoHandlers)};
const TAccessor<TIntGet, TIntSet> kInts[] = {RO(FreezeTimeout),  RW(AutoRestart),  RW(AutoClose),    RW(AutoDelay),
                                             RW(FocusedBtn),     RW(SmtpPort),     RW(HttpPort),     RW(ScrShotDepth),
                                             RW(BugRepFileSize), RW(DupExceptDef), RW(DupFreezeDef), RW(LimitDisAsm),
                                             RW(F1ShowCfg),      RW(F2ShowCfg),    RW(GnShowCfg)};
const TAccessor<TStrGet, TStrSet> kTexts[] = {
    RW(SendAssis),     RW(SaveAssis),     RW(PrintAssis),   RW(MailAddr),      RW(SmtpServer),   RW(SmtpAccount),
    RW(SmtpPassword),  RW(HttpServer),    RW(HttpAccount),  RW(HttpPassword),  RW(MailFrom),     RW(BugRepSendAs),
    RW(BugRepZip),     RW(ScrShotSendAs), RW(ScrShotZip),   RW(BugRepFile),    RW(F1Classes),    RW(F2Classes),
    RW(F1Assis),       RW(F2Assis),       RW(GnAssis),      RW(TitleBar),      RW(ExceptMsg),    RW(FrozenMsg),
    RW(BitFaultMsg),   RW(SendBtnTxt),    RW(SaveBtnTxt),   RW(PrintBtnTxt),   RW(ShowBtnTxt),   RW(ContinueBtnTxt),
    RW(RestartBtnTxt), RW(CloseBtnTxt),   RW(OkBtnTxt),     RW(DetailsBtnTxt), RW(PlWaitTitle),  RW(PlWaitText),
    RW(MailSubj),      RW(MailBody),      RW(SendBoxTitle), RW(PrepAttMsg),    RW(MxLookMsg),    RW(ConnMsg),
    RW(AuthMsg),       RW(SendMailMsg),   RW(FieldMsg),     RW(SendAttMsg),    RW(SendFinalMsg), RW(SendFailMsg)};

#undef RW
#undef RO

}  // namespace

TEST_F(SettingsModule, EveryTypedAccessorReadsAndWritesItsSetting)
{
    const auto file = SettingsFileValues();
    auto settings = NewSettings(module_);
    ASSERT_TRUE(settings->IsValid());
    // The typed interface is queried from the same object, so typed and named access reach the
    // same records.
    auto intf = rtl::QueryIntf<IVEModuleSettings>(static_cast<IVESettingValues*>(settings.get()));
    ASSERT_TRUE(intf);
    IVEModuleSettings& s = *intf;
    size_t checked = 0;
    // Counts every name checked and returns a placeholder for a name not found in the file, so the
    // comparison fails with a readable value.
    auto expected = [&](const char* name) {
        ++checked;
        const auto it = file.find(name);
        return it != file.end() ? it->second : "(missing from the settings file)";
    };

    for (const auto& a : kBools) {
        SCOPED_TRACE(a.Name);
        const bool value = (s.*a.Getter)();
        EXPECT_EQ(value ? "true" : "false", expected(a.Name));
        if (a.Setter != nullptr) {
            (s.*a.Setter)(!value);
            EXPECT_EQ(settings->ReadBool(a.Name), !value);
        }
    }
    for (const auto& a : kInts) {
        SCOPED_TRACE(a.Name);
        const int32_t value = (s.*a.Getter)();
        EXPECT_EQ(std::to_string(value), expected(a.Name));
        if (a.Setter != nullptr) {
            (s.*a.Setter)(value + 1);
            EXPECT_EQ(settings->ReadOrdinal(a.Name), value + 1);
        }
    }
    for (const auto& a : kTexts) {
        SCOPED_TRACE(a.Name);
        const std::string value = (s.*a.Getter)();
        EXPECT_EQ(value, expected(a.Name));
        (s.*a.Setter)(value + "!");
        EXPECT_EQ(settings->ReadStr(a.Name), value + "!");
    }
    // Every setting of the file but the lists, the plug-ins and the
    // assistants has its accessor.
    EXPECT_EQ(checked + 6, file.size());

    EXPECT_TRUE(s.GetMinDebugInfo());
    EXPECT_TRUE(s.GetPluginEnabled("Memory"));
    EXPECT_FALSE(s.GetPluginEnabled("hardware"));
    EXPECT_EQ(s.GetModule(), module_);
    // Reload brings back the resource's values, undoing the flips and increments above; HttpPort
    // reads 70000 with no range check.
    s.Reload();
    EXPECT_FALSE(s.GetAutoSave());
    EXPECT_EQ(s.GetHttpPort(), 70000);
}

TEST_F(SettingsModule, TwoModulesShareOneBlockEachWithItsOwnSettings)
{
    const HMODULE exe = GetModuleHandleA(nullptr);
    char pid[16];
    std::snprintf(pid, sizeof pid, "%lx", GetCurrentProcessId());
    const std::string blockName = std::string("voskExceptSettingsBuf$") + pid;
    // Called with TRUE, the library takes hold of its settings view; with FALSE it lets it go;
    // either call returns success.
    auto hold = Export<BOOL(__cdecl*)(BOOL)>("ModuleHoldSettings");

    ASSERT_TRUE(hold(TRUE));
    auto own = NewSettings(exe);
    auto libraryFromHere = NewSettings(module_);
    ASSERT_TRUE(own->IsValid());
    {
        // One block holds both modules' entries and counts the two modules.
        rtl::KernelHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, blockName.c_str()));
        ASSERT_TRUE(mapping);
        auto* block = static_cast<const TSharedSettingsBlock*>(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
        ASSERT_NE(block, nullptr);
        // Two modules hold the block, not the three settings objects.
        EXPECT_EQ(block->RefCount, 2);
        std::vector<HMODULE> modules;
        for (const TModuleSettingsEntry* e = block->First; e != nullptr; e = e->Next)
            modules.push_back(e->Module);
        // The library's entry, made by the hold call, is listed before the program's.
        EXPECT_EQ(modules, (std::vector<HMODULE>{module_, exe}));
        UnmapViewOfFile(block);
    }
    EXPECT_EQ(ReadThroughModule("MailAddr"), "crashes@example.test");
    EXPECT_EQ(own->ReadStr("MailAddr"), "a@b.c");
    // A library settings object made from this module reads the library's resource, not the
    // program's.
    EXPECT_EQ(libraryFromHere->GetSmtpPassword(), "smtp secret");

    // The library lets go first; this module's settings stay, and the
    // library opens a view of its own again.
    EXPECT_TRUE(hold(FALSE));
    // Both objects keep working after the library lets go.
    EXPECT_EQ(own->GetHttpPort(), 8080);
    EXPECT_EQ(libraryFromHere->GetMailFrom(), "app@example.test");
    ASSERT_TRUE(hold(TRUE));
    EXPECT_EQ(ReadThroughModule("MailFrom"), "app@example.test");

    // This module lets go entirely: the library's settings stay.
    own.reset();
    libraryFromHere.reset();
    EXPECT_EQ(ReadThroughModule("MailSubj"), "Crash");
    // A new object makes a fresh entry that reads the program's resource again.
    own = NewSettings(exe);
    EXPECT_EQ(own->ReadStr("MailAddr"), "a@b.c");

    // Once both have let go, no view keeps the block.
    EXPECT_TRUE(hold(FALSE));
    own.reset();
    // With no module holding a view, the named mapping no longer exists, and opening it gives
    // null.
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, blockName.c_str()), nullptr);
}

TEST_F(SettingsModule, ThreadNamesAcrossModules)
{
    bool created = false;
    ASSERT_TRUE(OpenThreadNameBlock(&created));
    // This module is the first to open the thread-name block.
    EXPECT_TRUE(created);
    ASSERT_TRUE(Export<BOOL(__cdecl*)(BOOL)>("ModuleUseThreadNames")(TRUE));
    SetThreadName(GetCurrentThreadId(), "Tester");
    {
        // The block's layout, as every module of the process reads it.
        struct TRecord {
            DWORD ThreadId;
            const char* Name;
            const TRecord* Next;
        };
        struct TBlock {
            HANDLE FreezeMutex, ListMutex;
            const TRecord* Head;
            LONG RefCount;
            HANDLE Mapping;
        };
        char pid[16];
        std::snprintf(pid, sizeof pid, "%lx", GetCurrentProcessId());
        rtl::KernelHandle mapping(
            OpenFileMappingA(FILE_MAP_READ, FALSE, (std::string("voskExceptThreadNameBuf$") + pid).c_str()));
        ASSERT_TRUE(mapping);
        auto* block = static_cast<const TBlock*>(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->RefCount, 2);
        EXPECT_EQ(block->FreezeMutex, ThreadNameFreezeMutex());
        for (HANDLE mutex : {block->FreezeMutex, block->ListMutex}) {
            // Each mutex is free and its handle works in this process; a zero-timeout wait takes
            // it, and it is then released.
            ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
            ReleaseMutex(mutex);
        }
        EXPECT_NE(block->FreezeMutex, block->ListMutex);
        ASSERT_NE(block->Head, nullptr);
        // The named thread's record is at the head of the list.
        EXPECT_EQ(block->Head->ThreadId, GetCurrentThreadId());
        EXPECT_STREQ(block->Head->Name, "Tester");
        EXPECT_NE(block->Mapping, nullptr);
        UnmapViewOfFile(block);
    }
    char name[128] = {};
    Export<void(__cdecl*)(DWORD, char*, int)>("ModuleThreadName")(GetCurrentThreadId(), name, sizeof name);
    EXPECT_EQ(std::string(name), GetThreadDisplayName(GetCurrentThreadId()));
    // The display name starts with the stored name, followed by a parenthesised part.
    EXPECT_EQ(std::string(name).substr(0, 8), "Tester (");

    // The first module to close leaves the table to the other.
    CloseThreadNameBlock();
    // After this module closes, the library renames the thread, and reopening here shows the
    // rename, so the table outlived this module's close.
    Export<void(__cdecl*)(DWORD, const char*)>("ModuleSetThreadName")(GetCurrentThreadId(), "Renamed");
    ASSERT_TRUE(OpenThreadNameBlock());
    EXPECT_EQ(GetThreadDisplayName(GetCurrentThreadId()).substr(0, 9), "Renamed (");
    // Clears the name, then both modules close their handles to the block.
    SetThreadName(GetCurrentThreadId(), "");
    Export<BOOL(__cdecl*)(BOOL)>("ModuleUseThreadNames")(FALSE);
    CloseThreadNameBlock();
}

TEST_F(SettingsModule, TheResourceModuleComesFirst)
{
    const HMODULE exe = GetModuleHandleA(nullptr), system = GetModuleHandleA("kernel32.dll");
    EXPECT_FALSE(NewSettings(system)->IsValid());
    // Redirects the resource lookups of kernel32 and of the program to the library.
    rtl::RegisterResourceModule(system, module_);
    rtl::RegisterResourceModule(exe, module_);
    {
        auto settings = NewSettings(system);
        EXPECT_TRUE(settings->IsValid());
        EXPECT_EQ(settings->GetMailAddr(), "crashes@example.test");
        // Both modules now read the library's settings resource.
        EXPECT_EQ(NewSettings(exe)->GetMailAddr(), "crashes@example.test");
    }
    // Undoes both redirections: null for kernel32, and the program back to itself.
    rtl::RegisterResourceModule(system, nullptr);
    rtl::RegisterResourceModule(exe, exe);
    EXPECT_FALSE(NewSettings(system)->IsValid());
    EXPECT_EQ(NewSettings(exe)->GetMailAddr(), "a@b.c");
}

TEST_F(SettingsModule, Assistants)
{
    auto settings = NewSettings(module_);
    std::string title, forms;
    // Assistant names match ignoring case, and the forms come back separated by '|'.
    ASSERT_TRUE(settings->FindAssistantSetting("contact", title, forms));
    EXPECT_EQ(title, "Tell us more");
    EXPECT_EQ(forms, "ContactForm|ScrShotForm|DetailsForm");
    ASSERT_TRUE(settings->FindAssistantSetting("Short", title, forms));
    EXPECT_EQ(forms, "DetailsForm");
    EXPECT_FALSE(settings->FindAssistantSetting("Missing", title, forms));
    // Without a screenshot the screenshot form is left out.
    settings->SetScrShotDepth(0);
    ASSERT_TRUE(settings->FindAssistantSetting("Contact", title, forms));
    EXPECT_EQ(forms, "ContactForm|DetailsForm");
    settings->Reload();

    // Values of completed forms are kept and put back; a form whose items
    // all had a value gets its continue control activated.
    using TItem = TAssistantFormValues::TItem;
    // Values are stored per item name, trimmed; the entry with 2 in its second field is not kept,
    // since "Bob" never reaches the Other form.
    std::vector<TAssistantFormValues> done = {
        {"ContactForm", 1, true, {TItem{"Name", false, " Ann ", false}, TItem{"Mail", false, "", false}}},
        {"DetailsForm", 1, true, {TItem{"Again", true, "", true}}},
        {"Cancelled", 2, true, {TItem{"Name", false, "Bob", false}}},
    };
    // Before anything is stored, restoring changes nothing.
    settings->RestoreAssistantFormValues(done);  // nothing kept yet
    EXPECT_FALSE(done[1].ActivateContinue);
    settings->StoreAssistantFormValues(done);
    std::vector<TAssistantFormValues> next = {
        {"ContactForm", 0, true, {TItem{"Name", false, "", false}, TItem{"Mail", false, "x", false}}},
        {"DetailsForm", 0, true, {TItem{"Again", true, "", false}}},
        {"Other", 0, false, {TItem{"name", false, "", false}}},
    };
    settings->RestoreAssistantFormValues(next);
    EXPECT_EQ(next[0].Items[0].Text, "Ann");
    EXPECT_EQ(next[0].Items[1].Text, "x");  // an empty value is not kept
    EXPECT_FALSE(next[0].ActivateContinue);
    EXPECT_TRUE(next[1].Items[0].Checked);
    EXPECT_TRUE(next[1].ActivateContinue);
    // The value reaches an item of another form whose name differs only in case.
    EXPECT_EQ(next[2].Items[0].Text, "Ann");
    EXPECT_FALSE(next[2].ActivateContinue);  // its continue control is disabled

    // No assistant can be loaded before the assistant's side is installed.
    INVAssistant* assistant = reinterpret_cast<INVAssistant*>(1);
    EXPECT_FALSE(settings->GetAssistant("Contact", &assistant));
    EXPECT_EQ(assistant, nullptr);
}

namespace {

std::vector<std::string> g_Messages;
// Records the message and whether this thread held the shared block's lock
// while it was shown.
void RecordMessage(const std::string& Text)
{
    char pid[16];
    std::snprintf(pid, sizeof pid, "%lx", GetCurrentProcessId());
    rtl::KernelHandle mapping(
        OpenFileMappingA(FILE_MAP_READ, FALSE, (std::string("voskExceptSettingsBuf$") + pid).c_str()));
    auto* block = mapping
                      ? static_cast<const TSharedSettingsBlock*>(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0))
                      : nullptr;
    // The message counts as locked when the block's lock lists this thread as its owner.
    const bool locked = block != nullptr && reinterpret_cast<DWORD>(block->Lock.OwningThread) == GetCurrentThreadId();
    if (block != nullptr)
        UnmapViewOfFile(block);
    // The suffix makes a message shown under the lock fail the comparison.
    g_Messages.push_back(Text + (locked ? " (under the lock)" : ""));
}

}  // namespace

TEST(EngineSettings, DamagedResourceMessageComesOutsideTheLock)
{
    HMODULE module = LoadLibraryA((testsupport::BinaryDir() + "\\tests\\crsettings_damaged.dll").c_str());
    ASSERT_NE(module, nullptr);
    SetSettingsMessageProc(RecordMessage);
    g_Messages.clear();
    {
        auto settings = NewSettings(module);
        EXPECT_TRUE(settings->IsValid());
        EXPECT_TRUE(settings->GetEnabled());     // before the damage
        // Reads past the damaged record fall back to the default.
        EXPECT_EQ(settings->GetMailFrom(), "");  // after it: the default
        // Reload parses the resource again, so the damage is reported a second time.
        settings->Reload();
    }
    const std::string message = "Internal error: Invalid settings resource ($7).";
    // Both reports arrive without the lock suffix.
    EXPECT_EQ(g_Messages, (std::vector<std::string>{message, message}));
    SetSettingsMessageProc(nullptr);
    FreeLibrary(module);
}

namespace {
const char* g_Version = "7.6.5-test";
const char* g_RunawayVersion = nullptr;
}  // namespace

TEST(EngineSettings, VersionVariableIsReadWithinBounds)
{
    const HMODULE exe = GetModuleHandleA(nullptr);
    // VersionVar holds the byte offset, from the program's image base, of a pointer to the version
    // text.
    auto offsetOf = [&](const void* variable) {
        return static_cast<int32_t>(reinterpret_cast<const char*>(variable) - reinterpret_cast<const char*>(exe));
    };
    // A text that runs into a page that can't be read, without an end.
    auto* pages = static_cast<char*>(VirtualAlloc(nullptr, 0x2000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    std::memset(pages, 'x', 0x1000);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(pages + 0x1000, 0x1000, PAGE_NOACCESS, &old));
    // Points 8 bytes before the unreadable page, so the text runs into it without an end; the read
    // gives "".
    g_RunawayVersion = pages + 0x1000 - 8;

    auto settings = NewSettings(exe);
    const PIMAGE_NT_HEADERS nt = GetImageNtHeaders(exe);
    const struct {
        int32_t Offset;
        std::string Version;
    } cases[] = {
        {offsetOf(&g_Version), "7.6.5-test"},
        {offsetOf(&g_RunawayVersion), ""},
        {static_cast<int32_t>(nt->OptionalHeader.SizeOfImage) - 2, ""},  // the variable crosses the image's end
        {0x7FFFFFF0, ""},
        {-16, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offset);
        ASSERT_TRUE(settings->WriteInt("VersionVar", c.Offset));
        // A fresh object reads the shared entry that the write above changed.
        EXPECT_EQ(NewSettings(exe)->GetVersion(), c.Version);
    }
    // Restores VersionVar before the pages are freed.
    settings->Reload();
    VirtualFree(pages, 0, MEM_RELEASE);
}
