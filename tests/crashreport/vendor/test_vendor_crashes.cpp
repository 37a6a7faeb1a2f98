// Crashes of a vendor's own program (tests/crashreport/vendor/app) with the
// release library and the vendor's settings beside it, as the reports show
// them: exceptions of the program's own C++ runtime that nothing catches
// (linked into the program, and as libstdc++-6.dll), a fault in a library
// of the program without debug information (held against Wine's debugger),
// a fault at the end of a chain of tail calls, a fault and a throw on a
// std::thread worker, std::terminate() called directly, a deep recursion,
// and debug information of another build beside the program.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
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

namespace {

std::string Lower(std::string Text)
{
    std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char c) { return std::tolower(c); });
    return Text;
}

// The modules section of a report: file name (lower case) -> base.
std::map<std::string, uint32_t> ReportModules(const std::string& Report)
{
    std::map<std::string, uint32_t> modules;
    const size_t at = Report.find("\r\nmodules:\r\n");
    if (at == std::string::npos)
        return modules;
    std::istringstream lines(Report.substr(at + 12));
    std::string line;
    while (std::getline(lines, line) && line.size() > 10 && line[8] == ' ') {
        std::istringstream words(line);
        std::string base, name;
        words >> base >> name;
        modules[Lower(name)] = std::stoul(base, nullptr, 16);
    }
    return modules;
}

// A frame of a system library (no debug information) shows a name and an
// offset that belong together: an export whose address plus the offset is
// the frame's, and only where the debugger, when it names the routine,
// names that export; else no name and the offset from the module's base,
// where the debugger's routine, when it names one, is no export.
void ExpectSystemFrameTellsTheTruth(const TReportFrame& Frame, const std::map<std::string, uint32_t>& Modules,
                                    const std::string& DebuggersRoutine)
{
    SCOPED_TRACE(Listing({Frame.Address}) + " +" + std::to_string(Frame.Rel) + " " + Frame.Module + " " +
                 Frame.Routine + " (debugger: " + DebuggersRoutine + ")");
    ASSERT_NE(Frame.Module, "???");
    const auto base = Modules.find(Lower(Frame.Module));
    ASSERT_NE(base, Modules.end());
    // The system libraries lie where they lie in this process too.
    const HMODULE here = GetModuleHandleA(Frame.Module.c_str());
    const bool sameBase = here != nullptr && reinterpret_cast<uintptr_t>(here) == base->second;
    if (Frame.Routine.empty()) {
        EXPECT_EQ(Frame.Rel, Frame.Address - base->second);
        if (sameBase && !DebuggersRoutine.empty()) {
            EXPECT_EQ(GetProcAddress(here, DebuggersRoutine.c_str()), nullptr);
        }
        return;
    }
    if (sameBase) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(GetProcAddress(here, Frame.Routine.c_str())), Frame.Address - Frame.Rel);
    }
    if (!DebuggersRoutine.empty()) {
        EXPECT_EQ(Frame.Routine, DebuggersRoutine);
    }
}

}  // namespace

