#include "LibraryUpdate.h"

#include <windows.h>
#include <oleauto.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "VelmoraLauncher.h"

namespace hostupdate {

namespace {

// The files of a library update, in the order they are put in place: the
// library first (a Launcher.vosk of another build is ignored by it).
const char* const kFiles[] = {"Launcher.dll", "Launcher.vosk"};
// Larger files are no library update.
constexpr uint32_t kMaxSize = 256u * 1024 * 1024;
// Deflate makes at most 1032 bytes of one: an entry that claims more than
// its packed bytes can hold lies about its size.
constexpr uint64_t kMaxDeflateRatio = 1032;

std::string SystemText(DWORD error)
{
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = text != nullptr ? text : "error " + std::to_string(error);
    LocalFree(text);
    while (!result.empty() && (result.back() == '\r' || result.back() == '\n' || result.back() == ' '))
        result.pop_back();
    return result;
}

uint32_t Get16(const std::vector<unsigned char>& d, size_t at) { return d[at] | d[at + 1] << 8; }
uint32_t Get32(const std::vector<unsigned char>& d, size_t at)
{
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& data, std::string& error)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open the zip: " + SystemText(GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart <= kMaxSize;
    if (ok) {
        data.resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        ok = data.empty() ||
             (ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &read, nullptr) && read == data.size());
    }
    CloseHandle(file);
    if (!ok)
        error = "cannot read the zip";
    return ok;
}

// A zip entry found in the central directory.
struct Entry {
    uint32_t method = 0, flags = 0, crc = 0, packed = 0, size = 0, localOffset = 0;
};

// The central directory's entries of the zip by name (top level only).
bool FindEntry(const std::vector<unsigned char>& zip, const std::string& name, Entry& entry, bool& found)
{
    found = false;
    if (zip.size() < 22)
        return false;
    size_t end = std::string::npos;
    const size_t lowest = zip.size() > 22 + 65535 ? zip.size() - 22 - 65535 : 0;
    for (size_t at = zip.size() - 22 + 1; at-- > lowest;) {
        if (Get32(zip, at) == 0x06054b50 && at + 22 + Get16(zip, at + 20) == zip.size()) {
            end = at;
            break;
        }
    }
    if (end == std::string::npos)
        return false;
    const uint32_t count = Get16(zip, end + 10);
    size_t at = Get32(zip, end + 16);
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 46 > end || Get32(zip, at) != 0x02014b50)
            return false;
        const uint32_t nameLength = Get16(zip, at + 28);
        const size_t next = at + 46 + nameLength + Get16(zip, at + 30) + Get16(zip, at + 32);
        if (next > end)
            return false;
        const std::string entryName(reinterpret_cast<const char*>(&zip[at + 46]), nameLength);
        if (lstrcmpiA(entryName.c_str(), name.c_str()) == 0) {
            entry.flags = Get16(zip, at + 8);
            entry.method = Get16(zip, at + 10);
            entry.crc = Get32(zip, at + 16);
            entry.packed = Get32(zip, at + 20);
            entry.size = Get32(zip, at + 24);
            entry.localOffset = Get32(zip, at + 42);
            found = true;
            return true;
        }
        at = next;
    }
    return true;
}

// The entry's bytes, checked against its size and CRC.
bool EntryData(const std::vector<unsigned char>& zip, const Entry& entry, std::vector<unsigned char>& out)
{
    if ((entry.flags & 1) != 0 || entry.size > kMaxSize || entry.localOffset + 30ull > zip.size() ||
        Get32(zip, entry.localOffset) != 0x04034b50)
        return false;
    const uint64_t start =
        entry.localOffset + 30ull + Get16(zip, entry.localOffset + 26) + Get16(zip, entry.localOffset + 28);
    if (start + entry.packed > zip.size())
        return false;
    // The size is held against what the zip holds before anything is
    // allocated for it.
    if ((entry.method == 0 && entry.packed != entry.size) ||
        (entry.method == 8 && entry.size > entry.packed * kMaxDeflateRatio))
        return false;
    out.assign(entry.size, 0);
    if (entry.method == 0) {
        std::memcpy(out.data(), &zip[start], entry.size);
    } else if (entry.method == 8) {
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return false;
        stream.next_in = const_cast<unsigned char*>(&zip[start]);
        stream.avail_in = entry.packed;
        stream.next_out = out.data();
        stream.avail_out = entry.size;
        const int result = inflate(&stream, Z_FINISH);
        const bool whole = result == Z_STREAM_END && stream.total_out == entry.size;
        inflateEnd(&stream);
        if (!whole)
            return false;
    } else {
        return false;
    }
    return crc32(0, out.data(), static_cast<uInt>(out.size())) == entry.crc;
}

