/*
 * Adapts one owned TzrLogFile to the TzrAbsLogWriter interface. The constructor configures the
 * component and opens it, and the getters, Flush and Initialize forward to it. Log maps the
 * writer's kind codes to entry types before writing. The component's failure event is routed to
 * DoLog, so its failures surface through OnLog rather than as exceptions.
 */
#include "framework/uclLogwriter.h"

TzrLogFileWriter::TzrLogFileWriter(const std::string& p_FileDirectory, const std::string& p_FileName,
                                   uint8_t p_FileOptionKind, uint8_t p_SuffixKind, bool p_PrefixLineWithTime,
                                   bool p_SuffixOn, const std::string& p_Header1, const std::string& p_Header2)
    : logFile_(std::make_unique<TzrLogFile>())
{
    // Set before the Initialize call at the end, so a failure to open the file is reported through
    // the event instead of being thrown.
    logFile_->SetSuppressExceptions(true);
    // The lambda captures this. The writer owns the component, so the captured pointer stays valid
    // for as long as the component can fire the event.
    logFile_->OnLogFileFailed = [this](TzrLogFile*, EzrLogFileExceptionClass exceptionClass, int code,
                                       const std::string& message) { DoLog(exceptionClass, code, message); };
    logFile_->SetMultiThreadSafe(true);
    logFile_->SetFileName(p_FileName);
    logFile_->SetFileDirectory(p_FileDirectory);
    // Any kind other than 0 or 1 makes no call and leaves the component's own default file option.
    if (p_FileOptionKind == 0)
        logFile_->SetFileOption(foAppend);
    else if (p_FileOptionKind == 1)
        logFile_->SetFileOption(foReWrite);
    // p_SuffixKind indexes this table: 1 selects fnDateHrMin, while 3 or more skips the call and
    // keeps the component's default suffix option.
    static const TzrFileNameSuffixOpt kSuffixes[] = {fnDateOnly, fnDateHrMin, fnDateHrMinSs};
    if (p_SuffixKind < 3)
        logFile_->SetNameSuffixOption(kSuffixes[p_SuffixKind]);
    logFile_->SetPrefixLineWithTime(p_PrefixLineWithTime);
    logFile_->SetDateSuffix(p_SuffixOn);
    logFile_->SetHeader1(p_Header1);
    logFile_->SetHeader2(p_Header2);
    logFile_->Initialize(false);
}

// Freeing the component closes its file (footer included); a failure while
// closing still reaches OnLog.
TzrLogFileWriter::~TzrLogFileWriter() { logFile_.reset(); }

std::string TzrLogFileWriter::GetFileName() { return logFile_->FileName(); }

bool TzrLogFileWriter::IsInitialized() { return logFile_->Initialized(); }

bool TzrLogFileWriter::GetSuppressExceptions() { return logFile_->SuppressExceptions(); }

void TzrLogFileWriter::SetSuppressExceptions(bool value) { logFile_->SetSuppressExceptions(value); }

void TzrLogFileWriter::Flush() { logFile_->Flush(); }

void TzrLogFileWriter::Initialize() { logFile_->Initialize(false); }

void TzrLogFileWriter::Log(const std::string& p_ActType, const std::string& p_Text, uint8_t p_Kind)
{
    // Kind lkInformation and any unknown kind keep this default; for example, p_Kind 7 writes a
    // letInformation entry.
    uint8_t entryType = letInformation;
    switch (p_Kind) {
    case lkError:
        entryType = letError;
        break;
    case lkCriticalError:
        entryType = letCriticalError;
        break;
    case lkWarning:
        entryType = letWarning;
        break;
    default:
        break;
    }
    logFile_->WriteEntry("", entryType, p_ActType, p_Text);
}
