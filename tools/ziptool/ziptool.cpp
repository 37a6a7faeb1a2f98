// ziptool: the zip archiver from the command line, for tests and for
// checking it against other tools.
//
//   ziptool list ARCHIVE                      one line per entry
//   ziptool extract ARCHIVE FOLDER [PASSWORD]
//   ziptool test ARCHIVE [PASSWORD]
//   ziptool add ARCHIVE FILE... [--password P] [--aes 128|192|256] [--level N]
//   ziptool delete ARCHIVE NAME...
//
// add stores each file under its plain name (replacing an entry of that
// name), creating the archive when it does not exist; delete removes the
// entries matching each name or mask. Both write the new archive beside the
// old one and put it in its place once whole: the archive stays as it was
// when anything fails, and whenever the run is stopped.
//
// Exit code 0 on success, 1 when an entry failed (each failure is reported
// on standard error and the entry skipped), 2 for usage errors, 3 when the
// archive cannot be opened, 4 when test or extract found no failed entry in
// a damaged archive that was read all the same: one without its end record,
// whose entries were read from their local headers, or one whose end record
// counts fewer entries than its directory holds. list, test and extract say
// so on standard error, and note bytes after the end of the archive (which
// change no exit code). It never shows a dialog: it answers every event of
// the archiver itself.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zip/ZACryptoTransform.h"
#include "zip/ZAHash.h"
#include "zip/ZAUClasses.h"
#include "zip/ZAUSysUtils.h"
#include "zip/ZAsha1.h"
#include "zip/ZAUSystem.h"
#include "zip/ZipArchiver.h"

using namespace zip;

namespace {

void Write(DWORD which, const std::string& text)
{
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void Out(const std::string& text) { Write(STD_OUTPUT_HANDLE, text); }
void Err(const std::string& text) { Write(STD_ERROR_HANDLE, text); }
std::string Utf8(const std::wstring& text) { return WideStringToStringEx(text, CP_UTF8_CODEPAGE); }

// Answers every event so that no default dialog can appear.
struct Answers {
    bool failed = false;
    bool passwordGiven = false;
    TZAAction onFailure = fxaIgnore;

    void Attach(TZipArchiver& archiver)
    {
        archiver.OnProcessFileFailure = [this](TZABaseArchiver*, const std::wstring& name, TZAProcessOperation, int,
                                               int, const std::wstring& message, TZAAction& action) {
            Err(Utf8(name) + ": " + Utf8(message) + "\n");
            failed = true;
            action = onFailure;
        };
        archiver.OnPassword = [this](TZABaseArchiver*, const std::wstring& name, std::string&, bool& skip) {
            Err(Utf8(name) + (passwordGiven ? ": wrong password\n" : ": password required\n"));
            failed = true;
            skip = true;
        };
        archiver.OnConfirmOverwrite = [](TZABaseArchiver*, const std::wstring&, std::wstring&, bool& confirm) {
            confirm = true;
        };
        archiver.OnDiskFull = [](TZABaseArchiver*, int, const std::wstring&, bool& cancel) { cancel = true; };
        // A volume of a set is read from where its name says; no disk is
        // asked for, so a missing volume file cancels.
        auto volume = [](TZABaseArchiver*, std::wstring& name, bool& cancel) { cancel = !WideFileExists(name); };
        auto numberedVolume = [](TZABaseArchiver*, int, std::wstring& name, bool& cancel) {
            cancel = !WideFileExists(name);
        };
        archiver.OnRequestFirstVolume = volume;
        archiver.OnRequestLastVolume = volume;
        archiver.OnRequestMiddleVolume = numberedVolume;
        archiver.OnRequestBlankVolume = [](TZABaseArchiver*, int, std::wstring&, bool& cancel) { cancel = true; };
    }
};

std::string Hex8(uint32_t value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08X", value);
    return buffer;
}

std::string DosTimeText(uint16_t date, uint16_t time)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + (date >> 9), (date >> 5) & 15,
                  date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
    return buffer;
}

int List(TZipArchiver& archiver)
{
    // name, uncompressed size, compressed size, CRC-32, attributes, time
    const TZADirArray& items = archiver.DirManager()->Items();
    for (int i = 0; i < items.Count(); ++i) {
        const TZADirItem& item = *items.ItemPointer(i);
        Out(Utf8(item.Name) + "\t" + std::to_string(item.UncompressedSize()) + "\t" +
            std::to_string(item.CompressedSize()) + "\t" + Hex8(item.CentralDir.Crc32) + "\t" +
            Hex8(item.CentralDir.ExternalAttributes) + "\t" + DosTimeText(item.CentralDir.Date, item.CentralDir.Time) +
            "\n");
    }
    return 0;
}

int Usage()
{
    Err("usage: ziptool list ARCHIVE | extract ARCHIVE FOLDER [PASSWORD] | test ARCHIVE [PASSWORD]\n"
        "       ziptool add ARCHIVE FILE... [--password P] [--aes 128|192|256] [--level N]\n"
        "       ziptool delete ARCHIVE NAME...\n");
    return 2;
}

bool IsEmptyFile(const std::wstring& name)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) &&
           (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && data.nFileSizeLow == 0 && data.nFileSizeHigh == 0;
}

