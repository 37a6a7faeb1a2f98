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

// Counts newline characters, so a last line without one is not counted; a missing file gives 0.
int LineCount(const std::string& path)
{
    if (!FileExists(path))
        return 0;
    const std::string text = ReadAll(path);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Registry keys of one test, removed from both class roots afterwards.
struct RegistryCleanup {
    // Each key here is removed both below HKCU Software\Classes and directly under
    // HKEY_CLASSES_ROOT, since registration writes to both roots.
    std::vector<std::string> ClassKeys;
    std::string UserKey;
    // Removal is tried at both roots and every result is ignored, so a key that one root never
    // received does no harm.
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

class LaunchTest : public ::testing::Test, public RoadFixture {
protected:
    // The signed product installed from the folder server, then its
    // executable replaced by Exe (changed after its install: an install
    // itself refuses an executable without the signature).
    void InstallThenReplaceExe(const std::string& Exe)
    {
        Serve(ServedProduct{});
        auto launcher = MakeLauncher();
        Initialize(*launcher, ServerRoot.Path(), "file");
        launcher->FindUpdate(Code)->CheckAndInstall();
        // CopyFileA with FALSE overwrites the installed executable. If the copy fails, the log
        // text is printed to explain why.
        ASSERT_TRUE(CopyFileA(Exe.c_str(), ExePath().c_str(), FALSE)) << LogText();
    }
};

}  // namespace

TEST_F(LaunchTest, StartsTheSignedProductRegistersAndActivates)
{
    // Fresh names on each run keep keys from another run from satisfying these checks.
    const std::string ext = "." + UniqueName("rd");
    const std::string protocol = UniqueName("rdp");
    // Declaring cleanup before the launch means its destructor removes the class keys and the
    // per-product user key when the test returns, including an early return from a failed ASSERT.
    RegistryCleanup cleanup{{ext, "RoadTest.Document" + ext, protocol}, "Software\\VelmoraRoadTest\\" + Code};
    ServedProduct product;
    product.AssociationsXml = AssociationsXml(ext, protocol, "Software\\VelmoraRoadTest\\" + Code);
    WriteAll(Scratch / "kvdRegistration.exe", "registration helper");
    // The zip ships kvdRegistration.exe; after the launch it must be gone and kvdRegistration.dat
    // must be present in its place.
    product.ExtraFiles.push_back(Scratch / "kvdRegistration.exe");
    Serve(product);
    HttpTestServer server(ServerRoot.Path());

    auto launcher = MakeLauncher();
    Initialize(*launcher, ServerUrl(server), "http");
    EXPECT_TRUE(launcher->Launch(Code, "", false));
    EXPECT_TRUE(Form.Errors.empty()) << Form.Errors.front();
    ASSERT_NE(WaitForWindowOf(ExePath()), nullptr);
    // This file is read as the product's record of its starts: it must exist after the first
    // launch and still hold one line after the activation below.
    const std::string received = AppFolder() + "\\SampleApp.received.txt";
    ASSERT_TRUE(WaitForFile(received));
    EXPECT_TRUE(Form.Has("Status:Road Product is launched."));

    EXPECT_TRUE(FileExists(AppFolder() + "\\kvdRegistration.dat"));
    EXPECT_FALSE(FileExists(AppFolder() + "\\kvdRegistration.exe"));
    const std::string launcherExe = Scratch / "VelmoraLauncherApp.exe";
    // Each registration is checked under both roots. The commands run the launcher with /open: or
    // /url:, not the product itself. The document icon reads "<exe>, 2" with a space, while the
    // protocol icon reads "<exe>,1" without one; both forms are pinned.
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
    // Minimizing first makes the restore observable: after the next Launch, IsIconic must be
    // false.
    ShowWindow(window, SW_MINIMIZE);
    Form.Calls.clear();
    Initialize(*launcher, ServerUrl(server), "http");
    EXPECT_FALSE(launcher->Launch(Code, "", false));
    EXPECT_FALSE(IsIconic(window));
    EXPECT_TRUE(Form.Has("Status:Road Product activated."));
    EXPECT_TRUE(Form.Errors.empty()) << Form.Errors.front();
    // The pause gives a wrongly started second instance time to write to the received file before
    // the lines are counted.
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
        // Each variant replaces a validly installed executable. Every one must produce the same
        // single error quoting the executable path, and must set Failed.
        InstallThenReplaceExe(c.exe);
        Form.Errors.clear();
        auto launcher = MakeLauncher();
        Initialize(*launcher, ServerRoot.Path(), "file");
        EXPECT_FALSE(launcher->Launch(Code, "", false));
        ASSERT_EQ(Form.Errors.size(), 1u) << ::testing::PrintToString(Form.Errors);
        EXPECT_EQ(Form.Errors[0],
                  "Unable to launch Road Product.\r\nInvalid digital signature found for "
                  "application \"" +
                      ExePath() + "\"");
        EXPECT_TRUE(launcher->Failed);
        // The pause gives a wrongly started product time to write its received file; the file's
        // absence shows that nothing ran.
        Sleep(200);
        EXPECT_FALSE(FileExists(AppFolder() + "\\SampleApp.received.txt"));
    }
}

