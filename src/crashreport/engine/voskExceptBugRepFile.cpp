#include "crashreport/engine/voskExceptBugRepFile.h"

#include <commdlg.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptLoaderLock.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "crashreport/support/voskZip.h"
#include "rtl/FileUtils.h"
#include "rtl/Handles.h"
#include "rtl/SysUtils.h"

namespace crashreport {

namespace {

constexpr std::string_view kReportStart = "date/time";
constexpr std::string_view kReportEnd = "\r\n\r\n";

// Writes go out in pieces of at most this size.
constexpr size_t kWritePiece = 1 << 20;
// The largest file a save takes: its offsets are 32-bit.
constexpr int64_t kMaxReportFileSize = 0x7FFFFFFF;
// How often a save tries again to open a file that another party holds.
constexpr DWORD kReportFileRetryMs = 50;

TReportFileWrite g_Write = &WriteFile;
volatile DWORD g_WaitMs = kReportFileWaitMs;

// The key that marks a repeated report: the report's call stack checksums
// (all three, or the first one or two as the settings say), or empty when
// repeats are not looked for.
std::string DuplicateKey(const std::string& Report, const TReportFileOptions& Options)
{
    const std::string crc = GetReportField(Report, "callstack crc");
    if (crc.size() != 31)
        return {};
    const bool exception = !GetReportField(Report, "exception class").empty();
    if (!(exception ? Options.NoDupExcepts : Options.NoDupFreezes))
        return {};
    const int32_t definition = exception ? Options.DupExceptDef : Options.DupFreezeDef;
    return crc.substr(0, definition == 0 ? 9 : definition == 1 ? 20 : 31);
}

bool SameReports(const std::string& Old, const std::string& New)
{
    for (const char* name : {"executable", "current module", "exception class", "version"})
        if (!ReportFieldsEqual(Old, New, name))
            return false;
    return !GetReportField(Old, "version").empty() ||
           (ReportFieldsEqual(Old, New, "exec. date/time") && ReportFieldsEqual(Old, New, "module date/time"));
}

// The text with CR LF line ends, however its lines ended.
std::string WithCrLf(std::string_view Text)
{
    std::string result;
    result.reserve(Text.size() + Text.size() / 32);
    for (size_t n = 0; n < Text.size(); ++n) {
        if (Text[n] == '\n' && (n == 0 || Text[n - 1] != '\r'))
            result += '\r';
        result += Text[n];
    }
    return result;
}

// A report section's first line: its name with ":" after it, or a thread's
// name, ":" and tags in angle brackets ("main thread ($1a4): <suspended>").
bool IsSectionName(std::string_view Line)
{
    const size_t colon = Line.find(':');
    if (Line.empty() || Line.front() == ' ' || colon == std::string_view::npos)
        return false;
    const std::string_view rest = Line.substr(colon + 1);
    return rest.empty() || (rest.starts_with(" <") && rest.ends_with('>'));
}

// The reports of a file's text: where each begins (a line beginning with
// "date/time") and where it ends. A report holds its header lines (the ":"
// of each where the first line has it) and its sections (after an empty
// line, a section name and lines that are not empty); it ends where the
// next report begins or where text begins that is none of these (a note of
// the user's), its own empty line after it included. Lines may end in CR LF
// or LF alone.
class TReportScanner {
public:
    struct TSpan {
        size_t Start, End;
    };

    explicit TReportScanner(std::string_view Text) : text_(Text)
    {
        for (size_t at = 0; at < text_.size(); at = NextLine(at))
            if (text_.substr(at).starts_with(kReportStart))
                spans_.push_back({at, ReportEnd(at)});
    }
    const std::vector<TSpan>& Spans() const { return spans_; }

private:
    size_t NextLine(size_t At) const
    {
        const size_t end = text_.find('\n', At);
        return end == std::string_view::npos ? text_.size() : end + 1;
    }
    std::string_view Line(size_t At) const
    {
        std::string_view line = text_.substr(At, NextLine(At) - At);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        return line;
    }

    size_t ReportEnd(size_t Start) const
    {
        const size_t column = Line(Start).find(':');
        size_t at = NextLine(Start);
        // The header: every line has its ":" where the first line has it.
        while (at < text_.size() && !Line(at).empty()) {
            if (Line(at).starts_with(kReportStart) || Line(at).find(':') != column)
                return at;
            at = NextLine(at);
        }
        // The sections, each after an empty line.
        while (at < text_.size()) {
            const size_t name = NextLine(at);  // after the empty line
            if (name >= text_.size() || !IsSectionName(Line(name)) || Line(name).starts_with(kReportStart))
                return name;
            at = NextLine(name);
            while (at < text_.size() && !Line(at).empty() && !Line(at).starts_with(kReportStart))
                at = NextLine(at);
            if (at < text_.size() && Line(at).starts_with(kReportStart))
                return at;
        }
        return text_.size();
    }

