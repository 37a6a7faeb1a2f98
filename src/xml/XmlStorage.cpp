/*
 * Hands out small blocks from per-size slabs under one process-wide spin lock, and builds three
 * compact holders on them. A text keeps up to 7 bytes inline or points to a pool block. Attribute
 * lines are one packed block of length-prefixed lines. Owned child node pointers sit in one
 * growable block. Each holder gives its block back with exactly the size it took, because Give
 * decides from that size alone whether the block came from the heap or from a slab. Each holder
 * builds or fills its new block before the old one goes, so a new value may view the old one's
 * bytes.
 */
#include "xml/XmlStorage.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "rtl/SysUtils.h"
#include "xml/XmlDoc.h"

namespace xml {

// ---- Pool -----------------------------------------------------------------

namespace pool {

namespace {

// Because every slab starts on a multiple of this size, masking a block's address with ~(kSlabSize
// - 1) finds its slab header.
constexpr size_t kSlabSize = 65536;  // the allocation granularity: slabs come aligned
// One class per 4-byte step: 64 classes for kLargest 256, class 0 holding 4-byte blocks and class
// 63 256-byte ones.
constexpr size_t kClasses = kLargest / 4;

// At the start of every slab.
struct Slab {
    Slab* prev;  // in the list of its size's slabs that have a free block
    Slab* next;
    void* free;   // given-back blocks, each holding the next one's address
    char* fresh;  // blocks not used yet run from here to end
    char* end;
    // Blocks handed out and not yet given back; when it reaches 0, Give may release the slab.
    uint32_t live;  // blocks taken
    // Read back by Give, which gets only the block's address, to find the block size and the class
    // list.
    uint32_t sizeClass;
};

// slabs counts every slab of the class, open or full, so Give can tell when a slab is the last
// one.
struct SizeClass {
    Slab* open = nullptr;  // slabs with a free block
    size_t slabs = 0;
};

// Held for a few pointer updates at a time: a spin lock that yields the
// processor while another thread holds it.
std::atomic<bool> g_busy{false};
// Indexed by ClassOf, and touched only while a Hold is alive.
SizeClass g_classes[kClasses];

// Rounds up to the next multiple of 4 and numbers from 0: sizes 1-4 give class 0, 5-8 class 1, 256
// class 63. Size 0 would wrap, so Take raises it to 1 first.
size_t ClassOf(size_t size) noexcept { return (size + 3) / 4 - 1; }

size_t BlockSizeOf(size_t sizeClass) noexcept { return (sizeClass + 1) * 4; }

// A slab can give no block when its free list is empty and the untouched tail is shorter than one
// block; those leftover tail bytes stay unused.
bool Full(const Slab* slab, size_t blockSize) noexcept
{
    return !slab->free && static_cast<size_t>(slab->end - slab->fresh) < blockSize;
}

// Pushes onto the front of the open list, so Take serves the most recently opened slab first.
void Open(SizeClass& cls, Slab* slab) noexcept
{
    slab->prev = nullptr;
    slab->next = cls.open;
    if (cls.open)
        cls.open->prev = slab;
    cls.open = slab;
}

// Unlinks from anywhere in the doubly linked open list in constant time; the cleared links leave
// no stale neighbours behind.
void Close(SizeClass& cls, Slab* slab) noexcept
{
    if (slab->prev)
        slab->prev->next = slab->next;
    else
        cls.open = slab->next;
    if (slab->next)
        slab->next->prev = slab->prev;
    slab->prev = slab->next = nullptr;
}

// Commits a whole slab at once, carves nothing yet (fresh runs from the header to the end), links
// it as open and counts it. It returns nullptr when the system refuses the memory, which Take
// turns into std::bad_alloc. The caller must hold the lock.
Slab* NewSlab(size_t sizeClass) noexcept
{
    void* memory = VirtualAlloc(nullptr, kSlabSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!memory)
        return nullptr;
    auto* slab = static_cast<Slab*>(memory);
    // Rounding the header up to 8 bytes keeps blocks whose size is a multiple of 8 on 8-byte
    // boundaries.
    const size_t header = (sizeof(Slab) + 7) & ~size_t{7};
    slab->free = nullptr;
    slab->fresh = static_cast<char*>(memory) + header;
    slab->end = static_cast<char*>(memory) + kSlabSize;
    slab->live = 0;
    slab->sizeClass = static_cast<uint32_t>(sizeClass);
    SizeClass& cls = g_classes[sizeClass];
    Open(cls, slab);
    ++cls.slabs;
    return slab;
}

// Scoped lock over g_busy. The exchange tests and takes the flag in one step. The inner loop only
// reads until the flag looks free, yielding meanwhile, then the exchange retries. The release
// store makes the holder's pointer updates visible to the next one. Not copyable, so exactly one
// object releases.
class Hold {
public:
    Hold() noexcept
    {
        while (g_busy.exchange(true, std::memory_order_acquire))
            while (g_busy.load(std::memory_order_relaxed))
                SwitchToThread();
    }
    ~Hold() { g_busy.store(false, std::memory_order_release); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

}  // namespace

// Sizes above kLargest bypass both the pool and the lock. Otherwise the block comes from the first
// open slab of the class, or from a new slab: a given-back block first, else the next untouched
// one. A slab that can give no more leaves the open list. Example: Take(10) uses class 2 and a
// 12-byte block.
void* Take(size_t size)
{
    if (size > kLargest)
        return ::operator new(size);
    if (size == 0)
        size = 1;
    const size_t sizeClass = ClassOf(size);
    const size_t blockSize = BlockSizeOf(sizeClass);
    // Released by its destructor, also when bad_alloc is thrown below.
    Hold hold;
    SizeClass& cls = g_classes[sizeClass];
    Slab* slab = cls.open ? cls.open : NewSlab(sizeClass);
    if (!slab)
        throw std::bad_alloc();
    void* block;
    if (slab->free) {
        block = slab->free;
        // Pops the free list: the popped block's first bytes hold the next free block's address.
        std::memcpy(&slab->free, block, sizeof(void*));
    } else {
        block = slab->fresh;
        slab->fresh += blockSize;
    }
    ++slab->live;
    if (Full(slab, blockSize))
        Close(cls, slab);
    return block;
}

// Null is ignored. size must be the one passed to Take, since only it selects between the heap and
// the pool; a small block's class is then read from its slab header.
void Give(void* block, size_t size) noexcept
{
    if (!block)
        return;
    if (size > kLargest) {
        ::operator delete(block);
        return;
    }
    auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~(kSlabSize - 1));
    const size_t blockSize = BlockSizeOf(slab->sizeClass);
    Hold hold;
    SizeClass& cls = g_classes[slab->sizeClass];
    // Checked before the push, since afterwards the slab is never full; a slab that was full is
    // off the open list and must rejoin it.
    const bool wasFull = Full(slab, blockSize);
    // Pushes the block by writing the old free-list head into its first bytes.
    std::memcpy(block, &slab->free, sizeof(void*));
    slab->free = block;
    --slab->live;
    if (wasFull)
        Open(cls, slab);
    // An empty slab goes back to the system unless it is its size's last.
    if (slab->live == 0 && cls.slabs > 1) {
        // Unlinked before release so no list keeps a pointer into freed memory; a slab reopened
        // just above is unlinked here too.
        Close(cls, slab);
        --cls.slabs;
        VirtualFree(slab, 0, MEM_RELEASE);
    }
}

}  // namespace pool

// ---- Text -----------------------------------------------------------------

void TXmlText::SetInline(const char* data, size_t length) noexcept
{
    // Zero-filled, so the unused inline bytes are 0. Example: "abc" becomes 'a', 'b', 'c', four
    // zero bytes, then 0x83.
    unsigned char bytes[8] = {};
    rtl::CopyBytes(bytes, data, std::min<size_t>(length, 7));
    // The top bit marks the inline form; the length fits the low 7 bits only because Assign passes
    // at most 7.
    bytes[7] = static_cast<unsigned char>(0x80 | length);
    std::memcpy(bytes_, bytes, sizeof bytes);
}

// Meaningful only in the pool form; it reads the address stored at the start of bytes_.
const char* TXmlText::Block() const noexcept
{
    const char* block;
    std::memcpy(&block, bytes_, sizeof block);
    return block;
}

// Inline: the low 7 bits of the last byte. Pool: the 32-bit length at offset 4.
size_t TXmlText::size() const noexcept
{
    if (Inline())
        return bytes_[7] & 0x7F;
    uint32_t length;
    std::memcpy(&length, bytes_ + 4, sizeof length);
    return length;
}

std::string_view TXmlText::View() const noexcept
{
    if (Inline())
        return {reinterpret_cast<const char*>(bytes_), static_cast<size_t>(bytes_[7] & 0x7F)};
    return {Block(), size()};
}

// Gives a pool block back with size(), which equals the size Assign passed to Take; afterwards the
// holder is in the inline empty form.
void TXmlText::clear() noexcept
{
    if (!Inline())
        pool::Give(const_cast<char*>(Block()), size());
    SetEmpty();
}

void TXmlText::Assign(std::string_view text)
{
    // Texts of 0 to 7 bytes stay inline, so an empty text never takes a block.
    if (text.size() <= 7) {
        char copy[8];  // the text may lie in this holder
        rtl::CopyBytes(copy, text.data(), text.size());
        clear();
        SetInline(copy, text.size());
        return;
    }
    // Rejected before anything changes, so the old value survives the exception.
    if (text.size() >= 0x80000000u)
        throw std::length_error("XML text too long");
    // Taken and filled before clear, so text may view this holder's own old block; if Take throws,
    // the old value stays.
    auto* block = static_cast<char*>(pool::Take(text.size()));
    rtl::CopyBytes(block, text.data(), text.size());
    clear();
    const auto length = static_cast<uint32_t>(text.size());
    std::memcpy(bytes_, &block, sizeof block);
    std::memcpy(bytes_ + 4, &length, sizeof length);
}

// ---- Attribute lines ------------------------------------------------------

namespace {

// Counts and lengths: one byte below 255, else 255 and four bytes.
size_t NumberBytes(size_t value) noexcept { return value < 255 ? 1 : 5; }

// Returns the position after the number. Example: 20 takes one byte, 0x14; 300 takes 255 followed
// by 300 as a 4-byte integer in host byte order.
unsigned char* PutNumber(unsigned char* at, size_t value) noexcept
{
    if (value < 255) {
        *at = static_cast<unsigned char>(value);
        return at + 1;
    }
    *at = 255;
    const auto wide = static_cast<uint32_t>(value);
    std::memcpy(at + 1, &wide, sizeof wide);
    return at + 5;
}

// Inverse of PutNumber: a first byte of 255 means the next four bytes hold the value.
const unsigned char* GetNumber(const unsigned char* at, size_t& value) noexcept
{
    if (*at < 255) {
        value = *at;
        return at + 1;
    }
    uint32_t wide;
    std::memcpy(&wide, at + 1, sizeof wide);
    value = wide;
    return at + 5;
}

}  // namespace

// The count is the block's first number; no block means no lines.
size_t TXmlLines::size() const noexcept
{
    size_t count = 0;
    if (block_)
        GetNumber(block_, count);
    return count;
}

std::string_view TXmlLines::Iterator::operator*() const noexcept
{
    size_t length;
    const unsigned char* text = GetNumber(at_, length);
    return {reinterpret_cast<const char*>(text), length};
}

// Steps over the length prefix and the line's bytes to the next prefix, and counts down left_.
// operator!= compares only left_, so an iterator past every line equals end().
TXmlLines::Iterator& TXmlLines::Iterator::operator++() noexcept
{
    size_t length;
    at_ = GetNumber(at_, length) + length;
    --left_;
    return *this;
}

TXmlLines::Iterator TXmlLines::begin() const noexcept
{
    if (!block_)
        return end();
    size_t count;
    const unsigned char* first = GetNumber(block_, count);
    return Iterator(first, count);
}

// Recomputes the block's byte size from its contents with the same sum Assign used to take it, so
// clear gives it back with the right size. Example: "a=1" and "b=22" give 1 + (1+3) + (1+4) = 10
// bytes.
size_t TXmlLines::BlockSize() const noexcept
{
    const size_t count = size();
    size_t bytes = NumberBytes(count);
    for (auto it = begin(); it != end(); ++it)
        bytes += NumberBytes((*it).size()) + (*it).size();
    return bytes;
}

// Walks from the first line, so each lookup costs index steps; index must be below size().
std::string_view TXmlLines::operator[](size_t index) const noexcept
{
    auto it = begin();
    for (size_t i = 0; i < index; ++i)
        ++it;
    return *it;
}

std::vector<std::string> TXmlLines::ToVector() const
{
    std::vector<std::string> lines;
    lines.reserve(size());
    for (std::string_view line : *this)
        lines.emplace_back(line);
    return lines;
}

// An empty vector leaves no block, which is how empty() knows there are no lines. The new block is
// built and filled before clear, so lines may view the old block.
void TXmlLines::Assign(const std::vector<std::string_view>& lines)
{
    unsigned char* block = nullptr;
    if (!lines.empty()) {
        size_t bytes = NumberBytes(lines.size());
        for (std::string_view line : lines)
            bytes += NumberBytes(line.size()) + line.size();
        block = static_cast<unsigned char*>(pool::Take(bytes));
        unsigned char* at = PutNumber(block, lines.size());
        for (std::string_view line : lines) {
            at = PutNumber(at, line.size());
            rtl::CopyBytes(at, line.data(), line.size());
            at += line.size();
        }
    }
    clear();
    block_ = block;
}

void TXmlLines::Put(size_t index, std::string_view line)
{
    // These views point into the current block. An index above size() also appends.
    std::vector<std::string_view> lines;
    lines.reserve(size() + 1);
    for (std::string_view existing : *this)
        lines.push_back(existing);
    if (index < lines.size())
        lines[index] = line;
    else
        lines.push_back(line);
    Assign(lines);  // builds the new block before the old one goes
}

void TXmlLines::clear() noexcept
{
    if (!block_)
        return;
    pool::Give(block_, BlockSize());
    block_ = nullptr;
}

// ---- Children -------------------------------------------------------------

void TXmlChildren::insert(size_t index, TXmlNode* node)
{
    // A full list, including one with no block yet, grows its capacity 0 → 2 → 4 → 8. The count
    // and items are copied over, and the old block goes back with the size of its old capacity.
    const size_t count = size();
    const size_t capacity = block_ ? block_[1] : 0;
    if (count == capacity) {
        const size_t grown = capacity < 2 ? 2 : capacity * 2;
        auto* block = static_cast<uintptr_t*>(pool::Take(BlockSize(grown)));
        block[0] = count;
        block[1] = grown;
        if (count > 0)
            std::memcpy(block + 2, Items(), count * sizeof(TXmlNode*));
        if (block_)
            pool::Give(block_, BlockSize(capacity));
        block_ = block;
    }
    TXmlNode** items = Items();
    // Shifts the items from index on up one slot. index must not exceed count; index equal to
    // count moves nothing.
    std::memmove(items + index + 1, items + index, (count - index) * sizeof(TXmlNode*));
    items[index] = node;
    block_[0] = count + 1;
}

// Closes the gap by shifting later items down. The block and its capacity stay even when the count
// drops to 0. index must be below size().
TXmlNode* TXmlChildren::release(size_t index) noexcept
{
    TXmlNode** items = Items();
    TXmlNode* node = items[index];
    const size_t count = size();
    std::memmove(items + index, items + index + 1, (count - index - 1) * sizeof(TXmlNode*));
    block_[0] = count - 1;
    return node;
}

void TXmlChildren::erase(size_t index) noexcept { delete release(index); }

void TXmlChildren::clear() noexcept
{
    if (!block_)
        return;
    // The list is empty before the nodes go, as it would be for a vector
    // of owning pointers.
    uintptr_t* block = block_;
    block_ = nullptr;
    auto** items = reinterpret_cast<TXmlNode**>(block + 2);
    // Count and capacity are read from the local block, since block_ is already null.
    for (size_t i = 0; i < block[0]; ++i)
        delete items[i];
    pool::Give(block, BlockSize(block[1]));
}

}  // namespace xml
