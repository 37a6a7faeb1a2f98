// Crash reporter settings: built-in defaults, the settings resource of the
// test program, the stream reader, writes, plug-in lists, variables and the
// shared block.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptModules.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/support/voskCrypt.h"
#include "rtl/Handles.h"

using namespace crashreport;

namespace {

// Collects each text passed to the settings message hook so a test can compare the whole sequence
// of reported messages.
std::vector<std::string> g_Messages;
void CaptureMessage(const std::string& Text) { g_Messages.push_back(Text); }

// Prefixes a text with one byte that holds its length, e.g. Short("Small") gives the byte 5
// followed by "Small".
std::string Short(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }
// Every stream below starts with this header: the "TPF0" mark, then the class name and object
// name, each length-prefixed; a different class name makes the parse fail, as in the StreamReader
// test.
const std::string kHeader = "TPF0" + Short("TVoskExcept") + Short("voskExcept");

// Reads a text record as a string, with a null TextValue read as "".
std::string Text(const TSettingRecord& r) { return r.TextValue != nullptr ? r.TextValue : ""; }

// The file-name part of the running program's path, which several defaults and variables expand
// to.
std::string ExeName() { return ExtractName(GetModuleFileNameText(nullptr)); }

}  // namespace

TEST(EngineSettings, DefaultsLeaveTheReporterPassive)
{
    // Spot checks of the built-in defaults table by position, so the table's order is pinned down.
    EXPECT_STREQ(SettingsDefaults[0].Name, "Enabled");
    EXPECT_STREQ(SettingsDefaults[72].Name, "Plugins");
    EXPECT_STREQ(SettingsDefaults[93].Name, "TitleBar");
    EXPECT_STREQ(SettingsDefaults[120].Name, "VersionVar");

    // kernel32 carries no settings resource.
    auto settings = NewSettings(GetModuleHandleA("kernel32.dll"));
    // Without a resource the object is not valid, and reads fall back to the built-in defaults.
    EXPECT_FALSE(settings->IsValid());
    EXPECT_FALSE(settings->GetEnabled());
    EXPECT_TRUE(settings->GetNoSettings());
    EXPECT_EQ(settings->ReadOrdinal("FreezeTimeout"), 60);
    EXPECT_EQ(settings->ReadOrdinal("SmtpPort"), 25);
    EXPECT_EQ(settings->ReadStr("BugRepFile"), "bugreport.txt");
    EXPECT_EQ(settings->ReadStr("Plugins"), "modules|processes|hardware");
    // TitleBar expands to the program's name even for kernel32's settings, while BitFaultMsg below
    // expands to the module's own file name.
    EXPECT_EQ(settings->ReadStr("TitleBar"), ExeName());
    EXPECT_EQ(settings->ReadStr("BitFaultMsg"), "The file \"kernel32.dll\" seems to be corrupt!");
    EXPECT_FALSE(settings->GetMinDebugInfo());
    EXPECT_FALSE(settings->ReadBool("Assistant1"));
    // Writes to the module's built-in defaults are refused, and the value stays unchanged.
    EXPECT_FALSE(settings->WriteBool("Enabled", true));
    EXPECT_FALSE(settings->GetEnabled());
    // A copy has records of its own: writable, the module's left alone.
    auto copy = CopySettings(*settings);
    EXPECT_TRUE(copy->WriteBool("PlWaitBox", false));
    EXPECT_TRUE(copy->WriteInt("FreezeTimeout", 5));
    EXPECT_FALSE(copy->ReadBool("PlWaitBox"));
    EXPECT_EQ(copy->ReadOrdinal("FreezeTimeout"), 5);
    EXPECT_EQ(copy->ReadOrdinal("SmtpPort"), 25);
    // The original object still reads the defaults after the copy's writes.
    EXPECT_TRUE(settings->ReadBool("PlWaitBox"));
    EXPECT_EQ(settings->ReadOrdinal("FreezeTimeout"), 60);
    // Plug-in names match whole list items, ignoring case: "Hardware" finds "hardware", but "hard"
    // finds nothing.
    EXPECT_TRUE(settings->GetPluginEnabled("Hardware"));
    EXPECT_FALSE(settings->GetPluginEnabled("hard"));

    // Once the engine has settings of its own module, other modules read
    // what they lack from it, expanded for their own module.
    auto engine = NewSettings(GetModuleHandleA(nullptr));
    ASSERT_TRUE(engine->IsValid());
    ASSERT_TRUE(engine->WriteStr("BitFaultMsg", "%modname% is broken"));
    // From here on, kernel32's settings take Enabled and HttpPort from the engine, and the
    // engine's %modname% text is expanded with kernel32.dll.
    SetEngineSettings(engine.get());
    EXPECT_TRUE(settings->GetEnabled());
    EXPECT_EQ(settings->ReadOrdinal("HttpPort"), 8080);
    EXPECT_EQ(settings->ReadStr("BitFaultMsg"), "kernel32.dll is broken");
    EXPECT_EQ(settings->ReadStr("Assistant1"), "");
    // Detaching the engine and reloading drops the BitFaultMsg write, so later tests read the
    // resource as it is.
    SetEngineSettings(nullptr);
    engine->Reload();
}

