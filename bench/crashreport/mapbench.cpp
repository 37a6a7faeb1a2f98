// mapbench: the time to read a map text of many units (a code segment for
// each, a data segment for every third, a routine for each, line numbers
// for every hundredth) into the debug-information tables, and to find the
// unit of every routine's address, beside the floor: the text split into
// lines alone.
//
//   mapbench.exe [units] [shared]     (default 60000)
// With "shared" every unit's code segment starts at the same address (each
// a little longer than the one before) and every routine lies at one
// address inside them all, as the empty and merged sections of a large
// link leave them: each routine's unit is the first segment.
// Output: "units=N bytes=B read=MS lookups=MS floor=MS" (milliseconds, the
// best of three rounds).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crashreport/support/voskMapFile.h"
#include "crashreport/support/voskMapReaders.h"

using namespace crashreport;

namespace {

constexpr uint32_t kCode = 0x00401000;
constexpr uint32_t kData = 0x02000000;

double Milliseconds()
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(count.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

std::string Hex8(uint32_t Value)
{
    char text[12];
    std::snprintf(text, sizeof text, "%08X", Value);
    return text;
}

std::string UnitName(int N) { return "Unit" + std::to_string(N); }

// Where unit N's code segment starts and how long it is, and where its
// routine lies.
uint32_t SegmentStart(int N, bool Shared) { return Shared ? 0 : static_cast<uint32_t>(N) * 0x40; }
uint32_t SegmentLength(int N, bool Shared) { return Shared ? 0x40 + static_cast<uint32_t>(N) : 0x40; }
uint32_t RoutineOffset(int N, bool Shared) { return Shared ? 0x10 : static_cast<uint32_t>(N) * 0x40 + 0x10; }

// Units of 0x40 bytes of code each, in the layout the map reader takes.
std::string MapText(int Units, bool Shared)
{
    std::string text = "\r\n Start         Length     Name                   Class\r\n";
    text += " 0001:" + Hex8(kCode) + " " + Hex8(static_cast<uint32_t>(Units) * 0x40) + "H .text CODE\r\n";
    text += " 0002:" + Hex8(kData) + " 00100000H .data DATA\r\n\r\n\r\nDetailed map of segments\r\n\r\n";
    for (int n = 0; n < Units; ++n)
        text += " 0001:" + Hex8(SegmentStart(n, Shared)) + " " + Hex8(SegmentLength(n, Shared)) +
                " C=CODE     S=.text    G=(none)   M=" + UnitName(n) + " ACBP=A9\r\n";
    for (int n = 0; n < Units; n += 3)
        text += " 0002:" + Hex8(static_cast<uint32_t>(n) * 0x10) +
                " 00000010 C=DATA     S=.data    G=DGROUP   M=" + UnitName(n) + " ACBP=A9\r\n";
    text += "\r\n\r\n  Address         Publics by Value\r\n\r\n";
    for (int n = 0; n < Units; ++n)
        text += " 0001:" + Hex8(RoutineOffset(n, Shared)) + "       " + UnitName(n) + ".Routine" + std::to_string(n) +
                "\r\n";
    text += "\r\n";
    for (int n = 0; n < Units; n += 100) {
        text += "\r\nLine numbers for " + UnitName(n) + "(" + UnitName(n) + ".cpp) segment .text\r\n\r\n";
        for (int line = 0; line < 4; ++line)
            text += "    " + std::to_string(10 + line) +
                    " 0001:" + Hex8(static_cast<uint32_t>(n) * 0x40 + static_cast<uint32_t>(line) * 0x10) + "\r\n";
    }
    return text + "\r\n";
}

// The floor: the text split into lines, each kept as a text of its own.
size_t SplitLines(const std::string& Text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < Text.size();) {
        size_t end = Text.find('\n', at);
        if (end == std::string::npos)
            end = Text.size();
        lines.emplace_back(Text, at, end - at);
        at = end + 1;
    }
    return lines.size();
}

}  // namespace

int main(int argc, char** argv)
{
    const int units = argc > 1 ? std::atoi(argv[1]) : 60000;
    const bool shared = argc > 2 && std::string(argv[2]) == "shared";
    const std::string text = MapText(units, shared);
    double read = 1e9, lookups = 1e9, floor = 1e9;
    for (int round = 0; round < 3; ++round) {
        TMapFile map;
        map.SetRanges(kCode, kCode + static_cast<uint32_t>(units) * 0x40, kData, kData + 0x100000);
        double start = Milliseconds();
        if (!ParseMapText(map, text) || map.Publics().size() != static_cast<size_t>(units)) {
            std::printf("the map text was not read whole\n");
            return 1;
        }
        read = std::min(read, Milliseconds() - start);
        start = Milliseconds();
        int found = 0;
        for (int n = 0; n < units; ++n) {
            const uint32_t address = kCode + RoutineOffset(n, shared) + 8;
            found += map.FindSegment(true, address).Unit == UnitName(shared ? 0 : n) ? 1 : 0;
        }
        lookups = std::min(lookups, Milliseconds() - start);
        if (found != units) {
            std::printf("found %d of %d routines\n", found, units);
            return 1;
        }
        start = Milliseconds();
        SplitLines(text);
        floor = std::min(floor, Milliseconds() - start);
    }
    std::printf("units=%d bytes=%zu read=%.0f lookups=%.0f floor=%.0f\n", units, text.size(), read, lookups, floor);
    return 0;
}
