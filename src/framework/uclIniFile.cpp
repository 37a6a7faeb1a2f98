/*
 * Wraps one owned rtl::TIniFile and forwards every TzrAbsIni call to it unchanged, so results,
 * defaults and errors are those of that class. The file name is checked before the TIniFile is
 * built, because CheckedFileName runs inside the member initialiser. A blank name therefore raises
 * before any file object exists.
 */
#include "framework/uclIniFile.h"

namespace {

// Returns its argument after zrCheckStringParam has checked it. This lets the check run inside the
// constructor's initialiser list, where no statement can come before ini_ is built.
const std::string& CheckedFileName(const std::string& fileName)
{
    zrCheckStringParam(fileName, "FileName");
    return fileName;
}

}  // namespace

// ini_ is set only here and is not reset until destruction, so the forwarding methods below use it
// without a null check.
TzrIni::TzrIni(const std::string& p_FileName) : ini_(std::make_unique<rtl::TIniFile>(CheckedFileName(p_FileName))) {}

TzrIni::~TzrIni() = default;

void TzrIni::DeleteKey(const std::string& p_Section, const std::string& p_Key) { ini_->DeleteKey(p_Section, p_Key); }

void TzrIni::EraseSection(const std::string& p_Section) { ini_->EraseSection(p_Section); }

bool TzrIni::ReadBool(const std::string& p_Section, const std::string& p_Key, bool p_Default)
{
    return ini_->ReadBool(p_Section, p_Key, p_Default);
}

int32_t TzrIni::ReadInteger(const std::string& p_Section, const std::string& p_Key, int32_t p_Default)
{
    return ini_->ReadInteger(p_Section, p_Key, p_Default);
}

void TzrIni::ReadSection(const std::string& p_Section, rtl::TStringList& p_Strings)
{
    ini_->ReadSection(p_Section, p_Strings);
}

void TzrIni::ReadSections(rtl::TStringList& p_Strings) { ini_->ReadSections(p_Strings); }

void TzrIni::ReadSectionValues(const std::string& p_Section, rtl::TStringList& p_Strings)
{
    ini_->ReadSectionValues(p_Section, p_Strings);
}

std::string TzrIni::ReadString(const std::string& p_Section, const std::string& p_Key, const std::string& p_Default)
{
    return ini_->ReadString(p_Section, p_Key, p_Default);
}

bool TzrIni::SectionExists(const std::string& p_Section) { return ini_->SectionExists(p_Section); }

bool TzrIni::ValueExists(const std::string& p_Section, const std::string& p_Key)
{
    return ini_->ValueExists(p_Section, p_Key);
}

void TzrIni::WriteBool(const std::string& p_Section, const std::string& p_Key, bool p_Value)
{
    ini_->WriteBool(p_Section, p_Key, p_Value);
}

void TzrIni::WriteInteger(const std::string& p_Section, const std::string& p_Key, int32_t p_Value)
{
    ini_->WriteInteger(p_Section, p_Key, p_Value);
}

void TzrIni::WriteString(const std::string& p_Section, const std::string& p_Key, const std::string& p_Value)
{
    ini_->WriteString(p_Section, p_Key, p_Value);
}
