// Text conversions, buffered streams and codec streams of the XML document.
#include "xml/XmlStreams.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "rtl/SysUtils.h"

namespace xml {

namespace {

// Messages of the rtl::EStreamError that StreamError throws.
const char* const kUnassigned = "Encoding stream unassigned";
const char* const kUnsupported = "Unsupported string encoding";
const char* const kReadOnWrite = "Cannot read from a conversion stream opened for writing";
const char* const kWriteOnRead = "Cannot write to an UTF stream opened for reading";
const char* const kMultiChars = "Cannot read multiple chars from conversion stream at once";
const char* const kSeek = "Cannot perform seek on codec stream";
const char* const kSeekEarly = "Cannot seek before reading or writing in conversion stream";
const char* const kWriteFailed = "Cannot write to output stream";
const char* const kEmpty = "Document is empty";

// One row of the detection table: the bytes compared, how many of them count, the encoding they
// mean, and whether they are a byte-order mark, which Detect skips and StartWrite may write.
struct Signature {
    uint8_t bytes[4];
    int length;
    uint8_t encoding;
    bool mark;
};

// Searched in this order: byte-order marks first, then the forms of "<?xm".
const Signature kSignatures[15] = {
    {{0x00, 0x00, 0xFE, 0xFF}, 4, seUCS4BE, true},     {{0xFF, 0xFE, 0x00, 0x00}, 4, seUCS4LE, true},
    {{0x00, 0x00, 0xFF, 0xFE}, 4, seUCS4_2143, true},  {{0xFE, 0xFF, 0x00, 0x00}, 4, seUCS4_3412, true},
    {{0xFE, 0xFF, 0, 0}, 2, seUTF16BE, true},          {{0xFF, 0xFE, 0, 0}, 2, seUTF16LE, true},
    {{0xEF, 0xBB, 0xBF, 0}, 3, seUTF8, true},          {{0x00, 0x00, 0x00, 0x3C}, 4, seUCS4BE, false},
    {{0x3C, 0x00, 0x00, 0x00}, 4, seUCS4LE, false},    {{0x00, 0x00, 0x3C, 0x00}, 4, seUCS4_2143, false},
    {{0x00, 0x3C, 0x00, 0x00}, 4, seUCS4_3412, false}, {{0x00, 0x3C, 0x00, 0x3F}, 4, seUTF16BE, false},
    {{0x3C, 0x00, 0x3F, 0x00}, 4, seUTF16LE, false},   {{0x3C, 0x3F, 0x78, 0x6D}, 4, seAnsi, false},
    {{0x4C, 0x6F, 0xA7, 0x94}, 4, seEBCDIC, false},
};

// The table row the first bytes of a stream match (over the bytes present),
// or nullptr: 8-bit text without a mark.
const Signature* MatchSignature(const uint8_t* head, int count)
{
    // Compares only as many bytes as both the stream and the row have, so a 2-byte stream can
    // match a 4-byte row by its prefix. The first matching row wins, so row order decides between
    // rows that share leading bytes.
    for (const Signature& row : kSignatures) {
        const int n = std::min(count, row.length);
        if (std::memcmp(head, row.bytes, static_cast<size_t>(n)) == 0)
            return &row;
    }
    return nullptr;
}

// Whether the bytes are exactly one of the byte-order marks of UTF-16 and UTF-8.
bool IsMarkOnly(const uint8_t* head, int count)
{
    // Detect reports such a stream as empty: a mark with no text after it.
    return (count == 2 && ((head[0] == 0xFE && head[1] == 0xFF) || (head[0] == 0xFF && head[1] == 0xFE))) ||
           (count == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF);
}

// Encodings the table can detect but that neither codec reads or writes; Detect and StartWrite
// throw kUnsupported for them.
bool Refused(uint8_t encoding)
{
    return encoding == seUCS4BE || encoding == seUCS4_2143 || encoding == seUCS4_3412 || encoding == seEBCDIC;
}

[[noreturn]] void StreamError(const char* text) { throw rtl::EStreamError(text); }

// Length of a UTF-8 sequence by its lead byte (a stray continuation byte
// stands alone).
int SequenceLength(uint8_t lead)
{
    // Examples: 0x41 and stray 0x80-0xBF give 1, 0xC3 gives 2, 0xE2 gives 3, and 0xF0 and every
    // byte above it give 4.
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return 4;
}

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

// ---- Conversions ----------------------------------------------------------

std::string WideToUtf8(const std::wstring& wide)
{
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        // Cast to 16 bits, so each wchar_t is read as one UTF-16 unit.
        uint32_t u = static_cast<uint16_t>(wide[i]);
        if (IsHighSurrogate(u) && i + 1 < wide.size() && IsLowSurrogate(static_cast<uint16_t>(wide[i + 1]))) {
            // Example: units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint16_t>(wide[i + 1]) - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            // An unpaired surrogate becomes U+FFFD instead of failing the conversion.
            u = kReplacement;
        }
        rtl::AppendUtf8(out, u);
    }
    return out;
}

std::wstring Utf8ToWide(const std::string& text)
{
    std::wstring out;
    // The byte count bounds the result, since a sequence of n bytes yields at most n units.
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const uint8_t lead = static_cast<uint8_t>(text[i]);
        if (lead < 0x80) {
            out += static_cast<wchar_t>(lead);
            ++i;
            continue;
        }
        const int len = SequenceLength(lead);
        // Any malformed input makes the whole result empty. That covers a stray continuation byte,
        // a lead byte above 0xF4, a sequence cut off by the end, and, below, a bad continuation
        // byte or a value above U+10FFFF.
        if (len == 1 || lead > 0xF4 || i + len > n)
            return {};
        // Keeps the lead byte's 5, 4 or 3 payload bits, and each continuation byte adds 6.
        // Example: F0 9F 98 80 gives 0x1F600, which is written as D83D DE00.
        uint32_t cp = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (int k = 1; k < len; ++k) {
            const uint8_t c = static_cast<uint8_t>(text[i + k]);
            if ((c & 0xC0) != 0x80)
                return {};
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp >= 0x10000) {
            if (cp > 0x10FFFF)
                return {};
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
        i += len;
    }
    return out;
}

// Values below 0x10000, surrogate values included, become one unit. Example: 0x1F600 gives D83D
// DE00.
std::wstring CodePointToWide(uint32_t codePoint)
{
    if (codePoint < 0x10000)
        return std::wstring(1, static_cast<wchar_t>(codePoint));
    const uint32_t v = codePoint - 0x10000;
    return {static_cast<wchar_t>(0xD800 + (v >> 10)), static_cast<wchar_t>(0xDC00 + (v & 0x3FF))};
}

// The first code point: a leading surrogate pair combined, otherwise the first unit, or 0 for
// empty input.
uint32_t CodePointOf(const std::wstring& units)
{
    const uint32_t first = units.empty() ? 0 : static_cast<uint16_t>(units[0]);
    if (units.size() >= 2 && IsHighSurrogate(first) && IsLowSurrogate(static_cast<uint16_t>(units[1])))
        return 0x10000 + ((first - 0xD800) << 10) + (static_cast<uint16_t>(units[1]) - 0xDC00);
    return first;
}

bool IsUtf8Text(std::string_view text)
{
    // Empty or pure ASCII text counts as UTF-8 without asking the system.
    const auto high = std::find_if(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
    if (high == text.end())
        return true;
    // With MB_ERR_INVALID_CHARS the size query returns 0 when any sequence is invalid.
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0) >
           0;
}

std::wstring AnsiToWide(const std::string& text) { return rtl::StringToWide(text); }

std::string WideToAnsi(const std::wstring& wide, bool* lost)
{
    // lost starts false, so empty input reports no loss.
    if (lost)
        *lost = false;
    if (wide.empty())
        return {};
    // Two passes of WideCharToMultiByte: the first measures, the second converts.
    // WC_NO_BEST_FIT_CHARS stops lookalike substitutes, so any unit the code page lacks becomes
    // "?" and sets usedDefault, which is reported through lost.
    BOOL usedDefault = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), nullptr,
                                      0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(), n, "?",
                        &usedDefault);
    if (lost)
        *lost = usedDefault != FALSE;
    return out;
}

