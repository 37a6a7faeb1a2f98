// Shared fixture of the update, launch and self-update tests: a recording host
// window, a product served from a temporary server tree, and the per-user
// folders of a unique product code (removed afterwards).
#pragma once

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Model_Files/uclUpdate.h"
#include "Model_Files/uclVelmoraLauncher.h"
#include "VelmoraLauncher.h"
#include "common/TestSupport.h"
#include "framework/uclLogwriter.h"

namespace testsupport {
class HttpTestServer;
}

namespace roadtest {

// A host window that records every call as one line.
class RecordingForm : public IzrLauncherForm {
public:
    HRESULT __stdcall QueryInterface(REFIID iid, void** out) override;
    ULONG __stdcall AddRef() override { return ++refs_; }
    ULONG __stdcall Release() override { return --refs_; }
    void __stdcall Reserved() override {}
    void __stdcall SetStatusText(const char* Text) override { Calls.push_back(std::string("Status:") + Text); }
    void __stdcall ShowError(const char* LogFileName, const char* Text) override;
    void __stdcall ShowProgress(zrBool Visible) override
    {
        Calls.push_back(std::string("ShowProgress:") + (Visible ? "1" : "0"));
    }
    void __stdcall SetTitle(const char* Title, const char* AppName, zrBool Flag) override;
    void __stdcall SetProgress(WORD Percent) override;
    void __stdcall SetProgressText(const char* Text) override { Calls.push_back(std::string("ProgressText:") + Text); }
    void __stdcall SetCancelHandler(TzrCancelHandler Handler) override { Cancel = Handler; }
    zrBool __stdcall ConfirmUpdate(const char* ExePath, const char* AppName, const char* VersionText, zrBool NewVersion,
                                   zrBool Mandatory) override;
    void __stdcall GetShortcutTarget(BSTR* Result) override;

    bool Has(const std::string& call) const;
    int Count(const std::string& prefix) const;

    std::vector<std::string> Calls;
    std::vector<std::string> Errors;
    TzrCancelHandler Cancel{};
    bool CancelOnProgress = false;
    bool ConfirmAnswer = true;
    std::string ShortcutTarget;

private:
    ULONG refs_ = 1;
};

// One product's files on a test server: <root>\apps\<Code>.cnf naming the
// install folder "ver", <root>\apps\ver\Install.cnf, the zip and the
// connection profile.
struct ServedProduct {
    std::string Major = "3";
    std::string Minor = "1";
    std::string Build = "100";
    std::string ZipName = "Product.zip";
    std::string ExeName = "SampleApp.exe";
    std::string ProfileName = "Profile.ini";
    std::string ProfileText = "[Connection]\r\nServer=127.0.0.1\r\n";
    bool ConfirmBeforeUpdate = false;
    std::string AssociationsXml;          // FileAssociations.xml in the zip when not empty
    std::vector<std::string> ExtraFiles;  // Windows paths zipped beside the product
    std::string ExeSource;                // the executable zipped as ExeName; empty: the signed sample product
};

class RoadFixture {
public:
    RoadFixture();
    ~RoadFixture();

    // Writes the server tree for Product (the zip built with Info-ZIP).
    void Serve(const ServedProduct& Product);
    // The per-product launcher with a log, this form and all daily flags on.
    std::unique_ptr<TzrVelmoraLauncher> MakeLauncher();
    // Initialize the launcher for this product against BaseUrl/Protocol.
    void Initialize(TzrVelmoraLauncher& Launcher, const std::string& BaseUrl, const std::string& Protocol);

    std::string ProductFolder() const;
    std::string AppFolder() const;
    std::string ExePath() const { return AppFolder() + "\\SampleApp.exe"; }
    std::string UpdateIni() const;
    std::string SettingsIni() const;
    std::string ReadUpdateDate() const;
    void WriteUpdateDate(const std::string& Date) const;
    std::string LogText() const;
    // Closes every running sample product started from this App folder.
    void CloseProduct() const;

    std::string Code;
    std::string Root;
    std::string ServerSub;  // folder below ServerRoot that holds "apps" (empty: ServerRoot itself)
    testsupport::TempDir ServerRoot;
    testsupport::TempDir Scratch;
    RecordingForm Form;
    std::unique_ptr<TzrLogFileWriter> Log;
};

// The test server's URL without the trailing "/".
std::string ServerUrl(const testsupport::HttpTestServer& Server);
std::string SignedSampleApp();
std::string SampleVariant(const std::string& Name);
// Waits (bounded) until the file exists and holds at least one line.
bool WaitForFile(const std::string& Path, DWORD TimeoutMs = 20000);
// Waits (bounded) for a visible window of Exe.
HWND WaitForWindowOf(const std::string& Exe, DWORD TimeoutMs = 20000);
// Closes every running copy of Exe that shows a window (WM_CLOSE, then a
// bounded wait).
void CloseProgram(const std::string& Exe);
// Runs the sample launcher HostDir\VelmoraLauncherApp.exe (hidden options
// and the like in Options, VELMORA_HOST_OPTIONS) with Args, the sample
// product's hand-off key RegPath; answers the lines it wrote (at most two
// minutes).
std::string RunSampleLauncher(const std::string& HostDir, const std::string& Options, const std::string& RegPath,
                              const std::string& Args = "");
std::string UniqueName(const std::string& Prefix);
// 1.5 million bytes that do not compress much: a zip big enough for progress.
void WriteFiller(const std::string& Path);
// A FileAssociations.xml with one RegApp for SampleApp.exe: the extension
// Ext ("/open:" + "%1"), the protocol Protocol ("/url:" + "%1"), RegPath.
std::string AssociationsXml(const std::string& Ext, const std::string& Protocol, const std::string& RegPath);
// Flips one byte in the middle of the data of the zip's entry Name; the
// directory stays intact.
void CorruptEntry(const std::string& Zip, const std::string& Name);

// Watches this process's windows while it lives: each visible top-level
// window that appears is remembered and closed, so that a dialog no test
// expects fails the test instead of waiting for ever.
class DialogWatch {
public:
    DialogWatch();
    ~DialogWatch();
    DialogWatch(const DialogWatch&) = delete;
    DialogWatch& operator=(const DialogWatch&) = delete;
    // The captions seen so far (stops the watch).
    std::vector<std::string> Stop();

private:
    std::atomic<bool> stop_{false};
    std::vector<std::string> seen_;
    std::thread thread_;
};

// Unix symbolic links made for a test (Wine shows them as plain files and
// folders), removed as links at the end.
class UnixLinks {
public:
    UnixLinks() = default;
    ~UnixLinks() { RemoveAll(); }
    UnixLinks(const UnixLinks&) = delete;
    UnixLinks& operator=(const UnixLinks&) = delete;
    bool Make(const std::string& Target, const std::string& Link);
    void RemoveAll();

private:
    std::vector<std::string> links_;
};

// Reads a default or named string value; "<missing>" when absent.
std::string RegText(HKEY Root, const std::string& Key, const std::string& Name = "");

}  // namespace roadtest
