// Steps of the crash reporter's test hosts that put objects under the
// reporter's names before the library is loaded, as a program or another
// account's process might, and that read what the reporter made:
//
//   plant threadnames   a thread-name block whose list head points nowhere
//                       (its mutexes and mapping real): "plant=ok"
//   plant settings      a settings block whose lock names a thread that
//                       does not exist and whose entry list points nowhere
//   plant restart       a restart hand-over for this process that names
//                       this very process and carries, where the mapping's
//                       handle belongs, a handle the host holds
//   planted             "planted handle=kept" while that handle still works,
//                       "planted handle=closed" once someone closed it
//   access              "access threadnames=K settingsblock=K" with K "own"
//                       (a list of one entry for this account), "null" (no
//                       list: everybody may open it), "other" or "none" (no
//                       such block)
#include <windows.h>
#include <aclapi.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "HostScenarios.h"

namespace crashhost {

namespace {

std::vector<HANDLE> g_Planted;  // kept open for the host's life
HANDLE g_HostHandle = nullptr;  // the handle the restart block carries

// A page-file mapping of Size bytes under Name + the process suffix, its
// first bytes set to Bytes; its view and handle stay open. Its handle, or
// nil.
HANDLE Plant(const char* Name, const void* Bytes, size_t Size)
{
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(Size),
                                        (Name + ProcessSuffix()).c_str());
    void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
    if (view == nullptr)
        return nullptr;
    std::memcpy(view, Bytes, Size);
    g_Planted.push_back(mapping);
    return mapping;
}

uint32_t Value(HANDLE Handle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Handle)); }

bool PlantThreadNames()
{
    // Freeze mutex, list mutex, list head, module count, mapping.
    uint32_t block[5] = {Value(CreateMutexA(nullptr, FALSE, nullptr)), Value(CreateMutexA(nullptr, FALSE, nullptr)),
                         0xDEAD0000, 1, 0};
    HANDLE mapping = Plant("voskExceptThreadNameBuf", block, sizeof block);
    if (mapping == nullptr)
        return false;
    block[4] = Value(mapping);
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (view == nullptr)
        return false;
    std::memcpy(view, block, sizeof block);
    return true;
}

bool PlantSettings()
{
    // Reference count, mapping, the 24-byte lock (debug information, lock
    // count, recursion count, owner, semaphore, spin count), first entry,
    // reserved.
    const uint32_t block[10] = {1, 0, 0, 0xFFFFFFFE, 1, 0x7FFFFFF0, 0, 0, 0xDEAD0000, 0};
    return Plant("voskExceptSettingsBuf", block, sizeof block) != nullptr;
}

bool PlantRestart()
{
    g_HostHandle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    struct {
        DWORD ProcessId;
        uint32_t Handle;
        int64_t History[10];
    } block{GetCurrentProcessId(), Value(g_HostHandle), {}};
    static_assert(sizeof block == 88);
    return g_HostHandle != nullptr && Plant("voskExceptRestart", &block, sizeof block) != nullptr;
}

void PlantStep(const std::vector<std::string>& Args)
{
    const std::string& kind = Args[0];
    const bool planted = kind == "threadnames" ? PlantThreadNames()
                         : kind == "settings"  ? PlantSettings()
                         : kind == "restart"   ? PlantRestart()
                                               : false;
    Output(planted ? "plant=ok" : "plant=failed");
}

void Planted(const std::vector<std::string>&)
{
    DWORD flags = 0;
    Output(std::string("planted handle=") +
           (g_HostHandle != nullptr && GetHandleInformation(g_HostHandle, &flags) ? "kept" : "closed"));
}

// What the access list of the reporter's block Name says.
std::string AccessOf(const char* Name)
{
    HANDLE mapping = OpenFileMappingA(READ_CONTROL, FALSE, (Name + ProcessSuffix()).c_str());
    if (mapping == nullptr)
        return "none";
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::string answer = "other";
    if (GetSecurityInfo(mapping, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) == ERROR_SUCCESS) {
        if (dacl == nullptr) {
            answer = "null";
        } else if (dacl->AceCount == 1) {
            void* ace = nullptr;
            HANDLE token = nullptr;
            alignas(4) uint8_t user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
            DWORD size = 0;
            if (GetAce(dacl, 0, &ace) && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
                if (GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
                    static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                    EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                             reinterpret_cast<TOKEN_USER*>(user)->User.Sid))
                    answer = "own";
                CloseHandle(token);
            }
        }
        LocalFree(descriptor);
    }
    CloseHandle(mapping);
    return answer;
}

void Access(const std::vector<std::string>&)
{
    Output("access threadnames=" + AccessOf("voskExceptThreadNameBuf") +
           " settingsblock=" + AccessOf("voskExceptSettingsBuf"));
}

const TStepRegistration kSteps[] = {
    {"plant", 1, PlantStep},
    {"planted", 0, Planted},
    {"access", 0, Access},
};

}  // namespace

}  // namespace crashhost
