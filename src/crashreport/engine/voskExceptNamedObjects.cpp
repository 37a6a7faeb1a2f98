#include "crashreport/engine/voskExceptNamedObjects.h"



namespace crashreport {

TEngineMutex::TEngineMutex(const char* Name)
{
    TEngineSecurity security;
    mutex_ = CreateMutexA(&security.Attributes, FALSE, ProcessObjectName(Name).c_str());
    if (mutex_ != nullptr)
        WaitForSingleObject(mutex_, INFINITE);
}

TEngineMutex::~TEngineMutex()
{
    if (mutex_ != nullptr) {
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
}

}  // namespace crashreport
