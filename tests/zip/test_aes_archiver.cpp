// AES entries through the archiver: archives made by 7z with 128, 192 and
// 256-bit keys extracted and tested, a wrong password answered through the
// password event, a skipped entry and an altered entry leaving no file.
#include <gtest/gtest.h>

#include "ZipTestSupport.h"
#include "zip/ZACryptoTransform.h"

using namespace zip;
using namespace ziptest;
using testsupport::TempDir;
using testsupport::UnixPathOf;

namespace {

// Each test runs once per key size listed at the bottom. GetParam supplies 128, 192 or 256, and
// SetUp turns it into the 7z method switch, for example -mem=AES256.
class AesArchiver : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        // The library's start-up lets the archiver decode AES entries.
        InitializeZACryptoTransform();
        src = dir / "src";
        CreateDirectoryA(src.c_str(), nullptr);
        // The docs subfolder gives entries with a path, such as docs/noise.bin, which the tests
        // then name with backslashes.
        CreateDirectoryA((src + "\\docs").c_str(), nullptr);
        testsupport::WriteAll(src + "\\readme.txt", "Read me first.\r\n");
        // A zero-length file, so the archive also holds an entry with no data to decrypt.
        testsupport::WriteAll(src + "\\empty.dat", "");
        std::string text;
        // 20000 numbered lines make several hundred kilobytes of text that deflates well, unlike
        // the noise file.
        for (int i = 0; i < 20000; ++i)
            text += "line " + std::to_string(i) + " of a compressible text file\n";
        testsupport::WriteAll(src + "\\docs\\big.txt", text);
        // Larger than one decoding chunk, stored: decrypted in several pieces.
        std::string noise(1536 * 1024 + 77, '\0');
        // Each linear congruential step keeps only its top byte, so the bytes do not compress. The
        // fixed seed 99 makes the file identical on every run.
        uint32_t x = 99;
        for (char& c : noise) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        testsupport::WriteAll(src + "\\docs\\noise.bin", noise);
        // The tree is read before 7z runs, so it is the expected content for every extraction. The
        // archive itself is written to dir, outside src.
        source = ReadTree(src);

        zipPath = dir / "aes.zip";
        // 7z runs inside src and adds ".", so entry names are relative to src. -tzip makes a zip
        // archive, -bd drops the progress display, and -psecret sets the password that the tests
        // treat as correct.
        Host("/usr/bin/7z",
             {"a", "-tzip", "-bd", "-mem=AES" + std::to_string(GetParam()), "-psecret", UnixPathOf(zipPath), "."}, src);
    }
    // Pairs with the start-up call in SetUp, once per test.
    void TearDown() override { FinalizeZACryptoTransform(); }

    // Opens the archive with the password and answers the output folder
    // made for the extraction.
    std::string Open(TZipArchiver& archiver, const std::string& password, const std::string& outName)
    {
        // The password is set before the archive opens. Each call gets its own output folder name,
        // so one test can extract twice without mixing results.
        archiver.SetPassword(password);
        archiver.FileName = W(zipPath);
        archiver.OpenArchive();
        const std::string out = dir / outName;
        CreateDirectoryA(out.c_str(), nullptr);
        archiver.BaseDir = W(out);
        return out;
    }

    TempDir dir;
    std::string src;
    std::string zipPath;
    Tree source;
};

}  // namespace

TEST_P(AesArchiver, ExtractsAndTestsWithThePassword)
{
    TZipArchiver archiver;
    FailureLog failures;
    failures.Attach(archiver);
    const std::string out = Open(archiver, "secret", "out");
    archiver.ExtractFiles(L"*.*");
    // No failure event during extraction, and the extracted tree matches the source byte for byte.
    EXPECT_EQ(failures.entries, std::vector<std::string>{});
    EXPECT_EQ(ReadTree(out), source);
    // Testing decrypts and checks every entry again without writing files, and it must report
    // nothing either.
    archiver.TestFiles();
    EXPECT_EQ(failures.entries, std::vector<std::string>{});
}

