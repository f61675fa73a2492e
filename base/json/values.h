// Value: the JSON-shaped data type of the platform library.
//
// A `Value` is a tagged union holding null, a bool, a 32-bit int, a finite double, a narrow
// string, a byte blob (`ValueBlob`), a dictionary (`ValueDict`) or a list (`ValueList`). The
// JSON reader produces Values, the JSON writer serialises them through `ValueRef`, a
// non-owning view. Values are only moved, never deep-copied.
//
//   ValueDict prefs;
//   prefs.Set("distribution", true);
//   prefs.SetByDottedPath("distribution.log_file", std::string("setup.log"));
//   std::optional<bool> b = prefs.FindBoolAtDottedPath("x.y");
//
// Thread-safety: none. One thread at a time may use a Value tree; const access from several
// threads is fine while nobody modifies it.

#ifndef BASE_JSON_VALUES_H_
#define BASE_JSON_VALUES_H_

#include <stddef.h>
#include <stdint.h>

#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Value;
class ValueList;

// A growable vector of unsigned bytes: the storage of a `kBinary` Value.
using ValueBlob = std::vector<uint8_t>;

// A flat map from narrow-string keys to boxed Values, kept sorted by key in byte-wise order
// (so "B" < "a" < "ab"). Each Value is allocated on its own, so a `Value*` obtained from the
// dictionary stays valid until its key is set again or removed, or the dictionary dies.
class ValueDict {
 public:
  struct Entry {
    std::string key;
    std::unique_ptr<Value> value;
  };

  // Iterates in key order; dereferencing gives (key, Value&).
  template <bool kConst>
  class Iterator {
   public:
    using Inner = std::conditional_t<kConst, std::vector<Entry>::const_iterator,
                                     std::vector<Entry>::iterator>;
    using ValueRefType = std::conditional_t<kConst, const Value&, Value&>;
    using value_type = std::pair<const std::string&, ValueRefType>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    Iterator() = default;
    explicit Iterator(Inner it) : it_(it) {}
    value_type operator*() const { return value_type(it_->key, *it_->value); }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++it_;
      return old;
    }
    bool operator==(const Iterator& other) const { return it_ == other.it_; }

   private:
    Inner it_{};
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  ValueDict();
  // Builds a dictionary from unsorted entries: they are stably sorted by key and, of each run
  // of equal keys, only the first entry is kept. Every entry's value must be non-null.
  explicit ValueDict(std::vector<Entry> entries);
  ValueDict(ValueDict&& other) noexcept;
  ValueDict& operator=(ValueDict&& other) noexcept;
  ValueDict(const ValueDict&) = delete;
  ValueDict& operator=(const ValueDict&) = delete;
  ~ValueDict();

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  iterator begin() { return iterator(entries_.begin()); }
  iterator end() { return iterator(entries_.end()); }
  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }

  // Inserts or replaces the value under `key`; returns the stored Value (a new object even
  // when the key existed before).
  Value* Set(std::string_view key, Value&& value);
  Value* Set(std::string_view key, bool value);
  Value* Set(std::string_view key, int value);
  // A non-finite double is reported and stored as 0.0.
  Value* Set(std::string_view key, double value);
  Value* Set(std::string_view key, std::string_view value);
  // `value` must not be null.
  Value* Set(std::string_view key, const char* value);
  Value* Set(std::string_view key, std::string&& value);
  Value* Set(std::string_view key, ValueList&& value);
  Value* SetDict(std::string_view key, ValueDict&& value);

  // Removes `key`; returns whether it was present.
  bool Remove(std::string_view key);

  // The Value under `key`, or null.
  Value* Find(std::string_view key);
  const Value* Find(std::string_view key) const;
  // The content under `key` when it is of the named kind; null / empty otherwise.
  std::optional<bool> FindBool(std::string_view key) const;
  std::optional<int> FindInt(std::string_view key) const;
  std::optional<double> FindDouble(std::string_view key) const;
  const std::string* FindString(std::string_view key) const;
  std::string* FindString(std::string_view key);
  const ValueDict* FindDict(std::string_view key) const;
  ValueDict* FindDict(std::string_view key);
  const ValueList* FindList(std::string_view key) const;
  ValueList* FindList(std::string_view key);

  // Dotted paths are cut at every "."; there is no escaping, an empty component names the
  // empty key and one trailing dot is ignored ("a." is "a").
  //
  // The bool at `path`; empty if a step is missing, an intermediate value is not a
  // dictionary, or the final value is not a bool.
  std::optional<bool> FindBoolAtDottedPath(std::string_view path) const;
  // The same lookup under the name the installer toolkit uses.
  std::optional<bool> FindByDottedPath(std::string_view path) const {
    return FindBoolAtDottedPath(path);
  }
  // Stores `value` at `path`, creating missing intermediate dictionaries. Returns the stored
  // Value, or null (storing nothing) when an existing intermediate value is not a dictionary.
  Value* SetByDottedPath(std::string_view path, Value&& value);
  Value* SetByDottedPath(std::string_view path, bool value);
  Value* SetByDottedPath(std::string_view path, std::string&& value);
  // Without this a string literal would pick the bool overload.
  Value* SetByDottedPath(std::string_view path, const char* value);

  // Deep equality: same keys in the same order with equal values.
  friend bool operator==(const ValueDict& a, const ValueDict& b);

 private:
  friend class JsonTextParser;
  struct AlreadyInOrder {};
  // Takes entries that are already in key order with no key twice and no null value (the
  // JSON reader orders and thins out its entries while they are still views of its input).
  ValueDict(std::vector<Entry> entries, AlreadyInOrder);

  friend struct ValueOps;
  // Index of the first entry whose key is not less than `key`.
  size_t LowerBound(std::string_view key) const;

  std::vector<Entry> entries_;
};

