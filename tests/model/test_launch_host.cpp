// The whole road through the real library and the sample host in their own
// processes: Config.ini pointing at a loopback HTTP server (or a folder),
// first install and start, the once-a-day rule, an update, and the hand-off
// of a document to the running product.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "framework/uclIniFile.h"
#include "framework/ulibFolders.h"
#include "model/test_update_fixture.h"
#include "webtransfer/HttpTestServer.h"

using namespace testsupport;
using namespace roadtest;

namespace {

class HostRoad : public ::testing::Test, public RoadFixture {
protected:
    HostRoad()
    {
        RegPath = "Software\\VelmoraRoadTest\\" + Code;
        ServerSub = "road";
        const std::string build = BinaryDir() + "\\tools\\host\\";
        CopyFileA((build + "VelmoraLauncherApp.exe").c_str(), (HostDir / "VelmoraLauncherApp.exe").c_str(), FALSE);
        CopyFileA((build + "Launcher.dll").c_str(), (HostDir / "Launcher.dll").c_str(), FALSE);
        Product.AssociationsXml = AssociationsXml(Ext, Protocol, RegPath);
    }
    ~HostRoad() override
    {
        CloseProduct();
        for (const std::string& key : {Ext, "RoadTest.Document" + Ext, Protocol}) {
            RegDeleteTreeA(HKEY_CURRENT_USER, ("Software\\Classes\\" + key).c_str());
            RegDeleteKeyA(HKEY_CURRENT_USER, ("Software\\Classes\\" + key).c_str());
            RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
            RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
        }
        RegDeleteTreeA(HKEY_CURRENT_USER, RegPath.c_str());
    }

    void WriteConfig(const std::string& Lines)
    {
        WriteAll(HostDir / "Config.ini", "[Configuration]\r\nProductCode=" + Code +
                                             "\r\nProductName=Road Product\r\nRootFolder=" + Root +
                                             "\r\nCreateAppShortcut=0\r\n" + Lines);
    }
    void WriteHttpConfig(const HttpTestServer& server)
    {
        WriteConfig("BaseProtocol=http\r\nBaseWebSiteName=127.0.0.1\r\nBasePort=" + std::to_string(server.Port()) +
                    "\r\nBaseLauncherPath=road\r\n");
    }

    // Runs the host (hidden, confirming) with Args; answers its lines.
    std::string RunHost(const std::string& Args = "")
    {
        return RunSampleLauncher(HostDir.Path(), HostOptions, RegPath, Args);
    }

    std::string Received() const
    {
        const std::string path = AppFolder() + "\\SampleApp.received.txt";
        return FileExists(path) ? ReadAll(path) : "";
    }

    // Waits (bounded) until the received file holds text.
    bool WaitForReceived(const std::string& text) const
    {
        for (int i = 0; i < 400; ++i) {
            if (Received().find(text) != std::string::npos)
                return true;
            Sleep(50);
        }
        return false;
    }

    // Serves the product and, in autoUpdate, the library's version 9.9; the
    // host then checks for it.
    void ServeLibraryUpdate()
    {
        Serve(Product);
        CreateDirectoryA(AutoUpdate().c_str(), nullptr);
        WriteAll(AutoUpdate() + "\\Install.cnf",
                 "[Configuration]\r\nAppLauncherMajorVersion=9\r\nAppLauncherMinorVersion=9\r\n"
                 "AppLauncherInstallationZipFileName=Launcher.zip\r\n");
        HostOptions = "hidden confirm=yes";
    }
    // The library zip holds one file, Name with Bytes; the library's check
    // is due again.
    void ServeLibrary(const std::string& Name, const std::string& Bytes)
    {
        const std::string folder = Scratch / "library";
        RemoveTree(folder);
        CreateDirectoryA(folder.c_str(), nullptr);
        WriteAll(folder + "\\" + Name, Bytes);
        DeleteFileA((AutoUpdate() + "\\Launcher.zip").c_str());
        ASSERT_EQ(testsupport::RunHost("/usr/bin/zip", {"-q", "-j", UnixPathOf(AutoUpdate() + "\\Launcher.zip"),
                                                        UnixPathOf(folder + "\\" + Name)}),
                  0);
        DeleteFileA((GetLauncherFolder(Code, Root) + "\\Settings_Launcher.ini").c_str());
        WriteUpdateDate("");
    }
    // Runs the host, which launches; the product it started is closed again.
    std::string RunAndClose()
    {
        const std::string out = RunHost();
        EXPECT_NE(out.find("Result: Initialize=1 Launch=1"), std::string::npos) << out;
        EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
        CloseProduct();
        return out;
    }
    std::string AutoUpdate() const { return ServerRoot / "road\\autoUpdate"; }

