// The image editor of the screenshot-page tests, registered for ".bmp" in the
// test prefix: "test_bmp_editor.exe FILE" paints every pixel of a 32-bit BMP
// file orange, moves the file's last-write time one minute on (a person
// takes a while), and then appends the file name to "<exe>.log" beside itself.
#include <windows.h>

#include <string>
#include <vector>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2)
        return 2;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 3;
    std::vector<unsigned char> bytes(GetFileSize(file, nullptr));
    DWORD done = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    if (done != bytes.size() || bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M' || bytes[28] != 32) {
        CloseHandle(file);
        return 4;
    }
    const DWORD offset = bytes[10] | bytes[11] << 8 | bytes[12] << 16 | static_cast<DWORD>(bytes[13]) << 24;
    for (size_t i = offset; i + 3 < bytes.size(); i += 4) {
        bytes[i] = 0x00;      // blue
        bytes[i + 1] = 0x80;  // green
        bytes[i + 2] = 0xFF;  // red
        bytes[i + 3] = 0x00;
    }
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    FILETIME written;
    GetFileTime(file, nullptr, nullptr, &written);
    ULARGE_INTEGER t{{written.dwLowDateTime, written.dwHighDateTime}};
    t.QuadPart += 60ull * 10000000ull;
    written = FILETIME{t.LowPart, t.HighPart};
    SetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);

    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    HANDLE log = CreateFileW((std::wstring(self) + L".log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                             OPEN_ALWAYS, 0, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
        const std::wstring line = std::wstring(argv[1]) + L"\r\n";
        char text[2 * MAX_PATH];
        const int n = WideCharToMultiByte(CP_ACP, 0, line.c_str(), -1, text, sizeof text, nullptr, nullptr);
        WriteFile(log, text, n > 0 ? n - 1 : 0, &done, nullptr);
        CloseHandle(log);
    }
    LocalFree(argv);
    return 0;
}
