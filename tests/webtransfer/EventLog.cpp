#include "webtransfer/EventLog.h"

#include <algorithm>

namespace testsupport {

using namespace webtransfer;

EventLog::EventLog(TWebTransfer& t)
{
    t.OnFileStart = [this](TWebTransfer*, int idx) { Lines.push_back("FileStart " + std::to_string(idx)); };
    t.OnFileDone = [this](TWebTransfer*, int idx) { Lines.push_back("FileDone " + std::to_string(idx)); };
    t.OnCopyProgress = [this](TWebTransfer*, int fileidx, uint32_t size, uint32_t totsize) {
        Progress.push_back({fileidx, size, totsize});
    };
    t.OnCopyDone = [this](TWebTransfer*) { Lines.push_back("CopyDone"); };
    t.OnError = [this](TWebTransfer*, int code) { Lines.push_back("Error " + std::to_string(code)); };
    t.OnErrorInfo = [this](TWebTransfer*, int code, const std::string& info) {
        Lines.push_back("ErrorInfo " + std::to_string(code) + " " + info);
    };
    t.OnURLNotFound = [this](TWebTransfer*, const std::string& url) { Lines.push_back("URLNotFound " + url); };
    t.OnConnectError = [this](TWebTransfer*) { Lines.push_back("ConnectError"); };
    t.OnCopyCancel = [this](TWebTransfer*) { Lines.push_back("CopyCancel"); };
    t.OnCopyOverWrite = [this](TWebTransfer*, const std::string& target, bool&) {
        Lines.push_back("CopyOverWrite " + target);
    };
    t.OnNoNewFileFound = [this](TWebTransfer*, const std::string& target, TDateTime current, TDateTime server) {
        Lines.push_back("NoNewFileFound " + target + " " + std::to_string(current) + " " + std::to_string(server));
    };
}

std::vector<std::string> EventLog::Problems() const
{
    std::vector<std::string> problems;
    for (const auto& line : Lines)
        if (line.rfind("FileStart", 0) != 0 && line.rfind("FileDone", 0) != 0 && line != "CopyDone")
            problems.push_back(line);
    return problems;
}

bool EventLog::Has(const std::string& line) const { return std::find(Lines.begin(), Lines.end(), line) != Lines.end(); }

std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

}  // namespace testsupport
