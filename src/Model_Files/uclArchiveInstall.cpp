#include "Model_Files/uclArchiveInstall.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "Model_Files/uclUpdate.h"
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
    void DoOnDiskFull(int, const std::wstring&, bool& cancel) override { cancel = true; }

private:
    // A spanned set would ask for disks: refused (cancel set, true answered).
    // Without spanning the defaults ask nothing.
    bool Spanning(bool& cancel) const
    {
        cancel = SpanningMode() == zip::TZASpanningMode::smSpanning;
        return cancel;
    }
};

// The side folders and the marker of an install, beside App.
const wchar_t kStagingSuffix[] = L".new";
const wchar_t kKeptSuffix[] = L".old";
const wchar_t kMarkerSuffix[] = L".incomplete";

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

// Removes a folder with everything in it, as far as it can.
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
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(path);
            } else {
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(find.get(), &found));
    }
    find.reset();
    SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(folder.c_str());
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

// The moves of one install into App, undone in reverse order when one fails.
class TzrFileSwap {
public:
    TzrFileSwap(const std::wstring& app, const TzrArchiveInstall::TNotify& notify)
        : staging_(app + kStagingSuffix), app_(app), kept_(app + kKeptSuffix), marker_(app + kMarkerSuffix),
          notify_(notify)
    {
    }

    void Run()
    {
        std::vector<std::wstring> folders, files;
        ListTree(staging_, L"", folders, files);
        RefuseFilesInUse(files);
        // While the moves run, a marker beside App says so: should the
        // process end half-way, the next start puts the kept files back.
        rtl::FileHandle marker(
            CreateFileW(marker_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!marker)
            RaiseFileError("Cannot create file", marker_, GetLastError());
        marker.reset();
        try {
            for (const std::wstring& folder : folders)
                MakeFolder(folder);
            for (const std::wstring& file : files)
                MoveIn(file);
        } catch (...) {
            // What could not be put back now is put back at the next start.
            if (Undo())
                DeleteFileW(marker_.c_str());
            throw;
        }
        DeleteFileW(marker_.c_str());
    }

private:
    enum class StepKind { FolderMade, MovedAside, MovedIn };
    struct Step {
        StepKind Kind;
        std::wstring Relative;
    };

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
                throw rtl::Exception("\"" + Narrow(path) + "\" is in use and cannot be replaced: " +
                                     rtl::SysErrorMessage(error));
        }
    }

    void MakeFolder(const std::wstring& folder)
    {
        const std::wstring path = app_ + L"\\" + folder;
        if (IsFolder(path))
            return;
        if (!CreateDirectoryW(path.c_str(), nullptr))
            RaiseFileError("Cannot create folder", path, GetLastError());
        steps_.push_back({StepKind::FolderMade, folder});
    }

    void MoveIn(const std::wstring& file)
    {
        const std::wstring target = app_ + L"\\" + file;
        if (PathExists(target) && !IsFolder(target)) {
            const std::wstring aside = kept_ + L"\\" + file;
            MakeFolders(aside.substr(0, aside.rfind(L'\\')));
            if (!MoveFileExW(target.c_str(), aside.c_str(), 0))
                RaiseFileError("Cannot replace", target, GetLastError());
            steps_.push_back({StepKind::MovedAside, file});
        }
        if (!MoveFileExW((staging_ + L"\\" + file).c_str(), target.c_str(), 0))
            RaiseFileError("Cannot replace", target, GetLastError());
        steps_.push_back({StepKind::MovedIn, file});
    }

    // Answers whether every step was undone.
    bool Undo() noexcept
    {
        bool undone = true;
        for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
            const std::wstring path = app_ + L"\\" + step->Relative;
            bool done = false;
            switch (step->Kind) {
            case StepKind::MovedIn:
                done = MoveFileExW(path.c_str(), (staging_ + L"\\" + step->Relative).c_str(), 0) ||
                       (SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) && DeleteFileW(path.c_str()));
                break;
            case StepKind::MovedAside:
                done = MoveFileExW((kept_ + L"\\" + step->Relative).c_str(), path.c_str(), 0);
                break;
            case StepKind::FolderMade:
                done = RemoveDirectoryW(path.c_str());
                break;
            }
            if (!done) {
                undone = false;
                Report("Unable to restore \"" + Narrow(path) + "\": " + rtl::SysErrorMessage(GetLastError()));
            }
        }
        steps_.clear();
        return undone;
    }

    void Report(const std::string& text) const noexcept
    {
        try {
            notify_(text, nlInfo);
        } catch (...) {
        }
    }

    const std::wstring staging_;
    const std::wstring app_;
    const std::wstring kept_;
    const std::wstring marker_;
    const TzrArchiveInstall::TNotify& notify_;
    std::vector<Step> steps_;
};

}  // namespace