std::string AnsiToUtf8(const std::string& text) { return WideToUtf8(AnsiToWide(text)); }

// The encodings read and written as two-byte units.
bool IsWideEncoding(uint8_t encoding)
{
    return encoding == seUCS2BE || encoding == seUCS2LE || encoding == seUTF16BE || encoding == seUTF16LE;
}

// Looks at up to four bytes, then seeks back to where it started, leaving the position unchanged.
// A failed read counts as no bytes, and no matching row means seAnsi.
uint8_t PeekEncoding(rtl::TStream& stream)
{
    const int64_t start = stream.Position();
    uint8_t head[4] = {};
    const int got = std::max(stream.Read(head, 4), 0);
    stream.Seek(start, rtl::TSeekOrigin::soBeginning);
    const Signature* row = MatchSignature(head, got);
    return row ? row->encoding : seAnsi;
}

std::string Utf8ToAnsi(const std::string& text) { return WideToAnsi(Utf8ToWide(text), nullptr); }

// ---- Buffered read stream -------------------------------------------------

TxsBufferedReadStream::TxsBufferedReadStream(rtl::TStream* stream, bool owns)
    : stream_(stream), buffer_(cBufferedBlockSize), owns_(owns)
{
    // Position and size are taken once, here, so later growth of the inner stream is not seen.
    // With no stream, every read returns nothing.
    if (stream_) {
        position_ = stream_->Position();
        size_ = stream_->Size();
    }
}

