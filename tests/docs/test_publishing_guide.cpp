// The worked example of docs/publishing.md, taken from the page as it stands:
// its files (blocks that name a path) are written into a work folder of its
// own, its commands run there (with "/path/to/this/tree" the checkout), its
// server command serves the server tree on a free port of 127.0.0.1, and the
// sample launcher runs from the example's launcher folder as the page says
// (in this test's Wine prefix). The first run installs and starts the
// product; the update of the page's last section is then installed and
// started. What the page says each run does is what is checked.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "docs/DocBlocks.h"
#include "framework/uclIniFile.h"
#include "framework/ulibFolders.h"
#include "model/test_update_fixture.h"

using namespace testsupport;
using doctest::DocBlock;

namespace {

const char kPage[] = "publishing.md";
const char kUpdateHeading[] = "Publishing an update";
const char kTree[] = "/path/to/this/tree";
const char kPagePort[] = "8080";
// The launcher program's run, which this test runs itself in its own Wine
// prefix (the page's Wine prefix line is for a reader's shell).
const char kRunPrefix[] = "VELMORA_HOST_OPTIONS=\"";
const char kRunSuffix[] = "\" /path/to/this/tree/build/wine-run.sh launcher/VelmoraLauncherApp.exe";
const char kPrefixCommand[] = "export LAUNCHER_WINEPREFIX=";

// A free port of 127.0.0.1 (asked of the system through Python).
int FreePort()
{
    std::string output;
    RunHost("/usr/bin/python3",
            {"-c", "import socket\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\nprint(s.getsockname()[1])"}, "",
            &output);
    return std::atoi(output.c_str());
}

// The page's server command ("... &"), run as it stands in the work folder,
// its port replaced by Port, its output (the requests it prints) kept; it
// ends when the object goes or this process ends.
class PageServer {
public:
    PageServer(const std::string& Command, const std::string& WorkDir, int Port)
    {
        std::string command = Command.substr(0, Command.rfind('&'));
        const size_t port = command.find(kPagePort);
        if (port != std::string::npos)
            command.replace(port, strlen(kPagePort), std::to_string(Port));
        const std::string scratch = UnixPathOf(scratch_.Path());
        const std::string script = "exec </dev/null >/dev/null 2>&1; cd '" + UnixPathOf(WorkDir) + "' || exit 1; " +
                                   command + " >'" + scratch +
                                   "/output' 2>&1 & pid=$!; while kill -0 $pid && [ ! -e '" + scratch +
                                   "/stop' ] && kill -0 " + std::to_string(UnixProcessId()) +
                                   "; do sleep 0.1; done; kill $pid; wait $pid; touch '" + scratch + "/ended'";
        std::string commandLine = "\"" + WinPathOf("/bin/sh") + "\" -c \"" + script + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        started_ = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
        if (!started_)
            return;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        started_ = RunHost("/usr/bin/python3",
                           {"-c",
                            "import socket, sys, time\n"
                            "for _ in range(300):\n"
                            "    try:\n"
                            "        socket.create_connection(('127.0.0.1', int(sys.argv[1])), 1).close()\n"
                            "        sys.exit(0)\n"
                            "    except OSError:\n"
                            "        time.sleep(0.1)\n"
                            "sys.exit(1)\n",
                            std::to_string(Port)}) == 0;
    }
    ~PageServer()
    {
        WriteAll(scratch_ / "stop", "");
        for (int waited = 0; started_ && !FileExists(scratch_ / "ended") && waited < 10000; waited += 20)
            Sleep(20);
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    bool Started() const { return started_; }
    std::string Output() const { return FileExists(scratch_ / "output") ? ReadAll(scratch_ / "output") : ""; }

private:
    TempDir scratch_;
    bool started_ = false;
};

std::string WithCrLf(const std::string& Text)
{
    std::string out;
    for (char c : Text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// A text as the sample launcher prints it: in quotes, "\" and quotes escaped.
std::string Quoted(const std::string& Text)
{
    std::string out = "\"";
    for (char c : Text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string IniValue(const std::string& Text, const std::string& Key)
{
    const size_t at = Text.find("\n" + Key + "=");
    if (at == std::string::npos)
        return "<missing>";
    const size_t start = at + Key.size() + 2;
    return Text.substr(start, Text.find_first_of("\r\n", start) - start);
}

std::string AttributeOf(const std::string& Xml, const std::string& Name)
{
    const size_t at = Xml.find(" " + Name + "=\"");
    if (at == std::string::npos)
        return "<missing>";
    const size_t start = at + Name.size() + 3;
    return Xml.substr(start, Xml.find('"', start) - start);
}

std::string RegDefault(const std::string& Key)
{
    char buffer[1024] = {};
    DWORD size = sizeof buffer - 1;
    if (RegGetValueA(HKEY_CURRENT_USER, Key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return "<missing>";
    return buffer;
}

class PublishingGuide : public ::testing::Test {
protected:
    PublishingGuide() : page_(doctest::ReadDocPage(kPage))
    {
        for (const DocBlock& block : page_.Blocks)
            if (block.Path == "launcher/Config.ini")
                config_ = block.Text;
        for (const DocBlock& block : page_.Blocks)
            if (block.Path == "product/FileAssociations.xml")
                associations_ = block.Text;
        productCode_ = IniValue("\n" + config_, "ProductCode");
        rootFolder_ = IniValue("\n" + config_, "RootFolder");
        Clean();
    }
    ~PublishingGuide() override
    {
        Clean();
        RemoveTree(GetSiteFolder(rootFolder_));
    }

    // Closes every running copy of the installed product.
    void CloseProduct() const { roadtest::CloseProgram(Exe()); }

    // The product closed, its registrations and shortcut gone, its folders
    // removed: the next run is a first install.
    void Clean()
    {
        CloseProduct();
        for (const std::string& key : {AttributeOf(associations_, "FileExt"), AttributeOf(associations_, "ShortDesc"),
                                       AttributeOf(associations_, "Protocol")}) {
            RegDeleteTreeA(HKEY_CURRENT_USER, ("Software\\Classes\\" + key).c_str());
            RegDeleteKeyA(HKEY_CURRENT_USER, ("Software\\Classes\\" + key).c_str());
            RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
            RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
        }
        RegDeleteTreeA(HKEY_CURRENT_USER, AttributeOf(associations_, "RegPath").c_str());
        DeleteFileA(Shortcut().c_str());
        RemoveTree(GetAppFolder(productCode_, rootFolder_));
    }

    std::string ProductFolder() const { return GetAppFolder(productCode_, rootFolder_); }
    std::string Exe() const { return ProductFolder() + "\\App\\" + AttributeOf(associations_, "ExeName"); }
    std::string Shortcut() const
    {
        char desktop[MAX_PATH] = {};
        SHGetSpecialFolderPathA(nullptr, desktop, CSIDL_DESKTOPDIRECTORY, FALSE);
        return std::string(desktop) + "\\" + IniValue("\n" + config_, "ShortcutName") + ".lnk";
    }
    std::string Received() const
    {
        const std::string exe = Exe();
        const std::string file = exe.substr(0, exe.rfind('.')) + ".received.txt";
        return FileExists(file) ? ReadAll(file) : "";
    }
    // Waits (bounded) until the product has recorded more than Starts starts.
    bool WaitForStart(size_t Starts) const
    {
        for (int i = 0; i < 600; ++i) {
            const std::string text = Received();
            size_t lines = 0;
            for (char c : text)
                lines += c == '\n';
            if (lines > Starts)
                return true;
            Sleep(50);
        }
        return false;
    }

    // Writes the blocks' files and runs their commands in the work folder;
    // answers the launcher program's options of the page's run command.
    std::string Apply(const std::vector<DocBlock>& Blocks)
    {
        std::string options;
        for (const DocBlock& block : Blocks) {
            if (!block.Path.empty()) {
                std::string text = block.Text;
                if (block.Path == "launcher/Config.ini")
                    text = ReplacePort(text);
                const std::string file = work_ / Windows(block.Path);
                RunHost("/bin/mkdir", {"-p", UnixPathOf(file.substr(0, file.rfind('\\')))});
                WriteAll(file, WithCrLf(text));
            }
            if (block.Lang != "sh")
                continue;
            for (const std::string& command : doctest::Commands(block)) {
                SCOPED_TRACE(command);
                if (command.rfind(kPrefixCommand, 0) == 0)
                    continue;  // the launcher runs in this test's prefix
                if (command.size() > 2 && command.compare(command.size() - 2, 2, " &") == 0) {
                    server_ = std::make_unique<PageServer>(command, work_.Path(), port_);
                    EXPECT_TRUE(server_->Started()) << server_->Output();
                    continue;
                }
                if (command.rfind(kRunPrefix, 0) == 0 && command.size() > strlen(kRunPrefix) + strlen(kRunSuffix) &&
                    command.compare(command.size() - strlen(kRunSuffix), std::string::npos, kRunSuffix) == 0) {
                    options =
                        command.substr(strlen(kRunPrefix), command.size() - strlen(kRunPrefix) - strlen(kRunSuffix));
                    continue;
                }
                std::string output;
                EXPECT_EQ(RunHost("/bin/bash", {"-ec", InTree(command)}, work_.Path(), &output), 0) << output;
            }
        }
        return options;
    }

    static std::string Windows(std::string Path)
    {
        for (char& c : Path)
            if (c == '/')
                c = '\\';
        return Path;
    }
    std::string ReplacePort(const std::string& Text) const
    {
        const size_t at = Text.find("BasePort=");
        const size_t end = Text.find('\n', at);
        return Text.substr(0, at) + "BasePort=" + std::to_string(port_) + Text.substr(end);
    }
    // A command with this tree's checkout and build for the page's stand-in.
    static std::string InTree(std::string Command)
    {
        const std::string build = std::string(kTree) + "/build";
        for (size_t at = Command.find(build); at != std::string::npos; at = Command.find(build))
            Command.replace(at, build.size(), UnixPathOf(BinaryDir()));
        for (size_t at = Command.find(kTree); at != std::string::npos; at = Command.find(kTree))
            Command.replace(at, strlen(kTree), UnixPathOf(SourceDir()));
        return Command;
    }

    // Runs the launcher program of the example's launcher folder; its lines.
    std::string RunLauncher(const std::string& Options) const
    {
        return roadtest::RunSampleLauncher(work_ / "launcher", Options, AttributeOf(associations_, "RegPath"));
    }

    std::string Block(const std::vector<DocBlock>& Blocks, const std::string& Path) const
    {
        for (const DocBlock& block : Blocks)
            if (block.Path == Path)
                return WithCrLf(block.Text);
        ADD_FAILURE() << "no block " << Path;
        return {};
    }

    doctest::DocPage page_;
    std::string config_, associations_, productCode_, rootFolder_;
    TempDir work_;
    int port_ = FreePort();
    std::unique_ptr<PageServer> server_;
};

}  // namespace

TEST_F(PublishingGuide, WorkedExampleInstallsUpdatesAndStarts)
{
    const int updateLine = page_.HeadingLine(kUpdateHeading);
    ASSERT_GT(updateLine, 0) << "no heading \"" << kUpdateHeading << "\"";
    ASSERT_EQ(productCode_, "TallyBook");
    const std::string exeName = AttributeOf(associations_, "ExeName");

    // The first run: install and start.
    const std::vector<DocBlock> first = page_.Before(updateLine);
    const std::string options = Apply(first);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(options, "hidden confirm=yes");
    ASSERT_TRUE(server_) << "no server command";
    EXPECT_EQ(ReadAll(work_ / "product\\" + exeName),
              ReadAll(BinaryDir() + "\\tools\\sampleapp\\signed\\SampleApp.exe"));
    std::string out = RunLauncher(options);
    EXPECT_NE(out.find("Result: Initialize=1 Launch=1"), std::string::npos) << out;
    EXPECT_EQ(out.find("ShowError("), std::string::npos) << out;
    EXPECT_EQ(out.find("ConfirmUpdate("), std::string::npos) << "a first install is never asked about\n" << out;
    EXPECT_TRUE(WaitForStart(0)) << out;
    const std::string product = ProductFolder();
    EXPECT_EQ(ReadAll(product + "\\App\\DefaultConnectionSettings.ini"),
              Block(first, "www/tallyapps/apps/TallyConnection.ini"));
    TzrIni installed(product + "\\Launcher\\Settings_" + productCode_ + ".ini");
    EXPECT_EQ(installed.ReadString(productCode_, "MajorVersion", ""), "1");
    EXPECT_EQ(installed.ReadString(productCode_, "MinorVersion", ""), "0");
    EXPECT_EQ(installed.ReadString(productCode_, "BuildNo", ""), "3");
    const std::string ext = AttributeOf(associations_, "FileExt");
    EXPECT_EQ(RegDefault("Software\\Classes\\" + ext), AttributeOf(associations_, "ShortDesc"));
    EXPECT_NE(RegDefault("Software\\Classes\\" + AttributeOf(associations_, "Protocol") + "\\shell\\open\\command")
                  .find(work_ / "launcher\\VelmoraLauncherApp.exe"),
              std::string::npos);
    EXPECT_TRUE(FileExists(Shortcut())) << Shortcut();
    EXPECT_NE(out.find("Host: CheckLauncherUpdate -> " + Quoted(product + "\\Downloads\\Launcher-3.2.zip")),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Host: library update staged"), std::string::npos) << out;
    EXPECT_NE(server_->Output().find("\"GET /tallyapps/apps/TallyBook.cnf?_dc="), std::string::npos)
        << "the server printed no request of the lower-case launcher path:\n"
        << server_->Output();

    // The update, once the product is closed and the day's date emptied.
    CloseProduct();
    size_t starts = 0;
    for (char c : Received())
        starts += c == '\n';
    const std::vector<DocBlock> update = page_.After(updateLine);
    EXPECT_EQ(Apply(update), "");
    ASSERT_FALSE(HasFatalFailure());
    TzrIni(product + "\\Launcher\\update.ini").WriteString("UpdateDate", "LastupdateDate", "");
    out = RunLauncher(options);
    EXPECT_NE(out.find("Result: Initialize=1 Launch=1"), std::string::npos) << out;
    EXPECT_EQ(out.find("Host: library update installed: " + Quoted(work_ / "launcher\\Launcher.dll")), 0u) << out;
    EXPECT_EQ(ReadAll(work_ / "launcher\\Launcher.dll"), ReadAll(BinaryDir() + "\\release\\Launcher.dll"));
    EXPECT_NE(out.find(", \"1.1\", 1, 0) -> 1\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Host: CheckLauncherUpdate -> \"\"\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("ShowError("), std::string::npos) << out;
    EXPECT_EQ(ReadAll(product + "\\App\\whatsnew.txt"), Block(update, "product/whatsnew.txt"));
    TzrIni updated(product + "\\Launcher\\Settings_" + productCode_ + ".ini");
    EXPECT_EQ(updated.ReadString(productCode_, "MinorVersion", ""), "1");
    EXPECT_EQ(updated.ReadString(productCode_, "BuildNo", ""), "0");
    EXPECT_TRUE(WaitForStart(starts)) << out;
}
