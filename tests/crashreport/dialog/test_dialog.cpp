// The exception dialog: the report cut into tabs of list views, and the
// dialog itself, shown by crdialog_host for a real access violation and
// driven by a thread of that program (see host/DialogHost.cpp for its steps
// and the lines it writes).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/engine/voskExceptDialog.h"

using namespace crashreport;
using testsupport::TempDir;

namespace {

// ---------------------------------------------------------------------------
// The report's tabs

using TCells = std::vector<std::string>;

// Collects each tab's Name in the order ReportTabs returns them, so one comparison checks both
// which tabs there are and their order.
std::vector<std::string> TabNames(const std::vector<TReportTab>& Tabs)
{
    std::vector<std::string> names;
    for (const TReportTab& tab : Tabs)
        names.push_back(tab.Name);
    return names;
}

// Encodes each column title with its flags: "^" first when Flagged, then a space when
// RightAligned. For example, a flagged right-aligned "rel." becomes "^ rel.".
std::vector<std::string> Titles(const TReportTab& Tab)
{
    std::vector<std::string> titles;
    for (const TReportColumn& column : Tab.Columns)
        titles.push_back((column.Flagged ? "^" : "") + std::string(column.RightAligned ? " " : "") + column.Title);
    return titles;
}

// A row as "kind:" and its cells joined by "|" ("h:" heading, "n:" note).
std::vector<std::string> Rows(const TReportTab& Tab)
{
    std::vector<std::string> rows;
    for (const TReportRow& row : Tab.Rows) {
        // Plain cell rows get no prefix, so only headings and notes are marked. A row with no
        // cells leaves just its prefix or an empty string.
        std::string text = row.Kind == TReportRowKind::Heading ? "h:" : row.Kind == TReportRowKind::Note ? "n:" : "";
        for (size_t c = 0; c < row.Cells.size(); ++c)
            text += (c > 0 ? "|" : "") + row.Cells[c];
        rows.push_back(text);
    }
    return rows;
}

// Two threads as the tracer writes them: columns padded per trace, a line
// without debug information, a unit-less system routine, a negative line
// distance, and the creation trace after its note with a layout of its own.
const TFieldPairs kSections = {
    {"crash worker ($110):",
     "004015e0 +00 host.exe     ReportHost.cpp  76  +0 {anonymous}::FaultAccess\r\n"
     "00401b2b +6b host.exe     ReportHost.cpp 193 +-2 {anonymous}::CrashWorker@4\r\n"
     "7b6293e0 +10 kernel32.dll                        BaseThreadInitThunk\r\n"
     ">> created by main thread ($24) at:\r\n"
     "00401c00 +120 host.exe crt2 321  +98 __tmainCRTStartup\r\n"
     "00401c40 +160 host.exe crt2 330 +107 std::vector<int, alloc>::push"},
    {"main thread ($24):", "7bc0c51c +0 ???\r\n7b07762e +03e kernelbase.dll  WaitForSingleObject"},
    {"gate", "gate passed"},
    {"cpu registers", "eax = 0000002a\r\nebx = 0345ff10"},
    {"stack dump",
     "0345fee4  2a 16 40 00 10 ff 45 03 - 18 ff 45 03 30 ff 45 03  *.@...E...E.0.E.\r\n"
     "0345fef4  c0 1a 40 00                                        ..@."},
    {"disassembling", "004015e0  mov dword ptr [eax], $2a  ; line 76, <-- exception\r\n004015e6  ret"},
};

// Feeds the two-thread sample and a two-field header through ReportTabs and checks the tab names,
// column titles and split cells of every tab.
TEST(ReportTabs, ReportSectionsBecomeTabsAndColumns)
{
    const TFieldPairs header = {{"user name", "root  <admin>"}, {"exception class", "EAccessViolation"}};
    // With both flags true, each section title maps to its own short tab name, and the header
    // pairs fill the "general" tab ahead of them.
    const std::vector<TReportTab> tabs = ReportTabs(header, kSections, true, true);
    EXPECT_EQ(TabNames(tabs),
              (std::vector<std::string>{"general", "call stacks", "gate", "cpu regs", "stack dump", "disasm"}));

    EXPECT_EQ(Titles(tabs[0]), (TCells{"description", "value"}));
    // The value "root  <admin>" comes back as "root <admin>": the general tab collapses the run of
    // spaces inside a value.
    EXPECT_EQ(Rows(tabs[0]), (TCells{"user name|root <admin>", "exception class|EAccessViolation"}));

    // Both "rel." columns appear here. Only address and the first rel. are flagged, and line and
    // the second rel. are right-aligned.
    EXPECT_EQ(Titles(tabs[1]), (TCells{"^address", "^ rel.", "module", "unit", " line", " rel.", "function"}));
    EXPECT_EQ(Rows(tabs[1]), (TCells{
                                 "h:crash worker ($110):",
                                 "004015e0|+00|host.exe|ReportHost.cpp|76|+0|{anonymous}::FaultAccess",
                                 "00401b2b|+6b|host.exe|ReportHost.cpp|193|+-2|{anonymous}::CrashWorker@4",
                                 "7b6293e0|+10|kernel32.dll||||BaseThreadInitThunk",
                                 "n:>> created by main thread ($24) at:",
                                 "00401c00|+120|host.exe|crt2|321|+98|__tmainCRTStartup",
                                 "00401c40|+160|host.exe|crt2|330|+107|std::vector<int, alloc>::push",
                                 "h:main thread ($24):",
                                 "7bc0c51c|+0|???||||",
                                 "7b07762e|+03e|kernelbase.dll||||WaitForSingleObject",
                             }));

    EXPECT_EQ(Titles(tabs[2]), (TCells{"gate"}));
    // "eax = 0000002a" is split at its "=" into the name and value cells.
    EXPECT_EQ(Rows(tabs[3]), (TCells{"eax|0000002a", "ebx|0345ff10"}));
    EXPECT_EQ(Titles(tabs[4]), (TCells{"address", "data - hexadecimal", "data - chars"}));
    // The hex column keeps its inner " - " separator. The short last line keeps only its four
    // bytes, without the padding spaces.
    EXPECT_EQ(Rows(tabs[4]), (TCells{"0345fee4|2a 16 40 00 10 ff 45 03 - 18 ff 45 03 30 ff 45 03|*.@...E...E.0.E.",
                                     "0345fef4|c0 1a 40 00|..@."}));
    EXPECT_EQ(Titles(tabs[5]), (TCells{"address", "asm code", "comments"}));
    // The text after ";" becomes the comments cell. "ret" has no comment, so its last cell is
    // empty.
    EXPECT_EQ(Rows(tabs[5]), (TCells{"004015e0|mov dword ptr [eax], $2a|line 76, <-- exception", "004015e6|ret|"}));
}

// With both flags false and a single thread, the tab name is singular and both "rel." columns
// disappear. The disassembly's first column is "line" here, where the other test gets "address".
TEST(ReportTabs, OneThreadWithoutRelativeColumns)
{
    const TFieldPairs sections = {{"main thread ($24):", "00401000 host.exe Main.cpp 12 main"},
                                  {"disassembling", "line 12  push ebp  ; start"}};
    // An empty header still produces a "general" tab.
    const std::vector<TReportTab> tabs = ReportTabs({}, sections, false, false);
    EXPECT_EQ(TabNames(tabs), (std::vector<std::string>{"general", "call stack", "disasm"}));
    EXPECT_EQ(Titles(tabs[1]), (TCells{"^address", "module", "unit", " line", "function"}));
    EXPECT_EQ(Rows(tabs[1]), (TCells{"h:main thread ($24):", "00401000|host.exe|Main.cpp|12|main"}));
    EXPECT_EQ(Titles(tabs[2])[0], "line");
}

// The process list gets its column titles from how many fields sit between the file name and the
// priority. With none the titles are id, file name, priority, path. With one field a "session"
// column is added, with two "gdi objects" and "user objects", and with three all of these.
TEST(ReportTabs, TheProcessColumnsChooseTheirTitles)
{
    const struct {
        const char* text;
        TCells titles;
        std::string firstRow;
    } cases[] = {
        {"1c8 host.exe     normal C:\\Program Files\\host.exe\r\n"
         " 24 explorer.exe high   C:\\windows\\explorer.exe",
         {"^id", "file name", "priority", "path"},
         "1c8|host.exe|normal|C:\\Program Files\\host.exe"},
        {"1c8 host.exe 1 normal C:\\host.exe\r\n 24 expl.exe 0 high   C:\\expl.exe",
         {"^id", "file name", "session", "priority", "path"},
         "1c8|host.exe|1|normal|C:\\host.exe"},
        {"1c8 host.exe 12 30 normal C:\\host.exe\r\n 24 expl.exe  9  3 high   C:\\expl.exe",
         {"^id", "file name", "gdi objects", "user objects", "priority", "path"},
         "1c8|host.exe|12|30|normal|C:\\host.exe"},
        {"1c8 host.exe 1 12 30 normal C:\\host.exe\r\n 24 expl.exe 0  9  3 high   C:\\expl.exe",
         {"^id", "file name", "session", "gdi objects", "user objects", "priority", "path"},
         "1c8|host.exe|1|12|30|normal|C:\\host.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // SCOPED_TRACE names the input text, so a failing case in the loop shows which one it was.
        const std::vector<TReportTab> tabs = ReportTabs({}, {{"processes", c.text}}, true, true);
        // Only one section is passed in, yet three tabs come back, with the process list at index
        // 2.
        ASSERT_EQ(tabs.size(), 3u);
        EXPECT_EQ(Titles(tabs[2]), c.titles);
        // The path "C:\Program Files\host.exe" stays one cell despite its space, because the path
        // is the last column and takes the rest of the line.
        EXPECT_EQ(Rows(tabs[2]).front(), c.firstRow);
    }
    const std::vector<TReportTab> modules =
        ReportTabs({},
                   {{"modules",
                     "  00400000 host.exe     1.2.0.0 C:\\My Programs\\host.exe\r\n"
                     "  7b600000 kernel32.dll     6.1 C:\\windows\\system32\\kernel32.dll"}},
                   true, true);
    // For modules, the leading spaces are dropped, the version column is right-aligned, and a path
    // containing spaces stays whole.
    EXPECT_EQ(Titles(modules[2]), (TCells{"^handle", "file name", " version", "path"}));
    EXPECT_EQ(Rows(modules[2]), (TCells{"00400000|host.exe|1.2.0.0|C:\\My Programs\\host.exe",
                                        "7b600000|kernel32.dll|6.1|C:\\windows\\system32\\kernel32.dll"}));
}

// ---------------------------------------------------------------------------
// The dialog of a real fault

struct THostRun {
    // Stays -1 when RunHost has not set it.
    int ExitCode = -1;
    std::vector<std::string> Lines;  // OUT of the host
    std::string Output;              // its standard output
    // The host's working folder, which holds out.txt and the files the host writes beside it. The
    // unique_ptr keeps the folder with the run after RunHost returns it by value.
    std::unique_ptr<TempDir> Dir;

    // Whole-line comparison, so "gone=done" does not match "gone=failed" or a longer line.
    bool Has(const std::string& Line) const { return std::find(Lines.begin(), Lines.end(), Line) != Lines.end(); }
    // The values of the lines "Name=value".
    std::vector<std::string> Values(const std::string& Name) const
    {
        std::vector<std::string> values;
        for (const std::string& line : Lines)
            if (line.starts_with(Name + "="))
                values.push_back(line.substr(Name.size() + 1));
        return values;
    }
    // A value that the host noted of the fault ("eip=... esp=... pid=... stamp=...").
    std::string Fact(const std::string& Key) const
    {
        // Only the fact line beginning with "eip=" is searched. Its keys are separated by single
        // spaces.
        for (const std::string& line : Lines) {
            const size_t at = line.find(Key + "=");
            if (line.starts_with("eip=") && at != std::string::npos)
                return line.substr(at + Key.size() + 1, line.find(' ', at) - at - Key.size() - 1);
        }
        return {};
    }
    // The rows of a tab as dumped: "kind\tcell|cell..." (of the last dump).
    std::vector<std::string> Rows(const std::string& Tab) const
    {
        std::vector<std::string> rows;
        for (const std::string& line : Lines) {
            // Each "tabs=" line starts a new dump, so the rows collected so far are dropped and
            // only the last dump's rows are returned.
            if (line.starts_with("tabs="))
                rows.clear();
            // The offset 5 + Tab.size() skips "row\t" (4 characters), the tab name and its
            // trailing tab. For example, "row\tgeneral\tcells\tuser name|x" yields "cells\tuser
            // name|x".
            if (line.starts_with("row\t" + Tab + "\t"))
                rows.push_back(line.substr(5 + Tab.size()));
        }
        return rows;
    }
    std::string File(const std::string& Name) const
    {
        // Reading a file that is missing gives "" instead of failing, so checks on absent output
        // files simply fail their comparison.
        const std::string path = *Dir / Name;
        return testsupport::FileExists(path) ? testsupport::ReadAll(path) : std::string();
    }
};

// Runs the program to its end and then reads out.txt, so every check sees the host's finished
// output.
THostRun RunHost(const std::vector<std::string>& Args, const char* Program = "crdialog_host.exe")
{
    THostRun run;
    run.Dir = std::make_unique<TempDir>();
    // The first argument is out.txt, then AutoSave=false, and only then the test's own arguments.
    // Each test argument is quoted, so "show bug report" stays a single argument.
    std::string command =
        "\"" + testsupport::BinaryDir() + "\\tests\\" + Program + "\" \"" + *run.Dir / "out.txt" + "\" AutoSave=false";
    for (const std::string& arg : Args)
        command += " \"" + arg + "\"";
    // The host's working directory is its own temp folder, and its standard output is captured
    // into Output.
    run.ExitCode = testsupport::RunWindows(command, run.Dir->Path(), &run.Output, 180000);
    // out.txt is read only after the process has ended, so a host that writes nothing leaves Lines
    // empty.
    run.Lines = testsupport::SplitLines(run.File("out.txt"));
    return run;
}

// Builds the whole output for SCOPED_TRACE, so any failed check prints every line the host wrote.
std::string Joined(const std::vector<std::string>& Lines)
{
    std::string text;
    for (const std::string& line : Lines)
        text += line + "\n";
    return text;
}

// Two dumps bracket the click on "show bug report": the first shows the dialog before the report,
// the second after the report is completed and shown in tabs.
TEST(ExceptionDialog, ShowsTheFullReportOnRequest)
{
    // "copy" follows the second dump, so the clipboard file holds the full report and not the
    // message.
    const THostRun run =
        RunHost({"wait", "dump", "click", "show bug report", "wait", "complete", "dump", "copy", "key", "esc", "gone"});
    SCOPED_TRACE(Joined(run.Lines));
    EXPECT_EQ(run.ExitCode, 0);
    const std::string eip = run.Fact("eip"), esp = run.Fact("esp");

    // First the message and the buttons, then the report in tabs; the
    // request for it went to the handlers first.
    EXPECT_EQ(run.Values("wait"), (std::vector<std::string>{"done", "done"}));
    // The dump writes the message's line break as the literal characters "\r\n", which is why the
    // expected string escapes its backslashes.
    EXPECT_EQ(run.Values("title"),
              (std::vector<std::string>{"Dialog host - crdialog_host.exe", "Dialog host - crdialog_host.exe"}));
    const std::string message =
        "The program failed:\\r\\nAccess violation at address " + eip + ". Write of address 00000000";
    EXPECT_EQ(run.Values("message"), (std::vector<std::string>{message, message}));
    // The first dump lists five buttons. The second has four, because "show bug report" is gone
    // once the report is shown.
    EXPECT_EQ(run.Values("button"),
              (std::vector<std::string>{"send bug report", "show bug report", "continue bug report",
                                        "restart bug report", "close bug report", "send bug report",
                                        "continue bug report", "restart bug report", "close bug report"}));
    // The first dump's "tabs" value is empty because no tabs exist before the report is shown.
    EXPECT_EQ(run.Values("tabs"), (std::vector<std::string>{"", "general|call stacks|cpu regs|stack dump|disasm"}));
    // "action 6" is the line that records the handlers hearing of the report request.
    EXPECT_TRUE(run.Has("action 6"));
    EXPECT_EQ(run.Values("complete"), (std::vector<std::string>{"done"}));

    // The lists hold the completed report of the fault.
    const std::vector<std::string> general = run.Rows("general");
    // Dumped rows begin with their kind, "cells" or "heading", then a tab character.
    EXPECT_NE(std::find(general.begin(), general.end(), "cells\texception class|EAccessViolation"), general.end());
    const std::vector<std::string> stacks = run.Rows("call stacks");
    ASSERT_GE(stacks.size(), 2u);
    // The crashing thread comes first: its heading, then the faulting frame at the eip the host
    // noted.
    EXPECT_TRUE(stacks[0].starts_with("heading\tcrash worker ($")) << stacks[0];
    EXPECT_TRUE(stacks[1].starts_with("cells\t" + eip + "|+")) << stacks[1];
    EXPECT_NE(stacks[1].find("|crdialog_host.exe|DialogHost.cpp|"), std::string::npos) << stacks[1];
    EXPECT_TRUE(stacks[1].ends_with("|{anonymous}::FaultAccess")) << stacks[1];
    // Only the presence of the main thread's heading is checked, not where it falls among the
    // rows.
    EXPECT_TRUE(std::any_of(stacks.begin(), stacks.end(),
                            [](const std::string& row) { return row.starts_with("heading\tmain thread ($"); }));
    const std::vector<std::string> registers = run.Rows("cpu regs");
    EXPECT_NE(std::find(registers.begin(), registers.end(), "cells\teip|" + eip), registers.end());
    ASSERT_FALSE(run.Rows("stack dump").empty());
    EXPECT_TRUE(run.Rows("stack dump")[0].starts_with("cells\t" + esp + "|")) << run.Rows("stack dump")[0];
    ASSERT_FALSE(run.Rows("disasm").empty());
    EXPECT_TRUE(run.Rows("disasm")[0].ends_with("<-- exception")) << run.Rows("disasm")[0];

    // Ctrl+C copies the report shown; Esc ends the dialog and the program goes on.
    const std::string clip = run.File("out.txt.clip");
    // The copied report starts with its date/time field and uses CR LF line ends.
    EXPECT_TRUE(clip.starts_with("date/time")) << clip.substr(0, 200);
    EXPECT_NE(clip.find("\r\ncrash worker ($"), std::string::npos);
    EXPECT_TRUE(run.Has("gone=done"));
    EXPECT_TRUE(run.Has("dialog returned"));
    EXPECT_TRUE(run.Has("went on"));
}

// The engine's own plug-ins that the setting "Plugins" names get tabs of
// their own, whose lists cut their lines into the columns of their titles;
// one left out of the setting is left out of the report.
TEST(ExceptionDialog, ModulesAndProcessesTabsShowTheirColumns)
{
    // Only the plug-ins named in Plugins get tabs. The tab order shows them after the call stacks
    // and before the register tab.
    const THostRun run = RunHost({"Plugins=modules|processes", "wait", "click", "show bug report", "wait", "complete",
                                  "dump", "key", "esc", "gone"});
    SCOPED_TRACE(Joined(run.Lines));
    EXPECT_EQ(run.ExitCode, 0);
    ASSERT_FALSE(run.Values("tabs").empty());
    EXPECT_EQ(run.Values("tabs").back(), "general|call stacks|modules|processes|cpu regs|stack dump|disasm");
    // The "columns" lines carry plain titles, without the "^" and space markers that Titles adds.
    EXPECT_TRUE(run.Has("columns\tmodules\thandle|file name|version|path"));
    EXPECT_TRUE(run.Has("columns\tprocesses\tid|file name|session|priority|path"));

    // The program's own module (no version) and process.
    const std::string exe = testsupport::BinaryDir() + "\\tests\\crdialog_host.exe";
    // Takes its argument by value and lowercases it, so module paths compare without regard to
    // case.
    const auto lower = [](std::string S) {
        std::transform(S.begin(), S.end(), S.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return S;
    };
    const std::vector<std::string> modules = run.Rows("modules");
    EXPECT_TRUE(std::any_of(modules.begin(), modules.end(), [&](const std::string& row) {
        // Index 14 is the separator after "cells\t" (6 characters) and the 8-digit handle, so the
        // substring from 15 starts at the file name. The "||" stands for the empty version cell of
        // the program's own module.
        return row.size() > 15 && row.starts_with("cells\t") && row[14] == '|' &&
               lower(row.substr(15)) == lower("crdialog_host.exe||" + exe);
    })) << Joined(modules);
    char id[16];
    // The pid noted in decimal is written as "$" plus lowercase hex, the way the process tab shows
    // ids. For example, pid 4660 becomes "$1234|".
    std::snprintf(id, sizeof id, "$%lx|", std::stoul(run.Fact("pid")));
    const std::vector<std::string> processes = run.Rows("processes");
    EXPECT_TRUE(std::any_of(processes.begin(), processes.end(), [&](const std::string& row) {
        return row.starts_with("cells\t" + std::string(id) + "crdialog_host.exe|") &&
               lower(row).ends_with("|" + lower(exe));
    })) << Joined(processes);
}

// Tests F1, copying and Enter in the dialog, and then a dialog with every button hidden.
TEST(ExceptionDialog, KeysOfTheDialog)
{
    // F1 asks the handlers for help, Ctrl+C copies the exception's message
    // while the report is not shown, Enter clicks the preset button.
    const THostRun run = RunHost({"AutoContinue=true", "wait", "key", "f1", "copy", "dump", "key", "enter", "gone"});
    SCOPED_TRACE(Joined(run.Lines));
    EXPECT_EQ(run.ExitCode, 0);
    // With the report not shown, the clipboard gets only the access-violation text, without "The
    // program failed:".
    EXPECT_EQ(run.File("out.txt.clip"),
              "Access violation at address " + run.Fact("eip") + ". Write of address 00000000");
    // With AutoContinue=true, "continue bug report" is the preset button that Enter clicks.
    EXPECT_EQ(run.Values("default"), (std::vector<std::string>{"continue bug report"}));
    const auto help = std::find(run.Lines.begin(), run.Lines.end(), "action 7");
    const auto go = std::find(run.Lines.begin(), run.Lines.end(), "action 8");
    // Requires both the help action and the continue action, with help first. If both were absent,
    // both iterators would equal end() and the check would fail.
    EXPECT_TRUE(help < go && go != run.Lines.end());
    EXPECT_TRUE(run.Has("went on"));

    // Without buttons the dialog shows its message, and Esc ends it.
    const THostRun bare = RunHost({"SendBtnVis=false", "ShowBtnVis=false", "ContinueBtnVis=false",
                                   "RestartBtnVis=false", "CloseBtnVis=false", "wait", "dump", "key", "esc", "gone"});
    SCOPED_TRACE(Joined(bare.Lines));
    EXPECT_EQ(bare.ExitCode, 0);
    // No "button=" lines at all, yet the single dump still has its one message line.
    EXPECT_TRUE(bare.Values("button").empty());
    EXPECT_EQ(bare.Values("message").size(), 1u);
    EXPECT_TRUE(bare.Has("gone=done"));
    EXPECT_TRUE(bare.Has("dialog returned"));
}

// Each case lists the settings, the expected button lines (with "(disabled)" marking a disabled
// one), the focused button and the continue image.
TEST(ExceptionDialog, ButtonsFollowTheSettingsAndTheProgramsState)
{
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> buttons;
        std::string focused, image;
    } cases[] = {
        // A program that cannot continue, with restart or close at hand.
        {{"--stuck", "ShowBtnVis=false"},
         {"send bug report", "continue bug report (disabled)", "restart bug report", "close bug report"},
         "send bug report",
         "cantContinue"},
        // ... and without them: continue stays the way out.
        {{"--stuck", "ShowBtnVis=false", "RestartBtnVis=false", "CloseBtnVis=false"},
         {"send bug report", "continue bug report"},
         "send bug report",
         "continue"},
        // The automatic action that is due has the focus, else the setting.
        {{"SendBtnVis=false", "AutoClose=1", "AutoRestart=1", "FocusedBtn=4"},
         {"show bug report", "continue bug report", "restart bug report", "close bug report"},
         "close bug report",
         "continue"},
        {{"AutoRestart=1", "AutoContinue=true"}, {}, "restart bug report", ""},
        {{"AutoRestart=5", "AutoContinue=true"}, {}, "continue bug report", ""},
        {{"--stuck", "AutoContinue=true", "FocusedBtn=3"}, {}, "show bug report", ""},
    };
    // Every case ends with the same steps: wait, dump, Esc, then wait for the dialog to go.
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        for (const char* step : {"wait", "dump", "key", "esc", "gone"})
            args.push_back(step);
        const THostRun run = RunHost(args);
        SCOPED_TRACE(Joined(run.Lines));
        EXPECT_EQ(run.ExitCode, 0);
        // An empty expected list means the buttons are not checked for that case, unlike the
        // focus, which is always checked.
        if (!c.buttons.empty()) {
            EXPECT_EQ(run.Values("button"), c.buttons);
        }
        // Exactly one "default" line is expected, since each case dumps once.
        EXPECT_EQ(run.Values("default"), std::vector<std::string>{c.focused});
        if (!c.image.empty()) {
            EXPECT_EQ(run.Values("continue image"), std::vector<std::string>{c.image});
        }
    }
}

// Continue returns from the dialog and the program goes on. Close ends the process with exit code
// 1 and never returns from the dialog.
TEST(ExceptionDialog, ContinueAndCloseEndTheDialogTheirWay)
{
    // Continue: the handlers hear of it, the dialog closes, the program goes on.
    const THostRun go = RunHost({"wait", "click", "continue bug report", "gone"});
    SCOPED_TRACE(Joined(go.Lines));
    EXPECT_EQ(go.ExitCode, 0);
    EXPECT_TRUE(go.Has("action 8"));
    EXPECT_TRUE(go.Has("dialog returned"));
    EXPECT_TRUE(go.Has("went on"));

    // Close: the report is saved as the settings ask, the process ends with 1.
    TempDir files;
    // AutoSave=true comes after the AutoSave=false that RunHost always passes first. The report
    // goes to a separate temp folder named by BugRepFile.
    const THostRun close = RunHost({"AutoSave=true", "AutoSaveIfNotSent=false", "BugRepFile=" + files / "saved.txt",
                                    "wait", "click", "close bug report", "gone"});
    SCOPED_TRACE(Joined(close.Lines));
    EXPECT_EQ(close.ExitCode, 1);
    EXPECT_TRUE(close.Has("action 10"));
    // Close ends the process inside the dialog, so neither "dialog returned" nor "went on" is ever
    // written.
    EXPECT_FALSE(close.Has("dialog returned"));
    EXPECT_FALSE(close.Has("went on"));
    const std::string saved =
        testsupport::FileExists(files / "saved.txt") ? testsupport::ReadAll(files / "saved.txt") : "";
    // Checks the saved report's padded "exception class" line, which shows the real fault was
    // recorded.
    EXPECT_NE(saved.find("exception class        : EAccessViolation"), std::string::npos) << saved.substr(0, 300);
}

// Restart exits with code 2, and a new process is then expected to write "out.txt.restarted" in
// the same folder.
TEST(ExceptionDialog, RestartStartsTheProgramAgainWithTheHistory)
{
    const THostRun run = RunHost({"wait", "click", "restart bug report", "gone"});
    SCOPED_TRACE(Joined(run.Lines));
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_TRUE(run.Has("action 9"));
    EXPECT_FALSE(run.Has("went on"));
    // The new process finds the restart record once the old one has ended
    // and writes one line.
    std::string restarted;
    // Polls every 50 ms for up to 60000 ms, and accepts the file only once it ends in a newline so
    // a half-written line is not read. The unsigned tick difference stays correct across a
    // GetTickCount wrap.
    for (DWORD start = GetTickCount(); !restarted.ends_with("\n") && GetTickCount() - start < 60000; Sleep(50))
        restarted = run.File("out.txt.restarted");
    // The new process names the old pid and the stamp that the old run noted with its fault.
    EXPECT_EQ(restarted, "old=" + run.Fact("pid") + " history=" + run.Fact("stamp") + "\n");
}

// Exercises each dialog kind by GnShowCfg: 2 gives a short box with Details, 3 an OK-only box, 1
// the assistant and 4 nothing.
TEST(ExceptionDialog, ShortBoxesAndTheAssistantByDialogKind)
{
    // Kind 2: OK and Details; Details shows the full dialog with the report.
    const THostRun details =
        RunHost({"GnShowCfg=2", "wait", "dump", "click", "&Details", "wait", "dump", "key", "esc", "gone"});
    SCOPED_TRACE(Joined(details.Lines));
    EXPECT_EQ(details.ExitCode, 0);
    // The first dump has only OK and Details. After Details, the full dialog's buttons follow,
    // without "show bug report" since the report is shown at once.
    EXPECT_EQ(details.Values("button"),
              (std::vector<std::string>{"&OK", "&Details", "send bug report", "continue bug report",
                                        "restart bug report", "close bug report"}));
    EXPECT_EQ(details.Values("tabs"), (std::vector<std::string>{"", "general|call stacks|cpu regs|stack dump|disasm"}));

    // Kind 3: OK only; a request for the report changes nothing; OK ends it.
    const THostRun ok = RunHost({"GnShowCfg=3", "wait", "msg", "1802", "dump", "click", "&OK", "gone"});
    SCOPED_TRACE(Joined(ok.Lines));
    EXPECT_EQ(ok.ExitCode, 0);
    EXPECT_EQ(ok.Values("button"), (std::vector<std::string>{"&OK"}));
    // The single empty "tabs" value shows that message 1802 did not bring up the report.
    EXPECT_EQ(ok.Values("tabs"), (std::vector<std::string>{""}));
    EXPECT_TRUE(ok.Has("gone=done"));

    // Kind 1: the report assistant, whose page writes into the report; an
    // assistant that does not exist gives the dialog.
    const THostRun assistant = RunHost({"GnShowCfg=1", "GnAssis=Report", "assistant", "Next >"});
    SCOPED_TRACE(Joined(assistant.Lines));
    EXPECT_EQ(assistant.ExitCode, 0);
    EXPECT_TRUE(assistant.Has("assistant=shown"));
    EXPECT_TRUE(assistant.Has("field Steps=clicked"));
    // A single "wait=done" shows that the ordinary dialog appeared in place of the missing
    // assistant.
    const THostRun missing = RunHost({"GnShowCfg=1", "GnAssis=Nobody", "wait", "key", "esc", "gone"});
    EXPECT_EQ(missing.Values("wait"), (std::vector<std::string>{"done"}));

    // Kind 4: nothing shows.
    const THostRun none = RunHost({"GnShowCfg=4"});
    // Kind 4 gets no steps, because no window ever appears to wait for.
    EXPECT_EQ(none.ExitCode, 0);
    EXPECT_TRUE(none.Has("dialog returned"));
}

// Sends window messages from the host's driving thread while the report is already shown: 1802
// asks for the report, 1803 closes the dialog.
TEST(ExceptionDialog, OtherThreadsTalkToItByMessages)
{
    // A request for the report while it shows leaves the dialog as it is; a
    // field changed by a handler shows in its list; message 1803 closes it.
    const THostRun run = RunHost(
        {"AutoShowBugRep=true", "wait", "complete", "msg", "1802", "field", "ticket", "T-99", "msg", "1803", "gone"});
    SCOPED_TRACE(Joined(run.Lines));
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_TRUE(run.Has("field=done"));
    // Because the report was already shown, 1802 leads to no "action 6" line.
    EXPECT_FALSE(run.Has("action 6"));
    EXPECT_TRUE(run.Has("gone=done"));
    EXPECT_TRUE(run.Has("went on"));
}

TEST(ExceptionDialog, AConsoleProgramGetsTextOrAWebPage)
{
    // The console host without arguments prints the message as plain text to standard output.
    const THostRun text = RunHost({}, "crdialog_hostc.exe");
    EXPECT_EQ(text.ExitCode, 0);
    // Unlike the dump's escaped form, this output contains a real CR LF after "The program
    // failed:" and at the end.
    EXPECT_EQ(text.Output, "The program failed:\r\nAccess violation at address " + text.Fact("eip") +
                               ". Write of address 00000000\r\n");
    EXPECT_TRUE(text.Has("dialog returned"));

    const THostRun web = RunHost({"--web"}, "crdialog_hostc.exe");
    EXPECT_EQ(web.ExitCode, 0);
    const std::string& page = web.Output;
    // The web form begins with a Content-Type header and a blank line before the HTML.
    EXPECT_TRUE(page.starts_with("Content-Type: text/html\r\n\r\n<html>")) << page.substr(0, 200);
    EXPECT_NE(page.find("<title>Dialog host - crdialog_hostc.exe</title>"), std::string::npos);
    EXPECT_NE(page.find("<p>EAccessViolation</p>"), std::string::npos);
    EXPECT_NE(page.find("value=\"continue application\" onclick=\"history.back()\""), std::string::npos);
    // The report sits in a hidden read-only textarea.
    const size_t area = page.find(
        "<textarea id=\"bugReport\" name=\"bugReport\" cols=\"80\" rows=\"20\" readonly "
        "style=\"display:none\">");
    ASSERT_NE(area, std::string::npos) << page;
    // Searching from the textarea's start shows that the thread heading and the exception class
    // are inside the embedded report, not only elsewhere on the page.
    EXPECT_NE(page.find("crash worker ($", area), std::string::npos);
    EXPECT_NE(page.find("EAccessViolation", area), std::string::npos);
}

}  // namespace
