// What the vendor tests share: the build's release files, the settings
// resource writer run as a vendor runs it, and a module's resources read the
// way the loader finds them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vendortest {

// build/release: the stripped Launcher.dll and its Launcher.vosk.
std::string ReleaseDir();
// The vendor's program built with the CMake function (tests/vendor-release:
// stripped, with its .vosk) and as linked (tests/vendorapp.exe).
std::string VendorAppReleaseDir();
std::string VendorAppLinked();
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

}  // namespace vendortest
