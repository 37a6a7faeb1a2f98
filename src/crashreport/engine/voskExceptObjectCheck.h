// Plausibility tests for identifiers and for polymorphic C++ objects of the
// loaded modules, made before the engine treats a pointer as an object.
// Reads never fault.
#pragma once

#include <string>
#include <vector>

namespace crashreport {

// Letters, "_" and digits, not starting with a digit, not empty.
bool IsIdentifier(const std::string& Text);

// Whether Object is a plausible polymorphic C++ object of a loaded module:
// the memory is readable, its first field (the virtual table pointer) lies in
// a read-only initialised data section of a module, the table's first slot is
// code of a module, the table's type information lies in a read-only section
// of a module, and the type's name is a well-formed class name of
// identifiers. Reads never fault; any unreadable byte gives false.
bool IsValidObject(const void* Object);
// Splits a type's mangled name ("13VoskException", "N3rtl9ExceptionE",
// "St9exception") into its identifiers; false for any other form (templates,
// built-in types, damaged text).
bool ParseTypeName(const char* Mangled, std::vector<std::string>& Parts);

}  // namespace crashreport
