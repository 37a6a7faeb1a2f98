// General utilities of the framework: file-name sanitising, the on-disk
// letter case of paths, a cache-busting URL suffix, URL decoding and the
// temporary folder.
#pragma once

#include <string>
#include <string_view>

namespace rtl {
class TStringList;
}

// A file name made from any text: trimmed, control characters blanked, and,
// when not a valid name of at most 200 characters, shortened to 200 and the
// characters / \ : * ? " < > | @ blanked.
std::string SafeFileName(std::string_view Text);
// The trimmed text is 1..MaxLength characters and holds none of the ten
// characters that SafeFileName blanks.
bool IsValidFileName(std::string_view Text, int MaxLength);
// Longer than MaxLength (>= 1): the first MaxLength - 3 characters + "...".
std::string ShortenText(std::string_view Text, int MaxLength);
bool IsUNCPath(std::string_view Path);
// The path with every level as the file system spells it (a UNC path is
// answered unchanged). A missing level raises rtl::Exception
// "Path <Path> does not exist!".
std::string GetOnDiskPath(std::string_view Path);
// Url + "?_dc=" + the local time as ddmmyyyyhhnnsszzz.
std::wstring AddCacheBuster(const std::wstring& Url);
// Text with every cache-busting suffix of AddCacheBuster ("?_dc=" and its
// digits) taken out: a URL as a person should see it in a message.
std::string HideCacheBusters(const std::string& Text);
// "+" is a blank, "%xx" a hexadecimal byte (0 and invalid pairs give nothing;
// a "%" with fewer than two characters after it is an invalid pair).
std::string UrlDecode(std::string_view Text);
std::string IncludeBackslash(std::string_view Path);
// The system's temporary folder with a trailing backslash, read once.
std::string GetTempDir();
// Frees the object of every item and removes the items, first item first.
void FreeObjects(rtl::TStringList& List);

// Unit start-up: caches the temporary folder.
void ulibUtils_Initialize();