    std::string_view text_;
    std::vector<TSpan> spans_;
};

// What a save does to the file: the part of the old text that stays (all
// but a repeated report and the oldest reports cut off at the size limit),
// and the new report with its "count" line.
struct TReportFilePlan {
    std::vector<std::pair<size_t, size_t>> Kept;  // what is no report before TrimTo stays,
    size_t TrimTo = 0;                            // and the old text from here on,
    size_t CutStart = 0, CutEnd = 0;              // but for this repeated report
    bool KeepOld = true;
};

// Finds the newest earlier report that the new one repeats (its span in
// Plan, and the "count" line in the new report) and where the oldest
// reports are cut off when the file has grown past Limit.
void PlanReportFile(std::string_view Text, const std::string& Key, size_t Limit, std::string& Report,
                    TReportFilePlan& Plan)
{
    const TReportScanner scanner(Text);
    const auto& spans = scanner.Spans();
    const std::string pattern = ": " + Key;
    for (size_t n = spans.size(); !Key.empty() && n-- > 0;) {
        const std::string_view span = Text.substr(spans[n].Start, spans[n].End - spans[n].Start);
        if (span.find(pattern) == std::string_view::npos)
            continue;
        const std::string old = WithCrLf(span);
        if (!GetReportField(old, "callstack crc").starts_with(Key) || !SameReports(old, Report))
            continue;
        char* last = nullptr;
        const std::string count = GetReportField(old, "count");
        long occurrences = std::strtol(count.c_str(), &last, 10);
        if (count.empty() || *last != 0)
            occurrences = 1;
        InsertReportField(Report, "count", "callstack crc", std::to_string(occurrences + 1));
        Plan.CutStart = spans[n].Start;
        Plan.CutEnd = spans[n].End;
        break;
    }
    if (Limit == 0)
        return;
    // The first report after whose start fewer than three quarters of the
    // limit remain (the repeated report not counted) becomes the start.
    const size_t keep = Limit - Limit / 4;
    const size_t cut = Plan.CutEnd - Plan.CutStart;
    for (const auto& span : spans) {
        if (&span == &spans.front() || span.Start == Plan.CutStart)
            continue;
        const size_t remaining = Text.size() - span.Start - (span.Start < Plan.CutStart ? cut : 0);
        if (remaining < keep) {
            Plan.TrimTo = span.Start;
            break;
        }
    }
    // Only reports go: text between them that is none (a note of the
    // user's) stays where it stood.
    size_t from = 0;
    for (const auto& span : spans) {
        if (span.Start >= Plan.TrimTo)
            break;
        if (span.Start > from)
            Plan.Kept.push_back({from, span.Start});
        from = std::max(from, span.End);
    }
    if (from < Plan.TrimTo)
        Plan.Kept.push_back({from, Plan.TrimTo});
}

// The file's text, mapped for reading while it is planned and copied.
class TMappedText {
public:
    TMappedText(HANDLE File, int64_t Size)
    {
        if (Size <= 0)
            return;
        mapping_.reset(CreateFileMappingA(File, nullptr, PAGE_READONLY, 0, 0, nullptr));
        view_.reset(mapping_ ? MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, 0) : nullptr);
        if (view_)
            text_ = std::string_view(static_cast<const char*>(view_.get()), static_cast<size_t>(Size));
    }
    bool Mapped() const { return view_.get() != nullptr; }
    std::string_view Text() const { return text_; }
    void Close()
    {
        view_.reset();
        mapping_.reset();
        text_ = {};
    }

private:
    rtl::KernelHandle mapping_;
    rtl::MapView view_;
    std::string_view text_;
};

bool SetFileEnd(HANDLE File, int64_t Size)
{
    LARGE_INTEGER position{};
    position.QuadPart = Size;
    return SetFilePointerEx(File, position, nullptr, FILE_BEGIN) && SetEndOfFile(File);
}

// Writes all of Text at the file's position; Error receives the reason of a
// failure (a write that stops short without one: the disk is full).
bool WriteAll(HANDLE File, std::string_view Text, DWORD& Error)
{
    for (size_t done = 0; done < Text.size();) {
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(Text.size() - done, kWritePiece));
        DWORD written = 0;
        SetLastError(ERROR_SUCCESS);
        if (!g_Write(File, Text.data() + done, piece, &written, nullptr) || written != piece) {
            Error = GetLastError();
            if (Error == ERROR_SUCCESS)
                Error = ERROR_DISK_FULL;
            return false;
        }
        done += piece;
    }
    return true;
}

// Appends Text at Size; on failure the file is cut back to Size (as it was).
bool AppendText(HANDLE File, int64_t Size, const std::string& Text, DWORD& Error)
{
    LARGE_INTEGER position{};
    position.QuadPart = Size;
    if (!SetFilePointerEx(File, position, nullptr, FILE_BEGIN)) {
        Error = GetLastError();
        return false;
    }
    if (WriteAll(File, Text, Error))
        return true;
    SetFileEnd(File, Size);
    return false;
}

// The file a compaction writes before it takes the report file's place:
// one name for the saves that hold the file's lock, a name of its own
// ("<file>.saving-<process id>") for a save without it.
std::string BesideName(const std::string& FileName, bool Locked = true)
{
    return Locked ? FileName + ".saving" : FileName + ".saving-" + UIntToHexPad(GetCurrentProcessId()).substr(1);
}

constexpr int kMaxLeftoversLooked = 64;

// Removes a file beside the report file that a save made. The folder may be
// one others write to, and a delete by name may remove what a link planted
// at that name leads to (it does under Wine): only the name of a plain file
// reached at that very name goes.
bool DeleteBeside(const std::string& Name) { return rtl::DeleteFileName(rtl::StringToWide(Name)); }

