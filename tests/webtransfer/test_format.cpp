// Text formatting of byte counts, rates and times of the progress form.
#include <gtest/gtest.h>

#include <windows.h>

#include "common/TestSupport.h"
#include "rtl/SysUtils.h"
#include "webtransfer/WebTransfer.h"

using namespace testsupport;
using namespace webtransfer;

namespace {

// The locale's decimal separator put where the table has ".".
std::string Localized(std::string text, char separator)
{
    for (char& c : text)
        if (c == '.' && &c != &text.back())
            c = separator;
    return text;
}

// Checks the tables under the locale the process runs with.
void CheckTables(char separator)
{
    const struct {
        uint32_t n;
        std::string text;
    } bytes[] = {{0, "0 bytes"},         {999, "999 bytes"},   {1000, "1.00 Kb"},          {1234, "1.23 Kb"},
                 {999999, "1000.00 Kb"}, {1000000, "1.00 Mb"}, {4294967295u, "4294.97 Mb"}};
    for (const auto& c : bytes)
        EXPECT_EQ(FormatByteCount(c.n), Localized(c.text, separator)) << c.n;

    const struct {
        int32_t n;
        std::string text;
    } rates[] = {{-5, "-5 bytes/sec"},  {0, "0 bytes/sec"},         {999, "999 bytes/sec"},
                 {1000, "1.00 Kb/sec"}, {999999, "1000.00 Kb/sec"}, {2500000, "2.50 Mb/sec"}};
    for (const auto& c : rates)
        EXPECT_EQ(FormatRate(c.n), Localized(c.text, separator)) << c.n;
}

}  // namespace

TEST(Format, ByteCountsAndRatesUnderTheUserLocale)
{
    // The C locale of the test runs, and a German one in a run of its own
    // (ctest test_webtransfer_locale_de).
    char lang[64] = {0};
    GetEnvironmentVariableA("LANG", lang, sizeof lang);
    const char separator = std::string(lang).rfind("de_DE", 0) == 0 ? ',' : '.';
    EXPECT_EQ(rtl::FormatSettings().DecimalSeparator, separator) << lang;
    CheckTables(separator);
}

TEST(Format, TimeLeftRoundsHalvesToEven)
{
    const struct {
        uint32_t elapsedMs;
        uint64_t done, total;
        std::string text;
    } cases[] = {
        {30000, 0, 0, "30 sec."},                                      // 30/60 rounds to 0 minutes
        {90000, 0, 0, "2 minutes."},                                   // 1.5 rounds to 2
        {150000, 0, 0, "2 minutes."},                                  // 2.5 rounds to 2
        {1800000, 0, 0, "30 minutes."},                                // 0.5 hours rounds to 0
        {1860000, 0, 0, "0h 31"},                                      // 31 minutes: 0.52 hours rounds to 1
        {9000000, 0, 0, "2h 30"},                                      // 150 minutes: 2.5 hours rounds to 2
        {500, 0, 0, "0 sec."},                                         // 0.5 seconds rounds to 0
        {1500, 0, 0, "2 sec."},         {10000, 100, 400, "30 sec."},  // 10 s for a quarter: 30 s left
        {10000, 400, 400, "10 sec."},                                  // done: the elapsed time itself
        {10000, 500, 400, "10 sec."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatTimeLeft(c.elapsedMs, c.done, c.total), c.text) << c.elapsedMs << " " << c.done;
    EXPECT_EQ(FormatTimeLeft(90000, 0, 0, "s", "min"), "2 min.");
    EXPECT_EQ(FormatTimeLeft(1000, 0, 0, "s", "min"), "1 s.");
}
