// The component base of the class-library layer: a named object that may be
// owned by another component, which frees it when it is freed itself.
#pragma once

#include <string>
#include <vector>

#include "rtl/Object.h"

namespace rtl {

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner = nullptr);
    ~TComponent() override;

    TComponent* Owner() const noexcept { return owner_; }
    const std::string& Name() const noexcept { return name_; }
    void SetName(const std::string& name) { name_ = name; }
    int ComponentCount() const noexcept { return static_cast<int>(components_.size()); }
    TComponent* Components(int index) const { return components_.at(static_cast<size_t>(index)); }

private:
    void Insert(TComponent* component);
    void Remove(TComponent* component) noexcept;

    TComponent* owner_;
    std::string name_;
    std::vector<TComponent*> components_;
};

}  // namespace rtl
