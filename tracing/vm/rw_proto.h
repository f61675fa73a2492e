// File: tracing/vm/rw_proto.h
//
// `RwProto`: the patch machine's state, a protobuf message held as a tree of 64-byte nodes
// from the machine's `VmAllocator`. Parts stay unparsed bytes until a program enters them;
// entering parses one level. `RwProtoCursor` is the destination cursor every write of a patch
// program goes through. `SerializeRwNode` writes the tree back as protobuf: fields of parsed
// messages in ascending id order, untouched parts as the bytes they arrived with.
//
//   VmAllocator allocator(limit);
//   RwProto proto(&allocator);
//   RwProtoCursor cursor = proto.GetRoot();
//   VmStatus status = cursor.EnterField(3);
//   if (status.IsOk()) status = cursor.SetScalar(0, 42);
//
// Operations return kOk or kAbort (with a stack trace); allocation failures at the memory
// limit are aborts. Thread-safety: none.

#ifndef TRACING_VM_RW_PROTO_H_
#define TRACING_VM_RW_PROTO_H_

#include <stdint.h>

#include "tracing/encoding/proto_message.h"
#include "tracing/vm/ro_cursor.h"
#include "tracing/vm/rw_node.h"
#include "tracing/vm/vm_allocator.h"
#include "tracing/vm/vm_status.h"

namespace lumetra {

class RwProtoCursor {
 public:
  enum MergeFlags : uint32_t { kKeepMessages = 1, kDeleteOnEmpty = 2 };

  class RepeatedFieldIterator {
   public:
    RepeatedFieldIterator() = default;
    RepeatedFieldIterator(VmAllocator* allocator, RwNode* entry)
        : allocator_(allocator), entry_(entry) {}
    bool valid() const { return entry_ != nullptr; }
    explicit operator bool() const { return valid(); }
    RepeatedFieldIterator& operator++();
    // A cursor on the element's value, without parent.
    RwProtoCursor operator*() const;

   private:
    VmAllocator* allocator_ = nullptr;
    RwNode* entry_ = nullptr;
  };

  RwProtoCursor() = default;
  RwProtoCursor(RwNode* node, VmAllocator* allocator) : node_(node), allocator_(allocator) {}

  bool valid() const { return node_ != nullptr; }
  RwNode* node() const { return node_; }

  VmStatusOr<bool> IsRoot() const;
  VmStatusOr<bool> HasField(uint32_t field_id);
  VmStatus EnterField(uint32_t field_id);
  VmStatus EnterIndexedRepeatedField(uint32_t field_id, uint32_t index);
  VmStatus EnterMappedRepeatedField(uint32_t field_id, uint32_t key_field_id, uint64_t key);
  VmStatusOr<RepeatedFieldIterator> IterateRepeatedField(uint32_t field_id);
  VmStatusOr<VmScalar> GetScalar() const;
  VmStatus SetScalar(uint32_t wire_type, uint64_t value);
  VmStatus SetBytes(const uint8_t* data, uint64_t size);
  VmStatus Merge(const uint8_t* data, uint64_t size, uint32_t flags);
  VmStatus Delete();

 private:
  VmStatus ConvertToMessage(RwNode* node);
  VmStatus ConvertToIndexedRepeatedField(RwNode* node);
  VmStatus ConvertToMappedRepeatedField(RwNode* node, uint32_t key_field_id);
  VmStatusOr<RwNode*> GetOrCreateField(RwNode* node, uint32_t field_id);
  VmStatusOr<RwNode*> GetOrAppendIndexedElement(RwNode* repeated, uint32_t index);
  VmStatusOr<RwNode*> GetOrCreateMappedElement(RwNode* mapped, uint64_t key);
  VmStatusOr<uint64_t> ReadScalarField(RwNode* node, uint32_t field_id);
  VmStatusOr<RwNode*> MakeNodeFromField(const Field& field);
  // Takes over |value|; returns the new entry. On failure |value| is released.
  VmStatusOr<RwNode*> InsertMapEntry(RwNode* holder, uint64_t key, RwNode* value);
  // Moves the cursor onto |entry| of |holder|.
  void MoveTo(RwNode* holder, RwNode* entry);

  RwNode* node_ = nullptr;
  RwNode* parent_ = nullptr;
  RwNode* parent_map_holder_ = nullptr;
  RwNode* entry_ = nullptr;
  VmAllocator* allocator_ = nullptr;
};

class RwProto {
 public:
  explicit RwProto(VmAllocator* allocator) : allocator_(allocator) {}
  ~RwProto();
  RwProto(const RwProto&) = delete;
  RwProto& operator=(const RwProto&) = delete;

  RwProtoCursor GetRoot() { return RwProtoCursor(&root_, allocator_); }
  const RwNode& root() const { return root_; }

 private:
  VmAllocator* allocator_;
  RwNode root_;
};

// Writes |root| as a message: a message root its fields, a bytes root its bytes unchanged,
// an empty or scalar root nothing.
void SerializeRwNode(const RwNode& root, ProtoMessage* message);

}  // namespace lumetra

#endif  // TRACING_VM_RW_PROTO_H_