// Removes what saves cut short left beside the file: the file of the saves
// with the lock, and those of saves without it whose process has ended.
void DeleteLeftovers(const std::string& FileName)
{
    DeleteBeside(BesideName(FileName));
    const std::string prefix = ExtractName(FileName) + ".saving-";
    WIN32_FIND_DATAA data;
    rtl::FindHandle find(FindFirstFileA((FileName + ".saving-*").c_str(), &data));
    if (!find)
        return;
    // The folder may be one others write to: a save looks at so many names
    // at most, whatever was planted there.
    int looked = 0;
    do {
        const DWORD owner = ProcessIdOfName((std::string(data.cFileName) + "-").c_str(), prefix.c_str());
        if (owner != 0 && !ProcessRuns(owner))
            DeleteBeside(ExtractFolder(FileName) + data.cFileName);
    } while (++looked < kMaxLeftoversLooked && FindNextFileA(find.get(), &data));
}

// Writes what stays of the old text (Plan) and the new report into the file
// beside the report file, to the disk; false (and nothing left) on failure.
bool WriteBeside(const std::string& Beside, std::string_view Old, const TReportFilePlan& Plan,
                 const std::string& Report, DWORD& Error)
{
    std::vector<std::pair<size_t, size_t>> ranges;
    if (Plan.KeepOld) {
        ranges = Plan.Kept;
        if (Plan.CutEnd > Plan.CutStart && Plan.CutEnd > Plan.TrimTo) {
            ranges.push_back({Plan.TrimTo, std::max(Plan.TrimTo, Plan.CutStart)});
            ranges.push_back({std::max(Plan.TrimTo, Plan.CutEnd), Old.size()});
        } else {
            ranges.push_back({Plan.TrimTo, Old.size()});
        }
    }
    bool written = false;
    {
        // Made anew: a leftover of an earlier save at that name is removed;
        // anything else there (a link planted in a folder that others may
        // write, say) stays and fails the write, and is never written
        // through, nor is what it leads to removed.
        DeleteBeside(Beside);
        rtl::FileHandle file(CreateFileA(Beside.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            Error = GetLastError();
            return false;
        }
        written = true;
        char last = '\n';
        for (const auto& [from, to] : ranges) {
            if (to > from) {
                written = written && WriteAll(file.get(), Old.substr(from, to - from), Error);
                last = Old[to - 1];
            }
        }
        // The report begins a line of its own.
        written = written && (last == '\n' || WriteAll(file.get(), "\r\n", Error));
        written = written && WriteAll(file.get(), Report, Error);
        if (written && !FlushFileBuffers(file.get())) {
            Error = GetLastError();
            written = false;
        }
        if (!written) {
            // Goes through the handle it was made with, whatever stands at
            // the name by now.
            FILE_DISPOSITION_INFO gone{TRUE};
            SetFileInformationByHandle(file.get(), FileDispositionInfo, &gone, sizeof gone);
        }
    }
    return written;
}

// The account's folder of report-file locks, "<temp>\voskExcept.locks\",
// made when missing; false when it is no folder of this account's own.
bool LockFolder(std::string& Folder)
{
    char temp[MAX_PATH + 1];
    const DWORD length = GetTempPathA(MAX_PATH, temp);
    if (length == 0 || length > MAX_PATH)
        return false;
    Folder.assign(temp, length);
    if (Folder.back() != '\\')
        Folder += '\\';
    Folder += "voskExcept.locks\\";
    return OwnFolder(Folder);
}

// The checksum of a file's upper-case full name, in 8 hexadecimal digits.
std::string FileNameChecksum(const std::string& FileName)
{
    char full[MAX_PATH * 2];
    const DWORD length = GetFullPathNameA(FileName.c_str(), sizeof full, full, nullptr);
    const std::string path = UpCaseStr(length > 0 && length < sizeof full ? std::string(full, length) : FileName);
    return UIntToHexPad(~UpdateCrc32(0xFFFFFFFFu, path.data(), static_cast<uint32_t>(path.size())), 8).substr(1);
}

// Whether a name opens a device rather than a file: a reserved name in its
// last part (NUL, C:\logs\com1.txt), or the device namespace (\\.\).
bool NamesADevice(const std::string& FileName)
{
    const size_t slash = FileName.find_last_of("\\/");
    const std::string_view last = std::string_view(FileName).substr(slash == std::string::npos ? 0 : slash + 1);
    return FileName.rfind("\\\\.\\", 0) == 0 || FileName.rfind("//./", 0) == 0 || rtl::IsDeviceFileName(last);
}

// The report file of one save: taken by this save alone, by every process
// of this account (the file's lock, ReportFileLockName, held open without
// sharing), and opened without sharing. The lock is waited for a quarter of
// the save's bound at most; the file, with or without it, for what is left.
class TReportFileAccess {
public:
    TReportFileAccess(const std::string& FileName, DWORD WaitMs)
        : name_(FileName), start_(GetTickCount()), waitMs_(WaitMs)
    {
        const std::string lock = ReportFileLockName(FileName);
        if (lock.empty())
            return;
        const DWORD lockWaitMs = WaitMs / 4;
        for (;;) {
            // Gone when its holder lets go: the folder keeps no lock of a
            // file nobody saves into (the copies of sends, say). A lock let
            // go a moment ago may still be on its way out (access denied).
            // A link at its name is taken (and goes) as itself.
            lock_.reset(CreateFileA(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
            const DWORD error = lock_ ? ERROR_SUCCESS : GetLastError();
            if (lock_ || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED))
                return;
            const DWORD passed = TicksSince(start_);
            if (passed >= lockWaitMs)
                return;
            Sleep(std::min(lockWaitMs - passed, kReportFileRetryMs));
        }
    }
    ~TReportFileAccess() { file_.reset(); }
    TReportFileAccess(const TReportFileAccess&) = delete;
    TReportFileAccess& operator=(const TReportFileAccess&) = delete;

    // Whether this save holds the file's lock: only then does it take
    // anything out of the file (another save of the account may otherwise
    // be replacing it at the same time).
    bool Locked() const { return static_cast<bool>(lock_); }

    // Opens the file for reading and writing (and deleting, with Delete; an
    // existing file only, without Create), waiting while another party
    // holds it. A file opened to be deleted is the one at that name: a link
    // there is opened as itself, so that what it leads to is never deleted.
    HANDLE Open(DWORD& Error, bool Create = true, bool Delete = false)
    {
        // A device (NUL, COM1, a pipe) takes the text and keeps nothing, or
        // holds the save: it is no bug-report file.
        if (NamesADevice(name_)) {
            Error = ERROR_BAD_DEVICE;
            return nullptr;
        }
        for (;;) {
            file_.reset(CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE | (Delete ? DELETE : 0), 0, nullptr,
                                    Create ? OPEN_ALWAYS : OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | (Delete ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr));
            if (file_ && GetFileType(file_.get()) != FILE_TYPE_DISK) {
                file_.reset();
                Error = ERROR_BAD_DEVICE;
                return nullptr;
            }
            if (file_)
                return file_.get();
            Error = GetLastError();
            const DWORD passed = TicksSince(start_);
            const DWORD left = passed < waitMs_ ? waitMs_ - passed : 0;
            if ((Error != ERROR_SHARING_VIOLATION && Error != ERROR_LOCK_VIOLATION) || left == 0)
                return nullptr;
            Sleep(std::min(left, kReportFileRetryMs));
        }
    }
    void Close() { file_.reset(); }

private:
    std::string name_;
    DWORD start_, waitMs_;
    rtl::FileHandle lock_;
    rtl::FileHandle file_;
};

// Plans the save of Report into the file's text: the repeated report and
// the oldest reports it takes out ("count" goes into the report).
void PlanSave(std::string_view Text, std::string& Report, const TReportFileOptions& Options, TReportFilePlan& Plan)
{
    const std::string key = DuplicateKey(Report, Options);
    const bool trim = Options.Limit > 0 && static_cast<size_t>(Options.Limit) < Text.size();
    if (!key.empty() || trim)
        PlanReportFile(Text, key, trim ? static_cast<size_t>(Options.Limit) : 0, Report, Plan);
}

// Whether the file's text ends a line (or is empty).
bool EndsLine(HANDLE File, int64_t Size)
{
    if (Size <= 0)
        return true;
    LARGE_INTEGER position{};
    position.QuadPart = Size - 1;
    char last = 0;
    DWORD read = 0;
    return !SetFilePointerEx(File, position, nullptr, FILE_BEGIN) || !ReadFile(File, &last, 1, &read, nullptr) ||
           read != 1 || last == '\n';
}

// Appends the report (on a line of its own) to the open file of Size bytes.
bool AppendReport(HANDLE File, int64_t Size, const std::string& Report, DWORD& Error)
{
    // (The report is not copied unless it needs a line of its own: a
    // large one is held once.)
    return EndsLine(File, Size) ? AppendText(File, Size, Report, Error)
                                : AppendText(File, Size, "\r\n" + Report, Error);
}

// The size of the open file; false for a file the save can't take.
bool ReportFileSize(HANDLE File, int64_t& Size, DWORD& Error)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(File, &size)) {
        Error = GetLastError();
        return false;
    }
    if (size.QuadPart > kMaxReportFileSize) {
        Error = ERROR_FILE_TOO_LARGE;
        return false;
    }
    Size = size.QuadPart;
    return true;
}

