#include "docs/DocBlocks.h"

#include <sstream>

#include "common/TestSupport.h"

namespace doctest {

namespace {

std::string Trimmed(const std::string& Text)
{
    const size_t first = Text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return Text.substr(first, Text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

DocPage ReadDocPage(const std::string& Name)
{
    DocPage page;
    std::istringstream in(testsupport::ReadAll(testsupport::SourceDir() + "\\docs\\" + Name));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        page.Lines.push_back(line);
    }
    DocBlock* open = nullptr;
    for (size_t n = 0; n < page.Lines.size(); ++n) {
        const std::string& text = page.Lines[n];
        if (open == nullptr && text.rfind("```", 0) == 0) {
            std::istringstream info(text.substr(3));
            DocBlock block;
            info >> block.Lang >> block.Path;
            block.Line = static_cast<int>(n) + 1;
            page.Blocks.push_back(block);
            open = &page.Blocks.back();
        } else if (open != nullptr && Trimmed(text) == "```") {
            open = nullptr;
        } else if (open != nullptr) {
            open->Text += text + "\n";
        }
    }
    return page;
}

int DocPage::HeadingLine(const std::string& Heading) const
{
    for (size_t n = 0; n < Lines.size(); ++n) {
        const std::string& line = Lines[n];
        const size_t text = line.find_first_not_of('#');
        if (text > 0 && text != std::string::npos && line[text] == ' ' && Trimmed(line.substr(text)) == Heading)
            return static_cast<int>(n) + 1;
    }
    return 0;
}

std::vector<DocBlock> DocPage::Before(int Line) const
{
    std::vector<DocBlock> result;
    for (const DocBlock& block : Blocks)
        if (block.Line < Line)
            result.push_back(block);
    return result;
}

std::vector<DocBlock> DocPage::After(int Line) const
{
    std::vector<DocBlock> result;
    for (const DocBlock& block : Blocks)
        if (block.Line > Line)
            result.push_back(block);
    return result;
}

std::vector<std::string> Commands(const DocBlock& Block)
{
    std::vector<std::string> commands;
    std::istringstream in(Block.Text);
    std::string line;
    while (std::getline(in, line)) {
        line = Trimmed(line);
        if (!line.empty() && line[0] != '#')
            commands.push_back(line);
    }
    return commands;
}

}  // namespace doctest
