// The crash reporter's small string library. It stands apart from the class
// library's formatting so that it works while a crash is being handled. All
// strings are 8-bit ANSI text; positions are 1-based unless said otherwise.
// No routine raises: bad positions, empty inputs and missing fields give 0,
// -1, false or an empty string.
#pragma once

#include <bitset>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace crashreport {

// A set of byte values (bit n for byte n).
using TCharSet = std::bitset<256>;
TCharSet MakeCharSet(std::string_view bytes);

// Trimming and removing.
void TrimStr(std::string& S);  // bytes 0..32 off both ends
std::string TrimmedStr(std::string_view S);
bool RemoveChar(std::string& S, char C);  // true when anything was deleted
bool RemoveCharSet(std::string& S, const TCharSet& Set);
// Removes blanks, control characters and empty fields around each separator
// and at both ends ("a | |b" becomes "a|b").
void TidySeparatedList(std::string& S, char Sep);

// Replacing and cutting. With ReScan the search resumes inside the inserted
// text, so that repeated patterns collapse ("  " by " " turns any run of
// blanks into one). True when anything was replaced.
bool ReplaceStr(std::string& S, std::string_view Find, std::string_view Repl, bool ReScan = false);
bool ReplaceText(std::string& S, std::string_view Find, std::string_view Repl, bool ReScan = false);
std::string DeletedStr(std::string_view S, int Index, int Count);
void KeepSubStr(std::string& S, int Index, int Count);
std::string RightStr(std::string_view S, int N);

// Case. Case-insensitive comparisons fold through the Windows-1252 lower-case table.
char UpCaseChar(char C);
std::string UpCaseStr(std::string_view S);
std::string LowCaseStr(std::string_view S);
char LowCaseChar(char C);
bool IsTextEqual(std::string_view A, std::string_view B);

// Searching. FromPos greater than ToPos searches backwards (the match nearest
// to FromPos); a FromPos or ToPos of 0 gives 0.
int PosStr(std::string_view Sub, std::string_view S, int FromPos = 1, int ToPos = INT_MAX);
int PosText(std::string_view Sub, std::string_view S, int FromPos = 1, int ToPos = INT_MAX);
// The search core: 0-based start of the match or -1. A length of 0 means the
// buffer is zero-terminated.
int PosBuf(const char* Pattern, const char* Text, int PatternLen, int ToIndex, int FromIndex, bool IgnoreCase,
           int TextLen);
bool StrBeginsWith(std::string_view Prefix, std::string_view S);
bool TextBeginsWith(std::string_view Prefix, std::string_view S);
int PosCharSet(const TCharSet& Set, std::string_view S, int FromPos = 1, int ToPos = INT_MAX);

// Numbers as text. Len > 0 fills on the left, Len <= 0 on the right, up to
// abs(Len) characters. Hexadecimal is lower case with "$" in front; the width
// never counts the "$".
std::string PadStr(std::string_view S, int Len, char Fill = ' ');
std::string IntToStrPad(int32_t Value, int Len = 0, char Fill = ' ');
std::string UIntToStrPad(uint32_t Value, int Len = 0, char Fill = ' ');
std::string Int64ToStrPad(int64_t Value, int Len = 0, char Fill = ' ');
std::string IntToHexPad(int32_t Value, int Len = 0, char Fill = '0');
std::string UIntToHexPad(uint32_t Value, int Len = 0, char Fill = '0');
std::string Int64ToHexPad(uint64_t Value, int Len = 0, char Fill = '0');
std::string BoolToPlusMinus(bool Value);
// Decimal or hexadecimal digits to a number; no digits count as 0, a leading
// "-" negates. Never fails.
int32_t DigitsToInt(bool Hex, const char* P, int Len);
// "1023 Bytes", "1,50 KB", "2,00 MB", "1,00 GB" (the locale's decimal separator).
std::string SizeToText(int64_t N);

// Separated lists; fields count from 1.
int SubStrCount(std::string_view S, char Sep);
std::string SubStr(std::string_view S, int N, char Sep);
bool ContainsSubStr(std::string_view S, std::string_view Value, char Sep);
bool ContainsSubText(std::string_view S, std::string_view Value, char Sep);

// The name of a file without any folder part: what follows the last "\",
// "/" or ":" (a drive). Empty when that names no file: empty, only dots and
// blanks ("." and ".." name folders; the system reads "..." as one), or a
// device's name ("NUL", "com1.zip", ...: rtl::IsDeviceFileName).
std::string BareFileName(std::string_view Name);

// System texts and conversions.
std::string ErrorText(uint32_t Code);  // the system's message, one line
std::string AnsiToWideBytes(std::string_view S, bool AddTerminator);
// The low byte of each code unit: it truncates, it does not convert
// (rtl::WideToString converts through the ANSI code page).
std::string WideToAnsi(const wchar_t* P);

// Texts that must not appear plainly in the binary (names resolved at run
// time) are kept scrambled, each byte XOR 0x55, built at compile time.
template <size_t N>
struct TScrambledText {
    char bytes[N - 1];
    consteval TScrambledText(const char (&plain)[N]) : bytes{}
    {
        for (size_t i = 0; i + 1 < N; ++i)
            bytes[i] = static_cast<char>(plain[i] ^ 0x55);
    }
    std::string Plain() const
    {
        std::string s(bytes, N - 1);
        for (char& c : s)
            c = static_cast<char>(c ^ 0x55);
        return s;
    }
};

}  // namespace crashreport
