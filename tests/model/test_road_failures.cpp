// What a failure on the road costs the product the user already has: an
// update that cannot be installed whole (a damaged entry, a file in use)
// leaves App as it was, with no dialog and the error at the host; a server
// that stops answering or sends a redirect loop ends the check within its
// limits, and the installed product starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Model_Files/uclUpgradLauncher.h"
#include "framework/uclIniFile.h"
#include "framework/ulibFolders.h"
#include "model/test_update_fixture.h"
#include "webtransfer/HttpTestServer.h"
#include "webtransfer/WebTransfer.h"

using namespace testsupport;
using namespace roadtest;

namespace {

size_t RequestsFor(const HttpTestServer& server, const std::string& name)
{
    const std::vector<std::string> requests = server.Requests();
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                             [&](const std::string& r) { return r.find(name) != std::string::npos; }));
}

bool HasError(const RecordingForm& form, const std::string& part)
{
    return std::any_of(form.Errors.begin(), form.Errors.end(),
                       [&](const std::string& e) { return e.find(part) != std::string::npos; });
}

class RoadFailures : public ::testing::Test, public RoadFixture {
protected:
    RoadFailures() { ServerSub = "road"; }
    ~RoadFailures() override { SetLaunchTransferLimitsForTests(kLaunchTransferLimits); }

    // The product's versions: each zip holds a data file of its own version
    // (first in name order, so an install moves it first) and a file of its
    // own; version 2 also a file in a folder.
    ServedProduct Version(int minor)
    {
        ServedProduct product;
        product.Minor = std::to_string(minor);
        const std::string folder = Scratch / ("v" + product.Minor);
        CreateDirectoryA(folder.c_str(), nullptr);
        WriteAll(folder + "\\a_data.txt", "data of version " + product.Minor);
        WriteAll(folder + "\\only_v" + product.Minor + ".txt", "only in version " + product.Minor);
        product.ExtraFiles = {folder + "\\a_data.txt", folder + "\\only_v" + product.Minor + ".txt"};
        return product;
    }
    std::string Zip() const { return ServerRoot / ServerSub + "\\apps\\ver\\Product.zip"; }
    void ServeVersion(int minor)
    {
        Serve(Version(minor));
        if (minor == 2)
            AddEntry(Zip(), "lib/part.txt", "part of version 2");
    }

    // The per-product launcher's install check against the server.
    std::unique_ptr<TzrVelmoraLauncher> Check(const HttpTestServer& server)
    {
        auto launcher = MakeLauncher();
        Initialize(*launcher, ServerUrl(server) + "/" + ServerSub, "http");
        launcher->FindUpdate(Code)->CheckAndInstall();
        return launcher;
    }

    // The whole road as the host drives it, through the launcher object:
    // Initialize, CheckLauncherUpdate, Launch; answers Launch's result.
    bool HostRoad(const HttpTestServer& server, std::string* libraryZip = nullptr)
    {
        WriteAll(Scratch / "Config.ini",
                 "[Configuration]\r\nProductCode=" + Code + "\r\nProductName=Road Product\r\nRootFolder=" + Root +
                     "\r\nBaseProtocol=http\r\nBaseWebSiteName=127.0.0.1\r\nBasePort=" + std::to_string(server.Port()) +
                     "\r\nBaseLauncherPath=" + ServerSub + "\r\n");
        auto launcher = std::make_unique<TzrUpgradLauncher>(Scratch.Path());
        EXPECT_TRUE(launcher->DoInitialize()) << launcher->LastErrorMessage;
        launcher->SetMainForm(&Form);
        const std::string zip = launcher->DoCheckLauncherUpdate();
        if (libraryZip != nullptr)
            *libraryZip = zip;
        return launcher->DoLaunch();
    }

    // Replaces the zip's entry Name by Text, encrypted with a password.
    void EncryptEntry(const std::string& Zip, const std::string& Name, const std::string& Text)
    {
        const std::string folder = Scratch / "encrypted";
        CreateDirectoryA(folder.c_str(), nullptr);
        WriteAll(folder + "\\" + Name, Text);
        std::string output;
        ASSERT_EQ(RunHost("/usr/bin/zip",
                          {"-q", "-j", "-P", "secret", UnixPathOf(Zip), UnixPathOf(folder + "\\" + Name)}, "", &output),
                  0)
            << output;
    }
    static void AddEntry(const std::string& Zip, const std::string& Name, const std::string& Text)
    {
        std::string output;
        ASSERT_EQ(
            RunHost(
                "/usr/bin/python3",
                {"-c", "import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'a').writestr(sys.argv[2], sys.argv[3])\n",
                 UnixPathOf(Zip), Name, Text},
                "", &output),
            0)
            << output;
    }
};

