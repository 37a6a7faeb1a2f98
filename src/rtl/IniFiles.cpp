#include "rtl/IniFiles.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/FileUtils.h"
#include "rtl/SysUtils.h"

namespace rtl {

// --- TCustomIniFile ------------------------------------------------------------

void TCustomIniFile::ReadSectionValues(const std::string& section, TStringList& strings)
{
    TStringList keys;
    ReadSection(section, keys);
    strings.Clear();
    for (int i = 0; i < keys.Count(); ++i)
        strings.Add(keys[i] + "=" + ReadString(section, keys[i], ""));
}

bool TCustomIniFile::SectionExists(const std::string& section)
{
    TStringList keys;
    ReadSection(section, keys);
    return keys.Count() > 0;
}

bool TCustomIniFile::ValueExists(const std::string& section, const std::string& ident)
{
    TStringList keys;
    ReadSection(section, keys);
    return keys.IndexOf(ident) >= 0;
}

int32_t TCustomIniFile::ReadInteger(const std::string& section, const std::string& ident, int32_t defaultValue)
{
    std::string text = ReadString(section, ident, "");
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text = "$" + text.substr(2);
    return StrToIntDef(text, defaultValue);
}

void TCustomIniFile::WriteInteger(const std::string& section, const std::string& ident, int32_t value)
{
    WriteString(section, ident, IntToStr(value));
}

bool TCustomIniFile::ReadBool(const std::string& section, const std::string& ident, bool defaultValue)
{
    return ReadInteger(section, ident, defaultValue ? 1 : 0) != 0;
}

void TCustomIniFile::WriteBool(const std::string& section, const std::string& ident, bool value)
{
    WriteString(section, ident, value ? "1" : "0");
}

// --- TIniFile --------------------------------------------------------------------

namespace {

// A list of zero-terminated names ending in an empty one, as the profile API
// gives it for a null section or key; grows the buffer until it fits.
void ReadProfileNames(const char* section, const std::string& fileName, TStringList& strings)
{
    std::vector<char> buffer(16384);
    DWORD n;
    for (;;) {
        n = GetPrivateProfileStringA(section, nullptr, nullptr, buffer.data(), static_cast<DWORD>(buffer.size()),
                                     fileName.c_str());
        if (n + 2 < buffer.size())
            break;
        buffer.resize(buffer.size() * 4);
    }
    strings.Clear();
    for (const char* p = buffer.data(); p < buffer.data() + n && *p != '\0'; p += std::strlen(p) + 1)
        strings.Add(p);
}

}  // namespace

TIniFile::~TIniFile() = default;

std::string TIniFile::ReadString(const std::string& section, const std::string& ident, const std::string& defaultValue)
{
    std::vector<char> buffer(2048);
    const DWORD n = GetPrivateProfileStringA(section.c_str(), ident.c_str(), defaultValue.c_str(), buffer.data(),
                                             static_cast<DWORD>(buffer.size()), FileName().c_str());
    return std::string(buffer.data(), n);
}

void TIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value)
{
    if (!WritePrivateProfileStringA(section.c_str(), ident.c_str(), value.c_str(), FileName().c_str()))
        throw EIniFileException("Unable to write to " + FileName());
}

void TIniFile::ReadSection(const std::string& section, TStringList& strings)
{
    ReadProfileNames(section.c_str(), FileName(), strings);
}

void TIniFile::ReadSections(TStringList& strings) { ReadProfileNames(nullptr, FileName(), strings); }

void TIniFile::EraseSection(const std::string& section)
{
    if (!WritePrivateProfileStringA(section.c_str(), nullptr, nullptr, FileName().c_str()))
        throw EIniFileException("Unable to write to " + FileName());
}

void TIniFile::DeleteKey(const std::string& section, const std::string& ident)
{
    WritePrivateProfileStringA(section.c_str(), ident.c_str(), nullptr, FileName().c_str());
}

void TIniFile::UpdateFile() { WritePrivateProfileStringA(nullptr, nullptr, nullptr, FileName().c_str()); }