    // Runs the host from each of Dirs (each with its own copy of the host, the
    // library and Config.ini) at once, host i started Delays[i] ms after the
    // first; answers their lines.
    std::vector<std::string> RunHostsTogether(const std::vector<std::string>& Dirs, const std::vector<DWORD>& Delays)
    {
        SetEnvironmentVariableA("VELMORA_HOST_OPTIONS", HostOptions.c_str());
        SetEnvironmentVariableA("VELMORA_HOST_LOG", "host.log");  // in each host's own folder
        SetEnvironmentVariableA("VELMORA_SAMPLEAPP_REGPATH", RegPath.c_str());
        std::vector<std::string> outputs(Dirs.size(), "<not started>");
        std::vector<std::thread> hosts;
        for (size_t i = 0; i < Dirs.size(); ++i) {
            hosts.emplace_back([&, i] {
                Sleep(Delays[i]);
                STARTUPINFOA si{};
                si.cb = sizeof si;
                PROCESS_INFORMATION pi{};
                std::string commandLine = "\"" + Dirs[i] + "\\VelmoraLauncherApp.exe\"";
                if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, Dirs[i].c_str(),
                                    &si, &pi))
                    return;
                if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0)
                    TerminateProcess(pi.hProcess, 1);
                CloseHandle(pi.hThread);
                CloseHandle(pi.hProcess);
                const std::string log = Dirs[i] + "\\host.log";
                outputs[i] = FileExists(log) ? ReadAll(log) : "<no output>";
            });
        }
        for (std::thread& host : hosts)
            host.join();
        SetEnvironmentVariableA("VELMORA_HOST_OPTIONS", nullptr);
        SetEnvironmentVariableA("VELMORA_HOST_LOG", nullptr);
        SetEnvironmentVariableA("VELMORA_SAMPLEAPP_REGPATH", nullptr);
        return outputs;
    }

    TempDir HostDir;
    std::string HostOptions = "hidden confirm=yes no-launcher-update";
    std::string RegPath;
    std::string Ext = "." + UniqueName("rdh");
    std::string Protocol = UniqueName("rdhp");
    ServedProduct Product;
};

size_t ZipRequests(const HttpTestServer& server)
{
    size_t n = 0;
    for (const std::string& r : server.Requests())
        n += r.find("Product.zip") != std::string::npos;
    return n;
}

}  // namespace

TEST_F(HostRoad, InstallStartOnceADayUpdate)
{
    Serve(Product);
    HttpTestServer server(ServerRoot.Path());
    WriteHttpConfig(server);

    std::string out = RunHost();
    EXPECT_NE(out.find("Result: Initialize=1 Launch=1"), std::string::npos) << out;
    EXPECT_NE(out.find("SetTitle(\"Velmora Launcher 3.2\", \"Road Product\", 1)"), std::string::npos) << out;
    const size_t show = out.find("ShowProgress(1)");
    const size_t hide = out.find("ShowProgress(0)");
    EXPECT_TRUE(show != std::string::npos && hide != std::string::npos && show < hide) << out;
    EXPECT_NE(out.find("SetStatusText(\"Road Product is launched.\")"), std::string::npos) << out;
    EXPECT_EQ(out.find("ShowError("), std::string::npos) << out;
    EXPECT_TRUE(WaitForReceived("\r\n"));
    EXPECT_EQ(ReadAll(AppFolder() + "\\DefaultConnectionSettings.ini"), Product.ProfileText);
    EXPECT_EQ(TzrIni(SettingsIni()).ReadString(Code, "MajorVersion", ""), "3");
    ASSERT_EQ(ZipRequests(server), 1u);
    CloseProduct();

    // The same day again: the server is asked for nothing.
    const size_t requests = server.Requests().size();
    out = RunHost();
    EXPECT_NE(out.find("Result: Initialize=1 Launch=1"), std::string::npos) << out;
    EXPECT_EQ(server.Requests().size(), requests);
    ASSERT_NE(WaitForWindowOf(ExePath()), nullptr);
    CloseProduct();

    // With the date cleared and a newer version served, the product is updated.
    WriteUpdateDate("");
    Product.Minor = "2";
    Serve(Product);
    out = RunHost();
    EXPECT_NE(out.find("Result: Initialize=1 Launch=1"), std::string::npos) << out;
    EXPECT_EQ(ZipRequests(server), 2u);
    EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.2.100");
    EXPECT_EQ(TzrIni(SettingsIni()).ReadString(Code, "MinorVersion", ""), "2");
    EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
}

