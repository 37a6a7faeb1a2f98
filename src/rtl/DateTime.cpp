/*
 * Converts between calendar fields and TDateTime, a double whose whole part counts days from day 0
 * and whose fraction is the time of day. It reads names, separators and formats from the Windows
 * locale into TDateFormatSettings, rewriting Windows patterns into this library's tokens.
 * FormatDateTime has Formatter split the value once into fields and then walk the format string
 * run by run. Tokens such as "c", "t" and "ddddd" expand into the formats held in the settings,
 * with the nesting depth capped. DateFormatSettings reads the user's default locale once and keeps
 * the result.
 */
#include "rtl/DateTime.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "rtl/Exceptions.h"

namespace rtl {

namespace {

// Day 0 of TDateTime (30 December 1899) counted from 1 January 1970.
constexpr long kDateTimeEpochFrom1970 = -25569;

// Every fourth year, except centuries that are not divisible by 400: 1900 is not a leap year, 2000
// is.
bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be 1 to 12; TryEncodeDate checks it before calling here.
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Days since 1 January 1970 of a proleptic Gregorian date, and back.
long DaysFromCivil(long y, unsigned m, unsigned d)
{
    // Years are counted from March, so that the leap day falls at the end of the year; January and
    // February belong to the previous year.
    y -= m <= 2;
    // An era is 400 years, or 146097 days; the subtraction floors the division for negative years.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March: March 1 gives 0, and January 1 gives (153*10+2)/5 =
    // 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 1 March of year 0 to 1 January 1970; tracing 1970-01-01 gives
    // era 4, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long>(doe) - 719468;
}

void CivilFromDays(long z, int& year, int& month, int& day)
{
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Removes the leap days within the era before dividing by 365, which gives the year of the era
    // (0 to 399).
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long y = static_cast<long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March, so 10 and 11 are January and February.
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

// Splits a value into its day number and milliseconds of the day. The whole
// part is the day (also for negative values); the time is the absolute
// fraction, rounded to the millisecond.
void SplitDateTime(TDateTime value, long& dayNumber, long& msOfDay)
{
    // For example, -1.25 gives day -1 and 0.25 of a day, that is 21600000 ms (06:00).
    const double whole = std::trunc(value);
    dayNumber = static_cast<long>(whole);
    msOfDay = static_cast<long>(std::llround(std::fabs(value - whole) * MSecsPerDay));
    // A fraction that rounds up to a full day moves to the next day; 1.9999999999 becomes day 2 at
    // 0 ms.
    if (msOfDay >= static_cast<long>(MSecsPerDay)) {
        msOfDay -= static_cast<long>(MSecsPerDay);
        ++dayNumber;
    }
}

std::string LocaleText(LCID locale, LCTYPE type, const char* fallback)
{
    char buffer[256];
    const int n = GetLocaleInfoA(locale, type, buffer, sizeof buffer);
    // GetLocaleInfoA counts the terminating null and returns 0 on failure, so 1 or less means
    // there is no text.
    if (n <= 1)
        return fallback;
    return std::string(buffer, static_cast<size_t>(n - 1));
}

// Copies the quoted text that starts at position at, quotes included;
// answers the position of its closing quote.
size_t CopyQuoted(const std::string& format, size_t at, std::string& result)
{
    const size_t end = format.find('\'', at + 1);
    const size_t stop = end == std::string::npos ? format.size() : end + 1;
    result.append(format, at, stop - at);
    // Returns the index of the closing quote, or the last index when the quote is not closed; the
    // caller's ++i then steps past it.
    return stop - 1;
}

// A Windows date format in our tokens: era marks are dropped, everything
// else reads the same.
std::string TranslateDateFormat(const std::string& format)
{
    std::string result;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '\'') {
            i = CopyQuoted(format, i, result);
        } else if (c == 'g') {
            while (i + 1 < format.size() && format[i + 1] == 'g')
                ++i;
            while (i + 1 < format.size() && format[i + 1] == ' ')
                ++i;
        } else {
            result.push_back(c);
        }
    }
    return result;
}

// A Windows time format in our tokens: "H" becomes "h" (24-hour unless an
// AM/PM mark follows) and the "t"/"tt" mark becomes "AMPM".
std::string TranslateTimeFormat(const std::string& format)
{
    std::string result;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '\'') {
            i = CopyQuoted(format, i, result);
        } else if (c == 't') {
            while (i + 1 < format.size() && format[i + 1] == 't')
                ++i;
            // For example, "h:mm:ss tt" becomes "h:mm:ss AMPM".
            result += "AMPM";
        } else if (c == 'H') {
            result.push_back('h');
        } else {
            result.push_back(c);
        }
    }
    return result;
}

