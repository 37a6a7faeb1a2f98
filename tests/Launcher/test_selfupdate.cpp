// The library's own update through the real Launcher.dll: the version record
// on the server (autoUpdate/Install.cnf) against Settings_Launcher.ini, the
// download of the library zip from a loopback HTTP server or a folder, once a
// day, and the server's file names kept inside Downloads.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "Launcher/LauncherDll.h"
#include "common/TestSupport.h"
#include "webtransfer/HttpTestServer.h"

using namespace testsupport;
using namespace launchertest;

namespace {

// The library zip's stand-in: an archive without entries (its directory is
// all the launcher reads of it).
const std::string kZipBytes = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// A server tree with the library's update below <root>\lib\autoUpdate, served
// over HTTP, and a launcher folder whose Config.ini points at it.
class SelfUpdateFixture : public ::testing::Test {
protected:
    SelfUpdateFixture() : server_(root_.Path())
    {
        CreateDirectoryA((root_ / "lib").c_str(), nullptr);
        CreateDirectoryA(AutoUpdate().c_str(), nullptr);
        WriteAll(AutoUpdate() + "\\Launcher.zip", kZipBytes);
        Offer("3", "3", "Launcher.zip");
    }

    std::string AutoUpdate() const { return root_ / "lib\\autoUpdate"; }
    std::string Product() const { return folder_.SiteFolder() + "\\App1"; }
    std::string Downloads() const { return Product() + "\\Downloads"; }
    std::string Settings() const { return Product() + "\\Launcher\\Settings_Launcher.ini"; }
    std::string UpdateIni() const { return Product() + "\\Launcher\\update.ini"; }

    void Offer(const std::string& major, const std::string& minor, const std::string& zip) const
    {
        WriteAll(AutoUpdate() + "\\Install.cnf", "[Configuration]\r\nAppLauncherMajorVersion=" + major +
                                                     "\r\nAppLauncherMinorVersion=" + minor +
                                                     "\r\nAppLauncherInstallationZipFileName=" + zip + "\r\n");
    }
    void WriteConfig(const std::string& protocol, const std::string& extra = "") const
    {
        folder_.Write("ProductCode=App1\r\nBaseProtocol=" + protocol +
                      "\r\nBasePort=" + std::to_string(server_.Port()) +
                      "\r\nBaseWebSiteName=127.0.0.1\r\nBaseLauncherPath=lib\r\n"
                      "RootFolder=" +
                      folder_.RootFolder() + "\r\n" + extra);
    }

    // One launcher object: Initialize, optionally IsUpdateCheckDue, then
    // CheckLauncherUpdate; answers its result and keeps what that call logged.
    std::string Check(bool askDue = false, int* due = nullptr)
    {
        Launcher launcher(folder_.Dir());
        EXPECT_EQ(launcher->Initialize(), 1) << launcher->GetLastErrorMessage();
        if (askDue) {
            const int answer = launcher->IsUpdateCheckDue();
            if (due != nullptr)
                *due = answer;
        }
        // Runs of the same minute share a log file: keep this call's lines only.
        const size_t before = LogTextOf(launcher.get()).size();
        const std::string result = Text([&](BSTR* r) { launcher->CheckLauncherUpdate(r); });
        const std::string after = LogTextOf(launcher.get());
        log_ = after.size() >= before ? after.substr(before) : after;
        return result;
    }
    bool Logged(const std::string& line) const { return log_.find("\t" + line + "\r\n") != std::string::npos; }

    // The requests since the last call, without the cache-busting suffix; each
    // HTTP request must carry "?_dc=" and 17 digits.
    std::vector<std::string> NewRequests()
    {
        std::vector<std::string> all = server_.Requests(), fresh;
        for (size_t i = seen_; i < all.size(); ++i) {
            std::string path = all[i].substr(0, all[i].find(' ', 4));
            const size_t query = path.find("?_dc=");
            EXPECT_NE(query, std::string::npos) << path;
            if (query != std::string::npos) {
                EXPECT_EQ(path.size() - query - 5, 17u) << path;
                EXPECT_EQ(path.find_first_not_of("0123456789", query + 5), std::string::npos) << path;
                path.erase(query);
            }
            fresh.push_back(path);
        }
        seen_ = all.size();
        return fresh;
    }

