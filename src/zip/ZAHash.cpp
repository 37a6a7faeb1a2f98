#include "zip/ZAHash.h"

#include <array>
#include <cctype>

namespace zip {

namespace {

std::array<const THashDesc*, MaxHashId + 1> g_hashes{};

bool IsValidSlot(const THashDesc* descriptor, int id)
{
    return descriptor != nullptr && descriptor->HSig == HashSignature && descriptor->HAlgNum == id;
}

std::string UpperCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

void RegisterHash(int id, const THashDesc* descriptor)
{
    if (id < 0 || id > MaxHashId || descriptor == nullptr)
        return;
    if (descriptor->HAlgNum != id || descriptor->HSig != HashSignature || descriptor->HDVersion != HashVersion ||
        descriptor->HDSize != sizeof(THashDesc))
        return;
    g_hashes[id] = descriptor;
}

const THashDesc* FindHashById(int id)
{
    const int slot = id & 0xFF;
    if (slot > MaxHashId)
        return nullptr;
    const THashDesc* descriptor = g_hashes[slot];
    return IsValidSlot(descriptor, slot) ? descriptor : nullptr;
}

std::string HashName(const THashDesc& descriptor)
{
    const size_t length = descriptor.HNameLen <= MaxHashNameLength ? descriptor.HNameLen : MaxHashNameLength;
    return std::string(descriptor.HName, length);
}

const THashDesc* FindHashByName(const std::string& name)
{
    const std::string wanted = UpperCase(name.substr(0, MaxHashNameLength));
    for (int id = 0; id <= MaxHashId; ++id) {
        const THashDesc* descriptor = g_hashes[id];
        if (IsValidSlot(descriptor, id) && UpperCase(HashName(*descriptor)) == wanted)
            return descriptor;
    }
    return nullptr;
}

void HashBuffer(const THashDesc& descriptor, const void* data, uint32_t length, THashDigest& digest)
{
    THashContext context;
    descriptor.HInit(context);
    descriptor.HUpdate(context, data, length);
    descriptor.HFinal(context, digest);
}

void InitializeZAHash() {}

void FinalizeZAHash() { g_hashes.fill(nullptr); }

int CCheck(int code)
{
    if (code < 0)
        throw ECompressionError("error");
    return code;
}

int DCheck(int code)
{
    if (code < 0)
        throw EDecompressionError("error");
    return code;
}

}  // namespace zip
