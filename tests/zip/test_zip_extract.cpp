// Opening and extracting archives made by real tools: the launcher's road,
// every maker and layout, passwords, names, damaged and hostile archives.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include "ZipTestSupport.h"
#include "zip/ZAEntryCipher.h"
#include "zip/ZAUClasses.h"
#include "zip/ZAUSysUtils.h"
#include "zip/ZAUtils.h"
#include "zip/ZipArchiver.h"

using namespace zip;
using namespace ziptest;
using testsupport::TempDir;
using testsupport::UnixPathOf;

namespace {

// The launcher's way: no owner, no handler.
void LauncherExtract(const std::string& zipPath, const std::string& target)
{
    auto* archiver = new TZipArchiver(nullptr);
    archiver->FileName = W(zipPath);
    archiver->OpenArchive();
    archiver->BaseDir = W(target);
    archiver->ExtractFiles(L"*.*", 0x28BF, L"");
    archiver->CloseArchive();
    delete archiver;
}

// Extracts everything into target with the launcher's mask and attributes,
// failures logged instead of asked about; answers the failures.
std::vector<std::string> ExtractLogged(const std::string& zipPath, const std::string& target)
{
    FailureLog failures;
    TZipArchiver archiver;
    failures.Attach(archiver);
    archiver.FileName = W(zipPath);
    archiver.OpenArchive();
    archiver.BaseDir = W(target);
    archiver.ExtractFiles(L"*.*", 0x28BF, L"");
    return failures.entries;
}

std::string Repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// The files of craft.py's "extrasizes" and "padded" archives.
const std::vector<std::string> kExtraSizes = {"259", "260", "261", "262", "300"};

Tree ExtraSizeFiles()
{
    Tree files;
    for (const std::string& size : kExtraSizes)
        files["e" + size + ".txt"] = Repeated("extra field of " + size + " bytes ", 40);
    return files;
}

Tree PaddedFiles(bool withB)
{
    Tree files = {{"a.txt", Repeated("alpha ", 300)}, {"c.txt", Repeated("charlie ", 300)}};
    if (withB)
        files["b.txt"] = Repeated("bravo ", 300);
    return files;
}

std::vector<std::string> Joined(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class ZipExtract : public ::testing::Test {
protected:
    void SetUp() override
    {
        src = dir / "src";
        MakeSourceTree(src);
        source = ReadTree(src);
    }
    std::string Out(const std::string& name)
    {
        std::string path = dir / name;
        CreateDirectoryA(path.c_str(), nullptr);
        return path;
    }
    TempDir dir;
    std::string src;
    Tree source;
};

}  // namespace

TEST_F(ZipExtract, LauncherRoadRestoresTreeTimesAndAttributes)
{
    const std::string zipPath = dir / "a.zip";
    Host("/usr/bin/zip", {"-qr", UnixPathOf(zipPath), "."}, src);
    const std::string out = Out("out");
    LauncherExtract(zipPath, out);
    EXPECT_EQ(ReadTree(out), source);
    EXPECT_TRUE(GetFileAttributesA((out + "\\locked.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(WideFileAge(W(out + "\\docs\\big.txt")), WideFileAge(W(src + "\\docs\\big.txt")));
    // A second run overwrites everything, the read-only file included.
    testsupport::WriteAll(out + "\\readme.txt", "changed");
    LauncherExtract(zipPath, out);
    EXPECT_EQ(ReadTree(out), source);
    SetFileAttributesA((out + "\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(ZipExtract, ArchivesOfEveryMakerAndLayout)
{
    struct Case {
        const char* label;
        std::function<std::string()> make;  // answers the archive path
        bool keepsEmptyFolder;
    };
    const std::string stub = dir / "stub.bin";
    testsupport::WriteAll(stub, std::string(70000, 'S'));
    std::vector<Case> cases = {
        {"streamed zip with data descriptors",
         [&] {
             Host("/bin/sh", {"-c", "zip -qr - . > " + UnixPathOf(dir / "s.zip")}, src);
             return dir / "s.zip";
         },
         true},
        {"7-Zip deflate",
         [&] {
             Host("/usr/bin/7z", {"a", "-tzip", "-bd", UnixPathOf(dir / "7.zip"), "."}, src);
             return dir / "7.zip";
         },
         true},
        {"stored entries",
         [&] {
             Host("/usr/bin/zip", {"-qr0", UnixPathOf(dir / "0.zip"), "."}, src);
             return dir / "0.zip";
         },
         true},
        {"bsdtar to a pipe: data descriptors, padded to 10,240-byte blocks",
         [&] {
             Host("/bin/sh", {"-c", "bsdtar --format zip -cf - . | cat > " + UnixPathOf(dir / "bsd.zip")}, src);
             return dir / "bsd.zip";
         },
         true},
        {"self-extractor stub, offsets not adjusted",
         [&] {
             Host("/usr/bin/zip", {"-qr", UnixPathOf(dir / "b.zip"), "."}, src);
             Host("/bin/sh",
                  {"-c",
                   "cat " + UnixPathOf(stub) + " " + UnixPathOf(dir / "b.zip") + " > " + UnixPathOf(dir / "sfx1.exe")},
                  "");
             return dir / "sfx1.exe";
         },
         true},
        {"ZIP64 records behind a stub, offsets not adjusted",
         [&] {
             Host("/usr/bin/zip", {"-qr", "-fz", UnixPathOf(dir / "b64.zip"), "."}, src);
             Host("/bin/sh",
                  {"-c", "cat " + UnixPathOf(stub) + " " + UnixPathOf(dir / "b64.zip") + " > " +
                             UnixPathOf(dir / "sfx64.zip")},
                  "");
             return dir / "sfx64.zip";
         },
         true},
        {"ZIP64 records behind a script stub, offsets adjusted",
         [&] {
             Craft("zip64stub", dir / "app64.pyz", {UnixPathOf(src)});
             return dir / "app64.pyz";
         },
         true},
        {"self-extractor stub, offsets adjusted, comment",
         [&] {
             Host("/bin/sh",
                  {"-c", "cat " + UnixPathOf(stub) + " " + UnixPathOf(dir / "b.zip") + " > " +
                             UnixPathOf(dir / "sfx2.zip") + " && zip -qA " + UnixPathOf(dir / "sfx2.zip") +
                             " && echo 'an archive comment' | zip -qz " + UnixPathOf(dir / "sfx2.zip")},
                  "");
             return dir / "sfx2.zip";
         },
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string zipPath = c.make();
        const std::string out = Out("out" + std::to_string(n++));
        FailureLog failures;
        failures.action = fxaAbort;
        TZipArchiver archiver;
        failures.Attach(archiver);
        archiver.FileName = W(zipPath);
        archiver.OpenArchive();
        archiver.BaseDir = W(out);
        EXPECT_NO_THROW(archiver.ExtractFiles(L"*.*")) << c.label;
        EXPECT_TRUE(failures.entries.empty()) << c.label << ": " << failures.entries.front();
        EXPECT_EQ(ReadTree(out), source) << c.label;
        SetFileAttributesA((out + "\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

TEST_F(ZipExtract, Zip64RecordsAndFields)
{
    const std::string forced = dir / "f64.zip";
    Craft("force64", forced);
    TZipArchiver archiver;
    archiver.FileName = W(forced);
    archiver.OpenArchive();
    // The local headers carry 0xFFFFFFFF sizes and ZIP64 fields; the
    // central directory has the real sizes.
    ASSERT_EQ(archiver.FileCount(), 2);
    const std::string out = Out("f64");
    archiver.BaseDir = W(out);
    archiver.ExtractFiles(L"*.*");
    EXPECT_EQ(testsupport::ReadAll(out + "\\sub\\b.bin").size(), 10240u);

    const std::string many = dir / "many.zip";
    Craft("many", many, {"65536"});
    TZipArchiver big;
    big.FileName = W(many);
    big.OpenArchive();
    EXPECT_TRUE(big.DirManager()->IsZip64());
    ASSERT_EQ(big.FileCount(), 65536);
    EXPECT_NO_THROW(big.TestFiles(L"*.*"));
    EXPECT_EQ(big.ProcessedCount, 65536);
    const std::string out2 = Out("many");
    big.BaseDir = W(out2);
    big.ExtractFiles(L"f6553?.txt");
    EXPECT_EQ(testsupport::ReadAll(out2 + "\\d15\\f65535.txt"), "65535\n");
    EXPECT_EQ(ReadTree(out2).size(), 6u + 6u);  // six files in six folders
}

namespace {

// The classic cipher checks a password by one byte of an entry's 12-byte
// header, so a wrong password passes that check for about one entry in 256 and
// the entry then fails on its data. Answers a wrong password that every
// encrypted entry of the open archive refuses, so the test is deterministic.
std::string PasswordEveryEntryRefuses(TZipArchiver& archiver, const std::string& file)
{
    const std::string data = testsupport::ReadAll(file);
    auto word = [&](size_t at) {
        return static_cast<size_t>(static_cast<uint8_t>(data.at(at)) | static_cast<uint8_t>(data.at(at + 1)) << 8);
    };
    for (int n = 0;; ++n) {
        const std::string candidate = "wrong" + std::to_string(n);
        bool refused = true;
        for (int i = 0; i < archiver.FileCount() && refused; ++i) {
            const auto& cd = archiver.DirManager()->Items().ItemPointer(i)->CentralDir;
            if (!(cd.Flags & 1))
                continue;
            const size_t at = cd.LocalHeaderOffset;
            const size_t header = at + 30 + word(at + 26) + word(at + 28);
            uint8_t bytes[12];
            for (size_t k = 0; k < 12; ++k)
                bytes[k] = static_cast<uint8_t>(data.at(header + k));
            TZAPkzipKeys keys;
            InitKeys(keys, candidate);
            DecryptBuffer(bytes, 12, keys);
            const uint8_t check =
                (cd.Flags & 8) ? static_cast<uint8_t>(cd.Time >> 8) : static_cast<uint8_t>(cd.Crc32 >> 24);
            refused = bytes[11] != check;
        }
        if (refused)
            return candidate;
    }
}

}  // namespace

TEST_F(ZipExtract, ClassicEncryptionWithAndWithoutDescriptor)
{
    const std::string infozip = dir / "p.zip", sevenzip = dir / "p7.zip";
    Host("/usr/bin/zip", {"-qr", "-P", "s3cret", UnixPathOf(infozip), "."}, src);
    Host("/usr/bin/7z", {"a", "-tzip", "-bd", "-ps3cret", "-mem=ZipCrypto", UnixPathOf(sevenzip), "."}, src);
    for (const std::string& zipPath : {infozip, sevenzip}) {
        TZipArchiver archiver;
        archiver.FileName = W(zipPath);
        archiver.OpenArchive();
        const bool descriptor =
            archiver.DirManager()->Items().ItemPointer(archiver.FileCount() - 1)->CentralDir.Flags & 8;
        EXPECT_EQ(descriptor, zipPath == infozip) << zipPath;

        // Wrong password first: the handler supplies the right one.
        archiver.SetPassword(PasswordEveryEntryRefuses(archiver, zipPath));
        int asked = 0;
        archiver.OnPassword = [&](TZABaseArchiver*, const std::wstring&, std::string& pw, bool& skip) {
            ++asked;
            pw = "s3cret";
            skip = false;
        };
        const std::string out = Out(zipPath == infozip ? "pi" : "p7");
        archiver.BaseDir = W(out);
        archiver.ExtractFiles(L"*.*");
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(ReadTree(out), source) << zipPath;
        SetFileAttributesA((out + "\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    // A handler that skips: no file appears, the run succeeds.
    TZipArchiver archiver;
    archiver.FileName = W(infozip);
    archiver.OpenArchive();
    archiver.OnPassword = [](TZABaseArchiver*, const std::wstring&, std::string&, bool& skip) { skip = true; };
    const std::string out = Out("skipped");
    archiver.BaseDir = W(out);
    archiver.ExtractFiles(L"readme.txt");
    EXPECT_FALSE(testsupport::FileExists(out + "\\readme.txt"));
}

TEST_F(ZipExtract, UnicodeNames)
{
    // 7-Zip sets flag bit 11 for UTF-8 names.
    const std::string uni = dir / "uni";
    CreateDirectoryW((W(uni)).c_str(), nullptr);
    CreateDirectoryW((W(uni) + L"\\Zo\x00EB").c_str(), nullptr);
    {
        TUniFileStream f(W(uni) + L"\\Zo\x00EB\\\x0416\x0443\x043A \x263A.txt", fmUniCreate);
        f.WriteBuffer("beetle", 6);
    }
    const std::string seven = dir / "u7.zip";
    Host("/usr/bin/7z", {"a", "-tzip", "-bd", UnixPathOf(seven), "."}, uni);
    TZipArchiver a7;
    a7.FileName = W(seven);
    a7.OpenArchive();
    const std::string out = Out("u7");
    a7.BaseDir = W(out);
    a7.ExtractFiles(L"*.*");
    EXPECT_TRUE(WideFileExists(W(out) + L"\\Zo\x00EB\\\x0416\x0443\x043A \x263A.txt"));

    // Python: bit 11 without a name field, and 0x554E fields.
    const std::string flag = dir / "flag.zip", field = dir / "field.zip";
    Craft("utf8flag", flag);
    Craft("unicodefield", field);
    TZipArchiver af;
    af.FileName = W(flag);
    af.OpenArchive();
    EXPECT_EQ(af.DirManager()->Items().ItemPointer(0)->Name, L"caf\x00E9/\x0416\x0443\x043A.txt");
    EXPECT_EQ(af.DirManager()->Items().ItemPointer(1)->Name, L"plain.txt");
    // Without bit 11 the 8-bit name is in the OEM code page.
    const std::string oem = dir / "oem.zip";
    Craft("oemname", oem);
    TZipArchiver ao;
    ao.FileName = W(oem);
    ao.OpenArchive();
    EXPECT_EQ(ao.DirManager()->Items().ItemPointer(0)->Name, L"caf\x00E9.txt");

    TZipArchiver an;
    an.FileName = W(field);
    an.OpenArchive();
    EXPECT_EQ(an.DirManager()->Items().ItemPointer(0)->Name,
              L"Gr\x00FC\x00DF"
              L"e \x0416.txt");
    EXPECT_EQ(an.DirManager()->Items().ItemPointer(1)->Name, L"plain2.txt");
    const std::string out2 = Out("field");
    an.BaseDir = W(out2);
    an.ExtractFiles(L"*.*");
    EXPECT_TRUE(WideFileExists(W(out2) + L"\\Gr\x00FC\x00DF"
                                         L"e \x0416.txt"));
}

TEST_F(ZipExtract, UnixModeBitsAreNotApplied)
{
    const std::string zipPath = dir / "attrs.zip";
    Craft("attrs", zipPath);
    const std::string out = Out("attrs");
    LauncherExtract(zipPath, out);
    // Only read-only, hidden, system and archive are taken (Wine reports the
    // archive bit on every file).
    const DWORD rhs = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    EXPECT_EQ(GetFileAttributesA((out + "\\ro.txt").c_str()) & ~DWORD(FILE_ATTRIBUTE_ARCHIVE),
              DWORD(FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesA((out + "\\unix.txt").c_str()) & rhs, 0u);
    EXPECT_TRUE(GetFileAttributesA((out + "\\hidden.txt").c_str()) & FILE_ATTRIBUTE_HIDDEN);
    SetFileAttributesA((out + "\\ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(ZipExtract, NamesOutsideTheBaseFolderAreRefused)
{
    const std::vector<std::string> names = {"../evil1.txt",      "..\\evil2.txt",
                                            "/evil3.txt",        "C:/evil4.txt",
                                            "a/../../evil5.txt", "\\\\srv\\share\\evil6.txt",
                                            "ok/.. /evil7.txt",  "dev/CON",
                                            "dev/nul.txt",       "com1"};
    const std::string zipPath = dir / "names.zip";
    Craft("names", zipPath, names);
    const std::string out = Out("jail\\inner");
    CreateDirectoryA(out.c_str(), nullptr);
    const std::vector<std::string> failures = ExtractLogged(zipPath, out);
    ASSERT_EQ(failures.size(), names.size());
    EXPECT_EQ(failures[0], "..\\evil1.txt|23|Cannot create file \"..\\evil1.txt\" - Native error: 00023");
    EXPECT_EQ(ReadTree(dir / "jail"), (Tree{{"inner", "<dir>"}, {"inner\\good.txt", "good"}}));
    EXPECT_FALSE(testsupport::FileExists("C:\\evil4.txt"));

    // A handler's explicit rename may still place a file where it says.
    TZipArchiver renaming;
    renaming.FileName = W(zipPath);
    renaming.OpenArchive();
    const std::string elsewhere = Out("elsewhere");
    renaming.OnExtractFile = [&](TZABaseArchiver*, std::wstring& name, uint32_t&, const std::string&) {
        if (name == L"..\\evil1.txt")
            name = W(elsewhere) + L"\\renamed.txt";
    };
    renaming.ExtractFiles(L"../evil1.txt");
    EXPECT_EQ(testsupport::ReadAll(elsewhere + "\\renamed.txt"), "payload of ../evil1.txt");
}

TEST_F(ZipExtract, FailedItemsAbortRaisesSkipGoesOn)
{
    const std::string zipPath = dir / "crc.zip";
    Craft("flipcrc", zipPath);
    const char* crcMessage =
        "Invalid size or check sum of file or unsupported compression format - Native error: 00008";

    // Skip: the bad file is deleted, the others are written, no exception.
    {
        const std::string out = Out("skip");
        EXPECT_EQ(ExtractLogged(zipPath, out), std::vector<std::string>{std::string("bad.txt|8|") + crcMessage});
        EXPECT_EQ(ReadTree(out), (Tree{{"ok.txt", "fine data"}, {"last.txt", "last"}}));
    }
    // Abort: ExtractFiles raises the item's exception; nothing after it.
    {
        const std::string out = Out("abort");
        FailureLog failures;
        failures.action = fxaAbort;
        TZipArchiver archiver;
        failures.Attach(archiver);
        archiver.FileName = W(zipPath);
        archiver.OpenArchive();
        archiver.BaseDir = W(out);
        EXPECT_EQ(Message([&] { archiver.ExtractFiles(L"*.*"); }), crcMessage);
        EXPECT_EQ(ReadTree(out), (Tree{{"ok.txt", "fine data"}}));
    }
    // ExtractCorruptedFiles keeps the data and raises nothing.
    {
        const std::string out = Out("keep");
        TZipArchiver archiver;
        archiver.ExtractCorruptedFiles = true;
        archiver.FileName = W(zipPath);
        archiver.OpenArchive();
        archiver.BaseDir = W(out);
        archiver.ExtractFiles(L"bad.txt");
        EXPECT_EQ(testsupport::ReadAll(out + "\\bad.txt"), std::string(5000, 'x'));
    }
    // Testing reports the same failure.
    TZipArchiver tester;
    FailureLog failures;
    failures.action = fxaAbort;
    failures.Attach(tester);
    tester.FileName = W(zipPath);
    tester.OpenArchive();
    EXPECT_EQ(Message([&] { tester.TestFiles(); }), crcMessage);
}

TEST_F(ZipExtract, UnsupportedMethods)
{
    const std::string d64 = dir / "d64.zip", aes = dir / "aes.zip";
    Host("/usr/bin/7z", {"a", "-tzip", "-bd", "-mm=Deflate64", UnixPathOf(d64), "docs/big.txt"}, src);
    Craft("aes", aes);
    struct Case {
        std::string path;
        const char* failure;
    };
    std::vector<Case> cases = {
        {d64, "docs\\big.txt|55|Deflate64 compression method is not supported - Native error: 00055"},
    };
    // Without an AES transform in the build an AES entry fails, never silently.
    if (AESCipherFactory() == nullptr)
        cases.push_back(
            {aes,
             "secret.txt|8|Invalid size or check sum of file or unsupported compression format - Native error: 00008"});
    for (const Case& c : cases) {
        FailureLog failures;
        TZipArchiver archiver;
        archiver.ExtractCorruptedFiles = true;  // unsupported is never "corrupted but kept"
        archiver.OnPassword = [](TZABaseArchiver*, const std::wstring&, std::string&, bool& skip) { skip = true; };
        failures.Attach(archiver);
        archiver.FileName = W(c.path);
        archiver.OpenArchive();
        const std::string out = Out("m" + std::to_string(c.path.size()));
        archiver.BaseDir = W(out);
        archiver.ExtractFiles(L"*.*");
        EXPECT_EQ(failures.entries, std::vector<std::string>{c.failure});
        for (const auto& [name, bytes] : ReadTree(out))
            EXPECT_EQ(bytes, "<dir>") << name;
    }
}

TEST_F(ZipExtract, DamagedAndHostileArchives)
{
    const char* const damaged = "Archive is damaged. Open failed - Native error: 00057";
    struct Case {
        std::vector<std::string> craft;  // kind and arguments
        const char* openMessage;         // "" when it opens
        std::vector<std::string> names;
        bool recovered = false;  // read from the local headers
        const char* comment = "";
    } cases[] = {
        {{"count"}, damaged, {}},
        {{"centralsig"}, damaged, {}},
        {{"badlocator"}, "Cannot find Zip64 directory end record - Native error: 00040", {}},
        {{"extralen"}, "", {"a.txt"}},
        {{"truncated"}, "", {"a.txt", "b/c.txt"}, true},
        // Bytes after the end record do not hide the directory.
        {{"trailing"}, "", {"a.txt", "b/c.txt"}},
        // The outer directory is gone: the archive stored last is what is
        // left whole, as other readers find it too.
        {{"nested"}, "", {"inner1.txt", "inner2.txt"}},
        // The directory is whole: the comment is cut to the file.
        {{"cutcomment"}, "", {"a.txt", "empty.txt", "d/", "d/f.txt"}, false, "an archive comment,"},
        // Entries sharing bytes (a zip bomb's pattern): two directory entries
        // on one local record, data running over the next local header.
        {{"overlap", "shared"}, damaged, {}},
        {{"overlap", "overrun", "1"}, damaged, {}},
        {{"overlap", "overrun", "40"}, damaged, {}},
    };
    // The sum of the compressed sizes must fit in the file unless damaged
    // archives are to be recovered.
    const std::string huge = dir / "huge.zip";
    Craft("hugesize", huge);
    TZipArchiver strict;
    strict.RecoverDamaged = false;
    strict.FileName = W(huge);
    EXPECT_EQ(Message([&] { strict.OpenArchive(); }), damaged);
    TZipArchiver lenient;
    lenient.FileName = W(huge);
    EXPECT_EQ(Message([&] { lenient.OpenArchive(); }), "no exception");
    const std::string hugeOut = Out("huge");
    lenient.BaseDir = W(hugeOut);
    lenient.ExtractFiles(L"a.txt");  // the first entry is intact
    EXPECT_EQ(testsupport::ReadAll(hugeOut + "\\a.txt"), std::string(100, 'a'));

    int n = 0;
    for (const Case& c : cases) {
        const std::string label = c.craft[0] + (c.craft.size() > 1 ? " " + c.craft[1] : "");
        const std::string zipPath = dir / ("damaged" + std::to_string(n++) + ".zip");
        Craft(c.craft[0], zipPath, std::vector<std::string>(c.craft.begin() + 1, c.craft.end()));
        TZipArchiver archiver;
        archiver.FileName = W(zipPath);
        const std::string message = Message([&] { archiver.OpenArchive(); });
        if (*c.openMessage) {
            EXPECT_EQ(message, c.openMessage) << label;
            EXPECT_FALSE(archiver.Active());
            continue;
        }
        ASSERT_EQ(message, "no exception") << label;
        std::vector<std::string> names;
        for (int i = 0; i < archiver.FileCount(); ++i)
            names.push_back(WideStringToStringEx(archiver.DirManager()->Items().ItemPointer(i)->Name, 0));
        EXPECT_EQ(names, c.names) << label;
        EXPECT_EQ(archiver.DirManager()->Recovered(), c.recovered) << label;
        EXPECT_EQ(archiver.DirManager()->Comment(), c.comment) << label;
        EXPECT_NO_THROW(archiver.TestFiles()) << label;
    }
}

TEST_F(ZipExtract, EntryCountShortOfTheDirectory)
{
    // The directory's records count; recovery reads them all, without it
    // the archive is damaged.
    Tree all;
    for (int i = 0; i < 6; ++i)
        all["f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
    for (const char* count : {"0", "1"}) {
        SCOPED_TRACE(count);
        const std::string zipPath = dir / ("few" + std::string(count) + ".zip");
        Craft("fewcount", zipPath, {count});
        TZipArchiver strict;
        strict.RecoverDamaged = false;
        strict.FileName = W(zipPath);
        EXPECT_EQ(Message([&] { strict.OpenArchive(); }), "Archive is damaged. Open failed - Native error: 00057");
        const std::string out = Out("few" + std::string(count));
        EXPECT_EQ(ExtractLogged(zipPath, out), std::vector<std::string>{});
        EXPECT_EQ(ReadTree(out), all);
    }
}

TEST_F(ZipExtract, RecoveryKeepsEmptyFiles)
{
    // A directory cut short sends the archive through recovery from its
    // local headers.
    for (const char* damage : {"cutdir"}) {
        SCOPED_TRACE(damage);
        const std::string zipPath = dir / (std::string(damage) + ".zip");
        Craft("recover", zipPath, {damage});
        const std::string out = Out(std::string("r-") + damage);
        EXPECT_EQ(ExtractLogged(zipPath, out), std::vector<std::string>{});
        EXPECT_EQ(ReadTree(out), (Tree{{"empty.txt", ""}, {"d", "<dir>"}, {"d\\f.txt", "in d"}, {"d\\empty.dat", ""}}));
    }
}

TEST_F(ZipExtract, BytesAfterTheEndRecordLeaveTheDirectoryInUse)
{
    // Padding after the end record (bsdtar pads what it writes to a pipe to
    // blocks of 10,240 bytes): the directory is read, so an entry whose local
    // header is damaged fails by its name instead of vanishing, and local
    // extra fields of any size are read.
    struct Case {
        std::vector<std::string> craft;
        Tree tree;
        std::vector<std::string> failures;
        int64_t trailing;
    };
    const Case cases[] = {
        {{"padded", "1", "1024"},
         PaddedFiles(false),
         {"b.txt|8|Invalid size or check sum of file or unsupported compression format - Native error: 00008"},
         1024},
        {Joined({"extrasizes", "padded"}, kExtraSizes), ExtraSizeFiles(), {}, 10240},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.craft[0]);
        const std::string zipPath = dir / ("padded" + std::to_string(n) + ".zip");
        CraftFrom(c.craft, zipPath);
        const std::string out = Out("padded" + std::to_string(n++));
        FailureLog failures;
        TZipArchiver archiver;
        failures.Attach(archiver);
        archiver.FileName = W(zipPath);
        archiver.OpenArchive(64);
        EXPECT_FALSE(archiver.DirManager()->Recovered());
        EXPECT_EQ(archiver.DirManager()->TrailingBytes(), c.trailing);
        archiver.BaseDir = W(out);
        archiver.ExtractFiles(L"*.*");
        EXPECT_EQ(failures.entries, c.failures);
        EXPECT_EQ(ReadTree(out), c.tree);
        failures.entries.clear();
        archiver.TestFiles();
        EXPECT_EQ(failures.entries, c.failures);
    }
}

TEST_F(ZipExtract, RecoveryReadsEveryEntryOrNone)
{
    // Without a directory, every local header is read, whatever the size of
    // its extra field; an entry that cannot be read (its signature damaged,
    // the file ending inside its header) fails the archive instead of being
    // left out. Bytes in front of the first entry are a stub, unless they
    // are the first entry itself.
    const char* const damaged = "Archive is damaged. Open failed - Native error: 00057";
    struct Case {
        std::vector<std::string> craft;
        const char* openMessage;  // "" when it opens
        Tree tree;
    };
    const Case cases[] = {
        {Joined({"extrasizes", "nodirectory"}, kExtraSizes), "", ExtraSizeFiles()},
        {{"padded", "-1", "0", "cutdir", "stub"}, "", PaddedFiles(true)},
        {{"padded", "0", "0", "cutdir"}, damaged, {}},
        {{"padded", "1", "0", "cutdir"}, damaged, {}},
        {{"padded", "2", "0", "cutdir"}, damaged, {}},
        {{"padded", "1", "0", "cutdir", "stub"}, damaged, {}},
        {{"cutheader"}, damaged, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(CraftLabel(c.craft));
        const std::string name = "recover" + std::to_string(n++);
        const std::string zipPath = dir / (name + ".zip");
        CraftFrom(c.craft, zipPath);
        TZipArchiver archiver;
        archiver.FileName = W(zipPath);
        EXPECT_EQ(Message([&] { archiver.OpenArchive(64); }), *c.openMessage ? c.openMessage : "no exception");
        if (!archiver.Active())
            continue;
        EXPECT_TRUE(archiver.DirManager()->Recovered());
        const std::string out = Out(name);
        FailureLog failures;
        failures.Attach(archiver);
        archiver.BaseDir = W(out);
        archiver.ExtractFiles(L"*.*");
        EXPECT_EQ(failures.entries, std::vector<std::string>{});
        EXPECT_EQ(ReadTree(out), c.tree);
    }
}

TEST_F(ZipExtract, StreamedEntryWithItsDescriptorCut)
{
    // The archive ends inside the data descriptor of its last streamed
    // entry, so it is read through recovery. Deflate data shows where it
    // ends: with the CRC-32 left behind it, the entry's sizes and CRC-32 come
    // from its data; without, or for stored data, the entry fails.
    std::string whole, cut;
    for (int i = 0; i < 500; ++i)
        whole += "whole ";
    for (int i = 0; i < 700; ++i)
        cut += "cut data ";
    const std::string failed =
        "cut.txt|8|Invalid size or check sum of file or unsupported compression format - Native error: 00008";
    struct Case {
        const char* method;
        const char* kept;  // bytes of the descriptor left
        bool extracts;
    } cases[] = {
        {"deflated", "0", false},  // nothing to check the data against
        {"deflated", "6", false},  // half the CRC-32
        {"deflated", "8", true},   // signature and CRC-32
        {"deflated", "12", true},  // and the compressed size
        {"stored", "12", false},   // stored data does not show its end
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.method) + " " + c.kept;
        SCOPED_TRACE(label);
        const std::string zipPath = dir / ("cut-" + std::string(c.method) + c.kept + ".zip");
        Craft("cutdescriptor", zipPath, {c.method, c.kept});
        const std::string out = Out("cut-" + std::string(c.method) + c.kept);
        Tree expected = {{"whole.txt", whole}};
        if (c.extracts)
            expected["cut.txt"] = cut;
        EXPECT_EQ(ExtractLogged(zipPath, out), c.extracts ? std::vector<std::string>{} : std::vector{failed});
        EXPECT_EQ(ReadTree(out), expected);
    }
}

TEST_F(ZipExtract, FolderEntriesOfOtherMakers)
{
    // Backslash folders; entries holding data under the folder attribute are
    // files, also when a stub in front shifts their offsets; an empty entry
    // under it is a folder, with or without a trailing separator.
    std::string data;
    for (int i = 0; i < 20; ++i)
        data += "data under the folder bit ";
    const Tree expected = {{"d", "<dir>"},
                           {"d\\e", "<dir>"},
                           {"d\\e\\f.txt", "in e"},
                           {"data.bin", data},
                           {"stored.bin", "stored under the folder bit"},
                           {"bare", "<dir>"}};
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"stub"}}) {
        SCOPED_TRACE(args.size());
        const std::string zipPath = dir / ("folders" + std::to_string(args.size()) + ".zip");
        Craft("folders", zipPath, args);
        const std::string out = Out("folders" + std::to_string(args.size()));
        EXPECT_EQ(ExtractLogged(zipPath, out), std::vector<std::string>{});
        EXPECT_EQ(ReadTree(out), expected);
    }
}

TEST_F(ZipExtract, OpeningErrorsAndNewArchives)
{
    const std::string text = dir / "not.zip";
    testsupport::WriteAll(text, "just some text, no zip records at all\n");
    const std::string empty = dir / "empty.zip";
    testsupport::WriteAll(empty, "");
    const std::string missing = dir / "missing.zip";
    struct Case {
        std::function<void(TZipArchiver&)> act;
        std::string message;
    } cases[] = {
        {[&](TZipArchiver& a) {
             a.FileName = W(text);
             a.OpenArchive();
         },
         "Archive is damaged. Open failed - Native error: 00048"},
        {[&](TZipArchiver& a) {
             a.FileName = W(empty);
             a.OpenArchive();
         },
         "Archive is damaged. Open failed - Native error: 00048"},
        {[&](TZipArchiver& a) {
             a.FileName = W(text);
             a.RecoverDamaged = false;
             a.OpenArchive();
         },
         "Archive is damaged. Open failed - Native error: 00048"},
        {[&](TZipArchiver& a) {
             a.FileName = W(dir.Path() + "\\");
             a.OpenArchive();
         },
         "File name is blank. Specify appropriate file name - Native error: 00009"},
        {[&](TZipArchiver& a) {
             a.FileName = W(missing);
             a.OpenArchive(64);
         },
         "File \"" + missing + "\" not found - Native error: 00012"},
        {[&](TZipArchiver& a) { a.ExtractFiles(L"*.*"); }, "Archive is not open - Native error: 00013"},
        {[&](TZipArchiver& a) { a.SetCompressionMode(10); },
         "Invalid compression mode. Mode must be in [0-9] range - Native error: 00005"},
    };
    for (const Case& c : cases) {
        TZipArchiver archiver;
        EXPECT_EQ(Message([&] { c.act(archiver); }), c.message);
    }
    // Opening a missing file creates a new archive; closing leaves 22 bytes.
    {
        TZipArchiver archiver;
        archiver.FileName = W(missing);
        archiver.OpenArchive();
        EXPECT_TRUE(archiver.Active());
        EXPECT_EQ(archiver.FileCount(), 0);
    }
    EXPECT_EQ(testsupport::ReadAll(missing), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    TZipArchiver reopened;
    reopened.FileName = W(missing);
    EXPECT_NO_THROW(reopened.OpenArchive());
    EXPECT_EQ(reopened.FileCount(), 0);
}

TEST_F(ZipExtract, MasksOverwriteModesAndEvents)
{
    const std::string zipPath = dir / "m.zip";
    Host("/usr/bin/zip", {"-qr", UnixPathOf(zipPath), "."}, src);
    TZipArchiver archiver;
    archiver.FileName = W(zipPath);
    archiver.OpenArchive();

    struct Case {
        const wchar_t* mask;
        const wchar_t* exclusion;
        std::vector<std::wstring> found;
    } cases[] = {
        {L"*.", L"", {L"empty", L"NOEXT", L"docs", L"deep"}},  // folders have no extension either
        {L"*.txt", L"docs/*", {L"readme.txt", L"locked.txt"}},
        {L"docs\\*.bin", L"", {L"noise.bin"}},
        {L"BIG.TXT", L"", {L"big.txt"}},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> found;
        TZAArchiveItem record;
        for (bool ok = archiver.FindFirst(c.mask, record, c.exclusion); ok; ok = archiver.FindNext(record))
            found.push_back(record.FileName);
        std::sort(found.begin(), found.end());
        std::vector<std::wstring> expected = c.found;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << c.mask;
    }
    TZAArchiveItem record;
    ASSERT_TRUE(archiver.FindFirst(L"big.txt", record));
    EXPECT_EQ(record.StoredPath, L"docs\\");
    EXPECT_EQ(record.UncompressedSize, static_cast<int64_t>(source["docs\\big.txt"].size()));
    EXPECT_GT(record.CompressionRate, 50.0);

    const std::string out = Out("modes");
    archiver.BaseDir = W(out);
    testsupport::WriteAll(out + "\\readme.txt", "mine");
    archiver.Options().OverwriteMode = TZAOverwriteMode::omNever;
    archiver.ExtractFiles(L"readme.txt");
    EXPECT_EQ(testsupport::ReadAll(out + "\\readme.txt"), "mine");
    // The file on disk (written now) is newer than the entry (2021).
    archiver.Options().OverwriteMode = TZAOverwriteMode::omIfNewer;
    archiver.ExtractFiles(L"readme.txt");
    EXPECT_EQ(testsupport::ReadAll(out + "\\readme.txt"), "mine");
    archiver.Options().OverwriteMode = TZAOverwriteMode::omIfOlder;
    archiver.ExtractFiles(L"readme.txt");
    EXPECT_EQ(testsupport::ReadAll(out + "\\readme.txt"), source["readme.txt"]);
    testsupport::WriteAll(out + "\\readme.txt", "mine");

    std::vector<std::string> events;
    archiver.Options().OverwriteMode = TZAOverwriteMode::omPrompt;
    archiver.OnConfirmOverwrite = [&](TZABaseArchiver*, const std::wstring& src, std::wstring& dst, bool& ok) {
        events.push_back("overwrite " + WideStringToStringEx(src, 0));
        ok = true;
        (void)dst;
    };
    archiver.OnOverallProgress = [&](TZABaseArchiver*, double p, TZAProcessOperation, TZAProgressPhase ph, bool&) {
        if (ph != ppProcess)
            events.push_back("overall " + std::to_string(ph) + " " + std::to_string(static_cast<int>(p)));
    };
    archiver.OnFileProgress = [&](TZABaseArchiver*, const std::wstring& n, double, TZAProcessOperation,
                                  TZAProgressPhase ph, bool&) {
        if (ph != ppProcess)
            events.push_back("file " + std::to_string(ph) + " " + WideStringToStringEx(n, 0));
    };
    archiver.ExtractFiles(L"readme.txt");
    EXPECT_EQ(events, (std::vector<std::string>{"overall 0 0", "file 0 readme.txt", "overwrite readme.txt",
                                                "file 2 readme.txt", "overall 2 100"}));
    EXPECT_EQ(testsupport::ReadAll(out + "\\readme.txt"), source["readme.txt"]);

    // Cancelling from a progress event stops the run; the partial file goes.
    archiver.OnFileProgress = [&](TZABaseArchiver*, const std::wstring&, double, TZAProcessOperation,
                                  TZAProgressPhase ph, bool& cancel) { cancel = ph == ppProcess; };
    archiver.ExtractFiles(L"noise.bin");
    EXPECT_TRUE(archiver.Cancel);
    EXPECT_FALSE(testsupport::FileExists(out + "\\docs\\deep\\noise.bin"));
}

TEST_F(ZipExtract, ANameTwiceInAFolderOfTheRun)
{
    // The second entry of a name meets the file the first one wrote, in a
    // folder this run made: the overwrite rules apply as to any file there.
    const std::string zipPath = dir / "twice.zip";
    Craft("twice", zipPath);
    struct Case {
        TZAOverwriteMode mode;
        const char* kept;
    } cases[] = {{TZAOverwriteMode::omAlways, "second"}, {TZAOverwriteMode::omNever, "first"}};
    for (const Case& c : cases) {
        TZipArchiver archiver;
        archiver.FileName = W(zipPath);
        archiver.OpenArchive();
        archiver.Options().OverwriteMode = c.mode;
        const std::string out = Out(std::string("twice-") + c.kept);
        archiver.BaseDir = W(out);
        archiver.ExtractFiles(L"*.*");
        EXPECT_EQ(ReadTree(out), (Tree{{"d", "<dir>"}, {"d\\same.txt", c.kept}}));
    }
}

TEST_F(ZipExtract, AlternativeSignatureSet)
{
    auto AlphaText = [] {
        std::string text;
        for (int i = 0; i < 50; ++i)
            text += "alpha";
        return text;
    };
    const std::string zipPath = dir / "alt.zip";
    Craft("altsig", zipPath);
    TZipArchiver standard;  // seeks the standard signatures only
    standard.FileName = W(zipPath);
    EXPECT_EQ(Message([&] { standard.OpenArchive(); }), "Archive is damaged. Open failed - Native error: 00048");

    TZABaseArchiver alternative;  // the alternative set first, then the standard one
    alternative.FileName = W(zipPath);
    alternative.OpenArchive();
    EXPECT_EQ(alternative.DirManager()->EndRecord().Signature, 0x06054141u);
    const std::string out = Out("alt");
    alternative.BaseDir = W(out);
    alternative.ExtractFiles(L"*.*");
    EXPECT_EQ(ReadTree(out), (Tree{{"a.txt", AlphaText()}, {"b", "<dir>"}, {"b\\c.txt", "charlie"}}));
}

namespace {

// A stream that takes at most `room` bytes per write until it is widened.
class TightStream : public rtl::TMemoryStream {
public:
    int32_t Write(const void* buffer, int32_t count) override
    {
        if (count > room)
            count = room;
        return rtl::TMemoryStream::Write(buffer, count);
    }
    int32_t room = 10;
};

}  // namespace

TEST_F(ZipExtract, ShortWritesRetryOrFail)
{
    const std::string zipPath = dir / "w.zip";
    Host("/usr/bin/zip", {"-q", UnixPathOf(zipPath), "readme.txt"}, src);
    TZipArchiver archiver;
    archiver.FileName = W(zipPath);
    archiver.OpenArchive();

    // Without a handler a short write cancels: the entry fails, it is not done.
    TightStream tight;
    EXPECT_EQ(Message([&] { archiver.DecodeItem(0, tight); }), "Write to stream error - Native error: 00046");

    // A handler that makes room lets the write repeat from where it was.
    int calls = 0;
    TightStream retried;
    archiver.OnDiskFull = [&](TZABaseArchiver*, int volume, const std::wstring&, bool& cancel) {
        EXPECT_EQ(volume, 0);  // the dispatcher passes volume -1 plus one
        ++calls;
        retried.room = 1 << 20;
        cancel = false;
    };
    archiver.DecodeItem(0, retried);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(std::string(retried.Data().begin(), retried.Data().end()), source["readme.txt"]);
}

TEST_F(ZipExtract, InMemoryArchivesAndProperties)
{
    const std::string zipPath = dir / "m.zip";
    Host("/usr/bin/zip", {"-qr", UnixPathOf(zipPath), "docs"}, src);
    TZipArchiver archiver;
    EXPECT_EQ(archiver.CurrentVersion(), L" 5.01");
    EXPECT_EQ(archiver.CompressionMode(), 1);
    archiver.SetInMemory(true);
    archiver.FileName = W(zipPath);
    EXPECT_EQ(Message([&] { archiver.OpenArchive(64); }),
              "In-memory archive can be created only - Native error: 00028");
    archiver.OpenArchive();  // loads the file into memory
    EXPECT_EQ(archiver.FileCount(), 4);
    const std::string out = Out("mem");
    archiver.BaseDir = W(out);
    archiver.ExtractFiles(L"*.txt");
    EXPECT_EQ(testsupport::ReadAll(out + "\\docs\\big.txt"), source["docs\\big.txt"]);
    try {
        archiver.SetSpanningMode(TZASpanningMode::smSplitting);
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "Cannot set spanning mode on open archive");
    }
}

TEST_F(ZipExtract, MutatedArchivesFailCleanly)
{
    // Every single-byte change and every truncation of a small archive
    // either opens and tests or raises EZAException; nothing else escapes.
    const std::string zipPath = dir / "small.zip";
    Host("/bin/sh",
         {"-c", "zip -q " + UnixPathOf(zipPath) + " readme.txt NOEXT && zip -q0 " + UnixPathOf(zipPath) +
                    " empty.dat locked.txt"},
         src);
    const std::string original = testsupport::ReadAll(zipPath);
    const std::string mutated = dir / "mutated.zip";
    int opened = 0, refused = 0;
    auto attempt = [&](const std::string& bytes) {
        testsupport::WriteAll(mutated, bytes);
        TZipArchiver archiver;
        archiver.OnProcessFileFailure = [](TZABaseArchiver*, const std::wstring&, TZAProcessOperation, int, int,
                                           const std::wstring&, TZAAction& action) { action = fxaIgnore; };
        archiver.OnPassword = [](TZABaseArchiver*, const std::wstring&, std::string&, bool& skip) { skip = true; };
        // A changed volume number makes the archive look like a set whose
        // other disks are asked for: none is inserted.
        archiver.OnRequestFirstVolume = [](TZABaseArchiver*, std::wstring&, bool& cancel) { cancel = true; };
        archiver.OnRequestLastVolume = [](TZABaseArchiver*, std::wstring&, bool& cancel) { cancel = true; };
        archiver.OnRequestMiddleVolume = [](TZABaseArchiver*, int, std::wstring&, bool& cancel) { cancel = true; };
        archiver.FileName = W(mutated);
        try {
            archiver.OpenArchive(64);
            archiver.TestFiles();
            ++opened;
        } catch (const EZAException&) {
            ++refused;
        }
    };
    for (size_t pos = 0; pos < original.size(); ++pos) {
        for (unsigned char value : {0x00, 0xFF, 0x7F}) {
            std::string bytes = original;
            if (static_cast<unsigned char>(bytes[pos]) == value)
                continue;
            bytes[pos] = static_cast<char>(value);
            ASSERT_NO_FATAL_FAILURE(attempt(bytes)) << pos;
        }
    }
    for (size_t length = 0; length < original.size(); length += 7)
        attempt(original.substr(0, length));
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}