    TempDir root_;
    HttpTestServer server_;
    LauncherFolder folder_;
    std::string log_;
    size_t seen_ = 0;
};

using Paths = std::vector<std::string>;

}  // namespace

// The first check downloads the library zip and records its version; later the
// same day nothing is fetched; the same version offered again fetches only the
// version record; another version downloads the zip again.
TEST_F(SelfUpdateFixture, FirstCheckDownloadsTheZipThenOnlyWhenTheVersionChanges)
{
    WriteConfig("http");
    int due = -1;
    EXPECT_EQ(Check(true, &due), Downloads() + "\\Launcher.zip") << log_;
    EXPECT_EQ(due, 1);
    EXPECT_EQ(ReadAll(Downloads() + "\\Launcher.zip"), kZipBytes);
    EXPECT_EQ(NewRequests(), (Paths{"GET /lib/autoUpdate/Install.cnf", "GET /lib/autoUpdate/Launcher.zip"}));
    const std::string settings = ReadAll(Settings());
    const size_t zip = settings.find("AppLauncherInstallationZipFileName=Launcher.zip\r\n");
    const size_t major = settings.find("AppLauncherMajorVersion=3\r\n");
    const size_t minor = settings.find("AppLauncherMinorVersion=3\r\n");
    EXPECT_EQ(settings.rfind("[Configuration]\r\n", 0), 0u) << settings;
    EXPECT_TRUE(zip < major && major < minor && minor != std::string::npos) << settings;
    for (const std::string& line :
         Paths{"Checking local configuration file for Velmora Launcher library.",
               "Configuration file not found at: " + Settings(),
               "Downloading the installation configuration file for Velmora Launcher library: http://127.0.0.1:" +
                   std::to_string(server_.Port()) + "/lib/autoUpdate/Install.cnf",
               "File is downloaded to \"" + Downloads() + "\\Install.cnf\"", "Downloading Velmora Launcher library 3.3",
               "Download was successful.", "File downloaded at location :" + Downloads(),
               "Saving configuration locally to \"" + Settings() + "\".", "Configuration saved successfully."})
        EXPECT_TRUE(Logged(line)) << line << "\n" << log_;

    // Later that day (the product is installed, so the date counts).
    MarkInstalled(Product(), "App1");
    EXPECT_EQ(Check(true, &due), "");
    EXPECT_EQ(due, 0);
    EXPECT_TRUE(NewRequests().empty());
    EXPECT_TRUE(
        Logged("Not checking for updates as it was already done once today.\r\n"
               "Application will now check for updates tomorrow."))
        << log_;

    // Due again, the same version on the server: only the record is fetched.
    EXPECT_EQ(Check(), "");
    EXPECT_EQ(NewRequests(), Paths{"GET /lib/autoUpdate/Install.cnf"});
    EXPECT_TRUE(Logged("Loading configuration for Velmora Launcher library from local ini file : " + Settings()));
    EXPECT_FALSE(Logged("New updates are available for Velmora Launcher library.")) << log_;

    // A new minor version (an older one would count the same way).
    Offer("3", "4", "Launcher.zip");
    EXPECT_EQ(Check(), Downloads() + "\\Launcher.zip");
    EXPECT_EQ(NewRequests(), (Paths{"GET /lib/autoUpdate/Install.cnf", "GET /lib/autoUpdate/Launcher.zip"}));
    EXPECT_TRUE(Logged("New updates are available for Velmora Launcher library.")) << log_;
    EXPECT_NE(ReadAll(Settings()).find("AppLauncherMinorVersion=4\r\n"), std::string::npos);
}

// Without the version record on the server nothing is fetched further; a zip
// that cannot be downloaded gives "", records nothing and clears the day's
// date so that the next start tries again.
TEST_F(SelfUpdateFixture, FailedDownloadsAnswerEmptyAndClearTheUpdateDate)
{
    WriteConfig("http");
    DeleteFileA((AutoUpdate() + "\\Install.cnf").c_str());
    EXPECT_EQ(Check(true), "");
    EXPECT_TRUE(Logged("No new updates are available for Velmora Launcher library.")) << log_;
    EXPECT_TRUE(Logged("Clearing the last update date.")) << log_;
    EXPECT_EQ(NewRequests(), Paths{"GET /lib/autoUpdate/Install.cnf"});

    Offer("3", "3", "Missing.zip");
    EXPECT_EQ(Check(true), "");
    EXPECT_EQ(NewRequests(), (Paths{"GET /lib/autoUpdate/Install.cnf", "GET /lib/autoUpdate/Missing.zip"}));
    EXPECT_NE(log_.find("Unable to download file due to error: "), std::string::npos) << log_;
    EXPECT_NE(ReadAll(UpdateIni()).find("LastupdateDate=\r\n"), std::string::npos) << ReadAll(UpdateIni());
    EXPECT_FALSE(FileExists(Settings()));
}

