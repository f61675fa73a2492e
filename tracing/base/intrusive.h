// File: tracing/base/intrusive.h
//
// Containers whose links live inside their elements, so inserting and removing never
// allocates: a doubly linked list with an element count (no tail pointer) and the rebalancing
// steps of a red-black tree whose ordering the caller decides (it walks the tree itself to
// find where a new node goes, links it as a red leaf, then calls RbTreeInsertFixup).
//
//   struct Slab { IntrusiveListNode link; ... };
//   IntrusiveList slabs;
//   IntrusiveListPushFront(&slabs, &slab.link);
//
// Thread-safety: none; owners lock where they share a container.

#ifndef TRACING_BASE_INTRUSIVE_H_
#define TRACING_BASE_INTRUSIVE_H_

#include <stdint.h>

namespace lumetra {

struct IntrusiveListNode {
  IntrusiveListNode* prev = nullptr;
  IntrusiveListNode* next = nullptr;
};

struct IntrusiveList {
  IntrusiveListNode* head = nullptr;
  uint64_t count = 0;
};

// Makes |node| the head; returns the previous head.
IntrusiveListNode* IntrusiveListPushFront(IntrusiveList* list, IntrusiveListNode* node);
// Drops the head (the list must not be empty); returns the new head. The removed node's
// links are left as they were.
IntrusiveListNode* IntrusiveListPopFront(IntrusiveList* list);
// Unlinks |node|; returns its predecessor. The node's own links are left as they were.
IntrusiveListNode* IntrusiveListErase(IntrusiveList* list, IntrusiveListNode* node);

enum RbColour : uint8_t { kRbBlack = 0, kRbRed = 1 };

struct RbTreeNode {
  RbTreeNode* left = nullptr;
  RbTreeNode* right = nullptr;
  RbTreeNode* parent = nullptr;
  uint8_t colour = kRbRed;
};

struct IntrusiveTree {
  RbTreeNode* root = nullptr;
};

// Restores the red-black rules after the caller linked |node| as a red leaf (children null,
// parent set, the parent's child pointer or the root updated).
void RbTreeInsertFixup(IntrusiveTree* tree, RbTreeNode* node);
// Unlinks |node| and rebalances.
void RbTreeRemove(IntrusiveTree* tree, RbTreeNode* node);
// The in-order successor of |node|, or null after the last node.
RbTreeNode* RbTreeNext(RbTreeNode* node);
// The smallest node, or null for an empty tree.
RbTreeNode* RbTreeFirst(const IntrusiveTree* tree);

}  // namespace lumetra

#endif  // TRACING_BASE_INTRUSIVE_H_
