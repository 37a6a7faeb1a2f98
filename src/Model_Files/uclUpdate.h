// One product's install configuration and, later in this unit, the update
// workflow that owns it.
#pragma once

#include <string>

// What a configuration needs of its owner (the product's update object):
// notifications by level (1 error, 2 status line, other levels log only) and
// the protocol text of the server ("http" or "file").
class TzrConfigurationOwner {
public:
    virtual void Notify(const std::string& p_Msg, int p_Level) = 0;
    virtual std::string GetProtocol() const = 0;

protected:
    ~TzrConfigurationOwner() = default;
};

// The install configuration of one product: which zip to fetch, its version,
// the executable, and whether to ask before updating. Read from the server's
// .cnf files (loading several files into one object merges them, the later
// file winning key by key) and from the local settings copy; written to that
// copy after an install. Booleans are stored as "1"/"0".
class TzrConfiguration {
public:
    // A null owner fails the assertion "Parameter p_Owner found nil.".
    explicit TzrConfiguration(TzrConfigurationOwner* p_Owner);
    virtual ~TzrConfiguration() = default;

    std::string BuildNo;
    std::string ConfirmationMessage;
    bool ConfirmBeforeUpdate = false;
    bool Loaded = false;
    std::string ConnectionProfileFileName;
    std::string Description;
    std::string ExeNameWithExtension;
    std::string InstallFolder;
    std::string MajorVersion;
    std::string MinorVersion;
    TzrConfigurationOwner* Owner;
    std::string ServerName;
    bool UpdateMandatory = true;
    std::string ApplicationInstallationZipFileName;

    // Empties the version, file and folder fields; UpdateMandatory := True,
    // ConfirmBeforeUpdate := False. ExeNameWithExtension and
    // ConfirmationMessage keep their values.
    void Clear();
    // Trimmed MajorVersion, MinorVersion and zip name all non-blank.
    bool IsValid() const;
    // The trimmed InstallFolder as a relative URL ("a/b/") under "http", else
    // as a folder path with a trailing backslash; blank stays blank.
    std::string GetInstallFolderPath() const;
    // Reads every key present in SectionName (found ignoring case); absent keys
    // leave their fields unchanged. False (with a notification) when the file
    // or the section is missing or reading fails.
    bool LoadFromIni(const std::string& FileName, const std::string& SectionName);
    bool SaveToIni(const std::string& FileName, const std::string& SectionName);
    // Notifies every field at level 0.
    void LogParameters();

private:
    void Notify(const std::string& msg, int level) { Owner->Notify(msg, level); }
};
