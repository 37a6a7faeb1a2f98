#include "Model_Files/uclArchiveInstall.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/FileUtils.h"
#include "rtl/Handles.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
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
        // fails instead of being rebuilt from what is left of it.
        RecoverDamaged = false;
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

// The side folders and the journal of an install, beside App.
const wchar_t kStagingSuffix[] = L".new";
const wchar_t kKeptSuffix[] = L".old";
const wchar_t kMarkerSuffix[] = L".incomplete";
// The most a journal may hold (some hundred thousand steps); a larger file
// under its name is not one.
constexpr LONGLONG kMaxJournalBytes = 64LL * 1024 * 1024;

std::wstring WithoutBackslash(std::wstring path)
{
    while (path.size() > 3 && path.back() == L'\\')
        path.pop_back();
    return path;
}

bool PathExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsFolder(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Removes a folder with everything in it, as far as it can. A link to
// another folder is removed as a link: what it points to stays.
void RemoveTree(const std::wstring& folder)
{
    WIN32_FIND_DATAW found{};
    rtl::FindHandle find(FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (find) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = folder + L"\\" + name;
            const DWORD attributes = found.dwFileAttributes;
            SetFileAttributesW(path.c_str(), attributes & FILE_ATTRIBUTE_DIRECTORY
                                                 ? attributes & ~FILE_ATTRIBUTE_READONLY
                                                 : FILE_ATTRIBUTE_NORMAL);
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                RemoveTree(path);
            else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveDirectoryW(path.c_str());
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find.get(), &found));
    }
    find.reset();
    SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(folder.c_str());
}

// Removes a file, or a folder with everything in it; answers whether the
// name is free now.
bool RemovePath(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return true;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveTree(path);
    } else {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            RemoveDirectoryW(path.c_str());
        else
            DeleteFileW(path.c_str());
    }
    return !PathExists(path);
}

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

// Makes a folder and the ones above it; false when it could not.
bool MakeFolders(const std::wstring& folder)
{
    if (IsFolder(folder))
        return true;
    const size_t slash = folder.rfind(L'\\');
    if (slash != std::wstring::npos && slash > 2 && !MakeFolders(folder.substr(0, slash)))
        return false;
    return CreateDirectoryW(folder.c_str(), nullptr) != 0;
}

std::string Narrow(const std::wstring& text) { return rtl::WideToString(text); }

[[noreturn]] void RaiseFileError(const std::string& what, const std::wstring& path, DWORD error)
{
    throw rtl::Exception(what + " \"" + Narrow(path) + "\": " + rtl::SysErrorMessage(error));
}

