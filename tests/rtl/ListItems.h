// A string list's items as a vector and back, for whole-list tests.
#pragma once

#include <string>
#include <vector>

#include "rtl/StringList.h"

inline std::vector<std::string> Items(const rtl::TStringList& list)
{
    std::vector<std::string> items;
    for (int i = 0; i < list.Count(); ++i)
        items.push_back(list[i]);
    return items;
}

// Replaces the list's items.
inline void SetItems(rtl::TStringList& list, const std::vector<std::string>& items)
{
    list.Clear();
    for (const std::string& s : items)
        list.Add(s);
}
