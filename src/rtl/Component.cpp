/*
 * Keeps ownership lists: a new component adds itself to its owner's list, and its destructor
 * deletes every owned component, newest first, then removes itself from its owner's list.
 */
#include "rtl/Component.h"

#include <algorithm>

namespace rtl {

TComponent::TComponent(TComponent* owner) : owner_(owner)
{
    if (owner_ != nullptr)
        owner_->Insert(this);
}

TComponent::~TComponent()
{
    // Owned components are freed last first; each removes itself from the list.
    while (!components_.empty()) {
        TComponent* child = components_.back();
        components_.pop_back();
        // Clearing the owner keeps the child's destructor from calling Remove on this list.
        child->owner_ = nullptr;
        delete child;
    }
    if (owner_ != nullptr)
        owner_->Remove(this);
}

void TComponent::Insert(TComponent* component) { components_.push_back(component); }

void TComponent::Remove(TComponent* component) noexcept
{
    components_.erase(std::remove(components_.begin(), components_.end(), component), components_.end());
}

}  // namespace rtl
