// Helpers of the XML tests: fixture bytes in other encodings (made with the
// system's own conversions, not ours), loading from memory, and a check of
// an exception's class and text.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "xml/XmlDoc.h"

namespace xmltest {

inline std::wstring Wide(const std::string& utf8)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

// The 16-bit units in bytes of either order, with or without the mark (any
// units, lone surrogates too).
inline std::string Utf16Units(const std::wstring& units, bool bigEndian, bool mark)
{
    std::string out;
    if (mark)
        out += bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (wchar_t c : units) {
        const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>((c >> 8) & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

inline std::string Utf16(const std::string& utf8, bool bigEndian, bool mark)
{
    return Utf16Units(Wide(utf8), bigEndian, mark);
}

inline std::string Cp1252(const std::string& utf8)
{
    const std::wstring w = Wide(utf8);
    const int n = WideCharToMultiByte(1252, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(1252, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

inline void LoadBytes(xml::TXmlDoc& doc, const std::string& bytes)
{
    rtl::TMemoryStream ms;
    if (!bytes.empty())
        ms.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    ms.SetPosition(0);
    doc.LoadFromStream(ms);
}

inline std::string SaveBytes(xml::TXmlDoc& doc)
{
    rtl::TMemoryStream ms;
    doc.SaveToStream(ms);
    return std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
}

// "<class>: <message>" of what the call raised, or "no exception".
inline std::string Raised(const std::function<void()>& call)
{
    try {
        call();
    } catch (const rtl::Exception& e) {
        return std::string(e.ClassName()) + ": " + e.Message();
    } catch (const std::exception& e) {
        return std::string("std: ") + e.what();
    }
    return "no exception";
}

}  // namespace xmltest
