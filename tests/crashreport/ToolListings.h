// What the platform's binary tools say about our modules, for comparing the
// crash reporter's texts with them: addr2line's source lines of addresses
// and objdump's instruction listing (Intel syntax), both run on the module
// file, plus the one form in which both instruction texts are compared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tooltest {

// The image base a module file was linked for (the addresses the tools know).
uint32_t LinkedBase(const std::string& File);

struct SourceLine {
    std::string File;  // without folder
    int Line = 0;
    bool Inlined = false;  // the address lies in inlined code
};
// addr2line's (LLVM's) file and line of each address of the module loaded
// at LoadedBase, in the routine the address lies in: for inlined code the
// outermost call (the line the debug information gives).
std::vector<SourceLine> Addr2Line(uint32_t LoadedBase, const std::string& File, const std::vector<uint32_t>& Addresses);

struct Listed {
    uint32_t Address;
    std::string Text;
};
// objdump's instructions ("address:<tab>text" lines) for the given
// arguments (file, address range, ...).
std::vector<Listed> Objdump(const std::vector<std::string>& Args);

// An instruction text in one form: lower case, numbers without "0x" or "$",
// one blank after the mnemonic, none after commas, no symbol names in "<...>".
std::string NormalInstruction(std::string S);

}  // namespace tooltest
