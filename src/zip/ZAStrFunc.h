// Wildcard matching and locale comparisons of names.
#pragma once

#include <string>

namespace zip {

// "*.*" matches every name; "*" any run of characters, "?" one character.
bool MatchesMask(const std::wstring& name, const std::wstring& mask, bool ignoreCase);
int CompareWide(const std::wstring& a, const std::wstring& b, int length);    // -1, 0, 1
int CompareAnsi(const std::string& a, const std::string& b, unsigned flags);  // -1, 0, 1

}  // namespace zip
