// Steps of the crash reporter's test hosts that put objects under the
// reporter's names before the library is loaded, as a program or another
// account's process might, and that read what the reporter made:
//
//   plant threadnames   a thread-name block whose list head points nowhere
//                       (its mutexes and mapping real): "plant=ok"
//   plant settings      a settings block whose lock names a thread that
//                       does not exist and whose entry list points nowhere
//   plant settings-KIND a well-formed settings block (no entries) whose
//                       lock is free, or with KIND "selfheld" held by the
//                       calling (loading) thread; its access list lets in
//                       this account alone ("own", "selfheld"), everybody
//                       (a null list: "open") or also Everyone ("everyone")
//   plant threadnames-open  a well-formed thread-name block (an empty list)
//                       with a null access list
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
#include <sddl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "HostScenarios.h"

namespace crashhost {

namespace {

std::vector<HANDLE> g_Planted;  // kept open for the host's life
HANDLE g_HostHandle = nullptr;  // the handle the restart block carries

// Security attributes of an access list in the security descriptor
// language ("D:..."; "%USER%" stands for this account); default ones for "".
class TPlantSecurity {
public:
    explicit TPlantSecurity(const std::string& Dacl)
    {
        attributes_.nLength = sizeof attributes_;
        std::string text = Dacl;
        HANDLE token = nullptr;
        alignas(4) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        DWORD size = 0;
        char* sid = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            if (GetTokenInformation(token, TokenUser, user, sizeof user, &size))
                ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid);
            CloseHandle(token);
        }
        if (const size_t at = text.find("%USER%"); at != std::string::npos && sid != nullptr)
            text.replace(at, 6, sid);
        LocalFree(sid);
        if (!text.empty())
            ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
        attributes_.lpSecurityDescriptor = descriptor_;
    }
    ~TPlantSecurity() { LocalFree(descriptor_); }
    SECURITY_ATTRIBUTES* Attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    SECURITY_ATTRIBUTES attributes_{};
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// A page-file mapping of Size bytes under Name + the process suffix, with
// the access list Dacl (TPlantSecurity), its first bytes set to Bytes; its
// view and handle stay open. Its handle, or nil.
HANDLE Plant(const char* Name, const void* Bytes, size_t Size, const std::string& Dacl = "")
{
    TPlantSecurity security(Dacl);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, security.Attributes(), PAGE_READWRITE, 0,
                                        static_cast<DWORD>(Size), (Name + ProcessSuffix()).c_str());
    void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
    if (view == nullptr)
        return nullptr;
    std::memcpy(view, Bytes, Size);
    g_Planted.push_back(mapping);
    return mapping;
}

uint32_t Value(HANDLE Handle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Handle)); }

// Plant() of a block that names its own mapping at HandleIndex.
bool PlantWithOwnHandle(const char* Name, uint32_t* Block, size_t Count, size_t HandleIndex,
                        const std::string& Dacl = "")
{
    HANDLE mapping = Plant(Name, Block, Count * sizeof *Block, Dacl);
    void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
    if (view == nullptr)
        return false;
    Block[HandleIndex] = Value(mapping);
    std::memcpy(view, Block, Count * sizeof *Block);
    return true;
}

// A thread-name block (freeze mutex, list mutex, list head, module count,
// mapping) whose list head points nowhere, or an empty one under the given
// access list.
bool PlantThreadNames(bool WellFormed, const std::string& Dacl = "")
{
    uint32_t block[5] = {Value(CreateMutexA(nullptr, FALSE, nullptr)), Value(CreateMutexA(nullptr, FALSE, nullptr)),
                         WellFormed ? 0u : 0xDEAD0000u, 1, 0};
    return PlantWithOwnHandle("voskExceptThreadNameBuf", block, 5, 4, Dacl);
}

bool PlantSettings()
{
    // Reference count, mapping, the 24-byte lock (debug information, lock
    // count, recursion count, owner, semaphore, spin count), first entry,
    // reserved.
    const uint32_t block[10] = {1, 0, 0, 0xFFFFFFFE, 1, 0x7FFFFFF0, 0, 0, 0xDEAD0000, 0};
    return Plant("voskExceptSettingsBuf", block, sizeof block) != nullptr;
}

// The access lists of the well-formed plants.
const char* AccessList(const std::string& Kind)
{
    if (Kind == "open")
        return "D:NO_ACCESS_CONTROL";
    if (Kind == "everyone")
        return "D:(A;;GA;;;%USER%)(A;;GA;;;WD)";
    return "D:(A;;GA;;;%USER%)";
}

bool PlantWellFormedSettings(const std::string& Kind)
{
    // A free lock counts no holder (-1); one held by this thread has it
    // once (0) with this thread as its owner.
    const bool held = Kind == "selfheld";
    uint32_t block[10] = {1, 0, 0, held ? 0u : 0xFFFFFFFFu, held ? 1u : 0u, held ? GetCurrentThreadId() : 0u, 0,
                          0, 0, 0};
    return PlantWithOwnHandle("voskExceptSettingsBuf", block, 10, 1, AccessList(Kind));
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
    const bool planted = kind == "threadnames"             ? PlantThreadNames(false)
                         : kind == "settings"              ? PlantSettings()
                         : kind.rfind("settings-", 0) == 0 ? PlantWellFormedSettings(kind.substr(9))
                         : kind == "threadnames-open"      ? PlantThreadNames(true, AccessList("open"))
                         : kind == "restart"               ? PlantRestart()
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
