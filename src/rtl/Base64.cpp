/*
 * Encodes bytes as Base64 text and decodes the text back under the options declared in the header.
 * Encoding packs each group of up to three bytes into 24 bits and emits four 6-bit alphabet
 * characters, using "=" or nothing for the missing ones. When a line length is set, the finished
 * text is then split into lines. Decoding shifts each character's 6-bit value into an accumulator
 * and emits three bytes for every four characters. A leftover of one to three characters is
 * handled by the tail rule.
 */
#include "rtl/Base64.h"

#include <cstdint>
#include <utility>

namespace rtl {

const char kBase64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Index(char c) noexcept
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

std::string Base64Encode(const void* data, size_t size, const TBase64EncodeOptions& options)
{
    const auto* p = static_cast<const uint8_t*>(data);
    std::string text;
    // Four characters per started group of three bytes, padding included; for example, 4 bytes
    // reserve 8 characters.
    text.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        const size_t n = size - i < 3 ? size - i : 3;
        // Missing bytes of a short last group count as 0; for example, the single byte 0x4D gives
        // the indices 19 and 16, so "TQ==".
        const uint32_t v = (uint32_t{p[i]} << 16) | (n > 1 ? uint32_t{p[i + 1]} << 8 : 0u) | (n > 2 ? p[i + 2] : 0u);
        text += kBase64Alphabet[(v >> 18) & 63];
        text += kBase64Alphabet[(v >> 12) & 63];
        if (n > 1)
            text += kBase64Alphabet[(v >> 6) & 63];
        else if (options.padding)
            text += '=';
        if (n > 2)
            text += kBase64Alphabet[v & 63];
        else if (options.padding)
            text += '=';
    }
    // Splitting is skipped when lines are off or the text already fits on one line.
    if (options.lineLength == 0 || text.size() <= options.lineLength)
        return text;
    std::string lines;
    lines.reserve(text.size() + (text.size() / options.lineLength) * options.lineBreak.size());
    for (size_t i = 0; i < text.size(); i += options.lineLength) {
        if (i > 0)
            lines += options.lineBreak;
        // The last line may be shorter, since append stops at the end of the text.
        lines.append(text, i, options.lineLength);
    }
    return lines;
}

bool Base64Decode(std::string_view text, std::string& bytes, const TBase64DecodeOptions& options)
{
    std::string result;
    result.reserve(text.size() / 4 * 3 + 2);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int index = Base64Index(c);
        if (index < 0) {
            if (options.invalid == TBase64Invalid::Skip)
                continue;
            if (options.invalid == TBase64Invalid::Stop)
                break;
            // AsZero puts the value 0 in the character's place, so the group still counts four
            // characters.
            index = 0;
        }
        // After four characters the low 24 bits hold exactly three bytes.
        bits = (bits << 6) | static_cast<uint32_t>(index);
        if (++count == 4) {
            result += static_cast<char>(bits >> 16);
            result += static_cast<char>(bits >> 8);
            result += static_cast<char>(bits);
            bits = 0;
            count = 0;
        }
    }
    if (options.tail == TBase64Tail::Strict) {
        // The unused low bits: 4 of two characters, 2 of three; a single character has no byte.
        if (count == 1 || (count == 2 && (bits & 0xF) != 0) || (count == 3 && (bits & 0x3) != 0))
            return false;
    }
    if (options.tail != TBase64Tail::Drop) {
        if (count == 2) {
            // Two characters carry 12 bits, and the top 8 of them form the byte; three characters
            // carry 18 bits, giving two bytes.
            result += static_cast<char>(bits >> 4);
        } else if (count == 3) {
            result += static_cast<char>(bits >> 10);
            result += static_cast<char>(bits >> 2);
        }
    }
    // The output is assigned only on success, so a Strict failure leaves it unchanged.
    bytes = std::move(result);
    return true;
}

}  // namespace rtl
