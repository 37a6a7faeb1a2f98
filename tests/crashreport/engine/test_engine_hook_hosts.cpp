// The hooks as part of Launcher.dll, seen from the console test host (a real
// process), first with the reports recorded as the hooks make them, then
// with the engine's bug-report file: the library's own code throws on the main thread and on its
// threads, faults and throws in a window procedure, calls a pure virtual
// routine, meets the C runtime's invalid-parameter handler and terminates;
// with the foreign C++ runtime's stand-in loaded first, a throw through it
// carries its trailer and its terminate handler reports. The host's
// "record" scenario writes each report as HandleException would get it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/ToolListings.h"

using testsupport::BinaryDir;
using testsupport::TempDir;

namespace {

std::string ConsoleHost() { return BinaryDir() + "\\tools\\crashhost\\crashhost.exe"; }
std::string TestLibrary() { return BinaryDir() + "\\tools\\crashhost\\Launcher.dll"; }
std::string Standin() { return BinaryDir() + "\\tests\\cc3260mt.dll"; }

struct THostRun {
    int ExitCode = 0;
    std::vector<std::string> Lines;
};

// Runs the console host with the library loaded and reports recorded.
THostRun RunHost(const std::string& Steps, const std::string& Before = "")
{
    TempDir dir;
    const std::string out = dir / "out.txt";
    THostRun run;
    run.ExitCode = testsupport::RunWindows("\"" + ConsoleHost() + "\" --out \"" + out + "\" " + Before +
                                           " load scenario record " + Steps);
    if (testsupport::FileExists(out))
        run.Lines = testsupport::SplitLines(testsupport::ReadAll(out));
    return run;
}

// "report a=1 b=2 ... message=rest of the line" as a map.
using TValues = std::map<std::string, std::string>;
TValues Values(const std::string& Line)
{
    TValues values;
    const size_t message = Line.find(" message=");
    if (message != std::string::npos)
        values["message"] = Line.substr(message + 9);
    std::istringstream words(Line.substr(0, message));
    std::string word;
    while (words >> word) {
        const size_t eq = word.find('=');
        values[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
    }
    return values;
}

std::vector<TValues> Reports(const THostRun& Run)
{
    std::vector<TValues> reports;
    for (const std::string& line : Run.Lines)
        if (line.rfind("report ", 0) == 0)
            reports.push_back(Values(line));
    return reports;
}

bool HasLine(const THostRun& Run, const std::string& Line)
{
    for (const std::string& l : Run.Lines)
        if (l == Line)
            return true;
    return false;
}

uint32_t HexValue(const std::string& Text) { return static_cast<uint32_t>(std::stoul(Text, nullptr, 16)); }

// The line of the scenario source that carries Marker.
int MarkedLine(const std::string& Marker)
{
    std::ifstream source(testsupport::SourceDir() + "\\tools\\crashhost\\ReportingScenarios.cpp");
    std::string line;
    for (int n = 1; std::getline(source, line); ++n)
        if (line.find(Marker) != std::string::npos)
            return n;
    return 0;
}

}  // namespace

TEST(HookHosts, UncaughtThrowsOfTheLibraryAreReportedAtTheirThrowLine)
{
    const struct {
        const char* Scenario;
        int ExitCode;        // the runtime ends the program after an uncaught throw
        const char* Result;  // the scenario's line, when the program goes on
        int Source;
        const char* Thread;
        const char* Message;
        const char* Marker;
    } cases[] = {
        {"throw-main", 3, nullptr, 6, "main", "thrown on the main thread", "throw line: main"},
        {"throw-worker", 0, "scenario throw-worker=-1", 16, "worker", "thrown on a worker thread",
         "throw line: worker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Scenario);
        const THostRun run = RunHost(std::string("scenario ") + c.Scenario);
        EXPECT_EQ(run.ExitCode, c.ExitCode);
        if (c.Result != nullptr) {
            EXPECT_TRUE(HasLine(run, c.Result));
        }
        const auto reports = Reports(run);
        ASSERT_EQ(reports.size(), 1u);
        const TValues& r = reports[0];
        EXPECT_EQ(r.at("kind"), "0");
        EXPECT_EQ(std::stoi(r.at("source")), c.Source);
        EXPECT_EQ(r.at("continue"), c.Source == 16 ? "1" : "0");
        EXPECT_EQ(r.at("thread"), c.Thread);
        EXPECT_EQ(r.at("class"), "EConvertError");
        EXPECT_EQ(r.at("message"), c.Message);
        EXPECT_GT(std::stoi(r.at("prestack")), 0);
        if (std::string(c.Thread) == "worker") {
            EXPECT_NE(HexValue(r.at("creator")), 0u);
        }
        const auto lines = tooltest::Addr2Line(HexValue(r.at("base")), TestLibrary(), {HexValue(r.at("address"))});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].File, "ReportingScenarios.cpp");
        EXPECT_EQ(lines[0].Line, MarkedLine(c.Marker));
    }
}

