// Base64 (standard alphabet "A-Za-z0-9+/", "=" padding): bytes to text and
// back. The options cover the ways our callers write and read it: with or
// without padding, in lines of fixed length, and how characters outside the
// alphabet and a short last group are read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rtl {

extern const char kBase64Alphabet[65];

// The 6-bit value of an alphabet character; -1 for any other character ("=" included).
int Base64Index(char c) noexcept;

struct TBase64EncodeOptions {
    bool padding = true;             // fill the last group to four characters with "="
    size_t lineLength = 0;           // characters per line; 0: a single line
    std::string lineBreak = "\r\n";  // put between two lines (not after the last)
};

std::string Base64Encode(const void* data, size_t size, const TBase64EncodeOptions& options = {});
inline std::string Base64Encode(std::string_view bytes, const TBase64EncodeOptions& options = {})
{
    return Base64Encode(bytes.data(), bytes.size(), options);
}

// How a character outside the alphabet is read.
enum class TBase64Invalid {
    Skip,    // passed over (blanks, line breaks, "=", anything else)
    AsZero,  // taken as the value 0 in its place
    Stop,    // ends the text: what came before it is decoded, its last group by the tail rule
};

// How a last group of one to three characters is read.
enum class TBase64Tail {
    Partial,  // two or three characters give one or two bytes; a single one is dropped
    Drop,     // dropped: only complete groups of four give bytes
    Strict,   // as Partial, but a single character or unused bits that are not 0 fail
};

struct TBase64DecodeOptions {
    TBase64Invalid invalid = TBase64Invalid::Skip;
    TBase64Tail tail = TBase64Tail::Partial;
};

// Decodes text into bytes; false (bytes untouched) only where the tail is Strict and broken.
bool Base64Decode(std::string_view text, std::string& bytes, const TBase64DecodeOptions& options = {});

}  // namespace rtl