// A page (a portal's or a proxy's, status 200) served in place of the
// library's zip is no update: nothing is handed over or recorded, the day's
// date is cleared, and the next check fetches the real zip.
TEST_F(SelfUpdateFixture, APageInPlaceOfTheZipIsNoUpdate)
{
    WriteConfig("http");
    WriteAll(AutoUpdate() + "\\Launcher.zip", "<html><body>Please sign in first.</body></html>");
    EXPECT_EQ(Check(true), "");
    EXPECT_NE(log_.find("\tError\t\tUnable to download file due to error: "), std::string::npos) << log_;
    EXPECT_TRUE(Logged("Clearing the last update date.")) << log_;
    EXPECT_NE(ReadAll(UpdateIni()).find("LastupdateDate=\r\n"), std::string::npos) << ReadAll(UpdateIni());
    EXPECT_FALSE(FileExists(Settings()));
    EXPECT_FALSE(FileExists(Downloads() + "\\Launcher.zip"));

    WriteAll(AutoUpdate() + "\\Launcher.zip", kZipBytes);
    EXPECT_EQ(Check(true), Downloads() + "\\Launcher.zip") << log_;
    EXPECT_TRUE(FileExists(Settings()));
}

// A portal's page (or any garbage) served as the library's Install.cnf holds
// no version record: it offers nothing to download, says so in the log as an
// error, and the next check with the real record finds the update.
TEST_F(SelfUpdateFixture, AnInstallCnfWithoutItsRecordOffersNothing)
{
    WriteConfig("http");
    const std::string record = ReadAll(AutoUpdate() + "\\Install.cnf");
    WriteAll(AutoUpdate() + "\\Install.cnf", "<html><body>Please sign in first.</body></html>");
    EXPECT_EQ(Check(true), "");
    EXPECT_NE(log_.find("\tError\t\tThe file \"" + Downloads() + "\\Install.cnf\" is not readable"), std::string::npos)
        << log_;
    EXPECT_TRUE(Logged("No new updates are available for Velmora Launcher library.")) << log_;
    EXPECT_FALSE(FileExists(Settings()));

    WriteAll(AutoUpdate() + "\\Install.cnf", record);
    EXPECT_EQ(Check(true), Downloads() + "\\Launcher.zip") << log_;
}

// A version record that cannot be saved (a folder stands in its place) is
// logged as an error, not as saved; the downloaded zip is still handed over.
TEST_F(SelfUpdateFixture, UnsavableRecordIsLoggedAsAnError)
{
    WriteConfig("http");
    Check();  // makes the product folders and the record
    ASSERT_TRUE(DeleteFileA(Settings().c_str()));
    ASSERT_TRUE(CreateDirectoryA(Settings().c_str(), nullptr));
    EXPECT_EQ(Check(), Downloads() + "\\Launcher.zip");
    EXPECT_NE(
        log_.find("\tError\t\tFollowing error occured while saving settings to ini file \"" + Settings() + "\".\r\n"),
        std::string::npos)
        << log_;
    EXPECT_FALSE(Logged("Configuration saved successfully.")) << log_;
}

// The server names the zip; only a plain file name is accepted, so nothing
// lands outside Downloads. Each refused name exists on the server where a
// careless download would find it.
TEST_F(SelfUpdateFixture, ZipNamesWithPathsAreRefused)
{
    WriteConfig("http");
    WriteAll(root_ / "lib\\x.zip", kZipBytes);
    CreateDirectoryA((AutoUpdate() + "\\sub").c_str(), nullptr);
    WriteAll(AutoUpdate() + "\\sub\\x.zip", kZipBytes);
    for (const std::string name : {"..\\x.zip", "../x.zip", "sub\\x.zip", "sub/x.zip", "c:x.zip", "..", ""}) {
        Offer("9", "9", name);
        EXPECT_EQ(Check(), "") << name;
        EXPECT_EQ(NewRequests(), Paths{"GET /lib/autoUpdate/Install.cnf"}) << name;
        EXPECT_NE(log_.find("\"" + name + "\" received from the server is not a plain file name"), std::string::npos)
            << log_;
        EXPECT_FALSE(FileExists(Product() + "\\x.zip")) << name;
        EXPECT_FALSE(FileExists(Settings())) << name;
    }
}

