#include "webtransfer/HttpTestServer.h"

#include <windows.h>

#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

std::string Quote(const std::string& text) { return "\"" + text + "\""; }
// Quoted for the shell (paths hold no single quotes).
std::string ShellQuote(const std::string& text) { return "'" + text + "'"; }

}  // namespace

HttpTestServer::HttpTestServer(const std::string& root, const Options& options)
{
    const std::string unixScratch = UnixPathOf(scratch_.Path());
    const std::string script = UnixPathOf(SourceDir()) + "/tests/servers/httpserver.py";
    std::string args = ShellQuote(script) + " --root " + ShellQuote(UnixPathOf(root)) + " --port-file " +
                       ShellQuote(unixScratch + "/port") + " --stop-file " + ShellQuote(unixScratch + "/stop") +
                       " --log " + ShellQuote(unixScratch + "/requests.log") + " --delay " +
                       std::to_string(options.delay) + " --parent-pid " + std::to_string(UnixProcessId());
    if (!options.user.empty())
        args += " --user " + ShellQuote(options.user) + " --password " + ShellQuote(options.password);
    if (options.silentAfter >= 0)
        args += " --silent-after " + std::to_string(options.silentAfter);
    for (const std::string& name : options.redirectLoops)
        args += " --redirect-loop " + ShellQuote(name);
    for (const std::string& name : options.drip)
        args += " --drip " + ShellQuote(name);
    for (const std::string& name : options.dripAll)
        args += " --drip-all " + ShellQuote(name);
    for (const std::string& name : options.close)
        args += " --close " + ShellQuote(name);
    args += " --drip-interval " + std::to_string(options.dripInterval);
    // The server runs under a shell that leaves a marker when it has ended.
    // The shell lets go of the output it inherits from this process at once:
    // a reader of that output would otherwise wait for the server too. The
    // server ends by itself when this process is gone.
    std::string commandLine =
        Quote(WinPathOf("/bin/sh")) + " -c " +
        Quote("exec </dev/null >/dev/null 2>&1; /usr/bin/python3 " + args + " >/dev/null 2>" +
              ShellQuote(unixScratch + "/stderr") + "; touch " + ShellQuote(unixScratch + "/ended"));
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        throw std::runtime_error("cannot start the HTTP test server");
    if (pi.hThread)
        CloseHandle(pi.hThread);
    if (pi.hProcess)
        CloseHandle(pi.hProcess);
    const std::string portFile = scratch_ / "port";
    for (int waited = 0; !FileExists(portFile); waited += 20) {
        if (waited > 20000 || FileExists(scratch_ / "ended")) {
            std::string error = FileExists(scratch_ / "stderr") ? ReadAll(scratch_ / "stderr") : "";
            throw std::runtime_error("the HTTP test server did not start: " + error);
        }
        Sleep(20);
    }
    port_ = std::stoi(ReadAll(portFile));
}

HttpTestServer::~HttpTestServer()
{
    WriteAll(scratch_ / "stop", "");
    for (int waited = 0; !FileExists(scratch_ / "ended") && waited < 10000; waited += 20)
        Sleep(20);
}

std::string HttpTestServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::vector<std::string> HttpTestServer::Requests() const
{
    std::vector<std::string> lines;
    if (!FileExists(scratch_ / "requests.log"))
        return lines;
    std::istringstream in(ReadAll(scratch_ / "requests.log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void SetFileTimeUtc(const std::string& path, int year, int month, int day, int hour, int minute, int second)
{
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path);
    SetFileTime(file, nullptr, nullptr, &ft);
    CloseHandle(file);
}

}  // namespace testsupport
