// The update workflow against a real HTTP server on 127.0.0.1 and against a
// folder (the "file" protocol): first install, the daily flags, version
// comparison, confirmation, cancel, failed extraction and refused file names.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "framework/uclIniFile.h"
#include "model/test_update_fixture.h"
#include "webtransfer/HttpTestServer.h"

using namespace testsupport;
using namespace roadtest;

namespace {

// True when any recorded request line of the server contains part as a substring, so "Profile.ini"
// matches a line such as "GET /apps/Profile.ini?_dc=..."; false when the server recorded no
// request.
bool AnyRequest(const HttpTestServer& server, const std::string& part)
{
    for (const std::string& line : server.Requests())
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

// Each test gets its own RoadFixture, so Code, Root, the server tree, Scratch and the recording
// form all start fresh.
class UpdateTest : public ::testing::Test, public RoadFixture {
protected:
    // A fresh launcher for this product that runs the update check with the
    // host's answer to ConfirmUpdate; the form's calls start empty.
    std::unique_ptr<TzrVelmoraLauncher> CheckWithAnswer(const HttpTestServer& server, bool answer)
    {
        Form.ConfirmAnswer = answer;
        // Only Calls is cleared, so Has looks at this check alone, while Errors keep whatever
        // earlier checks reported.
        Form.Calls.clear();
        auto launcher = MakeLauncher();
        Initialize(*launcher, ServerUrl(server), "http");
        launcher->FindUpdate(Code)->CheckAndInstall();
        return launcher;
    }
};

}  // namespace

TEST_F(UpdateTest, FirstInstallOverHttp)
{
    // The default product is 3.1.100, and the fresh Root holds no installed version, so this run
    // is a first install.
    Serve(ServedProduct{});
    HttpTestServer server(ServerRoot.Path());
    auto launcher = MakeLauncher();
    Initialize(*launcher, ServerUrl(server), "http");
    TzrUpdate* update = launcher->FindUpdate(Code);
    ASSERT_NE(update, nullptr);
    // Initialize has already loaded the server configuration before CheckAndInstall is called.
    EXPECT_TRUE(update->ServerConfig->Loaded);
    update->CheckAndInstall();

    // The master file is cache-busted, the others are fetched from the folder
    // that it names.
    EXPECT_TRUE(AnyRequest(server, "GET /apps/" + Code + ".cnf?_dc="));
    EXPECT_TRUE(AnyRequest(server, "GET /apps/ver/Install.cnf?_dc="));
    EXPECT_TRUE(AnyRequest(server, "GET /apps/ver/Product.zip?_dc="));
    EXPECT_TRUE(AnyRequest(server, "GET /apps/Profile.ini?_dc="));

    // version.txt in the zip is Major.Minor.Build, so it shows which served version actually
    // reached the App folder.
    EXPECT_TRUE(FileExists(AppFolder() + "\\SampleApp.exe"));
    EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.1.100");
    EXPECT_EQ(ReadAll(AppFolder() + "\\DefaultConnectionSettings.ini"), ServedProduct{}.ProfileText);
    TzrIni settings(SettingsIni());
    EXPECT_EQ(settings.ReadString(Code, "MajorVersion", ""), "3");
    EXPECT_EQ(settings.ReadString(Code, "MinorVersion", ""), "1");
    EXPECT_EQ(settings.ReadString(Code, "BuildNo", ""), "100");
    EXPECT_EQ(settings.ReadString(Code, "ExeNameWithExtension", ""), "SampleApp.exe");
    EXPECT_EQ(settings.ReadString(Code, "ApplicationInstallationZipFileName", ""), "Product.zip");
    EXPECT_EQ(update->LocalConfig->MajorVersion, "3");

    EXPECT_TRUE(Form.Has("SetTitle:Velmora Launcher 3.2|Road Product|1"));
    // find returns end when a call is missing, so requiring hide != end and show < hide means both
    // calls happened, in that order.
    const auto show = std::find(Form.Calls.begin(), Form.Calls.end(), "ShowProgress:1");
    const auto hide = std::find(Form.Calls.begin(), Form.Calls.end(), "ShowProgress:0");
    EXPECT_TRUE(show < hide && hide != Form.Calls.end());
    EXPECT_TRUE(Form.Has("Status:Road Product has been installed successfully."));
    EXPECT_TRUE(Form.Errors.empty()) << Form.Errors.front();
    EXPECT_FALSE(launcher->Failed);
}

TEST_F(UpdateTest, VersionsAndDailyFlags)
{
    // One product object is kept, so each case changes only Minor and Build before serving it
    // again.
    ServedProduct product;
    Serve(product);
    HttpTestServer server(ServerRoot.Path());
    {
        auto launcher = MakeLauncher();
        Initialize(*launcher, ServerUrl(server), "http");
        launcher->FindUpdate(Code)->CheckAndInstall();
        ASSERT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.1.100");
    }
    struct Case {
        const char* name;
        const char* minor;
        const char* build;
        bool flags;
        bool deleteExe;
        bool expectZip;
        const char* expectVersion;
    };
    // The cases run in order on the state left by the one before. For example, "missing exe"
    // serves 3.10.99, which "lower build" has already installed, so only the deleted executable
    // can cause the download.
    const Case cases[] = {
        // The day's check was done: nothing is asked of the server at all.
        {"flags off", "2", "100", false, false, false, "3.1.100"},
        // Equal versions up to blanks: no download.
        {"same version", "1 ", " 100", true, false, false, "3.1.100"},
        // "10" and "1" differ as text: an update (also a "lower" one).
        {"minor 10", "10", "100", true, false, true, "3.10.100"},
        {"lower build", "10", "99", true, false, true, "3.10.99"},
        // A missing executable forces the install with equal versions.
        {"missing exe", "10", "99", true, true, true, "3.10.99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        product.Minor = c.minor;
        product.Build = c.build;
        Serve(product);
        if (c.deleteExe) {
            // The executable must be present here, because the case before it installed it.
            ASSERT_TRUE(DeleteFileA(ExePath().c_str()));
        }
        // The profile is removed each round, so whether it exists afterwards shows whether this
        // round copied it.
        DeleteFileA((AppFolder() + "\\DefaultConnectionSettings.ini").c_str());
        // Only requests recorded after this count belong to this round.
        const size_t before = server.Requests().size();
        auto launcher = MakeLauncher();
        // The chained assignment sets all three daily flags to the same value.
        launcher->CheckConfiguration = launcher->CheckForUpdate = launcher->CheckConnectionProfile = c.flags;
        Initialize(*launcher, ServerUrl(server), "http");
        launcher->FindUpdate(Code)->CheckAndInstall();
        const std::vector<std::string> requests = server.Requests();
        // With the flags off, not even the master file is requested.
        if (!c.flags) {
            EXPECT_EQ(requests.size(), before);
        }
        const bool zipFetched = std::any_of(requests.begin() + static_cast<long>(before), requests.end(),
                                            [](const std::string& r) { return r.find("Product.zip") != r.npos; });
        EXPECT_EQ(zipFetched, c.expectZip);
        EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), c.expectVersion);
        // The profile is copied whenever the check ran, never when skipped.
        EXPECT_EQ(FileExists(AppFolder() + "\\DefaultConnectionSettings.ini"), c.flags);
    }
}

