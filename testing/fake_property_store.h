// A property store kept in memory for tests of the code that writes and reads shortcut
// properties: records what reaches it and can be told to fail.

#ifndef TESTING_FAKE_PROPERTY_STORE_H_
#define TESTING_FAKE_PROPERTY_STORE_H_

#include <windows.h>
#include <propsys.h>
#include <propvarutil.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace base {

class FakePropertyStore final : public IPropertyStore {
 public:
  struct Entry {
    PROPERTYKEY key;
    PROPVARIANT value;
  };

  FakePropertyStore() = default;
  ~FakePropertyStore() {
    for (Entry& entry : entries_)
      ::PropVariantClear(&entry.value);
  }

  // Results to hand back; S_OK by default.
  HRESULT set_value_result = S_OK;
  HRESULT commit_result = S_OK;
  HRESULT get_value_result = S_OK;
  int set_value_calls = 0;
  int commit_calls = 0;

  // The value stored under `key`, or null.
  const PROPVARIANT* Find(const PROPERTYKEY& key) const {
    for (const Entry& entry : entries_) {
      if (IsEqualPropertyKey(entry.key, key))
        return &entry.value;
    }
    return nullptr;
  }

  // Stores `value` (copied) under `key` without counting a call.
  void Put(const PROPERTYKEY& key, const PROPVARIANT& value) {
    PROPVARIANT copy;
    ::PropVariantCopy(&copy, &value);
    for (Entry& entry : entries_) {
      if (IsEqualPropertyKey(entry.key, key)) {
        ::PropVariantClear(&entry.value);
        entry.value = copy;
        return;
      }
    }
    entries_.push_back({key, copy});
  }

  IFACEMETHODIMP QueryInterface(REFIID riid, void** object) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyStore)) {
      *object = static_cast<IPropertyStore*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the test's stack: reference counting is only checked for balance.
  IFACEMETHODIMP_(ULONG) AddRef() override { return ++references_; }
  IFACEMETHODIMP_(ULONG) Release() override { return --references_; }

  IFACEMETHODIMP GetCount(DWORD* count) override {
    *count = static_cast<DWORD>(entries_.size());
    return S_OK;
  }
  IFACEMETHODIMP GetAt(DWORD index, PROPERTYKEY* key) override {
    if (index >= entries_.size())
      return E_INVALIDARG;
    *key = entries_[index].key;
    return S_OK;
  }
  IFACEMETHODIMP GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    ::PropVariantInit(value);
    if (FAILED(get_value_result))
      return get_value_result;
    if (const PROPVARIANT* stored = Find(key))
      return ::PropVariantCopy(value, stored);
    return S_OK;  // VT_EMPTY, as a store answers for a property it lacks.
  }
  IFACEMETHODIMP SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override {
    ++set_value_calls;
    if (FAILED(set_value_result))
      return set_value_result;
    Put(key, value);
    return set_value_result;
  }
  IFACEMETHODIMP Commit() override {
    ++commit_calls;
    return commit_result;
  }

  ULONG references() const { return references_; }

 private:
  std::vector<Entry> entries_;
  ULONG references_ = 0;
};

}  // namespace base

#endif  // TESTING_FAKE_PROPERTY_STORE_H_
