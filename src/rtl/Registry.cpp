#include "rtl/Registry.h"

#include <algorithm>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/StringList.h"

namespace rtl {

namespace {

bool IsRelative(const std::string& key) { return key.empty() || key[0] != '\\'; }

std::string WithoutLeadingDelimiter(const std::string& key) { return IsRelative(key) ? key : key.substr(1); }

// Deletes the subkeys of key (opened by name below parent), then the key.
bool DeleteKeyTree(HKEY parent, const std::string& name)
{
    HKEY raw = nullptr;
    if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ | KEY_WRITE, &raw) != ERROR_SUCCESS)
        return false;
    RegKey key(raw);
    for (;;) {
        char sub[256];
        DWORD length = sizeof sub;
        if (RegEnumKeyExA(key.get(), 0, sub, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        if (!DeleteKeyTree(key.get(), std::string(sub, length)))
            return false;
    }
    key.reset();
    return RegDeleteKeyA(parent, name.c_str()) == ERROR_SUCCESS;
}

}  // namespace

void TRegistry::SetRootKey(HKEY rootKey)
{
    CloseKey();
    rootKey_ = rootKey;
}

HKEY TRegistry::BaseKey(bool relative) const noexcept
{
    return (currentKey_ && relative) ? currentKey_.get() : rootKey_;
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate)
{
    const bool relative = IsRelative(key);
    const std::string path = WithoutLeadingDelimiter(key);
    HKEY opened = nullptr;
    LONG result;
    if (!canCreate || path.empty()) {
        result = RegOpenKeyExA(BaseKey(relative), path.c_str(), 0, access_, &opened);
    } else {
        DWORD disposition = 0;
        result = RegCreateKeyExA(BaseKey(relative), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access_, nullptr,
                                 &opened, &disposition);
    }
    if (result != ERROR_SUCCESS)
        return false;
    const std::string newPath = (currentKey_ && relative) ? currentPath_ + "\\" + path : path;
    currentKey_.reset(opened);
    currentPath_ = newPath;
    return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key)
{
    const REGSAM saved = access_;
    access_ = KEY_READ;
    const bool opened = OpenKey(key, false);
    access_ = saved;
    return opened;
}

void TRegistry::CloseKey() noexcept
{
    currentKey_.reset();
    currentPath_.clear();
}

bool TRegistry::KeyExists(const std::string& key)
{
    HKEY opened = nullptr;
    const bool relative = IsRelative(key);
    if (RegOpenKeyExA(BaseKey(relative), WithoutLeadingDelimiter(key).c_str(), 0,
                      STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &opened) != ERROR_SUCCESS)
        return false;
    RegCloseKey(opened);
    return true;
}

bool TRegistry::CreateKey(const std::string& key)
{
    HKEY created = nullptr;
    const bool relative = IsRelative(key);
    if (RegCreateKeyExA(BaseKey(relative), WithoutLeadingDelimiter(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        access_, nullptr, &created, nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(created);
    return true;
}

bool TRegistry::DeleteKey(const std::string& key)
{
    const std::string path = WithoutLeadingDelimiter(key);
    if (path.empty())
        return false;
    return DeleteKeyTree(BaseKey(IsRelative(key)), path);
}

bool TRegistry::ValueExists(const std::string& name) const
{
    return currentKey_ &&
           RegQueryValueExA(currentKey_.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::string TRegistry::ReadString(const std::string& name) const
{
    if (!currentKey_)
        return std::string();
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(currentKey_.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::string();
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw ERegistryException("Invalid data type for '" + name + "'");
    std::vector<char> buffer(size + 1);
    if (RegQueryValueExA(currentKey_.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &size) != ERROR_SUCCESS)
        return std::string();
    buffer[std::min<size_t>(size, buffer.size() - 1)] = '\0';
    return std::string(buffer.data());  // up to the terminator
}

void TRegistry::WriteString(const std::string& name, const std::string& value)
{
    if (!currentKey_ ||
        RegSetValueExA(currentKey_.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1)) != ERROR_SUCCESS)
        throw ERegistryException("Failed to set data for '" + name + "'");
}

bool TRegistry::DeleteValue(const std::string& name)
{
    return currentKey_ && RegDeleteValueA(currentKey_.get(), name.c_str()) == ERROR_SUCCESS;
}

void TRegistry::GetValueNames(TStringList& strings) const
{
    strings.Clear();
    if (!currentKey_)
        return;
    DWORD maxLength = 0;
    RegQueryInfoKeyA(currentKey_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxLength,
                     nullptr, nullptr, nullptr);
    std::vector<char> buffer(maxLength + 1 > 256 ? maxLength + 1 : 256);
    for (DWORD i = 0;; ++i) {
        DWORD length = static_cast<DWORD>(buffer.size());
        if (RegEnumValueA(currentKey_.get(), i, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        strings.Add(std::string(buffer.data(), length));
    }
}

void TRegistry::GetKeyNames(TStringList& strings) const
{
    strings.Clear();
    if (!currentKey_)
        return;
    for (DWORD i = 0;; ++i) {
        char buffer[256];
        DWORD length = sizeof buffer;
        if (RegEnumKeyExA(currentKey_.get(), i, buffer, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        strings.Add(std::string(buffer, length));
    }
}

}  // namespace rtl
