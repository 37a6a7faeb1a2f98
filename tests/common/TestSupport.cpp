#include "common/TestSupport.h"

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

std::string EnvOr(const char* name, const std::string& fallback)
{
    char buffer[4096];
    const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer)
        return fallback;
    return std::string(buffer, n);
}

std::string QuoteArg(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            quoted.append(backslashes * 2 + 1, '\\');
        else
            quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}

int RunProcess(std::string commandLine, const std::string& workDir, std::string* output, DWORD timeoutMs)
{
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readPipe = nullptr, writePipe = nullptr;
    if (!CreatePipe(&readPipe, &writePipe, &sa, 0))
        throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(readPipe, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = writePipe;
    si.hStdError = writePipe;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   workDir.empty() ? nullptr : workDir.c_str(), &si, &pi);
    const DWORD createError = GetLastError();
    CloseHandle(writePipe);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (!ok) {
        CloseHandle(readPipe);
        throw std::runtime_error("cannot start " + commandLine + " (error " + std::to_string(createError) + ")");
    }
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readPipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(readPipe);
    DWORD code = 1;
    if (WaitForSingleObject(pi.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 99);
        code = 99;
    } else {
        GetExitCodeProcess(pi.hProcess, &code);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (output != nullptr)
        output->append(text);
    return static_cast<int>(code);
}

}  // namespace

TempDir::TempDir()
{
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    static LONG counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::ostringstream name;
        name << base << "lt" << GetCurrentProcessId() << "_" << InterlockedIncrement(&counter) << "_" << GetTickCount();
        if (CreateDirectoryA(name.str().c_str(), nullptr)) {
            path_ = name.str();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() { RemoveTree(path_); }

namespace {

void ReadTreeBelow(const std::string& root, const std::string& rel, std::map<std::string, std::string>& tree)
{
    WIN32_FIND_DATAA data;
    const std::string folder = rel.empty() ? root : root + "\\" + rel;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::string name = data.cFileName;
        if (name == "." || name == "..")
            continue;
        const std::string path = rel.empty() ? name : rel + "\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            tree[path] = "<dir>";
            ReadTreeBelow(root, path, tree);
        } else {
            tree[path] = ReadAll(root + "\\" + path);
        }
    } while (FindNextFileA(find, &data));
    FindClose(find);
}

}  // namespace

std::map<std::string, std::string> ReadTree(const std::string& root)
{
    std::map<std::string, std::string> tree;
    ReadTreeBelow(root, "", tree);
    return tree;
}

void RemoveTree(const std::string& path)
{
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = data.cFileName;
            if (name == "." || name == "..")
                continue;
            const std::string full = path + "\\" + name;
            SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(full);
            else
                DeleteFileA(full.c_str());
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryA(path.c_str());
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteAll(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        pos = eol + 1;
    }
    return lines;
}

bool SetLastWriteTime(const std::string& path, unsigned year, unsigned month, unsigned day)
{
    HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    SYSTEMTIME st = {static_cast<WORD>(year), static_cast<WORD>(month), 0, static_cast<WORD>(day), 12, 0, 0, 0};
    FILETIME t;
    const bool ok = SystemTimeToFileTime(&st, &t) && SetFileTime(h, nullptr, nullptr, &t);
    CloseHandle(h);
    return ok;
}

bool DirExists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string WinPathOf(const std::string& unixPath)
{
    std::string path = "Z:" + unixPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

std::string UnixPathOf(const std::string& winPath)
{
    char buffer[MAX_PATH * 4];
    std::string path = winPath;
    // Wine maps Z: to the Unix root; other drives go through the prefix's dosdevices.
    if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') {
        path = path.substr(2);
    } else if (path.size() >= 2 && path[1] == ':') {
        const std::string prefix = EnvOr("WINEPREFIX", "");
        if (prefix.empty())
            throw std::runtime_error("WINEPREFIX not set");
        std::string drive(1, static_cast<char>(tolower(path[0])));
        path = prefix + "/dosdevices/" + drive + ":" + path.substr(2);
    } else {
        const DWORD n = GetFullPathNameA(winPath.c_str(), sizeof buffer, buffer, nullptr);
        return UnixPathOf(std::string(buffer, n));
    }
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

long UnixProcessId()
{
    // Files are opened by the Wine process itself: /proc/self is this process.
    try {
        return std::stol(ReadAll(WinPathOf("/proc/self/stat")));
    } catch (const std::exception&) {
        return 0;
    }
}

std::string SourceDir() { return WinPathOf(EnvOr("LAUNCHER_SOURCE_DIR", "")); }
std::string BinaryDir() { return WinPathOf(EnvOr("LAUNCHER_BINARY_DIR", "")); }

// Every host program a test runs ends well within this.
constexpr int kHostProgramTimeoutMs = 180000;

int RunHost(const std::string& unixProgram, const std::vector<std::string>& args, const std::string& workDir,
            std::string* output)
{
    // Wine starts a Unix program detached (no process handle to wait on), so
    // the program runs under a shell that records its exit code in a marker
    // file when it ends; its output goes to a file beside the marker. The
    // shell lets go of the output it inherits from this process at once: a
    // reader of that output would otherwise wait for the shell too.
    TempDir scratch;
    const std::string unixScratch = UnixPathOf(scratch.Path());
    const std::string unixWork = workDir.empty() ? UnixPathOf(".") : UnixPathOf(workDir);
    std::string commandLine =
        QuoteArg(WinPathOf("/bin/sh")) + " -c " +
        QuoteArg("exec </dev/null >\"" + unixScratch +
                 "/out\" 2>&1; "
                 "if cd \"$0\"; then \"$@\"; else (exit 125); fi; "
                 "echo $? >\"" +
                 unixScratch + "/rc.tmp\"; mv \"" + unixScratch + "/rc.tmp\" \"" + unixScratch + "/rc\"") +
        " " + QuoteArg(unixWork) + " " + QuoteArg(unixProgram);
    for (const auto& arg : args)
        commandLine += " " + QuoteArg(arg);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        throw std::runtime_error("cannot start " + unixProgram);
    if (pi.hThread)
        CloseHandle(pi.hThread);
    if (pi.hProcess)
        CloseHandle(pi.hProcess);
    const std::string marker = scratch / "rc";
    for (int waited = 0; !FileExists(marker); waited += 10) {
        if (waited > kHostProgramTimeoutMs)
            throw std::runtime_error("timed out waiting for " + unixProgram);
        Sleep(10);
    }
    if (output != nullptr && FileExists(scratch / "out"))
        output->append(ReadAll(scratch / "out"));
    return std::atoi(ReadAll(marker).c_str());
}

SmallVolume::SmallVolume(const std::string& folder, const std::string& size) : unixPath_(UnixPathOf(folder))
{
    std::string output;
    mounted_ = RunHost("/bin/mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", unixPath_}, "", &output) == 0;
}

SmallVolume::~SmallVolume()
{
    if (mounted_)
        RunHost("/bin/umount", {"-l", unixPath_});
}

int RunWindows(const std::string& commandLine, const std::string& workDir, std::string* output, unsigned long timeoutMs)
{
    return RunProcess(commandLine, workDir, output, timeoutMs);
}

}  // namespace testsupport
