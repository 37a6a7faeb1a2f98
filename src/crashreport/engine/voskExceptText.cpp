/*
 * Turns a raised object, given by its address and perhaps its type, into the names and messages
 * the report shows. Each object routine starts with Resolve, which without a type reads the
 * dynamic type and the complete object from the virtual table. Names then come from ParseTypeName
 * or the runtime's demangler, inheritance from walking the runtime's class records, and the
 * VoskException, rtl::Exception or ForeignCppException view from AsBase.
 */
#include "crashreport/engine/voskExceptText.h"

#include <windows.h>

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "crashreport/engine/voskExceptObjectCheck.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

// The complete object and its dynamic type; false when neither is known.
bool Resolve(const void*& Object, const std::type_info*& Type)
{
    if (Object == nullptr)
        return false;
    // With a known type the address is left as it is; only a type read from the table moves it to
    // the complete object.
    if (Type != nullptr)
        return true;
    if (!IsValidObject(Object))
        return false;
    // IsValidObject has read these cells: the table pointer, the offset to
    // the complete object and the type in front of the table.
    const auto* table = *static_cast<const uintptr_t* const*>(Object);
    const auto offsetToTop = static_cast<intptr_t>(table[-2]);
    Type = reinterpret_cast<const std::type_info*>(table[-1]);
    // The offset to the complete object is zero or negative for a base-class part, so adding it
    // steps back to the start of the whole object.
    Object = static_cast<const char*>(Object) + offsetToTop;
    return true;
}

std::string UnqualifiedName(const char* Mangled)
{
    std::vector<std::string> parts;
    if (ParseTypeName(Mangled, parts))
        return parts.back();
    // Built-in and template types: the readable form.
    int status = 0;
    // The demangler allocates the readable text with malloc, hence free; on failure it gives nil
    // or a nonzero status and the mangled text is kept as it is.
    char* readable = abi::__cxa_demangle(Mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && readable != nullptr ? readable : Mangled;
    std::free(readable);
    return name;
}

std::string UnqualifiedName(const std::type_info& Type) { return UnqualifiedName(Type.name()); }

bool TypeInherits(const std::type_info* Type, const std::string& ClassName, int Depth)
{
    if (Type == nullptr || Depth > 64)
        return false;
    if (UnqualifiedName(*Type) == ClassName)
        return true;
    // A single public non-virtual base has a single-base record, multiple or virtual bases the
    // other kind; a class without bases matches neither and gives false.
    if (const auto* single = dynamic_cast<const abi::__si_class_type_info*>(Type))
        return TypeInherits(single->__base_type, ClassName, Depth + 1);
    if (const auto* multiple = dynamic_cast<const abi::__vmi_class_type_info*>(Type)) {
        for (unsigned i = 0; i < multiple->__base_count; ++i)
            if (TypeInherits(multiple->__base_info[i].__base_type, ClassName, Depth + 1))
                return true;
    }
    return false;
}

// The object seen as a base class Target (adjusted address), or nil.
const void* AsBase(const void* Object, const std::type_info* Type, const std::type_info& Target)
{
    void* adjusted = const_cast<void*>(Object);
    // __do_catch with an outer count of 1 asks the runtime whether a thrown Type could be caught
    // as Target and, if so, moves the address to that base part.
    return Target.__do_catch(Type, &adjusted, 1) ? adjusted : nullptr;
}

}  // namespace

bool InheritsFromName(const void* Object, const std::string& ClassName, const std::type_info* Type)
{
    return Resolve(Object, Type) && TypeInherits(Type, ClassName, 0);
}

std::string GetExceptClassName(const void* Object, const std::type_info* Type)
{
    if (!Resolve(Object, Type))
        return "Unknown";
    const void* foreign = AsBase(Object, Type, typeid(ForeignCppException));
    const std::string name = foreign != nullptr ? static_cast<const ForeignCppException*>(foreign)->ForeignClassName
                                                : UnqualifiedName(*Type);
    return name.empty() ? "Unknown" : name;
}

std::string ClassNameOfTypeName(const std::string& MangledName) { return UnqualifiedName(MangledName.c_str()); }

std::string GetExceptMessage(const void* Object, const std::type_info* Type)
{
    std::string message;
    if (!Resolve(Object, Type))
        return "Unknown";
    // VoskException is tried before rtl::Exception, so a class derived from both gives the
    // VoskException's message.
    if (const void* vosk = AsBase(Object, Type, typeid(VoskException)))
        message = static_cast<const VoskException*>(vosk)->Message;
    else if (const void* exception = AsBase(Object, Type, typeid(rtl::Exception)))
        message = static_cast<const rtl::Exception*>(exception)->Message();
    else
        message = UnqualifiedName(*Type);
    std::string cleaned;
    cleaned.reserve(message.size());
    // The unsigned cast keeps bytes of 128 and up; tab and other control bytes go, so "a\tb"
    // becomes "ab".
    for (char c : message)
        if (static_cast<unsigned char>(c) >= 32 || c == '\n' || c == '\r')
            cleaned += c;
    TrimStr(cleaned);
    return cleaned.empty() ? "Unknown" : cleaned;
}

bool ClearExceptMessage(void* Object, const std::type_info* Type)
{
    const void* complete = Object;
    if (!Resolve(complete, Type))
        return false;
    if (const void* vosk = AsBase(complete, Type, typeid(VoskException))) {
        // Traced through GetExceptMessage, the single NUL is dropped as a control byte and the
        // result is "Unknown".
        static_cast<VoskException*>(const_cast<void*>(vosk))->Message.assign(1, '\0');
        return true;
    }
    if (const void* exception = AsBase(complete, Type, typeid(rtl::Exception))) {
        static_cast<rtl::Exception*>(const_cast<void*>(exception))->SetMessage(std::string(1, '\0'));
        return true;
    }
    return false;
}

std::string EndSentence(const std::string& Text)
{
    size_t keep = Text.size();
    // Trailing NUL bytes go as well, so a cleared message ("\0") gives "."; "Done!." gives
    // "Done.".
    while (keep > 0 && (Text[keep - 1] == '.' || Text[keep - 1] == '!' || Text[keep - 1] == '\0'))
        --keep;
    return Text.substr(0, keep) + ".";
}

void CopyTextToClipboard(const std::string& Text)
{
    if (!OpenClipboard(nullptr))
        return;
    EmptyClipboard();
    // Clipboard data must be movable global memory; the extra byte carries the terminating zero.
    rtl::GlobalMemory memory(GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, Text.size() + 1));
    if (memory) {
        if (void* p = GlobalLock(memory.get())) {
            std::memcpy(p, Text.c_str(), Text.size() + 1);
            GlobalUnlock(memory.get());
            if (SetClipboardData(CF_TEXT, memory.get()) != nullptr)
                memory.release();  // the clipboard owns it now
        }
    }
    CloseClipboard();
}

}  // namespace crashreport