TEST_F(HostRoad, DocumentsAreHandedToTheRunningProduct)
{
    Serve(Product);
    HttpTestServer server(ServerRoot.Path());
    WriteHttpConfig(server);
    std::string out = RunHost();
    ASSERT_NE(out.find("Launch=1"), std::string::npos) << out;
    ASSERT_NE(WaitForWindowOf(ExePath()), nullptr);
    ASSERT_TRUE(WaitForReceived("\r\n"));

    // A document named in another letter case reaches the running product in
    // its on-disk case; no second product starts and Launch answers False.
    CreateDirectoryA((Scratch / "Docs Folder").c_str(), nullptr);
    WriteAll(Scratch / "Docs Folder\\Report One" + Ext, "doc");
    WriteAll(Scratch / "Docs Folder\\Report Two" + Ext, "doc");
    const std::string given = Scratch / "DOCS FOLDER\\report one" + Ext;
    out = RunHost("\"/open:" + given + "\"");
    EXPECT_NE(out.find("Result: Initialize=1 Launch=0"), std::string::npos) << out;
    EXPECT_NE(out.find("SetStatusText(\"Road Product activated.\")"), std::string::npos) << out;
    EXPECT_TRUE(WaitForReceived("handed: " + Scratch / "Docs Folder\\Report One" + Ext)) << Received();

    // A document that does not exist ends the launch with False and says
    // why, to the host and in the log; nothing is handed.
    const std::string missing = Scratch / "Docs Folder\\Missing" + Ext;
    out = RunHost("\"/open:" + missing + "\"");
    EXPECT_NE(out.find("Result: Initialize=1 Launch=0"), std::string::npos) << out;
    const size_t error = out.find("ShowError(\"");
    ASSERT_NE(error, std::string::npos) << out;
    std::string log = out.substr(error + 11, out.find("\", \"", error) - error - 11);
    for (size_t at = log.find("\\\\"); at != std::string::npos; at = log.find("\\\\", at + 1))
        log.erase(at, 1);
    const std::string said = "Unable to open the document \"" + missing + "\"";
    std::string shown;  // as the host prints it, with C-style escapes
    for (char c : said)
        shown += c == '\\' || c == '"' ? std::string(1, '\\') + c : std::string(1, c);
    EXPECT_NE(out.find(shown), std::string::npos) << out;
    EXPECT_NE(ReadAll(log).find(said), std::string::npos) << log;

    // Two more, one right after the other: both arrive, in order.
    RunHost("\"/open:" + Scratch / "Docs Folder\\Report Two" + Ext + "\"");
    RunHost("\"/url:" + Protocol + ":item/7\"");
    EXPECT_TRUE(WaitForReceived("handed: /url:" + Protocol + ":item/7")) << Received();
    const std::string received = Received();
    const size_t two = received.find("handed: " + Scratch / "Docs Folder\\Report Two" + Ext);
    const size_t url = received.find("handed: /url:");
    EXPECT_TRUE(two != std::string::npos && two < url) << received;
    EXPECT_EQ(received.find("Missing"), std::string::npos) << received;
    // One start only.
    size_t starts = 0;
    for (size_t pos = 0; (pos = received.find('\n', pos)) != std::string::npos; ++pos)
        ++starts;
    EXPECT_EQ(starts, 4u) << received;
}