// The short time format: the long one without its seconds field.
std::string WithoutSeconds(const std::string& format)
{
    std::string result = format;
    // Erases the first run of s characters together with the separator before it, back to the
    // minute letter or a quote. For example, "h:mm:ss AMPM" keeps "h:mm" and gives "h:mm AMPM".
    const size_t s = result.find_first_of("sS");
    if (s == std::string::npos)
        return result;
    size_t begin = s;
    while (begin > 0 && result[begin - 1] != 'm' && result[begin - 1] != 'M' && result[begin - 1] != '\'')
        --begin;
    size_t end = s;
    while (end < result.size() && (result[end] == 's' || result[end] == 'S'))
        ++end;
    result.erase(begin, end - begin);
    return result;
}

class Formatter {
public:
    Formatter(TDateTime value, const TDateFormatSettings& settings) : settings_(settings)
    {
        long dayNumber = 0;
        long ms = 0;
        // Fields are computed once here, and every token then reads them.
        SplitDateTime(value, dayNumber, ms);
        CivilFromDays(dayNumber + kDateTimeEpochFrom1970, year_, month_, day_);
        hour_ = static_cast<int>(ms / 3600000);
        minute_ = static_cast<int>(ms / 60000 % 60);
        second_ = static_cast<int>(ms / 1000 % 60);
        msec_ = static_cast<int>(ms % 1000);
        // Maps 0 to Sunday: day 0 gives (-1 % 7 + 7) % 7 = 6, Saturday. The second modulo keeps
        // negative days in range.
        dayOfWeek_ = static_cast<int>(((dayNumber - 1) % 7 + 7) % 7);  // day 0 was a Saturday
        // Only "c" reads this; it leaves out the time at exactly midnight.
        hasTime_ = ms != 0;
    }

    void Append(const std::string& format, int depth)
    {
        char lastToken = ' ';
        size_t i = 0;
        while (i < format.size()) {
            const char starter = format[i];
            // Letters are matched regardless of case.
            char token = static_cast<char>(std::toupper(static_cast<unsigned char>(starter)));
            if (token >= 'A' && token <= 'Z') {
                // lastToken changes only on letters, so in "hh:mm" the colon does not reset it and
                // "mm" means minutes; in "mm/dd" it means month.
                if (token == 'M' && lastToken == 'H')
                    token = 'N';
                lastToken = token;
            }
            size_t count = 1;
            // A run is made of the exact same character, so "yyYY" is two runs of two.
            while (i + count < format.size() && format[i + count] == starter)
                ++count;
            // AppendToken may take a different number of characters than the run, for quotes and
            // AM/PM marks.
            i += AppendToken(format, i, count, token, depth);
        }
    }

