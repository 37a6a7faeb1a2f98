// FTP items of the transfer component against a loopback FTP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/TestSupport.h"
#include "webtransfer/EventLog.h"
#include "webtransfer/HttpTestServer.h"
#include "webtransfer/LoopbackServer.h"
#include "webtransfer/WebTransfer.h"

using namespace testsupport;
using namespace webtransfer;

namespace {

// Turns a share-relative folder such as "up/passive/deep" into the backslash form used to look it
// up under served_.
std::string WindowsPath(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// A linear congruential generator fills each byte from bits 16 to 23 of the state. For seed 1, the
// state becomes 1103527590, which shifted right by 16 gives 16838, stored as 16838 mod 256 = 198.
// Each seed gives different contents, so one file cannot pass for another.
std::string Bytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return bytes;
}

constexpr size_t kBigSize = 100000;  // many transfer blocks

// One server and one served folder are shared by every test of the suite. Files uploaded or
// written there by one test stay for the later ones, and each test has its own target_.
class Ftp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        served_ = new TempDir;
        WriteAll(*served_ / "empty.bin", "");
        WriteAll(*served_ / "one.bin", "x");
        WriteAll(*served_ / "big.bin", Bytes(kBigSize, 1));
        // The tests below expect reads of short-big.bin and drop-big.bin to fail with error 4, and
        // use slow-big.bin for cancelling.
        WriteAll(*served_ / "short-big.bin", Bytes(kBigSize, 2));
        WriteAll(*served_ / "drop-big.bin", Bytes(kBigSize, 3));
        WriteAll(*served_ / "slow-big.bin", Bytes(kBigSize, 4));
        // sub holds two .txt files and one .dat file, so patterns such as *.txt match some of them
        // but not all.
        CreateDirectoryA((*served_ / "sub").c_str(), nullptr);
        WriteAll(*served_ / "sub\\a.txt", "sub a\n");
        WriteAll(*served_ / "sub\\b.txt", "sub b\n");
        WriteAll(*served_ / "sub\\c.dat", "sub c\n");
        // Same names in the root: a multi-file get must not take these.
        WriteAll(*served_ / "a.txt", "root a\n");
        WriteAll(*served_ / "b.txt", "root b\n");
        WriteAll(*served_ / "dated.txt", "dated\n");
        // Gives dated.txt a fixed modification time for the CopyNewerOnly test.
        SetFileTimeUtc(*served_ / "dated.txt", 2024, 3, 5, 10, 20, 30);
        // The server starts only after every served file exists, and items take its port from
        // Port().
        server_ = new FtpTestServer(served_->Path());
    }
    static void TearDownTestSuite()
    {
        // The server is stopped before the folder it serves is deleted.
        delete server_;
        delete served_;
    }

    // A component without dialog; items are added with AddItem.
    std::unique_ptr<TWebTransfer> MakeTransfer(bool passive = true)
    {
        auto transfer = std::make_unique<TWebTransfer>();
        transfer->ShowDialog = false;
        transfer->FTPPassive = passive;
        return transfer;
    }
    // Uses the writer/secret login by default, which may store and delete. The tests use
    // reader/readonly where a refused store or delete is wanted.
    TWebTransferItem* AddItem(TWebTransfer& transfer, TWebTransferProtocol protocol, const std::string& url,
                              const std::string& user = "writer", const std::string& password = "secret")
    {
        TWebTransferItem* item = transfer.Items().Add();
        item->Protocol = protocol;
        item->URL = url;
        item->TargetDir = target_.Path();
        item->FTPHost = "127.0.0.1";
        item->FTPPort = server_->Port();
        item->FTPUserID = user;
        item->FTPPassword = password;
        return item;
    }
    // Counts USER commands over the server's whole log. The log grows across the suite, so callers
    // compare two counts rather than using one.
    static int Logins()
    {
        const auto log = server_->Log();
        return static_cast<int>(std::count_if(
            log.begin(), log.end(), [](const std::string& line) { return line.find(" USER ") != std::string::npos; }));
    }

    static TempDir* served_;
    static FtpTestServer* server_;
    TempDir target_;
};

TempDir* Ftp::served_ = nullptr;
FtpTestServer* Ftp::server_ = nullptr;

}  // namespace

