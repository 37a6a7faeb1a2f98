// vosktool.exe MAP MODULE OUT: packs the debug information of a module (a
// map text in the layout the crash reporter reads, written by vosk_map.py)
// into the container that the crash reporter finds beside the module
// (MODULE's name with ".vosk"). The container's stamp values are the
// module's link time stamp and PE checksum. Exit code 0 on success; the
// output is replaced only when the whole container was written.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "DebugInfoWriter.h"
#include "crashreport/support/voskMapReaders.h"

namespace {

// TimeDateStamp and CheckSum from the module file's PE headers.
bool ModuleStamps(const std::string& Bytes, uint32_t& TimeDateStamp, uint32_t& CheckSum)
{
    if (Bytes.size() < sizeof(IMAGE_DOS_HEADER))
        return false;
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, Bytes.data(), sizeof dos);
    const auto at = static_cast<size_t>(static_cast<uint32_t>(dos.e_lfanew));
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || at > Bytes.size() || Bytes.size() - at < sizeof(IMAGE_NT_HEADERS32))
        return false;
    IMAGE_NT_HEADERS32 nt;
    std::memcpy(&nt, Bytes.data() + at, sizeof nt);
    if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        return false;
    TimeDateStamp = nt.FileHeader.TimeDateStamp;
    CheckSum = nt.OptionalHeader.CheckSum;
    return true;
}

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
    std::string module;
    debuginfo::TContainerHeader header;
    if (!crashreport::ReadWholeFile(argv[2], module) || !ModuleStamps(module, header.StampA, header.StampB)) {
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