TEST_F(UpdateTest, ConfirmationAnsweredNoChangesNothing)
{
    ServedProduct product;
    Serve(product);
    HttpTestServer server(ServerRoot.Path());
    {
        auto launcher = MakeLauncher();
        Initialize(*launcher, ServerUrl(server), "http");
        launcher->FindUpdate(Code)->CheckAndInstall();
    }
    product.Major = "4";
    product.ConfirmBeforeUpdate = true;
    Serve(product);
    CheckWithAnswer(server, false);
    // The recorded line is the version text "4.1", then NewVersion and Mandatory as 1 or 0.
    EXPECT_TRUE(Form.Has("ConfirmUpdate:4.1|1|1"));
    EXPECT_FALSE(Form.Has("ShowProgress:1"));
    EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.1.100");
    EXPECT_EQ(TzrIni(SettingsIni()).ReadString(Code, "MajorVersion", ""), "3");
    EXPECT_NE(LogText().find("Update rejected by the user."), std::string::npos);

    // Answered yes, the same offer installs.
    CheckWithAnswer(server, true);
    EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "4.1.100");
}

TEST_F(UpdateTest, CancelDuringZipDownload)
{
    // A zip of more than one million bytes, so that progress reaches the host.
    ServedProduct product;
    // The filler is above one million bytes and the zip stores it uncompressed, so the download
    // total crosses the threshold at which progress is reported.
    WriteFiller(Scratch / "filler.bin");
    product.ExtraFiles.push_back(Scratch / "filler.bin");
    Serve(product);
    HttpTestServer server(ServerRoot.Path());
    WriteUpdateDate("1/1/2020");
    // The form fires the cancel handler at the first SetProgress call.
    Form.CancelOnProgress = true;
    auto launcher = MakeLauncher();
    Initialize(*launcher, ServerUrl(server), "http");
    launcher->FindUpdate(Code)->CheckAndInstall();
    EXPECT_GE(Form.Count("SetProgress:"), 1);
    const auto text = std::find_if(Form.Calls.begin(), Form.Calls.end(),
                                   [](const std::string& c) { return c.rfind("ProgressText:", 0) == 0; });
    ASSERT_NE(text, Form.Calls.end());
    // "<done> of <total>", the total of more than a million bytes in Mb.
    EXPECT_TRUE(text->find(" of ") != std::string::npos && text->substr(text->size() - 3) == " Mb") << *text;
    EXPECT_TRUE(Form.Has("ShowProgress:0"));
    EXPECT_FALSE(FileExists(AppFolder() + "\\SampleApp.exe"));
    EXPECT_FALSE(FileExists(SettingsIni()));
    EXPECT_EQ(ReadUpdateDate(), "");
    // A cancelled install copies no profile either.
    EXPECT_FALSE(AnyRequest(server, "Profile.ini"));
}

