#include "framework/uzrLogFileComponent.h"

#include "rtl/FileUtils.h"  // first: it settles the DeleteFile name

#include <algorithm>
#include <cctype>

#include "rtl/DateTime.h"
#include "rtl/SysUtils.h"

using rtl::DirectoryExists;
using rtl::FileExists;
using rtl::ForceDirectories;
using rtl::Trim;

namespace {

const char* const kAlreadyInitialized =
    " Cannot set filename. Log file already exists. Please close the existing log file and create another";
const char* const kOpenFailure =
    " Sharing violation - Another instance of log file has the same file name. \r\nFile could not be "
    "initialized. Please check the logfile name and initialize again.";
const char* const kNameTooLong = "Invalid filename. Please enter a valid filename less than32 characters";
const char* const kNotInitializedFlush =
    " Cannot Flush.File not initializedPlease Initialize log file using Initialize";
const char* const kNotInitializedWrite =
    " Cannot Write.File not initializedPlease Initialize log file using Initialize";
const char* const kNotInitializedHeader =
    " Cannot Write header. File not initialized Please Initialize log file using Initialize";
const char* const kNotInitializedFooter =
    " Cannot Write footer. File not initialized. Please Initialize log file using Initialize";
const char* const kNotInitializedIsolator =
    " Cannot Write isolator. File not initializedPlease Initialize log file using Initialize";
const char* const kDiskFull = "Disk full. Log file cannot be created.";
const char* const kInsufficientDiskSpace = "Insufficient disk space. Log file cannot be created.";
const char* const kNoLogFile = "The log file does not exist. \r\nCreate a log file using Initialize";
const char* const kRolloverFailed = "Could not generate another log file. Continuing to write in the same file.";

constexpr int64_t kMinimumDiskFree = 5120;
constexpr size_t kMaxNameLength = 32;
const std::string kStars(65, '*');
const std::string kDashes(65, '-');

std::string InvalidNameText(const std::string& name)
{
    return name + "is not a valid filename. " + "\r\n" + "Please enter a valid filename. " +
           " Valid names can contain characters from 'A' to 'Z' , 'a' to 'z " + ", '_','-' or numbers '0' to '9'";
}

[[noreturn]] void RaiseLogFileException(int code, const std::string& message)
{
    throw EzrLogFileException(code, message);
}

[[noreturn]] void RaiseSevereLogFileException(int code, const std::string& message)
{
    throw EzrSevereLogFileException(code, message);
}

const TzrLogFileExceptionClassInfo kLogFileExceptionClass{"EzrLogFileException", &RaiseLogFileException};
const TzrLogFileExceptionClassInfo kSevereLogFileExceptionClass{"EzrSevereLogFileException",
                                                                &RaiseSevereLogFileException};

bool EndsWithNoCase(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           rtl::SameText(std::string_view(text).substr(text.size() - suffix.size()), suffix);
}

// The folder of the process's executable, with a trailing backslash.
std::string ExecutableFolder()
{
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    const std::string path(buffer, n);
    return path.substr(0, path.find_last_of('\\') + 1);
}

bool IsValidNameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
           c == '-';
}

// Base and number of a roll-over name "<base>#<n>.log"; a name without "#"
// has the part before its extension as base. Answers whether a number was
// read (the number is 0 otherwise).
bool SplitRollOverName(const std::string& name, std::string& base, int& number)
{
    const size_t hash = name.find_last_of('#');
    number = 0;
    if (hash == std::string::npos) {
        base = name.substr(0, name.find_last_of('.'));
        return false;
    }
    base = name.substr(0, hash);
    std::string digits = name.substr(hash + 1);
    const size_t dot = digits.find_last_of('.');
    if (dot != std::string::npos)
        digits.erase(dot);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    number = std::stoi(digits);
    return true;
}

std::string RollOverName(const std::string& base, int number) { return base + "#" + std::to_string(number) + ".log"; }

const char* EntryTypeName(uint8_t entryType)
{
    switch (entryType) {
    case letWarning:
        return "Warning";
    case letError:
        return "Error";
    case letCriticalError:
        return "Critical Error";
    default:
        return "Information";
    }
}

}  // namespace

