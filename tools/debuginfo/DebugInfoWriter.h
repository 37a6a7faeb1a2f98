// Writes the crash reporter's debug-information container: the tables of
// one module (units, routines, lines and the entry point, all relative to the
// module's code start), packed as the payload that TMapFile::LoadContainer
// reads, compressed, enciphered under the container's key and put behind the
// container header. Used by the build's vosktool and by tests that need
// containers of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crashreport/support/voskMapFile.h"

namespace debuginfo {

struct TDebugTables {
    struct Segment {
        uint32_t Start;  // relative to the code start
        uint32_t Length;
        std::string Unit;
        uint8_t Flag = 0;  // reduced information: lines of the unit exist elsewhere
    };
    struct Public {
        std::string Name;
        uint32_t Address;  // relative, ascending
    };
    struct Line {
        int32_t Line;
        uint32_t Address;  // relative, ascending
    };
    std::vector<Segment> Segments;
    std::vector<Public> Publics;
    std::vector<Line> Lines;
    bool HasEntry = false;
    uint32_t Entry = 0;  // relative
};

// The code segments, code routines and lines of a loaded map, relative to its
// code start; lines in address order.
TDebugTables TablesFromMap(const crashreport::TMapFile& Map);

// The payload before compression. Reduced: segments carry their flag byte
// instead of a unit name, and routines carry no names. Names longer than 255
// characters are cut.
std::string DebugInfoPayload(const TDebugTables& Tables, bool Reduced = false);

// The compressed-string form that UncompressString reads: uncompressed size,
// 4 unused bytes, CRC-32 of the data, raw deflate. Empty when deflate fails.
std::string CompressString(const std::string& Plain);

struct TContainerHeader {
    uint32_t Version = 3;  // 2: no stamp and no flags
    uint32_t StampA = 0;
    uint32_t StampB = 0;
    uint32_t Flags = 0;  // bit 0: reduced information, the full one lies beside the module
};

// The container around a compressed payload: header text, payload size,
// version (and for version 3 the stamp values and flags), then the payload
// enciphered under the key of the container's total length.
std::string DebugInfoContainer(std::string CompressedPayload, const TContainerHeader& Header);

}  // namespace debuginfo
