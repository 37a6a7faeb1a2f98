// Crashes of a vendor's own program (tests/crashreport/vendor/app) with the
// release library and the vendor's settings beside it, as the reports show
// them: exceptions of the program's own C++ runtime that nothing catches
// (linked into the program, and as libstdc++-6.dll), a fault in a library
// of the program without debug information (held against Wine's debugger),
// a fault at the end of a chain of tail calls, and debug information of
// another build beside the program.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/ToolListings.h"
#include "crashreport/engine/HostProcess.h"
#include "crashreport/vendor/VendorSupport.h"

using hosttest::TReportFrame;
using namespace vendortest;

namespace {

std::vector<std::string> StaticProgram()
{
    return {VendorAppReleaseDir() + "\\vendorapp.exe", VendorAppReleaseDir() + "\\vendorapp.vosk"};
}

std::vector<std::string> SharedProgram()
{
    std::vector<std::string> files;
    for (const char* name :
         {"vendorapp.exe", "vendorapp.vosk", "libstdc++-6.dll", "libgcc_s_dw2-1.dll", "libwinpthread-1.dll"})
        files.push_back(VendorAppSharedDir() + "\\" + name);
    return files;
}

struct TRun {
    DWORD ExitCode = 0;
    std::vector<std::string> Lines;
    std::string Output;
    std::string Report;
};

TRun RunProgram(const VendorFolder& Folder, const std::string& Step)
{
    hosttest::Host program(Folder / "vendorapp.exe", Step);
    TRun run;
    run.ExitCode = program.Wait();
    run.Lines = program.Lines();
    run.Output = program.Output();
    if (testsupport::FileExists(Folder.Report()))
        run.Report = testsupport::ReadAll(Folder.Report());
    return run;
}

// The value of a header line of the report ("label     : value").
std::string Field(const std::string& Report, const std::string& Label)
{
    for (const std::string& line : testsupport::SplitLines(Report)) {
        if (line.rfind(Label, 0) != 0)
            continue;
        const size_t colon = line.find(": ");
        if (colon != std::string::npos && line.find_first_not_of(' ', Label.size()) == colon)
            return line.substr(colon + 2);
    }
    return {};
}

// The line of a source of the vendor's program that carries Marker.
int MarkedLine(const std::string& File, const std::string& Marker)
{
    std::ifstream source(testsupport::SourceDir() + "\\tests\\crashreport\\vendor\\app\\" + File);
    std::string line;
    for (int n = 1; std::getline(source, line); ++n)
        if (line.find(Marker) != std::string::npos)
            return n;
    return 0;
}

std::string Listing(const std::vector<uint32_t>& Addresses)
{
    std::string text;
    for (uint32_t a : Addresses) {
        char hex[16];
        std::snprintf(hex, sizeof hex, " %08x", a);
        text += hex;
    }
    return text;
}

}  // namespace