TxsBufferedReadStream::~TxsBufferedReadStream()
{
    // The inner stream is deleted only when ownership was given.
    if (owns_)
        delete stream_;
}

bool TxsBufferedReadStream::LoadBlock()
{
    // Loads the aligned block that holds position_. Example: with block size B, position 3B+10
    // loads bytes from 3B and sets index_ to 10.
    block_ = position_ / cBufferedBlockSize;
    const int64_t start = block_ * cBufferedBlockSize;
    // The last block may be short, and want is 0 when the position lies past the recorded size.
    const int32_t want =
        static_cast<int32_t>(std::min<int64_t>(cBufferedBlockSize, std::max<int64_t>(0, size_ - start)));
    stream_->Seek(start, rtl::TSeekOrigin::soBeginning);
    valid_ = 0;
    // Loops because a stream may return fewer bytes than asked. A read of 0 or less ends the block
    // early, and valid_ then says how many bytes it holds.
    while (valid_ < want) {
        const int32_t got = stream_->Read(buffer_.data() + valid_, want - valid_);
        if (got <= 0)
            break;
        valid_ += got;
    }
    index_ = static_cast<int32_t>(position_ - start);
    reload_ = false;
    // False when position_ lies past the bytes actually read, so callers stop instead of taking
    // stale buffer bytes.
    return index_ < valid_;
}

bool TxsBufferedReadStream::ReadByteSlow(uint8_t& value)
{
    if (!stream_ || position_ >= size_)
        return false;
    // Reloads when Seek deferred a load, when position_ moved into another block, or when the held
    // block is used up.
    if (reload_ || position_ / cBufferedBlockSize != block_ || index_ >= valid_) {
        if (!LoadBlock())
            return false;
    }
    value = buffer_[index_++];
    ++position_;
    return true;
}

int32_t TxsBufferedReadStream::Read(void* buffer, int32_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count && stream_ && position_ < size_) {
        if (reload_ || position_ / cBufferedBlockSize != block_ || index_ >= valid_) {
            if (!LoadBlock())
                break;
        }
        // Copies as much as the held block has, then loops into the next block. Example: 100 bytes
        // asked with 30 left in the block copy 30, then load a block and copy 70.
        const int32_t n = std::min(count - done, valid_ - index_);
        std::memcpy(out + done, buffer_.data() + index_, static_cast<size_t>(n));
        index_ += n;
        position_ += n;
        done += n;
    }
    return done;
}

int32_t TxsBufferedReadStream::Write(const void*, int32_t) { StreamError(kWriteOnRead); }

int64_t TxsBufferedReadStream::Seek(int64_t offset, rtl::TSeekOrigin origin)
{
    int64_t target = offset;
    if (origin == rtl::TSeekOrigin::soCurrent)
        target = position_ + offset;
    else if (origin == rtl::TSeekOrigin::soEnd)
        target = size_ + offset;
    // A seek to the same place changes nothing, so it never forces a reload.
    if (target == position_)
        return position_;
    // Clamped at 0 but not at size_; reads from past size_ return nothing.
    position_ = std::max<int64_t>(0, target);
    // A step inside the block held keeps it; anything else loads anew.
    if (!reload_ && position_ / cBufferedBlockSize == block_ && position_ - block_ * cBufferedBlockSize <= valid_) {
        // index_ may equal valid_ (just past the last byte), which the next read treats as a
        // used-up block.
        index_ = static_cast<int32_t>(position_ - block_ * cBufferedBlockSize);
    } else {
        // The load waits for the next read, so a run of seeks costs no I/O.
        reload_ = true;
    }
    return position_;
}

