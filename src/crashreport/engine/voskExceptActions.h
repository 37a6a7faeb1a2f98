// The last actions on a bug report: printing its text, restarting the
// application (a new instance with the same command line takes over the
// exception history through a hand-over block), and closing it at once.
//
// Restart hand-over block: a page-file mapping of 88 bytes named
// "voskExceptRestart$<new process id in hexadecimal>", for this account
// only (TEngineSecurity): the old
// process's id (4 bytes), the mapping's handle duplicated into the new
// process (4 bytes), the exception time history (10 signed 64-bit stamps,
// newest first). The old process ends right after resuming the new one; the
// new process takes the block over at its start-up (TakeRestartHandOver):
// it closes the duplicated handle, waits until the old process has ended
// (at most kRestartHandOverWaitMs), then copies the history. Since anyone
// of the account may make a block of that name, the new process closes the
// handle only when it is a handle of this very mapping, and waits only for
// the process that started it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace crashreport {

class TIVESettings;

constexpr int kExceptionHistoryLength = 10;
using TExceptionHistory = int64_t[kExceptionHistoryLength];

#pragma pack(push, 4)
struct TRestartBlock {
    DWORD ProcessId;  // of the old process
    HANDLE Mapping;   // valid in the new process
    int64_t History[kExceptionHistoryLength];
};
#pragma pack(pop)
static_assert(sizeof(TRestartBlock) == 88);

// Where printing goes. By default the system's print dialog chooses a
// printer and its device context is printed on; tests (and machines without
// a printer) put a target of their own in place. Every call comes from the
// printing thread; Release follows every Choose that gave a device context.
class TPrintTarget {
public:
    virtual ~TPrintTarget() = default;
    // The device context to print on, or nil (cancelled, no printer).
    virtual HDC Choose(HWND ParentWindow) = 0;
    virtual bool StartDocument(HDC Dc, const std::string& Name) = 0;
    virtual bool StartPage(HDC Dc) = 0;
    virtual void EndPage(HDC Dc) = 0;
    virtual void EndDocument(HDC Dc) = 0;
    virtual void Release(HDC Dc) = 0;
};
// Puts Target in place of the print dialog's printer (nil: the dialog's
// printer again). The caller keeps the target alive meanwhile.
void SetPrintTarget(TPrintTarget* Target);

// Prints the report in Courier New 8 pt with margins of 1 cm (top, bottom,
// right) and 2 cm (left), each line wrapped at words and never split between
// pages; the document is named by "PrintBtnTxt" of Settings (nil: the
// settings of the caller's module). Nothing is reported; a refused dialog
// or a document that can't be started ends the action. Called from inside a
// loader call (the calling thread owns the loader lock), the action beeps
// and does nothing.
void PrintBugReport(const std::string& BugReport, HWND ParentWindow, TIVESettings* Settings);

// Starts the program again with its own command line, hands the history on
// and ends this process with exit code kExitRestarted (2; also when the new process could
// not be started).
[[noreturn]] void RestartApplication(const TExceptionHistory& History);
// Ends this process at once with exit code kExitClosed (1).
[[noreturn]] void CloseApplication();

// A program with a SIGABRT handler of its own ends the process itself after
// the report of an abort: while the aborting thread reports
// (HandProcessEndToProgram with its id, then with 0), closing the report of
// that thread's exception (the dialog's close, "AutoClose", a report that
// cannot go on) finishes the report and returns instead of ending the
// process, and the aborting thread goes on to the program's handler. A
// restart still ends the process.
void HandProcessEndToProgram(DWORD ThreadId);
// Whether the end after the report of ExceptThreadId's exception is the
// program's (see HandProcessEndToProgram).
bool ProgramEndsProcess(DWORD ExceptThreadId);

// How long a restarted process waits at most for the old one to end.
constexpr DWORD kRestartHandOverWaitMs = 30000;

// At start-up of a restarted process: takes over the hand-over block named
// after this process (waiting until the old process has ended, when it
// started this one) and copies its history. False, History untouched, when
// there is no such block.
bool TakeRestartHandOver(TExceptionHistory& History, DWORD* OldProcessId = nullptr);

}  // namespace crashreport
