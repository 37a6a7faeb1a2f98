// The archiver's messages and its exception.
//
// Every failure of the archiver is raised as EZAException, built from a native
// error code. One table maps the native codes to the message texts, so a code
// and its text cannot drift apart. The final message is the text (formatted
// with the arguments, prefixed with the owner's name when it has one) followed
// by " - Native error: " and the code in five digits.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "rtl/Component.h"
#include "rtl/Exceptions.h"

namespace zip {

// Message texts by index; indices 38 to 40 are empty.
constexpr int ZAMessageCount = 41;
const char* ZAMessageText(int index);

// Message index of a native code (0 when no row of the table holds it).
int ZAMessageIndexOf(int nativeError);

// Prompt texts of the archiver's own dialogs and event defaults.
extern const char* const SConfirmOverwrite;      // "Overwrite file \"%s\" with \"%s\""
extern const char* const SPasswordTitle;         // "Password for \"%s\""
extern const char* const SPasswordPrompt;        // "Enter password: "
extern const char* const SRequestBlankDisk;      // "Please insert a blank disk #%d"
extern const char* const SRequestFirstDisk;
extern const char* const SRequestLastDisk;
extern const char* const SRequestMiddleDisk;     // "Please insert disk #%d"
extern const char* const SDiskFull;
extern const char* const SProcessFileFailure;    // "%s. File processing error, possibly disk is full"
extern const char* const SFileNotFoundOnDisk;

// An argument of a message text: text for "%s", number for "%d".
using ZAFormatArg = std::variant<std::string, std::wstring, int64_t>;

// Formats a text holding "%s" and "%d" place holders with the arguments in
// order (wide texts are converted to the ANSI code page).
std::string ZAFormat(const char* format, const std::vector<ZAFormatArg>& args);

class EZAException : public rtl::Exception {
public:
    explicit EZAException(int nativeError, const rtl::TComponent* owner = nullptr);
    EZAException(int nativeError, const std::vector<ZAFormatArg>& args,
                 const rtl::TComponent* owner = nullptr);
    const char* ClassName() const noexcept override { return "EZAException"; }

    int MessageIndex() const noexcept { return messageIndex_; }
    int NativeError() const noexcept { return nativeError_; }

private:
    int messageIndex_ = 0;
    int nativeError_ = 0;
};

}  // namespace zip
