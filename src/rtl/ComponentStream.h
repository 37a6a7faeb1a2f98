// The reader of binary component streams: the format of the crash reporter's
// settings resource and of its assistant page resources.
//
// A stream is the signature "TPF0" followed by one object: its class name and
// object name (each a length byte and characters), its properties, a zero
// byte, its child objects and another zero byte. A property is its name (a
// length byte and characters), a value-type byte and the value. What the
// value types mean is up to the reader's caller; the reader only moves over
// bytes and never reads past the data. Every read answers false, and leaves
// the position where it was, when the data ends early. The value types the
// readers of this library take are named below (TValueType).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace rtl {

// The value types of a property (the byte before its value), as the
// stream's writer records them.
enum TValueType : uint8_t {
    kValueInt8 = 2,         // a signed 8-bit number
    kValueInt16 = 3,        // a signed 16-bit number
    kValueInt32 = 4,        // a signed 32-bit number
    kValueString = 6,       // a length byte and that many characters
    kValueIdent = 7,        // an identifier, stored as kValueString
    kValueFalse = 8,        // the flag false (no bytes follow)
    kValueTrue = 9,         // the flag true (no bytes follow)
    kValueLongString = 12,  // a 32-bit length and that many characters
    kValueWideString = 18,  // a 32-bit length and that many UTF-16 units
    kValueUtf8String = 20,  // a 32-bit length and that many UTF-8 bytes
};

class TReader {
public:
    // The data must outlive the reader.
    explicit TReader(const std::string& Data) : data_(Data) {}

    // The next n bytes.
    bool Bytes(size_t n, std::string& out)
    {
        if (n > data_.size() - pos_)
            return false;
        out = data_.substr(pos_, n);
        pos_ += n;
        return true;
    }
    // A little-endian value of a plain type.
    template <typename T>
    bool Value(T& out)
    {
        if (sizeof(T) > data_.size() - pos_)
            return false;
        std::memcpy(&out, data_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }
    // A length byte and that many characters.
    bool Short(std::string& out)
    {
        const size_t start = pos_;
        uint8_t n;
        if (Value(n) && Bytes(n, out))
            return true;
        pos_ = start;
        return false;
    }
    // A 32-bit length and that many units of the given size.
    bool Long(std::string& out, size_t unit = 1)
    {
        const size_t start = pos_;
        uint32_t n;
        if (Value(n) && n <= data_.size() && Bytes(size_t{n} * unit, out))
            return true;
        pos_ = start;
        return false;
    }
    // The signature "TPF0".
    bool Signature()
    {
        std::string signature;
        const size_t start = pos_;
        if (Bytes(4, signature) && signature == "TPF0")
            return true;
        pos_ = start;
        return false;
    }

    size_t Position() const { return pos_; }
    bool AtEnd() const { return pos_ >= data_.size(); }

private:
    const std::string& data_;
    size_t pos_ = 0;
};

}  // namespace rtl