// Whether the bytes are a 32-bit (x86) Windows DLL.
bool IsX86Dll(const std::vector<unsigned char>& image)
{
    if (image.size() < 64 || image[0] != 'M' || image[1] != 'Z')
        return false;
    const uint32_t pe = Get32(image, 0x3C);
    if (pe > image.size() - 24 || Get32(image, pe) != 0x00004550)
        return false;
    return Get16(image, pe + 4) == IMAGE_FILE_MACHINE_I386 && (Get16(image, pe + 22) & IMAGE_FILE_DLL) != 0;
}

std::wstring Wide(const std::string& text)
{
    std::wstring wide(text.size(), L'\0');
    wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                                        wide.data(), static_cast<int>(wide.size()))));
    return wide;
}

// The path under which the system reaches the object of the handle; empty
// when it does not say.
std::wstring FinalPath(HANDLE handle)
{
    wchar_t path[MAX_PATH * 2] = {};
    const DWORD length =
        GetFinalPathNameByHandleW(handle, path, static_cast<DWORD>(std::size(path)), FILE_NAME_NORMALIZED);
    return length > 0 && length < std::size(path) ? std::wstring(path, length) : std::wstring();
}

// Opens the file at path only when it is a file of its own in its folder:
// no link or other reparse point (under Wine a symbolic link shows as a plain
// file, so the file must be reached at that very path), and, with single,
// no other names (hard links). Others may have put something under the name;
// what is not such a file is never written, moved or deleted.
HANDLE OpenOwnFile(const std::string& path, DWORD access, bool single)
{
    HANDLE file = CreateFileA(path.c_str(), access | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return file;
    const std::string folderPath = path.substr(0, path.rfind('\\'));
    HANDLE folder =
        CreateFileA(folderPath.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    std::wstring expected;
    if (folder != INVALID_HANDLE_VALUE) {
        expected = FinalPath(folder);
        CloseHandle(folder);
    }
    expected += Wide(path.substr(path.rfind('\\')));
    const std::wstring reached = FinalPath(file);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    FILE_STANDARD_INFO standard{};
    const bool own = GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
                     (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                     GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
                     (!single || standard.NumberOfLinks == 1) && !reached.empty() &&
                     CompareStringOrdinal(reached.c_str(), -1, expected.c_str(), -1, TRUE) == CSTR_EQUAL;
    if (own)
        return file;
    CloseHandle(file);
    SetLastError(ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
}

// Deletes what the handle (opened with DELETE access) refers to, and closes it.
bool DeleteThrough(HANDLE file)
{
    FILE_DISPOSITION_INFO disposition{TRUE};
    const bool deleted = SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(deleted ? ERROR_SUCCESS : error);
    return deleted;
}

// Renames what the handle (opened with DELETE access) refers to over path.
bool RenameThrough(HANDLE file, const std::string& path)
{
    const std::wstring target = Wide(path);
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.c_str(), rename->FileNameLength);
    return SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()));
}

// Frees the name: a file of its own there is deleted (a second name of a
// file too: the file keeps its other names). False (and left as it is) when
// something else stands there.
bool RemoveOwn(const std::string& path)
{
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND)
        return true;
    const HANDLE file = OpenOwnFile(path, DELETE, false);
    return file != INVALID_HANDLE_VALUE && DeleteThrough(file);
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('\\') + 1); }

// What the system says; for a name that another object stands under, that.
std::string FileError(const std::string& path, DWORD error)
{
    return error == ERROR_CANT_ACCESS_FILE
               ? NameOf(path) +
                     " is no file of the launcher program's own (a link, a folder or a file with other names); it is "
                     "left as it is"
               : SystemText(error);
}

// Whether the staged file is a file of the host's own (else nothing of it is
// loaded, and Done says why it stays staged as Target).
bool IsOwnFile(const std::string& staged, std::vector<TInstalled>& Done, const std::string& Target)
{
    const HANDLE file = OpenOwnFile(staged, 0, true);
    if (file == INVALID_HANDLE_VALUE) {
        Done.push_back({Target, FileError(staged, GetLastError())});
        return false;
    }
    CloseHandle(file);
    return true;
}

