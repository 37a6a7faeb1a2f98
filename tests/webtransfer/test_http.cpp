// HTTP downloads of the transfer component against the loopback test server.
#include <gtest/gtest.h>

#include <windows.h>
#include <wininet.h>

#include <memory>

#include "common/DialogDriver.h"
#include "common/TestSupport.h"
#include "rtl/Exceptions.h"
#include "webtransfer/EventLog.h"
#include "webtransfer/HttpTestServer.h"
#include "webtransfer/WebTransfer.h"

using namespace testsupport;
using namespace webtransfer;

namespace {

std::string PseudoRandomBytes(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

constexpr size_t kBigSize = 3 * 1024 * 1024 + 123;

// The transfer a timer cancels (CancelOnTimer), as a host's Cancel button does.
TWebTransfer* cancelling = nullptr;

void CALLBACK CancelOnTimer(HWND, UINT, UINT_PTR, DWORD)
{
    if (cancelling != nullptr)
        cancelling->CancelCopy();
    cancelling = nullptr;
}

class HttpDownload : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        served_ = new TempDir;
        WriteAll(*served_ / "big.bin", PseudoRandomBytes(kBigSize));
        WriteAll(*served_ / "small.txt", "small file\n");
        WriteAll(*served_ / "empty.bin", "");
        WriteAll(*served_ / "dated.txt", "dated\n");
        SetFileTimeUtc(*served_ / "dated.txt", 2024, 3, 5, 10, 20, 30);
        server_ = new HttpTestServer(served_->Path());
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete served_;
    }

    // A component with one item for the URL into the target folder.
    std::unique_ptr<TWebTransfer> MakeTransfer(const std::string& url, const std::string& targetFilename = "")
    {
        auto transfer = std::make_unique<TWebTransfer>();
        transfer->ShowDialog = false;
        TWebTransferItem* item = transfer->Items().Add();
        item->URL = url;
        item->TargetDir = target_.Path();
        item->TargetFilename = targetFilename;
        return transfer;
    }

    static TempDir* served_;
    static HttpTestServer* server_;
    TempDir target_;
};

TempDir* HttpDownload::served_ = nullptr;
HttpTestServer* HttpDownload::server_ = nullptr;

}  // namespace

TEST_F(HttpDownload, MultiMegabyteFileArrivesWholeWithMonotonicProgress)
{
    auto transfer = MakeTransfer(server_->Url("big.bin"));
    EventLog log(*transfer);
    transfer->Execute();
    TWebTransferItem* item = transfer->Items()[0];
    EXPECT_TRUE(item->Succeeded);
    EXPECT_FALSE(item->Cancelled);
    EXPECT_EQ(Join(log.Lines), "FileStart 0\nFileDone 0\nCopyDone\n");
    EXPECT_EQ(ReadAll(target_ / "big.bin"), ReadAll(*served_ / "big.bin"));
    ASSERT_FALSE(log.Progress.empty());
    uint32_t last = 0;
    for (const auto& p : log.Progress) {
        EXPECT_EQ(p.fileidx, 1);
        EXPECT_EQ(p.totsize, kBigSize);
        EXPECT_GT(p.size, last);
        last = p.size;
    }
    EXPECT_EQ(last, kBigSize);
    EXPECT_EQ(transfer->LastTargetFile, target_ / "big.bin");
    EXPECT_EQ(transfer->LastTargetDir, target_.Path());
    EXPECT_EQ(transfer->DialogControls(), nullptr) << "the form is freed at the end of the run";
}

