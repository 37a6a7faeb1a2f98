// TRegistry: one open key at a time below a root key (HKEY_CURRENT_USER by
// default), with string values and key tests.
//
// OpenKey takes a path relative to the open key, or to the root when nothing
// is open or the path starts with "\". Reads of a missing value answer "";
// a value of another type raises ERegistryException "Invalid data type for
// '<name>'"; a failed write raises ERegistryException "Failed to set data for
// '<name>'".
#pragma once

#include <windows.h>

#include <string>

#include "rtl/Handles.h"
#include "rtl/Object.h"

namespace rtl {

class TStringList;

class TRegistry : public TObject {
public:
    explicit TRegistry(REGSAM access = KEY_ALL_ACCESS) : access_(access) {}
    ~TRegistry() override { CloseKey(); }

    HKEY RootKey() const noexcept { return rootKey_; }
    void SetRootKey(HKEY rootKey);  // closes the open key
    HKEY CurrentKey() const noexcept { return currentKey_.get(); }
    const std::string& CurrentPath() const noexcept { return currentPath_; }
    REGSAM Access() const noexcept { return access_; }
    void SetAccess(REGSAM access) noexcept { access_ = access; }

    bool OpenKey(const std::string& key, bool canCreate);
    bool OpenKeyReadOnly(const std::string& key);
    void CloseKey() noexcept;
    bool KeyExists(const std::string& key);
    bool CreateKey(const std::string& key);
    // Deletes the key with all its subkeys.
    bool DeleteKey(const std::string& key);

    bool ValueExists(const std::string& name) const;
    std::string ReadString(const std::string& name) const;
    void WriteString(const std::string& name, const std::string& value);
    bool DeleteValue(const std::string& name);
    void GetValueNames(TStringList& strings) const;
    void GetKeyNames(TStringList& strings) const;

private:
    HKEY BaseKey(bool relative) const noexcept;

    HKEY rootKey_ = HKEY_CURRENT_USER;
    RegKey currentKey_;
    std::string currentPath_;
    REGSAM access_;
};

}  // namespace rtl
