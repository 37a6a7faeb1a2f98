// The settings resource as a vendor adds it to a built module
// (settings_resource.py SETTINGS --into MODULE): the module keeps every other
// resource, carries the new settings and passes the file check; and the
// settings list (--list) against the engine's own defaults table.
#include <windows.h>
#include <imagehlp.h>

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/engine/voskExceptTrace.h"
#include "crashreport/vendor/VendorSupport.h"

using testsupport::BinaryDir;
using testsupport::TempDir;
using testsupport::UnixPathOf;
using namespace vendortest;

namespace {

// Resources without the settings; the settings resource's key, "" when none.
std::map<std::string, std::string> WithoutSettings(std::map<std::string, std::string> Resources, std::string& Settings)
{
    // Clearing first makes a module with no settings resource report an empty key, which callers
    // test with empty(); if several keys start with the prefix, the last in map order is kept.
    Settings.clear();
    // The iterator is advanced by hand because erase invalidates it and returns the next element
    // instead, so the increment is skipped after a removal.
    for (auto it = Resources.begin(); it != Resources.end();)
        if (it->first.rfind("10/TVOSKEXCEPT/", 0) == 0) {
            Settings = it->first;
            it = Resources.erase(it);
        } else {
            ++it;
        }
    // The map was taken by value, so the caller's copy is untouched and only this filtered copy
    // loses the settings.
    return Resources;
}

// The header checksum holds for the system's check and for the reporter's.
void ExpectFileCheckHolds(const std::string& File)
{
    DWORD stored = 0, computed = 0;
    // MapFileAndCheckSumA reads the checksum stored in the header and recomputes it over the file;
    // a stored zero would mean no checksum was written, so it must be nonzero and equal to the
    // recomputed one.
    ASSERT_EQ(MapFileAndCheckSumA(File.c_str(), &stored, &computed), static_cast<DWORD>(CHECKSUM_SUCCESS));
    EXPECT_NE(stored, 0u);
    EXPECT_EQ(stored, computed);
    // The reporter's own check is asked separately, so both implementations must accept the same
    // file.
    EXPECT_FALSE(crashreport::ImageFileFailsChecksum(File));
}

// The names of the module's sections as objdump lists them (long names are
// kept in the symbol file's string table), the resource sections left out.
std::vector<std::string> SectionNames(const std::string& File)
{
    std::string out;
    // Each objdump -h section row begins with its numeric index; header lines and the flag lines
    // under each row begin otherwise and fail the digit test below.
    EXPECT_EQ(testsupport::RunHost("/usr/bin/i686-w64-mingw32-objdump", {"-h", UnixPathOf(File)}, "", &out), 0) << out;
    std::vector<std::string> names;
    for (const std::string& line : testsupport::SplitLines(out)) {
        std::istringstream in(line);
        std::string index, name;
        // The names are compared before and after writing, so leaving out .rsrc lets the resource
        // sections change while every other section must keep its name and place.
        if (in >> index >> name && !index.empty() && std::isdigit(static_cast<unsigned char>(index[0])) &&
            name.rfind(".rsrc", 0) != 0)
            names.push_back(name);
    }
    return names;
}

}  // namespace

// Each module is copied, its other resources and section names recorded, the settings written in,
// and then the other resources, the sections, the new resource's bytes and the checksum are
// checked, once more after a second write.
TEST(SettingsInto, ModuleKeepsItsResourcesGetsTheSettingsAndPassesTheFileCheck)
{
    struct Case {
        const char* What;
        std::string Module;
    } cases[] = {
        {"the release library: its resources lie before its relocations", ReleaseDir() + "\\Launcher.dll"},
        {"the linked library: debug sections and symbol table behind", BinaryDir() + "\\src\\Launcher.dll"},
        {"a program that carries settings already", BinaryDir() + "\\tests\\crdialog_hostc.exe"},
        {"a library without resources", BinaryDir() + "\\tests\\TraceChain.dll"},
    };
    TempDir dir;
    const std::string stream = dir / "settings.bin";
    // Compiling the settings to a bare stream first gives the exact bytes the written resource
    // must equal.
    ASSERT_EQ(SettingsResource({UnixPathOf(VendorSettings()), UnixPathOf(stream)}), 0);
    const std::string settings = testsupport::ReadAll(stream);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // The copy keeps the module's file name, the part after the last backslash, and is deleted
        // at the end of each round.
        const std::string copy = dir / c.Module.substr(c.Module.rfind('\\') + 1);
        ASSERT_TRUE(CopyFileA(c.Module.c_str(), copy.c_str(), FALSE));
        std::string before, after;
        const auto others = WithoutSettings(Resources(copy), before);
        const auto sections = SectionNames(copy);

        std::string output;
        ASSERT_EQ(SettingsResource({UnixPathOf(VendorSettings()), "--into", UnixPathOf(copy)}, &output), 0) << output;
        const auto written = Resources(copy);
        EXPECT_EQ(WithoutSettings(written, after), others);
        ASSERT_FALSE(after.empty()) << "no settings resource";
        // Only a module that already carried settings, here crdialog_hostc.exe, has a key to
        // compare, so replacing must keep its type, name and language.
        if (!before.empty()) {
            EXPECT_EQ(after, before) << "the replaced resource keeps its language";
        }
        EXPECT_EQ(written.at(after), settings);
        EXPECT_EQ(SectionNames(copy), sections);
        ExpectFileCheckHolds(copy);

        // Written again, the settings take the place of the first ones.
        const std::string first = testsupport::ReadAll(copy);
        ASSERT_EQ(SettingsResource({UnixPathOf(VendorSettings()), "--into", UnixPathOf(copy)}, &output), 0) << output;
        // Writing identical settings again must not grow the file, so the first resource is
        // replaced rather than kept beside a second one.
        EXPECT_EQ(testsupport::ReadAll(copy).size(), first.size());
        EXPECT_EQ(Resources(copy), written);
        ExpectFileCheckHolds(copy);
        DeleteFileA(copy.c_str());
    }
}

