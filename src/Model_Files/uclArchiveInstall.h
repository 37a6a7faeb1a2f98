// The product archive on its way into the App folder, and the check that a
// downloaded file is an archive at all.
//
// TzrArchiveInstall installs a product archive as one step. The archive is
// extracted into a staging folder beside App ("App.new", on the same volume),
// where every entry is checked (sizes, CRC-32, decryption); no dialog is ever
// shown, every failure is raised. Only when all of it is there are the files
// moved into App over the old ones, which are moved aside into "App.old"
// until the end. Before the first move, files of App that another process has
// open for use (a running product's executable and libraries) stop the
// install; a move that still fails puts back what was moved. So App holds the
// old version or the new one, never a mixture. Files of App that the archive
// does not hold stay as they are.
//
// The install journal "App.incomplete" beside App makes this hold when the
// process ends at any moment (killed, power lost). It is begun before the
// staging folder is made; before each change of App its step is appended (a
// folder made, an old file moved aside, a new file moved in), and once every
// file is in place a commit line. The journal goes last, after the side
// folders. RecoverInterrupted, which every start runs before it looks at App,
// undoes the steps of a journal without commit in reverse (moved-in files
// removed, made folders removed, kept files put back), each step dropped from
// the journal once undone, so an undo that is itself cut short goes on at the
// next start; a committed journal only has its side folders removed.
//
// Journal format: lines of 8-bit text ending in CR LF; the first is
// kJournalHeader, then one step per line: "folder ", "aside " or "in "
// followed by the path relative to App in UTF-8, and "commit". A last line
// without its line end was cut short while it was written: its step never
// began. A journal holds at most JournalLimit() bytes.
//
// A step that cannot be undone because of what stands there now (a folder
// where a file came in, a folder the install made that holds other things
// now, a link) is left as it is, with a word in the log, and the undo goes
// on; when a file the install kept cannot go back, the version before is not
// complete and its record goes, so that the next check installs the product
// again. A step that fails for now (a file in use) stays for the next start,
// and so does a journal that cannot be opened or read now (another program
// holds it, or it is larger than a journal may be), with everything beside
// it: App may then hold files of two versions, and Obstacle says why.
//
// The record of what is installed (the local settings, RecordFile) changes
// with the install's commit: the new record is staged beside it before the
// commit line and put in place right after it; the recovery of a committed
// install puts a staged record in place, that of an uncommitted one drops
// it; a record that cannot be put in place yet (another program holds the
// old one) stays staged, and the committed journal with it, for the next
// start. So a kill at any moment leaves the record saying what App holds.
//
// Only one process works on a product's folders at a time: the recovery and
// the install take the product's lock (TzrProductLock) and keep it until the
// object goes. Nothing is deleted, moved or written through a link, junction
// or other reparse point, or into a file with another name
// (TzrProductFolder): a link in the way is removed as itself or left, and
// the log says which; a journal is always a file made anew.
//
// What lies beside App under these names and is not an install's own (a
// file where a folder belongs or the other way round, a journal of unknown
// content, an App.old or App.new without a journal) is removed, or renamed
// aside (<name>.leftover<n>) when it cannot be removed; such leftovers are
// removed at a later start. Nothing of it is ever moved into App.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "rtl/Exceptions.h"

class TzrInstallJournal;
class TzrProductFolder;
class TzrProductLock;

// Raised when another process kept the product's lock past the wait.
class EzrProductBusy : public rtl::Exception {
public:
    using Exception::Exception;
    const char* ClassName() const noexcept override { return "EzrProductBusy"; }
};

class TzrArchiveInstall {
public:
    // Notify(Msg) receives the steps it takes and what it finds, each a
    // line for the log.
    using TNotify = std::function<void(const std::string& Msg)>;

    // What RecoverInterrupted found.
    enum TzrRecovery {
        rcNone,        // no install had been cut short (leftovers are cleared)
        rcRecovered,   // an install had been cut short: undone, or completed after its commit
        rcFailed,      // an install had been cut short and could not be undone now, or its journal cannot be
                       // read: App may hold files of two versions (the journal stays; Obstacle tells why)
        rcUnrecorded,  // an install had been completed after its commit, but its record could not be put in
                       // place now (its journal stays)
        rcBusy,        // another process works on the product: nothing was looked at
    };

