// Character streams below the XML parser and writer: conversions between
// wide, UTF-8 and ANSI text, streams that read or write an underlying stream
// in 64 KiB blocks, and codec streams that detect or write the external
// encoding and deliver one character at a time in the document's internal
// form (8-bit ANSI text or UTF-8).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"

namespace xml {

// External encodings of a document.
constexpr uint8_t seAnsi = 0;    // 8-bit text
constexpr uint8_t seUCS4BE = 1;  // four-byte forms, byte orders 1234, 4321, 2143, 3412
constexpr uint8_t seUCS4LE = 2;
constexpr uint8_t seUCS4_2143 = 3;
constexpr uint8_t seUCS4_3412 = 4;
constexpr uint8_t seUCS2BE = 5;  // 16-bit forms never produced by detection
constexpr uint8_t seUCS2LE = 6;
constexpr uint8_t seUTF8 = 7;
constexpr uint8_t seUTF16BE = 8;
constexpr uint8_t seUTF16LE = 9;
constexpr uint8_t seEBCDIC = 10;

// ---- Text conversions -----------------------------------------------------

// Wide text to UTF-8; a valid surrogate pair becomes one four-byte sequence.
std::string WideToUtf8(const std::wstring& wide);
// UTF-8 to wide text (four-byte sequences become surrogate pairs); a malformed
// or cut sequence makes the whole result empty.
std::wstring Utf8ToWide(const std::string& text);
// Whether the text is well-formed UTF-8 (ASCII text is).
bool IsUtf8Text(std::string_view text);
// Between the process's ANSI code page and UTF-8.
std::string AnsiToUtf8(const std::string& text);
std::string Utf8ToAnsi(const std::string& text);
// Between the ANSI code page and wide text; *lost tells whether a character
// had no form in the code page (it became "?").
std::wstring AnsiToWide(const std::string& text);
std::string WideToAnsi(const std::wstring& wide, bool* lost = nullptr);

// The 16-bit forms (UTF-16 and UCS-2, either byte order).
bool IsWideEncoding(uint8_t encoding);
// The external encoding a codec detects at the stream's position (by the
// signature table), read without moving the position.
uint8_t PeekEncoding(rtl::TStream& stream);
// The character of one or two UTF-16 units (a surrogate pair), and back.
uint32_t CodePointOf(const std::wstring& units);
std::wstring CodePointToWide(uint32_t codePoint);

// ---- Buffered streams -----------------------------------------------------

constexpr int32_t cBufferedBlockSize = 65536;

// Reads the underlying stream in 64 KiB blocks at block-aligned positions.
class TxsBufferedReadStream : public rtl::TStream {
public:
    TxsBufferedReadStream(rtl::TStream* stream, bool owns);
    ~TxsBufferedReadStream() override;
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;  // raises
    int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override;
    int64_t GetSize() override { return size_; }
    int64_t Pos() const noexcept { return position_; }

    // One byte; false at the end of the stream.
    bool ReadByte(uint8_t& value)
    {
        if (index_ < valid_ && !reload_) {
            value = buffer_[index_++];
            ++position_;
            return true;
        }
        return ReadByteSlow(value);
    }
    // The next byte when it is in the block held (false says nothing about
    // the end of the stream); SkipPeeked then takes it.
    bool PeekHeld(uint8_t& value) const noexcept
    {
        if (index_ < valid_ && !reload_) {
            value = buffer_[index_];
            return true;
        }
        return false;
    }
    void SkipPeeked() noexcept
    {
        ++index_;
        ++position_;
    }
    // The bytes of the block held from the next one on (none when the next
    // read must load a block); Skip(n) takes n of them.
    const uint8_t* Held(size_t& count) const noexcept
    {
        if (reload_ || index_ >= valid_) {
            count = 0;
            return nullptr;
        }
        count = static_cast<size_t>(valid_ - index_);
        return buffer_.data() + index_;
    }
    void Skip(size_t count) noexcept
    {
        index_ += static_cast<int32_t>(count);
        position_ += static_cast<int64_t>(count);
    }

private:
    bool LoadBlock();
    bool ReadByteSlow(uint8_t& value);

