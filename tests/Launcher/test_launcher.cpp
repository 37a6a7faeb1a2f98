// The real Launcher.dll through its exports and IzrLauncher: Initialize with
// real Config.ini files, the daily update date, the per-user folders and the
// structured exceptions at the boundary.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "Launcher/LauncherDll.h"
#include "common/TestSupport.h"

using namespace testsupport;
using namespace launchertest;

TEST(LauncherDll, ExportsAreUndecorated)
{
    EXPECT_NE(GetProcAddress(Library(), "GetLauncherInterface"), nullptr);
    EXPECT_NE(GetProcAddress(Library(), "LaunchFile"), nullptr);
    // A __stdcall export taking eight bytes of arguments would carry the decorated name _Name@8.
    // The plain name must resolve and the decorated one must not.
    EXPECT_EQ(GetProcAddress(Library(), "_GetLauncherInterface@8"), nullptr);
}

TEST(LauncherDll, EachCallMakesANewObjectAndQueryInterfaceWorks)
{
    LauncherFolder folder;
    Launcher a(folder.Dir()), b(folder.Dir());
    // Each GetLauncherInterface call creates its own object, seen both by pointer and by GetSelf.
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(a->GetSelf(), b->GetSelf());
    void* same = nullptr;
    // A successful QueryInterface adds a reference. The Release below balances it, so the scoped
    // Launcher's own Release is the last one.
    ASSERT_EQ(a->QueryInterface(IID_IzrLauncher, &same), S_OK);
    EXPECT_EQ(same, a.get());
    a->Release();
    void* none = nullptr;
    EXPECT_EQ(a->QueryInterface(IID_IzrLauncherForm, &none), E_NOINTERFACE);
}

TEST(Initialize, MissingConfigIni)
{
    LauncherFolder folder;
    Launcher launcher(folder.Dir());
    // The folder has no Config.ini, so Initialize answers 0 and the message names the full path it
    // looked for.
    EXPECT_EQ(launcher->Initialize(), 0);
    EXPECT_EQ(std::string(launcher->GetLastErrorMessage()),
              "Unable to start this application.\r\nConfiguration file not found at this location \"" + folder.Dir() +
                  "\\Config.ini\".");
}

TEST(Initialize, EachRequiredKeyMissing)
{
    const std::string all[][2] = {
        {"ProductCode", "App1"},       {"BaseProtocol", "http"},          {"BasePort", "80"},
        {"BaseWebSiteName", "server"}, {"BaseLauncherPath", "downloads"},
    };
    const char* const texts[] = {
        "ProductCode not found in config.ini.",        "Base Protocol not found in config.ini.",
        "Base Port not found in config.ini.",          "Base website name not found in config.ini.",
        "Base launcher path not found in config.ini.",
    };
    // Each round blanks one of the five required keys, and a value of only spaces counts as
    // missing. For example, missing=2 writes "BasePort=   " and expects the Base Port text.
    for (size_t missing = 0; missing < 5; ++missing) {
        LauncherFolder folder;
        std::string lines = "RootFolder=" + folder.RootFolder() + "\r\n";
        for (size_t i = 0; i < 5; ++i)
            lines += all[i][0] + "=" + (i == missing ? std::string("   ") : all[i][1]) + "\r\n";
        folder.Write(lines);
        Launcher launcher(folder.Dir());
        EXPECT_EQ(launcher->Initialize(), 0) << texts[missing];
        EXPECT_EQ(std::string(launcher->GetLastErrorMessage()), "Could not load configuration file \"" + folder.Dir() +
                                                                    "\\Config.ini\" due to error \"" + texts[missing] +
                                                                    "\".");
    }
}

TEST(Initialize, ReadsParametersStartsLogAndBuildsUrl)
{
    LauncherFolder folder;
    folder.WriteValid();
    Launcher launcher(folder.Dir());
    // On failure the message is streamed out, to show why Initialize refused.
    ASSERT_EQ(launcher->Initialize(), 1) << launcher->GetLastErrorMessage();
    EXPECT_EQ(std::string(launcher->GetLastErrorMessage()), "");
    EXPECT_EQ(Text([&](BSTR* r) { launcher->GetProductName(r); }), "Sample Product");
    EXPECT_EQ(Text([&](BSTR* r) { launcher->GetSupportMail(r); }), "help@example.com");
    // Without CloudMode, the product's per-user folder is the site folder plus the product code.
    const std::string product = folder.SiteFolder() + "\\App1";
    EXPECT_EQ(Text([&](BSTR* r) { launcher->GetLauncherDllPath(r); }), product + "\\Launcher\\Launcher.dll");

    const std::string logName = Text([&](BSTR* r) { launcher->GetLogFileName(r); });
    // rfind with start position 0 tests only the prefix. The name's "Hrs.log" ending is checked
    // next.
    EXPECT_EQ(logName.rfind(product + "\\Launcher\\Logs\\VelmoraLauncher_dll-", 0), 0u) << logName;
    EXPECT_EQ(logName.substr(logName.size() - 7), "Hrs.log");
    const std::string log = LogTextOf(launcher.get());
    // Each line is expected between a leading tab and CRLF. The server URL joins the lower-cased
    // site name, the port and the lower-cased launcher path.
    for (const std::string& line : std::vector<std::string>{
             "Velmora Launcher is started.", "Version: 3.2", "Build Date:23 May 2019", "Build No:150",
             "Velmora Launcher Dir: " + folder.Dir(), "Velmora Launcher Logs Dir: " + product + "\\Launcher\\Logs",
             "Parameters read from ini are :", "  CreateAppShortcut : 0", "  CloudMode : 0",
             "  Server Url : http://server.example:8080/velmora downloads"})
        EXPECT_NE(log.find("\t" + line + "\r\n"), std::string::npos) << line << "\n" << log;
    // Parameters are logged in order, ProductCode before BaseProtocol.
    EXPECT_LT(log.find("  ProductCode : App1"), log.find("  BaseProtocol : http"));
}

