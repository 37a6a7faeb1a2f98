// Debug information of the loaded modules: code addresses to unit, routine and
// line, and routine names back to addresses.
//
// Each module gets one TMapFile, built from the best source found: the
// module's own debug-information resource (type "VOSK", name "EXCEPT"), or
// files beside the module (a linker map text, a ".vosk" container, other
// symbol files). Built objects are cached per module file and rebuilt when
// the file's last-write time changes. Nothing here raises: failures give an
// invalid TMapFile, an empty record, 0 or an empty string.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace crashreport {

// One unit's address range.
struct TMfSegment {
    uint8_t Valid = 0;  // 0: the empty record of a failed lookup
    uint8_t IsCode = 0;
    uint32_t Start = 0;  // absolute
    uint32_t Length = 0;
    std::string Unit;  // without ".pas" / ".dpr"
    uint8_t Flag = 0;  // set in reduced information: lines exist elsewhere
};

// One routine or variable.
struct TMfPublic {
    uint8_t Valid = 0;
    uint8_t IsCode = 0;
    std::string Name;
    uint32_t Address = 0;  // absolute
};

struct TMfLine {
    int32_t Line = 0;
    uint32_t Address = 0;  // absolute
};

// A read cursor over bytes in memory.
class TMiniStream {
public:
    TMiniStream() = default;
    explicit TMiniStream(std::string_view Bytes);

    void SetSize(int32_t NewSize);
    int32_t Read(void* Buffer, int32_t Count);
    // One signed byte; -128 announces a 32-bit little-endian value instead.
    // Ok turns false when the stream ends early.
    int32_t ReadCompact(bool& Ok);
    // A length byte and that many characters, read only when they fit.
    bool ReadShortString(std::string& S);
    bool ReadU32(uint32_t& Value);

    char* Data() { return data_.data(); }
    int32_t Size() const { return size_; }
    int32_t Position() const { return position_; }
    int32_t Remaining() const { return size_ - position_; }

private:
    std::string data_;  // its length is the capacity
    int32_t size_ = 0;
    int32_t position_ = 0;
};

// The identifying text at the start of a debug-information container and the
// key under which its payload is enciphered; the tool that writes containers
// must use the same.
inline constexpr std::string_view kDebugInfoHeader = "VOSK debug information\x1A";
std::string DebugInfoKey(uint32_t ContainerLength);
// "$aaaaaaaa, $bbbbbbbb, $cccccccc": container length, stamp values A and B.
std::string DebugInfoStamp(uint32_t ContainerLength, uint32_t StampA, uint32_t StampB);
// The stamp values of a module file that the container of its debug
// information carries: A the link time stamp of its file header, B the CRC-32
// of the bytes of its code sections as the file holds them, continued over
// its build id (the CodeView records of its debug directory, when it has
// one) and over its line table (the sections ".debug_line" and
// ".debug_line_str", while the module still carries them), so that a build
// whose code is the same but whose lines moved gets another stamp where the
// file tells it. None of them changes when the module's resources are
// rewritten or the module is signed; a stripped module gets a time stamp of
// its own. False for a file that is no 32-bit PE module.
bool ModuleFileStamp(const std::string& FileName, uint32_t& StampA, uint32_t& StampB);

class TMapFile {
public:
    // An empty, invalid map.
    TMapFile() = default;
    // Reads the module's ranges from its PE headers and loads its debug
    // information. CodeOnly: data segments are not stored. NoTds: the module's
    // ".tds" symbol files are not considered.
    TMapFile(HMODULE Module, bool CodeOnly, bool NoTds = false);

    bool Valid() const { return valid_; }
    HMODULE Module() const { return module_; }
    const std::string& ModuleName() const { return moduleName_; }
    const std::string& ModuleFileName() const { return moduleFileName_; }
    uint32_t CodeStart() const { return codeStart_; }
    uint32_t CodeEnd() const { return codeEnd_; }
    uint32_t DataStart() const { return dataStart_; }
    uint32_t DataEnd() const { return dataEnd_; }
    uint32_t EntryPoint() const { return entryPoint_; }
    // In address order.
    const std::vector<TMfSegment>& Segments() const;
    const std::vector<TMfPublic>& Publics() const;
    const std::vector<TMfLine>& Lines() const { return lines_; }
    // Why the debug information beside the module was not used (its stamp
    // is another module file's); empty when nothing was refused.
    const std::string& Refusal() const { return refusal_; }

