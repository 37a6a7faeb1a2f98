// The test hosts' faults inside a heap (steps, see HostScenarios.h):
//
//   heap-overrun N         the main thread writes N bytes past the end of a
//                          block of the C runtime's heap, whose next block is
//                          free, and frees it ("A" bytes, so that the free
//                          block's links lead nowhere): free() faults inside the
//                          system's heap code, which holds the heap's lock
//                          meanwhile. "heap-overrun=survived" when it did not
//   heap-overrun-worker N  the same on a new thread, which the main thread
//                          waits for (at most two minutes):
//                          "heap-overrun-worker=ended" or "=timeout"
//   heap-held-fault        the main thread takes the lock of the process's
//                          heap and writes to address 0, so that the report,
//                          whose system calls need that heap, can't be made
//
// Before each fault the host writes "fault=heap thread=$id" (see
// FaultScenarios.cpp).
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "HostScenarios.h"

namespace crashhost {

namespace {

// Three blocks side by side: the middle one is freed, so that freeing the
// first, whose overrun wrote over the free block's list links, joins the
// two.
__attribute__((noinline)) void OverrunAndFree(size_t Overrun)
{
    // Written first: the line allocates, and must not take the free block.
    Output("fault=heap thread=" + HexId(GetCurrentThreadId()));
    constexpr size_t kBlock = 1000, kCount = 16;
    char* blocks[kCount];
    for (char*& block : blocks)
        block = static_cast<char*>(std::malloc(kBlock));
    std::sort(std::begin(blocks), std::end(blocks));
    // Neighbours lie less than a block header apart.
    const auto next = [&](size_t N) { return blocks[N + 1] - blocks[N] <= static_cast<ptrdiff_t>(kBlock + 64); };
    for (size_t n = 0; n + 2 < kCount; ++n) {
        if (next(n) && next(n + 1)) {
            std::free(blocks[n + 1]);
            std::memset(blocks[n], 'A', kBlock + Overrun);
            std::free(blocks[n]);
            return;
        }
    }
}

DWORD WINAPI OverrunWorker(void* Overrun)
{
    OverrunAndFree(reinterpret_cast<size_t>(Overrun));
    return 0;
}

size_t Bytes(const std::string& Text) { return static_cast<size_t>(std::strtoul(Text.c_str(), nullptr, 10)); }

const TStepRegistration kSteps[] = {
    {"heap-overrun", 1,
     [](const std::vector<std::string>& Args) {
         OverrunAndFree(Bytes(Args[0]));
         Output("heap-overrun=survived");
     }},
    {"heap-overrun-worker", 1,
     [](const std::vector<std::string>& Args) {
         HANDLE worker =
             CreateThread(nullptr, 0, OverrunWorker, reinterpret_cast<void*>(Bytes(Args[0])), 0, nullptr);
         if (worker == nullptr) {
             Output("heap-overrun-worker=failed");
             return;
         }
         const bool ended = WaitForSingleObject(worker, 120000) == WAIT_OBJECT_0;
         CloseHandle(worker);
         Output(ended ? "heap-overrun-worker=ended" : "heap-overrun-worker=timeout");
     }},
    {"heap-held-fault", 0,
     [](const std::vector<std::string>&) {
         Output("fault=heap thread=" + HexId(GetCurrentThreadId()));
         HeapLock(GetProcessHeap());
         *static_cast<volatile int*>(nullptr) = 1;
     }},
};

}  // namespace

}  // namespace crashhost
