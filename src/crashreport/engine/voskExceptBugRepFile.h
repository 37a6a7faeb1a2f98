// The bug-report file: saving a report text chosen in the save dialog, into
// a given file, or silently into the file of the setting "BugRepFile".
//
// With "AppendBugReps" the file collects reports one after the other, each
// followed by one empty line; every report's first line begins with
// "date/time". A new report that repeats an earlier one (the same call stack
// checksum, or its first part as "DupExceptDef"/"DupFreezeDef" say, and the
// same executable, module, exception class and version) replaces it and
// carries a "count" line with the number of occurrences. A file grown past
// "BugRepFileSize" loses its oldest reports at a report boundary, down to
// three quarters of the limit. A repeated report is replaced, and counted,
// only within its own lines: it ends where the next report begins (lines
// ending in CR LF or LF alone) or where text begins that is no part of a
// report, such as a note the user added, which stays.
//
// The file is the old one or the new one, whatever happens to a save: a
// report that takes nothing out is appended (a write that fails, on a full
// disk, cuts the file back to what it was); one that takes out a repeated
// report or the oldest ones writes the file's new text beside it
// ("<file>.saving") and puts it in the file's place in one step (a save
// killed meanwhile leaves the old file, and the next save removes what it
// left beside). Should that fail, the report is appended instead. A save
// that fails says so, with the file's name and the reason (in the debugger
// output, on a console program's output, and in a message box when the
// user asked for the save); a file over 2 GB is not taken.
//
// Saves take turns: every process that carries the reporter takes a named
// mutex of the file's full name for its save, and the file is opened
// without sharing; a save waits for both, at most the report file wait
// (kReportFileWaitMs), so that two programs that fail at once both keep
// their reports.
//
// A report text is lines separated by CR LF; a header line is a field name,
// blanks, ":", a blank and the value.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "rtl/Handles.h"

namespace crashreport {

class TIVESettings;

// Saves BugReport. FileName, when given, is used as it stands; else Silent
// takes the expanded name of "BugRepFile" and otherwise the save dialog
// (owned by ParentWindow) asks for one, starting there. True when the whole
// report was written; false when the dialog was cancelled, could not be
// shown safely (the calling thread owns the loader lock), or the file could
// not be opened or written (the file then stays as it was, and the failure
// is shown).
bool SaveBugReport(const std::string& FileName, const std::string& BugReport, HWND ParentWindow, TIVESettings& Settings,
                   bool Silent);

// "BugRepFile" with "%appname%" and "%modname%" as the file names of the
// executable and the settings' module without folder and extension, and the
// other setting variables expanded.
std::string GetBugReportFileName(TIVESettings& Settings);

// The value of the first header line Name (case-sensitive, never the first
// line): what follows its ":" and one more character, to the line's end.
// Empty when the line is missing or its name is followed by anything but
// blanks and ":".
std::string GetReportField(const std::string& Report, const std::string& Name);
bool ReportFieldsEqual(const std::string& ReportA, const std::string& ReportB, const std::string& Name);
// Inserts the header line Name: Value right after the line AfterName, the
// name padded to the width of the text before that line's ":". Nothing when
// that line or its ":" is missing.
void InsertReportField(std::string& Report, const std::string& Name, const std::string& AfterName,
                       const std::string& Value);

// The routine that writes into the bug-report file and the file beside it
// (WriteFile; nil puts it back), which tests replace to make a write fail.
using TReportFileWrite = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
void SetReportFileWrite(TReportFileWrite Routine);

// How long a save waits at most for the file that another save (of this or
// another process) holds; SetReportFileWait changes it for the process.
constexpr DWORD kReportFileWaitMs = 30000;
void SetReportFileWait(DWORD WaitMs);

// What a save does with what the file holds, from the settings
// "AppendBugReps", "BugRepFileSize", "NoDupExcepts", "DupExceptDef",
// "NoDupFreezes" and "DupFreezeDef".
struct TReportFileOptions {
    bool Append = true;
    int32_t Limit = 0;  // bytes; 0: no limit
    bool NoDupExcepts = false;
    int32_t DupExceptDef = 1;
    bool NoDupFreezes = false;
    int32_t DupFreezeDef = 2;
};
TReportFileOptions ReportFileOptionsOf(TIVESettings& Settings);

// A report on its way to the bug-report file while a dialog waits for the
// user: a copy in the reporter's temporary folder ("pending\<process
// id>-<its creation time>-<n>.txt", beside the send folders) with the file's full name and the
// save's options, rewritten in one step whenever the report grows (the
// first text may have placeholders; the complete one follows). When the
// report has reached its end (saved, sent, or not to be saved, as the
// settings say), the copy goes; should the process end first (killed while
// its dialog was up), the next start of the program saves it
// (RecoverPendingReports). Any thread may call it.
class TPendingReport {
public:
    // The file and the options of the save to come ("BugRepFile" expanded).
    void Prepare(TIVESettings& Settings);
    // The copy with the report as it is now; nothing once removed.
    void Write(const std::string& BugReport);
    void Remove();

private:
    rtl::CriticalSection lock_;
    std::string file_;
    TReportFileOptions options_;
    std::string path_;  // without extension; empty until the first write
    bool removed_ = false;
};
// At start-up (of any module that carries the reporter): saves the pending
// copies of processes that have ended into their files, and removes them;
// a copy of a process that runs, this one included, is left alone. A file that another save holds now is not
// waited for (the copy stays for the next start), nor is anything shown
// but a debugger line.
void RecoverPendingReports();

// Makes the folder and every missing folder above it (trailing backslash
// allowed). False for an empty path or when a folder can't be made.
bool ForceFolders(const std::string& Folder);
// The user's desktop folder with a trailing backslash; the executable's
// folder when the shell gives none.
std::string GetDesktopFolder();

}  // namespace crashreport