// The data connections of the commands logged from index `from` on.
static std::string DataModes(const std::vector<std::string>& log, size_t from)
{
    bool passive = false, active = false;
    for (size_t i = from; i < log.size(); ++i) {
        passive = passive || log[i].find(" PASV") != std::string::npos || log[i].find(" EPSV") != std::string::npos;
        active = active || log[i].find(" PORT") != std::string::npos || log[i].find(" EPRT") != std::string::npos;
    }
    return std::string(passive ? "passive" : "") + (active ? "active" : "");
}

TEST_F(Ftp, DownloadsArriveByteIdenticalInPassiveAndActiveMode)
{
    for (bool passive : {true, false}) {
        // Only the commands logged after this point belong to this mode's downloads.
        const size_t logStart = server_->Log().size();
        for (const char* name : {"empty.bin", "one.bin", "big.bin"}) {
            TempDir target;
            auto transfer = MakeTransfer(passive);
            TWebTransferItem* item = AddItem(*transfer, TWebTransferProtocol::wpFtp, std::string("/") + name);
            item->TargetDir = target.Path();
            EventLog log(*transfer);
            transfer->Execute();
            const std::string what = std::string(name) + (passive ? " passive" : " active");
            EXPECT_TRUE(item->Succeeded) << what << "\n" << Join(log.Lines);
            EXPECT_EQ(Join(log.Lines), "FileStart 0\nFileDone 0\nCopyDone\n") << what;
            ASSERT_TRUE(FileExists(target / name)) << what;
            EXPECT_EQ(ReadAll(target / name), ReadAll(*served_ / name)) << what;
            const uint32_t size = static_cast<uint32_t>(ReadAll(*served_ / name).size());
            // An empty file need not report any progress, so only non-empty downloads check the
            // final progress numbers.
            if (size > 0) {
                ASSERT_FALSE(log.Progress.empty()) << what;
                EXPECT_EQ(log.Progress.back().size, size) << what;
                EXPECT_EQ(log.Progress.back().totsize, size) << what;
            }
        }
        EXPECT_EQ(DataModes(server_->Log(), logStart), passive ? "passive" : "active");
    }
}

// A wrong password gives error 6, a missing file or folder gives URLNotFound with the URL, and a
// download cut short gives error 4. In every case no out.bin is left, and FileDone still fires for
// the item.
TEST_F(Ftp, FailedDownloadsReportTheirErrorAndLeaveNoFile)
{
    const struct {
        std::string url, user, password;
        std::string events;  // problem events
    } cases[] = {
        {"/big.bin", "writer", "wrong", "Error 6\nErrorInfo 6 Cannot connect to FTP server 127.0.0.1\n"},
        {"/missing.bin", "writer", "secret", "URLNotFound /missing.bin\n"},
        {"/nofolder/big.bin", "writer", "secret", "URLNotFound /nofolder/big.bin\n"},
        {"/short-big.bin", "writer", "secret", "Error 4\nErrorInfo 4 Error reading source file /short-big.bin\n"},
        {"/drop-big.bin", "writer", "secret", "Error 4\nErrorInfo 4 Error reading source file /drop-big.bin\n"},
    };
    for (const auto& c : cases) {
        TempDir target;
        auto transfer = MakeTransfer();
        TWebTransferItem* item = AddItem(*transfer, TWebTransferProtocol::wpFtp, c.url, c.user, c.password);
        item->TargetDir = target.Path();
        item->TargetFilename = "out.bin";
        EventLog log(*transfer);
        transfer->Execute();
        EXPECT_FALSE(item->Succeeded) << c.url;
        EXPECT_EQ(Join(log.Problems()), c.events) << c.url;
        EXPECT_FALSE(FileExists(target / "out.bin")) << c.url;
        EXPECT_TRUE(log.Has("FileDone 0")) << c.url;
    }
}

// TargetDir names an existing file, so the target path under it cannot be created. The error 3
// text carries that full path.
TEST_F(Ftp, TargetThatCannotBeCreatedIsErrorThree)
{
    WriteAll(target_ / "file", "");
    auto transfer = MakeTransfer();
    TWebTransferItem* item = AddItem(*transfer, TWebTransferProtocol::wpFtp, "/one.bin");
    item->TargetDir = target_ / "file";
    EventLog log(*transfer);
    transfer->Execute();
    EXPECT_FALSE(item->Succeeded);
    EXPECT_EQ(Join(log.Problems()),
              "Error 3\nErrorInfo 3 Cannot create target file " + (target_ / "file\\one.bin") + "\n");
}