namespace {

// The buffer starts at the byte count, which is never fewer than the UTF-16 units produced, and is
// then shrunk to the count MultiByteToWideChar returns. A failure returns 0 and leaves the result
// empty.
std::wstring Utf8ToUtf16(const std::string& text)
{
    std::wstring wide(text.size(), L'\0');
    wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                        wide.data(), static_cast<int>(wide.size()))));
    return wide;
}

// Writes the FF FE byte-order mark, then each UTF-16 unit low byte first, which gives
// little-endian UTF-16.
std::string Utf16Le(const std::string& utf8)
{
    std::string bytes = "\xFF\xFE";
    for (wchar_t c : Utf8ToUtf16(utf8)) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// Two bytes per UTF-16 unit leave room for the converted text. No flag and no default character
// are passed, so characters that code page 1252 lacks become the system default character.
std::string Cp1252(const std::string& utf8)
{
    const std::wstring wide = Utf8ToUtf16(utf8);
    std::string bytes(wide.size() * 2, '\0');
    bytes.resize(
        static_cast<size_t>(WideCharToMultiByte(1252, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(),
                                                static_cast<int>(bytes.size()), nullptr, nullptr)));
    return bytes;
}

// Reads a key's default REG_SZ value through the wide API. The size leaves out one wchar, so the
// zero-filled buffer always keeps a terminator. Any failure, a missing key included, reads as
// "<missing>".
std::wstring RegTextW(HKEY Root, const std::string& Key)
{
    wchar_t buffer[1024] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    if (RegGetValueW(Root, Utf8ToUtf16(Key).c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return L"<missing>";
    return buffer;
}

}  // namespace

// FileAssociations.xml in the encodings a vendor's editor writes: the
// description, class name and command holding "é" reach the registry as that
// character (not as the two bytes of its UTF-8 form), and an entry holding a
// character the ANSI code page (1252 here) lacks is left out rather than
// registered under a name of "?". (The product's executable is replaced by
// an unsigned one, so it is not started: only the registration matters.)
TEST_F(LaunchTest, AssociationTextsReachTheRegistryAsTheDocumentHoldsThem)
{
    InstallThenReplaceExe(BinaryDir() + "\\tools\\sampleapp\\SampleApp.exe");
    auto launcher = MakeLauncher();

    // The document as UTF-8 text, written in its form: 8-bit, UTF-8 or UTF-16
    // (little-endian, with its mark). Its second association holds an Omega,
    // which code page 1252 lacks (an 8-bit document cannot hold it at all).
    enum TForm { fmUtf8, fmUtf16, fmCp1252 };
    // The text is built as UTF-8 and converted only at the end, so the cases differ only in their
    // head and their encoding.
    const auto document = [&](const std::string& head, TForm form, const std::string& ext,
                              const std::string& protocol) {
        const std::string text =
            head + "\r\n<FileAssociations>\r\n  <RegApp ExeName=\"SampleApp.exe\" AppName=\"Caf\xC3\xA9 Sample\">\r\n" +
            "    <Association FileExt=\"" + ext + "\" ShortDesc=\"R\xC3\xA9sum\xC3\xA9.Document" + ext +
            "\" Switch=\"/ouvrir\xC3\xA9:\" Parameter=\"&quot;%1&quot;\" IconIndex=\"0\"/>\r\n" +
            (form == fmCp1252 ? ""
                              : "    <Association FileExt=\"" + ext + "w\" ShortDesc=\"\xCE\xA9.Document" + ext +
                                    "\" Switch=\"/w:\" Parameter=\"%1\"/>\r\n") +
            "    <Protocol Protocol=\"" + protocol + "\" Switch=\"/url:\" Parameter=\"%1\" IconIndex=\"0\"/>\r\n" +
            "  </RegApp>\r\n</FileAssociations>\r\n";
        return form == fmUtf16 ? Utf16Le(text) : form == fmCp1252 ? Cp1252(text) : text;
    };
    const struct {
        const char* name;
        const char* head;
        TForm form;
    } cases[] = {
        {"UTF-8, declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", fmUtf8},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?>", fmUtf8},
        {"UTF-8, declared in lower case", "<?xml version='1.0' encoding='utf-8'?>", fmUtf8},
        {"UTF-16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>", fmUtf16},
        {"windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>", fmCp1252},
    };
    const std::wstring launcherExe = Utf8ToUtf16(Scratch / "VelmoraLauncherApp.exe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ext = "." + UniqueName("rd");
        const std::string protocol = UniqueName("rdp");
        // classKey stays in UTF-8 because RegTextW takes keys that way, while cleanup gets its
        // 1252 bytes because RegistryCleanup uses the ANSI registry calls.
        const std::string classKey = "R\xC3\xA9sum\xC3\xA9.Document" + ext;  // UTF-8, as RegTextW takes keys
        RegistryCleanup cleanup{{ext, Cp1252(classKey), ext + "w", Cp1252("\xCE\xA9.Document") + ext, protocol}, {}};
        WriteAll(AppFolder() + "\\FileAssociations.xml", document(c.head, c.form, ext, protocol));
        Initialize(*launcher, ServerRoot.Path(), "file");
        // Launch's result is ignored; the test reads only what the association step left in the
        // registry.
        launcher->Launch(Code, "", false);
        for (const auto& [root, prefix] : {std::pair{HKEY_CURRENT_USER, std::string("Software\\Classes\\")},
                                           std::pair{HKEY_CLASSES_ROOT, std::string()}}) {
            EXPECT_EQ(RegTextW(root, prefix + ext), Utf8ToUtf16(classKey)) << LogText();
            EXPECT_EQ(RegTextW(root, prefix + classKey + "\\Shell\\Open\\Command"),
                      L"\"" + launcherExe + L"\" /ouvrir\u00e9:\"%1\"");
            EXPECT_EQ(RegTextW(root, prefix + protocol), L"Caf\u00e9 Sample");
            // The second association's extension must stay unregistered in every case: in the 1252
            // form it is absent from the document, and in the others its name cannot be
            // represented in 1252.
            EXPECT_EQ(RegTextW(root, prefix + ext + "w"), L"<missing>");
        }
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
    // Closing the product makes the second Launch start a new instance instead of activating the
    // running one.
    CloseProduct();

    // The restored profile holds only a section header. The second launch copies it byte for byte
    // to DefaultConnectionSettings.ini and reports no error, so the first launch's failure does
    // not carry over.
    WriteAll(profile, "[Connection]\r\n");
    Form.Errors.clear();
    Initialize(*launcher, ServerUrl(server), "http");
    EXPECT_TRUE(launcher->Launch(Code, "", false));
    EXPECT_TRUE(Form.Errors.empty()) << Form.Errors.front();
    EXPECT_EQ(ReadAll(AppFolder() + "\\DefaultConnectionSettings.ini"), "[Connection]\r\n");
    EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
}

// With a base URL given, that URL is kept and the protocol is mapped: HTTPS gives http, ftp gives
// file. Without one, the location decides: an http or https href loses its last segment and its
// trailing slash. A file pathname has %20 decoded, slashes turned into backslashes and the page
// name dropped, and with a host it becomes a UNC path.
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
        // The launcher's own Initialize is called here so the location record reaches it.
        // FindUpdate then returns the update registered under Code, whose Url and Protocol hold
        // the derived values.
        launcher->Initialize(Code, Code + ".cnf", Code, c.baseUrl, c.protocol, Root, location);
        TzrUpdate* update = launcher->FindUpdate(Code);
        ASSERT_NE(update, nullptr);
        EXPECT_EQ(update->Url, c.expectUrl);
        EXPECT_EQ(update->Protocol, c.expectProtocol);
    }
}

TEST_F(LaunchTest, ShortcutToTheHostsTargetOnTheDesktop)
{
    // The thread enters a single-threaded COM apartment for the launcher's shortcut work and
    // leaves it again at the end of the test.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    char desktop[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, desktop), S_OK);
    const std::string name = UniqueName("Road Shortcut ");
    // The shortcut is expected on the user's desktop under the given name plus .lnk, and it is
    // deleted at once so no file is left behind.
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
    // A name of one space counts as blank: no shortcut is made and the log records why, but the
    // product still starts, so Launch still answers True.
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
        // Detaching the form means no callback can be made. The first block's launcher is
        // destroyed before CloseProduct runs.
        launcher->SetMainForm(nullptr);
        Initialize(*launcher, ServerRoot.Path(), "file");
        EXPECT_TRUE(launcher->Launch(Code, "", true));
        EXPECT_NE(WaitForWindowOf(ExePath()), nullptr);
    }
    CloseProduct();
    // Major version 6 with ConfirmBeforeUpdate set makes a newer version that asks for
    // confirmation. With no form to ask, the update is rejected and logged, version.txt keeps
    // 3.1.100, and the installed product starts.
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
