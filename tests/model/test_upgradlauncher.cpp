// The server URL that the launcher object builds from Config.ini's parts.
#include <gtest/gtest.h>

#include "Model_Files/uclUpgradLauncher.h"

TEST(TzrUpgradLauncher, ServerUrlFromParts)
{
    struct Case {
        const char* site;
        const char* port;
        const char* path;
        const char* expected;
    } const cases[] = {
        {"http://server/", "80", "downloads", "http://server/downloads"},
        {"https://server", "443", "downloads", "http://server/downloads"},
        {"//server", "", "downloads", "http://server/downloads"},
        {"www/http://x", "80", "d", "http://www/http://x/d"},  // a prefix counts only at position 1
        {"server//", "80", "d", "http://server//d"},           // one trailing "/" only
        {"HTTP://server", "80", "d", "http://HTTP://server/d"},
        {"server", " 8080", "d", "http://server: 8080/d"},  // the untrimmed port
        {"server", "8443", "a/b:c", "http://server:8443/a b c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TzrUpgradLauncher::BuildServerUrl("http", c.site, c.port, c.path), c.expected) << c.site;
}