    const std::string& Result() const { return out_; }

private:
    // Renders the token of Count equal characters at position at (its
    // letter upper-cased as Token, "M" after "H" as "N" for minutes);
    // answers how many characters of the format it took.
    size_t AppendToken(const std::string& format, size_t at, size_t count, char token, int depth)
    {
        switch (token) {
        case 'Y':
        case 'M':
        case 'D':
            AppendDate(token, count, depth);
            return count;
        case 'H':
        case 'N':
        case 'S':
        case 'Z':
            AppendTime(format, at, token, count);
            return count;
        case 'T':
            // "t" gives the short time format; "tt" or a longer run gives the long one.
            Nested(count == 1 ? settings_.ShortTimeFormat : settings_.LongTimeFormat, depth);
            return count;
        case 'C':
            Nested(settings_.ShortDateFormat, depth);
            if (hasTime_) {
                out_ += ' ';
                Nested(settings_.LongTimeFormat, depth);
            }
            return count;
        case 'A':
            // "a" tokens have their own lengths, so AmPm measures the token itself rather than
            // using count.
            return AmPm(format, at);
        case '/':
            out_.append(count, settings_.DateSeparator);
            return count;
        case ':':
            out_.append(count, settings_.TimeSeparator);
            return count;
        case '\'':
        case '"':
            return Quoted(format, at);
        default:
            // Any other character, other letters included, is copied as written.
            out_.append(format, at, count);
            return count;
        }
    }

    // Years, months and days: numbers, names, or (ddddd, dddddd) the short
    // and the long date format.
    void AppendDate(char token, size_t count, int depth)
    {
        if (token == 'Y') {
            // "y" or "yy" prints the last two digits, zero-padded; three or more prints the whole
            // year with at least four digits.
            out_ += Number(count <= 2 ? year_ % 100 : year_, count <= 2 ? 2 : 4);
        } else if (token == 'M') {
            if (count <= 2)
                out_ += Number(month_, static_cast<int>(count));
            else
                out_ += count == 3 ? settings_.ShortMonthNames[month_ - 1] : settings_.LongMonthNames[month_ - 1];
        } else if (count <= 2) {
            out_ += Number(day_, static_cast<int>(count));
        } else if (count == 3) {
            out_ += settings_.ShortDayNames[dayOfWeek_];
        } else if (count == 4) {
            out_ += settings_.LongDayNames[dayOfWeek_];
        } else {
            // Five d characters give the short date format; six or more give the long one.
            Nested(count == 5 ? settings_.ShortDateFormat : settings_.LongDateFormat, depth);
        }
    }

    // Hours (on the 12-hour clock when an AM/PM mark follows), minutes,
    // seconds and milliseconds.
    void AppendTime(const std::string& format, size_t at, char token, size_t count)
    {
        switch (token) {
        case 'H': {
            int hour = hour_;
            // The whole rest of the format is searched, and with a mark the hour runs 12, 1 to 11:
            // hour 0 prints 12 and hour 13 prints 1.
            if (TwelveHourMarkFollows(format, at + count)) {
                hour %= 12;
                if (hour == 0)
                    hour = 12;
            }
            out_ += Number(hour, count == 1 ? 1 : 2);
            break;
        }
        case 'N':
            out_ += Number(minute_, count == 1 ? 1 : 2);
            break;
        case 'S':
            out_ += Number(second_, count == 1 ? 1 : 2);
            break;
        default:
            // Only the Z token reaches this branch, which prints milliseconds as 1 digit or
            // zero-padded to 3.
            out_ += Number(msec_, count == 1 ? 1 : 3);
            break;
        }
    }

    // A quoted text as it stands, without its quotes; answers its length
    // (to the end of the format when it is not closed).
    size_t Quoted(const std::string& format, size_t at)
    {
        const char quote = format[at];
        const size_t end = format.find(quote, at + 1);
        const size_t stop = end == std::string::npos ? format.size() : end;
        out_.append(format, at + 1, stop - at - 1);
        // The count includes both quotes: "'at'" appends "at" and takes 4. The unclosed "'ab"
        // appends "ab" and takes 3.
        return (end == std::string::npos ? stop : stop + 1) - at;
    }

    static std::string Number(int value, int digits)
    {
        char buffer[16];
        // The width is a minimum; larger values print in full.
        std::snprintf(buffer, sizeof buffer, "%0*d", digits, value);
        return buffer;
    }

