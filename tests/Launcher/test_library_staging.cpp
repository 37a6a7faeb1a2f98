// The sample launcher's staging of a library update (tools/host), run in this
// process so that what it allocates for a zip can be seen.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "LibraryUpdate.h"
#include "common/TestSupport.h"

using namespace testsupport;

namespace {

// The largest single allocation of this process since it was last reset.
std::atomic<size_t> largestAllocation{0};

}  // namespace

void* operator new(std::size_t size)
{
    size_t seen = largestAllocation.load();
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
    if (void* block = std::malloc(size != 0 ? size : 1))
        return block;
    throw std::bad_alloc();
}

// The blocks come from the operator new above, which takes them from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

// A zip of some 130 bytes whose Launcher.dll entry claims 256 MB (in its
// directory and its local header): refused as damaged, and nothing near the
// claim is allocated, since its packed bytes cannot hold it.
TEST(LibraryStaging, AClaimedSizeIsHeldAgainstWhatTheZipHolds)
{
    TempDir dir;
    const std::string zip = dir / "Launcher.zip";
    std::string output;
    ASSERT_EQ(RunHost("/usr/bin/python3",
                      {"-c",
                       "import struct, sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                       "    z.writestr('Launcher.dll', b'MZ')\n"
                       "data = bytearray(open(sys.argv[1], 'rb').read())\n"
                       "claim = struct.pack('<I', 256 * 1024 * 1024)\n"
                       "data[22:26] = claim\n"
                       "central = data.rfind(b'PK\\x01\\x02')\n"
                       "data[central + 24:central + 28] = claim\n"
                       "open(sys.argv[1], 'wb').write(data)\n",
                       UnixPathOf(zip)},
                      "", &output),
              0)
        << output;
    ASSERT_LT(ReadAll(zip).size(), 200u);
    std::string error;
    largestAllocation = 0;
    EXPECT_FALSE(hostupdate::StageLibraryUpdate(zip, dir.Path(), error));
    EXPECT_LT(largestAllocation.load(), 1u << 20);
    EXPECT_EQ(error, "the zip's Launcher.dll is damaged or encrypted");
    EXPECT_FALSE(FileExists(dir / "Launcher.dll.new"));
}