// A handle on a file of App, as another program would hold it.
class HeldFile {
public:
    HeldFile(const std::string& path, DWORD share)
        : handle_(CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr))
    {
    }
    ~HeldFile()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

}  // namespace

// Version 1 installed; version 2 cannot be installed whole. After each
// attempt App is version 1 byte for byte, no dialog came, the host got the
// error, the day's date is cleared and the settings keep build 1. A good
// version 2 then installs whole, and version 1's own file stays.
TEST_F(RoadFailures, AnUpdateThatCannotBeInstalledWholeChangesNothing)
{
    ServeVersion(1);
    HttpTestServer server(ServerRoot.Path());
    Check(server);
    const std::map<std::string, std::string> version1 = ReadTree(AppFolder());
    ASSERT_EQ(version1.at("version.txt"), "3.1.100");

    const struct {
        const char* name;
        std::function<void()> spoil;
        DWORD share;  // a program holds App\version.txt open with this sharing (or nothing: ~0)
    } cases[] = {
        // The directory is intact, one entry in the middle is damaged.
        {"damaged entry", [&] { CorruptEntry(Zip(), "version.txt"); }, ~0u},
        // An entry encrypted with a password the launcher does not have.
        {"encrypted entry", [&] { EncryptEntry(Zip(), "version.txt", "3.2.100"); }, ~0u},
        // A program uses the file: found before anything is moved.
        {"file in use", [] {}, FILE_SHARE_READ},
        // The file may be written but not moved away: the move fails after
        // a_data.txt and the folder lib are in place, and both go back.
        {"file that cannot be moved", [] {}, FILE_SHARE_READ | FILE_SHARE_WRITE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServeVersion(2);
        c.spoil();
        WriteUpdateDate("1/1/2020");
        Form.Errors.clear();
        std::unique_ptr<HeldFile> held;
        if (c.share != ~0u) {
            held = std::make_unique<HeldFile>(AppFolder() + "\\version.txt", c.share);
            ASSERT_TRUE(held->IsOpen());
        }
        DialogWatch dialogs;
        auto launcher = Check(server);
        EXPECT_TRUE(dialogs.Stop().empty());
        held.reset();
        EXPECT_TRUE(launcher->Failed);
        EXPECT_TRUE(HasError(Form, "Following error occured while extracting file"))
            << ::testing::PrintToString(Form.Errors);
        EXPECT_EQ(ReadTree(AppFolder()), version1);
        EXPECT_FALSE(DirExists(AppFolder() + ".new"));
        EXPECT_FALSE(DirExists(AppFolder() + ".old"));
        EXPECT_FALSE(FileExists(AppFolder() + ".incomplete"));
        EXPECT_EQ(ReadUpdateDate(), "");
        EXPECT_EQ(TzrIni(SettingsIni()).ReadString(Code, "MinorVersion", ""), "1");
    }

    ServeVersion(2);
    Form.Errors.clear();
    Check(server);
    EXPECT_TRUE(Form.Errors.empty()) << Form.Errors.front();
    const std::map<std::string, std::string> installed = ReadTree(AppFolder());
    EXPECT_EQ(installed.at("version.txt"), "3.2.100");
    EXPECT_EQ(installed.at("a_data.txt"), "data of version 2");
    EXPECT_EQ(installed.at("lib\\part.txt"), "part of version 2");
    EXPECT_EQ(installed.at("only_v2.txt"), "only in version 2");
    EXPECT_EQ(installed.at("only_v1.txt"), "only in version 1");
    EXPECT_EQ(installed.at("SampleApp.exe"), ReadAll(SignedSampleApp()));
    EXPECT_EQ(TzrIni(SettingsIni()).ReadString(Code, "MinorVersion", ""), "2");
    EXPECT_FALSE(DirExists(AppFolder() + ".new"));
    EXPECT_FALSE(DirExists(AppFolder() + ".old"));
}

// A server that reads the requests and never answers, and one that answers
// the first request only: the library's check and the product's check end
// after the time-out as failed transfers, and the installed product starts.
TEST_F(RoadFailures, AServerThatStopsAnsweringEndsTheChecksAndTheProductStarts)
{
    ServeVersion(1);
    {
        HttpTestServer server(ServerRoot.Path());
        ASSERT_TRUE(HostRoad(server));
        ASSERT_NE(WaitForWindowOf(ExePath()), nullptr);
        CloseProduct();
    }
    SetLaunchTransferLimitsForTests({2, 4, 4});
    for (const int answered : {0, 1}) {
        SCOPED_TRACE(answered);
        HttpTestServer::Options options;
        options.silentAfter = answered;
        HttpTestServer server(ServerRoot.Path(), options);
        Form.Errors.clear();
        std::string libraryZip = "<none>";
        EXPECT_TRUE(HostRoad(server, &libraryZip));
        EXPECT_EQ(libraryZip, "");
        EXPECT_TRUE(HasError(Form, "Configuration loading failed.")) << ::testing::PrintToString(Form.Errors);
        EXPECT_EQ(RequestsFor(server, "Product.zip"), 0u);
        EXPECT_EQ(ReadUpdateDate(), "");
        EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.1.100");
        EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
        CloseProduct();
    }
}

// A redirect loop on each of the road's three downloads (the product's
// configuration, the product's zip, the library's zip) ends after the
// redirect limit: what loops is neither installed nor recorded, and the
// product starts (updated only where its own downloads did not loop).
TEST_F(RoadFailures, RedirectLoopsEndAtTheLimit)
{
    const std::string autoUpdate = ServerRoot / ServerSub + "\\autoUpdate";
    ServeVersion(1);
    {
        HttpTestServer server(ServerRoot.Path());
        ASSERT_TRUE(HostRoad(server));
        ASSERT_NE(WaitForWindowOf(ExePath()), nullptr);
        CloseProduct();
    }
    ServeVersion(2);
    CreateDirectoryA(autoUpdate.c_str(), nullptr);
    WriteAll(autoUpdate + "\\Install.cnf",
             "[Configuration]\r\nAppLauncherMajorVersion=9\r\nAppLauncherMinorVersion=9\r\n"
             "AppLauncherInstallationZipFileName=Launcher.zip\r\n");
    WriteAll(autoUpdate + "\\Launcher.zip", ReadAll(Zip()));
    const std::string launcherSettings = GetLauncherFolder(Code, Root) + "\\Settings_Launcher.ini";
    for (const std::string& looping : {Code + ".cnf", std::string("Product.zip"), std::string("Launcher.zip")}) {
        SCOPED_TRACE(looping);
        const bool library = looping == "Launcher.zip";
        DeleteFileA(launcherSettings.c_str());
        HttpTestServer::Options options;
        options.redirectLoops = {looping};
        HttpTestServer server(ServerRoot.Path(), options);
        Form.Errors.clear();
        std::string libraryZip;
        EXPECT_TRUE(HostRoad(server, &libraryZip));
        EXPECT_EQ(RequestsFor(server, looping), 1u + webtransfer::kMaxRedirects);
        EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), library ? "3.2.100" : "3.1.100");
        EXPECT_EQ(TzrIni(SettingsIni()).ReadString(Code, "MinorVersion", ""), library ? "2" : "1");
        EXPECT_EQ(libraryZip.empty(), library);
        EXPECT_EQ(FileExists(launcherSettings), !library);
        // The library's failures go to its log only, the product's to the host.
        EXPECT_EQ(HasError(Form, "Returned http error code 302"), !library) << ::testing::PrintToString(Form.Errors);
        EXPECT_EQ(ReadUpdateDate(), "");
        EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
        CloseProduct();
    }
}

