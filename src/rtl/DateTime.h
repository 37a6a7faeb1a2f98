// Date and time of the class-library layer.
//
// TDateTime is a double: the whole part counts days since 30 December 1899,
// the fraction is the time of day. FormatDateTime renders it with the
// class library's format tokens (case-insensitive):
//   c         short date, then the long time unless the time is midnight
//   d dd      day of month          ddd dddd   short / long day name
//   ddddd     short date format     dddddd     long date format
//   m mm      month (minutes right after an h/hh token)
//   mmm mmmm  short / long month name
//   yy yyyy   two- / four-digit year
//   h hh      hour (12-hour clock when an am/pm token follows)
//   n nn      minutes               s ss       seconds
//   z zzz     milliseconds          t tt       short / long time format
//   am/pm a/p as written in the format; ampm: the locale's AM/PM strings
//   aaa aaaa  short / long day name
//   /  :      the locale's date / time separator
//   '...' "..." literal text; every other character stands for itself.
#pragma once

#include <windows.h>

#include <string>

namespace rtl {

using TDateTime = double;

// Date and time texts of a locale (default constructed: English, US); the
// number separators are in TFormatSettings (SysUtils.h). Month names are indexed 0 (January) to
// 11, day names 0 (Sunday) to 6.
struct TDateFormatSettings {
    char DateSeparator = '/';
    char TimeSeparator = ':';
    std::string ShortDateFormat = "M/d/yyyy";
    std::string LongDateFormat = "dddd, MMMM d, yyyy";
    std::string ShortTimeFormat = "h:mm AMPM";
    std::string LongTimeFormat = "h:mm:ss AMPM";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
    std::string ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string LongMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
    std::string ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::string LongDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

    // The settings of a Windows locale (LOCALE_USER_DEFAULT by default),
    // with its formats translated to the tokens above.
    static TDateFormatSettings FromLocale(unsigned long locale = 0x0400);
};

// The date and time settings of the user's locale, read on first use.
const TDateFormatSettings& DateFormatSettings();

constexpr double MSecsPerDay = 86400000.0;

TDateTime Now();   // local date and time
TDateTime Date();  // local date, time 00:00

// Raise EConvertError "Invalid argument to date encode" / "... time encode"
// for values out of range.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
bool TryEncodeDate(int year, int month, int day, TDateTime& result);

void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime value);

TDateTime SystemTimeToDateTime(const SYSTEMTIME& time);

std::string FormatDateTime(const std::string& format, TDateTime value,
                           const TDateFormatSettings& settings = DateFormatSettings());
// The locale's default date-time text (format "c").
std::string DateTimeToStr(TDateTime value, const TDateFormatSettings& settings = DateFormatSettings());

}  // namespace rtl
