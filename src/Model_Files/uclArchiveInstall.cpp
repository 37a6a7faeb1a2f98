#include "Model_Files/uclArchiveInstall.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/FileUtils.h"
#include "rtl/Handles.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "Model_Files/uclProductFolder.h"
#include "zip/ZipArchiver.h"

namespace {

// The archiver as the launcher uses it: no event ever becomes a dialog. A
// failed entry ends the run (the driver raises its error), an encrypted
// entry without its password is a failed entry, volume and disk requests
// are refused.
class TzrQuietArchiver : public zip::TZipArchiver {
public:
    explicit TzrQuietArchiver(const std::string& zipFile)
    {
        FileName = rtl::StringToWide(zipFile);
        // Only a whole archive counts: a damaged one (a download cut short)
        // fails instead of being rebuilt from what is left of it, and so does
        // one that starts behind bytes none of its entries hold: a zip stored
        // in the product's zip, whose end record ends a download cut short.
        RecoverDamaged = false;
        AfterOpen = [](zip::TZABaseArchiver* archiver) {
            if (archiver->DirManager()->BaseOffset() != 0)
                throw zip::EZAException(zip::zeArchiveDamaged, archiver);
        };
    }
    void DoOnConfirmOverwrite(const std::wstring&, std::wstring&, bool& confirm) override { confirm = true; }
    void DoOnPassword(const std::wstring&, std::string&, bool&) override
    {
        throw zip::EZAException(zip::zeInvalidData, this);
    }
    void DoOnProcessFileFailure(const std::wstring&, zip::TZAProcessOperation, int, int, const std::wstring&,
                                zip::TZAAction& action) override
    {
        action = zip::fxaAbort;
    }
    void DoOnRequestBlankVolume(int volumeNumber, std::wstring& volumeFileName, bool& cancel) override
    {
        if (!Spanning(cancel))
            TZipArchiver::DoOnRequestBlankVolume(volumeNumber, volumeFileName, cancel);
    }
    void DoOnRequestFirstVolume(std::wstring& volumeFileName, bool& cancel) override
    {
        if (!Spanning(cancel))
            TZipArchiver::DoOnRequestFirstVolume(volumeFileName, cancel);
    }
    void DoOnRequestLastVolume(std::wstring& volumeFileName, bool& cancel) override
    {
        if (!Spanning(cancel))
            TZipArchiver::DoOnRequestLastVolume(volumeFileName, cancel);
    }
    void DoOnRequestMiddleVolume(int volumeNumber, std::wstring& volumeFileName, bool& cancel) override
    {
        if (!Spanning(cancel))
            TZipArchiver::DoOnRequestMiddleVolume(volumeNumber, volumeFileName, cancel);
    }
    void DoOnDiskFull(int, const std::wstring&, bool& cancel) override
    {
        DiskFull = true;
        cancel = true;
    }

    bool DiskFull = false;  // a write found the disk full

private:
    // A spanned set would ask for disks: refused (cancel set, true answered).
    // Without spanning the defaults ask nothing.
    bool Spanning(bool& cancel) const
    {
        cancel = SpanningMode() == zip::TZASpanningMode::smSpanning;
        return cancel;
    }
};

// The side folders and the journal of an install, beside App, and the
// staged record beside the record.
const wchar_t kStagingSuffix[] = L".new";
const wchar_t kKeptSuffix[] = L".old";
const wchar_t kMarkerSuffix[] = L".incomplete";
const wchar_t kStagedRecordSuffix[] = L".new";
// What could not be removed is renamed to <name>.leftover<n>, n below this.
constexpr int kMaxLeftovers = 100;
// The most a journal may hold (some hundred thousand steps): its reader
// takes no larger file, and its writer makes none.
constexpr unsigned long kJournalLimit = 64UL * 1024 * 1024;
unsigned long journalLimit = kJournalLimit;

// The limit for a person: in MB where it is a whole number of them.
std::string JournalLimitText()
{
    const unsigned long mb = 1024 * 1024;
    return JournalLimit() % mb == 0 ? std::to_string(JournalLimit() / mb) + " MB"
                                    : std::to_string(JournalLimit()) + " bytes";
}
// The most a record (the local settings) may hold.
constexpr DWORD kMaxRecordBytes = 1024 * 1024;

bool PathExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The folders and files below root, as paths relative to it: folders before
// what they hold, each list in one fixed order (names compared ignoring case).
void ListTree(const std::wstring& root, const std::wstring& relative, std::vector<std::wstring>& folders,
              std::vector<std::wstring>& files)
{
    std::vector<std::wstring> subfolders;
    WIN32_FIND_DATAW found{};
    rtl::FindHandle find(FindFirstFileW((root + L"\\" + relative + L"*").c_str(), &found));
    if (!find)
        return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            subfolders.push_back(relative + name);
        else
            files.push_back(relative + name);
    } while (FindNextFileW(find.get(), &found));
    find.reset();
    const auto byName = [](const std::wstring& a, const std::wstring& b) {
        return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    };
    std::sort(subfolders.begin(), subfolders.end(), byName);
    for (const std::wstring& folder : subfolders) {
        folders.push_back(folder);
        ListTree(root, folder + L"\\", folders, files);
    }
    std::sort(files.begin(), files.end(), byName);
}

