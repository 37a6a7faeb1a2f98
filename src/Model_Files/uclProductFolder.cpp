#include "Model_Files/uclProductFolder.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/FileUtils.h"
#include "rtl/Forms.h"
#include "rtl/SysUtils.h"

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool SameText(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// Opens what stands at path itself: a reparse point is not followed (where
// the system can tell one), a folder opens as well as a file.
HANDLE OpenNoFollow(const std::wstring& path, DWORD access)
{
    return CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

constexpr DWORD kDeleteAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsNotFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Clears the read-only attribute through the handle, which deleting needs.
void ClearReadOnly(HANDLE handle)
{
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !(basic.FileAttributes & FILE_ATTRIBUTE_READONLY))
        return;
    FILE_BASIC_INFO change{};
    change.FileAttributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
    if (change.FileAttributes == 0)
        change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(handle, FileBasicInfo, &change, sizeof change);
}

// Deletes what the handle (opened with kDeleteAccess) refers to once it is
// closed; the handle is closed here.
bool DeleteThrough(rtl::FileHandle& handle)
{
    ClearReadOnly(handle.get());
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const bool marked = SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition, sizeof disposition);
    const DWORD error = GetLastError();
    handle.reset();
    SetLastError(marked ? ERROR_SUCCESS : error);
    return marked;
}

// The attributes of what the handle refers to (INVALID_FILE_ATTRIBUTES when
// the system does not say). GetFileInformationByHandle would tell as much,
// but costs far more under Wine.
DWORD AttributesOf(HANDLE handle)
{
    FILE_ATTRIBUTE_TAG_INFO info{};
    return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info) ? info.FileAttributes
                                                                                          : INVALID_FILE_ATTRIBUTES;
}

// How many names the file of the handle has (0 when the system does not say).
DWORD NameCount(HANDLE handle)
{
    FILE_STANDARD_INFO info{};
    return GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info) ? info.NumberOfLinks : 0;
}

}  // namespace

std::wstring WithoutBackslash(std::wstring Path)
{
    while (Path.size() > 3 && Path.back() == L'\\')
        Path.pop_back();
    return Path;
}

std::wstring ParentOf(const std::wstring& Path)
{
    const size_t slash = Path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : Path.substr(0, slash);
}

TzrProductFolder::TzrProductFolder(std::wstring p_Root) : root_(WithoutBackslash(std::move(p_Root))) {}

bool TzrProductFolder::IsReachedAt(HANDLE Handle, const std::wstring& Path) const
{
    if (rootFinal_.empty()) {
        rtl::FileHandle root(CreateFileW(root_.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!root)
            return false;
        rootFinal_ = WithoutBackslash(rtl::FinalPathOf(root.get()));
        if (rootFinal_.empty())
            return false;
    }
    const std::wstring reached = rtl::FinalPathOf(Handle);
    return !reached.empty() && SameText(reached, rootFinal_ + Path.substr(root_.size()));
}

TzrProductFolder::TzrEntry TzrProductFolder::EntryOf(HANDLE Handle, const std::wstring& Path) const
{
    const DWORD attributes = AttributesOf(Handle);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !IsReachedAt(Handle, Path))
        return enLink;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? enFolder : enFile;
}