    static constexpr const char* kJournalHeader = "Launcher install journal 1";

    TzrArchiveInstall(const std::string& p_AppFolder, TNotify p_Notify);
    // An install begun and never run leaves no journal; the lock goes.
    ~TzrArchiveInstall();
    TzrArchiveInstall(const TzrArchiveInstall&) = delete;
    TzrArchiveInstall& operator=(const TzrArchiveInstall&) = delete;

    // Takes the product's lock, unless held already: waits for another
    // process that holds it at most ProductLockWait(), running OnWaiting once
    // when it has to wait. False when it stayed taken.
    bool Lock();

    // Begins the install: puts right what an earlier one left
    // (RecoverInterrupted), starts the journal and only then makes the App
    // folder where it is missing, so that an install cut short from here on,
    // a first one too, is found at the next start. False (GetLastError tells
    // why) when App cannot be made; raises EzrProductBusy when another
    // process keeps the lock, and rtl::Exception when an earlier install
    // cannot be undone now, App is a link, or the journal cannot be written.
    bool Begin();

    // Installs ZipFile into the App folder (beginning first when Begin was
    // not called); raises when it could not (the archiver's EZAException or
    // an rtl::Exception), App then as it was. CheckStaged (when set) sees the
    // unpacked new version before anything of App changes and raises to
    // refuse it. With RecordFile and WriteRecord set, the new record is
    // written (into a staged copy that WriteRecord gets) before the commit and
    // is in place right after it. Committed (when set) runs once every file
    // is in place and committed, before the side folders and the journal go.
    void Install(const std::string& ZipFile, const std::function<void()>& Committed = {});

    // Puts App back as it was when an install ended half-way, or finishes a
    // committed one, and clears what lies beside App and is not ours.
    TzrRecovery RecoverInterrupted();

    // What kept the last recovery, or the undo of a failed install, from
    // putting App back, for a person (naming the file and the system's
    // reason); empty when nothing did.
    const std::string& Obstacle() const noexcept { return obstacle_; }

    std::string StagingFolder() const;  // <App>.new
    std::string KeptFolder() const;     // <App>.old
    std::string MarkerFile() const;     // <App>.incomplete, the journal

    // Runs once when the lock has to be waited for (a status for the person).
    std::function<void()> OnWaiting;
    std::function<void(const std::string& Staging)> CheckStaged;
    // The record of the installed version (below the product folder) and
    // what writes the new one (raising when it cannot).
    std::string RecordFile;
    std::function<void(const std::string& StagedRecord)> WriteRecord;

    // Tests only: called after every change the install makes on disk (the
    // journal, App and its side folders, the record), where a killed process
    // would leave the folders as they are at that moment.
    std::function<void()> OnStep;

private:
    std::wstring app_;
    TNotify notify_;
    std::unique_ptr<TzrProductLock> lock_;
    std::unique_ptr<TzrProductFolder> folder_;
    std::unique_ptr<TzrInstallJournal> journal_;  // from Begin until the install ends
    std::string obstacle_;

    void ClearForeign(const std::wstring& path, const char* why);
    void ClearLeftovers();
    void StageRecord();
    // False (said) when a staged record stays staged.
    bool PutRecordInPlace();
    void DropRecord();
    void Stepped() const noexcept;  // OnStep, when set
};

// The most an install journal may hold, in bytes (64 MB): the recovery reads
// no larger one (and leaves it as it is), and an install whose journal would
// grow past it fails, and is undone.
unsigned long JournalLimit() noexcept;
// For tests only (an install whose journal reaches 64 MB moves hundreds of
// thousands of files): another limit for this process.
void SetJournalLimitForTests(unsigned long Bytes) noexcept;

// Whether ZipFile is an archive whose directory can be read (opened read-only
// through the archiver, without recovery and without dialogs); when not,
// Error tells why.
bool IsReadableArchive(const std::string& ZipFile, std::string& Error);
