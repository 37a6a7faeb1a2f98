// Helpers shared by the test executables: temporary folders, whole-file
// reads and writes, paths of the source and build trees (as Windows paths),
// and running programs of the host system (Python, zip, 7z) from inside Wine.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the temporary folder, removed with its contents on
// destruction. Path() has no trailing backslash.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    // Path() + "\" + name.
    std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

// A small volume of its own (tmpfs) mounted on a folder for the lifetime of
// the object, for tests of a full disk; where mounting is not allowed there
// is none (false).
class SmallVolume {
public:
    SmallVolume(const std::string& folder, const std::string& size);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;
    explicit operator bool() const { return mounted_; }

private:
    std::string unixPath_;
    bool mounted_ = false;
};

void RemoveTree(const std::string& path);
// Every file and folder below root by its relative path: a file's bytes, or
// "<dir>" for a folder (empty when root does not exist).
std::map<std::string, std::string> ReadTree(const std::string& root);
std::string ReadAll(const std::string& path);  // throws std::runtime_error
void WriteAll(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// Sets a file's last-write time to noon of the given day; false on failure.
bool SetLastWriteTime(const std::string& path, unsigned year, unsigned month, unsigned day);
bool DirExists(const std::string& path);

// The source and build trees as Windows paths (Z:\...), from the environment
// that ctest sets.
std::string SourceDir();
std::string BinaryDir();
// A Unix path as a Windows path of the Wine prefix (Z:\...) and back.
std::string WinPathOf(const std::string& unixPath);
std::string UnixPathOf(const std::string& winPath);
// The Unix process id of this process (0 when unknown): a server started
// for a test watches it and ends when the test process is gone.
long UnixProcessId();

// Runs a program of the host system (a Unix path such as "/usr/bin/zip") with
// the given arguments in the given working folder (a Windows path; empty:
// current), waits for it and answers its exit code. Standard output and error
// are appended to *output when given.
int RunHost(const std::string& unixProgram, const std::vector<std::string>& args, const std::string& workDir = "",
            std::string* output = nullptr);

// The lines of a program's output, without their line ends.
std::vector<std::string> SplitLines(const std::string& text);

// Runs a Windows program and waits (bounded); answers the exit code.
int RunWindows(const std::string& commandLine, const std::string& workDir = "", std::string* output = nullptr,
               unsigned long timeoutMs = 120000);

}  // namespace testsupport
