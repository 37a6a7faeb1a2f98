/*
 * Produces the three text sections that RegisterDefaultPlugins adds to the bug report: the loaded
 * modules, the running processes, and the hardware. Module and process rows are lists of cells,
 * which ColumnsText lines up into padded columns. The hardware text is built from the registry and
 * system calls, covering the processor, memory, display adapters and drives. Each part is left out
 * when it is unknown or its call fails. Lines are joined with CRLF and carry no trailing break.
 */
#include "crashreport/engine/voskExceptPlugins.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>

#include "crashreport/engine/voskExceptBugReport.h"
#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptModules.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

// Put between neighbouring cells by ColumnsText.
constexpr const char* kColumnGap = "  ";
// Enumerations of the system that could run on without end stop here.
constexpr DWORD kMaxDisplayDevices = 64;

std::string Hex8(uint32_t Value)
{
    char text[16];
    // Zero-padded lower-case hex, and the buffer holds eight digits and the terminator with room
    // to spare.
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(Value));
    return text;
}

// Rounds to the nearest megabyte by adding half of one first. 1,572,864 bytes gives (1,572,864 +
// 524,288) / 1,048,576 = 2, so "2 MB", while 1,048,575 bytes gives 1.
std::string Megabytes(uint64_t Bytes) { return std::to_string((Bytes + 512 * 1024) / (1024 * 1024)) + " MB"; }

// A text as one line with its runs of blanks folded.
std::string Folded(std::string Text)
{
    // Line breaks and tabs become spaces first, so the doubled-blank replacement folds them along
    // with real spaces.
    std::replace_if(
        Text.begin(), Text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
    ReplaceStr(Text, "  ", " ", true);
    return TrimmedStr(Text);
}

// A REG_DWORD value; false without one.
bool ReadRegDword(HKEY Root, const char* Key, const char* Name, DWORD& Value)
{
    rtl::RegKey key;
    if (RegOpenKeyExA(Root, Key, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = sizeof Value;
    // A successful query alone is not enough: a value of another type or length gives false too.
    return RegQueryValueExA(key.get(), Name, nullptr, &type, reinterpret_cast<BYTE*>(&Value), &size) == ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof Value;
}

// The full path of another process's executable; empty when it can't be
// opened for that.
std::string ProcessPath(DWORD ProcessId)
{
    // Processes that can't be opened for this access give an empty path.
    rtl::KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ProcessId));
    if (!process)
        return {};
    char path[MAX_PATH * 2];
    DWORD size = sizeof path;
    // On success, size holds the number of characters written without the terminator.
    return QueryFullProcessImageNameA(process.get(), 0, path, &size) ? std::string(path, size) : std::string();
}

const char* ArchitectureName(WORD Architecture)
{
    switch (Architecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
        return "x86";
    case PROCESSOR_ARCHITECTURE_AMD64:
        return "x64";
    case PROCESSOR_ARCHITECTURE_ARM:
        return "ARM";
    case 12:  // PROCESSOR_ARCHITECTURE_ARM64
        return "ARM64";
    case PROCESSOR_ARCHITECTURE_IA64:
        return "IA-64";
    default:
        // Unknown architectures give nullptr, and ProcessorLine then leaves the architecture out.
        return nullptr;
    }
}

// "processor: <name>, <vendor>, <identifier>, <n> MHz, <n> logical
// processors (<architecture>)": what the system's processor key and its
// system information say, each part only when known.
std::string ProcessorLine()
{
    const char* const key = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
    std::vector<std::string> parts;
    for (const char* name : {"ProcessorNameString", "VendorIdentifier", "Identifier"})
        if (std::string value = Folded(ReadRegString(HKEY_LOCAL_MACHINE, key, name)); !value.empty())
            parts.push_back(value);
    if (DWORD mhz = 0; ReadRegDword(HKEY_LOCAL_MACHINE, key, "~MHz", mhz) && mhz != 0)
        parts.push_back(std::to_string(mhz) + " MHz");
    SYSTEM_INFO info{};
    // The native call reports the machine's own architecture even when this process runs as 32-bit
    // on a 64-bit system.
    GetNativeSystemInfo(&info);
    // 8 processors on an x64 machine give "8 logical processors (x64)", while a count of 1 drops
    // the plural s.
    std::string count =
        std::to_string(info.dwNumberOfProcessors) + " logical processor" + (info.dwNumberOfProcessors == 1 ? "" : "s");
    if (const char* architecture = ArchitectureName(info.wProcessorArchitecture))
        count += std::string(" (") + architecture + ")";
    parts.push_back(count);
    std::string line = "processor:";
    // The first part follows the colon after a space, and the rest are separated by commas.
    for (size_t i = 0; i < parts.size(); ++i)
        line += (i == 0 ? " " : ", ") + parts[i];
    return line;
}

std::string MemoryLines()
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    // Empty on failure, and HardwarePluginText then skips the part.
    if (!GlobalMemoryStatusEx(&status))
        return {};
    // Three lines joined with CRLF, each size in rounded megabytes.
    return "physical memory: " + Megabytes(status.ullTotalPhys) + ", " + Megabytes(status.ullAvailPhys) +
           " free, load " + std::to_string(status.dwMemoryLoad) +
           "%\r\npage file: " + Megabytes(status.ullTotalPageFile) + ", " + Megabytes(status.ullAvailPageFile) +
           " free\r\naddress space: " + Megabytes(status.ullTotalVirtual) + ", " + Megabytes(status.ullAvailVirtual) +
           " free";
}

