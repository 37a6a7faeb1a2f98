// The archive writer: archives it writes are accepted by other tools and
// extract to the same bytes; updates keep what they do not touch; a failed
// or cancelled commit leaves the archive as it was; encryption headers and
// salts never repeat.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <random>

#include "ZipTestSupport.h"
#include "zip/ZACryptoTransform.h"
#include "zip/ZAUSysUtils.h"
#include "zip/ZipArchiver.h"

using namespace zip;
using namespace ziptest;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::UnixPathOf;

namespace {

// Runs ziptool; its output (standard output and error) into *output.
int ZipTool(const std::string& args, std::string* output = nullptr)
{
    const std::string exe = testsupport::BinaryDir() + "\\tools\\ziptool\\ziptool.exe";
    std::string ignored;
    return testsupport::RunWindows("\"" + exe + "\" " + args, "", output ? output : &ignored);
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// Python's view of the archive: "name method" per entry.
std::string PythonMethods(const std::string& zipPath, const std::string& listing)
{
    Host("/usr/bin/python3",
         {"-c",
          "import sys, zipfile\n"
          "out = open(sys.argv[2], 'w', newline='\\n')\n"
          "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
          "    out.write('%s %d\\n' % (i.filename, i.compress_type))\n",
          UnixPathOf(zipPath), UnixPathOf(listing)},
         "");
    return ReadAll(listing);
}

struct Offsets {
    std::vector<size_t> dataStart;  // of each entry, in file order
};

// Walks the local headers from the start of an archive the writer made.
Offsets LocalEntries(const std::string& bytes)
{
    Offsets out;
    size_t pos = 0;
    auto u16 = [&](size_t p) {
        return static_cast<size_t>(static_cast<uint8_t>(bytes[p]) | (static_cast<uint8_t>(bytes[p + 1]) << 8));
    };
    auto u32 = [&](size_t p) { return u16(p) | (u16(p + 2) << 16); };
    while (pos + 30 <= bytes.size() && u32(pos) == 0x04034B50) {
        const size_t data = pos + 30 + u16(pos + 26) + u16(pos + 28);
        out.dataStart.push_back(data);
        pos = data + u32(pos + 18);
    }
    return out;
}

// The paths whose presence or bytes differ, instead of the whole trees.
std::string Differences(const Tree& actual, const Tree& expected)
{
    std::string out;
    for (const auto& [path, bytes] : expected) {
        auto it = actual.find(path);
        if (it == actual.end())
            out += "missing " + path + "\n";
        else if (it->second != bytes)
            out += "differs " + path + " (" + std::to_string(it->second.size()) + " bytes)\n";
    }
    for (const auto& entry : actual)
        if (!expected.count(entry.first))
            out += "extra " + entry.first + "\n";
    return out;
}

// The names of the form of new archive files beside an archive
// ("<archive>.*.tmp"), sorted.
std::vector<std::string> NewFilesBeside(const std::string& zipPath)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((zipPath + ".*.tmp").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do
        names.push_back(data.cFileName);
    while (FindNextFileA(find, &data));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

struct WriterCase {
    const char* label;
    int mode;  // compression mode 0..9
    const char* password;
    TZACryptoAlgorithm method;
    TZip64Mode zip64;
};

}  // namespace

TEST(ZipWriter, ArchivesExtractToTheSameBytesWithEveryTool)
{
    InitializeZACryptoTransform();  // the library's start-up: AES entries
    TempDir dir;
    const std::string src = dir / "src";
    MakeSourceTree(src);
    const Tree source = ReadTree(src);
    const WriterCase cases[] = {
        {"fastest", 1, "", TZACryptoAlgorithm::caPkzipClassic, TZip64Mode::zmDisabled},
        {"stored", 0, "", TZACryptoAlgorithm::caPkzipClassic, TZip64Mode::zmDisabled},
        {"classic", 9, "pass word", TZACryptoAlgorithm::caPkzipClassic, TZip64Mode::zmDisabled},
        {"zip64", 6, "", TZACryptoAlgorithm::caPkzipClassic, TZip64Mode::zmAlways},
        {"aes128", 6, "secret", TZACryptoAlgorithm::caAES_128, TZip64Mode::zmDisabled},
        {"aes192", 0, "secret", TZACryptoAlgorithm::caAES_192, TZip64Mode::zmDisabled},
        {"aes256", 9, "secret", TZACryptoAlgorithm::caAES_256, TZip64Mode::zmDisabled},
    };
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string work = dir / c.label;
        CreateDirectoryA(work.c_str(), nullptr);
        const std::string zipPath = work + "\\a.zip";
        {
            TZipArchiver archiver;
            archiver.FileName = W(zipPath);
            archiver.BaseDir = W(src);
            archiver.SetCompressionMode(static_cast<uint8_t>(c.mode));
            archiver.SetPassword(c.password);
            archiver.EncryptionMethod = c.method;
            archiver.Zip64Mode = c.zip64;
            archiver.OpenArchive();
            AddTree(archiver, src);
            archiver.Commit();
            archiver.CloseArchive();
        }
        const bool aes = c.method != TZACryptoAlgorithm::caPkzipClassic;
        const std::string password = c.password;

        // 7-Zip tests and extracts every kind.
        Host("/usr/bin/7z", {"t", "-bd", "-p" + password, UnixPathOf(zipPath)}, "");
        Host("/usr/bin/7z",
             {"x", "-bd", "-y", "-p" + password, "-o" + UnixPathOf(work + "\\by7z"), UnixPathOf(zipPath)}, "");
        EXPECT_EQ(Differences(ReadTree(work + "\\by7z"), source), "");

        // Empty files are stored; AES entries carry method 99 in the central
        // directory, where other tools look for it.
        const std::string methods = PythonMethods(zipPath, work + "\\methods.txt");
        EXPECT_NE(methods.find(aes ? "empty.dat 99\n" : "empty.dat 0\n"), std::string::npos) << methods;
        EXPECT_NE(methods.find(aes      ? "docs/big.txt 99\n"
                               : c.mode ? "docs/big.txt 8\n"
                                        : "docs/big.txt 0\n"),
                  std::string::npos)
            << methods;

        if (!aes) {
            Host("/usr/bin/unzip", {"-tq", "-P", password, UnixPathOf(zipPath)}, "");
            Host("/usr/bin/unzip", {"-q", "-P", password, UnixPathOf(zipPath), "-d", UnixPathOf(work + "\\byunzip")},
                 "");
            EXPECT_EQ(Differences(ReadTree(work + "\\byunzip"), source), "");
            Host("/usr/bin/python3",
                 {"-c",
                  "import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2], pwd=sys.argv[3].encode())",
                  UnixPathOf(zipPath), UnixPathOf(work + "\\bypython"), password},
                 "");
            EXPECT_EQ(Differences(ReadTree(work + "\\bypython"), source), "");
        }

        // And the archiver reads its own archives back.
        TZipArchiver reader;
        FailureLog failures;
        failures.Attach(reader);
        reader.FileName = W(zipPath);
        reader.SetPassword(c.password);
        reader.OpenArchive();
        reader.BaseDir = W(work + "\\byus");
        reader.ExtractFiles(L"*.*", 0x28BF, L"");
        reader.CloseArchive();
        EXPECT_TRUE(failures.entries.empty()) << failures.entries[0];
        EXPECT_EQ(Differences(ReadTree(work + "\\byus"), source), "");
        SetFileAttributesA((work + "\\byus\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

TEST(ZipWriter, UpdatesKeepUntouchedEntriesAndOtherMakersData)
{
    TempDir dir;
    const std::string src = dir / "src";
    MakeSourceTree(src);
    const std::string zipPath = dir / "a.zip";
    // Entries with data descriptors, as streaming writers make them.
    Host("/usr/bin/zip", {"-qr", "-fd", UnixPathOf(zipPath), "."}, src);
    const std::string before = ReadAll(zipPath);
    SetFileAttributesA(zipPath.c_str(), FILE_ATTRIBUTE_HIDDEN);

    // Adding at the end leaves every old entry where it was, and the archive
    // keeps its attributes.
    const std::string more = dir / "more";
    CreateDirectoryA(more.c_str(), nullptr);
    testsupport::WriteAll(more + "\\added.txt", "added later\n");
    int64_t directoryStart = 0;
    {
        TZipArchiver archiver;
        archiver.FileName = W(zipPath);
        archiver.OpenArchive();
        directoryStart = archiver.DirManager()->CentralDirPosition();
        archiver.BaseDir = W(more);
        archiver.AddFile(W(more + "\\added.txt"));
        archiver.CloseArchive();  // commits
    }
    const std::string after = ReadAll(zipPath);
    EXPECT_NE(GetFileAttributesA(zipPath.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    ASSERT_GT(after.size(), static_cast<size_t>(directoryStart));
    EXPECT_EQ(after.substr(0, static_cast<size_t>(directoryStart)),
              before.substr(0, static_cast<size_t>(directoryStart)));

    // Replacing the first entry and deleting another moves everything else.
    testsupport::WriteAll(more + "\\readme.txt", "a new readme\n");
    Tree expected = ReadTree(src);
    expected["readme.txt"] = "a new readme\n";
    expected["added.txt"] = "added later\n";
    expected.erase("docs\\big.txt");
    ASSERT_EQ(ZipTool("add " + Quote(zipPath) + " " + Quote(more + "\\readme.txt")), 0);
    ASSERT_EQ(ZipTool("delete " + Quote(zipPath) + " docs/big.txt"), 0);
    Host("/usr/bin/unzip", {"-tq", UnixPathOf(zipPath)}, "");
    Host("/usr/bin/python3",
         {"-c", "import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])", UnixPathOf(zipPath),
          UnixPathOf(dir / "out")},
         "");
    EXPECT_EQ(Differences(ReadTree(dir / "out"), expected), "");
}

// After a commit the archiver holds the new archive, open for reading and
// for more commits, a file's as well as one in memory.
TEST(ZipWriter, ACommittedArchiveStaysOpenForMore)
{
    TempDir dir;
    testsupport::WriteAll(dir / "one.txt", "one");
    testsupport::WriteAll(dir / "two.txt", "two");
    for (const bool inMemory : {false, true}) {
        SCOPED_TRACE(inMemory ? "in memory" : "a file");
        const std::string zipPath = dir / (inMemory ? "m.zip" : "f.zip");
        TZipArchiver archiver;
        archiver.SetInMemory(inMemory);
        archiver.FileName = W(zipPath);
        archiver.BaseDir = W(dir.Path());
        archiver.OpenArchive();
        archiver.AddFile(W(dir / "one.txt"));
        archiver.Commit();
        ASSERT_EQ(archiver.FileCount(), 1);
        archiver.AddFile(W(dir / "two.txt"));
        archiver.Commit();
        ASSERT_EQ(archiver.FileCount(), 2);
        FailureLog failures;
        failures.Attach(archiver);
        archiver.TestFiles();
        EXPECT_TRUE(failures.entries.empty()) << failures.entries[0];
        if (inMemory)
            archiver.SetInMemory(false);  // saves it
        archiver.CloseArchive();
        Host("/usr/bin/unzip", {"-tq", UnixPathOf(zipPath)}, "");
        EXPECT_EQ(PythonMethods(zipPath, dir / "methods.txt"), "one.txt 8\ntwo.txt 8\n");
        EXPECT_EQ(NewFilesBeside(zipPath), std::vector<std::string>{});
    }
}

TEST(ZipWriter, FailedOrCancelledCommitLeavesTheArchiveAsItWas)
{
    TempDir dir;
    const std::string src = dir / "src";
    MakeSourceTree(src);
    const std::string zipPath = dir / "a.zip";
    Host("/usr/bin/zip", {"-qr", UnixPathOf(zipPath), "."}, src);
    const std::string original = ReadAll(zipPath);
    testsupport::WriteAll(dir / "readme.txt", "replacement");

    const std::vector<std::pair<std::string, std::function<void()>>> failures = {
        // The first entry is rewritten, then a missing file fails the commit.
        {"missing file",
         [&] {
             EXPECT_EQ(
                 ZipTool("add " + Quote(zipPath) + " " + Quote(dir / "readme.txt") + " " + Quote(dir / "missing.txt")),
                 1);
         }},
        {"no such entry", [&] { EXPECT_EQ(ZipTool("delete " + Quote(zipPath) + " readme.txt nosuch.txt"), 1); }},
        {"cancelled",
         [&] {
             TZipArchiver archiver;
             archiver.FileName = W(zipPath);
             archiver.OpenArchive();
             archiver.BaseDir = W(dir.Path());
             archiver.AddFile(W(dir / "readme.txt"));
             archiver.OnFileProgress = [](TZABaseArchiver*, const std::wstring&, double, TZAProcessOperation,
                                          TZAProgressPhase phase, bool& cancel) { cancel = phase == ppProcess; };
             archiver.Commit();
             EXPECT_TRUE(archiver.Cancel);
         }},
        {"opened read-only",
         [&] {
             TZipArchiver archiver;
             archiver.FileName = W(zipPath);
             archiver.OpenArchive(rtl::fmOpenRead | rtl::fmShareDenyNone);
             archiver.BaseDir = W(dir.Path());
             archiver.AddFile(W(dir / "readme.txt"));
             EXPECT_EQ(Message([&] { archiver.Commit(); }), "File is open in read-only mode - Native error: 00032");
         }},
        // The new archive cannot take the place of one that another program
        // has open; the archiver goes on with the old one.
        {"held open by a reader",
         [&] {
             TZipArchiver archiver;
             archiver.FileName = W(zipPath);
             archiver.OpenArchive();
             const int count = archiver.FileCount();
             archiver.BaseDir = W(dir.Path());
             archiver.AddFile(W(dir / "readme.txt"));
             HANDLE reader = CreateFileA(zipPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
             ASSERT_NE(reader, INVALID_HANDLE_VALUE);
             EXPECT_EQ(Message([&] { archiver.Commit(); }),
                       "Cannot create output file. Probably file is locked by another process. FileName = '" + zipPath +
                           "'. - Native error: 00036");
             CloseHandle(reader);
             EXPECT_EQ(archiver.FileCount(), count);
             archiver.TestFiles();
         }},
    };
    for (const auto& [label, run] : failures) {
        SCOPED_TRACE(label);
        run();
        EXPECT_TRUE(ReadAll(zipPath) == original);
        EXPECT_EQ(NewFilesBeside(zipPath), std::vector<std::string>{});
    }
}

// The disk fills up while an add writes the new archive beside the old one,
// in the new entry or in the copy of the entries it keeps: the add fails in
// words, and the archive stays byte for byte as it was, with nothing beside
// it. (The archive lies on a small volume; where none can be mounted the
// test is skipped.)
TEST(ZipWriter, AFullDiskLeavesTheArchiveAsItWas)
{
    TempDir dir;
    const std::string small = dir / "small";
    CreateDirectoryA(small.c_str(), nullptr);
    testsupport::SmallVolume volume(small, "8m");
    if (!volume)
        GTEST_SKIP() << "no small volume can be mounted here";
    std::mt19937 random(48);
    auto noise = [&](size_t size) {
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        return bytes;
    };
    testsupport::WriteAll(dir / "small.txt", "small");
    testsupport::WriteAll(dir / "twelve.bin", noise(12 << 20));
    testsupport::WriteAll(dir / "five.bin", noise(5 << 20));
    const struct {
        const char* label;
        const char* kept;   // the archive's entry
        const char* added;  // the file added
    } cases[] = {
        {"the new entry", "small.txt", "twelve.bin"},
        {"the kept entries", "five.bin", "small.txt"},
    };
    const std::string zipPath = small + "\\a.zip";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DeleteFileA(zipPath.c_str());
        Host("/usr/bin/zip", {"-q0", UnixPathOf(zipPath), c.kept}, dir.Path());
        const std::string original = ReadAll(zipPath);
        std::string output;
        EXPECT_EQ(ZipTool("add " + Quote(zipPath) + " " + Quote(dir / c.added), &output), 1);
        EXPECT_NE(output.find("Write to stream error - Native error: 00046"), std::string::npos) << output;
        EXPECT_TRUE(ReadAll(zipPath) == original);
        EXPECT_EQ(NewFilesBeside(zipPath), std::vector<std::string>{});
    }
}

// What commits stopped part way left beside the archive goes at the next
// commit. What stays: a link at such a name (and what it leads to), a file
// of another account, a new archive that another commit still writes (open
// without sharing), and names of another form.
TEST(ZipWriter, LeftoversOfStoppedCommitsGoAtTheNextOne)
{
    TempDir dir;
    testsupport::WriteAll(dir / "readme.txt", "readme");
    testsupport::WriteAll(dir / "added.txt", "added");
    testsupport::WriteAll(dir / "victim.txt", "not the archiver's");
    const std::string zipPath = dir / "a.zip";
    Host("/usr/bin/zip", {"-q", UnixPathOf(zipPath), "readme.txt"}, dir.Path());
    const std::vector<std::string> staying = {"a.zip.01234567.tmp", "a.zip.89abcdef.tmp", "a.zip.FEDCBA98.tmp",
                                              "a.zip.notmine.tmp"};
    testsupport::WriteAll(zipPath + ".0123ABCD.tmp", "left by a stopped add");
    testsupport::WriteAll(zipPath + ".01234567.tmp", "another account's");
    Host("/bin/chown", {"nobody", UnixPathOf(zipPath + ".01234567.tmp")}, "");
    Host("/bin/ln", {"-s", UnixPathOf(dir / "victim.txt"), UnixPathOf(zipPath + ".89abcdef.tmp")}, "");
    testsupport::WriteAll(zipPath + ".FEDCBA98.tmp", "being written");
    HANDLE writing = CreateFileA((zipPath + ".FEDCBA98.tmp").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writing, INVALID_HANDLE_VALUE);
    testsupport::WriteAll(zipPath + ".notmine.tmp", "a name of another form");

    EXPECT_EQ(ZipTool("add " + Quote(zipPath) + " " + Quote(dir / "added.txt")), 0);
    CloseHandle(writing);
    EXPECT_EQ(NewFilesBeside(zipPath), staying);
    EXPECT_EQ(ReadAll(dir / "victim.txt"), "not the archiver's");
    Host("/usr/bin/unzip", {"-tq", UnixPathOf(zipPath)}, "");
    Host("/bin/rm", {UnixPathOf(zipPath + ".89abcdef.tmp")}, "");
}

// ziptool add and delete stopped at several moments of their work (SIGKILL
// of the process, SIGTERM and SIGINT to its group) leave the archive as it
// was, and nothing piles up beside it or in the temporary folder
// (tests/zip/stops.py).
TEST(ZipWriter, AddAndDeleteStoppedPartWayLeaveTheArchiveAsItWas)
{
    TempDir dir;
    char temp[MAX_PATH + 1] = {};
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    std::string output;
    const int result = testsupport::RunHost("/usr/bin/python3",
                                            {UnixPathOf(testsupport::SourceDir() + "\\tests\\zip\\stops.py"),
                                             UnixPathOf(testsupport::BinaryDir() + "\\tools\\ziptool\\ziptool.exe"),
                                             UnixPathOf(dir.Path()), UnixPathOf(temp)},
                                            "", &output);
    EXPECT_EQ(result, 0) << output;
}

TEST(ZipWriter, EncryptionHeadersAndSaltsNeverRepeat)
{
    InitializeZACryptoTransform();
    TempDir dir;
    testsupport::WriteAll(dir / "one.txt", "the same content");
    testsupport::WriteAll(dir / "two.txt", "the same content");
    const std::pair<TZACryptoAlgorithm, size_t> kinds[] = {{TZACryptoAlgorithm::caPkzipClassic, 12},
                                                           {TZACryptoAlgorithm::caAES_256, 16}};
    for (const auto& [method, headerBytes] : kinds) {
        const std::string zipPath = dir / ("e" + std::to_string(static_cast<int>(method)) + ".zip");
        TZipArchiver archiver;
        archiver.FileName = W(zipPath);
        archiver.BaseDir = W(dir.Path());
        archiver.SetPassword("pw");
        archiver.EncryptionMethod = method;
        archiver.OpenArchive();
        archiver.AddFile(W(dir / "one.txt"));
        archiver.AddFile(W(dir / "two.txt"));
        archiver.CloseArchive();
        const std::string bytes = ReadAll(zipPath);
        const Offsets entries = LocalEntries(bytes);
        ASSERT_EQ(entries.dataStart.size(), 2u);
        EXPECT_NE(bytes.substr(entries.dataStart[0], headerBytes), bytes.substr(entries.dataStart[1], headerBytes));
    }
}

TEST(ZipWriter, NamesOutsideTheCodePageKeepTheirUnicodeField)
{
    TempDir dir;
    const std::wstring name = L"Gr\u00fc\u00dfe \u0416\u0443\u043a.txt";
    const std::wstring path = W(dir.Path()) + L"\\" + name;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "beetle", 6, &written, nullptr);
    CloseHandle(file);
    const std::string zipPath = dir / "u.zip";
    {
        TZipArchiver archiver;
        archiver.FileName = W(zipPath);
        archiver.BaseDir = W(dir.Path());
        archiver.OpenArchive();
        archiver.AddFile(path);
        archiver.CloseArchive();
    }
    // Other tools see the 8-bit name; the archiver reads the Unicode one.
    Host("/usr/bin/unzip", {"-tq", UnixPathOf(zipPath)}, "");
    TZipArchiver reader;
    reader.FileName = W(zipPath);
    reader.OpenArchive();
    ASSERT_EQ(reader.FileCount(), 1);
    EXPECT_EQ(reader.DirManager()->Items().ItemPointer(0)->Name, name);
    reader.BaseDir = W(dir / "out");
    reader.ExtractFiles(L"*.*", 0x28BF, L"");
    reader.CloseArchive();
    const std::wstring extracted = W(dir / "out") + L"\\" + name;
    HANDLE in = CreateFileW(extracted.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    char buffer[16] = {};
    DWORD got = 0;
    ReadFile(in, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(in);
    EXPECT_EQ(std::string(buffer, got), "beetle");
}

TEST(ZipWriter, SkippedEntriesAreLeftOutAndTheRestCommitted)
{
    TempDir dir;
    testsupport::WriteAll(dir / "small.txt", "small");
    // A sparse file of 4 GiB needs ZIP64, which the zip archiver has off.
    Host("/usr/bin/truncate", {"-s", "4294967296", UnixPathOf(dir / "huge.bin")}, "");
    const std::string zipPath = dir / "a.zip";
    TZipArchiver archiver;
    FailureLog failures;  // answers skip
    failures.Attach(archiver);
    archiver.FileName = W(zipPath);
    archiver.BaseDir = W(dir.Path());
    archiver.OpenArchive();
    for (const char* name : {"huge.bin", "missing.txt", "small.txt"})
        archiver.AddFile(W(dir / name));
    archiver.Commit();
    archiver.CloseArchive();
    ASSERT_EQ(failures.entries.size(), 2u);
    EXPECT_EQ(failures.entries[0].substr(0, 13), "huge.bin|41|C");
    EXPECT_EQ(failures.entries[1].substr(0, 16), "missing.txt|33|C");
    EXPECT_EQ(PythonMethods(zipPath, dir / "methods.txt"), "small.txt 8\n");
    Host("/usr/bin/unzip", {"-tq", UnixPathOf(zipPath)}, "");
}

TEST(ZipWriter, ZipToolAddsAesEntriesThatSevenZipAccepts)
{
    TempDir dir;
    testsupport::WriteAll(dir / "one.txt", std::string(100000, 'x'));
    testsupport::WriteAll(dir / "two.txt", "second");
    const std::string zipPath = dir / "a.zip";
    ASSERT_EQ(ZipTool("add " + Quote(zipPath) + " " + Quote(dir / "one.txt") + " " + Quote(dir / "two.txt") +
                      " --password \"s e c\" --aes 192 --level 9"),
              0);
    Host("/usr/bin/7z", {"x", "-bd", "-y", "-ps e c", "-o" + UnixPathOf(dir / "out"), UnixPathOf(zipPath)}, "");
    EXPECT_EQ(ReadAll(dir / "out\\one.txt"), std::string(100000, 'x'));
    EXPECT_EQ(ReadAll(dir / "out\\two.txt"), "second");
    EXPECT_EQ(PythonMethods(zipPath, dir / "methods.txt"), "one.txt 99\ntwo.txt 99\n");
    // A wrong password fails 7-Zip's test.
    EXPECT_NE(testsupport::RunHost("/usr/bin/7z", {"t", "-bd", "-pwrong", UnixPathOf(zipPath)}, ""), 0);
}
