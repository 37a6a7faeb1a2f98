// The reporter's own heap, and faults inside a heap seen from the test hosts
// (real processes): free() faulting in the system's heap code, which holds
// the heap's lock, and a fault while the process's heap is held, which
// leaves a report no way to be made. Each program ends within the report's
// bound.
#include <windows.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "common/TestSupport.h"
#include "crashreport/engine/voskExceptHeap.h"

using namespace hosttest;
using namespace crashreport;

namespace {

// What a reporting thread did while the C runtime's heap was held.
struct THeldHeapWork {
    void* RuntimeBlock;  // freed by the thread
    void* Grown;         // a block of the C runtime's heap, grown by the thread
    bool Reporting = false;
    bool OwnBlocks = false;  // every block it got lies in the reporter's heap
    bool Contents = false;   // what it wrote and grew is all there
};

DWORD WINAPI HeldHeapWorker(void* Param)
{
    auto& work = *static_cast<THeldHeapWork*>(Param);
    const TReportingThread reporting;
    work.Reporting = ReportingThread();
    std::string text(100000, 'x');
    text += "end";
    std::vector<int> numbers(1000, 7);
    void* zeroed = std::calloc(100, 4);
    void* grown = std::realloc(std::malloc(10), 5000);
    work.Grown = std::realloc(work.Grown, 4000);
    work.OwnBlocks = OnReporterHeap(text.data()) && OnReporterHeap(numbers.data()) && OnReporterHeap(zeroed) &&
                     OnReporterHeap(grown) && OnReporterHeap(work.Grown);
    work.Contents = text.size() == 100003 && numbers[999] == 7 && zeroed != nullptr &&
                    static_cast<const char*>(zeroed)[399] == 0 && work.Grown != nullptr &&
                    std::memcmp(work.Grown, "kept by the move", 17) == 0;
    std::free(zeroed);
    std::free(grown);
    std::free(work.RuntimeBlock);
    return 0;
}

}  // namespace

// A thread marked as reporting allocates, grows and frees while another
// thread holds the lock of the C runtime's heap (as a thread that faulted
// inside it does): its blocks come from the reporter's heap, a block of the
// program's heap it grows moves there with its contents, and one it frees
// waits until a thread that is not reporting frees it.
TEST(ReporterHeap, AReportingThreadNeverWaitsForTheProgramsHeap)
{
    ASSERT_TRUE(CreateReporterHeap());
    THeldHeapWork work;
    work.RuntimeBlock = std::malloc(64);
    work.Grown = std::malloc(32);
    std::memcpy(work.Grown, "kept by the move", 17);
    ASSERT_FALSE(OnReporterHeap(work.RuntimeBlock));
    EXPECT_FALSE(ReportingThread());

    HANDLE runtimeHeap = reinterpret_cast<HANDLE>(_get_heap_handle());
    ASSERT_TRUE(HeapLock(runtimeHeap));
    HANDLE worker = CreateThread(nullptr, 0, HeldHeapWorker, &work, 0, nullptr);
    const bool done = worker != nullptr && WaitForSingleObject(worker, 30000) == WAIT_OBJECT_0;
    HeapUnlock(runtimeHeap);
    if (worker != nullptr) {
        WaitForSingleObject(worker, 30000);
        CloseHandle(worker);
    }
    ASSERT_TRUE(done) << "the reporting thread waited for the program's heap";
    EXPECT_TRUE(work.Reporting);
    EXPECT_TRUE(work.OwnBlocks);
    EXPECT_TRUE(work.Contents);
    // The block it freed and the one it moved wait for a thread that is not
    // reporting (any other thread of the test program may be first).
    void* volatile block = std::malloc(1);
    std::free(block);
    std::free(work.Grown);
}

// A heap overrun that free() meets, on the main thread and on a worker,
// overrunning into the next free block by a little and by a lot: the
// report is made in the reporter's own heap, is in the file with the fault
// in free(), and the message is on the output once. The program then ends
// (exit code 1), after a worker's fault too: that thread took the heap's
// lock with it.
TEST(HeapFaultHosts, AFaultInsideTheHeapIsReportedAndEndsTheProgram)
{
    const struct {
        const char* What;
        const char* Steps;
    } cases[] = {
        {"main thread, 64 bytes", "load heap-overrun 64"},
        {"main thread, 256 bytes", "load heap-overrun 256"},
        {"worker, 64 bytes", "load heap-overrun-worker 64"},
        {"worker, 256 bytes", "load heap-overrun-worker 256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        HostCopy copy(false);
        Host host(copy.Exe(), copy.Args(c.Steps));
        EXPECT_EQ(host.Wait(), 1u);
        const auto lines = host.Lines();
        ASSERT_EQ(CheckReport(copy.Report(), "EAccessViolation", lines), "ok\n") << testsupport::ReadAll(copy.Report());
        const auto frames = ExceptionThreadFrames(testsupport::ReadAll(copy.Report()));
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].Module, "ntdll.dll");
        bool inFree = false;
        for (const TReportFrame& frame : frames)
            inFree = inFree || (frame.Module == "msvcrt.dll" && frame.Routine == "free");
        EXPECT_TRUE(inFree);
        const std::string output = host.Output();
        const std::string message = "\nAn error occurred in the application.\r\n";
        EXPECT_NE(output.find(message), std::string::npos) << output;
        EXPECT_EQ(output.find(message), output.rfind(message)) << output;
    }
}

// A fault while the faulting thread holds the lock of the process's heap,
// which the system calls of a report need: the report can't be made, and
// the program ends once the report's bound has passed (3 seconds here),
// with the exit code of the fault.
TEST(HeapFaultHosts, AReportThatCannotBeMadeEndsTheProgramAtItsBound)
{
    HostCopy copy(false);
    Host host(copy.Exe(), copy.Args("load scenario short-report-bound heap-held-fault"));
    EXPECT_EQ(host.Wait(), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_FALSE(testsupport::FileExists(copy.Report()));
}
