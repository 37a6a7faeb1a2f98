// Loads an XML file several times (and saves it to OUT each time, when OUT
// is given) and prints the best time of a run in milliseconds and the
// process's peak working set in KiB.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>

#include "xml/XmlDoc.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: xml_bench FILE [RUNS [OUT]]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    double best = 1e30;
    LARGE_INTEGER freq, a, b;
    QueryPerformanceFrequency(&freq);
    try {
        for (int i = 0; i < runs; ++i) {
            xml::TXmlDoc doc;
            QueryPerformanceCounter(&a);
            doc.LoadFromFile(argv[1]);
            if (argc > 3)
                doc.SaveToFile(argv[3]);
            QueryPerformanceCounter(&b);
            const double ms =
                1000.0 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(freq.QuadPart);
            if (ms < best)
                best = ms;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
    std::printf("%.0f %lu\n", best, static_cast<unsigned long>(pmc.PeakWorkingSetSize / 1024));
    return 0;
}
