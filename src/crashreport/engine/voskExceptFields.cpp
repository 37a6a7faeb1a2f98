/*
 * Implements the two report lists declared in the header as reference-counted interface objects,
 * each with its own critical section guarding a vector of entries. NewFields and NewAttachments
 * make a list, hold it in a reference and fill it from its setting text through Load, which
 * suspends the binding while it runs. After that, each change goes through WriteBack. WriteBack
 * rebuilds the whole setting text through FieldsSettingText or AttachmentsSettingText, whose
 * snapshots lock the list again on the same thread that already holds its section. For fields,
 * each change is then reported to the owner.
 */
#include "crashreport/engine/voskExceptFields.h"

#include <algorithm>
#include <vector>

#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/support/voskStrings.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

// The owner and settings pointers are not owned; they stay valid only until ClearOwner or
// ClearSettings, called under the section.
class TIVEFields final : public rtl::TInterfaced<IVEFields, IVEFieldsEx> {
public:
    TIVEFields(bool Writable, TListSettingWriter* Settings, TFieldsOwner* Owner)
        : owner_(Owner), settings_(Settings), writable_(Writable)
    {
    }

    // Fills the list from a setting text without writing it back.
    void Load(const std::string& Text)
    {
        TListSettingWriter* settings = settings_;
        TFieldsOwner* owner = owner_;
        const bool writable = writable_;
        // Unbinding and forcing writable lets SetValue fill even a read-only list without writing
        // the setting back or notifying the owner; all three are restored afterwards.
        settings_ = nullptr;
        owner_ = nullptr;
        writable_ = true;
        for (int n = 1, count = SubStrCount(Text, '|'); n <= count; ++n) {
            const std::string item = SubStr(Text, n, '|');
            // The value is the rest of the item, "=" included.
            const size_t equals = item.find('=');
            // An item without "=" is dropped. The name ends at the first "=", so "a=b=c" gives
            // name "a" and value "b=c". SetValue trims the value, drops empty ones, and lets a
            // later duplicate name overwrite an earlier one.
            if (equals != std::string::npos)
                SetValue(item.substr(0, equals), item.substr(equals + 1));
        }
        settings_ = settings;
        owner_ = owner;
        writable_ = writable;
    }

    // The owner is marked busy while the section is held, and in Unlock it is released before the
    // section is left. FieldsSnapshot's TListLock in WriteBack therefore also calls
    // FieldsBusy(true) and then FieldsBusy(false).
    void STDMETHODCALLTYPE Lock() override
    {
        lock_.Enter();
        if (owner_ != nullptr)
            owner_->FieldsBusy(true);
    }
    void STDMETHODCALLTYPE Unlock() override
    {
        if (owner_ != nullptr)
            owner_->FieldsBusy(false);
        lock_.Leave();
    }
    int STDMETHODCALLTYPE GetCount() override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        return static_cast<int>(items_.size());
    }
    std::string STDMETHODCALLTYPE GetName(int Index) override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        return InRange(Index) ? items_[Index].Name : std::string();
    }
    void STDMETHODCALLTYPE SetName(int Index, const std::string& Name) override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        if (!InRange(Index) || items_[Index].Name == Name)
            return;
        items_[Index].Name = Name;
        WriteBack();
    }
    int STDMETHODCALLTYPE FindIndex(const std::string& Name) override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        return Find(Name);
    }
    std::string STDMETHODCALLTYPE GetValue(const std::string& Name) override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        const int index = Find(Name);
        return index >= 0 ? items_[index].Value : std::string();
    }
    void STDMETHODCALLTYPE SetValue(const std::string& Name, const std::string& Value) override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        if (!writable_)
            return;
        const std::string value = TrimmedStr(Value);
        const int index = Find(Name);
        if (value.empty()) {
            if (index < 0)
                return;
            DeleteAt(index);
        } else if (index < 0) {
            // With insertPos_ 2 and five fields, a new name lands at index 2; with 0, at the end.
            // insertPos_ does not advance, so two new names added in a row end up in reverse order
            // ahead of the fields after it.
            const int at = insertPos_ >= 1 ? std::min(insertPos_, static_cast<int>(items_.size()))
                                           : static_cast<int>(items_.size());
            items_.insert(items_.begin() + at, {Name, value});
        } else {
            TField& field = items_[index];
            // Comparing the name as well keeps a change of spelling only ("Foo" to "FOO") as a
            // real change that is written back.
            if (field.Value == value && field.Name == Name)
                return;
            field = {Name, value};
        }
        WriteBack();
    }
    void STDMETHODCALLTYPE Add(const std::string& Name, const std::string& Value) override { SetValue(Name, Value); }
    // Unlike SetValue, this checks neither writable_ nor whether the name already exists, and it
    // keeps the value untrimmed, so an empty value is stored.
    void STDMETHODCALLTYPE Insert(int Index, const std::string& Name, const std::string& Value) override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        Index = std::clamp(Index, 0, static_cast<int>(items_.size()));
        items_.insert(items_.begin() + Index, {Name, Value});
        WriteBack();
    }
    void STDMETHODCALLTYPE Delete(int Index) override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        if (!InRange(Index))
            return;
        DeleteAt(Index);
        WriteBack();
    }
    void STDMETHODCALLTYPE Remove(const std::string& Name) override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        // Find gives -1 for an absent name; Delete's range check then makes this a no-op.
        Delete(Find(Name));
    }
    rtl::TIntfRef<IVEFields> STDMETHODCALLTYPE Clone() override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        // The copy is writable and unbound, and its insert position is 0, so new names go to its
        // end.
        auto* copy = new TIVEFields(true, nullptr, nullptr);
        copy->items_ = items_;
        return rtl::TIntfRef<IVEFields>(copy);
    }

    void STDMETHODCALLTYPE ClearOwner() override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        owner_ = nullptr;
    }
    void STDMETHODCALLTYPE ClearSettings() override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        settings_ = nullptr;
    }
    void STDMETHODCALLTYPE SetInsertPos(int Index) override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        insertPos_ = Index;
    }
    void STDMETHODCALLTYPE SetWritable() override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        writable_ = true;
    }

