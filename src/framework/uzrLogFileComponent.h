// The log-file component: a plain-text log of typed entries, free lines,
// isolator lines, a header and a footer, with optional line buffering, a size
// limit with roll-over into numbered files, a free-disk-space guard and a
// failure event.
//
// Lifecycle: create, set the properties (name, folder, options), Initialize;
// write; CloseFile (or destroy) writes the footer. A file of 8-bit text with
// CR LF line ends:
//
//   *****...(65)
//        Starting log : <date-time>
//   *****...(65)
//   <Header1>
//   <Header2>
//   <date>\t<Information|Warning|Error|Critical Error>\t<act type>\t<text>
//    <free line>            or   [<date>] <free line>
//    -------...(55)         (isolator)
//   *****...(65)
//            End of Log: <date-time>
//   *****...(65)
//
// When a file reaches MaxLogFileSize it gets a notice and its footer, is
// renamed <base>#<n>.log and writing goes on in <base>#<n+1>.log.
//
// Failures go through one routine: OnLogFileFailed fires with the exception
// class, code (2000-2009) and text; then, unless SuppressExceptions, that
// class is raised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Component.h"
#include "rtl/Exceptions.h"
#include "rtl/Handles.h"
#include "rtl/TextFile.h"

class EzrLogFileException;

// An exception class as a value: its name and a way to raise a new instance.
struct TzrLogFileExceptionClassInfo {
    const char* Name;
    [[noreturn]] void (*Raise)(int code, const std::string& message);
};
using EzrLogFileExceptionClass = const TzrLogFileExceptionClassInfo*;

class EzrLogFileException : public rtl::Exception {
public:
    EzrLogFileException(int code, const std::string& message) : rtl::Exception(message), code_(code) {}
    int Code() const noexcept { return code_; }
    const char* ClassName() const noexcept override { return "EzrLogFileException"; }
    static EzrLogFileExceptionClass Class();

private:
    int code_;
};

// Raised instead of EzrLogFileException for disk-full failures when the
// component's Severe switch is on.
class EzrSevereLogFileException : public EzrLogFileException {
public:
    using EzrLogFileException::EzrLogFileException;
    const char* ClassName() const noexcept override { return "EzrSevereLogFileException"; }
    static EzrLogFileExceptionClass Class();
};

// How an I/O error with the given operating-system code is reported: the
// failure code, text and class; Code is 0 for errors that are not reported.
struct TzrLogIOFailure {
    int Code = 0;
    std::string Text;
    EzrLogFileExceptionClass ExceptionClass = nullptr;
};
TzrLogIOFailure zrMapLogIOError(unsigned long osErrorCode, const std::string& message, bool severe);

// Failure codes of the component (OnLogFileFailed and the exceptions).
enum TzrLogFileFailure : int {
    lfNotInitializedFlush = 2000,  // Flush before Initialize
    lfFileInUse = 2001,            // already initialised, or the file could not be opened
    lfInvalidFileName = 2002,
    lfDiskFull = 2003,
    lfCannotWrite = 2004,  // a write before Initialize, or to an invalid handle or file
    lfSharingViolation = 2005,
    lfInsufficientDiskSpace = 2006,  // the disk-space guard failed
    lfNoLogFile = 2007,
    lfCannotCreateDirectory = 2008,
    lfCannotRead = 2009,  // a read error or a corrupt file
};

enum TzrFileOption { foAppend, foReWrite };
enum TzrFileNameSuffixOpt { fnDateOnly, fnDateHrMin, fnDateHrMinSs, fnNone };

class TzrLogFile;
using TzrLogFileFailEvent = std::function<void(TzrLogFile* sender, EzrLogFileExceptionClass exceptionClass, int code,
                                               const std::string& message)>;

// Entry types of WriteEntry.
constexpr uint8_t letInformation = 0;
constexpr uint8_t letWarning = 1;
constexpr uint8_t letError = 2;
constexpr uint8_t letCriticalError = 3;

class TzrLogFile : public rtl::TComponent {
public:
    explicit TzrLogFile(rtl::TComponent* owner = nullptr);
    ~TzrLogFile() override;

