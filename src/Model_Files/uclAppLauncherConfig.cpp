#include "Model_Files/uclAppLauncherConfig.h"

#include <exception>

#include "framework/uclBaseClasses.h"
#include "framework/uclIniFile.h"
#include "rtl/FileUtils.h"

namespace {

const char kSection[] = "Configuration";
const char kMajorKey[] = "AppLauncherMajorVersion";
const char kMinorKey[] = "AppLauncherMinorVersion";
const char kZipKey[] = "AppLauncherInstallationZipFileName";

}  // namespace

TzrAppLauncherConfig::TzrAppLauncherConfig(TzrAppLauncherConfigLog* p_Owner) : Owner(p_Owner)
{
    ZR_ASSERT_PARAM(p_Owner, "Owner", "Model_Files\\uclAppLauncherConfig");
}

void TzrAppLauncherConfig::Clear()
{
    MajorVersion.clear();
    MinorVersion.clear();
}

bool TzrAppLauncherConfig::LoadFromIni(const std::string& FileName)
{
    try {
        if (!rtl::FileExists(FileName))
            return false;
        TzrIni ini(FileName);
        // A file without the record (a page or garbage served in its place)
        // is no version record: read, it would offer a version of nothing.
        if (!ini.SectionExists(kSection)) {
            Owner->LogError("The file \"" + FileName + "\" is not readable: it holds no section \"" + kSection + "\".");
            return false;
        }
        MajorVersion = ini.ReadString(kSection, kMajorKey, "");
        MinorVersion = ini.ReadString(kSection, kMinorKey, "");
        ZipFileName = ini.ReadString(kSection, kZipKey, "");
        return true;
    } catch (const std::exception& e) {
        Owner->LogError("Following error occured while loading settings from ini file \"" + FileName + "\".");
        Owner->LogError(e.what());
        return false;
    }
}

bool TzrAppLauncherConfig::SaveToIni(const std::string& FileName)
{
    try {
        TzrIni ini(FileName);
        ini.WriteString(kSection, kZipKey, ZipFileName);
        ini.WriteString(kSection, kMajorKey, MajorVersion);
        ini.WriteString(kSection, kMinorKey, MinorVersion);
        return true;
    } catch (const std::exception& e) {
        Owner->LogError("Following error occured while saving settings to ini file \"" + FileName + "\".");
        Owner->LogError(e.what());
        return false;
    }
}