private:
    struct TField {
        std::string Name;
        std::string Value;
    };

    bool InRange(int Index) const { return Index >= 0 && Index < static_cast<int>(items_.size()); }
    int Find(const std::string& Name) const
    {
        for (size_t n = 0; n < items_.size(); ++n)
            if (IsTextEqual(items_[n].Name, Name))
                return static_cast<int>(n);
        return -1;
    }
    void DeleteAt(int Index)
    {
        items_.erase(items_.begin() + Index);
        // This keeps the insert position on the same following field. With insertPos_ 3 and index
        // 1 deleted, it becomes 2. Deleting at or after the position leaves it as it is.
        if (insertPos_ > Index)
            --insertPos_;
    }
    // Called with the list's section held.
    void WriteBack()
    {
        // The setting is written before the owner is told, so an owner reading the setting during
        // FieldsChanged sees the new text.
        if (settings_ != nullptr)
            settings_->WriteListSetting("AddFields", FieldsSettingText(*this));
        if (owner_ != nullptr)
            owner_->FieldsChanged();
    }

    TFieldsOwner* owner_;
    TListSettingWriter* settings_;
    std::vector<TField> items_;
    // Values below 1 mean "append".
    int insertPos_ = 0;
    bool writable_;
    rtl::CriticalSection lock_;
};

class TIVEAttachments final : public rtl::TInterfaced<IVEAttachments, IVEAttachmentsEx> {
public:
    explicit TIVEAttachments(TListSettingWriter* Settings) : settings_(Settings) { items_.reserve(16); }

    // Only the settings binding is suspended; this list has no owner or writable flag.
    void Load(const std::string& Text)
    {
        TListSettingWriter* settings = settings_;
        settings_ = nullptr;
        for (int n = 1, count = SubStrCount(Text, '|'); n <= count; ++n) {
            const std::string item = SubStr(Text, n, '|');
            // The parts are read in the setting order file, send-as, zip, field, matching Add's
            // parameters. An item with an empty file part is skipped by Add.
            Add(SubStr(item, 1, '>'), SubStr(item, 2, '>'), SubStr(item, 3, '>'), SubStr(item, 4, '>'));
        }
        settings_ = settings;
    }