// ---- Buffered write stream ------------------------------------------------

TxsBufferedWriteStream::TxsBufferedWriteStream(rtl::TStream* stream, bool owns)
    : stream_(stream), buffer_(cBufferedBlockSize), owns_(owns)
{
}

TxsBufferedWriteStream::~TxsBufferedWriteStream()
{
    // The destructor must not throw, so a failed final write is dropped here; calling Flush first
    // reports it.
    try {
        Flush();
    } catch (...) {
    }
    if (owns_)
        delete stream_;
}

void TxsBufferedWriteStream::Flush()
{
    if (used_ == 0)
        return;
    const int32_t count = used_;
    // used_ is cleared before writing, so after a failed write the buffered bytes are gone and the
    // next Flush does not repeat them.
    used_ = 0;
    if (!stream_ || stream_->Write(buffer_.data(), count) != count)
        StreamError(kWriteFailed);
}

int32_t TxsBufferedWriteStream::Read(void*, int32_t) { StreamError(kReadOnWrite); }

int32_t TxsBufferedWriteStream::Write(const void* buffer, int32_t count)
{
    const auto* in = static_cast<const uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        // Fills the buffer to its end and flushes whenever it becomes full. Example: with 10 bytes
        // free, a 25-byte write buffers 10, flushes, then buffers 15.
        const int32_t n = std::min(count - done, cBufferedBlockSize - used_);
        std::memcpy(buffer_.data() + used_, in + done, static_cast<size_t>(n));
        used_ += n;
        done += n;
        // position_ counts every byte accepted, whether buffered or already written.
        position_ += n;
        if (used_ == cBufferedBlockSize)
            Flush();
    }
    // A short write by the inner stream shows up as an error thrown from Flush, never as a smaller
    // return value.
    return count;
}

int64_t TxsBufferedWriteStream::Seek(int64_t offset, rtl::TSeekOrigin origin)
{
    // Only position queries pass: offset 0 from the current position or the end, or the current
    // position from the beginning. Each returns position_, the bytes accepted so far.
    if ((offset == 0 && origin != rtl::TSeekOrigin::soBeginning) ||
        (origin == rtl::TSeekOrigin::soBeginning && offset == position_))
        return position_;
    StreamError(kSeek);
}

// ---- Codec stream ---------------------------------------------------------

TxsCodecStream::TxsCodecStream(rtl::TStream* stream)
    : stream_(stream), buffered_(dynamic_cast<TxsBufferedReadStream*>(stream))
{
}

bool TxsCodecStream::Is16Bit() const noexcept { return IsWideEncoding(encoding_); }

bool TxsCodecStream::ReadUnderlyingByte(uint8_t& value)
{
    // A buffered read stream is read through ReadByte; any other stream takes one Read call per
    // byte.
    if (buffered_)
        return buffered_->ReadByte(value);
    return stream_->Read(&value, 1) == 1;
}

bool TxsCodecStream::ReadUnit(uint16_t& unit)
{
    uint8_t a = 0, b = 0;
    if (!ReadUnderlyingByte(a) || !ReadUnderlyingByte(b))
        return false;
    // swap_ marks big-endian input: bytes 0x12 0x34 give 0x1234 with swap_ and 0x3412 without.
    unit = swap_ ? static_cast<uint16_t>((a << 8) | b) : static_cast<uint16_t>((b << 8) | a);
    return true;
}

void TxsCodecStream::WriteUnderlying(const void* data, int32_t count)
{
    // A short write throws; zero-length writes never reach the stream.
    if (count > 0 && stream_->Write(data, count) != count)
        StreamError(kWriteFailed);
}

void TxsCodecStream::WriteUnit(uint16_t unit)
{
    uint8_t bytes[2];
    if (swap_) {
        bytes[0] = static_cast<uint8_t>(unit >> 8);
        bytes[1] = static_cast<uint8_t>(unit);
    } else {
        bytes[0] = static_cast<uint8_t>(unit);
        bytes[1] = static_cast<uint8_t>(unit >> 8);
    }
    WriteUnderlying(bytes, 2);
}