// A fault three routines deep in a worker started by std::thread of a
// program with the C++ runtime linked in (the docs' setup): every frame of
// the debugger's backtrace is in the report, the program's own routines and
// the thread's start in the runtime and in winpthread among them; frames of
// system libraries carry a name and an offset that belong together. The
// same worker throwing three routines deep: the report starts at the throw
// and ends in the same thread start. A waiting thread's top frame (the main
// thread, in join) names its module.
TEST(VendorCrashes, StdThreadWorkerHasTheDebuggersFrames)
{
    // The debugger unwinds through the routines without frame pointer by
    // the program's debug information: it runs the program as linked.
    const VendorFolder reporting(StaticProgram());
    ASSERT_TRUE(reporting.Ok()) << reporting.Output();
    const TRun reported = RunProgram(reporting, "thread-fault");
    const VendorFolder passive({VendorAppLinked()}, false);
    ASSERT_TRUE(passive.Ok());
    const TRun debugged = RunProgram(passive, "thread-fault");
    EXPECT_EQ(reported.ExitCode, 0u) << reported.Output;
    EXPECT_EQ(reported.Lines, (std::vector<std::string>{"load=ok", "thread-fault=ended"}));

    const std::vector<TReportFrame> frames = hosttest::ExceptionThreadFrames(reported.Report);
    std::vector<uint32_t> addresses;
    for (const TReportFrame& f : frames)
        addresses.push_back(f.Address);
    const std::vector<hosttest::TDebuggerFrame> expected = hosttest::DebuggerBacktraceFrames(debugged.Output);
    const std::vector<uint32_t> expectedAddresses = hosttest::DebuggerBacktrace(debugged.Output);
    ASSERT_GE(expected.size(), 8u) << debugged.Output;
    ASSERT_EQ(addresses, expectedAddresses)
        << "report:" << Listing(addresses) << "\ndebugger:" << Listing(expectedAddresses) << "\n"
        << reported.Report.substr(0, 4000);
    const char* const routines[] = {"vendorapp::ReadRecord", "vendorapp::SumRecords", "vendorapp::ThreadWorker"};
    for (size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(frames[n].Module, "vendorapp.exe");
        EXPECT_EQ(frames[n].Unit, "VendorApp.cpp");
        EXPECT_EQ(frames[n].Routine, routines[n]);
    }
    const std::map<std::string, uint32_t> modules = ReportModules(reported.Report);
    for (size_t n = 0; n < frames.size(); ++n)
        if (frames[n].Unit.empty() && frames[n].Module != "vendorapp.exe")
            ExpectSystemFrameTellsTheTruth(frames[n], modules, expected[n].Routine);

    // The main thread waits for the worker: its section's first line is
    // where it waits, in a system library, with its module.
    const size_t main = reported.Report.find("\r\nmain thread (");
    ASSERT_NE(main, std::string::npos);
    const std::vector<TReportFrame> waiting =
        hosttest::ExceptionThreadFrames("x\r\n\r\n" + reported.Report.substr(main + 2));
    ASSERT_FALSE(waiting.empty()) << reported.Report.substr(main, 2000);
    ExpectSystemFrameTellsTheTruth(waiting[0], modules, "");

    // The throw of the same kind of worker: from the throw to the same
    // thread start.
    const VendorFolder throwing(StaticProgram());
    ASSERT_TRUE(throwing.Ok()) << throwing.Output();
    const TRun thrown = RunProgram(throwing, "thread-throw");
    EXPECT_EQ(thrown.ExitCode, 1u) << thrown.Output;
    EXPECT_EQ(Field(thrown.Report, "exception class"), "OrderError");
    const std::vector<TReportFrame> throwFrames = hosttest::ExceptionThreadFrames(thrown.Report);
    ASSERT_GE(throwFrames.size(), 4u) << thrown.Report;
    const char* const throwers[] = {"vendorapp::CheckStock", "vendorapp::ReserveBoxes", "vendorapp::PlaceOrder",
                                    "vendorapp::OrderThread"};
    for (size_t n = 0; n < 4; ++n)
        EXPECT_EQ(throwFrames[n].Routine, throwers[n]) << thrown.Report;
    std::vector<uint32_t> outer;
    for (size_t n = 4; n < throwFrames.size(); ++n)
        outer.push_back(throwFrames[n].Address);
    EXPECT_EQ(outer, std::vector<uint32_t>(expectedAddresses.begin() + 3, expectedAddresses.end()))
        << thrown.Report.substr(0, 4000);
}

namespace {

// Each frame of the vendor's program (its module, with a line) is filed
// under the file and the line addr2line gives for it on the linked File:
// for the first frame its address, for the others the call before it.
void ExpectProgramFramesAsAddr2Line(const std::vector<TReportFrame>& Frames, const std::string& Report,
                                    const std::string& File)
{
    const std::map<std::string, uint32_t> modules = ReportModules(Report);
    ASSERT_EQ(modules.count("vendorapp.exe"), 1u) << Report.substr(0, 4000);
    std::vector<TReportFrame> own;
    std::vector<uint32_t> probes;
    for (size_t n = 0; n < Frames.size(); ++n)
        if (Frames[n].Module == "vendorapp.exe") {
            own.push_back(Frames[n]);
            probes.push_back(n == 0 ? Frames[n].Address : Frames[n].Address - 1);
        }
    const std::vector<tooltest::SourceLine> lines = tooltest::Addr2Line(modules.at("vendorapp.exe"), File, probes);
    ASSERT_EQ(lines.size(), own.size());
    for (size_t n = 0; n < own.size(); ++n) {
        if (lines[n].Line == 0)
            continue;  // code without a line (a static library's)
        EXPECT_EQ(own[n].Unit + ":" + std::to_string(own[n].Line), lines[n].File + ":" + std::to_string(lines[n].Line))
            << Listing({own[n].Address}) << " " << own[n].Routine;
    }
}

}  // namespace

