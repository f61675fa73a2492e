// File: tracing/vm/rw_node.h
//
// `RwNode`: one 64-byte node of the patch machine's state tree. The kind decides what the
// payload holds: owned bytes, a scalar, nothing, a map of children (message fields or
// repeated-field elements, a red-black tree linked through kMapEntry nodes), or one map entry
// (tree links, key and the owned value node). Nodes come from the machine's `VmAllocator`.
//
// Thread-safety: none.

#ifndef TRACING_VM_RW_NODE_H_
#define TRACING_VM_RW_NODE_H_

#include <stddef.h>
#include <stdint.h>

#include "tracing/base/intrusive.h"

namespace lumetra {

enum class RwNodeKind : uint8_t {
  kBytes = 0,
  kEmpty = 1,
  kIndexedRepeatedField = 2,
  kMapEntry = 3,
  kMappedRepeatedField = 4,
  kMessage = 5,
  kScalar = 6,
};

const char* RwNodeKindName(RwNodeKind kind);

struct RwNode;

// Children keyed by unsigned key; in-order traversal gives ascending keys.
struct IntrusiveMap {
  IntrusiveTree tree;
  uint64_t count;
};

struct RwNodeBytes {
  uint8_t* data;  // null when size is 0
  uint64_t size;
};

struct RwNodeScalar {
  uint32_t wire_type;
  uint64_t value;
};

struct RwNodeEntry {
  RbTreeNode links;  // first, so a tree node is its entry
  uint64_t key;
  RwNode* value;
};

struct RwNode {
  RwNode() : scalar{0, 0}, kind(RwNodeKind::kEmpty), merge_mark(false) {}

  bool IsMap() const {
    return kind == RwNodeKind::kMessage || kind == RwNodeKind::kIndexedRepeatedField ||
           kind == RwNodeKind::kMappedRepeatedField;
  }
  static RwNode* FromLinks(RbTreeNode* links) { return reinterpret_cast<RwNode*>(links); }

  union {
    RwNodeBytes bytes;
    RwNodeScalar scalar;
    IntrusiveMap map;
    RwNodeEntry entry;
  };
  RwNodeKind kind;
  bool merge_mark;
};

static_assert(sizeof(RwNode) <= 64, "a node fits one 64-byte slot");
static_assert(offsetof(RwNode, entry) == 0, "entry links sit at the start of the node");

}  // namespace lumetra

#endif  // TRACING_VM_RW_NODE_H_
