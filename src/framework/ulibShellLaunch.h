// Opening a file through the Windows shell.
#pragma once

#include <string>

// Opens p_FileName (trimmed) through the shell with p_Parameters; the name is
// passed in double quotes. When no program is associated with its type, the
// system's open-with dialog is started instead. A blank name raises
// EzrException "Unable to launch file with blank filename."; other failures
// raise EzrException with the system's text for the error code.
void ShellLaunchFile(const std::string& p_FileName, const std::string& p_Parameters);