// abort() called by a routine of the program as its last statement (the
// call is the routine's last instruction: in the program built in one
// command at -O0 its return address is the next routine's start) and in the
// middle of a routine: the report's first frame is the call, in the routine
// that made it, at its line, as addr2line names the call, in the program
// built as the docs say and in one command.
TEST(VendorCrashes, AbortIsReportedAtItsCall)
{
    const struct {
        const char* Step;
        const char* Routine;
        const char* Marker;
    } steps[] = {
        {"abort-last", "vendorapp::CloseLedger", "abort line: last"},
        {"abort-mid", "vendorapp::CheckLedger", "abort line: mid"},
    };
    const struct {
        const char* Name;
        std::vector<std::string> Files;
        std::string Linked;
    } programs[] = {
        {"static", StaticProgram(), VendorAppLinked()},
        {"shared", SharedProgram(), VendorAppSharedDir() + "\\vendorapp.exe"},
    };
    for (const auto& p : programs) {
        for (const auto& c : steps) {
            SCOPED_TRACE(std::string(p.Name) + ", " + c.Step);
            const VendorFolder folder(p.Files);
            ASSERT_TRUE(folder.Ok()) << folder.Output();
            const TRun run = RunProgram(folder, c.Step);
            EXPECT_EQ(run.ExitCode, 1u) << run.Output;
            EXPECT_EQ(Field(run.Report, "exception message"), "Abnormal program termination") << run.Report;
            const std::vector<TReportFrame> frames = hosttest::ExceptionThreadFrames(run.Report);
            ASSERT_GE(frames.size(), 2u) << run.Report;
            EXPECT_EQ(frames[0].Routine, c.Routine) << run.Report;
            EXPECT_EQ(frames[0].Unit, "VendorApp.cpp");
            EXPECT_EQ(frames[0].Line, MarkedLine("VendorApp.cpp", c.Marker)) << run.Report;
            EXPECT_EQ(frames[1].Routine, "vendorapp::RunStep") << run.Report;
            ExpectProgramFramesAsAddr2Line(frames, run.Report, p.Linked);
        }
    }
}

// A fault three routines deep in a task of std::async, in the program built
// as the docs say and in one command against the runtime's DLLs: the
// report's stack reaches the start of the thread as the debugger's does,
// through the runtime's call_once (a routine without a frame pointer that
// uses the register for itself), but for the frame of the thread's start in
// libwinpthread-1.dll, which the docs leave out; each of the program's
// frames is filed under addr2line's file and line (the function-pointer
// thunk of call_once's lambda under the runtime's header). The program goes
// on without the worker, whose future never gets a value.
TEST(VendorCrashes, AsyncTaskHasTheDebuggersFrames)
{
    const struct {
        const char* Name;
        std::vector<std::string> Files;
        std::string Linked;
    } programs[] = {
        {"static", StaticProgram(), VendorAppLinked()},
        {"shared", SharedProgram(), VendorAppSharedDir() + "\\vendorapp.exe"},
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(p.Name);
        const VendorFolder reporting(p.Files);
        ASSERT_TRUE(reporting.Ok()) << reporting.Output();
        const TRun reported = RunProgram(reporting, "async-fault");
        EXPECT_EQ(reported.ExitCode, 0u) << reported.Output;
        EXPECT_EQ(reported.Lines, (std::vector<std::string>{"load=ok", "async-fault=waiting"}));
        // The debugger runs the program as linked, with the runtime's DLLs.
        std::vector<std::string> linked = p.Files;
        linked.erase(linked.begin(), linked.begin() + 2);
        linked.push_back(p.Linked);
        const VendorFolder passive(linked, false);
        ASSERT_TRUE(passive.Ok());
        const TRun debugged = RunProgram(passive, "async-fault");

        const std::vector<TReportFrame> frames = hosttest::ExceptionThreadFrames(reported.Report);
        std::vector<uint32_t> addresses;
        for (const TReportFrame& f : frames)
            addresses.push_back(f.Address);
        std::vector<hosttest::TDebuggerFrame> debuggers = hosttest::DebuggerBacktraceFrames(debugged.Output);
        ASSERT_GE(debuggers.size(), 12u) << debugged.Output;
        for (size_t n = 0; n + 1 < debuggers.size(); ++n)
            if (debuggers[n].Module == "libwinpthread-1" && debuggers[n + 1].Module == "msvcrt")
                debuggers.erase(debuggers.begin() + static_cast<std::ptrdiff_t>(n));
        std::vector<uint32_t> expected;
        for (const hosttest::TDebuggerFrame& f : debuggers)
            expected.push_back(f.Address);
        EXPECT_EQ(addresses, expected) << "report:" << Listing(addresses) << "\ndebugger:" << Listing(expected) << "\n"
                                       << reported.Report.substr(0, 6000);
        ASSERT_GE(frames.size(), 3u) << reported.Report;
        EXPECT_EQ(frames[0].Routine, "vendorapp::ReadRecord");
        EXPECT_EQ(frames[2].Routine, "vendorapp::AuditLedger");
        ExpectProgramFramesAsAddr2Line(frames, reported.Report, p.Linked);
    }
}

