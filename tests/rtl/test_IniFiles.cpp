#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "rtl/ListItems.h"
#include "rtl/Exceptions.h"
#include "rtl/IniFiles.h"

using namespace rtl;
using testsupport::TempDir;

namespace {

// The same typed round trip for both kinds of ini file.
void TypedRoundTrip(TCustomIniFile& ini)
{
    ini.WriteString("Configuration", "MajorVersion", "3");
    ini.WriteString("Configuration", "Name", "Sales Web");
    ini.WriteInteger("Configuration", "BuildNo", -42);
    ini.WriteBool("Configuration", "Mandatory", true);
    ini.WriteBool("Configuration", "Confirm", false);
    ini.WriteString("Other", "Hex", "0x1F");
    ini.WriteString("Other", "Five", "5");
    ini.WriteString("Other", "Junk", "12abc");

    EXPECT_EQ(ini.ReadString("configuration", "name", "?"), "Sales Web");
    EXPECT_EQ(ini.ReadString("Configuration", "Missing", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadInteger("Configuration", "BuildNo", 0), -42);
    EXPECT_EQ(ini.ReadInteger("Other", "Hex", 0), 31);
    EXPECT_EQ(ini.ReadInteger("Other", "Junk", 7), 7);
    EXPECT_TRUE(ini.ReadBool("Configuration", "Mandatory", false));
    EXPECT_FALSE(ini.ReadBool("Configuration", "Confirm", true));
    EXPECT_TRUE(ini.ReadBool("Other", "Five", false));  // any non-zero integer
    EXPECT_TRUE(ini.ReadBool("Other", "Missing", true));

    TStringList list;
    ini.ReadSections(list);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"Configuration", "Other"}));
    ini.ReadSection("Other", list);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"Hex", "Five", "Junk"}));
    ini.ReadSectionValues("Other", list);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"Hex=0x1F", "Five=5", "Junk=12abc"}));
    EXPECT_TRUE(ini.SectionExists("other"));
    EXPECT_FALSE(ini.SectionExists("Nothing"));
    EXPECT_TRUE(ini.ValueExists("Other", "Five"));
    EXPECT_FALSE(ini.ValueExists("Other", "Six"));

    ini.DeleteKey("Other", "Five");
    EXPECT_FALSE(ini.ValueExists("Other", "Five"));
    ini.EraseSection("Other");
    EXPECT_FALSE(ini.SectionExists("Other"));
    ini.UpdateFile();
}

}  // namespace

TEST(IniFile, RoundTripThroughThePrivateProfileApi)
{
    TempDir dir;
    const std::string file = dir / "update.ini";
    {
        TIniFile ini(file);
        TypedRoundTrip(ini);
    }
    // Written through at once: the file holds it, and another reader sees it.
    const std::string bytes = testsupport::ReadAll(file);
    EXPECT_NE(bytes.find("[Configuration]"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("Name=Sales Web"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("Mandatory=1"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("Other"), std::string::npos) << bytes;
    TMemIniFile mem(file);
    EXPECT_EQ(mem.ReadString("Configuration", "BuildNo", ""), "-42");
}

TEST(IniFile, WriteIntoMissingFolderRaises)
{
    TempDir dir;
    TIniFile ini(dir / "missing\\x.ini");
    EXPECT_THROW(ini.WriteString("S", "K", "V"), EIniFileException);
}

TEST(MemIniFile, RoundTripAndFileLayout)
{
    TempDir dir;
    const std::string file = dir / "Config.ini";
    {
        TMemIniFile ini(file);  // no file yet: empty
        TypedRoundTrip(ini);
    }
    EXPECT_EQ(testsupport::ReadAll(file),
              "[Configuration]\r\nMajorVersion=3\r\nName=Sales Web\r\nBuildNo=-42\r\nMandatory=1\r\nConfirm=0\r\n"
              "\r\n");
    // What the in-memory file wrote, the private-profile API reads.
    TIniFile reader(file);
    EXPECT_EQ(reader.ReadString("Configuration", "Name", ""), "Sales Web");
}

TEST(MemIniFile, ReadsCommentsBlanksAndCase)
{
    TempDir dir;
    testsupport::WriteAll(dir / "a.ini",
                          "; comment\r\norphan=1\r\n  [ Main ]  \r\n  Key  =  spaced value  \r\n\r\n;Key2=x\r\n"
                          "NoValue\r\n[main2]\nK=V\n");
    TMemIniFile ini(dir / "a.ini");
    EXPECT_EQ(ini.ReadString("MAIN", "key", ""), "spaced value");
    EXPECT_EQ(ini.ReadString("Main", "Key2", "none"), "none");
    EXPECT_EQ(ini.ReadString("main2", "k", ""), "V");
    TStringList list;
    ini.ReadSections(list);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"Main", "main2"}));
    ini.ReadSectionValues("Main", list);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"Key=spaced value", "NoValue"}));
}
