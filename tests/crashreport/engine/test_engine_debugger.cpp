// The call stack of a report held against Wine's debugger. Each fault of the
// test hosts runs twice: once with the test library, whose reporter writes
// the bug report, and once with its passive twin (the same code without the
// reporter's settings) and the host's option --debugger, so that nobody
// handles the fault and Wine's debugger prints its backtrace on the host's
// output. The faulting thread's frames must be the debugger's, address by
// address; the lines the report gives in our own modules are the ones
// addr2line gives (the outermost of an inlined call).
#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "common/DialogDriver.h"
#include "common/TestSupport.h"
#include "crashreport/engine/voskExceptObject.h"

using namespace hosttest;
using testsupport::ReadAll;
using testsupport::TempDir;

namespace {

struct TFrame {
    uint32_t Address = 0;
    std::string Module;    // as the report names it ("" for the debugger's frames)
    std::string Unit;      // the report's unit, "" without one
    int Line = 0;          // the report's line, 0 without one
    std::string Function;  // the report's name of the routine
};

std::string Hex(uint32_t Value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", Value);
    return text;
}

std::string Listing(const std::vector<TFrame>& Frames)
{
    std::string text;
    for (const TFrame& f : Frames)
        text += "  " + Hex(f.Address) + " " + f.Module + " " + f.Function + "\n";
    return text;
}

// The faulting thread's frames of a report. Frames of the reporter's own
// routines (its thread start and callback guards, which exist only while it
// runs) are left out.
std::vector<TFrame> ReportFrames(const std::string& Report)
{
    std::vector<TFrame> frames;
    for (const TReportFrame& r : ExceptionThreadFrames(Report))
        if (r.Routine.rfind("crashreport::", 0) != 0)
            frames.push_back({r.Address, r.Module, r.Unit, r.Line, r.Routine});
    return frames;
}

// The frames of the debugger's backtrace.
std::vector<TFrame> DebuggerFrames(const std::string& Output)
{
    std::vector<TFrame> frames;
    for (uint32_t address : DebuggerBacktrace(Output))
        frames.push_back({address, "", "", 0, ""});
    return frames;
}

// addr2line's answer for an address of a module: the function (demangled)
// and the outermost file:line of its inlined calls.
struct TSourceLine {
    std::string Function, File;
    int Line = 0;
};
TSourceLine Addr2Line(const std::string& Module, uint32_t Address)
{
    std::string out;
    testsupport::RunHost("/usr/bin/i686-w64-mingw32-addr2line",
                         {"-f", "-C", "-i", "-e", testsupport::UnixPathOf(Module), "0x" + Hex(Address)}, "", &out);
    const std::vector<std::string> lines = testsupport::SplitLines(out);
    TSourceLine result;
    if (lines.size() < 2)
        return result;
    result.Function = lines[lines.size() - 2];
    const std::string& where = lines.back();
    const size_t colon = where.rfind(':');
    const size_t slash = where.find_last_of("/\\", colon);
    result.File = where.substr(slash == std::string::npos ? 0 : slash + 1, colon - slash - 1);
    result.Line = std::atoi(where.c_str() + colon + 1);
    return result;
}

// The module file of the build that a report's module name stands for
// (our own modules only; "" for the system's).
std::string OwnModule(const std::string& Name, bool Window)
{
    if (Name == "Launcher.dll")
        return HostDir() + "\\Launcher.dll";
    if (Name == (Window ? "crashhostw.exe" : "crashhost.exe"))
        return Window ? WindowHost() : ConsoleHost();
    return {};
}

// The faulting thread's frames in the report of the host's run of Steps
// with the reporter: the host in a folder of its own with its debug
// information, the report beside it. The windowed host's exception dialog
// waits for an answer; the report is saved as the program closes.
std::vector<TFrame> ReportedFrames(bool Window, const std::string& Steps)
{
    TempDir dir;
    const std::string exeName = Window ? "crashhostw" : "crashhost";
    for (const char* ext : {".exe", ".vosk"})
        EXPECT_TRUE(CopyFileA((HostDir() + "\\" + exeName + ext).c_str(), (dir / (exeName + ext)).c_str(), FALSE));
    Host host(dir / (exeName + ".exe"), "--lib \"" + HostDir() + "\\Launcher.dll\" " + Steps);
    if (Window) {
        HWND dialog = WaitForHostWindow(host, crashreport::kDialogWindowClass);
        HWND close = dialog != nullptr ? testsupport::FindChildByText(dialog, "Button", "close bug report") : nullptr;
        EXPECT_NE(close, nullptr);
        if (close != nullptr)
            testsupport::PostClick(close);
    }
    EXPECT_NE(host.Wait(), 99u);
    const std::string report = testsupport::FileExists(dir / "bugreport.txt") ? ReadAll(dir / "bugreport.txt") : "";
    const std::vector<TFrame> frames = ReportFrames(report);
    EXPECT_FALSE(frames.empty()) << report;
    return frames;
}

// The frames of the debugger's backtrace of the host's run of Steps with the
// passive library.
std::vector<TFrame> DebuggedFrames(bool Window, const std::string& Steps)
{
    Host debugged(Window ? WindowHost() : ConsoleHost(),
                  "--debugger --lib \"" + HostDir() + "\\passive\\Launcher.dll\" " + Steps);
    EXPECT_NE(debugged.Wait(), 99u);
    const std::vector<TFrame> frames = DebuggerFrames(debugged.Output());
    EXPECT_FALSE(frames.empty()) << debugged.Output();
    return frames;
}

std::vector<uint32_t> Addresses(const std::vector<TFrame>& Frames)
{
    std::vector<uint32_t> addresses;
    for (const TFrame& f : Frames)
        addresses.push_back(f.Address);
    return addresses;
}

struct TCase {
    const char* Name;
    bool Window;             // the windowed host (its steps run in its window procedure)
    const char* Steps;       // with the reporter
    const char* DebugSteps;  // with the passive library, under the debugger
    bool Throw;              // the debugger's frames of the runtime's throw and terminate are not the report's
};

}  // namespace