EzrLogFileExceptionClass EzrLogFileException::Class() { return &kLogFileExceptionClass; }
EzrLogFileExceptionClass EzrSevereLogFileException::Class() { return &kSevereLogFileExceptionClass; }

TzrLogIOFailure zrMapLogIOError(unsigned long osErrorCode, const std::string& message, bool severe)
{
    // Operating-system code, failure code, text after the error's own message
    // (none: the fixed disk-full text).
    static const struct {
        unsigned long os;
        int code;
        const char* suffix;
    } kMap[] = {
        {3, lfCannotRead, " Cannot read log file. File read error."},
        {6, lfCannotWrite, " Cannot write to log file. Invalid file handle."},
        {32, lfSharingViolation, " Sharing violation - Another instance of log file as same file name"},
        {101, lfDiskFull, nullptr},
        {112, lfDiskFull, nullptr},
        {276, lfCannotRead, " Cannot read log file. File Corrupt."},
        {1329, lfCannotRead, " Cannot read log file. File Corrupt."},
        {1006, lfCannotWrite, " Cannot write to log file. Invalid file."},
    };
    TzrLogIOFailure failure;
    for (const auto& entry : kMap) {
        if (entry.os != osErrorCode)
            continue;
        failure.Code = entry.code;
        failure.Text = entry.suffix != nullptr ? message + entry.suffix : kDiskFull;
        failure.ExceptionClass =
            entry.suffix == nullptr && severe ? EzrSevereLogFileException::Class() : EzrLogFileException::Class();
    }
    return failure;
}

