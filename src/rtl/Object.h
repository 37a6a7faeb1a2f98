// The root of the class library's object classes that lists may own: any
// object derived from TObject can be freed through a TObject pointer, which
// lets a string list free the objects it carries without knowing their type.
#pragma once

namespace rtl {

class TObject {
public:
    TObject() = default;
    virtual ~TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
};

}  // namespace rtl