    void STDMETHODCALLTYPE Lock() override { lock_.Enter(); }
    void STDMETHODCALLTYPE Unlock() override { lock_.Leave(); }
    int STDMETHODCALLTYPE GetCount() override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        return static_cast<int>(items_.size());
    }
    bool STDMETHODCALLTYPE GetItem(int Index, std::string& FileName, std::string& FieldName, std::string& ZipFile,
                                   std::string& SendAsFileName) override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        if (Index < 0 || Index >= static_cast<int>(items_.size()))
            return false;
        const TAttachment& item = items_[Index];
        FileName = item.FileName;
        FieldName = item.FieldName;
        ZipFile = item.ZipFile;
        SendAsFileName = item.SendAs;
        return true;
    }
    // The empty check comes before the lock because it needs no list state.
    void STDMETHODCALLTYPE Add(const std::string& FileName, const std::string& SendAsFileName,
                               const std::string& ZipFile, const std::string& FieldName) override
    {
        if (FileName.empty())
            return;
        rtl::CriticalSectionLock lock(lock_.native());
        TAttachment item{FileName, SendAsFileName, ZipFile, FieldName};
        // Example: "C:\\logs\\run.txt" with no names given gets send-as "run.txt" and field "run";
        // a send-as of "data" without a dot is used whole as the field name.
        if (item.SendAs.empty())
            item.SendAs = ExtractName(FileName);
        if (item.FieldName.empty()) {
            const size_t dot = item.SendAs.rfind('.');
            item.FieldName = dot == std::string::npos ? item.SendAs : item.SendAs.substr(0, dot);
        }
        // Grows capacity by half ahead of push_back, so the initial 16 becomes 24.
        if (items_.size() == items_.capacity())
            items_.reserve(items_.capacity() + items_.capacity() / 2);
        items_.push_back(std::move(item));
        WriteBack();
    }
    bool STDMETHODCALLTYPE Delete(const std::string& FileName) override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        for (size_t n = 0; n < items_.size(); ++n) {
            if (IsTextEqual(items_[n].FileName, FileName)) {
                items_.erase(items_.begin() + static_cast<ptrdiff_t>(n));
                WriteBack();
                return true;
            }
        }
        return false;
    }
    void STDMETHODCALLTYPE Clear() override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        items_.clear();
        WriteBack();
    }
    rtl::TIntfRef<IVEAttachments> STDMETHODCALLTYPE Clone() override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        // Only the entries are copied; the copy writes back nowhere.
        auto* copy = new TIVEAttachments(nullptr);
        copy->items_ = items_;
        return rtl::TIntfRef<IVEAttachments>(copy);
    }
    void STDMETHODCALLTYPE ClearSettings() override
    {
        rtl::CriticalSectionLock lock(lock_.native());
        settings_ = nullptr;
    }

private:
    struct TAttachment {
        std::string FileName;
        std::string SendAs;
        std::string ZipFile;
        std::string FieldName;
    };

    void WriteBack()
    {
        if (settings_ != nullptr)
            settings_->WriteListSetting("AddAttachs", AttachmentsSettingText(*this));
    }

    TListSettingWriter* settings_;
    std::vector<TAttachment> items_;
    rtl::CriticalSection lock_;
};

}  // namespace

// The reference is made before Load, so the new list is already held by it while it fills.
rtl::TIntfRef<IVEFields> NewFields(bool Writable, const std::string& Text, TListSettingWriter* Settings,
                                   TFieldsOwner* Owner)
{
    auto* fields = new TIVEFields(Writable, Settings, Owner);
    rtl::TIntfRef<IVEFields> ref(fields);
    fields->Load(Text);
    return ref;
}

rtl::TIntfRef<IVEAttachments> NewAttachments(const std::string& Text, TListSettingWriter* Settings)
{
    auto* attachments = new TIVEAttachments(Settings);
    rtl::TIntfRef<IVEAttachments> ref(attachments);
    attachments->Load(Text);
    return ref;
}

// The lock spans the count and all reads, so the pairs come from one consistent state of the list.
TFieldPairs FieldsSnapshot(IVEFields& Fields)
{
    TFieldPairs pairs;
    TListLock lock(Fields);
    const int count = Fields.GetCount();
    pairs.reserve(static_cast<size_t>(count));
    for (int n = 0; n < count; ++n) {
        std::string name = Fields.GetName(n);
        // The value is looked up by name, so two entries whose names match case-insensitively both
        // give the first one's value.
        std::string value = Fields.GetValue(name);
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return pairs;
}

std::vector<TAttachmentItem> AttachmentsSnapshot(IVEAttachments& Attachments)
{
    std::vector<TAttachmentItem> items;
    TListLock lock(Attachments);
    TAttachmentItem item;
    // GetItem returns false at the first index past the end, which ends the loop. Its
    // out-parameters come in the order file, field, zip, send-as, which differs from the setting
    // order.
    for (int n = 0; Attachments.GetItem(n, item.FileName, item.FieldName, item.ZipFile, item.SendAsFileName); ++n)
        items.push_back(item);
    return items;
}

std::string FieldsSettingText(IVEFields& Fields)
{
    std::string text;
    // Example: fields (a,1) and (b,2) give "a=1|b=2"; an empty list gives an empty text.
    for (const auto& [name, value] : FieldsSnapshot(Fields))
        text += (text.empty() ? "" : "|") + name + "=" + value;
    return text;
}

std::string AttachmentsSettingText(IVEAttachments& Attachments)
{
    std::string text;
    bool first = true;
    for (const TAttachmentItem& item : AttachmentsSnapshot(Attachments)) {
        // The same file>send-as>zip>field order that Load splits on, so the text read back
        // rebuilds the entries.
        text +=
            (first ? "" : "|") + item.FileName + ">" + item.SendAsFileName + ">" + item.ZipFile + ">" + item.FieldName;
        first = false;
    }
    return text;
}

}  // namespace crashreport
