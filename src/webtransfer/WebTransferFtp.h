// Entries of an FTP listing: what a listing item of the transfer component
// (Protocol wpFtpList) holds after a run, one entry per remote name found.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace webtransfer {

class TFileDetailItems;

class TFileDetailItem {
public:
    explicit TFileDetailItem(TFileDetailItems* collection) : collection_(collection) {}
    TFileDetailItem(const TFileDetailItem&) = delete;
    TFileDetailItem& operator=(const TFileDetailItem&) = delete;
    TFileDetailItems* Collection() const noexcept { return collection_; }

    uint32_t Attributes = 0;  // the find data's file attributes
    std::string Name;
    uint32_t SizeLow = 0;
    uint32_t SizeHigh = 0;
    FILETIME LastWriteTime{};  // as the server gave it (no time-zone conversion)

private:
    TFileDetailItems* collection_;
};

class TFileDetailItems {
public:
    TFileDetailItems() = default;
    TFileDetailItems(const TFileDetailItems&) = delete;
    TFileDetailItems& operator=(const TFileDetailItems&) = delete;

    TFileDetailItem* Add()
    {
        items_.push_back(std::make_unique<TFileDetailItem>(this));
        return items_.back().get();
    }
    TFileDetailItem* Items(int index) const { return items_.at(static_cast<size_t>(index)).get(); }
    TFileDetailItem* operator[](int index) const { return Items(index); }
    int Count() const noexcept { return static_cast<int>(items_.size()); }
    void Clear() noexcept { items_.clear(); }

private:
    std::vector<std::unique_ptr<TFileDetailItem>> items_;
};

}  // namespace webtransfer