// A throw three routines deep that nothing catches, on the main thread and on
// a worker, with the runtime linked into the program and as libstdc++-6.dll:
// one report with the exception's class and message whose call stack starts
// at the throw, in the routine that threw; then the program ends (the
// reporter closes it) instead of going on.
TEST(VendorCrashes, UncaughtExceptionsOfTheProgramsOwnRuntimeAreReported)
{
    const int throwLine = MarkedLine("VendorApp.cpp", "throw line: stock");
    ASSERT_GT(throwLine, 0);
    const struct {
        const char* Name;
        std::vector<std::string> Files;
        const char* Step;
    } cases[] = {
        {"runtime linked in, main thread", StaticProgram(), "throw-main"},
        {"runtime linked in, worker", StaticProgram(), "throw-worker"},
        {"libstdc++-6.dll, main thread", SharedProgram(), "throw-main"},
        {"libstdc++-6.dll, worker", SharedProgram(), "throw-worker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const VendorFolder folder(c.Files);
        ASSERT_TRUE(folder.Ok()) << folder.Output();
        const TRun run = RunProgram(folder, c.Step);
        EXPECT_EQ(run.ExitCode, 1u) << run.Output;
        EXPECT_EQ(run.Lines, (std::vector<std::string>{"load=ok"}));
        ASSERT_FALSE(run.Report.empty()) << run.Output;
        EXPECT_EQ(run.Report.find("\r\ndate/time"), std::string::npos) << "one report";
        EXPECT_EQ(Field(run.Report, "exception class"), "OrderError");
        EXPECT_EQ(Field(run.Report, "exception message"), "out of stock: 5 boxes");

        const std::vector<TReportFrame> frames = hosttest::ExceptionThreadFrames(run.Report);
        ASSERT_GE(frames.size(), 3u) << run.Report;
        const char* const routines[] = {"vendorapp::CheckStock", "vendorapp::ReserveBoxes", "vendorapp::PlaceOrder"};
        for (size_t n = 0; n < 3; ++n) {
            EXPECT_EQ(frames[n].Module, "vendorapp.exe");
            EXPECT_EQ(frames[n].Unit, "VendorApp.cpp");
            EXPECT_EQ(frames[n].Routine, routines[n]) << run.Report;
        }
        EXPECT_EQ(frames[0].Line, throwLine) << run.Report;
    }
}

// A fault two routines deep inside a library of the program that has no
// debug information (neither routine exported): every frame of the
// debugger's backtrace is in the report, the library's without names.
TEST(VendorCrashes, FramesOfALibraryWithoutDebugInformationAreTheDebuggers)
{
    std::vector<std::string> files = StaticProgram();
    files.push_back(VendorAppReleaseDir() + "\\vendorplugin.dll");
    const VendorFolder reporting(files);
    ASSERT_TRUE(reporting.Ok()) << reporting.Output();
    const TRun reported = RunProgram(reporting, "plugin-fault");
    // Without the reporter's settings the fault goes to Wine's debugger.
    const VendorFolder passive(files, false);
    ASSERT_TRUE(passive.Ok());
    const TRun debugged = RunProgram(passive, "plugin-fault");

    std::vector<uint32_t> addresses;
    const std::vector<TReportFrame> frames = hosttest::ExceptionThreadFrames(reported.Report);
    for (const TReportFrame& f : frames)
        addresses.push_back(f.Address);
    const std::vector<uint32_t> expected = hosttest::DebuggerBacktrace(debugged.Output);
    ASSERT_GE(expected.size(), 4u) << debugged.Output;
    EXPECT_EQ(addresses, expected) << "report:" << Listing(addresses) << "\ndebugger:" << Listing(expected) << "\n"
                                   << reported.Report;
    // The fault and the routine that called it lie in the library, which
    // knows no names for them.
    ASSERT_GE(frames.size(), 3u);
    for (size_t n = 0; n < 2; ++n) {
        EXPECT_EQ(frames[n].Module, "vendorplugin.dll");
        EXPECT_EQ(frames[n].Routine, "");
    }
    EXPECT_EQ(frames[2].Module, "vendorplugin.dll");
    EXPECT_EQ(frames[2].Routine, "PluginProcess");
}

// A fault at the end of a chain of routines that jump to the next one: the
// fault's frame is the routine whose code holds the address, at its line.
TEST(VendorCrashes, TailCallChainIsNamedAfterTheRoutineThatFaults)
{
    const VendorFolder folder(StaticProgram());
    ASSERT_TRUE(folder.Ok()) << folder.Output();
    const TRun run = RunProgram(folder, "tail-fault");
    const std::vector<TReportFrame> frames = hosttest::ExceptionThreadFrames(run.Report);
    ASSERT_GE(frames.size(), 2u) << run.Report;
    EXPECT_EQ(frames[0].Routine, "vendorapp::TailEnd") << run.Report;
    EXPECT_EQ(frames[0].Unit, "TailCalls.cpp");
    const std::string linked = VendorAppLinked();
    const auto expected = tooltest::Addr2Line(tooltest::LinkedBase(linked), linked, {frames[0].Address});
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(expected[0].File, "TailCalls.cpp");
    EXPECT_EQ(frames[0].Line, expected[0].Line);
    EXPECT_EQ(frames[1].Routine, "vendorapp::RunStep");
}

// The debug information of another build of the program beside it (the
// one-command build's, at -O0): refused by its stamp, so that no frame is
// named after it; the report's header line for the module says so.
TEST(VendorCrashes, DebugInformationOfAnotherBuildIsRefused)
{
    const VendorFolder folder({VendorAppReleaseDir() + "\\vendorapp.exe", VendorAppSharedDir() + "\\vendorapp.vosk"});
    ASSERT_TRUE(folder.Ok()) << folder.Output();
    const TRun run = RunProgram(folder, "fault");
    ASSERT_FALSE(run.Report.empty()) << run.Output;
    size_t own = 0;
    for (const TReportFrame& f : hosttest::ExceptionThreadFrames(run.Report)) {
        if (f.Module != "vendorapp.exe")
            continue;
        ++own;
        EXPECT_EQ(f.Routine, "") << run.Report;
        EXPECT_EQ(f.Unit, "");
    }
    EXPECT_GE(own, 3u) << run.Report;
    EXPECT_EQ(Field(run.Report, "vendorapp.exe.vosk"), "not used: made for another build of the module") << run.Report;
}

// The program's own handlers of the end, set before the library is loaded
// (or, for abort(), after): after abort() or raise(SIGABRT) the report is on
// the disk, then the program's SIGABRT handler runs and chooses the exit
// code (7), as it does without the reporter. Without a handler of its own
// the reporter ends the program (exit code 1). A terminate handler of the
// program's own runs as before, and its abort() is reported with the
// exception that nothing caught.
TEST(VendorCrashes, TheProgramsOwnAbortHandlerEndsIt)
{
    const std::vector<std::string> handlers = {"load=ok", "sigabrt-handler=ran"};
    const struct {
        const char* Name;
        bool Reporter;
        const char* Args;
        DWORD ExitCode;
        std::vector<std::string> Lines;
        const char* Message;  // of the report; nullptr: no report
    } cases[] = {
        {"abort, own handler", true, "--own-sigabrt abort", 7, handlers, "Abnormal program termination"},
        {"raise, own handler", true, "--own-sigabrt raise-abort", 7, handlers, "Abnormal program termination"},
        {"abort, reporter off", false, "--own-sigabrt abort", 7, handlers, nullptr},
        {"abort, own handler set after loading", true, "--own-sigabrt-late abort", 7, handlers,
         "Abnormal program termination"},
        {"abort, no handler", true, "abort", 1, {"load=ok"}, "Abnormal program termination"},
        {"raise, no handler", true, "raise-abort", 1, {"load=ok"}, "Abnormal program termination"},
        {"uncaught throw, own terminate and SIGABRT handlers",
         true,
         "--own-terminate --own-sigabrt throw-main",
         7,
         {"load=ok", "terminate-handler=ran", "sigabrt-handler=ran"},
         "out of stock: 5 boxes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const VendorFolder folder(StaticProgram(), c.Reporter);
        ASSERT_TRUE(folder.Ok()) << folder.Output();
        const TRun run = RunProgram(folder, c.Args);
        EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Output;
        EXPECT_EQ(run.Lines, c.Lines) << run.Output;
        if (c.Message == nullptr) {
            EXPECT_EQ(run.Report, "");
            continue;
        }
        EXPECT_EQ(Field(run.Report, "exception message"), c.Message) << run.Output << run.Report;
        EXPECT_EQ(run.Report.find("\r\ndate/time"), std::string::npos) << "one report";
    }
}