TEST(SettingsInto, RefusesWhatIsNoModuleAndLeavesTheFile)
{
    TempDir dir;
    const std::string file = dir / "notes.dll";
    testsupport::WriteAll(file, "MZ but nothing more");
    std::string output;
    // Exit code 1 with the message, and the file's bytes unchanged, is the whole refusal.
    EXPECT_EQ(SettingsResource({UnixPathOf(VendorSettings()), "--into", UnixPathOf(file)}, &output), 1);
    EXPECT_NE(output.find("not a Windows module"), std::string::npos) << output;
    EXPECT_EQ(testsupport::ReadAll(file), "MZ but nothing more");
}

TEST(SettingsList, AgreesWithTheEnginesDefaultsTable)
{
    std::string output;
    ASSERT_EQ(SettingsResource({"--list"}, &output), 0) << output;
    // "Name  type  default", then the description on an indented line.
    struct Listed {
        std::string Type, Default, What;
    };
    std::map<std::string, Listed> listed;
    std::string last;
    for (const std::string& line : testsupport::SplitLines(output)) {
        if (line.empty())
            continue;
        // An indented line is the description of the most recent name; one before any name fails
        // the assertion.
        if (line[0] == ' ') {
            ASSERT_FALSE(last.empty()) << line;
            listed[last].What = line.substr(line.find_first_not_of(' '));
            continue;
        }
        std::istringstream in(line);
        Listed item;
        in >> last >> item.Type;
        // The rest of the line, leading spaces skipped, is the default, so a quoted text default
        // containing spaces stays whole.
        std::getline(in >> std::ws, item.Default);
        listed[last] = item;
    }

    using namespace crashreport;
    for (const TSettingDefault& d : SettingsDefaults) {
        SCOPED_TRACE(d.Name);
        ASSERT_EQ(listed.count(d.Name), 1u);
        const Listed& item = listed.at(d.Name);
        EXPECT_FALSE(item.What.empty());
        // For example, a text default of Bug report is listed as "Bug report" with its quotes, a
        // boolean 1 as true, and a number 30 as 30.
        if (item.Type == "text") {
            EXPECT_EQ(d.Type, kSettingText);
            EXPECT_EQ(item.Default, "\"" + std::string(d.Text) + "\"");
        } else if (item.Type == "boolean") {
            EXPECT_EQ(d.Type, kSettingBool);
            EXPECT_EQ(item.Default, d.Value != 0 ? "true" : "false");
            // The listing only says true or false, so a boolean stored as anything but 0 or 1
            // could not round-trip.
            EXPECT_TRUE(d.Value == 0 || d.Value == 1);
        } else {
            EXPECT_EQ(item.Type, "number");
            EXPECT_NE(d.Type, kSettingText);
            EXPECT_EQ(item.Default, std::to_string(d.Value));
        }
        // Erasing each matched name leaves only the names listed without a table entry.
        listed.erase(d.Name);
    }
    // Besides the table: the names the engine reads without a default.
    EXPECT_EQ(listed.count("MinDebugInfo"), 1u);
    // The name is matched literally, trailing comma included.
    EXPECT_EQ(listed.count("Assistant1,"), 1u);
    EXPECT_EQ(listed.size(), 2u);
}

TEST(SettingsExamples, EachChannelsExampleMakesAResource)
{
    TempDir dir;
    // Every example is compiled to the same out.rc, each overwriting the last, so only the exit
    // code is checked.
    for (const char* example : {"http-upload", "smtp-client", "smtp-server", "mapi", "mailto"}) {
        const std::string file = testsupport::SourceDir() + "\\tools\\resources\\examples\\" + example + ".settings";
        std::string output;
        EXPECT_EQ(SettingsResource({UnixPathOf(file), UnixPathOf(dir / "out.rc")}, &output), 0) << example << output;
    }
}