// One line per display device of the system's list (mirroring drivers left
// out): the adapter's name, whether it is the primary one, and the current
// mode of the ones attached to the desktop.
std::string DisplayLines()
{
    std::string text;
    // Stops at the first index the system does not answer, or at kMaxDisplayDevices.
    for (DWORD i = 0; i < kMaxDisplayDevices; ++i) {
        DISPLAY_DEVICEA device{};
        device.cb = sizeof device;
        if (!EnumDisplayDevicesA(nullptr, i, &device, 0))
            break;
        if (device.StateFlags & DISPLAY_DEVICE_MIRRORING_DRIVER)
            continue;
        std::string line = "display adapter: " + Folded(device.DeviceString);
        if (device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE)
            line += ", primary";
        DEVMODEA mode{};
        mode.dmSize = sizeof mode;
        // A current mode is asked for and shown only for devices attached to the desktop.
        if ((device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) &&
            EnumDisplaySettingsA(device.DeviceName, ENUM_CURRENT_SETTINGS, &mode)) {
            line += ", " + std::to_string(mode.dmPelsWidth) + "x" + std::to_string(mode.dmPelsHeight) + ", " +
                    std::to_string(mode.dmBitsPerPel) + " bit";
            // Frequencies 0 and 1 stand for the hardware's default rate rather than a number of
            // hertz, so they are left out.
            if (mode.dmDisplayFrequency > 1)
                line += ", " + std::to_string(mode.dmDisplayFrequency) + " Hz";
        }
        text += (text.empty() ? "" : "\r\n") + line;
    }
    return text;
}

const char* DriveTypeName(UINT Type)
{
    switch (Type) {
    case DRIVE_REMOVABLE:
        return "removable";
    case DRIVE_FIXED:
        return "fixed";
    case DRIVE_REMOTE:
        return "network";
    case DRIVE_CDROM:
        return "cd-rom";
    case DRIVE_RAMDISK:
        return "ram disk";
    default:
        return "unknown";
    }
}

// "drive C: fixed, NTFS "System", 476.94 GB, 120.50 GB free", one line per
// drive letter. Only fixed drives and RAM disks are asked for their volume
// and space: a network drive may not answer for long, and a removable one
// may have to spin up or ask for its medium.
std::string DriveLines()
{
    std::string text;
    const DWORD drives = GetLogicalDrives();
    // Bit n of the mask stands for drive letter 'A' + n, so bit 2 gives drive C.
    for (int n = 0; n < 26; ++n) {
        if ((drives & (1u << n)) == 0)
            continue;
        const std::string root = std::string(1, static_cast<char>('A' + n)) + ":\\";
        const UINT type = GetDriveTypeA(root.c_str());
        std::string line = "drive " + root.substr(0, 2) + " " + DriveTypeName(type);
        if (type == DRIVE_FIXED || type == DRIVE_RAMDISK) {
            // Zeroed buffers leave the label empty when the volume has none.
            char label[MAX_PATH + 1] = {}, system[MAX_PATH + 1] = {};
            if (GetVolumeInformationA(root.c_str(), label, sizeof label, nullptr, nullptr, nullptr, system,
                                      sizeof system)) {
                line += std::string(", ") + system;
                if (label[0] != '\0')
                    line += std::string(" \"") + label + "\"";
            }
            ULARGE_INTEGER available{}, total{}, free{};
            // available is the space the calling user may still use, which can be less than the
            // disk's free total under quotas.
            if (GetDiskFreeSpaceExA(root.c_str(), &available, &total, &free))
                line += ", " + SizeToText(static_cast<int64_t>(total.QuadPart)) + ", " +
                        SizeToText(static_cast<int64_t>(available.QuadPart)) + " free";
        }
        text += (text.empty() ? "" : "\r\n") + line;
    }
    return text;
}

}  // namespace

