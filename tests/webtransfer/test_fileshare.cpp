// File-share copies of the transfer component: UNC paths (a share of the
// Wine prefix mapped onto a temporary folder), errors, dates and cancelling.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "common/TestSupport.h"
#include "webtransfer/EventLog.h"
#include "webtransfer/HttpTestServer.h"
#include "webtransfer/WebTransfer.h"

using namespace testsupport;
using namespace webtransfer;

namespace {

// Builds a deterministic filler of the given size: each byte is the low 8 bits of (i * 7919) >> 3.
// For example, i = 1 gives 989, which is stored as 989 - 3 * 256 = 221. Because the bytes vary, a
// copy with a missing or misplaced block compares unequal.
std::string Bytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919) >> 3);
    return bytes;
}

// Each test gets a fresh \\testhost\<share> that resolves to source_. source_ holds data.bin and
// empty.bin, and target_ starts empty as the usual destination folder.
class FileShare : public ::testing::Test {
protected:
    void SetUp() override
    {
        // \\testhost\<share> is the folder source_ (Wine resolves UNC paths
        // through links under dosdevices\unc).
        char prefix[MAX_PATH] = {0};
        // Without WINEPREFIX there is no dosdevices folder to link into, so SetUp stops and the
        // test fails here.
        ASSERT_GT(GetEnvironmentVariableA("WINEPREFIX", prefix, sizeof prefix), 0u);
        // The process id keeps share names apart between test processes running at the same time.
        // counter_ keeps them apart between the tests of one process, so no test sees a link left
        // by another.
        share_ = "share" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter_);
        link_ = std::string(prefix) + "/dosdevices/unc/testhost/" + share_;
        // The sh script receives link_ as $1 and the Unix path of source_ as $2 ("sh" fills $0).
        // It creates the parent folders, then points the link at source_. With -n, an existing
        // link to a folder is replaced rather than followed into.
        ASSERT_EQ(RunHost("/bin/sh", {"-c", "mkdir -p \"$(dirname \"$1\")\" && ln -sfn \"$2\" \"$1\"", "sh", link_,
                                      UnixPathOf(source_.Path())}),
                  0);
        // 200 * 1024 + 17 = 204817 bytes is twelve full 16384-byte blocks (196608) plus 8209, so
        // the copy ends with a partial block.
        WriteAll(source_ / "data.bin", Bytes(200 * 1024 + 17));
        WriteAll(source_ / "empty.bin", "");
    }
    void TearDown() override { RunHost("/bin/rm", {"-f", link_}); }

    // For example, Unc("data.bin") gives \\testhost\share<pid>_<n>\data.bin.
    std::string Unc(const std::string& name) const { return "\\\\testhost\\" + share_ + "\\" + name; }

    // Builds a transfer with no dialog and one wpFile item aimed at target_. An empty
    // targetFilename keeps the source's name, as the tests expect target_ / "data.bin" to appear.
    std::unique_ptr<TWebTransfer> MakeTransfer(const std::string& url, const std::string& targetFilename = "")
    {
        auto transfer = std::make_unique<TWebTransfer>();
        transfer->ShowDialog = false;
        TWebTransferItem* item = transfer->Items().Add();
        item->Protocol = TWebTransferProtocol::wpFile;
        item->URL = url;
        item->TargetDir = target_.Path();
        item->TargetFilename = targetFilename;
        return transfer;
    }

    // One counter is shared by every FileShare test in the process and is incremented in each
    // SetUp.
    static inline int counter_ = 0;
    std::string share_;
    std::string link_;
    TempDir source_;
    TempDir target_;
};

}  // namespace

TEST_F(FileShare, UncCopyArrivesWholeWithProgressAndLabel)
{
    auto transfer = MakeTransfer(Unc("data.bin"));
    EventLog log(*transfer);
    std::string fileLabel;
    // This handler records progress into log itself, and reads the file label while the copy is
    // still running.
    transfer->OnCopyProgress = [&](TWebTransfer* sender, int fileidx, uint32_t size, uint32_t totsize) {
        log.Progress.push_back({fileidx, size, totsize});
        // The dialog's controls can be read even with ShowDialog off, and the caption is set per
        // file before progress is reported.
        fileLabel = sender->DialogControls()->FileLabel->Caption();
    };
    transfer->Execute();
    TWebTransferItem* item = transfer->Items()[0];
    EXPECT_TRUE(item->Succeeded) << Join(log.Lines);
    EXPECT_EQ(Join(log.Lines), "FileStart 0\nFileDone 0\nCopyDone\n");
    EXPECT_EQ(ReadAll(target_ / "data.bin"), ReadAll(source_ / "data.bin"));
    ASSERT_FALSE(log.Progress.empty());
    EXPECT_EQ(log.Progress.back().size, 200u * 1024 + 17);
    EXPECT_EQ(log.Progress.back().totsize, 200u * 1024 + 17);
    // The first report comes after one 16384-byte block, and the last one equals the whole 204817
    // bytes.
    EXPECT_EQ(log.Progress.front().size, 16384u);
    EXPECT_EQ(fileLabel, "File : data.bin from \\\\testhost\\" + share_ + "\\");
    EXPECT_EQ(transfer->LastTargetFile, target_ / "data.bin");
}

