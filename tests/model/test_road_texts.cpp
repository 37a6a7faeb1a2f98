// What the user reads when the check fails: each error says what went wrong
// in a sentence, names the file it is about, and shows its URL without the
// cache-busting suffix.
#include <gtest/gtest.h>

#include <functional>

#include "model/test_update_fixture.h"
#include "webtransfer/HttpTestServer.h"

using namespace testsupport;
using namespace roadtest;

namespace {

// Runs one full update check per case against a local HTTP server that the case first spoils, then
// asserts that the host's error list holds the expected sentence with the server's URL filled in.
// CheckErrors clears the host's errors, builds a fresh launcher, points it at the server over HTTP
// and runs FindUpdate(Code)->CheckAndInstall(), so no launcher state is shared between cases. The
// destructor puts back the default transfer limits that the test lowers.
class RoadTexts : public ::testing::Test, public RoadFixture {
protected:
    ~RoadTexts() override { SetLaunchTransferLimitsForTests(kLaunchTransferLimits); }

    std::string Zip() const { return ServerRoot.Path() + "\\apps\\ver\\Product.zip"; }

    // The update check of a fresh launcher against the server; the errors
    // the host got.
    std::vector<std::string> CheckErrors(const HttpTestServer& server)
    {
        // Cleared first so that an error left by an earlier case cannot satisfy this case's
        // expectation.
        Form.Errors.clear();
        auto launcher = MakeLauncher();
        Initialize(*launcher, ServerUrl(server), "http");
        launcher->FindUpdate(Code)->CheckAndInstall();
        return Form.Errors;
    }
};

}  // namespace

TEST_F(RoadTexts, EachFailureSaysWhatWentWrongAndNamesTheFile)
{
    const struct {
        const char* name;
        std::function<void(HttpTestServer::Options&)> spoil;
        std::string error;  // with "<url>" for the server's URL
    } cases[] = {
        {"headers, then silence",
         [](HttpTestServer::Options& options) {
             // The server dribbles out Install.cnf, so with the limits lowered below the read
             // fails with the "too slowly" message.
             options.drip = {"Install.cnf"};
             options.dripInterval = 120;
         },
         "Unable to download file due to error: Error reading source file <url>/apps/ver/Install.cnf. The server "
         "sent the file too slowly."},
        {"no such file", [&](HttpTestServer::Options&) { DeleteFileA(Zip().c_str()); },
         "Unable to download file due to error: Returned http error code 404 for \"<url>/apps/ver/Product.zip\""},
        {"an archive that names a file outside the product folder",
         [&](HttpTestServer::Options&) {
             // Python's zipfile in append mode adds an entry whose name climbs out of the folder
             // with "..". ASSERT_EQ requires the interpreter to exit with 0 before the check runs.
             ASSERT_EQ(RunHost("/usr/bin/python3",
                               {"-c",
                                "import sys, zipfile\n"
                                "zipfile.ZipFile(sys.argv[1], 'a').writestr('../escape_dotdot.txt', 'out')\n",
                                UnixPathOf(Zip())}),
                       0);
         },
         "The archive names a file outside the product folder: \"..\\escape_dotdot.txt\". Nothing of it was "
         "installed."},
    };
    // The limits stay lowered for every case in the loop and are restored only by the fixture's
    // destructor.
    SetLaunchTransferLimitsForTests({2, 20, 20});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case serves an intact product again, so a deleted zip or an appended entry does not
        // carry over into the next case.
        Serve(ServedProduct{});
        HttpTestServer::Options options;
        c.spoil(options);
        HttpTestServer server(ServerRoot.Path(), options);
        std::string expected = c.error;
        // Only the first "<url>" is replaced, and 5 is its length; "<url>/apps/ver/Product.zip"
        // becomes the server URL followed by "/apps/ver/Product.zip".
        if (expected.find("<url>") != std::string::npos)
            expected.replace(expected.find("<url>"), 5, ServerUrl(server));
        const std::vector<std::string> errors = CheckErrors(server);
        bool found = false;
        for (const std::string& error : errors) {
            // The loop keeps going after a match so that every error, not only the matching one,
            // is checked for a leftover "?_dc=" suffix.
            found = found || error == expected;
            EXPECT_EQ(error.find("?_dc="), std::string::npos) << error;
        }
        EXPECT_TRUE(found) << expected << "\n" << ::testing::PrintToString(errors);
        // Checked for every case: a failed check must leave neither the escaping file nor the
        // product executable behind.
        EXPECT_FALSE(FileExists(ProductFolder() + "\\escape_dotdot.txt"));
        EXPECT_FALSE(FileExists(ExePath()));
    }
}
