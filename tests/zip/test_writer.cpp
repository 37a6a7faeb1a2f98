// The archive writer: archives it writes are accepted by other tools and
// extract to the same bytes; updates keep what they do not touch; a failed
// or cancelled commit leaves the archive as it was; encryption headers and
// salts never repeat.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>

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

int ZipTool(const std::string& args)
{
    const std::string exe = testsupport::BinaryDir() + "\\tools\\ziptool\\ziptool.exe";
    std::string output;
    return testsupport::RunWindows("\"" + exe + "\" " + args, "", &output);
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

    // Adding at the end leaves every old entry where it was.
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
    };
    for (const auto& [label, run] : failures) {
        SCOPED_TRACE(label);
        run();
        EXPECT_TRUE(ReadAll(zipPath) == original);
    }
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
