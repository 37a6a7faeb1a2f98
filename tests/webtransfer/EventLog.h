// Records every event of a transfer component as one text line, and the
// progress events apart for checks of their sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webtransfer/WebTransfer.h"

namespace testsupport {

struct ProgressEvent {
    int fileidx;
    uint32_t size;
    uint32_t totsize;
};

class EventLog {
public:
    // Assigns every event handler of the component (progress events are
    // kept in Progress, not in Lines).
    explicit EventLog(webtransfer::TWebTransfer& transfer);

    std::vector<std::string> Lines;
    std::vector<ProgressEvent> Progress;
    // Lines other than FileStart/FileDone/CopyDone.
    std::vector<std::string> Problems() const;
    bool Has(const std::string& line) const;
};

std::string Join(const std::vector<std::string>& lines);

}  // namespace testsupport