void Report(const TzrArchiveInstall::TNotify& notify, const std::string& text) noexcept
{
    try {
        notify(text);
    } catch (...) {
    }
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
// the end once undone.
class TzrInstallJournal {
public:
    explicit TzrInstallJournal(std::wstring path) : path_(std::move(path)) {}

    // Starts a new journal over whatever file had the name.
    void Begin()
    {
        file_.reset(CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file_)
            RaiseFileError("Cannot create file", path_, GetLastError());
        end_ = 0;
        steps_.clear();
        Write(std::string(TzrArchiveInstall::kJournalHeader) + "\r\n");
    }

    // Opens the journal left by an install; false when what has the name is
    // not one (a folder, unreadable, another first line). A last line cut
    // short, or one that is no step, ends the steps and is dropped.
    bool Open()
    {
        if (IsFolder(path_))
            return false;
        SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
        file_.reset(CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        LARGE_INTEGER size{};
        if (!file_ || !GetFileSizeEx(file_.get(), &size) || size.QuadPart > kMaxJournalBytes)
            return false;
        std::string text(static_cast<size_t>(size.QuadPart), '\0');
        DWORD read = 0;
        if (!text.empty() && (!ReadFile(file_.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr) ||
                              read != text.size()))
            return false;
        const std::string header = std::string(TzrArchiveInstall::kJournalHeader) + "\r\n";
        if (text.compare(0, header.size(), header) != 0)
            return false;
        ReadSteps(text, header.size());
        return Truncate(end_);
    }

    void Add(TzrStepKind kind, const std::wstring& relative)
    {
        std::string line;
        for (const auto& entry : kStepWords)
            if (entry.Kind == kind)
                line = entry.Word;
        if (kind != TzrStepKind::Commit)
            line += " " + rtl::WideToString(relative, CP_UTF8);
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
        SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path_.c_str());
    }

private:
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
    rtl::FileHandle file_;
    LONGLONG end_ = 0;
    std::vector<TzrJournalStep> steps_;
};

namespace {

// Undoes one step of a journal (of App, with its kept files in kept); a step
// whose change never happened is undone already. False when it could not be.
bool UndoStep(const std::wstring& app, const std::wstring& kept, const TzrJournalStep& step, std::string& error)
{
    const std::wstring path = app + L"\\" + step.Relative;
    bool done = true;
    switch (step.Kind) {
    case TzrStepKind::In:
        // Before its move nothing stood under the name (the old file was
        // moved aside first): whatever stands there now came in.
        if (PathExists(path)) {
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            done = DeleteFileW(path.c_str()) != 0;
        }
        break;
    case TzrStepKind::Aside: {
        const std::wstring aside = kept + L"\\" + step.Relative;
        if (PathExists(aside))
            done = MoveFileExW(aside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
        break;
    }
    case TzrStepKind::Folder:
        if (IsFolder(path))
            done = RemoveDirectoryW(path.c_str()) != 0;
        break;
    case TzrStepKind::Commit:
        break;
    }
    if (!done)
        error = "Unable to restore \"" + Narrow(path) + "\": " + rtl::SysErrorMessage(GetLastError());
    return done;
}

// Undoes the journal's steps, the last first, each dropped from the journal
// once undone. False when one could not be undone: it and the steps before
// it stay for the next start.
bool UndoJournal(const std::wstring& app, TzrInstallJournal& journal, const TzrArchiveInstall::TNotify& notify,
                 const std::function<void()>& onStep)
{
    while (!journal.Steps().empty()) {
        std::string error;
        if (!UndoStep(app, app + kKeptSuffix, journal.Steps().back(), error)) {
            Report(notify, error);
            return false;
        }
        if (onStep)
            onStep();
        if (!journal.DropLast()) {
            Report(notify, "Unable to update the install journal \"" + Narrow(app + kMarkerSuffix) +
                               "\": " + rtl::SysErrorMessage(GetLastError()));
            return false;
        }
    }
    return true;
}

// The moves of one install into App, each recorded in the journal before it
// is made, and undone in reverse order when one fails.
class TzrFileSwap {
public:
    TzrFileSwap(const std::wstring& app, TzrInstallJournal& journal, const TzrArchiveInstall::TNotify& notify,
                const std::function<void()>& onStep)
        : staging_(app + kStagingSuffix),
          app_(app),
          kept_(app + kKeptSuffix),
          journal_(journal),
          notify_(notify),
          onStep_(onStep)
    {
    }

    void Run()
    {
        std::vector<std::wstring> folders, files;
        ListTree(staging_, L"", folders, files);
        RefuseFilesInUse(files);
        try {
            for (const std::wstring& folder : folders)
                MakeFolder(folder);
            for (const std::wstring& file : files)
                MoveIn(file);
        } catch (...) {
            // What cannot be undone now stays in the journal for the next start.
            UndoJournal(app_, journal_, notify_, onStep_);
            throw;
        }
    }

private:
    // A file that another process has open for use (a running program's
    // image, a file opened without sharing) must not be replaced; found
    // before anything has been touched.
    void RefuseFilesInUse(const std::vector<std::wstring>& files) const
    {
        for (const std::wstring& file : files) {
            const std::wstring path = app_ + L"\\" + file;
            if (!PathExists(path) || IsFolder(path))
                continue;
            rtl::FileHandle probe(CreateFileW(path.c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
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
        if (IsFolder(path))
            return;
        Record(TzrStepKind::Folder, folder);
        if (!CreateDirectoryW(path.c_str(), nullptr))
            RaiseFileError("Cannot create folder", path, GetLastError());
        Stepped();
    }

    void MoveIn(const std::wstring& file)
    {
        const std::wstring target = app_ + L"\\" + file;
        if (PathExists(target) && !IsFolder(target)) {
            const std::wstring aside = kept_ + L"\\" + file;
            const std::wstring asideFolder = aside.substr(0, aside.rfind(L'\\'));
            if (!MakeFolders(asideFolder))
                RaiseFileError("Cannot create folder", asideFolder, GetLastError());
            Record(TzrStepKind::Aside, file);
            if (!MoveFileExW(target.c_str(), aside.c_str(), 0))
                RaiseFileError("Cannot replace", target, GetLastError());
            Stepped();
        }
        Record(TzrStepKind::In, file);
        if (!MoveFileExW((staging_ + L"\\" + file).c_str(), target.c_str(), 0))
            RaiseFileError("Cannot replace", target, GetLastError());
        Stepped();
    }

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

TzrArchiveInstall::TzrArchiveInstall(const std::string& p_AppFolder, TNotify p_Notify)
    : app_(WithoutBackslash(rtl::StringToWide(p_AppFolder))), notify_(std::move(p_Notify))
{
}

std::string TzrArchiveInstall::StagingFolder() const { return Narrow(app_ + kStagingSuffix); }

std::string TzrArchiveInstall::KeptFolder() const { return Narrow(app_ + kKeptSuffix); }

std::string TzrArchiveInstall::MarkerFile() const { return Narrow(app_ + kMarkerSuffix); }

// Removes what has an install's name and is not the install's own; renames
// it aside when it cannot be removed, so that the name is free.
void TzrArchiveInstall::ClearForeign(const std::wstring& path, const char* why)
{
    Report(notify_, "Removing \"" + Narrow(path) + "\": " + why + ".");
    if (RemovePath(path))
        return;
    for (int n = 1; n < 100; ++n) {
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
        if (PathExists(app_ + suffix))
            ClearForeign(app_ + suffix, "it is left from an install that has no journal");
}

TzrArchiveInstall::TzrRecovery TzrArchiveInstall::RecoverInterrupted()
{
    const std::wstring marker = app_ + kMarkerSuffix;
    if (!PathExists(marker)) {
        ClearLeftovers();
        return rcNone;
    }
    TzrInstallJournal journal(marker);
    if (!journal.Open()) {
        ClearForeign(marker, "it is not an install journal");
        ClearLeftovers();
        return rcNone;
    }
    if (journal.Committed()) {
        Report(notify_, "An earlier install into \"" + Narrow(app_) +
                            "\" ended after its files were in place. "
                            "Removing what is left of it.");
    } else {
        Report(notify_,
               "An earlier install into \"" + Narrow(app_) + "\" was interrupted. Putting back the files it replaced.");
        if (!UndoJournal(app_, journal, notify_, OnStep))
            return rcFailed;
    }
    RemovePath(app_ + kStagingSuffix);
    RemovePath(app_ + kKeptSuffix);
    journal.Remove();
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
    if (RecoverInterrupted() == rcFailed)
        throw rtl::Exception("An earlier install into \"" + Narrow(app_) + "\" could not be undone.");
    // The journal comes first: from here on a process that ends, during a
    // first install too, is seen at the next start.
    journal_ = std::make_unique<TzrInstallJournal>(app_ + kMarkerSuffix);
    journal_->Begin();
    Stepped();
    const bool missing = !IsFolder(app_);
    if (MakeFolders(app_)) {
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
    // Whatever happens, the staging folder goes; the kept files and the
    // journal (last) go too unless the journal holds steps still to undo.
    struct Finish {
        TzrArchiveInstall& install;
        ~Finish()
        {
            TzrInstallJournal& journal = *install.journal_;
            for (const wchar_t* suffix : {kStagingSuffix, kKeptSuffix}) {
                const std::wstring path = install.app_ + suffix;
                if ((suffix == kKeptSuffix && !journal.Settled()) || !PathExists(path))
                    continue;
                RemovePath(path);
                install.Stepped();
            }
            if (journal.Settled()) {
                journal.Remove();
                install.Stepped();
            }
            install.journal_.reset();
        }
    } finish{*this};
    if (!CreateDirectoryW(staging.c_str(), nullptr))
        RaiseFileError("Cannot create folder", staging, GetLastError());
    ExtractInto(ZipFile, staging, notify_);
    notify_("Moving the extracted files to folder: " + Narrow(app_));
    TzrFileSwap(app_, journal, notify_, OnStep).Run();
    journal.Add(TzrStepKind::Commit, std::wstring());
    Stepped();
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
