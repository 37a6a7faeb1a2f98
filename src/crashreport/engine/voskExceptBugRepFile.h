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
// three quarters of the limit (counted from that boundary): only reports go,
// text between them that is none stays. A repeated report is replaced, and counted,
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
// Saves take turns: every process of the account that carries the reporter
// takes the file's lock (a file of the account's own lock folder held open
// without sharing, ReportFileLockName), and the file is opened without
// sharing. A save waits for the lock a quarter of the report file wait
// (kReportFileWaitMs) at most and for the file what is left of it, so that
// programs that fail at once all keep their reports. A save that did not
// get the lock appends its report and takes nothing out (another save may
// be replacing the file meanwhile); repeats and the size limit are left to
// the next save that has it.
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
// user, or one that could not be saved: a copy in the reporter's temporary
// folder ("pending\<checksum of the file's name>-<process id>-<its creation
// time>-<n>.txt", beside the send folders; a folder of this account's own,
// OwnFolder) with the file's full name and the save's options, rewritten in
// one step whenever the report grows (the first text may have placeholders;
// the complete one follows). When the report has reached its end (saved,
// sent, or not to be saved, as the settings say), the copy goes; should the
// process end first (killed while its dialog was up), or the save fail, a
// later start of the program saves it (RecoverPendingReports). Any thread
// may call it.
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
// Saves the pending copies of processes that have ended into the
// bug-report file of Settings ("BugRepFile" expanded, with their options),
// and removes them: only copies made for that very file, in the engine's
// own format (a report whose header begins with "date/time", no NUL), from a
// folder that no other account can change. A copy of another file is left
// for the program whose file it is; a copy that is no report is removed
// unsaved; a copy of a process that runs, this one included, is left alone.
// The work is bounded: at most 64 copies are looked at and 16 saved, each
// read whole, one at a time (a copy is as large as its report: at most as
// large as a bug-report file may be, for the copy's writer and its reader
// alike), and no save begins after 2 seconds of work; what is left waits
// for the next start, and so does a copy that can't be read now. A file
// that can't be written within the report file wait keeps the copies for
// the next start; nothing is shown but a debugger line. The engine runs it on a
// thread of its own after its start-up, when the reporter is enabled and
// such copies are there.
void RecoverPendingReports(TIVESettings& Settings);
// Whether there are pending copies made for the bug-report file of
// Settings (one look into the folder: whether RecoverPendingReports has
// anything to do).
bool PendingReportsWaiting(TIVESettings& Settings);
// How the names of the pending copies made for FileName begin: the
// checksum of its upper-case full name in 8 hexadecimal digits, and "-".
std::string PendingReportPrefix(const std::string& FileName);

// The lock of a report file: "<temp>\voskExcept.locks\<checksum of the
// upper-case full name>.lock" in a folder of this account's own (OwnFolder),
// held open without sharing and gone when its holder lets go; empty when
// there is no such folder (saves then go without a lock).
std::string ReportFileLockName(const std::string& FileName);

// What a send took of the bug-report file: its size and checksum then.
struct TReportFileCopy {
    int64_t Size = 0;
    uint32_t Crc = 0;
};
// Writes into Copy the bug-report file FileName as it will be once Report
// is saved into it (with Options; as it is when ReportInFile), so that the
// copy a send attaches carries the report that caused it. Taken receives
// what was read of the file. False, and nothing written, when the file is
// missing or can't be read within the report file wait.
bool CopyReportFile(const std::string& FileName, const std::string& Report, bool ReportInFile,
                    const TReportFileOptions& Options, const std::string& Copy, TReportFileCopy& Taken);
// Once the copy was delivered: takes what it held (Taken) out of the
// bug-report file. The file goes when it holds nothing else; the reports
// saved since stay. A file that changed otherwise, or that this save can't
// take now (its lock or the file itself), stays as it is.
void RemoveDeliveredReports(const std::string& FileName, const TReportFileCopy& Taken);

// Makes the folder and every missing folder above it (trailing backslash
// allowed). False for an empty path or when a folder can't be made.
bool ForceFolders(const std::string& Folder);
// The user's desktop folder with a trailing backslash; the executable's
// folder when the shell gives none.
std::string GetDesktopFolder();

}  // namespace crashreport
