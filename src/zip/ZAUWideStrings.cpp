/*
 * Wide string lists built in layers. TWideStrings implements adding, copying, searching, moving,
 * text and comma-text handling, and name=value lookup entirely through a few virtual primitives
 * (Get, GetCount, GetObject, PutObject, Insert, Delete, Clear). TUniStrings adds UTF-16 stream and
 * file input and output, plus an 8-bit view created on first request. TUniStringList supplies the
 * storage: a vector of text/object pairs with optional sorted order, case rules, a duplicate
 * policy and change callbacks. The callbacks are skipped while updateCount_ is above zero, and
 * EndUpdate does not replay them. WideCompareStr and WideCompareText provide the locale ordering
 * used by CompareStrings.
 */
#include "zip/ZAUWideStrings.h"

#include <windows.h>

#include <algorithm>

#include "rtl/Exceptions.h"
#include "rtl/StringList.h"
#include "zip/ZAUClasses.h"
#include "zip/ZAUSystem.h"

namespace zip {

namespace {

int CompareWithFlags(const std::wstring& a, const std::wstring& b, DWORD flags)
{
    // CompareStringW answers 1, 2 or 3 for less, equal or greater, or 0 on failure.
    int r = ::CompareStringW(LOCALE_USER_DEFAULT, flags, a.c_str(), static_cast<int>(a.size()), b.c_str(),
                             static_cast<int>(b.size()));
    // Only when the wide call is not implemented are both strings converted with code page 0 and
    // compared as 8-bit text.
    if (r == 0 && ::GetLastError() == ERROR_CALL_NOT_IMPLEMENTED) {
        const std::string sa = WideStringToStringEx(a, 0), sb = WideStringToStringEx(b, 0);
        r = ::CompareStringA(LOCALE_USER_DEFAULT, flags, sa.c_str(), static_cast<int>(sa.size()), sb.c_str(),
                             static_cast<int>(sb.size()));
    }
    // Subtracting 2 maps 1, 2 and 3 to -1, 0 and 1. If both calls fail, r stays 0 and the result
    // is -2.
    return r - 2;
}

}  // namespace

int WideCompareStr(const std::wstring& a, const std::wstring& b) { return CompareWithFlags(a, b, 0); }
int WideCompareText(const std::wstring& a, const std::wstring& b) { return CompareWithFlags(a, b, NORM_IGNORECASE); }

// --- TWideStrings -----------------------------------------------------------

void TWideStrings::Put(int index, const std::wstring& s)
{
    // The object is read before Delete so that the new string keeps the same associated pointer.
    void* object = GetObject(index);
    Delete(index);
    InsertObject(index, s, object);
}

std::wstring TWideStrings::GetTextStr() const
{
    std::wstring out;
    // Every line is followed by CRLF, including the last; an empty list gives an empty string.
    for (int i = 0; i < GetCount(); ++i)
        out += Get(i) + L"\r\n";
    return out;
}

void TWideStrings::SetTextStr(const std::wstring& text)
{
    BeginUpdate();
    Clear();
    size_t i = 0;
    // Splits at CR, LF or CRLF. A final line break adds no empty item, and "a\r\n\r\nb" gives "a",
    // "", "b". Items go through the virtual Add, so a sorted list keeps its order and duplicate
    // rules.
    while (i < text.size()) {
        size_t start = i;
        while (i < text.size() && text[i] != L'\r' && text[i] != L'\n')
            ++i;
        Add(text.substr(start, i - start));
        if (i < text.size() && text[i] == L'\r')
            ++i;
        if (i < text.size() && text[i] == L'\n')
            ++i;
    }
    EndUpdate();
}

int TWideStrings::CompareStrings(const std::wstring& a, const std::wstring& b) const { return WideCompareText(a, b); }

int TWideStrings::Add(const std::wstring& s)
{
    int index = GetCount();
    Insert(index, s);
    return index;
}

int TWideStrings::AddObject(const std::wstring& s, void* object)
{
    int index = Add(s);
    PutObject(index, object);
    return index;
}

void TWideStrings::AddStrings(const TWideStrings& strings)
{
    // Only object pointers are copied; the objects themselves are shared with the source.
    for (int i = 0; i < strings.GetCount(); ++i)
        AddObject(strings.Get(i), strings.GetObject(i));
}

void TWideStrings::Assign(const TWideStrings& source)
{
    // Without this check, Clear would empty the source before it could be copied.
    if (&source == this)
        return;
    Clear();
    AddStrings(source);
}

void TWideStrings::Exchange(int index1, int index2)
{
    // Both strings and objects are read before anything is written, because each Put changes its
    // slot.
    std::wstring s1 = Get(index1), s2 = Get(index2);
    void* o1 = GetObject(index1);
    void* o2 = GetObject(index2);
    Put(index1, s2);
    PutObject(index1, o2);
    Put(index2, s1);
    PutObject(index2, o1);
}

int TWideStrings::IndexOf(const std::wstring& s) const
{
    // Linear scan with the virtual CompareStrings, so the list's own case rule applies; the base
    // rule ignores case.
    for (int i = 0; i < GetCount(); ++i)
        if (CompareStrings(Get(i), s) == 0)
            return i;
    return -1;
}

int TWideStrings::IndexOfName(const std::wstring& name) const
{
    for (int i = 0; i < GetCount(); ++i) {
        std::wstring s = Get(i);
        // Only the first separator splits, so "a=b=c" has the name "a".
        size_t p = s.find(NameValueSeparator);
        if (p != std::wstring::npos && CompareStrings(s.substr(0, p), name) == 0)
            return i;
    }
    return -1;
}

void TWideStrings::InsertObject(int index, const std::wstring& s, void* object)
{
    Insert(index, s);
    PutObject(index, object);
}

void TWideStrings::Move(int curIndex, int newIndex)
{
    if (curIndex == newIndex)
        return;
    std::wstring s = Get(curIndex);
    void* object = GetObject(curIndex);
    // The new index applies to the list after the deletion: Move(0, 2) on A, B, C gives B, C, A.
    Delete(curIndex);
    InsertObject(newIndex, s, object);
}

// The rules of the class library's comma text look at "\"", "," and the
// characters up to the blank only, so the 8-bit list's rules applied to the
// UTF-8 form of the strings give the same result for wide strings.
std::wstring TWideStrings::CommaText() const
{
    // Each string is passed through UTF-8 so the 8-bit list can apply its quoting rules.
    rtl::TStringList list;
    for (int i = 0; i < GetCount(); ++i)
        list.Add(Utf8Encode(Get(i)));
    std::wstring out;
    // The return value is ignored; if decoding fails, out stays empty.
    Utf8Decode(list.CommaText(), out);
    return out;
}

void TWideStrings::SetCommaText(const std::wstring& text)
{
    rtl::TStringList list;
    list.SetCommaText(Utf8Encode(text));
    BeginUpdate();
    Clear();
    for (int i = 0; i < list.Count(); ++i) {
        std::wstring item;
        Utf8Decode(list[i], item);
        // Items go through Add, so a sorted list applies its duplicate rule to them.
        Add(item);
    }
    EndUpdate();
}

std::wstring TWideStrings::Names(int index) const
{
    std::wstring s = Get(index);
    size_t p = s.find(NameValueSeparator);
    return p == std::wstring::npos ? std::wstring() : s.substr(0, p);
}

std::wstring TWideStrings::Values(const std::wstring& name) const
{
    int i = IndexOfName(name);
    if (i < 0)
        return {};
    std::wstring s = Get(i);
    // Returns everything after the first separator, so "a=b=c" has the value "b=c".
    return s.substr(s.find(NameValueSeparator) + 1);
}

// --- TAnsiStringsAdapter ------------------------------------------------------

std::wstring TAnsiStringsAdapter::Wide(const std::string& s) const { return StringToWideStringEx(s, codePage_); }
// Each adapter call converts through codePage_, which was fixed when the adapter was constructed;
// nothing is cached.
int TAnsiStringsAdapter::Count() const { return wide_.GetCount(); }
std::string TAnsiStringsAdapter::Get(int index) const { return WideStringToStringEx(wide_.Get(index), codePage_); }
void TAnsiStringsAdapter::Put(int index, const std::string& s) { wide_.Put(index, Wide(s)); }
int TAnsiStringsAdapter::Add(const std::string& s) { return wide_.Add(Wide(s)); }
void TAnsiStringsAdapter::Insert(int index, const std::string& s) { wide_.Insert(index, Wide(s)); }
void TAnsiStringsAdapter::Delete(int index) { wide_.Delete(index); }
void TAnsiStringsAdapter::Clear() { wide_.Clear(); }
int TAnsiStringsAdapter::IndexOf(const std::string& s) const { return wide_.IndexOf(Wide(s)); }
std::string TAnsiStringsAdapter::Text() const { return WideStringToStringEx(wide_.GetTextStr(), codePage_); }
void TAnsiStringsAdapter::SetText(const std::string& text) { wide_.SetTextStr(Wide(text)); }

// --- TUniStrings --------------------------------------------------------------

TAnsiStringsAdapter& TUniStrings::AnsiStrings()
{
    // The code page is captured on the first call, so a later SetDefaultCodePage does not change
    // an adapter that already exists.
    if (!adapter_)
        adapter_ = std::make_unique<TAnsiStringsAdapter>(*this, DefaultCodePage());
    return *adapter_;
}

void TUniStrings::LoadFromStream(rtl::TStream& stream, bool detectEncoding)
{
    // Reads from the current position to the end; a position past the end is treated as no data.
    const int64_t start = stream.Position();
    const int64_t size = stream.Size() - start;
    std::string bytes(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
    if (!bytes.empty())
        stream.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    auto utf16 = [](const std::string& b, size_t from, bool bigEndian) {
        std::wstring w;
        // Reads pairs of bytes; an odd final byte is dropped. With a mark, FF FE 41 00 gives L"A".
        for (size_t i = from; i + 1 < b.size(); i += 2) {
            auto lo = static_cast<unsigned char>(b[i]), hi = static_cast<unsigned char>(b[i + 1]);
            w += static_cast<wchar_t>(bigEndian ? (lo << 8) | hi : (hi << 8) | lo);
        }
        return w;
    };
    std::wstring text;
    if (!detectEncoding) {
        // Without detection, a leading FF FE is kept as the character U+FEFF.
        text = utf16(bytes, 0, false);
    } else if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        text = utf16(bytes, 2, false);
    } else if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') {
        text = utf16(bytes, 2, true);
    } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text = StringToWideStringEx(bytes.substr(3), CP_UTF8_CODEPAGE);
    } else {
        text = StringToWideStringEx(bytes, DefaultCodePage());
    }
    SetTextStr(text);
}