TEST_F(HttpDownload, StatusesLengthsAndRefusedPort)
{
    // A port that was free a moment ago: nothing listens there.
    std::string refusedUrl;
    {
        TempDir empty;
        HttpTestServer gone(empty.Path());
        refusedUrl = gone.Url("x.bin");
    }
    const struct {
        std::string url;
        bool succeeded;
        std::string events;  // problem events, one per line
        std::string file;    // expected target content; "-" none
    } cases[] = {
        {server_->Url("missing.bin"), false, "Error 404\nErrorInfo 404 Returned http error code 404\n", "-"},
        {server_->Url("status/500/x.bin"), false, "Error 500\nErrorInfo 500 Returned http error code 500\n", "-"},
        {server_->Url("status/304/x.bin"), false, "Error 304\nErrorInfo 304 Returned http error code 304\n", "-"},
        {server_->Url("redirect/small.txt"), true, "", "small file\n"},
        {server_->Url("nolength/small.txt"), true, "", "small file\n"},
        {server_->Url("empty.bin"), false, "", ""},
        {server_->Url("truncate/big.bin"), false,
         "Error 4\nErrorInfo 4 Error reading source file " + server_->Url("truncate/big.bin") + "\n", "-"},
        {refusedUrl, false, "URLNotFound " + refusedUrl + "\n", "-"},
    };
    for (const auto& c : cases) {
        TempDir target;
        auto transfer = MakeTransfer(c.url, "out.bin");
        transfer->Items()[0]->TargetDir = target.Path();
        EventLog log(*transfer);
        transfer->Execute();
        EXPECT_EQ(transfer->Items()[0]->Succeeded, c.succeeded) << c.url;
        EXPECT_EQ(Join(log.Problems()), c.events) << c.url;
        if (c.file == "-")
            EXPECT_FALSE(FileExists(target / "out.bin")) << c.url;
        else
            EXPECT_EQ(ReadAll(target / "out.bin"), c.file) << c.url;
        EXPECT_TRUE(log.Has("FileDone 0")) << "a failed item is done too: " << c.url;
    }
}

