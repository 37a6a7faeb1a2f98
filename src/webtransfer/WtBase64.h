// Base64 encoding (standard alphabet, "=" padding) of 8-bit text, used for
// the credentials of the HTTP Basic authorization header.
#pragma once

#include <string>

namespace webtransfer {

// Base64 of the bytes of text.
std::string EncodeBase64(const std::string& text);

// Writes four output characters for one group of 1 to 3 bytes (padded with "=").
void EncodeBase64Group(const unsigned char* bytes, int count, char* output);

}  // namespace webtransfer
