// The product configuration: merged loads from real ini files, save, validity,
// the install folder path and the logged parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Model_Files/uclUpdate.h"
#include "common/TestSupport.h"
#include "rtl/Exceptions.h"

using namespace testsupport;

namespace {

// Owner that records each notification as "<level> <text>" in arrival order, so a test can compare
// a whole sequence exactly. GetProtocol answers with the protocol given at construction, which is
// "http" unless a case passes another.
class RecordingOwner : public TzrConfigurationOwner {
public:
    explicit RecordingOwner(std::string protocol = "http") : protocol_(std::move(protocol)) {}
    void Notify(const std::string& msg, int level) override { lines.push_back(std::to_string(level) + " " + msg); }
    std::string GetProtocol() const override { return protocol_; }
    // Tests clear this between phases so that only the later notifications are compared.
    std::vector<std::string> lines;

private:
    std::string protocol_;
};

}  // namespace

// Constructing with a null owner raises rtl::EAssertionFailed, and callers may match on its text
// or its unit, so the test checks both. The unit's single backslash is part of the checked value.
// FAIL() is reached only if construction returns normally.
TEST(TzrConfiguration, NullOwnerFailsTheAssertion)
{
    try {
        TzrConfiguration config(nullptr);
        FAIL() << "no assertion";
    } catch (const rtl::EAssertionFailed& e) {
        EXPECT_EQ(e.Text(), "Parameter p_Owner found nil.");
        EXPECT_EQ(e.Unit(), "Model_Files\\uclUpdate");
    }
}

// The master file and then Install.cnf load into one object; a key missing
// from the second file keeps the first file's value; the section name of the
// second file differs in case only.
TEST(TzrConfiguration, LoadsMergeKeyByKey)
{
    TempDir dir;
    // The master file holds valid 0/1 Booleans, so the first load gives the plain values checked
    // right after it.
    WriteAll(dir / "App1.cnf",
             "[Configuration]\r\nMajorVersion=3\r\nMinorVersion=1\r\nInstallFolder=apps\\ver3\r\n"
             "ExeNameWithExtension=SampleApp.exe\r\nUpdateMandatory=0\r\nConfirmBeforeUpdate=1\r\n");
    // The section header here is upper case while the load asks for "Configuration", so the
    // section lookup ignores case. This file has no MajorVersion, InstallFolder or
    // ExeNameWithExtension, so those keep App1.cnf's values, while MinorVersion goes from 1 to 2.
    WriteAll(dir / "Install.cnf",
             "[CONFIGURATION]\r\nMinorVersion=2\r\nBuildNo=150\r\nApplicationInstallationZipFileName=App1.zip\r\n"
             "UpdateMandatory=yes\r\nConfirmBeforeUpdate=maybe\r\n");
    RecordingOwner owner;
    TzrConfiguration config(&owner);
    ASSERT_TRUE(config.LoadFromIni(dir / "App1.cnf", "Configuration"));
    EXPECT_FALSE(config.UpdateMandatory);
    EXPECT_TRUE(config.ConfirmBeforeUpdate);
    ASSERT_TRUE(config.LoadFromIni(dir / "Install.cnf", "Configuration"));
    EXPECT_EQ(config.MajorVersion, "3");
    EXPECT_EQ(config.MinorVersion, "2");
    EXPECT_EQ(config.BuildNo, "150");
    EXPECT_EQ(config.InstallFolder, "apps\\ver3");
    EXPECT_EQ(config.ExeNameWithExtension, "SampleApp.exe");
    EXPECT_EQ(config.ApplicationInstallationZipFileName, "App1.zip");
    // Present but unreadable Booleans: UpdateMandatory reads True, ConfirmBeforeUpdate False.
    EXPECT_TRUE(config.UpdateMandatory);
    EXPECT_FALSE(config.ConfirmBeforeUpdate);
    // IsValid holds once the merged fields are filled; the Clear test shows that an emptied
    // configuration is not valid.
    EXPECT_TRUE(config.IsValid());
    // Each LoadFromIni first emits this level-0 line, with two dots, before any check of the file
    // or the section.
    EXPECT_EQ(owner.lines.front(), "0 Loading configuration from ini file..");
}

TEST(TzrConfiguration, MissingFileOrSectionAnswersFalse)
{
    TempDir dir;
    WriteAll(dir / "other.cnf", "[Other]\r\nMajorVersion=3\r\n");
    RecordingOwner owner;
    TzrConfiguration config(&owner);
    // A missing file and a file without the section both answer False and leave the fields
    // untouched, so MajorVersion is still empty.
    EXPECT_FALSE(config.LoadFromIni(dir / "missing.cnf", "Configuration"));
    EXPECT_FALSE(config.LoadFromIni(dir / "other.cnf", "Configuration"));
    EXPECT_EQ(config.MajorVersion, "");
    // Each failed load still starts with the loading line and then adds one level-0 reason. The
    // missing-file line carries the path exactly as it was passed.
    const std::vector<std::string> expected = {
        "0 Loading configuration from ini file..",
        "0 Configuration file not found at: " + (dir / "missing.cnf"),
        "0 Loading configuration from ini file..",
        "0 Section \"Configuration\" does not exists in configuration file.",
    };
    EXPECT_EQ(owner.lines, expected);
}

