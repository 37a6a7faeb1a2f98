// The library's own update check against a loopback HTTP server and a folder.
#include <gtest/gtest.h>

#include "Model_Files/uclAppLauncherConfig.h"
#include "framework/uclIniFile.h"
#include "framework/ulibFolders.h"
#include "model/test_update_fixture.h"
#include "webtransfer/HttpTestServer.h"

using namespace testsupport;
using namespace roadtest;

namespace {

class SelfUpdateTest : public ::testing::Test, public RoadFixture {
protected:
    // Serves autoUpdate/Install.cnf and the library zip.
    void ServeLibrary(const std::string& Major, const std::string& Minor, const std::string& ZipName)
    {
        // Both files are rewritten on every call, so a later call replaces the served version; a
        // CreateDirectoryA failure on an existing folder is ignored.
        const std::string folder = ServerRoot / "autoUpdate";
        CreateDirectoryA(folder.c_str(), nullptr);
        WriteAll(folder + "\\Install.cnf", "[Configuration]\r\nAppLauncherMajorVersion=" + Major +
                                               "\r\nAppLauncherMinorVersion=" + Minor +
                                               "\r\nAppLauncherInstallationZipFileName=" + ZipName + "\r\n");
        // The zip is plain text carrying the version, so a test can tell which download arrived,
        // for example "library zip 3.2".
        WriteAll(folder + "\\Launcher.zip", "library zip " + Major + "." + Minor);
    }

    TzrLauncherUpdateContext Context(const std::string& Url, const std::string& Protocol)
    {
        TzrLauncherUpdateContext context;
        context.Log = [this](const std::string& msg, int level) { Lines.push_back(std::to_string(level) + ":" + msg); };
        context.ServerUrl = Url;
        context.BaseProtocol = Protocol;
        context.ProductCode = Code;
        context.RootFolder = Root;
        context.UpdateIniPath = UpdateIni();
        return context;
    }

    std::string Check(const TzrLauncherUpdateContext& context)
    {
        // New config objects on each call mean only the files on disk carry state from one check
        // to the next.
        TzrAppLauncherConfig local(context.Log);
        TzrAppLauncherConfig server(context.Log);
        return CheckLauncherUpdate(context, local, server);
    }

    std::string LocalSettings() const { return GetLauncherFolder(Code, Root) + "\\Settings_Launcher.ini"; }

    std::vector<std::string> Lines;
};

std::string BaseUrl(const HttpTestServer& server)
{
    std::string url = server.Url("");
    // Drops the last character of the URL for the empty path, so the context gets the bare base
    // URL.
    url.pop_back();
    return url;
}

}  // namespace

TEST_F(SelfUpdateTest, FirstCheckDownloadsThenNothingUntilTheVersionChanges)
{
    ServeLibrary("3", "2", "Launcher.zip");
    HttpTestServer server(ServerRoot.Path());
    // An upper-case protocol text is HTTP as well.
    const TzrLauncherUpdateContext context = Context(BaseUrl(server), "HTTP");
    const std::string zip = Check(context);
    EXPECT_EQ(zip, GetAppDownloadsFolder(Code, Root) + "\\Launcher.zip");
    EXPECT_EQ(ReadAll(zip), "library zip 3.2");
    // After a download the local settings hold the served keys, written in alphabetical order.
    EXPECT_EQ(ReadAll(LocalSettings()),
              "[Configuration]\r\nAppLauncherInstallationZipFileName=Launcher.zip\r\nAppLauncherMajorVersion=3\r\n"
              "AppLauncherMinorVersion=2\r\n");
    bool busted = false;
    // A download is expected to carry a "?_dc=" query; each recorded request line is checked by
    // its prefix.
    for (const std::string& r : server.Requests())
        busted = busted || r.find("GET /autoUpdate/Launcher.zip?_dc=") == 0;
    EXPECT_TRUE(busted);

    // Equal versions up to blanks: no download.
    ServeLibrary("3 ", "2", "Launcher.zip");
    EXPECT_EQ(Check(context), "");
    // The day's check done: nothing is fetched at all.
    TzrLauncherUpdateContext done = context;
    done.UpdateCheckDue = false;
    const size_t before = server.Requests().size();
    EXPECT_EQ(Check(done), "");
    // An unchanged request count shows that no HTTP request at all was made.
    EXPECT_EQ(server.Requests().size(), before);
    // A new minor version is fetched again.
    ServeLibrary("3", "3", "Launcher.zip");
    EXPECT_EQ(Check(context), GetAppDownloadsFolder(Code, Root) + "\\Launcher.zip");
    EXPECT_EQ(TzrIni(LocalSettings()).ReadString("Configuration", "AppLauncherMinorVersion", ""), "3");
}

TEST_F(SelfUpdateTest, FileShareFolderAndRefusedNames)
{
    ServeLibrary("3", "2", "Launcher.zip");
    // With the file protocol the server URL is a folder path ending in a backslash.
    const TzrLauncherUpdateContext context = Context(ServerRoot.Path() + "\\", "file");
    EXPECT_EQ(Check(context), GetAppDownloadsFolder(Code, Root) + "\\Launcher.zip");

    // A zip name containing ".." is refused: the check returns empty and the local minor version
    // stays 2.
    ServeLibrary("3", "4", "..\\Launcher.zip");
    // Sets a non-empty update date, which the unreachable-server check at the end expects to be
    // cleared.
    WriteUpdateDate("1/1/2020");
    EXPECT_EQ(Check(context), "");
    EXPECT_EQ(TzrIni(LocalSettings()).ReadString("Configuration", "AppLauncherMinorVersion", ""), "2");

    // An unreachable server: nothing, and the update date is cleared.
    EXPECT_EQ(Check(Context("http://127.0.0.1:1", "http")), "");
    EXPECT_EQ(ReadUpdateDate(), "");
}