TzrArchiveInstall::TzrArchiveInstall(const std::string& p_AppFolder, TNotify p_Notify)
    : app_(WithoutBackslash(rtl::StringToWide(p_AppFolder))), notify_(std::move(p_Notify))
{
}

std::string TzrArchiveInstall::StagingFolder() const { return Narrow(app_ + kStagingSuffix); }

std::string TzrArchiveInstall::KeptFolder() const { return Narrow(app_ + kKeptSuffix); }

std::string TzrArchiveInstall::MarkerFile() const { return Narrow(app_ + kMarkerSuffix); }

bool TzrArchiveInstall::RecoverInterrupted()
{
    const std::wstring marker = app_ + kMarkerSuffix;
    const std::wstring kept = app_ + kKeptSuffix;
    if (!PathExists(marker))
        return true;
    notify_("An earlier install into \"" + Narrow(app_) + "\" was interrupted. Putting back the files it replaced.",
            nlInfo);
    std::vector<std::wstring> folders, files;
    ListTree(kept, L"", folders, files);
    bool restored = true;
    for (const std::wstring& file : files) {
        const std::wstring target = app_ + L"\\" + file;
        SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!MoveFileExW((kept + L"\\" + file).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            restored = false;
            notify_("Unable to restore \"" + Narrow(target) + "\": " + rtl::SysErrorMessage(GetLastError()), nlInfo);
        }
    }
    if (!restored)
        return false;
    DeleteFileW(marker.c_str());
    RemoveTree(kept);
    RemoveTree(app_ + kStagingSuffix);
    return true;
}

void TzrArchiveInstall::Install(const std::string& ZipFile)
{
    if (!RecoverInterrupted())
        throw rtl::Exception("An earlier install into \"" + Narrow(app_) + "\" could not be undone.");
    const std::wstring staging = app_ + kStagingSuffix;
    const std::wstring kept = app_ + kKeptSuffix;
    const std::wstring marker = app_ + kMarkerSuffix;
    // The side folders go in every case; the replaced files stay only while
    // the marker says that they are still to be put back.
    struct SideFolders {
        const std::wstring& staging;
        const std::wstring& kept;
        const std::wstring& marker;
        void Remove() const
        {
            RemoveTree(staging);
            if (!PathExists(marker))
                RemoveTree(kept);
        }
        ~SideFolders() { Remove(); }
    } sideFolders{staging, kept, marker};
    sideFolders.Remove();
    if (!CreateDirectoryW(staging.c_str(), nullptr))
        RaiseFileError("Cannot create folder", staging, GetLastError());

    {
        TzrQuietArchiver archiver(ZipFile);
        notify_("Opening archive: " + ZipFile, nlInfo);
        archiver.OpenArchive();
        notify_("Extracting to folder: " + Narrow(staging), nlInfo);
        archiver.BaseDir = staging;
        archiver.ExtractFiles(L"*.*", zip::ZASearchAllAttributes, L"");
        notify_("Closing archive.", nlInfo);
        archiver.CloseArchive();
    }
    notify_("Moving the extracted files to folder: " + Narrow(app_), nlInfo);
    TzrFileSwap(app_, notify_).Run();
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
