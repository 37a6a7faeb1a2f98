// The fenced blocks of a page under docs/, as the tests that run a page's
// examples read them: "```LANG [PATH]" opens a block, "```" closes it; PATH
// names the file the block's text is (relative to the example's work folder).
#pragma once

#include <string>
#include <vector>

namespace doctest {

struct DocBlock {
    std::string Lang;  // "ini", "sh", ... ("" when none)
    std::string Path;  // the file the block is, "" when it names none
    std::string Text;  // its lines, each ended by "\n"
    int Line = 0;      // the line of its opening fence (1-based)
};

struct DocPage {
    std::vector<DocBlock> Blocks;  // in page order
    std::vector<std::string> Lines;

    // The line of the heading whose text (after the "#"s) is Heading; 0 when
    // the page has none.
    int HeadingLine(const std::string& Heading) const;
    // The blocks above or below a line.
    std::vector<DocBlock> Before(int Line) const;
    std::vector<DocBlock> After(int Line) const;
};

// docs\<Name> of the source tree.
DocPage ReadDocPage(const std::string& Name);

// The commands of a shell block: its lines without comments and blank lines.
std::vector<std::string> Commands(const DocBlock& Block);

}  // namespace doctest