TEST_F(HostRoad, FileProtocolInstallsFromAFolderAndAShare)
{
    // The server tree as a file share \\roadhost\<share> (Wine resolves UNC
    // paths through links under dosdevices\unc).
    char prefix[MAX_PATH] = {0};
    ASSERT_GT(GetEnvironmentVariableA("WINEPREFIX", prefix, sizeof prefix), 0u);
    const std::string share = UniqueName("share");
    const std::string link = std::string(prefix) + "/dosdevices/unc/roadhost/" + share;
    ASSERT_EQ(testsupport::RunHost("/bin/sh", {"-c", "mkdir -p \"$(dirname \"$1\")\" && ln -sfn \"$2\" \"$1\"", "sh",
                                               link, UnixPathOf(ServerRoot.Path())}),
              0);
    Serve(Product);
    for (const std::string& url : {ServerRoot / "road", "\\\\roadhost\\" + share + "\\road\\"}) {
        SCOPED_TRACE(url);
        CloseProduct();
        RemoveTree(ProductFolder());
        WriteConfig("BaseProtocol=file\r\nBaseWebSiteName=unused\r\nBasePort=0\r\nFullyQualifiedUrl=" + url + "\r\n");
        const std::string out = RunHost();
        EXPECT_NE(out.find("Result: Initialize=1 Launch=1"), std::string::npos) << out;
        EXPECT_EQ(out.find("ShowError("), std::string::npos) << out;
        EXPECT_TRUE(WaitForReceived("\r\n"));
        EXPECT_EQ(ReadAll(AppFolder() + "\\DefaultConnectionSettings.ini"), Product.ProfileText);
    }
    CloseProduct();
    testsupport::RunHost("/bin/rm", {"-f", link});
}

// The product runs when its update arrives (a hidden host that confirms):
// its files cannot be replaced, so nothing is, no dialog waits, the error
// reaches the host, and a second start the same day is no success from a
// mixture either. Once the product is closed, the update installs.
TEST_F(HostRoad, AnUpdateWaitsUntilTheRunningProductIsClosed)
{
    Serve(Product);
    HttpTestServer server(ServerRoot.Path());
    WriteHttpConfig(server);
    std::string out = RunHost();
    ASSERT_NE(out.find("Result: Initialize=1 Launch=1"), std::string::npos) << out;
    ASSERT_NE(WaitForWindowOf(ExePath()), nullptr);
    // What the product writes about itself is no part of its version.
    const auto files = [this] {
        auto all = ReadTree(AppFolder());
        all.erase("SampleApp.received.txt");
        return all;
    };
    const auto version1 = files();

    Product.Minor = "2";
    Serve(Product);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        WriteUpdateDate("");
        out = RunHost();
        // The running instance is brought to the front: False.
        EXPECT_NE(out.find("Result: Initialize=1 Launch=0"), std::string::npos) << out;
        EXPECT_NE(out.find("ShowError("), std::string::npos) << out;
        EXPECT_NE(out.find("Following error occured while extracting file"), std::string::npos) << out;
        EXPECT_EQ(files(), version1);
        EXPECT_EQ(ReadUpdateDate(), "");
        EXPECT_EQ(TzrIni(SettingsIni()).ReadString(Code, "MinorVersion", ""), "1");
    }
    CloseProduct();
    out = RunHost();
    EXPECT_NE(out.find("Result: Initialize=1 Launch=1"), std::string::npos) << out;
    EXPECT_NE(out.find("SetStatusText(\"Running Road Product 3.2 (build 100).\")"), std::string::npos) << out;
    EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.2.100");
    EXPECT_EQ(TzrIni(SettingsIni()).ReadString(Code, "MinorVersion", ""), "2");
}

TEST_F(HostRoad, CancelDuringTheZipDownload)
{
    WriteFiller(Scratch / "filler.bin");
    Product.ExtraFiles.push_back(Scratch / "filler.bin");
    Serve(Product);
    HttpTestServer server(ServerRoot.Path());
    WriteHttpConfig(server);
    HostOptions = "hidden confirm=yes no-launcher-update cancel";
    const std::string out = RunHost();
    EXPECT_NE(out.find("Host: cancel"), std::string::npos) << out;
    const size_t cancel = out.find("Host: cancel");
    const size_t hide = out.find("ShowProgress(0)");
    EXPECT_TRUE(hide != std::string::npos && cancel < hide) << out;
    EXPECT_NE(out.find("Result: Initialize=1 Launch=0"), std::string::npos) << out;
    EXPECT_FALSE(FileExists(ExePath()));
    EXPECT_FALSE(FileExists(SettingsIni()));
    EXPECT_EQ(ReadUpdateDate(), "");
}

