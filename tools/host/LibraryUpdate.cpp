#include "LibraryUpdate.h"

#include <windows.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace hostupdate {

namespace {

// The files of a library update, in the order they are put in place: the
// library first (a Launcher.vosk of another build is ignored by it).
const char* const kFiles[] = {"Launcher.dll", "Launcher.vosk"};
// Larger files are no library update.
constexpr uint32_t kMaxSize = 256u * 1024 * 1024;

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
    out.assign(entry.size, 0);
    if (entry.method == 0) {
        if (entry.packed != entry.size)
            return false;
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

// Writes the bytes to "<path>.new", through "<path>.new.part".
bool WriteStaged(const std::string& path, const std::vector<unsigned char>& data, std::string& error)
{
    const std::string part = path + ".new.part";
    HANDLE file = CreateFileA(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot write " + part.substr(part.rfind('\\') + 1) +
                " beside the launcher program: " + SystemText(GetLastError());
        return false;
    }
    DWORD written = 0;
    bool ok = data.empty() || (WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                               written == data.size());
    ok = ok && FlushFileBuffers(file);
    const DWORD writeError = GetLastError();
    CloseHandle(file);
    if (ok && MoveFileExA(part.c_str(), (path + ".new").c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    error = "cannot write " + path.substr(path.rfind('\\') + 1) +
            ".new beside the launcher program: " + SystemText(ok ? GetLastError() : writeError);
    DeleteFileA(part.c_str());
    return false;
}

std::string Join(const std::string& folder, const char* name) { return folder + "\\" + name; }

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
            DeleteFileA((target + ".new").c_str());
            continue;
        }
        if (!WriteStaged(target, files[i], Error)) {
            for (size_t j = i + 1; j < std::size(kFiles); ++j)
                DeleteFileA((Join(Folder, kFiles[j]) + ".new").c_str());
            return false;
        }
    }
    return true;
}

std::vector<TInstalled> InstallStagedLibrary(const std::string& Folder)
{
    std::vector<TInstalled> done;
    for (const char* name : kFiles)
        DeleteFileA((Join(Folder, name) + ".new.part").c_str());
    for (const char* name : kFiles) {
        const std::string target = Join(Folder, name);
        const std::string staged = target + ".new";
        if (GetFileAttributesA(staged.c_str()) == INVALID_FILE_ATTRIBUTES)
            continue;
        // A companion file waits while its library could not be put in place.
        if (!MoveFileExA(staged.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            done.push_back({target, SystemText(GetLastError())});
            break;
        }
        done.push_back({target, std::string()});
    }
    return done;
}

}  // namespace hostupdate