// std::terminate() called by a routine of the program: the report names the
// routine that called it, below the runtime's terminate routines, the
// innermost of which runs in the cold piece of its verbose terminate
// handler (code apart from the routine's own, which the routine's code
// branches to, with no symbol of its own): named after that routine.
TEST(VendorCrashes, StdTerminateNamesItsCallerAndTheColdPieceAfterItsRoutine)
{
    const VendorFolder folder(StaticProgram());
    ASSERT_TRUE(folder.Ok()) << folder.Output();
    const TRun run = RunProgram(folder, "terminate");
    EXPECT_EQ(run.ExitCode, 1u) << run.Output;
    EXPECT_EQ(Field(run.Report, "exception message"), "Abnormal program termination");
    const std::vector<TReportFrame> frames = hosttest::ExceptionThreadFrames(run.Report);
    ASSERT_GE(frames.size(), 5u) << run.Report;
    size_t caller = 0;
    while (caller < frames.size() && frames[caller].Routine != "vendorapp::StopOrders")
        ++caller;
    ASSERT_LT(caller, frames.size()) << run.Report;
    EXPECT_EQ(frames[caller].Line, MarkedLine("VendorApp.cpp", "terminate line: stop")) << run.Report;
    EXPECT_EQ(frames[caller - 1].Routine, "std::terminate") << run.Report;
    EXPECT_EQ(frames[caller + 1].Routine, "vendorapp::RunStep") << run.Report;
    EXPECT_EQ(frames[0].Routine, "__gnu_cxx::__verbose_terminate_handler") << run.Report;

    // The linked program's symbols and code: the innermost frame lies past
    // the end of the handler's own code, in a piece that the handler's code
    // branches to, and no symbol lies between that piece's start and it.
    std::string nm;
    ASSERT_EQ(testsupport::RunHost("/usr/bin/i686-w64-mingw32-nm",
                                   {"-n", "-C", "--defined-only", testsupport::UnixPathOf(VendorAppLinked())}, "", &nm),
              0);
    std::vector<std::pair<uint32_t, std::string>> symbols;
    for (const std::string& line : testsupport::SplitLines(nm)) {
        std::istringstream words(line);
        std::string address, kind, name;
        words >> address >> kind;
        std::getline(words, name);
        if ((kind == "T" || kind == "t") && name.size() > 1 && name[1] != '.')
            symbols.emplace_back(std::stoul(address, nullptr, 16), name.substr(1));
    }
    uint32_t hot = 0, hotEnd = 0;
    for (size_t n = 0; n + 1 < symbols.size(); ++n)
        if (symbols[n].second == "__gnu_cxx::__verbose_terminate_handler()") {
            hot = symbols[n].first;
            hotEnd = symbols[n + 1].first;
        }
    ASSERT_NE(hot, 0u) << nm.substr(0, 2000);
    // (The innermost frame is the call of abort() itself.)
    const uint32_t probe = frames[0].Address;
    EXPECT_TRUE(probe < hot || probe >= hotEnd) << "the frame lies in the handler's own code";
    uint32_t piece = 0;
    for (const tooltest::Listed& i :
         tooltest::Objdump({"--start-address=" + std::to_string(hot), "--stop-address=" + std::to_string(hotEnd),
                            testsupport::UnixPathOf(VendorAppLinked())})) {
        std::smatch m;
        static const std::regex branch(R"(^j[a-z]* +([0-9a-f]+).*)");
        if (std::regex_match(i.Text, m, branch)) {
            const uint32_t target = std::stoul(m[1], nullptr, 16);
            if ((target < hot || target >= hotEnd) && target <= probe && target > piece)
                piece = target;
        }
    }
    // The frame's offset counts from the piece's start: no symbol lies
    // there or between it and the frame, and the handler branches into it.
    const uint32_t start = frames[0].Address - frames[0].Rel;
    EXPECT_TRUE(start < hot || start >= hotEnd);
    EXPECT_GE(piece, start) << "no branch of the handler leads into the frame's piece";
    EXPECT_LE(piece, probe);
    for (const auto& s : symbols)
        EXPECT_FALSE(s.first >= start && s.first <= probe) << s.second << " lies in the piece before the frame";
}

