/*
 * Matching helpers for 8-bit text: a character-set test, and a backward search that supports '?'
 * wildcards and optional case folding through the locale's upper-case table.
 */
#include "framework/ulibStrUtils.h"

#include <windows.h>

#include <array>
#include <cstdlib>
#include <string>

namespace {

// The locale's upper-case form of every 8-bit character.
const std::array<unsigned char, 256>& UpperTable()
{
    static const std::array<unsigned char, 256> table = [] {
        std::array<unsigned char, 256> t{};
        for (int i = 0; i < 256; ++i)
            t[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
        // Index 0 is left as it is. CharUpperBuffA converts the other 255 codes in place, so
        // upper[c] is the locale's upper-case form of byte c.
        CharUpperBuffA(reinterpret_cast<char*>(t.data() + 1), 255);
        return t;
    }();
    return table;
}

}  // namespace

bool TextMatchesCharSet(std::string_view Text, std::string_view Allowed, std::string_view OncePerText)
{
    if (Text.empty())
        return false;
    std::string used;
    // A character not in Allowed passes only if it is in OncePerText and has not been seen before.
    // For example, with Allowed "abc" and OncePerText ".", "a.b" passes and "a..b" fails.
    for (size_t i = Text.size(); i-- > 0;) {
        const char c = Text[i];
        if (Allowed.find(c) != std::string_view::npos)
            continue;
        if (OncePerText.find(c) == std::string_view::npos || used.find(c) != std::string::npos)
            return false;
        used.push_back(c);
    }
    return true;
}

int PosBack(std::string_view Text, std::string_view Pattern, int Count)
{
    if (Pattern.empty() || Pattern.size() > Text.size())
        return 0;
    // The sign of Count turns case folding on, and its size is the 1-based position the backward
    // search starts from; 0 starts at the end. For example, Text "abcabc", Pattern "bc", Count 0:
    // start is min(6, 5) = 5, position 5 matches, and the answer is 5.
    const bool ignoreCase = Count < 0;
    const auto& upper = UpperTable();
    auto same = [&](char a, char b) {
        if (ignoreCase)
            return upper[static_cast<unsigned char>(a)] == upper[static_cast<unsigned char>(b)];
        return a == b;
    };
    size_t start = Count == 0 ? Text.size() : static_cast<size_t>(std::abs(static_cast<long long>(Count)));
    start = std::min(start, Text.size() - Pattern.size() + 1);
    for (size_t pos = start; pos >= 1; --pos) {
        bool match = true;
        for (size_t j = 0; j < Pattern.size() && match; ++j)
            match = Pattern[j] == '?' || same(Text[pos - 1 + j], Pattern[j]);
        if (match)
            return static_cast<int>(pos);
    }
    return 0;
}