void TxsCodecStream::RaiseEncodingLoss()
{
    // OnEncodingLoss fires at most once while encodingLoss_ stays set. Without a handler, only the
    // flag is set.
    if (encodingLoss_)
        return;
    encodingLoss_ = true;
    if (OnEncodingLoss)
        OnEncodingLoss();
}

int64_t TxsCodecStream::UnderlyingPosition()
{
    if (buffered_)
        return buffered_->Pos();
    // A zero seek from the current position asks where the stream is without moving it.
    return stream_->Seek(0, rtl::TSeekOrigin::soCurrent);
}

// Runs on the first Read. It reads up to four bytes and takes the encoding of the first matching
// row, or seAnsi when none matches. Then it seeks back so that only a byte-order mark is skipped;
// bytes that matched a row without a mark are read again as text.
void TxsCodecStream::Detect()
{
    if (!stream_)
        StreamError(kUnassigned);
    // mode_ 1 is reading, 2 is writing and 0 is neither yet.
    mode_ = 1;
    const int64_t start = UnderlyingPosition();
    uint8_t head[4] = {};
    int got = 0;
    while (got < 4 && ReadUnderlyingByte(head[got]))
        ++got;
    // Nothing, or nothing but a byte-order mark: no text at all.
    if (got == 0 || IsMarkOnly(head, got))
        StreamError(kEmpty);
    const Signature* row = MatchSignature(head, got);
    encoding_ = row ? row->encoding : seAnsi;
    bom_ = row && row->mark;
    const int skip = bom_ ? row->length : 0;
    if (Refused(encoding_))
        StreamError(kUnsupported);
    // textStart_ is where LoneSurrogate restarts its count of lines and columns.
    textStart_ = start + skip;
    stream_->Seek(textStart_, rtl::TSeekOrigin::soBeginning);
    // Big-endian 16-bit forms need their bytes swapped against the little-endian default.
    swap_ = encoding_ == seUCS2BE || encoding_ == seUTF16BE;
    // Cached from the codec subclass once the encoding is known, since its value depends on
    // encoding_.
    verbatimBelow_ = VerbatimBelow();
}

bool TxsCodecStream::ReadWideChar(uint32_t& codePoint)
{
    uint16_t unit;
    if (!ReadUnit(unit))
        return false;
    // A low surrogate coming first has no partner. Its position is taken 2 bytes back, at the
    // unit's start.
    if (IsLowSurrogate(unit))
        LoneSurrogate(unit, UnderlyingPosition() - 2);
    if (!IsHighSurrogate(unit)) {
        codePoint = unit;
        return true;
    }
    // Position of the high unit, taken before its partner is read.
    const int64_t at = UnderlyingPosition() - 2;
    uint16_t low;
    if (!ReadUnit(low) || !IsLowSurrogate(low))
        LoneSurrogate(unit, at);
    codePoint = 0x10000 + ((unit - 0xD800u) << 10) + (low - 0xDC00u);
    return true;
}

void TxsCodecStream::LoneSurrogate(uint16_t unit, int64_t at)
{
    // Where it stands, as an editor counts: lines end at LF, CR LF or a lone
    // CR; a surrogate pair is one column. Found by reading the text again
    // from its start, which costs nothing while the text is well formed.
    stream_->Seek(textStart_, rtl::TSeekOrigin::soBeginning);
    int64_t line = 1, column = 1;
    bool afterCR = false;
    uint16_t u;
    while (UnderlyingPosition() < at && ReadUnit(u)) {
        // The LF of a CR LF pair was already counted with its CR.
        if (u == '\n' && afterCR) {
            afterCR = false;
            continue;
        }
        afterCR = u == '\r';
        if (u == '\n' || u == '\r') {
            ++line;
            column = 1;
        } else if (!IsLowSurrogate(u)) {
            ++column;
        }
    }
    // Always throws, so ReadWideChar need not return after calling it.
    throw rtl::EStreamError("Lone surrogate U+" + rtl::IntToHex(unit, 4) + " at line " + std::to_string(line) +
                            ", column " + std::to_string(column));
}