// add and delete: every change is committed at once, or none.
int Update(const std::vector<std::wstring>& args)
{
    const bool add = args[1] == L"add";
    std::vector<std::wstring> names;
    std::string password;
    TZACryptoAlgorithm method = TZACryptoAlgorithm::caPkzipClassic;
    int level = -1;
    for (size_t i = 3; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (add && arg == L"--password" && hasValue) {
            password = WideStringToStringEx(args[++i], 0);
        } else if (add && arg == L"--aes" && hasValue) {
            const std::wstring bits = args[++i];
            if (bits == L"128")
                method = TZACryptoAlgorithm::caAES_128;
            else if (bits == L"192")
                method = TZACryptoAlgorithm::caAES_192;
            else if (bits == L"256")
                method = TZACryptoAlgorithm::caAES_256;
            else
                return Usage();
        } else if (add && arg == L"--level" && hasValue) {
            const std::wstring value = args[++i];
            if (value.size() != 1 || value[0] < L'0' || value[0] > L'9')
                return Usage();
            level = value[0] - L'0';
        } else {
            names.push_back(arg);
        }
    }
    if (names.empty() || (method != TZACryptoAlgorithm::caPkzipClassic && password.empty()))
        return Usage();
    if (!add && !WideFileExists(args[2])) {
        Err(Utf8(args[2]) + ": no such file\n");
        return 3;
    }

    TZipArchiver archiver;
    Answers answers;
    answers.onFailure = fxaAbort;
    answers.Attach(archiver);
    archiver.FileName = WideExpandFileName(args[2]);
    archiver.Options().StorePath = TZAStorePathMode::spNoPath;
    if (!password.empty())
        archiver.SetPassword(password);
    archiver.EncryptionMethod = method;
    if (level >= 0)
        archiver.SetCompressionMode(static_cast<uint8_t>(level));
    try {
        // An empty file (what a first add stopped before its commit leaves)
        // holds nothing to keep: it becomes the new archive.
        if (add && IsEmptyFile(archiver.FileName))
            archiver.OpenArchive(fmUniCreate);
        else
            archiver.OpenArchive();
    } catch (const EZAException& e) {
        Err(e.Message() + "\n");
        return 3;
    }
    try {
        for (const std::wstring& name : names) {
            if (add) {
                archiver.AddFile(WideExpandFileName(name));
            } else if (archiver.DeleteFiles(name) == 0) {
                Err(Utf8(name) + ": no such entry\n");
                answers.failed = true;
            }
        }
        if (answers.failed) {
            archiver.UpdateLevel = 0;  // nothing is committed
            return 1;
        }
        archiver.Commit();
    } catch (const EZAException& e) {
        Err(e.Message() + "\n");
        return 1;
    }
    archiver.CloseArchive();
    return answers.failed ? 1 : 0;
}

int Run(const std::vector<std::wstring>& args)
{
    if (args.size() < 3)
        return Usage();
    const std::wstring& command = args[1];
    if (command == L"add" || command == L"delete")
        return args.size() < 4 ? Usage() : Update(args);
    const bool list = command == L"list", extract = command == L"extract", test = command == L"test";
    if ((list && args.size() != 3) || (extract && (args.size() < 4 || args.size() > 5)) || (test && args.size() > 4) ||
        !(list || extract || test))
        return Usage();

    TZipArchiver archiver;
    Answers answers;
    answers.Attach(archiver);
    archiver.FileName = args[2];
    const size_t passwordIndex = extract ? 4 : 3;
    if (!list && args.size() > passwordIndex) {
        archiver.SetPassword(WideStringToStringEx(args[passwordIndex], 0));
        answers.passwordGiven = true;
    }
    if (!WideFileExists(args[2])) {
        Err(Utf8(args[2]) + ": no such file\n");
        return 3;
    }
    try {
        archiver.OpenArchive(64);  // read-only, never creates
    } catch (const EZAException& e) {
        Err(e.Message() + "\n");
        return 3;
    }
    // An archive cut short (a download or copy that ended early) has no end
    // record; what its local headers hold is read, and whoever reads it is
    // told. Bytes behind the archive (padding to a block size, say) are
    // ignored.
    const TZADirManager& directory = *archiver.DirManager();
    if (directory.Recovered())
        Err(Utf8(args[2]) +
            ": the archive has no end record: its entries were read from their local headers, and entries after "
            "a cut may be missing\n");
    else if (directory.CountDisagrees())
        Err(Utf8(args[2]) +
            ": the end record counts fewer entries than the directory holds: every entry of the directory was read\n");
    if (directory.TrailingBytes() > 0)
        Err(Utf8(args[2]) + ": " + std::to_string(directory.TrailingBytes()) +
            " bytes after the end of the archive ignored\n");
    try {
        if (list)
            return List(archiver);
        if (extract) {
            archiver.BaseDir = args[3];
            archiver.ExtractFiles(L"*.*", zip::ZASearchAllAttributes, L"");
        } else {
            archiver.TestFiles(L"*.*", zip::ZASearchAllAttributes, L"");
        }
    } catch (const EZAException& e) {
        Err(e.Message() + "\n");
        return 1;
    }
    return answers.failed ? 1 : directory.Recovered() || directory.CountDisagrees() ? 4 : 0;
}

}  // namespace

int main()
{
    // The start-up the library runs at load: SHA-1 and the AES transform.
    InitializeZAHash();
    InitializeZAsha1();
    InitializeZACryptoTransform();
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::wstring> args(argv, argv + count);
    ::LocalFree(argv);
    try {
        return Run(args);
    } catch (const std::exception& e) {
        Err(std::string(e.what()) + "\n");
        return 3;
    }
}
