// The engine's own report plug-ins, registered at start-up under the names
// that the default setting "Plugins" gives, each a section of its own:
// - "modules": every module mapped into the process, one line each:
//   handle (8 hexadecimal digits), file name, file version (right-aligned,
//   empty without one), path;
// - "processes": the processes the system lists (a Toolhelp snapshot), one
//   line each: id ("$" and hexadecimal, as the report's "process id"), file
//   name, session, base priority, path (empty when the process can't be
//   opened);
// - "hardware": processor, memory, display adapters and drives, one
//   "label: value" line each, as the system names them.
// The columns of the first two line up, two blanks apart, so that the
// exception dialog finds them (its lists "^handle|file name| version|path"
// and "^id|file name|session|priority|path"). Every text is made when the
// report's sections are completed, under the section's own guard.
#pragma once

#include <string>
#include <vector>

namespace crashreport {

std::string ModulesPluginText();
std::string ProcessesPluginText();
std::string HardwarePluginText();

// Registers the three plug-ins (a program's own plug-in of the same name
// replaces one).
void RegisterDefaultPlugins();

// Rows of cells as lines whose columns line up: each cell padded to its
// column's widest cell (on the left where RightAligned says so), two blanks
// between columns, the last column unpadded, no trailing blanks; lines
// joined by CR LF.
std::string ColumnsText(const std::vector<std::vector<std::string>>& Rows, const std::vector<bool>& RightAligned);

}  // namespace crashreport