TEST_F(FileShare, ErrorsAndSpecialSources)
{
    const std::string missing = Unc("missing.bin");
    const struct {
        std::string url, targetDir, targetFilename;
        bool succeeded;
        std::string events;
    } cases[] = {
        {source_ / "data.bin", source_.Path(), "", false,
         "Error 0\nErrorInfo 0 Cannot copy identical files " + (source_ / "data.bin") + "\n"},
        {missing, target_.Path(), "", false, "Error 1\nErrorInfo 1 Cannot open source file " + missing + "\n"},
        {"FILE://" + Unc("data.bin"), target_.Path(), "viaprefix.bin", true, ""},
        {Unc("empty.bin"), target_.Path(), "", true, ""},
    };
    // TargetDir is set after MakeTransfer because the first case must aim at the source folder
    // itself.
    for (const auto& c : cases) {
        auto transfer = MakeTransfer(c.url, c.targetFilename);
        transfer->Items()[0]->TargetDir = c.targetDir;
        EventLog log(*transfer);
        transfer->Execute();
        EXPECT_EQ(transfer->Items()[0]->Succeeded, c.succeeded) << c.url;
        EXPECT_EQ(Join(log.Problems()), c.events) << c.url;
    }
    EXPECT_EQ(ReadAll(target_ / "viaprefix.bin"), ReadAll(source_ / "data.bin"));
    EXPECT_EQ(ReadAll(target_ / "empty.bin"), "");
    // The identical-file refusal must happen before the target is opened; otherwise the source
    // would be truncated.
    EXPECT_EQ(ReadAll(source_ / "data.bin").size(), 200u * 1024 + 17) << "the identical file is untouched";
}

// Cancelling in the first progress callback stops after exactly one block. The 16384 bytes already
// written stay in the target, and the item ends Cancelled but not Succeeded.
TEST_F(FileShare, CancelledCopyKeepsWhatWasCopied)
{
    auto transfer = MakeTransfer(Unc("data.bin"));
    EventLog log(*transfer);
    transfer->OnCopyProgress = [&](TWebTransfer* sender, int, uint32_t size, uint32_t totsize) {
        log.Progress.push_back({1, size, totsize});
        sender->CancelCopy();
    };
    transfer->Execute();
    EXPECT_FALSE(transfer->Items()[0]->Succeeded);
    EXPECT_TRUE(transfer->Items()[0]->Cancelled);
    EXPECT_EQ(log.Progress.size(), 1u);
    EXPECT_EQ(ReadAll(target_ / "data.bin").size(), 16384u);
}

