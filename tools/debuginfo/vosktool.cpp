// vosktool.exe MAP MODULE OUT: packs the debug information of a module (a
// map text in the layout the crash reporter reads, written by vosk_map.py)
// into the container that the crash reporter finds beside the module
// (MODULE's name with ".vosk"). The container's stamp values are those of
// the module file (ModuleFileStamp: its time stamp and the CRC-32 of its
// code), by which the reporter refuses a container beside another module.
// Exit code 0 on success; the output is replaced only when the whole
// container was written.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "DebugInfoWriter.h"
#include "crashreport/support/voskMapReaders.h"

namespace {

bool WriteReplacing(const std::string& FileName, const std::string& Bytes)
{
    const std::string tmp = FileName + ".tmp";
    HANDLE f = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    DWORD done = 0;
    const bool ok =
        WriteFile(f, Bytes.data(), static_cast<DWORD>(Bytes.size()), &done, nullptr) && done == Bytes.size();
    CloseHandle(f);
    if (ok && MoveFileExA(tmp.c_str(), FileName.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    DeleteFileA(tmp.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: vosktool MAP MODULE OUT\n");
        return 2;
    }
    crashreport::TMapFile map;  // code start 0: the map's offsets stay relative
    if (!crashreport::LoadMapText(map, argv[1])) {
        std::fprintf(stderr, "vosktool: %s holds no debug information\n", argv[1]);
        return 1;
    }
    debuginfo::TContainerHeader header;
    if (!crashreport::ModuleFileStamp(argv[2], header.StampA, header.StampB)) {
        std::fprintf(stderr, "vosktool: %s is no PE module\n", argv[2]);
        return 1;
    }
    const std::string compressed =
        debuginfo::CompressString(debuginfo::DebugInfoPayload(debuginfo::TablesFromMap(map)));
    if (compressed.empty() || !WriteReplacing(argv[3], debuginfo::DebugInfoContainer(compressed, header))) {
        std::fprintf(stderr, "vosktool: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
