// The ziptool command: its listing agrees with Python's zipfile, extraction
// and testing give exit codes and messages on standard error.
#include <gtest/gtest.h>

#include <sstream>

#include "ZipTestSupport.h"

using namespace ziptest;
using testsupport::TempDir;
using testsupport::UnixPathOf;

namespace {

int ZipTool(const std::string& args, std::string& output)
{
    const std::string exe = testsupport::BinaryDir() + "\\tools\\ziptool\\ziptool.exe";
    output.clear();
    return testsupport::RunWindows("\"" + exe + "\" " + args, "", &output);
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// The first four tab-separated fields of every line.
std::string FirstFields(const std::string& text)
{
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t pos = 0;
        for (int i = 0; i < 4 && pos != std::string::npos; ++i)
            pos = line.find('\t', pos + 1);
        out += line.substr(0, pos) + "\n";
    }
    return out;
}

}  // namespace

TEST(ZipTool, ListAgreesWithPython)
{
    TempDir dir;
    const std::string src = dir / "src";
    MakeSourceTree(src);
    const std::string zipPath = dir / "a.zip";
    Host("/usr/bin/7z", {"a", "-tzip", "-bd", UnixPathOf(zipPath), "."}, src);
    const std::string listing = dir / "py.txt";
    Host("/usr/bin/python3",
         {"-c",
          "import sys, zipfile\n"
          "out = open(sys.argv[2], 'w', newline='\\n')\n"
          "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
          "    out.write('%s\\t%d\\t%d\\t%08X\\n' % (i.filename, i.file_size, i.compress_size, i.CRC))\n",
          UnixPathOf(zipPath), UnixPathOf(listing)},
         "");
    std::string output;
    ASSERT_EQ(ZipTool("list " + Quote(zipPath), output), 0) << output;
    EXPECT_EQ(FirstFields(output), testsupport::ReadAll(listing));
    // The read-only file shows its attribute bit.
    const size_t line = output.find("locked.txt\t");
    ASSERT_NE(line, std::string::npos);
    std::istringstream fields(output.substr(line, output.find('\n', line) - line));
    std::string name, size, packed, crc, attributes;
    std::getline(fields, name, '\t');
    std::getline(fields, size, '\t');
    std::getline(fields, packed, '\t');
    std::getline(fields, crc, '\t');
    std::getline(fields, attributes, '\t');
    EXPECT_EQ(std::stoul(attributes, nullptr, 16) & 1, 1u) << attributes;
    SetFileAttributesA((src + "\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(ZipTool, ExtractTestAndFailures)
{
    TempDir dir;
    const std::string src = dir / "src";
    MakeSourceTree(src);
    SetFileAttributesA((src + "\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    const Tree source = ReadTree(src);
    const std::string secret = dir / "p.zip", crc = dir / "crc.zip", text = dir / "t.zip";
    Host("/usr/bin/zip", {"-qr", "-P", "pw", UnixPathOf(secret), "."}, src);
    Craft("flipcrc", crc);
    testsupport::WriteAll(text, "not a zip");

    std::string output;
    const std::string out = dir / "out";
    EXPECT_EQ(ZipTool("extract " + Quote(secret) + " " + Quote(out) + " pw", output), 0) << output;
    EXPECT_EQ(ReadTree(out), source);
    EXPECT_EQ(ZipTool("test " + Quote(secret) + " pw", output), 0) << output;

    // A wrong password fails the one-byte check of an entry's encryption
    // header, except by chance (1 in 256: zip makes the header random); such
    // an entry then fails its check sum.
    EXPECT_EQ(ZipTool("test " + Quote(secret) + " nope", output), 1);
    EXPECT_NE(output.find(": wrong password\n"), std::string::npos) << output;
    std::istringstream lines(output);
    for (std::string entry; std::getline(lines, entry);)
        EXPECT_TRUE(entry.ends_with(": wrong password") ||
                    entry.ends_with(": Invalid size or check sum of file or unsupported compression format - "
                                    "Native error: 00008"))
            << entry;
    EXPECT_EQ(ZipTool("test " + Quote(secret), output), 1);
    EXPECT_NE(output.find("readme.txt: password required"), std::string::npos) << output;

    EXPECT_EQ(ZipTool("extract " + Quote(crc) + " " + Quote(dir / "crc"), output), 1);
    EXPECT_EQ(output,
              "bad.txt: Invalid size or check sum of file or unsupported compression format - Native error: 00008\n");
    EXPECT_EQ(ReadTree(dir / "crc"), (Tree{{"ok.txt", "fine data"}, {"last.txt", "last"}}));

    EXPECT_EQ(ZipTool("list " + Quote(text), output), 3);
    EXPECT_EQ(output, "Archive is damaged. Open failed - Native error: 00048\n");
    EXPECT_EQ(ZipTool("list " + Quote(dir / "none.zip"), output), 3);
    EXPECT_FALSE(testsupport::FileExists(dir / "none.zip"));
    EXPECT_EQ(ZipTool("frobnicate x", output), 2);
}

TEST(ZipTool, PaddedArchiveWithADamagedEntry)
{
    // Bytes after the end record are noted by list and test and ignored;
    // the entry whose local header is damaged fails by its name.
    TempDir dir;
    const std::string padded = dir / "padded.zip";
    Craft("padded", padded, {"1", "1024"});
    const std::string note = padded + ": 1024 bytes after the end of the archive ignored\n";
    const std::string failed =
        "b.txt: Invalid size or check sum of file or unsupported compression format - Native error: 00008\n";
    std::string output;
    EXPECT_EQ(ZipTool("list " + Quote(padded), output), 0);
    ASSERT_TRUE(output.starts_with(note)) << output;
    std::istringstream listing(output.substr(note.size()));
    std::string names;
    for (std::string line; std::getline(listing, line);)
        names += line.substr(0, line.find('\t')) + " ";
    EXPECT_EQ(names, "a.txt b.txt c.txt ");
    EXPECT_EQ(ZipTool("test " + Quote(padded), output), 1);
    EXPECT_EQ(output, note + failed);
    EXPECT_EQ(ZipTool("extract " + Quote(padded) + " " + Quote(dir / "out"), output), 1);
    EXPECT_EQ(output, failed);
    std::string a, c;
    for (int i = 0; i < 300; ++i) {
        a += "alpha ";
        c += "charlie ";
    }
    EXPECT_EQ(ReadTree(dir / "out"), (Tree{{"a.txt", a}, {"c.txt", c}}));
}

TEST(ZipTool, ExtractsSplitSets)
{
    TempDir dir;
    const std::string src = dir / "src";
    MakeSourceTree(src);
    SetFileAttributesA((src + "\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    const std::string set = dir / "set";
    CreateDirectoryA(set.c_str(), nullptr);
    Host("/usr/bin/zip", {"-qr", "-s", "64k", UnixPathOf(set + "\\a.zip"), "."}, src);
    ASSERT_TRUE(testsupport::FileExists(set + "\\a.z02"));

    std::string output;
    EXPECT_EQ(ZipTool("extract " + Quote(set + "\\a.zip") + " " + Quote(dir / "out"), output), 0) << output;
    EXPECT_EQ(ReadTree(dir / "out"), ReadTree(src));
    EXPECT_EQ(ZipTool("test " + Quote(set + "\\a.zip"), output), 0) << output;

    // Only a volume that is not there cancels, for the entries on it.
    ASSERT_TRUE(DeleteFileA((set + "\\a.z02").c_str()));
    EXPECT_EQ(ZipTool("test " + Quote(set + "\\a.zip"), output), 1);
    EXPECT_NE(output.find("Native error: 00045"), std::string::npos) << output;
}