// "HTTP" in Config.ini is the HTTP protocol (with the cache-busting suffix);
// a folder as the server is copied from without it: a fully qualified path
// with or without a trailing "/", or the "file://" URL built from the parts.
TEST_F(SelfUpdateFixture, ProtocolLetterCaseAndFileShareServer)
{
    WriteConfig("HTTP");
    EXPECT_EQ(Check(), Downloads() + "\\Launcher.zip") << log_;
    EXPECT_EQ(NewRequests(), (Paths{"GET /lib/autoUpdate/Install.cnf", "GET /lib/autoUpdate/Launcher.zip"}));

    const std::string common =
        "[Configuration]\r\nProductCode=App1\r\nBaseProtocol=file\r\nBasePort=80\r\n"
        "BaseLauncherPath=lib\r\nRootFolder=" +
        folder_.RootFolder() + "\r\n";
    for (const std::string& config : {common + "BaseWebSiteName=x\r\nFullyQualifiedUrl=" + (root_ / "lib") + "\r\n",
                                      common + "BaseWebSiteName=x\r\nFullyQualifiedUrl=" + (root_ / "lib") + "/\r\n",
                                      common + "BaseWebSiteName=" + root_.Path() + "\r\n"}) {
        DeleteFileA(Settings().c_str());
        DeleteFileA((Downloads() + "\\Launcher.zip").c_str());
        WriteAll(folder_.Dir() + "\\Config.ini", config);
        EXPECT_EQ(Check(), Downloads() + "\\Launcher.zip") << config << "\n" << log_;
        EXPECT_EQ(ReadAll(Downloads() + "\\Launcher.zip"), kZipBytes);
        EXPECT_TRUE(FileExists(Settings()));
    }
    EXPECT_TRUE(NewRequests().empty());
}

// The sample host, in its own process and order (IsUpdateCheckDue, then
// CheckLauncherUpdate), gets the zip's path on its first run and "" on a
// second run the same day.
TEST_F(SelfUpdateFixture, SampleHostGetsThePathOnceADay)
{
    HostFolder host;
    WriteAll(host / "Config.ini",
             "[Configuration]\r\nProductCode=App1\r\nBaseProtocol=http\r\nBasePort=" + std::to_string(server_.Port()) +
                 "\r\nBaseWebSiteName=127.0.0.1\r\n"
                 "BaseLauncherPath=lib\r\nRootFolder=" +
                 host.RootFolder() + "\r\n");
    std::string zip = folder_.SiteFolder().substr(0, folder_.SiteFolder().rfind('\\') + 1) + host.RootFolder() +
                      "\\App1\\Downloads\\Launcher.zip";
    std::string quoted;
    for (char c : zip)
        quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);

    std::string output;
    host.Run("hidden no-launch", output);
    const size_t due = output.find("Host: IsUpdateCheckDue -> 1\r\n");
    EXPECT_NE(due, std::string::npos) << output;
    EXPECT_NE(output.find("Host: CheckLauncherUpdate -> \"" + quoted + "\"\r\n", due), std::string::npos) << output;
    EXPECT_EQ(ReadAll(zip), kZipBytes);
    EXPECT_EQ(NewRequests(), (Paths{"GET /lib/autoUpdate/Install.cnf", "GET /lib/autoUpdate/Launcher.zip"}));

    MarkInstalled(zip.substr(0, zip.rfind("\\Downloads\\")), "App1");
    output.clear();
    host.Run("hidden no-launch", output);
    EXPECT_NE(output.find("Host: IsUpdateCheckDue -> 0\r\nHost: CheckLauncherUpdate -> \"\"\r\n"), std::string::npos)
        << output;
    EXPECT_TRUE(NewRequests().empty());
}