// Each SYSTEMTIME gives year, month, day of week, then day. So listed is 5 March 2024 at midnight,
// later is 1 January 2025, and earlier is 1 January 2024.
TEST_F(Ftp, CopyNewerOnlyAgainstTheListedDate)
{
    // An old file is listed with its day only (the time of day is the
    // client's choice).
    const TDateTime listed = SystemTimeToDateTime(SYSTEMTIME{2024, 3, 2, 5, 0, 0, 0, 0});
    const TDateTime later = SystemTimeToDateTime(SYSTEMTIME{2025, 1, 3, 1, 0, 0, 0, 0});
    const TDateTime earlier = SystemTimeToDateTime(SYSTEMTIME{2024, 1, 1, 1, 0, 0, 0, 0});
    auto transfer = MakeTransfer();
    TWebTransferItem* notNewer = AddItem(*transfer, TWebTransferProtocol::wpFtp, "/dated.txt");
    notNewer->CopyNewerOnly = true;
    notNewer->FileDate = later;
    TWebTransferItem* newer = AddItem(*transfer, TWebTransferProtocol::wpFtp, "/dated.txt");
    newer->CopyNewerOnly = true;
    newer->FileDate = earlier;
    newer->TargetFilename = "newer.txt";
    EventLog log(*transfer);
    transfer->Execute();
    EXPECT_FALSE(notNewer->Succeeded);
    EXPECT_TRUE(notNewer->NotNewer);
    // Only the day of the listed date is compared, because floor drops whatever time of day the
    // client filled in.
    EXPECT_DOUBLE_EQ(std::floor(notNewer->NewFileDate), listed);
    EXPECT_FALSE(FileExists(target_ / "dated.txt"));
    EXPECT_TRUE(newer->Succeeded);
    EXPECT_FALSE(newer->NotNewer);
    // Both items read the same listing, so a refused item and a copied one report the same
    // NewFileDate.
    EXPECT_DOUBLE_EQ(newer->NewFileDate, notNewer->NewFileDate);
    EXPECT_EQ(ReadAll(target_ / "newer.txt"), "dated\n");
    // The event names the file without its leading slash.
    EXPECT_EQ(Join(log.Problems()), "NoNewFileFound dated.txt " + std::to_string(notNewer->NewFileDate) + " " +
                                        std::to_string(notNewer->NewFileDate) + "\n");
}

// Cancelling at the second progress report leaves two 4096-byte blocks of the first file on disk.
// The second item never starts, and no FileDone is logged for the cancelled one.
TEST_F(Ftp, CancelledDownloadKeepsWhatArrivedAndEndsTheRun)
{
    auto transfer = MakeTransfer();
    TWebTransferItem* first = AddItem(*transfer, TWebTransferProtocol::wpFtp, "/slow-big.bin");
    TWebTransferItem* second = AddItem(*transfer, TWebTransferProtocol::wpFtp, "/one.bin");
    EventLog log(*transfer);
    transfer->OnCopyProgress = [&](TWebTransfer* sender, int, uint32_t size, uint32_t totsize) {
        log.Progress.push_back({1, size, totsize});
        if (log.Progress.size() == 2)
            sender->CancelCopy();
    };
    transfer->Execute();
    EXPECT_FALSE(first->Succeeded);
    EXPECT_TRUE(first->Cancelled);
    EXPECT_FALSE(second->Succeeded);
    EXPECT_EQ(log.Progress.size(), 2u);
    EXPECT_EQ(ReadAll(target_ / "slow-big.bin"), ReadAll(*served_ / "slow-big.bin").substr(0, 2 * 4096));
    EXPECT_FALSE(FileExists(target_ / "one.bin"));
    EXPECT_EQ(Join(log.Lines), "FileStart 0\nCopyDone\n");
}