std::string ColumnsText(const std::vector<std::vector<std::string>>& Rows, const std::vector<bool>& RightAligned)
{
    // Rows may have different numbers of cells. widths grows to the longest row and holds each
    // column's widest cell.
    std::vector<size_t> widths;
    for (const auto& row : Rows)
        for (size_t c = 0; c < row.size(); ++c) {
            if (widths.size() <= c)
                widths.push_back(0);
            widths[c] = std::max(widths[c], row[c].size());
        }
    std::string text;
    for (size_t r = 0; r < Rows.size(); ++r) {
        std::string line;
        for (size_t c = 0; c < Rows[r].size(); ++c) {
            const std::string& cell = Rows[r][c];
            const size_t pad = widths[c] - cell.size();
            const bool right = c < RightAligned.size() && RightAligned[c];
            if (c > 0)
                line += kColumnGap;
            if (right)
                line.append(pad, ' ');
            line += cell;
            // Left-aligned cells are padded only when another cell follows. Rows {"a","bb"} and
            // {"ccc","d"} with no right alignment give "a    bb" and "ccc  d".
            if (!right && c + 1 < Rows[r].size())
                line.append(pad, ' ');
        }
        // Drops trailing blanks left by empty cells at the end. A line of blanks only becomes
        // empty, since npos + 1 is 0.
        line.erase(line.find_last_not_of(' ') + 1);
        text += (r == 0 ? "" : "\r\n") + line;
    }
    return text;
}

std::string ModulesPluginText()
{
    std::vector<std::vector<std::string>> rows;
    for (const TModuleEntry& m : EnumModules()) {
        const std::string path = GetModuleFileNameText(m.Handle);
        const uint64_t version = GetFileVersion(path);
        // The cells are the module handle as hex, the name, the file version and the path. The
        // version is empty when GetFileVersion gives 0, and only that column is right-aligned.
        rows.push_back({Hex8(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m.Handle))), m.Name,
                        version != 0 ? FileVersionToStr(version) : std::string(), path});
    }
    return ColumnsText(rows, {false, false, true, false});
}

std::string ProcessesPluginText()
{
    rtl::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return {};
    std::vector<std::vector<std::string>> rows;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    // Walks the snapshot from its first entry until Process32Next reports no more.
    for (BOOL more = Process32First(snapshot.get(), &entry); more; more = Process32Next(snapshot.get(), &entry)) {
        DWORD session = 0;
        // The session column shows "?" when the id can't be mapped to a session. The path is empty
        // when the process can't be opened.
        rows.push_back({UIntToHexPad(entry.th32ProcessID), entry.szExeFile,
                        ProcessIdToSessionId(entry.th32ProcessID, &session) ? std::to_string(session) : "?",
                        std::to_string(entry.pcPriClassBase), ProcessPath(entry.th32ProcessID)});
        entry.dwSize = sizeof entry;
    }
    return ColumnsText(rows, {false, false, false, false, false});
}

std::string HardwarePluginText()
{
    std::string text = ProcessorLine();
    // Parts that came back empty add no blank line.
    for (const std::string& part : {MemoryLines(), DisplayLines(), DriveLines()})
        if (!part.empty())
            text += "\r\n" + part;
    return text;
}

void RegisterDefaultPlugins()
{
    // Each of the three plugins gets its own section in the report.
    for (const auto& [name, text] :
         {std::pair{"modules", &ModulesPluginText}, std::pair{"processes", &ProcessesPluginText},
          std::pair{"hardware", &HardwarePluginText}}) {
        TBugReportPlugin plugin;
        plugin.Name = name;
        plugin.Text = text;
        plugin.OwnSection = true;
        RegisterBugReportPlugin(plugin);
    }
}

}  // namespace crashreport