TEST(HookHosts, ThreadsAndWorkItemsKeepTheirOwnResult)
{
    const THostRun run =
        RunHost("scenario imports scenario thread-result scenario thread-cdecl scenario work-item unload");
    EXPECT_EQ(run.ExitCode, 0);
    // Thread creation and message retrieval lead to the engine's hooks in the
    // library's own import table; other imports stay as they were.
    EXPECT_TRUE(HasLine(run, "imports CreateThread=1 QueueUserWorkItem=1 GetMessageA=1 PeekMessageA=1 GetTickCount=0"));
    EXPECT_TRUE(HasLine(run, "scenario thread-result=1234"));
    // A start routine of another calling convention does no harm.
    EXPECT_TRUE(HasLine(run, "scenario thread-cdecl=4321"));
    EXPECT_TRUE(HasLine(run, "scenario work-item=0"));
    EXPECT_TRUE(HasLine(run, "unload=ok"));
    const auto reports = Reports(run);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].at("source"), "16");
    EXPECT_EQ(reports[0].at("message"), "thrown in a work item");
}

TEST(HookHosts, WhatEscapesAWindowProcedureIsReportedAndTheProgramGoesOn)
{
    const THostRun run = RunHost("scenario window-fault scenario window-throw state unload");
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_TRUE(HasLine(run, "scenario window-fault=0"));
    EXPECT_TRUE(HasLine(run, "scenario window-throw=0"));
    EXPECT_TRUE(HasLine(run, "unload=ok"));
    const auto reports = Reports(run);
    ASSERT_EQ(reports.size(), 2u);
    for (const TValues& r : reports) {
        EXPECT_EQ(r.at("source"), "5");
        EXPECT_EQ(r.at("continue"), "1");
        EXPECT_EQ(r.at("thread"), "main");
    }
    EXPECT_EQ(reports[0].at("class"), "EAccessViolation");
    EXPECT_EQ(reports[0].at("context"), "1");
    std::string address = reports[0].at("address");
    for (char& c : address)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(reports[0].at("message"),
              "Access violation at address " + address + " in module 'Launcher.dll'. Write of address 00000000");
    EXPECT_EQ(reports[1].at("class"), "EConvertError");
    EXPECT_GT(std::stoi(reports[1].at("prestack")), 0);
}

TEST(HookHosts, RuntimeErrorsAreReportedOnce)
{
    const struct {
        const char* Scenario;
        int ExitCode;
        int Source;
        const char* Class;
        const char* Message;
    } cases[] = {
        {"pure-call", 3, 11, "VoskException", "pure virtual method called"},
        {"terminate", 3, 2, "BcbTermination", "Abnormal program termination"},
        // The C runtime's routine answers its error and the program goes on.
        {"invalid-parameter", 0, 11, "VoskException",
         "Invalid parameter: value != nullptr in ScenarioRoutine (ReportingScenarios.cpp:42)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Scenario);
        const THostRun run = RunHost(std::string("scenario ") + c.Scenario);
        EXPECT_EQ(run.ExitCode, c.ExitCode);
        const auto reports = Reports(run);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(std::stoi(reports[0].at("source")), c.Source);
        EXPECT_EQ(reports[0].at("continue"), "0");
        EXPECT_EQ(reports[0].at("class"), c.Class);
        EXPECT_EQ(reports[0].at("message"), c.Message);
    }
}

TEST(HookHosts, ForeignRuntimeThrowsCarryTheirTrailerAndItsTerminateReports)
{
    const THostRun run = RunHost("scenario standin-catch scenario standin-terminate", "also \"" + Standin() + "\"");
    // The runtime's own terminate handler ends the program after the report.
    EXPECT_EQ(run.ExitCode, 3);
    TValues standin;
    for (const std::string& line : run.Lines)
        if (line.rfind("standin ", 0) == 0)
            standin = Values(line);
    ASSERT_FALSE(standin.empty());
    EXPECT_EQ(standin.at("address"), standin.at("site"));
    EXPECT_EQ(standin.at("object"), "1");
    EXPECT_GT(std::stoi(standin.at("prestack")), 0);
    const auto reports = Reports(run);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].at("source"), "2");
    EXPECT_EQ(reports[0].at("class"), "BcbTermination");
    EXPECT_EQ(reports[0].at("message"), "Abnormal program termination");
}

// ---------------------------------------------------------------------------
// With the engine: the reports in the bug-report file.

