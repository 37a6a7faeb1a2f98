// Temporary stand-in for the framework's base object until the real one is
// merged; only what the log writer derives from.
#pragma once

class TzrObject {
public:
    virtual ~TzrObject() = default;
    virtual void EmptyHook0(void*, void*, void*) {}
    virtual void EmptyHook1(void*, void*, void*, void*) {}
};
