/*
 * Runs LLVM's addr2line and MinGW's objdump on a 32-bit module file, turns their text output into
 * records, and puts instruction texts into one comparable form. Addr2Line first reads the module's
 * linked image base from its PE headers, so that addresses taken from the loaded module can be
 * moved to the addresses the tools know. Objdump keeps only lines that begin with a hex address
 * followed by a colon and a tab. Both functions check the tool's exit code with a test expectation
 * and still parse whatever the tool printed.
 */
#include "crashreport/ToolListings.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/TestSupport.h"

namespace tooltest {

uint32_t LinkedBase(const std::string& File)
{
    const std::string bytes = testsupport::ReadAll(File);
    IMAGE_DOS_HEADER dos;
    // The DOS header's e_lfanew gives the file offset of the PE headers, which are read in their
    // 32-bit layout.
    std::memcpy(&dos, bytes.data(), sizeof dos);
    IMAGE_NT_HEADERS32 nt;
    std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof nt);
    return nt.OptionalHeader.ImageBase;
}

std::vector<SourceLine> Addr2Line(uint32_t LoadedBase, const std::string& File, const std::vector<uint32_t>& Addresses)
{
    // Unsigned arithmetic wraps, so the shift also works when the module was loaded above its
    // linked base: linked 0x400000 and loaded 0x1200000 turn 0x1201234 into 0x401234.
    const uint32_t shift = LinkedBase(File) - LoadedBase;
    // -a heads each address's frames with the address, -i lists the frames
    // of inlined calls, innermost first: the last one is the routine's own.
    std::vector<std::string> args{"-a", "-i", "-e", testsupport::UnixPathOf(File)};
    for (uint32_t a : Addresses) {
        char text[16];
        // "0x" plus at most eight hex digits and the terminator fit in the 16 bytes.
        std::snprintf(text, sizeof text, "0x%x", a + shift);
        args.push_back(text);
    }
    // LLVM's addr2line: binutils' (2.40) names the wrong file for the rows
    // of a DWARF 5 line table that use the table's file 1 without setting
    // it, where that is not the source file.
    std::string out;
    EXPECT_EQ(0, testsupport::RunHost("/usr/bin/llvm-addr2line", args, "", &out)) << out;
    std::vector<SourceLine> lines;
    int frames = 0;
    for (std::string line : testsupport::SplitLines(out)) {
        // Each "0x" header line opens one entry, so the result has one entry per address, in
        // order.
        if (line.compare(0, 2, "0x") == 0) {
            lines.emplace_back();
            frames = 0;
            continue;
        }
        // Anything printed before the first address header is ignored.
        if (lines.empty())
            continue;
        // Cutting at the first " (" leaves "path:line", so the rfind below finds the colon before
        // the line number.
        if (const size_t blank = line.find(" ("); blank != std::string::npos)
            line.resize(blank);  // "(discriminator n)"
        const size_t colon = line.rfind(':');
        SourceLine s;
        if (colon != std::string::npos) {
            const std::string path = line.substr(0, colon);
            // When the path has no '/', npos + 1 wraps to 0 and the whole path is kept.
            s.File = path.substr(path.find_last_of('/') + 1);
            s.Line = std::atoi(line.c_str() + colon + 1);
        }
        s.Inlined = frames++ > 0;
        // Each frame overwrites the entry, so the last frame listed is the one kept. With two
        // frames, the second is stored with Inlined true.
        lines.back() = s;
    }
    return lines;
}

std::vector<Listed> Objdump(const std::vector<std::string>& Args)
{
    // --no-show-raw-insn leaves only the instruction text after the tab.
    std::vector<std::string> args{"-d", "-z", "-M", "intel", "--no-show-raw-insn"};
    args.insert(args.end(), Args.begin(), Args.end());
    std::string out;
    EXPECT_EQ(0, testsupport::RunHost("/usr/bin/i686-w64-mingw32-objdump", args, "", &out)) << out;
    std::vector<Listed> list;
    for (const std::string& line : testsupport::SplitLines(out)) {
        const size_t colon = line.find(":\t");
        if (colon == std::string::npos)
            continue;
        char* end = nullptr;
        const unsigned long a = std::strtoul(line.c_str(), &end, 16);
        // The address must end exactly at the colon. Label lines such as "00401000 <_main>:" have
        // no ":\t" and are already skipped above.
        if (end != line.c_str() + colon)
            continue;
        // colon + 2 steps past the ':' and the tab.
        list.push_back({static_cast<uint32_t>(a), line.substr(colon + 2)});
    }
    return list;
}

std::string NormalInstruction(std::string S)
{
    // For example, "MOV    EAX,DWORD PTR [ebp+0x8] <f+0x8>" becomes "mov eax,dword ptr [ebp+8]".
    if (const size_t sym = S.find(" <"); sym != std::string::npos)
        S.resize(sym);
    std::string r;
    for (size_t i = 0; i < S.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(S[i])));
        // A "0x" prefix is dropped only where it starts a number, not inside a name such as
        // "r10x".
        if (c == '$' || (c == '0' && i + 1 < S.size() && S[i + 1] == 'x' &&
                         (i == 0 || !std::isalnum(static_cast<unsigned char>(S[i - 1]))))) {
            if (c == '0')
                ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!r.empty() && r.back() != ' ' && r.back() != ',')
                r += ' ';
            continue;
        }
        // A blank before a comma is removed, so "a , b" and "a,b" come out the same.
        if (c == ',' && !r.empty() && r.back() == ' ')
            r.pop_back();
        r += c;
    }
    // Trailing whitespace leaves at most one blank, and this loop removes it.
    while (!r.empty() && r.back() == ' ')
        r.pop_back();
    return r;
}

}  // namespace tooltest
