// What the vendor tests share: the build's release files, the settings
// resource writer run as a vendor runs it, and a module's resources read the
// way the loader finds them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/TestSupport.h"

namespace vendortest {

// build/release: the stripped Launcher.dll and its Launcher.vosk.
std::string ReleaseDir();
// The vendor's program built with the CMake function (tests/vendor-release:
// stripped, with its .vosk, and vendorplugin.dll, a library of the program
// without debug information) and as linked (tests/vendorapp.exe); the same
// program built in one command against libstdc++-6.dll (tests/vendor-shared:
// with its .vosk and the runtime's libraries).
std::string VendorAppReleaseDir();
std::string VendorAppLinked();
std::string VendorAppSharedDir();
// tests/crashreport/vendor/vendor.settings.
std::string VendorSettings();

// settings_resource.py with the given arguments (Windows paths are passed as
// Unix paths by the caller); its exit code, its output in *Output.
int SettingsResource(const std::vector<std::string>& Args, std::string* Output = nullptr);

// Every resource of a module file, "type/name/language" -> bytes (types and
// names as numbers or upper-case texts).
std::map<std::string, std::string> Resources(const std::string& File);

// Copies the files into the folder; false when one could not be copied.
bool CopyInto(const std::string& Folder, const std::vector<std::string>& Files);

// A folder with what a vendor ships: the release library with its debug
// information, the vendor's settings written into it (Reporter) or as built
// (without settings: the reporter stays passive), and the given files of
// the vendor's program. The reporter saves its reports beside the program.
class VendorFolder {
public:
    explicit VendorFolder(const std::vector<std::string>& ProgramFiles, bool Reporter = true);
    bool Ok() const { return ok_; }
    const std::string& Output() const { return output_; }
    std::string operator/(const std::string& Name) const { return dir_ / Name; }
    std::string Library() const { return dir_ / "Launcher.dll"; }
    std::string Report() const { return dir_ / "bugreport.txt"; }

private:
    testsupport::TempDir dir_;
    bool ok_ = false;
    std::string output_;
};

}  // namespace vendortest
