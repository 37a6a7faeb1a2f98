/*
 * Gives TzrAbsIni the operations built only from its abstract members. Sections are erased by
 * listing them first through ReadSections. Numbered lists are stored as keys <Prefix>0, <Prefix>1
 * and so on.
 */
#include "framework/uclBaseIni.h"

#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

void TzrAbsIni::EraseAllSections()
{
    rtl::TStringList sections;
    ReadSections(sections);
    for (int i = 0; i < sections.Count(); ++i)
        EraseSection(sections[i]);
}

void TzrAbsIni::EraseSectionsByPrefix(const std::string& p_Prefix)
{
    rtl::TStringList sections;
    ReadSections(sections);
    for (int i = 0; i < sections.Count(); ++i)
        if (sections[i].compare(0, p_Prefix.size(), p_Prefix) == 0)
            EraseSection(sections[i]);
}

TzrAbsIni* TzrAbsIni::GetSelf() { return this; }

void TzrAbsIni::ReadList(const std::string& p_Section, const std::string& p_Prefix, rtl::TStringList& p_Strings)
{
    p_Strings.Clear();
    for (int i = 0;; ++i) {
        const std::string value = ReadString(p_Section, p_Prefix + rtl::IntToStr(i), "");
        if (rtl::Trim(value).empty())
            break;
        p_Strings.Add(value);
    }
}

void TzrAbsIni::WriteList(const std::string& p_Section, const std::string& p_Prefix, const rtl::TStringList& p_Strings)
{
    // Old keys are removed first so that a shorter new list leaves no stale tail. Deletion stops
    // at the first missing index, much as ReadList stops at the first blank value.
    for (int i = 0; ValueExists(p_Section, p_Prefix + rtl::IntToStr(i)); ++i)
        DeleteKey(p_Section, p_Prefix + rtl::IntToStr(i));
    for (int i = 0; i < p_Strings.Count(); ++i)
        WriteString(p_Section, p_Prefix + rtl::IntToStr(i), p_Strings[i]);
}