// Holds the component's critical section for a public operation when the
// component is multi-thread safe.
class TzrLogFile::Lock {
public:
    explicit Lock(TzrLogFile& owner) : section_(owner.multiThreadSafe_ ? &owner.section_ : nullptr)
    {
        if (section_ != nullptr)
            section_->Enter();
    }
    ~Lock()
    {
        if (section_ != nullptr)
            section_->Leave();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    rtl::CriticalSection* section_;
};

TzrLogFile::TzrLogFile(rtl::TComponent* owner) : rtl::TComponent(owner)
{
    const rtl::TDateFormatSettings& settings = rtl::DateFormatSettings();
    linePrefixDateFormat_ = settings.ShortDateFormat + " " + settings.LongTimeFormat;
}

TzrLogFile::~TzrLogFile()
{
    if (initialized_)
        CloseFile();
}

void TzrLogFile::Fail(int code, const std::string& text, EzrLogFileExceptionClass exceptionClass)
{
    if (OnLogFileFailed)
        OnLogFileFailed(this, exceptionClass, code, text);
    if (!suppressExceptions_)
        exceptionClass->Raise(code, text);
}

void TzrLogFile::MapIOError(const rtl::EInOutError& error)
{
    const TzrLogIOFailure failure = zrMapLogIOError(error.ErrorCode(), error.Message(), severe_);
    if (failure.Code != 0)
        Fail(failure.Code, failure.Text, failure.ExceptionClass);
}

bool TzrLogFile::CheckWritable(const char* notInitializedText)
{
    if (!active_)
        return false;
    if (!initialized_) {
        Fail(lfCannotWrite, notInitializedText, EzrLogFileException::Class());
        return false;
    }
    return true;
}

// Settings that name or place the file cannot change while it is open.
bool TzrLogFile::RefusedOnceInitialized()
{
    if (initialized_)
        Fail(lfFileInUse, kAlreadyInitialized, EzrLogFileException::Class());
    return initialized_;
}

void TzrLogFile::SetFileName(const std::string& value)
{
    Lock lock(*this);
    if (RefusedOnceInitialized())
        return;
    const std::string name = Trim(value);
    if (name.size() > kMaxNameLength) {
        Fail(lfInvalidFileName, kNameTooLong, EzrLogFileException::Class());
        return;
    }
    if (name.empty() || std::find_if_not(name.begin(), name.end(), IsValidNameChar) != name.end()) {
        Fail(lfInvalidFileName, InvalidNameText(value), EzrLogFileException::Class());
        return;
    }
    fileName_ = name;
    nameBase_ = name;
}

void TzrLogFile::SetFileDirectory(const std::string& value)
{
    Lock lock(*this);
    if (RefusedOnceInitialized())
        return;
    if (Trim(value).empty()) {
        fileDirectory_ = ExecutableFolder();
        return;
    }
    if (DirectoryExists(value)) {
        fileDirectory_ = rtl::IncludeTrailingPathDelimiter(value);
        return;
    }
    const std::string cannotCreate = "Could not create directory : " + value;
    if (value.size() >= 3 && value[1] == ':' && value[2] == '\\') {
        const char root[] = {value[0], ':', '\\', '\0'};
        if (GetDriveTypeA(root) == DRIVE_NO_ROOT_DIR) {
            Fail(lfCannotCreateDirectory, cannotCreate + " Invalid drive specification.", EzrLogFileException::Class());
            return;
        }
        if (ForceDirectories(value)) {
            fileDirectory_ = rtl::IncludeTrailingPathDelimiter(value);
            return;
        }
    }
    Fail(lfCannotCreateDirectory, cannotCreate + " Please enter a valid directory path", EzrLogFileException::Class());
}

void TzrLogFile::SetNameSuffixOption(TzrFileNameSuffixOpt value)
{
    nameSuffixOption_ = value;
    if (value != fnNone)
        dateSuffix_ = true;
}

void TzrLogFile::SetFileOption(TzrFileOption value)
{
    Lock lock(*this);
    if (RefusedOnceInitialized())
        return;
    fileOption_ = value;
}

void TzrLogFile::Initialize(bool useLogSubfolder)
{
    Lock lock(*this);
    if (RefusedOnceInitialized())
        return;
    if (!DiskSpaceGuard()) {
        Fail(lfInsufficientDiskSpace, kInsufficientDiskSpace,
             severe_ ? EzrSevereLogFileException::Class() : EzrLogFileException::Class());
        return;
    }
    if (useLogSubfolder) {
        const std::string folder = ExecutableFolder();
        fileDirectory_ = ForceDirectories(folder + "Log") ? folder + "Log\\" : folder;
    }
    if (Trim(fileName_).empty())
        fileName_ = "LogFile1";
    if (fileDirectory_.empty())
        fileDirectory_ = ExecutableFolder();
    rolledOver_ = false;
    switchingStopped_ = false;
    BuildFileName();
    OpenFile(false);
}

void TzrLogFile::BuildFileName()
{
    Lock lock(*this);
    // The date goes onto the name as it was set, never onto a name built
    // before (an Initialize that failed is tried again).
    if (nameBase_.empty())
        nameBase_ = fileName_;
    std::string name = rtl::ExtractFileName(nameBase_);
    if (EndsWithNoCase(name, ".log"))
        name.erase(name.size() - 4);
    if (dateSuffix_ && nameSuffixOption_ != fnNone) {
        const rtl::TDateTime now = rtl::Now();
        switch (nameSuffixOption_) {
        case fnDateOnly:
            name += "-" + rtl::FormatDateTime("dd mmm yyyy", now);
            break;
        case fnDateHrMin:
            name += "-" + rtl::FormatDateTime("dd mmm yyyy-hhnn", now) + "Hrs";
            break;
        default:
            name += "-" + rtl::FormatDateTime("dd mmm yyyy-hhnn-ss", now) + "Hrs";
            break;
        }
    }
    fileName_ = name + ".log";
}

std::string TzrLogFile::FindHighestRollOverFile() const
{
    std::string base;
    int ignored = 0;
    SplitRollOverName(fileName_, base, ignored);
    WIN32_FIND_DATAA data;
    rtl::FindHandle find(FindFirstFileA((fileDirectory_ + base + "#*.log").c_str(), &data));
    std::string best;
    int bestNumber = -1;
    if (!find)
        return best;
    do {
        const std::string name = data.cFileName;
        std::string nameBase;
        int number = 0;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && SplitRollOverName(name, nameBase, number) &&
            EndsWithNoCase(name, ".log") && rtl::SameText(nameBase, base) && number > bestNumber) {
            bestNumber = number;
            best = name;
        }
    } while (FindNextFileA(find.get(), &data));
    return best;
}

void TzrLogFile::DeleteRollOverFiles() const
{
    std::string base;
    int ignored = 0;
    SplitRollOverName(fileName_, base, ignored);
    // The first roll-over file, #0, belongs to the same chain as #1, #2, ...
    rtl::DeleteFile(fileDirectory_ + RollOverName(base, 0));
    for (int n = 1;; ++n) {
        const std::string path = fileDirectory_ + RollOverName(base, n);
        if (!FileExists(path))
            break;
        rtl::DeleteFile(path);
    }
}