TEST(Initialize, FullyQualifiedUrlIsUsedLowerCased)
{
    LauncherFolder folder;
    // FullyQualifiedUrl replaces the URL built from the base keys and is lower-cased whole, port
    // and path included.
    folder.WriteValid("FullyQualifiedUrl=HTTP://Other.Example:81/Apps\r\n");
    Launcher launcher(folder.Dir());
    ASSERT_EQ(launcher->Initialize(), 1);
    EXPECT_NE(LogTextOf(launcher.get()).find("  Server Url : http://other.example:81/apps\r\n"), std::string::npos);
}

TEST(Initialize, CloudModePutsProductUnderLauncherPath)
{
    LauncherFolder folder;
    // RootFolder gets a throwaway value and BaseLauncherPath carries the unique name. The expected
    // DLL path under SiteFolder shows that CloudMode takes the per-user root from
    // BaseLauncherPath.
    folder.Write(
        "ProductCode=App1\r\nBaseProtocol=http\r\nBasePort=80\r\nBaseWebSiteName=server\r\n"
        "RootFolder=ignored\r\nCloudMode=1\r\nBaseLauncherPath=" +
        folder.RootFolder() + "\r\n");
    Launcher launcher(folder.Dir());
    ASSERT_EQ(launcher->Initialize(), 1) << launcher->GetLastErrorMessage();
    EXPECT_EQ(Text([&](BSTR* r) { launcher->GetLauncherDllPath(r); }),
              folder.SiteFolder() + "\\App1\\Launcher\\Launcher.dll");
    // No ProductName key is given, so the library's default name is answered.
    EXPECT_EQ(Text([&](BSTR* r) { launcher->GetProductName(r); }), "Velmora App");
}

// The date is stamped on every call; the answer turns False on the second call
// of the day only once the product is installed (its record names an
// executable that exists in App; an App folder alone is no install).
TEST(IsUpdateCheckDue, TwiceADayBeforeAndAfterInstall)
{
    LauncherFolder folder;
    folder.WriteValid();
    const std::string product = folder.SiteFolder() + "\\App1";
    {
        Launcher launcher(folder.Dir());
        ASSERT_EQ(launcher->Initialize(), 1);
        EXPECT_EQ(launcher->IsUpdateCheckDue(), 1);
        // Before the product is installed, the second call of the day still answers 1, even though
        // the first call already wrote the date.
        EXPECT_EQ(launcher->IsUpdateCheckDue(), 1);  // no App folder yet
        EXPECT_NE(ReadAll(product + "\\Launcher\\update.ini").find("[UpdateDate]"), std::string::npos);
    }
    // An App folder that exists but holds no recorded executable must not count as installed.
    ASSERT_TRUE(CreateDirectoryA((product + "\\App").c_str(), nullptr));
    {
        Launcher launcher(folder.Dir());
        ASSERT_EQ(launcher->Initialize(), 1);
        EXPECT_EQ(launcher->IsUpdateCheckDue(), 1);  // an empty App: not installed
    }
    // Now the settings file names an executable that exists in App.
    MarkInstalled(product, "App1");
    {
        Launcher launcher(folder.Dir());
        ASSERT_EQ(launcher->Initialize(), 1);
        // The date stamped by the earlier calls is today's, so a new object answers 0 on its first
        // call.
        EXPECT_EQ(launcher->IsUpdateCheckDue(), 0);  // stamped today by the calls above
    }
    // An old date makes the check due again. The first call restamps it, so the second answers 0.
    WriteAll(product + "\\Launcher\\update.ini", "[UpdateDate]\r\nLastupdateDate=1/1/2001\r\n");
    {
        Launcher launcher(folder.Dir());
        ASSERT_EQ(launcher->Initialize(), 1);
        EXPECT_EQ(launcher->IsUpdateCheckDue(), 1);
        EXPECT_EQ(launcher->IsUpdateCheckDue(), 0);
        // The day's check was done: the library update check fetches nothing.
        EXPECT_EQ(Text([&](BSTR* r) { launcher->CheckLauncherUpdate(r); }), "");
    }
}

