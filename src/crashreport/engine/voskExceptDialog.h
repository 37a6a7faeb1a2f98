// The exception dialog: the window the handler thread shows for an exception
// or a frozen program. It has a class of its own ("voskExceptWndClass", no
// dialog template), the message text with the big image beside it, a column
// of owner-drawn buttons for the report's actions and, once the report is
// shown, a tab control with the bug report in list views ("general" for the
// header fields, "call stack" for the thread sections, one tab for each
// further section). It runs its own message loop on the calling thread.
//
// Lifecycle: ShowExceptionBox registers the class, makes the window, runs
// its loop until the window is gone (WM_CLOSE, Esc, the close message 1803
// that the continue, restart and close actions send, or a request for the
// full report), then unregisters the class. A request for the full report
// (message 1802, the "show bug report" button or "Details") ends the box and
// runs it once more with the report shown and the automatic continue,
// restart and close switched off for this report.
//
// Threads: the window belongs to the thread that runs the box; other threads
// talk to it only by posting or sending the messages 1801 to 1803. Nothing
// raises out of the window procedures or out of the entries below.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crashreport/engine/voskExceptBugReport.h"

namespace crashreport {

class TIVEException;
struct IVEException;

// Message to the dialog: rebuild the tabs and lists from the current report.
// (1802 and 1803 are declared with the exception object.)
constexpr UINT kDialogRebuild = 1801;

// Box kinds: the full dialog; a short box with "OkBtnTxt" and
// "DetailsBtnTxt"; a short box with "OkBtnTxt" only.
enum : int { kBoxFull = 0, kBoxOkDetails = 2, kBoxOk = 3 };

// What the dialog asks of the engine that shows it: the engine's own state,
// which the exception object does not carry. The caller hands it in, so that
// the dialog stands on the exception object alone and never on the engine.
class TExceptionDialogDelegate {
public:
    // Whether the program is a console program (no window: the standard
    // output gets the text).
    virtual bool IsConsole() const = 0;
    // Whether the engine serves a web extension (the console gets a page).
    virtual bool ServesWebExtension() const = 0;
    // Whether the automatic action of the setting value ("AutoClose",
    // "AutoRestart") is due now; the due action's button gets the focus.
    virtual bool IsAutoActionDue(int32_t Setting) const = 0;

protected:
    ~TExceptionDialogDelegate() = default;
};

// The engine's dialog routine (TExceptionEngine::ShowDialog). A console
// program gets "ExceptMsg" ("FrozenMsg" for a frozen program) on its
// standard output instead, in web-extension mode the page of
// ExceptionWebPage with its header. Otherwise the report's dialog kind
// chooses: 0 the full dialog; 1 the assistant named by the class group's
// "Assis" (the full dialog when there is none); 2 and 3 the short boxes; 4
// and above nothing.
void ShowExceptionDialog(TIVEException& Exception, const TExceptionDialogDelegate& Engine);
// Runs the dialog of the given kind to its end (see the lifecycle above).
// FirstRun: the first showing for this report (it beeps).
void ShowExceptionBox(TIVEException& Exception, const TExceptionDialogDelegate& Engine, int BoxKind,
                      bool FirstRun = true);

// The HTML page that stands for the dialog in a web application: the title
// ("TitleBar"), the exception's message and class, a button that goes back
// in the browser's history, a button that shows the report, and the report
// in a read-only text area "bugReport" (80 by 20, hidden at first).
std::string ExceptionWebPage(IVEException& Exception);

// ---------------------------------------------------------------------------
// The report as tabs of list views

struct TReportColumn {
    std::string Title;
    bool Flagged = false;       // sized to its cells only (title "^...")
    bool RightAligned = false;  // title " ..."
};
enum class TReportRowKind : uint8_t {
    Cells,    // one text per column
    Heading,  // a thread's name over its call stack (in the first cell)
    Note,     // a ">> ..." line of the report (in the first cell)
};
struct TReportRow {
    TReportRowKind Kind = TReportRowKind::Cells;
    std::vector<std::string> Cells;
};
struct TReportTab {
    std::string Name;
    std::vector<TReportColumn> Columns;
    std::vector<TReportRow> Rows;
};

// Column titles separated by "|"; "^" in front flags a title, a blank in
// front aligns its column to the right (both are taken off the title).
std::vector<TReportColumn> ParseColumnTitles(const std::string& Titles);
// The tabs of a report: "general" (the header fields), "call stack" (the
// leading sections whose names hold "$", "call stacks" when there are two
// or more), then one tab for each further section ("cpu registers" as "cpu
// regs", "disassembling" as "disasm"). Lines are cut into columns where the
// section's layout puts them: the stack dump after 10 and 61 characters,
// call stacks, modules and processes where their own columns begin, the
// registers at " = ", the disassembly before its comment.
std::vector<TReportTab> ReportTabs(const TFieldPairs& Header, const TFieldPairs& Sections, bool ShowRelAddrs,
                                   bool ShowRelLines);

}  // namespace crashreport
