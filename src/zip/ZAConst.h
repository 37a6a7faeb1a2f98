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

// Native error codes: each names one failure the archiver raises, and the
// table in ZAConst.cpp gives its message (the index in brackets). Codes the
// archiver does not raise keep their rows under the name of their message and
// their number. The numbers are part of the exception's message (" - Native
// error: 00013") and of the failure events, so they never change.
enum TZANativeError : int {
    zeUnknown = 0,                   // [0] a code without a row
    zeSetItemOutOfBounds = 1,        // [1]
    zeGetItemOutOfBounds = 2,        // [1]
    zeItemPointerOutOfBounds = 3,    // [1]
    zeDeleteItemOutOfBounds = 4,     // [1]
    zeInvalidCompressionMode = 5,    // [2]
    zeNilPointer = 6,                // [3]
    zeCopiedItemNotFound = 7,        // [1] an entry to copy has no old entry
    zeInvalidData = 8,               // [4] damaged, short or unsupported entry data
    zeBlankFileNameOnCreate = 9,     // [5]
    zeBlankFileNameOnOpen = 10,      // [5]
    zeFileNotFound11 = 11,           // [6]
    zeArchiveNotFound = 12,          // [6]
    zeArchiveNotOpen = 13,           // [7]
    zeArchiveNotOpen14 = 14,         // [7]
    zeFileNotFound15 = 15,           // [6]
    zeDecodeIndexOutOfBounds = 16,   // [1]
    zeSFXStubNotSpecified = 17,      // [8]
    zeFileNotFound18 = 18,           // [6]
    zeCannotCreateFile = 19,         // [9]
    zeCannotCreateDirectory = 20,    // [10]
    zeDeleteIndexOutOfBounds = 21,   // [1]
    zeDeleteUpdateNotStarted = 22,   // [11]
    zeUnsafeEntryName = 23,          // [9] an entry name that leaves the target folder
    zeUpdateIndexOutOfBounds = 24,   // [1]
    zeUpdateNotStarted = 25,         // [11]
    zeUpdateNotEnded = 26,           // [13]
    zeCannotDeleteFile = 27,         // [14]
    zeInMemoryCreateOnly = 28,       // [15]
    zeBlankFileNameOnSave = 29,      // [5] an in-memory archive saved without a file name
    zeFileNotFound30 = 30,           // [6]
    zeFileNotFound31 = 31,           // [6]
    zeReadOnlyMode = 32,             // [16]
    zeCannotOpenFile = 33,           // [12]
    zeInvalidCompressedSize = 34,    // [17]
    zeInvalidArchiveFile = 35,       // [18]
    zeCannotCreateOutputFile = 36,   // [19]
    zeArchiveIsOpen = 37,            // [20]
    zeFileNotFound38 = 38,           // [6]
    zeUnableToCreateDirectory = 39,  // [21]
    zeZip64EndRecordNotFound = 40,   // [22]
    zeZip64SizeNotEnabled = 41,      // [23]
    zeFileNotFound42 = 42,           // [6]
    zeZip64OffsetNotEnabled = 43,    // [23]
    zeSpannedArchiveDamaged = 44,    // [24] a spanned set without directory
    zeVolumeRequestCancelled = 45,   // [24]
    zeWriteError = 46,               // [25]
    zeSFXStubTooLarge = 47,          // [26]
    zeNotAnArchive = 48,             // [27] neither an end record nor a local header
    zeMakeSFXNotAllowed = 49,        // [28]
    zeSFXStubExists = 50,            // [29]
    zeMultiVolumeCustomStream = 51,  // [30]
    zeMultiVolumeModification = 52,  // [31]
    zeFileNotFound53 = 53,           // [6]
    zeFileNotFound54 = 54,           // [6]
    zeDeflate64NotSupported = 55,    // [32]
    zeMakeSFXError = 56,             // [33]
    zeArchiveDamaged = 57,           // [27]
    zeNameHashSetItem = 58,          // [34]
    zeNameHashSetName = 59,          // [34]
    zeCannotDeleteFolder = 60,       // [35]
    zeFileNameTooLong = 61,          // [36]
    zeMultipleTransactions = 62,     // [37]
};
constexpr int ZANativeErrorCount = 63;

// Message texts by index; indices 38 to 40 are empty.
constexpr int ZAMessageCount = 41;
const char* ZAMessageText(int index);

// Message index of a native code (0 when no row of the table holds it).
int ZAMessageIndexOf(int nativeError);

// Prompt texts of the archiver's own dialogs and event defaults.
extern const char* const SConfirmOverwrite;  // "Overwrite file \"%s\" with \"%s\""
extern const char* const SPasswordTitle;     // "Password for \"%s\""
extern const char* const SPasswordPrompt;    // "Enter password: "
extern const char* const SRequestBlankDisk;  // "Please insert a blank disk #%d"
extern const char* const SRequestFirstDisk;
extern const char* const SRequestLastDisk;
extern const char* const SRequestMiddleDisk;  // "Please insert disk #%d"
extern const char* const SDiskFull;
extern const char* const SProcessFileFailure;  // "%s. File processing error, possibly disk is full"
extern const char* const SFileNotFoundOnDisk;

// An argument of a message text: text for "%s", number for "%d".
using ZAFormatArg = std::variant<std::string, std::wstring, int64_t>;

// Formats a text holding "%s" and "%d" place holders with the arguments in
// order (wide texts are converted to the ANSI code page).
std::string ZAFormat(const char* format, const std::vector<ZAFormatArg>& args);

class EZAException : public rtl::Exception {
public:
    explicit EZAException(int nativeError, const rtl::TComponent* owner = nullptr);
    EZAException(int nativeError, const std::vector<ZAFormatArg>& args, const rtl::TComponent* owner = nullptr);
    const char* ClassName() const noexcept override { return "EZAException"; }

    int MessageIndex() const noexcept { return messageIndex_; }
    int NativeError() const noexcept { return nativeError_; }

private:
    int messageIndex_ = 0;
    int nativeError_ = 0;
};

}  // namespace zip
