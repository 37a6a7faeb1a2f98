// The exception object in this process: the exception-class groups applied
// to its own copy of the settings, its flags and first-time tests, the
// report-ready callbacks around the completion of its report, and the
// actions it offers to the stage-1 handlers before printing and sending.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crashreport/DeliverySupport.h"
#include "crashreport/engine/HostProcess.h"
#include "crashreport/engine/voskExceptConnection.h"
#include "crashreport/engine/voskExceptBugReport.h"
#include "crashreport/engine/voskExceptObject.h"
#include "rtl/Exceptions.h"
#include "webtransfer/LoopbackServer.h"

using namespace crashreport;

namespace {

uint32_t Addr(const void* P) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(P)); }

// A copy of this program's settings that a test may change.
TSettingsRef TestCopy()
{
    TSettingsRef module = NewSettings(GetModuleHandleA(nullptr));
    return CopySettings(*module);
}

rtl::TIntfRef<TIVEException> MakeException(TIVESettings& Settings, const void* Object, bool CanContinue = true)
{
    TExceptionParams p;
    p.ExceptObject = Object;
    p.ExceptAddress = Addr(reinterpret_cast<const void*>(&MakeException));
    p.CanContinue = CanContinue;
    p.Settings = &Settings;
    rtl::TIntfRef<TIVEException> e = NewException(p);
    e->SetPlWaitBox(false);
    return e;
}

TEST(ExceptionObject, ClassGroupsRefineItsOwnSettings)
{
    TSettingsRef settings = TestCopy();
    TIVESettings& s = *settings;
    s.WriteStr("F1Classes", "EOutOfMemory, EFileStreamError");
    s.WriteBool("F1NoBugRep", true);
    s.WriteBool("F1NoHandlers", true);
    s.WriteBool("F1NoSuspend", true);
    s.WriteInt("F1ShowCfg", 2);
    s.WriteStr("F1Assis", "F1Pages");
    s.WriteStr("F2Classes", "EStreamError");
    s.WriteBool("F2NoScrShot", true);
    s.WriteInt("F2ShowCfg", 3);
    s.WriteInt("GnShowCfg", 1);
    s.WriteStr("GnAssis", "GnPages");
    s.WriteInt("ScrShotDepth", 8);
    s.WriteBool("PauseThreads", true);

    const rtl::EFOpenError open("x");       // an ancestor in F1 (and one in F2)
    const rtl::EReadError read("x");        // an ancestor in F2
    const rtl::EConvertError convert("x");  // no group
    const struct {
        const void* object;
        bool report, screenshot, handlers, pause;
        int dialog;
        const char* assistant;
    } cases[] = {
        {&open, false, true, false, false, 2, "F1Pages"},
        {&read, true, false, true, true, 3, ""},
        {&convert, true, true, true, true, 1, "GnPages"},
        {nullptr, true, true, true, true, 1, "GnPages"},
    };
    for (const auto& c : cases) {
        auto e = MakeException(s, c.object);
        SCOPED_TRACE(e->GetExceptClass());
        EXPECT_EQ(e->GetBugReportWanted(), c.report);
        EXPECT_EQ(e->GetScreenShotWanted(), c.screenshot);
        EXPECT_EQ(e->GetScreenShotAttached(), c.screenshot);
        EXPECT_EQ(e->GetHandlersWanted(), c.handlers);
        EXPECT_EQ(e->GetPauseThreads(), c.pause);
        EXPECT_EQ(e->GetDialogKind(), c.dialog);
        EXPECT_EQ(e->GetAssistantName(), c.assistant);
        // The group changed the report's copy, not the settings it came from.
        EXPECT_TRUE(s.ReadBool("PauseThreads"));
        EXPECT_EQ(e->GetBugReportEx(false).empty(), !c.report);
    }
}