// Writes the file's new text beside it and puts it in its place in one step,
// so that the file is the old one or the new one whatever happens
// meanwhile. False when either failed (the file is then as it was).
bool ReplaceReportFile(TReportFileAccess& Access, TMappedText& Old, const std::string& FileName,
                       const TReportFilePlan& Plan, const std::string& Report, DWORD& Error)
{
    const std::string beside = BesideName(FileName, Access.Locked());
    if (!WriteBeside(beside, Old.Text(), Plan, Report, Error))
        return false;
    Old.Close();
    Access.Close();
    if (MoveFileExA(beside.c_str(), FileName.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    Error = GetLastError();
    DeleteBeside(beside);
    return false;
}

// Writes the report into the file. With nothing to take out it is appended
// (a failed write cuts the file back to what it was); else the file is
// replaced by its new text (ReplaceReportFile), and should that fail, the
// report is appended instead (without "AppendBugReps" the save fails). A
// save without the file's lock takes nothing out: a repeat and the size
// limit are left to the next save that has it.
bool WriteReportFile(const std::string& FileName, std::string Report, const TReportFileOptions& Options, DWORD WaitMs,
                     DWORD& Error)
{
    TReportFileAccess access(FileName, WaitMs);
    HANDLE file = access.Open(Error);
    int64_t size = 0;
    if (file == nullptr || !ReportFileSize(file, size, Error))
        return false;
    if (access.Locked())
        DeleteLeftovers(FileName);
    Report += kReportEnd;
    TReportFilePlan plan;
    plan.KeepOld = Options.Append;
    {
        TMappedText old(file, size);
        if (plan.KeepOld && access.Locked() && old.Mapped())
            PlanSave(old.Text(), Report, Options, plan);
        const bool compact = size > 0 && (!plan.KeepOld || plan.TrimTo > 0 || plan.CutEnd > plan.CutStart);
        if (!compact) {
            // Unmapped first: the system refuses to cut back a file (after a
            // write that failed half way) while a view of it is mapped.
            old.Close();
            return AppendReport(file, size, Report, Error);
        }
        if (ReplaceReportFile(access, old, FileName, plan, Report, Error))
            return true;
    }
    // The file as it was: the report is appended to it.
    if (!plan.KeepOld)
        return false;
    file = access.Open(Error);
    return file != nullptr && ReportFileSize(file, size, Error) && AppendReport(file, size, Report, Error);
}

// The reason of a failed save as the user reads it.
std::string SaveFailureReason(DWORD Error)
{
    if (Error == ERROR_FILE_TOO_LARGE)
        return "The file is larger than 2 GB, more than a bug-report file may hold.";
    if (Error == ERROR_DISK_FULL || Error == ERROR_HANDLE_DISK_FULL)
        return "There is not enough space on the disk.";
    if (Error == ERROR_BAD_DEVICE)
        return "The name is a device's, not a file's.";
    return ErrorText(Error);
}

// Tells that the report could not be saved, with the file's name and the
// reason: in the debugger output always; on the console of a console
// program, else in a message box when the user asked for the save.
void ShowSaveFailure(const std::string& FileName, DWORD Error, HWND ParentWindow, TIVESettings* Settings, bool Silent)
{
    const std::string text = "The bug report could not be saved to \"" + FileName + "\": " + SaveFailureReason(Error);
    OutputDebugStringA(("voskExcept: " + text + "\n").c_str());
    if (Settings == nullptr)
        return;
    if (IsConsoleProgram())
        WriteStandardOutput(text + "\r\n");
    else if (!Silent)
        MessageBoxA(ParentWindow, text.c_str(), Settings->ReadStr("TitleBar").c_str(), MB_OK | MB_ICONERROR);
}

// "voskExcept pending report", the file, the options, an empty line, the report.
constexpr std::string_view kPendingHead = "voskExcept pending report\r\n";
constexpr const char* kPendingFolder = "pending\\";
// A start looks at so many copies of its file at most, saves so many of
// them at most, and begins no further save once it has worked so long: its
// work is bounded whatever the folder holds. A copy is at most as large as
// a file that a save takes (kMaxReportFileSize), for its writer and its
// reader alike.
constexpr int kMaxPendingLooked = 64;
constexpr size_t kMaxPendingSaved = 16;
constexpr DWORD kMaxPendingWorkMs = 2000;

std::string PendingText(const std::string& File, const TReportFileOptions& Options, const std::string& Report)
{
    const auto number = [](int32_t Value) { return std::to_string(Value) + " "; };
    return std::string(kPendingHead) + "file: " + File + "\r\noptions: " + number(Options.Append) +
           number(Options.Limit) + number(Options.NoDupExcepts) + number(Options.DupExceptDef) +
           number(Options.NoDupFreezes) + number(Options.DupFreezeDef) + "\r\n\r\n" + Report;
}

// Whether Report is a report as the engine makes it: no NUL, and a header
// that begins with "date/time" and whose lines have their ":" where the
// first one has it.
bool IsReportText(std::string_view Report)
{
    if (!Report.starts_with(kReportStart) || Report.find('\0') != std::string_view::npos)
        return false;
    const size_t headerEnd = std::min(Report.find("\r\n\r\n"), Report.size());
    const size_t column = Report.find(':');
    if (column == std::string_view::npos || column > headerEnd)
        return false;
    size_t lines = 0;
    for (size_t at = 0; at < headerEnd; ++lines) {
        const size_t end = std::min(Report.find("\r\n", at), headerEnd);
        const std::string_view line = Report.substr(at, end - at);
        if (line.size() <= column || line[column] != ':' || line.find(':') != column)
            return false;
        at = end + 2;
    }
    return lines >= 2;
}

// The file and the report of a pending copy in the engine's own format:
// Text becomes the report (in place: a large copy is held once).
bool ParsePendingText(std::string& Text, std::string& File)
{
    const size_t fileLine = kPendingHead.size(), optionsLine = Text.find("\r\noptions: ");
    const size_t reportStart = Text.find("\r\n\r\n", fileLine);
    if (!Text.starts_with(kPendingHead) || Text.compare(fileLine, 6, "file: ") != 0 ||
        optionsLine == std::string::npos || reportStart == std::string::npos || optionsLine > reportStart)
        return false;
    File = Text.substr(fileLine + 6, optionsLine - fileLine - 6);
    const char* at = Text.c_str() + optionsLine + 11;
    for (int n = 0; n < 6; ++n) {
        char* end = nullptr;
        std::strtol(at, &end, 10);
        if (end == at)
            return false;
        at = end;
    }
    Text.erase(0, reportStart + 4);
    return !File.empty() && IsReportText(Text);
}

// The folder of the pending copies, "<reporter temp>\pending\", when no
// other account can change it (OwnFolder; Keep holds it while it is used).
// With Repair, a folder that others may change is emptied and made anew.
bool PendingFolder(std::string& Folder, rtl::FileHandle* Keep, bool Repair)
{
    if (!GetReporterTempFolder(Folder))
        return false;
    Folder += kPendingFolder;
    if (OwnFolder(Folder, Keep))
        return true;
    if (!Repair)
        return false;
    OutputDebugStringA("voskExcept: the folder of pending reports is open to others; it is made anew");
    DeleteFolderFiles(Folder);
    return OwnFolder(Folder, Keep);
}

// The creation time of a process that runs, in 16 hexadecimal digits; ""
// for one that has ended (or can't be asked).
std::string ProcessStartText(DWORD ProcessId)
{
    const rtl::KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, ProcessId));
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!process || WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT ||
        !GetProcessTimes(process.get(), &created, &exited, &kernel, &user))
        return {};
    return UIntToHexPad(created.dwHighDateTime, 8).substr(1) + UIntToHexPad(created.dwLowDateTime, 8).substr(1);
}

