// The ziptool command: its listing agrees with Python's zipfile, extraction
// and testing give exit codes and messages on standard error, damaged
// archives are told as such.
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
    EXPECT_EQ(output, note + failed);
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

TEST(ZipTool, DamagedArchives)
{
    // Each damaged archive as list, test and extract see it: their exit
    // codes, what they write on standard error (ARCHIVE stands for the
    // archive's path), the entries listed and the files extracted.
    const std::string damaged = "Archive is damaged. Open failed - Native error: 00057\n";
    const std::string cut =
        "ARCHIVE: the archive has no end record: its entries were read from their local headers, "
        "and entries after a cut may be missing\n";
    const std::string fewer =
        "ARCHIVE: the end record counts fewer entries than the directory holds: every entry of the directory was "
        "read\n";
    const std::string lastFailed =
        "f3.bin: Invalid size or check sum of file or unsupported compression format - Native error: 00008\n";
    auto ignored = [](const std::string& n) {
        return "ARCHIVE: " + n + " bytes after the end of the archive ignored\n";
    };
    // The entries listed or extracted.
    const std::string bin4 = "f0.bin f1.bin f2.bin f3.bin ", bin3 = "f0.bin f1.bin f2.bin ";
    const std::string txt4 = "f0.txt f1.txt f2.txt f3.txt ", txt3 = "f0.txt f1.txt f2.txt ";
    struct Case {
        std::vector<std::string> craft;
        int list, test, extract;  // exit codes
        std::string note;         // on standard error of every command
        std::string failure;      // then on standard error of test and extract
        std::string listed;       // names, each followed by a blank
        std::string extracted;
    } cases[] = {
        // Sizes and counts that the file cannot hold (a directory of 256 MB
        // or 2 GB behind the volume number 0x8000, ZIP64 values of 2^40, an
        // extra field past the directory): refused at once.
        {{"claims", "disk", "0x8000", "0x10000036"}, 3, 3, 3, damaged, "", "", ""},
        {{"claims", "disk", "0x8000", "0x7FFFFFF0"}, 3, 3, 3, damaged, "", "", ""},
        {{"claims", "dirsize", "0x7FFFFFF0"}, 3, 3, 3, damaged, "", "", ""},
        {{"claims", "zip64dirsize", "0x10000000000"}, 3, 3, 3, damaged, "", "", ""},
        {{"claims", "zip64count", "0x10000000000"}, 3, 3, 3, damaged, "", "", ""},
        {{"claims", "extralen", "0xFFFF"}, 3, 3, 3, damaged, "", "", ""},
        // A local header whose name, or whose place, lies past the file
        // fails its entry alone; so does an entry on a volume beyond the
        // last of its set, and an entry of 2 GB whose data would run on
        // through 0x8000 volumes that are each this file again (a fixed
        // drive, whose disk is never changed).
        {{"claims", "localname", "0xFFFF"}, 0, 1, 1, "", lastFailed, bin4, bin3},
        {{"claims", "offset", "0x7FFFFFF0"}, 0, 1, 1, "", lastFailed, bin4, bin3},
        {{"claims", "startdisk", "0x7FFF"}, 0, 1, 1, "", lastFailed, bin4, bin3},
        {{"claims", "setentry", "0x7FFFFFF0"}, 0, 1, 1, "", lastFailed, bin4, bin3},
        // Cut at its fourth local header: read from the local headers, and
        // said so.
        {{"cutlocal", "3"}, 0, 4, 4, cut, "", txt3, txt3},
        // The end record 60 KB to 1 MiB before the end (131125: across two
        // of the pieces searched): found, the bytes behind it counted; the
        // directory's name is extracted, not the local header's (evil.txt).
        {{"twonames", "61440"}, 0, 0, 0, ignored("61440"), "", "good.txt ", "good.txt "},
        {{"twonames", "64000"}, 0, 0, 0, ignored("64000"), "", "good.txt ", "good.txt "},
        {{"twonames", "65535"}, 0, 0, 0, ignored("65535"), "", "good.txt ", "good.txt "},
        {{"twonames", "65536"}, 0, 0, 0, ignored("65536"), "", "good.txt ", "good.txt "},
        {{"twonames", "71680"}, 0, 0, 0, ignored("71680"), "", "good.txt ", "good.txt "},
        {{"twonames", "131125"}, 0, 0, 0, ignored("131125"), "", "good.txt ", "good.txt "},
        {{"twonames", "1048576"}, 0, 0, 0, ignored("1048576"), "", "good.txt ", "good.txt "},
        // An end record inside the archive comment, whose own comment runs
        // past the file, is part of the comment.
        {{"fakeend"}, 0, 0, 0, "", "", "a.txt b.txt ", "a.txt b.txt "},
        // A ZIP64 count short of the directory (with its size, too): every
        // entry is read, and the damage said; a count beyond it is refused.
        {{"zip64count", "3"}, 0, 4, 4, fewer, "", txt4, txt4},
        {{"zip64count", "3", "short"}, 0, 4, 4, fewer, "", txt4, txt4},
        {{"zip64count", "5"}, 3, 3, 3, damaged, "", "", ""},
    };
    TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(CraftLabel(c.craft));
        const std::string zipPath = dir / ("damaged" + std::to_string(n) + ".zip");
        const std::string out = dir / ("out" + std::to_string(n++));
        CraftFrom(c.craft, zipPath);
        std::string note = c.note;
        if (note.starts_with("ARCHIVE"))
            note.replace(0, 7, zipPath);
        std::string output;
        EXPECT_EQ(ZipTool("list " + Quote(zipPath), output), c.list);
        ASSERT_TRUE(output.starts_with(note)) << output;
        std::istringstream listing(output.substr(note.size()));
        std::string names;
        for (std::string line; std::getline(listing, line);)
            names += line.substr(0, line.find('\t')) + " ";
        EXPECT_EQ(names, c.listed);
        EXPECT_EQ(ZipTool("test " + Quote(zipPath), output), c.test);
        EXPECT_EQ(output, note + c.failure);
        EXPECT_EQ(ZipTool("extract " + Quote(zipPath) + " " + Quote(out), output), c.extract);
        EXPECT_EQ(output, note + c.failure);
        std::string files;
        for (const auto& [name, bytes] : ReadTree(out))
            files += name + " ";
        EXPECT_EQ(files, c.extracted);
    }
}