// Delivers one byte per call. Bytes stepped back over by Seek come first, from the history ring.
// Then come the rest of the current character's bytes, then the next character from ReadChar.
// Every byte of a character is remembered with that character's start position.
int32_t TxsCodecStream::Read(void* buffer, int32_t count)
{
    if (mode_ == 2)
        StreamError(kReadOnWrite);
    if (count != 1)
        StreamError(kMultiChars);
    if (mode_ == 0)
        Detect();
    uint8_t byte;
    int64_t start;
    if (pushed_ > 0) {
        // pushed_ counts back from the newest entry, and masking with kHistory - 1 wraps the ring,
        // which needs kHistory to be a power of two. Replayed bytes are not remembered again.
        const int slot = (historyHead_ - pushed_) & (kHistory - 1);
        --pushed_;
        *static_cast<uint8_t*>(buffer) = history_[slot];
        return 1;
    }
    if (pendingIndex_ < pending_.size()) {
        byte = static_cast<uint8_t>(pending_[pendingIndex_++]);
        start = charStart_;
    } else {
        start = charStart_ = UnderlyingPosition();
        pending_.clear();
        pendingIndex_ = 0;
        // The end of the underlying text, or a character that produced no bytes, returns 0 like
        // the end of a stream.
        if (!ReadChar(pending_) || pending_.empty())
            return 0;
        byte = static_cast<uint8_t>(pending_[pendingIndex_++]);
    }
    // A character value 0 ends the text.
    if (byte == 0)
        return 0;
    Remember(byte, start);
    *static_cast<uint8_t*>(buffer) = byte;
    return 1;
}

void TxsCodecStream::StartWrite()
{
    // A stream that has started reading never writes; the first Read or Write fixes the mode.
    if (mode_ == 1)
        StreamError(kWriteOnRead);
    if (mode_ == 2)
        return;
    if (!stream_)
        StreamError(kUnassigned);
    mode_ = 2;
    if (Refused(encoding_))
        StreamError(kUnsupported);
    bom_ = false;
    // bom_ says whether the encoding has a byte-order mark at all, and writeBom_ decides whether
    // it is written. The encoding's first row is used, and marks are listed before the other rows,
    // so a marked encoding finds its mark.
    for (const Signature& row : kSignatures) {
        if (row.encoding == encoding_) {
            bom_ = row.mark;
            if (row.mark && writeBom_)
                WriteUnderlying(row.bytes, row.length);
            break;
        }
    }
    swap_ = encoding_ == seUCS2BE || encoding_ == seUTF16BE;
}

int32_t TxsCodecStream::Write(const void* buffer, int32_t count)
{
    // Every Write goes through StartWrite, which writes the mark only on the first call.
    StartWrite();
    if (count > 0)
        WriteBuf(static_cast<const uint8_t*>(buffer), count);
    // Returns count whatever was written, since failures throw; some bytes may still wait in
    // sequence_ for the rest of a character.
    return count;
}

void TxsCodecStream::WriteBuf(const uint8_t* data, int32_t count)
{
    const bool wide = Is16Bit();
    if (!wide && encoding_ != seAnsi && encoding_ != seUTF8) {
        // WriteChar refuses the encoding.
        for (int32_t i = 0; i < count; ++i)
            WriteChar(data[i]);
        return;
    }
    int32_t i = 0;
    while (i < count) {
        // An ASCII character is the same in every form written (a 16-bit
        // unit of the same value), unless it ends a character begun before.
        if (data[i] >= 0x80 || !sequence_.empty()) {
            // A non-ASCII byte, or any byte while a character is being collected, goes through the
            // codec's WriteChar.
            WriteChar(data[i++]);
            continue;
        }
        // Finds the run of ASCII bytes that starts at i.
        int32_t end = i;
        while (end < count && data[end] < 0x80)
            ++end;
        if (!wide) {
            WriteUnderlying(data + i, end - i);
            i = end;
            continue;
        }
        // Expands the run into 16-bit units, 2048 characters per chunk. Example: 0x41 becomes 00
        // 41 when swap_ is set and 41 00 otherwise.
        uint8_t units[4096];
        while (i < end) {
            const int32_t n = std::min<int32_t>(end - i, sizeof units / 2);
            for (int32_t k = 0; k < n; ++k) {
                units[2 * k] = swap_ ? 0 : data[i + k];
                units[2 * k + 1] = swap_ ? data[i + k] : 0;
            }
            WriteUnderlying(units, 2 * n);
            i += n;
        }
    }
}

