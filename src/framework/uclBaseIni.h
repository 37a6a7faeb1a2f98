// TzrAbsIni: the framework's abstract ini-file access: typed reads and writes
// by section and key, section listing and erasing, and numbered lists
// (keys <Prefix>0, <Prefix>1, ...).
#pragma once

#include <cstdint>
#include <string>

#include "framework/uclBaseClasses.h"

namespace rtl {
class TStringList;
}

class TzrAbsIni : public TzrObject {
public:
    // Reads all section names and erases each.
    virtual void EraseAllSections();
    virtual void DeleteKey(const std::string& p_Section, const std::string& p_Key) = 0;
    virtual void EraseSection(const std::string& p_Section) = 0;
    // Erases every section whose name begins with p_Prefix (exact case).
    virtual void EraseSectionsByPrefix(const std::string& p_Prefix);
    virtual TzrAbsIni* GetSelf();
    virtual bool ReadBool(const std::string& p_Section, const std::string& p_Key, bool p_Default) = 0;
    virtual int32_t ReadInteger(const std::string& p_Section, const std::string& p_Key, int32_t p_Default) = 0;
    virtual void ReadSection(const std::string& p_Section, rtl::TStringList& p_Strings) = 0;
    virtual void ReadSections(rtl::TStringList& p_Strings) = 0;
    virtual void ReadSectionValues(const std::string& p_Section, rtl::TStringList& p_Strings) = 0;
    virtual std::string ReadString(const std::string& p_Section, const std::string& p_Key,
                                   const std::string& p_Default) = 0;
    // Clears p_Strings, then adds the values of <Prefix>0, <Prefix>1, ...
    // until one reads blank after trimming (so a gap ends the list).
    virtual void ReadList(const std::string& p_Section, const std::string& p_Prefix, rtl::TStringList& p_Strings);
    virtual bool SectionExists(const std::string& p_Section) = 0;
    virtual bool ValueExists(const std::string& p_Section, const std::string& p_Key) = 0;
    virtual void WriteBool(const std::string& p_Section, const std::string& p_Key, bool p_Value) = 0;
    virtual void WriteInteger(const std::string& p_Section, const std::string& p_Key, int32_t p_Value) = 0;
    virtual void WriteString(const std::string& p_Section, const std::string& p_Key, const std::string& p_Value) = 0;
    // Deletes <Prefix>0, <Prefix>1, ... while they exist, then writes every
    // line of p_Strings as <Prefix><index>.
    virtual void WriteList(const std::string& p_Section, const std::string& p_Prefix,
                           const rtl::TStringList& p_Strings);
};
