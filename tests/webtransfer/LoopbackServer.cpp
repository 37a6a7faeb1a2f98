#include "webtransfer/LoopbackServer.h"

#include <windows.h>

#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Quoted for the shell (paths hold no single quotes).
std::string ShellQuote(const std::string& text) { return "'" + text + "'"; }

}  // namespace

LoopbackServer::LoopbackServer(const std::string& script, const std::vector<std::string>& args)
{
    const std::string scratch = UnixPathOf(scratch_.Path());
    // The shell lets go of the test's standard handles at once: a server left
    // behind by a test that died must not keep the test runner's pipe open.
    std::string command = "exec </dev/null >/dev/null 2>&1; /usr/bin/python3 " +
                          ShellQuote(UnixPathOf(SourceDir()) + "/tests/servers/" + script) + " --port-file " +
                          ShellQuote(scratch + "/port") + " --stop-file " + ShellQuote(scratch + "/stop") + " --log " +
                          ShellQuote(scratch + "/log") + " --parent-pid " + std::to_string(UnixProcessId());
    for (const auto& arg : args)
        command += " " + ShellQuote(arg);
    // The server runs under a shell that leaves a marker when it has ended.
    command += " >/dev/null 2>" + ShellQuote(scratch + "/stderr") + "; touch " + ShellQuote(scratch + "/ended");
    std::string commandLine = "\"" + WinPathOf("/bin/sh") + "\" -c \"" + command + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        throw std::runtime_error("cannot start " + script);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (int waited = 0; !FileExists(scratch_ / "port"); waited += 20) {
        if (waited > 20000 || FileExists(scratch_ / "ended")) {
            const std::string error = FileExists(scratch_ / "stderr") ? ReadAll(scratch_ / "stderr") : "";
            throw std::runtime_error(script + " did not start: " + error);
        }
        Sleep(20);
    }
    port_ = std::stoi(ReadAll(scratch_ / "port"));
}

LoopbackServer::~LoopbackServer()
{
    WriteAll(scratch_ / "stop", "");
    for (int waited = 0; !FileExists(scratch_ / "ended") && waited < 10000; waited += 20)
        Sleep(20);
}

std::vector<std::string> LoopbackServer::Log() const
{
    std::vector<std::string> lines;
    if (!FileExists(scratch_ / "log"))
        return lines;
    std::istringstream in(ReadAll(scratch_ / "log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

FtpTestServer::FtpTestServer(const std::string& root)
    : LoopbackServer("ftpserver.py", {"--root", UnixPathOf(root), "--account", "writer:secret:elradfmw", "--account",
                                      "reader:readonly:elr", "--account", "writers:ecret:elr"})
{
}

UploadTestServer::UploadTestServer(const std::string& folder)
    : LoopbackServer("uploadserver.py", {"--root", UnixPathOf(folder)})
{
}

std::string UploadTestServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(Port()) + "/" + path;
}

}  // namespace testsupport
