/*
 * Support for the vendor tests: path helpers rooted at the build and source trees, a runner for
 * the settings resource script under the host's python3, a resource reader and a folder fixture.
 * Resources loads a module as a data file and walks its types, then names, then languages, passing
 * one TResourceWalk pointer down through each callback level. VendorFolder copies the release
 * Launcher files and the given program files into its folder and, when asked, runs the script on
 * Library() with the vendor settings, recording success in ok_.
 */
#include "crashreport/vendor/VendorSupport.h"

#include <windows.h>

#include "common/TestSupport.h"

namespace vendortest {

using testsupport::BinaryDir;
using testsupport::SourceDir;

std::string ReleaseDir() { return BinaryDir() + "\\release"; }
std::string VendorAppReleaseDir() { return BinaryDir() + "\\tests\\vendor-release"; }
std::string VendorAppLinked() { return BinaryDir() + "\\tests\\vendorapp.exe"; }
std::string VendorAppSharedDir() { return BinaryDir() + "\\tests\\vendor-shared"; }
std::string VendorSettings() { return SourceDir() + "\\tests\\crashreport\\vendor\\vendor.settings"; }

int SettingsResource(const std::vector<std::string>& Args, std::string* Output)
{
    // The script path goes first, converted to Unix form; the result is the script's exit code.
    std::vector<std::string> args{testsupport::UnixPathOf(SourceDir() + "\\tools\\resources\\settings_resource.py")};
    args.insert(args.end(), Args.begin(), Args.end());
    return testsupport::RunHost("/usr/bin/python3", args, "", Output);
}

namespace {

std::string Key(LPCSTR Value)
{
    // Integer identifiers become decimal text, so type 3 with integer name 1 in language 0 gives
    // the key "3/1/0".
    return IS_INTRESOURCE(Value) ? std::to_string(reinterpret_cast<uintptr_t>(Value)) : std::string(Value);
}

struct TResourceWalk {
    HMODULE Module;
    std::map<std::string, std::string>* Found;
};

BOOL CALLBACK OnLanguage(HMODULE Module, LPCSTR Type, LPCSTR Name, WORD Language, LONG_PTR Param)
{
    auto& walk = *reinterpret_cast<TResourceWalk*>(Param);
    std::string bytes;
    if (HRSRC info = FindResourceExA(Module, Type, Name, Language))
        if (HGLOBAL data = LoadResource(Module, info))
            bytes.assign(static_cast<const char*>(LockResource(data)), SizeofResource(Module, info));
    (*walk.Found)[Key(Type) + "/" + Key(Name) + "/" + std::to_string(Language)] = bytes;
    return TRUE;
}

BOOL CALLBACK OnName(HMODULE Module, LPCSTR Type, LPSTR Name, LONG_PTR Param)
{
    EnumResourceLanguagesA(Module, Type, Name, OnLanguage, Param);
    return TRUE;
}

BOOL CALLBACK OnType(HMODULE Module, LPSTR Type, LONG_PTR Param)
{
    EnumResourceNamesA(Module, Type, OnName, Param);
    return TRUE;
}

}  // namespace

std::map<std::string, std::string> Resources(const std::string& File)
{
    std::map<std::string, std::string> found;
    // Loaded as a data file, so no module code runs; a missing or unloadable file gives an empty
    // map.
    HMODULE module = LoadLibraryExA(File.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr)
        return found;
    TResourceWalk walk{module, &found};
    EnumResourceTypesA(module, OnType, reinterpret_cast<LONG_PTR>(&walk));
    FreeLibrary(module);
    return found;
}

bool CopyInto(const std::string& Folder, const std::vector<std::string>& Files)
{
    for (const std::string& file : Files)
        if (!CopyFileA(file.c_str(), (Folder + file.substr(file.rfind('\\'))).c_str(), FALSE))
            return false;
    return true;
}

VendorFolder::VendorFolder(const std::vector<std::string>& ProgramFiles, bool Reporter)
{
    // The && chain skips later steps after a failure, and the settings script runs only when
    // Reporter is set.
    ok_ = CopyInto(dir_.Path(), {ReleaseDir() + "\\Launcher.dll", ReleaseDir() + "\\Launcher.vosk"}) &&
          CopyInto(dir_.Path(), ProgramFiles) &&
          (!Reporter ||
           SettingsResource({testsupport::UnixPathOf(VendorSettings()), "--into", testsupport::UnixPathOf(Library())},
                            &output_) == 0);
}

}  // namespace vendortest