// The user cancels while the new version's zip drips (one byte every 10 s):
// the window's Cancel ends the transfer at once, though the server neither
// sends nor closes, and the installed version starts.
TEST_F(HostRoad, CancelDuringADrippingZipStartsTheInstalledProduct)
{
    Serve(Product);
    {
        HttpTestServer server(ServerRoot.Path());
        WriteHttpConfig(server);
        ASSERT_NE(RunHost().find("Launch=1"), std::string::npos);
    }
    ASSERT_NE(WaitForWindowOf(ExePath()), nullptr);
    CloseProduct();
    WriteUpdateDate("");
    Product.Minor = "2";
    Serve(Product);
    HttpTestServer::Options options;
    options.drip = {"Product.zip"};
    HttpTestServer server(ServerRoot.Path(), options);
    WriteHttpConfig(server);

    // The person: once the download shows, a click on the window's Cancel.
    const std::string log = HostDir / "host.log";
    DeleteFileA(log.c_str());  // the first run's lines
    const auto downloadShows = [&] {
        try {
            return FileExists(log) && ReadAll(log).find("ShowProgress(1)") != std::string::npos;
        } catch (const std::exception&) {
            return false;  // the host is writing it
        }
    };
    std::atomic<bool> clicked{false};
    std::thread person([&] {
        for (int i = 0; i < 1200 && !clicked; ++i, Sleep(50)) {
            if (!downloadShows())
                continue;
            const HWND window = FindWindowA("VelmoraLauncherAppWindow", nullptr);
            const HWND cancel = FindWindowExA(window, nullptr, "BUTTON", "Cancel");
            if (cancel == nullptr)
                continue;
            Sleep(500);  // the transfer waits for the server's next byte by now
            PostMessageA(window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(cancel), BN_CLICKED),
                         reinterpret_cast<LPARAM>(cancel));
            clicked = true;
        }
    });
    const std::string out = RunHost();
    clicked = true;
    person.join();
    const size_t cancel = out.find("Host: cancel");
    const size_t hide = out.find("ShowProgress(0)");
    EXPECT_TRUE(cancel != std::string::npos && hide != std::string::npos && cancel < hide) << out;
    EXPECT_NE(out.find("Result: Initialize=1 Launch=1"), std::string::npos) << out;
    EXPECT_EQ(out.find("ShowError("), std::string::npos) << "a cancel is no error\n" << out;
    EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.1.100");
    EXPECT_EQ(ReadUpdateDate(), "");
    EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
}

