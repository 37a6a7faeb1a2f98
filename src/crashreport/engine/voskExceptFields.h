// What a bug report is made of besides its text: an ordered list of named
// fields (the report's header fields, the program's own fields of the
// setting "AddFields", the values entered in assistant forms) and the list
// of files that go with a report (the setting "AddAttachs", the bug report
// and screenshot files of a send).
//
// Both lists are thread-safe: every operation takes the list's critical
// section; a caller that reads several entries in a row holds it across the
// calls with a TListLock, or takes a copy of the whole list at once
// (FieldsSnapshot, AttachmentsSnapshot).
//
// Lifecycle: NewFields/NewAttachments make a list with one reference that
// the caller owns; the list lives as long as an interface reference to it.
// A list may be bound to a settings object, through the list's own
// TListSettingWriter: every change is then written back into its setting
// ("AddFields" as "|"-joined name=value items, "AddAttachs" as "|"-joined
// file>send-as>zip>field items). The binding does not keep the settings
// object alive; the settings object unbinds its lists when it is destroyed
// (IVEFieldsEx/IVEAttachmentsEx.ClearSettings), so a list may outlive it. A field list may also have an owner (the
// exception object of its report) that Lock keeps busy and that is told about every change; the owner clears itself
// (ClearOwner) before it goes.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <string>
#include <utility>
#include <vector>

#include "rtl/Interfaced.h"

namespace crashreport {

// What a list bound to a setting writes every change into: the settings
// object that made the list.
class TListSettingWriter {
public:
    // Stores Text, the list's setting text, as the setting Name.
    virtual void WriteListSetting(const std::string& Name, const std::string& Text) = 0;

protected:
    ~TListSettingWriter() = default;
};

// What a field list tells the object that owns it.
class TFieldsOwner {
public:
    // Lock (true) and Unlock (false) of the list.
    virtual void FieldsBusy(bool Busy) = 0;
    // After every change of the list.
    virtual void FieldsChanged() = 0;

protected:
    ~TFieldsOwner() = default;
};

struct IVEFields : public IUnknown {
    virtual void STDMETHODCALLTYPE Lock() = 0;
    virtual void STDMETHODCALLTYPE Unlock() = 0;
    virtual int STDMETHODCALLTYPE GetCount() = 0;
    // Empty outside the range.
    virtual std::string STDMETHODCALLTYPE GetName(int Index) = 0;
    // Renames the field (only when the name differs).
    virtual void STDMETHODCALLTYPE SetName(int Index, const std::string& Name) = 0;
    // Case-insensitive; -1 when absent.
    virtual int STDMETHODCALLTYPE FindIndex(const std::string& Name) = 0;
    // Empty when absent.
    virtual std::string STDMETHODCALLTYPE GetValue(const std::string& Name) = 0;
    // Nothing on a list that is not writable. The value is trimmed; an empty
    // value removes the field. A new name goes to the insert position (when
    // 1 or more) or to the end; an existing field takes the value and the
    // caller's spelling of the name.
    virtual void STDMETHODCALLTYPE SetValue(const std::string& Name, const std::string& Value) = 0;
    virtual void STDMETHODCALLTYPE Add(const std::string& Name, const std::string& Value) = 0;  // SetValue
    // Inserts as given (index clamped to the list).
    virtual void STDMETHODCALLTYPE Insert(int Index, const std::string& Name, const std::string& Value) = 0;
    // Later fields move up; an insert position after Index moves back by one.
    virtual void STDMETHODCALLTYPE Delete(int Index) = 0;
    virtual void STDMETHODCALLTYPE Remove(const std::string& Name) = 0;
    // A writable copy of all fields, bound to nothing.
    virtual rtl::TIntfRef<IVEFields> STDMETHODCALLTYPE Clone() = 0;
};

struct IVEFieldsEx : public IUnknown {
    virtual void STDMETHODCALLTYPE ClearOwner() = 0;
    virtual void STDMETHODCALLTYPE ClearSettings() = 0;
    virtual void STDMETHODCALLTYPE SetInsertPos(int Index) = 0;
    virtual void STDMETHODCALLTYPE SetWritable() = 0;
};

struct IVEAttachments : public IUnknown {
    virtual void STDMETHODCALLTYPE Lock() = 0;
    virtual void STDMETHODCALLTYPE Unlock() = 0;
    virtual int STDMETHODCALLTYPE GetCount() = 0;
    // False outside the range.
    virtual bool STDMETHODCALLTYPE GetItem(int Index, std::string& FileName, std::string& FieldName,
                                           std::string& ZipFile, std::string& SendAsFileName) = 0;
    // Nothing for an empty file name. An empty send-as name becomes the file
    // name without its folder; an empty field name becomes the send-as name
    // without its extension.
    virtual void STDMETHODCALLTYPE Add(const std::string& FileName, const std::string& SendAsFileName,
                                       const std::string& ZipFile, const std::string& FieldName) = 0;
    // The first entry whose file name matches (case-insensitive); true when
    // one was removed.
    virtual bool STDMETHODCALLTYPE Delete(const std::string& FileName) = 0;
    virtual void STDMETHODCALLTYPE Clear() = 0;
    // A copy of all entries, bound to nothing.
    virtual rtl::TIntfRef<IVEAttachments> STDMETHODCALLTYPE Clone() = 0;
};

struct IVEAttachmentsEx : public IUnknown {
    virtual void STDMETHODCALLTYPE ClearSettings() = 0;
};

}  // namespace crashreport

