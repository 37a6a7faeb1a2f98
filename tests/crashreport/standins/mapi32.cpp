// A stand-in for the system's Simple MAPI library, loaded by tests in place
// of it (DLL override "mapi32=n"). MAPISendMail records each message into
// the folder named by VELMORA_TEST_MAPI_DIR, as message-N.txt (N counts the
// calls from 1), with a copy of every attached file (message-N.file-K), and
// answers the number in VELMORA_TEST_MAPI_RESULT (default 0, success).
//
// message-N.txt, one "key: value" line each:
//   flags: F              parent: 0 | window
//   subject: TEXT         body: message-N.body (the note text)
//   recipient: CLASS|NAME|ADDRESS
//   file: POSITION|PATH|DISPLAY NAME|message-N.file-K
#include <windows.h>
#include <mapi.h>

#include <cstdio>
#include <string>

namespace {

std::string Env(const char* Name)
{
    char value[1024];
    const DWORD n = GetEnvironmentVariableA(Name, value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

bool WriteBytes(const std::string& FileName, const std::string& Bytes)
{
    HANDLE file = CreateFileA(FileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, Bytes.data(), static_cast<DWORD>(Bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == Bytes.size();
}

std::string Text(const char* P) { return P != nullptr ? P : ""; }

}  // namespace

extern "C" ULONG WINAPI MAPISendMail(LHANDLE, ULONG_PTR UIParam, lpMapiMessage Message, FLAGS Flags, ULONG)
{
    const std::string folder = Env("VELMORA_TEST_MAPI_DIR");
    if (folder.empty() || Message == nullptr)
        return MAPI_E_FAILURE;
    int n = 1;
    while (GetFileAttributesA((folder + "\\message-" + std::to_string(n) + ".txt").c_str()) != INVALID_FILE_ATTRIBUTES)
        ++n;
    const std::string base = folder + "\\message-" + std::to_string(n);
    const std::string name = "message-" + std::to_string(n);
    std::string lines = "flags: " + std::to_string(Flags) + "\nparent: " + (UIParam != 0 ? "window" : "0") +
                        "\nsubject: " + Text(Message->lpszSubject) + "\nbody: " + name + ".body\n";
    WriteBytes(base + ".body", Text(Message->lpszNoteText));
    for (ULONG r = 0; r < Message->nRecipCount; ++r) {
        const MapiRecipDesc& recip = Message->lpRecips[r];
        lines += "recipient: " + std::to_string(recip.ulRecipClass) + "|" + Text(recip.lpszName) + "|" +
                 Text(recip.lpszAddress) + "\n";
    }
    for (ULONG f = 0; f < Message->nFileCount; ++f) {
        const MapiFileDesc& file = Message->lpFiles[f];
        const std::string copy = name + ".file-" + std::to_string(f + 1);
        CopyFileA(Text(file.lpszPathName).c_str(), (folder + "\\" + copy).c_str(), FALSE);
        lines += "file: " + std::to_string(static_cast<long>(file.nPosition)) + "|" + Text(file.lpszPathName) + "|" +
                 Text(file.lpszFileName) + "|" + copy + "\n";
    }
    // The summary last, by rename: a summary that exists is complete.
    WriteBytes(base + ".tmp", lines);
    MoveFileExA((base + ".tmp").c_str(), (base + ".txt").c_str(), MOVEFILE_REPLACE_EXISTING);
    const std::string result = Env("VELMORA_TEST_MAPI_RESULT");
    return result.empty() ? SUCCESS_SUCCESS : static_cast<ULONG>(std::stoul(result));
}
