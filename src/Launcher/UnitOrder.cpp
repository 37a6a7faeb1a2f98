// The order in which the units' initialization and finalization run: the
// crash reporter first (so that it watches the whole life of the others, and
// refuses a damaged module before anything else starts), then folder
// helpers, zip units, temporary-folder helper, command line. Called from
// DllMain under the loader lock: no unit may load a library, start COM or
// wait on a thread of its own that needs the lock here.
#include <windows.h>

#include "Model_Files/uclCmdLineFunc.h"
#include "crashreport/engine/voskExcept.h"
#include "framework/ulibFolders.h"
#include "framework/ulibUtils.h"
#include "zip/ZACipher.h"
#include "zip/ZACryptUtil.h"
#include "zip/ZACryptoTransform.h"
#include "zip/ZAHash.h"
#include "zip/ZAsha1.h"

namespace launcher {

namespace {
bool g_Initialized = false;
}

bool InitializeUnits(HMODULE module)
{
    if (!crashreport::InitializevoskExcept(module))
        return false;
    ulibFolders_Initialize();
    // Zip units: hash registry with SHA-1, string formats, cipher classes,
    // the AES transform for entry decoding.
    zip::InitializeZAHash();
    zip::InitializeZAsha1();
    zip::InitializeZACryptUtil();
    zip::InitializeZACipher();
    zip::InitializeZACryptoTransform();
    ulibUtils_Initialize();
    uclCmdLineFunc_Initialize();
    g_Initialized = true;
    return true;
}

void FinalizeUnits()
{
    // After a refused start-up nothing runs.
    if (!g_Initialized)
        return;
    g_Initialized = false;
    uclCmdLineFunc_Finalize();
    zip::FinalizeZACryptoTransform();
    zip::FinalizeZACipher();
    zip::FinalizeZACryptUtil();
    zip::FinalizeZAsha1();
    zip::FinalizeZAHash();
    ulibFolders_Finalize();
    crashreport::FinalizevoskExcept();
}

}  // namespace launcher
