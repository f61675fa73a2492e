// File: crash/client/annotation.h
//
// Annotations: named values a process keeps in its own memory so that a crash handler,
// reading the crashed process from outside, can copy them into the report. Each Annotation
// is a fixed 32-byte record (link, name, value pointers, u32 size, u16 type, u16 reserved)
// chained into the one process-wide AnnotationList, whose address the module's library-info
// record ("SNGWinfo") publishes. These layouts are a cross-process format: never reorder or
// widen a field.
//
//   static snagwell::StringAnnotation<64> operation("operation");
//   operation.Set("uninstall");   // linked into the list on first set
//   operation.Clear();            // stays linked, reads as absent
//
// AnnotationList::Add is lock-free and may run on any thread while a handler reads the list
// from outside; a value copy is a plain write that a reader may see half done. Annotations
// are never unlinked or freed.

#ifndef CRASH_CLIENT_ANNOTATION_H_
#define CRASH_CLIENT_ANNOTATION_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string_view>

namespace snagwell {

class AnnotationList;

class Annotation {
 public:
  enum class Type : uint16_t {
    kInvalid = 0,
    kString = 1,  // UTF-8 text without a terminating NUL.
  };

  // `name` (NUL-terminated UTF-8) and `value` are kept by pointer and must outlive the
  // annotation.
  constexpr Annotation(Type type, const char* name, void* value)
      : link_node_(nullptr), name_(name), value_(value), size_(0), type_(type), reserved_(0) {}
  Annotation(const Annotation&) = delete;
  Annotation& operator=(const Annotation&) = delete;

  // Stores the count of valid value bytes (0: no value), then links the annotation into
  // the process's list (once, however often it is set).
  void SetSize(uint32_t size);
  // No value; the annotation stays in the list.
  void Clear() { size_ = 0; }

  const char* name() const { return name_; }
  const void* value() const { return value_; }
  uint32_t size() const { return size_; }
  Type type() const { return type_; }
  // The next annotation, or null for one never linked; the list's own tail sentinel ends
  // a chain.
  Annotation* link_node() const { return link_node_.load(std::memory_order_acquire); }

 private:
  friend class AnnotationList;

  std::atomic<Annotation*> link_node_;
  const char* name_;
  void* value_;
  uint32_t size_;
  Type type_;
  uint16_t reserved_;
};

static_assert(sizeof(Annotation) == 32, "the cross-process record is 32 bytes");

// A string annotation of capacity N: the record followed directly by its N-byte buffer.
template <size_t N>
class StringAnnotation : public Annotation {
 public:
  constexpr explicit StringAnnotation(const char* name)
      : Annotation(Type::kString, name, value_), value_() {}

  // Copies at most N bytes of `value` (a cut may fall inside a UTF-8 character) and sets
  // the size to the count copied.
  void Set(std::string_view value) {
    const size_t size = value.size() < N ? value.size() : N;
    for (size_t i = 0; i < size; ++i)
      value_[i] = value[i];
    SetSize(static_cast<uint32_t>(size));
  }

 private:
  char value_[N];
};

// The process's list of annotations, newest first: `tail_pointer`, then the `head` and
// `tail` sentinels (72 bytes). An empty list's head links to its tail.
class AnnotationList {
 public:
  // The process's list, created on first use and published in the library-info record.
  static AnnotationList* Get();
  // The process's list, or null when none was created yet (nothing is created).
  static AnnotationList* GetIfCreated();

  AnnotationList();
  AnnotationList(const AnnotationList&) = delete;
  AnnotationList& operator=(const AnnotationList&) = delete;

  // Puts `annotation` at the front unless it already is in a list.
  void Add(Annotation* annotation);

  // Iteration from the newest annotation on.
  Annotation* first() const { return head_.link_node(); }
  // Whether `node` (a link read from the list) ends it.
  bool is_end(const Annotation* node) const { return node == tail_pointer_; }

 private:
  Annotation* tail_pointer_;
  Annotation head_;
  Annotation tail_;
};

static_assert(sizeof(AnnotationList) == 72, "the cross-process list is 72 bytes");

}  // namespace snagwell

#endif  // CRASH_CLIENT_ANNOTATION_H_
