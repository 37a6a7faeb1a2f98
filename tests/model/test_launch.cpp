// Launching the product: the signed product is started through the shell,
// associations are registered from the zip's FileAssociations.xml, a running
// instance is brought to the front, a wrong signer stops the start, and an
// error of one launch does not fail the next.
#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>

#include "framework/ulibFolders.h"
#include "model/test_update_fixture.h"
#include "webtransfer/HttpTestServer.h"

using namespace testsupport;
using namespace roadtest;

namespace {

int LineCount(const std::string& path)
{
    if (!FileExists(path))
        return 0;
    const std::string text = ReadAll(path);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Registry keys of one test, removed from both class roots afterwards.
struct RegistryCleanup {
    std::vector<std::string> ClassKeys;
    std::string UserKey;
    ~RegistryCleanup()
    {
        for (const std::string& key : ClassKeys) {
            RegDeleteTreeA(HKEY_CURRENT_USER, ("Software\\Classes\\" + key).c_str());
            RegDeleteKeyA(HKEY_CURRENT_USER, ("Software\\Classes\\" + key).c_str());
            RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
            RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
        }
        if (!UserKey.empty())
            RegDeleteTreeA(HKEY_CURRENT_USER, UserKey.c_str());
    }
};

class LaunchTest : public ::testing::Test, public RoadFixture {};

}  // namespace

TEST_F(LaunchTest, StartsTheSignedProductRegistersAndActivates)
{
    const std::string ext = "." + UniqueName("rd");
    const std::string protocol = UniqueName("rdp");
    RegistryCleanup cleanup{{ext, "RoadTest.Document" + ext, protocol}, "Software\\VelmoraRoadTest\\" + Code};
    ServedProduct product;
    product.AssociationsXml = AssociationsXml(ext, protocol, "Software\\VelmoraRoadTest\\" + Code);
    WriteAll(Scratch / "kvdRegistration.exe", "registration helper");
    product.ExtraFiles.push_back(Scratch / "kvdRegistration.exe");
    Serve(product);
    HttpTestServer server(ServerRoot.Path());

    auto launcher = MakeLauncher();
    Initialize(*launcher, ServerUrl(server), "http");
    EXPECT_TRUE(launcher->Launch(Code, "", false));
    EXPECT_TRUE(Form.Errors.empty()) << Form.Errors.front();
    ASSERT_NE(WaitForWindowOf(ExePath()), nullptr);
    const std::string received = AppFolder() + "\\SampleApp.received.txt";
    ASSERT_TRUE(WaitForFile(received));
    EXPECT_TRUE(Form.Has("Status:Road Product is launched."));

    EXPECT_TRUE(FileExists(AppFolder() + "\\kvdRegistration.dat"));
    EXPECT_FALSE(FileExists(AppFolder() + "\\kvdRegistration.exe"));
    const std::string launcherExe = Scratch / "VelmoraLauncherApp.exe";
    for (const auto& [root, prefix] : {std::pair{HKEY_CURRENT_USER, std::string("Software\\Classes\\")},
                                       std::pair{HKEY_CLASSES_ROOT, std::string()}}) {
        EXPECT_EQ(RegText(root, prefix + ext), "RoadTest.Document" + ext) << LogText();
        EXPECT_EQ(RegText(root, prefix + "RoadTest.Document" + ext), "VelmoraLauncherApp");
        EXPECT_EQ(RegText(root, prefix + "RoadTest.Document" + ext + "\\Shell\\Open\\Command"),
                  "\"" + launcherExe + "\" /open:\"%1\"");
        EXPECT_EQ(RegText(root, prefix + "RoadTest.Document" + ext + "\\DefaultIcon"), ExePath() + ", 2");
        EXPECT_EQ(RegText(root, prefix + protocol), "Road Sample");
        EXPECT_EQ(RegText(root, prefix + protocol + "\\DefaultIcon"), ExePath() + ",1");
        EXPECT_EQ(RegText(root, prefix + protocol + "\\shell\\open\\command"), "\"" + launcherExe + "\" /url:%1");
    }

    // Running and no document: the window is restored and brought up, no
    // second instance starts, and Launch answers False.
    HWND window = WaitForWindowOf(ExePath());
    ShowWindow(window, SW_MINIMIZE);
    Form.Calls.clear();
    Initialize(*launcher, ServerUrl(server), "http");
    EXPECT_FALSE(launcher->Launch(Code, "", false));
    EXPECT_FALSE(IsIconic(window));
    EXPECT_TRUE(Form.Has("Status:Road Product activated."));
    EXPECT_TRUE(Form.Errors.empty()) << Form.Errors.front();
    Sleep(300);
    EXPECT_EQ(LineCount(received), 1);
    // A second Launch while one runs answers False at once.
    launcher->Busy = true;
    Form.Calls.clear();
    EXPECT_FALSE(launcher->Launch(Code, "", false));
    EXPECT_TRUE(Form.Calls.empty());
}

TEST_F(LaunchTest, WrongSignerIsNotStarted)
{
    const struct {
        const char* name;
        std::string exe;
    } cases[] = {
        {"unsigned", BinaryDir() + "\\tools\\sampleapp\\SampleApp.exe"},
        {"signer in other case", SampleVariant("lowercase.exe")},
        {"two certificates", SampleVariant("twocerts.exe")},
        {"tampered", SampleVariant("tampered.exe")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoadFixture fixture;
        ServedProduct product;
        product.ExeSource = c.exe;
        fixture.Serve(product);
        auto launcher = fixture.MakeLauncher();
        fixture.Initialize(*launcher, fixture.ServerRoot.Path(), "file");
        EXPECT_FALSE(launcher->Launch(fixture.Code, "", false));
        ASSERT_TRUE(FileExists(fixture.ExePath()));
        ASSERT_EQ(fixture.Form.Errors.size(), 1u);
        EXPECT_EQ(fixture.Form.Errors[0],
                  "Unable to launch Road Product.\r\nInvalid digital signature found for "
                  "application \"" +
                      fixture.ExePath() + "\"");
        EXPECT_TRUE(launcher->Failed);
        Sleep(200);
        EXPECT_FALSE(FileExists(fixture.AppFolder() + "\\SampleApp.received.txt"));
    }
}

TEST_F(LaunchTest, AnErrorOfOneLaunchDoesNotFailTheNext)
{
    // The first launch runs without the connection profile on the server: an
    // error reaches the host; the product starts, and Launch says so.
    Serve(ServedProduct{});
    const std::string profile = ServerRoot.Path() + "\\apps\\Profile.ini";
    ASSERT_TRUE(DeleteFileA(profile.c_str()));
    HttpTestServer server(ServerRoot.Path());
    auto launcher = MakeLauncher();
    Initialize(*launcher, ServerUrl(server), "http");
    EXPECT_TRUE(launcher->Launch(Code, "", false));
    EXPECT_TRUE(launcher->Failed);
    EXPECT_FALSE(Form.Errors.empty());
    EXPECT_TRUE(Form.Has("Status:Running Road Product 3.1 (build 100)."));
    ASSERT_NE(WaitForWindowOf(ExePath()), nullptr);
    CloseProduct();

    WriteAll(profile, "[Connection]\r\n");
    Form.Errors.clear();
    Initialize(*launcher, ServerUrl(server), "http");
    EXPECT_TRUE(launcher->Launch(Code, "", false));
    EXPECT_TRUE(Form.Errors.empty()) << Form.Errors.front();
    EXPECT_EQ(ReadAll(AppFolder() + "\\DefaultConnectionSettings.ini"), "[Connection]\r\n");
    EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
}

TEST_F(LaunchTest, ProtocolAndUrlFromConfigurationOrLocation)
{
    const struct {
        const char* baseUrl;
        const char* protocol;
        std::wstring locationProtocol;
        const char* href;
        const char* host;
        const char* pathname;
        const char* expectUrl;
        const char* expectProtocol;
    } cases[] = {
        {"http://127.0.0.1:1", "HTTPS", L"", "", "", "", "http://127.0.0.1:1", "http"},
        {"http://127.0.0.1:1", "ftp", L"", "", "", "", "http://127.0.0.1:1", "file"},
        {"", "", L"https:", "http://127.0.0.1:1/site/index.htm", "", "", "http://127.0.0.1:1/site", "http"},
        {"", "", L"http:", "http://127.0.0.1:1/site/", "", "", "http://127.0.0.1:1/site", "http"},
        {"", "", L"file:", "", "", "/Z:/no%20such/dir/page.htm", "Z:\\no such\\dir\\", "file"},
        {"", "", L"file:", "", "srv", "/share/apps/page.htm", "\\\\srv\\share\\apps\\", "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectUrl);
        auto launcher = MakeLauncher();
        TzrBrowserLocationRec location;
        location.Protocol = c.locationProtocol;
        location.Href = c.href;
        location.Host = c.host;
        location.Pathname = c.pathname;
        launcher->Initialize(Code, Code + ".cnf", Code, c.baseUrl, c.protocol, Root, location);
        TzrUpdate* update = launcher->FindUpdate(Code);
        ASSERT_NE(update, nullptr);
        EXPECT_EQ(update->Url, c.expectUrl);
        EXPECT_EQ(update->Protocol, c.expectProtocol);
    }
}

TEST_F(LaunchTest, ShortcutToTheHostsTargetOnTheDesktop)
{
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    char desktop[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, desktop), S_OK);
    const std::string name = UniqueName("Road Shortcut ");
    const std::string lnk = std::string(desktop) + "\\" + name + ".lnk";
    Serve(ServedProduct{});
    Form.ShortcutTarget = Scratch / "VelmoraLauncherApp.exe";
    auto launcher = MakeLauncher();
    Initialize(*launcher, ServerRoot.Path(), "file");
    EXPECT_TRUE(launcher->Launch(Code, name, true));
    EXPECT_TRUE(FileExists(lnk));
    DeleteFileA(lnk.c_str());
    ASSERT_NE(WaitForWindowOf(ExePath()), nullptr);
    CloseProduct();
    // A blank name saves nothing and is only logged.
    Initialize(*launcher, ServerRoot.Path(), "file");
    EXPECT_TRUE(launcher->Launch(Code, " ", true));
    EXPECT_NE(LogText().find("Unable to create shortcut. Shortcut name found blank."), std::string::npos);
    EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
    CoUninitialize();
}

TEST_F(LaunchTest, WithoutAHostWindow)
{
    // No form: nothing is called back; a newer version that needs the host's
    // confirmation is rejected, the product still starts.
    ServedProduct product;
    Serve(product);
    {
        auto launcher = MakeLauncher();
        launcher->SetMainForm(nullptr);
        Initialize(*launcher, ServerRoot.Path(), "file");
        EXPECT_TRUE(launcher->Launch(Code, "", true));
        EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
    }
    CloseProduct();
    product.Major = "6";
    product.ConfirmBeforeUpdate = true;
    Serve(product);
    auto launcher = MakeLauncher();
    launcher->SetMainForm(nullptr);
    Initialize(*launcher, ServerRoot.Path(), "file");
    EXPECT_TRUE(launcher->Launch(Code, "", true));
    EXPECT_TRUE(Form.Calls.empty());
    EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.1.100");
    EXPECT_NE(LogText().find("Update rejected by the user."), std::string::npos);
    EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
}
