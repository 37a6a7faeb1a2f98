// What a failure on the road costs the product the user already has: an
// update that cannot be installed whole (a damaged entry, a file in use)
// leaves App as it was, with no dialog and the error at the host; a server
// that stops answering or sends a redirect loop ends the check within its
// limits, and the installed product starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Model_Files/uclArchiveInstall.h"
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

namespace {

// A small volume of its own (tmpfs) mounted on a folder for the lifetime of
// the object; where mounting is not allowed there is none.
class SmallVolume {
public:
    SmallVolume(const std::string& folder, const std::string& size) : unixPath_(UnixPathOf(folder))
    {
        std::string output;
        mounted_ = RunHost("/bin/mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", unixPath_}, "", &output) == 0;
    }
    ~SmallVolume()
    {
        if (mounted_)
            RunHost("/bin/umount", {"-l", unixPath_});
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;
    explicit operator bool() const { return mounted_; }

private:
    std::string unixPath_;
    bool mounted_ = false;
};

}  // namespace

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

// App and what lies beside it in the product folder, as a process killed at
// one moment leaves them: each folder ("<dir>") and file by its path below
// the product folder.
using Picture = std::map<std::string, std::string>;
const char* const kInstallNames[] = {"App", "App.new", "App.old", "App.incomplete"};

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
    return picture;
}

void PutPicture(const std::string& product, const Picture& picture)
{
    for (const std::string name : kInstallNames) {
        RemoveTree(product + "\\" + name);
        DeleteFileA((product + "\\" + name).c_str());
    }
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
std::map<std::string, std::string> ProductFiles(const std::string& app)
{
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : ReadTree(app)) {
        uint32_t sum = 2166136261u;
        for (const char c : bytes)
            sum = (sum ^ static_cast<unsigned char>(c)) * 16777619u;
        files[name] = std::to_string(bytes.size()) + " bytes, " + std::to_string(sum);
    }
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

    // Installs Zip() into App as the road does and takes a picture of the
    // folders after every change it makes; Committed tells from which
    // picture on the install was committed.
    std::vector<Picture> PicturesOfAnInstall(size_t& Committed)
    {
        std::vector<Picture> pictures;
        TzrArchiveInstall install(AppFolder(), [](const std::string&) {});
        install.OnStep = [&] { pictures.push_back(TakePicture(ProductFolder())); };
        install.Install(Zip(), [&] { Committed = pictures.size() - 1; });
        return pictures;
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
// version 2 from then on, and starts it.
TEST_F(InterruptedInstall, AnUpdateKilledAtAnyMomentLeavesAWholeVersionThatStarts)
{
    ServeVersion(1);
    HttpTestServer server(ServerRoot.Path());
    Check(server);
    const std::map<std::string, std::string> version1 = ProductFiles(AppFolder());
    ServeVersion2();
    size_t committed = 0;
    const std::vector<Picture> pictures = PicturesOfAnInstall(committed);
    const std::map<std::string, std::string> version2 = ProductFiles(AppFolder());
    ASSERT_EQ(ReadAll(AppFolder() + "\\0_first.txt"), "new in version 2");
    ASSERT_GT(committed, 10u);

    for (size_t moment = 0; moment < pictures.size(); ++moment) {
        SCOPED_TRACE(moment);
        PutPicture(ProductFolder(), pictures[moment]);
        auto launcher = MakeLauncher();
        launcher->CheckConfiguration = launcher->CheckForUpdate = launcher->CheckConnectionProfile = false;
        Initialize(*launcher, ServerUrl(server) + "/" + ServerSub, "http");
        EXPECT_TRUE(launcher->Launch(Code, "", false));
        EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
        CloseProduct();
        EXPECT_EQ(ProductFiles(AppFolder()), moment < committed ? version1 : version2);
        ExpectNothingBesideApp();
    }
}

// A first install killed at a moment of its install leaves no product file,
// and the next start the same day (the day's date already stamped) checks
// the server again, installs the product whole and starts it.
TEST_F(InterruptedInstall, AFirstInstallKilledIsInstalledAgainTheSameDay)
{
    ServeVersion(1);
    HttpTestServer server(ServerRoot.Path());
    HostLauncher(server)->DoIsUpdateCheckDue();  // stamps today's date
    size_t committed = 0;
    const std::vector<Picture> pictures = PicturesOfAnInstall(committed);
    const std::map<std::string, std::string> version1 = ProductFiles(AppFolder());
    ASSERT_GT(committed, 2u) << pictures.size();

    for (const size_t moment : {size_t{0}, size_t{1}, committed / 2, committed - 1}) {
        SCOPED_TRACE(moment);
        PutPicture(ProductFolder(), pictures[moment]);
        auto launcher = HostLauncher(server);
        EXPECT_TRUE(launcher->DoIsUpdateCheckDue());
        EXPECT_EQ(ProductFiles(AppFolder()), (std::map<std::string, std::string>{}));
        ExpectNothingBesideApp();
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
