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
// The file keeps what it holds: the new report is written first, behind
// what the file holds, and only then the repeated and the oldest reports
// are taken out and the rest moved up, in place through a memory mapping.
// A write that fails (a full disk) leaves the file as it was, and a save
// that fails says so, with the file's name and the system's reason (in the
// debugger output, on a console program's output, and in a message box when
// the user asked for the save). The file is opened without sharing for the
// whole save, so two saves exclude each other (the second fails).
//
// A report text is lines separated by CR LF; a header line is a field name,
// blanks, ":", a blank and the value.
#pragma once

#include <windows.h>

#include <string>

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

// The routine that writes into the bug-report file (WriteFile; nil puts it
// back), which tests replace to make a write fail.
using TReportFileWrite = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
void SetReportFileWrite(TReportFileWrite Routine);

// Makes the folder and every missing folder above it (trailing backslash
// allowed). False for an empty path or when a folder can't be made.
bool ForceFolders(const std::string& Folder);
// The user's desktop folder with a trailing backslash; the executable's
// folder when the shell gives none.
std::string GetDesktopFolder();

}  // namespace crashreport
