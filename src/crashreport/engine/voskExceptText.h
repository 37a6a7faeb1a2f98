// Class name and message text of whatever object was raised, produced the
// same way for the report, the dialog and the message variables, and a text
// put on the clipboard.
//
// A raised object is given by its address and, where known, its type (the
// C++ runtime knows the type of every thrown value). Without a type the
// object must be polymorphic: its type is read from its virtual table once
// IsValidObject has found the object plausible. No routine raises.
#pragma once

#include <string>
#include <typeinfo>

namespace crashreport {

// Whether the object's class or one of its base classes has exactly this
// (unqualified, case-sensitive) name; false for no object.
bool InheritsFromName(const void* Object, const std::string& ClassName, const std::type_info* Type = nullptr);
// The unqualified class name; "Unknown" for no object or no name. A
// ForeignCppException gives the foreign class's name.
std::string GetExceptClassName(const void* Object, const std::type_info* Type = nullptr);
// The unqualified class name of a type named as a type_info names it
// ("St13runtime_error": "runtime_error"; "i": "int").
std::string ClassNameOfTypeName(const std::string& MangledName);
// The message of a VoskException or of a class-library Exception, else the
// class name; control characters other than CR and LF removed, trimmed at
// both ends; "Unknown" when nothing is left.
std::string GetExceptMessage(const void* Object, const std::type_info* Type = nullptr);
// Replaces the message of a VoskException or a class-library Exception (or
// of a class derived from one) by a single NUL character, so that a message
// shown later by the program itself says nothing; false for other objects.
bool ClearExceptMessage(void* Object, const std::type_info* Type = nullptr);
// Cuts everything after the last character other than "." and "!", then
// appends one ".".
std::string EndSentence(const std::string& Text);
// Sets the clipboard's ANSI text; nothing happens when it can't be opened.
void CopyTextToClipboard(const std::string& Text);

}  // namespace crashreport
