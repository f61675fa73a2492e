/*
 * Implements the tagged union Value, the sorted ValueDict, the inline ValueList and the read-only
 * ValueRef view. Every per-kind step of destroying, move-constructing and move-assigning content
 * goes through the ValueOps tables, which are indexed by the tag. Constructors hold the tag at
 * kValueless until the content has been built, so the tag only names content that exists. A move
 * leaves the source with its kind and emptied content. ValueDict keeps its entries sorted and
 * finds keys by binary search, and both containers prefetch ahead while tearing down large trees.
 */
#include "base/json/values.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "base/check.h"
#include "base/immediate_crash.h"
#include "base/json/internal/short_string.h"

namespace base {

namespace {

// Moves `from` into the raw storage `to` and empties it. A string held in its own buffer is
// copied inline (see short_string.h); a longer one hands over its heap buffer.
void MoveStringInto(std::string* to, std::string& from) {
  if (from.capacity() == json_internal::kInlineStringCapacity) {
    new (to) std::string();
    json_internal::AppendBytes(to, from);
  } else {
    new (to) std::string(std::move(from));
  }
  // Both branches leave the source empty, as the header's string-taking Value constructor
  // promises.
  from.clear();
}

// A double is representable in JSON only when finite; NaN fails the comparison too.
double SanitizeDouble(double value) {
  // For example, 1e308 passes unchanged, while HUGE_VAL, its negative and NaN are reported and
  // stored as 0.0.
  if (fabs(value) < HUGE_VAL)
    return value;
  DUMP_WILL_BE_NOTREACHED() << "Non-finite (i.e. NaN or positive/negative infinity) "
                            << "values cannot be represented in JSON";
  return 0.0;
}

}  // namespace

// The three per-kind operations, each a table indexed by the tag. Blobs, dictionaries and
// lists are all a vector underneath, so moving one takes over its buffer.
struct ValueOps {
  using Destroy = void (*)(Value::Storage&);
  using MoveConstruct = void (*)(Value::Storage& to, Value::Storage& from);
  using MoveAssign = void (*)(Value::Storage& to, Value::Storage& from);

  static void DestroyNothing(Value::Storage&) {}
  static void MoveNothing(Value::Storage&, Value::Storage&) {}
  // Union members are never destroyed implicitly, so each destructor has to be called by name.
  static void DestroyString(Value::Storage& s) { s.string.~basic_string(); }
  static void DestroyBlob(Value::Storage& s) { s.blob.~ValueBlob(); }
  static void DestroyDict(Value::Storage& s) { s.dict.~ValueDict(); }
  static void DestroyList(Value::Storage& s) { s.list.~ValueList(); }

  // Scalars are plain copies, so the source keeps its value.
  static void ConstructBool(Value::Storage& to, Value::Storage& from) { to.boolean = from.boolean; }
  static void ConstructInt(Value::Storage& to, Value::Storage& from) { to.integer = from.integer; }
  static void ConstructDouble(Value::Storage& to, Value::Storage& from) { to.dbl = from.dbl; }
  static void ConstructString(Value::Storage& to, Value::Storage& from) {
    MoveStringInto(&to.string, from.string);
  }
  static void ConstructBlob(Value::Storage& to, Value::Storage& from) {
    new (&to.blob) ValueBlob(std::move(from.blob));
    // Emptying the source blob here means a moved-from kBinary Value is always an empty blob.
    // Dictionaries and lists need no such step because their own move constructors clear the
    // source.
    from.blob.clear();
  }
  static void ConstructDict(Value::Storage& to, Value::Storage& from) {
    new (&to.dict) ValueDict(std::move(from.dict));
  }
  static void ConstructList(Value::Storage& to, Value::Storage& from) {
    new (&to.list) ValueList(std::move(from.list));
  }

  static void AssignString(Value::Storage& to, Value::Storage& from) {
    to.string = std::move(from.string);
    // Clearing after the move assignment leaves the source empty regardless of what the library's
    // move leaves behind.
    from.string.clear();
  }
  static void AssignBlob(Value::Storage& to, Value::Storage& from) {
    to.blob = std::move(from.blob);
    from.blob.clear();
  }
  static void AssignDict(Value::Storage& to, Value::Storage& from) {
    to.dict = std::move(from.dict);
  }
  static void AssignList(Value::Storage& to, Value::Storage& from) {
    to.list = std::move(from.list);
  }