std::string Narrow(const std::wstring& text) { return rtl::WideToString(text); }

[[noreturn]] void RaiseFileError(const std::string& what, const std::wstring& path, DWORD error)
{
    throw rtl::Exception(what + " \"" + Narrow(path) + "\": " + rtl::SysErrorMessage(error));
}

std::string LinkText(const std::wstring& path)
{
    return "\"" + Narrow(path) + "\" is a link to another place, which the launcher does not follow";
}

void Report(const TzrArchiveInstall::TNotify& notify, const std::string& text) noexcept
{
    try {
        notify(text);
    } catch (...) {
    }
}

// Reports a link that a removal left where it was.
std::function<void(const std::wstring&)> ReportLinkLeft(const TzrArchiveInstall::TNotify& notify)
{
    return [&notify](const std::wstring& link) {
        Report(notify, LinkText(link) + " and which cannot be removed here; it is left as it is.");
    };
}

// --- The journal -------------------------------------------------------------

enum class TzrStepKind { Folder, Aside, In, Commit };

const struct {
    TzrStepKind Kind;
    const char* Word;
} kStepWords[] = {
    {TzrStepKind::Folder, "folder"},
    {TzrStepKind::Aside, "aside"},
    {TzrStepKind::In, "in"},
    {TzrStepKind::Commit, "commit"},
};

struct TzrJournalStep {
    TzrStepKind Kind;
    std::wstring Relative;  // below App; empty for the commit
    LONGLONG Offset;        // where its line begins in the file
};

// A path that stays below the folder it is relative to: not empty, no
// drive, no leading separator, no "." or ".." level, no empty level.
bool IsSafeRelativePath(const std::wstring& path)
{
    if (path.empty() || path.find_first_of(L":/") != std::wstring::npos)
        return false;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find(L'\\', start);
        const std::wstring level = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (level.empty() || level == L"." || level == L"..")
            return false;
        if (end == std::wstring::npos)
            return true;
        start = end + 1;
    }
}

// One step of a journal line ("<word> <path>" or "commit"); false when the
// line is none.
bool ParseStep(const std::string& line, TzrJournalStep& step)
{
    for (const auto& entry : kStepWords) {
        const std::string word = entry.Word;
        if (entry.Kind == TzrStepKind::Commit) {
            if (line == word) {
                step.Kind = entry.Kind;
                step.Relative.clear();
                return true;
            }
        } else if (line.size() > word.size() + 1 && line.compare(0, word.size() + 1, word + " ") == 0) {
            step.Kind = entry.Kind;
            step.Relative = rtl::StringToWide(line.substr(word.size() + 1), CP_UTF8);
            return IsSafeRelativePath(step.Relative);
        }
    }
    return false;
}

}  // namespace

// The install journal in its file: begun by an install, opened again by the
// recovery of one that was cut short; steps are appended, and dropped from
// the end once undone. Its file is always one the journal made itself: a new
// journal never opens what stands under its name, and an old one is opened
// only when it is a plain file with no other name.
class TzrInstallJournal {
public:
    TzrInstallJournal(std::wstring path, const TzrProductFolder& folder) : path_(std::move(path)), folder_(folder) {}