    static bool StartsWithNoCase(const std::string& text, size_t at, const char* prefix)
    {
        // Only the text is upper-cased, so the prefix must be written in upper case.
        for (size_t k = 0; prefix[k] != '\0'; ++k) {
            if (at + k >= text.size() ||
                std::toupper(static_cast<unsigned char>(text[at + k])) != static_cast<unsigned char>(prefix[k]))
                return false;
        }
        return true;
    }

    // Whether an am/pm, a/p or ampm token (outside quotes) follows position at.
    static bool TwelveHourMarkFollows(const std::string& format, size_t at)
    {
        char quote = 0;
        for (size_t k = at; k < format.size(); ++k) {
            const char c = format[k];
            // Quoted parts are skipped, so an "am/pm" inside quotes does not switch to the 12-hour
            // clock.
            if (quote != 0) {
                if (c == quote)
                    quote = 0;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == 'a' || c == 'A') {
                if (StartsWithNoCase(format, k, "AM/PM") || StartsWithNoCase(format, k, "A/P") ||
                    StartsWithNoCase(format, k, "AMPM"))
                    return true;
            }
        }
        return false;
    }

    // Renders the token starting with "a" at position at; answers its length.
    size_t AmPm(const std::string& format, size_t at)
    {
        const bool pm = hour_ >= 12;
        if (StartsWithNoCase(format, at, "AM/PM")) {
            // Copies the chosen half as the format writes it, so "am/pm" at hour 15 gives "pm".
            out_.append(format, at + (pm ? 3 : 0), 2);
            return 5;
        }
        if (StartsWithNoCase(format, at, "A/P")) {
            out_.append(format, at + (pm ? 2 : 0), 1);
            return 3;
        }
        if (StartsWithNoCase(format, at, "AMPM")) {
            out_ += pm ? settings_.TimePMString : settings_.TimeAMString;
            return 4;
        }
        if (StartsWithNoCase(format, at, "AAAA")) {
            out_ += settings_.LongDayNames[dayOfWeek_];
            return 4;
        }
        if (StartsWithNoCase(format, at, "AAA")) {
            out_ += settings_.ShortDayNames[dayOfWeek_];
            return 3;
        }
        // A lone "a" that starts no known token is copied.
        out_ += format[at];
        return 1;
    }

    void Nested(const std::string& format, int depth)
    {
        // Depth runs from 0 and expands at most two levels, so a settings format containing "c" or
        // "ddddd" cannot recurse without end. At depth 2, nested tokens print nothing.
        if (depth < 2)
            Append(format, depth + 1);
    }

    // Held by reference; FormatDateTime keeps the settings alive for the formatter's whole life.
    const TDateFormatSettings& settings_;
    std::string out_;
    int year_ = 0, month_ = 0, day_ = 0, dayOfWeek_ = 0;
    int hour_ = 0, minute_ = 0, second_ = 0, msec_ = 0;
    bool hasTime_ = false;
};

}  // namespace

