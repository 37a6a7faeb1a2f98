// The handler thread and the memory reserve, in this process.
#include <windows.h>

#include <gtest/gtest.h>

#include "crashreport/engine/voskExcept.h"

using namespace crashreport;

TEST(HandlerThread, ServesRequestsOneByOneAndStops)
{
    ASSERT_TRUE(StartHandlerThread());
    const DWORD id = HandlerThreadId();
    ASSERT_NE(id, 0u);
    HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_HIGHEST);

    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
    for (int n = 0; n < 3; ++n) {
        ExceptionRequest request{};
        request.Event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        request.ThreadId = GetCurrentThreadId();
        ASSERT_TRUE(WriteExceptionRequest(request));
        EXPECT_EQ(WaitForSingleObject(request.Event, 60000), WAIT_OBJECT_0);
        // The wake-up call of a waiting message loop: message 0, no window.
        ASSERT_GT(GetMessageA(&msg, reinterpret_cast<HWND>(-1), 0, 0), 0);
        EXPECT_EQ(msg.message, 0u);
        CloseHandle(request.Event);
    }

    // Stopping waits until the thread is past its last use of this code;
    // its end follows.
    StopHandlerThread();
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(HandlerThreadId(), 0u);
    EXPECT_FALSE(WriteExceptionRequest(ExceptionRequest{}));
    CloseHandle(thread);
}

TEST(MemoryReserve, MadeOnceReleasedWhole)
{
    AllocateMemoryReserve();
    EXPECT_EQ(MemoryReserveRegions(), 8);
    AllocateMemoryReserve();  // made again only where a region is missing
    EXPECT_EQ(MemoryReserveRegions(), 8);
    ReleaseMemoryReserve();
    EXPECT_EQ(MemoryReserveRegions(), 0);
}
