// What a failure on the road costs the product the user already has: an
// update that cannot be installed whole (a damaged entry, a file in use)
// leaves App as it was, with no dialog and the error at the host; a server
// that stops answering or sends a redirect loop ends the check within its
// limits, and the installed product starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "Model_Files/uclArchiveInstall.h"
#include "Model_Files/uclProductFolder.h"
#include "Model_Files/uclUpgradLauncher.h"
#include "framework/uclIniFile.h"
#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"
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
    ~RoadFailures() override
    {
        SetLaunchTransferLimitsForTests(kLaunchTransferLimits);
        SetProductLockWaitForTests(lockWait_);
    }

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

    // Version 1 installed as the host does it, and started once.
    void InstallVersion1()
    {
        ServeVersion(1);
        HttpTestServer server(ServerRoot.Path());
        ASSERT_TRUE(HostRoad(server));
        ASSERT_NE(WaitForWindowOf(ExePath()), nullptr);
        CloseProduct();
    }

    // The per-product launcher's install check against the server.
    std::unique_ptr<TzrVelmoraLauncher> Check(const HttpTestServer& server)
    {
        auto launcher = MakeLauncher();
        Initialize(*launcher, ServerUrl(server) + "/" + ServerSub, "http");
        launcher->FindUpdate(Code)->CheckAndInstall();
        return launcher;
    }

    // The launcher object as the host starts it: Config.ini for this server
    // (Extra: more lines), Initialize, SetMainForm.
    std::unique_ptr<TzrUpgradLauncher> HostLauncher(const HttpTestServer& server, const std::string& Extra = "")
    {
        WriteAll(Scratch / "Config.ini",
                 "[Configuration]\r\nProductCode=" + Code + "\r\nProductName=Road Product\r\nRootFolder=" + Root +
                     "\r\nBaseProtocol=http\r\nBaseWebSiteName=127.0.0.1\r\nBasePort=" + std::to_string(server.Port()) +
                     "\r\nBaseLauncherPath=" + ServerSub + "\r\n" + Extra);
        auto launcher = std::make_unique<TzrUpgradLauncher>(Scratch.Path());
        EXPECT_TRUE(launcher->DoInitialize()) << launcher->LastErrorMessage;
        launcher->SetMainForm(&Form);
        return launcher;
    }

    // The whole road as the host drives it, through the launcher object:
    // Initialize, CheckLauncherUpdate, Launch; answers Launch's result.
    bool HostRoad(const HttpTestServer& server, std::string* libraryZip = nullptr)
    {
        auto launcher = HostLauncher(server);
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
    const unsigned long lockWait_ = ProductLockWait();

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

// Version 1 installed and started; version 2 offered with an executable
// that does not carry the signature the launch checks. The install is
// refused before anything of App changes, the host reads why, version 1
// starts, and the day's check stays due: the corrected build of the same
// version then installs.
TEST_F(RoadFailures, ABuildWithoutTheSignatureIsNotInstalled)
{
    InstallVersion1();
    const auto files = [this] {
        std::map<std::string, std::string> all = ReadTree(AppFolder());
        all.erase("SampleApp.received.txt");
        return all;
    };
    const std::map<std::string, std::string> version1 = files();
    HttpTestServer server(ServerRoot.Path());
    const struct {
        const char* name;
        std::string exe;
    } cases[] = {
        {"unsigned", BinaryDir() + "\\tools\\sampleapp\\SampleApp.exe"},
        {"signed by another name", SampleVariant("lowercase.exe")},
        {"tampered after signing", SampleVariant("tampered.exe")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedProduct bad = Version(2);
        bad.ExeSource = c.exe;
        Serve(bad);
        WriteUpdateDate("1/1/2020");
        Form.Errors.clear();
        EXPECT_TRUE(HostRoad(server));
        EXPECT_EQ(Form.Errors,
                  std::vector<std::string>{"The new version 3.2 of Road Product was not installed: its program "
                                           "\"SampleApp.exe\" does not carry a valid digital signature of Marquellon "
                                           "Corporation. The version installed before stays."});
        EXPECT_EQ(files(), version1);
        EXPECT_EQ(TzrIni(SettingsIni()).ReadString(Code, "MinorVersion", ""), "1");
        EXPECT_EQ(ReadUpdateDate(), "");
        EXPECT_FALSE(DirExists(AppFolder() + ".new") || DirExists(AppFolder() + ".old") ||
                     FileExists(AppFolder() + ".incomplete"));
        EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
        CloseProduct();
    }
    ServeVersion(2);
    Form.Errors.clear();
    EXPECT_TRUE(HostRoad(server));
    EXPECT_TRUE(Form.Errors.empty()) << ::testing::PrintToString(Form.Errors);
    EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.2.100");
    EXPECT_EQ(TzrIni(SettingsIni()).ReadString(Code, "MinorVersion", ""), "2");
    EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
    CloseProduct();
}

// A server that reads the requests and never answers, and one that answers
// the first request only: the library's check and the product's check end
// after the time-out as failed transfers, and the installed product starts.
TEST_F(RoadFailures, AServerThatStopsAnsweringEndsTheChecksAndTheProductStarts)
{
    InstallVersion1();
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
    InstallVersion1();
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

// A server that sends the library's and the product's Install.cnf one byte
// every 10 s, the body only or the status line and headers too: the silence
// limit (30 s) never ends such a transfer, its deadline does. The checks end
// as failed downloads with an error line for the host, and the installed
// product starts.
TEST_F(RoadFailures, ADrippingServerEndsEachTransferAtItsDeadline)
{
    InstallVersion1();
    ServeVersion(2);
    const std::string autoUpdate = ServerRoot / ServerSub + "\\autoUpdate";
    CreateDirectoryA(autoUpdate.c_str(), nullptr);
    WriteAll(autoUpdate + "\\Install.cnf",
             "[Configuration]\r\nAppLauncherMajorVersion=9\r\nAppLauncherMinorVersion=9\r\n"
             "AppLauncherInstallationZipFileName=Launcher.zip\r\n");
    SetLaunchTransferLimitsForTests({kLaunchTransferLimits.Timeout, 5, 5});
    for (const bool everything : {false, true}) {
        SCOPED_TRACE(everything ? "the whole answer drips" : "the body drips");
        HttpTestServer::Options options;
        (everything ? options.dripAll : options.drip) = {"Install.cnf"};
        options.dripInterval = 10;
        HttpTestServer server(ServerRoot.Path(), options);
        Form.Errors.clear();
        std::string libraryZip = "<none>";
        EXPECT_TRUE(HostRoad(server, &libraryZip));
        EXPECT_EQ(libraryZip, "");
        EXPECT_TRUE(
            HasError(Form, everything ? "The server did not answer in time." : "The server sent the file too slowly."))
            << ::testing::PrintToString(Form.Errors);
        EXPECT_TRUE(HasError(Form, "Configuration loading failed."));
        EXPECT_EQ(RequestsFor(server, "Product.zip"), 0u);
        EXPECT_EQ(ReadUpdateDate(), "");
        EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.1.100");
        EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
        CloseProduct();
    }
}

// Failures that used to end the check without a word to the host each reach
// it as an error line a person can read; the date is cleared and the
// installed product starts.
TEST_F(RoadFailures, EveryFailureOfTheCheckReachesTheHost)
{
    InstallVersion1();
    const std::string installCnf = ServerRoot / ServerSub + "\\apps\\ver\\Install.cnf";
    const struct {
        const char* name;
        std::function<void(HttpTestServer::Options&)> spoil;
        const char* error;
    } cases[] = {
        {"an Install.cnf that is garbage",
         [&](HttpTestServer::Options&) { WriteAll(installCnf, std::string("\x01\xfe[\0garbage\xff\r\n=\x7f", 16)); },
         "is not readable"},
        {"a connection closed without an answer on the zip",
         [](HttpTestServer::Options& options) { options.close = {"Product.zip"}; },
         "The server closed the connection without answering."},
        {"an empty zip", [&](HttpTestServer::Options&) { WriteAll(Zip(), ""); }, "The server sent nothing for"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServeVersion(2);
        HttpTestServer::Options options;
        c.spoil(options);
        HttpTestServer server(ServerRoot.Path(), options);
        WriteUpdateDate("1/1/2020");
        Form.Errors.clear();
        EXPECT_TRUE(HostRoad(server));
        EXPECT_TRUE(HasError(Form, c.error)) << ::testing::PrintToString(Form.Errors);
        EXPECT_EQ(ReadUpdateDate(), "");
        EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.1.100");
        EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
        CloseProduct();
    }
}

// The disk fills up while the new version is downloaded, or while it is
// unpacked: App stays version 1, the host reads that the disk is full, and
// the product starts. (The product's folders lie on a small volume; where
// none can be mounted the test is skipped.)
TEST_F(RoadFailures, AFullDiskIsToldInWords)
{
    const std::string site = GetSiteFolder(Root);
    SmallVolume volume(site, "16m");
    if (!volume)
        GTEST_SKIP() << "no small volume can be mounted here";
    InstallVersion1();
    ServeVersion(2);
    HttpTestServer server(ServerRoot.Path());
    const uint64_t zipSize = ReadAll(Zip()).size();
    const std::string downloadedZip = GetAppDownloadsFolder(Code, Root) + "\\Product.zip";
    const struct {
        const char* name;
        uint64_t free;  // bytes left free before the check
        std::string error;
    } cases[] = {
        {"the download", 1 << 20, "Unable to download file due to error: " + rtl::SysErrorMessage(ERROR_DISK_FULL)},
        {"the unpacking", zipSize + (1 << 20), "There is not enough space on the disk to unpack the new version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileA(downloadedZip.c_str());
        DeleteFileA((site + "\\filler.bin").c_str());
        ULARGE_INTEGER available{};
        ASSERT_TRUE(GetDiskFreeSpaceExA(site.c_str(), &available, nullptr, nullptr));
        ASSERT_GT(available.QuadPart, c.free);
        WriteAll(site + "\\filler.bin", std::string(static_cast<size_t>(available.QuadPart - c.free), 'f'));
        WriteUpdateDate("");
        Form.Errors.clear();
        EXPECT_TRUE(HostRoad(server));
        EXPECT_TRUE(HasError(Form, c.error)) << ::testing::PrintToString(Form.Errors);
        EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.1.100");
        EXPECT_FALSE(DirExists(AppFolder() + ".new"));
        EXPECT_EQ(ReadUpdateDate(), "");
        EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
        CloseProduct();
    }
    DeleteFileA((site + "\\filler.bin").c_str());
}

// A password with capitals in FullyQualifiedUrl: the user name and password
// reach the server as written (the rest of the URL follows the road's lower
// case), so the product installs; no log line and no host line shows the
// password.
TEST_F(RoadFailures, CredentialsInTheServerUrlAreKeptAndNeverShown)
{
    ServeVersion(1);
    HttpTestServer::Options options;
    options.user = "Road";
    options.password = "PassWORD9";
    options.close = {"Profile.ini"};  // a failure whose error line names the URL
    HttpTestServer server(ServerRoot.Path(), options);
    auto launcher = HostLauncher(
        server, "FullyQualifiedUrl=http://Road:PassWORD9@127.0.0.1:" + std::to_string(server.Port()) + "/ROAD\r\n");
    EXPECT_TRUE(launcher->DoLaunch());
    EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.1.100");
    EXPECT_TRUE(HasError(Form, "Unable to download file from URL \"http://Road:***@127.0.0.1:"))
        << ::testing::PrintToString(Form.Errors);
    const std::string log = ReadAll(launcher->DoGetLogFileName());
    EXPECT_NE(log.find("Server Url : http://Road:***@127.0.0.1:"), std::string::npos) << log;
    for (const std::string& shown : std::vector<std::string>{log, ::testing::PrintToString(Form.Calls)})
        EXPECT_EQ(rtl::LowerCase(shown).find("password9"), std::string::npos) << shown;
    CloseProduct();
}

namespace {

// App and what lies beside it in the product folder, and the record of the
// installed version (the local settings and a staged copy), as a process
// killed at one moment leaves them: each folder ("<dir>") and file by its
// path below the product folder.
using Picture = std::map<std::string, std::string>;
const char* const kInstallNames[] = {"App", "App.new", "App.old", "App.incomplete"};

bool IsRecordName(const std::string& name) { return name.rfind("Settings_", 0) == 0; }

Picture TakePicture(const std::string& product)
{
    Picture picture;
    for (const std::string name : kInstallNames) {
        const std::string path = product + "\\" + name;
        if (DirExists(path)) {
            picture[name] = "<dir>";
            for (const auto& [relative, bytes] : ReadTree(path))
                picture[name + "\\" + relative] = bytes;
        } else if (FileExists(path)) {
            picture[name] = ReadAll(path);
        }
    }
    for (const auto& [name, bytes] : ReadTree(product + "\\Launcher"))
        if (IsRecordName(name))
            picture["Launcher\\" + name] = bytes;
    return picture;
}

void PutPicture(const std::string& product, const Picture& picture)
{
    for (const std::string name : kInstallNames) {
        RemoveTree(product + "\\" + name);
        DeleteFileA((product + "\\" + name).c_str());
    }
    for (const auto& [name, bytes] : ReadTree(product + "\\Launcher"))
        if (IsRecordName(name))
            DeleteFileA((product + "\\Launcher\\" + name).c_str());
    for (const auto& [relative, bytes] : picture) {
        const std::string path = product + "\\" + relative;
        if (bytes == "<dir>")
            CreateDirectoryA(path.c_str(), nullptr);
        else
            WriteAll(path, bytes);
    }
}

// The files of App (without what the started product writes beside itself)
// by their sizes and checksums: short to print when they differ.
std::string Summary(const std::string& bytes)
{
    uint32_t sum = 2166136261u;
    for (const char c : bytes)
        sum = (sum ^ static_cast<unsigned char>(c)) * 16777619u;
    return std::to_string(bytes.size()) + " bytes, " + std::to_string(sum);
}

std::map<std::string, std::string> ProductFiles(const std::string& app)
{
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : ReadTree(app))
        files[name] = Summary(bytes);
    files.erase("SampleApp.received.txt");
    return files;
}

class InterruptedInstall : public RoadFailures {
protected:
    // Version 2: new files that sort first (a file and a folder), a replaced
    // data file, and the rest of ServeVersion(2).
    void ServeVersion2()
    {
        ServeVersion(2);
        AddEntry(Zip(), "0_first.txt", "new in version 2");
        AddEntry(Zip(), "0_dir/0_inner.txt", "new folder of version 2");
    }

    // Checks the server and installs what it serves as the road does, and
    // takes a picture of the folders after every change the install makes;
    // Committed tells from which picture on the install was committed.
    std::vector<Picture> PicturesOfAnInstall(const HttpTestServer& server, size_t& Committed)
    {
        std::vector<Picture> pictures;
        auto launcher = MakeLauncher();
        Initialize(*launcher, ServerUrl(server) + "/" + ServerSub, "http");
        TzrUpdate* update = launcher->FindUpdate(Code);
        update->OnInstallStep = [&] { pictures.push_back(TakePicture(ProductFolder())); };
        update->CheckAndInstall();
        Committed = pictures.size();
        for (size_t i = 0; i < pictures.size() && Committed == pictures.size(); ++i) {
            const std::string journal = pictures[i]["App.incomplete"];
            if (journal.size() >= 8 && journal.compare(journal.size() - 8, 8, "commit\r\n") == 0)
                Committed = i;
        }
        return pictures;
    }
    std::string RecordedMinor() const
    {
        return FileExists(SettingsIni()) ? TzrIni(SettingsIni()).ReadString(Code, "MinorVersion", "") : "<none>";
    }

    void ExpectNothingBesideApp()
    {
        EXPECT_FALSE(DirExists(AppFolder() + ".new"));
        EXPECT_FALSE(DirExists(AppFolder() + ".old"));
        EXPECT_FALSE(FileExists(AppFolder() + ".incomplete"));
    }
};

}  // namespace

// An update killed at any moment of its install, new files that sort first
// moved in before anything else: the next start the same day (no check of
// the server) finds App whole, version 1 before the install committed and
// version 2 from then on, and starts it; the record of the installed version
// and the status line say the same, also after a kill between the commit and
// the record's save.
TEST_F(InterruptedInstall, AnUpdateKilledAtAnyMomentLeavesAWholeVersionThatStarts)
{
    ServeVersion(1);
    HttpTestServer server(ServerRoot.Path());
    Check(server);
    const std::map<std::string, std::string> version1 = ProductFiles(AppFolder());
    ServeVersion2();
    size_t committed = 0;
    const std::vector<Picture> pictures = PicturesOfAnInstall(server, committed);
    const std::map<std::string, std::string> version2 = ProductFiles(AppFolder());
    ASSERT_EQ(ReadAll(AppFolder() + "\\0_first.txt"), "new in version 2");
    ASSERT_GT(committed, 10u);
    ASSERT_LT(committed + 1, pictures.size());
    // The commit's picture holds the new record staged, not yet in place.
    ASSERT_EQ(pictures[committed].count("Launcher\\Settings_" + Code + ".ini.new"), 1u);

    for (size_t moment = 0; moment < pictures.size(); ++moment) {
        SCOPED_TRACE(moment);
        PutPicture(ProductFolder(), pictures[moment]);
        Form.Calls.clear();
        auto launcher = MakeLauncher();
        launcher->CheckConfiguration = launcher->CheckForUpdate = launcher->CheckConnectionProfile = false;
        Initialize(*launcher, ServerUrl(server) + "/" + ServerSub, "http");
        EXPECT_TRUE(launcher->Launch(Code, "", false));
        EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
        CloseProduct();
        const bool before = moment < committed;
        EXPECT_EQ(ProductFiles(AppFolder()), before ? version1 : version2);
        EXPECT_EQ(RecordedMinor(), before ? "1" : "2");
        EXPECT_TRUE(Form.Has(std::string("Status:Running Road Product 3.") + (before ? "1" : "2") + " (build 100)."))
            << ::testing::PrintToString(Form.Calls);
        ExpectNothingBesideApp();
        EXPECT_FALSE(FileExists(SettingsIni() + ".new"));
    }
}

// A first install killed at a moment of its install leaves no product file;
// the next start the same day (the day's date already stamped) checks the
// server again, and so does one after it that was killed during its
// download: the product is not installed, whatever the date says. A start
// then installs the product whole and starts it.
TEST_F(InterruptedInstall, AFirstInstallKilledIsInstalledAgainTheSameDay)
{
    ServeVersion(1);
    HttpTestServer server(ServerRoot.Path());
    HostLauncher(server)->DoIsUpdateCheckDue();  // stamps today's date
    size_t committed = 0;
    const std::vector<Picture> pictures = PicturesOfAnInstall(server, committed);
    std::map<std::string, std::string> version1 = ProductFiles(AppFolder());
    version1.erase("DefaultConnectionSettings.ini");
    ASSERT_GT(committed, 2u) << pictures.size();

    for (const size_t moment : {size_t{0}, size_t{1}, committed / 2, committed - 1}) {
        SCOPED_TRACE(moment);
        PutPicture(ProductFolder(), pictures[moment]);
        auto launcher = HostLauncher(server);
        EXPECT_TRUE(launcher->DoIsUpdateCheckDue());
        EXPECT_EQ(ProductFiles(AppFolder()), (std::map<std::string, std::string>{}));
        EXPECT_EQ(RecordedMinor(), "<none>");
        ExpectNothingBesideApp();
        // A start killed during its download changes nothing on disk.
        EXPECT_TRUE(HostLauncher(server)->DoIsUpdateCheckDue());
        EXPECT_TRUE(launcher->DoLaunch());
        EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
        CloseProduct();
        std::map<std::string, std::string> installed = ProductFiles(AppFolder());
        EXPECT_EQ(installed.erase("DefaultConnectionSettings.ini"), 1u);
        EXPECT_EQ(installed, version1);
        DeleteFileA(SettingsIni().c_str());
    }
}

// Under the names of an install's side folders and journal lies what is not
// an install's own: each kind is cleared before the next update, which
// installs whole; nothing of it reaches App.
TEST_F(InterruptedInstall, LeftoversBesideAppAreClearedAndNeverInstalled)
{
    ServeVersion(1);
    HttpTestServer server(ServerRoot.Path());
    Check(server);
    const std::string app = AppFolder();
    const auto oldVersion = [&](const std::string& folder) {
        CreateDirectoryA(folder.c_str(), nullptr);
        WriteAll(folder + "\\version.txt", "0.9");
        WriteAll(folder + "\\stale.txt", "a file of another version");
    };
    const struct {
        const char* name;
        std::function<void()> leave;
    } cases[] = {
        {"a file named App.new", [&] { WriteAll(app + ".new", "not a folder"); }},
        {"a file named App.old", [&] { WriteAll(app + ".old", "not a folder"); }},
        {"a folder named App.incomplete",
         [&] {
             CreateDirectoryA((app + ".incomplete").c_str(), nullptr);
             WriteAll(app + ".incomplete\\x.txt", "x");
         }},
        {"another version's App.old without a journal", [&] { oldVersion(app + ".old"); }},
        {"an App.old beside an empty marker",
         [&] {
             oldVersion(app + ".old");
             WriteAll(app + ".incomplete", "");
         }},
        {"an App.old beside a journal of unknown content",
         [&] {
             oldVersion(app + ".old");
             WriteAll(app + ".incomplete", "in version.txt\r\nin stale.txt\r\n");
         }},
    };
    int minor = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        ServeVersion(++minor);
        WriteUpdateDate("");
        Form.Errors.clear();
        Check(server);
        EXPECT_TRUE(Form.Errors.empty()) << ::testing::PrintToString(Form.Errors);
        EXPECT_EQ(ReadAll(app + "\\version.txt"), "3." + std::to_string(minor) + ".100");
        EXPECT_FALSE(FileExists(app + "\\stale.txt"));
        EXPECT_EQ(TzrIni(SettingsIni()).ReadString(Code, "MinorVersion", ""), std::to_string(minor));
        ExpectNothingBesideApp();
        EXPECT_FALSE(FileExists(app + ".new") || FileExists(app + ".old") || DirExists(app + ".incomplete"));
    }
}

// The record cannot be replaced at the install's commit (another program
// holds it open): the new version's record stays staged with the committed
// journal, and the next start puts it in place before anything reads it.
TEST_F(InterruptedInstall, ARecordHeldAtTheCommitIsPutInPlaceAtTheNextStart)
{
    ServeVersion(1);
    HttpTestServer server(ServerRoot.Path());
    Check(server);
    ServeVersion(2);
    {
        HeldFile held(SettingsIni(), FILE_SHARE_READ);
        ASSERT_TRUE(held.IsOpen());
        Check(server);
        EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.2.100");
        EXPECT_EQ(RecordedMinor(), "1");
    }
    EXPECT_NE(LogText().find("The next start records it."), std::string::npos);
    Form.Calls.clear();
    auto launcher = MakeLauncher();
    launcher->CheckConfiguration = launcher->CheckForUpdate = launcher->CheckConnectionProfile = false;
    Initialize(*launcher, ServerUrl(server) + "/" + ServerSub, "http");
    EXPECT_TRUE(launcher->Launch(Code, "", false));
    EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
    CloseProduct();
    EXPECT_EQ(RecordedMinor(), "2");
    EXPECT_TRUE(Form.Has("Status:Running Road Product 3.2 (build 100).")) << ::testing::PrintToString(Form.Calls);
    ExpectNothingBesideApp();
}

// What earlier starts renamed aside (<name>.leftover<n>) goes at a later
// start; what a process still uses stays until a start after it let go.
TEST_F(InterruptedInstall, LeftoversAreClearedWhenNothingUsesThem)
{
    ServeVersion(1);
    HttpTestServer server(ServerRoot.Path());
    Check(server);
    const std::string app = AppFolder();
    CreateDirectoryA((app + ".old.leftover1").c_str(), nullptr);
    CreateDirectoryA((app + ".old.leftover1\\lib").c_str(), nullptr);
    WriteAll(app + ".old.leftover1\\lib\\part.txt", "old part");
    CreateDirectoryA((app + ".new.leftover99").c_str(), nullptr);
    WriteAll(app + ".new.leftover99\\held.txt", "in use");
    WriteAll(app + ".incomplete.leftover2", "an old journal");
    {
        HeldFile held(app + ".new.leftover99\\held.txt", FILE_SHARE_READ);
        ASSERT_TRUE(held.IsOpen());
        Check(server);
        EXPECT_FALSE(DirExists(app + ".old.leftover1"));
        EXPECT_FALSE(FileExists(app + ".incomplete.leftover2"));
        EXPECT_TRUE(FileExists(app + ".new.leftover99\\held.txt"));
    }
    Check(server);
    EXPECT_FALSE(DirExists(app + ".new.leftover99"));
    EXPECT_EQ(ReadAll(app + "\\version.txt"), "3.1.100");
}

// Steps of an interrupted install that cannot be undone because of what
// stands there now: a file that came in is a folder now, a folder the
// install made holds other files, a file the install kept cannot go back
// (a folder took its place). Each is left as it is, and the next update
// installs; when the version before lost a file, it is installed again even
// at the same version.
TEST_F(InterruptedInstall, AStepThatCannotBeUndoneDoesNotBlockUpdates)
{
    ServeVersion(1);
    HttpTestServer server(ServerRoot.Path());
    Check(server);
    const std::string app = AppFolder();
    const std::string header = std::string(TzrArchiveInstall::kJournalHeader) + "\r\n";
    const auto folderWithFile = [](const std::string& folder) {
        CreateDirectoryA(folder.c_str(), nullptr);
        WriteAll(folder + "\\user.txt", "the user's");
    };
    const struct {
        const char* name;
        std::function<void()> leave;
        const char* left;  // what stays, below App
        bool again;        // the same version is served (and installed again)
    } cases[] = {
        {"a file that came in is a folder now",
         [&] {
             folderWithFile(app + "\\sub");
             WriteAll(app + ".incomplete", header + "in sub\r\n");
         },
         "sub\\user.txt", false},
        {"a folder the install made holds other files",
         [&] {
             folderWithFile(app + "\\sub2");
             WriteAll(app + ".incomplete", header + "folder sub2\r\n");
         },
         "sub2\\user.txt", false},
        {"a kept file cannot go back",
         [&] {
             CreateDirectoryA((app + ".old").c_str(), nullptr);
             WriteAll(app + ".old\\gone.txt", "kept");
             folderWithFile(app + "\\gone.txt");
             WriteAll(app + ".incomplete", header + "aside gone.txt\r\nin gone.txt\r\n");
         },
         "gone.txt\\user.txt", true},
    };
    int minor = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        if (!c.again)
            ++minor;
        ServeVersion(minor);
        const size_t zips = RequestsFor(server, "Product.zip");
        WriteUpdateDate("");
        Form.Errors.clear();
        Check(server);
        EXPECT_TRUE(Form.Errors.empty()) << ::testing::PrintToString(Form.Errors);
        EXPECT_EQ(RequestsFor(server, "Product.zip"), zips + 1);
        EXPECT_EQ(ReadAll(app + "\\version.txt"), "3." + std::to_string(minor) + ".100");
        EXPECT_EQ(RecordedMinor(), std::to_string(minor));
        EXPECT_EQ(ReadAll(app + "\\" + c.left), "the user's");
        ExpectNothingBesideApp();
    }
}

// Links planted in the product's folders lead to the user's files outside
// it: a link to a folder inside App with a journal that names what lies
// behind it, a link to a file where the new version puts one, a journal
// whose file that came in is now a link, the connection profile's place a
// link or a hard link, the product's lock and the staged record as links,
// App.old, App.new and a leftover's content as links to
// folders, a journal that is a hard link to a file, and kvdRegistration.exe
// (renamed at every start) a link.
// Nothing outside the product folder changes; a link is removed as itself,
// or left and said; an install that would have to go through one is not
// made, says why, and installs once the link is gone.
TEST_F(InterruptedInstall, LinksInTheProductFolderAreNeverFollowed)
{
    ServeVersion(1);
    HttpTestServer server(ServerRoot.Path());
    Check(server);
    const std::string app = AppFolder();
    const std::string outside = Scratch / "outside";
    CreateDirectoryA(outside.c_str(), nullptr);
    CreateDirectoryA((outside + "\\docs").c_str(), nullptr);
    CreateDirectoryA((outside + "\\docs\\emptydir").c_str(), nullptr);
    WriteAll(outside + "\\docs\\a.txt", "the user's document");
    WriteAll(outside + "\\user.txt", "the user's file");
    WriteAll(outside + "\\important.txt", "important");
    const auto outsideNow = [&] {
        std::map<std::string, std::string> tree = ReadTree(outside);
        tree["docs\\emptydir"] = DirExists(outside + "\\docs\\emptydir") ? "<dir>" : "<gone>";
        return tree;
    };
    const std::map<std::string, std::string> before = outsideNow();
    const std::string header = std::string(TzrArchiveInstall::kJournalHeader) + "\r\n";
    UnixLinks links;
    const struct {
        const char* name;
        std::function<void()> plant;
        const char* error;  // what the host reads while the link is there; null: the update installs
    } cases[] = {
        {"a link to a folder in App, and a journal naming what lies behind it",
         [&] {
             ASSERT_TRUE(links.Make(outside + "\\docs", app + "\\docs"));
             WriteAll(app + ".incomplete", header + "folder docs\\emptydir\r\nin docs\\a.txt\r\n");
         },
         nullptr},
        {"a link to a file where the new version puts a file",
         [&] {
             DeleteFileA((app + "\\a_data.txt").c_str());
             ASSERT_TRUE(links.Make(outside + "\\user.txt", app + "\\a_data.txt"));
         },
         nullptr},
        {"a journal whose file that came in is a link now",
         [&] {
             ASSERT_TRUE(links.Make(outside + "\\user.txt", app + "\\extra.txt"));
             WriteAll(app + ".incomplete", header + "in extra.txt\r\n");
         },
         nullptr},
        {"a journal that is a hard link to a file",
         [&] {
             ASSERT_TRUE(
                 CreateHardLinkA((app + ".incomplete").c_str(), (outside + "\\important.txt").c_str(), nullptr));
         },
         nullptr},
        {"a link to a file where the connection profile goes",
         [&] {
             DeleteFileA((app + "\\DefaultConnectionSettings.ini").c_str());
             ASSERT_TRUE(links.Make(outside + "\\user.txt", app + "\\DefaultConnectionSettings.ini"));
         },
         nullptr},
        {"the connection profile a hard link to a file",
         [&] {
             DeleteFileA((app + "\\DefaultConnectionSettings.ini").c_str());
             ASSERT_TRUE(CreateHardLinkA((app + "\\DefaultConnectionSettings.ini").c_str(),
                                         (outside + "\\important.txt").c_str(), nullptr));
         },
         nullptr},
        {"the product's lock a link to a file",
         [&] {
             DeleteFileA((app + ".lock").c_str());
             ASSERT_TRUE(links.Make(outside + "\\user.txt", app + ".lock"));
         },
         nullptr},
        {"the staged record a link to a file",
         [&] { ASSERT_TRUE(links.Make(outside + "\\user.txt", SettingsIni() + ".new")); }, nullptr},
        {"a leftover holding a link to a folder",
         [&] {
             CreateDirectoryA((app + ".old.leftover3").c_str(), nullptr);
             WriteAll(app + ".old.leftover3\\x.txt", "left");
             ASSERT_TRUE(links.Make(outside + "\\docs", app + ".old.leftover3\\docs"));
         },
         nullptr},
        {"App.old a link to a folder", [&] { ASSERT_TRUE(links.Make(outside + "\\docs", app + ".old")); },
         "is a link to another place"},
        {"App.new a link to a folder", [&] { ASSERT_TRUE(links.Make(outside + "\\docs", app + ".new")); },
         "Cannot create folder"},
    };
    int minor = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        ServeVersion(++minor);
        WriteUpdateDate("");
        Form.Errors.clear();
        Check(server);
        EXPECT_EQ(outsideNow(), before);
        const std::string version = "3." + std::to_string(minor) + ".100";
        if (c.error != nullptr) {
            EXPECT_TRUE(HasError(Form, c.error)) << ::testing::PrintToString(Form.Errors);
            EXPECT_NE(ReadAll(app + "\\version.txt"), version);
            links.RemoveAll();
            WriteUpdateDate("");
            Form.Errors.clear();
            Check(server);
        }
        EXPECT_TRUE(Form.Errors.empty()) << ::testing::PrintToString(Form.Errors);
        EXPECT_EQ(ReadAll(app + "\\version.txt"), version);
        EXPECT_EQ(ReadAll(app + "\\a_data.txt"), "data of version " + std::to_string(minor));
        EXPECT_FALSE(FileExists(app + "\\extra.txt"));
        EXPECT_EQ(ReadAll(app + "\\DefaultConnectionSettings.ini"), ServedProduct{}.ProfileText);
        EXPECT_EQ(outsideNow(), before);
        ExpectNothingBesideApp();
        links.RemoveAll();
    }
    EXPECT_NE(LogText().find("is a link to another place"), std::string::npos);

    // The start renames the product's kvdRegistration.exe: not a link there.
    ASSERT_TRUE(links.Make(outside + "\\user.txt", app + "\\kvdRegistration.exe"));
    auto launcher = MakeLauncher();
    Initialize(*launcher, ServerUrl(server) + "/" + ServerSub, "http");
    EXPECT_TRUE(launcher->Launch(Code, "", false));
    CloseProduct();
    EXPECT_FALSE(FileExists(app + "\\kvdRegistration.dat"));
    EXPECT_EQ(outsideNow(), before);
}

// Another process holds the product (its lock) longer than a launcher
// waits: the launcher's check and launch touch none of its folders (an
// interrupted install's journal stays, its file too), the host reads why,
// and nothing starts. Once it lets go, the next start puts things right.
TEST_F(InterruptedInstall, AProductHeldPastTheWaitIsLeftAlone)
{
    ServeVersion(1);
    HttpTestServer server(ServerRoot.Path());
    Check(server);
    const std::string app = AppFolder();
    WriteAll(app + "\\only_v2.txt", "came in");
    WriteAll(app + ".incomplete", std::string(TzrArchiveInstall::kJournalHeader) + "\r\nin only_v2.txt\r\n");
    SetProductLockWaitForTests(300);
    {
        TzrProductLock held(rtl::StringToWide(app));
        ASSERT_TRUE(held.Take());
        for (const bool checkFirst : {true, false}) {
            SCOPED_TRACE(checkFirst ? "the host asks whether the check is due" : "the host launches at once");
            Form.Errors.clear();
            auto launcher = HostLauncher(server);
            if (checkFirst) {
                EXPECT_FALSE(launcher->DoIsUpdateCheckDue());
            }
            EXPECT_FALSE(launcher->DoLaunch());
            EXPECT_EQ(Form.Errors, std::vector<std::string>{"Road Product is being installed or updated by another "
                                                            "launcher. Start it again once that has finished."});
            EXPECT_TRUE(FileExists(app + ".incomplete"));
            EXPECT_TRUE(FileExists(app + "\\only_v2.txt"));
            EXPECT_EQ(WaitForWindowOf(ExePath(), 500), nullptr);
        }
    }
    auto launcher = HostLauncher(server);
    EXPECT_TRUE(launcher->DoIsUpdateCheckDue());
    EXPECT_FALSE(FileExists(app + "\\only_v2.txt"));
    ExpectNothingBesideApp();
    EXPECT_TRUE(launcher->DoLaunch());
    EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
    CloseProduct();
}

namespace {

// Waits (bounded) until a log file in Folder holds Text (the files are read
// as another process writes them).
bool WaitForLogText(const std::string& Folder, const std::string& Text, DWORD TimeoutMs = 60000)
{
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < TimeoutMs) {
        WIN32_FIND_DATAA found{};
        HANDLE find = FindFirstFileA((Folder + "\\*.log").c_str(), &found);
        bool seen = false;
        if (find != INVALID_HANDLE_VALUE) {
            do {
                HANDLE file = CreateFileA((Folder + "\\" + found.cFileName).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
                std::string text;
                char block[4096];
                DWORD read = 0;
                while (file != INVALID_HANDLE_VALUE && ReadFile(file, block, sizeof block, &read, nullptr) && read > 0)
                    text.append(block, read);
                if (file != INVALID_HANDLE_VALUE)
                    CloseHandle(file);
                seen = seen || text.find(Text) != std::string::npos;
            } while (!seen && FindNextFileA(find, &found));
            FindClose(find);
        }
        if (seen)
            return true;
        Sleep(100);
    }
    return false;
}

}  // namespace

// A second launcher (the sample launcher in its own process) starts while
// the first moves the new version's files into App: it waits until the
// first has finished, then finds version 2 whole, installs nothing and
// starts it. No file is lost.
TEST_F(InterruptedInstall, ASecondLauncherWaitsForTheFirstsMoves)
{
    ServeVersion(1);
    HttpTestServer server(ServerRoot.Path());
    Check(server);
    ServeVersion2();
    TempDir hostDir;
    const std::string build = BinaryDir() + "\\tools\\host\\";
    ASSERT_TRUE(
        CopyFileA((build + "VelmoraLauncherApp.exe").c_str(), (hostDir / "VelmoraLauncherApp.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileA((build + "Launcher.dll").c_str(), (hostDir / "Launcher.dll").c_str(), FALSE));
    WriteAll(hostDir / "Config.ini", "[Configuration]\r\nProductCode=" + Code +
                                         "\r\nProductName=Road Product\r\nRootFolder=" + Root +
                                         "\r\nCreateAppShortcut=0\r\nBaseProtocol=http\r\nBaseWebSiteName=127.0.0.1"
                                         "\r\nBasePort=" +
                                         std::to_string(server.Port()) + "\r\nBaseLauncherPath=" + ServerSub + "\r\n");
    const std::string regPath = "Software\\VelmoraRoadTest\\" + Code;
    const std::string journal = AppFolder() + ".incomplete";

    std::thread second;
    std::string secondOutput;
    bool waited = false;
    auto launcher = MakeLauncher();
    Initialize(*launcher, ServerUrl(server) + "/" + ServerSub, "http");
    TzrUpdate* update = launcher->FindUpdate(Code);
    update->OnInstallStep = [&] {
        // Half-way through the moves the second launcher starts, and this
        // one goes on once the second waits for it.
        const std::string steps = FileExists(journal) ? ReadAll(journal) : "";
        size_t moved = 0;
        for (size_t at = steps.find("\r\nin "); at != std::string::npos; at = steps.find("\r\nin ", at + 1))
            ++moved;
        if (second.joinable() || moved < 3)
            return;
        second = std::thread([&] {
            secondOutput = RunSampleLauncher(hostDir.Path(), "hidden confirm=yes no-launcher-update", regPath);
        });
        waited = WaitForLogText(GetLauncherLogsFolder(Code, Root), "until that has finished");
    };
    update->CheckAndInstall();
    ASSERT_TRUE(second.joinable());
    second.join();
    RegDeleteTreeA(HKEY_CURRENT_USER, regPath.c_str());
    EXPECT_TRUE(waited);
    EXPECT_NE(secondOutput.find("Result: Initialize=1 Launch=1"), std::string::npos) << secondOutput;
    EXPECT_NE(secondOutput.find("No new updates are available."), std::string::npos) << secondOutput;
    EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
    CloseProduct();
    const std::map<std::string, std::string> expected = {
        {"0_dir", Summary("<dir>")},
        {"0_dir\\0_inner.txt", Summary("new folder of version 2")},
        {"0_first.txt", Summary("new in version 2")},
        {"DefaultConnectionSettings.ini", Summary(ServedProduct{}.ProfileText)},
        {"SampleApp.exe", Summary(ReadAll(SignedSampleApp()))},
        {"a_data.txt", Summary("data of version 2")},
        {"lib", Summary("<dir>")},
        {"lib\\part.txt", Summary("part of version 2")},
        {"only_v1.txt", Summary("only in version 1")},
        {"only_v2.txt", Summary("only in version 2")},
        {"version.txt", Summary("3.2.100")},
    };
    EXPECT_EQ(ProductFiles(AppFolder()), expected);
    EXPECT_EQ(RecordedMinor(), "2");
    ExpectNothingBesideApp();
}
