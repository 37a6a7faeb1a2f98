// The launcher's log writer: one owned log-file component that writes typed
// entries by kind. The component is multi-thread safe and never raises: its
// failures reach the writer's OnLog instead.
//
// Lifecycle: the constructor sets the component up and initialises it (a
// failure to open leaves the writer uninitialised; Log calls are then
// reported through OnLog and otherwise ignored); the destructor closes the
// file, footer included.
#pragma once

#include <memory>

#include "framework/uclBaseLogWriter.h"
#include "framework/uzrLogFileComponent.h"

class TzrLogFileWriter : public TzrAbsLogWriter {
public:
    // p_FileOptionKind: 0 append, 1 rewrite (others keep appending);
    // p_SuffixKind: 0 date, 1 date and hh:nn, 2 date and hh:nn:ss (others: none).
    TzrLogFileWriter(const std::string& p_FileDirectory, const std::string& p_FileName, uint8_t p_FileOptionKind,
                     uint8_t p_SuffixKind, bool p_PrefixLineWithTime, bool p_SuffixOn, const std::string& p_Header1,
                     const std::string& p_Header2);
    ~TzrLogFileWriter() override;
    TzrLogFileWriter(const TzrLogFileWriter&) = delete;
    TzrLogFileWriter& operator=(const TzrLogFileWriter&) = delete;

    std::string GetFileName() override;
    bool IsInitialized() override;
    bool GetSuppressExceptions() override;
    void SetSuppressExceptions(bool value) override;
    void Flush() override;
    void Initialize() override;
    void Log(const std::string& p_ActType, const std::string& p_Text, uint8_t p_Kind) override;

    TzrLogFile* GetLogFile() const noexcept { return logFile_.get(); }

private:
    std::unique_ptr<TzrLogFile> logFile_;
};