// Whether the pending copy of this name (after its prefix: "<process
// id>-<its creation time>-<n>") is of a process that runs: the id alone may
// be a later process's.
bool OwnerRuns(const char* Name)
{
    const DWORD owner = ProcessIdOfName(Name, "");
    const char* start = std::strchr(Name, '-');
    const std::string running = owner != 0 ? ProcessStartText(owner) : std::string();
    return !running.empty() && start != nullptr && std::strncmp(start + 1, running.c_str(), running.size()) == 0;
}

enum class TRecovery { Saved, Removed, Skipped, Kept };

// Saves the pending copy Path into File (the bug-report file of the
// settings, with their Options) when it is a report of the engine's own
// format made for that file, and removes it; a copy that is none is removed
// unsaved. Skipped: another start has it open (or it can't be read now);
// Kept: the file could not be written now (the copy waits for the next
// start).
TRecovery RecoverPendingReport(const std::string& Path, const std::string& File, const TReportFileOptions& Options)
{
    rtl::FileHandle copy(CreateFileA(Path.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!copy)
        return TRecovery::Skipped;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(copy.get(), &size))
        return TRecovery::Skipped;
    // Read whole, one copy at a time (one that can't be held now, without
    // the memory for it, stays for a later start). A copy larger than any
    // the engine writes is no report of its own.
    std::string text, file;
    if (size.QuadPart <= kMaxReportFileSize) {
        text.resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        if (!ReadFile(copy.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr) || read != text.size())
            return TRecovery::Skipped;
    }
    TRecovery result = TRecovery::Removed;
    if (ParsePendingText(text, file) && IsTextEqual(file, File)) {
        DWORD error = ERROR_SUCCESS;
        ForceFolders(ExtractFolder(File));
        if (!WriteReportFile(File, std::move(text), Options, g_WaitMs, error)) {
            ShowSaveFailure(File, error, nullptr, nullptr, true);
            return TRecovery::Kept;
        }
        result = TRecovery::Saved;
    } else {
        OutputDebugStringA(("voskExcept: " + Path + " is no pending report of this program; removed").c_str());
    }
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(copy.get(), FileDispositionInfo, &gone, sizeof gone);
    return result;
}

