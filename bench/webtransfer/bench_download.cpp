// bench_download URL TARGETDIR [RUNS]: downloads URL into TARGETDIR with the
// transfer component as the launcher runs it (no dialog on screen, a progress
// handler assigned, the launcher's silence limit and an archive's deadline)
// and prints the best time of RUNS runs in seconds.
#include <windows.h>

#include <cstdio>
#include <string>

#include "webtransfer/WebTransfer.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_download URL TARGETDIR [RUNS]\n");
        return 2;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    double best = 1e9;
    for (int run = 0; run < runs; ++run) {
        webtransfer::TWebTransfer transfer;
        transfer.ShowDialog = false;
        transfer.Timeout = 30;
        transfer.Deadline = 7200;
        uint32_t last = 0;
        transfer.OnCopyProgress = [&](webtransfer::TWebTransfer*, int, uint32_t size, uint32_t) { last = size; };
        webtransfer::TWebTransferItem* item = transfer.Items().Add();
        item->URL = argv[1];
        item->TargetDir = argv[2];
        LARGE_INTEGER start, end;
        QueryPerformanceCounter(&start);
        transfer.Execute();
        QueryPerformanceCounter(&end);
        if (!item->Succeeded) {
            std::fprintf(stderr, "download failed\n");
            return 1;
        }
        const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart;
        if (seconds < best)
            best = seconds;
        std::fprintf(stderr, "run %d: %.3f s, %u bytes\n", run + 1, seconds, last);
    }
    std::printf("%.3f\n", best);
    return 0;
}
