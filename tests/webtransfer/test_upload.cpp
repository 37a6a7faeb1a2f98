// HTTP uploads of the transfer component against the loopback upload server.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "common/TestSupport.h"
#include "webtransfer/EventLog.h"
#include "webtransfer/LoopbackServer.h"
#include "webtransfer/WebTransfer.h"

using namespace testsupport;
using namespace webtransfer;

namespace {

// Gives the same bytes for the same size. It is a 32-bit linear congruential sequence (multiply by
// 1103515245, add 12345, wrap) seeded with 777. Each byte is the low 8 bits of state >> 16.
std::string Bytes(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t state = 777;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

class HttpUpload : public ::testing::Test {
protected:
    // One server and one receive directory serve the whole suite. They are made before the first
    // test and deleted after the last, so received files build up and each test must use remote
    // names of its own.
    static void SetUpTestSuite()
    {
        received_ = new TempDir;
        server_ = new UploadTestServer(received_->Path());
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete received_;
    }

    // A component without dialog with one upload item of the local file.
    std::unique_ptr<TWebTransfer> MakeTransfer(const std::string& url, const std::string& localName,
                                               TWebTransferHTTPCommand command = TWebTransferHTTPCommand::hcPost)
    {
        // URL is the destination. TargetDir and TargetFilename together name the local file that
        // is sent.
        auto transfer = std::make_unique<TWebTransfer>();
        transfer->ShowDialog = false;
        TWebTransferItem* item = transfer->Items().Add();
        item->Protocol = TWebTransferProtocol::wpHttpUpload;
        item->URL = url;
        item->TargetDir = source_.Path();
        item->TargetFilename = localName;
        item->HTTPCommand = command;
        return transfer;
    }

    static TempDir* received_;
    static UploadTestServer* server_;
    TempDir source_;
};

// The static members are defined out of the class and stay null until SetUpTestSuite runs.
TempDir* HttpUpload::received_ = nullptr;
UploadTestServer* HttpUpload::server_ = nullptr;

}  // namespace

// Two methods times three sizes (0, 1 and 300000 bytes) give six uploads.
TEST_F(HttpUpload, PostAndPutBodiesArriveByteIdenticalOnTheUrlsPort)
{
    WriteAll(source_ / "empty.bin", "");
    WriteAll(source_ / "one.bin", "z");
    WriteAll(source_ / "big.bin", Bytes(300000));
    for (auto command : {TWebTransferHTTPCommand::hcPost, TWebTransferHTTPCommand::hcPut}) {
        const std::string method = command == TWebTransferHTTPCommand::hcPut ? "PUT" : "POST";
        for (const std::string name : {"empty.bin", "one.bin", "big.bin"}) {
            // Prefixing the method keeps POST and PUT uploads of the same file from overwriting
            // each other on the server.
            const std::string remote = method + "-" + name;
            auto transfer = MakeTransfer(server_->Url("in/" + remote), name, command);
            EventLog log(*transfer);
            transfer->Execute();
            EXPECT_TRUE(transfer->Items()[0]->Succeeded) << remote << "\n" << Join(log.Lines);
            EXPECT_EQ(Join(log.Lines), "FileStart 0\nFileDone 0\nCopyDone\n") << remote;
            ASSERT_TRUE(FileExists(*received_ / remote)) << remote;
            EXPECT_EQ(ReadAll(*received_ / remote), ReadAll(source_ / name)) << remote;
            const auto size = static_cast<uint32_t>(ReadAll(source_ / name).size());
            // An empty body may produce no progress events, so the progress values are checked
            // only for non-empty files.
            if (size > 0) {
                ASSERT_FALSE(log.Progress.empty());
                EXPECT_EQ(log.Progress.back().size, size);
                EXPECT_EQ(log.Progress.back().totsize, size);
            }
            const auto requests = server_->Log();
            ASSERT_FALSE(requests.empty());
            // The last server log line must name the method, the path and the file's size, which
            // appears twice.
            EXPECT_EQ(requests.back(),
                      method + " /in/" + remote + " " + std::to_string(size) + " " + std::to_string(size));
        }
    }
}

TEST_F(HttpUpload, CompletionCaptionSaysUploading)
{
    // ShowDialog is off in MakeTransfer, yet the hidden form's caption still shows the upload
    // wording.
    WriteAll(source_ / "c.bin", Bytes(20000));
    auto transfer = MakeTransfer(server_->Url("c.bin"), "c.bin");
    transfer->ShowCompletion = true;
    std::string caption;
    transfer->OnCopyProgress = [&](TWebTransfer* sender, int, uint32_t, uint32_t) {
        caption = sender->DialogControls()->Form->Caption();
    };
    transfer->Execute();
    EXPECT_TRUE(transfer->Items()[0]->Succeeded);
    EXPECT_EQ(caption, "Uploading : 100% completed");
}

TEST_F(HttpUpload, FailuresAreReportedAndNotSuccess)
{
    WriteAll(source_ / "data.bin", Bytes(5000));
    // A port that was free a moment ago: nothing listens there.
    std::string refusedUrl;
    {
        // The server lives only in this block, so its port has just been released when the loop
        // uses the URL.
        TempDir scratch;
        UploadTestServer gone(scratch.Path());
        refusedUrl = gone.Url("x.bin");
    }
    const struct {
        std::string url, localName;
        std::string events;  // problem events; a trailing "*" matches any rest of the text
    } cases[] = {
        {server_->Url("status/500/x.bin"), "data.bin", "Error 500\nErrorInfo 500 Returned http error code 500\n"},
        {server_->Url("status/404/x.bin"), "data.bin", "Error 404\nErrorInfo 404 Returned http error code 404\n"},
        {server_->Url("status/301/x.bin"), "data.bin", "Error 301\nErrorInfo 301 Returned http error code 301\n"},
        {server_->Url("x.bin"), "missing.bin", ""},
        {refusedUrl, "data.bin", "Error 12029\nErrorInfo 12029 *"},
    };
    // The missing local file case expects failure with no problem events at all.
    for (const auto& c : cases) {
        auto transfer = MakeTransfer(c.url, c.localName);
        EventLog log(*transfer);
        transfer->Execute();
        EXPECT_FALSE(transfer->Items()[0]->Succeeded) << c.url;
        const std::string events = Join(log.Problems());
        // A trailing '*' turns the check into a prefix match, because the text after the code is
        // not fixed by the test.
        if (!c.events.empty() && c.events.back() == '*')
            EXPECT_EQ(events.substr(0, c.events.size() - 1), c.events.substr(0, c.events.size() - 1)) << c.url;
        else
            EXPECT_EQ(events, c.events) << c.url;
    }
}

TEST_F(HttpUpload, ConnectionClosedByTheServerFailsTheUpload)
{
    // 4 MiB gives the server time to drop the connection while the body is still being sent. Only
    // the first problem is checked, and only that it is an error event.
    WriteAll(source_ / "big.bin", Bytes(4 * 1024 * 1024));
    auto transfer = MakeTransfer(server_->Url("close/big.bin"), "big.bin");
    EventLog log(*transfer);
    transfer->Execute();
    EXPECT_FALSE(transfer->Items()[0]->Succeeded);
    ASSERT_FALSE(log.Problems().empty());
    EXPECT_EQ(log.Problems()[0].rfind("Error ", 0), 0u) << Join(log.Lines);
}

TEST_F(HttpUpload, CancelEndsTheRequestWithoutWaitingForAnAnswer)
{
    // 16 MiB is large enough that two progress events arrive well before the body is finished.
    // Cancelling on the second event leaves the server waiting.
    WriteAll(source_ / "big.bin", Bytes(16 * 1024 * 1024));
    auto transfer = MakeTransfer(server_->Url("slow/cancelled.bin"), "big.bin");
    EventLog log(*transfer);
    transfer->OnCopyProgress = [&](TWebTransfer* sender, int, uint32_t size, uint32_t totsize) {
        log.Progress.push_back({1, size, totsize});
        if (log.Progress.size() == 2)
            sender->CancelCopy();
    };
    // The server still waits for the rest of the body: a client that waited
    // for its answer would never return.
    auto finished = std::make_shared<std::promise<void>>();
    // The promise is shared with the thread, so it outlives this test frame if the thread is still
    // running.
    std::future<void> result = finished->get_future();
    // The thread is detached so a hanging Execute cannot block the join. Any exception it throws
    // is handed to the future.
    std::thread([&transfer, finished] {
        try {
            transfer->Execute();
            finished->set_value();
        } catch (...) {
            finished->set_exception(std::current_exception());
        }
    }).detach();
    // On timeout the thread still uses `transfer` and `log`, which live on this frame. The test
    // therefore flushes output, deletes the server and ends the process instead of returning.
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the upload hangs";
        std::fflush(stdout);
        // The hanging run still uses this test's objects: stop the server and leave.
        delete server_;
        ExitProcess(1);
    }
    // get() rethrows any exception from Execute, which fails the test.
    result.get();  // an exception of the run is the test's failure
    EXPECT_FALSE(transfer->Items()[0]->Succeeded);
    EXPECT_TRUE(transfer->Items()[0]->Cancelled);
    EXPECT_EQ(log.Progress.size(), 2u);
    // A cancelled upload must leave no file on the server.
    EXPECT_FALSE(FileExists(*received_ / "cancelled.bin"));
}

