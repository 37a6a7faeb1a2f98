// The archive writer: pending additions, updates and deletions of an open
// archive are committed into a new archive file beside it, which then takes
// the old one's place in one step (TZABaseArchiver::Commit, in
// ZAWriter.cpp). Unchanged leading entries are copied as they are, with
// whatever stands in front of them; the rest of the old archive's entries
// are copied entry by entry, new and updated entries are compressed (stored
// or deflated) and encrypted (classic PKWARE cipher or AES) from their
// files, and the central directory and end records follow. The old archive
// is only read: a commit that fails, is cancelled or is stopped at any
// moment leaves it byte for byte as it was.
//
// This header holds the reader of the Unicode name field (0x554E).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtl/Streams.h"

namespace zip {

// The "NUCX" block of extra field 0x554E: tag, UTF-16 code unit count and
// the name in UTF-16LE.
class TUnicodeExtendedInfo {
public:
    // True when the data starts with the "NUCX" tag and holds the name.
    bool LoadFromBuffer(const uint8_t* data, size_t size);
    bool LoadFromStream(rtl::TStream& stream);
    const std::wstring& Name() const noexcept { return name_; }

    // The field data for a name.
    static std::vector<uint8_t> Build(const std::wstring& name);

private:
    std::wstring name_;
};

}  // namespace zip
