// The release files as a vendor ships them: build/release's stripped
// Launcher.dll and its Launcher.vosk, the settings written into the copy with
// settings_resource.py --into (the file check left on), and a program of the
// vendor's built with the CMake function for its debug information (stripped
// too, its .vosk beside it). The program's worker thread faults: the report
// names the program's routines at addr2line's lines. A damaged copy of the
// library is still refused. The library as shipped carries the reporter's
// images and no settings, and its debug information matches the stripped
// module.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/DialogDriver.h"
#include "common/TestSupport.h"
#include "crashreport/ToolListings.h"
#include "crashreport/engine/HostProcess.h"
#include "crashreport/support/voskMapFile.h"
#include "crashreport/vendor/VendorSupport.h"

using testsupport::BinaryDir;
using testsupport::TempDir;
using testsupport::UnixPathOf;
using namespace vendortest;

namespace {

// The shipped files: the library with the vendor's settings written into
// it, the vendor's program, each with its debug information.
std::vector<std::string> ProgramFiles()
{
    return {VendorAppReleaseDir() + "\\vendorapp.exe", VendorAppReleaseDir() + "\\vendorapp.vosk"};
}

// The frames of the exception's thread in a module.
std::vector<hosttest::TReportFrame> FaultingThreadFrames(const std::string& Report, const std::string& Module)
{
    std::vector<hosttest::TReportFrame> frames;
    for (const hosttest::TReportFrame& f : hosttest::ExceptionThreadFrames(Report))
        if (f.Module == Module)
            frames.push_back(f);
    return frames;
}

}  // namespace

class VendorRelease : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new VendorFolder(ProgramFiles());
        if (!folder_->Ok())
            return;
        hosttest::Host program(*folder_ / "vendorapp.exe", "fault");
        exitCode_ = program.Wait();
        lines_ = program.Lines();
        if (testsupport::FileExists(folder_->Report()))
            report_ = testsupport::ReadAll(folder_->Report());
    }
    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }
    static VendorFolder* folder_;
    static DWORD exitCode_;
    static std::vector<std::string> lines_;
    static std::string report_;
};
VendorFolder* VendorRelease::folder_ = nullptr;
DWORD VendorRelease::exitCode_ = 0;
std::vector<std::string> VendorRelease::lines_;
std::string VendorRelease::report_;

TEST_F(VendorRelease, LibraryWithSettingsWrittenIntoItLoadsAndSavesTheReport)
{
    ASSERT_TRUE(folder_->Ok()) << folder_->Output();
    EXPECT_EQ(exitCode_, 0u);
    EXPECT_EQ(lines_, (std::vector<std::string>{"load=ok", "fault=ended"}));
    ASSERT_FALSE(report_.empty()) << "no bugreport.txt beside the program";
    EXPECT_NE(report_.find("EAccessViolation"), std::string::npos) << report_;
}

TEST_F(VendorRelease, ReportNamesTheProgramsRoutinesAtTheirLines)
{
    const std::vector<hosttest::TReportFrame> frames = FaultingThreadFrames(report_, "vendorapp.exe");
    ASSERT_GE(frames.size(), 3u) << report_;
    const char* const routines[] = {"vendorapp::ReadRecord", "vendorapp::SumRecords", "vendorapp::VendorWorker@4"};
    std::vector<uint32_t> sites;
    for (size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(frames[n].Routine, routines[n]);
        EXPECT_EQ(frames[n].Unit, "VendorApp.cpp");
        sites.push_back(n == 0 ? frames[n].Address : frames[n].Address - 1);  // the fault, then the calls
    }
    // The shipped program is stripped: addr2line reads the program as linked.
    const std::string linked = VendorAppLinked();
    const auto expected = tooltest::Addr2Line(tooltest::LinkedBase(linked), linked, sites);
    ASSERT_EQ(expected.size(), 3u);
    for (size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(expected[n].File, "VendorApp.cpp");
        EXPECT_EQ(frames[n].Line, expected[n].Line) << routines[n];
    }
}

TEST(VendorReleaseDamaged, DamagedLibraryIsRefused)
{
    VendorFolder folder(ProgramFiles());
    ASSERT_TRUE(folder.Ok()) << folder.Output();
    std::string bytes = testsupport::ReadAll(folder.Library());
    bytes[0x50] = static_cast<char>(bytes[0x50] ^ 0x20);  // a letter of the DOS stub's text
    testsupport::WriteAll(folder.Library(), bytes);

    hosttest::Host program(folder / "vendorapp.exe", "fault");
    HWND box = hosttest::WaitForHostWindow(program, "#32770");
    ASSERT_NE(box, nullptr) << "no message box";
    std::string text;
    for (int n = 0; HWND label = testsupport::FindChild(box, "Static", n); ++n)
        if (text.empty())
            text = testsupport::WindowText(label);
    EXPECT_EQ(text, "The file \"Launcher.dll\" seems to be corrupt!");
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(program.Wait(), 0u);
    EXPECT_EQ(program.Lines(),
              (std::vector<std::string>{"load=failed error=" + std::to_string(ERROR_DLL_INIT_FAILED)}));
}

