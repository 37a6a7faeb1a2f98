#include "DebugInfoWriter.h"

#include <algorithm>
#include <cstring>

#include "crashreport/support/voskCrypt.h"
#include "crashreport/support/voskZip.h"

namespace debuginfo {

namespace {

void PutU32(std::string& S, uint32_t V)
{
    char b[4];
    std::memcpy(b, &V, 4);
    S.append(b, 4);
}

// One signed byte, or -128 and the 32-bit value.
void PutCompact(std::string& S, int32_t V)
{
    if (V >= -127 && V <= 127) {
        S.push_back(static_cast<char>(V));
    } else {
        S.push_back(static_cast<char>(-128));
        PutU32(S, static_cast<uint32_t>(V));
    }
}

void PutShort(std::string& S, const std::string& T)
{
    const size_t n = std::min<size_t>(T.size(), 255);
    S.push_back(static_cast<char>(n));
    S.append(T, 0, n);
}

}  // namespace

TDebugTables TablesFromMap(const crashreport::TMapFile& Map)
{
    const uint32_t code = Map.CodeStart();
    TDebugTables t;
    for (const crashreport::TMfSegment& s : Map.Segments())
        if (s.IsCode)
            t.Segments.push_back({s.Start - code, s.Length, s.Unit, s.Flag});
    for (const crashreport::TMfPublic& p : Map.Publics())
        if (p.IsCode)
            t.Publics.push_back({p.Name, p.Address - code});
    for (const crashreport::TMfLine& l : Map.Lines())
        t.Lines.push_back({l.Line, l.Address - code});
    std::stable_sort(t.Lines.begin(), t.Lines.end(),
                     [](const TDebugTables::Line& a, const TDebugTables::Line& b) { return a.Address < b.Address; });
    if (Map.EntryPoint() != 0) {
        t.HasEntry = true;
        t.Entry = Map.EntryPoint() - code;
    }
    return t;
}

std::string DebugInfoPayload(const TDebugTables& D, bool Reduced)
{
    std::string s;
    PutU32(s, static_cast<uint32_t>(D.Segments.size()));
    for (const auto& g : D.Segments) {
        PutU32(s, g.Start);
        PutU32(s, g.Length);
        if (Reduced)
            s.push_back(static_cast<char>(g.Flag));
        else
            PutShort(s, g.Unit);
    }
    PutU32(s, static_cast<uint32_t>(D.Publics.size()));
    for (size_t i = 0; i < D.Publics.size(); ++i) {
        if (!Reduced)
            PutShort(s, D.Publics[i].Name);
        if (i == 0)
            PutU32(s, D.Publics[i].Address);
        else
            PutCompact(s, static_cast<int32_t>(D.Publics[i].Address - D.Publics[i - 1].Address));
    }
    PutU32(s, static_cast<uint32_t>(D.Lines.size()));
    for (size_t i = 0; i < D.Lines.size(); ++i) {
        if (i == 0) {
            PutU32(s, static_cast<uint32_t>(D.Lines[i].Line));
            PutU32(s, D.Lines[i].Address);
        } else {
            PutCompact(s, D.Lines[i].Line - D.Lines[i - 1].Line);
            PutCompact(s, static_cast<int32_t>(D.Lines[i].Address - D.Lines[i - 1].Address));
        }
    }
    if (D.HasEntry)
        PutU32(s, D.Entry);
    return s;
}

std::string CompressString(const std::string& Plain)
{
    std::string out;
    PutU32(out, static_cast<uint32_t>(Plain.size()));
    PutU32(out, 0);
    PutU32(out, ~crashreport::UpdateCrc32(0xFFFFFFFFu, Plain.data(), static_cast<uint32_t>(Plain.size())));
    std::string deflated(Plain.size() * 11 / 10 + 12, '\0');
    const int64_t n = crashreport::Compress(Plain.data(), deflated.data(), static_cast<int32_t>(Plain.size()),
                                            static_cast<int32_t>(deflated.size()));
    if (n <= 0 && !Plain.empty())
        return {};
    deflated.resize(static_cast<size_t>(n));
    return out + deflated;
}

std::string DebugInfoContainer(std::string Compressed, const TContainerHeader& Header)
{
    const bool v3 = Header.Version == 3;
    const auto total = static_cast<uint32_t>(crashreport::kDebugInfoHeader.size() + (v3 ? 20 : 8) + Compressed.size());
    crashreport::EncryptString(Compressed, crashreport::DebugInfoKey(total));
    std::string c(crashreport::kDebugInfoHeader);
    PutU32(c, static_cast<uint32_t>(Compressed.size()));
    PutU32(c, Header.Version);
    if (v3) {
        PutU32(c, Header.StampA);
        PutU32(c, Header.StampB);
        PutU32(c, Header.Flags);
    }
    return c + Compressed;
}

}  // namespace debuginfo