TEST(EngineDebugger, FaultingThreadHasTheDebuggersFrames)
{
    const TCase cases[] = {
        {"access violation on the main thread", false, "load av", "load av", false},
        {"access violation on a worker", false, "load av-worker", "load av-worker", false},
        {"access violation in a window procedure", true, "load av", "load av", false},
        {"division by zero", false, "load div0", "load div0", false},
        {"fault of a leaf called by a routine without frame", false, "load leaf", "load leaf", false},
        {"uncaught throw on the main thread", false, "load scenario throw-main",
         "load scenario trap-terminate scenario throw-main", true},
        {"uncaught throw on a worker", false, "load scenario throw-worker",
         "load scenario trap-terminate scenario throw-worker", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<TFrame> reported = ReportedFrames(c.Window, c.Steps);
        std::vector<TFrame> expected = DebuggedFrames(c.Window, c.DebugSteps);
        if (c.Throw) {
            // The report starts at the throw: the frames inside the runtime's
            // throw and terminate routines go.
            size_t last = 0;
            for (size_t i = 0; i < expected.size(); ++i) {
                const uint32_t probe = expected[i].Address - (i > 0 ? 1 : 0);
                const std::string name = Addr2Line(HostDir() + "\\Launcher.dll", probe).Function;
                if (name.find("terminate") != std::string::npos || name.find("cxa_throw") != std::string::npos ||
                    name.find("TrapTerminate") != std::string::npos)
                    last = i + 1;
            }
            expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(last));
        }

        EXPECT_EQ(Addresses(reported), Addresses(expected)) << "report:\n"
                                                            << Listing(reported) << "debugger:\n"
                                                            << Listing(expected);

        // Lines of our own modules: the innermost frame at its address, the
        // others at their call (the byte before the return address).
        size_t lines = 0;
        for (size_t i = 0; i < reported.size(); ++i) {
            const TFrame& f = reported[i];
            const std::string module = OwnModule(f.Module, c.Window);
            if (module.empty() || f.Line == 0)
                continue;
            ++lines;
            const TSourceLine source = Addr2Line(module, f.Address - (i > 0 ? 1 : 0));
            EXPECT_EQ(f.Line, source.Line) << Hex(f.Address) << " " << f.Function << " (" << source.Function << ")";
            if (f.Unit.find('.') != std::string::npos) {
                EXPECT_EQ(f.Unit, source.File) << Hex(f.Address) << " " << f.Function;
            }
        }
        EXPECT_GE(lines, 1u);
    }
}

// A stack overflow (a recursion some thousands of calls deep) has no
// debugger's backtrace (the program ends at once); its report keeps one call
// of the recursion below the fault, then the chain of the step that
// recursed, which from the host's step loop outward is the chain the
// debugger gives for the access violation.
TEST(EngineDebugger, StackOverflowKeepsOneCallOfTheRecursion)
{
    const std::vector<TFrame> reported = ReportedFrames(false, "load overflow");
    const std::vector<TFrame> expected = DebuggedFrames(false, "load av");
    ASSERT_GE(reported.size(), 4u) << Listing(reported);
    ASSERT_GE(expected.size(), 3u);
    EXPECT_NE(reported[0].Function.find("Recurse"), std::string::npos) << Listing(reported);
    EXPECT_NE(reported[1].Function.find("Recurse"), std::string::npos) << Listing(reported);
    EXPECT_NE(reported[2].Function.find("lambda"), std::string::npos) << Listing(reported);
    EXPECT_EQ(Addresses(std::vector<TFrame>(reported.begin() + 3, reported.end())),
              Addresses(std::vector<TFrame>(expected.begin() + 2, expected.end())))
        << "report:\n"
        << Listing(reported) << "debugger:\n"
        << Listing(expected);
}