TEST(ShippedLibrary, CarriesTheReportersImagesAndNoSettings)
{
    for (const std::string& library : {BinaryDir() + "\\src\\Launcher.dll", ReleaseDir() + "\\Launcher.dll"}) {
        SCOPED_TRACE(library);
        const auto resources = Resources(library);
        for (const char* image : {"VEIBIG", "VEISEND", "VEISAVE", "VEIPRINT", "VEISHOW", "VEICONTINUE", "VEIRESTART",
                                  "VEICLOSE", "VEICANTCONTINUE", "VEIPLWAIT"}) {
            bool found = false;
            for (const auto& [key, bytes] : resources)
                found = found || key.rfind(std::string("2/") + image + "/", 0) == 0;
            EXPECT_TRUE(found) << image;
        }
        for (const auto& [key, bytes] : resources) {
            EXPECT_NE(key.rfind("10/TVOSKEXCEPT/", 0), 0u) << "the shipped library carries settings";
            if (key.rfind("2/VEIPLWAIT/", 0) == 0) {
                // The please-wait picture: 32 x 32 pixels of 32 bits with alpha.
                ASSERT_EQ(bytes.size(), 40u + 32 * 32 * 4);
                BITMAPINFOHEADER header;
                std::memcpy(&header, bytes.data(), sizeof header);
                EXPECT_EQ(header.biWidth, 32);
                EXPECT_EQ(header.biHeight, 32);
                EXPECT_EQ(header.biBitCount, 32);
            }
        }
    }
}

TEST(ShippedLibrary, DebugInformationMatchesTheStrippedLibrary)
{
    using namespace crashreport;
    // The container is stamped with the stripped module's time stamp and
    // the CRC of its code.
    const std::string shipped = testsupport::ReadAll(ReleaseDir() + "\\Launcher.dll");
    IMAGE_NT_HEADERS32 nt;
    std::memcpy(&nt, shipped.data() + reinterpret_cast<const IMAGE_DOS_HEADER*>(shipped.data())->e_lfanew, sizeof nt);
    const std::string vosk = testsupport::ReadAll(ReleaseDir() + "\\Launcher.vosk");
    const size_t at = kDebugInfoHeader.size();
    ASSERT_GT(vosk.size(), at + 16);
    uint32_t stamp[2], module[2];
    std::memcpy(stamp, vosk.data() + at + 8, sizeof stamp);
    ASSERT_TRUE(ModuleFileStamp(ReleaseDir() + "\\Launcher.dll", module[0], module[1]));
    EXPECT_EQ(stamp[0], nt.FileHeader.TimeDateStamp);
    EXPECT_EQ(stamp[0], module[0]);
    EXPECT_EQ(stamp[1], module[1]);

    // The linked library's debug information is checked against addr2line
    // elsewhere; the shipped one, settings written into it, must say the
    // same of the same code.
    VendorFolder folder(ProgramFiles());
    ASSERT_TRUE(folder.Ok()) << folder.Output();
    const std::string linkedPath = BinaryDir() + "\\src\\Launcher.dll";
    HMODULE linked = LoadLibraryExA(linkedPath.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    HMODULE release = LoadLibraryExA(folder.Library().c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(linked, nullptr);
    ASSERT_NE(release, nullptr);
    {
        const TMapFile a(linked, true), b(release, true);
        ASSERT_TRUE(a.Valid());
        ASSERT_TRUE(b.Valid()) << "no Launcher.vosk beside " << folder.Library();
        ASSERT_EQ(a.Publics().size(), b.Publics().size());
        for (size_t n = 0; n < a.Publics().size(); ++n) {
            ASSERT_EQ(a.Publics()[n].Name, b.Publics()[n].Name);
            ASSERT_EQ(a.Publics()[n].Address - a.CodeStart(), b.Publics()[n].Address - b.CodeStart());
        }
        ASSERT_EQ(a.Lines().size(), b.Lines().size());
        for (size_t n = 0; n < a.Lines().size(); ++n) {
            ASSERT_EQ(a.Lines()[n].Line, b.Lines()[n].Line);
            ASSERT_EQ(a.Lines()[n].Address - a.CodeStart(), b.Lines()[n].Address - b.CodeStart());
        }
        EXPECT_EQ(a.CodeEnd() - a.CodeStart(), b.CodeEnd() - b.CodeStart());
    }
    FreeLibrary(release);
    FreeLibrary(linked);
}
