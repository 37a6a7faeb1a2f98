// The crash reporter's test hosts (tools/crashhost) as processes of a test:
// started with their steps, their result lines and standard output read
// afterwards, their bug-report files checked.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/TestSupport.h"

namespace hosttest {

using testsupport::TempDir;

inline std::string HostDir() { return testsupport::BinaryDir() + "\\tools\\crashhost"; }
inline std::string ConsoleHost() { return HostDir() + "\\crashhost.exe"; }
inline std::string WindowHost() { return HostDir() + "\\crashhostw.exe"; }

// The environment variable TMP as a test sets it, put back afterwards.
class TempVariable {
public:
    explicit TempVariable(const std::string& Value)
    {
        had_ = GetEnvironmentVariableA("TMP", saved_, sizeof saved_) > 0;
        SetEnvironmentVariableA("TMP", Value.c_str());
    }
    ~TempVariable() { SetEnvironmentVariableA("TMP", had_ ? saved_ : nullptr); }
    TempVariable(const TempVariable&) = delete;
    TempVariable& operator=(const TempVariable&) = delete;

private:
    char saved_[MAX_PATH + 1] = {};
    bool had_ = false;
};

// A host process started with its steps; its result lines go to a file, its
// standard output to another.
class Host {
public:
    Host(const std::string& Exe, const std::string& Args)
    {
        std::string command = "\"" + Exe + "\" --out \"" + out_ + "\" " + Args;
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE output = CreateFileA(stdout_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                    CREATE_ALWAYS, 0, nullptr);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        si.hStdOutput = si.hStdError = output;
        PROCESS_INFORMATION pi{};
        const BOOL started =
            CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        if (output != INVALID_HANDLE_VALUE)
            CloseHandle(output);
        if (!started)
            throw std::runtime_error("cannot start " + command);
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
    }
    ~Host()
    {
        if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT)
            TerminateProcess(process_, 99);
        CloseHandle(process_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The exit code; 99 when the host did not end within a minute.
    DWORD Wait()
    {
        if (WaitForSingleObject(process_, 60000) != WAIT_OBJECT_0) {
            TerminateProcess(process_, 99);
            return 99;
        }
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }
    std::vector<std::string> Lines() const
    {
        return testsupport::FileExists(out_) ? testsupport::SplitLines(testsupport::ReadAll(out_))
                                             : std::vector<std::string>();
    }
    // What the host wrote to its standard output.
    std::string Output() const { return testsupport::FileExists(stdout_) ? testsupport::ReadAll(stdout_) : ""; }
    HANDLE Process() const { return process_; }
    DWORD Pid() const { return pid_; }

private:
    TempDir dir_;
    std::string out_ = dir_ / "out.txt";
    std::string stdout_ = dir_ / "stdout.txt";
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

// A host program copied into a folder of its own (with the libraries whose
// own settings its steps use), loading the test library of the build: the
// reporter writes its bug-report file "bugreport.txt" beside the program.
class HostCopy {
public:
    explicit HostCopy(bool Window) : exe_(dir_ / (Window ? "crashhostw.exe" : "crashhost.exe"))
    {
        for (const std::string& file : {exe_, dir_ / "FaultModule.dll", dir_ / "NoSaveModule.dll"})
            CopyFileA((HostDir() + file.substr(file.rfind('\\'))).c_str(), file.c_str(), FALSE);
    }
    const std::string& Exe() const { return exe_; }
    std::string Args(const std::string& Steps) const { return "--lib \"" + HostDir() + "\\Launcher.dll\" " + Steps; }
    std::string Report() const { return dir_ / "bugreport.txt"; }

private:
    TempDir dir_;
    std::string exe_;
};

namespace detail {

struct TWindowSearch {
    DWORD Pid;
    const char* Class;
    HWND Previous;
    HWND Found;
};

inline BOOL CALLBACK FindWindowOf(HWND Window, LPARAM Param)
{
    auto& search = *reinterpret_cast<TWindowSearch*>(Param);
    DWORD pid = 0;
    GetWindowThreadProcessId(Window, &pid);
    char name[64];
    if (pid == search.Pid && Window != search.Previous && IsWindowVisible(Window) &&
        GetClassNameA(Window, name, sizeof name) > 0 && std::string(name) == search.Class) {
        search.Found = Window;
        return FALSE;
    }
    return TRUE;
}

}  // namespace detail

// A visible top-level window of the host of the class Class (another one
// than Previous), waited for up to a minute; nil when the host ended first.
inline HWND WaitForHostWindow(const Host& Program, const char* Class, HWND Previous = nullptr)
{
    for (int n = 0; n < 1200; ++n) {
        detail::TWindowSearch search{Program.Pid(), Class, Previous, nullptr};
        EnumWindows(detail::FindWindowOf, reinterpret_cast<LPARAM>(&search));
        if (search.Found != nullptr)
            return search.Found;
        if (WaitForSingleObject(Program.Process(), 50) == WAIT_OBJECT_0)
            return nullptr;
    }
    return nullptr;
}

// The process that Parent started last (0 when none).
inline DWORD ChildOf(DWORD Parent)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    DWORD child = 0;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ParentProcessID == Parent)
            child = entry.th32ProcessID;
    CloseHandle(snapshot);
    return child;
}

// The result lines of a host and of the host that its restart started
// (they append to the same file), once there are Count of them: waits at
// most a minute for the new process (which waits for the old one to end
// first), then for its end.
inline std::vector<std::string> LinesAfterRestart(const Host& Old, size_t Count)
{
    const DWORD child = ChildOf(Old.Pid());
    std::vector<std::string> lines = Old.Lines();
    for (int n = 0; n < 1200 && lines.size() < Count; ++n, lines = Old.Lines())
        Sleep(50);
    if (HANDLE process = child != 0 ? OpenProcess(SYNCHRONIZE, FALSE, child) : nullptr) {
        WaitForSingleObject(process, 60000);
        CloseHandle(process);
    }
    return lines;
}

// The words "name=value" of a result line.
inline std::map<std::string, std::string> Words(const std::string& Line)
{
    std::map<std::string, std::string> values;
    std::istringstream words(Line);
    for (std::string word; words >> word;) {
        const size_t eq = word.find('=');
        values[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
    }
    return values;
}

// The line that begins with Prefix ("" when there is none).
inline std::string LineStarting(const std::vector<std::string>& Lines, const std::string& Prefix)
{
    for (const std::string& line : Lines)
        if (line.rfind(Prefix, 0) == 0)
            return line;
    return {};
}

// The result lines of a host run "state load ... state" whose fault
// restarted it: the first run's state, its load and its fault, then the new
// run, which finds the restart record at its start ("restart=1") and, once
// the library has taken it over, no more.
inline void ExpectRunAndRestartedRun(const std::vector<std::string>& Lines)
{
    ASSERT_EQ(Lines.size(), 7u);
    EXPECT_EQ(Words(Lines[0]).at("restart"), "0");
    EXPECT_EQ(Lines[2].rfind("fault=av", 0), 0u);
    EXPECT_EQ(Words(Lines[3]).at("restart"), "1");
    EXPECT_EQ(Lines[4], "load=ok");
    EXPECT_EQ(Lines[5], "restart=restarted");
    EXPECT_EQ(Words(Lines[6]).at("restart"), "0");
}

// The findings of check_report.py on the bug-report file of a fault that the
// host announced with its line "fault=...": "ok\n" when there are none.
inline std::string CheckReport(const std::string& Report, const char* Class, const std::vector<std::string>& Lines)
{
    const auto fault = Words(LineStarting(Lines, "fault="));
    if (!fault.count("thread"))
        return "no fault line";
    if (!testsupport::FileExists(Report))
        return "no report file";
    std::string output;
    testsupport::RunHost(
        "/usr/bin/python3",
        {testsupport::UnixPathOf(testsupport::SourceDir() + "\\tests\\crashreport\\engine\\check_report.py"),
         testsupport::UnixPathOf(Report), Class, fault.at("thread"), fault.count("site") ? fault.at("site") : "-"},
        "", &output);
    return output;
}

// One frame of a report's call stack: "address +rel module [unit line
// +rel] [routine]" (a frame of a module without debug information has no
// unit, line or routine).
struct TReportFrame {
    uint32_t Address = 0;
    uint32_t Rel = 0;  // the distance from the routine's start (or, without a routine, the module's base)
    std::string Module;
    std::string Unit;  // "" without one
    int Line = 0;      // 0 without one
    std::string Routine;
};

// The frames of a report's first thread section (the exception's thread),
// up to the section's end or its first ">>" line other than a folded
// recursion's (whose calls Folded, when given, receives); a line of another
// form is a failure of the calling test.
inline std::vector<TReportFrame> ExceptionThreadFrames(const std::string& Report, std::string* Folded = nullptr)
{
    std::vector<TReportFrame> frames;
    const size_t header = Report.find("\r\n\r\n");
    if (header == std::string::npos)
        return frames;
    std::istringstream lines(Report.substr(header + 4));
    std::string line;
    std::getline(lines, line);  // the section's title
    // The columns after the module: "unit line +rel routine", "unit line
    // routine" (no line of the routine's start), "unit routine" (no line),
    // "routine" (no debug information) or nothing.
    static const std::regex row(R"(^([0-9a-f]{8}) \+([0-9a-f]+) (\S+)(.*?)\r?$)");
    while (std::getline(lines, line) && line != "\r" && !line.empty()) {
        if (line.rfind(">> recursion: ", 0) == 0) {
            if (Folded != nullptr)
                *Folded += line.substr(0, line.find_last_not_of('\r') + 1) + "\n";
            continue;
        }
        if (line.rfind(">>", 0) == 0)
            break;
        std::smatch m;
        if (!std::regex_match(line, m, row)) {
            ADD_FAILURE() << "report line \"" << line << "\"";
            continue;
        }
        TReportFrame f;
        f.Address = std::stoul(m[1], nullptr, 16);
        f.Rel = std::stoul(m[2], nullptr, 16);
        f.Module = m[3];
        std::vector<std::string> words;
        std::istringstream rest(m[4].str());
        for (std::string word; rest >> word;)
            words.push_back(word);
        const auto number = [](const std::string& W) {
            return !W.empty() && W.find_first_not_of("0123456789") == std::string::npos;
        };
        size_t routine = 0;
        if (words.size() >= 3 && number(words[1])) {
            f.Unit = words[0];
            f.Line = std::stoi(words[1]);
            routine = words[2][0] == '+' ? 3 : 2;
        } else if (words.size() == 2) {
            f.Unit = words[0];
            routine = 1;
        }
        for (size_t w = routine; w < words.size(); ++w)
            f.Routine += (w > routine ? " " : "") + words[w];
        frames.push_back(f);
    }
    return frames;
}

// One frame of the debugger's backtrace: the routine the debugger names
// ("" when it names none) and its module.
struct TDebuggerFrame {
    uint32_t Address = 0;
    std::string Routine;
    std::string Module;
};

// The frames of the debugger's backtrace in a program's output ("=>0
// 0x004015b8 in vendorapp (+0x15b8) (0x...)" and "  7 0x656dc66a
// _beginthreadex_trampoline+0x4a(...) [...] in msvcrt (0x...)").
inline std::vector<TDebuggerFrame> DebuggerBacktraceFrames(const std::string& Output)
{
    std::vector<TDebuggerFrame> frames;
    const size_t at = Output.find("Backtrace:");
    if (at == std::string::npos)
        return frames;
    std::istringstream lines(Output.substr(at));
    static const std::regex row(R"(^(?:=>| +)\d+ 0x([0-9a-f]{8}) (.*))");
    std::string line;
    std::getline(lines, line);
    std::smatch m;
    while (std::getline(lines, line) && std::regex_match(line, m, row)) {
        TDebuggerFrame f;
        f.Address = std::stoul(m[1], nullptr, 16);
        const std::string rest = m[2];
        if (rest.rfind("in ", 0) != 0)
            f.Routine = rest.substr(0, rest.find_first_of("+( "));
        const size_t in = rest.rfind(" in ");
        const size_t from = rest.rfind("in ", 0) == 0 ? 3 : (in == std::string::npos ? rest.size() : in + 4);
        f.Module = rest.substr(from, rest.find(' ', from) - from);
        frames.push_back(f);
    }
    return frames;
}

// The addresses of the debugger's backtrace in a program's output.
inline std::vector<uint32_t> DebuggerBacktrace(const std::string& Output)
{
    std::vector<uint32_t> addresses;
    for (const TDebuggerFrame& f : DebuggerBacktraceFrames(Output))
        addresses.push_back(f.Address);
    return addresses;
}

}  // namespace hosttest