// A fault at the end of a recursion 1000 calls deep: one call of the
// recursion stays, under a line that says how many calls were folded.
TEST(VendorCrashes, DeepRecursionSaysHowManyCallsWereFolded)
{
    const VendorFolder folder(StaticProgram());
    ASSERT_TRUE(folder.Ok()) << folder.Output();
    const TRun run = RunProgram(folder, "recurse-fault");
    std::string folded;
    const std::vector<TReportFrame> frames = hosttest::ExceptionThreadFrames(run.Report, &folded);
    ASSERT_GE(frames.size(), 4u) << run.Report;
    EXPECT_EQ(frames[0].Routine, "vendorapp::ReadRecord");
    EXPECT_EQ(frames[1].Routine, "vendorapp::Recurse");
    EXPECT_EQ(frames[2].Routine, "vendorapp::Recurse");
    EXPECT_EQ(frames[3].Routine, "vendorapp::RunStep");
    EXPECT_NE(frames[1].Address, frames[2].Address);
    EXPECT_EQ(folded, ">> recursion: 999 calls folded (the line below, repeated)\n") << run.Report.substr(0, 3000);
    // The line stands between the two calls of the recursion.
    const size_t line = run.Report.find(">> recursion: ");
    ASSERT_NE(line, std::string::npos);
    char second[16];
    std::snprintf(second, sizeof second, "\r\n%08x ", frames[2].Address);
    EXPECT_EQ(run.Report.find(second, line), run.Report.find("\r\n", line));
}

// What docs/crash-reporter.md says happens after a fault the program does
// not handle: a fault on a worker ends that thread and the program goes on;
// a stack overflow on a worker, a fault in the program's own window
// procedure (on the main thread) and an uncaught throw end the program
// with exit code 1. Each is reported once.
TEST(VendorCrashes, WhatEndsTheProgramIsWhatTheDocsSay)
{
    const struct {
        const char* Step;
        DWORD ExitCode;
        const char* Class;
        std::vector<std::string> Lines;
    } cases[] = {
        {"fault", 0, "EAccessViolation", {"load=ok", "fault=ended"}},
        {"overflow-worker", 1, "EStackOverflow", {"load=ok"}},
        {"window-fault", 1, "EAccessViolation", {"load=ok"}},
        {"thread-throw", 1, "OrderError", {"load=ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Step);
        const VendorFolder folder(StaticProgram());
        ASSERT_TRUE(folder.Ok()) << folder.Output();
        const TRun run = RunProgram(folder, c.Step);
        EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Output;
        EXPECT_EQ(run.Lines, c.Lines);
        EXPECT_EQ(Field(run.Report, "exception class"), c.Class) << run.Report.substr(0, 2000);
        EXPECT_EQ(run.Report.find("\r\ndate/time"), std::string::npos) << "one report";
    }
}
