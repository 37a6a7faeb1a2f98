// throwbench: the time of one C++ throw and catch, thrown from a shallow and
// from a deep call chain, medians of several rounds. Built twice from this file:
// throwbench_plain.exe with the runtime as it is, and throwbench_hooked.exe
// with the crash reporter's runtime hooks installed as the running engine
// has them (throws recorded, handled exceptions offered to notification
// handlers); bench/hooks/run.sh prints both and their ratio.
//
//   throwbench_*.exe [throws per round]     (default 20000)
// Output: one line per depth, "depth=D off=N on=N": the median nanoseconds
// of rounds without the hooks and, in the hooked build, of rounds with them
// (the two take turns; "off" there still passes the link-time stand-ins of
// the throw and end-of-catch routines, which then only test a flag).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#ifdef THROWBENCH_HOOKED
#include "crashreport/engine/voskExceptHandlers.h"
#include "crashreport/engine/voskExceptHooks.h"
#endif

namespace {

double Seconds()
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

__attribute__((noinline)) void Thrower(int Value)
{
    if (Value >= 0)
        throw std::runtime_error("thrown for the benchmark");
}

// Throws and catches Throws times at the bottom of a chain of Depth frames
// of 256 bytes each; the seconds it took.
__attribute__((noinline)) double Chain(int Depth, int Throws)
{
    volatile char frame[256];
    frame[0] = static_cast<char>(Depth);
    if (Depth > 0)
        return Chain(Depth - 1, Throws) + frame[0] * 0.0;
    int caught = 0;
    const double start = Seconds();
    for (int n = 0; n < Throws; ++n) {
        try {
            Thrower(n);
        } catch (const std::exception&) {
            ++caught;
        }
    }
    const double elapsed = Seconds() - start;
    return caught == Throws ? elapsed : -1.0;
}

// The median of a round's times.
double Median(std::vector<double> Times)
{
    std::sort(Times.begin(), Times.end());
    return Times[Times.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const int throws = argc > 1 ? std::atoi(argv[1]) : 20000;
    constexpr int kRounds = 15;
#ifdef THROWBENCH_HOOKED
    crashreport::InitHandlerLists();
#endif
    for (int depth : {1, 64}) {
        // Rounds without and with the hooks take turns, so that a change of
        // the machine's speed meets both alike.
        std::vector<double> off, on;
        for (int round = 0; round < kRounds; ++round) {
            off.push_back(Chain(depth, throws));
#ifdef THROWBENCH_HOOKED
            crashreport::InstallRuntimeHooks(crashreport::TEngineEntry{});
            on.push_back(Chain(depth, throws));
            crashreport::RemoveRuntimeHooks();
#endif
        }
        if (*std::min_element(off.begin(), off.end()) < 0)
            return 1;
        std::printf("depth=%d off=%.0f", depth, Median(off) / throws * 1e9);
        if (!on.empty())
            std::printf(" on=%.0f", Median(on) / throws * 1e9);
        std::printf("\n");
    }
#ifdef THROWBENCH_HOOKED
    crashreport::FinalizeHandlerLists();
#endif
    return 0;
}
