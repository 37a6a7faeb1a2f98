// TzrIni: TzrAbsIni over a Windows private-profile ini file (every write
// reaches the file at once). Errors of the file access raise the class
// library's exceptions to the caller.
#pragma once

#include <memory>
#include <string>

#include "framework/uclBaseIni.h"
#include "rtl/IniFiles.h"

class TzrIni : public TzrAbsIni {
public:
    // A blank p_FileName raises the standard exception
    // "Parameter p_FileName found nil.".
    explicit TzrIni(const std::string& p_FileName);
    ~TzrIni() override;

    void DeleteKey(const std::string& p_Section, const std::string& p_Key) override;
    void EraseSection(const std::string& p_Section) override;
    bool ReadBool(const std::string& p_Section, const std::string& p_Key, bool p_Default) override;
    int32_t ReadInteger(const std::string& p_Section, const std::string& p_Key, int32_t p_Default) override;
    void ReadSection(const std::string& p_Section, rtl::TStringList& p_Strings) override;
    void ReadSections(rtl::TStringList& p_Strings) override;
    void ReadSectionValues(const std::string& p_Section, rtl::TStringList& p_Strings) override;
    std::string ReadString(const std::string& p_Section, const std::string& p_Key,
                           const std::string& p_Default) override;
    bool SectionExists(const std::string& p_Section) override;
    bool ValueExists(const std::string& p_Section, const std::string& p_Key) override;
    void WriteBool(const std::string& p_Section, const std::string& p_Key, bool p_Value) override;
    void WriteInteger(const std::string& p_Section, const std::string& p_Key, int32_t p_Value) override;
    void WriteString(const std::string& p_Section, const std::string& p_Key, const std::string& p_Value) override;

    const std::string& FileName() const noexcept { return ini_->FileName(); }

private:
    std::unique_ptr<rtl::TIniFile> ini_;
};