void TzrLogFile::OpenFile(bool isNew)
{
    Lock lock(*this);
    if (buffered_ && !buffer_)
        buffer_ = std::make_unique<std::vector<std::string>>();
    if (!isNew && autoSwitch_ && !(fileOption_ == foReWrite && !rolledOver_) && !FileExists(FullFileName())) {
        const std::string highest = FindHighestRollOverFile();
        if (!highest.empty())
            fileName_ = highest;
    }
    OpenAndStart(isNew, false);
}

// Opens the current file (appending when forceAppend) and writes its header.
void TzrLogFile::OpenAndStart(bool isNew, bool forceAppend)
{
    try {
        const std::string path = FullFileName();
        file_.Assign(path);
        if (FileExists(path)) {
            if (fileOption_ == foAppend || forceAppend)
                file_.Append();
            else
                file_.Rewrite();
        } else {
            if (fileOption_ == foReWrite && !isNew)
                DeleteRollOverFiles();
            file_.Rewrite();
        }
        bytesWritten_ = file_.FileSize();
        initialized_ = true;
    } catch (const std::exception&) {
        Fail(lfFileInUse, kOpenFailure, EzrLogFileException::Class());
        return;
    }
    WriteHeader();
}

void TzrLogFile::PutLine(const std::string& line)
{
    if (buffer_ && buffered_ && !flushAfterWrite_) {
        buffer_->push_back(line);
        if (static_cast<int>(buffer_->size()) >= maxBufferLines_)
            FlushAll();
    } else {
        if (buffer_ && !buffer_->empty())
            FlushAll();  // lines written directly never overtake buffered ones
        file_.WriteLn(line);
    }
    if (autoSwitch_)
        bytesWritten_ += static_cast<int64_t>(line.size()) + 2;
}

void TzrLogFile::PutLines(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
        PutLine(line);
}

// Moves the buffered lines into the file and hands everything to the system.
void TzrLogFile::FlushAll()
{
    if (buffer_ && !buffer_->empty()) {
        std::vector<std::string> lines;
        lines.swap(*buffer_);
        for (const std::string& line : lines)
            file_.WriteLn(line);
    }
    file_.Flush();
}

bool TzrLogFile::SizeLimitReached() const
{
    return static_cast<int64_t>(maxLogFileSize_) * 1024 - 410 <= bytesWritten_;
}

std::string TzrLogFile::NowText() const { return rtl::FormatDateTime(linePrefixDateFormat_, rtl::Now()); }

// The common road of every write: skip when inactive, fail when not
// initialised, roll over first when allowed and the size limit is reached,
// then write the lines (made only now, so that their time is current) and
// flush when asked; I/O errors are mapped to failures.
void TzrLogFile::Emit(const char* notInitializedText, bool mayRollOver,
                      const std::function<std::vector<std::string>()>& makeLines)
{
    Lock lock(*this);
    if (!CheckWritable(notInitializedText))
        return;
    try {
        if (mayRollOver && autoSwitch_ && !switchingStopped_ && SizeLimitReached()) {
            RollOver();
            if (!initialized_)
                return;
        }
        PutLines(makeLines());
        if (flushAfterWrite_)
            FlushAll();
    } catch (const rtl::EInOutError& error) {
        MapIOError(error);
    }
}

void TzrLogFile::WriteHeader()
{
    Emit(kNotInitializedHeader, false, [this] {
        return std::vector<std::string>{kStars, "     Starting log : " + rtl::DateTimeToStr(rtl::Now()), kStars,
                                        header1_, header2_};
    });
}

void TzrLogFile::WriteFooter()
{
    Emit(kNotInitializedFooter, false, [] {
        return std::vector<std::string>{kStars, "         End of Log: " + rtl::DateTimeToStr(rtl::Now()), kStars};
    });
}

