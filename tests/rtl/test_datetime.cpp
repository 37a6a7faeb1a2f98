#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "rtl/DateTime.h"
#include "rtl/TextFile.h"

using namespace rtl;
using testsupport::ReadAll;
using testsupport::TempDir;

namespace {

// 12 December 2026 was a Saturday.
TDateTime Afternoon() { return EncodeDate(2026, 12, 12) + EncodeTime(14, 5, 9, 42); }
TDateTime Morning() { return EncodeDate(2026, 3, 1) + EncodeTime(0, 7, 3, 5); }

}  // namespace

TEST(DateTime, EncodeAndDecodeAcrossTheEpochAndLeapDays)
{
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
    EXPECT_EQ(EncodeDate(2000, 2, 29), 36585.0);
    EXPECT_EQ(EncodeDate(1899, 12, 29), -1.0);
    EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
    EXPECT_THROW(EncodeDate(2024, 13, 1), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);

    int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, z = 0;
    DecodeDate(Afternoon(), y, m, d);
    DecodeTime(Afternoon(), h, n, s, z);
    EXPECT_EQ((std::vector<int>{y, m, d, h, n, s, z}), (std::vector<int>{2026, 12, 12, 14, 5, 9, 42}));
    EXPECT_EQ(DayOfWeek(Afternoon()), 7);

    // Before the epoch the whole part is the day and the fraction the time: -1.25 is 29 Dec 1899 06:00.
    DecodeDate(-1.25, y, m, d);
    DecodeTime(-1.25, h, n, s, z);
    EXPECT_EQ((std::vector<int>{y, m, d, h}), (std::vector<int>{1899, 12, 29, 6}));

    // A time that rounds up to midnight belongs to the next day.
    const TDateTime almostMidnight = EncodeDate(2024, 2, 28) + (MSecsPerDay - 0.2) / MSecsPerDay;
    DecodeDate(almostMidnight, y, m, d);
    DecodeTime(almostMidnight, h, n, s, z);
    EXPECT_EQ((std::vector<int>{y, m, d, h, n, s, z}), (std::vector<int>{2024, 2, 29, 0, 0, 0, 0}));
}

