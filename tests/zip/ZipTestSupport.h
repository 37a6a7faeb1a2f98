// Fixtures of the archiver tests: source trees, archives made by real tools,
// extracted trees read back for comparison.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "zip/ZAUSystem.h"
#include "zip/ZipArchiver.h"

namespace ziptest {

using Tree = std::map<std::string, std::string>;  // relative path -> bytes ("<dir>" for folders)

// Every file and folder below root, read back.
using testsupport::ReadTree;

// A source tree with folders, an empty file, an empty folder, text, a
// block of incompressible bytes larger than one decoding chunk, and a
// read-only file.
void MakeSourceTree(const std::string& root);

// Runs a host program; fails the test with its output when it fails.
void Host(const std::string& program, const std::vector<std::string>& args, const std::string& workDir);
// Runs tests/zip/craft.py KIND OUT ARGS...
void Craft(const std::string& kind, const std::string& out, const std::vector<std::string>& args = {});
// The same with the kind and the arguments in one list, and that list as
// one line for a test's trace.
void CraftFrom(const std::vector<std::string>& kindAndArgs, const std::string& out);
std::string CraftLabel(const std::vector<std::string>& kindAndArgs);

std::wstring W(const std::string& s);

// Selects every file and folder below root for adding to an open archive.
void AddTree(zip::TZABaseArchiver& archiver, const std::string& root, const std::string& rel = "");

// The message of the EZAException the action raises, or "no exception".
std::string Message(const std::function<void()>& action);

// Failures seen by an archiver: "name|native|message" per failed item.
struct FailureLog {
    std::vector<std::string> entries;
    zip::TZAAction action = zip::fxaIgnore;
    void Attach(zip::TZABaseArchiver& archiver);
};

}  // namespace ziptest