int64_t TxsCodecStream::Seek(int64_t offset, rtl::TSeekOrigin origin)
{
    if (!stream_)
        StreamError(kUnassigned);
    // A size query: it returns the underlying size and does not move.
    if (origin == rtl::TSeekOrigin::soEnd && offset == 0)
        return stream_->Size();
    // Apart from that, only soCurrent with offset 0 (a position query) or a negative offset (a
    // step back) is allowed.
    if (origin != rtl::TSeekOrigin::soCurrent || offset > 0)
        StreamError(kSeek);
    if (mode_ == 0)
        StreamError(kSeekEarly);
    if (offset < 0) {
        // Steps back over characters delivered; only while reading.
        if (mode_ != 1 || -offset > historyCount_ - pushed_)
            StreamError(kSeek);
        pushed_ += static_cast<int>(-offset);
    }
    // The position reported is where the next delivered byte comes from. That is a replayed byte's
    // recorded start, or the current character's start while its bytes are pending, or else the
    // underlying position.
    if (mode_ == 1) {
        if (pushed_ > 0)
            return historyPos_[(historyHead_ - pushed_) & (kHistory - 1)];
        if (pendingIndex_ < pending_.size())
            return charStart_;
    }
    return UnderlyingPosition();
}

int64_t TxsCodecStream::GetSize()
{
    if (!stream_)
        StreamError(kUnassigned);
    return stream_->Size();
}

// ---- 8-bit codec ----------------------------------------------------------

uint16_t TxsAnsiStream::VerbatimBelow() const noexcept
{
    // 0x100 for the 8-bit encodings and 0 for the 16-bit ones; TxsUtf8Stream returns 0x80 for the
    // 8-bit ones instead.
    return encoding_ == seAnsi || encoding_ == seUTF8 ? 0x100 : 0;
}

bool TxsAnsiStream::ReadChar(std::string& out)
{
    uint8_t b;
    switch (encoding_) {
    case seAnsi:
    // ANSI and UTF-8 sources alike are handed on byte for byte, without conversion.
    case seUTF8:
        if (!ReadUnderlyingByte(b))
            return false;
        out += static_cast<char>(b);
        return true;
    case seUCS2BE:
    case seUCS2LE:
    case seUTF16BE:
    case seUTF16LE: {
        uint32_t cp;
        if (!ReadWideChar(cp))
            return false;
        // ASCII needs no code-page conversion.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            return true;
        }
        // Into the ANSI code page; what it cannot hold becomes "?" and fires
        // the encoding-loss event (never a 0 byte, which would end the text).
        bool lost = cp > 0xFFFF;
        // A value beyond 0xFFFF counts as lost without asking the code page. WideToAnsi sets lost
        // when it had to write its "?" default.
        std::string ansi = lost ? std::string() : WideToAnsi(std::wstring(1, static_cast<wchar_t>(cp)), &lost);
        if (lost || ansi.empty()) {
            RaiseEncodingLoss();
            // ansi is empty only when the conversion produced nothing; otherwise it already holds
            // the default character.
            if (ansi.empty())
                ansi.assign(1, '?');
        }
        out += ansi;
        return true;
    }
    default:
        // StreamError throws, so no value is returned here.
        StreamError(kUnsupported);
    }
}

// Takes one byte of ANSI text. Output in seAnsi copies it. Output in UTF-8 or a 16-bit form passes
// ASCII at once and collects other bytes in sequence_ until a whole code-page character is there,
// then converts it.
void TxsAnsiStream::WriteChar(uint8_t c)
{
    if (encoding_ == seAnsi) {
        WriteUnderlying(&c, 1);
        return;
    }
    if (encoding_ != seUTF8 && !Is16Bit())
        StreamError(kUnsupported);
    if (c < 0x80 && sequence_.empty()) {
        if (encoding_ == seUTF8)
            WriteUnderlying(&c, 1);
        else
            WriteUnit(c);
        return;
    }
    // A double-byte character of the code page is converted whole.
    sequence_ += static_cast<char>(c);
    // IsDBCSLeadByte asks the system ANSI code page whether a trail byte follows; a single-byte
    // character is converted at once.
    if (sequence_.size() == 1 && IsDBCSLeadByte(c))
        return;
    std::string seq;
    seq.swap(sequence_);
    if (encoding_ == seUTF8) {
        const std::string u = AnsiToUtf8(seq);
        WriteUnderlying(u.data(), static_cast<int32_t>(u.size()));
    } else {
        // The character's UTF-16 units, each written in the stream's byte order.
        for (wchar_t w : AnsiToWide(seq))
            WriteUnit(static_cast<uint16_t>(w));
    }
}