TEST(DateTime, FormatTokens)
{
    const TDateFormatSettings us;  // English month and day names, M/d/yyyy, h:mm:ss AMPM
    struct Case {
        const char* format;
        TDateTime value;
        const char* expected;
    };
    const Case cases[] = {
        {"dd-MMM-yy hh:nn:ss AM/PM", Afternoon(), "12-Dec-26 02:05:09 PM"},
        {"dd-MMM-yy hh:nn:ss AM/PM", Morning(), "01-Mar-26 12:07:03 AM"},
        {"dd mmm yyyy-hhnn-ss", Afternoon(), "12 Dec 2026-1405-09"},
        {"dd mmm yyyy-hhnn", Morning(), "01 Mar 2026-0007"},
        {"d/m/yy", Morning(), "1/3/26"},
        {"mmmm dddd ddd", Afternoon(), "December Saturday Sat"},
        {"hh:mm", Afternoon(), "14:05"},  // mm after hh: minutes
        {"h mm", Morning(), "0 07"},      // also across a blank
        {"ss mm", Afternoon(), "09 12"},  // after anything else: the month
        {"h:n:s.z", Morning(), "0:7:3.5"},
        {"hh:nn:ss.zzz", Afternoon(), "14:05:09.042"},
        {"h am/pm", Afternoon(), "2 pm"},
        {"h a/p", Morning(), "12 a"},
        {"hh AMPM", Afternoon(), "02 PM"},
        {"aaa aaaa", Afternoon(), "Sat Saturday"},
        {"'hh' \"mm\" hh", Afternoon(), "hh mm 14"},
        {"'am/pm' hh", Afternoon(), "am/pm 14"},  // a quoted mark does not switch to 12 hours
        {"c", Afternoon(), "12/12/2026 2:05:09 PM"},
        {"c", EncodeDate(2026, 12, 12), "12/12/2026"},
        {"ddddd t", Morning(), "3/1/2026 12:07 AM"},
        {"dddddd tt", Afternoon(), "Saturday, December 12, 2026 2:05:09 PM"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatDateTime(c.format, c.value, us), c.expected) << c.format;
}

TEST(DateTime, SeparatorsAndNamesComeFromTheSettings)
{
    TDateFormatSettings de;
    de.DateSeparator = '.';
    de.TimeSeparator = ';';
    de.ShortMonthNames[11] = "Dez";
    de.ShortDateFormat = "dd/mm/yyyy";
    de.LongTimeFormat = "hh:nn:ss";
    EXPECT_EQ(FormatDateTime("dd-mmm-yy hh:nn", Afternoon(), de), "12-Dez-26 14;05");
    EXPECT_EQ(DateTimeToStr(Afternoon(), de), "12.12.2026 14;05;09");
}

TEST(DateTime, LocaleSettingsOfTheTestLocale)
{
    // Tests run with LANG=C, which Wine maps to English (United States).
    const TDateFormatSettings& s = DateFormatSettings();
    EXPECT_EQ(s.ShortMonthNames[11], "Dec");
    EXPECT_EQ(s.LongMonthNames[0], "January");
    EXPECT_EQ(s.LongDayNames[0], "Sunday");
    EXPECT_EQ(s.TimePMString, "PM");
    EXPECT_EQ(FormatDateTime("dd-MMM-yy hh:nn:ss AM/PM", Afternoon()), "12-Dec-26 02:05:09 PM");
    EXPECT_EQ(DateTimeToStr(Afternoon()), "12/12/2026 2:05:09 PM");

    // Another locale's names, separators and 24-hour time.
    const TDateFormatSettings german = TDateFormatSettings::FromLocale(MAKELCID(0x0407, SORT_DEFAULT));
    EXPECT_EQ(german.ShortMonthNames[11], "Dez");
    EXPECT_EQ(german.LongMonthNames[2], "M\xe4rz");
    EXPECT_EQ(german.DateSeparator, '.');
    EXPECT_EQ(FormatDateTime("dd-MMM-yy hh:nn:ss", Afternoon(), german), "12-Dez-26 14:05:09");
    EXPECT_EQ(DateTimeToStr(Afternoon(), german), "12.12.2026 14:05:09");
    EXPECT_EQ(FormatDateTime("t dddd", Afternoon(), german), "14:05 Samstag");

    const double now = Now();
    EXPECT_GT(now, EncodeDate(2020, 1, 1));
    EXPECT_EQ(Date(), static_cast<double>(static_cast<long>(now)));
}

TEST(TextFile, RewriteAppendAndErrorCodes)
{
    TempDir dir;
    const std::string name = dir / "t.txt";
    {
        TTextFile file(name);
        EXPECT_THROW(file.Append(), EInOutError);  // does not exist yet
        file.Rewrite();
        file.WriteLn("one");
        file.Write("two");
        EXPECT_EQ(file.FileSize(), 8);
        file.Flush();
        EXPECT_EQ(ReadAll(name), "one\r\ntwo");  // others may read while it is open

        // Nobody else may write: a second writer gets a sharing violation.
        TTextFile second(name);
        try {
            second.Append();
            FAIL() << "second writer opened the file";
        } catch (const EInOutError& e) {
            EXPECT_EQ(e.ErrorCode(), 32u);
        }
    }
    {
        TTextFile file(name);
        file.Append();
        EXPECT_EQ(file.FileSize(), 8);
        file.WriteLn();
        file.WriteLn("three");
    }  // closed by the destructor
    EXPECT_EQ(ReadAll(name), "one\r\ntwo\r\nthree\r\n");

    TTextFile file(name);
    file.Rewrite();
    file.Close();
    EXPECT_EQ(ReadAll(name), "");
    try {
        file.WriteLn("closed");
        FAIL() << "write to a closed file";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), 103u);
    }
    TTextFile missingFolder(dir / "no\\such\\t.txt");
    try {
        missingFolder.Rewrite();
        FAIL() << "created a file in a missing folder";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), 3u);
    }
}
