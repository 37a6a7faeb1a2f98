/*
 * Implements TStringList on a vector of Item records, each a string with an optional object
 * pointer. Every lookup, sort and binary search goes through the virtual CompareStrings, so
 * CaseSensitive or an override decides both order and equality. A sorted list stays ordered
 * because AddObject inserts at the position Find answers, while Put, Insert and Exchange refuse to
 * run on it. The line and comma text setters, and the stream and file loaders built on them,
 * rebuild the list through Clear and Add, so a sorted list sorts and filters duplicates as it
 * loads.
 */
#include "rtl/StringList.h"

#include <algorithm>

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"

namespace rtl {

// Clear deletes the objects when OwnsObjects is set, so destruction follows the same ownership
// rule.
TStringList::~TStringList() { Clear(); }

void TStringList::CheckIndex(int index) const
{
    // Valid indexes run from 0 to Count()-1, so an empty list rejects every index.
    if (index < 0 || index >= Count())
        throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TStringList::Strings(int index) const
{
    CheckIndex(index);
    return items_[static_cast<size_t>(index)].text;
}

void TStringList::Put(int index, const std::string& s)
{
    // Changing a string in place could break the order Find relies on, so a sorted list refuses
    // it.
    if (sorted_)
        throw EStringListError("Operation not allowed on sorted list");
    CheckIndex(index);
    items_[static_cast<size_t>(index)].text = s;
}

TObject* TStringList::Objects(int index) const
{
    CheckIndex(index);
    return items_[static_cast<size_t>(index)].object;
}

void TStringList::PutObject(int index, TObject* object)
{
    CheckIndex(index);
    items_[static_cast<size_t>(index)].object = object;
}

int TStringList::Add(const std::string& s) { return AddObject(s, nullptr); }

int TStringList::AddObject(const std::string& s, TObject* object)
{
    // An unsorted list appends here; on a sorted list Find overwrites index with the insertion
    // point, e.g. 1 for c in [b, d].
    int index = Count();
    if (sorted_ && Find(s, index)) {
        if (duplicates_ == TDuplicates::dupIgnore)
            return index;
        if (duplicates_ == TDuplicates::dupError)
            throw EStringListError("String list does not allow duplicates");
    }
    // With dupAccept a found string falls through to here and goes before its equals, at the first
    // match Find answered.
    InsertItem(index, s, object);
    return index;
}

void TStringList::AddStrings(const TStringList& strings)
{
    // Each item passes through AddObject, so a sorted target places and filters them as single
    // adds would.
    for (const Item& item : strings.items_)
        AddObject(item.text, item.object);
}

void TStringList::Assign(const TStringList& strings)
{
    // Self-assignment returns early, since Clear would otherwise empty the source before it is
    // copied.
    if (&strings == this)
        return;
    Clear();
    AddStrings(strings);
}

void TStringList::Insert(int index, const std::string& s) { InsertObject(index, s, nullptr); }

void TStringList::InsertObject(int index, const std::string& s, TObject* object)
{
    if (sorted_)
        throw EStringListError("Operation not allowed on sorted list");
    // Unlike CheckIndex this accepts Count(), which appends.
    if (index < 0 || index > Count())
        throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
    InsertItem(index, s, object);
}

void TStringList::InsertItem(int index, const std::string& s, TObject* object)
{
    items_.insert(items_.begin() + index, Item{s, object});
}

void TStringList::Delete(int index)
{
    CheckIndex(index);
    // The object is fetched before erase and deleted after it, so the list no longer holds the
    // item when its destructor runs.
    TObject* object = items_[static_cast<size_t>(index)].object;
    items_.erase(items_.begin() + index);
    if (ownsObjects_)
        delete object;
}

void TStringList::Clear()
{
    // Swapping the items out first leaves the list empty before any owned object is deleted.
    std::vector<Item> items;
    items.swap(items_);
    if (ownsObjects_)
        for (Item& item : items)
            delete item.object;
}

void TStringList::Exchange(int index1, int index2)
{
    if (sorted_)
        throw EStringListError("Operation not allowed on sorted list");
    CheckIndex(index1);
    CheckIndex(index2);
    std::swap(items_[static_cast<size_t>(index1)], items_[static_cast<size_t>(index2)]);
}

int TStringList::CompareStrings(std::string_view a, std::string_view b) const
{
    // Both locale comparisons answer below, at or above zero; this is the one place in this file
    // that reads caseSensitive_.
    return caseSensitive_ ? AnsiCompareStr(a, b) : AnsiCompareText(a, b);
}

bool TStringList::Find(std::string_view s, int& index) const
{
    bool found = false;
    // The answer is meaningful only when the items are already in CompareStrings order.
    int low = 0, high = Count() - 1;
    while (low <= high) {
        const int middle = (low + high) / 2;
        const int c = CompareStrings(items_[static_cast<size_t>(middle)].text, s);
        if (c < 0) {
            low = middle + 1;
        } else {
            high = middle - 1;
            // With dupAccept the search keeps narrowing left to the leftmost equal item; otherwise
            // low = middle exceeds high, ending the loop at this match.
            if (c == 0) {
                found = true;
                if (duplicates_ != TDuplicates::dupAccept)
                    low = middle;
            }
        }
    }
    // After the loop low is the first position whose item is not less than s, e.g. 2 for c in [a,
    // b, d].
    index = low;
    return found;
}

int TStringList::IndexOf(std::string_view s) const
{
    // A sorted list uses binary search; an unsorted one scans in order and answers the first
    // match.
    if (sorted_) {
        int index;
        return Find(s, index) ? index : -1;
    }
    for (int i = 0; i < Count(); ++i)
        if (CompareStrings(items_[static_cast<size_t>(i)].text, s) == 0)
            return i;
    return -1;
}

int TStringList::IndexOfObject(const TObject* object) const
{
    for (int i = 0; i < Count(); ++i)
        if (items_[static_cast<size_t>(i)].object == object)
            return i;
    return -1;
}

void TStringList::Sort()
{
    // stable_sort keeps equal strings in their previous relative order.
    std::stable_sort(items_.begin(), items_.end(),
                     [this](const Item& a, const Item& b) { return CompareStrings(a.text, b.text) < 0; });
}

void TStringList::SetSorted(bool sorted)
{
    // Only switching on sorts; switching off keeps the current order.
    if (sorted && !sorted_)
        Sort();
    sorted_ = sorted;
}

void TStringList::SetCaseSensitive(bool caseSensitive)
{
    if (caseSensitive == caseSensitive_)
        return;
    caseSensitive_ = caseSensitive;
    // A new comparison can reorder items, so a sorted list is sorted again.
    if (sorted_)
        Sort();
}

std::string TStringList::Names(int index) const
{
    const std::string& s = Strings(index);
    // Only the first separator splits, so for a=b=c Names answers a and ValueFromIndex answers
    // b=c.
    const size_t p = s.find(nameValueSeparator_);
    return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStringList::ValueFromIndex(int index) const
{
    const std::string& s = Strings(index);
    const size_t p = s.find(nameValueSeparator_);
    return p == std::string::npos ? std::string() : s.substr(p + 1);
}

int TStringList::IndexOfName(std::string_view name) const
{
    // A linear scan even on a sorted list, since the order covers whole lines rather than names;
    // lines without a separator never match.
    for (int i = 0; i < Count(); ++i) {
        const std::string& s = items_[static_cast<size_t>(i)].text;
        const size_t p = s.find(nameValueSeparator_);
        if (p != std::string::npos && CompareStrings(std::string_view(s).substr(0, p), name) == 0)
            return i;
    }
    return -1;
}

std::string TStringList::Values(std::string_view name) const
{
    const int i = IndexOfName(name);
    return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValue(std::string_view name, std::string_view value)
{
    const int i = IndexOfName(name);
    // An empty value means removal; an unknown name with an empty value changes nothing.
    if (value.empty()) {
        if (i >= 0)
            Delete(i);
        return;
    }
    const std::string line = std::string(name) + nameValueSeparator_ + std::string(value);
    if (i < 0)
        Add(line);
    else if (sorted_) {
        // Keep the order of a sorted list: replace by delete and add.
        TObject* object = items_[static_cast<size_t>(i)].object;
        // Erasing directly rather than through Delete keeps an owned object alive, so it is
        // re-added with the new line at its sorted position.
        items_.erase(items_.begin() + i);
        AddObject(line, object);
    } else
        items_[static_cast<size_t>(i)].text = line;
}

std::string TStringList::Text() const
{
    std::string text;
    for (const Item& item : items_) {
        text += item.text;
        text += "\r\n";
    }
    return text;
}

void TStringList::SetText(std::string_view text)
{
    Clear();
    size_t p = 0;
    // A line ends at CR, LF or CR LF; a blank line between two breaks becomes an empty item, but a
    // final break adds none.
    while (p < text.size()) {
        const size_t start = p;
        while (p < text.size() && text[p] != '\r' && text[p] != '\n')
            ++p;
        Add(std::string(text.substr(start, p - start)));
        if (p < text.size() && text[p] == '\r')
            ++p;
        if (p < text.size() && text[p] == '\n')
            ++p;
    }
}

std::string TStringList::CommaText() const
{
    // Without this case a single empty item would print as an empty string, the same as an empty
    // list.
    if (Count() == 1 && items_[0].text.empty())
        return "\"\"";
    std::string result;
    for (const Item& item : items_) {
        const bool quote = std::any_of(item.text.begin(), item.text.end(), [](char c) {
            // Any byte up to space, a quote or a comma forces quoting, so SetCommaText can split
            // the text back.
            return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == ',';
        });
        // A comma goes before every item but the first; an empty unquoted item leaves nothing
        // between its commas.
        if (!result.empty() || &item != &items_.front())
            result.push_back(',');
        result += quote ? AnsiQuotedStr(item.text, '"') : item.text;
    }
    return result;
}

void TStringList::SetCommaText(std::string_view text)
{
    auto isBlank = [](char c) { return c >= 1 && static_cast<unsigned char>(c) <= ' '; };
    Clear();
    size_t p = 0;
    while (p < text.size() && isBlank(text[p]))
        ++p;
    while (p < text.size()) {
        std::string item;
        // A quoted item may hold blanks and commas; AnsiExtractQuotedStr undoubles inner quotes
        // and leaves p after the closing quote.
        if (text[p] == '"') {
            item = AnsiExtractQuotedStr(text, p, '"');
        } else {
            const size_t start = p;
            // An unquoted item ends at the first blank or comma, so a b yields two items.
            while (p < text.size() && static_cast<unsigned char>(text[p]) > ' ' && text[p] != ',')
                ++p;
            item = std::string(text.substr(start, p - start));
        }
        Add(item);
        while (p < text.size() && isBlank(text[p]))
            ++p;
        if (p < text.size() && text[p] == ',') {
            // Only a comma that is the very last byte adds an empty item; a comma followed by
            // blanks to the end adds none.
            if (p + 1 == text.size())
                Add(std::string());  // a trailing comma ends with an empty item
            do
                ++p;
            while (p < text.size() && isBlank(text[p]));
        }
    }
}

void TStringList::LoadFromStream(TStream& stream)
{
    // Reads from the current position to the end, not from the start of the stream.
    const int64_t size = stream.Size() - stream.Position();
    std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (!text.empty())
        stream.ReadBuffer(text.data(), static_cast<int32_t>(text.size()));
    SetText(text);
}

void TStringList::SaveToStream(TStream& stream) const
{
    const std::string text = Text();
    if (!text.empty())
        stream.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
}

void TStringList::LoadFromFile(const std::string& fileName)
{
    // Others may read the file while it is loaded but not write it.
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(stream);
}

void TStringList::SaveToFile(const std::string& fileName) const
{
    // The stream closes the file when it leaves scope, also when WriteBuffer throws.
    TFileStream stream(fileName, fmCreate);
    SaveToStream(stream);
}

}  // namespace rtl