TEST(EngineSettings, ResourceOfTheModule)
{
    auto settings = NewSettings(GetModuleHandleA(nullptr));
    ASSERT_TRUE(settings->IsValid());
    EXPECT_TRUE(settings->GetEnabled());
    EXPECT_FALSE(settings->GetNoSettings());
    EXPECT_EQ(settings->ReadOrdinal("SmtpPort"), 25);
    EXPECT_EQ(settings->ReadOrdinal("HttpPort"), 8080);
    EXPECT_EQ(settings->ReadOrdinal("BugRepFileSize"), 200000);
    EXPECT_EQ(settings->ReadStr("MailAddr"), "a@b.c");  // the first of two records
    EXPECT_EQ(settings->ReadStr("MailSubj"), "Crash in " + ExeName());
    // The literal is split after \xdf because a hex escape would otherwise swallow the "e" that
    // follows it.
    EXPECT_EQ(settings->ReadStr("MailBody"),
              "Gr\xfc\xdf"
              "e");
    EXPECT_EQ(settings->ReadStr("FrozenMsg"),
              "Gr\xf6\xdf"
              "e");
    EXPECT_EQ(settings->ReadStr("ExceptMsg"), "An error occurred in the application.");  // not in the resource

    // Writes: the record's type must be the setter's.
    EXPECT_FALSE(settings->WriteBool("SmtpPort", true));
    // A refused write leaves the stored value untouched.
    EXPECT_EQ(settings->ReadOrdinal("SmtpPort"), 25);
    EXPECT_TRUE(settings->WriteOrdinal("SmtpPort", 587));
    EXPECT_TRUE(settings->WriteStr("ExceptMsg", "Oops: %exceptMsg%"));
    EXPECT_EQ(settings->ReadStr("ExceptMsg"), "Oops: %exceptMsg%");
    // A text record refuses an integer write, just as the integer record above refused a bool.
    EXPECT_FALSE(settings->WriteInt("ExceptMsg", 1));

    // A second object of the module shares the entry; releasing it keeps it.
    {
        auto second = NewSettings(GetModuleHandleA(nullptr));
        // The second object sees the first one's write of 587, so both objects read one shared
        // entry, not separate copies.
        EXPECT_EQ(second->ReadOrdinal("SmtpPort"), 587);
    }
    EXPECT_EQ(settings->ReadOrdinal("SmtpPort"), 587);
    // Reload reads the resource again, discarding every write made through any object of this
    // module.
    settings->Reload();
    EXPECT_EQ(settings->ReadOrdinal("SmtpPort"), 25);
    EXPECT_EQ(settings->ReadStr("ExceptMsg"), "An error occurred in the application.");
}