// The library's own update: the sample launcher takes the downloaded
// library out of its zip at once and puts it in place at its next start,
// before it loads it; a zip without a usable library changes nothing, and a
// library that does not work (one cut short on its way, a 32-bit DLL that is
// no launcher library: whole entries of 32-bit DLLs, so staged) is tried at
// the next start and refused. The working library loads, then and after.
TEST_F(HostRoad, TheLibraryUpdateIsInstalledAtTheNextStart)
{
    ServeLibraryUpdate();
    HttpTestServer server(ServerRoot.Path());
    WriteHttpConfig(server);
    const std::string library = HostDir / "Launcher.dll";
    const std::string original = ReadAll(library);

    // Zips the launcher must not install: the old library stays and loads.
    const struct {
        const char* name;
        const char* file;
        std::string bytes;
        bool staged;  // staged at once, refused at the next start
        const char* said;
    } refused[] = {
        {"no library in the zip", "Readme.txt", "no library", false,
         "Host: the library update cannot be installed: the zip holds no Launcher.dll"},
        {"a library that is no DLL", "Launcher.dll", "<html>portal</html>", false,
         "Host: the library update cannot be installed: the zip's Launcher.dll is no 32-bit Windows library"},
        {"the first half of the library", "Launcher.dll", original.substr(0, original.size() / 2), true,
         "Host: the library update is refused: Launcher.dll.new does not load (error 193: "},
        {"a DLL without the launcher interface", "Launcher.dll", ReadAll(BinaryDir() + "\\tests\\mapi32.dll"), true,
         "Host: the library update is refused: Launcher.dll.new does not export GetLauncherInterface: it is no "
         "launcher library"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        ServeLibrary(c.file, c.bytes);
        std::string out = RunAndClose();
        if (c.staged) {
            EXPECT_NE(out.find("Host: library update staged"), std::string::npos) << out;
            out = RunAndClose();
        }
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_FALSE(FileExists(library + ".new"));
        EXPECT_EQ(ReadAll(library), original);
        out = RunAndClose();
        EXPECT_EQ(out.find("Host: the library update"), std::string::npos) << out;
        EXPECT_EQ(out.find("library update installed"), std::string::npos) << out;
        EXPECT_EQ(ReadAll(library), original);
    }

    // A new library (this build's, with bytes of its own after its image).
    const std::string update = original + std::string("\0library update 9.9", 19);
    ServeLibrary("Launcher.dll", update);
    std::string out = RunAndClose();
    EXPECT_NE(out.find("SetStatusText(\"Asking the server for a new version of the Velmora Launcher library.\")"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SetStatusText(\"Downloading Velmora Launcher library 9.9\")"), std::string::npos) << out;
    EXPECT_NE(out.find("Host: library update staged"), std::string::npos) << out;
    EXPECT_EQ(ReadAll(library), original) << "a loaded library is not replaced";
    out = RunAndClose();
    const size_t installed = out.find("Host: library update installed: ");
    EXPECT_NE(installed, std::string::npos) << out;
    EXPECT_LT(installed, out.find("Host: IsUpdateCheckDue")) << "installed before the library runs\n" << out;
    EXPECT_EQ(ReadAll(library), update);
    EXPECT_FALSE(FileExists(library + ".new"));
}

// Names beside the host that others may have put there lead to a file of the
// user's: the staging's part file, and a staged library, as links. Nothing
// outside changes: the link is left and the host says so, the update goes in
// once the name is free.
TEST_F(HostRoad, LinksBesideTheHostAreNeverFollowed)
{
    ServeLibraryUpdate();
    HttpTestServer server(ServerRoot.Path());
    WriteHttpConfig(server);
    const std::string library = HostDir / "Launcher.dll";
    const std::string original = ReadAll(library);
    const std::string user = Scratch / "user.txt";
    WriteAll(user, "the user's file");
    UnixLinks links;
    const struct {
        const char* name;
        const char* link;  // beside the library
        const char* said;
        bool staged;  // the update is staged while the link is there
    } cases[] = {
        {"the staging's part file", ".new.part",
         "Host: the library update cannot be installed: cannot write Launcher.dll.new.part beside the launcher "
         "program: Launcher.dll.new.part is no file of the launcher program's own",
         false},
        {"a staged library", ".new",
         "cannot be replaced: Launcher.dll.new is no file of the launcher program's own (a link, a folder or a file "
         "with other names); it is left as it is",
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string update = original + std::string("\0library update ", 17) + std::to_string(++n);
        ServeLibrary("Launcher.dll", update);
        ASSERT_TRUE(links.Make(user, library + c.link));
        std::string out = RunAndClose();
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_EQ(ReadAll(user), "the user's file");
        EXPECT_EQ(ReadAll(library), original);
        if (!c.staged) {
            links.RemoveAll();
            ServeLibrary("Launcher.dll", update);
            out = RunAndClose();
        }
        EXPECT_NE(out.find("Host: library update staged"), std::string::npos) << out;
        out = RunAndClose();
        EXPECT_NE(out.find("Host: library update installed: "), std::string::npos) << out;
        EXPECT_EQ(ReadAll(library), update);
        EXPECT_EQ(ReadAll(user), "the user's file");
        links.RemoveAll();
        // The next case starts from this build's library.
        ASSERT_TRUE(CopyFileA((BinaryDir() + "\\tools\\host\\Launcher.dll").c_str(), library.c_str(), FALSE));
    }
}

// A double click and more: launchers started together, or a moment apart,
// on a first install (the library's check too, whose Install.cnf lands where
// the product's does). The second waits for the first, for its downloads
// too, and then starts the product or finds it running; none shows an error,
// and the product is whole. The delays only vary how the launchers meet:
// every one of them must hold.
TEST_F(HostRoad, LaunchersStartedTogetherWaitForEachOther)
{
    ServeLibraryUpdate();
    ServeLibrary("Launcher.dll", ReadAll(HostDir / "Launcher.dll"));
    HttpTestServer server(ServerRoot.Path());
    WriteHttpConfig(server);
    std::vector<std::unique_ptr<TempDir>> others;
    std::vector<std::string> dirs = {HostDir.Path()};
    for (int i = 0; i < 4; ++i) {
        others.push_back(std::make_unique<TempDir>());
        for (const char* file : {"VelmoraLauncherApp.exe", "Launcher.dll", "Config.ini"})
            ASSERT_TRUE(CopyFileA((HostDir / file).c_str(), (*others.back() / file).c_str(), FALSE));
        dirs.push_back(others.back()->Path());
    }
    // Each meeting twice: how they meet differs from run to run.
    const std::vector<std::vector<DWORD>> delays = {{0, 0}, {0, 200}, {0, 400}, {0, 600}, {0, 0, 0, 0, 0},
                                                    {0, 0}, {0, 200}, {0, 400}, {0, 600}, {0, 0, 0, 0, 0}};
    for (const std::vector<DWORD>& delay : delays) {
        SCOPED_TRACE(::testing::PrintToString(delay));
        CloseProduct();
        RemoveTree(GetSiteFolder(Root));
        const std::vector<std::string> outputs =
            RunHostsTogether(std::vector<std::string>(dirs.begin(), dirs.begin() + delay.size()), delay);
        int started = 0;
        for (const std::string& out : outputs) {
            EXPECT_EQ(out.find("ShowError("), std::string::npos) << out;
            const bool launched = out.find("Result: Initialize=1 Launch=1") != std::string::npos;
            started += launched ? 1 : 0;
            EXPECT_TRUE(launched || out.find("SetStatusText(\"Road Product activated.\")") != std::string::npos) << out;
        }
        EXPECT_GE(started, 1);
        EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
        EXPECT_EQ(ReadAll(ExePath()), ReadAll(SignedSampleApp()));
        EXPECT_EQ(TzrIni(SettingsIni()).ReadString(Code, "MinorVersion", ""), Product.Minor);
        for (const char* beside : {".new", ".old", ".incomplete"})
            EXPECT_FALSE(FileExists(AppFolder() + beside) || DirExists(AppFolder() + beside)) << beside;
        WIN32_FIND_DATAA found{};
        const HANDLE parts = FindFirstFileA((GetAppDownloadsFolder(Code, Root) + "\\*.download").c_str(), &found);
        EXPECT_EQ(parts, INVALID_HANDLE_VALUE) << found.cFileName;
        if (parts != INVALID_HANDLE_VALUE)
            FindClose(parts);
    }
}

// Links others may have put in the product's own folders, at the names of
// the downloads and of the launcher's records, lead to files of the user's.
// The launch replaces each link with a file of its own and writes none of
// the user's files.
TEST_F(HostRoad, LinksInDownloadsAndLauncherAreNeverWrittenThrough)
{
    ServeLibraryUpdate();
    ServeLibrary("Launcher.dll", ReadAll(HostDir / "Launcher.dll"));
    HttpTestServer server(ServerRoot.Path());
    WriteHttpConfig(server);
    const std::string downloads = GetAppDownloadsFolder(Code, Root);
    const std::string launcher = GetLauncherFolder(Code, Root);
    const std::vector<std::string> planted = {
        downloads + "\\" + Code + ".cnf",   downloads + "\\Install.cnf", downloads + "\\" + Product.ProfileName,
        downloads + "\\" + Product.ZipName, launcher + "\\update.ini",   launcher + "\\Settings_Launcher.ini",
    };
    UnixLinks links;
    std::map<std::string, std::string> users;
    for (size_t i = 0; i < planted.size(); ++i) {
        const std::string user = Scratch / ("user" + std::to_string(i) + ".txt");
        WriteAll(user, "the user's file " + std::to_string(i));
        users[user] = ReadAll(user);
        DeleteFileA(planted[i].c_str());
        ASSERT_TRUE(links.Make(user, planted[i])) << planted[i];
    }
    const std::string out = RunAndClose();
    EXPECT_EQ(out.find("ShowError("), std::string::npos) << out;
    for (const auto& [user, text] : users)
        EXPECT_TRUE(ReadAll(user) == text) << user << " was written";
    EXPECT_EQ(ReadAll(planted[3]), ReadAll(ServerRoot / "road\\apps\\ver\\" + Product.ZipName));
    EXPECT_EQ(TzrIni(planted[5]).ReadString("Configuration", "AppLauncherMajorVersion", ""), "9");
    EXPECT_EQ(ReadUpdateDate().empty(), false);
}
