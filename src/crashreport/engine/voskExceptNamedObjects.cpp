#include "crashreport/engine/voskExceptNamedObjects.h"

#include <aclapi.h>

#include <cstring>
#include <string>

namespace crashreport {

TEngineMutex::TEngineMutex(const char* Name)
{
    TEngineSecurity security;
    mutex_.reset(CreateMutexA(&security.Attributes, FALSE, ProcessObjectName(Name).c_str()));
    if (!mutex_)
        return;
    const DWORD result = WaitForSingleObject(mutex_.get(), kEngineMutexWaitMs);
    owned_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

TEngineMutex::~TEngineMutex()
{
    if (owned_)
        ReleaseMutex(mutex_.get());
}

namespace {

// A counted wide text as the native calls give it.
struct TCountedText {
    USHORT Length;
    USHORT MaximumLength;
    const wchar_t* Buffer;
};

// The object's type name (Class 2) or its name (Class 1) through the native
// object query, both answered as a counted text at the start of the answer;
// empty when the handle is none of this process.
std::wstring QueryObjectText(HANDLE Handle, int Class)
{
    using TNtQueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<TNtQueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    if (query == nullptr || Handle == nullptr || Handle == INVALID_HANDLE_VALUE)
        return {};
    alignas(8) uint8_t answer[1024];
    ULONG length = 0;
    if (query(Handle, Class, answer, sizeof answer, &length) != 0)
        return {};
    const auto* text = reinterpret_cast<const TCountedText*>(answer);
    const auto* end = reinterpret_cast<const uint8_t*>(text->Buffer) + text->Length;
    if (text->Buffer == nullptr || reinterpret_cast<const uint8_t*>(text->Buffer) < answer ||
        end > answer + sizeof answer)
        return {};
    return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
}

constexpr int kObjectNameInformation = 1, kObjectTypeInformation = 2;

}  // namespace

bool IsHandleOfType(HANDLE Handle, const wchar_t* TypeName)
{
    return QueryObjectText(Handle, kObjectTypeInformation) == TypeName;
}

std::wstring HandleObjectName(HANDLE Handle) { return QueryObjectText(Handle, kObjectNameInformation); }

bool ViewHolds(const void* View, size_t Size)
{
    MEMORY_BASIC_INFORMATION mbi{};
    return View != nullptr && VirtualQuery(View, &mbi, sizeof mbi) == sizeof mbi && mbi.State == MEM_COMMIT &&
           mbi.BaseAddress == View && mbi.RegionSize >= Size;
}

bool IsHeapBlock(const void* Block, size_t Size)
{
    // HeapValidate checks one block and answers false for any address that
    // is none; only then is its size asked for.
    const HANDLE heap = GetProcessHeap();
    if (Block == nullptr || !HeapValidate(heap, 0, Block))
        return false;
    const SIZE_T size = HeapSize(heap, 0, Block);
    return size != static_cast<SIZE_T>(-1) && size >= Size;
}

bool IsReadableText(const char* Text)
{
    if (Text == nullptr)
        return false;
    // Volatile: the read must happen, its result is not needed.
    volatile size_t length = 0;
    auto body = [&] { length = std::strlen(Text); };
    return Guarded(body);
}

bool LetsInThisAccountAlone(HANDLE Object)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(Object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    const rtl::LocalMemory descriptorOwner(descriptor);
    const TTokenUser user;
    return dacl != nullptr && user.Sid() != nullptr &&
           AllowedEntriesPass(dacl, [&](PSID Sid, ACCESS_MASK) { return EqualSid(Sid, user.Sid()) != FALSE; });
}

void ReportUnusableObject(const char* What) { OutputDebugStringA((std::string("voskExcept: ") + What).c_str()); }

}  // namespace crashreport
