// The central directory in memory: ZIP64 fields, the item array and its
// name list, and writing the directory back.
#include <gtest/gtest.h>

#include "ZipTestSupport.h"
#include "zip/ZADirManager.h"
#include "zip/ZAUClasses.h"

using namespace zip;
using namespace ziptest;
using testsupport::TempDir;
using testsupport::UnixPathOf;

TEST(ZipDirectory, Zip64FieldsFillOnlyWhatTheyHold)
{
    TempDir dir;
    const std::string zipPath = dir / "z64.zip";
    // Craft builds an archive with two entries; the expectations below show that the ZIP64 field
    // of entry 0 supplies both sizes, while the field of entry 1 supplies only the uncompressed
    // size.
    Craft("zip64central", zipPath);
    TZipArchiver archiver;
    archiver.FileName = W(zipPath);
    archiver.OpenArchive();
    ASSERT_EQ(archiver.FileCount(), 2);
    const TZADirItem& full = *archiver.DirManager()->Items().ItemPointer(0);
    const TZADirItem& shortField = *archiver.DirManager()->Items().ItemPointer(1);
    EXPECT_TRUE(full.HasZip64);
    EXPECT_EQ(full.UncompressedSize(), 1500u);
    EXPECT_LT(full.CompressedSize(), 1500u);
    EXPECT_EQ(shortField.UncompressedSize(), 1200u);
    // A size missing from the ZIP64 field is not filled in from elsewhere, so the 32-bit escape
    // value stays visible to callers.
    EXPECT_EQ(shortField.CompressedSize(), 0xFFFFFFFFu);  // keeps its escape value
    // Both still extract: the escaped size is cut at the directory.
    archiver.BaseDir = W(dir / "out");
    archiver.ExtractFiles(L"*.*");
    EXPECT_EQ(testsupport::ReadAll(dir / "out\\short.txt").size(), 1200u);
}

TEST(ZipDirectory, ItemArrayAndNameList)
{
    TZADirArray items;
    // SetCount must come first, because SetItem only accepts indexes below the count; index 3
    // below raises native error 1.
    items.SetCount(2);
    TZADirItem a, b;
    a.Name = L"Docs/ReadMe.TXT";
    b.Name = L"other.bin";
    items.SetItem(0, a);
    items.SetItem(1, b);
    // Name lookups ignore case, so a lowercase query finds the mixed-case name.
    EXPECT_EQ(items.IndexOfName(L"docs/readme.txt"), 0);
    EXPECT_EQ(items.IndexOfName(L"OTHER.BIN"), 1);
    EXPECT_EQ(items.IndexOfName(L"missing"), -1);
    items.SetItemName(1, L"renamed.bin");
    EXPECT_EQ(items.IndexOfName(L"renamed.bin"), 1);
    // Deleting index 0 shifts the later item down, and the name list follows it, so renamed.bin
    // moves from 1 to 0.
    items.Delete(0);
    EXPECT_EQ(items.IndexOfName(L"renamed.bin"), 0);

    struct Case {
        std::function<void()> act;
        const char* message;
    } cases[] = {
        {[&] { items.GetItem(5); }, "Index out of bounds - Native error: 00002"},
        {[&] { items.ItemPointer(-1); }, "Index out of bounds - Native error: 00003"},
        {[&] { items.SetItem(3, a); }, "Index out of bounds - Native error: 00001"},
        {[&] { items.Delete(1); }, "Index out of bounds - Native error: 00004"},
        {[&] {
             // Filling slot 2 of three while slots 0 and 1 are still empty breaks the name list
             // (error 58).
             TZADirArray gap;
             gap.SetCount(3);
             gap.SetItem(2, a);
         },
         "Hashed list of file names is invalid - Native error: 00058"},
    };
    // Message runs each action and returns the caught exception's text. Each accessor has its own
    // native error number, which shows which bounds check raised.
    for (const Case& c : cases)
        EXPECT_EQ(Message(c.act), c.message);

    TZAHashedStringList list;
    for (int i = 0; i < 3000; ++i)  // past five names per bucket: the hash is rebuilt
        list.Add(L"Name" + std::to_wstring(i));
    EXPECT_EQ(list.IndexOf(L"NAME2999"), 2999);
    list.Add(L"key=value");
    // IndexOfName matches the part before '=', so KEY finds the 3001st string at index 3000.
    EXPECT_EQ(list.IndexOfName(L"KEY"), 3000);
}

TEST(ZipDirectory, WritingTheDirectoryReproducesTheArchive)
{
    TempDir dir;
    const std::string src = dir / "src";
    MakeSourceTree(src);
    SetFileAttributesA((src + "\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    const std::string infozip = dir / "a.zip", many = dir / "many.zip";
    Host("/bin/sh",
         {"-c", "zip -qr " + UnixPathOf(infozip) + " . && echo 'a comment' | zip -qz " + UnixPathOf(infozip)}, src);
    // 70000 entries exceed the 16-bit entry count of the plain end record (at most 65535), so this
    // archive needs ZIP64 records.
    Craft("many", many, {"70000"});
    for (const std::string& path : {infozip, many}) {
        TZipArchiver archiver;
        archiver.FileName = W(path);
        archiver.OpenArchive(64);
        rtl::TMemoryStream copy;
        copy.LoadFromFile(path);
        // The copy already holds the whole file, so equality below means the directory, end
        // records and comment are written back byte for byte.
        archiver.DirManager()->WriteDirectory(copy, false);
        const std::string original = testsupport::ReadAll(path);
        EXPECT_TRUE(std::string(copy.Data().begin(), copy.Data().end()) == original) << path;
        EXPECT_EQ(archiver.DirManager()->IsZip64(), path == many);
    }
}
