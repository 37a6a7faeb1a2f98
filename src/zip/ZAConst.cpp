#include "zip/ZAConst.h"

#include <cstdio>

#include "zip/ZAUSystem.h"

namespace zip {

namespace {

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
    "Multi-spanned archive is not allowed for modification. Use BeginUpdate/EndUpdate methods to add files several times",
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

struct NativeRow {
    int native;
    int index;
};

// 63 rows, searched in order.
const NativeRow kNativeTable[] = {
    {0, 0},   {1, 1},   {2, 1},   {3, 1},   {4, 1},   {5, 2},   {6, 3},   {7, 1},   {8, 4},
    {9, 5},   {10, 5},  {11, 6},  {12, 6},  {13, 7},  {14, 7},  {15, 6},  {16, 1},  {17, 8},
    {18, 6},  {19, 9},  {20, 10}, {21, 1},  {22, 11}, {23, 9},  {24, 1},  {25, 11}, {26, 13},
    {27, 14}, {28, 15}, {29, 5},  {30, 6},  {31, 6},  {32, 16}, {33, 12}, {34, 17}, {35, 18},
    {36, 19}, {37, 20}, {38, 6},  {39, 21}, {40, 22}, {41, 23}, {42, 6},  {43, 23}, {44, 24},
    {45, 24}, {46, 25}, {47, 26}, {48, 27}, {49, 28}, {50, 29}, {51, 30}, {52, 31}, {53, 6},
    {54, 6},  {55, 32}, {56, 33}, {57, 27}, {58, 34}, {59, 34}, {60, 35}, {61, 36}, {62, 37},
};
static_assert(sizeof(kNativeTable) / sizeof(kNativeTable[0]) == 63);

std::string Compose(int nativeError, int index, std::string text, const rtl::TComponent* owner)
{
    (void)index;
    if (owner && !owner->Name().empty())
        text = owner->Name() + ": " + text;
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

const char* ZAMessageText(int index)
{
    if (index < 0 || index >= ZAMessageCount)
        return "";
    return kMessages[index];
}

int ZAMessageIndexOf(int nativeError)
{
    for (const NativeRow& row : kNativeTable)
        if (row.native == nativeError)
            return row.index;
    return 0;
}

std::string ZAFormat(const char* format, const std::vector<ZAFormatArg>& args)
{
    std::string out;
    size_t next = 0;
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && (p[1] == 's' || p[1] == 'd')) {
            if (next < args.size()) {
                const ZAFormatArg& arg = args[next++];
                if (const auto* s = std::get_if<std::string>(&arg))
                    out += *s;
                else if (const auto* w = std::get_if<std::wstring>(&arg))
                    out += WideStringToStringEx(*w, 0);
                else
                    out += std::to_string(std::get<int64_t>(arg));
            }
            ++p;
            continue;
        }
        out += *p;
    }
    return out;
}

EZAException::EZAException(int nativeError, const rtl::TComponent* owner)
    : EZAException(nativeError, {}, owner)
{
}

EZAException::EZAException(int nativeError, const std::vector<ZAFormatArg>& args,
                           const rtl::TComponent* owner)
    : messageIndex_(ZAMessageIndexOf(nativeError)), nativeError_(nativeError)
{
    SetMessage(Compose(nativeError, messageIndex_, ZAFormat(ZAMessageText(messageIndex_), args), owner));
}

}  // namespace zip
