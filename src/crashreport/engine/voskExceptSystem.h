// Facts of the system the engine runs on: its family, the computer's name,
// the system time in seconds, string values in the registry (every failure
// gives an empty text or false), and the program's kind and standard output.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace crashreport {

// Whether the system is of the Windows 9x family (the high bit of the version).
bool IsWin9x();

// (GetComputerName is a macro of the Windows headers.)
std::string GetComputerNameText();

// The system time (UTC) in whole seconds since 1601-01-01.
int64_t GetUtcSeconds();

// A REG_SZ value gives its text up to the first zero byte; a value of any
// other type gives all the bytes the query returned, as they are.
std::string ReadRegString(HKEY Root, const std::string& Key, const std::string& Name);
// Creates or opens the key and stores the value as REG_SZ.
bool WriteRegString(HKEY Root, const std::string& Key, const std::string& Name, const std::string& Value);
bool DeleteRegValue(HKEY Root, const std::string& Key, const std::string& Name);

// Whether the executable was built as a console program.
bool IsConsoleProgram();
// Writes Text to the standard output (in the OEM code page on a console).
void WriteStandardOutput(std::string Text);

}  // namespace crashreport