// A growable vector of Values held inline, in insertion order. Appending may reallocate and
// so invalidates pointers to elements.
class ValueList {
 public:
  using iterator = std::vector<Value>::iterator;
  using const_iterator = std::vector<Value>::const_iterator;

  ValueList();
  ValueList(ValueList&& other) noexcept;
  ValueList& operator=(ValueList&& other) noexcept;
  ValueList(const ValueList&) = delete;
  ValueList& operator=(const ValueList&) = delete;
  // Destroys the elements from the last to the first.
  ~ValueList();

  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  iterator begin() { return values_.begin(); }
  iterator end() { return values_.end(); }
  const_iterator begin() const { return values_.begin(); }
  const_iterator end() const { return values_.end(); }
  // Index must be below size(); out of range is a fatal error.
  Value& operator[](size_t index);
  const Value& operator[](size_t index) const;
  // A view of the elements in order.
  std::span<Value> AsSpan();
  std::span<const Value> AsSpan() const;

  void Reserve(size_t n) { values_.reserve(n); }
  // Moves `value` to the end of the list.
  void Append(Value&& value);
  // Appends a `kDict` Value that takes `dict`.
  void Append(ValueDict&& dict);

  friend bool operator==(const ValueList& a, const ValueList& b);

 private:
  friend struct ValueOps;
  std::vector<Value> values_;
};

class Value {
 public:
  // The tag numbering is fixed: per-kind tables are indexed by it.
  enum class Type : uint8_t {
    kNone = 0,
    kBool = 1,
    kInt = 2,
    kDouble = 3,
    kString = 4,
    kBinary = 5,
    kDict = 6,
    kList = 7,
  };

  // A null Value.
  Value();
  // The default value of `type`: null, false, 0, 0.0 or an empty string, blob or container.
  // A tag above 7 is a fatal error.
  explicit Value(Type type);
  explicit Value(bool value);
  explicit Value(int value);
  // A non-finite `value` is reported (non-fatally) and replaced by 0.0; -0.0 is kept.
  explicit Value(double value);
  // Takes the string's buffer; the source is left empty.
  explicit Value(std::string&& value);
  explicit Value(std::string_view value);
  // `value` must not be null.
  explicit Value(const char* value);
  explicit Value(ValueBlob&& value);
  explicit Value(ValueDict&& value);
  explicit Value(ValueList&& value);
  // Deleted so that a pointer never silently becomes a bool.
  explicit Value(const void*) = delete;