TEST(ExceptionObject, FlagsAndFirstTimeTests)
{
    TSettingsRef settings = TestCopy();
    const rtl::EConvertError error("bad\r\nnumber");
    auto stuck = MakeException(*settings, &error, false);
    stuck->SetCanContinue(true);
    EXPECT_FALSE(stuck->GetCanContinue());
    EXPECT_EQ(stuck->GetExceptClass(), "EConvertError");
    EXPECT_EQ(stuck->GetExceptMessage(), "bad\r\nnumber");

    auto e = MakeException(*settings, &error);
    e->SetCanContinue(false);
    EXPECT_FALSE(e->GetCanContinue());
    e->SetCanContinue(true);
    EXPECT_TRUE(e->GetCanContinue());
    EXPECT_TRUE(e->FirstAutoSave());
    EXPECT_FALSE(e->FirstAutoSave());
    EXPECT_TRUE(e->FirstReportReady());
    EXPECT_FALSE(e->FirstReportReady());
    EXPECT_EQ(e->GetPauseValue(), GetCurrentThreadId());

    // Phase 3 turns 4 once the dialog has been shown.
    e->SetPhase(3);
    EXPECT_EQ(e->GetPhase(), 3);
    static int shown = 0;
    static const TExceptionEngine engine{[](TIVEException&) { ++shown; }, nullptr};
    SetExceptionEngine(&engine);
    e->ShowDialog();
    SetExceptionEngine(nullptr);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(e->GetPhase(), 4);
    e->SetPhase(3);
    EXPECT_EQ(e->GetPhase(), 4);

    // One object behind every interface.
    auto intf = rtl::QueryIntf<IVEException>(static_cast<IVEException*>(e.get()));
    auto ex = rtl::QueryIntf<IVEExceptionEx>(intf.get());
    auto report = rtl::QueryIntf<IVEHandlerReport>(ex.get());
    ASSERT_TRUE(intf && ex && report);
    EXPECT_EQ(report->GetExceptionIntf(), intf.get());
    EXPECT_EQ(report->GetSettings(), static_cast<TIVESettings*>(e.get()));
    EXPECT_EQ(intf->GetCallstackCrc(3), 0u);
}

struct Told {
    bool complete;
    std::string text;
};
std::vector<Told> g_Told;
void NoteReady(bool Complete, const std::string& Text, IVEException*) { g_Told.push_back({Complete, Text}); }

TEST(ExceptionObject, ReportReadyCallbacksAroundCompletion)
{
    TSettingsRef settings = TestCopy();
    const rtl::EConvertError error("bad number");
    auto e = MakeException(*settings, &error);
    g_Told.clear();

    // Told at once, with the report as it stands.
    e->AddReportReadyProc(&NoteReady, true);
    ASSERT_EQ(g_Told.size(), 1u);
    EXPECT_FALSE(g_Told[0].complete);
    EXPECT_NE(g_Told[0].text.find("will be calculated soon"), std::string::npos);
    EXPECT_TRUE(e->GetReportReadyPending());
    e->AddReportReadyProc(&NoteReady, true);  // present already: not told again
    EXPECT_EQ(g_Told.size(), 1u);

    // Completion on the thread that asks for it tells the complete text.
    const std::string report = e->GetBugReport();
    ASSERT_EQ(g_Told.size(), 2u);
    EXPECT_TRUE(g_Told[1].complete);
    EXPECT_EQ(g_Told[1].text, report);
    EXPECT_EQ(report.find("will be calculated soon"), std::string::npos) << report;
    EXPECT_EQ(report.rfind("date/time", 0), 0u);
    EXPECT_NE(report.find("\r\nexception class "), std::string::npos);
    EXPECT_FALSE(e->GetReportReadyPending());
    EXPECT_TRUE(e->IsComplete());

    // A field set afterwards shows in the next text; a text set by hand
    // replaces the report and is told.
    e->SetFieldValue("ticket", "T-7");
    EXPECT_NE(e->GetBugReportEx(false).find("ticket"), std::string::npos);
    e->SetBugReport("edited report");
    ASSERT_EQ(g_Told.size(), 3u);
    EXPECT_EQ(g_Told[2].text, "edited report");
    EXPECT_EQ(e->GetBugReport(), "edited report");

    e->RemoveReportReadyProc(&NoteReady);
    e->SetBugReport("again");
    EXPECT_EQ(g_Told.size(), 3u);
}

// Records what the stage-1 handlers are asked and takes the save over.
std::vector<int> g_Actions;
void TakeSave(uint8_t Action, IVEException*, bool& Handled)
{
    g_Actions.push_back(Action);
    Handled = Action == kActionSave;
}