// a, b and c log in once between them. d's user and password joined ("writers" + "ecret") equal
// a's ("writer" + "secret"), so a connection key built by plain concatenation would wrongly reuse
// the connection. The test expects a second login.
TEST_F(Ftp, ConsecutiveItemsShareAConnectionOnlyForTheSameHostUserAndPassword)
{
    const int before = Logins();
    auto transfer = MakeTransfer();
    // The first three share one connection (the second moves into a folder,
    // the third is relative to the root again); the fourth has the same
    // host + user + password text when joined, but another user.
    TWebTransferItem* a = AddItem(*transfer, TWebTransferProtocol::wpFtp, "/one.bin");
    TWebTransferItem* b = AddItem(*transfer, TWebTransferProtocol::wpFtp, "sub/a.txt");
    TWebTransferItem* c = AddItem(*transfer, TWebTransferProtocol::wpFtp, "a.txt");
    c->TargetFilename = "root-a.txt";
    TWebTransferItem* d = AddItem(*transfer, TWebTransferProtocol::wpFtp, "b.txt", "writers", "ecret");
    EventLog log(*transfer);
    transfer->Execute();
    EXPECT_TRUE(a->Succeeded && b->Succeeded && c->Succeeded && d->Succeeded) << Join(log.Lines);
    EXPECT_EQ(ReadAll(target_ / "a.txt"), "sub a\n");
    EXPECT_EQ(ReadAll(target_ / "root-a.txt"), "root a\n");
    EXPECT_EQ(ReadAll(target_ / "b.txt"), "root b\n");
    EXPECT_EQ(Logins() - before, 2);
    const auto lines = server_->Log();
    EXPECT_TRUE(
        std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line == "- USER writers"; }));
}

// Each mode uploads into its own nested folder, so both passive and active runs must create
// missing folders themselves.
TEST_F(Ftp, UploadsArriveByteIdenticalAndCreateMissingFolders)
{
    TempDir source;
    WriteAll(source / "empty.up", "");
    WriteAll(source / "one.up", "y");
    WriteAll(source / "big.up", Bytes(kBigSize, 5));
    for (bool passive : {true, false}) {
        const size_t logStart = server_->Log().size();
        const std::string folder = passive ? "up/passive/deep" : "up/active/deep";
        for (const char* name : {"empty.up", "one.up", "big.up"}) {
            auto transfer = MakeTransfer(passive);
            TWebTransferItem* item = AddItem(*transfer, TWebTransferProtocol::wpFtpUpload, source / name);
            item->TargetDir = folder;
            EventLog log(*transfer);
            transfer->Execute();
            EXPECT_TRUE(item->Succeeded) << name << "\n" << Join(log.Lines);
            // The uploaded file is looked up on the server's disk under served_ at the folder's
            // backslash form.
            const std::string arrived = *served_ / (WindowsPath(folder) + "\\" + name);
            ASSERT_TRUE(FileExists(arrived)) << arrived;
            EXPECT_EQ(ReadAll(arrived), ReadAll(source / name)) << name;
        }
        EXPECT_EQ(DataModes(server_->Log(), logStart), passive ? "passive" : "active");
    }
}

// The reader login is refused the store and reports URLNotFound with the file name. A source file
// that does not exist reports URLNotFound and error 1, and the same-named remote keep.txt stays as
// it was. A wrong password gives error 6.
TEST_F(Ftp, RefusedUploadsReportTheirErrorAndTouchNoRemoteFile)
{
    TempDir source;
    WriteAll(source / "ro.up", "read-only user");
    WriteAll(*served_ / "keep.txt", "kept\n");
    const struct {
        std::string local, user, password, remoteName;
        std::string events;
    } cases[] = {
        // The read-only user may not store.
        {source / "ro.up", "reader", "readonly", "", "URLNotFound ro.up\n"},
        // A missing source leaves the remote file of that name alone.
        {source / "keep.txt", "writer", "secret", "",
         "URLNotFound " + (source / "keep.txt") + "\nError 1\nErrorInfo 1 Cannot open source file " +
             (source / "keep.txt") + "\n"},
        {source / "ro.up", "writer", "wrong", "", "Error 6\nErrorInfo 6 Cannot connect to FTP server 127.0.0.1\n"},
    };
    for (const auto& c : cases) {
        auto transfer = MakeTransfer();
        TWebTransferItem* item = AddItem(*transfer, TWebTransferProtocol::wpFtpUpload, c.local, c.user, c.password);
        item->TargetDir = "/";
        EventLog log(*transfer);
        transfer->Execute();
        EXPECT_FALSE(item->Succeeded) << c.local;
        EXPECT_EQ(Join(log.Problems()), c.events) << c.local;
    }
    EXPECT_FALSE(FileExists(*served_ / "ro.up"));
    EXPECT_EQ(ReadAll(*served_ / "keep.txt"), "kept\n");
}

