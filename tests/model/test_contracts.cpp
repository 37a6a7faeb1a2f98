// Contracts: texts kept word for word (misspellings included), ini keys and
// their order, native error numbers, failure codes, notification levels and
// the log layout. Callers, stored files and hosts rely on each of them; a
// change here is a change of the library's outward behaviour, never a tidy-up.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Model_Files/uclArchiveInstall.h"
#include "Model_Files/uclUpdate.h"
#include "common/TestSupport.h"
#include "framework/uzrLogFileComponent.h"
#include "rtl/Handles.h"
#include "rtl/SysUtils.h"
#include "webtransfer/WebTransfer.h"
#include "zip/ZAConst.h"

using namespace testsupport;

namespace {

// Joins the notifications into one newline-separated string, so a whole sequence compares against
// a single expected text.
class RecordingOwner : public TzrConfigurationOwner {
public:
    void Notify(const std::string& msg, int level) override { lines += std::to_string(level) + " " + msg + "\n"; }
    std::string GetProtocol() const override { return "http"; }
    std::string lines;
};

// Dates of the log in the locale's default form become "<date>".
std::string WithoutDates(const std::string& text)
{
    // Matches the month/day/year h:mm:ss AM|PM form that the log writes, so the layout compares
    // without depending on the clock of the run.
    static const std::regex date(R"(\d{1,2}/\d{1,2}/\d{4} \d{1,2}:\d\d:\d\d (AM|PM))");
    return std::regex_replace(text, date, "<date>");
}

std::string ArchiverMessage(int native, const std::vector<zip::ZAFormatArg>& args = {})
{
    // Builds the archiver exception from its native number and format arguments, and returns only
    // its message, which ends with the native number in five digits (00037 for zeArchiveIsOpen).
    return zip::EZAException(native, args).Message();
}

std::string SavedConfiguration()
{
    TempDir dir;
    RecordingOwner owner;
    TzrConfiguration config(&owner);
    config.ApplicationInstallationZipFileName = "App1.zip";
    config.MajorVersion = "3";
    config.MinorVersion = "2";
    config.BuildNo = "150";
    config.ExeNameWithExtension = "SampleApp.exe";
    config.InstallFolder = "apps\\ver3";
    config.UpdateMandatory = false;
    config.ConfirmBeforeUpdate = true;
    // The result of SaveToIni is not checked here; a failed save shows up only as file text that
    // differs from the expected text. The section is written as "APP1", exactly as passed.
    config.SaveToIni(dir / "Settings.ini", "APP1");
    return ReadAll(dir / "Settings.ini");
}

std::string MissingSectionNotices()
{
    TempDir dir;
    // The file exists but holds only [Other], so the load reaches the missing-section notice
    // rather than the missing-file one.
    WriteAll(dir / "App1.cnf", "[Other]\r\nMajorVersion=3\r\n");
    RecordingOwner owner;
    TzrConfiguration config(&owner);
    config.LoadFromIni(dir / "App1.cnf", "Configuration");
    return owner.lines;
}

std::string LogFailure(const std::function<void(TzrLogFile&)>& action)
{
    TzrLogFile log;
    // With exceptions suppressed, a failing log call reports through OnLogFileFailed instead of
    // throwing. The handler keeps the code and the message, and an empty result means nothing was
    // reported.
    log.SetSuppressExceptions(true);
    std::string failure;
    log.OnLogFileFailed = [&](TzrLogFile*, EzrLogFileExceptionClass, int code, const std::string& message) {
        failure = std::to_string(code) + " " + message;
    };
    action(log);
    return failure;
}

std::string LogFileText()
{
    TempDir dir;
    std::string text;
    {
        TzrLogFile log;
        log.SetFileDirectory(dir.Path());
        log.SetFileName("Contract");
        log.SetHeader1("Header one");
        log.Initialize(false);
        // Together these calls cover every line kind in the layout: a tab-separated entry with
        // date, type, category and text; an empty category shown as two adjacent tabs; a free line
        // led by one space; and an isolator made of one space and 55 dashes.
        log.WriteEntry("", letError, "Error", "Unable to connect to the server.");
        log.WriteEntry("", letInformation, "", "Connecting to Server.");
        log.WriteLine("free line");
        log.WriteIsolator();
        log.CloseFile();
    }
    return WithoutDates(ReadAll(dir / "Contract.log"));
}

std::string IdenticalFilesError()
{
    TempDir dir;
    WriteAll(dir / "same.bin", "x");
    webtransfer::TWebTransfer transfer;
    transfer.ShowDialog = false;
    webtransfer::TWebTransferItem* item = transfer.Items().Add();
    item->Protocol = webtransfer::TWebTransferProtocol::wpFile;
    // Asking the file protocol to copy a file into its own folder triggers the identical-files
    // error.
    item->URL = dir / "same.bin";
    item->TargetDir = dir.Path();
    std::string error;
    transfer.OnErrorInfo = [&](webtransfer::TWebTransfer*, int code, const std::string& text) {
        // The text is cut at the temporary folder's path, so the compared part does not depend on
        // where that folder lies.
        error = std::to_string(code) + " " + text.substr(0, text.find(dir.Path()));
    };
    transfer.Execute();
    return error;
}

}  // namespace