// Writes the bytes to "<path>.new", through a new file "<path>.new.part"
// renamed over it (which replaces the name, never what a link there leads to).
bool WriteStaged(const std::string& path, const std::vector<unsigned char>& data, std::string& error)
{
    const std::string part = path + ".new.part";
    const auto create = [&] {
        return CreateFileA(part.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    HANDLE file = create();
    // Left by a start that ended while it wrote.
    if (file == INVALID_HANDLE_VALUE &&
        (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) && RemoveOwn(part))
        file = create();
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot write " + NameOf(part) + " beside the launcher program: " + FileError(part, GetLastError());
        return false;
    }
    DWORD written = 0;
    bool ok = data.empty() || (WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                               written == data.size());
    ok = ok && FlushFileBuffers(file) && RenameThrough(file, path + ".new");
    if (ok) {
        CloseHandle(file);
        return true;
    }
    error = "cannot write " + NameOf(path) + ".new beside the launcher program: " + SystemText(GetLastError());
    DeleteThrough(file);
    return false;
}

std::string Join(const std::string& folder, const char* name) { return folder + "\\" + name; }

// Whether the library file at path loads and answers as the launcher's
// library: its GetLauncherInterface hands out a launcher interface. It is
// freed again; Error tells why not.
bool AnswersAsLauncher(const std::string& path, const std::string& folder, std::string& Error)
{
    const HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) {
        const DWORD error = GetLastError();
        Error = NameOf(path) + " does not load (error " + std::to_string(error) + ": " + SystemText(error) + ")";
        return false;
    }
    const auto getInterface = reinterpret_cast<TGetLauncherInterface>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, "GetLauncherInterface")));
    bool answers = false;
    if (getInterface != nullptr) {
        IzrLauncher* launcher = nullptr;
        const std::wstring wideFolder = Wide(folder);
        BSTR dir = SysAllocStringLen(wideFolder.data(), static_cast<UINT>(wideFolder.size()));
        getInterface(&launcher, dir);
        SysFreeString(dir);
        void* asked = nullptr;
        answers =
            launcher != nullptr && SUCCEEDED(launcher->QueryInterface(IID_IzrLauncher, &asked)) && asked != nullptr;
        if (asked != nullptr)
            static_cast<IzrLauncher*>(asked)->Release();
        if (launcher != nullptr)
            launcher->Release();
    }
    FreeLibrary(library);
    if (!answers)
        Error =
            NameOf(path) +
            (getInterface == nullptr ? " does not export GetLauncherInterface" : " hands out no launcher interface") +
            ": it is no launcher library";
    return answers;
}

}  // namespace

bool StageLibraryUpdate(const std::string& ZipPath, const std::string& Folder, std::string& Error)
{
    std::vector<unsigned char> zip;
    if (!ReadWholeFile(ZipPath, zip, Error))
        return false;
    std::vector<std::vector<unsigned char>> files(std::size(kFiles));
    for (size_t i = 0; i < std::size(kFiles); ++i) {
        Entry entry;
        bool found = false;
        if (!FindEntry(zip, kFiles[i], entry, found)) {
            Error = "it is no readable zip";
            return false;
        }
        if (!found && i == 0) {
            Error = std::string("the zip holds no ") + kFiles[i];
            return false;
        }
        if (found && !EntryData(zip, entry, files[i])) {
            Error = std::string("the zip's ") + kFiles[i] + " is damaged or encrypted";
            return false;
        }
    }
    if (!IsX86Dll(files[0])) {
        Error = std::string("the zip's ") + kFiles[0] + " is no 32-bit Windows library";
        return false;
    }
    // The companion files first, the library last: a library staged alone
    // is installed alone.
    for (size_t i = std::size(kFiles); i-- > 0;) {
        const std::string target = Join(Folder, kFiles[i]);
        if (files[i].empty()) {
            RemoveOwn(target + ".new");
            continue;
        }
        if (!WriteStaged(target, files[i], Error)) {
            for (size_t j = i + 1; j < std::size(kFiles); ++j)
                RemoveOwn(Join(Folder, kFiles[j]) + ".new");
            return false;
        }
    }
    return true;
}

std::vector<TInstalled> InstallStagedLibrary(const std::string& Folder)
{
    std::vector<TInstalled> done;
    for (const char* name : kFiles)
        RemoveOwn(Join(Folder, name) + ".new.part");
    for (const char* name : kFiles) {
        const std::string target = Join(Folder, name);
        const std::string staged = target + ".new";
        if (GetFileAttributesA(staged.c_str()) == INVALID_FILE_ATTRIBUTES)
            continue;
        // A library that does not load, or does not answer as the
        // launcher's, never replaces the working one: it goes, with its
        // companion files.
        std::string refused;
        if (name == kFiles[0] && !IsOwnFile(staged, done, target))
            break;
        if (name == kFiles[0] && !AnswersAsLauncher(staged, Folder, refused)) {
            for (const char* each : kFiles)
                RemoveOwn(Join(Folder, each) + ".new");
            done.push_back({target, refused, true});
            break;
        }
        // Only a file the host staged goes in place; a companion file waits
        // while its library could not be put in place.
        const HANDLE file = OpenOwnFile(staged, DELETE, true);
        const bool renamed = file != INVALID_HANDLE_VALUE && RenameThrough(file, target);
        const DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        if (!renamed) {
            done.push_back({target, FileError(staged, error)});
            break;
        }
        done.push_back({target, std::string()});
    }
    return done;
}

}  // namespace hostupdate