void TUniStrings::SaveToStream(rtl::TStream& stream, bool writeMark) const
{
    std::string bytes;
    if (writeMark)
        bytes = "\xFF\xFE";
    // Writes UTF-16LE after the optional FF FE mark; an empty list with no mark writes nothing.
    for (wchar_t c : GetTextStr()) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>((c >> 8) & 0xFF);
    }
    if (!bytes.empty())
        stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TUniStrings::LoadFromFile(const std::wstring& fileName, bool detectEncoding)
{
    TUniFileStream stream(fileName, 0x0040);
    LoadFromStream(stream, detectEncoding);
}

void TUniStrings::SaveToFile(const std::wstring& fileName, bool writeMark) const
{
    TUniFileStream stream(fileName, fmUniCreate);
    SaveToStream(stream, writeMark);
}

// --- TUniStringList -------------------------------------------------------------

void TUniStringList::CheckIndex(int index) const
{
    // Valid indexes run from 0 to GetCount()-1.
    if (index < 0 || index >= GetCount())
        throw rtl::EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

void TUniStringList::Changed()
{
    // Notifications fire only outside BeginUpdate/EndUpdate.
    if (updateCount_ == 0 && OnChange)
        OnChange(*this);
}

void TUniStringList::Changing()
{
    if (updateCount_ == 0 && OnChanging)
        OnChanging(*this);
}

std::wstring TUniStringList::Get(int index) const
{
    CheckIndex(index);
    return items_[static_cast<size_t>(index)].text;
}

void* TUniStringList::GetObject(int index) const
{
    CheckIndex(index);
    return items_[static_cast<size_t>(index)].object;
}

void TUniStringList::Put(int index, const std::wstring& s)
{
    // Changing the text could break the sorted order, so a sorted list refuses Put; PutObject is
    // still allowed.
    if (sorted_)
        throw rtl::EStringListError("Operation not allowed on sorted list");
    CheckIndex(index);
    Changing();
    items_[static_cast<size_t>(index)].text = s;
    Changed();
}

void TUniStringList::PutObject(int index, void* object)
{
    CheckIndex(index);
    Changing();
    items_[static_cast<size_t>(index)].object = object;
    Changed();
}

int TUniStringList::CompareStrings(const std::wstring& a, const std::wstring& b) const
{
    return caseSensitive_ ? WideCompareStr(a, b) : WideCompareText(a, b);
}

int TUniStringList::Add(const std::wstring& s) { return AddObject(s, nullptr); }

int TUniStringList::AddObject(const std::wstring& s, void* object)
{
    // Unsorted lists append. On a sorted list, Find replaces index with the insertion point
    // whether or not a match exists, and dupAccept inserts at the first match.
    int index = GetCount();
    if (sorted_ && Find(s, index)) {
        switch (Duplicates) {
        case TDuplicates::dupIgnore:
            return index;
        case TDuplicates::dupError:
            throw rtl::EStringListError("String list does not allow duplicates");
        case TDuplicates::dupAccept:
            break;
        }
    }
    InsertItem(index, s, object);
    return index;
}

void TUniStringList::Grow()
{
    // capacity_ grows in steps of 4 up to 12, then by 16, then by a quarter above 64:
    // 0→4→8→12→28→44→60→76→95.
    int delta = capacity_ > 64 ? capacity_ / 4 : capacity_ > 8 ? 16 : 4;
    capacity_ += delta;
    items_.reserve(static_cast<size_t>(capacity_));
}

void TUniStringList::InsertItem(int index, const std::wstring& s, void* object)
{
    Changing();
    // Grow runs only when the count has reached capacity_, so the reserve takes effect in those
    // steps.
    if (GetCount() == capacity_)
        Grow();
    items_.insert(items_.begin() + index, Item{s, object});
    Changed();
}

void TUniStringList::Clear()
{
    // An empty list returns without sending notifications. capacity_ is reset to 0, so growth
    // starts again from 4.
    if (items_.empty())
        return;
    Changing();
    items_.clear();
    capacity_ = 0;
    Changed();
}

void TUniStringList::Delete(int index)
{
    CheckIndex(index);
    Changing();
    items_.erase(items_.begin() + index);
    Changed();
}

void TUniStringList::Exchange(int index1, int index2)
{
    CheckIndex(index1);
    CheckIndex(index2);
    Changing();
    std::swap(items_[static_cast<size_t>(index1)], items_[static_cast<size_t>(index2)]);
    Changed();
}

int TUniStringList::IndexOf(const std::wstring& s) const
{
    // A sorted list is searched by binary search; an unsorted one by the base linear scan.
    if (!sorted_)
        return TUniStrings::IndexOf(s);
    int index = 0;
    return Find(s, index) ? index : -1;
}

void TUniStringList::Insert(int index, const std::wstring& s) { InsertObject(index, s, nullptr); }

void TUniStringList::InsertObject(int index, const std::wstring& s, void* object)
{
    if (sorted_)
        throw rtl::EStringListError("Operation not allowed on sorted list");
    // index may equal the count, which appends.
    if (index < 0 || index > GetCount())
        throw rtl::EStringListError("List index out of bounds (" + std::to_string(index) + ")");
    InsertItem(index, s, object);
}

bool TUniStringList::Find(const std::wstring& s, int& index) const
{
    bool found = false;
    // Assumes the items are ordered by CompareStrings. With items a, b, c, a search for "bb" ends
    // with l = 2 and returns false; a search for "b" returns index 1.
    int l = 0, h = GetCount() - 1;
    while (l <= h) {
        int i = (l + h) / 2;
        int c = CompareStrings(items_[static_cast<size_t>(i)].text, s);
        if (c < 0) {
            l = i + 1;
        } else {
            h = i - 1;
            // h keeps moving left on a match, so with dupAccept the search settles on the first of
            // several equal items. Otherwise l = i ends the loop at the match.
            if (c == 0) {
                found = true;
                if (Duplicates != TDuplicates::dupAccept)
                    l = i;
            }
        }
    }
    index = l;
    return found;
}

void TUniStringList::QuickSort(int l, int r)
{
    while (l < r) {
        int i = l, j = r;
        // The pivot text is copied because the swaps below move items in and out of its slot.
        const std::wstring pivot = items_[static_cast<size_t>((l + r) / 2)].text;
        while (i <= j) {
            while (CompareStrings(items_[static_cast<size_t>(i)].text, pivot) < 0)
                ++i;
            while (CompareStrings(items_[static_cast<size_t>(j)].text, pivot) > 0)
                --j;
            if (i <= j) {
                // Whole items are swapped, so each object stays with its string; equal strings may
                // change their relative order.
                std::swap(items_[static_cast<size_t>(i)], items_[static_cast<size_t>(j)]);
                ++i;
                --j;
            }
        }
        // Recurses on the left part and loops on the right part.
        if (l < j)
            QuickSort(l, j);
        l = i;
    }
}

void TUniStringList::Sort()
{
    if (GetCount() < 2)
        return;
    Changing();
    QuickSort(0, GetCount() - 1);
    Changed();
}

void TUniStringList::SetSorted(bool value)
{
    // Turning sorting on sorts the list; turning it off keeps the current order.
    if (value && !sorted_)
        Sort();
    sorted_ = value;
}

void TUniStringList::SetCaseSensitive(bool value)
{
    if (value == caseSensitive_)
        return;
    caseSensitive_ = value;
    // The order can change when the case rule changes, so a sorted list is sorted again.
    if (sorted_)
        Sort();
}

}  // namespace zip
