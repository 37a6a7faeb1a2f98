// TStringList: a list of 8-bit strings, each with an optional object, sorted
// or in insertion order, with Name=Value access, comma text and line text.
//
// Comparisons follow CaseSensitive (default False) through the user's locale
// (AnsiCompareText / AnsiCompareStr). With OwnsObjects the list frees its
// objects when an item is deleted, the list cleared or destroyed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rtl/Object.h"

namespace rtl {

class TStream;

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList : public TObject {
public:
    TStringList() = default;
    explicit TStringList(bool ownsObjects) : ownsObjects_(ownsObjects) {}
    ~TStringList() override;

    int Count() const noexcept { return static_cast<int>(items_.size()); }
    // Index errors raise EStringListError "List index out of bounds (<i>)".
    const std::string& Strings(int index) const;
    const std::string& operator[](int index) const { return Strings(index); }
    void Put(int index, const std::string& s);  // not on a sorted list
    TObject* Objects(int index) const;
    void PutObject(int index, TObject* object);  // does not free the previous object

    // Answers the index of the new (or, with dupIgnore, the existing) item. A
    // sorted list with dupError raises EStringListError
    // "String list does not allow duplicates".
    int Add(const std::string& s);
    int AddObject(const std::string& s, TObject* object);
    void AddStrings(const TStringList& strings);
    void Assign(const TStringList& strings);  // strings and objects, not ownership
    // Not on a sorted list: EStringListError "Operation not allowed on sorted list".
    void Insert(int index, const std::string& s);
    void InsertObject(int index, const std::string& s, TObject* object);
    void Delete(int index);
    void Clear();
    void Exchange(int index1, int index2);

    int IndexOf(std::string_view s) const;
    int IndexOfObject(const TObject* object) const;
    // Binary search of a sorted list: True when found; index is the position
    // of the first match or where s would go.
    bool Find(std::string_view s, int& index) const;
    void Sort();

    bool Sorted() const noexcept { return sorted_; }
    void SetSorted(bool sorted);
    TDuplicates Duplicates() const noexcept { return duplicates_; }
    void SetDuplicates(TDuplicates duplicates) noexcept { duplicates_ = duplicates; }
    bool CaseSensitive() const noexcept { return caseSensitive_; }
    void SetCaseSensitive(bool caseSensitive);
    bool OwnsObjects() const noexcept { return ownsObjects_; }
    void SetOwnsObjects(bool owns) noexcept { ownsObjects_ = owns; }

    // Name=Value lines (separator NameValueSeparator, "=").
    char NameValueSeparator() const noexcept { return nameValueSeparator_; }
    void SetNameValueSeparator(char c) noexcept { nameValueSeparator_ = c; }
    std::string Names(int index) const;           // "" when the line has no separator
    std::string ValueFromIndex(int index) const;  // text after the first separator
    int IndexOfName(std::string_view name) const;
    std::string Values(std::string_view name) const;
    // An empty value deletes the line; a new name adds a line.
    void SetValue(std::string_view name, std::string_view value);

    // Every line followed by CR LF; setting splits at CR LF, CR or LF.
    std::string Text() const;
    void SetText(std::string_view text);
    // Items separated by ","; an item holding a blank, a control character,
    // a comma or a double quote is double-quoted with inner quotes doubled;
    // a single empty item gives "". Setting splits at commas and at blanks
    // outside quotes.
    std::string CommaText() const;
    void SetCommaText(std::string_view text);

    void LoadFromStream(TStream& stream);
    void SaveToStream(TStream& stream) const;
    void LoadFromFile(const std::string& fileName);
    void SaveToFile(const std::string& fileName) const;

protected:
    virtual int CompareStrings(std::string_view a, std::string_view b) const;

private:
    struct Item {
        std::string text;
        TObject* object = nullptr;
    };
    void CheckIndex(int index) const;
    void InsertItem(int index, const std::string& s, TObject* object);

    std::vector<Item> items_;
    bool sorted_ = false;
    TDuplicates duplicates_ = TDuplicates::dupIgnore;
    bool caseSensitive_ = false;
    bool ownsObjects_ = false;
    char nameValueSeparator_ = '=';
};

}  // namespace rtl