namespace {

// The console host copied into a folder of its own, loading the test library
// of the build: the reporter writes "bugreport.txt" beside the program.
struct TReportRun {
    int ExitCode = 0;
    std::vector<std::string> Lines;
    std::string Report;
};

TReportRun RunReporting(const std::string& Steps, const std::string& Before = "")
{
    TempDir dir;
    const std::string exe = dir / "crashhost.exe";
    const std::string out = dir / "out.txt";
    EXPECT_TRUE(CopyFileA(ConsoleHost().c_str(), exe.c_str(), FALSE));
    TReportRun run;
    run.ExitCode = testsupport::RunWindows("\"" + exe + "\" --out \"" + out + "\" --lib \"" + TestLibrary() + "\" " +
                                           Before + " load scenario base " + Steps);
    if (testsupport::FileExists(out))
        run.Lines = testsupport::SplitLines(testsupport::ReadAll(out));
    if (testsupport::FileExists(dir / "bugreport.txt"))
        run.Report = testsupport::ReadAll(dir / "bugreport.txt");
    return run;
}

// "label : value" of the report's header.
std::string Field(const std::string& Report, const std::string& Label)
{
    const size_t at = Report.find("\r\n" + Label + " ");
    if (at == std::string::npos)
        return {};
    const size_t colon = Report.find(": ", at);
    return Report.substr(colon + 2, Report.find("\r\n", colon) - colon - 2);
}

// The address on the first line of the first thread section (the exception's
// thread comes first).
uint32_t ExceptionLineAddress(const std::string& Report)
{
    const size_t section = Report.find("\r\n\r\n");
    const size_t line = Report.find("\r\n", section + 4);
    return line == std::string::npos ? 0 : HexValue(Report.substr(line + 2, 8));
}

std::string LineValue(const std::vector<std::string>& Lines, const std::string& Prefix)
{
    for (const std::string& line : Lines)
        if (line.rfind(Prefix, 0) == 0)
            return line.substr(Prefix.size());
    return {};
}

}  // namespace

// An uncaught C++ exception of the library: one report with its class and
// message, whose exception thread starts at the throw line. On the main
// thread it ends the program (exit code 1); on a thread of the library it
// ends that thread (result -1) and the program goes on.
TEST(HookReports, UncaughtThrowsGiveAReportAtTheirThrowLine)
{
    const struct {
        const char* Scenario;
        int ExitCode;
        const char* Message;
        const char* Marker;
    } cases[] = {
        {"throw-main", 1, "thrown on the main thread", "throw line: main"},
        {"throw-worker", 0, "thrown on a worker thread", "throw line: worker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Scenario);
        const TReportRun run = RunReporting(std::string("scenario ") + c.Scenario);
        EXPECT_EQ(run.ExitCode, c.ExitCode);
        ASSERT_FALSE(run.Report.empty());
        EXPECT_EQ(run.Report.find("\r\ndate/time"), std::string::npos) << "one report";
        EXPECT_EQ(Field(run.Report, "exception class"), "EConvertError");
        EXPECT_EQ(Field(run.Report, "exception message"), c.Message);
        const auto lines = tooltest::Addr2Line(HexValue(LineValue(run.Lines, "base=")), TestLibrary(),
                                               {ExceptionLineAddress(run.Report)});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].File, "ReportingScenarios.cpp");
        EXPECT_EQ(lines[0].Line, MarkedLine(c.Marker)) << run.Report.substr(0, 3000);
    }
}

// A fault in a window procedure of the library: reported, and the program
// goes on with its next step.
TEST(HookReports, FaultInAWindowProcedureIsReportedAndTheProgramGoesOn)
{
    const TReportRun run = RunReporting("scenario window-fault state");
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(LineValue(run.Lines, "scenario window-fault="), "0");
    EXPECT_FALSE(LineValue(run.Lines, "state ").empty());
    EXPECT_EQ(Field(run.Report, "exception class"), "EAccessViolation");
    EXPECT_EQ(run.Report.find("\r\ndate/time"), std::string::npos) << "one report";
}

// The foreign runtime's stand-in loaded first: a throw through it carries a
// valid trailer, and its terminate handler leads to a report and ends the
// program with the reporter's close (exit code 1).
TEST(HookReports, ForeignRuntimeTerminateIsReported)
{
    const TReportRun run =
        RunReporting("scenario standin-catch scenario standin-terminate", "also \"" + Standin() + "\"");
    EXPECT_EQ(run.ExitCode, 1);
    const TValues standin = Values(LineValue(run.Lines, "standin "));
    ASSERT_TRUE(standin.count("address"));
    EXPECT_EQ(standin.at("address"), standin.at("site"));
    EXPECT_GT(std::stoi(standin.at("prestack")), 0);
    EXPECT_EQ(Field(run.Report, "exception class"), "BcbTermination");
    EXPECT_EQ(Field(run.Report, "exception message"), "Abnormal program termination");
}
