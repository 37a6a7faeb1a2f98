#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "rtl/Exceptions.h"
#include "rtl/FileUtils.h"
#include "rtl/SysUtils.h"

using namespace rtl;
using testsupport::TempDir;

TEST(FileNames, TableOfNameParts)
{
    struct Case {
        const char* name;
        const char* path;
        const char* dir;
        const char* file;
        const char* ext;
    };
    const Case cases[] = {
        {"C:\\a\\b.txt", "C:\\a\\", "C:\\a", "b.txt", ".txt"},
        {"C:\\b.txt", "C:\\", "C:\\", "b.txt", ".txt"},
        {"C:b", "C:", "C:", "b", ""},
        {"a.b\\c", "a.b\\", "a.b", "c", ""},
        {"name", "", "", "name", ""},
        {"dir\\", "dir\\", "dir", "", ""},
        {"x.tar.gz", "", "", "x.tar.gz", ".gz"},
        {"apps/a.cnf", "", "", "apps/a.cnf", ".cnf"},  // "/" is no delimiter
        {"\\\\server\\share\\f.ini", "\\\\server\\share\\", "\\\\server\\share", "f.ini", ".ini"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExtractFilePath(c.name), c.path) << c.name;
        EXPECT_EQ(ExtractFileDir(c.name), c.dir) << c.name;
        EXPECT_EQ(ExtractFileName(c.name), c.file) << c.name;
        EXPECT_EQ(ExtractFileExt(c.name), c.ext) << c.name;
    }
    EXPECT_EQ(ChangeFileExt("a\\b.txt", ".log"), "a\\b.log");
    EXPECT_EQ(ChangeFileExt("a.b\\c", ".x"), "a.b\\c.x");
    EXPECT_EQ(ChangeFileExt("c.x", ""), "c");
    EXPECT_EQ(IncludeTrailingPathDelimiter("C:\\a"), "C:\\a\\");
    EXPECT_EQ(IncludeTrailingPathDelimiter("C:\\a\\"), "C:\\a\\");
    EXPECT_EQ(IncludeTrailingPathDelimiter(""), "\\");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("C:\\a\\"), "C:\\a");
}

TEST(FileSystem, FoldersAndFiles)
{
    TempDir dir;
    const std::string deep = dir / "a\\b\\c";
    EXPECT_TRUE(ForceDirectories(deep + "\\"));
    EXPECT_TRUE(DirectoryExists(deep));
    EXPECT_FALSE(FileExists(deep));
    EXPECT_TRUE(ForceDirectories(deep));  // already there

    testsupport::WriteAll(dir / "file", "12345");
    EXPECT_TRUE(FileExists(dir / "file"));
    EXPECT_FALSE(DirectoryExists(dir / "file"));
    EXPECT_EQ(FileSizeOf(dir / "file"), 5);
    EXPECT_EQ(FileSizeOf(dir / "none"), -1);
    EXPECT_FALSE(ForceDirectories(dir / "file\\sub"));  // a file stands in the way
    EXPECT_THROW(ForceDirectories(""), EInOutError);

    EXPECT_TRUE(RenameFile(dir / "file", dir / "moved"));
    EXPECT_TRUE(DeleteFile(dir / "moved"));
    EXPECT_FALSE(DeleteFile(dir / "moved"));
    EXPECT_TRUE(RemoveDir(deep));
    EXPECT_FALSE(DirectoryExists(deep));
}

// A delete removes the name of a plain file only: a symbolic link planted at
// the name (which Wine shows as the file it leads to, and whose delete by
// name removes that file) stays, and so does what it leads to; a hard link's
// name goes and the file's other name stays.
TEST(FileSystem, DeleteRemovesANameNeverWhatALinkLeadsTo)
{
    TempDir dir;
    testsupport::WriteAll(dir / "target", "the user's");
    ASSERT_EQ(testsupport::RunHost("/bin/ln", {"-s", testsupport::UnixPathOf(dir / "target"),
                                               testsupport::UnixPathOf(dir / "symbolic")}),
              0);
    EXPECT_FALSE(DeleteFile(dir / "symbolic"));
    EXPECT_FALSE(DeleteFileName(StringToWide(dir / "symbolic")));
    EXPECT_EQ(testsupport::ReadAll(dir / "target"), "the user's");
    testsupport::RunHost("/bin/rm", {testsupport::UnixPathOf(dir / "symbolic")});

    ASSERT_TRUE(CreateHardLinkA((dir / "hard").c_str(), (dir / "target").c_str(), nullptr));
    EXPECT_TRUE(DeleteFile(dir / "hard"));
    EXPECT_FALSE(FileExists(dir / "hard"));
    EXPECT_EQ(testsupport::ReadAll(dir / "target"), "the user's");
}

TEST(FileSystem, ExpandFileNameMakesAbsolute)
{
    TempDir dir;
    EXPECT_EQ(ExpandFileName(dir / "x\\..\\y.txt"), dir / "y.txt");
    const std::string current = GetCurrentDir();
    ASSERT_TRUE(SetCurrentDirectoryA(dir.Path().c_str()));
    EXPECT_EQ(ExpandFileName("rel\\f.ini"), dir / "rel\\f.ini");
    SetCurrentDirectoryA(current.c_str());
}
