// The product's own folder (<product>: App, its side folders, the install
// journal, the lock), worked on so that nothing outside it ever changes, and
// by one process at a time.
//
// TzrProductFolder handles paths below the product folder, which it trusts
// (what lies above it is the user's profile). Below it nothing found is
// trusted: a link, junction or other reparse point, a Unix symbolic link
// under Wine (reported as a plain file or folder and followed by every call:
// a delete there deletes what it points to, a move moves it), or a file with
// more than one name may stand under any name. So an object counts as what
// its path says only when the system, asked through a handle that does not
// follow a reparse point, reaches it at that very path
// (GetFinalPathNameByHandle) and does not call it a reparse point; files and
// folders are deleted through that same handle. A link is removed as itself
// where the system allows it (a reparse point on Windows; a link to a file
// anywhere, by renaming a new empty file of ours over its name), or left
// where it is, and the caller says so. A file with more than one name is
// never opened for writing: its name is removed and a new file made.
//
// TzrProductLock makes the install, the undo of an interrupted install,
// the downloads into the product's folders and the update check take turns,
// across processes: the holder keeps <App>.lock in the product folder open
// without sharing; a process that ends, however it ends, lets go of it.
// Names of kernel objects can be taken by other accounts first; this file
// lies where only the user writes. Within one thread the lock is held once
// for all: a hold taken while the same thread holds the lock already (the
// launch road holds it around the install, which takes it too) shares that
// hold, and the file is let go when the last hold of the thread goes.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "rtl/Handles.h"

// Path without its trailing backslashes (a drive's root keeps its own).
std::wstring WithoutBackslash(std::wstring Path);
// Path up to its last backslash; empty without one.
std::wstring ParentOf(const std::wstring& Path);

class TzrProductFolder {
public:
    // What stands at a path.
    enum TzrEntry {
        enMissing,  // nothing, below a plain folder
        enFile,     // a plain file
        enFolder,   // a plain folder
        enLink,     // a link, or a path that passes through one; or what cannot be examined
    };

    explicit TzrProductFolder(std::wstring p_Root);

    const std::wstring& Root() const noexcept { return root_; }

    // What stands at Path (Root or below it).
    TzrEntry Entry(const std::wstring& Path) const;
    // Deletes the plain file or empty plain folder at Path, through a handle
    // found to be it; false with the system's error code in GetLastError
    // (ERROR_DIR_NOT_EMPTY, ERROR_SHARING_VIOLATION, ...), or
    // ERROR_CANT_ACCESS_FILE when what stands there is not plain.
    bool Delete(const std::wstring& Path) const;
    // Removes the link at Path as itself; false when the system offers no
    // way to (then it stays) or Path is no link.
    bool RemoveLink(const std::wstring& Path) const;
    // Removes Path with everything in it; a link is removed as itself or,
    // when it cannot be, left and passed to LinkLeft. True when the name is
    // free.
    bool RemoveTree(const std::wstring& Path, const std::function<void(const std::wstring&)>& LinkLeft) const;
    // Makes the folder Path and the missing levels above it (Root too);
    // false (GetLastError tells why) when a level is not a plain folder or
    // cannot be made.
    bool MakeFolders(const std::wstring& Path) const;
    // A new file at Path, opened: what stands there is removed first without
    // following it, and an existing file is never opened. Invalid (with
    // GetLastError) when the name cannot be freed or the file made.
    rtl::FileHandle CreateNewFile(const std::wstring& Path, DWORD Access, DWORD Share) const;
    // The plain file at Path with no other name, opened (its read-only
    // attribute cleared); invalid when there is none (GetLastError:
    // ERROR_CANT_ACCESS_FILE when what stands there is not such a file, else
    // why it could not be opened).
    rtl::FileHandle OpenSingleFile(const std::wstring& Path, DWORD Access, DWORD Share) const;
    // Renames the file NewFile (a file of ours) over Path: whatever stands
    // at Path is replaced as itself (a link too), never written through; a
    // link the system cannot replace is removed as a link first. False (with
    // GetLastError; ERROR_CANT_ACCESS_FILE for a link or folder that stays)
    // when Path keeps what it held.
    bool ReplaceWith(const std::wstring& NewFile, const std::wstring& Path) const;
    // A new file at To (CreateNewFile) holding a copy of the plain file at
    // From that has no other name, when there is one of at most MaxBytes;
    // else empty. False (GetLastError) when it cannot be made or written.
    bool CopyToNewFile(const std::wstring& From, const std::wstring& To, DWORD MaxBytes) const;
    // Changes the file at Path as the launcher writes its own files: Change
    // writes (by name) into a new file beside it, Path + ".new", which
    // starts as a copy of the file at Path when that is a plain file with no
    // other name (and at most MaxBytes long), else empty, and answers
    // whether it wrote what it had to; the new file is then renamed over
    // Path. So a process ended half-way leaves the file as it was, and
    // nothing is written through a link or into a file with another name.
    // False (GetLastError; ERROR_WRITE_FAULT when Change answered false)
    // when the new file cannot be made, written or put in place, the file
    // then as it was; an exception of Change passes, the new file removed.
    bool RewriteFile(const std::wstring& Path, const std::function<bool(const std::string& NewFile)>& Change,
                     DWORD MaxBytes = 1024 * 1024) const;

private:
    TzrEntry EntryOf(HANDLE Handle, const std::wstring& Path) const;
    bool IsReachedAt(HANDLE Handle, const std::wstring& Path) const;
    // Listed: the name was found in its folder (one that cannot be opened
    // is then a link to nothing).
    bool RemoveAt(const std::wstring& Path, bool Listed,
                  const std::function<void(const std::wstring&)>& LinkLeft) const;