bool ChooseFileName(const std::string& Configured, HWND ParentWindow, TIVESettings& Settings, std::string& FileName)
{
    // No dialog from inside a loader call (a module's entry point).
    if (LoaderLockOwnedByThisThread()) {
        MessageBeep(0);
        return false;
    }
    const std::string folder =
        Configured.find('\\') == std::string::npos ? GetDesktopFolder() : ExtractFolder(ExpandFileName(Configured));
    const std::string title = Settings.GetSaveBtnTxt();
    char name[MAX_PATH] = {};
    std::strncpy(name, ExtractName(Configured).c_str(), MAX_PATH - 1);
    OPENFILENAMEA dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = ParentWindow;
    dialog.lpstrFilter = "*.txt\0*.txt\0";
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = name;
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrInitialDir = folder.c_str();
    dialog.lpstrTitle = title.c_str();
    dialog.Flags = OFN_HIDEREADONLY | OFN_NOREADONLYRETURN;
    dialog.lpstrDefExt = "txt";
    if (!GetSaveFileNameA(&dialog))
        return false;
    FileName = name;
    return true;
}

}  // namespace

void SetReportFileWrite(TReportFileWrite Routine) { g_Write = Routine != nullptr ? Routine : &WriteFile; }

void SetReportFileWait(DWORD WaitMs) { g_WaitMs = WaitMs; }

TReportFileOptions ReportFileOptionsOf(TIVESettings& Settings)
{
    TReportFileOptions options;
    options.Append = Settings.GetAppendBugReps();
    options.Limit = Settings.GetBugRepFileSize();
    options.NoDupExcepts = Settings.GetNoDupExcepts();
    options.DupExceptDef = Settings.GetDupExceptDef();
    options.NoDupFreezes = Settings.GetNoDupFreezes();
    options.DupFreezeDef = Settings.GetDupFreezeDef();
    return options;
}

