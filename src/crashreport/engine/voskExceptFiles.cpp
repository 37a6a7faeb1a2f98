#include "crashreport/engine/voskExceptFiles.h"

#include <aclapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"

namespace crashreport {

std::string GetModuleFileNameText(HMODULE Module)
{
    char name[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(Module, name, MAX_PATH);
    return std::string(name, std::min<DWORD>(length, MAX_PATH));
}

std::string ExtractName(const std::string& Path)
{
    const size_t slash = Path.rfind('\\');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string ExtractFolder(const std::string& Path)
{
    const size_t slash = Path.rfind('\\');
    return slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
}

std::string RemoveExtension(const std::string& Name)
{
    const size_t dot = Name.rfind('.');
    return dot == std::string::npos ? Name : Name.substr(0, dot);
}

std::string SettingFileName(const std::string& Name, const char* What)
{
    std::string bare = BareFileName(Name);
    if (bare.empty() && !Name.empty())
        OutputDebugStringA(
            ("voskExcept: the file name \"" + Name + "\" of " + What + " names no file; it is not used").c_str());
    return bare;
}

std::string ExtractRoot(const std::string& Path)
{
    if (Path.size() < 2)
        return Path;
    if (Path[0] == '\\' && Path[1] == '\\') {
        // Server and share: up to the second backslash from the fourth character on.
        size_t end = Path.find('\\', 3);
        if (end != std::string::npos)
            end = Path.find('\\', end + 1);
        return end == std::string::npos ? Path + "\\" : Path.substr(0, end + 1);
    }
    if (Path[1] == ':')
        return Path.substr(0, 1) + ":\\";
    return Path;
}

std::string ExpandFileName(const std::string& Name)
{
    const std::string exe = GetModuleFileNameText(nullptr);
    const bool drive =
        Name.size() > 2 && Name[1] == ':' && ((Name[0] >= 'A' && Name[0] <= 'Z') || (Name[0] >= 'a' && Name[0] <= 'z'));
    std::string path;
    if (Name.size() <= 2 || (Name[0] != '\\' && !drive))
        path = ExtractFolder(exe) + Name;
    else if (Name[0] == '\\' && Name[1] != '\\')
        path = ExtractRoot(exe) + Name.substr(1);
    else
        path = Name;

    // The folders below the root, without "." and without each folder that a
    // ".." follows, worked from the end.
    std::string root = ExtractRoot(path);
    if (root.empty() || root.back() != '\\' || path.compare(0, root.size(), root) != 0)
        root.clear();
    std::vector<std::string> parts;
    const std::string rest = path.substr(root.size());
    for (size_t start = 0;;) {
        const size_t slash = rest.find('\\', start);
        parts.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    std::vector<std::string> kept;  // from the end
    int skip = 0;
    for (size_t n = parts.size(); n-- > 0;) {
        if (parts[n] == "..")
            ++skip;
        else if (parts[n] == ".")
            continue;
        else if (skip > 0)
            --skip;
        else
            kept.push_back(parts[n]);
    }
    for (; skip > 0; --skip)
        kept.push_back("..");
    std::string result = root;
    for (size_t n = kept.size(); n-- > 0;)
        result += kept[n] + (n > 0 ? "\\" : "");
    return result;
}

bool GetReporterTempFolder(std::string& Folder)
{
    Folder.clear();
    char temp[MAX_PATH + 1];
    const DWORD length = GetTempPathA(MAX_PATH, temp);
    if (length == 0 || length > MAX_PATH)
        return false;
    std::string folder(temp, length);
    if (folder.back() != '\\')
        folder += '\\';
    CreateDirectoryA(folder.c_str(), nullptr);
    folder += RemoveExtension(ExtractName(GetModuleFileNameText(nullptr))) + ".voskExcept";
    if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    Folder = folder + "\\";
    return true;
}

namespace {

// What lets a holder add, change or remove what a folder holds, or change
// who may.
constexpr ACCESS_MASK kFolderChangeRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                            FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                            GENERIC_ALL | MAXIMUM_ALLOWED;

// Whether Sid is this account (User), the system or the administrators.
bool TrustedSid(PSID Sid, PSID User)
{
    if (EqualSid(Sid, User))
        return true;
    for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid})
        if (IsWellKnownSid(Sid, type))
            return true;
    return false;
}

bool OnlyTrustedMayChange(HANDLE Folder)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(Folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const rtl::LocalMemory descriptorOwner(descriptor);
    const TTokenUser user;
    // No access list lets everybody in.
    return owner != nullptr && dacl != nullptr && user.Sid() != nullptr && TrustedSid(owner, user.Sid()) &&
           AllowedEntriesPass(dacl, [&](PSID Sid, ACCESS_MASK Rights) {
               return (Rights & kFolderChangeRights) == 0 || TrustedSid(Sid, user.Sid());
           });
}

// Folder without the "\" that may end it (a root keeps it).
std::string WithoutTrailingSlash(std::string Folder)
{
    while (Folder.size() > 3 && Folder.back() == '\\')
        Folder.pop_back();
    return Folder;
}

// Folder (with or without its trailing "\") opened for Access and held
// without sharing its removal, so that the folder looked at is the folder
// used; nil when it is no folder or a link to another place (a junction, a
// symbolic link: asked of the handle and, once it is held, of the name, as
// a file system may tell it only there).
rtl::FileHandle OpenPlainFolder(const std::string& Folder, DWORD Access)
{
    const std::string folder = WithoutTrailingSlash(Folder);
    rtl::FileHandle handle(CreateFileA(folder.c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle || !GetFileInformationByHandle(handle.get(), &info))
        return {};
    const DWORD named = GetFileAttributesA(folder.c_str());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        ((info.dwFileAttributes | named) & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return {};
    return handle;
}

}  // namespace

bool OwnFolder(const std::string& Folder, rtl::FileHandle* Keep)
{
    TOwnAccountAttributes security(true);
    CreateDirectoryA(WithoutTrailingSlash(Folder).c_str(), &security.Attributes);
    rtl::FileHandle handle = OpenPlainFolder(Folder, READ_CONTROL | FILE_LIST_DIRECTORY);
    if (!handle || !OnlyTrustedMayChange(handle.get()))
        return false;
    if (Keep != nullptr)
        *Keep = std::move(handle);
    return true;
}

void DeleteFolderFiles(const std::string& Folder)
{
    {
        // A link to another folder is neither emptied nor removed: what it
        // leads to is none of the reporter's.
        const rtl::FileHandle held = OpenPlainFolder(Folder, FILE_LIST_DIRECTORY);
        if (!held)
            return;
        WIN32_FIND_DATAA data;
        rtl::FindHandle find(FindFirstFileA((Folder + "*").c_str(), &data));
        if (find) {
            do {
                if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                    const std::string file = Folder + data.cFileName;
                    SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);
                    DeleteFileA(file.c_str());
                }
            } while (FindNextFileA(find.get(), &data));
        }
    }
    RemoveDirectoryA(Folder.c_str());
}

bool ProcessRuns(DWORD ProcessId)
{
    rtl::KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, ProcessId));
    return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

DWORD ProcessIdOfName(const char* Name, const char* Prefix)
{
    const size_t prefix = std::strlen(Prefix);
    if (_strnicmp(Name, Prefix, prefix) != 0)
        return 0;
    DWORD id = 0;
    const char* p = Name + prefix;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p)
        id = id * 16 +
             static_cast<DWORD>(std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (*p | 0x20) - 'a' + 10);
    return p != Name + prefix && *p == '-' ? id : 0;
}

void DeleteReporterTempFolder(bool IncludeOwnSends)
{
    std::string folder;
    if (!GetReporterTempFolder(folder))
        return;
    std::vector<std::string> sendFolders;
    WIN32_FIND_DATAA data;
    rtl::FindHandle find(FindFirstFileA((folder + "send*").c_str(), &data));
    if (find) {
        do {
            const DWORD owner = ProcessIdOfName(data.cFileName, "send");
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || owner == 0)
                continue;
            // A send of a running process (this one's too, once it runs)
            // may still use its folder.
            const bool own = owner == GetCurrentProcessId();
            if (own ? IncludeOwnSends : !ProcessRuns(owner))
                sendFolders.push_back(folder + data.cFileName + "\\");
        } while (FindNextFileA(find.get(), &data));
    }
    find.reset();
    for (const std::string& send : sendFolders)
        DeleteFolderFiles(send);
    DeleteFolderFiles(folder);
}

}  // namespace crashreport
