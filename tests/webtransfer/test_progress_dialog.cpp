// The progress form of the transfer component, driven by window messages
// from the component's own events.
#include <gtest/gtest.h>

#include <memory>

#include "common/DialogDriver.h"
#include "common/TestSupport.h"
#include "webtransfer/EventLog.h"
#include "webtransfer/WebTransfer.h"

using namespace testsupport;
using namespace webtransfer;

namespace {

// 204817 bytes in all.
constexpr uint32_t kSize = 200 * 1024 + 17;  // 13 blocks of a copy

class ProgressDialog : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so every test starts with a fresh copy of
    // data.bin.
    void SetUp() override { WriteAll(source_ / "data.bin", std::string(kSize, 'x')); }

    // The dialog options are left at their defaults. Each test switches on only the parts it
    // checks.
    std::unique_ptr<TWebTransfer> MakeTransfer()
    {
        auto transfer = std::make_unique<TWebTransfer>();
        TWebTransferItem* item = transfer->Items().Add();
        item->Protocol = TWebTransferProtocol::wpFile;
        item->URL = source_ / "data.bin";
        item->TargetDir = target_.Path();
        return transfer;
    }

    TempDir source_;
    TempDir target_;
};

}  // namespace

TEST_F(ProgressDialog, ShownFormCarriesLayoutAndTexts)
{
    auto transfer = MakeTransfer();
    transfer->ShowTime = true;
    transfer->ShowElapsedTime = true;
    transfer->ShowCompletion = true;
    bool visibleBeforeShow = true;
    rtl::TForm* shownForm = nullptr;
    transfer->OnBeforeDialogShow = [&](TWebTransfer*, rtl::TForm* form) {
        shownForm = form;
        visibleBeforeShow = form->Visible();
    };
    struct Seen {
        bool visible = false;
        int formHeight = 0, cancelTop = 0, cancelLeft = 0;
        std::string caption, progress, rate, time, elapsed;
        int bar = 0;
    } seen;
    // Each progress event overwrites `seen`, so after the run it holds the state at the last
    // event, when the copy is complete.
    transfer->OnCopyProgress = [&](TWebTransfer* sender, int, uint32_t, uint32_t) {
        const TWebTransferDialogControls* ui = sender->DialogControls();
        ASSERT_NE(ui, nullptr);
        seen.visible = ui->Form->Visible();
        seen.formHeight = ui->Form->Height();
        seen.cancelTop = ui->CancelButton->Top();
        seen.cancelLeft = ui->CancelButton->Left();
        seen.caption = ui->Form->Caption();
        seen.progress = ui->ProgressLabel->Caption();
        seen.rate = ui->RateLabel->Caption();
        seen.time = ui->TimeLabel->Caption();
        seen.elapsed = ui->ElapsedLabel->Caption();
        seen.bar = ui->ProgressBar->Position();
    };
    transfer->Execute();
    EXPECT_TRUE(transfer->Items()[0]->Succeeded);
    ASSERT_NE(shownForm, nullptr);
    EXPECT_FALSE(visibleBeforeShow);
    EXPECT_TRUE(seen.visible);
    EXPECT_EQ(seen.formHeight, 40 + 188 + GetSystemMetrics(SM_CYCAPTION));
    EXPECT_EQ(seen.cancelTop, 40 + 140);
    // 300 - 75 - 10 = 215.
    EXPECT_EQ(seen.cancelLeft, 300 - 75 - 10);
    EXPECT_EQ(seen.caption, "Copying : 100% completed");
    // 204817 bytes divided by 1000 is 204.817, shown to two places as 204.82.
    EXPECT_EQ(seen.progress, "Progress : 204.82 Kb of 204.82 Kb");
    // rfind with position 0 checks only the prefix, because the rate and elapsed texts depend on
    // timing.
    EXPECT_EQ(seen.rate.rfind("Transfer rate : ", 0), 0u) << seen.rate;
    EXPECT_EQ(seen.time, "Estimated time left : 0 sec.");
    EXPECT_EQ(seen.elapsed.rfind("Elapsed time : ", 0), 0u) << seen.elapsed;
    EXPECT_EQ(seen.bar, 100);
    // Once Execute returns, the form is gone and DialogControls gives null.
    EXPECT_EQ(transfer->DialogControls(), nullptr) << "closed and freed at the end of the run";
}

// The user closes the form during the run: with the close box allowed the
// form goes and the transfer carries on without it; without, it stays.
TEST_F(ProgressDialog, CloseBoxDuringTheRun)
{
    for (bool closeButton : {true, false}) {
        TempDir target;
        auto transfer = MakeTransfer();
        transfer->Items()[0]->TargetDir = target.Path();
        transfer->DlgShowCloseBtn = closeButton;
        int events = 0;
        bool formAfterClose = true;
        transfer->OnCopyProgress = [&](TWebTransfer* sender, int, uint32_t, uint32_t) {
            ++events;
            // WM_CLOSE is posted, not sent, so it is queued and handled at a later message pump.
            // The second event then observes the result.
            if (events == 1)
                PostMessageA(sender->DialogControls()->Form->Handle(), WM_CLOSE, 0, 0);
            if (events == 2)
                formAfterClose = sender->DialogControls() != nullptr;
        };
        transfer->Execute();
        // The copy succeeds either way. Only whether the form survives depends on DlgShowCloseBtn.
        EXPECT_EQ(formAfterClose, !closeButton) << closeButton;
        EXPECT_TRUE(transfer->Items()[0]->Succeeded) << closeButton;
        EXPECT_EQ(ReadAll(target / "data.bin").size(), kSize) << closeButton;
        EXPECT_EQ(transfer->DialogControls(), nullptr);
    }
}