void TxsAnsiStream::WriteBuf(const uint8_t* data, int32_t count)
{
    // ANSI to ANSI in the same code page needs no conversion, so the whole buffer goes out in one
    // write.
    if (encoding_ == seAnsi)
        WriteUnderlying(data, count);
    else
        TxsCodecStream::WriteBuf(data, count);
}

// ---- UTF-8 codec ----------------------------------------------------------

uint16_t TxsUtf8Stream::VerbatimBelow() const noexcept { return encoding_ == seAnsi || encoding_ == seUTF8 ? 0x80 : 0; }

bool TxsUtf8Stream::ReadChar(std::string& out)
{
    uint8_t b;
    switch (encoding_) {
    case seAnsi: {
        if (!ReadUnderlyingByte(b))
            return false;
        if (b < 0x80) {
            out += static_cast<char>(b);
            return true;
        }
        // A double-byte character of the code page is converted whole.
        std::string ansi(1, static_cast<char>(b));
        // A lead byte at the very end of the stream is converted alone.
        if (IsDBCSLeadByte(b) && ReadUnderlyingByte(b))
            ansi += static_cast<char>(b);
        out += AnsiToUtf8(ansi);
        return true;
    }
    case seUTF8: {
        if (!ReadUnderlyingByte(b))
            return false;
        out += static_cast<char>(b);
        // The bytes of one sequence stay together, four-byte ones included.
        for (int k = SequenceLength(b); k > 1; --k) {
            // A sequence cut short by the end of the stream returns the bytes read so far.
            if (!ReadUnderlyingByte(b))
                break;
            out += static_cast<char>(b);
        }
        return true;
    }
    case seUCS2BE:
    case seUCS2LE:
    case seUTF16BE:
    case seUTF16LE: {
        uint32_t cp;
        if (!ReadWideChar(cp))
            return false;
        // The code point from ReadWideChar becomes 1 to 4 UTF-8 bytes.
        rtl::AppendUtf8(out, cp);
        return true;
    }
    default:
        StreamError(kUnsupported);
    }
}

// Takes one byte of UTF-8 text. UTF-8 output copies it. ANSI or 16-bit output collects bytes in
// sequence_ until it has as many as the lead byte calls for, then converts the whole character.
void TxsUtf8Stream::WriteChar(uint8_t c)
{
    if (encoding_ == seUTF8) {
        WriteUnderlying(&c, 1);
        return;
    }
    if (encoding_ != seAnsi && !Is16Bit())
        StreamError(kUnsupported);
    sequence_ += static_cast<char>(c);
    // Example: after E2 the count is 3, so two more bytes are awaited; an ASCII byte completes at
    // once.
    if (static_cast<int>(sequence_.size()) < SequenceLength(static_cast<uint8_t>(sequence_[0])))
        return;
    std::string seq;
    seq.swap(sequence_);
    if (encoding_ == seAnsi) {
        // A lone ASCII byte is the same in the code page.
        if (seq.size() == 1 && c < 0x80) {
            WriteUnderlying(&c, 1);
            return;
        }
        // Malformed UTF-8 converts to an empty string, and then nothing is written.
        const std::wstring wide = Utf8ToWide(seq);
        bool lost = false;
        const std::string ansi = WideToAnsi(wide, &lost);
        if (lost) {
            // No stand-in character: what cannot be written fails the write.
            RaiseEncodingLoss();
            throw rtl::EStreamError("Character U+" + rtl::IntToHex(CodePointOf(wide), 4) +
                                    " has no form in the ANSI code page");
        }
        WriteUnderlying(ansi.data(), static_cast<int32_t>(ansi.size()));
    } else {
        for (wchar_t w : Utf8ToWide(seq))
            WriteUnit(static_cast<uint16_t>(w));
    }
}

void TxsUtf8Stream::WriteBuf(const uint8_t* data, int32_t count)
{
    // UTF-8 to UTF-8 goes out unchanged in one write.
    if (encoding_ == seUTF8)
        WriteUnderlying(data, count);
    else
        TxsCodecStream::WriteBuf(data, count);
}

}  // namespace xml
