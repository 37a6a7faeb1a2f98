#include "webtransfer/WtBase64.h"

namespace webtransfer {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

void EncodeBase64Group(const unsigned char* bytes, int count, char* output)
{
    const unsigned b0 = bytes[0];
    const unsigned b1 = count > 1 ? bytes[1] : 0;
    const unsigned b2 = count > 2 ? bytes[2] : 0;
    output[0] = kAlphabet[b0 >> 2];
    output[1] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    output[2] = count > 1 ? kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=';
    output[3] = count > 2 ? kAlphabet[b2 & 0x3F] : '=';
}

std::string EncodeBase64(const std::string& text)
{
    const size_t n = text.size();
    std::string output(4 * (n / 3) + (n % 3 > 0 ? 4 : 0), '\0');
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t out = 0;
    for (size_t i = 0; i < n; i += 3, out += 4)
        EncodeBase64Group(bytes + i, static_cast<int>(n - i >= 3 ? 3 : n - i), &output[out]);
    return output;
}

}  // namespace webtransfer