__CRT_UUID_DECL(crashreport::IVEFields, 0x07C53B9C, 0x3A00, 0x4C5C, 0x83, 0x2B, 0x55, 0x30, 0x00, 0x87, 0x86, 0x9F)
__CRT_UUID_DECL(crashreport::IVEFieldsEx, 0xC4006068, 0xFEB4, 0x4F62, 0x84, 0x9B, 0x61, 0x69, 0x37, 0xF0, 0x14, 0xA6)
__CRT_UUID_DECL(crashreport::IVEAttachments, 0x9108220E, 0xA98A, 0x41E7, 0xAF, 0xFE, 0xEA, 0x77, 0xE5, 0x5B, 0xAC, 0xA1)
__CRT_UUID_DECL(crashreport::IVEAttachmentsEx, 0xFEC01FB1, 0x46D0, 0x4DC4, 0x91, 0x4E, 0x58, 0x7D, 0xAC, 0xF8, 0x78,
                0xBC)

namespace crashreport {

// A field list (writable or not), bound to Settings ("AddFields") and owned
// by Owner when given; filled from Text ("|"-separated name=value items)
// before the binding takes effect.
rtl::TIntfRef<IVEFields> NewFields(bool Writable, const std::string& Text = "", TListSettingWriter* Settings = nullptr,
                                   TFieldsOwner* Owner = nullptr);
// An attachment list bound to Settings ("AddAttachs") when given, filled from
// Text ("|"-separated file>send-as>zip>field items).
rtl::TIntfRef<IVEAttachments> NewAttachments(const std::string& Text = "", TListSettingWriter* Settings = nullptr);

// Holds a list's lock (its Lock and Unlock) for the guard's lifetime.
template <typename TList>
class TListLock {
public:
    explicit TListLock(TList& List) : list_(List) { list_.Lock(); }
    ~TListLock() { list_.Unlock(); }
    TListLock(const TListLock&) = delete;
    TListLock& operator=(const TListLock&) = delete;

private:
    TList& list_;
};

// A field list's (name, value) pairs, in order.
using TFieldPairs = std::vector<std::pair<std::string, std::string>>;
// One entry of an attachment list.
struct TAttachmentItem {
    std::string FileName;
    std::string FieldName;
    std::string ZipFile;
    std::string SendAsFileName;
};
// All entries of a list, read under its lock at once.
TFieldPairs FieldsSnapshot(IVEFields& Fields);
std::vector<TAttachmentItem> AttachmentsSnapshot(IVEAttachments& Attachments);

// The setting texts of the two lists ("AddFields", "AddAttachs").
std::string FieldsSettingText(IVEFields& Fields);
std::string AttachmentsSettingText(IVEAttachments& Attachments);

}  // namespace crashreport
