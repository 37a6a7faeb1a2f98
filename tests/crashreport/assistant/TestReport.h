// A report for the handler and page tests: what the engine's exception
// object tells handlers and assistant pages, kept in plain fields, with the
// settings of this executable (assistant.settings).
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crashreport/engine/voskExceptHandlers.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "rtl/Interfaced.h"

namespace assistanttest {

using TPairs = std::vector<std::pair<std::string, std::string>>;

class TTestReport : public rtl::TInterfaced<crashreport::IVEHandlerReport> {
public:
    // The settings are built from this executable's module and are owned by the report.
    TTestReport() : settings_(std::make_unique<crashreport::TIVESettings>(GetModuleHandleA(nullptr), true)) {}

    crashreport::IVEException* STDMETHODCALLTYPE GetExceptionIntf() override
    {
        // Hands out the address of exceptionTag_, a distinct non-null value per report that tests
        // compare with what handlers receive. The shown code never calls through it.
        return reinterpret_cast<crashreport::IVEException*>(&exceptionTag_);
    }
    crashreport::TIVESettings* STDMETHODCALLTYPE GetSettings() override { return settings_.get(); }
    int STDMETHODCALLTYPE GetPhase() override { return Phase; }
    int STDMETHODCALLTYPE GetKind() override { return Kind; }
    bool STDMETHODCALLTYPE GetHandlersWanted() override { return HandlersWanted; }
    bool STDMETHODCALLTYPE GetWantsCompleteReport() override { return WantsCompleteReport; }
    // Counts the calls, so tests can check how often a handler completed the report.
    void STDMETHODCALLTYPE CompleteBugReport() override { ++Completed; }
    void STDMETHODCALLTYPE SetFieldValue(const std::string& Name, const std::string& Value) override
    {
        Set(Fields, Name, Value);
    }
    void STDMETHODCALLTYPE SetSectionValue(const std::string& Name, const std::string& Value) override
    {
        Set(Sections, Name, Value);
    }
    rtl::TIntfRef<crashreport::INVBitmap> STDMETHODCALLTYPE GetScreenShot() override { return ScreenShot; }
    // Every call counts, even one that stores the same bitmap or null again.
    void STDMETHODCALLTYPE SetScreenShot(crashreport::INVBitmap* Bitmap) override
    {
        ScreenShot = Bitmap;
        ++ScreenShotsSet;
    }
    bool STDMETHODCALLTYPE GetScreenShotAttached() override { return ScreenShotAttached; }

    // What the handlers see as the exception.
    crashreport::IVEException* Exception() { return GetExceptionIntf(); }

    // Tests set these public fields before passing the report on and read them afterwards. The
    // defaults are phase 1, handlers wanted, and the screenshot attached.
    int Phase = 1;
    int Kind = 0;
    bool HandlersWanted = true;
    bool WantsCompleteReport = false;
    int Completed = 0;
    TPairs Fields, Sections;
    rtl::TIntfRef<crashreport::INVBitmap> ScreenShot;
    int ScreenShotsSet = 0;
    bool ScreenShotAttached = true;

private:
    // A repeated name keeps its first position and takes the latest value: setting A=1, B=2, then
    // A=3 leaves [(A,3),(B,2)].
    static void Set(TPairs& List, const std::string& Name, const std::string& Value)
    {
        for (auto& pair : List)
            if (pair.first == Name) {
                pair.second = Value;
                return;
            }
        List.emplace_back(Name, Value);
    }

    char exceptionTag_ = 0;
    // GetSettings returns a raw pointer, which stays valid only while the report lives.
    std::unique_ptr<crashreport::TIVESettings> settings_;
};

}  // namespace assistanttest