bool SaveBugReport(const std::string& FileName, const std::string& BugReport, HWND ParentWindow, TIVESettings& Settings,
                   bool Silent)
{
    std::string name = FileName;
    if (name.empty()) {
        name = GetBugReportFileName(Settings);
        if (Silent)
            name = ExpandFileName(name);
        else if (!ChooseFileName(name, ParentWindow, Settings, name))
            return false;
    }
    ForceFolders(ExtractFolder(name));
    DWORD error = ERROR_SUCCESS;
    if (!WriteReportFile(name, BugReport, ReportFileOptionsOf(Settings), g_WaitMs, error)) {
        ShowSaveFailure(name, error, ParentWindow, &Settings, Silent);
        return false;
    }
    if (Silent && FileName.empty())
        Settings.BugReportSavedSilently();
    return true;
}

void TPendingReport::Prepare(TIVESettings& Settings)
{
    const std::string file = ExpandFileName(GetBugReportFileName(Settings));
    const TReportFileOptions options = ReportFileOptionsOf(Settings);
    rtl::CriticalSectionLock lock(lock_.native());
    file_ = file;
    options_ = options;
}

void TPendingReport::Write(const std::string& BugReport)
{
    rtl::CriticalSectionLock lock(lock_.native());
    if (removed_ || file_.empty() || BugReport.empty())
        return;
    if (path_.empty()) {
        std::string folder;
        if (!PendingFolder(folder, nullptr, true))
            return;
        static volatile LONG counter = 0;
        path_ = folder + PendingReportPrefix(file_) + UIntToHexPad(GetCurrentProcessId()).substr(1) + "-" +
                ProcessStartText(GetCurrentProcessId()) + "-" +
                UIntToHexPad(static_cast<uint32_t>(InterlockedIncrement(&counter))).substr(1);
    }
    // The new text beside the copy, then in its place: a copy is whole.
    const std::string temp = path_ + ".tmp", copy = path_ + ".txt";
    const std::string text = PendingText(file_, options_, BugReport);
    if (static_cast<int64_t>(text.size()) > kMaxReportFileSize)
        return;  // no save could take it
    bool written = false;
    {
        rtl::FileHandle file(
            CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD done = 0;
        written = file && WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &done, nullptr) &&
                  done == text.size() && FlushFileBuffers(file.get());
    }
    if (!written || !MoveFileExA(temp.c_str(), copy.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        DeleteFileA(temp.c_str());
}

void TPendingReport::Remove()
{
    rtl::CriticalSectionLock lock(lock_.native());
    removed_ = true;
    if (path_.empty())
        return;
    DeleteFileA((path_ + ".txt").c_str());
    DeleteFileA((path_ + ".tmp").c_str());
}

bool PendingReportsWaiting(TIVESettings& Settings)
{
    std::string folder;
    if (!GetReporterTempFolder(folder))
        return false;
    WIN32_FIND_DATAA data;
    const std::string pattern =
        folder + kPendingFolder + PendingReportPrefix(ExpandFileName(GetBugReportFileName(Settings))) + "*";
    return static_cast<bool>(rtl::FindHandle(FindFirstFileA(pattern.c_str(), &data)));
}

void RecoverPendingReports(TIVESettings& Settings)
{
    const DWORD start = GetTickCount();
    const std::string file = ExpandFileName(GetBugReportFileName(Settings));
    const TReportFileOptions options = ReportFileOptionsOf(Settings);
    std::string folder;
    rtl::FileHandle keep;
    if (!PendingFolder(folder, &keep, false))
        return;
    const std::string prefix = PendingReportPrefix(file);
    std::vector<std::string> copies;
    WIN32_FIND_DATAA data;
    rtl::FindHandle find(FindFirstFileA((folder + prefix + "*").c_str(), &data));
    for (int looked = 0; find && looked < kMaxPendingLooked && copies.size() < kMaxPendingSaved; ++looked) {
        const char* name = data.cFileName + std::min(prefix.size(), std::strlen(data.cFileName));
        // A copy of a process that runs (this one too) is still on its way.
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && !OwnerRuns(name)) {
            const std::string path = folder + data.cFileName;
            if (IsTextEqual(RightStr(path, 4), ".tmp"))
                DeleteFileA(path.c_str());  // a copy cut short: the one before it counts
            else
                copies.push_back(path);
        }
        if (!FindNextFileA(find.get(), &data))
            break;
    }
    find.reset();
    for (const std::string& copy : copies) {
        if (TicksSince(start) >= kMaxPendingWorkMs)
            break;  // the rest wait for the next start
        try {
            if (RecoverPendingReport(copy, file, options) == TRecovery::Kept)
                break;  // the file can't be written now: the others wait too
        } catch (...) {
            // (no memory for the copy) it stays for the next start
        }
    }
    keep.reset();
    RemoveDirectoryA(folder.c_str());  // when it is empty
}

std::string PendingReportPrefix(const std::string& FileName) { return FileNameChecksum(FileName) + "-"; }

std::string ReportFileLockName(const std::string& FileName)
{
    std::string folder;
    return LockFolder(folder) ? folder + FileNameChecksum(FileName) + ".lock" : std::string();
}

bool CopyReportFile(const std::string& FileName, const std::string& Report, bool ReportInFile,
                    const TReportFileOptions& Options, const std::string& Copy, TReportFileCopy& Taken)
{
    DWORD error = ERROR_SUCCESS;
    {
        TReportFileAccess access(FileName, g_WaitMs);
        HANDLE file = access.Open(error, false);
        int64_t size = 0;
        if (file == nullptr || !ReportFileSize(file, size, error))
            return false;
        const TMappedText text(file, size);
        if (size > 0 && !text.Mapped())
            return false;
        Taken.Size = size;
        Taken.Crc = ~UpdateCrc32(0xFFFFFFFFu, text.Text().data(), static_cast<uint32_t>(text.Text().size()));
        rtl::FileHandle copy(
            CreateFileA(Copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!copy || !WriteAll(copy.get(), text.Text(), error)) {
            copy.reset();
            DeleteFileA(Copy.c_str());
            return false;
        }
    }
    if (ReportInFile || WriteReportFile(Copy, Report, Options, g_WaitMs, error))
        return true;
    DeleteFileA(Copy.c_str());
    return false;
}

void RemoveDeliveredReports(const std::string& FileName, const TReportFileCopy& Taken)
{
    TReportFileAccess access(FileName, g_WaitMs);
    DWORD error = ERROR_SUCCESS;
    HANDLE file = access.Locked() ? access.Open(error, false, true) : nullptr;
    int64_t size = 0;
    if (file == nullptr || !ReportFileSize(file, size, error) || size < Taken.Size)
        return;
    TMappedText old(file, size);
    if (size > 0 && !old.Mapped())
        return;
    const std::string_view sent = old.Text().substr(0, static_cast<size_t>(Taken.Size));
    if (~UpdateCrc32(0xFFFFFFFFu, sent.data(), static_cast<uint32_t>(sent.size())) != Taken.Crc)
        return;
    if (size == Taken.Size) {
        old.Close();
        FILE_DISPOSITION_INFO gone{TRUE};
        SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
        return;
    }
    // The reports saved since stay, in a file that is the old one or the new one.
    TReportFilePlan plan;
    plan.TrimTo = static_cast<size_t>(Taken.Size);
    ReplaceReportFile(access, old, FileName, plan, "", error);
}

std::string GetBugReportFileName(TIVESettings& Settings)
{
    // The names without extension: "%appname%.txt" is "Tool.txt", not
    // "Tool.exe.txt" as the general expansion would make it.
    std::string name = Settings.ReadRawStr("BugRepFile");
    ReplaceText(name, "%appname%", RemoveExtension(ExtractName(GetModuleFileNameText(nullptr))));
    ReplaceText(name, "%modname%", RemoveExtension(ExtractName(GetModuleFileNameText(Settings.GetModule()))));
    return ExpandSettingVars(Settings.GetModule(), name, "%exceptClass%", "%bugReport%", "%exceptMsg%");
}

std::string GetReportField(const std::string& Report, const std::string& Name)
{
    const size_t line = Report.find("\r\n" + Name);
    if (line == std::string::npos)
        return {};
    size_t at = line + 2 + Name.size();
    while (at < Report.size() && Report[at] == ' ')
        ++at;
    if (at >= Report.size() || Report[at] != ':')
        return {};
    const size_t start = at + 2;
    const size_t end = std::min(Report.find("\r\n", at), Report.size());
    return start < end ? Report.substr(start, end - start) : std::string();
}

bool ReportFieldsEqual(const std::string& ReportA, const std::string& ReportB, const std::string& Name)
{
    return GetReportField(ReportA, Name) == GetReportField(ReportB, Name);
}

void InsertReportField(std::string& Report, const std::string& Name, const std::string& AfterName,
                       const std::string& Value)
{
    const size_t line = Report.find("\r\n" + AfterName);
    if (line == std::string::npos)
        return;
    const size_t end = std::min(Report.find("\r\n", line + 2), Report.size());
    const size_t colon = Report.find(':', line + 2);
    if (colon == std::string::npos || colon >= end)
        return;
    const size_t width = colon - (line + 2);
    std::string field = Name;
    if (field.size() < width)
        field.append(width - field.size(), ' ');
    Report.insert(end, "\r\n" + field + ": " + Value);
}

bool ForceFolders(const std::string& Folder)
{
    std::string folder = Folder;
    while (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    if (folder.empty())
        return false;
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::string parent = ExtractFolder(folder);
    if (!parent.empty() && !ForceFolders(parent))
        return false;
    return CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

std::string GetDesktopFolder()
{
    using TGetFolder = BOOL(WINAPI*)(HWND, LPWSTR, int, BOOL);
    const rtl::ModuleHandle shell(LoadLibraryA("shell32.dll"));
    const auto getFolder = shell ? reinterpret_cast<TGetFolder>(
                                       reinterpret_cast<void*>(GetProcAddress(shell.get(), "SHGetSpecialFolderPathW")))
                                 : nullptr;
    std::string folder;
    wchar_t path[MAX_PATH + 1] = {};
    if (getFolder != nullptr && getFolder(nullptr, path, CSIDL_DESKTOPDIRECTORY, FALSE) && path[0] != 0)
        folder = WideToAnsi(path);
    if (folder.empty())
        return ExtractFolder(GetModuleFileNameText(nullptr));
    return folder.back() == '\\' ? folder : folder + "\\";
}

}  // namespace crashreport