    std::wstring root_;
    mutable std::wstring rootFinal_;  // Root as the system names it, once it exists
};

// A file that a download writes into a folder of the product (Downloads):
// the transfer writes a new file of ours beside the target, its name with
// ".download" added, which is renamed over the target once the file came
// whole. So the target is the file downloaded before or the new one, never
// a part of it (a download ended half-way, by a failure, a cancel or the
// process ending, leaves the target as it was), and a link at its name is
// replaced, never written through. The part file of a failed download is
// removed by this object, one a process left by the next download of that
// name.
class TzrDownloadFile {
public:
    // Name in Folder, a folder of the product folder ProductFolder.
    TzrDownloadFile(const std::string& p_ProductFolder, const std::string& p_Folder, const std::string& p_Name);
    // Removes the part file unless it was put in place.
    ~TzrDownloadFile();
    TzrDownloadFile(const TzrDownloadFile&) = delete;
    TzrDownloadFile& operator=(const TzrDownloadFile&) = delete;

    // Makes the folder and the new, empty part file; false (GetLastError)
    // when either cannot be made.
    bool Prepare();
    // The part file's name in the folder: what the transfer writes.
    const std::string& PartName() const noexcept { return partName_; }
    // Renames the part file over the target; false (GetLastError) when it
    // cannot (ERROR_CANT_ACCESS_FILE: a link or folder stands there).
    bool PutInPlace();
    // The target's full path.
    std::string Path() const;

private:
    TzrProductFolder folder_;
    std::wstring dir_;
    std::string name_;
    std::string partName_;
    bool prepared_ = false;
};

// Why a file of the product's folders at Path could not be written (Error
// from GetLastError), as a sentence for a person.
std::string ProductFileFailureText(const std::string& Path, DWORD Error);

// The longest a lock is waited for, in milliseconds.
unsigned long ProductLockWait() noexcept;
// For tests only (they cannot wait for the real limit).
void SetProductLockWaitForTests(unsigned long Milliseconds) noexcept;

class TzrProductLock {
public:
    // The lock of the product whose App folder is p_AppFolder.
    explicit TzrProductLock(const std::wstring& p_AppFolder);
    ~TzrProductLock() = default;
    TzrProductLock(const TzrProductLock&) = delete;
    TzrProductLock& operator=(const TzrProductLock&) = delete;

    // Takes the lock; while another process (or another thread) holds it,
    // waits for it at most ProductLockWait() (the calling thread's messages
    // go on being handled), and runs Waiting once when it starts to wait.
    // False when it stayed taken (GetLastError: ERROR_SHARING_VIOLATION),
    // or could not be taken at all (GetLastError tells why).
    bool Take(const std::function<void()>& Waiting = {});
    bool Held() const noexcept { return static_cast<bool>(file_); }
    void Release() noexcept { file_.reset(); }
    std::wstring FileName() const { return path_; }

private:
    bool Open(const std::function<void()>& Waiting);

    TzrProductFolder folder_;
    std::wstring path_;
    std::shared_ptr<rtl::FileHandle> file_;  // shared by the holds of one thread
};

// Why the product's lock could not be taken (Error from GetLastError after
// a failed Take), as a sentence for a person: empty for another launcher
// that holds it (ERROR_SHARING_VIOLATION).
std::string ProductLockFailureText(const TzrProductLock& Lock, DWORD Error);