TEST_F(FileShare, FailedWriteIsError5AndLeavesNoPartialFile)
{
    // The target name is a link to /dev/full, so every write to it fails for lack of space.
    ASSERT_EQ(RunHost("/bin/ln", {"-s", "/dev/full", UnixPathOf(target_ / "data.bin")}), 0);
    auto transfer = MakeTransfer(Unc("data.bin"));
    EventLog log(*transfer);
    transfer->Execute();
    EXPECT_FALSE(transfer->Items()[0]->Succeeded);
    EXPECT_EQ(Join(log.Problems()),
              "Error 5\nErrorInfo 5 Error writing to destination file " + (target_ / "data.bin") + "\n");
    // The path must no longer exist at all. The partial file, together with the link it was
    // reached through, has been deleted after the error 5.
    EXPECT_EQ(GetFileAttributesA((target_ / "data.bin").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FileShare, CopyNewerOnlyComparesTheLocalLastWriteTime)
{
    // The time is set and then read back, so the test uses exactly what the file system stored. It
    // is converted to local time, the form in which the comparison is expected to happen.
    SetFileTimeUtc(source_ / "data.bin", 2023, 7, 1, 8, 0, 0);
    HANDLE file =
        CreateFileA((source_ / "data.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME written{}, local{};
    GetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);
    FileTimeToLocalFileTime(&written, &local);
    const TDateTime sourceDate = FileTimeToDateTime(local);

    auto transfer = MakeTransfer(Unc("data.bin"));
    TWebTransferItem* item = transfer->Items()[0];
    item->CopyNewerOnly = true;
    item->FileDate = sourceDate;
    EventLog log(*transfer);
    transfer->Execute();
    EXPECT_FALSE(item->Succeeded);
    EXPECT_TRUE(item->NotNewer);
    // NoNewFileFound carries the URL and two dates, which are equal here because FileDate was set
    // to the source's own date.
    EXPECT_EQ(Join(log.Problems()), "NoNewFileFound " + Unc("data.bin") + " " + std::to_string(sourceDate) + " " +
                                        std::to_string(sourceDate) + "\n");
    EXPECT_FALSE(FileExists(target_ / "data.bin"));

    // The same transfer runs again with a strictly earlier FileDate, so the source now counts as
    // newer and NewFileDate takes the source's date.
    item->FileDate = sourceDate - 1;
    transfer->Execute();
    EXPECT_TRUE(item->Succeeded);
    EXPECT_DOUBLE_EQ(item->NewFileDate, sourceDate);
}

namespace {

// Records the network-connection calls instead of making them.
class RecordingTransfer : public TWebTransfer {
public:
    // Calls lists the intercepted calls in order, as "add <remote> <user> <password>" or "cancel
    // <remote>".
    std::vector<std::string> Calls;
    // These are returned in place of the connection results: 0 means success, and any other value
    // stands for a failure code.
    unsigned long AddResult = 0, CancelResult = 0;

protected:
    unsigned long NetAddConnection(const std::string& remote, const std::string& user,
                                   const std::string& password) override
    {
        Calls.push_back("add " + remote + " " + user + " " + password);
        return AddResult;
    }
    unsigned long NetCancelConnection(const std::string& remote) override
    {
        Calls.push_back("cancel " + remote);
        return CancelResult;
    }
};

}  // namespace

// If the add succeeds, the copy runs and the connection is cancelled afterwards. If the add fails,
// there is no copy and no cancel. If only the cancel fails, the file is still copied, but the item
// fails with ConnectError.
TEST_F(FileShare, ShareHostIsConnectedAroundTheCopy)
{
    const std::string host = "\\\\testhost\\" + share_;
    const struct {
        unsigned long addResult, cancelResult;
        bool succeeded;
        std::string calls, events;
    } cases[] = {
        {0, 0, true, "add " + host + " u p\ncancel " + host + "\n", ""},
        {ERROR_NO_NETWORK, 0, false, "add " + host + " u p\n", "ConnectError\n"},
        {0, ERROR_NOT_CONNECTED, false, "add " + host + " u p\ncancel " + host + "\n", "ConnectError\n"},
    };
    for (const auto& c : cases) {
        TempDir target;
        RecordingTransfer transfer;
        transfer.ShowDialog = false;
        transfer.AddResult = c.addResult;
        transfer.CancelResult = c.cancelResult;
        TWebTransferItem* item = transfer.Items().Add();
        item->Protocol = TWebTransferProtocol::wpFile;
        // The relative URL is resolved against FTPHost. The copy still reaches the file through
        // the Wine UNC link, since the stubbed add connects nothing.
        item->URL = "data.bin";
        item->FTPHost = host;
        item->FTPUserID = "u";
        item->FTPPassword = "p";
        item->TargetDir = target.Path();
        EventLog log(transfer);
        transfer.Execute();
        EXPECT_EQ(item->Succeeded, c.succeeded) << c.calls;
        EXPECT_EQ(Join(transfer.Calls), c.calls);
        EXPECT_EQ(Join(log.Problems()), c.events) << c.calls;
        // The file exists exactly when the add succeeded, even in the case where the failed cancel
        // fails the item.
        EXPECT_EQ(FileExists(target / "data.bin"), c.addResult == 0) << c.calls;
    }
}

// An exception out of an event handler during the copy still cancels the
// share's connection on its way out of the run.
TEST_F(FileShare, ShareConnectionIsCancelledWhenAHandlerThrows)
{
    const std::string host = "\\\\testhost\\" + share_;
    TempDir target;
    // An existing target makes the copy ask OnCopyOverWrite, the handler that throws.
    WriteAll(target / "data.bin", "older copy");
    RecordingTransfer transfer;
    transfer.ShowDialog = false;
    transfer.OnCopyOverWrite = [](TWebTransfer*, const std::string&, bool&) {
        throw std::runtime_error("handler failed");
    };
    TWebTransferItem* item = transfer.Items().Add();
    item->Protocol = TWebTransferProtocol::wpFile;
    item->URL = "data.bin";
    item->FTPHost = host;
    item->TargetDir = target.Path();
    EXPECT_THROW(transfer.Execute(), std::runtime_error);
    // With no user or password set, the add line has two spaces after the host. The cancel still
    // follows the exception.
    EXPECT_EQ(Join(transfer.Calls), "add " + host + "  \ncancel " + host + "\n");
}
