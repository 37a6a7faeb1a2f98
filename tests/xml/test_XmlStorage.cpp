// Tree storage: texts inside and outside their holder, packed attribute
// lines, and the block pool under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "xml/XmlStorage.h"

using namespace xml;

namespace {

std::string Letters(size_t length)
{
    std::string text;
    for (size_t i = 0; i < length; ++i)
        text += static_cast<char>('a' + i % 26);
    if (length > 3)
        text[2] = '\0';  // bytes 0 are text like any other
    return text;
}

}  // namespace

TEST(XmlText, KeepsTextsOfEveryLength)
{
    for (size_t length : {0u, 1u, 7u, 8u, 9u, 255u, 256u, 257u, 5000u}) {
        const std::string text = Letters(length);
        TXmlText held(text);
        EXPECT_EQ(held.View(), text) << length;
        EXPECT_EQ(held.size(), length);
        TXmlText copy(held);
        held = "x";
        EXPECT_EQ(copy.View(), text) << length;
        EXPECT_EQ(held.View(), "x");
    }
}

TEST(XmlText, TakesAPartOfItself)
{
    for (const std::string text : {"abcdef", "abcdefghijklmnopqrstuvwxyz"}) {
        TXmlText held(text);
        held = held.View().substr(1);
        EXPECT_EQ(held.View(), text.substr(1));
        held = held.View().substr(2, 5);
        EXPECT_EQ(held.View(), text.substr(3, 5));
        TXmlText other("0123456789");
        held.Swap(other);
        EXPECT_EQ(held.View(), "0123456789");
        EXPECT_EQ(other.View(), text.substr(3, 5));
    }
}

TEST(XmlLines, ReplacesAppendsAndKeepsOrder)
{
    const std::string longLine = "v=\"" + std::string(300, 'x') + "\"";  // a length past one byte
    TXmlLines lines;
    EXPECT_TRUE(lines.empty());
    lines.Assign({"a=\"1\"", "", longLine});
    lines.Put(1, "b='2'");
    lines.Put(3, "c=3");
    EXPECT_EQ(lines.ToVector(), (std::vector<std::string>{"a=\"1\"", "b='2'", longLine, "c=3"}));
    EXPECT_EQ(lines[2], longLine);
    lines.Put(0, lines[3]);  // a line of the block being replaced
    EXPECT_EQ(lines.ToVector(), (std::vector<std::string>{"c=3", "b='2'", longLine, "c=3"}));
    std::vector<std::string_view> many(300, "k=1");  // a count past one byte
    lines.Assign(many);
    EXPECT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines[299], "k=1");
    lines.clear();
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(lines.size(), 0u);
}

TEST(XmlPool, BlocksStayIntactUnderConcurrentUse)
{
    // Each thread fills its blocks with its own byte and checks them before
    // giving them back; blocks of all sizes, pooled and not, interleave.
    std::atomic<int> damaged{0};
    auto work = [&damaged](unsigned char mark) {
        std::vector<std::pair<unsigned char*, size_t>> held;
        uint32_t state = mark;
        auto giveBack = [&](size_t index) {
            const auto [block, size] = held[index];
            for (size_t k = 0; k < size; ++k)
                if (block[k] != mark) {
                    ++damaged;
                    break;
                }
            pool::Give(block, size);
            held[index] = held.back();
            held.pop_back();
        };
        for (int round = 0; round < 20000; ++round) {
            state = state * 1103515245u + 12345u;
            if (held.size() < 400 && (state >> 16) % 3 != 0) {
                const size_t size = 1 + (state >> 8) % 300;
                auto* block = static_cast<unsigned char*>(pool::Take(size));
                std::memset(block, mark, size);
                held.emplace_back(block, size);
            } else if (!held.empty()) {
                giveBack((state >> 4) % held.size());
            }
        }
        while (!held.empty())
            giveBack(held.size() - 1);
    };
    std::vector<std::thread> threads;
    for (unsigned char mark = 1; mark <= 4; ++mark)
        threads.emplace_back(work, mark);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(damaged.load(), 0);
}