    rtl::TStream* stream_;
    std::vector<uint8_t> buffer_;
    int64_t block_ = -1;
    int32_t index_ = 0;
    int32_t valid_ = 0;
    int64_t position_ = 0;
    int64_t size_ = 0;
    bool owns_;
    bool reload_ = true;
};

// Collects written bytes and passes them on in 64 KiB blocks.
class TxsBufferedWriteStream : public rtl::TStream {
public:
    TxsBufferedWriteStream(rtl::TStream* stream, bool owns);
    // Flushes what is left; a failure there is lost, so callers that must
    // know call Flush first.
    ~TxsBufferedWriteStream() override;
    int32_t Read(void* buffer, int32_t count) override;  // raises
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override;
    int64_t GetSize() override { return position_; }
    // Writes the buffered bytes to the underlying stream; raises EStreamError
    // "Cannot write to output stream" when it takes fewer.
    void Flush();
    // Drops the buffered bytes (after a failed write of the whole text).
    void Discard() noexcept { used_ = 0; }

private:
    rtl::TStream* stream_;
    std::vector<uint8_t> buffer_;
    int32_t used_ = 0;
    int64_t position_ = 0;
    bool owns_;
};

// ---- Codec streams --------------------------------------------------------

using TxsEncodingLossEvent = std::function<void()>;

// Delivers a stream's characters one at a time in the document's internal
// form, detecting the external encoding on the first read, or writes internal
// characters in the external encoding (with its byte-order mark) on the first
// write. Reading can step back over the last characters delivered.
class TxsCodecStream : public rtl::TStream {
public:
    explicit TxsCodecStream(rtl::TStream* stream);

    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override;
    int64_t GetSize() override;

    uint8_t Encoding() const noexcept { return encoding_; }
    void SetEncoding(uint8_t encoding) noexcept
    {
        encoding_ = encoding;
        verbatimBelow_ = VerbatimBelow();
    }
    // Whether a byte-order mark was read, or is to be written for encodings
    // that have one (default on).
    bool ByteOrderMark() const noexcept { return bom_; }
    void SetWriteByteOrderMark(bool value) noexcept { writeBom_ = value; }
    bool EncodingLost() const noexcept { return encodingLoss_; }
    TxsEncodingLossEvent OnEncodingLoss;

    // The same as Read(&c, 1) == 1, without its calls for a character that
    // is one byte of the underlying stream taken as it is.
    bool ReadInternal(char& c)
    {
        uint8_t byte;
        if (mode_ == 1 && pushed_ == 0 && pendingIndex_ >= pending_.size() && buffered_ && buffered_->PeekHeld(byte) &&
            byte != 0 && byte < verbatimBelow_) {
            const int64_t start = buffered_->Pos();
            buffered_->SkipPeeked();
            charStart_ = start;
            Remember(byte, start);
            c = static_cast<char>(byte);
            return true;
        }
        return Read(&c, 1) == 1;
    }
    // The underlying bytes held from the next character on, when the next
    // characters come straight from the buffered stream. Of these, a byte is
    // one character of the same value while it is not 0 and is below
    // VerbatimLimit(); TakeHeld takes the first count of them, as that many
    // reads would.
    bool HeldRun(const uint8_t*& data, size_t& count) const noexcept
    {
        if (mode_ != 1 || pushed_ != 0 || pendingIndex_ < pending_.size() || !buffered_)
            return false;
        data = buffered_->Held(count);
        return count > 0;
    }
    uint16_t VerbatimLimit() const noexcept { return verbatimBelow_; }
    void TakeHeld(const uint8_t* data, size_t count) noexcept
    {
        if (count == 0)
            return;
        // Stepping back reaches the last two of them.
        static_assert(kHistory == 2);
        const int64_t end = buffered_->Pos() + static_cast<int64_t>(count);
        buffered_->Skip(count);
        charStart_ = end - 1;
        if (count > 1)
            Remember(data[count - 2], end - 2);
        Remember(data[count - 1], end - 1);
    }

protected:
    // One character's bytes in the internal form into *out; false at the end.
    virtual bool ReadChar(std::string& out) = 0;
    // Writes one internal byte.
    virtual void WriteChar(uint8_t c) = 0;
    // Writes a run of internal bytes: runs of ASCII characters in one piece,
    // the others through WriteChar.
    virtual void WriteBuf(const uint8_t* data, int32_t count);
    // Underlying bytes below this value are, in the current encoding,
    // characters of one byte with the same value in the internal form.
    virtual uint16_t VerbatimBelow() const noexcept = 0;

