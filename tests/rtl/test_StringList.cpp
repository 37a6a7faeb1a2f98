#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "rtl/ListItems.h"
#include "rtl/Exceptions.h"
#include "rtl/StringList.h"

using namespace rtl;
using testsupport::TempDir;

TEST(StringList, CommaTextQuotingTable)
{
    struct Case {
        std::vector<std::string> items;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{""}, "\"\""},
        {{"a", "b"}, "a,b"},
        {{"a b"}, "\"a b\""},
        {{"x,y"}, "\"x,y\""},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{"tab\tx", "ctl\x01"}, "\"tab\tx\",\"ctl\x01\""},
        {{"a", ""}, "a,"},
        {{"", "a"}, ",a"},
        {{"a", "", "b"}, "a,,b"},
        {{"C:\\Program Files\\x.exe", "/s"}, "\"C:\\Program Files\\x.exe\",/s"},
    };
    for (const Case& c : cases) {
        TStringList list;
        SetItems(list, c.items);
        EXPECT_EQ(list.CommaText(), c.text);
        TStringList back;
        back.SetCommaText(c.text);
        EXPECT_EQ(Items(back), c.items) << c.text;
    }
}

TEST(StringList, CommaTextParsingTable)
{
    struct Case {
        std::string text;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"a b", {"a", "b"}},  // a blank outside quotes separates
        {" a , b ", {"a", "b"}},
        {"\"a b\",c", {"a b", "c"}},
        {"\"x\"\"y\"", {"x\"y"}},
        {"\"unterminated", {"unterminated"}},
        {"\"a\"b", {"a", "b"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        TStringList list;
        list.SetCommaText(c.text);
        EXPECT_EQ(Items(list), c.items) << c.text;
    }
}

TEST(StringList, SortedListsAndDuplicates)
{
    TStringList list;
    list.SetSorted(true);
    EXPECT_EQ(list.Add("b"), 0);
    EXPECT_EQ(list.Add("a"), 0);
    EXPECT_EQ(list.Add("B"), 1);  // dupIgnore answers the existing item, case-insensitively
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b"}));
    int index = -1;
    EXPECT_TRUE(list.Find("A", index));
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(list.Find("c", index));
    EXPECT_EQ(index, 2);
    EXPECT_EQ(list.IndexOf("B"), 1);
    EXPECT_THROW(list.Insert(0, "x"), EStringListError);
    EXPECT_THROW(list.Put(0, "x"), EStringListError);

    list.SetDuplicates(TDuplicates::dupError);
    EXPECT_THROW(list.Add("A"), EStringListError);
    list.SetDuplicates(TDuplicates::dupAccept);
    list.Add("A");
    EXPECT_EQ(list.Count(), 3);

    TStringList cased;
    cased.SetCaseSensitive(true);
    cased.SetSorted(true);
    cased.Add("b");
    cased.Add("B");
    EXPECT_EQ(cased.Count(), 2);
    EXPECT_EQ(cased.IndexOf("a"), -1);

    // Sorting an unsorted list later.
    TStringList later;
    SetItems(later, {"CMDLINE - 3", "CMDLINE - 1", "other", "CMDLINE - 2"});
    later.SetSorted(true);
    EXPECT_EQ(Items(later), (std::vector<std::string>{"CMDLINE - 1", "CMDLINE - 2", "CMDLINE - 3", "other"}));
}

TEST(StringList, NamesAndValues)
{
    TStringList list;
    SetItems(list, {"Name=Sales", "Path=C:\\a=b", "NoSeparator"});
    EXPECT_EQ(list.Values("name"), "Sales");
    EXPECT_EQ(list.Values("Path"), "C:\\a=b");
    EXPECT_EQ(list.Values("NoSeparator"), "");
    EXPECT_EQ(list.Names(1), "Path");
    EXPECT_EQ(list.Names(2), "");
    EXPECT_EQ(list.ValueFromIndex(1), "C:\\a=b");
    EXPECT_EQ(list.IndexOfName("PATH"), 1);
    list.SetValue("Path", "D:\\");
    list.SetValue("New", "1");
    list.SetValue("Name", "");  // an empty value deletes the line
    EXPECT_EQ(Items(list), (std::vector<std::string>{"Path=D:\\", "NoSeparator", "New=1"}));
    EXPECT_THROW(list.Names(3), EStringListError);
}

TEST(StringList, TextSplitsAtEveryLineBreak)
{
    TStringList list;
    list.SetText("a\r\nb\nc\rd\r\n\r\ne");
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b", "c", "d", "", "e"}));
    EXPECT_EQ(list.Text(), "a\r\nb\r\nc\r\nd\r\n\r\ne\r\n");
    list.SetText("");
    EXPECT_EQ(list.Count(), 0);
}

TEST(StringList, FileRoundTrip)
{
    TempDir dir;
    TStringList list;
    SetItems(list, {"[Section]", "Key=Value", "", "last"});
    list.SaveToFile(dir / "list.txt");
    EXPECT_EQ(testsupport::ReadAll(dir / "list.txt"), "[Section]\r\nKey=Value\r\n\r\nlast\r\n");
    testsupport::WriteAll(dir / "unix.txt", "one\ntwo");
    TStringList loaded;
    loaded.LoadFromFile(dir / "unix.txt");
    EXPECT_EQ(Items(loaded), (std::vector<std::string>{"one", "two"}));
    EXPECT_THROW(loaded.LoadFromFile(dir / "missing.txt"), EFOpenError);
}

TEST(StringList, OwnedObjectsAreFreed)
{
    static int alive = 0;
    struct Counted : TObject {
        Counted() { ++alive; }
        ~Counted() override { --alive; }
    };
    {
        TStringList list(true);
        list.AddObject("a", new Counted);
        list.AddObject("b", new Counted);
        list.AddObject("c", new Counted);
        list.Delete(0);
        EXPECT_EQ(alive, 2);
        EXPECT_EQ(list.IndexOfObject(list.Objects(1)), 1);
    }
    EXPECT_EQ(alive, 0);
    Counted kept;
    {
        TStringList list;  // not owning
        list.AddObject("kept", &kept);
    }
    EXPECT_EQ(alive, 1);
}
