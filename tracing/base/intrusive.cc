/*
 * Implements the intrusive list and red-black tree operations on links stored in caller-owned
 * nodes, so nothing here allocates or frees. The list functions keep head and count in step. The
 * tree code only restores balance: the caller links a new red leaf before RbTreeInsertFixup, and
 * RbTreeRemove splices the node out and then recolours and rotates. Every relink goes through
 * ReplaceChild, which also updates the root. Traversal follows parent links, so it needs no stack.
 */
#include "tracing/base/intrusive.h"

namespace lumetra {

IntrusiveListNode* IntrusiveListPushFront(IntrusiveList* list, IntrusiveListNode* node) {
  IntrusiveListNode* previous_head = list->head;
  node->prev = nullptr;
  node->next = previous_head;
  if (previous_head)
    previous_head->prev = node;
  list->head = node;
  ++list->count;
  return previous_head;
}

IntrusiveListNode* IntrusiveListPopFront(IntrusiveList* list) {
  // This dereferences the old head, so the list must not be empty, and the popped node keeps its
  // stale next pointer.
  list->head = list->head->next;
  if (list->head)
    list->head->prev = nullptr;
  --list->count;
  return list->head;
}

IntrusiveListNode* IntrusiveListErase(IntrusiveList* list, IntrusiveListNode* node) {
  if (list->head == node)
    list->head = node->next;
  if (node->prev)
    node->prev->next = node->next;
  if (node->next)
    node->next->prev = node->prev;
  // The count drops unconditionally, so |node| must be in this list.
  --list->count;
  return node->prev;
}

namespace {

bool IsRed(const RbTreeNode* node) {
  return node && node->colour == kRbRed;
}

// Replaces |old_child| by |new_child| in its parent (or as the root).
void ReplaceChild(IntrusiveTree* tree, RbTreeNode* parent, RbTreeNode* old_child,
                  RbTreeNode* new_child) {
  if (!parent)
    tree->root = new_child;
  else if (parent->left == old_child)
    parent->left = new_child;
  else
    parent->right = new_child;
  if (new_child)
    new_child->parent = parent;
}

void RotateLeft(IntrusiveTree* tree, RbTreeNode* x) {
  RbTreeNode* y = x->right;
  x->right = y->left;
  if (y->left)
    y->left->parent = x;
  ReplaceChild(tree, x->parent, x, y);
  y->left = x;
  x->parent = y;
}

void RotateRight(IntrusiveTree* tree, RbTreeNode* x) {
  RbTreeNode* y = x->left;
  x->left = y->right;
  if (y->right)
    y->right->parent = x;
  ReplaceChild(tree, x->parent, x, y);
  y->right = x;
  x->parent = y;
}

RbTreeNode* Leftmost(RbTreeNode* node) {
  while (node && node->left)
    node = node->left;
  return node;
}

}  // namespace

void RbTreeInsertFixup(IntrusiveTree* tree, RbTreeNode* n) {
  // The loop runs only while n and its parent are both red. The root stays black, so a red parent
  // is never the root and the grandparent exists.
  while (IsRed(n->parent)) {
    RbTreeNode* parent = n->parent;
    RbTreeNode* grandparent = parent->parent;
    if (parent == grandparent->left) {
      RbTreeNode* uncle = grandparent->right;
      // With a red uncle, the blackness is pushed down from the grandparent to both its children.
      // The loop then continues from the grandparent, which may clash with its own red parent.
      if (IsRed(uncle)) {
        parent->colour = kRbBlack;
        uncle->colour = kRbBlack;
        grandparent->colour = kRbRed;
        n = grandparent;
        continue;
      }
      // An inner child is first rotated to the outside so that one rotation at the grandparent
      // finishes the repair. Here n and parent swap roles.
      if (n == parent->right) {
        RotateLeft(tree, parent);
        n = parent;
        parent = n->parent;
      }
      parent->colour = kRbBlack;
      grandparent->colour = kRbRed;
      RotateRight(tree, grandparent);
    } else {
      RbTreeNode* uncle = grandparent->left;
      if (IsRed(uncle)) {
        parent->colour = kRbBlack;
        uncle->colour = kRbBlack;
        grandparent->colour = kRbRed;
        n = grandparent;
        continue;
      }
      if (n == parent->left) {
        RotateRight(tree, parent);
        n = parent;
        parent = n->parent;
      }
      parent->colour = kRbBlack;
      grandparent->colour = kRbRed;
      RotateLeft(tree, grandparent);
    }
  }
  // The red-uncle case can redden the root. Blackening it adds one level to every path, which
  // breaks no rule.
  tree->root->colour = kRbBlack;
}

void RbTreeRemove(IntrusiveTree* tree, RbTreeNode* n) {
  RbTreeNode* child;         // the node that moves into the removed position
  RbTreeNode* child_parent;  // its parent after the move (child may be null)
  uint8_t removed_colour;
  // With two children, n is replaced by its successor, the leftmost node of its right subtree. The
  // successor has no left child, so its own slot is easy to vacate.
  if (n->left && n->right) {
    // The successor takes over n's place, links and colour; its own slot is what leaves.
    RbTreeNode* successor = Leftmost(n->right);
    removed_colour = successor->colour;
    child = successor->right;
    // If the successor is n's right child, it keeps its right subtree. Otherwise it hands its
    // right child to its parent and adopts n's right subtree.
    if (successor->parent == n) {
      child_parent = successor;
    } else {
      child_parent = successor->parent;
      child_parent->left = child;
      if (child)
        child->parent = child_parent;
      successor->right = n->right;
      n->right->parent = successor;
    }
    ReplaceChild(tree, n->parent, n, successor);
    successor->left = n->left;
    n->left->parent = successor;
    successor->colour = n->colour;
  } else {
    removed_colour = n->colour;
    child = n->left ? n->left : n->right;
    child_parent = n->parent;
    ReplaceChild(tree, n->parent, n, child);
  }
  // Removing a red position changes no black height, so no repair is needed.
  if (removed_colour == kRbRed)
    return;
  // Repair the black height on the side that lost a black node.
  RbTreeNode* x = child;
  // x may be null, so its parent is tracked separately rather than read from x.
  RbTreeNode* parent = child_parent;
  // A red x absorbs the missing black at the end. Reaching the root means every path lost one
  // black level evenly.
  while (x != tree->root && !IsRed(x)) {
    if (x == parent->left) {
      RbTreeNode* sibling = parent->right;
      // A red sibling is rotated above the parent so that the new sibling is black and one of the
      // later cases applies.
      if (IsRed(sibling)) {
        sibling->colour = kRbBlack;
        parent->colour = kRbRed;
        RotateLeft(tree, parent);
        sibling = parent->right;
      }
      // When both nephews are black, reddening the sibling evens the two sides and moves the
      // deficit up to the parent.
      if (!IsRed(sibling->left) && !IsRed(sibling->right)) {
        sibling->colour = kRbRed;
        x = parent;
        parent = x->parent;
      } else {
        if (!IsRed(sibling->right)) {
          sibling->left->colour = kRbBlack;
          sibling->colour = kRbRed;
          RotateRight(tree, sibling);
          sibling = parent->right;
        }
        sibling->colour = parent->colour;
        parent->colour = kRbBlack;
        sibling->right->colour = kRbBlack;
        RotateLeft(tree, parent);
        // The final rotation restores every black height, and setting x to the root ends the loop.
        x = tree->root;
        break;
      }
    } else {
      RbTreeNode* sibling = parent->left;
      if (IsRed(sibling)) {
        sibling->colour = kRbBlack;
        parent->colour = kRbRed;
        RotateRight(tree, parent);
        sibling = parent->left;
      }
      if (!IsRed(sibling->left) && !IsRed(sibling->right)) {
        sibling->colour = kRbRed;
        x = parent;
        parent = x->parent;
      } else {
        if (!IsRed(sibling->left)) {
          sibling->right->colour = kRbBlack;
          sibling->colour = kRbRed;
          RotateLeft(tree, sibling);
          sibling = parent->left;
        }
        sibling->colour = parent->colour;
        parent->colour = kRbBlack;
        sibling->left->colour = kRbBlack;
        RotateRight(tree, parent);
        x = tree->root;
        break;
      }
    }
  }
  if (x)
    x->colour = kRbBlack;
}

RbTreeNode* RbTreeNext(RbTreeNode* n) {
  if (n->right)
    return Leftmost(n->right);
  // Without a right subtree, the successor is the first ancestor reached from a left child.
  // Climbing past the root gives null.
  while (n->parent && n == n->parent->right)
    n = n->parent;
  return n->parent;
}

RbTreeNode* RbTreeFirst(const IntrusiveTree* tree) {
  return Leftmost(tree->root);
}

}  // namespace lumetra