// Counts printed documents and keeps their names.
class TPageCounter final : public TPrintTarget {
public:
    HDC Choose(HWND) override
    {
        HDC screen = GetDC(nullptr);
        dc_ = CreateCompatibleDC(screen);
        bitmap_ = CreateCompatibleBitmap(screen, 200, 200);
        ReleaseDC(nullptr, screen);
        old_ = SelectObject(dc_, bitmap_);
        return dc_;
    }
    bool StartDocument(HDC, const std::string& Name) override
    {
        Documents.push_back(Name);
        return true;
    }
    bool StartPage(HDC) override { return true; }
    void EndPage(HDC) override { ++Pages; }
    void EndDocument(HDC) override {}
    void Release(HDC) override
    {
        SelectObject(dc_, old_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    std::vector<std::string> Documents;
    int Pages = 0;

private:
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
};

TEST(ExceptionObject, ActionsGoThroughTheStageOneHandlers)
{
    InitHandlerLists();
    EnterCriticalSection(HandlerListLock());
    HandlerLists().Procs[kStageAction].push_back({0, 0, reinterpret_cast<void*>(&TakeSave)});
    LeaveCriticalSection(HandlerListLock());
    g_Actions.clear();

    TSettingsRef settings = TestCopy();
    const rtl::EConvertError error("bad number");
    auto e = MakeException(*settings, &error);
    e->SetPrintBtnTxt("printed report");
    e->SetMailAddr("joe@example.org");
    e->SetMailViaMapi(true);
    e->SetMailViaMailto(false);
    e->SetUploadViaHttp(false);
    e->SetMailAsSmtpClient(false);
    e->SetMailAsSmtpServer(false);
    e->SetSendInBackgr(false);

    // Save: taken over by the handler, so no dialog comes.
    e->Save(nullptr);
    // Print: the complete report, under the report's own document name.
    TPageCounter printer;
    SetPrintTarget(&printer);
    e->Print(nullptr);
    SetPrintTarget(nullptr);
    EXPECT_EQ(printer.Documents, std::vector<std::string>{"printed report"});
    EXPECT_GE(printer.Pages, 1);
    // Send: the complete report through the stand-in MAPI library; a mail
    // program can't prove that the report went, so it does not count as
    // sent (it is kept).
    EXPECT_FALSE(e->GetSent());
    {
        deliverytest::MapiRecorder mapi;
        e->Send(nullptr);
        const auto messages = mapi.Messages();
        ASSERT_EQ(messages.size(), 1u);
        const auto files = deliverytest::Values(messages[0], "file");
        ASSERT_EQ(files.size(), 1u);
        const std::string attached = testsupport::ReadAll(mapi.File(files[0].substr(files[0].rfind('|') + 1)));
        EXPECT_EQ(attached.rfind("date/time", 0), 0u);
        EXPECT_NE(attached.find("\r\nexception class "), std::string::npos);
    }
    EXPECT_FALSE(e->GetSent());
    EXPECT_EQ(g_Actions, (std::vector<int>{kActionSave, kActionPrint, kActionSend}));

    EnterCriticalSection(HandlerListLock());
    HandlerLists().Procs[kStageAction].clear();
    LeaveCriticalSection(HandlerListLock());
}

// A report that goes on after its send started in the background ("AutoSend",
// "SendInBackgr"; FinishBugReport without waiting for the send) is closed
// by that send once it has ended, as a send in the foreground closes it:
// delivered, it is not saved; failed, it is saved. A send still held when
// the program ends (FinishSendsInBackground, at most the finish wait) leaves
// the report saved as one not sent, and nothing before: the report meanwhile
// is on the disk only as its pending copy.
TEST(ExceptionObject, ASendInTheBackgroundClosesItsReport)
{
    // The reporter's temporary folder (its send folders, the pending copies)
    // in a folder of the test's own.
    testsupport::TempDir temp;
    const hosttest::TempVariable at(temp.Path() + "\\");
    testsupport::TempDir root;
    testsupport::UploadTestServer upload(root.Path());
    auto hostile = std::make_unique<deliverytest::HostilePeer>("http-drip");
    const struct {
        const char* What;
        int Port;
        bool Held;  // still sending when the program ends
        bool Sent;
    } cases[] = {
        {"delivered", upload.Port(), false, true},
        {"refused", 1, false, false},
        {"held past the program's end", hostile->Port(), true, false},
    };
    const TDeliveryLimits saved = GetDeliveryLimits();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        testsupport::TempDir folder;
        TSettingsRef settings = TestCopy();
        const rtl::EConvertError error("bad number");
        auto e = MakeException(*settings, &error);
        for (const char* name : {"AutoSend", "SendInBackgr", "UploadViaHttp", "AutoSave", "AutoSaveIfNotSent"})
            e->WriteBool(name, true);
        for (const char* name : {"MailViaMapi", "MailViaMailto", "AutoClip"})
            e->WriteBool(name, false);
        e->WriteStr("HttpServer", "http://127.0.0.1/form/crash");
        e->WriteInt("HttpPort", c.Port);
        e->WriteStr("BugRepFile", folder / "bugs.txt");
        e->AddReportReadyProc(&ReportReadyAutoActions, true);

        FinishBugReport(*e, false);
        if (c.Held) {
            EXPECT_FALSE(testsupport::FileExists(folder / "bugs.txt"));
            TDeliveryLimits limits = saved;
            limits.FinishSendWaitMs = 1000;
            SetDeliveryLimits(limits);
        }
        FinishSendsInBackground();
        SetDeliveryLimits(saved);
        EXPECT_EQ(e->GetSent(), c.Sent);
        const std::string file =
            testsupport::FileExists(folder / "bugs.txt") ? testsupport::ReadAll(folder / "bugs.txt") : "";
        EXPECT_EQ(file.find("exception class    : EConvertError") != std::string::npos, !c.Sent) << file.substr(0, 200);
        if (c.Held) {
            hostile.reset();  // the send ends with its peer
            EXPECT_TRUE(e->WaitForSend(60000));
        }
    }
}

// An exception whose stack pointer leads nowhere: its thread's section says
// so and names the exception's location; nothing else depends on the stack.
TEST(ExceptionObject, UnreadableStackOfTheExceptionThread)
{
    TSettingsRef settings = TestCopy();
    TExceptionParams p;
    p.ExceptAddress = Addr(reinterpret_cast<const void*>(&MakeException));
    p.StackPointer = 0x10;
    p.FramePointer = 0x10;
    p.Settings = settings.get();
    auto e = NewException(p);
    e->SetPlWaitBox(false);
    const std::string report = e->GetBugReport();
    auto sections = e->GetSections();
    ASSERT_GE(sections->GetCount(), 1);
    const std::string first = sections->GetValue(sections->GetName(0));
    EXPECT_EQ(first.rfind(">> stack not accessible, exception location: \r\n", 0), 0u) << first;
    EXPECT_NE(first.find(FormatStackAddress(p.ExceptAddress, true, true)), std::string::npos) << first;
    EXPECT_EQ(sections->FindIndex("stack dump"), -1);
    EXPECT_EQ(report.find("will be calculated soon"), std::string::npos);
}

TEST(ExceptionObject, ScreenshotMadeOnFirstUseWhenWanted)
{
    TSettingsRef settings = TestCopy();
    settings->WriteInt("ScrShotDepth", 8);
    settings->WriteBool("ScrShotAppOnly", false);
    auto e = MakeException(*settings, nullptr);
    ASSERT_TRUE(e->GetScreenShotWanted());
    rtl::TIntfRef<INVBitmap> shot = e->GetScreenShot();
    ASSERT_TRUE(shot);
    EXPECT_EQ(e->GetScreenShot().get(), shot.get());

    // Only this program's windows, and it shows none: no picture, and the
    // report no longer wants one.
    settings->WriteBool("ScrShotAppOnly", true);
    auto none = MakeException(*settings, nullptr);
    EXPECT_FALSE(none->GetScreenShot());
    EXPECT_FALSE(none->GetScreenShotWanted());

    settings->WriteInt("ScrShotDepth", 0);
    EXPECT_FALSE(MakeException(*settings, nullptr)->GetScreenShotWanted());
}

}  // namespace