// The limits of one download: a server that reads the request and never
// answers ends it after the Timeout as a URL not found; a redirect loop ends
// after kMaxRedirects redirects as the HTTP error of the answer that came
// then; a body that comes too slowly, or one byte at a time more slowly
// than the Deadline allows while each byte comes within the Timeout, ends at
// the Deadline as a failed read, and a status line and headers that drip so
// as a URL not found; headers followed by silence end after the Timeout as a
// failed read; a connection closed without an answer is a URL not found.
// None leaves a partial file; FailureReason tells why.
TEST_F(HttpDownload, TimeoutRedirectLimitAndDeadline)
{
    HttpTestServer::Options stallingOptions;
    stallingOptions.drip = {"small.txt"};
    stallingOptions.dripInterval = 120;
    HttpTestServer stalling(served_->Path(), stallingOptions);
    HttpTestServer::Options silentOptions;
    silentOptions.silentAfter = 0;
    HttpTestServer silent(served_->Path(), silentOptions);
    HttpTestServer::Options hostileOptions;
    hostileOptions.redirectLoops = {"loop.txt"};
    hostileOptions.delay = 0.3;
    hostileOptions.drip = {"small.txt"};
    hostileOptions.dripAll = {"dated.txt"};
    hostileOptions.close = {"empty.bin"};
    hostileOptions.dripInterval = 1;
    HttpTestServer hostile(served_->Path(), hostileOptions);
    const auto readFailed = [&](const std::string& path) {
        return "Error 4\nErrorInfo 4 Error reading source file " + hostile.Url(path) + "\n";
    };
    const struct {
        const HttpTestServer& server;
        std::string path;
        int timeout;
        int deadline;
        std::string events;
        size_t requests;
        unsigned long reason;
    } cases[] = {
        {silent, "small.txt", 1, 0, "URLNotFound " + silent.Url("small.txt") + "\n", 1, ERROR_INTERNET_TIMEOUT},
        {hostile, "loop.txt", 0, 0, "Error 302\nErrorInfo 302 Returned http error code 302\n", 1 + kMaxRedirects, 0},
        {hostile, "slow/big.bin", 0, 1, readFailed("slow/big.bin"), 1, ERROR_INTERNET_TIMEOUT},
        {hostile, "small.txt", 5, 3, readFailed("small.txt"), 1, ERROR_INTERNET_TIMEOUT},
        {hostile, "dated.txt", 5, 3, "URLNotFound " + hostile.Url("dated.txt") + "\n", 1, ERROR_INTERNET_TIMEOUT},
        {hostile, "empty.bin", 5, 3, "URLNotFound " + hostile.Url("empty.bin") + "\n", 1,
         ERROR_INTERNET_CONNECTION_ABORTED},
        {stalling, "small.txt", 2, 0,
         "Error 4\nErrorInfo 4 Error reading source file " + stalling.Url("small.txt") + "\n", 1,
         ERROR_INTERNET_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir target;
        const size_t before = c.server.Requests().size();
        auto transfer = MakeTransfer(c.server.Url(c.path), "out.bin");
        transfer->Items()[0]->TargetDir = target.Path();
        transfer->Timeout = c.timeout;
        transfer->Deadline = c.deadline;
        EventLog log(*transfer);
        transfer->Execute();
        EXPECT_FALSE(transfer->Items()[0]->Succeeded);
        EXPECT_EQ(Join(log.Problems()), c.events);
        EXPECT_EQ(c.server.Requests().size() - before, c.requests);
        EXPECT_EQ(transfer->FailureReason, c.reason);
        EXPECT_FALSE(FileExists(target / "out.bin"));
    }
}

TEST_F(HttpDownload, WithoutContentLengthTotalIsZeroAndTheBarStays)
{
    auto transfer = MakeTransfer(server_->Url("nolength/big.bin"));
    EventLog log(*transfer);
    int barPosition = -1;
    transfer->OnCopyProgress = [&](TWebTransfer* sender, int, uint32_t size, uint32_t totsize) {
        log.Progress.push_back({1, size, totsize});
        barPosition = sender->DialogControls()->ProgressBar->Position();
    };
    transfer->Execute();
    EXPECT_TRUE(transfer->Items()[0]->Succeeded);
    ASSERT_FALSE(log.Progress.empty());
    EXPECT_EQ(log.Progress.back().size, kBigSize);
    for (const auto& p : log.Progress)
        EXPECT_EQ(p.totsize, 0u);
    EXPECT_EQ(barPosition, 0);
    EXPECT_EQ(ReadAll(target_ / "big.bin").size(), kBigSize);
}

TEST_F(HttpDownload, CancelMidDownloadDeletesThePartialFileAndEndsTheRun)
{
    auto transfer = MakeTransfer(server_->Url("slow/big.bin"));
    TWebTransferItem* second = transfer->Items().Add();
    second->URL = server_->Url("small.txt");
    second->TargetDir = target_.Path();
    second->Succeeded = true;  // a value from an earlier run stays
    EventLog log(*transfer);
    transfer->OnCopyProgress = [&](TWebTransfer* sender, int, uint32_t size, uint32_t totsize) {
        log.Progress.push_back({1, size, totsize});
        if (log.Progress.size() == 3)
            sender->CancelCopy();
    };
    transfer->Execute();
    TWebTransferItem* first = transfer->Items()[0];
    EXPECT_FALSE(first->Succeeded);
    EXPECT_TRUE(first->Cancelled);
    EXPECT_EQ(log.Progress.size(), 3u) << "stops at the next block";
    EXPECT_FALSE(FileExists(target_ / "big.bin"));
    EXPECT_FALSE(FileExists(target_ / "small.txt"));
    EXPECT_TRUE(second->Succeeded);
    EXPECT_EQ(Join(log.Lines), "FileStart 0\nCopyDone\n");
    EXPECT_TRUE(transfer->CancelRequested) << "stays set until the next run";
}

// A cancel (here from a timer, as a host's Cancel button comes through the
// message queue) ends a download at once, whatever the server does: while
// its headers drip, while its body drips, and while it says nothing after
// its headers. No event tells of a failure, no partial file stays.
TEST_F(HttpDownload, CancelEndsADownloadThatDripsAtOnce)
{
    HttpTestServer::Options options;
    options.drip = {"small.txt"};
    options.dripAll = {"dated.txt"};
    options.dripInterval = 2;
    HttpTestServer dripping(served_->Path(), options);
    options.dripInterval = 120;
    HttpTestServer silent(served_->Path(), options);
    const struct {
        const HttpTestServer& server;
        const char* path;
    } cases[] = {{dripping, "dated.txt"}, {dripping, "small.txt"}, {silent, "small.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server.Url(c.path));
        TempDir target;
        auto transfer = MakeTransfer(c.server.Url(c.path), "out.bin");
        transfer->Items()[0]->TargetDir = target.Path();
        transfer->Timeout = 30;
        transfer->Deadline = 7200;
        EventLog log(*transfer);
        cancelling = transfer.get();
        const UINT_PTR timer = SetTimer(nullptr, 0, 2500, &CancelOnTimer);
        const DWORD start = GetTickCount();
        transfer->Execute();
        const DWORD took = GetTickCount() - start;
        KillTimer(nullptr, timer);
        cancelling = nullptr;
        EXPECT_TRUE(transfer->Items()[0]->Cancelled);
        EXPECT_FALSE(transfer->Items()[0]->Succeeded);
        EXPECT_EQ(Join(log.Problems()), "");
        EXPECT_FALSE(FileExists(target / "out.bin"));
        // Far less than the 30 s of silence or the next byte of the silent server.
        EXPECT_LT(took, 20000u);
    }
}

TEST_F(HttpDownload, CopyNewerOnlyAgainstLastModified)
{
    const TDateTime serverDate = SystemTimeToDateTime(SYSTEMTIME{2024, 3, 2, 5, 10, 20, 30, 0});
    {
        auto transfer = MakeTransfer(server_->Url("dated.txt"));
        TWebTransferItem* item = transfer->Items()[0];
        item->CopyNewerOnly = true;
        item->FileDate = serverDate;
        EventLog log(*transfer);
        transfer->Execute();
        EXPECT_FALSE(item->Succeeded);
        EXPECT_TRUE(item->NotNewer);
        EXPECT_DOUBLE_EQ(item->NewFileDate, serverDate);
        EXPECT_EQ(Join(log.Problems()),
                  "NoNewFileFound dated.txt " + std::to_string(serverDate) + " " + std::to_string(serverDate) + "\n");
        EXPECT_FALSE(FileExists(target_ / "dated.txt"));
    }
    {
        auto transfer = MakeTransfer(server_->Url("dated.txt"));
        TWebTransferItem* item = transfer->Items()[0];
        item->CopyNewerOnly = true;
        item->FileDate = serverDate - 1.0 / 86400;  // a second older
        transfer->Execute();
        EXPECT_TRUE(item->Succeeded);
        EXPECT_FALSE(item->NotNewer);
        EXPECT_DOUBLE_EQ(item->NewFileDate, serverDate);
        EXPECT_EQ(ReadAll(target_ / "dated.txt"), "dated\n");
    }
    {
        // A date check handler decides instead of CopyNewerOnly.
        auto transfer = MakeTransfer(server_->Url("dated.txt"), "checked.txt");
        TWebTransferItem* item = transfer->Items()[0];
        item->CopyNewerOnly = true;
        item->FileDate = serverDate + 10;
        TDateTime seen = 0;
        transfer->OnFileDateCheck = [&](TWebTransfer*, int idx, TDateTime date, bool& allow) {
            EXPECT_EQ(idx, 0);
            seen = date;
            allow = true;
        };
        transfer->Execute();
        EXPECT_DOUBLE_EQ(seen, serverDate);
        EXPECT_TRUE(item->Succeeded);
        EXPECT_FALSE(item->NotNewer);
    }
}

TEST_F(HttpDownload, ExistingTargetsUniqueNamesAndRefusedOverwrite)
{
    WriteAll(target_ / "small.txt", "old");
    {
        auto transfer = MakeTransfer(server_->Url("small.txt"));
        transfer->CreateUniqueFilenames = true;
        EventLog log(*transfer);
        transfer->Execute();
        transfer->Execute();
        EXPECT_EQ(ReadAll(target_ / "small.txt"), "old");
        EXPECT_EQ(ReadAll(target_ / "small(1).txt"), "small file\n");
        EXPECT_EQ(ReadAll(target_ / "small(2).txt"), "small file\n");
        EXPECT_EQ(transfer->LastTargetFile, target_ / "small.txt") << "the name before it was made unique";
    }
    {
        auto transfer = MakeTransfer(server_->Url("small.txt"));
        transfer->OnCopyOverWrite = [](TWebTransfer*, const std::string&, bool& allow) { allow = false; };
        transfer->Execute();
        EXPECT_FALSE(transfer->Items()[0]->Succeeded);
        EXPECT_EQ(ReadAll(target_ / "small.txt"), "old");
    }
    {
        auto transfer = MakeTransfer(server_->Url("small.txt"));
        transfer->Execute();
        EXPECT_TRUE(transfer->Items()[0]->Succeeded);
        EXPECT_EQ(ReadAll(target_ / "small.txt"), "small file\n") << "overwritten";
    }
}

TEST_F(HttpDownload, TargetFoldersAreCreatedAndAnUncreatableTargetIsError3)
{
    auto transfer = MakeTransfer(server_->Url("small.txt"));
    transfer->Items()[0]->TargetDir = target_ / "a\\b\\c";
    transfer->Execute();
    EXPECT_EQ(ReadAll(target_ / "a\\b\\c\\small.txt"), "small file\n");

    CreateDirectoryA((target_ / "dir.txt").c_str(), nullptr);
    auto blocked = MakeTransfer(server_->Url("small.txt"), "dir.txt");
    EventLog log(*blocked);
    blocked->Execute();
    EXPECT_FALSE(blocked->Items()[0]->Succeeded);
    const std::string target = target_ / "dir.txt";
    EXPECT_EQ(Join(log.Problems()), "Error 3\nErrorInfo 3 Cannot create file " + target + "\n");
}

TEST_F(HttpDownload, FailedWriteRaisesAndLeavesNoPartialFile)
{
    // The target is a link to a device that is always full.
    ASSERT_EQ(RunHost("/bin/ln", {"-s", "/dev/full", UnixPathOf(target_ / "big.bin")}), 0);
    auto transfer = MakeTransfer(server_->Url("big.bin"));
    transfer->ShowDialog = true;
    EXPECT_THROW(transfer->Execute(), rtl::EInOutError);
    EXPECT_EQ(GetFileAttributesA((target_ / "big.bin").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(transfer->DialogControls(), nullptr) << "the form went with the run";
    EXPECT_EQ(WaitForWindow("Downloading ...", "", 0), nullptr);
}

TEST_F(HttpDownload, InactiveItemsAreSkippedAndNumbersCountActiveOnes)
{
    auto transfer = MakeTransfer(server_->Url("small.txt"), "one.txt");
    transfer->Items()[0]->Active = false;
    transfer->Items()[0]->Succeeded = true;
    for (const char* name : {"two.txt", "three.txt"}) {
        TWebTransferItem* item = transfer->Items().Add();
        item->URL = server_->Url("small.txt");
        item->TargetDir = target_.Path();
        item->TargetFilename = name;
    }
    EventLog log(*transfer);
    std::vector<std::string> fileLabels;
    bool clipOpen = false;
    transfer->OnCopyProgress = [&](TWebTransfer* sender, int fileidx, uint32_t size, uint32_t totsize) {
        log.Progress.push_back({fileidx, size, totsize});
        fileLabels.push_back(sender->DialogControls()->FileLabel->Caption());
        clipOpen = sender->DialogControls()->Animate->IsOpen();
    };
    transfer->Execute();
    EXPECT_EQ(Join(log.Lines), "FileStart 1\nFileDone 1\nFileStart 2\nFileDone 2\nCopyDone\n");
    ASSERT_EQ(log.Progress.size(), 2u);
    EXPECT_EQ(log.Progress[0].fileidx, 1);
    EXPECT_EQ(log.Progress[1].fileidx, 2);
    const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
    EXPECT_EQ(fileLabels[0], "File : 1 of 2 : small.txt from " + host);
    EXPECT_EQ(fileLabels[1], "File : 2 of 2 : small.txt from " + host);
    EXPECT_TRUE(clipOpen) << "the animation comes from this module's resources";
    EXPECT_TRUE(transfer->Items()[0]->Succeeded) << "an inactive item keeps its flags";
    EXPECT_FALSE(FileExists(target_ / "one.txt"));
    EXPECT_TRUE(transfer->Items()[1]->Succeeded && transfer->Items()[2]->Succeeded);
}

TEST_F(HttpDownload, WebtoolPrintsEventsAndAnswersWithTheItemsSuccess)
{
    const std::string tool = BinaryDir() + "\\tools\\webtool\\webtool.exe";
    std::string output;
    EXPECT_EQ(
        RunWindows("\"" + tool + "\" get " + server_->Url("small.txt") + " \"" + target_.Path() + "\"", "", &output), 0)
        << output;
    EXPECT_EQ(output,
              "FileStart idx=0\r\nCopyProgress fileidx=1 size=11 totsize=11\r\nFileDone idx=0\r\n"
              "CopyDone\r\nSucceeded=1\r\n");
    EXPECT_EQ(ReadAll(target_ / "small.txt"), "small file\n");
    output.clear();
    EXPECT_EQ(
        RunWindows("\"" + tool + "\" get " + server_->Url("gone.txt") + " \"" + target_.Path() + "\"", "", &output), 1);
    EXPECT_NE(output.find("ErrorInfo ErrorCode=404 ErrorInfo=Returned http error code 404"), std::string::npos)
        << output;
}

// An event handler that throws ends the run: the exception reaches the
// caller, the partial target and the form are gone.
TEST_F(HttpDownload, ThrowingHandlerLeavesNoPartialFileOrForm)
{
    auto transfer = MakeTransfer(server_->Url("big.bin"));
    transfer->ShowDialog = true;
    transfer->OnCopyProgress = [](TWebTransfer*, int, uint32_t, uint32_t) { throw std::runtime_error("host failed"); };
    EXPECT_THROW(transfer->Execute(), std::runtime_error);
    EXPECT_FALSE(FileExists(target_ / "big.bin"));
    EXPECT_EQ(transfer->DialogControls(), nullptr);
}