// The handler is asked with the remote name only. Refusing leaves "old" on the server, and
// allowing replaces it.
TEST_F(Ftp, UploadOverAnExistingRemoteFileAsksFirst)
{
    TempDir source;
    WriteAll(source / "exists.txt", "new");
    WriteAll(*served_ / "exists.txt", "old");
    // The refusal runs first, so the remote file still holds "old" when the second run asks.
    for (bool allow : {false, true}) {
        auto transfer = MakeTransfer();
        TWebTransferItem* item = AddItem(*transfer, TWebTransferProtocol::wpFtpUpload, source / "exists.txt");
        item->TargetDir = "/";
        std::string asked;
        transfer->OnCopyOverWrite = [&](TWebTransfer*, const std::string& target, bool& allowed) {
            asked += target + "\n";
            allowed = allow;
        };
        transfer->Execute();
        EXPECT_EQ(asked, "exists.txt\n");
        EXPECT_EQ(item->Succeeded, allow);
        EXPECT_EQ(ReadAll(*served_ / "exists.txt"), allow ? "new" : "old");
    }
}

TEST_F(Ftp, UploadDroppedByTheServerFailsTheItem)
{
    TempDir source;
    WriteAll(source / "drop-up.bin", Bytes(100000, 7));
    auto transfer = MakeTransfer();
    TWebTransferItem* item = AddItem(*transfer, TWebTransferProtocol::wpFtpUpload, source / "drop-up.bin");
    item->TargetDir = "/";
    EventLog log(*transfer);
    transfer->Execute();
    EXPECT_FALSE(item->Succeeded);
    ASSERT_FALSE(log.Problems().empty()) << Join(log.Lines);
    // The write fails (connection reset) or the server's reply says the
    // transfer was aborted, depending on when the server drops it.
    ASSERT_EQ(log.Problems().size(), 2u) << Join(log.Lines);
    EXPECT_EQ(log.Problems()[0].rfind("Error ", 0), 0u) << Join(log.Lines);
    // The ErrorInfo line must be longer than its prefix with a five-digit code, which means some
    // error text follows the code.
    EXPECT_GT(log.Problems()[1].size(), std::string("ErrorInfo 12345 ").size()) << "a text for the error";
}

TEST_F(Ftp, MultiFileGetFetchesEachMatchFromTheListedFolder)
{
    auto transfer = MakeTransfer();
    TWebTransferItem* item = AddItem(*transfer, TWebTransferProtocol::wpMultiFtp, "sub\\*.txt");
    std::vector<std::string> done;
    EventLog log(*transfer);
    transfer->OnMultiFTPFileDone = [&](TWebTransfer*, const std::string& name) { done.push_back(name); };
    transfer->Execute();
    EXPECT_TRUE(item->Succeeded) << Join(log.Lines);
    std::sort(done.begin(), done.end());
    EXPECT_EQ(Join(done), "a.txt\nb.txt\n");
    EXPECT_EQ(ReadAll(target_ / "a.txt"), "sub a\n");
    EXPECT_EQ(ReadAll(target_ / "b.txt"), "sub b\n");
    EXPECT_FALSE(FileExists(target_ / "c.dat"));
    EXPECT_EQ(Join(log.Problems()), "");
}

// The only match, short-big.bin, fails to read, which fails the whole item and leaves no partial
// file.
TEST_F(Ftp, MultiFileGetWithAFailedFileFailsTheItem)
{
    auto transfer = MakeTransfer();
    TWebTransferItem* item = AddItem(*transfer, TWebTransferProtocol::wpMultiFtp, "/short-*");
    EventLog log(*transfer);
    transfer->Execute();
    EXPECT_FALSE(item->Succeeded);
    EXPECT_EQ(Join(log.Problems()), "Error 4\nErrorInfo 4 Error reading source file /short-big.bin\n");
    EXPECT_FALSE(FileExists(target_ / "short-big.bin"));
}