TDateFormatSettings TDateFormatSettings::FromLocale(unsigned long locale)
{
    const LCID lcid = locale;
    TDateFormatSettings s;
    for (int i = 0; i < 12; ++i) {
        // The current default is passed as the fallback, so a failed lookup keeps it.
        s.LongMonthNames[i] = LocaleText(lcid, LOCALE_SMONTHNAME1 + i, s.LongMonthNames[i].c_str());
        s.ShortMonthNames[i] = LocaleText(lcid, LOCALE_SABBREVMONTHNAME1 + i, s.ShortMonthNames[i].c_str());
    }
    for (int i = 0; i < 7; ++i) {
        // Windows counts the days from Monday; ours start on Sunday.
        const int windowsIndex = (i + 6) % 7;
        s.LongDayNames[i] = LocaleText(lcid, LOCALE_SDAYNAME1 + windowsIndex, s.LongDayNames[i].c_str());
        s.ShortDayNames[i] = LocaleText(lcid, LOCALE_SABBREVDAYNAME1 + windowsIndex, s.ShortDayNames[i].c_str());
    }
    // Only the first character of each separator is kept.
    s.DateSeparator = LocaleText(lcid, LOCALE_SDATE, "/")[0];
    s.TimeSeparator = LocaleText(lcid, LOCALE_STIME, ":")[0];
    s.ShortDateFormat = TranslateDateFormat(LocaleText(lcid, LOCALE_SSHORTDATE, "M/d/yyyy"));
    s.LongDateFormat = TranslateDateFormat(LocaleText(lcid, LOCALE_SLONGDATE, "dddd, MMMM d, yyyy"));
    s.LongTimeFormat = TranslateTimeFormat(LocaleText(lcid, LOCALE_STIMEFORMAT, "h:mm:ss tt"));
    const std::string shortTime = LocaleText(lcid, 0x79 /* LOCALE_SSHORTTIME */, "");
    // With no short time format from the locale, it is derived by removing the seconds from the
    // long one.
    s.ShortTimeFormat = shortTime.empty() ? WithoutSeconds(s.LongTimeFormat) : TranslateTimeFormat(shortTime);
    s.TimeAMString = LocaleText(lcid, LOCALE_S1159, "AM");
    s.TimePMString = LocaleText(lcid, LOCALE_S2359, "PM");
    return s;
}

const TDateFormatSettings& DateFormatSettings()
{
    // Initialised once on first use; later changes to the locale are not seen.
    static const TDateFormatSettings settings = TDateFormatSettings::FromLocale(LOCALE_USER_DEFAULT);
    return settings;
}

TDateTime SystemTimeToDateTime(const SYSTEMTIME& time)
{
    // Throws EConvertError when a field is out of range, such as year 0.
    return EncodeDate(time.wYear, time.wMonth, time.wDay) +
           EncodeTime(time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
}

TDateTime Now()
{
    SYSTEMTIME time;
    GetLocalTime(&time);
    return SystemTimeToDateTime(time);
}

TDateTime Date() { return std::trunc(Now()); }

bool TryEncodeDate(int year, int month, int day, TDateTime& result)
{
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    // Subtracting the negative offset shifts the 1970-based count to day 0: 1 January 1970 becomes
    // 25569.
    result = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                                 kDateTimeEpochFrom1970);
    return true;
}

TDateTime EncodeDate(int year, int month, int day)
{
    TDateTime result = 0;
    if (!TryEncodeDate(year, month, day, result))
        throw EConvertError("Invalid argument to date encode");
    return result;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
        throw EConvertError("Invalid argument to time encode");
    // For example, 12:00 gives 43200000 / 86400000 = 0.5.
    return (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / MSecsPerDay;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day)
{
    long dayNumber = 0;
    long ms = 0;
    SplitDateTime(value, dayNumber, ms);
    CivilFromDays(dayNumber + kDateTimeEpochFrom1970, year, month, day);
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec)
{
    long dayNumber = 0;
    long ms = 0;
    SplitDateTime(value, dayNumber, ms);
    hour = static_cast<int>(ms / 3600000);
    minute = static_cast<int>(ms / 60000 % 60);
    second = static_cast<int>(ms / 1000 % 60);
    msec = static_cast<int>(ms % 1000);
}

int DayOfWeek(TDateTime value)
{
    long dayNumber = 0;
    long ms = 0;
    SplitDateTime(value, dayNumber, ms);
    // Shifts the 0-based weekday to 1 for Sunday through 7 for Saturday.
    return static_cast<int>(((dayNumber - 1) % 7 + 7) % 7) + 1;
}

std::string FormatDateTime(const std::string& format, TDateTime value, const TDateFormatSettings& settings)
{
    Formatter formatter(value, settings);
    // An empty format means "c": the short date, plus the long time when the time is not midnight.
    formatter.Append(format.empty() ? std::string("c") : format, 0);
    return formatter.Result();
}

std::string DateTimeToStr(TDateTime value, const TDateFormatSettings& settings)
{
    return FormatDateTime("c", value, settings);
}

}  // namespace rtl