TEST(EngineSettings, SharedBlockByPidName)
{
    auto settings = NewSettings(GetModuleHandleA(nullptr));
    ASSERT_TRUE(settings->IsValid());
    char pid[16];
    // The block's name ends with the process id written in lowercase hex.
    std::snprintf(pid, sizeof pid, "%lx", GetCurrentProcessId());
    rtl::KernelHandle mapping(
        OpenFileMappingA(FILE_MAP_READ, FALSE, (std::string("voskExceptSettingsBuf$") + pid).c_str()));
    ASSERT_TRUE(mapping);
    auto* block = static_cast<const TSharedSettingsBlock*>(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(block, nullptr);
    EXPECT_GE(block->RefCount, 1);
    // First is a pointer stored inside the block, read directly here because the mapping is in
    // this same process.
    ASSERT_NE(block->First, nullptr);
    EXPECT_EQ(block->First->Module, GetModuleHandleA(nullptr));
    // The first entry is the program's, and these counts are tied to the test program's settings
    // resource.
    EXPECT_EQ(block->First->Capacity, 131u);
    EXPECT_EQ(block->First->Count, 10u);
    UnmapViewOfFile(block);
}

TEST(EngineSettings, StreamReader)
{
    // Messages go to CaptureMessage until the hook is cleared at the end of the test.
    SetSettingsMessageProc(CaptureMessage);
    g_Messages.clear();
    TModuleSettingsEntry entry{};
    // Records: "Small" with type 2 and byte 0xff, "Flag" with type 9 and no payload, "Ident" with
    // type 7, then "Later", then the closing zero byte.
    const std::string data = kHeader + Short("Small") + "\x02\xff" + Short("Flag") + "\x09" + Short("Ident") + "\x07" +
                             Short("Later") + "\x09" + std::string(1, '\0');
    // The parse still succeeds when it stops at an unknown type, so "Later" is never read.
    EXPECT_TRUE(ParseSettingsData(data, entry));
    ASSERT_EQ(entry.Count, 2u);  // properties before the unknown type are kept
    EXPECT_STREQ(entry.Records[0].Name, "Small");
    EXPECT_EQ(entry.Records[0].Type, kSettingInt);
    EXPECT_EQ(entry.Records[0].IntValue, -1);
    EXPECT_EQ(entry.Records[1].Type, kSettingBool);
    EXPECT_EQ(entry.Records[1].BoolValue, 1);
    // One message reports the rejected type byte in hex.
    EXPECT_EQ(g_Messages, std::vector<std::string>{"Internal error: Invalid settings resource ($7)."});

    // More records than the first array holds grow it by half its size.
    std::string many = kHeader;
    // Each record has type 6 and a length-prefixed text payload, e.g. "N3" holding "3".
    for (int n = 0; n < 140; ++n)
        many += Short("N" + std::to_string(n)) + "\x06" + Short(std::to_string(n));
    EXPECT_TRUE(ParseSettingsData(many + std::string(1, '\0'), entry));
    EXPECT_EQ(entry.Count, 140u);
    // 140 records overflow the first array of 131, which grows by half: 131 + 131/2 = 131 + 65 =
    // 196.
    EXPECT_EQ(entry.Capacity, 196u);
    EXPECT_EQ(Text(entry.Records[139]), "139");

    // A foreign class name makes the parse fail and leaves the reused entry with no records.
    EXPECT_FALSE(ParseSettingsData("TPF0" + Short("TOther") + Short("voskExcept"), entry));
    EXPECT_EQ(entry.Count, 0u);
    FreeSettingsRecords(entry);
    SetSettingsMessageProc(nullptr);
}

// A large record array is looked up by name through an index: the first
// record of a name wins, names differ by case, parsing the same entry again
// gives only the new names, and records appended after a lookup are found.
TEST(EngineSettings, LargeArraysAreLookedUpByName)
{
    const auto parse = [](TModuleSettingsEntry& Entry, const char* Prefix) {
        std::string data = kHeader;
        for (int n = 0; n < 1000; ++n)
            data += Short(Prefix + std::to_string(n)) + "\x06" + Short(std::to_string(n));
        // Appends a second record named Prefix + "7", so the first-of-a-name rule can be checked.
        data += Short(std::string(Prefix) + "7") + "\x06" + Short("second");
        return ParseSettingsData(data + std::string(1, '\0'), Entry);
    };
    const auto text = [](TModuleSettingsEntry& Entry, const std::string& Name) {
        // A null result means no record has that name.
        const TSettingRecord* r = FindSettingRecord(&Entry, Name);
        return r == nullptr ? std::string("(none)") : Text(*r);
    };
    TModuleSettingsEntry entry{};
    ASSERT_TRUE(parse(entry, "N"));
    // "N7" gives "7", not "second"; "n7" misses because case counts; names beyond the range and
    // the empty name miss too.
    const std::pair<const char*, const char*> cases[] = {{"N0", "0"},      {"N999", "999"},     {"N7", "7"},
                                                         {"n7", "(none)"}, {"N1000", "(none)"}, {"", "(none)"}};
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(text(entry, name), expected) << name;
    // Parsing the same entry again replaces its records, so the "N" names are gone.
    ASSERT_TRUE(parse(entry, "M"));
    EXPECT_EQ(text(entry, "N5"), "(none)");
    EXPECT_EQ(text(entry, "M5"), "5");
    FreeSettingsRecords(entry);

    auto copy = CopySettings(*NewSettings(GetModuleHandleA(nullptr)));
    for (int n = 0; n < 200; ++n) {
        // Each write appends a new name, and reading n/2 right after checks that lookups find
        // records added after earlier lookups.
        ASSERT_TRUE(copy->WriteStr("Extra" + std::to_string(n), "v" + std::to_string(n)));
        ASSERT_EQ(copy->ReadStr("Extra" + std::to_string(n / 2)), "v" + std::to_string(n / 2));
    }
    EXPECT_EQ(copy->ReadStr("Extra199"), "v199");
    // An unknown name reads as the empty text.
    EXPECT_EQ(copy->ReadStr("Extra200"), "");
}

TEST(EngineSettings, PluginList)
{
    auto settings = NewSettings(GetModuleHandleA(nullptr));
    ASSERT_TRUE(settings->IsValid());
    // Disabling drops the item whatever its case and keeps the order of the rest.
    settings->SetPluginEnabled("Modules", false);
    EXPECT_EQ(settings->ReadStr("Plugins"), "processes|hardware");
    EXPECT_FALSE(settings->GetPluginEnabled("modules"));
    // Enabling appends the name to the end as given; the second call finds it ignoring case and
    // adds nothing.
    settings->SetPluginEnabled("memory", true);
    settings->SetPluginEnabled("MEMORY", true);  // already enabled
    EXPECT_EQ(settings->ReadStr("Plugins"), "processes|hardware|memory");
    settings->SetPluginEnabled("hardware", false);
    settings->SetPluginEnabled("processes", false);
    settings->SetPluginEnabled("memory", false);
    // Once every item is disabled the list is empty, and a later enable starts it again with no
    // leading separator.
    EXPECT_EQ(settings->ReadStr("Plugins"), "");
    settings->SetPluginEnabled("modules", true);
    EXPECT_EQ(settings->ReadStr("Plugins"), "modules");
    // Reload restores the resource's list for later tests.
    settings->Reload();
}

TEST(EngineSettings, Variables)
{
    const HMODULE exe = GetModuleHandleA(nullptr);
    // Variable names match ignoring case, an empty exception message becomes "Unknown", and %LF%
    // becomes CR LF.
    EXPECT_EQ(ExpandSettingVars(exe, "%APPNAME%|%exceptClass%|%exceptMsg%|%bugReport%|%LF%", "EFoo", "report", ""),
              ExeName() + "|EFoo|Unknown|report|\r\n");
    EXPECT_EQ(ExpandSettingVars(exe, "%appversion%", "", "", ""), "1.2.3.4");
    EXPECT_EQ(ExpandSettingVars(GetModuleHandleA("kernel32.dll"), "%modname%", "", "", ""), "kernel32.dll");
    const std::string date = ExpandSettingVars(exe, "%date%", "", "", "");
    // A ten-character date with '-' at index 4, so the four-digit year comes first.
    ASSERT_EQ(date.size(), 10u);
    EXPECT_EQ(date[4], '-');
    const std::string stamp = ExpandSettingVars(exe, "%datetime%", "", "", "");
    // Date and time are joined by ", ", and the time ends with a milliseconds suffix.
    EXPECT_EQ(stamp.find(", "), 10u);
    EXPECT_EQ(stamp.substr(stamp.size() - 2), "ms");
    EXPECT_EQ(ExpandSettingVars(exe, "%computerName%", "", "", ""), GetComputerNameText());
    const std::string appData = ExpandSettingVars(exe, "%userappdata%", "", "", "");
    EXPECT_FALSE(appData.empty());
    // The folder path comes back without a trailing backslash.
    EXPECT_NE(appData.back(), '\\');
}

TEST(EngineSettings, StoredPasswordDecipher)
{
    // Enciphered the other way round: account layer inside, server layer outside.
    std::string inner = std::string("secret") + "\x02\x02";
    CryptBuffer(inner.data(), inner.size(), true, false, kStoredPasswordCounter2, "mailer");
    std::string outer = inner + std::string(8, '\x08');
    CryptBuffer(outer.data(), outer.size(), true, false, kStoredPasswordCounter1, "smtp.example");
    DecipherStoredPassword(outer, "mailer", "smtp.example");
    EXPECT_EQ(outer, "secret");
}

TEST(EngineSettings, WhichSettingsApply)
{
    const HMODULE exe = GetModuleHandleA(nullptr);
    // The program itself holds the reporter.
    EXPECT_EQ(ReporterModule(), exe);

    // A module without settings still reports its own module handle.
    auto system = GetModuleSettings(GetModuleHandleA("kernel32.dll"));
    EXPECT_FALSE(system->IsValid());
    EXPECT_EQ(system->GetModule(), GetModuleHandleA("kernel32.dll"));
    EXPECT_FALSE(system->GetEnabled());

    // Code of a module without settings is covered by the process settings->
    for (auto& settings :
         {GetModuleSettings(exe), FindProcessSettings(), GetSettingsOfAddress(reinterpret_cast<void*>(&GetTickCount)),
          GetCallerSettings(), GetCallerSettings(1)}) {
        EXPECT_TRUE(settings->IsValid());
        EXPECT_EQ(settings->GetModule(), exe);
        EXPECT_TRUE(settings->GetEnabled());
    }

    // Settings that defer to the process and no other module to defer to.
    auto own = NewSettings(exe);
    // NoSettings makes the program defer to the process settings; with no other module to defer
    // to, its own settings come back, flagged.
    ASSERT_TRUE(own->WriteBool("NoSettings", true));
    auto deferred = GetModuleSettings(exe);
    EXPECT_EQ(deferred->GetModule(), exe);
    EXPECT_TRUE(deferred->GetNoSettings());
    // Reload undoes the NoSettings write.
    own->Reload();
}