TEST_F(UpdateTest, FailedExtractionClearsTheUpdateDate)
{
    // This is where Serve writes the zip, whatever ZipName says.
    const std::string zip = ServerRoot.Path() + "\\apps\\ver\\Product.zip";
    const std::function<void()> spoilers[] = {
        [&] { WriteAll(zip, "this is not a zip archive"); },
        // The executable's entry is whole, the one after it damaged: nothing
        // of the product may reach App.
        [&] { CorruptEntry(zip, "version.txt"); },
        // Cut short on the server: the executable's entry is whole, what
        // follows it (the directory included) is gone. Never half installed.
        [&] {
            // Python truncates the file at the local header offset of version.txt, so only the
            // bytes before that entry, which is the executable's entry, remain.
            std::string output;
            ASSERT_EQ(RunHost("/usr/bin/python3",
                              {"-c",
                               "import sys, zipfile\n"
                               "cut = zipfile.ZipFile(sys.argv[1]).getinfo('version.txt').header_offset\n"
                               "data = open(sys.argv[1], 'rb').read()[:cut]\n"
                               "open(sys.argv[1], 'wb').write(data)\n",
                               UnixPathOf(zip)},
                              "", &output),
                      0)
                << output;
        },
    };
    // Each round serves an intact product again before spoiling it, so the damage never stacks
    // from one spoiler to the next.
    for (const auto& spoil : spoilers) {
        Serve(ServedProduct{});
        spoil();
        HttpTestServer server(ServerRoot.Path());
        WriteUpdateDate("1/1/2020");
        Form.Errors.clear();
        auto launcher = MakeLauncher();
        Initialize(*launcher, ServerUrl(server), "http");
        launcher->FindUpdate(Code)->CheckAndInstall();
        EXPECT_TRUE(launcher->Failed);
        ASSERT_FALSE(Form.Errors.empty());
        EXPECT_NE(Form.Errors.front().find("Following error occured while extracting file"), std::string::npos);
        // Whichever way extraction failed, no file reaches App, the settings are not written and
        // the update date is blanked.
        EXPECT_FALSE(FileExists(ExePath()));
        EXPECT_FALSE(FileExists(AppFolder() + "\\version.txt"));
        EXPECT_FALSE(FileExists(SettingsIni()));
        EXPECT_EQ(ReadUpdateDate(), "");
    }
}

TEST_F(UpdateTest, ServerFileNamesMustBePlainNames)
{
    const std::string outside = Scratch / "evil.ini";
    // The names hold parent references, a separator, a drive prefix or are ".." alone. The request
    // for "Product.zip" must be absent too, which shows the name is refused before any download
    // starts.
    for (const std::string bad : {"..\\evil.zip", "../evil.zip", "sub\\Product.zip", "C:evil.zip", ".."}) {
        SCOPED_TRACE(bad);
        ServedProduct product;
        product.ZipName = bad;
        Serve(product);
        HttpTestServer server(ServerRoot.Path());
        Form.Errors.clear();
        auto launcher = MakeLauncher();
        Initialize(*launcher, ServerUrl(server), "http");
        launcher->FindUpdate(Code)->CheckAndInstall();
        EXPECT_FALSE(AnyRequest(server, "evil"));
        EXPECT_FALSE(AnyRequest(server, "Product.zip"));
        ASSERT_FALSE(Form.Errors.empty());
        // The refusal is the last error the host receives.
        EXPECT_NE(Form.Errors.back().find("is not a plain file name"), std::string::npos);
        EXPECT_FALSE(FileExists(AppFolder() + "\\SampleApp.exe"));
    }
    // Spaces and inner dots are allowed; an empty name is refused.
    EXPECT_TRUE(IsPlainFileName("Product 3.1.zip"));
    EXPECT_FALSE(IsPlainFileName(""));
}