  // Each row is indexed by Value::Type, so entry order must follow the enum: tags 0 to 3 own
  // nothing to destroy. For scalars, move-assignment reuses the construct functions because
  // copying a trivial value is the same either way.
  static constexpr Destroy kDestroy[8] = {DestroyNothing, DestroyNothing, DestroyNothing,
                                          DestroyNothing, DestroyString,  DestroyBlob,
                                          DestroyDict,    DestroyList};
  static constexpr MoveConstruct kMoveConstruct[8] = {
      MoveNothing,     ConstructBool, ConstructInt,  ConstructDouble,
      ConstructString, ConstructBlob, ConstructDict, ConstructList};
  static constexpr MoveAssign kMoveAssign[8] = {MoveNothing,     ConstructBool, ConstructInt,
                                                ConstructDouble, AssignString,  AssignBlob,
                                                AssignDict,      AssignList};

  // The heap block the content owns (a container's or long string's buffer), or null.
  static const void* OwnedBlock(const Value& v) {
    // Used only to pick prefetch targets, so returning null just means nothing is fetched.
    switch (v.tag_) {
      case Value::Tag(Value::Type::kString):
        // A string of up to 15 bytes lives inside the Value.
        return v.u_.string.capacity() > 15 ? v.u_.string.data() : nullptr;
      case Value::Tag(Value::Type::kBinary):
        return v.u_.blob.data();
      case Value::Tag(Value::Type::kDict):
        return v.u_.dict.entries_.data();
      case Value::Tag(Value::Type::kList):
        return v.u_.list.values_.data();
      default:
        return nullptr;
    }
  }