  // The source keeps its kind with emptied content (scalars keep their value).
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  Type type() const;
  bool is_none() const { return tag_ == Tag(Type::kNone); }
  bool is_bool() const { return tag_ == Tag(Type::kBool); }
  bool is_int() const { return tag_ == Tag(Type::kInt); }
  bool is_double() const { return tag_ == Tag(Type::kDouble); }
  bool is_string() const { return tag_ == Tag(Type::kString); }
  bool is_blob() const { return tag_ == Tag(Type::kBinary); }
  bool is_dict() const { return tag_ == Tag(Type::kDict); }
  bool is_list() const { return tag_ == Tag(Type::kList); }

  // Accessors of the content; asking for a kind the Value does not hold is a fatal error.
  bool GetBool() const;
  int GetInt() const;
  double GetDouble() const;
  const std::string& GetString() const;
  std::string& GetString();
  const ValueBlob& GetBlob() const;
  const ValueDict& GetDict() const;
  ValueDict& GetDict();
  const ValueList& GetList() const;
  ValueList& GetList();

  // The content when the Value holds that kind; null otherwise.
  const std::string* GetIfString() const { return is_string() ? &u_.string : nullptr; }
  const ValueDict* GetIfDict() const { return is_dict() ? &u_.dict : nullptr; }
  ValueDict* GetIfDict() { return is_dict() ? &u_.dict : nullptr; }
  const ValueList* GetIfList() const { return is_list() ? &u_.list : nullptr; }
  ValueList* GetIfList() { return is_list() ? &u_.list : nullptr; }

  // Moves the dictionary out, leaving an empty one; a Value of another kind is a fatal
  // error.
  ValueDict TakeDict();

  // Calls `visitor` with the content: std::nullptr_t for null, then bool, int, double,
  // const std::string&, const ValueBlob&, const ValueDict& or const ValueList&. Visiting a
  // valueless Value is a fatal error.
  template <typename Visitor>
  decltype(auto) VisitWith(Visitor&& visitor) const {
    switch (tag_) {
      case Tag(Type::kBool):
        return visitor(u_.boolean);
      case Tag(Type::kInt):
        return visitor(u_.integer);
      case Tag(Type::kDouble):
        return visitor(u_.dbl);
      case Tag(Type::kString):
        return visitor(static_cast<const std::string&>(u_.string));
      case Tag(Type::kBinary):
        return visitor(static_cast<const ValueBlob&>(u_.blob));
      case Tag(Type::kDict):
        return visitor(static_cast<const ValueDict&>(u_.dict));
      case Tag(Type::kList):
        return visitor(static_cast<const ValueList&>(u_.list));
      case Tag(Type::kNone):
        return visitor(nullptr);
      default:
        CrashOnValueless();
    }
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct ValueOps;
  static constexpr uint8_t kValueless = 255;
  static constexpr uint8_t Tag(Type t) { return static_cast<uint8_t>(t); }
  [[noreturn]] static void CrashOnValueless();

  // The content, selected by `tag_`; none of it is constructed while `tag_` is kValueless.
  union Storage {
    Storage() {}
    ~Storage() {}
    bool boolean;
    int integer;
    double dbl;
    std::string string;
    ValueBlob blob;
    ValueDict dict;
    ValueList list;
  };

  uint8_t tag_;
  Storage u_;
};

// A read-only view of a Value (or of a bare ValueDict) with the same eight kinds and tag
// numbering. Scalars are copied; strings, blobs and containers are referenced, so the view
// is valid only while the viewed Value lives unmodified.
class ValueRef {
 public:
  using Type = Value::Type;

  explicit ValueRef(const Value& value);
  explicit ValueRef(const ValueDict& dict);

  Type type() const { return type_; }
  // Accessors; asking for a kind the view does not hold is a fatal error.
  bool GetBool() const;
  int GetInt() const;
  double GetDouble() const;
  std::string_view GetString() const;
  const ValueBlob& GetBlob() const;
  const ValueDict& GetDict() const;
  const ValueList& GetList() const;

 private:
  Type type_;
  union {
    bool boolean_;
    int integer_;
    double dbl_;
    struct {
      const char* data;
      size_t size;
    } string_;
    const ValueBlob* blob_;
    const ValueDict* dict_;
    const ValueList* list_;
  };
};

inline std::span<Value> ValueList::AsSpan() {
  return std::span<Value>(values_.data(), values_.size());
}

inline std::span<const Value> ValueList::AsSpan() const {
  return std::span<const Value>(values_.data(), values_.size());
}

}  // namespace base

#endif  // BASE_JSON_VALUES_H_