TEST(HttpUploadHelpers, UrlPathPart)
{
    const struct {
        const char* url;
        const char* path;
    } cases[] = {
        {"http://host/a/b.php?x=1", "/a/b.php?x=1"},
        {"http://user:pw@host:8080/up", "/up"},
        {"http://host", "host"},
        {"host/path", "/path"},
    };
    // The path starts at the first slash after the host and keeps the query, while user info and
    // port are dropped. A URL without a path gives "host", and a URL without a scheme is cut at
    // its first slash.
    for (const auto& c : cases)
        EXPECT_EQ(TWebTransfer::UrlPathPart(c.url), c.path) << c.url;
}

TEST_F(HttpUpload, WebtoolUploadPrintsEventsAndAnswersWithTheItemsSuccess)
{
    WriteAll(source_ / "tool.txt", "by webtool");
    // The tool is expected to print one CRLF line per event and end with the item's Succeeded
    // flag.
    const std::string tool = "\"" + BinaryDir() + "\\tools\\webtool\\webtool.exe\" ";
    std::string output;
    EXPECT_EQ(
        RunWindows(tool + "upload \"" + (source_ / "tool.txt") + "\" " + server_->Url("t/tool-put.txt") + " --put", "",
                   &output),
        0);
    EXPECT_EQ(output,
              "FileStart idx=0\r\nCopyProgress fileidx=1 size=10 totsize=10\r\nFileDone idx=0\r\n"
              "CopyDone\r\nSucceeded=1\r\n");
    // 10 bytes, matching the size=10 in the printed progress line and in the server log.
    EXPECT_EQ(ReadAll(*received_ / "tool-put.txt"), "by webtool");
    EXPECT_EQ(server_->Log().back(), "PUT /t/tool-put.txt 10 10");
    output.clear();
    EXPECT_EQ(
        RunWindows(tool + "upload \"" + (source_ / "tool.txt") + "\" " + server_->Url("status/403/x.txt"), "", &output),
        1);
    EXPECT_NE(output.find("ErrorInfo ErrorCode=403 ErrorInfo=Returned http error code 403\r\n"), std::string::npos)
        << output;
}
