// The debug information the build writes for Launcher.dll
// (tools/debuginfo/vosk_map.py, packed into Launcher.vosk beside it), as the
// crash reporter loads it, held against addr2line on the library: each line
// row names the line and the file of the routine it lies in, which for
// inlined code are those of the outermost call, not a line of the inlined
// routine's header; code of a header that is not inlined (templates, inline
// routines) is filed under the header.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/ToolListings.h"
#include "crashreport/support/voskMapFile.h"

using namespace crashreport;

namespace {

uint32_t Addr(const void* P) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(P)); }

bool EndsWith(const std::string& S, const std::string& Tail)
{
    return S.size() >= Tail.size() && S.compare(S.size() - Tail.size(), Tail.size(), Tail) == 0;
}

// Launcher.dll loaded into the test process while the object lives.
struct LoadedLauncher {
    const std::string Path = testsupport::BinaryDir() + "\\src\\Launcher.dll";
    const HMODULE Module = LoadLibraryA(Path.c_str());
    ~LoadedLauncher()
    {
        if (Module != nullptr)
            FreeLibrary(Module);
    }
};

TEST(LauncherDebugInfo, LineRowsAreTheLinesOfTheRoutinesOwnSource)
{
    InitializevoskMapFile();
    const LoadedLauncher launcher;
    ASSERT_NE(launcher.Module, nullptr) << launcher.Path;
    const TMapFilePtr map = FindModuleMap(launcher.Module);
    ASSERT_TRUE(map->Valid()) << "no Launcher.vosk beside " << launcher.Path;

    // A few hundred rows spread evenly over the library.
    const std::vector<TMfLine>& rows = map->Lines();
    ASSERT_GT(rows.size(), 3000u);
    std::vector<TMfLine> sample;
    for (size_t i = 0; i < rows.size(); i += rows.size() / 400)
        sample.push_back(rows[i]);
    std::vector<uint32_t> addresses;
    for (const TMfLine& r : sample)
        addresses.push_back(r.Address);
    const std::vector<tooltest::SourceLine> expected =
        tooltest::Addr2Line(Addr(launcher.Module), launcher.Path, addresses);
    ASSERT_EQ(expected.size(), sample.size());

    size_t inlined = 0, headers = 0;
    for (size_t i = 0; i < sample.size(); ++i) {
        const std::string unit = map->FindSegment(true, sample[i].Address).Unit;
        char where[64];
        std::snprintf(where, sizeof where, "%08x in ", static_cast<unsigned>(sample[i].Address));
        EXPECT_EQ(sample[i].Line, expected[i].Line) << where << unit << " (addr2line: " << expected[i].File << ")";
        // Every row with a line is filed under its file's unit, a source's
        // or a header's (an address without a line, past a routine's end,
        // has no file).
        if (expected[i].Line > 0) {
            EXPECT_EQ(unit, expected[i].File) << where << unit;
            headers += EndsWith(expected[i].File, ".cpp") ? 0 : 1;
        }
        inlined += expected[i].Inlined ? 1 : 0;
    }
    // The sample is worth its name only when much of it is inlined code and
    // some of it code of headers.
    EXPECT_GT(inlined, sample.size() / 4);
    EXPECT_GT(headers, 0u);
}

}  // namespace