TEST_F(UpdateTest, FileProtocolInstallsFromAFolder)
{
    Serve(ServedProduct{});
    auto launcher = MakeLauncher();
    // A folder path with a trailing backslash; the apps folder lies below it.
    Initialize(*launcher, ServerRoot.Path() + "\\", "file");
    TzrUpdate* update = launcher->FindUpdate(Code);
    ASSERT_NE(update, nullptr);
    // The protocol is kept exactly as it was given to Initialize.
    EXPECT_EQ(update->Protocol, "file");
    update->CheckAndInstall();
    EXPECT_TRUE(Form.Errors.empty()) << Form.Errors.front();
    EXPECT_TRUE(FileExists(AppFolder() + "\\SampleApp.exe"));
    EXPECT_EQ(ReadAll(AppFolder() + "\\DefaultConnectionSettings.ini"), ServedProduct{}.ProfileText);
    // Reading from a folder adds no "?_dc=" query, so none appears in the log.
    EXPECT_EQ(LogText().find("?_dc="), std::string::npos);
}

TEST_F(UpdateTest, UnreachableServerIsAnErrorAndClearsTheDate)
{
    WriteUpdateDate("1/1/2020");
    auto launcher = MakeLauncher();
    Initialize(*launcher, "http://127.0.0.1:1", "http");
    TzrUpdate* update = launcher->FindUpdate(Code);
    ASSERT_NE(update, nullptr);
    EXPECT_FALSE(update->ServerConfig->Loaded);
    EXPECT_TRUE(launcher->Failed);
    EXPECT_NE(std::find(Form.Errors.begin(), Form.Errors.end(), "Configuration loading failed."), Form.Errors.end());
    EXPECT_EQ(ReadUpdateDate(), "");
    // Without a loaded server configuration nothing is installed.
    update->CheckAndInstall();
    EXPECT_FALSE(Form.Has("ShowProgress:1"));
}

TEST_F(UpdateTest, RunningProductIsUpdatedOnlyWhenTheHostAgrees)
{
    ServedProduct product;
    Serve(product);
    HttpTestServer server(ServerRoot.Path());
    auto first = MakeLauncher();
    Initialize(*first, ServerUrl(server), "http");
    // The product is launched, and its window is awaited, so that it is running when the update
    // check comes.
    ASSERT_TRUE(first->Launch(Code, "", false));
    ASSERT_NE(WaitForWindowOf(ExePath()), nullptr);

    product.Major = "5";
    Serve(product);
    CheckWithAnswer(server, false);
    // Asked without a version text; the answer No stops the update silently.
    EXPECT_TRUE(Form.Has("ConfirmUpdate:|0|1"));
    EXPECT_FALSE(Form.Has("ShowProgress:1"));
    EXPECT_TRUE(Form.Errors.empty());
    EXPECT_EQ(ReadAll(AppFolder() + "\\version.txt"), "3.1.100");
}

TEST_F(UpdateTest, ProgressReachesTheHostForFilesAboveOneMillionBytes)
{
    auto launcher = MakeLauncher();
    Initialize(*launcher, "http://127.0.0.1:1", "http");
    TzrUpdate* update = launcher->FindUpdate(Code);
    ASSERT_NE(update, nullptr);
    Form.Calls.clear();
    // The third argument is the done count and the fourth the total. A total of 1000000 is not
    // above one million, so no call is made. For 500000 of 2000000, 500000*100/2000000 gives 25,
    // and 500000/1000 gives "500.00 Kb". For 999 of 1000001 the integer percent is 0, and small
    // counts are shown in bytes.
    update->CopyProgress(nullptr, 0, 400000, 1000000);
    EXPECT_TRUE(Form.Calls.empty());
    update->CopyProgress(nullptr, 0, 500000, 2000000);
    update->CopyProgress(nullptr, 0, 999, 1000001);
    EXPECT_EQ(Form.Calls, (std::vector<std::string>{"SetProgress:25", "ProgressText:500.00 Kb of 2.00 Mb",
                                                    "SetProgress:0", "ProgressText:999 bytes of 1.00 Mb"}));
}

TEST_F(UpdateTest, ConstructorRefusesMissingParameters)
{
    auto launcher = MakeLauncher();
    // Each case blanks only the next parameter in the order the checks run, and spaces alone count
    // as blank, as " " for the code shows.
    const struct {
        TzrVelmoraLauncher* owner;
        const char* code;
        const char* inf;
        const char* url;
        const char* protocol;
        const char* message;
    } cases[] = {
        {nullptr, "", "", "", "", "Parameter p_Owner found nil."},
        {launcher.get(), " ", "", "", "", "Parameter p_AppCode found nil."},
        {launcher.get(), "A", " ", "", "", "Parameter p_UpdateInfFileName found nil."},
        {launcher.get(), "A", "A.cnf", "", "", "Parameter p_Url found nil."},
        {launcher.get(), "A", "A.cnf", "u", "  ", "Parameter p_Protocol found nil."},
    };
    for (const auto& c : cases) {
        try {
            TzrUpdate update(c.owner, c.code, "", c.inf, c.url, c.protocol, "");
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << c.message;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A blank application name is the code.
    TzrUpdate update(launcher.get(), "Code1", " ", "Code1.cnf", "u", "http", Root);
    EXPECT_EQ(update.AppName, "Code1");
}
