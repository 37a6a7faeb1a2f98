// settingsbench: the time to load a settings resource of many properties
// (texts, numbers and flags in stream order) into a record array, and to look
// every one of its names up, beside the floor: reading the same stream's
// names and values alone.
//
//   settingsbench.exe [properties]     (default 1000000)
// Output: "properties=N load=MS lookups=MS floor=MS" (milliseconds, the best
// of three rounds).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crashreport/engine/voskExceptSettings.h"
#include "rtl/ComponentStream.h"

using namespace crashreport;

namespace {

double Milliseconds()
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(count.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

std::string Short(const std::string& Text) { return std::string(1, static_cast<char>(Text.size())) + Text; }

std::string Name(int N) { return "Property" + std::to_string(N); }

// The settings stream: its header, then the properties in turn as a short
// text, a 32-bit number and a true flag.
std::string SettingsStream(int Count)
{
    std::string data = "TPF0" + Short("TVoskExcept") + Short("voskExcept");
    data.reserve(static_cast<size_t>(Count) * 24);
    for (int n = 0; n < Count; ++n) {
        data += Short(Name(n));
        switch (n % 3) {
        case 0:
            data += '\x06' + Short("value " + std::to_string(n));
            break;
        case 1:
            data += '\x04';
            data.append(reinterpret_cast<const char*>(&n), 4);
            break;
        default:
            data += '\x09';
            break;
        }
    }
    return data + std::string(1, '\0');
}

// The floor: the same stream's names and values read and kept, nothing else.
size_t ReadAlone(const std::string& Data)
{
    rtl::TReader reader(Data);
    std::string signature, className, objectName;
    reader.Bytes(4, signature);
    reader.Short(className);
    reader.Short(objectName);
    std::vector<std::string> names, texts;
    for (;;) {
        std::string name, text;
        uint8_t type = 0;
        if (!reader.Short(name) || name.empty() || !reader.Value(type))
            break;
        int32_t value = 0;
        if (type == 6)
            reader.Short(text);
        else if (type == 4)
            reader.Value(value);
        names.push_back(std::move(name));
        texts.push_back(std::move(text));
    }
    return names.size();
}

}  // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const std::string data = SettingsStream(count);
    double load = 1e9, lookups = 1e9, floor = 1e9;
    for (int round = 0; round < 3; ++round) {
        TModuleSettingsEntry entry{};
        double start = Milliseconds();
        ParseSettingsData(data, entry);
        load = std::min(load, Milliseconds() - start);
        if (entry.Count != static_cast<uint32_t>(count)) {
            std::printf("loaded %u of %d properties\n", entry.Count, count);
            return 1;
        }
        start = Milliseconds();
        int found = 0;
        for (int n = 0; n < count; ++n)
            found += FindSettingRecord(&entry, Name(n)) != nullptr ? 1 : 0;
        lookups = std::min(lookups, Milliseconds() - start);
        FreeSettingsRecords(entry);
        if (found != count) {
            std::printf("found %d of %d names\n", found, count);
            return 1;
        }
        start = Milliseconds();
        ReadAlone(data);
        floor = std::min(floor, Milliseconds() - start);
    }
    std::printf("properties=%d load=%.0f lookups=%.0f floor=%.0f\n", count, load, lookups, floor);
    return 0;
}
