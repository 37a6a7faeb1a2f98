// The order in which the units' initialization and finalization run.
#include <windows.h>

#include "zip/ZACipher.h"
#include "zip/ZACryptUtil.h"
#include "zip/ZAHash.h"
#include "zip/ZAsha1.h"

namespace launcher {

void InitializeUnits(HMODULE)
{
    // Zip units: hash registry with SHA-1, string formats, cipher classes.
    zip::InitializeZAHash();
    zip::InitializeZAsha1();
    zip::InitializeZACryptUtil();
    zip::InitializeZACipher();
}

void FinalizeUnits()
{
    zip::FinalizeZACipher();
    zip::FinalizeZACryptUtil();
    zip::FinalizeZAsha1();
    zip::FinalizeZAHash();
}

}  // namespace launcher
