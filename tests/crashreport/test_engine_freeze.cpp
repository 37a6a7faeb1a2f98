// The freeze watch against a main thread that stops answering, nested
// pauses of the watch, and pausing the threads of modules that carry the
// reporter. Every wait is bounded, on an event or a condition.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/TestSupport.h"
#include "crashreport/engine/voskExceptFreeze.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "rtl/Handles.h"

using namespace crashreport;

namespace {

// Waits up to LimitMs (60 s by default) for the condition.
template <typename Condition>
bool WaitFor(Condition condition, DWORD LimitMs = 60000)
{
    for (DWORD n = 0; n < LimitMs / 10; ++n) {
        if (condition())
            return true;
        Sleep(10);
    }
    return condition();
}

std::atomic<int> g_Reports{0};
std::atomic<DWORD> g_ReportedThread{0};
HANDLE g_Release = nullptr;

void RecordFreeze(DWORD MainThreadId)
{
    g_ReportedThread = MainThreadId;
    ++g_Reports;
    SetEvent(g_Release);  // the frozen thread goes on once it is reported
}

constexpr UINT kBlock = WM_APP, kStop = WM_APP + 1, kSync = WM_APP + 2;

// A main thread with a message loop that starts the watch, counts the
// questions it answers and blocks when told to.
class TMainThread {
public:
    explicit TMainThread(uint32_t TimeoutMs, TFreezeReportProc Report = RecordFreeze)
    {
        thread_ = std::thread([this, TimeoutMs, Report] {
            MSG msg;
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
            id_ = GetCurrentThreadId();
            started_ = StartFreezeWatch(TimeoutMs, Report) ? 1 : -1;
            while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
                if (msg.message == kBlock) {
                    WaitForSingleObject(g_Release, 60000);
                    continue;
                }
                if (msg.message == kStop) {
                    StopFreezeWatch();
                    break;
                }
                if (msg.message == kSync) {
                    ++synced_;
                    continue;
                }
                if (msg.message == FreezeQuestionMessage() && msg.wParam == 0)
                    ++questions_;
                DispatchMessageA(&msg);
            }
        });
        WaitFor([this] { return started_ != 0; });
    }
    ~TMainThread()
    {
        PostThreadMessageA(id_, kStop, 0, 0);
        thread_.join();
    }
    bool Started() const { return started_ == 1; }
    DWORD Id() const { return id_; }
    int Questions() const { return questions_; }
    // Waits until Count more questions have been answered.
    bool AnswerMore(int Count)
    {
        const int target = questions_ + Count;
        return WaitFor([&] { return questions_ >= target; });
    }
    void Block() { PostThreadMessageA(id_, kBlock, 0, 0); }
    // Waits until the thread has answered every question posted so far (the
    // ones that piled up while it was blocked included).
    bool Sync()
    {
        const int target = synced_ + 1;
        PostThreadMessageA(id_, kSync, 0, 0);
        return WaitFor([&] { return synced_ >= target; });
    }

private:
    std::thread thread_;
    std::atomic<DWORD> id_{0};
    std::atomic<int> started_{0};
    std::atomic<int> questions_{0};
    std::atomic<int> synced_{0};
};

// A report that waits until the test lets it go: 1 while it runs, 2 once it
// has finished.
std::atomic<int> g_ReportState{0};
HANDLE g_ReportRelease = nullptr;

void BlockingReport(DWORD)
{
    g_ReportState = 1;
    WaitForSingleObject(g_ReportRelease, 60000);
    g_ReportState = 2;
}

}  // namespace

