#include "webtransfer/WtBase64.h"

#include <cstring>

#include "rtl/Base64.h"

namespace webtransfer {

void EncodeBase64Group(const unsigned char* bytes, int count, char* output)
{
    const std::string group = rtl::Base64Encode(bytes, static_cast<size_t>(count < 1 ? 1 : count > 3 ? 3 : count));
    std::memcpy(output, group.data(), 4);
}

std::string EncodeBase64(const std::string& text) { return rtl::Base64Encode(text); }

}  // namespace webtransfer