// Only *.dat files are sent, and the relative target folder multi/put is created on the server
// first.
TEST_F(Ftp, MultiFileUploadSendsEveryMatchIntoTheCreatedFolder)
{
    TempDir source;
    WriteAll(source / "m1.dat", "one");
    WriteAll(source / "m2.dat", Bytes(kBigSize, 6));
    WriteAll(source / "other.txt", "not matched");
    auto transfer = MakeTransfer();
    TWebTransferItem* item = AddItem(*transfer, TWebTransferProtocol::wpMultiFtpUpload, source / "*.dat");
    item->TargetDir = "multi/put";
    std::vector<std::string> done;
    EventLog log(*transfer);
    transfer->OnMultiFTPFileDone = [&](TWebTransfer*, const std::string& name) { done.push_back(name); };
    transfer->Execute();
    EXPECT_TRUE(item->Succeeded) << Join(log.Lines);
    std::sort(done.begin(), done.end());
    EXPECT_EQ(Join(done), "m1.dat\nm2.dat\n");
    EXPECT_EQ(ReadAll(*served_ / "multi\\put\\m1.dat"), "one");
    EXPECT_EQ(ReadAll(*served_ / "multi\\put\\m2.dat"), ReadAll(source / "m2.dat"));
    EXPECT_FALSE(FileExists(*served_ / "multi\\put\\other.txt"));
}

// Index 1 names a missing file, and index 2 uses the reader login, which may not delete. The item
// in /nofolder fires neither event; it only ends unsucceeded.
TEST_F(Ftp, DeleteReportsRemovedOrFailedPerFile)
{
    CreateDirectoryA((*served_ / "del").c_str(), nullptr);
    WriteAll(*served_ / "del\\gone.txt", "x");
    WriteAll(*served_ / "del\\stays.txt", "x");
    auto transfer = MakeTransfer();
    AddItem(*transfer, TWebTransferProtocol::wpFtpDelete, "gone.txt")->TargetDir = "/del";
    AddItem(*transfer, TWebTransferProtocol::wpFtpDelete, "missing.txt")->TargetDir = "/del";
    AddItem(*transfer, TWebTransferProtocol::wpFtpDelete, "stays.txt", "reader", "readonly")->TargetDir = "/del";
    TWebTransferItem* noFolder = AddItem(*transfer, TWebTransferProtocol::wpFtpDelete, "x.txt");
    noFolder->TargetDir = "/nofolder";
    std::string events;
    transfer->OnRemovedFile = [&](TWebTransfer*, int idx) { events += "Removed " + std::to_string(idx) + "\n"; };
    transfer->OnRemovedFileFailed = [&](TWebTransfer*, int idx) { events += "Failed " + std::to_string(idx) + "\n"; };
    transfer->Execute();
    EXPECT_EQ(events, "Removed 0\nFailed 1\nFailed 2\n");
    EXPECT_FALSE(FileExists(*served_ / "del\\gone.txt"));
    EXPECT_TRUE(FileExists(*served_ / "del\\stays.txt"));
    EXPECT_FALSE(noFolder->Succeeded) << "a folder that cannot be entered";
}

// The names in FTPFileList and the entries in FTPFileDetails share one order. An empty match still
// succeeds with two empty lists, while a missing folder fails with URLNotFound.
TEST_F(Ftp, ListingFillsTheItemsListsAndAnEmptyMatchStillSucceeds)
{
    auto transfer = MakeTransfer();
    TWebTransferItem* listing = AddItem(*transfer, TWebTransferProtocol::wpFtpList, "/sub/*");
    TWebTransferItem* nothing = AddItem(*transfer, TWebTransferProtocol::wpFtpList, "/sub/*.none");
    TWebTransferItem* missing = AddItem(*transfer, TWebTransferProtocol::wpFtpList, "/nofolder/*");
    EventLog log(*transfer);
    transfer->Execute();
    ASSERT_TRUE(listing->Succeeded);
    ASSERT_TRUE(listing->FTPFileList && listing->FTPFileDetails);
    std::vector<std::string> names;
    for (int i = 0; i < listing->FTPFileList->Count(); ++i)
        names.push_back(listing->FTPFileList->Strings(i));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Join(names), "a.txt\nb.txt\nc.dat\n");
    ASSERT_EQ(listing->FTPFileDetails->Count(), 3);
    // Each sub file holds 6 bytes ("sub a\n" and the like), so every detail shows size 6, a zero
    // high part and no directory attribute.
    for (int i = 0; i < 3; ++i) {
        const TFileDetailItem* detail = listing->FTPFileDetails->Items(i);
        EXPECT_EQ(detail->Name, listing->FTPFileList->Strings(i));
        EXPECT_EQ(detail->SizeLow, 6u);
        EXPECT_EQ(detail->SizeHigh, 0u);
        EXPECT_EQ(detail->Attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    }
    EXPECT_TRUE(nothing->Succeeded);
    ASSERT_TRUE(nothing->FTPFileList && nothing->FTPFileDetails);
    EXPECT_EQ(nothing->FTPFileList->Count(), 0);
    EXPECT_EQ(nothing->FTPFileDetails->Count(), 0);
    EXPECT_FALSE(missing->Succeeded);
    EXPECT_EQ(Join(log.Problems()), "URLNotFound /nofolder/*\n");
}