void TzrLogFile::RollOver()
{
    PutLines({" ", kDashes,
              " This log file has exceeded the max allowed size of " + std::to_string(maxLogFileSize_) + " KiloBytes.",
              " The log file will continue writing in a new file.", kDashes});
    FlushAll();
    std::string base;
    int number = 0;
    SplitRollOverName(fileName_, base, number);
    const std::string oldPath = FullFileName();
    const std::string target = RollOverName(base, number);
    CloseFile();
    rolledOver_ = true;
    const bool renamed = rtl::SameText(target, fileName_) || rtl::RenameFile(oldPath, fileDirectory_ + target);
    if (renamed) {
        fileName_ = RollOverName(base, number + 1);
        OpenFile(true);
        return;
    }
    // The file cannot be moved aside: keep writing in it and stop trying.
    switchingStopped_ = true;
    if (buffered_ && !buffer_)
        buffer_ = std::make_unique<std::vector<std::string>>();
    OpenAndStart(true, true);
    if (initialized_) {
        PutLine(kRolloverFailed);
        if (flushAfterWrite_)
            FlushAll();
    }
}

void TzrLogFile::WriteEntry(const std::string& dateText, uint8_t entryType, const std::string& actType,
                            const std::string& text)
{
    Emit(kNotInitializedWrite, true, [&] {
        const std::string date = Trim(dateText).empty() ? NowText() : dateText;
        return std::vector<std::string>{date + "\t" + EntryTypeName(entryType) + "\t" + actType + "\t" + text};
    });
}

void TzrLogFile::WriteLine(const std::string& text)
{
    Emit(kNotInitializedWrite, true,
         [&] { return std::vector<std::string>{prefixLineWithTime_ ? "[" + NowText() + "] " + text : " " + text}; });
}

void TzrLogFile::WriteIsolator()
{
    Emit(kNotInitializedIsolator, true, [] { return std::vector<std::string>{" " + std::string(55, '-')}; });
}

void TzrLogFile::Flush()
{
    Lock lock(*this);
    if (active_ && !initialized_) {
        Fail(lfNotInitializedFlush, kNotInitializedFlush, EzrLogFileException::Class());
        return;
    }
    WriteBuffer();  // the buffered lines and the file's own buffer
}

void TzrLogFile::WriteBuffer()
{
    Lock lock(*this);
    if (!CheckWritable(kNotInitializedWrite))
        return;
    try {
        FlushAll();
    } catch (const rtl::EInOutError& error) {
        MapIOError(error);
    }
}

void TzrLogFile::CloseFile()
{
    Lock lock(*this);
    if (!initialized_ || !FileExists(FullFileName()))
        return;
    try {
        active_ = true;
        WriteFooter();
        FlushAll();
    } catch (...) {
        // Closing never fails; what could not be written is lost.
    }
    try {
        file_.Close();
    } catch (...) {
    }
    initialized_ = false;
    buffer_.reset();
}

void TzrLogFile::OpenInNotepad()
{
    Lock lock(*this);
    const std::string path = FullFileName();
    if (!FileExists(path)) {
        Fail(lfNoLogFile, kNoLogFile, EzrLogFileException::Class());
        return;
    }
    WinExec(("notepad \"" + path + "\"").c_str(), SW_SHOWNORMAL);
}

bool TzrLogFile::DiskSpaceGuard()
{
    if (fileDirectory_.size() < 2 || fileDirectory_[1] != ':' ||
        !std::isalpha(static_cast<unsigned char>(fileDirectory_[0])))
        return true;
    const char root[] = {fileDirectory_[0], ':', '\\', '\0'};
    ULARGE_INTEGER available{};
    const int64_t freeBytes =
        GetDiskFreeSpaceExA(root, &available, nullptr, nullptr) ? static_cast<int64_t>(available.QuadPart) : -1;
    const std::string warningLine = "?????????????????WARNING??????????????";
    const std::string warning = warningLine + "\r\n" + "There is not enough disk space for log." + "\r\n" +
                                "Total free space available : " + std::to_string(freeBytes) + " bytes." + "\r\n" +
                                "Minimum disk free space required : 5120 bytes." + "\r\n" + warningLine;
    if (freeBytes >= kMinimumDiskFree - static_cast<int64_t>(warning.size()))
        return true;
    if (initialized_ && active_) {
        try {
            PutLine(warning);
        } catch (const rtl::EInOutError& error) {
            MapIOError(error);
        }
    }
    return false;
}
