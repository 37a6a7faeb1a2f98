// The order in which the units' initialization and finalization run: folder
// helpers, zip units, temporary-folder helper, command line. Called from
// DllMain under the loader lock: no unit may load a library, start COM or wait
// on a thread here.
#include <windows.h>

#include "Model_Files/uclCmdLineFunc.h"
#include "framework/ulibFolders.h"
#include "framework/ulibUtils.h"
#include "zip/ZACipher.h"
#include "zip/ZACryptUtil.h"
#include "zip/ZACryptoTransform.h"
#include "zip/ZAHash.h"
#include "zip/ZAsha1.h"

namespace launcher {

void InitializeUnits(HMODULE)
{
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
}

void FinalizeUnits()
{
    uclCmdLineFunc_Finalize();
    zip::FinalizeZACryptoTransform();
    zip::FinalizeZACipher();
    zip::FinalizeZACryptUtil();
    zip::FinalizeZAsha1();
    zip::FinalizeZAHash();
    ulibFolders_Finalize();
}

}  // namespace launcher
