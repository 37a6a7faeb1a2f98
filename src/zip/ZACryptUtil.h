// Foundations of the cipher framework: buffer helpers, the secure random
// source, the protection base class (chains of data transformations) and the
// string formats that present binary data as text (hexadecimal, Base64,
// UU and XX coding) registered by numeric format id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Object.h"

namespace zip {

using rtl::Exception;

// --- Buffer helpers ----------------------------------------------------------

uint32_t ROL(uint32_t value, int shift);
uint32_t SwapInteger(uint32_t value);  // byte order reversed
void SwapIntegerBuffer(const uint32_t* source, uint32_t* dest, size_t count);
uint32_t SwapWords(uint32_t value);  // 16-bit halves exchanged
// 0 when equal, else the difference of the first differing bytes (a - b).
int CompareBuffer(const void* a, const void* b, size_t size);
// dest := a xor b (dest may be a or b).
void XORBuffers(const void* a, const void* b, size_t size, void* dest);
// Fills the buffer from the system's cryptographically secure random source;
// raises rtl::EOSError when the source fails.
void SecureRandomBuffer(void* buffer, size_t size);

// Progress notification: called by DoProgress while a handler is installed.
using TProgressHandler = void (*)(const void* sender, int64_t current, int64_t maximal);
void SetProgressHandler(TProgressHandler handler);
void DoProgress(const void* sender, int64_t current, int64_t maximal);

// --- Protection chains -------------------------------------------------------

enum TPAction : uint32_t { paEncode, paDecode, paScramble, paCalc, paWipe };
using TPActions = uint32_t;  // one bit per TPAction
constexpr TPActions ActionBit(TPAction action) { return 1u << action; }
constexpr TPActions AllActions = 0x1F;

RTL_EXCEPTION_CLASS(EProtection, Exception);

// A step of a data transformation chain; shared by reference counting.
class TProtection : public rtl::TObject {
public:
    explicit TProtection(std::shared_ptr<TProtection> protection = nullptr);

    const std::shared_ptr<TProtection>& Protection() const noexcept { return protection_; }
    // Raises EProtection when the new chain leads back to this object.
    void SetProtection(std::shared_ptr<TProtection> protection);

    TPActions Actions() const noexcept { return actions_; }
    void SetActions(TPActions actions) noexcept { actions_ = actions; }
    bool HasAction(TPAction action) const noexcept { return (actions_ & ActionBit(action)) != 0; }

    // Runs the chain over the buffer: encoding applies this object's step
    // before the chained protection's, decoding after it.
    void CodeBuffer(void* buffer, int32_t size, TPAction action);

protected:
    // This object's own step, called when the action is in its set.
    virtual void CodeBuf(void* buffer, int32_t size, TPAction action);

private:
    std::shared_ptr<TProtection> protection_;
    TPActions actions_ = AllActions;
};

// --- String formats ----------------------------------------------------------

constexpr int fmtDEFAULT = -1;
constexpr int fmtCOPY = 1;
constexpr int fmtHEX = 16;
constexpr int fmtHEXL = 1016;
constexpr int fmtMIME64 = 4196;
constexpr int fmtUU = 21845;
constexpr int fmtXX = 22616;

RTL_EXCEPTION_CLASS(EStringFormat, Exception);

// A text format of binary data. The classes are stateless; each has one
// instance, which the registry refers to.
class TStringFormat {
public:
    virtual ~TStringFormat() = default;
    // Text to binary.
    virtual std::string StrTo(const char* value, size_t length) const;
    // Binary to text.
    virtual std::string ToStr(const char* value, size_t length) const;
    virtual std::string Name() const;
    virtual int Format() const;
    // Whether the input can be converted: toStr true for binary to text.
    virtual bool IsValid(const char* value, size_t length, bool toStr) const;
    // The format's alphabet ("" for the copy format).
    virtual const char* CharTable() const;

    static const TStringFormat& Instance();
};

class TStringFormat_HEX : public TStringFormat {
public:
    std::string StrTo(const char* value, size_t length) const override;
    std::string ToStr(const char* value, size_t length) const override;
    std::string Name() const override;
    int Format() const override;
    bool IsValid(const char* value, size_t length, bool toStr) const override;
    const char* CharTable() const override;
    static const TStringFormat& Instance();
};

class TStringFormat_HEXL : public TStringFormat_HEX {
public:
    std::string Name() const override;
    int Format() const override;
    const char* CharTable() const override;
    static const TStringFormat& Instance();
};

class TStringFormat_MIME64 : public TStringFormat {
public:
    std::string StrTo(const char* value, size_t length) const override;
    std::string ToStr(const char* value, size_t length) const override;
    std::string Name() const override;
    int Format() const override;
    bool IsValid(const char* value, size_t length, bool toStr) const override;
    const char* CharTable() const override;
    static const TStringFormat& Instance();
};

// Lines of up to 45 bytes: a length character, then four characters per
// three bytes; lines are separated by CR LF.
class TStringFormat_UU : public TStringFormat {
public:
    std::string StrTo(const char* value, size_t length) const override;
    std::string ToStr(const char* value, size_t length) const override;
    std::string Name() const override;
    int Format() const override;
    bool IsValid(const char* value, size_t length, bool toStr) const override;
    const char* CharTable() const override;
    static const TStringFormat& Instance();

protected:
    // Index of c in the alphabet, -1 when absent.
    virtual int CharIndex(char c) const;
};

class TStringFormat_XX : public TStringFormat_UU {
public:
    std::string Name() const override;
    int Format() const override;
    const char* CharTable() const override;
    static const TStringFormat& Instance();

protected:
    int CharIndex(char c) const override;
};

// The format id that fmtDEFAULT stands for.
extern int StringFormatDefault;

void RegisterStringFormat(const TStringFormat& format);
// Registers the six formats.
void RegisterStringFormats();
// The registered format with this id (fmtDEFAULT: the default), or nullptr.
const TStringFormat* FormatById(int id);
// Binary data to text in the format. A length below 0 means the
// zero-terminated length of data.
std::string StrToFormat(const char* data, int32_t length, int format);
// Text in the format to binary data.
std::string FormatToStr(const char* data, int32_t length, int format);

void InitializeZACryptUtil();
void FinalizeZACryptUtil();

}  // namespace zip