    // Starts a new journal in place of whatever had the name.
    void Begin()
    {
        file_ = folder_.CreateNewFile(path_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
        if (!file_)
            RaiseFileError("Cannot create file", path_, GetLastError());
        end_ = 0;
        steps_.clear();
        Write(std::string(TzrArchiveInstall::kJournalHeader) + "\r\n");
    }

    // What Open found under the journal's name.
    enum class TzrFound {
        Journal,     // a journal, read
        Foreign,     // none: a folder, a link, a file with other names, another first line
        Unreadable,  // a file that may be one, which cannot be opened, read or cut now
    };

    // Opens the journal left by an install (closed again unless it is one).
    // A last line cut short, or one that is no step, ends the steps and is
    // dropped. What cannot be read now may be a journal whose steps are
    // still to undo: Why then tells what stops it.
    TzrFound Open(std::string& Why)
    {
        file_ = folder_.OpenSingleFile(path_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
        if (!file_)
            return GetLastError() == ERROR_CANT_ACCESS_FILE ? Close(TzrFound::Foreign) : Failed(Why);
        const std::string header = std::string(TzrArchiveInstall::kJournalHeader) + "\r\n";
        LARGE_INTEGER size{};
        std::string text;
        if (!GetFileSizeEx(file_.get(), &size) || !Read(std::min<LONGLONG>(size.QuadPart, header.size()), text))
            return Failed(Why);
        if (text != header)
            return Close(TzrFound::Foreign);
        if (size.QuadPart > JournalLimit()) {
            Why = "it is larger than " + JournalLimitText();
            return Close(TzrFound::Unreadable);
        }
        std::string steps;
        if (!Read(size.QuadPart - static_cast<LONGLONG>(header.size()), steps))
            return Failed(Why);
        ReadSteps(text + steps, header.size());
        return Truncate(end_) ? TzrFound::Journal : Failed(Why);
    }

    void Add(TzrStepKind kind, const std::wstring& relative)
    {
        std::string line;
        for (const auto& entry : kStepWords)
            if (entry.Kind == kind)
                line = entry.Word;
        if (kind != TzrStepKind::Commit)
            line += " " + rtl::WideToString(relative, CP_UTF8);
        // Its reader takes no larger journal; a step leaves room for the
        // commit line.
        const size_t room = kind == TzrStepKind::Commit ? 0 : std::strlen("commit\r\n");
        if (static_cast<unsigned long long>(end_) + line.size() + 2 + room > JournalLimit())
            throw rtl::Exception("The install journal \"" + Narrow(path_) + "\" would grow past " + JournalLimitText() +
                                 ": the new version has more files than one install can record.");
        const LONGLONG offset = end_;
        Write(line + "\r\n");
        steps_.push_back({kind, relative, offset});
    }

    const std::vector<TzrJournalStep>& Steps() const noexcept { return steps_; }
    bool Committed() const noexcept { return !steps_.empty() && steps_.back().Kind == TzrStepKind::Commit; }
    // Nothing left to undo: every step undone, or the install committed.
    bool Settled() const noexcept { return steps_.empty() || Committed(); }

    // Drops the last step from the file, then from the list.
    bool DropLast() noexcept
    {
        if (steps_.empty() || !Truncate(steps_.back().Offset))
            return false;
        end_ = steps_.back().Offset;
        steps_.pop_back();
        return true;
    }

    // Closes the file and deletes it.
    void Remove() noexcept
    {
        file_.reset();
        folder_.Delete(path_);
    }

private:
    TzrFound Close(TzrFound found) noexcept
    {
        file_.reset();
        return found;
    }
    // Unreadable, with the system's reason.
    TzrFound Failed(std::string& why)
    {
        why = rtl::SysErrorMessage(GetLastError());
        return Close(TzrFound::Unreadable);
    }
    // The next Count bytes of the file into Text.
    bool Read(LONGLONG count, std::string& text)
    {
        text.assign(static_cast<size_t>(count), '\0');
        DWORD read = 0;
        if (text.empty())
            return true;
        if (!ReadFile(file_.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr))
            return false;
        if (read == text.size())
            return true;
        SetLastError(ERROR_HANDLE_EOF);
        return false;
    }

    void ReadSteps(const std::string& text, size_t position)
    {
        end_ = static_cast<LONGLONG>(position);
        while (!Committed()) {
            const size_t lineEnd = text.find("\r\n", position);
            TzrJournalStep step{};
            if (lineEnd == std::string::npos || !ParseStep(text.substr(position, lineEnd - position), step))
                break;
            step.Offset = static_cast<LONGLONG>(position);
            steps_.push_back(step);
            position = lineEnd + 2;
            end_ = static_cast<LONGLONG>(position);
        }
    }

    void Write(const std::string& line)
    {
        DWORD written = 0;
        if (!WriteFile(file_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr))
            RaiseFileError("Cannot write file", path_, GetLastError());
        if (written != line.size())
            RaiseFileError("Cannot write file", path_, ERROR_DISK_FULL);
        end_ += written;
    }

    bool Truncate(LONGLONG offset) noexcept
    {
        LARGE_INTEGER position{};
        position.QuadPart = offset;
        return SetFilePointerEx(file_.get(), position, nullptr, FILE_BEGIN) && SetEndOfFile(file_.get());
    }

    std::wstring path_;
    const TzrProductFolder& folder_;
    rtl::FileHandle file_;
    LONGLONG end_ = 0;
    std::vector<TzrJournalStep> steps_;
};

namespace {

// What became of one step of a journal being undone.
enum class TzrUndo {
    Done,      // undone, or its change never happened
    Left,      // what stands there now is not the install's (a folder, a link, a folder with content):
               // left as it is
    KeptLeft,  // the file it kept cannot go back (its place is taken, or a link is in the way)
    NotNow,    // failed (a file in use): the step stays for the next start
};

// Undoes one step of a journal of App (its kept files in kept); a step
// whose change never happened is undone already. Nothing is ever deleted or
// moved through a link: a link in the way is removed as itself, or left. Note
// tells what was left, or why the step failed (the system's reason then in
// Reason too).
TzrUndo UndoStep(const TzrProductFolder& folder, const std::wstring& app, const std::wstring& kept,
                 const TzrJournalStep& step, std::string& note, std::string& reason)
{
    const std::wstring path = app + L"\\" + step.Relative;
    const auto failed = [&] {
        reason = rtl::SysErrorMessage(GetLastError());
        note = "Unable to restore \"" + Narrow(path) + "\": " + reason;
        return TzrUndo::NotNow;
    };
    const auto linkIn = [&](const std::wstring& link) {
        if (folder.RemoveLink(link)) {
            note = LinkText(link) + "; the link is removed.";
            return TzrUndo::Done;
        }
        note = LinkText(link) + "; it is left as it is.";
        return TzrUndo::Left;
    };
    switch (step.Kind) {
    case TzrStepKind::In:
        // Before its move nothing stood under the name (the old file was
        // moved aside first): a file standing there now came in.
        switch (folder.Entry(path)) {
        case TzrProductFolder::enMissing:
            return TzrUndo::Done;
        case TzrProductFolder::enFile:
            return folder.Delete(path) ? TzrUndo::Done : failed();
        case TzrProductFolder::enFolder:
            note = "\"" + Narrow(path) + "\" is a folder, not the file the install brought; it is left as it is.";
            return TzrUndo::Left;
        case TzrProductFolder::enLink:
            return linkIn(path);
        }
        break;
    case TzrStepKind::Folder:
        switch (folder.Entry(path)) {
        case TzrProductFolder::enMissing:
            return TzrUndo::Done;
        case TzrProductFolder::enFolder:
            if (folder.Delete(path))
                return TzrUndo::Done;
            if (GetLastError() != ERROR_DIR_NOT_EMPTY)
                return failed();
            note = "The folder \"" + Narrow(path) +
                   "\" that the install made holds what the install did not bring; "
                   "it is left as it is.";
            return TzrUndo::Left;
        case TzrProductFolder::enFile:
            note = "\"" + Narrow(path) + "\" is a file, not the folder the install made; it is left as it is.";
            return TzrUndo::Left;
        case TzrProductFolder::enLink:
            return linkIn(path);
        }
        break;
    case TzrStepKind::Aside: {
        const std::wstring aside = kept + L"\\" + step.Relative;
        const TzrProductFolder::TzrEntry from = folder.Entry(aside);
        if (from == TzrProductFolder::enMissing)
            return TzrUndo::Done;
        const TzrProductFolder::TzrEntry to = folder.Entry(path);
        if (from == TzrProductFolder::enFile && (to == TzrProductFolder::enMissing || to == TzrProductFolder::enFile)) {
            // A rename replaces the name it goes to, never what a link there
            // points to.
            return MoveFileExW(aside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) ? TzrUndo::Done : failed();
        }
        note = "The file \"" + Narrow(path) + "\" that the install kept cannot go back: " +
               (from != TzrProductFolder::enFile   ? LinkText(aside)
                : to == TzrProductFolder::enFolder ? "a folder stands in its place"
                                                   : LinkText(path)) +
               ".";
        return TzrUndo::KeptLeft;
    }
    case TzrStepKind::Commit:
        break;
    }
    return TzrUndo::Done;
}

// Undoes the journal's steps, the last first, each dropped from the journal
// once undone, or left with a word on why. False when one failed for now: it
// and the steps before it stay for the next start, and Obstacle says, for a
// person, what stopped the undo ("since ..."). Whole turns false when a file
// that the install kept could not go back.
bool UndoJournal(const TzrProductFolder& folder, const std::wstring& app, TzrInstallJournal& journal,
                 const TzrArchiveInstall::TNotify& notify, const std::function<void()>& onStep, bool& whole,
                 std::string& obstacle)
{
    while (!journal.Steps().empty()) {
        const TzrJournalStep& step = journal.Steps().back();
        std::string note, reason;
        const TzrUndo undone = UndoStep(folder, app, app + kKeptSuffix, step, note, reason);
        if (!note.empty())
            Report(notify, note);
        if (undone == TzrUndo::NotNow) {
            obstacle = "since " + std::string(step.Kind == TzrStepKind::Folder ? "the folder " : "") + "\"" +
                       Narrow(app + L"\\" + step.Relative) + "\" could not go back (" + reason + ").";
            return false;
        }
        if (undone == TzrUndo::KeptLeft)
            whole = false;
        if (onStep)
            onStep();
        if (!journal.DropLast()) {
            const std::string error = rtl::SysErrorMessage(GetLastError());
            Report(notify, "Unable to update the install journal \"" + Narrow(app + kMarkerSuffix) + "\": " + error);
            obstacle =
                "since its journal \"" + Narrow(app + kMarkerSuffix) + "\" could not be written (" + error + ").";
            return false;
        }
    }
    return true;
}

// The moves of one install into App, each recorded in the journal before it
// is made.
class TzrFileSwap {
public:
    TzrFileSwap(const TzrProductFolder& folder, const std::wstring& app, TzrInstallJournal& journal,
                const TzrArchiveInstall::TNotify& notify, const std::function<void()>& onStep)
        : folder_(folder),
          staging_(app + kStagingSuffix),
          app_(app),
          kept_(app + kKeptSuffix),
          journal_(journal),
          notify_(notify),
          onStep_(onStep)
    {
    }

    // Moves the new version in; raises when a move fails (the caller undoes
    // the journal's steps).
    void Run()
    {
        std::vector<std::wstring> folders, files;
        ListTree(staging_, L"", folders, files);
        const std::vector<TzrProductFolder::TzrEntry> targets = ClearLinks(folders, files);
        RefuseFilesInUse(files, targets);
        for (const std::wstring& folder : folders)
            MakeFolder(folder);
        for (size_t i = 0; i < files.size(); ++i)
            MoveIn(files[i], targets[i]);
    }

private:
    // A link where the new version puts a folder or a file (or on the way
    // there) is removed as itself before anything is moved; one that cannot
    // be removed stops the install, and App stays as it is. Answers what
    // stands at each file's place then (this process holds the product: it
    // stays so).
    std::vector<TzrProductFolder::TzrEntry> ClearLinks(const std::vector<std::wstring>& folders,
                                                       const std::vector<std::wstring>& files) const
    {
        for (const std::wstring& path : {app_, kept_})
            if (folder_.Entry(path) == TzrProductFolder::enLink)
                throw rtl::Exception(LinkText(path) +
                                     ". The new version was not installed. Remove it and start again.");
        const auto clear = [&](const std::wstring& relative) {
            const std::wstring path = app_ + L"\\" + relative;
            const TzrProductFolder::TzrEntry entry = folder_.Entry(path);
            if (entry != TzrProductFolder::enLink)
                return entry;
            if (!folder_.RemoveLink(path))
                throw rtl::Exception(LinkText(path) +
                                     ". The new version was not installed. Remove it and start again.");
            Report(notify_, LinkText(path) + "; the link is removed.");
            return folder_.Entry(path);
        };
        for (const std::wstring& folder : folders)
            clear(folder);
        std::vector<TzrProductFolder::TzrEntry> targets;
        for (const std::wstring& file : files)
            targets.push_back(clear(file));
        return targets;
    }

    // A file that another process has open for use (a running program's
    // image, a file opened without sharing) must not be replaced; found
    // before anything has been touched.
    void RefuseFilesInUse(const std::vector<std::wstring>& files,
                          const std::vector<TzrProductFolder::TzrEntry>& targets) const
    {
        for (size_t i = 0; i < files.size(); ++i) {
            const std::wstring path = app_ + L"\\" + files[i];
            if (targets[i] != TzrProductFolder::enFile)
                continue;
            rtl::FileHandle probe(CreateFileW(path.c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            const DWORD error = GetLastError();
            if (!probe && (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION))
                throw rtl::Exception("\"" + Narrow(path) +
                                     "\" is in use and cannot be replaced: " + rtl::SysErrorMessage(error));
        }
    }

    void Record(TzrStepKind kind, const std::wstring& relative)
    {
        journal_.Add(kind, relative);
        Stepped();
    }
    void Stepped() const
    {
        if (onStep_)
            onStep_();
    }

    void MakeFolder(const std::wstring& folder)
    {
        const std::wstring path = app_ + L"\\" + folder;
        const TzrProductFolder::TzrEntry entry = folder_.Entry(path);
        if (entry == TzrProductFolder::enFolder)
            return;
        if (entry != TzrProductFolder::enMissing)
            RaiseFileError("Cannot create folder", path, ERROR_ALREADY_EXISTS);
        Record(TzrStepKind::Folder, folder);
        if (!CreateDirectoryW(path.c_str(), nullptr))
            RaiseFileError("Cannot create folder", path, GetLastError());
        Stepped();
    }

    void MoveIn(const std::wstring& file, TzrProductFolder::TzrEntry entry)
    {
        const std::wstring target = app_ + L"\\" + file;
        if (entry == TzrProductFolder::enFile) {
            const std::wstring aside = kept_ + L"\\" + file;
            const std::wstring asideFolder = ParentOf(aside);
            if (!folder_.MakeFolders(asideFolder))
                RaiseFileError("Cannot create folder", asideFolder, GetLastError());
            Record(TzrStepKind::Aside, file);
            if (!MoveFileExW(target.c_str(), aside.c_str(), 0))
                RaiseFileError("Cannot replace", target, GetLastError());
            Stepped();
        } else if (entry != TzrProductFolder::enMissing) {
            RaiseFileError("Cannot replace", target, ERROR_ALREADY_EXISTS);
        }
        Record(TzrStepKind::In, file);
        if (!MoveFileExW((staging_ + L"\\" + file).c_str(), target.c_str(), 0))
            RaiseFileError("Cannot replace", target, GetLastError());
        Stepped();
    }

    const TzrProductFolder& folder_;
    const std::wstring staging_;
    const std::wstring app_;
    const std::wstring kept_;
    TzrInstallJournal& journal_;
    const TzrArchiveInstall::TNotify& notify_;
    const std::function<void()>& onStep_;
};

// Extracts the archive into the staging folder, every entry checked. A full
// disk is said in words, the archiver's own text following.
void ExtractInto(const std::string& zipFile, const std::wstring& staging, const TzrArchiveInstall::TNotify& notify)
{
    TzrQuietArchiver archiver(zipFile);
    try {
        notify("Opening archive: " + zipFile);
        archiver.OpenArchive();
        notify("Extracting to folder: " + Narrow(staging));
        archiver.BaseDir = staging;
        archiver.ExtractFiles(L"*.*", zip::ZASearchAllAttributes, L"");
        notify("Closing archive.");
        archiver.CloseArchive();
    } catch (const zip::EZAException& e) {
        if (e.NativeError() == zip::zeUnsafeEntryName) {
            // The archiver's text names the entry in quotes.
            const std::string text = e.what();
            const size_t open = text.find('"'), close = text.rfind('"');
            const std::string name =
                close > open && open != std::string::npos ? text.substr(open, close + 1 - open) : "\"" + text + "\"";
            throw rtl::Exception("The archive names a file outside the product folder: " + name +
                                 ". Nothing of it was installed.");
        }
        if (!archiver.DiskFull)
            throw;
        throw rtl::Exception("There is not enough space on the disk to unpack the new version into \"" +
                             Narrow(staging) + "\". Free some space and start again. (" + e.what() + ")");
    }
}

}  // namespace

unsigned long JournalLimit() noexcept { return journalLimit; }

void SetJournalLimitForTests(unsigned long Bytes) noexcept { journalLimit = Bytes; }

TzrArchiveInstall::TzrArchiveInstall(const std::string& p_AppFolder, TNotify p_Notify)
    : app_(WithoutBackslash(rtl::StringToWide(p_AppFolder))),
      notify_(std::move(p_Notify)),
      lock_(std::make_unique<TzrProductLock>(app_)),
      folder_(std::make_unique<TzrProductFolder>(ParentOf(app_)))
{
}

std::string TzrArchiveInstall::StagingFolder() const { return Narrow(app_ + kStagingSuffix); }

std::string TzrArchiveInstall::KeptFolder() const { return Narrow(app_ + kKeptSuffix); }

std::string TzrArchiveInstall::MarkerFile() const { return Narrow(app_ + kMarkerSuffix); }

bool TzrArchiveInstall::Lock() { return lock_->Take(OnWaiting); }

// Removes what has an install's name and is not the install's own; renames
// it aside when it cannot be removed, so that the name is free. A link is
// removed as itself or left: renaming one would move what it points to.
void TzrArchiveInstall::ClearForeign(const std::wstring& path, const char* why)
{
    Report(notify_, "Removing \"" + Narrow(path) + "\": " + why + ".");
    if (folder_->RemoveTree(path, ReportLinkLeft(notify_)) || folder_->Entry(path) == TzrProductFolder::enLink)
        return;
    for (int n = 1; n < kMaxLeftovers; ++n) {
        const std::wstring aside = path + L".leftover" + std::to_wstring(n);
        if (!PathExists(aside) && MoveFileExW(path.c_str(), aside.c_str(), 0)) {
            Report(notify_, "Unable to remove it; renamed to \"" + Narrow(aside) + "\".");
            return;
        }
    }
    Report(notify_, "Unable to remove it: " + rtl::SysErrorMessage(GetLastError()));
}

void TzrArchiveInstall::ClearLeftovers()
{
    for (const wchar_t* suffix : {kStagingSuffix, kKeptSuffix})
        if (folder_->Entry(app_ + suffix) != TzrProductFolder::enMissing)
            ClearForeign(app_ + suffix, "it is left from an install that has no journal");
    // A record staged by an install that never committed.
    if (!RecordFile.empty()) {
        const std::wstring staged = rtl::StringToWide(RecordFile) + kStagedRecordSuffix;
        if (folder_->Entry(staged) != TzrProductFolder::enMissing)
            folder_->RemoveTree(staged, ReportLinkLeft(notify_));
    }
    // What earlier starts renamed aside goes now, when it can.
    for (const wchar_t* suffix : {kStagingSuffix, kKeptSuffix, kMarkerSuffix}) {
        for (int n = 1; n < kMaxLeftovers; ++n) {
            const std::wstring leftover = app_ + suffix + L".leftover" + std::to_wstring(n);
            if (!PathExists(leftover))
                continue;
            if (folder_->RemoveTree(leftover, ReportLinkLeft(notify_)))
                Report(notify_, "Removed \"" + Narrow(leftover) + "\", left from an earlier install.");
            else
                Report(notify_, "Unable to remove \"" + Narrow(leftover) + "\" yet; it is left for a later start.");
        }
    }
}

bool TzrArchiveInstall::PutRecordInPlace()
{
    if (RecordFile.empty())
        return true;
    const std::wstring record = rtl::StringToWide(RecordFile);
    const std::wstring staged = record + kStagedRecordSuffix;
    if (folder_->Entry(staged) != TzrProductFolder::enFile)
        return true;
    if (folder_->Entry(ParentOf(record)) == TzrProductFolder::enFolder &&
        MoveFileExW(staged.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    Report(notify_, "Unable to record the installed version in \"" + RecordFile +
                        "\": " + rtl::SysErrorMessage(GetLastError()) + ". The next start records it.");
    return false;
}

void TzrArchiveInstall::DropRecord()
{
    // The version installed before lacks files that could not go back: it
    // no longer counts as installed, so the next check installs the product
    // again, whatever the versions say.
    Report(notify_, "The version installed before is not complete; it will be installed again.");
    if (!RecordFile.empty())
        folder_->RemoveTree(rtl::StringToWide(RecordFile), ReportLinkLeft(notify_));
}

void TzrArchiveInstall::StageRecord()
{
    const std::wstring record = rtl::StringToWide(RecordFile);
    const std::wstring staged = record + kStagedRecordSuffix;
    // The new record starts as a copy of the current one, in a file of its own.
    if (!folder_->CopyToNewFile(record, staged, kMaxRecordBytes))
        RaiseFileError("Cannot create file", staged, GetLastError());
    Stepped();
    WriteRecord(Narrow(staged));
    Stepped();
}

TzrArchiveInstall::TzrRecovery TzrArchiveInstall::RecoverInterrupted()
{
    obstacle_.clear();
    if (!Lock())
        return rcBusy;
    const std::wstring marker = app_ + kMarkerSuffix;
    const TzrProductFolder::TzrEntry entry = folder_->Entry(marker);
    if (entry == TzrProductFolder::enMissing) {
        ClearLeftovers();
        return rcNone;
    }
    TzrInstallJournal journal(marker, *folder_);
    std::string why;
    const TzrInstallJournal::TzrFound found =
        entry == TzrProductFolder::enFile ? journal.Open(why) : TzrInstallJournal::TzrFound::Foreign;
    if (found == TzrInstallJournal::TzrFound::Unreadable) {
        // Its steps may still be to undo: it stays, and so does everything
        // it names (App.old holds the files it replaced).
        Report(notify_, "Unable to read the install journal \"" + Narrow(marker) + "\" (" + why +
                            "); it is left as it is, and so is everything beside it.");
        obstacle_ = "the journal \"" + Narrow(marker) + "\" of an install cut short cannot be read (" + why +
                    "), so \"" + Narrow(app_) + "\" may hold files of two versions.";
        return rcFailed;
    }
    if (found == TzrInstallJournal::TzrFound::Foreign) {
        ClearForeign(marker, "it is not an install journal");
        ClearLeftovers();
        return rcNone;
    }
    bool whole = true;
    bool recorded = true;
    if (journal.Committed()) {
        Report(notify_, "An earlier install into \"" + Narrow(app_) +
                            "\" ended after its files were in place. "
                            "Removing what is left of it.");
        recorded = PutRecordInPlace();
    } else {
        Report(notify_,
               "An earlier install into \"" + Narrow(app_) + "\" was interrupted. Putting back the files it replaced.");
        if (!UndoJournal(*folder_, app_, journal, notify_, OnStep, whole, why)) {
            obstacle_ = "an install cut short could not be undone, " + why;
            return rcFailed;
        }
        if (!RecordFile.empty())
            folder_->RemoveTree(rtl::StringToWide(RecordFile) + kStagedRecordSuffix, ReportLinkLeft(notify_));
    }
    if (!whole)
        DropRecord();
    folder_->RemoveTree(app_ + kStagingSuffix, ReportLinkLeft(notify_));
    folder_->RemoveTree(app_ + kKeptSuffix, ReportLinkLeft(notify_));
    // The committed journal keeps a record that is still staged for a later
    // start (without it, the staged record would count as never committed).
    if (!recorded)
        return rcUnrecorded;
    journal.Remove();
    ClearLeftovers();
    return rcRecovered;
}

TzrArchiveInstall::~TzrArchiveInstall()
{
    // Begun and never installed: nothing to undo.
    if (journal_ && journal_->Settled())
        journal_->Remove();
}

bool TzrArchiveInstall::Begin()
{
    if (journal_)
        return true;
    const TzrRecovery recovery = RecoverInterrupted();
    if (recovery == rcBusy)
        throw EzrProductBusy("Another launcher is installing or updating the product in \"" + Narrow(app_) + "\".");
    if (recovery == rcFailed)
        throw rtl::Exception("The new version cannot be installed now: " + obstacle_);
    if (recovery == rcUnrecorded)
        throw rtl::Exception("An earlier install into \"" + Narrow(app_) + "\" could not be completed.");
    if (folder_->Entry(app_) == TzrProductFolder::enLink)
        throw rtl::Exception(LinkText(app_) + ". Remove it and start again.");
    // The journal comes first: from here on a process that ends, during a
    // first install too, is seen at the next start.
    journal_ = std::make_unique<TzrInstallJournal>(app_ + kMarkerSuffix, *folder_);
    journal_->Begin();
    Stepped();
    const bool missing = folder_->Entry(app_) == TzrProductFolder::enMissing;
    if (folder_->MakeFolders(app_)) {
        if (missing)
            Stepped();
        return true;
    }
    const DWORD error = GetLastError();
    journal_->Remove();
    journal_.reset();
    SetLastError(error);
    return false;
}

void TzrArchiveInstall::Stepped() const noexcept
{
    try {
        if (OnStep)
            OnStep();
    } catch (...) {
    }
}

void TzrArchiveInstall::Install(const std::string& ZipFile, const std::function<void()>& Committed)
{
    if (!Begin())
        RaiseFileError("Cannot create folder", app_, GetLastError());
    TzrInstallJournal& journal = *journal_;
    const std::wstring staging = app_ + kStagingSuffix;
    // Whatever happens, the staging folder and a staged record go; the kept
    // files and the journal (last) go too unless the journal holds steps
    // still to undo, or a record still staged after the commit.
    bool recordStaged = false;
    struct Finish {
        TzrArchiveInstall& install;
        const bool& recordStaged;
        ~Finish()
        {
            TzrInstallJournal& journal = *install.journal_;
            const TzrProductFolder& folder = *install.folder_;
            const auto linkLeft = ReportLinkLeft(install.notify_);
            for (const wchar_t* suffix : {kStagingSuffix, kKeptSuffix}) {
                const std::wstring path = install.app_ + suffix;
                if ((suffix == kKeptSuffix && !journal.Settled()) || !PathExists(path))
                    continue;
                folder.RemoveTree(path, linkLeft);
                install.Stepped();
            }
            if (!install.RecordFile.empty() && !journal.Committed())
                folder.RemoveTree(rtl::StringToWide(install.RecordFile) + kStagedRecordSuffix, linkLeft);
            if (journal.Settled() && !recordStaged) {
                journal.Remove();
                install.Stepped();
            }
            install.journal_.reset();
        }
    } finish{*this, recordStaged};
    if (folder_->Entry(staging) != TzrProductFolder::enMissing || !CreateDirectoryW(staging.c_str(), nullptr))
        RaiseFileError("Cannot create folder", staging,
                       PathExists(staging) ? static_cast<DWORD>(ERROR_ALREADY_EXISTS) : GetLastError());
    ExtractInto(ZipFile, staging, notify_);
    if (CheckStaged)
        CheckStaged(Narrow(staging));
    notify_("Moving the extracted files to folder: " + Narrow(app_));
    bool whole = true;
    try {
        TzrFileSwap(*folder_, app_, journal, notify_, OnStep).Run();
        if (!RecordFile.empty() && WriteRecord)
            StageRecord();
    } catch (...) {
        // What cannot be undone now stays in the journal for the next start.
        std::string why;
        if (!UndoJournal(*folder_, app_, journal, notify_, OnStep, whole, why))
            obstacle_ = "the install that failed could not be undone, " + why;
        if (!whole)
            DropRecord();
        throw;
    }
    journal.Add(TzrStepKind::Commit, std::wstring());
    Stepped();
    if (!RecordFile.empty() && WriteRecord) {
        recordStaged = !PutRecordInPlace();
        Stepped();
    }
    if (Committed)
        Committed();
}

bool IsReadableArchive(const std::string& ZipFile, std::string& Error)
{
    Error.clear();
    if (!rtl::FileExists(ZipFile)) {
        Error = "File \"" + ZipFile + "\" not found";
        return false;
    }
    try {
        TzrQuietArchiver archiver(ZipFile);
        archiver.OpenArchive(static_cast<uint16_t>(rtl::fmOpenRead | rtl::fmShareDenyNone));
        archiver.CloseArchive();
        return true;
    } catch (const std::exception& e) {
        Error = e.what();
        return false;
    }
}
