// Report fields and attachments: the lists on their own, bound to the
// settings they mirror, and owned by the object they report to.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/engine/voskExceptFields.h"
#include "crashreport/engine/voskExceptSettings.h"

using namespace crashreport;

namespace {

std::vector<std::string> Names(IVEFields& Fields)
{
    std::vector<std::string> names;
    for (int n = 0; n < Fields.GetCount(); ++n)
        names.push_back(Fields.GetName(n) + "=" + Fields.GetValue(Fields.GetName(n)));
    return names;
}

std::vector<std::string> Items(IVEAttachments& Attachments)
{
    std::vector<std::string> items;
    std::string file, field, zip, sendAs;
    for (int n = 0; Attachments.GetItem(n, file, field, zip, sendAs); ++n)
        items.push_back(file + ">" + sendAs + ">" + zip + ">" + field);
    return items;
}

struct TOwner : TFieldsOwner {
    void FieldsBusy(bool Busy) override { Busy ? ++Busies : --Busies; }
    void FieldsChanged() override { ++Changes; }
    int Busies = 0;
    int Changes = 0;
};

using V = std::vector<std::string>;

}  // namespace

TEST(EngineFields, ValuesOrderAndInsertPosition)
{
    auto fields = NewFields(true, "a=1|b= 2 |c=x=y|empty=|=nameless");
    EXPECT_EQ(Names(*fields), (V{"a=1", "b=2", "c=x=y", "=nameless"}));
    fields->Remove("");

    fields->SetValue("B", "  two ");  // the caller's spelling, trimmed
    fields->SetValue("a", " ");       // a blank value removes the field
    EXPECT_EQ(Names(*fields), (V{"B=two", "c=x=y"}));
    EXPECT_EQ(fields->FindIndex("C"), 1);
    EXPECT_EQ(fields->FindIndex("d"), -1);
    EXPECT_EQ(fields->GetName(2), "");

    fields->Add("d", "4");
    fields->Add("e", "5");
    auto ex = rtl::QueryIntf<IVEFieldsEx>(fields.get());
    ASSERT_TRUE(ex);
    ex->SetInsertPos(3);
    fields->SetValue("new", "n");  // lands at index 3
    EXPECT_EQ(Names(*fields), (V{"B=two", "c=x=y", "d=4", "new=n", "e=5"}));
    fields->Delete(1);  // the insert position follows: 2
    fields->SetValue("next", "x");
    EXPECT_EQ(Names(*fields), (V{"B=two", "d=4", "next=x", "new=n", "e=5"}));
    fields->Insert(99, "last", " kept as given ");
    fields->SetName(0, "First");
    EXPECT_EQ(fields->GetName(5), "last");
    EXPECT_EQ(fields->GetValue("LAST"), " kept as given ");
    EXPECT_EQ(fields->GetName(0), "First");

    // A copy is writable and independent; a read-only list ignores values.
    auto copy = fields->Clone();
    copy->Remove("first");
    EXPECT_EQ(fields->GetCount(), 6);
    EXPECT_EQ(copy->GetCount(), 5);
    auto readOnly = NewFields(false, "k=v");
    readOnly->SetValue("k", "changed");
    readOnly->SetValue("other", "x");
    EXPECT_EQ(Names(*readOnly), (V{"k=v"}));
    rtl::QueryIntf<IVEFieldsEx>(readOnly.get())->SetWritable();
    readOnly->SetValue("k", "changed");
    EXPECT_EQ(readOnly->GetValue("k"), "changed");
}

TEST(EngineFields, OwnerIsKeptBusyAndToldOfChanges)
{
    TOwner owner;
    auto fields = NewFields(true, "a=1", nullptr, &owner);
    EXPECT_EQ(owner.Changes, 0);  // filling is no change
    fields->Lock();
    EXPECT_EQ(owner.Busies, 1);
    fields->SetValue("b", "2");
    fields->SetValue("b", "2");  // the same value again changes nothing
    fields->Unlock();
    EXPECT_EQ(owner.Busies, 0);
    EXPECT_EQ(owner.Changes, 1);
    rtl::QueryIntf<IVEFieldsEx>(fields.get())->ClearOwner();
    fields->Delete(0);
    EXPECT_EQ(owner.Changes, 1);
}