TEST(Contracts, TextsKeysCodesAndLayoutStayAsTheyAre)
{
    // Each case pairs a label, a producer run inside the loop, and the expected text word for
    // word, so a failing contract names itself through its label.
    const std::string stars(65, '*');
    const struct {
        const char* contract;
        std::function<std::string()> actual;
        std::string expected;
    } cases[] = {
        {"archiver message with its misspelling and native number",
         [] { return ArchiverMessage(zip::zeArchiveIsOpen); },
         "Archive is open. You should close it beore performing this operation. - Native error: 00037"},
        {"archiver native number of a damaged archive", [] { return ArchiverMessage(zip::zeArchiveDamaged); },
         "Archive is damaged. Open failed - Native error: 00057"},
        {"archiver native number of a cancelled volume request",
         [] { return ArchiverMessage(zip::zeVolumeRequestCancelled); },
         "Cannot open archive file. Opening aborted or invalid file - Native error: 00045"},
        {"archiver native number of an unsafe entry name",
         [] { return ArchiverMessage(zip::zeUnsafeEntryName, {std::string("..\\x")}); },
         "Cannot create file \"..\\x\" - Native error: 00023"},
        {"transfer error code and text", IdenticalFilesError, "0 Cannot copy identical files "},
        {"log file failure code and text", [] { return LogFailure([](TzrLogFile& log) { log.Flush(); }); },
         "2000  Cannot Flush.File not initializedPlease Initialize log file using Initialize"},
        {"log file name check",
         [] { return LogFailure([](TzrLogFile& log) { log.SetFileName(std::string(40, 'a')); }); },
         "2002 Invalid filename. Please enter a valid filename less than32 characters"},
        {"product settings keys and their order", SavedConfiguration,
         "[APP1]\r\nApplicationInstallationZipFileName=App1.zip\r\nMajorVersion=3\r\nMinorVersion=2\r\n"
         "BuildNo=150\r\nDescription=\r\nUpdateMandatory=0\r\nConfirmBeforeUpdate=1\r\n"
         "ConnectionProfileFileName=\r\nExeNameWithExtension=SampleApp.exe\r\nConfirmationMessage=\r\n"
         "InstallFolder=apps\\ver3\r\nServerName=\r\n"},
        {"notification levels and texts with their misspelling", MissingSectionNotices,
         "0 Loading configuration from ini file..\n"
         "0 Section \"Configuration\" does not exists in configuration file.\n"},
        {"log layout", LogFileText,
         stars + "\r\n     Starting log : <date>\r\n" + stars + "\r\nHeader one\r\n\r\n" +
             "<date>\tError\tError\tUnable to connect to the server.\r\n" +
             "<date>\tInformation\t\tConnecting to Server.\r\n" + " free line\r\n " + std::string(55, '-') + "\r\n" +
             stars + "\r\n         End of Log: <date>\r\n" + stars + "\r\n"},
    };
    // The Flush case runs on a log that was never initialized and expects code 2000. The name case
    // passes 40 characters, more than the limit its message states, and expects code 2002.
    for (const auto& c : cases)
        EXPECT_EQ(c.actual(), c.expected) << c.contract;
}

// An install journal as an earlier version of the library writes it (a last
// line cut short while it was written) is undone by this one: the files
// moved in go, the made folder goes, the kept file comes back.
TEST(Contracts, AnInstallJournalInTheStoredFormatIsUndone)
{
    TempDir dir;
    // Builds App, App.old and App\lib with wide Win32 calls, then lays files out as an interrupted
    // install leaves them: new files in App, and the earlier keep.txt in App.old.
    const std::wstring app = rtl::StringToWide(dir / "App");
    for (const std::wstring& folder : {app, app + L".old", app + L"\\lib"})
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const auto write = [](const std::wstring& path, const std::string& bytes) {
        rtl::FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    };
    write(app + L"\\0new.txt", "new");
    write(app + L"\\lib\\part.txt", "new");
    write(app + L"\\keep.txt", "new");
    write(app + L".old\\keep.txt", "old");
    // In order, the journal lists a made folder, the moved-in files, a file set aside and then
    // moved in again. It ends in the middle of a record ("in kee"), so recovery has to skip that
    // partial line and undo only the complete ones.
    WriteAll(dir / "App.incomplete",
             "Launcher install journal 1\r\nfolder lib\r\nin 0new.txt\r\nin lib\\part.txt\r\n"
             "aside keep.txt\r\nin keep.txt\r\nin kee");
    // The second argument takes a string callback, which this test ignores.
    TzrArchiveInstall install(dir / "App", [](const std::string&) {});
    EXPECT_EQ(install.RecoverInterrupted(), TzrArchiveInstall::rcRecovered);
    // After recovery only keep.txt remains, holding "old". Both moved-in files are gone along with
    // the lib folder, and the journal and App.old are removed as well.
    EXPECT_EQ(ReadTree(dir / "App"), (std::map<std::string, std::string>{{"keep.txt", "old"}}));
    EXPECT_FALSE(FileExists(dir / "App.incomplete"));
    EXPECT_FALSE(DirExists(dir / "App.old"));
}