namespace {

// A plug-in of the program whose routine faults, called with the exception
// object while the report's completion holds its locks in the frames around
// the call.
std::string FaultingPluginText(IVEException*)
{
    *static_cast<volatile int*>(nullptr) = 1;
    return "not reached";
}

}  // namespace

// A fault inside a report section costs that section alone: its text is the
// error text, the other sections keep theirs, and the locks that the frames
// around the section held are free afterwards: another thread gets the
// complete report at once, and the settings can be written.
TEST(ExceptionObject, FaultInASectionReplacesOnlyThatSection)
{
    TBugReportPlugin plugin;
    plugin.Name = "faulty";
    plugin.ExceptionText = &FaultingPluginText;
    plugin.OwnSection = true;
    ASSERT_TRUE(RegisterBugReportPlugin(plugin));
    TSettingsRef settings = TestCopy();
    ASSERT_TRUE(settings->WriteStr("Plugins", "faulty"));
    auto e = MakeException(*settings, nullptr);
    const std::string report = e->GetBugReport();
    auto sections = e->GetSections();
    EXPECT_EQ(sections->GetValue("faulty").rfind(">> internal error in plugin", 0), 0u) << report;
    EXPECT_GE(sections->GetCount(), 2) << report;  // the thread's section too

    std::atomic<bool> done{false};
    std::string again;
    std::thread other([&] {
        again = e->GetBugReport();
        done = true;
    });
    for (int n = 0; n < 6000 && !done; ++n)
        Sleep(10);
    const bool finished = done;
    if (finished)
        other.join();
    else
        other.detach();  // would block for ever: the lock stayed taken
    ASSERT_TRUE(finished);
    EXPECT_EQ(again, report);
    EXPECT_TRUE(settings->WriteStr("Plugins", ""));
    UnregisterBugReportPlugin("faulty");
}