TEST(EngineFields, Attachments)
{
    auto list = NewAttachments("C:\\logs\\app.log>>>|>ignored>>|C:\\data\\db.bin>db.txt>pack.zip>Database");
    EXPECT_EQ(Items(*list), (V{"C:\\logs\\app.log>app.log>>app", "C:\\data\\db.bin>db.txt>pack.zip>Database"}));
    list->Add("C:\\x\\archive.tar.gz", "", "", "");
    list->Add("", "name", "", "");  // no file, nothing added
    list->Add("C:\\x\\plain", "", "", "");
    EXPECT_EQ(list->GetCount(), 4);
    std::string file, field, zip, sendAs;
    ASSERT_TRUE(list->GetItem(2, file, field, zip, sendAs));
    EXPECT_EQ(sendAs, "archive.tar.gz");
    EXPECT_EQ(field, "archive.tar");
    ASSERT_TRUE(list->GetItem(3, file, field, zip, sendAs));
    EXPECT_EQ(field, "plain");
    EXPECT_FALSE(list->GetItem(4, file, field, zip, sendAs));
    EXPECT_FALSE(list->GetItem(-1, file, field, zip, sendAs));

    EXPECT_TRUE(list->Delete("c:\\DATA\\db.BIN"));
    EXPECT_FALSE(list->Delete("c:\\data\\db.bin"));
    auto copy = list->Clone();
    list->Clear();
    EXPECT_EQ(list->GetCount(), 0);
    EXPECT_EQ(Items(*copy), (V{"C:\\logs\\app.log>app.log>>app", "C:\\x\\archive.tar.gz>archive.tar.gz>>archive.tar",
                               "C:\\x\\plain>plain>>plain"}));
}

TEST(EngineFields, ListsBoundToSettingsWriteBack)
{
    HMODULE module = LoadLibraryA((testsupport::BinaryDir() + "\\tests\\crsettings_module.dll").c_str());
    ASSERT_NE(module, nullptr);
    rtl::TIntfRef<IVEFields> fields;
    rtl::TIntfRef<IVEAttachments> attachments;
    {
        auto settings = NewSettings(module);
        fields = settings->GetAddFields();
        EXPECT_EQ(fields.get(), settings->GetAddFields().get());  // one list per settings object
        EXPECT_EQ(Names(*fields), (V{"Customer=ACME", "Seat=12"}));
        fields->SetValue("seat", "14");
        fields->Add("Build", "2024.1");
        EXPECT_EQ(settings->ReadStr("AddFields"), "Customer=ACME|seat=14|Build=2024.1");

        attachments = settings->GetAddAttachs();
        EXPECT_EQ(attachments->GetCount(), 2);
        attachments->Delete("C:\\logs\\app.log");
        attachments->Add("D:\\extra.txt", "", "", "");
        EXPECT_EQ(settings->ReadStr("AddAttachs"),
                  "C:\\data\\db.bin>db.txt>pack.zip>Database|D:\\extra.txt>extra.txt>>extra");

        // The lists and their setting survive a reload of the records.
        settings->Reload();
        EXPECT_EQ(settings->GetAddFields()->GetValue("build"), "2024.1");
        EXPECT_EQ(settings->ReadStr("AddFields"), "Customer=ACME|seat=14|Build=2024.1");
        EXPECT_EQ(settings->GetAddAttachs()->GetCount(), 2);
        EXPECT_EQ(settings->ReadStr("AddAttachs"),
                  "C:\\data\\db.bin>db.txt>pack.zip>Database|D:\\extra.txt>extra.txt>>extra");

        // A second settings object of the module sees the written setting.
        EXPECT_EQ(NewSettings(module)->GetAddFields()->GetValue("Seat"), "14");
        settings->Reload();
    }
    // The lists outlive their settings object; edits no longer go anywhere.
    fields->SetValue("after", "1");
    attachments->Clear();
    EXPECT_EQ(fields->GetValue("after"), "1");
    auto fresh = NewSettings(module);
    fresh->Reload();
    EXPECT_EQ(fresh->ReadStr("AddFields"), "Customer=ACME|Seat=12");
    fresh.reset();
    FreeLibrary(module);
}