// An install that ended half-way (the process ended while it moved files:
// two files of version 2 in place, the replaced ones kept aside, the marker
// left) is undone by the next launch before anything else, so the version
// that starts is whole.
TEST_F(RoadFailures, AnInstallCutShortIsUndoneAtTheNextStart)
{
    ServeVersion(1);
    HttpTestServer server(ServerRoot.Path());
    Check(server);
    const std::map<std::string, std::string> version1 = ReadTree(AppFolder());
    const std::string kept = AppFolder() + ".old";
    ASSERT_TRUE(CreateDirectoryA(kept.c_str(), nullptr));
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"a_data.txt", "data of version 2"},
                                     std::pair<std::string, std::string>{"version.txt", "3.2.100"}}) {
        ASSERT_TRUE(MoveFileA((AppFolder() + "\\" + name).c_str(), (kept + "\\" + name).c_str()));
        WriteAll(AppFolder() + "\\" + name, text);
    }
    WriteAll(AppFolder() + ".incomplete", "");

    // The same day: no check of the server, only the launch.
    auto launcher = MakeLauncher();
    launcher->CheckConfiguration = launcher->CheckForUpdate = launcher->CheckConnectionProfile = false;
    Initialize(*launcher, ServerUrl(server) + "/" + ServerSub, "http");
    EXPECT_TRUE(launcher->Launch(Code, "", false));
    EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
    std::map<std::string, std::string> files = ReadTree(AppFolder());
    files.erase("SampleApp.received.txt");  // written by the started product
    EXPECT_EQ(files, version1);
    EXPECT_FALSE(FileExists(AppFolder() + ".incomplete"));
    EXPECT_FALSE(DirExists(kept));
}