  static void DestroyContent(Value& v) {
    // Null, bools, ints and doubles own nothing.
    if (v.tag_ >= Value::Tag(Value::Type::kString) && v.tag_ != Value::kValueless)
      kDestroy[v.tag_](v.u_);
    // Marking the Value valueless lets MoveContent build into it and lets the destructor skip it.
    v.tag_ = Value::kValueless;
  }
  static void MoveContent(Value& to, Value& from) {
    // `to` is valueless here.
    if (from.tag_ == Value::kValueless)
      return;
    kMoveConstruct[from.tag_](to.u_, from.u_);
    to.tag_ = from.tag_;
  }
};

// ---------------------------------------------------------------------------------------
// Value

Value::Value() : tag_(Tag(Type::kNone)) {}

// The tag stays kValueless while the content is built, so a Type outside 0 to 7 reaches
// ImmediateCrash without the tag ever claiming content. For example, Type::kDict yields an empty
// ValueDict.
Value::Value(Type type) : tag_(kValueless) {
  switch (type) {
    case Type::kNone:
      break;
    case Type::kBool:
      u_.boolean = false;
      break;
    case Type::kInt:
      u_.integer = 0;
      break;
    case Type::kDouble:
      u_.dbl = 0.0;
      break;
    case Type::kString:
      new (&u_.string) std::string();
      break;
    case Type::kBinary:
      new (&u_.blob) ValueBlob();
      break;
    case Type::kDict:
      new (&u_.dict) ValueDict();
      break;
    case Type::kList:
      new (&u_.list) ValueList();
      break;
    default:
      // Crashing rather than leaving the Value valueless keeps every constructed Value readable
      // through type().
      ImmediateCrash();
  }
  tag_ = static_cast<uint8_t>(type);
}

Value::Value(bool value) : tag_(Tag(Type::kBool)) {
  u_.boolean = value;
}

Value::Value(int value) : tag_(Tag(Type::kInt)) {
  u_.integer = value;
}

Value::Value(double value) : tag_(Tag(Type::kDouble)) {
  // -0.0 is finite and stored unchanged; only non-finite input becomes 0.0.
  u_.dbl = SanitizeDouble(value);
}

Value::Value(std::string&& value) : tag_(kValueless) {
  MoveStringInto(&u_.string, value);
  tag_ = Tag(Type::kString);
}

Value::Value(std::string_view value) : tag_(kValueless) {
  new (&u_.string) std::string(value);
  tag_ = Tag(Type::kString);
}

Value::Value(const char* value) : tag_(kValueless) {
  if (!value)
    ImmediateCrash();
  new (&u_.string) std::string(value);
  tag_ = Tag(Type::kString);
}

Value::Value(ValueBlob&& value) : tag_(kValueless) {
  new (&u_.blob) ValueBlob(std::move(value));
  // As with ConstructBlob, the source blob is emptied explicitly.
  value.clear();
  tag_ = Tag(Type::kBinary);
}

Value::Value(ValueDict&& value) : tag_(kValueless) {
  new (&u_.dict) ValueDict(std::move(value));
  tag_ = Tag(Type::kDict);
}

Value::Value(ValueList&& value) : tag_(kValueless) {
  new (&u_.list) ValueList(std::move(value));
  tag_ = Tag(Type::kList);
}

Value::Value(Value&& other) noexcept : tag_(kValueless) {
  ValueOps::MoveContent(*this, other);
}

Value& Value::operator=(Value&& other) noexcept {
  // Without this check, a self-move of a string would move-assign it onto itself and then clear
  // it.
  if (this == &other)
    return *this;
  // When both sides hold the same kind, the assign table reuses the existing object, for example
  // std::string move-assignment for two strings. Mixed kinds destroy the old content first and
  // then move-construct the new one.
  if (tag_ == other.tag_ && tag_ != kValueless) {
    ValueOps::kMoveAssign[tag_](u_, other.u_);
    return *this;
  }
  ValueOps::DestroyContent(*this);
  ValueOps::MoveContent(*this, other);
  return *this;
}

Value::~Value() {
  ValueOps::DestroyContent(*this);
}

Value::Type Value::type() const {
  // A valueless Value has no Type to return, so asking is fatal.
  CHECK(tag_ != kValueless);
  return static_cast<Type>(tag_);
}

void Value::CrashOnValueless() {
  LOGGING_CHECK(false) << "visiting a Value that holds nothing";
  ImmediateCrash();
}

bool Value::GetBool() const {
  CHECK(is_bool());
  return u_.boolean;
}

int Value::GetInt() const {
  CHECK(is_int());
  return u_.integer;
}

double Value::GetDouble() const {
  CHECK(is_double());
  return u_.dbl;
}

const std::string& Value::GetString() const {
  CHECK(is_string());
  return u_.string;
}

std::string& Value::GetString() {
  CHECK(is_string());
  return u_.string;
}

const ValueBlob& Value::GetBlob() const {
  CHECK(is_blob());
  return u_.blob;
}

const ValueDict& Value::GetDict() const {
  CHECK(is_dict());
  return u_.dict;
}

ValueDict& Value::GetDict() {
  CHECK(is_dict());
  return u_.dict;
}

const ValueList& Value::GetList() const {
  CHECK(is_list());
  return u_.list;
}

ValueList& Value::GetList() {
  CHECK(is_list());
  return u_.list;
}

ValueDict Value::TakeDict() {
  LOGGING_CHECK(is_dict());
  // ValueDict's move constructor clears the source, so the Value keeps its kDict tag with an empty
  // dictionary.
  return std::move(u_.dict);
}

bool operator==(const Value& a, const Value& b) {
  // Differing tags settle inequality at once, so an int 1 never equals a double 1.0.
  if (a.tag_ != b.tag_)
    return false;
  switch (a.tag_) {
    case Value::Tag(Value::Type::kNone):
      return true;
    case Value::Tag(Value::Type::kBool):
      return a.u_.boolean == b.u_.boolean;
    case Value::Tag(Value::Type::kInt):
      return a.u_.integer == b.u_.integer;
    case Value::Tag(Value::Type::kDouble):
      // Doubles compare with ==, so 0.0 equals -0.0; NaN never reaches here because the
      // constructor replaces it.
      return a.u_.dbl == b.u_.dbl;
    case Value::Tag(Value::Type::kString):
      return a.u_.string == b.u_.string;
    case Value::Tag(Value::Type::kBinary):
      return a.u_.blob == b.u_.blob;
    case Value::Tag(Value::Type::kDict):
      // Dictionaries and lists compare recursively through their own operator==.
      return a.u_.dict == b.u_.dict;
    case Value::Tag(Value::Type::kList):
      return a.u_.list == b.u_.list;
    default:
      return true;  // Both valueless.
  }
}

// ---------------------------------------------------------------------------------------
// ValueDict

namespace {
// At or below this size the constructor uses its own insertion sort; larger inputs go to
// std::stable_sort.
constexpr size_t kInsertionSortLimit = 32;
}  // namespace

ValueDict::ValueDict() = default;

// Stable sorting keeps equal keys in input order, so std::unique then keeps the first one
// supplied. For example, input b, a, b2 with b2 under key "b" sorts to a, b, b2 and thins to a, b.
ValueDict::ValueDict(std::vector<Entry> entries) : entries_(std::move(entries)) {
  auto less = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  if (entries_.size() <= kInsertionSortLimit) {
    // Small dictionaries (the common case) are sorted in place, stably, without the
    // temporary buffer of std::stable_sort.
    for (size_t i = 1; i < entries_.size(); ++i) {
      // An entry not smaller than its predecessor is already in place, so sorted input costs one
      // comparison per entry.
      if (!less(entries_[i], entries_[i - 1]))
        continue;
      Entry moving = std::move(entries_[i]);
      size_t j = i;
      // Shifts larger entries right until `moving` is no longer smaller than the one before it;
      // stopping on not-less is what keeps the sort stable.
      do {
        entries_[j] = std::move(entries_[j - 1]);
        --j;
      } while (j > 0 && less(moving, entries_[j - 1]));
      entries_[j] = std::move(moving);
    }
  } else {
    std::stable_sort(entries_.begin(), entries_.end(), less);
  }
  // Of each run of equal keys keep the first entry.
  auto last = std::unique(entries_.begin(), entries_.end(),
                          [](const Entry& a, const Entry& b) { return a.key == b.key; });
  entries_.erase(last, entries_.end());
  for (const Entry& e : entries_)
    CHECK(e.value);
}

// Trusts the caller's order, uniqueness and non-null values; nothing is sorted or checked.
ValueDict::ValueDict(std::vector<Entry> entries, AlreadyInOrder) : entries_(std::move(entries)) {}

ValueDict::ValueDict(ValueDict&& other) noexcept : entries_(std::move(other.entries_)) {
  // Clearing leaves the source as a valid empty dictionary instead of relying on the vector's
  // moved-from state.
  other.entries_.clear();
}

ValueDict& ValueDict::operator=(ValueDict&& other) noexcept {
  if (this != &other) {
    // The old entries, and the Values they box, are destroyed before the other dictionary's
    // entries are taken.
    entries_.clear();
    entries_ = std::move(other.entries_);
    other.entries_.clear();
  }
  return *this;
}

ValueDict::~ValueDict() {
  // A tree is destroyed in one walk that meets every box and buffer for the first time in a
  // while, and each entry's frees take long enough to hide a miss or two. The first boxes are
  // asked for all at once, so that their misses overlap; then, while entry i is freed, the box
  // kBoxesAhead entries on and the buffer of the box two on (which has arrived by then).
  constexpr size_t kBoxesAhead = 8;
  const size_t count = entries_.size();
  for (size_t i = 0; i < count && i < kBoxesAhead; ++i)
    __builtin_prefetch(entries_[i].value.get());
  for (size_t i = 0; i < count; ++i) {
    if (i + kBoxesAhead < count)
      __builtin_prefetch(entries_[i + kBoxesAhead].value.get());
    // The entry two ahead is tested for null before OwnedBlock dereferences its Value.
    if (i + 2 < count && entries_[i + 2].value) {
      if (const void* block = ValueOps::OwnedBlock(*entries_[i + 2].value))
        __builtin_prefetch(block);
    }
    // Values are freed in key order here; the vector then frees the emptied entries and their
    // keys.
    entries_[i].value.reset();
  }
}

// Binary search comparing raw bytes through string_view. For example, with keys "a" and "c", "b"
// gives 1 and "d" gives 2, the size.
size_t ValueDict::LowerBound(std::string_view key) const {
  size_t lo = 0;
  size_t hi = entries_.size();
  while (lo < hi) {
    // Adding half the gap to `lo` keeps `lo + hi` from overflowing.
    size_t mid = lo + (hi - lo) / 2;
    if (std::string_view(entries_[mid].key) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

Value* ValueDict::Set(std::string_view key, Value&& value) {
  // The Value is boxed before the search, so the pointer returned stays valid when the vector
  // later grows or shifts, since only the boxes move.
  auto boxed = std::make_unique<Value>(std::move(value));
  Value* result = boxed.get();
  size_t pos = LowerBound(key);
  if (pos < entries_.size() && entries_[pos].key == key) {
    // Swap in first so the entry never holds a dead pointer, then the old Value dies.
    std::unique_ptr<Value> old = std::move(entries_[pos].value);
    entries_[pos].value = std::move(boxed);
  } else {
    // Inserting at the lower bound keeps the entries sorted, and later entries shift without their
    // boxed Values moving.
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(pos),
                    Entry{std::string(key), std::move(boxed)});
  }
  return result;
}

Value* ValueDict::Set(std::string_view key, bool value) {
  return Set(key, Value(value));
}

Value* ValueDict::Set(std::string_view key, int value) {
  return Set(key, Value(value));
}

Value* ValueDict::Set(std::string_view key, double value) {
  return Set(key, Value(value));
}

Value* ValueDict::Set(std::string_view key, std::string_view value) {
  return Set(key, Value(value));
}

Value* ValueDict::Set(std::string_view key, const char* value) {
  if (!value)
    ImmediateCrash();
  return Set(key, Value(std::string_view(value)));
}

Value* ValueDict::Set(std::string_view key, std::string&& value) {
  return Set(key, Value(std::move(value)));
}

Value* ValueDict::Set(std::string_view key, ValueList&& value) {
  return Set(key, Value(std::move(value)));
}

Value* ValueDict::SetDict(std::string_view key, ValueDict&& value) {
  return Set(key, Value(std::move(value)));
}

bool ValueDict::Remove(std::string_view key) {
  size_t pos = LowerBound(key);
  if (pos >= entries_.size() || entries_[pos].key != key)
    return false;
  // Erasing destroys the boxed Value, which invalidates pointers to it; pointers to the other
  // Values stay valid.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}

Value* ValueDict::Find(std::string_view key) {
  size_t pos = LowerBound(key);
  if (pos < entries_.size() && entries_[pos].key == key)
    return entries_[pos].value.get();
  return nullptr;
}

const Value* ValueDict::Find(std::string_view key) const {
  // The non-const Find does not modify the dictionary, so casting away const here is only a way to
  // share the code.
  return const_cast<ValueDict*>(this)->Find(key);
}

std::optional<bool> ValueDict::FindBool(std::string_view key) const {
  const Value* v = Find(key);
  if (v && v->is_bool())
    return v->GetBool();
  return std::nullopt;
}

std::optional<int> ValueDict::FindInt(std::string_view key) const {
  const Value* v = Find(key);
  if (v && v->is_int())
    return v->GetInt();
  return std::nullopt;
}

std::optional<double> ValueDict::FindDouble(std::string_view key) const {
  const Value* v = Find(key);
  if (v && v->is_double())
    return v->GetDouble();
  return std::nullopt;
}

const std::string* ValueDict::FindString(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->GetIfString() : nullptr;
}

std::string* ValueDict::FindString(std::string_view key) {
  Value* v = Find(key);
  // There is no non-const GetIfString, so the kind is tested and GetString is used instead.
  return v && v->is_string() ? &v->GetString() : nullptr;
}

const ValueDict* ValueDict::FindDict(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->GetIfDict() : nullptr;
}

ValueDict* ValueDict::FindDict(std::string_view key) {
  Value* v = Find(key);
  return v ? v->GetIfDict() : nullptr;
}

const ValueList* ValueDict::FindList(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->GetIfList() : nullptr;
}

ValueList* ValueDict::FindList(std::string_view key) {
  Value* v = Find(key);
  return v ? v->GetIfList() : nullptr;
}

namespace {

// A path without its one trailing dot; "a." names the same entry as "a".
std::string_view TrimTrailingDot(std::string_view path) {
  // Only one dot is removed: "a.." becomes "a.", whose final component is the empty key inside
  // "a".
  if (!path.empty() && path.back() == '.')
    path.remove_suffix(1);
  return path;
}

}  // namespace

std::optional<bool> ValueDict::FindBoolAtDottedPath(std::string_view path) const {
  path = TrimTrailingDot(path);
  const ValueDict* dict = this;
  // Each dot descends one level. For "x.y.z", FindDict("x") and then FindDict("y") run, and the
  // remainder "z" goes to FindBool.
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
    dict = dict->FindDict(path.substr(0, dot));
    if (!dict)
      return std::nullopt;
    path.remove_prefix(dot + 1);
  }
  return dict->FindBool(path);
}

// Once a missing component has been created, every later component is missing from the new empty
// dictionary, so a null return happens only before any dictionary has been created.
Value* ValueDict::SetByDottedPath(std::string_view path, Value&& value) {
  path = TrimTrailingDot(path);
  ValueDict* dict = this;
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
    std::string_view component = path.substr(0, dot);
    Value* next = dict->Find(component);
    if (!next)
      next = dict->SetDict(component, ValueDict());
    else if (!next->is_dict())
      return nullptr;
    // Values are boxed, so this pointer survives inserts made into the parent dictionary.
    dict = &next->GetDict();
    path.remove_prefix(dot + 1);
  }
  return dict->Set(path, std::move(value));
}

Value* ValueDict::SetByDottedPath(std::string_view path, bool value) {
  return SetByDottedPath(path, Value(value));
}

Value* ValueDict::SetByDottedPath(std::string_view path, std::string&& value) {
  return SetByDottedPath(path, Value(std::move(value)));
}

Value* ValueDict::SetByDottedPath(std::string_view path, const char* value) {
  return SetByDottedPath(path, Value(value));
}

bool operator==(const ValueDict& a, const ValueDict& b) {
  if (a.entries_.size() != b.entries_.size())
    return false;
  for (size_t i = 0; i < a.entries_.size(); ++i) {
    // A position-by-position comparison is enough because both dictionaries are kept sorted by
    // key.
    if (a.entries_[i].key != b.entries_[i].key || !(*a.entries_[i].value == *b.entries_[i].value)) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// ValueList

ValueList::ValueList() = default;

ValueList::ValueList(ValueList&& other) noexcept : values_(std::move(other.values_)) {
  other.values_.clear();
}

ValueList& ValueList::operator=(ValueList&& other) noexcept {
  if (this != &other) {
    // Popping from the back destroys the old elements last to first, in the same order as the
    // destructor.
    while (!values_.empty())
      values_.pop_back();
    values_ = std::move(other.values_);
    other.values_.clear();
  }
  return *this;
}

ValueList::~ValueList() {
  // As for dictionaries: the buffer of the element two before is asked for while this one is
  // freed.
  while (!values_.empty()) {
    if (values_.size() > 2) {
      // The element at size minus three is two before the one about to be popped: with five
      // elements, the element at index 2 is fetched while the one at index 4 is destroyed.
      if (const void* block = ValueOps::OwnedBlock(values_[values_.size() - 3]))
        __builtin_prefetch(block);
    }
    values_.pop_back();
  }
}

Value& ValueList::operator[](size_t index) {
  CHECK(index < values_.size());
  return values_[index];
}

const Value& ValueList::operator[](size_t index) const {
  CHECK(index < values_.size());
  return values_[index];
}

void ValueList::Append(Value&& value) {
  values_.push_back(std::move(value));
}

void ValueList::Append(ValueDict&& dict) {
  // emplace_back builds a kDict Value straight from the dictionary.
  values_.emplace_back(std::move(dict));
}

bool operator==(const ValueList& a, const ValueList& b) {
  // Vector equality checks the sizes and then compares elements in order through Value's
  // operator==.
  return a.values_ == b.values_;
}

// ---------------------------------------------------------------------------------------
// ValueRef

ValueRef::ValueRef(const Value& value) : type_(value.type()) {
  value.VisitWith([this](const auto& content) {
    using T = std::decay_t<decltype(content)>;
    if constexpr (std::is_same_v<T, bool>) {
      boolean_ = content;
    } else if constexpr (std::is_same_v<T, int>) {
      integer_ = content;
    } else if constexpr (std::is_same_v<T, double>) {
      dbl_ = content;
    } else if constexpr (std::is_same_v<T, std::string>) {
      string_.data = content.data();
      string_.size = content.size();
    } else if constexpr (std::is_same_v<T, ValueBlob>) {
      blob_ = &content;
    } else if constexpr (std::is_same_v<T, ValueDict>) {
      dict_ = &content;
    } else if constexpr (std::is_same_v<T, ValueList>) {
      list_ = &content;
    } else {
      // The null kind needs no payload; setting dict_ only gives the union a defined value.
      dict_ = nullptr;
    }
  });
}

// Lets the writer take a bare dictionary with no Value wrapped around it.
ValueRef::ValueRef(const ValueDict& dict) : type_(Type::kDict), dict_(&dict) {}

bool ValueRef::GetBool() const {
  CHECK(type_ == Type::kBool);
  return boolean_;
}

int ValueRef::GetInt() const {
  CHECK(type_ == Type::kInt);
  return integer_;
}

double ValueRef::GetDouble() const {
  CHECK(type_ == Type::kDouble);
  return dbl_;
}

std::string_view ValueRef::GetString() const {
  CHECK(type_ == Type::kString);
  // The view is rebuilt from the stored pointer and size, so it reflects the string only as it was
  // when the ValueRef was built.
  return std::string_view(string_.data, string_.size);
}

const ValueBlob& ValueRef::GetBlob() const {
  CHECK(type_ == Type::kBinary);
  return *blob_;
}

const ValueDict& ValueRef::GetDict() const {
  CHECK(type_ == Type::kDict);
  return *dict_;
}

const ValueList& ValueRef::GetList() const {
  CHECK(type_ == Type::kList);
  return *list_;
}

}  // namespace base
