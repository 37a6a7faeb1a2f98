/*
 * Holds the archiver's message texts, the table from native codes to message indices and the
 * assembly of EZAException messages. An exception's constructor finds its code's row with
 * ZAMessageIndexOf, takes that text from ZAMessageText, fills its place holders through ZAFormat
 * and hands the result to Compose for the owner prefix and code suffix. Compile-time checks keep
 * exactly one table row per native code, stored in code order. The prompt strings defined here are
 * used only elsewhere.
 */
#include "zip/ZAConst.h"

#include <cstdio>

#include "zip/ZAUSystem.h"

namespace zip {

namespace {

// Indexed by the message index held in kNativeTable, not by native code; several codes share one
// text, such as index 6 for every file-not-found code.
const char* const kMessages[ZAMessageCount] = {
    "Unknown error",
    "Index out of bounds",
    "Invalid compression mode. Mode must be in [0-9] range",
    "Unexpected nil pointer",
    "Invalid size or check sum of file or unsupported compression format",
    "File name is blank. Specify appropriate file name",
    "File \"%s\" not found",
    "Archive is not open",
    "SFXStub property is not specified",
    "Cannot create file \"%s\"",
    "Cannot create directory \"%s\"",
    "Internal error. Update is not started",
    "Cannot open file \"%s\"",
    "Cannot proceed when update is not ended. Preceding EndUpdate call is required.",
    "Cannot delete file \"%s\"",
    "In-memory archive can be created only",
    "File is open in read-only mode",
    "Invalid compressed size, rfs.size = %d, count = %d",
    "Invalid archive file.",
    "Cannot create output file. Probably file is locked by another process. FileName = '%s'.",
    "Archive is open. You should close it beore performing this operation.",
    "Unable to create directory",
    "Cannot find Zip64 directory end record",
    "Cannot compress file '%s'. Zip64 mode is not enabled",
    "Cannot open archive file. Opening aborted or invalid file",
    "Write to stream error",
    "Cannot place SFX stub on volume. Volume size limit is too small",
    "Archive is damaged. Open failed",
    "MakeSFX is not allowed for splitted or spanned archives. Set SFXStub before archive creation instead of MakeSFX",
    "Archive already has SFX stub",
    "Multi-volume archive is not allowed for custom stream",
    "Multi-spanned archive is not allowed for modification. Use BeginUpdate/EndUpdate methods to add files several "
    "times",
    "Deflate64 compression method is not supported",
    "MakeSFX error",
    "Hashed list of file names is invalid",
    "Cannot delete folder \"%s\"",
    "File name is too long: \r\n\"%s\"",
    "Multiple transactions are not supported for multi-volume archives",
    "",
    "",
    "",
};

// Pairs a native code with the position of its text in kMessages.
struct NativeRow {
    int native;
    int index;
};

// One row per native code, in code order, searched in order.
constexpr NativeRow kNativeTable[] = {
    {zeUnknown, 0},
    {zeSetItemOutOfBounds, 1},
    {zeGetItemOutOfBounds, 1},
    {zeItemPointerOutOfBounds, 1},
    {zeDeleteItemOutOfBounds, 1},
    {zeInvalidCompressionMode, 2},
    {zeNilPointer, 3},
    {zeCopiedItemNotFound, 1},
    {zeInvalidData, 4},
    {zeBlankFileNameOnCreate, 5},
    {zeBlankFileNameOnOpen, 5},
    {zeFileNotFound11, 6},
    {zeArchiveNotFound, 6},
    {zeArchiveNotOpen, 7},
    {zeArchiveNotOpen14, 7},
    {zeFileNotFound15, 6},
    {zeDecodeIndexOutOfBounds, 1},
    {zeSFXStubNotSpecified, 8},
    {zeFileNotFound18, 6},
    {zeCannotCreateFile, 9},
    {zeCannotCreateDirectory, 10},
    {zeDeleteIndexOutOfBounds, 1},
    {zeDeleteUpdateNotStarted, 11},
    {zeUnsafeEntryName, 9},
    {zeUpdateIndexOutOfBounds, 1},
    {zeUpdateNotStarted, 11},
    {zeUpdateNotEnded, 13},
    {zeCannotDeleteFile, 14},
    {zeInMemoryCreateOnly, 15},
    {zeBlankFileNameOnSave, 5},
    {zeFileNotFound30, 6},
    {zeFileNotFound31, 6},
    {zeReadOnlyMode, 16},
    {zeCannotOpenFile, 12},
    {zeInvalidCompressedSize, 17},
    {zeInvalidArchiveFile, 18},
    {zeCannotCreateOutputFile, 19},
    {zeArchiveIsOpen, 20},
    {zeFileNotFound38, 6},
    {zeUnableToCreateDirectory, 21},
    {zeZip64EndRecordNotFound, 22},
    {zeZip64SizeNotEnabled, 23},
    {zeFileNotFound42, 6},
    {zeZip64OffsetNotEnabled, 23},
    {zeSpannedArchiveDamaged, 24},
    {zeVolumeRequestCancelled, 24},
    {zeWriteError, 25},
    {zeSFXStubTooLarge, 26},
    {zeNotAnArchive, 27},
    {zeMakeSFXNotAllowed, 28},
    {zeSFXStubExists, 29},
    {zeMultiVolumeCustomStream, 30},
    {zeMultiVolumeModification, 31},
    {zeFileNotFound53, 6},
    {zeFileNotFound54, 6},
    {zeDeflate64NotSupported, 32},
    {zeMakeSFXError, 33},
    {zeArchiveDamaged, 27},
    {zeNameHashSetItem, 34},
    {zeNameHashSetName, 34},
    {zeCannotDeleteFolder, 35},
    {zeFileNameTooLong, 36},
    {zeMultipleTransactions, 37},
};
// Fails the build when a code is added to the enum without a row here, or a row without a code.
static_assert(sizeof(kNativeTable) / sizeof(kNativeTable[0]) == ZANativeErrorCount);
// Evaluated at compile time; true only when row i holds native code i for every i, so no code is
// skipped or repeated.
constexpr bool RowsInCodeOrder()
{
    for (int i = 0; i < ZANativeErrorCount; ++i)
        if (kNativeTable[i].native != i)
            return false;
    return true;
}
static_assert(RowsInCodeOrder());

// The index argument is accepted but not used; only the text, code and owner shape the message.
std::string Compose(int nativeError, int index, std::string text, const rtl::TComponent* owner)
{
    (void)index;
    // An owner with no name adds no prefix, so the message starts with the text itself.
    if (owner && !owner->Name().empty())
        text = owner->Name() + ": " + text;
    // Pads the code to five characters with spaces, then turns those spaces into zeros: code 13
    // gives "   13" and then "00013".
    char code[32];
    std::snprintf(code, sizeof(code), "%5d", nativeError);
    for (char* p = code; *p; ++p)
        if (*p == ' ')
            *p = '0';
    return text + " - Native error: " + code;
}

}  // namespace

const char* const SConfirmOverwrite = "Overwrite file \"%s\" with \"%s\"";
const char* const SPasswordTitle = "Password for \"%s\"";
const char* const SPasswordPrompt = "Enter password: ";
const char* const SRequestBlankDisk = "Please insert a blank disk #%d";
const char* const SRequestFirstDisk = "Please insert the first disk";
const char* const SRequestLastDisk = "Please insert the last disk";
const char* const SRequestMiddleDisk = "Please insert disk #%d";
const char* const SDiskFull =
    "Disk is full. Required free space: %d bytes, but available only: %d bytes. Clean the disk or find "
    "another blank disk";
const char* const SProcessFileFailure = "%s. File processing error, possibly disk is full";
const char* const SFileNotFoundOnDisk =
    "File '%s' not found on inserted disk. Please insert last disk with required file";

// Any index outside 0 to ZAMessageCount - 1 yields an empty text rather than reading past the
// array.
const char* ZAMessageText(int index)
{
    if (index < 0 || index >= ZAMessageCount)
        return "";
    return kMessages[index];
}

// Scans the rows in order and returns the first match; a code with no row, such as a negative one,
// falls back to index 0.
int ZAMessageIndexOf(int nativeError)
{
    for (const NativeRow& row : kNativeTable)
        if (row.native == nativeError)
            return row.index;
    return 0;
}

// Only "%s" and "%d" count as place holders, and either one takes the next argument whatever its
// type. For example "File \"%s\" not found" with the argument "a.zip" gives File "a.zip" not
// found.
std::string ZAFormat(const char* format, const std::vector<ZAFormatArg>& args)
{
    std::string out;
    size_t next = 0;
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && (p[1] == 's' || p[1] == 'd')) {
            // When the arguments run out, the place holder is dropped from the output; arguments
            // left over are ignored.
            if (next < args.size()) {
                const ZAFormatArg& arg = args[next++];
                if (const auto* s = std::get_if<std::string>(&arg))
                    out += *s;
                else if (const auto* w = std::get_if<std::wstring>(&arg))
                    out += WideStringToStringEx(*w, 0);
                else
                    out += std::to_string(std::get<int64_t>(arg));
            }
            // Skips the letter after '%' so it is not copied as text. A '%' followed by any other
            // character, or at the end, is copied unchanged.
            ++p;
            continue;
        }
        out += *p;
    }
    return out;
}

// Delegates with no arguments, so any place holder in the text is removed.
EZAException::EZAException(int nativeError, const rtl::TComponent* owner) : EZAException(nativeError, {}, owner) {}

// The message index is stored before the body runs, so MessageIndex() reports the row that chose
// the text.
EZAException::EZAException(int nativeError, const std::vector<ZAFormatArg>& args, const rtl::TComponent* owner)
    : messageIndex_(ZAMessageIndexOf(nativeError)), nativeError_(nativeError)
{
    SetMessage(Compose(nativeError, messageIndex_, ZAFormat(ZAMessageText(messageIndex_), args), owner));
}

}  // namespace zip
