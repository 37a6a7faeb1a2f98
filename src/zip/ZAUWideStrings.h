// Lists of wide strings: the abstract TWideStrings, TUniStrings with wide
// stream loading and saving, and the sorted or unsorted TUniStringList. They
// behave as the class library's 8-bit string lists do, on UTF-16 strings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Streams.h"

namespace zip {

class TWideStrings {
public:
    virtual ~TWideStrings() = default;
    TWideStrings() = default;
    TWideStrings(const TWideStrings&) = delete;
    TWideStrings& operator=(const TWideStrings&) = delete;

    virtual std::wstring Get(int index) const = 0;
    virtual int GetCount() const = 0;
    virtual void* GetObject(int index) const = 0;
    virtual void Put(int index, const std::wstring& s);
    virtual void PutObject(int index, void* object) = 0;
    virtual std::wstring GetTextStr() const;
    virtual void SetTextStr(const std::wstring& text);
    virtual int CompareStrings(const std::wstring& a, const std::wstring& b) const;
    virtual int Add(const std::wstring& s);
    virtual int AddObject(const std::wstring& s, void* object);
    virtual void AddStrings(const TWideStrings& strings);
    virtual void Assign(const TWideStrings& source);
    virtual void Clear() = 0;
    virtual void Delete(int index) = 0;
    virtual void Exchange(int index1, int index2);
    virtual int IndexOf(const std::wstring& s) const;
    virtual int IndexOfName(const std::wstring& name) const;
    virtual void Insert(int index, const std::wstring& s) = 0;
    virtual void InsertObject(int index, const std::wstring& s, void* object);
    virtual void Move(int curIndex, int newIndex);

    int Count() const { return GetCount(); }
    std::wstring operator[](int index) const { return Get(index); }
    std::wstring Names(int index) const;
    std::wstring Values(const std::wstring& name) const;
    std::wstring Text() const { return GetTextStr(); }
    // Comma text as the class library's string list writes and reads it.
    std::wstring CommaText() const;
    void SetCommaText(const std::wstring& text);
    void SetText(const std::wstring& text) { SetTextStr(text); }
    void BeginUpdate() { ++updateCount_; }
    void EndUpdate() { --updateCount_; }
    wchar_t NameValueSeparator = L'=';

protected:
    int updateCount_ = 0;
};

class TWideStrings;

// The 8-bit view of a wide list: reading converts each wide string to the
// code page, writing converts 8-bit text to wide.
class TAnsiStringsAdapter {
public:
    TAnsiStringsAdapter(TWideStrings& wide, unsigned codePage) : wide_(wide), codePage_(codePage) {}
    int Count() const;
    std::string Get(int index) const;
    void Put(int index, const std::string& s);
    int Add(const std::string& s);
    void Insert(int index, const std::string& s);
    void Delete(int index);
    void Clear();
    int IndexOf(const std::string& s) const;
    std::string Text() const;
    void SetText(const std::string& text);
    unsigned CodePage() const { return codePage_; }

private:
    std::wstring Wide(const std::string& s) const;
    TWideStrings& wide_;
    unsigned codePage_;
};

class TUniStrings : public TWideStrings {
public:
    // The 8-bit view of this list (default code page), created on demand.
    TAnsiStringsAdapter& AnsiStrings();

    // With detection: FF FE UTF-16LE, FE FF UTF-16BE, EF BB BF UTF-8, else
    // 8-bit text in the default code page. Without: UTF-16LE.
    void LoadFromStream(rtl::TStream& stream, bool detectEncoding = true);
    void SaveToStream(rtl::TStream& stream, bool writeMark = true) const;
    void LoadFromFile(const std::wstring& fileName, bool detectEncoding = true);
    void SaveToFile(const std::wstring& fileName, bool writeMark = true) const;

private:
    std::unique_ptr<TAnsiStringsAdapter> adapter_;
};

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TUniStringList : public TUniStrings {
public:
    std::wstring Get(int index) const override;
    int GetCount() const override { return static_cast<int>(items_.size()); }
    void* GetObject(int index) const override;
    void Put(int index, const std::wstring& s) override;
    void PutObject(int index, void* object) override;
    int CompareStrings(const std::wstring& a, const std::wstring& b) const override;
    int Add(const std::wstring& s) override;
    int AddObject(const std::wstring& s, void* object) override;
    void Clear() override;
    void Delete(int index) override;
    void Exchange(int index1, int index2) override;
    int IndexOf(const std::wstring& s) const override;
    void Insert(int index, const std::wstring& s) override;
    void InsertObject(int index, const std::wstring& s, void* object) override;

    // Binary search of a sorted list: true when found; index is the place.
    bool Find(const std::wstring& s, int& index) const;
    void Sort();
    bool Sorted() const { return sorted_; }
    void SetSorted(bool value);
    bool CaseSensitive() const { return caseSensitive_; }
    void SetCaseSensitive(bool value);
    TDuplicates Duplicates = TDuplicates::dupIgnore;
    int Capacity() const { return capacity_; }

    std::function<void(TUniStringList&)> OnChange;
    std::function<void(TUniStringList&)> OnChanging;

protected:
    virtual void Changed();
    virtual void Changing();
    void CheckIndex(int index) const;

private:
    struct Item {
        std::wstring text;
        void* object = nullptr;
    };
    void InsertItem(int index, const std::wstring& s, void* object);
    void Grow();
    void QuickSort(int l, int r);

    std::vector<Item> items_;
    int capacity_ = 0;
    bool sorted_ = false;
    bool caseSensitive_ = false;
};

// Locale comparisons of wide strings (-1, 0, 1); without the system's wide
// comparison (error 120) the 8-bit comparison is used.
int WideCompareStr(const std::wstring& a, const std::wstring& b);
int WideCompareText(const std::wstring& a, const std::wstring& b);

}  // namespace zip
