/*
 * Tests TzrIni against real files in a temporary directory. Values written through one instance
 * are read back through another, which shows they reach the file. Numbered lists are stored as
 * keys made of a prefix plus an index from 0. Reading a list stops at the first missing or blank
 * entry. Sections can be removed by prefix or all at once.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "framework/uclIniFile.h"
#include "rtl/ListItems.h"

using testsupport::TempDir;

TEST(zrIni, TypedValuesThroughTheFile)
{
    TempDir dir;
    const std::string file = dir / "Settings_Sales.ini";
    {
        TzrIni ini(file);
        ini.WriteString("Configuration", "MajorVersion", "3");
        ini.WriteInteger("Configuration", "BuildNo", 120);
        ini.WriteBool("Configuration", "UpdateMandatory", true);
        EXPECT_EQ(ini.GetSelf(), &ini);
    }
    TzrIni ini(file);
    EXPECT_EQ(ini.ReadString("Configuration", "MajorVersion", ""), "3");
    EXPECT_EQ(ini.ReadInteger("Configuration", "BuildNo", 0), 120);
    EXPECT_TRUE(ini.ReadBool("Configuration", "UpdateMandatory", false));
    // A bool is written to the file as 1.
    EXPECT_NE(testsupport::ReadAll(file).find("UpdateMandatory=1"), std::string::npos);
    EXPECT_TRUE(ini.SectionExists("Configuration"));
    EXPECT_TRUE(ini.ValueExists("Configuration", "BuildNo"));
    rtl::TStringList list;
    ini.ReadSection("Configuration", list);
    // Keys come back in the order they were written, not sorted.
    EXPECT_EQ(Items(list), (std::vector<std::string>{"MajorVersion", "BuildNo", "UpdateMandatory"}));
    ini.ReadSectionValues("Configuration", list);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"MajorVersion=3", "BuildNo=120", "UpdateMandatory=1"}));

    // A name is required.
    try {
        TzrIni unnamed(" ");
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "Parameter p_FileName found nil.");
    }
}

TEST(zrIni, NumberedLists)
{
    TempDir dir;
    TzrIni ini(dir / "lists.ini");
    rtl::TStringList list;
    SetItems(list, {"a.exe", "b.dll", "c.dat", "d.txt"});
    ini.WriteList("Files", "File", list);
    rtl::TStringList read;
    // ReadList is expected to clear the target first, so the stale item must not survive.
    read.Add("stale");
    ini.ReadList("Files", "File", read);
    EXPECT_EQ(Items(read), (std::vector<std::string>{"a.exe", "b.dll", "c.dat", "d.txt"}));

    // A shorter list leaves no stale numbered keys behind.
    SetItems(list, {"x"});
    ini.WriteList("Files", "File", list);
    EXPECT_TRUE(ini.ValueExists("Files", "File0"));
    EXPECT_FALSE(ini.ValueExists("Files", "File1"));
    EXPECT_FALSE(ini.ValueExists("Files", "File3"));
    ini.ReadList("Files", "File", read);
    EXPECT_EQ(Items(read), (std::vector<std::string>{"x"}));

    // A gap or a blank value ends the list.
    ini.WriteString("Gap", "Item0", "a");
    ini.WriteString("Gap", "Item1", "b");
    // Item2 is skipped, so reading stops after Item1 and Item3 is never reached.
    ini.WriteString("Gap", "Item3", "d");
    ini.ReadList("Gap", "Item", read);
    EXPECT_EQ(Items(read), (std::vector<std::string>{"a", "b"}));
    // A value of only spaces counts as blank and ends the list at index 1.
    ini.WriteString("Gap", "Item1", "   ");
    ini.ReadList("Gap", "Item", read);
    EXPECT_EQ(Items(read), (std::vector<std::string>{"a"}));
}

TEST(zrIni, ErasingSections)
{
    TempDir dir;
    TzrIni ini(dir / "sections.ini");
    for (const char* section : {"Product_A", "Product_B", "product_C", "Other"})
        ini.WriteString(section, "Key", "1");
    ini.EraseSectionsByPrefix("Product_");  // exact case
    rtl::TStringList sections;
    ini.ReadSections(sections);
    // Only the two sections matching the prefix with its exact case are gone, and the rest keep
    // their order.
    EXPECT_EQ(Items(sections), (std::vector<std::string>{"product_C", "Other"}));
    ini.DeleteKey("Other", "Key");
    EXPECT_FALSE(ini.ValueExists("Other", "Key"));
    ini.EraseAllSections();
    ini.ReadSections(sections);
    // EraseAllSections leaves no sections behind.
    EXPECT_EQ(sections.Count(), 0);
}