TEST(TzrConfiguration, SaveWritesEveryKeyAndReadsBack)
{
    TempDir dir;
    RecordingOwner owner;
    TzrConfiguration config(&owner);
    config.ApplicationInstallationZipFileName = "App1.zip";
    config.MajorVersion = "3";
    config.MinorVersion = "10";
    config.BuildNo = "7";
    config.UpdateMandatory = false;
    config.ConfirmBeforeUpdate = true;
    config.ExeNameWithExtension = "SampleApp.exe";
    config.InstallFolder = "apps/ver3";
    // SaveToIni writes Booleans as 0 and 1, whatever spellings the loader accepts.
    ASSERT_TRUE(config.SaveToIni(dir / "Settings_App1.ini", "App1"));
    const std::string text = ReadAll(dir / "Settings_App1.ini");
    EXPECT_NE(text.find("UpdateMandatory=0"), std::string::npos) << text;
    EXPECT_NE(text.find("ConfirmBeforeUpdate=1"), std::string::npos) << text;
    // Keys are written in a fixed order: ApplicationInstallationZipFileName comes first and
    // ServerName follows it, even though ServerName is never assigned here.
    EXPECT_LT(text.find("ApplicationInstallationZipFileName"), text.find("ServerName")) << text;

    TzrConfiguration copy(&owner);
    // The file was saved under "[App1]" and is read back as "app1", which again relies on
    // case-insensitive section lookup. The forward slashes in InstallFolder come back unchanged.
    ASSERT_TRUE(copy.LoadFromIni(dir / "Settings_App1.ini", "app1"));
    EXPECT_EQ(copy.MinorVersion, "10");
    EXPECT_FALSE(copy.UpdateMandatory);
    EXPECT_TRUE(copy.ConfirmBeforeUpdate);
    EXPECT_EQ(copy.InstallFolder, "apps/ver3");

    owner.lines.clear();
    // A file name of spaces and an empty section name both make SaveToIni answer False instead of
    // throwing. Each failure emits the level-0 saving line (three dots, unlike loading), then two
    // level-1 lines: the wrapped error quoting the file name as given, and the assertion text
    // naming the parameter.
    EXPECT_FALSE(config.SaveToIni("  ", "App1"));
    EXPECT_FALSE(config.SaveToIni(dir / "x.ini", ""));
    const std::vector<std::string> expected = {
        "0 Saving configuration to ini file...",
        "1 Following error occured while saving settings to ini file \"  \".",
        "1 Parameter p_IniFileName found nil.",
        "0 Saving configuration to ini file...",
        "1 Following error occured while saving settings to ini file \"" + (dir / "x.ini") + "\".",
        "1 Parameter p_SectionName found nil.",
    };
    EXPECT_EQ(owner.lines, expected);
}

TEST(TzrConfiguration, ClearKeepsExeNameAndMessage)
{
    RecordingOwner owner;
    TzrConfiguration config(&owner);
    config.MajorVersion = "3";
    config.ApplicationInstallationZipFileName = "a.zip";
    config.ExeNameWithExtension = "a.exe";
    config.ConfirmationMessage = "sure?";
    config.UpdateMandatory = false;
    config.ConfirmBeforeUpdate = true;
    // Clear empties the version and zip fields but keeps ExeNameWithExtension and
    // ConfirmationMessage. The Booleans go to UpdateMandatory True and ConfirmBeforeUpdate False,
    // the reverse of the values set just above, and IsValid becomes False.
    config.Clear();
    EXPECT_EQ(config.MajorVersion, "");
    EXPECT_EQ(config.ApplicationInstallationZipFileName, "");
    EXPECT_EQ(config.ExeNameWithExtension, "a.exe");
    EXPECT_EQ(config.ConfirmationMessage, "sure?");
    EXPECT_TRUE(config.UpdateMandatory);
    EXPECT_FALSE(config.ConfirmBeforeUpdate);
    EXPECT_FALSE(config.IsValid());
}

// GetInstallFolderPath trims the folder and compares the owner's protocol without case. For http
// it turns backslashes into slashes and adds a trailing slash; for file it turns slashes into
// backslashes and adds a trailing backslash. For example, " apps\ver3 " under HTTP gives
// "apps/ver3/". A blank folder gives "" rather than a lone separator.
TEST(TzrConfiguration, InstallFolderPathByProtocol)
{
    struct Case {
        const char* protocol;
        const char* folder;
        const char* expected;
    } const cases[] = {
        {"http", "apps\\ver3", "apps/ver3/"},
        {"HTTP", " apps\\ver3 ", "apps/ver3/"},
        {"file", "apps\\ver3", "apps\\ver3\\"},
        {"file", "a/b/", "a\\b\\"},
        {"http", "   ", ""},
        {"file", "", ""},
    };
    for (const Case& c : cases) {
        RecordingOwner owner(c.protocol);
        TzrConfiguration config(&owner);
        config.InstallFolder = c.folder;
        EXPECT_EQ(config.GetInstallFolderPath(), c.expected) << c.protocol << " " << c.folder;
    }
}

// LogParameters emits 13 level-0 lines: a heading, then one line per parameter with its label
// padded to a fixed width before the colon. Booleans print as True or False, and an unset string
// prints as nothing after the colon. The checked indices pin the order of the lines.
TEST(TzrConfiguration, LogParametersLinesInOrder)
{
    RecordingOwner owner;
    TzrConfiguration config(&owner);
    config.ExeNameWithExtension = "a.exe";
    config.UpdateMandatory = true;
    config.LogParameters();
    ASSERT_EQ(owner.lines.size(), 13u);
    EXPECT_EQ(owner.lines[0], "0 Configuration Parameters:");
    EXPECT_EQ(owner.lines[1], "0   ExeName              :a.exe");
    EXPECT_EQ(owner.lines[9], "0   UpdateMandatory      :True");
    EXPECT_EQ(owner.lines[10], "0   ConfirmBeforeUpdate  :False");
    EXPECT_EQ(owner.lines[12], "0   ConfirmationMsg      :");
}
