/*
 * Passes a writer's failure report on to OnLog if a handler is assigned, and otherwise drops it.
 */
#include "framework/uclBaseLogWriter.h"

void TzrAbsLogWriter::DoLog(EzrLogFileExceptionClass exceptionClass, int code, const std::string& message)
{
    if (OnLog)
        OnLog(exceptionClass, code, message);
}
