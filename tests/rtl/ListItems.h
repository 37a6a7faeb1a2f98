// A string list's items as a vector, for comparing whole lists in tests.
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
