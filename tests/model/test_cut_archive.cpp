// A product zip cut short at one of its local headers, as a download or copy
// that ended early leaves it (every entry before the cut whole, no directory,
// no end record), is refused by the launch road with a sentence, and the
// product installed before stays as it was.
#include <gtest/gtest.h>

#include "framework/uclIniFile.h"
#include "model/test_update_fixture.h"
#include "webtransfer/HttpTestServer.h"

using namespace testsupport;
using namespace roadtest;

namespace {

class CutArchive : public ::testing::Test, public RoadFixture {
protected:
    std::unique_ptr<TzrVelmoraLauncher> Check(const HttpTestServer& server)
    {
        auto launcher = MakeLauncher();
        Initialize(*launcher, ServerUrl(server), "http");
        launcher->FindUpdate(Code)->CheckAndInstall();
        return launcher;
    }
};

}  // namespace

TEST_F(CutArchive, IsRefusedAndTheInstalledProductKept)
{
    Serve(ServedProduct{});
    HttpTestServer server(ServerRoot.Path());
    Check(server);
    const std::map<std::string, std::string> installed = ReadTree(AppFolder());
    ASSERT_EQ(installed.at("version.txt"), "3.1.100");

    // Version 2 holds a zip of its own (stored, as zip stores zips) and a
    // file behind it.
    const std::string bundle = Scratch / "bundle.zip";
    std::string output;
    ASSERT_EQ(
        RunHost("/usr/bin/python3",
                {"-c", "import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').writestr('version.txt', '9.9.9')\n",
                 UnixPathOf(bundle)},
                "", &output),
        0)
        << output;
    WriteAll(Scratch / "tail.txt", "the last entry");
    ServedProduct next;
    next.Minor = "2";
    next.ExtraFiles = {bundle, Scratch / "tail.txt"};
    const std::string zip = ServerRoot.Path() + "\\apps\\ver\\Product.zip";
    // Cut at a local header: at the stored zip's, so that every entry before
    // it is whole; and at the one behind it, so that the file ends with that
    // zip's own end record.
    for (const char* entry : {"bundle.zip", "tail.txt"}) {
        SCOPED_TRACE(entry);
        Serve(next);
        ASSERT_EQ(RunHost("/usr/bin/python3",
                          {"-c",
                           "import sys, zipfile\n"
                           "cut = zipfile.ZipFile(sys.argv[1]).getinfo(sys.argv[2]).header_offset\n"
                           "data = open(sys.argv[1], 'rb').read()[:cut]\n"
                           "open(sys.argv[1], 'wb').write(data)\n",
                           UnixPathOf(zip), entry},
                          "", &output),
                  0)
            << output;
        WriteUpdateDate("1/1/2020");
        Form.Errors.clear();
        DialogWatch dialogs;
        auto launcher = Check(server);
        EXPECT_TRUE(dialogs.Stop().empty());
        EXPECT_TRUE(launcher->Failed);
        ASSERT_EQ(Form.Errors.size(), 2u) << ::testing::PrintToString(Form.Errors);
        EXPECT_TRUE(Form.Errors[0].starts_with("Following error occured while extracting file \"")) << Form.Errors[0];
        EXPECT_TRUE(Form.Errors[1].starts_with("Archive is damaged. Open failed - Native error: 000"))
            << Form.Errors[1];
        EXPECT_EQ(ReadTree(AppFolder()), installed);
        EXPECT_FALSE(DirExists(AppFolder() + ".new"));
        EXPECT_FALSE(DirExists(AppFolder() + ".old"));
        EXPECT_FALSE(FileExists(AppFolder() + ".incomplete"));
        EXPECT_EQ(TzrIni(SettingsIni()).ReadString(Code, "MinorVersion", ""), "1");
        // The check stays due: the next start tries again.
        EXPECT_EQ(ReadUpdateDate(), "");
    }
}