// --- TMemIniFile -----------------------------------------------------------------

TMemIniFile::TMemIniFile(std::string fileName) : TCustomIniFile(std::move(fileName))
{
    if (FileExists(FileName())) {
        TStringList list;
        list.LoadFromFile(FileName());
        // A file saved as "UTF-8 with BOM" (as editors do) holds UTF-8 text.
        static constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
        if (list.Count() > 0 && list[0].rfind(kUtf8Bom, 0) == 0)
            list.SetText(WideToString(StringToWide(list.Text().substr(3), CP_UTF8)));
        SetStrings(list);
    }
}

TStringList* TMemIniFile::Section(const std::string& section) const
{
    const int i = sections_.IndexOf(section);
    return i < 0 ? nullptr : static_cast<TStringList*>(sections_.Objects(i));
}

TStringList& TMemIniFile::AddSection(const std::string& section)
{
    auto lines = std::make_unique<TStringList>();
    TStringList& result = *lines;
    sections_.AddObject(section, lines.release());
    return result;
}

void TMemIniFile::Clear() { sections_.Clear(); }

void TMemIniFile::SetStrings(const TStringList& list)
{
    Clear();
    TStringList* lines = nullptr;
    for (int i = 0; i < list.Count(); ++i) {
        const std::string s = Trim(list[i]);
        if (s.empty() || s[0] == ';')
            continue;
        if (s[0] == '[' && s.back() == ']' && s.size() >= 2) {
            lines = &AddSection(Trim(s.substr(1, s.size() - 2)));
        } else if (lines != nullptr) {
            const size_t eq = s.find('=');
            if (eq != std::string::npos)
                lines->Add(Trim(s.substr(0, eq)) + "=" + Trim(s.substr(eq + 1)));
            else
                lines->Add(s);
        }
    }
}

void TMemIniFile::GetStrings(TStringList& list) const
{
    list.Clear();
    for (int i = 0; i < sections_.Count(); ++i) {
        list.Add("[" + sections_[i] + "]");
        list.AddStrings(*static_cast<TStringList*>(sections_.Objects(i)));
        list.Add("");
    }
}

std::string TMemIniFile::ReadString(const std::string& section, const std::string& ident,
                                    const std::string& defaultValue)
{
    const TStringList* lines = Section(section);
    if (lines == nullptr)
        return defaultValue;
    const int i = lines->IndexOfName(ident);
    return i < 0 ? defaultValue : lines->ValueFromIndex(i);
}

void TMemIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value)
{
    TStringList* lines = Section(section);
    if (lines == nullptr)
        lines = &AddSection(section);
    const std::string line = ident + "=" + value;
    const int i = lines->IndexOfName(ident);
    if (i >= 0)
        lines->Put(i, line);
    else
        lines->Add(line);
}

void TMemIniFile::ReadSection(const std::string& section, TStringList& strings)
{
    strings.Clear();
    if (const TStringList* lines = Section(section))
        for (int i = 0; i < lines->Count(); ++i)
            strings.Add(lines->Names(i));
}

void TMemIniFile::ReadSections(TStringList& strings)
{
    strings.Clear();
    for (int i = 0; i < sections_.Count(); ++i)
        strings.Add(sections_[i]);
}

void TMemIniFile::ReadSectionValues(const std::string& section, TStringList& strings)
{
    strings.Clear();
    if (const TStringList* lines = Section(section))
        strings.AddStrings(*lines);
}

void TMemIniFile::EraseSection(const std::string& section)
{
    const int i = sections_.IndexOf(section);
    if (i >= 0)
        sections_.Delete(i);
}

void TMemIniFile::DeleteKey(const std::string& section, const std::string& ident)
{
    if (TStringList* lines = Section(section)) {
        const int i = lines->IndexOfName(ident);
        if (i >= 0)
            lines->Delete(i);
    }
}

void TMemIniFile::UpdateFile()
{
    TStringList list;
    GetStrings(list);
    list.SaveToFile(FileName());
}

}  // namespace rtl
