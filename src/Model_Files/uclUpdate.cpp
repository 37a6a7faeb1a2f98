#include "Model_Files/uclUpdate.h"

#include "framework/uclBaseClasses.h"
#include "framework/uclIniFile.h"
#include "rtl/FileUtils.h"
#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

using rtl::Trim;

TzrConfiguration::TzrConfiguration(TzrConfigurationOwner* p_Owner) : Owner(p_Owner)
{
    ZR_ASSERT_PARAM(p_Owner, "Owner", "Model_Files\\uclUpdate");
}

void TzrConfiguration::Clear()
{
    ApplicationInstallationZipFileName.clear();
    MajorVersion.clear();
    MinorVersion.clear();
    BuildNo.clear();
    Description.clear();
    ConnectionProfileFileName.clear();
    InstallFolder.clear();
    ServerName.clear();
    UpdateMandatory = true;
    ConfirmBeforeUpdate = false;
}

bool TzrConfiguration::IsValid() const
{
    return !Trim(MajorVersion).empty() && !Trim(MinorVersion).empty() &&
           !Trim(ApplicationInstallationZipFileName).empty();
}

std::string TzrConfiguration::GetInstallFolderPath() const
{
    std::string folder = Trim(InstallFolder);
    if (folder.empty())
        return folder;
    if (rtl::SameText(Owner->GetProtocol(), "http"))
        return rtl::StringReplace(folder, "\\", "/", rtl::rfReplaceAll) + "/";
    folder = rtl::StringReplace(folder, "/", "\\", rtl::rfReplaceAll);
    return rtl::IncludeTrailingPathDelimiter(folder);
}

bool TzrConfiguration::LoadFromIni(const std::string& FileName, const std::string& SectionName)
{
    Notify("Loading configuration from ini file..", 0);
    if (!rtl::FileExists(FileName)) {
        Notify("Configuration file not found at: " + FileName, 0);
        return false;
    }
    try {
        TzrIni ini(FileName);
        rtl::TStringList sections;
        ini.ReadSections(sections);
        bool found = false;
        for (int i = 0; i < sections.Count() && !found; ++i)
            found = rtl::SameText(sections[i], SectionName);
        if (!found) {
            Notify("Section \"" + SectionName + "\" does not exists in configuration file.", 0);
            return false;
        }
        auto text = [&](const char* key, std::string& field) {
            if (ini.ValueExists(SectionName, key))
                field = ini.ReadString(SectionName, key, field);
        };
        auto flag = [&](const char* key, bool& field, bool unparsed) {
            if (ini.ValueExists(SectionName, key))
                field = ini.ReadBool(SectionName, key, unparsed);
        };
        text("ApplicationInstallationZipFileName", ApplicationInstallationZipFileName);
        text("MajorVersion", MajorVersion);
        text("MinorVersion", MinorVersion);
        text("BuildNo", BuildNo);
        text("Description", Description);
        flag("UpdateMandatory", UpdateMandatory, true);
        flag("ConfirmBeforeUpdate", ConfirmBeforeUpdate, false);
        text("ConnectionProfileFileName", ConnectionProfileFileName);
        text("ExeNameWithExtension", ExeNameWithExtension);
        text("ConfirmationMessage", ConfirmationMessage);
        text("ServerName", ServerName);
        text("InstallFolder", InstallFolder);
        return true;
    } catch (const std::exception& e) {
        Notify("Following error occured while loading settings from ini file \"" + FileName + "\".", 1);
        Notify(e.what(), 1);
        return false;
    }
}

bool TzrConfiguration::SaveToIni(const std::string& FileName, const std::string& SectionName)
{
    Notify("Saving configuration to ini file...", 0);
    try {
        zrCheckStringParam(FileName, "IniFileName");
        zrCheckStringParam(SectionName, "SectionName");
        TzrIni ini(FileName);
        ini.WriteString(SectionName, "ApplicationInstallationZipFileName", ApplicationInstallationZipFileName);
        ini.WriteString(SectionName, "MajorVersion", MajorVersion);
        ini.WriteString(SectionName, "MinorVersion", MinorVersion);
        ini.WriteString(SectionName, "BuildNo", BuildNo);
        ini.WriteString(SectionName, "Description", Description);
        ini.WriteBool(SectionName, "UpdateMandatory", UpdateMandatory);
        ini.WriteBool(SectionName, "ConfirmBeforeUpdate", ConfirmBeforeUpdate);
        ini.WriteString(SectionName, "ConnectionProfileFileName", ConnectionProfileFileName);
        ini.WriteString(SectionName, "ExeNameWithExtension", ExeNameWithExtension);
        ini.WriteString(SectionName, "ConfirmationMessage", ConfirmationMessage);
        ini.WriteString(SectionName, "InstallFolder", InstallFolder);
        ini.WriteString(SectionName, "ServerName", ServerName);
        return true;
    } catch (const std::exception& e) {
        Notify("Following error occured while saving settings to ini file \"" + FileName + "\".", 1);
        Notify(e.what(), 1);
        return false;
    }
}

void TzrConfiguration::LogParameters()
{
    auto yesNo = [](bool value) { return std::string(value ? "True" : "False"); };
    Notify("Configuration Parameters:", 0);
    Notify("  ExeName              :" + ExeNameWithExtension, 0);
    Notify("  InstallFolder        :" + InstallFolder, 0);
    Notify("  ZipFileName          :" + ApplicationInstallationZipFileName, 0);
    Notify("  Servername           :" + ServerName, 0);
    Notify("  MajorVersion         :" + MajorVersion, 0);
    Notify("  MinorVersion         :" + MinorVersion, 0);
    Notify("  BuildNo              :" + BuildNo, 0);
    Notify("  Description          :" + Description, 0);
    Notify("  UpdateMandatory      :" + yesNo(UpdateMandatory), 0);
    Notify("  ConfirmBeforeUpdate  :" + yesNo(ConfirmBeforeUpdate), 0);
    Notify("  ConnectionProfileName:" + ConnectionProfileFileName, 0);
    Notify("  ConfirmationMsg      :" + ConfirmationMessage, 0);
}
