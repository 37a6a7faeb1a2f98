// String searches of the framework's string utilities.
#pragma once

#include <string_view>

// True when every character of Text (checked from the last one back) is in
// Allowed or in OncePerText, where each member of OncePerText may occur only
// once. An empty text is False.
bool TextMatchesCharSet(std::string_view Text, std::string_view Allowed, std::string_view OncePerText);

// The 1-based position of the last occurrence of Pattern that starts at or
// before position |Count| (the whole text when Count is 0), or 0. "?" in the
// pattern matches any character; a negative Count compares without case
// (through the locale's upper-case table).
int PosBack(std::string_view Text, std::string_view Pattern, int Count);
