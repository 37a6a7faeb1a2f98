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
// does not hold stay as they are. Both side folders are removed in every case
// (and, when an earlier run left them, before the install starts).
//
// While the files move, a marker file "App.incomplete" stands beside App. A
// process that ends half-way (killed, power lost) leaves it, and
// RecoverInterrupted, which every launch runs first, puts the kept files back.
#pragma once

#include <functional>
#include <string>

class TzrArchiveInstall {
public:
    // Notify(Msg, Level) receives the steps (levels of TzrNotifyLevel).
    using TNotify = std::function<void(const std::string& Msg, int Level)>;

    TzrArchiveInstall(const std::string& p_AppFolder, TNotify p_Notify);

    // Installs ZipFile into the App folder; raises when it could not (the
    // archiver's EZAException or an rtl::Exception), App then as it was.
    void Install(const std::string& ZipFile);

    // After an install that ended half-way (its marker left): moves the kept
    // files back into App and removes the side folders and the marker.
    // False when some file could not be put back (the marker then stays).
    bool RecoverInterrupted();

    std::string StagingFolder() const;  // <App>.new
    std::string KeptFolder() const;     // <App>.old
    std::string MarkerFile() const;     // <App>.incomplete

private:
    std::wstring app_;
    TNotify notify_;
};

// Whether ZipFile is an archive whose directory can be read (opened read-only
// through the archiver, without recovery and without dialogs); when not,
// Error tells why.
bool IsReadableArchive(const std::string& ZipFile, std::string& Error);