    // Published properties.
    const std::string& FileName() const noexcept { return fileName_; }
    void SetFileName(const std::string& value);
    const std::string& FileDirectory() const noexcept { return fileDirectory_; }
    void SetFileDirectory(const std::string& value);
    bool PrefixLineWithTime() const noexcept { return prefixLineWithTime_; }
    void SetPrefixLineWithTime(bool value) { prefixLineWithTime_ = value; }
    const std::string& Header1() const noexcept { return header1_; }
    void SetHeader1(const std::string& value) { header1_ = value; }
    const std::string& Header2() const noexcept { return header2_; }
    void SetHeader2(const std::string& value) { header2_ = value; }
    const std::string& LinePrefixDateFormat() const noexcept { return linePrefixDateFormat_; }
    void SetLinePrefixDateFormat(const std::string& value) { linePrefixDateFormat_ = value; }
    bool FlushAfterWrite() const noexcept { return flushAfterWrite_; }
    void SetFlushAfterWrite(bool value) { flushAfterWrite_ = value; }
    bool MultiThreadSafe() const noexcept { return multiThreadSafe_; }
    void SetMultiThreadSafe(bool value) { multiThreadSafe_ = value; }
    // Kilobytes; values below 100 are stored as 100.
    int MaxLogFileSize() const noexcept { return maxLogFileSize_; }
    void SetMaxLogFileSize(int value) { maxLogFileSize_ = value < 100 ? 100 : value; }
    int MaxBufferLines() const noexcept { return maxBufferLines_; }
    void SetMaxBufferLines(int value) { maxBufferLines_ = value; }
    bool AutoSwitch() const noexcept { return autoSwitch_; }
    void SetAutoSwitch(bool value) { autoSwitch_ = value; }
    bool Buffered() const noexcept { return buffered_; }
    void SetBuffered(bool value) { buffered_ = value; }
    TzrFileOption FileOption() const noexcept { return fileOption_; }
    TzrFileNameSuffixOpt NameSuffixOption() const noexcept { return nameSuffixOption_; }
    // Any value but fnNone also switches the date suffix on.
    void SetNameSuffixOption(TzrFileNameSuffixOpt value);
    bool SuppressExceptions() const noexcept { return suppressExceptions_; }
    void SetSuppressExceptions(bool value) { suppressExceptions_ = value; }
    TzrLogFileFailEvent OnLogFileFailed;

    // Other state.
    bool DateSuffix() const noexcept { return dateSuffix_; }
    void SetDateSuffix(bool value) { dateSuffix_ = value; }
    bool Severe() const noexcept { return severe_; }
    void SetSevere(bool value) { severe_ = value; }
    bool Active() const noexcept { return active_; }
    void SetActive(bool value) { active_ = value; }
    bool Initialized() const noexcept { return initialized_; }
    int64_t BytesWritten() const noexcept { return bytesWritten_; }
    // FileDirectory + FileName.
    std::string FullFileName() const { return fileDirectory_ + fileName_; }

    // Operations.
    virtual void SetFileOption(TzrFileOption value);
    virtual void OpenFile(bool isNew);
    virtual void BuildFileName();
    virtual void WriteFooter();
    virtual void WriteHeader();
    virtual void Initialize(bool useLogSubfolder);
    virtual void CloseFile();
    virtual void WriteIsolator();
    virtual void WriteLine(const std::string& text);
    virtual void WriteEntry(const std::string& dateText, uint8_t entryType, const std::string& actType,
                            const std::string& text);
    virtual void Flush();
    virtual void WriteBuffer();
    virtual void OpenInNotepad();

private:
    class Lock;

    void Fail(int code, const std::string& text, EzrLogFileExceptionClass exceptionClass);
    void MapIOError(const rtl::EInOutError& error);
    void OpenAndStart(bool isNew, bool forceAppend);
    bool CheckWritable(const char* notInitializedText);
    bool RefusedOnceInitialized();
    void Emit(const char* notInitializedText, bool mayRollOver,
              const std::function<std::vector<std::string>()>& makeLines);
    bool SizeLimitReached() const;
    // Writes one line through the buffer or directly, and counts it.
    void PutLine(const std::string& line);
    void PutLines(const std::vector<std::string>& lines);
    void FlushAll();
    void RollOver();
    std::string FindHighestRollOverFile() const;
    void DeleteRollOverFiles() const;
    bool DiskSpaceGuard();
    std::string NowText() const;

    std::string fileName_;
    std::string nameBase_;  // the name as set: what BuildFileName adds the date to
    std::string fileDirectory_;
    bool prefixLineWithTime_ = false;
    std::string header1_;
    std::string header2_;
    std::string linePrefixDateFormat_;
    bool flushAfterWrite_ = false;
    bool multiThreadSafe_ = false;
    int maxLogFileSize_ = 2000;
    int maxBufferLines_ = 200;
    bool autoSwitch_ = true;
    bool buffered_ = true;
    TzrFileOption fileOption_ = foAppend;
    TzrFileNameSuffixOpt nameSuffixOption_ = fnNone;
    bool suppressExceptions_ = false;

    rtl::TTextFile file_;
    int64_t bytesWritten_ = 0;
    bool initialized_ = false;
    bool active_ = true;
    bool dateSuffix_ = false;
    bool severe_ = false;
    bool rolledOver_ = false;        // a roll-over happened since Initialize
    bool switchingStopped_ = false;  // a roll-over rename failed for the current file
    std::unique_ptr<std::vector<std::string>> buffer_;
    rtl::CriticalSection section_;
};