// A wpFtpTest item with an empty URL only logs in. The wrong password fails with error 6.
TEST_F(Ftp, ConnectionTest)
{
    auto transfer = MakeTransfer();
    TWebTransferItem* good = AddItem(*transfer, TWebTransferProtocol::wpFtpTest, "");
    TWebTransferItem* bad = AddItem(*transfer, TWebTransferProtocol::wpFtpTest, "", "reader", "wrong");
    EventLog log(*transfer);
    transfer->Execute();
    EXPECT_TRUE(good->Succeeded);
    EXPECT_FALSE(bad->Succeeded);
    EXPECT_EQ(Join(log.Problems()), "Error 6\nErrorInfo 6 Cannot connect to FTP server 127.0.0.1\n");
}

// The command-line tool prints one CRLF-terminated line per event, ends with Succeeded=<0|1>, and
// exits 0 when the item succeeded and 1 when it failed.
TEST_F(Ftp, WebtoolCommandsPrintEventsAndAnswerWithTheItemsSuccess)
{
    const std::string tool = "\"" + BinaryDir() + "\\tools\\webtool\\webtool.exe\" ";
    const std::string server = "ftp://127.0.0.1:" + std::to_string(server_->Port());
    const std::string login = " --user writer --password secret --passive";
    std::string output;
    EXPECT_EQ(RunWindows(tool + "ftp-get " + server + "/sub/a.txt \"" + target_.Path() + "\"" + login, "", &output), 0);
    EXPECT_EQ(output,
              "FileStart idx=0\r\nCopyProgress fileidx=1 size=6 totsize=6\r\nFileDone idx=0\r\n"
              "CopyDone\r\nSucceeded=1\r\n");
    EXPECT_EQ(ReadAll(target_ / "a.txt"), "sub a\n");

    output.clear();
    // For ftp-list, the folder and the name pattern are separate arguments.
    EXPECT_EQ(RunWindows(tool + "ftp-list " + server + "/sub *.txt" + login, "", &output), 0);
    for (const char* line : {"Entry name=a.txt size=6\r\n", "Entry name=b.txt size=6\r\n", "Succeeded=1\r\n"})
        EXPECT_NE(output.find(line), std::string::npos) << output;

    output.clear();
    // ftp-put creates the missing tool/put folders, just as items do.
    EXPECT_EQ(RunWindows(tool + "ftp-put \"" + (target_ / "a.txt") + "\" " + server + "/tool/put/a2.txt" + login, "",
                         &output),
              0)
        << output;
    EXPECT_EQ(ReadAll(*served_ / "tool\\put\\a2.txt"), "sub a\n");

    output.clear();
    EXPECT_EQ(RunWindows(tool + "ftp-delete " + server + "/tool/put/a2.txt" + login, "", &output), 0);
    EXPECT_NE(output.find("RemovedFile idx=0\r\n"), std::string::npos) << output;

    output.clear();
    // The ftp-test command takes host:port without a path, and the wrong password makes it exit 1
    // with the error 6 text.
    EXPECT_EQ(
        RunWindows(tool + "ftp-test 127.0.0.1:" + std::to_string(server_->Port()) + " --user writer --password wrong",
                   "", &output),
        1);
    EXPECT_NE(output.find("ErrorInfo ErrorCode=6 ErrorInfo=Cannot connect to FTP server 127.0.0.1\r\n"),
              std::string::npos)
        << output;
}