TEST_F(ProgressDialog, CancelButtonStopsTheRunButCannotCloseTheFormEarly)
{
    auto transfer = MakeTransfer();
    EventLog log(*transfer);
    bool formStayed = false;
    // The lambda adds each progress entry to the log itself, so log.Progress counts exactly the
    // events this handler saw.
    transfer->OnCopyProgress = [&](TWebTransfer* sender, int, uint32_t size, uint32_t totsize) {
        log.Progress.push_back({1, size, totsize});
        const TWebTransferDialogControls* ui = sender->DialogControls();
        if (log.Progress.size() == 1) {
            // ProcessMessages delivers the click inside the handler. The form must still be there
            // and visible right after it.
            PostClick(ui->CancelButton->Handle());
            rtl::ProcessMessages();
            formStayed = sender->DialogControls() != nullptr && sender->DialogControls()->Form->Visible();
        }
    };
    transfer->Execute();
    EXPECT_TRUE(formStayed);
    // After the cancel no further blocks are reported, and the log shows CopyCancel followed by
    // CopyDone with no FileDone.
    EXPECT_EQ(log.Progress.size(), 1u);
    EXPECT_EQ(Join(log.Lines), "FileStart 0\nCopyCancel\nCopyDone\n");
    EXPECT_TRUE(transfer->Items()[0]->Cancelled);
    EXPECT_FALSE(transfer->Items()[0]->Succeeded);
    EXPECT_EQ(transfer->DialogControls(), nullptr);
}

TEST_F(ProgressDialog, OpenButtonsKeepTheFormUntilTheUserClosesIt)
{
    auto transfer = MakeTransfer();
    transfer->ShowOpenFile = true;
    transfer->ShowOpenFolder = true;
    EventLog log(*transfer);
    // With both open buttons on, Execute returns while the form stays up, and the cancel button
    // changes its caption to Close.
    transfer->Execute();
    const TWebTransferDialogControls* ui = transfer->DialogControls();
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(Join(log.Lines), "FileStart 0\nFileDone 0\nCopyDone\n");
    EXPECT_TRUE(ui->Form->Visible());
    EXPECT_EQ(ui->CancelButton->Caption(), "Close");
    EXPECT_EQ(ui->OpenFolderButton->Caption(), "Open folder");
    EXPECT_EQ(ui->OpenFileButton->Caption(), "Open file");
    EXPECT_TRUE(ui->OpenFolderButton->Enabled());
    EXPECT_TRUE(ui->OpenFileButton->Enabled());
    // 300 - 150 - 20 = 130 for the folder button. The file button sits 85 further left, at 45.
    EXPECT_EQ(ui->OpenFolderButton->Left(), 300 - 2 * 75 - 20);
    EXPECT_EQ(ui->OpenFileButton->Left(), 300 - 2 * 75 - 20 - 85);
    EXPECT_TRUE(transfer->TransferFinished);

    // Clicking Close frees the controls, so DialogControls becomes null.
    PostClick(ui->CancelButton->Handle());
    rtl::ProcessMessages();
    EXPECT_EQ(transfer->DialogControls(), nullptr);

    // After a cancelled run the open buttons stay disabled.
    transfer->OnCopyProgress = [](TWebTransfer* sender, int, uint32_t, uint32_t) { sender->CancelCopy(); };
    transfer->Execute();
    ASSERT_NE(transfer->DialogControls(), nullptr);
    EXPECT_FALSE(transfer->DialogControls()->OpenFileButton->Enabled());
    EXPECT_FALSE(transfer->DialogControls()->OpenFolderButton->Enabled());
    // A new run replaces a form that is still open.
    transfer->OnCopyProgress = nullptr;
    // This run starts while the cancelled run's form is still open. A successful run enables the
    // open buttons again.
    transfer->Execute();
    EXPECT_TRUE(transfer->DialogControls()->OpenFileButton->Enabled());
}

TEST_F(ProgressDialog, HiddenFormAndOptionalParts)
{
    auto transfer = MakeTransfer();
    // With ShowDialog off, the form is still created and its controls still exist, but it stays
    // hidden.
    transfer->ShowDialog = false;
    transfer->DlgShowCancel = false;
    transfer->ShowFileName = false;
    bool visible = true, cancelVisible = true, fileLabelVisible = true;
    int height = 0;
    std::string caption;
    transfer->OnCopyProgress = [&](TWebTransfer* sender, int, uint32_t, uint32_t) {
        const TWebTransferDialogControls* ui = sender->DialogControls();
        visible = ui->Form->Visible();
        cancelVisible = ui->CancelButton->Visible();
        fileLabelVisible = ui->FileLabel->Visible();
        height = ui->Form->Height();
        caption = ui->Form->Caption();
    };
    transfer->Execute();
    EXPECT_FALSE(visible);
    EXPECT_FALSE(cancelVisible);
    EXPECT_FALSE(fileLabelVisible);
    // 188 plus the caption bar, minus 20 with the file name line off.
    EXPECT_EQ(height, 188 + GetSystemMetrics(SM_CYCAPTION) - 20);
    // With ShowCompletion off, the caption has no percentage.
    EXPECT_EQ(caption, "Copying ...");
    EXPECT_TRUE(transfer->Items()[0]->Succeeded);
}
