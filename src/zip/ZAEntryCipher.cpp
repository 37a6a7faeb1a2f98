#include "zip/ZAEntryCipher.h"

#include "zip/ZAUtils.h"

namespace zip {

namespace {

TZAAESCipherFactory g_aesFactory = nullptr;

class TZAClassicCipher : public TZAEntryCipher {
public:
    uint32_t HeaderSize() const override { return 12; }
    uint32_t TrailerSize() const override { return 0; }

    bool CheckPassword(rtl::TStream& archive, const std::string& password, const TZADirItem& item) override
    {
        uint8_t header[12];
        if (archive.Read(header, 12) != 12)
            return false;
        InitKeys(keys_, password);
        DecryptBuffer(header, 12, keys_);
        // The last header byte repeats the high byte of the CRC-32, or of
        // the DOS time when the sizes follow the data (flag bit 3).
        const uint8_t check = (item.CentralDir.Flags & kFlagDataDescriptor)
                                  ? static_cast<uint8_t>(item.CentralDir.Time >> 8)
                                  : static_cast<uint8_t>(item.CentralDir.Crc32 >> 24);
        return header[11] == check;
    }

    void Decrypt(uint8_t* data, uint32_t count) override { DecryptBuffer(data, count, keys_); }
    bool Verify(rtl::TStream&) override { return true; }

private:
    TZAPkzipKeys keys_;
};

}  // namespace

void SetAESCipherFactory(TZAAESCipherFactory factory) { g_aesFactory = factory; }
TZAAESCipherFactory AESCipherFactory() { return g_aesFactory; }
std::unique_ptr<TZAEntryCipher> CreateClassicCipher() { return std::make_unique<TZAClassicCipher>(); }

}  // namespace zip