TzrProductFolder::TzrEntry TzrProductFolder::Entry(const std::wstring& Path) const
{
    const bool isRoot = SameText(Path, root_);
    // Only the product folder and what lies below it are ever examined.
    if (!isRoot && (Path.size() <= root_.size() + 1 || Path[root_.size()] != L'\\' ||
                    !SameText(Path.substr(0, root_.size()), root_)))
        return enLink;
    if (isRoot) {
        const DWORD attributes = GetFileAttributesW(root_.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return enMissing;
        return attributes & FILE_ATTRIBUTE_DIRECTORY ? enFolder : enFile;
    }
    rtl::FileHandle handle(OpenNoFollow(Path, FILE_READ_ATTRIBUTES));
    if (!handle) {
        if (!IsNotFound(GetLastError()))
            return enLink;
        // Missing: but only below a plain folder is nothing there.
        return Entry(ParentOf(Path)) == enLink ? enLink : enMissing;
    }
    return EntryOf(handle.get(), Path);
}

bool TzrProductFolder::Delete(const std::wstring& Path) const
{
    rtl::FileHandle handle(OpenNoFollow(Path, kDeleteAccess));
    if (!handle)
        return false;
    const TzrEntry entry = EntryOf(handle.get(), Path);
    if (entry != enFile && entry != enFolder) {
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return false;
    }
    return DeleteThrough(handle);
}

bool TzrProductFolder::RemoveLink(const std::wstring& Path) const
{
    {
        // Where the system opens a reparse point itself, the handle is the
        // link, reached at its own path: deleting through it removes the link.
        rtl::FileHandle handle(OpenNoFollow(Path, kDeleteAccess));
        const DWORD attributes = handle ? AttributesOf(handle.get()) : INVALID_FILE_ATTRIBUTES;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            IsReachedAt(handle.get(), Path))
            return DeleteThrough(handle);
    }
    // A system that follows links in every call: a rename replaces what the
    // name is, never what it points to. A new empty file of ours is renamed
    // over the link's name and then deleted. (A link to a folder cannot be
    // replaced by a file: it stays.)
    const std::wstring parent = ParentOf(Path);
    if (Entry(parent) != enFolder)
        return false;
    // The system writes the temporary name into a buffer of MAX_PATH
    // characters: a folder deeper than that leaves no room for it.
    wchar_t temp[MAX_PATH + 1] = {};
    if (parent.size() + 14 >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (!GetTempFileNameW(parent.c_str(), L"lnk", 0, temp))
        return false;
    if (!MoveFileExW(temp, Path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD error = GetLastError();
        Delete(temp);
        SetLastError(error);
        return false;
    }
    return Delete(Path);
}

bool TzrProductFolder::RemoveAt(const std::wstring& Path, bool Listed,
                                const std::function<void(const std::wstring&)>& LinkLeft) const
{
    TzrEntry entry = enLink;
    {
        rtl::FileHandle handle(OpenNoFollow(Path, kDeleteAccess));
        if (handle) {
            entry = EntryOf(handle.get(), Path);
            // A file goes through the handle it was found to be.
            if (entry == enFile) {
                DeleteThrough(handle);
                return !Exists(Path);
            }
        } else if (IsNotFound(GetLastError()) && !Listed) {
            // Not there; or, when its folder lists it, a link to nothing.
            return !Exists(Path);
        } else if (!IsNotFound(GetLastError())) {
            return false;
        }
    }
    if (entry == enLink) {
        if (!RemoveLink(Path) && LinkLeft)
            LinkLeft(Path);
        return !Exists(Path);
    }
    // A folder: its handle that may delete is closed, or it could not be
    // listed; emptied, then deleted through a handle found to be it.
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    rtl::FindHandle find(FindFirstFileW((Path + L"\\*").c_str(), &found));
    if (find) {
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                names.push_back(name);
        } while (FindNextFileW(find.get(), &found));
    }
    find.reset();
    for (const std::wstring& name : names)
        RemoveAt(Path + L"\\" + name, true, LinkLeft);
    Delete(Path);
    return !Exists(Path);
}

bool TzrProductFolder::RemoveTree(const std::wstring& Path,
                                  const std::function<void(const std::wstring&)>& LinkLeft) const
{
    if (SameText(Path, root_))
        return false;
    return RemoveAt(Path, false, LinkLeft);
}

bool TzrProductFolder::MakeFolders(const std::wstring& Path) const
{
    if (SameText(Path, root_)) {
        // The product folder itself (and the profile's folders above it).
        if (Entry(root_) == enFolder)
            return true;
        const std::wstring parent = ParentOf(root_);
        if (!parent.empty() && parent.size() > 2 && GetFileAttributesW(parent.c_str()) == INVALID_FILE_ATTRIBUTES)
            TzrProductFolder(parent).MakeFolders(parent);
        return CreateDirectoryW(root_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
    }
    switch (Entry(Path)) {
    case enFolder:
        return true;
    case enMissing:
        break;
    case enFile:
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    case enLink:
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return false;
    }
    if (!MakeFolders(ParentOf(Path)))
        return false;
    if (!CreateDirectoryW(Path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    if (Entry(Path) == enFolder)
        return true;
    SetLastError(ERROR_CANT_ACCESS_FILE);
    return false;
}

rtl::FileHandle TzrProductFolder::CreateNewFile(const std::wstring& Path, DWORD Access, DWORD Share) const
{
    if (Entry(ParentOf(Path)) != enFolder) {
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return rtl::FileHandle();
    }
    switch (Entry(Path)) {
    case enMissing:
        break;
    case enFile:
    case enFolder:
        RemoveTree(Path, {});
        break;
    case enLink:
        RemoveLink(Path);
        break;
    }
    const auto create = [&] {
        return rtl::FileHandle(CreateFileW(Path.c_str(), Access, Share, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    };
    rtl::FileHandle file = create();
    // A name that exists and cannot be opened is a link to nothing.
    if (!file && (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) && RemoveLink(Path))
        file = create();
    if (!file)
        return file;
    if (EntryOf(file.get(), Path) != enFile || NameCount(file.get()) != 1) {
        file.reset();
        SetLastError(ERROR_CANT_ACCESS_FILE);
    }
    return file;
}

rtl::FileHandle TzrProductFolder::OpenSingleFile(const std::wstring& Path, DWORD Access, DWORD Share) const
{
    const auto single = [&](HANDLE handle) { return EntryOf(handle, Path) == enFile && NameCount(handle) == 1; };
    {
        rtl::FileHandle attributes(OpenNoFollow(Path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES));
        if (!attributes)
            return attributes;
        if (!single(attributes.get())) {
            SetLastError(ERROR_CANT_ACCESS_FILE);
            return rtl::FileHandle();
        }
        ClearReadOnly(attributes.get());
    }
    rtl::FileHandle file(CreateFileW(Path.c_str(), Access, Share, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file && !single(file.get())) {
        file.reset();
        SetLastError(ERROR_CANT_ACCESS_FILE);
    }
    return file;
}

bool TzrProductFolder::ReplaceWith(const std::wstring& NewFile, const std::wstring& Path) const
{
    if (Entry(ParentOf(Path)) != enFolder) {
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return false;
    }
    // A rename replaces what the name is, never what a link there leads to.
    const auto rename = [&] {
        return MoveFileExW(NewFile.c_str(), Path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    };
    if (rename())
        return true;
    DWORD error = GetLastError();
    switch (Entry(Path)) {
    case enLink:
        // One the system does not replace (a link to a folder): removed as
        // itself where it can be.
        if (RemoveLink(Path) && rename())
            return true;
        error = ERROR_CANT_ACCESS_FILE;
        break;
    case enFolder:
        error = ERROR_CANT_ACCESS_FILE;
        break;
    default:
        break;
    }
    SetLastError(error);
    return false;
}

bool TzrProductFolder::CopyToNewFile(const std::wstring& From, const std::wstring& To, DWORD MaxBytes) const
{
    std::string bytes;
    if (rtl::FileHandle current = OpenSingleFile(From, GENERIC_READ, FILE_SHARE_READ)) {
        LARGE_INTEGER size{};
        DWORD read = 0;
        if (GetFileSizeEx(current.get(), &size) && size.QuadPart <= MaxBytes) {
            bytes.resize(static_cast<size_t>(size.QuadPart));
            if (!ReadFile(current.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr))
                read = 0;
            bytes.resize(read);
        }
    }
    rtl::FileHandle file = CreateNewFile(To, GENERIC_WRITE, 0);
    if (!file)
        return false;
    DWORD written = 0;
    if (WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size())
        return true;
    const DWORD error = GetLastError();
    file.reset();
    RemoveTree(To, {});
    SetLastError(error == ERROR_SUCCESS ? ERROR_DISK_FULL : error);
    return false;
}

bool TzrProductFolder::RewriteFile(const std::wstring& Path,
                                   const std::function<bool(const std::string& NewFile)>& Change, DWORD MaxBytes) const
{
    const std::wstring staged = Path + L".new";
    if (!CopyToNewFile(Path, staged, MaxBytes))
        return false;
    const auto fail = [&](DWORD error) {
        RemoveTree(staged, {});
        SetLastError(error);
        return false;
    };
    bool written = false;
    try {
        written = Change(rtl::WideToString(staged));
    } catch (...) {
        RemoveTree(staged, {});
        throw;
    }
    if (!written)
        return fail(ERROR_WRITE_FAULT);
    return ReplaceWith(staged, Path) || fail(GetLastError());
}

// --- Downloads -----------------------------------------------------------------------

namespace {

const char kPartSuffix[] = ".download";

}  // namespace

TzrDownloadFile::TzrDownloadFile(const std::string& p_ProductFolder, const std::string& p_Folder,
                                 const std::string& p_Name)
    : folder_(rtl::StringToWide(p_ProductFolder)),
      dir_(rtl::StringToWide(p_Folder)),
      name_(p_Name),
      partName_(p_Name + kPartSuffix)
{
}

TzrDownloadFile::~TzrDownloadFile()
{
    if (prepared_)
        folder_.RemoveTree(dir_ + L"\\" + rtl::StringToWide(partName_), {});
}

std::string TzrDownloadFile::Path() const { return rtl::WideToString(dir_) + "\\" + name_; }

bool TzrDownloadFile::Prepare()
{
    if (!folder_.MakeFolders(dir_))
        return false;
    rtl::FileHandle part =
        folder_.CreateNewFile(dir_ + L"\\" + rtl::StringToWide(partName_), GENERIC_WRITE, FILE_SHARE_READ);
    prepared_ = static_cast<bool>(part);
    return prepared_;
}

bool TzrDownloadFile::PutInPlace()
{
    const std::wstring part = dir_ + L"\\" + rtl::StringToWide(partName_);
    // What the transfer wrote must still be the file made for it.
    if (folder_.Entry(part) != TzrProductFolder::enFile) {
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return false;
    }
    if (!folder_.ReplaceWith(part, rtl::StringToWide(Path())))
        return false;
    prepared_ = false;
    return true;
}

std::string ProductFileFailureText(const std::string& Path, DWORD Error)
{
    if (Error == ERROR_CANT_ACCESS_FILE)
        return "\"" + Path + "\" is a link to another place, which the launcher does not follow, or a folder; " +
               "remove it.";
    return "Cannot write \"" + Path + "\": " + rtl::SysErrorMessage(Error);
}

// --- The product's lock ------------------------------------------------------------

namespace {

// An install of a large product (unpacking and moving thousands of files)
// takes minutes at most; a launcher waits that long for another.
unsigned long productLockWait = 5 * 60 * 1000;

}  // namespace

// The holds of this process: per lock file and thread, the open file that
// the holds of that thread share.
struct TzrThreadHold {
    std::wstring Path;
    DWORD Thread;
    std::weak_ptr<rtl::FileHandle> File;
};

std::mutex& ThreadHoldsLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<TzrThreadHold>& ThreadHolds()
{
    static std::vector<TzrThreadHold> holds;
    return holds;
}

unsigned long ProductLockWait() noexcept { return productLockWait; }

void SetProductLockWaitForTests(unsigned long Milliseconds) noexcept { productLockWait = Milliseconds; }

TzrProductLock::TzrProductLock(const std::wstring& p_AppFolder)
    : folder_(ParentOf(WithoutBackslash(p_AppFolder))), path_(WithoutBackslash(p_AppFolder) + L".lock")
{
}

bool TzrProductLock::Take(const std::function<void()>& Waiting)
{
    if (file_)
        return true;
    const DWORD thread = GetCurrentThreadId();
    {
        const std::lock_guard<std::mutex> guard(ThreadHoldsLock());
        std::vector<TzrThreadHold>& holds = ThreadHolds();
        holds.erase(std::remove_if(holds.begin(), holds.end(), [](const TzrThreadHold& h) { return h.File.expired(); }),
                    holds.end());
        for (const TzrThreadHold& hold : holds) {
            if (hold.Thread == thread && SameText(hold.Path, path_) && (file_ = hold.File.lock()))
                return true;
        }
    }
    if (!Open(Waiting))
        return false;
    const std::lock_guard<std::mutex> guard(ThreadHoldsLock());
    ThreadHolds().push_back(TzrThreadHold{path_, thread, file_});
    return true;
}

bool TzrProductLock::Open(const std::function<void()>& Waiting)
{
    const DWORD start = GetTickCount();
    bool waiting = false;
    int vanished = 0;
    int repairs = 0;
    const auto open = [&](DWORD disposition) {
        return rtl::FileHandle(CreateFileW(path_.c_str(), GENERIC_READ, 0, nullptr, disposition,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    };
    for (;;) {
        rtl::FileHandle file = open(OPEN_EXISTING);
        DWORD error = file ? ERROR_SUCCESS : GetLastError();
        if (file) {
            if (NameCount(file.get()) == 1 && folder_.Entry(path_) == TzrProductFolder::enFile) {
                file_ = std::make_shared<rtl::FileHandle>(std::move(file));
                return true;
            }
            file.reset();
            error = ERROR_CANT_ACCESS_FILE;
        }
        if (IsNotFound(error)) {
            if (error == ERROR_PATH_NOT_FOUND && !folder_.MakeFolders(folder_.Root()))
                return false;
            file = open(CREATE_NEW);
            if (file) {
                file_ = std::make_shared<rtl::FileHandle>(std::move(file));
                return true;
            }
            error = GetLastError();
            // Made by another process a moment ago (then it is taken or
            // opens now), or a link to nothing stands there.
            if ((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) && ++vanished <= 3)
                continue;
        }
        if (error == ERROR_SHARING_VIOLATION) {
            if (!waiting) {
                waiting = true;
                if (Waiting)
                    Waiting();
            }
            if (GetTickCount() - start >= ProductLockWait()) {
                SetLastError(ERROR_SHARING_VIOLATION);
                return false;
            }
            rtl::ProcessMessages();
            Sleep(50);
            continue;
        }
        // Something else stands under the name (a folder, a link, a file
        // with other names): a new file is made in its place, a few times at
        // most.
        if (++repairs > 3) {
            SetLastError(error);
            return false;
        }
        file = folder_.CreateNewFile(path_, GENERIC_READ, 0);
        if (file) {
            file_ = std::make_shared<rtl::FileHandle>(std::move(file));
            return true;
        }
    }
}

std::string ProductLockFailureText(const TzrProductLock& Lock, DWORD Error)
{
    if (Error == ERROR_SHARING_VIOLATION)
        return std::string();
    return "The launcher cannot open \"" + rtl::WideToString(Lock.FileName()) +
           "\", which keeps other launchers off the product's folders: " + rtl::SysErrorMessage(Error);
}