    bool ReadUnderlyingByte(uint8_t& value);
    // A 16-bit unit in the stream's byte order; false at the end.
    bool ReadUnit(uint16_t& unit);
    // One character of a 16-bit form, a surrogate pair as one; false at the
    // end. A surrogate outside a pair (high alone, low alone, the two in
    // reverse order) raises EStreamError "Lone surrogate U+D800 at line 1,
    // column 5".
    bool ReadWideChar(uint32_t& codePoint);
    void WriteUnderlying(const void* data, int32_t count);
    void WriteUnit(uint16_t unit);
    void RaiseEncodingLoss();
    bool Is16Bit() const noexcept;

    uint8_t encoding_ = seAnsi;
    bool swap_ = false;
    // The bytes of a character being written that do not yet make a whole
    // one (a lead byte of the code page, a partial UTF-8 sequence).
    std::string sequence_;

private:
    void Detect();
    [[noreturn]] void LoneSurrogate(uint16_t unit, int64_t at);
    void StartWrite();
    int64_t UnderlyingPosition();
    // Adds a delivered byte to the history that stepping back uses.
    void Remember(uint8_t byte, int64_t start) noexcept
    {
        history_[historyHead_] = byte;
        historyPos_[historyHead_] = start;
        historyHead_ = (historyHead_ + 1) & (kHistory - 1);
        if (historyCount_ < kHistory)
            ++historyCount_;
    }

    rtl::TStream* stream_;
    TxsBufferedReadStream* buffered_ = nullptr;  // stream_ when it is one
    uint8_t mode_ = 0;                           // 0 unused, 1 reading, 2 writing
    bool bom_ = false;
    bool writeBom_ = true;
    bool encodingLoss_ = false;
    uint16_t verbatimBelow_ = 0;  // VerbatimBelow() of the encoding, once reading
    // Bytes of the current character not yet delivered.
    std::string pending_;
    size_t pendingIndex_ = 0;
    int64_t charStart_ = 0;  // underlying position before the current character
    int64_t textStart_ = 0;  // underlying position of the first character
    // The last bytes delivered with the underlying position of their
    // character, so that the reader can step back; pushed_ of them are to be
    // delivered again.
    // Steps back go over one or two characters: a few bytes of history
    // (a power of two) cover them.
    static constexpr int kHistory = 2;
    uint8_t history_[kHistory] = {};
    int64_t historyPos_[kHistory] = {};
    int historyCount_ = 0;
    int historyHead_ = 0;
    int pushed_ = 0;
};

// Internal form 8-bit text in the ANSI code page.
class TxsAnsiStream : public TxsCodecStream {
public:
    using TxsCodecStream::TxsCodecStream;

protected:
    bool ReadChar(std::string& out) override;
    uint16_t VerbatimBelow() const noexcept override;
    void WriteChar(uint8_t c) override;
    void WriteBuf(const uint8_t* data, int32_t count) override;
};

// Internal form UTF-8.
class TxsUtf8Stream : public TxsCodecStream {
public:
    using TxsCodecStream::TxsCodecStream;

protected:
    bool ReadChar(std::string& out) override;
    uint16_t VerbatimBelow() const noexcept override;
    void WriteChar(uint8_t c) override;
    void WriteBuf(const uint8_t* data, int32_t count) override;
};

}  // namespace xml