TEST(Launch, AnswersFalseWithoutServerAndInstalledProduct)
{
    LauncherFolder folder;
    folder.WriteValid();
    std::string logFile;
    {
        Launcher launcher(folder.Dir());
        ASSERT_EQ(launcher->Initialize(), 1);
        // With no product installed and no server, Launch answers 0 and logs the missing file.
        EXPECT_EQ(launcher->Launch(), 0);
        EXPECT_NE(LogTextOf(launcher.get()).find(". File does not exist."), std::string::npos);
        // Initialize again replaces the log writer; the product launcher's
        // last line at release goes to the new one.
        ASSERT_EQ(launcher->Initialize(), 1);
        logFile = Text([&](BSTR* r) { launcher->GetLogFileName(r); });
    }
    // The line written at release is looked for in the log file named after the second Initialize.
    EXPECT_NE(ReadAll(logFile).find("Velmora Launcher Stopped!."), std::string::npos);
}

TEST(Boundary, SetMainFormWithNullRaisesStructuredException)
{
    LauncherFolder folder;
    Launcher launcher(folder.Dir());
    const Raised raised =
        CatchStructured([](void* data) { static_cast<IzrLauncher*>(data)->SetMainForm(nullptr); }, launcher.get());
    EXPECT_TRUE(raised.raised);
    EXPECT_EQ(raised.code, ZR_EXCEPTION_GENERAL);
    EXPECT_EQ(raised.message, "Main form instatnce found nil.");
}

TEST(Boundary, LaunchFileFailuresRaiseStructuredExceptions)
{
    // Static, so the capture-free lambdas can reach the string. Each BSTR is freed after its catch
    // returns.
    static BSTR name = nullptr;
    // A name of only spaces counts as blank.
    name = SysAllocString(L"   ");
    Raised raised = CatchStructured([](void*) { LaunchFileProc()(name); }, nullptr);
    SysFreeString(name);
    EXPECT_TRUE(raised.raised);
    EXPECT_EQ(raised.code, ZR_EXCEPTION_FRAMEWORK);
    EXPECT_EQ(raised.message, "Unable to launch file with blank filename.");

    TempDir dir;
    // The path is widened char by char and names a file that does not exist in the fresh temporary
    // folder. Only a non-empty message is required.
    const std::wstring missing = std::wstring(dir.Path().begin(), dir.Path().end()) + L"\\missing.exe";
    name = SysAllocString(missing.c_str());
    raised = CatchStructured([](void*) { LaunchFileProc()(name); }, nullptr);
    SysFreeString(name);
    EXPECT_TRUE(raised.raised);
    EXPECT_EQ(raised.code, ZR_EXCEPTION_FRAMEWORK);
    EXPECT_FALSE(raised.message.empty());
}

namespace {

// A host window that only counts its references.
class CountingForm final : public IzrLauncherForm {
public:
    // Answers no interface and clears out, as COM expects on failure.
    HRESULT __stdcall QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // AddRef and Release only count. The forms live on the stack and are never deleted.
    ULONG __stdcall AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG __stdcall Release() override { return static_cast<ULONG>(--refs); }
    void __stdcall Reserved() override {}
    void __stdcall SetStatusText(const char*) override {}
    void __stdcall ShowError(const char*, const char*) override {}
    void __stdcall ShowProgress(zrBool) override {}
    void __stdcall SetTitle(const char*, const char*, zrBool) override {}
    void __stdcall SetProgress(WORD) override {}
    void __stdcall SetProgressText(const char*) override {}
    void __stdcall SetCancelHandler(TzrCancelHandler) override {}
    zrBool __stdcall ConfirmUpdate(const char*, const char*, const char*, zrBool, zrBool) override { return 0; }
    void __stdcall GetShortcutTarget(BSTR*) override {}
    // Starts at 1 for the test's own reference, so 2 means the launcher holds exactly one.
    int refs = 1;
};

}  // namespace

// The launcher keeps one counted reference to the host window, gives up the
// previous one when handed another, and releases it when it is freed.
TEST(SetMainForm, HoldsOneCountedReference)
{
    LauncherFolder folder;
    CountingForm first, second;
    {
        Launcher launcher(folder.Dir());
        launcher->SetMainForm(&first);
        EXPECT_EQ(first.refs, 2);
        launcher->SetMainForm(&second);
        // Handing over a second form gives back the reference to the first.
        EXPECT_EQ(first.refs, 1);
        EXPECT_EQ(second.refs, 2);
    }
    // Freeing the launcher gives back the reference to the form it held last.
    EXPECT_EQ(second.refs, 1);
}
