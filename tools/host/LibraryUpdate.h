// How the sample host installs the library's own update. CheckLauncherUpdate
// answers the path of the library zip it downloaded; a loaded library cannot
// replace itself, so the host installs it in two steps:
//
// 1. Right after CheckLauncherUpdate answered (same run), StageLibraryUpdate
//    takes Launcher.dll (and Launcher.vosk, when the zip holds it) out of
//    that zip, checks it (its size, held against what the zip can hold, and
//    CRC, and that Launcher.dll is a 32-bit Windows DLL) and writes it
//    beside the host as "<name>.new": first under
//    "<name>.new.part", then renamed, so that a ".new" file is always whole.
//    Nothing is read from the downloads folder later: the zip there is a
//    file others may write, and the path came from the library in this run.
// 2. At the next start, before the host loads Launcher.dll,
//    InstallStagedLibrary tries the staged library: it must load and hand
//    out the launcher interface (GetLauncherInterface), else it is removed
//    with its companion files and the working library stays. Then it renames
//    each "<name>.new" over "<name>" (one rename each: the old file or the
//    new one, never a mixture). A file that cannot be replaced (another copy
//    of the host has the library loaded) stays staged for the start after.
//
// The host's own folder is the only place trusted here: whoever may write
// there may replace the host itself. Still, what stands there under these
// names and is not a file of the host's own (a link, a folder, a file with
// other names) is never written, moved or deleted: it is left, and the
// error says so. The staged files are made anew and renamed through their
// own handles.
#pragma once

#include <string>
#include <vector>

namespace hostupdate {

// Takes the library files out of ZipPath into Folder as staged files.
// False (Error telling why) when the zip holds no usable Launcher.dll or the
// files cannot be written; nothing staged is then left behind.
bool StageLibraryUpdate(const std::string& ZipPath, const std::string& Folder, std::string& Error);

// What became of one staged file at a start.
struct TInstalled {
    std::string File;      // the file put in place, or to be
    std::string Error;     // empty: put in place; else why it stays staged, or why it was refused
    bool Refused = false;  // the staged library was no working launcher library: it is gone
};

// Puts the staged files of Folder in place; answers what it did, one entry
// per staged file it took on (none: nothing was staged).
std::vector<TInstalled> InstallStagedLibrary(const std::string& Folder);

}  // namespace hostupdate