// The watch decides by the clock whether the main thread answers; the test
// only asserts what holds however slowly its threads run, given that a main
// thread waiting in its message loop answers within ten intervals (3 s).
TEST(FreezeWatch, AFrozenMainThreadIsReportedOnce)
{
    ASSERT_TRUE(OpenThreadNameBlock());
    rtl::KernelHandle release(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    g_Release = release.get();
    g_Reports = 0;
    {
        TMainThread main(3000);  // a question every 300 ms, a report after ten misses
        ASSERT_TRUE(main.Started());
        EXPECT_FALSE(StartFreezeWatch(3000, RecordFreeze));  // once
        ASSERT_TRUE(main.AnswerMore(2));
        EXPECT_EQ(g_Reports, 0);

        main.Block();
        ASSERT_TRUE(WaitFor([] { return g_Reports > 0; }));
        EXPECT_EQ(g_ReportedThread, main.Id());
        // Released by the report, the thread answers the questions that
        // piled up while it was blocked, then new ones: no second report.
        ASSERT_TRUE(main.Sync());
        ASSERT_TRUE(main.AnswerMore(2));
        EXPECT_EQ(g_Reports, 1);

        // Two nested pauses need two resumes before questions come again.
        // Once paused, the watch posts at most the one question it was about
        // to post; the ones posted before are answered by the sync.
        PauseFreezeWatch(true);
        ASSERT_TRUE(main.Sync());
        const int asked = main.Questions();
        PauseFreezeWatch(true);
        PauseFreezeWatch(false);
        // Five intervals in which a running watch would ask again: a slow
        // machine can only hide a fault here, never fail a sound watch.
        EXPECT_FALSE(WaitFor([&] { return main.Questions() > asked + 1; }, 1500));
        PauseFreezeWatch(false);
        ASSERT_TRUE(main.AnswerMore(2));

        // Pausing and resuming in quick turns leaves the watch working.
        for (int n = 0; n < 200; ++n) {
            PauseFreezeWatch(true);
            PauseFreezeWatch(false);
        }
        PauseFreezeWatch(false);  // one resume too many is ignored
        ASSERT_TRUE(main.AnswerMore(2));
        EXPECT_EQ(g_Reports, 1);
    }
    EXPECT_EQ(FreezeQuestionMessage(), 0u);
    g_Release = nullptr;
    CloseThreadNameBlock();
}

namespace {

// A thread that calls WaitIfPaused in a loop and counts its rounds.
class TLooper {
public:
    explicit TLooper(uint32_t CreatorAddress)
    {
        thread_ = std::thread([this] {
            id_ = GetCurrentThreadId();
            while (!stop_) {
                WaitIfPaused();
                ++rounds_;
                SwitchToThread();
            }
        });
        WaitFor([this] { return id_ != 0; });
        // The thread's record names who created it.
        ThreadNameRegistry(id_, nullptr, "", GetCurrentThreadId(), CreatorAddress, "");
    }
    ~TLooper()
    {
        stop_ = true;
        thread_.join();
    }
    DWORD Id() const { return id_; }
    int Rounds() const { return rounds_; }

private:
    std::thread thread_;
    std::atomic<DWORD> id_{0};
    std::atomic<int> rounds_{0};
    std::atomic<bool> stop_{false};
};

}  // namespace

TEST(ThreadPausing, ThreadsOfReporterModulesWaitUntilResumed)
{
    ASSERT_TRUE(OpenThreadNameBlock());
    rtl::ModuleHandle module(LoadLibraryA((testsupport::BinaryDir() + "\\tests\\crsettings_module.dll").c_str()));
    ASSERT_TRUE(module);
    ASSERT_NE(FindResourceA(module.get(), "EXCEPT", "VOSK"), nullptr);
    ASSERT_EQ(FindResourceA(GetModuleHandleA(nullptr), "EXCEPT", "VOSK"), nullptr);
    const auto inModule =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetProcAddress(module.get(), "ModuleHoldSettings")));
    const auto inProgram = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&WaitIfPaused));
    const DWORD previousMain = MainThreadId();
    SetMainThreadId(GetCurrentThreadId());
    {
        TLooper fromModule(inModule), excepted(inModule), fromProgram(inProgram), unrecorded(0);
        PauseOtherThreads(true, excepted.Id());
        const int paused = fromModule.Rounds();
        // The others go on for many rounds while the paused one stays.
        for (const TLooper* running : {&excepted, &fromProgram, &unrecorded}) {
            const int target = running->Rounds() + 200;
            EXPECT_TRUE(WaitFor([&] { return running->Rounds() >= target; })) << running->Id();
        }
        EXPECT_LE(fromModule.Rounds(), paused + 1);

        // The main thread is paused too: it may be let go for a while.
        EXPECT_TRUE(ResumeMainThreadTemporarily());
        EXPECT_FALSE(ResumeMainThreadTemporarily());
        SetLastError(1234);
        WaitIfPaused();  // returns at once
        EXPECT_EQ(GetLastError(), 1234u);
        RepauseMainThread();
        EXPECT_TRUE(ResumeMainThreadTemporarily());

        PauseOtherThreads(false, 0);
        EXPECT_TRUE(WaitFor([&] { return fromModule.Rounds() > paused + 10; }));
        EXPECT_FALSE(ResumeMainThreadTemporarily());

        // Paused again and finalized: the waiting thread is let go.
        PauseOtherThreads(true, 0);
        FinalizeThreadPausing();
        const int target = fromModule.Rounds() + 10;
        EXPECT_TRUE(WaitFor([&] { return fromModule.Rounds() >= target; }));
    }
    SetMainThreadId(previousMain);
    CloseThreadNameBlock();
}

// Stopping the watch while its report is still on its way (a dialog the
// user has not answered) is a signal and a bounded wait: the stop returns,
// and the report is not cut short but finishes on its own.
TEST(FreezeWatch, StopLeavesAReportInProgressToFinish)
{
    ASSERT_TRUE(OpenThreadNameBlock());
    rtl::KernelHandle release(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    rtl::KernelHandle reportRelease(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    g_Release = release.get();
    g_ReportRelease = reportRelease.get();
    g_ReportState = 0;
    {
        TMainThread main(1000, BlockingReport);
        ASSERT_TRUE(main.Started());
        main.Block();
        ASSERT_TRUE(WaitFor([] { return g_ReportState == 1; }));
        SetEvent(release.get());
    }  // the main thread stops the watch
    EXPECT_EQ(g_ReportState, 1);
    SetEvent(reportRelease.get());
    EXPECT_TRUE(WaitFor([] { return g_ReportState == 2; }));
    CloseThreadNameBlock();
}
