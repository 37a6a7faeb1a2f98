// Compact storage of the XML tree. A large document is mostly small pieces:
// nodes, names, values and attribute lines. They are kept in blocks of a
// pool without a header per block, texts of up to 7 bytes inside their
// holder, attribute lines packed into one block and child lists into another,
// so that a loaded tree takes little more memory than the document's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace xml {

class TXmlNode;

// Blocks of up to kLargest bytes come from 64 KiB slabs, each slab holding
// blocks of one size (a multiple of 4; blocks whose size is a multiple of 8
// are 8-byte aligned); larger blocks come from the heap. A block is given
// back with the size it was taken with. Safe to use from several threads.
namespace pool {
constexpr size_t kLargest = 256;
void* Take(size_t size);
void Give(void* block, size_t size) noexcept;
}  // namespace pool

// A text: up to 7 bytes inside the holder, longer ones in a pool block.
class TXmlText {
public:
    TXmlText() noexcept { SetEmpty(); }
    TXmlText(std::string_view text) : TXmlText() { Assign(text); }
    TXmlText(const TXmlText& other) : TXmlText() { Assign(other.View()); }
    TXmlText& operator=(const TXmlText& other)
    {
        Assign(other.View());
        return *this;
    }
    TXmlText& operator=(std::string_view text)
    {
        Assign(text);
        return *this;
    }
    ~TXmlText() { clear(); }

    std::string_view View() const noexcept;
    operator std::string_view() const noexcept { return View(); }
    std::string Str() const { return std::string(View()); }
    size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    char operator[](size_t index) const noexcept { return View()[index]; }
    void clear() noexcept;
    void Assign(std::string_view text);
    void Swap(TXmlText& other) noexcept
    {
        unsigned char bytes[8];
        std::memcpy(bytes, bytes_, 8);
        std::memcpy(bytes_, other.bytes_, 8);
        std::memcpy(other.bytes_, bytes, 8);
    }

private:
    // Inline form: the bytes, then 0x80 | length in the last byte. Pool
    // form: the block's address and the length (below 2^31, so that the
    // last byte keeps its top bit clear).
    bool Inline() const noexcept { return (bytes_[7] & 0x80) != 0; }
    void SetInline(const char* data, size_t length) noexcept;
    void SetEmpty() noexcept
    {
        const uint64_t empty = uint64_t{0x80} << 56;  // length 0 in the last byte
        std::memcpy(bytes_, &empty, sizeof empty);
    }
    const char* Block() const noexcept;

    alignas(4) unsigned char bytes_[8];
};

// Attribute lines ("name=value", the value with its quotes and references),
// packed into one pool block: a count, then each line's length and bytes
// (counts and lengths in one byte while they are below 255).
class TXmlLines {
public:
    TXmlLines() noexcept = default;
    TXmlLines(const TXmlLines&) = delete;
    TXmlLines& operator=(const TXmlLines&) = delete;
    ~TXmlLines() { clear(); }

    size_t size() const noexcept;
    bool empty() const noexcept { return block_ == nullptr; }
    std::string_view operator[](size_t index) const noexcept;
    std::vector<std::string> ToVector() const;
    void Assign(const std::vector<std::string_view>& lines);
    // Replaces line index, or appends a line when index is size().
    void Put(size_t index, std::string_view line);
    void clear() noexcept;

    // Forward iteration over the lines.
    class Iterator {
    public:
        Iterator(const unsigned char* at, size_t left) noexcept : at_(at), left_(left) {}
        std::string_view operator*() const noexcept;
        Iterator& operator++() noexcept;
        bool operator!=(const Iterator& other) const noexcept { return left_ != other.left_; }

    private:
        const unsigned char* at_;
        size_t left_;
    };
    Iterator begin() const noexcept;
    Iterator end() const noexcept { return Iterator(nullptr, 0); }

private:
    size_t BlockSize() const noexcept;

    unsigned char* block_ = nullptr;
};

// The children of a node, which it owns: a count, a capacity and the node
// addresses in one block.
class TXmlChildren {
public:
    TXmlChildren() noexcept = default;
    TXmlChildren(const TXmlChildren&) = delete;
    TXmlChildren& operator=(const TXmlChildren&) = delete;
    ~TXmlChildren() { clear(); }

    size_t size() const noexcept { return block_ ? block_[0] : 0; }
    bool empty() const noexcept { return size() == 0; }
    TXmlNode* operator[](size_t index) const noexcept { return Items()[index]; }
    TXmlNode* front() const noexcept { return Items()[0]; }
    TXmlNode* const* begin() const noexcept { return Items(); }
    TXmlNode* const* end() const noexcept { return block_ ? Items() + size() : nullptr; }

    // Takes ownership at the given position (the end for push_back).
    void insert(size_t index, TXmlNode* node);
    void push_back(TXmlNode* node) { insert(size(), node); }
    // Frees the node at index.
    void erase(size_t index) noexcept;
    // Gives up the node at index without freeing it.
    TXmlNode* release(size_t index) noexcept;
    // Frees every node.
    void clear() noexcept;

private:
    TXmlNode** Items() const noexcept { return block_ ? reinterpret_cast<TXmlNode**>(block_ + 2) : nullptr; }
    static size_t BlockSize(size_t capacity) noexcept { return (2 + capacity) * sizeof(void*); }

    // [0] count, [1] capacity, then the addresses.
    uintptr_t* block_ = nullptr;
};

}  // namespace xml