    TMfSegment FindSegment(bool IsCode, uint32_t Address) const;
    TMfPublic FindPublic(uint32_t Address) const;
    // The line holding Address, 0 when none, -1 when the lines exist only in
    // the full information beside the module. NextAddress: where the next
    // line begins (Address + 1 when unknown).
    int32_t FindLine(uint32_t Address, uint32_t& NextAddress) const;
    uint32_t FindPublicAddress(bool IsCode, const std::string& Unit, const std::string& Name, bool CaseSensitive) const;
    // The first routine (IsCode) or variable of Unit that Accept takes, in
    // address order; Unit may leave out its source file's extension. 0 when
    // none.
    uint32_t FindPublicAddressIf(bool IsCode, const std::string& Unit,
                                 const std::function<bool(const TMfPublic&)>& Accept) const;

    // Loads a debug-information container (resource or ".vosk" file).
    bool LoadContainer(std::string_view Bytes);

    // Table building for the file readers, in time proportional to the
    // tables: records are appended, and the tables are put in address order
    // once, when they are next looked at. Relative starts are made absolute
    // with the code or data start; a segment that begins at most 2 bytes
    // after the end of its unit's highest segment of its kind extends that.
    void AddSegment(bool IsCode, uint32_t Start, uint32_t Length, std::string Unit, bool Relative);
    void AddPublic(bool IsCode, std::string Name, uint32_t Address);
    // With KeepOrdered a pair not above the last one is dropped.
    void AddLine(int32_t Line, uint32_t Address, bool KeepOrdered);
    void SetEntryPoint(uint32_t Address) { entryPoint_ = Address; }
    // Puts the segments in address order now.
    void SortSegments();
    void SetRanges(uint32_t CodeStart, uint32_t CodeEnd, uint32_t DataStart, uint32_t DataEnd);

private:
    bool LoadFromResource();
    bool LoadFilesBeside();
    bool StampIsTheModules(uint32_t StampA, uint32_t StampB);
    bool ParsePayload(TMiniStream& S);
    bool ParseSegments(TMiniStream& S, bool Reduced);
    bool ParsePublics(TMiniStream& S, bool Reduced);
    bool ParseLines(TMiniStream& S);
    void ClearTables();
    void SettleSegments() const;
    void SettlePublics() const;

    bool codeOnly_ = false;
    // The tables and what finds in them; put in order by the const lookups
    // of a map still being built (a finished map is settled already).
    mutable std::vector<TMfSegment> segments_;
    mutable std::vector<TMfPublic> publics_;
    mutable bool segmentsSorted_ = true;
    mutable bool publicsSorted_ = true;
    // Per kind (0 data, 1 code): the segments' indexes in address order and,
    // for each place in that order, the highest end of the segments up to
    // there (so that the first segment holding an address is found by two
    // binary searches, however the segments overlap).
    mutable std::vector<uint32_t> kindOrder_[2];
    mutable std::vector<uint64_t> kindReach_[2];
    mutable bool orderMade_ = false;
    // Per kind and unit (lower case, after a "C" or "D"): the index of the
    // unit's highest segment, which a following segment may extend.
    mutable std::unordered_map<std::string, size_t> lastOfUnit_;
    std::vector<TMfLine> lines_;
    uint32_t entryPoint_ = 0;
    uint32_t dataStart_ = 0;
    uint32_t dataEnd_ = 0;
    HMODULE module_ = nullptr;
    bool valid_ = false;
    uint32_t codeStart_ = 0;
    uint32_t codeEnd_ = 0;
    std::string moduleName_;
    std::string moduleFileName_;
    std::string expectedStamp_;
    // A container read from beside the module must carry the module's own
    // stamp (unless the module's settings name the stamp it must carry).
    bool checkModuleStamp_ = false;
    std::string refusal_;
    // The module's own information is reduced and names the full information
    // beside the module by its stamp: no other source may stand in for it.
    bool stampDemanded_ = false;
};

using TMapFilePtr = std::shared_ptr<const TMapFile>;

// The map of the module holding Address (nullptr: this module). Never null;
// an invalid map when the address lies in no module or the module has no
// debug information (such a map is not cached).
TMapFilePtr FindModuleMap(const void* Address);

// Address nullptr: the caller's return address less 1. False when the module
// has no debug information.
bool GetMapFileInfos(const void* Address, std::string& ModuleName, std::string& UnitName, int32_t& Line,
                     uint32_t& PublicAddress, std::string& PublicName);

// For the stack-trace text: the line of an address, kept while the address
// stays inside [LineStart, NextAddress).
void MapFileLineProvider(uint32_t Address, int32_t& Line, uint32_t& LineStart, uint32_t& NextAddress);
// "Unit.Name" of an address that is exactly a public's address, else empty.
std::string MapFileNameProvider(uint32_t Address);

// Stores the two providers above in the instruction parser's lookup
// variables (FunctionNameLookup, LineNumberLookup).
void InitializevoskMapFile();
// Frees every cached map and clears the lookup variables.
void FinalizevoskMapFile();

}  // namespace crashreport