TEST_P(AesArchiver, WrongPasswordIsAskedForOnceAndSkipLeavesNoFile)
{
    {
        // The event's answer becomes the archive's password for the rest.
        TZipArchiver archiver;
        std::vector<std::wstring> asked;
        // Called when the set password fails for an entry. Filling in the password and leaving
        // skip false makes the archiver retry with it.
        archiver.OnPassword = [&](TZABaseArchiver*, const std::wstring& name, std::string& password, bool& skip) {
            asked.push_back(name);
            password = "secret";
            skip = false;
        };
        const std::string out = Open(archiver, "wrong", "asked");
        archiver.ExtractFiles(L"*.*");
        // Asked only once: after the first answer, the new password serves every later entry.
        EXPECT_EQ(asked.size(), 1u);
        EXPECT_EQ(archiver.Password(), "secret");
        EXPECT_EQ(ReadTree(out), source);
    }
    {
        TZipArchiver archiver;
        int asked = 0;
        // Setting skip to true gives up on the entry instead of retrying.
        archiver.OnPassword = [&](TZABaseArchiver*, const std::wstring&, std::string&, bool& skip) {
            ++asked;
            skip = true;
        };
        const std::string out = Open(archiver, "wrong", "skipped");
        // Only one entry is requested, so exactly one event is expected and the file must not
        // appear.
        archiver.ExtractFiles(L"docs\\noise.bin");
        EXPECT_EQ(asked, 1);
        EXPECT_FALSE(testsupport::FileExists(out + "\\docs\\noise.bin"));
    }
}

TEST_P(AesArchiver, AlteredCiphertextFailsTheAuthenticationCode)
{
    // Flip one byte in the middle of the stored noise entry's data.
    std::string bytes = testsupport::ReadAll(zipPath);
    // The first match of the name is in the entry's local header, just before its data. The stored
    // noise data is over 1.5 MB, so 100000 bytes further lands inside it.
    const size_t name = bytes.find("docs/noise.bin");
    ASSERT_NE(name, std::string::npos);
    bytes[name + 100000] ^= 0x20;
    testsupport::WriteAll(zipPath, bytes);

    TZipArchiver archiver;
    FailureLog failures;
    // Ignoring the failure lets extraction go on to the other entries, which big.txt checks below.
    failures.action = fxaIgnore;
    failures.Attach(archiver);
    const std::string out = Open(archiver, "secret", "out");
    archiver.ExtractFiles(L"*.*");
    // Exactly one failure, for the altered entry only, with error code 8 and this message.
    EXPECT_EQ(failures.entries, std::vector<std::string>{"docs\\noise.bin|8|Invalid size or check sum of file or "
                                                         "unsupported compression format - Native error: 00008"});
    // The entry that fails authentication leaves no partial file behind.
    EXPECT_FALSE(testsupport::FileExists(out + "\\docs\\noise.bin"));
    EXPECT_EQ(testsupport::ReadAll(out + "\\docs\\big.txt"), source["docs\\big.txt"]);
}

TEST_P(AesArchiver, ZiptoolExtractsWithThePasswordAndRefusesAWrongOne)
{
    const std::string exe = testsupport::BinaryDir() + "\\tools\\ziptool\\ziptool.exe";
    const std::string out = dir / "tool";
    std::string output;
    // Exit code 0 with the right password. The captured output is printed if the check fails.
    EXPECT_EQ(
        testsupport::RunWindows("\"" + exe + "\" extract \"" + zipPath + "\" \"" + out + "\" secret", "", &output), 0)
        << output;
    EXPECT_EQ(ReadTree(out), source);
    output.clear();
    // A wrong password gives exit code 1 and a message naming readme.txt.
    EXPECT_EQ(testsupport::RunWindows("\"" + exe + "\" test \"" + zipPath + "\" nope", "", &output), 1);
    EXPECT_NE(output.find("readme.txt: wrong password"), std::string::npos) << output;
}

// Runs every AesArchiver test for 128, 192 and 256-bit keys.
INSTANTIATE_TEST_SUITE_P(KeyBits, AesArchiver, testing::Values(128, 192, 256));
