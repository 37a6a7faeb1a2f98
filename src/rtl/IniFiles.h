// Ini files of the class-library layer.
//
// TCustomIniFile is the common interface with the typed reads and writes
// built on ReadString/WriteString. TIniFile goes through the Windows
// private-profile API (GetPrivateProfileString/WritePrivateProfileString):
// every write reaches the file at once. TMemIniFile reads the whole file into
// memory on creation and writes it back only on UpdateFile.
//
// Integers are read through StrToIntDef ("0x" prefixes are accepted as hex);
// Booleans are written "1"/"0" and read as any non-zero integer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rtl/Object.h"
#include "rtl/StringList.h"

namespace rtl {

class TCustomIniFile : public TObject {
public:
    explicit TCustomIniFile(std::string fileName) : fileName_(std::move(fileName)) {}
    const std::string& FileName() const noexcept { return fileName_; }

    virtual std::string ReadString(const std::string& section, const std::string& ident,
                                   const std::string& defaultValue) = 0;
    virtual void WriteString(const std::string& section, const std::string& ident, const std::string& value) = 0;
    virtual void ReadSection(const std::string& section, TStringList& strings) = 0;    // key names
    virtual void ReadSections(TStringList& strings) = 0;                               // section names
    virtual void ReadSectionValues(const std::string& section, TStringList& strings);  // Name=Value lines
    virtual void EraseSection(const std::string& section) = 0;
    virtual void DeleteKey(const std::string& section, const std::string& ident) = 0;
    virtual void UpdateFile() = 0;

    // A section exists when it has at least one key; a value when its key is listed.
    bool SectionExists(const std::string& section);
    virtual bool ValueExists(const std::string& section, const std::string& ident);

    int32_t ReadInteger(const std::string& section, const std::string& ident, int32_t defaultValue);
    void WriteInteger(const std::string& section, const std::string& ident, int32_t value);
    bool ReadBool(const std::string& section, const std::string& ident, bool defaultValue);
    void WriteBool(const std::string& section, const std::string& ident, bool value);

private:
    std::string fileName_;
};

// Over the private-profile API. A file name without a folder means a file in
// the Windows folder (as the API does), so callers pass full paths. Failed
// writes raise EIniFileException "Unable to write to <file>".
class TIniFile : public TCustomIniFile {
public:
    using TCustomIniFile::TCustomIniFile;
    ~TIniFile() override;

    std::string ReadString(const std::string& section, const std::string& ident,
                           const std::string& defaultValue) override;
    void WriteString(const std::string& section, const std::string& ident, const std::string& value) override;
    void ReadSection(const std::string& section, TStringList& strings) override;
    void ReadSections(TStringList& strings) override;
    void EraseSection(const std::string& section) override;
    void DeleteKey(const std::string& section, const std::string& ident) override;
    void UpdateFile() override;  // flushes the system's cache of the file
};

// In memory; sections and keys compare without case. Lines are trimmed,
// blank lines and lines starting with ";" are skipped, and blanks around the
// first "=" are dropped when the file is read. The file is read as text in
// the ANSI code page, or as UTF-8 (taken into the ANSI code page) when it
// starts with the UTF-8 byte-order mark.
class TMemIniFile : public TCustomIniFile {
public:
    explicit TMemIniFile(std::string fileName);

    std::string ReadString(const std::string& section, const std::string& ident,
                           const std::string& defaultValue) override;
    void WriteString(const std::string& section, const std::string& ident, const std::string& value) override;
    void ReadSection(const std::string& section, TStringList& strings) override;
    void ReadSections(TStringList& strings) override;
    void ReadSectionValues(const std::string& section, TStringList& strings) override;
    void EraseSection(const std::string& section) override;
    void DeleteKey(const std::string& section, const std::string& ident) override;
    // Writes "[Section]", its lines and a blank line for every section.
    void UpdateFile() override;

    void Clear();
    void GetStrings(TStringList& list) const;
    void SetStrings(const TStringList& list);

private:
    TStringList* Section(const std::string& section) const;  // nullptr when missing
    TStringList& AddSection(const std::string& section);

    TStringList sections_{true};  // section name -> owned TStringList of lines
};

}  // namespace rtl
