// Readers of debug information that lies in files beside a module: the
// linker's map text, ".tds" symbol files and ".jdbg" binary debug
// information. Each fills the tables of a TMapFile and answers true when it
// loaded something; a missing or unreadable file answers false.
#pragma once

#include <string>
#include <string_view>

#include "crashreport/support/voskMapFile.h"

namespace crashreport {

bool LoadMapText(TMapFile& Map, const std::string& FileName);
// The same for map text already in memory.
bool ParseMapText(TMapFile& Map, std::string_view Text);
// ModuleFileName: the module's own file; its ".tds" lies beside it.
bool LoadTdsSymbols(TMapFile& Map, const std::string& ModuleFileName);
bool LoadJdbgFile(TMapFile& Map, const std::string& FileName);

// The whole file, opened for reading while others may read and write it.
bool ReadWholeFile(const std::string& FileName, std::string& Bytes);

}  // namespace crashreport
